/*
 * Checks base-10 logarithm helpers against high-precision reference values and std::log10, in
 * double and in the float variants marked F. The case arrays feed loops that compare each entry
 * under a tolerance scaled to its size, and other checks pin results at the edges: zero, infinity,
 * NaN, empty ranges and arguments out of range. The lookup tables are state shared by the tests
 * and threads, so the size checks allow for tables that another test has already enlarged.
 */
#include "base/math/LogMath.h"

#include "base/Exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kLog10Two = 0.30102999566398120;

struct IntCase {
    int n;
    double expected;
};

// mpmath at 50 digits: float(mp.log10(mp.factorial(n))).
const IntCase kLog10Factorials[] = {
    {0, 0.0},
    {1, 0.0},
    {2, 0.3010299956639812},
    {10, 6.559763032876794},
    {100, 157.97000365471578},
    {200, 374.89688864004023},  // last table entry
    {201, 377.20008469746074},  // first from lgamma
    {1000, 2567.6046442221327},
    {100000, 456573.4508999709},
};

struct BinomialCase {
    int n, k;
    double expected;
};

// mpmath at 50 digits: float(mp.log10(mp.binomial(n, k))).
const BinomialCase kLog10Binomials[] = {
    {5, 0, 0.0},
    {5, 5, 0.0},
    {10, 3, 2.0791812460476247},
    {200, 100, 58.956881330608674},
    {1000, 500, 299.43182715186373},
    {100000, 3, 14.221835720673324},
    {250, 1, 2.3979400086720375},
};

// The success probability is given as its log10, so -2.0 means p = 0.01. With k = n the failure
// term vanishes: 50 * -0.52288 = -26.1439.
struct BinomialProbCase {
    int n, k;
    double log10p;
    double expected;
};

// mpmath at 50 digits from p = 10^log10p of the exact double, checked
// against scipy.stats.binom.logpmf(k, n, p) / ln 10.
const BinomialProbCase kLog10BinomialProbs[] = {
    {10, 3, -0.6989700043360187, -0.6960988580168264},
    {1000, 10, -2.0, -0.9005258147757957},
    {50, 0, -0.5228787452803376, -7.745097999287157},
    {50, 50, -0.5228787452803376, -26.14393726401688},
    {300, 150, -0.3010299956639812, -1.3369824772729617},
    {20, 1, -6.0, -4.698978255935301},
};

// Allows the given number of double epsilons relative to the expected value, with a floor at
// magnitude 1 so that an expected 0 still has room. For 64 and 456573.45 this gives about 6.5e-9.
double relTol(double expected, double ulps) {
    return ulps * 2.220446049250313e-16 * std::max(1.0, std::fabs(expected));
}

}  // namespace

TEST(LogMath, StartUpTablesAndGrowth) {
    const int before = log10TableSize();
    EXPECT_GE(before, 201);
    const int beforeF = log10TableSizeF();
    EXPECT_GE(beforeF, 201);
    // A request below the current size must neither shrink nor rebuild the table to a smaller one.
    ensureLog10Tables(100);
    EXPECT_EQ(log10TableSize(), before);
    ensureLog10Tables(1000);
    // Another test may have grown the table past 1000 already, hence the maximum. Size 1000 makes
    // 999 the last index.
    EXPECT_EQ(log10TableSize(), std::max(before, 1000));
    EXPECT_EQ(log10OfInt(999), std::log10(999.0));
    // Extended entries continue the running sum of the old ones.
    EXPECT_NEAR(log10Factorial(998) + log10OfInt(999), log10Factorial(999), 1e-9);
    ensureLog10TablesF(1000);
    EXPECT_EQ(log10TableSizeF(), std::max(beforeF, 1000));
    EXPECT_EQ(log10OfIntF(999), static_cast<float>(std::log10(999.0)));
}

TEST(LogMath, Log10OfIntAndFactorial) {
    EXPECT_EQ(log10OfInt(0), -kInf);
    EXPECT_EQ(log10OfIntF(0), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(log10OfInt(-1)));
    EXPECT_TRUE(std::isnan(log10OfIntF(-1)));
    EXPECT_TRUE(std::isnan(log10Factorial(-1)));
    EXPECT_TRUE(std::isnan(log10FactorialF(-1)));
    EXPECT_EQ(log10OfInt(100), 2.0);
    // 123456 exceeds every table size requested in these tests, so this checks the value beyond
    // the table.
    EXPECT_EQ(log10OfInt(123456), std::log10(123456.0));
    for (const auto& c : kLog10Factorials) {
        SCOPED_TRACE(c.n);
        // The table is a running sum: its error grows with n.
        EXPECT_NEAR(log10Factorial(c.n), c.expected, relTol(c.expected, 64));
        // The float result needs a relative bound: near 456573 neighbouring floats are already
        // 0.03125 apart.
        EXPECT_NEAR(log10FactorialF(c.n), c.expected, 1e-6 * std::max(1.0, c.expected));
    }
}

