/*
 * Assembles candidate haplotypes for a region. Reads and reference are threaded into a k-mer graph
 * of the smallest size, which is condensed into nodes and the paths between them. That graph grows
 * by one base of k-mer size at a time, alternating between two buffers, until it is simple enough
 * or a size limit is reached. Its paths, with pieces cut off on the way, are limited in number and
 * aligned to the reference haplotype, which is put into the result first and stays alone there if
 * assembly fails. Read correction uses a separate graph of its own.
 */
#include "algo/assembler/MultiKmerAssembler.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/HaplotypeCigar.h"
#include "algo/assembler/graph/KmerGraphPasses.h"
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/graph/SeqGraphCleanup.h"
#include "base/proc/CrashHandler.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/Profile.h"

namespace {

const Logger logger("HCAssembler");

ProfileCounter* counter(const char* name) { return getProfileCounter(name); }

// Path counts are 64-bit and can pass the int range in a tangled graph; they saturate here instead
// of wrapping to a negative number.
int clampToInt(uint64_t v) { return int(std::min<uint64_t>(v, uint64_t(std::numeric_limits<int>::max()))); }

using G = GRAPH::SeqKmerGraph;

// A vertex the chains pass through: one way in, one way out, not a
// reference end.
bool isPathVertex(const G& graph, const G::VertexNode& n) {
    // Branch points, dead ends and the two reference ends thus become nodes of the path graph. A
    // closed ring of vertices with one way in and one way out has no such vertex and leaves
    // nothing in it.
    return n.in.size() == 1 && n.out.size() == 1 && n.value.kmerId != graph.refSourceKmerId &&
           n.value.kmerId != graph.refSinkKmerId;
}

// The path graph of a pruned k-mer graph: one node per non-path vertex, one
// path per chain between them, reference and read occurrences of the nodes.
// False (cur unusable) when the reference source or sink has no node.
bool convertKmerGraphToKmerPathGraph(const G& graph, const GRAPH::ReadSequenceKmerGraphBuilder& builder,
                                     size_t kmerCount, GRAPH::KmerPathGraph& cur) {
    std::vector<int32_t> number(kmerCount, -1);
    int32_t n = 0;
    // Nodes are numbered in vertex order and added to cur in the same order below, so a number is
    // also the node's index in cur.kmers. Path vertices keep -1, by which the chain walk
    // recognizes them.
    for (const auto& v : graph.vertices())
        if (!isPathVertex(graph, v)) number[size_t(v.value.kmerId)] = n++;
    cur.k = graph.kmerSize;
    for (const auto& v : graph.vertices())
        if (!isPathVertex(graph, v)) {
            const int32_t own = number[size_t(v.value.kmerId)];
            cur.addKmer(v.value.hasRefEdge ? own : -1, n + own, v.value.hasRefEdge);
        }
    // The first n buckets hold the reference occurrences, the next n those of the reads: with n =
    // 3, node 1 owns lists 1 and 4. These are the indexes given to addKmer above, so the lists
    // must be taken from the still empty cur in bucket order.
    std::vector<std::vector<GRAPH::KmerOccurrence>> buckets(size_t(2 * n));
    builder.collectKmerOccurrences(number.data(), buckets, n);
    for (auto& b : buckets) {
        const int32_t idx = cur.takeOccurrences(cur.k);
        auto& list = cur.occurrences[size_t(idx)].list;
        list.reserve(b.size());
        for (const auto& o : b) list.push_back({o.sequence, o.position});
    }
    const size_t maxSteps = graph.edgeCount();
    for (const auto& v : graph.vertices()) {
        const int32_t from = number[size_t(v.value.kmerId)];
        if (from < 0) continue;
        const Kmer& km = *v.value.kmer;
        for (const auto& first : v.out) {
            std::string seq(km.bases, km.length);
            const G::VertexNode* w = first.other;
            // Each step adds the last base of the next k-mer until a numbered vertex is reached:
            // ACG, CGT, GTA give the path ACGTA. Taking out[0] relies on an unnumbered vertex
            // having exactly one way out, and the step limit keeps the walk finite.
            for (size_t steps = 0;; ++steps) {
                const Kmer& wk = *w->value.kmer;
                seq += wk.bases[wk.length - 1];
                if (number[size_t(w->value.kmerId)] >= 0 || steps > maxSteps) break;
                w = w->out[0].other;
            }
            const int32_t to = number[size_t(w->value.kmerId)];
            if (to < 0) continue;  // unreachable: chains end at numbered vertices
            cur.addPath(from, to, seq, first.edge->value.isRef);
        }
    }
    if (graph.refSourceKmerId < 0 || graph.refSinkKmerId < 0) return false;
    cur.ref_source = number[size_t(graph.refSourceKmerId)];
    cur.ref_sink = number[size_t(graph.refSinkKmerId)];
    if (cur.ref_source < 0 || cur.ref_sink < 0) return false;
    cur.set_refidx_start_end();
    return true;
}

// The k-mer size from which the graph's most tangled junction comes apart.
int topChangeOf(const GRAPH::KmerPathGraph& g, int k, int maxKmerSize) {
    for (const auto& n : g.kmers)
        if (!n.not_valid && n.in_paths.size() >= 2 && n.out_paths.size() >= 2) return k;
    // Without such a node, look for paths that have several ways into their start and several out
    // of their end. A path of 30 bases shrinks to a single node at k-mer size 30, and only there
    // do its two sides meet and can be paired by reads. The shortest of these paths therefore
    // gives the next size of interest; with none, maxKmerSize is returned.
    int best = -1;
    for (const auto& p : g.paths) {
        if (p.not_valid) continue;
        if (g.kmers[size_t(p.start_kmer_id)].in_paths.size() >= 2 &&
            g.kmers[size_t(p.end_kmer_id)].out_paths.size() >= 2 && (best < 0 || int(p.seq.size()) < best))
            best = int(p.seq.size());
    }
    return best < 0 ? maxKmerSize : best;
}

}  // namespace

