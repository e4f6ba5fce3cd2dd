// Lookups of query minimizers in a minimizer index: labelling, cover and cid
// selection, exact-match runs, pair seeding and Hough candidate selection,
// on hand-made indexes whose answers can be worked out by hand.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../MinimizerTestIndex.h"
#include "algo/assembler/minimizer/MinimizerSearch.h"

namespace {

using namespace MinimizerAligner;

using namespace minimizer_test;

// Null entries stand for minimizers that did not land in the given output, so the result is how
// many lookups did.
size_t nonNull(const std::vector<const MinimerIndexItem*>& v) {
    size_t n = 0;
    for (auto* p : v) n += p ? 1 : 0;
    return n;
}

// ---- labelling ----

struct LabelFixture {
    // Index and parameters are kept together because the tests look up with the same multi_len and
    // max_occ that the index was built with.
    Index ix;
    Param p;
    LabelFixture() {
        p = smallParam();
        p.multi_len = 3;
        // With three keys to a window, half of them is 1.5, which rounds up to the 2 low-quality
        // keys named here.
        p.multi_lq_ratio = 0.5;  // a window needs 2 low-quality keys
        p.max_occ = 1;
        // Keys 1, 2, 3 occur twice (low quality), 4 and 5 once.
        ix.add(1, chain(1, {1, 2, 3, 4, 5}, steps(5, 10, 10)));
        // Repeating 1, 2, 3 in the same order gives those keys a second posting and also gives the
        // window 1,2,3 a second posting. Key 9 keeps this sequence from sharing the windows that
        // reach key 4.
        ix.add(2, chain(2, {1, 2, 3, 9}, steps(4, 10, 10)));
        ix.build(p);
    }
};

// Runs both labelling variants on one query and compares them. The strict one is expected to
// return false as soon as a key is absent from the index, while the tolerant one leaves a null at
// that place and still fills in the rest.
TEST(MinimizerLabel, StrictAgainstTolerant) {
    LabelFixture f;
    struct Case {
        const char* name;
        std::vector<uint64_t> keys;
        bool strict;
        std::vector<int> singleNull;  // 1 where the single entry stays null
        // Entry i describes the window starting at minimizer i. For keys 1 to 5 the windows 1,2,3
        // and 2,3,4 hold three and two low-quality keys and are found; 3,4,5 holds one and is not.
        // The last two places cannot start a window of three.
        std::vector<int> multiFound;  // 1 where a window was found
    };
    const std::vector<Case> cases = {
        {"all indexed", {1, 2, 3, 4, 5}, true, {0, 0, 0, 0, 0}, {1, 1, 0, 0, 0}},
        {"missing key", {1, 2, 3, 77}, false, {0, 0, 0, 1}, {1, 0, 0, 0}},
        {"too few low-quality keys", {3, 4, 5}, true, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto q = chain(9, c.keys, steps(c.keys.size(), 10, 10));
        std::vector<const MinimerIndexItem*> ss, st;
        std::vector<MultiLookup> ms, mt;
        EXPECT_EQ(lableIndexStrict(f.ix.idx, q, f.p, ss, ms), c.strict);
        lableIndexTolerant(f.ix.idx, q, f.p, st, mt);
        ASSERT_EQ(st.size(), q.size());
        for (size_t i = 0; i < q.size(); ++i) {
            EXPECT_EQ(st[i] == nullptr, c.singleNull[i] == 1) << i;
            EXPECT_EQ(mt[i].item != nullptr, c.multiFound[i] == 1) << i;
            // The strict outputs are compared just when the strict call succeeds; after a false
            // return the test relies on nothing in them.
            if (c.strict) {
                EXPECT_EQ(ss[i], st[i]);
                EXPECT_EQ(ms[i].item, mt[i].item);
            }
        }
    }
}

// Each minimizer and window should appear in the output for its own quality class. The arguments
// go singles first, high then low, followed by multi windows, high then low.
TEST(MinimizerLabel, FourOutputsSplitByQuality) {
    LabelFixture f;
    const auto q = chain(9, {1, 2, 3, 4, 5}, steps(5, 10, 10));
    std::vector<const MinimerIndexItem*> sh, sl;
    std::vector<MultiLookup> mh, ml;
    lableIndex(f.ix.idx, q, f.p, sh, sl, mh, ml);
    EXPECT_EQ(nonNull(sl), 3u);  // keys 1, 2, 3
    EXPECT_EQ(nonNull(sh), 2u);
    EXPECT_TRUE(sl[0] && sl[1] && sl[2] && sh[3] && sh[4]);
    // Window 1,2,3 lies in both sequences (2 postings > max_occ); 2,3,4 in one.
    ASSERT_NE(ml[0].item, nullptr);
    EXPECT_EQ(ml[0].item->items.size(), 2u);
    // Window 2,3,4 has a single posting, within max_occ of 1, so it goes to the high-quality
    // output even though two of its keys are low quality. Window 0 is absent there because it sits
    // in the low-quality output, and window 2 because it has too few low-quality keys.
    ASSERT_NE(mh[1].item, nullptr);
    EXPECT_EQ(mh[0].item, nullptr);
    EXPECT_EQ(mh[2].item, nullptr);
}

// ---- cover selection ----

std::vector<MinimerIndexItem> itemsWithCounts(const std::vector<size_t>& counts) {
    std::vector<MinimerIndexItem> items(counts.size());
    // Cover selection is tested on posting counts alone, so the postings themselves are zeros.
    // Callers keep pointers into the returned vector, which therefore has to outlive them and must
    // not be resized.
    for (size_t i = 0; i < counts.size(); ++i) items[i].items.assign(counts[i], 0);
    return items;
}

TEST(MinimizerCover, Table) {
    struct Case {
        const char* name;
        std::vector<size_t> singleCounts;  // 0: absent
        int32_t cover;
        std::vector<int32_t> labels;
    };
    // Counts up to 2 are high quality here. With 10 singles found the ratios give a primary cover
    // of 4 and a minimum cover of 7.
    Param p;
    p.max_occ = 2;
    p.primary_cover_ratio = 0.4;
    p.min_cover_ratio = 0.7;
    // Low-quality singles are taken from the fewest postings up. In the last case counts 3, 4, 5,
    // 6 bring the cover to the primary 4 and get label 1; 7, 8, 9 bring it to 7 and get label 4;
    // 10, 11, 12 keep label 0.
    std::vector<Case> cases = {
        {"covered after the first pass", {1, 2, 1, 0}, 3, {1, 1, 1, 0}},
        // 9 found low-quality singles: all 9 needed; primary = 3.
        {"9 found singles", {9, 8, 7, 6, 5, 4, 3, 12, 11}, 9, {4, 4, 4, 4, 1, 1, 1, 4, 4}},
        // 10 found: min_cover 7, primary 4; the 3 most frequent are left out.
        {"10 found singles", {9, 8, 7, 6, 5, 4, 3, 12, 11, 10}, 7, {4, 4, 4, 1, 1, 1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = itemsWithCounts(c.singleCounts);
        std::vector<const MinimerIndexItem*> singles;
        // A count of 0 becomes a null pointer, the form in which labelling reports an absent key,
        // rather than a pointer to an empty item.
        for (size_t i = 0; i < items.size(); ++i) singles.push_back(c.singleCounts[i] ? &items[i] : nullptr);
        std::vector<MultiLookup> multis(singles.size());
        std::vector<int32_t> labels;
        EXPECT_EQ(selectCoverItems(p, singles, multis, labels), c.cover);
        EXPECT_EQ(labels, c.labels);
    }
}

TEST(MinimizerCover, MultiWindowsAndSharedBits) {
    Param p;
    p.max_occ = 2;
    p.multi_len = 3;
    // 70 high-quality singles: minimizers 64 apart share a bit.
    auto one = itemsWithCounts({1});
    // One item can serve all 70 places because the selection depends on its posting count. Cover
    // is held in 64 bits, so minimizers 64 to 69 reuse the bits of 0 to 5 and the cover stops at
    // 64.
    std::vector<const MinimerIndexItem*> singles(70, &one[0]);
    std::vector<MultiLookup> multis(70);
    std::vector<int32_t> labels;
    EXPECT_EQ(selectCoverItems(p, singles, multis, labels), 64);

    // Low-quality singles; a multi window of 3 with 6 postings (2 per new bit)
    // beats one of 3 with 9; the rest comes from singles.
    auto lq = itemsWithCounts({5, 5, 5, 5, 5, 5});
    auto mw = itemsWithCounts({9, 6});
    std::vector<const MinimerIndexItem*> s6;
    for (auto& it : lq) s6.push_back(&it);
    std::vector<MultiLookup> m6(6);
    // The window at 0 costs 9 / 3 = 3 postings per new bit and the one at 3 costs 6 / 3 = 2, both
    // cheaper than a single at 5. So the window at 3 is taken first, then the one at 0.
    m6[0].item = &mw[0];
    m6[3].item = &mw[1];
    // The two windows cover minimizers 3 to 5 and 0 to 2, which is all six, so no single receives
    // a label. The same labels vector served the call above with 70 entries, so the next check
    // also proves that it is resized.
    EXPECT_EQ(selectCoverItems(p, s6, m6, labels), 6);
    // primary = 2: the first multi pick comes at cover 0, the second at 3.
    EXPECT_EQ(labels, (std::vector<int32_t>{8, 0, 0, 2, 0, 0}));
}

// Checks the summary line for a query whose high-quality singles already give full cover. hq_items
// is the sum of their postings, 1 + 2 = 3, and both low-quality totals stay 0.
TEST(MinimizerCover, VerboseWithoutPicks) {
    Param p;
    p.verbose = 2;
    auto one = itemsWithCounts({1, 2});
    std::vector<const MinimerIndexItem*> singles = {&one[0], &one[1]};
    std::vector<MultiLookup> multis(2);
    std::vector<int32_t> labels;
    testing::internal::CaptureStderr();
    selectCoverItems(p, singles, multis, labels);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "chain_len 2 tot_single 2 min_cover 2 hq_cover 2 hq_items 3  final_cover 2 ml_items 0 sl_items 0\n");
}

// ---- cid selection ----

TEST(MinimizerCids, SelectCids) {
    struct Case {
        const char* name;
        std::unordered_map<uint32_t, uint64_t> counts;
        double ratio;
        int32_t maxCandidates;
        std::unordered_set<uint32_t> want;
    };
    // The bar is the highest count times the ratio: 7 x 0.8 = 5.6 keeps 7 and 6 and drops 3. In
    // the tie case the bar is 7.2, yet the cid with 8 goes because the cut at two candidates falls
    // on count 9; cids level with the cut are kept, so three come back for a limit of 2.
    const std::vector<Case> cases = {
        {"bar 5.6", {{1, 7}, {2, 6}, {3, 3}}, 0.8, 30, {1, 2}},
        {"ties at the cut", {{1, 9}, {2, 9}, {3, 9}, {4, 8}}, 0.8, 2, {1, 2, 3}},
        {"empty", {}, 0.8, 30, {}},
        {"max_candidates out of range", {{1, 9}}, 0.8, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Param p;
        p.select_ratio = c.ratio;
        p.max_candidates = c.maxCandidates;
        // The set starts with an unrelated cid so that the comparison fails if selectCids adds to
        // old contents instead of replacing them.
        std::unordered_set<uint32_t> cids = {42};
        selectCids(p, c.counts, cids);
        EXPECT_EQ(cids, c.want);
    }
}

// Selection prefers cids hit by both mates. At first cid 1 has hits from mate 0 alone and cid 2
// from mate 1 alone, so no cid qualifies and the combined hits of both mates decide.
TEST(MinimizerCids, CountAndSelectFallsBack) {
    Param p;
    std::unordered_map<uint32_t, CidHitCounts> hits;
    hits[1] = CidHitCounts{2, 0, 0x3, 0};
    hits[2] = CidHitCounts{0, 2, 0, 0x3};
    hits[3] = CidHitCounts{1, 0, 0x1, 0};  // below (2 + 2) x 0.5
    std::unordered_set<uint32_t> cids;
    countAndSelectCids(p, 2, 2, hits, cids);
    EXPECT_EQ(cids, (std::unordered_set<uint32_t>{1, 2}));
    // Now cid 2 is hit by two minimizers of each mate, so the fallback is not needed and cid 1
    // must vanish from the reused set.
    hits[2].mask0 = 0x3;
    hits[2].count0 = 2;
    countAndSelectCids(p, 2, 2, hits, cids);
    EXPECT_EQ(cids, (std::unordered_set<uint32_t>{2}));
}

TEST(MinimizerCids, KeepCommonCids) {
    // Cids 1 and 4 occur in both lists, 2 and 3 in one. Only the cid has to agree: cid 1 survives
    // although its locations and strands differ between the lists. Repeated entries stay and the
    // order is unchanged.
    std::vector<uint64_t> a = {word(1, 5, 0), word(2, 7, 1), word(1, 9, 0), word(4, 1, 0)};
    std::vector<uint64_t> b = {word(3, 5, 0), word(1, 2, 1), word(4, 3, 0)};
    keepCommonCids(Param(), a, b);
    EXPECT_EQ(a, (std::vector<uint64_t>{word(1, 5, 0), word(1, 9, 0), word(4, 1, 0)}));
    EXPECT_EQ(b, (std::vector<uint64_t>{word(1, 2, 1), word(4, 3, 0)}));
}

TEST(MinimizerCids, MergeNeighbourLocations) {
    // The values are distinct powers of two, so a merged value shows exactly which entries went
    // into it: 7 is 1 + 2 + 4, from 100, 102 and 104, stored under the lowest key.
    std::map<uint64_t, uint64_t> m = {{100, 1}, {102, 2}, {104, 4}, {108, 8}};
    mergeNeighbourLocations(m, 1);
    EXPECT_EQ(m, (std::map<uint64_t, uint64_t>{{100, 7}, {108, 8}}));
    // This runs on the result of the first call. With 2 as the argument the entry at 108
    // disappears, and its 8 is not carried over, since the value at 100 stays 7.
    mergeNeighbourLocations(m, 2);
    EXPECT_EQ(m, (std::map<uint64_t, uint64_t>{{100, 7}}));
}

// ---- exact-match runs and candidate checks ----

TEST(MinimizerExact, Runs) {
    Param p = smallParam();
    Index ix;
    ix.add(1, chain(1, {1, 2, 3, 4, 5, 6}, steps(6, 30, 10)));
    // Key 7 is in cid 2 on the reverse strand and in cid 3 on the forward strand, so one query
    // minimizer yields a hit in each direction.
    Minimizer shared = mini(7, 2, 60, 1);
    ix.add(2, {shared});
    ix.add(3, {mini(7, 3, 50, 0)});
    ix.build(p);
    struct Case {
        const char* name;
        std::vector<Minimizer> query;
        // The end is exclusive, so {0, 2} covers minimizers 0 and 1. With an absent key at place 2
        // the next run starts at 3, and place 2 belongs to no run.
        std::vector<std::vector<int64_t>> runs;  // start, end, fwd size, rev size
        uint64_t firstFwd;
    };
    auto shifted = chain(9, {1, 2, 3, 4, 5, 6}, steps(6, 10, 10));
    // The position sits above the strand bit in y, so subtracting 2 << 1 moves the minimizer back
    // by 2 and leaves the strand alone. Query position 40 becomes 38, and against reference
    // position 60 the location is 22 instead of 20, which breaks the run in two.
    for (size_t i = 3; i < 6; ++i) shifted[i].y -= 2 << 1;  // later half on loc 22
    const std::vector<Case> cases = {
        {"one diagonal", chain(9, {1, 2, 3, 4, 5, 6}, steps(6, 10, 10)), {{0, 6, 1, 0}}, word(1, 20, 0)},
        {"absent key", chain(9, {1, 2, 99, 4}, steps(4, 10, 10)), {{0, 2, 1, 0}, {3, 4, 1, 0}}, word(1, 20, 0)},
        {"two diagonals", shifted, {{0, 3, 1, 0}, {3, 6, 1, 0}}, word(1, 20, 0)},
        {"forward and reverse", {mini(7, 9, 30, 0)}, {{0, 1, 1, 1}}, word(3, 20, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ExactMatch> out;
        findMaxExactMatch(ix.idx, c.query, p, out);
        ASSERT_EQ(out.size(), c.runs.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].start, c.runs[i][0]);
            EXPECT_EQ(out[i].end, c.runs[i][1]);
            EXPECT_EQ(int64_t(out[i].fwd.size()), c.runs[i][2]);
            EXPECT_EQ(int64_t(out[i].rev.size()), c.runs[i][3]);
        }
        EXPECT_EQ(out[0].fwd[0], c.firstFwd);
    }
    std::vector<ExactMatch> out;
    findMaxExactMatch(ix.idx, {mini(7, 9, 30, 0)}, p, out);
    // On opposite strands the location is the sum of the positions less k, here with k 5: 60 + 30
    // - 5 = 85.
    EXPECT_EQ(out[0].rev[0], word(2, 60 + 30 - 5, 1));
}

// Checks first which reference minimizers fall in the window a query covers at a given location,
// then how many query minimizers have no partner there. initAlignMatchInfo has to run first,
// because estimateError works on the info it fills.
TEST(MinimizerExact, WindowAndErrorEstimate) {
    Param p = smallParam();
    Index ix;
    ix.add(1, chain(1, {1, 2, 3, 4, 5, 6, 7}, steps(7, 24, 4)));  // query at 4.. on loc 20
    ix.build(p);
    struct Case {
        const char* name;
        std::vector<uint64_t> keys;
        int32_t margin;
        uint64_t begin, end;
        int32_t err;
    };
    // Query positions 4 to 20 at location 20 reach reference positions 24 to 40, which are places
    // 0 to 4, so ref_end is 5. A margin of 30 takes in all seven and stops at place 0. In the
    // narrow case key 2 is expected at 24 but lies at 28, and with no margin all three keys count
    // as errors.
    const std::vector<Case> cases = {
        {"all match", {1, 2, 3, 4, 5}, 0, 0, 5, 0},
        {"margin past the start", {1, 2, 3, 4, 5}, 30, 0, 7, 0},
        {"narrow window", {2, 3, 4}, 0, 0, 3, 3},  // keys shifted by one place
        {"last unmatched", {1, 2, 3, 4, 99}, 0, 0, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto q = chain(9, c.keys, steps(c.keys.size(), 4, 4));
        MatchCandidateInfo info;
        initAlignMatchInfo(ix.idx, p, q, word(1, 20, 0), info, c.margin);
        EXPECT_EQ(info.valid, 1);
        EXPECT_EQ(info.ref_begin, c.begin);
        EXPECT_EQ(info.ref_end, c.end);
        estimateError(ix.idx, p, q, info, c.margin);
        EXPECT_EQ(info.err, c.err);
        ASSERT_EQ(info.matches.size(), q.size());
    }
    MatchCandidateInfo info;
    // A word with strand 1 is rejected with an exception: matching a candidate here is defined for
    // the forward strand.
    EXPECT_THROW(initAlignMatchInfo(ix.idx, p, chain(9, {1}, {4}), word(1, 20, 1), info, 0), std::logic_error);
}

// ---- paired-read seeding ----

struct SeedFixture {
    Index ix;
    Param p;
    SeedFixture() {
        p = smallParam();
        // Mate 0 keys 10, 11 (20 apart); mate 1 keys 20, 21. Cid 1 holds all of
        // them on one layout; cid 2 holds only 10 and 20, 21; key 30 is frequent.
        ix.add(1, chain(1, {10, 11, 30, 20, 21}, {100, 120, 150, 300, 320}));
        ix.add(2, chain(2, {10, 30, 20, 21}, {100, 150, 300, 320}));
        ix.add(3, chain(3, {30}, {150}));
        ix.add(4, {mini(40, 4, 100, 1)});
        ix.build(p);
    }
};

// Checks which query minimizers are picked for seeding and in what order. The picks are given as
// indexes into the query.
TEST(MinimizerSeed, Picks) {
    SeedFixture f;
    struct Case {
        const char* name;
        std::vector<uint64_t> keys;
        std::vector<uint32_t> pos;
        std::vector<size_t> picked;
    };
    // Key 30 has three postings, 11 has one and 10 has two. Keys 30 and 11 are 2 bases apart, so
    // just the rarer one is picked. Both expected lists run from the fewest postings up, which is
    // why the absent key 99, with none, comes before key 10.
    const std::vector<Case> cases = {
        {"close minimizers", {30, 11, 10}, {10, 12, 30}, {1, 2}},
        {"absent key first", {10, 99}, {10, 30}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SeedPick> sel;
        selectIndexMinimizers(f.ix.idx, f.p, chain(9, c.keys, c.pos), sel);
        std::vector<size_t> got;
        for (const SeedPick& s : sel) got.push_back(s.index);
        EXPECT_EQ(got, c.picked);
    }
}

TEST(MinimizerSeed, Seeds) {
    SeedFixture f;
    // Key 10 at query position 10 lies at 100 and key 11 at 30 lies at 120, so both point to
    // location 90. Mate 1 gives 300 - 10 and 320 - 30, both 290. Agreeing picks must collapse into
    // one seed per cid.
    const auto mate0 = chain(9, {10, 11}, {10, 30});
    const auto mate1 = chain(9, {20, 21}, {10, 30});
    struct Case {
        const char* name;
        std::vector<Minimizer> m0, m1;
        int32_t count;
        std::vector<uint64_t> s0, s1;
    };
    // The count -2 turns seeding off and 0 leaves it on. With one pick per mate, cids 1 and 2 both
    // hold keys 10 and 20, so each gives a seed. Key 40 is indexed on the reverse strand, and a
    // forward query gets no seed from it.
    const std::vector<Case> cases = {
        {"off", mate0, mate1, -2, {}, {}},
        // Cid 2 lacks key 11, so only cid 1 is searched; both picks agree.
        {"count 0", mate0, mate1, 0, {word(1, 90, 0)}, {word(1, 290, 0)}},
        {"one pick each", chain(9, {10}, {10}), chain(9, {20}, {10}), 0, {word(1, 90, 0), word(2, 90, 0)},
         {word(1, 290, 0), word(2, 290, 0)}},
        {"reverse only", {mini(40, 9, 10, 0)}, {mini(40, 9, 10, 0)}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> s0, s1;
        initSeed(f.ix.idx, f.p, c.m0, c.m1, s0, s1, c.count);
        EXPECT_EQ(s0, c.s0);
        EXPECT_EQ(s1, c.s1);
    }
    // A copy carries the verbose level. The summary line is expected even with seeding off, and
    // the check searches for it, so other output around it does not matter.
    Param v = f.p;
    v.verbose = 2;
    std::vector<uint64_t> s0, s1;
    testing::internal::CaptureStderr();
    initSeed(f.ix.idx, v, mate0, mate1, s0, s1, -2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("After init select from 0 0 minimizer, got 0 0 seeds\n"), std::string::npos) << err;
}

// ---- Hough candidates ----

using Member = void (*)(const MinimerIndex&, const std::vector<Minimizer>&, const Param&, std::vector<uint64_t>&,
                        std::vector<uint64_t>&);

// The plain variant has no vote buffer, so the last argument is left untouched. Tests that expect
// a cleared buffer have to skip this entry.
void plainMember(const MinimerIndex& idx, const std::vector<Minimizer>& q, const Param& p, std::vector<uint64_t>& c,
                 std::vector<uint64_t>&) {
    getAlignCandidateByHough(idx, q, p, c);
}

// The cid-restricted member over every cid of the index.
void cidMember(const MinimerIndex& idx, const std::vector<Minimizer>& q, const Param& p, std::vector<uint64_t>& c,
               std::vector<uint64_t>& buf) {
    std::unordered_set<uint32_t> cids;
    for (const auto& e : idx.seq_table) cids.insert(uint32_t(e.first));
    getAlignCandidateByHoughCidAndHighQual(idx, q, p, cids, c, buf);
}

// The tests compare these names as strings to choose expectations per function, so a renamed entry
// would silently take the wrong branch.
const std::vector<std::pair<const char*, Member>> kMembers = {
    {"plain", plainMember},
    {"flat", getAlignCandidateByHough2},
    {"high quality", getAlignCandidateByHoughHighQual},
    {"cid", cidMember},
};

// A query whose minimizer i (distinct keys from 1000) lands on locs[i] of cid 1
// (strand 1 where rev[i]).
struct VoteFixture {
    Index ix;
    std::vector<Minimizer> query;
    VoteFixture(const std::vector<uint32_t>& locs, const std::vector<int>& rev = {}) {
        std::vector<Minimizer> ref;
        for (size_t i = 0; i < locs.size(); ++i) {
            const uint32_t qpos = 10 + uint32_t(i) * 10;
            const bool r = i < rev.size() && rev[i];
            // The reference position is solved from the wanted location. For location 104 in
            // reverse at query position 20 it is 104 + 5 - 20 = 89, and 89 + 20 - 5 gives 104
            // back. The arithmetic is unsigned, so a reverse location plus 5 must not be less than
            // its query position.
            query.push_back(mini(1000 + i, 9, qpos, 0));
            // Reverse: loc = pos(r) + pos(q) - k with k 5.
            ref.push_back(mini(1000 + i, 1, r ? locs[i] + 5 - qpos : locs[i] + qpos, r ? 1 : 0));
        }
        // Reference positions need not rise with i: locations 100, 104, 106 with the middle one
        // reversed give 110, 89, 136. Sorting by y puts them in position order before they are
        // added as a sequence.
        std::sort(ref.begin(), ref.end(), [](const Minimizer& a, const Minimizer& b) { return a.y < b.y; });
        ix.add(1, ref);
        ix.build(smallParam());
    }
};

// Writes out run lengths: {100, 3}, {108, 1} becomes 100, 100, 100, 108, that is, three votes for
// one location and one for the other.
std::vector<uint32_t> repeat(std::initializer_list<std::pair<uint32_t, int>> runs) {
    std::vector<uint32_t> v;
    for (const auto& r : runs) v.insert(v.end(), size_t(r.second), r.first);
    return v;
}

TEST(MinimizerHough, VotingClusteringAndBars) {
    struct Case {
        const char* name;
        std::vector<uint32_t> locs;
        std::vector<int> rev;
        double ratio;
        int32_t maxCandidates;
        std::vector<uint64_t> want;     // the first three members
        std::vector<uint64_t> wantCid;  // the cid-restricted member
    };
    // Three votes at 100 and one at 108 form a cluster at their mean, 408 / 4 = 102. 113 starts a
    // new cluster although it is just 5 from 108, so distance is not measured from the latest
    // vote. Its 2 votes meet the bar of 4 x 0.5. In the tie case the first three members stop at
    // two candidates, while the cid-restricted one keeps all those level with the cut.
    const std::vector<Case> cases = {
        {"100/108/113", repeat({{100, 3}, {108, 1}, {113, 2}}), {}, 0.5, 30,
         {word(1, 102, 0), word(1, 113, 0)}, {word(1, 102, 0), word(1, 113, 0)}},
        {"strands apart", {100, 104, 106}, {0, 1, 0}, 0.4, 30,
         {word(1, 103, 0), word(1, 104, 1)}, {word(1, 103, 0), word(1, 104, 1)}},
        {"bar 5.6 against 5", repeat({{100, 7}, {300, 6}, {500, 5}}), {}, 0.8, 30,
         {word(1, 100, 0), word(1, 300, 0)}, {word(1, 100, 0), word(1, 300, 0), word(1, 500, 0)}},
        {"ties past max_candidates", repeat({{100, 9}, {300, 7}, {500, 7}, {700, 7}}), {}, 0.5, 2,
         {word(1, 100, 0), word(1, 300, 0)},
         {word(1, 100, 0), word(1, 300, 0), word(1, 500, 0), word(1, 700, 0)}},
        {"max_candidates out of range", {100}, {}, 0.5, 0, {}, {}},
    };
    for (const Case& c : cases) {
        VoteFixture f(c.locs, c.rev);
        Param p = smallParam();
        p.select_ratio = c.ratio;
        p.max_candidates = c.maxCandidates;
        for (const auto& m : kMembers) {
            SCOPED_TRACE(std::string(c.name) + " / " + m.first);
            // Both vectors start with a stale word, so a member that appends to old candidates
            // fails, above all in the case that expects none.
            std::vector<uint64_t> cand = {1}, buf = {1};
            m.second(f.ix.idx, f.query, p, cand, buf);
            EXPECT_EQ(cand, std::string(m.first) == "cid" ? c.wantCid : c.want);
        }
    }
}

TEST(MinimizerHough, NoVotes) {
    VoteFixture f({100});
    Param p = smallParam();
    p.verbose = 1;
    // Absent keys, and a same-strand pair with the reference before the query.
    const std::vector<std::vector<Minimizer>> queries = {{mini(5, 9, 10)}, {mini(1000, 9, 200)}, {}};
    for (const auto& q : queries)
        for (const auto& m : kMembers) {
            SCOPED_TRACE(m.first);
            std::vector<uint64_t> cand, buf;
            testing::internal::CaptureStderr();
            m.second(f.ix.idx, q, p, cand, buf);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(cand.empty());
            EXPECT_TRUE(buf.empty());
            const bool gated = std::string(m.first) == "high quality" || std::string(m.first) == "cid";
            if (gated && q.size() == 1 && q[0].key() == 5) {
                // The key counts are printed before voting, so they appear even when nothing is
                // found. An absent key counts as neither high nor low quality, and the exact match
                // shows that no cluster summary follows.
                EXPECT_EQ(err, " highqual 0 lowqual 0 maxlowqual 0 ");
            }
        }
}

// With k 1 and both positions 0 the reverse location is 0 + 0 - 1 = -1. The vote has to be
// discarded before it reaches the buffer, not merely before the candidates are chosen.
TEST(MinimizerHough, KOneDropsNegativeReverseVote) {
    Param p = smallParam();
    p.k = 1;
    Index ix;
    ix.add(1, {mini(3, 1, 0, 1)});
    ix.build(p);
    std::vector<uint64_t> cand, buf;
    getAlignCandidateByHough2(ix.idx, {mini(3, 9, 0, 0)}, p, cand, buf);
    EXPECT_TRUE(buf.empty());
    EXPECT_TRUE(cand.empty());
}

TEST(MinimizerHough, QualityGates) {
    // High-quality keys 1.. vote once each for cid 1 loc 100; low-quality keys
    // 500.. occur in cids 2..(2 + n) with 3, 4, 5, 6 postings.
    struct Case {
        const char* name;
        int hq, lq;
        size_t highQualVotes, cidVotes;
    };
    // Both queries have 10 keys, so a ratio of 0.7 asks for 7. Seven high-quality keys are enough,
    // and the high-quality member adds nothing. With six it adds the rarest low-quality key, worth
    // 3 votes. The cid member takes all three low-quality keys in the first case, but just the
    // rarest in the second.
    const std::vector<Case> cases = {
        {"7 + 3", 7, 3, 7, 7 + 3 + 4 + 5},
        {"6 + 4", 6, 4, 6 + 3, 6 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Param p = smallParam();
        p.max_occ = 2;
        p.min_cover_ratio = 0.7;
        Index ix;
        std::vector<Minimizer> query, ref;
        for (int i = 0; i < c.hq; ++i) {
            query.push_back(mini(uint64_t(1 + i), 9, uint32_t(10 + 10 * i)));
            ref.push_back(mini(uint64_t(1 + i), 1, uint32_t(110 + 10 * i)));
        }
        ix.add(1, ref);
        std::map<int32_t, std::vector<Minimizer>> others;
        for (int j = 0; j < c.lq; ++j) {
            const uint32_t qpos = uint32_t(10 + 10 * (c.hq + j));
            query.push_back(mini(uint64_t(500 + j), 9, qpos));
            // Key 500 + j gets 3 + j postings, one in each cid from 2 up, all above max_occ of 2.
            // Their location is 1000, away from the 100 of the high-quality keys. Since qpos grows
            // with j, each cid's list is already in position order.
            for (int n = 0; n < 3 + j; ++n) others[2 + n].push_back(mini(uint64_t(500 + j), uint32_t(2 + n), 1000 + qpos));
        }
        for (auto& o : others) ix.add(o.first, o.second);
        ix.build(p);
        std::vector<uint64_t> cand, buf;
        getAlignCandidateByHoughHighQual(ix.idx, query, p, cand, buf);
        EXPECT_EQ(buf.size(), c.highQualVotes);
        cidMember(ix.idx, query, p, cand, buf);
        EXPECT_EQ(buf.size(), c.cidVotes);
        // Restricted to cids 1 and 6..: the key with the fewest items there
        // (key 500 has none, so it is chosen and casts no vote).
        std::unordered_set<uint32_t> cids = {1, 6, 7, 8};
        getAlignCandidateByHoughCidAndHighQual(ix.idx, query, p, cids, cand, buf);
        // Of cids 1, 6, 7 and 8, key 502 has one posting, in cid 6. With 7 + 3 all low-quality
        // keys are used, which makes 7 + 1 = 8 votes. With 6 + 4 the single pick is key 500, whose
        // postings end at cid 4, so 6 remain.
        EXPECT_EQ(buf.size(), size_t(c.hq) + (c.lq == 3 ? 1 : 0));
        ASSERT_FALSE(cand.empty());
        EXPECT_EQ(cand[0], word(1, 100, 0));
    }
}

TEST(MinimizerHough, PlainAndFlatAgree) {
    // The fixed seed makes the sequences and reads the same on each run, so a disagreement between
    // the two functions can be reproduced.
    std::mt19937 rng(7);
    Param p;
    p.k = 15;
    p.w = 5;
    Index ix;
    std::string previous;
    const std::vector<std::string> seqs = ix.addRandom(rng, 6, 3000, p, [&](int cid, std::string& s) {
        // Odd cids take over 400 bases from the sequence before them, so reads from there have
        // candidates in two cids. The first cid has to be even: previous is still empty then, and
        // substr(500) on it would throw std::out_of_range.
        if (cid % 2) s.replace(500, 400, previous.substr(500, 400));  // shared stretches
        previous = s;
    });
    ix.build(p);
    for (int r = 0; r < 40; ++r) {
        const std::string& s = seqs[rng() % seqs.size()];
        // Start is at most size - 151, so the 150 bases always fit. The read then has at most one
        // changed base, or none if it was already A.
        const size_t start = rng() % (s.size() - 150);
        std::string read = s.substr(start, 150);
        read[rng() % 150] = 'A';
        std::vector<Minimizer> q;
        sketch(read.data(), 150, p, 99, q);
        std::vector<uint64_t> a, b, buf;
        getAlignCandidateByHough(ix.idx, q, p, a);
        getAlignCandidateByHough2(ix.idx, q, p, b, buf);
        EXPECT_EQ(a, b);
        EXPECT_TRUE(std::is_sorted(buf.begin(), buf.end()));
        ASSERT_FALSE(a.empty());
    }
}

}  // namespace

namespace {

// Every member's diagnostics for one query at one verbose level, one block
// per member.
std::string verboseRun(int32_t level) {
    // Keys 1000.. land on loc 100, 100, 108 forward and 300 reverse of cid 1.
    VoteFixture f({100, 100, 108, 300}, {0, 0, 0, 1});
    Param p = smallParam();
    p.verbose = level;
    p.multi_len = 2;
    p.multi_lq_ratio = 0.0;
    // VoteFixture has already built the index with its own settings. It is built again because
    // windows of two keys are now wanted, and a ratio of 0 admits them without any low-quality
    // key.
    f.ix.build(p);
    std::string all;
    // Each block runs with its own capture, so a function's output stands under its own name. The
    // calls share the vectors above and their order matters: selectCoverItems reads the a and c
    // that lableIndexTolerant has just filled.
    const auto capture = [&](const char* name, const std::function<void()>& run) {
        testing::internal::CaptureStderr();
        run();
        all += std::string("[") + name + "]\n" + testing::internal::GetCapturedStderr();
    };
    std::vector<uint64_t> cand, buf, s0, s1;
    std::vector<const MinimerIndexItem*> a, b;
    std::vector<MultiLookup> c, d;
    std::vector<int32_t> labels;
    capture("lableIndex", [&] { lableIndex(f.ix.idx, f.query, p, a, b, c, d); });
    capture("lableIndexTolerant", [&] { lableIndexTolerant(f.ix.idx, f.query, p, a, c); });
    capture("selectCoverItems", [&] { selectCoverItems(p, a, c, labels); });
    capture("countAndSelectCids", [&] {
        std::unordered_map<uint32_t, CidHitCounts> hits = {{1, CidHitCounts{2, 2, 3, 3}}};
        std::unordered_set<uint32_t> cids;
        countAndSelectCids(p, 2, 2, hits, cids);
    });
    capture("findMaxExactMatch", [&] {
        std::vector<ExactMatch> runs;
        findMaxExactMatch(f.ix.idx, f.query, p, runs);
    });
    capture("initAlignMatchInfo+estimateError", [&] {
        MatchCandidateInfo info;
        // The third minimizer lies on location 108, outside a margin of 5 around 100, and the
        // fourth is on the reverse strand, so two of the four remain unmatched in the output.
        initAlignMatchInfo(f.ix.idx, p, f.query, word(1, 100, 0), info, 5);
        estimateError(f.ix.idx, p, f.query, info, 5);
    });
    capture("initSeed", [&] { initSeed(f.ix.idx, p, f.query, f.query, s0, s1, 0); });
    capture("getAlignCandidateByHough", [&] { getAlignCandidateByHough(f.ix.idx, f.query, p, cand); });
    capture("getAlignCandidateByHough2", [&] { getAlignCandidateByHough2(f.ix.idx, f.query, p, cand, buf); });
    capture("getAlignCandidateByHoughHighQual",
            [&] { getAlignCandidateByHoughHighQual(f.ix.idx, f.query, p, cand, buf); });
    capture("getAlignCandidateByHoughCidAndHighQual", [&] { cidMember(f.ix.idx, f.query, p, cand, buf); });
    return all;
}

// Compares the diagnostics of levels 1 to 3 character by character, trailing spaces included. A
// new capture block, a changed order or a changed format means updating all three texts.
// Minimizers print as index, key in hexadecimal, cid, position and strand, so 3e8 is key 1000.
TEST(MinimizerVerbose, Golden) {
    // Sequence names, strand signs and counts as worked out for the index.
    const std::vector<std::string> golden = {
        R"([lableIndex]
[lableIndexTolerant]
[selectCoverItems]
[countAndSelectCids]
 cid_sel0 1 cid_sel1 1  cid_sel 1
[findMaxExactMatch]
[initAlignMatchInfo+estimateError]
[initSeed]
[getAlignCandidateByHough]
[getAlignCandidateByHough2]
chain 4 cid_loc_strands_buff 4 cluster 2 maxcnt 3 max_num 1 candidate_cnt 1
[getAlignCandidateByHoughHighQual]
 highqual 4 lowqual 0 maxlowqual 1 chain 4 cid_loc_strands_buff 4 cluster 2 maxcnt 3 max_num 1 candidate_cnt 1
[getAlignCandidateByHoughCidAndHighQual]
 highqual 4 lowqual 0 maxlowqual 1 chain 4 cid_loc_strands_buff 4 cluster 2 maxcnt 3 max_num 1 org_candidate_cnt 1 final_candidate_cnt 1
)",
        R"([lableIndex]
[lableIndexTolerant]
[selectCoverItems]
chain_len 4 tot_single 4 min_cover 4 hq_cover 4 hq_items 7  final_cover 4 ml_items 0 sl_items 0
[countAndSelectCids]
 cid_sel0 1 cid_sel1 1  cid_sel 1
[findMaxExactMatch]
[initAlignMatchInfo+estimateError]
[initSeed]
chainidx_sel 4 :0:1 1:1 2:1 3:1 
chainidx_sel 4 :0:1 1:1 2:1 3:1 
After init select from 2 2 minimizer, got 1 1 seeds
[getAlignCandidateByHough]
[getAlignCandidateByHough2]
chain 4 cid_loc_strands_buff 4 cluster 2 maxcnt 3 max_num 1 candidate_cnt 1
[getAlignCandidateByHoughHighQual]
 highqual 4 lowqual 0 maxlowqual 1 chain 4 cid_loc_strands_buff 4 cluster 2 maxcnt 3 max_num 1 candidate_cnt 1
[getAlignCandidateByHoughCidAndHighQual]
 highqual 4 lowqual 0 maxlowqual 1 chain 4 cid_loc_strands_buff 4 cluster 2 maxcnt 3 max_num 1 org_candidate_cnt 1 final_candidate_cnt 1
)",
        R"([lableIndex]
lableIndex for chain 4 : 0:3e8:9:10:0:SH1MH+1 1:3e9:9:20:0:SH1MH+1 2:3ea:9:30:0:SH1MH+1 3:3eb:9:40:0:SH1 
[lableIndexTolerant]
lableIndex for chain 4 : 0:3e8:9:10:0:S1M+1 1:3e9:9:20:0:S1M+1 2:3ea:9:30:0:S1M+1 3:3eb:9:40:0:S1 
[selectCoverItems]
chain_len 4 tot_single 4 min_cover 4 hq_cover 4 hq_items 7  final_cover 4 ml_items 0 sl_items 0
[countAndSelectCids]
 cid_sel0 1 cid_sel1 1  cid_sel 1
[findMaxExactMatch]
findMaxExactMatch for : 0:3e8:9:10:0 1:3e9:9:20:0 2:3ea:9:30:0 3:3eb:9:40:0 
findMaxExactMatch returns 3:
0-2 1:0
s1+100,
0:3e8:9:10:0 1:3e9:9:20:0 
2-3 1:0
s1+108,
2:3ea:9:30:0 
3-4 0:1
s1-300,
3:3eb:9:40:0 
[initAlignMatchInfo+estimateError]
s1+100  3e8:10+ 3e9:20+ 3ea:30+ 3eb:40+
ref_chain_idx 0-3  3e8:110+ 3e9:120+ 3ea:138+
s1+100  10:1 20:1 30:0 40:0estimate_err 6 
[initSeed]
chainidx_sel 4 :0:1 1:1 2:1 3:1 
chainidx_sel 4 :0:1 1:1 2:1 3:1 
cid2info after first pass 1 : 1:(2,0) 
cid2info after secondd pass 1 : 1:(2,2) 
sel_cids 1 : s1 
Total 1 canidates0:
s1+100,
Total 1 canidates rev1:
s1+100,
After init select from 2 2 minimizer, got 1 1 seeds
[getAlignCandidateByHough]
Total 3 cid_loc_strand2cnt:
s1+100:2 s1+108:1 s1-300:1 
Total 2 clusters:
s1+102:3,s1-300:1,
Total 1 canidates:
s1+102,
[getAlignCandidateByHough2]
chain 4 cid_loc_strands_buff 4 cluster 2 maxcnt 3 max_num 1 candidate_cnt 1
[getAlignCandidateByHoughHighQual]
 highqual 4 lowqual 0 maxlowqual 1 chain 4 cid_loc_strands_buff 4 cluster 2 maxcnt 3 max_num 1 candidate_cnt 1
[getAlignCandidateByHoughCidAndHighQual]
 highqual 4 lowqual 0 maxlowqual 1 chain 4 cid_loc_strands_buff 4 cluster 2 maxcnt 3 max_num 1 org_candidate_cnt 1 final_candidate_cnt 1
)",
    };
    for (int32_t level = 1; level <= 3; ++level) {
        SCOPED_TRACE(level);
        // Levels start at 1 and the vector at 0, hence the shift by one; the loop limit has to
        // match the number of texts.
        EXPECT_EQ(verboseRun(level), golden[size_t(level - 1)]);
    }
}

}  // namespace

namespace {

TEST(MinimizerParamCheck, OutOfRangeGivesEmptyOutputs) {
    VoteFixture f({100, 100, 108});
    struct Case {
        const char* name;
        int32_t multiLen, maxCandidates;
    };
    // Each case spoils one parameter and leaves the other in range, so a failure points to a
    // single check. The index itself is built with valid parameters, and just the lookups see the
    // bad ones.
    const std::vector<Case> cases = {{"multi_len 0", 0, 30}, {"multi_len 64", 64, 30}, {"max_candidates -1", 8, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Param p = smallParam();
        p.multi_len = c.multiLen;
        p.max_candidates = c.maxCandidates;
        // The capture keeps possible messages out of the test log. It has to be ended by the
        // matching GetCapturedStderr below, whose result is deliberately dropped.
        testing::internal::CaptureStderr();
        for (const auto& m : kMembers) {
            std::vector<uint64_t> cand = {1}, buf = {1};
            m.second(f.ix.idx, f.query, p, cand, buf);
            EXPECT_TRUE(cand.empty()) << m.first;
            if (std::string(m.first) != "plain") {
                EXPECT_TRUE(buf.empty()) << m.first;
            }
        }
        std::unordered_set<uint32_t> cids = {3};
        // The multi_len cases have to empty the set too, which shows that the check looks at the
        // whole parameter set and not just at the limits that cid selection uses.
        selectCids(p, {{1, 5}}, cids);
        EXPECT_TRUE(cids.empty());
        std::vector<const MinimerIndexItem*> singles;
        std::vector<MultiLookup> multis;
        EXPECT_FALSE(lableIndexStrict(f.ix.idx, f.query, p, singles, multis));
        EXPECT_EQ(nonNull(singles), 0u);
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
