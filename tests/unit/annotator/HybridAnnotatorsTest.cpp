#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/annotator/AnnotationContext.h"
#include "AnnotatorTestUtil.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/HybridAnnotators.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"
#include "algo/vcall/genotype/RealignedRead.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

using annotest::joined;

std::unique_ptr<Annotator> made(AnnotatorRegistry& reg, const char* key, std::vector<std::string> keys) {
    const bool format = &reg == &FormatAnnotatorRegistry();
    return annotest::make(key, format, false, format ? std::vector<std::string>() : keys,
                          format ? keys : std::vector<std::string>());
}

struct Header {
    std::unique_ptr<ReadFileHeader> h;
    ReadGroup rg;
    Header() {
        h.reset(new ReadFileHeader(std::vector<BAMHandle*>(), nullptr, 0));
        Contig c1, c2;
        c1.name = "chr1";
        c2.name = "chr2";
        h->contigs = {c1, c2};
        rg.header = h.get();
        rg.sampleIndex = 0;
    }
};

std::unique_ptr<BAMRead> tagged(Header& hdr, uint16_t flag, const std::string& xr) {
    auto r = readtest::makeRead(readtest::RecordSpec("r", flag, 0, 1000, "10M", 0, 1200, 0, "", {},
                                                     xr.empty() ? "" : readtest::zTag("XR", xr)));
    r->rg = &hdr.rg;
    return r;
}

TEST(HybridAnnotators, RemappedReads) {
    struct Case {
        uint16_t flag;
        const char* xr;  // "" for no tag
        bool remapped;
    } cases[] = {
        {0x0, "chr2,1000,+", false},  // unpaired reads are never remapped
        {0x1, "", false},
        {0x1, "chr1,1000,+", false},
        {0x1, "chr1,700,+", false},  // 300 before the start
        {0x1, "chr1,699,+", true},   // 301 before
        {0x1, "chr1,1310,+", false}, // 300 past the end (1010)
        {0x1, "chr1,1311,+", true},
        {0x1, "chr2,1000,+", true},
        {0x1, "chr11,1000,+", true},
        {0x1, "chr1,1000,-", true},
        {0x11, "chr1,1000,-", false},
        {0x11, "chr1,1000,+", true},
        {0x1, "chr1,1000", false},  // one comma only
    };
    Header hdr;
    for (const Case& c : cases) {
        auto r = tagged(hdr, c.flag, c.xr);
        EXPECT_EQ(isRemappedRead(*r), c.remapped) << c.flag << " " << c.xr;
        // a realigned read is judged by the read it was built from
        ReadClip clip;
        ASSERT_TRUE(r->getClip(1002, 1008, clip));
        RealignedRead rr(clip, false);
        EXPECT_EQ(isRemappedRead(rr), c.remapped) << c.flag << " " << c.xr;
    }
    // a text tag whose end lies outside the record is not read
    auto cut = tagged(hdr, 0x1, "chr2,1,+");
    ASSERT_TRUE(isRemappedRead(*cut));
    cut->bam.data_len -= 1;
    EXPECT_FALSE(isRemappedRead(*cut));
    // a read not backed by a record has no tag
    auto r = tagged(hdr, 0x1, "chr2,1,+");
    Read plain(*r);
    EXPECT_FALSE(isRemappedRead(plain));
}

struct Site : annotest::ScoredSite {
    Header hdr;
    std::vector<std::unique_ptr<BAMRead>> sources;  // of the realigned reads
    std::vector<std::unique_ptr<Read>> owned;        // in clip order
    std::vector<GenotypeLikelihoods> gls;

