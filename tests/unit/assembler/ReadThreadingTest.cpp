// The read-threading assembler: k-mer graph checks, chain pruning (fixed and
// adaptive), conversion to a sequence graph, sequence-graph cleanup and the
// k-mer loop with its statuses and haplotypes.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/graph/KmerGraphPasses.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"
#include "AssemblyRegion.h"
#include "algo/assembler/graph/SeqGraphCleanup.h"

using namespace GRAPH;
using asmtest::makeRef;
using asmtest::randomBases;
using asmtest::Region;

namespace {

// A hand-made k-mer graph: "ACG>CGT:3:r" adds the edge with multiplicity 3
// (r: reference); a vertex is made on first mention.
struct KGraph {
    // Declared ahead of g, whose initializer takes ids: members are built in declaration order, so
    // moving ids below g would pass an object that is not built yet.
    IdFactory ids;
    // Each Kmer points into a string kept here, and each vertex points to a Kmer in kmers.
    // Appending to a deque leaves its existing elements where they are. In a vector, growth would
    // move the strings and k-mers and leave those pointers dangling.
    std::deque<std::string> store;
    std::deque<Kmer> kmers;
    SeqKmerGraph g{3, ids, 1};
    // Handles by k-mer text. Pruning does not touch this map, so after a pass it can still hold
    // handles of vertices that have left the graph.
    std::map<std::string, Vertex> byName;

