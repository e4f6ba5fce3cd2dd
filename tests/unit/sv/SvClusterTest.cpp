/*
 * Checks how structural-variant signatures of long reads become candidates. The path under test
 * cuts sorted signatures into groups, normalises each group, merges nearby candidates by a scan
 * and then a distance tree, and annotates the results with depths and filter bits; a later step
 * derives insertions from links between breakends. Each test takes its contigs, read names,
 * parameters and coverage from one small fixture, and often compares the full printed row of a
 * candidate, so column order and rounding count too. Random inputs use fixed seeds, which makes a
 * failure repeatable.
 */
#include "algo/sv/SvCluster.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

namespace {

// Three contigs of 100 kb and 1 Mb; flat coverage unless a test sets bins.
struct World {
    SvContigTable contigs;
    // Signatures carry only a name_id from this buffer, so a clusterer must be given the same
    // buffer that interned their names.
    ReadNameBuffer names;
    LongReadSV::Param param;
    // Indexed by contig, in the order of the contig table, then by 100-base bin. A contig added to
    // the table needs an entry here as well.
    std::vector<std::vector<uint64_t>> cov;
    uint32_t meanReadLength = 12000;

    // The depth goes into every bin of every contig, so a depth read from any bin equals it until
    // a test overwrites bins.
    World(uint64_t depth = 20) {
        const char* n[3] = {"chr1", "chr2", "chr3"};
        const uint32_t len[3] = {100000, 1000000, 100000};
        for (int i = 0; i < 3; ++i) {
            Contig c;
            c.name = n[i];
            c.length = len[i];
            contigs.contigs.push_back(c);
            contigs.index[n[i]] = i;
            cov.push_back(std::vector<uint64_t>(svCoverageBins(len[i], 100), depth));
        }
    }
    // Builds a new object on each call. Tests change param, cov or meanReadLength and then call
    // this again, so that the next run starts from the changed values.
    SvCluster clusterer(thread_coop* pool = nullptr) const {
        return SvCluster(contigs, names, param, cov, meanReadLength, pool);
    }
    // A true strand is printed as "+", a false one as "-". Signatures given the same read name
    // count as evidence of one read, which decides whether they may be chained or must stay apart.
    SvEdgeSignature sig(int t0, int p0, bool s0, int t1, int p1, bool s1, int len, bool split, const char* read) {
        SvEdgeSignature s;
        s.bnds[0] = {t0, p0, s0};
        s.bnds[1] = {t1, p1, s1};
        s.len = len;
        s.is_split = split;
        s.name_id = names.intern(read);
        return s;
    }
    // A deletion-shaped junction of one read: (p0 "+") to (p1 "-").
    SvEdgeSignature del(int p0, int p1, int len, const char* read, int tid = 0) {
        return sig(tid, p0, true, tid, p1, false, len, true, read);
    }
    // Builds a candidate directly, without normalisation. The support is only the number passed
    // in; addRead does not raise it, so a test that needs both to agree must set both.
    SVCandidate cand(int t0, int p0, bool s0, int t1, int p1, bool s1, int len, bool split = true, int support = 1) {
        SVCandidate c;
        c.bnds[0] = {t0, p0, s0};
        c.bnds[1] = {t1, p1, s1};
        c.len = len;
        c.is_split = split;
        c.support = support;
        // Slots 0 and 2 are the range of the first breakend, 1 and 3 that of the second. Both ends
        // start at the same position, a range of width zero.
        c.bnd_pos[0] = c.bnd_pos[2] = p0;
        c.bnd_pos[1] = c.bnd_pos[3] = p1;
        return c;
    }
    void addRead(SVCandidate& c, const char* read, std::array<int32_t, 4> v) {
        c.reads.emplace(std::string_view(names.name(names.intern(read))), v);
    }
    std::string text(const SVCandidate& c) const {
        return testutil::fileText([&](FILE* f) { printCandidate(f, contigs, c); });
    }
};

// Hands over the whole list as group 0, so no cut from groups() comes between signatures that a
// test wants clustered together.
std::vector<SVCandidate> clusterAll(const World& w, const std::vector<SvEdgeSignature>& sigs) {
    std::vector<SVCandidate> out;
    w.clusterer().cluster_fine(0, sigs, 0, sigs.size(), out);
    return out;
}

}  // namespace

