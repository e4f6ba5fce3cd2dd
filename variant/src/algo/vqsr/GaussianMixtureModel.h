// Gaussian mixture density of variant recalibration: a random start refined
// by k-means, variational-Bayes EM with a Dirichlet weight prior and a
// Gaussian-Wishart component prior, a final weighted maximum-likelihood refit,
// and the scoring of data (with missing annotations marginalised) and the
// culprit annotation. Every pass over the data runs in tasks of `partsize`
// data merged in task order, so results do not depend on the thread count.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/vqsr/Datum.h"
#include "algo/vqsr/MultivariateGaussian.h"
#include "base/math/JavaRandom.h"

class thread_coop;

struct MixtureParams {
    double shrinkage = 1.0;
    double dirichlet = 0.001;
    double prior_counts = 20;
    double max_mq = 0;
    int max_gaussians = -1;
    int max_neg_gaussians = 2;
    int kmeans_iter = 100;
    int max_iter = 150;
    int min_iter = 2;
    int min_training_variants = 1000;
    int iter_for_marginal = 20;
    int iter_for_marginal_mode = 0;
    double std_thresh = 10.0;
    double prob_tol = 0.002;
    double min_accept_lod = -2000.0;
    double bad_lod_thresh = -5.0;
    int consistent = 0;
    int partsize = 131072;
    int debug = 0;
};

class GaussianMixtureModel {
public:
    // rng must outlive the model. Throws InvalidArgument for a max_iter
    // below 1 (the final refit needs an E-step) or a partsize below 1.
    GaussianMixtureModel(int K, int D, const MixtureParams& params, JavaUtil::Random& rng);
    virtual ~GaussianMixtureModel() = default;
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    int numGaussians;
    MixtureParams params;
    ublas::vector<double> priorMu;
    ublas::matrix<double> priorSigma;
    std::vector<std::unique_ptr<BayesianMultivariateGaussian>> gaussians;
    std::vector<double> mixtureWeightLog10;
    std::vector<std::vector<double>> responsibilities;
    bool ready = false;
    std::atomic<bool> valid{true};
    JavaUtil::Random* rng;
    // Task pool, not owned; null runs every task inline.
    thread_coop* pool = nullptr;

    int numDimensions() const { return dimension; }

    void train(std::vector<Datum*>& data);
    void dump(FILE* out) const;

    // Training steps, public for the test harness.
    void initRandomModel(std::vector<Datum*>& data, int kmeansIter);
    void assignNearest(std::vector<Datum*>& data);
    void updateMeans(const std::vector<Datum*>& data);
    void EStep(const std::vector<Datum*>& data);
    void MStep(const std::vector<Datum*>& data);
    double updateMixtureWeights();
    void evaluateModelParam(const std::vector<Datum*>& data);

    // Scoring.
    void evaluateData(std::vector<Datum*>& data, bool negative);
    double evaluateDatum(Datum& d, JavaUtil::Random& gen) const;
    double evaluateDatumMarginalized(Datum& d, JavaUtil::Random& gen) const;
    double evaluateDatumInOneDimension(const Datum& d, int j) const;

private:
    int dimension;
    void evaluateDataRange(std::vector<Datum*>& data, size_t begin, size_t end, bool negative,
                           JavaUtil::Random& gen);
    // log10 Σk 10^(w_k + log10 density_k); b is scratch of K doubles.
    double mixtureLog10(const double* x, double* b) const;
};

// One weighted update of every component from the data and responsibilities:
// variational with the given priors, or the weighted maximum-likelihood fit.
void maximizeGaussians(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& responsibilities,
                       std::vector<std::unique_ptr<BayesianMultivariateGaussian>>& gaussians,
                       const ublas::vector<double>& m0, const ublas::matrix<double>& w0inv, thread_coop* pool,
                       int partsize, bool maxLikelihood, double beta0, double lambda0, double nu0);

// Names for every datum the annotation that most favours the negative model.
void findCulprit(std::vector<Datum*>& data, const GaussianMixtureModel& positive,
                 const GaussianMixtureModel& negative);
