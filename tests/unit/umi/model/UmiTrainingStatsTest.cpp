// Training-site statistics: the position containers, their records, the
// folding of family readings, duplex agreement and the sampling tables.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "algo/umi/model/UmiBranchTreeModel.h"

using namespace UMI_MODEL;

namespace {

using DepthStats = LocusStatWithIterval<DepthCount>;

// Intervals are half open: {0, 100, 110} holds ten records, for positions 100 to 109. Positions
// 110 to 199 of contig 0 form a gap that the tests use for misses.
const std::vector<TidInterval> kIntervals = {{0, 100, 110}, {0, 200, 205}, {1, 50, 60}};

// A site chosen for training: its majors and its 43-cell histograms.
void chooseSite(LocusAlleleCount& lac, int tid, int pos, int baseMajor, int indelMajor) {
    // The assertion returns from this helper only, not from the calling test. The majors must be
    // set before folding, since histogram cells are chosen by comparing readings with them.
    AlleleCount* a = lac.lookup(tid, pos);
    ASSERT_NE(a, nullptr);
    a->base.major = baseMajor;
    a->base.hist.assign(kHistCells, HistCell());
    a->indel.major = indelMajor;
    a->indel.hist.assign(kHistCells, 0);
}

}  // namespace

TEST(UmiLocusStats, LookupAtIntervalStartAndEnd) {
    DepthStats s(kIntervals);
    auto& v0 = s.stats.at(kIntervals[0]);
    auto& v2 = s.stats.at(kIntervals[2]);
    ASSERT_EQ(v0.size(), 10u);
    // The expected pointer pins down the exact record, which is the position minus the interval
    // start: 204 in [200, 205) is record 4. The null cases are an interval's end, the position
    // before a start, a gap, an unknown contig, a negative position, and a position covered on
    // contig 0 but not on contig 1.
    struct Case {
        int tid, pos;
        DepthCount* want;
    } cases[] = {
        {0, 100, &v0[0]}, {0, 109, &v0[9]}, {0, 110, nullptr}, {0, 99, nullptr}, {0, 150, nullptr},
        {0, 204, &s.stats.at(kIntervals[1])[4]}, {0, 205, nullptr}, {1, 50, &v2[0]}, {1, 59, &v2[9]},
        {1, 105, nullptr}, {2, 0, nullptr}, {0, -3, nullptr}, {0, 105, &v0[5]},
    };
    for (const Case& c : cases) EXPECT_EQ(s.lookup(c.tid, c.pos), c.want) << c.tid << ":" << c.pos;
}

TEST(UmiLocusStats, LastHitCachesAndAMissClearsIt) {
    DepthStats s(kIntervals);
    EXPECT_EQ(s.lastHit, s.index.end());
    ASSERT_NE(s.lookup(0, 103), nullptr);
    ASSERT_NE(s.lastHit, s.index.end());
    // The index is keyed by contig and interval end, so position 103 in [100, 110) is found under
    // (0, 110).
    EXPECT_EQ(s.lastHit->first, DepthStats::Key(0, 110));
    ASSERT_NE(s.lookup(0, 104), nullptr);
    EXPECT_EQ(s.lastHit->first, DepthStats::Key(0, 110));
    EXPECT_EQ(s.lookup(0, 150), nullptr);
    // A miss puts lastHit back to index.end(), so the next lookup has to search the index again,
    // here for another contig.
    EXPECT_EQ(s.lastHit, s.index.end());
    EXPECT_EQ(s.lookup(1, 51), &s.stats.at(kIntervals[2])[1]);
    EXPECT_EQ(s.lastHit->first, DepthStats::Key(1, 60));
}

