// Read-pair clustering: seed lengths and masks, the seed groups by side and
// contig, the windows of a contig and the reading span of a window, and the
// second round of insertion resolution (consumed records, the confirm and
// PASS thresholds, one and two sample columns).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PassFixture.h"
#include "algo/DIze/ClusterPairs.h"
#include "algo/DIze/ReadPairWindow.h"

namespace {

using clipfix::clip;

TEST(ClusterSeeds, LengthAndMask) {
    // The rows agree with taking the smallest of twice seedHalf, minMatchLen and 32, then rounding
    // down to a multiple of four: 20 and 30 give min(40, 30, 32) = 30, hence 28, while 10 and 3
    // give 0, a length with no seed at all.
    const struct {
        unsigned seedHalf, minMatchLen, k;
    } cases[] = {{10, 10, 8}, {10, 50, 20}, {20, 50, 32}, {20, 30, 28}, {40, 100, 32}, {10, 3, 0}};
    for (const auto& c : cases) EXPECT_EQ(clusterSeedLength(c.seedHalf, c.minMatchLen), c.k) << c.seedHalf;
    // Two bits per base: 8 bases fill the low 16 bits. Length 32 has its own check because it
    // fills the whole word, where the plain form (1 << 2k) - 1 would shift by 64, which C++ leaves
    // undefined.
    EXPECT_EQ(seedMask(8), 0xFFFFull);
    EXPECT_EQ(seedMask(20), (uint64_t(1) << 40) - 1);
    EXPECT_EQ(seedMask(32), ~uint64_t(0));
}

TEST(ClusterSeeds, UpboundBySideAndTheWindowStateRelease) {
    BaseBlockPool pool;
    const PointMtStruct right = clip(pool, 'R', 1000, "ACGT", "ACGT");
    const PointMtStruct left = clip(pool, 'L', 1000, "ACGT", "ACGT");
    // The key depends on the side: 'R' adds 19 to the position and 'L' adds 499. These keys index
    // the seed groups and decide when a window lets a group go.
    EXPECT_EQ(seedUpbound(right), 1019u);
    EXPECT_EQ(seedUpbound(left), 1499u);
    // Released after the first sub-window whose end passes the key.
    EXPECT_FALSE(windowStatePassed(right, 1019));
    // The comparison is strict: a sub-window ending exactly at the key still holds the state, and
    // one base further releases it.
    EXPECT_TRUE(windowStatePassed(right, 1020));
    EXPECT_FALSE(windowStatePassed(left, 1499));
    EXPECT_TRUE(windowStatePassed(left, 1500));
}

// The k bases from s of a record's stored sequence, decoded.
std::string stored(const PointMtStruct& r, int s, int k) {
    std::string out;
    unpackBases(r.bases, s, k, out);
    return out;
}

// Treats the seed as a one-word packed sequence and sends it through the same decoder as stored(),
// so the two texts can be compared without the test knowing the bit layout. One word holds 32
// bases, so k must not exceed 32.
std::string decoded(uint64_t seed, int k) {
    std::string out;
    unpackBases(&seed, 0, k, out);
    return out;
}

TEST(ClusterSeeds, SeedsOfEveryLength) {
    std::mt19937 rng(204);
    BaseBlockPool pool;
    // The clip lengths lie on both sides of k / 2, which decides whether a middle seed fits. The
    // 40 anchor bases make the shortest record 44 bases long, so prefix and suffix seeds exist
    // even for k = 32.
    for (unsigned k : {8u, 20u, 32u})
        for (size_t alt : {4u, 9u, 10u, 33u, 70u}) {
            SCOPED_TRACE(testing::Message() << "k " << k << " alt " << alt);
            ClipLists lists;
            lists["chr1"].push_back(clip(pool, 'L', 1000, clipfix::randomBases(rng, alt),
                                         clipfix::randomBases(rng, 40), 5));
            const std::map<std::string, int> index{{"chr1", 0}};
            SeedGroups groups;
            std::vector<PointMtStruct*> list;
            setUpSeeds(lists, index, k, 2, groups, list);
            ASSERT_EQ(list.size(), 1u);
            const PointMtStruct& r = *list[0];
            const int n = r.length();
            // The middle seed is centred on the clip's end: for k 20 and a clip of 33 it starts at
            // 23 and takes 10 clip and 10 anchor bases. The offset is kept even when negative, as
            // with a clip of 4, where it is 4 - 10 = -6.
            EXPECT_EQ(r.seedOffset, int(alt) - int(k / 2));
            EXPECT_EQ(decoded(r.seedPrefix, int(k)), stored(r, 0, int(k)));
            EXPECT_EQ(decoded(r.seedSuffix, int(k)), stored(r, n - int(k), int(k)));
            // With an offset of zero or less there is no separate middle seed and the prefix seed
            // stands in for it, so readers of seedMid find a valid value either way.
            if (r.seedOffset > 0)
                EXPECT_EQ(decoded(r.seedMid, int(k)), stored(r, r.seedOffset, int(k)));
            else
                EXPECT_EQ(r.seedMid, r.seedPrefix);
            // Bits above the seed must be zero, or equal seeds would compare as different words.
            // At k = 32 there are no spare bits to look at.
            if (k < 32) {
                EXPECT_EQ(r.seedPrefix & ~seedMask(k), 0u);
                EXPECT_EQ(r.seedSuffix & ~seedMask(k), 0u);
            }
        }
}

TEST(ClusterSeeds, GroupsBySideAndPosition) {
    BaseBlockPool pool;
    ClipLists lists;
    const std::string clipText(30, 'A'), anchor(30, 'C');
    auto& c1 = lists["chr1"];
    c1.push_back(clip(pool, 'L', 1000, clipText, anchor, 5));   // group of two
    c1.push_back(clip(pool, 'R', 1000, clipText, anchor, 5));   // the other side's own group
    c1.push_back(clip(pool, 'L', 1000, clipText, anchor, 5));
    c1.push_back(clip(pool, 'L', 1100, clipText, anchor, 1));   // too little support
    c1.push_back(clip(pool, 'L', 1200, "AC", "GT", 5));          // too short
    c1.push_back(clip(pool, 'R', 1300, clipText, anchor, 2));
    lists["chrX"].push_back(clip(pool, 'L', 10, clipText, anchor, 5));  // no contig number
    lists["chr2"].push_back(clip(pool, 'R', 50, clipText, anchor, 5));
    const std::map<std::string, int> index{{"chr1", 0}, {"chr2", 1}};
    SeedGroups groups;
    std::vector<PointMtStruct*> list;
    // The support limit of 2 is inclusive: the record at 1300 with exactly 2 stays and the one at
    // 1100 with 1 goes. Records shorter than the seed length of 20 are left out as well.
    setUpSeeds(lists, index, 20, 2, groups, list);
    // The 'R' breakpoint between the two 'L' ones at 1000 is filed after
    // them: each group is one run of the list.
    ASSERT_EQ(list.size(), 5u);
    // The list holds pointers to the records inside the clip lists, not copies, so those vectors
    // must not grow while the list is in use.
    EXPECT_EQ(list[0], &c1[0]);
    EXPECT_EQ(list[1], &c1[2]);
    EXPECT_EQ(list[2], &c1[1]);
    EXPECT_EQ(list[3], &c1[5]);
    EXPECT_EQ(list[4], &lists["chr2"][0]);
    // The first index is the side (0 for 'L', 1 for 'R') and the second the contig number. Both
    // sides get a slot for both contigs, even where one stays empty, as 'L' on chr2 does.
    ASSERT_EQ(groups[0].size(), 2u);
    ASSERT_EQ(groups[1].size(), 2u);
    ASSERT_EQ(groups[0][0].size(), 1u);
    // The key is the seed upbound, 1000 + 499 = 1499, and the value names a run of the list: its
    // first index and its length.
    EXPECT_EQ(groups[0][0].at(1499).first, 0u);
    EXPECT_EQ(groups[0][0].at(1499).count, 2u);
    ASSERT_EQ(groups[1][0].size(), 2u);
    EXPECT_EQ(groups[1][0].at(1019).first, 2u);
    EXPECT_EQ(groups[1][0].at(1019).count, 1u);
    EXPECT_EQ(groups[1][0].at(1319).first, 3u);
    EXPECT_TRUE(groups[0][1].empty());
    // List indexes run on across contigs, so the record of chr2 is number 4 although it is the
    // first of its contig. Its key is 50 + 19 = 69.
    EXPECT_EQ(groups[1][1].at(69).first, 4u);
}

TEST(ClusterWindows, MillionBaseWindowsOfEachContig) {
    Contig a, b;
    a.name = "chr1";
    a.length = 2500000;
    b.name = "chr2";
    b.length = 1000000;
    const std::vector<const Contig*> contigs{&a, &b};
    const std::vector<ClusterWindow> w = clusterWindows(contigs, 1000000);
    ASSERT_EQ(w.size(), 4u);
    // The last window keeps its full size: chr1 ends at 2500000 but its third window at 3000000,
    // and cutting to the contig is left to windowSpan. A contig of exactly one window length gives
    // one window, with no empty one after it.
    const Locus want[4][3] = {{0, 0, 1000000}, {0, 1000000, 2000000}, {0, 2000000, 3000000}, {1, 0, 1000000}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(w[i].contigNo, want[i][0]);
        EXPECT_EQ(w[i].start, want[i][1]);
        EXPECT_EQ(w[i].end, want[i][2]);
    }
}

TEST(ClusterWindows, ReadingSpanOfAWindow) {
    WindowShared sh;
    sh.sideReach[0] = 520;
    sh.sideReach[1] = 620;
    sh.margin = 620;
    sh.ext = 490;
    // Reading starts margin bases before the window, not below 0 (1000000 - 620 = 999380), and
    // stops ext bases after it, not past the contig (1000000 + 490). The limit is the window's
    // end, except in the contig's last window, where it is the contig's end plus 621, so that
    // states with keys past the end are still released.
    const struct {
        Locus winStart, winEnd, contigEnd, start, stop, limit;
    } cases[] = {
        {0, 1000000, 2500000, 0, 1000490, 1000000},
        {1000000, 2000000, 2500000, 999380, 2000490, 2000000},
        {2000000, 3000000, 2500000, 1999380, 2500000, 2500621},
        {0, 1000000, 300, 0, 300, 921},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.winStart);
        const WindowSpan s = windowSpan(sh, c.winStart, c.winEnd, c.contigEnd);
        EXPECT_EQ(s.start, c.start);
        EXPECT_EQ(s.stop, c.stop);
        EXPECT_EQ(s.limit, c.limit);
    }
}

