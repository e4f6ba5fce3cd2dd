// Breakend matching on packed bases: the shift search over planted
// deletion and insertion junctions, the seed index and the seed-anchored
// matcher against base-by-base loops over the text, the close-neighbour
// test and the group supports against brute-force sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../ClipFixtures.h"
#include "algo/DIze/junction/JunctionMatch.h"

namespace {

using clipfix::clip;
using clipfix::randomBases;
using clipfix::naiveSeeded;
using clipfix::NaiveSeeded;
using clipfix::seedText;

// Checks breakend matching from the seed filter up to the group supports. The shift tests cut two
// clipped records from one random genome around a planted junction, pass them through Matcher,
// which rebuilds record one's packed sequence, index and keys on each run, and compare the
// resulting shift, positions and inserted bases with values worked out by hand. The index, the
// seeded matcher and the supports are instead compared with plain loops over many random inputs.
// The k-mer length here is shared by the seeds, the keys and the limits, which must agree for a
// lookup to succeed.
constexpr int kK = 16;

// The seed keys the core gives a record: k-mers at its start, its junction
// and its end.
PointMtStruct seeded(PointMtStruct r) {
    // packedKmer is given no length, so the record needs at least kK bases from its junction on,
    // or these reads would run past its end.
    r.seedPrefix = packedKmer(r.bases, 0, kK);
    r.seedMid = packedKmer(r.bases, r.altLength, kK);
    r.seedSuffix = packedKmer(r.bases, r.length() - kK, kK);
    return r;
}

// The shift search of r1 against r2 with r1's junction sequence and k-mer
// keys built the way the core builds them.
struct Matcher {
    std::vector<BASE_BIN_TYPE> buffer = std::vector<BASE_BIN_TYPE>(64);
    PackedSeedIndex index;
    KmerKeySet keys;
    std::vector<PMUGroup> groups;

    // Null means no match. The result points at r1 and r2 themselves, so both must outlive it.
    std::unique_ptr<BNDIndex> run(PointMtStruct& r1, PointMtStruct& r2, ClipMatchLimits lim, uint32_t c1 = 0,
                                  uint32_t c2 = 0) {
        int n = 0;
        buildSeedIndex(r1, kK, buffer.data(), n, index);
        // The packed sequence is aligned to the end of its words, so its first base lies after
        // some padding: 100 bases in four 32-base words start at offset 28.
        const int offset = int(packedWords(size_t(n))) * 32 - n;
        // One Matcher serves several runs in a test, and keys left from an earlier record could
        // let a pair through the seed filter.
        keys.clear();
        keys.addSequence(buffer.data(), offset, n, kK);
        keys.finish();
        std::unique_ptr<BNDIndex> out;
        matchClipPair(r1, r2, keys, buffer.data(), n, offset, c1, c2, groups, lim, out);
        return out;
    }
};

ClipMatchLimits limits(uint32_t minDistance = 50, int shiftCount = 5) {
    ClipMatchLimits l;
    l.minDistance = minDistance;
    l.maxDistance = 100000;
    l.minLength = 30;
    l.minFlank = 8;
    l.shiftCount = shiftCount;
    l.k = kK;
    // Two bits per base: k = 16 keeps the low 32 bits.
    l.kmerMask = (uint64_t(1) << (2 * kK)) - 1;
    return l;
}

// Holds the random genome, the bases to insert and the pool behind the packed records. The fixed
// seed gives every test the same genome, and slices are 0-based and half-open while record
// positions are 1-based.
class ShiftSearch : public testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(1108);
        g = randomBases(rng, 600);
        ins = "GTC";
    }
    std::string at(int from, int to) const { return g.substr(size_t(from), size_t(to - from)); }

    std::string g, ins;
    BaseBlockPool pool;
    Matcher m;
};

