// Training intervals by contig index, depth counting over them, the choice
// of training sites and the per-cycle rate fit; numpy and a Python
// recomputation of the erand48 stream are the oracles.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "../UmiSimUtil.h"
#include "algo/umi/train/UmiCycleRateFit.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/train/UmiLocusDepth.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/train/UmiTrainingIntervals.h"
#include "algo/umi/train/UmiTrainingStats.h"
#include "base/Exception.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/IntervalList.h"

using namespace UMI_MODEL;

namespace {

// True only when both the shell and the import succeed. The interpreter is started anew at each
// call.
bool haveNumpy() { return system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Each inner vector holds the words of one output row, still as text; the callers convert them.
std::vector<std::vector<std::string>> oracle(const std::string& args) {
    return umisim::oracleWords("umi/umi_sites_oracle.py", args);
}

// The place in the list becomes the contig index that the intervals and counters use.
std::vector<Contig> contigTable(const std::vector<std::pair<const char*, uint32_t>>& list) {
    std::vector<Contig> v;
    for (const auto& c : list) {
        Contig k;
        k.name = c.first;
        k.length = c.second;
        v.push_back(k);
    }
    return v;
}

// Gives back an empty string when nothing is thrown, so a search for the expected text fails and
// the test reports it. Exceptions outside the Exception family pass through.
std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// Packs a CIGAR operation as BAM does, with the length above the low four bits and the letter's
// place in the table below: op(2, 'I') is 2 x 16 + 1 = 33. The letter must be one of the ten.
uint32_t op(int len, char c) { return uint32_t(len) << 4 | uint32_t(std::string("MIDNSHP=XB").find(c)); }

// For positions the test knows to be covered; a position outside the intervals ends the program
// instead of giving a null to follow.
const DepthCount& depthAt(LocusDepthCount& d, int tid, int pos) {
    DepthCount* c = d.lookup(tid, pos);
    if (!c) abort();
    return *c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Training intervals

TEST(UmiTrainingIntervals, ContigsInNameOrderAndUnknownOrEmptyLists) {
    // As text chr10 sorts before chr2, although its index is 1. The numbers move from counting
    // from 1 with both ends included to counting from 0 with the end left out: 101-200 becomes 100
    // to 200.
    const auto contigs = contigTable({{"chr2", 1000}, {"chr10", 1000}});
    IntervalList list;
    ASSERT_TRUE(list.addIntervals("chr2:11-20,chr10:101-200"));
    auto tids = parseTidIntervals("lbl", list, contigs);
    ASSERT_EQ(tids->size(), 2u);
    EXPECT_EQ((*tids)[0], (TidInterval{1, 100, 200}));  // chr10 first
    EXPECT_EQ((*tids)[1], (TidInterval{0, 10, 20}));

    IntervalList missing;
    // chr2 is known, but one unknown contig is enough to reject the whole list.
    ASSERT_TRUE(missing.addIntervals("chr2:11-20,chr7:5-9"));
    const std::string msg = thrownText([&] { parseTidIntervals("chr7:5-9", missing, contigs); });
    EXPECT_NE(msg.find("Invalid interval chr7:5-9: chr7 not found in input header"), std::string::npos) << msg;

    IntervalList empty;
    // The list has no interval that could be named, so the label is what identifies the input in
    // the message.
    EXPECT_NE(thrownText([&] { parseTidIntervals("region-x", empty, contigs); }).find("Empty interval region-x"),
              std::string::npos);
}

TEST(UmiTrainingIntervals, TouchingAndOverlappingIntervalsAreMergedSoLookupFindsThem) {
    const auto contigs = contigTable({{"chr1", 1000}});
    IntervalList list;
    // The first two become 100-110 and 110-120, which touch, and the third becomes 114-130, which
    // overlaps. Together they form 100-130, while 200-210 lies apart.
    ASSERT_TRUE(list.addIntervals("chr1:101-110,chr1:111-120,chr1:115-130,chr1:201-210"));
    auto tids = parseTidIntervals("x", list, contigs);
    ASSERT_EQ(tids->size(), 2u);
    EXPECT_EQ((*tids)[0], (TidInterval{0, 100, 130}));
    EXPECT_EQ((*tids)[1], (TidInterval{0, 200, 210}));
    LocusDepthCount d(*tids, 3);
    // Probes both sides of the old seam at 110, the last merged position and the start of the
    // second interval.
    for (int pos : {100, 105, 109, 110, 129, 200}) EXPECT_NE(d.lookup(0, pos), nullptr) << pos;
    // A whole-contig interval ends at the contig's length.
    IntervalList whole;
    ASSERT_TRUE(whole.addIntervals("chr1"));
    EXPECT_EQ((*parseTidIntervals("w", whole, contigs))[0], (TidInterval{0, 0, 1000}));
}

TEST(UmiTrainingIntervals, LoadPadsTheFileAndNamesAMissingOne) {
    testutil::TempDir dir;
    const auto contigs = contigTable({{"chr1", 1000}, {"chr2", 1000}});
    // The two chr1 lines are split by a chr2 line, so joining them requires sorting first. Padding
    // by 3 gives 97-113 and 112-133, which merge; without it the gap from 110 to 115 remains and
    // three intervals are left.
    const std::string bed = dir.write("t.bed", "chr1\t100\t110\nchr2\t50\t60\nchr1\t115\t130\n");
    auto tids = loadTidIntervals(bed.c_str(), contigs, 3);
    ASSERT_EQ(tids->size(), 2u);
    EXPECT_EQ((*tids)[0], (TidInterval{0, 97, 133}));  // padded ends touch, merged
    EXPECT_EQ((*tids)[1], (TidInterval{1, 47, 63}));
    auto unpadded = loadTidIntervals(bed.c_str(), contigs, 0);
    EXPECT_EQ(unpadded->size(), 3u);
    const std::string gone = dir.file("none.bed");
    EXPECT_NE(thrownText([&] { loadTidIntervals(gone.c_str(), contigs, 0); }).find("Failed to load file " + gone),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Depth counting

TEST(UmiLocusDepth, InsertionCountsAtTheNextPositionDeletionAtItsFirst) {
    // The counted region is wider than the read, so the loop also proves that nothing is counted
    // outside 100 to 119.
    LocusDepthCount d({{0, 90, 140}}, 3);
    const uint32_t ins[] = {op(10, 'M'), op(2, 'I'), op(10, 'M')};
    const std::string seq22(22, 'A');
    // 10M2I10M uses 22 bases but covers 20 positions. The inserted pair is counted at 110 in class
    // 4, and that position still gets its base and its class 2 count, so an insertion adds to the
    // unchanged count and does not replace it.
    d.count(0, 100, 3, ins, seq22.c_str(), 22);
    for (int p = 90; p < 140; ++p) {
        const DepthCount& c = depthAt(d, 0, p);
        const int want = p >= 100 && p < 120;
        EXPECT_EQ(c.base[0], want) << p;
        EXPECT_EQ(c.indel[2], want) << p;
        EXPECT_EQ(c.indel[4], p == 110 ? 1 : 0) << p;
    }
    LocusDepthCount e({{0, 90, 140}}, 3);
    const uint32_t del[] = {op(5, 'M'), op(3, 'D'), op(5, 'M')};
    // The 3-base deletion is counted once, at 105 in class 0. Positions 105 to 107 get no base,
    // and the G half continues at 108.
    e.count(0, 100, 3, del, "CCCCCGGGGG", 10);
    EXPECT_EQ(depthAt(e, 0, 105).indel[0], 1);
    for (int p = 105; p < 108; ++p) EXPECT_EQ(depthAt(e, 0, p).base[1] + depthAt(e, 0, p).base[2], 0);
    for (int p = 108; p < 113; ++p) EXPECT_EQ(depthAt(e, 0, p).base[2], 1) << p;
    EXPECT_EQ(depthAt(e, 0, 104).base[1], 1);
    // Without the indel bit only bases count.
    LocusDepthCount b({{0, 90, 140}}, 1);
    b.count(0, 100, 3, ins, seq22.c_str(), 22);
    EXPECT_EQ(depthAt(b, 0, 110).indel[4] + depthAt(b, 0, 110).indel[2], 0);
}

TEST(UmiLocusDepth, AmbiguousAndLowerCaseLettersAndBadRecordsCountNothing) {
    LocusDepthCount d({{0, 0, 20}}, 3);
    const uint32_t m[] = {op(6, 'M')};
    // The letters fall on positions 2 to 7. N at 3 and the lower-case a at 4 count neither as a
    // base nor as an unchanged position, yet they still use up a position, so C is found at 5.
    d.count(0, 2, 1, m, "ANaCGT", 6);
    EXPECT_EQ(depthAt(d, 0, 2).base[0], 1);
    EXPECT_EQ(depthAt(d, 0, 3).base[0] + depthAt(d, 0, 3).indel[2], 0);
    EXPECT_EQ(depthAt(d, 0, 4).indel[2], 0);
    EXPECT_EQ(depthAt(d, 0, 5).base[1], 1);
    // A missing contig and a CIGAR without operations must add nothing. The 2 expected at position
    // 2 therefore comes from the first call and from the short read at the end, whose three bases
    // reach only position 4.
    d.count(-1, 2, 1, m, "AAAAAA", 6);
    d.count(0, 2, 0, m, "AAAAAA", 6);
    d.count(0, 2, 1, m, "AAA", 3);  // a CIGAR longer than the bases stops at them
    EXPECT_EQ(depthAt(d, 0, 2).base[0], 2);
    EXPECT_EQ(depthAt(d, 0, 5).base[0], 0);
}

TEST(UmiLocusDepth, SimulatedFamiliesAgainstMpileupAndPysam) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    testutil::TempDir dir;
    const std::string sim = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_sim.py";
    ASSERT_EQ(system(("/usr/bin/python3 '" + sim + "' --out '" + dir.path() + "' --seed 3 --families 20 --pairs 5")
                         .c_str()),
              0);
    const std::string bam = dir.file("families.bam");
    std::unique_ptr<BAMHandle> h = openBamFile(bam.c_str(), nullptr, 0);
    ASSERT_TRUE(h && h->header());
    // Only the first contig of the header is counted, and positions on it serve as plain indexes
    // below.
    const int len = int(h->header()->ref_len[0]);
    LocusDepthCount d({{0, 0, len}}, 3);
    bam1_t* b = bam1_init();
    while (h->bam_read1(b) > 0) d.visit(b);
    bam1_destroy(b);
    // Starts at zero, so any position the oracle does not list must have no counts here either.
    std::vector<std::array<long, 4>> want((size_t)len, std::array<long, 4>{});
    for (const auto& w : oracle("depth '" + bam + "'"))
        for (int k = 0; k < 4; ++k) want[std::stoul(w[0])][(size_t)k] = std::stol(w[(size_t)k + 1]);
    std::vector<std::array<long, 5>> wantIndel((size_t)len, std::array<long, 5>{});
    // A row holds the position, the class and the count.
    for (const auto& w : oracle("indels '" + bam + "'")) wantIndel[std::stoul(w[0])][std::stoul(w[1])] = std::stol(w[2]);
    long bases = 0, events = 0;
    for (int p = 0; p < len; ++p) {
        const DepthCount& c = depthAt(d, 0, p);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(c.base[k], want[(size_t)p][(size_t)k]) << p << " base " << k;
        for (int k = 0; k < 5; ++k) EXPECT_EQ(c.indel[k], wantIndel[(size_t)p][(size_t)k]) << p << " class " << k;
        for (int k = 0; k < 4; ++k) bases += c.base[k];
        // Class 2 is left out because it counts reads without an indel and would hide a run that
        // saw no events.
        events += c.indel[0] + c.indel[1] + c.indel[3] + c.indel[4];
    }
    // Guards against an agreement of two nearly empty tables.
    EXPECT_GT(bases, 5000);
    EXPECT_GT(events, 10);
}

namespace {
// Site i becomes position i of contig 0. The counts are written through lookup, so no reads are
// needed to reach an exact depth.
LocusDepthCount depthWith(const std::vector<std::array<int, 4>>& sites) {
    LocusDepthCount d({{0, 0, (int)sites.size()}}, 3);
    for (size_t i = 0; i < sites.size(); ++i)
        for (int b = 0; b < 4; ++b) d.lookup(0, (int)i)->base[b] = sites[i][(size_t)b];
    return d;
}
// selectMajorSites fills one flag per site and reports on stderr, so both results are caught here,
// the report through err.
std::vector<bool> select(const LocusDepthCount& d, int maxSites, int minDepth, double frac, std::string* err) {
    std::vector<bool> sel;
    testing::internal::CaptureStderr();
    d.selectMajorSites(sel, maxSites, minDepth, frac);
    *err = testing::internal::GetCapturedStderr();
    return sel;
}
}  // namespace

TEST(UmiLocusDepth, SelectionByDepthAndMinorFraction) {
    // The depths are 999, 1000, 0 and 2000 against a minimum of 1000. The second site just passes,
    // and its minor share is 10 / 1000 = 0.01: allowed at 0.05 and dropped at 0.005. A fraction of
    // 1.0 leaves depth as the only test, and the large site limit keeps down sampling out.
    LocusDepthCount d = depthWith({{989, 10, 0, 0}, {990, 10, 0, 0}, {0, 0, 0, 0}, {2000, 0, 0, 0}});
    struct Case {
        double frac;
        std::vector<bool> want;
        const char* msg;
    } cases[] = {{0.05, {false, true, false, true}, "4 sites, 2 skipped\n"},
                 {0.005, {false, false, false, true}, "4 sites, 3 skipped\n"},
                 {1.0, {false, true, false, true}, "4 sites, 2 skipped\n"}};
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(select(d, 1000000, 1000, c.frac, &err), c.want) << c.frac;
        EXPECT_EQ(err, c.msg);
    }
}

TEST(UmiLocusDepth, DownSamplingFollowsTheErand48Stream) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    std::vector<std::array<int, 4>> sites(200, {{1000, 0, 0, 0}});
    // Sites 0, 7, up to 196 are made shallow, 29 in all, which leaves 171 to draw from.
    for (size_t i = 0; i < sites.size(); i += 7) sites[i] = {{10, 0, 0, 0}};  // too shallow
    LocusDepthCount d = depthWith(sites);
    std::string err;
    // With room for 50 of the 171 sites, each is kept with a chance of 50 / 171, about 0.292, so
    // the number kept is near 50 but not fixed.
    const std::vector<bool> sel = select(d, 50, 1000, 1.0, &err);
    const long m = 200 - 29;
    // The oracle draws once per chosen site, in order.
    const auto want = oracle("erand48 " + std::to_string(m) + " " + std::to_string(50.0 / double(m)));
    ASSERT_EQ(want.size(), 1u);
    // The oracle numbers only the sites that pass the depth test, so its answers are mapped back:
    // its 0 is site 1 here, because site 0 is shallow.
    std::vector<size_t> chosen;
    for (size_t i = 0; i < sites.size(); ++i)
        if (i % 7) chosen.push_back(i);
    std::vector<bool> expect(200, false);
    for (const std::string& w : want[0]) expect[chosen[std::stoul(w)]] = true;
    EXPECT_EQ(sel, expect);
    const long kept = (long)want[0].size();
    // The skipped count covers both the shallow sites and those lost to the draw.
    EXPECT_EQ(err, "umi training total major sites " + std::to_string(m) + " down sampled to " +
                       std::to_string(kept) + "\n200 sites, " + std::to_string(200 - kept) + " skipped\n");
}

TEST(UmiLocusDepth, ChosenSitesGetMajorsAndHistograms) {
    LocusDepthCount d({{0, 10, 13}}, 3);
    d.lookup(0, 10)->base[2] = 5;
    d.lookup(0, 10)->indel[2] = 5;
    d.lookup(0, 11)->base[1] = 3;
    d.lookup(0, 11)->base[3] = 3;  // tie: the first
    d.lookup(0, 11)->indel[0] = 4;
    LocusAlleleCount lac({{0, 10, 13}});
    // The flags are in position order, so they stand for 10, 11 and 12. Only chosen sites get
    // their histograms; at the others major stays -1 and the histogram is empty, which is how
    // later code can tell them apart.
    initAlleleCountSites(d, {true, true, false}, lac);
    EXPECT_EQ(lac.lookup(0, 10)->base.major, 2);
    EXPECT_EQ(lac.lookup(0, 10)->indel.major, 2);
    // Bases 1 and 3 both have 3 reads, and the lower index wins.
    EXPECT_EQ(lac.lookup(0, 11)->base.major, 1);
    EXPECT_EQ(lac.lookup(0, 11)->indel.major, 0);
    EXPECT_EQ(lac.lookup(0, 11)->base.hist.size(), (size_t)kHistCells);
    EXPECT_EQ(lac.lookup(0, 11)->indel.hist.size(), (size_t)kHistCells);
    EXPECT_EQ(lac.lookup(0, 12)->base.major, -1);
    EXPECT_TRUE(lac.lookup(0, 12)->base.hist.empty());
}

TEST(UmiLocusDepth, EstimatorBinsAlignedBasesAndJoinsDeepBins) {
    const auto contigs = contigTable({{"c1", 100}, {"c2", 50}});
    LocusDepthEstimator est(10, contigs);
    const uint32_t cig[] = {op(15, 'M'), op(10, 'D'), op(3, 'I'), op(10, 'M')};
    // From position 5 the first 15M covers 5 to 19, the deletion 20 to 29, and the last 10M covers
    // 30 to 39; the insertion takes no room. Four reads put 4 x 5 = 20 bases into bin 0 and 4 x 10
    // = 40 into bin 1.
    for (int i = 0; i < 4; ++i) est.count(0, 5, 4, cig);
    // Passing one operation leaves just the 15M, so each read adds 10 and 5. The call with contig
    // -1 is ignored.
    est.count(1, 0, 1, cig);
    est.count(1, 0, 1, cig);
    est.count(-1, 0, 1, cig);
    EXPECT_EQ(est.bins[0][0], 20);  // 5..9
    EXPECT_EQ(est.bins[0][1], 40);  // 10..19
    EXPECT_EQ(est.bins[0][2], 0);   // deleted
    EXPECT_EQ(est.bins[0][3], 40);  // 30..39
    EXPECT_EQ(est.bins[1][0], 20);
    EXPECT_EQ(est.bins[1][1], 10);
    std::vector<TidInterval> deep;
    // The limit is a mean depth per bin: 20 bases over 10 positions is 2 and passes, while the 10
    // bases in bin 1 of c2 are 1 and fail. Deep neighbours join into 0-20, and the deleted stretch
    // keeps 30-40 separate.
    est.highDepthIntervals(deep, 2);
    ASSERT_EQ(deep.size(), 3u);
    EXPECT_EQ(deep[0], (TidInterval{0, 0, 20}));
    EXPECT_EQ(deep[1], (TidInterval{0, 30, 40}));
    EXPECT_EQ(deep[2], (TidInterval{1, 0, 10}));
    testing::internal::CaptureStderr();
    // At a depth of 4 only the bins holding 40 bases are left, so bin 0 no longer extends the
    // first interval.
    est.printHighDepthIntervals(4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "c1\t10\t20\nc1\t30\t40\n");
}

// ---------------------------------------------------------------------------
// Per-cycle fit

TEST(UmiCycleRateFit, SixDecreasingPointsKeepTheirValuesThenTheModel) {
    // Index n stands for cycle n and index 0 is unused. The output has no such gap, so q[n] ends
    // up in out[n - 1].
    const double q[8] = {0, 1e-3, 5e-4, 2e-4, 1e-4, 5e-5, 2e-5, 1e-5};
    std::vector<double> out;
    ASSERT_TRUE(create_mu_model(q, out, 0));
    ASSERT_GE(out.size(), 8u);
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(out[(size_t)n - 1], q[n]) << n;
    // Beyond: exp(a + b n) of the fit over n = 3..7, numpy as the judge.
    QV_NEED(haveNumpy(), "python3 with numpy");
    const auto fit = oracle("polyfit 3 7 1e-3 5e-4 2e-4 1e-4 5e-5 2e-5 1e-5");
    ASSERT_EQ(fit.size(), 1u);
    // The oracle gives the slope first and the intercept second, both for the logarithm of the
    // rate.
    const double b = std::stod(fit[0][0]), a = std::stod(fit[0][1]);
    for (size_t i = 7; i < out.size(); ++i) {
        const double want = std::exp(a) * std::exp(b * double(i + 1));
        EXPECT_NEAR(out[i], want, 1e-9 * want) << i;
        EXPECT_GE(out[i], 1e-20);
    }
    // The list ends for one of two reasons: it has reached 63 entries, or the next model value,
    // for n = size + 1, would be below 1e-20.
    EXPECT_TRUE(out.size() == 63 || std::exp(a) * std::exp(b * double(out.size() + 1)) < 1e-20);
}

TEST(UmiCycleRateFit, FittedRangesFollowTheCountOfDecreasingPoints) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    // The usable points end at the first value that does not decrease or is too small. In the
    // first case 3e-4 after 2e-4 stops the run at 3, and 5e-6 is left out where 2e-5 is still
    // taken. With three or four usable points the fit starts at 2, with five or more at 3.
    struct Case {
        std::vector<double> q;  // q[1..7]
        int lo, hi;
    } cases[] = {
        {{1e-3, 4e-4, 2e-4, 3e-4, 0, 0, 0}, 2, 3},
        {{1e-3, 4e-4, 2e-4, 1e-4, 0, 0, 0}, 2, 4},
        {{1e-3, 4e-4, 2e-4, 1e-4, 6e-5, 0, 0}, 3, 5},
        {{1e-3, 4e-4, 2e-4, 1e-4, 6e-5, 2e-5, 0}, 3, 6},
        {{1e-3, 4e-4, 2e-4, 1e-4, 6e-5, 5e-6, 0}, 3, 5},
        {{1e-3, 4e-4, 2e-4, 1e-4, 6e-5, 2e-5, 5e-6}, 3, 6},
    };
    for (const Case& c : cases) {
        double q[8] = {0};
        std::string args = "polyfit " + std::to_string(c.lo) + " " + std::to_string(c.hi);
        for (int n = 1; n <= 7; ++n) {
            q[n] = c.q[(size_t)n - 1];
            char buf[32];
            // Seventeen digits carry a double over without loss. Zeros are sent as 1.0 because
            // they have no logarithm; in each case they lie past the fitted range.
            snprintf(buf, sizeof buf, " %.17g", q[n] > 0 ? q[n] : 1.0);
            args += buf;
        }
        std::vector<double> out;
        ASSERT_TRUE(create_mu_model(q, out, 0)) << c.lo << "-" << c.hi;
        const auto fit = oracle(args);
        ASSERT_EQ(fit.size(), 1u);
        const double b = std::stod(fit[0][0]), a = std::stod(fit[0][1]);
        // The first entry past the fitted range is the model's.
        const size_t n = (size_t)c.hi + 1;
        // The model value for n sits at index n - 1, so the list must reach that far before it is
        // read.
        ASSERT_GT(out.size(), n - 1);
        EXPECT_NEAR(out[n - 1], std::exp(a + b * double(n)), 1e-9 * out[n - 1]) << c.lo << "-" << c.hi;
    }
}

TEST(UmiCycleRateFit, TooFewDecreasingPointsFail) {
    // The 7.0 is a marker: a failed fit must leave the caller's list as it was.
    std::vector<double> out = {7.0};
    const double rising[8] = {0, 1e-3, 2e-3, 1e-4, 1e-5, 0, 0, 0};
    EXPECT_FALSE(create_mu_model(rising, out, 0));
    // Two decreasing points are not enough, while the test of the fitted ranges succeeds with
    // three.
    const double one[8] = {0, 1e-3, 5e-4, 0, 0, 0, 0, 0};
    EXPECT_FALSE(create_mu_model(one, out, 0));
    EXPECT_EQ(out, std::vector<double>{7.0});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(create_mu_model(rising, out, 1));
    // Only the first point is listed, because 2e-3 is larger than 1e-3, and then comes the failure
    // line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mu 1 0.001\ncreate_mu_model failed for lack of data\n");
}

TEST(UmiCycleRateFit, EnvironmentCutoffsAreReadAtEveryCall) {
    const double q[8] = {0, 1e-3, 5e-4, 2e-4, 1e-4, 5e-5, 2e-5, 1e-5};
    std::vector<double> out;
    // At 3e-5 the value q[6] = 2e-5 no longer counts, so q[5] is the last point used and entry 5
    // comes from the model.
    setenv("mu_model_cutoff", "3e-5", 1);
    ASSERT_TRUE(create_mu_model(q, out, 0));
    EXPECT_NE(out[5], q[6]);  // q[6] below the cutoff: the fit over 3..5 replaces it
    // This second cutoff is the floor for the modelled rates, so the list ends well before 63
    // entries.
    setenv("mu_cutoff", "1e-6", 1);
    ASSERT_TRUE(create_mu_model(q, out, 0));
    EXPECT_GE(out.back(), 1e-6);
    EXPECT_LT(out.size(), 63u);
    // The variables belong to the whole process, so they are cleared for the tests that follow.
    // The last call then shows that the defaults are back, with q[6] kept as estimated.
    unsetenv("mu_model_cutoff");
    unsetenv("mu_cutoff");
    ASSERT_TRUE(create_mu_model(q, out, 0));
    EXPECT_EQ(out[5], q[6]);
}

TEST(UmiCycleRateFit, NoPassingSitesEndInTheFallbackRates) {
    ErrorModelParam p;
    // Ten positions without any chosen site, so there is nothing to fit from.
    LocusAlleleCount lac({{0, 0, 10}});
    UMIBaseErrorModelByBigData base(p);
    base.cycle_rates = {0.5, 0.4};  // a stale list does not lead the fallback
    // The fallback counts as success: the call returns true, and both the rates and the tree are
    // installed.
    EXPECT_TRUE(calc_mu_base(base, lac));
    const std::vector<double> wantBase = {0.0002, 0.0002, 0.00002, 2e-6, 2e-7, 2e-8, 2e-9};
    ASSERT_EQ(base.cycle_rates.size(), wantBase.size());
    for (size_t i = 0; i < wantBase.size(); ++i) EXPECT_NEAR(base.cycle_rates[i], wantBase[i], 1e-15) << i;
    ASSERT_TRUE(base.tree);
    EXPECT_EQ(base.tree->rates.size(), wantBase.size());

    UMIIndelErrorModelByBigData indel(p);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(calc_mu_indel(indel, lac));
    const std::string err = testing::internal::GetCapturedStderr();
    // With no observations the shares must print as zero and not as the result of 0 / 0.
    EXPECT_EQ(err, "total nObs 0 nIndel 0 0.000000 nDel 0 0.000000 nIns 0 0.000000\n");
    ASSERT_EQ(indel.cycle_rates.size(), 7u);
    EXPECT_NEAR(indel.cycle_rates[0], 0.0001, 1e-15);
    ASSERT_TRUE(indel.tree);
    // Without indel observations both halves take half of every rate.
    ASSERT_EQ(indel.tree->rates.size(), 16u);
    for (double r : indel.tree->rates) EXPECT_FALSE(std::isnan(r));
    EXPECT_NEAR(indel.tree->rates[0], 0.5 * 0.0001 * 0.9, 1e-15);
    EXPECT_EQ(indel.tree->rates[7], 0.1);
    EXPECT_NEAR(indel.tree->rates[8], 0.5 * 0.0001 * 0.9, 1e-15);
}

namespace {
// Sites filled from the oracle's multinomial draws; every read of quality
// qual.
LocusAlleleCount drawnSites(int sites, double mu1, int perSize, int qual, bool indel) {
    LocusAlleleCount lac({{0, 0, sites}});
    for (int s = 0; s < sites; ++s) {
        AlleleCount* a = lac.lookup(0, s);
        a->base.major = 0;
        // Sites made this way skip initAlleleCountSites, so the histograms need their full size
        // before the rows below index into them.
        a->base.hist.assign(kHistCells, HistCell());
        a->indel.major = 2;
        a->indel.hist.assign(kHistCells, 0);
    }
    const auto rows = oracle("families 7 " + std::to_string(mu1) + " " + std::to_string(sites) + " " +
                             std::to_string(perSize));
    for (const auto& w : rows) {
        // A row holds the site, the family size l and the number of families n, followed by l + 1
        // counts: how many of those families have k = 0 to l differing reads.
        const int s = std::stoi(w[0]), l = std::stoi(w[1]), n = std::stoi(w[2]);
        AlleleCount* a = lac.lookup(0, s);
        // Sizes start at 1, so families of size l are kept at index l - 1.
        a->base.nFamily[l - 1] += n;
        // Quality is summed over reads in half-phred units: 10 families of 3 reads at 60 add 10 x
        // 2 x 60 x 3 = 3600.
        a->base.qFamily[l - 1] += n * 2 * qual * l;
        a->indel.nFamily[l - 1] += n;
        for (int k = 0; k <= l; ++k) {
            const int c = std::stoi(w[(size_t)(3 + k)]);
            a->base.hist[(size_t)(histOffset(l) + k)].n += c;
            a->base.hist[(size_t)(histOffset(l) + k)].q += c * 2 * qual * l;
            a->indel.hist[(size_t)(histOffset(l) + k)] += c;
            // Each of the c families has k differing reads. When indel is false the histogram is
            // filled all the same, but no deleted reads are added.
            a->indel.nDel += indel ? c * k : 0;
        }
    }
    return lac;
}
}  // namespace

TEST(UmiCycleRateFit, BinomialFamiliesGiveBackThePerCycleRates) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    const double mu1 = 5e-3;
    // Bases and indels are filled from the same draws, so one set of expected rates serves both
    // rounds of the loop.
    LocusAlleleCount lac = drawnSites(20, mu1, 20000, 60, false);
    for (bool isBase : {true, false}) {
        double q[8];
        ASSERT_TRUE(estimate_mu_cycles(lac, isBase, 50, 0.95, false, 0, q));
        for (int k = 1; k <= 4; ++k) {
            // The rate halves with each cycle: 5e-3, 2.5e-3, 1.25e-3 and 6.25e-4. A tenth of the
            // value is allowed for the randomness of the draws.
            const double want = mu1 * std::pow(0.5, k - 1);
            EXPECT_NEAR(q[k], want, 0.1 * want) << (isBase ? "base " : "indel ") << k;
        }
    }
    // The installed list: q[1] moved by the cycle adjustment, q[2] onward as
    // estimated.
    ErrorModelParam p;
    UMIBaseErrorModelByBigData base(p);
    EXPECT_TRUE(calc_mu_base(base, lac));
    ASSERT_GE(base.cycle_rates.size(), 4u);
    EXPECT_NEAR(base.cycle_rates[1], mu1 / 2, 0.1 * mu1 / 2);
    // With q[2] near 2.5e-3 the first installed rate is about 0.0125, well above the 5e-3 that was
    // drawn.
    EXPECT_NEAR(base.cycle_rates[0], 5 * base.cycle_rates[1], 1e-12);  // r = 2 < pcr_cycle_lb - 1
    EXPECT_GT(base.cycle_rates[1], base.cycle_rates[2]);
}

