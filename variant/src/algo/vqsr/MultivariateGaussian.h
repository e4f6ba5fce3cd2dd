// One component of a recalibration mixture: mean, covariance (or, while the
// variational training runs, the inverse Wishart scale), the cached inverse
// and normalising term, and the log10 density. The Bayesian form adds the
// responsibility-weighted update with per-task accumulators.
#pragma once

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <cstdio>
#include <vector>

#include "base/math/JavaRandom.h"

namespace ublas = boost::numeric::ublas;

class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int D);
    virtual ~MultivariateGaussian() = default;
    MultivariateGaussian(const MultivariateGaussian&) = delete;
    MultivariateGaussian& operator=(const MultivariateGaussian&) = delete;

    int D;
    ublas::vector<double> mu;
    ublas::matrix<double> sigma;
    ublas::matrix<double> cachedSigmaInverse;
    // Row pointers into cachedSigmaInverse, refreshed with it.
    std::vector<const double*> sigmaInverseRows;
    double probSum = 0;
    double hp_a = 0;
    double hp_b = 0;
    double hp_lambda = 0;
    double cachedDenomLog10 = 0;

    // Uniform on [-4, 4) per coordinate.
    void initializeRandomMu(JavaUtil::Random& rng);
    // L L^T from a random lower triangle whose diagonal is at least 0.55 in
    // magnitude, so the result is positive definite.
    void initializeRandomSigma(JavaUtil::Random& rng);
    double distanceSquared(const double* x) const;
    // Throws RuntimeError "Singular matrix" / "Failed matrix inverse".
    void invertSigma();
    // log (natural or base 10) of det(sigma) through its Cholesky factor;
    // f(DBL_MIN) after a message when sigma does not factorise.
    double logDeterminant(bool base10) const;
    // Maximum-likelihood scoring form.
    void precomputeDenominator();
    // Variational E-step form; lambdaSum is the sum of hp_lambda over the model.
    void precomputeDenominatorVB(double lambdaSum);
    double evaluateDatumLog10(const double* x) const;
    // Adds eps to the diagonal until sigma factorises (at most D tries).
    bool regularizeSigma(double eps);
    void dump(FILE* out, const char* prefix) const;
    // Determinant by LU factorisation, as the dump prints it.
    double determinant() const;

protected:
    void refreshRows();
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    explicit BayesianMultivariateGaussian(int D);
    ~BayesianMultivariateGaussian() override = default;

    ublas::matrix<double> priorShift;
    ublas::matrix<double> scatter;
    double dataWeight = 0;
    double priorWeight = 0;
    std::vector<double> taskProbSum;
    std::vector<ublas::vector<double>> taskMu;
    std::vector<ublas::matrix<double>> taskSigma;

    void resetAccumulators(int tasks, bool maxLikelihood);
    void finishMean(int tasks, const ublas::vector<double>& m0, double beta0);
    void finishSigma(int tasks, const ublas::vector<double>& m0, const ublas::matrix<double>& w0inv,
                     bool maxLikelihood, double beta0, double lambda0, double nu0);
};

