/*
 * Turns contigs and interval lists into regions, cuts those into numbered shards and passes them
 * to walkers, then holds the finished results until the merger can take them in order. A shard
 * goes from cutShard through fillQueue into a walker's queue, out through nextShard, back through
 * finishShard and on to takeFinished; releaseMerged then returns its memory to the budget. One
 * mutex guards the queues, the cutting state, the expected position and the totals. Regions and
 * shards point into the interval vector and the contig names, which must outlive them.
 */
#include "driver/Sharder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/proc/CrashHandler.h"
#include "driver/DriverOptions.h"

bool isNoCoor(const char* contig) { return contig && strcmp(contig, kNoCoorName) == 0; }

std::vector<Interval> buildTraverseIntervals(const std::vector<Contig>& contigs,
                                             const IntervalMap* intervalMap, Locus padding) {
    std::vector<Interval> intervals;
    if (!intervalMap) {
        for (const Contig& c : contigs) intervals.emplace_back(c.name, 0, c.length);
        return intervals;
    }
    // Works on a copy: each contig found is erased from it, so what remains at the end are the
    // names the contig list lacks.
    IntervalMap left = *intervalMap;
    for (const Contig& c : contigs) {
        auto it = left.find(c.name);
        if (it == left.end()) continue;
        // An interval ending past the contig was warned of where it was read.
        for (const Interval& iv : it->second) intervals.emplace_back(c.name, iv.start, std::min<Locus>(iv.end, c.length));
        left.erase(it);
    }
    for (const auto& entry : left) fprintf(stderr, "Unknown contig %s, ignored\n", entry.first.c_str());
    return intervals;
}

namespace {

void reportDiscontinuity(const Interval& a, const Interval& b) {
    fprintf(stderr, "Discontinuity between shard %s and %s\n", a.toString().c_str(), b.toString().c_str());
}

// The group is the interval's index, so all regions cut from one interval share a group. source
// and previous point into the vector, which must not be resized or destroyed while regions or
// shards are in use.
Shard makeRegion(const std::vector<Interval>& intervals, size_t i, Locus begin, Locus end) {
    const Interval& iv = intervals[i];
    Shard r;
    r.contig = iv.contig;
    r.begin = begin;
    r.end = end;
    r.group = int(i);
    r.seq = 0;
    r.source = &iv;
    r.previous = i > 0 ? &intervals[i - 1] : nullptr;
    return r;
}

}  // namespace

