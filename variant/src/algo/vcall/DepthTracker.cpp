/*
 * Two queues hold numbers per position, entry i standing for position origin + i, and windowed
 * minimum, ratio and median queries read them. reset places the origin and the window, the setters
 * fill the queues, and advance drops what lies more than half a window behind. Both queues share
 * the one origin, so moving it must shorten both alike. The queries clamp their range to what is
 * held and give 0 when nothing is left.
 */
#include "algo/vcall/DepthTracker.h"

#include <algorithm>
#include <vector>

int DepthTracker::reset(unsigned start, int w) {
    const int h = w / 2;
    // With start 100 and w 20 the origin is 90; with start 5 it is 0, since 5 - 10 would wrap once
    // cast to unsigned.
    origin = h > 0 && start < unsigned(h) ? 0 : unsigned(int64_t(start) - h);
    window = w;
    depth.clear();
    count.clear();
    return h;
}

void DepthTracker::advance(unsigned pos) {
    const int64_t h = window / 2;
    if (int64_t(pos) < h) return;
    const int64_t np = int64_t(pos) - h;
    if (np <= int64_t(origin)) return;
    // For origin 90, window 20 and pos 150 the new origin is 140, so 50 entries go.
    const uint64_t drop = uint64_t(np - int64_t(origin));
    if (drop > depth.size()) {
        depth.clear();
        count.clear();
    } else {
        depth.erase(depth.begin(), depth.begin() + int64_t(drop));
        count.erase(count.begin(), count.begin() + int64_t(std::min<uint64_t>(drop, count.size())));
    }
    origin = uint32_t(np);
}

void DepthTracker::set(std::deque<int32_t>& q, unsigned begin, unsigned end, const int* values) {
    // Growing fills with zeros, so a gap between the old end and begin reads as 0; shrinking cuts
    // the positions from end on.
    q.resize(end > origin ? size_t(end - origin) : 0, 0);
    if (end <= begin) return;
    // Positions before the origin are no longer held: their values are
    // skipped rather than written in front of the queue.
    const unsigned from = std::max(begin, origin);
    for (unsigned p = from; p < end; ++p) q[p - origin] = values[p - begin];
}

void DepthTracker::setDepth(unsigned begin, unsigned end, const int* values) { set(depth, begin, end, values); }
void DepthTracker::setCount(unsigned begin, unsigned end, const int* values) { set(count, begin, end, values); }

int DepthTracker::minWindowDepth(unsigned begin, unsigned end) const {
    const int64_t n = int64_t(depth.size());
    if (window <= 0 || window >= n) return 0;
    const int64_t h = window / 2;
    const int64_t c1 = std::max<int64_t>(begin, int64_t(origin) + h);
    const int64_t c2 = std::min<int64_t>(end, int64_t(origin) + n - (window - h));
    if (!(c1 < c2)) return 0;
    int64_t base = c1 - h - int64_t(origin);
    int64_t sum = 0;
    for (int64_t k = 0; k < window; ++k) sum += depth[size_t(base + k)];
    int64_t best = sum;
    // Each step adds the entry that comes in and takes off the one that leaves; at c2 the window
    // ends on the last entry held.
    for (int64_t c = c1 + 1; c <= c2; ++c) {
        sum += depth[size_t(base + window)] - depth[size_t(base)];
        ++base;
        best = std::min(best, sum);
    }
    // A smallest sum of 9 over a window of 4 gives (9 + 3) / 4 = 3.
    return int((best + window - 1) / window);
}

uint64_t DepthTracker::meanRatio(unsigned begin, unsigned end) const {
    if (count.empty()) return 0;
    const uint64_t lo = std::max<uint64_t>(origin, begin);
    const uint64_t hi = std::min<uint64_t>(uint64_t(origin) + count.size(), end);
    if (lo >= hi) return 0;
    int64_t c = 0, d = 0;
    for (uint64_t p = lo; p < hi; ++p) {
        c += count[size_t(p - origin)];
        if (p - origin < depth.size()) d += depth[size_t(p - origin)];
    }
    if (d == 0) return 0;
    return uint64_t(c) / uint64_t(d);
}

int DepthTracker::medianDepth(unsigned begin, unsigned end) const {
    const uint64_t lo = std::max<uint64_t>(origin, begin);
    const uint64_t hi = std::min<uint64_t>(uint64_t(origin) + depth.size(), end);
    if (lo >= hi) return 0;
    // nth_element reorders its input, so it works on a copy and the queue keeps its position
    // order.
    std::vector<int32_t> v(depth.begin() + int64_t(lo - origin), depth.begin() + int64_t(hi - origin));
    std::nth_element(v.begin(), v.begin() + int64_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}
