// Alignment of reads to a local reference with one end pinned: padding,
// trimming of the padding, the scorings and the CIGAR scorer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "algo/assembler/sw/Cigar.h"
#include "algo/umi/consensus/UmiAnchoredAlign.h"
#include "readdata/reads/Read.h"

namespace {

// Turns packed CIGAR words into text, so that a failed comparison shows readable operators.
std::string text(const std::vector<uint32_t>& c) { return Read::cigarToString(int(c.size()), c.data()); }

// The inverse of text. The words are copied into a vector because trim_anchored_cigar edits its
// argument in place.
std::vector<uint32_t> words(const char* t) {
    Cigar c{std::string(t)};
    return std::vector<uint32_t>(c.begin(), c.end());
}

}  // namespace

// The query equals the reference, so whatever the padding, the trimmed result has to be 10M at
// offset 0 over 10 reference bases. Anything else means that padding leaked into the result.
TEST(UmiAnchoredAlign, PaddingLettersAndSides) {
    const std::string s = "ACGTTGCAAC";
    // want is the number of padding letters really written. A pad of 999 gives 999 N, while from
    // 1000 on a single Z stands for the whole padding. A pad of 0 adds nothing.
    const struct {
        int pad, side;
        size_t want;
        char letter;
    } rows[] = {{999, 0, 999, 'N'}, {999, 1, 999, 'N'}, {1000, 0, 1, 'Z'}, {10000, 1, 1, 'Z'}, {0, 0, 0, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.pad) + " side " + std::to_string(r.side));
        AnchoredAligner al(SMITHWATERMAN::OVERHANG_CLIP, read_scoring(-2));
        ASSERT_EQ(anchored_align(al, s.data(), int(s.size()), s.data(), int(s.size()), r.pad, r.side), 0);
        EXPECT_EQ(text(al.cigar), "10M");
        EXPECT_EQ(al.offset, 0);
        EXPECT_EQ(al.refLength, 10);
        for (const std::vector<char>* v : {&al.paddedRef, &al.paddedQuery}) {
            ASSERT_EQ(v->size(), s.size() + r.want);
            const std::string all(v->begin(), v->end());
            // Side 1 puts the padding behind the sequence and side 0 in front of it, in the
            // reference and the query alike.
            const std::string fill = r.side == 1 ? all.substr(s.size()) : all.substr(0, r.want);
            EXPECT_EQ(fill, std::string(r.want, r.letter));
            EXPECT_NE(all.find(s), std::string::npos);
        }
    }
}

// No base of these queries matches its reference, so the local alignment has nothing to align. A
// query as long as the reference is accepted as plain matches if it has two bases (AC against GT
// gives 2M). With three bases, or with unequal lengths, the call fails.
TEST(UmiAnchoredAlign, FullyClippedQuery) {
    const struct {
        const char *ref, *query;
        int want;
    } rows[] = {{"AC", "GT", 0}, {"ACA", "GTG", -1}, {"AC", "GTG", -1}};
    for (const auto& r : rows) {
        AnchoredAligner al(SMITHWATERMAN::OVERHANG_LOCAL, read_scoring(-2));
        const int rl = int(strlen(r.ref)), ql = int(strlen(r.query));
        EXPECT_EQ(anchored_align(al, r.ref, rl, r.query, ql, 0, 0), r.want) << r.ref << " " << r.query;
        if (r.want == 0) {
            EXPECT_EQ(text(al.cigar), "2M");
            EXPECT_EQ(al.offset, 0);
            EXPECT_EQ(al.refLength, 2);
        }
    }
    AnchoredAligner al(SMITHWATERMAN::OVERHANG_LOCAL, read_scoring(-2));
    // An empty reference or an empty query is refused with -1.
    EXPECT_EQ(anchored_align(al, "", 0, "A", 1, 0, 0), -1);
    EXPECT_EQ(anchored_align(al, "A", 1, "", 0, 0, 0), -1);
}

