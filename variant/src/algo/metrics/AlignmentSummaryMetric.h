// The alignment summary of one read category: read, PF, aligned and
// high-quality counts, mismatch, error and indel rates, chimeras, adapter
// reads and bad cycles, written as one row of 21 values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

// The 16-base windows of the adapters (and their reverse complements), looked
// up at one differing byte through every one-position wildcard form.
class AdapterKmers {
public:
    static const int K = 16;
    explicit AdapterKmers(const std::vector<std::string>& adapters);
    // True when some k-mer equals bases[0..16) except at most one byte.
    bool matches(const uint8_t* bases) const;
    const std::vector<std::string>& kmers() const { return kmers_; }

private:
    // The 16 bytes with byte `hole` zeroed, and the hole.
    struct Key {
        uint64_t lo;
        uint64_t hi;
        uint32_t hole;
        bool operator<(const Key& o) const {
            if (lo != o.lo) return lo < o.lo;
            if (hi != o.hi) return hi < o.hi;
            return hole < o.hole;
        }
        bool operator==(const Key& o) const { return lo == o.lo && hi == o.hi && hole == o.hole; }
    };
    static Key makeKey(const uint8_t* bases, uint32_t hole);
    std::vector<std::string> kmers_;
    std::vector<Key> keys_;  // sorted
};

struct AlignmentSummarySettings {
    const AdapterKmers* adapterKmers = nullptr;
    bool hasReference = false;
    int32_t chimeraMaxInsertSize = 100000;
    bool isBisulfite = false;
};

class AlignmentSummaryMetric : public ReadMetrics {
public:
    explicit AlignmentSummaryMetric(const AlignmentSummarySettings* settings) : settings(settings) {}

    void handleRead(const Read& read, const std::string& refBases, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void clear() override;
    void finish() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return totalReads; }

    // The output row without the category column.
    std::string row() const;

private:
    void countNoCalls(const Read& read);
    void countBadCycle(int cycle);

    const AlignmentSummarySettings* settings;
    int64_t adapterReads = 0, forwardAlignedReads = 0, chimeraCandidates = 0, chimericReads = 0;
    int64_t totalBases = 0, indelEvents = 0, mismatchedBases = 0, comparedBases = 0, hqComparedBases = 0;
    // By cycle (1-based; index 0 unused) and by high-quality mismatches of a
    // read; a zero count stands for an absent entry.
    std::vector<int64_t> badCycleCounts;
    std::vector<int64_t> hqMismatchHistogram;

    int64_t totalReads = 0, pfReads = 0, pfNoiseReads = 0, pfReadsAligned = 0, pfAlignedBases = 0;
    int64_t pfHqAlignedReads = 0, pfHqAlignedBases = 0, pfHqAlignedQ20Bases = 0, readsAlignedInPairs = 0;
    int64_t badCycles = 0;
    double pctPfReads = 0, pctPfReadsAligned = 0, pfHqMedianMismatches = 0, pfMismatchRate = 0;
    double pfHqErrorRate = 0, pfIndelRate = 0, meanReadLength = 0, pctReadsAlignedInPairs = 0;
    double strandBalance = 0, pctChimeras = 0, pctAdapter = 0;
};

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, bool hasReference,
                                  int32_t chimeraMaxInsertSize, bool isBisulfite);
    AlignmentSummaryMetricBuilder(const AlignmentSummaryMetricBuilder&) = delete;
    AlignmentSummaryMetricBuilder& operator=(const AlignmentSummaryMetricBuilder&) = delete;
    std::unique_ptr<ReadMetrics> create() const override;
    const AlignmentSummarySettings& getSettings() const { return settings; }

private:
    AdapterKmers adapterKmers;
    AlignmentSummarySettings settings;
};
