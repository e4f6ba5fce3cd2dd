// The allele-fraction model of the real somatic variants of one tumor sample:
// a mixture of beta-binomial clusters (background, high allele fraction, and
// binomial clusters at peaks), length priors per callable site and the prior
// that a candidate is real rather than an artifact. A value type: every
// learning engine and every cloned filter works on its own copy. Likelihoods
// and priors are natural logarithms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/genome/Interval.h"

class VariantGetter;
class thread_coop;

class SomaticClustering {
public:
    // One alt allele of one record.
    struct Datum {
        double tlod;  // INFO TLOD x ln 10
        int32_t alt_count;
        int32_t depth;  // REF and every non-symbolic alt allele
        double artifact_prob;
        int32_t indel_length;  // alt length - REF length
        double non_somatic_prob;
    };

    enum Kind { BETA_BINOMIAL = 0, BINOMIAL = 1 };

    struct Cluster {
        double alpha = 1, beta = 1;
        double log_weight = 0;
        double mean = 0;  // BINOMIAL only
        double learning_rate = 0.01;
        int iterations = 10;
        double log_norm = 0;
        double cv = 0.01;
        int kind = BETA_BINOMIAL;

        static Cluster betaBinomial(double alpha, double beta, double logWeight);
        static Cluster binomial(double mean, double logWeight);
        // Binomial clusters follow their mean: alpha and beta with a fixed cv.
        void setMean(double m);
        void setShape(double a, double b);
        // ln P(alt | depth) with log_norm.
        double log_probability(int alt, int depth) const;
    };

    explicit SomaticClustering(double callableSites);
    SomaticClustering(double realPrior, double snvPrior, double indelPrior, double callableSites);

    void init_model(double realPrior, double snvPrior, double indelPrior);
    // Adds the record's alt alleles; throws InvalidArgument when TLOD, AD
    // and the ALT column disagree in count.
    void accumulate(const VariantGetter& record, const std::string& tumorSample, const std::vector<double>& artifactProbs,
                    const std::vector<double>& nonSomaticProbs);
    void merge(const SomaticClustering& other);
    void copy_priors(const SomaticClustering& other);
    void clear_data();

    // Learns from data in the order of the contig list, then clears it: the
    // first time with data it discovers binomial clusters, each time it runs
    // em_iterations EM steps with prior update. Returns the steps run (0
    // without data).
    // The per-datum terms run on the pool when one is given; the results do
    // not depend on it.
    int learn(const std::vector<Contig>& contigList, thread_coop* pool = nullptr);
    // n weighted allele-fraction quantiles (weights: somatic_probability).
    std::vector<double> af_quantiles(int n) const;
    // (allele fraction, area) of the background density between valleys.
    static std::vector<std::pair<double, double>> identify_peaks(const std::vector<double>& afQuantiles,
                                                                 const std::vector<double>& backgroundQuantiles);
    void em_step(bool updatePriors);
    void discover_clusters();

    double log_likelihood(int altCount, int depth) const;
    double log_likelihood(const Datum& d) const { return log_likelihood(d.alt_count, d.depth); }
    std::vector<double> responsibilities(int altCount, int depth) const;
    // The same into out, one value per cluster.
    void responsibilities(int altCount, int depth, double* out) const;
    std::vector<double> cluster_log_likelihoods(int altCount, int depth, bool normalise, bool log10) const;
    // The length prior (SNV: less ln 3); a length without an entry gets the
    // smallest entry, which is not stored. Only reads the model.
    double log_prior(int indelLength) const;
    double sequencing_error_probability(const Datum& d) const;
    double somatic_probability(const Datum& d) const;

    void write_parameters(FILE* out);
    // Returns false when the file cannot be written.
    bool write_data(const std::string& path) const;

    int max_indel_length = 10;
    std::map<int, double> log_length_priors;
    double log_real_prior = 0;
    std::vector<Cluster> clusters;
    int discovery_rounds = 5;
    int em_iterations = 5;
    double peak_quantile_fraction = 0.1;
    int num_quantiles = 50;
    double max_peak_fraction = 0.9;
    double callable_sites;
    double high_af_alpha = 10.0, high_af_beta = 1.0;
    double high_af_weight = 0.01;
    int artifact_count = 0;
    double exclusion_threshold = 0.9;
    std::map<std::string, std::map<uint32_t, std::vector<Datum>>> data;
    bool initialized = false;
    std::vector<std::string> contigs;  // visiting order of data

private:
    // The counts a fit reads, packed in visiting order.
    struct Count {
        int32_t alt, depth;
    };
    // The data in visiting order, packed, and the buffers of the EM steps:
    // made once per learn (or per call outside it), reused by every step.
    struct Workspace {
        std::vector<Datum> list;
        std::vector<Count> counts;
        std::vector<double> somatic, resp, weights;  // weights: one row of n per cluster
    };
    class Packing;

    // Per cluster: ln B(alpha, beta), the term of datum_log_likelihood_ratio
    // that is the same for every datum.
    void cluster_ln_betas(double* out) const;
    // Per cluster: ln B(alt + alpha, depth - alt + beta).
    void pair_ln_betas(int altCount, int depth, double* out) const;
    // With lnBetas from cluster_ln_betas and pairs from pair_ln_betas.
    double sequencing_error_probability(const Datum& d, const double* lnBetas, const double* pairs) const;
    double somatic_probability(const Datum& d, const double* lnBetas, const double* pairs) const;
    // Per cluster: log_weight + ln P(alt | depth), times log10(e) when log10.
    void cluster_terms(int altCount, int depth, bool log10, double* out) const;
    // cluster_terms from the datum's pair_ln_betas, in place.
    void terms_from_pairs(int altCount, int depth, bool log10, double* inOut) const;
    // Every datum in visiting order, copied into list.
    void visit(std::vector<Datum>& list) const;
    std::vector<double> somatic_probabilities(const std::vector<Datum>& list) const;
    // Fits the cluster to n data by its kind, one weight per datum in
    // visiting order.
    void fit(Cluster& c, const Count* data, const double* weights, size_t n) const;

    thread_coop* pool_ = nullptr;  // set while learn runs
    Workspace work_;
    bool packed_ = false;  // work_ holds the data
};

double log_beta_normalizer(double a, double b);
double log_dirichlet_normalizer(const std::vector<double>& x);
// The per-cluster term of sequencing_error_probability.
double datum_log_likelihood_ratio(const SomaticClustering::Datum& d, double alpha, double beta, double logWeight);
// With p = exp(logPrior): (1 - p) / ((1 - p) + p exp(logRatio)).
double probability_not_somatic(double logRatio, double logPrior);
