// The index statistics report: golden text of a tiny index at levels 0, 1
// and 3, and the cases of few or no keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/minimizer/MinimerIndex.h"

namespace {

using MinimizerAligner::MinimerIndex;
using MinimizerAligner::Minimizer;
using MinimizerAligner::Param;

// Packs each position and key the way the index reads them: the key lies above the low byte of x,
// and y holds the cid in its high half, the position from bit 1 up and strand 0 in bit 0. The pair
// {100, 0x22} of cid 1 gives y = 0x1000000c8 and appears as 22:1:100:0 in the dump.
std::vector<Minimizer> at(uint32_t cid, const std::vector<std::pair<uint32_t, uint64_t>>& posKeys) {
    std::vector<Minimizer> ms;
    for (const auto& pk : posKeys) {
        Minimizer m;
        m.x = pk.second << 8 | 15;
        m.y = uint64_t(cid) << 32 | uint64_t(pk.first) << 1;
        ms.push_back(m);
    }
    return ms;
}

Param statParam() {
    Param p;
    // With 1, a key is low quality once it has two postings. Keys 20 to 23, held by both h0 and
    // h1, are therefore the ones marked # in the dump.
    p.max_occ = 1;
    p.multi_len = 2;
    // In a window of two keys a single low-quality key is already half, so (11, 20) enters the
    // multi index while (10, 11), with none, stays out.
    p.multi_lq_ratio = 0.25;
    return p;
}

// h0: high-quality keys 1x at 50, 250, 650, 800 and 927 (gaps of 200 and
// 400, a tail of 73) with keys 2x shared with h1 at 400 to 550, of which
// the window (21, 22) is h0's own; h1: only shared keys, its window
// (22, 20) its own; h2: three keys of its own, close together.
MinimerIndex tinyIndex(bool withH2) {
    MinimerIndex idx;
    idx.addSequence(0, "h0", 1000,
                    at(0, {{50, 0x10}, {250, 0x11}, {400, 0x20}, {450, 0x21}, {500, 0x22}, {550, 0x23},
                           {650, 0x12}, {800, 0x14}, {927, 0x13}}));
    // 20 followed by 21 also occurs in h0, which makes it the one window with two postings.
    idx.addSequence(1, "h1", 300, at(1, {{100, 0x22}, {150, 0x20}, {200, 0x21}, {250, 0x23}}));
    // These keys have one posting each, so they lift the single index from 9 keys to 12 but add no
    // window to the multi index.
    if (withH2) idx.addSequence(2, "h2", 60, at(2, {{20, 0x30}, {30, 0x31}, {40, 0x32}}));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(idx.build(statParam()));
    return idx;
}

// The report goes to stderr, so its text is captured around the call. The parameters are those
// tinyIndex built with, which keeps the low-quality limit the same in both steps.
std::string report(const MinimerIndex& idx, int level) {
    ::testing::internal::CaptureStderr();
    MinimizerAligner::buildMinimizerIndex_stat(idx, statParam(), level);
    return ::testing::internal::GetCapturedStderr();
}

// Verified by hand: the key counts and quantiles above, the coverage
// below (h0 100/300 with the single index, the gap of 200 adding 0/50, that
// of 400 100/250, the tail of 73 nothing; 0/100 once its own window (21, 22)
// is found in the multi index).
const char* const kSingleSummary = R"(Total minimizer in single index : 12
Total range 1360, total items in index : 16 , average 1 item per minimizer, median 1 max 2
Hist of minimizer cnt:	0.1 1 0.2 1 0.3 1 0.4 1 0.5 1 0.6 1 0.7 2 0.8 2 0.9 2 0.91 2 0.92 2 0.93 2 0.94 2 0.95 2 0.96 2 0.97 2 0.98 2 0.99 2 0.991 2 0.992 2 0.993 2 0.994 2 0.995 2 0.996 2 0.997 2 0.998 2 0.999 2 
Hist of iterms cnt:	0.1 1 0.2 1 0.3 1 0.4 1 0.5 1 0.6 2 0.7 2 0.8 2 0.9 2 0.91 2 0.92 2 0.93 2 0.94 2 0.95 2 0.96 2 0.97 2 0.98 2 0.99 2 0.991 2 0.992 2 0.993 2 0.994 2 0.995 2 0.996 2 0.997 2 0.998 2 0.999 2 
)";
const char* const kFrequentKeys = R"(Minimizer 10	1	1	0:1 
Minimizer 11	1	1	0:1 
Minimizer 12	1	1	0:1 
Minimizer 13	1	1	0:1 
Minimizer 14	1	1	0:1 
Minimizer 20	2	2	0:1 1:1 
Minimizer 21	2	2	0:1 1:1 
Minimizer 22	2	2	0:1 1:1 
Minimizer 23	2	2	0:1 1:1 
Minimizer 30	1	1	2:1 
Minimizer 31	1	1	2:1 
Minimizer 32	1	1	2:1 
)";
// The 7 windows have 8 postings, since (20, 21) lies in both h0 and h1. The average is cut to a
// whole number: 8 / 7 prints as 1. The range is 1000 + 300 + 60.
const char* const kMultiSummary = R"(Total minimizer in multi index : 7
Total range 1360, total items in index : 8 , average 1 item per minimizer, median 1 max 2
Hist of minimizer cnt:	0.1 1 0.2 1 0.3 1 0.4 1 0.5 1 0.6 1 0.7 1 0.8 1 0.9 2 0.91 2 0.92 2 0.93 2 0.94 2 0.95 2 0.96 2 0.97 2 0.98 2 0.99 2 0.991 2 0.992 2 0.993 2 0.994 2 0.995 2 0.996 2 0.997 2 0.998 2 0.999 2 
Hist of iterms cnt:	0.1 1 0.2 1 0.3 1 0.4 1 0.5 1 0.6 1 0.7 1 0.8 1 0.9 2 0.91 2 0.92 2 0.93 2 0.94 2 0.95 2 0.96 2 0.97 2 0.98 2 0.99 2 0.991 2 0.992 2 0.993 2 0.994 2 0.995 2 0.996 2 0.997 2 0.998 2 0.999 2 
)";
// In the multi lines, - marks a window filed in reversed order: h0's (23, 12) is listed as 12 23
// at 550, the position of its first key. In the coverage numbers an inner gap loses the margin at
// both ends, a gap at a sequence's edge only at one. In the second pass h1's 0-100 and 150-300
// thus leave 25 + 75 = 100 at margin 75 and nothing at margin 150.
const char* const kDumpAndCoverage = R"(C0 h0 1000:  10:0:50:0 11:0:250:0 20:0:400:0 21:0:450:0 22:0:500:0 23:0:550:0 12:0:650:0 14:0:800:0 13:0:927:0
C1 h1 300:  22:1:100:0 20:1:150:0 21:1:200:0 23:1:250:0
C2 h2 60:  30:2:20:0 31:2:30:0 32:2:40:0
multi idx 7
11 20 1:  h0:400+
12 23 1:  h0:550-
20 21 2:  h0:450+ h1:200+
20 22 1:  h1:100-
21 22 1:  h0:500+
21 23 1:  h1:250+
22 23 1:  h0:550+
Check highqual coverage with single index
C0 h0 1000 9 : 10:0:50:0 11:0:250:0 20:0:400:0# 21:0:450:0# 22:0:500:0# 23:0:550:0# 12:0:650:0 14:0:800:0 13:0:927:0  50-250 250-650 no_highqual_cover_len_150 100 no_highqual_cover_len_75 300
C1 h1 300 4 : 22:1:100:0# 20:1:150:0# 21:1:200:0# 23:1:250:0#  no_highqual_cover_len_150 300 no_highqual_cover_len_75 300
C2 h2 60 3 : 30:2:20:0 31:2:30:0 32:2:40:0  no_highqual_cover_len_150 0 no_highqual_cover_len_75 0
Tot hap 3, tot range 1360, low_qual_minimizer_cnt 1, no_highqual_cover_len_150 400, no_highqual_cover_len_75 600
Check highqual coverage with single and multi index
C0 h0 1000 9 : 10:0:50:0 11:0:250:0 20:0:400:0# 21:0:450:0 22:0:500:0 23:0:550:0# 12:0:650:0 14:0:800:0 13:0:927:0  50-250 250-450 no_highqual_cover_len_150 0 no_highqual_cover_len_75 100
C1 h1 300 4 : 22:1:100:0 20:1:150:0 21:1:200:0# 23:1:250:0#  0-100 150-300 no_highqual_cover_len_150 0 no_highqual_cover_len_75 100
C2 h2 60 3 : 30:2:20:0 31:2:30:0 32:2:40:0  no_highqual_cover_len_150 0 no_highqual_cover_len_75 0
Tot hap 3, tot range 1360, low_qual_minimizer_cnt 1, no_highqual_cover_len_150 0, no_highqual_cover_len_75 200
)";