TEST(SvCandidate, TypeAndExpectedSize) {
    World w;
    struct Case {
        SVCandidate c;
        int type, size;
    } cases[] = {
        {w.cand(0, 1000, true, 0, 1500, false, 0), 1, 500},
        {w.cand(0, 5000, true, 0, 5010, false, 300), 0, 290},
        {w.cand(0, 1000, true, 0, 26000, false, 0), 3, 20000},
        {w.cand(0, 1000, true, 1, 1500, false, 0), 3, 20000},
        {w.cand(0, 1000, true, 0, 1500, true, 0), 3, 20000},
        {w.cand(0, 1000, false, 0, 3000, true, 2000, false), 5, -7},
    };
    for (const Case& c : cases) {
        // The value -7 marks an untouched size: the last case, a link, must return type 5 and
        // leave it as it was. For the insertion the size is net, 300 inserted less 10 deleted =
        // 290. A deletion spanning 25000 exceeds the limit of 20000 and is typed 3, with the limit
        // as its size, like the pairs with other contigs or strands.
        int size = -7;
        EXPECT_EQ(c.c.svType(&size, 20000), c.type) << w.text(c.c);
        EXPECT_EQ(size, c.size) << w.text(c.c);
    }
}

TEST(SvCandidate, Order) {
    World w;
    // Each is below the next.
    const SVCandidate seq[] = {
        w.cand(0, 100, true, 0, 200, true, 0),  w.cand(0, 100, false, 0, 50, true, 0),
        w.cand(0, 101, true, 0, 10, true, 0),   w.cand(0, 101, true, 0, 10, false, -5),
        w.cand(0, 101, true, 0, 10, false, 3, false), w.cand(0, 101, true, 0, 10, false, 3, true),
        w.cand(1, 0, true, 0, 0, true, 0),
    };
    // The keys rank as first contig, position and strand ("+" before "-"), then the second
    // breakend, then len, then is_split. The second breakend's strand outranks len: "+" with 0
    // comes before "-" with -5. The reverse comparison must fail too, since sorting needs a strict
    // order.
    for (size_t i = 0; i + 1 < std::size(seq); ++i) {
        EXPECT_TRUE(seq[i] < seq[i + 1]) << i;
        EXPECT_FALSE(seq[i + 1] < seq[i]) << i;
    }
}

TEST(SvCluster, DistanceTable) {
    World w;
    const SvCluster c = w.clusterer();
    struct Case {
        SVCandidate a, b;
        double dist;
    } cases[] = {
        {w.cand(0, 1000, true, 0, 1500, false, 0), w.cand(0, 1010, true, 0, 1495, false, 0), 0.154},
        {w.cand(0, 1000, true, 0, 2000, false, 0), w.cand(0, 1010, true, 0, 2030, false, 0), 40.0 / 340},
        // An insertion and a deletion at one place.
        {w.cand(0, 1000, true, 0, 1000, false, 300), w.cand(0, 1000, true, 0, 1300, false, 0), 1000},
        {w.cand(0, 1000, true, 1, 1000, false, 0), w.cand(0, 1000, true, 0, 1000, false, 0), 1000},
        {w.cand(0, 1000, true, 0, 1000, false, 0, false), w.cand(0, 1000, true, 0, 1000, false, 0), 1000},
        // Breakend pairs: position distance.
        {w.cand(0, 1000, true, 1, 5000, true, 10), w.cand(0, 1400, true, 1, 5200, true, 35), 10.0 * 25 / 500 + 0.6},
        // Empty at one place: identical, so distance 0 (not 0/0).
        {w.cand(0, 700, true, 0, 700, false, 0), w.cand(0, 700, true, 0, 700, false, 0), 0},
    };
    // For the breakend pairs, lengths 10 and 35 differ by 25 and give 10 * 25 / 500 = 0.5;
    // positions 400 and 200 apart give the other 0.6, in total 1.1. The value 1000 stands for
    // pairs that must not merge, far above the limit of 3 used for close pairs.
    for (const Case& k : cases) EXPECT_NEAR(c.distance(k.a, k.b), k.dist, 1e-9) << w.text(k.a) << w.text(k.b);
}

