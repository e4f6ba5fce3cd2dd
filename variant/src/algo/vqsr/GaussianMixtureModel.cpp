/*
 * Fits a Gaussian mixture to datums by variational EM and scores datums with it. train places the
 * means by k-means, alternates EStep and MStep until the weights settle, then refits the
 * components without priors for scoring. evaluateData must run with the positive model first,
 * which leaves its likelihood in lod, and then with the negative one, which turns that into log
 * odds; findCulprit compares the two models per annotation. Work is cut into ranges of partsize
 * data, with sums and seeds kept per range and not per thread.
 */
#include "algo/vqsr/GaussianMixtureModel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"

namespace {

// Half of log10(e) brings the exponent -z*z/2 of a normal density to log10 units; the square root
// of two pi is that density's normaliser.
constexpr double kHalfLog10E = 0.21714724095162588;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// Rounds up: 10 data with partsize 4 make 9 / 4 + 1 = 3 tasks. No data still make one task with an
// empty range, so per-task arrays have at least one entry.
size_t taskCount(size_t n, int partsize) { return n == 0 ? 1 : (n - 1) / size_t(partsize) + 1; }

// Runs body(t, begin, end) over the ranges of partsize data on the pool (or
// inline without one), waits for all of them and rethrows the first failure.
void runTasks(thread_coop* pool, size_t n, int partsize, const std::function<void(int, size_t, size_t)>& body) {
    const size_t tasks = taskCount(n, partsize);
    std::vector<std::future<void>> futures;
    futures.reserve(tasks);
    for (size_t t = 0; t < tasks; ++t) {
        const size_t begin = std::min(n, t * size_t(partsize));
        const size_t end = std::min(n, begin + size_t(partsize));
        // body is captured by reference but the range by value, as the loop variables are gone
        // when a pooled task runs. The wait below keeps body alive long enough.
        futures.push_back(coop_async(pool, [&body, t, begin, end] { body(int(t), begin, end); }));
    }
    coop_wait_all(pool, futures);
}

// Index of the component a datum was assigned to, -1 for none.
int componentIndex(const std::vector<std::unique_ptr<BayesianMultivariateGaussian>>& gaussians,
                   const MultivariateGaussian* g) {
    // A null pointer matches no component and ends at -1 as well.
    for (size_t k = 0; k < gaussians.size(); ++k)
        if (gaussians[k].get() == g) return int(k);
    return -1;
}

}  // namespace

// The generator is borrowed and must outlive the model. Its draws are part of the result, so the
// order in which the methods use it matters.
GaussianMixtureModel::GaussianMixtureModel(int K, int D, const MixtureParams& p, JavaUtil::Random& generator)
    : numGaussians(K), params(p), rng(&generator), dimension(D) {
    if (K < 1) throw InvalidArgument("A mixture model needs at least one component, got " + std::to_string(K));
    if (D < 0) throw InvalidArgument("Invalid number of annotations " + std::to_string(D));
    // At least one iteration is needed because evaluateModelParam reads the responsibilities that
    // EStep fills.
    if (p.max_iter < 1)
        throw InvalidArgument("max_iter must be at least 1, got " + std::to_string(p.max_iter));
    if (p.partsize < 1) throw InvalidArgument("partsize must be at least 1, got " + std::to_string(p.partsize));
    // These priors hold for the EM iterations only; evaluateModelParam passes zeros in their
    // place.
    priorMu = ublas::zero_vector<double>(D);
    priorSigma = ublas::identity_matrix<double>(D) * (1.0 / 200);
    gaussians.reserve(K);
    for (int k = 0; k < K; ++k) {
        auto g = std::make_unique<BayesianMultivariateGaussian>(D);
        g->hp_a = p.prior_counts;
        g->hp_b = p.shrinkage;
        g->hp_lambda = p.dirichlet;
        g->cachedDenomLog10 = 0;
        gaussians.push_back(std::move(g));
    }
    // The components start with equal weights, for example log10(1/4) = -0.602 for K = 4.
    mixtureWeightLog10.assign(K, std::log10(1.0 / K));
    responsibilities.assign(K, std::vector<double>());
}

