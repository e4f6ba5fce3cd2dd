// Region assembly of the Vuzizavazi engine: the candidate haplotypes of one
// active region, from the k-mer assembler and/or the feature-graph
// assembler, trimmed to the span of their variation.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/haplotype/Trimmer.h"
#include "algo/vcall/AssemblerChoice.h"
#include "algo/vcall/ClipDump.h"
#include "algo/vcall/FeatureGraphOptions.h"
#include "algo/vcall/GivenHaplotypes.h"
#include "algo/vcall/HaplotypeOrder.h"
#include "algo/vcall/SequenceMatches.h"
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"
#include "base/Logger.h"
#include "base/Profile.h"

namespace {

// The logger is built on the first call, and C++ runs that initialisation once even when pool
// threads arrive together.
const Logger& vzLog() {
    static const Logger logger("Vuzizavazi");
    return logger;
}

void printWithEvents(const Haplotype& h, const Haplotype& ref) {
    h.printEvents(stderr, ref, true);
    fputc('\n', stderr);
}

}  // namespace

// Turns the task's clips and reference bases into trimmed haplotypes and two trimmed intervals. It
// runs on a pool thread or inline from calcRegion(), working through the task pointer, so the task
// must stay alive until it returns.
void assembleRegion(Vuzizavazi::AssemblyTask* task) {
    static ProfileCounter* assembleCounter = getProfileCounter("assemble_region");
    static ProfileCounter* fgCounter = getProfileCounter("fg_assemble");
    static ProfileCounter* trimCounter = getProfileCounter("trim_region");
    // State 1 is set ahead of the early returns, because calcRegion() asserts it even for a gap
    // task, whose empty region leaves here without haplotypes.
    task->state = 1;
    task->haplotypes.clear();
    if (task->region.empty()) return;
    const Vuzizavazi::Param& param = *task->param;
    const Interval& region = task->region;
    const Interval& padded = task->padded;
    // The level is also read as bits: 2 adds the read clips and 4 the detailed trace through
    // debugOut, so level 5 traces without the clips. Without a debug object it is 0.
    const int level = task->debug ? task->debug->levelFor(padded.contig, padded.start, padded.end) : 0;
    // Declared outside the block so that the lock lasts until the function returns. Regions traced
    // on several threads then take turns, and their lines do not mix.
    std::unique_lock<std::mutex> debugLock;
    if (level >= 1) {
        debugLock = std::unique_lock<std::mutex>(regionDebugMutex());
        // Intervals are zero-based and half-open but printed one-based and closed: start 99 with
        // end 200 prints as 100-200.
        fprintf(stderr, "@%s:%u-%u ", region.contig, region.start + 1, region.end);
        fprintf(stderr, "%s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        if (level & 2) dumpReadClips(stderr, task->clips);
    }
    FILE* debugOut = (level & 4) ? stderr : nullptr;

    // A reference shorter than the window (a fetch cut short) bounds it:
    // nothing may be read past the bases there are.
    const Locus refEnd = std::min<Locus>(padded.end, padded.start + Locus(task->refBases.size()));
    // With padded 1000-1600 and 400 bases, refEnd is 1400. With no bases it equals the start, and
    // the region ends here without haplotypes.
    if (refEnd <= padded.start) return;
    Haplotype ref;
    // The reference borrows the task's bases through a pointer, so refBases must not be resized
    // while ref is in use.
    ref.bases = task->refBases.data();
    ref.length = size_t(refEnd - padded.start);
    ref.loc = GenomeLoc{int32_t(padded.start), int32_t(refEnd), padded.contig};
    ref.isRef = true;
    ref.cigar.add(uint32_t(ref.length), CigarOperator::M);
    AssemblyResultSet result;
    if (debugOut) {
        fprintf(stderr, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        fputs("refHaplotype : ", stderr);
        printWithEvents(ref, ref);
    }

    const bool given = !task->vars.empty();
    const AssemblerChoice choice = chooseAssemblers(param.assemble_mode, param.resample_depth, task->minDepth, given);
    if (debugOut)
        vzLog().info("%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig, int(padded.start),
                     int(padded.end), task->clips.size(), choice.featureGraph ? 't' : 'f', choice.kmer ? 't' : 'f');

    // These live outside the k-mer block because givenEvents is needed again by the trimming at
    // the end.
    std::vector<char> givenBuffer;
    std::vector<Haplotype> givenHaps;
    std::vector<Event> givenEvents;
    if (given) makeGivenHaplotypes(task->vars, ref, givenBuffer, givenHaps, givenEvents);

    // A local copy, since a poor k-mer result can switch the feature graph on further down.
    bool featureGraph = choice.featureGraph;
    if (choice.kmer) {
        ProfileTimer timer(assembleCounter);
        // The smallest configured k-mer size, or 10 when none is configured: sizes 35 and 25 give
        // 25.
        const int k0 = param.kmer_sizes.empty() ? 10
                                                : *std::min_element(param.kmer_sizes.begin(), param.kmer_sizes.end());
        std::unique_ptr<AssemblerBase> assembler;
        std::vector<ReadClip> kept;
        // Points at the full clips, or at kept once down-sampling has run. This affects the k-mer
        // assembly alone; the feature graph still gets task->clips.
        const std::vector<ReadClip>* clips = &task->clips;
        if (choice.multiKmer) {
            std::unique_ptr<MultiKmerAssembler> mk(new MultiKmerAssembler);
            mk->maxHapCnt = 16;
            mk->maxNonPathVertexNum = 100000;
            mk->minKmerSize = k0;
            mk->iterativeCigar = param.coalign_hap;
            // The depth is capped at the target the clips are down-sampled to just below: a
            // minDepth of 800 with a target of 300 passes 300.
            mk->setParam(param.pruneParam, std::min(task->minDepth, param.expect_dcov_MK), -1);
            mk->minBaseQual = param.min_base_qual2;
            mk->cigarTrimSoftClips = (task->varType & 8) != 0;
            AssemblerBase::downSample(task->clips, kept, GenomeLoc{int32_t(padded.start), int32_t(padded.end),
                                                                   padded.contig},
                                      param.expect_dcov_MK, false);
            clips = &kept;
            assembler = std::move(mk);
        } else {
            std::unique_ptr<HCLocalAssembler> hc(new HCLocalAssembler);
            hc->kmerSizes = &param.kmer_sizes;
            hc->minBaseQual = param.min_base_qual2;
            assembler = std::move(hc);
        }
        std::vector<const Haplotype*> givenPtrs;
        givenPtrs.reserve(givenHaps.size());
        for (const Haplotype& h : givenHaps) givenPtrs.push_back(&h);
        std::unique_ptr<GRAPH::ReadSequenceList> list =
            assembler->getReadSequenceList(*clips, ref, givenPtrs, debugOut, k0);
        assembler->debugFlags = level;
        assembler->pruneFactor = param.prune_factor;
        assembler->runLocalAssembly_(*list, ref, result);

        const std::vector<Haplotype*>& haps = result.haplotypes();
        if (param.output_assemble_metric || debugOut) {
            SequenceMatches matches;
            // The list holds the reference, then the given haplotypes, then the reads.
            matchSequences(*list, 1 + givenPtrs.size(), haps, matches);
            // Tasks of one engine share its metrics object, so several pool threads can reach this
            // call at the same time.
            if (param.output_assemble_metric)
                task->metrics->addAssemblyShared(haps.size(), matches.unmatchedReads, list->count);
            if (debugOut) {
                vzLog().info("after local assembler, got %d haplotypes on %s:%d-%d", int(haps.size()), padded.contig,
                             int(padded.start), int(padded.end));
                printSequenceMatches(stderr, *list, haps, matches, ref);
            }
        }
        // One haplotype or none leaves no alternatives to compare, so the fallback setting sends
        // the region on to the feature graph, which works on the same result set.
        if (choice.featureGraphFallback && haps.size() <= 1) featureGraph = true;
    }

    if (featureGraph) {
        ProfileTimer timer(fgCounter);
        const FeatureGraphSettings settings =
            featureGraphSettingsOf(param, param.fg_fixed_a, param.fg_fixed_b, param.fg_fixed_flag);
        FeatureGraphAssembler fg(&settings, level);
        fg.assemble(ref, task->clips, result);
        if (debugOut)
            vzLog().info("after fg assembler, got %d haplotypes on %s:%d-%d", int(result.haplotypes().size()),
                         padded.contig, int(padded.start), int(padded.end));
    }

    if (debugOut) printOrderedHaplotypes(stderr, result.haplotypes(), ref);

    // Without a reference haplotype (no assembler ran) nothing is trimmed and
    // the region keeps its bounds.
    GenomeLoc active{int32_t(region.start), int32_t(region.end), region.contig};
    GenomeLoc extended{int32_t(padded.start), int32_t(padded.end), padded.contig};
    if (const Haplotype* assembledRef = result.refHaplotype()) {
        ProfileTimer timer(trimCounter);
        Trimmer trimmer;
        trimmer.indelPadding = 150;
        trimmer.snpPadding = 20;
        trimmer.repeatPadding = 75;
        trimmer.maxExtension = given ? 300 : 25;
        trimmer.keepUnpaddedSpan = task->gvcf;
        trimmer.avoidCuttingIndels = choice.multiKmer;
        trimmer.widenByDeletions = false;
        // A vector of Haplotype pointers does not convert to one of const pointers, hence this
        // copy of the pointers.
        const std::vector<const Haplotype*> haps(result.haplotypes().begin(), result.haplotypes().end());
        std::vector<std::unique_ptr<Haplotype>> trimmed;
        const GenomeLoc area{int32_t(region.start), int32_t(region.end), region.contig};
        // active and extended go in with the untrimmed bounds and carry the trimmed ones out,
        // while area keeps the region as it was.
        trimmer.trimHaplotypes(area, param.region_extension, *assembledRef, haps, givenEvents, active, extended,
                               trimmed, debugOut);
        task->haplotypes.reserve(trimmed.size());
        // The trimmed haplotypes move into the task, because result and its haplotypes end with
        // this function.
        for (auto& h : trimmed) task->haplotypes.emplace_back(std::move(h));
    }
    // Written even when no trimming took place; the two then equal region and padded.
    task->trimmedActive = Interval(region.contig, Locus(active.start), Locus(active.stop));
    task->trimmedPadded = Interval(region.contig, Locus(extended.start), Locus(extended.stop));
    if (level >= 1 && !task->haplotypes.empty())
        fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", task->trimmedActive.contig, task->trimmedActive.start + 1,
                task->trimmedActive.end, task->clips.size(), task->haplotypes.size());
}
