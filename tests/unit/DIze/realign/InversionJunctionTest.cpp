// Inversion junctions over a planted inversion of a random genome: both
// junction sequences occur in the rearranged genome and not in the
// original; routes by gap; refusals that change nothing; candidates by
// mapping quality; the size range of imprecise records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../ClipFixtures.h"
#include "algo/DIze/realign/InversionJunction.h"

namespace {

using clipfix::clip;
using clipfix::MemOut;
using clipfix::randomBases;

// chr1 of 3000 bases with [1000, 2000) inverted in the rearranged copy.
// Clips of 40 bases, anchors of 60, at the two breakpoints: the list holds
// L1, R1 (first breakpoint, 1001) and L2, R2 (second, 2001).
class Inversion : public testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(1115);
        g = randomBases(rng, 3000);
        alt = at(0, 1000) + revCompString(at(1000, 2000)) + at(2000, 3000);
    }
    std::string at(int from, int to) const { return g.substr(size_t(from), size_t(to - from)); }
    std::string rc(int from, int to) const { return revCompString(at(from, to)); }

    // mapq: mean mapping quality x 10 of each clip (support 10).
    void build(uint32_t m1 = 600, uint32_t m2 = 600, int gap1 = 0, uint32_t pos1 = 1001, uint32_t pos2 = 2001) {
        lists.clear();
        groups.clear();
        auto& l = lists["chr1"];
        if (gap1 == 0) {
            l.push_back(clip(pool, 'L', pos1, rc(2000, 2040), at(1000, 1060), 10, m1));
            l.push_back(clip(pool, 'R', pos1, rc(1960, 2000), at(940, 1000), 10, m1));
        } else {
            // The first breakpoint's clips stand gap1 apart: L1's anchor
            // starts gap1 bases early and R1's anchor runs 10 bases late.
            l.push_back(clip(pool, 'L', pos1, rc(2000, 2040), at(1000 - gap1, 1060 - gap1), 10, m1));
            l.push_back(clip(pool, 'R', pos1 + uint32_t(gap1), rc(1960, 2000), at(950, 1010), 10, m1));
        }
        l.push_back(clip(pool, 'L', pos2, rc(1000, 1040), at(2000, 2060), 11, m2));
        l.push_back(clip(pool, 'R', pos2, rc(960, 1000), at(1940, 2000), 12, m2));
    }

    bool run(unsigned first = 0, unsigned second = 2, bool firstSingle = false, bool secondSingle = false,
             unsigned minLen = 100, unsigned maxLen = 100000, int32_t maxPairGap = 20) {
        MemOut o;
        const bool r = pairInversionJunction(lists["chr1"], first, second, "chr1", o.sink(), "INV", js, groups, lists,
                                             &counter, coverage, samples, firstSingle, secondSingle, single,
                                             paired, minLen, maxLen, false, maxPairGap);
        out = o.text();
        return r;
    }

    bool allActive() {
        for (const PointMtStruct& r : lists["chr1"])
            if (!r.isActive(groups)) return false;
        return true;
    }

    void expectUnchanged() {
        EXPECT_TRUE(allActive());
        EXPECT_TRUE(js.empty());
        EXPECT_TRUE(single.empty() && paired.empty());
        EXPECT_EQ(out, "");
        EXPECT_EQ(counter, 0);
    }

    std::string g, alt;
    BaseBlockPool pool;
    ClipLists lists;
    std::vector<PMUGroup> groups;
    std::vector<JunctionSeq> js;
    std::vector<RealignCandidate> single, paired;
    std::vector<CoverageReader> coverage;
    std::vector<std::string> samples;
    std::string out;
    int counter = 0;
};

