// The k-mer store (ids, records, the transition cache, lookups), the
// per-sample edge multiplicities, the graph's orders and removal, and the dot
// text of a k-mer graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/graph/KMerFactory.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"
#include "algo/assembler/graph/SeqKmerGraph.h"

using GRAPH::MultiSampleEdge;
using GRAPH::ReadSequence;
using GRAPH::SeqKmerGraph;

namespace {

// Checks the k-mer store on its own, then the per-sample edge counts, then small graphs built by
// hand from the store's records. The store tests turn a string into a ReadSequence, pass it to
// kmerize and compare the returned ids, which also index the records. Neither the ReadSequence nor
// a k-mer record owns its bases, so the string must be a named object that outlives the factory's
// use of it. SmallGraph follows the same path and keeps its vertices by position for the graph
// tests.
ReadSequence seqOf(const std::string& s, bool isRef = false, int start = 0) {
    ReadSequence r;
    r.name = "r";
    r.bases = s.c_str();
    r.start = start;
    r.stop = int32_t(s.size());
    r.count = 1;
    r.isRef = isRef;
    return r;
}

// Uses the stored length, since the bases run on into the rest of the sequence.
std::string kmerText(const KMerFactory& f, uint64_t id) {
    return std::string(f.kmer(id)->bases, f.kmer(id)->length);
}

TEST(KmerHash, PolynomialOverUnsignedBytes) {
    EXPECT_EQ(kmerHash("A", 1), uint64_t('A'));
    EXPECT_EQ(kmerHash("AC", 2), uint64_t('A') * 33 + 'C');
    // A byte of 0xff must count as 255 even where char is signed; the hash is then 255 * 33 + 65 =
    // 8480.
    const char hi[] = {char(0xff), 'A'};
    EXPECT_EQ(kmerHash(hi, 2), uint64_t(255) * 33 + 'A');
}

// The reads go through one factory in order; ids holds the expected ids of each read and distinct
// the number of records afterwards.
struct KmerizeCase {
    std::vector<std::string> reads;
    int k;
    std::vector<std::vector<uint64_t>> ids;
    uint64_t distinct;
};

TEST(KMerFactory, KmerizeTable) {
    const std::vector<KmerizeCase> cases = {
        {{"ACG"}, 3, {{0}}, 1},                                 // stop exactly k: one id
        {{"ACGT", "CGTA"}, 3, {{0, 1}, {1, 2}}, 3},              // shared k-mer, same id
        {{"AAAA"}, 2, {{0, 0, 0}}, 1},                           // repeat within one read
        {{"ACGTN", "ACGTR"}, 4, {{0, 1}, {0, 2}}, 3},            // code-4 bytes never share a slot
        {{"ACGTA", "ACGTa"}, 4, {{0, 1}, {0, 2}}, 3},            // case matters
        {{"A"}, 1, {{0}}, 1},
        {{"ACACAC", "CACA"}, 2, {{0, 1, 0, 1, 0}, {1, 0, 1}}, 2},
    };
    // Ids follow first appearance and start at 0 in a fresh factory. In the second case ACGT gives
    // ACG 0 and CGT 1, then CGTA reuses 1 and adds GTA as 2.
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        KMerFactory f;
        for (size_t r = 0; r < cases[c].reads.size(); ++r)
            EXPECT_EQ(f.kmerize(cases[c].k, seqOf(cases[c].reads[r])), cases[c].ids[r]);
        EXPECT_EQ(f.kmerCount(), cases[c].distinct);
        // Ids have no gaps, so counting up to kmerCount visits every record.
        for (uint64_t id = 0; id < f.kmerCount(); ++id)
            EXPECT_EQ(f.kmer(id)->hash, kmerHash(f.kmer(id)->bases, size_t(cases[c].k)));
    }
}

TEST(KMerFactory, RecordPointsIntoFirstSequence) {
    KMerFactory f;
    std::string a = "TTACGT", b = "ACGTCC";
    f.kmerize(4, seqOf(a));
    auto ids = f.kmerize(4, seqOf(b));
    // TTACGT gives TTAC 0, TACG 1 and ACGT 2, so the second string's first k-mer finds id 2. Its
    // record still points into the first string, which must therefore stay alive.
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(f.kmer(2)->bases, a.c_str() + 2);
}

TEST(KMerFactory, KmerizeStartsAtZeroWhateverTheStart) {
    KMerFactory f;
    std::string a = "GGACGT";
    // Six bases with k 3 give 6 - 3 + 1 = 4 k-mers; beginning at start 3 would give one.
    EXPECT_EQ(f.kmerize(3, seqOf(a, false, 3)).size(), 4u);
}