    Site() {
        GenotypeLikelihoods g;
        g.ploidy = 2;
        gls.push_back(g);
    }
    // A read over 1000..1010; short reads are paired. xr: its earlier alignment.
    void add(bool shortRead, std::vector<double> row, const std::string& xr = "") {
        owned.push_back(tagged(hdr, shortRead ? 0x1 : 0x0, xr));
        rows.insert(rows.end(), row.begin(), row.end());
    }
    // A read realigned to haplotype hap (negative: none) with the site
    // inside its clip window or not.
    void addRealigned(int hap, bool covers, double first = 0) {
        sources.push_back(tagged(hdr, 0, ""));
        ReadClip clip;
        EXPECT_TRUE(sources.back()->getClip(covers ? 1000 : 1006, 1010, clip));
        RealignedRead* rr = new RealignedRead(clip, false);
        rr->haplotypeIndex = hap;
        owned.emplace_back(rr);
        rows.push_back(first);
        rows.push_back(0);
    }
    void run(const Annotator& a, bool called = true) {
        clips.clear();
        for (auto& r : owned) {
            ReadClip c;
            EXPECT_TRUE(r->getClip(r->pos, r->end, c));
            clips.push_back(c);
        }
        prepare(1005, 1);
        ctx.genotypeLikelihoods = &gls;
        ctx.calledAlleleCounts.assign(1, called ? std::vector<int>(alts.size() + 1, 1) : std::vector<int>());
        a.annotate(vc, ctx);
    }
};

TEST(HybridAnnotators, AlleleDepthsByReadKind) {
    Site s;
    s.alts = {Allele("C", 1), Allele("", 0)};
    s.add(false, {0, -3, -9});
    s.add(false, {-3, 0, -9});
    s.add(false, {-3, 0, -9});
    s.add(false, {-0.2, 0, -9});  // beats the reference by exactly 0.2: nowhere
    s.add(false, {-9, -9, 0});    // the placeholder is not searched: a tie, nowhere
    s.add(true, {-3, 0, -9});
    s.add(true, {NAN, 0, -9});
    s.add(true, {-3, 0, -9}, "chr2,5,+");  // remapped: left out of SAD
    auto a = made(FormatAnnotatorRegistry(), "LAD", {"LAD"});
    s.run(*a);
    // both keys once the annotator runs; one value per real allele
    EXPECT_EQ(joined(s.vc.format["S1"]["LAD"]), "1,2");
    EXPECT_EQ(joined(s.vc.format["S1"]["SAD"]), "0,1");
    s.run(*a, false);
    EXPECT_TRUE(s.vc.format.empty());
    std::list<Read*> pileup;
    s.ctx.pileup = &pileup;
    s.vc.clear();
    a->annotate(s.vc, s.ctx);
    EXPECT_TRUE(s.vc.format.empty());
}

TEST(HybridAnnotators, DiploidLikelihoods) {
    Site s;
    s.add(false, {0, -3});
    s.add(false, {0, -3});
    s.add(false, {-3, 0});
    auto a = made(FormatAnnotatorRegistry(), "LPL", {"LPL"});
    s.run(*a);
    // log10 of the genotype mixes: 0/0 -3, 0/1 3 log10(1.001/2), 1/1 -6
    EXPECT_EQ(joined(s.vc.format["S1"]["LPL"]), "21,0,51");
    EXPECT_EQ(s.vc.format["S1"].count("SPL"), 0u);  // no short read: all equal

    // a placeholder widens the likelihoods, not the output
    Site p;
    p.alts = {Allele("C", 1), Allele("", 0)};
    p.add(true, {0, -3, -10});
    p.add(true, {0, -3, -10});
    p.add(true, {-3, 0, -10});
    p.run(*a);
    EXPECT_EQ(joined(p.vc.format["S1"]["SPL"]), "21,0,51");
    EXPECT_EQ(p.vc.format["S1"].count("LPL"), 0u);
}

TEST(HybridAnnotators, OtherPloidies) {
    Site s;
    s.gls[0].ploidy = 1;
    s.add(false, {0, -3});
    s.add(false, {0, -3});
    s.add(false, {-3, 0});
    auto a = made(FormatAnnotatorRegistry(), "SPL", {"SPL"});
    s.run(*a);
    EXPECT_EQ(joined(s.vc.format["S1"]["LPL"]), "0,30");

    // triploid over 8 alleles: 120 genotypes, too many
    Site t;
    t.gls[0].ploidy = 3;
    t.alts.clear();
    for (const char* b : {"C", "G", "T", "AC", "AG", "AT", "ACC"}) t.alts.emplace_back(b, int32_t(strlen(b)));
    t.add(false, {-3, 0, -3, -3, -3, -3, -3, -3});
    t.run(*a);
    EXPECT_TRUE(t.vc.format.empty());
    // the same with one placeholder: 84 valid genotypes, all written
    Site u;
    u.gls[0].ploidy = 3;
    u.alts = t.alts;
    u.alts[3] = Allele("", 0);
    u.add(false, {-3, 0, -3, -3, -3, -3, -3, -3});
    u.run(*a);
    EXPECT_EQ(u.vc.format["S1"]["LPL"].size(), 84u);
    EXPECT_EQ(u.vc.format["S1"]["LPL"][3], "0");  // 1/1/1
    // ploidy 0: no genotype, nothing written
    Site z;
    z.gls[0].ploidy = 0;
    z.add(false, {-3, 0});
    z.run(*a);
    EXPECT_TRUE(z.vc.format.empty());
}