TEST_F(Inversion, TightBreakpointsGiveTheTwoRearrangedJunctions) {
    build();
    ASSERT_TRUE(run());
    ASSERT_EQ(js.size(), 2u);
    EXPECT_EQ(js[0], JunctionSeq(at(940, 1000) + rc(1940, 2000), 60));
    EXPECT_EQ(js[1], JunctionSeq(rc(1000, 1060) + at(2000, 2060), 60));
    for (const JunctionSeq& j : js) {
        EXPECT_NE(alt.find(j.first), std::string::npos);
        EXPECT_EQ(g.find(j.first), std::string::npos);
        EXPECT_EQ(g.find(revCompString(j.first)), std::string::npos);
    }
    EXPECT_FALSE(allActive());
    for (const PointMtStruct& r : lists["chr1"]) EXPECT_FALSE(r.isActive(groups));
    // Trusted clips: an imprecise record from 1001 to end(L2) - 1 = 2001.
    EXPECT_EQ(out, std::string("chr1\t1001\t.\t") + g[1000] +
                       "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=1001;SOMATIC;CIEND=-100,100;"
                       "END=2002\tGT\t./.\n");
    EXPECT_EQ(counter, 1);
    EXPECT_TRUE(single.empty() && paired.empty());
}

TEST_F(Inversion, SizeRangeIsInclusive) {
    // |P2 - P1 + 1| = 1001.
    const struct {
        unsigned minLen, maxLen;
        bool written;
    } cases[] = {{1001, 1001, true}, {1002, 5000, false}, {100, 1000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minLen << " " << c.maxLen);
        build();
        js.clear();
        counter = 0;
        EXPECT_TRUE(run(0, 2, false, false, c.minLen, c.maxLen));
        EXPECT_EQ(!out.empty(), c.written);
        EXPECT_EQ(counter, c.written ? 1 : 0);
        EXPECT_FALSE(allActive());
    }
}

TEST_F(Inversion, GapOfTenIsDirectAndElevenAssembles) {
    build(600, 600, 10);
    ASSERT_TRUE(run());
    ASSERT_EQ(js.size(), 2u);
    // The direct route cuts R1's anchor at its length minus the gap and L1's
    // anchor from the gap on.
    EXPECT_EQ(js[0], JunctionSeq(at(950, 1000) + rc(1940, 2000), 50));
    EXPECT_EQ(js[1], JunctionSeq(rc(1000, 1050) + at(2000, 2060), 50));

    build(600, 600, 11);
    js.clear();
    const bool got = run();
    // The assembly route, first breakpoint loose: the second breakpoint's reads first, direction 0.
    const auto& l = lists["chr1"];
    const std::string s1 = l[1].refSequence() + l[1].altSequence(), t1 = l[0].altSequence() + l[0].refSequence();
    const std::string s2 = l[3].refSequence() + l[3].altSequence(), t2 = l[2].altSequence() + l[2].refSequence();
    std::string q, r;
    int jq = 0, jr = 0;
    const bool want = assembleJunctionPair(s2, t2, s1, t1, int(s2.size()) - 40, 40, int(s1.size()) - 40, 40, q, r,
                                           jq, jr, 0);
    ASSERT_EQ(got, want);
    if (want) {
        ASSERT_EQ(js.size(), 2u);
        EXPECT_EQ(js[0], JunctionSeq(q, jq));
        EXPECT_EQ(js[1], JunctionSeq(r, jr));
    }
}

TEST_F(Inversion, RefusalsChangeNothing) {
    // Both breakpoints loose (gap 11 at the first, 11 at the second).
    build(600, 600, 11, 1001, 2001);
    lists["chr1"][3].pos = 2012;
    EXPECT_FALSE(run());
    expectUnchanged();
    // A gap above the largest allowed one, before any sequence work.
    build(600, 600, 10);
    EXPECT_FALSE(run(0, 2, false, false, 100, 100000, 9));
    expectUnchanged();
    // A single clip's gap of -1 fails only a largest gap of 0.
    build();
    EXPECT_FALSE(run(1, 2, true, false, 100, 100000, 0));
    expectUnchanged();
    // Two single clips of different sides.
    build();
    EXPECT_FALSE(run(0, 3, true, true));
    expectUnchanged();
}

TEST_F(Inversion, SingleClipBreakpointAssembles) {
    build();
    ASSERT_TRUE(run(1, 2, true, false));  // R1 alone, then L2 and R2
    ASSERT_EQ(js.size(), 2u);
    EXPECT_EQ(js[0], JunctionSeq(at(940, 1000) + rc(1940, 2000), 60));
    EXPECT_EQ(js[1], JunctionSeq(rc(1000, 1040) + at(2000, 2060), 40));
    for (const JunctionSeq& j : js) EXPECT_NE(alt.find(j.first), std::string::npos);
    // P1 from R1 without L1; L1 untouched.
    EXPECT_NE(out.find("chr1\t1001\t"), std::string::npos) << out;
    EXPECT_TRUE(lists["chr1"][0].isActive(groups));
    EXPECT_FALSE(lists["chr1"][1].isActive(groups));
}

