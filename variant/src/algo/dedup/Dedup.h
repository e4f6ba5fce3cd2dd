// The second pass of duplicate marking: "Dedup" reads the reads again with
// the score-info file of the first pass and writes them with the duplicates
// flagged 0x400 (or removed), fixes mate fields, and writes the duplicate
// metrics. It can also act as the first pass (function score_info), merge the
// partial metrics files of sharded runs, write the names of duplicate reads
// and mark the reads named in such lists.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/FarPairJoin.h"
#include "algo/dedup/MateInfo.h"
#include "algo/demo/LocusStat.h"

class FAHandle;
class IOHandle;
class LocusCollector;
class ReadFilter;
class ReadGroup;
class ReadCache;
class ReadWriterAlgo;
class StringMdbSet;
class UmiContext;
class UmiTagCensus;
class VCFCache;
class VCFHeader;
struct bam1_t;

class Dedup : public Algo {
public:
    class Engine;
    class Result;

    enum Mode { MODE_SCORE_INFO = 0, MODE_DEDUP = 1, MODE_FIXMATE = 2, MODE_READ_NAME = 3 };

    // Parses the options (argv[0] the name, the outputs last) and opens the
    // inputs. Throws InvalidArgument for every option and set-up error.
    Dedup(const AlgoContext& ctx, int argc, char** argv);
    ~Dedup() override;

    void init() override;
    void done() override;
    // Merging partial outputs (non-traversal) takes no reads.
    bool readsReads() const override { return !mergeMode; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void releaseEngine(Algo::Engine* engine) override;
    bool ignoreNoCoor() override;
    // Adds the counters of partial metrics files (merge mode).
    virtual void mergePartialFiles(const std::vector<std::string>& paths);

    std::unique_ptr<ReadWriterAlgo> writer;
    std::vector<std::string> writerArgs;
    std::string commandLine;
    int fetchMask = 0;
    std::unique_ptr<LocusCollector> collector;
    std::vector<std::string> collectorArgs;
    DedupParams params;
    uint32_t flagMask = 0x20B04;
    int mode = MODE_DEDUP;
    bool mergeMode = false;  // --merge: sums partial metrics files
    int rmdup = 0;
    int fixmate = 0;  // 1: option fixmate; +2: function fixmate
    int fixisize = 0;
    int opticalPixDist = 100;
    int opticalHistogram = 0;
    DedupCounters counters;
    std::vector<Histogram> histograms;
    std::string metricsPath;
    std::vector<std::unique_ptr<VCFCache>> scoreInfoReaders;
    LibraryIndex libraries;
    unsigned runDigest = 0;  // of the input, written into partial counters
    std::string dupNamesPath;
    bool dupNamesOutput = false;
    std::unique_ptr<IOHandle> dupNamesText;
    std::unique_ptr<StringMdbSet> dupNamesDb;
    std::vector<std::string> dupNameInputs;
    std::vector<std::unique_ptr<ReadFilter>> nameFilters;
    int maxReadSpan = 0;
    int stepSize = -1;
    // Large-span mode: templates for the engines' own copies. The cache is
    // a clone of the run's cache that keeps only the ends of pairs at least
    // kLargeSpan apart.
    std::unique_ptr<FAHandle> largeSpanReference;
    std::unique_ptr<ReadCache> largeSpanCache;
    // UMI mode: the context the engines borrow; null otherwise.
    std::unique_ptr<UmiContext> umi;
    // With a UMI tag: whether any read carries it.
    std::unique_ptr<UmiTagCensus> tagCensus;
    int debug = 0;
    std::mutex statsMutex;  // the UMI statistics while engines are released
    // Consensus mode: the halves of far pairs met in shard order.
    FarPairJoin farPairs;

    static constexpr int kLargeSpan = 20000;
    // What the read window already covers of a pair's distance.
    static constexpr int kSpanCovered = 18800;

    static Histogram freshHistogram() { return Histogram(1.0, 1.0, 2147483647.0); }

private:
    void setUpRna(const AlgoContext& ctx, const char* options, const std::string& source);
    // UMI-aware marking (consensus: the header carries error models) with
    // the settings of the header's "umi_options".
    void setUpUmi(const AlgoContext& ctx, const VCFHeader& header, const std::map<std::string, std::string>& options,
                  bool consensus, const std::string& outputArg, const std::string& source);
    // Refuses a score info file not written by the first pass over these
    // reads: another file type, another input, or records cut or added.
    void checkScoreInfo(const std::string& path, VCFCache& cache) const;
    // Writes the output again with the far-pair records whose mate fields
    // the join corrected.
    void rewriteFarPairs();
    std::string stagedNames_;
};

class Dedup::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, Dedup& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;

