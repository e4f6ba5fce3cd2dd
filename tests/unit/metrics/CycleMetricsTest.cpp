// Quality by cycle, quality distribution, base distribution and quality yield.
#include <gtest/gtest.h>

#include "algo/metrics/BaseDistributionByCycle.h"
#include "algo/metrics/QualityMetrics.h"
#include "algo/metrics/QualityYield.h"
#include "MetricsTestUtil.h"

using metricstest::read;
using metricstest::sections;
using readtest::RecordSpec;

namespace {

RecordSpec withQuals(std::vector<uint8_t> quals, uint16_t flag = 0, std::string seq = "") {
    RecordSpec s("r", flag, 0, 100, std::to_string(quals.size()) + "M");
    // The length has already gone into the CIGAR, which must happen before the move empties quals.
    s.quals = std::move(quals);
    s.seq = seq;
    return s;
}

// Feeds the reads to one metric, merges it into a fresh one and returns the first section of that
// second metric's text. Every expectation built on this helper therefore covers merge() as well.
template <class M, class S>
std::vector<std::string> rowsOf(const S& settings, const std::vector<RecordSpec>& reads) {
    M m(&settings);
    // The reference is a single zero character, so no expected row rests on reference bases.
    for (const RecordSpec& r : reads) m.handleRead(*read(r), std::string(1, '\0'), 0);
    // Also through a merge into an empty metric.
    M merged(&settings);
    merged.merge(m);
    return sections(merged)[0];
}

}  // namespace

// Each row is the mean over the reads that reach the cycle. In the paired case cycle 1 is (10 +
// 40) / 2 = 25. The longest first read has 3 cycles, so the second read starts at 4.
TEST(MeanQualityByCycleTest, CyclesByStrandAndReadEnd) {
    QualitySettings s;
    // Reverse read: its last quality is cycle 1.
    EXPECT_EQ(rowsOf<MeanQualityByCycleMetric>(s, {withQuals({10, 20, 30}, 0x10)}),
              std::vector<std::string>({"CYCLE\tMEAN_QUALITY", "1\t30.000000", "2\t20.000000", "3\t10.000000"}));
    // Read end 2 continues the numbering; cycle 3 of end 2 was not reached.
    EXPECT_EQ(rowsOf<MeanQualityByCycleMetric>(s, {withQuals({10, 20, 30}, 0x41), withQuals({5, 7}, 0x81),
                                                   withQuals({40, 40, 40}, 0x41)}),
              std::vector<std::string>({"CYCLE\tMEAN_QUALITY", "1\t25.000000", "2\t30.000000", "3\t35.000000",
                                        "4\t5.000000", "5\t7.000000", "6\t0.000000"}));
    // QC-failed, secondary and supplementary reads count nowhere; no read: no row.
    EXPECT_EQ(rowsOf<MeanQualityByCycleMetric>(
                  s, {withQuals({10}, 0x200), withQuals({10}, 0x100), withQuals({10}, 0x800)}),
              std::vector<std::string>({"CYCLE\tMEAN_QUALITY"}));
    // An unmapped PF read counts.
    EXPECT_EQ(rowsOf<MeanQualityByCycleMetric>(s, {withQuals({12}, 0x4)}),
              std::vector<std::string>({"CYCLE\tMEAN_QUALITY", "1\t12.000000"}));
    // In this mode a read with ordinary qualities gives no output at all: the section is one empty
    // string, without even the header.
    QualitySettings oq;
    oq.oqMode = true;
    EXPECT_EQ(rowsOf<MeanQualityByCycleMetric>(oq, {withQuals({10})}), std::vector<std::string>({""}));
}

// Quality 30 is counted twice, not three times, because the last read fails QC. Only qualities
// that occur get a row, and 127 still has a slot.
TEST(QualityDistributionTest, CountsCalledBasesInRange) {
    QualitySettings s;
    // The N of quality 2 is not counted; 255 (no qualities) has no slot.
    EXPECT_EQ(rowsOf<QualityDistributionMetric>(
                  s, {withQuals({2, 30, 30, 127}, 0, "NACG"), withQuals({255, 255}, 0, "AC"),
                      withQuals({30}, 0x200, "A")}),
              std::vector<std::string>({"QUALITY\tCOUNT_OF_Q", "30\t2", "127\t1"}));
    // Without reads the header remains, unlike in oqMode below.
    EXPECT_EQ(rowsOf<QualityDistributionMetric>(s, {}), std::vector<std::string>({"QUALITY\tCOUNT_OF_Q"}));
    QualitySettings oq;
    oq.oqMode = true;
    EXPECT_EQ(rowsOf<QualityDistributionMetric>(oq, {withQuals({10})}), std::vector<std::string>({""}));
}

