// The multi-k-mer assembler: growing the k-mer path graph by one base over
// hand-made junctions, the k-mer path graph assembly of small regions, the
// retry loop and settings of runLocalAssembly_, read correction, and a seeded
// random-region run of both assemblers.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"
#include "AssemblyRegion.h"
#include "base/Exception.h"

using namespace GRAPH;
using asmtest::makeRef;
using asmtest::randomBases;
using asmtest::Region;

namespace {

// Tests the multi-k-mer assembler from its smallest step up to whole regions. Hand-made path
// graphs go through fixupKmerPathGraph, which makes the graph for k + 1 out of the one for k, and
// the results are compared as sorted path texts. Regions of seeded random bases then go through
// graph assembly, the full run with its retries, and read correction. A random run puts the same
// regions through both assemblers, and the last test bounds the work of haplotype selection.
// Variants are planted with other(), which returns a base that differs from its argument.
char other(char b) { return b == 'A' ? 'C' : 'A'; }

// ---- Growing the path graph by one base --------------------------------------

struct Path {
    // Indexes of nodes in the graph, so the nodes must exist before the path is added.
    int from, to;
    // Begins and ends with the k bases of its two nodes: with k = 3, "TTACGT" into node 1 and
    // "CGTAGG" out of it share CGT.
    std::string seq;
    bool ref = false;
};

// A hand-made graph for one k together with the reads that support it. The graph holds pointers to
// elements of reads, and those point into the strings of store. Both are deques because push_back
// on a deque leaves existing elements where they are; a vector could move them and leave the
// pointers dangling. The object must outlive every use of g.
struct Prev {
    std::deque<std::string> store;
    std::deque<ReadSequence> reads;
    KmerPathGraph g;
    Prev(int k, int nodes, const std::vector<Path>& paths) {
        g.k = k;
        for (int i = 0; i < nodes; ++i) g.addKmer(-1, -1, false);
        for (Path p : paths) g.addPath(p.from, p.to, p.seq, p.ref);
    }
    // count reads "<in base><node k-mer><out base>" as read occurrences of node.
    void reads3(int node, const std::string& text, int count) {
        KmerNode& n = g.kmers[size_t(node)];
        // A negative index means that the node has no occurrence list yet. Later calls for the
        // same node add to the list taken here, so the counts of several texts build up side by
        // side.
        if (n.read_occ < 0) n.read_occ = g.takeOccurrences(g.k);
        store.push_back(text);
        for (int c = 0; c < count; ++c) {
            ReadSequence s;
            s.bases = store.back().c_str();
            s.start = 0;
            s.stop = int(text.size());
            reads.push_back(s);
            // The offset is 1 because the node's k-mer starts after the in base: in "ACGTA" with k
            // = 3, CGT is at 1, with A before it and A after it.
            g.occurrences[size_t(n.read_occ)].list.push_back({&reads.back(), 1});
        }
    }
};

std::vector<std::string> validPathTexts(const KmerPathGraph& g) {
    std::vector<std::string> out;
    for (const KmerPath& p : g.paths)
        if (!p.not_valid) out.push_back(p.seq);
    // Sorted so that the expectations do not depend on the order in which the graph stores its
    // paths.
    std::sort(out.begin(), out.end());
    return out;
}

// The spelled source-to-sink paths.
std::vector<std::string> spelled(KmerPathGraph& g) {
    std::vector<HaplotypeInfo> paths;
    g.enumeratePaths(paths, false);
    std::vector<std::string> out;
    for (const HaplotypeInfo& h : paths) out.push_back(h.bases);
    std::sort(out.begin(), out.end());
    return out;
}

using Texts = std::vector<std::string>;

TEST(KmerPathFixup, CleanStepLinksOneWayInToEveryWayOut) {
    // Junction CGT (node 1): one way in, two ways out.
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean);
        // Node 1 is the junction. Joining two paths there drops the shared CGT once: TTACGT and
        // CGTAGG give TTACGTAGG.
        Prev p(3, 4, {{0, 1, "TTACGT", true}, {1, 2, "CGTAGG", true}, {1, 3, "CGTCCA"}});
        p.g.ref_source = 0;
        p.g.ref_sink = 2;
        // The one read goes from in base A to out base A, so it supports the way to CGTAGG and
        // says nothing about CGTCCA.
        p.reads3(1, "ACGTA", 1);
        KmerPathGraph next;
        std::vector<HaplotypeInfo> infos;
        MultiKmerAssembler::PruneParam param;
        ASSERT_TRUE(fixupKmerPathGraph(p.g, next, infos, false, false, clean, param, false, false));
        EXPECT_EQ(next.k, 4);
        // Not clean: only the read-supported link; the other way out is cut off.
        const Texts want = clean ? Texts{"TTACGTAGG", "TTACGTCCA"} : Texts{"CGTCCA", "TTACGTAGG"};
        EXPECT_EQ(spelled(next), want);
        if (!clean) {
            EXPECT_EQ(validPathTexts(next), (Texts{"CGTCCA", "TTACGTAGG"}));  // merged through
        }
        // Nothing is offered as a candidate here, as no path is cut loose near the maximum size.
        EXPECT_TRUE(infos.empty());
    }
}