    // Returns the vertex already made for k, or makes one. The text is stored first and the Kmer
    // second, because each step takes the address of what the step before it stored.
    Vertex v(const std::string& k) {
        auto it = byName.find(k);
        if (it != byName.end()) return it->second;
        store.push_back(k);
        kmers.push_back({k.size(), store.back().c_str(), 0});
        MultiSampleKmerVertex x;
        x.kmer = &kmers.back();
        x.id = ids.nextId();
        return byName[k] = g.addVertex(x);
    }
    SeqKmerGraph::Edge e(const std::string& a, const std::string& b, int m, bool ref = false) {
        MultiSampleEdge x;
        x.init(ref, size_t(m), 1);
        // Made in its own statement because C++ does not fix the order in which arguments are
        // evaluated. This way a is created before b, and tests that compare chains or vertices by
        // position get the same order with any compiler.
        const Vertex from = v(a);
        return g.addEdge(from, v(b), x);
    }
    // Searches the live vertices of the graph instead of byName, so it turns false once a pass has
    // removed the vertex. Bases and length are compared as text, not by pointer.
    bool has(const std::string& k) const {
        for (const auto& n : g.vertices())
            if (std::string(n.value.kmer->bases, n.value.kmer->length) == k) return true;
        return false;
    }
};

// The length is passed explicitly, so the text does not depend on a terminating zero after the
// bases.
std::string kmerText(Vertex v) {
    const Kmer* k = SeqKmerGraph::value(v).kmer;
    return std::string(k->bases, k->length);
}

TEST(KmerGraphPasses, CycleCheck) {
    {
        KGraph k;
        k.e("AAC", "ACG", 1);
        k.e("ACG", "CGT", 1);
        k.e("AAC", "CGT", 1);
        // CGT is reached both directly and through ACG. Meeting a vertex a second time is not a
        // cycle unless the walk is still below that vertex.
        EXPECT_FALSE(hasCycle(k.g));
    }
    {
        KGraph k;  // self-loop
        k.e("AAC", "ACG", 1);
        k.e("ACG", "ACG", 1);
        EXPECT_TRUE(hasCycle(k.g));
    }
    {
        KGraph k;  // a cycle that no vertex without in-edges reaches
        k.e("AAC", "ACG", 1);
        k.e("TTT", "TTG", 1);
        k.e("TTG", "TGT", 1);
        k.e("TGT", "TTG", 1);
        EXPECT_TRUE(hasCycle(k.g));
    }
}

// A chain runs on through vertices with one edge in and one out, and ends where paths merge. ACG
// therefore closes two chains and opens a third: AAA to ACG, TTA to ACG, ACG to GTT.
TEST(KmerGraphPasses, ChainsEndAtMergingVertex) {
    KGraph k;
    k.e("AAA", "AAC", 1);
    k.e("AAC", "ACG", 1);
    k.e("TTA", "ACG", 1);  // ACG has two in-edges
    k.e("ACG", "CGT", 1);
    k.e("CGT", "GTT", 1);
    // The checks below go by index, so they also fix the order: the chains from the two sources,
    // in the order these were added, then the one that starts at the merge.
    auto chains = collectChains(k.g);
    ASSERT_EQ(chains.size(), 3u);
    EXPECT_EQ(kmerText(chains[0]->first), "AAA");
    EXPECT_EQ(kmerText(chains[0]->last), "ACG");
    EXPECT_EQ(chains[0]->edges.size(), 2u);
    EXPECT_EQ(kmerText(chains[1]->first), "TTA");
    EXPECT_EQ(kmerText(chains[1]->last), "ACG");
    EXPECT_EQ(kmerText(chains[2]->first), "ACG");
    EXPECT_EQ(kmerText(chains[2]->last), "GTT");
    EXPECT_EQ(chains[2]->edges.size(), 2u);
}

TEST(KmerGraphPasses, PruneLowWeightChains) {
    KGraph k;
    k.e("R00", "R01", 1, true);  // reference chain of weight 1 stays
    k.e("R01", "R02", 1, true);
    k.e("R02", "R03", 1, true);
    k.e("R01", "X01", 1);  // all weight 1: removed with its vertices
    k.e("X01", "X02", 1);
    k.e("X02", "R03", 1);
    k.e("R01", "Y01", 1);  // one edge of weight 2: stays whole
    k.e("Y01", "R03", 2);
    // With a threshold of 2, a chain goes when none of its edges reaches 2 and it holds no
    // reference edge. Y survives through its second edge, although its first has weight 1.
    pruneLowWeightChains(k.g, 2);
    EXPECT_TRUE(k.has("R00") && k.has("R01") && k.has("R02") && k.has("R03"));
    EXPECT_FALSE(k.has("X01"));
    EXPECT_FALSE(k.has("X02"));
    EXPECT_TRUE(k.has("Y01"));
    // Eight edges were added and the X chain took three with it, which leaves three on the
    // reference and two through Y.
    EXPECT_EQ(k.g.edgeCount(), 5u);
}

// R -> S, then three branches out of S of weights 10, 5 and 3.
struct Star : KGraph {
    // A value of 0 or more replaces the weight 3 of the GGG branch, while -1 keeps it. Zero must
    // stay usable as a weight because the rate 0 row asks for it. With the default, the branches
    // add up to the 18 that enter S.
    Star(int zeroBranch = -1) {
        e("RRR", "SSS", 18, true);
        e("SSS", "AAA", 10, true);
        e("SSS", "CCC", 5);
        e("SSS", "GGG", zeroBranch >= 0 ? zeroBranch : 3);
    }
};

// Runs the search for error chains on the star with different limits and rates. The result lists
// the chains the search did not take, so an empty list means that each chain was accepted. RRR>SSS
// is in none of the lists.
TEST(KmerGraphPasses, ErrorChainsTable) {
    struct Row {
        const char* what;
        int zeroBranch;
        int maxVars;
        double rate;
        std::vector<std::string> errorFirstsLasts;  // "first>last"
    };
    // Lists are compared in order, so expected chains stand in the order in which Star adds the
    // branches: AAA, CCC, GGG. For rate 0.9 the Phred value is about 0.46, which rounds to 0, and
    // Phred 0 means p = 1.
    const std::vector<Row> rows = {
        {"all branches supported", -1, 100, 0.001, {}},
        // the second branch out of S is still taken, then the search stops
        {"maxVars 0", -1, 0, 0.001, {"SSS>GGG"}},
        // rate 0: a branch of weight 0 has undefined odds and is never taken
        {"rate 0", 0, 100, 0.0, {"SSS>GGG"}},
        // a rate that rounds to p = 1 fails every threshold: only the seed is taken
        {"rate 1", -1, 100, 0.9, {"SSS>AAA", "SSS>CCC", "SSS>GGG"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Star s(r.zeroBranch);
        // The errors are read as plain pointers to chains, so the collection is kept in a variable
        // that lives until the loop below is done.
        auto chains = collectChains(s.g);
        auto errors = findErrorChains(chains, r.maxVars, r.rate, 1.0, 4.0);
        std::vector<std::string> got;
        for (const Chain* c : errors) got.push_back(kmerText(c->first) + ">" + kmerText(c->last));
        EXPECT_EQ(got, r.errorFirstsLasts);
    }
}

TEST(KmerGraphPasses, AdaptivePruningRemovesErrorBranch) {
    KGraph k;
    // reference with a well supported SNP bubble and a single-read error
    k.e("R00", "R01", 30, true);
    k.e("R01", "R02", 15, true);
    k.e("R02", "R03", 30, true);
    k.e("R01", "S01", 15);
    k.e("S01", "R03", 15);
    k.e("R03", "R04", 29, true);
    k.e("R03", "E01", 1);
    k.e("E01", "E02", 1);
    // At R01 the weight 30 splits evenly, 15 against 15, and both sides stay. At R03 it splits 29
    // against 1, and the single-read side goes together with E01 and E02.
    pruneAdaptively(k.g, 100, 0.001, 1.0, 4.0);
    EXPECT_TRUE(k.has("S01"));
    EXPECT_FALSE(k.has("E01"));
    EXPECT_FALSE(k.has("E02"));
    EXPECT_TRUE(k.has("R04"));
}

// A vertex without in-edges keeps its whole k-mer and the others give just their last base, so
// ACG, CGT, GTA become ACG, T, A. Joined along the path they spell ACGTA.
TEST(KmerGraphPasses, ConversionToSequenceGraph) {
    KGraph k;
    k.e("ACG", "CGT", 3, true);
    k.e("CGT", "GTA", 2);
    k.e("CGT", "GTA", 1, true);  // a second edge between the same pair merges
    // A separate factory from the one in k, so the final peek counts just the ids that the three
    // converted vertices used.
    IdFactory ids;
    auto sg = toSeqStringGraph(k.g, ids);
    ASSERT_EQ(sg->vertexCount(), 3u);
    std::vector<std::string> seqs;
    for (const auto& n : sg->vertices()) seqs.push_back(n.value.sequence);
    EXPECT_EQ(seqs, (std::vector<std::string>{"ACG", "T", "A"}));
    ASSERT_EQ(sg->edgeCount(), 2u);
    const auto& last = sg->edges().back();
    // The parallel edges of weights 2 and 1 add up to 3, and the merged edge is a reference edge
    // because one of the two was.
    EXPECT_EQ(last.value.multiplicity, 3);
    EXPECT_TRUE(last.value.isRef);
    EXPECT_EQ(sg->kmerSize, 3);
    EXPECT_EQ(ids.peek(), 3);
}

// A hand-made sequence graph: "A>B:3:r".
struct SGraph {
    IdFactory ids;
    SeqStringGraph g{3, ids};
    // The sequence is the key, so this helper cannot make two vertices with the same sequence.
    std::map<std::string, Vertex> byName;
    Vertex v(const std::string& s) {
        auto it = byName.find(s);
        return it != byName.end() ? it->second : (byName[s] = addSeqVertex(g, s));
    }
    // Naming the same pair again goes through addOrMergeEdge, unlike KGraph::e, which adds a
    // parallel edge. The first vertex is again made in its own statement to fix the vertex order.
    void e(const std::string& a, const std::string& b, int m, bool ref = false) {
        const Vertex from = v(a);
        addOrMergeEdge(g, from, v(b), m, ref);
    }
    std::vector<std::string> seqs() const {
        std::vector<std::string> out;
        for (const auto& n : g.vertices()) out.push_back(n.value.sequence);
        return out;
    }
};

TEST(SeqGraphCleanup, OrphansAndTrimming) {
    {
        SGraph s;
        s.v("AAA");
        removeSingletonOrphanVertices(s.g);
        EXPECT_EQ(s.g.vertexCount(), 1u);  // the only vertex stays
        s.v("CCC");
        // CCC has no edges either. Being the reference source is what keeps it, while AAA and GGG
        // go.
        s.g.refSource = s.v("CCC");
        s.v("GGG");
        removeSingletonOrphanVertices(s.g);
        EXPECT_EQ(s.seqs(), (std::vector<std::string>{"CCC"}));
    }
    {
        SGraph s;  // a branch into the reference source and one out of the sink
        s.e("X1", "X2", 1);
        s.e("X2", "R1", 1);
        s.e("R1", "R2", 5, true);
        s.e("R2", "R3", 5, true);
        s.e("R3", "Y1", 1);
        s.e("Y1", "Y2", 1);
        s.e("R1", "Z1", 1);  // a bubble inside stays
        s.e("Z1", "R3", 1);
        trimNonRefEnds(s.g);
        EXPECT_EQ(s.seqs(), (std::vector<std::string>{"R1", "R2", "R3", "Z1"}));
        EXPECT_EQ(s.g.edgeCount(), 4u);
    }
}

// The two passes differ in direction. The first keeps what can be reached going forward from the
// reference source, so D1 stays and U1 and U2 go. The second also drops D1, from which no path
// leads back to the reference end.
TEST(SeqGraphCleanup, RemovalOfWhatIsNotOnReference) {
    SGraph s;
    s.e("R1", "R2", 5, true);
    s.e("R2", "R3", 5, true);
    s.e("R2", "D1", 2);  // leaves the reference for good
    s.e("U1", "U2", 2);  // not connected at all
    removeUnreachableFromRefSource(s.g);
    EXPECT_EQ(s.seqs(), (std::vector<std::string>{"R1", "R2", "R3", "D1"}));
    SeqBaseGraphUtil<SeqStringVertex, SimpleEdge>::removePathsNotConnectedToRef(s.g);
    EXPECT_EQ(s.seqs(), (std::vector<std::string>{"R1", "R2", "R3"}));

    SGraph none;  // no reference edges: no source, the graph is emptied
    none.e("A", "B", 1);
    removeUnreachableFromRefSource(none.g);
    EXPECT_EQ(none.g.vertexCount(), 0u);
}

TEST(SeqGraphCleanup, CleanStatuses) {
    HCLocalAssembler a;
    {
        SGraph s;  // one reference chain zips into one vertex plus the empty end
        s.e("ACG", "T", 3, true);
        s.e("T", "A", 3, true);
        // The status is HAS_VARIATION although just the reference is left, so a caller cannot take
        // it as proof of a variant.
        EXPECT_EQ(a.cleanSequenceGraph(s.g), AssemblyResult::HAS_VARIATION);
        ASSERT_EQ(s.g.vertexCount(), 2u);
        EXPECT_EQ(s.seqs(), (std::vector<std::string>{"ACGTA", ""}));
        ASSERT_EQ(s.g.edgeCount(), 1u);
        EXPECT_EQ(s.g.edges().front().value.multiplicity, 0);
        EXPECT_TRUE(s.g.edges().front().value.isRef);
    }
    {
        SGraph s;  // no reference edge: emptied, no source left
        s.e("ACG", "T", 3);
        s.e("ACG", "C", 3);
        s.e("T", "A", 3);
        s.e("C", "A", 3);
        EXPECT_EQ(a.cleanSequenceGraph(s.g), AssemblyResult::REFERENCE_ONLY);
    }
}

// Collects the text between the tag and the end of its line, in log order: a line ending in "kmer
// 25" gives "25". Without a final newline the count becomes very large and substr cuts it at the
// end of the text. The tag has to match the assembler's message exactly, or the list comes back
// empty.
std::vector<std::string> triedSizes(const std::string& err) {
    std::vector<std::string> out;
    const std::string tag = "Try to create graph for kmer ";
    for (size_t p = err.find(tag); p != std::string::npos; p = err.find(tag, p + 1)) {
        const size_t e = err.find('\n', p);
        out.push_back(err.substr(p + tag.size(), e - p - tag.size()));
    }
    return out;
}

TEST(HCLocalAssembler, RecoversHetSnpAndInsertion) {
    const std::string ref = randomBases(120, 7);
    std::string snp = ref;
    // Picks C for an A and A for anything else, so the base at 50 differs from the reference
    // whatever the random sequence holds.
    snp[50] = snp[50] == 'A' ? 'C' : 'A';
    std::string ins = ref.substr(0, 80) + "TTGCA" + ref.substr(80);
    for (const auto& alt : {snp, ins}) {
        SCOPED_TRACE(alt);
        Region r(ref);
        // Both sequences are tiled with the same arguments, which gives the variant about the same
        // support as the reference.
        r.tile(ref, 60, 3, 3);
        r.tile(alt, 60, 3, 3);
        // The assembler gets a pointer to this vector, so it is declared first and outlives the
        // assembler.
        const std::vector<int> sizes{10, 25};
        HCLocalAssembler a;
        a.kmerSizes = &sizes;
        AssemblyResultSet result;
        const Haplotype h = makeRef(ref);
        a.runLocalAssembly_(r.list, h, result);
        ASSERT_EQ(result.haplotypes().size(), 2u);
        EXPECT_TRUE(result.haplotypes()[0]->isRef);
        const Haplotype* got = result.haplotypes()[1];
        EXPECT_EQ(std::string(got->bases, got->length), alt);
        // The cigar must cover 120 reference bases for both variants. The insertion haplotype is
        // 125 bases long, but its five extra bases use up no reference.
        EXPECT_EQ(got->cigar.getReferenceLength(), int(ref.size()));
        EXPECT_EQ(got->loc.start, 100);
    }
}

// Follows which k-mer sizes are tried. A size fails while a k-mer can recur inside the repeated
// unit: with a 30-base unit, 10 and 25 fail and 35 works. Extra sizes go up in tens from the
// largest given one, so a 40-base unit needs 25, 35, 45, and a limit of 40 stops after 35.
TEST(HCLocalAssembler, KmerLoopTable) {
    const std::string unique = randomBases(120, 11);
    const std::string unit30 = randomBases(30, 12), unit40 = randomBases(40, 13);
    struct Row {
        const char* what;
        std::string ref;
        bool fixed;
        int limit;
        std::vector<std::string> tried;
    };
    const std::vector<Row> rows = {
        {"short reference: 25 fails, no extra size", unique.substr(0, 20), false, -1, {"10", "25"}},
        {"repeated 30-base unit: extra size 35 works", unique.substr(0, 30) + unit30 + unit30 + unique.substr(30, 30),
         false, -1, {"10", "25", "35"}},
        {"fixed sizes: no extra size", unique.substr(0, 30) + unit30 + unit30 + unique.substr(30, 30), true, -1,
         {"10", "25"}},
        {"limit 40: 35 is the last", unique.substr(0, 30) + unit40 + unit40 + unique.substr(30, 30), false, 40,
         {"10", "25", "35"}},
        {"no limit: up to 85", unique.substr(0, 30) + unit40 + unit40 + unique.substr(30, 30), false, -1,
         {"10", "25", "35", "45"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Region r(row.ref);
        // Capped at the reference length, which is 20 in the first row, so that the tiles fit into
        // the short reference.
        r.tile(row.ref, std::min<int>(100, int(row.ref.size())), 2, 2);
        const std::vector<int> sizes{10, 25};
        HCLocalAssembler a;
        a.kmerSizes = &sizes;
        a.fixedKmerSizes = row.fixed;
        a.kmerSizeLimit = row.limit;
        a.debugFlags = 4;
        a.debug = false;
        AssemblyResultSet result;
        const Haplotype h = makeRef(row.ref);
        // GoogleTest allows one stderr capture at a time. The capture has to be closed by
        // GetCapturedStderr before the next row opens another.
        testing::internal::CaptureStderr();
        a.runLocalAssembly_(r.list, h, result);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(triedSizes(err), row.tried);
        // Holds also for rows in which no size works, since the reference haplotype is still in
        // the result.
        EXPECT_GE(result.haplotypes().size(), 1u);
    }
}

// An empty reference has no k-mers at any size. The run must still return normally, with one
// haplotype in the result.
TEST(HCLocalAssembler, ZeroLengthReferenceKeepsOnlyReference) {
    Region r("");
    const std::vector<int> sizes{10, 25};
    HCLocalAssembler a;
    a.kmerSizes = &sizes;
    AssemblyResultSet result;
    const std::string empty;
    const Haplotype h = makeRef(empty);
    a.runLocalAssembly_(r.list, h, result);
    EXPECT_EQ(result.haplotypes().size(), 1u);
}

TEST(HCLocalAssembler, ToString) {
    const std::vector<int> sizes{10, 25};
    HCLocalAssembler a;
    a.kmerSizes = &sizes;
    // Compared as exact text, including the space that follows each size.
    EXPECT_EQ(a.toString(), "ReadThreadingAssembler{kmerSizes=[10 25 }");
}

}  // namespace
