/*
 * Counts values into bins that grow on demand and merges such counts bin by bin.
 */
#include "algo/demo/LocusStat.h"

#include <algorithm>
#include <cassert>
#include <cmath>

Histogram& Histogram::operator+=(const Histogram& a) {
    assert(a.min == min && a.binsize == binsize);
    if (a.bins.size() > bins.size()) bins.resize(a.bins.size(), 0);
    for (size_t i = 0; i < a.bins.size(); ++i) bins[i] += a.bins[i];
    max = std::max(max, a.max);
    return *this;
}

int Histogram::add(double x) {
    max = std::max(max, x);
    // Rounds up: with min 0 and binsize 0.5, 0.7 gives ceil(1.4) = 2, the bin for 1.0. Only the
    // index is capped at upper; max is not.
    double idx = std::ceil((std::min(x, upper) - min) / binsize);
    size_t i = idx > 0 ? size_t(idx) : 0;
    if (i >= bins.size()) bins.resize(i + 1, 0);
    return ++bins[i];
}

void Histogram::reset() {
    bins.clear();
    max = min;
}
