// CNVModelTrain: trains a copy-number-state model (CNVModel) from segment
// call sets labelled with INFO LABEL; engines read segments as far around
// each shard as the model's ambit.
#pragma once

#include "algo/vmodel/ModelTrainAlgo.h"

class CNVModelTrain : public ModelTrainAlgo {
public:
    CNVModelTrain(const AlgoContext& ctx, int argc, char** argv);
};