TEST(UmiLocusStats, TouchingAndReversedIntervals) {
    // The shared boundary key points to the later interval, so [10, 20)
    // finds nothing; a reversed interval has no record and is never reached.
    DepthStats s({{0, 10, 20}, {0, 20, 30}, {0, 50, 40}});
    EXPECT_EQ(s.lookup(0, 10), nullptr);
    EXPECT_EQ(s.lookup(0, 19), nullptr);
    EXPECT_EQ(s.lookup(0, 20), &s.stats.at({0, 20, 30})[0]);
    EXPECT_EQ(s.lookup(0, 29), &s.stats.at({0, 20, 30})[9]);
    // The reversed interval still has an entry in stats, but it is empty. The positions around it,
    // including both of its bounds, must all miss.
    EXPECT_TRUE(s.stats.at({0, 50, 40}).empty());
    for (int pos : {40, 45, 49, 50}) EXPECT_EQ(s.lookup(0, pos), nullptr) << pos;
}

TEST(UmiLocusStats, AddOntoEmptyCopiesButIsNotIndexed) {
    DepthStats src(kIntervals);
    src.lookup(0, 101)->base[2] = 7;
    src.lookup(1, 55)->indel[4] = 3;
    DepthStats dst;
    dst += src;
    ASSERT_EQ(dst.stats.size(), 3u);
    EXPECT_EQ(dst.stats.at(kIntervals[0])[1].base[2], 7);
    // Merging into an empty table copies the records but builds no index, so the lookup fails
    // although the data is there. buildIndex() has to run before the merged table can be searched.
    EXPECT_EQ(dst.lookup(0, 101), nullptr);
    dst.buildIndex();
    ASSERT_NE(dst.lookup(1, 55), nullptr);
    EXPECT_EQ(dst.lookup(1, 55)->indel[4], 3);
    // Now the intervals exist on both sides, so the records are added one by one: 7 + 7 = 14. The
    // source keeps its 7.
    dst += src;
    EXPECT_EQ(dst.lookup(0, 101)->base[2], 14);
    EXPECT_EQ(src.lookup(0, 101)->base[2], 7);
}

TEST(UmiLocusStats, CopyIndexesItsOwnRecords) {
    DepthStats src(kIntervals);
    DepthStats copy(src);
    // A write through the copy must not reach the source, which would happen if the copied index
    // still led to the source's records. Assignment is held to the same rule below.
    copy.lookup(0, 100)->base[0] = 5;
    EXPECT_EQ(src.lookup(0, 100)->base[0], 0);
    DepthStats assigned;
    assigned = copy;
    EXPECT_EQ(assigned.lookup(0, 100)->base[0], 5);
    EXPECT_NE(assigned.lookup(0, 100), copy.lookup(0, 100));
}

TEST(UmiLocusStatsDeathTest, SizeAssertions) {
    DepthStats a(kIntervals);
    DepthStats b(kIntervals);
    // Ten records against four cannot be added position by position, so the merge must stop at its
    // assertion.
    b.stats.at(kIntervals[0]).resize(4);
    EXPECT_DEATH(a += b, "src.size\\(\\) == dst.size\\(\\)");
    BaseAlleleCount x, y;
    // The histogram check is tried both ways round: here the destination has 43 cells and the
    // source none, and for indels below the source has them and the destination none.
    x.hist.resize(kHistCells);
    EXPECT_DEATH(x += y, "hist.size\\(\\) == a.hist.size\\(\\)");
    IndelAlleleCount p, q;
    q.hist.resize(kHistCells);
    EXPECT_DEATH(p += q, "hist.size\\(\\) == a.hist.size\\(\\)");
}