    std::unique_ptr<Algo::Engine> writerEngine;  // a ReadWriterAlgo::Engine
    std::unique_ptr<Algo::Engine> collectorEngine;
    DedupCounters counters;
    std::vector<Histogram> histograms;

private:
    // Writes the reads of [a, b) (from lo on, see lowerBound).
    void writeRange(Locus a, Locus b);
    void writeDedup(Locus lo, Locus a, Locus b);
    // UMI mode: the consensus records, the family reads as duplicates and
    // the reads kept out of marking, sorted.
    void writeUmi(Locus lo, Locus a, Locus b);
    void writeFixMate(Locus lo, Locus a, Locus b);
    void writeByName(Locus lo, Locus a, Locus b);
    // Where the reads written with a range beginning at a may start.
    Locus lowerBound(Locus a) const;
    // The read's entry of fixMap_ applied to its record, counted.
    void applyMateFix(const Read* r, bam1_t* record);
    void writeRead(const Read* r, bool duplicate, bool fix);
    void writeBam(const bam1_t* record);
    // The read unless a name filter rejects it.
    Read* filterRead(Read* r);
    int libraryOf(const Read* r) const;
    // Fills the large-span reads of the shard (first step only).
    void fetchLargeSpan();
    // Adds to the reads of the fetch range [a, b) the large-span mates that
    // lie outside it and near enough, then sorts the list by record. No mate
    // starting in [keepOut, b) is added: those are written by this range.
    void findPairEnds(Locus a, Locus b, Locus keepOut, std::vector<Read*>& reads);
    // The first large-span read of r's name that is primary and the other
    // end of r's pair, or null.
    Read* findLargeSpanMate(const Read* r) const;

    Dedup& dd_;
    int64_t stepBegin_ = -1;
    int64_t stepEnd_ = -1;
    std::list<Read*> fetched_;
    std::vector<Read*> reads_;
    ReadPtrSet dupSet_;
    MateFixMap fixMap_;
    MateInfoByVcf mateInfo_;
    std::vector<std::unique_ptr<VCFCache>> readers_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<std::unique_ptr<ReadFilter>> nameFilters_;
    std::string namesTempPath_;
    FILE* namesTemp_ = nullptr;
    std::vector<const char*> names_;
    bam1_t* record_ = nullptr;
    std::unique_ptr<FAHandle> largeSpanReference_;
    std::unique_ptr<ReadCache> largeSpanCache_;
    bool largeSpanLoaded_ = false;
    Locus shardWindowBegin_ = 0;  // the window init set, which fetchLargeSpan widens
    Locus shardWindowEnd_ = 0;
    // Large-span reads of the shard by name; equal names in cache order.
    std::vector<std::pair<const char*, Read*>> largeSpanReads_;
    std::list<Read*> spanWork_;
    std::list<Read*> spanPairs_;
    std::vector<Read*> spanAdded_;
    std::vector<std::pair<const bam1_t*, Read*>> keyed_;
    std::unique_ptr<UmiContext> umi_;  // borrowed copy of the algo's
    std::deque<std::pair<bam1_t*, const ReadGroup*>> umiOut_;
    std::vector<const bam1_t*> umiOrder_;
    std::vector<BamRecordPtr> farHalves_;  // copies of this shard's far halves, in output order

    friend class Dedup;
};

class Dedup::Result : public Algo::Result {
public:
    std::unique_ptr<Algo::Result> writerResult;
    std::unique_ptr<Algo::Result> collectorResult;
    DedupCounters counters;
    std::vector<Histogram> histograms;
    std::string namesPath;
    // Copies of the far-pair halves the shard wrote, in output order.
    std::vector<BamRecordPtr> farHalves;
    size_t size() const override;
};
