// GT values as the format writes them: '/' and '|' alike for the alleles,
// phase only where every separator is '|'.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "readdata/vcf/VcfGenotype.h"

namespace {

TEST(VcfGenotypeTest, AllelesAndPhase) {
    // A missing allele is stored as -1. A leading separator adds no allele but counts for the
    // phase, so "/0|1" is unphased. A lone "1" has no '/' and is phased, whereas the empty text is
    // not.
    struct Case {
        const char* text;
        std::vector<int> alleles;
        bool phased;
    } cases[] = {
        {"1/1", {1, 1}, false},
        {"1|1", {1, 1}, true},
        {"0|1", {0, 1}, true},
        {"./.", {-1, -1}, false},
        {".|1", {-1, 1}, true},
        {"0/1|2", {0, 1, 2}, false},
        {"0|1|2", {0, 1, 2}, true},
        {"1", {1}, true},
        {"|1", {1}, true},
        {"/1", {1}, false},
        {"/0|1", {0, 1}, false},
        {"|0|1", {0, 1}, true},
        {"12/3", {12, 3}, false},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        VcfGenotype g;
        ASSERT_TRUE(g.read(c.text, std::string(c.text).size())) << c.text;
        EXPECT_EQ(c.alleles, g.alleles) << c.text;
        EXPECT_EQ(c.phased, g.phased) << c.text;
    }
}

TEST(VcfGenotypeTest, HomozygousWhateverThePhase) {
    VcfGenotype g;
    for (const char* t : {"1/1", "1|1"}) {
        ASSERT_TRUE(g.read(t, 3));
        EXPECT_TRUE(g.homozygous(1)) << t;
        EXPECT_FALSE(g.homozygous(0)) << t;
    }
    // A haploid call is homozygous.
    ASSERT_TRUE(g.read("1", 1));
    EXPECT_TRUE(g.homozygous(1));
    // The missing allele is stored as -1, which differs from 1, so a half-known call does not
    // pass.
    ASSERT_TRUE(g.read("1|.", 3));
    EXPECT_FALSE(g.homozygous(1));
}

TEST(VcfGenotypeTest, ZygosityOfEveryPloidy) {
    // Two different ALTs are heterozygous even without a REF allele, and one deviating allele
    // among three is enough. Empty text is kept apart from a call whose alleles are all missing.
    const struct {
        const char* text;
        VcfGenotype::Zygosity z;
    } cases[] = {
        {"", VcfGenotype::kNoAllele},  {".", VcfGenotype::kNoCall},   {"./.", VcfGenotype::kNoCall},
        {"0/.", VcfGenotype::kPartial}, {"0", VcfGenotype::kHomRef},   {"0/0", VcfGenotype::kHomRef},
        {"1", VcfGenotype::kHomAlt},   {"|2", VcfGenotype::kHomAlt},  {"1|1", VcfGenotype::kHomAlt},
        {"0/1", VcfGenotype::kHet},    {"1/2", VcfGenotype::kHet},    {"1/1/0", VcfGenotype::kHet},
    };
    VcfGenotype g;
    for (const auto& c : cases) {
        ASSERT_TRUE(g.read(c.text, strlen(c.text))) << c.text;
        EXPECT_EQ(g.zygosity(), c.z) << c.text;
    }
}

TEST(VcfGenotypeTest, RefusesWhatIsNoAllele) {
    // A separator must be followed by an allele, and the given length must be used up to its last
    // character. "1/-1" is refused although -1 is the stored form of a missing allele.
    for (const char* t : {"1/", "|", "a/1", "1/-1", "0||1", "1 /1", "1/1x"}) {
        VcfGenotype g;
        EXPECT_FALSE(g.read(t, std::string(t).size())) << t;
    }
}

// A piece of a longer text ends where its length says.
TEST(VcfGenotypeTest, ReadsAPieceOfALine) {
    const std::string line = "0|1:35:99";
    VcfGenotype g;
    // Length 3 stops before the colon, which would otherwise make the last allele unreadable.
    ASSERT_TRUE(g.read(line.data(), 3));
    EXPECT_EQ((std::vector<int>{0, 1}), g.alleles);
    EXPECT_TRUE(g.phased);
}

}  // namespace

namespace {

TEST(VcfGenotypeTest, NamesTheAlleleItRefuses) {
    VcfGenotype g;
    // Neither expected result is 99, so the value must have been set by read(). It is the offset
    // where the refused allele starts: 2 for "1x" in "0/1x", not its index 1 nor the x at 3.
    size_t bad = 99;
    EXPECT_FALSE(g.read("0/1x", 4, &bad));
    EXPECT_EQ(2u, bad);
    EXPECT_FALSE(g.read("a|1", 3, &bad));
    EXPECT_EQ(0u, bad);
}

TEST(VcfGenotypeTest, LooseReadTakesEveryAllele) {
    VcfGenotype g;
    // The last argument replaces an allele that cannot be read, here x by 0. A dot is still a
    // proper missing allele and stays -1.
    g.readLoose("0/x", 3, 0);
    EXPECT_EQ((std::vector<int>{0, 0}), g.alleles);
    g.readLoose("1|.", 3, 0);
    EXPECT_EQ((std::vector<int>{1, -1}), g.alleles);
    EXPECT_TRUE(g.phased);
    // Nothing follows the separator, yet an allele is still counted there and takes the substitute
    // 7.
    g.readLoose("1/", 2, 7);
    EXPECT_EQ((std::vector<int>{1, 7}), g.alleles);
    EXPECT_FALSE(g.phased);
}

}  // namespace
