// Mirrowen's end-of-run arithmetic on hand-made series and target lists.
#include "algo/cnv/mirrowen/MirrowenSegmentation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include "base/OutputStaging.h"
#include "../../../support/TestUtil.h"

namespace {

using cnv::BreakpointSettings;
using cnv::TargetRecord;

// A target with DP, GC and nonMQ0_ratio set; every other feature is its
// position plus 1, so sums show which targets they cover.
TargetRecord target(uint32_t start, double dp, double gc = 50, double nonMq0 = 1.0) {
    TargetRecord r{"chr1", start, start + 100, 'A', std::vector<double>(15, 0.0)};
    // The fill comes first because DP, GC and nonMQ0_ratio are then overwritten. What remains is,
    // for example, MQ 3, DP0 4, SC 6 and 7 to 10 for the four OB positions.
    for (size_t i = 0; i < 15; ++i) r.features[i] = double(i + 1);
    r.features[0] = dp;
    r.features[1] = gc;
    r.features[14] = nonMq0;
    return r;
}

// Values that alternate around level by +-0.05, so each run has spread.
std::vector<double> level(double v, int n) {
    std::vector<double> out;
    // The offsets repeat every six values: -0.05, 0.1, -0.15, 0.05, -0.1, 0.15. They sum to zero,
    // so six values in a row have the mean v, and no random numbers are involved.
    for (int i = 0; i < n; ++i) out.push_back(v + ((i % 2) ? 0.05 : -0.05) * (1 + (i % 3)));
    return out;
}

// Joins the parts in order, so a level change lies at the sum of the lengths before it: parts of
// 40, 30 and 50 values change at 40 and 70.
std::vector<double> concat(std::vector<std::vector<double>> parts) {
    std::vector<double> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<double> dps(const std::vector<TargetRecord>& list) {
    std::vector<double> out;
    for (const TargetRecord& r : list) out.push_back(r.features[0]);
    return out;
}

TEST(MirrowenSegmentation, TrimOutliersKeepsBoundsInclusive) {
    // The SD divides by n - 1: for 0, 2, 4 it is 2, where dividing by n would give 1.63 and drop
    // both ends at k 1. For 1, 1, 1, 1, 9 the mean is 2.6 and the SD about 3.58, so the upper
    // bound of 6.18 drops the 9.
    struct Case {
        std::vector<double> in;
        double k;
        std::vector<double> want;
    } cases[] = {
        {{}, 3.0, {}},
        {{7}, 3.0, {}},                   // one value has no spread
        {{0, 2, 4}, 1.0, {0, 2, 4}},      // mean 2, SD 2: bounds 0 and 4 kept
        {{0, 2, 4}, 0.5, {2}},            // bounds 1 and 3
        {{1, 1, 1, 1, 9}, 1.0, {1, 1, 1, 1}},
        {{5, 5, 5}, 0.0, {5, 5, 5}},      // SD 0 keeps equal values
    };
    for (const Case& c : cases)
        EXPECT_EQ(cnv::trimOutliers(c.in.data(), c.in.size(), c.k), c.want) << c.in.size() << " values, k " << c.k;
}

TEST(MirrowenSegmentation, WelchScoreSpecialValues) {
    // No spread on either side.
    EXPECT_EQ(cnv::welchScore({1, 1, 1}, {1, 1}), 1.0);
    // The means differ, yet the score is still 1, the value that boundary places get, because with
    // no variance on either side there is nothing to divide by.
    EXPECT_EQ(cnv::welchScore({1, 1, 1}, {4, 4}), 1.0);
    // Equal means.
    EXPECT_EQ(cnv::welchScore({1, 2, 3}, {0, 4}), 0.0);
    // A p-value that underflows.
    std::vector<double> a, b;
    // Means 0 and 1 with a spread of only 1e-9 push the p-value below what a double can hold. The
    // score is then a fixed 10000 instead of infinity.
    for (int i = 0; i < 50; ++i) {
        a.push_back(i % 2 ? 1e-9 : -1e-9);
        b.push_back(1 + (i % 2 ? 1e-9 : -1e-9));
    }
    EXPECT_EQ(cnv::welchScore(a, b), 10000.0);
}

TEST(MirrowenSegmentation, WelchScoreRefusesSamplesWithoutDegreesOfFreedom) {
    // A sample of n values brings n - 1 degrees of freedom, so one value or none leaves nothing to
    // compute a variance from. The call throws rather than returning a score.
    for (const auto& pair : {std::make_pair(std::vector<double>{2}, std::vector<double>{1, 3}),
                             std::make_pair(std::vector<double>{}, std::vector<double>{1, 3})}) {
        try {
            cnv::welchScore(pair.first, pair.second);
            FAIL() << "no error for " << pair.first.size() << " values";
        } catch (const std::domain_error& e) {
            const std::string what = e.what();
            // Only the text around the number is compared, as the reported degrees of freedom
            // differ between the two cases.
            EXPECT_NE(what.find("Degrees of freedom argument is "), std::string::npos) << what;
            EXPECT_NE(what.find(", but must be > 0 !"), std::string::npos) << what;
        }
    }
}

TEST(MirrowenSegmentation, PeakRules) {
    // All three rules are switched off with zeros here, so that each case below turns on just the
    // one it is about.
    BreakpointSettings off;
    off.minPeakHeight = 0;
    off.minPeakDistance = 0;
    off.minProminence = 0;
    struct Case {
        const char* what;
        // A plateau counts as one peak when both sides fall away. In 0, 3, 3, 3, 3, 0 it covers
        // indexes 1 to 4, and the middle 2.5 is cut to 2.
        std::vector<double> s;
        // Peaks closer than the distance compete and the higher one stays. With distance 3, peaks
        // at 1 and 3 are too close, while those at 1 and 4 are exactly 3 apart and both stay.
        int height, distance;
        // Prominence is the height above the higher of the two saddles beside a peak. In 0, 9, 4,
        // 6, 5, 10, 0 the 6 rises only 1 above the 5 and goes; with 1 in place of that 5, it rises
        // 2 above the 4 and stays.
        double prominence;
        std::vector<int> want;
    } cases[] = {
        {"ends are never peaks", {5, 1, 5}, 0, 0, 0, {}},
        {"plateau at its lower middle", {0, 3, 3, 3, 3, 0}, 0, 0, 0, {2}},
        {"plateau reaching the end is none", {0, 1, 3, 3, 3}, 0, 0, 0, {}},
        {"a plateau below a rise is none, the rise is", {0, 3, 3, 4, 0}, 0, 0, 0, {3}},
        {"too short", {1, 2}, 0, 0, 0, {}},
        {"height is inclusive", {0, 20, 0, 19.9, 0}, 20, 0, 0, {1}},
        {"the higher of two close peaks", {0, 5, 0, 6, 0, 0, 0, 0, 4, 0}, 0, 3, 0, {3, 8}},
        {"the later of two equal close peaks", {0, 5, 0, 5, 0}, 0, 3, 0, {3}},
        {"distance removes only close ones", {0, 5, 0, 0, 5, 0}, 0, 3, 0, {1, 4}},
        {"prominence over the higher saddle", {0, 9, 4, 6, 5, 10, 0}, 0, 0, 2, {1, 5}},
        {"prominence is inclusive", {0, 9, 4, 6, 1, 10, 0}, 0, 0, 2, {1, 3, 5}},
    };
    for (const Case& c : cases) {
        BreakpointSettings s = off;
        s.minPeakHeight = c.height;
        s.minPeakDistance = c.distance;
        s.minProminence = c.prominence;
        EXPECT_EQ(cnv::findPeaks(c.s, s), c.want) << c.what;
    }
}

TEST(MirrowenSegmentation, ScoreSeriesHasBoundaryScores) {
    const std::vector<double> x = concat({level(1, 12), level(3, 12)});
    const std::vector<double> s = cnv::breakpointScores(x, 10);
    ASSERT_EQ(s.size(), x.size());
    for (size_t k = 0; k < s.size(); ++k) {
        // The window of 10 must fit on both sides. Of 24 values, only places 10 to 13 get a real
        // score; the others hold the boundary score of 1.
        if (k < 10 || k + 10 >= s.size()) EXPECT_EQ(s[k], 1.0) << k;
        else EXPECT_GT(s[k], 20.0) << k;
    }
    // Fewer than 2n + 1 values: all boundary.
    for (double v : cnv::breakpointScores(level(1, 20), 10)) EXPECT_EQ(v, 1.0);
}

TEST(MirrowenSegmentation, BreakpointsAtLevelChanges) {
    const BreakpointSettings defaults;
    // The contig's start and its end at 120 aren't reported, only the places between two levels.
    EXPECT_EQ(cnv::findContigBreakpoints(concat({level(1, 40), level(0.5, 30), level(1, 50)}), defaults),
              (std::vector<int>{40, 70}));
    // A flat contig, a short one and one under 3 targets.
    EXPECT_TRUE(cnv::findContigBreakpoints(level(1, 100), defaults).empty());
    // The jump from 1 to 3 is as clear as can be, but 20 targets are too few for a breakpoint to
    // be found.
    EXPECT_TRUE(cnv::findContigBreakpoints(concat({level(1, 10), level(3, 10)}), defaults).empty());
    EXPECT_TRUE(cnv::findContigBreakpoints({1, 2}, defaults).empty());
}

TEST(MirrowenSegmentation, WeakBreakpointsMergeAway) {
    // Peaks in the noise and at the two level changes, one of them weak: a
    // threshold of zero removes none, the defaults keep the strong change,
    // one above every score removes all. The untrimmed Welch maximum over
    // the whole contig lies one target past the change.
    const std::vector<double> x = concat({level(1, 40), level(1.04, 40), level(2, 40)});
    BreakpointSettings s;
    // A low height and no prominence let peaks from the noise in as candidates, so that the
    // merging has something to remove.
    s.minPeakHeight = 1;
    s.minProminence = 0;
    // Despite its name, maxPv works as a lower limit: breakpoints whose score falls short are
    // merged away, so raising it leaves fewer.
    s.maxPv[0] = 0;
    s.maxPv[1] = 0;
    const std::vector<int> all = cnv::findContigBreakpoints(x, s);
    EXPECT_GT(all.size(), 2u);
    EXPECT_NE(std::find(all.begin(), all.end(), 80), all.end());
    // At these thresholds the step from 1 to 1.04 is lost and the one from 1 to 2 survives.
    s.maxPv[0] = 20;
    s.maxPv[1] = 40;
    EXPECT_EQ(cnv::findContigBreakpoints(x, s), (std::vector<int>{81}));
    // Just above 10000, the score given to an underflowing p-value, so no breakpoint can reach it.
    // Raising this second threshold alone is enough to empty the list.
    s.maxPv[1] = 10001;
    EXPECT_TRUE(cnv::findContigBreakpoints(x, s).empty());
}

TEST(MirrowenSegmentation, RefinementMovesWithinReach) {
    // A change at 30 of 61 values: from 27 or 33 the breakpoint moves there
    // with the score of its new place; from 26 it reaches only 29.
    const std::vector<double> x = concat({level(1, 30), level(2, 31)});
    // With a single breakpoint the two sides reach to the ends of the contig, so the expected
    // score compares all 30 values before the change with all 31 after it, untrimmed.
    const double at30 = cnv::welchScore(&x[0], 30, &x[30], 31);
    for (int from : {27, 30, 33}) {
        std::vector<int> b{from};
        // -5 is a marker that is easy to tell from a computed score: if it is still there
        // afterwards, the breakpoint wasn't moved.
        std::vector<double> q{-5};
        cnv::refineBreakpoints(x, b, q);
        EXPECT_EQ(b[0], 30) << from;
        // Starting on the best place, no candidate is better, and the old score is kept rather
        // than computed anew.
        EXPECT_EQ(q[0], from == 30 ? -5 : at30) << from;
    }
    std::vector<int> b{26};
    std::vector<double> q{-5};
    cnv::refineBreakpoints(x, b, q);
    // The reach is three targets to either side, so from 26 the candidates end at 29, the nearest
    // to the change at 30.
    EXPECT_EQ(b[0], 29);
}

TEST(MirrowenSegmentation, RefinementKeepsAPlaceNoCandidateBeats) {
    // A step so strong that every candidate scores the cap: the breakpoint
    // stays where it is rather than taking the first candidate.
    const std::vector<double> x = concat({level(1, 300), level(3, 300)});
    // Makes sure that the tie is real: even three targets before the change, the score is already
    // at the cap.
    ASSERT_EQ(cnv::welchScore(&x[0], 297, &x[297], 303), 10000.0);
    // From 296 the change at 300 is out of reach, from 304 too, and every candidate ties at 10000.
    // Only a strictly better score may move a breakpoint, or these would drift to the edge of
    // their range.
    for (int from : {296, 300, 304}) {
        std::vector<int> b{from};
        std::vector<double> q{-5};
        cnv::refineBreakpoints(x, b, q);
        EXPECT_EQ(b[0], from);
        EXPECT_EQ(q[0], -5);
    }
}

TEST(MirrowenSegmentation, RefinementRangeMayBeEmptyOrSingle) {
    const std::vector<double> x = concat({level(1, 40), level(2, 40)});
    // Neighbours 2 targets away on each side: 42 has no candidate and keeps
    // its place and score; neighbours exactly 3 away leave only itself.
    std::vector<int> b{37, 40, 42, 44, 47};
    // A candidate must stay at least 3 targets from both neighbours. For 42, between 40 and 44,
    // that means from 43 up to 41, an empty range.
    std::vector<double> q{1, 2, 3, 4, 5};
    cnv::refineBreakpoints(x, b, q);
    EXPECT_EQ(b[2], 42);
    EXPECT_EQ(q[2], 3);
    std::vector<int> b3{10, 40, 43, 46, 70};
    std::vector<double> q3{1, 2, 3, 4, 5};
    // For 43, between 40 and 46, both limits are 43, so the range holds just the place itself.
    cnv::refineBreakpoints(x, b3, q3);
    EXPECT_EQ(b3[2], 43);
    EXPECT_EQ(q3[2], 3);
}

TEST(MirrowenSegmentation, MergeBreakpointsGroups) {
    struct Case {
        // Positions of both features are pooled, and neighbours less than 5 apart form a group
        // that becomes one position. 100 and 103 give 101.5, cut to 101, while 100 and 105 stay
        // apart. Groups chain: 100, 104 and 108 are one, although its ends are 8 apart.
        std::vector<int> dp, dp0;
        std::vector<int> want;
    } cases[] = {
        {{100}, {103}, {101}},
        {{100}, {105}, {100, 105}},
        {{100, 108}, {104}, {104}},
        {{100}, {100}, {100}},
        {{}, {}, {}},
        {{50, 200}, {}, {50, 200}},
    };
    for (const Case& c : cases) {
        // The outer list runs over features and the inner one over contigs, so this is two
        // features on a single contig.
        const cnv::ContigBreakpoints merged = cnv::mergeBreakpoints({{c.dp}, {c.dp0}}, 5);
        ASSERT_EQ(merged.size(), 1u);
        EXPECT_EQ(merged[0], c.want);
    }
    EXPECT_TRUE(cnv::mergeBreakpoints({}, 5).empty());
}

class SegmentFeaturesTest : public ::testing::Test {
protected:
    // The settings keep pointers to the fixture's own maps, which live as long as the test does.
    // The feature maps have to be filled before segmentFeatures looks anything up in them.
    void SetUp() override {
        cnv::buildFeatureMaps(index, count);
        settings.annotations = {"ISIZE", "SC", "OB", "OB0", "MQ", "GC"};
        settings.annotationKind = &kinds;
        settings.featureIndex = &index;
        settings.featureCount = &count;
    }
    std::map<std::string, int> index, count;
    // Kind 1 sums the targets around each edge of a segment and gives two columns, kind 0 sums
    // each of the feature's positions over the whole segment, and kind -1 takes the mean.
    const std::map<std::string, int> kinds{{"ISIZE", 1}, {"SC", 1}, {"OB", 0}, {"OB0", 0}, {"MQ", -1}, {"GC", -1}};
    cnv::SegmentSettings settings;
    std::map<std::string, int> columns;
};

TEST_F(SegmentFeaturesTest, DefaultColumns) {
    // The column map is filled even when there are no targets, so a table can have its header
    // without any segment.
    cnv::segmentFeatures({}, {"DP", "DP0"}, {{}, {}}, {}, settings, columns);
    // Only the first column of a multi-position annotation has an entry: OB is at 12 and OB0 at
    // 16, with 13 to 15 unnamed. CNT at 22 comes last, which makes 23 columns.
    EXPECT_EQ(columns, (std::map<std::string, int>{{"DP_mean", 0}, {"DP_std", 1}, {"DP_pv1", 2}, {"DP_pv2", 3},
                                                   {"DP0_mean", 4}, {"DP0_std", 5}, {"DP0_pv1", 6},
                                                   {"DP0_pv2", 7}, {"ISIZE1", 8}, {"ISIZE2", 9}, {"SC1", 10},
                                                   {"SC2", 11}, {"OB", 12}, {"OB0", 16}, {"MQ", 20},
                                                   {"GC", 21}, {"CNT", 22}}));
}

TEST_F(SegmentFeaturesTest, SegmentsTileContigsAndChainScores) {
    // chr1: 12 targets 100 apart with a gap before target 6, split at 6.
    cnv::ContigRecords targets(3);
    std::vector<double> dp, dp0;
    for (int t = 0; t < 12; ++t) {
        // Target 5 ends at 1600 and target 6 starts at 6600, so the test can tell whether a
        // segment ends with its last target or runs on to the next segment.
        const uint32_t start = uint32_t(1000 + t * 100 + (t >= 6 ? 5000 : 0));
        // Offsets of 0.1 that cancel out keep the means at 1 and 2 while giving the scores a
        // variance to work with.
        const double v = (t < 6 ? 1.0 : 2.0) + (t % 2 ? 0.1 : -0.1);
        targets[0].push_back(target(start, v, 40 + t));
        // With its own index as the value, a sum shows exactly which targets went into it.
        targets[0].back().features[4] = t;  // ISIZE: the target index
        dp.push_back(v);
        dp0.push_back(v * 0.9);
    }
    targets[2].push_back(target(0, 1.0));  // one target, no breakpoint
    // Signals are indexed by feature, then by contig. The depth statistics come from these series
    // and not from the targets: the DP0 mean of the second segment is 1.8, while each target's DP0
    // is 4.
    const std::vector<cnv::ContigSignal> signals{{dp, {}, {1.0}}, {dp0, {}, {0.9}}};
    const cnv::ContigRecords seg =
        cnv::segmentFeatures(targets, {"DP", "DP0"}, signals, {{6}, {}, {}}, settings, columns);
    ASSERT_EQ(seg.size(), 3u);
    ASSERT_EQ(seg[0].size(), 2u);
    // A contig without targets keeps its empty list, so that positions in the result still match
    // the contigs.
    EXPECT_TRUE(seg[1].empty());
    ASSERT_EQ(seg[2].size(), 1u);

    const TargetRecord& a = seg[0][0];
    const TargetRecord& b = seg[0][1];
    EXPECT_EQ(a.start, 1000u);
    EXPECT_EQ(a.end, 1000u + 600 + 5000);  // the next segment's first target
    EXPECT_EQ(b.start, a.end);
    EXPECT_EQ(b.end, targets[0].back().end);
    for (const TargetRecord* r : {&a, &b}) ASSERT_EQ(r->features.size(), 23u);
    EXPECT_NEAR(a.features[0], 1.0, 1e-12);
    EXPECT_NEAR(b.features[0], 2.0, 1e-12);
    EXPECT_NEAR(b.features[4], 1.8, 1e-12);
    // The expected score is built as the code under test builds it: each side is trimmed at 3 SDs
    // first and only then compared.
    const double pv2dp = cnv::welchScore(cnv::trimOutliers(dp.data(), 6, 3), cnv::trimOutliers(dp.data() + 6, 6, 3));
    const double pv2dp0 =
        cnv::welchScore(cnv::trimOutliers(dp0.data(), 6, 3), cnv::trimOutliers(dp0.data() + 6, 6, 3));
    EXPECT_EQ(a.features[2], 1.0);
    EXPECT_EQ(a.features[6], 1.0);
    EXPECT_EQ(a.features[3], pv2dp);
    EXPECT_EQ(a.features[7], pv2dp0);
    // The last feature's comparison is the next segment's pv1 of every feature.
    EXPECT_EQ(b.features[2], pv2dp0);
    EXPECT_EQ(b.features[6], pv2dp0);
    EXPECT_EQ(b.features[3], 1.0);
    EXPECT_EQ(b.features[7], 1.0);
    // ISIZE edges with reach 3: first segment [0, 3) and [3, 9) (mid 3),
    // second [3, 9) and [9, 12).
    EXPECT_EQ(a.features[8], 0 + 1 + 2);
    // The edge at 6 takes three targets from each side, so both segments report the same sum of 33
    // there. At the contig's ends only the three inner targets exist.
    EXPECT_EQ(a.features[9], 3 + 4 + 5 + 6 + 7 + 8);
    EXPECT_EQ(b.features[8], 3 + 4 + 5 + 6 + 7 + 8);
    EXPECT_EQ(b.features[9], 9 + 10 + 11);
    // SC edges (feature value 6 everywhere): sums of 3 and 6 targets.
    EXPECT_EQ(a.features[10], 18);
    EXPECT_EQ(a.features[11], 36);
    // OB: sums over the segment of positions 6..9 (values 7..10).
    EXPECT_EQ(a.features[12], 6 * 7);
    EXPECT_EQ(a.features[15], 6 * 10);
    // MQ mean (value 3), GC mean of 46..51, CNT.
    EXPECT_EQ(a.features[20], 3);
    EXPECT_NEAR(b.features[21], 48.5, 1e-12);
    EXPECT_EQ(a.features[22], 6);

    // A single target: mean of an empty trimmed list, boundary scores.
    const TargetRecord& one = seg[2][0];
    EXPECT_TRUE(std::isnan(one.features[0]));
    EXPECT_EQ(one.features[2], 1.0);
    // A lone segment has no neighbour to be compared with, which is why its one value raises no
    // error here.
    EXPECT_EQ(one.features[3], 1.0);
    EXPECT_EQ(one.features[22], 1);
}

TEST_F(SegmentFeaturesTest, SingleTargetSegmentBetweenOthersEndsTheRun) {
    // Breakpoints one target apart leave a segment of one value, which no
    // comparison can use.
    cnv::ContigRecords targets(1);
    std::vector<double> dp;
    for (int t = 0; t < 12; ++t) {
        // Values 1, 2 and 3 in turn give the longer segments a spread, so that the single target
        // between the breakpoints is what causes the error.
        targets[0].push_back(target(uint32_t(t * 100), 1.0 + t % 3));
        dp.push_back(1.0 + t % 3);
    }
    // Breakpoints 5 and 6 enclose target 5 alone. Trimming one value leaves an empty list, for
    // which welchScore throws, and segmentFeatures lets the error through.
    EXPECT_THROW(cnv::segmentFeatures(targets, {"DP"}, {{dp}}, {{5, 6}}, settings, columns), std::domain_error);
}

TEST_F(SegmentFeaturesTest, OneFeatureAndNoAnnotations) {
    settings.annotations.clear();
    cnv::ContigRecords targets(1);
    std::vector<double> dp;
    for (int t = 0; t < 4; ++t) {
        targets[0].push_back(target(uint32_t(t * 100), 1.0 + t % 2));
        dp.push_back(1.0 + t % 2);
    }
    const cnv::ContigRecords seg = cnv::segmentFeatures(targets, {"DP"}, {{dp}}, {{}}, settings, columns);
    EXPECT_EQ(columns, (std::map<std::string, int>{
                           {"DP_mean", 0}, {"DP_std", 1}, {"DP_pv1", 2}, {"DP_pv2", 3}, {"CNT", 4}}));
    ASSERT_EQ(seg[0].size(), 1u);
    // The series is 1, 2, 1, 2: mean 1.5, squared deviations adding up to 1, and an SD of
    // sqrt(1/3) with n - 1 = 3. Both scores are boundary scores and the count is 4.
    EXPECT_EQ(seg[0][0].features, (std::vector<double>{1.5, std::sqrt(1.0 / 3), 1.0, 1.0, 4}));
}

TEST(MirrowenSegmentation, DepthOutliersCapAndSwitch) {
    // Mean 20 over 5 targets: with multiple 2 the cap is 40, and 40 is out.
    cnv::ContigRecords lists(1);
    for (double dp : {10.0, 10.0, 10.0, 30.0, 40.0}) lists[0].push_back(target(0, dp));
    cnv::ContigRecords off = lists;
    // A multiple of 1 switches the filter off. As a real cap it would be 20 and remove both 30 and
    // 40.
    cnv::removeDepthOutliers(off, 0, 1.0, 3.0);
    EXPECT_EQ(dps(off[0]), dps(lists[0]));
    cnv::removeDepthOutliers(lists, 0, 2.0, 3.0);
    // Too few targets for any band: nothing else goes.
    EXPECT_EQ(dps(lists[0]), (std::vector<double>{10, 10, 10, 30}));
}

TEST(MirrowenSegmentation, DepthOutliersAgainstNeighbourBands) {
    struct Case {
        const char* what;
        int n;
        int spikeAt;  // -1: none
        // Spikes near either end are included because there a target has few neighbours on one
        // side.
        std::vector<int> gone;
    } cases[] = {
        {"short contig without bands keeps all", 8, -1, {}},
        {"11 targets keep all", 11, -1, {}},
        {"22 targets keep all", 22, -1, {}},
        {"a spike in a long contig", 60, 30, {30}},
        {"a spike among the first targets", 60, 2, {2}},
        {"a spike among the last targets", 60, 57, {57}},
    };
    for (const Case& c : cases) {
        cnv::ContigRecords lists(1);
        std::vector<double> want;
        for (int t = 0; t < c.n; ++t) {
            // The ordinary depths cycle through 30, 31 and 32, so the bands around them are narrow
            // and 60 lies far outside.
            const double dp = t == c.spikeAt ? 60.0 : 30.0 + (t % 3);
            lists[0].push_back(target(uint32_t(t), dp));
            if (std::find(c.gone.begin(), c.gone.end(), t) == c.gone.end()) want.push_back(dp);
        }
        // A multiple of 10 puts the cap above 300, out of reach of the spike, so that only the
        // comparison with neighbours can remove it.
        cnv::removeDepthOutliers(lists, 0, 10.0, 3.0);
        EXPECT_EQ(dps(lists[0]), want) << c.what;
    }
}

TEST(MirrowenSegmentation, NormalizeByGlobalMean) {
    cnv::ContigRecords lists(2);
    lists[0].push_back(target(0, 10, 50, 0.5));
    lists[1].push_back(target(0, 30, 50, 1.0));
    // One mean is taken over all contigs, (10 + 30) / 2 = 20. DP0 isn't scaled by a mean of its
    // own but replaced by the new DP times nonMQ0_ratio: 0.5 x 0.5 = 0.25.
    cnv::normalizeDepth(lists, cnv::DepthPositions{}, false, 100);
    EXPECT_EQ(lists[0][0].features[0], 0.5);
    EXPECT_EQ(lists[0][0].features[3], 0.25);
    EXPECT_EQ(lists[1][0].features[0], 1.5);
    EXPECT_EQ(lists[1][0].features[3], 1.5);
}

TEST(MirrowenSegmentation, NormalizeByGcBin) {
    cnv::ContigRecords lists(1);
    // GC 100 shares the last bin with 99.5; GC 70's single target holds more
    // than 5 x the global mean; GC 0's bin has no depth.
    lists[0].push_back(target(0, 10, 99.5));
    // With 100 bins, a GC of 100 would land on index 100, one past the end, so it is put in the
    // last bin. The mean there is (10 + 30) / 2 = 20, which gives 0.5 and 1.5.
    lists[0].push_back(target(1, 30, 100, 0.5));
    lists[0].push_back(target(2, 8, 20));
    lists[0].push_back(target(3, 1000, 70));
    lists[0].push_back(target(4, 0, 0));
    lists[0].push_back(target(5, 2, 30));
    lists[0].push_back(target(6, 4, 31.5));
    cnv::normalizeDepth(lists, cnv::DepthPositions{}, true, 100);
    // The start positions serve as labels here: 3 and 4 are missing because those targets are
    // removed from the list, not set to zero.
    std::vector<uint32_t> starts;
    for (const TargetRecord& r : lists[0]) starts.push_back(r.start);
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 1, 2, 5, 6}));
    EXPECT_EQ(dps(lists[0]), (std::vector<double>{0.5, 1.5, 1.0, 1.0, 1.0}));
    EXPECT_EQ(lists[0][1].features[3], 0.75);
    // With two bins 30 and 31.5 share the first.
    lists.assign(1, {});
    lists[0].push_back(target(0, 2, 30));
    lists[0].push_back(target(1, 4, 31.5));
    cnv::normalizeDepth(lists, cnv::DepthPositions{}, true, 2);
    // The shared bin has a mean of 3, where separate bins gave 1 for each target.
    EXPECT_EQ(dps(lists[0]), (std::vector<double>{2.0 / 3, 4.0 / 3}));
    // A GC that is no percentage has no bin: dropped, not indexed.
    lists.assign(1, {});
    lists[0].push_back(target(0, 2, NAN));
    lists[0].push_back(target(1, 4, 101));
    lists[0].push_back(target(2, 4, 50));
    cnv::normalizeDepth(lists, cnv::DepthPositions{}, true, 100);
    // The target at GC 50 is alone in its bin, so its depth is divided by itself.
    EXPECT_EQ(dps(lists[0]), (std::vector<double>{1.0}));
}

}  // namespace

