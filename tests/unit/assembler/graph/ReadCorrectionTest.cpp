// Read correction against a threading graph: trusted reads, untrusted reads,
// substitutions, a deletion, untrusted heads and tails, the path-count
// give-up, the choice between two linked paths and the linked-path search.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/graph/KMerFactory.h"
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"
#include "algo/assembler/graph/SeqKmerGraph.h"

using namespace GRAPH;

namespace {

// A threading graph of the reference and the given haplotypes only, so every
// query's own k-mers are trusted only where the graph has them.
struct Graph {
    ReadSequenceList list{1, 0};
    std::deque<std::string> store;
    KMerFactory factory;
    IdFactory ids;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<SeqKmerGraph> graph;
    std::vector<Vertex> table;

    Graph(const std::string& ref, const std::vector<std::string>& haps, int k) {
        add("ref", ref, 1, true);
        for (const auto& h : haps) add("activeAllele", h, 1000, false);
        builder = std::make_unique<ReadSequenceKmerGraphBuilder>(factory, list, k, false, false, 0, 1, true, true);
        graph = builder->buildThreadingGraph(ids, 0);
        builder->mapKmersToVertices(*graph, table);
    }
    void add(const char* name, const std::string& s, int count, bool isRef) {
        store.push_back(s);
        list.add(name, UNNAMED_SAMPLE, store.back().c_str(), 0, int(s.size()), count, isRef, 0, int(s.size()));
    }
    bool correct(const std::string& q, int maxPaths, std::string& out) const {
        return builder->correctSeq(*graph, table, q.data(), q.size(), maxPaths, out, 0);
    }
};

const std::string kTruth = "GATTACAGGCTTCAGTCCATGAAGTCGGATCCTAGC";

std::string substitute(std::string s, size_t pos, char b) {
    return s.replace(pos, 1, 1, b);
}

TEST(ReadCorrection, Table) {
    struct Row {
        const char* what;
        std::string query;
        int maxPaths;
        std::string want;
        bool changed;
    };
    const std::string t = kTruth;
    const std::vector<Row> rows = {
        {"every k-mer trusted", t.substr(3, 20), 100, t.substr(3, 20), false},
        {"no k-mer trusted", "TTTTTTTTTTTTTTTT", 100, "TTTTTTTTTTTTTTTT", false},
        {"shorter than k", "GATT", 100, "GATT", false},
        {"exactly k, trusted", t.substr(0, 5), 100, t.substr(0, 5), false},
        {"one substitution in the middle", substitute(t, 17, 'A'), 100, t, true},
        {"two isolated substitutions", substitute(substitute(t, 8, 'T'), 24, 'C'), 100, t, true},
        {"one deletion in the middle", t.substr(0, 17) + t.substr(18), 100, t, true},
        {"untrusted head kept", substitute(t, 1, 'C'), 100, substitute(t, 1, 'C'), false},
        {"untrusted tail kept", substitute(t, t.size() - 2, 'A'), 100, substitute(t, t.size() - 2, 'A'), false},
        {"maxPaths 0 gives up", substitute(t, 17, 'A'), 0, substitute(t, 17, 'A'), false},
        {"substitution next to a head error", substitute(substitute(t, 1, 'C'), 17, 'A'), 100,
         substitute(t, 1, 'C'), true},
    };
    Graph g(t, {}, 5);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out = "stale";
        EXPECT_EQ(g.correct(r.query, r.maxPaths, out), r.changed);
        EXPECT_EQ(out, r.want);
    }
}

// Reference and haplotype differ in a block of five bases; the read's block
// differs from both at its ends, so its whole block is one untrusted stretch
// between two shared k-mers and both paths link them (the reference's first).
TEST(ReadCorrection, BestOfTwoLinkedPaths) {
    const std::string left = "GCTAAAGACAATTA", right = "CATAACATACACGT";
    Graph g(left + "AAAAA" + right, {left + "CTCTC" + right}, 7);
    struct Row {
        const char* what;
        std::string block, want;
    };
    const std::vector<Row> rows = {
        // edit distance 2 to the later path, 5 to the earlier one
        {"read nearer the later path", "GTCTG", "CTCTC"},
        // 4 and 4: the earlier path wins
        {"tie keeps the first path", "GATTG", "AAAAA"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out;
        EXPECT_TRUE(g.correct(left + r.block + right, 100, out));
        EXPECT_EQ(out, left + r.want + right);
    }
}

TEST(ReadCorrection, LinkedPathsBreadthFirst) {
    const std::string left = "GCTAAAGACAATTA", right = "CATAACATACACGT";
    Graph g(left + "AAAAA" + right, {left + "CTCTC" + right}, 7);
    Vertex from = g.table[size_t(g.factory.findKmer(left.c_str() + 7, 7, kmerHash(left.c_str() + 7, 7)))];
    Vertex to = g.table[size_t(g.factory.findKmer(right.c_str(), 7, kmerHash(right.c_str(), 7)))];
    struct Row {
        int maxSteps, maxPaths;
        size_t found;
    };
    for (const Row& r : std::vector<Row>{{12, 100, 2}, {11, 100, 0}, {0, 100, 0}, {12, 1, 0}, {12, 2, 2}}) {
        SCOPED_TRACE(testing::Message() << r.maxSteps << " " << r.maxPaths);
        std::vector<ReadSequenceKmerGraphBuilder::Path> found, frontier;
        ReadSequenceKmerGraphBuilder::getLinkedPaths(*g.graph, from, to, r.maxSteps, r.maxPaths, found, frontier);
        ASSERT_EQ(found.size(), r.found);
        for (const auto& p : found) {
            EXPECT_EQ(p.front(), from);
            EXPECT_EQ(p.back(), to);
            EXPECT_EQ(p.size(), 13u);
        }
        if (r.found == 2) {  // the reference's branch was added first
            EXPECT_EQ(SeqKmerGraph::value(found[0][1]).kmer->bases[6], 'A');
        }
    }
}

TEST(ReadCorrection, TraceOnStandardError) {
    Graph g(kTruth, {}, 5);
    std::string out;
    testing::internal::CaptureStderr();
    g.builder->correctSeq(*g.graph, g.table, substitute(kTruth, 17, 'A').c_str(), kTruth.size(), 100, out, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* want : {"correctSeq for ", "Invalid locs (32): 13 14 15 16 17 \n",
                             "kmer_dist 6 seq_dist 1 search_range 9 wrong_seq ", " best_score -1 best_seq CATGAA ",
                             "Reach end wrong_start -1 wrong_stop 18 "})
        EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
}

}  // namespace
