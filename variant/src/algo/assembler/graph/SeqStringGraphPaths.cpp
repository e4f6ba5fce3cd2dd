/*
 * Finds the best paths by dynamic programming over a depth-first walk. enumerateBestPaths finishes
 * a vertex only after the vertices it leads to, and searchVertex then merges their sorted path
 * lists into one sorted list for that vertex. The lists live in a vector addressed by the
 * vertices' index, so the renumbering at the start must hold until the end. The source's list is
 * the answer.
 */
#include "algo/assembler/graph/SeqStringGraphPaths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace GRAPH {

namespace {

using Graph = SeqStringGraph;

// Search state of one vertex. A list is filled once, just before done is set, and stays empty for
// a dead end or a vertex still on the stack.
struct VertexPaths {
    bool done = false;
    bool active = false;  // on the search stack
    std::vector<HaplotypeInfo> paths;
};

// A position in one child's sorted path list, keyed by the score it offers.
struct Cursor {
    bool isRef;
    double w;
    const std::vector<HaplotypeInfo>* list;
    size_t index;
    int64_t key;
};

// Turns a score into an integer so that tiny floating-point differences count as ties: log10(0.5)
// = -0.30103 becomes -30103000. The bounds are tested before the cast because an out-of-range
// conversion is undefined; NaN fails the first test and gets the lowest key.
int64_t scoreKey(double score) {
    const double x = std::round(score * 1e8);
    if (!(x > -9.2e18)) return std::numeric_limits<int64_t>::min();
    if (x > 9.2e18) return std::numeric_limits<int64_t>::max();
    return int64_t(x);
}

// A max-heap on key with the exact moves that decide the order of equal keys.
class CursorHeap {
public:
    bool empty() const { return items_.empty(); }
    void push(const Cursor& c) {
        items_.push_back(c);
        size_t i = items_.size() - 1;
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            // Strict comparison: a newcomer with an equal key stays below the one already there.
            // In pop the left child wins a tie, and equal keys are not swapped.
            if (!(items_[i].key > items_[parent].key)) break;
            std::swap(items_[i], items_[parent]);
            i = parent;
        }
    }
    Cursor pop() {
        Cursor top = items_.front();
        items_.front() = items_.back();
        items_.pop_back();
        const size_t n = items_.size();
        size_t i = 0;
        for (;;) {
            const size_t left = 2 * i + 1, right = left + 1;
            if (left >= n) break;
            const size_t child = right < n && items_[right].key > items_[left].key ? right : left;
            if (items_[i].key >= items_[child].key) break;
            std::swap(items_[i], items_[child]);
            i = child;
        }
        return top;
    }

private:
    std::vector<Cursor> items_;
};

// The first vertex in list order with a reference edge on the inner side and none on the outer
// side; a lone vertex serves as both ends. Returns null when there is none.
Vertex findEnd(const Graph& graph, bool source) {
    for (const auto& n : graph.vertices()) {
        const auto& back = source ? n.in : n.out;
        const auto& ahead = source ? n.out : n.in;
        bool refBack = false, refAhead = false;
        for (const auto& a : back) refBack = refBack || a.edge->value.isRef;
        for (const auto& a : ahead) refAhead = refAhead || a.edge->value.isRef;
        if (!refBack && (refAhead || graph.vertexCount() == 1)) return const_cast<Graph::VertexNode*>(&n);
    }
    return nullptr;
}