void MultiKmerAssembler::runLocalAssemblyByTrace(const GRAPH::ReadSequenceList&, const Haplotype&,
                                                 AssemblyResultSet&) {
    throw InvalidArgument("MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");
}

// Estimates the parameters, assembles, and repeats with a higher missing rate while a capped
// attempt ends with status 0. Only status 2 leads on to candidate haplotypes. The estimates
// overwrite pruneFactor, so its initial value is restored before each retry.
void MultiKmerAssembler::runLocalAssembly_(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                           AssemblyResultSet& result) {
    const int avgReadLen = reads.count > 0 ? int(reads.totalBases / reads.count) : 0;
    const int savedPruneFactor = pruneFactor;
    const int regionSize = ref.loc.stop - ref.loc.start;
    std::unique_ptr<AssembleGraphResult> res;
    for (;;) {
        {
            static ProfileCounter* c = counter("\"estimateParameter\"");
            ProfileTimer t(c);
            if (estimateMode > 0) {
                estimateKmerSizeAndPruneFactor(dp, avgReadLen, std::min(regionSize, avgReadLen), minKmerSize,
                                               pruneFactor, reads);
                maxKmerSize = regionSize;
                minKmerSize = std::min(minKmerSize, regionSize - 1);
            } else {
                if (pruneParam.minDepth <= dp && pruneFactor < dp) estimateParameter(avgReadLen);
                minKmerSize = std::min(minKmerSize, regionSize - 1);
                maxKmerSize = std::min(reads.longest, regionSize);
            }
        }
        if (debugFlags & 4)
            fprintf(stderr,
                    "MultiKmerAssembler::runLocalAssembly_ dp=%d af=%f avgReadLen=%d minKmerSize=%d pruneFactor=%d "
                    "maxHapCnt=%d\n",
                    dp, pruneParam.af, avgReadLen, minKmerSize, pruneFactor, maxHapCnt);
        // The cap on initial paths applies only while pruning is at its weakest and the missing
        // rate is below 0.05. Each retry multiplies that rate by 10: from 0.001 it goes to 0.01
        // and then 0.1, where the cap is off and the loop ends with whatever that attempt gives.
        const int cap = maxInitHapCnt > 0 && pruneFactor == 1 && pruneParam.missingRate < 0.05 ? maxInitHapCnt : -1;
        {
            static ProfileCounter* c = counter("\"assemble\"");
            ProfileTimer t(c);
            res = assembleKmerPathGraph(reads, ref, cap);
        }
        if (cap == -1 || res->status != 0) break;
        pruneParam.missingRate *= 10;
        pruneParam.log10MissingRate = std::log10(pruneParam.missingRate);
        res.reset();
        pruneFactor = savedPruneFactor;
    }
    // The reference goes in before the status is looked at, so that a failed assembly still yields
    // it, and because computeCigarIterative expects a result that holds just the reference.
    result.add(&ref);
    if (res->status != 2) return;
    {
        static ProfileCounter* c = counter("\"findHaplotype\"");
        ProfileTimer t(c);
        findHaplotype(*res, ref, result, reads);
    }
    if (debugFlags != 0)
        fprintf(stderr,
                "#%s regionSize %d dp %d af %f avgReadLen %d minKmerSize %d pruneFactor %d maxHapCnt %d initHapCnt %d "
                "finalK %d graphHapCnt %d finalHapCnt %d\n",
                ref.loc.toString().c_str(), regionSize, dp, pruneParam.af, avgReadLen, minKmerSize, pruneFactor,
                maxHapCnt, res->initHapCnt, res->graph->k, clampToInt(res->graph->countPaths()),
                int(result.haplotypes().size()));
}

