// The contract every analysis ("algo") implements: an Algo built from its
// command-line segment, one Engine per algo per walker, one Result per engine
// per shard, and the registry of algo builders.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/AlgoContext.h"
#include "readdata/genome/Locus.h"

// The driver's statistics table: name -> texts, printed at exit.
typedef std::map<std::string, std::vector<std::string>> StatsTable;

class OptionParser;

class Algo {
public:
    class Engine;
    class Result;

    // Stores the context, takes argv[0] as the name, supports mode 0 only.
    Algo(const AlgoContext& ctx, int argc, char** argv);
    Algo(const Algo&) = delete;
    Algo& operator=(const Algo&) = delete;
    virtual ~Algo();

    // Mode check: throws RuntimeError "Algo %s does not support %s mode" or
    // "Algo %s unknown mode %d". Overrides call it before their own work.
    virtual void init();
    virtual void done() {}
    // Folds a shard's result into the output, in shard order; the algo owns
    // result from here on (it may be null).
    virtual void merge(const Shard& shard, Result* result) = 0;
    virtual Engine* createEngine(const AlgoContext& ctx) = 0;
    virtual void releaseEngine(Engine* engine);
    // True: the unmapped-read pseudo-contig is not processed.
    virtual bool ignoreNoCoor() { return true; }
    // True: the algo weighs every base by its quality, so a read stored
    // without qualities (QUAL '*') is refused rather than read as Q255.
    virtual bool needsBaseQualities() const { return false; }
    // False: the algo takes none of the run's reads (its inputs are VCFs,
    // tables or model files), so the driver warns that -i, -q and
    // --read_filter change nothing for it.
    virtual bool readsReads() const { return true; }
    virtual void reportStats(StatsTable& stats) {}
    // The algo's own reading of a model bundle payload; false: unusable.
    virtual bool loadModel(const std::string& payload) { return true; }

    // Handles "--model PATH" / "--model=PATH": loads the bundle and splices
    // its option words into the argument vector in place of those words;
    // argc/argv then describe the spliced vector, owned by this algo. Throws
    // InvalidArgument for every failure.
    void loadModelOptions(int& argc, char**& argv);
    // recordWords as an argument vector (no null end), for the command-line
    // builders; valid while recordWords is unchanged.
    std::vector<char*> recordArgv();

    // A unique, newly created empty file under dir named after name's last
    // path component with "_XXXXXX" (random) before its last slen characters.
    // An empty dir puts it in name's own folder. Throws RuntimeError naming the
    // directory and the system error when the file cannot be created. Either
    // way the file is the run's scratch: removed when the run ends, whatever
    // the way it ends.
    static std::string tempfile(const std::string& dir, const std::string& name, int slen);

    // Help mode: the usage text (a format naming the algo twice) and the
    // options to standard error; the algo then accepts help mode.
    void printAlgoHelp(const OptionParser& parser, const char* usage);

    // "traversal", "sharded traversal", "non-traversal", or null.
    static const char* modeName(int mode);

    const std::string& getName() const { return name; }
    const AlgoContext& getContext() const { return *context; }

    std::string modelFile;                // path given to --model
    std::string modelId;                  // identifier from the bundle
    std::vector<std::string> modelParams;  // option words from the bundle
    std::vector<char*> modelArgv;         // the spliced argument vector (null-terminated)
    // The words outputs record as this algo's: the typed ones, the options a
    // model file added following its path (loadModelOptions sets them).
    std::vector<std::string> recordWords;
    bool takesModel_ = false;             // loadModelOptions ran: help names --model
    const AlgoContext* context;
    std::string name;
    // Bit m set: driver mode m accepted. An algo ORs in 2 (sharded), 4
    // (non-traversal) and, in help mode, 1u << 31.
    unsigned modeMask = 1;
    std::string feature;  // the feature string of the builder that made it

    // Files named on the algo's command line, filled by its constructor, for
    // the driver's check (before any output is opened) that no output is an
    // input: the inputs the algo opens itself (known sites, given alleles)
    // and the outputs it writes. An algo opens each output through
    // stageOutput (base/OutputStaging.h), so that it appears only when the
    // whole run succeeds.
    std::vector<std::string> ownInputs;
    std::vector<std::string> outputs;
};

// Where the records a shard's range beginning at begin counts may start. A
// record that starts before its region but reaches into it belongs to the
// region's first range (lower bound 0), unless it starts inside the region
// before on the same contig (lower bound that region's end).
Locus shardLowerBound(const Shard& shard, Locus begin);

class Algo::Result {
public:
    virtual ~Result() {}
    // Memory estimate in bytes, charged against the merger's budget.
    virtual size_t size() const { return 1024; }
};

class Algo::Engine {
public:
    Engine(const AlgoContext& ctx, Algo& algo) : context(ctx), algo(algo) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    virtual ~Engine() {}

    // Per shard: sets the window to the shard's [begin, end). An engine that
    // needs reads beyond the shard widens the window here.
    virtual void init();
    virtual void exec(Locus begin, Locus end) = 0;
    // Only algos whose ignoreNoCoor() is false are asked; they override it.
    virtual void exec_no_coor();
    // The shard's result, or null.
    virtual Result* done() = 0;

    // Algo::tempfile in the context's temporary directory of file with "_%d"
    // (the shard's seq) inserted before its last slen characters.
    std::string tempfile(const std::string& file, int slen) const;
    // The scratch file a shard's part of output is written to: in the
    // temporary directory, else beside output with ".part" added.
    std::string shardPartFile(const std::string& output) const;

    const AlgoContext& context;
    Algo& algo;
    // Read span still needed: reads ending before windowBegin may be dropped
    // after exec; reads are filled up to windowEnd.
    Locus windowBegin = 0;
    Locus windowEnd = 0;
};

class AlgoBuilder {
public:
    explicit AlgoBuilder(const char* feature) : feature_(feature ? feature : "") {}
    virtual ~AlgoBuilder() {}
    virtual std::unique_ptr<Algo> create(const AlgoContext& ctx, int argc, char** argv) = 0;
    virtual bool listed() const { return true; }
    const std::string& getFeature() const { return feature_; }

protected:
    std::string feature_;
};

// Algo name -> builder, byte-wise order. Made on first use; filled by the
// static builders before main and only read afterwards.
typedef std::map<std::string, AlgoBuilder*> AlgoRegistry;
AlgoRegistry& algoRegistry();

// Points the entry of name at builder (a later registration replaces).
void registerAlgo(const char* name, AlgoBuilder* builder);

// One static instance per algo class: TemplateAlgoBuilder<T> b("Name", "");
// a feature string beginning with "_" hides the algo from the list.
template <class T>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    TemplateAlgoBuilder(const char* name, const char* feature) : AlgoBuilder(feature) {
        registerAlgo(name, this);
    }
    std::unique_ptr<Algo> create(const AlgoContext& ctx, int argc, char** argv) override {
        auto algo = std::make_unique<T>(ctx, argc, argv);
        algo->feature = feature_;
        return algo;
    }
    bool listed() const override { return feature_.empty() || feature_[0] != '_'; }
};

// Whether the registered algo of that name reads the run's reads, as its
// help-mode build answers (an answer hanging on options is the default
// one): 1 or 0, -1 when it is unknown or cannot be built.
int algoReadsReads(const std::string& name);

// The printer of the help topic "algo": words[0] is the topic word; alone it
// lists the listed algos, otherwise it builds each named algo in help mode so
// that it prints its usage ("Unknown algo %s\n" for unknown names).
void algoHelpTopic(int count, char** words);