TEST(MinimerIndexStat, GoldenAtLevels013) {
    const MinimerIndex idx = tinyIndex(true);
    EXPECT_EQ(report(idx, 0), std::string(kSingleSummary) + kMultiSummary);
    EXPECT_EQ(report(idx, 1), std::string(kSingleSummary) + kFrequentKeys + kMultiSummary);
    // Level 2 prints the same as level 1; the dump and both coverage passes start at level 3.
    EXPECT_EQ(report(idx, 2), std::string(kSingleSummary) + kFrequentKeys + kMultiSummary);
    EXPECT_EQ(report(idx, 3), std::string(kSingleSummary) + kFrequentKeys + kMultiSummary + kDumpAndCoverage);
}

TEST(MinimerIndexStat, FewerThanElevenKeysNoMinimizerLine) {
    const MinimerIndex idx = tinyIndex(false);
    // Confirms that the index is below the limit of eleven keys; with h2 it would have 12.
    ASSERT_EQ(idx.single_index.size(), 9u);
    // The search is case-sensitive, so the lower-case "minimizer" of the summary lines does not
    // match. Level 3 is tried as well because it prints much more text.
    for (int level : {1, 3}) EXPECT_EQ(report(idx, level).find("Minimizer "), std::string::npos) << level;
}

TEST(MinimerIndexStat, NoKeysPrintZeros) {
    const std::string zeros = "0.1 0 0.2 0 0.3 0 0.4 0 0.5 0 0.6 0 0.7 0 0.8 0 0.9 0 0.91 0 0.92 0 0.93 0 0.94 0 "
                              "0.95 0 0.96 0 0.97 0 0.98 0 0.99 0 0.991 0 0.992 0 0.993 0 0.994 0 0.995 0 0.996 0 "
                              "0.997 0 0.998 0 0.999 0 \n";
    // The two sections differ when empty: the single one still prints its range and histograms as
    // zeros, while the multi one ends after its count.
    const std::string level0 = "Total minimizer in single index : 0\n"
                               "Total range 0, total items in index : 0 , average 0 item per minimizer, median 0 "
                               "max 0\n"
                               "Hist of minimizer cnt:\t" + zeros + "Hist of iterms cnt:\t" + zeros +
                               "Total minimizer in multi index : 0\n";
    MinimerIndex empty;
    ASSERT_TRUE(empty.build(statParam()));
    EXPECT_EQ(report(empty, 0), level0);
    // The coverage passes run with no sequences and print only their totals.
    // low_qual_minimizer_cnt is 1 even here, so it does not count keys found in the index.
    EXPECT_EQ(report(empty, 3), level0 + "multi idx 0\n"
                                         "Check highqual coverage with single index\n"
                                         "Tot hap 0, tot range 0, low_qual_minimizer_cnt 1, no_highqual_cover_len_150 0, "
                                         "no_highqual_cover_len_75 0\n"
                                         "Check highqual coverage with single and multi index\n"
                                         "Tot hap 0, tot range 0, low_qual_minimizer_cnt 1, no_highqual_cover_len_150 0, "
                                         "no_highqual_cover_len_75 0\n");
    // One sequence, no multi keys: the single summary and a multi count of 0.
    MinimerIndex one;
    // Both keys have a single posting, within max_occ, so their window holds no low-quality key
    // and is not indexed.
    one.addSequence(3, "s", 500, at(3, {{100, 1}, {300, 2}}));
    ASSERT_TRUE(one.build(statParam()));
    const std::string text = report(one, 0);
    // Comparing everything from the heading to the end also proves that no histogram follows the
    // count.
    EXPECT_EQ(text.substr(text.find("Total minimizer in multi")), "Total minimizer in multi index : 0\n");
}

TEST(MinimerIndexStat, SequenceWithoutHighQualityMinimizers) {
    // Every key of h1 is shared (low quality) and h1 alone: its length both ways.
    MinimerIndex idx;
    // Two postings within one sequence are enough to pass max_occ = 1. The window (22, 22) reads
    // the same both ways and gives no multi key, so the second pass finds nothing to cover h1 with
    // either.
    idx.addSequence(1, "h1", 300, at(1, {{100, 0x22}, {150, 0x22}}));
    ASSERT_TRUE(idx.build(statParam()));
    const std::string text = report(idx, 3);
    EXPECT_NE(text.find("C1 h1 300 2 : 22:1:100:0# 22:1:150:0#  no_highqual_cover_len_150 300 "
                        "no_highqual_cover_len_75 300\n"),
              std::string::npos)
        << text;
}

}  // namespace
