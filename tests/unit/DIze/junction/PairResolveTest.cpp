// Insertion candidates from two breakend pairs, the scores of breakend and
// insertion pairs, and the passes that write them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../PassFixture.h"

namespace {

using Fixture = clipfix::PassFixture;

// The return value and the stored candidate are checked separately: one base past maxGap the call
// still returns 1 but stores nothing.
TEST(InsertionPairing, CandidatesFromTwoBreakendPairs) {
    const struct {
        const char* name;
        uint32_t d, e;  // positions of X.1 and Y.1
        size_t clipX, clipY;
        uint32_t useX, useY, matchedY;
        bool tieBreak;
        int result;
        bool made;
    } cases[] = {
        {"equal positions", 1000, 1000, 30, 30, 0, 0, 30, false, 1, true},
        {"equal positions, tie-break", 1000, 1000, 30, 30, 0, 0, 30, true, 0, false},
        {"Y before X", 1000, 999, 30, 30, 0, 0, 30, false, 0, false},
        {"maxGap exactly", 1000, 1050, 30, 30, 0, 0, 30, false, 1, true},
        {"one base further", 1000, 1051, 30, 30, 0, 0, 30, false, 1, false},
        {"clip 19", 1000, 1001, 30, 19, 0, 0, 30, false, 0, false},
        {"clip 20", 1000, 1001, 20, 30, 0, 0, 30, false, 1, true},
        {"use counts 1 and 1", 1000, 1001, 30, 30, 1, 1, 30, false, 0, false},
        {"use counts 1 and 0", 1000, 1001, 30, 30, 1, 0, 30, false, 1, true},
        {"matched below the minimum", 1000, 1001, 30, 30, 0, 0, 24, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Only the first record of each pair goes into the candidate; the partners at 5000 and
        // 7000 must not appear in it.
        std::unique_ptr<BNDIndex> x = f.pair(f.record('R', c.d, c.clipX), f.record('L', 5000));
        std::unique_ptr<BNDIndex> y = f.pair(f.record('L', c.e, c.clipY), f.record('R', 7000));
        x->count1 = c.useX;
        y->count1 = c.useY;
        // X's matched length stays above the minimum of 25, so the row with 24 fails because of Y
        // alone.
        x->support1 = 31;
        y->support1 = c.matchedY;
        InsertionPairs map;
        EXPECT_EQ(makeInsertionPair(*x, *y, 1, 50, 25, map, c.tieBreak), c.result);
        ASSERT_EQ(map.size(), c.made ? 1u : 0u);
        if (!c.made) continue;
        const BNDIndex& got = map.begin()->second.at(0);
        EXPECT_EQ(got.first, x->first);
        EXPECT_EQ(got.second, y->first);
        EXPECT_EQ(got.contig1, 1u);
        // The 'R' record counts with the position before its own. For 1000 and 1050 that is
        // min(999, 1050) = 999, which is also the map key.
        EXPECT_EQ(got.pos1, std::min(c.d - 1, c.e));
        EXPECT_EQ(map.begin()->first, got.pos1);
        EXPECT_EQ(got.support1, 31u);
        EXPECT_EQ(got.support2, c.matchedY);
        EXPECT_EQ(got.count1, c.useX);
        EXPECT_EQ(got.count2, c.useY);
        EXPECT_TRUE(got.seq1.empty() && got.seq2.empty());
    }
    // The tie-breaking call puts Y's record first.
    Fixture f;
    // The sides are swapped here, X with 'L' and Y with 'R', so the 'R' record comes first in the
    // candidate, as in the table above.
    std::unique_ptr<BNDIndex> x = f.pair(f.record('L', 1000), f.record('L', 5000));
    std::unique_ptr<BNDIndex> y = f.pair(f.record('R', 1001), f.record('R', 7000));
    InsertionPairs map;
    EXPECT_EQ(makeInsertionPair(*x, *y, 0, 50, 25, map, true), 1);
    // The key is min(1001 - 1, 1000) = 1000.
    EXPECT_EQ(map.at(1000).at(0).first, y->first);
    EXPECT_EQ(map.at(1000).at(0).second, x->first);
}

TEST(PairScoring, SpanTermAcrossContigs) {
    Fixture f;
    f.ctx.scores = QualScore{};
    // With all other weights at 0 the expected scores come down to the large constant and the span
    // term.
    for (double& v : f.ctx.scores.v) v = 0;
    f.ctx.scores.v[18] = -3e9;  // triple 7: (-3e9, 0, 1)
    f.ctx.scores.v[20] = 1;
    std::unique_ptr<BNDIndex> same = f.pair(f.record('R', 1000), f.record('L', 1500));
    // Same positions as the pair above, so only the second contig can change the score.
    std::unique_ptr<BNDIndex> across = f.pair(f.record('R', 1000), f.record('L', 1500), 0, 1);
    // On one contig the span is 1500 - 1000 = 500. Across contigs the largest 32-bit signed value
    // is subtracted instead, leaving 852516353.
    EXPECT_DOUBLE_EQ(breakendScore(*same, f.ctx, 0, 0, 0, false), 3e9 - 500);
    EXPECT_DOUBLE_EQ(breakendScore(*across, f.ctx, 0, 0, 0, false), 3e9 - 2147483647.0);
}

TEST(PairScoring, BreakendPairsNearKnownBreakpoints) {
    Fixture f;
    KnownBreakpoints known;
    known[0]["chr2"][7990] = 1;  // an 'L' position 10 before the second breakend
    BreakendPairMap pairs;
    auto& list = pairs["chr1"][0];
    // Two pairs hold the same record, so writing the first pair must keep the second from being
    // written.
    PointMtStruct* shared = f.record('L', 1000);
    list.push_back(f.pair(shared, f.record('R', 8000), 0, 1));  // through its second breakend
    list.push_back(f.pair(shared, f.record('R', 8001), 0, 1));  // shares a reported record
    list.push_back(f.pair(f.record('L', 2000), f.record('R', 8002), 0, 1));
    list.back()->count1 = 1;  // read-pair supported: never written here
    list.push_back(f.pair(f.record('L', 3000), f.record('R', 9000), 0, 1));  // nothing known near
    emitBreakendPairs(pairs, known, 100, false, 20, f.ctx, &f.bnd);
    const std::vector<std::string> got = f.lines();
    // One written pair gives two lines, one for each breakend.
    ASSERT_EQ(got.size(), 2u);
    // No reference: REF bases are the records' junction bases.
    const std::string ref1(1, list[0]->first->junctionBase()), ref2(1, list[0]->second->junctionBase());
    // The nested find calls reach the third tab; adding 2 keeps that tab and the first character
    // of REF.
    EXPECT_EQ(got[0].substr(0, got[0].find('\t', got[0].find('\t', got[0].find('\t') + 1) + 1) + 2),
              "chr1\t1000\tbnd_0\t" + ref1);
    EXPECT_EQ(got[1].substr(0, 18), "chr2\t8000\tbnd_1\t" + ref2 + "\t");
    // Writing a pair deactivates its record, while the records of skipped pairs stay active for
    // later passes.
    EXPECT_FALSE(shared->isActive(f.groups));
    EXPECT_TRUE(list[2]->first->isActive(f.groups));
    EXPECT_TRUE(list[3]->first->isActive(f.groups));
}

// With overlapLimit 5 and slack 5, an overlap of 10 is written and one of 11 is not. With gapLimit
// 2, a gap of 3 is written and one of 4 is not. Pairs on two contigs need a use count instead.
TEST(PairPasses, FirstBreakendPass) {
    const struct {
        const char* name;
        char sideA, sideB;
        uint32_t posA, posB, contigB, useCount1;
        double recordThreshold;
        bool written, recorded;
    } cases[] = {
        {"L at 1000, R at 990", 'L', 'R', 1000, 990, 0, 0, 0, true, false},
        {"L at 1000, R at 989", 'L', 'R', 1000, 989, 0, 0, 0, false, false},
        {"gap within slack - gapLimit", 'L', 'R', 1000, 1003, 0, 0, 0, true, false},
        {"gap past slack - gapLimit", 'L', 'R', 1000, 1004, 0, 0, 0, false, false},
        {"R first, overlapping", 'R', 'L', 1000, 1004, 0, 0, 0, true, false},
        {"two contigs, no read pairs", 'L', 'R', 1000, 990, 1, 0, 0, false, false},
        {"two contigs, read pairs", 'L', 'R', 1000, 990, 1, 2, 0, true, true},
        {"scored below the record threshold", 'L', 'R', 1000, 990, 1, 2, 1000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row, since writing changes the records' state and the output.
        Fixture f;
        BreakendPairMap pairs;
        pairs["chr1"][0].push_back(f.pair(f.record(c.sideA, c.posA), f.record(c.sideB, c.posB), 0, c.contigB));
        BNDIndex& p = *pairs["chr1"][0][0];
        p.count1 = c.useCount1;
        KnownBreakpoints known;
        BreakendPassLimits limits;
        limits.gapLimit = 2;
        limits.overlapLimit = 5;
        limits.slack = 5;
        // This threshold governs only whether the positions are recorded: at 1000 the pair is
        // still written, but known stays empty.
        limits.recordThreshold = c.recordThreshold;
        limits.passThreshold = 20;
        brnResolve(pairs, limits, known, f.ctx, &f.bnd);
        EXPECT_EQ(f.lines().size(), c.written ? 2u : 0u);
        EXPECT_EQ(p.first->isActive(f.groups), !c.written);
        // Taken with empty() before the lookups below, because indexing by contig name may itself
        // add an entry.
        const bool recorded = !known[size_t(sideSlot(c.sideA))].empty();
        EXPECT_EQ(recorded, c.recorded);
        if (c.recorded) {
            EXPECT_EQ(known[size_t(sideSlot(c.sideA))]["chr1"][c.posA], 1u);
            EXPECT_EQ(known[size_t(sideSlot(c.sideB))]["chr2"][c.posB], 1u);
        }
    }
}

TEST(PairPasses, SecondBreakendPassWritesWhatIsLeft) {
    Fixture f;
    BreakendPairMap pairs;
    // Only one of the two pairs with this record can be written. With the third pair that makes
    // two pairs, so four lines and four IDs.
    PointMtStruct* shared = f.record('L', 1000);
    pairs["chr1"][0].push_back(f.pair(shared, f.record('R', 5000), 0, 1));
    pairs["chr1"][1].push_back(f.pair(shared, f.record('R', 6000), 0, 1));
    pairs["chr1"][2].push_back(f.pair(f.record('R', 2000), f.record('R', 7000)));
    // The pairs sit under three different inner keys, and the pass has to visit all of them.
    brnResolve2ndRnd(pairs, true, 20, f.ctx, &f.bnd);
    EXPECT_EQ(f.lines().size(), 4u);
    EXPECT_EQ(f.bnd, 4u);
}

// The limits agree with those for making candidates: a matched length of 25 is enough, and use
// counts reject a pair only when both are set.
TEST(PairPasses, InsertionPass) {
    const struct {
        const char* name;
        uint32_t matched2, use1, use2;
        bool written;
    } cases[] = {
        {"handled", 25, 0, 0, true},
        {"matched 2 one below the minimum", 24, 0, 0, false},
        {"use counts 1 and 1", 25, 1, 1, false},
        {"use counts 1 and 0", 25, 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        InsertionPairMap pairs;
        BNDIndex p;
        p.first = f.record('R', 1000);
        p.second = f.record('L', 1004);
        p.contig1 = 1;
        // One before the 'R' record at 1000, the position makeInsertionPair would store, and the
        // same value as the map key below.
        p.pos1 = 999;
        p.support1 = 40;
        p.support2 = c.matched2;
        p.count1 = c.use1;
        p.count2 = c.use2;
        // The list gets a copy of p, but the copy points to the same records, so p.first still
        // shows the state after the pass.
        pairs["chr2"][999].push_back(p);
        KnownBreakpoints known;
        insResolve(pairs, known, 25, 20, 0, f.ctx, &f.ins);
        const std::vector<std::string> got = f.lines();
        // An insertion takes a single line, unlike the two lines of a breakend pair.
        ASSERT_EQ(got.size(), c.written ? 1u : 0u);
        if (!c.written) {
            EXPECT_TRUE(known[0].empty() && known[1].empty());
            continue;
        }
        // An 'R' record A without a reference: the complement of its last
        // packed base, the first anchor base ("C"), not its junction base.
        EXPECT_EQ(p.first->junctionBase(), 'T');
        EXPECT_EQ(got[0].substr(0, 17), "chr2\t999\tins_0\tC\t");
        // Both sides are recorded at the insertion position 999, although the second record lies
        // at 1004.
        EXPECT_EQ(known[1]["chr2"][999], 1u);
        EXPECT_EQ(known[0]["chr2"][999], 1u);
        EXPECT_FALSE(p.first->isActive(f.groups));
    }
}

TEST(PairScoring, InsertionPairsNearKnownBreakpoints) {
    Fixture f;
    KnownBreakpoints known;
    known[0]["chr1"][990] = 1;
    known[1]["chr1"][1010] = 1;
    InsertionPairMap pairs;
    // The second record lies 3 bases after pos, so a distance measured from it would differ from
    // one measured from pos1.
    auto make = [&](uint32_t pos, uint32_t m1, uint32_t m2) {
        BNDIndex p;
        p.first = f.record('L', pos);
        p.second = f.record('R', pos + 3);
        p.pos1 = pos;
        p.support1 = m1;
        p.support2 = m2;
        pairs["chr1"][pos].push_back(p);
    };
    make(1000, 5, 5);     // both sides within 10 of a known position
    make(5000, 30, 30);   // both matched long enough
    make(9000, 30, 5);    // second side neither
    int64_t d1, d2;
    // Both distances are taken from pos1: 1000 - 990 and 1010 - 1000 are 10 each, while the second
    // record at 1003 would be only 7 away from 1010.
    insertionDistances(pairs["chr1"][1000][0], known, d1, d2, f.ctx);
    EXPECT_EQ(d1, 10);
    EXPECT_EQ(d2, 10);
    // Each side has to qualify, by a near known position or by its matched length. The pair at
    // 9000 has 30 on one side but 5 on the other and is left out.
    emitInsertionPairs(pairs, known, 20, 25, 20, f.ctx, &f.ins);
    const std::vector<std::string> got = f.lines();
    ASSERT_EQ(got.size(), 2u);
    // An 'L' record A without a reference: its junction base.
    EXPECT_EQ(got[0].substr(0, 17), "chr1\t1000\tins_0\tC");
    EXPECT_EQ(got[1].substr(0, 16), "chr1\t5000\tins_1\t");
}

}  // namespace
