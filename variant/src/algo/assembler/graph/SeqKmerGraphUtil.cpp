/*
 * Joins dangling branches of the k-mer graph back to the reference. Tails and heads are handled
 * alike: trace the branch to its junction, follow the reference from there, align the two base
 * strings and add one edge where they agree. Paths start at the junction and run away from it,
 * down for tails and up for heads, so head strings are spelled backwards. Base i belongs to vertex
 * i of its path, except where a vertex without in-edges is written out in full; the merge steps
 * rely on this to turn alignment positions into vertices.
 */
#include "algo/assembler/graph/SeqKmerGraphUtil.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <unordered_set>

#include "algo/assembler/graph/SeqGraphCleanup.h"
#include "algo/assembler/sw/SmithWaterman.h"

namespace GRAPH {

namespace {

using Graph = SeqKmerGraph;

bool hasRefMark(Vertex v) { return Graph::value(v).hasRefEdge; }

}  // namespace

Vertex SeqKmerGraphDanglingChainMerger::referenceSource() const { return getRefSource(graph); }

Vertex SeqKmerGraphDanglingChainMerger::referenceSink() const { return getRefSink(graph); }

void SeqKmerGraphDanglingChainMerger::recoverDanglingTails(int pruneFactor, int minDanglingBranchLength) {
    const Vertex sink = referenceSink();
    // Recovering a tail adds edges but no vertices, so the vertex list can be walked directly.
    for (auto& n : graph.vertices())
        if (graph.outDegree(&n) == 0 && &n != sink) recoverDanglingTail(&n, pruneFactor, minDanglingBranchLength);
}

void SeqKmerGraphDanglingChainMerger::recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength) {
    const Vertex source = referenceSource();
    // Collected first, because recovering a head can add vertices through extendDanglingHead.
    std::vector<Vertex> heads;
    for (auto& n : graph.vertices())
        if (graph.inDegree(&n) == 0 && &n != source) heads.push_back(&n);
    for (Vertex v : heads) recoverDanglingHead(v, pruneFactor, minDanglingBranchLength);
}

int SeqKmerGraphDanglingChainMerger::recoverDanglingTail(Vertex vertex, int pruneFactor,
                                                         int minDanglingBranchLength) {
    assert(graph.outDegree(vertex) == 0 && "graph.out_degree(vertex) == 0");
    DanglingChainMergeHelper record;
    if (!alignDanglingTail(vertex, pruneFactor, minDanglingBranchLength, record)) return 0;
    if (!isMergeableCigar(record.cigar, false, true)) return 0;
    return mergeDanglingTail(record);
}

int SeqKmerGraphDanglingChainMerger::recoverDanglingHead(Vertex vertex, int pruneFactor,
                                                         int minDanglingBranchLength) {
    DanglingChainMergeHelper record;
    if (!alignDanglingHead(vertex, pruneFactor, minDanglingBranchLength, record)) return 0;
    if (!isMergeableCigar(record.cigar, true, false)) return 0;
    return mergeDanglingHead(record);
}

// Allows at most three elements, such as 10M2D5M. A tail has to end in M, since its final matches
// locate the new edge; a head has to begin with M, since its strings start at the reference
// vertex.
bool SeqKmerGraphDanglingChainMerger::isMergeableCigar(const Cigar& cigar, bool firstMustBeM, bool lastMustBeM) {
    if (cigar.empty() || cigar.size() > 3) return false;
    if (firstMustBeM && Cigar::getOp(cigar.front()) != CigarOperator::M) return false;
    if (lastMustBeM) return Cigar::getOp(cigar.back()) == CigarOperator::M;
    return true;
}

// An edge already present is returned unchanged; the prototype's multiplicity is not added to it.
SeqKmerGraph::Edge SeqKmerGraphDanglingChainMerger::addEdgeOnce(SeqKmerGraph& graph, Vertex from, Vertex to,
                                                                const MultiSampleEdge& prototype) {
    if (SeqKmerGraph::Edge e = graph.findEdge(from, to)) return e;
    MultiSampleEdge value;
    value.init(prototype.isRef, size_t(prototype.multiplicity), size_t(prototype.singleSampleCapacity));
    SeqKmerGraph::Edge e = graph.addEdge(from, to, value);
    if (value.isRef) {
        SeqKmerGraph::value(from).hasRefEdge = true;
        SeqKmerGraph::value(to).hasRefEdge = true;
    }
    return e;
}