TEST(Entropy, SpreadOverHaplotypes) {
    struct Case {
        const char* name;
        std::vector<int> haps;  // per read: haplotype, -1 none, -2 not a realigned read
        std::string expected;   // "" for no key
    } cases[] = {
        {"even", {0, 0, 0, 0, 1, 1, 1, 1}, "0.23"},  // log10(70) / 8
        {"one", {2, 2, 2}, "0.00"},
        {"unassigned", {0, -1}, "0.15"},  // log10(2!) / 2
        {"plain", {0, -2}, "0.15"},
        {"none", {}, ""},
    };
    auto a = made(InfoAnnotatorRegistry(), "Entropy", {"Entropy"});
    for (const Case& c : cases) {
        Site s;
        for (int h : c.haps) {
            if (h == -2) s.add(false, {0, 0});
            else s.addRealigned(h, true);
        }
        s.addRealigned(3, false);                                   // site outside its clip
        s.addRealigned(3, true, -std::numeric_limits<double>::quiet_NaN());  // excluded from genotyping
        s.run(*a);
        EXPECT_EQ(joined(s.vc.info["Entropy"]), c.expected) << c.name;
    }
    // a NaN with the sign bit clear still counts
    Site s;
    s.addRealigned(0, true, std::numeric_limits<double>::quiet_NaN());
    s.addRealigned(1, true);
    s.run(*a);
    EXPECT_EQ(joined(s.vc.info["Entropy"]), "0.15");
}

TEST(Entropy, BuildersAndRawData) {
    struct Case {
        AnnotatorRegistry* reg;
        const char* key;
        const char* number;
        const char* type;
        const char* description;
    } cases[] = {
        {&InfoAnnotatorRegistry(), "Entropy", "1", "Float", "\"Haplotype entropy\""},
        {&FormatAnnotatorRegistry(), "LAD", "R", "Integer", "\"Long read allele depth\""},
        {&FormatAnnotatorRegistry(), "SAD", "R", "Integer", "\"Short read allele depth\""},
        {&FormatAnnotatorRegistry(), "LPL", "G", "Integer",
         "\"Long read phred-scaled genotype likelihoods rounded to the closest integer\""},
        {&FormatAnnotatorRegistry(), "SPL", "G", "Integer",
         "\"Short read phred-scaled genotype likelihoods rounded to the closest integer\""},
    };
    for (const Case& c : cases) {
        auto a = made(*c.reg, c.key, {c.key});
        VCFHeader h;
        a->addHeaderLines(h);
        const char *n, *t, *d;
        ASSERT_TRUE(c.reg == &InfoAnnotatorRegistry() ? h.getInfoDef(c.key, n, t, d) : h.getFormatDef(c.key, n, t, d));
        EXPECT_STREQ(n, c.number);
        EXPECT_STREQ(t, c.type);
        EXPECT_STREQ(d, c.description);
    }
    std::unique_ptr<Annotator::RawData> sum(findAnnotatorBuilder(InfoAnnotatorRegistry(), "Entropy", nullptr)
                                                ->createRawData("Entropy"));
    ASSERT_TRUE(dynamic_cast<SumRawData*>(sum.get()));
    std::unique_ptr<Annotator::RawData> med(findAnnotatorBuilder(FormatAnnotatorRegistry(), "SPL", nullptr)
                                                ->createRawData("SPL"));
    ASSERT_TRUE(dynamic_cast<MedianRawData*>(med.get()));
}

}  // namespace
