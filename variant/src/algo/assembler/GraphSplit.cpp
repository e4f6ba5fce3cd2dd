/*
 * Resolves repeats in a graph of unitigs by copying shared chains, so that routes the reads keep
 * apart become separate paths. The graph gets one vertex per valid unitig plus a source and a
 * sink, and its edges come from the reference and the read threads. An x-shape is a chain with
 * several ways in and out; a queue hands them out, read threads and then read pairs decide which
 * entry belongs to which exit, and each linked pair gets its own chain. Each split can reveal new
 * x-shapes. Once the queue is empty and the graph has no cycle, its source-to-end paths are scored
 * and become haplotypes.
 */
#include "algo/assembler/GraphSplit.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "base/proc/CrashHandler.h"
#include "base/Exception.h"

using Vertex = GraphSplit::Vertex;
using VertexPath = GraphSplit::VertexPath;

// ---- the unitig thread graph

UnitigThreadGraph::Vertex UnitigThreadGraph::addNode(int uid) {
    const Vertex v = boost::add_vertex(g);
    // Vertex numbers double as indices into v2uids, so the two must grow together. Several
    // vertices may carry the same unitig id once chains are copied.
    assert(v == v2uids.size() && "v == v2uids.size()");
    v2uids.push_back(uid);
    return v;
}

// Adding an edge that exists is a no-op, because many reads cross the same junction and degrees
// must count distinct neighbours. The x-shape search reads those degrees directly.
void UnitigThreadGraph::addEdge(Vertex u, Vertex v) {
    for (auto [it, end] = boost::out_edges(u, g); it != end; ++it)
        if (boost::target(*it, g) == v) return;
    boost::add_edge(u, v, g);
}

// Skips the duplicate scan, so the caller must know that the edge is new. The split can use it
// because each entry and exit pair gets a chain of its own with its outer edges removed.
void UnitigThreadGraph::addEdgePlain(Vertex u, Vertex v) { boost::add_edge(u, v, g); }

void UnitigThreadGraph::removeEdges(Vertex u, Vertex v) { boost::remove_edge(u, v, g); }

// The order is that of the stored out-edges. Columns of in_out, the indices returned by match()
// and the children of a trace tree all rely on it, so the graph must not change between those
// calls.
void UnitigThreadGraph::successors(Vertex v, std::vector<Vertex>& out) const {
    out.clear();
    for (auto [it, end] = boost::out_edges(v, g); it != end; ++it) out.push_back(boost::target(*it, g));
}

void UnitigThreadGraph::predecessors(Vertex v, std::vector<Vertex>& out) const {
    out.clear();
    for (auto [it, end] = boost::in_edges(v, g); it != end; ++it) out.push_back(boost::source(*it, g));
}

std::vector<std::pair<UnitigThreadGraph::Vertex, UnitigThreadGraph::Vertex>> UnitigThreadGraph::edgeList() const {
    std::vector<std::pair<Vertex, Vertex>> out;
    for (auto [it, end] = boost::edges(g); it != end; ++it)
        out.emplace_back(boost::source(*it, g), boost::target(*it, g));
    return out;
}

// Depth-first search in which reaching a vertex still on the search path proves a cycle. It starts
// from each unvisited vertex, so parts that the source cannot reach are checked too.
bool UnitigThreadGraph::hasCycle() const {
    // 0 unvisited, 1 on the search path, 2 finished; an explicit stack, so a
    // long chain cannot exhaust a pool thread's stack.
    using It = Graph::out_edge_iterator;
    struct Frame {
        Vertex v;
        It it, end;
    };
    std::vector<uint8_t> state(size(), 0);
    std::vector<Frame> stack;
    auto enter = [&](Vertex v) {
        state[v] = 1;
        auto [it, end] = boost::out_edges(v, g);
        stack.push_back({v, it, end});
    };
    for (Vertex s = 0; s < size(); ++s) {
        if (state[s]) continue;
        enter(s);
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.it == f.end) {
                state[f.v] = 2;
                stack.pop_back();
                continue;
            }
            // The target is read and the iterator advanced before enter() runs, since enter() may
            // reallocate the stack and leave f dangling. f must not be used after that call.
            const Vertex w = boost::target(*f.it++, g);
            if (state[w] == 1) return true;
            if (state[w] == 0) enter(w);
        }
    }
    return false;
}

// ---- construction, lookups and dumps

int64_t GraphSplit::seqLen(int64_t uid) const {
    return uid < 0 ? 0 : int64_t(graph->paths[size_t(uid)].seq.size());
}

// Needs a non-empty reference thread, because its first and last unitigs are tied to the source
// and the sink. Unitigs marked not_valid get no vertex, so neither the reference nor a read thread
// may name one.
void GraphSplit::initUtGraph() {
    assert(!utGraph && "utGraph == __null");
    utGraph = std::make_unique<UnitigThreadGraph>();
    UnitigThreadGraph& ug = *utGraph;
    std::vector<Vertex> e2v(graph->paths.size(), kNoVertex);
    for (size_t e = 0; e < graph->paths.size(); ++e)
        if (!graph->paths[e].not_valid) e2v[e] = ug.addNode(int(e));
    // The source and sink are added after the unitigs and are recognised later by their negative
    // ids, not by their vertex numbers.
    source = ug.addNode(-1);
    sink = ug.addNode(-2);
    const std::vector<uint64_t>& ref = *refThread;
    for (size_t i = 0; i + 1 < ref.size(); ++i) ug.addEdge(e2v[ref[i]], e2v[ref[i + 1]]);
    ug.addEdge(source, e2v[ref.front()]);
    ug.addEdge(e2v[ref.back()], sink);
    // Reads add junctions but no edges to the source or sink, so a unitig where reads begin off
    // the reference can have no way in and becomes a path start of its own.
    for (const ReadThread& t : *threads)
        for (size_t i = 0; i + 1 < t.size(); ++i) ug.addEdge(e2v[t[i]], e2v[t[i + 1]]);
}

