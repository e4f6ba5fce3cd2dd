/*
 * Finds two haplotypes for a region from the order in which reads pass through alleles. The graph
 * has a vertex for an allele at a site and edges weighted by the reads that step from one to the
 * next. initFtGraph builds it, prune drops thin edges, and splitByReadThread copies shared chains
 * so that each copy keeps the neighbours which reads really connect; it needs indexFeatureThreads
 * first. callDipoldyByDP then searches site by site for the pair of paths that explains the most
 * reads. Threads are never altered, so their positions stay valid while the graph changes.
 */
#include "algo/phaser/FeatureThreadGraph.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "algo/phaser/PhaserEvents.h"
#include "base/OutputStaging.h"
#include "base/proc/CrashHandler.h"
#include "base/Exception.h"

namespace PHASER {

// ---------------------------------------------------------------- graph

FeatureThreadGraph::Vertex FeatureThreadGraph::addNode(const Feature& f) {
    // A vertex is an index into five parallel vectors, which must grow together. Vertices are
    // never removed, so a number once handed out stays valid.
    v2features.push_back(f);
    inWeight.push_back(0);
    outWeight.push_back(0);
    outs.emplace_back();
    ins.emplace_back();
    const Vertex v = outs.size() - 1;
    PHASER_CHECK(v + 1 == v2features.size());
    return v;
}

// Keeps at most one live edge between two vertices: adding it again raises the weight. The
// neighbour lists therefore hold no duplicates, which the X-shape code relies on when it uses list
// positions as row and column numbers.
void FeatureThreadGraph::addEdge(Vertex u, Vertex v, int w) {
    Edge found = std::numeric_limits<Edge>::max();
    for (Edge e : outs[u])
        if (edges[e].v == v) {
            found = e;
            break;
        }
    if (found == std::numeric_limits<Edge>::max()) {
        found = Edge(edges.size());
        edges.push_back({u, v, 0, true});
        outs[u].push_back(found);
        ins[v].push_back(found);
    }
    edges[found].w += w;
    outWeight[u] += w;
    inWeight[v] += w;
}

// The record stays in edges, marked dead, so the numbers of other edges do not shift. The weight
// totals of both vertices are left alone and go on counting what was removed.
void FeatureThreadGraph::removeEdges(Vertex u, Vertex v) {
    auto& o = outs[u];
    for (size_t k = 0; k < o.size();) {
        const Edge e = o[k];
        if (edges[e].v != v) {
            ++k;
            continue;
        }
        edges[e].alive = false;
        // k is not advanced after the erase, because the next edge has moved into its place.
        o.erase(o.begin() + long(k));
        auto& in = ins[v];
        in.erase(std::find(in.begin(), in.end(), e));
    }
}

bool FeatureThreadGraph::hasEdge(Vertex u, Vertex v) const {
    for (Edge e : outs[u])
        if (edges[e].v == v) return true;
    return false;
}

std::vector<FeatureThreadGraph::Edge> FeatureThreadGraph::edgeList() const {
    std::vector<Edge> list;
    for (Edge e = 0; e < edges.size(); ++e)
        if (edges[e].alive) list.push_back(e);
    return list;
}

// Expects out to be empty: the features are added first and in order, so each vertex keeps its
// number in the copy. A light edge can survive on its share of the traffic. With minCount 3 and
// ratio 0.2, an edge of weight 2 stays if its source sends out 8 in total, since 2 >= 1.6.
void FeatureThreadGraph::pruneTo(int minCount, FeatureThreadGraph& out, double ratio) const {
    for (const Feature& f : v2features) out.addNode(f);
    for (const EdgeRec& r : edges) {
        if (!r.alive) continue;
        if (r.w >= minCount || double(r.w) >= ratio * double(outWeight[r.u]) ||
            double(r.w) >= ratio * double(inWeight[r.u]))
            out.addEdge(r.u, r.v, r.w);
    }
}

// ---------------------------------------------------------------- splitter

FeatureThreadGraphSplit::FeatureThreadGraphSplit(const std::vector<Feature>& f, const std::vector<FeatureThread>& t,
                                                 int pruneFactor, double pruneRatio, bool dbg, std::string nm)
    : features(f), threads(t), prune_factor(pruneFactor), prune_ratio(pruneRatio), debug(dbg), name(std::move(nm)) {}

FeatureThreadGraphSplit::~FeatureThreadGraphSplit() {}

// Can run only once per object because of the check on graph. Features with a negative allele,
// meaning no known allele, get no vertex.
void FeatureThreadGraphSplit::initFtGraph() {
    PHASER_CHECK(graph == nullptr);
    graph = std::make_unique<FeatureThreadGraph>();
    std::map<Feature, Vertex> vertexOf;
    for (const Feature& f : features)
        if (f.allele >= 0) vertexOf[f] = graph->addNode(f);
    for (const FeatureThread& ft : threads) {
        for (size_t j = 0; j + 1 < ft.features.size(); ++j) {
            const Feature &a = ft.features[j], &b = ft.features[j + 1];
            // An unknown allele breaks the link on both sides and no edge bridges it: a thread
            // with alleles 0, -1, 1 at three sites adds none.
            if (a.allele < 0 || b.allele < 0) continue;
            const auto ia = vertexOf.find(a), ib = vertexOf.find(b);
            if (ia == vertexOf.end() || ib == vertexOf.end()) continue;
            graph->addEdge(ia->second, ib->second, 1);
        }
    }
}

// Records for each feature where it occurs, as pairs of thread number and position in the thread.
// The key is the feature and not the vertex, so copying vertices during the split does not make
// the index stale.
void FeatureThreadGraphSplit::indexFeatureThreads() {
    featureIndex.clear();
    for (size_t i = 0; i < features.size(); ++i) featureIndex[features[i]] = i;
    featurePositions.assign(features.size(), {});
    for (size_t t = 0; t < threads.size(); ++t) {
        const auto& ft = threads[t].features;
        for (size_t j = 0; j < ft.size(); ++j) {
            const auto it = featureIndex.find(ft[j]);
            if (it != featureIndex.end()) featurePositions[it->second].emplace_back(int(t), int(j));
        }
    }
}

void FeatureThreadGraphSplit::prune() {
    auto pruned = std::make_unique<FeatureThreadGraph>();
    graph->pruneTo(prune_factor, *pruned, prune_ratio);
    graph = std::move(pruned);
}

// Tells whether the thread can be followed through the graph from v, starting with its feature
// number depth. It also succeeds when the graph has no further edge, so a thread that outruns the
// graph is not rejected. A negative allele on either side fits any allele.
bool FeatureThreadGraphSplit::fullMatch(Vertex v, const FeatureThread& ft, int depth) {
    // The remembered failures hold for one thread and one state of the graph, so a fresh start at
    // depth 0 or a change of thread clears them.
    if (depth == 0 || failedFor_ != &ft) {
        failed_.clear();
        failedFor_ = &ft;
    }
    if (depth >= int(ft.features.size())) return true;
    const Feature& cur = ft.features[size_t(depth)];
    const Feature& g = graph->v2features[v];
    // Each edge has to lead to the very site that the thread lists next. Threads therefore need an
    // entry for a site they pass without a known allele.
    PHASER_CHECK(cur.locus == g.locus);
    if (cur.allele >= 0 && g.allele >= 0 && cur.allele != g.allele) return false;
    if (depth + 1 == int(ft.features.size())) return true;
    const auto& out = graph->outEdges(v);
    if (out.empty()) return true;
    // A vertex reached again at the same depth fails again: remembering it
    // keeps graphs of many bubbles linear.
    if (failed_.count({v, depth})) return false;
    for (auto e : out)
        if (fullMatch(graph->target(e), ft, depth + 1)) return true;
    failed_.insert({v, depth});
    return false;
}

void FeatureThreadGraphSplit::printGraph(FILE* out) const {
    fprintf(out, "digraph FeatureThread{");
    for (size_t i = 0; i < graph->vertexCount(); ++i) {
        const Feature& f = graph->v2features[i];
        fprintf(out, "\tV%d [%s label=\"V%d_%d_%d\"];\n", int(i), f.allele == 0 ? "shape=box" : "", int(i),
                int(f.locus), f.allele);
    }
    for (auto e : graph->edgeList()) {
        const Vertex u = graph->source(e), v = graph->target(e);
        const bool ref = graph->v2features[u].allele == 0 && graph->v2features[v].allele == 0;
        fprintf(out, "\tV%d -> V%d [color=%s label=\"%d\"];\n", int(u), int(v), ref ? "red" : "blue", graph->weight(e));
    }
    fprintf(out, "}");
}

void FeatureThreadGraphSplit::writeGraph(const std::string& path) const {
    // A debug file is staged as any output: it replaces an earlier one only
    // when the whole run succeeds. One that cannot be (a folder in its
    // place) is skipped: the run does not need it.
    std::string staged;
    int err = 0;
    try {
        staged = stageOutput(path, &err);
    } catch (const InvalidArgument&) {
    }
    FILE* f = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!f) {
        fprintf(stderr, "VariantPhaser: warning: cannot open debug file %s, skipped\n", path.c_str());
        return;
    }
    printGraph(f);
    fclose(f);
}

