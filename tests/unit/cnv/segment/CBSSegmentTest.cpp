/*
 * Tests change-point segmentation of a numeric signal, first its parts and then whole runs.
 * segmentSignal loads a signal into an owner, hands a root segment to CBSSegment::segment and
 * returns the leaf ranges with the number of random draws used. drawsSince gets that number by
 * comparing the process-wide generator with an earlier copy, so a test can tell a decision made
 * without permutations from one that needed them. The generator and the debug level are shared
 * state, so tests that raise the level set it back to 0.
 */
#include "algo/cnv/segment/CBSSegment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/common/MTRandom.h"
#include "algo/cnv/segment/MaxStatistic.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/segment/StoppingBoundaries.h"

namespace {

std::vector<double> levels(std::initializer_list<std::pair<int, double>> runs) {
    std::vector<double> v;
    for (const auto& [count, level] : runs) v.insert(v.end(), static_cast<size_t>(count), level);
    return v;
}

// Draws taken from the process-wide generator since before was copied.
long drawsSince(const MTRandom& before) {
    MTRandom now = MTRandom::global();
    // The next four values serve as a fingerprint of the generator's state; a single value could
    // also turn up elsewhere in the stream.
    double next[4];
    for (double& u : next) u = now.random();
    MTRandom probe = before;
    // Steps a probe forward from the old state until its next four values match. No draws gives 0;
    // no match within 200000 positions gives -1.
    for (long k = 0; k < 200000; ++k) {
        MTRandom t = probe;
        bool same = true;
        for (double u : next) same = same && t.random() == u;
        if (same) return k;
        probe.random();
    }
    return -1;
}

struct Leaf {
    int start, end;
    bool operator==(const Leaf& o) const { return start == o.start && end == o.end; }
};
std::ostream& operator<<(std::ostream& os, const Leaf& l) { return os << "[" << l.start << "," << l.end << ")"; }

struct SegRun {
    std::vector<Leaf> leaves;
    long draws;
};

SegRun segmentSignal(const std::vector<double>& signal, int nperm = 20, double alpha = 0.01, int minWidth = 2) {
    // The root segment gets a raw pointer to owner, so owner has to outlive the run.
    Segments owner({}, nullptr);
    owner.setSignal(signal);
    owner.setParameters(minWidth, nperm, 25, 200, "", alpha, 0.05, 0.025, 0.05, 3.0);
    const MTRandom before = MTRandom::global();
    auto leaves = CBSSegment::segment(std::make_unique<CBSSegment>("chr1", &owner, 0, static_cast<int>(signal.size())));
    SegRun r{{}, drawsSince(before)};
    for (const auto& l : leaves) r.leaves.push_back({l->start, l->end});
    return r;
}

// The expected number of rows is nperm * alpha rounded down, plus 1: 10000 * 0.01 gives 101, 50 *
// 0.01 gives 1. The first entry is nperm * 0.95 rounded up, so 50 gives 48 and 99 gives 95.
TEST(StoppingBoundariesTest, TableShapes) {
    struct Case {
        int nperm;
        double alpha;
        int rows;
        int row1;
    };
    const Case cases[] = {{10000, 0.01, 101, 9500}, {1000, 0.05, 51, 950}, {50, 0.01, 1, 48}, {99, 0.01, 1, 95}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nperm);
        const auto t = cnv::buildStoppingBoundaries(c.nperm, c.alpha, 0.05);
        ASSERT_EQ(t.size(), static_cast<size_t>(c.rows) * (c.rows + 1) / 2);
        EXPECT_EQ(t[0], c.row1);
        for (int z = 2; z <= c.rows; ++z) {
            // The table is a packed triangle: row z holds z entries and follows the z * (z - 1) /
            // 2 entries of the shorter rows, so row 3 starts at index 3.
            const int32_t* row = t.data() + z * (z - 1) / 2;
            EXPECT_GT(row[0], 1);
            for (int r = 0; r < z; ++r) {
                EXPECT_LE(row[r], c.nperm);
                if (r > 0 && row[r - 1] < c.nperm) {
                    EXPECT_GE(row[r], row[r - 1] + 2) << "row " << z;
                }
            }
        }
    }
}

TEST(StoppingBoundariesTest, EachParameterSetReadsItsOwnTable) {
    // small is held as a reference while tables for other parameters are requested, so the last
    // check also fails if a later request overwrites it. 1000 * 0.01 gives 11 rows, 1000 * 0.05
    // gives 51.
    const auto& small = cnv::stoppingBoundaries(1000, 0.01, 0.05);
    const auto& large = cnv::stoppingBoundaries(1000, 0.05, 0.05);
    EXPECT_EQ(small.size(), 11u * 12 / 2);
    EXPECT_EQ(large.size(), 51u * 52 / 2);
    EXPECT_EQ(&cnv::stoppingBoundaries(1000, 0.01, 0.05), &small);
    EXPECT_EQ(cnv::stoppingBoundaries(2000, 0.01, 0.05)[0], 1900);
    EXPECT_EQ(small, cnv::buildStoppingBoundaries(1000, 0.01, 0.05));
}

