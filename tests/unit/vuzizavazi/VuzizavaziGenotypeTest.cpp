#include "algo/vcall/SiteGenotyping.h"
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"

#include <gtest/gtest.h>

#include "../vcall/HaplotypeCallerTestHarness.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace sitegenotype;
using VarEntry = Vuzizavazi::VarEntry;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

VarEntry hapRecord(int index, const char* ref, int32_t r, const char* alt, int32_t a, bool indel) {
    VarEntry e;
    e.index = index;
    e.ref = PHMMAllele(ref, r);
    e.alt = PHMMAllele(alt, a, indel ? kIndelMark : 0);
    return e;
}

VarEntry givenRecord(const char* ref, int32_t r, const char* alt, int32_t a) {
    VarEntry e;
    e.ref = PHMMAllele(ref, r);
    e.alt = PHMMAllele(alt, a);
    return e;
}

std::string text(const Allele& a) { return std::string(a.bases, size_t(a.length)); }

std::vector<std::string> texts(const std::vector<Allele>& alts) {
    std::vector<std::string> out;
    for (const Allele& a : alts) out.push_back(isNonRef(a) ? "<NON_REF>" : text(a));
    return out;
}

using Site = gttest::SiteBuild;

}  // namespace

TEST(VuzizavaziGenotype, SameEventOfSeveralHaplotypesIsOneAlt) {
    const char* ref = "ACGTACGT";
    Site s;
    s.entries = {hapRecord(1, ref, 1, "T", 1, false), hapRecord(3, ref, 1, "G", 1, false),
                 hapRecord(2, ref, 1, "T", 1, false)};
    s.build(ref, 4);
    EXPECT_EQ(texts(s.alts), (std::vector<std::string>{"T", "G"}));
    ASSERT_EQ(s.site.haps.size(), 3u);
    EXPECT_EQ(s.site.haps[0], std::vector<int>{0});
    EXPECT_EQ(s.site.haps[1], (std::vector<int>{1, 2}));
    EXPECT_EQ(s.site.haps[2], std::vector<int>{3});
    EXPECT_TRUE(s.site.allSnp);
    EXPECT_EQ(s.used, 0u);  // nothing needed rebuilding
}

TEST(VuzizavaziGenotype, SnpAndDeletionShareTheDeletionsRef) {
    const char* ref = "ACGTACGT";
    const char* hap = "TTTT";
    Site s;
    s.entries = {hapRecord(1, ref, 3, "A", 1, true), hapRecord(2, ref, 1, hap, 1, false)};
    s.build(ref, 3, false, true);
    EXPECT_EQ(s.v, 3);
    EXPECT_EQ(texts(s.alts), (std::vector<std::string>{"A", "TCG", "<NON_REF>"}));
    EXPECT_EQ(s.site.appended, (std::vector<int32_t>{0, 2, 0}));
    EXPECT_FALSE(s.site.allSnp);
    // the records now carry the rebuilt alleles
    EXPECT_EQ(std::string(s.entries[1].alt.bases, 3), "TCG");
    EXPECT_EQ(s.entries[1].alt.tag, 2);
    EXPECT_EQ(s.entries[0].alt.tag, 0);
    ASSERT_EQ(s.site.haps.size(), 4u);
    EXPECT_EQ(s.site.haps[0], std::vector<int>{0});
    EXPECT_TRUE(s.site.haps[3].empty());

    // both called: the deletion appended nothing, so nothing is trimmed
    Allele r(ref, s.v);
    std::vector<Allele> alts = s.alts;
    EXPECT_EQ(trimSharedSuffix(r, s.v, alts, s.site, true), 0);
    EXPECT_EQ(text(r), "ACG");
    EXPECT_EQ(texts(alts), (std::vector<std::string>{"A", "TCG", "<NON_REF>"}));

    // the deletion dropped by the call: the SNP and REF lose the shared tail
    alts = s.alts;
    alts[0].length = 0;
    r = Allele(ref, s.v);
    EXPECT_EQ(trimSharedSuffix(r, s.v, alts, s.site, true), 2);
    EXPECT_EQ(text(r), "A");
    EXPECT_EQ(text(alts[1]), "T");
    EXPECT_EQ(alts[0].length, 0);
    EXPECT_TRUE(isNonRef(alts[2]));
}