TEST(KMerFactory, ReferenceHashesEveryStepAndFillsTheCache) {
    KMerFactory f;
    std::string ref = "ACGTTGCA", read = "ACGTTGCA";
    auto r = f.kmerize(3, seqOf(ref, true));
    for (size_t i = 1; i < r.size(); ++i) {
        // The slot is the index in ACGT of the base that extends the previous k-mer. For i = 1
        // that base is ref[3] = T, slot 3, so the entry of ACG must lead to the id of CGT.
        const int slot = int(std::string("ACGT").find(ref[i + 2]));
        EXPECT_EQ(f.entry(r[i - 1]).next[slot], int32_t(r[i]));
    }
    // The same bases as a plain read must give the same ids now that the transitions are cached.
    EXPECT_EQ(f.kmerize(3, seqOf(read)), r);
}

TEST(KMerFactory, ManyKmersCrossBlocksAndRecordsStay) {
    KMerFactory f;
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
        // A fixed seed and wrapping unsigned arithmetic give the same 5000 bases on each run.
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    auto ids = f.kmerize(12, seqOf(s));
    const Kmer* first = f.kmer(0);
    EXPECT_GT(f.kmerCount(), 600u);
    EXPECT_EQ(f.kmer(0), first);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(kmerText(f, ids[i]), s.substr(i, 12));
    // A lookup over the same bases must agree with the ids handed out on insertion, position by
    // position.
    auto looked = f.lookupKmers(12, s.c_str(), s.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(looked[i], int32_t(ids[i]));
}

TEST(KMerFactory, LookupTable) {
    KMerFactory f;
    std::string a = "ACGTAC";
    f.kmerize(3, seqOf(a));
    struct Case {
        std::string q;
        std::vector<int32_t> want;
    };
    // ACGTAC stores ACG 0, CGT 1, GTA 2 and TAC 3. In TTACG the unknown TTA gives -1 without
    // disturbing the k-mers after it, and a query shorter than k gives an empty result.
    for (const Case& c : std::vector<Case>{{"ACGTAC", {0, 1, 2, 3}},
                                           {"TTACG", {-1, 3, 0}},
                                           {"AC", {}},
                                           {"ACG", {0}}}) {
        SCOPED_TRACE(c.q);
        EXPECT_EQ(f.lookupKmers(3, c.q.c_str(), c.q.size()), c.want);
    }
    EXPECT_EQ(f.kmerCount(), 4u);  // lookups never insert
}

TEST(MultiSampleEdge, FlushKeepsLargestPerSampleTotals) {
    struct Case {
        size_t capacity;
        int create;
        std::vector<int> perSample;  // counts added before each flush
        std::vector<int64_t> heapSorted;
        int64_t pruning;
    };
    // init stores the creation count as a heap entry of its own and also starts the current sample
    // with it. In the last case init gives 2, the first flush another 2 and the later ones 0, so
    // capacity 3 keeps {0, 2, 2}. The pruning multiplicity is the smallest entry kept.
    const std::vector<Case> cases = {
        {1, 1, {0, 3, 1}, {3}, 3},        // created 1, flushed 1 then 3, then 1
        {1, 5, {0}, {5}, 5},
        {2, 1, {0, 3, 1}, {1, 3}, 1},
        {3, 2, {0, 0, 0, 0}, {0, 2, 2}, 0},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        MultiSampleEdge e;
        e.init(false, size_t(cases[c].create), cases[c].capacity);
        EXPECT_EQ(e.currentSampleMultiplicity, cases[c].create);
        for (int add : cases[c].perSample) {
            e.incrementMultiplicity(add);
            e.flushSampleMultiplicity();
            EXPECT_EQ(e.currentSampleMultiplicity, 0);
            EXPECT_LE(e.sampleMultiplicities.size(), cases[c].capacity);
        }
        auto h = e.sampleMultiplicities;
        std::sort(h.begin(), h.end());
        EXPECT_EQ(h, cases[c].heapSorted);
        EXPECT_EQ(e.pruningMultiplicity(), cases[c].pruning);
    }
}

TEST(MultiSampleEdge, MergeIntoAddsTotalAndRef) {
    MultiSampleEdge a, b;
    a.init(false, 2, 1);
    b.init(true, 5, 1);
    // The receiver is the edge that changes: a takes b's total, 2 + 5 = 7, and its reference flag,
    // while its own current-sample count stays 2.
    a.mergeInto(b);
    EXPECT_EQ(a.multiplicity, 7);
    EXPECT_TRUE(a.isRef);
    EXPECT_EQ(a.currentSampleMultiplicity, 2);
    EXPECT_EQ(a.toString(), "7");
}

TEST(MultiSampleEdgeDeath, ZeroCapacity) {
    MultiSampleEdge e;
    EXPECT_DEATH(e.init(false, 1, 0), "singleSampleCapacity > 0");
}

TEST(SeqKmerGraphDeath, KmerSizeBelowOne) {
    IdFactory ids;
    EXPECT_DEATH(SeqKmerGraph(0, ids, 1), "kmerSize >= 1");
}

// Three unconnected vertices for ACG, CGT and GTT, to which each test adds edges by index. Member
// order matters: ids is declared before g because g is constructed with it, and the k-mer records
// point into bases.
struct SmallGraph {
    std::string bases = "ACGTT";
    KMerFactory f;
    IdFactory ids;
    SeqKmerGraph g{3, ids, 1};
    std::vector<GRAPH::Vertex> v;

    SmallGraph() {
        auto k = f.kmerize(3, seqOf(bases));
        for (uint64_t id : k) {
            GRAPH::MultiSampleKmerVertex x;
            x.kmer = f.kmer(id);
            x.kmerId = int32_t(id);
            // Ids are taken in k-mer order, which gives the dot names MV_0, MV_1 and MV_2 expected
            // below.
            x.id = ids.nextId();
            v.push_back(g.addVertex(x));
        }
    }
    void edge(int a, int b, bool ref, int m) {
        g.addEdge(v[size_t(a)], v[size_t(b)], *g.createEdge(ref, m));
    }
};

TEST(SeqKmerGraph, DotText) {
    SmallGraph s;
    s.edge(0, 1, true, 3);
    s.edge(1, 2, false, 1);
    SeqKmerGraph::value(s.v[1]).mark = '+';
    std::ostringstream out;
    writeDot(s.g, out);
    // The reference edge gets a second line in red. ACG, which has no in-edge, is labelled with
    // its whole k-mer, the others with their last base, and a vertex's mark follows its label.
    EXPECT_EQ(out.str(),
              "digraph assemblyGraphs {\n"
              "\tMV_0_ACG -> MV_1_CGT [label=\"3\"];\n"
              "\tMV_0_ACG -> MV_1_CGT [color=red];\n"
              "\tMV_1_CGT -> MV_2_GTT [label=\"1\"];\n"
              "\tMV_0_ACG [label=\"ACG\",shape=box]\n"
              "\tMV_1_CGT [label=\"T+\",shape=box]\n"
              "\tMV_2_GTT [label=\"T\",shape=box]\n"
              "}\n");
}

TEST(SeqKmerGraph, DotTextWithPruneThreshold) {
    SmallGraph s;
    s.edge(0, 1, true, 3);
    s.edge(1, 2, false, 1);
    s.edge(0, 2, false, 0);
    // The edge of 3 is dotted just at threshold 4 and the edge of 1 at 2 and 4. The last argument
    // false leaves out the digraph wrapper; true with threshold 0 matches writeDot.
    for (int pf : {0, 1, 2, 4}) {
        SCOPED_TRACE(pf);
        std::ostringstream out;
        printSeqKmerGraphDot(s.g, out, pf, false);
        const std::string text = out.str();
        EXPECT_EQ(text.find("digraph"), std::string::npos);
        // Dotted: multiplicity above 0 and below the threshold; never the 0 edge.
        EXPECT_EQ(text.find("MV_0_ACG -> MV_1_CGT [style=dotted") != std::string::npos, pf > 3);
        EXPECT_EQ(text.find("MV_1_CGT -> MV_2_GTT [style=dotted") != std::string::npos, pf > 1);
        EXPECT_EQ(text.find("MV_0_ACG -> MV_2_GTT [style=dotted"), std::string::npos);
        EXPECT_NE(text.find("\tMV_0_ACG -> MV_1_CGT [color=red];\n"), std::string::npos);
    }
    std::ostringstream whole, plain;
    printSeqKmerGraphDot(s.g, whole, 0, true);
    writeDot(s.g, plain);
    EXPECT_EQ(whole.str(), plain.str());
}

TEST(SeqKmerGraph, RemoveVertexDropsItsEdgesAndKeepsOrder) {
    SmallGraph s;
    s.edge(0, 1, false, 1);
    s.edge(1, 2, false, 1);
    s.edge(0, 2, false, 1);
    s.edge(2, 0, false, 1);
    // A null vertex is refused and changes nothing.
    EXPECT_FALSE(s.g.removeVertex(nullptr));
    EXPECT_EQ(s.g.edgeCount(), 4u);
    EXPECT_TRUE(s.g.removeVertex(s.v[1]));
    EXPECT_EQ(s.g.vertexCount(), 2u);
    EXPECT_EQ(s.g.edgeCount(), 2u);
    ASSERT_EQ(s.g.outDegree(s.v[0]), 1u);
    // Removing CGT takes two of the four edges with it. The edge to GTT was second in the out-list
    // of ACG and moves up to index 0.
    EXPECT_EQ(s.g.outEdges(s.v[0])[0].other, s.v[2]);
    EXPECT_EQ(s.g.inDegree(s.v[2]), 1u);
    EXPECT_EQ(s.g.findEdge(s.v[2], s.v[0])->value.multiplicity, 1);
    EXPECT_EQ(s.g.findEdge(s.v[0], s.v[0]), nullptr);
}

}  // namespace
