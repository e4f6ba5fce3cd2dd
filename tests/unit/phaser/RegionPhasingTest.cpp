// Region phasing in pieces: read clustering, windows and their statuses,
// the feature thread graph (building, pruning, full match, dot text),
// x-shape splitting, the diploid path choice, event blocks (read phase
// forms, allele calls, extension) and the linking of event blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "algo/phaser/EvtPhaseBlock.h"
#include "algo/phaser/FeatureThreadGraph.h"
#include "algo/phaser/ReadClustering.h"
#include "algo/phaser/VariantPhaser.h"
#include "../readdata/ReadTestUtil.h"
#include "readdata/bam/BamRecord.h"

using namespace PHASER;

namespace {

// ---------------------------------------------------------------- clustering

struct ClusterCase {
    const char* what;
    std::vector<AlleleVector> reads;
    std::vector<AlleleVector> centers;
    std::vector<int32_t> assign;
};

TEST(ReadClusteringTest, Cases) {
    const AlleleVector A{0, 0, 0, 0}, B{1, 1, 1, 1}, X{0, 0, 1, 1};
    std::vector<ClusterCase> cases;
    cases.push_back({"identical reads", {A, A, A}, {A}, {0, 0, 0}});
    cases.push_back({"two groups", {A, B, A, B}, {A, B}, {0, 1, 0, 1}});
    {
        // Ten assigned reads: the lone read's cluster of 1 reaches 1.0.
        std::vector<AlleleVector> r(5, A);
        r.insert(r.end(), 4, B);
        r.push_back(X);
        std::vector<int32_t> as(5, 0);
        as.insert(as.end(), 4, 1);
        as.push_back(2);
        cases.push_back({"ten reads keep a cluster of one", r, {A, B, X}, as});
        // Eleven: the threshold 1.1 drops it and its read ties.
        r.insert(r.begin(), A);
        as.insert(as.begin(), 0);
        as.back() = -1;
        cases.push_back({"eleven reads drop it", r, {A, B}, as});
    }
    // The seed holds an undetermined site: its cluster's vote replaces it.
    cases.push_back({"seed with undetermined site", {{-1, 1, 1}, {1, -1, 1}, {1, 1, -1}}, {{1, 1, 1}}, {0, 0, 0}});
    for (const auto& c : cases) {
        std::vector<AlleleVector> centers;
        std::vector<int32_t> assign, dist;
        clusterReads(4, 10, c.reads, centers, assign, dist);
        EXPECT_EQ(centers, c.centers) << c.what;
        EXPECT_EQ(assign, c.assign) << c.what;
    }
}

TEST(ReadClusteringTest, NearestCenterTiesAndVotes) {
    int d = -1;
    EXPECT_EQ(nearestCenter({0, 1}, {{0, 0}, {1, 1}}, d), -1);
    EXPECT_EQ(d, 1);
    // A later, strictly closer centre still wins after a tie.
    EXPECT_EQ(nearestCenter({0, 1}, {{0, 0}, {1, 1}, {0, 1}}, d), 2);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(nearestCenter({0, 1}, {}, d), -1);
    EXPECT_EQ(d, 0);
    // Votes: ties to the lowest code, uncovered sites to 0.
    std::vector<AlleleVector> centers{{9, 9, 9}};
    updateCenters({{1, -1, 2}, {0, -1, 2}, {2, -1, -1}}, {0, 0, 0}, centers);
    EXPECT_EQ(centers[0], (AlleleVector{0, 0, 2}));
}

// ---------------------------------------------------------------- windows

TEST(RegionWindowsTest, WindowsAndStatuses) {
    const auto w = cutWindows({100, 1500, 2100, 2200}, 2000);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], std::make_pair(size_t(0), size_t(3)));
    EXPECT_EQ(w[1], std::make_pair(size_t(3), size_t(4)));
    EXPECT_TRUE(cutWindows({}, 2000).empty());
    struct {
        size_t centers;
        int poor;
        size_t reads;
        uint8_t want;
    } rows[] = {{4, 0, 20, 3}, {2, 2, 20, 3}, {2, 1, 20, 0}, {1, 0, 20, 2}, {3, 0, 20, 0}};
    for (const auto& r : rows) EXPECT_EQ(windowStatus(r.centers, r.poor, r.reads), r.want) << r.centers << " " << r.poor;
}

// ---------------------------------------------------------------- graph

