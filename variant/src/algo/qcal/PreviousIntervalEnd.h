// Where the reads of an interval's first shard may start: the end of the
// interval before it on the same contig, so that reads starting in the gap
// between two intervals are taken by exactly one shard.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/genome/Locus.h"

class IntervalList;

class PreviousIntervalEnd {
public:
    // Takes the spans of the run's intervals (none when null).
    void load(const IntervalList* intervals);
    // The end of the interval before the one starting at start on contig, 0
    // when there is none.
    Locus operator()(const char* contig, Locus start) const;

private:
    // Per contig, the sorted [start, end) of the interval list.
    std::map<std::string, std::vector<std::pair<Locus, Locus>>, std::less<>> spans_;
};
