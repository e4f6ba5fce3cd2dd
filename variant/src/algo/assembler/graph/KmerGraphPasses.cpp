/*
 * Splits a k-mer graph into chains, judges each chain by its read support and removes the weak
 * ones, then can turn the result into a sequence graph. Edge colors serve as scratch marks, so a
 * pass clears them before marking, and vertex indexes serve as scratch numbers that hasCycle and
 * toSeqStringGraph overwrite. Chains hold plain edge pointers, so the pruning passes finish
 * reading them before they remove edges. Orphaned vertices go last, once the edges are gone.
 */
#include "algo/assembler/graph/KmerGraphPasses.h"

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/depth_first_search.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <string_view>

#include "algo/assembler/graph/EdgeSupportScore.h"
#include "algo/assembler/graph/SeqGraphCleanup.h"

namespace GRAPH {

namespace {

using G = SeqKmerGraph;

std::string_view kmerOf(Vertex v) {
    const Kmer* k = G::value(v).kmer;
    return k ? std::string_view(k->bases, k->length) : std::string_view();
}

// Boost passes visitors by value, so the result goes through a pointer that all copies share.
struct CycleVisitor : boost::default_dfs_visitor {
    bool* cyclic;
    explicit CycleVisitor(bool* c) : cyclic(c) {}
    template <class Edge, class Graph>
    void back_edge(Edge, const Graph&) const { *cyclic = true; }
};

// Removes every edge whose mark is set, in edge-list order.
void removeMarkedEdges(G& graph) {
    // Edges are collected first because removing one erases its node from the list being walked.
    std::vector<G::Edge> doomed;
    for (auto& e : graph.edges())
        if (e.color != 0) doomed.push_back(&e);
    for (G::Edge e : doomed) graph.removeEdge(e);
}

void clearEdgeMarks(G& graph) {
    for (auto& e : graph.edges()) e.color = 0;
}

// log10 odds of own reads against others under error probability p; p = 0
// is decided here so that no infinite or undefined value reaches the score.
double branchOdds(int others, int own, const PhredRate& rate) {
    switch (rate.kind) {
    case PhredRateKind::Zero:
        // Infinite odds pass any finite threshold, while NaN fails every >= test, so a branch
        // without reads is never counted as good.
        return own > 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    case PhredRateKind::Unusable:
        return std::numeric_limits<double>::quiet_NaN();
    case PhredRateKind::Rounded:
        break;
    }
    return edgeSupportScore(others, own, rate.p);
}

int sumMultiplicity(const std::vector<G::Adjacent>& edges) {
    int s = 0;
    for (const auto& a : edges) s += a.edge->value.multiplicity;
    return s;
}

}  // namespace

bool hasCycle(const SeqKmerGraph& graph) {
    using BG = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;
    BG bg(graph.vertexCount());
    uint64_t i = 0;
    for (const auto& n : graph.vertices()) n.index = i++;
    for (const auto& n : graph.vertices())
        for (const auto& a : n.out) boost::add_edge(n.index, a.other->index, bg);
    bool cyclic = false;
    std::vector<boost::default_color_type> colors(graph.vertexCount(), boost::white_color);
    auto colorMap = boost::make_iterator_property_map(colors.begin(), boost::get(boost::vertex_index, bg));
    CycleVisitor vis(&cyclic);
    // Starting from every unvisited vertex also finds a cycle that no source leads to. The colors
    // are shared between the searches, so no vertex is visited twice.
    for (size_t v = 0; v < graph.vertexCount(); ++v)
        if (colors[v] == boost::white_color) boost::depth_first_visit(bg, v, vis, colorMap);
    return cyclic;
}

// Walks from each source to the next branching, joining or final vertex, which then starts chains
// of its own. For A->B->C with C->D and C->E, the chains are A..C, C..D and C..E. A ring that no
// source reaches yields no chain.
std::vector<std::unique_ptr<Chain>> collectChains(const SeqKmerGraph& graph) {
    std::vector<std::unique_ptr<Chain>> out;
    std::deque<Vertex> queue;
    std::set<Vertex> queuedEnds;
    for (const auto& n : graph.vertices())
        if (n.in.empty()) queue.push_back(const_cast<G::VertexNode*>(&n));
    while (!queue.empty()) {
        const Vertex v = queue.front();
        queue.pop_front();
        for (const auto& start : graph.outEdges(v)) {
            auto c = std::make_unique<Chain>();
            c->first = v;
            c->edges.push_back(start.edge);
            Vertex w = start.other;
            while (w != v && graph.inDegree(w) == 1 && graph.outDegree(w) == 1) {
                const auto& next = graph.outEdges(w)[0];
                c->edges.push_back(next.edge);
                w = next.other;
            }
            c->last = w;
            // Several chains may end at one vertex. Queuing it once keeps each edge in at most one
            // chain and lets the loop finish on cyclic graphs.
            if (queuedEnds.insert(w).second) queue.push_back(w);
            out.push_back(std::move(c));
        }
    }
    return out;
}

void pruneLowWeightChains(SeqKmerGraph& graph, int pruneFactor) {
    const auto chains = collectChains(graph);
    clearEdgeMarks(graph);
    for (const auto& c : chains) {
        // One strong edge saves the whole chain: pruning multiplicities 1, 5 and 1 with a factor
        // of 3 keep all three edges.
        const bool keep = std::any_of(c->edges.begin(), c->edges.end(), [&](G::Edge e) {
            return e->value.isRef || e->value.pruningMultiplicity() >= pruneFactor;
        });
        if (!keep)
            for (G::Edge e : c->edges) e->color = 1;
    }
    removeMarkedEdges(graph);
    removeSingletonOrphanVertices(graph);
}

// Here a set mark means keep, the reverse of pruneLowWeightChains. An edge that no chain reaches,
// such as one in an isolated ring without the reference source, therefore stays unmarked and is
// removed.
void pruneChainsAtBranches(SeqKmerGraph& graph, int pruneFactor) {
    clearEdgeMarks(graph);
    const Vertex source = getRefSource(graph);
    auto isStart = [&](const G::VertexNode& n) {
        return n.in.size() > 1 || n.out.size() > 1 || &n == source || (n.in.empty() && n.out.size() == 1);
    };
    const size_t maxSteps = graph.edgeCount();
    std::vector<G::Edge> chain;
    for (const auto& n : graph.vertices()) {
        if (!isStart(n)) continue;
        for (const auto& first : n.out) {
            chain.assign(1, first.edge);
            G::VertexNode* v = first.other;
            // Stopping at the reference source splits a run that passes through it, so reference
            // edges after the source cannot save a weak lead-in.
            while (chain.size() <= maxSteps && v->out.size() == 1 && v->in.size() <= 1 && v != source) {
                chain.push_back(v->out[0].edge);
                v = v->out[0].other;
            }
            const bool keep = std::any_of(chain.begin(), chain.end(), [&](G::Edge e) {
                return e->value.isRef || e->value.pruningMultiplicity() >= pruneFactor;
            });
            if (keep)
                for (G::Edge e : chain) e->color = 1;
        }
    }
    std::vector<G::Edge> doomed;
    for (auto& e : graph.edges())
        if (e.color == 0) doomed.push_back(&e);
    for (G::Edge e : doomed) graph.removeEdge(e);
    removeSingletonOrphanVertices(graph);
}

// Scores each chain at both ends against its siblings, then grows a good subgraph best-first from
// the heaviest chain and from well-supported vertices. Whatever the growth does not take is
// returned. The pointers refer to the caller's chains, which must outlive the result.
std::vector<const Chain*> findErrorChains(const std::vector<std::unique_ptr<Chain>>& chains, int maxVars,
                                          double rate, double minLod, double seedLod) {
    const PhredRate p = roundErrorRateToPhred(rate);
    struct Entry {
        size_t chain;
        double odds;
    };
    std::map<Vertex, std::vector<Entry>> goodOut, goodIn;
    std::map<int32_t, std::pair<Vertex, int>> seeds;  // by vertex id
    for (size_t i = 0; i < chains.size(); ++i) {
        const Chain& c = *chains[i];
        // An end with nothing beyond it keeps odds of 0, which pass only if the threshold is 0 or
        // lower.
        double left = 0, right = 0;
        if (!G::node(c.first)->in.empty()) {
            const int m1 = c.edges.front()->value.multiplicity;
            // With out-edges of multiplicity 10 and 2, the weaker chain is scored as 2 own reads
            // against 10 others.
            left = branchOdds(sumMultiplicity(G::node(c.first)->out) - m1, m1, p);
        }
        if (!G::node(c.last)->out.empty()) {
            const int m2 = c.edges.back()->value.multiplicity;
            right = branchOdds(sumMultiplicity(G::node(c.last)->in) - m2, m2, p);
        }
        // The ends are judged separately, so a chain good only at its first vertex can be reached
        // only from there.
        if (left >= minLod) goodOut[c.first].push_back({i, left});
        if (right >= minLod) goodIn[c.last].push_back({i, right});
        if (left >= seedLod && right >= seedLod) {
            for (Vertex v : {c.first, c.last}) {
                // Counts the strong chain ends at each vertex; one strong chain in and two out
                // give 3, enough to seed growth below. Keying by id makes the seeds expand in id
                // order rather than by address.
                auto& s = seeds[G::value(v).id];
                s.first = v;
                ++s.second;
            }
        }
    }
    std::vector<const Chain*> errors;
    if (chains.empty()) return errors;

    auto weight = [](const Chain& c) {
        int m = std::numeric_limits<int>::min();
        for (G::Edge e : c.edges) m = std::max(m, e->value.multiplicity);
        return m;
    };
    size_t heaviest = 0;
    // Ties in weight go to the chain with more edges, then to the greater first k-mer; on a full
    // tie the earlier chain stays.
    for (size_t i = 1; i < chains.size(); ++i) {
        const Chain& a = *chains[i];
        const Chain& b = *chains[heaviest];
        const int wa = weight(a), wb = weight(b);
        if (wa != wb) {
            if (wa > wb) heaviest = i;
        } else if (a.edges.size() != b.edges.size()) {
            if (a.edges.size() > b.edges.size()) heaviest = i;
        } else if (kmerOf(a.first) > kmerOf(b.first)) {
            heaviest = i;
        }
    }

    // The queue yields the highest odds first and, on equal odds, the smaller first k-mer. NaN
    // would break this ordering, but the threshold tests above keep it out.
    auto lower = [&](const Entry& a, const Entry& b) {
        if (a.odds != b.odds) return a.odds < b.odds;
        return kmerOf(chains[a.chain]->first) > kmerOf(chains[b.chain]->first);
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(lower)> queue(lower);
    // The largest finite double puts the heaviest chain ahead of every finite score; only infinite
    // odds come before it.
    queue.push({heaviest, std::numeric_limits<double>::max()});
    std::set<Vertex> expanded, entered;
    std::vector<bool> taken(chains.size(), false);
    auto expand = [&](Vertex v) {
        if (!expanded.insert(v).second) return;
        if (auto it = goodOut.find(v); it != goodOut.end())
            for (const Entry& e : it->second) queue.push(e);
        if (auto it = goodIn.find(v); it != goodIn.end())
            for (const Entry& e : it->second) queue.push(e);
    };
    for (const auto& [id, s] : seeds)
        if (s.second > 2) expand(s.first);
    int branchings = 0;
    while (branchings <= maxVars && !queue.empty()) {
        const size_t c = queue.top().chain;
        queue.pop();
        // A chain good at both ends can be queued from each of them, so the second copy is dropped
        // here.
        if (taken[c]) continue;
        taken[c] = true;
        // A further chain taken from the same first vertex counts as one branching. With maxVars =
        // 1, the chain that raises the count to 2 is still taken, and then the loop stops.
        if (!entered.insert(chains[c]->first).second) ++branchings;
        expand(chains[c]->first);
        expand(chains[c]->last);
    }
    for (size_t i = 0; i < chains.size(); ++i)
        if (!taken[i]) errors.push_back(chains[i].get());
    return errors;
}

void pruneAdaptively(SeqKmerGraph& graph, int pruneMaxVars, double pruneInitErr, double pruneMinLod,
                     double pruneMinSeedLod) {
    const auto chains = collectChains(graph);
    // This pass only measures the error rate; nothing is removed on its account.
    const auto first = findErrorChains(chains, pruneMaxVars, pruneInitErr, pruneMinLod, pruneMinSeedLod);
    double rate = 0;
    if (!chains.empty()) {
        int64_t errors = 0, total = 0;
        // Each error chain counts once, by its last edge, while the total covers every edge of
        // every chain. Last edges of 2 and 1 in a total of 300 give a rate of 0.01, which rounds
        // to Phred 20. Without error chains the rate is 0, which branchOdds handles apart.
        for (const Chain* c : first) errors += c->edges.back()->value.multiplicity;
        for (const auto& c : chains)
            for (G::Edge e : c->edges) total += e->value.multiplicity;
        rate = double(errors) / double(std::max<int64_t>(total, 1));
    }
    const auto second = findErrorChains(chains, pruneMaxVars, rate, pruneMinLod, pruneMinSeedLod);
    clearEdgeMarks(graph);
    for (const Chain* c : second) {
        // A single reference edge exempts the whole chain.
        if (std::any_of(c->edges.begin(), c->edges.end(), [](G::Edge e) { return e->value.isRef; })) continue;
        for (G::Edge e : c->edges) e->color = 1;
    }
    removeMarkedEdges(graph);
    removeSingletonOrphanVertices(graph);
}

std::unique_ptr<SeqStringGraph> toSeqStringGraph(const SeqKmerGraph& graph, IdFactory& ids) {
    auto out = std::make_unique<SeqStringGraph>(graph.kmerSize, ids);
    std::vector<Vertex> mapped;
    mapped.reserve(graph.vertexCount());
    for (const auto& n : graph.vertices()) {
        // The index is the vertex's position in mapped. All vertices are mapped before the edge
        // loop, which looks up both ends by it.
        n.index = mapped.size();
        const std::string_view k = kmerOf(const_cast<G::VertexNode*>(&n));
        // For ACG -> CGT the vertices hold "ACG" and "T", so a path spells ACGT without repeating
        // the overlap. A vertex with in-edges must have a non-empty k-mer for its last base to
        // exist.
        const std::string seq = n.in.empty() ? std::string(k) : std::string(k.substr(k.size() - 1));
        mapped.push_back(addSeqVertex(*out, seq, n.value.mark));
    }
    for (const auto& e : graph.edges())
        addOrMergeEdge(*out, mapped[e.source->index], mapped[e.target->index], e.value.multiplicity,
                       e.value.isRef);
    return out;
}

}  // namespace GRAPH
