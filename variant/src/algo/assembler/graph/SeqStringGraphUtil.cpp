/*
 * Simplifies a sequence graph by rewriting small patterns until a cycle finds nothing to change.
 * Linear chains are zipped into one vertex, parallel branches have their shared prefix and suffix
 * factored out, and endings shared by a vertex's predecessors are split off and then folded into
 * that vertex. simplifyGraph drives the cycles and simplifyGraphOnce fixes the order of the
 * passes. The rewrites save whatever they still need from old vertices before removing them,
 * because handles to removed vertices and edges must not be used again.
 */
#include "algo/assembler/graph/SeqStringGraphUtil.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <unordered_set>

#include "base/DiagnosticFiles.h"
#include "base/Logger.h"

namespace GRAPH {

namespace {

const Logger logger("SeqGraphUtil");

using Graph = SeqStringGraph;

// Held by value, so it does not depend on the edge it came from while edges are added and vertices
// removed.
struct EdgeCopy {
    Vertex other;
    int32_t multiplicity;
    bool isRef;
};

// The values of a vertex's edges before anything is changed around it.
std::vector<EdgeCopy> copyEdges(const std::vector<Graph::Adjacent>& list) {
    std::vector<EdgeCopy> out;
    out.reserve(list.size());
    for (const Graph::Adjacent& a : list) out.push_back({a.other, a.edge->value.multiplicity, a.edge->value.isRef});
    return out;
}

// Keeps the id, so nothing is drawn from the factory. hasRefEdge is not copied: it starts false
// and is set again when a reference edge is attached to the copy.
Vertex copyVertex(Graph& graph, Vertex from) {
    SeqStringVertex v;
    v.sequence = seqVertex(from).sequence;
    v.mark = seqVertex(from).mark;
    v.id = seqVertex(from).id;
    return graph.addVertex(v);
}

// limit must not exceed the shortest string, since the positions are read unchecked; sequencesOf
// supplies that length.
size_t prefixLengthOf(const std::vector<const std::string*>& seqs, size_t limit) {
    size_t n = 0;
    for (; n < limit; ++n)
        for (const std::string* s : seqs)
            if ((*s)[n] != (*seqs[0])[n]) return n;
    return n;
}

// Trailing positions, each counted from its own string's end.
size_t suffixLengthOf(const std::vector<const std::string*>& seqs, size_t limit) {
    const std::string& first = *seqs[0];
    size_t n = 0;
    for (; n < limit; ++n)
        for (const std::string* s : seqs)
            if ((*s)[s->size() - 1 - n] != first[first.size() - 1 - n]) return n;
    return n;
}

// The pointers refer to the strings inside the vertices, so they are usable only while those
// vertices exist. shortest stays SIZE_MAX for an empty list.
std::vector<const std::string*> sequencesOf(const std::vector<Vertex>& vs, size_t& shortest) {
    std::vector<const std::string*> seqs;
    seqs.reserve(vs.size());
    shortest = SIZE_MAX;
    for (Vertex v : vs) {
        seqs.push_back(&seqVertex(v).sequence);
        shortest = std::min(shortest, seqs.back()->size());
    }
    return seqs;
}

}  // namespace

// Joins each run of vertices linked by sole edges into one vertex holding their concatenated
// bases. The outer edges keep their weights, while the edges inside the run vanish along with its
// vertices.
bool mergeLinearChains(Graph& graph) {
    // Starts are collected before anything changes. A start's colour is its
    // position + 1, so removing it inside an earlier chain (possible once
    // zips have reshaped its neighbours) marks it dead instead of leaving a
    // handle to freed memory.
    std::vector<Vertex> starts;
    for (auto& n : graph.vertices()) n.color = 0;
    for (auto& n : graph.vertices()) {
        if (n.out.size() != 1) continue;
        // A start has one exit and cannot be reached as the next link of a chain. In a -> b -> c
        // with nothing before a, only a qualifies: b is entered from a vertex with a single exit,
        // and c has no exit.
        if (n.in.size() != 1 || n.in[0].other->out.size() >= 2) {
            starts.push_back(&n);
            n.color = int(starts.size());
        }
    }
    std::vector<char> dead(starts.size(), 0);
    bool changed = false;
    std::vector<Vertex> chain;
    for (size_t i = 0; i < starts.size(); ++i) {
        if (dead[i]) continue;
        chain.assign(1, starts[i]);
        for (;;) {
            Vertex last = chain.back();
            if (graph.outDegree(last) != 1) break;
            Vertex t = graph.outEdges(last)[0].other;
            // Each further link must have this one entry. The tests on last and front stop at a
            // self-loop or a closed ring, where the walk would otherwise not end, and a change of
            // hasRefEdge keeps reference and other bases in separate vertices.
            if (graph.inDegree(t) != 1 || t == last || t == chain.front() ||
                seqVertex(t).hasRefEdge != seqVertex(last).hasRefEdge)
                break;
            chain.push_back(t);
        }
        if (chain.size() < 2) continue;
        std::string bases;
        for (Vertex v : chain) bases += seqVertex(v).sequence;
        const std::vector<EdgeCopy> outs = copyEdges(graph.outEdges(chain.back()));
        const std::vector<EdgeCopy> ins = copyEdges(graph.inEdges(chain.front()));
        // The zipped vertex gets a new id and no mark; its hasRefEdge follows from the outer edges
        // attached next.
        Vertex zipped = addSeqVertex(graph, bases);
        for (const EdgeCopy& e : outs) addOrMergeEdge(graph, zipped, e.other, e.multiplicity, e.isRef);
        for (const EdgeCopy& e : ins) addOrMergeEdge(graph, e.other, zipped, e.multiplicity, e.isRef);
        for (Vertex v : chain) {
            const int c = Graph::node(v)->color;
            // Undoes the + 1 of the collection: colour 3 marks starts[2] as dead. The chain's own
            // start is marked too, which has no effect because the loop is already past it.
            if (c > 0) dead[size_t(c - 1)] = 1;
            graph.removeVertex(v);
        }
        changed = true;
    }
    return changed;
}

// Measures the shared ends without touching the graph, so a caller can look at commonPrefix and
// commonSuffix and still decline the split.
SplitSharedSequence::SplitSharedSequence(Graph& g, const std::vector<Vertex>& toSplitsArg)
    : graph(g), toSplits(toSplitsArg) {
    assert(toSplitsArg.size() >= 2 && "toSplitsArg.size() >= 2");
    size_t shortest = 0;
    const std::vector<const std::string*> seqs = sequencesOf(toSplits, shortest);
    const size_t pre = prefixLengthOf(seqs, shortest);
    // The suffix may use only what the prefix leaves of the shortest string, so the two never
    // overlap. For ACAT and ACT the prefix is AC, leaving one base, and the suffix is T.
    const size_t suf = pre < shortest ? suffixLengthOf(seqs, shortest - pre) : 0;
    const std::string& first = *seqs[0];
    commonPrefix = first.substr(0, pre);
    commonSuffix = first.substr(first.size() - suf);
}

// Lays out the result in a separate graph: prefix, one vertex per remaining middle part, suffix.
// Both graphs draw ids from the same factory, so the new vertices can later enter the main graph
// under the ids they get here.
void SplitSharedSequence::split() {
    splitGraph = std::make_unique<Graph>(graph.kmerSize, graph.idFactory);
    Graph& sg = *splitGraph;
    prefixV = addSeqVertex(sg, commonPrefix);
    suffixV = addSeqVertex(sg, commonSuffix);
    newMiddles.clear();
    for (Vertex m : toSplits) {
        const SeqStringVertex& mv = seqVertex(m);
        // A vertex without exactly one edge on a side, such as a tail with no exit, gets weight 0
        // there and takes its reference flag from hasRefEdge.
        int32_t entryW = 0, exitW = 0;
        bool entryRef = mv.hasRefEdge, exitRef = mv.hasRefEdge;
        if (graph.inDegree(m) == 1) {
            entryW = graph.inEdges(m)[0].edge->value.multiplicity;
            entryRef = graph.inEdges(m)[0].edge->value.isRef;
        }
        if (graph.outDegree(m) == 1) {
            exitW = graph.outEdges(m)[0].edge->value.multiplicity;
            exitRef = graph.outEdges(m)[0].edge->value.isRef;
        }
        const int64_t rest = int64_t(mv.sequence.size()) - int64_t(commonPrefix.size()) - int64_t(commonSuffix.size());
        // Nothing lies between prefix and suffix, as for ACT split into AC and T, so one direct
        // edge stands for the whole vertex. Several such vertices add up on that same edge.
        if (rest < 1) {
            addOrMergeEdge(sg, prefixV, suffixV, entryW + exitW, entryRef || exitRef);
            continue;
        }
        Vertex r = addSeqVertex(sg, mv.sequence.substr(commonPrefix.size(), size_t(rest)));
        newMiddles.push_back(r);
        addOrMergeEdge(sg, prefixV, r, entryW, entryRef);
        addOrMergeEdge(sg, r, suffixV, exitW, exitRef);
    }
}

// Replaces the split vertices in the main graph with the layout made by split(), which must have
// run first. top and bottom are the neighbours to connect to; null means there is none on that
// side.
void SplitSharedSequence::update(Vertex top, Vertex bottom) {
    assert(splitGraph != nullptr && "splitGraph != __null");
    const Graph& sg = *splitGraph;
    // From here on the old vertices are gone; bases, weights and flags come from the split graph
    // alone.
    for (Vertex m : toSplits) graph.removeVertex(m);
    // Split-graph vertex -> main-graph vertex; the split graph is small.
    std::vector<std::pair<Vertex, Vertex>> map;
    auto mapped = [&map](Vertex v) {
        for (const auto& p : map)
            if (p.first == v) return p.second;
        return Vertex(nullptr);
    };
    for (Vertex r : newMiddles) map.emplace_back(r, copyVertex(graph, r));
    const bool prefixToSuffix = sg.findEdge(prefixV, suffixV) != nullptr;
    const bool onlyPrefixToSuffix = prefixToSuffix && sg.outDegree(prefixV) == 1;
    // An empty prefix or suffix gets a vertex only when no neighbour can take its place and there
    // are middles to tie together. Tails that share a prefix but no suffix therefore meet in an
    // empty vertex, whereas two identical tails collapse to the prefix vertex alone.
    const bool needPrefix = !commonPrefix.empty() || (top == nullptr && !onlyPrefixToSuffix);
    const bool needSuffix = !commonSuffix.empty() || (bottom == nullptr && !onlyPrefixToSuffix);
    Vertex topPoint = top, bottomPoint = bottom;
    if (needPrefix) {
        topPoint = copyVertex(graph, prefixV);
        if (top != nullptr) {
            bool ref = false;
            for (const auto& a : sg.outEdges(prefixV)) ref = ref || a.edge->value.isRef;
            // The connecting edge gets weight 1; the branches' own weights stay on the edges
            // behind the prefix. It is a reference edge if one of those is.
            addOrMergeEdge(graph, top, topPoint, 1, ref);
        }
    }
    if (needSuffix) {
        bottomPoint = copyVertex(graph, suffixV);
        if (bottom != nullptr) {
            bool ref = false;
            for (const auto& a : sg.inEdges(suffixV)) ref = ref || a.edge->value.isRef;
            addOrMergeEdge(graph, bottomPoint, bottom, 1, ref);
        }
    }
    if (topPoint != nullptr) {
        for (const auto& a : sg.outEdges(prefixV)) {
            // bottomPoint is null when no suffix vertex was needed and there is no bottom; the
            // direct edge is then dropped.
            Vertex to = a.other == suffixV ? bottomPoint : mapped(a.other);
            if (to != nullptr) addOrMergeEdge(graph, topPoint, to, a.edge->value.multiplicity, a.edge->value.isRef);
        }
    }
    if (bottomPoint != nullptr) {
        for (const auto& a : sg.inEdges(suffixV)) {
            // The direct edge was already added from the prefix side, and adding it again would
            // double its weight.
            if (a.other == prefixV) continue;
            addOrMergeEdge(graph, mapped(a.other), bottomPoint, a.edge->value.multiplicity, a.edge->value.isRef);
        }
    }
}

namespace {

// An explicit refSource decides alone. Otherwise v needs a reference edge out and none in, or must
// be the only vertex.
bool isReferenceSource(const Graph& graph, Vertex v) {
    if (graph.refSource != nullptr) return v == graph.refSource;
    for (const auto& a : graph.inEdges(v))
        if (a.edge->value.isRef) return false;
    for (const auto& a : graph.outEdges(v))
        if (a.edge->value.isRef) return true;
    return graph.vertexCount() == 1;
}

}  // namespace

// Cuts the ending shared by all predecessors of v off each of them, giving every predecessor its
// own suffix vertex. GGA and CCA before v become GG -> A -> v and CC -> A -> v; mergeCommonSuffix
// can then fold the two A vertices into v.
bool SplitCommonSuffix::split(Graph& graph, Vertex v) {
    assert(v != nullptr && "v != graph.null_vertex()");
    if (graph.inDegree(v) < 2) return false;
    std::vector<Vertex> list;
    for (const auto& a : graph.inEdges(v)) list.push_back(a.other);
    for (Vertex m : list) {
        // Each predecessor must lead to v alone and must not be entered from v, so that cutting it
        // affects no other path and no loop.
        if (m == v || graph.outDegree(m) != 1 || graph.outEdges(m)[0].other != v) return false;
        for (const auto& a : graph.outEdges(v))
            if (a.other == m) return false;
    }
    size_t shortest = 0;
    const std::vector<const std::string*> seqs = sequencesOf(list, shortest);
    const size_t suf = suffixLengthOf(seqs, shortest);
    graph.idFactory.nextId();  // the template suffix vertex's id, used up whatever comes
    if (suf == 0) return false;
    const std::string suffix = seqs[0]->substr(seqs[0]->size() - suf);
    for (Vertex m : list)
        if (isReferenceSource(graph, m)) {
            // A reference source made up wholly of the suffix would keep no part in front of the
            // cut, so the split is refused.
            if (seqVertex(m).sequence.size() == suf) return false;
            break;
        }
    // With nothing in front of the suffix anywhere, the split would merely rebuild the same
    // vertices under new ids and report a change.
    if (std::all_of(seqs.begin(), seqs.end(), [suf](const std::string* s) { return s->size() == suf; }))
        return false;
    std::vector<Graph::Edge> doomed;
    for (Vertex m : list) {
        Vertex s = addSeqVertex(graph, suffix);
        Graph::Edge exit = graph.outEdges(m)[0].edge;
        const std::string& seq = seqVertex(m).sequence;
        Vertex entry = s;
        // A predecessor equal to the suffix has no front part, so its incoming edges go straight
        // to s.
        if (seq.size() > suf) {
            entry = addSeqVertex(graph, seq.substr(0, seq.size() - suf));
            addOrMergeEdge(graph, entry, s, 1, exit->value.isRef);
            doomed.push_back(exit);
        }
        addOrMergeEdge(graph, s, v, exit->value.multiplicity, exit->value.isRef);
        // Copied, because the loop adds edges while it walks the list. Removal waits until all
        // predecessors are rebuilt, as their sequences and edges are read up to then.
        const std::vector<Graph::Adjacent> ins = graph.inEdges(m);
        for (const auto& a : ins) {
            addOrMergeEdge(graph, a.other, entry, a.edge->value.multiplicity, a.edge->value.isRef);
            doomed.push_back(a.edge);
        }
    }
    for (Graph::Edge e : doomed) graph.removeEdge(e);
    for (Vertex m : list) graph.removeVertex(m);
    return true;
}

// All predecessors must hold the same bases, lead only to v and have an entry of their own,
// because merging moves those entries to the new vertex. A single predecessor also qualifies.
bool canMergeCommonSuffix(const Graph& graph, Vertex v, const std::vector<Vertex>& preds) {
    if (preds.empty()) return false;
    const std::string& first = seqVertex(preds[0]).sequence;
    for (Vertex p : preds) {
        // v feeding itself would be removed twice.
        if (p == v) return false;
        if (seqVertex(p).sequence != first) return false;
        if (graph.outDegree(p) != 1 || graph.outEdges(p)[0].other != v) return false;
        if (graph.inDegree(p) == 0) return false;
    }
    return true;
}

bool mergeCommonSuffix(Graph& graph, Vertex v) {
    std::vector<Vertex> preds;
    for (const auto& a : graph.inEdges(v)) preds.push_back(a.other);
    if (!canMergeCommonSuffix(graph, v, preds)) return false;
    // The shared bases go in front: predecessors A and A before CT give ACT. If one vertex feeds
    // both with weights 2 and 3, its edge to the merged vertex gets 5.
    Vertex merged = addSeqVertex(graph, seqVertex(preds[0]).sequence + seqVertex(v).sequence);
    std::vector<Graph::Edge> doomed;
    for (Vertex p : preds) {
        const std::vector<Graph::Adjacent> ins = graph.inEdges(p);
        for (const auto& a : ins) {
            addOrMergeEdge(graph, a.other, merged, a.edge->value.multiplicity, a.edge->value.isRef);
            doomed.push_back(a.edge);
        }
    }
    const std::vector<Graph::Adjacent> outs = graph.outEdges(v);
    for (const auto& a : outs) addOrMergeEdge(graph, merged, a.other, a.edge->value.multiplicity, a.edge->value.isRef);
    for (Graph::Edge e : doomed) graph.removeEdge(e);
    for (Vertex p : preds) graph.removeVertex(p);
    graph.removeVertex(v);
    return true;
}

namespace {

// Walks the vertex list from its head, taking the next vertex before the step
// on the current one, and starts again from the head after every change.
// step(top) returns whether it changed the graph.
template <class Step>
bool walkRestarting(Graph& graph, Step step) {
    bool changed = false;
    for (bool again = true; again;) {
        again = false;
        for (auto it = graph.vertices().begin(); it != graph.vertices().end();) {
            Vertex v = &*it;
            ++it;
            if (step(v)) {
                // The step may have removed the vertex the iterator stands on, so the walk must
                // not go on from it.
                changed = again = true;
                break;
            }
        }
    }
    return changed;
}

// Handles one diamond: top leads to two or more middles, each entered only from top and leaving
// only to one common bottom.
bool diamondStep(Graph& graph, Vertex top) {
    std::vector<Vertex> middles;
    for (const auto& a : graph.outEdges(top)) middles.push_back(a.other);
    if (middles.size() < 2) return false;
    Vertex bottom = nullptr;
    for (Vertex m : middles) {
        if (graph.outDegree(m) == 0 || graph.inDegree(m) != 1) return false;
        for (const auto& a : graph.outEdges(m)) {
            if (bottom == nullptr) bottom = a.other;
            if (a.other != bottom) return false;
        }
    }
    // Another way into bottom would not pass through the middles, so the counts must match.
    if (graph.inDegree(bottom) != middles.size()) return false;
    SplitSharedSequence splitter(graph, middles);
    if (splitter.commonPrefix.empty() && splitter.commonSuffix.empty()) {
        // The vertices of a split that is not made still take their ids.
        graph.idFactory.nextId();
        graph.idFactory.nextId();
        return false;
    }
    splitter.split();
    splitter.update(top, bottom);
    return true;
}

// The counterpart for branches that simply end. All targets of top must be dead ends entered from
// nowhere else, and update gets a null bottom.
bool tailStep(Graph& graph, Vertex top) {
    std::vector<Vertex> tails;
    for (const auto& a : graph.outEdges(top)) tails.push_back(a.other);
    if (tails.size() < 2) return false;
    for (Vertex t : tails)
        if (graph.outDegree(t) != 0 || graph.inDegree(t) > 1) return false;
    SplitSharedSequence splitter(graph, tails);
    // Ten shared bases at one end are enough; nine at the front plus nine at the back are not.
    if (splitter.commonPrefix.size() < 10 && splitter.commonSuffix.size() < 10) return false;
    splitter.split();
    splitter.update(top, nullptr);
    return true;
}

// Tries each vertex once per pass even though the walk restarts at the head after every split,
// which also keeps repeated attempts from using up ids. Ids are remembered rather than handles,
// since a new vertex may reuse a freed address.
bool splitSuffixPass(Graph& graph) {
    std::unordered_set<int32_t> tried;
    return walkRestarting(graph, [&](Vertex v) {
        if (!tried.insert(seqVertex(v).id).second) return false;
        return SplitCommonSuffix::split(graph, v);
    });
}

// Needs no record of tried vertices: every merge replaces v and its predecessors with one vertex,
// so the graph shrinks and the walk ends.
bool mergeSuffixPass(Graph& graph) {
    return walkRestarting(graph, [&](Vertex v) { return mergeCommonSuffix(graph, v); });
}

// Copies vertices and edges in list order and keeps the ids, which is what sameGraph compares. It
// renumbers the index of the original's vertices to find the copies of an edge's ends.
std::unique_ptr<Graph> snapshotOf(const Graph& graph) {
    auto copy = std::make_unique<Graph>(graph.kmerSize, graph.idFactory);
    uint64_t i = 0;
    std::vector<Vertex> copies;
    copies.reserve(graph.vertexCount());
    for (const auto& n : graph.vertices()) {
        n.index = i++;
        copies.push_back(copyVertex(*copy, const_cast<Graph::VertexNode*>(&n)));
    }
    for (const auto& e : graph.edges())
        addOrMergeEdge(*copy, copies[e.source->index], copies[e.target->index], e.value.multiplicity, e.value.isRef);
    return copy;
}

// Compares vertex by vertex and edge by edge in list order, so the same content in another order
// counts as different. Ids stand in for the sequences, which are not compared. The index of both
// graphs' vertices is overwritten.
bool sameGraph(const Graph& a, const Graph& b) {
    if (a.kmerSize != b.kmerSize || int32_t(a.vertexCount()) != int32_t(b.vertexCount()) ||
        int32_t(a.edgeCount()) != int32_t(b.edgeCount()))
        return false;
    uint64_t i = 0;
    for (auto x = a.vertices().begin(), y = b.vertices().begin(); x != a.vertices().end() && y != b.vertices().end();
         ++x, ++y, ++i) {
        if (x->value.id != y->value.id) return false;
        x->index = y->index = i;
    }
    for (auto x = a.edges().begin(), y = b.edges().begin(); x != a.edges().end() && y != b.edges().end(); ++x, ++y) {
        if (x->value.multiplicity != y->value.multiplicity || x->value.isRef != y->value.isRef ||
            x->source->index != y->source->index || x->target->index != y->target->index)
            return false;
    }
    return true;
}

void writeDotFile(const Graph& graph, const std::string& path) {
    std::ostringstream out;
    printSeqStringGraphDot(graph, out, 0, true);
    (void)writeDiagnosticFile(path, out.str());  // a debug file that cannot be written is skipped
}

// fmt must take a string and then an int. Names longer than 1023 characters are cut.
std::string stageName(const char* fmt, const std::string& prefix, int cycle) {
    char name[1024];
    snprintf(name, sizeof name, fmt, prefix.c_str(), cycle);
    return name;
}

}  // namespace

bool mergeDiamonds(Graph& graph) {
    return walkRestarting(graph, [&](Vertex top) { return diamondStep(graph, top); });
}

bool mergeTails(Graph& graph) {
    return walkRestarting(graph, [&](Vertex top) { return tailStep(graph, top); });
}

void dumpGraphStage(const Graph& graph, const std::string& name, bool debug) {
    if (!debug) return;
    std::ostringstream text;
    text << name << '\n';
    printSeqStringGraphDot(graph, text, 0, true);
    std::cerr << text.str();
}

bool simplifyGraphOnce(Graph& graph, int cycle, const std::string& prefix, bool debug) {
    if (!debug) {
        // Without debug the first pass that changes something ends the cycle, so a later pass runs
        // only once the earlier ones find nothing. With debug all five passes run in every cycle,
        // with a dump after each of the first four.
        return mergeDiamonds(graph) || mergeTails(graph) || splitSuffixPass(graph) || mergeSuffixPass(graph) ||
               mergeLinearChains(graph);
    }
    dumpGraphStage(graph, stageName("%ssimplifyGraph.%d.1.dot", prefix, cycle), true);
    bool changed = mergeDiamonds(graph);
    dumpGraphStage(graph, stageName("%ssimplifyGraph.%d.2.diamonds.dot", prefix, cycle), true);
    // The pass stands before || changed so that it runs even when an earlier one has already
    // changed the graph.
    changed = mergeTails(graph) || changed;
    dumpGraphStage(graph, stageName("%ssimplifyGraph.%d.2.tails.dot", prefix, cycle), true);
    changed = splitSuffixPass(graph) || changed;
    dumpGraphStage(graph, stageName("%ssimplifyGraph.%d.3.split_suffix.dot", prefix, cycle), true);
    changed = mergeSuffixPass(graph) || changed;
    dumpGraphStage(graph, stageName("%ssimplifyGraph.%d.4.merge_suffix.dot", prefix, cycle), true);
    changed = mergeLinearChains(graph) || changed;
    return changed;
}

// Returns true when a cycle changes nothing, when the graph equals the last snapshot, or when
// maxCycles is reached; false means it was still changing after 101 cycles. A maxCycles below 1
// only zips the chains.
bool simplifyGraph(bool debug, Graph& graph, const std::string& prefix, int maxCycles) {
    mergeLinearChains(graph);
    if (maxCycles < 1) return true;
    std::unique_ptr<Graph> snapshot;
    int count = 0;
    for (int cycle = 0;; ++cycle) {
        if (!simplifyGraphOnce(graph, cycle, prefix, debug)) return true;
        // Cycles 0 to 5 run without the cost of a copy. Cycle 6 takes the first snapshot, and from
        // cycle 7 on each result is compared with that of the cycle before.
        if (cycle > 5) {
            if (snapshot && sameGraph(graph, *snapshot)) return true;
            snapshot = snapshotOf(graph);
        }
        ++count;
        // Tested before the fixed limit, so a maxCycles of 101 still returns true, while a larger
        // one is never reached.
        if (count == maxCycles) return true;
        if (count >= 101) {
            if (debug) {
                logger.warn("Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot");
                writeDotFile(graph, prefix + "debugMeMark.dot");
            }
            return false;
        }
    }
}

}  // namespace GRAPH