TEST(UmiDepthCount, RecordsClassesAndMerge) {
    DepthCount d;
    EXPECT_EQ(d.nBase, 4);
    EXPECT_EQ(d.nIndel, 5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.base[i], 0);
    struct Case {
        // The class is the length limited to -2..2, plus 2. So -9 and -2 share class 0, length 0
        // is class 2, and 2 and 30 share class 4.
        int len, cls;
    } classes[] = {{-9, 0}, {-2, 0}, {-1, 1}, {0, 2}, {1, 3}, {2, 4}, {30, 4}};
    for (const Case& c : classes) EXPECT_EQ(DepthCount::indelClass(c.len), c.cls) << c.len;
    DepthCount a;
    a.base[3] = 2;
    a.indel[4] = 5;
    d += a;
    d += a;
    EXPECT_EQ(d.base[3], 4);
    EXPECT_EQ(d.indel[4], 10);
    // The destination's sizes bound the merge.
    DepthCount narrow;
    // With nBase 2 only bases 0 and 1 are merged, so the 2 that the source holds at base 3 is
    // dropped. With nIndel 0 no indel count is taken over.
    narrow.nBase = 2;
    narrow.nIndel = 0;
    a.base[0] = 1;
    narrow += a;
    EXPECT_EQ(narrow.base[0], 1);
    EXPECT_EQ(narrow.base[3], 0);
    EXPECT_EQ(narrow.indel[4], 0);
    d.reset();
    EXPECT_EQ(d.base[3], 0);
    EXPECT_EQ(d.indel[4], 0);
    // reset() clears the counts but leaves the sizes; if they fell to 0, later merges into this
    // record would add nothing.
    EXPECT_EQ(d.nBase, 4);
}

TEST(UmiLocusAlleleCount, ResetKeepsMajorsAndHistograms) {
    LocusAlleleCount lac(kIntervals);
    chooseSite(lac, 0, 101, 2, 2);
    // One column with a family of three readings. nFamily is indexed by family size minus one, so
    // this family is counted in nFamily[2].
    std::vector<std::vector<bq_t>> col = {{{2, 30}, {2, 30}, {0, 30}}};
    const int32_t ref[1] = {101};
    lac.accumSingles(0, 1, ref, col, true, 4);
    lac.duplex.enabled = 1;
    lac.duplex.nDuplex = 4;
    lac.duplex.famHist[3] = 2;
    lac.duplex.vbqBase = col;
    // The pointer is taken before reset() and used after it, which relies on reset() clearing
    // records in place and not rebuilding them.
    AlleleCount* a = lac.lookup(0, 101);
    ASSERT_EQ(a->base.nFamily[2], 1);
    lac.reset();
    EXPECT_EQ(a->base.major, 2);
    EXPECT_EQ(a->indel.major, 2);
    ASSERT_EQ(a->base.hist.size(), 43u);
    ASSERT_EQ(a->indel.hist.size(), 43u);
    for (const HistCell& c : a->base.hist) EXPECT_TRUE(c.n == 0 && c.q == 0);
    EXPECT_EQ(a->base.nFamily[2], 0);
    EXPECT_EQ(a->base.nObs, 0);
    EXPECT_EQ(a->base.qObs, 0);
    EXPECT_EQ(lac.duplex.enabled, 0);
    EXPECT_EQ(lac.duplex.nDuplex, 0);
    EXPECT_EQ(lac.duplex.famHist[3], 0);
    EXPECT_TRUE(lac.duplex.vbqBase.empty());
    // A capacity of 0 shows that the stored strand's memory is given back, not just its elements
    // cleared.
    EXPECT_EQ(lac.duplex.vbqBase.capacity(), 0u);
    // Position 102 was never chosen as a site, and its major is still the default of -1.
    EXPECT_EQ(lac.lookup(0, 102)->base.major, -1);
}

