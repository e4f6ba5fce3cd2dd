// The feature thread graph of one phasing region: vertices are (site,
// allele) features, edges join the features that reads show at consecutive
// sites, weighted by the number of such reads. The splitter untangles the
// graph where paths cross (x-shapes) and picks the two haplotypes of a
// diploid sample as the pair of paths that most reads follow.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace PHASER {

struct Feature {
    uint32_t locus = 0;
    int32_t allele = 0;

    bool operator<(const Feature& o) const { return locus != o.locus ? locus < o.locus : allele < o.allele; }
    bool operator==(const Feature& o) const { return locus == o.locus && allele == o.allele; }
    bool operator!=(const Feature& o) const { return !(*this == o); }
};

struct FeatureThread {
    std::vector<Feature> features;
    std::string readName;
};

class FeatureThreadGraph {
public:
    typedef uint64_t Vertex;
    typedef uint32_t Edge;

    Vertex addNode(const Feature& f);
    void addEdge(Vertex u, Vertex v, int w);
    void removeEdges(Vertex u, Vertex v);
    void pruneTo(int minCount, FeatureThreadGraph& out, double ratio) const;

    size_t vertexCount() const { return v2features.size(); }
    const std::vector<Edge>& outEdges(Vertex v) const { return outs[v]; }
    const std::vector<Edge>& inEdges(Vertex v) const { return ins[v]; }
    Vertex source(Edge e) const { return edges[e].u; }
    Vertex target(Edge e) const { return edges[e].v; }
    int weight(Edge e) const { return edges[e].w; }
    bool hasEdge(Vertex u, Vertex v) const;
    // The live edges in creation order.
    std::vector<Edge> edgeList() const;

    std::vector<Feature> v2features;
    std::vector<int32_t> inWeight, outWeight;

private:
    struct EdgeRec {
        Vertex u, v;
        int32_t w;
        bool alive;
    };
    std::vector<EdgeRec> edges;
    std::vector<std::vector<Edge>> outs, ins;
};

class FeatureThreadGraphSplit {
public:
    typedef FeatureThreadGraph::Vertex Vertex;

    struct HaplotypeInfo {
        std::vector<Vertex> vss;
        std::vector<Feature> hap;
        std::vector<int> matched;
        std::vector<std::pair<int32_t, int32_t>> r_pos;
        int32_t penalty = 0;
    };

    struct XShape {
        std::vector<Vertex> chain;
        std::vector<Feature> chainFeatures;
        int64_t len = 0;
        int stage = 0;
        double priority = 0;
        std::vector<Vertex> in_vs, out_vs;
        // Thread count (saturating at 65535) and link flag per cell.
        std::vector<std::pair<uint16_t, bool>> in_out_cnt;
        std::pair<uint16_t, bool>& cell(size_t i, size_t j) { return in_out_cnt[i * out_vs.size() + j]; }
    };

    FeatureThreadGraphSplit(const std::vector<Feature>& features, const std::vector<FeatureThread>& threads,
                            int pruneFactor, double pruneRatio, bool debug, std::string name);
    ~FeatureThreadGraphSplit();

    void initFtGraph();
    void indexFeatureThreads();
    // Replaces the graph by its pruned copy.
    void prune();
    void splitByReadThread();
    bool callDipoldyByDP(std::vector<std::vector<Feature>>& haplotypes, std::vector<uint8_t>& sameVertex,
                         std::vector<std::set<int>>& support);
    bool fullMatch(Vertex v, const FeatureThread& ft, int depth);
    void printGraph(FILE* out) const;
    // Writes the graph to the dot file path; a file that cannot be opened
    // is skipped with a warning.
    void writeGraph(const std::string& path) const;

    bool findXShape(Vertex a, XShape& x) const;
    bool prepareXShape(XShape& x) const;
    void countXShapeThreads(XShape& x) const;
    // Splits x when its links allow; false when it cannot be split.
    bool linkAndSplit(XShape& x, std::set<Vertex>& touched);
    bool canLink(Vertex u, Vertex v) const;
    void updateHaplotypeInfo(const HaplotypeInfo& in, Vertex v, const Feature& f, HaplotypeInfo& out) const;

    const std::vector<Feature>& features;
    const std::vector<FeatureThread>& threads;
    int prune_factor;
    double prune_ratio;
    bool debug;
    std::string name;
    std::map<Feature, size_t> featureIndex;
    std::vector<std::vector<std::pair<int, int>>> featurePositions;
    std::unique_ptr<FeatureThreadGraph> graph;

private:
    // Resolves which out-edge (forward) or in-edge of v the thread ft
    // follows from position q; -1 when none or still ambiguous.
    int match(Vertex v, const std::vector<Feature>& ft, int q, bool forward) const;
    void printXShape(const XShape& x) const;
    // fullMatch's failed (vertex, depth) pairs for the current thread.
    std::set<std::pair<Vertex, int>> failed_;
    const FeatureThread* failedFor_ = nullptr;
};

}  // namespace PHASER