TEST(SvCluster, GroupsCutAtGapsOnlyAfterTheMinimumSize) {
    for (int change : {600, 1200}) {
        World w;
        std::vector<SvEdgeSignature> sigs;
        // The contig changes at index 600 or 1200. A group of 600 is too small to be closed there
        // and runs on into the next contig, while 1200 is enough. The last group may be small, as
        // the 300 left after 1200 show.
        for (int i = 0; i < 1500; ++i) sigs.push_back(w.del(i < change ? 100 + i : 200 + i, 5000, 0, "r", i < change ? 0 : 1));
        const std::vector<size_t> b = w.clusterer().groups(sigs);
        if (change == 600)
            EXPECT_EQ(b, (std::vector<size_t>{0, 1500}));
        else
            EXPECT_EQ(b, (std::vector<size_t>{0, 1200, 1500}));
    }
    // A position jump beyond the gap also cuts.
    World w;
    std::vector<SvEdgeSignature> sigs;
    // The first 1050 positions rise by one; then they jump from 1049 to 21050 on the same contig,
    // with enough signatures before the jump to close the group.
    for (int i = 0; i < 1100; ++i) sigs.push_back(w.del(i < 1050 ? i : 20000 + i, 30000 + i, 0, "r"));
    EXPECT_EQ(w.clusterer().groups(sigs), (std::vector<size_t>{0, 1050, 1100}));
}

TEST(SvCluster, DebugGroupMustExist) {
    World w;
    // Group numbers start at 0 and these three signatures form a single group, so 1 is the
    // smallest number that must be refused.
    w.param.debug_group = 1;
    std::vector<SvEdgeSignature> sigs = {w.del(1000, 1500, 0, "a"), w.del(1000, 1500, 0, "b"),
                                         w.del(1000, 1500, 0, "c")};
    std::vector<SVCandidate> out;
    try {
        w.clusterer().cluster(sigs, out);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("debug_group 1 is not below the number of signature groups 1"),
                  std::string::npos)
            << e.what();
    }
    w.param.debug_group = 0;
    w.clusterer().cluster(sigs, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].support, 3);
}

TEST(SvCluster, DeletionsOfTwoReadsMerge) {
    World w;
    // Two reads are the whole evidence here, so the minimum must not be above 2 or nothing would
    // be reported.
    w.param.min_sv_cluster = 2;
    const std::vector<SVCandidate> out = clusterAll(w, {w.del(1000, 1500, 0, "a"), w.del(1010, 1495, 0, "b")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].support, 2);
    EXPECT_EQ(out[0].bnds[0].pos, 1005);
    // The mean of 1495 and 1500 is 1497.5, cut to 1497. The spreads in the row below divide by n -
    // 1: starts 1000 and 1010 give sqrt(50) = 7.071068, and sizes 500 and 485 give sqrt(112.5) =
    // 10.606602.
    EXPECT_EQ(out[0].bnds[1].pos, 1497);
    EXPECT_EQ(out[0].len, 0);
    EXPECT_EQ(w.text(out[0]),
              "chr1\t1005\t+\tchr1\t1497\t-\t0\tS\t2\t1000,1010\t1495,1500\t20\t20,20\t20,20\t7.071068,3.535534,"
              "10.606602\t4\ta,1000,1500,0,500;b,1010,1495,0,485\n");
}

