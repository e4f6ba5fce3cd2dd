// The Kestrane engine's shard loop: the activity scan of the widened shard,
// active regions cut from it and queued as region tasks in genome order,
// gap tasks of the inactive stretches in gVCF mode, each task called in
// order into the shard's records, haplotype BAM file and histograms.
#include <algorithm>
#include <cassert>
#include <cstdio>

#include "algo/vcall/ShardRegions.h"
#include "algo/vcall/kestrane/Kestrane.h"
#include "base/ThreadCoop.h"

namespace {

// Copies the run's parameters into the activity scan's settings; the constructor hands the result
// to the base class, so later changes to the parameters do not reach the scan.
ActiveRegionEngine::Settings scanSettings(const Kestrane::Param& p) {
    ActiveRegionEngine::Settings s;
    s.minMapQual = p.min_map_qual;
    s.minBaseQual = p.min_base_qual;
    s.readFlagMask = p.read_flag_mask;
    s.regionExtension = p.region_extension;
    s.maxRegionSize = p.max_region_size;
    s.resampleReadLen = p.resample_read_len;
    s.assembleQlen = p.assemble_qlen;
    s.trimLargeIndel = p.trim_large_indel;
    s.activeMetric = p.active_metric;
    s.evidenceInFragmentOnly = false;
    return s;
}

HaplotypeCallerEngine::Rules callingRules(const Kestrane::Param& p, int variantTypes) {
    HaplotypeCallerEngine::Rules r;
    r.minBaseQual = p.min_base_qual;
    r.minMapQual = p.min_map_qual;
    r.maxAltAlleles = p.max_alt_alleles;
    r.ploidy = p.ploidy;
    r.phasing = p.phasing;
    // Only phasing mode 2 turns graph phasing on; the mode itself is passed on unchanged in
    // r.phasing.
    r.graphPhasing = p.phasing == 2;
    r.phmmChunkSize = p.phmm_chunk_size;
    r.regionExtension = p.region_extension;
    r.maxRegionSize = p.max_region_size;
    r.trimFlags = int32_t(p.trimFlags);
    r.readExcludeMask = p.readExcludeMask;
    // Only bits 1, 2 and 8 reach the caller: a mask of 15 becomes 11, as bit 4 is dropped.
    r.eventTypes = variantTypes & (1 | 2 | 8);
    r.trimLargeIndel = p.trim_large_indel;
    r.fullRangeMapq = true;
    r.givenWithoutReads = true;
    r.trimCalledOnly = false;
    r.outputAssembleMetric = p.output_assemble_metric;
    return r;
}

}  // namespace

// The pool assembly works through a raw pointer to this task, so the wait must come before any
// member goes. Records that calcRegion handed to the writer have left the list and are not
// destroyed here.
Kestrane::AssemblyTask::~AssemblyTask() {
    if (future.valid()) future.wait();
    for (bam1_t* b : bamRecords) bam1_destroy(b);
}

Kestrane::Engine::Engine(const AlgoContext& ctx, Kestrane& a)
    : HaplotypeCallerEngine(ctx, a, scanSettings(a.param), callingRules(a.param, a.variantTypeMask),
                            a.activityTable.get(), a.pairHMM.get(), a.hapBamWriter.get(), &a.debug),
      Kestrane::Param(a.param), ks(a) {
    // Soft-clip spans reach the tracker's base margin only.
    tracker.spreadMode = false;
    // A threshold of zero or below leaves the tracker's own default in place.
    if (active_thresh > 0) tracker.threshold = active_thresh;
}

Kestrane::Engine::~Engine() {
    // A pool assembly must not outlive this engine's parameters and
    // histograms.
    waitForTasks();
    // Tasks point at this engine's parameters and metrics, so they are destroyed here, while those
    // members still exist.
    tasks.clear();
}

void Kestrane::Engine::init() {
    ActiveRegionEngine::init();
    if (hapBamWriter) {
        bamTempPath = shardPartFile(ks.bamOutput);
        hapBamWriter->open(bamTempPath.c_str());
    }
}

// The shard is finished first, because region calls still add haplotype records; only then can the
// writer be closed and its path reported. The metrics are replaced by fresh ones after the move,
// so counting can start again from nothing.
Algo::Result* Kestrane::Engine::done() {
    finishShard();
    std::unique_ptr<Result> r(new Result);
    r->inner.reset(static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done()));
    if (hapBamWriter) hapBamWriter->close();
    r->bamTempPath = bamTempPath;
    r->metrics = std::move(metrics);
    metrics = AssemblyMetrics();
    return r.release();
}

// The region is an empty interval at the gap's end: a gap from 100 to 250 gets region and window
// 250 to 250. It carries no reads or reference bases, only the stretch to report.
std::unique_ptr<RegionTask> Kestrane::Engine::newGapTask(const Interval& gap) {
    std::unique_ptr<AssemblyTask> task(new AssemblyTask);
    task->gap = gap;
    task->region = Interval(gap.contig, gap.end, gap.end);
    task->window = task->region;
    task->gvcf = true;
    task->varTypes = variantTypeMask;
    task->bamOutput = bool(hapBamWriter);
    task->param = this;
    task->assemblyMetrics = &metrics;
    task->debug = &ks.debug;
    return std::unique_ptr<RegionTask>(std::move(task));
}

// Takes a task through its states: 0 is assembled here, 1 is ready to call, 2 is called. An
// assembly sent to the pool must have ended before this runs, since the state is read without
// waiting.
void Kestrane::Engine::calcRegion(AssemblyTask* task) {
    if (task->state == 0) assembleRegion(task);
    assert(task->state == 1 && "task->state == 1");
    task->state = 2;
    if (hapBamWriter) {
        for (bam1_t* b : task->bamRecords) hapBamWriter->add(b);
        // Cleared without destroying the records, which now belong to the writer; otherwise the
        // task's destructor would free them again.
        task->bamRecords.clear();
    }
    // Engine state rather than an argument, so it must be set for this task before the call below.
    countRegionMetrics = task->countMetrics;
    callAssembledRegion(task->gap, task->region, task->window, task->trimmedRegion, task->extendedRegion,
                        task->haplotypes, task->clips, task->reads, task->givenVariants, task->refBases);
}