// Cell 0 takes families that cannot be placed. Sizes 2 to 8 then use size + 1 cells each, one for
// every possible number of readings away from the major: 1 + 3 + 4 + ... + 9 = 43. A family of two
// therefore uses cells 1 to 3.
TEST(UmiFold, FamiliesOfTwoAtMajorA) {
    struct Case {
        // Two readings of C against major A are placed in cell 3, because they agree with each
        // other. C with G has neither the major nor agreement and goes to cell 0.
        int b1, b2, cell;
    } cases[] = {{0, 0, 1}, {0, 1, 2}, {1, 1, 3}, {1, 2, 0}};
    for (const Case& c : cases) {
        LocusAlleleCount lac(kIntervals);
        chooseSite(lac, 0, 101, 0, 2);
        std::vector<std::vector<bq_t>> col = {{{(int8_t)c.b1, 20}, {(int8_t)c.b2, 31}}};
        const int32_t ref[1] = {101};
        lac.accumSingles(0, 1, ref, col, true, 4);
        const BaseAlleleCount& b = lac.lookup(0, 101)->base;
        EXPECT_EQ(b.nFamily[1], 1);
        // Each single reading adds twice its quality: 2 (20 + 31) = 102. The family total, the
        // site total and the chosen cell all receive this sum, even when the cell is 0.
        EXPECT_EQ(b.qFamily[1], 102);
        EXPECT_EQ(b.nObs, 2);
        EXPECT_EQ(b.qObs, 102);
        for (int k = 0; k < kHistCells; ++k) {
            EXPECT_EQ(b.hist[k].n, k == c.cell ? 1 : 0) << c.b1 << c.b2 << " cell " << k;
            EXPECT_EQ(b.hist[k].q, k == c.cell ? 102 : 0);
        }
    }
}

TEST(UmiFold, OneReadingFamiliesAndSkippedColumns) {
    LocusAlleleCount lac(kIntervals);
    chooseSite(lac, 0, 101, 0, 2);
    // Column 0 has a single reading, column 1 falls in the gap between intervals, and column 2 is
    // inside an interval but empty.
    std::vector<std::vector<bq_t>> base = {{{3, 25}}, {{0, 30}, {0, 30}}, {}};
    const int32_t ref[3] = {101, 150, 102};
    lac.accumSingles(0, 3, ref, base, true, 4);  // column 1 lies outside
    const AlleleCount& a = *lac.lookup(0, 101);
    EXPECT_EQ(a.base.nObs, 1);
    // The lone reading counts as an observation with 2 x 25 = 50, but a family of one enters
    // neither nFamily nor the histogram.
    EXPECT_EQ(a.base.qObs, 50);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(a.base.nFamily[k], 0);
    for (const HistCell& c : a.base.hist) EXPECT_EQ(c.n, 0);

    std::vector<std::vector<bq_t>> indel = {{{-1, 0}}};
    lac.accumSingles(0, 1, ref, indel, false, 8);
    EXPECT_EQ(a.indel.nObs, 1);
    EXPECT_EQ(a.indel.nDel, 1);
    EXPECT_EQ(a.indel.nIns, 0);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(a.indel.nFamily[k], 0);

    // A negative contig index folds nothing.
    lac.accumSingles(-1, 1, ref, base, true, 4);
    // The same columns with contig -1 leave the count at 1, where a fold into contig 0 would have
    // raised it to 2.
    EXPECT_EQ(a.base.nObs, 1);
}

TEST(UmiFold, PairQualitiesAndDisagreeingMates) {
    LocusAlleleCount lac(kIntervals);
    chooseSite(lac, 0, 101, 0, 2);
    // One concordant pair at 30/30 adds 2 (64.77) = 129.54, rounded to 130;
    // the discordant pair and a pair of Ns do not count.
    std::vector<std::vector<bq_pair_t>> one = {{{{0, 30}, {0, 30}}, {{0, 30}, {1, 30}}, {{4, 30}, {4, 30}}}};
    const int32_t ref[1] = {101};
    lac.accumPairs(0, 1, ref, one, true, 4);
    // The reference stays bound to the record, so the checks after the second fold see the totals
    // of both.
    const BaseAlleleCount& b = lac.lookup(0, 101)->base;
    EXPECT_EQ(b.nObs, 1);
    EXPECT_EQ(b.qObs, 130);
    // Two concordant pairs: 2 (64.77) + 2 (24.77) = 179.08, rounded once.
    std::vector<std::vector<bq_pair_t>> two = {{{{0, 30}, {0, 30}}, {{2, 10}, {2, 10}}}};
    lac.accumPairs(0, 1, ref, two, true, 4);
    // Only the second fold counts as a family of two. The first had three pairs, but one usable
    // pair is treated like a single reading.
    EXPECT_EQ(b.nFamily[1], 1);
    // Rounding each pair on its own would give 130 + 50 = 180; summing first and rounding once
    // gives 179.
    EXPECT_EQ(b.qFamily[1], 179);
    // The pair showing base 2 is the one observation away from major 0, hence offset 1 within the
    // cells for size two.
    EXPECT_EQ(b.hist[histOffset(2) + 1].n, 1);
}