TEST(SvCluster, IndelsOfOneReadJoinWithinTheLinkReach) {
    // One read carries two deletions of 500 bases, with 800 or 1200 kept bases between them. The
    // two gaps lie on either side of the link reach.
    for (int gap : {800, 1200}) {
        World w;
        w.param.min_sv_cluster = 1;
        const std::vector<SVCandidate> out =
            clusterAll(w, {w.del(10000, 10500, 0, "r"), w.del(10500 + gap, 11000 + gap, 0, "r")});
        if (gap == 800) {
            ASSERT_EQ(out.size(), 1u);
            // One deletion from 10000 to 11800 with the 800 kept bases as
            // inserted ones: normalised to 10400/11400.
            EXPECT_EQ(out[0].bnds[0].pos, 10400);
            // Each end moves inwards by half of the 800 inserted bases, 11800 - 400 = 11400, so
            // the span of 1000 equals the net loss recorded for the read.
            EXPECT_EQ(out[0].bnds[1].pos, 11400);
            EXPECT_EQ(out[0].reads.begin()->second, (std::array<int32_t, 4>{10000, 11800, 800, 1000}));
        } else {
            EXPECT_EQ(out.size(), 2u);
        }
    }
}

TEST(SvCluster, Normalisation) {
    World w;
    w.param.min_sv_cluster = 1;
    struct Case {
        SvEdgeSignature s;
        std::string head;  // breakends, len, support, bnd_pos
    } cases[] = {
        {w.del(5000, 5010, 300, "r"), "chr1\t5005\t+\tchr1\t5005\t-\t290\tS\t1\t5000,5010\t5000,5010"},
        {w.del(1000, 1500, 101, "r"), "chr1\t1050\t+\tchr1\t1450\t-\t0\tS\t1\t1000,1101\t1399,1500"},
        {w.del(1000, 1500, -101, "r"), "chr1\t950\t+\tchr1\t1550\t-\t0\tS\t1\t1000,899\t1601,1500"},
        {w.del(10, 600, -101, "r"), "chr1\t0\t+\tchr1\t650\t-\t0\tS\t1\t10,0\t701,600"},
        // A breakend pair between contigs: ranges from pos and len.
        {w.sig(0, 3000, true, 1, 7000, false, 50, true, "r"),
         "chr1\t3000\t+\tchr2\t7000\t-\t50\tS\t1\t3000,3050\t6950,6950"},
        // A link.
        {w.sig(0, 3000, false, 0, 6000, true, 3000, false, "r"),
         "chr1\t3000\t-\tchr1\t6000\t+\t3000\tR\t1\t3000,3000\t6000,6000"},
    };
    // In a deletion each end moves by half of len, cut to a whole number: 101 gives 1000 + 50 and
    // 1500 - 50, and -101 moves both ends outwards. The ranges use the full len, 1000 to 1101 and
    // 1399 to 1500. Near the contig start the results stop at 0, as 10 - 50 and 10 - 101 do. When
    // more is inserted than deleted, both breakends meet at the middle, 5005, with len 300 - 10 =
    // 290.
    for (const Case& c : cases) {
        const std::vector<SVCandidate> out = clusterAll(w, {c.s});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(w.text(out[0]).substr(0, c.head.size()), c.head);
    }
    // Short links are dropped.
    EXPECT_TRUE(clusterAll(w, {w.sig(0, 3000, false, 0, 4000, true, 1000, false, "r")}).empty());
}

TEST(SvCluster, TreeNeverJoinsTwoCandidatesOfOneReadEntry) {
    World w;
    std::vector<SVCandidate> in = {w.cand(0, 1000, true, 0, 1500, false, 0),
                                   w.cand(0, 1004, true, 0, 1502, false, 0),
                                   w.cand(0, 1100, true, 0, 1600, false, 0)};
    w.addRead(in[0], "a", {1000, 1500, 0, 500});
    w.addRead(in[1], "a", {1000, 1500, 0, 500});
    w.addRead(in[2], "b", {1100, 1600, 0, 500});
    std::vector<SVCandidate> out;
    w.clusterer().cluster_tree(in, out);
    // 0 and 1 are closest but share read a; 2 merges with one of them and
    // the merged root still holds a, so the third join is refused.
    ASSERT_EQ(out.size(), 2u);
    // One result holds two of the inputs and the other holds one, 2 + 1, so no evidence is lost
    // when a join is refused.
    EXPECT_EQ(out[0].support + out[1].support, 3);
    for (const SVCandidate& c : out) EXPECT_EQ(c.reads.count("a"), 1u);
}

