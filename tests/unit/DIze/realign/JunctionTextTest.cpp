// Junction reasoning on text: overlaps, the offset search and its split,
// junction assembly, clip merging and deletion/duplication pairing over
// planted junctions of a random genome.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../ClipFixtures.h"
#include "algo/DIze/realign/JunctionText.h"

namespace {

using clipfix::clip;
using clipfix::MemOut;
using clipfix::randomBases;

// Expected record text with its REF letter ('?') filled in.
std::string withRef(std::string line, char ref) {
    // Each '?' is replaced, so an expected record can use that sign for REF alone; the letter
    // itself depends on the random genome.
    for (char& c : line)
        if (c == '?') c = ref;
    return line;
}

// A positive o skips o bases of s1, a negative one skips -o bases of s2: at -2, CCGG and AACC
// share CC. Length 0 counts as equal, a negative length as different.
TEST(TextOverlap, OverlapsAtTable) {
    const struct {
        const char *s1, *s2;
        int o;
        int start1, start2, length;
        bool differ;
    } cases[] = {
        {"AACCGG", "CCGG", 2, 2, 0, 4, false},  {"AACCGG", "CCGA", 2, 2, 0, 4, true},
        {"CCGG", "AACC", -2, 0, 2, 2, false},   {"ACGT", "ACGT", 4, 4, 0, 0, false},
        {"ACGT", "ACGT", 6, 6, 0, -2, true},  // past the end: a negative length
    };
    for (const auto& c : cases) {
        int a = -9, b = -9, n = -9;
        EXPECT_EQ(overlapsAt(c.s1, c.s2, c.o, a, b, n), c.differ) << c.s1 << " " << c.s2 << " " << c.o;
        EXPECT_EQ(a, c.start1);
        EXPECT_EQ(b, c.start2);
        EXPECT_EQ(n, c.length);
    }
}

// The result is the third argument minus the offset found: CCGGTT lies at offset 2 and 4 - 2 = 2,
// GGA at offset 4 and 6 - 4 = 2.
TEST(TextOverlap, OverlapOffsetTable) {
    const struct {
        const char *s1, *s2;
        int c, expect;
    } cases[] = {
        {"AACCGG", "CCGGTT", 4, 2},  // s2 placed at offset 2
        {"AACCGG", "TTTTTT", 4, -1},
        {"AACCGG", "C", 4, -1},      // a one-base s2 is never placed
        {"AACCGG", "GGA", 6, 2},     // the first equal overlap from the left: offset 4
    };
    for (const auto& c : cases) EXPECT_EQ(overlapOffset(c.s1, c.s2, c.c), c.expect) << c.s1 << " " << c.s2;
}

// An L clip puts its clipped part before the anchor, an R clip after it, and the split is the
// length of the front part. The reverse complement mirrors the split: 7 bases split at 3 give 4.
TEST(TextOverlap, JunctionSequencesOfBothSides) {
    BaseBlockPool pool;
    const PointMtStruct l = clip(pool, 'L', 10, "AAC", "GTTT");
    const PointMtStruct r = clip(pool, 'R', 10, "AAC", "GTTT");
    JunctionSeq f, rc;
    junctionSequences(l, f, rc);
    EXPECT_EQ(f, JunctionSeq("AACGTTT", 3));
    EXPECT_EQ(rc, JunctionSeq("AAACGTT", 4));
    junctionSequences(r, f, rc);
    EXPECT_EQ(f, JunctionSeq("GTTTAAC", 4));
    EXPECT_EQ(rc, JunctionSeq("GTTAAAC", 3));
}

TEST(TextOverlap, OffsetSearchTriesOutwardsAndTakesThePlusSideFirst) {
    // s2 is s1 moved by two bases of a period-4 text: equal at d0 + 2 and at
    // d0 - 2; the fourth try (d0, d0 + 1, d0 - 1, d0 + 2) finds d0 + 2.
    std::string s1, s2 = "GT";
    for (int i = 0; i < 10; ++i) s1 += "ACGT";
    for (int i = 0; i < 9; ++i) s2 += "ACGT";
    s2 += "AC";
    std::string p1, x1, p2, x2;
    ASSERT_EQ(findOverlapSplit(s1, s2, p1, x1, p2, x2, 20, 20), 0);
    // p1 + x1 joins the texts at base 20 of s1, p2 + x2 at base 20 of s2, which lies over base 22
    // of s1. Both spell the same 42 bases, 20 + 22 and 22 + 20.
    EXPECT_EQ(p1, s1.substr(0, 20));
    EXPECT_EQ(p2, s1.substr(0, 22));
    EXPECT_EQ(x1, s2.substr(18));
    EXPECT_EQ(x2, s2.substr(20));
    EXPECT_TRUE(junctionSequencesAgree({s1, 20}, {s2, 20}));
    EXPECT_FALSE(junctionSequencesAgree({s1, 20}, {std::string(40, 'T'), 20}));
    EXPECT_EQ(findOverlapSplit(s1, std::string(40, 'T'), p1, x1, p2, x2, 20, 20), 1);
}

TEST(TextOverlap, AssembleWithEmptyReads) {
    std::string q, r;
    int jq = -1, jr = -1;
    ASSERT_TRUE(assembleJunctionPair("", "GGTTC", "ACGTAC", "", 0, 2, 3, 1, q, r, jq, jr, 0));
    EXPECT_EQ(q, "ACGTAC");
    EXPECT_EQ(jq, 3);
    EXPECT_EQ(r, "GGTTC");  // t2 empty, f set: R = t1, jR = b
    EXPECT_EQ(jr, 2);
    // With the last argument at 1 both reads come out reverse-complemented, so both junctions
    // count from the other end: 6 - 3 = 3 for Q and 5 - 2 = 3 for R.
    ASSERT_TRUE(assembleJunctionPair("", "GGTTC", "ACGTAC", "", 0, 2, 3, 1, q, r, jq, jr, 1));
    EXPECT_EQ(q, "GTACGT");
    EXPECT_EQ(jq, 3);
    EXPECT_EQ(r, "GAACC");
    EXPECT_EQ(jr, 3);
    EXPECT_FALSE(assembleJunctionPair("", "GGTTC", "ACGTAC", "", 1, 2, 3, 1, q, r, jq, jr, 0));
}

TEST(TextOverlap, AssembleJoinsOverlappingReads) {
    // s1 reversed-complemented overlaps s2 over its first u bases; t likewise.
    const std::string s1 = "GGGGACGTTC", s2 = "AACGTCCCCC";  // rc(s1) = GAACGTCCCC
    // The limit 6 is what s1 has behind its junction, 10 - 4. Offset 1 leaves 6 - 1 = 5 bases of
    // s2, which follow GGGG in reverse complement and give GGGGACGTT with the junction at 4.
    std::string q, r;
    int jq = 0, jr = 0;
    ASSERT_TRUE(assembleJunctionPair(s1, "", s2, "TTAGC", 4, 0, 0, 2, q, r, jq, jr, 1));
    // u = overlapOffset(rc(s1), s2, 6): s2 at offset 1 of rc(s1) -> 5.
    EXPECT_EQ(q, "GGGG" + revCompString("AACGT"));
    EXPECT_EQ(jq, 4);
    EXPECT_EQ(r, "TTAGC");  // t1 empty, f clear: R = t2, jR = v
    EXPECT_EQ(jr, 2);
}

// Clip positions are 1-based while at() takes 0-based half-open ranges, so a clip at 101 is
// planted at index 100 of g. The fixed seed makes a failure repeatable.
class ClipText : public testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(1109);
        g = randomBases(rng, 600);
    }
    std::string at(int from, int to) const { return g.substr(size_t(from), size_t(to - from)); }

    std::string g;
    BaseBlockPool pool;
    // A clip's pmuIndex points into this list, with -1 for a clip in no group. A test that starts
    // over with fresh clips has to clear it first.
    std::vector<PMUGroup> groups;
};