// ---------------------------------------------------------------------------
// Family folding, covered runs, quality cutoff and the table dump

namespace {
// Reads 10M at 100 showing ACGTACGTAC, UMI ACGT with the given strand
// suffixes, qualities 30.
std::vector<std::unique_ptr<BAMRead>> strandReads(const std::vector<char>& digits) {
    std::vector<std::unique_ptr<BAMRead>> v;
    for (size_t i = 0; i < digits.size(); ++i) {
        // The raw bytes of a text tag: the name, the type letter Z, the value and the closing
        // zero, which has to be appended by hand.
        const std::string aux = std::string("RXZACGT-") + digits[i] + '\0';
        v.push_back(readtest::makeRead(
            readtest::RecordSpec("s" + std::to_string(i), 0, 0, 100, "10M", -1, -1, 0, "ACGTACGTAC", {}, aux)));
    }
    return v;
}
LocusAlleleCount chosenSites() {
    LocusDepthCount depth({{0, 90, 120}}, 3);
    const std::string seq = "ACGTACGTAC";
    // Gives each position five reads of the very base the test reads show, so every read agrees
    // with the major allele.
    for (int p = 100; p < 110; ++p) depth.lookup(0, p)->base[std::string("ACGT").find(seq[(size_t)p - 100])] = 5;
    LocusAlleleCount lac({{0, 90, 120}});
    std::vector<bool> sel(30, false);
    // Flags count from the start of the region at 90, so 10 to 19 choose positions 100 to 109.
    for (int p = 10; p < 20; ++p) sel[(size_t)p] = true;
    initAlleleCountSites(depth, sel, lac);
    return lac;
}
}  // namespace