// Must run after initUtGraph(), as the read-pair table has one entry per vertex. threadPasses and
// refPositions are keyed by unitig id instead, so they stay valid for copied vertices and are not
// updated during splitting.
void GraphSplit::buildLookups() {
    const size_t nEdges = graph->paths.size();
    threadPasses.assign(nEdges, {});
    // Threads are reached through their start edge, so one that is absent from that index gives no
    // thread evidence. A thread of four unitigs is recorded at positions 1 and 2; one of two or
    // fewer is not recorded, and p + 1 avoids unsigned underflow for an empty one.
    for (size_t e = 0; e < nEdges && e < threadsByStartEdge->size(); ++e)
        for (uint64_t t : (*threadsByStartEdge)[e]) {
            const ReadThread& rt = (*threads)[t];
            // Inner positions only: an edge before and one after.
            for (size_t p = 1; p + 1 < rt.size(); ++p) threadPasses[rt[p]].emplace_back(t, p);
        }
    refPositions.assign(nEdges, {});
    for (size_t d = 0; d < refThread->size(); ++d) refPositions[(*refThread)[d]].push_back(d);
    v2readpairIdx.assign(utGraph->size(), {});
    for (size_t i = 0; i < utGraph->size(); ++i) {
        const int32_t u = utGraph->v2uids[i];
        if (u < 0) continue;
        // A thread is listed at the vertex where it starts, and only when it has a mate and
        // neither of the two threads is empty. The pair evidence asserts both facts later.
        for (uint64_t t : (*threadsByStartEdge)[size_t(u)]) {
            const int32_t m = (*mates)[t];
            if (m >= 0 && !(*threads)[t].empty() && !(*threads)[size_t(m)].empty()) v2readpairIdx[i].push_back(t);
        }
    }
}

void GraphSplit::dumpUtGraph(FILE* f) const {
    const UnitigThreadGraph& ug = *utGraph;
    const std::vector<uint64_t>& ref = *refThread;
    // Reference junctions are held as unitig ids, not vertices, so copies of a reference edge are
    // drawn red as well.
    std::set<std::pair<int64_t, int64_t>> junctions;
    for (size_t i = 0; i + 1 < ref.size(); ++i) junctions.emplace(int64_t(ref[i]), int64_t(ref[i + 1]));
    if (!ref.empty()) {
        junctions.emplace(-1, int64_t(ref.front()));
        junctions.emplace(int64_t(ref.back()), -2);
    }
    const std::set<uint64_t> onRef(ref.begin(), ref.end());
    fputs("digraph UnitigThread{", f);
    fputs("\tVS [shape=doubleoctagon]\n", f);
    fputs("\tVT [shape=doubleoctagon]\n", f);
    for (size_t i = 0; i < ug.size(); ++i) {
        const int32_t u = ug.v2uids[i];
        if (u < 0) continue;
        fprintf(f, "\tV%d [%s label=\"V%d_P%d_len=%d_rp%d\"];\n", int(i), onRef.count(uint64_t(u)) ? "shape=box" : "",
                int(i), u, int(seqLen(u)), int(v2readpairIdx.size() > i ? v2readpairIdx[i].size() : 0));
    }
    for (const auto& [a, b] : ug.edgeList()) {
        const int32_t ua = ug.v2uids[a], ub = ug.v2uids[b];
        if (ua == -1)
            fprintf(f, "\tVS -> V%d [color=red];\n", int(b));
        else if (ub == -2)
            fprintf(f, "\tV%d -> VT [color=red];\n", int(a));
        else
            fprintf(f, "\tV%d -> V%d [color=%s];\n", int(a), int(b), junctions.count({ua, ub}) ? "red" : "blue");
    }
    fputs("}", f);
}

// open_memstream() sets buf and len reliably only once the stream is flushed or closed, so the
// close has to come before the string is built. The buffer belongs to the caller and is released
// with free().
void GraphSplit::dumpUtGraphTo(const std::string& fileName) const {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return;
    dumpUtGraph(f);
    fclose(f);
    writeDumpFile(fileName, std::string(buf, len));
    free(buf);
}

// Drops the source and sink, leaving plain unitig ids that can index graph->paths.
void GraphSplit::toUids(const VertexPath& path, std::vector<uint64_t>& out) const {
    out.clear();
    for (Vertex v : path)
        if (utGraph->v2uids[v] >= 0) out.push_back(uint64_t(utGraph->v2uids[v]));
}

namespace {

std::string splitFileName(const std::string& name, const char* suffix) {
    char buf[256];
    // A long region name is cut to fit the buffer, suffix included; snprintf still terminates the
    // string.
    snprintf(buf, sizeof buf, "split_%s_%s.dot", name.c_str(), suffix);
    return buf;
}

}  // namespace

// ---- x-shapes and splitting

void GraphSplit::XShape::print(FILE* f) const {
    fputc('V', f);
    for (size_t i = 0; i < vs.size(); ++i) fprintf(f, i == 0 ? "%d" : ",%d", int(vs[i]));
    fputs(" P", f);
    for (size_t i = 0; i < uids.size(); ++i) fprintf(f, i == 0 ? "%d" : ",%d", int(uids[i]));
    fprintf(f, " len=%d stage=%d priority=%f", int(len), stage, priority);
}

// Starts at v, which needs at least two ways in, and follows single successors until a vertex has
// two or more ways out. Each further vertex must have one way in, otherwise the chain is not
// shared as a whole. Returns false when the walk meets a dead end such as the sink, or another
// merge; x may then be partly filled.
bool GraphSplit::findXShape(Vertex v, XShape& x) const {
    const UnitigThreadGraph& ug = *utGraph;
    if (ug.inDegree(v) < 2) return false;
    x.vs.clear();
    Vertex c = v;
    for (;;) {
        if (ug.outDegree(c) == 0) return false;
        x.vs.push_back(c);
        if (ug.outDegree(c) >= 2) break;
        const Vertex n = ug.firstSuccessor(c);
        if (ug.outDegree(n) == 0 || n == v || ug.inDegree(n) != 1) return false;
        c = n;
    }
    x.stage = 0;
    x.uids.clear();
    // Neighbouring unitigs are counted as overlapping by k. With k = 25 and lengths 40 and 30 the
    // chain is 25 + 15 + 5 = 45 long, which is 40 + 30 less one overlap.
    int64_t len = graph->k;
    for (Vertex w : x.vs) {
        x.uids.push_back(ug.v2uids[w]);
        len += seqLen(ug.v2uids[w]) - graph->k;
    }
    x.len = uint64_t(len);
    x.priority = double(x.len);
    return true;
}

// Run each time a shape leaves the queue, because splits made since it was found may have changed
// its neighbours. It resets counts and flags, so evidence from an earlier stage does not add up.
// False means that fewer than two ways in or out are left.
bool GraphSplit::initInOut(XShape& x) const {
    const UnitigThreadGraph& ug = *utGraph;
    x.numIn = ug.inDegree(x.vs.front());
    x.numOut = ug.outDegree(x.vs.back());
    if (x.numIn < 2 || x.numOut < 2) return false;
    x.in_out.assign(x.numIn, std::vector<Cell>(x.numOut));
    ug.predecessors(x.vs.front(), x.in_vs);
    ug.successors(x.vs.back(), x.out_vs);
    x.selfloop = false;
    for (size_t i = 0; i < x.numIn; ++i) {
        // A predecessor equal to the chain's last vertex is an edge from the chain back to itself.
        // It shows up both as a way in and as a way out, so a whole row and a whole column of
        // cells get a self-loop flag.
        if (x.in_vs[i] == x.vs.back()) x.selfloop = true;
        for (size_t j = 0; j < x.numOut; ++j) {
            Cell& c = x.in_out[i][j];
            if (x.in_vs[i] == x.vs.back()) c.flags |= kInSelfloop;
            if (x.out_vs[j] == x.vs.front()) c.flags |= kOutSelfloop;
        }
    }
    return true;
}

