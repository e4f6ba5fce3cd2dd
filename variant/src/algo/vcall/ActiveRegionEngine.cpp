/*
 * Scores each locus of a shard for variant activity and turns the active stretches into region
 * tasks that are completed in genome order. exec scans windows behind the walker: scanWindow sums
 * per-sample genotype likelihoods from the reads, converts them to one activity value per locus
 * and feeds the trackers. processRegions then takes regions from the tracker, queues tasks through
 * addRegion and newGapTask, and completes them from the front of the queue. The window buffers and
 * the reference window are shared state that each scan refills. init must run before the first
 * exec, and finishShard after the last, since it alone drains the queue completely.
 */
#include "algo/vcall/ActiveRegionEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "algo/assembler/haplotype/BaseCode.h"
#include "algo/vcall/ShardRegions.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// The sign bit of a depth entry marks a locus with non-reference evidence; the lower 31 bits hold
// the count. Setting the entry to 0 therefore drops both.
constexpr int32_t kEvidenceBit = int32_t(0x80000000u);

}  // namespace

std::mutex& regionDebugMutex() {
    static std::mutex m;
    return m;
}

RegionTask::~RegionTask() {
    // wait() leaves a stored exception in the future, where get() would throw it out of the
    // destructor.
    if (future.valid()) future.wait();
}

ActiveRegionEngine::ActiveRegionEngine(const AlgoContext& ctx, VariantCallAlgo& a, const Settings& s, int ploidy,
                                       const ActivityTable* table)
    : VariantCallAlgo::Engine(ctx, a), scan(s), tracker(50, 17.0, 1e-5), activityTable(table),
      genotypeWidth(std::max(2, ploidy) + 1) {
    // There is at least one sample block even without sample names. genotypeWidth is 3 for ploidy
    // 1 and 2 and 5 for ploidy 4, which matches the width of the table's activity rows.
    altAlleles.assign(1, Allele::NON_REF);
    sampleGLs.assign(std::max<size_t>(a.sampleNames.size(), 1), GenotypeLikelihoods());
}

ActiveRegionEngine::~ActiveRegionEngine() {
    // A pool assembly must not outlive the task it works on.
    waitForTasks();
    // Clearing here destroys the tasks while all members of this class are still alive.
    tasks.clear();
}

void ActiveRegionEngine::init() {
    VariantCallAlgo::Engine::init();
    shardBegin = context.shard.begin;
    const Locus contigLength = context.contig ? Locus(context.contig->length) : shardEnd;
    startShardWalk(context, tracker, scan.regionExtension, scan.maxRegionSize, contigLength, windowBegin, windowEnd);
    lastRegionBegin = lastRegionEnd = shardBegin;
    // The inactive stretch over the shard end is computed whole, as a run
    // without that end computes it; only the shard's own positions are
    // written.
    gapLimit = gridCeil(shardEnd, scan.maxRegionSize, std::max(contigLength, shardEnd));
    depthTracker.reset(windowBegin, scan.resampleReadLen);

    shardTargets(context, contigLength, targets);
}

void ActiveRegionEngine::exec(Locus a, Locus b) {
    scanBehind(a, b, scan.regionExtension, shardBegin, shardEnd, windowBegin, windowEnd,
               [this](Locus from, Locus to) { scanWindow(from, to); });
    processRegions(false);
}

void ActiveRegionEngine::finishShard() {
    const Interval* src = context.shard.source;
    // The tracker has to be finished first, so that the final processRegions also sees the regions
    // at the end of the interval.
    tracker.finish(src ? src->end : shardEnd);
    processRegions(true);
}

void ActiveRegionEngine::resetBuffers(int length) {
    const size_t S = sampleGLs.size();
    const size_t W = size_t(genotypeWidth);
    // The buffers only grow, and rowStride stays that of the largest window so far. With 2
    // samples, width 3 and length 100 the stride is 300, the buffer holds 700 values and clipMean
    // starts at 600. A later window of 60 loci keeps this layout and clears just the first 180
    // values of each block.
    if (length > bufferCapacity) {
        bufferCapacity = length;
        rowStride = int(size_t(length) * W);
        buffer.assign(S * size_t(rowStride) + size_t(length), 0.0);
        depth.assign(size_t(length), 0);
        clipCount.assign(size_t(length), 0);
    }
    likelihoods = buffer.data();
    clipMean = likelihoods + S * size_t(rowStride);
    const size_t L = size_t(std::max(length, 0));
    for (size_t s = 0; s < S; ++s) std::fill_n(likelihoods + s * size_t(rowStride), L * W, 0.0);
    std::fill_n(depth.begin(), L, 0);
    std::fill_n(clipCount.begin(), L, 0);
    std::fill_n(clipMean, L, 0.0);
}

