// How the region callers walk a shard: the scan that lags behind the walk,
// the run's intervals a region is cut to, which shard owns a region piece,
// and the window of reference a piece is padded to. Shared by every engine
// that cuts active regions from a tracker.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/genome/Interval.h"

struct AlgoContext;
class ActiveRegionTracker;

// x - ext: a positive extension stops at 0, a negative one (a lead rather
// than a lag) at max(limit, x).
Locus lagBehind(Locus x, int32_t ext, Locus limit);

// The start of a shard's walk: the tracker reset to the begin of the shard's
// interval, and the scan window [windowBegin, windowEnd) widened from the
// shard by m = max(tracker margin, ext) before and 2 maxRegionSize + m after
// (within the contig).
void startShardWalk(const AlgoContext& ctx, ActiveRegionTracker& tracker, int32_t ext, int32_t maxRegionSize,
                    Locus contigLength, Locus& windowBegin, Locus& windowEnd);

// One step [a, b) of the walk scanned ext loci behind it: the first step of
// the shard also scans the window's head, the last one its tail.
template <class Scan>
void scanBehind(Locus a, Locus b, int32_t ext, Locus shardBegin, Locus shardEnd, Locus windowBegin,
                Locus windowEnd, Scan scan) {
    const Locus a1 = lagBehind(a, ext, windowEnd);
    const Locus b1 = lagBehind(b, ext, windowEnd);
    if (a == shardBegin && windowBegin < a1) scan(windowBegin, a1);
    scan(a1, b1);
    if (b == shardEnd && b1 < windowEnd) scan(b1, windowEnd);
}

// The intervals of the shard's contig up to and including the one the shard
// was cut from (the list is sorted and merged), clipped to contigLength; the
// shard's own interval without a list; none when the shard has no interval.
void shardTargets(const AlgoContext& ctx, Locus contigLength, std::vector<Interval>& out);

// The parts of region inside the targets, each cut into pieces of at most
// maxSize loci, appended in target order. onGrid: the cuts fall on the
// multiples of maxSize instead of every maxSize loci from the part's start,
// so that a piece's bounds do not follow where the walk or the shard began.
void clipToTargets(const std::vector<Interval>& targets, const Interval& region, int maxSize,
                   std::vector<Interval>& out, bool onGrid = false);

// The multiple of step at or below x (step < 1 counts as 1).
Locus gridFloor(Locus x, int32_t step);
// The multiple of step at or above x, at most limit.
Locus gridCeil(Locus x, int32_t step, Locus limit);

// Whether a region piece belongs to the shard [shardBegin, shardEnd): not
// ended at or before its begin, and begun before its end unless it directly
// continues the last piece [lastBegin, lastEnd) the shard took.
bool shardTakesRegion(const Interval& region, Locus shardBegin, Locus shardEnd, Locus lastBegin, Locus lastEnd);

// The reference window of a piece: widened by a positive extension, the
// piece itself for 0, shrunk at both ends by a negative one; always within
// [0, contigLength] and never ending before it begins.
Interval regionWindow(const Interval& region, int32_t extension, Locus contigLength);
