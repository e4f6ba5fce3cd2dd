// Graph splitting: the unitig thread graph and its dump, x-shape splits from
// thread, reference and pair evidence (plain and fraction-test links, the
// self-loop unrolling), trace trees, path scores, the refusals of the
// haplotype generator, and a phasing region where only the split keeps two
// distant SNPs on their own haplotypes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/OutputStaging.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/GraphSplit.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "AssemblyRegion.h"
#include "../../support/TestUtil.h"

using GRAPH::KmerPathGraph;
using Edges = std::vector<uint64_t>;
using UVertex = GraphSplit::Vertex;

namespace {

// A hand-made path graph with k = 3: edge e has sequence length lens[e]; the
// node ids are two per edge, so no edge is a self loop.
struct Split {
    KmerPathGraph g;
    std::vector<ReadThread> threads;
    Edges ref;
    std::vector<std::vector<uint64_t>> byStart;
    std::vector<int32_t> mates;
    MultiKmerAssembler::PruneParam param;
    GraphSplit split;

    explicit Split(const std::vector<int>& lens, const std::set<size_t>& invalid = {}) {
        g.k = 3;
        for (size_t e = 0; e < lens.size(); ++e) {
            const int a = g.addKmer(-1, -1, false), b = g.addKmer(-1, -1, false);
            std::string seq(size_t(lens[e]), 'A');
            g.addPath(a, b, seq, false);
            g.paths[e].not_valid = invalid.count(e) != 0;
        }
    }
    size_t thread(const Edges& e, int32_t mate = -1) {
        ReadThread t;
        t.edges = e;
        threads.push_back(t);
        mates.push_back(mate);
        return threads.size() - 1;
    }
    void pair(const Edges& a, const Edges& b) {
        const size_t i = threads.size();
        thread(a, int32_t(i + 1));
        thread(b, int32_t(i));
    }
    void build() {
        MultiKmerAssembler::indexThreadsByStartEdge(g, threads, byStart);
        split.graph = &g;
        split.threads = &threads;
        split.refThread = &ref;
        split.threadsByStartEdge = &byStart;
        split.mates = &mates;
        split.param = &param;
        split.name = "chr1:1-100";
        split.initUtGraph();
        split.buildLookups();
    }
    // Vertex of unitig u before any split (valid edges are dense from 0).
    UVertex v(uint64_t u) const {
        for (UVertex i = 0; i < split.utGraph->size(); ++i)
            if (split.utGraph->v2uids[i] == int32_t(u)) return i;
        return GraphSplit::kNoVertex;
    }
    // Edges as unitig id pairs, sorted (S = -1, T = -2).
    std::multiset<std::pair<int, int>> uidEdges() const {
        std::multiset<std::pair<int, int>> out;
        for (const auto& [a, b] : split.utGraph->edgeList())
            out.emplace(split.utGraph->v2uids[a], split.utGraph->v2uids[b]);
        return out;
    }
    std::set<Edges> paths() const {
        std::vector<Edges> p;
        split.getHaplotypePaths(p);
        return {p.begin(), p.end()};
    }
    size_t xshapes() const {
        GraphSplit::XShape x;
        size_t n = 0;
        for (UVertex i = 0; i < split.utGraph->size(); ++i) n += split.findXShape(i, x);
        return n;
    }
};

TEST(GraphSplit, UnitigThreadGraphAndDump) {
    // Edge 2 is not valid: no vertex; valid edges 0,1,3,4,5 are V0..V4, then S, T.
    Split s({6, 8, 5, 7, 9, 4}, {2});
    s.ref = {0, 1, 3};
    s.thread({1, 3});         // repeats a reference junction: no second edge
    s.thread({4});            // one edge: no edge
    s.thread({3, 4});
    s.thread({0, 1, 3, 4}, 4);  // paired with the next
    s.thread({5}, 3);
    s.build();
    const UnitigThreadGraph& ug = *s.split.utGraph;
    EXPECT_EQ(ug.v2uids, (std::vector<int32_t>{0, 1, 3, 4, 5, -1, -2}));
    EXPECT_EQ(s.split.source, 5u);
    EXPECT_EQ(s.split.sink, 6u);
    using P = std::pair<UVertex, UVertex>;
    EXPECT_EQ(ug.edgeList(), (std::vector<P>{{0, 1}, {1, 2}, {5, 0}, {2, 6}, {2, 3}}));
    // Inner positions only.
    EXPECT_EQ(s.split.threadPasses[1], (std::vector<std::pair<uint64_t, uint64_t>>{{3, 1}}));
    EXPECT_EQ(s.split.threadPasses[3], (std::vector<std::pair<uint64_t, uint64_t>>{{3, 2}}));
    EXPECT_TRUE(s.split.threadPasses[0].empty());
    EXPECT_TRUE(s.split.threadPasses[4].empty());
    EXPECT_EQ(s.split.refPositions[3], (std::vector<uint64_t>{2}));
    // Paired threads at their start vertex; never at the source or sink.
    EXPECT_EQ(s.split.v2readpairIdx[0], (std::vector<uint64_t>{3}));
    EXPECT_EQ(s.split.v2readpairIdx[4], (std::vector<uint64_t>{4}));
    EXPECT_TRUE(s.split.v2readpairIdx[5].empty());
    EXPECT_EQ(testutil::fileText([&](FILE* f) { s.split.dumpUtGraph(f); }),
              "digraph UnitigThread{\tVS [shape=doubleoctagon]\n\tVT [shape=doubleoctagon]\n"
              "\tV0 [shape=box label=\"V0_P0_len=6_rp1\"];\n"
              "\tV1 [shape=box label=\"V1_P1_len=8_rp0\"];\n"
              "\tV2 [shape=box label=\"V2_P3_len=7_rp0\"];\n"
              "\tV3 [ label=\"V3_P4_len=9_rp0\"];\n"
              "\tV4 [ label=\"V4_P5_len=4_rp1\"];\n"
              "\tV0 -> V1 [color=red];\n\tV1 -> V2 [color=red];\n\tVS -> V0 [color=red];\n"
              "\tV2 -> VT [color=red];\n\tV2 -> V3 [color=blue];\n}");
    EXPECT_EQ(s.xshapes(), 0u);
    EXPECT_FALSE(ug.hasCycle());
}

TEST(GraphSplit, XShapeRecognition) {
    struct Row {
        const char* what;
        std::vector<Edges> threads;  // beside the reference 0 -> 1
        uint64_t start;
        bool found;
        std::vector<int64_t> uids;
        uint64_t len;
    };
    // Lengths: unitig 4 is 10 bases, 5 is 7.
    const std::vector<Row> rows = {
        {"one vertex, two in, two out", {{2, 4, 3}, {6, 4, 7}}, 4, true, {4}, 10},
        {"a chain of two", {{2, 4, 5, 3}, {6, 4, 5, 7}}, 4, true, {4, 5}, 3 + 7 + 4},
        {"one way in", {{2, 4, 3}, {4, 7}}, 4, false, {}, 0},
        {"a merge inside the chain", {{2, 4, 5, 3}, {6, 4}, {8, 5, 7}}, 4, false, {}, 0},
        {"a dead end", {{2, 4, 5}, {6, 4}}, 4, false, {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Split s({6, 6, 6, 6, 10, 7, 6, 6, 6});
        s.ref = {0, 1};
        for (const Edges& t : r.threads) s.thread(t);
        s.build();
        GraphSplit::XShape x;
        ASSERT_EQ(s.split.findXShape(s.v(r.start), x), r.found);
        if (!r.found) continue;
        EXPECT_EQ(x.uids, r.uids);
        EXPECT_EQ(x.len, r.len);
        EXPECT_DOUBLE_EQ(x.priority, double(r.len));
        EXPECT_EQ(x.stage, 0);
    }
}

// Unitigs: 0 reference start, 1 a0, 2 a1, 3 the chain, 4 b0, 5 b1, 6 reference end.
struct TwoByTwo : Split {
    TwoByTwo() : Split({6, 6, 6, 20, 6, 6, 6}) {}
};

TEST(GraphSplit, SplitsFollowTheEvidence) {
    using E = std::multiset<std::pair<int, int>>;
    struct Row {
        const char* what;
        Edges ref;
        std::vector<Edges> threads;
        bool afTest;
        std::set<Edges> paths;
        size_t chains;  // vertices standing for the chain afterwards
    };
    const std::vector<Row> rows = {
        {"threads a0-b0 and a1-b1",
         {0, 1, 3, 4, 6},
         {{2, 3, 5}, {2, 3, 5}, {1, 3, 4}},
         false,
         {{0, 1, 3, 4, 6}, {2, 3, 5}},
         2},
        {"the reference a1-b1, threads a0-b0",
         {0, 2, 3, 5, 6},
         {{1, 3, 4}, {1, 3, 4}},
         false,
         {{0, 2, 3, 5, 6}, {1, 3, 4}},
         2},
        {"every pair supported: the chain and three copies",
         {0, 1, 3, 4, 6},
         {{1, 3, 5}, {2, 3, 4}, {2, 3, 5}},
         false,
         {{0, 1, 3, 4, 6}, {0, 1, 3, 5}, {2, 3, 4, 6}, {2, 3, 5}},
         4},
        {"only a0-b0 supported, nothing through a1 or to b1: dropped unsplit",
         {0, 1, 3, 4, 6},
         {{1, 3, 4}, {2, 3}, {3, 5}},
         false,
         {{0, 1, 3, 4, 6}, {0, 1, 3, 5}, {2, 3, 4, 6}, {2, 3, 5}},
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TwoByTwo s;
        s.ref = r.ref;
        for (const Edges& t : r.threads) s.thread(t);
        s.param.afTest = r.afTest;
        s.build();
        const E before = s.uidEdges();
        s.split.splitByReadThreadAndPair();
        EXPECT_EQ(s.paths(), r.paths);
        size_t chains = 0;
        for (int32_t u : s.split.utGraph->v2uids) chains += u == 3;
        EXPECT_EQ(chains, r.chains);
        EXPECT_EQ(s.xshapes(), 0u + (r.chains == 1));
        if (r.chains == 1) {
            EXPECT_EQ(s.uidEdges(), before);
        }
        EXPECT_FALSE(s.split.utGraph->hasCycle());
        EXPECT_EQ(s.split.v2readpairIdx.size(), s.split.utGraph->size());
    }
}

TEST(GraphSplit, FractionTestUnlinksNoise) {
    // Entries a0, a1, a2 (unitigs 1, 2, 7); exits b0, b1. a0-b0 and a1-b1 by
    // 40 threads each, a1-b0 and a2-b0 by one. The plain rule links every
    // supported pair; the fraction test (af 0.2, z 2) takes the single
    // threads for noise: a2 loses its edge to the chain, no copy for it.
    for (bool afTest : {false, true}) {
        SCOPED_TRACE(afTest);
        Split s({6, 6, 6, 20, 6, 6, 6, 6});
        s.ref = {0, 1, 3, 4, 6};
        for (int i = 0; i < 40; ++i) {
            s.thread({1, 3, 4});
            s.thread({2, 3, 5});
        }
        s.thread({2, 3, 4});
        s.thread({7, 3, 4});
        s.param.afTest = afTest;
        s.param.af = 0.2;
        s.param.zThreshold = 2.0;
        s.build();
        s.split.splitByReadThreadAndPair();
        std::set<Edges> want = {{0, 1, 3, 4, 6}, {2, 3, 5}};
        if (!afTest) {
            want.insert({2, 3, 4, 6});
            want.insert({7, 3, 4, 6});
        } else {
            want.insert({7});  // left without a way into the chain
        }
        EXPECT_EQ(s.paths(), want);
        size_t chains = 0;
        for (int32_t u : s.split.utGraph->v2uids) chains += u == 3;
        EXPECT_EQ(chains, afTest ? 2u : 4u);
    }
}

TEST(GraphSplit, SelfLoopIsUnrolledOnce) {
    // Chain 3 -> 4 with an edge 4 -> 3; entry 1, exit 2; no support on any
    // pair: the cells with one self-loop flag link, the others do not.
    Split s({6, 6, 6, 8, 9});
    s.ref = {0};
    for (const Edges& t : std::vector<Edges>{{1, 3}, {3, 4}, {4, 3}, {4, 2}}) s.thread(t);
    s.build();
    ASSERT_TRUE(s.split.utGraph->hasCycle());
    s.split.splitByReadThreadAndPair();
    EXPECT_FALSE(s.split.utGraph->hasCycle());
    EXPECT_EQ(s.paths(), (std::set<Edges>{{0}, {1, 3, 4, 3, 4, 2}}));
}

TEST(GraphSplit, ReferenceAtTheChainStartIsTheSource) {
    // The reference enters the chain (unitig 3) at its first position: the
    // source is the in-vertex of its pair; a1 -> b1 by threads.
    TwoByTwo s;
    s.ref = {3, 4, 6};
    s.thread({2, 3, 5});
    s.build();
    s.split.splitByReadThreadAndPair();
    // Unitigs 0 and 1 are on no thread: each a path of its own.
    EXPECT_EQ(s.paths(), (std::set<Edges>{{3, 4, 6}, {2, 3, 5}, {0}, {1}}));
}

TEST(GraphSplit, ReadPairsDecideAtTheSecondTurn) {
    // No thread runs through the chain (unitig 3): the reference links
    // a0-b0, and at stage 1 a pair with one mate on a1 and the other on b1
    // links a1-b1.
    TwoByTwo s;
    s.ref = {0, 1, 3, 4, 6};
    s.thread({2, 3});
    s.thread({3, 5});
    s.pair({2}, {5});
    s.build();
    TwoByTwo noPair;
    noPair.ref = s.ref;
    noPair.thread({2, 3});
    noPair.thread({3, 5});
    noPair.build();
    noPair.split.splitByReadThreadAndPair();
    EXPECT_EQ(noPair.paths().size(), 4u);  // unsplit: every combination
    s.split.splitByReadThreadAndPair();
    EXPECT_EQ(s.paths(), (std::set<Edges>{{0, 1, 3, 4, 6}, {2, 3, 5}}));
}

TEST(GraphSplit, PairEvidenceCounts) {
    TwoByTwo s;
    s.ref = {0, 1, 3, 4, 6};
    s.thread({2, 3});
    s.thread({3, 5});
    s.pair({2}, {5});
    s.pair({2, 3}, {5});  // the in mate reaches into the chain: still before it
    s.pair({1}, {4, 6});
    s.pair({3}, {5});  // starts on the chain: no in support
    s.build();
    GraphSplit::XShape x;
    ASSERT_TRUE(s.split.findXShape(s.v(3), x));
    ASSERT_TRUE(s.split.initInOut(x));
    s.split.checkInOutByPair(&x);
    // in_vs: a0 (reference), a1; out_vs: b0, b1.
    EXPECT_EQ(x.in_out[1][1].readpair_cnt, 2);
    EXPECT_EQ(x.in_out[0][0].readpair_cnt, 1);
    EXPECT_EQ(x.in_out[0][1].readpair_cnt + x.in_out[1][0].readpair_cnt, 0);
    s.split.checkInOutByThreads(&x);
    EXPECT_TRUE(x.in_out[0][0].flags & GraphSplit::kRef);
    EXPECT_EQ(x.in_out[1][1].cnt, 0);
}

TEST(GraphSplit, TraceTreeDistances) {
    // Chain 3 (20 bases) -> b0 (4, 6 bases) -> 6 (7 bases) -> sink; -> b1 (5).
    Split s({6, 6, 6, 20, 6, 6, 7});
    s.ref = {0, 1, 3, 4, 6};
    s.thread({2, 3, 5});
    s.build();
    GraphSplit::XShape x;
    ASSERT_TRUE(s.split.findXShape(s.v(3), x));
    ASSERT_TRUE(s.split.initInOut(x));
    s.split.traceTree(&x, true, x.fwdRoot, 350);
    // Root: the chain's length; later unitigs add length - k + 1; the run
    // stops before the sink.
    EXPECT_EQ(testutil::fileText([&](FILE* f) { s.split.printTraceTreeNode(f, x.fwdRoot, 0); }),
              "V3_P3_D20\n\tV4_P4_D24,V6_P6_D29\n\tV5_P5_D24\n");
    std::vector<GraphSplit::VertexPath> paths;
    GraphSplit::getTracePaths(x.fwdRoot, paths);
    EXPECT_EQ(paths, (std::vector<GraphSplit::VertexPath>{{3, 4, 6}, {3, 5}}));
    // A short limit leaves the branches one vertex long.
    GraphSplit::XShape y = x;
    y.fwdRoot = {};
    s.split.traceTree(&y, true, y.fwdRoot, 22);
    EXPECT_EQ(testutil::fileText([&](FILE* f) { s.split.printTraceTreeNode(f, y.fwdRoot, 0); }),
              "V3_P3_D20\n\tV4_P4_D24\n\tV5_P5_D24\n");
    // Backward: the source is a leaf child with an unchanged distance.
    s.split.traceTree(&x, false, x.bwdRoot, 350);
    EXPECT_EQ(testutil::fileText([&](FILE* f) { s.split.printTraceTreeNode(f, x.bwdRoot, 0); }),
              "V3_P3_D20\n\tV1_P1_D24,V0_P0_D28\n\tV2_P2_D24\n");
}

TEST(GraphSplit, PathScores) {
    Split s({6, 6, 6, 6});
    s.ref = {0, 1, 2, 3};
    s.thread({0, 1, 2});
    s.thread({1, 2, 3});
    s.thread({1, 2, 3});
    s.thread({2});           // one edge: crosses no junction
    s.thread({0, 1, 2, 3, 0});  // runs past the path
    s.build();
    struct Row {
        Edges path;
        double score;
    };
    for (const Row& r : std::vector<Row>{{{0, 1, 2, 3}, 1}, {{1, 2, 3}, 2}, {{0, 1, 2}, 1}, {{0, 1}, 0}, {{2}, 0}, {{3, 0}, 0}})
        EXPECT_EQ(s.split.getPathScore(r.path), r.score) << r.path.size();
}

// The verbose trace writes its dumps into the working directory: the test
// runs in a scratch folder.
struct InScratchDir {
    testutil::TempDir dir;
    std::string old;
    InScratchDir() {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : ".";
        EXPECT_EQ(chdir(dir.path().c_str()), 0);
    }
    ~InScratchDir() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

// A graph threaded by a reference that runs around the cycle X -> Y -> X
// `turns` times (k = 3): edges 0 S->X, 1 X->Y, 2 Y->X, 3 X->E.
struct RepeatGraph {
    KmerPathGraph g;
    std::string ref;
    explicit RepeatGraph(int turns) {
        g.k = 3;
        const int s = g.addKmer(-1, -1, true), x = g.addKmer(-1, -1, true), y = g.addKmer(-1, -1, true),
                  e = g.addKmer(-1, -1, true);
        std::string a = "TTGAAC", b = "AACGTT", c = "GTTAAC", d = "AACCCC";
        g.addPath(s, x, a, true);
        g.addPath(x, y, b, true);
        g.addPath(y, x, c, true);
        g.addPath(x, e, d, true);
        g.ref_source = s;
        g.ref_sink = e;
        ref = "TTGAAC";
        for (int i = 0; i < turns; ++i) ref += "GTTAAC";
        ref += "CCC";
    }
};

TEST(GraphSplit, Refusals) {
    struct Row {
        const char* what;
        int turns;
        bool selfLoop;
        std::string read;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"a self loop, even one not valid", 1, true, "", "Self loop for uid 4 \n"},
        {"the reference passes a unitig 21 times", 21, false, "", "Too complicate graph due to big repeat cnt 21 for uid 1 \n"},
        {"a read runs around a cycle the split cannot open", 0, false, "AACGTTAACGTT", "GraphSplit can't handle it. \n"},
    };
    InScratchDir scratch;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RepeatGraph rg(r.turns);
        if (r.selfLoop) {
            std::string seq = "CCCACCC";
            rg.g.addPath(3, 3, seq, false);
            rg.g.paths.back().not_valid = true;
        }
        Read read;
        read.qname = "r1";
        read.bases = reinterpret_cast<const uint8_t*>(r.read.c_str());
        read.len = int32_t(r.read.size());
        std::vector<ReadClip> clips;
        if (!r.read.empty()) clips.emplace_back(&read);
        const Haplotype h = asmtest::makeRef(rg.ref);
        MultiKmerAssembler a;
        a.debugFlags = 4;
        GRAPH::ReadSequenceList list(1, 0);
        AssemblyResultSet result;
        testing::internal::CaptureStderr();
        const bool ok = a.getHaplotypeByGraphSplit(clips, list, rg.g, h, result);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_TRUE(result.haplotypes().empty());
    }
}

TEST(GraphSplit, TwentyReferencePassesAreAccepted) {
    // The reference's own junctions unroll the cycle copy by copy: one
    // acyclic path, the reference.
    InScratchDir scratch;
    RepeatGraph rg(20);
    const Haplotype h = asmtest::makeRef(rg.ref);
    MultiKmerAssembler a;
    a.debugFlags = 4;
    GRAPH::ReadSequenceList list(1, 0);
    AssemblyResultSet result;
    result.add(&h);
    testing::internal::CaptureStderr();
    const bool ok = a.getHaplotypeByGraphSplit({}, list, rg.g, h, result);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    std::string path = "P0 score 0 : 0 ";
    for (int i = 0; i < 20; ++i) path += "1 2 ";
    EXPECT_NE(err.find(path + "3 \n"), std::string::npos) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
    EXPECT_EQ(err.find("P1 score"), std::string::npos);
    ASSERT_EQ(result.haplotypes().size(), 1u);
    EXPECT_EQ(std::string(result.haplotypes()[0]->bases, result.haplotypes()[0]->length), rg.ref);
    // The dumps, a '/' of the contig name kept out of the path: outputs of
    // the run, in place once it commits.
    ASSERT_TRUE(commitRunOutputs());
    for (const char* f : {"split_chr_1:101-229_init.dot", "split_chr_1:101-229_0.dot", "split_chr_1:101-229_done.dot"})
        EXPECT_EQ(access(scratch.dir.file(f).c_str(), F_OK), 0) << f;
}

// Two SNPs 200 bases apart, one on each haplotype, reads of 80 bases and
// mates 150 bases on: no read holds both SNP sites, so the chain between the
// bubbles is an x-shape that only the pairs resolve. The split keeps each
// SNP on its own haplotype: exactly the reference and the two truths, no
// recombinant.
TEST(GraphSplit, PairsKeepDistantSnpsApart) {
    const std::string ref = asmtest::randomBases(400, 151);
    std::string h1 = ref, h2 = ref;
    h1[100] = ref[100] == 'A' ? 'C' : 'A';
    h2[300] = ref[300] == 'G' ? 'T' : 'G';
    asmtest::Region region(ref);
    asmtest::ClipReads reads;
    for (const std::string& h : {ref, h1, h2}) reads.tilePairs(region, h, 80, 150, 2);
    MultiKmerAssembler a;
    a.minKmerSize = 15;
    a.maxKmerSize = 80;
    a.estimateMode = 1;
    const Haplotype hr = asmtest::makeRef(ref);
    auto res = a.assembleKmerPathGraph(region.list, hr, -1);
    ASSERT_EQ(res->status, 2);
    EXPECT_EQ(res->graph->countPaths(), 4u);  // the recombinant too
    AssemblyResultSet result;
    result.add(&hr);
    ASSERT_TRUE(a.getHaplotypeByGraphSplit(reads.clips, region.list, *res->graph, hr, result));
    std::set<std::string> got;
    for (const Haplotype* h : result.haplotypes()) {
        got.insert(std::string(h->bases, h->length));
        EXPECT_EQ(h->cigar.getReferenceLength(), int(ref.size()));
    }
    EXPECT_EQ(got, (std::set<std::string>{ref, h1, h2}));
}

}  // namespace