void ActiveRegionEngine::scanWindow(Locus begin, Locus end) {
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* calcCounter = getProfileCounter("calc");
    static ProfileCounter* activeCounter = getProfileCounter("active");
    static ProfileCounter* trackerCounter = getProfileCounter("tracker");
    if (begin >= end) return;
    resetBuffers(int(end - begin));
    Locus h;
    {
        ProfileTimer timer(fetchRefCounter);
        refWindow.resize(size_t(end - begin));
        const int n = context.reference->fetch(context.shard.contig, begin, end, refWindow.data());
        // The reference may end before the window does. h is the end of the bases really fetched,
        // and everything below stops there; with no bases at all the trackers are not fed.
        if (n <= 0) return;
        h = begin + Locus(n);
        refWindow.resize(size_t(n));
        refWindowStart = begin;
        refWindowEnd = h;
    }
    windowReads.clear();
    {
        ProfileTimer timer(fetchCounter);
        if (context.reads) context.reads->fetch(begin, h, scan.readFlagMask, windowReads);
    }
    {
        ProfileTimer timer(calcCounter);
        for (const Read* r : windowReads) accumulateRead(*r, begin, h);
    }
    // Positions outside the targets carry no depth and no evidence.
    {
        // One sweep over the targets, which must be sorted by position. For the window 100 to 200
        // and a target 120 to 150 it clears 100 to 119 and then 150 to 199. The likelihood sums
        // stay, but computeActivity skips these loci because the evidence bit is gone too.
        Locus p = begin;
        for (const Interval& t : targets) {
            if (t.end <= p) continue;
            if (t.start >= h) break;
            for (; p < t.start; ++p) depth[p - begin] = 0;
            p = std::max(p, std::min(t.end, h));
        }
        for (; p < h; ++p) depth[p - begin] = 0;
    }
    if (!windowReads.empty()) {
        ProfileTimer timer(activeCounter);
        // Without reads this step can be left out, as resetBuffers has already set the activity to
        // 0.
        computeActivity(begin, h);
    }
    if (given) {
        // A given allele is as active as the metric's sure site.
        const double forced = scan.activeMetric == 0 ? 1.0 : scan.activeMetric == 1 ? 1000.0 : 10.0;
        given->prefetch(windowBegin, h);
        givenEvents.clear();
        given->fetchSites(begin, h, givenEvents);
        for (const VCFCache::Event* ev : givenEvents) {
            // The range check keeps the index inside the buffers. This loop follows
            // computeActivity, which would otherwise overwrite the forced values.
            if (ev->pos < begin || ev->pos >= h) continue;
            if (!ev->passing()) {
                ++vcAlgo.givenFiltered;
                continue;
            }
            clipMean[ev->pos - begin] = forced;
            clipCount[ev->pos - begin] = 0;
        }
    }
    windowReads.clear();
    ProfileTimer timer(trackerCounter);
    // From here on clipMean holds activity and depth holds plain counts, so both trackers must be
    // fed after computeActivity.
    tracker.addProbs(int(begin), h, clipMean, clipCount.data());
    depthTracker.setDepth(begin, h, depth.data());
}