// A deletion of [160, 300): the clipped-right read ends at 160 and goes on
// at 300, the clipped-left read starts at 300 and comes from before 160.
TEST_F(ShiftSearch, MinimumDistanceIsExclusiveAndContigsSkipIt) {
    // An 'R' position is one past the last anchored base and an 'L' position is the first anchored
    // base. Bases [100, 160) therefore give 161, and [300, 360) give 301.
    PointMtStruct a = seeded(clip(pool, 'R', 161, at(300, 340), at(100, 160)));
    PointMtStruct b = seeded(clip(pool, 'L', 301, at(120, 160), at(300, 360)));
    // The two positions lie 140 apart.
    const struct {
        // The distance is 301 - 161 = 140. It must exceed the minimum but may equal the maximum,
        // and the row with a second contig matches although 140 fails the minimum.
        uint32_t minDistance, maxDistance, contig2;
        bool match;
    } cases[] = {{140, 100000, 0, false}, {139, 100000, 0, true}, {140, 100000, 1, true},
                 {100, 139, 0, false},    {100, 140, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minDistance << " " << c.maxDistance << " " << c.contig2);
        ClipMatchLimits lim = limits(c.minDistance);
        lim.maxDistance = c.maxDistance;
        const auto p = m.run(a, b, lim, 0, c.contig2);
        ASSERT_EQ(p != nullptr, c.match);
        if (!p) continue;
        EXPECT_EQ(p->shift, 0);
        EXPECT_EQ(p->pos1, 160u);  // the last anchored base of the 'R' record
        EXPECT_EQ(p->pos2, 301u);
        EXPECT_EQ(p->first, &a);
        EXPECT_EQ(p->second, &b);
        EXPECT_EQ(p->contig2, c.contig2);
        EXPECT_TRUE(p->seq1.empty() && p->seq2.empty());
        // A full agreement over the 80-base overlap starting at base 20.
        EXPECT_EQ(p->support1, 40u);
        // Record one reaches 40 bases past the junction and record two 40 bases before it, so each
        // side of the junction is supported by 40.
        EXPECT_EQ(p->support2, 40u);
    }
}

TEST_F(ShiftSearch, ShortRecordTwoAndInactiveRecordsNeverMatch) {
    PointMtStruct a = seeded(clip(pool, 'R', 161, at(300, 340), at(100, 160)));
    PointMtStruct b = seeded(clip(pool, 'L', 301, at(120, 160), at(300, 360)));
    // One anchored base fewer than b: 40 + 39 = 79, just under the minimum length set below.
    PointMtStruct shortB = seeded(clip(pool, 'L', 301, at(120, 160), at(300, 339)));
    ClipMatchLimits lim = limits();
    lim.minLength = 80;  // b holds 100 bases and overlaps a by 80; shortB holds 79
    EXPECT_NE(m.run(a, b, lim), nullptr);
    EXPECT_EQ(m.run(a, shortB, lim), nullptr);
    // The looser default limits are used here, so only the cleared flag can stop the match.
    b.available = 0;
    EXPECT_EQ(m.run(a, b, limits()), nullptr);
}

TEST_F(ShiftSearch, NegativeShiftMovesAnLRecordRight) {
    // The 'L' record's stated junction lies 3 bases off its true one.
    PointMtStruct b = seeded(clip(pool, 'L', 301, at(120, 157), at(157, 160) + at(300, 360)));
    // This record states its junction correctly, so the whole shift has to come from b.
    PointMtStruct a = seeded(clip(pool, 'R', 161, at(300, 340), at(100, 160)));
    // A search of 0 or 2 steps cannot reach the offset of 3.
    for (int count : {0, 2}) EXPECT_EQ(m.run(b, a, limits(50, count)), nullptr) << count;
    const auto p = m.run(b, a, limits(50, 3));
    ASSERT_NE(p, nullptr);
    // The first 3 anchored bases of b really belong before the deletion. Giving them back moves
    // its position from 301 to 304, while record two keeps 160.
    EXPECT_EQ(p->shift, -3);
    EXPECT_EQ(p->pos1, 304u);
    EXPECT_EQ(p->pos2, 160u);
}

TEST_F(ShiftSearch, AnRRecordMovedToNoPositionIsDiscarded) {
    PointMtStruct b = seeded(clip(pool, 'L', 301, at(120, 160), at(300, 360)));
    // The moved position is pos - 1 - 5, so 7 gives 1 and 100 gives 94. For 6 it would be 0 and
    // for 2 negative; neither is a position, and the pair yields nothing.
    for (const auto& [pos, expect] : std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}, {6, 0}, {7, 1}, {100, 94}}) {
        SCOPED_TRACE(pos);
        // The 'R' record's stated junction lies 5 bases past its true one.
        PointMtStruct a = seeded(clip(pool, 'R', pos, at(305, 340), at(100, 160) + at(300, 305)));
        // The search needs at least 5 steps to find the true junction; 6 leaves one to spare.
        const auto p = m.run(a, b, limits(0, 6));
        if (expect == 0) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->shift, -5);
        EXPECT_EQ(p->pos1, expect);
    }
}

