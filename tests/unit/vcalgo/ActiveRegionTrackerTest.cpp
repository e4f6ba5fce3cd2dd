/*
 * Unit tests that drive an ActiveRegionTracker through its public state: they feed per-locus
 * probabilities, check the smoothed values left in the activity map, and check the regions that
 * nextRegion cuts from it. Each tracker gets a reset to its origin first, then probabilities, then
 * optionally finish, because regions are given out only where loci are final. Those lie a margin
 * of 50 plus the kernel half width behind the end of the added window. Many tests use half width
 * 0, so that activity equals the input and the expected numbers can be read straight from it.
 */
#include "algo/vcalgo/ActiveRegionTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

typedef std::pair<unsigned, unsigned> Region;

// Calls nextRegion until it returns zero. This uses up the tracker's activity, so a second drain
// yields only what became available in between.
std::vector<Region> drain(ActiveRegionTracker& t, unsigned minSize, unsigned maxSize) {
    std::vector<Region> out;
    unsigned b = 0, e = 0;
    while (t.nextRegion(&b, &e, minSize, maxSize)) out.emplace_back(b, e);
    return out;
}

// Probabilities of [begin, begin + v.size()).
void add(ActiveRegionTracker& t, unsigned begin, const std::vector<double>& v) {
    t.addProbsAndAdvance(begin, begin + unsigned(v.size()), v.data());
}

TEST(ActiveRegionTracker, KernelTruncatedAndRenormalised) {
    // With sigma 2 the weights at offsets 4 and 5 are about 0.027 and 0.009, so a cutoff of 0.02
    // keeps offsets 0 to 4 and the margin becomes 54.
    const double sigma = 2;
    ActiveRegionTracker full(10, sigma, 0);
    ActiveRegionTracker cut(10, sigma, 0.02);
    ASSERT_EQ(full.kernel.size(), 11u);
    // the widest entry still at least 0.02 decides the half width
    size_t j = 10;
    while (full.kernel[j] < 0.02) --j;
    ASSERT_EQ(cut.kernel.size(), j + 1);
    // The kernel stores one side only, with index 0 as the centre, so every other weight counts
    // twice in the total.
    double sum = cut.kernel[0];
    for (size_t i = 1; i < cut.kernel.size(); ++i) sum += 2 * cut.kernel[i];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    for (size_t i = 0; i < cut.kernel.size(); ++i) {
        // Dropping the tails and scaling back to a sum of 1 raises each remaining weight, while
        // the ratios to the centre stay Gaussian.
        EXPECT_GT(cut.kernel[i], full.kernel[i]);
        EXPECT_NEAR(cut.kernel[i] / cut.kernel[0], std::exp(-double(i * i) / (2 * sigma * sigma)), 1e-12);
    }
    EXPECT_EQ(cut.margin(), 50 + int(j));
    // no entry qualifies: the full width stays
    EXPECT_EQ(ActiveRegionTracker(4, sigma, 1.0).kernel.size(), 5u);
}

TEST(ActiveRegionTracker, NoKernelKeepsValueAtItsLocus) {
    ActiveRegionTracker t(0, 1, 0);
    EXPECT_TRUE(t.kernel.empty());
    EXPECT_EQ(t.margin(), 50);
    t.reset(0);
    add(t, 100, {0.0, 0.3, -1.0});
    // The zero and the negative value leave no entry in the map; only locus 101 does.
    ASSERT_EQ(t.activity.size(), 1u);
    EXPECT_DOUBLE_EQ(t.activity.at(101), 0.3);
}

