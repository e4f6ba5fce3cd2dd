/*
 * Checks the strand-bias annotator on the three kinds of evidence it can count from: reads scored
 * against each allele, SB and AS_SB_TABLE text already in the variant, and a plain pileup. The
 * annotation tests fill an AnnotationContext, call annotate and read the strings left in the
 * VariantContext. Expected FS and SOR values mostly come from a hand-counted table, written as ref
 * forward, ref reverse, alt forward, alt reverse. The gVCF flag decides whether raw counts or the
 * final keys come out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "AnnotatorTestUtil.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "base/math/FisherTest.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

using annotest::fmt3;
using annotest::joined;

std::unique_ptr<Annotator> strandBias(bool gvcf, std::vector<std::string> info, std::vector<std::string> fmt) {
    return annotest::make("FS", false, gvcf, info, fmt);
}

TEST(StrandBias, HeaderRewritesKeysByMode) {
    // In gVCF mode the requests for final keys collapse into the one raw table, and SB appears
    // although no format key was asked for.
    auto g = strandBias(true, {"FS", "AS_SOR"}, {});
    EXPECT_EQ(g->infoKeys, (std::set<std::string>{"AS_SB_TABLE"}));
    EXPECT_EQ(g->formatKeys, (std::set<std::string>{"SB"}));
    // Otherwise raw keys expand: AS_SB_TABLE gives the two per-allele keys, and SB moves from the
    // format side to FS and SOR in INFO. SAC is already final and stays.
    auto f = strandBias(false, {"AS_SB_TABLE"}, {"SB", "SAC"});
    EXPECT_EQ(f->infoKeys, (std::set<std::string>{"AS_FS", "AS_SOR", "FS", "SOR"}));
    EXPECT_EQ(f->formatKeys, (std::set<std::string>{"SAC"}));
}

struct Scored : annotest::ScoredSite {
    ReadGroup g0;
    std::vector<std::unique_ptr<BAMRead>> owned;

    Scored() { alts.clear(); }

    // One read per row: reverse or not, then its likelihoods (1 + n values).
    void add(bool reverse, std::vector<double> row) {
        owned.push_back(readtest::makeRead(readtest::RecordSpec("r" + std::to_string(owned.size()),
                                                                reverse ? 0x10 : 0, 0, 95, "10M", -1, -1, 0,
                                                                "AAAAAAAAAA")));
        // Each read points at the g0 member, so a Scored object must stay at one address once
        // reads are added.
        owned.back()->rg = &g0;
        // Rows are stored flat, so each one needs exactly 1 + alts.size() values, or the reads
        // after it would be taken from the wrong columns.
        rows.insert(rows.end(), row.begin(), row.end());
    }
    void run(const Annotator& a) {
        g0.sampleIndex = 0;
        // Rebuilt on each call, so a second run with another annotator does not count the reads
        // twice.
        clips.clear();
        for (auto& r : owned) clips.emplace_back(r.get());
        prepare(99, int(alleleVariantType(ref, alts)));
        ctx.calledAlleleCounts = {{1, 1}};
        a.annotate(vc, ctx);
    }
};

TEST(StrandBias, ScoredReads) {
    Scored s;
    s.alts = {Allele("C", 1), Allele("", 0), Allele("G", 1)};
    // ref fwd x3, ref rev x1, C fwd x1, C rev x3, G rev x1
    for (int i = 0; i < 3; ++i) s.add(false, {0, -3, -9, -3});
    s.add(true, {0, -3, -9, -3});
    s.add(false, {-3, 0, -9, -3});
    for (int i = 0; i < 3; ++i) s.add(true, {-3, 0, -9, -3});
    s.add(true, {-3, -3, -9, 0});
    s.add(false, {0, -0.2, -9, -3});     // difference exactly 0.2: nowhere
    s.add(false, {0, 0, -9, -3});        // tie: not informative
    s.add(false, {std::nan(""), 0, 0, 0});  // no evidence
    s.add(true, {-3, -3, 0, -9});        // best is the placeholder; C and G tie for SAC
    auto a = strandBias(false, {"FS", "SOR", "AS_FS", "AS_SOR"}, {"SB", "SAC"});
    s.run(*a);
    EXPECT_TRUE(s.vc.format["S1"]["SB"].empty());  // turned into FS and SOR
    EXPECT_EQ(joined(s.vc.format["S1"]["SAC"]), "3,1,1,3,0,1");
    // Alt cells sum over C and G: forward 1 + 0, reverse 3 + 1. The last four reads add to no
    // cell.
    Table2x2 t{3, 1, 1, 4};
    Table2x2 tc = t;
    int target = 200;
    // A p of 1 gives -0.0, and std::max returns its first argument on a tie, so the expected text
    // has no minus sign.
    EXPECT_EQ(joined(s.vc.info["FS"]), fmt3(std::max(0.0, -10 * std::log10(fisherExactTest(&target, tc, false)))));
    EXPECT_EQ(joined(s.vc.info["SOR"]), fmt3(symmetricOddsRatio(t)));
    ASSERT_EQ(s.vc.info["AS_FS"].size(), 2u);  // no value for the placeholder
    EXPECT_EQ(s.vc.info["AS_SOR"][0], fmt3(symmetricOddsRatio({3, 1, 1, 3})));
    // Index 1 is G, not the placeholder: the values run over the real alternate alleles, each set
    // against the same ref counts 3,1.
    EXPECT_EQ(s.vc.info["AS_SOR"][1], fmt3(symmetricOddsRatio({3, 1, 0, 1})));

    // gVCF: raw table instead of the final keys.
    auto g = strandBias(true, {"FS", "AS_FS"}, {});
    s.run(*g);
    EXPECT_EQ(joined(s.vc.info["AS_SB_TABLE"]), "3,1|1,3|0,1");
    EXPECT_EQ(joined(s.vc.format["S1"]["SB"]), "3,1,1,4");
    EXPECT_EQ(s.vc.info.count("FS"), 0u);
}

TEST(StrandBias, ReadsSeenButNoneInformative) {
    Scored s;
    s.alts = {Allele("C", 1)};
    // Equal likelihoods leave the table at all zeros, yet both keys must still be written. The
    // expected 0.693 is ln 2, the log of a ratio plus its reciprocal when both are 1.
    s.add(false, {0, 0});
    auto a = strandBias(false, {"FS", "SOR"}, {});
    s.run(*a);
    EXPECT_EQ(joined(s.vc.info["FS"]), "0.000");
    EXPECT_EQ(joined(s.vc.info["SOR"]), "0.693");
}

TEST(StrandBias, ExistingValuesBecomeFinalKeys) {
    Allele ref{"A", 1};
    std::vector<Allele> alts{Allele("C", 1)};
    std::vector<std::string> names{"S1", "S2", "S3"};
    AnnotationContext ctx;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.sampleNames = &names;
    ctx.variantType = 1;
    ctx.calledAlleleCounts = {{1, 1}, {2, 0}, {}};
    VariantContext vc;
    vc.addInfof("AS_SB_TABLE", "%s", "6,2|1,x");
    vc.addFormatf("S1", "SB", "%s", "3,1,1,4");
    vc.addFormatf("S2", "SB", "%s", "3,z,,3,99");  // non-numbers count 0; a fifth is ignored
    vc.addFormatf("S3", "SB", "%s", "100,0,0,100");  // no-call: not used, still removed
    auto a = strandBias(false, {"AS_SB_TABLE"}, {"SB"});
    a->annotate(vc, ctx);
    EXPECT_EQ(vc.info.count("AS_SB_TABLE"), 0u);
    for (const auto& n : names) EXPECT_EQ(vc.format[n].count("SB"), 0u) << n;
    // S1 plus S2, cell by cell: 3 + 3, 1 + 0, 1 + 0, 4 + 3, where S2 reads as 3,0,0,3. Counts from
    // S3 would show up as an extra 100.
    Table2x2 t{6, 1, 1, 7}, tc = t;
    int target = 200;
    EXPECT_EQ(joined(vc.info["FS"]), fmt3(-10 * std::log10(fisherExactTest(&target, tc, false))));
    EXPECT_EQ(joined(vc.info["SOR"]), fmt3(symmetricOddsRatio(t)));
    // the malformed table is used as far as it was read: {6, 2, 1, 0}
    EXPECT_EQ(joined(vc.info["AS_SOR"]), fmt3(symmetricOddsRatio({6, 2, 1, 0})));
}

TEST(StrandBias, PileupBasesByQuality) {
    ReadGroup g0;
    g0.sampleIndex = 0;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> pileup;
    // Reads at 95..104 whose base at 99 is the 5th; quality q there, MAPQ m.
    auto add = [&](char base, bool reverse, uint8_t q, uint8_t m) {
        std::string seq = "AAAAAAAAAA";
        seq[4] = base;
        std::vector<uint8_t> quals(10, 30);
        quals[4] = q;
        owned.push_back(readtest::makeRead(readtest::RecordSpec("p" + std::to_string(owned.size()),
                                                                reverse ? 0x10 : 0, 0, 95, "10M", -1, -1, 0, seq,
                                                                quals, "", m)));
        owned.back()->rg = &g0;
        pileup.push_back(owned.back().get());
    };
    for (int i = 0; i < 3; ++i) add('A', false, 30, 60);
    for (int i = 0; i < 3; ++i) add('C', true, 30, 60);
    add('C', true, 5, 60);   // quality 5: ignored
    add('C', false, 6, 60);  // quality 6 counts (not high quality)
    add('C', false, 30, 0);  // MAPQ 0: no base
    add('G', false, 30, 60);  // neither allele
    Allele ref{"A", 1};
    std::vector<Allele> alts{Allele("C", 1)};
    std::vector<std::string> names{"S1"};
    std::vector<int> rgIndex{0};
    AnnotationContext ctx;
    ctx.position = 99;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.pileup = &pileup;
    ctx.sampleNames = &names;
    ctx.sampleReadGroupIndex = &rgIndex;
    ctx.variantType = 1;
    VariantContext vc;
    auto a = strandBias(false, {"FS", "SOR"}, {"SAC"});
    a->annotate(vc, ctx);
    int target = 200;
    // The quality 6 read is the single alt forward count in all and is missing from hq. FS takes
    // the larger p of the two tables, so the weaker evidence of bias wins, while SOR uses all.
    Table2x2 all{3, 0, 1, 3}, hq{3, 0, 0, 3}, t1 = all, t2 = hq;
    double p = std::max(fisherExactTest(&target, t1, false), fisherExactTest(&target, t2, false));
    EXPECT_EQ(joined(vc.info["FS"]), fmt3(-10 * std::log10(p)));
    EXPECT_EQ(joined(vc.info["SOR"]), fmt3(symmetricOddsRatio(all)));
    EXPECT_TRUE(vc.format["S1"]["SAC"].empty());
}

}  // namespace