// ---------------------------------------------------------------- x-shapes

bool FeatureThreadGraphSplit::findXShape(Vertex a, XShape& x) const {
    // Looks for a chain that starts at a vertex with several incoming edges, runs through single
    // links and ends at the first vertex with several outgoing ones. With A and B leading into c,
    // c into d, and d into E and F, the chain is c, d. One vertex with several edges on both sides
    // is a chain by itself.
    const FeatureThreadGraph& g = *graph;
    if (g.inEdges(a).size() < 2) return false;
    x.chain.clear();
    Vertex d = a;
    if (g.outEdges(d).empty()) return false;
    while (true) {
        // A second vertex with other than one incoming edge ends the search, since a chain would
        // have to start there instead. Meeting the start again means a cycle, which would never
        // end. The first round skips the test because the start has several incoming edges by
        // definition.
        if (!x.chain.empty() && (d == a || g.inEdges(d).size() != 1)) return false;
        x.chain.push_back(d);
        if (g.outEdges(d).size() >= 2) break;
        d = g.target(g.outEdges(d)[0]);
        if (g.outEdges(d).empty()) return false;
    }
    x.chainFeatures.clear();
    for (Vertex v : x.chain) x.chainFeatures.push_back(g.v2features[v]);
    x.stage = 0;
    x.len = int64_t(uint32_t(x.chainFeatures.back().locus - x.chainFeatures.front().locus));
    // The distance between the two ends serves as priority, and the queue takes small values
    // first, so short chains, which more reads can span, are split early.
    x.priority = double(x.len);
    return true;
}

