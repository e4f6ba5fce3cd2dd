/*
 * Evaluates Gaussian components in log10 and re-estimates them from weighted sums. An update runs
 * resetAccumulators, finishMean and finishSigma in that order, folding in the per-task sums; then
 * one of the precomputeDenominator forms must run before evaluateDatumLog10, which reads only mu,
 * the cached inverse rows and the cached constant. A change to sigma therefore has no effect on
 * scores until the caches are rebuilt. Factorisations overwrite their argument, so they work on a
 * copy of sigma.
 */
#include "algo/vqsr/MultivariateGaussian.h"

#include <cfloat>
#include <cmath>
#include <string>

#include "algo/lapack/Lapack.h"
#include "base/Exception.h"
#include "base/math/SpecialFunctions.h"

namespace {

constexpr double kLog10TwoPi = 0.798179868358115;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
// Half of log10(e): turns the natural exponent -q/2 into log10 units.
constexpr double kHalfLog10E = 0.21714724095162588;

double* raw(ublas::matrix<double>& m) { return m.data().begin(); }
const double* raw(const ublas::matrix<double>& m) { return m.data().begin(); }

}  // namespace

// The row pointers are null and the inverse uninitialised until invertSigma has run once.
MultivariateGaussian::MultivariateGaussian(int D_)
    : D(D_),
      mu(ublas::zero_vector<double>(D_)),
      sigma(ublas::zero_matrix<double>(D_, D_)),
      cachedSigmaInverse(D_, D_),
      sigmaInverseRows(D_, nullptr) {}

void MultivariateGaussian::initializeRandomMu(JavaUtil::Random& rng) {
    for (int i = 0; i < D; ++i) mu(i) = 8.0 * rng.nextDouble() - 4.0;
}

void MultivariateGaussian::initializeRandomSigma(JavaUtil::Random& rng) {
    ublas::matrix<double> L = ublas::zero_matrix<double>(D, D);
    for (int i = 0; i < D; ++i) {
        for (int j = i; j < D; ++j) {
            // Two separate statements keep the draw order fixed, double before boolean, so a seed
            // reproduces the matrix. With u = 0.2 and b true the entry is -(0.25 + 0.55) = -0.8.
            const double u = rng.nextDouble();
            const bool b = rng.nextBoolean();
            L(j, i) = (1.25 * u + 0.55) * (b ? -1.0 : 1.0);
        }
    }
    for (int r = 0; r < D; ++r) {
        for (int c = 0; c < D; ++c) {
            double s = 0;
            for (int k = 0; k < D; ++k) s += L(r, k) * L(c, k);
            sigma(r, c) = s;
        }
    }
}

double MultivariateGaussian::distanceSquared(const double* x) const {
    double s = 0;
    for (int i = 0; i < D; ++i) {
        const double d = mu(i) - x[i];
        s += d * d;
    }
    return s;
}

void MultivariateGaussian::refreshRows() {
    sigmaInverseRows.resize(D);
    for (int i = 0; i < D; ++i) sigmaInverseRows[i] = raw(cachedSigmaInverse) + size_t(i) * D;
}

void MultivariateGaussian::invertSigma() {
    ublas::matrix<double> a = sigma;
    if (lapack::choleskyInPlace(raw(a), D) != 0) throw RuntimeError("Singular matrix");
    if (lapack::inverseFromCholesky(raw(a), D) != 0) throw RuntimeError("Failed matrix inverse");
    // LAPACK wrote our upper triangle; mirror it onto the lower one.
    for (int r = 1; r < D; ++r)
        for (int c = 0; c < r; ++c) a(r, c) = a(c, r);
    // The swap hands over the storage of a, so the old row pointers would dangle once a is
    // destroyed; refreshRows must follow. A throw above leaves the former inverse in place.
    cachedSigmaInverse.swap(a);
    refreshRows();
}

double MultivariateGaussian::logDeterminant(bool base10) const {
    ublas::matrix<double> a = sigma;
    const int info = lapack::choleskyInPlace(raw(a), D);
    if (info != 0) {
        fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
        return base10 ? std::log10(DBL_MIN) : std::log(DBL_MIN);
    }
    double s = 0;
    // The determinant is the squared product of the factor's diagonal: for 2 and 3 it is 36, and 2
    // * (log10 2 + log10 3) = 1.556 is its log10.
    for (int i = 0; i < D; ++i) s += base10 ? std::log10(a(i, i)) : std::log(a(i, i));
    return 2 * s;
}

void MultivariateGaussian::precomputeDenominator() {
    invertSigma();
    cachedDenomLog10 = -(D / 2.0) * kLog10TwoPi - 0.5 * logDeterminant(true);
}

void MultivariateGaussian::precomputeDenominatorVB(double lambdaSum) {
    invertSigma();
    // While sigma is the inverse Wishart scale, the expected precision is hp_a times its inverse.
    // Only the cache is scaled; sigma stays as it is.
    cachedSigmaInverse *= hp_a;
    refreshRows();
    double psiSum = 0;
    for (int i = 0; i < D; ++i) psiSum += DPSI((hp_a - i) / 2);
    // Expected log weight and log precision in natural logs, divided by ln 10 at the end. The 2 pi
    // term is left out: it is the same for every component and cancels when responsibilities are
    // normalised.
    cachedDenomLog10 = (0.5 * (psiSum + D * kLn2 - logDeterminant(false)) + DPSI(hp_lambda) - DPSI(lambdaSum) -
                        D / (2 * hp_b)) /
                       kLn10;
}

