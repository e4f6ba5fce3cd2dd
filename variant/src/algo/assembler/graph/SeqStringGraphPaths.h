// The best-scoring paths from the reference source to the reference sink of a
// sequence graph: a path's score is the sum over its edges of log10 of the
// edge's share of its start vertex's out-edge weight (counting only edges
// that lead to some path).
#pragma once

#include <vector>

#include "algo/assembler/haplotype/HaplotypeInfo.h"
#include "algo/assembler/graph/SeqStringGraph.h"

namespace GRAPH {

// Replaces out with at most limit paths of the reference source, best first.
// Renumbers every vertex's index 0, 1, ... in vertex-list order. A graph
// without a reference source gives no path; a vertex met again while its
// own paths are still being searched (a cycle) contributes none. With debug
// every searched vertex's paths go to standard error.
void enumerateBestPaths(const SeqStringGraph& graph, int limit, std::vector<HaplotypeInfo>& out, bool debug);

}  // namespace GRAPH
