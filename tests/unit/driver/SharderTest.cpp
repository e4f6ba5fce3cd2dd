/*
 * Checks how regions are cut into shards, handed to walkers and passed to the merger in order.
 * Plan turns contigs into traverse intervals and regions, and a Sharder built from them gives out
 * shards through nextShard or whole groups through fillQueue. finish plays a walker handing in its
 * result; takeSeqs plays the merger collecting what is ready, and releaseMerged then gives the
 * memory back. Tests set plan.opts before they build the Sharder, and shards point into the plan's
 * intervals, so the Plan must stay alive. Tests in which a walker has to wait use real threads.
 */
#include "driver/Sharder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "algo/algo/Algo.h"
#include "driver/DriverOptions.h"
#include "driver/Walker.h"

namespace {

// Also the shard length a DriverOptions starts with, which the worked example relies on.
const uint32_t kM = 1000000;

// The part of a Shard that the tests compare by value. Positions count from 0 with the end
// excluded. The pointers to intervals are left out and checked on their own.
struct Cut {
    std::string contig;
    Locus begin;
    Locus end;
    int group;
    int seq;
    bool operator==(const Cut& o) const {
        return std::tie(contig, begin, end, group, seq) == std::tie(o.contig, o.begin, o.end, o.group, o.seq);
    }
};

// Lets a failed comparison print a shard as, for example, "c1:0-1000000 g0 s1" instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Cut& c) {
    return os << c.contig << ":" << c.begin << "-" << c.end << " g" << c.group << " s" << c.seq;
}

Cut cutOf(const Shard& s) { return Cut{s.contig, s.begin, s.end, s.group, s.seq}; }

// Two contigs of 2.5 million and 700,000 bases, then the unmapped reads.
std::vector<Contig> twoContigs() {
    // The unmapped reads come last in the list with length 0, so they add nothing to the total of
    // 3200000 bases.
    return {Contig{"c1", 0, 2500000}, Contig{"c2", 0, 700000}, Contig{kNoCoorName, 0, 0}};
}

// A result that claims a size without holding that much memory, so a test can fill the memory
// budget with exact numbers.
class SizedResult : public Algo::Result {
public:
    explicit SizedResult(size_t bytes) : bytes(bytes) {}
    size_t size() const override { return bytes; }
    size_t bytes;
};

// Hands in one shard with a single result, as if one algo ran. The sharder holds the raw pointer
// until takeFinished gives it out. This call may block when the shard is ahead of the merger and
// other walkers are active.
void finish(Sharder& sharder, const Shard& s, size_t bytes = 1024) {
    Sharder::Results results{new SizedResult(bytes)};
    sharder.finishShard(s, results, ShardTotals());
}

// Takes one batch of finished shards and returns their seq numbers in merge order. -100 is no seq:
// it marks that takeFinished has reported the end.
std::vector<int> takeSeqs(Sharder& sharder) {
    std::vector<Shard> shards;
    std::vector<Sharder::Results> results;
    std::vector<int> seqs;
    if (!sharder.takeFinished(shards, results)) return {-100};
    for (size_t i = 0; i < shards.size(); ++i) {
        seqs.push_back(shards[i].seq);
        // takeFinished hands the results over to its caller, so they are deleted here, as a
        // merging algo would do.
        for (Algo::Result* r : results[i]) delete r;
    }
    return seqs;
}

// Everything a Sharder needs, built in order: contigs, the intervals over them, then the regions.
// opts is free to change until a Sharder is made from it.
struct Plan {
    std::vector<Contig> contigs;
    std::vector<Interval> intervals;
    std::vector<Shard> regions;
    DriverOptions opts;

    explicit Plan(std::vector<Contig> c, int threads = 1) : contigs(std::move(c)) {
        opts.threadCount = threads;
        // Uses the stored contigs, since the parameter has been moved from. A null interval map
        // means that each contig is traversed whole.
        intervals = buildTraverseIntervals(contigs, nullptr);
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_TRUE(buildRegions(contigs, intervals, nullptr, regions));
    }
};