// A shared table takes the folds of several threads at once without losing
// any: four threads folding the same families count four times what one
// thread folding into a private table counts.
TEST(UmiFold, SharedTableCountsEveryThreadsFolds) {
    const int kThreads = 4, kRounds = 20000;
    std::vector<std::vector<bq_t>> base = {{{0, 20}, {1, 31}}, {{0, 30}, {0, 30}, {2, 10}}};
    std::vector<std::vector<bq_pair_t>> pairs = {{{{0, 30}, {0, 30}}, {{2, 10}, {2, 10}}}, {}};
    const int32_t ref[2] = {101, 102};
    // At position 101 each round adds two single readings and two pairs, so 80000 rounds give
    // 320000 observations. At 102 the pair column is empty and the three readings alone give
    // 240000.
    auto foldAll = [&](LocusAlleleCount& lac, int rounds) {
        for (int r = 0; r < rounds; ++r) {
            lac.accumSingles(0, 2, ref, base, true, 4);
            lac.accumPairs(0, 2, ref, pairs, true, 4);
        }
    };
    LocusAlleleCount alone(kIntervals), shared(kIntervals);
    for (LocusAlleleCount* lac : {&alone, &shared})
        for (int pos : {101, 102}) chooseSite(*lac, 0, pos, 0, 2);
    // Sharing is switched on after the sites are chosen and before any thread starts, so no fold
    // runs concurrently on a table still in private mode.
    shared.shareFolds();
    foldAll(alone, kThreads * kRounds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { foldAll(shared, kRounds); });
    // All threads must be joined before the totals are read; until then folds may still be under
    // way.
    for (std::thread& t : threads) t.join();
    for (int pos : {101, 102}) {
        SCOPED_TRACE(pos);
        const BaseAlleleCount& a = alone.lookup(0, pos)->base;
        const BaseAlleleCount& b = shared.lookup(0, pos)->base;
        // Guards the equalities below, which two empty tables would also satisfy.
        EXPECT_GT(a.nObs, 0);
        EXPECT_EQ(a.nObs, b.nObs);
        EXPECT_EQ(a.qObs, b.qObs);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(a.nFamily[k], b.nFamily[k]);
        for (int k = 0; k < kHistCells; ++k) EXPECT_EQ(a.hist[k].n, b.hist[k].n) << k;
    }
    // A copy of a shared table is private.
    LocusAlleleCount copy(shared);
    EXPECT_EQ(copy.lookup(0, 101)->base.nObs, shared.lookup(0, 101)->base.nObs);
}

TEST(UmiFold, IndelClasses) {
    struct Case {
        std::vector<int> values;
        // With major 2, the class of length 0, the family {-1, 0, 1} falls into classes 1, 2 and
        // 3. Two readings are away from the major, which gives offset 2 within the cells for size
        // three.
        int major, cell, del, ins;
    } cases[] = {
        {{0, 0, 0}, 2, histOffset(3) + 0, 0, 0},
        {{0, 1, 0}, 2, histOffset(3) + 1, 0, 1},
        {{-1, -1, -1}, 2, histOffset(3) + 3, 3, 0},   // all away from the major
        {{-3, -2, 5, 9}, 2, 0, 2, 2},                 // classes 0, 0, 4, 4: largest 2 < 4
        {{-2, -1, 1, 2}, 2, 0, 2, 2},                 // four classes seen
        {{-1, 0, 1}, 2, histOffset(3) + 2, 1, 1},     // three classes are fine
        {{1, 1, 1}, 1, histOffset(3) + 3, 0, 3},      // one class, not the major
        {{1, 1, 2}, 1, 0, 0, 3},                      // major class absent, largest 2 < 3
    };
    for (const Case& c : cases) {
        LocusAlleleCount lac(kIntervals);
        chooseSite(lac, 1, 55, 0, c.major);
        std::vector<std::vector<bq_t>> col(1);
        for (int v : c.values) col[0].push_back({(int8_t)v, 0});
        const int32_t ref[1] = {55};
        lac.accumSingles(1, 1, ref, col, false, 8);
        const IndelAlleleCount& d = lac.lookup(1, 55)->indel;
        const int l = (int)c.values.size();
        EXPECT_EQ(d.nObs, l);
        // Deletions and insertions are counted by the sign of each value, whatever the major is.
        // Both counts and nFamily rise even when the family ends up in cell 0.
        EXPECT_EQ(d.nDel, c.del);
        EXPECT_EQ(d.nIns, c.ins);
        EXPECT_EQ(d.nFamily[l - 1], 1);
        for (int k = 0; k < kHistCells; ++k) EXPECT_EQ(d.hist[k], k == c.cell ? 1 : 0) << k;
    }
}

