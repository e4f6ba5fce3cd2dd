/*
 * Checks the calling stage of the long-read structural variant caller step by step: filtering and
 * ordering candidates, grouping them into batches, calling clusters and regions, and writing VCF
 * records. Small builders make candidates by hand, so most tests need no reads, and a test engine
 * that logs its calls stands in where only the routing matters. Two fixtures build a random
 * reference on disk, one for record output and one that also makes an indexed BAM, and both need
 * samtools on the path. Groups hold raw pointers to candidates, so the vector that owns the
 * candidates must be complete before groups are taken from it. Tests that compare debug text
 * capture stderr around the call, and each capture must be ended before the next one starts.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "../readdata/BamTestUtil.h"
#include "../readdata/ReadTestUtil.h"
#include "algo/sv/SvCaller.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// Each breakend is given as contig index, position and strand. bnd_pos interleaves the two ranges:
// slots 0 and 2 are the low and high ends for the first breakend, 1 and 3 for the second. Here
// both ranges collapse to one point, and del() widens them.
SVCalledCandidate cand(int t0, int p0, bool s0, int t1, int p1, bool s1, int len = 0, bool split = true) {
    SVCalledCandidate c;
    c.bnds[0] = {t0, p0, s0};
    c.bnds[1] = {t1, p1, s1};
    c.len = len;
    c.is_split = split;
    c.bnd_pos[0] = c.bnd_pos[2] = p0;
    c.bnd_pos[1] = c.bnd_pos[3] = p1;
    return c;
}

// A deletion-like candidate with breakend ranges [a0, a1] and [b0, b1].
SVCalledCandidate del(int a0, int a1, int b0, int b1, int tid = 0) {
    // bnds keeps the low ends a0 and b0, so the nominal span is b0 - a0, while the full extent
    // runs from a0 to b1. For del(1000, 1010, 1200, 1210) that is a span of 200 and an extent of
    // 1000 to 1210.
    SVCalledCandidate c = cand(tid, a0, true, tid, b0, false);
    c.bnd_pos[0] = a0;
    c.bnd_pos[2] = a1;
    c.bnd_pos[1] = b0;
    c.bnd_pos[3] = b1;
    return c;
}

// The position of a contig in the vector must equal its value in the index map, because candidates
// name contigs by that number.
SvContigTable twoContigs() {
    SvContigTable t;
    t.contigs.resize(2);
    t.contigs[0].name = "c1";
    t.contigs[0].length = 3000000;
    t.contigs[1].name = "c2";
    t.contigs[1].length = 3000000;
    t.index = {{"c1", 0}, {"c2", 1}};
    return t;
}

// The groups of every batch, as candidate indexes.
std::vector<std::vector<std::vector<int>>> groupIndexes(SvCaller& caller) {
    // The groups point into caller.candidates, so subtracting the start of its storage gives each
    // index. The candidates must not be added to or moved between groupCandidates and this loop.
    std::deque<SvCallBatch> batches;
    caller.groupCandidates(batches);
    std::vector<std::vector<std::vector<int>>> out;
    for (const SvCallBatch& b : batches) {
        out.emplace_back();
        for (const SvCallGroup& g : b) {
            out.back().emplace_back();
            for (const SVCalledCandidate* c : g) out.back().back().push_back(int(c - caller.candidates.data()));
        }
    }
    return out;
}

}  // namespace

// An insertion is measured by how far len exceeds the span: len 50 over a span of 10 gives 40 and
// passes, len 39 over a span of 0 gives 39 and fails. A deletion is measured by its span, with the
// same edge between 39 and 40.
TEST(SvCallStage, CallFilterKeepsOneContigPairsOfTheRightSize) {
    LongReadSV::Param p;
    struct Case {
        const char* what;
        SVCalledCandidate c;
        bool kept;
    };
    // With a span of 100 on one contig and opposite strands this candidate would pass, so its
    // nonzero filter value alone decides the case.
    SVCalledCandidate filtered = cand(0, 1000, true, 0, 1100, false);
    filtered.filter = 2;
    const Case cases[] = {
        {"insertion 39 over its span", cand(0, 1000, true, 0, 1000, false, 39), false},
        {"insertion 40 over its span", cand(0, 1000, true, 0, 1010, false, 50), true},
        {"deletion 40", cand(0, 1000, true, 0, 1040, false), true},
        {"deletion 39", cand(0, 1000, true, 0, 1039, false), false},
        {"span between the two limits", cand(0, 1000, true, 0, 1000 + 50000, false), true},
        {"span at both limits", cand(0, 1000, true, 0, 1000 + 120000, false), false},
        {"span at the long-span limit only", cand(0, 1000, true, 0, 1000 + 10000, false), true},
        {"not split", cand(0, 1000, true, 0, 1100, false, 0, false), false},
        {"filtered", filtered, false},
        {"two contigs", cand(0, 1000, true, 1, 1100, false), false},
        {"equal strands", cand(0, 1000, true, 0, 1100, true), false},
    };
    for (const Case& k : cases) EXPECT_EQ(passesCallFilter(k.c, p), k.kept) << k.what;
}

// Each pair differs in one key, or has a later key pulling the other way, to show which one
// decides. Forward strands sort before reverse ones, candidates that are not split before split
// ones, and a smaller len before a larger one.
TEST(SvCallStage, CalledCandidateOrder) {
    const SVCalledCandidate fwd = cand(0, 100, true, 0, 200, false), rev = cand(0, 100, false, 0, 200, false);
    EXPECT_TRUE(calledCandidateLess(fwd, rev));
    EXPECT_FALSE(calledCandidateLess(rev, fwd));
    EXPECT_TRUE(calledCandidateLess(cand(0, 100, true, 0, 200, true), fwd));
    EXPECT_TRUE(calledCandidateLess(cand(0, 100, true, 0, 200, false, 0, false), fwd));
    EXPECT_TRUE(calledCandidateLess(fwd, cand(0, 100, true, 0, 200, false, 5)));
    // The contig of the first breakend outranks its position: contig 0 at 100 comes before contig
    // 1 at 0.
    EXPECT_TRUE(calledCandidateLess(cand(0, 100, true, 1, 0, false), cand(1, 0, true, 0, 0, false)));
    // A candidate is not less than itself, as the strict weak ordering needed by the standard
    // sorts demands.
    EXPECT_FALSE(calledCandidateLess(fwd, fwd));
}

TEST(SvCallStage, GroupsJoinWithinThePadAndLongDeletionsStandAlone) {
    const SvContigTable contigs = twoContigs();
    LongReadSV::Param p;
    {
        SvCaller caller(p, nullptr, contigs);
        // Extents [1000, 1100]; the next starts 499 then 500 bases after the
        // group's end.
        caller.candidates = {del(1000, 1000, 1100, 1100), del(1599, 1599, 1700, 1700), del(2200, 2200, 2300, 2300)};
        // Candidate 1 starts at 1599, 499 past the end at 1100, and joins. The group then ends at
        // 1700, so candidate 2 at 2200 is exactly 500 away and opens a new group: the distance
        // must stay below 500.
        const auto b = groupIndexes(caller);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0], (std::vector<std::vector<int>>{{0, 1}, {2}}));
    }
    {
        SvCaller caller(p, nullptr, contigs);
        // Candidate 1 spans 20000 bases and gets its own group. It also closes the group before
        // it: candidates 0 and 2 are only 200 bases apart (1100 to 1300) yet are not joined across
        // it, while 2 and 3 after it do join.
        caller.candidates = {del(1000, 1000, 1100, 1100), del(1200, 1200, 21200, 21200), del(1300, 1300, 1400, 1400),
                             del(1500, 1500, 1600, 1600)};
        const auto b = groupIndexes(caller);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0], (std::vector<std::vector<int>>{{0}, {1}, {2, 3}}));
    }
    // With ignore_bnd set the translocation is dropped; without it, it forms a group of its own.
    // It starts only 200 bases after candidate 0 ends, yet does not join it, and it does not break
    // up candidates 1 and 3, which lie on either side of it in the list.
    for (int ignore : {1, 0}) {
        p.ignore_bnd = ignore != 0;
        SvCaller caller(p, nullptr, contigs);
        SVCalledCandidate tra = cand(0, 1300, true, 1, 500, false);
        tra.bnd_pos[0] = tra.bnd_pos[2] = 1300;
        caller.candidates = {del(1000, 1000, 1100, 1100), del(5000, 5000, 5100, 5100), tra,
                             del(5200, 5200, 5300, 5300)};
        const auto b = groupIndexes(caller);
        ASSERT_EQ(b.size(), 1u) << ignore;
        if (ignore)
            EXPECT_EQ(b[0], (std::vector<std::vector<int>>{{0}, {1, 3}}));
        else
            EXPECT_EQ(b[0], (std::vector<std::vector<int>>{{0}, {2}, {1, 3}}));
    }
}

// A chain of overlapping candidates would form one huge group, so it has to be cut into pieces
// with fewer than 1000 members and a padded extent below 10000 bases.
TEST(SvCallStage, ChainsAreSplitBelowTheLimits) {
    const SvContigTable contigs = twoContigs();
    LongReadSV::Param p;
    SvCaller caller(p, nullptr, contigs);
    // 2500 overlapping candidates, 7 bases apart; every 100th overlaps its
    // neighbour least.
    int pos = 100000;
    for (int i = 0; i < 2500; ++i) {
        // Each candidate is 200 bases long, so a step of 7 leaves an overlap of 193 and a step of
        // 9 leaves 191. That makes the boundary before every index divisible by 100 the cheapest
        // place to cut.
        pos += i % 100 == 0 ? 9 : 7;
        caller.candidates.push_back(del(pos, pos, pos + 200, pos + 200));
    }
    const auto b = groupIndexes(caller);
    std::vector<int> all;
    size_t pieces = 0;
    for (const auto& batch : b)
        for (const auto& g : batch) {
            ++pieces;
            ASSERT_FALSE(g.empty());
            EXPECT_LT(g.size(), 1000u);
            const SVCalledCandidate &first = caller.candidates[size_t(g.front())],
                                    &last = caller.candidates[size_t(g.back())];
            // The extent limit is checked only for groups of two or more, since a lone candidate
            // cannot be divided further whatever its length.
            if (g.size() > 1) {
                EXPECT_LT(last.bnd_pos[3] + p.group_pad - (first.bnd_pos[0] - p.group_pad), 10000);
            }
            // Cuts fall at the least-overlapping boundaries.
            if (g.front() != 0) {
                EXPECT_EQ(g.front() % 100, 0) << g.front();
            }
            all.insert(all.end(), g.begin(), g.end());
        }
    EXPECT_GT(pieces, 3u);
    ASSERT_EQ(all.size(), 2500u);
    // Joined end to end, the pieces must give back 0 to 2499 in order, which shows that cutting
    // neither loses, repeats nor reorders a candidate.
    for (int i = 0; i < 2500; ++i) EXPECT_EQ(all[size_t(i)], i);

    std::vector<int> cuts;
    SvCaller::split(10, 10, {5}, {0}, {}, 0, 1, cuts);
    EXPECT_TRUE(cuts.empty());
}

// Starts 100000 apart (1000 and 101000) still share a batch, while 300000 and 400001, one base
// further apart, do not. The last candidate starts one base after the one before it but lies on
// the other contig, which also forces a new batch.
TEST(SvCallStage, BatchesSpanAShardSizeOfOneContig) {
    const SvContigTable contigs = twoContigs();
    LongReadSV::Param p;
    SvCaller caller(p, nullptr, contigs);
    // Long deletions: each forms a group of its own.
    caller.candidates = {del(1000, 1000, 21000, 21000), del(101000, 101000, 121000, 121000),
                         del(300000, 300000, 320000, 320000), del(400001, 400001, 420001, 420001),
                         del(400002, 400002, 420002, 420002, 1)};
    const auto b = groupIndexes(caller);
    EXPECT_EQ(b, (std::vector<std::vector<std::vector<int>>>{{{0}, {1}}, {{2}}, {{3}}, {{4}}}));
}

namespace {

// An engine whose callees record their calls and return set results.
class FakeEngine : public SvCaller::Engine {
public:
    // The read cache is null because the overridden callees never touch reads.
    explicit FakeEngine(SvCaller& c) : SvCaller::Engine(c, nullptr) {}
    // Returned by callRegionBases: 0 delivers regionRecords records, anything else leaves the
    // output empty.
    int regionResult = 0;
    int regionRecords = 1;
    // Callee name and coordinates in call order, so a test can compare the whole route taken.
    std::vector<std::string> calls;

    // The region bounds become the breakends of each record. The output is cleared first, so a
    // failing result cannot leave records from an earlier call behind.
    int callRegionBases(int, Locus start, Locus end, std::deque<SVCalledCandidate>& out) override {
        out.clear();
        calls.push_back("region " + std::to_string(start) + "-" + std::to_string(end));
        if (regionResult == 0)
            for (int i = 0; i < regionRecords; ++i) out.push_back(cand(0, int(start), true, 0, int(end), false));
        return regionResult;
    }
    // Echoes the candidate as one successful record, so the number of records shows how often a
    // per-candidate callee ran.
    int callLongDelByConsensus(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) override {
        calls.push_back("longdel " + std::to_string(c.bnds[0].pos));
        out.assign(1, c);
        return 0;
    }
    int callCandidateBasesByConsensus(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) override {
        calls.push_back("bases " + std::to_string(c.bnds[0].pos));
        out.assign(1, c);
        return 0;
    }
};

std::vector<std::pair<int, int>> ids(const std::deque<SVCalledCandidate>& out) {
    std::vector<std::pair<int, int>> v;
    for (const SVCalledCandidate& c : out) v.emplace_back(c.cid, c.rid);
    return v;
}

}  // namespace

// The first three deletions are short and go to one region call; the fourth spans 55000 bases and
// is called by itself afterwards. Sub ids count the records of the whole cluster from 0. Result 0
// gives one region record and then the long deletion, so 0 and 1. Result 1 drops the short ones,
// leaving the long deletion with 0. Result 2 retries the three short ones singly, giving 0 to 2,
// and the long deletion gets 3.
TEST(SvCallStage, ClusterSubIdsFollowTheRegionResult) {
    const SvContigTable contigs = twoContigs();
    LongReadSV::Param p;
    p.last_loc_overlap = -1;  // single calls fall through to the candidate caller
    SvCaller caller(p, nullptr, contigs);
    std::vector<SVCalledCandidate> c = {del(1000, 1010, 1200, 1210), del(1100, 1105, 1300, 1320),
                                        del(1150, 1150, 1400, 1400), cand(0, 5000, true, 0, 60000, false)};
    SvCallGroup group;
    // The group keeps pointers into c, so c must not grow from here on.
    for (SVCalledCandidate& x : c) group.push_back(&x);
    struct Case {
        int result;
        std::vector<std::pair<int, int>> ids;
    };
    // The cluster id must reach every record unchanged; only the sub id varies.
    const int cid = 3 * 10000 + 7;
    const Case cases[] = {
        {0, {{cid, 0}, {cid, 1}}},
        {1, {{cid, 0}}},
        {2, {{cid, 0}, {cid, 1}, {cid, 2}, {cid, 3}}},
    };
    for (const Case& k : cases) {
        FakeEngine e(caller);
        e.regionResult = k.result;
        std::deque<SVCalledCandidate> out;
        e.callCluster(cid, group, out);
        EXPECT_EQ(ids(out), k.ids) << k.result;
        // The region spans the first pos0 and every range.
        EXPECT_EQ(e.calls.front(), "region 1000-1400");
        EXPECT_EQ(e.calls.back(), "longdel 5000");
    }
    // A group of one takes the single-candidate route but still gets its ids, with sub id 0.
    FakeEngine one(caller);
    std::deque<SVCalledCandidate> out;
    one.callCluster(7, SvCallGroup{&c[0]}, out);
    EXPECT_EQ(ids(out), (std::vector<std::pair<int, int>>{{7, 0}}));
}

// Outside mode 1 a short candidate goes to the region caller first. If that returns 2, the
// candidate caller follows only when last_loc_overlap is negative; with 40 the call ends without a
// record. Mode 1 skips the region caller. Candidates spanning 12000 bases go to the long deletion
// caller in both modes.
TEST(SvCallStage, SingleCandidateRoutes) {
    const SvContigTable contigs = twoContigs();
    struct Case {
        const char* what;
        int callMode;
        int lastLocOverlap;
        int regionResult;
        SVCalledCandidate c;
        std::vector<std::string> calls;
        size_t records;
    };
    const Case cases[] = {
        {"region called", 0, 40, 0, del(1000, 1010, 1200, 1210), {"region 1000-1210"}, 1},
        {"region too thin, defaults stop", 0, 40, 2, del(1000, 1010, 1200, 1210), {"region 1000-1210"}, 0},
        {"region too thin, negative overlap", 0, -1, 2, del(1000, 1010, 1200, 1210),
         {"region 1000-1210", "bases 1000"}, 1},
        {"long deletion", 0, 40, 0, del(1000, 1010, 13000, 13010), {"longdel 1000"}, 1},
        {"mode 1 long deletion", 1, 40, 0, del(1000, 1010, 13000, 13010), {"longdel 1000"}, 1},
        {"mode 1 short", 1, 40, 0, del(1000, 1010, 1200, 1210), {"bases 1000"}, 1},
    };
    for (const Case& k : cases) {
        LongReadSV::Param p;
        p.call_mode = k.callMode;
        p.last_loc_overlap = k.lastLocOverlap;
        SvCaller caller(p, nullptr, contigs);
        FakeEngine e(caller);
        e.regionResult = k.regionResult;
        // The case table is const, while the callees take the candidate by non-const reference, so
        // each run works on its own copy.
        SVCalledCandidate c = k.c;
        std::deque<SVCalledCandidate> out;
        e.callSingleCanidate(c, out);
        EXPECT_EQ(e.calls, k.calls) << k.what;
        EXPECT_EQ(out.size(), k.records) << k.what;
    }
    LongReadSV::Param p;
    SvCaller caller(p, nullptr, contigs);
    FakeEngine e(caller);
    // A candidate across two contigs is rejected with a message and an exception before any record
    // is made.
    SVCalledCandidate tra = cand(0, 1000, true, 1, 1000, false);
    std::deque<SVCalledCandidate> out;
    testing::internal::CaptureStderr();
    EXPECT_THROW(e.callSingleCanidate(tra, out), std::exception);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not support bnd yet!\n");
}

TEST(SvCallStage, AFailingClusterStopsItsShard) {
    // Clusters 0 to 6 find no reads; cluster 7 holds a translocation, which
    // the stage filter never lets through.
    const SvContigTable contigs = twoContigs();
    LongReadSV::Param p;
    SvCaller caller(p, nullptr, contigs);
    std::vector<SVCalledCandidate> c;
    for (int j = 1; j <= 7; ++j) {
        const int at = 1000 * j;
        c.push_back(del(at, at, at + 300, at + 300));
    }
    c.push_back(cand(0, 9000, true, 1, 100, false));
    SvCallBatch shard;
    // Groups are taken only after the last push_back, since growth of c would move the candidates
    // and leave the pointers dangling. Each candidate is its own cluster, so the cluster number in
    // the message is its index.
    for (SVCalledCandidate& x : c) shard.push_back(SvCallGroup{&x});
    std::deque<SVCalledCandidate> out;
    testing::internal::CaptureStderr();
    // The message comes in two parts: the call itself reports the reason, then the shard adds its
    // own number and the cluster's. The exception still reaches the caller.
    EXPECT_THROW(caller.callClusterShard(3, shard, out), std::exception);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Not support bnd yet!\nFailed to call cluster shard 3 cluster 7\n");
}

// Distance is the gap between a read's own length and the candidate's span of 12000. Reads ra
// (11990) and rb (12010) both differ by 10 and rc (12011) by 11. The reads are inserted in reverse
// but visited by name, so the tie goes to ra.
TEST(SvCallStage, BestSupportingReadIsTheFirstOfTheSmallestDistance) {
    const SvContigTable contigs = twoContigs();
    LongReadSV::Param p;
    p.debug = 2;
    SvCaller caller(p, nullptr, contigs);
    SvCaller::Engine e(caller, nullptr);
    const int B = 50000;
    // The text expected below follows from these ranges: 50000 - 150 = 49850 and 62050 + 150 =
    // 62200 for the inner window, 12350 bases long, then 47000 and 65050 with a padding of 3000.
    SVCalledCandidate c = del(B, B + 20, B + 12000, B + 12050);
    // The last number of each entry is the length that is compared with the span.
    c.reads["rc"] = {0, 0, 0, 12011};
    c.reads["rb"] = {0, 0, 0, 12010};
    c.reads["ra"] = {0, 0, 0, 11990};
    std::deque<SVCalledCandidate> out;
    testing::internal::CaptureStderr();
    // Without reads the call ends after choosing its seed read.
    EXPECT_EQ(e.callLongDelByConsensus(c, out), 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pad_support 150,  pad_non_support 3000, s_ext 49850 e_ext 62200 ref_ext_len 12350, s_ext2 "
                       "47000 e_ext2 65050\ncandidate.read_svlen 3 :\nra svlen 11990 diff 10\nrb svlen 12010 diff 10\n"
                       "rc svlen 12011 diff 11\nBest match rname ra, min_dist 10\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(out.empty());
}

// An indel counts from 5 bases and raises its position by 1 with 100 bases on each side: an
// insertion at 1400 gives [1300, 1500), a 5-base deletion there [1300, 1505). A clip adds 10, but
// only outside the inner window [1500, 2000): a read starting at 1100 with a leading clip raises
// [1000, 1500), and one ending at 1700 with a trailing clip raises nothing.
TEST(SvCallStage, LocusStatusOfIndelsAndClips) {
    struct Case {
        const char* what;
        std::string cigar;
        int pos;
        int from, to, value;  // the positions of [sPad, ePad) = [500, 2500) raised
    };
    const Case cases[] = {
        {"5-base insertion", "500M5I500M", 900, 1300, 1500, 1},
        {"4-base deletion", "500M4D500M", 900, 0, 0, 0},
        {"5-base deletion", "500M5D500M", 900, 1300, 1505, 1},
        {"leading clip", "50S800M", 1100, 1000, 1500, 10},
        {"trailing clip", "800M50S", 900, 2000, 2000, 0},
        // Deletions are measured inside the padded window.
        {"6-base deletion, 4 inside", "8M6D500M", 490, 0, 0, 0},
        {"7-base deletion, 5 inside", "8M7D500M", 490, 500, 605, 1},
        {"insertion at the window end", "1500M5I10M", 1000, 2400, 2500, 1},
    };
    for (const Case& k : cases) {
        std::unique_ptr<BAMRead> r = readtest::makeRead(readtest::RecordSpec("r", 0, 0, k.pos, k.cigar));
        const std::vector<int> s = svLocusStatus({r.get()}, 500, 2500, 1500, 2000, 40);
        ASSERT_EQ(s.size(), 2000u);
        int raised = 0;
        // Index 0 of the status stands for position 500, the start of the padded window.
        for (int x = 0; x < 2000; ++x) {
            const bool in = x + 500 >= k.from && x + 500 < k.to;
            EXPECT_EQ(s[size_t(x)], in ? k.value : 0) << k.what << " at " << x + 500;
            raised += s[size_t(x)] != 0;
        }
        // The loop cannot see positions outside the window, so this count also fails a case whose
        // expected range sticks out of it.
        EXPECT_EQ(raised, k.to - k.from) << k.what;
    }
    // The trailing clip raises [end, read end + 100) when the read ends
    // inside the padded window.
    std::unique_ptr<BAMRead> r = readtest::makeRead(readtest::RecordSpec("r", 0, 0, 1000, "1050M50S"));
    const std::vector<int> s = svLocusStatus({r.get()}, 500, 2500, 1500, 2000, 40);
    EXPECT_EQ(s[size_t(2000 - 500)], 10);
    EXPECT_EQ(s[size_t(2149 - 500)], 10);
    EXPECT_EQ(s[size_t(2150 - 500)], 0);
    EXPECT_EQ(s[size_t(1999 - 500)], 0);
}

TEST(SvCallStage, WideningStopsInsideThePaddedWindow) {
    // Active everywhere but the padded window's first base: the start moves
    // to it, the end stops at the last base inside.
    std::vector<int> status(2000, 3);
    // The one quiet base is position 500, the far end of the search to the left.
    status[0] = 0;
    int64_t s = 0, e = 0;
    int minH = -1, minT = -1;
    widenToQuietFlanks(status, 500, 2500, 1000, 2000, s, e, minH, minT);
    EXPECT_EQ(minH, 0);
    // No quiet base exists to the right, so the lowest status found is 3. All positions tie, and
    // the end stays at the nearest choice, 100 bases past 2000.
    EXPECT_EQ(minT, 3);
    EXPECT_EQ(s, 500);
    EXPECT_EQ(e, 2100);
    // With the last base quiet, the end moves all the way out to 2499, the last position inside
    // the window.
    status.back() = 0;
    widenToQuietFlanks(status, 500, 2500, 1000, 2000, s, e, minH, minT);
    EXPECT_EQ(minT, 0);
    EXPECT_EQ(e, 2499);
    // With everything quiet both flanks stay at the minimum widening of 100 bases. The earlier
    // values of s and e have no influence, as they are overwritten by each call.
    std::fill(status.begin(), status.end(), 0);
    widenToQuietFlanks(status, 500, 2500, 1000, 2000, s, e, minH, minT);
    EXPECT_EQ(s, 900);
    EXPECT_EQ(e, 2100);
}

// Sizes 5, 7 and 7 leave B and C, which keep their order on the tie. The 5 clips of A are not
// thrown away but moved to the unsupported list.
TEST(SvCallStage, SelectionKeepsTheTwoLargestClusters) {
    std::vector<SvConsensusCluster> clusters(3);
    const int sizes[] = {5, 7, 7};
    for (int i = 0; i < 3; ++i) {
        clusters[size_t(i)].first = std::string(1, char('A' + i));
        clusters[size_t(i)].second.resize(size_t(sizes[i]));
    }
    std::vector<AlignedClip> unsupported;
    selectTwoClusters(clusters, unsupported);
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].first, "B");
    EXPECT_EQ(clusters[1].first, "C");
    EXPECT_EQ(unsupported.size(), 5u);
}

// The inner window pads the outermost range ends: a pad of 150 for the long candidate gives 50000
// - 150 and 62050 + 150. The outer window is measured from the same ends and not from the padded
// ones, so eExt2 is 62050 + 3000. The short candidate uses 30 and 130 instead.
TEST(SvCallStage, CandidateWindows) {
    LongReadSV::Param p;
    const int B = 50000;
    const SvCandidateWindows w = candidateWindows(del(B, B + 20, B + 12000, B + 12050), true, p);
    EXPECT_EQ(w.sExt, B - 150);
    EXPECT_EQ(w.eExt, B + 12200);
    EXPECT_EQ(w.outer, 3000);
    EXPECT_EQ(w.sExt2, B - 3000);
    EXPECT_EQ(w.eExt2, B + 15050);
    const SvCandidateWindows s = candidateWindows(del(B, B + 20, B + 100, B + 110), false, p);
    EXPECT_EQ(s.pad, 30);
    EXPECT_EQ(s.sExt, B - 30);
    EXPECT_EQ(s.eExt, B + 140);
    EXPECT_EQ(s.outer, 130);
    EXPECT_EQ(s.sExt2, B - 130);

    std::vector<AlignedClip> segs(4);
    const int lengths[] = {100, 130, 120, 90};
    for (size_t i = 0; i < 4; ++i) segs[i].rc.eoff = lengths[i];
    // For an even count the upper of the two middle lengths is chosen: sorted, 90, 100, 120, 130
    // gives 120, which sits at index 2.
    EXPECT_EQ(medianLengthSegment(segs), 2u);
}

namespace {

// A reference of two contigs and a VCF written through saveRecord.
struct RecordFixture {
    // Declared first so that it is destroyed last, after the reference handle opened on a file
    // inside it.
    testutil::TempDir dir{"svrecords"};
    std::string c1, c2;
    SvContigTable contigs;
    std::unique_ptr<FAHandle> ref;
    // write() builds a new caller from these settings, so a test may change them between writes.
    LongReadSV::Param param;

    RecordFixture() {
        // The fixed seed gives the same bases on every run, so expected alleles can be cut
        // straight out of c1.
        std::mt19937 rng(5);
        for (int i = 0; i < 20000; ++i) c1 += "ACGT"[rng() % 4];
        for (int i = 0; i < 5000; ++i) c2 += "ACGT"[rng() % 4];
        const std::string fa = dir.write("ref.fa", ">c1\n" + c1 + "\n>c2\n" + c2 + "\n");
        // A non-fatal check, because the fatal assertions return from the function and cannot be
        // used in a constructor. The index has to exist before the handle is used to list the
        // contigs.
        EXPECT_EQ(system(("samtools faidx '" + fa + "'").c_str()), 0);
        ref = std::make_unique<FAHandle>(fa.c_str());
        ref->getContigs(contigs.contigs, contigs.index);
    }
    // The data lines written for the candidates, in order.
    std::vector<std::string> write(const std::vector<SVCalledCandidate>& cands, int* contigsSeen = nullptr) {
        // Runs the full sequence of a VCF: open, set the contigs of the index, write the header,
        // save the records, finish the last contig and close. The file is read back only after
        // close, when everything has been written.
        SvCaller caller(param, ref.get(), contigs);
        const std::string path = dir.file("out.vcf");
        VCFWriter w("SvCaller");
        w.param.preset = "vcf";
        w.open(path);
        w.index()->setContigs(contigs.contigs);
        VCFHeader h;
        h.addContigs(contigs.contigs, nullptr);
        h.addSample("s");
        w.writeHeader(h);
        for (const SVCalledCandidate& c : cands) caller.saveRecord(w, c);
        if (contigsSeen) *contigsSeen = caller.openContig;
        // openContig stays negative when no record was written, as in the cases that expect none,
        // and then there is no contig to finish.
        if (caller.openContig >= 0) w.finishContig();
        w.close();
        std::vector<std::string> out;
        for (const std::string& l : testutil::lines(testutil::readFile(path)))
            if (!l.empty() && l[0] != '#') out.push_back(l);
        return out;
    }
};

SVCalledCandidate called(int t0, int p0, bool s0, int t1, int p1, bool s1, std::vector<std::string> cons,
                         std::vector<int> ad) {
    // ad[0] is the depth of the reference allele and ad[i + 1] that of consensus i, so ad needs
    // one entry more than cons.
    SVCalledCandidate c = cand(t0, p0, s0, t1, p1, s1);
    c.consensuses = std::move(cons);
    c.ad = std::move(ad);
    return c;
}

}  // namespace

// Size is consensus length minus reference span: 20 - 500 = -480 is a deletion, 530 - 500 = 30 an
// insertion that passes a min_sv_size of 30 but not 40. Breakend records take one anchor base, the
// one before the position on a forward strand (index 999) and the one at it on a reverse strand
// (index 1000). At position 0 there is no base before, so N is written.
TEST(SvCallStage, RecordTypesSizesAndAlleles) {
    RecordFixture f;
    const std::string a20(20, 'A'), a530(530, 'C');
    struct Case {
        const char* what;
        int minSvSize;
        SVCalledCandidate c;
        std::string expected;  // "" for no record
    };
    // Positions are 0-based and half-open, so [1000, 1500) becomes POS 1001 and END 1500 in the
    // record.
    const std::string del500 = f.c1.substr(1000, 500);
    const Case cases[] = {
        {"deletion", 40, called(0, 1000, true, 0, 1500, false, {a20}, {10, 10}),
         "c1\t1001\t.\t" + del500 + "\t" + a20 +
             "\t60\t.\tSVTYPE=DEL;SVLEN=-480;AF=0.500;END=1500\tGT:AD\t0/1:10,10"},
        {"insertion", 30, called(0, 1000, true, 0, 1500, false, {a530}, {1, 19}),
         "c1\t1001\t.\t" + del500 + "\t" + a530 + "\t60\t.\tSVTYPE=INS;SVLEN=30;AF=0.950;END=1500\tGT:AD\t1/1:1,19"},
        {"insertion below min_sv_size", 40, called(0, 1000, true, 0, 1500, false, {a530}, {1, 19}), ""},
        {"translocation, forward first breakend", 40, called(0, 1000, true, 1, 300, true, {"GG"}, {5, 5}),
         "c1\t1001\t.\t" + f.c1.substr(999, 1) + "\t" + f.c1.substr(999, 1) +
             "GG]c2:300]\t60\t.\tSVTYPE=BND;SVLEN=1;AF=0.500;END=1001\tGT:AD\t0/1:5,5"},
        {"translocation, reverse first breakend", 40, called(0, 1000, false, 1, 300, false, {"GG"}, {5, 5}),
         "c1\t1001\t.\t" + f.c1.substr(1000, 1) + "\t[c2:300[GG" + f.c1.substr(1000, 1) +
             "\t60\t.\tSVTYPE=BND;SVLEN=1;AF=0.500;END=1001\tGT:AD\t0/1:5,5"},
        {"breakend at position 0", 40, called(0, 0, true, 1, 300, true, {"T"}, {5, 5}),
         "c1\t1\t.\tN\tNT]c2:300]\t60\t.\tSVTYPE=BND;SVLEN=0;AF=0.500;END=1\tGT:AD\t0/1:5,5"},
        {"no allele fraction reaches min_af", 40, called(0, 1000, true, 0, 1500, false, {a20}, {19, 1}), ""},
        {"depth below min_dp", 40, called(0, 1000, true, 0, 1500, false, {a20}, {0, 1}), ""},
        {"zero depths count as one", 40, called(0, 1000, true, 0, 1500, false, {a20}, {0, 0}), ""},
        {"not split", 40,
         [&] {
             SVCalledCandidate c = called(0, 1000, true, 0, 1500, false, {a20}, {10, 10});
             c.is_split = false;
             return c;
         }(),
         ""},
    };
    for (const Case& k : cases) {
        f.param.min_sv_size = k.minSvSize;
        const std::vector<std::string> lines = f.write({k.c});
        if (k.expected.empty())
            EXPECT_TRUE(lines.empty()) << k.what;
        else
            EXPECT_EQ(lines, std::vector<std::string>{k.expected}) << k.what;
    }
    // Depths 0,0 pass a min_dp of 1 when min_af is 0.
    f.param.min_af = 0;
    f.param.min_dp = 1;
    EXPECT_EQ(f.write({called(0, 1000, true, 0, 1500, false, {a20}, {0, 0})}).size(), 1u);
}

TEST(SvCallStage, LongSpansAndOrderOfConsensuses) {
    RecordFixture f;
    // Over a span of 15000 these give -1000 and +1000, equal in size but opposite in type. The
    // record must be a deletion whichever consensus comes first.
    const std::string s14(14000, 'A'), s16(16000, 'C');
    for (const auto& cons : {std::vector<std::string>{s14, s16}, std::vector<std::string>{s16, s14}}) {
        const std::vector<std::string> lines = f.write({called(0, 1000, true, 0, 16000, false, cons, {2, 4, 4})});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("SVTYPE=DEL;"), std::string::npos);
        EXPECT_NE(lines[0].find(";END=16000"), std::string::npos);
    }
}

// The two deepest passing alleles form the genotype, in index order: depths 3, 10, 7 give 1/2, and
// 5, 5, 5 fall back to 0/1. haps lists the haplotypes that support each allele. Mode 2 numbers
// them 0 and 1, mode 3 numbers them 1 and 2 and treats 0 as no haplotype. Phase fields appear only
// when both alleles have a usable haplotype, so {0} and {2} in mode 3 stay unphased.
TEST(SvCallStage, GenotypesAndPhasing) {
    RecordFixture f;
    const std::string a20(20, 'A'), a30(30, 'T');
    struct Case {
        const char* what;
        std::vector<std::string> cons;
        std::vector<int> ad;
        int mode;
        std::vector<std::vector<int>> haps;
        std::string sample;
    };
    const Case cases[] = {
        {"mode 2, alt haplotype 0", {a20}, {10, 10}, 2, {{1}, {0}}, "GT:AD:PID:PGT\t0/1:10,10:ps:1|0"},
        {"mode 2, ref haplotype 0", {a20}, {10, 10}, 2, {{0}, {1}}, "GT:AD:PID:PGT\t0/1:10,10:ps:0|1"},
        {"mode 3, below 1 carries none", {a20}, {10, 10}, 3, {{0}, {2}}, "GT:AD\t0/1:10,10"},
        {"mode 3", {a20}, {10, 10}, 3, {{0, 2}, {1}}, "GT:AD:PID:PGT\t0/1:10,10:ps:1|0"},
        {"unphased mode", {a20}, {10, 10}, 0, {{0}, {1}}, "GT:AD\t0/1:10,10"},
        {"three passing alleles", {a20, a30}, {3, 10, 7}, 0, {}, "GT:AD\t1/2:3,10,7"},
        {"three passing, ties to the smaller index", {a20, a30}, {5, 5, 5}, 0, {}, "GT:AD\t0/1:5,5,5"},
        {"two alts passing", {a20, a30}, {0, 10, 10}, 0, {}, "GT:AD\t1/2:0,10,10"},
    };
    for (const Case& k : cases) {
        SVCalledCandidate c = called(0, 1000, true, 0, 1500, false, k.cons, k.ad);
        c.phase_mode = k.mode;
        c.allele_haps = k.haps;
        c.phase_set = "ps";
        const std::vector<std::string> lines = f.write({c});
        ASSERT_EQ(lines.size(), 1u) << k.what;
        // The match starts at the FORMAT column, so the comparison covers it and the sample column
        // together, including the absence of phase fields.
        const size_t tab = lines[0].rfind("\tGT:AD");
        EXPECT_EQ(lines[0].substr(tab + 1), k.sample) << k.what;
    }
    // Debug runs name the cluster and sub ids.
    f.param.debug = 1;
    SVCalledCandidate c = called(0, 1000, true, 0, 1500, false, {a20}, {10, 10});
    c.cid = 30007;
    c.rid = 2;
    // Debug mode may print to stderr; the text is captured and dropped because only the record
    // matters here.
    testing::internal::CaptureStderr();
    const std::vector<std::string> lines = f.write({c});
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(";END=1500;CID=30007;RID=2\t"), std::string::npos);
}

TEST(SvCallStage, ContigIndexesOpenAndClose) {
    RecordFixture f;
    const std::string a20(20, 'A');
    // No contig has this index, so the check below also fails if write() never sets it.
    int open = -2;
    const std::vector<std::string> lines =
        f.write({called(0, 1000, true, 0, 1500, false, {a20}, {10, 10}),
                 called(1, 1000, true, 1, 1500, false, {a20}, {10, 10})},
                &open);
    ASSERT_EQ(lines.size(), 2u);
    // Moving on to c2 leaves contig 1 as the open one, which write() then finishes itself.
    EXPECT_EQ(open, 1);
    EXPECT_EQ(lines[1].substr(0, 8), "c2\t1001\t");
}

namespace {

// Reads copied from a random contig c1 of 5000 bases: n reads over
// [from, from + len).
struct RegionFixture {
    testutil::TempDir dir{"svregion"};
    std::string c1;
    // The header promises coordinate order, so a test that calls reads() more than once has to do
    // so with rising start positions.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:5000\n@RG\tID:g\tSM:s\n";
    SvContigTable contigs;
    std::unique_ptr<FAHandle> ref;
    std::unique_ptr<BAMHandle> input;
    // Borrowed pointers; input owns the handle and must live as long as the cache that reads
    // through it.
    std::vector<BAMHandle*> inputs;
    std::unique_ptr<ReadCache> cache;
    LongReadSV::Param param;
    // Runs on across calls to reads(), which keeps read names unique.
    int count = 0;

    RegionFixture() {
        std::mt19937 rng(9);
        for (int i = 0; i < 5000; ++i) c1 += "ACGT"[rng() % 4];
        const std::string fa = dir.write("ref.fa", ">c1\n" + c1 + "\n");
        EXPECT_EQ(system(("samtools faidx '" + fa + "'").c_str()), 0);
        ref = std::make_unique<FAHandle>(fa.c_str());
        ref->getContigs(contigs.contigs, contigs.index);
    }
    // The bases are copied from the reference and aligned as one match, so the reads show no
    // variant. SAM positions are 1-based, hence from + 1.
    void reads(int n, int from, int len) {
        for (int i = 0; i < n; ++i)
            sam += "r" + std::to_string(count++) + "\t0\tc1\t" + std::to_string(from + 1) + "\t60\t" +
                   std::to_string(len) + "M\t*\t0\t0\t" + c1.substr(size_t(from), size_t(len)) + "\t*\tRG:Z:g\n";
    }
    // Turns the collected text into an indexed BAM, so it must come after the last reads() call;
    // reads added later would not be seen.
    void open() {
        const std::string bam = dir.file("in.bam");
        bamtest::samToBam(sam, bam, false);
        ASSERT_EQ(system(("samtools index '" + bam + "'").c_str()), 0);
        input = openBamFile(bam.c_str(), nullptr, 1);
        inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs);
    }
    // The result and the debug text of a region call with last_loc given.
    std::pair<int, std::string> call(Locus start, Locus end, Locus lastLoc, size_t* records = nullptr) {
        // Caller and engine are new on each call, so last_loc is the only state carried in and a
        // test can choose it freely.
        SvCaller caller(param, ref.get(), contigs);
        SvCaller::Engine engine(caller, cache.get());
        engine.last_loc = lastLoc;
        std::deque<SVCalledCandidate> out;
        testing::internal::CaptureStderr();
        const int r = engine.callRegionBases(0, start, end, out);
        const std::string err = testing::internal::GetCapturedStderr();
        if (records) *records = out.size();
        // A successful call moves last_loc to the end of the widened window. The value 1300 fits
        // the region [1000, 1200) widened by 100, so any other region that succeeds would fail
        // here.
        if (r == 0) {
            EXPECT_EQ(engine.last_loc, 1300);
        }
        return {r, err};
    }
};

}  // namespace

// Result 1 means the window is refused, for its length, its depth or because it was already
// called; result 2 means too few reads; 0 means the call ran, even if it found nothing.
TEST(SvCallStage, RegionCallsRefuseLongDeepAndCalledWindows) {
    {
        RegionFixture f;
        f.reads(501, 500, 2000);
        f.open();
        f.param.debug = 2;
        // The window is 120001 bases long.
        EXPECT_EQ(f.call(1000, 121001, 0).first, 1);
        const auto deep = f.call(1000, 1200, 0);
        EXPECT_EQ(deep.first, 1);
        EXPECT_NE(deep.second.find("skip due to high depth 501\n"), std::string::npos);
    }
    RegionFixture f;
    f.reads(3, 500, 2000);
    f.open();
    f.param.debug = 2;
    // No activity: the window widens by 100 bases each way, to [900, 1300).
    const auto called = f.call(1000, 1200, 1300);
    EXPECT_EQ(called.first, 1);
    EXPECT_NE(called.second.find("s_ext=900 e_ext=1300\n"), std::string::npos) << called.second;
    EXPECT_NE(called.second.find("skip due to e_ext(1300) <= last_loc(1300)\n"), std::string::npos);
    // Starts at 1 so that the 0 expected below can only come from the call.
    size_t records = 1;
    // Here last_loc lies inside the window [900, 1300), so the start moves up to 1000 - 40 = 960,
    // keeping an overlap of 40 bases with what was called before, and the rest is called.
    const auto moved = f.call(1000, 1200, 1000, &records);
    EXPECT_EQ(moved.first, 0);
    EXPECT_NE(moved.second.find("adjust s_ext to last_loc(960)\n"), std::string::npos);
    // Reads equal to the reference carry no event.
    EXPECT_EQ(records, 0u);
    // Three reads cannot reach a depth of 4, which gives 2 rather than the 1 of a refused window.
    f.param.min_dp = 4;
    EXPECT_EQ(f.call(1000, 1200, 0).first, 2);
}
