/*
 * Fits a Dirichlet posterior by alternating two steps: the current parameters give allele weights,
 * and the weights share each read out among the alleles to give new parameters. The evidence
 * combines the Dirichlet normalizations of prior and posterior with one term per read, and the
 * odds of an ALT allele compare that evidence with and without its column. The static methods are
 * thin, size-checked wrappers over helpers working on raw row-major arrays. Linear values supply
 * the responsibilities while log10 values supply the magnitudes, so both matrices must describe
 * the same reads in the same order.
 */
#include "algo/onco/stats/SomaticLikelihoodModel.h"

#include <cassert>
#include <cmath>

#include "base/math/LogMath.h"
#include "base/math/SpecialFunctions.h"

namespace {

// Converts natural logarithms, as lgamma and digamma give them, to log10.
constexpr double kLog10E = 0.4342944819032518;
constexpr double kResponsibilityFloor = 1e-8;

// A flat prior over two alleles gives lgamma(2) = 0; over three it gives lgamma(3) = ln 2, about
// 0.301 in log10.
double dirichletNorm(const double* alpha, size_t n) {
    double sum = 0, lg = 0;
    for (size_t a = 0; a < n; ++a) {
        sum += alpha[a];
        lg += lgammaSafe(alpha[a]);
    }
    return (lgammaSafe(sum) - lg) * kLog10E;
}

// The weights do not sum to 1: alpha = (1, 1) gives psi(1) - psi(2) = -1 and so about 0.37 for
// each. Users of the weights divide by the row total, so only the ratios matter to the
// responsibilities.
void weightsOf(const double* alpha, size_t n, double* w) {
    double sum = 0;
    for (size_t a = 0; a < n; ++a) sum += alpha[a];
    const double psiSum = SomaticLikelihoodModel::digamma(sum);
    for (size_t a = 0; a < n; ++a) w[a] = std::exp(SomaticLikelihoodModel::digamma(alpha[a]) - psiSum);
}

// Sum of w_a L_a over one row; false when the row says nothing (all 0, or
// not a finite number).
bool rowTotal(size_t n, const double* row, const double* w, double& total) {
    double z = 0;
    for (size_t a = 0; a < n; ++a) z += w[a] * row[a];
    total = z;
    // A NaN total fails z > 0, so it is rejected along with zero and infinity.
    return z > 0 && std::isfinite(z);
}

// Each row that is used adds responsibilities summing to 1, so the counts add up to the number of
// informative reads.
void countsOf(size_t nRead, size_t nAllele, const double* lik, const double* w, double* counts) {
    for (size_t a = 0; a < nAllele; ++a) counts[a] = 0;
    for (size_t r = 0; r < nRead; ++r) {
        const double* row = lik + r * nAllele;
        double z;
        // Skipping here also avoids dividing by a zero total.
        if (!rowTotal(nAllele, row, w, z)) continue;
        for (size_t a = 0; a < nAllele; ++a) counts[a] += w[a] * row[a] / z;
    }
}

// Per-call buffers of the evidence: nothing is allocated inside a fit.
struct Scratch {
    // Sized for the largest allele count of the call; a fit with fewer alleles uses the front of
    // each buffer.
    std::vector<double> posterior, weights, counts, next;
    explicit Scratch(size_t n) : posterior(n), weights(n), counts(n), next(n) {}
};

double evidence(size_t nRead, size_t nAllele, const double* log10Lik, const double* lik, const double* prior,
                Scratch& s) {
    double* alpha = s.posterior.data();
    double* w = s.weights.data();
    SomaticLikelihoodModel::fitPosterior(nRead, nAllele, lik, prior, alpha, w, s.counts.data(), s.next.data());
    // The fit leaves weights computed from the parameters before its last update, so they are
    // recomputed from the final alpha.
    weightsOf(alpha, nAllele, w);
    double reads = 0;
    for (size_t r = 0; r < nRead; ++r)
        reads += SomaticLikelihoodModel::readLog10Term(nAllele, log10Lik + r * nAllele, lik + r * nAllele, w);
    return dirichletNorm(prior, nAllele) - dirichletNorm(alpha, nAllele) + reads;
}

// Linear values of the rows of a log10 matrix relative to each row's maximum
// (responsibilities do not change); a row that is -inf throughout becomes 0.
void raiseRows(size_t nRead, size_t nAllele, const double* log10Lik, double* lin) {
    for (size_t r = 0; r < nRead; ++r) {
        const double* row = log10Lik + r * nAllele;
        double m = -INFINITY;
        for (size_t a = 0; a < nAllele; ++a)
            if (row[a] > m) m = row[a];
        // Scaling by the maximum keeps very small likelihoods from underflowing: a row of -400 and
        // -402 becomes 1 and 0.01 instead of two zeros.
        for (size_t a = 0; a < nAllele; ++a)
            lin[r * nAllele + a] = m == -INFINITY ? 0.0 : std::pow(10.0, row[a] - m);
    }
}

}  // namespace