TEST(KmerPathFixup, EdgeOfKBasesBecomesOneNodeAndIsolatedNodesBecomeCandidatesNearMax) {
    for (bool nearMax : {false, true}) {
        SCOPED_TRACE(nearMax);
        // 2 -> 3 "GGGA" is 4 = K bases and touches nothing else.
        Prev p(3, 4, {{0, 1, "TTACGTTT", true}, {2, 3, "GGGA"}});
        // The reference runs over nodes 0 and 1 only, so GGGA is tied to neither of its ends.
        p.g.ref_source = 0;
        p.g.ref_sink = 1;
        KmerPathGraph next;
        std::vector<HaplotypeInfo> infos;
        MultiKmerAssembler::PruneParam param;
        ASSERT_TRUE(fixupKmerPathGraph(p.g, next, infos, nearMax, false, true, param, false, false));
        // The new k is 4. TTACGTTT has 8 bases and gets a head node TTAC and a tail node GTTT,
        // while the 4 bases of GGGA are exactly one node.
        EXPECT_EQ(next.kmers.size(), 3u);  // head and tail of the long edge, one node for GGGA
        // The isolated node keeps its slot and is only marked, so node indexes do not shift;
        // readers of the graph have to check not_valid.
        EXPECT_TRUE(next.kmers[2].not_valid);
        EXPECT_EQ(validPathTexts(next), std::vector<std::string>{"TTACGTTT"});
        ASSERT_EQ(infos.size(), nearMax ? 1u : 0u);
        if (nearMax) {
            EXPECT_EQ(infos[0].bases, "GGGA");
            // A candidate from an isolated node is neither the reference nor anchored at an end of
            // the region.
            EXPECT_FALSE(infos[0].is_ref || infos[0].is_start || infos[0].is_end);
        }
    }
}

