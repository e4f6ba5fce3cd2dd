// Dangling chain recovery on a read-threading k-mer graph: chains that branch
// off the reference path and never return (tails), or start nowhere and run
// into it (heads), are aligned to the neighbouring reference bases and, when
// the alignment is simple, closed back onto the reference with one edge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/sw/Cigar.h"
#include "algo/assembler/graph/KMerFactory.h"
#include "algo/assembler/graph/SeqKmerGraph.h"

namespace GRAPH {

class SeqKmerGraphDanglingChainMerger {
public:
    using Vertex = GRAPH::Vertex;

    // One merge attempt: the chain and the reference path from the vertex
    // where they meet, their bases, and the chain aligned to the reference.
    struct DanglingChainMergeHelper {
        std::vector<Vertex> altPath;
        std::vector<Vertex> refPath;
        std::string altBases;
        std::string refBases;
        Cigar cigar;
    };

    // maxMismatches <= 0 derives a head's allowance from its length.
    SeqKmerGraphDanglingChainMerger(int32_t maxMismatches, KMerFactory& kmerFactory, SeqKmerGraph& graph)
        : maxMismatches(maxMismatches), kmerFactory(kmerFactory), graph(graph) {}

    void recoverDanglingTails(int pruneFactor, int minDanglingBranchLength);
    void recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength);
    int recoverDanglingTail(Vertex vertex, int pruneFactor, int minDanglingBranchLength);
    int recoverDanglingHead(Vertex vertex, int pruneFactor, int minDanglingBranchLength);

    bool alignDanglingTail(Vertex vertex, int pruneFactor, int minDanglingBranchLength,
                           DanglingChainMergeHelper& out);
    bool alignDanglingHead(Vertex vertex, int pruneFactor, int minDanglingBranchLength,
                           DanglingChainMergeHelper& out);
    int mergeDanglingTail(DanglingChainMergeHelper record);
    int mergeDanglingHead(DanglingChainMergeHelper& record);
    bool extendDanglingHead(DanglingChainMergeHelper& record, int n);

    static bool isMergeableCigar(const Cigar& cigar, bool firstMustBeM, bool lastMustBeM);
    // The edge from -> to; added as a copy of the prototype when missing.
    static SeqKmerGraph::Edge addEdgeOnce(SeqKmerGraph& graph, Vertex from, Vertex to,
                                          const MultiSampleEdge& prototype);

    Vertex referenceSource() const;
    Vertex referenceSink() const;

    int32_t maxMismatches;
    KMerFactory& kmerFactory;
    SeqKmerGraph& graph;

private:
    std::string pathBases(const std::vector<Vertex>& path, bool expandSource) const;
    bool traceTailToBranch(Vertex vertex, int pruneFactor, std::vector<Vertex>& path) const;
    bool traceHeadToReference(Vertex vertex, int pruneFactor, std::vector<Vertex>& path) const;
    std::vector<Vertex> followReference(Vertex start, bool downwards,
                                        const std::vector<SeqKmerGraph::Adjacent>* excluded) const;
    void align(DanglingChainMergeHelper& record) const;
};

}  // namespace GRAPH
