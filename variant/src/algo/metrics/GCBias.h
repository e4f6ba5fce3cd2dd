// GC bias: reads counted by the GC percent of the 100-base reference window
// at their 5' end, against the windows of each GC percent in the genome, per
// accumulation category; reduced to normalized coverage per GC bin, dropouts
// and GC-range summaries in a detail and a summary table.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct AccumulationCategory {
    std::string level;  // "ALL_READS", "SAMPLE", "LIBRARY" or "READ_GROUP"
    bool ignoreDuplicates = false;
    std::string value;  // "All Reads", or the sample, library or read-group name
    // By read-group index of the merged header: whether its reads belong here.
    std::vector<uint8_t> readGroupMatches;
};

struct GCBiasSettings {
    int32_t windowSize = 100;
    bool isBisulfite = false;
    bool alsoIgnoreDuplicates = false;
    std::set<std::string> accumulationLevels;
    const std::vector<AccumulationCategory>* categories = nullptr;
};

struct GCBiasDetailRow {
    int32_t gc = 0;
    int64_t windows = 0;
    int64_t readStarts = 0;
    int32_t meanBaseQuality = 0;
    double normalizedCoverage = 0;
    double errorBarWidth = 0;
};

struct GCBiasCounts {
    std::array<int64_t, 101> windows{};
    std::array<int64_t, 101> readStarts{};
    std::array<int64_t, 101> bases{};
    std::array<int64_t, 101> errors{};
    int64_t totalClusters = 0;
    int64_t alignedReads = 0;
    std::vector<GCBiasDetailRow> rows;
    double atDropout = 0;
    double gcDropout = 0;
    std::array<double, 5> gcNc{};
};

// Fed by the GC bias engine directly, never through handleRead.
class GCBiasMetric : public ReadMetrics {
public:
    explicit GCBiasMetric(const GCBiasSettings* settings);
    void handleRead(const Read& read, const std::string& refBases, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void clear() override {}
    void finish() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return 0; }
    void getSummaryTitle(std::string& text) const;
    void getSummaryTextOutputs(std::vector<std::string>& lines) const;

    const GCBiasSettings* getSettings() const { return settings; }
    std::vector<GCBiasCounts> counts;

private:
    bool reduceCategory(GCBiasCounts& c);
    const GCBiasSettings* settings;
    std::vector<int32_t> hasResult;
};

struct GCWindowState {
    int32_t nCount = 0;
    int32_t gcCount = 0;
    char firstBase = 0;
    bool needsInit = true;
};

// The GC percent of the window [s, e) of buffer (whose first base lies at
// bufferStart), updated from the window one position before unless
// state.needsInit; -1 for more than 4 N.
int32_t calcWindowGC(const char* buffer, Locus bufferStart, Locus s, Locus e, GCWindowState& state);

// Inserted and deleted bases plus mismatched bases of a read against ref,
// whose first base lies at refStart.
int countMismatchesWithInsDel(const Read& read, const std::string& ref, Locus refStart, bool bisulfite);

class GCBias : public ReadMetricsAlgo {
public:
    class Engine;
    GCBias(const AlgoContext& ctx, int argc, char** argv);
    ~GCBias() override;
    void done() override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

protected:
    void parseOption(const char* option, const char* value) override;
    void unknownOption(int code) override;

private:
    void buildCategories();

    GCBiasSettings settings;
    std::string summaryPath;
    FILE* summaryFile = nullptr;
    std::vector<AccumulationCategory> categories;
};

class GCBias::Engine : public ReadMetricsAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, GCBias& algo);
    void init() override;

protected:
    void processReads(const std::list<Read*>& reads, Locus keepFrom, Locus end, Locus maxEnd) override;

private:
    // GC percent of the window starting at tableStart + i; 0 where uncomputed.
    std::vector<int32_t> gcTable;
    std::vector<int32_t> scratchTable;
    GCWindowState windowState;
    Locus tableStart = 0;
    bool fresh = true;
    std::string buffer;
};
