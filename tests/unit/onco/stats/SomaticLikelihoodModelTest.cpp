// The Dirichlet allele-fraction model against scipy and a numpy
// re-implementation of its fit (SomaticModelCases.h), its worked examples
// and the rows it cannot use.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../../AllocationCounter.h"
#include "algo/onco/stats/SomaticLikelihoodModel.h"
#include "../OncoFixtures.h"
#include "../SomaticModelCases.h"

namespace {

using M = SomaticLikelihoodModel;

// Holds the Dirichlet allele-fraction model to stored reference numbers: first its building
// blocks, then the fit and the log odds built on it. Likelihoods are flat matrices, one row per
// read and one column per allele, with column 0 the reference; raised() and linear() turn log10
// rows into the linear form the fit takes. Later tests pin the edges: empty input, unusable rows,
// the stopping rule and allocations. expectNear is absolute while the expected value lies within 1
// of zero and relative beyond, so at 1e-9 an expected 200 may be off by 2e-7.
void expectNear(double have, double want, double tol, const char* what) {
    EXPECT_NEAR(have, want, tol * std::fmax(1, std::fabs(want))) << what;
}

// Linear values of each row relative to its maximum; 0 for a row that is
// -inf throughout.
std::vector<double> raised(const std::vector<double>& log10, size_t nAllele) {
    std::vector<double> out(log10.size());
    for (size_t r = 0; r * nAllele < log10.size(); ++r) {
        // Dividing by the row maximum keeps deep rows usable: {-400, -401} becomes {1, 0.1}, where
        // plain powers of ten would both underflow to 0.
        double m = -INFINITY;
        for (size_t a = 0; a < nAllele; ++a) m = std::fmax(m, log10[r * nAllele + a]);
        // The -inf check comes first because -inf minus -inf is NaN, which would spread into the
        // whole fit.
        for (size_t a = 0; a < nAllele; ++a)
            out[r * nAllele + a] = m == -INFINITY ? 0 : std::pow(10.0, log10[r * nAllele + a] - m);
    }
    return out;
}

// Unlike raised(), this does not rescale, so very deep rows do become 0; UnusableRowsAreLeftOut
// relies on that.
std::vector<double> linear(const std::vector<double>& log10) {
    std::vector<double> out;
    for (double v : log10) out.push_back(std::pow(10.0, v));
    return out;
}

TEST(SomaticDigamma, MatchesScipy) {
    for (const auto& c : kDigammaCases) expectNear(M::digamma(c.x), c.expected, 1e-10, "psi");
    // Small arguments are compared bit for bit, not within a tolerance.
    for (const auto& c : kDigammaSmallCases) EXPECT_EQ(M::digamma(c.x), c.expected) << c.x;
}

TEST(SomaticDigamma, FormsMeetWhereTheyShould) {
    // Each line pins one evaluation form exactly: the pole form -gamma - 1/x at 1e-5, the
    // asymptotic series from 49 on, and below that the recurrence psi(x) = psi(x + 1) - 1/x, which
    // takes 48.5 up to 49.5 in one step.
    EXPECT_EQ(M::digamma(1e-5), -0.5772156649015329 - 1 / 1e-5);
    const double s = 1 / (49.0 * 49.0);
    EXPECT_EQ(M::digamma(49), std::log(49.0) - 0.5 / 49 - s * (1.0 / 12 - s * (1.0 / 120 - s / 252)));
    EXPECT_EQ(M::digamma(48.5), M::digamma(49.5) - 1 / 48.5);
    EXPECT_EQ(M::digamma(3.25), GRAPH::digamma(3.25));
}

TEST(SomaticDirichlet, MatchesScipy) {
    for (const auto& c : kDirichletCases) {
        const std::vector<double> alpha(c.alpha, c.alpha + c.n);
        expectNear(M::log10DirichletNormalization(alpha), c.normalization, 1e-12, "B");
        std::vector<double> out, w;
        M::expectedLog10Fractions(alpha, out);
        M::alleleWeights(alpha, w);
        ASSERT_EQ(out.size(), size_t(c.n));
        ASSERT_EQ(w.size(), size_t(c.n));
        for (int a = 0; a < c.n; ++a) {
            expectNear(out[a], c.expectedLog10[a], 1e-10, "E log10 f");
            // The weights are the plain powers of ten of the expected logs; they are not
            // normalized to sum to 1.
            expectNear(w[a], std::pow(10.0, c.expectedLog10[a]), 1e-10, "weight");
        }
    }
}

TEST(SomaticFit, MatchesNumpy) {
    for (const auto& c : kFitCases) {
        SCOPED_TRACE(c.seed);
        const size_t nA = size_t(c.nAllele), nR = size_t(c.nRead);
        const auto log10 = likelihoodMatrix(c.seed, c.nRead, c.nAllele, c.kind);
        const auto lin = raised(log10, nA);
        const std::vector<double> prior(nA, 1.0);

        std::vector<double> post;
        M::getAlleleFractionsPosterior(nR, nA, lin, prior, post);
        ASSERT_EQ(post.size(), nA);
        for (size_t a = 0; a < nA; ++a) expectNear(post[a], c.posterior[a], 1e-9, "posterior");

        // fitPosterior works in buffers the caller owns, each with room for one value per allele.
        std::vector<double> p(nA), w(nA), counts(nA), next(nA);
        // The iteration count is compared exactly, so a changed start or stopping rule shows up
        // even when the posterior still falls within its tolerance.
        EXPECT_EQ(M::fitPosterior(nR, nA, lin.data(), prior.data(), p.data(), w.data(), counts.data(), next.data()),
                  c.iterations);

        expectNear(M::log10Evidence(nR, nA, log10, lin, prior), c.evidence, 1e-9, "evidence");

        std::vector<double> odds;
        M::alleleLog10Odds(nR, nA, log10, odds);
        // There is one value per alternate allele, so odds[a] belongs to column a + 1.
        ASSERT_EQ(odds.size(), nA - 1);
        for (size_t a = 0; a + 1 < nA; ++a) {
            ASSERT_TRUE(std::isfinite(odds[a]));
            expectNear(odds[a], c.log10Odds[a], 1e-9, "log odds");
        }
    }
}

TEST(SomaticFit, NoReads) {
    std::vector<double> post, odds;
    // Without reads the counts are 0 and the posterior is the prior itself; the first iteration
    // then changes nothing, which is why the fit below reports 1.
    M::getAlleleFractionsPosterior(0, 3, {}, {1, 1, 1}, post);
    EXPECT_EQ(post, (std::vector<double>{1, 1, 1}));
    std::vector<double> p(2), w(2), c(2), n(2);
    const double prior[] = {1, 1};
    EXPECT_EQ(M::fitPosterior(0, 2, nullptr, prior, p.data(), w.data(), c.data(), n.data()), 1);
    EXPECT_EQ(M::log10Evidence(0, 2, {}, {}, {1, 1}), 0.0);
    M::alleleLog10Odds(0, 3, {}, odds);
    EXPECT_EQ(odds, (std::vector<double>{0, 0}));
    // With the reference as the only allele there is nothing to score, and the two values left in
    // odds by the previous call must be cleared.
    M::alleleLog10Odds(4, 1, {-1, -2, -3, -4}, odds);
    EXPECT_TRUE(odds.empty());
}

TEST(SomaticFit, WorkedExamples) {
    std::vector<double> odds;
    // One read with reference likelihood 1e-5 and alternate likelihood 1: under a flat prior its
    // evidence is about 1/2 against 1e-5, so the log10 odds are 5 - 0.301 = 4.699.
    M::alleleLog10Odds(1, 2, {-5, 0}, odds);
    EXPECT_NEAR(odds[0], 4.699, 5e-4);

    // Ten reads that fit both alleles equally do not score 0: the model with the extra allele
    // comes out slightly worse.
    M::alleleLog10Odds(10, 2, std::vector<double>(20, -1.0), odds);
    EXPECT_NEAR(odds[0], -0.432, 5e-4);

    std::vector<double> log10;
    // Three alternate and seven reference reads add their counts to the flat prior: 1 + 7 = 8 and
    // 1 + 3 = 4, a mean alternate fraction of 4/12.
    for (int i = 0; i < 3; ++i) log10.insert(log10.end(), {-5, 0});
    for (int i = 0; i < 7; ++i) log10.insert(log10.end(), {0, -5});
    std::vector<double> post;
    M::getAlleleFractionsPosterior(10, 2, linear(log10), {1, 1}, post);
    EXPECT_NEAR(post[0], 8.0, 0.01);
    EXPECT_NEAR(post[1], 4.0, 0.01);
    EXPECT_NEAR(post[1] / (post[0] + post[1]), 0.333, 5e-4);
}

TEST(SomaticFit, ReadOfOneAlleleOnly) {
    // Likelihood 1 for ALT 2 and 0 elsewhere: count 1 there, no entropy.
    std::vector<double> counts;
    M::effectiveCounts(1, 3, {0, 0, 1}, {2.5, 1, 4}, counts);
    EXPECT_EQ(counts, (std::vector<double>{0, 0, 1}));
    const double log10Row[] = {-INFINITY, -INFINITY, 0}, linRow[] = {0, 0, 1}, w[] = {0.3, 0.2, 0.5};
    // The alleles at -inf have responsibility 0 and must be skipped, since 0 times -inf is NaN.
    // What remains is 1 * 0 for the likelihood and 1 * log10(1) for the entropy, whatever the
    // weight 0.5.
    EXPECT_EQ(M::readLog10Term(3, log10Row, linRow, w), 0.0);
}

TEST(SomaticFit, ResponsibilityFloor) {
    const double w[] = {1, 1};
    struct {
        double small;
        bool counted;
    } cases[] = {{1e-8, true}, {0.5e-8, false}, {2e-8, true}};
    for (const auto& c : cases) {
        const double lin[] = {c.small, 1 - c.small};
        ASSERT_EQ(lin[0] + lin[1], 1.0) << "the responsibilities are the linear values themselves";
        const double log10Row[] = {std::log10(lin[0]), std::log10(lin[1])};
        // The likelihood part counts both alleles in each case; only the entropy part of a
        // responsibility below 1e-8 is dropped. The floor is inclusive, as the first case shows.
        double want = lin[0] * log10Row[0] + lin[1] * log10Row[1] - lin[1] * std::log10(lin[1]);
        if (c.counted) want -= lin[0] * std::log10(lin[0]);
        EXPECT_EQ(M::readLog10Term(2, log10Row, lin, w), want) << c.small;
    }
}

TEST(SomaticFit, StopsStrictlyBelowTheThreshold) {
    // The threshold is a thousandth of the second argument: with 1000 a change of exactly 1 goes
    // on and the next smaller double stops. Two zeros do not count as converged either.
    EXPECT_FALSE(M::fitConverged(1.0, 1000.0));
    EXPECT_TRUE(M::fitConverged(std::nextafter(1.0, 0.0), 1000.0));
    EXPECT_FALSE(M::fitConverged(0.0, 0.0));
}

TEST(SomaticFit, StopsAfterAThousandIterations) {
    // An infinite pseudocount keeps the change at NaN: only the cap ends it.
    const double prior[] = {INFINITY, 1};
    std::vector<double> p(2), w(2), c(2), n(2);
    // NaN compares false with everything, so fitConverged cannot hold and the fit returns the cap
    // as its count.
    EXPECT_EQ(M::fitPosterior(0, 2, nullptr, prior, p.data(), w.data(), c.data(), n.data()),
              M::kMaxFitIterations);
}

TEST(SomaticFit, UnusableRowsAreLeftOut) {
    // Rows far below 1e-323 underflow to 0 in linear scale; rows of -inf
    // carry nothing. Both are left out of the fit instead of giving NaN.
    const size_t nA = 3;
    const auto deep = likelihoodMatrix(32, 80, 3, kDeepRows);
    std::vector<double> usable, raw = linear(deep);
    size_t nUsable = 0;
    for (size_t r = 0; r < 80; ++r) {
        // The reference result is built by dropping the underflowed rows by hand, so both fits see
        // the same usable reads in the same order.
        if (raw[r * nA] + raw[r * nA + 1] + raw[r * nA + 2] == 0) continue;
        usable.insert(usable.end(), raw.begin() + long(r * nA), raw.begin() + long(r * nA + nA));
        ++nUsable;
    }
    // Guards the fixture: if no row underflowed, the two fits below would have identical input and
    // prove nothing.
    ASSERT_LT(nUsable, size_t(80));
    std::vector<double> a, b;
    M::getAlleleFractionsPosterior(80, nA, raw, {1, 1, 1}, a);
    M::getAlleleFractionsPosterior(nUsable, nA, usable, {1, 1, 1}, b);
    // Exact equality: an unusable row may not disturb even the last bit of the posterior.
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::isfinite(M::log10Evidence(80, nA, deep, raw, {1, 1, 1})));

