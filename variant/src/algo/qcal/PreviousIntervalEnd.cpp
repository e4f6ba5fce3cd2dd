/*
 * Keeps the sorted interval spans of each contig and finds by binary search where the interval
 * before a given start ends.
 */
#include "algo/qcal/PreviousIntervalEnd.h"

#include <algorithm>

#include "readdata/genome/IntervalList.h"

void PreviousIntervalEnd::load(const IntervalList* intervals) {
    spans_.clear();
    if (!intervals) return;
    IntervalMap map;
    intervals->getIntervalMap(map);
    for (const auto& entry : map) {
        auto& spans = spans_[entry.first];
        for (const Interval& iv : entry.second) spans.emplace_back(iv.start, iv.end);
        std::sort(spans.begin(), spans.end());
    }
}

Locus PreviousIntervalEnd::operator()(const char* contig, Locus start) const {
    if (!contig) return 0;
    auto it = spans_.find(contig);
    if (it == spans_.end()) return 0;
    const auto& spans = it->second;
    // The span before pos is the last one beginning before start: with [100,200) and [300,400),
    // start 300 gives 200. An overlapping end is capped at start.
    auto pos = std::lower_bound(spans.begin(), spans.end(), std::make_pair(start, Locus(0)));
    if (pos == spans.begin()) return 0;
    return std::min(std::prev(pos)->second, start);
}