// Earlier splits may have changed the edges around a queued chain, so both ends are checked again
// and the neighbours are read anew just before use. in_vs and out_vs follow the order of the edge
// lists, and match returns positions in those same lists.
bool FeatureThreadGraphSplit::prepareXShape(XShape& x) const {
    const FeatureThreadGraph& g = *graph;
    const Vertex s = x.chain.front(), t = x.chain.back();
    if (g.inEdges(s).size() < 2 || g.outEdges(t).size() < 2) return false;
    x.in_vs.clear();
    x.out_vs.clear();
    for (auto e : g.inEdges(s)) x.in_vs.push_back(g.source(e));
    for (auto e : g.outEdges(t)) x.out_vs.push_back(g.target(e));
    x.in_out_cnt.assign(x.in_vs.size() * x.out_vs.size(), {uint16_t(0), false});
    return true;
}

// Finds which neighbour of v the thread goes through, as a position in the edge list, or -1 when
// none fits or several still do. Splitting can leave several neighbours with the same feature, so
// one step may not decide.
int FeatureThreadGraphSplit::match(Vertex v, const std::vector<Feature>& ft, int q, bool forward) const {
    const FeatureThreadGraph& g = *graph;
    PHASER_CHECK(q >= 0 && q < int(ft.size()));
    const auto& list = forward ? g.outEdges(v) : g.inEdges(v);
    std::vector<std::pair<int, std::vector<Vertex>>> cands;
    for (size_t i = 0; i < list.size(); ++i) {
        const Vertex w = forward ? g.target(list[i]) : g.source(list[i]);
        if (g.v2features[w] == ft[size_t(q)]) cands.push_back({int(i), {w}});
    }
    // Follows the thread further for all candidates at once and drops those that cannot keep up.
    // If two copies of a feature fit but only the second leads on to the thread's next feature,
    // the second is returned. Running off the end of the thread with two left counts as ambiguous.
    while (cands.size() >= 2) {
        const int nq = forward ? q + 1 : q - 1;
        if (nq < 0 || nq >= int(ft.size())) break;
        q = nq;
        for (auto& c : cands) {
            std::set<Vertex> next;
            for (Vertex u : c.second)
                for (auto e : forward ? g.outEdges(u) : g.inEdges(u)) {
                    const Vertex w = forward ? g.target(e) : g.source(e);
                    if (g.v2features[w] == ft[size_t(q)]) next.insert(w);
                }
            c.second.assign(next.begin(), next.end());
        }
        cands.erase(std::remove_if(cands.begin(), cands.end(), [](const auto& c) { return c.second.empty(); }),
                    cands.end());
    }
    return cands.size() == 1 ? cands[0].first : -1;
}

// Counts for each pair of incoming and outgoing neighbour the threads that cross the whole chain
// between them. Lookup is by feature, so threads belonging to another copy of the chain turn up
// too and count only if their neighbours match this copy's.
void FeatureThreadGraphSplit::countXShapeThreads(XShape& x) const {
    const auto it = featureIndex.find(x.chainFeatures[0]);
    if (it == featureIndex.end()) return;
    const size_t L = x.chain.size();
    for (const auto& tp : featurePositions[it->second]) {
        const auto& ft = threads[size_t(tp.first)].features;
        const int p = tp.second;
        PHASER_CHECK((p >= 0) && (p < int(ft.size())));
        // The thread needs at least one feature before and one after the chain, or it links
        // nothing. For a chain of 2 found at position 1 it must have 4 features or more.
        if (!(ft.size() > size_t(p) + L) || p <= 0) continue;
        bool same = true;
        for (size_t m = 0; m < L && same; ++m) same = ft[size_t(p) + m] == x.chainFeatures[m];
        if (!same) continue;
        const int out = match(x.chain.back(), ft, p + int(L), true);
        if (out < 0) continue;
        const int in = match(x.chain.front(), ft, p - 1, false);
        if (in < 0) continue;
        if (debug) {
            fprintf(stderr, "rid_pos (%d,%d), thread :", tp.first, p);
            for (const Feature& f : ft) fprintf(stderr, " %d/%d", int(f.locus), f.allele);
            fprintf(stderr, " in %d out %d\n", in, out);
        }
        uint16_t& c = x.cell(size_t(in), size_t(out)).first;
        // Saturate: a 16-bit cell must not wrap to a small count.
        if (c < std::numeric_limits<uint16_t>::max()) ++c;
    }
}

