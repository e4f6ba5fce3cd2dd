// Insert sizes by orientation: statistics, widths, inclusion and trimming.
#include <gtest/gtest.h>

#include <climits>

#include "algo/metrics/InsertSizeMetric.h"
#include "MetricsTestUtil.h"

using metricstest::field;
using metricstest::read;
using metricstest::sections;
using readtest::RecordSpec;

namespace {

// The second read of an FR pair with insert size size (reverse, mate forward
// before it), or of another orientation.
RecordSpec second(int32_t isize, uint16_t extra = 0x10, int32_t mpos = 50) {
    // The record is a 10-base read starting at 100, with isize negated into TLEN, so second(60)
    // carries -60. extra replaces the default 0x10 instead of adding to it: a caller who wants
    // another flag on a reverse read must pass 0x10 again.
    return RecordSpec("p", uint16_t(0x1 | 0x80 | extra), 0, 100, "10M", 0, mpos, -isize);
}

// Counts into one metric and reads the result from a second one that only had the first merged
// into it, so every expectation here covers merge as well as handleRead.
std::vector<std::vector<std::string>> run(const InsertSizeSettings& s, const std::vector<RecordSpec>& reads) {
    InsertSizeMetric m(&s);
    for (const RecordSpec& r : reads) m.handleRead(*read(r), std::string(1, '\0'), 0);
    InsertSizeMetric merged(&s);
    merged.merge(m);
    return sections(merged);
}

}  // namespace

TEST(InsertSizeMetricTest, TwoSizes) {
    InsertSizeSettings s;
    const auto out = run(s, {second(100), second(101)});
    ASSERT_EQ(out[0].size(), 2u);
    // Sizes 100 and 101 differ from their mean by 0.5 each, so the deviation with n - 1 is
    // sqrt(0.5 / 1) = 0.707107. Of the ten widths at the end, five are 1, since size 100 alone
    // holds half the pairs, and five are 3, since 99 to 101 holds both.
    EXPECT_EQ(out[0][1],
              "100.500000\t0.500000\t100\t101\t100.500000\t0.707107\t2\tFR\t1\t1\t1\t1\t1\t3\t3\t3\t3\t3");
    EXPECT_EQ(out[1], std::vector<std::string>({"insert_size\tAll_Reads.fr_count", "100\t1", "101\t1"}));
}

TEST(InsertSizeMetricTest, CountsOnlySecondReadsOfMappedPairs) {
    InsertSizeSettings s;
    const std::vector<RecordSpec> ignored = {
        RecordSpec("p", 0x1 | 0x40 | 0x10, 0, 100, "10M", 0, 50, -80),  // first of pair
        second(80, 0x10 | 0x400),                                      // duplicate
        second(80, 0x10 | 0x100),                                      // secondary
        second(80, 0x10 | 0x8),                                        // mate unmapped
        second(0),                                                     // TLEN 0
        RecordSpec("p", 0x80 | 0x10, 0, 100, "10M", 0, 50, -80),       // not paired
    };
    const auto out = run(s, ignored);
    // With nothing counted only the title row is left, and the histogram title has no count
    // column.
    EXPECT_EQ(out[0].size(), 1u);
    EXPECT_EQ(out[1], std::vector<std::string>({"insert_size"}));
    // A QC-failed read counts.
    EXPECT_EQ(run(s, {second(80, 0x10 | 0x200)})[0].size(), 2u);
}

TEST(InsertSizeMetricTest, Orientations) {
    struct Case {
        const char* what;
        RecordSpec spec;
        const char* orientation;
    };
    // The reverse read covers 100 to 109, so a mate at 50 lies before its end and one at 200 after
    // it. For a forward read with a reverse mate the sign of TLEN decides instead.
    const std::vector<Case> cases = {
        {"reverse, mate before its end", second(60), "FR"},
        {"reverse, mate after its end", second(60, 0x10, 200), "RF"},
        {"forward, positive TLEN", RecordSpec("p", 0x1 | 0x80 | 0x20, 0, 100, "10M", 0, 150, 60), "FR"},
        {"forward, negative TLEN", RecordSpec("p", 0x1 | 0x80 | 0x20, 0, 100, "10M", 0, 50, -60), "RF"},
        {"forward, INT_MIN TLEN", RecordSpec("p", 0x1 | 0x80 | 0x20, 0, 100, "10M", 0, 50, INT_MIN), "RF"},
        {"same strands", second(60, 0x10 | 0x20), "TANDEM"},
        {"both forward", second(60, 0), "TANDEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = run(InsertSizeSettings(), {c.spec});
        ASSERT_EQ(out[0].size(), 2u);
        EXPECT_EQ(field(out[0][1], 7), c.orientation);
    }
    // |INT_MIN| is 2^31, not a wrapped negative size.
    const auto big = run(InsertSizeSettings(), {cases[4].spec});
    // Field 2 is the smallest size. cases[4] is the INT_MIN entry, so the index must follow when
    // the table changes.
    EXPECT_EQ(field(big[0][1], 2), "2147483648");
}

TEST(InsertSizeMetricTest, InclusionIsStrict) {
    // 20 FR pairs and 1 RF pair: threshold 21 * 0.05 = 1, so RF (1) is left out.
    std::vector<RecordSpec> reads(20, second(100));
    reads.push_back(second(300, 0x10, 200));
    auto out = run(InsertSizeSettings(), reads);
    EXPECT_EQ(out[0].size(), 2u);
    EXPECT_EQ(out[1][0], "insert_size\tAll_Reads.fr_count");
    InsertSizeSettings zero;
    // The threshold becomes 0, which the single RF pair exceeds. Both orientations then share the
    // size rows, with 0 where one has no pair.
    zero.minReadRatio = 0;
    out = run(zero, reads);
    EXPECT_EQ(out[0].size(), 3u);
    EXPECT_EQ(out[1], std::vector<std::string>(
                          {"insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count", "100\t20\t0", "300\t0\t1"}));
}

TEST(InsertSizeMetricTest, TrimmingCutsHistogramAndMeanOnly) {
    std::vector<RecordSpec> reads;
    for (int size : {100, 100, 110, 120, 600}) reads.push_back(second(size));
    InsertSizeSettings w;
    w.histWidth = 500;
    auto out = run(w, reads);
    // Median, MAD, min, max and widths still see 600; the mean does not.
    EXPECT_EQ(field(out[0][1], 0), "110.000000");
    // Distances from the median 110 are 10, 10, 0, 10 and 490, and their median is 10.
    EXPECT_EQ(field(out[0][1], 1), "10.000000");
    EXPECT_EQ(field(out[0][1], 3), "600");
    // (100 + 100 + 110 + 120) / 4, without the 600.
    EXPECT_EQ(field(out[0][1], 4), "107.500000");
    // The last width must reach 600 from the median 110: 2 * 490 + 1 = 981.
    EXPECT_EQ(field(out[0][1], 17), "981");
    EXPECT_EQ(out[1].back(), "120\t1");
    // Deviation 0: the cut-off is the median.
    InsertSizeSettings d;
    d.deviation = 0;
    out = run(d, reads);
    EXPECT_EQ(out[1].back(), "110\t1");
    // Only 100, 100 and 110 are left, which sum to 310.
    EXPECT_EQ(field(out[0][1], 4), formatText("%lf", 310.0 / 3));
}