// Tells whether the thread can still be walked from v, taking its first unitig to be v's own. A
// set of vertices is carried along because copies share ids, so one step may lead to several. A
// thread of one unitig fits at once.
bool GraphSplit::followThread(Vertex v, const ReadThread& thread) const {
    const UnitigThreadGraph& ug = *utGraph;
    std::vector<Vertex> frontier{v}, next, succ;
    for (size_t i = 1; i < thread.size(); ++i) {
        next.clear();
        for (Vertex f : frontier) {
            ug.successors(f, succ);
            for (Vertex w : succ)
                if (ug.v2uids[w] == int32_t(thread[i])) next.push_back(w);
        }
        if (next.empty()) return false;
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        frontier.swap(next);
    }
    return true;
}

// Only removes entries, so it has to run after the vertex has received its new edges; a thread
// dropped too early would not come back. An entry that has gone stale elsewhere gives no false
// support, as checkInOutByPair() compares the thread with the path again.
void GraphSplit::refreshReadPairs(Vertex v) {
    std::vector<uint64_t>& list = v2readpairIdx[v];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](uint64_t t) { return !followThread(v, (*threads)[t]); }),
               list.end());
}

void GraphSplit::inOutLists(const XShape& x) const {
    fprintf(stderr, " in %d :", int(x.in_vs.size()));
    for (Vertex v : x.in_vs) fprintf(stderr, " V%d_P%d", int(v), utGraph->v2uids[v]);
    fprintf(stderr, " out %d :", int(x.out_vs.size()));
    for (Vertex v : x.out_vs) fprintf(stderr, " V%d_P%d", int(v), utGraph->v2uids[v]);
}

namespace {

// The queue serves lower stages first, then shorter chains.
bool servedLater(const std::unique_ptr<GraphSplit::XShape>& a, const std::unique_ptr<GraphSplit::XShape>& b) {
    // The standard heap keeps the greatest element in front, so the shape to serve next must
    // compare as not served later than the others.
    if (a->stage != b->stage) return a->stage > b->stage;
    return a->priority > b->priority;
}

}  // namespace

// The copy has the chain's inner edges but no way in or out; the caller has to connect it.
// Read-pair lists are copied in full and must be refreshed once it is connected.
GraphSplit::VertexPath GraphSplit::copyChain(const XShape& x) {
    UnitigThreadGraph& ug = *utGraph;
    VertexPath copy;
    for (Vertex v : x.vs) {
        const Vertex copyV = ug.addNode(ug.v2uids[v]);
        // Both tables are indexed by vertex, so the new list must be appended straight after its
        // node, before another node is added.
        assert(v2readpairIdx.size() == copyV && "v2readpairIdx.size() == copyV");
        std::vector<uint64_t> list = v2readpairIdx[v];
        v2readpairIdx.push_back(std::move(list));
        if (!copy.empty()) ug.addEdge(copy.back(), copyV);
        copy.push_back(copyV);
    }
    return copy;
}

void GraphSplit::rediscover(const std::vector<Vertex>& touched, std::vector<std::unique_ptr<XShape>>& queue,
                            std::set<Vertex>& xshapeVs, std::unique_ptr<XShape>& spare) const {
    const UnitigThreadGraph& ug = *utGraph;
    // A split changes the degrees of the neighbours, so a touched vertex may now lie in the middle
    // or at the end of a new shape. The walk goes back through single predecessors to the place
    // where such a chain would start, since findXShape() accepts only that vertex.
    for (Vertex u : touched) {
        Vertex c = u;
        // Each step moves to a different vertex of a chain; bounded by the
        // vertex count all the same.
        for (size_t steps = 0; ug.inDegree(c) == 1 && steps <= ug.size(); ++steps) {
            const Vertex p = ug.firstPredecessor(c);
            c = p;
            if (ug.inDegree(p) != 1 || p == u) break;
            if (ug.outDegree(p) != 1) break;
        }
        // xshapeVs holds the first vertices of the queued shapes, which keeps a shape reached from
        // several touched vertices from being queued twice.
        if (ug.inDegree(c) >= 2 && !xshapeVs.count(c) && findXShape(c, *spare))
            enqueue("Find a new x shape", queue, xshapeVs, spare);
    }
}

void GraphSplit::enqueue(const char* what, std::vector<std::unique_ptr<XShape>>& queue, std::set<Vertex>& xshapeVs,
                         std::unique_ptr<XShape>& spare) const {
    if (debug) {
        fprintf(stderr, "%s in %d out %d : ", what, int(utGraph->inDegree(spare->vs.front())),
                int(utGraph->outDegree(spare->vs.back())));
        spare->print(stderr);
        fputc('\n', stderr);
    }
    xshapeVs.insert(spare->vs.front());
    // Ownership moves into the queue, so a fresh spare is made at once; the callers go on to fill
    // *spare in their next search.
    queue.push_back(std::move(spare));
    std::push_heap(queue.begin(), queue.end(), servedLater);
    spare = std::make_unique<XShape>();
}

