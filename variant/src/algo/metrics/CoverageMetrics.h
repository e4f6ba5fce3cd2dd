// Depth of coverage: a row per reference locus with the depth per partition
// value (sample, read group, library...), and per partition the summary,
// depth histogram, cumulative coverage, interval and gene reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/metrics/CoverageStats.h"
#include "algo/metrics/GeneList.h"
#include "readdata/reads/Read.h"

struct CoverageOptions {
    int minMapQual = -1;
    int maxMapQual = 255;
    int minBaseQual = -1;
    int maxBaseQual = 127;
    int countType = 0;
    bool printBaseCounts = false;
    bool omitBaseOutput = false;
    bool omitLocusStat = false;
    bool omitIntervalStat = false;
    bool omitSampleStat = false;
    bool includeRefN = false;
    bool ignoreDelSites = false;
    bool includeDel = false;
    bool overlappingTranscriptCountMultiple = false;
    int histogramLow = 1;
    int histogramHigh = 500;
    int histogramBinCount = 499;
    bool logScale = true;
    uint32_t readFlagMask = 0x320704;
};

class CoverageMetrics : public Algo {
public:
    class Engine;
    class Result;

    CoverageMetrics(const AlgoContext& ctx, int argc, char** argv);
    ~CoverageMetrics() override;

    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // OUTPUT "." partition name "_" suffix.
    std::string statsFileName(int mask, const char* suffix) const;

    // Read by the engines; fixed after construction.
    const CoverageOptions& getOptions() const { return options; }
    const std::vector<PartitionKeys>& getPartitions() const { return partitions; }
    const DepthHistogram& getHistogram() const { return histogram; }
    const std::string& getOutputPath() const { return outputPath; }

private:
    struct CurrentInterval {
        std::string contig;
        Locus start = 0;
        Locus end = 0;
    };

    void finishInterval(const CurrentInterval& interval, const CoverageStats& stats);
    void writeSummary();
    void writeStatistics();
    void writeCumulativeCoverage();
    void writeIntervalStatistics();
    void writeGeneSummary();
    // Opens a report file (staged beside its target); throws ": cannot open file".
    FILE* openReport(const std::string& path) const;
    void closeReport(FILE*& f, const std::string& path) const;
    // The per-key columns of the interval and gene reports.
    std::string keyHeader(const PartitionKeys& keys) const;
    std::string keyCells(const KeyDepthStats& stats) const;
    const PartitionKeys* partitionKeys(int mask) const;

    CoverageOptions options;
    std::set<int> masks;
    std::vector<PartitionKeys> partitions;  // one per mask, ascending
    PartitionNames names;
    DepthHistogram histogram;
    std::vector<int> thresholds;
    std::string outputPath;
    FILE* output = nullptr;

    bool haveInterval = false;
    CurrentInterval current;
    CoverageStats intervalStats;
    CoverageStats totals;
    std::map<int, std::vector<KeyCountHistogram>> intervalMatrices;
    std::map<int, std::pair<std::string, FILE*>> intervalFiles;

    std::unique_ptr<GeneList> genes;
    std::vector<std::pair<CoverageStats, std::string>> geneStats;
    std::vector<char> copyBuffer;
};

class CoverageMetrics::Result : public Algo::Result {
public:
    std::string tempPath;  // the shard's per-locus rows, "" when none
    CoverageStats stats;
    size_t size() const override { return sizeof(*this) + stats.byteSize(); }
};

// One per walker: counts the depth of every locus of a shard per read group.
class CoverageMetrics::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, CoverageMetrics& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    // Depth, A, C, G, T, N, D.
    struct LocusBaseCounts {
        int32_t n[7];
    };
    struct Walk {
        const Read* read = nullptr;
        uint32_t group = 0;
        bool has = false;
        bool eligible = false;
        Read::AlignEvent ev;
    };

    bool startWalk(Walk& w, const Read* read);
    void advance(Walk& w);
    void countSegment(const Walk& w, Locus from, Locus to);
    void countMateOverlap(const Walk& a, const Walk& b, Locus from, Locus to);
    void countReads();
    void countMatePairs();
    void countLoci(const char* contig);
    void flushRows();

    const CoverageMetrics& owner;
    const CoverageOptions& options;
    const std::string outputPath;
    std::string tempPath;
    FILE* tempFile = nullptr;
    CoverageStats stats;
    bool statsStarted = false;
    // Per partition: the shard's statistics of every key and its key-count rows.
    std::vector<std::vector<KeyDepthStats>> keyStats;
    std::vector<std::vector<KeyCountHistogram>> keyMatrices;

    Locus start = 0;  // of the current exec range
    Locus end = 0;    // effective end
    size_t groups = 0;
    std::vector<LocusBaseCounts> counts;  // [locus * groups + group]
    std::vector<LocusBaseCounts> keyCounts;  // per-locus aggregate, keys of all partitions
    std::vector<size_t> keyOffset;            // first entry of each partition in keyCounts
    std::vector<int64_t> ranked;
    std::string refBases;
    std::list<Read*> reads;
    std::list<Read*> pairs;
    std::string rows;
};
