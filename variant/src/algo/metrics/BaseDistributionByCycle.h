// The percentages of A, C, G, T and N read at every sequencing cycle of read
// end 1 and read end 2.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct BaseDistributionSettings {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = false;
};

class BaseDistributionByCycleMetrics : public ReadMetrics {
public:
    explicit BaseDistributionByCycleMetrics(const BaseDistributionSettings* settings) : settings(settings) {}
    void handleRead(const Read& read, const std::string& refBases, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void clear() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return readCount; }

private:
    void grow(size_t n);
    const BaseDistributionSettings* settings;
    std::vector<double> baseCounts[2][5];  // read end, then A, C, G, T, N
    std::vector<int64_t> cycleCounts[2];
    int64_t readCount = 0;
};

class BaseDistributionByCycle : public ReadMetricsAlgo {
public:
    BaseDistributionByCycle(const AlgoContext& ctx, int argc, char** argv);

protected:
    void parseOption(const char* option, const char* value) override;

private:
    BaseDistributionSettings settings;
};