// Responsibilities are stored by position in data, so its order must not change during training.
// The values are read without a look at the missing flags.
void GaussianMixtureModel::train(std::vector<Datum*>& data) {
    initRandomModel(data, params.kmeans_iter);
    if (params.debug) {
        fprintf(stderr, "Model after random init\n");
        dump(stderr);
    }
    for (int i = 0; i < params.max_iter; ++i) {
        EStep(data);
        MStep(data);
        const double delta = updateMixtureWeights();
        if (params.debug) fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        // With min_iter 5 the earliest stop is at i = 4, after the fifth pass. If the weights
        // never settle, the model of the last pass is used.
        if (i >= params.min_iter - 1 && params.prob_tol > delta) break;
    }
    evaluateModelParam(data);
    if (params.debug) {
        fprintf(stderr, "Model after EM\n");
        dump(stderr);
    }
}

void GaussianMixtureModel::initRandomModel(std::vector<Datum*>& data, int kmeansIter) {
    static ProfileCounter* counter = getProfileCounter("VBEM::initRandomModel");
    ProfileTimer timer(counter);
    // All means are drawn before the first sigma. Another order would hand out the same random
    // numbers differently and give another model.
    for (auto& g : gaussians) g->initializeRandomMu(*rng);
    for (int it = 0; it < kmeansIter; ++it) {
        assignNearest(data);
        updateMeans(data);
    }
    for (auto& g : gaussians) {
        g->probSum = 1.0 / numGaussians;
        g->initializeRandomSigma(*rng);
    }
}

void GaussianMixtureModel::assignNearest(std::vector<Datum*>& data) {
    runTasks(pool, data.size(), params.partsize, [&](int, size_t begin, size_t end) {
        for (size_t n = begin; n < end; ++n) {
            Datum& d = *data[n];
            double best = DBL_MAX;
            MultivariateGaussian* nearest = nullptr;
            for (auto& g : gaussians) {
                const double dist = g->distanceSquared(d.values.data());
                // The strict comparison gives a tie to the lower index. A NaN distance is never
                // smaller, so such a datum can end with no component, and updateMeans skips it.
                if (dist < best) {
                    best = dist;
                    nearest = g.get();
                }
            }
            d.assignedGaussian = nearest;
        }
    });
}

void GaussianMixtureModel::updateMeans(const std::vector<Datum*>& data) {
    const int K = numGaussians, D = dimension;
    const size_t tasks = taskCount(data.size(), params.partsize);
    // One flat K by D table per task, so tasks add without locks. Component k starts at k * D:
    // with D = 3, dimension 2 of component 1 is entry 5.
    std::vector<std::vector<double>> sums(tasks, std::vector<double>(size_t(K) * D, 0.0));
    std::vector<std::vector<int64_t>> counts(tasks, std::vector<int64_t>(K, 0));
    runTasks(pool, data.size(), params.partsize, [&](int t, size_t begin, size_t end) {
        double* sum = sums[t].data();
        int64_t* count = counts[t].data();
        for (size_t n = begin; n < end; ++n) {
            const Datum& d = *data[n];
            const int k = componentIndex(gaussians, d.assignedGaussian);
            if (k < 0) continue;
            for (int i = 0; i < D; ++i) sum[size_t(k) * D + i] += d.values[i];
            ++count[k];
        }
    });
    std::vector<int64_t> total(K, 0);
    for (auto& g : gaussians) g->mu = ublas::zero_vector<double>(D);
    // Merged in task order on the calling thread. Floating-point sums depend on their order, so
    // this keeps the means independent of which task ends first.
    for (size_t t = 0; t < tasks; ++t) {
        for (int k = 0; k < K; ++k) {
            for (int i = 0; i < D; ++i) gaussians[k]->mu(i) += sums[t][size_t(k) * D + i];
            total[k] += counts[t][k];
        }
    }
    for (int k = 0; k < K; ++k) {
        // A component that attracted no datum gets a fresh random mean instead of a division by
        // zero. This uses extra draws, so later random numbers shift with it.
        if (total[k] == 0)
            gaussians[k]->initializeRandomMu(*rng);
        else
            gaussians[k]->mu /= double(total[k]);
    }
}