TEST_F(ClipText, MergeOverlappingClipsIntoOneGroup) {
    ClipLists lists;
    auto& l = lists["chr1"];
    // Records 0 and 1 read the same junction with different reach: 10 clipped and 30 anchor bases
    // against 20 and 20. Merged, both carry the longer text on each side, 20 and 30.
    l.push_back(clip(pool, 'L', 101, at(90, 100), at(100, 130)));
    l.push_back(clip(pool, 'L', 101, at(80, 100), at(100, 120)));
    l.push_back(clip(pool, 'R', 101, revCompString(at(80, 100)), revCompString(at(100, 120))));
    l.push_back(clip(pool, 'L', 101, at(400, 420), at(100, 120)));
    ASSERT_TRUE(mergeClipPair(l[0], l[1], groups, {"chr1", 0}, {"chr1", 1}, pool));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].available, 1);
    ASSERT_EQ(groups[0].members.size(), 2u);
    EXPECT_EQ(groups[0].members[1].index, 1);
    for (int i : {0, 1}) {
        EXPECT_EQ(l[size_t(i)].pmuIndex, 0);
        EXPECT_EQ(l[size_t(i)].altSequence(), at(80, 100)) << i;
        EXPECT_EQ(l[size_t(i)].refSequence(), at(100, 130)) << i;
    }
    // Both records are in one group by now, so there is nothing left to merge.
    EXPECT_FALSE(mergeClipPair(l[0], l[1], groups, {"chr1", 0}, {"chr1", 1}, pool));
    // The read of record 2 overlaps only reverse-complemented; it joins A's group.
    ASSERT_TRUE(mergeClipPair(l[0], l[2], groups, {"chr1", 0}, {"chr1", 2}, pool));
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members.size(), 3u);
    // Record 2 keeps its own strand: it takes the group's longer text in reverse complement, and
    // its anchor grows from 20 to 30 bases.
    EXPECT_EQ(l[2].refSequence(), revCompString(at(100, 130)));
    EXPECT_EQ(l[2].altSequence(), revCompString(at(80, 100)));
    // No overlap either way: nothing changes.
    PointMtStruct lone = clip(pool, 'L', 101, at(500, 520), at(300, 320));
    EXPECT_FALSE(mergeClipPair(l[3], lone, groups, {"chr1", 3}, {"chr2", 0}, pool));
    EXPECT_EQ(l[3].pmuIndex, -1);
    EXPECT_EQ(groups.size(), 1u);
}