// Adds one read to the window: its span to the depth, and a table row per usable base or deleted
// locus to its sample's sums. Reads of no known sample or below the minimum mapping quality add
// nothing. The reference of the same window must already be in refWindow.
void ActiveRegionEngine::accumulateRead(const Read& read, Locus begin, Locus end) {
    const int sample = sampleOf(read);
    if (sample < 0 || int(read.mapq) < scan.minMapQual) return;
    double* block = sampleBlock(sample);
    const Locus rs = std::max(begin, read.pos), re = std::min(end, read.end);
    Locus ws = rs, we = re;
    // The part of a short fragment's read beyond its mate is adapter.
    const bool reverse = read.flag & BAM_FREVERSE;
    // This needs both mates mapped to one contig on opposite strands. A forward read at 1000 to
    // 1100 with an insert size of 80 counts up to 1079; a reverse read over the same span whose
    // mate starts at 1020 counts from 1020.
    if ((read.flag & BAM_FPAIRED) && !(read.flag & (BAM_FUNMAP | BAM_FMUNMAP)) && read.mtid == read.tid &&
        reverse != bool(read.flag & BAM_FMREVERSE) && read.isize != 0 && read.isize <= 100 && read.mpos >= 0) {
        const int64_t t = read.isize;
        if (reverse) {
            if (int64_t(read.end) > int64_t(read.mpos) + 1 && Locus(read.mpos) > ws) ws = Locus(read.mpos);
        } else if (int64_t(read.mpos) + t >= int64_t(read.pos)) {
            const int64_t limit = int64_t(read.pos) + (t < 0 ? -t : t);
            if (limit < int64_t(we)) we = Locus(std::max<int64_t>(limit, 0));
        }
    }
    // Depth counts the whole span, including deleted loci and bases too poor to add a row.
    for (Locus p = ws; p < we; ++p) ++depth[p - begin];
    Locus es = rs, ee = re;
    if (scan.evidenceInFragmentOnly) {
        es = ws;
        ee = we;
    }
    if (es >= ee) return;
    int lead = 0, trail = 0;
    read.countClippedQualBases(lead, trail, 29);
    const double clipLength = double(lead + trail);
    const int W = genotypeWidth, c = W - 1;
    const char* bases = reinterpret_cast<const char*>(read.getBases());
    const uint8_t* quals = read.getQuals();
    // A row gives the likelihood of a reference base for j altered copies. Read backwards it gives
    // that of a non-reference base, since j altered copies leave c - j of the other kind; at width
    // 3 the entries added are row[2], row[1], row[0].
    auto add = [&](Locus p, const double* row, bool reversed) {
        double* x = block + size_t(p - begin) * size_t(W);
        if (reversed)
            for (int j = 0; j <= c; ++j) x[j] += row[c - j];
        else
            for (int j = 0; j <= c; ++j) x[j] += row[j];
    };
    const uint32_t breaks = Read::INS | Read::DEL | Read::SCL;
    const int64_t K = scan.trimLargeIndel;
    Read::AlignEvent ev;
    read.beginAlign(ev, es, ee, Read::SNP | Read::DEL);
    while (read.nextAlign(ev)) {
        if (ev.type == Read::DEL) {
            // A deleted locus counts as a base of quality 30. Bases must be above minBaseQual, so
            // a minimum of 30 or more drops deletions as well.
            if (scan.minBaseQual > 29) continue;
            // A long deletion counts only near its ends.
            int64_t skipFrom = ev.eloc, skipTo = ev.eloc;
            if (K >= 1) {
                // d0 and e0 undo the cut at the window edge, so the skipped middle is the same in
                // whichever window it is seen. With K 10 and a deletion from 1000 to 1050, loci
                // 1005 to 1044 are skipped and five at each end count. A deletion of at most K
                // loci counts whole.
                const int64_t d0 = int64_t(ev.sloc) - ev.cutStart, e0 = int64_t(ev.eloc) + ev.cutEnd;
                if (K + d0 < e0) {
                    skipFrom = d0 + (K + 1) / 2;
                    skipTo = e0 - (K + 1) / 2;
                }
            }
            const double* row = activityTable->row(ActivityTable::kActivityRows + 30);
            for (Locus p = ev.sloc; p < ev.eloc; ++p) {
                if (int64_t(p) >= skipFrom && int64_t(p) < skipTo) continue;
                add(p, row, true);
                depth[p - begin] |= kEvidenceBit;
            }
            continue;
        }
        for (Locus p = ev.sloc; p < ev.eloc; ++p) {
            const int off = ev.soff + int(p - ev.sloc);
            const int q = quals[off];
            // A base whose quality equals the minimum is left out too.
            if (q <= scan.minBaseQual) continue;
            const bool first = p == ev.sloc, last = p + 1 == ev.eloc;
            const bool differs = asciiUpper(uint8_t(bases[off])) != asciiUpper(uint8_t(refWindow[p - refWindowStart]));
            // A base beside an insertion, deletion or soft clip counts as non-reference even when
            // it matches. For aligned bases at 100 to 109 followed by an insertion, 109 is such a
            // locus.
            const bool nonRef = differs || (first && (ev.prevType & breaks)) || (last && (ev.nextType & breaks));
            const double* row = activityTable->row(ActivityTable::kActivityRows + q);
            add(p, row, nonRef);
            if (!nonRef) continue;
            depth[p - begin] |= kEvidenceBit;
            if ((first && ev.prevType == Read::SCL) || (last && ev.nextType == Read::SCL)) {
                const size_t i = p - begin;
                ++clipCount[i];
                // Until computeActivity runs, clipMean holds the running mean of clip lengths at
                // the locus. Lengths 4 and then 10 give 4 and then 4 + 6 / 2 = 7.
                clipMean[i] += (clipLength - clipMean[i]) / clipCount[i];
            }
        }
    }
}