TEST(SvCluster, SweepFindsTheSamePairsAsAllPairs) {
    World w;
    const SvCluster c = w.clusterer();
    // The four kinds drawn below are insertions, deletions, pairs between contigs and links. The
    // list stays unsorted, so closePairs must report indices into the order it was given.
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        std::vector<SVCandidate> list;
        const int n = 20 + int(rng() % 200);
        for (int i = 0; i < n; ++i) {
            const int kind = int(rng() % 4);
            const int p0 = int(rng() % 20000);
            if (kind == 0)
                list.push_back(w.cand(0, p0, true, 0, p0, false, int(rng() % 3000)));
            else if (kind == 1)
                list.push_back(w.cand(0, p0, true, 0, p0 + int(rng() % 4000), false, 0));
            else if (kind == 2)
                list.push_back(w.cand(0, p0, bool(rng() % 2), 1, int(rng() % 3000), true, int(rng() % 50)));
            else
                list.push_back(w.cand(0, p0, false, 0, p0 + 1000 + int(rng() % 500), true, 1000, false));
        }
        std::vector<SvCluster::Pair> naive;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) {
                const double d = c.distance(list[size_t(i)], list[size_t(j)]);
                // The limit is inclusive. It must stay equal to the one closePairs applies, or the
                // lists differ at the edge.
                if (d <= 3.0) naive.push_back({i, j, d});
            }
        // Ties in distance are broken by i and then j. Without a full order, equal distances could
        // come out in any sequence and the exact comparison below would fail.
        std::sort(naive.begin(), naive.end(), [](const SvCluster::Pair& x, const SvCluster::Pair& y) {
            return x.dist != y.dist ? x.dist < y.dist : x.i != y.i ? x.i < y.i : x.j < y.j;
        });
        EXPECT_EQ(c.closePairs(list), naive) << round;
    }
}

TEST(SvCluster, AnnotationFilters) {
    struct Case {
        uint64_t depth;
        int support;
        int filter;
    } cases[] = {{20, 3, 4}, {20, 4, 0}, {600, 4, 5}, {0, 4, 2}, {0, 1, 6}};
    // The filter is a sum of bits: 1 for too high a depth, 2 for too low, 4 for too little
    // support. At depth 20 three reads are too few and four suffice; at 600 four are too few
    // again, giving 1 + 4 = 5.
    for (const Case& k : cases) {
        World w(k.depth);
        SVCandidate c = w.cand(0, 10000, true, 0, 12000, false, 0, true, k.support);
        w.clusterer().annotate(c);
        EXPECT_EQ(c.filter, k.filter) << k.depth << " " << k.support;
        EXPECT_EQ(c.mid_dp, k.depth);
    }
    // Bins by rule: "+" (p - 1) div B with the flank F bins left, "-" p div
    // B + 1 with the flank right, a deletion's middle; empty bins are not
    // counted in the mean.
    World w(0);
    // Each bin holds its own index, so a depth read back names the bin it came from.
    for (size_t i = 0; i < w.cov[0].size(); ++i) w.cov[0][i] = i;
    SVCandidate c = w.cand(0, 10000, true, 0, 12050, false, 0, true, 9);
    w.clusterer().annotate(c);
    EXPECT_EQ(c.bnd_dp[0], 99u);
    EXPECT_EQ(c.bnd_dp[2], 94u);
    EXPECT_EQ(c.bnd_dp[1], 121u);
    EXPECT_EQ(c.bnd_dp[3], 126u);
    // The middle is (10000 + 12050) / 2 = 11025, in bin 110. The mean of 99, 94, 121, 126 and 110
    // is 110, and the support of 9 is below the 12.5 this requires.
    EXPECT_EQ(c.mid_dp, 110u);
    EXPECT_EQ(c.filter, 4);  // mean 110, C = 12.5
    // A "+" breakend at 0 uses bin 0 for both; positions past the end are
    // clamped to the last bin.
    SVCandidate z = w.cand(0, 0, true, 1, 0, true, 0, true, 1);
    // All depths read for this candidate are 0, so the low-depth bit is set, and its single read
    // sets the support bit.
    w.cov[1].assign(w.cov[1].size(), 0);
    w.clusterer().annotate(z);
    EXPECT_EQ(z.bnd_dp[0], 0u);
    EXPECT_EQ(z.bnd_dp[2], 0u);
    EXPECT_EQ(z.filter, 2 | 4);
    SVCandidate far = w.cand(0, 5000000, false, 0, 5000000, false, 0, true, 9);
    w.clusterer().annotate(far);
    EXPECT_EQ(far.bnd_dp[0], w.cov[0].size() - 1);
    // An insertion of expected size 10000 with mean read length 12000 never
    // lacks support; with reads of 30000 one read is too few.
    SVCandidate ins = w.cand(0, 5000, true, 0, 5000, false, 10000, true, 1);
    w.clusterer().annotate(ins);
    EXPECT_EQ(ins.filter & 4, 0);
    w.meanReadLength = 30000;
    w.clusterer().annotate(ins);
    EXPECT_EQ(ins.filter & 4, 4);
}