    // A row of -inf for every allele and a column no read can come from.
    const std::vector<double> log10 = {-INFINITY, -INFINITY, 0, -INFINITY, -1, -INFINITY, -2, -INFINITY};
    std::vector<double> odds;
    M::alleleLog10Odds(4, 2, log10, odds);
    ASSERT_EQ(odds.size(), 1u);
    EXPECT_TRUE(std::isfinite(odds[0]));
    std::vector<double> counts;
    M::maxLikelihoodCounts(4, 2, log10, counts);
    // The row of -inf adds no count. The other three go wholly to allele 0, even those at -1 and
    // -2, because only the proportions within a row matter.
    EXPECT_EQ(counts, (std::vector<double>{3, 0}));
}

TEST(SomaticFit, MaxLikelihoodCountsMatchNumpy) {
    for (const auto& c : kMaxLikelihoodCases) {
        const auto log10 = likelihoodMatrix(c.seed, c.nRead, c.nAllele, c.kind);
        std::vector<double> counts;
        M::maxLikelihoodCounts(size_t(c.nRead), size_t(c.nAllele), log10, counts);
        ASSERT_EQ(counts.size(), size_t(c.nAllele));
        for (int a = 0; a < c.nAllele; ++a) expectNear(counts[a], c.counts[a], 1e-10, "counts");
    }
}