TEST(ActiveRegionTracker, SmoothingStopsAtTheOrigin) {
    ActiveRegionTracker t(5, 3, 0);
    ASSERT_EQ(t.kernel.size(), 6u);
    t.reset(1000);
    std::vector<double> p(10, 0);
    p[2] = 1.0;
    add(t, 1000, p);
    ASSERT_EQ(t.activity.begin()->first, 1000u);
    // The value at 1002 with half width 5 would cover 997 to 1007; clipping at the origin leaves 8
    // loci.
    ASSERT_EQ(t.activity.rbegin()->first, 1007u);
    EXPECT_EQ(t.activity.size(), 8u);
    EXPECT_DOUBLE_EQ(t.activity.at(1002), t.kernel[0]);
    EXPECT_DOUBLE_EQ(t.activity.at(1000), t.kernel[2]);
    EXPECT_DOUBLE_EQ(t.activity.at(1007), t.kernel[5]);

    // a value below the origin only reaches the origin with its far weights
    t.reset(1000);
    t.addValue(997, 1.0);
    ASSERT_EQ(t.activity.size(), 3u);
    EXPECT_DOUBLE_EQ(t.activity.at(1000), t.kernel[3]);
    EXPECT_DOUBLE_EQ(t.activity.at(1002), t.kernel[5]);
    t.reset(1000);
    // 994 + 5 = 999 is still below the origin, so nothing is stored.
    t.addValue(994, 1.0);
    EXPECT_TRUE(t.activity.empty());
    // the same through a span spread of the other mode
    t.reset(1000);
    t.spreadMode = false;
    std::vector<double> x{0.5};
    std::vector<int> span{4};
    t.addProbs(1002, 1003, x.data(), span.data());
    EXPECT_EQ(t.activity.begin()->first, 1000u);
    // The span covers 998 to 1006 and smoothing adds 5 more loci, up to 1011; the low side is
    // clipped at 1000.
    EXPECT_EQ(t.activity.rbegin()->first, 1011u);
}

TEST(ActiveRegionTracker, OverlappingSmoothedValuesAddUp) {
    ActiveRegionTracker t(5, 3, 0);
    t.reset(1000);
    std::vector<double> p(20, 0);
    p[3] = 1.0;
    p[5] = 0.5;
    p[14] = 0.25;
    add(t, 1000, p);
    ASSERT_EQ(t.activity.size(), 20u);  // 1000 .. 1019
    // Recomputes each locus by brute force as the sum of value times weight over all inputs within
    // 5 loci. At 1009, for example, the inputs at 1005 and 1014 both contribute.
    for (int l = 1000; l < 1020; ++l) {
        double want = 0;
        for (int c = 0; c < 20; ++c) {
            const int d = std::abs(l - 1000 - c);
            if (p[size_t(c)] > 0 && d <= 5) want += p[size_t(c)] * t.kernel[size_t(d)];
        }
        EXPECT_DOUBLE_EQ(t.activity.at(unsigned(l)), want) << l;
    }
}

struct RegionCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::vector<double> probs;  // from locus 100
    unsigned minSize, maxSize;
    std::vector<Region> before;  // with the window [0, 400) added
    std::vector<Region> after;   // after finish(400)
};

class Regions : public ::testing::TestWithParam<RegionCase> {};

TEST_P(Regions, CutAsExpected) {
    const RegionCase& c = GetParam();
    ActiveRegionTracker t(0, 1, 0);
    t.reset(0);
    std::vector<double> p(400, 0);
    for (size_t i = 0; i < c.probs.size(); ++i) p[100 + i] = c.probs[i];
    add(t, 0, p);
    // 400 less the margin of 50.
    EXPECT_EQ(t.final, 350u);
    EXPECT_EQ(drain(t, c.minSize, c.maxSize), c.before);
    t.finish(400);
    EXPECT_EQ(drain(t, c.minSize, c.maxSize), c.after);
    EXPECT_TRUE(t.activity.empty());
}

std::vector<double> plateau(size_t n, double v) { return std::vector<double>(n, v); }

