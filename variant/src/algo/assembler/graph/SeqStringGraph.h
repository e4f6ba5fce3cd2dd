// The sequence graph of local assembly: vertices carry strings of bases,
// edges a read-support multiplicity and a reference flag. Every operation
// adds edges through addOrMergeEdge, so no two edges share both ends.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "algo/assembler/graph/SeqKmerGraph.h"

namespace GRAPH {

struct SeqStringVertex {
    std::string sequence;  // may be empty (an empty common suffix)
    char mark = 0;         // annotation copied from a k-mer vertex, 0 for none
    bool hasRefEdge = false;  // set when a reference edge is created here, never cleared
    int32_t id = -1;
};

using SeqStringGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;

inline SeqStringVertex& seqVertex(Vertex v) { return SeqStringGraph::value(v); }

// Appends a vertex with the next id of the graph's IdFactory.
Vertex addSeqVertex(SeqStringGraph& graph, const std::string& sequence, char mark = 0);

// Grows the first edge source -> target when there is one (its isRef ORed,
// hasRefEdge untouched); else appends a new edge and, for a reference edge,
// sets hasRefEdge on both ends.
SeqStringGraph::Edge addOrMergeEdge(SeqStringGraph& graph, Vertex source, Vertex target,
                                    int32_t multiplicity, bool isRef);

// "SV_<id>_<sequence>", the vertex's dot name.
std::string seqVertexName(Vertex v);

// The graph as Graphviz dot text: edges (dotted and grey when their
// multiplicity is above 0 and below threshold; reference edges again in red),
// then vertices. withHeader wraps the lines into a whole document.
void printSeqStringGraphDot(const SeqStringGraph& graph, std::ostream& out, int threshold, bool withHeader);

struct GraphWriterSettings {
    bool singleGraph = false;  // write only the first graph of k-mer size 49 or less
    int wrap = 0;              // not 0: each graph in its own block
};

// Several graphs in one dot document, nothing dotted. A wrapped graph is a
// subgraph block: a digraph cannot nest, and the document must stay dot.
void printGraphsDot(const GraphWriterSettings& settings, const std::vector<const SeqStringGraph*>& graphs,
                    std::ostream& out);

}  // namespace GRAPH
