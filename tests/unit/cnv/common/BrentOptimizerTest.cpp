/*
 * Checks a one-dimensional Brent search by the points at which it calls its objective as well as
 * by the pair it returns, the point first and the value second. Most searches go through a
 * recording wrapper whose list of points gives the call count, the order of calls and the starting
 * point. Exact comparison is used where two searches must take the same path or where the returned
 * value must be one the objective gave, and tolerances where only the location of the optimum is
 * approximate. The rest covers the golden-section constant, the one-ulp comparison, exceptions
 * thrown by the objective and the settings of the shared instance.
 */
#include "algo/cnv/common/BrentOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Copying the bytes with memcpy reads the representation without breaking aliasing rules, and
// comparing the integers also tells apart values that == treats as equal, such as 0.0 and -0.0.
uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST(BrentOptimizerTest, GoldenFractionIsTheSinglePrecisionValue) {
    // The low 29 bits are zero because a float has 23 fraction bits against 52 in a double.
    // Computing the constant in double precision would fill them and move the points the search
    // visits.
    EXPECT_EQ(bits(BrentOptimizer::kGolden), 0x3FD8722180000000ULL);
    EXPECT_EQ(BrentOptimizer::kGolden, static_cast<double>(0.381966f));
    EXPECT_NE(BrentOptimizer::kGolden, (3 - std::sqrt(5.0)) / 2);
}

