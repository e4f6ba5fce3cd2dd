/*
 * Checks how a Gaussian mixture trains, scores data and names culprits, mostly against results
 * worked out by hand. Datums live in a small owning container whose raw pointer list is what
 * train, evaluateData and findCulprit take. Where a test needs known parameters it writes them
 * straight into the components, which must happen before the first scoring call. Random draws are
 * checked with a second generator of the same seed that replays the expected sequence, so an
 * added, dropped or reordered draw in the model shows up as a mismatch.
 */
#include "algo/vqsr/GaussianMixtureModel.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/ThreadCoop.h"

namespace {

// Both vectors keep the same order. Datums are heap allocated one by one, so the pointers in ptrs
// stay valid while owned grows and when a Data is moved out of a function.
struct Data {
    std::vector<std::unique_ptr<VariantDatum>> owned;
    std::vector<Datum*> ptrs;
    // The returned reference lets a caller set further fields in place, as in d.add({0.5}).lod =
    // -1.0.
    Datum& add(std::vector<double> values, std::vector<bool> missing = {}) {
        auto d = std::make_unique<VariantDatum>();
        d->values = std::move(values);
        d->missing = std::move(missing);
        ptrs.push_back(d.get());
        owned.push_back(std::move(d));
        return *ptrs.back();
    }
};

// Two clusters in two dimensions from the Java generator's normal deviates.
Data clusters(int n) {
    JavaUtil::Random r(99);
    Data d;
    for (int i = 0; i < n; ++i) {
        // Indices 0, 3, 6 and so on centre on (-2, 2), the rest on (2, -2), so a third of the
        // points form the smaller cluster.
        const double c = i % 3 == 0 ? -2 : 2;
        // Braced initialisers are evaluated left to right, so the first coordinate takes the first
        // deviate; a plain function call would leave that order open.
        d.add({c + 0.5 * r.nextGaussian(), -c + 0.3 * r.nextGaussian()});
    }
    return d;
}

// A fixed one-component model: mean mu, diagonal covariance var.
void setComponent(GaussianMixtureModel& m, int k, std::vector<double> mu, std::vector<double> var) {
    auto& g = *m.gaussians[k];
    for (size_t i = 0; i < mu.size(); ++i) {
        g.mu(i) = mu[i];
        // Off-diagonal entries are written as 0 too, so nothing of an earlier covariance stays.
        // var needs at least as many entries as mu.
        for (size_t j = 0; j < mu.size(); ++j) g.sigma(i, j) = i == j ? var[i] : 0;
    }
}

int countIterLines(const std::string& err) {
    int n = 0;
    // The ++p moves past the start of the last match; without it find would return the same
    // position for ever.
    for (size_t p = 0; (p = err.find("iter ", p)) != std::string::npos; ++p) ++n;
    return n;
}

TEST(GaussianMixtureModel, RefusesParametersThatCannotTrain) {
    JavaUtil::Random rng(1);
    MixtureParams p;
    for (int maxIter : {0, -3}) {
        p.max_iter = maxIter;
        EXPECT_THROW(GaussianMixtureModel(2, 2, p, rng), InvalidArgument);
    }
    // Restores a valid max_iter, so that the next refusals can come only from partsize and then
    // from the component count.
    p.max_iter = 1;
    p.partsize = 0;
    EXPECT_THROW(GaussianMixtureModel(2, 2, p, rng), InvalidArgument);
    p.partsize = 1;
    EXPECT_THROW(GaussianMixtureModel(0, 2, p, rng), InvalidArgument);
    EXPECT_NO_THROW(GaussianMixtureModel(1, 2, p, rng));
}

TEST(GaussianMixtureModel, StopRule) {
    // One component: the weight never changes, so delta is 0 every iteration.
    const struct {
        int minIter, maxIter;
        double tol;
        int iterations;
    } cases[] = {
        {3, 10, 0.002, 3},
        {1, 10, 0.002, 1},
        {-5, 10, 0.002, 1},
        {2, 4, 0.0, 4},  // delta equal to the tolerance does not stop
    };
    Data d = clusters(60);
    // A delta of 0 is below 0.002, so training ends once min_iter is met: 3 iterations for 3, and
    // still one for -5. With a tolerance of 0 the test 0 < 0 fails and the run goes on to
    // max_iter, 4.
    for (auto& c : cases) {
        SCOPED_TRACE(c.minIter);
        JavaUtil::Random rng(3);
        MixtureParams p;
        p.min_iter = c.minIter;
        p.max_iter = c.maxIter;
        p.prob_tol = c.tol;
        // The debug output on stderr is the means of counting iterations here, so its wording
        // matters to this test.
        p.debug = 1;
        p.kmeans_iter = 2;
        GaussianMixtureModel m(1, 2, p, rng);
        testing::internal::CaptureStderr();
        m.train(d.ptrs);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(countIterLines(err), c.iterations) << err;
        EXPECT_NE(err.find("Model after random init\nGaussianMixtureModel: \n"), std::string::npos);
        EXPECT_NE(err.find("Model after EM\n"), std::string::npos);
        EXPECT_EQ(m.mixtureWeightLog10[0], 0.0);
    }
}

// With no data the components end with equal sums of 1e-10, so each weight is 1e-10 / 3e-10 = 1/3.
// The floor keeps this from becoming 0 / 0.
TEST(GaussianMixtureModel, EmptyDataLeavesEveryComponentAtItsFloor) {
    JavaUtil::Random rng(8);
    MixtureParams p;
    p.max_iter = 3;
    GaussianMixtureModel m(3, 2, p, rng);
    std::vector<Datum*> none;
    m.train(none);
    for (auto& g : m.gaussians) EXPECT_EQ(g->probSum, 1e-10);
    for (double w : m.mixtureWeightLog10) EXPECT_NEAR(w, std::log10(1.0 / 3), 1e-15);
}

TEST(GaussianMixtureModel, SameSeedSameModelAcrossPoolsAndRuns) {
    Data d = clusters(500);
    std::string first;
    for (int threads : {0, 1, 2, 8}) {
        thread_coop pool;
        for (int t = 0; t < threads; ++t) pool.startWorker([] {});
        JavaUtil::Random rng(17);
        MixtureParams p;
        // 45 does not divide 500 (11 * 45 = 495), so the split into parts is uneven. The result
        // must depend on neither the worker count nor which worker finishes first.
        p.partsize = 45;
        GaussianMixtureModel m(3, 2, p, rng);
        // With 0 threads the model keeps no pool, which makes the run without one the reference
        // for the others. The model holds a raw pointer, so pool is declared before it and
        // outlives it.
        if (threads) m.pool = &pool;
        m.train(d.ptrs);
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        m.dump(f);
        // buf and len are only up to date after a flush or close, so the stream is closed before
        // the text is copied; the buffer must then be freed here.
        fclose(f);
        const std::string text(buf, len);
        free(buf);
        pool.stopPool();
        if (first.empty())
            first = text;
        else
            EXPECT_EQ(text, first) << threads << " threads";
    }
    // Guards against the comparisons passing on dumps that hold no components.
    EXPECT_NE(first.find("Gaussians["), std::string::npos);
}

TEST(GaussianMixtureModel, NegativePassWithInfinitePositiveScore) {
    JavaUtil::Random rng(4);
    MixtureParams p;
    p.consistent = 1;
    GaussianMixtureModel m(1, 1, p, rng);
    setComponent(m, 0, {0}, {1});
    Data d;
    d.add({0.5}).lod = -INFINITY;
    d.add({0.5}).lod = -1.0;
    d.ptrs[1]->prior = 0.25;
    // Works as a replica only if neither the constructor nor setComponent draws from rng.
    JavaUtil::Random replica(4);
    m.evaluateData(d.ptrs, true);
    // nextDouble lies in [0, 1), so the replacement for an infinite score falls in (-4000, -2000].
    EXPECT_EQ(d.ptrs[0]->lod, -2000.0 * (1 + replica.nextDouble()));
    EXPECT_GT(d.ptrs[0]->lod, -4000.0);
    EXPECT_LE(d.ptrs[0]->lod, -2000.0);
    // The log10 density of a standard normal at 0.5, about -0.4534. The negative pass yields prior
    // + old lod - density = 0.25 - 1 + 0.4534 = -0.2966.
    const double density = -0.5 * std::log10(2 * M_PI) - 0.21714724095162588 * 0.25;
    EXPECT_NEAR(d.ptrs[1]->lod, 0.25 - density - 1.0, 1e-14);
}

TEST(GaussianMixtureModel, DatumBeyondEveryComponentScoresMinusInfinity) {
    // Every component's density underflows: the score is -inf, not NaN, so
    // the model stays valid and the negative pass floors the datum.
    JavaUtil::Random rng(4);
    MixtureParams p;
    GaussianMixtureModel m(2, 1, p, rng);
    setComponent(m, 0, {0}, {1});
    setComponent(m, 1, {1}, {1});
    m.mixtureWeightLog10 = {std::log10(0.5), std::log10(0.5)};
    Data d;
    // Squaring 1e200 overflows to infinity, so both log densities are -inf and summing them must
    // not produce inf - inf.
    d.add({1e200});
    m.evaluateData(d.ptrs, false);
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(d.ptrs[0]->lod, -INFINITY);
    // Relies on the -inf that the first pass left in lod; the positive score is an input of the
    // negative pass.
    m.evaluateData(d.ptrs, true);
    EXPECT_LE(d.ptrs[0]->lod, -2000.0);
    EXPECT_GT(d.ptrs[0]->lod, -4000.0);
}

TEST(GaussianMixtureModel, MarginalisationDrawCounts) {
    // Consistent scoring draws from the model's generator in data order.
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        JavaUtil::Random rng(21), replica(21);
        MixtureParams p;
        p.consistent = 1;
        p.iter_for_marginal = 5;
        p.iter_for_marginal_mode = mode;
        GaussianMixtureModel m(2, 3, p, rng);
        setComponent(m, 0, {0, 0, 0}, {1, 2, 3});
        setComponent(m, 1, {1, -1, 0}, {1, 1, 1});
        Data d;
        d.add({0.5, 0, 0}, {false, true, true});
        d.add({0.5, 0.1, 0.2}, {false, false, false});
        m.evaluateData(d.ptrs, false);
        // f is the number of missing dimensions in the first datum. Mode 0 takes 5 * 2 = 10 draws,
        // mode 1 takes 5 * 2 * 2 = 20. The second datum has nothing missing and must draw nothing.
        const int f = 2, draws = mode == 0 ? 5 * f : 5 * f * f;
        double last = 0;
        for (int i = 0; i < draws; ++i) last = replica.nextGaussian();
        EXPECT_EQ(rng.state(), replica.state());
        // Scoring overwrites missing values in place, so the last missing dimension is left
        // holding the final draw.
        EXPECT_EQ(d.ptrs[0]->values[2], last);
        EXPECT_TRUE(m.valid);
        EXPECT_TRUE(std::isfinite(d.ptrs[0]->lod));
    }
}