TEST(UmiFold, LargeFamiliesAreSampledDownToEight) {
    // Nine readings: the eight of shuffleTable()[8]; reading 8 alone shows C.
    LocusAlleleCount lac(kIntervals);
    chooseSite(lac, 0, 101, 0, 2);
    std::vector<std::vector<bq_t>> col(1);
    // Each reading has its own quality, 10 to 18, so the quality total reveals which of the nine
    // was left out.
    for (int i = 0; i < 9; ++i) col[0].push_back({(int8_t)(i == 8 ? 1 : 0), (uint8_t)(10 + i)});
    const int32_t ref[1] = {101};
    lac.accumSingles(0, 1, ref, col, true, 4);
    const BaseAlleleCount& b = lac.lookup(0, 101)->base;
    int q = 0, seenC = 0;
    for (int j = 0; j < 8; ++j) {
        // The expected sum follows the table's own row for nine readings, so the test holds for
        // whichever eight indices that row lists. seenC becomes 1 only if reading 8 is among them.
        q += 2 * (10 + shuffleTable()[8][j]);
        seenC += shuffleTable()[8][j] == 8;
    }
    // The family is filed under its sampled size: index 7 stands for eight readings, and the
    // histogram cell is taken from the cells for size eight.
    EXPECT_EQ(b.nFamily[7], 1);
    EXPECT_EQ(b.nObs, 8);
    EXPECT_EQ(b.qObs, q);
    EXPECT_EQ(b.hist[histOffset(8) + seenC].n, 1);
}

TEST(UmiSampling, ShuffleTableRowsAndFactorials) {
    // Row n - 1 serves families of n readings. Where n is below 8 the unused entries are 0, as in
    // this row for a single reading.
    for (int j = 0; j < 8; ++j) EXPECT_EQ(shuffleTable()[0][j], 0);
    EXPECT_TRUE((shuffleTable()[1][0] == 0 && shuffleTable()[1][1] == 1) ||
                (shuffleTable()[1][0] == 1 && shuffleTable()[1][1] == 0));
    for (int j = 2; j < 8; ++j) EXPECT_EQ(shuffleTable()[1][j], 0);
    // Every row holds distinct values below n.
    for (int n = 1; n <= 256; ++n) {
        std::vector<bool> seen(n);
        for (int j = 0; j < std::min(n, 8); ++j) {
            // This has to be a fatal assertion, because the value is used as an index into seen on
            // the next lines.
            ASSERT_LT(shuffleTable()[n - 1][j], n);
            EXPECT_FALSE(seen[shuffleTable()[n - 1][j]]);
            seen[shuffleTable()[n - 1][j]] = true;
        }
    }
    // From Python's math.factorial.
    const int64_t want[] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880, 3628800, 39916800, 479001600,
                            6227020800LL, 87178291200LL, 1307674368000LL, 20922789888000LL,
                            355687428096000LL, 6402373705728000LL, 121645100408832000LL,
                            2432902008176640000LL};
    // The table is checked up to 20! because 21! no longer fits in a signed 64-bit integer.
    for (int k = 0; k <= 20; ++k) EXPECT_EQ(factorialTable[k], want[k]) << k;
}