void searchVertex(const Graph& graph, Vertex v, Vertex sink, int limit, std::vector<VertexPaths>& rec) {
    VertexPaths& mine = rec[Graph::node(v)->index];
    const auto& outs = graph.outEdges(v);
    if (outs.empty()) {
        if (v == sink) {
            HaplotypeInfo h;
            h.bases = seqVertex(v).sequence;
            // Seed for the AND below: a path counts as reference only if each of its edges is a
            // reference edge.
            h.is_ref = true;
            mine.paths.assign(1, h);
        }
        return;
    }
    std::vector<Cursor> cursors;
    double sum = 0;
    size_t available = 0;
    for (const auto& a : outs) {
        const std::vector<HaplotypeInfo>& child = rec[a.other->index].paths;
        // Skipped before the sum, so an edge into a dead end or back into a cycle takes no share
        // from the others.
        if (child.empty()) continue;
        // 0.5 keeps the logarithm finite and ranks an unsupported edge below one of multiplicity
        // 1.
        const double m = a.edge->value.multiplicity <= 0 ? 0.5 : double(a.edge->value.multiplicity);
        sum += m;
        available += child.size();
        cursors.push_back({a.edge->value.isRef, std::log10(m), &child, 0, 0});
    }
    const double norm = std::log10(sum);
    CursorHeap heap;
    for (Cursor& c : cursors) {
        // Edges of multiplicity 3 and 1 get log10(3/4) = -0.125 and log10(1/4) = -0.602.
        c.w -= norm;
        c.key = scoreKey((*c.list)[0].score + c.w);
        heap.push(c);
    }
    const size_t want = limit > 0 ? std::min(available, size_t(limit)) : 0;
    mine.paths.resize(want);
    const std::string& seq = seqVertex(v).sequence;
    for (size_t made = 0; made < want && !heap.empty(); ++made) {
        // Each list is sorted, so its cursor offers the best path it has left and the heap's top
        // is the best overall. With lists of 2 and 3 paths and a limit of 4, four pops are made
        // and the fifth path is never built.
        Cursor c = heap.pop();
        const HaplotypeInfo& from = (*c.list)[c.index];
        HaplotypeInfo& h = mine.paths[made];
        h.score = c.w + from.score;
        h.bases.reserve(seq.size() + from.bases.size());
        h.bases = seq;
        h.bases += from.bases;
        h.is_ref = c.isRef && from.is_ref;
        if (++c.index < c.list->size()) {
            c.key = scoreKey((*c.list)[c.index].score + c.w);
            heap.push(c);
        }
    }
}

}  // namespace

void enumerateBestPaths(const Graph& graph, int limit, std::vector<HaplotypeInfo>& out, bool debug) {
    out.clear();
    std::vector<uint64_t> formerIndex;
    formerIndex.reserve(graph.vertexCount());
    uint64_t i = 0;
    for (const auto& n : graph.vertices()) {
        formerIndex.push_back(n.index);
        n.index = i++;
    }
    std::vector<VertexPaths> rec(graph.vertexCount());
    Vertex source = graph.refSource ? graph.refSource : findEnd(graph, true);
    Vertex sink = graph.refSink ? graph.refSink : findEnd(graph, false);
    if (source == nullptr) return;
    // Depth first with an explicit stack: (vertex, next out-edge to enter).
    std::vector<std::pair<Vertex, size_t>> stack;
    stack.emplace_back(source, 0);
    rec[Graph::node(source)->index].active = true;
    while (!stack.empty()) {
        auto& [v, next] = stack.back();
        const auto& outs = graph.outEdges(v);
        if (next < outs.size()) {
            // next moves on before the push, which may reallocate the stack and leave v and next
            // dangling.
            VertexPaths& c = rec[outs[next++].other->index];
            if (!c.done && !c.active) {
                c.active = true;
                stack.emplace_back(outs[next - 1].other, 0);
            }
            continue;
        }
        // Copied because v refers into the stack entry that is popped next.
        const Vertex done = v;
        stack.pop_back();
        searchVertex(graph, done, sink, limit, rec);
        VertexPaths& mine = rec[Graph::node(done)->index];
        mine.done = true;
        mine.active = false;
        if (debug && !graph.outEdges(done).empty()) {
            fprintf(stderr, "id v%llu\n", static_cast<unsigned long long>(formerIndex[Graph::node(done)->index]));
            for (size_t j = 0; j < mine.paths.size(); ++j) fprintf(stderr, "%zu %s\n", j, mine.paths[j].toString().c_str());
        }
    }
    out = std::move(rec[Graph::node(source)->index].paths);
}

}  // namespace GRAPH