class SharderTest : public ::testing::Test {
protected:
    // The level is global. Starting at 0 keeps progress lines out of stderr except where a test
    // raises it.
    void SetUp() override { g_progressLevel = 0; }
};

// The worked example: unmapped reads cut first and merged last.
TEST_F(SharderTest, CutsNoCoorFirstAndMergesItLast) {
    Plan plan(twoContigs());
    Sharder sharder(plan.regions, plan.opts);
    // The pair is the (group, seq) the merger waits for. Group 0 is merged first, but its first
    // seq is not known until something is cut: here NO_COOR takes seq 0, so c1 begins at 1.
    EXPECT_EQ(sharder.expectedPosition(), std::make_pair(0, -1));
    EXPECT_EQ(sharder.totalBases(), 3200000u);

    std::vector<Shard> shards;
    Shard s;
    while (sharder.nextShard(s, 0)) shards.push_back(s);
    std::vector<Cut> cuts;
    for (const Shard& x : shards) cuts.push_back(cutOf(x));
    const std::vector<Cut> expected = {
        {"NO_COOR", 0, 0, 2, 0},       {"c1", 0, 1 * kM, 0, 1},      {"c1", 1 * kM, 2 * kM, 0, 2},
        {"c1", 2 * kM, 2500000, 0, 3}, {"c2", 0, 700000, 1, 4},
    };
    EXPECT_EQ(cuts, expected);
    EXPECT_EQ(shards[1].source, &plan.intervals[0]);
    EXPECT_EQ(shards[4].source, &plan.intervals[1]);
    // Each shard knows the interval before its own: null for the first.
    EXPECT_EQ(shards[1].previous, nullptr);
    EXPECT_EQ(shards[2].previous, nullptr);
    EXPECT_EQ(shards[4].previous, &plan.intervals[0]);
    // The previous interval follows the order of the list, not of the cutting: NO_COOR is cut
    // first, yet the interval before it is c2's.
    EXPECT_EQ(shards[0].previous, &plan.intervals[1]);

    // Finished out of order; the merger sees 1, 2, 3, 4, 0.
    finish(sharder, shards[0]);
    finish(sharder, shards[1]);
    // Seq 0 is finished too, but it belongs to group 2 and is held back until groups 0 and 1 are
    // through.
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({1}));
    finish(sharder, shards[2]);
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({2}));
    finish(sharder, shards[4]);
    // Seq 4 being finished does not move the position past the missing seq 3.
    EXPECT_EQ(sharder.expectedPosition(), std::make_pair(0, 3));
    finish(sharder, shards[3]);
    // The position moves when shards finish, not when they are taken: nothing is left to wait for
    // although three shards have yet to be collected.
    EXPECT_EQ(sharder.expectedPosition().first, -1);
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({3, 4, 0}));
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({-100}));  // the end
}

