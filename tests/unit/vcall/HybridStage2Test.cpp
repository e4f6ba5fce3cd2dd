/*
 * Checks the parsers that turn names and alignment tags into coordinates: a field splitter, a
 * reader of piece names shaped haplotype_off_a_b_contig:start-end, and a reader of XA hit lists.
 * The last two look contigs up in one shared name-to-index map and turn 1-based text positions
 * into 0-based half-open ranges. An unknown contig makes a piece name fail but merely ends an XA
 * list.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "algo/vcall/HapCutAltMap.h"

namespace {

const std::map<std::string, int> kContigs = {{"chr1", 0}, {"chr2", 1}, {"chr_un", 2}};

// A separator at the end opens no further field, while one at the start or next to another gives
// an empty field; hence "_" is one empty field and "" is none.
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
        int a = -1, b = -1;
        // The contig member is a plain pointer to the key inside kContigs, so an origin is valid
        // only as long as the map it was parsed with.
        Interval origin;
        ASSERT_EQ(parsePieceName(c.name, hap, a, b, origin, kContigs), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(hap, c.hap);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        EXPECT_STREQ(origin.contig, c.contig);
        EXPECT_EQ(origin.start, c.start);
        EXPECT_EQ(origin.end, c.end);
        // The contig name is the map's own key.
        EXPECT_EQ(origin.contig, kContigs.find(c.contig)->first.c_str());
    }
}

TEST(HybridStage2Names, XAHits) {
    std::vector<XAHit> hits;
    // The sign gives the strand. Deletions lengthen the reference span and insertions do not: 10 +
    // 2 + 5 + 20 = 37, so the second hit covers 200 to 237.
    ASSERT_TRUE(getFromXA("chr1,+101,50M,0;chr2,-201,10M2D5M3I20M,3;", hits, kContigs));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].tid, 0);
    EXPECT_EQ(hits[0].start, 100u);
    EXPECT_EQ(hits[0].end, 150u);
    EXPECT_FALSE(hits[0].reverse);
    EXPECT_EQ(hits[1].tid, 1);
    EXPECT_EQ(hits[1].start, 200u);
    EXPECT_EQ(hits[1].end, 237u);
    EXPECT_TRUE(hits[1].reverse);
    // An unknown contig ends the list; the hits before it stay.
    ASSERT_TRUE(getFromXA("chr2,+1,5M,0;chrZ,+1,5M,0;chr1,+1,5M,0;", hits, kContigs));
    // The vector still held two hits from the call above, so a size of 1 also shows that each call
    // starts by clearing it.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].tid, 1);
    ASSERT_TRUE(getFromXA("", hits, kContigs));
    EXPECT_TRUE(hits.empty());
    for (const char* bad : {"chr1,+1,5M,0", "chr1,+1,5M", "chr1", "chr1,1,5M,0;", "chr1,+1,5Q,0;", "chr1,+1,0M,0;",
                            "chr1,+0,5M,0;", "chr1,+x,5M,0;", "chr1,+1,M,0;"})
        EXPECT_FALSE(getFromXA(bad, hits, kContigs)) << bad;
}

}  // namespace
