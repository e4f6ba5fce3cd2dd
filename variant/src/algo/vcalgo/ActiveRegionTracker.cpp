/*
 * Spreads the probability of each locus over its neighbours and cuts the resulting profile into
 * regions. addProbs adds a window to the activity map and moves final forward, nextRegion consumes
 * loci below final from the front of the map, and finish releases the rest at the contig's end.
 * The calls go in that order after a reset for each contig, with windows in increasing position,
 * because loci below final are taken as settled.
 */
#include "algo/vcalgo/ActiveRegionTracker.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>

// The first kernel has the full width and serves to find the last distance whose weight still
// reaches minKernelValue; the second is cut there and normalised again. If no weight reaches it,
// the full width stays.
ActiveRegionTracker::ActiveRegionTracker(int maxHalfWidth, double sigma, double minKernelValue) {
    if (maxHalfWidth <= 0) return;
    buildKernel(maxHalfWidth, sigma);
    int j = maxHalfWidth;
    while (j >= 0 && kernel[size_t(j)] < minKernelValue) --j;
    if (j < 0) j = maxHalfWidth;
    buildKernel(j, sigma);
}

void ActiveRegionTracker::buildKernel(int n, double sigma) {
    kernel.assign(size_t(n) + 1, 0.0);
    double sum = 0;
    for (int j = 0; j <= n; ++j) {
        kernel[size_t(j)] = std::exp(-double(j) * double(j) / (2 * sigma * sigma)) / (sigma * 2.5066282746310002);
        // The centre counts once and the other distances twice, as the kernel stores one side;
        // after the division a value keeps its sum when spread.
        sum += j ? 2 * kernel[size_t(j)] : kernel[size_t(j)];
    }
    for (double& k : kernel) k /= sum;
}

int ActiveRegionTracker::margin() const {
    return kernel.empty() ? baseMargin : baseMargin + int(kernel.size()) - 1;
}

void ActiveRegionTracker::reset(int o) {
    origin = o;
    end = final = 0;
    activity.clear();
}

void ActiveRegionTracker::addValue(int locus, double value) {
    if (locus < 0) return;
    if (kernel.empty()) {
        activity[unsigned(locus)] += value;
        return;
    }
    const int n = int(kernel.size()) - 1;
    // Below the origin the smoothing starts at the origin itself.
    const int down = std::min(locus - origin, n);
    // With origin 100, locus 98 and n 5, down is -2 and the loop fills 100 to 103; a locus further
    // below the origin than n reaches nothing.
    if (-down > n) return;
    // consecutive loci: one search, then walk the map with hints
    auto it = activity.lower_bound(unsigned(locus - down));
    for (int i = -down; i <= n; ++i) {
        const unsigned l = unsigned(locus + i);
        if (it == activity.end() || it->first != l) it = activity.emplace_hint(it, l, 0.0);
        it->second += value * kernel[size_t(std::abs(i))];
        ++it;
    }
}

void ActiveRegionTracker::addProbs(int begin, unsigned e, const double* probs, const int* spans) {
    const int M = margin();
    const int n = kernel.empty() ? 0 : int(kernel.size()) - 1;
    for (int64_t i = 0; i < int64_t(e) - begin; ++i) {
        const double x = probs[i];
        if (!(x > 0)) continue;
        const int L = begin + int(i);
        if (!spans || spans[i] <= 0) {
            addValue(L, x);
            continue;
        }
        // Spread mode reaches the whole margin, the other mode the base
        // margin only. Loci already final are never touched again: a region
        // cut from them must not grow back.
        const int s = std::min(spans[i], spreadMode ? M : baseMargin);
        int lo = L - std::min(L, s);
        // Smoothing reaches n loci below the one added, so spreading may start no lower than final
        // + n.
        if (spreadMode && final > 0 && int64_t(lo) < int64_t(final) + n)
            lo = int(std::min<int64_t>(int64_t(final) + n, L));
        for (int l = lo; l <= L + s; ++l) addValue(l, x);
    }
    end = e;
    final = end >= unsigned(M) ? end - unsigned(M) : 0;
}

void ActiveRegionTracker::addProbsAndAdvance(unsigned begin, unsigned e, const double* probs) {
    addProbs(int(begin), e, probs, nullptr);
}

int ActiveRegionTracker::nextRegion(unsigned* rb, unsigned* re, unsigned minSize, unsigned maxSize) {
    const uint64_t F = final;
    const double T = threshold;
    if (F <= maxSize) {
        *rb = *re = 0;
        return 0;
    }
    *rb = *re = unsigned(F);
    auto it = activity.begin();
    while (it != activity.end() && it->first < F && it->second <= T) it = activity.erase(it);
    if (it == activity.end() || it->first >= F) return 0;
    const uint64_t s = it->first;
    *rb = unsigned(s);
    // A region waits until maxSize loci from its start are final, so that no later window can move
    // the place where it is cut.
    const uint64_t limit = s + maxSize;
    if (limit > F) {
        *re = unsigned(s);
        return 0;
    }
    uint64_t p = s + 1, cut = s, regionEnd = 0;
    double a1 = it->second, a2 = 0, best = DBL_MAX;
    auto nx = std::next(it);
    bool ended = false;
    while (p < limit && nx != activity.end()) {
        if (nx->first != p || nx->second <= T) {
            regionEnd = p;
            ended = true;
            break;
        }
        const double c = nx->second;
        // p - 1 is a valley; an equal later valley replaces an earlier one
        if (p >= s + minSize && a1 <= best && c >= a1 && a1 < a2) {
            // A cut at p keeps the valley p - 1 as the last locus of the region, and the test on
            // minSize keeps the part before the cut long enough.
            cut = p;
            best = a1;
        }
        ++p;
        a2 = a1;
        a1 = c;
        ++nx;
    }
    if (!ended) {
        if (nx != activity.end()) {
            if (cut > s) {
                if (nx->first == p && a1 <= best && nx->second >= a1 && a1 < a2) cut = p;
                regionEnd = cut;
            } else {
                regionEnd = limit;
            }
        } else {
            regionEnd = (p == limit && cut > s) ? cut : p;
        }
    }
    // Dropping the loci before the cut lets the rest of a long run open the next region: a run
    // from 1000 cut at 1200 goes on from 1200.
    activity.erase(activity.begin(), activity.lower_bound(unsigned(std::min<uint64_t>(regionEnd, UINT_MAX))));
    *re = unsigned(regionEnd);
    return 1;
}

void ActiveRegionTracker::finish(unsigned locus) {
    end = std::min(end, locus);
    activity.erase(activity.lower_bound(end), activity.end());
    final = UINT_MAX;
}