TEST_F(ShiftSearch, InsertedBasesComeFromRecordOneAfterItsJunction) {
    // Both records spell the same joined sequence, but a counts the three inserted bases as
    // clipped after its junction and b as clipped before its own. The two junctions thus lie 3
    // apart on the shared sequence.
    PointMtStruct a = seeded(clip(pool, 'R', 161, ins + at(300, 337), at(100, 160)));
    PointMtStruct b = seeded(clip(pool, 'L', 301, at(123, 160) + ins, at(300, 360)));
    EXPECT_EQ(m.run(a, b, limits(50, 0)), nullptr);
    EXPECT_EQ(m.run(a, b, limits(50, 2)), nullptr);
    // Swapping the records must change only which position comes first, not the shift or the
    // inserted bases.
    for (int order = 0; order < 2; ++order) {
        SCOPED_TRACE(order);
        PointMtStruct& r1 = order ? b : a;
        PointMtStruct& r2 = order ? a : b;
        const auto p = m.run(r1, r2, limits(50, 3));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->shift, 3);
        // Both strings read in the genome's orientation.
        EXPECT_EQ(p->seq1, ins);
        EXPECT_EQ(p->seq2, ins);
        // Unlike a negative shift, this one moves neither position: the extra bases are reported
        // as inserted sequence instead.
        EXPECT_EQ(p->pos1, order ? 301u : 160u);
        EXPECT_EQ(p->pos2, order ? 160u : 301u);
    }
}

TEST(SeedKmers, SharedSeedOrFallbackKmer) {
    BaseBlockPool pool;
    std::mt19937 rng(7);
    const std::string s = randomBases(rng, 80);
    // Both records hold 60 bases, and the last 40 of r1 are the first 40 of r2.
    PointMtStruct r1 = clip(pool, 'L', 100, s.substr(0, 30), s.substr(30, 30));
    PointMtStruct r2 = clip(pool, 'L', 500, s.substr(20, 30), s.substr(50, 30));
    const uint64_t mask = (uint64_t(1) << (2 * kK)) - 1;
    const uint64_t at5 = packedKmer(r2.bases, 5, kK);
    // The k-mer that ends just before base 40, so it starts at 24.
    const uint64_t at40 = packedKmer(r2.bases, 40 - kK, kK);
    const struct {
        const char* what;
        std::vector<uint64_t> keys;
        uint64_t seed;
        int a;
        bool skip;
    } cases[] = {
        {"seed key in the set", {77}, 77, 0, false},
        {"no seed, a < 0: the k-mer at -a", {at5}, 1, -5, false},
        {"no seed, a < 0, record too short for k - a", {at5}, 1, -70, true},
        {"no seed, a >= 0: the k-mer ending before p", {at40}, 1, 21, false},  // p = 60 - 21 + 1 = 40
        {"no seed, p below k", {at40}, 1, 60, true},
        {"nothing shared", {12345}, 1, 21, true},
    };
    for (const auto& c : cases) {
        KmerKeySet keys;
        for (uint64_t k : c.keys) keys.add(k);
        keys.finish();
        // All three seeds are set alike, so a value outside the key set forces the fallback k-mer
        // to decide.
        r2.seedMid = r2.seedSuffix = r2.seedPrefix = c.seed;
        // The call returns true when the pair is to be skipped, that is when no k-mer was found in
        // common, which is the reverse of what its name suggests.
        EXPECT_EQ(sharesSeedKmer(keys, c.a, r1, r2, kK, r2.length(), mask), c.skip) << c.what;
    }
}

// The bases of r reverse-complemented as text: the sequence the seed index covers.
TEST(SeedIndexBuild, PositionsEqualATextScanInDescendingOrder) {
    std::mt19937 rng(19);
    BaseBlockPool pool;
    std::vector<BASE_BIN_TYPE> buffer(16);
    PackedSeedIndex index;
    for (int t = 0; t < 200; ++t) {
        // k runs from 4 to 16, while a record can be empty, so some records are too short for a
        // single k-mer.
        const int k = 4 + int(rng() % 13);
        // Short alphabets give repeated k-mers.
        std::string c = randomBases(rng, rng() % 60), a = randomBases(rng, rng() % 100);
        if (t % 3 == 0)
            for (char& x : a) x = "AC"[rng() & 1];
        PointMtStruct r = clip(pool, t % 2 ? 'R' : 'L', 100, c, a);
        int n = -1;
        // Buffer and index are reused across rounds, so entries left over from a longer record
        // would show up in the comparisons below.
        buildSeedIndex(r, k, buffer.data(), n, index);
        ASSERT_EQ(n, r.length());
        const std::string text = seedText(r);
        const int offset = int(packedWords(size_t(n))) * 32 - n;
        std::string decoded;
        unpackBases(buffer.data(), offset, n, decoded);
        ASSERT_EQ(decoded, text);
        if (n < k) {
            EXPECT_TRUE(index.empty());
            continue;
        }
        std::map<std::string, std::vector<int>> naive;
        // Scanning from the end makes each list descend, the order the index must return for equal
        // k-mers.
        for (int p = n - k; p >= 0; --p) naive[text.substr(size_t(p), size_t(k))].push_back(p);
        size_t total = 0;
        for (const auto& [kmer, positions] : naive) {
            const PackedSeedIndex::Entry *first, *last;
            // Any of the listed positions would give the same key, as they all hold the same
            // k-mer.
            index.find(packedKmer(buffer.data(), offset + positions[0], k), first, last);
            std::vector<int> got;
            for (; first != last; ++first) got.push_back(first->pos);
            ASSERT_EQ(got, positions) << kmer;
            total += got.size();
        }
        // Equal totals show that the index holds no entry beyond the n - k + 1 k-mers of the text.
        EXPECT_EQ(total, index.size());
    }
}

