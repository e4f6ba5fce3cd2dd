/*
 * Checks how AllelicFraction turns heterozygous site counts into per-site and per-segment minor
 * fractions, and how the pileup reader that yields such sites handles its input. loadSites runs
 * sortSites and then initSites, since the targets and site estimates are built from the sorted
 * list; setSegments can lay index ranges over the result only after that. Tests then set or read
 * the model's public fields, which carry state from one call to the next: the cached site
 * fractions, the bias parameters and the segment fractions.
 */
#include "algo/cnv/allelic/AllelicFraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/common/CnvDebug.h"
#include "base/Exception.h"
#include "../../../support/TestUtil.h"

namespace {

HetSite site(const std::string& contig, uint32_t position, int ref, int alt) {
    HetSite s;
    s.contig = contig;
    s.position = position;
    s.refCount = ref;
    s.altCount = alt;
    return s;
}

// The model over sites (in order), with targets and site estimates.
void loadSites(AllelicFraction& af, std::vector<HetSite> sites) {
    af.inputSites = std::move(sites);
    af.sortSites();
    af.initSites();
}

// Segments over the model's sites as index ranges [first, end).
void setSegments(AllelicFraction& af, const std::vector<std::pair<int, int>>& ranges) {
    af.snpSegments = std::make_unique<Segments>(af.snpTargets, nullptr);
    af.snpSegments->setSignal(af.siteFractions);
    for (const auto& [first, end] : ranges) {
        // An empty range is written {-1, -1}. The test on first < end keeps -1 from being used as
        // a site index, and the segment is then put on chr1.
        const std::string contig = first < end ? af.sites[size_t(first)].contig : "chr1";
        af.snpSegments->segments.push_back(std::make_unique<CBSSegment>(contig, af.snpSegments.get(), first, end));
    }
}

// Counts vary with the index so that the sites differ: from 30 ref and 10 alt the run goes 30/10,
// 31/11, 32/10, 30/11. Positions step by 100.
std::vector<HetSite> siteRun(const std::string& contig, int count, int ref, int alt, uint32_t from = 1000) {
    std::vector<HetSite> out;
    for (int i = 0; i < count; ++i) out.push_back(site(contig, from + 100 * uint32_t(i), ref + i % 3, alt + i % 2));
    return out;
}

TEST(AllelicFractionTest, AltFractionRefusesZeroDepth) {
    EXPECT_DOUBLE_EQ(altFraction(30, 10), 0.25);
    try {
        altFraction(0, 0);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to estimate Alt allele fraction.");
    }
}

TEST(AllelicFractionTest, SiteEstimatesAtBalanceAndAtOneSidedCounts) {
    AllelicFraction af;
    loadSites(af, {site("chr1", 10, 20, 20), site("chr1", 20, 40, 0), site("chr1", 30, 0, 40)});
    const std::vector<double> est = af.estimateSiteFractions(1.3);
    ASSERT_EQ(est.size(), 3u);
    EXPECT_GT(est[0], 0.0);
    EXPECT_LE(est[0], 0.5);
    // A start at f = 0 evaluates to NaN and never counts as best.
    for (int i : {1, 2}) {
        EXPECT_GT(est[size_t(i)], 0.0) << i;
        // Site 1 has no alt reads and site 2 no ref reads, yet both end near 0: the estimate is
        // that of the rarer allele, whichever it is.
        EXPECT_LT(est[size_t(i)], 0.05) << i;
    }
    // Balanced counts under no bias: the start 0.5 is the maximum.
    EXPECT_NEAR(af.siteFractions[0], 0.5, 1e-3);
}

TEST(AllelicFractionTest, EstimatesComeFromTheCacheWithin1e8OfItsBias) {
    AllelicFraction af;
    loadSites(af, siteRun("chr1", 4, 30, 10));
    // Values that the counts would not give mark what comes from the cache. The fifth one has no
    // site, and the call returns just four.
    af.siteFractions = {0.11, 0.22, 0.33, 0.44, 0.55};
    EXPECT_EQ(af.estimateSiteFractions(1.0 + 5e-9), (std::vector<double>{0.11, 0.22, 0.33, 0.44}));
    const std::vector<double> fresh = af.estimateSiteFractions(1.0 + 2e-8);
    EXPECT_NE(fresh[0], 0.11);
    EXPECT_NEAR(fresh[0], 10.0 / 40, 0.01);
    // Too short a cache is not read past its end; re-sorting drops it.
    af.siteFractions = {0.11};
    // One cached value cannot serve four sites, so the last is estimated afresh from its 30 ref
    // and 11 alt reads, hence 11 / 41.
    EXPECT_NEAR(af.estimateSiteFractions(1.0)[3], 11.0 / 41, 0.01);
    af.siteFractions = {0.11, 0.22, 0.33, 0.44};
    af.sortSites();
    EXPECT_TRUE(af.siteFractions.empty());
}

TEST(AllelicFractionTest, SegmentWithoutSitesAndObjectWithoutSegments) {
    AllelicFraction af;
    EXPECT_EQ(af.logLikelihood(1.0, 0.1, 0.01), 0.0);
    loadSites(af, siteRun("chr1", 6, 25, 12));
    EXPECT_EQ(af.logLikelihood(1.0, 0.1, 0.01), 0.0);
    // Without segments the likelihood is flat: the fit stops after its
    // second iteration with the parameters where they started.
    EXPECT_EQ(af.initialize(), 2);
    EXPECT_EQ(af.meanBias, 1.0);
    EXPECT_EQ(af.biasVariance, 0.1);
    EXPECT_EQ(af.outlierProbability, 0.01);

    // The second segment holds no site. It adds 0 to the likelihood, so nothing moves its fraction
    // from 0.5 during the fit.
    setSegments(af, {{0, 6}, {-1, -1}});
    af.initialMinorFractions();
    ASSERT_EQ(af.minorFractions.size(), 2u);
    EXPECT_EQ(af.minorFractions[1], 0.5);
    EXPECT_EQ(af.segmentLogLikelihood(1, 1.0, 0.1, 0.01, 0.3), 0.0);
    const int iterations = af.initialize();
    EXPECT_GE(iterations, 2);
    EXPECT_LE(iterations, 50);
    EXPECT_EQ(af.minorFractions[1], 0.5);
    EXPECT_NEAR(af.minorFractions[0], 12.5 / 38.5, 0.05);
}

TEST(AllelicFractionTest, InitialMinorFractionWeighsCountsByTheBelowHalfProbability) {
    AllelicFraction af;
    loadSites(af, {site("chr1", 10, 30, 10), site("chr1", 20, 5, 5)});
    setSegments(af, {{0, 2}});
    af.initialMinorFractions();
    // p = I_0.5(a + 1, r + 1): near 1 for 10 alt of 40, exactly 0.5 for a
    // balanced site.
    const double p = 0.9992747545;  // scipy.special.betainc(11, 31, 0.5)
    // Each site adds p * alt + (1 - p) * ref as its minor count, and 1 and 2 are added to the two
    // sums. Here 9.993 + 0.022 + 5 + 1 = 16.015 over 52 gives about 0.308.
    const double expected = (p * 10 + (1 - p) * 30 + 0.5 * 5 + 0.5 * 5 + 1) / (50 + 2);
    EXPECT_NEAR(af.minorFractions[0], expected, 1e-6);
}

TEST(AllelicFractionTest, SortSitesOrdersContigsByteWise) {
    AllelicFraction af;
    af.inputSites = {site("chr2", 5, 1, 1), site("chr2", 9, 2, 2), site("chr10", 3, 3, 3), site("chr10", 7, 4, 4)};
    af.sortSites();
    // contigRuns keeps the order of the input, sortedContigs the byte order, in which chr10
    // precedes chr2 because '1' is below '2'.
    EXPECT_EQ(af.contigRuns, (std::vector<std::string>{"chr2", "chr10"}));
    EXPECT_EQ(af.sortedContigs, (std::vector<std::string>{"chr10", "chr2"}));
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const HetSite& s : af.sites) got.emplace_back(s.contig, s.position);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{{"chr10", 3}, {"chr10", 7}, {"chr2", 5}, {"chr2", 9}}));
}

