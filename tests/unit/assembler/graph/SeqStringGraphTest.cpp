// Sequence graphs: edge insertion, chain zipping, the dot text, the
// shared-sequence splitter, common-suffix split and merge, the
// simplification loop and best-path search, each over hand-worked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/OutputStaging.h"
#include "algo/assembler/graph/SeqStringGraph.h"
#include "algo/assembler/graph/SeqStringGraphPaths.h"
#include "algo/assembler/graph/SeqStringGraphUtil.h"
#include "../../../support/TestUtil.h"

using namespace GRAPH;

namespace {

struct VRow {
    int id;
    std::string seq;
    bool hasRefEdge = false;
};
struct ERow {
    int from, to, mult;
    bool ref = false;
};

// A graph built from tables; the id factory continues above the largest id.
struct Fixture {
    IdFactory ids;
    SeqStringGraph g{5, ids};
    std::vector<Vertex> v;  // by id

    Fixture(const std::vector<VRow>& vs, const std::vector<ERow>& es) {
        int top = -1;
        for (const VRow& s : vs) top = std::max(top, s.id);
        v.assign(size_t(top + 1), nullptr);
        for (const VRow& s : vs) {
            SeqStringVertex x;
            x.sequence = s.seq;
            x.id = s.id;
            x.hasRefEdge = s.hasRefEdge;
            v[size_t(s.id)] = g.addVertex(x);
        }
        while (ids.peek() <= top) ids.nextId();
        for (const ERow& e : es) addOrMergeEdge(g, v[size_t(e.from)], v[size_t(e.to)], e.mult, e.ref);
    }
};

// "id:seq ..." in vertex order, then "| a->b:m[R] ..." in edge order.
std::string describe(const SeqStringGraph& g) {
    std::ostringstream s;
    for (const auto& n : g.vertices()) s << n.value.id << ':' << n.value.sequence << ' ';
    s << '|';
    for (const auto& e : g.edges())
        s << ' ' << e.source->value.id << "->" << e.target->value.id << ':' << e.value.multiplicity
          << (e.value.isRef ? "R" : "");
    return s.str();
}

// ---- Edge insertion and chain zipping -------------------------------------

TEST(SeqGraphEdges, AddOrMergeGrowsTheFirstEdgeAndKeepsRefFlags) {
    Fixture f({{0, "A"}, {1, "C"}}, {});
    addOrMergeEdge(f.g, f.v[0], f.v[1], 2, false);
    addOrMergeEdge(f.g, f.v[0], f.v[1], 3, true);
    EXPECT_EQ(describe(f.g), "0:A 1:C | 0->1:5R");
    // A merge into an existing edge does not touch hasRefEdge.
    EXPECT_FALSE(seqVertex(f.v[0]).hasRefEdge);
    addOrMergeEdge(f.g, f.v[1], f.v[0], 1, true);
    EXPECT_TRUE(seqVertex(f.v[0]).hasRefEdge);
    EXPECT_TRUE(seqVertex(f.v[1]).hasRefEdge);
}

struct ChainCase {
    const char* name;
    std::vector<VRow> vs;
    std::vector<ERow> es;
    bool changed;
    std::string after;
};

class LinearChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(LinearChains, Zip) {
    const ChainCase& c = GetParam();
    Fixture f(c.vs, c.es);
    EXPECT_EQ(mergeLinearChains(f.g), c.changed);
    EXPECT_EQ(describe(f.g), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearChains,
    ::testing::Values(
        // AC -> G -> T with two in-edges and two out-edges becomes ACGT (id 7).
        ChainCase{"AcgtZip",
                  {{0, "AA", true}, {1, "GG"}, {2, "AC", true}, {3, "G", true}, {4, "T", true}, {5, "TT", true},
                   {6, "CC"}},
                  {{0, 2, 3, true}, {1, 2, 4}, {2, 3, 5}, {3, 4, 6}, {4, 5, 7, true}, {4, 6, 8}},
                  true,
                  "0:AA 1:GG 5:TT 6:CC 7:ACGT | 7->5:7R 7->6:8 0->7:3R 1->7:4"},
        // The chain breaks where hasRefEdge changes; the rest is no start.
        ChainCase{"BreakAtRefFlag",
                  {{0, "X"}, {1, "A"}, {2, "B"}, {3, "C", true}, {4, "D", true}},
                  {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}},
                  true,
                  "3:C 4:D 5:XAB | 3->4:1 5->3:1"},
        ChainCase{"CycleWithoutStart",
                  {{0, "A"}, {1, "C"}, {2, "G"}},
                  {{0, 1, 1}, {1, 2, 1}, {2, 0, 1}},
                  false,
                  "0:A 1:C 2:G | 0->1:1 1->2:1 2->0:1"},
        ChainCase{"SelfLoopEndsChain",
                  {{0, "X"}, {1, "A"}},
                  {{0, 1, 1}, {1, 1, 2}},
                  false,
                  "0:X 1:A | 0->1:1 1->1:2"},
        ChainCase{"NoOutDegreeOne",
                  {{0, "A"}, {1, "C"}, {2, "G"}},
                  {{0, 1, 1}, {0, 2, 1}},
                  false,
                  "0:A 1:C 2:G | 0->1:1 0->2:1"},
        // The edge from the chain's last vertex back to its first is dropped,
        // never turned into a loop on the new vertex.
        // The start AA (id 4) is swallowed by the chain of the start T once
        // the first zip made FML: it is skipped, not read after removal (the
        // sanitizer build catches such a read).
        ChainCase{"StartEatenByEarlierZip",
                  {{0, "A"}, {1, "C"}, {2, "G"}, {3, "T"}, {4, "AA"}, {5, "CC"}},
                  {{0, 1, 1}, {1, 2, 1}, {2, 0, 1}, {2, 4, 1}, {3, 0, 1}, {4, 5, 1}},
                  true,
                  "7:TACGAACC |"},
        ChainCase{"InnerBackEdgeDropped",
                  {{0, "X"}, {1, "F"}, {2, "M"}, {3, "L"}},
                  {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}, {3, 1, 4}},
                  true,
                  "0:X 4:FML | 0->4:1"}),
    [](const ::testing::TestParamInfo<ChainCase>& i) { return std::string(i.param.name); });

