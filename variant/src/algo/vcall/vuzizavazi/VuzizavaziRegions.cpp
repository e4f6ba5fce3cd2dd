// Active regions of the Vuzizavazi engine: cut from the activity tracker to
// the targets, made into region tasks with their reads, clips and given
// alleles, assembled (on the pool when there is one) and completed strictly
// in task order.
#include <algorithm>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"

namespace {

// Stops at 0 instead of going below the contig's start: 50 less 100 gives 0, and 300 less 100
// gives 200.
Locus minus(Locus x, Locus d) { return x > d ? x - d : 0; }

}  // namespace

// The pool closure holds a bare pointer to this task, so the memory must stay until the assembly
// has returned.
Vuzizavazi::AssemblyTask::~AssemblyTask() {
    if (future.valid()) future.wait();
}

// Carries a stretch without an active region: for gap 100-500 the region is the empty 500-500, so
// assembleRegion() returns at once and adds no haplotypes.
std::unique_ptr<RegionTask> Vuzizavazi::Engine::newGapTask(const Interval& gap) {
    std::unique_ptr<AssemblyTask> task(new AssemblyTask);
    task->gap = gap;
    task->region = Interval(gap.contig, gap.end, gap.end);
    task->padded = task->region;
    task->gvcf = true;
    task->varType = variantTypeMask;
    task->param = this;
    task->metrics = &metrics;
    task->debug = &vz.debug;
    return std::unique_ptr<RegionTask>(std::move(task));
}

void Vuzizavazi::Engine::addRegion(const Interval& region) {
    static ProfileCounter* clipCounter = getProfileCounter("clip_region");
    if (!takesRegion(region)) return;
    const Locus ext = Locus(region_extension);
    const Locus contigLength = context.contig ? Locus(context.contig->length) : region.end + ext;
    std::unique_ptr<AssemblyTask> task(new AssemblyTask);
    task->gap = Interval(region.contig, lastRegionEnd, region.start);
    task->region = region;
    // Region 50-300 with an extension of 100 on a contig of 350 is padded to 0-350. The end is
    // summed in 64 bits so that it cannot wrap before the cap applies.
    task->padded = Interval(region.contig, minus(region.start, ext),
                            Locus(std::min<int64_t>(contigLength, int64_t(region.end) + ext)));
    task->param = this;
    task->metrics = &metrics;
    task->gvcf = emitMode == EMIT_GVCF;
    task->varType = variantTypeMask;
    task->debug = &vz.debug;
    lastRegionBegin = region.start;
    lastRegionEnd = region.end;
    // The depth is read before advance() moves the tracker past the region.
    task->minDepth = depthTracker.minWindowDepth(region.start, region.end);
    depthTracker.advance(region.end);
    fetchRegion(task->padded, task->reads);
    task->refBases.swap(refWindow);
    refWindow.clear();
    {
        ProfileTimer timer(clipCounter);
        clipReads(task->padded.start, task->padded.end, uint8_t(min_base_qual & 0xff), task->reads, task->clips,
                  trim_flags);
        linkOverlappingMateClips(task->clips, 20, 0, 255);
    }
    if (given) {
        loadGivenAlleles(*task);
        if (task->vars.empty()) return;
    }
    if (assembleOnPool()) {
        // The push below moves the owning pointer, not the task, so t stays valid. The fields
        // assembly reads must be set by now, since a pool thread may start at once.
        AssemblyTask* t = task.get();
        task->future = coop_async(context.pool, [t] { assembleRegion(t); });
    }
    tasks.push_back(std::unique_ptr<RegionTask>(std::move(task)));
}

void Vuzizavazi::Engine::loadGivenAlleles(AssemblyTask& task) {
    givenEvents.clear();
    given->fetchSites(task.region.start, task.region.end, givenEvents);
    std::vector<GivenRecord> records;
    normalizeGivenRecords(givenEvents, task.region.start, task.region.end, task.padded.end, false, records);
    addGivenVariants(records, false, task.alleleText, task.vars);
}

// The cast is unchecked and relies on addRegion() and newGapTask() making AssemblyTask objects.
void Vuzizavazi::Engine::calcTask(RegionTask* task) { calcRegion(static_cast<AssemblyTask*>(task)); }

void Vuzizavazi::Engine::calcRegion(AssemblyTask* task) {
    // State 0 means no assembly has started, so it runs here. A pooled assembly must have finished
    // before this call: state turns 1 at the start of assembleRegion(), so it does not show that
    // the haplotypes are ready.
    if (task->state == 0) assembleRegion(task);
    assert(task->state == 1 && "task->state == 1");
    task->state = 2;
    callAssembledRegion(task->gap, task->region, task->padded, task->trimmedActive, task->trimmedPadded,
                        task->haplotypes, task->clips, task->reads, task->vars, task->refBases);
}
