/*
 * Takes the median by one of two routes. medianOfInts finds the extremes of the list, and these
 * with its length decide between a histogram and an in-place sort. Both routes use the same middle
 * ranks and the same rounding, so the choice changes the cost and the order of the caller's
 * vector, not the result.
 */
#include "algo/onco/stats/MedianOfInts.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace {
// Mean of two values rounded half up, without overflow.
int meanHalfUp(int a, int b) { return int((int64_t(a) + int64_t(b) + 1) / 2); }
}  // namespace

bool medianOfIntsCounts(size_t count, int minValue, int maxValue) {
    // A negative value would index below the histogram: such lists are sorted.
    return count > 1000 && minValue >= 0 && maxValue < 500000;
}

int medianOfIntsSorted(std::vector<int>& values) {
    assert(!values.empty());
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : meanHalfUp(values[n / 2 - 1], values[n / 2]);
}

int medianOfIntsCounted(const std::vector<int>& values, int maxValue) {
    assert(!values.empty() && maxValue >= 0);
    std::vector<uint32_t> counts(size_t(maxValue) + 1, 0);
    for (int v : values) ++counts[size_t(v)];
    const size_t n = values.size();
    // 0-based ranks of the middle value or values.
    const size_t hi = n / 2, lo = n % 2 ? hi : hi - 1;
    // seen is the number of values up to v. For {1, 1, 4, 6}, lo = 1 and hi = 2: v = 1 sets
    // loValue, v = 4 brings seen to 3, and the result is (1 + 4 + 1) / 2 = 3.
    size_t seen = 0;
    int loValue = -1;
    for (size_t v = 0; v < counts.size(); ++v) {
        seen += counts[v];
        if (loValue < 0 && seen > lo) loValue = int(v);
        if (seen > hi) return n % 2 ? int(v) : meanHalfUp(loValue, int(v));
    }
    assert(false && "histogram holds fewer values than the vector");
    return 0;
}

int medianOfInts(std::vector<int>& values) {
    if (values.empty()) return 0;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    if (medianOfIntsCounts(values.size(), *lo, *hi)) return medianOfIntsCounted(values, *hi);
    return medianOfIntsSorted(values);
}