// A deletion of [160, 300): A clipped right at 161, B clipped left at 301.
TEST_F(ClipText, DeletionPairingByMappingQuality) {
    // The mapping qualities are sums over the supporting reads and the limit applies to the mean:
    // 50 / 10 = 5.0 passes, 49 / 10 = 4.9 does not. Two good sides give a record at once, one weak
    // side a single candidate, two weak sides a paired one.
    const struct {
        uint32_t mapqA, mapqB, supportA;
        const char* record;
        int single, paired, dir;
    } cases[] = {
        {300, 300, 10, "chr1\t161\t.\t?\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=141;SOMATIC;"
                       "CIEND=-100,100;END=302\tGT\t./.\n", 0, 0, 0},
        {300, 20, 10, "", 1, 0, 1},
        {20, 20, 10, "", 0, 1, 1},
        {20, 300, 10, "", 1, 0, -1},
        {300, 300, 0, "", 1, 0, -1},  // no support: mean mapping quality 0, not a division by zero
        {49, 300, 10, "", 1, 0, -1},  // 4.9
        {50, 300, 10, "chr1", 0, 0, 0},  // 5.0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mapqA << " " << c.mapqB << " " << c.supportA);
        ClipLists lists;
        groups.clear();
        auto& l = lists["chr1"];
        // A has its anchor in front of the gap and B behind it. Each clip's 40 clipped bases occur
        // in the other's 60-base anchor, which is what lets them pair.
        l.push_back(clip(pool, 'R', 161, at(300, 340), at(100, 160), c.supportA, c.mapqA));
        l.push_back(clip(pool, 'L', 301, at(120, 160), at(300, 360), 10, c.mapqB));
        std::vector<JunctionSeq> js;
        std::vector<RealignCandidate> single, paired;
        MemOut out;
        int counter = 7;
        ASSERT_TRUE(pairDeletionClips(l[0], l[1], "chr1", "=", out.sink(), js, groups, lists, &counter,
                                      {&single, &paired, 50, 1000}));
        // Pairing uses up both clips, whether a record or a candidate comes out of it.
        EXPECT_FALSE(l[0].isActive(groups) || l[1].isActive(groups));
        ASSERT_EQ(js.size(), 1u);
        EXPECT_EQ(js[0], JunctionSeq(at(100, 160) + at(300, 360), 60));
        const std::string text = out.text();
        EXPECT_EQ(text.substr(0, std::string(c.record).size()), withRef(c.record, g[300]));
        EXPECT_EQ(counter, text.empty() ? 7 : 8);
        ASSERT_EQ(single.size(), size_t(c.single));
        ASSERT_EQ(paired.size(), size_t(c.paired));
        if (single.empty() && paired.empty()) continue;
        const RealignCandidate& k = single.empty() ? paired[0] : single[0];
        EXPECT_EQ(k.dir, c.dir);
        EXPECT_EQ(k.shift1, 0);
        EXPECT_EQ(k.groupSupport, int(c.supportA));
        EXPECT_EQ(k.refBase, g[300]);
        EXPECT_EQ(k.contig, "chr1");
        EXPECT_TRUE(k.depth1.empty() && k.depth2.empty());
        EXPECT_EQ(k.ratio1, 0.0f);
        if (c.paired) {
            EXPECT_EQ(k.seq1, at(100, 160));
            EXPECT_EQ(k.seq2, at(300, 360));
        } else {
            // A single candidate carries the anchor of the weak clip, the side that has to be
            // aligned again: B's for dir 1, A's for dir -1.
            EXPECT_EQ(k.seq1, c.dir == 1 ? at(300, 360) : at(100, 160));
            EXPECT_TRUE(k.seq2.empty());
        }
        // In a single candidate pos1 is the side that stays and pos2 the weak one, so dir -1 swaps
        // them to 301 and 161.
        EXPECT_EQ(k.pos1, c.dir == -1 ? 301 : 161);
        EXPECT_EQ(k.pos2, c.dir == -1 ? 161 : 301);
    }
}

