// Assembly result sets (deduplication, owned copies, the reference) and the
// assembler's base codes.
#include <gtest/gtest.h>

#include <string>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/BaseCode.h"

namespace {

// Checks that a result set stores each base sequence once, in the order of adding, as copies that
// own their bases, and checks the base code and letter tables. The helper builds haplotypes that
// only point into a caller's string, so borrowed and owned bases can be told apart. The set tests
// pass such haplotypes to add() and read the stored copies back through haplotypes() and
// refHaplotype(). The base code tests share no state with them and read the tables directly.
Haplotype hap(const std::string& bases, int start, const char* cigar, bool isRef = false) {
    Haplotype h;
    h.bases = bases.data();
    h.length = bases.size();
    // The stop counts bases, not cigar lengths: 8 bases from 7 give 7 to 15, although 4M1I3M
    // covers only 7 reference bases.
    h.loc = {start, start + int(bases.size()), "c"};
    h.isRef = isRef;
    h.cigar = Cigar(cigar);
    return h;
}

std::string basesOf(const Haplotype* h) { return std::string(h->bases, h->length); }

TEST(AssemblyResultSet, AddsEachSequenceOnce) {
    // {bases, start, cigar, isRef, added}
    struct {
        const char* what;
        std::string bases;
        int start;
        const char* cigar;
        bool isRef;
        bool added;
    } cases[] = {
        {"first", "ACGTACGT", 10, "8M", false, true},
        {"same bases and span", "ACGTACGT", 10, "8M", false, false},
        {"same bases, other span", "ACGTACGT", 50, "8M", false, false},
        {"same bases, other cigar", "ACGTACGT", 10, "4M1I3M", false, false},
        {"same bases marked reference", "ACGTACGT", 10, "8M", true, false},
        {"a prefix", "ACGTACG", 10, "7M", false, true},
        {"an extension", "ACGTACGTA", 10, "9M", false, true},
        {"reference", "TTTTACGT", 10, "8M", true, true},
        {"second reference", "GGGGACGT", 10, "8M", true, true},
        {"same length, smaller bases", "AAAAAAAA", 10, "8M", false, true},
        {"same length, larger bases", "TTTTTTTT", 10, "8M", false, true},
        {"the reference again", "TTTTACGT", 99, "8M", false, false},
    };
    // One set serves all rows, so what a row expects depends on the rows before it and their order
    // matters.
    AssemblyResultSet set;
    EXPECT_EQ(set.refHaplotype(), nullptr);
    std::vector<std::string> want;
    for (auto& c : cases) {
        Haplotype h = hap(c.bases, c.start, c.cigar, c.isRef);
        h.score = 0.25;
        EXPECT_EQ(set.add(&h), c.added) << c.what;
        if (c.added) want.push_back(c.bases);
        ASSERT_EQ(set.haplotypes().size(), want.size()) << c.what;
    }
    // The order is that of adding, not a sorted one: AAAAAAAA stays at index 5, behind larger
    // sequences.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(basesOf(set.haplotypes()[i]), want[i]);
    ASSERT_NE(set.refHaplotype(), nullptr);
    // The first reference actually added wins. The earlier duplicate marked as reference was
    // refused, so it did not become the reference either.
    EXPECT_EQ(basesOf(set.refHaplotype()), "TTTTACGT");
    EXPECT_EQ(set.refHaplotype(), set.haplotypes()[3]);
    EXPECT_TRUE(set.haplotypes()[4]->isRef);
}

TEST(AssemblyResultSet, KeepsOwnedCopies) {
    std::string bases = "ACGTTACG";
    Haplotype h = hap(bases, 7, "4M1I3M", true);
    h.score = -1.25;
    AssemblyResultSet set;
    ASSERT_TRUE(set.add(&h));
    const Haplotype* copy = set.haplotypes()[0];
    EXPECT_NE(copy, &h);
    EXPECT_NE(copy->bases, h.bases);
    EXPECT_TRUE(copy->ownsBases());
    EXPECT_FALSE(h.ownsBases());
    bases[0] = 'T';  // the caller's buffer changes; the copy does not
    EXPECT_EQ(basesOf(copy), "ACGTTACG");
    EXPECT_EQ(copy->bases[copy->length], '\0');
    EXPECT_EQ(copy->length, 8u);
    EXPECT_EQ(copy->loc.start, 7);
    EXPECT_EQ(copy->loc.stop, 15);
    EXPECT_STREQ(copy->loc.contigName, "c");
    EXPECT_TRUE(copy->isRef);
    EXPECT_EQ(copy->score, -1.25);
    EXPECT_EQ(copy->cigar.toString(), "4M1I3M");
    // The caller's haplotype may now change or go; the set's copy stays.
    h.cigar.clear();
    EXPECT_EQ(copy->cigar.toString(), "4M1I3M");
    // Its own bases now differ from the copy's, so it is new again.
    EXPECT_TRUE(set.add(&h));
    // The set's own entry, passed back in, is refused like any other duplicate.
    EXPECT_FALSE(set.add(set.haplotypes()[1]));
}

TEST(AssemblyResultSet, ComparesCountedBasesNotStrings) {
    // Bases past a NUL byte still count: the two differ in their last byte.
    const std::string a("AC\0T", 4), b("AC\0G", 4);
    AssemblyResultSet set;
    Haplotype ha = hap(a, 0, "4M"), hb = hap(b, 0, "4M");
    EXPECT_TRUE(set.add(&ha));
    EXPECT_TRUE(set.add(&hb));
    EXPECT_EQ(std::string(set.haplotypes()[1]->bases, 4), b);
    // An empty haplotype is one sequence like any other.
    Haplotype e = hap("", 0, "");
    // The temporary string behind this haplotype is already gone, so its pointer is replaced. With
    // length 0 a null pointer is valid input.
    e.bases = nullptr;
    EXPECT_TRUE(set.add(&e));
    EXPECT_FALSE(set.add(&e));
    EXPECT_EQ(set.haplotypes()[2]->length, 0u);
}

TEST(AssemblyResultSetDeathTest, NullHaplotype) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AssemblyResultSet set;
    EXPECT_DEATH(set.add(nullptr), "h != nullptr");
}