// Progress names the merge front: shards that finish out of order never
// make its position go backwards.
TEST_F(SharderTest, ProgressPositionsNeverGoBackwards) {
    Plan plan(twoContigs());
    plan.opts.shardLength = 100000;
    Sharder sharder(plan.regions, plan.opts);
    std::vector<Shard> shards;
    Shard s;
    while (sharder.nextShard(s, 0)) shards.push_back(s);
    ASSERT_EQ(shards.size(), 33u);  // NO_COOR, 25 of c1, 7 of c2
    // Each genome shard finishes after the one behind it, pairwise swapped.
    std::vector<size_t> order{0};
    // Gives the order 0, 2, 1, 4, 3, up to 32, 31. The line after it adds the last shard when the
    // number of shards is even; with 33 it adds nothing.
    for (size_t i = 1; i + 1 < shards.size(); i += 2) order.insert(order.end(), {i + 1, i});
    if (order.size() < shards.size()) order.push_back(shards.size() - 1);
    // Raised after the cutting, so the captured text covers the finishing alone.
    g_progressLevel = 1;
    testing::internal::CaptureStderr();
    for (size_t i : order) finish(sharder, shards[i]);
    const std::string err = testing::internal::GetCapturedStderr();
    g_progressLevel = 0;
    EXPECT_EQ(takeSeqs(sharder).size(), shards.size());
    std::vector<std::pair<std::string, long>> at;
    std::vector<long> shares;
    // Reads lines of the form "progress 6@c1:200001," where the 9 skipped characters are the word
    // and its space.
    for (size_t p = err.find("progress "); p != std::string::npos; p = err.find("progress ", p + 1)) {
        const size_t a = err.find('@', p), colon = err.find(':', a), comma = err.find(',', colon);
        shares.push_back(std::stol(err.substr(p + 9, a - p - 9)));
        at.emplace_back(err.substr(a + 1, colon - a - 1), std::stol(err.substr(colon + 1, comma - colon - 1)));
    }
    // The front moves two shards (6.25 %) at a time: a line for each 5 %
    // step it reaches, at most one per step.
    ASSERT_EQ(at.size(), 16u) << err;
    for (size_t i = 1; i < at.size(); ++i) {
        // Positions start again at c2, so the contig is compared first: c2:100001 counts as later
        // than c1:2400001.
        EXPECT_LE(std::make_pair(at[i - 1].first == "c2", at[i - 1].second),
                  std::make_pair(at[i].first == "c2", at[i].second))
            << err;
        // Dividing by 5 gives the step a share lies in. The shares 6, 12, 18 and 25 lie in steps
        // 1, 2, 3 and 5, so a step may be skipped but never repeated.
        EXPECT_LT(shares[i - 1] / 5, shares[i] / 5) << err;
    }
    // Each share is that of the bases before the position shown.
    for (size_t i = 0; i < at.size(); ++i)
        EXPECT_EQ(shares[i], ((at[i].first == "c2" ? 2500000 : 0) + at[i].second - 1) * 100 / 3200000) << err;
    // The position counts from 1 and names the next base to merge, so the end shows as one past
    // c2's 700000 bases.
    EXPECT_EQ(at.back(), std::make_pair(std::string("c2"), 700001L));
    EXPECT_EQ(shares.back(), 100);
}

TEST_F(SharderTest, NoRegionEndsAtOnce) {
    Plan plan({});
    Sharder sharder(plan.regions, plan.opts);
    Shard s;
    EXPECT_FALSE(sharder.nextShard(s, 0));
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({-100}));
    EXPECT_EQ(sharder.totalBases(), 0u);
}

TEST_F(SharderTest, OnlyNoCoorIsOnePass) {
    Plan plan({Contig{kNoCoorName, 0, 0}});
    Sharder sharder(plan.regions, plan.opts);
    // With no genome region ahead of it, NO_COOR is group 0 and its seq 0 is known before the cut,
    // unlike in the worked example.
    EXPECT_EQ(sharder.expectedPosition(), std::make_pair(0, 0));
    Shard s;
    ASSERT_TRUE(sharder.nextShard(s, 0));
    EXPECT_EQ(cutOf(s), (Cut{"NO_COOR", 0, 0, 0, 0}));
    EXPECT_FALSE(sharder.nextShard(s, 0));
    finish(sharder, s);
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({0}));
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({-100}));
}

// A length that would wrap a 32-bit position still ends at the region's end.
TEST_F(SharderTest, LongShardLengthDoesNotWrap) {
    Plan plan({Contig{"c1", 0, 3000}});
    plan.opts.shardLength = 0xFFFFFFFFu;
    Sharder sharder(plan.regions, plan.opts);
    Shard s;
    ASSERT_TRUE(sharder.nextShard(s, 0));
    EXPECT_EQ(cutOf(s), (Cut{"c1", 0, 3000, 0, 0}));
    EXPECT_FALSE(sharder.nextShard(s, 0));
}

