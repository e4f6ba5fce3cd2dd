// The joint genotyper "Convelder": many per-sample gVCF inputs, their headers
// merged into one output header with one column per sample, genotyped site by
// site across the cohort into one VCF.
#pragma once

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/io/IOHandle.h"
#include "algo/vcall/convelder/ConvelderSite.h"
#include "algo/vcall/convelder/GTFixer.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

class Convelder : public VariantCallAlgo {
public:
    class Engine;
    class ShardEngine;
    class StreamEngine;
    class StreamHandler;
    class StreamResult;
    class Streamer;
    struct StreamTask;

    struct Param {
        int max_alt_alleles = 100;
        int bnd_hap_min_match = 20;
        bool uniquify_samples = false;
        bool model_likelihoods = false;
        int io_threads = 0;
        int io_qdepth = 0;
        int io_winsize = 0;
        int io_minskip = 0;
    };

    static const OptionSpec kOptions[];

    Convelder(const AlgoContext& ctx, int argc, char** argv);
    ~Convelder() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
    void merge(const Shard& shard, Algo::Result* result) override;
    void finishHeader() override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void reportStats(StatsTable& stats) override;

    // Opens every input, checks it, merges the headers and sets the samples,
    // their ploidies and the annotation selection.
    void mergeVCFHeaders();
    // False for no flags or none set, true for all set; mixed flags throw.
    bool checkModelFlags(const std::vector<char>& flags) const;

    Param param;
    std::vector<std::string> inputs;
    std::vector<std::string> annotationRequests;
    std::vector<std::vector<int>> inputSamples;
    std::vector<std::unique_ptr<VCFCache>> caches;
    std::vector<int> ploidies;
    // The likelihood keys (PL, ML) the genotype fixer writes.
    std::set<std::string> fixerKeys;
    GTFixer* fixer = nullptr;  // owned by the annotator list
    std::unique_ptr<Streamer> streamer;  // stream mode only

private:
    void parseOptions(int argc, char** argv);
    // Steps of one input range: open, check, merge into header, ploidies.
    void readRange(size_t first, size_t last, VCFHeader& target, std::vector<int>& targetPloidies,
                   std::vector<char>& modelFlags, const std::vector<Contig>& refContigs,
                   const std::map<std::string, int>& refIndex);
};

// The reference window [refStart, refEnd) around [begin, end) of a contig:
// 10 bases before, 110 after, cut at the contig end (which lowers end).
void fetchReferenceWindow(FAHandle& reference, const std::string& algoName, const char* contig, Locus begin,
                          Locus& end, unsigned& refStart, unsigned& refEnd, std::vector<char>& bases);

// What genotyping one site works on; one per walker, reused from site to site.
class Convelder::Engine : public VariantCallAlgo::Engine {
public:
    struct DeletionSpan {
        uint32_t start, end;
    };

    Engine(const AlgoContext& ctx, Convelder& algo);
    ~Engine() override;

    // Genotypes the records of every input at pos into at most one output
    // record. probe: only learn the deletions the site calls, write nothing.
    void callSite(const char* contig, uint32_t pos, std::vector<InputRecord>& records, unsigned refStart,
                  unsigned refEnd, const std::vector<char>& refBases,
                  const std::vector<const VCFCache::Event*>& dbsnpEvents, bool probe = false);
    // calcQual, then the spanning-deletion rules: called deletions are
    // remembered, a "*" survives only inside one.
    int calcSiteQual(uint32_t pos, const Allele& ref, std::vector<Allele>& alts, double* qual, bool substitution);
    // QUAL of a confident reference site from the QUAL q of its NON_REF
    // allele; finite for every q.
    static double referenceQual(double q);
    // Loads [begin, end) of the contig into the reference window; lowers end
    // to the contig end.
    void fetchReference(const char* contig, Locus& begin, Locus& end);
    // The starts, before at, of the records of lists that reach past at with
    // a deletion allele: the sites to call quietly so that "*" decisions
    // from at on equal those of one long run. Sorted and unique.
    static void deletionStartsBefore(const std::vector<std::vector<const VCFCache::Event*>>& lists, Locus at,
                                     std::vector<Locus>& starts);

    const Param* param;
    const std::vector<std::vector<int>>* inputSamples;
    const std::vector<int>* ploidies;
    AlleleUnifier unifier;
    std::vector<std::vector<int>> alleleMaps;
    std::vector<GenotypeLikelihoods> sampleLikelihoods;
    std::vector<int> alleleScores;
    std::vector<DeletionSpan> deletionSpans;
    // Raw INFO accumulators by key; null: the key is not combined.
    std::map<std::string, std::unique_ptr<Annotator::RawData>> rawInfo;
    // Keys no annotator serves: combined as medians where they are numbers,
    // passed over where not (a text of the user's own).
    std::set<std::string> freeKeys_;
    Convelder* convelder;
    std::vector<MergedSample> mergedSamples;
    std::vector<InputRecord> inputRecords;

private:
    Annotator::RawData* accumulator(const char* key, size_t length);
    void accumulateInfo(const InputRecord& r, uint32_t pos, size_t input, int depthSum);
    // The file of input i, for messages ("" when not known).
    const std::string& inputPath(size_t input) const;