TEST(MaxStatisticTest, EdgeCases) {
    cnv::MaxStatistic stat;
    struct Case {
        std::vector<double> x;
        // The arc covers the positions after h up to and including a: five values of -1 and five
        // of 1 give h = 4 and a = 9. With h equal to a it is empty.
        int h, a;
    };
    // Steps give the arc from the step to the end, never one from the first value.
    // A constant segment whose centring left a rounding residue in every
    // value: still statistic 0 and the empty end arc, not an infinite score.
    const Case cases[] = {{levels({{7, 0.0}}), 6, 6},
                          {levels({{12, 4.440892098500626e-16}}), 11, 11},
                          {levels({{12, -4.440892098500626e-16}}), 11, 11},
                          {levels({{64, 0.0}}), 63, 63},
                          {levels({{5, -1.0}, {5, 1.0}}), 4, 9},
                          {levels({{6, 2.0}, {3, -4.0}}), 5, 8},
                          {levels({{30, -1.0}, {70, 3.0 / 7.0}}), 29, 99},
                          {levels({{80, 1.0}, {20, -4.0}}), 79, 99}};
    for (const Case& c : cases) {
        double tss = 0;
        for (double v : c.x) tss += v * v;
        const cnv::MaxArc arc = stat.full(c.x.data(), static_cast<int>(c.x.size()), tss, 2);
        SCOPED_TRACE(c.x.size());
        EXPECT_TRUE(std::isfinite(arc.statistic));
        EXPECT_EQ(arc.h, c.h);
        EXPECT_EQ(arc.a, c.a);
        // A pure step explains all of tss: the statistic is B * (N - 2).
        EXPECT_NEAR(arc.statistic, tss * (static_cast<double>(c.x.size()) - 2), 1e-9 * (1 + tss * c.x.size()));
    }
}

