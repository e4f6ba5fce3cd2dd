// The per-walker engine of the somatic haplotype callers TrevasinNovo and
// Trevasin: its per-shard set-up and scratch files, the clip filter, and
// the shard's result.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "algo/onco/novo/NovoAnnotationContext.h"
#include "algo/onco/novo/VAzedu.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/ShardRegions.h"
#include "base/OutputStaging.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/Interval.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"

// Sets up what one walker owns for its whole life. The dbSNP, COSMIC and panel caches, the read
// cache and the BAM writer are private copies made from the algorithm's own, because init() moves
// the caches to this shard's contig and opens the writer on this shard's part file. The priors and
// the pair HMM are only borrowed through pointers, so the algorithm object must outlive the
// engine. Nothing here depends on the shard; that part is left to init().
NovoSomaticAlgo::Engine::Engine(const AlgoContext& ctx, NovoSomaticAlgo& a)
    : VariantCallAlgo::Engine(ctx, a), NovoSomaticAlgo::Param(a.param_), owner(&a), priors(&a.snpPriors_),
      tracker(50, 17.0, 1e-5), pairHmm(a.pairHmm_.get()), perSample(2),
      tumorSampleIndex(a.tumorSampleIndex_), normalSampleIndex(a.normalSampleIndex_),
      bamOutputFile(a.bamOutputFile_) {
    if (a.readCache_) readCache = a.readCache_->clone(ctx);
    alleleBuffer.reserve(1024);
    if (a.dbsnpCache_) dbsnpCache.reset(new VCFCache(*a.dbsnpCache_));
    for (const auto& c : a.cosmicCaches_) cosmicCaches.emplace_back(new VCFCache(*c));
    for (const auto& c : a.ponCaches_) ponCaches.emplace_back(new VCFCache(*c));
    if (a.bamWriter_) bamWriter.reset(new HapBamWriter(*a.bamWriter_));
    // The callers with their own read view smooth without spreading.
    tracker.spreadMode = !a.useReadView_;
    // The same switch selects the soft clip statistics of the scan and, in lociCheckNormal, the
    // Fisher threshold, so the three behaviours change together.
    softClipSpans = a.useReadView_;
}

NovoSomaticAlgo::Engine::~Engine() {}

void NovoSomaticAlgo::Engine::init() {
    VariantCallAlgo::Engine::init();
    const Shard& shard = context.shard;
    shardBegin = shard.begin;
    // A shard cut from a source interval starts the tracker at the start of that interval, and
    // done() finishes it at the interval's end, so the two calls must use the same choice of
    // bounds.
    tracker.reset(shard.source ? int(shard.source->start) : int(shard.begin));
    const Locus pad = Locus(std::max(tracker.margin(), 100));
    // The test comes before the subtraction so that a shard near the contig start gets 0 and not a
    // value below it. With a tracker margin of 310, a shard of 1000-5000 scans from 690 to 5910,
    // unless the contig ends earlier.
    windowBegin = shard.begin < pad ? 0 : shard.begin - pad;
    windowEnd = shard.end + pad + 600;
    if (context.contig && windowEnd > Locus(context.contig->length)) windowEnd = Locus(context.contig->length);
    // An empty last piece at the shard's start is the initial state that processRegion hands to
    // shardTakesRegion.
    lastPieceBegin = lastPieceEnd = int32_t(shard.begin);
    shardTargets(context, context.contig ? Locus(context.contig->length) : windowEnd, targets);
    depthTracker.reset(windowBegin, resample_read_len);
    if (dbsnpCache) dbsnpCache->setContig(shard.contig);
    for (auto& c : cosmicCaches) c->setContig(shard.contig);
    for (auto& c : ponCaches) c->setContig(shard.contig);
    if (!owner->areaInfoFile_.empty()) {
        areaInfoTmpFile = shardPartFile(owner->areaInfoFile_);
        areaInfoTmpOut.reset(fopenRunFile(areaInfoTmpFile.c_str()));
        if (!areaInfoTmpOut) throw RuntimeError("Failed to open areainfo file");
    }
    if (bamWriter) {
        bamTmpFile = shardPartFile(bamOutputFile);
        bamWriter->open(bamTmpFile.c_str());
    }
}