// With partsize 1 the three data become three tasks, and one missing value with one marginal
// iteration makes each task draw a single deviate, which stays in values[0].
TEST(GaussianMixtureModel, TaskGeneratorsComeFromOneLongDraw) {
    JavaUtil::Random rng(-1), replica(-1);
    MixtureParams p;
    p.partsize = 1;
    p.iter_for_marginal = 1;
    GaussianMixtureModel m(1, 1, p, rng);
    setComponent(m, 0, {0}, {1});
    Data d;
    for (int i = 0; i < 3; ++i) d.add({0}, {true});
    m.evaluateData(d.ptrs, false);
    // Keeps the low 32 bits of the long and sign-extends them, so x may be negative and x >> 2
    // carries the sign along.
    const int64_t x = int32_t(uint32_t(uint64_t(replica.nextLong())));
    const int64_t base = (x * 64 + (x >> 2) + 0x9E3779B9LL) & 0xffffffffLL;
    for (int t = 0; t < 3; ++t) {
        // The task number is added before the xor, so tasks get different seeds. For x = -1, base
        // is 0x9E377978 and task 0 gets 0xFFFFFFFF ^ 0x9E377978 = 0x61C88687.
        const int64_t seed = int32_t(uint32_t((x & 0xffffffffLL) ^ ((base + t) & 0xffffffffLL)));
        JavaUtil::Random task(seed);
        EXPECT_EQ(d.ptrs[t]->values[0], task.nextGaussian()) << t;
    }
    // The model's own generator advances by exactly one nextLong, however many tasks there are.
    EXPECT_EQ(rng.state(), replica.state());
}