// The two rows sit on either side of the threshold for one weak read. With 20 reads, 0.2 * 20 = 4
// are expected and 1 is seen, a shortfall of 3; with 40 reads, 8 are expected and the shortfall is
// 7. Dividing by the binomial deviation gives the z values noted below.
TEST(KmerPathFixup, LocalPruningByAlleleFraction) {
    struct Row {
        int strong, weak;
        bool weakKept;
    };
    // af 0.2, z 2.0: g = 20 gives z = 3 / sqrt(3.2) = 1.68, kept; g = 40 gives
    // z = 7 / sqrt(6.4) = 2.77, dropped.
    for (const Row& row : {Row{19, 1, true}, Row{39, 1, false}}) {
        SCOPED_TRACE(row.strong);
        // Each call of fixupKmerPathGraph gets a graph built from scratch, so the second run does
        // not depend on what the first did to its input. The unique_ptr keeps the Prev in one
        // place; a copy would hold occurrences that point at the reads of the original.
        auto make = [&] {
            auto p = std::make_unique<Prev>(
                3, 5, std::vector<Path>{{0, 2, "AAAAACGT", true}, {1, 2, "GGGGGCGT"}, {2, 3, "CGTATTTT", true},
                                        {2, 4, "CGTCCCCC"}});
            p->g.ref_source = 0;
            p->g.ref_sink = 3;
            p->reads3(2, "ACGTA", row.strong);
            // Both texts enter by A, the base before CGT in AAAAACGT, and they differ only in the
            // way out: A leads to CGTATTTT, C to CGTCCCCC.
            p->reads3(2, "ACGTC", row.weak);
            return p;
        };
        MultiKmerAssembler::PruneParam param;
        param.afTest = true;
        param.af = 0.2;
        param.zThreshold = 2.0;
        KmerPathGraph next;
        std::vector<HaplotypeInfo> infos;
        auto p = make();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(fixupKmerPathGraph(p->g, next, infos, false, true, false, param, false, false));
        const std::string err = testing::internal::GetCapturedStderr();
        // The four counts are two ways in by two ways out, with the way out changing fastest. Both
        // counts of the G way in are 0, and pruning can turn only the second count, the weak one,
        // into 0.
        EXPECT_NE(err.find("PrevKmer 2 in_out_readcnt : " + std::to_string(row.strong) + " 1 0 0  After localPrune : " +
                           std::to_string(row.strong) + (row.weakKept ? " 1" : " 0") + " 0 0 \n"),
                  std::string::npos)
            << err;
        // The second way in has no read, so it ends where it came.
        const Texts want = row.weakKept ? Texts{"AAAAACGTATTTT", "AAAAACGTCCCCC", "GGGGGCGT"}
                                        : Texts{"AAAAACGTATTTT", "CGTCCCCC", "GGGGGCGT"};
        // When the weak link is dropped, CGTCCCCC is not deleted. It loses its way in and becomes
        // a path of its own, just as GGGGGCGT stands alone for want of a read.
        EXPECT_EQ(spelled(next), want);
        // with a loop in the graph no local pruning is done
        KmerPathGraph looped;
        // The last argument of the next call reports a loop. The weak link must then survive in
        // both rows, even with 1 read against 39.
        auto q = make();
        ASSERT_TRUE(fixupKmerPathGraph(q->g, looped, infos, false, false, false, param, false, true));
        EXPECT_EQ(spelled(looped), (Texts{"AAAAACGTATTTT", "AAAAACGTCCCCC", "GGGGGCGT"}));
    }
}

TEST(KmerPathFixup, ReferenceNotThreadingIsRefused) {
    // The reference source edge is not flagged: no reference source in next.
    Prev p(3, 2, {{0, 1, "TTACGTTT"}});
    // The reference ends are set, so the refusal comes from the path alone, whose ref flag is left
    // at false.
    p.g.ref_source = 0;
    p.g.ref_sink = 1;
    KmerPathGraph next;
    std::vector<HaplotypeInfo> infos;
    MultiKmerAssembler::PruneParam param;
    EXPECT_FALSE(fixupKmerPathGraph(p.g, next, infos, false, false, true, param, false, false));
}

// ---- K-mer path graph assembly -------------------------------------------------

void setUp(MultiKmerAssembler& a, int k, int pf) {
    a.minKmerSize = k;
    a.pruneFactor = pf;
}

TEST(KmerPathGraphAssembly, ReadsLikeTheReferenceGiveOnePath) {
    const std::string ref = randomBases(150, 3);
    Region r(ref);
    r.tile(ref, 60, 3, 2);
    MultiKmerAssembler a;
    a.minKmerSize = 12;
    a.estimateMode = 1;
    a.maxHapCnt = 16;
    a.maxKmerSize = 150;
    // A cap of -1 means no limit on the number of paths.
    auto res = a.assembleKmerPathGraph(r.list, makeRef(ref), -1);
    ASSERT_EQ(res->status, 2);
    EXPECT_EQ(res->initHapCnt, 1);
    // The graph has no loop at the starting size, so k is never raised.
    EXPECT_EQ(res->graph->k, 12);  // no fixup step
    EXPECT_EQ(validPathTexts(*res->graph), std::vector<std::string>{ref});
    EXPECT_EQ(res->graph->countPaths(), 1u);
}