std::vector<Feature> sites(const std::vector<uint32_t>& loci, int alleles) {
    std::vector<Feature> f;
    for (uint32_t l : loci)
        for (int a = 0; a < alleles; ++a) f.push_back({l, a});
    return f;
}

FeatureThread thread(const std::vector<uint32_t>& loci, const std::vector<int>& alleles) {
    FeatureThread t;
    for (size_t i = 0; i < alleles.size(); ++i) t.features.push_back({loci[i], alleles[i]});
    return t;
}

TEST(FeatureThreadGraphTest, BuildAndPrune) {
    const std::vector<uint32_t> L{10, 20, 30};
    const auto features = sites(L, 2);
    std::vector<FeatureThread> threads{thread(L, {0, 0, 0}), thread(L, {0, 0, -1}), thread(L, {1, -1, 1})};
    FeatureThreadGraphSplit s(features, threads, 3, 0.15, false, "t");
    s.initFtGraph();
    const FeatureThreadGraph& g = *s.graph;
    EXPECT_EQ(g.vertexCount(), 6u);
    // 0 -> 0 twice: one edge of weight 2; the undetermined sites break the
    // other threads.
    ASSERT_EQ(g.edgeList().size(), 2u);
    EXPECT_EQ(g.weight(g.edgeList()[0]), 2);
    EXPECT_EQ(g.outWeight[0], 2);
    EXPECT_EQ(g.inWeight[2], 2);
    EXPECT_EQ(g.weight(g.edgeList()[1]), 1);

    // Pruning: weight 3 always stays; weight 2 when it is 15 % of its
    // source's in- or out-weight; a source without incoming weight keeps all.
    FeatureThreadGraph src;
    for (int i = 0; i < 6; ++i) src.addNode({uint32_t(i), 0});
    src.addEdge(0, 1, 20);  // 1's in-weight 20
    src.addEdge(1, 2, 3);   // kept: 3
    src.addEdge(1, 3, 2);   // 2 < 0.15 * 20 and < 0.15 * 25: dropped
    src.addEdge(1, 4, 20);
    src.addEdge(5, 4, 1);   // source 5 without in-weight: kept
    FeatureThreadGraph out;
    src.pruneTo(3, out, 0.15);
    EXPECT_EQ(out.vertexCount(), 6u);
    EXPECT_TRUE(out.hasEdge(1, 2));
    EXPECT_FALSE(out.hasEdge(1, 3));
    EXPECT_TRUE(out.hasEdge(5, 4));
    EXPECT_EQ(out.outWeight[1], 23);
    FeatureThreadGraph src2;
    for (int i = 0; i < 3; ++i) src2.addNode({uint32_t(i), 0});
    src2.addEdge(0, 1, 10);
    src2.addEdge(1, 2, 2);  // 2 >= 0.15 * 10 (in-weight of 1)
    FeatureThreadGraph out2;
    src2.pruneTo(3, out2, 0.15);
    EXPECT_TRUE(out2.hasEdge(1, 2));
}

TEST(FeatureThreadGraphTest, FullMatchAndDot) {
    const std::vector<uint32_t> L{10, 20, 30};
    const auto features = sites(L, 2);
    std::vector<FeatureThread> threads{thread(L, {0, 0})};
    FeatureThreadGraphSplit s(features, threads, 3, 0.15, false, "t");
    s.initFtGraph();
    // Vertex 2 (20/0) has no out-edge: any longer thread matches from it.
    EXPECT_TRUE(s.fullMatch(2, thread({20, 30}, {0, 1}), 0));
    EXPECT_TRUE(s.fullMatch(0, thread({10, 20, 30}, {-1, 0, 1}), 0));
    EXPECT_FALSE(s.fullMatch(0, thread({10, 20}, {0, 1}), 0));
    EXPECT_FALSE(s.fullMatch(1, thread({10}, {0}), 0));

    std::vector<FeatureThread> none;
    const auto fs1 = sites({5}, 2);
    FeatureThreadGraphSplit e(fs1, none, 3, 0.15, false, "e");
    e.initFtGraph();
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    e.printGraph(f);
    fclose(f);
    EXPECT_EQ(std::string(text, len),
              "digraph FeatureThread{\tV0 [shape=box label=\"V0_5_0\"];\n\tV1 [ label=\"V1_5_1\"];\n}");
    free(text);
}

