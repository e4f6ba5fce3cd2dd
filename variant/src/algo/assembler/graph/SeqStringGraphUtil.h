// Rewrites of a sequence graph that let sibling branches share the bases
// they have in common and collapse linear runs into single vertices: chain
// zipping, the shared-sequence splitter of diamonds and tails, common-suffix
// split and merge, and the simplification loop over them. Every walk follows
// the graph's insertion orders, which decide what is transformed first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/graph/SeqStringGraph.h"

namespace GRAPH {

// Zips every linear chain into one vertex; true when any chain was zipped.
bool mergeLinearChains(SeqStringGraph& graph);

// Factors the bases shared at the start and at the end of sibling vertices
// (the middles of a diamond, or the tails of one vertex) into shared vertices.
// Built first as a small separate graph, then moved into the main graph.
class SplitSharedSequence {
public:
    // The graph and the list must outlive the splitter; the list holds at
    // least two siblings.
    SplitSharedSequence(SeqStringGraph& graph, const std::vector<Vertex>& toSplitsArg);
    SplitSharedSequence(const SplitSharedSequence&) = delete;
    SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;
    virtual ~SplitSharedSequence() = default;

    // Builds splitGraph, prefixV, suffixV and newMiddles.
    void split();
    // Replaces the siblings in the main graph by the split graph, connected to
    // top and bottom (bottom may be null).
    void update(Vertex top, Vertex bottom);

    SeqStringGraph& graph;
    std::string commonPrefix;
    std::string commonSuffix;
    Vertex prefixV = nullptr;  // in splitGraph
    Vertex suffixV = nullptr;  // in splitGraph
    const std::vector<Vertex>& toSplits;
    std::unique_ptr<SeqStringGraph> splitGraph;
    std::vector<Vertex> newMiddles;  // in splitGraph, in toSplits order
};

class SplitCommonSuffix {
public:
    // Cuts the suffix that all predecessors of v share into a vertex of its
    // own per predecessor; true when the graph changed. May use up one id
    // when it returns false.
    static bool split(SeqStringGraph& graph, Vertex v);
};

// Whether the predecessors of v are identical, lead only to v and have an
// in-edge each.
bool canMergeCommonSuffix(const SeqStringGraph& graph, Vertex v, const std::vector<Vertex>& preds);
// Fuses identical predecessors of v with v; true when the graph changed.
bool mergeCommonSuffix(SeqStringGraph& graph, Vertex v);

// The diamond and tail passes of the simplification cycle.
bool mergeDiamonds(SeqStringGraph& graph);
bool mergeTails(SeqStringGraph& graph);

// In debug mode: the stage name and the graph's dot text, on standard error.
void dumpGraphStage(const SeqStringGraph& graph, const std::string& name, bool debug);

// One cycle of the five passes; true when it changed the graph.
bool simplifyGraphOnce(SeqStringGraph& graph, int cycle, const std::string& prefix, bool debug);
// Repeats cycles until one changes nothing, the graph repeats itself or
// maxCycles cycles ran (true); false when it still changes after 101 cycles,
// which in debug mode also writes <prefix>debugMeMark.dot.
bool simplifyGraph(bool debug, SeqStringGraph& graph, const std::string& prefix, int maxCycles);

}  // namespace GRAPH
