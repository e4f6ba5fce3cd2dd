// The joint genotyper "Convelder": many per-sample gVCF inputs, their headers
// merged into one output header with one column per sample, genotyped site by
// site across the cohort into one VCF.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/ConvelderSite.h"
#include "algo/vcall/GTFixer.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

class Convelder : public VariantCallAlgo {
public:
    class Engine;
    class ShardEngine;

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

private:
    void parseOptions(int argc, char** argv);
    // Steps of one input range: open, check, merge into header, ploidies.
    void readRange(size_t first, size_t last, VCFHeader& target, std::vector<int>& targetPloidies,
                   std::vector<char>& modelFlags, const std::vector<Contig>& refContigs,
                   const std::map<std::string, int>& refIndex);
};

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
    Convelder* convelder;
    std::vector<MergedSample> mergedSamples;
    std::vector<InputRecord> inputRecords;

private:
    Annotator::RawData* accumulator(const char* key, size_t length);
    void accumulateInfo(const InputRecord& r, uint32_t pos, size_t input, int depthSum);

    std::vector<Allele> alts_;
    std::vector<AlleleUnifier::Merged> written_;
    std::string keyScratch_;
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
