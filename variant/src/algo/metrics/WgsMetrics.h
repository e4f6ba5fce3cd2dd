// Whole-genome coverage metrics: the depth of usable bases at every counted
// reference position (N bases are not counted), the bases each exclusion
// removed, and the theoretical sensitivity to heterozygous SNPs.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"

class Read;

struct WgsMetricsOptions {
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    int32_t coverageCap = 250;
    bool includeUnpaired = false;
    bool baseQualHistogram = false;
    int32_t sampleSize = 10000;
};

struct WgsMetricsData {
    static constexpr int kThresholdCount = 14;
    static const int kThresholds[kThresholdCount];

    int64_t genomeTerritory = 0;
    double meanCoverage = 0, sdCoverage = 0, medianCoverage = 0, madCoverage = 0;
    double excMapq = 0, excDupe = 0, excUnpaired = 0, excBaseq = 0, excOverlap = 0, excCapped = 0;
    double pctExcTotal = 0;
    std::array<double, kThresholdCount> atLeast{};
    double hetSnpSensitivity = 0, hetSnpQ = 0;
    std::vector<int64_t> baseQualHistogram;
    std::vector<int64_t> unfilteredDepthHistogram;
    std::vector<int64_t> depthHistogram;

    // Adds the sums and histograms of other (the statistics are not added).
    void add(const WgsMetricsData& other);
    // Turns the sums into the statistics; sampleSize draws for the
    // sensitivity.
    void finish(int32_t sampleSize);
};

class WgsMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    WgsMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~WgsMetricsAlgo() override;

    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    const WgsMetricsData& getTotals() const { return totals; }

private:
    std::string outputPath;
    FILE* file = nullptr;
    WgsMetricsData totals;
    std::unique_ptr<WgsMetricsOptions> options;
};

class WgsMetricsAlgo::Result : public Algo::Result {
public:
    WgsMetricsData data;
    size_t size() const override {
        return sizeof(*this) + 8 * (data.baseQualHistogram.size() + data.unfilteredDepthHistogram.size() +
                                    data.depthHistogram.size());
    }
};

class WgsMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, WgsMetricsAlgo& algo, const WgsMetricsOptions* options);

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    // Depth of the bases of read at counted positions of [start, start + n);
    // bases failing the base test go to excBaseq.
    void countBases(const Read& read, Locus start, int32_t* depth, Locus from, Locus to);

    const WgsMetricsOptions* options;
    WgsMetricsData totals;
    std::string refBases;
    std::list<Read*> reads;
    // Per-window scratch, reused.
    std::vector<const Read*> kept;
    std::vector<uint32_t> byName;
    std::vector<int32_t> unfiltered;
    std::vector<int32_t> depth;
    std::vector<int32_t> groupDepth;
};