class InversionCandidates : public Inversion {
protected:
    void SetUp() override {
        Inversion::SetUp();
        char tmpl[] = "/tmp/qv_inv_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const auto& [name, depth] : {std::pair<const char*, uint32_t>{"t", 30}, {"n", 12}}) {
            std::vector<uint32_t> v(3000, depth);
            std::ofstream f(dir + "/" + name + "_chr1.bpu", std::ios::binary);
            f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
            samples.push_back(dir + "/" + name);
        }
        coverage.resize(2);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

TEST_F(InversionCandidates, WeakClipsQueueCandidates) {
    const struct {
        uint32_t m1, m2;
        int dir;  // 2: no candidate
    } cases[] = {{40, 600, -1}, {600, 40, 1}, {49, 49, 0}, {50, 40, 1}, {600, 600, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m1 << " " << c.m2);
        build(c.m1, c.m2);
        // R1 and L2 share a group: its support counts once.
        groups.resize(1);
        groups[0].members = {{"chr1", 1}, {"chr1", 2}};
        lists["chr1"][1].pmuIndex = 0;
        lists["chr1"][2].pmuIndex = 0;
        single.clear();
        paired.clear();
        js.clear();
        counter = 0;
        ASSERT_TRUE(run());
        EXPECT_FALSE(allActive());
        if (c.dir == 2) {
            EXPECT_TRUE(single.empty() && paired.empty());
            EXPECT_EQ(counter, 1);
            continue;
        }
        EXPECT_EQ(out, "");
        ASSERT_EQ(single.size() + paired.size(), 1u);
        const RealignCandidate& k = paired.empty() ? single[0] : paired[0];
        EXPECT_EQ(paired.size(), c.dir == 0 ? 1u : 0u);
        EXPECT_EQ(k.dir, c.dir);
        EXPECT_EQ(k.contig, "chr1");
        EXPECT_EQ(k.groupSupport, 10 + 10 + 11 + 12);
        EXPECT_DOUBLE_EQ(k.mapq1a, c.m1 / 10.0);
        EXPECT_DOUBLE_EQ(k.mapq1b, c.m1 / 10.0);
        EXPECT_DOUBLE_EQ(k.mapq2a, c.m2 / 11.0);
        EXPECT_DOUBLE_EQ(k.mapq2b, c.m2 / 12.0);
        EXPECT_EQ(k.refBase, g[1000]);
        EXPECT_EQ(k.depth1, (std::vector<float>{30, 12}));
        EXPECT_EQ(k.depth2, (std::vector<float>{30, 12}));
        EXPECT_FLOAT_EQ(k.ratio1, 0.4f);
        // The weak breakpoint's side of each junction joined back: the
        // reference around that breakpoint.
        const std::string around1 = at(940, 1060), around2 = at(1940, 2060);
        if (c.dir == -1) {
            EXPECT_EQ(k.seq1, around1);
            EXPECT_EQ(k.pos1, 1001);
            EXPECT_EQ(k.pos2, 2001);
            EXPECT_EQ(k.shift1, 60);
        } else if (c.dir == 1) {
            EXPECT_EQ(k.seq1, around2);
            EXPECT_EQ(k.pos1, 2001);
            EXPECT_EQ(k.pos2, 1001);
            EXPECT_EQ(k.shift1, 60);
        } else {
            EXPECT_EQ(k.seq1, around1);
            EXPECT_EQ(k.seq2, around2);
            EXPECT_EQ(k.shift1, 60);
            EXPECT_EQ(k.shift2, 60);
            EXPECT_FLOAT_EQ(k.ratio2, 0.4f);
        }
    }
}

TEST_F(InversionCandidates, DepthWindowAtTheContigStart) {
    build(40, 40, 0, 20, 1020);
    ASSERT_TRUE(run());
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].depth1, (std::vector<float>{30, 12}));
    EXPECT_EQ(paired[0].pos1, 20);
}

}  // namespace
