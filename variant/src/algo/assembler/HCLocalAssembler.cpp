/*
 * Assembles one region's reads into haplotypes, starting from the reference haplotype. Each k-mer
 * size yields a k-mer graph that is checked for cycles and repeats, pruned, repaired and turned
 * into a sequence graph, which is then cleaned unless the settings skip that. Graphs reported as
 * having variation pass a reference check, and their paths become haplotypes in the result set. A
 * rejected size gives a null result and is dropped, while a FAILED one is kept in the list and so
 * counts as an outcome. Larger sizes are tried only when the configured ones leave that list
 * empty.
 */
#include "algo/assembler/HCLocalAssembler.h"

#include <cassert>
#include <cstdio>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/HaplotypeCigar.h"
#include "algo/assembler/graph/KmerGraphPasses.h"
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/graph/SeqGraphCleanup.h"
#include "algo/assembler/graph/SeqKmerGraphUtil.h"
#include "algo/assembler/graph/SeqStringGraphPaths.h"
#include "algo/assembler/graph/SeqStringGraphUtil.h"
#include "base/Logger.h"
#include "base/Profile.h"

namespace {

Logger logger("HCAssembler");

// Callers keep the returned pointer in a function-level static, so the lookup by name runs once
// per call site; the ProfileTimer beside it covers the rest of its enclosing block.
ProfileCounter* counter(const char* name) { return getProfileCounter(name); }

std::string stepName(const Haplotype& ref, int k, const char* step) {
    return ref.loc.toString() + "-sequenceGraph." + std::to_string(k) + "." + step;
}

// The reference path text from the source along the first outgoing
// reference edge of each vertex, up to the sink.
std::string referencePathText(const GRAPH::SeqStringGraph& graph, GRAPH::Vertex source, GRAPH::Vertex sink) {
    std::string text;
    GRAPH::Vertex v = source;
    // The step bound ends the walk if reference edges form a loop: at most vertexCount + 1
    // vertices are appended. A dead end leaves v null and returns the text gathered so far,
    // without reaching the sink.
    for (size_t steps = 0; v != nullptr && steps <= graph.vertexCount(); ++steps) {
        text += GRAPH::seqVertex(v).sequence;
        if (v == sink) break;
        GRAPH::Vertex next = nullptr;
        for (const auto& a : graph.outEdges(v))
            if (a.edge->value.isRef) {
                next = a.other;
                break;
            }
        v = next;
    }
    return text;
}

}  // namespace

AssemblyResult::AssemblyResult(AssemblyStatus status, std::unique_ptr<GRAPH::SeqStringGraph> graph)
    : status(status), pGraph_(std::move(graph)) {
    // Only a FAILED result may come without a graph. The member is tested, not the parameter,
    // because the parameter has already been moved from.
    assert((status == FAILED || pGraph_ != nullptr) && "status == FAILED || pGraph_ != __null");
}

std::string HCLocalAssembler::toString() const {
    std::string s = "ReadThreadingAssembler{kmerSizes=[";
    if (kmerSizes)
        for (int k : *kmerSizes) s += std::to_string(k) + " ";
    return s + "}";
}

void HCLocalAssembler::runLocalAssembly_(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                         AssemblyResultSet& result) {
    // Added before any step that can return early, so the region keeps its reference haplotype
    // even when no graph is usable.
    result.add(&ref);
    std::vector<std::unique_ptr<AssemblyResult>> results;
    {
        static ProfileCounter* c = counter("\"assemble\"");
        ProfileTimer t(c);
        assembleAllKmerSizes(reads, ref, results);
    }
    // These raw pointers and the map keys are borrowed from results, which must stay alive and
    // unchanged until findBestPaths returns.
    std::vector<GRAPH::SeqStringGraph*> graphs;
    std::map<const GRAPH::SeqStringGraph*, AssemblyResult*> byGraph;
    {
        static ProfileCounter* c = counter("\"checkGraph\"");
        ProfileTimer t(c);
        for (auto& r : results) {
            // This test has to come before the dereference below, since a FAILED result may hold a
            // null graph.
            if (r->status != AssemblyResult::HAS_VARIATION) continue;
            // One graph without a reference source or sink ends the whole region, including graphs
            // that already passed.
            if (!sanityCheckReferenceGraph(*r->pGraph_, ref)) return;
            byGraph[r->pGraph_.get()] = r.get();
            graphs.push_back(r->pGraph_.get());
        }
    }
    static ProfileCounter* c = counter("\"findHaplotype\"");
    ProfileTimer t(c);
    findBestPaths(graphs, ref, byGraph, result);
}