TEST(SeqGraphEdges, RemovingTheReferenceEndsForgetsThem) {
    Fixture f({{0, "A"}, {1, "C"}, {2, "G"}}, {{0, 1, 1, true}, {1, 2, 1, true}});
    f.g.refSource = f.v[0];
    f.g.refSink = f.v[2];
    ASSERT_TRUE(mergeLinearChains(f.g));
    EXPECT_EQ(f.g.refSource, nullptr);
    EXPECT_EQ(f.g.refSink, nullptr);
    // The search then finds the zipped vertex by its reference edges' rule.
    std::vector<HaplotypeInfo> out;
    enumerateBestPaths(f.g, 1, out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "ACG");
}

// ---- Dot text ---------------------------------------------------------------

TEST(SeqGraphDot, LinesAndStyles) {
    Fixture f({{0, "AC"}, {1, ""}, {2, "T"}}, {{0, 1, 1, true}, {0, 2, 0}, {1, 2, 3}});
    seqVertex(f.v[2]).mark = '+';
    std::ostringstream dot;
    printSeqStringGraphDot(f.g, dot, 3, true);
    EXPECT_EQ(dot.str(),
              "digraph assemblyGraphs {\n"
              "\tSV_0_AC -> SV_1_ [style=dotted,color=grey,label=\"1\"];\n"
              "\tSV_0_AC -> SV_1_ [color=red];\n"
              "\tSV_0_AC -> SV_2_T [label=\"0\"];\n"
              "\tSV_1_ -> SV_2_T [label=\"3\"];\n"
              "\tSV_0_AC [label=\"AC\",shape=box]\n"
              "\tSV_1_ [label=\"\",shape=box]\n"
              "\tSV_2_T [label=\"T+\",shape=box]\n"
              "}\n");
    std::ostringstream bare;
    printSeqStringGraphDot(f.g, bare, 0, false);
    EXPECT_EQ(bare.str().find("digraph"), std::string::npos);
    EXPECT_EQ(bare.str().find("dotted"), std::string::npos);  // threshold 0: nothing dotted
}

