// VariantEvaluator: compares eval call sets with comp call sets site by site
// and counts every record into a table of counters stratified by comp track,
// eval track, expression state and novelty; the table is written at the end
// as a GATKReport v1.1 text report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/vcf/VCFCache.h"

// The summary of one VCF record of one track.
struct TrackVariant {
    const VCFCache::Event* event = nullptr;
    int32_t track = -1;
    int32_t typeMask = 0;  // OR of 1 SNP, 2 indel, 4 MNP, 8 symbolic over the ALT alleles
    int32_t altCount = 0;  // ALT entries that are alleles (VcfAlts::isAllele)
    const char* ref = nullptr;
    int32_t refLength = 0;
    const char* alt = nullptr;  // the first ALT allele
    int32_t altLength = 0;

    enum { SNP = 1, INDEL = 2, MNP = 4, SYMBOLIC = 8 };

    // Summarises ev as a record of track t; a null ev leaves an empty slot.
    void set(const VCFCache::Event* ev, int32_t t);
    void clear(int32_t t) { *this = TrackVariant(); track = t; }
};

// 0 incompatible, 1 compatible, 2 same alleles (first ALT only).
int matchQuality(const TrackVariant& eval, const TrackVariant& comp);

struct VariantPair {
    TrackVariant eval;
    TrackVariant comp;
};

// One allele as the modules compare it.
struct EvalAllele {
    const char* bases;
    int32_t length;
    bool operator==(const EvalAllele& o) const;
};

// Genotype codes of parseGenotypes.
enum { GT_UNKNOWN = -1, GT_NOCALL = 0, GT_HOMREF = 1, GT_HOMVAR = 2, GT_HET = 3 };

bool isFiltered(const VCFCache::Event* event);
// One code per sample column (GT only); a record without samples gives {-1}.
void parseGenotypes(const VCFCache::Event* event, std::vector<int8_t>& codes);
// REF (as stored in the part) followed by every ALT allele.
void alleleList(const TrackVariant& part, std::vector<EvalAllele>& out);
bool isTransition(char ref, char alt);

// A pair as the modules see it: the facts several modules need are worked
// out once per pair, on first use, whatever the number of strata and modules.
class PairView {
public:
    // Storage reused across pairs (the engine owns one).
    struct Scratch {
        std::vector<int8_t> evalGt, compGt;
        std::vector<EvalAllele> evalAl, compAl;
    };

    PairView(const VariantPair& p, Scratch& s) : pair(p), scratch(s) {}
    PairView(const PairView&) = delete;
    PairView& operator=(const PairView&) = delete;

    const VariantPair& pair;
    bool hasEval() const { return pair.eval.event != nullptr; }
    bool hasComp() const { return pair.comp.event != nullptr; }

    const std::vector<int8_t>& evalGenotypes();
    const std::vector<int8_t>& compGenotypes();
    const std::vector<EvalAllele>& evalAlleles();
    const std::vector<EvalAllele>& compAlleles();
    bool allelesMatch();

private:
    Scratch& scratch;
    bool haveEvalGt = false, haveCompGt = false, haveEvalAl = false, haveCompAl = false;
};

// A FORMAT key equal to key.
bool formatHasKey(const VCFCache::Event* event, const char* key);

class VariantEvaluator : public Algo {
public:
    class Engine;
    class Result;
    class Evaluation;
    class Evaluator;
    class Stratifier;

    VariantEvaluator(const AlgoContext& ctx, int argc, char** argv);
    ~VariantEvaluator() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // Counts one pair into cells (cell index = stratum * modules + module)
    // under each of strata, with every module.
    void countPair(const VariantPair& pair, std::vector<std::unique_ptr<Evaluation>>& cells,
                   const std::vector<uint32_t>& strata, PairView::Scratch& scratch) const;
    // The strata a pair selects, Novelty turning fastest (empty when some
    // stratifier selects nothing); selection is scratch.
    void stratify(const VariantPair& pair, std::vector<uint32_t>& strata,
                  std::vector<std::vector<bool>>& selection) const;
    // Writes the report of the merged cells to path.
    void writeReport(const std::string& path) const;

    std::vector<std::string> evalFiles, evalNames;
    std::vector<std::string> compFiles, compNames;
    std::set<int32_t> knownComps;
    std::string outputPath;
    std::vector<std::unique_ptr<Evaluator>> modules;
    std::vector<std::unique_ptr<Stratifier>> stratifiers;
    std::vector<std::vector<std::string>> stratifierStates;
    uint32_t cellCount = 0;
    std::unique_ptr<Result> merged;
    std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;

private:
    std::string stagedPath;
};

class VariantEvaluator::Evaluation {
public:
    // tag names the concrete counters type, so that a module can check the
    // counters it is handed without the cost of a dynamic_cast.
    explicit Evaluation(const void* t) : tag(t) {}
    Evaluation(const Evaluation&) = delete;
    Evaluation& operator=(const Evaluation&) = delete;
    virtual ~Evaluation() {}
    const void* const tag;
};

class VariantEvaluator::Result : public Algo::Result {
public:
    uint64_t processedLoci = 0;
    std::vector<std::unique_ptr<Evaluation>> cells;
};

class VariantEvaluator::Stratifier {
public:
    virtual ~Stratifier() {}
    virtual const char* name() const = 0;
    virtual const std::vector<std::string>& states() const = 0;
    // Resizes selected to the state count and marks the states that apply.
    virtual void stratify(const VariantPair& pair, std::vector<bool>& selected) const = 0;
};

class VariantEvaluator::Evaluator {
public:
    struct Column {
        const char* name;
        const char* format;  // the conversion written into the table header
        const char* extra;   // null in every table
    };
    virtual ~Evaluator() {}
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    // Counts the pair into cell, creating the counters on the first count.
    virtual void update(std::unique_ptr<Evaluation>& cell, PairView& pair) const = 0;
    // Adds from into into (both set); from may be left holding either object.
    virtual void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const = 0;
    virtual const std::vector<Column>& columns() const = 0;
    virtual int rowsPerStratum() const { return 1; }
    // One row's values, each after a tab, in column order; no line end.
    virtual void print(FILE* out, const Evaluation* cell, int row) const = 0;
};

class VariantEvaluator::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, VariantEvaluator& algo);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    struct Entry {
        Locus pos;
        bool isEval;
        VariantPair pair;
    };
    void evaluatePosition(Entry* first, Entry* last);

    VariantEvaluator& owner;
    std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;
    std::vector<std::unique_ptr<Evaluation>> cells;
    uint64_t processedLoci = 0;
    // Reused per shard.
    std::vector<const VCFCache::Event*> fetched;
    std::vector<Entry> entries;
    std::vector<uint32_t> strata;
    std::vector<std::vector<bool>> selection;
    PairView::Scratch scratch;
};

// The eight modules in report order; the three that print the processed-loci
// count read it through processedLoci.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeEvaluationModules(const uint64_t* processedLoci);
// The four stratifiers in their fixed order.
std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> makeStratifiers(const std::vector<std::string>& compNames,
                                                                           const std::vector<std::string>& evalNames,
                                                                           const std::set<int32_t>& knownComps);
