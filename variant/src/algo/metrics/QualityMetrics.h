// Mean base quality by sequencing cycle and the distribution of base
// qualities, each over the PF reads, with an empty original-quality section
// (no source of original qualities is read).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/reads/Read.h"

struct QualitySettings {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = true;
    bool includeNoCalls = false;
    bool oqMode = false;
};

// The reads the quality and base tables skip: QC-failed ones when pfReadsOnly,
// unmapped ones when alignedReadsOnly, secondary and supplementary always.
inline bool skipForCycleTables(const Read& read, bool alignedReadsOnly, bool pfReadsOnly) {
    return (read.flag & (0x100 | 0x800)) || (pfReadsOnly && (read.flag & 0x200)) ||
           (alignedReadsOnly && (read.flag & 0x4));
}
// Read end 2 (index 1): paired and second of pair; everything else end 1.
inline int readEnd(uint16_t flag) { return (flag & 0x81) == 0x81 ? 1 : 0; }

class MeanQualityByCycleMetric : public ReadMetrics {
public:
    explicit MeanQualityByCycleMetric(const QualitySettings* settings) : settings(settings) {}
    void handleRead(const Read& read, const std::string& refBases, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void clear() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return readCount; }

private:
    void grow(size_t n);
    const QualitySettings* settings;
    std::vector<double> qualitySums[2];
    std::vector<int64_t> baseCounts[2];
    int64_t readCount = 0;
};

class QualityDistributionMetric : public ReadMetrics {
public:
    static const int kQualities = 128;
    explicit QualityDistributionMetric(const QualitySettings* settings) : settings(settings) {}
    void handleRead(const Read& read, const std::string& refBases, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void clear() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return readCount; }

private:
    const QualitySettings* settings;
    std::array<int64_t, kQualities> qualityCounts{};
    int64_t readCount = 0;
};

class MeanQualityByCycle : public ReadMetricsAlgo {
public:
    MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv);
};

class QualDistribution : public ReadMetricsAlgo {
public:
    QualDistribution(const AlgoContext& ctx, int argc, char** argv);
};
