// Consensus statistics: what each sum adds, and the "#UMI metrics" report
// with its consensus-stat lines on standard error.
#include <gtest/gtest.h>

#include <string>

#include "../../../support/TestUtil.h"
#include "algo/umi/consensus/ConsensusStat.h"

namespace {

// Holds both outputs of one print call. The report goes to the FILE* handed to print, while the
// consensus-stat lines go to standard error, so the tests compare the two texts separately.
struct Printed {
    std::string out, err;
};

// Capturing has to start before print runs and end right after it. googletest allows one
// standard-error capture at a time, so a capture left open would abort the next call of this
// helper.
Printed print(const ConsensusStat& s) {
    Printed p;
    testing::internal::CaptureStderr();
    p.out = testutil::fileText([&](FILE* f) { s.print(f); });
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// Shared fixture of the report, merge and halving tests. Its numbers are repeated in their
// expected values, so a change here has to be carried into all three.
ConsensusStat filled() {
    ConsensusStat s;
    s.nobs = 100, s.nsub = 2, s.nins = 1, s.ndel = 0;
    s.duplexNobs = 10, s.duplexNsub = 1;
    s.groupSizeHist = {{2, 1}, {5, 3}};
    s.duplexHist = {{1, 2}, {32, 1}};
    // A correction of n edits is counted at index n - 1. This call gives eccGroups[0] = 1 and
    // eccReads[0] = 4, and the next one, flagged true, gives ambiguousEccGroups[1] = 1 and
    // ambiguousEccReads[1] = 3.
    s.addCorrection(1, 4, false);
    s.addCorrection(2, 3, true);
    s.simplexOverlappedGroups = 2, s.simplexNonOverlappedGroups = 1;
    s.inputReads = 10, s.outputReads = 3;
    s.inputBqHist[30] = 3, s.inputBqHist[40] = 1;
    s.outputBqHist[60] = 2;
    return s;
}

}  // namespace

// With nothing counted, the four read and group lines still appear. Empty histograms and
// correction tables leave out their headings too, and standard error stays silent.
TEST(ConsensusStat, AllZero) {
    const Printed p = print(ConsensusStat());
    EXPECT_EQ(p.out,
              "#UMI metrics\ninput reads: 0\noutput reads: 0\npair overlapped groups: 0\n"
              "pair non-overlapped groups: 0\n");
    EXPECT_EQ(p.err, "");
}

TEST(ConsensusStat, FullReport) {
    ConsensusStat s = filled();
    // More than ten edits are not counted.
    s.addCorrection(11, 5, false);
    // Both tables have to ignore the eleven edits, so neither correction section below may gain a
    // row for necc 11.
    s.addCorrection(11, 5, true);
    const Printed p = print(s);
    // The ratio column is a share of the histogram's own total: 3 of 4 input bases have quality
    // 30, hence 0.750000.
    EXPECT_EQ(p.out,
              "#UMI metrics\ninput reads: 10\noutput reads: 3\npair overlapped groups: 2\n"
              "pair non-overlapped groups: 1\n"
              "\n#group size histogram:\nsize\tcounts\n2\t1\n5\t3\n"
              "\n#duplex stat:\n1\t2\n32\t1\n"
              "\n#group corrections\nnecc\tgroups\treads\n1\t1\t4\n"
              "\n#ambiguous group corrections\nnecc\tgroups\treads\n2\t1\t3\n"
              "\n#input BQ hist\nBQ\tbases\tratio\n30\t3\t0.750000\n40\t1\t0.250000\n"
              "\n#output BQ hist\nBQ\tbases\tratio\n60\t2\t1.000000\n");
    // Rates are counts divided by nobs: 2 / 100 = 0.02 for the consensus and 1 / 10 = 0.1 for the
    // duplex.
    EXPECT_EQ(p.err,
              "\n#consensus stat: nobs 100 nsub 2 sub rate 0.02 nins 1 ins rate 0.01 ndel 0 del rate 0\n"
              "\n#duplex consensus stat: nobs 10 nsub 1 sub rate 0.1\n");
}

// One duplex count above zero switches both lines. The non-overlapped line therefore shows the
// duplex count 0, not the simplex 6.
TEST(ConsensusStat, DuplexPairLinesReplaceSimplexOnes) {
    ConsensusStat s;
    s.simplexOverlappedGroups = 5, s.simplexNonOverlappedGroups = 6;
    s.duplexOverlappedGroups = 1;
    EXPECT_EQ(print(s).out,
              "#UMI metrics\ninput reads: 0\noutput reads: 0\npair overlapped groups: 1\n"
              "pair non-overlapped groups: 0\n");
}

// A filled input histogram brings both quality sections. The output section then has its headings
// and no rows.
TEST(ConsensusStat, InputQualitiesWithoutConsensusBases) {
    ConsensusStat s;
    s.inputBqHist[20] = 2;
    EXPECT_EQ(print(s).out,
              "#UMI metrics\ninput reads: 0\noutput reads: 0\npair overlapped groups: 0\n"
              "pair non-overlapped groups: 0\n"
              "\n#input BQ hist\nBQ\tbases\tratio\n20\t2\t1.000000\n"
              "\n#output BQ hist\nBQ\tbases\tratio\n");
}

TEST(ConsensusStat, GroupCountsAgainstMerge) {
    const ConsensusStat a = filled();
    ConsensusStat groups;
    // Size 5 is in both histograms and size 7 in this one alone, so the result shows both ways of
    // adding: 10 + 3 = 13 for size 5, and 7 kept as it was.
    groups.groupSizeHist = {{5, 10}, {7, 1}};
    groups.addGroupCounts(a);
    ConsensusStat merged;
    merged.groupSizeHist = {{5, 10}, {7, 1}};
    // merge returns the object itself, checked by address, so that calls can be chained.
    EXPECT_EQ(&merged.merge(a), &merged);
    for (const ConsensusStat* s : {&groups, &merged}) {
        EXPECT_EQ(s->nobs, 100);
        EXPECT_EQ(s->nins, 1);
        EXPECT_EQ(s->duplexNobs, 10);
        EXPECT_EQ(s->duplexNsub, 1);
        EXPECT_EQ(s->groupSizeHist, (std::map<int32_t, int64_t>{{2, 1}, {5, 13}, {7, 1}}));
        EXPECT_EQ(s->duplexHist, (std::map<int32_t, int64_t>{{1, 2}, {32, 1}}));
        EXPECT_EQ(s->simplexOverlappedGroups, 2);
        EXPECT_EQ(s->simplexNonOverlappedGroups, 1);
        EXPECT_EQ(s->inputReads, 10);
        EXPECT_EQ(s->outputReads, 3);
    }
    // Only merge adds the corrections and the quality histograms.
    EXPECT_EQ(groups.eccGroups[0], 0);
    EXPECT_EQ(groups.ambiguousEccReads[1], 0);
    EXPECT_EQ(groups.inputBqHist[30], 0);
    EXPECT_EQ(groups.outputBqHist[60], 0);
    EXPECT_EQ(merged.eccGroups[0], 1);
    EXPECT_EQ(merged.eccReads[0], 4);
    EXPECT_EQ(merged.ambiguousEccGroups[1], 1);
    EXPECT_EQ(merged.ambiguousEccReads[1], 3);
    EXPECT_EQ(merged.inputBqHist[30], 3);
    EXPECT_EQ(merged.outputBqHist[60], 2);
}

// Halving is integer division and drops the remainder: size 5 goes from 3 groups to 1, size 2 from
// 1 to 0, and the duplex pair counts from 5 and 3 to 2 and 1.
TEST(ConsensusStat, HalvingKeepsReadsAndQualities) {
    ConsensusStat s = filled();
    s.addCorrection(1, 5, false);  // two groups of one edit, 9 reads
    s.duplexOverlappedGroups = 5, s.duplexNonOverlappedGroups = 3;
    s.halveGroupCounts();
    EXPECT_EQ(s.groupSizeHist, (std::map<int32_t, int64_t>{{2, 0}, {5, 1}}));
    EXPECT_EQ(s.duplexHist, (std::map<int32_t, int64_t>{{1, 1}, {32, 0}}));
    EXPECT_EQ(s.eccGroups[0], 1);
    // The groups of one edit went from 2 to 1, but their 4 + 5 reads stay at 9. Below, the
    // ambiguous group even drops to 0 while its 3 reads remain.
    EXPECT_EQ(s.eccReads[0], 9);
    EXPECT_EQ(s.ambiguousEccGroups[1], 0);
    EXPECT_EQ(s.ambiguousEccReads[1], 3);
    EXPECT_EQ(s.simplexOverlappedGroups, 1);
    EXPECT_EQ(s.simplexNonOverlappedGroups, 0);
    EXPECT_EQ(s.duplexOverlappedGroups, 2);
    EXPECT_EQ(s.duplexNonOverlappedGroups, 1);
    EXPECT_EQ(s.inputReads, 10);
    EXPECT_EQ(s.outputReads, 3);
    EXPECT_EQ(s.nobs, 100);
    EXPECT_EQ(s.inputBqHist[30], 3);
    EXPECT_EQ(s.outputBqHist[60], 2);
}