TEST_F(SharderTest, TraverseGroupsJoinCloseShardsOfOneContig) {
    Plan plan({Contig{"c1", 0, 2500000}});
    // The group could hold 3000000 bases, so the gap of 0 is what limits it. The second shard
    // begins at 1000000, where the first ends, and joins; the third begins at 2000000 and does
    // not.
    plan.opts.traverseGroupRefLen = 3000000;
    plan.opts.traverseGroupRefGap = 0;
    Sharder sharder(plan.regions, plan.opts);
    std::deque<Shard> q;
    ASSERT_TRUE(sharder.fillQueue(q));
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(cutOf(q[0]), (Cut{"c1", 0, 1 * kM, 0, 0}));
    EXPECT_EQ(cutOf(q[1]), (Cut{"c1", 1 * kM, 2 * kM, 0, 1}));
    // fillQueue replaces what the queue held: the two shards of the first group are gone although
    // the test never removed them.
    ASSERT_TRUE(sharder.fillQueue(q));  // the shard set aside
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(cutOf(q[0]), (Cut{"c1", 2 * kM, 2500000, 0, 2}));
    EXPECT_FALSE(sharder.fillQueue(q));
}

// The gap is measured from the end of the group's first shard, not from the
// previous shard: with gap 1 only the shard right after the first joins.
TEST_F(SharderTest, TraverseGroupGapCountsFromTheFirstShard) {
    Plan plan({Contig{"c1", 0, 500}});
    plan.opts.shardLength = 100;
    plan.opts.traverseGroupRefLen = 1000;
    plan.opts.traverseGroupRefGap = 1;
    Sharder sharder(plan.regions, plan.opts);
    std::vector<std::vector<int>> groups;
    std::deque<Shard> q;
    while (sharder.fillQueue(q)) {
        groups.emplace_back();
        for (const Shard& x : q) groups.back().push_back(x.seq);
    }
    // The first group starts with 0 to 100. The shard at 100 lies within the gap, but the one at
    // 200 is 100 bases from the first shard's end and opens the next group, even though it touches
    // its neighbour.
    EXPECT_EQ(groups, std::vector<std::vector<int>>({{0, 1}, {2, 3}, {4}}));
}

TEST_F(SharderTest, TraverseGroupStopsAtContigAndAtNoCoor) {
    Plan plan(twoContigs());
    // Limits far beyond both contigs leave the contig borders as the only reason for a group to
    // end.
    plan.opts.traverseGroupRefLen = 100 * kM;
    plan.opts.traverseGroupRefGap = 100 * kM;
    Sharder sharder(plan.regions, plan.opts);
    std::vector<size_t> sizes;
    std::deque<Shard> q;
    while (sharder.fillQueue(q)) sizes.push_back(q.size());
    // NO_COOR alone, then c1's three shards, then c2.
    EXPECT_EQ(sizes, std::vector<size_t>({1, 3, 1}));
}

// Walker 0 holds a group of five shards of c1, walker 1 the two of c2;
// walker 2 finds nothing to cut and steals by the policies.
TEST_F(SharderTest, StealPolicies) {
    struct Case {
        int inter;
        int intra;
        // What walker 2 gets. Walker 1's queue is the shortest and holds just seq 6, so the intra
        // policy makes no difference there. Walker 0's queue holds seq 1 to 4, so first and last
        // give different shards.
        Cut stolen;
    } cases[] = {
        {INTER_LEAST, INTRA_FIRST, {"c2", 100, 200, 1, 6}},
        {INTER_LEAST, INTRA_LAST, {"c2", 100, 200, 1, 6}},
        {INTER_MOST, INTRA_FIRST, {"c1", 100, 200, 0, 1}},
        {INTER_MOST, INTRA_LAST, {"c1", 400, 500, 0, 4}},
    };
    for (const Case& c : cases) {
        Plan plan({Contig{"c1", 0, 500}, Contig{"c2", 0, 200}}, 3);
        plan.opts.shardLength = 100;
        plan.opts.traverseGroupRefLen = 1000;
        plan.opts.traverseGroupRefGap = 1000;  // measured from the first shard's end
        plan.opts.interPolicy = c.inter;
        plan.opts.intraPolicy = c.intra;
        Sharder sharder(plan.regions, plan.opts);
        Shard s;
        ASSERT_TRUE(sharder.nextShard(s, 0));
        EXPECT_EQ(cutOf(s), (Cut{"c1", 0, 100, 0, 0}));
        ASSERT_TRUE(sharder.nextShard(s, 1));
        EXPECT_EQ(cutOf(s), (Cut{"c2", 0, 100, 1, 5}));
        // nextShard hands the first shard of a new group to the caller and leaves the rest in that
        // walker's queue: 4 of 5 here, 1 of 2 below.
        EXPECT_EQ(sharder.queue(0).size(), 4u);
        EXPECT_EQ(sharder.queue(1).size(), 1u);
        ASSERT_TRUE(sharder.nextShard(s, 2));
        EXPECT_EQ(cutOf(s), c.stolen) << "inter " << c.inter << " intra " << c.intra;
    }
}

