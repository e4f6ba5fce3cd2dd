// Region assembly of the Vuzizavazi engine: the candidate haplotypes of one
// active region.
#include <cstdio>
#include <mutex>

#include "algo/vcall/vuzizavazi/Vuzizavazi.h"

void assembleRegion(Vuzizavazi::AssemblyTask* task) {
    task->state = 1;
    if (task->region.empty()) return;
    const Interval& r = task->region;
    const Interval& p = task->padded;
    const int level = task->debug ? task->debug->levelFor(p.contig, p.start, p.end) : 0;
    if (level < 1) return;
    std::lock_guard<std::mutex> lock(vuzizavaziDebugMutex());
    fprintf(stderr, "@%s:%u-%u ", r.contig, r.start + 1, r.end);
    fprintf(stderr, "%s:%u-%u\n", p.contig, p.start + 1, p.end);
    if (level & 2) dumpReadClips(stderr, task->clips);
}