// Prior entries must be positive: an allele without read support ends up with its prior alone, and
// digamma needs an argument above 0.
int SomaticLikelihoodModel::fitPosterior(size_t nRead, size_t nAllele, const double* likelihoods,
                                         const double* prior, double* posterior, double* weights, double* counts,
                                         double* next) {
    for (size_t a = 0; a < nAllele; ++a) posterior[a] = 1.0;
    int iterations = 0;
    while (iterations < kMaxFitIterations) {
        ++iterations;
        weightsOf(posterior, nAllele, weights);
        countsOf(nRead, nAllele, likelihoods, weights, counts);
        double T = 0, D = 0;
        for (size_t a = 0; a < nAllele; ++a) {
            // Written to next first, since the change D is measured against the old posterior.
            next[a] = counts[a] + prior[a];
            T += next[a];
            D += std::fabs(next[a] - posterior[a]);
        }
        for (size_t a = 0; a < nAllele; ++a) posterior[a] = next[a];
        // Tested after the update, so the newest parameters are returned. With 20 informative
        // reads and two unit priors T is 22, and the fit stops once D is below 0.022.
        if (fitConverged(D, T)) break;
    }
    return iterations;
}

double SomaticLikelihoodModel::readLog10Term(size_t nAllele, const double* log10Row, const double* linearRow,
                                             const double* w) {
    double z;
    if (!rowTotal(nAllele, linearRow, w, z)) return 0;
    const double inv = 1 / z;
    double term = 0;
    for (size_t a = 0; a < nAllele; ++a) {
        const double rho = w[a] * linearRow[a] * inv;
        if (rho == 0) continue;  // an allele the read cannot come from: 0, not 0 * -inf
        term += rho * log10Row[a];
        // Below the floor the entropy term is at most about 8e-8, so leaving it out hardly changes
        // the sum.
        if (rho >= kResponsibilityFloor) term -= rho * std::log10(rho);
    }
    return term;
}

void SomaticLikelihoodModel::getAlleleFractionsPosterior(size_t nRead, size_t nAllele,
                                                         const std::vector<double>& likelihoods,
                                                         const std::vector<double>& priorPseudocounts,
                                                         std::vector<double>& posterior) {
    assert(likelihoods.size() == nRead * nAllele);
    assert(priorPseudocounts.size() == nAllele);
    posterior.resize(nAllele);
    std::vector<double> w(nAllele), counts(nAllele), next(nAllele);
    fitPosterior(nRead, nAllele, likelihoods.data(), priorPseudocounts.data(), posterior.data(), w.data(),
                 counts.data(), next.data());
}

double SomaticLikelihoodModel::log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                             const std::vector<double>& likelihoods,
                                             const std::vector<double>& priorPseudocounts) {
    assert(log10Likelihoods.size() == nRead * nAllele);
    assert(likelihoods.size() == log10Likelihoods.size());
    assert(priorPseudocounts.size() == nAllele);
    Scratch s(nAllele);
    return evidence(nRead, nAllele, log10Likelihoods.data(), likelihoods.data(), priorPseudocounts.data(), s);
}