// A shape goes through up to three stages. At 0 it is judged by read threads and the reference, at
// 1 read pairs are added, and at 2 it is dropped unsplit. Lower stages come first, so cheap and
// firm evidence is used up before pairs are tried, and shapes found after a split start at 0
// again.
void GraphSplit::splitByReadThreadAndPair() {
    UnitigThreadGraph& ug = *utGraph;
    std::vector<std::unique_ptr<XShape>> queue;
    std::set<Vertex> xshapeVs;
    auto spare = std::make_unique<XShape>();
    int dumps = 0;
    for (Vertex v = 0; v < ug.size(); ++v) {
        if (findXShape(v, *spare)) enqueue("Find a x shape", queue, xshapeVs, spare);
    }
    while (!queue.empty()) {
        std::pop_heap(queue.begin(), queue.end(), servedLater);
        std::unique_ptr<XShape> x = std::move(queue.back());
        queue.pop_back();
        if (!initInOut(*x)) {
            if (debug) {
                fputs("Remove a invalid x shape : ", stderr);
                x->print(stderr);
                inOutLists(*x);
                fputc('\n', stderr);
            }
            xshapeVs.erase(x->vs.front());
            continue;
        }
        if (debug) {
            fputs("Split a x shape : ", stderr);
            x->print(stderr);
            inOutLists(*x);
            fputc(' ', stderr);
        }
        if (x->stage == 2) {
            xshapeVs.erase(x->vs.front());
            continue;
        }
        checkInOutByThreads(x.get());
        if (x->stage == 1) {
            if (debug) fputc('\n', stderr);
            // The length limit is also a precondition of checkInOutByPair(). The root of a trace
            // tree ends at exactly this length, and it branches only while below insertMean.
            if (x->len < insertMean) checkInOutByPair(x.get());
        }
        uint64_t tot = 0;
        for (const auto& row : x->in_out)
            for (const Cell& c : row) tot += uint64_t(c.cnt) + c.readpair_cnt;
        const double af = param->af;
        const double t = double(tot);
        // The normal approximation of a binomial count decides whether there is enough evidence to
        // judge by fractions. With af = 0.2 and 100 observations, 20 are expected with a deviation
        // of sqrt(16) = 4, which gives 5; the fraction test applies when zThreshold is below that.
        const bool fraction =
            param->afTest && tot > 0 && af > 0 && t * af / std::sqrt(t * af * (1 - af)) > param->zThreshold;
        for (auto& row : x->in_out)
            for (Cell& c : row) {
                const uint64_t n = uint64_t(c.cnt) + c.readpair_cnt;
                // True when exactly one side of the pair is the loop, which means entering the
                // loop or leaving it. Such a pair stays linked even without evidence, so that the
                // loop remains connected; running the loop twice in a row needs evidence.
                const bool selfXor = ((c.flags & kInSelfloop) != 0) != ((c.flags & kOutSelfloop) != 0);
                bool link;
                // A pair on the reference is linked under both rules. Under the fraction rule a
                // weak pair is dropped only when it lies significantly below af: with af = 0.2 and
                // 100 observations, a count of 8 gives (20 - 8) / 4 = 3 and is cut if zThreshold
                // is less than 3, while 15 gives 1.25.
                if (!fraction)
                    link = n > 0 || (c.flags & kRef) ? true : selfXor;
                else if (c.flags & kRef)
                    link = true;
                else if (n == 0)
                    link = selfXor;
                else if (double(n) / t >= af)
                    link = true;
                else
                    link = (t * af - double(n)) / std::sqrt(t * af * (1 - af)) > param->zThreshold ? selfXor : true;
                c.flags = uint8_t(link ? c.flags | kLink : c.flags & ~kLink);
            }
        bool splittable = fraction;
        if (!fraction) {
            // Without the fraction test each way in and each way out needs at least one link,
            // because splitting would otherwise cut a branch for mere lack of evidence. With the
            // test, a branch without support may be cut.
            splittable = true;
            for (size_t i = 0; i < x->numIn && splittable; ++i) {
                bool any = false;
                for (size_t j = 0; j < x->numOut; ++j) any = any || (x->in_out[i][j].flags & kLink);
                splittable = any;
            }
            for (size_t j = 0; j < x->numOut && splittable; ++j) {
                bool any = false;
                for (size_t i = 0; i < x->numIn; ++i) any = any || (x->in_out[i][j].flags & kLink);
                splittable = any;
            }
        }
        if (debug) {
            auto bits = [&](const char* label, uint8_t bit) {
                fputs(label, stderr);
                for (const auto& row : x->in_out)
                    for (const Cell& c : row) fprintf(stderr, " %d", (c.flags & bit) ? 1 : 0);
            };
            bits(" in_out_in_selfloop:", kInSelfloop);
            bits(" in_out_out_selfloop:", kOutSelfloop);
            bits(" in_out_ref:", kRef);
            fputs(" in_out_cnt:", stderr);
            for (const auto& row : x->in_out)
                for (const Cell& c : row) fprintf(stderr, " %d", int(c.cnt));
            fputs(" in_out_readpair_cnt:", stderr);
            for (const auto& row : x->in_out)
                for (const Cell& c : row) fprintf(stderr, " %d", int(c.readpair_cnt));
            fprintf(stderr, " tot_cnt:%d spliited:%c ", int(tot), splittable ? 't' : 'f');
            bits(" in_out_link:", kLink);
            fputc('\n', stderr);
        }
        if (!splittable) {
            if (debug) fputs("Can't be splitted.\n", stderr);
            // The shape keeps its entry in xshapeVs while it waits for the next stage, so
            // rediscovery does not add it a second time at stage 0.
            ++x->stage;
            queue.push_back(std::move(x));
            std::push_heap(queue.begin(), queue.end(), servedLater);
            continue;
        }
        if (debug) {
            fputs("Split result : ", stderr);
            for (const auto& row : x->in_out)
                for (const Cell& c : row) fprintf(stderr, " %d", (c.flags & kLink) ? 1 : 0);
            fputc(' ', stderr);
        }

        // The split.
        const Vertex s0 = x->vs.front(), t0 = x->vs.back();
        // The chain is cut loose completely, including a self-loop edge, before anything is
        // reconnected. Branches without a link therefore stay detached from it.
        for (Vertex in : x->in_vs) ug.removeEdges(in, s0);
        for (Vertex out : x->out_vs) ug.removeEdges(t0, out);
        std::set<Vertex> touched(x->in_vs.begin(), x->in_vs.end());
        touched.insert(x->out_vs.begin(), x->out_vs.end());
        size_t copies = 0;
        for (size_t i = 0; i < x->numIn; ++i)
            for (size_t j = 0; j < x->numOut; ++j) {
                const Cell& c = x->in_out[i][j];
                // Pairs that involve the self-loop are left to the unrolling below, where one
                // chain per pair would not be enough.
                if (!(c.flags & kLink) || (c.flags & (kInSelfloop | kOutSelfloop))) continue;
                // The first linked pair takes over the original vertices and later ones get
                // copies. Two linked pairs thus need one copy, and the original chain is not left
                // behind unused.
                VertexPath chain = copies == 0 ? x->vs : copyChain(*x);
                const Vertex s = chain.front(), t = chain.back();
                assert((x->in_vs[i] != t) && (s != x->out_vs[j]) &&
                       "(xshape->in_vs[in] != t) && (s != xshape->out_vs[out])");
                ug.addEdgePlain(x->in_vs[i], s);
                ug.addEdgePlain(t, x->out_vs[j]);
                if (debug) fprintf(stderr, " V%d=>(V%d..V%d)=>V%d", int(x->in_vs[i]), int(s), int(t), int(x->out_vs[j]));
                // The original chain is left out here and refreshed after the whole split, because
                // copyChain() takes its lists from it and later copies still need the full ones.
                if (copies++ > 0)
                    for (Vertex v : chain) refreshReadPairs(v);
            }
        if (x->selfloop) {
            // Unrolled once: two chains in series.
            const VertexPath a = copies == 0 ? x->vs : copyChain(*x);
            const bool aIsNew = copies != 0;
            const VertexPath b = copyChain(*x);
            ug.addEdge(a.back(), b.front());
            for (size_t i = 0; i < x->numIn; ++i)
                for (size_t j = 0; j < x->numOut; ++j) {
                    const uint8_t f = x->in_out[i][j].flags;
                    if (!(f & kLink)) continue;
                    const bool in = (f & kInSelfloop) != 0, out = (f & kOutSelfloop) != 0;
                    // Evidence for looping twice in a row keeps a real loop on b. If that cycle is
                    // still there after all splits, hasCycle() makes the caller give up on the
                    // graph.
                    if (in && out)
                        ug.addEdge(b.back(), b.front());
                    else if (in)
                        ug.addEdge(b.back(), x->out_vs[j]);
                    else if (out)
                        ug.addEdge(x->in_vs[i], a.front());
                }
            if (aIsNew)
                for (Vertex v : a) refreshReadPairs(v);
            for (Vertex v : b) refreshReadPairs(v);
            // b may be the start of a new shape, or a shape may begin at a and run on through b.
            // The backward walk from b's first vertex finds both.
            touched.insert(b.front());
        }
        // Has to come before rediscover(), which skips vertices in this set; the original first
        // vertex could otherwise not be queued again.
        xshapeVs.erase(s0);
        for (Vertex v : x->vs) refreshReadPairs(v);
        if (debug) fputc('\n', stderr);
        const std::vector<Vertex> touchedList(touched.begin(), touched.end());
        rediscover(touchedList, queue, xshapeVs, spare);
        if (debug) {
            fprintf(stderr, "Double check %d xshapes : ", int(queue.size()));
            XShape scratch;
            size_t count = 0;
            for (Vertex v = 0; v < ug.size(); ++v)
                if (findXShape(v, scratch)) {
                    scratch.print(stderr);
                    fputc(' ', stderr);
                    ++count;
                }
            fprintf(stderr, " peakmem=%d\n", int(getPeakRss() >> 20));
            if (count != queue.size() || count != xshapeVs.size()) {
                fprintf(stderr, "Mismatch exp %d real %d xshape_vs %d :", int(count), int(queue.size()),
                        int(xshapeVs.size()));
                for (Vertex v : xshapeVs) fprintf(stderr, " V%d_P%d", int(v), ug.v2uids[v]);
                fputc('\n', stderr);
                rediscover(touchedList, queue, xshapeVs, spare);
            }
            dumpUtGraphTo(splitFileName(name, std::to_string(dumps++).c_str()));
        }
    }
}

