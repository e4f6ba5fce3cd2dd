// Passes over a read-threading k-mer graph before it becomes a sequence
// graph: the cycle check, pruning of weakly supported chains (by a fixed
// factor or adaptively by log10 odds of variant against error), and the
// conversion into a sequence graph.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "algo/assembler/graph/SeqKmerGraph.h"
#include "algo/assembler/graph/SeqStringGraph.h"

namespace GRAPH {

// A maximal run of edges through vertices with one way in and one way out.
struct Chain {
    Vertex first = nullptr;
    Vertex last = nullptr;
    std::list<SeqKmerGraph::Edge> edges;
};

// Whether a depth-first search over out-edges meets a vertex on its current
// path (a self-loop counts).
bool hasCycle(const SeqKmerGraph& graph);

// The chains from the vertices without in-edges, breadth first.
std::vector<std::unique_ptr<Chain>> collectChains(const SeqKmerGraph& graph);

// Removes every chain none of whose edges is a reference edge or has a
// pruning multiplicity of at least pruneFactor, then the orphaned vertices.
void pruneLowWeightChains(SeqKmerGraph& graph, int pruneFactor);

// Chain pruning from the branches: chains start at every vertex with more
// than one in- or out-edge, at the reference source and at a vertex with no
// in-edge and one out-edge, and run through vertices with one out-edge and
// at most one in-edge. Edges of chains without a reference edge or an edge of
// pruning multiplicity pruneFactor or more are removed, then the orphaned
// vertices other than the reference source.
void pruneChainsAtBranches(SeqKmerGraph& graph, int pruneFactor);

// The chains not taken into the good subgraph grown from the heaviest chain
// by log10 odds under error rate `rate`, in chain order.
std::vector<const Chain*> findErrorChains(const std::vector<std::unique_ptr<Chain>>& chains, int maxVars,
                                          double rate, double minLod, double seedLod);

// Two passes of findErrorChains, the second at the error rate the first
// measured; removes the non-reference error chains and orphaned vertices.
void pruneAdaptively(SeqKmerGraph& graph, int pruneMaxVars, double pruneInitErr, double pruneMinLod,
                     double pruneMinSeedLod);

// A sequence graph with one vertex per k-mer vertex: the whole k-mer for a
// vertex without in-edges, else its last base.
std::unique_ptr<SeqStringGraph> toSeqStringGraph(const SeqKmerGraph& graph, IdFactory& ids);

}  // namespace GRAPH
