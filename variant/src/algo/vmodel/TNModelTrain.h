// TNModelTrain: trains a tumor/normal model (TNModel) from call sets
// labelled by truth VCFs or INFO LABEL.
#pragma once

#include "algo/vmodel/ModelTrainAlgo.h"

class TNModelTrain : public ModelTrainAlgo {
public:
    TNModelTrain(const AlgoContext& ctx, int argc, char** argv);
};
