// The alignment summary table: one row of the alignment summary per read
// category.
#pragma once

#include <string>
#include <vector>

#include "algo/metrics/AlignmentSummaryMetric.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "algo/metrics/ReadMetrics.h"

typedef MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>
    MultiCategoryAlignmentSummaryMetric;

class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, bool hasReference,
                                               int32_t chimeraMaxInsertSize, bool isBisulfite)
        : inner(adapters, hasReference, chimeraMaxInsertSize, isBisulfite) {}
    std::unique_ptr<ReadMetrics> create() const override {
        return std::make_unique<MultiCategoryAlignmentSummaryMetric>(inner);
    }

private:
    AlignmentSummaryMetricBuilder inner;
};

// The default adapters, in order.
const std::vector<std::string>& defaultAdapters();
// The comma-separated list (empty pieces kept); null or "" gives no adapter.
void parseAdapterList(const char* text, std::vector<std::string>& list);

class AlignmentStat : public ReadMetricsAlgo {
public:
    AlignmentStat(const AlgoContext& ctx, int argc, char** argv);

protected:
    void parseOption(const char* option, const char* value) override;
    void unknownOption(int code) override;

private:
    std::vector<std::string> adapters;
    bool isBisulfite = false;
};
