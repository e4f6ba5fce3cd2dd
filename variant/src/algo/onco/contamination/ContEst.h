// The ContaminationAssessment algo: at the SNPs where a sample is homozygous
// for a population's minor allele, reads of the major allele are errors or
// another individual's DNA; a grid likelihood over the contamination
// fraction per category (sample, read group or all reads) gives the
// estimate and its 95% interval.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "base/Logger.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfAlts.h"

class Read;

class ReadFileHeader;

namespace contest {

struct PopulationAlleles {
    char major = 0, minor = 0;
    double maf = 0;  // at most 0.5
};

// NAME={X=f,Y=g} in an INFO text: X is major when f > 0.5. False when the
// entry is missing or lacks its "}", "," or "="; false too, with the text
// in *badFrequency, when the frequency is no number from 0 to 1.
bool parsePopulationAlleles(const char* info, const std::string& name, PopulationAlleles& out,
                            std::optional<std::string>* badFrequency = nullptr);
// The GT field of the sample column `samples` starts with is homozygous for
// allele number `allele`, phased or not.
bool isHomVarGenotype(const char* format, const char* samples, int allele = 1);

// One site of one category.
struct SiteData {
    std::string contig;
    uint32_t position = 0;  // 0-based
    std::vector<double> likelihoods;
    uint64_t basesMatching = 0, basesMismatching = 0, basesOther = 0;
    double popFit = 0;
    double trimProbability = 0;
};

// Bins of the grid: ceil(100 / precision) + 1.
size_t gridSize(double precision);
// P(mismatch fraction >= 0.5) under a uniform prior: 1 - I_0.5(X + 1, M + 1).
double trimProbability(uint64_t mismatching, uint64_t matching);
// The log-likelihood term of each bin (out's size) for one base of the
// minor (genotype) or the major allele at error probability e, with
// population minor-allele frequency a.
void binTerms(bool minor, double e, double a, std::vector<double>& out);

struct Estimate {
    double contamination = 0, width = 0, low = 0, high = 0;  // percent
    int sites = 0;
};
// Sorts the sites by trim probability (largest first, stable), trims the
// leading run at or above trimThresh (at most floor(size x trimFrac)),
// sums the grids and takes the posterior's mode and 95% interval. dbg, when
// given, gets the diagnostic lines. RuntimeError when no interval holds 0.95.
Estimate estimate(std::vector<SiteData>& sites, size_t n, double trimFrac, double trimThresh, std::string* dbg);
// The 95% interval [lo, hi] of posterior P around its mode m.
void interval(const std::vector<double>& P, size_t m, size_t& lo, size_t& hi);

}  // namespace contest

class ContaminationAssessment : public Algo {
public:
    class Engine;
    class Result;
    enum Type { META = 0, SAMPLE, READGROUP };

    ContaminationAssessment(const AlgoContext& ctx, int argc, char** argv);
    ~ContaminationAssessment() override;

    void init() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void done() override;

    // The category names in order.
    std::vector<std::string> categories;
    Type type = META;
    int min_base_qual = 20, min_map_qual = 20;
    double trim_frac = 0.01, trim_thresh = 0.95, precision = 0.1;
    int min_basecount = 500;
    std::string population = "CEU";
    int trim_interval = 0, min_depth = 0, min_genotype_depth = 50;
    double min_genotype_ratio = 0.8, min_ug_likelihood = 5.0;
    std::string pop_vcf, genotype_vcf, base_report, output;
    uint32_t read_flag_mask = 0x320704;
    static constexpr uint32_t kFixedFlagBits = 0x320204;
    int dbglevel = 0;
    size_t bins = 0;
    double errorProbability[257] = {};
    std::unique_ptr<VCFCache> popCache, gtCache;
    // The genotype vcf's sample column this run reads, and its name.
    int32_t gtSample = 0;
    std::string gtSampleName;
    std::unique_ptr<Result> merged;
    Logger logger{"ContaminationAssessment"};

private:
    void parseOptions(int argc, char** argv);
    // Sets gtSample from the genotype vcf's header and the reads' samples.
    void chooseGenotypeSample(const ReadFileHeader* rh);
    FILE* report_ = nullptr;
};

class ContaminationAssessment::Result : public Algo::Result {
public:
    uint64_t populationSites = 0, homVarSites = 0, coveredSites = 0, usedSites = 0;
    uint64_t populationLeftOut = 0;  // records with a second ALT allele
    std::vector<std::vector<contest::SiteData>> categorySites;
    std::string report;  // the shard's base-report lines
};

class ContaminationAssessment::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ContaminationAssessment& algo);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    struct Site {
        Locus pos;
        contest::PopulationAlleles alleles;
        char ref = 'N', genotype = 0;
        bool homVar = false;
    };
    struct Base {
        int32_t sample, group;  // -1 without read group
        uint8_t code, qual;
        bool pass;
    };
    void pileup(const Read& r, Locus begin, Locus end);
    void siteLikelihoods(const Site& site, const std::vector<Base>& bases);

    ContaminationAssessment& ca_;
    VCFCache pop_, gt_;
    std::unique_ptr<Result> result_;
    std::vector<char> ref_;
    std::vector<const VCFCache::Event*> events_;
    VcfAlts alts_;
    std::list<Read*> reads_;
    std::vector<Site> sites_;
    std::vector<size_t> eventSite_;   // index into sites_ of each event, ascending
    std::vector<Locus> eventPos_;
    std::vector<std::vector<Base>> piles_;  // one per event
    std::vector<std::pair<uint8_t, uint8_t>> counted_;
    std::vector<std::vector<double>*> termsOf_;  // (minor, quality) -> terms
    std::deque<std::vector<double>> termStore_;
    std::string line_;
};