TEST(VuzizavaziGenotype, TrimKeepsOneRefBase) {
    const char* ref = "ACGTACGT";
    // two SNP-like ALTs, each carrying the two reference bases after it
    Site s;
    s.entries = {hapRecord(1, ref, 3, "AT", 2, true), hapRecord(2, ref, 1, "C", 1, false),
                 hapRecord(3, ref, 1, "G", 1, false)};
    s.build(ref, 4);
    EXPECT_EQ(texts(s.alts), (std::vector<std::string>{"AT", "CCG", "GCG"}));
    std::vector<Allele> alts = s.alts;
    alts[0].length = 0;
    Allele r(ref, s.v);
    EXPECT_EQ(trimSharedSuffix(r, s.v, alts, s.site, true), 2);
    EXPECT_EQ(texts({alts[1], alts[2]}), (std::vector<std::string>{"C", "G"}));
    EXPECT_EQ(r.length, 1);
    // no ALT called: every ALT counts
    alts = s.alts;
    alts[0].length = 0;
    r = Allele(ref, s.v);
    EXPECT_EQ(trimSharedSuffix(r, s.v, alts, s.site, false), 0);
    EXPECT_EQ(r.length, 3);
}

TEST(VuzizavaziGenotype, InsertionTakesTheAnchorBase) {
    const char* ref = "ACGTACGT";
    Site s;
    s.entries = {hapRecord(1, ref, 1, "GTT", 3, true)};
    s.build(ref, 2);
    EXPECT_EQ(texts(s.alts), std::vector<std::string>{"ATT"});
    EXPECT_FALSE(s.site.allSnp);
}

TEST(VuzizavaziGenotype, GivenAllelesMode) {
    const char* ref = "ACGTACGT";
    char givenRef[] = "AC";  // its own copy: re-pointed to the site's reference
    Site s;
    s.entries = {givenRecord(givenRef, 2, "TC", 2),
                 hapRecord(1, ref, 2, "TC", 2, false),   // the given allele: joins its list
                 hapRecord(2, ref, 1, "G", 1, false),    // not a given allele: skipped, not REF either
                 hapRecord(3, ref, 3, "A", 1, true)};    // longer than the given REF: skipped
    s.build(ref, 5, true);
    EXPECT_EQ(s.v, 2);
    EXPECT_EQ(s.entries[0].ref.bases, ref);
    EXPECT_EQ(texts(s.alts), std::vector<std::string>{"TC"});
    ASSERT_EQ(s.site.haps.size(), 2u);
    EXPECT_EQ(s.site.haps[0], (std::vector<int>{0, 4}));
    EXPECT_EQ(s.site.haps[1], std::vector<int>{1});
}

TEST(VuzizavaziGenotype, ReadReachWithTwoBaseMargin) {
    // site at 100, REF 2 bases; the read's projected span is [start, end)
    const struct {
        Locus start, end;
        bool reaches, overlaps;
    } cases[] = {
        {50, 100, true, false},  // ends right before the site
        {50, 99, true, false},   // one base before: within the margin
        {50, 98, false, false},  // two bases before
        {50, 101, true, true},
        {102, 150, true, false},     // starts right after REF
        {103, 150, true, false},
        {104, 150, false, false},
        {101, 150, true, true},
    };
    Read read;
    read.len = 40;
    for (const auto& c : cases) {
        read.len = int32_t(c.end - c.start);
        ReadClip clip(&read);
        // clipped 5 bases in from both read ends
        clip.soff = 5;
        clip.eoff = read.len - 5;
        clip.sloc = c.start + 5;
        clip.eloc = c.end - 5;
        EXPECT_EQ(clipReachesSite(clip, 100, 2), c.reaches) << c.start << "-" << c.end;
        EXPECT_EQ(clipOverlapsRef(clip, 100, 2), c.overlaps) << c.start << "-" << c.end;
    }
}