// Replaces the clip means in clipMean by activity values, and the clip counts by the spans handed
// to the tracker. Loci without the evidence bit get zero activity without a genotype test.
void ActiveRegionEngine::computeActivity(Locus begin, Locus end) {
    const int W = genotypeWidth;
    const double callLimit = std::min(callConf, 4.0), emitLimit = std::min(emitConf, 4.0);
    for (Locus p = begin; p < end; ++p) {
        const size_t i = p - begin;
        if (!(depth[i] & kEvidenceBit)) {
            clipMean[i] = -0.0;
            clipCount[i] = 0;
            continue;
        }
        // The bit must go before the depth is used as a divisor below and passed to depthTracker.
        depth[i] &= ~kEvidenceBit;
        bool any = false;
        for (size_t s = 0; s < sampleGLs.size(); ++s) {
            GenotypeLikelihoods& gl = sampleGLs[s];
            gl.likelihoods.clear();
            const double* x = sampleBlock(int(s)) + i * size_t(W);
            // A first sum of exactly 0 is taken as a sample without data here; its likelihoods
            // stay empty.
            if (x[0] == 0) continue;
            const double best = *std::max_element(x, x + W);
            // Likelihoods are taken relative to the best one and rounded to whole phred units.
            // Sums of -6.0, -1.2 and -3.04 become -4.8, 0 and -1.8.
            for (int j = 0; j < W; ++j) gl.likelihoods.push_back(std::round(-10 * (x[j] - best)) * -0.1);
            gl.ploidy = W - 1;
            any = true;
        }
        const double mean = clipMean[i];
        // The mean is saved first because the same slot now takes the activity, which stays zero
        // if no sample has data.
        clipMean[i] = -0.0;
        clipCount[i] = 0;
        if (!any) continue;
        // calcQual may empty alleles that fail: each position gets its own.
        altAlleles.assign(1, Allele::NON_REF);
        const Allele ref(&refWindow[p - refWindowStart], 1);
        double qual = 0;
        const int called =
            calcQual(ref, altAlleles, sampleGLs, &qual, EMIT_VARIANT, false, true, callLimit, emitLimit);
        if (called <= 0) {
            clipMean[i] = -qual;
            continue;
        }
        if (scan.activeMetric == 0) {
            // A quality of 10 gives 0.9, one of 30 gives 0.999.
            clipMean[i] = 1 - std::pow(10.0, -qual / 10);
        } else if (scan.activeMetric == 2) {
            // Evidence may lie beyond the counted span: no depth, no rate.
            const int32_t d = depth[i];
            // A log10 posterior of -30 at depth 20 gives 15.
            clipMean[i] = d > 0 ? -10 * alleleCountResult.log10PosteriorOfZero / d : 0.0;
        } else {
            clipMean[i] = qual;
        }
        // Only a mean clip length above 6 is passed on, cut to a whole number: 6.0 gives 0 and 7.9
        // gives 7.
        clipCount[i] = mean > 6.0 ? int32_t(mean) : 0;
    }
}

void ActiveRegionEngine::clipToTargets(const Interval& region, int maxSize, std::vector<Interval>& out,
                                       bool onGrid) const {
    ::clipToTargets(targets, region, maxSize, out, onGrid);
}

bool ActiveRegionEngine::takesRegion(const Interval& region) const {
    return shardTakesRegion(region, shardBegin, shardEnd, lastRegionBegin, lastRegionEnd);
}

bool ActiveRegionEngine::assembleOnPool() const {
    return scan.assembleQlen != 0 && context.pool && context.pool->workerCount() >= 2;
}

