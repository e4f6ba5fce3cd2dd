// GC of sliding windows, the error count of a read, and the reduction of the
// GC bias counters into their tables.
#include <gtest/gtest.h>

#include "algo/metrics/GCBias.h"
#include "MetricsTestUtil.h"

using metricstest::field;
using metricstest::read;
using readtest::RecordSpec;

namespace {

TEST(GcWindowTest, SlidingMatchesPlainCountAndNLimit) {
    // Windows of 10; the 4th and 5th N enter one at a time.
    const std::string ref = "GGCCAANTNNGNCNANGCATATATGGGCCA";
    GCWindowState slide;
    bool sawFour = false, sawFive = false;
    for (Locus s = 0; s + 10 <= ref.size(); ++s) {
        int n = 0, gc = 0;
        for (Locus i = s; i < s + 10; ++i) {
            n += ref[i] == 'N';
            gc += ref[i] == 'G' || ref[i] == 'C';
        }
        sawFour |= n == 4;
        sawFive |= n == 5;
        // Up to 4 N keep a value (N stays in the denominator); 5 give none.
        const int32_t want = n > 4 ? -1 : gc * 100 / 10;
        EXPECT_EQ(calcWindowGC(ref.data(), 0, s, s + 10, slide), want) << s;
        GCWindowState fresh;
        EXPECT_EQ(calcWindowGC(ref.data(), 0, s, s + 10, fresh), want) << s;
    }
    EXPECT_TRUE(sawFour && sawFive);
    // An 'S' (IUPAC G/C) is no G or C.
    GCWindowState st;
    EXPECT_EQ(calcWindowGC("SSSSGGGGAA", 0, 0, 10, st), 40);
}

TEST(GcMismatchTest, IndelsMismatchesAndBisulfite) {
    const std::string ref = "ACGTCCGTACGTACGTACGT";  // at 100
    struct Case {
        const char* cigar;
        const char* seq;
        uint16_t flag;
        bool bisulfite;
        int want;
    } cases[] = {
        {"10M", "ACGTCCGTAC", 0, false, 0},
        {"10M", "ACGTTTGTAC", 0, false, 2},
        {"10M", "ACGTTTGTAC", 0, true, 0},    // C->T on the forward strand
        {"10M", "ACGTTTGTAC", 16, true, 2},   // but not on the reverse strand
        {"10M", "ACATCCATAC", 16, true, 0},   // G->A on the reverse strand
        {"10M", "acgtccgtac", 0, false, 0},   // case is ignored
        {"3S7M", "TTTACGTCCG", 0, false, 0},  // clips add nothing
        {"4M2I4M", "ACGTGGCCGT", 0, false, 2},
        {"4M3D6M", "ACGTACGTAC", 0, false, 3},
    };
    for (const Case& c : cases) {
        RecordSpec s("r", c.flag, 0, 100, c.cigar);
        s.seq = c.seq;
        if (std::string(c.cigar) == "4M3D6M") s.seq = "ACGTTACGTA";
        EXPECT_EQ(countMismatchesWithInsDel(*read(s), ref, 100, c.bisulfite), c.want) << c.cigar << " " << c.seq;
    }
    // The walk stops at the end of the reference it was given.
    RecordSpec s("r", 0, 0, 115, "10M");
    s.seq = "TTTTTTTTTT";
    EXPECT_EQ(countMismatchesWithInsDel(*read(s), ref, 100, false), 3);
}

struct Fixture {
    std::vector<AccumulationCategory> cats;
    GCBiasSettings settings;
    std::unique_ptr<GCBiasMetric> metric;
    Fixture() {
        AccumulationCategory all;
        all.level = "ALL_READS";
        all.value = "All Reads";
        AccumulationCategory lib;
        lib.level = "LIBRARY";
        lib.ignoreDuplicates = true;
        lib.value = std::string(3000, 'L');
        cats = {all, lib};
        settings.categories = &cats;
        metric = std::make_unique<GCBiasMetric>(&settings);
    }
};

TEST(GcBiasMetricTest, ReduceRowsDropoutsAndLongNames) {
    Fixture f;
    GCBiasCounts& c = f.metric->counts[0];
    c.windows[30] = 10;
    c.windows[50] = 10;
    c.windows[70] = 20;
    c.readStarts[30] = 20;
    c.readStarts[50] = 5;
    c.readStarts[70] = 15;
    c.readStarts[90] = 0;
    c.bases[30] = 100;
    c.errors[30] = 200;  // a rate of 2: quality -3
    c.bases[50] = 1000;
    c.errors[50] = 1;
    f.metric->counts[1] = c;
    f.metric->finish();
    f.metric->finish();  // a second finish changes nothing
    std::vector<std::vector<std::string>> lines;
    f.metric->getTextOutputs(lines);
    ASSERT_EQ(lines[0].size(), 202u);
    EXPECT_EQ(lines[0][30], "All Reads\tALL\t30\t10\t20\t-3\t2.000000\t0.447214\t\t\t");
    EXPECT_EQ(lines[0][50], "All Reads\tALL\t50\t10\t5\t30\t0.500000\t0.223607\t\t\t");
    EXPECT_EQ(lines[0][51], "All Reads\tALL\t51\t0\t0\t0\t0.000000\t0.000000\t\t\t");
    // A long library name is written whole.
    EXPECT_EQ(field(lines[0][101 + 70], 9), std::string(3000, 'L'));
    EXPECT_EQ(field(lines[0][101 + 70], 1), "UNIQUE");
    std::vector<std::string> summary;
    f.metric->getSummaryTextOutputs(summary);
    ASSERT_EQ(summary.size(), 2u);
    // meanReads = 40 / 40; GC 50: 25 % of windows, 12.5 % of reads -> 12.5
    // to both dropouts; GC 70: 50 % vs 37.5 % -> 12.5 more GC dropout.
    EXPECT_EQ(summary[0], "All Reads\tALL\t100\t0\t0\t12.500000\t25.000000\t0.000000\t2.000000\t0.500000\t"
                          "0.750000\t0.000000\t\t\t");
}

TEST(GcBiasMetricTest, NoReadStartsNoRowsAndMerge) {
    Fixture f, g;
    f.metric->counts[0].windows[40] = 7;
    g.metric->counts[0].readStarts[40] = 3;
    g.metric->counts[0].totalClusters = 4;
    f.metric->merge(*g.metric);
    f.metric->finish();
    std::vector<std::string> summary;
    f.metric->getSummaryTextOutputs(summary);
    ASSERT_EQ(summary.size(), 1u);  // the library category has no read start
    EXPECT_EQ(field(summary[0], 3), "4");
    EXPECT_THROW(f.metric->handleRead(*read(RecordSpec()), "", 0), std::exception);
}

}  // namespace
