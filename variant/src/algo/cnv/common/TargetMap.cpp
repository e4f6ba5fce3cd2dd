/*
 * Turns a target list or the contig lengths into a table of intervals per contig. buildTargetMap
 * works on the caller's list in place, so the padding stays in it afterwards; checkTargetMap then
 * inspects the finished table and changes nothing.
 */
#include "algo/cnv/common/TargetMap.h"

#include "base/Exception.h"

namespace cnv {

bool buildTargetMap(IntervalList& list, int padding, int minSplit, TargetMap& out) {
    list.pad(padding);
    if (minSplit < 0) {
        list.splitOverlaps();
    } else {
        list.sortAndMerge();
        list.splitLargeTargets(size_t(minSplit));
    }
    return list.getTargetMap(out);
}

void checkTargetMap(const TargetMap& map) {
    for (const auto& kv : map) {
        // Restarts for each contig, so neighbours are compared within one contig. Targets that
        // merely touch pass, since start may equal the previous end.
        const IntervalList::Target* prev = nullptr;
        for (const IntervalList::Target& t : kv.second) {
            if (t.start >= t.end)
                throw InvalidArgument(targetMessage("Error: Invalid input bed file with invalid intervals at target %s "
                                                   "(start: %u, end: %u), after padding and removing overlaps.",
                                                   t.name.c_str(), t.start, t.end));
            if (prev && t.start < prev->end)
                throw InvalidArgument(targetMessage("Error: Invalid input bed file with overlapping intervals between "
                                                   "target %s ending at %u and %s staring at %u.",
                                                   prev->name.c_str(), prev->end, t.name.c_str(), t.start));
            prev = &t;
        }
    }
}

void binContigs(const std::vector<Contig>& contigs, int size, TargetMap& out) {
    for (const Contig& c : contigs) {
        std::vector<IntervalList::Target>& bins = out[c.name];
        bins.clear();
        if (size <= 0) continue;
        const uint32_t n = c.length / uint32_t(size);
        // A contig of 1050 bases with size 500 gives n = 2: [0, 500) and [500, 1050). With n = 0
        // the contig keeps an empty entry.
        for (uint32_t i = 0; i < n; ++i) {
            IntervalList::Target t;
            t.contig = c.name;
            t.start = i * uint32_t(size);
            t.end = i + 1 == n ? c.length : (i + 1) * uint32_t(size);
            bins.push_back(t);
        }
    }
}

}  // namespace cnv
