// Haplotype assembly of one active region piece of the somatic haplotype
// callers TrevasinNovo and Trevasin: the k-mer graph and feature-graph
// assemblers by assemble_mode and depth, with the given alleles as forced
// haplotypes of the k-mer graph.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/onco/hapsomatic/HapSomaticRegion.h"
#include "algo/onco/novo/VAzedu.h"
#include "algo/vcall/CallerOptions.h"
#include "algo/vcall/GivenHaplotypes.h"
#include "algo/vcall/HaplotypeOrder.h"
#include "algo/vcall/SequenceMatches.h"
#include "base/Logger.h"
#include "base/Profile.h"
#include "base/StringUtil.h"

namespace {

// The two loggers are function-local statics: each is built once, on the first call, and shared by
// every engine and thread after that.
const Logger& engineLog(bool trevasin) {
    static const Logger novo("TrevasinNovo");
    static const Logger trev("Trevasin");
    return trevasin ? trev : novo;
}

}  // namespace

// Fills result with candidate haplotypes for one window. The k-mer assembler runs first when
// chosen, and the feature graph runs after it, either by choice or as a fallback when the first
// found too little. Both write into the same result. Given alleles take part only in the k-mer
// path.
void NovoSomaticAlgo::Engine::assembleReads(const Interval& window, const Haplotype& reference,
                                            const std::vector<ReadClip>& clips, AssemblyResultSet& result,
                                            int minDepth, int medianDepth, const RegionVarMap& given) {
    // Static, so the counter is looked up once and shared by all engines.
    static ProfileCounter* fgCounter = getProfileCounter("fg_assemble");
    (void)medianDepth;
    // Bit 4 of the debug level for this window switches on the trace text and log lines. The
    // assembly calls are the same either way.
    const bool trace = debugLevelFor(window.contig, window.start, window.end) & 4;
    const Logger& log = engineLog(trevasinRules);
    if (trace) {
        appendFormat(debugText, "extened active region %s:%u-%u\n", window.contig, window.start + 1, window.end);
        debugText += "refHaplotype : ";
        // The stream writes into debugText. The enclosing block ends its life before other code
        // appends to that string again.
        TextFile f(debugText);
        reference.printEvents(f.get(), reference, true);
        fputc('\n', f.get());
    }
    const bool haveGiven = !given.empty();
    const AssemblerChoice choice = somaticAssemblerChoice(assemble_mode, resample_depth, minDepth, false, haveGiven);
    if (trace)
        log.info("%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", window.contig, int(window.start),
                 int(window.end), (unsigned long)clips.size(), choice.featureGraph ? 't' : 'f',
                 choice.kmer ? 't' : 'f');

    bool featureGraph = choice.featureGraph;
    // Without any k-mer size there is no k-mer graph to build.
    if (choice.kmer && !kmer_sizes.empty()) {
        // These three are filled together and stay in scope until the k-mer assembly is over,
        // because the read list is built from pointers into givenHaps.
        std::vector<char> givenBases;
        std::vector<Haplotype> givenHaps;
        std::vector<Event> givenEvents;
        if (haveGiven) makeGivenHaplotypes(given, reference, givenBases, givenHaps, givenEvents);
        std::vector<const Haplotype*> givenPtrs;
        givenPtrs.reserve(givenHaps.size());
        // Addresses of vector elements, so givenHaps must not grow from here on.
        for (const Haplotype& h : givenHaps) givenPtrs.push_back(&h);
        const int minKmer = smallestKmer(kmer_sizes);

        std::unique_ptr<AssemblerBase> assembler;
        // Only one of the two k-mer assemblers is built. Settings they share are applied below
        // through the base pointer, and settings of the concrete class have to be made before the
        // move.
        if (choice.multiKmer) {
            std::unique_ptr<MultiKmerAssembler> mk(new MultiKmerAssembler);
            mk->minKmerSize = minKmer;
            mk->maxHapCnt = 128;
            mk->maxNonPathVertexNum = 500;
            mk->dp = 10;
            mk->iterativeCigar = true;
            mk->adaptivePrune = false;
            assembler = std::move(mk);
        } else {
            std::unique_ptr<HCLocalAssembler> hc(new HCLocalAssembler);
            // A borrowed pointer to the engine's own list, which has to stay unchanged while the
            // assembler lives.
            hc->kmerSizes = &kmer_sizes;
            hc->minDanglingLength = 0;
            // Trevasin works with fixed graph settings, so the k-mer iteration and pruning options
            // read in the other branch have no effect on it. prune_factor and min_base_qual_asm
            // are still applied to both below.
            if (trevasinRules) {
                hc->kmerSizeStep = 10;
                hc->maxExtraKmerSizes = 6;
                hc->kmerSizeLimit = -1;
                hc->allowRepeatedRefKmers = true;
                hc->adaptivePrune = false;
                hc->pruneInitErr = 0.001;
                hc->pruneMinLod = 1.0;
                hc->pruneMinSeedLod = 4.0;
                hc->pruneMaxVars = 100;
            } else {
                hc->kmerSizeStep = kmer_iter_step;
                hc->maxExtraKmerSizes = kmer_iter_max_cnt;
                hc->kmerSizeLimit = kmer_iter_max_size;
                hc->allowRepeatedRefKmers = use_non_uniq_kmer;
                // A prune factor of 0 is the switch for adaptive pruning, while another value
                // keeps it off.
                hc->adaptivePrune = prune_factor == 0;
                hc->pruneInitErr = prune_init_err;
                hc->pruneMinLod = prune_min_lod;
                hc->pruneMinSeedLod = prune_min_seed_lod;
                hc->pruneMaxVars = prune_max_vars;
            }
            assembler = std::move(hc);
        }
        assembler->debugFlags = trace ? 4 : 0;
        assembler->minBaseQual = min_base_qual_asm;
        assembler->pruneFactor = prune_factor;
        std::unique_ptr<GRAPH::ReadSequenceList> list;
        {
            // Opened only for tracing, otherwise a null stream is passed on. The inner block
            // closes it as soon as the list is built, ahead of the later writes to debugText.
            std::unique_ptr<TextFile> f(trace ? new TextFile(debugText) : nullptr);
            list = assembler->getReadSequenceList(clips, reference, givenPtrs, f ? f->get() : nullptr, minKmer);
        }
        assembler->runLocalAssembly_(*list, reference, result);
        // A reference to the vector inside result, not a copy, so the size tested for the fallback
        // below is the current one.
        const std::vector<Haplotype*>& haps = result.haplotypes();
        if (trace) {
            log.info("after local assembler, got %d haplotypes on %s:%d-%d", int(haps.size()), window.contig,
                     int(window.start), int(window.end));
            SequenceMatches matches;
            // The list holds the reference, then the given haplotypes, then the reads.
            matchSequences(*list, 1 + givenPtrs.size(), haps, matches);
            TextFile f(debugText);
            printSequenceMatches(f.get(), *list, haps, matches, reference);
        }
        // The list and the assembler are freed here, so their memory is not held while the feature
        // graph runs.
        list.reset();
        assembler.reset();
        if (trace)
            log.info("after hc assembler, got %d haplotypes on %s:%d-%d", int(haps.size()), window.contig,
                     int(window.start), int(window.end));
        // One haplotype or none means the k-mer graph gave no alternative to choose from. The
        // feature graph then runs although it was not the first choice.
        if (choice.featureGraphFallback && haps.size() <= 1) featureGraph = true;
    }
    if (featureGraph) {
        // Times the rest of this block, including the trace line, until the timer leaves scope.
        ProfileTimer timer(fgCounter);
        // The local variable hides the engine member of the same name, hence the explicit this for
        // the settings passed in.
        FeatureGraphAssembler fg(&this->fg, trace ? 4 : 0);
        // Works on the same result, so haplotypes already found by the k-mer path are there when
        // it starts.
        fg.assemble(reference, clips, result);
        if (trace)
            log.info("after fg assembler, got %d haplotypes on %s:%d-%d", int(result.haplotypes().size()),
                     window.contig, int(window.start), int(window.end));
    }
    if (trace) {
        // Printed last so that the trace shows the final set after both assemblers.
        TextFile f(debugText);
        printOrderedHaplotypes(f.get(), result.haplotypes(), reference);
    }
}
