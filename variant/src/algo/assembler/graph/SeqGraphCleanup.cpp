/*
 * Strips non-reference edges from the sequence graph beyond the reference's two ends, walking
 * upstream from its source and then downstream from its sink, and finally drops vertices left
 * without edges.
 */
#include "algo/assembler/graph/SeqGraphCleanup.h"

#include <set>

namespace GRAPH {

void trimNonRefEnds(SeqStringGraph& graph) {
    using SG = SeqStringGraph;
    const Vertex s = getRefSource(graph);
    const Vertex t = getRefSink(graph);
    if (s == nullptr || t == nullptr) return;
    for (bool upstream : {true, false}) {
        std::set<SG::Edge> seen;
        std::vector<SG::Edge> todo;
        for (const auto& a : upstream ? graph.inEdges(s) : graph.outEdges(t))
            if (seen.insert(a.edge).second) todo.push_back(a.edge);
        while (!todo.empty()) {
            SG::Edge e = todo.back();
            todo.pop_back();
            // A reference edge stays, and the walk does not continue through it.
            if (e->value.isRef) continue;
            SG::VertexNode* next = upstream ? e->source : e->target;
            for (const auto& a : upstream ? next->in : next->out)
                if (a.edge != e && seen.insert(a.edge).second) todo.push_back(a.edge);
            graph.removeEdge(e);
        }
    }
    removeSingletonOrphanVertices(graph);
}

}  // namespace GRAPH