TEST(SeqGraphDot, SeveralGraphsInOneDocument) {
    Fixture a({{0, "AC"}, {1, "G"}}, {{0, 1, 1, true}});
    Fixture b({{7, "TT"}, {8, "A"}}, {{7, 8, 2}});
    Fixture big({{3, "C"}, {4, "A"}}, {{3, 4, 1}});
    big.g.kmerSize = 50;
    std::ostringstream bareA, bareB;
    printSeqStringGraphDot(a.g, bareA, 0, false);
    printSeqStringGraphDot(b.g, bareB, 0, false);
    const std::vector<const SeqStringGraph*> all{&big.g, &a.g, &b.g};
    std::ostringstream joined;
    printGraphsDot(GraphWriterSettings{}, all, joined);
    EXPECT_EQ(joined.str(), "digraph assemblyGraphs {\n" + [&] {
        std::ostringstream c;
        printSeqStringGraphDot(big.g, c, 0, false);
        return c.str();
    }() + bareA.str() + bareB.str() + "}\n");
    // Single graph: the k-mer size 50 graph is skipped, the next one written
    // and the rest left out.
    GraphWriterSettings single;
    single.singleGraph = true;
    std::ostringstream one;
    printGraphsDot(single, all, one);
    EXPECT_EQ(one.str(), "digraph assemblyGraphs {\n" + bareA.str() + "}\n");
    // Wrapped graphs are subgraph blocks, so the document stays one digraph.
    GraphWriterSettings wrap;
    wrap.wrap = 1;
    std::ostringstream wrapped;
    printGraphsDot(wrap, {&a.g, &b.g}, wrapped);
    EXPECT_EQ(wrapped.str(), "digraph assemblyGraphs {\n\tsubgraph assemblyGraph0 {\n" + bareA.str() +
                                 "\t}\n\tsubgraph assemblyGraph1 {\n" + bareB.str() + "\t}\n}\n");
}

// ---- Shared-sequence splitter -----------------------------------------------

struct SplitCase {
    const char* name;
    std::vector<VRow> vs;  // 0 top, 1 bottom (or none), siblings from 2
    std::vector<ERow> es;
    std::vector<int> siblings;
    bool withBottom;
    std::string prefix, suffix, after;
};

