// The first pass of duplicate marking: "LocusCollector" writes, for every
// read whose mate lies far away, a score-info record at the mate's position
// into a sorted, indexed VCF-like file that the marking pass reads back. In
// RNA mode it also measures the spans of paired reads.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/dedup/DedupImpl.h"
#include "readdata/vcf/VcfMerge.h"

struct bam1_t;
class UmiContext;
class UmiTagCensus;

// The header line of a score-info file that names the input it was made
// from (see readHeaderDigest) and its record count: "input=%08x,records=%llu".
extern const char* const kScoreInfoMeta;

class LocusCollector : public Algo {
public:
    class Engine;
    class Result;

    // Parses the options (argv[0] the name, the output last). Throws
    // InvalidArgument for every option and set-up error.
    LocusCollector(const AlgoContext& ctx, int argc, char** argv);
    ~LocusCollector() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void releaseEngine(Algo::Engine* engine) override;

    DedupParams params;
    int fixmate = 0;  // 1: option fixmate; +2: function fixmate
    uint32_t flagMask = 0x20B04;
    int stepSize = -1;
    int debug = 0;
    bool consensus = false;
    std::string outputPath;
    std::string workDir;
    std::string commandLine;
    std::string readSpanHistPath;
    LibraryIndex libraries;
    unsigned inputDigest = 0;  // of the input reads, written into the header
    // UMI options (the UMI context takes them in consensus mode).
    std::map<std::string, std::string> umiOptions;
    int umiModelMinBaseQual = 0;
    int umiErrModelMode = -1;  // -1: the context's default
    std::string umiRepeatModel;
    // Consensus mode: collects the training statistics and trains the
    // error models stored in the header.
    std::unique_ptr<UmiContext> umi;
    // With --umi_tag: whether any read carries it.
    std::unique_ptr<UmiTagCensus> tagCensus;

    NamedCounters totals;
    VcfRunMap parts;
    int maxReadSpan = 0;
    std::map<int, int64_t> readSpanHist;

private:
    // The master UMI context of consensus mode.
    void setUpUmiContext(const AlgoContext& ctx);

    std::mutex mutex_;
    std::string stagedPath_;
    std::string stagedHistPath_;
};

class LocusCollector::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, LocusCollector& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;
    // Spans (rna mode) and score-info records of the reads of [begin, end).
    void collect(Locus begin, Locus end);

    std::string outputPath;
    std::unique_ptr<VcfLineRecordHelper> writer;
    NamedCounters counters;
    std::vector<Read*> reads;
    std::map<int, int64_t> readSpanHist;
    int maxReadSpan = 0;
    std::unique_ptr<UmiContext> umi;  // the algo's borrowed, with tables of its own

private:
    LocusCollector& lc_;
    int64_t chunkStart_ = -1;
    int64_t chunkEnd_ = -1;
    std::list<Read*> fetched_;
    std::vector<std::pair<const bam1_t*, Read*>> keyed_;  // rna: reads by record content
};

class LocusCollector::Result : public Algo::Result {
public:
    explicit Result(const NamedCounters& c) : counters(c) {}
    NamedCounters counters;
};
