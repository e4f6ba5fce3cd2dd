/*
 * Checks the summary of one parameter's posterior samples: a centre at the density mode, the
 * narrowest interval that holds the share 1 - alpha, and the deciles. fromSamples makes one
 * summary from a list, combine joins two summaries without needing their samples, and
 * segmentSummaries makes one summary per column of a sample table.
 */
#include "algo/cnv/allelic/PosteriorSummary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/math/JavaRandom.h"

namespace {

// An empty result means no error; an exception of another type passes through and fails the test.
std::string errorOf(const std::vector<double>& x, double alpha) {
    try {
        PosteriorSummary::fromSamples(x, alpha);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

TEST(PosteriorSummaryTest, RefusesNoSamplesAndAlphaOutsideTheUnitInterval) {
    EXPECT_EQ(errorOf({}, 0.05), "Cannot get posterior for zero-length dataset.");
    for (const double alpha : {0.0, 1.0, -0.1, 1.5}) EXPECT_EQ(errorOf({1, 2}, alpha), "Alpha should be within 0 and 1.");
    try {
        computeDeciles({});
        FAIL() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Cannot get percentile for zero-length dataset.");
    }
}

TEST(PosteriorSummaryTest, DegenerateSampleLists) {
    const double nan = std::nan("");
    struct Case {
        std::vector<double> x;
        double centre, lower, upper;
    } cases[] = {
        {{0.7, 0.7, 0.7, 0.7}, 0.7, 0.7, 0.7},  // all equal: the mean, no density search
        {{2.5}, 2.5, 2.5, 2.5},                 // one sample
        {{nan, nan, nan}, nan, nan, nan},
    };
    for (const Case& c : cases) {
        const PosteriorSummary s = PosteriorSummary::fromSamples(c.x, 0.05);
        for (const auto& [got, want] : {std::pair{s.centre, c.centre}, {s.lower, c.lower}, {s.upper, c.upper}}) {
            // NaN equals nothing, itself included, so it needs a check of its own.
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got));
            else
                EXPECT_DOUBLE_EQ(got, want);
        }
    }
}

TEST(PosteriorSummaryTest, IntervalIsTheFirstNarrowestWindow) {
    // n = 100, k = 95: windows y_r .. y_{r+95}, r = 0..4.
    std::vector<double> x;
    for (int i = 0; i < 100; ++i) x.push_back(i);
    // Equal widths everywhere: no window is strictly narrower than [min, max]
    // except those of 95 steps, the first of which wins.
    PosteriorSummary s = PosteriorSummary::fromSamples(x, 0.05);
    EXPECT_EQ(s.lower, 0);
    EXPECT_EQ(s.upper, 95);
    // A long left tail moves the window right.
    x[0] = -100;
    x[1] = -50;
    s = PosteriorSummary::fromSamples(x, 0.05);
    // The widths are 95 + 100 = 195 from y_0, 96 + 50 = 146 from y_1 and 97 - 2 = 95 from y_2, so
    // the third window is the first narrowest.
    EXPECT_EQ(s.lower, 2);
    EXPECT_EQ(s.upper, 97);
    // Few samples: k = n - 1 ... the window of all but one.
    s = PosteriorSummary::fromSamples({0, 10, 11, 12}, 0.05);
    // For four samples a window of k = 3 steps spans the whole list, so the 0 stays in although
    // 10, 11 and 12 lie close together.
    EXPECT_EQ(s.lower, 0);
    EXPECT_EQ(s.upper, 12);
}

TEST(PosteriorSummaryTest, CentreIsTheKernelDensityModeOfUnimodalSamples) {
    JavaUtil::Random rng(7);
    std::vector<double> x;
    for (int i = 0; i < 400; ++i) x.push_back(3.0 + 0.5 * rng.nextGaussian());
    const PosteriorSummary s = PosteriorSummary::fromSamples(x, 0.05);
    EXPECT_NEAR(s.centre, 3.0, 0.15);
    EXPECT_LT(s.lower, s.centre);
    EXPECT_GT(s.upper, s.centre);
    for (size_t i = 1; i < s.deciles.size(); ++i) EXPECT_LT(s.deciles[i - 1], s.deciles[i]);
}

TEST(PosteriorSummaryTest, Combine) {
    const double nan = std::nan("");
    auto summary = [](double c, double lo, double hi) {
        PosteriorSummary s;
        s.centre = c;
        s.lower = lo;
        s.upper = hi;
        return s;
    };
    const PosteriorSummary a = summary(1.0, 0.8, 1.2), b = summary(2.0, 1.8, 2.2);
    const PosteriorSummary c = PosteriorSummary::combine(a, b);
    // Both half widths are 0.2, so the weights are equal and the centre is the mean. The combined
    // half width is sqrt(1 / (1 / 0.04 + 1 / 0.04)) = sqrt(0.02), about 0.141.
    EXPECT_DOUBLE_EQ(c.centre, 1.5);
    EXPECT_DOUBLE_EQ(c.lower, 1.5 - std::sqrt(0.02));
    EXPECT_DOUBLE_EQ(c.upper, 1.5 + std::sqrt(0.02));
    // A NaN centre yields to the other summary (B's NaN wins over A's).
    EXPECT_EQ(PosteriorSummary::combine(summary(nan, 0, 1), b).centre, 2.0);
    EXPECT_EQ(PosteriorSummary::combine(a, summary(nan, 0, 1)).centre, 1.0);
    EXPECT_TRUE(std::isnan(PosteriorSummary::combine(summary(nan, 0, 1), summary(nan, 2, 3)).centre));
    // An interval of width 0 has infinite weight: the centre is NaN.
    EXPECT_TRUE(std::isnan(PosteriorSummary::combine(a, summary(2.0, 2.0, 2.0)).centre));
}

TEST(PosteriorSummaryTest, SegmentSummariesTakeOneColumnPerSegment) {
    // Rows are samples and columns are segments: column 0 is constant at 1, and column 1 has the
    // median 20, which is the fifth decile.
    const std::vector<std::vector<double>> samples = {{1, 10}, {1, 20}, {1, 30}};
    const std::vector<PosteriorSummary> s = segmentSummaries(samples, 2, 0.05);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].centre, 1);
    EXPECT_EQ(s[1].deciles[4], 20);
    EXPECT_TRUE(segmentSummaries({}, 0, 0.05).empty());
    // Having no rows is accepted while no segment is asked for; with two, each column would be an
    // empty sample list.
    EXPECT_THROW(segmentSummaries({}, 2, 0.05), InvalidArgument);
}

}  // namespace
