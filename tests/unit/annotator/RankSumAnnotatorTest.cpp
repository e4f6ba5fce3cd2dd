#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "AnnotatorTestUtil.h"
#include "AnnotationContext.h"
#include "Annotator.h"
#include "RankSum.h"
#include "ReadClip.h"
#include "ReadFileHeader.h"
#include "StatTests.h"
#include "VCFHeader.h"
#include "VariantContext.h"

namespace {

using annotest::fmt3;
using annotest::joined;

std::unique_ptr<Annotator> rankSum(bool gvcf, std::vector<std::string> info) {
    return annotest::make("MQRankSum", false, gvcf, info, {});
}

TEST(RankSum, GroupsValuesAscendingForTheTest) {
    RankSumSettings s;
    s.alternative = -1;
    std::vector<RankSumTieGroup> groups{{1, 0}, {2, 1}, {0, 1}, {1, 2}};  // values 1, 2, 3, 5
    EXPECT_DOUBLE_EQ(rankSumZScore(-1, {5, 2, 1, 2}, {5, 3, 2, 5}), s.rankSumTest(4, 4, groups));
    EXPECT_TRUE(std::isnan(rankSumZScore(-1, {}, {1, 2})));
}

struct Scored : annotest::ScoredSite {
    ReadGroup g0;
    std::vector<std::unique_ptr<BAMRead>> owned;

    // A read over 95..104 (site at offset 4) with quality q at the site.
    void add(bool alt, uint8_t mapq, uint8_t q) {
        std::vector<uint8_t> quals(10, 20);
        quals[4] = q;
        owned.push_back(readtest::makeRead(readtest::RecordSpec("r" + std::to_string(owned.size()), 0, 0, 95, "10M",
                                                                -1, -1, 0, "AAAAAAAAAA", quals, "", mapq)));
        owned.back()->rg = &g0;
        rows.push_back(alt ? -3 : 0);
        rows.push_back(alt ? 0 : -3);
    }
    void run(const Annotator& a) {
        clips.clear();
        for (auto& r : owned) clips.emplace_back(r.get());
        prepare(99, 1);
        a.annotate(vc, ctx);
    }
};

TEST(RankSum, ScoredReads) {
    Scored s;
    s.add(false, 60, 30);
    s.add(false, 50, 31);
    s.add(false, 40, 32);
    s.add(true, 20, 10);
    s.add(true, 30, 11);
    s.add(true, 10, 12);
    s.add(true, 0, 12);    // MAPQ 0: nowhere
    s.add(true, 255, 12);  // MAPQ 255: nowhere
    auto a = rankSum(false, {"MQRankSum", "BaseQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ",
                             "AS_MQRankSum"});
    s.run(*a);
    EXPECT_EQ(joined(s.vc.info["MQRankSum"]), fmt3(rankSumZScore(-1, {20, 30, 10}, {60, 50, 40})));
    EXPECT_EQ(joined(s.vc.info["BaseQRankSum"]), fmt3(rankSumZScore(-1, {10, 11, 12}, {30, 31, 32})));
    EXPECT_EQ(joined(s.vc.info["ReadPosRankSum"]), fmt3(rankSumZScore(-1, {4, 4, 4}, {4, 4, 4})));
    EXPECT_EQ(joined(s.vc.info["ReadPosEndDist"]), "4.000");
    // NBQ over offsets 0..9 of the alternate reads: nine 20s and the site's quality.
    EXPECT_EQ(joined(s.vc.info["NBQ"]), fmt3((3 * 9 * 20 + 10 + 11 + 12) / 30.0));
    EXPECT_EQ(joined(s.vc.info["AS_MQRankSum"]), joined(s.vc.info["MQRankSum"]));

    auto g = rankSum(true, {"AS_MQRankSum", "AS_BaseQRankSum"});
    s.run(*g);
    EXPECT_EQ(joined(s.vc.info["AS_RAW_MQRankSum"]), "40,1,50,1,60,1|10,1,20,1,30,1");
    EXPECT_EQ(joined(s.vc.info["AS_RAW_BaseQRankSum"]), "30,1,31,1,32,1|10,1,11,1,12,1");
    EXPECT_EQ(s.vc.info.count("AS_MQRankSum"), 0u);
}

TEST(RankSum, MateLinkedClipTakesNeighbourQualitiesInsideItsWindow) {
    Scored s;
    s.add(true, 60, 20);
    s.add(false, 60, 20);
    // quality 40 outside offsets 2..7
    for (auto& r : s.owned) {
        uint8_t* q = const_cast<uint8_t*>(r->getQuals());
        q[0] = q[1] = q[8] = q[9] = 40;
    }
    auto a = rankSum(false, {"NBQ"});
    s.run(*a);
    EXPECT_EQ(joined(s.vc.info["NBQ"]), "28.000");  // offsets 0..9: four of 40, six of 20
    // the same read as a clip of offsets 2..7 linked to its mate's clip
    ReadClip mate(s.owned[1].get());
    s.clips[0].soff = 2;
    s.clips[0].eoff = 8;
    s.clips[0].sloc = 97;
    s.clips[0].eloc = 103;
    s.clips[0].mate = &mate;
    s.vc.clear();
    a->annotate(s.vc, s.ctx);
    EXPECT_EQ(joined(s.vc.info["NBQ"]), "20.000");
}

TEST(RankSum, ExistingRawValuesBecomeFinal) {
    Allele ref{"A", 1};
    std::vector<Allele> alts{Allele("C", 1), Allele("G", 1)};
    AnnotationContext ctx;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.variantType = 1;
    VariantContext vc;
    vc.addInfof("AS_RAW_MQRankSum", "%s", "40,1,50,1,60,1|10,1,20,2|");
    vc.addInfof("AS_RAW_BaseQRankSum", "%s", "1,1||");
    auto a = rankSum(false, {"AS_MQRankSum"});
    a->annotate(vc, ctx);
    EXPECT_EQ(vc.info.count("AS_RAW_MQRankSum"), 0u);
    EXPECT_EQ(vc.info.count("AS_RAW_BaseQRankSum"), 0u);
    // G has no reads: "." rather than nan.
    EXPECT_EQ(joined(vc.info["AS_MQRankSum"]), fmt3(rankSumZScore(-1, {10, 20, 20}, {40, 50, 60})) + ",.");
}

}  // namespace