void GaussianMixtureModel::EStep(const std::vector<Datum*>& data) {
    static ProfileCounter* counter = getProfileCounter("VBEM::EStep");
    static ProfileCounter* taskCounter = getProfileCounter("EStep_compute");
    ProfileTimer timer(counter);
    const int K = numGaussians;
    double lambdaSum = 0;
    // The sum over all components must be complete before the first denominator is computed.
    for (auto& g : gaussians) lambdaSum += g->hp_lambda;
    for (auto& g : gaussians) g->precomputeDenominatorVB(lambdaSum);
    // Sized before the tasks start. Each task then writes only its own positions n, so the rows
    // need no lock.
    for (auto& r : responsibilities) r.resize(data.size());
    runTasks(pool, data.size(), params.partsize, [&](int, size_t begin, size_t end) {
        ProfileTimer taskTimer(taskCounter);
        std::vector<double> rho(K);
        for (size_t n = begin; n < end; ++n) {
            const double* x = data[n]->values.data();
            for (int k = 0; k < K; ++k) rho[k] = gaussians[k]->evaluateDatumLog10(x);
            // Each datum's terms are normalised over the components to plain probabilities, as
            // MStep multiplies the data by them.
            normalizeLog10Probs(rho, false, false);
            for (int k = 0; k < K; ++k) responsibilities[k][n] = rho[k];
        }
    });
}

void GaussianMixtureModel::MStep(const std::vector<Datum*>& data) {
    static ProfileCounter* counter = getProfileCounter("VBEM::MStep");
    ProfileTimer timer(counter);
    maximizeGaussians(data, responsibilities, gaussians, priorMu, priorSigma, pool, params.partsize, false,
                      params.shrinkage, params.dirichlet, params.prior_counts);
}

// Needs two passes over the data, because the scatter is measured around the new means. Shared by
// MStep, with priors, and evaluateModelParam, without them.
void maximizeGaussians(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& responsibilities,
                       std::vector<std::unique_ptr<BayesianMultivariateGaussian>>& gaussians,
                       const ublas::vector<double>& m0, const ublas::matrix<double>& w0inv, thread_coop* pool,
                       int partsize, bool maxLikelihood, double beta0, double lambda0, double nu0) {
    static ProfileCounter* muCounter = getProfileCounter("accumMu_compute");
    static ProfileCounter* sigmaCounter = getProfileCounter("accumSigma_compute");
    const int K = int(gaussians.size());
    const int D = K ? gaussians[0]->D : 0;
    const int tasks = int(taskCount(data.size(), partsize));
    // The accumulators are laid out per task, so the count must come from the same data size and
    // partsize that runTasks splits by.
    for (auto& g : gaussians) g->resetAccumulators(tasks, maxLikelihood);

    runTasks(pool, data.size(), partsize, [&](int t, size_t begin, size_t end) {
        ProfileTimer taskTimer(muCounter);
        std::vector<double> rsum(K, 0.0);
        for (size_t n = begin; n < end; ++n) {
            const double* x = data[n]->values.data();
            for (int k = 0; k < K; ++k) {
                const double r = responsibilities[k][n];
                rsum[k] += r;
                // Entry t belongs to this task alone, so it is added to without a lock.
                double* m = gaussians[k]->taskMu[t].data().begin();
                for (int i = 0; i < D; ++i) m[i] += r * x[i];
            }
        }
        for (int k = 0; k < K; ++k) gaussians[k]->taskProbSum[t] += rsum[k];
    });
    // Must stand between the passes: the second one reads mu, which is complete only after the
    // task sums are joined here.
    for (auto& g : gaussians) g->finishMean(tasks, m0, beta0);

    runTasks(pool, data.size(), partsize, [&](int t, size_t begin, size_t end) {
        ProfileTimer taskTimer(sigmaCounter);
        std::vector<ublas::matrix<double>> S(K, ublas::zero_matrix<double>(D, D));
        std::vector<double> diff(D);
        for (size_t n = begin; n < end; ++n) {
            const double* x = data[n]->values.data();
            for (int k = 0; k < K; ++k) {
                const double r = responsibilities[k][n];
                const double* m = gaussians[k]->mu.data().begin();
                for (int i = 0; i < D; ++i) diff[i] = x[i] - m[i];
                double* s = S[k].data().begin();
                for (int i = 0; i < D; ++i) {
                    const double dr = diff[i] * r;
                    double* row = s + size_t(i) * D;
                    // Only the upper triangle is summed, since the scatter is symmetric; the rest
                    // of S stays zero. With D = 3, row 1 fills entries 4 and 5 of the row-major
                    // storage.
                    for (int j = i; j < D; ++j) row[j] += dr * diff[j];
                }
            }
        }
        // Swapping hands the finished matrices over without copying them.
        for (int k = 0; k < K; ++k) gaussians[k]->taskSigma[t].swap(S[k]);
    });
    for (auto& g : gaussians) g->finishSigma(tasks, m0, w0inv, maxLikelihood, beta0, lambda0, nu0);
}