// Feeds hand-written CIGARs straight to the trimming step. The padding comes off the pinned end:
// 2D15M with pad 10 leaves 5M. At the free end a deletion is dropped and an insertion becomes a
// soft clip, as in 3I12M to 3S2M. The failures have two codes: kTrimDump, for instance where the
// pinned operator is 3I or 2D, and -1, for instance where a pinned 8M cannot hold 10 padding
// bases.
TEST(UmiAnchoredAlign, TrimmingOfThePadding) {
    const struct {
        const char* raw;
        int pad, side;
        int want;
        const char* cigar;
    } rows[] = {
        // side 1: the free end is the first operator, the pinned one the last
        {"2D15M", 10, 1, 0, "5M"},
        {"3I12M", 10, 1, 0, "3S2M"},
        {"2D3I12M", 10, 1, 0, "3S2M"},
        {"12M12S", 10, 1, kTrimDump, nullptr},
        {"4M2S", 10, 1, -1, nullptr},
        {"10M3I", 10, 1, kTrimDump, nullptr},
        // side 0: the other way round
        {"12M3I", 10, 0, 0, "2M3S"},
        {"12M2D", 10, 0, 0, "2M"},
        {"3S12M", 10, 0, 0, "3S2M"},
        {"8M4S", 10, 0, -1, nullptr},
        {"2I10M", 10, 0, kTrimDump, nullptr},
        {"2D10M", 10, 0, kTrimDump, nullptr},
        // what the padding leaves: a lone clip
        {"10M5S", 10, 0, -1, nullptr},
        {"1M2S", 1, 0, 0, "2M"},
        {"2S", 0, 0, 0, "2M"},
        {"3S", 0, 0, -1, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.raw) + " pad " + std::to_string(r.pad) + " side " + std::to_string(r.side));
        std::vector<uint32_t> c = words(r.raw);
        // The raw CIGAR still covers the padding, so it is subtracted: 3I12M reads 15 query bases,
        // and 15 - 10 = 5 is what 3S2M covers.
        const int q = int(cigar_query_length(c.data(), int(c.size()))) - r.pad;
        int offset = 7;
        const int len = r.raw == std::string("1M2S") || r.raw == std::string("2S") ? 2 : q;
        EXPECT_EQ(trim_anchored_cigar(c, r.pad, r.side, len, q, offset), r.want);
        // The CIGAR is compared on success alone; failing rows have a null text here.
        if (r.want == 0) {
            EXPECT_EQ(text(c), r.cigar);
        }
    }
}

namespace {

// The best local alignment clips the query's start, padding included, so the
// pinned end holds a clip. Exits 0 when the alignment failed.
void alignPinnedFailure() {
    // The query is the reference behind five extra G. With one padding base in front, the clip at
    // the pinned start is 1 + 5 = 6 bases long, which is the 6S10M in the expected dump.
    const std::string ref = "ACGTACGTAC", query = "GGGGGACGTACGTAC";
    AnchoredAligner al(SMITHWATERMAN::OVERHANG_LOCAL, read_scoring(-2));
    const int rc = anchored_align(al, ref.data(), int(ref.size()), query.data(), int(query.size()), 1, 0);
    // _exit does not flush stdio buffers, so the dump has to be flushed first to reach the parent
    // process. The exit status carries the result back.
    fflush(stderr);
    _exit(rc == -1 ? 0 : 1);
}

}  // namespace

// The switch is read once per process: each case runs in a process of its own.
TEST(UmiAnchoredAlign, PinnedEndFailureDumpedOnlyWithDbgSw) {
    // The threadsafe style starts the test binary anew for each death test, so the child reads the
    // switch from the environment as it is set at that point. A plain fork would inherit a value
    // already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("dbg_sw", "1", 1);
    // The pattern is anchored at both ends, so extra output fails as well. The -12,-2 in it are
    // the gap open and extend scores of read_scoring(-2).
    EXPECT_EXIT(alignPinnedFailure(), testing::ExitedWithCode(0),
                "^dbg_sw: >ref1 4 0,0,-12,-2 1024\ndbg_sw: NACGTACGTAC\ndbg_sw: >seq1 6S10M 1,20,11,16\n"
                "dbg_sw: NGGGGGACGTACGTAC\n$");
    unsetenv("dbg_sw");
    // Without the switch the alignment fails in the same way but has to print nothing.
    EXPECT_EXIT(alignPinnedFailure(), testing::ExitedWithCode(0), "^$");
}