// Builds and prunes the k-mer graph at minKmerSize, converts it to a path graph and grows that one
// size at a time. Status 2 is set only on the way out with a usable graph; each earlier return
// leaves it unset, which the caller takes as "keep the reference only" or, with a cap, as a reason
// to retry.
std::unique_ptr<AssembleGraphResult> MultiKmerAssembler::assembleKmerPathGraph(const GRAPH::ReadSequenceList& reads,
                                                                               const Haplotype& ref, int initCap) {
    auto res = std::make_unique<AssembleGraphResult>();
    int k = minKmerSize;
    const int refLen = int(ref.length);
    const std::string loc = ref.loc.toString();
    const bool verbose = (debugFlags & 4) != 0;
    // An empty or too short reference has no k-mer to start from.
    if (k < 1 || refLen < k) return res;
    auto cur = std::make_unique<GRAPH::KmerPathGraph>();
    {
        KMerFactory factory;
        IdFactory ids;
        GRAPH::ReadSequenceKmerGraphBuilder builder(factory, reads, k, false, debug, char(minBaseQual & 0xff), 1,
                                                    true, true);
        std::unique_ptr<G> graph;
        {
            static ProfileCounter* c = counter("\"assemble_buildGraph\"");
            ProfileTimer t(c);
            graph = builder.buildThreadingGraph(ids, debugFlags);
        }
        if (!graph) return res;
        if (dumping()) dumpKmerGraph(*graph, loc + "-sequenceGraph." + std::to_string(k) +
                                                 ".0.0.raw_readthreading_graph.dot");
        if (pruneFactor >= 1) {
            static ProfileCounter* c = counter("\"assemble_kg_op1\"");
            ProfileTimer t(c);
            GRAPH::pruneChainsAtBranches(*graph, pruneFactor);
        }
        // This uses the converter's own test, so the count equals the number of nodes the path
        // graph would get. Too many are refused before any conversion work, and with none there is
        // nothing to convert.
        int nonPath = 0;
        for (const auto& v : graph->vertices()) nonPath += !isPathVertex(*graph, v);
        if (dumping())
            dumpKmerGraph(*graph, loc + "-sequenceGraph." + std::to_string(k) + ".0.0.pruneLowWeightChains_" +
                                      std::to_string(pruneFactor) + "_" + std::to_string(nonPath) + ".dot");
        if (nonPath > maxNonPathVertexNum) {
            logger.warn("failed to assemble %s due to big non_path_vertex_num %d\n", loc.c_str(), nonPath);
            return res;
        }
        if (nonPath == 0) return res;
        static ProfileCounter* conv = counter("\"assemble_convert_kmergarph\"");
        ProfileTimer t(conv);
        if (!convertKmerGraphToKmerPathGraph(*graph, builder, factory.kmerCount(), *cur)) {
            logger.warn("The reference of region %s does not thread into the k-mer graph of size %d; only the "
                        "reference haplotype is kept",
                        loc.c_str(), k);
            return res;
        }
        if (dumping()) {
            fputs("Converted ", stderr);
            cur->dump(stderr);
        }
        graph.reset();
    }
    res->initHapCnt = clampToInt(cur->countPaths());
    if (initCap > 0 && res->initHapCnt > initCap) {
        res->graph = std::move(cur);
        return res;
    }
    auto spare = std::make_unique<GRAPH::KmerPathGraph>();
    const bool dbg = dumping();
    // The tests run in phases: grow until no cycle is left, then until no offset conflict is left,
    // then by path count and size limits. A flag that is still set after a step sends the next
    // round back to the same test. Once the Count phase is reached both flags are cleared after
    // each step, so cycles and offsets are not tested again.
    bool loopFlag = true, indelFlag = false, clean = false, checkAfter = false;
    int topChange = 0;
    enum class Test { Loop, Indel, Count };
    Test next = Test::Loop;
    GRAPH::KmerPathGraph* final = nullptr;
    static ProfileCounter* fixupCounter = counter("\"assemble_kp_fixup\"");
    // One step k -> k + 1 into spare; false when the reference broke.
    auto fixup = [&] {
        ++k;
        SampledProfileTimer t(fixupCounter);
        // k has already been raised here, so it is the size of the graph being built in spare.
        // With maxKmerSize 300, isolated nodes are saved as candidates from size 100 on. Passing
        // loopFlag switches off the read test at junctions while cycles remain.
        return fixupKmerPathGraph(*cur, *spare, res->hapInfos, maxKmerSize / 3 <= k, dbg, clean, pruneParam,
                                  removeIsoPath, loopFlag);
    };
    auto broken = [&] {
        logger.warn("The reference of region %s does not thread into the k-mer path graph of size %d; only the "
                    "reference haplotype is kept",
                    loc.c_str(), k);
        res->hapInfos.clear();
        return std::move(res);
    };
    for (;;) {
        bool step = false;  // a fixup step is due
        if (next == Test::Loop) {
            loopFlag = cur->markCycleEdges();
            if (!loopFlag) {
                next = Test::Indel;
            } else {
                if (verbose) fputs("Graph has loop\n", stderr);
                if (indelFlag) {
                    if (k >= refLen) break;
                    indelFlag = true;
                    clean = false;
                    checkAfter = true;
                    step = true;
                }
            }
        }
        if (!step && next == Test::Indel) {
            indelFlag = cur->hasOffsetConflict(maxIndelLen);
            if (indelFlag) {
                if (verbose) fputs("Graph has long indel\n", stderr);
                if (k >= refLen) break;
                clean = false;
                checkAfter = true;
                step = true;
            }
        }
        if (!step && next != Test::Count) {
            if (k >= refLen) break;
            if (loopFlag) {
                clean = false;
                checkAfter = true;
                indelFlag = false;
                step = true;
            } else {
                next = Test::Count;
            }
        }
        // Both tests have passed. From now on clean keeps unbranched connections that no read
        // spans, whereas the earlier steps let them break to get rid of cycles and conflicts. In
        // estimate mode growth ends as soon as the paths number no more than maxHapCnt.
        if (!step) {
            clean = true;
            if (estimateMode > 0) {
                const uint64_t paths = cur->countPaths();
                if (paths <= uint64_t(std::max(maxHapCnt, 0))) {
                    final = cur.get();
                    break;
                }
                if (verbose) fprintf(stderr, "Graph has %u haps, too complex\n", unsigned(clampToInt(paths)));
            }
            loopFlag = indelFlag = checkAfter = false;
        }
        if (!fixup()) return broken();
        // Steps taken to remove a cycle or conflict skip the size limits; those of the Count phase
        // stop here, with the finished graph still in spare. topChange spares needless scans: it
        // is worked out again only when k has passed it, and a value at or above maxKmerSize means
        // further growth would separate nothing before the limit.
        if (!checkAfter) {
            if (maxKmerSize > 0 && maxKmerSize < k) {
                final = spare.get();
                break;
            }
            if (maxKmerSize > 0 && topChange < k) {
                topChange = topChangeOf(*spare, k, maxKmerSize);
                if (verbose) fprintf(stderr, "next_kmersize_top_change is %d\n", topChange);
                if (topChange >= maxKmerSize) {
                    final = spare.get();
                    break;
                }
            }
            loopFlag = indelFlag = false;
        }
        std::swap(cur, spare);
        if (loopFlag) {
            next = Test::Loop;
        } else if (indelFlag) {
            next = Test::Indel;
        } else if (k >= refLen) {
            final = cur.get();
            break;
        } else {
            next = Test::Count;
        }
    }
    // final stays unset when k reached the reference length before the tests passed. A remaining
    // cycle is then a failure, while a remaining offset conflict is tolerated and cur is kept.
    if (final == nullptr && loopFlag) {
        if (verbose) fputs("Failed to assemble, still has loop!\n", stderr);
        res->graph = std::move(cur);
        return res;
    }
    std::unique_ptr<GRAPH::KmerPathGraph>& kept = final == spare.get() ? spare : cur;
    if (adaptivePrune) {
        kept->prune(pruneMaxVars, pruneInitErr, pruneMinLod, pruneMinSeedLod);
        if (verbose) {
            fputs("After adaptive_pruneGraph : \n", stderr);
            kept->dump(stderr);
        }
    }
    res->status = 2;
    res->graph = std::move(kept);
    return res;
}