TEST(VuzizavaziGenotype, AlleleCells) {
    // haplotypes 0 (REF), 1 and 2 carry ALT 1, haplotype 3 ALT 2; "<NON_REF>"
    std::vector<Allele> alts = {Allele("T", 1), Allele("G", 1), Allele::NON_REF};
    SiteAlleles site;
    site.haps = {{0}, {1, 2}, {3}, {}};
    site.appended = {0, 0, 0};
    Read read;
    read.len = 20;
    std::vector<ReadClip> clips(5, ReadClip(&read));
    for (auto& c : clips) {
        c.sloc = 90;
        c.eloc = 110;
    }
    clips[3].sloc = 200;  // never reaches the site
    clips[3].eloc = 220;
    const double negNaN = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);
    std::vector<double> hap = {
        -1, -3, -2, -9,            // ALT 1 best from haplotype 2
        -5, -5, -5, -5,            // all equal: NON_REF ties the top
        negNaN, 0, 0, 0,           // excluded before scoring
        -1, -1, -1, -1,            // out of reach
        -kInf, -kInf, -kInf, -2,   // only haplotype 3 fits
    };
    std::vector<double> cells, scores;
    siteAlleleCells(clips, hap, 4, 100, 1, alts, site, cells, scores);
    ASSERT_EQ(cells.size(), 20u);
    const double want0[] = {-1, -2, -9, -2};
    for (int a = 0; a < 4; ++a) EXPECT_EQ(cells[size_t(a)], want0[a]) << a;
    for (int a = 0; a < 4; ++a) EXPECT_EQ(cells[size_t(4 + a)], -5) << a;
    for (int a = 0; a < 4; ++a) {
        EXPECT_TRUE(std::isnan(cells[size_t(8 + a)]));
        EXPECT_TRUE(std::signbit(cells[size_t(8 + a)]));
        EXPECT_TRUE(std::isnan(cells[size_t(12 + a)]));
        EXPECT_FALSE(std::signbit(cells[size_t(12 + a)]));
    }
    EXPECT_EQ(cells[16], -kInf);
    EXPECT_EQ(cells[17], -kInf);
    EXPECT_EQ(cells[18], -2);
    EXPECT_EQ(cells[19], -kInf);  // second best of -inf, -inf, -2
    ASSERT_EQ(scores.size(), 4u);
    EXPECT_EQ(scores[0], 0);
    EXPECT_EQ(scores[1], -2 - 5 - kInf);
    EXPECT_EQ(scores[2], -9 - 5 - 2);
    EXPECT_EQ(scores[3], 0);
}

