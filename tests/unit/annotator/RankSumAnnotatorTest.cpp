/*
 * Checks the rank-sum annotations, mostly by comparing written values with rankSumZScore applied
 * to hand-listed alternate values first and reference values second. Reads are built in memory and
 * reach the annotator either as clips with likelihood rows or as a pileup; the results are read
 * back from the info map of the site's variant context. In gVCF mode the raw histograms are
 * checked instead, and the last case turns raw text that is already present into final scores.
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
#include "algo/annotator/RankSum.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"
#include "base/math/StatTests.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

using annotest::fmt3;
using annotest::joined;

// The gvcf flag picks the form of the output: false gives final scores, true the raw histograms
// under AS_RAW_ keys. ScoredReads runs both over the same reads.
std::unique_ptr<Annotator> rankSum(bool gvcf, std::vector<std::string> info) {
    return annotest::make("MQRankSum", false, gvcf, info, {});
}

TEST(RankSum, GroupsValuesAscendingForTheTest) {
    RankSumSettings s;
    s.alternative = -1;
    // Each group is {copies in the first sample, copies in the second}: 2 occurs twice in the
    // first list and once in the second, hence {2, 1}. The values themselves are not passed, so
    // the ascending order of the groups carries the ranking.
    std::vector<RankSumTieGroup> groups{{1, 0}, {2, 1}, {0, 1}, {1, 2}};  // values 1, 2, 3, 5
    EXPECT_DOUBLE_EQ(rankSumZScore(-1, {5, 2, 1, 2}, {5, 3, 2, 5}), s.rankSumTest(4, 4, groups));
    EXPECT_TRUE(std::isnan(rankSumZScore(-1, {}, {1, 2})));
}

// The reads point at g0 inside this struct and the clips point at the reads in owned, so a Scored
// has to stay in place, with its reads alive, while an annotator uses it.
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
        // Two likelihoods per read, reference first: (-3, 0) favours the alternate and (0, -3) the
        // reference. Rows are matched to clips by position, so both must be filled in the same
        // read order.
        rows.push_back(alt ? -3 : 0);
        rows.push_back(alt ? 0 : -3);
    }
    void run(const Annotator& a) {
        // Clips are rebuilt from whole reads on each run. The same site can therefore be annotated
        // repeatedly, but clips edited by hand are lost.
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
    // Offset 4 of a 10-base read lies 4 from the first base and 5 from the last. The smaller
    // distance counts, so the six usable reads are tied at 4.
    EXPECT_EQ(joined(s.vc.info["ReadPosRankSum"]), fmt3(rankSumZScore(-1, {4, 4, 4}, {4, 4, 4})));
    EXPECT_EQ(joined(s.vc.info["ReadPosEndDist"]), "4.000");
    // NBQ over offsets 0..9 of the alternate reads: nine 20s and the site's quality.
    EXPECT_EQ(joined(s.vc.info["NBQ"]), fmt3((3 * 9 * 20 + 10 + 11 + 12) / 30.0));
    EXPECT_EQ(joined(s.vc.info["AS_MQRankSum"]), joined(s.vc.info["MQRankSum"]));

    auto g = rankSum(true, {"AS_MQRankSum", "AS_BaseQRankSum"});
    s.run(*g);
    // Groups are split by '|', reference first, and hold value,count pairs in ascending order of
    // value: mapping qualities added as 60, 50, 40 come out as 40,1,50,1,60,1.
    EXPECT_EQ(joined(s.vc.info["AS_RAW_MQRankSum"]), "40,1,50,1,60,1|10,1,20,1,30,1");
    EXPECT_EQ(joined(s.vc.info["AS_RAW_BaseQRankSum"]), "30,1,31,1,32,1|10,1,11,1,12,1");
    EXPECT_EQ(s.vc.info.count("AS_MQRankSum"), 0u);
}

// Reads over the site (locus 99) given as a pileup: one read per base shown
// at the site, all of 10 bases from 95 with quality 20 except at the site.
TEST(RankSum, PileupWalk) {
    // pos is the first of 10 bases, so a read from 85 covers 85..94 and misses the site, while one
    // from 95 has it at offset 4. The rows are ordered by start because the walk ends at the first
    // read that starts past the site.
    struct R {
        int pos;
        char base;
        uint8_t q, mapq;
    } reads[] = {
        {85, 'C', 30, 60},  // ends before the site: passed over
        {95, 'A', 30, 60},  {95, 'A', 31, 50}, {95, 'C', 25, 40}, {95, 'C', 26, 45},
        {95, 'C', 5, 40},   // quality 5: dropped
        {95, 'T', 30, 40},  // the two-base alternate's first base: dropped
        {95, 'G', 30, 40},  // no allele
        {95, 'C', 30, 0},   // MAPQ 0
        {100, 'C', 30, 60}, // starts after the site: the walk ends
    };
    ReadGroup g;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> pileup;
    for (const R& r : reads) {
        std::string seq(10, 'A');
        std::vector<uint8_t> quals(10, 20);
        // Only for reads from 95 does offset 4 fall on the site. The others keep plain 'A' bases
        // and quality 20, whatever their row says.
        if (r.pos == 95) {
            seq[4] = r.base;
            quals[4] = r.q;
        }
        owned.push_back(readtest::makeRead(
            readtest::RecordSpec("p" + std::to_string(owned.size()), 0, 0, r.pos, "10M", -1, -1, 0, seq, quals, "",
                                 r.mapq)));
        owned.back()->rg = &g;
        pileup.push_back(owned.back().get());
    }
    annotest::ScoredSite s;
    s.alts = {Allele("C", 1), Allele("TT", 2)};
    s.prepare(99, 3);
    // With neither clips nor likelihoods set, the bases in the pileup are what tells the annotator
    // which allele a read supports.
    s.ctx.readClips = nullptr;
    s.ctx.alleleLikelihoods = nullptr;
    s.ctx.pileup = &pileup;
    auto a = rankSum(false, {"MQRankSum", "BaseQRankSum", "ClippingRankSum", "ReadPosRankSum", "NBQ",
                             "ReadPosEndDist"});
    a->annotate(s.vc, s.ctx);
    // Of the ten reads four count, two for 'A' and two for 'C'. The dropped ones would show up
    // here as an extra 60, 40 or 0.
    EXPECT_EQ(joined(s.vc.info["MQRankSum"]), fmt3(rankSumZScore(-1, {40, 45}, {60, 50})));
    EXPECT_EQ(joined(s.vc.info["BaseQRankSum"]), fmt3(rankSumZScore(-1, {25, 26}, {30, 31})));
    // The key was requested, but the pileup route writes no value for it.
    EXPECT_EQ(s.vc.info.count("ClippingRankSum"), 0u);
    EXPECT_EQ(joined(s.vc.info["ReadPosEndDist"]), "4.000");
    // Two alternate reads give nine 20s each plus 25 and 26 at the site: 411 / 20 = 20.55.
    EXPECT_EQ(joined(s.vc.info["NBQ"]), fmt3((2 * 9 * 20 + 25 + 26) / 20.0));
}

TEST(RankSum, ReadsWithoutBaseAtTheSiteAndReadPositions) {
    Scored s;
    s.add(false, 60, 30);
    s.add(true, 20, 10);
    // an alternate read of 100 bases with the site at offset 49, one at offset 50
    for (int pos : {50, 49}) {
        // Offsets 49 and 50 of 100 bases are both 49 from the nearer end, min(49, 50) and min(50,
        // 49), so the pair covers both sides of the middle.
        std::vector<uint8_t> quals(100, 20);
        s.owned.push_back(readtest::makeRead(readtest::RecordSpec("long" + std::to_string(pos), 0, 0, pos, "100M", -1,
                                                                  -1, 0, "", quals, "", 25)));
        s.owned.back()->rg = &s.g0;
        s.rows.insert(s.rows.end(), {-3, 0});
    }
    // an alternate read off the site, as a clip of offsets 2..8
    s.owned.push_back(readtest::makeRead(
        readtest::RecordSpec("off", 0, 0, 200, "10M", -1, -1, 0, "", {}, "", 30)));
    s.owned.back()->rg = &s.g0;
    s.rows.insert(s.rows.end(), {-3, 0});
    auto a = rankSum(false, {"MQRankSum", "BaseQRankSum", "ClippingRankSum", "ReadPosRankSum", "ReadPosEndDist"});
    s.clips.clear();
    // The last read is left out here because it enters as a trimmed clip below. It still comes
    // last, in step with its likelihood row; Scored::run would have replaced it with a whole-read
    // clip.
    for (size_t i = 0; i + 1 < s.owned.size(); ++i) s.clips.emplace_back(s.owned[i].get());
    ReadClip off;
    ASSERT_TRUE(s.owned.back()->getClip(202, 208, off));
    s.clips.push_back(off);
    s.prepare(99, 1);
    a->annotate(s.vc, s.ctx);
    // Mapping quality needs no base at the site, so the off-site read adds its 30 here, yet it is
    // absent from the base quality and position lists below.
    EXPECT_EQ(joined(s.vc.info["MQRankSum"]), fmt3(rankSumZScore(-1, {20, 25, 25, 30}, {60})));
    // A rank test sees only the order of values: any positive clip count for the trimmed read
    // would give the same score as 4.
    EXPECT_EQ(joined(s.vc.info["ClippingRankSum"]), fmt3(rankSumZScore(-1, {0, 0, 0, 4}, {0})));
    EXPECT_EQ(joined(s.vc.info["BaseQRankSum"]), fmt3(rankSumZScore(-1, {10, 20, 20}, {30})));
    EXPECT_EQ(joined(s.vc.info["ReadPosRankSum"]), fmt3(rankSumZScore(-1, {4, 49, 49}, {4})));
    // The mean takes in the reference read's 4 as well as the alternate 4, 49 and 49: 106 / 4 =
    // 26.5.
    EXPECT_EQ(joined(s.vc.info["ReadPosEndDist"]), fmt3((4 + 4 + 49 + 49) / 4.0));
}

TEST(RankSum, PlaceholderGetsAnEmptyRawGroup) {
    Scored s;
    s.alts = {Allele("C", 1), Allele("", 0)};
    s.add(false, 60, 30);
    // add writes two likelihoods, so the third, for the empty alternate, is appended after each
    // call. At -9 it lies below both others and no read is assigned to that allele.
    s.rows.push_back(-9);
    s.add(true, 20, 10);
    s.rows.push_back(-9);
    auto g = rankSum(true, {"AS_MQRankSum", "AS_ReadPosRankSum", "AS_BaseQRankSum"});
    s.run(*g);
    // The trailing '|' is the empty group. It keeps the number of groups equal to the number of
    // alleles.
    EXPECT_EQ(joined(s.vc.info["AS_RAW_MQRankSum"]), "60,1|20,1|");
    EXPECT_EQ(joined(s.vc.info["AS_RAW_ReadPosRankSum"]), "4,1|4,1|");
    EXPECT_EQ(joined(s.vc.info["AS_RAW_BaseQRankSum"]), "30,1|10,1|");
}

TEST(RankSum, NoAlternateDropsExistingValuesOnlyWithoutReads) {
    const char* keys[] = {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                          "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"};
    auto a = rankSum(false, {"MQRankSum"});
    // Neither round adds a read; what differs is whether readClips is null. Only MQRankSum is
    // selected, yet without clips the whole list of keys is dropped, while FS, which is not on it,
    // stays.
    for (bool withReads : {false, true}) {
        Scored s;
        s.prepare(99, 0);
        if (!withReads) s.ctx.readClips = nullptr;
        for (const char* k : keys) s.vc.addInfof(k, "%s", "1.0");
        s.vc.addInfof("FS", "%s", "2.0");
        a->annotate(s.vc, s.ctx);
        for (const char* k : keys) EXPECT_EQ(s.vc.info.count(k), withReads ? 1u : 0u) << k;
        EXPECT_EQ(s.vc.info.count("FS"), 1u);
    }
}

TEST(RankSum, MateLinkedClipTakesNeighbourQualitiesInsideItsWindow) {
    Scored s;
    s.add(true, 60, 20);
    s.add(false, 60, 20);
    // quality 40 outside offsets 2..7
    for (auto& r : s.owned) {
        // Writes into the read's own quality buffer, so it has to happen before the annotator
        // runs.
        uint8_t* q = const_cast<uint8_t*>(r->getQuals());
        q[0] = q[1] = q[8] = q[9] = 40;
    }
    auto a = rankSum(false, {"NBQ"});
    s.run(*a);
    EXPECT_EQ(joined(s.vc.info["NBQ"]), "28.000");  // offsets 0..9: four of 40, six of 20
    // the same read as a clip of offsets 2..7 linked to its mate's clip
    ReadClip mate(s.owned[1].get());
    // The end is exclusive: soff 2 and eoff 8 cover offsets 2..7. The locations must agree with
    // them, 95 + 2 = 97 and 95 + 8 = 103.
    s.clips[0].soff = 2;
    s.clips[0].eoff = 8;
    s.clips[0].sloc = 97;
    s.clips[0].eloc = 103;
    s.clips[0].mate = &mate;
    // annotate is called directly because run would rebuild the clips and lose the edits. Clearing
    // first ensures that the earlier 28.000 cannot be mistaken for the new result.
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
    // Three groups, for the reference, C and G. The pair 20,2 stands for two reads of value 20,
    // and nothing after the last '|' means that G has none.
    vc.addInfof("AS_RAW_MQRankSum", "%s", "40,1,50,1,60,1|10,1,20,2|");
    vc.addInfof("AS_RAW_BaseQRankSum", "%s", "1,1||");
    auto a = rankSum(false, {"AS_MQRankSum"});
    a->annotate(vc, ctx);
    EXPECT_EQ(vc.info.count("AS_RAW_MQRankSum"), 0u);
    // This raw key is removed too, although only AS_MQRankSum was selected.
    EXPECT_EQ(vc.info.count("AS_RAW_BaseQRankSum"), 0u);
    // G has no reads: "." rather than nan.
    EXPECT_EQ(joined(vc.info["AS_MQRankSum"]), fmt3(rankSumZScore(-1, {10, 20, 20}, {40, 50, 60})) + ",.");
}

}  // namespace