// Each vertex adds its last base. With expandSource, a vertex without in-edges adds its whole
// k-mer from last base to first: for k = 3 the upward path CGT, ACG, TAC gives TGCAT, the reverse
// of TACGT.
std::string SeqKmerGraphDanglingChainMerger::pathBases(const std::vector<Vertex>& path, bool expandSource) const {
    std::string s;
    s.reserve(path.size() + size_t(graph.kmerSize));
    for (Vertex v : path) {
        const Kmer* k = Graph::value(v).kmer;
        if (expandSource && graph.inDegree(v) == 0)
            for (size_t i = k->length; i-- > 0;) s.push_back(k->bases[i]);
        else
            s.push_back(k->bases[k->length - 1]);
    }
    return s;
}

// Climbs from the tail to the first vertex with several out-edges and returns the path from there
// down. A weak edge discards what hangs below it: for B, x, y, z with x to y under pruneFactor,
// the result is B, x.
bool SeqKmerGraphDanglingChainMerger::traceTailToBranch(Vertex vertex, int pruneFactor,
                                                        std::vector<Vertex>& path) const {
    // Each vertex passed has one out-edge, to the one before it, so the walk
    // up from a vertex without out-edges cannot come round again.
    path.clear();
    Vertex v = vertex;
    while (graph.inDegree(v) == 1 && graph.outDegree(v) <= 1) {
        SeqKmerGraph::Edge e = graph.inEdges(v)[0].edge;
        if (e->value.pruningMultiplicity() < pruneFactor)
            path.clear();
        else
            path.push_back(v);
        v = e->source;
    }
    path.push_back(v);
    if (graph.outDegree(v) < 2) return false;
    std::reverse(path.begin(), path.end());
    return true;
}

// Descends from the head to the first vertex with a reference edge, which becomes path[0]. A weak
// edge discards everything above it, and a fork or dead end before the reference gives false.
bool SeqKmerGraphDanglingChainMerger::traceHeadToReference(Vertex vertex, int pruneFactor,
                                                           std::vector<Vertex>& path) const {
    path.clear();
    std::unordered_set<Vertex> seen{vertex};
    Vertex v = vertex;
    while (!hasRefMark(v) && graph.outDegree(v) == 1) {
        SeqKmerGraph::Edge e = graph.outEdges(v)[0].edge;
        if (e->value.pruningMultiplicity() < pruneFactor)
            path.clear();
        else
            path.push_back(v);
        v = e->target;
        // A loop of single out-edges never reaches the reference.
        if (!seen.insert(v).second) return false;
    }
    path.push_back(v);
    if (!hasRefMark(v)) return false;
    std::reverse(path.begin(), path.end());
    return true;
}

// Prefers a reference edge at each step. Downwards, a vertex without one is passed only if exactly
// one out-edge outside excluded remains; upwards the path ends there. The start is included, so
// the result is never empty.
std::vector<Vertex> SeqKmerGraphDanglingChainMerger::followReference(
    Vertex start, bool downwards, const std::vector<SeqKmerGraph::Adjacent>* excluded) const {
    std::vector<Vertex> path;
    std::unordered_set<Vertex> seen;
    Vertex v = start;
    for (;;) {
        path.push_back(v);
        seen.insert(v);
        Vertex next = nullptr;
        if (downwards) {
            for (const auto& a : graph.outEdges(v))
                if (a.edge->value.isRef) {
                    next = a.other;
                    break;
                }
            if (!next) {
                int count = 0;
                for (const auto& a : graph.outEdges(v)) {
                    bool skip = false;
                    if (excluded)
                        for (const auto& x : *excluded) skip = skip || x.edge == a.edge;
                    if (!skip) {
                        ++count;
                        next = a.other;
                    }
                }
                if (count != 1) next = nullptr;
            }
        } else {
            for (const auto& a : graph.inEdges(v))
                if (a.edge->value.isRef) {
                    next = a.other;
                    break;
                }
        }
        // The path ends where it would come round onto itself.
        if (!next || seen.count(next)) break;
        v = next;
    }
    return path;
}

