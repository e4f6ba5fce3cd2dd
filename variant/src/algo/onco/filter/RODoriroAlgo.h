// ROdoriro: marks the records of a somatic VCF with the artifact filters that
// fire. The constructor reads the options, the input VCF's header and the
// caller's statistics file and creates the enabled filters in key order;
// init reads the calls three times on the pool (the filters, the clustering
// model and the threshold learn); the driver's pass then writes every record
// with its new FILTER and AS_FilterStatus, and done the statistics file.
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/onco/filter/RODoriro.h"
#include "algo/onco/filter/SomaticClustering.h"
#include "algo/vqsr/VqsrModel.h"
#include "readdata/genome/Interval.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfAlts.h"

class FAHandle;
class ThresholdLearner;

// Expected false positives and negatives of the filtering pass.
struct FilterStats {
    int passed = 0;
    double tp = 0, fp = 0, fn = 0;
    std::map<std::string, std::array<double, 2>> perFilter;  // ID -> {FP, FN}

    // One record: probs[i] is filters[i]'s result (maybe empty), combined
    // one value per ALT allele, t the threshold in use.
    void update(double t, const std::vector<const RODoriro*>& filters, const std::vector<std::vector<double>>& probs,
                const std::vector<double>& combined);
    void merge(const FilterStats& other);
    // The fdr and sensitivity lines and the per-filter table.
    void write(FILE* out) const;
};

class RODoriroAlgo : public Algo {
public:
    enum ThresholdStrategy { CONSTANT = 0, F_SCORE = 1, PRECISION = 2 };
    class Engine;
    class Result;

    RODoriroAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~RODoriroAlgo() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void reportStats(StatsTable& table) override;

    // The record status: AS_FilterStatus (one status per ALT allele joined
    // by "|") and the FILTER values ("PASS" when none is reported). probs[i]
    // is filters[i]'s result for the alleles alts; t the threshold in use.
    // With listed, the ALT column alts were taken from, the status has one
    // entry per listed entry: "." for one that is no allele.
    static void setFilterStatus(const std::vector<const RODoriro*>& filters,
                                const std::vector<std::vector<double>>& probs, const std::vector<Allele>& alts,
                                double t, std::string& status, std::vector<std::string>& filter,
                                const VcfAlts* listed = nullptr);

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
    std::unique_ptr<ThresholdLearner> thresholdLearner;
    std::unique_ptr<VCFWriter> writer;  // null until the learning passes are done
    FilterStats stats;
    ThresholdStrategy threshold_strategy = F_SCORE;
    double f_score_beta = 1.0;
    double max_fp_rate = 0.05;
    double threshold = 0.1;
    std::string output_stats;

private:
    void printHelp(const OptionParser& parser, const std::vector<std::string>& keys);
    void readCallerStats();
    void learningPasses();
    void openOutput();

    std::string stagedOutput;  // where output is written until the run commits
    bool collectProbabilities = false;  // the learning pass gathers them for the threshold
};

// The threshold strategy and what it learns from: the combined probability
// of every allele of the last learning pass, by contig and position.
class ThresholdLearner {
public:
    RODoriroAlgo::ThresholdStrategy strategy = RODoriroAlgo::F_SCORE;
    double f_score_beta = 1.0;
    double max_fp_rate = 0.05;
    double threshold = 0.1;
    double learned = 0.1;
    std::map<std::string, std::multimap<Locus, double>> probabilities;

    // Sets learned from the probabilities gathered in contig order; without
    // any it stays as it is.
    void learnThreshold(const std::vector<Contig>& contigs);
    void mergeProbabilities(const ThresholdLearner& other);
};

class RODoriroAlgo::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string tempPath;
    FilterStats stats;
};

// Learning mode (built inside init, before the output writer exists): works
// on its own copies of the filters, the model and the learner, which
// mergeInto folds back into the algo. Filtering mode: the algo's filters,
// one temporary VCF per shard.
class RODoriroAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, RODoriroAlgo& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;
    // Learning mode, once the pass is over: hands what the copies learned to
    // the algo.
    void mergeInto(RODoriroAlgo& algo);

private:
    // The filters' probabilities, the category maxima and the combined
    // probability of the current record.
    void evaluate(const VariantGetter& record);
    void learnStep(const VariantGetter& record);
    void filterStep(const VCFCache::Event& event, const VariantGetter& record);

    RODoriroAlgo& owner;
    const bool learning;
    std::string tempPath;
    std::unique_ptr<VCFCache> reader;
    std::unique_ptr<VCFWriter> writer;
    std::vector<std::unique_ptr<RODoriro>> ownFilters;  // learning copies (a null copy sits the pass out)
    std::vector<const RODoriro*> filters;               // in the algo's order; null: not used
    std::unique_ptr<ThresholdLearner> ownLearner;
    const ThresholdLearner* learner;
    std::unique_ptr<SomaticClustering> clustering;  // learning mode only
    FilterStats stats;
    Locus refStart = 0;
    std::vector<unsigned char> ref;
    std::vector<const VCFCache::Event*> events;
    VcfAlts alts;  // the current record's ALT column
    VariantContext record;  // its alleles only
    std::vector<std::vector<double>> probs;  // per filter
    RODoriro::Probabilities filterProbabilities;  // learning mode: the non-empty results
    std::vector<double> combined;
    std::array<std::vector<double>, 3> categoryMax;
    // Filtering mode: the record as written.
    VariantContext annotations;
    RecordEdit edit;
    std::string status;
    std::vector<std::string> filterWords;
    std::string line;
};