    std::vector<Allele> alts_;
    std::vector<AlleleUnifier::Merged> written_;
    std::string keyScratch_, valueScratch_;
};

// Shard mode: reads every input over its own shard.
class Convelder::ShardEngine : public Convelder::Engine {
public:
    ShardEngine(const AlgoContext& ctx, Convelder& algo);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    std::vector<std::unique_ptr<VCFCache>> caches;

private:
    // Calls, without writing, the sites before at whose deletions reach it,
    // so "*" decisions after a shard border equal those of one long shard.
    void learnDeletions(const char* contig, Locus at);
    // Visits the positions of [begin, end) that are sites (all when sites
    // is null), each with the record of every input there.
    template <class Visit>
    void walkSites(Locus begin, Locus end, const std::vector<Locus>* sites, Visit visit);

    std::vector<std::vector<const VCFCache::Event*>> lists_;
    std::vector<std::vector<char>> removed_;
    std::vector<size_t> cursors_;
    std::vector<Locus> sites_;
    bool continued_ = false;  // the last window ended where the next begins
    Locus lastEnd_ = 0;
};

// Stream mode: the driver's engine only records the windows of its shard;
// the Streamer reads, genotypes and writes them.
class Convelder::StreamEngine : public Algo::Engine {
public:
    StreamEngine(const AlgoContext& ctx, Convelder& algo) : Algo::Engine(ctx, algo) {}
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    std::vector<unsigned> steps;  // the first window's start, then every window's end
};

class Convelder::StreamResult : public Algo::Result {
public:
    std::vector<unsigned> steps;
};

// One window of stream mode, from reading to writing.
struct Convelder::StreamTask {
    struct Output {
        std::string text;
        int start, end;
    };
    const char* contig = nullptr;
    unsigned start = 0, end = 0;
    std::atomic<unsigned> from{0}, to{0};  // the positions to genotype
    unsigned refStart = 0, refEnd = 0;
    std::vector<char> refBases;
    std::vector<const VCFCache::Event*> dbsnpEvents;
    std::vector<std::vector<const VCFCache::Event*>> inputEvents;
    // Copies of the records the lists above point at: the caches reuse their
    // record storage when they move on, the line texts stay.
    std::vector<std::vector<VCFCache::Event>> inputCopies;
    std::vector<VCFCache::Event> dbsnpCopies;
    // Per position: 1 a variant record starts, 2 inside a variant record
    // after its first base, 4 covered by a block or an earlier record.
    std::vector<uint8_t> marks;
    std::vector<Output> outputs;
    std::vector<std::future<void>> futures;
    std::atomic<int> busy{0};
};

// Genotypes the windows of stream mode on one compute thread.
class Convelder::StreamHandler : public Convelder::Engine {
public:
    StreamHandler(const AlgoContext& ctx, Convelder& algo);
    void exec(Locus, Locus) override;
    void writeRecord(VariantContext& record) override;
    // Genotypes the positions [from, to) of a window into its outputs.
    void process(StreamTask& task, const IntervalMap& intervals);
    // As a shard does at its start: calls quietly the sites before at whose
    // deletions reach it.
    void learnDeletions(const StreamTask& task, Locus at);

    MallocIOHandle memory;
    std::vector<StreamTask::Output>* currentOutputs = nullptr;

private:
    std::vector<size_t> cursors_;
    std::vector<Locus> starts_;
};

// Reads every input once, window by window on io threads, genotypes the
// windows on compute threads and writes them in genome order; fed by the
// algo's merge in shard order.
class Convelder::Streamer {
public:
    Streamer(const AlgoContext& ctx, Convelder& algo);
    // Cleans up only: the output is finished by finish().
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    void submit(const Shard& shard, const std::vector<unsigned>& steps);
    // Writes every pending window, closes the contig and gives the output
    // writer and dbSNP reader back to the algo; throws on failure.
    void finish();
    // Marks the positions input i's records of the window cover.
    void markInput(StreamTask& task, size_t i) const;

private:
    void load(unsigned upTo);
    void finishLoading();
    void completeFront();
    void completeAll();
    // Loads and finishes windows until the reading reaches limit.
    void readUpTo(unsigned limit);
    void closeContig();
    void waitAll(StreamTask& task, bool rethrow);

    const AlgoContext* context;
    Convelder* algo;
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<std::unique_ptr<StreamHandler>> handlers;
    IntervalMap intervals;
    const char* curContig = nullptr;
    unsigned loadedTo = 0, target = 0;
    std::unique_ptr<StreamTask> loading;
    std::deque<std::unique_ptr<StreamTask>> queue;
    thread_coop computePool;
    thread_coop ioPool;
    size_t ioThreads = 0;
};