// Returns false only when an end of the reference path is missing. Differing bases are logged and
// the graph is still used.
bool HCLocalAssembler::sanityCheckReferenceGraph(const GRAPH::SeqStringGraph& graph, const Haplotype& ref) const {
    const GRAPH::Vertex source = GRAPH::getRefSource(graph), sink = GRAPH::getRefSink(graph);
    if (source == nullptr || sink == nullptr) {
        logger.warn("The graph of kmer %d for region %s has no reference %s; only the reference haplotype is kept",
                    graph.kmerSize, ref.loc.toString().c_str(), source == nullptr ? "source" : "sink");
        return false;
    }
    const std::string text = referencePathText(graph, source, sink);
    // Only the common prefix is compared: a path of 290 bases against a reference of 300 is
    // checked over 290. The length difference is left to findBestPaths, which compares the sizes
    // of the enumerated reference paths.
    const size_t n = std::min(text.size(), ref.length);
    if (text.compare(0, n, ref.bases, n) != 0)
        logger.warn("Mismatch between the reference haplotype and the reference path. for graph %s graph = %s "
                    "haplotype = %.*s",
                    ref.loc.toString().c_str(), text.c_str(), int(ref.length), ref.bases);
    return true;
}

void HCLocalAssembler::assembleAllKmerSizes(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                            std::vector<std::unique_ptr<AssemblyResult>>& results) {
    assert(kmerSizes != nullptr && !kmerSizes->empty());
    // A null result means the size was rejected and leaves no trace in results; a FAILED result is
    // stored like a successful one.
    auto attempt = [&](int k, bool lowComplexity, bool repeatedRef) {
        if (debugFlags & 4) fprintf(stderr, "Try to create graph for kmer %d\n", k);
        auto r = assembleKmerSize(reads, ref, k, lowComplexity, repeatedRef, builderLastFlag,
                                  checkCyclesAfterPruning);
        if (r) results.push_back(std::move(r));
    };
    // The configured sizes need not be sorted, so the maximum is tracked for the fallback. Reading
    // front() relies on the list being non-empty, as asserted above.
    int largest = kmerSizes->front();
    for (int k : *kmerSizes) {
        // With fixed sizes there is no fallback to larger ones, and the low-complexity check is
        // switched off for them.
        attempt(k, fixedKmerSizes, allowRepeatedRefKmers);
        largest = std::max(largest, k);
    }
    // Any stored result stops the search here, even a FAILED one.
    if (!results.empty() || fixedKmerSizes) return;
    // For example, sizes 10 and 25 with a step of 10 continue with 35, 45 and so on, until one
    // gives a result, the attempts run out or the limit is passed.
    int k = largest + kmerSizeStep;
    for (int i = 1; i <= maxExtraKmerSizes; ++i, k += kmerSizeStep) {
        if (kmerSizeLimit >= 0 && k > kmerSizeLimit) return;
        // The final attempt accepts low complexity and repeated reference k-mers, as no larger
        // size follows. With a limit of 50, size 45 is already the last, because 55 would exceed
        // it. A negative limit means none.
        const bool last = i == maxExtraKmerSizes || (kmerSizeLimit >= 0 && k + kmerSizeStep > kmerSizeLimit);
        attempt(k, last, last || allowRepeatedRefKmers);
        if (!results.empty()) return;
    }
}