bool buildRegions(const std::vector<Contig>& contigs, const std::vector<Interval>& intervals,
                  const IntervalMap* shardRanges, std::vector<Shard>& regions) {
    regions.clear();
    if (!shardRanges || shardRanges->empty()) {
        for (size_t i = 0; i < intervals.size(); ++i)
            regions.push_back(makeRegion(intervals, i, intervals[i].start, intervals[i].end));
        return true;
    }

    // Own copy whose intervals name their own map keys.
    IntervalMap ranges;
    for (const auto& entry : *shardRanges) {
        auto& v = ranges[entry.first];
        for (const Interval& iv : entry.second) v.emplace_back(nullptr, iv.start, iv.end);
    }
    for (auto& entry : ranges)
        for (Interval& iv : entry.second) iv.contig = entry.first.c_str();
    mergeIntervalMap(ranges);
    // A whole-contig range ends at the contig's end, also in messages; a
    // range given with an end past it is cut there, and said so.
    for (const Contig& c : contigs) {
        auto it = ranges.find(c.name);
        if (it == ranges.end()) continue;
        for (Interval& iv : it->second) {
            // An end of LOCUS_MAX stands for the whole contig and is cut without a warning. The
            // start is stored from 0 and printed from 1.
            if (iv.end != LOCUS_MAX && iv.end > c.length && !isNoCoor(c.name))
                fprintf(stderr, "Warning: --shard part %s:%llu-%llu ends past the end of contig %s (length %llu); only "
                        "the part within the contig is processed\n",
                        c.name, (unsigned long long)iv.start + 1, (unsigned long long)iv.end, c.name,
                        (unsigned long long)c.length);
            // The inner max keeps the end from falling below the start: on a contig of length 100,
            // the range 150-200 becomes the empty range 150-150 rather than 150-100.
            iv.end = std::min<Locus>(iv.end, std::max(c.length, iv.start));
        }
    }

    // The ranges must form one unbroken stretch of the contig list.
    int prevIndex = -1;
    const Interval* prevLast = nullptr;
    for (size_t i = 0; i < contigs.size(); ++i) {
        auto it = ranges.find(contigs[i].name);
        if (it == ranges.end() || it->second.empty()) continue;
        const auto& v = it->second;
        // Two ranges on different contigs join only when the contigs are neighbours in the list,
        // the first range reaches its contig's end and the second starts at 0. So chr1 from 500 to
        // its end followed by chr2 0-300 passes, while chr2 10-300 does not.
        if (prevIndex >= 0 &&
            (prevIndex + 1 != int(i) || prevLast->end < contigs[size_t(prevIndex)].length || v[0].start != 0)) {
            reportDiscontinuity(*prevLast, v[0]);
            return false;
        }
        // The ranges were merged above, so two still standing on one contig count as a break.
        if (v.size() > 1) {
            reportDiscontinuity(v[0], v[1]);
            return false;
        }
        prevIndex = int(i);
        prevLast = &v.back();
    }
    for (const auto& entry : ranges) {
        bool known = false;
        for (const Contig& c : contigs)
            if (entry.first == c.name) known = true;
        if (!known) fprintf(stderr, "Unknown contig %s, ignored\n", entry.first.c_str());
    }

    const char* current = nullptr;
    const std::vector<Interval>* rv = nullptr;
    size_t k = 0;
    for (size_t i = 0; i < intervals.size(); ++i) {
        const Interval& iv = intervals[i];
        // Names are compared by address, which works because the intervals of one contig share its
        // name pointer. k restarts only here: within a contig it just moves forward, so both
        // intervals and ranges must be in ascending order.
        if (iv.contig != current) {
            current = iv.contig;
            auto it = ranges.find(iv.contig);
            rv = it == ranges.end() ? nullptr : &it->second;
            k = 0;
        }
        if (!rv) continue;
        // Matched by name instead of by overlap: if this interval is empty, such as 0-0, the
        // overlap loop below would drop it and the unmapped reads would never be visited.
        if (isNoCoor(iv.contig)) {
            if (k < rv->size()) {
                const Interval& r = (*rv)[k];
                regions.push_back(makeRegion(intervals, i, std::max(iv.start, r.start), std::min(iv.end, r.end)));
            }
            continue;
        }
        while (k < rv->size() && (*rv)[k].end <= iv.start) ++k;
        while (k < rv->size() && (*rv)[k].start < iv.end) {
            const Interval& r = (*rv)[k];
            regions.push_back(makeRegion(intervals, i, std::max(iv.start, r.start), std::min(iv.end, r.end)));
            // A range that reaches beyond this interval is kept for the next one. With the range
            // 100-500 and the intervals 50-200 and 300-400, k stays put after the first, and the
            // regions are 100-200 and 300-400.
            if (r.end <= iv.end)
                ++k;
            else
                break;
        }
    }
    return true;
}

uint64_t regionsLength(const std::vector<Shard>& regions) {
    uint64_t total = 0;
    // The test also protects the sum from an inverted region, which arises when an interval starts
    // past the end its contig was clipped to.
    for (const Shard& r : regions)
        if (r.begin < r.end) total += r.end - r.begin;
    return total;
}

// ---------------------------------------------------------------------------

ShardScheduler::ShardScheduler(int walkers, const DriverOptions& opts)
    : queues_(size_t(std::max(walkers, 1))),
      walkers_(std::max(walkers, 1)),
      groupRefLen_(opts.traverseGroupRefLen),
      groupRefGap_(opts.traverseGroupRefGap),
      interPolicy_(opts.interPolicy),
      intraPolicy_(opts.intraPolicy) {}

bool ShardScheduler::nextShard(Shard& out, int walker) {
    std::lock_guard<std::mutex> lk(mutex_);
    return nextShardLocked(out, walker);
}