// Turns the components' probSum into log10 weights and returns how far they moved, which train
// compares with prob_tol. Sums of 30 and 10 give 0.75 and 0.25, or -0.125 and -0.602; coming from
// two equal weights of -0.301 the delta is 0.176 + 0.301 = 0.477.
double GaussianMixtureModel::updateMixtureWeights() {
    const int K = numGaussians;
    double total = 0;
    for (auto& g : gaussians) total += g->probSum;
    std::vector<double> w(K);
    for (int k = 0; k < K; ++k) w[k] = std::log10(gaussians[k]->probSum / total);
    normalizeLog10Probs(w, true, false);
    double delta = 0;
    for (int k = 0; k < K; ++k) {
        delta += std::fabs(mixtureWeightLog10[k] - w[k]);
        mixtureWeightLog10[k] = w[k];
    }
    return delta;
}

// Re-estimates the components from the responsibilities of the last EStep, with zero priors and
// the maximum likelihood flag set. It must therefore get the same data in the same order.
void GaussianMixtureModel::evaluateModelParam(const std::vector<Datum*>& data) {
    static ProfileCounter* counter = getProfileCounter("VBEM::evaluateModelParam");
    ProfileTimer timer(counter);
    const ublas::vector<double> m0 = ublas::zero_vector<double>(dimension);
    const ublas::matrix<double> w0 = ublas::zero_matrix<double>(dimension, dimension);
    maximizeGaussians(data, responsibilities, gaussians, m0, w0, pool, params.partsize, true, 0, 0, 0);
    // Without a prior, a component resting on few data can have a singular covariance, so this
    // comes before evaluateData prepares the denominators.
    for (auto& g : gaussians) g->regularizeSigma(1e-4);
    updateMixtureWeights();
}

void GaussianMixtureModel::dump(FILE* out) const {
    fprintf(out, "GaussianMixtureModel: \n");
    std::vector<std::pair<double, int>> order;
    for (int k = 0; k < numGaussians; ++k) order.emplace_back(mixtureWeightLog10[k], k);
    // Sorted upwards and walked backwards, so the heaviest component is printed first.
    std::sort(order.begin(), order.end());
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        fprintf(out, "Gaussians[%d]:\n", it->second);
        fprintf(out, "    mixtureWeightLog10 = %f\n", mixtureWeightLog10[it->second]);
        gaussians[it->second]->dump(out, "    ");
    }
}

