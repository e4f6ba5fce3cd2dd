// Read-pair candidate selection: the cid vote, distinct-support selection
// over single and multi lookups, the pair methods and their entry, and the
// perfect-match search, on hand-made indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "../MinimizerTestIndex.h"
#include "algo/assembler/minimizer/MinimizerHoughCluster.h"

namespace {

using namespace MinimizerAligner;
using namespace minimizer_test;
using CidSet = std::unordered_set<uint32_t>;

// Reduces candidate words to sorted, distinct cids, so a check can compare with a plain list
// whatever the order of the words. Duplicates vanish here; a test that cares about them has to
// check the size of the word list as well.
std::vector<uint32_t> cidsOf(const std::vector<uint64_t>& words) {
    std::vector<uint32_t> out;
    for (uint64_t w : words) out.push_back(wordCid(w));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Query minimizers with keys first.. at positions 10, 20, ... of cid 99.
std::vector<Minimizer> queryKeys(uint64_t first, size_t n) {
    std::vector<Minimizer> q;
    for (size_t i = 0; i < n; ++i) q.push_back(mini(first + i, 99, uint32_t(10 + 10 * i)));
    return q;
}

// Each cid gets the keys listed for it, one posting each at position
// 110 + 10 x (key mod 1000): queryKeys(1, n) lands on loc 110.
struct CidKeys {
    // Owns the index, so pointers or lookups taken from it must not outlive the fixture. A query
    // minimizer at 10 + 10 x i for key 1 + i meets a posting at 120 + 10 x i, a difference of 110
    // for each i; keys from 101 on start at 1120 and give 1110 in the same way.
    Index ix;
    // The Param is used for building only. A test may query the same index with a different one,
    // as the selection-level test does for each of its cases.
    explicit CidKeys(const std::map<int32_t, std::vector<uint64_t>>& keys, const Param& p = smallParam()) {
        for (const auto& e : keys) {
            std::vector<Minimizer> ms;
            for (uint64_t k : e.second) ms.push_back(mini(k, uint32_t(e.first), uint32_t(110 + 10 * (k % 1000))));
            // Position follows key mod 1000 and keys may be listed in any order, so the postings
            // are put in position order before they go in. Within one cid, comparing y orders by
            // position and then strand.
            std::sort(ms.begin(), ms.end(), [](const Minimizer& a, const Minimizer& b) { return a.y < b.y; });
            ix.add(e.first, ms);
        }
        ix.build(p);
    }
};

std::vector<uint64_t> keyRange(uint64_t first, size_t n) {
    std::vector<uint64_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(first + i);
    return v;
}

// Repeats of one key inside a cid must not add votes. Counting postings instead would put cid 3
// ahead with 50 and turn the result round.
TEST(MinimizerCidVote, CountsOncePerCid) {
    // Key 1 holds 50 items of cid 3 and 2 of cid 5; key 2 one item of cid 5.
    Param p = smallParam();
    // Key 1 has 52 postings, 50 in cid 3 and 2 in cid 5. The limit has to lie above that, or the
    // key would count as low quality and the test would exercise the cover rule instead of the
    // vote.
    p.max_occ = 100;
    Index ix;
    std::vector<Minimizer> c3, c5;
    for (uint32_t i = 0; i < 50; ++i) c3.push_back(mini(1, 3, 100 + 10 * i));
    c5 = {mini(1, 5, 100), mini(1, 5, 200), mini(2, 5, 300)};
    ix.add(3, c3);
    ix.add(5, c5);
    ix.build(p);
    // A leftover entry that no query key supports: the call must replace the contents of the set,
    // not add to them.
    CidSet cids = {7};
    getCidCandidateByHough(ix.idx, p, queryKeys(1, 2), cids);
    // Counts 3:1 and 5:2; bar 1.6.
    EXPECT_EQ(cids, (CidSet{5}));
}

// The bar is select_ratio times the best count, and a count equal to it passes: with a best of 10
// the bar is 8, so 8 stays and 7 goes. max_candidates cuts by count level, not by cid: at 2 the
// second place has 9 votes, so the three cids with 9 all stay and four come back.
TEST(MinimizerCidVote, RatioAndTies) {
    struct Case {
        const char* name;
        std::vector<size_t> hits;  // cid i + 1 is hit by the first hits[i] query keys
        int32_t maxCandidates;
        CidSet want;
    };
    const std::vector<Case> cases = {
        {"10, 8, 7 at 0.8", {10, 8, 7}, 30, {1, 2}},
        {"ties with the second place", {10, 9, 9, 9}, 2, {1, 2, 3, 4}},
        {"max_candidates out of range", {10, 8}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Param p = smallParam();
        p.max_candidates = c.maxCandidates;
        std::map<int32_t, std::vector<uint64_t>> keys;
        // Cid i + 1 holds the first hits[i] of the ten query keys, so its vote count is exactly
        // hits[i].
        for (size_t i = 0; i < c.hits.size(); ++i) keys[int32_t(i + 1)] = keyRange(1, c.hits[i]);
        CidKeys f(keys);
        CidSet cids = {42};
        testing::internal::CaptureStderr();
        getCidCandidateByHough(f.ix.idx, p, queryKeys(1, 10), cids);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(cids, c.want);
    }
}

// Low-quality keys come in just until 0.7 of the query minimizers are covered, least repetitive
// first. With ten minimizers the goal is 7: seven high-quality keys leave no gap, six leave room
// for key 500 with its 3 postings, and none lets in keys 500 to 506. Each low-quality key has a
// cid of its own, so the resulting cids tell which keys were used.
TEST(MinimizerCidVote, CoverGate) {
    // High-quality keys 1.. in cid 1; low-quality key 500 + j has 3 + j
    // items, all in cid 100 + j (max_occ 2).
    struct Case {
        const char* name;
        int hq, lq;
        CidSet want;
    };
    const std::vector<Case> cases = {
        {"7 + 3: none of the low-quality keys", 7, 3, {1}},
        {"6 + 4: the least repetitive one", 6, 4, {1, 100}},
        {"10 low-quality: the 7 least repetitive", 0, 10, {100, 101, 102, 103, 104, 105, 106}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Param p = smallParam();
        p.max_occ = 2;
        p.min_cover_ratio = 0.7;
        // With six votes for cid 1 the bar is 0.06, so the single vote of cid 100 passes. A usual
        // ratio would drop it and hide whether its key was used.
        p.select_ratio = 0.01;  // every cid hit at all
        Index ix;
        std::vector<Minimizer> query = queryKeys(1, size_t(c.hq));
        if (c.hq) ix.add(1, chain(1, keyRange(1, size_t(c.hq)), steps(size_t(c.hq), 110, 10)));
        for (int j = 0; j < c.lq; ++j) {
            // Positions from 500 on lie after the high-quality ones, which end at 70 at the
            // latest, so the query stays in position order.
            query.push_back(mini(uint64_t(500 + j), 99, uint32_t(500 + 10 * j)));
            std::vector<Minimizer> ms;
            // Key 500 + j gets 3 + j postings, at least one more than max_occ allows, and the
            // count rises with j. That gives the keys a strict order of repetitiveness without
            // ties.
            for (int n = 0; n < 3 + j; ++n) ms.push_back(mini(uint64_t(500 + j), uint32_t(100 + j), uint32_t(1000 + 10 * n)));
            ix.add(100 + j, ms);
        }
        ix.build(p);
        CidSet cids;
        getCidCandidateByHough(ix.idx, p, query, cids);
        EXPECT_EQ(cids, c.want);
    }
}

// The postings are added but build is not called. Both entry points must report this and empty
// their outputs, so the prefilled values may not survive as if they were results.
TEST(MinimizerCidVote, UnbuiltIndexGivesNothing) {
    Param p = smallParam();
    Index ix;
    ix.add(1, chain(1, {1, 2}, {110, 120}));
    CidSet cids = {1};
    std::vector<uint64_t> c0 = {1}, c1 = {1};
    testing::internal::CaptureStderr();
    getCidCandidateByHough(ix.idx, p, queryKeys(1, 2), cids);
    getPairAlignCandidateByHoughCidAndHighQual(ix.idx, p, queryKeys(1, 2), queryKeys(1, 2), c0, c1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not built"), std::string::npos);
    EXPECT_TRUE(cids.empty());
    EXPECT_TRUE(c0.empty() && c1.empty());
}

// Each mate votes for its own cids first. If the two sets share a cid, the search goes on with the
// shared ones; otherwise both mates vote together. In the second case the joint counts are 5 and 3
// with a bar of 4, so cid 3 drops out and mate 1, which has no key in cid 1, ends without
// candidates.
TEST(MinimizerPairCid, CommonAndJointChoice) {
    struct Case {
        const char* name;
        std::map<int32_t, std::vector<uint64_t>> keys;
        size_t n0, n1;  // mate 0 has keys 1.., mate 1 keys 101..
        std::vector<uint32_t> want0, want1;
        const char* head;  // the pair method's own first line
    };
    const std::vector<Case> cases = {
        // {1, 2} and {2, 3}: continue on {2}.
        {"common cid",
         {{1, keyRange(1, 4)}, {2, {1, 2, 3, 4, 101, 102, 103, 104}}, {3, keyRange(101, 4)}},
         4, 4, {2}, {2}, " cid_sel0 2 cid_sel1 2  cid_sel 1\n"},
        // {1} and {3}: the joint vote counts 5 for cid 1 and 3 for cid 3.
        {"joint vote", {{1, keyRange(1, 5)}, {3, keyRange(101, 3)}}, 5, 3, {1}, {},
         " cid_sel0 1 cid_sel1 1  reselect cid_sel 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Param p = smallParam();
        p.verbose = 1;
        CidKeys f(c.keys, p);
        std::vector<uint64_t> c0 = {7}, c1 = {7};
        testing::internal::CaptureStderr();
        getPairAlignCandidateByHoughCidAndHighQual(f.ix.idx, p, queryKeys(1, c.n0), queryKeys(101, c.n1), c0, c1);
        const std::string err = testing::internal::GetCapturedStderr();
        // Just the start is compared, because the candidate searches that follow write to the same
        // stream.
        EXPECT_EQ(err.substr(0, std::string(c.head).size()), c.head);
        EXPECT_EQ(err.back(), '\n');
        EXPECT_EQ(cidsOf(c0), c.want0);
        EXPECT_EQ(cidsOf(c1), c.want1);
    }
}

// ---- distinct support over single and multi lookups ----

std::string captureErr(const std::function<void()>& run) {
    // GoogleTest allows one stderr capture at a time, so run must not start its own and this
    // helper must not be called while another capture is open.
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
}

// The listing after "Total N clusters:" up to the end.
std::string fromClusters(const std::string& err) {
    // Cuts off the text printed before the cluster list. When there is no such list the result is
    // empty, so a comparison fails on its text rather than on an exception from substr.
    const size_t at = err.find("Total ");
    return at == std::string::npos ? std::string() : err.substr(at);
}

// Clusters are ranked by how many different query minimizers support them, not by hits. The
// listing gives word, hits and distinct support: cid 1 has five hits at 100 to 108 but all from
// one minimizer, so 5:1 ranks below cid 2 with 3:3.
TEST(MinimizerHoughMulti, DistinctSupport) {
    Param p = smallParam();
    // The best support is 3, so the bar is 0.6 and the cluster with support 1 is still selected.
    // This lets the test see the order of both.
    p.select_ratio = 0.2;
    p.verbose = 3;
    Index ix;
    // Key 1 (query pos 10) hits cid 1 at five places within cluster_dist;
    // keys 2, 3, 4 (query pos 20, 30, 40) hit cid 2 at loc 500 once each.
    ix.add(1, chain(1, {1, 1, 1, 1, 1}, {110, 112, 114, 116, 118}));
    ix.add(2, chain(2, {2, 3, 4}, {520, 530, 540}));
    ix.build(p);
    std::vector<uint64_t> cand;
    const std::string err = captureErr([&] { getAlignCandidateByHoughHighQualMulti(ix.idx, queryKeys(1, 4), p, cand); });
    EXPECT_EQ(fromClusters(err),
              "Total 2 clusters:\ns2+500:3:3,s1+104:5:1,\n"
              "chain 4 cid_loc_strands_buff 8 cluster 2 maxcnt 3 last_cnt 1 candidate_num 2\n"
              "Total 2 canidates:\ns2+500,s1+104,\n");
    EXPECT_EQ(cand, (std::vector<uint64_t>{word(2, 500, 0), word(1, 104, 0)}));

    // Minimizers 3 and 67 of a 68-minimizer query share bit 3.
    Index shared;
    // Both postings give loc 100, from 140 - 40 and 780 - 680, so they fall into one cluster.
    // Support is kept in 64 bits and index 67 wraps to 67 - 64 = 3, which is why two hits print as
    // 2:1.
    shared.add(1, chain(1, {3, 67}, {140, 780}));
    shared.build(p);
    // Filler keys from 1000 on are not in the index. They just push the two real minimizers to
    // indices 3 and 67.
    std::vector<Minimizer> q = queryKeys(1000, 68);
    q[3] = mini(3, 99, 40);
    q[67] = mini(67, 99, 680);
    const std::string err2 = captureErr([&] { getAlignCandidateByHoughHighQualMulti(shared.idx, q, p, cand); });
    EXPECT_NE(err2.find("Total 1 clusters:\ns1+100:2:1,\n"), std::string::npos) << err2;
}

// A 68-minimizer query whose keys 60..67 are low quality (in cids 1 and 2)
// but whose window starting at 60 lies in cid 1 only.
TEST(MinimizerHoughMulti, WindowBitsStopAt63) {
    // The window covers indices 60 to 67, but it sets bits 60 to 63 and does not wrap to the low
    // bits. One hit therefore shows a distinct support of 4, not 8.
    Param p = smallParam();
    p.max_occ = 1;
    p.multi_lq_ratio = 0.0;
    p.verbose = 3;
    Index ix;
    const std::vector<uint64_t> keys = keyRange(60, 8);
    ix.add(1, chain(1, keys, steps(8, 1000, 10)));
    // The same eight keys in another order: each key gets a second posting and exceeds max_occ,
    // while the window, which depends on the order of the keys, is still found in cid 1 alone.
    ix.add(2, chain(2, {67, 65, 63, 61, 60, 62, 64, 66}, steps(8, 1000, 10)));
    ix.build(p);
    std::vector<Minimizer> q = queryKeys(1000, 68);
    // The keys replace fillers at their own indices and keep the positions queryKeys gave them. A
    // window of eight that starts before 60 contains a filler, and one that starts later would run
    // past the end of the query.
    for (size_t i = 60; i < 68; ++i) q[i] = mini(i, 99, uint32_t(10 + 10 * i));
    std::vector<uint64_t> cand;
    const std::string err = captureErr([&] { getAlignCandidateByHoughHighQualMulti(ix.idx, q, p, cand); });
    // The window's last minimizers: ref 1070, query 680.
    EXPECT_NE(err.find("Total 1 clusters:\ns1+390:1:4,\n"), std::string::npos) << err;
    EXPECT_EQ(cand, (std::vector<uint64_t>{word(1, 390, 0)}));
}

TEST(MinimizerHoughMulti, LowQualityWindowsEveryFourth) {
    // The window lies in cids 1 and 2 (2 postings > max_occ 1): it votes
    // only when it starts at a multiple of 4.
    for (const size_t start : {size_t(6), size_t(8)}) {
        SCOPED_TRACE(start);
        Param p = smallParam();
        p.max_occ = 1;
        p.multi_lq_ratio = 0.0;
        Index ix;
        ix.add(1, chain(1, keyRange(1, 8), steps(8, 1000, 10)));
        ix.add(2, chain(2, keyRange(1, 8), steps(8, 2000, 10)));
        ix.build(p);
        // The query ends with the window, so the window at start is the sole one made of indexed
        // keys. Its singles have two postings each and are low quality too, so an empty result at
        // start 6 shows that neither they nor the window voted.
        std::vector<Minimizer> q = queryKeys(1000, start + 8);
        for (size_t i = 0; i < 8; ++i) q[start + i] = mini(1 + i, 99, uint32_t(10 + 10 * (start + i)));
        std::vector<uint64_t> cand;
        getAlignCandidateByHoughHighQualMulti(ix.idx, q, p, cand);
        EXPECT_EQ(cidsOf(cand), start == 8 ? (std::vector<uint32_t>{1, 2}) : std::vector<uint32_t>{});
    }
}

// Candidates are taken level by level of distinct support. A level is taken whole even when it
// exceeds max_candidates, and the best level is kept even when the ratio puts the bar above it:
// 1.5 x 10 = 15, yet both cids with 10 remain. At 0.8 the bar is 8, so cid 3 passes and cid 4 with
// 7 does not.
TEST(MinimizerHoughMulti, SelectionLevels) {
    struct Case {
        const char* name;
        double ratio;
        int32_t maxCandidates;
        std::vector<uint32_t> want;
    };
    const std::vector<Case> cases = {
        {"max_candidates 1 takes the whole best level", 0.8, 1, {1, 2}},
        {"max_candidates 5 stops below 8.0", 0.8, 5, {1, 2, 3}},
        {"select_ratio 1.5 keeps the best level", 1.5, 30, {1, 2}},
    };
    // uniq levels 10, 10, 8, 7 on cids 1..4.
    CidKeys f({{1, keyRange(1, 10)}, {2, keyRange(1, 10)}, {3, keyRange(1, 8)}, {4, keyRange(1, 7)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Param p = smallParam();
        p.select_ratio = c.ratio;
        p.max_candidates = c.maxCandidates;
        std::vector<uint64_t> cand;
        getAlignCandidateByHoughHighQualMulti(f.ix.idx, queryKeys(1, 10), p, cand);
        EXPECT_EQ(cidsOf(cand), c.want);
        // cidsOf hides duplicates, so the size is compared as well: one candidate per expected
        // cid.
        EXPECT_EQ(cand.size(), c.want.size());
        // Allowing each cid of the index must change nothing, so the restricted search has to
        // agree with the free one.
        const CidSet all = {1, 2, 3, 4};
        getAlignCandidateByHoughCidAndHighQualMutli(f.ix.idx, queryKeys(1, 10), p, all, cand);
        EXPECT_EQ(cidsOf(cand), c.want);
    }
}

TEST(MinimizerHoughMulti, CidRestrictionAndSelLabels) {
    CidKeys f({{1, keyRange(1, 10)}, {2, keyRange(1, 6)}});
    const Param p = smallParam();
    const std::vector<Minimizer> q = queryKeys(1, 10);
    std::vector<uint64_t> cand = {7};
    getAlignCandidateByHoughCidAndHighQualMutli(f.ix.idx, q, p, CidSet{}, cand);
    EXPECT_TRUE(cand.empty());
    // The restriction acts before the bar is set. Cid 1 has support 10 and would put the bar at 8,
    // above the 6 of cid 2; with cid 1 excluded, cid 2 is itself the best and is returned.
    getAlignCandidateByHoughCidAndHighQualMutli(f.ix.idx, q, p, CidSet{2}, cand);
    EXPECT_EQ(cand, (std::vector<uint64_t>{word(2, 110, 0)}));

    std::vector<const MinimerIndexItem*> singles;
    std::vector<MultiLookup> multis;
    lableIndexTolerant(f.ix.idx, q, p, singles, multis);
    struct Case {
        const char* name;
        int32_t label;
        CidSet cids;
        std::vector<uint64_t> want;
    };
    // Labels are bit flags, one per query minimizer. Bits 1 and 4 make a single vote, bits 2 and 8
    // belong to windows and have no effect on a single, and 0 leaves the minimizer out. Cid 2 is
    // allowed but has support 6 against a bar of 8, so cid 1 stands alone where there is a result.
    const std::vector<Case> cases = {
        {"primary singles", 1, {1, 2}, {word(1, 110, 0)}},
        {"later singles vote alike", 4, {1, 2}, {word(1, 110, 0)}},
        {"window labels on singles", 2 | 8, {1, 2}, {}},
        {"no label", 0, {1, 2}, {}},
        {"empty cids", 1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int32_t> labels(q.size(), c.label);
        cand = {7};
        getAlignCandidateByHoughCidAndHighQualMutliSel(f.ix.idx, q, p, c.cids, singles, multis, labels, cand);
        EXPECT_EQ(cand, c.want);
    }
}

TEST(MinimizerHoughMulti, OutOfRangeParamsGiveNothing) {
    CidKeys f({{1, keyRange(1, 10)}});
    const std::vector<Minimizer> q = queryKeys(1, 10);
    // Pairs of multi_len and max_candidates, each with one value outside its range: 0 and 64 for
    // the window length, 0 for the number of candidates. The functions must reject them by
    // returning empty outputs, including the cid vote, which is also expected to refuse a bad
    // window length.
    for (const auto& set : std::vector<std::pair<int32_t, int32_t>>{{0, 30}, {64, 30}, {8, 0}}) {
        SCOPED_TRACE(set.first);
        Param p = smallParam();
        p.multi_len = set.first;
        p.max_candidates = set.second;
        std::vector<uint64_t> cand = {7};
        testing::internal::CaptureStderr();
        getAlignCandidateByHoughHighQualMulti(f.ix.idx, q, p, cand);
        EXPECT_TRUE(cand.empty());
        cand = {7};
        getAlignCandidateByHoughCidAndHighQualMutli(f.ix.idx, q, p, CidSet{1}, cand);
        EXPECT_TRUE(cand.empty());
        CidSet cids = {3};
        getCidCandidateByHough(f.ix.idx, p, q, cids);
        EXPECT_TRUE(cids.empty());
        testing::internal::GetCapturedStderr();
    }
}

// ---- read-pair methods and the entry ----

TEST(MinimizerPairHits, Table) {
    // Two of the three postings lie in cid 4, on different positions and strands. The expected
    // count for that cid is still 1, as a lookup counts once per cid.
    MinimerIndexItem item;
    item.items = {word(4, 10, 0), word(4, 30, 1), word(9, 20, 0)};
    item.sortAndRange();
    struct Case {
        const char* name;
        int mate;
        int64_t count;
        uint64_t mask;
        bool create;
        bool prefilled;  // cid 4 already in the table
        std::map<uint32_t, std::vector<int64_t>> want;  // cid: count0, count1, mask0, mask1
    };
    // Eight set bits, matching the count of 8 that a window of eight minimizers adds.
    const uint64_t window2 = 0x3fcULL;  // bits 2..9
    const std::vector<Case> cases = {
        {"single of mate 0 on cids 4 and 9", 0, 1, 1ULL << 5, true, false,
         {{4, {1, 0, 1 << 5, 0}}, {9, {1, 0, 1 << 5, 0}}}},
        {"window of mate 1 at 2", 1, 8, window2, true, false, {{4, {0, 8, 0, 0x3fc}}, {9, {0, 8, 0, 0x3fc}}}},
        {"later lookup on an empty table adds nothing", 0, 1, 1, false, false, {}},
        {"later lookup strengthens a present cid only", 1, 1, 1, false, true, {{4, {0, 1, 0, 1}}}},
    };
    // create decides whether a lookup may add cids. Without it a cid already in the table is
    // strengthened and others are ignored: cid 4 goes from zeros to one hit for mate 1, while cid
    // 9 stays absent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unordered_map<uint32_t, CidHitCounts> hits;
        if (c.prefilled) hits[4];
        addCidHits(hits, c.mate, item, c.count, c.mask, c.create);
        // Copied to an ordered map of plain lists, so one comparison checks the set of cids and
        // all four values of each.
        std::map<uint32_t, std::vector<int64_t>> got;
        for (const auto& e : hits)
            got[e.first] = {e.second.count0, e.second.count1, int64_t(e.second.mask0), int64_t(e.second.mask1)};
        EXPECT_EQ(got, c.want);
    }
}

// Mate 0 reads keys 1..10 of cid 1; mate 1 keys 101..110 of cid 1 (shared)
// or of cid 2 (no shared cid).
struct PairFixture {
    CidKeys f;
    explicit PairFixture(bool shared)
        : f(shared ? std::map<int32_t, std::vector<uint64_t>>{{1, joined()}}
                   : std::map<int32_t, std::vector<uint64_t>>{{1, keyRange(1, 10)}, {2, keyRange(101, 10)}}) {}
    // Runs while f is still being initialised, so it must not use any member. The two key ranges
    // map to positions 120 to 210 and 1120 to 1210, far enough apart that the mates land on
    // different locs of the same cid.
    static std::vector<uint64_t> joined() {
        std::vector<uint64_t> k = keyRange(1, 10), b = keyRange(101, 10);
        k.insert(k.end(), b.begin(), b.end());
        return k;
    }
};

TEST(MinimizerPairEntry, Methods) {
    struct Case {
        const char* name;
        bool shared;
        int32_t method;
        std::vector<uint32_t> want0, want1;
    };
    // Without a shared cid the methods differ. Method 1 treats the mates separately, and method 2
    // falls back to the joint vote, where both cids have 10 and pass a bar of 8. The others need a
    // cid that both mates hit and return nothing. The values 0 and -7 are not listed methods and
    // give the same cids as method 3.
    const std::vector<Case> cases = {
        {"plain keeps both mates apart", false, 1, {1}, {2}},
        {"cid vote: the joint choice takes both cids", false, 2, {1}, {2}},
        {"cover-selected: no shared cid", false, 4, {}, {}},
        {"distinct support: no shared cid", false, 3, {}, {}},
        {"other value: no shared cid", false, 0, {}, {}},
        {"plain, shared", true, 1, {1}, {1}},
        {"cid vote, shared", true, 2, {1}, {1}},
        {"cover-selected, shared", true, 4, {1}, {1}},
        {"distinct support, shared", true, 3, {1}, {1}},
        {"other value, shared", true, -7, {1}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairFixture f(c.shared);
        const Param p = smallParam();
        std::vector<uint64_t> c0 = {7}, c1 = {7};
        getPairAlignCandidate(f.f.ix.idx, p, queryKeys(1, 10), queryKeys(101, 10), c0, c1, c.method);
        EXPECT_EQ(cidsOf(c0), c.want0);
        EXPECT_EQ(cidsOf(c1), c.want1);
    }
}

// Method 3, the unlisted value 99 and a direct call of the multi-lookup pair function must return
// identical words, not just the same cids. The expected locs are 120 - 10 = 110 for mate 0 and
// 1120 - 10 = 1110 for mate 1.
TEST(MinimizerPairEntry, MethodThreeIsTheDefaultAndFiveIsTheMultiPair) {
    PairFixture f(true);
    const Param p = smallParam();
    const auto q0 = queryKeys(1, 10), q1 = queryKeys(101, 10);
    std::vector<uint64_t> a0, a1, b0, b1;
    getPairAlignCandidate(f.f.ix.idx, p, q0, q1, a0, a1, 3);
    getPairAlignCandidate(f.f.ix.idx, p, q0, q1, b0, b1, 99);
    EXPECT_EQ(a0, b0);
    EXPECT_EQ(a1, b1);
    getPairAlignCandidateByHoughCidAndHighQualMulti(f.f.ix.idx, p, q0, q1, b0, b1);
    EXPECT_EQ(a0, b0);
    EXPECT_EQ(a1, b1);
    EXPECT_EQ(a0, (std::vector<uint64_t>{word(1, 110, 0)}));
    EXPECT_EQ(a1, (std::vector<uint64_t>{word(1, 1110, 0)}));
}

TEST(MinimizerPairEntry, SelLaterLookupsNeverIntroduceACid) {
    // Mate 0 reads keys 1..20, all low quality (2 postings, max_occ 1): keys
    // 1, 2 lie in cids 1 and 4, keys 3..20 in cids 1 and 3. The cover takes
    // indices 0, 1 as primary and 2..13 later (label 4), so cid 3, reached
    // only by later lookups, never enters the choice.
    Param p = smallParam();
    p.max_occ = 1;
    // A tenth of the 20 minimizers is 2, which is why exactly the indices 0 and 1 become primary.
    p.primary_cover_ratio = 0.1;
    p.multi_lq_ratio = 2.0;  // no windows
    // Cid 3 would matter if later lookups could add it: twelve of them, indices 2 to 13, hit it.
    // Against the 14 of cid 1 and a bar of 0.8 x 14 = 11.2 it would be selected. Cid 4 does enter
    // through the primary lookups but stays at 2 and fails the bar.
    CidKeys f({{1, keyRange(1, 20)}, {3, keyRange(3, 18)}, {4, keyRange(1, 2)}}, p);
    const std::vector<Minimizer> q0 = queryKeys(1, 20), q1;
    std::vector<const MinimerIndexItem*> singles;
    std::vector<MultiLookup> multis;
    std::vector<int32_t> labels;
    // Lookup and cover are first run by hand to pin the labels the scenario depends on. The pair
    // call below works the labels out again for itself.
    lableIndexTolerant(f.ix.idx, q0, p, singles, multis);
    EXPECT_EQ(selectCoverItems(p, singles, multis, labels), 14);
    std::vector<int32_t> want(20, 0);
    for (size_t i = 0; i < 14; ++i) want[i] = i < 2 ? 1 : 4;
    EXPECT_EQ(labels, want);
    std::vector<uint64_t> c0, c1;
    getPairAlignCandidateByHoughCidAndHighQualMultiSel(f.ix.idx, p, q0, q1, c0, c1);
    EXPECT_EQ(cidsOf(c0), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(c1.empty());
}

// Level 2 prints the two candidate counts, and level 3 adds one line of candidates per mate. At
// level 3 the earlier steps print too, so the test compares the tail.
TEST(MinimizerPairEntry, VerboseFinalLines) {
    PairFixture f(true);
    Param p = smallParam();
    const auto q0 = queryKeys(1, 10), q1 = queryKeys(101, 10);
    std::vector<uint64_t> c0, c1;
    p.verbose = 2;
    EXPECT_EQ(captureErr([&] { getPairAlignCandidate(f.f.ix.idx, p, q0, q1, c0, c1, 1); }),
              "Final candidates 1 1:\n");
    p.verbose = 3;
    const std::string err = captureErr([&] { getPairAlignCandidate(f.f.ix.idx, p, q0, q1, c0, c1, 1); });
    const std::string tail = "Final candidates 1 1:\ns1+110,\ns1+1110,\n";
    // Without this stop a shorter output would make the subtraction below wrap around, and substr
    // would throw instead of giving a readable failure.
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
}

TEST(MinimizerPairEntry, UnbuiltIndexAndBadParams) {
    Index ix;
    ix.add(1, chain(1, keyRange(1, 10), steps(10, 120, 10)));
    const auto q = queryKeys(1, 10);
    testing::internal::CaptureStderr();
    // Each pass has two halves: first the index is unbuilt, then it is built but max_candidates is
    // 0. The second half expects empty outputs from all four methods, the first half checks this
    // for methods 2 and 4.
    for (const int32_t method : {1, 2, 3, 4}) {
        SCOPED_TRACE(method);
        Param p = smallParam();
        std::vector<uint64_t> c0 = {7}, c1 = {7};
        getPairAlignCandidate(ix.idx, p, q, q, c0, c1, method);
        if (method != 1 && method != 3) {
            EXPECT_TRUE(c0.empty() && c1.empty());
        }
        p.max_candidates = 0;
        ix.build(smallParam());
        getPairAlignCandidate(ix.idx, p, q, q, c0, c1, method);
        EXPECT_TRUE(c0.empty() && c1.empty());
        // Marks the index as unbuilt again. Otherwise the next method would start its first half
        // on the index built in this pass.
        ix.idx.model_ready = false;
    }
    testing::internal::GetCapturedStderr();
}

// ---- perfect-match search ----

struct Perfect {
    // Runs the search on construction and keeps forward and reverse candidates apart, together
    // with the verbose text. The arguments are used during construction and not stored.
    std::vector<uint64_t> pos, neg;
    std::string err;
    Perfect(const MinimerIndex& idx, const Param& p, const std::vector<Minimizer>& q) {
        err = captureErr([&] { getAlignPerfectCandidateByHough(idx, p, q, pos, neg); });
    }
};

// Key k placed at each of the given positions (strand 0) of cid.
std::vector<Minimizer> at(uint64_t key, uint32_t cid, const std::vector<uint32_t>& pos) {
    return chain(cid, std::vector<uint64_t>(pos.size(), key), pos);
}

// Merges postings of several keys into position order. Parts may interleave, for example key 2 at
// 120 between key 1 at 110 and 510.
std::vector<Minimizer> joinSorted(std::vector<std::vector<Minimizer>> parts) {
    std::vector<Minimizer> all;
    for (auto& v : parts) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end(), [](const Minimizer& a, const Minimizer& b) { return a.y < b.y; });
    return all;
}

// The search keeps the locs that agree in each lookup so far and stops once ten times their number
// is below the size of the next lookup. In the first case 3 x 10 is not below 20, so key 2 is used
// and leaves 100 and 500; then 2 x 10 < 1000 stops the walk. In the second case 3 x 10 < 40 stops
// it at once and key 2 removes nothing.
TEST(MinimizerPerfect, EarlyStopByCounts) {
    // Key 1 (query pos 10) gives loc 100, 500, 900 of cid 1. Key 2 (pos 20)
    // has the stated count: 100 and 500 among its places when it keeps 2.
    // Key 3 (pos 30) has 1000 places, none of them agreeing.
    struct Case {
        const char* name;
        size_t key2Count;
        bool key2Agrees;
        bool withKey3;
        std::vector<uint64_t> want;
        const char* stop;
    };
    const std::vector<Case> cases = {
        {"3 / 20 / 1000", 20, true, true, {word(1, 100, 0), word(1, 500, 0)}, " tot candidates 2 *10 < cnt 1000, stop\n"},
        {"3 / 40", 40, false, false, {word(1, 100, 0), word(1, 500, 0), word(1, 900, 0)},
         " tot candidates 3 *10 < cnt 40, stop\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Param p = smallParam();
        // Keeps the key with 1000 postings within the occurrence limit, so it is the early stop
        // that leaves it out and not its quality.
        p.max_occ = 5000;
        p.verbose = 3;
        Index ix;
        std::vector<uint32_t> key2 = steps(c.key2Count, 5000, 10);
        // Puts key 2 at 120 - 20 = 100 and 520 - 20 = 500, in agreement with key 1. The other
        // places begin at 5020, so the list stays ascending and its length is unchanged.
        if (c.key2Agrees) key2[0] = 120, key2[1] = 520;
        ix.add(1, joinSorted({at(1, 1, {110, 510, 910}), at(2, 1, key2)}));
        // Key 3 goes to cid 2, where no candidate lies. Had the walk used it, the result would be
        // empty.
        if (c.withKey3) ix.add(2, at(3, 2, steps(1000, 100, 2)));
        ix.build(p);
        std::vector<Minimizer> q = queryKeys(1, c.withKey3 ? 3 : 2);
        Perfect r(ix.idx, p, q);
        EXPECT_EQ(r.pos, c.want);
        EXPECT_TRUE(r.neg.empty());
        EXPECT_NE(r.err.find(c.stop), std::string::npos) << r.err;
        // The closing list of candidates is not printed when the walk stops early.
        EXPECT_EQ(r.err.find("canidates_pos"), std::string::npos);
    }
}

TEST(MinimizerPerfect, MissingKeyAndStrandsApart) {
    Param p = smallParam();
    Index ix;
    // Key 1 (query pos 10) forward at loc 100; key 2 (query pos 20) reverse
    // at loc 100 (85 + 20 - 5); key 3 (query pos 30) forward at loc 100.
    ix.add(1, joinSorted({at(1, 1, {110}), {mini(2, 1, 85, 1)}, at(3, 1, {130})}));
    ix.build(p);
    struct Case {
        const char* name;
        std::vector<uint64_t> keys;
        std::vector<uint64_t> pos;
    };
    // A key of 0 is a gap: nothing is queried there, but the next key keeps its position, so key 3
    // still sits at 30 and gives loc 100. Keys 1 and 2 both give loc 100 on opposite strands,
    // which is no agreement. A single key without postings empties the whole result.
    const std::vector<Case> cases = {
        {"all agree", {1, 0, 3}, {word(1, 100, 0)}},
        {"forward in one, reverse in the other", {1, 2}, {}},
        {"one key missing", {1, 77, 3}, {}},
        {"empty query", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Minimizer> q;
        for (size_t i = 0; i < c.keys.size(); ++i)
            if (c.keys[i]) q.push_back(mini(c.keys[i], 99, uint32_t(10 + 10 * i)));
        Perfect r(ix.idx, p, q);
        EXPECT_EQ(r.pos, c.pos);
        EXPECT_TRUE(r.neg.empty());
    }
    Param v = p;
    v.verbose = 3;
    Perfect missing(ix.idx, v, {mini(1, 99, 10), mini(77, 99, 20)});
    // The comparison runs to the end of the text, so nothing may be printed after the failure.
    // Keys appear in hexadecimal: 77 is 4d.
    EXPECT_EQ(missing.err.substr(missing.err.find("Failed")), "Failed to lableIndex for chain 2 : 0:1:99:10:01:4d:99:20:0");
    // An empty query is not a failed lookup: it goes through to the normal listing with two empty
    // lists.
    Perfect empty(ix.idx, v, {});
    EXPECT_EQ(empty.err.substr(empty.err.find("Total")), "Total 0 canidates_pos:\n\nTotal 0 canidates_neg:\n\n");
}

// The lines of a verbose walk, keyed by lookup index.
std::map<int, std::string> walkLines(const std::string& err) {
    // Singles use their minimizer index as the key and windows use the query length plus their
    // start, so the window at 4 of a 20-minimizer query is entry 24. If a lookup appears more than
    // once, the last line wins.
    std::map<int, std::string> out;
    size_t at = 0;
    while ((at = err.find("Idx", at)) != std::string::npos) {
        // Relies on a loc= field following each Idx, as its number becomes the map key.
        const size_t loc = err.find("loc=", at);
        const size_t eol = err.find('\n', at);
        out[std::stoi(err.substr(loc + 4))] = err.substr(at, eol - at);
        at = eol;
    }
    return out;
}

TEST(MinimizerPerfect, CoverSkips) {
    Param p = smallParam();
    p.verbose = 3;
    p.multi_lq_ratio = 0.0;  // every window qualifies
    // 20 keys in cid 1; cid 2 lacks the key at index 11 and cid 3 the one
    // at index 4, so only the window at 4 (covering 4..11) is unique.
    std::vector<uint64_t> keys = keyRange(1, 20), k2 = keys, k3 = keys;
    // Index 11 breaks the windows at 4 to 11 in cid 2 and index 4 breaks those at 0 to 4 in cid 3.
    // The window at 4 is the one in both groups; its neighbour at 3 still matches in cid 2 and the
    // one at 5 in cid 3.
    k2[11] = 500;
    k3[4] = 600;
    Index ix;
    ix.add(1, chain(1, keys, steps(20, 110, 10)));
    ix.add(2, chain(2, k2, steps(20, 110, 10)));
    ix.add(3, chain(3, k3, steps(20, 110, 10)));
    ix.build(p);
    Perfect r(ix.idx, p, queryKeys(1, 20));
    EXPECT_EQ(r.pos, (std::vector<uint64_t>{word(1, 100, 0)}));
    const auto lines = walkLines(r.err);
    ASSERT_TRUE(lines.count(20 + 4));
    // The line begins with Idx0, so this window, the rarest lookup, is visited first. The singles
    // 4 to 11 then add no new minimizer and must be skipped.
    EXPECT_EQ(lines.at(20 + 4).find("Idx0 "), 0u);
    for (int i = 4; i <= 11; ++i) {
        ASSERT_TRUE(lines.count(i)) << i;
        EXPECT_NE(lines.at(i).find("already covered, continue"), std::string::npos) << lines.at(i);
    }

    // 40 minimizers: the single of 31 comes first (its key alone is unique
    // and high quality, so no window around it qualifies) and covers bit 31
    // only; the window at 32 still adds bits 33..39.
    Param q = smallParam();
    q.verbose = 3;
    q.max_occ = 1;
    q.multi_lq_ratio = 1.0;
    std::vector<uint64_t> k40 = keyRange(1, 40), other = k40;
    // Index 31 holds key 32, which now has a single posting in cid 1. The other 39 keys have two
    // postings each and exceed max_occ 1.
    other[31] = 700;
    Index ix40;
    ix40.add(1, chain(1, k40, steps(40, 110, 10)));
    ix40.add(2, chain(2, other, steps(40, 110, 10)));
    ix40.build(q);
    Perfect r40(ix40.idx, q, queryKeys(1, 40));
    EXPECT_EQ(r40.pos, (std::vector<uint64_t>{word(1, 100, 0)}));
    const auto l40 = walkLines(r40.err);
    ASSERT_TRUE(l40.count(31) && l40.count(40 + 32));
    EXPECT_EQ(l40.at(31).find("Idx0 "), 0u);
    // Bit 31 is covered when this window comes up, but its own bits 32 to 39 are not. It must be
    // walked and not skipped, which guards the step across the 32-bit boundary of the cover mask.
    EXPECT_EQ(l40.at(40 + 32).find("already covered"), std::string::npos) << l40.at(40 + 32);
}

// A read copied from a haplotype must bring back its own origin. The seed is fixed, so each run
// checks the same 50 reads. Further candidates are allowed, as the test asks for containment and
// sorted lists rather than equality.
TEST(MinimizerPerfect, ErrorFreeReadsOfRandomHaplotypes) {
    std::mt19937 rng(31337);
    Param p;
    Index ix;
    const std::vector<std::string> seqs = ix.addRandom(rng, 5, 4000, p);
    ix.build(p);
    for (int r = 0; r < 50; ++r) {
        const uint32_t cid = rng() % 5;
        // The largest start is 3849, so the 150 bases always fit in the sequence.
        const uint32_t start = rng() % (4000 - 150);
        const std::string read = seqs[cid].substr(start, 150);
        std::vector<Minimizer> q;
        // Sketched with the Param the index was made with; a different one could pick other
        // minimizers and the lookups would fail. The expected loc is start, since a minimizer at
        // read position i lies at start + i in the haplotype.
        sketch(read.data(), 150, p, 0, q);
        std::vector<uint64_t> pos, neg;
        getAlignPerfectCandidateByHough(ix.idx, p, q, pos, neg);
        EXPECT_NE(std::find(pos.begin(), pos.end(), word(cid, start, 0)), pos.end()) << r;
        EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end()) && std::is_sorted(neg.begin(), neg.end()));
    }
}

// The range is read from the added postings; build is not called here.
TEST(MinimizerChainRange, Bounds) {
    Index ix;
    const std::vector<Minimizer> ms = {mini(1, 1, 9), mini(2, 1, 10, 1), mini(3, 1, 15), mini(4, 1, 19, 1),
                                       mini(5, 1, 20), mini(6, 1, 20, 1), mini(7, 1, 21)};
    ix.add(1, ms);
    struct Case {
        const char* name;
        uint32_t cid, start, end;
        std::vector<Minimizer> want;
    };
    // Both bounds are inclusive, but strand is the lowest bit of the order, so they are not
    // symmetric. From 10 to 20 the reverse minimizer at 10 is included, as is the forward one at
    // 20, while the reverse one at 20 sorts just after the end and is left out. Absent cids,
    // reversed bounds and positions past 31 bits give an empty list.
    const std::vector<Case> cases = {
        {"10 to 20", 1, 10, 20, {ms[1], ms[2], ms[3], ms[4]}},
        {"absent cid", 2, 10, 20, {}},
        {"end before start", 1, 20, 10, {}},
        {"past 31 bits", 1, 0x80000000u, 0xffffffffu, {}},
        {"one position", 1, 21, 21, {ms[6]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefilled entry must be gone afterwards, also in the cases that find nothing.
        std::vector<Minimizer> out = {mini(9, 9, 9)};
        getChainRange(ix.idx, c.cid, c.start, c.end, out);
        EXPECT_EQ(out, c.want);
    }
}

}  // namespace
