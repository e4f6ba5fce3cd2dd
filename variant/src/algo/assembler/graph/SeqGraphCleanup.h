// Graph maintenance shared by the k-mer graph and the sequence graph passes
// of the read-threading assembler: the reference source and sink, orphan
// removal, and removal of what no reference path reaches.
#pragma once

#include <cassert>
#include <vector>

#include "algo/assembler/graph/SeqKmerGraph.h"
#include "algo/assembler/graph/SeqStringGraph.h"

namespace GRAPH {

enum : int { kWhite = 0, kGray = 1, kBlack = 4 };

template <class V, class E>
bool hasRefEdge(const std::vector<typename DirectedGraph<V, E>::Adjacent>& edges) {
    for (const auto& a : edges)
        if (a.edge->value.isRef) return true;
    return false;
}

// The recorded reference source, else the first vertex with an outgoing but
// no incoming reference edge, else the only vertex of a one-vertex graph.
template <class V, class E>
Vertex getRefSource(const SeqBaseGraph<V, E>& graph) {
    if (graph.refSource != nullptr) return graph.refSource;
    if (graph.vertexCount() == 1) return const_cast<void*>(static_cast<const void*>(&graph.vertices().front()));
    for (const auto& n : graph.vertices())
        if (!hasRefEdge<V, E>(n.in) && hasRefEdge<V, E>(n.out))
            return const_cast<void*>(static_cast<const void*>(&n));
    return nullptr;
}

template <class V, class E>
Vertex getRefSink(const SeqBaseGraph<V, E>& graph) {
    if (graph.refSink != nullptr) return graph.refSink;
    if (graph.vertexCount() == 1) return const_cast<void*>(static_cast<const void*>(&graph.vertices().front()));
    for (const auto& n : graph.vertices())
        if (!hasRefEdge<V, E>(n.out) && hasRefEdge<V, E>(n.in))
            return const_cast<void*>(static_cast<const void*>(&n));
    return nullptr;
}

// Removes, in vertex order, every vertex without edges except the reference
// source, so a one-vertex graph keeps its vertex.
template <class V, class E>
void removeSingletonOrphanVertices(SeqBaseGraph<V, E>& graph) {
    std::vector<Vertex> doomed;
    for (auto& n : graph.vertices())
        if (n.in.empty() && n.out.empty() && &n != getRefSource(graph)) doomed.push_back(&n);
    for (Vertex v : doomed) graph.removeVertex(v);
}

// Empties a graph without reference source; otherwise removes every vertex
// not reached from the source over edges of either direction.
template <class V, class E>
void removeUnreachableFromRefSource(SeqBaseGraph<V, E>& graph) {
    using G = SeqBaseGraph<V, E>;
    const Vertex source = getRefSource(graph);
    for (auto& n : graph.vertices()) n.color = kWhite;
    std::vector<Vertex> doomed;
    if (source != nullptr) {
        std::vector<Vertex> stack{source};
        while (!stack.empty()) {
            typename G::VertexNode* n = G::node(stack.back());
            stack.pop_back();
            if (n->color == kBlack) continue;
            n->color = kBlack;
            for (const auto& a : n->out)
                if (a.other->color != kBlack) stack.push_back(a.other);
            for (const auto& a : n->in)
                if (a.other->color != kBlack) stack.push_back(a.other);
        }
    }
    for (auto& n : graph.vertices())
        if (n.color != kBlack) doomed.push_back(&n);
    for (Vertex v : doomed) graph.removeVertex(v);
}

template <class V, class E>
struct SeqBaseGraphUtil {
    using G = SeqBaseGraph<V, E>;

    // Colours black every vertex reached from start over out- (forward) or
    // in-edges.
    static void walk(G& graph, Vertex start, bool forward) {
        std::vector<Vertex> stack;
        stack.reserve(graph.vertexCount() > 3 ? graph.vertexCount() / 2 : 1);
        stack.push_back(start);
        while (!stack.empty()) {
            typename G::VertexNode* n = G::node(stack.back());
            stack.pop_back();
            if (n->color == kBlack) continue;
            n->color = kBlack;
            for (const auto& a : forward ? n->out : n->in)
                if (a.other->color != kBlack) stack.push_back(a.other);
        }
    }

    // Keeps only the vertices on some path from the reference source to the
    // reference sink; both must exist.
    static void removePathsNotConnectedToRef(G& graph) {
        const Vertex refSourceVertex = getRefSource(graph);
        const Vertex refSinkVertex = getRefSink(graph);
        assert(refSourceVertex != nullptr && "refSourceVertex != graph.null_vertex()");
        assert(refSinkVertex != nullptr && "refSinkVertex != graph.null_vertex()");
        for (auto& n : graph.vertices()) n.color = kWhite;
        walk(graph, refSourceVertex, true);
        for (auto& n : graph.vertices()) {
            n.index = n.color == kBlack ? 1 : 0;
            n.color = kWhite;
        }
        walk(graph, refSinkVertex, false);
        std::vector<Vertex> doomed;
        for (auto& n : graph.vertices())
            if (n.index == 0 || n.color != kBlack) doomed.push_back(&n);
        for (Vertex v : doomed) graph.removeVertex(v);
    }
};

// Drops the non-reference edges hanging before the reference source and
// after the reference sink, then the vertices they leave without edges.
void trimNonRefEnds(SeqStringGraph& graph);

}  // namespace GRAPH