// Thirty bubbles in a row: without remembering failed vertices the search
// would try 2^30 paths.
TEST(FeatureThreadGraphTest, FullMatchOnManyBubbles) {
    std::vector<uint32_t> L;
    for (uint32_t i = 0; i < 31; ++i) L.push_back(100 + i);
    const auto features = sites(L, 2);
    std::vector<FeatureThread> threads;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            for (size_t i = 0; i + 1 < L.size(); ++i) threads.push_back(thread({L[i], L[i + 1]}, {a, b}));
    FeatureThreadGraphSplit s(features, threads, 3, 0.15, false, "b");
    s.initFtGraph();
    FeatureThread probe = thread(L, std::vector<int>(L.size(), -1));
    probe.features.back().allele = 5;  // no vertex at the last site matches
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.fullMatch(0, probe, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    probe.features.back().allele = 1;
    EXPECT_TRUE(s.fullMatch(0, probe, 0));
}

// ---------------------------------------------------------------- x-shapes

TEST(XShapeTest, DisjointPathsAreNotSplit) {
    const std::vector<uint32_t> L{10, 20, 30};
    std::vector<FeatureThread> threads(4, thread(L, {0, 0, 0}));
    threads.resize(8, thread(L, {1, 1, 1}));
    const auto fs2 = sites(L, 2);
    FeatureThreadGraphSplit s(fs2, threads, 3, 0.15, false, "d");
    s.initFtGraph();
    s.indexFeatureThreads();
    s.splitByReadThread();
    EXPECT_EQ(s.graph->vertexCount(), 6u);
    EXPECT_EQ(s.graph->edgeList().size(), 4u);
}

TEST(XShapeTest, OneVertexChainIsCopied) {
    const std::vector<uint32_t> L{10, 20, 30};
    std::vector<FeatureThread> threads(5, thread(L, {0, 0, 0}));
    threads.resize(10, thread(L, {1, 0, 1}));
    // An undetermined allele after the chain: not counted.
    threads.resize(13, thread(L, {1, 0, -1}));
    const auto fs3 = sites(L, 2);
    FeatureThreadGraphSplit s(fs3, threads, 3, 0.15, false, "x");
    s.initFtGraph();
    s.indexFeatureThreads();
    FeatureThreadGraphSplit::XShape x;
    ASSERT_TRUE(s.findXShape(2, x));
    EXPECT_EQ(x.chain, std::vector<FeatureThreadGraph::Vertex>{2});
    ASSERT_TRUE(s.prepareXShape(x));
    s.countXShapeThreads(x);
    std::vector<int> counts;
    for (const auto& c : x.in_out_cnt) counts.push_back(c.first);
    EXPECT_EQ(counts, (std::vector<int>{5, 0, 0, 5}));
    s.splitByReadThread();
    const FeatureThreadGraph& g = *s.graph;
    ASSERT_EQ(g.vertexCount(), 7u);
    EXPECT_EQ(g.v2features[6], (Feature{20, 0}));
    EXPECT_TRUE(g.hasEdge(0, 2) && g.hasEdge(2, 4));
    EXPECT_TRUE(g.hasEdge(1, 6) && g.hasEdge(6, 5));
    EXPECT_FALSE(g.hasEdge(1, 2));
    for (FeatureThreadGraph::Vertex v = 0; v < g.vertexCount(); ++v) EXPECT_LE(g.inEdges(v).size(), 1u) << v;
}

// An x-shape whose start vertex lost in-edges since it was found is stale.
TEST(XShapeTest, StaleXShapeIsRejected) {
    const std::vector<uint32_t> L{10, 20, 30};
    std::vector<FeatureThread> threads(3, thread(L, {0, 0, 0}));
    threads.resize(6, thread(L, {1, 0, 1}));
    const auto fs = sites(L, 2);
    FeatureThreadGraphSplit s(fs, threads, 3, 0.15, false, "s");
    s.initFtGraph();
    FeatureThreadGraphSplit::XShape x;
    ASSERT_TRUE(s.findXShape(2, x));
    EXPECT_FALSE(s.findXShape(0, x));
    ASSERT_TRUE(s.findXShape(2, x));
    s.graph->removeEdges(1, 2);
    EXPECT_FALSE(s.prepareXShape(x));
}

// tot_cnt 9: an in-vertex without a counted thread blocks the split; 10
// splits and that vertex loses its edge into the chain.
TEST(XShapeTest, TotalCountNineAgainstTen) {
    const std::vector<uint32_t> L{10, 20, 30};
    for (int n : {9, 10}) {
        std::vector<FeatureThread> threads(size_t(n), thread(L, {0, 0, 0}));
        threads.push_back(thread({10, 20}, {1, 0}));  // ends on the chain
        threads.push_back(thread({20, 30}, {0, 1}));  // starts on it
        const auto fs4 = sites(L, 2);
        FeatureThreadGraphSplit s(fs4, threads, 3, 0.15, false, "n");
        s.initFtGraph();
        s.indexFeatureThreads();
        s.splitByReadThread();
        EXPECT_EQ(s.graph->hasEdge(1, 2), n == 9) << n;
        EXPECT_EQ(s.graph->hasEdge(2, 5), n == 9) << n;
        EXPECT_EQ(s.graph->vertexCount(), 6u);
    }
}

// ---------------------------------------------------------------- diploid DP

struct DpCase {
    int r, a;
    bool accepted;
};

TEST(DiploidDpTest, SingleSiteBalance) {
    // r threads of allele 0 and a of allele 1 at one site; the pair (X, Y)
    // wins when both are positive and then must be balanced.
    for (const DpCase& c : {DpCase{3, 2, true}, DpCase{10, 8, true}, DpCase{20, 2, false}}) {
        std::vector<FeatureThread> threads(size_t(c.r), thread({7}, {0}));
        threads.resize(size_t(c.r + c.a), thread({7}, {1}));
        const auto fs5 = sites({7}, 2);
        FeatureThreadGraphSplit s(fs5, threads, 3, 0.15, false, "dp");
        s.initFtGraph();
        std::vector<std::vector<Feature>> haps;
        std::vector<uint8_t> same;
        std::vector<std::set<int>> support;
        EXPECT_EQ(s.callDipoldyByDP(haps, same, support), c.accepted) << c.r << "/" << c.a;
        if (!c.accepted) {
            EXPECT_TRUE(haps.empty());
            continue;
        }
        ASSERT_EQ(haps.size(), 2u);
        EXPECT_EQ(haps[0][0].allele, 0);
        EXPECT_EQ(haps[1][0].allele, 1);
        EXPECT_EQ(same, std::vector<uint8_t>{0});
        EXPECT_EQ(support[0].size(), size_t(c.r));
        EXPECT_EQ(support[1].size(), size_t(c.a));
    }
    // Both haplotypes on the same reads: no unique read, rejected.
    std::vector<FeatureThread> threads(5, thread({7}, {0}));
    const auto fs6 = sites({7}, 1);
    FeatureThreadGraphSplit s(fs6, threads, 3, 0.15, false, "dp");
    s.initFtGraph();
    std::vector<std::vector<Feature>> haps;
    std::vector<uint8_t> same;
    std::vector<std::set<int>> support;
    EXPECT_FALSE(s.callDipoldyByDP(haps, same, support));
}

// No read links the sites: every jump costs the threads that start at the
// new site and would join (2 each), at most the threads active before (3).
TEST(DiploidDpTest, GapPenalties) {
    std::vector<FeatureThread> threads(3, thread({10}, {0}));
    threads.resize(6, thread({10}, {1}));
    threads.resize(8, thread({20}, {0}));
    threads.resize(10, thread({20}, {1}));
    const auto fs = sites({10, 20}, 2);
    FeatureThreadGraphSplit s(fs, threads, 3, 0.15, true, "gap");
    s.initFtGraph();
    std::vector<std::vector<Feature>> haps;
    std::vector<uint8_t> same;
    std::vector<std::set<int>> support;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(s.callDipoldyByDP(haps, same, support));
    const std::string err = testing::internal::GetCapturedStderr();
    // From (V0, V1): the 6 threads ended there, penalties 2 and 2.
    EXPECT_NE(err.find("check linked node 1  (V0 ,V1) matches=6, penalty=2/2, score=2"), std::string::npos)
        << err;
    ASSERT_EQ(haps.size(), 2u);
    EXPECT_NE(haps[0][1].allele, haps[1][1].allele);
}

TEST(DiploidDpTest, TwoHaplotypesOverSites) {
    const std::vector<uint32_t> L{10, 20, 30, 40};
    std::vector<FeatureThread> threads(6, thread(L, {0, 1, 0, 1}));
    threads.resize(12, thread(L, {1, 0, 1, 0}));
    // Threads ending early and one with an undetermined site still follow.
    threads.push_back(thread({10, 20}, {0, 1}));
    threads.push_back(thread({20, 30, 40}, {0, -1, 0}));
    const auto fs7 = sites(L, 2);
    FeatureThreadGraphSplit s(fs7, threads, 3, 0.15, false, "dp2");
    s.initFtGraph();
    s.indexFeatureThreads();
    s.splitByReadThread();
    std::vector<std::vector<Feature>> haps;
    std::vector<uint8_t> same;
    std::vector<std::set<int>> support;
    ASSERT_TRUE(s.callDipoldyByDP(haps, same, support));
    std::vector<int> h0, h1;
    for (size_t k = 0; k < L.size(); ++k) {
        h0.push_back(haps[0][k].allele);
        h1.push_back(haps[1][k].allele);
    }
    // Nodes list the lower vertex first, so the first haplotype ends on
    // the allele-0 vertex of the last site.
    EXPECT_EQ(h0, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(h1, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(support[0].size(), 7u);
    EXPECT_EQ(support[1].size(), 7u);
    EXPECT_TRUE(support[0].count(13));
    EXPECT_TRUE(support[1].count(12));
}

// ---------------------------------------------------------------- event blocks

TEST(EvtPhaseBlockTest, ReadPhaseForms) {
    struct Row {
        double m0, m1;
        int phase;
        bool poor;
    };
    for (const Row& r : {Row{0, 500, 0, false}, Row{20000, 60000, 0, true}, Row{1000, 2500, 0, true},
                         Row{0, 2000, 1, false}, Row{3000, 0, 2, false}}) {
        bool poor = false;
        EXPECT_EQ(readPhaseFirstForm(r.m0, r.m1, poor), r.phase) << r.m0 << "/" << r.m1;
        EXPECT_EQ(poor, r.poor) << r.m0 << "/" << r.m1;
    }
    bool poor = false;
    EXPECT_EQ(readPhaseFinalForm(0, 100, 1000, 3, poor), 1);
    EXPECT_EQ(readPhaseFinalForm(0, 99, 1000, 3, poor), 0);
    EXPECT_FALSE(poor);
    // A better score above twice the read length and 3000 per event: poor.
    EXPECT_EQ(readPhaseFinalForm(10000, 40000, 100, 3, poor), 0);
    EXPECT_TRUE(poor);
    EXPECT_EQ(readPhaseFinalForm(10000, 40000, 100, 4, poor), 1);
    EXPECT_FALSE(poor);
}

TEST(EvtPhaseBlockTest, CallAlleles) {
    SNPEvent ev;
    ev.ref = 'A';
    ev.alts = {'C'};
    struct Row {
        double a0, c0, g0, a1, c1;
        int h0, h1;
        uint8_t tag;
    };
    for (const Row& r : {Row{100, 0, 0, 0, 100, 0, 1, 0}, Row{100, 0, 0, 0, 10, 0, 1, 16},
                         Row{100, 0, 20, 0, 100, 0, 1, 8}, Row{100, 0, 20, 0, 10, 0, 1, 24},
                         Row{0, 0, 100, 0, 100, 1, 1, 0}, Row{0, 0, 100, 0, 0, 0, 0, 16}}) {
        std::array<std::array<double, 5>, 2> w{};
        w[0] = {r.a0, r.c0, r.g0, 0, 0};
        w[1] = {r.a1, r.c1, 0, 0, 0};
        std::array<double, 2> tot{r.a0 + r.c0 + r.g0, r.a1 + r.c1};
        int h0 = -9, h1 = -9;
        EXPECT_EQ(ev.callAlleles(w, tot, h0, h1), r.tag) << r.a0 << " " << r.c1;
        EXPECT_EQ(h0, r.h0);
        EXPECT_EQ(h1, r.h1);
    }
}

ReadEvtThread evtThread(size_t s, const std::string& bases) {
    ReadEvtThread t;
    t.name = "r";
    t.iEvt_s = s;
    t.iEvt_e = s + bases.size();
    t.readLen = 10000;
    for (char b : bases) t.basequals.emplace_back(b, uint8_t(30));
    return t;
}

// Six events (A/C), the path range [4, 6); haplotype 1 shows A C A C A C.
struct ExtendCase {
    const char* what;
    std::vector<ReadEvtThread> threads;
    int32_t hc_s;
    std::vector<int32_t> hap0;
};

TEST(EvtPhaseBlockTest, HeadExtension) {
    std::vector<SNPEvent> snps(6);
    for (size_t i = 0; i < 6; ++i) {
        snps[i].pos = int(1000 + 100 * i);
        snps[i].ref = 'A';
        snps[i].alts = {'C'};
    }
    const std::string h1 = "ACACAC", h2 = "CACACA";
    std::vector<ExtendCase> cases;
    {
        std::vector<ReadEvtThread> t(4, evtThread(0, h1));
        t.resize(8, evtThread(0, h2));
        cases.push_back({"all the way", t, 0, {0, 1, 0, 1, 0, 1}});
    }
    {
        // Event 1: five reads of haplotype 1 against one of 2: biased, the
        // head stops there.
        std::vector<ReadEvtThread> t(5, evtThread(0, h1));
        t.push_back(evtThread(0, h2));
        t.resize(9, evtThread(2, h2.substr(2)));
        cases.push_back({"stops at BIAS", t, 2, {-1, -1, 0, 1, 0, 1}});
    }
    {
        // Event 1: one of five reads of haplotype 1 shows G: noisy, stepped
        // over without alleles.
        std::vector<ReadEvtThread> t(4, evtThread(0, h1));
        t.push_back(evtThread(0, "AGACAC"));
        t.resize(9, evtThread(0, h2));
        cases.push_back({"steps over POOR", t, 0, {0, -1, 0, 1, 0, 1}});
    }
    const std::vector<std::vector<int32_t>> path{{0, 1, 0, 1, 0, 1}, {1, 0, 1, 0, 1, 0}};
    for (const auto& c : cases) {
        EvtPhaseBlock b;
        b.s = 4;
        b.e = 6;
        b.ext_s = 0;
        b.ext_e = 6;
        b.extend(snps, c.threads, path);
        EXPECT_EQ(b.hc_s, c.hc_s) << c.what;
        EXPECT_EQ(b.hc_e, 6) << c.what;
        EXPECT_EQ(b.haps[0], c.hap0) << c.what;
    }
}

// Once the head has filled its room, one more step scores the reads over the
// whole range: their weights are what links the blocks. The event trace
// comes before the call's evidence.
TEST(EvtPhaseBlockTest, ReadsScoredOverFilledRange) {
    std::vector<SNPEvent> snps(6);
    for (size_t i = 0; i < 6; ++i) {
        snps[i].pos = int(1000 + 100 * i);
        snps[i].ref = 'A';
        snps[i].alts = {'C'};
    }
    std::vector<ReadEvtThread> t(4, evtThread(0, "ACACAC"));
    t.resize(8, evtThread(0, "CACACA"));
    const std::vector<std::vector<int32_t>> path{{0, 1, 0, 1, 0, 1}, {1, 0, 1, 0, 1, 0}};
    EvtPhaseBlock b;
    b.s = 4;
    b.e = 6;
    b.ext_e = 6;
    const int saved = VariantPhaser::debugLevel;
    VariantPhaser::debugLevel = 4;
    testing::internal::CaptureStderr();
    b.extend(snps, t, path);
    const std::string err = testing::internal::GetCapturedStderr();
    VariantPhaser::debugLevel = saved;
    EXPECT_EQ(b.hc_s, 0);
    for (size_t r = 0; r < t.size(); ++r) {
        EXPECT_EQ(b.readPhase[r], r < 4 ? 1 : 2) << r;
        EXPECT_DOUBLE_EQ(b.readWeight[r], 6 * 1000.0) << r;
        EXPECT_TRUE(b.readFlags[r] & READ_SETTLED) << r;
    }
    const size_t ev = err.find("E3 1300 exp -1/-1 depth 8 evidence ");
    ASSERT_NE(ev, std::string::npos) << err;
    const size_t called = err.find("called 1/0   \n", ev);
    EXPECT_EQ(called + std::string("called 1/0   ").size(), err.find('\n', ev)) << err;
}

// More than 4000 bases from the high-confidence range, an event needs ten
// phased reads once the head has grown in that step; the next step starts
// afresh.
TEST(EvtPhaseBlockTest, FarEventsWaitForTheNextStep) {
    std::vector<SNPEvent> snps(4);
    const int pos[] = {100, 4500, 4600, 4700};
    for (size_t i = 0; i < 4; ++i) {
        snps[i].pos = pos[i];
        snps[i].ref = 'A';
        snps[i].alts = {'C'};
    }
    std::vector<ReadEvtThread> t(4, evtThread(0, "ACAC"));
    t.resize(8, evtThread(0, "CACA"));
    const std::vector<std::vector<int32_t>> path{{0, 1, 0, 1}, {1, 0, 1, 0}};
    EvtPhaseBlock b;
    b.s = 3;
    b.e = 4;
    b.ext_e = 4;
    const int saved = VariantPhaser::debugLevel;
    VariantPhaser::debugLevel = 4;
    testing::internal::CaptureStderr();
    b.extend(snps, t, path);
    const std::string err = testing::internal::GetCapturedStderr();
    VariantPhaser::debugLevel = saved;
    EXPECT_EQ(b.hc_s, 0);
    const size_t step1 = err.find("Step 1 ");
    ASSERT_NE(step1, std::string::npos) << err;
    EXPECT_NE(err.find("ext_head to 1\n"), std::string::npos);
    EXPECT_LT(err.find("ext_head to 1\n"), step1);
    EXPECT_GT(err.find("ext_head to 0\n"), step1);
}

// ---------------------------------------------------------------- linking

struct LinkCase {
    double agree, disagree;
    std::vector<int32_t> hap0;
    int32_t phase1;
};

TEST(EvtBlockLinkTest, KeepFlipAndPoor) {
    for (const LinkCase& c : {LinkCase{10, 30, {1, 0, -1, -1, 0, 1}, 2}, LinkCase{100, 4, {0, 1, 0, 1, 0, 1}, 0}}) {
        EvtPhaseBlock C, B;
        C.s = 0;
        C.e = 2;
        C.hc_s = 0;
        C.hc_e = 3;
        C.haps = {{0, 1, 0, -1, -1, -1}, {1, 0, 1, -1, -1, -1}};
        B.s = 4;
        B.e = 6;
        B.hc_s = 3;
        B.hc_e = 6;
        B.haps = {{-1, -1, -1, 1, 0, 1}, {-1, -1, -1, 0, 1, 0}};
        // Read 0 agrees, read 1 disagrees.
        C.readPhase = {1, 1};
        B.readPhase = {1, 2};
        C.readWeight = {c.agree, c.disagree};
        B.readWeight = {c.agree, c.disagree};
        VariantPhaser::Engine::linkEvtBlocks(C, B, 1);
        EXPECT_EQ(C.haps[0], c.hap0) << c.agree;
        EXPECT_EQ(C.readPhase[1], c.phase1);
        EXPECT_EQ(C.hc_e, 6);
        EXPECT_EQ(C.e, 6);
    }
}

// ---------------------------------------------------------------- reads

// A read of 'T's with the given bases at reference positions.
std::unique_ptr<BAMRead> seqRead(const std::string& name, int pos, const std::string& cigar,
                                 const std::map<int, char>& at) {
    const std::vector<uint32_t> cig = readtest::parseCigar(cigar);
    std::string seq(size_t(cigar_query_length(cig.data(), int(cig.size()))), 'T');
    int ref = pos, off = 0;
    for (uint32_t w : cig) {
        const int op = bam_cigar_op(w), n = int(bam_cigar_oplen(w));
        for (int i = 0; i < n; ++i) {
            const bool q = bam_cigar_type(op) & 1, r = bam_cigar_type(op) & 2;
            if (q && r && at.count(ref)) seq[size_t(off)] = at.at(ref);
            if (q) ++off;
            if (r) ++ref;
        }
    }
    return readtest::makeRead(readtest::RecordSpec(name, 0, 0, pos, cigar, -1, -1, 0, seq));
}

// Sites inside a trailing deletion show N of quality 10 instead of ending
// the run.
TEST(RegionThreadTest, TrailingDeletionIsPadded) {
    auto r = seqRead("r", 100, "20M10D", {{105, 'C'}});
    ReadEvtThread t;
    VariantPhaser::Engine::getReadEvtThread(r.get(), {95, 105, 125, 140}, t);
    EXPECT_EQ(t.iEvt_s, 1u);
    EXPECT_EQ(t.iEvt_e, 3u);
    ASSERT_EQ(t.basequals.size(), 2u);
    EXPECT_EQ(t.basequals[0], std::make_pair('C', uint8_t(30)));
    EXPECT_EQ(t.basequals[1], std::make_pair('N', uint8_t(10)));
    EXPECT_EQ(t.start, 100u);
    EXPECT_EQ(t.end, 130u);
}

struct BlockFixture {
    std::vector<SNPEvent> snps;
    std::vector<INDELEvent> indels;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    std::vector<ReadEvtThread> threads;
    ReadVariantTracker tracker;
    EvtPhaseBlock b;

    BlockFixture() {
        for (int p : {1000, 1010, 1020}) {
            SNPEvent e;
            e.chr = "chr1";
            e.pos = p;
            e.ref = 'A';
            e.alts = {'C'};
            snps.push_back(e);
        }
        INDELEvent d;
        d.chr = "chr1";
        d.pos = 1005;
        d.ref = "TT";
        d.alts = {"T"};
        indels.push_back(d);
        // Haplotype 1 shows A C A and G at the indel (neither REF nor ALT);
        // haplotype 2 shows C A C and the reference.
        const std::map<int, char> h1{{1000, 'A'}, {1010, 'C'}, {1020, 'A'}, {1005, 'G'}};
        const std::map<int, char> h2{{1000, 'C'}, {1010, 'A'}, {1020, 'C'}};
        for (int k = 0; k < 4; ++k) owned.push_back(seqRead("r" + std::to_string(k), 990, "50M", k < 2 ? h1 : h2));
        std::vector<uint32_t> loci{1000, 1010, 1020};
        for (auto& r : owned) {
            reads.push_back(r.get());
            threads.emplace_back();
            VariantPhaser::Engine::getReadEvtThread(r.get(), loci, threads.back());
        }
        tracker.clear(1000);
        tracker.resizeTo(1030);
        for (auto& c : tracker.coverage) c = 4;
        b.haps = {{0, 1, 0}, {1, 0, 1}};
        b.tags = {0, 0, 0};
        b.hc_s = 0;
        b.hc_e = 3;
        b.readPhase = {1, 1, 2, 2};
        b.readFlags = {0, 0, 0, 0};
        b.readWeight = {3000, 3000, 3000, 3000};
    }
};

TEST(RegionBlockTest, GeneratePhaseBlock) {
    BlockFixture f;
    PhaserParam param;
    PhaseBlock pb;
    PhaseRegions regions;
    ASSERT_TRUE(f.b.generatePhaseBlock(param, "chr1", f.reads, f.snps, f.indels, f.threads, f.tracker, pb, regions));
    EXPECT_EQ(pb.s, 1000u);
    EXPECT_EQ(pb.e, 1021u);
    EXPECT_EQ(pb.rs, 990u);
    EXPECT_EQ(pb.re, 1040u);
    EXPECT_EQ(pb.ext_s, 990u);
    EXPECT_EQ(pb.ext_e, 1040u);
    pb.check();
    // Outside the tracker's window: EXT_LOWCOV; positions p give p+1..p+2.
    ASSERT_EQ(regions.size(), 3u);
    const uint32_t want[3][3] = {{991, 1001, REGION_PHASED | REGION_EXT_LOWCOV},
                                 {1001, 1031, REGION_PHASED},
                                 {1031, 1041, REGION_PHASED | REGION_EXT_LOWCOV}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(regions[i].start, want[i][0]);
        EXPECT_EQ(regions[i].end, want[i][1]);
        EXPECT_EQ(regions[i].flags, want[i][2]);
    }
    EXPECT_EQ(pb.haps[0], (std::vector<int32_t>{0, 1, 0}));
    ASSERT_EQ(pb.reads.size(), 4u);
    EXPECT_EQ(pb.reads["r0"].lik, (std::vector<double>{0, -3}));
    EXPECT_EQ(pb.reads["r3"].lik, (std::vector<double>{-3, 0}));
    // The indel: haplotype 1's reads agree with neither REF nor ALT.
    ASSERT_EQ(pb.indels.size(), 1u);
    EXPECT_EQ(pb.indel_haps[0][0], -1);
    EXPECT_EQ(pb.indel_haps[1][0], 0);
    EXPECT_EQ(pb.indel_tags[0], 2 | TAG_POOR);

    // A block whose reads are all poor has no read span: it is refused.
    f.b.readFlags.assign(4, READ_POOR);
    f.b.readPhase.assign(4, 0);
    PhaseBlock none;
    EXPECT_FALSE(f.b.generatePhaseBlock(param, "chr1", f.reads, f.snps, f.indels, f.threads, f.tracker, none, regions));
}

// An event covered by fewer than two phased reads gets 0x88 and no alleles.
TEST(RegionBlockTest, UpdateTagsThinEvents) {
    BlockFixture f;
    f.threads[0].iEvt_e = 3;
    // Only one read reaches the last event.
    for (size_t r = 1; r < 4; ++r) {
        f.threads[r].iEvt_e = 2;
        f.threads[r].basequals.resize(2);
    }
    f.b.update(f.snps, f.threads);
    EXPECT_EQ(f.b.tags[2], 0x88);
    EXPECT_EQ(f.b.haps[0][2], -1);
    EXPECT_EQ(f.b.haps[1][2], -1);
    EXPECT_EQ(f.b.hc_e, 2);
    EXPECT_EQ(f.b.haps[0][0], 0);
    EXPECT_EQ(f.b.haps[1][0], 1);
}

}  // namespace