// Returns null when the size is rejected or no graph is built, FAILED when the reference cannot be
// used or cleanup fails, and otherwise a result that owns its sequence graph.
std::unique_ptr<AssemblyResult> HCLocalAssembler::assembleKmerSize(const GRAPH::ReadSequenceList& reads,
                                                                   const Haplotype& ref, int kmerSize,
                                                                   bool allowLowComplexity,
                                                                   bool allowRepeatedRef, bool lastFlag,
                                                                   bool cyclesAfterPruning) {
    // A reference of 24 bases holds no 25-mer. This gives FAILED, not null, so
    // assembleAllKmerSizes will not go on to larger sizes, which could not fit either.
    if (ref.length < size_t(kmerSize)) return std::make_unique<AssemblyResult>(AssemblyResult::FAILED, nullptr);
    KMerFactory factory;
    GRAPH::ReadSequenceKmerGraphBuilder builder(factory, reads, kmerSize, !recoverDangling, debug,
                                                char(minBaseQual & 0xff), pruningSampleCount, allowRepeatedRef,
                                                lastFlag);
    std::unique_ptr<GRAPH::SeqKmerGraph> graph;
    {
        static ProfileCounter* c = counter("\"assemble_buildGraph\"");
        ProfileTimer t(c);
        graph = builder.buildGraph(kmerVertexIds, debugFlags);
    }
    if (!graph) return nullptr;
    if (dumping()) dumpKmerGraph(*graph, stepName(ref, kmerSize, "0.0.raw_readthreading_graph.dot"));

    bool rejected = false;
    {
        static ProfileCounter* c = counter("\"assemble_kg_op1\"");
        ProfileTimer t(c);
        // Cycles are looked for either here, on the unpruned graph, or after pruning, never both.
        // The later check lets a size survive when pruning removes the cycle.
        if (!cyclesAfterPruning && GRAPH::hasCycle(*graph)) {
            rejected = true;
            if (debug)
                logger.info("Not using kmer size of %d in read threading assembler because it contains a cycle",
                            kmerSize);
        }
        if (!rejected && !allowLowComplexity && !builder.nonUniqueCounts.empty()) {
            // n counts the ids with a non-zero non-unique count, v the ids that have a vertex. The
            // bounds test is needed because kmerVertices may be shorter than nonUniqueCounts.
            size_t n = 0, v = 0;
            for (size_t id = 0; id < builder.nonUniqueCounts.size(); ++id) {
                n += builder.nonUniqueCounts[id] != 0;
                v += id < builder.kmerVertices.size() && builder.kmerVertices[id] != nullptr;
            }
            // Rejects when more than a quarter are non-unique, without rounding from a division:
            // with v = 100, n = 25 is kept and n = 26 is rejected.
            if (4 * n > v) {
                rejected = true;
                if (debug)
                    logger.info("Not using kmer size of %d in read threading assembler because it does not produce "
                                "a graph with enough complexity",
                                kmerSize);
            }
        }
        if (!rejected) {
            if (adaptivePrune)
                GRAPH::pruneAdaptively(*graph, pruneMaxVars, pruneInitErr, pruneMinLod, pruneMinSeedLod);
            else
                GRAPH::pruneLowWeightChains(*graph, pruneFactor);
            if (dumping()) dumpKmerGraph(*graph, stepName(ref, kmerSize, "0.0.pruneLowWeightChains.dot"));
            if (cyclesAfterPruning && GRAPH::hasCycle(*graph)) {
                rejected = true;
                if (debug)
                    logger.info("Not using kmer size of %d in read threading assembler because it contains a cycle",
                                kmerSize);
            }
        }
    }
    {
        static ProfileCounter* c = counter("\"assemble_kg_op2\"");
        ProfileTimer t(c);
        // Recovery edits the graph in place and must precede the removal of unconnected paths
        // below, which would otherwise discard branches that could still be joined to the
        // reference.
        if (!rejected && recoverDangling) {
            GRAPH::SeqKmerGraphDanglingChainMerger merger(-1, factory, *graph);
            merger.recoverDanglingTails(pruneFactor, minDanglingLength);
            if (dumping()) dumpKmerGraph(*graph, stepName(ref, kmerSize, "0.0.recoverDanglingTails.dot"));
            merger.recoverDanglingHeads(pruneFactor, minDanglingLength);
            if (dumping()) dumpKmerGraph(*graph, stepName(ref, kmerSize, "0.0.recoverDanglingHeads.dot"));
        }
    }
    {
        static ProfileCounter* c = counter("\"assemble_kg_op3\"");
        ProfileTimer t(c);
        if (rejected) return nullptr;
        if (removeUnconnected) {
            // A reference that did not thread leaves no source or sink.
            if (GRAPH::getRefSource(*graph) == nullptr || GRAPH::getRefSink(*graph) == nullptr) {
                logger.warn("The reference of region %s does not thread into the graph of kmer %d",
                            ref.loc.toString().c_str(), kmerSize);
                return std::make_unique<AssemblyResult>(AssemblyResult::FAILED, nullptr);
            }
            GRAPH::SeqBaseGraphUtil<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>::
                removePathsNotConnectedToRef(*graph);
            if (dumping()) dumpKmerGraph(*graph, stepName(ref, kmerSize, "0.1.cleaned_readthreading_graph.dot"));
        }
    }
    std::unique_ptr<GRAPH::SeqStringGraph> seqGraph;
    {
        static ProfileCounter* c = counter("\"assemble_sg_create\"");
        ProfileTimer t(c);
        seqGraph = GRAPH::toSeqStringGraph(*graph, seqVertexIds);
        // The k-mer graph is released once converted; nothing below may use it.
        graph.reset();
        if (dumping()) dumpSeqGraph(*seqGraph, stepName(ref, kmerSize, "0.1.initial_seqgraph.dot"));
        // Without cleanup the status is HAS_VARIATION regardless of content, so the reference
        // checks in runLocalAssembly_ and findBestPaths are what still guard this graph.
        if (skipSequenceGraphCleanup)
            return std::make_unique<AssemblyResult>(AssemblyResult::HAS_VARIATION, std::move(seqGraph));
    }
    static ProfileCounter* c = counter("\"assemble_sg_clean\"");
    ProfileTimer t(c);
    if (debug) logger.info("Using kmer size of %d in read threading assembler", seqGraph->kmerSize);
    if (dumping()) dumpSeqGraph(*seqGraph, stepName(ref, kmerSize, "0.2.initial_seqgraph.dot"));
    GRAPH::trimNonRefEnds(*seqGraph);
    const AssemblyResult::AssemblyStatus status = cleanSequenceGraph(*seqGraph);
    return std::make_unique<AssemblyResult>(status, std::move(seqGraph));
}

