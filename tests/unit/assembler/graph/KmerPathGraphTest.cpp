// The k-mer path graph: reference offsets (32-bit), cycle marking, offset
// conflicts, linear merging, read support, the support-based selection,
// path counting (saturating) and enumeration, over hand-worked tables; the
// searches on long chains run on a small thread stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "algo/assembler/graph/EdgeSupportScore.h"
#include "algo/assembler/graph/KmerPathGraph.h"
#include "algo/assembler/graph/SeqStringGraph.h"
#include "algo/assembler/graph/SeqStringGraphPaths.h"

using namespace GRAPH;

namespace {

struct P {
    int from, to;
    std::string seq;
    bool ref = false;
};

void addPaths(KmerPathGraph& g, const std::vector<P>& ps) {
    for (const P& p : ps) {
        std::string s = p.seq;
        g.addPath(p.from, p.to, s, p.ref);
        EXPECT_TRUE(s.empty());
    }
}

// nodes: is_ref per node.
void build(KmerPathGraph& g, int k, const std::vector<bool>& nodes, const std::vector<P>& ps) {
    g.k = k;
    for (bool r : nodes) g.addKmer(-1, -1, r);
    addPaths(g, ps);
}

std::string dumpText(const KmerPathGraph& g, std::string* errors = nullptr) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    testing::internal::CaptureStderr();
    g.dump(f);
    fclose(f);
    const std::string err = testing::internal::GetCapturedStderr();
    if (errors) *errors = err;
    std::string s(buf, len);
    free(buf);
    return s;
}