// A reverse read is walked from its last base, but its bases are not complemented: ACGTT gives T,
// T, G, C, A over cycles 1 to 5. In the paired case the longest read has 2 cycles, so read end 1
// also gets 2 rows and read end 2 starts at 3.
TEST(BaseDistributionByCycleTest, ClassesByCycleAsStored) {
    BaseDistributionSettings s;
    EXPECT_EQ(rowsOf<BaseDistributionByCycleMetrics>(s, {withQuals({30, 30, 30, 30, 30}, 0x10, "ACGTT")}),
              std::vector<std::string>({"READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N",
                                        "1\t1\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000",
                                        "1\t2\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000",
                                        "1\t3\t0.000000\t0.000000\t100.000000\t0.000000\t0.000000",
                                        "1\t4\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000",
                                        "1\t5\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000"}));
    // Second reads continue the cycles; a cycle no first read reached prints 0.
    EXPECT_EQ(rowsOf<BaseDistributionByCycleMetrics>(s, {withQuals({30}, 0x41, "A"), withQuals({30, 30}, 0x81, "NC")}),
              std::vector<std::string>({"READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N",
                                        "1\t1\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000",
                                        "1\t2\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000",
                                        "2\t3\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000",
                                        "2\t4\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000"}));
    // Each filter drops one of the two reads, 0x200 as QC-failed and 0x4 as unmapped, which leaves
    // the header alone.
    BaseDistributionSettings filtered;
    filtered.pfReadsOnly = true;
    filtered.alignedReadsOnly = true;
    EXPECT_EQ(rowsOf<BaseDistributionByCycleMetrics>(filtered, {withQuals({30}, 0x200, "A"), withQuals({30}, 0x4, "A")})
                  .size(),
              1u);
    // With the default settings both reads count, and they share the single row of cycle 1.
    EXPECT_EQ(rowsOf<BaseDistributionByCycleMetrics>(s, {withQuals({30}, 0x200, "A"), withQuals({30}, 0x4, "A")})
                  .size(),
              2u);
}

// Lower case a counts as A, while R and = go to the N column.
TEST(BaseDistributionByCycleTest, LowerCaseAndOtherLetters) {
    BaseDistributionSettings s;
    BaseDistributionByCycleMetrics m(&s);
    // Bases straight from a stored record can only be upper case or IUPAC
    // codes; lower case comes from reads built in memory.
    auto r = read(withQuals({30, 30, 30}, 0, "ACG"));
    // The record only points at these letters, so the array has to live until handleRead() is
    // done.
    const char lower[] = "aR=";
    r->bases = reinterpret_cast<const uint8_t*>(lower);
    // Called directly, since rowsOf() builds its own records and would leave no chance to replace
    // the bases.
    m.handleRead(*r, std::string(1, '\0'), 0);
    const auto rows = sections(m)[0];
    EXPECT_EQ(rows[1], "1\t1\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000");
    EXPECT_EQ(rows[2], "1\t2\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000");
    EXPECT_EQ(rows[3], "1\t3\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000");
}

// The mean length is cut to an integer, 251 / 2 = 125, and so are the yields: 6451 / 20 = 322 for
// both reads and 1921 / 20 = 96 for the one that passes QC. The secondary read adds nothing.
TEST(QualityYieldTest, Totals) {
    QualityYieldSettings s;
    // The values sit at the limits: 19 counts for neither Q20 nor Q30, 29 for Q20 only and 30 for
    // both.
    std::vector<uint8_t> q100(100, 19), q151(151, 30);
    q100[0] = 29;
    q100[1] = 30;
    EXPECT_EQ(rowsOf<QualityYieldMetrics>(s, {withQuals(q100), withQuals(q151, 0x200), withQuals({40}, 0x100)})[1],
              formatText("2\t1\t125\t251\t100\t%d\t2\t%d\t1\t%d\t%d", 2 + 151, 1 + 151,
                         (29 + 30 + 98 * 19 + 151 * 30) / 20, (29 + 30 + 98 * 19) / 20));
    // Without reads the row is still written, and the mean length is 0 instead of a division by
    // zero.
    EXPECT_EQ(rowsOf<QualityYieldMetrics>(s, {})[1], "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0");
    // No qualities (the 0xFF marker): the bases count, no quality does.
    EXPECT_EQ(rowsOf<QualityYieldMetrics>(s, {withQuals({255, 255})})[1], "1\t1\t2\t2\t2\t0\t0\t0\t0\t0\t0");
    // The setting lets in the secondary read but not the supplementary one. With both, the
    // qualities would sum to 39 + 1 = 40 and the yield would be 2 instead of 1.
    QualityYieldSettings all;
    all.includeSecondary = true;
    EXPECT_EQ(rowsOf<QualityYieldMetrics>(all, {withQuals({39}, 0x100), withQuals({1}, 0x800)})[1],
              "1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1");
}
