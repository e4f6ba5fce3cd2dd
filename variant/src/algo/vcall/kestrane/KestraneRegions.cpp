// Region preparation of the Kestrane engine: an active region piece taken
// or dropped, widened into its window, its reference bases and reads
// fetched, its clips cut and cleaned, its given alleles collected, and the
// task queued (its assembly sent to the pool when there is one).
#include <algorithm>
#include <memory>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/ShardRegions.h"
#include "algo/vcall/kestrane/Kestrane.h"
#include "algo/vcall/kestrane/StrErrorClip.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/reads/ClipPasses.h"

// Turns one region piece into a queued task. The order matters: the gap is taken from
// lastRegionEnd before that is moved on, and everything the assembly reads is in the task before
// the pool gets it.
void Kestrane::Engine::prepareRegion(const Interval& region) {
    static ProfileCounter* clipCounter = getProfileCounter("clip_region");
    // A dropped piece leaves lastRegionEnd alone, so its stretch falls into the gap of the next
    // region taken.
    if (!takesRegion(region)) return;
    // The window may not pass the contig's end. With no contig known the limit is the full
    // extension: a region ending at 1000 with extension 100 gives 1100, and a negative extension
    // counts as 0.
    const Locus L = context.contig ? Locus(context.contig->length)
                                   : Locus(int64_t(region.end) + std::max<int64_t>(region_extension, 0));
    std::unique_ptr<AssemblyTask> task(new AssemblyTask);
    task->gap = Interval(region.contig, lastRegionEnd, region.start);
    task->region = region;
    task->window = regionWindow(region, region_extension, L);
    task->gvcf = emitMode == EMIT_GVCF;
    task->varTypes = variantTypeMask;
    task->bamOutput = bool(hapBamWriter);
    task->param = this;
    task->assemblyMetrics = &metrics;
    // A region found in the widened margin is still called but not counted; it counts in the shard
    // that holds its start.
    task->countMetrics = region.start >= shardBegin && region.start < shardEnd;
    task->debug = &ks.debug;
    lastRegionBegin = region.start;
    lastRegionEnd = region.end;
    // The depth is read before the tracker is advanced past the region.
    task->minDepth = depthTracker.minWindowDepth(region.start, region.end);
    depthTracker.advance(region.end);
    fetchRegion(task->window, task->reads);
    // The task owns its bases: assembly may start elsewhere at once.
    task->refBases.swap(refWindow);
    refWindow.clear();
    {
        ProfileTimer timer(clipCounter);
        clipRegion(task->window, task->refBases, task->reads, task->clips);
    }
    if (given) {
        loadGivenAlleles(*task);
        // With no given allele there is nothing to call here, and the task is freed before any
        // assembly starts.
        if (task->givenVariants.empty()) return;
    }
    if (assembleOnPool()) {
        // The raw pointer stays good when the unique_ptr moves into the queue, as the task itself
        // does not move; its destructor waits for the future.
        AssemblyTask* t = task.get();
        task->future = coop_async(context.pool, [t] { assembleRegion(t); });
    }
    tasks.push_back(std::unique_ptr<RegionTask>(std::move(task)));
}

// Clips for assembly. The homopolymer pass asks for 3 errors above the assembly quality and spares
// no known variant. Mates are linked after it, on the clip ends it leaves.
void Kestrane::Engine::clipRegion(const Interval& window, const std::vector<char>& ref,
                                  const std::list<Read*>& reads, std::vector<ReadClip>& clips) const {
    clipReads(window.start, window.end, uint8_t(min_base_qual & 0xff), reads, clips, int(trimFlags));
    if (trim_str_errors > 0)
        clipStrErrors(clips, 3, min_base_qual_asm, std::vector<unsigned char>(ref.begin(), ref.end()), window.start,
                      window.end, nullptr);
    linkOverlappingMateClips(clips, 20, 0, 255);
    // Half the limit, rounded up: 5 gives 3, 4 gives 2.
    if (trim_large_indel > 0) clipLargeIndel(clips, window.start, window.end, (trim_large_indel + 1) / 2);
    // Padding counts are bytes.
    if (anchor_thresh > 0 && anchor_length > 0)
        padClipEnds(window.start, window.end, clips, anchor_thresh, std::min(anchor_length, 255));
}

// Clips for calling, cut afresh from the same reads. Unlike clipRegion, the homopolymer pass runs
// only from trim_str_errors 2, asks for 5 errors, and leaves a clip whole when a variant of vars
// lies in the cut part.
void Kestrane::Engine::clipCallingReads(const Interval& ext, const std::list<Read*>& reads, RegionVarMap& vars,
                                        const std::vector<const Haplotype*>& haplotypes, std::vector<ReadClip>& clips,
                                        std::vector<PHMMAllele>& alleles) {
    clipReads(ext.start, ext.end, uint8_t(min_base_qual & 0xff), reads, clips, int(trimFlags));
    // The bases come from the engine's current reference window, not from a task; an empty window
    // skips the pass.
    if (trim_str_errors >= 2 && refWindowEnd > refWindowStart)
        clipStrErrors(clips, 5, min_base_qual, std::vector<unsigned char>(refWindow.begin(), refWindow.end()),
                      refWindowStart, refWindowEnd, &vars);
    linkOverlappingMateClips(clips, 20, 0, 255);
    if (trim_large_indel > 0) clipLargeIndel(clips, ext.start, ext.end, (trim_large_indel + 1) / 2);
    if (anchor_thresh > 0 && anchor_length > 0) {
        padClipEnds(ext.start, ext.end, clips, anchor_thresh, std::min(anchor_length, 255));
        // The PairHMM pads the haplotype ends the anchors reach.
        for (size_t h = 0; h < haplotypes.size() && h < alleles.size(); ++h) {
            // Only a haplotype reaching the edge of ext is padded there; one ending inside keeps
            // its bare end. Haplotypes and alleles are matched by index.
            if (Locus(haplotypes[h]->loc.start) <= ext.start) alleles[h].tag |= PHMMAllele::PAD_FRONT;
            if (Locus(haplotypes[h]->loc.stop) >= ext.end) alleles[h].tag |= PHMMAllele::PAD_BACK;
        }
    }
}

void Kestrane::Engine::loadGivenAlleles(AssemblyTask& task) {
    // The engine's scratch list, refilled for each region; what the task keeps afterwards lies in
    // its own alleleText and givenVariants.
    givenEvents.clear();
    given->fetchSites(task.region.start, task.region.end, givenEvents);
    std::vector<GivenRecord> records;
    normalizeGivenRecords(givenEvents, task.region.start, task.region.end, task.window.end, false, records);
    // The reader's text moves with its next prefetch: the bases are copied.
    addGivenVariants(records, false, task.alleleText, task.givenVariants);
}