// Scores equal to the smaller mean mapping quality of the two records.
QualScore mappingQualityOnly() {
    QualScore q{};
    q.v[1] = 100;
    q.v[2] = 1;
    return q;
}

TEST(InsertionSecondRound, ThresholdsAndConsumedRecords) {
    // The score is mapqSum over the 10 reads, so 300 gives 30 and 290 gives 29 against thresholds
    // of 30.0: reaching the threshold is enough. The lower score is still written, but with the
    // filter q30.
    const struct {
        const char* name;
        uint32_t mapqSum;  // over 10 reads
        bool secondConsumed;
        bool twoSamples;
        const char* line;
        bool confirmed;
    } cases[] = {
        {"score 30", 300, false, false, "chr1\t999\tins_7\tC\t<INS>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:20,20",
         true},
        {"score 29", 290, false, false, "chr1\t999\tins_7\tC\t<INS>\t29\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:20,20",
         false},
        {"two sample columns", 300, false, true,
         "chr1\t999\tins_7\tC\t<INS>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:20,20\t./.:.", true},
        {"second record consumed", 300, true, false, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clipfix::PassFixture f;
        f.ctx.scores = mappingQualityOnly();
        f.ctx.out.twoSampleOutput = c.twoSamples;
        PointMtStruct* right = f.record('R', 1000, 30, 10, 30, c.mapqSum);
        PointMtStruct* left = f.record('L', 1000, 30, 10, 30, c.mapqSum);
        if (c.secondConsumed) left->available = 0;
        BNDIndex e;
        e.first = right;
        e.second = left;
        // The candidate is filed under 999 although both records lie at 1000. The same 999 comes
        // back as POS in the output line and as the key in the known breakpoints.
        e.pos1 = 999;
        e.support1 = e.support2 = 40;
        InsertionPairMap candidates;
        candidates["chr1"][999].push_back(e);
        KnownBreakpoints known;
        f.ins = 7;
        insResolve2ndRnd(candidates, known, 30.0, 30.0, f.ctx, &f.ins);
        const std::vector<std::string> lines = f.lines();
        if (!c.line) {
            EXPECT_TRUE(lines.empty());
            // A candidate whose partner is already used is dropped whole: the other record stays
            // available for a later pair, and the insertion counter does not move.
            EXPECT_EQ(right->available, 1);
            EXPECT_EQ(f.ins, 7);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        // Without a reference REF is the 'R' record's last stored base complemented:
        // its anchor's first letter.
        EXPECT_EQ(lines[0], c.line);
        // The id is taken before the counter advances, hence ins_7 in the line and 8 afterwards.
        EXPECT_EQ(f.ins, 8);
        // Both records are used up once a line is written, whether or not it passed the filter.
        EXPECT_EQ(right->available, 0);
        EXPECT_EQ(left->available, 0);
        const uint32_t n = c.confirmed ? 1 : 0;
        // Known breakpoints are entered for both sides, and only for a confirmed insertion. The
        // count() test keeps the lookup from creating the chr1 entry it is asking about.
        EXPECT_EQ(known[1].count("chr1") ? known[1]["chr1"][999] : 0u, n);
        EXPECT_EQ(known[0].count("chr1") ? known[0]["chr1"][999] : 0u, n);
    }
}

}  // namespace
