// The Kestrane engine's shard loop: the activity scan of the widened shard,
// active regions cut from it and queued as region tasks in genome order,
// gap tasks of the inactive stretches in gVCF mode. Region calling is not
// built yet, so a shard yields its empty record file and the assembly
// histograms.
#include <algorithm>
#include <cassert>
#include <cstdio>

#include "algo/vcall/ShardRegions.h"
#include "algo/vcall/kestrane/Kestrane.h"
#include "base/ThreadCoop.h"

namespace {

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

bool isNonRefAllele(const Allele& a) { return a.length == 1 && a.bases[0] == Allele::kCodeNonRef; }

}  // namespace

Kestrane::AssemblyTask::~AssemblyTask() {
    if (future.valid()) future.wait();
    for (bam1_t* b : bamRecords) bam1_destroy(b);
}

Kestrane::Engine::Engine(const AlgoContext& ctx, Kestrane& a)
    : ActiveRegionEngine(ctx, a, scanSettings(a.param), a.param.ploidy, a.activityTable.get()),
      Kestrane::Param(a.param), ks(a) {
    // Soft-clip spans reach the tracker's base margin only.
    tracker.spreadMode = false;
    if (active_thresh > 0) tracker.threshold = active_thresh;
    if (a.hapBamWriter) hapBamWriter.reset(new HapBamWriter(*a.hapBamWriter));
}

Kestrane::Engine::~Engine() {
    // A pool assembly must not outlive this engine's parameters and
    // histograms.
    waitForTasks();
    tasks.clear();
}

void Kestrane::Engine::init() {
    ActiveRegionEngine::init();
    if (hapBamWriter) {
        bamTempPath = shardPartFile(ks.bamOutput);
        hapBamWriter->open(bamTempPath.c_str());
    }
}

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

void Kestrane::Engine::writeRecord(VariantContext& rec) {
    const bool refBlock = !rec.alts.empty() && isNonRefAllele(rec.alts[0]);
    if (!bufferRecords || (recordBuffer.empty() && refBlock)) {
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    if (refBlock && Locus(rec.pos) >= refWindowStart && Locus(rec.pos) < refWindowEnd)
        rec.ref = Allele(&refWindow[Locus(rec.pos) - refWindowStart], 1);
    recordBuffer.push_back(rec);
}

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

void Kestrane::Engine::calcRegion(AssemblyTask* task) {
    if (task->state == 0) assembleRegion(task);
    assert(task->state == 1 && "task->state == 1");
    task->state = 2;
}