namespace {

// Returns an empty string if the file is missing, so the header comparisons fail instead of
// passing unnoticed.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

class SegmentationRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first, because the targets added below go into the per-contig lists of the run.
        run.reset(3);
        run.annotations = {"ISIZE", "SC", "OB", "OB0", "MQ", "GC"};
        run.annotationKind = &kinds;
        // chr1: a loss over targets 60..99 of 150; chr2 flat; chr3 empty.
        for (int t = 0; t < 150; ++t) {
            const double noise = ((t % 2) ? 1.0 : -1.0) * (1 + t % 3);
            // Targets are 100 wide but start 500 apart, which leaves gaps between them. The loss
            // halves the depth from 30 to 15, well beyond the noise of 1 to 3.
            TargetRecord r = target(uint32_t(t * 500), (t >= 60 && t < 100 ? 15 : 30) + noise, 40 + t % 7, 0.9);
            // The raw DP0 is a tenth of DP, unlike the ratio of 0.9 above, so the last check of
            // the next test can tell that normalising recomputed it.
            r.features[3] = 0.1 * r.features[0];
            run.records[0].push_back(r);
        }
        for (int t = 0; t < 40; ++t) {
            TargetRecord r = target(uint32_t(t * 500), 30 + (t % 2 ? 1.0 : -1.0) * (1 + t % 3), 45);
            r.contig = "chr2";
            run.records[1].push_back(r);
        }
    }
    const std::map<std::string, int> kinds{{"ISIZE", 1}, {"SC", 1}, {"OB", 0}, {"OB0", 0}, {"MQ", -1}, {"GC", -1}};
    // Declared after kinds, to which it holds a pointer, so it is destroyed first.
    cnv::SegmentationRun run;
};

