// The traversal schedule: the genome's regions cut into numbered shards,
// handed to walkers in traverse groups through one queue per walker (idle
// walkers steal), and the finished results kept in (group, seq) order for
// the merger. "NO_COOR" is cut first and merged last. The scheduler also
// holds the merger's memory budget and the run totals of the progress lines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoContext.h"
#include "readdata/genome/Interval.h"

struct DriverOptions;

// The intervals the execute stage works on, one per traverse group: with an
// interval list its intervals clipped to their contigs (in contig-list order;
// unknown contigs are reported and skipped), otherwise every contig whole,
// "NO_COOR" included. Names point at the contig list's names. An interval
// that ends past its contig is warned of where the list is read
// (loadDriverIntervals, which still knows its file and line); padding is
// kept for callers and not used.
std::vector<Interval> buildTraverseIntervals(const std::vector<Contig>& contigs,
                                             const IntervalMap* intervalMap, Locus padding = 0);

// Regions (shard-shaped records, seq 0) from the intervals: one per interval,
// or in sharded mode the intervals intersected with the shard ranges. False
// after printing "Discontinuity between shard %s and %s\n" when the ranges
// are not one unbroken stretch of the contig list.
bool buildRegions(const std::vector<Contig>& contigs, const std::vector<Interval>& intervals,
                  const IntervalMap* shardRanges, std::vector<Shard>& regions);

// Total bases of the regions (empty regions count 0).
uint64_t regionsLength(const std::vector<Shard>& regions);

bool isNoCoor(const char* contig);

class ShardScheduler {
public:
    ShardScheduler(int walkers, const DriverOptions& opts);
    virtual ~ShardScheduler() {}
    ShardScheduler(const ShardScheduler&) = delete;
    ShardScheduler& operator=(const ShardScheduler&) = delete;

    // A shard for the walker (-1: the earliest queued one of any walker), or
    // false when none is left anywhere. Takes the mutex.
    virtual bool nextShard(Shard& out, int walker);
    // Cuts the next shard; false when cutting is over. Mutex held.
    virtual bool cutShard(Shard& out) = 0;
    // Fills an (emptied) queue with the next traverse group; true when the
    // queue is not empty afterwards. Mutex held.
    virtual bool fillQueue(std::deque<Shard>& queue);

    std::mutex& mutex() { return mutex_; }
    // Observers for tests.
    const std::deque<Shard>& queue(int walker) const { return queues_[size_t(walker)]; }

protected:
    bool nextShardLocked(Shard& out, int walker);

    std::mutex mutex_;
    std::vector<std::deque<Shard>> queues_;
    unsigned short randState_[3] = {7919, 0, 0};
    int walkers_;
    int groupRefLen_;
    int groupRefGap_;
    int interPolicy_;
    int intraPolicy_;
    Shard pending_;  // contig null: none
};

// What a walker hands over with a finished shard.
struct ShardTotals {
    uint64_t user = 0;  // microseconds
    uint64_t sys = 0;
    uint64_t real = 0;
    uint32_t calls = 0;
    uint64_t reads = 0;
};

class Sharder : public ShardScheduler {
public:
    typedef std::vector<Algo::Result*> Results;

    Sharder(const std::vector<Shard>& regions, const DriverOptions& opts);
    ~Sharder() override;

    // The base choice with walker -1 while fewer than two walkers are active.
    bool nextShard(Shard& out, int walker) override;
    bool cutShard(Shard& out) override;

    // Walker side, one call per finished shard: charges the results to the
    // budget, adds the totals, prints the progress line when due, inserts the
    // results under (group, seq), advances the expected position, then waits
    // while this walker runs too far ahead of the merger.
    void finishShard(const Shard& shard, Results& results, const ShardTotals& totals);

    // Merger side: waits for results that are ready and takes them all, in
    // (group, seq) order; false when everything has been handed over.
    bool takeFinished(std::vector<Shard>& shards, std::vector<Results>& results);
    // Merger side, after merging one shard: releases its bytes from the
    // budget and wakes waiting walkers once both measures are at or below 80%.
    void releaseMerged(int64_t bytes);

    // Stands for "no result of this algo for this shard"; never merged.
    Algo::Result* placeholder() { return &placeholder_; }

    uint64_t totalBases() const { return totalBases_; }
    double startTime() const { return startTime_; }

    // Observers for tests (take the mutex themselves).
    std::pair<int, int> expectedPosition();
    int64_t memoryInUse();
    size_t waitingResults();
    int activeWalkers();

private:
    struct GroupRange {
        int first = 0;
        int end = -1;
    };
    struct Finished {
        Shard shard;
        Results results;
    };
    typedef std::map<std::pair<int, int>, Finished> FinishedMap;

    void closeAndOpenGroup(int group);
    void advanceExpected();
    // Progress shows the merge front, where every shard before is done, and
    // the share of the bases before it, so that its positions never go
    // backwards when shards finish out of order and its share is what the
    // position says is done (a shard done ahead of the front is not).
    void moveFront(const Shard& shard);
    void printProgress(uint64_t doneBefore);

    std::vector<Shard> regions_;
    uint32_t shardLength_;
    uint32_t capacity_;
    uint32_t capacity80_;
    uint64_t totalBases_ = 0;
    uint64_t basesDone_ = 0;  // bases of the shards before the front
    const char* frontContig_ = "";
    uint64_t frontPos_ = 0;
    int64_t memoryInUse_ = 0;
    int64_t memoryCapacity_;
    int64_t memoryCapacity80_;

    int current_ = -1;       // region being cut, -1 when cutting is over
    int noCoorStart_ = 0;    // start of the trailing "NO_COOR" run; 0: no second pass
    int passEnd_ = 0;
    int currentGroup_ = -1;
    int nextSeq_ = 0;
    uint64_t position_ = 0;  // in the current region

    int expectedGroup_ = -1;
    int expectedSeq_ = 0;
    std::vector<GroupRange> groupRanges_;
    std::vector<int> nextGroup_;  // group -> the next group that has regions, -1 after the last

    FinishedMap finished_;
    Algo::Result placeholder_;
    std::condition_variable mergerCv_;
    std::condition_variable walkerCv_;
    int activeWalkers_;
    ShardTotals totals_;
    double startTime_;
};
