/*
 * Carries training rows from clone to master: a clone's stores are swapped into a result, which
 * the master then appends to its own.
 */
#include "algo/vmodel/TrainingRows.h"

std::unique_ptr<VariantModel::Result> takeTrainingRows(std::vector<TrainingRows>& stores) {
    std::unique_ptr<TrainingRowsResult> r(new TrainingRowsResult);
    r->rows.resize(stores.size());
    for (size_t j = 0; j < stores.size(); ++j) r->rows[j].swap(stores[j]);
    return std::unique_ptr<VariantModel::Result>(r.release());
}

void appendTrainingRows(const VariantModel::Result* result, std::vector<TrainingRows>& stores) {
    const TrainingRowsResult* r = dynamic_cast<const TrainingRowsResult*>(result);
    if (!r) return;
    // Stops at the shorter list, so surplus stores on either side are left alone.
    for (size_t j = 0; j < r->rows.size() && j < stores.size(); ++j)
        stores[j].insert(stores[j].end(), r->rows[j].begin(), r->rows[j].end());
}