TEST(LogMath, Log10Binomial) {
    for (const auto& c : kLog10Binomials) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.k);
        // The tolerance follows log10(n!) and not the result, because a small difference of large
        // factorial logs inherits their error. For C(100000, 3) the result is 14.2 but the
        // factorial log is 456573, which allows about 4.6e-7.
        EXPECT_NEAR(log10Binomial(c.n, c.k), c.expected, 1e-12 * std::max(1.0, log10Factorial(c.n)));
        EXPECT_NEAR(log10BinomialF(c.n, c.k), c.expected, 2e-6 * std::max(1.0f, log10FactorialF(c.n)));
    }
    EXPECT_EQ(log10Binomial(5, 0), 0.0);
    // Invalid arguments give NaN, not the -inf of a zero count. The pair {-3, -4} has k below n,
    // and {-1, 0} has a valid k, so n itself must be checked too.
    for (auto nk : {std::pair<int, int>{5, 6}, {5, -1}, {-3, -4}, {-1, 0}}) {
        EXPECT_TRUE(std::isnan(log10Binomial(nk.first, nk.second)));
        EXPECT_TRUE(std::isnan(log10BinomialF(nk.first, nk.second)));
    }
}

TEST(LogMath, Log10BinomialProb) {
    for (const auto& c : kLog10BinomialProbs) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.k << " " << c.log10p);
        EXPECT_NEAR(log10BinomialProb(c.n, c.k, c.log10p), c.expected, 1e-10 * std::max(1.0, std::fabs(c.expected)));
        // The float factorial table carries float rounding of log10(n!).
        EXPECT_NEAR(log10BinomialProbF(c.n, c.k, static_cast<float>(c.log10p)), c.expected,
                    1e-6 * (1 + log10Factorial(c.n)));
    }
    // Just above probability 1 by rounding: the failure term counts as 0.
    EXPECT_NEAR(log10BinomialProb(10, 3, 0.5e-18), log10Binomial(10, 3), 1e-12);
    EXPECT_NEAR(log10BinomialProbF(10, 3, 0.5e-18f), log10BinomialF(10, 3), 1e-5);
    // The accepted overshoot ends between 0.5e-18 and 2e-18. 10^2e-18 already rounds to 1 in
    // double, so the excess shows only in the log.
    EXPECT_TRUE(std::isnan(log10BinomialProb(10, 3, 2e-18)));
    EXPECT_TRUE(std::isnan(log10BinomialProbF(10, 3, 2e-18f)));
    // p = 1 exactly: k = n multiplies 0 by -inf; any other k is impossible.
    EXPECT_TRUE(std::isnan(log10BinomialProb(10, 10, 0.0)));
    // Three successes add 3 * 0, while the seven failures of probability 0 add 7 * -inf.
    EXPECT_EQ(log10BinomialProb(10, 3, 0.0), -kInf);
    EXPECT_TRUE(std::isnan(log10BinomialProb(10, 11, -0.3)));
}