// Runs fn on a thread with a 256 KB stack: a recursive search over a long
// chain would overflow it.
void onSmallStack(const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    auto body = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(KmerPathGraph, ConstructionAndAddPath) {
    KmerPathGraph g;
    EXPECT_EQ(g.k, 0);
    EXPECT_EQ(g.ref_source, -1);
    EXPECT_EQ(g.ref_sink, -1);
    EXPECT_EQ(g.builderCount, -1);
    build(g, 2, {true, false}, {{0, 1, "ACG", true}, {1, 0, "CGA"}});
    EXPECT_EQ(g.kmers[0].out_paths, std::vector<int32_t>({0}));
    EXPECT_EQ(g.kmers[0].in_paths, std::vector<int32_t>({1}));
    EXPECT_EQ(g.kmers[1].offset, -1);
    EXPECT_TRUE(g.paths[0].is_ref);
    EXPECT_EQ(g.paths[1].seq, "CGA");
}

// Reference k-mers at positions beyond 32767 keep their offsets.
TEST(KmerPathGraph, RefOffsetsAndStartEnd) {
    const std::string ref(40100, 'A');
    ReadSequence r;
    r.bases = ref.c_str();
    r.stop = int32_t(ref.size());
    for (int twice : {0, 1}) {
        KmerPathGraph g;
        build(g, 3, {true, true, false}, {{0, 1, "AAAA", true}, {0, 2, "AAAC"}});
        g.occurrences.push_back({3, {{&r, 40000}}});
        g.occurrences.push_back({3, {{&r, 40050}}});
        if (twice) g.occurrences[0].list.push_back({&r, 7});
        g.kmers[0].ref_occ = 0;
        g.kmers[1].ref_occ = 1;
        g.ref_source = 0;
        g.ref_sink = 1;
        g.set_refidx_start_end();
        EXPECT_EQ(g.kmers[0].offset, 40000);
        EXPECT_EQ(g.kmers[1].offset, 40050);
        EXPECT_EQ(g.kmers[2].offset, -1);
        EXPECT_EQ(g.kmers[0].is_start, !twice);
        EXPECT_TRUE(g.kmers[1].is_end);
    }
}

TEST(KmerPathGraph, MarkCycleEdges) {
    KmerPathGraph g;
    build(g, 1, {false, false, false}, {{0, 1, "AC"}, {1, 2, "CG"}});
    EXPECT_FALSE(g.markCycleEdges());
    addPaths(g, {{2, 0, "GA"}});
    EXPECT_TRUE(g.markCycleEdges());
    EXPECT_FALSE(g.paths[0].in_cycle);
    EXPECT_FALSE(g.paths[1].in_cycle);
    EXPECT_TRUE(g.paths[2].in_cycle);
    KmerPathGraph empty;
    EXPECT_FALSE(empty.markCycleEdges());
}

struct OffsetCase {
    const char* name;
    int base;        // offset of the reference source
    int altExtra;    // bases the alternative path adds beyond the reference path
    int tolerance;
    bool conflict;
};

class OffsetConflict : public ::testing::TestWithParam<OffsetCase> {};

// Reference source 0 and reference node 1 ten bases apart; an alternative
// route 0 -> 2 -> 1 through a non-reference node.
TEST_P(OffsetConflict, Tolerance) {
    const OffsetCase& c = GetParam();
    KmerPathGraph g;
    const std::string refPath(3 + 10, 'A');
    build(g, 3, {true, true, false},
          {{0, 1, refPath, true}, {0, 2, std::string(3 + 4, 'C')}, {2, 1, std::string(3 + 6 + c.altExtra, 'G')}});
    g.kmers[0].offset = c.base;
    g.kmers[1].offset = c.base + 10;
    g.ref_source = 0;
    EXPECT_EQ(g.hasOffsetConflict(c.tolerance), c.conflict);
    EXPECT_EQ(g.kmers[2].offset, c.base + 4);
}

INSTANTIATE_TEST_SUITE_P(Cases, OffsetConflict,
                         ::testing::Values(OffsetCase{"SameLength", 0, 0, 0, false},
                                           OffsetCase{"OneLongerTol0", 0, 1, 0, true},
                                           OffsetCase{"OneLongerTol1", 0, 1, 1, false},
                                           OffsetCase{"OneShorterTol0", 0, -1, 0, true},
                                           OffsetCase{"FarOneLongerTol0", 40000, 1, 0, true},
                                           OffsetCase{"FarOneLongerTol1", 40000, 1, 1, false},
                                           OffsetCase{"BeyondInt16", 65530, 0, 0, false}),
                         [](const ::testing::TestParamInfo<OffsetCase>& i) { return std::string(i.param.name); });

TEST(KmerPathGraph, FinishedNonReferenceNodeIsCompared) {
    // 0 (ref source) -> 1 -> 2 and 0 -> 2 directly; node 2 is not a reference
    // k-mer but is finished when the direct path reaches it.
    KmerPathGraph g;
    build(g, 2, {true, false, false}, {{0, 1, "AAA"}, {1, 2, "AAA"}, {0, 2, "AAAAA"}});
    g.kmers[0].offset = 0;
    g.ref_source = 0;
    EXPECT_TRUE(g.hasOffsetConflict(0));  // 2 via 1 is at 2, directly at 3
    EXPECT_FALSE(g.hasOffsetConflict(1));
    KmerPathGraph none;
    EXPECT_FALSE(none.hasOffsetConflict(0));
}

TEST(KmerPathGraph, MergeLinearKmers) {
    // 0 (source) -> 1 -> 2 -> 3 (sink) -> 4, with path ids out of order on
    // the second link, and the source and sink linear themselves.
    KmerPathGraph g;
    build(g, 2, {true, true, true, true, true, false}, {{5, 0, "TTA"}, {0, 1, "ACG", true}, {2, 3, "TTT", true}});
    addPaths(g, {{1, 2, "GGT", true}, {3, 4, "TAC"}});
    g.ref_source = 0;
    g.ref_sink = 3;
    g.mergeLinearKmers();
    // Node 1: e = 1, d = 3 -> path 1 takes 3's end. Node 2: e = 1, d = 2,
    // e < d -> path 1 grows again.
    EXPECT_FALSE(g.kmers[0].not_valid);
    EXPECT_FALSE(g.kmers[3].not_valid);
    EXPECT_TRUE(g.kmers[1].not_valid);
    EXPECT_TRUE(g.kmers[2].not_valid);
    EXPECT_EQ(g.paths[1].seq, "ACGTT");
    EXPECT_EQ(g.paths[1].end_kmer_id, 3);
    EXPECT_TRUE(g.paths[2].not_valid && g.paths[3].not_valid);
    std::string errors;
    EXPECT_EQ(dumpText(g, &errors),
              "PathGraph_K2_KC4_EC3_RS0_RE3{\n"
              "P0[5(-1) TTA 0(-1)]  \n"
              "P1[0(-1) ACGTT 3(-1)]R \n"
              "P4[3(-1) TAC 4(-1)]  \n"
              "0 > V0(-1)[-1,-1]R > 1\n"
              "1 > V3(-1)[-1,-1]R > 4\n"
              "4 > V4(-1)[-1,-1]R >\n"
              "> V5(-1)[-1,-1] > 0\n"
              "}\n");
    EXPECT_EQ(errors, "");
}

TEST(KmerPathGraph, MergeLinearKmersLaterInPath) {
    // e > d: the out-path keeps the joined bases and the smaller id.
    KmerPathGraph g;
    build(g, 1, {false, false, false}, {{1, 2, "CG"}, {0, 1, "AC"}});
    g.mergeLinearKmers();
    EXPECT_TRUE(g.paths[1].not_valid);
    EXPECT_EQ(g.paths[0].seq, "ACG");
    EXPECT_EQ(g.paths[0].start_kmer_id, 0);
    EXPECT_EQ(g.kmers[0].out_paths, std::vector<int32_t>({0}));
    // A one-node loop loses its path and itself.
    KmerPathGraph loop;
    build(loop, 1, {false}, {{0, 0, "AA"}});
    loop.mergeLinearKmers();
    EXPECT_TRUE(loop.kmers[0].not_valid);
    EXPECT_TRUE(loop.paths[0].not_valid);
}

TEST(KmerPathGraph, CountPathReads) {
    // Node 1 is CGT with in-paths from A and T (a later A path overwrites the
    // first) and out-paths to A and C.
    KmerPathGraph g;
    build(g, 3, {false, false, false, false, false},
          {{0, 1, "AACGT"}, {4, 1, "TCGT"}, {1, 2, "CGTA"}, {1, 3, "CGTC"}, {4, 1, "GACGT"}});
    const std::vector<std::pair<std::string, int>> reads = {
        {"AACGTA", 0}, {"TCGTC", 0}, {"CGTC", 0}, {"GCGTG", 0}, {"AACGT", 0}, {"TTCGTA", 2}};
    std::vector<ReadSequence> seqs(reads.size());
    KmerOccurrences occ;
    occ.length = 3;
    for (size_t i = 0; i < reads.size(); ++i) {
        seqs[i].bases = reads[i].first.c_str();
        seqs[i].start = reads[i].second;
        seqs[i].stop = int32_t(reads[i].first.size());
        occ.list.push_back({&seqs[i], int32_t(reads[i].first.find("CGT"))});
    }
    g.occurrences.push_back(occ);
    g.kmers[1].read_occ = 0;
    g.paths[2].start_support = 99;  // cleared first
    g.countPathReads();
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 0}, {0, 1}, {2, 0}, {2, 0}, {0, 2}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(g.paths[i].start_support, want[i].first) << i;
        EXPECT_EQ(g.paths[i].end_support, want[i].second) << i;
    }
    EXPECT_EQ(g.kmers[1].read_count, 6u);
    EXPECT_EQ(g.kmers[0].read_count, 0u);
}