TEST(AllelicFractionTest, SortSitesRefusesAContigSplitIntoRuns) {
    AllelicFraction af;
    af.inputSource = "tumor.het";
    // chr1 comes back after chr2, so it forms two runs. The error has to name both the contig and
    // the source, so that the offending input can be found.
    af.inputSites = {site("chr1", 5, 1, 1), site("chr2", 9, 2, 2), site("chr1", 30, 3, 3)};
    try {
        af.sortSites();
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("chr1"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("tumor.het"), std::string::npos) << e.what();
    }
}

TEST(AllelicFractionTest, InitSitesBuildsOneBaseTargetsAndSeedsTheTieBreak) {
    AllelicFraction af;
    // Moves the shared generator on first, so the state checked at the end can come only from
    // initSites seeding it again.
    cnv::tieBreakRandom().next(32);
    loadSites(af, {site("chr1", 99, 10, 10), site("chr1", 150, 12, 3)});
    ASSERT_EQ(af.snpTargets.size(), 2u);
    EXPECT_STREQ(af.snpTargets[0]->contig, "chr1");
    EXPECT_EQ(af.snpTargets[0]->start, 99u);
    EXPECT_EQ(af.snpTargets[0]->end, 100u);
    EXPECT_EQ(af.snpTargets[0]->name, "chr1_99");
    EXPECT_EQ(af.snpTargets[1]->name, "chr1_150");
    EXPECT_EQ(af.siteFractions.size(), 2u);
    EXPECT_EQ(cnv::tieBreakRandom().state(), 0x5DEECE647u);
}

TEST(AllelicFractionTest, SegmentationWithoutSitesIsRefused) {
    AllelicFraction af;
    loadSites(af, {});
    try {
        af.segmentSnps(25);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("no heterozygous site"), std::string::npos) << e.what();
    }
}

