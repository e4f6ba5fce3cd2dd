// Hybrid-selection (target capture) metrics: every read is counted against
// the target and bait intervals; aligned bases are split into on-, near- and
// off-bait, the excluded bases are counted by reason, and target bases keep
// a 16-bit coverage count that is folded contig by contig into histograms.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/genome/IntervalList.h"

class FAHandle;

typedef IntervalList::Target HsTarget;
typedef std::map<std::string, std::vector<HsTarget>> HsTargetMap;

struct HsMetricOptions {
    int32_t nearDistance = 250;
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    bool clipOverlappingReads = true;
    int16_t coverageCap = 200;
};

struct TargetTerritory {
    std::string baitSetName;
    int64_t baitTerritory = 0;
    int64_t targetTerritory = 0;
    int64_t genomeSize = 0;
    // The GC fraction of each target of a contig, in target order.
    std::map<std::string, std::vector<double>> gcByContig;
};

// The counts of one target's positions [offset, offset + size) from its start.
struct TargetCoverage {
    std::vector<int16_t> counts;
    int32_t offset = 0;
    // Adds other position by position, widening to the union of both spans;
    // sums stop at 32767.
    void add(const TargetCoverage& other);
};

// The settings every metric of a run shares (owned by the factory).
struct HsMetricShared {
    HsMetricOptions options;
    TargetTerritory territory;
    HsTargetMap targets;
    HsTargetMap baits;
    int64_t loadedTargetCount = 0;
    int64_t loadedBaitCount = 0;
};

class TargetMetric : public ReadMetrics {
public:
    explicit TargetMetric(const HsMetricShared* shared);
    void handleRead(const Read& read, const std::string& refBases, Locus refStart) override;
    void handleReadPair(const Read& read, const Read* mate, const std::string& refBases, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void clear() override;
    void finish() override { computeMetrics(); }

protected:
    void computeMetrics();
    void foldContig(const char* contig);
    void raise(const HsTarget* target, Locus p);

    const HsMetricShared* shared;
    const HsMetricOptions* options;

    int64_t totalReads = 0, pfReads = 0, pfBases = 0, pfUniqueReads = 0, pfSelectedPairs = 0,
            pfSelectedUniquePairs = 0, pfUqReadsAligned = 0, pfUqBasesAligned = 0, onBaitBases = 0, nearBaitBases = 0,
            offBaitBases = 0, onTargetBases = 0, onTargetFromPairBases = 0;
    std::map<const HsTarget*, TargetCoverage> coverage;
    // By base quality: every 8-bit value has its entry whatever the cap.
    std::vector<int64_t> baseQualCounts;
    std::vector<int64_t> cappedHistogram;
    double pctPfReads = 0, pctPfUqReads = 0, pctPfUqReadsAligned = 0, pctSelectedBases = 0, pctOffBait = 0,
           onBaitVsSelected = 0, meanBaitCoverage = 0, foldEnrichment = 0, meanTargetCoverage = 0,
           zeroCvgTargetsPct = 0;
    int64_t pfBasesAligned = 0;
    double excDupe = 0, excMapq = 0, excBaseq = 0, excOverlap = 0, excOffTarget = 0;
    double fold80BasePenalty = 0;
    std::array<double, 8> pctTargetBases{};
    double atDropout = 0, gcDropout = 0;
    const char* currentContig = nullptr;
    int64_t zeroCoverageTargets = 0, coverageSum = 0, coveredTargetBases = 0;
    std::vector<int64_t> fullHistogram;
    int64_t targetBases = 0;
    std::array<int64_t, 8> atLeast{};
    int32_t targetCount = 0;
    std::map<const HsTarget*, int64_t> targetCoverageSums;
    int32_t targetCursor = 0, baitCursor = 0;

private:
    // Per-read scratch, kept to avoid allocating per read.
    std::vector<const HsTarget*> readTargets;
    std::vector<const HsTarget*> readBaits;
    const std::vector<HsTarget>* targetContig = nullptr;
    const std::vector<HsTarget>* baitContig = nullptr;
    std::string lookedUpContig;
};

class HsMetric : public TargetMetric {
public:
    explicit HsMetric(const HsMetricShared* shared) : TargetMetric(shared) {}
    void finish() override;
    int getNType() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return totalReads; }

private:
    double computeCoveragePenalty(int64_t librarySize, double goal) const;

    double baitDesignEfficiency = 0, pctUsableBasesOnBait = 0, pctUsableBasesOnTarget = 0;
    int64_t hsLibrarySize = 0;
    std::array<double, 6> hsPenalty{};
};

// The estimated number of distinct molecules from read pairs and unique pairs.
int64_t computeLibrarySize(int64_t pairs, int64_t uniquePairs);

// The intervals of a sorted contig vector whose span widened by margin
// overlaps [start, end), scanning on from cursor (advanced past intervals that
// end before start).
void findOverlappingTargets(Locus start, Locus end, const std::vector<HsTarget>& intervals, int32_t& cursor,
                            int32_t margin, std::vector<const HsTarget*>& out);

class HsMetricAlgo : public ReadMetricsAlgo {
public:
    HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv);

protected:
    void parseOption(const char* option, const char* value) override;
    void unknownOption(int code) override;

private:
    void loadList(const std::string& path, IntervalList& list, HsTargetMap& map, const std::vector<Contig>& contigs);

    HsMetricShared shared;
    std::string targetsPath;
    std::string baitsPath;
    std::unique_ptr<IntervalList> targetList;
    std::unique_ptr<IntervalList> baitList;
};
