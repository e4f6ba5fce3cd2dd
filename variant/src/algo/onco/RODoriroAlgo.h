// ROdoriro: marks the records of a somatic VCF with the artifact filters that
// fire. The constructor reads the options, the input VCF's header and the
// caller's statistics file and creates the enabled filters in key order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/onco/RODoriro.h"
#include "algo/onco/SomaticClustering.h"
#include "readdata/genome/Interval.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

class RODoriroAlgo : public Algo {
public:
    enum ThresholdStrategy { CONSTANT = 0, F_SCORE = 1, PRECISION = 2 };

    RODoriroAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~RODoriroAlgo() override;

    void init() override;
    void merge(const Shard& shard, Result* result) override;
    Engine* createEngine(const AlgoContext& ctx) override;

    bool debug_prob = false;
    int learnRounds = 2;
    std::string vcf;
    std::string output;
    VCFHeader header;
    std::unique_ptr<VCFCache> inputCache;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::vector<std::unique_ptr<RODoriro>> filters;  // key order
    std::string input_stats;
    std::map<std::string, std::string> callerStats;
    double callable = 0;
    std::string tumor_sample, normal_sample;
    std::unique_ptr<SomaticClustering> clustering;
    ThresholdStrategy threshold_strategy = F_SCORE;
    double f_score_beta = 1.0;
    double max_fp_rate = 0.05;
    double threshold = 0.1;
    std::string output_stats;

private:
    void printHelp(const OptionParser& parser, const std::vector<std::string>& keys);
    void readCallerStats();
    [[noreturn]] void unavailable() const;
};