// ---- evidence

void GraphSplit::match(Vertex v, const ReadThread& thread, int pos, bool forward,
                       std::vector<std::pair<unsigned long, std::vector<unsigned long>>>& result,
                       bool isRef) const {
    // Finds which neighbour of v the thread takes at pos. Copies share ids, so several may fit at
    // first; following the thread further removes those that cannot continue it. If two neighbours
    // carry id 7 and the thread goes on to 9, the one leading to 9 stays. Each result holds the
    // neighbour's index and the vertices reached so far.
    const UnitigThreadGraph& ug = *utGraph;
    result.clear();
    std::vector<Vertex> nb;
    if (forward)
        ug.successors(v, nb);
    else
        ug.predecessors(v, nb);
    for (size_t e = 0; e < nb.size(); ++e)
        if (ug.v2uids[nb[e]] == int32_t(thread[size_t(pos)])) result.push_back({e, {nb[e]}});
    const int step = forward ? 1 : -1;
    const int n = int(thread.size());
    int i = pos + step;
    // A read that ends here can tell no more, so several candidates may be returned. The callers
    // count a read only when exactly one is left.
    if (!isRef && (i < 0 || i >= n)) return;
    std::vector<Vertex> next;
    while (result.size() >= 2) {
        // The reference can be followed beyond its own ends, where the next vertex must be the
        // sink going forward or the source going backward.
        const int32_t expected = (i >= 0 && i < n) ? int32_t(thread[size_t(i)]) : (forward ? -2 : -1);
        size_t kept = 0;
        for (auto& cand : result) {
            std::vector<unsigned long> frontier;
            for (Vertex f : cand.second) {
                if (forward)
                    ug.successors(f, next);
                else
                    ug.predecessors(f, next);
                for (Vertex w : next)
                    if (ug.v2uids[w] == expected) frontier.push_back(w);
            }
            if (frontier.empty()) continue;
            std::sort(frontier.begin(), frontier.end());
            frontier.erase(std::unique(frontier.begin(), frontier.end()), frontier.end());
            // Survivors are moved to the front in place. kept does not pass the candidate being
            // read, so no unread entry is overwritten.
            result[kept].first = cand.first;
            result[kept].second = std::move(frontier);
            ++kept;
        }
        result.resize(kept);
        i += step;
        if (!isRef && (i < 0 || i >= n)) break;
    }
}