void SeqKmerGraphDanglingChainMerger::align(DanglingChainMergeHelper& record) const {
    record.cigar.clear();
    SMITHWATERMAN::SWPairwiseAlignmentResult result(&record.cigar);
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_ALT_GLOBAL);
    sw.align(result, record.refBases.data(), int(record.refBases.size()), record.altBases.data(),
             int(record.altBases.size()), SMITHWATERMAN::rejoinParameters);
    // A trailing D covers reference bases beyond the branch's end. Dropping it turns 8M3D into 8M,
    // so getReferenceLength ends at the last aligned base.
    if (!record.cigar.empty() && Cigar::getOp(record.cigar.back()) == CigarOperator::D) record.cigar.pop_back();
}

bool SeqKmerGraphDanglingChainMerger::alignDanglingTail(Vertex vertex, int pruneFactor, int minDanglingBranchLength,
                                                        DanglingChainMergeHelper& out) {
    if (!traceTailToBranch(vertex, pruneFactor, out.altPath)) return false;
    // The minimum of 1 ensures that altPath[1] exists below, even when minDanglingBranchLength is
    // 0.
    if (out.altPath[0] == referenceSource() ||
        out.altPath.size() < size_t(std::max(1, minDanglingBranchLength)) + 1)
        return false;
    // Excluding the branch's own first edge keeps the reference path from running down the tail
    // being recovered.
    out.refPath = followReference(out.altPath[0], true, &graph.inEdges(out.altPath[1]));
    out.refBases = pathBases(out.refPath, false);
    out.altBases = pathBases(out.altPath, false);
    align(out);
    return true;
}

bool SeqKmerGraphDanglingChainMerger::alignDanglingHead(Vertex vertex, int pruneFactor, int minDanglingBranchLength,
                                                        DanglingChainMergeHelper& out) {
    if (!traceHeadToReference(vertex, pruneFactor, out.altPath)) return false;
    if (out.altPath[0] == referenceSink() || int64_t(out.altPath.size()) <= minDanglingBranchLength) return false;
    out.refPath = followReference(out.altPath[0], false, nullptr);
    out.refBases = pathBases(out.refPath, true);
    out.altBases = pathBases(out.altPath, true);
    align(out);
    return true;
}

// Links the last tail vertex before the matching end to the reference vertex where that end
// begins. For 10M with the last 4 bases equal, matching is 4, altIndex 5 and refIndex 6. Bases are
// compared again because M covers mismatches too.
int SeqKmerGraphDanglingChainMerger::mergeDanglingTail(DanglingChainMergeHelper record) {
    const uint32_t lastElement = record.cigar.back();
    assert(Cigar::getOp(lastElement) == CigarOperator::M && "Cigar::getOp(lastElement) == CigarOperator::M");
    const int refLength = record.cigar.getReferenceLength();
    const int lastRefIndex = refLength - 1;
    const int readLength = record.cigar.getReadLength();
    if (lastRefIndex < 0 || size_t(lastRefIndex) >= record.refBases.size()) return 0;
    int suffix = 0;
    for (int a = int(record.altBases.size()) - 1, r = lastRefIndex; a >= 0 && r >= 0; --a, --r, ++suffix)
        if (record.altBases[size_t(a)] != record.refBases[size_t(r)]) break;
    const int matching = std::min(suffix, int(Cigar::getLength(lastElement)));
    if (matching == 0) return 0;
    const int altIndex = std::max(readLength - matching - 1, 0);
    int refIndex = lastRefIndex - matching + 1;
    // With 2D4M and all 4 bases matching, altIndex is clamped to 0, whose base is aligned with
    // reference index 2, so the edge must go to 3.
    const uint32_t first = record.cigar.front();
    if (Cigar::getOp(first) == CigarOperator::D && int(Cigar::getLength(first)) + matching == lastRefIndex + 1)
        ++refIndex;
    // Closing onto the branch vertex itself would make a cycle.
    if (refIndex == 0) return 0;
    if (size_t(altIndex) >= record.altPath.size() || size_t(refIndex) >= record.refPath.size()) return 0;
    addEdgeOnce(graph, record.altPath[size_t(altIndex)], record.refPath[size_t(refIndex)], *graph.createEdge(false, 1));
    return 1;
}