TEST_F(ClipText, DeletionPairingShiftsTypesAndRefusals) {
    const struct {
        int extraAnchor;  // A's anchor runs this many bases past the junction
        const char* mate;
        int minLength;
        bool paired;
        const char* line;
    } cases[] = {
        {10, "=", 50, true, "chr1\t161\t.\t?\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=151;"},
        {11, "=", 50, false, ""},
        {0, "chr9", 50, true, "chr1\t161\t.\t?\t<FUS>"},
        {0, "=", 142, true, ""},  // 141 bases: outside the range
        {0, "chr1", 141, true, "chr1\t161\t.\t?\t<DEL>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extraAnchor << " " << c.mate << " " << c.minLength);
        ClipLists lists;
        groups.clear();
        auto& l = lists["chr1"];
        // The extra anchor bases are the first ones behind the gap, and the clipped text gets
        // shorter by as many. With 10 of them the pair still matches and SVLEN grows from 141 to
        // 151; with 11 it is refused.
        l.push_back(clip(pool, 'R', 161, at(300 + c.extraAnchor, 340), at(100, 160) + at(300, 300 + c.extraAnchor)));
        l.push_back(clip(pool, 'L', 301, at(120, 160), at(300, 360)));
        std::vector<JunctionSeq> js;
        std::vector<RealignCandidate> single, paired;
        MemOut out;
        int counter = 0;
        EXPECT_EQ(pairDeletionClips(l[0], l[1], "chr1", c.mate, out.sink(), js, groups, lists, &counter,
                                    {&single, &paired, c.minLength, 1000}),
                  c.paired);
        const std::string text = out.text();
        EXPECT_EQ(text.substr(0, std::string(c.line).size()), withRef(c.line, g[300]));
        // An empty expected line matches any text as a prefix, so silence needs a check of its
        // own.
        if (!*c.line) {
            EXPECT_EQ(text, "");
        }
        // Refusal leaves both clips active and adds no junction. A length out of range is no
        // refusal: 141 bases against a minimum of 142 still use up the clips, just without a
        // record.
        EXPECT_EQ(l[0].isActive(groups), !c.paired);
        EXPECT_EQ(js.size(), c.paired ? 1u : 0u);
    }
    // The first record must be clipped right and the second left.
    ClipLists lists;
    auto& l = lists["chr1"];
    l.push_back(clip(pool, 'L', 161, at(300, 340), at(100, 160)));
    l.push_back(clip(pool, 'L', 301, at(120, 160), at(300, 360)));
    std::vector<JunctionSeq> js;
    std::vector<RealignCandidate> single, paired;
    MemOut out;
    int counter = 0;
    EXPECT_FALSE(pairDeletionClips(l[0], l[1], "chr1", "=", out.sink(), js, groups, lists, &counter,
                                   {&single, &paired, 50, 1000}));
    EXPECT_TRUE(l[0].isActive(groups) && l[1].isActive(groups));
    EXPECT_TRUE(js.empty());
    EXPECT_EQ(out.text(), "");
}

}  // namespace