// A draw count of 0 means the outcome was reached without a permutation. One permutation of n
// values costs n draws, hence 13 for a re-test of 13 values.
TEST(CBSSegmentTest, EdgeCases) {
    struct Case {
        const char* what;
        std::vector<double> signal;
        std::vector<Leaf> leaves;
        long draws;
    };
    const Case cases[] = {
        {"fewer than 2 x minWidth", {1.0, 5.0, 9.0}, {{0, 3}}, 0},
        {"constant", levels({{30, 2.5}}), {{0, 30}}, 0},
        {"single step, early significance", levels({{15, 0.0}, {15, 5.0}}), {{0, 15}, {15, 30}}, 0},
        {"two steps, both pieces significant", levels({{12, 0.0}, {12, 5.0}, {12, 0.0}}),
         {{0, 12}, {12, 24}, {24, 36}}, 0},
        // Left group of one value: pL = 1, the right part is cut alone; the
        // re-test of the rest rejects at its first permutation (13 draws).
        {"two steps, right cut only", levels({{1, 0.0}, {12, 5.0}, {12, 0.0}}), {{0, 13}, {13, 25}}, 13},
        // Right group of one value: the arc is extended to the end and its
        // re-test rejects at the first permutation.
        {"two steps, left cut only", levels({{12, 0.0}, {12, 5.0}, {1, 0.0}}), {{0, 12}, {12, 25}}, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SegRun r = segmentSignal(c.signal);
        EXPECT_EQ(r.leaves, c.leaves);
        EXPECT_EQ(r.draws, c.draws);
    }
}

TEST(CBSSegmentTest, ShortSegmentIsNotCentred) {
    Segments owner({}, nullptr);
    owner.setSignal({1.0, 5.0, 9.0});
    auto leaves = CBSSegment::segment(std::make_unique<CBSSegment>("chr1", &owner, 0, 3));
    ASSERT_EQ(leaves.size(), 1u);
    // Centred on their mean of 5, the values would read -4, 0, 4.
    EXPECT_EQ(leaves[0]->values, (std::vector<double>{1.0, 5.0, 9.0}));
}

TEST(CBSSegmentTest, PermutationTestDrawsNPerPermutation) {
    // 6 + 6 values: no early significance; with nperm 20 and alpha 0.01 no
    // rejection is allowed and the boundary stops at 19 permutations.
    testing::internal::CaptureStderr();
    cnv::cnvDebugLevel = 2;
    const SegRun r = segmentSignal(levels({{6, 0.0}, {6, 3.0}}));
    // Reset before the checks, because a failing ASSERT_EQ leaves the test at once.
    cnv::cnvDebugLevel = 0;
    const std::string err = testing::internal::GetCapturedStderr();
    // The generator is not seeded here, so either outcome may occur; each branch checks that the
    // message and the draw count agree.
    if (r.leaves.size() == 2) {
        // np counts from 0, so np = 18 is the 19th permutation; 19 permutations of 12 values make
        // 228 draws.
        EXPECT_EQ(r.draws, 12 * 19);
        EXPECT_NE(err.find("seg bdry reached 19 with np = 18 in Brute-force mode.\n"), std::string::npos) << err;
    } else {
        EXPECT_NE(err.find("nrej reached 0 with np = "), std::string::npos) << err;
        ASSERT_EQ(r.leaves.size(), 1u);
        EXPECT_EQ(r.draws % 12, 0);
        EXPECT_LT(r.draws, 12 * 19);
    }
}

// A group of one value gives p = 1, and the clear step between 10 and 12 values gives 0, both
// without draws. The other cases run 40 permutations, each drawing as many values as the smaller
// group has: 5 * 40 = 200 and 3 * 40 = 120.
TEST(CBSSegmentTest, TwoSamplePValue) {
    std::vector<double> scratch;
    struct Case {
        std::vector<double> v;
        int nL;
        double p;  // < 0: a permutation result
        long draws;
    };
    const Case cases[] = {{levels({{1, 4.0}, {6, 0.0}}), 1, 1.0, 0},
                          {levels({{6, 0.0}, {1, 4.0}}), 6, 1.0, 0},
                          {levels({{10, 0.0}, {12, 5.0}}), 10, 0.0, 0},
                          {levels({{5, 0.0}, {8, 5.0}}), 5, -1, 5 * 40},
                          {levels({{9, 0.0}, {3, 1.0}}), 9, -1, 3 * 40}};
    for (const Case& c : cases) {
        const MTRandom before = MTRandom::global();
        const int n = static_cast<int>(c.v.size());
        const double p = cnv::cbsTwoSampleP(c.v.data(), c.nL, n - c.nL, 40, scratch);
        if (c.p >= 0) {
            EXPECT_EQ(p, c.p);
        }
        EXPECT_GE(p, 0.0);
        EXPECT_LE(p, 1.0);
        EXPECT_EQ(drawsSince(before), c.draws) << n;
    }
}

TEST(CBSSegmentTest, SameSeedSameSegmentsInPositionOrder) {
    // Hybrid mode (300 values > nmin), five steps, seeded noise.
    std::vector<double> signal;
    MTRandom noise(7);
    const double steps[] = {0.0, 1.5, -1.0, 2.0, 0.5, -2.0};
    for (int s = 0; s < 6; ++s) {
        for (int i = 0; i < 50; ++i) signal.push_back(steps[s] + 0.3 * (noise.random() + noise.random() - 1.0));
    }
    const MTRandom saved = MTRandom::global();
    const SegRun a = segmentSignal(signal, 1000, 0.01);
    // The first run advanced the generator; without this the second would start from another state
    // and could use a different number of draws.
    MTRandom::global() = saved;
    const SegRun b = segmentSignal(signal, 1000, 0.01);
    EXPECT_EQ(a.leaves, b.leaves);
    EXPECT_EQ(a.draws, b.draws);
    const std::vector<Leaf> want = {{0, 50}, {50, 100}, {100, 150}, {150, 200}, {200, 250}, {250, 300}};
    EXPECT_EQ(a.leaves, want);
}

// The messages show the order of work: 24 to 36 is handled before the rest, and 12 to 24 before 0
// to 12, although leaves are returned by position. In the second run the first permutation ends
// the test, so the 13 values stay whole.
TEST(CBSSegmentTest, DebugLines) {
    testing::internal::CaptureStderr();
    cnv::cnvDebugLevel = 1;
    segmentSignal(levels({{12, 0.0}, {12, 5.0}, {12, 0.0}}));
    cnv::cnvDebugLevel = 2;
    segmentSignal(levels({{1, 0.0}, {12, 5.0}}));
    cnv::cnvDebugLevel = 0;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Performing segmentation on segment from 0 to 36 (36 probes).\n"
              "Identified new segment: 24 -> 36.\n"
              "Performing segmentation on segment from 24 to 36 (12 probes).\n"
              "Identified new segment: 0 -> 12.\n"
              "Identified new segment: 12 -> 24.\n"
              "Performing segmentation on segment from 12 to 24 (12 probes).\n"
              "Performing segmentation on segment from 0 to 12 (12 probes).\n"
              "Performing segmentation on segment from 0 to 13 (13 probes).\n"
              "nrej reached 0 with np = 0 in Brute-force mode.\n");
}

TEST(CBSSegmentTest, TailProbabilityShrinksWithTheStatistic) {
    const double delta = 26.0 / 300;
    double prev = HUGE_VAL;
    for (double b : {2.0, 3.0, 4.0, 5.0, 6.0}) {
        const double p = cnv::cbsTailProbability(b, delta, 300, 100, 1e-6);
        EXPECT_GT(p, 0.0);
        EXPECT_LT(p, prev);
        prev = p;
    }
    // For an argument this small the result has to equal the closed form exp(-0.583 * x) exactly,
    // not just within a tolerance.
    EXPECT_EQ(cnv::cbsNu(0.01, 1e-6), std::exp(-0.583 * 0.01));
}

}  // namespace