TEST(UmiSampling, SampleFamilyUsesTheTableUpTo256) {
    std::vector<bq_t> nine;
    // The base value serves as a label here: each reading carries its own index, so the sample can
    // be compared directly with the table row.
    for (int i = 0; i < 9; ++i) nine.push_back({(int8_t)i, 0});
    const std::vector<bq_t>& s = sampleFamily(nine);
    ASSERT_EQ(s.size(), 8u);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(s[j].base, shuffleTable()[8][j]);

    std::vector<bq_pair_t> pairs;
    for (int i = 0; i < 200; ++i) pairs.push_back({{0, (uint8_t)i}, {1, 0}});
    // Sampling pairs between taking s and reading it again shows that the earlier result for
    // singles is not overwritten.
    const std::vector<bq_pair_t>& p = sampleFamily(pairs);
    ASSERT_EQ(p.size(), 8u);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(p[j].first.qual, shuffleTable()[199][j]);
    // The singles' buffer is separate.
    EXPECT_EQ(s[0].base, shuffleTable()[8][0]);
}

TEST(UmiDuplex, StrandConsensus) {
    // The major is the base with the most readings, and the score is its summed quality minus that
    // of the others: 30 + 20 - 10 = 40. In the tie the lower base 1 wins despite its lower
    // quality, giving 20 - 30 = -10. No readings give 0 and 0.
    struct Case {
        std::vector<bq_t> r;
        int major, score;
    } cases[] = {
        {{{0, 30}, {0, 20}, {1, 10}}, 0, 40},
        {{{2, 30}, {1, 20}}, 1, -10},              // tie: lowest base
        {{{3, 0}, {3, 0}, {2, 15}}, 2, 15},        // quality 0 ignored
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        std::pair<int, int> got = strandConsensus(c.r);
        EXPECT_EQ(got.first, c.major);
        EXPECT_EQ(got.second, c.score);
    }
}

TEST(UmiDuplex, AccumBQ) {
    using Cols = std::vector<std::vector<bq_t>>;
    const Cols strand1 = {{{0, 30}, {0, 30}, {0, 30}}, {{1, 30}, {1, 30}}, {{2, 30}, {2, 30}, {2, 30}, {2, 30}}};
    const Cols strand2 = {{{0, 25}, {0, 25}, {0, 25}}, {{1, 30}, {1, 30}, {1, 30}}, {{3, 30}, {3, 30}, {3, 30}}};
    DuplexCount d;
    d.accumBQ(strand1, 1);  // disabled
    EXPECT_TRUE(d.vbqBase.empty());
    d.enabled = 1;
    // The first call of a pair only stores its strand. The second compares against it, updates the
    // counts and empties the store.
    d.accumBQ(strand1, 1);
    EXPECT_EQ(d.vbqBase.size(), 3u);
    EXPECT_EQ(d.nDuplex, 0);
    d.accumBQ(strand2, 1);
    // Column 0: agree (scores 90 and 75); column 1: two readings on strand 1,
    // not compared; column 2: differ.
    EXPECT_EQ(d.nDuplex, 2);
    EXPECT_EQ(d.nDiff, 1);
    // famHist starts at three readings and counts both strands of the compared columns. Column 0
    // has sizes 3 and 3 and column 2 sizes 4 and 3, so three entries fall in cell 0 and one in
    // cell 1.
    EXPECT_EQ(d.famHist[0], 3);
    EXPECT_EQ(d.famHist[1], 1);
    EXPECT_TRUE(d.vbqBase.empty());
    // A strand score of 59 or less is not sure enough.
    d.accumBQ({{{0, 20}, {0, 20}, {0, 19}}}, 1);
    d.accumBQ({{{0, 30}, {0, 30}, {0, 30}}}, 1);
    // The first strand scores 20 + 20 + 19 = 59, so the column is not compared although the second
    // strand reaches 90.
    EXPECT_EQ(d.nDuplex, 2);

    // Indels: one value per strand, equal on both.
    const Cols ind1 = {{{1, 0}, {1, 0}, {1, 0}}, {{-1, 0}, {-1, 0}, {-1, 0}}, {{0, 0}, {0, 0}, {0, 0}},
                       {{2, 0}, {2, 0}, {1, 0}}, {{1, 0}, {1, 0}}};
    const Cols ind2 = {{{1, 0}, {1, 0}, {1, 0}, {1, 0}}, {{-1, 0}, {-1, 0}, {-1, 0}}, {{0, 0}, {0, 0}, {0, 0}},
                       {{2, 0}, {2, 0}, {2, 0}}, {{1, 0}, {1, 0}, {1, 0}}};
    d.accumBQ(ind1, 0);
    d.accumBQ(ind2, 0);
    // Columns 0 to 2 agree as an insertion, a deletion and no indel. Column 3 has mixed values on
    // strand 1, and column 4 has only two readings there, so neither counts.
    EXPECT_EQ(d.nIndelAgree, 3);
    EXPECT_EQ(d.nAgreeIns, 1);
    EXPECT_EQ(d.nAgreeDel, 1);
    EXPECT_TRUE(d.vbqIndel.empty());
    EXPECT_EQ(d.nDuplex, 2);
}

