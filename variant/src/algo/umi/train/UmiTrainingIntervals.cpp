// Training intervals by contig index.

#include "algo/umi/train/UmiTrainingIntervals.h"

#include <map>
#include <string>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/genome/IntervalList.h"

namespace UMI_MODEL {

// Checks every contig name before merging, then clips each merged interval to its contig. An empty
// list, an unknown contig or a result with nothing left after clipping throws InvalidArgument, so
// a returned vector is never empty.
std::shared_ptr<std::vector<TidInterval>> parseTidIntervals(const char* label, const IntervalList& intervals,
                                                            const std::vector<Contig>& contigs) {
    std::map<std::string, int> byName;
    for (size_t i = 0; i < contigs.size(); ++i)
        if (contigs[i].name) byName[contigs[i].name] = int(i);  // a repeated name: the later wins
    IntervalMap map;
    intervals.getIntervalMap(map);
    if (map.empty()) throw InvalidArgument(formatError(ERR_FMT("Empty interval %s\n"), label));
    for (const auto& kv : map)
        if (!byName.count(kv.first))
            throw InvalidArgument(
                formatError(ERR_FMT("Invalid interval %s: %s not found in input header\n"), label, kv.first.c_str()));
    // Merged per contig: with touching or overlapping intervals the shared
    // boundary key of the position lookup would hide the earlier interval.
    mergeIntervalMap(map);
    auto out = std::make_shared<std::vector<TidInterval>>();
    for (const auto& kv : map) {
        // The name check above guarantees a hit; otherwise operator[] would quietly insert index
        // 0.
        const int tid = byName[kv.first];
        const uint32_t length = contigs[(size_t)tid].length;
        for (const Interval& iv : kv.second) {
            uint64_t end = iv.end;
            // On a contig of length 1000, 900-1200 becomes 900-1000, and 1000-1200 is dropped
            // below as empty. A length of 0 sets no limit here, leaving only the int32_t bound.
            if (length && end > length) end = length;  // whole-contig ends and overhangs
            if (end > 0x7FFFFFFFu) end = 0x7FFFFFFFu;
            if (iv.start >= end) continue;
            out->push_back(TidInterval{tid, int32_t(iv.start), int32_t(end)});
        }
    }
    if (out->empty()) throw InvalidArgument(formatError(ERR_FMT("Empty interval %s\n"), label));
    return out;
}

std::shared_ptr<std::vector<TidInterval>> loadTidIntervals(const char* path, const std::vector<Contig>& contigs,
                                                           int pad) {
    IntervalList list;
    if (!list.load(path)) throw RuntimeError(formatError(ERR_FMT("Failed to load file %s\n"), path));
    // Padding comes before merging, so intervals that it makes overlap are joined.
    if (pad != 0) list.pad(pad);
    list.sortAndMerge();
    // The path serves as the label that names the interval source in error messages.
    return parseTidIntervals(path, list, contigs);
}

}  // namespace UMI_MODEL