TEST_F(SegmentationRunTest, SegmentsAndTables) {
    testutil::TempDir dir;
    run.outputNormalized = dir.path() + "/norm.tsv";
    run.outputSegmented = dir.path() + "/seg.tsv";
    run.outputSegmentsMerged = dir.path() + "/merged.tsv";
    run.run();
    ASSERT_TRUE(commitRunOutputs());
    ASSERT_EQ(run.segments.size(), 3u);
    ASSERT_EQ(run.segments[0].size(), 3u);
    // A segment ends where the next one starts, so this is the start of target 60 and not the end
    // of target 59. The last segment has no successor and ends with its last target, at 149 x 500
    // + 100.
    EXPECT_EQ(run.segments[0][0].end, 60u * 500);
    EXPECT_EQ(run.segments[0][1].end, 100u * 500);
    EXPECT_EQ(run.segments[0][2].end, 150u * 500 - 400);
    // Checked as a ratio because normalising divides by a mean that includes the loss, so the
    // normal level isn't exactly 1.
    EXPECT_NEAR(run.segments[0][1].features[0] / run.segments[0][0].features[0], 0.5, 0.05);
    ASSERT_EQ(run.segments[1].size(), 1u);
    EXPECT_EQ(run.segments[1][0].features[2], 1.0);
    EXPECT_TRUE(run.segments[2].empty());

    const std::string targetHeader =
        "contig\tstart\tend\tDP\tGC\tMQ\tDP0\tISIZE\tSC\tOB\tNA\tNA\tNA\tOB0\tNA\tNA\tNA\tnonMQ0_ratio";
    // The name with ".clean" added holds the depths before normalising, the plain name those after
    // it.
    EXPECT_EQ(firstLine(run.outputNormalized + ".clean"), targetHeader);
    EXPECT_EQ(firstLine(run.outputNormalized), targetHeader);
    // The segmented output is one file for each depth feature, with the feature's name added to
    // the path; the merged table holds the statistics of both.
    for (const char* f : {"DP", "DP0"})
        EXPECT_EQ(firstLine(run.outputSegmented + "." + f),
                  std::string("contig\tstart\tend\t") + f + "_mean\t" + f + "_std\t" + f + "_pv1\t" + f +
                      "_pv2\tISIZE1\tISIZE2\tSC1\tSC2\tOB\tNA\tNA\tNA\tOB0\tNA\tNA\tNA\tMQ\tGC\tCNT");
    EXPECT_EQ(firstLine(run.outputSegmentsMerged),
              "contig\tstart\tend\tDP_mean\tDP_std\tDP_pv1\tDP_pv2\tDP0_mean\tDP0_std\tDP0_pv1\tDP0_pv2\tISIZE1\t"
              "ISIZE2\tSC1\tSC2\tOB\tNA\tNA\tNA\tOB0\tNA\tNA\tNA\tMQ\tGC\tCNT");
    // The raw table holds raw depths, the normalised one depths near 1 and
    // DP0 = DP x nonMQ0_ratio.
    const std::string raw = testutil::readFile(run.outputNormalized + ".clean");
    // The first target has noise -1 on a depth of 30, and a GC of 40.
    EXPECT_NE(raw.find("\nchr1\t0\t100\t29\t40\t"), std::string::npos);
    EXPECT_DOUBLE_EQ(run.records[0][0].features[3], run.records[0][0].features[0] * 0.9);
}

TEST_F(SegmentationRunTest, NoTablesUnlessAsked) {
    testutil::TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Working in an empty directory makes a table visible even if it were written under a relative
    // name.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    run.run();
    EXPECT_TRUE(commitRunOutputs());
    // The old directory is restored before the temporary one is removed at the end of the test,
    // and before later tests use relative paths.
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(testutil::listDir(dir.path()).empty());
    // The segments are computed all the same; only the writing depends on the output names.
    EXPECT_EQ(run.segments[0].size(), 3u);
}

}  // namespace