TEST(SvCluster, InsertionFromALink) {
    struct Case {
        int farTid;
        bool rightStrand;
        size_t added;
    } cases[] = {{1, false, 1}, {2, false, 0}, {1, true, 0}};
    // An insertion needs both ends of the segment joined to one contig with fitting strands. The
    // second case sends the right end to another contig and the third gives it the wrong strand,
    // so neither adds anything.
    for (const Case& k : cases) {
        World w;
        w.param.min_sv_cluster = 3;
        std::vector<SVCandidate> cands;
        // The segment 10000-13000 of chr1 seen elsewhere: a copy into chr2
        // between 50000 and 50010.
        SVCandidate link = w.cand(0, 10000, false, 0, 13000, true, 3000, false, 3);
        for (const char* r : {"r1", "r2", "r3"}) w.addRead(link, r, {10000, 13000, 3000, 0});
        cands.push_back(link);
        cands.push_back(w.cand(0, 10000, false, 1, 50010, true, 0, true, 3));
        cands.push_back(w.cand(0, 13000, true, k.farTid, 50000, k.rightStrand, 0, true, 3));
        const size_t before = cands.size();
        // New candidates are appended to the same vector, so its size is taken before the call.
        // The insertion lies midway between 50000 and 50010, its length is the segment's 3000 plus
        // those 10 bases, and its reads are the link's.
        const int made = w.clusterer().generate_sv(cands);
        EXPECT_EQ(size_t(made), k.added);
        ASSERT_EQ(cands.size(), before + k.added);
        const std::string want =
            "chr2\t50005\t+\tchr2\t50005\t-\t3010\tS\t3\t50000,50010\t50000,50010\t0\t20,20\t20,20\t0.000000,"
            "0.000000,0.000000\t0\tr1,10000,13000,3000,0;";
        if (k.added) {
            EXPECT_EQ(w.text(cands.back()).substr(0, want.size()), want);
        }
    }
    // A second insertion at the same place merges into the first.
    World w;
    std::vector<SVCandidate> cands = {w.cand(1, 50004, true, 1, 50004, false, 3000, true, 2)};
    w.addRead(cands[0], "x", {50000, 50008, 3000, 3000});
    SVCandidate link = w.cand(0, 10000, false, 0, 13000, true, 3000, false, 3);
    for (const char* r : {"r1", "r2", "r3"}) w.addRead(link, r, {10000, 13000, 3000, 0});
    cands.push_back(link);
    cands.push_back(w.cand(0, 10000, false, 1, 50010, true, 0, true, 3));
    cands.push_back(w.cand(0, 13000, true, 1, 50000, false, 0, true, 3));
    // The return value counts the insertion even though it was merged and the vector did not grow.
    EXPECT_EQ(w.clusterer().generate_sv(cands), 1);
    ASSERT_EQ(cands.size(), 4u);
    // Support counts distinct reads, x with r1, r2 and r3, and not the sum 2 + 3 of the two
    // candidates.
    EXPECT_EQ(cands[0].support, 4);
    EXPECT_EQ(cands[0].bnds[0].pos, 50005);
    EXPECT_EQ(cands[0].len, 3010);
}

