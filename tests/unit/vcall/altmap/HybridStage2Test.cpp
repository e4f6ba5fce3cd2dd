/*
 * Checks the text parsers and the region arithmetic with tables of small cases. Piece names and XA
 * hit lists are resolved against one shared contig map, and both turn 1-based text positions into
 * 0-based half-open ranges. The region tests cover the activity value, the lagging scan and the
 * cutting of long regions, and need no input files.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "algo/vcall/altmap/HapCutAltMap.h"
#include "algo/vcall/ShardRegions.h"

namespace {

// "chr_un" contains the separator used in piece names, so a parser that takes only the last field
// as the contig would fail. The map must outlive the parsed intervals, whose contig pointers refer
// to its keys.
const std::map<std::string, int> kContigs = {{"chr1", 0}, {"chr2", 1}, {"chr_un", 2}};

TEST(HybridStage2Names, SplitStringFieldsAsGetlineGivesThem) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a_b", {"a", "b"}},
        {"a__b", {"a", "", "b"}},
        {"a_b_", {"a", "b"}},
        {"_a", {"", "a"}},
        {"_", {""}},
    };
    // A separator at the end adds no empty last field, but leading and doubled ones do give empty
    // fields. Empty text gives no fields at all.
    for (const Case& c : cases) EXPECT_EQ(splitString(c.text, '_'), c.fields) << c.text;
}

TEST(HybridStage2Names, PieceNames) {
    struct Case {
        const char* name;
        bool ok;
        const char* hap;
        int a, b;
        const char* contig;
        Locus start, end;
    };
    // The form is haplotype, "off", two offsets, then the origin. The origin 1001-1050 becomes
    // 1000 to 1050, and a start of 0 is refused because text positions count from 1.
    const Case cases[] = {
        {"hapA_off_10_60_chr1:1001-1050", true, "hapA", 10, 60, "chr1", 1000, 1050},
        // "_" inside the haplotype name and the origin.
        {"HAP_chr1:1000-2000_1_off_0_150_chr_un:5-154", true, "HAP_chr1:1000-2000_1", 0, 150, "chr_un", 4, 154},
        {"off_10_60_chr1:1001-1050", false, "", 0, 0, "", 0, 0},
        {"hapA_off_10_60", false, "", 0, 0, "", 0, 0},
        {"hapA_off_10", false, "", 0, 0, "", 0, 0},
        {"hapA_10_60_chr1:1001-1050", false, "", 0, 0, "", 0, 0},
        {"hapA_off_10_60_chr9:1-50", false, "", 0, 0, "", 0, 0},
        {"hapA_off_x_60_chr1:1-50", false, "", 0, 0, "", 0, 0},
        {"hapA_off_10_60_chr1:0-50", false, "", 0, 0, "", 0, 0},
        {"read_123", false, "", 0, 0, "", 0, 0},
    };
    for (const Case& c : cases) {
        std::string hap;
        // Starting at -1, which no case expects, exposes an offset that was never set.
        int a = -1, b = -1;
        Interval origin;
        ASSERT_EQ(parsePieceName(c.name, hap, a, b, origin, kContigs), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(hap, c.hap);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        // This compares the text of the names; the last check in the loop compares the pointers.
        EXPECT_STREQ(origin.contig, c.contig);
        EXPECT_EQ(origin.start, c.start);
        EXPECT_EQ(origin.end, c.end);
        // The contig name is the map's own key.
        EXPECT_EQ(origin.contig, kContigs.find(c.contig)->first.c_str());
    }
}

TEST(HybridStage2Names, XAHits) {
    std::vector<XAHit> hits;
    ASSERT_TRUE(getFromXA("chr1,+101,50M,0;chr2,-201,10M2D5M3I20M,3;", hits, kContigs));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].tid, 0);
    EXPECT_EQ(hits[0].start, 100u);
    EXPECT_EQ(hits[0].end, 150u);
    EXPECT_FALSE(hits[0].reverse);
    EXPECT_EQ(hits[1].tid, 1);
    EXPECT_EQ(hits[1].start, 200u);
    // Only M and D advance along the reference: 200 + 10 + 2 + 5 + 20 = 237, with the 3 inserted
    // bases left out.
    EXPECT_EQ(hits[1].end, 237u);
    EXPECT_TRUE(hits[1].reverse);
    // An unknown contig ends the list; the hits before it stay.
    ASSERT_TRUE(getFromXA("chr2,+1,5M,0;chrZ,+1,5M,0;chr1,+1,5M,0;", hits, kContigs));
    // The two hits from the call before are gone, so each call starts a new list.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].tid, 1);
    ASSERT_TRUE(getFromXA("", hits, kContigs));
    EXPECT_TRUE(hits.empty());
    // Malformed text returns false, unlike an unknown contig. That includes a missing final
    // semicolon, a missing strand sign, position 0 and a zero-length CIGAR operation.
    for (const char* bad : {"chr1,+1,5M,0", "chr1,+1,5M", "chr1", "chr1,1,5M,0;", "chr1,+1,5Q,0;", "chr1,+1,0M,0;",
                            "chr1,+0,5M,0;", "chr1,+x,5M,0;", "chr1,+1,M,0;"})
        EXPECT_FALSE(getFromXA(bad, hits, kContigs)) << bad;
}

TEST(HybridStage2Regions, ActivityOfMisplacedDepth) {
    // Each unit of depth adds 0.02, up to a cap of 0.04 reached at 2.
    const std::pair<int, double> cases[] = {{0, 0.0}, {1, 0.02}, {2, 0.04}, {3, 0.04}, {5, 0.04}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(misplacedActivity(c.first), c.second) << c.first;
}

TEST(HybridStage2Regions, ScanLagsRegionExtensionBehind) {
    struct Case {
        Locus a, b;
        std::vector<std::pair<Locus, Locus>> scans;
    };
    // Shard [1000, 5000) of a window [900, 5100).
    const Case cases[] = {
        {2000, 3000, {{1900, 2900}}},
        {1000, 2000, {{900, 900}, {900, 1900}}},
        {4000, 5000, {{3900, 4900}, {4900, 5100}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<Locus, Locus>> got;
        scanBehind(c.a, c.b, 100, 1000, 5000, 900, 5100, [&](Locus x, Locus y) { got.emplace_back(x, y); });
        // The head scan is empty when the window starts at the lag.
        got.erase(std::remove_if(got.begin(), got.end(), [](const std::pair<Locus, Locus>& p) { return p.first >= p.second; }),
                  got.end());
        // Empty scans are dropped from both lists, so the test accepts a callback with an empty
        // range as well as none.
        std::vector<std::pair<Locus, Locus>> want;
        for (const auto& p : c.scans)
            if (p.first < p.second) want.push_back(p);
        EXPECT_EQ(got, want) << c.a;
    }
}

TEST(HybridStage2Regions, RegionsCutIntoPiecesOfMaxRegionSize) {
    std::vector<Interval> targets = {Interval("chr1", 0, 100000)};
    std::vector<Interval> pieces;
    // The single target covers the whole region, so only the cutting shows: 650 bases at a maximum
    // of 300 give 300, 300 and a short last piece of 50.
    clipToTargets(targets, Interval("chr1", 1000, 1650), 300, pieces);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].end - pieces[0].start, 300u);
    EXPECT_EQ(pieces[1].end - pieces[1].start, 300u);
    EXPECT_EQ(pieces[2].start, 1600u);
    EXPECT_EQ(pieces[2].end, 1650u);
}

}  // namespace
