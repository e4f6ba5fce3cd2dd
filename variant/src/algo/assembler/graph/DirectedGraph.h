// A directed multigraph that keeps vertices, edges, out-edge lists and
// in-edge lists in insertion order, with stable vertex handles. Values of
// type V and E are stored in the vertices and edges.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace GRAPH {

using Vertex = void*;  // null: no vertex

template <class V, class E>
class DirectedGraph {
public:
    struct VertexNode;
    struct EdgeNode {
        VertexNode* source;
        VertexNode* target;
        int color = 0;
        E value;
        typename std::list<EdgeNode>::iterator self;
    };
    struct Adjacent {
        VertexNode* other;
        EdgeNode* edge;
    };
    struct VertexNode {
        std::vector<Adjacent> out, in;
        int color = 0;
        // Scratch numbering of the searches; writable through a const graph.
        mutable uint64_t index = 0;
        V value;
        typename std::list<VertexNode>::iterator self;
    };
    using Edge = EdgeNode*;

    DirectedGraph() = default;
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;
    virtual ~DirectedGraph() = default;

    Vertex addVertex(const V& value) {
        vertices_.emplace_back();
        VertexNode& n = vertices_.back();
        n.value = value;
        n.self = std::prev(vertices_.end());
        return &n;
    }
    Edge addEdge(Vertex u, Vertex v, const E& value) {
        edges_.emplace_back();
        EdgeNode& e = edges_.back();
        e.source = node(u);
        e.target = node(v);
        e.value = value;
        e.self = std::prev(edges_.end());
        e.source->out.push_back({e.target, &e});
        e.target->in.push_back({e.source, &e});
        return &e;
    }
    // The first edge u -> v in u's out-edge order, or null.
    Edge findEdge(Vertex u, Vertex v) const {
        for (const Adjacent& a : node(u)->out)
            if (a.other == v) return a.edge;
        return nullptr;
    }
    // Removes the vertex and every edge at it; false for a null handle.
    virtual bool removeVertex(Vertex v) {
        if (v == nullptr) return false;
        VertexNode* n = node(v);
        std::vector<EdgeNode*> doomed;
        for (const Adjacent& a : n->in) doomed.push_back(a.edge);
        for (const Adjacent& a : n->out) doomed.push_back(a.edge);
        for (EdgeNode* e : doomed) removeEdge(e);
        vertices_.erase(n->self);
        return true;
    }
    void removeEdge(Edge e) {
        eraseFrom(e->source->out, e);
        eraseFrom(e->target->in, e);
        edges_.erase(e->self);
    }

    static VertexNode* node(Vertex v) { return static_cast<VertexNode*>(v); }
    static V& value(Vertex v) { return node(v)->value; }
    const std::vector<Adjacent>& outEdges(Vertex v) const { return node(v)->out; }
    const std::vector<Adjacent>& inEdges(Vertex v) const { return node(v)->in; }
    size_t outDegree(Vertex v) const { return node(v)->out.size(); }
    size_t inDegree(Vertex v) const { return node(v)->in.size(); }
    size_t vertexCount() const { return vertices_.size(); }
    size_t edgeCount() const { return edges_.size(); }
    std::list<VertexNode>& vertices() { return vertices_; }
    const std::list<VertexNode>& vertices() const { return vertices_; }
    std::list<EdgeNode>& edges() { return edges_; }
    const std::list<EdgeNode>& edges() const { return edges_; }

private:
    static void eraseFrom(std::vector<Adjacent>& list, EdgeNode* e) {
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->edge == e) {
                list.erase(it);
                return;
            }
        assert(!"edge missing from its adjacency list");
    }

    std::list<VertexNode> vertices_;
    std::list<EdgeNode> edges_;
};


}  // namespace GRAPH