TEST(LogMath, Log10SumLog10) {
    // With all terms zero the maximum is -inf, and shifting by it would compute -inf - -inf = NaN;
    // the sum must still be -inf.
    const std::vector<double> inf2 = {-kInf, -kInf};
    EXPECT_EQ(log10SumLog10(inf2.data(), inf2.data() + 2), -kInf);
    const std::vector<double> zeros = {0.0, 0.0};
    EXPECT_DOUBLE_EQ(log10SumLog10(zeros, 0), kLog10Two);
    // An empty range sums to 0, whose log10 is -inf.
    EXPECT_EQ(log10SumLog10(zeros.data(), zeros.data()), -kInf);

    const std::vector<double> v = {-400.0, -1.0, -2.0, -kInf, -3.5};
    // log10(0.1 + 0.01 + 10^-3.5); 10^-400 underflows to nothing.
    const double tail = std::log10(0.1 + 0.01 + std::pow(10.0, -3.5));
    EXPECT_NEAR(log10SumLog10(v, 0), tail, 1e-15);
    // The index range is half-open: 1 to 3 takes -1 and -2, that is 0.1 + 0.01 = 0.11.
    EXPECT_NEAR(log10SumLog10(v, 1, 3), std::log10(0.11), 1e-15);
    EXPECT_NEAR(log10SumLog10(v, 2), std::log10(0.01 + std::pow(10.0, -3.5)), 1e-15);
    EXPECT_EQ(log10SumLog10(v, 3, 4), -kInf);
    // Large magnitudes stay exact thanks to the shift by the maximum.
    const std::vector<double> big = {-1000.0, -1000.0};
    // Without the shift both 10^-1000 would underflow to 0 and the result would be -inf.
    EXPECT_NEAR(log10SumLog10(big, 0), -1000.0 + kLog10Two, 1e-12);
    // An end past the five entries throws, and so does a start after the end.
    EXPECT_THROW(log10SumLog10(v, 3, 6), InvalidArgument);
    EXPECT_THROW(log10SumLog10(v, 4, 3), InvalidArgument);
    // The NaN sits between ordinary values, so a search for the maximum that skips it would lose
    // it.
    const std::vector<double> withNan = {-1.0, std::nan(""), -2.0};
    EXPECT_TRUE(std::isnan(log10SumLog10(withNan, 0)));

    const std::vector<float> vf = {-1.0f, -2.0f, -std::numeric_limits<float>::infinity()};
    EXPECT_NEAR(log10SumLog10F(vf, 0), std::log10(0.11), 1e-6);
    EXPECT_NEAR(log10SumLog10F(vf, 1, 2), -2.0, 1e-6);
    EXPECT_NEAR(log10SumLog10F(vf.data(), vf.data() + 2), std::log10(0.11), 1e-6);
}

TEST(LogMath, ApproxLog10SumEdges) {
    for (double x : {0.0, -3.25, 17.0}) {
        // Adding a zero probability returns the other operand bit for bit, on either side.
        EXPECT_EQ(approxLog10Sum(-kInf, x), x);
        EXPECT_EQ(approxLog10Sum(x, -kInf), x);
        EXPECT_EQ(approxLog10SumF(-INFINITY, static_cast<float>(x)), static_cast<float>(x));
    }
    EXPECT_EQ(approxLog10Sum(-kInf, -kInf), -kInf);
    EXPECT_DOUBLE_EQ(approxLog10Sum(0.0, 0.0), kLog10Two);
    EXPECT_FLOAT_EQ(approxLog10SumF(0.0f, 0.0f), static_cast<float>(kLog10Two));
    // From a gap of 8 the smaller term is dropped altogether, whichever side it is on. Just below,
    // 7.99998 / 1e-4 = 79999.8 still rounds to entry 80000.
    EXPECT_EQ(approxLog10Sum(0.0, -8.0), 0.0);
    EXPECT_EQ(approxLog10Sum(-8.0, 0.0), 0.0);
    EXPECT_EQ(approxLog10SumF(0.0f, -8.0f), 0.0f);
    // 7.99998 rounds to the last entry, log10(1 + 10^-8).
    EXPECT_DOUBLE_EQ(approxLog10Sum(0.0, -7.99998), std::log10(1.0 + 1e-8));
    EXPECT_GT(approxLog10Sum(0.0, -7.99998), 0.0);
    // A NaN never indexes the table.
    EXPECT_TRUE(std::isnan(approxLog10Sum(std::nan(""), 1.0)));
    EXPECT_TRUE(std::isnan(approxLog10Sum(1.0, std::nan(""))));
    EXPECT_TRUE(std::isnan(approxLog10SumF(NAN, 1.0f)));
    // The gap kInf - kInf is NaN, so two equal infinities cannot be answered from their
    // difference.
    EXPECT_EQ(approxLog10Sum(kInf, kInf), kInf);
    EXPECT_EQ(approxLog10Sum(kInf, 3.0), kInf);
}

