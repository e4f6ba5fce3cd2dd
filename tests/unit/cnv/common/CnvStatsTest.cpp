/*
 * Checks median, percentile and sample standard deviation on small arrays with results worked out
 * by hand. The order statistics need sorted data, so the tests also fix who sees the sorting: the
 * caller's array changes only when the in-place flag is true. Empty input gives NaN.
 */
#include "algo/cnv/common/CnvStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using cnv::median;
using cnv::percentile;
using cnv::stdDev;

TEST(CnvStatsTest, Medians) {
    // An even count averages the two middle values: 1, 2, 3, 4 gives 2.5. In the last case the
    // extremes sort to the ends and leave (2 + 2) / 2.
    struct Case {
        std::vector<double> values;
        double expected;
    } cases[] = {
        {{3, 1, 2}, 2}, {{4, 1, 3, 2}, 2.5}, {{7}, 7}, {{-1, -1}, -1}, {{2, 1e300, -1e300, 2}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(median(c.values, (int)c.values.size()), c.expected);
        EXPECT_EQ(median(c.values.data(), (int)c.values.size()), c.expected);
        std::vector<double> copy = c.values;
        EXPECT_EQ(median(copy.data(), (int)copy.size(), false), c.expected);
        EXPECT_EQ(copy, c.values);
    }
    // Over the first n only.
    EXPECT_EQ(median(std::vector<double>{5, 1, 100, 100}, 2), 3);
}

TEST(CnvStatsTest, InPlaceSortsTheCallersArray) {
    std::vector<double> v{4, 1, 3, 2};
    EXPECT_EQ(median(v.data(), 4, true), 2.5);
    EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 4}));
    std::vector<double> w{9, 5, 7};
    EXPECT_EQ(percentile(w.data(), 3, true, 50), 7);
    EXPECT_EQ(w, (std::vector<double>{5, 7, 9}));
    std::vector<double> x{9, 5, 7};
    EXPECT_EQ(percentile(x.data(), 3, false, 50), 7);
    EXPECT_EQ(x, (std::vector<double>{9, 5, 7}));
}

TEST(CnvStatsTest, Percentiles) {
    const std::vector<double> five{100, 2, 4, 1, 3};
    // The results fit a rank of p * (n + 1) / 100 with interpolation: for five values, p = 25
    // gives rank 1.5, halfway between 1 and 2. Ranks below 1 or above n take the smallest or
    // largest value.
    struct Case {
        std::vector<double> values;
        double p, expected;
    } cases[] = {
        {five, 25, 1.5},  {five, 50, 3},  {five, 90, 100}, {five, 0, 1},    {five, 100, 100},
        {five, -5, 1},    {five, 120, 100}, {five, 10, 1}, {five, 1e-9, 1}, {{10, 20}, 50, 15},
        {{42}, 50, 42},
    };
    for (const Case& c : cases)
        EXPECT_EQ(percentile(c.values, (int)c.values.size(), c.p), c.expected) << c.p;
}

TEST(CnvStatsTest, StandardDeviation) {
    // The mean is 5 and the squared deviations sum to 32, so the divisor n - 1 gives sqrt(32 / 7).
    // A single value leads to 0 / 0, hence NaN.
    const double v[] = {2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_NEAR(stdDev(v, 8), 2.1380899352993950, 1e-15);
    const double one[] = {3};
    EXPECT_TRUE(std::isnan(stdDev(one, 1)));
}

TEST(CnvStatsTest, EmptyArraysGiveNan) {
    EXPECT_TRUE(std::isnan(median(std::vector<double>{}, 0)));
    EXPECT_TRUE(std::isnan(percentile(std::vector<double>{}, 0, 50)));
    EXPECT_TRUE(std::isnan(stdDev(nullptr, 0)));
}

}  // namespace