TEST(SomaticFit, GermlinePosteriorWithinTheSumTable) {
    for (const auto& c : kGermlineCases)
        EXPECT_NEAR(M::log10GermlinePosterior(c.x, c.y, c.af, c.lp), c.expected, 1e-4) << c.af << " " << c.lp;
}

long allocationsOfOdds(int nRead, int nAllele, uint64_t seed) {
    const auto log10 = likelihoodMatrix(seed, nRead, nAllele, kPlain);
    // The output already has its final size and the matrix is built before the counter is read, so
    // the difference covers just the work inside alleleLog10Odds.
    std::vector<double> odds(size_t(nAllele - 1));
    const long before = t_allocations;
    M::alleleLog10Odds(size_t(nRead), size_t(nAllele), log10, odds);
    return t_allocations - before;
}

TEST(SomaticFit, RefitsAllocateNothingPerIteration) {
    // The count depends on the number of alleles only, never on the reads or
    // the iterations of the fits.
    for (int nAllele : {2, 3, 4}) {
        // Three reads set the baseline that 200 and 57 reads must match exactly.
        const long few = allocationsOfOdds(3, nAllele, 5);
        EXPECT_EQ(allocationsOfOdds(200, nAllele, 6), few) << nAllele;
        EXPECT_EQ(allocationsOfOdds(57, nAllele, 7), few) << nAllele;
    }
    const auto lin = raised(likelihoodMatrix(9, 100, 3, kPlain), 3);
    std::vector<double> p(3), w(3), c(3), n(3);
    const double prior[] = {1, 1, 1};
    const long before = t_allocations;
    // With all buffers passed in, the fit itself must not allocate at all.
    M::fitPosterior(100, 3, lin.data(), prior, p.data(), w.data(), c.data(), n.data());
    EXPECT_EQ(t_allocations, before);
}

}  // namespace
