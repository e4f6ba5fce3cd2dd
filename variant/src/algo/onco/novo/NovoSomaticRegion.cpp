// The region loop of the somatic haplotype callers TrevasinNovo and
// Trevasin: the complete active regions cut along the run's intervals into
// pieces, and each piece's stages (reference and reads with a margin, clips,
// given alleles, assembly, trimming, then the region calculation).
#include <algorithm>
#include <cstdio>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/onco/hapsomatic/HapSomaticEngine.h"
#include "algo/onco/hapsomatic/HapSomaticRegion.h"
#include "algo/onco/novo/VAzedu.h"
#include "algo/vcall/ActiveRegionEngine.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/ShardRegions.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"

namespace {

constexpr unsigned kMinRegionSize = 50;
// Used twice on the way to a piece: as the tracker's limit for a region, and again when the region
// is cut along the targets.
constexpr int kMaxPieceSize = 300;
// The margin of reference and reads around a piece, and also the distance by which windowBegin
// stays behind the last region. The two belong together: a smaller hold-back would let exec() move
// the read cache past reads that the next piece's margin still needs.
constexpr int32_t kRegionMargin = 100;

}  // namespace

// Drains the regions the tracker has completed so far. exec() calls it after every scan step and
// done() once more after the tracker is finished, so a region still open at the end of one step is
// picked up by a later call.
void NovoSomaticAlgo::Engine::processActiveRegions() {
    static ProfileCounter* regionCounter = getProfileCounter("region");
    ProfileTimer timer(regionCounter);
    unsigned rb = 0, re = 0;
    std::vector<Interval> pieces;
    while (tracker.nextRegion(&rb, &re, kMinRegionSize, unsigned(kMaxPieceSize))) {
        pieces.clear();
        // One region can give several pieces, or none if it lies outside the targets; pieces is
        // therefore cleared for each region.
        clipToTargets(targets, Interval(context.shard.contig, rb, re), kMaxPieceSize, pieces);
        for (const Interval& piece : pieces) processRegion(piece);
    }
    // Keeps one margin before the last region end: an end of 5000 gives 4900, and an end of 60
    // gives 0.
    windowBegin = re > Locus(kRegionMargin) ? re - Locus(kRegionMargin) : 0;
}

// Loads the reference and reads of a window into the engine. It overwrites refWindow, which
// scanLoci also uses, so neither may count on its content after the other has run. Without any
// reference it returns false, with an empty refWindow and reads untouched.
bool NovoSomaticAlgo::Engine::fetchRegion(const Interval& w, std::list<Read*>& reads) {
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchRegionCounter = getProfileCounter("fetch_region");
    int n = 0;
    {
        ProfileTimer timer(fetchRefCounter);
        refWindow.resize(size_t(w.end - w.start));
        n = w.end > w.start ? context.reference->fetch(w.contig, w.start, w.end, refWindow.data()) : 0;
        if (n < 1) {
            refWindow.clear();
            refWindowStart = refWindowEnd = w.start;
            return false;
        }
        // The fetch may return fewer bases than asked for. The window is cut to what came back,
        // and the reads are then fetched only up to that end.
        refWindow.resize(size_t(n));
        refWindowStart = w.start;
        refWindowEnd = w.start + Locus(n);
    }
    ProfileTimer timer(fetchRegionCounter);
    if (readCache) readCache->fetch(w.start, refWindowEnd, reads);
    else if (context.reads) context.reads->fetch(w.start, refWindowEnd, int(readFlagMask), reads);
    return true;
}