TEST(BaseCode, Table) {
    struct {
        // An int keeps 0xC1 at 193. A signed char would make it negative, and size_t would turn
        // that into a huge index.
        int byte;
        int code;
    } cases[] = {{'A', 0}, {'a', 0}, {'C', 1}, {'c', 1}, {'G', 2}, {'g', 2}, {'T', 3}, {'t', 3},
                 {'Z', 5}, {'z', 5}, {'N', 4}, {'n', 4}, {'-', 4}, {0, 4},   {'U', 4}, {0xC1, 4},
                 {0xE1, 4}, {0xFF, 4}, {'A' ^ 0x20 ^ 0x80, 4}};
    for (const auto& c : cases) EXPECT_EQ(baseCodeTable[size_t(c.byte)], c.code) << c.byte;
    int perCode[6] = {0, 0, 0, 0, 0, 0};
    for (int b = 0; b < 256; ++b) {
        // These two checks stop the test before a code outside 0 to 5 could index past perCode.
        ASSERT_GE(baseCodeTable[size_t(b)], 0);
        ASSERT_LE(baseCodeTable[size_t(b)], 5);
        ++perCode[baseCodeTable[size_t(b)]];
        EXPECT_EQ(isPlainBase(char(b)), baseCodeTable[size_t(b)] < 4) << b;
    }
    EXPECT_EQ(perCode[0], 2);
    EXPECT_EQ(perCode[1], 2);
    EXPECT_EQ(perCode[2], 2);
    EXPECT_EQ(perCode[3], 2);
    EXPECT_EQ(perCode[5], 2);
    // Five letters in two cases take 10 of the 256 bytes; the other 246 share code 4.
    EXPECT_EQ(perCode[4], 256 - 10);
    EXPECT_EQ(baseCode('\xe1'), 4);  // a negative char indexes as its byte
}

TEST(BaseCode, Letters) {
    EXPECT_EQ(std::string(baseLetterTable, 7), "ACGTNDZ");
    EXPECT_EQ(baseLetterTable[BASE_N], 'N');
    EXPECT_EQ(baseLetterTable[BASE_Z], 'Z');
    // The round trip holds for these four letters but not for Z, which stands at index 6 of the
    // letters and has code 5.
    for (int i = BASE_A; i <= BASE_T; ++i) EXPECT_EQ(baseCode(baseLetterTable[i]), i);
    EXPECT_EQ(baseCode(baseLetterTable[BASE_Z]), 5);
}

}  // namespace