TEST(GaussianMixtureModel, NaNScoreMarksTheModelInvalid) {
    const struct {
        const char* name;
        int iterForMarginal;
        std::vector<bool> missing;
        double value;
    } cases[] = {
        {"NaN value with no flags", 20, {}, NAN},
        {"no marginal draws", 0, {true, false}, 0.0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        JavaUtil::Random rng(2);
        MixtureParams p;
        p.iter_for_marginal = c.iterForMarginal;
        GaussianMixtureModel m(1, 2, p, rng);
        setComponent(m, 0, {0, 0}, {1, 1});
        Data d;
        d.add({c.value, 1.0}, c.missing);
        d.add({0.0, 1.0});
        m.evaluateData(d.ptrs, false);
        EXPECT_FALSE(m.valid);
        // A two-dimensional standard normal gives about -1.015 at (0, 1), so 0.0 shows that the
        // second datum was not scored. This needs both data to be in the same task.
        EXPECT_EQ(d.ptrs[1]->lod, 0.0);  // the task stopped
    }
}

TEST(GaussianMixtureModel, ScoringFormIsComputedOnce) {
    JavaUtil::Random rng(2);
    MixtureParams p;
    GaussianMixtureModel m(1, 1, p, rng);
    setComponent(m, 0, {0}, {1});
    Data d;
    d.add({0.3});
    m.evaluateData(d.ptrs, false);
    const double first = d.ptrs[0]->lod;
    EXPECT_TRUE(m.ready);
    // Has no effect on the second score: the inverse and denominator were cached when ready was
    // set. Parameters must therefore be final before the first evaluateData.
    m.gaussians[0]->sigma(0, 0) = 50;
    m.evaluateData(d.ptrs, false);
    EXPECT_EQ(d.ptrs[0]->lod, first);
}

TEST(GaussianMixtureModel, SingularCovarianceEndsScoringWithAnError) {
    thread_coop pool;
    pool.startWorker([] {});
    JavaUtil::Random rng(2);
    MixtureParams p;
    GaussianMixtureModel m(2, 2, p, rng);
    m.pool = &pool;
    setComponent(m, 0, {0, 0}, {1, 1});
    // The zero variance makes this covariance impossible to invert. The exception has to reach the
    // calling thread even though a pool is set.
    setComponent(m, 1, {0, 0}, {1, 0});
    Data d;
    d.add({0, 0});
    try {
        m.evaluateData(d.ptrs, false);
        // Non-fatal on purpose: a fatal failure would return before stopPool.
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Singular matrix");
    }
    pool.stopPool();
}

TEST(GaussianMixtureModel, OneDimensionalScoreUsesTheVariance) {
    JavaUtil::Random rng(2);
    MixtureParams p;
    GaussianMixtureModel m(1, 2, p, rng);
    setComponent(m, 0, {1, 0}, {4, 1});
    Data d;
    Datum& x = d.add({3, 0});
    const double z = (3 - 1) / 4.0;
    EXPECT_NEAR(m.evaluateDatumInOneDimension(x, 0),
                -0.21714724095162588 * z * z - std::log10(4 * 2.5066282746310002), 1e-15);
    x.missing = {true, false};
    EXPECT_TRUE(std::isnan(m.evaluateDatumInOneDimension(x, 0)));
    // Empty flags mean nothing is marked missing, so the next NaN must come from the value itself
    // and not from the flag.
    x.missing.clear();
    x.values[1] = NAN;
    EXPECT_TRUE(std::isnan(m.evaluateDatumInOneDimension(x, 1)));
}

// The culprit is the dimension where the positive model scores lowest against the negative one.
// For {3, 0, 0}, dimension 0 lies 3 from the positive mean and on the negative mean, a gap of
// about 1.95 in log10; dimension 1 is even and dimension 2 favours the positive model.
TEST(GaussianMixtureModel, Culprit) {
    JavaUtil::Random rng(2);
    MixtureParams p;
    p.partsize = 2;
    GaussianMixtureModel pos(1, 3, p, rng), neg(1, 3, p, rng);
    setComponent(pos, 0, {0, 0, 0}, {1, 1, 1});
    setComponent(neg, 0, {3, 0, -3}, {1, 1, 1});
    Data d;
    d.add({3, 0, 0});                           // dimension 0 favours the negative model
    d.add({3, 0, -3});                          // ties go to the first
    d.add({3, 0, -3}, {true, false, false});    // a missing annotation is never the culprit
    d.add({3, 0, -3}, {true, true, true});      // nothing left: -1
    d.add({0, 0, -3});
    // 7 is no valid result for three dimensions, so a datum that findCulprit skipped would show.
    // Five data with partsize 2 also take more than one part.
    for (Datum* x : d.ptrs) x->culprit = 7;
    findCulprit(d.ptrs, pos, neg);
    EXPECT_EQ(d.ptrs[0]->culprit, 0);
    EXPECT_EQ(d.ptrs[1]->culprit, 0);
    EXPECT_EQ(d.ptrs[2]->culprit, 2);
    EXPECT_EQ(d.ptrs[3]->culprit, -1);
    EXPECT_EQ(d.ptrs[4]->culprit, 2);

    // With no dimensions there is nothing to choose from, and the stale 4 must still be replaced
    // by -1.
    GaussianMixtureModel pos0(1, 0, p, rng), neg0(1, 0, p, rng);
    Data e;
    e.add({}).culprit = 4;
    findCulprit(e.ptrs, pos0, neg0);
    EXPECT_EQ(e.ptrs[0]->culprit, -1);
}

}  // namespace
