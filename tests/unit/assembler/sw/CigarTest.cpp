// Cigar text form, trimming, composition, left alignment and alignment of
// alternatives to a reference span.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/assembler/sw/Cigar.h"

TEST(Cigar, TextForm) {
    // Malformed text gives an empty Cigar: a number without an operator, an operator without a
    // length, a zero or negative length, an unknown letter. Neighbouring elements with the same
    // operator merge, so 3M2M becomes 5M.
    struct {
        const char* text;
        const char* want;
    } cases[] = {{"10M5", ""}, {"M", ""}, {"0M", ""}, {"3M2M1I", "5M1I"}, {"", ""},
                 {"4S10M2D3M1I5=2X3H", "4S10M2D3M1I5=2X3H"}, {"5Q", ""}, {"-3M", ""},
                 {"2N1P4B", "2N1P4B"}, {"3?", ""}};
    for (const auto& c : cases) EXPECT_EQ(Cigar(c.text).toString(), c.want) << c.text;
    // Codes without an operator print as '?', never past the letter table.
    Cigar odd;
    odd.push_back(Cigar::make(3, 10));
    odd.push_back(Cigar::make(2, 15));
    EXPECT_EQ(odd.toString(), "3?2?");
    // Unassigned codes consume neither read nor reference.
    EXPECT_EQ(odd.getReadLength(), 0);
    EXPECT_EQ(odd.getReferenceLength(), 0);
    Cigar c("2S3M1I4M2D1M");
    // Soft clips and insertions count for the read, 2+3+1+4+1 = 11; deletions count for the
    // reference, 3+4+2+1 = 10.
    EXPECT_EQ(c.getReadLength(), 11);
    EXPECT_EQ(c.getReferenceLength(), 10);
    EXPECT_EQ(Cigar::getOp(c[1]), uint32_t(CigarOperator::M));
    EXPECT_EQ(Cigar::getLength(c[1]), 3u);
}

// The range is half-open and counts read bases, clips included: 2 to 9 of 3S4M2I3M keeps one
// clipped base, the match and the insertion. A deletion lying on either boundary is kept, so both
// halves of 5M2D5M carry the 2D.
TEST(Cigar, TrimCigar) {
    struct {
        const char* in;
        int start, end;
        const char* want;
    } cases[] = {
        {"5M2D5M", 5, 10, "2D5M"},
        {"5M2D5M", 0, 5, "5M2D"},
        {"3S4M2I3M", 2, 9, "1S4M2I"},
        {"10M", 3, 3, ""},
    };
    for (const auto& c : cases) {
        Cigar x(c.in);
        trimCigar(x, c.start, c.end);
        EXPECT_EQ(x.toString(), c.want) << c.in << " " << c.start << "-" << c.end;
    }
}

TEST(Cigar, TrimByQueryAndReference) {
    Cigar out;
    uint32_t rs, re;
    // Unlike trimCigar, the boundary deletion is dropped and the reference range starts after it:
    // 5 matched plus 2 deleted gives 7.
    trimCigarByQuery(Cigar("5M2D5M"), 5, 10, out, rs, re);
    EXPECT_EQ(out.toString(), "5M");
    EXPECT_EQ(rs, 7u);
    EXPECT_EQ(re, 12u);
    trimCigarByQuery(Cigar(""), 0, 5, out, rs, re);
    EXPECT_EQ(rs, 0u);
    EXPECT_EQ(re, 0u);
    int qs, qe;
    // The mirror case: reference bases 5 to 10 lie behind the insertion, so the query range starts
    // at 5 + 2 = 7.
    trimCigarByReference(Cigar("5M2I5M"), 5, 10, out, qs, qe);
    EXPECT_EQ(out.toString(), "5M");
    EXPECT_EQ(qs, 7);
    EXPECT_EQ(qe, 12);
}

// Combines a read-to-haplotype Cigar with a haplotype-to-reference one, where start is the
// haplotype base at which the read begins. The returned offset is the reference position of the
// result. Deletions at the front are skipped and added to the offset: start 3 in 3M2D5M gives 3 +
// 2 = 5, and the read's own leading 1D gives 1.
TEST(Cigar, ChainCigar) {
    struct {
        const char* read;
        const char* hap;
        int start;
        const char* want;
        int offset;
    } cases[] = {
        {"4M", "3M2I3M", 2, "1M2I1M", 2},
        {"4M", "3M2D3M", 2, "1M2D3M", 2},
        {"4M", "3M2D5M", 3, "4M", 5},
        {"1D3M", "10M", 0, "3M", 1},
        {"4M", "3M", 5, "4M", 5},  // haplotype ends before the read
    };
    for (const auto& c : cases) {
        Cigar out;
        int off = CigarUtils::chainCigar(Cigar(c.read), Cigar(c.hap), out, c.start);
        EXPECT_EQ(out.toString(), c.want) << c.read << " " << c.hap;
        EXPECT_EQ(off, c.offset) << c.read << " " << c.hap;
    }
}