TEST(UmiTrainingStats, DuplexFamiliesCountHalfByHalfAndDropOtherStrandDigits) {
    UMIParam param;
    param.umi_tag = "RX";
    param.model.err_model_mode = 1;
    BarcodeECCModelBase ecc("RX");
    ecc.tagFormat = 1;
    UMIBaseErrorModelByBigData base(param.model);
    // owned keeps the reads alive for the whole test; family only points to them and is used for a
    // second datum after the first has been released.
    auto owned = strandReads({'0', '0', '0', '1', '1', '1', '2'});
    std::vector<Read*> family;
    for (auto& r : owned) family.push_back(r.get());
    LocusAlleleCount lac = chosenSites();
    // A strand left behind by an earlier family must not meet this one.
    lac.duplex.vbqBase.assign(5, std::vector<bq_t>(3, bq_t{0, 30}));
    TrainingData data;
    data.emplace_back(new UMIErrorModel::DatumWithReads(&param.model, family));
    accumAlleleCounts(param, &base, nullptr, &ecc, data, 0, 1, lac, nullptr);
    EXPECT_FALSE(data[0]);  // released
    // One comparison for each of the ten positions, where the two strands agree.
    EXPECT_EQ(lac.duplex.nDuplex, 10);
    EXPECT_EQ(lac.duplex.nDiff, 0);
    // Two halves at ten positions each make 20.
    EXPECT_EQ(lac.duplex.famHist[0], 20);
    EXPECT_TRUE(lac.duplex.vbqBase.empty());
    EXPECT_EQ(lac.duplex.enabled, 0);
    for (int p = 100; p < 110; ++p) {
        const AlleleCount* a = lac.lookup(0, p);
        EXPECT_EQ(a->base.nObs, 6) << p;  // the read of strand 2 is in neither half
        // Index 2 is for families of three reads: one half from strand 0 and one from strand 1.
        // Both show no differing read, so they meet in the first cell for size 3.
        EXPECT_EQ(a->base.nFamily[2], 2) << p;
        EXPECT_EQ(a->base.hist[(size_t)histOffset(3)].n, 2) << p;
    }
    // Plain tags: one family of all seven reads, no duplex comparison.
    LocusAlleleCount plain = chosenSites();
    BarcodeECCModelBase exact("RX");
    exact.tagFormat = 0;
    data.clear();
    data.emplace_back(new UMIErrorModel::DatumWithReads(&param.model, family));
    std::mutex lock;
    // The same call with a lock passed in, where the one above had none; the counts must come out
    // right either way.
    accumAlleleCounts(param, &base, nullptr, &exact, data, 0, 1, plain, &lock);
    EXPECT_EQ(plain.duplex.nDuplex, 0);
    EXPECT_EQ(plain.lookup(0, 105)->base.nObs, 7);
    // Index 6 is for a family of seven, as the strand digits no longer split it.
    EXPECT_EQ(plain.lookup(0, 105)->base.nFamily[6], 1);
}