void FeatureThreadGraphSplit::printXShape(const XShape& x) const {
    fprintf(stderr, "V");
    for (size_t m = 0; m < x.chain.size(); ++m) fprintf(stderr, "%s%d", m ? "," : "", int(x.chain[m]));
    fprintf(stderr, " P");
    for (size_t m = 0; m < x.chainFeatures.size(); ++m)
        fprintf(stderr, "%s%d/%d", m ? "," : "", int(x.chainFeatures[m].locus), x.chainFeatures[m].allele);
    fprintf(stderr, " len=%d stage=%d priority=%f\n", int(x.len), x.stage, x.priority);
}

// Decides which pairs of neighbours belong together and rebuilds the chain with one copy per pair.
// On false the graph is unchanged; on true, touched holds the old neighbours, whose edges have
// changed.
bool FeatureThreadGraphSplit::linkAndSplit(XShape& x, std::set<Vertex>& touched) {
    const size_t R = x.in_vs.size(), C = x.out_vs.size();
    int64_t tot = 0;
    for (const auto& c : x.in_out_cnt) tot += c.first;
    bool splittable = true;
    // With 10 or more crossing threads, rare pairs are treated as noise and get no link.
    if (tot > 9) {
        for (auto& c : x.in_out_cnt)
            c.second = c.first >= prune_factor || double(c.first) >= prune_ratio * double(tot);
    } else {
        // With few threads each one counts, but then all neighbours on both sides must be linked.
        // If the counts are 3 and 2 towards the first exit and none towards the second, nothing is
        // split, since the second exit would be cut off on thin evidence.
        for (auto& c : x.in_out_cnt) c.second = c.first > 0;
        for (size_t i = 0; i < R && splittable; ++i) {
            bool any = false;
            for (size_t j = 0; j < C; ++j) any = any || x.cell(i, j).second;
            splittable = any;
        }
        for (size_t j = 0; j < C && splittable; ++j) {
            bool any = false;
            for (size_t i = 0; i < R; ++i) any = any || x.cell(i, j).second;
            splittable = any;
        }
    }
    if (debug) {
        fprintf(stderr, " in_out_cnt:");
        for (const auto& c : x.in_out_cnt) fprintf(stderr, " %d", int(c.first));
        fprintf(stderr, " tot_cnt:%d spliited:%c  in_out_link:", int(tot), splittable ? 't' : 'f');
        for (const auto& c : x.in_out_cnt) fprintf(stderr, " %d", int(c.second));
        fprintf(stderr, "\n");
        if (!splittable) fprintf(stderr, "Can't be splitted.\n");
    }
    if (!splittable) return false;
    FeatureThreadGraph& g = *graph;
    const Vertex s = x.chain.front(), t = x.chain.back();
    // The old outer edges must go before the new ones are added, because the first pair reuses the
    // original chain and would otherwise still be joined to all neighbours.
    for (Vertex v : x.in_vs) g.removeEdges(v, s);
    for (Vertex v : x.out_vs) g.removeEdges(t, v);
    touched.clear();
    touched.insert(x.in_vs.begin(), x.in_vs.end());
    touched.insert(x.out_vs.begin(), x.out_vs.end());
    if (debug) fprintf(stderr, "Split result : ");
    bool first = true;
    for (size_t i = 0; i < R; ++i)
        for (size_t j = 0; j < C; ++j) {
            if (!x.cell(i, j).second) continue;
            const int c = x.cell(i, j).first;
            Vertex head = s, tail = t;
            // The original vertices serve the first pair and every later pair gets a fresh copy,
            // so two linked pairs add one copy and four add three. Each copy ends up with one way
            // in and one way out and is no X shape any more.
            if (!first) {
                std::vector<Vertex> copy;
                for (Vertex v : x.chain) copy.push_back(g.addNode(g.v2features[v]));
                for (size_t m = 0; m + 1 < copy.size(); ++m) g.addEdge(copy[m], copy[m + 1], c);
                head = copy.front();
                tail = copy.back();
            }
            first = false;
            g.addEdge(x.in_vs[i], head, c);
            PHASER_CHECK((x.in_vs[i] != tail) && (head != x.out_vs[j]));
            g.addEdge(tail, x.out_vs[j], c);
            if (debug)
                fprintf(stderr, " V%d=>(V%d..V%d)=>V%d", int(x.in_vs[i]), int(head), int(tail), int(x.out_vs[j]));
        }
    if (debug) fprintf(stderr, "\n");
    return true;
}

namespace {

// The standard heap functions bring the largest element to the front, so the comparison is
// reversed: the lowest stage comes first, then the smallest priority.
struct XShapeOrder {
    // True when a pops after b.
    bool operator()(const std::unique_ptr<FeatureThreadGraphSplit::XShape>& a,
                    const std::unique_ptr<FeatureThreadGraphSplit::XShape>& b) const {
        if (a->stage != b->stage) return a->stage > b->stage;
        return a->priority > b->priority;
    }
};

}  // namespace