bool ShardScheduler::nextShardLocked(Shard& out, int walker) {
    size_t chosen = 0;
    // Each queue is in ascending seq order, so comparing the fronts finds the earliest queued
    // shard. When all queues are empty, queue 0 stays chosen and is filled below.
    if (walker < 0) {
        int bestSeq = INT_MAX;
        for (size_t i = 0; i < queues_.size(); ++i) {
            if (!queues_[i].empty() && queues_[i].front().seq < bestSeq) {
                bestSeq = queues_[i].front().seq;
                chosen = i;
            }
        }
    } else {
        chosen = size_t(walker) % queues_.size();
    }
    std::deque<Shard>& q = queues_[chosen];
    // A walker steals only when its own queue is empty and nothing is left to cut, so uncut work
    // is always preferred to another walker's.
    if (q.empty() && !fillQueue(q)) {
        // Nothing left to cut: steal from another queue.
        std::vector<size_t> candidates;
        for (size_t i = 0; i < queues_.size(); ++i)
            if (!queues_[i].empty()) candidates.push_back(i);
        if (candidates.empty()) return false;
        size_t victim = candidates[0];
        // The strict comparisons give ties to the lowest queue index. The random choices draw from
        // randState_, which the mutex protects, and nrand48 never returns a negative number, so
        // the remainder is a valid index.
        if (interPolicy_ == INTER_LEAST) {
            for (size_t i : candidates)
                if (queues_[i].size() < queues_[victim].size()) victim = i;
        } else if (interPolicy_ == INTER_MOST) {
            for (size_t i : candidates)
                if (queues_[i].size() > queues_[victim].size()) victim = i;
        } else {
            victim = candidates[size_t(nrand48(randState_)) % candidates.size()];
        }
        std::deque<Shard>& vq = queues_[victim];
        if (intraPolicy_ == INTRA_FIRST) {
            out = vq.front();
            vq.pop_front();
        } else if (intraPolicy_ == INTRA_LAST) {
            out = vq.back();
            vq.pop_back();
        } else {
            size_t at = size_t(nrand48(randState_)) % vq.size();
            out = vq[at];
            vq.erase(vq.begin() + long(at));
        }
        return true;
    }
    out = q.front();
    q.pop_front();
    return true;
}

bool ShardScheduler::fillQueue(std::deque<Shard>& queue) {
    queue.clear();
    Shard s;
    // The shard left over from the previous fill must go first: it already has its number, and if
    // it were lost the merger would wait for it forever.
    if (pending_.contig) {
        s = pending_;
        pending_.contig = nullptr;
    } else if (!cutShard(s)) {
        return !queue.empty();
    }
    queue.push_back(s);
    const char* contig = s.contig;
    const int64_t firstBegin = s.begin;
    const int64_t firstEnd = s.end;
    int64_t span = firstEnd - firstBegin;
    for (;;) {
        // The length is tested before another shard is cut, so a group always keeps its first
        // shard, even with a limit of 0. With a limit of 1000 and a first shard of 1000 bases the
        // group is complete at once. An unmapped shard always stands alone.
        if (int64_t(groupRefLen_) <= span || isNoCoor(queue.back().contig)) return true;
        Shard next;
        if (!cutShard(next)) return true;
        if (next.contig == contig && int64_t(next.begin) - firstEnd <= int64_t(groupRefGap_)) {
            queue.push_back(next);
            span = int64_t(next.end) - firstBegin;
        } else {
            // One slot is enough, because every fill empties it before cutting anything new.
            pending_ = next;
            return true;
        }
    }
}

// ---------------------------------------------------------------------------

Sharder::Sharder(const std::vector<Shard>& regions, const DriverOptions& opts)
    : ShardScheduler(opts.threadCount, opts),
      regions_(regions),
      shardLength_(opts.shardLength ? opts.shardLength : 1),
      capacity_(opts.schedulerCapacity),
      capacity80_(uint32_t(double(opts.schedulerCapacity) * 0.8)),
      memoryCapacity_(opts.schedulerMemoryCapacity),
      memoryCapacity80_(int64_t(double(opts.schedulerMemoryCapacity) * 0.8)),
      activeWalkers_(std::max(opts.threadCount, 1)) {
    // With no regions the defaults stay: current_ and expectedGroup_ are both -1, so cutShard and
    // takeFinished return false at once.
    if (!regions_.empty()) {
        const int n = int(regions_.size());
        int trailing = n;
        while (trailing > 0 && isNoCoor(regions_[size_t(trailing - 1)].contig)) --trailing;
        int start = 0;
        // For the regions chr1, chr2 and NO_COOR, trailing is 2: cutting starts at region 2 and
        // then goes back for 0 and 1. With only unmapped regions, or none, a single pass from 0 is
        // enough.
        if (trailing < n && trailing > 0) {
            // Unmapped reads first, so their long tail overlaps the genome.
            start = trailing;
            noCoorStart_ = trailing;
            // The first genome shard's number is unknown until the unmapped ones are cut. Until
            // then -1 matches no finished shard and keeps finishShard from making walkers wait.
            expectedSeq_ = -1;
        } else {
            noCoorStart_ = 0;
            expectedSeq_ = 0;
        }
        passEnd_ = n;
        current_ = start;
        position_ = regions_[size_t(start)].begin;
        currentGroup_ = regions_[size_t(start)].group;
        expectedGroup_ = regions_[0].group;
        frontContig_ = regions_[0].contig;
        frontPos_ = regions_[0].begin;

        int maxGroup = 0;
        for (const Shard& r : regions_) maxGroup = std::max(maxGroup, r.group);
        groupRanges_.assign(size_t(maxGroup) + 1, GroupRange());
        nextGroup_.assign(size_t(maxGroup) + 1, -1);
        int prev = -1;
        for (const Shard& r : regions_) {
            // Groups may have gaps, since an interval outside the shard ranges gets no region.
            // With regions in groups 0 and 2 only, nextGroup_[0] is 2 and nextGroup_[2] stays -1.
            if (r.group != prev && prev >= 0) nextGroup_[size_t(prev)] = r.group;
            prev = r.group;
        }
    }
    totalBases_ = regionsLength(regions_);
    startTime_ = currentTimeSeconds();
}