// Adding a log10 weight to a log10 density multiplies the two; the terms are then summed outside
// the log. b is the caller's scratch and must hold K entries.
double GaussianMixtureModel::mixtureLog10(const double* x, double* b) const {
    const int K = numGaussians;
    for (int k = 0; k < K; ++k) b[k] = mixtureWeightLog10[k] + gaussians[k]->evaluateDatumLog10(x);
    return log10SumLog10(b, b + K);
}

namespace {
// Scratch of K terms per thread: grown once, never per datum.
double* termScratch(int K) {
    // Per thread, so that scoring tasks do not share it. Callers on one thread get the same
    // buffer, and the next call overwrites its terms.
    thread_local std::vector<double> scratch;
    if (scratch.size() < size_t(K)) scratch.resize(K);
    return scratch.data();
}
}  // namespace

double GaussianMixtureModel::evaluateDatum(Datum& d, JavaUtil::Random& gen) const {
    // One missing value is enough for the sampling path. A datum whose flags were never sized goes
    // straight to the direct evaluation.
    for (bool m : d.missing)
        if (m) return evaluateDatumMarginalized(d, gen);
    return mixtureLog10(d.values.data(), termScratch(numGaussians));
}

// Averages the density over standard normal draws for the missing values. The last draws remain in
// d.values, so later readers must go by the missing flags, as evaluateDatumInOneDimension does.
double GaussianMixtureModel::evaluateDatumMarginalized(Datum& d, JavaUtil::Random& gen) const {
    double* b = termScratch(numGaussians);
    double total = 0;
    int64_t draws = 0;
    auto addDraw = [&] {
        total += std::pow(10.0, mixtureLog10(d.values.data(), b));
        ++draws;
    };
    const int D = int(d.missing.size());
    // Mode 0 varies one missing dimension at a time while the others keep their current value. Two
    // missing dimensions and iter_for_marginal 10 make 20 draws.
    if (params.iter_for_marginal_mode == 0) {
        for (int j = 0; j < D; ++j) {
            if (!d.missing[j]) continue;
            for (int it = 0; it < params.iter_for_marginal; ++it) {
                d.values[j] = gen.nextGaussian();
                addDraw();
            }
        }
    } else {
        int64_t f = 0;
        for (bool m : d.missing) f += m;
        // Here all missing dimensions are redrawn together. Multiplying by their number keeps the
        // count of density evaluations equal to mode 0, again 2 * 10 = 20.
        const int64_t rounds = int64_t(std::max(0, params.iter_for_marginal)) * f;
        for (int64_t it = 0; it < rounds; ++it) {
            for (int j = 0; j < D; ++j)
                if (d.missing[j]) d.values[j] = gen.nextGaussian();
            addDraw();
        }
    }
    // The mean is taken over plain densities and only then logged. With no draws, 0 / 0 gives NaN,
    // which evaluateDataRange treats as a failed model.
    return std::log10(total / double(draws));
}

double GaussianMixtureModel::evaluateDatumInOneDimension(const Datum& d, int j) const {
    // NaN tells findCulprit to pass over this annotation.
    if (d.isMissing(j)) return NAN;
    const double x = d.values[j];
    const int K = numGaussians;
    double* b = termScratch(K);
    for (int k = 0; k < K; ++k) {
        const double m = gaussians[k]->mu(j);
        // The variance is used where a deviation belongs, as the scores this
        // model must reproduce were made that way.
        const double v = gaussians[k]->sigma(j, j);
        const double z = (x - m) / v;
        b[k] = mixtureWeightLog10[k] - kHalfLog10E * z * z - std::log10(v * kSqrtTwoPi);
    }
    return log10SumLog10(b, b + K);
}