TEST(VuzizavaziGenotype, AltLimit) {
    const struct {
        int maxAlts;
        std::vector<double> scores;  // REF first
        std::vector<uint8_t> keep;
    } cases[] = {
        {1, {0, -5, -2, -2}, {0, 1, 0}},
        {2, {0, 0, 0, 0}, {1, 1, 0}},  // gVCF: "<NON_REF>" ties and goes last
        {2, {0, -1, -3, -2}, {1, 0, 1}},
        {0, {0, -5, -2, -2}, {1, 1, 1}},  // no limit
        {3, {0, -5, -2, -2}, {1, 1, 1}},
        {1, {0, -2, 5, -1}, {0, 1, 0}},   // an ALT above REF
        {1, {0, 1, 1, -1}, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> keep;
        altLimit(c.maxAlts, c.scores, keep);
        EXPECT_EQ(keep, c.keep) << c.maxAlts << " " << c.scores[1] << c.scores[2] << c.scores[3];
    }
}

TEST(VuzizavaziGenotype, AltLimitDropsColumns) {
    std::vector<Allele> alts = {Allele("T", 1), Allele("G", 1), Allele::NON_REF};
    SiteAlleles site;
    site.haps = {{0}, {1}, {2}, {}};
    site.appended = {1, 2, 0};
    std::vector<double> cells = {0, -1, -2, -3, 10, 11, 12, 13};
    std::vector<double> scores = {0, 0, 0, 0};
    applyAltLimit(2, alts, site, cells, scores);
    EXPECT_EQ(texts(alts), (std::vector<std::string>{"T", "G"}));
    EXPECT_EQ(cells, (std::vector<double>{0, -1, -2, 10, 11, 12}));
    EXPECT_EQ(site.haps, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
    EXPECT_EQ(site.appended, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(scores.size(), 3u);

    alts = {Allele("T", 1), Allele("G", 1), Allele("C", 1)};
    site.haps = {{0}, {1}, {2}, {3}};
    site.appended = {0, 0, 0};
    cells = {0, -1, -2, -3};
    scores = {0, -5, -2, -2};
    applyAltLimit(1, alts, site, cells, scores);
    EXPECT_EQ(texts(alts), std::vector<std::string>{"G"});
    EXPECT_EQ(cells, (std::vector<double>{0, -2}));
    EXPECT_EQ(site.haps, (std::vector<std::vector<int>>{{0}, {2}}));
}

TEST(VuzizavaziGenotype, GenotypeOrders) {
    GenotypeIndex walker(1, 0);
    std::vector<double> gl;
    // one read: REF 0, ALT1 -1, ALT2 -2 (log10)
    const std::vector<double> cells = {0, -1, -2};
    const std::vector<size_t> rows = {0};
    // haploid: the alleles in order
    siteGenotypeLikelihoods(cells, 3, rows, 1, walker, gl);
    EXPECT_EQ(gl, (std::vector<double>{0, -1, -2}));

    // triploid, two alleles: (3,0), (2,1), (1,2), (0,3)
    siteGenotypeLikelihoods(cells, 2, rows, 3, walker, gl);
    ASSERT_EQ(gl.size(), 4u);
    const double want3[] = {0, std::log10(2.1 / 3), std::log10(1.2 / 3), -1};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(gl[i], std::round(want3[i] * 10) / 10, 1e-9) << i;
    EXPECT_DOUBLE_EQ(gl[1], -0.2);

    // REF alone: one genotype, whatever the ploidy
    for (int n : {1, 2, 3}) {
        siteGenotypeLikelihoods(cells, 1, rows, n, walker, gl);
        EXPECT_EQ(gl, std::vector<double>{0}) << n;
    }

    // diploid: (0,0), (0,1), (1,1), (0,2), (1,2), (2,2), halves of the pairs
    siteGenotypeLikelihoods(cells, 3, rows, 2, walker, gl);
    ASSERT_EQ(gl.size(), 6u);
    const double pair01 = std::log10((1 + 0.1) / 2), pair02 = std::log10((1 + 0.01) / 2),
                 pair12 = std::log10((0.1 + 0.01) / 2);
    const double want2[] = {0, pair01, -1, pair02, pair12, -2};
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(gl[i], std::round(want2[i] * 10) / 10, 1e-9) << i;
    for (double x : gl) EXPECT_FALSE(std::signbit(x) && x == 0) << "negative zero";
}

TEST(VuzizavaziGenotype, GenotypesSumOverRowsAndNormalise) {
    GenotypeIndex walker(1, 0);
    std::vector<double> gl;
    // two reads for ALT, offset rows of a 2-wide matrix; the middle row is
    // another sample's
    const std::vector<double> cells = {-3, 0, 0, -9, -3.04, 0};
    siteGenotypeLikelihoods(cells, 2, {0, 4}, 2, walker, gl);
    ASSERT_EQ(gl.size(), 3u);
    EXPECT_DOUBLE_EQ(gl[2], 0);
    EXPECT_NEAR(gl[0], -6.0, 1e-9);  // -6.04 in steps of 0.1
    EXPECT_NEAR(gl[1], -0.6, 1e-9);  // two halves of the pair
    // no reads: nothing is known
    siteGenotypeLikelihoods(cells, 2, {}, 2, walker, gl);
    EXPECT_EQ(gl, (std::vector<double>{0, 0, 0}));
    // a read that fits no allele at all must not turn the values into NaN
    const std::vector<double> none = {-kInf, -kInf};
    siteGenotypeLikelihoods(none, 2, {0}, 2, walker, gl);
    EXPECT_EQ(gl, (std::vector<double>{0, 0, 0}));
    siteGenotypeLikelihoods(none, 2, {0}, 3, walker, gl);
    EXPECT_EQ(gl, (std::vector<double>{0, 0, 0, 0}));
}

TEST(VuzizavaziGenotype, GenotypesRoundHalfAwayFromZero) {
    GenotypeIndex walker(1, 0);
    std::vector<double> gl;
    // haploid, one read: the values are the cells; 2.5 and 0.5 tenths round up
    const std::vector<double> cells = {0, -0.25, -0.05, -0.15};
    siteGenotypeLikelihoods(cells, 4, {0}, 1, walker, gl);
    ASSERT_EQ(gl.size(), 4u);
    EXPECT_NEAR(gl[1], -0.3, 1e-12);
    EXPECT_NEAR(gl[2], -0.1, 1e-12);
    EXPECT_NEAR(gl[3], -0.2, 1e-12);
}