// The matrix is 6 by 6, stored row by row, so entry (i, j) is at i * 6 + j. Letter 4 scores 10000
// with itself and -10000 against others, which forces it to pair with itself. Letter 5 is neutral
// against the first letter and scores a match with itself.
TEST(UmiAnchoredAlign, WeightMatricesAndScorings) {
    const std::vector<int32_t> m = make_weight_matrix(2, -8, 2);
    ASSERT_EQ(m.size(), 36u);
    EXPECT_EQ(m[0], 2);
    EXPECT_EQ(m[1], -8);
    EXPECT_EQ(m[4], -10000);
    EXPECT_EQ(m[5], 0);
    EXPECT_EQ(m[4 * 6 + 4], 10000);
    EXPECT_EQ(m[4 * 6 + 5], -10000);
    EXPECT_EQ(m[5 * 6 + 5], 2);
    EXPECT_EQ(m[5 * 6 + 0], 0);
    // Built once: every scoring with one matrix shares it.
    EXPECT_EQ(read_scoring(-1).w_matrix, read_scoring(-2).w_matrix);
    // Comparing addresses shows that a repeated call returns the same object, so pointers to a
    // scoring stay usable, as in the rows of ScoreAlignment.
    EXPECT_EQ(&read_scoring(-1), &read_scoring(-1));
    EXPECT_NE(pair_scoring().w_matrix, read_scoring(-1).w_matrix);
    EXPECT_EQ(pair_scoring().w_matrix[0], 1);
    EXPECT_EQ(pair_scoring().w_matrix[1], -2);
    EXPECT_EQ(read_scoring(-1).w_extend, -1);
    EXPECT_EQ(read_scoring(-2).w_extend, -2);
    EXPECT_EQ(read_scoring(-2).w_open, -12);
    EXPECT_EQ(pair_scoring().alphabet_size, 6);
    // The tally scoring has no matrix; score_alignment then uses fixed match and mismatch scores.
    EXPECT_EQ(tally_scoring().w_matrix, nullptr);
}

// The expected tally lists matches, mismatches, leading clip, trailing clip and score. Without a
// matrix a match gives 1, a mismatch -2, and the first gap base costs 6: 2S4M1D3M1S scores 7 - 6 =
// 1. With read_scoring(-2), seven matches and one mismatch give 7 x 2 - 8 = 6. Clipped bases do
// not change the score.
TEST(UmiAnchoredAlign, ScoreAlignment) {
    const struct {
        const SMITHWATERMAN::Parameters* scoring;
        const char *ref, *query, *cigar;
        // Reference bases skipped before the first aligned one: with 2, the leading TT of
        // TTACGTACGT is passed over.
        int offset;
        AlignmentTally want;
    } rows[] = {
        // an insertion of 3 costs -6 - 2
        {&tally_scoring(), "ACGTACGT", "ACGTGGGACGT", "4M3I4M", 0, {8, 0, 0, 0, 0}},
        {&tally_scoring(), "TTACGTACGT", "ACGAACGT", "8M", 2, {7, 1, 0, 0, 5}},
        {&tally_scoring(), "ACGTACGT", "GGACGTCGTC", "2S4M1D3M1S", 0, {7, 0, 2, 1, 1}},
        // the matrix gives match and mismatch
        {&read_scoring(-2), "ACGTACGT", "ACCTACGT", "8M", 0, {7, 1, 0, 0, 6}},
        {&read_scoring(-1), "ACGTACGT", "ACGTACGT", "", 0, {0, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cigar);
        const std::vector<uint32_t> c = words(r.cigar);
        AlignmentTally t;
        // The score is both returned and stored in the tally, and the two have to agree.
        EXPECT_EQ(score_alignment(*r.scoring, r.ref, r.query, r.offset, c.data(), int(c.size()), t), r.want.score);
        EXPECT_EQ(t.matches, r.want.matches);
        EXPECT_EQ(t.mismatches, r.want.mismatches);
        EXPECT_EQ(t.leadingClip, r.want.leadingClip);
        EXPECT_EQ(t.trailingClip, r.want.trailingClip);
        EXPECT_EQ(t.score, r.want.score);
    }
}