// Counts reads that cover the whole chain plus one unitig on each side, and marks the pairs the
// reference uses. For chain {5, 8} and thread {3, 5, 8, 9} with c = 1, the exit is looked up by 9
// at position 3 and the entry by 3 at position 0.
void GraphSplit::checkInOutByThreads(XShape* x) const {
    const size_t n = x->vs.size();
    const int64_t b = x->uids[0];
    if (debug) fputc('\n', stderr);
    std::vector<std::pair<unsigned long, std::vector<unsigned long>>> r;
    auto onChain = [&](const std::vector<uint64_t>& edges, size_t c) {
        for (size_t q = 0; q < n; ++q)
            if (int64_t(edges[c + q]) != x->uids[q]) return false;
        return true;
    };
    for (const auto& [t, c] : threadPasses[size_t(b)]) {
        const ReadThread& rt = (*threads)[t];
        // The bounds test goes first: it guarantees a unitig after the chain and keeps onChain()
        // within the thread. The unitig before the chain is guaranteed by threadPasses, which
        // starts at position 1.
        if (!(c + n < rt.size()) || !onChain(rt.edges, c)) continue;
        match(x->vs.back(), rt, int(c + n), true, r, false);
        if (r.size() != 1) continue;
        // The index is saved before the next match(), which clears and refills r.
        const size_t out = r[0].first;
        match(x->vs.front(), rt, int(c) - 1, false, r, false);
        if (r.size() != 1) continue;
        const size_t in = r[0].first;
        ++x->in_out[in][out].cnt;
        if (debug) {
            fprintf(stderr, "rid_pos (%d,%d), thread :", int(t), int(c));
            for (uint64_t e : rt.edges) fprintf(stderr, " %d", int(e));
            fprintf(stderr, " in %d out %d\n", int(in), int(out));
        }
    }
    ReadThread ref;
    ref.edges = *refThread;
    auto position = [](const std::vector<Vertex>& list, Vertex v) -> long {
        const auto it = std::find(list.begin(), list.end(), v);
        return it == list.end() ? -1 : long(it - list.begin());
    };
    auto refMatch = [&](Vertex v, size_t pos, bool forward) -> long {
        match(v, ref, int(pos), forward, r, true);
        if (r.size() >= 2) {
            if (debug) dumpUtGraphTo("assert_fail.dot");
            throw RuntimeError("graph split: the reference continues ambiguously at unitig " +
                               std::to_string(ref[pos]));
        }
        return r.empty() ? -1 : long(r[0].first);
    };
    for (uint64_t c : refPositions[size_t(b)]) {
        if (ref.size() - c < n || !onChain(ref.edges, c)) continue;
        // A reference that begins or ends with the chain has no unitig to match there, so the
        // source or sink must be a direct neighbour. A negative index means that the reference
        // does not pass through this copy, and the position is skipped.
        const long in = c > 0 ? refMatch(x->vs.front(), c - 1, false) : position(x->in_vs, source);
        if (in < 0) continue;
        const long out = c + n == ref.size() ? position(x->out_vs, sink) : refMatch(x->vs.back(), c + n, true);
        if (out < 0) continue;
        x->in_out[size_t(in)][size_t(out)].flags |= kRef;
    }
}

// Grows a tree of routes leaving the chain, in edge direction or against it. The root must come in
// empty, since the chain is appended to it. Single edges extend a node and forks give it children;
// a route stops once its distance reaches maxLen or it meets the source or sink.
void GraphSplit::traceTree(XShape* x, bool fwd, TraceTreeNode& root, size_t maxLen) const {
    const UnitigThreadGraph& ug = *utGraph;
    const int64_t k = graph->k;
    if (fwd)
        root.vs.insert(root.vs.end(), x->vs.begin(), x->vs.end());
    else
        root.vs.insert(root.vs.end(), x->vs.rbegin(), x->vs.rend());
    root.dists.resize(root.vs.size());
    for (size_t i = 0; i < root.vs.size(); ++i) {
        const int64_t l = seqLen(ug.v2uids[root.vs[i]]);
        // Within the root the distance grows by length less overlap, so its last value equals
        // x->len in both directions.
        root.dists[i] = i == 0 ? l : root.dists[i - 1] + l - k;
    }
    const Vertex first = x->vs.front();
    std::vector<TraceTreeNode*> stack{&root};
    std::vector<Vertex> nb;
    while (!stack.empty()) {
        TraceTreeNode& node = *stack.back();
        stack.pop_back();
        Vertex d = node.vs.back();
        // Coming back to the chain's first vertex means the graph loops, and the whole trace ends
        // there. Nodes still waiting on the stack remain leaves.
        if (&node != &root && d == first) return;
        for (;;) {
            const size_t deg = fwd ? ug.outDegree(d) : ug.inDegree(d);
            const int64_t dist = node.dists.back();
            if (deg == 1) {
                if (dist >= int64_t(maxLen)) break;
                const Vertex w = fwd ? ug.firstSuccessor(d) : ug.firstPredecessor(d);
                if (ug.v2uids[w] < 0) break;
                node.vs.push_back(w);
                node.dists.push_back(dist + seqLen(ug.v2uids[w]) - k + 1);
                if (&node != &root && w == first) return;
                d = w;
                continue;
            }
            if (deg >= 2 && dist < int64_t(maxLen)) {
                if (fwd)
                    ug.successors(d, nb);
                else
                    ug.predecessors(d, nb);
                const size_t numChildren = deg;
                // The children are sized once, before pointers to them go onto the stack. Adding
                // one later could move them and leave those pointers dangling.
                node.children.resize(numChildren);
                size_t iChild = 0;
                for (Vertex w : nb) {
                    TraceTreeNode& child = node.children[iChild++];
                    child.vs = {w};
                    if (ug.v2uids[w] >= 0) {
                        child.dists = {dist + seqLen(ug.v2uids[w]) - k + 1};
                        stack.push_back(&child);
                    } else {
                        // The source or sink stays as a leaf and is not followed. It still takes
                        // its slot, so that child numbers of the root match the rows or columns of
                        // in_out.
                        child.dists = {dist};
                    }
                }
                assert(iChild == numChildren && "iChild == numChildren");
            }
            break;
        }
    }
}

// Joins a node's vertices with every path of every child, so there is one result per leaf. A node
// {1, 2} with children {3} and {4} gives {1, 2, 3} and {1, 2, 4}.
void GraphSplit::getTracePaths(const TraceTreeNode& node, std::vector<VertexPath>& paths) {
    paths.clear();
    if (node.children.empty()) {
        paths.push_back(node.vs);
        return;
    }
    std::vector<VertexPath> sub;
    for (const TraceTreeNode& child : node.children) {
        getTracePaths(child, sub);
        for (const VertexPath& p : sub) {
            VertexPath full = node.vs;
            full.insert(full.end(), p.begin(), p.end());
            paths.push_back(std::move(full));
        }
    }
}

void GraphSplit::printTraceTreeNode(FILE* file, const TraceTreeNode& node, size_t depth) const {
    assert(node.vs.size() == node.dists.size() && "node.vs.size() == node.dists.size()");
    for (size_t i = 0; i < depth; ++i) fputc('\t', file);
    for (size_t i = 0; i < node.vs.size(); ++i)
        fprintf(file, "%sV%d_P%d_D%d", i ? "," : "", int(node.vs[i]), utGraph->v2uids[node.vs[i]],
                int(node.dists[i]));
    fputc('\n', file);
    for (const TraceTreeNode& c : node.children) printTraceTreeNode(file, c, depth + 1);
}

