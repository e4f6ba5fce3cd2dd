// The second detection stage: each seeded clip record is compared with the
// records after it (contig-map order, then list order) and paired with the
// first whose sequence continues across its junction, however far apart or
// on whichever contig. One task per record, on the pool when there is one.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <memory>

#include "algo/DIze/junction/BNDIndex.h"
#include "algo/DIze/junction/PointMtStruct.h"
#include "readdata/genome/Interval.h"

class thread_coop;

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

// Clip pairs by the contig and list index of their first record.
using BreakendPairMap = std::map<std::string, std::map<uint32_t, std::vector<std::unique_ptr<BNDIndex>>>>;

// The map the stage's tasks append to, under its own lock.
struct BreakendPairs {
    std::mutex mutex;
    BreakendPairMap pairs;
};

// The bounds of one stage; every pointer is borrowed from the detection run
// and outlives the stage.
struct SecondStageParams {
    const ClipPointerLists* clipMap = nullptr;  // the seeded records
    const std::vector<PMUGroup>* groups = nullptr;
    const std::map<std::string, int>* contigIndex = nullptr;
    int minSupport = 0;     // a record's support must exceed it
    unsigned minLength = 0; // clip + anchor length floor, also the match's
    unsigned k = 0;         // seed size
    uint32_t minDist = 0;   // same contig: partners more than minDist
    uint32_t maxDist = 2147483647;  // and at most maxDist apart
    unsigned minFlank = 10;
    int shiftStart = 60;
    uint64_t bufferWords = 0;  // the longest record's packed words
};

// The task for record index of the list at it: pairs it with its first
// matching partner (at most one pair, stored under its contig and index)
// and advances progress by the records after it.
void pairBreakendsTask(ClipPointerLists::const_iterator it, uint32_t index, const SecondStageParams& params,
                       BreakendPairs& out, SecondStageProgress& progress);

// One task per record of the clip map, on pool (run inline at once without
// one); the futures, for coop_wait_all.
std::vector<std::future<void>> startSecondStage(thread_coop* pool, const SecondStageParams& params,
                                               BreakendPairs& out, SecondStageProgress& progress);
// The same, then waits
// for all and rethrows the first failure in creation order.
void runSecondStage(thread_coop* pool, const SecondStageParams& params, BreakendPairs& out,
                    SecondStageProgress& progress);

// releasePairs: deletes every pair; the map's entries stay, emptied.
void releasePairs(BreakendPairMap& pairs);