TEST(AllelicFractionTest, CapOfOneRunsOneSegmentationAndNoFit) {
    AllelicFraction af;
    std::vector<HetSite> sites = siteRun("chr1", 30, 30, 28);
    // Alt fractions near 0.48 for the first 30 sites and near 0.1 for the next 30 put the one
    // boundary at index 30.
    for (const HetSite& s : siteRun("chr1", 30, 54, 6, 10000)) sites.push_back(s);
    loadSites(af, sites);
    EXPECT_EQ(af.segmentSnps(1), 1);
    ASSERT_TRUE(af.snpSegments);
    EXPECT_EQ(af.snpSegments->segments.size(), 2u);
    EXPECT_EQ(af.snpSegments->segments[0]->end, 30);
    // With a cap of 1 the call returns after the first segmentation and before the fit, so the
    // segment fractions stay empty and the bias keeps its starting value 1.
    EXPECT_TRUE(af.minorFractions.empty());
    EXPECT_EQ(af.meanBias, 1.0);
    // The second pass repeats the first boundaries: one more run, then stop.
    EXPECT_EQ(af.segmentSnps(25), 3);
    EXPECT_EQ(af.snpSegments->segments.size(), 2u);
    EXPECT_EQ(af.minorFractions.size(), 2u);
    EXPECT_THROW(af.segmentSnps(0), InvalidArgument);
}

TEST(AllelicFractionTest, DebugSwitchPrintsTheSegmentation) {
    AllelicFraction af;
    std::vector<HetSite> sites = siteRun("chr1", 30, 30, 28);
    for (const HetSite& s : siteRun("chr1", 30, 54, 6, 10000)) sites.push_back(s);
    loadSites(af, sites);
    // The switch is global to the process. It is turned off again before the first assertion,
    // since a failing ASSERT returns at once and would leave it on for later tests.
    cnv::tnCnvDebug = true;
    testing::internal::CaptureStderr();
    af.segmentSnps(1);
    const std::string err = testing::internal::GetCapturedStderr();
    cnv::tnCnvDebug = false;
    // The debug tables go to standard error with the other debug lines.
    EXPECT_NE(err.find("SNP segments:\nchr1\t1000\t3900\t30\nchr1\t10000\t12900\t30\n"), std::string::npos) << err;
    const size_t signal = err.find("SNP segmentation signal:\n");
    ASSERT_NE(signal, std::string::npos) << err;
    const std::vector<std::string> rows = testutil::lines(err.substr(signal));
    ASSERT_GE(rows.size(), 61u);
    EXPECT_EQ(rows[1].rfind("chr1\t1000\t", 0), 0u) << rows[1];
    EXPECT_EQ(rows[60].rfind("chr1\t", 0), 0u) << rows[60];
    // This table gives ends one past the last site, 3901, where the one checked first gives the
    // site's own position, 3900.
    EXPECT_NE(err.find("SNP segmentation result:\n0: chr1 1000 -> 3901\n1: chr1 10000 -> 12901\n"), std::string::npos)
        << err;
}

struct PileupCase {
    const char* name;
    const char* text;
    const char* error;  // null: reads
    std::vector<std::tuple<std::string, uint32_t, int, int>> sites;
};

TEST(AllelicFractionTest, TumorPileupReader) {
    const char* ill = "Ill-formed tumor pileup file.";
    // Positions in the file count from 1 and are stored from 0, so 100 becomes 99; the hexadecimal
    // 0x10 is read as 16 and becomes 15. Position 0 is refused because subtracting 1 from it in an
    // unsigned type would give the largest value.
    const std::vector<PileupCase> cases = {
        {"header and comments skipped, 1-based to 0-based",
         "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n# note\nchr1\t100\t7\t3\nchr2\t0x10\t4\t5\textra\n",
         nullptr,
         {{"chr1", 99, 7, 3}, {"chr2", 15, 4, 5}}},
        {"count that is no number", "chr1\t5\tx\t3\n", ill, {}},
        {"last line without newline", "chr1\t5\t1\t3", nullptr, {{"chr1", 4, 1, 3}}},
        {"three fields", "chr1\t5\t1\n", ill, {}},
        {"blank line holding a newline", "chr1\t5\t1\t3\n\n", ill, {}},
        {"position 0 would wrap", "chr1\t0\t1\t3\n", ill, {}},
        {"negative count", "chr1\t5\t-1\t3\n", ill, {}},
        {"position not a number", "chr1\tabc\t1\t3\n", ill, {}},
        {"position beyond an unsigned long", "chr1\t999999999999999999999999\t1\t3\n", ill, {}},
    };
    testutil::TempDir tmp;
    for (const PileupCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.write("t.het", c.text);
        if (c.error) {
            try {
                readTumorPileup(path);
                // ADD_FAILURE lets the loop go on to the next case, where FAIL would return from
                // the test.
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                // The reason and the line follow the kind of fault.
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
            continue;
        }
        std::vector<std::tuple<std::string, uint32_t, int, int>> got;
        for (const HetSite& s : readTumorPileup(path)) got.emplace_back(s.contig, s.position, s.refCount, s.altCount);
        EXPECT_EQ(got, c.sites);
    }
    try {
        readTumorPileup(tmp.path() + "/missing.het");
        FAIL() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Failed to open tumor pileup file.");
    }
}

}  // namespace