// Node 0 -> 1 by P0 (support 10) and P1 (support 1), then 1 -> 2 by P2 (11).
void selectionGraph(KmerPathGraph& g) {
    build(g, 1, {true, false, true}, {{0, 1, "AC"}, {0, 1, "AG"}, {1, 2, "CT"}});
    const uint64_t s[] = {10, 1, 11};
    for (int i = 0; i < 3; ++i) g.paths[size_t(i)].start_support = g.paths[size_t(i)].end_support = s[i];
}

struct SelectCase {
    const char* name;
    int maxVars;
    double rate, minLod;
    std::vector<int32_t> left;
};

class Selection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(Selection, UnselectedPaths) {
    const SelectCase& c = GetParam();
    KmerPathGraph g;
    selectionGraph(g);
    // The weak branch scores below 1 and the strong one above it.
    ASSERT_LT(edgeSupportScore(10, 1, 0.001), 1.0);
    ASSERT_GT(edgeSupportScore(1, 10, 0.001), 1.0);
    EXPECT_EQ(g.unselectedPaths(c.maxVars, c.rate, c.minLod, 5.0), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Selection,
    ::testing::Values(
        // P2 (best) expands node 1, whose strong in-path P0 is taken; P1 is
        // below minLod and never a candidate.
        SelectCase{"WeakBranchLeftOut", 0, 0.001, 1.0, {1}},
        // With minLod 0 the weak branch is a candidate too and is taken first
        // (lowest score first); P0 then opens the one branch allowed.
        SelectCase{"EverythingTaken", 0, 0.001, 0.0, {}},
        // A rate that rounds to the same Phred value selects the same.
        SelectCase{"RateRounded", 0, 0.00102, 1.0, {1}},
        // A rate of 0 is used as 0: every score is infinite, nothing is rounded.
        SelectCase{"RateZero", 0, 0.0, 1.0, {}},
        // No usable Phred value: nothing is left out.
        SelectCase{"RateUnusable", 0, 2.0, 1.0, {}},
        SelectCase{"RateNaN", 0, std::nan(""), 1.0, {}},
        // A negative branch budget selects nothing.
        SelectCase{"NoBudget", -1, 0.001, 1.0, {0, 1, 2}}),
    [](const ::testing::TestParamInfo<SelectCase>& i) { return std::string(i.param.name); });

TEST(KmerPathGraph, PruneAppliesNothingThenMerges) {
    KmerPathGraph h;
    build(h, 1, {false, false, false}, {{0, 1, "AC"}, {1, 2, "CG"}});
    h.prune(0, 0.001, 1.0, 5.0);
    EXPECT_TRUE(h.kmers[1].not_valid);
    EXPECT_EQ(h.paths[0].seq, "ACG");
    KmerPathGraph w;
    selectionGraph(w);
    w.prune(0, 0.0, 1.0, 5.0);  // a rate of 0 is fine too
    EXPECT_FALSE(w.paths[1].not_valid);
    EXPECT_FALSE(w.kmers[1].not_valid);  // two in-paths: not linear
}

TEST(KmerPathGraph, CountAndEnumerate) {
    {
        KmerPathGraph one;
        build(one, 3, {false}, {});
        EXPECT_EQ(one.countPaths(), 1u);
        std::vector<HaplotypeInfo> out;
        one.enumeratePaths(out, false);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].toString(), "bases=,,score=0*.00000001");
    }
    {
        // Diamond: source 0 -> 1 twice -> sink 2.
        KmerPathGraph d;
        build(d, 2, {true, true, true}, {{0, 1, "AAC", true}, {0, 1, "AGC"}, {1, 2, "ACTT", true}});
        d.kmers[0].is_start = true;
        d.kmers[2].is_end = true;
        EXPECT_EQ(d.countPaths(), 2u);
        std::vector<HaplotypeInfo> out;
        testing::internal::CaptureStderr();
        d.enumeratePaths(out, true);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].toString(), "bases=AACTT,RSE,score=0*.00000001");
        EXPECT_EQ(out[1].toString(), "bases=AGCTT,SE,score=0*.00000001");
        EXPECT_EQ(err,
                  "kmer 2\n0 bases=,RE,score=0*.00000001\n"
                  "kmer 1\n0 bases=ACTT,RE,score=0*.00000001\n"
                  "kmer 0*\n0 bases=AACTT,RSE,score=0*.00000001\n1 bases=AGCTT,SE,score=0*.00000001\n");
    }
    {
        // The reference source counts as a start even with in-paths; it is
        // not a start of enumeration.
        KmerPathGraph c;
        build(c, 1, {true, false, false}, {{2, 0, "GA"}, {0, 1, "AC"}});
        c.ref_source = 0;
        EXPECT_EQ(c.countPaths(), 2u);
        std::vector<HaplotypeInfo> out;
        c.enumeratePaths(out, false);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bases, "GAC");
    }
}