TEST(SvCluster, SameCandidatesOnAPool) {
    World w;
    std::vector<SvEdgeSignature> sigs;
    std::mt19937 rng(3);
    for (int i = 0; i < 6000; ++i) {
        // Six clumps about 100000 bases apart on the 1 Mb contig, each with 1000 signatures, give
        // the pool several groups to share out. Only 900 read names are drawn, so names recur
        // within and between clumps.
        const int p = (i % 6) * 100000 + int(rng() % 5000);
        sigs.push_back(w.del(p, p + 300 + int(rng() % 50), int(rng() % 5), ("r" + std::to_string(rng() % 900)).c_str(), 1));
    }
    // Groups are ranges cut from the list in order, so the signatures must be sorted before
    // cluster() sees them.
    std::sort(sigs.begin(), sigs.end(), signatureLess);
    std::vector<SVCandidate> alone, pooled;
    w.clusterer().cluster(sigs, alone);
    thread_coop pool;
    for (int i = 0; i < 4; ++i) pool.startWorker([] {});
    w.clusterer(&pool).cluster(sigs, pooled);
    pool.stopPool();
    // groups() returns boundaries, one more than the groups, so more than 3 means at least three
    // groups. With fewer the pool run would prove little.
    ASSERT_GT(w.clusterer().groups(sigs).size(), 3u);
    ASSERT_EQ(alone.size(), pooled.size());
    // Compared index by index: the order of the results must not depend on which worker finishes
    // first.
    for (size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(w.text(alone[i]), w.text(pooled[i]));
}

TEST(SvCluster, WindowQuery) {
    World w;
    const std::vector<SVCandidate> list = {w.cand(0, 100, true, 0, 150, false, 0), w.cand(0, 200, true, 0, 900, false, 0),
                                           w.cand(0, 300, true, 0, 400, false, 0), w.cand(0, 800, true, 0, 990, false, 0)};
    std::vector<size_t> got;
    // The candidate 100-150 ends before the window and is left out, while 200-900 spans it and
    // 300-400 overlaps its start. The returned 3 is the index of the first candidate starting past
    // 700, which relies on the list being sorted by first breakend.
    EXPECT_EQ(candidatesInWindow(list, 0, 350, 700, false, got), 3u);
    EXPECT_EQ(got, (std::vector<size_t>{1, 2}));
    // The range is half-open: the lower bound belongs to it, the upper does not.
    EXPECT_TRUE(inRange(5, 5, 6));
    EXPECT_FALSE(inRange(6, 5, 6));
}

TEST(SvCluster, DebugTexts) {
    World w;
    std::vector<SvEdgeSignature> sigs = {w.del(1000, 1500, 0, "a"), w.del(1000, 1500, 0, "c"),
                                         w.del(1010, 1495, 0, "b")};
    for (int level : {1, 2}) {
        w.param.debug = level;
        std::vector<SVCandidate> out;
        testing::internal::CaptureStderr();
        w.clusterer().cluster(sigs, out);
        // Reading the text also ends the capture, which must happen before the next round starts a
        // new one.
        const std::string err = testing::internal::GetCapturedStderr();
        for (const char* text : {"SvCluster::cluster : 1 groups\n", "cluster_fine group 0 begin, 3 signatures : chr1\t1000",
                                 " ===> chr1\t1010\t+\tchr1\t1495\t-\t0\tS\tb\n", "cluster_fine group 0 end, elapsed "})
            EXPECT_NE(err.find(text), std::string::npos) << level << ": " << text;
        // These stage texts must appear at level 2 and be absent at level 1, so both directions
        // are checked. The scan already merges the three signatures into one candidate, which
        // leaves the tree with no distances to compute.
        for (const char* text : {"After normalize  3 del\n", "cluster_scan\n", "After merge, tot candidates 3, results 1 : \n",
                                 "cluster_tree\n", "1 org candidates, 0 dist, 1 tree nodes and 1 final candidates\n"})
            EXPECT_EQ(err.find(text) != std::string::npos, level == 2) << level << ": " << text;
    }
}
