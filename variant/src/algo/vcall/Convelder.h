// The joint genotyper "Convelder": many per-sample gVCF inputs, their headers
// merged into one output header with one column per sample, genotyped site by
// site across the cohort into one VCF.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vcalgo/VariantCallAlgo.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

class Convelder : public VariantCallAlgo {
public:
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

private:
    void parseOptions(int argc, char** argv);
    // Steps of one input range: open, check, merge into header, ploidies.
    void readRange(size_t first, size_t last, VCFHeader& target, std::vector<int>& targetPloidies,
                   std::vector<char>& modelFlags, const std::vector<Contig>& refContigs,
                   const std::map<std::string, int>& refIndex);
};

// Visits no site yet: a run writes the merged header.
class Convelder::ShardEngine : public VariantCallAlgo::Engine {
public:
    ShardEngine(const AlgoContext& ctx, Convelder& algo) : VariantCallAlgo::Engine(ctx, algo) {}
    void exec(Locus, Locus) override {}
};