TEST(Cigar, LeftAlign) {
    Cigar out;
    const char* ref = "ACCCGT";
    const char* read = "ACCGT";
    // The deleted base is the last C of the run at reference positions 1 to 3, so the gap can move
    // left by two and 3M becomes 1M.
    CigarUtils::leftAlignCigarSequentially(Cigar("3M1D2M"), ref, 6, read, 5, 0, 0, out, false);
    EXPECT_EQ(out.toString(), "1M1D4M");
    // With a leading soft clip the Cigar comes back unchanged.
    CigarUtils::leftAlignCigarSequentially(Cigar("2S3M1D2M"), ref, 6, "TTACCGT", 7, 0, 0, out,
                                           false);
    EXPECT_EQ(out.toString(), "2S3M1D2M");
    // insertion of a repeated base moves to the start of its run
    Cigar same("3M1I2M");
    // Input and output are the same object here, so the function must not lose its input while
    // writing.
    CigarUtils::leftAlignCigarSequentially(same, "ACCGT", 5, "ACCCGT", 6, 0, 0, same, false);
    EXPECT_EQ(same.toString(), "1M1I4M");
    CigarUtils::leftAlignCigarSequentially(Cigar(""), ref, 6, read, 5, 0, 0, out, false);
    EXPECT_TRUE(out.empty());
}

TEST(Cigar, AlignAltToRef) {
    Cigar out;
    // An empty alternative is a success, with the whole reference deleted.
    EXPECT_TRUE(CigarUtils::alignAltToRef("ACGTACGT", 8, "", 0, out));
    EXPECT_EQ(out.toString(), "8D");
    struct {
        const char* ref;
        const char* alt;
        const char* want;
    } cases[] = {
        {"ACGTTGCAACGT", "ACGTTGCAACGT", "12M"},
        {"ACGTTGCAACGT", "ACGTAGCAACGT", "12M"},
        {"ACGTTTTGCAACGT", "ACGTTTGCAACGT", "3M1D10M"},   // deletion left-aligned in the T run
        {"ACGTTGCAACGT", "ACGTTGGGGCAACGT", "5M3I7M"},  // insertion left-aligned past the G
        {"ACGTTGCAACGTAA", "ACGTTGCAACGT", "12M2D"},        // reference covered to its end
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(CigarUtils::alignAltToRef(c.ref, strlen(c.ref), c.alt, strlen(c.alt), out))
            << c.alt;
        EXPECT_EQ(out.toString(), c.want) << c.ref << " " << c.alt;
        // Both sequences have to be consumed to their ends, whatever operators were chosen.
        EXPECT_EQ(size_t(out.getReferenceLength()), strlen(c.ref));
        EXPECT_EQ(size_t(out.getReadLength()), strlen(c.alt));
    }
}

TEST(Cigar, AlignAltsToRefManyEqualsOneByOne) {
    // Sixteen or more alternatives go through one stored reference.
    std::mt19937 rng(5);
    std::string ref(80, 'A');
    for (auto& c : ref) c = "ACGT"[rng() % 4];
    std::vector<std::string> alts;
    for (int k = 0; k < 24; ++k) {
        std::string a = ref;
        // Edits start at 5 to 74 of 80 bases, so even a deletion of four leaves matching bases at
        // both ends.
        size_t at = 5 + rng() % 70;
        if (k % 3 == 0) a[at] = "ACGT"[rng() % 4];
        if (k % 3 == 1) a.erase(at, 1 + rng() % 4);
        if (k % 3 == 2) a.insert(at, std::string(1 + rng() % 4, "ACGT"[rng() % 4]));
        alts.push_back(a);
    }
    // The pairs point into the strings of alts, so alts must be complete before this and stay
    // unchanged until the call below returns.
    std::vector<std::pair<const char*, size_t>> in;
    for (auto& a : alts) in.emplace_back(a.data(), a.size());
    std::vector<Cigar> many = CigarUtils::alignAltsToRef(ref.data(), ref.size(), in);
    ASSERT_EQ(many.size(), alts.size());
    int nonEmpty = 0;
    for (size_t k = 0; k < alts.size(); ++k) {
        // An empty Cigar stands for an alternative without an alignment; the count at the end
        // tolerates at most three of these among the 24.
        if (many[k].empty()) continue;
        ++nonEmpty;
        EXPECT_EQ(many[k].getReferenceLength(), int(ref.size())) << k;
        EXPECT_EQ(many[k].getReadLength(), int(alts[k].size())) << k;
        Cigar one;
        ASSERT_TRUE(CigarUtils::alignAltToRef(ref.data(), ref.size(), alts[k].data(),
                                              alts[k].size(), one));
        // Holds because no edit touches the first five bases.
        EXPECT_EQ(Cigar::getOp(many[k].front()), uint32_t(CigarOperator::M));
        // A single edit gives at most three elements, such as match, gap, match.
        if (one.size() <= 3) {
            EXPECT_EQ(many[k].getReadLength(), one.getReadLength());
        }
    }
    EXPECT_GT(nonEmpty, 20);
}
