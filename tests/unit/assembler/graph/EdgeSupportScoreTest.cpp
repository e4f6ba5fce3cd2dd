// digamma and the edge support score against scipy (generated tables), their
// exact edge cases, and the rounding of error rates to whole Phred values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "algo/assembler/graph/EdgeSupportScore.h"
#include "../EdgeSupportScoreCases.h"

namespace GRAPH {
// Prints a rounded rate in failure messages for the tests below, which check digamma, the score
// built on it and the rounding that supplies its error rate. GoogleTest finds this function
// through the namespace of its argument, so it has to stay in GRAPH. The tests go from digamma
// over the score to the rounding, and the last one feeds rounded rates back into the score.
void PrintTo(const PhredRate& r, std::ostream* os) {
    // Indexed by the numeric value of the kind, so the names must keep the order of the
    // enumerators.
    const char* kinds[] = {"Rounded", "Zero", "Unusable"};
    *os << kinds[int(r.kind)] << " phred " << r.phred << " p " << r.p;
}
}  // namespace GRAPH

namespace {

using GRAPH::PhredRate;
using GRAPH::PhredRateKind;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Computes 10^(-q/10) through exp, so q = 30 gives 0.001. Keep the order of the factors: another
// order can change the last bit, and rounded rates are also checked for exact equality.
double phredP(int q) { return std::exp(-q * 2.302585092994046 * 0.1); }

// The tolerance is relative for values above 1 in size and absolute below, so results near zero do
// not demand an impossible precision.
TEST(EdgeSupportScore, DigammaMatchesScipy) {
    for (const auto& c : kDigammaCases)
        EXPECT_NEAR(GRAPH::digamma(c.x), c.expected, 1e-12 * std::fmax(1, std::fabs(c.expected))) << c.x;
}

// For 5e-324 the quotient 1 / x overflows to infinity. Both sides are then negative infinity,
// which still compares equal.
TEST(EdgeSupportScore, DigammaExactValues) {
    struct {
        double x, expected, tolerance;
    } cases[] = {
        {1, -0.5772156649015329, 1e-12},
        {0.5, -1.9635100260214235, 1e-12},
        {49, 3.8815815101626, 1e-12},
    };
    for (const auto& c : cases) EXPECT_NEAR(GRAPH::digamma(c.x), c.expected, c.tolerance) << c.x;
    // 1e-5 and below take the two-term form -γ - 1/x; just above, the
    // recurrence adds ψ's next term, about ζ(2) x = 1.6e-5.
    for (double x : {1e-5, 1e-9, 5e-324}) EXPECT_EQ(GRAPH::digamma(x), -0.5772156649015329 - 1 / x) << x;
    const double above = 1.00001e-5;
    EXPECT_NEAR(GRAPH::digamma(above) - (-0.5772156649015329 - 1 / above), 1.6449e-5, 1e-8);
    // The series from 49 on: ln x - 1/(2x) - 1/(12x²) + 1/(120x⁴) - 1/(252x⁶).
    const double e = 1.0 / (49.0 * 49.0);
    // With e = 1/x², the terms e / 12, e² / 120 and e³ / 252 are the last three of the series, and
    // 1/98 is 1/(2x).
    EXPECT_DOUBLE_EQ(GRAPH::digamma(49),
                     std::log(49.0) - 1.0 / 98 - e / 12 + e * e / 120 - e * e * e / 252);
    // Below 49 each step down is one recurrence ψ(x) = ψ(x + 1) - 1/x.
    EXPECT_EQ(GRAPH::digamma(48), GRAPH::digamma(49) - 1.0 / 48);
    EXPECT_EQ(GRAPH::digamma(kInf), kInf);
}

// NaN belongs in the list because a check written as x <= 0 would let it pass. Negative zero must
// fail like zero. The pattern is a regular expression matched against stderr, hence the escaped
// dot.
TEST(EdgeSupportScoreDeathTest, DigammaNeedsPositiveArgument) {
    for (double x : {0.0, -0.0, -1e-300, -1.0, -2.5, kNaN, -kInf})
        EXPECT_DEATH(GRAPH::digamma(x), "x > 0\\.") << x;
}

// A negative count ends in digamma's own check, as the message shows. A count of 0 is accepted and
// -1 is already refused, in either position.
TEST(EdgeSupportScoreDeathTest, NegativeCountsFailDigamma) {
    struct {
        int others, own;
    } cases[] = {{-1, 3}, {4, -1}, {-7, 0}, {0, -2}};
    for (const auto& c : cases)
        EXPECT_DEATH(GRAPH::edgeSupportScore(c.others, c.own, 0.001), "x > 0\\.") << c.others << " " << c.own;
}

TEST(EdgeSupportScore, MatchesScipyOverGrid) {
    for (const auto& c : kScoreCases) {
        // Turns the table's Phred value into a rate and back. The two assertions stop the test if
        // the round trip changes it, since the score would then be compared with an entry for
        // another rate.
        const PhredRate rate = GRAPH::roundErrorRateToPhred(std::pow(10.0, -c.phred / 10.0));
        ASSERT_EQ(rate.kind, PhredRateKind::Rounded) << c.phred;
        ASSERT_EQ(rate.phred, c.phred);
        const double got = GRAPH::edgeSupportScore(c.others, c.own, rate.p);
        EXPECT_NEAR(got, c.expected, 1e-9 * std::fmax(1, std::fabs(c.expected)))
            << "others " << c.others << " own " << c.own << " phred " << c.phred;
    }
}

// The expected values have four decimals, and 5e-5 is half a unit of the last one.
TEST(EdgeSupportScore, WorkedValues) {
    struct {
        int others, own;
        double expected;
    } cases[] = {{10, 10, 23.4005}, {20, 1, 0.3239}, {0, 5, 14.2194}};
    for (const auto& c : cases)
        EXPECT_NEAR(GRAPH::edgeSupportScore(c.others, c.own, 0.001), c.expected, 5e-5) << c.others << " " << c.own;
}

// With own at 0 the error rate drops out and log10(1 / (others + 1)) remains. Five others give
// log10(1/6), about -0.77815, at each rate listed, and no others give exactly 0.
TEST(EdgeSupportScore, OwnZeroLeavesOnlyTheBeta) {
    for (double p : {1e-9, 0.001, phredP(30), 0.1, 0.5, 0.75}) {
        EXPECT_EQ(GRAPH::edgeSupportScore(0, 0, p), 0.0) << p;
        EXPECT_NEAR(GRAPH::edgeSupportScore(5, 0, p), std::log10(1.0 / 6), 1e-12) << p;
        EXPECT_NEAR(GRAPH::edgeSupportScore(5, 0, p), -0.77815, 5e-6) << p;
    }
}

// At rate 0 an error cannot explain even one own read, so the score is infinite. With own at 0 the
// result is NaN, for which an ordered comparison with a threshold is false.
TEST(EdgeSupportScore, ZeroErrorRate) {
    for (int others : {0, 1, 10, 1000}) {
        for (int own : {1, 20}) EXPECT_EQ(GRAPH::edgeSupportScore(others, own, 0), kInf) << others << " " << own;
        EXPECT_TRUE(std::isnan(GRAPH::edgeSupportScore(others, 0, 0))) << others;
    }
}

TEST(EdgeSupportScore, RoundingToPhred) {
    // Zero is a kind of its own, apart from Unusable, so a caller can tell a rate of exactly 0
    // from one that gives no valid p.
    const PhredRate zero{PhredRateKind::Zero, 0, 0.0};
    const PhredRate unusable{PhredRateKind::Unusable, 0, kNaN};
    auto rounded = [](int q) { return PhredRate{PhredRateKind::Rounded, q, phredP(q)}; };
    struct {
        double rate;
        PhredRate expected;
    } cases[] = {
        {0.001, rounded(30)},
        {0.0011, rounded(30)},    // 29.59 rounds up
        {0.00126, rounded(29)},   // 29.00
        {0.01, rounded(20)},
        {0.5, rounded(3)},
        {0.8912, rounded(1)},     // 0.50004 rounds up to 1
        {1e-300, rounded(3000)},
        {5e-324, rounded(3233)},  // the smallest positive double
        {0.0, zero},
        {-0.0, zero},
        {0.8913, unusable},       // 0.49995 rounds to 0: p would be 1
        {0.95, unusable},
        {1.0, unusable},
        {1.5, unusable},          // negative Phred: p > 1
        {1e300, unusable},
        {kInf, unusable},
        {-0.001, unusable},
        {-kInf, unusable},
        {kNaN, unusable},
    };
    for (const auto& c : cases) {
        const PhredRate got = GRAPH::roundErrorRateToPhred(c.rate);
        // Expected and actual p are both NaN in the unusable rows, so the equality of PhredRate
        // must accept that pair. The NaN itself is checked separately below.
        EXPECT_EQ(got, c.expected) << c.rate;
        if (got.kind == PhredRateKind::Unusable) {
            EXPECT_TRUE(std::isnan(got.p)) << c.rate;
        }
        if (got.kind == PhredRateKind::Rounded) {
            // Matters most for 5e-324: Phred 3233 gives a p at the very bottom of the double
            // range, and it must not underflow to 0.
            EXPECT_GT(got.p, 0.0) << c.rate;
        }
    }
    EXPECT_EQ(GRAPH::roundErrorRateToPhred(0.001).p, std::exp(-30 * 2.302585092994046 * 0.1));
}

// Whatever rate the caller derives, a rate the rounding calls usable gives a
// number for every pair of counts.
TEST(EdgeSupportScore, UsableRatesGiveNumbers) {
    int usable = 0;
    // Steps of 7 percent from 1e-12 up to 2 give 419 rates, of which about 407 lie below the limit
    // near 0.8912.
    for (double rate = 1e-12; rate < 2; rate *= 1.07) {
        const PhredRate r = GRAPH::roundErrorRateToPhred(rate);
        if (r.kind != PhredRateKind::Rounded) {
            // A refused rate must lie near or above that limit, so the rounding cannot pass this
            // test by rejecting small rates.
            EXPECT_GT(rate, 0.89) << rate;
            continue;
        }
        ++usable;
        EXPECT_GT(r.p, 0.0);
        EXPECT_LT(r.p, 1.0);
        for (int others : {0, 1, 7, 100})
            for (int own : {0, 1, 7, 100})
                EXPECT_TRUE(std::isfinite(GRAPH::edgeSupportScore(others, own, r.p)))
                    << rate << " " << others << " " << own;
    }
    // Guards against a loop that skips nearly everything and so checks nothing.
    EXPECT_GT(usable, 400);
}

}  // namespace