TEST(UmiTrainingStats, StrandsOfUnequalLengthAreNotCompared) {
    DuplexCount dc;
    dc.enabled = 1;
    std::vector<std::vector<bq_t>> five(5, std::vector<bq_t>(3, bq_t{1, 30}));
    std::vector<std::vector<bq_t>> three(3, std::vector<bq_t>(3, bq_t{1, 30}));
    // The first call stores its strand and the second compares against it. Five columns do not
    // match three, so nothing is counted and the stored strand is dropped too; otherwise it would
    // shift the pairing of the two calls that follow, which count one comparison per column.
    dc.accumBQ(five, 1);
    dc.accumBQ(three, 1);
    EXPECT_EQ(dc.nDuplex, 0);
    EXPECT_TRUE(dc.vbqBase.empty());
    dc.accumBQ(three, 1);
    dc.accumBQ(three, 1);
    EXPECT_EQ(dc.nDuplex, 3);
}

TEST(UmiTrainingStats, CoveredRunsByLengthAndKeptInsideTheRegion) {
    LocusDepthCount d({{0, 0, 200}}, 1);
    for (int p = 10; p < 59; ++p) d.lookup(0, p)->base[0] = 1000;   // 49 positions
    for (int p = 100; p < 150; ++p) d.lookup(0, p)->base[1] = 600;  // 50 positions
    // One read short of 600, which cuts the second stretch into 100-120 and 121-150.
    d.lookup(0, 120)->base[1] = 599;
    // The first stretch has 49 positions, one too few for a minimum run of 50, but it passes at
    // 10. With a kept region of 30 to 110, the run 10-59 is trimmed to 30-59 and 100-120 to
    // 100-110.
    struct Case {
        int minDepth, minRun;
        int64_t keepStart, keepEnd;
        std::vector<TidInterval> want;
    } cases[] = {
        {1000, 50, 0, 200, {}},
        {1000, 10, 0, 200, {{0, 10, 59}}},
        {600, 50, 0, 200, {}},  // split at 120 into runs of 20 and 29
        {600, 10, 0, 200, {{0, 10, 59}, {0, 100, 120}, {0, 121, 150}}},
        {600, 10, 30, 110, {{0, 30, 59}, {0, 100, 110}}},  // found over the window, kept in the region
        {600, 10, 110, 300, {{0, 110, 120}, {0, 121, 150}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(coveredRuns(d, c.minDepth, c.minRun, c.keepStart, c.keepEnd), c.want)
            << c.minDepth << " " << c.minRun << " " << c.keepStart;
}

TEST(UmiTrainingStats, QualityCutoffOfTheLowestTenth) {
    // Nine tenths of the reads are counted off from the highest quality down, and the cutoff is
    // where the rest begins. With 9 reads at 18, 1 at 33 and 90 at 35, the top bin uses up the 90
    // and 33 is next. An empty histogram gives -1.
    struct Case {
        std::vector<std::pair<int, long>> bins;
        int want;
    } cases[] = {
        {{}, -1},
        {{{30, 100}}, 30},
        {{{18, 10}, {35, 90}}, 18},  // 90 of 100 above: the tenth at 18
        {{{18, 9}, {33, 1}, {35, 90}}, 33},
        {{{20, 1}, {40, 4}}, 20},  // rint(4.5) = 4: 40 leaves none, then 20
    };
    for (const Case& c : cases) {
        // Cleared for each case, since only the listed bins are set.
        QualHistogram qd{};
        for (const auto& b : c.bins) qd[(size_t)b.first] = b.second;
        EXPECT_EQ(baseQualCutoff(qd), c.want);
    }
}

TEST(UmiTrainingStats, DumpNamesSitesAndSharesByFamilySize) {
    // Two positions, 99 and 100, which the dump prints counting from 1 as 100 and 101. The first
    // has no major allele and shows only dashes.
    LocusAlleleCount lac({{0, 99, 101}});
    AlleleCount* a = lac.lookup(0, 100);
    a->base.major = 0;
    a->base.hist.assign(kHistCells, HistCell());
    a->base.nObs = 4;
    // 240 / 4 reads is 60 half-phred units, or phred 30, which prints as an error rate of 0.001.
    a->base.qObs = 240;  // phred 30 each, in half-phred units
    a->base.nFamily[1] = 2;
    // Two families of two reads, one without a differing read and one with a single one, so each
    // pattern has a share of 0.5. Each cell sums two reads of 60 units, again phred 30. A0B2 has
    // no family and therefore no quality to show, and size 3 has no families at all, so its share
    // is a dash too.
    a->base.hist[(size_t)histOffset(2)] = HistCell{1, 120};
    a->base.hist[(size_t)histOffset(2) + 1] = HistCell{1, 120};
    const std::string text = testutil::fileText([&](FILE* f) { dumpAlleleCounts(lac, f, nullptr); });
    const auto lines = testutil::lines(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0:100\t--");
    EXPECT_EQ(lines[1].substr(0, 38), "0:101\t depth 4 seq_error 0.001000 N2 2");
    EXPECT_NE(lines[1].find(" N2 2 A2B0 0.500000 0.001000 A1B1 0.500000 0.001000 A0B2 0.000000 - N3 0 A3B0 - -"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 1), "-");  // no indel depth
}

TEST(UmiCycleRateFit, DebugLinesShowEverySettingAndTheBypassPass) {
    ErrorModelParam p;
    p.debug = 1;
    LocusAlleleCount lac({{0, 0, 4}});
    UMIBaseErrorModelByBigData base(p);
    testing::internal::CaptureStderr();
    calc_mu_base(base, lac);
    const auto lines = testutil::lines(testing::internal::GetCapturedStderr());
    int settings = 0, bypass = 0, failed = 0;
    std::vector<std::string> first;
    for (const std::string& l : lines) {
        // Every attempt with a new pair of thresholds writes such a line. Only the first two are
        // kept, enough to show that px_thresh changes before Nx_thresh does.
        if (l.rfind("calc_mu_base: Nx_thresh = ", 0) == 0) {
            if (++settings <= 2) first.push_back(l);
        }
        bypass += l == "try calc_mu_base by bypassing the bq check";
        failed += l == "create_mu_model failed for lack of data";
    }
    // Without data every setting fails, so all of them are tried. The one bypass line shows that
    // the base rates go on to a pass without the quality check before giving up.
    EXPECT_EQ(settings, 40);
    EXPECT_EQ(bypass, 1);
    EXPECT_EQ(failed, 40);
    EXPECT_EQ(first, (std::vector<std::string>{"calc_mu_base: Nx_thresh = 200, px_thresh = 0.990000",
                                               "calc_mu_base: Nx_thresh = 200, px_thresh = 0.980000"}));
    UMIIndelErrorModelByBigData indel(p);
    testing::internal::CaptureStderr();
    calc_mu_indel(indel, lac);
    settings = 0;
    for (const std::string& l : testutil::lines(testing::internal::GetCapturedStderr()))
        settings += l.rfind("calc_mu_indel: Nx_thresh = ", 0) == 0;
    // The indel search has half as many attempts as the base search.
    EXPECT_EQ(settings, 20);

    // Three decreasing points are enough for a fit. The debug text also shows the zero that ends
    // them, and the modelled list starts with the three values unchanged.
    const double q[8] = {0, 1e-3, 5e-4, 2e-4, 0, 0, 0, 0};
    std::vector<double> out;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(create_mu_model(q, out, 1));
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("mu 1 0.001\nmu 2 0.0005\nmu 3 0.0002\nmu 4 0\nlog(mu_n) = ", 0), 0u) << text;
    EXPECT_NE(text.find("modeled mu:\nmu[1] = 0.001\nmu[2] = 0.0005\nmu[3] = 0.0002\n"), std::string::npos) << text;
}

// The cycle bounds are read once per process: each case runs in a fresh one.
TEST(UmiCycleRateFit, CycleBoundsComeFromTheEnvironment) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    // In this style the child runs the test again from the top, so the draws and q are worked out
    // there as well. Nothing ahead of the exit block may call calc_mu_base, or the bounds would be
    // read before the variables are set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const double mu1 = 5e-3;
    LocusAlleleCount lac = drawnSites(20, mu1, 20000, 60, false);
    double q[8];
    ASSERT_TRUE(estimate_mu_cycles(lac, true, 200, 0.98, false, 0, q));  // the first setting that installs
    const double r = q[1] / q[2];
    // Keeps r near 2, as the cases need: below 4 for the default lower bound of 5, and above 1 for
    // the cases with bounds of 2.
    ASSERT_GT(r, 1.5);
    ASSERT_LT(r, 2.5);
    // With q[1] = 5e-3 and q[2] = 2.5e-3 the three cases would give about 0.0125, 0.0067 and
    // 0.005, far enough apart to tell which rule was used.
    struct Case {
        const char* lb;
        const char* ub;
        double want;  // the installed first rate
    } cases[] = {
        {nullptr, nullptr, 5 * q[2]},           // r below lb - 1: lb x q[2]
        {"2", nullptr, (1 / (r + 1) + 1) * q[1]},  // r within: q[1] grows by 1 / (r + 1)
        {"1", "2", 2 * q[2]},                   // r above ub - 1: ub x q[2]
    };
    for (const Case& c : cases) {
        // The child sets the variables for itself only, so no case affects the next. Its exit code
        // carries the verdict, and the empty pattern accepts whatever it wrote to stderr.
        EXPECT_EXIT(
            {
                if (c.lb) setenv("pcr_cycle_lb", c.lb, 1);
                if (c.ub) setenv("pcr_cycle_ub", c.ub, 1);
                ErrorModelParam p;
                UMIBaseErrorModelByBigData base(p);
                calc_mu_base(base, lac);
                const bool ok = std::fabs(base.cycle_rates[0] - c.want) <= 1e-12;
                if (!ok) fprintf(stderr, "rate %.17g want %.17g\n", base.cycle_rates[0], c.want);
                exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << (c.lb ? c.lb : "-") << " " << (c.ub ? c.ub : "-");
    }
}