double MultivariateGaussian::evaluateDatumLog10(const double* x) const {
    const double* m = mu.data().begin();
    double q = 0;
    for (int i = 0; i < D; ++i) {
        const double* row = sigmaInverseRows[i];
        double s = 0;
        for (int j = 0; j < D; ++j) s += row[j] * (x[j] - m[j]);
        q += s * (x[i] - m[i]);
    }
    // In one dimension with inverse 1 and x two away from the mean, q is 4 and the score is the
    // constant minus 0.869.
    return cachedDenomLog10 - kHalfLog10E * q;
}

bool MultivariateGaussian::regularizeSigma(double eps) {
    // A component that holds practically no data has no usable covariance, so it becomes a small
    // sphere of variance eps.
    if (probSum < 1e-10) {
        probSum = 1e-10;
        sigma = ublas::identity_matrix<double>(D) * eps;
    }
    bool ok = false;
    for (int attempt = 0; attempt < D; ++attempt) {
        ublas::matrix<double> a = sigma;
        const int info = lapack::choleskyInPlace(raw(a), D);
        if (info == 0) {
            ok = true;
            break;
        }
        // A negative info reports a bad argument, which a larger diagonal cannot cure.
        if (info < 0) break;
        for (int i = 0; i < D; ++i) sigma(i, i) += eps;
    }
    // The last addition is not tested in the loop, so ok may be false although sigma now inverts;
    // if it does not, this throws.
    invertSigma();
    return ok;
}

double MultivariateGaussian::determinant() const {
    ublas::matrix<double> a = sigma;
    std::vector<int> ipiv(D > 0 ? D : 1);
    lapack::luInPlace(raw(a), D, ipiv.data());
    double det = 1;
    // Pivots count from 1, and each real row exchange flips the sign. Pivots {2, 2} mean one
    // exchange, giving -a(0,0) * a(1,1).
    for (int i = 0; i < D; ++i) det *= ipiv[i] != i + 1 ? -a(i, i) : a(i, i);
    return det;
}

namespace {

// Values as "%5.6f" joined by tabs.
std::string joinValues(const double* v, int n) {
    std::string s;
    char buf[64];
    for (int i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%5.6f", v[i]);
        if (i) s += '\t';
        s += buf;
    }
    return s;
}

}  // namespace

void MultivariateGaussian::dump(FILE* out, const char* prefix) const {
    fprintf(out, "%shp_a = %g, hp_b = %g, hp_lambda = %g, probSum = %g, cachedDenomLog10 = %g, det = %g\n", prefix,
            hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, determinant());
    std::string line = std::string(prefix) + "mu = [ " + joinValues(mu.data().begin(), D) + " ]";
    fprintf(out, "%s\n", line.c_str());
    for (int r = 0; r < D; ++r) {
        line = r == 0 ? std::string(prefix) + "sigma = " : "        " + std::string(prefix);
        line += joinValues(raw(sigma) + size_t(r) * D, D);
        fprintf(out, "%s\n", line.c_str());
    }
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int D_)
    : MultivariateGaussian(D_),
      priorShift(ublas::zero_matrix<double>(D_, D_)),
      scatter(ublas::zero_matrix<double>(D_, D_)) {}

void BayesianMultivariateGaussian::resetAccumulators(int tasks, bool maxLikelihood) {
    probSum = maxLikelihood ? 0 : 1e-10;
    mu = ublas::zero_vector<double>(D);
    sigma = ublas::zero_matrix<double>(D, D);
    priorShift = ublas::zero_matrix<double>(D, D);
    scatter = ublas::zero_matrix<double>(D, D);
    taskProbSum.assign(tasks, 0.0);
    taskMu.assign(tasks, ublas::zero_vector<double>(D));
    taskSigma.assign(tasks, ublas::zero_matrix<double>(D, D));
}

void BayesianMultivariateGaussian::finishMean(int tasks, const ublas::vector<double>& m0, double beta0) {
    for (int t = 0; t < tasks; ++t) probSum += taskProbSum[t];
    for (int t = 0; t < tasks; ++t) mu += taskMu[t];
    if (probSum < 1e-10) probSum = 1e-10;
    mu /= probSum;
    // With beta0 = 1 and probSum = 3 the data weigh 0.75 and the prior 0.25. The shift needs the
    // plain data mean, so mu is blended with m0 only in finishSigma.
    dataWeight = probSum / (beta0 + probSum);
    priorWeight = 1 - dataWeight;
    const double f = beta0 * dataWeight;
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) priorShift(i, j) = f * (mu(i) - m0(i)) * (mu(j) - m0(j));
}

void BayesianMultivariateGaussian::finishSigma(int tasks, const ublas::vector<double>& m0,
                                               const ublas::matrix<double>& w0inv, bool maxLikelihood,
                                               double beta0, double lambda0, double nu0) {
    for (int t = 0; t < tasks; ++t) scatter += taskSigma[t];
    // Only the upper triangle of the task sums counts; the lower one is overwritten.
    for (int r = 1; r < D; ++r)
        for (int c = 0; c < r; ++c) scatter(r, c) = scatter(c, r);
    sigma += scatter;
    sigma += w0inv;
    sigma += priorShift;
    for (int i = 0; i < D; ++i) mu(i) = priorWeight * m0(i) + dataWeight * mu(i);
    if (maxLikelihood) {
        // Dividing gives a covariance. The variational branch keeps the undivided scale, since
        // precomputeDenominatorVB applies hp_a itself.
        sigma /= probSum;
    } else {
        hp_a = probSum + nu0;
        hp_b = probSum + beta0;
        hp_lambda = probSum + lambda0;
    }
}