void SomaticLikelihoodModel::alleleLog10Odds(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                             std::vector<double>& log10Odds) {
    assert(nAllele >= 1);
    assert(log10Likelihoods.size() == nRead * nAllele);
    log10Odds.resize(nAllele - 1);
    // With REF alone there is nothing to drop, and the result is empty.
    if (nAllele == 1) return;
    const size_t cells = nRead * nAllele;
    // One allocation per buffer per call; the refits reuse them.
    std::vector<double> lin(cells), reducedLog(cells), reducedLin(cells), prior(nAllele, 1.0);
    Scratch s(nAllele);
    raiseRows(nRead, nAllele, log10Likelihoods.data(), lin.data());
    // The log10 matrix stays unscaled here: row scaling cancels in the responsibilities, but the
    // evidence needs the real magnitudes.
    const double all = evidence(nRead, nAllele, log10Likelihoods.data(), lin.data(), prior.data(), s);
    const size_t nr = nAllele - 1;
    for (size_t drop = 1; drop < nAllele; ++drop) {
        size_t o = 0;
        // Removes one column while keeping row-major order. With three alleles and drop = 1, cells
        // 0, 2, 3 and 5 of the first two rows are kept.
        for (size_t j = 0; j < cells; ++j)
            if (j % nAllele != drop) reducedLog[o++] = log10Likelihoods[j];
        // Each reduced row is raised against its own maximum: the dropped
        // allele may have held the row's maximum.
        raiseRows(nRead, nr, reducedLog.data(), reducedLin.data());
        // The reduced fit takes the first nr entries of the same all-ones prior. A positive result
        // means the reads are better explained with the allele than without it.
        log10Odds[drop - 1] = all - evidence(nRead, nr, reducedLog.data(), reducedLin.data(), prior.data(), s);
    }
}

void SomaticLikelihoodModel::alleleWeights(const std::vector<double>& alpha, std::vector<double>& weights) {
    weights.resize(alpha.size());
    weightsOf(alpha.data(), alpha.size(), weights.data());
}

// A single sharing-out under the given alpha, with no prior added and no iteration.
void SomaticLikelihoodModel::effectiveCounts(size_t nRead, size_t nAllele, const std::vector<double>& likelihoods,
                                             const std::vector<double>& alpha, std::vector<double>& counts) {
    assert(likelihoods.size() == nRead * nAllele);
    assert(alpha.size() == nAllele);
    std::vector<double> w(nAllele);
    weightsOf(alpha.data(), nAllele, w.data());
    counts.resize(nAllele);
    countsOf(nRead, nAllele, likelihoods.data(), w.data(), counts.data());
}

double SomaticLikelihoodModel::log10DirichletNormalization(const std::vector<double>& alpha) {
    return dirichletNorm(alpha.data(), alpha.size());
}

void SomaticLikelihoodModel::expectedLog10Fractions(const std::vector<double>& alpha, std::vector<double>& out) {
    double sum = 0;
    for (double a : alpha) sum += a;
    const double psiSum = digamma(sum);
    out.resize(alpha.size());
    for (size_t a = 0; a < alpha.size(); ++a) out[a] = (digamma(alpha[a]) - psiSum) * kLog10E;
}

void SomaticLikelihoodModel::maxLikelihoodCounts(size_t nRead, size_t nAllele,
                                                 const std::vector<double>& log10Likelihoods,
                                                 std::vector<double>& counts) {
    assert(log10Likelihoods.size() == nRead * nAllele);
    counts.assign(nAllele, 0.0);
    std::vector<double> row(nAllele);
    for (size_t r = 0; r < nRead; ++r) {
        const double* src = log10Likelihoods.data() + r * nAllele;
        double m = -INFINITY;
        for (size_t a = 0; a < nAllele; ++a) {
            row[a] = src[a];
            if (src[a] > m) m = src[a];
        }
        // A row without any finite maximum cannot be normalized to a sum of 1.
        if (m == -INFINITY) continue;
        normalizeLog10Probs(row.data(), row.data() + nAllele, false, false);
        for (size_t a = 0; a < nAllele; ++a) counts[a] += row[a];
    }
}

// Normalizes one hypothesis, e, against the sum of itself and the alternatives in t, all in log10.
// The allele frequency enters as genotype frequencies: af = 0.1 gives 0.01 + 0.18 = 0.19 for
// carrying the allele at least once, and 2f stands for the remaining 0.81.
double SomaticLikelihoodModel::log10GermlinePosterior(double x, double y, double af, double lp) {
    const double d = std::log10(1 - std::pow(10.0, lp));
    const double e = std::log10(af * af + 2 * af * (1 - af)) + x + y + d;
    const double f = std::log10(1 - af);
    const double t = approxLog10Sum(2 * f + y + lp, 2 * f + d);
    // e is part of the sum u, so e - u is the log10 of its share, up to the approximation in
    // approxLog10Sum.
    const double u = approxLog10Sum(e, t);
    return e - u;
}
