/*
 * Does the interval arithmetic of walking a shard. startShardWalk sets the scan window,
 * shardTargets supplies the intervals that clipToTargets cuts regions against, shardTakesRegion
 * settles which pieces the shard keeps, and regionWindow gives a piece its reference bounds. The
 * functions hold no state; the caller carries the last piece taken from one step to the next.
 */
#include "algo/vcall/ShardRegions.h"

#include <algorithm>
#include <map>

#include "algo/algo/AlgoContext.h"
#include "algo/vcalgo/ActiveRegionTracker.h"
#include "readdata/genome/IntervalList.h"

Locus lagBehind(Locus x, int32_t ext, Locus limit) {
    if (ext > 0) return x > Locus(ext) ? x - Locus(ext) : 0;
    // With ext = -50, x = 980 and limit = 1000, 1030 is held to 1000. An x already past the limit
    // stays where it is.
    return Locus(std::min<int64_t>(int64_t(x) - ext, std::max(limit, x)));
}

void startShardWalk(const AlgoContext& ctx, ActiveRegionTracker& tracker, int32_t ext, int32_t maxRegionSize,
                    Locus contigLength, Locus& windowBegin, Locus& windowEnd) {
    const Shard& shard = ctx.shard;
    const Interval* src = shard.source;
    tracker.reset(src && src->start <= shard.begin ? int(src->start) : 0);
    const Locus m = Locus(std::max(ext, tracker.margin()));
    windowBegin = shard.begin > m ? shard.begin - m : 0;
    windowEnd = Locus(std::min<int64_t>(contigLength, int64_t(shard.end) + 2 * int64_t(maxRegionSize) + m));
}

void shardTargets(const AlgoContext& ctx, Locus contigLength, std::vector<Interval>& out) {
    out.clear();
    const Interval* src = ctx.shard.source;
    if (!src) return;
    const IntervalList* list = ctx.intervals;
    if (!list) {
        out.push_back(*src);
        return;
    }
    auto it = list->contigIndex.find(ctx.shard.contig);
    if (it == list->contigIndex.end() || size_t(it->second) >= list->targets.size()) return;
    for (const auto& t : list->targets[size_t(it->second)]) {
        if (t.start > src->start) break;
        out.emplace_back(ctx.shard.contig, t.start, std::min(t.end, contigLength));
    }
}

void clipToTargets(const std::vector<Interval>& targets, const Interval& region, int maxSize,
                   std::vector<Interval>& out, bool onGrid) {
    const Locus step = Locus(std::max(maxSize, 1));
    for (const Interval& t : targets) {
        if (t.end <= region.start) continue;
        const Locus s0 = std::max(t.start, region.start), e = std::min(t.end, region.end);
        for (Locus s = s0; s < e;) {
            const Locus next = onGrid ? gridFloor(s, maxSize) + step : s + step;
            // On a grid of 300, [250, 700) becomes [250, 300), [300, 600) and [600, 700). The test
            // next > s catches a sum that wraps, and then the remainder is one piece.
            const Locus to = next > s && next < e ? next : e;
            out.emplace_back(region.contig, s, to);
            s = to;
        }
    }
}

Locus gridFloor(Locus x, int32_t step) {
    const Locus m = Locus(std::max(step, 1));
    return x - x % m;
}

Locus gridCeil(Locus x, int32_t step, Locus limit) {
    const uint64_t m = uint64_t(std::max(step, 1));
    // Computed in 64 bits because rounding up can pass the largest Locus. The result is the limit
    // itself when that comes first, multiple or not.
    const uint64_t up = (uint64_t(x) + m - 1) / m * m;
    return Locus(std::min<uint64_t>(up, limit));
}

bool shardTakesRegion(const Interval& region, Locus shardBegin, Locus shardEnd, Locus lastBegin, Locus lastEnd) {
    if (region.end <= shardBegin) return false;
    // For a shard ending at 1000 that took [950, 1100), the piece [1100, 1200) is taken too. The
    // one after it is not, since its predecessor began past the shard's end.
    return region.start < shardEnd || (region.start <= lastEnd && lastBegin < shardEnd && lastBegin < lastEnd);
}

Interval regionWindow(const Interval& region, int32_t extension, Locus contigLength) {
    const int64_t E = extension, L = contigLength;
    int64_t ws, we;
    if (E > 0) {
        ws = std::max<int64_t>(0, int64_t(region.start) - E);
        we = std::min<int64_t>(int64_t(region.end) + E, L);
    } else if (E == 0) {
        ws = std::min<int64_t>(region.start, L);
        we = std::min<int64_t>(region.end, L);
    } else {
        ws = std::min<int64_t>(int64_t(region.start) - E, L);
        we = int64_t(region.end) < -E ? 0 : int64_t(region.end) + E;
    }
    // Shrinking can cross over: [100, 120) with -15 gives 115 and 105, which becomes the empty
    // window [115, 115).
    return Interval(region.contig, Locus(ws), Locus(std::max(we, ws)));
}