// Positions count upwards from the shared reference vertex, and last is the mismatch farthest up.
// Above it the aligned strings agree, so with last = 3 the edge runs from refPath[4] to
// altPath[3]. With no mismatch, or one only at position 0, nothing is added.
int SeqKmerGraphDanglingChainMerger::mergeDanglingHead(DanglingChainMergeHelper& record) {
    const uint32_t firstElement = record.cigar.front();
    assert(Cigar::getOp(firstElement) == CigarOperator::M && "Cigar::getOp(firstElement) == CigarOperator::M");
    const int length = int(Cigar::getLength(firstElement));
    // Without a set limit, one mismatch per k aligned bases is allowed, and at least one: length
    // 60 with k = 25 gives 2, length 20 gives 1.
    const int allowed = maxMismatches > 0 ? maxMismatches : std::max(1, length / graph.kmerSize);
    if (length == 0) return 0;
    const int usable = int(std::min({size_t(length), record.refBases.size(), record.altBases.size()}));
    int mismatches = 0, last = -1;
    for (int i = 0; i < usable; ++i) {
        if (record.refBases[size_t(i)] == record.altBases[size_t(i)]) continue;
        if (++mismatches > allowed) return 0;
        last = i;
    }
    if (last <= 0 || size_t(last) >= record.refPath.size() - 1) return 0;
    // Most bases of a written-out head k-mer have no vertex. With 5 vertices and last = 7, n is 4:
    // the head is replaced, the size becomes 8 and index 7 exists.
    if (size_t(last) >= record.altPath.size() &&
        !extendDanglingHead(record, last - int(record.altPath.size()) + 2))
        return 0;
    addEdgeOnce(graph, record.refPath[size_t(last) + 1], record.altPath[size_t(last)], *graph.createEdge(false, 1));
    return 1;
}

// Lengthens the head upwards with bases borrowed from the reference. The first n bases of the
// k-mer at refPath[r] go before the head's k-mer, and each window from i = n down to 1 gets a
// vertex; window n repeats the head's own k-mer. n cannot exceed k, as the reference k-mer
// supplies no more bases. On false, record and graph are untouched.
bool SeqKmerGraphDanglingChainMerger::extendDanglingHead(DanglingChainMergeHelper& record, int n) {
    const size_t r = record.altPath.size() - 1 + size_t(n);
    if (r >= record.refPath.size() || n < 1 || n > graph.kmerSize) return false;
    const Vertex s = record.altPath.back();
    record.altPath.pop_back();
    const Kmer* refKmer = Graph::value(record.refPath[r]).kmer;
    const Kmer* headKmer = Graph::value(s).kmer;
    auto text = std::make_unique<std::string>(refKmer->bases, size_t(n));
    text->append(headKmer->bases, headKmer->length);
    const char* x = kmerFactory.keepSequence(std::move(text));
    assert(graph.outDegree(s) > 0 && "a dangling head to extend has an out-edge");
    SeqKmerGraph::Edge out = graph.outEdges(s)[0].edge;
    // The multiplicity and target are read before removeEdge, after which out must not be used.
    const int32_t multiplicity = out->value.multiplicity;
    Vertex p = out->target;
    graph.removeEdge(out);
    const size_t k = size_t(graph.kmerSize);
    for (int i = n; i >= 1; --i) {
        const char* bases = x + i;
        const uint32_t id = kmerFactory.getOrAddKmer(bases, k, kmerHash(bases, k));
        MultiSampleKmerVertex value;
        value.kmer = kmerFactory.kmer(id);
        value.id = graph.idFactory.nextId();
        value.kmerId = int32_t(id);
        Vertex v = graph.addVertex(value);
        // The new edges take over the removed edge's total, while their per-sample heap holds just
        // the 1 they were created with.
        addEdgeOnce(graph, v, p, *graph.createEdge(false, 1))->value.multiplicity = multiplicity;
        record.altPath.push_back(v);
        p = v;
    }
    return true;
}

}  // namespace GRAPH