// Works through a heap of X shapes until none is left. registered holds the start vertices of the
// shapes in the queue, so that no chain is queued twice.
void FeatureThreadGraphSplit::splitByReadThread() {
    std::deque<std::unique_ptr<XShape>> queue;
    std::set<Vertex> registered;
    int splits = 0;
    const XShapeOrder order;
    auto push = [&](std::unique_ptr<XShape> x) {
        queue.push_back(std::move(x));
        std::push_heap(queue.begin(), queue.end(), order);
    };
    for (Vertex v = 0; v < graph->vertexCount(); ++v) {
        auto x = std::make_unique<XShape>();
        if (!findXShape(v, *x)) continue;
        if (debug) {
            fprintf(stderr, "Find a x shape in %d out %d : ", int(graph->inEdges(x->chain.front()).size()),
                    int(graph->outEdges(x->chain.back()).size()));
            printXShape(*x);
        }
        registered.insert(x->chain.front());
        push(std::move(x));
    }
    std::set<Vertex> touched;
    while (!queue.empty()) {
        std::pop_heap(queue.begin(), queue.end(), order);
        std::unique_ptr<XShape> x = std::move(queue.back());
        queue.pop_back();
        const Vertex start = x->chain.front();
        // A shape may have been resolved by the split of a neighbour while it waited, in which
        // case it is dropped.
        if (!prepareXShape(*x)) {
            if (debug) {
                fprintf(stderr, "Remove a invalid x shape : ");
                printXShape(*x);
            }
            registered.erase(start);
            continue;
        }
        // A shape that could not be split waits at stage 1 behind all those of stage 0 and is then
        // given up without another attempt. Until then it stays registered, which stops the search
        // below from queueing the same start again.
        if (x->stage == 1) {
            if (debug) fprintf(stderr, "can't split for stage 1\n");
            registered.erase(start);
            continue;
        }
        if (debug) {
            fprintf(stderr, "Split a x shape : ");
            printXShape(*x);
        }
        countXShapeThreads(*x);
        if (!linkAndSplit(*x, touched)) {
            // The start stays in registered, since the shape goes back into the queue.
            x->stage += 1;
            push(std::move(x));
            continue;
        }
        registered.erase(start);
        x.reset();
        for (Vertex s : touched) {
            // A split changes the edge counts of the neighbours and can so create new shapes. From
            // each neighbour the walk goes back through single links to the only vertex where a
            // chain through it could start; returning to s means a cycle and stops the walk.
            Vertex c = s;
            while (true) {
                if (graph->inEdges(c).size() != 1) break;
                c = graph->source(graph->inEdges(c)[0]);
                if (c == s || graph->outEdges(c).size() != 1) break;
            }
            if (graph->inEdges(c).size() < 2 || registered.count(c)) continue;
            auto nx = std::make_unique<XShape>();
            if (!findXShape(c, *nx)) continue;
            if (debug) {
                fprintf(stderr, "Find a new x shape in %d out %d : ", int(graph->inEdges(c).size()),
                        int(graph->outEdges(nx->chain.back()).size()));
                printXShape(*nx);
            }
            registered.insert(c);
            push(std::move(nx));
        }
        // Recounts all shapes of the graph and compares them with the queue and the registered
        // set, to show when the incremental search has lost track. This costs a full pass per
        // split and therefore runs only in debug mode.
        if (debug) {
            int real = 0;
            XShape probe;
            for (Vertex v = 0; v < graph->vertexCount(); ++v) real += findXShape(v, probe) ? 1 : 0;
            fprintf(stderr, "Double check %d xshapes :  peakmem=%d\n", real, int(getPeakRss() / (1024 * 1024)));
            if (real != int(queue.size()) || real != int(registered.size()))
                fprintf(stderr, "Mismatch exp %d real %d xshape_vs %d :\n", int(queue.size()), real,
                        int(registered.size()));
            char buf[64];
            snprintf(buf, sizeof buf, "_%d.dot", splits);
            writeGraph("split_" + name + buf);
        }
        ++splits;
    }
}

// ---------------------------------------------------------------- diploid DP

bool FeatureThreadGraphSplit::canLink(Vertex u, Vertex v) const {
    // Besides a real edge, a jump is allowed where the path has nowhere to go or the target has no
    // way in. That carries the paths over gaps in the graph, and callDipoldyByDP charges a penalty
    // for it.
    return graph->hasEdge(u, v) || graph->outEdges(u).empty() || graph->inEdges(v).empty();
}