// A pair links an entry to an exit when one read fits only routes through that exit and its mate
// fits only routes through that entry. It runs on a shape whose trace trees are still empty, which
// holds because each shape passes stage 1 once.
void GraphSplit::checkInOutByPair(XShape* x) const {
    const UnitigThreadGraph& ug = *utGraph;
    const size_t n = x->vs.size();
    traceTree(x, true, x->fwdRoot, insertMean);
    traceTree(x, false, x->bwdRoot, insertMean);
    if (debug) {
        fputs("Fwd Tree:\n", stderr);
        printTraceTreeNode(stderr, x->fwdRoot, 0);
        fputs("Bwd Tree:\n", stderr);
        printTraceTreeNode(stderr, x->bwdRoot, 0);
    }
    std::vector<std::vector<VertexPath>> fwdPaths(x->numOut), bwdPaths(x->numIn);
    // Holds because the chain is shorter than insertMean, so both roots fork, and their children
    // follow the same edge order as in_vs and out_vs.
    assert(x->fwdRoot.children.size() == fwdPaths.size() && "xshape->fwdRoot.children.size() == fwdPaths.size()");
    assert(x->bwdRoot.children.size() == bwdPaths.size() && "xshape->bwdRoot.children.size() == bwdPaths.size()");
    std::vector<VertexPath> sub;
    for (size_t j = 0; j < fwdPaths.size(); ++j) {
        getTracePaths(x->fwdRoot.children[j], sub);
        for (const VertexPath& p : sub) {
            VertexPath full = x->fwdRoot.vs;
            full.insert(full.end(), p.begin(), p.end());
            fwdPaths[j].push_back(std::move(full));
        }
    }
    for (size_t i = 0; i < bwdPaths.size(); ++i) {
        getTracePaths(x->bwdRoot.children[i], sub);
        for (const VertexPath& p : sub) {
            VertexPath full = x->bwdRoot.vs;
            full.insert(full.end(), p.begin(), p.end());
            // Backward routes are turned round to read in edge direction, as the threads do; the
            // chain is then at the end of the path.
            std::reverse(full.begin(), full.end());
            bwdPaths[i].push_back(std::move(full));
        }
    }
    if (debug) {
        auto show = [&](const char* head, const char* label, const std::vector<std::vector<VertexPath>>& all) {
            fputs(head, stderr);
            for (size_t j = 0; j < all.size(); ++j) {
                fprintf(stderr, "%s %d path %d\n", label, int(j), int(all[j].size()));
                for (const VertexPath& p : all[j]) {
                    for (Vertex v : p) fprintf(stderr, "V%d_P%d_L%d ", int(v), ug.v2uids[v], int(seqLen(ug.v2uids[v])));
                    fputc('\n', stderr);
                }
            }
        };
        show("Fwd Paths:\n", "out_idx", fwdPaths);
        show("Bwd Paths:\n", "in_idx", bwdPaths);
    }
    std::map<int32_t, std::set<int32_t>> outSupport, inSupport;
    // The thread must lie completely on the path from position q. One that runs past the end of
    // the traced route does not count.
    auto fits = [&](const ReadThread& rt, const VertexPath& p, size_t q) {
        if (q + rt.size() > p.size()) return false;
        for (size_t e = 0; e < rt.size(); ++e)
            if (int64_t(rt[e]) != int64_t(ug.v2uids[p[q + e]])) return false;
        return true;
    };
    for (size_t j = 0; j < fwdPaths.size(); ++j)
        for (const VertexPath& p : fwdPaths[j])
            for (size_t q = 0; q < p.size(); ++q)
                for (uint64_t t : v2readpairIdx[p[q]]) {
                    const ReadThread& rt = (*threads)[t];
                    assert(!rt.empty() && "!rt.empty()");
                    if (fits(rt, p, q)) outSupport[int32_t(t)].insert(int32_t(j));
                }
    for (size_t i = 0; i < bwdPaths.size(); ++i)
        for (const VertexPath& p : bwdPaths[i]) {
            if (p.size() <= n) continue;
            // Starts are limited to vertices before the chain. A read that starts inside the chain
            // says nothing about the way in.
            for (size_t q = 0; q + n < p.size(); ++q)
                for (uint64_t t : v2readpairIdx[p[q]]) {
                    const ReadThread& rt = (*threads)[t];
                    assert(!rt.empty() && "!rt.empty()");
                    if (fits(rt, p, q)) inSupport[int32_t(t)].insert(int32_t(i));
                }
        }
    if (debug) {
        auto show = [&](const char* head, const char* label, const std::map<int32_t, std::set<int32_t>>& support) {
            fputs(head, stderr);
            for (const auto& [t, branches] : support) {
                const int32_t m = (*mates)[size_t(t)];
                fprintf(stderr, "RC%d-%d ", t, m);
                for (uint64_t e : (*threads)[size_t(t)].edges) fprintf(stderr, "%d,", int(e));
                fputs(" => ", stderr);
                if (m >= 0)
                    for (uint64_t e : (*threads)[size_t(m)].edges) fprintf(stderr, "%d,", int(e));
                fputs(label, stderr);
                for (int32_t b : branches) fprintf(stderr, "%d ", b);
                if (branches.size() == 1) fputc('*', stderr);
                fputc('\n', stderr);
            }
        };
        show("Readpair supporting inidx : \n", " support inidx : ", inSupport);
        show("Readpair supporting outidx : \n", " support outidx : ", outSupport);
    }
    // A read that fits several branches, such as one lying wholly inside the chain, cannot tell
    // them apart and is discarded. After this each remaining set has one element, which the lookup
    // below takes with begin().
    for (auto* support : {&outSupport, &inSupport})
        for (auto it = support->begin(); it != support->end();)
            it = it->second.size() > 1 ? support->erase(it) : std::next(it);
    for (const auto& [t, branches] : outSupport) {
        const int32_t mate = (*mates)[size_t(t)];
        assert(mate >= 0 && "mate >= 0");
        const auto in = inSupport.find(mate);
        if (in == inSupport.end()) continue;
        Cell& c = x->in_out[size_t(*in->second.begin())][size_t(*branches.begin())];
        ++c.readpair_cnt;
    }
}

// ---- paths of the split graph

void GraphSplit::enumeratePaths(Vertex v, std::vector<VertexPath>& paths) const {
    // Depth first in out-edge order gives the recursive order: for every
    // out-edge, every path of its target. An explicit stack keeps deep
    // graphs off the thread's stack.
    const UnitigThreadGraph& ug = *utGraph;
    // Terminates only on an acyclic graph, so hasCycle() must be checked first. nextEdge runs
    // parallel to path and holds the next out-edge to try at each depth; a path is recorded at a
    // vertex without successors.
    paths.clear();
    VertexPath path{v};
    std::vector<size_t> nextEdge{0};
    std::vector<Vertex> succ;
    while (!path.empty()) {
        const Vertex last = path.back();
        const size_t deg = ug.outDegree(last);
        if (deg == 0) {
            paths.push_back(path);
        } else if (nextEdge.back() < deg) {
            ug.successors(last, succ);
            const Vertex w = succ[nextEdge.back()++];
            path.push_back(w);
            nextEdge.push_back(0);
            continue;
        }
        path.pop_back();
        nextEdge.pop_back();
    }
}