class SplitShared : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitShared, SplitAndUpdate) {
    const SplitCase& c = GetParam();
    Fixture f(c.vs, c.es);
    std::vector<Vertex> sibs;
    for (int id : c.siblings) sibs.push_back(f.v[size_t(id)]);
    SplitSharedSequence s(f.g, sibs);
    EXPECT_EQ(s.commonPrefix, c.prefix);
    EXPECT_EQ(s.commonSuffix, c.suffix);
    s.split();
    s.update(f.v[0], c.withBottom ? f.v[1] : nullptr);
    EXPECT_EQ(describe(f.g), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitShared,
    ::testing::Values(
        // Prefix C and suffix T; P (id 4) and S (id 5), remainders AA (6), GG (7).
        SplitCase{"CaatCggt",
                  {{0, "X"}, {1, "Y"}, {2, "CAAT"}, {3, "CGGT"}},
                  {{0, 2, 2}, {0, 3, 3}, {2, 1, 4}, {3, 1, 5}},
                  {2, 3}, true, "C", "T",
                  "0:X 1:Y 6:AA 7:GG 4:C 5:T | 0->4:1 5->1:1 4->6:2 4->7:3 6->5:4 7->5:5"},
        // Wholly explained siblings fold into one prefix-to-bottom edge of
        // their summed weights; no suffix vertex with a bottom.
        SplitCase{"ActAct",
                  {{0, "X"}, {1, "Y"}, {2, "ACT"}, {3, "ACT"}},
                  {{0, 2, 2}, {0, 3, 3}, {2, 1, 4}, {3, 1, 5}},
                  {2, 3}, true, "ACT", "",
                  "0:X 1:Y 4:ACT | 0->4:1 4->1:14"},
        // The suffix is limited to what the prefix leaves of the shortest.
        SplitCase{"AtAat",
                  {{0, "X"}, {1, "Y"}, {2, "AT"}, {3, "AAT"}},
                  {{0, 2, 1}, {0, 3, 1}, {2, 1, 1}, {3, 1, 1}},
                  {2, 3}, true, "A", "T",
                  "0:X 1:Y 6:A 4:A 5:T | 0->4:1 5->1:1 4->5:2 4->6:1 6->5:1"},
        // Tails without a bottom: an empty suffix vertex is still added; a
        // tail's exit weight is 0 and its flag its own hasRefEdge.
        SplitCase{"TailsEmptySuffix",
                  {{0, "X"}, {1, "Y"}, {2, "AAC"}, {3, "AAG", true}},
                  {{0, 2, 2}, {0, 3, 3}},
                  {2, 3}, false, "AA", "",
                  "0:X 1:Y 6:C 7:G 4:AA 5: | 0->4:1 4->6:2 4->7:3 6->5:0 7->5:0R"}),
    [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

// ---- Common-suffix split and merge ------------------------------------------

TEST(CommonSuffix, SplitThenMerge) {
    // p1 -> AACT -> v, p2 -> GGCT -> v.
    Fixture f({{0, "P"}, {1, "Q"}, {2, "AACT"}, {3, "GGCT"}, {4, "V"}},
              {{0, 2, 7}, {1, 3, 8}, {2, 4, 3}, {3, 4, 5}});
    ASSERT_TRUE(SplitCommonSuffix::split(f.g, f.v[4]));
    // Id 5 went to the template; CT 6, AA 7, CT 8, GG 9.
    EXPECT_EQ(describe(f.g), "0:P 1:Q 4:V 6:CT 7:AA 8:CT 9:GG | 7->6:1 6->4:3 0->7:7 9->8:1 8->4:5 1->9:8");
    ASSERT_TRUE(mergeCommonSuffix(f.g, f.v[4]));
    EXPECT_EQ(describe(f.g), "0:P 1:Q 7:AA 9:GG 10:CTV | 0->7:7 1->9:8 7->10:1 9->10:1");
}

struct SuffixCase {
    const char* name;
    std::vector<VRow> vs;
    std::vector<ERow> es;
    int at;
    int refSource;  // -1: none stored
    bool split, merge;
    int idsUsed;  // by the split attempt
};

class CommonSuffixRefusals : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(CommonSuffixRefusals, LeaveTheGraph) {
    const SuffixCase& c = GetParam();
    Fixture f(c.vs, c.es);
    if (c.refSource >= 0) f.g.refSource = f.v[size_t(c.refSource)];
    const std::string before = describe(f.g);
    const int32_t id0 = f.ids.peek();
    EXPECT_EQ(SplitCommonSuffix::split(f.g, f.v[size_t(c.at)]), c.split);
    EXPECT_EQ(f.ids.peek() - id0, c.idsUsed);
    EXPECT_EQ(describe(f.g), before);
    EXPECT_EQ(mergeCommonSuffix(f.g, f.v[size_t(c.at)]), c.merge);
    EXPECT_EQ(describe(f.g), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommonSuffixRefusals,
    ::testing::Values(
        // CT is the reference source and as long as the suffix.
        SuffixCase{"RefSourceWholly", {{0, "CT"}, {1, "GGCT"}, {2, "V"}, {3, "P"}},
                   {{0, 2, 1}, {1, 2, 1}, {3, 1, 1}}, 2, 0, false, false, 1},
        // Without a stored source, the rule finds CT (no ref in-edge, a ref out-edge).
        SuffixCase{"RefSourceByRule", {{0, "CT"}, {1, "GGCT"}, {2, "V"}, {3, "P"}},
                   {{0, 2, 1, true}, {1, 2, 1}, {3, 1, 1}}, 2, -1, false, false, 1},
        SuffixCase{"AllExactlySuffix", {{0, "T"}, {1, "T"}, {2, "V"}},
                   {{0, 2, 1}, {1, 2, 1}}, 2, -1, false, false, 1},
        // A predecessor that also follows v blocks the split (no id used).
        SuffixCase{"TwoCycle", {{0, "AT"}, {1, "CT"}, {2, "V"}, {3, "P"}},
                   {{0, 2, 1}, {1, 2, 1}, {2, 0, 1}, {3, 1, 1}}, 2, -1, false, false, 0},
        SuffixCase{"NoCommonSuffix", {{0, "AG"}, {1, "CT"}, {2, "V"}},
                   {{0, 2, 1}, {1, 2, 1}}, 2, -1, false, false, 1},
        // Merge refusals: a predecessor without in-edges; one with a second out-edge.
        SuffixCase{"MergeNoInEdge", {{0, "CT"}, {1, "CT"}, {2, "V"}, {3, "P"}},
                   {{0, 2, 1}, {1, 2, 1}, {3, 0, 1}}, 2, -1, false, false, 1},
        SuffixCase{"MergeSecondOut", {{0, "CT"}, {1, "CT"}, {2, "V"}, {3, "P"}, {4, "W"}},
                   {{3, 0, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {1, 4, 1}}, 2, -1, false, false, 0}),
    [](const ::testing::TestParamInfo<SuffixCase>& i) { return std::string(i.param.name); });

TEST(CommonSuffix, MergeRefusesVertexFeedingItself) {
    Fixture f({{0, "A"}, {1, "A"}}, {{0, 1, 1}, {1, 1, 1}});
    EXPECT_FALSE(mergeCommonSuffix(f.g, f.v[1]));
}

// ---- Simplification passes and loop -----------------------------------------

TEST(Simplify, DiamondSharesPrefixAndSuffix) {
    Fixture f({{0, "TT"}, {1, "AGT"}, {2, "ACT"}, {3, "GG"}}, {{0, 1, 2}, {0, 2, 3}, {1, 3, 4}, {2, 3, 5}});
    EXPECT_TRUE(mergeDiamonds(f.g));
    // The inner diamond {G, C} shares nothing: ids 8 and 9 are used up.
    EXPECT_EQ(describe(f.g), "0:TT 3:GG 6:G 7:C 4:A 5:T | 0->4:1 5->3:1 4->6:2 4->7:3 6->5:4 7->5:5");
    EXPECT_EQ(f.ids.peek(), 10);
    EXPECT_TRUE(mergeLinearChains(f.g));
    EXPECT_EQ(describe(f.g), "6:G 7:C 10:TTA 11:TGG | 10->6:2 10->7:3 6->11:4 7->11:5");
}

TEST(Simplify, UnsharedDiamondUsesTwoIds) {
    Fixture f({{0, "X"}, {1, "A"}, {2, "C"}, {3, "Y"}}, {{0, 1, 1}, {0, 2, 1}, {1, 3, 1}, {2, 3, 1}});
    const std::string before = describe(f.g);
    EXPECT_FALSE(mergeDiamonds(f.g));
    EXPECT_EQ(describe(f.g), before);
    EXPECT_EQ(f.ids.peek(), 6);
}

TEST(Simplify, TailsNeedTenSharedBases) {
    const std::string p9 = "ACGTACGTA", s9 = "TTGCATTGC";
    {
        Fixture f({{0, "X"}, {1, p9 + "A" + s9}, {2, p9 + "C" + s9}}, {{0, 1, 1}, {0, 2, 1}});
        EXPECT_FALSE(mergeTails(f.g));
        EXPECT_EQ(f.ids.peek(), 3);
    }
    {
        Fixture f({{0, "X"}, {1, p9 + "GA"}, {2, p9 + "GC"}}, {{0, 1, 2}, {0, 2, 3}});
        EXPECT_TRUE(mergeTails(f.g));
        EXPECT_EQ(describe(f.g), "0:X 5:A 6:C 3:" + p9 + "G 4: | 0->3:1 3->5:2 3->6:3 5->4:0 6->4:0");
    }
}

TEST(Simplify, MaxCyclesBelowOneOnlyZips) {
    for (int maxCycles : {0, -4}) {
        Fixture f({{0, "TT"}, {1, "AGT"}, {2, "ACT"}, {3, "GG"}, {4, "C"}},
                  {{0, 1, 2}, {0, 2, 3}, {1, 3, 4}, {2, 3, 5}, {3, 4, 1}});
        EXPECT_TRUE(simplifyGraph(false, f.g, "p.", maxCycles));
        EXPECT_EQ(describe(f.g), "0:TT 1:AGT 2:ACT 5:GGC | 0->1:2 0->2:3 1->5:4 2->5:5");
    }
}

TEST(Simplify, SettledGraphEndsAfterOneCycle) {
    Fixture f({{0, "A"}, {1, "C"}, {2, "G"}}, {{0, 1, 1}, {0, 2, 1}});
    EXPECT_TRUE(simplifyGraph(false, f.g, "", 2147483647));
    EXPECT_EQ(describe(f.g), "0:A 1:C 2:G | 0->1:1 0->2:1");
}

TEST(Simplify, DiamondToOneVertex) {
    Fixture f({{0, "TT"}, {1, "AGT"}, {2, "AGT"}, {3, "GG"}}, {{0, 1, 2}, {0, 2, 3}, {1, 3, 4}, {2, 3, 5}});
    EXPECT_TRUE(simplifyGraph(false, f.g, "", 2147483647));
    ASSERT_EQ(f.g.vertexCount(), 1u);
    EXPECT_EQ(f.g.vertices().front().value.sequence, "TTAGTGG");
}

// Splitting C off CAC and zipping it back changes the graph in every cycle,
// with fresh ids each time, so it never repeats itself.
Fixture restless() {
    return Fixture({{0, "C"}, {1, "C"}, {2, "CAC"}, {3, "CCCCC"}}, {{0, 3, 1}, {1, 3, 1}, {2, 3, 2}});
}

TEST(Simplify, CycleLimitIsTestedBeforeTheLoopGuard) {
    const struct {
        int maxCycles;
        bool result;
    } cases[] = {{1, true}, {3, true}, {101, true}, {102, false}, {2147483647, false}};
    for (const auto& c : cases) {
        Fixture f = restless();
        testutil::TempDir dir;
        EXPECT_EQ(simplifyGraph(false, f.g, dir.file("p."), c.maxCycles), c.result) << c.maxCycles;
        // Outside debug mode nothing is written.
        EXPECT_FALSE(std::ifstream(dir.file("p.debugMeMark.dot")).good());
    }
}

TEST(Simplify, LoopGuardInDebugModeWritesTheGraph) {
    Fixture f = restless();
    testutil::TempDir dir;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(simplifyGraph(true, f.g, dir.file("sequenceGraph.25.1_"), 2147483647));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot"),
              std::string::npos);
    // Five dumps per cycle, 101 cycles.
    size_t dumps = 0;
    for (size_t at = err.find("simplifyGraph."); at != std::string::npos; at = err.find("simplifyGraph.", at + 1))
        ++dumps;
    EXPECT_EQ(dumps, 5u * 101);
    EXPECT_NE(err.find(dir.file("sequenceGraph.25.1_simplifyGraph.100.4.merge_suffix.dot\n")), std::string::npos);
    // A dump is an output of the run: in place once the run commits.
    ASSERT_TRUE(commitRunOutputs());
    std::ifstream in(dir.file("sequenceGraph.25.1_debugMeMark.dot"));
    std::stringstream text;
    text << in.rdbuf();
    std::ostringstream expect;
    printSeqStringGraphDot(f.g, expect, 0, true);
    EXPECT_EQ(text.str(), expect.str());
}

TEST(Simplify, DebugCycleRunsEveryPass) {
    // Outside debug mode the diamond pass ends the cycle; in debug mode the
    // zipping of the same cycle also runs.
    for (bool debug : {false, true}) {
        Fixture f({{0, "TT"}, {1, "AGT"}, {2, "ACT"}, {3, "GG"}}, {{0, 1, 2}, {0, 2, 3}, {1, 3, 4}, {2, 3, 5}});
        testing::internal::CaptureStderr();
        EXPECT_TRUE(simplifyGraphOnce(f.g, 0, "", debug));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.g.vertexCount(), debug ? 4u : 6u);
        EXPECT_EQ(err.empty(), !debug);
        if (debug) {
            EXPECT_EQ(err.rfind("simplifyGraph.0.1.dot\ndigraph assemblyGraphs {\n", 0), 0u);
        }
    }
}

// ---- Best paths --------------------------------------------------------------

struct BestCase {
    int limit;
    std::vector<std::string> texts;
};

class BestPaths : public ::testing::TestWithParam<BestCase> {};

// A (source) -> B (3, reference) -> D (sink), A -> C (1) -> D.
TEST_P(BestPaths, Bubble) {
    Fixture f({{0, "A"}, {1, "B"}, {2, "C"}, {3, "D"}},
              {{0, 1, 3, true}, {0, 2, 1}, {1, 3, 1, true}, {2, 3, 1}});
    std::vector<HaplotypeInfo> out{HaplotypeInfo{}};
    enumerateBestPaths(f.g, GetParam().limit, out, false);
    std::vector<std::string> texts;
    for (const auto& h : out) texts.push_back(h.toString());
    EXPECT_EQ(texts, GetParam().texts);
    uint64_t i = 0;
    for (const auto& n : f.g.vertices()) EXPECT_EQ(n.index, i++);
}

INSTANTIATE_TEST_SUITE_P(Limits, BestPaths,
                         ::testing::Values(BestCase{1, {"bases=ABD,RSE,score=-12493874*.00000001"}},
                                           BestCase{2,
                                                    {"bases=ABD,RSE,score=-12493874*.00000001",
                                                     "bases=ACD,SE,score=-60205999*.00000001"}},
                                           BestCase{0, {}}));

TEST(BestPathsEdges, ZeroMultiplicityCountsAsHalfAndDeadEndsDoNotCount) {
    // A -> B (0) -> D sink, A -> C (1) -> D, A -> E (5) dead end.
    Fixture f({{0, "A"}, {1, "B"}, {2, "C"}, {3, "D"}, {4, "E"}},
              {{0, 1, 0, true}, {0, 2, 1}, {0, 4, 5}, {1, 3, 1, true}, {2, 3, 1}});
    std::vector<HaplotypeInfo> out;
    enumerateBestPaths(f.g, 5, out, false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bases, "ACD");
    EXPECT_NEAR(out[0].score, std::log10(1 / 1.5), 1e-12);
    EXPECT_EQ(out[1].bases, "ABD");
    EXPECT_NEAR(out[1].score, std::log10(0.5 / 1.5), 1e-12);
}

TEST(BestPathsEdges, CycleAndMissingSource) {
    // A -> B -> A loop beside A -> D: the vertex in progress gives no path.
    Fixture f({{0, "A"}, {1, "B"}, {2, "D"}}, {{0, 1, 1}, {1, 0, 1}, {0, 2, 1, true}});
    std::vector<HaplotypeInfo> out;
    enumerateBestPaths(f.g, 5, out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "AD");
    EXPECT_EQ(out[0].score, 0.0);
    // No reference edge at all and more than one vertex: no source, no path.
    Fixture g({{0, "A"}, {1, "B"}}, {{0, 1, 1}});
    out.assign(3, HaplotypeInfo{});
    enumerateBestPaths(g.g, 5, out, false);
    EXPECT_TRUE(out.empty());
}

TEST(BestPathsEdges, LongChainNeedsNoDeepStack) {
    IdFactory ids;
    SeqStringGraph g(5, ids);
    Vertex prev = addSeqVertex(g, "A");
    for (int i = 1; i < 200000; ++i) {
        // Empty sequences keep the copied path texts short.
        Vertex v = addSeqVertex(g, i == 199999 ? "C" : "");
        addOrMergeEdge(g, prev, v, 1, true);
        prev = v;
    }
    std::vector<HaplotypeInfo> out;
    enumerateBestPaths(g, 1, out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "AC");
}

}  // namespace
