// Soft-clip detection of one DIze scan window: pair records and depth, then
// clip events clustered by breakpoint, one consensus per cluster side,
// support counted against the plain reads, filtered and written as clip
// records in position order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>

#include "algo/DIze/DIze.h"
#include "readdata/genome/Locus.h"

class FAHandle;
class Read;
class thread_coop;

struct ScanWindow {
    const char* contig = nullptr;
    Locus scanBegin = 0, scanEnd = 0;
    Locus fetchBegin = 0, fetchEnd = 0;
};

// The scan window of one exec stretch [begin, end) of the shard
// [shardBegin, shardEnd); shardFetchEnd is the engine's window end.
// keepFrom: where the read cache must keep reads from for the next stretch.
ScanWindow scanWindowOf(Locus begin, Locus end, Locus shardBegin, Locus shardEnd, Locus shardFetchEnd,
                        Locus& keepFrom);

// Writes the window's pair records to mateOut and clip records to dataOut.
void detectSoftClips(const ScanWindow& w, const std::list<Read*>& reads, const DIze::OncoSVAlgoParam& param,
                     int tumorIndex, thread_coop* pool, FAHandle* reference, FILE* dataOut, FILE* mateOut);