// Keeps reads times candidate bases within kMaxSelectionWork by cutting the number of candidates,
// though never below maxHapCnt. If the bound were 1,000,000, then 100 reads and 50 candidates of
// 400 bases would cost 2,000,000, and 1,000,000 / (100 * 400) = 25 would be kept.
void MultiKmerAssembler::limitSelectionWork(std::vector<HaplotypeInfo>& infos, size_t reads) const {
    if (infos.empty() || reads == 0) return;
    uint64_t bases = 0;
    for (const HaplotypeInfo& h : infos) bases += h.bases.size();
    if (uint64_t(reads) * bases <= kMaxSelectionWork) return;
    const uint64_t each = std::max<uint64_t>(bases / infos.size(), 1);
    const size_t keep = size_t(std::max<uint64_t>(kMaxSelectionWork / (uint64_t(reads) * each),
                                                  uint64_t(std::max(maxHapCnt, 1))));
    if (keep >= infos.size()) return;
    // The reference paths first, then the best scored; ties in path order.
    std::vector<size_t> order(infos.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (infos[a].is_ref != infos[b].is_ref) return infos[a].is_ref;
        return infos[a].score > infos[b].score;
    });
    order.resize(keep);
    // Sorting the kept indexes again restores path order, so the cut changes which candidates
    // remain but not their sequence.
    std::sort(order.begin(), order.end());
    std::vector<HaplotypeInfo> kept;
    kept.reserve(keep);
    for (size_t i : order) kept.push_back(std::move(infos[i]));
    infos.swap(kept);
}

