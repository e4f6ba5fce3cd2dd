// The driver state handed to every algo constructor and engine, and the unit
// of work the walkers drive.
#pragma once

#include <string>

#include "readdata/genome/Interval.h"
#include "readdata/genome/Locus.h"

class FAHandle;
class IntervalList;
class ReadCache;
class thread_coop;

// One shard: a range of one contig, cut in genome order.
struct Shard {
    const char* contig = nullptr;  // points at the contig list's name; "NO_COOR" for unmapped reads
    Locus begin = 0;               // 0-based
    Locus end = 0;                 // exclusive
    int group = 0;                 // region group; orders the merge
    int seq = 0;                   // number in cutting order, from 0
    const Interval* source = nullptr;  // region the shard was cut from
    const Interval* previous = nullptr;  // the region before source in the run's list, null for the first
};

// Driver modes.
enum {
    MODE_TRAVERSAL = 0,
    MODE_SHARDED = 1,
    MODE_NON_TRAVERSAL = 2,
    MODE_HELP = 31,
};

struct AlgoContext {
    int mode = MODE_TRAVERSAL;
    Shard shard;                     // walker contexts: the current shard
    const Contig* contig = nullptr;  // walker contexts: the shard's contig entry
    FAHandle* reference = nullptr;
    ReadCache* reads = nullptr;
    IntervalList* intervals = nullptr;
    // argv[0] and the driver arguments before the first "--algo", joined
    // with blanks.
    std::string commandLine;
    std::string tempDir;  // the run's temporary directory, "" when none
    thread_coop* pool = nullptr;
    // The run's -t, for work done before the pool's workers start; 0 when
    // no run sets it.
    int threads = 0;
};