void NovoSomaticAlgo::Engine::exec(Locus begin, Locus end) {
    // Moves the cache up to the windowBegin left by the previous step's processActiveRegions.
    // Reads from there on are still needed, for the margin of regions that are not complete yet.
    if (readCache) readCache->advance(windowBegin);
    // The scan lags 100 loci behind the walk; the shard's first and last
    // steps also cover the window's head and tail.
    scanBehind(begin, end, 100, shardBegin, context.shard.end, windowBegin, windowEnd,
               [this](Locus from, Locus to) { scanLoci(from, to); });
    processActiveRegions();
}

Algo::Result* NovoSomaticAlgo::Engine::done() {
    const Interval* source = context.shard.source;
    // Finishing the tracker completes the regions that were still waiting for later loci. They
    // have to be processed before the outputs are closed and before the read cache is moved past
    // its last locus.
    tracker.finish(source ? source->end : context.shard.end);
    processActiveRegions();
    if (areaInfoTmpOut) {
        // The handle is released first so that fclose runs here, once, and its result can be
        // checked. Buffered data may reach the disk only at this point, so a full disk can show up
        // as a failed close.
        FILE* f = areaInfoTmpOut.release();
        if (fclose(f) != 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), owner->name.c_str(),
                                           areaInfoTmpFile.c_str(), strerror(errno)));
    }
    if (bamWriter) bamWriter->close();
    if (readCache) readCache->advance(LOCUS_MAX);
    std::unique_ptr<Result> r(new Result);
    r->inner.reset(static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done()));
    r->areaInfoTmpFile = areaInfoTmpFile;
    r->bamTmpFile = bamTmpFile;
    // The result now carries the part file names, and the engine drops its own copies.
    areaInfoTmpFile.clear();
    bamTmpFile.clear();
    return r.release();
}

void NovoSomaticAlgo::Engine::filterClips(size_t nHaplotypes, const std::vector<ReadClip>& clips,
                                          std::vector<int>& clipStatus, std::vector<double>& likelihoods) const {
    // Each clip ends up either with the pass bit or with NaN in the first cell of its likelihood
    // row. Rows are nHaplotypes long, so with 4 haplotypes clip 3 is marked at index 12. The other
    // cells of the row are not touched.
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read& read = *clips[i].read;
        const int sample = read.rg ? read.rg->sampleIndex : -1;
        bool pass = clips[i].eoff - clips[i].soff >= min_clip_len;
        // Reads of the normal sample need only the clip length. The others, with -1 standing for a
        // read without a read group, must also reach the tumor mapping quality and have the lowest
        // bit of extFlags clear.
        if (pass && sample != normalSampleIndex) pass = read.mapq >= min_map_qual_tumor && !(read.extFlags & 1);
        if (pass) clipStatus[i] |= novo::CLIP_PASS_BASE_FILTER;
        else likelihoods[i * nHaplotypes] = std::numeric_limits<double>::quiet_NaN();
    }
}

// ------------------------------------------------------------------ TrevasinNovo

TrevasinNovo::Engine::Engine(const AlgoContext& ctx, TrevasinNovo& a)
    : NovoSomaticAlgo::Engine(ctx, a), full(a.fullParam()) {}

void TrevasinNovo::Engine::init() {
    NovoSomaticAlgo::Engine::init();
    // Replaces the value chosen in the constructor, so this caller smooths without spreading
    // whatever useReadView_ says. softClipSpans keeps its constructor value.
    tracker.spreadMode = false;
}

void TrevasinNovo::Engine::filterClips(size_t nHaplotypes, const std::vector<ReadClip>& clips,
                                       std::vector<int>& clipStatus, std::vector<double>& likelihoods) const {
    // Modes 1 to 4 use a fixed minimum clip length of 30 and skip the mapping quality and flag
    // tests for all samples. Any other mode takes the base class filter.
    if (full.syndbgmode < 1 || full.syndbgmode > 4) {
        NovoSomaticAlgo::Engine::filterClips(nHaplotypes, clips, clipStatus, likelihoods);
        return;
    }
    for (size_t i = 0; i < clips.size(); ++i) {
        if (clips[i].eoff - clips[i].soff >= 30) clipStatus[i] |= novo::CLIP_PASS_BASE_FILTER;
        else likelihoods[i * nHaplotypes] = std::numeric_limits<double>::quiet_NaN();
    }
}