// Collects the graph's paths and the pieces that fixupKmerPathGraph set aside, reduces them to
// maxHapCnt by how they cover the reads, and aligns the rest. An early return adds nothing, which
// leaves the reference that runLocalAssembly_ put into result.
void MultiKmerAssembler::findHaplotype(const AssembleGraphResult& graph, const Haplotype& ref,
                                       AssemblyResultSet& result, const GRAPH::ReadSequenceList& list) {
    if (ref.length == 0) {
        logger.warn("Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<HaplotypeInfo> infos;
    // As many paths as the selection's work bound lets go on, whatever
    // their count: the first ones are those it would keep.
    const uint64_t reads = std::max<uint64_t>(list.entries.size(), 1);
    const size_t most = size_t(std::max<uint64_t>(kMaxSelectionWork / (reads * std::max<uint64_t>(ref.length, 1)),
                                                  uint64_t(std::max(maxHapCnt, 1))));
    graph.graph->enumeratePaths(infos, (debugFlags & 4) != 0, most);
    infos.insert(infos.end(), graph.hapInfos.begin(), graph.hapInfos.end());
    // The enumeration was already bounded, but by the reference length and without the pieces
    // appended since, so the bound is applied again to the real lengths.
    limitSelectionWork(infos, list.entries.size());
    if (int64_t(infos.size()) > maxHapCnt) {
        const uint64_t entries = list.entries.size();
        // Scoring every read against every candidate is skipped at 100,000,000 pairs or more, such
        // as 2,000 reads and 50,000 candidates. All candidates then go on to alignment, even
        // though they exceed maxHapCnt.
        if (entries * infos.size() > 99999999) {
            char buf[1024];
            snprintf(buf, sizeof buf,
                     "skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                     ref.loc.toString().c_str(), (unsigned long)entries, (unsigned long)infos.size());
            logger.warn("%s", buf);
        } else {
            static ProfileCounter* c = counter("\"selectHaplotype\"");
            ProfileTimer t(c);
            std::vector<const char*> haps;
            haps.reserve(infos.size());
            // These pointers refer to the strings inside infos, which must stay unchanged until
            // evaluateHaps is done; the chosen ones are copied into kept before the swap.
            for (const HaplotypeInfo& h : infos) haps.push_back(h.bases.c_str());
            std::vector<HapCoverInfo> order;
            evaluateHaps(list, haps, order);
            std::vector<HaplotypeInfo> kept;
            for (size_t i = 0; i < order.size() && int64_t(i) < maxHapCnt; ++i)
                kept.push_back(infos[size_t(order[i].iH)]);
            infos.swap(kept);
        }
    }
    if (anchorLen != 0) handleAnchor(ref, infos);
    // A reference path of another length means the graph lost the reference.
    for (const HaplotypeInfo& hi : infos)
        if (hi.is_ref && hi.bases.size() != ref.length) {
            logger.warn("The reference path of the k-mer path graph of size %d for region %s has %zu bases, the "
                        "reference %zu; only the reference haplotype is kept",
                        graph.graph->k, ref.loc.toString().c_str(), hi.bases.size(), ref.length);
            return;
        }
    alignCandidates(list, infos, ref, result);
}

void MultiKmerAssembler::alignCandidates(const GRAPH::ReadSequenceList& list, std::vector<HaplotypeInfo>& infos,
                                         const Haplotype& ref, AssemblyResultSet& result) const {
    static ProfileCounter* c = counter("\"assemble_computecigar\"");
    ProfileTimer t(c);
    // The iterative way aligns each candidate to the reference or an accepted haplotype and needs
    // no reads. The other judges dangling candidates by the reads' soft clips, hashed at
    // minKmerSize, and takes pruneFactor as its minUniq.
    if (iterativeCigar)
        computeCigarIterative(infos, result, ref, debugFlags);
    else
        computeCigar(list, infos, result, ref, minKmerSize, cigarTrimSoftClips, cigarDanglingLen, pruneFactor,
                     debugFlags);
}

// Threads all reads into one graph, prunes its weak chains and rewrites each read along what is
// left. The output has one entry per input entry in the same order; a read that cannot be
// corrected, or any read when no graph was built, is passed on with its own bases and coordinates.
std::unique_ptr<GRAPH::ReadSequenceList> MultiKmerAssembler::correctReadSequences(const GRAPH::ReadSequenceList& reads,
                                                                                  int kmerSize, int pf,
                                                                                  int maxLinkedPaths, bool trace) {
    assert(kmerSize >= 1 && "kmerSize >= 1");
    auto out = std::make_unique<GRAPH::ReadSequenceList>(reads.minLength, 6);
    KMerFactory factory;
    IdFactory ids;
    GRAPH::ReadSequenceKmerGraphBuilder builder(factory, reads, kmerSize, false, false, 0, 1, true, true);
    std::unique_ptr<G> graph = builder.buildThreadingGraph(ids, debugFlags);
    std::vector<GRAPH::Vertex> table;
    if (graph) {
        const std::string k = std::to_string(kmerSize);
        if (trace) dumpKmerGraph(*graph, "err-sequenceGraph." + k + ".0.0.raw_readthreading_graph.dot");
        if (pf >= 1) GRAPH::pruneChainsAtBranches(*graph, pf);
        if (trace || (debugFlags & 4))
            dumpKmerGraph(*graph, "err-sequenceGraph." + k + ".0.0.pruneLowWeightChains_" + std::to_string(pf) + ".dot");
        // The table is made after pruning, so that it describes the graph the reads are corrected
        // against.
        builder.mapKmersToVertices(*graph, table);
    }
    std::string corrected;
    for (size_t i = 0; i < reads.entries.size(); ++i) {
        const GRAPH::ReadSequenceList::Entry& e = reads.entries[i];
        const GRAPH::ReadSequence& s = e.sequence;
        // Entries of the unnamed sample are passed through as they are and, unlike the others, not
        // reported to countSequence.
        if (e.sample == GRAPH::UNNAMED_SAMPLE) {
            out->add(s.name, e.sample, s.bases, s.start, s.stop, s.count, s.isRef, s.alignedStart, s.alignedEnd);
            continue;
        }
        if (trace)
            fprintf(stderr, "corrSeq %d %s_%d_%d mem=%d\n", int(i), s.name ? s.name : "", s.start, s.stop,
                    int(getPeakRss() / (1024 * 1024)));
        corrected.clear();
        if (graph && builder.correctSeq(*graph, table, s.bases + s.start, size_t(s.stop - s.start), maxLinkedPaths,
                                        corrected, trace ? 1 : 0)) {
            // corrected is reused for the next read, so the list keeps its own copy of the bases.
            // That copy begins at the read's old start, hence the new range from 0 to its length,
            // and the old alignment bounds no longer apply and are set to 0.
            const char* copy = out->keepSequence(corrected);
            out->add(s.name, e.sample, copy, 0, int(corrected.size()), s.count, s.isRef, 0, 0);
            out->countSequence(int(corrected.size()));
        } else {
            out->add(s.name, e.sample, s.bases, s.start, s.stop, s.count, s.isRef, s.alignedStart, s.alignedEnd);
            out->countSequence(s.stop - s.start);
        }
    }
    return out;
}
