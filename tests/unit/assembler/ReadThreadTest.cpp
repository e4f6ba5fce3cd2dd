// Read threads on a k-mer path graph: the seed index (last occurrence wins,
// no seed from an edge of k bases), seeding with extension, the longest
// chained run, the reference thread, pairing by read name and the mate
// clean-up, and the index by start edge.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/MultiKmerAssembler.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

using namespace GRAPH;

namespace {

struct Clips {
    std::deque<Read> reads;
    std::deque<std::string> store;
    std::vector<ReadClip> clips;
    // The clip of bases [soff, eoff) (eoff -1: the end).
    void add(const std::string& name, const std::string& bases, uint16_t flag = 0, int soff = 0, int eoff = -1) {
        store.push_back(name);
        const char* n = store.back().c_str();
        store.push_back(bases);
        reads.emplace_back();
        Read& r = reads.back();
        r.qname = n;
        r.flag = flag;
        r.bases = reinterpret_cast<const uint8_t*>(store.back().c_str());
        r.len = int32_t(bases.size());
        ReadClip c(&r);
        c.soff = soff;
        c.eoff = eoff < 0 ? int32_t(bases.size()) : eoff;
        clips.push_back(c);
    }
};

// k = 3: 0 -> 1 -> 2 and a branch 1 -> 3; edge 3 is not valid and adds no
// seed; edge 4 of k + 1 bases adds one (TTAC, taking it from edge 1).
struct Graph {
    KmerPathGraph g;
    Graph() {
        g.k = 3;
        for (int i = 0; i < 6; ++i) g.addKmer(-1, -1, false);
        add(0, 1, "AACCGGTT");    // 0
        add(1, 2, "GTTACATGC");   // 1
        add(1, 3, "GTTCCTTGA");   // 2
        add(2, 4, "TGCAAAAA");    // 3
        g.paths.back().not_valid = true;
        add(4, 5, "TTAC");        // 4: k + 1 bases
        g.ref_source = 0;
        g.ref_sink = 2;
    }
    void add(int a, int b, std::string s) { g.addPath(a, b, s, false); }
};

std::vector<uint64_t> edgesOf(const ReadThread& t) { return t.edges; }

TEST(ReadThreads, ThreadsOfClips) {
    Graph gr;
    Clips c;
    c.add("chain", "AACCGGTTACATGC");     // edges 0 then 1 (chained: next seed overlaps 3 bases)
    c.add("middle", "CCGGTTCCTT");        // 0 then 2, starting at edge offset 2
    c.add("short", "AACC");               // exactly one seed
    c.add("none", "GGGGGGGG");            // no seed
    c.add("window", "TTAACCGGTTTT", 0, 2, 10);  // the window [2, 10) = AACCGGTT
    c.add("gap", "CCGGTTAGGGGGTTCCTTGA");  // runs 0,1 (span 7) and 0,2 (span 10): the longer
    c.add("dead", "TGCAAAAA");            // only in the invalid edge
    std::vector<ReadThread> t;
    MultiKmerAssembler::mapReads2Graph(gr.g, c.clips, t);
    ASSERT_EQ(t.size(), c.clips.size());
    EXPECT_EQ(edgesOf(t[0]), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(t[0].edgeOffset, 0);
    EXPECT_EQ(t[0].soff, 0);
    EXPECT_EQ(t[0].eoff, 14);
    EXPECT_EQ(edgesOf(t[1]), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(t[1].edgeOffset, 2);
    EXPECT_EQ(t[1].eoff, 10);
    EXPECT_EQ(edgesOf(t[2]), (std::vector<uint64_t>{0}));
    EXPECT_EQ(t[2].eoff, 4);
    EXPECT_TRUE(t[3].empty());
    EXPECT_EQ(edgesOf(t[4]), (std::vector<uint64_t>{0}));
    EXPECT_EQ(t[4].soff, 2);
    EXPECT_EQ(t[4].eoff, 10);
    EXPECT_EQ(edgesOf(t[5]), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(t[5].soff, 10);
    EXPECT_EQ(t[5].edgeOffset, 4);
    EXPECT_TRUE(t[6].empty());
}

TEST(ReadThreads, RepeatedSeedMapsToItsLastEdge) {
    KmerPathGraph g;
    g.k = 3;
    for (int i = 0; i < 4; ++i) g.addKmer(-1, -1, false);
    std::string a = "CATGAAC", b = "TTCATGA", c = "TTTT";
    g.addPath(0, 1, a, false);
    g.addPath(2, 3, b, false);
    g.addPath(1, 2, c, false);  // k + 1 bases: one seed
    Clips cl;
    cl.add("r", "CATGA");  // CATG is in edges 0 and 1: edge 1 wins
    std::vector<ReadThread> t;
    MultiKmerAssembler::mapReads2Graph(g, cl.clips, t);
    EXPECT_EQ(edgesOf(t[0]), (std::vector<uint64_t>{1}));
    EXPECT_EQ(t[0].edgeOffset, 2);
}

TEST(ReadThreads, EqualRunsKeepTheFirst) {
    Graph gr;
    Clips c;
    // AACCG (edge 0, span 5), junk, CCTTG (edge 2, span 5): equal spans.
    c.add("r", "AACCGAGAGACCTTG");
    std::vector<ReadThread> t;
    MultiKmerAssembler::mapReads2Graph(gr.g, c.clips, t);
    EXPECT_EQ(edgesOf(t[0]), (std::vector<uint64_t>{0}));
    EXPECT_EQ(t[0].soff, 0);
    EXPECT_EQ(t[0].eoff, 5);
}

TEST(ReadThreads, ReferenceThread) {
    Graph gr;
    ReadThread t;
    const std::string ref = "AACCGGTTACATGC";
    EXPECT_TRUE(MultiKmerAssembler::mapRef2Graph(gr.g, ref.c_str(), int(ref.size()), t));
    EXPECT_EQ(edgesOf(t), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(t.soff, 0);
    EXPECT_EQ(t.eoff, 14);
    // shorter than k + 1: empty, with the whole length as its end
    EXPECT_TRUE(MultiKmerAssembler::mapRef2Graph(gr.g, "AAC", 3, t));
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.eoff, 3);
    // a break in the chain is refused, the thread cut there
    const std::string broken = "AACCGGTTAGGGGTTCCTTGA";
    EXPECT_FALSE(MultiKmerAssembler::mapRef2Graph(gr.g, broken.c_str(), int(broken.size()), t));
    EXPECT_EQ(edgesOf(t), (std::vector<uint64_t>{0, 1}));
}

TEST(ReadThreads, PairsAndCleanUp) {
    Clips c;
    c.add("a", "AACCGGTT");          // 0
    c.add("b", "AACCGGTT");          // 1
    c.add("a", "GTTACATGC");         // 2: mate of 0
    c.add("b", "GTTACATGC", 0x800);  // 3: supplementary, never paired
    c.add("c", "GGGG");              // 4: no thread
    c.add("c", "GTTCCTTGA");         // 5: mate of 4, loses it in the clean-up
    c.add("a", "GTTCCTTGA");         // 6: third "a": pairs with 0 again
    c.add("d", "AACCGGTT", 0x100);   // 7
    c.add("d", "AACCGGTT", 0x400);   // 8
    std::vector<int32_t> mates;
    MultiKmerAssembler::pairReadClips(c.clips, mates);
    EXPECT_EQ(mates, (std::vector<int32_t>{6, -1, 0, -1, 5, 4, 0, -1, -1}));
    Graph gr;
    std::vector<ReadThread> t;
    MultiKmerAssembler::mapReads2Graph(gr.g, c.clips, t);
    MultiKmerAssembler::dropMatesWithoutThreads(t, mates);
    EXPECT_EQ(mates, (std::vector<int32_t>{6, -1, 0, -1, -1, -1, 0, -1, -1}));
    std::vector<std::vector<uint64_t>> byStart;
    MultiKmerAssembler::indexThreadsByStartEdge(gr.g, t, byStart);
    ASSERT_EQ(byStart.size(), gr.g.paths.size());
    EXPECT_EQ(byStart[0], (std::vector<uint64_t>{0, 1, 7, 8}));
    EXPECT_EQ(byStart[1], (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(byStart[2], (std::vector<uint64_t>{5, 6}));
    EXPECT_TRUE(byStart[3].empty());
}

}  // namespace
