/*
 * Tests the solver that explains genotypes by whole haplotypes, and the two phasers that write
 * PGT, PID and PS into the records of a region. A Region appends a record per site and hands back
 * the allele list, which goes to the phaser's add together with the haplotypes carrying each
 * allele. Once the sites are added, a single phase call for sample S1 writes the results into
 * those records, where get reads them. The last test covers the registered annotator that declares
 * the PGT and PID header lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/Phaser.h"
#include "algo/annotator/RawData.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

typedef std::vector<std::vector<int>> Haps;

// solve looks for a copy number x per path so that the paths' allele counts, multiplied by x, add
// up to b. The cases expect 1 for a fit without negative counts, 0 for paths that cannot be told
// apart, and 2 for an x that misses b or goes below zero. In "negative", -1 * {1, 0} + 1 * {1, 1}
// = {0, 1} does match b, but -1 copies cannot occur, hence 2. With no alleles to count, even two
// equal paths give 1.
TEST(Phaser, Solve) {
    struct Case {
        const char* name;
        Haps paths;
        std::vector<int> b;
        int result;
        std::vector<int> x;
    } cases[] = {
        {"exact", {{1, 0}, {0, 1}}, {1, 1}, 1, {1, 1}},
        {"twice", {{1, 0}, {0, 1}}, {2, 0}, 1, {2, 0}},
        {"singular", {{1, 0}, {1, 0}}, {1, 0}, 0, {}},
        {"notExact", {{1, 1}}, {1, 0}, 2, {1}},
        {"negative", {{1, 0}, {1, 1}}, {0, 1}, 2, {-1, 1}},
        {"empty", {}, {}, 1, {}},
        {"noAlleles", {{}, {}}, {}, 1, {0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<int> x;
        EXPECT_EQ(phasing::solve(c.paths, c.b, x), c.result) << c.name;
        // After a result of 0 there is no solution to compare, so x is left unchecked.
        if (c.result != 0) {
            EXPECT_EQ(x, c.x) << c.name;
        }
    }
}

// A diploid sample's sites of one region, records appended as an engine does.
struct Region {
    std::vector<VariantContext> records;
    std::vector<std::string> text;  // keeps the allele bases alive
    Region() {
        records.reserve(16);
        // The alleles point into these strings. Growing the vector would move them, and short
        // strings hold their characters inside the object, so the pointers would dangle: one
        // Region can keep at most 64 allele texts.
        text.reserve(64);
    }
    const char* keep(const std::string& s) {
        text.push_back(s);
        return text.back().c_str();
    }
    // The returned list holds every alternate in the order given, which is the order the haplotype
    // lists follow after the reference. The record gets only alternates of nonzero length. Used as
    // an argument of add, this call has appended the record before add runs.
    std::vector<Allele> site(int pos, const std::string& ref, std::vector<std::string> alts, const char* gt) {
        VariantContext vc;
        vc.pos = pos;
        vc.ref = Allele(keep(ref), int32_t(ref.size()));
        std::vector<Allele> out;
        for (const std::string& a : alts) {
            Allele al = a == "<NON_REF>" ? Allele::NON_REF : Allele(keep(a), int32_t(a.size()));
            out.push_back(al);
            if (al.length) vc.alts.push_back(al);
        }
        vc.addFormatf("S1", "GT", "%s", gt);
        records.push_back(vc);
        return out;
    }
    // An absent key gives an empty string, which is how the tests express an unphased site.
    std::string get(size_t i, const char* key) {
        const auto& m = records[i].format["S1"];
        auto it = m.find(key);
        return it == m.end() ? "" : it->second.at(0);
    }
};

TEST(Phaser, GraphPhaserNeedsTwoSites) {
    Region r;
    GraphPhaser p(2, 0, &r.records);
    p.add(r.site(99, "A", {"C"}, "0/1"), {{0}, {1}});
    p.phase("S1");
    EXPECT_EQ(r.get(0, "PID"), "");
}

struct GraphCase {
    const char* name;
    int numHaps;
    const char* gt1;
    Haps haps1;  // per allele of site 1, the haplotypes carrying it
    const char* gt2;
    Haps haps2;
    const char* pgt1;  // "" for unphased
    const char* pgt2;
};

class Graph : public ::testing::TestWithParam<GraphCase> {};

TEST_P(Graph, PhasesTwoSites) {
    const GraphCase& c = GetParam();
    Region r;
    GraphPhaser p(c.numHaps, 0, &r.records);
    p.add(r.site(99, "A", {"C"}, c.gt1), c.haps1);
    p.add(r.site(149, "G", {"T", "<NON_REF>"}, c.gt2), c.haps2);
    // One row per haplotype, with one entry for each site added, even where no allele list names
    // the haplotype.
    ASSERT_EQ(p.hap_var_allele.size(), size_t(c.numHaps));
    for (const auto& h : p.hap_var_allele) EXPECT_EQ(h.size(), 2u);
    p.phase("S1");
    EXPECT_EQ(r.get(0, "PGT"), c.pgt1);
    EXPECT_EQ(r.get(1, "PGT"), c.pgt2);
    // PID joins the 1-based positions of the two sites, 99 + 1 and 149 + 1, and is expected
    // exactly where PGT is.
    EXPECT_EQ(r.get(0, "PID"), *c.pgt1 ? "100_150" : "");
    EXPECT_EQ(r.get(1, "PID"), *c.pgt2 ? "100_150" : "");
}

// In "separate", haplotype 1 carries alleles 1 and 0 at the two sites and haplotype 2 carries 0
// and 1. One copy of each yields one copy of every allele, as 0/1 and 0/1 require. Reading
// haplotype 2 before haplotype 1 gives 0|1 at the first site and 1|0 at the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, Graph,
    ::testing::Values(
        // haplotype 1 carries the first ALT, haplotype 2 the second
        GraphCase{"separate", 3, "0/1", {{0, 2}, {1}}, "0/1", {{0, 1}, {2}}, "0|1", "1|0"},
        GraphCase{"together", 2, "0/1", {{0}, {1}}, "0/1", {{0}, {1}}, "0|1", "0|1"},
        GraphCase{"homozygous", 2, "0/1", {{0}, {1}}, "1/1", {{}, {0, 1}}, "0|1", "1|1"},
        // phased genotypes count as their unphased forms
        GraphCase{"phasedSeparate", 3, "1|0", {{0, 2}, {1}}, "0|1", {{0, 1}, {2}}, "0|1", "1|0"},
        GraphCase{"phasedHomozygous", 2, "0|1", {{0}, {1}}, "1|1", {{}, {0, 1}}, "0|1", "1|1"},
        // a called heterozygote that no haplotype carries
        GraphCase{"unexplained", 2, "0/1", {{0, 1}}, "0/1", {{0}, {1}}, "", ""},
        // two identical paths merge and are taken twice
        GraphCase{"merged", 2, "1/1", {{}, {0, 1}}, "1/1", {{}, {0, 1}}, "1|1", "1|1"},
        // a haplotype listed under two alleles keeps the first
        GraphCase{"listedTwice", 2, "0/1", {{0}, {1, 0}}, "0/1", {{0}, {1}}, "0|1", "0|1"}),
    [](const ::testing::TestParamInfo<GraphCase>& i) { return std::string(i.param.name); });

TEST(Phaser, GraphPhaserSitesWithoutAlleleLists) {
    // no counted allele anywhere: nothing to solve, nothing written
    Region r;
    GraphPhaser p(2, 0, &r.records);
    p.add(r.site(10, "A", {"C"}, "0/1"), {});
    p.add(r.site(20, "A", {"C"}, "0/1"), {});
    EXPECT_EQ(p.numAlleles, (std::vector<int>{0, 0}));
    p.phase("S1");
    EXPECT_EQ(r.get(0, "PGT"), "");
    EXPECT_EQ(r.get(1, "PID"), "");
}

TEST(Phaser, GraphPhaserCountsRealAllelesOnly) {
    Region r;
    GraphPhaser p(2, 0, &r.records);
    // The list for NON_REF, {0, 1}, is passed over: haplotype 0 stays on the reference, and
    // haplotype 1 gets allele 1 for C, though C is second in the list. numAlts still counts both
    // alternates, while numAlleles counts the reference and C.
    p.add(r.site(10, "A", {"<NON_REF>", "C"}, "0/1"), {{0}, {0, 1}, {1}});
    EXPECT_EQ(p.numAlts.back(), 2);
    EXPECT_EQ(p.numAlleles.back(), 2);
    EXPECT_EQ(p.hap_var_allele[0].back(), 0);
    EXPECT_EQ(p.hap_var_allele[1].back(), 1);
    p.add(r.site(20, "A", {"C"}, "0/0"), {{0, 1}});
    p.phase("S1");
    EXPECT_EQ(r.get(0, "PGT"), "0|1");
    EXPECT_EQ(r.get(1, "PGT"), "0|0");
    EXPECT_EQ(r.get(1, "PID"), "11_21");
}

struct BuggySite {
    std::vector<std::string> alts;
    Haps haps;
};

struct BuggyCase {
    const char* name;
    int numHaps;
    // -1 when no haplotype is the reference.
    int refHap;
    bool writePS;
    std::vector<BuggySite> sites;  // at 1-based positions 100, 200, ...
    std::vector<const char*> pgt;  // per site, "" for none
    std::vector<const char*> pid;
    std::vector<const char*> ps;
    // Each group adds the distance from its first to its last site: positions 100 and 300 give
    // 200, and 200 to 500 gives 300.
    int span;  // phasedSpan after one phase call
};

class Buggy : public ::testing::TestWithParam<BuggyCase> {};

TEST_P(Buggy, LinksSites) {
    const BuggyCase& c = GetParam();
    Region r;
    BuggyPhaser p(c.numHaps, c.refHap, &r.records, false);
    p.setWritePS(c.writePS);
    for (size_t i = 0; i < c.sites.size(); ++i)
        p.add(r.site(int(99 + 100 * i), "A", c.sites[i].alts, "0/1"), c.sites[i].haps);
    p.phase("S1");
    for (size_t i = 0; i < c.sites.size(); ++i) {
        EXPECT_EQ(r.get(i, "PGT"), c.pgt[i]) << i;
        EXPECT_EQ(r.get(i, "PID"), c.pid[i]) << i;
        EXPECT_EQ(r.get(i, "PS"), c.ps[i]) << i;
    }
    EXPECT_EQ(p.phasedSpan, c.span);
}

// Sites are compared by the haplotypes carrying their alternate. Equal sets, {1} and {1}, print
// 0|1 twice. Disjoint sets that together cover the non-reference haplotypes, {1} and {2} out of
// three, print 0|1 and 1|0. In "twoGroups", {2} and {3} leave haplotype 1 out, so those sites stay
// in separate groups. PID names the first site of the group by position, reference and alternate.
INSTANTIATE_TEST_SUITE_P(
    Cases, Buggy,
    ::testing::Values(
        BuggyCase{"inPhase", 3, 0, false,
                  {{{"C"}, {{0, 2}, {1}}}, {{"T"}, {{0, 2}, {1}}}},
                  {"0|1", "0|1"}, {"100_A_C", "100_A_C"}, {"", ""}, 100},
        BuggyCase{"opposite", 3, 0, true,
                  {{{"C"}, {{0, 2}, {1}}}, {{"T"}, {{0, 1}, {2}}}},
                  {"0|1", "1|0"}, {"100_A_C", "100_A_C"}, {"100", "100"}, 100},
        // different sets, then an empty one: the third links to the first,
        // then the ungrouped second asks to join a grouped site: no phasing
        BuggyCase{"abandoned", 4, 0, false,
                  {{{"C"}, {{0}, {2}}}, {{"G"}, {{0}, {3}}}, {{"T"}, {{0}, {1, 2, 3}}}},
                  {"", "", ""}, {"", "", ""}, {"", "", ""}, 0},
        // two real alternates, or none, are not recorded; NON_REF does not count
        BuggyCase{"recorded", 3, 0, false,
                  {{{"C", "G"}, {{0}, {1}, {2}}},
                   {{"C", "<NON_REF>"}, {{0, 2}, {1}}},
                   {{"<NON_REF>"}, {{0, 1, 2}}},
                   {{"T", "<NON_REF>"}, {{0, 2}, {1}}}},
                  {"", "0|1", "", "0|1"}, {"", "200_A_C", "", "200_A_C"}, {"", "", "", ""}, 200},
        // two groups: each adds its own span
        BuggyCase{"twoGroups", 4, 0, false,
                  {{{"C"}, {{0}, {2}}}, {{"G"}, {{0}, {3}}}, {{"T"}, {{0}, {2}}}, {{"A"}, {{0}, {3}}},
                   {{"C"}, {{0}, {3}}}},
                  {"0|1", "0|1", "0|1", "0|1", "0|1"},
                  {"100_A_C", "200_A_G", "100_A_C", "200_A_G", "200_A_G"},
                  {"", "", "", "", ""}, 200 + 300},
        // no reference haplotype: the anchor is haplotype 0
        BuggyCase{"noReference", 2, -1, false,
                  {{{"C"}, {{1}, {0}}}, {{"T"}, {{0}, {1}}}},
                  {"0|1", "1|0"}, {"100_A_C", "100_A_C"}, {"", ""}, 100}),
    [](const ::testing::TestParamInfo<BuggyCase>& i) { return std::string(i.param.name); });

TEST(Phaser, AnnotatorOwnsHeaderLines) {
    AnnotatorBuilder* b = findAnnotatorBuilder(FormatAnnotatorRegistry(), "PGT", nullptr);
    ASSERT_NE(b, nullptr);
    // Both keys must lead to the same builder object, so one annotator serves the pair.
    EXPECT_EQ(findAnnotatorBuilder(FormatAnnotatorRegistry(), "PID", nullptr), b);
    std::unique_ptr<Annotator> a(b->create(false));
    // The keys are selected before the header step, the same order annotest::make uses.
    a->formatKeys = {"PGT", "PID"};
    VCFHeader h;
    a->addHeaderLines(h);
    const char *n, *t, *d;
    ASSERT_TRUE(h.getFormatDef("PGT", n, t, d));
    EXPECT_STREQ(d,
                 "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                 "relation to one another\"");
    ASSERT_TRUE(h.getFormatDef("PID", n, t, d));
    EXPECT_STREQ(n, "1");
    EXPECT_STREQ(t, "String");
    VariantContext vc;
    AnnotationContext ctx;
    // Annotating with an empty context adds no FORMAT values; in the tests above, PGT and PID come
    // from the phase calls.
    a->annotate(vc, ctx);
    EXPECT_TRUE(vc.format.empty());
    std::unique_ptr<Annotator::RawData> raw(b->createRawData("PGT"));
    EXPECT_TRUE(dynamic_cast<MedianRawData*>(raw.get()));
}

}  // namespace
