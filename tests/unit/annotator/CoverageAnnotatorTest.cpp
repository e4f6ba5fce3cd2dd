/*
 * Runs the annotator registered for INFO key DP over hand-built sites and compares the INFO it
 * leaves with exact strings. A test fills a Site with reads, or with values already in the record,
 * and run then points the context at the Site's members and annotates. Depths and mapping quality
 * come from the pileup when one is set, while QD can also draw on AD values placed beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/annotator/AnnotationContext.h"
#include "AnnotatorTestUtil.h"
#include "algo/annotator/Annotator.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

std::unique_ptr<Annotator> coverage(bool gvcf, std::vector<std::string> info) {
    return annotest::make("DP", false, gvcf, info, {});
}

// Keys print in the iteration order of vc.info, which the expected strings rely on. A key without
// values prints bare, with no equals sign.
std::string info(VariantContext& vc) {
    std::string out;
    for (const auto& kv : vc.info) {
        out += out.empty() ? "" : ";";
        out += kv.first;
        std::string vals;
        for (const auto& v : kv.second) vals += (vals.empty() ? "" : ",") + v;
        if (!vals.empty()) out += "=" + vals;
    }
    return out;
}

struct Site {
    ReadGroup g0;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> pileup;
    Allele ref{"A", 1};
    std::vector<Allele> alts{Allele("C", 1)};
    std::vector<std::string> names{"S1"};
    std::vector<int> rgSample{0};
    std::vector<GenotypeLikelihoods> gls{GenotypeLikelihoods(2, {0, 0, 0})};
    AlleleCountResult acr;
    AnnotationContext ctx;
    VariantContext vc;

    // The pileup keeps call order, unsorted. A read starting past the site ends the walk, so add
    // it last.
    void read(int pos, uint8_t mapq) {
        owned.push_back(readtest::makeRead(readtest::RecordSpec("r" + std::to_string(owned.size()), 0, 0, pos, "10M",
                                                                -1, -1, 0, "AAAAAAAAAA", {}, "", mapq)));
        owned.back()->rg = &g0;
        pileup.push_back(owned.back().get());
    }
    // The record is not cleared and the pileup is left as the test set it, so both can be prepared
    // before the call.
    void run(const Annotator& a, std::vector<std::vector<int>> called) {
        g0.sampleIndex = 0;
        ctx.position = 99;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 90;
        ctx.sampleNames = &names;
        ctx.readGroupSample = &rgSample;
        ctx.genotypeLikelihoods = &gls;
        ctx.alleleCountResult = &acr;
        ctx.variantType = int(alleleVariantType(ref, alts));
        ctx.calledAlleleCounts = called;
        a.annotate(vc, ctx);
    }
};

TEST(Coverage, PileupDepthsAndMappingQuality) {
    Site s;
    s.read(92, 60);
    s.read(95, 255);  // DP but not MQ
    s.read(96, 30);
    s.read(85, 60);   // ends before the site
    s.read(100, 60);  // starts after: the walk stops
    s.ctx.pileup = &s.pileup;
    auto a = coverage(false, {"DP", "UDP", "MQ", "QD"});
    s.run(*a, {{1, 1}});  // no AD: QD from the sample's read count (3)
    EXPECT_EQ(info(s.vc), "DP=3;MQ=" + std::string("47.43") + ";QD=30.00;UDP=3");  // sqrt((3600 + 900) / 2)

    Site g;
    g.read(92, 60);
    g.read(96, 30);
    g.ctx.pileup = &g.pileup;
    auto r = coverage(true, {"DP", "MQ"});
    EXPECT_TRUE(r->formatKeys.count("MIN_DP"));
    g.run(*r, {{2, 0}});  // homozygous reference: no depth for QD
    // The gVCF form stays unreduced: 3600 + 900 = 4500 over 2 reads.
    EXPECT_EQ(info(g.vc), "DP=2;RAW_MQandDP=4500,2");
}

TEST(Coverage, AlleleDepthsGiveQDAndAlleleSpecificQD) {
    Site s;
    s.alts = {Allele("C", 1), Allele("G", 1)};
    s.gls = {GenotypeLikelihoods(2, std::vector<double>(6, 0))};
    // For G, -10 * -4 = 40 over its 5 reads gives 8.00; the site's QD is 90 / 5 = 18.00.
    s.acr.log10ProbAbsent = {-2, -4};
    s.vc.addFormatf("S1", "AD", "%s", "0");
    s.vc.addFormatf("S1", "AD", "%s", "0");
    s.vc.addFormatf("S1", "AD", "%s", "5");
    auto a = coverage(false, {"QD", "AS_QD"});
    s.run(*a, {{0, 1, 1}});
    // No reads on the reference or C: "." for C rather than a division by 0.
    EXPECT_EQ(info(s.vc), "AS_QD=.,8.00;QD=18.00");
}

TEST(Coverage, ExistingValues) {
    Site s;
    s.vc.addInfof("RAW_MQandDP", "%s", "41.20");
    // One entry per allele, reference first: the alternate's 1600 over its single AD read gives
    // sqrt(1600) = 40.00.
    s.vc.addInfof("AS_RAW_MQ", "%s", "3600.000|1600.000");
    s.vc.addFormatf("S1", "DP", "%s", "9");
    s.vc.addFormatf("S1", "MIN_DP", "%s", "4");
    s.vc.addFormatf("S1", "AD", "%s", "4");
    s.vc.addFormatf("S1", "AD", "%s", "1");
    // With no pileup set, DP is selected yet absent from the expected INFO.
    auto a = coverage(false, {"MQ", "AS_MQ", "QD", "DP"});
    s.run(*a, {{1, 1}});
    // AD 4,1: one alternate read gives the sample depth 5 but no varDepth.
    EXPECT_EQ(info(s.vc), "AS_MQ=40.00;MQ=41.20;QD=18.00");
    EXPECT_EQ(s.vc.format["S1"].count("MIN_DP"), 0u);
}

}  // namespace
