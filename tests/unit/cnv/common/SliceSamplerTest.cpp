#include "algo/cnv/common/SliceSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SliceSamplerTest, SeededGeneratorGivesTheKnownDoubles) {
    JavaUtil::Random rng(42);
    EXPECT_EQ(rng.nextDouble(), 0.7275636800328681);
    EXPECT_EQ(rng.nextDouble(), 0.6832234717598454);
    EXPECT_EQ(rng.nextDouble(), 0.30871945533265976);
}

TEST(SliceSamplerTest, ExponentialTableIsThePartialSumsOfTheLn2Series) {
    int n = 0;
    const double* q = exponentialSaTable(n);
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 19);
    EXPECT_EQ(q[0], 0.6931471805599453);
    long double sum = 0, term = 1;
    for (int k = 1; k <= n; ++k) {
        term *= std::log(2.0L) / k;
        sum += term;
        EXPECT_NEAR(q[k - 1], static_cast<double>(sum), 4e-16) << k;
        if (k < n) {
            EXPECT_LT(q[k - 1], 1.0) << k;
        }
    }
    EXPECT_TRUE(q[n - 1] >= 1.0 || n == 19);
}

TEST(SliceSamplerTest, ExponentialMeanWithinOnePercent) {
    for (double mu : {1.0, 0.25, 7.5}) {
        JavaUtil::Random rng(42);
        const int n = 200000;
        double sum = 0, minimum = kInf;
        for (int i = 0; i < n; ++i) {
            const double x = sampleExponential(mu, rng);
            sum += x;
            minimum = std::min(minimum, x);
        }
        EXPECT_NEAR(sum / n, mu, 0.01 * mu) << mu;
        EXPECT_GE(minimum, 0) << mu;
    }
}

struct Traced {
    std::function<double(double)> f;
    std::vector<double> calls;
    LogDensity fn() {
        return [this](double x) {
            calls.push_back(x);
            return f(x);
        };
    }
};

TEST(SliceSamplerTest, StartOutsideTheIntervalIsMovedInwards) {
    struct Case {
        double x0, expected;
    } cases[] = {{-3, 1 + 1e-10}, {1, 1 + 1e-10}, {9, 4 - 1e-10}, {4, 4 - 1e-10}};
    for (const Case& c : cases) {
        Traced t{[](double x) { return -x; }, {}};
        JavaUtil::Random rng(42);
        const double x = sliceSample(rng, t.fn(), 1, 4, c.x0, 0.5);
        ASSERT_FALSE(t.calls.empty());
        EXPECT_EQ(t.calls[0], c.expected) << c.x0;
        EXPECT_GE(x, 1 + 1e-10);
        EXPECT_LE(x, 4 - 1e-10);
    }
}

TEST(SliceSamplerTest, ZeroWidthKeepsTheStart) {
    Traced t{[](double x) { return -x * x; }, {}};
    JavaUtil::Random rng(42);
    EXPECT_EQ(sliceSample(rng, t.fn(), -5, 5, 0.75, 0), 0.75);
    // L = R = x0: f(x0), f(L), f(R), sixteen doublings that cannot widen, then
    // the accepted first proposal x0; every call is at x0.
    EXPECT_EQ(t.calls, std::vector<double>(20, 0.75));
}

TEST(SliceSamplerTest, HundredRejectionsEndWithTheUnevaluatedProposal) {
    // No proposal can beat a level of -infinity: every shrinkage step is
    // rejected. (A density finite only at x0 would accept x0 once the interval
    // has shrunk onto it.)
    Traced t{[](double) { return -kInf; }, {}};
    JavaUtil::Random rng(42);
    const double x = sliceSample(rng, t.fn(), 0, 1, 0.5, 0.2);
    // f(x0), f(L), f(R), no doubling, then 100 rejected proposals.
    EXPECT_EQ(t.calls.size(), 103u);
    EXPECT_GE(x, 1e-10);
    EXPECT_LE(x, 1 - 1e-10);
    // Every draw of the generator is spent as the steps say: the level, U,
    // and 101 proposals.
    JavaUtil::Random replay(42);
    sampleExponential(1, replay);
    for (int i = 0; i < 102; ++i) replay.nextDouble();
    EXPECT_EQ(rng.state(), replay.state());
}