// Takes the regions that are ready, queues the inactive gap behind them for GVCF output, then
// completes tasks from the front. With final set the queue is emptied; otherwise some tasks may
// stay behind.
void ActiveRegionEngine::processRegions(bool final) {
    static ProfileCounter* regionCounter = getProfileCounter("region");
    ProfileTimer timer(regionCounter);
    // rb lives outside the loop because its last value becomes p, which bounds the gap written
    // below.
    unsigned rb = 0, re = 0;
    std::vector<Interval> pieces;
    while (tracker.nextRegion(&rb, &re, 50, unsigned(scan.maxRegionSize))) {
        pieces.clear();
        clipToTargets(Interval(context.shard.contig, rb, re), scan.maxRegionSize, pieces);
        for (const Interval& piece : pieces) {
            // A region the next shard owns ends this shard's last inactive
            // stretch where a run without the shard end ends it.
            if (piece.start >= shardEnd && piece.start < gapLimit && !takesRegion(piece)) gapLimit = piece.start;
            addRegion(piece);
        }
    }
    const Locus p = rb;
    if (emitMode == EMIT_GVCF && lastRegionEnd < shardEnd) {
        // The inactive stretch behind the last region is written as the
        // walk proceeds, in pieces cut on a fixed grid: a piece's window,
        // and so its reference confidence, must not follow where the walk's
        // steps or the shard begin.
        const Locus to = p >= gapLimit ? gapLimit : gridFloor(p, scan.maxRegionSize);
        if (lastRegionEnd < to) {
            std::unique_ptr<RegionTask> task = newGapTask(Interval(context.shard.contig, lastRegionEnd, to));
            // Moving both bounds to the end of the gap makes the next gap start there, so no locus
            // is written twice.
            lastRegionBegin = lastRegionEnd = to;
            tasks.push_back(std::move(task));
        }
    }
    // Completion without waiting: every finished task at the front.
    while (!tasks.empty()) {
        RegionTask* t = tasks.front().get();
        if (t->future.valid()) {
            // A zero wait only polls. A running task at the front also holds back finished ones
            // behind it, which keeps the genome order.
            if (t->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
            // The task is still in the queue here, so the engine keeps owning it if its assembly
            // failed and the error is thrown on.
            takeAssembly(t);
        }
        std::unique_ptr<RegionTask> task = std::move(tasks.front());
        tasks.pop_front();
        completeTask(std::move(task));
    }
    size_t limit = 0;
    if (!final) {
        const size_t workers = context.pool ? context.pool->workerCount() : 0;
        // A negative assembleQlen allows two tasks per worker, 16 for 8 workers, and 0 without a
        // pool. A setting of 0 completes every task within this call.
        limit = scan.assembleQlen >= 0 ? size_t(scan.assembleQlen) : 2 * workers;
    }
    while (tasks.size() > limit) {
        RegionTask* t = tasks.front().get();
        if (t->future.valid()) {
            if (context.pool) context.pool->work(0);
            takeAssembly(t);
        }
        std::unique_ptr<RegionTask> task = std::move(tasks.front());
        tasks.pop_front();
        completeTask(std::move(task));
    }
}

void ActiveRegionEngine::takeAssembly(RegionTask* task) {
    try {
        // get() also makes the future invalid, so waitForTasks and the task's destructor pass over
        // it afterwards.
        task->future.get();
    } catch (...) {
        // The other assemblies still use this engine's tasks.
        waitForTasks();
        throw;
    }
}

void ActiveRegionEngine::waitForTasks() {
    for (auto& t : tasks) {
        // Tasks without a pool assembly, or whose result was already taken, have no valid future,
        // and waiting on one is undefined.
        if (!t->future.valid()) continue;
        if (context.pool) context.pool->work(0);
        t->future.wait();
    }
}

void ActiveRegionEngine::completeTask(std::unique_ptr<RegionTask> task) {
    calcTask(task.get());
    const Locus bound = lagBehind(task->region.end, scan.regionExtension, windowEnd);
    // The read window moves on only after the task has been called, and never backwards.
    if (bound > windowBegin) windowBegin = bound;
}

void ActiveRegionEngine::fetchRegion(const Interval& iv, std::list<Read*>& reads) {
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchRegionCounter = getProfileCounter("fetch_region");
    {
        ProfileTimer timer(fetchRefCounter);
        // refWindow and its bounds are shared with scanWindow, so this replaces the scan's
        // reference, and two threads must not run it on one engine at once. An empty or reversed
        // interval gives an empty window and no reads.
        refWindow.resize(size_t(iv.end > iv.start ? iv.end - iv.start : 0));
        const int n = iv.end > iv.start ? context.reference->fetch(context.shard.contig, iv.start, iv.end,
                                                                   refWindow.data())
                                        : 0;
        refWindowStart = iv.start;
        if (n <= 0) {
            refWindow.clear();
            refWindowEnd = iv.start;
            return;
        }
        refWindow.resize(size_t(n));
        refWindowEnd = iv.start + Locus(n);
        for (char& b : refWindow)
            if (baseCode(b) >= 4) b = 'N';
    }
    ProfileTimer timer(fetchRegionCounter);
    if (!context.reads) return;
    std::list<Read*> got;
    context.reads->fetch(iv.start, refWindowEnd, scan.readFlagMask, got);
    // Filtering a separate list leaves reads already in the caller's list alone; splice then moves
    // the nodes without copying them.
    got.remove_if([this](const Read* r) { return sampleOf(*r) < 0 || int(r->mapq) < scan.minMapQual; });
    reads.splice(reads.end(), got);
}
