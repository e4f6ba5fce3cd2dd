// Dangling chain recovery on hand-built k-mer graphs: the merge rules on
// records, the existing-edge case, and walks that must end on cycles.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/graph/SeqKmerGraphUtil.h"

using namespace GRAPH;

namespace {

// Builds small k-mer graphs from plain sequences for the tests of dangling chain recovery. The
// function thread cuts a sequence into k-mers, gets a vertex for each and joins neighbours through
// the merger's own addEdgeOnce. Equal k-mers share one vertex, so sequences that overlap become
// branches, and a sequence that repeats a k-mer becomes a cycle. Tests then either hand the merger
// a filled record or let it walk the graph itself.
struct Fixture {
    explicit Fixture(int k) : graph(k, ids, 1) {}

    // The vertex of a k-mer, made on first use.
    Vertex vertex(const std::string& kmer) {
        // The lookup inserts an empty handle for a new k-mer, and v refers to that map entry. The
        // assignment below fills it, so the next call finds the vertex.
        Vertex& v = byKmer[kmer];
        if (!v) {
            // The factory takes over a copy of the text. The stored k-mer can then point to these
            // bases after the argument is gone.
            const char* bases = factory.keepSequence(std::make_unique<std::string>(kmer));
            const uint32_t id = factory.getOrAddKmer(bases, kmer.size(), kmerHash(bases, kmer.size()));
            MultiSampleKmerVertex value;
            value.kmer = factory.kmer(id);
            value.id = ids.nextId();
            value.kmerId = int32_t(id);
            v = graph.addVertex(value);
        }
        return v;
    }
    // Threads the k-mers of seq with edges of the given kind and count.
    std::vector<Vertex> thread(const std::string& seq, bool isRef, int count = 1) {
        const size_t k = size_t(graph.kmerSize);
        std::vector<Vertex> path;
        // Gives size - k + 1 vertices, so ACGTT with k 3 yields ACG, CGT, GTT. Adding on the left
        // avoids an unsigned underflow when seq is shorter than k; the path is then empty.
        for (size_t i = 0; i + k <= seq.size(); ++i) path.push_back(vertex(seq.substr(i, k)));
        for (size_t i = 0; i + 1 < path.size(); ++i) {
            MultiSampleEdge proto;
            proto.init(isRef, size_t(count), 1);
            // An edge that exists keeps its count and kind. Thread the reference first, because a
            // later pass over the same k-mers does not turn a plain edge into a reference edge.
            SeqKmerGraphDanglingChainMerger::addEdgeOnce(graph, path[i], path[i + 1], proto);
        }
        return path;
    }

    // Stands before graph because the constructor passes ids to it, and members are built in
    // declaration order.
    IdFactory ids;
    KMerFactory factory;
    SeqKmerGraph graph;
    std::map<std::string, Vertex> byKmer;
};

}  // namespace

