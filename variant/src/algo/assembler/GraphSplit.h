// Graph splitting: the edges (unitigs) of a k-mer path graph become the
// vertices of a unitig thread graph, joined wherever the reference or a read
// runs from one unitig into the next. Where several paths enter a linear
// chain and several leave it (an x-shape), read threads and read pairs
// decide which entry continues into which exit, and each supported
// combination gets its own copy of the chain; haplotypes are then the
// source-to-sink paths of the split graph.
#pragma once

#include <boost/graph/adjacency_list.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/graph/KmerPathGraph.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadThread.h"

// A directed multigraph whose vertices stand for unitigs (v2uids: the
// unitig's edge index, -1 the source, -2 the sink). Vertices are only
// appended; every vertex keeps its in- and out-edges in insertion order.
class UnitigThreadGraph {
public:
    using Vertex = uint64_t;
    using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS>;

    Vertex addNode(int uid);
    // Adds u -> v unless it exists.
    void addEdge(Vertex u, Vertex v);
    // Adds u -> v even if it exists.
    void addEdgePlain(Vertex u, Vertex v);
    // Removes every edge u -> v.
    void removeEdges(Vertex u, Vertex v);

    size_t size() const { return v2uids.size(); }
    size_t inDegree(Vertex v) const { return boost::in_degree(v, g); }
    size_t outDegree(Vertex v) const { return boost::out_degree(v, g); }
    // Targets of v's out-edges, sources of its in-edges, in edge order.
    void successors(Vertex v, std::vector<Vertex>& out) const;
    void predecessors(Vertex v, std::vector<Vertex>& out) const;
    Vertex firstSuccessor(Vertex v) const { return boost::target(*boost::out_edges(v, g).first, g); }
    Vertex firstPredecessor(Vertex v) const { return boost::source(*boost::in_edges(v, g).first, g); }
    // Every edge in insertion order.
    std::vector<std::pair<Vertex, Vertex>> edgeList() const;
    // Whether a depth-first search from the vertices in index order meets
    // a vertex still on its path.
    bool hasCycle() const;

    std::vector<int32_t> v2uids;

private:
    Graph g;
};

class GraphSplit {
public:
    using Vertex = UnitigThreadGraph::Vertex;
    using VertexPath = std::vector<Vertex>;
    static constexpr Vertex kNoVertex = ~Vertex(0);

    // Evidence for one (in, out) pair of an x-shape.
    struct Cell {
        uint16_t cnt = 0;           // read threads running in -> chain -> out (wraps)
        uint16_t readpair_cnt = 0;  // read pairs with a mate on either side
        uint8_t flags = 0;
    };
    static constexpr uint8_t kRef = 1, kLink = 4, kInSelfloop = 8, kOutSelfloop = 16;

    struct TraceTreeNode {
        std::vector<Vertex> vs;      // a linear run
        std::vector<int64_t> dists;  // path length in bases up to each vertex of the run
        std::vector<TraceTreeNode> children;
    };

    // A chain entered by several vertices and left by several.
    struct XShape {
        std::vector<Vertex> vs;
        std::vector<int64_t> uids;
        uint64_t len = 0;
        int32_t stage = 0;
        double priority = 0;
        uint64_t numIn = 0;
        uint64_t numOut = 0;
        std::vector<Vertex> in_vs;
        std::vector<Vertex> out_vs;
        std::vector<std::vector<Cell>> in_out;  // numIn rows of numOut cells
        TraceTreeNode fwdRoot;
        TraceTreeNode bwdRoot;
        bool selfloop = false;

        void print(FILE* f) const;
    };

    GraphSplit() = default;
    GraphSplit(const GraphSplit&) = delete;
    GraphSplit& operator=(const GraphSplit&) = delete;

    // The caller's settings and tables; they must outlive the split.
    const GRAPH::KmerPathGraph* graph = nullptr;
    const std::vector<ReadThread>* threads = nullptr;
    const std::vector<uint64_t>* refThread = nullptr;
    const std::vector<std::vector<uint64_t>>* threadsByStartEdge = nullptr;
    const std::vector<int32_t>* mates = nullptr;
    uint64_t insertMean = 350;
    const MultiKmerAssembler::PruneParam* param = nullptr;
    bool debug = false;
    std::string name;

    std::unique_ptr<UnitigThreadGraph> utGraph;
    Vertex source = kNoVertex;
    Vertex sink = kNoVertex;
    // Per edge: the inner occurrences {thread, position} in read threads.
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> threadPasses;
    // Per edge: its positions in the reference thread.
    std::vector<std::vector<uint64_t>> refPositions;
    // Per vertex: the paired threads that start there and still follow the graph.
    std::vector<std::vector<uint64_t>> v2readpairIdx;

    void initUtGraph();
    void buildLookups();
    void dumpUtGraph(FILE* f) const;
    // Writes the graph to fileName; a file that cannot be opened is skipped.
    void dumpUtGraphTo(const std::string& fileName) const;
    void toUids(const VertexPath& path, std::vector<uint64_t>& out) const;

    void splitByReadThreadAndPair();
    bool findXShape(Vertex v, XShape& xshape) const;
    bool initInOut(XShape& xshape) const;
    bool followThread(Vertex v, const ReadThread& thread) const;
    void refreshReadPairs(Vertex v);

    void match(Vertex v, const ReadThread& thread, int pos, bool forward,
               std::vector<std::pair<unsigned long, std::vector<unsigned long>>>& result, bool isRef) const;
    void checkInOutByThreads(XShape* xshape) const;
    void traceTree(XShape* xshape, bool fwd, TraceTreeNode& root, size_t maxLen) const;
    static void getTracePaths(const TraceTreeNode& node, std::vector<VertexPath>& paths);
    void checkInOutByPair(XShape* xshape) const;
    void printTraceTreeNode(FILE* file, const TraceTreeNode& node, size_t depth) const;

    // Source-to-sink paths of the split graph (from every vertex without an
    // in-edge); the graph must be acyclic.
    void collectPaths(std::vector<VertexPath>& paths) const;
    void enumeratePaths(Vertex v, std::vector<VertexPath>& paths) const;
    void getHaplotypePaths(std::vector<std::vector<uint64_t>>& paths) const;
    // The read threads crossing the path's weakest junction.
    double getPathScore(const std::vector<uint64_t>& path) const;

private:
    int64_t seqLen(int64_t uid) const;
    void inOutLists(const XShape& x) const;
    // A new copy of the chain's vertices, joined in order.
    VertexPath copyChain(const XShape& x);
    // Queues the spare (just found by findXShape) and makes a fresh one.
    void enqueue(const char* what, std::vector<std::unique_ptr<XShape>>& queue, std::set<Vertex>& xshapeVs,
                 std::unique_ptr<XShape>& spare) const;
    // Queues the x-shapes that start where a walk back from a touched vertex ends.
    void rediscover(const std::vector<Vertex>& touched, std::vector<std::unique_ptr<XShape>>& queue,
                    std::set<Vertex>& xshapeVs, std::unique_ptr<XShape>& spare) const;
};