Sharder::~Sharder() {}

bool Sharder::nextShard(Shard& out, int walker) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Walkers waiting in finishShard do not count as active, so the last one running takes the
    // earliest queued shard, which may be the one the others are waiting for.
    return nextShardLocked(out, activeWalkers_ < 2 ? -1 : walker);
}

// A group's numbers form the half-open range from first to end. This is called while the last
// shard of the old group is being cut, before any walker holds it, so the end is known by the time
// that shard finishes. Several regions of one group share a single range.
void Sharder::closeAndOpenGroup(int group) {
    if (group == currentGroup_) return;
    groupRanges_[size_t(currentGroup_)].end = nextSeq_;
    currentGroup_ = group;
    groupRanges_[size_t(group)].first = nextSeq_;
}

bool Sharder::cutShard(Shard& out) {
    if (current_ < 0) return false;
    const Shard& region = regions_[size_t(current_)];
    out = region;
    out.begin = Locus(position_);
    out.seq = nextSeq_++;
    // 64-bit so that a long shard length cannot wrap past the region's end.
    uint64_t end = position_ + shardLength_;
    // A region 0-2500 with shard length 1000 gives 0-1000, 1000-2000 and 2000-2500. An end that
    // exactly meets the region's end falls through, so no empty shard follows; an empty region
    // still gives one empty shard.
    if (end < region.end) {
        out.end = Locus(end);
        position_ = end;
        return true;
    }
    out.end = region.end;
    if (current_ + 1 < passEnd_) {
        ++current_;
        position_ = regions_[size_t(current_)].begin;
        closeAndOpenGroup(regions_[size_t(current_)].group);
        return true;
    }
    // No second pass remains. The last group is closed here, as no later region will do it.
    if (noCoorStart_ == 0) {
        current_ = -1;
        groupRanges_[size_t(currentGroup_)].end = nextSeq_;
        mergerCv_.notify_one();
        return true;
    }
    // The unmapped reads are cut; now the genome.
    current_ = 0;
    // The second pass stops where the unmapped run began. Clearing noCoorStart_ makes the end of
    // this pass the end of all cutting.
    passEnd_ = noCoorStart_;
    noCoorStart_ = 0;
    position_ = regions_[0].begin;
    closeAndOpenGroup(regions_[0].group);
    expectedGroup_ = currentGroup_;
    // If the unmapped reads took number 0, the genome starts at 1 and is expected first. Their
    // group comes last, so the expected number later drops back to 0; this is why results are
    // ordered by group before number.
    expectedSeq_ = groupRanges_[size_t(currentGroup_)].first;
    return true;
}

void Sharder::advanceExpected() {
    ++expectedSeq_;
    // An open group has end -1, which cannot match. After the last group expectedGroup_ becomes
    // -1, meaning that everything has finished.
    if (expectedSeq_ == groupRanges_[size_t(expectedGroup_)].end) {
        int next = nextGroup_[size_t(expectedGroup_)];
        expectedGroup_ = next;
        if (next >= 0) expectedSeq_ = groupRanges_[size_t(next)].first;
    }
}

void Sharder::moveFront(const Shard& shard) {
    // The unmapped reads have no position: the front stays where it was.
    if (shard.begin >= shard.end) return;
    frontContig_ = shard.contig;
    frontPos_ = shard.end;
    basesDone_ += shard.end - shard.begin;
}

void Sharder::printProgress(uint64_t doneBefore) {
    if (totalBases_ == 0) return;
    uint64_t before = doneBefore * 100 / totalBases_;
    uint64_t after = basesDone_ * 100 / totalBases_;
    // Prints only when a multiple of 5% is crossed: going from 4% to 6% prints, from 6% to 9% does
    // not. It also means after is at least 5 in the division below.
    if (after / 5 <= before / 5) return;
    double elapsed = currentTimeSeconds() - startTime_;
    // Assumes a steady pace: 10 s spent on 20% gives 10 / 20 * 80 = 40 s remaining.
    double remaining = elapsed / double(after) * double(100 - after);
    fprintf(stderr,
            "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, sys "
            "%.1fs, output queue size %d\n",
            int(after), frontContig_, int(frontPos_ + 1), elapsed, remaining, int(getPeakRss() >> 20),
            double(totals_.user) / 1000000, double(totals_.sys) / 1000000, int(finished_.size()));
}