// The two flags ask that the first or the last element be an M. So 3M2I passes when just the first
// must match and fails when the last must. An empty cigar is refused, and so are the rows with
// four and five elements, while three elements pass.
TEST(DanglingChain, MergeableCigars) {
    struct Row {
        const char* cigar;
        bool first, last, want;
    } rows[] = {
        {"", false, false, false},        {"10M", false, true, true},     {"5M2I3M", false, true, true},
        {"3M", false, true, true},        {"5M1I3M1D2M", false, true, false}, {"2M1I2M1D", false, false, false},
        {"3M2I", false, true, false},     {"2I3M", true, false, false},   {"3M2I", true, false, true},
        {"3M1D2M", true, true, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(SeqKmerGraphDanglingChainMerger::isMergeableCigar(Cigar(r.cigar), r.first, r.last), r.want)
            << r.cigar << " " << r.first << r.last;
}

TEST(DanglingChain, AddEdgeOnceKeepsAnExistingEdge) {
    Fixture fx(3);
    auto ref = fx.thread("ACGTT", true, 4);
    Vertex extra = fx.vertex("TTA");
    const SeqKmerGraph::Edge old = fx.graph.findEdge(ref[0], ref[1]);
    auto proto = fx.graph.createEdge(false, 1);
    // The offered edge is plain with count 1, the existing one is reference with count 4. The old
    // edge must come back unchanged, with nothing added to its count.
    EXPECT_EQ(SeqKmerGraphDanglingChainMerger::addEdgeOnce(fx.graph, ref[0], ref[1], *proto), old);
    EXPECT_EQ(old->value.multiplicity, 4);
    EXPECT_TRUE(old->value.isRef);
    // Checked before the next step, so the flag seen at the end can be traced to the new reference
    // edge.
    EXPECT_FALSE(SeqKmerGraph::value(extra).hasRefEdge);
    MultiSampleEdge refProto;
    refProto.init(true, 2, 1);
    SeqKmerGraph::Edge added = SeqKmerGraphDanglingChainMerger::addEdgeOnce(fx.graph, ref[2], extra, refProto);
    EXPECT_EQ(added->value.multiplicity, 2);
    EXPECT_EQ(added->value.pruningMultiplicity(), 2);
    EXPECT_TRUE(SeqKmerGraph::value(extra).hasRefEdge);
}

// In the first row CTTC is compared with CGTC, the reference bases that 4M covers. The shared
// suffix TC has length 2, so the closing edge leaves alt[4 - 2 - 1] = ACT and enters ref[4 - 2] =
// CGT. Rows share one graph, and the second row relies on the edge made by the first.
TEST(DanglingChain, MergeTailJoinRules) {
    // Reference AACGTCA; the chain AAC -> ACT -> CTT -> TTC carries G>T.
    Fixture fx(3);
    auto ref = fx.thread("AACGTCA", true);
    auto alt = fx.thread("AACTTC", false);
    SeqKmerGraphDanglingChainMerger m(-1, fx.factory, fx.graph);
    struct Row {
        const char* what;
        const char* cigar;
        const char* altBases;
        int altIndex, refIndex;  // the closing edge; -1: none
    } rows[] = {
        {"two shared bases", "4M", "CTTC", 1, 2},
        {"again: the edge exists", "4M", "CTTC", 1, 2},
        {"no shared suffix", "4M", "CTTG", -1, -1},
        {"would close onto the branch", "3I1M", "CTTC", -1, -1},
        {"a leading D moves the join", "1D3M", "GTC", 0, 2},
    };
    for (const Row& r : rows) {
        SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper rec;
        rec.refPath = ref;
        rec.altPath = alt;
        rec.refBases = "CGTCA";
        rec.altBases = r.altBases;
        rec.cigar = Cigar(r.cigar);
        const size_t edges = fx.graph.edgeCount();
        // Looked up before the merge, since afterwards the edge exists in both cases. The test for
        // -1 comes first because the cast would turn it into a huge index.
        const bool existed = r.altIndex >= 0 && fx.graph.findEdge(alt[size_t(r.altIndex)], ref[size_t(r.refIndex)]);
        // An edge that is already there still counts as a successful merge and returns 1. The edge
        // count below tells the two cases apart.
        EXPECT_EQ(m.mergeDanglingTail(rec), r.altIndex >= 0 ? 1 : 0) << r.what;
        EXPECT_EQ(fx.graph.edgeCount(), edges + (r.altIndex >= 0 && !existed ? 1 : 0)) << r.what;
        if (r.altIndex < 0) continue;
        SeqKmerGraph::Edge e = fx.graph.findEdge(alt[size_t(r.altIndex)], ref[size_t(r.refIndex)]);
        ASSERT_NE(e, nullptr) << r.what;
        EXPECT_EQ(e->value.multiplicity, 1) << r.what;
        EXPECT_FALSE(e->value.isRef) << r.what;
    }
}

TEST(DanglingChain, HeadMismatchAllowanceFollowsTheFirstElement) {
    // k 10 and a first element of 25 bases allow two mismatches.
    Fixture fx(10);
    std::string refSeq(40, 'A');
    // The pattern repeats every 12 bases, as 12 steps add 84 + 4 = 88, a multiple of 4. The 31
    // entries of ref therefore go over the same vertices more than once.
    for (size_t i = 0; i < refSeq.size(); ++i) refSeq[i] = "ACGT"[(i * 7 + i / 3) % 4];
    auto ref = fx.thread(refSeq, true);
    SeqKmerGraphDanglingChainMerger m(-1, fx.factory, fx.graph);
    for (int mismatches : {0, 1, 2, 3}) {
        SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper rec;
        // Head records list their paths backwards, from the reference end towards the start, hence
        // the reversed copy.
        rec.refPath = std::vector<Vertex>(ref.rbegin(), ref.rend());
        rec.altPath = std::vector<Vertex>(rec.refPath.begin(), rec.refPath.begin() + 26);
        rec.refBases = std::string(30, 'C');
        rec.altBases = rec.refBases;
        // Places the mismatches at 5, 9 and 13, all inside the 25 bases that the cigar covers.
        for (int i = 0; i < mismatches; ++i) rec.altBases[size_t(5 + 4 * i)] = 'G';
        rec.cigar = Cigar("25M");
        // The allowance is 25 / 10 = 2 in whole numbers, so three mismatches are refused. Zero is
        // refused as well, because without a mismatch there is no point at which to join.
        const bool want = mismatches >= 1 && mismatches <= 2;
        EXPECT_EQ(m.mergeDanglingHead(rec), want ? 1 : 0) << mismatches;
    }
}

TEST(DanglingChain, WalksStopOnCycles) {
    Fixture fx(3);
    // The reference comes round onto itself: TTT -> ... -> CCC -> ... -> TTT.
    auto ref = fx.thread("TTTCCCTTT", true);
    // Set by hand because TTT is both the first and the last k-mer. It has an in-edge and an
    // out-edge, so its degrees do not mark it as an end.
    fx.graph.refSource = ref.front();
    fx.graph.refSink = ref.back();
    fx.thread("CCCA", false);   // a tail off the cycle: the walk down comes round
    fx.thread("AGCCC", false);  // a head into the cycle: the walk up comes round
    // A head running into a loop of single out-edges that never meets the reference.
    fx.thread("GGGTA", false);
    fx.thread("GTACGTA", false);
    const size_t vertices = fx.graph.vertexCount();
    SeqKmerGraphDanglingChainMerger m(-1, fx.factory, fx.graph);
    m.recoverDanglingTails(1, 0);
    m.recoverDanglingHeads(1, 0);
    // The main check is that both calls return at all. The count adds that recovery removed no
    // vertices.
    EXPECT_GE(fx.graph.vertexCount(), vertices);
}

// One k-mer makes a vertex without edges that is source and sink at once. Both recoveries must
// return without adding anything.
TEST(DanglingChain, OneVertexGraphIsLeftAlone) {
    Fixture fx(4);
    fx.thread("ACGT", true);
    SeqKmerGraphDanglingChainMerger m(-1, fx.factory, fx.graph);
    EXPECT_EQ(m.referenceSource(), m.referenceSink());
    m.recoverDanglingTails(1, 0);
    m.recoverDanglingHeads(1, 0);
    EXPECT_EQ(fx.graph.vertexCount(), 1u);
    EXPECT_EQ(fx.graph.edgeCount(), 0u);
}