// With fewer than two active walkers the one asking gets the earliest queued
// shard of any walker, the one the merger most likely waits for.
TEST_F(SharderTest, LoneActiveWalkerTakesEarliestQueuedShard) {
    Plan plan({Contig{"c1", 0, 300}, Contig{"c2", 0, 300}}, 2);
    plan.opts.shardLength = 100;
    plan.opts.traverseGroupRefLen = 1000;
    plan.opts.traverseGroupRefGap = 1000;
    // With a budget of 0, a finished shard of 1024 bytes ahead of the merger is enough to make its
    // walker wait.
    plan.opts.schedulerMemoryCapacity = 0;
    Sharder sharder(plan.regions, plan.opts);
    Shard s0, s1, s3;
    ASSERT_TRUE(sharder.nextShard(s0, 0));  // c1 group: 0 taken, 1 and 2 queued
    ASSERT_TRUE(sharder.nextShard(s1, 0));
    ASSERT_TRUE(sharder.nextShard(s3, 1));  // c2 group: 3 taken, 4 and 5 queued
    ASSERT_EQ(s1.seq, 1);
    ASSERT_EQ(s3.seq, 3);

    // The call blocks until the budget is free again, so it needs a thread of its own; the test
    // goes on to play the other walker and the merger.
    std::thread waiting([&] { finish(sharder, s1); });  // ahead of seq 0: waits
    while (sharder.activeWalkers() != 1) std::this_thread::yield();
    Shard s;
    // The loop above has seen the first walker go inactive, so this request surely comes from the
    // lone active one. Asked earlier, it could have been served from walker 1's own queue.
    ASSERT_TRUE(sharder.nextShard(s, 1));
    EXPECT_EQ(s.seq, 2);  // walker 0's queue, not its own seq 4

    finish(sharder, s0);
    // Seq 1 is handed over although its walker is still waiting: the result is stored before the
    // wait begins.
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({0, 1}));
    // 2 * 1024 bytes brings the use back to 0, which lets the waiting walker go. Without this call
    // the join below would never return.
    sharder.releaseMerged(2048);
    waiting.join();
    EXPECT_EQ(sharder.activeWalkers(), 2);
}

TEST_F(SharderTest, SingleWalkerNeverWaitsEvenWithNoCapacity) {
    Plan plan({Contig{"c1", 0, 3000}});
    plan.opts.shardLength = 1000;
    plan.opts.schedulerCapacity = 0;
    plan.opts.schedulerMemoryCapacity = 0;
    Sharder sharder(plan.regions, plan.opts);
    std::vector<Shard> shards;
    Shard s;
    while (sharder.nextShard(s, 0)) shards.push_back(s);
    ASSERT_EQ(shards.size(), 3u);
    finish(sharder, shards[2]);  // ahead of the merger, but alone
    finish(sharder, shards[1]);
    // Shards 2 and 1 are both stored while seq 0 is missing. Neither call blocked, since a single
    // walker that waited could never deliver the shard the merger needs.
    EXPECT_EQ(sharder.waitingResults(), 2u);
    finish(sharder, shards[0]);
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({0, 1, 2}));
    // Taking results does not free their share of the budget; it stays counted until
    // releaseMerged.
    EXPECT_EQ(sharder.memoryInUse(), 3 * 1024);
    sharder.releaseMerged(3 * 1024);
    EXPECT_EQ(sharder.memoryInUse(), 0);
}