TEST(SeededMatch, EqualsBaseLoopsOverRandomJunctions) {
    std::mt19937 rng(1081);
    BaseBlockPool pool;
    std::vector<BASE_BIN_TYPE> buffer(16);
    PackedSeedIndex index;
    int matched = 0;
    for (int t = 0; t < 3000; ++t) {
        const int k = 8 + int(rng() % 9);
        const std::string g = randomBases(rng, 300);
        // Record 1: a stretch of g; record 2: an overlapping stretch, a few bases changed.
        const int from1 = int(rng() % 60), len1 = 40 + int(rng() % 120);
        PointMtStruct r1 = clip(pool, t % 2 ? 'R' : 'L', 1 + rng() % 50, "", g.substr(size_t(from1), size_t(len1)));
        // The index covers this text, so record two is cut from it rather than from g and agrees
        // with it base for base until letters are changed.
        const std::string s1 = seedText(r1);
        const int from2 = int(rng() % uint32_t(std::max(1, len1 - k)));
        std::string s2 = s1.substr(size_t(from2), std::min<size_t>(s1.size() - size_t(from2), 30 + rng() % 90));
        for (char& ch : s2)
            if (rng() % 25 == 0) ch = kBaseLetters[rng() & 3];
        // Record two must hold at least one whole k-mer, or the draw of b below would have no
        // valid range.
        if (int(s2.size()) < k) continue;
        PointMtStruct r2 = clip(pool, 'L', 10, "", s2);
        int n = 0;
        buildSeedIndex(r1, k, buffer.data(), n, index);
        // The seed may start anywhere it still fits, including over a changed base, in which case
        // the index may hold no such k-mer.
        const int b = int(rng() % (s2.size() - size_t(k) + 1));
        const int c = int(rng() % 12), e = int(rng() % 80), minFlank = 1 + int(rng() % 10);
        const int minLength = 10 + int(rng() % 40);
        const NaiveSeeded want = naiveSeeded(s1, s2, k, b, c, minLength, e, minFlank, r1.side, int(r1.pos));
        SeededMatch got;
        // 999 is only a starting value; the shift is compared after a match, while pos1 is both
        // input and output.
        int shift = 999, pos1 = int(r1.pos);
        const int ret = matchSeededClip(buffer.data(), n, r2.bases, r2.length(), packedKmer(r2.bases, b, k), index,
                                        b, c, minLength, e, minFlank, got, shift, r1.side, pos1);
        // Zero means a match. On any other result the position must come back untouched, and the
        // remaining outputs are not compared.
        ASSERT_EQ(ret, want.ret) << t;
        if (ret != 0) {
            ASSERT_EQ(pos1, int(r1.pos));
            continue;
        }
        ++matched;
        EXPECT_EQ(got.start1, want.start1) << t;
        EXPECT_EQ(got.start2, want.start2) << t;
        EXPECT_EQ(got.total, want.total) << t;
        EXPECT_EQ(got.left, want.left) << t;
        EXPECT_EQ(got.right, want.right) << t;
        EXPECT_EQ(shift, want.shift) << t;
        EXPECT_EQ(pos1, want.pos1) << t;
    }
    // Guards against a run in which nearly all rounds fail and the field comparisons are hardly
    // reached.
    EXPECT_GT(matched, 300);
}