// Starts from each vertex without a way in, not just the source. A unitig that no thread or
// reference junction touches therefore gives a path of its own.
void GraphSplit::collectPaths(std::vector<VertexPath>& paths) const {
    paths.clear();
    std::vector<VertexPath> from;
    for (Vertex v = 0; v < utGraph->size(); ++v) {
        if (utGraph->inDegree(v) != 0) continue;
        enumeratePaths(v, from);
        for (VertexPath& p : from) paths.push_back(std::move(p));
    }
}

void GraphSplit::getHaplotypePaths(std::vector<std::vector<uint64_t>>& paths) const {
    std::vector<VertexPath> vpaths;
    collectPaths(vpaths);
    paths.assign(vpaths.size(), {});
    for (size_t i = 0; i < vpaths.size(); ++i) toUids(vpaths[i], paths[i]);
}

// The score is the read support of the weakest junction, so one unsupported join brings it to 0.
// For path {1, 2, 3}, two threads {1, 2} and one {1, 2, 3} give junction counts 3 and 1, hence a
// score of 1. A path of one unitig has no junction and scores 0.
double GraphSplit::getPathScore(const std::vector<uint64_t>& path) const {
    if (path.size() < 2) return 0;
    std::vector<uint64_t> junction(path.size() - 1, 0);
    for (size_t i = 0; i + 1 < path.size(); ++i)
        for (uint64_t t : (*threadsByStartEdge)[path[i]]) {
            const ReadThread& rt = (*threads)[t];
            // Threads of one unitig cross no junction, and one that reaches past the path's end is
            // not counted even for the part that agrees. The length test also keeps std::equal()
            // within the path.
            if (rt.size() < 2 || i + rt.size() > path.size()) continue;
            if (!std::equal(rt.edges.begin(), rt.edges.end(), path.begin() + long(i))) continue;
            for (size_t j = i; j + 1 < i + rt.size(); ++j) ++junction[j];
        }
    return double(*std::min_element(junction.begin(), junction.end()));
}

// ---- haplotypes by graph splitting

bool MultiKmerAssembler::getHaplotypeByGraphSplit(const std::vector<ReadClip>& clips,
                                                  const GRAPH::ReadSequenceList& list,
                                                  const GRAPH::KmerPathGraph& graph, const Haplotype& ref,
                                                  AssemblyResultSet& result) {
    // Returns false when the graph does not suit this method: a unitig that closes on itself, no
    // reference thread, a unitig repeated too often in the reference, or a cycle left after
    // splitting. result is first passed on at the very end, so these exits leave it as it was.
    const bool verbose = (debugFlags & 4) != 0;
    for (size_t e = 0; e < graph.paths.size(); ++e)
        if (graph.paths[e].start_kmer_id == graph.paths[e].end_kmer_id) {
            if (verbose) fprintf(stderr, "Self loop for uid %d \n", int(e));
            return false;
        }
    ReadThread refThread;
    mapRef2Graph(graph, ref.bases, int(ref.length), refThread);
    // The split graph hangs off the reference path: without one there is
    // nothing to split.
    if (refThread.empty()) {
        if (verbose) fputs("No reference thread for the graph split\n", stderr);
        return false;
    }
    std::vector<int64_t> repeats(graph.paths.size(), 0);
    // Counts how often the reference runs through each unitig; a reference thread {4, 7, 4} gives
    // 2 for unitig 4. A count equal to maxRepeatCnt is still accepted.
    for (uint64_t e : refThread.edges) ++repeats[e];
    for (size_t e = 0; e < repeats.size(); ++e)
        if (repeats[e] > maxRepeatCnt) {
            if (verbose)
                fprintf(stderr, "Too complicate graph due to big repeat cnt %d for uid %d \n", int(repeats[e]), int(e));
            return false;
        }
    std::vector<int32_t> mates;
    std::vector<ReadThread> threads;
    std::vector<std::vector<uint64_t>> byStart;
    // The split keeps pointers to these tables and indexes threads by the numbers stored in mates
    // and byStart. The tables must therefore be complete before buildLookups() and outlive the
    // split object.
    pairReadClips(clips, mates);
    mapReads2Graph(graph, clips, threads);
    indexThreadsByStartEdge(graph, threads, byStart);
    dropMatesWithoutThreads(threads, mates);
    if (verbose) {
        const std::string tail = " peakmem=" + std::to_string(getPeakRss() >> 20) + "\n";
        printThreadTables(clips, refThread, threads, mates, tail.c_str());
    }
    std::vector<std::vector<uint64_t>> paths;
    {
        GraphSplit split;
        split.graph = &graph;
        split.threads = &threads;
        split.refThread = &refThread.edges;
        split.threadsByStartEdge = &byStart;
        split.mates = &mates;
        // Chains of this length or more get no pair evidence, and tracing around shorter ones
        // stops at the same distance.
        split.insertMean = 350;
        split.param = &pruneParam;
        split.debug = verbose;
        split.name = ref.loc.toString();
        split.initUtGraph();
        split.buildLookups();
        if (verbose) split.dumpUtGraphTo(splitFileName(split.name, "init"));
        split.splitByReadThreadAndPair();
        if (verbose) split.dumpUtGraphTo(splitFileName(split.name, "done"));
        if (split.utGraph->hasCycle()) {
            if (verbose) fputs("GraphSplit can't handle it. \n", stderr);
            return false;
        }
        split.getHaplotypePaths(paths);
        std::vector<std::pair<size_t, double>> scored;
        for (size_t i = 0; i < paths.size(); ++i) scored.emplace_back(i, split.getPathScore(paths[i]));
        // Best supported paths come first. The stable sort leaves equal scores in the order of
        // enumeration, so the cut below picks the same paths on every run.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (verbose)
            for (size_t r = 0; r < scored.size(); ++r) {
                fprintf(stderr, "P%d score %d : ", int(r), int(scored[r].second));
                for (uint64_t e : paths[scored[r].first]) fprintf(stderr, "%d ", int(e));
                fputc('\n', stderr);
            }
        std::vector<HaplotypeInfo> infos;
        // The limit applies after scoring, so the weakest paths are the ones dropped. The signed
        // comparison means that a limit of zero or less yields no candidates.
        for (size_t r = 0; r < scored.size() && int64_t(r) < maxHapCnt; ++r)
            infos.push_back(pathHaplotype(graph, paths[scored[r].first], scored[r].second));
        if (anchorLen != 0) handleAnchor(ref, infos);
        alignCandidates(list, infos, ref, result);
    }
    return true;
}