// A walker ahead of the merger waits while the budget is spent and resumes
// only when the merger has brought it back to 80%.
TEST_F(SharderTest, WalkerAheadWaitsForTheBudget) {
    Plan plan({Contig{"c1", 0, 3000}}, 2);
    plan.opts.shardLength = 1000;
    plan.opts.schedulerMemoryCapacity = 100;
    Sharder sharder(plan.regions, plan.opts);
    Shard s0, s1, s2;
    ASSERT_TRUE(sharder.nextShard(s0, 0));
    ASSERT_TRUE(sharder.nextShard(s1, 0));
    ASSERT_TRUE(sharder.nextShard(s2, 0));
    ASSERT_EQ(s2.seq, 2);

    std::atomic<bool> returned{false};
    std::thread ahead([&] {
        finish(sharder, s2, 500);
        returned = true;
    });
    while (sharder.waitingResults() == 0) std::this_thread::yield();
    // The result is stored by now, so this pause gives a walker that wrongly does not wait the
    // time to return and set the flag.
    usleep(50000);
    EXPECT_FALSE(returned.load());  // 500 bytes > 100 with another walker active

    finish(sharder, s0, 500);  // the expected shard never waits
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({0}));
    // The use was 500 + 500 = 1000, and giving back 500 leaves 500. The walker resumes at 80% of
    // the budget of 100, which is 80.
    sharder.releaseMerged(500);  // 500 still held: above 80
    usleep(50000);
    EXPECT_FALSE(returned.load());

    // A size of 0 leaves the use at 500, so the release below brings it to exactly 0, under the
    // mark of 80.
    finish(sharder, s1, 0);
    EXPECT_EQ(takeSeqs(sharder), std::vector<int>({1, 2}));
    sharder.releaseMerged(500);
    ahead.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(sharder.activeWalkers(), 2);
    EXPECT_EQ(sharder.memoryInUse(), 0);
}

// ---------------------------------------------------------------------------

TEST(Regions, IntervalsAreClippedAndUnknownContigsReported) {
    std::vector<Contig> contigs = twoContigs();
    IntervalMap map;
    std::string text = "c2:600001-800000,zz:1-10,c1:2000001-3000000,c1:2600001-2700000";
    // parseInterval takes a writable buffer, hence the local string instead of a literal.
    ASSERT_TRUE(parseInterval(&text[0], map));
    testing::internal::CaptureStderr();
    std::vector<Interval> intervals = buildTraverseIntervals(contigs, &map);
    // An interval past its contig was warned of where it was read, with its
    // file and line (loadDriverIntervals): not a second time here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown contig zz, ignored\n");
    ASSERT_EQ(intervals.size(), 3u);
    // The result follows the order of the contig list, not of the text, in which c2 came first.
    EXPECT_STREQ(intervals[0].contig, "c1");
    EXPECT_EQ(intervals[0].contig, contigs[0].name);  // names are the contig list's
    EXPECT_EQ(intervals[0].start, 2000000u);
    EXPECT_EQ(intervals[0].end, 2500000u);
    // Wholly beyond the contig: an empty region that still yields one shard.
    EXPECT_EQ(intervals[1].start, 2600000u);
    // The end is cut back to the contig's length while the start stays, so the start lies after
    // the end. Code that takes end minus start must expect this.
    EXPECT_EQ(intervals[1].end, 2500000u);
    EXPECT_EQ(intervals[2].start, 600000u);
    EXPECT_EQ(intervals[2].end, 700000u);

    std::vector<Shard> regions;
    ASSERT_TRUE(buildRegions(contigs, intervals, nullptr, regions));
    // 500000 from c1 and 100000 from c2. A plain subtraction would make the empty region -100000,
    // or a huge number when unsigned.
    EXPECT_EQ(regionsLength(regions), 600000u);  // the empty region counts 0

    // These tests do not use the SharderTest fixture, so progress has to be silenced by hand.
    g_progressLevel = 0;
    DriverOptions opts;
    opts.threadCount = 1;
    Sharder sharder(regions, opts);
    std::vector<Cut> cuts;
    Shard s;
    while (sharder.nextShard(s, 0)) cuts.push_back(cutOf(s));
    const std::vector<Cut> expected = {
        {"c1", 2000000, 2500000, 0, 0}, {"c1", 2600000, 2500000, 1, 1}, {"c2", 600000, 700000, 2, 2}};
    EXPECT_EQ(cuts, expected);
}

