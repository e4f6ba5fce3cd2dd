// The HiFi repeat-length callers: "RepeatModel" (HiFiHPModeler) measures how
// often reads show a repeat shorter or longer than the reference where they
// otherwise agree with it and writes the repeat-length error model;
// "KestraneHP" (HiFiHPCaller) genotypes repeat-length alleles with that model
// (a Poisson fallback where it has no answer). Both walk the tandem repeats
// of RepeatUtils. RepeatLengthSimulation fits PairHMM indel caps to a
// repeat-length error distribution.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionParser.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "algo/vcall/hifihp/RepeatLengthModel.h"
#include "algo/vcall/RepeatUtils.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFCache.h"

// The repeat options both algos share.
struct RepeatOptions {
    static constexpr uint32_t kDefaultFlagMask = 0x370704;
    // Bits the read_flag_mask option cannot change.
    static constexpr uint32_t kFixedFlagBits = 0x360204;
    uint32_t readFlagMask = kDefaultFlagMask;
    int maxRepeatUnitSize = 2;
    unsigned minRepeatCount = 4;
    unsigned maxRepeatCount = 100;
    unsigned minMapQual = 20;
    std::vector<std::string> knownSites;

    // Applies one of the shared options; false when opt is not one. Throws
    // InvalidArgument "<algo>: invalid <opt> <value>" for a bad value.
    bool parse(const std::string& algo, const char* opt, const char* arg);
    // After the options: max_repeat_count not below min_repeat_count.
    void check(const std::string& algo) const;
    RepeatUtils::Settings settings(int flank) const;
};

// Strict decimal integer in [lo, hi], else InvalidArgument
// "<algo>: invalid <opt> <text>".
long parseRepeatInt(const std::string& algo, const char* opt, const char* text, long lo, long hi);

// The usage and option rows both algos print in help mode.
void printRepeatAlgoHelp(const std::string& algo, const OptionSpec* options, bool modelOption = false);

// Opens the known-sites files, checking their contigs against the reference.
void openKnownSites(const Algo& algo, const std::vector<std::string>& paths,
                    std::vector<std::unique_ptr<VCFCache>>& out);

// One shard's repeat work space: reference window, reads, repeats by anchor,
// and the walk of reads over the anchors in order.
struct RepeatShard {
    std::vector<char> bases;
    RepeatUtils::Window window;
    std::list<Read*> reads;
    std::vector<RepeatUtils::Repeat> repeats;
    std::vector<int> noise;
    // Reads by start, and those covering the current anchor.
    std::vector<const Read*> byStart;
    std::vector<const Read*> active;
    size_t nextRead = 0;

    // Fetches the window and the reads overlapping [b, window end), scans
    // [b, e) and masks the known sites; false when there is nothing to do.
    bool prepare(const AlgoContext& ctx, const RepeatUtils::Settings& s, uint32_t flagMask,
                 std::vector<std::unique_ptr<VCFCache>>& known, Locus b, Locus e);
    // Starts the anchor walk over the given reads (sorted by start).
    void startWalk(const std::vector<const Read*>& selected);
    // The reads that start before q and may reach past it, in start order.
    const std::vector<const Read*>& covering(Locus q);
};

class HiFiHPModeler : public Algo {
public:
    class Engine;
    class Result;
    class SimRead;

    static const OptionSpec kOptions[];

    HiFiHPModeler(const AlgoContext& ctx, int argc, char** argv);
    ~HiFiHPModeler() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    RepeatOptions opts;
    unsigned minGroupCount = 100;
    double minDecay = 1.5;
    unsigned repeatExtension = 0;
    bool phased = false;
    std::string output;
    std::string detail;
    std::vector<std::unique_ptr<VCFCache>> knownCaches;
    RepeatUtils::Stat stat;
};

class HiFiHPModeler::Result : public Algo::Result {
public:
    RepeatUtils::Stat stat;
};

class HiFiHPModeler::Engine : public Algo::Engine {
public:
    // The algo must outlive the engine; its settings are read-only here.
    Engine(const AlgoContext& ctx, HiFiHPModeler& algo);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // Statistics of haplotype h (phased mode) or of all reads.
    void collectStats(int h, Locus b, Locus e);

