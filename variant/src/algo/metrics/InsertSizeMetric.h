// Insert sizes of read pairs by pair orientation: a statistics row and a
// histogram column for every orientation that holds enough pairs. Each pair
// is counted once, through its second read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

enum PairOrientation { FR = 0, TANDEM = 1, RF = 2 };

// The orientation of a read's pair. Start + TLEN is taken in 64 bits.
PairOrientation getPairOrientation(const Read& read);

// Pair counts by insert size: a flat table for the usual sizes, a map for the
// rare large ones.
class SizeHistogram {
public:
    typedef std::vector<std::pair<int64_t, int64_t>> Sorted;
    void add(int64_t size, int64_t count);
    void addAll(const SizeHistogram& other);
    void clear();
    // The (size, count) entries with a count, ascending.
    void sorted(Sorted& out) const;

private:
    static const int64_t kDense = 1 << 16;
    std::vector<int64_t> dense_;
    std::map<int64_t, int64_t> sparse_;
};

struct InsertSizeStats {
    int64_t readPairs = 0;
    // 64-bit: |TLEN| of INT_MIN is 2^31.
    int64_t maxInsertSize = 0;
    int64_t minInsertSize = 0;
    double median = 0;
    double medianAbsoluteDeviation = 0;
    double mean = 0;
    double standardDeviation = 0;
    std::array<int64_t, 10> widths{};  // 10 % to 90 %, then 99 %
};

struct InsertSizeSettings {
    double deviation = 10.0;
    double minReadRatio = 0.05;
    int32_t histWidth = 0;
};

class InsertSizeMetric : public ReadMetrics {
public:
    explicit InsertSizeMetric(const InsertSizeSettings* settings) : settings(settings) {}
    void handleRead(const Read& read, const std::string& refBases, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void clear() override;
    void finish() override;
    int getNType() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return totalPairs; }

    const InsertSizeStats& getStats(int orientation) const { return stats[size_t(orientation)]; }

private:
    bool included(int orientation) const;
    void computeStats(int orientation);

    const InsertSizeSettings* settings;
    std::array<SizeHistogram, 3> histograms;
    // Set by finish: each histogram sorted, then trimmed.
    std::array<SizeHistogram::Sorted, 3> finalHistograms;
    std::array<int64_t, 3> counts{};
    int64_t totalPairs = 0;
    std::array<InsertSizeStats, 3> stats;
};

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
public:
    InsertSizeMetricAlgo(const AlgoContext& ctx, int argc, char** argv);

protected:
    void parseOption(const char* option, const char* value) override;

private:
    InsertSizeSettings settings;
};