void GaussianMixtureModel::evaluateDataRange(std::vector<Datum*>& data, size_t begin, size_t end, bool negative,
                                             JavaUtil::Random& gen) {
    for (size_t n = begin; n < end; ++n) {
        // A NaN score in one task makes the others stop early and leave their remaining lod values
        // as they were, so results count only while valid is true. Relaxed order is enough because
        // the flag guards no other data.
        if (!valid.load(std::memory_order_relaxed)) return;
        Datum& d = *data[n];
        const double s = evaluateDatum(d, gen);
        if (std::isnan(s)) {
            valid.store(false, std::memory_order_relaxed);
            return;
        }
        // The negative pass reads the lod left by the positive one, so it must run once and
        // second: prior -0.23, positive -3 and negative -5 give -0.23 + 5 - 3 = 1.77. An infinite
        // positive value is replaced by min_accept_lod times a random factor from 1 up to 2, which
        // keeps it finite.
        if (!negative)
            d.lod = s;
        else if (std::fabs(d.lod) > DBL_MAX)
            d.lod = params.min_accept_lod * (1 + gen.nextDouble());
        else
            d.lod = d.prior - s + d.lod;
    }
}

void GaussianMixtureModel::evaluateData(std::vector<Datum*>& data, bool negative) {
    static ProfileCounter* counter = getProfileCounter("VBEM::evaluateData");
    ProfileTimer timer(counter);
    // Done once and before the tasks start, since they all read these denominators.
    if (!ready) {
        for (auto& g : gaussians) g->precomputeDenominator();
        ready = true;
    }
    if (params.debug) fprintf(stderr, "evaluating %lu variants\n", (unsigned long)data.size());
    // Without a pool the ranges run one after another on the model's own generator, so its draws
    // follow the order of the data.
    if (params.consistent) {
        runTasks(nullptr, data.size(), params.partsize, [&](int, size_t begin, size_t end) {
            evaluateDataRange(data, begin, end, negative, *rng);
        });
        return;
    }
    const size_t tasks = taskCount(data.size(), params.partsize);
    // Seeds in unsigned 32-bit arithmetic, sign-extended at the end.
    const uint32_t x = uint32_t(uint64_t(rng->nextLong()));
    const uint32_t base = x * 64u + uint32_t(int32_t(x) >> 2) + 0x9E3779B9u;
    std::vector<JavaUtil::Random> gens(tasks);
    // Seeds depend on the task's index and not on its thread, so the thread count does not alter
    // them, but partsize does. Different t give different seeds, as the exclusive or with x is
    // one-to-one.
    for (size_t t = 0; t < tasks; ++t) gens[t].setSeed(int64_t(int32_t(x ^ (base + uint32_t(t)))));
    runTasks(pool, data.size(), params.partsize, [&](int t, size_t begin, size_t end) {
        evaluateDataRange(data, begin, end, negative, gens[t]);
    });
}

// Picks the annotation whose positive minus negative log10 likelihood is lowest, the one speaking
// most against the call. Differences of 0.4, -1.2 and 0.1 give culprit 1. Both models must have
// the same dimensions.
void findCulprit(std::vector<Datum*>& data, const GaussianMixtureModel& positive,
                 const GaussianMixtureModel& negative) {
    static ProfileCounter* counter = getProfileCounter("findCulprit");
    ProfileTimer timer(counter);
    const int D = positive.numDimensions();
    runTasks(positive.pool, data.size(), positive.params.partsize, [&](int, size_t begin, size_t end) {
        for (size_t n = begin; n < end; ++n) {
            Datum& d = *data[n];
            double best = DBL_MAX;
            int culprit = -1;
            for (int j = 0; j < D; ++j) {
                const double p = positive.evaluateDatumInOneDimension(d, j);
                const double q = negative.evaluateDatumInOneDimension(d, j);
                // The strict comparison keeps the lower index on a tie. If every annotation is
                // missing, culprit stays -1.
                if (!std::isnan(p) && !std::isnan(q) && p - q < best) {
                    best = p - q;
                    culprit = j;
                }
            }
            d.culprit = culprit;
        }
    });
}
