// Walkers drive every algo's engine over the shards the scheduler hands out,
// one walker per pool worker; the merger hands each shard's results to the
// algos strictly in shard order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Interval.h"

class Algo;
class Sharder;
class thread_coop;
struct DriverOptions;

class Walker {
public:
    Walker(Sharder* sharder, const std::vector<Contig>& contigs, const std::map<std::string, int>& contigIndex,
           const DriverOptions& opts, const std::vector<Algo*>& algos, thread_coop* pool, int index,
           bool skipNoCoor);

    // Drives shards until none is left. An Exception ends the process with
    // its message and status -1; any other exception goes to the terminate
    // handler.
    void walk() const;

private:
    void walkShards() const;

    Sharder* sharder_;
    const std::vector<Contig>& contigs_;
    const std::map<std::string, int>& contigIndex_;
    const DriverOptions& opts_;
    std::vector<Algo*> algos_;
    thread_coop* pool_;
    int index_;
    bool skipNoCoor_;
};

// The merger thread's body: merges results in shard order until the scheduler
// reports the end. Exceptions end the process as in a walker.
void runMerger(Sharder* sharder, std::vector<Algo*> algos);

// Ends the process at once after an exception escaped a walker or the merger:
// the message and a newline on stderr, the run's outputs discarded, then
// status 1, as for an error met on the main thread.
[[noreturn]] void abortRun(const char* message);

// What a run that could not get the memory it asked for reports, wherever the
// allocation failed: an error of the run, not a crash.
extern const char* const kOutOfMemoryMessage;