namespace {

typedef std::vector<std::pair<int32_t, int32_t>> ThreadPositions;

// Moves the followed threads one site on, to feature f; threads at their
// last feature go to matched.
void advanceThreads(const std::vector<FeatureThread>& threads, const ThreadPositions& in, const Feature& f,
                    ThreadPositions& out, std::vector<int>& matched) {
    // in and out must be different vectors, as out is cleared before in is read.
    out.clear();
    for (const auto& tp : in) {
        const auto& ft = threads[size_t(tp.first)].features;
        PHASER_CHECK(tp.second < (int)ft.size());
        // A thread at its last feature has agreed with the path to its end. It moves to matched,
        // whatever f is.
        if (tp.second + 1 == int(ft.size())) {
            matched.push_back(tp.first);
            continue;
        }
        const Feature& n = ft[size_t(tp.second + 1)];
        // A thread goes on if its next feature agrees with f or has no known allele. Otherwise it
        // is dropped without trace and no longer counts for the path: after 100/0, a thread with
        // 200/1 next survives a step to 200/1 but not one to 200/0.
        if ((n.locus == f.locus && (n.allele == f.allele || n.allele < 0)) || (n.locus != f.locus && n.allele < 0))
            out.emplace_back(tp.first, tp.second + 1);
    }
}

}  // namespace

void FeatureThreadGraphSplit::updateHaplotypeInfo(const HaplotypeInfo& in, Vertex v, const Feature& f,
                                                  HaplotypeInfo& out) const {
    // in and out must not be the same object, because the last call clears out.r_pos before it
    // reads in.r_pos.
    out.vss = in.vss;
    out.vss.push_back(v);
    out.hap = in.hap;
    out.hap.push_back(f);
    out.matched = in.matched;
    out.penalty = in.penalty;
    advanceThreads(threads, in.r_pos, f, out.r_pos, out.matched);
}

namespace {

// One haplotype's live part: the path itself is kept by back-pointers.
struct PathState {
    // nMatched counts threads followed to their end, and r_pos holds those still being followed
    // with their current position. Together they are the threads this path explains.
    FeatureThreadGraph::Vertex v = 0;
    int32_t penalty = 0;
    int32_t nMatched = 0;
    ThreadPositions r_pos;
};

// One unordered pair of vertices at a site, with the best pair of paths that ends there: h[0] ends
// in a and h[1] in b. nMatchedBoth counts ended threads shared by both paths, so that the union
// can be computed without keeping their lists.
struct DpNode {
    FeatureThreadGraph::Vertex a = 0, b = 0;
    bool has = false;
    PathState h[2];
    int32_t nMatchedBoth = 0;
    int score = 0;
    int matches = 0;
};

// What the history keeps of a node: where it came from and the threads it
// saw end.
struct DpBack {
    // swapped says that h[0] here continues h[1] of the earlier node and h[1] continues h[0].
    int prev = -1;
    bool swapped = false;
    std::vector<int> newMatched[2];
};

}  // namespace

