// The pure parts of ContaminationAssessment: population alleles, the
// hom-var genotype test, the trim probability, trimming and the interval.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "algo/onco/contamination/ContEst.h"
#include "base/Exception.h"

using namespace contest;

// Calls the contest functions directly on literal inputs, so each test stands alone and shares no
// state with the others. Table-driven tests loop over rows that pair an input with its expected
// result, and most name the row through SCOPED_TRACE. The estimate tests build their sites with
// one small helper, which takes a trim probability and a list of log likelihoods, one per
// contamination bin.
TEST(ContEstPopulationAlleles, Table) {
    struct Case {
        const char* info;
        bool ok;
        char major, minor;
        double maf;
    };
    // The larger frequency gives the major allele whatever the order of the entries, and maf is
    // the other one's frequency. On a tie the second entry is major: G=0.5,A=0.5 gives A over G.
    const Case cases[] = {
        {"AF=0.3;CEU={A=0.7,G=0.3}", true, 'A', 'G', 0.3},
        {"CEU={G=0.3,A=0.7}", true, 'A', 'G', 0.3},
        {"CEU={G=0.5,A=0.5}", true, 'A', 'G', 0.5},
        {"YRI={A=0.9,C=0.1};CEU={T=0.2,C=0.8}", true, 'C', 'T', 0.2},
        // A key without its "{" resumes after the next "{": past this entry.
        {"CEU=0.1;CEU={A=0.6,C=0.4}", false, 0, 0, 0},
        {"CEU=0.1;YRI={A=0.6,C=0.4};CEU={A=0.6,C=0.4}", true, 'A', 'C', 0.4},
        // The name is a whole key, never the tail or head of another.
        {"XCEU_AF=0.1;CEU={A=0.6,C=0.4}", true, 'A', 'C', 0.4},
        {"XCEU_AF=0.1;YRI={A=0.6,C=0.4};CEU={A=0.6,C=0.4}", true, 'A', 'C', 0.4},
        {"NFE_CEU={A=0.9,C=0.1};CEU={T=0.2,C=0.8}", true, 'C', 'T', 0.2},
        {"NFE_CEU={A=0.9,C=0.1}", false, 0, 0, 0},
        {"CEUX={A=0.9,C=0.1}", false, 0, 0, 0},
        {"CEUX={A=0.9,C=0.1};CEU={T=0.2,C=0.8}", true, 'C', 'T', 0.2},
        {"CEU=A=0.7,G=0.3", false, 0, 0, 0},                     // missing braces
        {"CEU={A=0.7,G=0.3", false, 0, 0, 0},                    // no "}"
        {"CEU={A=0.7;G=0.3}", false, 0, 0, 0},                   // no ","
        {"CEU={A0.7,G=0.3}", false, 0, 0, 0},                    // no "=" before the ","
        {"YRI={A=0.7,G=0.3}", false, 0, 0, 0},
        {"CEU_AF=0.1", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        PopulationAlleles a;
        ASSERT_EQ(parsePopulationAlleles(c.info, "CEU", a), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(a.major, c.major);
        EXPECT_EQ(a.minor, c.minor);
        EXPECT_NEAR(a.maf, c.maf, 1e-12);
    }
}

TEST(ContEstPopulation, FrequencyThatIsNoNumberIsNamed) {
    const struct {
        const char* info;
        const char* bad;
    } cases[] = {{"CEU={A=x,G=0.3}", "x"}, {"CEU={A=0.7abc,G=0.3}", "0.7abc"}, {"CEU={A=,G=0.3}", ""},
                 {"CEU={A=1.5,G=0.3}", "1.5"}, {"CEU={A=nan,G=0.3}", "nan"}, {"CEU={A= 0.7,G=0.3}", " 0.7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        PopulationAlleles a;
        // Optional because an empty frequency is itself a bad value: "A=," must report "", which
        // differs from reporting nothing.
        std::optional<std::string> bad;
        EXPECT_FALSE(parsePopulationAlleles(c.info, "CEU", a, &bad));
        ASSERT_TRUE(bad.has_value());
        EXPECT_EQ(*bad, c.bad);
    }
    PopulationAlleles a;
    std::optional<std::string> bad;
    EXPECT_TRUE(parsePopulationAlleles("CEU={A=0.7,G=0.3}", "CEU", a, &bad));
    EXPECT_FALSE(bad.has_value());
    // A broken layout also returns false but names no value, so a caller can tell it from a bad
    // number.
    EXPECT_FALSE(parsePopulationAlleles("CEU={A=0.7;G=0.3}", "CEU", a, &bad));
    EXPECT_FALSE(bad.has_value());
}

TEST(ContEstGenotype, HomVarOfTheFirstSamplePhasedOrNot) {
    EXPECT_TRUE(isHomVarGenotype("GT", "1/1"));
    EXPECT_TRUE(isHomVarGenotype("AD:GT:DP", "3,9:1/1:12\t0/0"));
    EXPECT_TRUE(isHomVarGenotype("GT", "1|1"));
    EXPECT_FALSE(isHomVarGenotype("GT", "1|2"));
    EXPECT_FALSE(isHomVarGenotype("GT", ".|1"));
    EXPECT_FALSE(isHomVarGenotype("GT", "0/1"));
    // Only the first tab-separated sample counts, so the second one's 1/1 changes nothing.
    EXPECT_FALSE(isHomVarGenotype("GT", "0/0\t1/1"));
    EXPECT_FALSE(isHomVarGenotype("DP", "1/1"));
    // The value is looked up at GT's place in the format: here 1/1 stands in the AD slot and GT
    // has no value.
    EXPECT_FALSE(isHomVarGenotype("AD:GT", "1/1"));
}

TEST(ContEstTrimProbability, BinomialTail) {
    // 1 - I_0.5(X + 1, M + 1) = P(Binomial(X + M + 1, 1/2) <= X).
    EXPECT_NEAR(trimProbability(0, 0), 0.5, 1e-12);
    // Two trials with at most one success: 1 - 1/4 = 0.75.
    EXPECT_NEAR(trimProbability(1, 0), 0.75, 1e-12);
    EXPECT_NEAR(trimProbability(0, 1), 0.25, 1e-12);
    EXPECT_NEAR(trimProbability(0, 9), std::pow(0.5, 10), 1e-15);
    // Equal counts give an odd number of trials, 41 here, which the bound of 20 splits into two
    // equal halves.
    EXPECT_NEAR(trimProbability(20, 20), 0.5, 1e-12);
    // The complement is 31 or more successes in 33 trials: 528 + 33 + 1 = 562 outcomes of 2^33.
    EXPECT_NEAR(trimProbability(30, 2), 1 - 562.0 / 8589934592.0, 1e-12);
}

namespace {

// Callers give the sites of one list distinct positions, all on the same contig.
SiteData site(double trim, std::vector<double> likelihoods, uint32_t pos = 0) {
    SiteData s;
    s.contig = "c";
    s.position = pos;
    s.trimProbability = trim;
    s.likelihoods = std::move(likelihoods);
    s.basesMatching = 10;
    return s;
}

}  // namespace

TEST(ContEstEstimate, TrimsOnlyALeadingRunOfAtMostTheFraction) {
    struct Case {
        size_t count;
        double first, second;
        int sites;
    };
    const Case cases[] = {
        {120, 0.99, 0.99, 119},   // floor(1.2) = 1 site trimmed
        {99, 0.99, 0.99, 99},     // floor(0.99) = 0
        {120, 0.95, 0.2, 119},    // 0.95 is at the threshold
        {120, 0.9499, 0.2, 120},  // below it
        {250, 0.2, 0.99, 249},    // sorted first: the 0.99 site leads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " " + std::to_string(c.first));
        std::vector<SiteData> sites;
        sites.push_back(site(c.first, {0, -1, -2}));
        sites.push_back(site(c.second, {0, -1, -2}, 1));
        // The filler sites lie far below the threshold, so only the first two can be trimmed. With
        // 250 sites the cap is floor(2.5) = 2, yet one site qualifies and 249 remain.
        for (size_t i = 2; i < c.count; ++i) sites.push_back(site(0.1, {0, -1, -2}, uint32_t(i)));
        EXPECT_EQ(estimate(sites, 3, 0.01, 0.95, nullptr).sites, c.sites);
    }
}

TEST(ContEstEstimate, EveryTrimmedSiteGivesAFlatPosterior) {
    std::vector<SiteData> sites = {site(0.99, {-5, 0, -5}), site(0.97, {-5, 0, -5}, 1)};
    // A fraction of 1.0 lets the cap cover both sites. With no site left all bins tie, and the
    // expected 100% is that of bin 0.
    const Estimate e = estimate(sites, 1001, 1.0, 0.95, nullptr);
    EXPECT_EQ(e.sites, 0);
    EXPECT_DOUBLE_EQ(e.contamination, 100.0);
}

TEST(ContEstEstimate, PercentagesOfTheBins) {
    // Base 10 on the natural-log sums: bin 10 holds nearly all the mass.
    std::vector<double> grid(1001, -30.0);
    grid[10] = 0;
    std::vector<SiteData> sites = {site(0.1, grid)};
    const Estimate e = estimate(sites, 1001, 0.01, 0.95, nullptr);
    // Bins run from high to low contamination: bin k of 1001 stands for (1001 - k) * 100 / 1001
    // percent, so bin 10 gives 991 parts.
    EXPECT_NEAR(e.contamination, 991 * 100.0 / 1001, 1e-9);
    EXPECT_NEAR(e.low, e.contamination, 1e-9);
    // The interval covers bins 9 and 10. The lower index is the higher percentage, so bin 9 sets
    // the high end and bin 10 the low one.
    EXPECT_NEAR(e.high, 992 * 100.0 / 1001, 1e-9);
    EXPECT_NEAR(e.width, 100.0 / 1001, 1e-9);

    std::vector<double> last(1001, -30.0);
    // The last bin stands for 100 / 1001 = 0.0999 percent, not 0, and prints as 0.100.
    last[1000] = 0;
    sites = {site(0.1, last)};
    const Estimate low = estimate(sites, 1001, 0.01, 0.95, nullptr);
    char text[16];
    snprintf(text, sizeof text, "%3.3f", low.contamination);
    EXPECT_STREQ(text, "0.100");
}

TEST(ContEstInterval, Rules) {
    struct Case {
        std::vector<double> P;
        size_t m, lo, hi;
    };
    // In the fourth row bins 2 to 4 hold 0.92, which is not enough; bin 1 brings the mass to 0.98
    // and the range ends at [1, 4].
    const Case cases[] = {
        {{0.01, 0.96, 0.03}, 1, 0, 1},            // mass at once: [m - 1, m]
        {{0.96, 0.03, 0.01}, 0, 0, 1},            // ... or [0, 1] at m = 0
        {{0.02, 0.5, 0.3, 0.18}, 1, 0, 3},        // grows towards the larger side, then from 0 upwards
        {{0.02, 0.06, 0.12, 0.5, 0.3}, 3, 1, 4},  // last bin reached: only lower indexes
        {{0.5, 0.3, 0.1, 0.1}, 0, 0, 3},          // m = 0: upwards only
    };
    for (const Case& c : cases) {
        // 99 lies outside every row's bins, so a bound left unset fails the comparison.
        size_t lo = 99, hi = 99;
        interval(c.P, c.m, lo, hi);
        EXPECT_EQ(lo, c.lo) << c.m;
        EXPECT_EQ(hi, c.hi) << c.m;
    }
    size_t lo = 0, hi = 0;
    // The masses sum to 0.7, so even the full range falls short and the call must throw rather
    // than return bounds.
    const std::vector<double> short_ = {0.5, 0.1, 0.1};
    EXPECT_THROW(interval(short_, 0, lo, hi), RuntimeError);
}

TEST(ContEstGrid, Bins) {
    EXPECT_EQ(gridSize(0.1), 1001u);
    EXPECT_EQ(gridSize(1), 101u);
    // A step that does not divide 100 rounds up: 100 / 0.3 = 333.3 becomes 334 steps, and one more
    // bin for the end point makes 335.
    EXPECT_EQ(gridSize(0.3), 335u);
}
