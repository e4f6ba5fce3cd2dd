// Shared pieces of the second detection stage, which pairs clip records that
// lie far apart or on different contigs: the dense contig numbering and the
// progress counter its parallel tasks advance.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/genome/Interval.h"

// The keys of clipTable (in map order) that name a reference contig get the
// indices 0, 1, 2, ...; each such contig's address is appended to
// outContigs (of a name given twice in contigs, the later entry). Keys that
// name no contig are skipped without using an index.
template <class ClipTable>
std::map<std::string, int> buildContigIndex(const std::vector<Contig>& contigs,
                                            std::vector<const Contig*>& outContigs, const ClipTable& clipTable) {
    std::map<std::string, const Contig*> byName;
    for (const Contig& c : contigs) byName[c.name ? c.name : ""] = &c;
    std::map<std::string, int> index;
    int next = 0;
    for (const auto& entry : clipTable) {
        const auto found = byName.find(entry.first);
        if (found == byName.end()) continue;
        index[entry.first] = next++;
        outContigs.push_back(found->second);
    }
    return index;
}

// The pairs tested so far out of total; safe from any thread.
class SecondStageProgress {
public:
    SecondStageProgress(uint64_t total, double startTime) : total_(total), start_(startTime) {}
    SecondStageProgress(const SecondStageProgress&) = delete;
    SecondStageProgress& operator=(const SecondStageProgress&) = delete;

    // Adds count. When total is not 0 and the whole percentage crosses a
    // multiple of 5, prints one progress line with the new percentage.
    void advance(uint64_t count);
    uint64_t done();

private:
    std::mutex mutex_;
    const uint64_t total_;
    const double start_;
    uint64_t done_ = 0;
};