TEST(Regions, ShardRangesIntersectTheIntervals) {
    std::vector<Contig> contigs = {Contig{"c1", 0, 1000}, Contig{"c2", 0, 500}, Contig{kNoCoorName, 0, 0}};
    IntervalMap intervalMap;
    std::string text = "c1:101-300,c1:501-900,c2:1-400";
    ASSERT_TRUE(parseInterval(&text[0], intervalMap));
    std::vector<Interval> intervals = buildTraverseIntervals(contigs, &intervalMap);
    IntervalMap ranges;
    std::string rangeText = "c1:201-600,c1:551-1000,c2:1-50";
    ASSERT_TRUE(parseInterval(&rangeText[0], ranges));
    std::vector<Shard> regions;
    ASSERT_TRUE(buildRegions(contigs, intervals, &ranges, regions));
    std::vector<Cut> cuts;
    for (const Shard& r : regions) cuts.push_back(cutOf(r));
    // The two c1 ranges overlap and act as 200 to 1000, so the interval 500 to 900 stays one
    // region instead of splitting at 550 or 600. Regions are numbered by group; seq is still 0
    // because it is given out at cutting. NO_COOR is outside the ranges and gets no region.
    const std::vector<Cut> expected = {{"c1", 200, 300, 0, 0}, {"c1", 500, 900, 1, 0}, {"c2", 0, 50, 2, 0}};
    EXPECT_EQ(cuts, expected);
}

TEST(Regions, ShardRangesMustBeOneStretch) {
    std::vector<Contig> contigs = {Contig{"c1", 0, 1000}, Contig{"c2", 0, 500}, Contig{"c3", 0, 500},
                                   Contig{kNoCoorName, 0, 0}};
    std::vector<Interval> intervals = buildTraverseIntervals(contigs, nullptr);
    struct Case {
        const char* ranges;
        // One stretch means that a range reaches its contig's end and the next begins at base 1 of
        // the next contig: c1:1-999 is one base short of 1000 and is refused. An end past the
        // contig, as in c2:1-5000, is accepted.
        const char* message;  // null: accepted
    } cases[] = {
        {"c1:1-1000,c2:1-5000", nullptr},
        {"c1,c2,c3", nullptr},
        {"c2:101-200", nullptr},
        {"c1:1-1000,c3:1-10", "Discontinuity between shard c1:1-1000 and c3:1-10\n"},
        {"c1:1-1000,c2:2-10", "Discontinuity between shard c1:1-1000 and c2:2-10\n"},
        {"c1:1-999,c2:1-10", "Discontinuity between shard c1:1-999 and c2:1-10\n"},
        {"c1:1-100,c1:201-300", "Discontinuity between shard c1:1-100 and c1:201-300\n"},
    };
    for (const Case& c : cases) {
        IntervalMap ranges;
        std::string text = c.ranges;
        ASSERT_TRUE(parseInterval(&text[0], ranges));
        std::vector<Shard> regions;
        if (c.message) {
            testing::internal::CaptureStderr();
            const bool ok = buildRegions(contigs, intervals, &ranges, regions);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.ranges;
            EXPECT_FALSE(ok) << c.ranges;
            // A refusal leaves no regions behind, not even those ahead of the break.
            EXPECT_TRUE(regions.empty()) << c.ranges;
        } else {
            EXPECT_TRUE(buildRegions(contigs, intervals, &ranges, regions)) << c.ranges;
            EXPECT_FALSE(regions.empty()) << c.ranges;
        }
    }
}

// ---------------------------------------------------------------------------