    const HiFiHPModeler& modeler;
    std::vector<std::unique_ptr<VCFCache>> known;
    RepeatShard shard;
    std::vector<const Read*> selected;
    std::list<Read*> selectedList;
    std::map<int, unsigned> counts;
    RepeatUtils::Stat stat;
};

// A read made of given bases and qualities, for the simulation.
class HiFiHPModeler::SimRead : public Read {
public:
    SimRead(const std::string& bases, const std::string& quals);
    SimRead(const SimRead& other);
    SimRead& operator=(const SimRead&) = delete;

private:
    std::string bases_;
    std::string quals_;
    uint32_t cigar_[1];
};

// The fallback log10 likelihood of a read that shows `observed` copies with
// base quality qual when the true count is trueCount: a Poisson error count
// of rate trueCount x lambda, weighed by the base's error probability.
// Qualities above 127 use the value at 127.
double repeatFallbackLog10(int observed, int trueCount, int qual, double lambda);

class HiFiHPCaller : public VariantCallAlgo {
public:
    class Engine;

    static const OptionSpec kOptions[];
    // Genotype counts beyond this keep only the best-supported lengths.
    static constexpr double kMaxGenotypes = 1e6;
    static constexpr int kMaxPloidy = 32;

    HiFiHPCaller(const AlgoContext& ctx, int argc, char** argv);
    ~HiFiHPCaller() override;

    bool loadModel(const std::string& payload) override;
    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // The --model_param job: the parameter JSON with the repeat model added,
    // as a model bundle.
    void makeModelBundle(const std::string& paramPath, const std::string& outputPath);

    int ploidy = 2;
    RepeatOptions opts;
    unsigned flank = 0;
    double lambda = 0.01;
    double beta = 0;
    std::vector<std::unique_ptr<VCFCache>> knownCaches;
    std::string repeatStat;
    std::string modelText;
    FILE* statOutput = nullptr;
    RepeatUtils::Model model;

private:
    void readModelFile(const char* path);
};

class HiFiHPCaller::Engine : public VariantCallAlgo::Engine {
public:
    // The algo must outlive the engine; its settings and model are read-only.
    Engine(const AlgoContext& ctx, HiFiHPCaller& algo);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // Genotypes the repeat anchored at a.
    void callSite(Locus a, const RepeatUtils::Repeat& rep);

    const HiFiHPCaller& caller;
    std::vector<std::unique_ptr<VCFCache>> known;
    FILE* statFile = nullptr;
    std::string statPath;
    RepeatShard shard;
    std::vector<const Read*> selected;
    std::map<int, unsigned> lengths;
    std::vector<ReadClip> clips;
    std::vector<int> clipLength;
    std::vector<int> clipQual;
    std::vector<char> alleleBases;
    Allele refAllele;
    std::vector<Allele> alts;
    std::vector<int> alleleLength;
    std::vector<double> matrix;
    std::vector<GenotypeLikelihoods> gls;
};

// Scores synthetic reads of a tandem repeat against its true haplotype with
// the PairHMM and fits the insertion and deletion gap-open caps so that the
// distribution of observed counts comes close to a target.
class RepeatLengthSimulation : public PairHMM {
public:
    RepeatLengthSimulation(const std::string& unit, int trueCount, int minCount, int maxCount);
    ~RepeatLengthSimulation() override;

    // Probability of each observed count minCount..maxCount under the caps;
    // false (out untouched) unless both lie in [10, 254] and some read has a
    // likelihood above zero.
    bool distribution(int insCap, int delCap, std::vector<double>& out);
    // Moves the caps by 1 while the squared distance to target (the true
    // count left out) falls; a move must beat the distance by the factor
    // accept.
    void fitIndelCaps(int& insCap, int& delCap, const std::vector<double>& target, double accept = 1.0);

    std::string unit;
    std::string quals;
    int32_t trueCount;
    int32_t minCount;
    int32_t maxCount;
    int32_t debug = 0;
    std::vector<std::string> texts;
    std::vector<PHMMAllele> alleles;
    std::vector<HiFiHPModeler::SimRead> reads;
    std::vector<ReadClip> clips;
};