void NovoSomaticAlgo::Engine::processRegion(const Interval& piece) {
    static ProfileCounter* clipCounter = getProfileCounter("clip_region");
    static ProfileCounter* assembleCounter = getProfileCounter("assemble_region");
    static ProfileCounter* trimCounter = getProfileCounter("trim_region");
    static ProfileCounter* calcCounter = getProfileCounter("calc_region");
    // Skips pieces that do not belong to this shard. The piece is recorded right after the test,
    // before any of the early returns below, so the next call compares against it even if it
    // produced nothing.
    if (!shardTakesRegion(piece, shardBegin, context.shard.end, Locus(lastPieceBegin), Locus(lastPieceEnd))) return;
    lastPieceBegin = int32_t(piece.start);
    lastPieceEnd = int32_t(piece.end);
    // Without contig information the limit is set so that the right margin still fits in full.
    const Locus contigLength = context.contig ? Locus(context.contig->length) : piece.end + Locus(kRegionMargin);
    const Interval w = regionWindow(piece, kRegionMargin, contigLength);

    std::list<Read*> reads;
    std::vector<ReadClip> clips;
    fetchRegion(w, reads);
    {
        ProfileTimer timer(clipCounter);
        // The quality is clamped to 0-255 first, since a plain cast to uint8_t would wrap: 256
        // would become 0.
        clipReads(w.start, w.end, uint8_t(std::min(std::max(min_base_qual, 0), 255)), reads, clips,
                  trim_flags & (TNB_TRIM_SOFT_CLIP | TNB_TRIM_ADAPTOR));
        // Only the clips used for assembly lose their low mapping quality reads. The reads list
        // stays whole and goes to calc_region as it is.
        clips.erase(std::remove_if(clips.begin(), clips.end(),
                                   [&](const ReadClip& c) { return int(c.read->mapq) < fg.minMapQual; }),
                    clips.end());
    }
    RegionVarMap givenVars;
    // A deque leaves its existing strings in place when more are appended, so references to them
    // stay valid while the variants are added.
    std::deque<std::string> givenText;
    if (given) {
        givenEvents.clear();
        given->fetchSites(piece.start, piece.end, givenEvents);
        std::vector<GivenRecord> records;
        normalizeGivenRecords(givenEvents, piece.start, piece.end, w.end, false, records);
        addGivenVariants(records, false, givenText, givenVars);
        // With given alleles, a piece that has none of them is finished here, before assembly and
        // before the depth tracker is advanced.
        if (givenVars.empty()) return;
    }
    PieceDebugFlush flush(debugText);
    const int level = debugLevelFor(w.contig, w.start, w.end);
    // Positions are 0-based with an open end, so only the start gets +1 for printing: 999-1200 is
    // shown as 1000-1200.
    if (level > 0)
        appendFormat(debugText, "@%s:%u-%u %s:%u-%u\n", piece.contig, piece.start + 1, piece.end, w.contig,
                     w.start + 1, w.end);
    if (level & 2) {
        debugText += "org reads\n";
        dumpReads(debugText, reads, normalSampleIndex);
        int k = 0;
        for (const ReadClip& c : clips) {
            const Read& r = *c.read;
            const uint8_t* q = r.getQuals();
            appendClipLine(debugText, k++, c, r.rg && r.rg->sampleIndex == normalSampleIndex,
                           q ? q + c.soff : nullptr, int(r.combinedFlag()));
        }
    }
    // Both depths must be read before advance(), which moves the tracker on to the end of this
    // piece.
    const int minDepth = depthTracker.minWindowDepth(piece.start, piece.end);
    const int medianDepth = readCache ? depthTracker.medianDepth(piece.start, piece.end) : 0;
    depthTracker.advance(piece.end);

    Haplotype reference;
    // The haplotype points into refWindow and does not own its bases. refWindow must not be
    // resized or refilled until calc_region has returned.
    reference.bases = refWindow.data();
    reference.length = refWindow.size();
    reference.loc = GenomeLoc{int32_t(w.start), int32_t(w.start + Locus(refWindow.size())), w.contig};
    reference.isRef = true;
    if (reference.length) reference.cigar.add(uint32_t(reference.length), CigarOperator::M);
    AssemblyResultSet result;
    {
        ProfileTimer timer(assembleCounter);
        assembleReads(w, reference, clips, result, minDepth, medianDepth, givenVars);
    }
    // No assembler ran: nothing to trim.
    if (result.haplotypes().empty()) return;
    // Trimming uses the assembler's reference haplotype when there is one and the plain window
    // otherwise. calc_region below gets the plain window in both cases.
    const Haplotype& assembledRef = result.refHaplotype() ? *result.refHaplotype() : reference;
    const GenomeLoc area{int32_t(piece.start), int32_t(piece.end), piece.contig};
    // Both spans start as the piece itself and are passed to the trimmer, which reports the
    // trimmed ones through them.
    GenomeLoc active = area, extended = area;
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    {
        ProfileTimer timer(trimCounter);
        const std::vector<const Haplotype*> haps(result.haplotypes().begin(), result.haplotypes().end());
        // Trimming is called with an empty event list even when alleles are given; those reach the
        // assembly and the calculation through givenVars.
        const std::vector<Event> noGivenEvents;
        const bool traceTrim = debugLevelFor(piece.contig, piece.start, piece.end) & 0x20;
        std::unique_ptr<TextFile> trace(traceTrim ? new TextFile(debugText) : nullptr);
        owner->trimmer_.trimHaplotypes(area, kRegionMargin, assembledRef, haps, noGivenEvents, active,
                                       extended, trimmed, trace ? trace->get() : nullptr);
    }
    if (trimmed.empty()) return;
    if (level > 0) appendFormat(debugText, "#%s:%u-%u\n", piece.contig, unsigned(active.start) + 1, unsigned(active.stop));
    ProfileTimer timer(calcCounter);
    std::vector<const Haplotype*> haplotypes;
    haplotypes.reserve(trimmed.size());
    // The pointers are borrowed from trimmed, which must stay alive and unchanged until
    // calc_region is done.
    for (const auto& h : trimmed) haplotypes.push_back(h.get());
    calc_region(piece, Interval(piece.contig, Locus(active.start), Locus(active.stop)),
                Interval(piece.contig, Locus(extended.start), Locus(extended.stop)), reference, haplotypes, reads,
                givenVars);
}