class MergeRecorder : public Algo {
public:
    MergeRecorder(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {}
    void merge(const Shard& shard, Algo::Result* result) override {
        // Called on the merger's thread. The test reads these members after joining that thread,
        // so they need no lock.
        order.emplace_back(shard.group, shard.seq);
        if (!result) ++nulls;
        // merge owns the result it is given. It may be null, and deleting null does nothing.
        delete result;
    }
    Algo::Engine* createEngine(const AlgoContext&) override { return nullptr; }
    std::vector<std::pair<int, int>> order;
    int nulls = 0;
};

// Many walkers finishing in scrambled order under a tight budget: the merger
// still gets every shard once, in (group, seq) order, and the budget drains.
TEST_F(SharderTest, MergerGetsEveryShardInOrderUnderBackPressure) {
    // The rows squeeze different limits: a budget of one byte, a capacity of no results, both
    // small with longer groups, and a single walker with neither capacity nor memory.
    struct Case {
        int threads;
        uint32_t capacity;
        int64_t memory;
        int inter;
        int intra;
        int groupLen;
    } cases[] = {
        {8, 1000000, 1, INTER_RANDOM, INTRA_LAST, 1},
        {8, 0, int64_t(6) << 30, INTER_LEAST, INTRA_FIRST, 1},
        {5, 3, 4096, INTER_MOST, INTRA_RANDOM, 5000},
        {1, 0, 0, INTER_RANDOM, INTRA_RANDOM, 1},
    };
    for (const Case& c : cases) {
        Plan plan({Contig{"c1", 0, 20000}, Contig{"c2", 0, 7000}, Contig{"c3", 0, 0}, Contig{kNoCoorName, 0, 0}},
                  c.threads);
        plan.opts.shardLength = 250;
        plan.opts.schedulerCapacity = c.capacity;
        plan.opts.schedulerMemoryCapacity = c.memory;
        plan.opts.interPolicy = c.inter;
        plan.opts.intraPolicy = c.intra;
        plan.opts.traverseGroupRefLen = c.groupLen;
        Sharder sharder(plan.regions, plan.opts);

        AlgoContext ctx;
        char name[] = "MergeRecorder";
        char* argv[] = {name, nullptr};
        MergeRecorder recorder(ctx, 1, argv);
        // The merger has to run beside the walkers: they block when the budget is spent, and only
        // merging frees it. Starting it after joining them could hang the test.
        std::thread merger(runMerger, &sharder, std::vector<Algo*>{&recorder});
        std::vector<std::thread> walkers;
        for (int w = 0; w < c.threads; ++w) {
            walkers.emplace_back([&sharder, w] {
                // A fixed seed for each walker repeats its delays and sizes from run to run; which
                // shard meets which delay still depends on the threads.
                std::mt19937 rng(unsigned(w) * 7919u + 1);
                Shard s;
                while (sharder.nextShard(s, w)) {
                    usleep(rng() % 300);
                    // Sizes run from 1000 to 1999 bytes. Every seventh shard carries no result, to
                    // show that a null still takes its place in the order.
                    Sharder::Results results{s.seq % 7 == 3 ? nullptr : new SizedResult(1000 + rng() % 1000)};
                    sharder.finishShard(s, results, ShardTotals());
                }
            });
        }
        // Walkers are joined first, as the merger ends only after the last shard is handed in.
        // Both joins come before the ASSERT below, which returns early, and destroying an unjoined
        // thread would end the process.
        for (auto& t : walkers) t.join();
        merger.join();

        // 80 + 28 + 1 (empty c3) + 1 (NO_COOR) shards; NO_COOR (seq 0) last.
        ASSERT_EQ(recorder.order.size(), 110u) << c.threads;
        EXPECT_TRUE(std::is_sorted(recorder.order.begin(), recorder.order.end()));
        // Groups follow the four contigs, so NO_COOR is group 3, with the seq 0 it got by being
        // cut first.
        EXPECT_EQ(recorder.order.back(), std::make_pair(3, 0));
        std::vector<int> seqs;
        for (const auto& p : recorder.order) seqs.push_back(p.second);
        std::sort(seqs.begin(), seqs.end());
        // The sorted numbers must be exactly 0 to 109, which rules out a shard merged twice as
        // well as one lost.
        for (int i = 0; i < 110; ++i) EXPECT_EQ(seqs[size_t(i)], i);
        // These are 3, 10, 17 and so on up to 108: (108 - 3) / 7 + 1 = 16.
        EXPECT_EQ(recorder.nulls, 16);  // seq % 7 == 3 for seq < 110
        EXPECT_EQ(sharder.memoryInUse(), 0);
        EXPECT_EQ(sharder.waitingResults(), 0u);
    }
}

}  // namespace