TEST(KmerPathGraphAssembly, InitialCapAndPruning) {
    const std::string ref = randomBases(150, 4);
    std::string a1 = ref, a2 = ref, both = ref;
    // The two SNPs are 60 bases apart, and a read of 60 bases would need 61 to cover both. No read
    // ties the alleles together, so the graph holds 2 * 2 = 4 paths although only two haplotypes
    // were tiled.
    a1[40] = both[40] = other(ref[40]);
    a2[100] = both[100] = other(ref[100]);
    struct Row {
        int pf, cap, status, initHapCnt;
    };
    // Two het SNPs far apart: four paths. One erroneous read adds a fifth
    // unless chain pruning removes it.
    for (const Row& row : {Row{2, 3, 0, 4}, Row{2, 4, 2, 4}, Row{0, -1, 2, 6}, Row{2, -1, 2, 4}}) {
        SCOPED_TRACE(testing::Message() << row.pf << " " << row.cap);
        Region r(ref);
        for (const std::string& h : {ref, both}) r.tile(h, 60, 3, 2);
        std::string err = ref.substr(60, 60);
        // This puts an error at reference position 90, only 10 bases before the second SNP. With k
        // = 12 the erroneous k-mers reach over position 100 and carry the reference allele there,
        // so the right side has three variants instead of four. With two on the left that makes 2
        // * 3 = 6 paths.
        err[30] = other(err[30]);
        r.read(err);
        MultiKmerAssembler a;
        setUp(a, 12, row.pf);
        a.maxKmerSize = 150;
        auto res = a.assembleKmerPathGraph(r.list, makeRef(ref), row.cap);
        EXPECT_EQ(res->status, row.status);
        EXPECT_EQ(res->initHapCnt, row.initHapCnt);
        // A graph refused for too many paths is still handed back, along with its count; the cases
        // in NoUsableGraph return none.
        ASSERT_NE(res->graph, nullptr);
        EXPECT_TRUE(res->hapInfos.empty());
    }
}