TEST(LogMath, ApproxLog10SumAccuracy) {
    // The table step of 1e-4 in the difference bounds the error by
    // 0.5e-4 * max |d/dd log10(1 + 10^-d)| = 2.5e-5.
    double worst = 0, worstF = 0;
    // The gap runs to about 9, past the cutoff at 8, where dropping the smaller term costs at most
    // log10(1 + 10^-8), about 4.3e-9.
    for (int i = 0; i <= 90000; i += 7) {
        double d = i * 1e-4 + 0.3e-5;
        double hi = -2.5;
        double exact = hi + std::log10(1.0 + std::pow(10.0, -d));
        worst = std::max(worst, std::fabs(approxLog10Sum(hi, hi - d) - exact));
        worst = std::max(worst, std::fabs(approxLog10Sum(hi - d, hi) - exact));
        float af = approxLog10SumF(static_cast<float>(hi), static_cast<float>(hi - d));
        worstF = std::max(worstF, std::fabs(static_cast<double>(af) - exact));
    }
    EXPECT_LT(worst, 2.6e-5);
    EXPECT_LT(worstF, 3e-5);
    const double three = approxLog10Sum(-1.0, -2.0, -3.0);
    // The three-argument form adds the last two first; exact equality holds only for that
    // grouping, since each lookup rounds.
    EXPECT_EQ(three, approxLog10Sum(-1.0, approxLog10Sum(-2.0, -3.0)));
    // Two lookups, each off by up to 2.5e-5, add up to 5e-5.
    EXPECT_NEAR(three, std::log10(0.111), 5e-5);
    EXPECT_NEAR(approxLog10SumF(-1.0f, -2.0f, -3.0f), std::log10(0.111), 6e-5);
}

// The first flag keeps the output in log10 instead of plain probabilities. With the second also
// set, the values are only shifted so that the largest becomes 0, and they need not sum to 1.
TEST(LogMath, NormalizeLog10Probs) {
    std::vector<double> v = {-1.0, -2.0};
    normalizeLog10Probs(v, true, false);
    EXPECT_NEAR(std::pow(10.0, v[0]) + std::pow(10.0, v[1]), 1.0, 1e-15);
    EXPECT_NEAR(v[0] - v[1], 1.0, 1e-15);

    v = {-1.0, -2.0};
    normalizeLog10Probs(v, true, true);
    EXPECT_EQ(v, (std::vector<double>{0.0, -1.0}));

    v = {-1.0, -2.0, -kInf};
    normalizeLog10Probs(v.data(), v.data() + v.size(), false, false);
    // 0.1 / (0.1 + 0.01) = 10/11; the -inf entry adds nothing and comes out as exactly 0.
    EXPECT_NEAR(v[0], 10.0 / 11.0, 1e-15);
    EXPECT_NEAR(v[1], 1.0 / 11.0, 1e-15);
    EXPECT_EQ(v[2], 0.0);

    // A total of zero cannot be normalized, so every entry becomes NaN in both output forms.
    v = {-kInf, -kInf};
    normalizeLog10Probs(v, true, false);
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]));
    v = {-kInf, -kInf};
    normalizeLog10Probs(v, false, false);
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]));

    std::vector<double> empty;
    normalizeLog10Probs(empty, true, false);
    EXPECT_TRUE(empty.empty());

    // 10^-301 is far below the float range, so the values must be shifted by their maximum before
    // leaving log space: 1, 0.1 and 0.01 give 100/111 for the first.
    std::vector<float> f = {-301.0f, -302.0f, -303.0f};
    normalizeLog10ProbsF(f, false, false);
    EXPECT_NEAR(f[0] + f[1] + f[2], 1.0f, 1e-6);
    EXPECT_NEAR(f[0], 100.0 / 111.0, 1e-6);
    f = {-1.0f, -2.0f};
    normalizeLog10ProbsF(f.data(), f.data() + 2, true, true);
    EXPECT_EQ(f, (std::vector<float>{0.0f, -1.0f}));
}

TEST(LogMath, LookupsStayValidWhileTablesGrow) {
    // Growth belongs in init, but a late one must not corrupt readers.
    std::atomic<bool> done{false};
    // Readers only count mismatches here; the main thread asserts on the total after joining them.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Indices up to 4995 fall both inside and beyond the table until growth reaches
                // them, so readers exercise both paths.
                for (int n = 0; n < 5000; n += 37) {
                    int sign;
                    // lgamma_r returns the sign through its argument, whereas plain lgamma may
                    // write the global signgam, which the readers would race on.
                    double expected = lgamma_r(n + 1.0, &sign) / std::log(10.0);
                    if (std::fabs(log10Factorial(n) - expected) > 1e-8 * std::max(1.0, expected)) ++bad;
                    if (n > 0 && log10OfInt(n) != std::log10(static_cast<double>(n))) ++bad;
                }
            }
        });
    }
    for (int n = 1200; n <= 5000; n += 200) ensureLog10Tables(n);
    // The flag must be set before the joins, because the readers loop until they see it.
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(log10TableSize(), 5000);
}
