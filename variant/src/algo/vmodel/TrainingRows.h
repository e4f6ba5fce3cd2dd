// The training rows of the booster models and the shard result that carries
// them from a walker's clone to the master.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "algo/vmodel/VariantModel.h"

// A training row: the feature values, then start x 256 + label, then the
// weight (0 unused, negative held out for testing, positive training or
// validation).
typedef std::deque<std::vector<double>> TrainingRows;

// One shard's rows, one store per sub-model.
class TrainingRowsResult : public VariantModel::Result {
public:
    std::vector<TrainingRows> rows;
};

// Moves the stores into a new result, leaving them empty.
std::unique_ptr<VariantModel::Result> takeTrainingRows(std::vector<TrainingRows>& stores);

// Appends copies of a TrainingRowsResult's rows to the stores, store by
// store; anything else, or null, is ignored.
void appendTrainingRows(const VariantModel::Result* result, std::vector<TrainingRows>& stores);
