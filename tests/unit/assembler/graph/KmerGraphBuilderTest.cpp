// The read-threading graph builder: refusals of repeated k-mers, vertices per
// occurrence, multiplicities per sample, backward counting, given haplotypes,
// the reference's first k-mer, threading graphs and their debug dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/graph/KMerFactory.h"
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"
#include "algo/assembler/graph/SeqKmerGraph.h"

using namespace GRAPH;

namespace {

// Checks a read-threading k-mer graph builder through a fixture that owns everything one build
// needs. A test adds its sequences, calls make, stores the result in graph and then looks up
// vertices and edges by k-mer text. That order matters, because the lookups dereference graph and
// k-mer ids are used straight after make. The strings sit in a deque since its push_back leaves
// earlier strings in place, so the pointers given to list stay valid. Members are destroyed in
// reverse order, so graph and builder go before the ids, factory and strings.
struct Case {
    ReadSequenceList list{1, 0};
    std::deque<std::string> store;
    KMerFactory factory;
    IdFactory ids;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<SeqKmerGraph> graph;

    void ref(const std::string& s) { add("ref", UNNAMED_SAMPLE, s, 1, true); }
    // The count of 1000 makes a haplotype's share of an edge easy to tell from the 1 of a
    // reference or read: 1001 means reference plus haplotype.
    void hap(const std::string& s) { add("activeAllele", UNNAMED_SAMPLE, s, 1000, false); }
    void read(const std::string& s, const char* sample = "s1") { add("read", sample, s, 1, false); }
    void add(const char* name, const char* sample, const std::string& s, int count, bool isRef) {
        store.push_back(s);
        list.add(name, sample, store.back().c_str(), 0, int(s.size()), count, isRef, 0, int(s.size()));
    }
    // Add the sequences first: CollectOccurrencesAndToString indexes by k-mer id right after this
    // call, without building a graph.
    ReadSequenceKmerGraphBuilder& make(int k, bool startAtExisting = false, int capacity = 1,
                                       bool allowRef = false, bool allowReads = false) {
        builder = std::make_unique<ReadSequenceKmerGraphBuilder>(factory, list, k, startAtExisting, false, 0,
                                                                 capacity, allowRef, allowReads);
        return *builder;
    }
    // Vertices carrying the k-mer, in vertex-list order.
    std::vector<Vertex> vertices(const std::string& kmer) const {
        // The text is cut by length because a k-mer's bases point into a longer sequence and do
        // not end after k characters.
        std::vector<Vertex> out;
        for (auto& n : graph->vertices())
            if (std::string(n.value.kmer->bases, n.value.kmer->length) == kmer)
                out.push_back(const_cast<SeqKmerGraph::VertexNode*>(&n));
        return out;
    }
    // For k-mers expected on exactly one vertex. With none it records a failure and returns null;
    // with several it records a failure and returns the first.
    Vertex vertex(const std::string& kmer) const {
        auto v = vertices(kmer);
        EXPECT_EQ(v.size(), 1u) << kmer;
        return v.empty() ? nullptr : v[0];
    }
    // Returns null when the two vertices are not joined, so a test that dereferences the result
    // directly relies on the edge being there.
    const MultiSampleEdge* edge(const std::string& a, const std::string& b) const {
        auto e = graph->findEdge(vertex(a), vertex(b));
        return e ? &e->value : nullptr;
    }
    int64_t kmerId(const std::string& kmer) {
        return factory.findKmer(kmer.c_str(), kmer.size(), kmerHash(kmer.c_str(), kmer.size()));
    }
};

TEST(KmerGraphBuilder, RefusalTable) {
    struct Row {
        std::string ref;
        std::vector<std::string> reads;
        int k;
        bool allowRef, allowReads, refused;
    };
    // Repeats count within one sequence: ACGACGT holds ACG twice, but GTT occurring in the
    // reference and in both reads of the eighth row refuses nothing. A repeat in the reference
    // needs both flags to pass, a repeat in a read just allowReads.
    const std::vector<Row> rows = {
        {"ACGACGT", {}, 3, false, false, true},   // reference repeats ACG
        {"ACGACGT", {}, 3, true, false, true},    // still counts against the reads' flag
        {"ACGACGT", {}, 3, false, true, true},
        {"ACGACGT", {}, 3, true, true, false},
        {"ACGTTG", {"CCCCA"}, 3, false, false, true},  // a read repeats CCC
        {"ACGTTG", {"CCCCA"}, 3, true, false, true},
        {"ACGTTG", {"CCCCA"}, 3, false, true, false},
        {"ACGTTG", {"ACGTT", "GTTGA"}, 3, false, false, false},
        {"ACGTTG", {"CCC"}, 3, false, false, false},  // one k-mer: nothing repeats
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        Case c;
        c.ref(rows[i].ref);
        for (auto& r : rows[i].reads) c.read(r);
        auto& b = c.make(rows[i].k, false, 1, rows[i].allowRef, rows[i].allowReads);
        c.graph = b.buildGraph(c.ids, 0);
        EXPECT_EQ(c.graph == nullptr, rows[i].refused);
        // A refused build returns null and also leaves the builder's samples empty.
        if (rows[i].refused) {
            EXPECT_TRUE(b.samples.empty());
        }
    }
}

TEST(KmerGraphBuilder, RepeatedReferenceKmerGetsAVertexPerOccurrence) {
    Case c;
    c.ref("ACGACGT");
    auto& b = c.make(3, false, 1, true, true);
    c.graph = b.buildGraph(c.ids, 0);
    ASSERT_TRUE(c.graph);
    // Five positions give five vertices (ACG, CGA, GAC, ACG, CGT), although there are four
    // distinct k-mers.
    EXPECT_EQ(c.graph->vertexCount(), 5u);
    EXPECT_EQ(c.vertices("ACG").size(), 2u);
    const int64_t acg = c.kmerId("ACG");
    EXPECT_EQ(b.nonUniqueCounts[size_t(acg)], 1);
    // A repeated k-mer has no single vertex to register, so its table slot stays null and its
    // vertices carry no mark, while the unique CGT is marked '+'.
    EXPECT_EQ(b.kmerVertices[size_t(acg)], nullptr);
    for (Vertex v : c.vertices("ACG")) EXPECT_EQ(SeqKmerGraph::value(v).mark, 0);
    EXPECT_EQ(SeqKmerGraph::value(c.vertex("CGT")).mark, '+');
}

TEST(KmerGraphBuilder, SequencesOfExactlyK) {
    Case c;
    c.ref("ACGT");
    c.read("TTGA");
    auto& b = c.make(4);
    c.graph = b.buildGraph(c.ids, 0);
    ASSERT_TRUE(c.graph);
    EXPECT_EQ(c.graph->vertexCount(), 1u);  // the read adds nothing
    // Four bases with k 4 make one k-mer, so the reference starts and ends on the same vertex and
    // has no edge.
    EXPECT_EQ(c.graph->refSource, c.graph->refSink);
    EXPECT_EQ(c.graph->refSourceKmerId, c.graph->refSinkKmerId);
    EXPECT_EQ(b.refSourceIdx, 0);
}

TEST(KmerGraphBuilder, TwoReadsOnePathPerSampleHeaps) {
    struct Row {
        std::vector<const char*> samples;  // per read
        int capacity;
        int multiplicity;
        std::vector<int64_t> heap;  // sorted
    };
    static const char* s1 = "s1";
    static const char* s2 = "s2";
    // The multiplicity is the total over all samples, while the heap keeps per-sample totals up to
    // the capacity. In the last row the two s1 reads flush as 2 and the s2 read as 1, so the total
    // is 3 and the heap is {1, 2}.
    const std::vector<Row> rows = {
        {{s1, s1}, 1, 2, {2}},
        {{s1, s2}, 1, 2, {1}},      // created 1 (flushed 1), then 1 from s2
        {{s1, s2}, 2, 2, {1, 1}},
        {{s1, s1, s2}, 2, 3, {1, 2}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        Case c;
        // The reference shares no k-mer with ACGTA, so both checked edges come from the reads
        // alone.
        c.ref("TTTGC");
        for (const char* s : rows[i].samples) c.read("ACGTA", s);
        c.graph = c.make(3, false, rows[i].capacity).buildGraph(c.ids, 0);
        ASSERT_TRUE(c.graph);
        for (auto [a, b] : std::vector<std::pair<const char*, const char*>>{{"ACG", "CGT"}, {"CGT", "GTA"}}) {
            const MultiSampleEdge* e = c.edge(a, b);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->multiplicity, rows[i].multiplicity);
            // Zero shows that the last sample was flushed too, not just those followed by another
            // sample.
            EXPECT_EQ(e->currentSampleMultiplicity, 0);
            // Sorted on a copy, because heap order is not sorted order.
            auto h = e->sampleMultiplicities;
            std::sort(h.begin(), h.end());
            EXPECT_EQ(h, rows[i].heap);
        }
    }
}

TEST(KmerGraphBuilder, CountsBackwardsFromAnExistingStart) {
    struct Row {
        bool countBackwards;
        std::vector<int> refEdges;  // multiplicities along the reference
    };
    // The read covers TTCA and TCAG, so its own path raises the last edge alone. Counting
    // backwards also raises the three edges that lead back from TTCA through GTTC and CGTT to
    // ACGT, which is k - 1 edges, and leaves GACG to ACGT at 1.
    for (const Row& row : std::vector<Row>{{true, {1, 2, 2, 2, 2}}, {false, {1, 1, 1, 1, 2}}}) {
        Case c;
        c.ref("GACGTTCAG");
        c.read("TTCAG");
        auto& b = c.make(4);
        b.countBackwards = row.countBackwards;
        c.graph = b.buildGraph(c.ids, 0);
        ASSERT_TRUE(c.graph);
        const std::vector<std::string> k = {"GACG", "ACGT", "CGTT", "GTTC", "TTCA", "TCAG"};
        for (size_t i = 0; i + 1 < k.size(); ++i) EXPECT_EQ(c.edge(k[i], k[i + 1])->multiplicity, row.refEdges[i]) << i;
    }
}

TEST(KmerGraphBuilder, CountBackwardsStopsAtBranchesUnlessAllowed) {
    for (bool through : {false, true}) {
        Case c;
        c.ref("GACGTTCAG");
        c.hap("TACGTTCAG");  // a second in-edge into ACGT
        c.read("CGTTCA");
        auto& b = c.make(4);
        b.countThroughBranches = through;
        c.graph = b.buildGraph(c.ids, 0);
        ASSERT_TRUE(c.graph);
        // The read starts at CGTT, whose one in-edge comes from ACGT (two in-edges).
        EXPECT_EQ(c.edge("ACGT", "CGTT")->multiplicity, 1 + 1000 + 1);
        // The walk back reaches ACGT, which has two in-edges. By default it stops there; with
        // countThroughBranches both in-edges gain 1.
        EXPECT_EQ(c.edge("GACG", "ACGT")->multiplicity, through ? 2 : 1);
        EXPECT_EQ(c.edge("TACG", "ACGT")->multiplicity, through ? 1001 : 1000);
    }
}

TEST(KmerGraphBuilder, GivenHaplotypeLeavesAndRejoinsTheReference) {
    Case c;
    const std::string ref = "GATTACAGGCTTCA", hap = "GATTACTGGCTTCA";
    c.ref(ref);
    c.hap(hap);
    c.graph = c.make(4).buildGraph(c.ids, 0);
    ASSERT_TRUE(c.graph);
    for (size_t i = 0; i + 4 < ref.size(); ++i) {
        const std::string a = ref.substr(i, 4), b = ref.substr(i + 1, 4);
        // An edge joins two overlapping 4-mers and so stands for five bases; it is shared when the
        // haplotype holds the same five. The sequences differ at position 6, so the reference
        // edges starting at 2 to 6 are its own and those at 0, 1, 7, 8 and 9 are shared.
        const bool shared = hap.find(ref.substr(i, 5)) != std::string::npos;
        EXPECT_EQ(c.edge(a, b)->multiplicity, shared ? 1001 : 1) << a;
        EXPECT_TRUE(c.edge(a, b)->isRef);
    }
    for (size_t i = 0; i + 4 < hap.size(); ++i) {
        if (ref.find(hap.substr(i, 5)) != std::string::npos) continue;
        const std::string a = hap.substr(i, 4), b = hap.substr(i + 1, 4);
        EXPECT_EQ(c.edge(a, b)->multiplicity, 1000) << a;
        EXPECT_FALSE(c.edge(a, b)->isRef);
    }
    // The last new edge enters the registered reference vertex.
    EXPECT_EQ(SeqKmerGraph::value(c.vertex("TGGC")).mark, '+');
    EXPECT_EQ(c.vertices("GGCT").size(), 1u);
    // One in-edge comes from AGGC on the reference and one from TGGC on the haplotype.
    EXPECT_EQ(c.graph->inDegree(c.vertex("GGCT")), 2u);
    EXPECT_FALSE(SeqKmerGraph::value(c.vertex("ACTG")).hasRefEdge);
    EXPECT_TRUE(SeqKmerGraph::value(c.vertex("ACAG")).hasRefEdge);
}

TEST(KmerGraphBuilder, ReachingTheReferenceStartMakesANewVertex) {
    Case c;
    c.ref("ACGTTCAG");
    c.read("GGACGTT");
    c.graph = c.make(4).buildGraph(c.ids, 0);
    ASSERT_TRUE(c.graph);
    // The read runs GGAC, GACG, ACGT, CGTT. Joining the reference's ACGT would give the source an
    // in-edge, so a second ACGT is made and the read rejoins at CGTT. The reference is threaded
    // first, which puts its vertex first in the list.
    auto acgt = c.vertices("ACGT");
    ASSERT_EQ(acgt.size(), 2u);
    EXPECT_EQ(acgt[0], c.graph->refSource);
    EXPECT_EQ(c.graph->inDegree(acgt[0]), 0u);
    EXPECT_EQ(c.graph->inDegree(acgt[1]), 1u);
    EXPECT_EQ(c.graph->findEdge(acgt[1], c.vertex("CGTT"))->value.multiplicity, 1);
    // The read ends at CGTT, so this edge keeps the reference's count alone.
    EXPECT_EQ(c.edge("CGTT", "GTTC")->multiplicity, 1);
}

TEST(KmerGraphBuilder, StartAtExistingVertex) {
    for (bool atExisting : {false, true}) {
        Case c;
        c.ref("ACGTTCAG");
        c.read("GGGTTCAG");  // GGGT, GGTT new; GTTC on the reference
        c.graph = c.make(4, atExisting).buildGraph(c.ids, 0);
        ASSERT_TRUE(c.graph);
        // When reads must start at an existing vertex, GGGT and GGTT are skipped and threading
        // begins at GTTC. The shared edge below is counted in both modes.
        EXPECT_EQ(c.vertices("GGGT").size(), atExisting ? 0u : 1u);
        EXPECT_EQ(c.edge("GTTC", "TTCA")->multiplicity, 2);
    }
}

TEST(KmerGraphBuilder, ThreadingGraphHasOneVertexPerKmer) {
    Case c;
    c.ref("ACGACGTT");
    c.read("CGACGAC");
    c.read("GGACGTT", "s2");
    // Repeats are not allowed here, yet buildThreadingGraph returns a graph for sequences that
    // repeat k-mers.
    auto& b = c.make(3);
    c.graph = b.buildThreadingGraph(c.ids, 0);
    ASSERT_TRUE(c.graph);
    std::set<std::string> kmers;
    for (const std::string& s : {std::string("ACGACGTT"), std::string("CGACGAC"), std::string("GGACGTT")})
        for (size_t i = 0; i + 3 <= s.size(); ++i) kmers.insert(s.substr(i, 3));
    EXPECT_EQ(c.graph->vertexCount(), kmers.size());
    for (const auto& km : kmers) EXPECT_EQ(SeqKmerGraph::value(c.vertex(km)).mark, '+');
    EXPECT_EQ(c.edge("ACG", "CGA")->multiplicity, 1 + 1);
    // The reference passes CGA to GAC once and CGACGAC passes it twice, which gives 3.
    EXPECT_EQ(c.edge("CGA", "GAC")->multiplicity, 1 + 2);
    // Backward counting is on by default, as the branch test relies on; buildThreadingGraph leaves
    // it off in the builder.
    EXPECT_FALSE(b.countBackwards);
    EXPECT_TRUE(b.mergeIntoExisting);
    std::vector<Vertex> table;
    b.mapKmersToVertices(*c.graph, table);
    // The table is indexed by k-mer id, so it has one slot for each k-mer in the factory.
    ASSERT_EQ(table.size(), c.factory.kmerCount());
    for (const auto& km : kmers) EXPECT_EQ(table[size_t(c.kmerId(km))], c.vertex(km));
}

TEST(KmerGraphBuilder, DebugDumpAfterEverySequence) {
    Case c;
    c.ref("ACGTT");
    c.read("CGTTA");
    auto& b = c.make(3);
    testing::internal::CaptureStderr();
    c.graph = b.buildGraph(c.ids, 0x20);
    const std::string err = testing::internal::GetCapturedStderr();
    // The name is built from k, a running counter, the sample, the sequence name and its range: 3,
    // 0, the unnamed sample, ref, 0 and 5. The text goes to stderr, and dotCounter ends at 2 after
    // two sequences.
    EXPECT_NE(err.find("threading_3.0.XXX_UNNAMED_XXX.ref_0_5.dot\ndigraph assemblyGraphs {\n"), std::string::npos);
    EXPECT_NE(err.find("threading_3.1.s1.read_0_5.dot\ndigraph"), std::string::npos);
    EXPECT_EQ(b.dotCounter, 2);
    EXPECT_TRUE(b.threadingDone);
}

TEST(KmerGraphBuilder, CollectOccurrencesAndToString) {
    Case c;
    c.ref("ACGTT");
    c.read("CGTTA");
    auto& b = c.make(3);
    EXPECT_EQ(b.toString(), "ReadThreadingAssembler{kmerSize=3}");
    // Maps a k-mer id to a node index, with -1 for k-mers that are not collected, here ACG and
    // TTA.
    std::vector<int32_t> node(c.factory.kmerCount(), -1);
    node[size_t(c.kmerId("CGT"))] = 0;
    node[size_t(c.kmerId("GTT"))] = 1;
    std::vector<std::vector<KmerOccurrence>> buckets(4);
    // Reference occurrences go to the bucket of their node and read occurrences to node + 2. CGT,
    // node 0, is at position 1 in the reference (bucket 0) and at 0 in the read (bucket 2); the
    // read's GTT at position 1 lands in bucket 3.
    b.collectKmerOccurrences(node.data(), buckets, 2);
    EXPECT_EQ(buckets[0].size(), 1u);
    EXPECT_EQ(buckets[0][0].position, 1);
    EXPECT_EQ(buckets[2].size(), 1u);
    EXPECT_EQ(buckets[2][0].position, 0);
    EXPECT_EQ(buckets[3][0].position, 1);
}

TEST(KmerGraphBuilderDeath, Assertions) {
    Case c;
    c.ref("ACGTT");
    // EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run.
    EXPECT_DEATH(c.make(0), "kmerSize >= 1");
    Case d;
    d.ref("ACGTT");
    d.ref("ACGTT");  // a second reference
    EXPECT_DEATH(d.make(3).buildThreadingGraph(d.ids, 0), "refSourceIdx == -1");
}

}  // namespace
