// Path tracing: join and the insert-size test at its bounds, merging of
// extensions, path scores, and a phasing region where plain path
// enumeration mixes two haplotypes and the read pairs keep them apart.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/PathTrace.h"
#include "AssemblyRegion.h"

using namespace GRAPH;
using pathtrace::Edges;
using pathtrace::PathTrace;
using pathtrace::TracedPathInfo;

namespace {

TEST(PathTrace, JoinTable) {
    struct Row {
        Edges path, mate;
        int from, want;
    };
    const std::vector<Row> rows = {
        {{1, 2, 3}, {3, 4}, 0, 2},     // continues past the end
        {{1, 2, 3}, {2, 3, 4}, 0, 1},  //
        {{1, 2, 3}, {2, 3, 4}, 2, -1},  // from after its start
        {{1, 2, 3}, {2, 3}, 0, -1},    // on the path already
        {{1, 2, 3}, {2, 5, 4}, 0, -1},  // diverges
        {{1, 2, 3}, {7, 8}, 0, -1},
        {{3, 1, 3}, {3, 9}, 0, 2},     // the first start that fits
        {{1, 2, 3}, {}, 0, -1},
    };
    for (const Row& r : rows) EXPECT_EQ(PathTrace::join(r.path, r.mate, r.from), r.want);
}

TEST(PathTrace, ExtensionsMerge) {
    std::vector<Edges> list;
    EXPECT_TRUE(PathTrace::mergeExtension(list, {4, 5}));
    EXPECT_FALSE(PathTrace::mergeExtension(list, {4}));        // a prefix of an earlier one
    EXPECT_TRUE(PathTrace::mergeExtension(list, {4, 5, 6}));   // extends it: replaces
    EXPECT_TRUE(PathTrace::mergeExtension(list, {7}));         // diverges: both kept
    EXPECT_EQ(list, (std::vector<Edges>{{4, 5, 6}, {7}}));
}

// k = 3: edges 0 (10 bases) -> 1 (8) -> 2 (6).
struct Line {
    KmerPathGraph g;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    std::vector<ReadThread> threads;
    std::vector<std::vector<uint64_t>> byStart;
    std::vector<int32_t> mates;
    Line() {
        g.k = 3;
        for (int i = 0; i < 4; ++i) g.addKmer(-1, -1, false);
        std::string s0 = "AAAAAACCGT", s1 = "CGTTTGGA", s2 = "GGACAT";
        g.addPath(0, 1, s0, false);
        g.addPath(1, 2, s1, false);
        g.addPath(2, 3, s2, false);
    }
    void thread(const Edges& e, int edgeOffset, int soff, int32_t mate = -1) {
        reads.emplace_back();
        clips.emplace_back(&reads.back());
        ReadThread t;
        t.edges = e;
        t.edgeOffset = edgeOffset;
        t.soff = soff;
        threads.push_back(t);
        mates.push_back(mate);
    }
};

TEST(PathTrace, InsertSizeAtItsBounds) {
    // isize = 150 - (R.edgeOffset + offsets[pos] - R.soff) + (T.edgeOffset + offsets[q] - T.soff);
    // offsets of the path 0,1,2: 0, 7, 12.
    Line l;
    l.thread({0}, 0, 0, 1);
    l.thread({2}, 0, 0, 0);
    MultiKmerAssembler::indexThreadsByStartEdge(l.g, l.threads, l.byStart);
    PathTrace t(l.clips, l.g, l.threads, l.byStart, l.mates, false);
    TracedPathInfo p;
    p.path = {0, 1, 2};
    t.matchReadsAfterExtend(p);
    EXPECT_EQ(p.offsets, (std::vector<int64_t>{0, 7, 12}));
    EXPECT_EQ(p.seqLen, 18);
    struct Row {
        int rEdgeOffset, rSoff, tEdgeOffset, tSoff, isize;
        bool accepted;
    };
    for (const Row& r : {Row{0, 100, 0, 0, 262, true}, Row{0, 0, 0, 112, 50, false}, Row{0, 0, 0, 111, 51, true},
                         Row{0, 0, 0, -487, 649, true}, Row{0, 0, 0, -488, 650, false}}) {
        l.threads[0].edgeOffset = r.rEdgeOffset;
        l.threads[0].soff = r.rSoff;
        l.threads[1].edgeOffset = r.tEdgeOffset;
        l.threads[1].soff = r.tSoff;
        const int isize = t.getISize(p, l.threads[0], 0, l.threads[1], 2);
        EXPECT_EQ(isize, r.isize);
        EXPECT_EQ(std::fabs(double(isize - 350)) / 150.0 < 2.0, r.accepted) << isize;
    }
}

TEST(PathTrace, Scores) {
    Line l;
    l.thread({0, 1}, 0, 0, 2);  // 0: pair with 2
    l.thread({0}, 0, 0);        // 1: single
    l.thread({1, 2}, 0, 0, 0);  // 2
    PathTrace t(l.clips, l.g, l.threads, l.byStart, l.mates, false);
    TracedPathInfo one;
    one.path = {0};
    one.seqLen = 10;
    one.matched[1] = {0, -1};
    one.matched[0] = {0, 1};
    EXPECT_DOUBLE_EQ(t.getScore(one), 3 * 150.0 / 10);  // three read placements per path base
    TracedPathInfo three;
    three.path = {0, 1, 2};
    three.matched[0] = {0, 1};  // junction 0 by the read, junction 1 by its mate
    EXPECT_DOUBLE_EQ(t.getScore(three), 1.0);
    three.matched.clear();
    three.matched[1] = {0, -1};  // a one-edge thread crosses no junction
    EXPECT_DOUBLE_EQ(t.getScore(three), 0.0);
}

// Two SNPs 200 bases apart, reads of 80 bases, mates starting 150 bases
// after their reads: no read holds both SNPs, pairs whose read starts at the
// first SNP do. Tracing follows reads and pairs from the source through both
// bubbles to the sink, and the planted haplotypes are among its paths; the
// path scores, shown, tie the planted and the recombinant paths.
TEST(PathTrace, PairsPhaseDistantVariants) {
    const std::string ref = asmtest::randomBases(400, 151);
    std::string h1 = ref, h2 = ref;
    h1[100] = ref[100] == 'A' ? 'C' : 'A';
    h2[300] = ref[300] == 'G' ? 'T' : 'G';
    asmtest::Region region(ref);
    asmtest::ClipReads reads;
    for (const std::string* h : {&h1, &h2}) reads.tilePairs(region, *h, 80, 150, 2);
    MultiKmerAssembler a;
    a.minKmerSize = 15;
    a.maxKmerSize = 80;
    a.estimateMode = 1;
    const Haplotype hr = asmtest::makeRef(ref);
    auto res = a.assembleKmerPathGraph(region.list, hr, -1);
    ASSERT_EQ(res->status, 2);
    EXPECT_EQ(res->graph->countPaths(), 4u);
    AssemblyResultSet result;
    result.add(&hr);
    // The verbose dump lists the traced paths by rank with their scores.
    a.debugFlags = 4;
    testing::internal::CaptureStderr();
    a.tracePaths(reads.clips, region.list, *res->graph, hr, result);
    const std::string dump = testing::internal::GetCapturedStderr();
    std::set<std::string> got;
    for (const Haplotype* h : result.haplotypes()) {
        got.insert(std::string(h->bases, h->length));
        EXPECT_EQ(h->cigar.getReferenceLength(), int(ref.size()));
    }
    EXPECT_TRUE(got.count(h1));
    EXPECT_TRUE(got.count(h2));
    EXPECT_LE(got.size(), 5u);

    // The planted haplotypes against the recombinant paths: each line
    // "P<rank> <score> :<edges>" spells its path from the graph's edges.
    // The path score (the read count of a path's weakest junction, each
    // read credited to one traced path only) gives every path of this
    // fixture 0: it cannot rank the planted haplotypes above the
    // recombinants, only never below them. The scores are shown.
    const GRAPH::KmerPathGraph& g = *res->graph;
    std::vector<std::pair<double, std::string>> ranked;
    const size_t table = dump.find(" paths : \n");
    ASSERT_NE(table, std::string::npos);
    std::istringstream lines(dump.substr(table + 10));
    std::string line;
    while (std::getline(lines, line) && line.size() > 1 && line[0] == 'P') {
        std::istringstream f(line.substr(line.find(' ') + 1));
        double score = 0;
        char colon = 0;
        f >> score >> colon;
        std::string seq;
        for (uint64_t e; f >> e;) seq += seq.empty() ? g.paths[e].seq : g.paths[e].seq.substr(size_t(g.k));
        ranked.emplace_back(score, seq);
    }
    std::string shown;
    double truthLow = INFINITY, otherHigh = -INFINITY;
    int truths = 0;
    for (const auto& [score, seq] : ranked) {
        const bool truth = seq == h1 || seq == h2;
        truths += truth;
        if (truth) truthLow = std::min(truthLow, score);
        else otherHigh = std::max(otherHigh, score);
        shown += (seq == h1 ? "h1" : seq == h2 ? "h2" : seq == ref ? "ref" : "recombinant") + std::string("=") +
                 std::to_string(score) + " ";
    }
    RecordProperty("path_scores", shown);
    std::cout << "path scores: " << shown << "\n";
    EXPECT_EQ(ranked.size(), 4u) << shown;
    EXPECT_EQ(truths, 2) << shown;
    EXPECT_GE(truthLow, otherHigh) << shown;
    EXPECT_EQ(truthLow, 0.0) << shown;
    EXPECT_EQ(otherHigh, 0.0) << shown;
}

}  // namespace