TEST(KmerPathGraphAssembly, CycleVanishesAtLargerKmerSize) {
    const std::string unit = randomBases(14, 5);
    // The 14-base unit occurs twice, so at k = 10 the k-mers inside it are shared and the path
    // from the first copy leads back into them at the second.
    const std::string ref = randomBases(60, 6) + unit + randomBases(30, 7) + unit + randomBases(60, 8);
    Region r(ref);
    r.tile(ref, 80, 2, 2);
    MultiKmerAssembler a;
        setUp(a, 10, 2);
    a.maxKmerSize = 80;
    a.debugFlags = 4;
    testing::internal::CaptureStderr();
    auto res = a.assembleKmerPathGraph(r.list, makeRef(ref), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Graph has loop\n"), std::string::npos);
    ASSERT_EQ(res->status, 2);
    // A k-mer of up to 14 bases still fits inside the unit and occurs twice. Only from 15 on does
    // each one include a base beside the unit.
    EXPECT_GT(res->graph->k, 14);
    EXPECT_FALSE(res->graph->markCycleEdges());
    std::vector<HaplotypeInfo> paths;
    res->graph->enumeratePaths(paths, false);
    ASSERT_EQ(paths.size(), 1u);
    // Once the loop is gone, both copies of the unit must be spelled out, with none skipped or
    // repeated.
    EXPECT_EQ(paths[0].bases, ref);
}

TEST(KmerPathGraphAssembly, NoUsableGraph) {
    const std::string ref = randomBases(100, 9);
    {
        // Too many branching vertices.
        Region r(ref);
        r.tile(ref, 50, 5, 1);
        std::string alt = ref;
        alt[50] = other(ref[50]);
        r.tile(alt, 50, 5, 1);
        MultiKmerAssembler a;
        setUp(a, 10, 1);
        // The limit is set low enough for the bubble of a single SNP to exceed it.
        a.maxNonPathVertexNum = 3;
        auto res = a.assembleKmerPathGraph(r.list, makeRef(ref), -1);
        EXPECT_EQ(res->status, 0);
        EXPECT_EQ(res->graph, nullptr);
        EXPECT_EQ(res->initHapCnt, 0);
    }
    {
        // A reference shorter than k leaves the graph without its ends.
        const std::string shortRef = ref.substr(0, 8);
        Region r(shortRef);
        // The reads come from the full reference, so the graph has k-mers; it is only the 8-base
        // reference that gives no 10-mer to start or end at.
        r.tile(ref, 50, 5, 2);
        MultiKmerAssembler a;
        setUp(a, 10, 2);
        testing::internal::CaptureStderr();
        auto res = a.assembleKmerPathGraph(r.list, makeRef(shortRef), -1);
        // GoogleTest allows one stderr capture at a time, so it has to be closed even when its
        // text is not needed; otherwise the next capture aborts.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(res->status, 0);
        EXPECT_EQ(res->graph, nullptr);
    }
}

// ---- runLocalAssembly_ -----------------------------------------------------------

TEST(MultiKmerAssembler, RecoversHetSnpAndInsertion) {
    const std::string ref = randomBases(160, 10);
    std::string snp = ref;
    snp[60] = other(snp[60]);
    // Inserts five bases before position 90, which makes this alternative 165 bases long against a
    // reference of 160.
    const std::string ins = ref.substr(0, 90) + "TTGCA" + ref.substr(90);
    for (const auto& alt : {snp, ins}) {
        SCOPED_TRACE(alt);
        Region r(ref);
        r.tile(ref, 70, 3, 2);
        r.tile(alt, 70, 3, 2);
        MultiKmerAssembler a;
        setUp(a, 10, 2);
        a.debugFlags = 1;
        AssemblyResultSet result;
        const Haplotype h = makeRef(ref);
        testing::internal::CaptureStderr();
        a.runLocalAssembly_(r.list, h, result);
        const std::string err = testing::internal::GetCapturedStderr();
        // The region is inclusive at both ends: 101 to 260 is 160 bases. The two initial paths are
        // the reference and the alternative.
        EXPECT_NE(err.find("#chr/1:101-260 regionSize 160 dp 10 af 0.200000 avgReadLen 70 minKmerSize 10 "
                           "pruneFactor 2 maxHapCnt 16 initHapCnt 2 finalK "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(" finalHapCnt 2\n"), std::string::npos) << err;
        ASSERT_EQ(result.haplotypes().size(), 2u);
        EXPECT_TRUE(result.haplotypes()[0]->isRef);
        // The reference comes first in the result, which leaves the alternative at index 1.
        const Haplotype* got = result.haplotypes()[1];
        EXPECT_EQ(std::string(got->bases, got->length), alt);
        // Inserted bases use up none of the reference, so even the 165-base haplotype has a cigar
        // that spans 160.
        EXPECT_EQ(got->cigar.getReferenceLength(), int(ref.size()));
        // no estimation below the legacy minimum depth
        EXPECT_EQ(a.minKmerSize, 10);
        EXPECT_EQ(a.pruneFactor, 2);
        // The test sets no largest k-mer size; after the run it equals the 70 bases of the reads.
        EXPECT_EQ(a.maxKmerSize, 70);
    }
}

TEST(MultiKmerAssembler, RetryRaisesMissingRateUntilTheCapGoesOff) {
    const std::string ref = randomBases(150, 11);
    std::string both = ref;
    // As above, the SNPs are too far apart for one 60-base read, so two tiled haplotypes give four
    // paths.
    both[40] = other(ref[40]);
    both[100] = other(ref[100]);
    Region r(ref);
    r.tile(ref, 60, 3, 2);
    r.tile(both, 60, 3, 2);
    MultiKmerAssembler a;
        setUp(a, 12, 1);
    MultiKmerAssembler::PruneParam param;
    a.setParam(param, 10, 3);  // four paths against a cap of 3
    a.debugFlags = 4;
    AssemblyResultSet result;
    testing::internal::CaptureStderr();
    a.runLocalAssembly_(r.list, makeRef(ref), result);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t attempts = 0;
    // Each attempt writes its own header line, so counting the headers counts the passes of the
    // retry loop. The search resumes one character past the last hit to find the next one.
    for (size_t p = err.find("MultiKmerAssembler::runLocalAssembly_ dp=10"); p != std::string::npos;
         p = err.find("MultiKmerAssembler::runLocalAssembly_ dp=10", p + 1))
        ++attempts;
    // The rate grows tenfold per attempt: eight values from 1e-9 to 1e-2 fail against the cap, and
    // the ninth runs without it.
    EXPECT_EQ(attempts, 9u);  // 1e-9 .. 1e-2 capped, 0.1 without the cap
    EXPECT_NEAR(a.pruneParam.missingRate, 0.1, 1e-12);
    // The logarithm is stored beside the rate and has to be updated with it; a stale value would
    // show here.
    EXPECT_NEAR(a.pruneParam.log10MissingRate, -1.0, 1e-9);
    EXPECT_GE(result.haplotypes().size(), 2u);
}

TEST(MultiKmerAssembler, OnlyTheReferenceWithoutAGraph) {
    const std::string ref = randomBases(100, 12);
    Region r(ref);  // no reads: every vertex lies on the reference chain
    MultiKmerAssembler a;
        setUp(a, 10, 2);
    AssemblyResultSet result;
    a.runLocalAssembly_(r.list, makeRef(ref), result);
    // With nothing but the reference in the graph, the result is the reference alone and not an
    // empty set.
    ASSERT_EQ(result.haplotypes().size(), 1u);
    EXPECT_TRUE(result.haplotypes()[0]->isRef);
}

TEST(MultiKmerAssembler, ByTraceIsRefused) {
    MultiKmerAssembler a;
    Region r("ACGT");
    AssemblyResultSet result;
    try {
        a.runLocalAssemblyByTrace(r.list, makeRef("ACGT"), result);
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");
    }
}

// ---- Read correction ---------------------------------------------------------------

TEST(ReadCorrectionBeforeAssembly, CorrectsErrorsKeepsOrderAndStatistics) {
    const std::string ref = randomBases(120, 13);
    Region r(ref);
    r.tile(ref, 50, 2, 2);
    std::string bad = ref.substr(30, 50);
    // The error is 25 bases into the read, so with 8-mers there are correct k-mers on both sides
    // of it.
    bad[25] = other(bad[25]);
    r.read(bad);
    // Taken right after the read is added, because the entries that follow would move the end of
    // the list.
    const size_t badIndex = r.list.entries.size() - 1;
    // The window from 2 to 42 holds the 40 reference bases and leaves out the N pairs. Correction
    // must carry over the window and both clip positions.
    r.read("NN" + ref.substr(10, 40) + "NN", 2, 42, 5, 40);  // a window with clip positions
    const size_t windowIndex = r.list.entries.size() - 1;
    const std::string given = ref.substr(0, 60) + "TT" + ref.substr(60);
    r.store.push_back(given);
    r.list.add("hap", UNNAMED_SAMPLE, r.store.back().c_str(), 0, int(given.size()), 1000, false, 0,
               int(given.size()));
    MultiKmerAssembler a;
    auto out = a.correctReadSequences(r.list, 8, 2, 100, false);
    ASSERT_EQ(out->entries.size(), r.list.entries.size());
    EXPECT_EQ(out->minLength, r.list.minLength);
    EXPECT_EQ(out->minBaseQuality, 6);
    for (size_t i = 0; i < out->entries.size(); ++i) {
        const ReadSequence& s = out->entries[i].sequence;
        const ReadSequence& in = r.list.entries[i].sequence;
        EXPECT_EQ(out->entries[i].sample, r.list.entries[i].sample);
        EXPECT_EQ(s.count, in.count);
        EXPECT_EQ(s.isRef, in.isRef);
        // A corrected read is given new bases that cover just its window, so it starts at 0 and
        // its old clip positions are cleared.
        if (i == badIndex) {
            EXPECT_EQ(std::string(s.bases + s.start, size_t(s.stop - s.start)), ref.substr(30, 50));
            EXPECT_EQ(s.start, 0);
            EXPECT_EQ(s.alignedStart, 0);
            EXPECT_EQ(s.alignedEnd, 0);
        } else {
            // This compares pointers, not text: an uncorrected entry goes on using the input's
            // buffer, so the input must live as long as the output.
            EXPECT_EQ(s.bases, in.bases) << i;
            EXPECT_EQ(s.start, in.start);
            EXPECT_EQ(s.stop, in.stop);
            EXPECT_EQ(s.alignedStart, in.alignedStart);
            EXPECT_EQ(s.alignedEnd, in.alignedEnd);
        }
    }
    (void)windowIndex;
    EXPECT_EQ(out->count, r.list.count);
    // Correction replaces bases without changing the read's length, so the totals of the input
    // still hold.
    EXPECT_EQ(out->totalBases, r.list.totalBases);
    EXPECT_EQ(out->longest, r.list.longest);
}

TEST(ReadCorrectionBeforeAssembly, ReferenceAndGivenOnlyAndUnprunedDump) {
    const std::string ref = randomBases(80, 14);
    Region r(ref);
    MultiKmerAssembler a;
    a.debugFlags = 4;
    testing::internal::CaptureStderr();
    auto out = a.correctReadSequences(r.list, 8, 0, 100, false);
    const std::string err = testing::internal::GetCapturedStderr();
    // The dump is written even though the prune factor is 0 and no chain can fall below it.
    EXPECT_NE(err.find("C err-sequenceGraph.8.0.0.pruneLowWeightChains_0.dot\ndigraph assemblyGraphs {\n"),
              std::string::npos);
    EXPECT_EQ(err.find("raw_readthreading_graph"), std::string::npos);  // only with trace
    ASSERT_EQ(out->entries.size(), 1u);
    EXPECT_EQ(out->entries[0].sequence.bases, r.list.entries[0].sequence.bases);
    // The reference is an entry but does not count as a read, so the list has one entry and a
    // count of 0.
    EXPECT_EQ(out->count, 0);
    EXPECT_EQ(out->totalBases, 0);
    EXPECT_EQ(out->longest, 0);
}

// ---- Random regions ------------------------------------------------------------------

// Small references with repeats, reads with errors and soft clips, given
// haplotypes: both assemblers keep the reference first and align every
// haplotype over the whole reference, without a fault.
TEST(RandomRegions, BothAssemblersSurvive) {
    // One generator with a fixed seed feeds all trials, so a failing trial can be repeated. Adding
    // or removing a single draw changes everything after it.
    std::mt19937 rng(30);
    const std::vector<int> sizes{10, 25};
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(trial);
        const std::string unit = randomBases(3 + rng() % 30, rng);
        std::string ref = randomBases(20 + rng() % 60, rng);
        // The number of copies, 0 to 3, is drawn once in the loop's setup; in the condition it
        // would be drawn again on each pass.
        for (int c = 0, n = int(rng() % 4); c < n; ++c) ref += unit;
        ref += randomBases(20 + rng() % 60, rng);
        std::string alt = ref;
        // One position serves all three kinds of change: a substitution, an insertion of the
        // unit's first bases, or a deletion of at most 6 bases that is cut short at the end.
        const size_t at = rng() % alt.size();
        switch (rng() % 3) {
            case 0: alt[at] = other(alt[at]); break;
            case 1: alt.insert(at, unit.substr(0, 1 + rng() % unit.size())); break;
            default: alt.erase(at, std::min<size_t>(1 + rng() % 6, alt.size() - at)); break;
        }
        Region r(ref);
        if (rng() % 2) {
            r.store.push_back(alt);
            r.list.add("hap", UNNAMED_SAMPLE, r.store.back().c_str(), 0, int(alt.size()), 1000, false, 0,
                       int(alt.size()));
        }
        const int readLen = 20 + int(rng() % 60);
        for (int i = 0, n = 10 + int(rng() % 60); i < n; ++i) {
            const std::string& h = rng() % 2 ? ref : alt;
            // Reads may be up to 79 bases long and a haplotype much shorter. Without this check
            // the unsigned difference below would wrap, and a haplotype one base short would give
            // a modulo by zero. The break ends the reads of the trial, so some regions have few or
            // none.
            if (int(h.size()) < readLen) break;
            std::string s = h.substr(rng() % (h.size() - size_t(readLen) + 1), size_t(readLen));
            // Each base has a chance of 1 in 50 of being redrawn, and the new one may be N or the
            // same base again.
            for (char& b : s)
                if (rng() % 50 == 0) b = "ACGTN"[rng() % 5];
            const int clip = int(rng() % 6);
            // Up to 5 random bases go in front of the read, and their number is passed as the
            // place where the aligned part starts.
            r.read(randomBases(size_t(clip), rng) + s, 0, -1, clip);
        }
        const Haplotype h = makeRef(ref);
        testing::internal::CaptureStderr();
        // Three runs share one region: HCLocalAssembler, then MultiKmerAssembler without and with
        // estimation and the allele fraction test. Each has its own result set, so no haplotype
        // carries over.
        for (int which = 0; which < 3; ++which) {
            AssemblyResultSet result;
            if (which == 0) {
                HCLocalAssembler a;
                a.kmerSizes = &sizes;
                a.runLocalAssembly_(r.list, h, result);
            } else {
                MultiKmerAssembler a;
        setUp(a, 10, 1 + int(rng() % 2));
                a.estimateMode = which == 2 ? 1 : 0;
                a.pruneParam.afTest = which == 2;
                a.dp = 300;
                a.runLocalAssembly_(r.list, h, result);
            }
            ASSERT_GE(result.haplotypes().size(), 1u);
            EXPECT_TRUE(result.haplotypes()[0]->isRef);
            // Holds for each haplotype found, not just the reference: whatever its own length, its
            // alignment has to span the whole reference.
            for (const Haplotype* got : result.haplotypes())
                EXPECT_EQ(got->cigar.getReferenceLength(), int(ref.size())) << which;
        }
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace

// Past the selection's work bound only the reference paths and the best
// scored candidates go on, in their path order; under it nothing changes.
TEST(MultiKmerAssemblerSelection, WorkBoundKeepsReferenceAndBestScored) {
    MultiKmerAssembler mk;
    mk.maxHapCnt = 16;
    std::vector<HaplotypeInfo> infos(1000);
    for (size_t i = 0; i < infos.size(); ++i) {
        infos[i].bases.assign(1000, "ACGT"[i % 4]);
        // 7919 and 1000 have no common factor, so the scores 0 to -999 each occur once, scattered
        // over the paths: index 1 gets -919 and index 2 gets -838. The check of the order below
        // relies on that.
        infos[i].score = -double((i * 7919) % 1000);
        infos[i].is_ref = i == 999;
    }
    std::vector<HaplotypeInfo> same = infos;
    // With 2 reads the work is 1000 paths * 1000 bases * 2, which is within the bound, so nothing
    // may be removed.
    mk.limitSelectionWork(same, 2);
    EXPECT_EQ(same.size(), infos.size());
    std::vector<HaplotypeInfo> cut = infos;
    const size_t reads = 10000;
    mk.limitSelectionWork(cut, reads);
    // Work is counted as paths times bases times reads, so the bound divided by the cost of one
    // 1000-base path gives the number of paths that fit.
    const size_t keep = size_t(MultiKmerAssembler::kMaxSelectionWork / (reads * 1000));
    ASSERT_EQ(cut.size(), keep);
    // The reference was the last path and must still be last, as the cut keeps the order of the
    // paths.
    EXPECT_TRUE(cut.back().is_ref);
    // Scores are distinct: each names its path's place, which stays in order.
    double worstKept = 0;
    long before = -1;
    // Leaves out the last element, which is the reference and is kept for its flag, not its score.
    for (size_t i = 0; i + 1 < cut.size(); ++i) {
        worstKept = std::min(worstKept, cut[i].score);
        long at = -1;
        for (size_t j = 0; j < infos.size(); ++j)
            if (infos[j].score == cut[i].score) at = long(j);
        // Places that strictly rise show both that the order was kept and that no path was taken
        // twice.
        EXPECT_GT(at, before);
        before = at;
    }
    size_t better = 0;
    for (const HaplotypeInfo& h : infos)
        if (!h.is_ref && h.score >= worstKept) ++better;
    // Exactly keep - 1 candidates score at least as well as the worst one kept, so no better one
    // was dropped; the remaining place belongs to the reference.
    EXPECT_EQ(better, keep - 1);
    // Never fewer than the haplotype cap.
    mk.maxHapCnt = 500;
    std::vector<HaplotypeInfo> floor = infos;
    mk.limitSelectionWork(floor, reads);
    // The cap of 500 wins over the smaller number that the work bound would allow.
    EXPECT_EQ(floor.size(), 500u);
}