// Edits the graph in place, and the order matters: chains are merged and stray vertices dropped
// before the first simplification. HAS_VARIATION means the graph is ready for path search, not
// that an alternative was found.
AssemblyResult::AssemblyStatus HCLocalAssembler::cleanSequenceGraph(GRAPH::SeqStringGraph& graph) {
    const std::string P = "sequenceGraph." + std::to_string(graph.kmerSize) + ".";
    const bool verbose = (debugFlags & 4) != 0;
    auto dump = [&](const char* step) {
        if (dumping()) dumpSeqGraph(graph, P + step);
    };
    dump("1.dot");
    GRAPH::mergeLinearChains(graph);
    dump("2.zipped.dot");
    GRAPH::removeSingletonOrphanVertices(graph);
    dump("3.removeSingletonOrphanVertices.dot");
    GRAPH::removeUnreachableFromRefSource(graph);
    dump("3.pruned.dot");
    if (!GRAPH::simplifyGraph(verbose, graph, P + "1_", 2147483647)) return AssemblyResult::FAILED;
    dump("4.merged.dot");
    // Checked again because the steps above change the graph, and the removal below works relative
    // to the reference path. runLocalAssembly_ ignores graphs with this status.
    if (GRAPH::getRefSource(graph) == nullptr || GRAPH::getRefSink(graph) == nullptr)
        return AssemblyResult::REFERENCE_ONLY;
    GRAPH::SeqBaseGraphUtil<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>::removePathsNotConnectedToRef(graph);
    // Removing paths can leave new chains and branches to merge, hence a second pass.
    if (!GRAPH::simplifyGraph(verbose, graph, P + "2_", 2147483647)) return AssemblyResult::FAILED;
    // A lone vertex would be source and sink at once. An empty vertex behind a reference edge
    // gives the path two distinct ends without changing its bases.
    if (graph.vertexCount() == 1) {
        const GRAPH::Vertex only = &graph.vertices().front();
        const GRAPH::Vertex end = GRAPH::addSeqVertex(graph, "");
        GRAPH::addOrMergeEdge(graph, only, end, 0, true);
    }
    dump("5.final.dot");
    return AssemblyResult::HAS_VARIATION;
}

void HCLocalAssembler::findBestPaths(const std::vector<GRAPH::SeqStringGraph*>& graphs, const Haplotype& ref,
                                     const std::map<const GRAPH::SeqStringGraph*, AssemblyResult*>&,
                                     AssemblyResultSet& result) {
    if (ref.length == 0) {
        logger.warn("Warning in Smith-Waterman: zero ref length");
        return;
    }
    // A reference path of another length than the reference means the graph
    // did not hold the reference: the region keeps only the reference.
    std::vector<std::vector<HaplotypeInfo>> all(graphs.size());
    // All graphs are enumerated and checked before any haplotype is added, so a mismatch in the
    // last graph still leaves the result with the reference alone.
    for (size_t g = 0; g < graphs.size(); ++g) {
        GRAPH::enumerateBestPaths(*graphs[g], maxPathsPerGraph, all[g], false);
        // Runs before the length check, so the size compared is the one after anchor handling.
        if (anchorLen != 0) handleAnchor(ref, all[g]);
        for (const HaplotypeInfo& hi : all[g])
            if (hi.is_ref && hi.bases.size() != ref.length) {
                logger.warn("The reference path of the graph of kmer %d for region %s has %zu bases, the "
                            "reference %zu; only the reference haplotype is kept",
                            graphs[g]->kmerSize, ref.loc.toString().c_str(), hi.bases.size(), ref.length);
                return;
            }
    }
    static ProfileCounter* c = counter("\"assemble_computecigar\"");
    for (size_t g = 0; g < graphs.size(); ++g) {
        ProfileTimer t(c);
        // The pointers refer into all[g], which must not be resized until the alternatives have
        // been added.
        std::vector<const HaplotypeInfo*> alts;
        for (const HaplotypeInfo& hi : all[g]) {
            if (hi.is_ref) {
                // The first pass ensured equal lengths, so the reference path needs no alignment:
                // 300 bases become 300M. M covers both matching and mismatching bases.
                Cigar m;
                m.add(uint32_t(hi.bases.size()), CigarOperator::M);
                addHaplotype(result, hi.bases, ref.loc, true, hi.score, m);
            } else {
                alts.push_back(&hi);
            }
        }
        // Called once per graph after its reference path has been added; the list is empty when
        // the graph holds no alternative.
        addAlignedAlternatives(ref, alts, result, graphs[g]->kmerSize, dumping());
    }
}