// Features must be grouped by locus, since a new site begins wherever the locus changes. On false,
// haplotypes is empty while sameVertex and support keep their old contents.
bool FeatureThreadGraphSplit::callDipoldyByDP(std::vector<std::vector<Feature>>& haplotypes,
                                              std::vector<uint8_t>& sameVertex, std::vector<std::set<int>>& support) {
    haplotypes.clear();
    const FeatureThreadGraph& g = *graph;
    std::vector<uint32_t> loci;
    std::map<uint32_t, size_t> loc2Varidx;
    for (size_t i = 0; i < features.size(); ++i)
        if (i == 0 || features[i].locus != features[i - 1].locus) {
            loc2Varidx[features[i].locus] = loci.size();
            loci.push_back(features[i].locus);
        }
    const size_t K = loci.size();
    std::vector<std::vector<int>> threadsStartingAt(K);
    for (size_t t = 0; t < threads.size(); ++t) {
        if (threads[t].features.empty()) continue;
        const auto it = loc2Varidx.find(threads[t].features[0].locus);
        PHASER_CHECK(it != loc2Varidx.end());
        threadsStartingAt[it->second].push_back(int(t));
    }
    // A site without vertices yields no node, so later sites cannot be reached and the call ends
    // in false. The order within a site matters as well, because the way back rebuilds node
    // numbers from it.
    std::vector<std::vector<Vertex>> verticesAt(K);
    for (Vertex v = 0; v < g.vertexCount(); ++v) {
        const auto it = loc2Varidx.find(g.v2features[v].locus);
        if (it != loc2Varidx.end()) verticesAt[it->second].push_back(v);
    }
    if (debug)
        for (size_t k = 0; k < K; ++k) {
            int nf = 0;
            for (const Feature& f : features) nf += f.locus == loci[k];
            fprintf(stderr, "idx %d loc %d nFeature %d nThread %d nV %d : ", int(k), int(loci[k]), nf,
                    int(threadsStartingAt[k].size()), int(verticesAt[k].size()));
            for (int t : threadsStartingAt[k]) fprintf(stderr, " R%d", t);
            fprintf(stderr, "\n");
        }

    // A thread counts as seen when its stamp equals the current number. Raising the number forgets
    // all earlier marks without clearing the vector for each comparison.
    std::vector<int> stamp(threads.size(), -1);
    int stampNo = 0;
    // Distinct threads followed by either path, ended or not.
    auto countMatches = [&](const PathState& x, const PathState& y, int both) {
        ++stampNo;
        // Example: the paths have 4 and 3 ended threads, 2 of them shared, and follow threads 7, 8
        // and 8, 9. The union is 4 + 3 - 2 = 5 ended plus 3 live, so 8.
        int n = x.nMatched + y.nMatched - both;
        for (const auto* s : {&x.r_pos, &y.r_pos})
            for (const auto& tp : *s)
                if (stamp[size_t(tp.first)] != stampNo) {
                    stamp[size_t(tp.first)] = stampNo;
                    ++n;
                }
        return n;
    };

    std::vector<DpNode> prev, cur;
    std::vector<std::vector<DpBack>> history(K);
    std::vector<int> endedA, endedB;
    PathState na, nb;
    for (size_t k = 0; k < K; ++k) {
        const auto& vs = verticesAt[k];
        cur.clear();
        // j starts at i, so a pair appears once and a vertex may be paired with itself, as where
        // both haplotypes agree. Three vertices give six nodes.
        for (size_t i = 0; i < vs.size(); ++i)
            for (size_t j = i; j < vs.size(); ++j) {
                DpNode n;
                n.a = vs[i];
                n.b = vs[j];
                cur.push_back(std::move(n));
            }
        history[k].assign(cur.size(), DpBack());
        if (debug)
            fprintf(stderr, "Dynamic programming for varidx %d Loc %d nV %d Node %d\n", int(k), int(loci[k]),
                    int(vs.size()), int(cur.size()));
        if (k == 0) {
            for (DpNode& n : cur) {
                n.has = true;
                n.h[0].v = n.a;
                n.h[1].v = n.b;
            }
        } else {
            for (size_t ci = 0; ci < cur.size(); ++ci) {
                DpNode& n = cur[ci];
                const Feature &fa = g.v2features[n.a], &fb = g.v2features[n.b];
                for (size_t pi = 0; pi < prev.size(); ++pi) {
                    const DpNode& P = prev[pi];
                    if (!P.has) continue;
                    // Nodes are unordered pairs, so both ways of joining the old paths to the new
                    // vertices have to be tried.
                    for (int o = 0; o < 2; ++o) {
                        const bool swapped = o == 0;
                        const PathState& H1 = P.h[swapped ? 1 : 0];
                        const PathState& H2 = P.h[swapped ? 0 : 1];
                        if (!canLink(H1.v, n.a) || !canLink(H2.v, n.b)) continue;
                        endedA.clear();
                        endedB.clear();
                        advanceThreads(threads, H1.r_pos, fa, na.r_pos, endedA);
                        advanceThreads(threads, H2.r_pos, fb, nb.r_pos, endedB);
                        na.v = n.a;
                        nb.v = n.b;
                        na.nMatched = H1.nMatched + int32_t(endedA.size());
                        nb.nMatched = H2.nMatched + int32_t(endedB.size());
                        na.penalty = H1.penalty;
                        nb.penalty = H2.penalty;
                        const int m = int(std::min(H1.r_pos.size(), H2.r_pos.size()));
                        // A step without an edge costs as many points as there are threads
                        // starting here that fit the new vertex, but at most m, the smaller number
                        // of threads the two paths were following. With 5 fitting starts and 3 and
                        // 7 followed threads the cost is 3.
                        auto gap = [&](Vertex p, Vertex a, const Feature& f) {
                            if (g.hasEdge(p, a)) return 0;
                            int j = 0;
                            for (int t : threadsStartingAt[k]) {
                                const Feature& f0 = threads[size_t(t)].features[0];
                                if (f0 == f || f0.allele < 0) ++j;
                            }
                            return std::min(j, m);
                        };
                        na.penalty += gap(H1.v, n.a, fa);
                        nb.penalty += gap(H2.v, n.b, fb);
                        // Threads end at the same site on both paths, so the
                        // newly ended ones are the only new common ones.
                        ++stampNo;
                        for (int t : endedA) stamp[size_t(t)] = stampNo;
                        int both = P.nMatchedBoth;
                        for (int t : endedB) both += stamp[size_t(t)] == stampNo;
                        const int matches = countMatches(na, nb, both);
                        const int score = matches - na.penalty - nb.penalty;
                        // Threads that start at this site are not in the score yet. They depend on
                        // the node alone and add the same to every candidate, so the choice is
                        // unaffected. On a tie the first candidate stays.
                        const bool accept = !n.has || score > n.score;
                        if (debug)
                            fprintf(stderr, "check linked node %d%c (V%d ,V%d) matches=%d, penalty=%d/%d, score=%d%s",
                                    int(pi), swapped ? '*' : ' ', int(H1.v), int(H2.v), matches, na.penalty,
                                    nb.penalty, score, accept ? " accept\n" : " skip\n");
                        if (!accept) continue;
                        n.has = true;
                        n.h[0] = na;
                        n.h[1] = nb;
                        n.nMatchedBoth = both;
                        n.score = score;
                        n.matches = matches;
                        DpBack& back = history[k][ci];
                        back.prev = int(pi);
                        back.swapped = swapped;
                        back.newMatched[0] = endedA;
                        back.newMatched[1] = endedB;
                    }
                }
            }
        }
        // New threads join only after the best predecessor is known, then matches and score are
        // brought up to date. fullMatch keeps out threads that the graph could not follow from
        // this vertex, so a start that merely agrees on its first allele earns no point.
        for (DpNode& n : cur) {
            if (!n.has) continue;
            for (int t : threadsStartingAt[k]) {
                const FeatureThread& ft = threads[size_t(t)];
                const Feature& f0 = ft.features[0];
                for (int h = 0; h < 2; ++h) {
                    const Vertex v = h == 0 ? n.a : n.b;
                    if ((f0 == g.v2features[v] || f0.allele < 0) && fullMatch(v, ft, 0))
                        n.h[h].r_pos.emplace_back(t, 0);
                }
            }
            n.matches = countMatches(n.h[0], n.h[1], n.nMatchedBoth);
            n.score = n.matches - n.h[0].penalty - n.h[1].penalty;
        }
        if (debug) {
            fprintf(stderr, "After update vardix %d Loc %d node %d: \n", int(k), int(loci[k]), int(cur.size()));
            for (size_t ci = 0; ci < cur.size(); ++ci) {
                const DpNode& n = cur[ci];
                if (!n.has) continue;
                fprintf(stderr, "Node %d : (V%d M%d T%d P%d, V%d M%d T%d P%d) TotalMatch=%d, Score=%d \n", int(ci),
                        int(n.a), n.h[0].nMatched, int(n.h[0].r_pos.size()), n.h[0].penalty, int(n.b),
                        n.h[1].nMatched, int(n.h[1].r_pos.size()), n.h[1].penalty, n.matches, n.score);
            }
        }
        std::swap(prev, cur);
    }
    int best = -1;
    for (size_t i = 0; i < prev.size(); ++i)
        if (prev[i].has && prev[i].score > 0 && (best < 0 || prev[i].score > prev[size_t(best)].score)) best = int(i);
    if (best < 0) return false;
    const DpNode& n = prev[size_t(best)];
    // matches is the size of the union, so taking away one path's threads leaves those explained
    // by the other alone.
    const int sizeA = n.h[0].nMatched + int(n.h[0].r_pos.size());
    const int sizeB = n.h[1].nMatched + int(n.h[1].r_pos.size());
    const int onlyA = n.matches - sizeB, onlyB = n.matches - sizeA, tot = onlyA + onlyB;
    // Measures how far the exclusive threads are from an even split, in standard deviations of a
    // fair draw. 22 against 20 gives 2 / sqrt(42), about 0.3, and passes; 30 against 6 gives 24 /
    // 6 = 4 and is refused. If neither path has a thread of its own, the division gives NaN, and
    // the negated test refuses that too.
    const double stat = 2.0 * double(tot / 2 - std::min(onlyA, onlyB)) / std::sqrt(double(tot));
    if (debug) fprintf(stderr, "Balance onlyA %d onlyB %d stat %f\n", onlyA, onlyB, stat);
    if (!(stat < 3)) return false;

    // Walk the back-pointers from the chosen node to the first site.
    std::vector<std::vector<Feature>> hapOut(2, std::vector<Feature>(K));
    std::vector<uint8_t> flags(K, 0);
    std::vector<std::set<int>> sets(2);
    // Threads still followed at the last site form the start of the support sets; the ended ones
    // are collected on the way back.
    for (int h = 0; h < 2; ++h)
        for (const auto& tp : n.h[h].r_pos) sets[size_t(h)].insert(tp.first);
    int idx = best;
    bool flip = false;
    for (size_t k = K; k-- > 0;) {
        // Nodes of site k: rebuild the vertex pair of node idx.
        const auto& vs = verticesAt[k];
        // Counts through the pairs in the same order in which the nodes were created, so both
        // loops must stay alike. With three vertices, node 4 is the pair of the second and third.
        size_t c = 0;
        Vertex va = 0, vb = 0;
        for (size_t i = 0; i < vs.size(); ++i)
            for (size_t j = i; j < vs.size(); ++j, ++c)
                if (int(c) == idx) {
                    va = vs[i];
                    vb = vs[j];
                }
        // flip tells whether output haplotype 0 sits in the second slot of this node. It starts
        // false at the last site.
        const Vertex first = flip ? vb : va, second = flip ? va : vb;
        hapOut[0][k] = g.v2features[first];
        hapOut[1][k] = g.v2features[second];
        flags[k] = first == second ? 1 : 0;
        if (k == 0) break;
        const DpBack& back = history[k][size_t(idx)];
        // The lists are stored by slot of the current node, so they must be read with the present
        // flip, before it is updated for the earlier site.
        for (int h = 0; h < 2; ++h)
            sets[size_t(h)].insert(back.newMatched[flip ? 1 - h : h].begin(), back.newMatched[flip ? 1 - h : h].end());
        flip = flip != back.swapped;
        idx = back.prev;
    }
    // The outputs are filled only here, once the result is certain.
    sameVertex = std::move(flags);
    haplotypes = std::move(hapOut);
    support.resize(2);
    support[0] = std::move(sets[0]);
    support[1] = std::move(sets[1]);
    return true;
}

}  // namespace PHASER
