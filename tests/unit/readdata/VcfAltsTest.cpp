// Which ALT entries are alleles of a site, and how long Number=A/R lists are,
// for the ALT columns that callers, joint calling and gVCF writers produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

TEST(VcfAltsTest, AllelesOfTheSite) {
    // The any-other entries and * are listed but are no alleles of the site. GT numbers are the
    // list index plus one, because 0 is REF: in "*,<*>,TA" the only allele has index 2 and number
    // 3. List lengths follow the listed entries, not the alleles, so A is 3 there and R is 4.
    struct Case {
        const char* alt;
        size_t listed;
        size_t alleles;
        size_t first;  // listed when none
        int aLength, rLength;
        std::vector<unsigned> numbers;  // GT numbers of the alleles
    } cases[] = {
        {"T", 1, 1, 0, 1, 2, {1}},
        {"T,*", 2, 1, 0, 2, 3, {1}},
        {"*,T", 2, 1, 1, 2, 3, {2}},
        {"C,<NON_REF>", 2, 1, 0, 2, 3, {1}},
        {"<NON_REF>,C", 2, 1, 1, 2, 3, {2}},
        {"<*>,C", 2, 1, 1, 2, 3, {2}},
        {"C,<*>", 2, 1, 0, 2, 3, {1}},
        {"<NON_REF>", 1, 0, 1, 1, 2, {}},
        {"<*>", 1, 0, 1, 1, 2, {}},
        {"*", 1, 0, 1, 1, 2, {}},
        {".", 0, 0, 0, 0, 1, {}},
        {"", 0, 0, 0, 0, 1, {}},
        {"A,C,G", 3, 3, 0, 3, 4, {1, 2, 3}},
        {"*,<*>,TA", 3, 1, 2, 3, 4, {3}},
        {"<DEL>", 1, 1, 0, 1, 2, {1}},
        {"G]chr2:10]", 1, 1, 0, 1, 2, {1}},
    };
    VcfAlts a;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alt);
        a.read(c.alt);
        EXPECT_EQ(a.listed(), c.listed);
        EXPECT_EQ(a.alleles(), c.alleles);
        EXPECT_EQ(a.firstAllele(), c.first);
        EXPECT_EQ(a.alleleNumbers(), c.numbers);
        EXPECT_EQ(VcfAlts::listsAllele(c.alt), c.alleles > 0);
        EXPECT_EQ(a.numberLength("A"), c.aLength);
        EXPECT_EQ(a.numberLength("R"), c.rLength);
        // A genotype list also depends on the ploidy, which the ALT column cannot tell, so there
        // is no fixed length to return.
        EXPECT_EQ(a.numberLength("G"), -1);
        EXPECT_EQ(a.numberLength("2"), 2);
        EXPECT_TRUE(a.lengthFits("R", size_t(c.rLength)));
        EXPECT_FALSE(a.lengthFits("R", size_t(c.rLength + 1)));
        EXPECT_TRUE(a.lengthFits("A", 0));  // the missing value
        size_t counted = 0;
        // The range runs from REF's 0 to one past the last valid number, and both must be refused
        // for the count to match. For "T,*" it tries 0 to 3 and only 1 counts.
        for (int g = 0; g <= int(c.listed) + 1; ++g) counted += a.genotypeIsAllele(g) ? 1 : 0;
        EXPECT_EQ(counted, c.alleles);
    }
}

TEST(VcfAltsTest, Kinds) {
    // The any-other names must match in full, so <NON_REF_X> is an ordinary symbolic allele. A dot
    // before or after the bases makes a breakend with no mate position.
    struct Case {
        const char* alt;
        VcfAlts::Kind kind;
    } cases[] = {
        {"A", VcfAlts::kBases},        {"ACGT", VcfAlts::kBases},          {"*", VcfAlts::kSpanningDeletion},
        {"<NON_REF>", VcfAlts::kAnyOther}, {"<*>", VcfAlts::kAnyOther},     {"<DUP:TANDEM>", VcfAlts::kSymbolic},
        {"<NON_REF_X>", VcfAlts::kSymbolic}, {"A[chr1:5[", VcfAlts::kBreakend}, {".A", VcfAlts::kBreakend},
        {"A.", VcfAlts::kBreakend},
    };
    for (const Case& c : cases) EXPECT_EQ(VcfAlts::kindOf(c.alt), c.kind) << c.alt;
}

TEST(VcfAltsTest, EntriesPointIntoTheColumn) {
    // The entries are views into this string, which therefore has to outlive their use. The
    // pointer comparison below proves that nothing was copied.
    const std::string column = "TA,<*>,*";
    VcfAlts a;
    a.read(column.c_str());
    ASSERT_EQ(a.listed(), 3u);
    EXPECT_EQ(a.text(0), "TA");
    EXPECT_EQ(a.text(1), "<*>");
    EXPECT_EQ(a.text(2), "*");
    EXPECT_EQ(a.text(0).data(), column.c_str());
    EXPECT_TRUE(a.hasAnyOther());
    EXPECT_TRUE(a.hasSpanningDeletion());
    // A reused object forgets the last record.
    a.read("C");
    EXPECT_FALSE(a.hasAnyOther());
    EXPECT_FALSE(a.hasSpanningDeletion());
    EXPECT_EQ(a.listed(), 1u);
}

}  // namespace

TEST(VcfNumberG, PloidyOfTheListLength) {
    // With n ALTs and ploidy p there are C(n + p, n) genotypes, so the same length means different
    // ploidies: 10 values are ploidy 3 with two ALTs but 2 with three. A length that fits no
    // ploidy, such as 7 with two ALTs, gives 0. Without ALTs any ploidy has one genotype, and the
    // answer is 1.
    struct Case {
        uint64_t values;
        size_t alts;
        int ploidy;
    } cases[] = {
        {2, 1, 1}, {3, 1, 2}, {5, 1, 4}, {1, 1, 0},   // one ALT: ploidy + 1 genotypes
        {3, 2, 1}, {6, 2, 2}, {10, 2, 3}, {7, 2, 0},  // two ALTs
        {10, 3, 2}, {20, 3, 3}, {4, 3, 1}, {5, 3, 0},  // three ALTs
        {1, 0, 1}, {2, 0, 0}, {0, 2, 0},              // no ALT; no values
    };
    for (const Case& c : cases)
        EXPECT_EQ(vcfPloidyOfGLength(c.values, c.alts), c.ploidy) << c.values << " values, " << c.alts << " ALTs";
}