TEST(SliceSamplerTest, DoublingStopsAfterSixteen) {
    // A flat density on a wide interval keeps every doubling inside it.
    Traced t{[](double) { return 0.0; }, {}};
    JavaUtil::Random rng(42);
    sliceSample(rng, t.fn(), -1e9, 1e9, 0, 1);
    // f(x0), f(L), f(R), 16 doublings, one accepted proposal.
    EXPECT_EQ(t.calls.size(), 20u);
}

TEST(SliceSamplerTest, NanStartGivesNan) {
    Traced t{[](double x) { return -x * x; }, {}};
    JavaUtil::Random rng(42);
    EXPECT_TRUE(std::isnan(sliceSample(rng, t.fn(), -1, 1, std::nan(""), 0.5)));
    JavaUtil::Random rng2(42);
    EXPECT_TRUE(std::isnan(sliceSample(rng2, t.fn(), -1, 1, 0.2, std::nan(""))));
}

TEST(SliceSamplerTest, EmptyDensityThrows) {
    JavaUtil::Random rng(42);
    EXPECT_THROW(sliceSample(rng, LogDensity(), 0, 1, 0.5, 0.1), std::bad_function_call);
}

TEST(SliceSamplerTest, DensityExceptionsPassThrough) {
    JavaUtil::Random rng(42);
    LogDensity f = [](double) -> double { throw std::runtime_error("bad"); };
    EXPECT_THROW(sliceSample(rng, f, 0, 1, 0.5, 0.1), std::runtime_error);
}

TEST(SliceSamplerTest, DrawsStayInsideAndRepeat) {
    LogDensity f = [](double x) { return std::log(x) + 4 * std::log1p(-x); };
    JavaUtil::Random a(42), b(42);
    double xa = 0.5, xb = 0.5;
    for (int i = 0; i < 500; ++i) {
        xa = sliceSample(a, f, 0, 1, xa, 0.2);
        xb = sliceSample(b, f, 0, 1, xb, 0.2);
        ASSERT_EQ(xa, xb);
        ASSERT_GT(xa, 0);
        ASSERT_LT(xa, 1);
    }
}

TEST(SliceSamplerTest, WidthFromCurvature) {
    struct Case {
        const char* what;
        std::function<double(double)> f;
        double x, expected, tolerance;
    } cases[] = {
        {"gaussian sd 0.3", [](double x) { return -0.5 * (x - 1) * (x - 1) / 0.09; }, 1.2, 0.3, 0.3e-4},
        {"gaussian sd 4", [](double x) { return -0.5 * (x + 2) * (x + 2) / 16; }, -5, 4, 4e-4},
        {"flat", [](double) { return 3.0; }, -2.5, 0.25, 0},
        {"convex", [](double x) { return x * x; }, 4, 0.4, 0},
        {"at zero the width is zero", [](double x) { return -x * x; }, 0, 0, 0},
    };
    // Gaussian widths to 1e-4 relative: a second difference over h = 1e-6
    // carries that much rounding.
    for (const auto& c : cases) EXPECT_NEAR(estimateSliceWidth(c.f, c.x), c.expected, c.tolerance) << c.what;
}

TEST(SliceSamplerTest, WidthEvaluatesPlusCentreMinus) {
    Traced t{[](double x) { return -x * x; }, {}};
    estimateSliceWidth(t.fn(), 3);
    ASSERT_EQ(t.calls.size(), 3u);
    EXPECT_GT(t.calls[0], 3);
    EXPECT_EQ(t.calls[1], 3);
    EXPECT_LT(t.calls[2], 3);
}

}  // namespace