TEST(BrentOptimizerTest, OneUlpEquality) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double one = 1.0, next = std::nextafter(1.0, 2.0), next2 = std::nextafter(next, 2.0);
    struct Case {
        double a, b;
        // The two zeros count as one value, so -tiny and tiny are two steps apart and unequal,
        // while either one is a single step from both 0.0 and -0.0. Likewise 1.0 equals its direct
        // neighbour but not the one after it.
        bool equal;
    } cases[] = {
        {0.0, -0.0, true},  {-0.0, 0.0, true},   {0.0, tiny, true},     {-tiny, 0.0, true},
        {-tiny, -0.0, true}, {-0.0, tiny, true},  {-tiny, tiny, false},  {tiny, 2 * tiny, true},
        {-tiny, 2 * tiny, false}, {one, next, true}, {next, one, true}, {one, next2, false},
        {-one, -next, true}, {-one, one, false}, {5.0, 5.0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(equalWithinOneUlp(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// Wraps an objective and records its arguments in call order. The function returned by fn() holds
// a pointer to this object, so the object must stay alive and in place while that function is
// used.
struct Counted {
    std::function<double(double)> f;
    std::vector<double> points;
    std::function<double(double)> fn() {
        return [this](double x) {
            points.push_back(x);
            return f(x);
        };
    }
};

TEST(BrentOptimizerTest, FindsTheQuadraticMinimumAndReportsTheObjectiveValue) {
    Counted c{[](double x) { return (x - 2) * (x - 2) + 1; }, {}};
    auto r = BrentOptimizer(1000, 1e-10, 1e-12).optimize(c.fn(), true, 0, 5, 1);
    EXPECT_NEAR(r.first, 2, 1e-6);
    // Exact equality holds only if the value belongs to the very point returned, not to a
    // neighbouring point of the search.
    EXPECT_EQ(r.second, (r.first - 2) * (r.first - 2) + 1);
    EXPECT_EQ(c.points.front(), 1);
}

TEST(BrentOptimizerTest, MaximisingReturnsTheObjectivesOwnValue) {
    auto f = [](double x) { return -(x - 0.3) * (x - 0.3) - 7; };
    auto r = BrentOptimizer::shared().optimize(f, false, 0, 1, 0.9);
    EXPECT_NEAR(r.first, 0.3, 2e-3);
    // The maximum is -7. If the search negated the objective internally and returned that negated
    // value, the result would be near +7 and fail here.
    EXPECT_LT(r.second, -7 + 1e-9);
    EXPECT_EQ(r.second, f(r.first));
}

TEST(BrentOptimizerTest, ReversedBoundsGiveTheSameSearch) {
    for (double start : {0.1, 1.7, 4.9}) {
        Counted a{[](double x) { return std::sin(3 * x) + x / 4; }, {}};
        // The copy is made before fn() is called, so each wrapper records into its own list and
        // both lists start empty.
        Counted b = a;
        auto ra = BrentOptimizer(50, 1e-6, 1e-9).optimize(a.fn(), false, 0, 5, start);
        auto rb = BrentOptimizer(50, 1e-6, 1e-9).optimize(b.fn(), false, 5, 0, start);
        EXPECT_EQ(ra, rb) << start;
        EXPECT_EQ(a.points, b.points) << start;
    }
}

TEST(BrentOptimizerTest, MaximisingFAndMinimisingMinusFVisitTheSamePoints) {
    // The maximum lies at 2 / (2 + 6) = 0.25. The bounds below stay 1e-6 away from 0 and 1, where
    // one of the logarithms becomes minus infinity.
    Counted a{[](double x) { return std::log(x) * 2 + std::log1p(-x) * 6; }, {}};
    Counted b{[](double x) { return -(std::log(x) * 2 + std::log1p(-x) * 6); }, {}};
    auto ra = BrentOptimizer::shared().optimize(a.fn(), false, 1e-6, 1 - 1e-6, 0.5);
    auto rb = BrentOptimizer::shared().optimize(b.fn(), true, 1e-6, 1 - 1e-6, 0.5);
    EXPECT_EQ(a.points, b.points);
    EXPECT_EQ(ra.first, rb.first);
    // Changing the sign of a double is exact, so no tolerance is needed.
    EXPECT_EQ(ra.second, -rb.second);
}

// {maxIterations, lower, upper, start, expected calls, expected point}
TEST(BrentOptimizerTest, CallCountsAndEdgeSearches) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<double(double)> f;
        bool minimize;
        int maxIterations;
        double lower, upper, start;
        int calls;      // exact, or -1: at most maxIterations + 1
        double point;   // NaN: not checked
    } cases[] = {
        {"constant keeps the start", [](double) { return 4.0; }, false, 1000, 0, 10, 3, -1, 3},
        {"lower equals upper: one call", [](double x) { return x * x; }, true, 1000, 2, 2, 2, 1, 2},
        {"one iteration: two calls, start on a tie", [](double) { return 1.0; }, true, 1, 0, 1, 0.5, 2, 0.5},
        {"one iteration: the better second point", [](double x) { return x; }, true, 1, 0, 1, 0.5, 2, nan},
        {"cap reached on a tight tolerance", [](double x) { return std::sin(40 * x); }, true, 5, 0, 3, 1, 6, nan},
    };
    for (const Case& c : cases) {
        Counted cf{c.f, {}};
        auto r = BrentOptimizer(c.maxIterations, 1e-12, 1e-14).optimize(cf.fn(), c.minimize, c.lower, c.upper, c.start);
        if (c.calls >= 0) {
            EXPECT_EQ(static_cast<int>(cf.points.size()), c.calls) << c.what;
        }
        EXPECT_LE(static_cast<int>(cf.points.size()), c.maxIterations + 1) << c.what;
        if (!std::isnan(c.point)) {
            EXPECT_EQ(r.first, c.point) << c.what;
        }
        // Calls the plain function rather than the recording wrapper, so the check adds nothing to
        // the counted calls.
        EXPECT_EQ(r.second, c.f(r.first)) << c.what;
    }
}

TEST(BrentOptimizerTest, OneIterationReturnsTheBetterOfTheTwoPoints) {
    Counted c{[](double x) { return x; }, {}};
    auto r = BrentOptimizer(1, 0.001, 0.001).optimize(c.fn(), true, 0, 1, 0.5);
    ASSERT_EQ(c.points.size(), 2u);
    EXPECT_LT(c.points[1], 0.5);
    EXPECT_EQ(r.first, c.points[1]);
}

TEST(BrentOptimizerTest, TheResultIsTheBestPointEvaluated) {
    Counted c{[](double x) { return std::cos(5 * x) + 0.1 * x; }, {}};
    auto r = BrentOptimizer(30, 1e-8, 1e-10).optimize(c.fn(), true, -3, 3, 0.2);
    // The cosine gives several local minima in [-3, 3], so the global one is not demanded, only
    // that no visited point beats the result.
    for (double p : c.points) EXPECT_LE(r.second, c.f(p));
}

TEST(BrentOptimizerTest, EmptyObjectiveThrowsBeforeAnyCall) {
    std::function<double(double)> empty;
    // Calling an empty std::function throws std::bad_function_call, and the search must let it
    // reach the caller.
    EXPECT_THROW(BrentOptimizer::shared().optimize(empty, true, 0, 1, 0.5), std::bad_function_call);
}

TEST(BrentOptimizerTest, ObjectiveExceptionsPassThrough) {
    auto f = [](double) -> double { throw std::runtime_error("boom"); };
    EXPECT_THROW(BrentOptimizer::shared().optimize(f, true, 0, 1, 0.5), std::runtime_error);
}

TEST(BrentOptimizerTest, SharedInstanceSettings) {
    const BrentOptimizer& s = BrentOptimizer::shared();
    EXPECT_EQ(s.maxIterations, 1000);
    EXPECT_EQ(s.relativeThreshold, 0.001);
    EXPECT_EQ(s.absoluteThreshold, 0.001);
    EXPECT_EQ(&s, &BrentOptimizer::shared());
}

}  // namespace