// Strands of different column counts share no columns: the pair is skipped
// and the stored strand dropped, so the next pair starts afresh.
TEST(UmiDuplex, ColumnCountMismatchIsSkipped) {
    DuplexCount d;
    d.enabled = 1;
    d.accumBQ({{}, {}}, 1);
    d.accumBQ({{}}, 1);
    EXPECT_TRUE(d.vbqBase.empty());
    // Indel strands have a store of their own, so the mismatch is tried again with the flag at 0.
    d.accumBQ({{}, {}}, 0);
    d.accumBQ({{}}, 0);
    EXPECT_TRUE(d.vbqIndel.empty());
    EXPECT_EQ(d.nDuplex, 0);
    EXPECT_EQ(d.nIndelAgree, 0);
}

// Only the columns at training sites count: a family that several regions
// read is compared once, at the sites of the region that owns them.
TEST(UmiDuplex, OnlyColumnsAtSitesCount) {
    using Cols = std::vector<std::vector<bq_t>>;
    const Cols strand1 = {{{0, 30}, {0, 30}, {0, 30}}, {{1, 30}, {1, 30}, {1, 30}}, {{2, 30}, {2, 30}, {2, 30}}};
    const Cols strand2 = {{{0, 30}, {0, 30}, {0, 30}}, {{2, 30}, {2, 30}, {2, 30}}, {{3, 30}, {3, 30}, {3, 30}}};
    // Column 0 agrees and columns 1 and 2 differ, so leaving out column 1 turns 3 compared and 2
    // different into 2 and 1. The last case has a list shorter than the strands: columns beyond
    // its end do not count.
    struct Case {
        std::vector<char> atSite;
        int64_t nDuplex, nDiff;
    } cases[] = {{{1, 1, 1}, 3, 2}, {{1, 0, 1}, 2, 1}, {{0, 0, 0}, 0, 0}, {{1}, 1, 0}};
    for (const Case& c : cases) {
        DuplexCount d;
        d.enabled = 1;
        d.accumBQ(strand1, 1, &c.atSite);
        d.accumBQ(strand2, 1, &c.atSite);
        EXPECT_EQ(d.nDuplex, c.nDuplex) << c.atSite.size();
        EXPECT_EQ(d.nDiff, c.nDiff) << c.atSite.size();
        // The strand is compared with itself as indel values. Each column holds one repeated
        // value, so every column at a site agrees and the count equals nDuplex.
        d.accumBQ(strand1, 0, &c.atSite);
        d.accumBQ(strand1, 0, &c.atSite);
        EXPECT_EQ(d.nIndelAgree, c.nDuplex);
    }
}