TEST(KmerPathGraph, CountPathsSaturates) {
    for (int bubbles : {63, 64, 70}) {
        KmerPathGraph g;
        g.k = 1;
        for (int i = 0; i <= bubbles; ++i) g.addKmer(-1, -1, false);
        for (int i = 0; i < bubbles; ++i) addPaths(g, {{i, i + 1, "AC"}, {i, i + 1, "AG"}});
        const uint64_t want = bubbles < 64 ? uint64_t(1) << bubbles : std::numeric_limits<uint64_t>::max();
        EXPECT_EQ(g.countPaths(), want) << bubbles;
    }
}

// Capped, each start node gives the first paths of the full enumeration, in
// its order, and its reference path wherever that stands.
TEST(KmerPathGraph, CappedEnumerationKeepsTheFirstPathsAndTheReference) {
    KmerPathGraph g;
    g.k = 1;
    const int bubbles = 6;
    for (int i = 0; i <= bubbles; ++i) g.addKmer(-1, -1, true);
    // The reference edge second in each bubble: the reference path is last.
    for (int i = 0; i < bubbles; ++i) addPaths(g, {{i, i + 1, "AC"}, {i, i + 1, "AG", true}});
    std::vector<HaplotypeInfo> all, some;
    g.enumeratePaths(all, false);
    ASSERT_EQ(all.size(), 64u);
    ASSERT_TRUE(all.back().is_ref);
    g.enumeratePaths(some, false, 5);
    ASSERT_EQ(some.size(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(some[i].bases, all[i].bases) << i;
    EXPECT_TRUE(some.back().is_ref);
    EXPECT_EQ(some.back().bases, all.back().bases);
}

TEST(KmerPathGraph, CycleCountsAndEnumerates) {
    // 0 -> 1 -> 2, 1 -> 1: the node in progress counts as one path and offers
    // the records it has so far (none yet).
    KmerPathGraph g;
    build(g, 1, {false, false, false}, {{0, 1, "AC"}, {1, 1, "CC"}, {1, 2, "CG"}});
    EXPECT_EQ(g.countPaths(), 2u);
    std::vector<HaplotypeInfo> out;
    g.enumeratePaths(out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "ACG");
}

TEST(KmerPathGraph, LongChainsOnASmallStack) {
    const int n = 200000;
    KmerPathGraph g;
    g.k = 1;
    for (int i = 0; i < n; ++i) g.addKmer(-1, -1, i == 0);
    for (int i = 0; i + 1 < n; ++i) addPaths(g, {{i, i + 1, "AC"}});
    g.kmers[0].offset = 0;
    g.ref_source = 0;
    bool cycle = true, conflict = true;
    uint64_t count = 0;
    onSmallStack([&] {
        cycle = g.markCycleEdges();
        conflict = g.hasOffsetConflict(0);
        count = g.countPaths();
    });
    EXPECT_FALSE(cycle);
    EXPECT_FALSE(conflict);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(g.kmers[size_t(n - 1)].offset, n - 1);
    // Enumeration copies each path's bases into every predecessor, so a
    // shorter chain keeps the test quick; still far deeper than the stack.
    KmerPathGraph e;
    e.k = 1;
    for (int i = 0; i < 20000; ++i) e.addKmer(-1, -1, false);
    for (int i = 0; i + 1 < 20000; ++i) addPaths(e, {{i, i + 1, "AC"}});
    std::vector<HaplotypeInfo> out;
    onSmallStack([&] { e.enumeratePaths(out, false); });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases.size(), 20000u);
    // Best paths of a sequence graph chain.
    IdFactory ids;
    SeqStringGraph s(5, ids);
    Vertex prev = addSeqVertex(s, "A");
    for (int i = 1; i < n; ++i) {
        Vertex v = addSeqVertex(s, "");
        addOrMergeEdge(s, prev, v, 1, true);
        prev = v;
    }
    std::vector<HaplotypeInfo> best;
    onSmallStack([&] { enumerateBestPaths(s, 2, best, false); });
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0].bases, "A");
}

}  // namespace