void Sharder::finishShard(const Shard& shard, Results& results, const ShardTotals& totals) {
    std::unique_lock<std::mutex> lk(mutex_);
    // From here until the end of the call this walker is not active, which both the wait below and
    // nextShard depend on.
    --activeWalkers_;
    for (Algo::Result* r : results)
        if (r && r != &placeholder_) memoryInUse_ += int64_t(r->size());
    totals_.user += totals.user;
    totals_.sys += totals.sys;
    totals_.real += totals.real;
    totals_.calls += totals.calls;
    totals_.reads += totals.reads;
    const uint64_t doneBefore = basesDone_;

    const std::pair<int, int> key(shard.group, shard.seq);
    auto it = finished_.emplace(key, Finished{shard, std::move(results)}).first;
    results.clear();
    // Only the expected shard can move the position, and it takes along the later ones that were
    // waiting for it. With (0,4), (0,5) and (0,7) stored, finishing (0,3) moves the position to
    // (0,6), so the merger gets 3, 4 and 5 while 7 stays.
    if (expectedGroup_ >= 0 && key == std::make_pair(expectedGroup_, expectedSeq_)) {
        advanceExpected();
        moveFront(it->second.shard);
        for (++it; it != finished_.end() && expectedGroup_ >= 0; ++it) {
            std::pair<int, int> expected(expectedGroup_, expectedSeq_);
            if (it->first < expected) continue;
            if (expected < it->first) break;
            advanceExpected();
            moveFront(it->second.shard);
        }
        mergerCv_.notify_one();
    }
    if (g_progressLevel >= 1) printProgress(doneBefore);

    // Back-pressure: a walker running ahead of the merger waits for the
    // budget, unless it is the only one left working or holds no later shard.
    while (activeWalkers_ > 0 && expectedSeq_ >= 0 && shard.seq > expectedSeq_ &&
           (finished_.size() > capacity_ || memoryInUse_ > memoryCapacity_)) {
        // The wait gives up the mutex, so the merger and other walkers can go on, and the
        // condition is tested again after each wake.
        walkerCv_.wait(lk);
        if (activeWalkers_ == 0) break;
    }
    ++activeWalkers_;
}

bool Sharder::takeFinished(std::vector<Shard>& shards, std::vector<Results>& results) {
    shards.clear();
    results.clear();
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        auto it = finished_.begin();
        // Everything before the expected position is complete and sorted, so it can leave in map
        // order. Erasing an entry lowers the result count at once, but its bytes stay charged
        // until releaseMerged.
        while (it != finished_.end() &&
               (expectedGroup_ < 0 || it->first < std::make_pair(expectedGroup_, expectedSeq_))) {
            shards.push_back(it->second.shard);
            results.push_back(std::move(it->second.results));
            it = finished_.erase(it);
        }
        if (!shards.empty()) return true;
        // Both tests are needed: cutting can be over while walkers still hold shards that have not
        // finished.
        if (current_ < 0 && expectedGroup_ < 0) return false;
        mergerCv_.wait(lk);
    }
}

void Sharder::releaseMerged(int64_t bytes) {
    std::lock_guard<std::mutex> lk(mutex_);
    memoryInUse_ -= bytes;
    // The gap between the two limits avoids waking walkers for a single free slot: with a capacity
    // of 10 they start to wait at 11 stored results and are woken at 8 or fewer.
    if (finished_.size() <= capacity80_ && memoryInUse_ <= memoryCapacity80_) walkerCv_.notify_all();
}

std::pair<int, int> Sharder::expectedPosition() {
    // Both values are read under one lock, so a group is never paired with another group's number.
    std::lock_guard<std::mutex> lk(mutex_);
    return {expectedGroup_, expectedSeq_};
}

int64_t Sharder::memoryInUse() {
    std::lock_guard<std::mutex> lk(mutex_);
    return memoryInUse_;
}

size_t Sharder::waitingResults() {
    std::lock_guard<std::mutex> lk(mutex_);
    return finished_.size();
}

int Sharder::activeWalkers() {
    std::lock_guard<std::mutex> lk(mutex_);
    return activeWalkers_;
}
