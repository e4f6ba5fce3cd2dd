/*
 * Fisher's exact test on 2x2 tables is checked against reference p-values, closed-form results and
 * edge tables. The test function takes the table by reference and may shrink it to a target depth,
 * so the tests pass copies and also inspect the table afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/math/FisherTest.h"

namespace {

struct FisherCase {
    Table2x2 t;
    double twoSided, oneSided;
};

// Reference p-values from scipy.stats.fisher_exact (scipy 1.x, /usr/bin/python3):
// two-sided, and the one-sided alternative on the side where the table is
// the extreme one ('greater' when a is above its expectation, else 'less').
const FisherCase kCases[] = {
    {{12, 5, 3, 9}, 0.02532768703367614, 0.01968489439490781},
    {{0, 7, 3, 2}, 0.045454545454545456, 0.045454545454545456},
    {{100, 50, 60, 70}, 0.000682411744140736, 0.0004113779376306265},
    {{3, 1, 1, 3}, 0.48571428571428565, 0.24285714285714283},
    {{25, 3, 10, 18}, 6.785191180153148e-05, 3.392595590076573e-05},
    {{1, 9, 11, 3}, 0.0027594561852200836, 0.0013797280926100418},
};

TEST(FisherTest, MatchesScipyTwoAndOneSided) {
    const int target = 200;
    for (const auto& c : kCases) {
        Table2x2 t = c.t;
        // The tolerance is relative to the expected value; a fixed one would be meaningless for
        // p-values as small as 3e-05.
        EXPECT_NEAR(fisherExactTest(&target, t, false), c.twoSided, c.twoSided * 1e-9) << c.t.a;
        t = c.t;
        EXPECT_NEAR(fisherExactTest(&target, t, true), c.oneSided, c.oneSided * 1e-9) << c.t.a;
    }
}

TEST(FisherTest, TableProbability) {
    // scipy.stats.hypergeom.pmf(12, 29, 17, 15)
    EXPECT_NEAR(fisherTableProb({12, 5, 3, 9}), 0.01755262719517434, 1e-12);
    EXPECT_DOUBLE_EQ(fisherTableProb({0, 0, 0, 0}), 1.0);
}

TEST(FisherTest, EdgeTables) {
    const int target = 200;
    Table2x2 t{0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(fisherExactTest(&target, t, false), 1.0);
    t = {10, 10, 10, 10};
    EXPECT_DOUBLE_EQ(fisherExactTest(&target, t, false), 1.0);
    // 2 / C(40, 20) and 1 / C(40, 20).
    const double c4020 = 137846528820.0;
    // With these margins only two tables are this extreme, this one and its mirror image, each
    // with probability 1 / C(40, 20). The two-sided value counts both, the one-sided value one.
    t = {20, 0, 0, 20};
    EXPECT_NEAR(fisherExactTest(&target, t, false), 2 / c4020, 1e-9 * 2 / c4020);
    t = {20, 0, 0, 20};
    EXPECT_NEAR(fisherExactTest(&target, t, true), 1 / c4020, 1e-9 / c4020);
}

TEST(FisherTest, ScalesOnlyAboveTwiceTheTarget) {
    const int target = 200;
    Table2x2 t{100, 100, 100, 100};
    fisherExactTest(&target, t, false);
    EXPECT_EQ(t.a, 100);
    EXPECT_EQ(t.d, 100);
    // A total of 400 is exactly twice the target and stays as it is; 401 is scaled by 200/401. The
    // cells are truncated, not rounded: 50.37 becomes 50 and 49.88 becomes 49.
    t = {101, 100, 100, 100};
    fisherExactTest(&target, t, false);
    EXPECT_EQ(t.a, 50);
    EXPECT_EQ(t.b, 49);
    EXPECT_EQ(t.c, 49);
    EXPECT_EQ(t.d, 49);
    // A very deep table stays a valid probability.
    t = {2000000000, 1000000000, 1000000000, 2000000000};
    // Each cell fits a 32-bit int, but the sum of two doesn't, so the totals need a wider type.
    double p = fisherExactTest(&target, t, false);
    EXPECT_TRUE(p >= 0 && p <= 1) << p;
}

TEST(FisherTest, SymmetricOddsRatio) {
    // One is added to each cell, so an empty table gives R = 1 and both cell ratios 1, leaving
    // log(1 + 1).
    EXPECT_DOUBLE_EQ(symmetricOddsRatio({0, 0, 0, 0}), std::log(2.0));
    EXPECT_DOUBLE_EQ(symmetricOddsRatio({10, 10, 10, 10}), std::log(2.0));
    // a'=13 b'=6 c'=4 d'=10: R = 130/24.
    double r = 130.0 / 24;
    EXPECT_DOUBLE_EQ(symmetricOddsRatio({12, 5, 3, 9}), std::log((r + 1 / r) * (6.0 / 13) / (4.0 / 10)));
}

}  // namespace