TEST(CloseOppositePair, Table) {
    BaseBlockPool pool;
    // The gap counts from the first record to the next and may equal the limit: 110 is within 10
    // of 100, 111 is not. A next record at a lower position or on the same side is not close.
    const struct {
        char side1;
        uint32_t pos1;
        char side2;
        uint32_t pos2;
        uint32_t within;
        bool close;
    } cases[] = {
        {'L', 100, 'R', 110, 10, true},  {'L', 100, 'R', 111, 10, false}, {'L', 100, 'R', 111, 11, true},
        {'R', 100, 'L', 100, 10, true},  {'L', 100, 'R', 90, 10, false},  {'L', 100, 'L', 105, 10, false},
    };
    std::vector<PMUGroup> groups;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.side1 << c.pos1 << " " << c.side2 << c.pos2 << " " << c.within);
        std::vector<PointMtStruct> list{clip(pool, c.side1, c.pos1, "ACGT", "ACGT"),
                                        clip(pool, c.side2, c.pos2, "ACGT", "ACGT")};
        EXPECT_EQ(isCloseOppositePairWithin(list, 0, groups, c.within), c.close);
        // The form without a limit has to agree with a limit of 10, so only those rows apply to
        // it.
        if (c.within == 10) {
            EXPECT_EQ(isCloseOppositePair(list, 0, groups), c.close);
        }
        EXPECT_FALSE(isCloseOppositePair(list, 1, groups));  // no record after the last
        // An unavailable neighbour cancels closeness even for rows that were close before.
        list[1].available = 0;
        EXPECT_FALSE(isCloseOppositePairWithin(list, 0, groups, c.within));
    }
}

TEST(GroupSupport, GroupOfThreeAndMixedRecords) {
    BaseBlockPool pool;
    ClipLists lists;
    auto& l = lists["chr1"];
    // The supports double as position factors: 2, 3, 4 and 5 reads at 200 to 500.
    for (uint32_t s : {2u, 3u, 4u, 5u}) l.push_back(clip(pool, 'L', 100 * s, "AC", "GT", s));
    std::vector<PMUGroup> groups(1);
    for (int i = 0; i < 3; ++i) {
        groups[0].members.push_back({"chr1", i});
        l[size_t(i)].pmuIndex = 0;
    }
    // Asking for any member gives the whole group, 2 + 3 + 4 = 9; the ungrouped record gives its
    // own 5.
    EXPECT_EQ(clipGroupSupport(groups, lists, l[1]), 9u);
    EXPECT_EQ(clipGroupSupport(groups, lists, l[3]), 5u);
    const PointMtStruct* recs[] = {&l[0], nullptr, &l[2], &l[3]};
    // The first and third records share a group, which counts once, and the null is passed over: 9
    // + 5 = 14.
    EXPECT_EQ(recordsSupport(groups, lists, 4, recs), 14u);
}

TEST(GroupSupport, RecordsSupportEqualsABruteForceSum) {
    std::mt19937 rng(3);
    BaseBlockPool pool;
    for (int t = 0; t < 300; ++t) {
        ClipLists lists;
        std::vector<PMUGroup> groups(1 + rng() % 4);
        for (const char* name : {"chr1", "chr2"}) {
            auto& l = lists[name];
            for (int i = 0; i < 6; ++i) {
                l.push_back(clip(pool, 'L', 1, "A", "C", rng() % 50));
                if (rng() % 2) {
                    // Groups are drawn across both contigs, so a group's support may have to be
                    // summed from two lists.
                    const int g = int(rng() % groups.size());
                    l.back().pmuIndex = int16_t(g);
                    groups[size_t(g)].members.push_back({name, i});
                }
            }
        }
        std::vector<const PointMtStruct*> recs;
        for (int i = 0; i < 5; ++i) {
            const char* name = rng() % 2 ? "chr1" : "chr2";
            // Draws can repeat a record. A repeated ungrouped record adds its support each time,
            // whereas a group is added only at its first appearance.
            recs.push_back(rng() % 6 == 0 ? nullptr : &lists[name][rng() % 6]);
        }
        uint64_t want = 0;
        std::set<int> seen;
        for (const PointMtStruct* r : recs) {
            if (!r) continue;
            if (r->pmuIndex < 0) {
                want += r->rct;
            } else if (seen.insert(r->pmuIndex).second) {
                for (const auto& [name, list] : lists)
                    for (const PointMtStruct& x : list)
                        if (x.pmuIndex == r->pmuIndex) want += x.rct;
            }
        }
        ASSERT_EQ(recordsSupport(groups, lists, int(recs.size()), recs.data()), want) << t;
    }
}

}  // namespace