// Regions are half-open. minSize limits only where a long region may be cut, not what is returned:
// "single" yields one locus with minSize 10. In "valleyTooClose" the valley cut would give 4 loci,
// fewer than 5, so the cut falls at maxSize instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, Regions,
    ::testing::Values(
        RegionCase{"single", {0.5}, 10, 30, {{100, 101}}, {}},
        // s + maxSize beyond the final loci: only after finish
        RegionCase{"waitsForFinal", {0.5}, 10, 300, {}, {{100, 101}}},
        RegionCase{"plateau", plateau(100, 0.5), 10, 40, {{100, 140}, {140, 180}, {180, 200}}, {}},
        // valley at 103 (offset 3): cut after it once it is minSize past the start
        RegionCase{"valley", {0.5, 0.4, 0.3, 0.2, 0.3, 0.4, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 2, 10,
                   {{100, 104}, {104, 114}}, {}},
        RegionCase{"valleyTooClose", {0.5, 0.4, 0.3, 0.2, 0.3, 0.4, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 5,
                   10, {{100, 110}, {110, 114}}, {}},
        // a later equal valley replaces the earlier one
        RegionCase{"laterValley", {0.5, 0.2, 0.5, 0.2, 0.5, 0.5, 0.5, 0.5}, 1, 6, {{100, 104}, {104, 108}}, {}},
        // at or below the threshold is inactive: two regions
        RegionCase{"gap", {0.5, 0.5, 0.002, 0.5}, 1, 10, {{100, 102}, {103, 104}}, {}}),
    [](const ::testing::TestParamInfo<RegionCase>& i) { return std::string(i.param.name); });

TEST(ActiveRegionTracker, FinalBelowMaxSizeGivesNothing) {
    ActiveRegionTracker t(0, 1, 0);
    t.reset(0);
    add(t, 0, {0, 0.5});
    // Nonzero start values show that a call without a result still overwrites both outputs.
    unsigned b = 7, e = 7;
    EXPECT_EQ(t.nextRegion(&b, &e, 1, 100), 0);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, 0u);
}

TEST(ActiveRegionTracker, FinishAtLocusDropsLaterActivity) {
    ActiveRegionTracker t(0, 1, 0);
    t.reset(0);
    std::vector<double> p(300, 0);
    p[100] = p[120] = p[200] = 0.5;
    add(t, 0, p);
    // Finishing at 150 moves the end back from 300, so the activity at 200 yields no region.
    t.finish(150);
    EXPECT_EQ(t.end, 150u);
    EXPECT_EQ(drain(t, 1, 10), (std::vector<Region>{{100, 101}, {120, 121}}));
}

TEST(ActiveRegionTracker, SpansSpreadOverTheirReach) {
    struct Case {
        bool spread;
        int span;
        unsigned lo, hi;  // loci that get x
    } cases[] = {
        {true, 3, 197, 203},
        {false, 3, 197, 203},
        {true, 80, 150, 250},   // spread mode reaches the whole margin (50 without kernel)
        {false, 80, 150, 250},  // the base margin
        {true, 0, 200, 200},
    };
    for (const Case& c : cases) {
        ActiveRegionTracker t(0, 1, 0);
        t.spreadMode = c.spread;
        t.reset(0);
        std::vector<double> p(10, 0);
        std::vector<int> spans(10, 0);
        p[0] = 0.25;
        spans[0] = c.span;
        t.addProbs(200, 210, p.data(), spans.data());
        ASSERT_EQ(t.activity.size(), size_t(c.hi - c.lo + 1)) << c.spread << " " << c.span;
        EXPECT_EQ(t.activity.begin()->first, c.lo);
        EXPECT_EQ(t.activity.rbegin()->first, c.hi);
        // Each locus in reach gets the full value; it is not divided by the span.
        for (const auto& kv : t.activity) EXPECT_DOUBLE_EQ(kv.second, 0.25);
    }
}

TEST(ActiveRegionTracker, SpreadingNeverReachesFinalLoci) {
    ActiveRegionTracker t(3, 1, 0);
    t.reset(0);
    add(t, 0, std::vector<double>(300, 0));  // final = 300 - 53
    ASSERT_EQ(t.final, 247u);
    std::vector<double> p{0.5};
    std::vector<int> spans{100};
    t.addProbs(300, 301, p.data(), spans.data());
    // spread from 250 (final + half width) so smoothing stops at the final boundary
    EXPECT_EQ(t.activity.begin()->first, 247u);
    EXPECT_EQ(t.activity.rbegin()->first, 300u + 53 + 3);
}

}  // namespace
