// The contamination estimate on binomially drawn pileups of two individuals
// mixed at a planted fraction: tumor-only and with a clean normal, with and
// without homozygous-ALT sites, the estimate lies within
// max(3 x its error, 0.005) of the plant and rises with it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "algo/onco/ContaminationEstimate.h"

namespace {

using contamination::Contamination;
using contamination::PileupRecord;

struct Sample {
    std::vector<PileupRecord> tumor, normal;
};

int genotype(std::mt19937& rng, double p) {
    std::bernoulli_distribution allele(p);
    return int(allele(rng)) + int(allele(rng));
}

// Reads of the first individual with a fraction c from the second; every
// base is wrong with probability 0.003 (one of the three other bases).
PileupRecord pile(std::mt19937& rng, const std::string& contig, uint32_t pos, double p, int own, int other,
                  double c, int depth) {
    PileupRecord r;
    r.contig = contig;
    r.position = pos;
    r.allele_frequency = p;
    std::bernoulli_distribution fromOther(c), error(0.003);
    std::uniform_int_distribution<int> wrong(0, 2);
    for (int i = 0; i < depth; ++i) {
        const int g = fromOther(rng) ? other : own;
        const bool alt = std::bernoulli_distribution(g / 2.0)(rng);
        if (error(rng)) {
            const int w = wrong(rng);  // 0: the other allele, else neither
            if (w == 0) ++(alt ? r.ref_count : r.alt_count);
            else ++r.other_alt_count;
        } else {
            ++(alt ? r.alt_count : r.ref_count);
        }
    }
    r.depth = r.ref_count + r.alt_count + r.other_alt_count;
    return r;
}

Sample simulate(double c, bool homAlt, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> af(0.01, 0.2);
    Sample s;
    for (int contig = 0; contig < 2; ++contig)
        for (uint32_t i = 0; i < 2000; ++i) {
            const double p = af(rng);
            const int own = genotype(rng, p), other = genotype(rng, p);
            if (!homAlt && own == 2) continue;
            const std::string name = contig ? "chr2" : "chr1";
            const uint32_t pos = 1000 + 37 * i;
            s.tumor.push_back(pile(rng, name, pos, p, own, other, c, 60));
            s.normal.push_back(pile(rng, name, pos, p, own, other, 0, 40));
        }
    return s;
}

TEST(ContaminationEstimate, PlantedFractionsAreFound) {
    const double planted[] = {0, 0.02, 0.05, 0.1};
    for (bool withNormal : {false, true})
        for (bool homAlt : {true, false}) {
            double previous = -1;
            for (double c : planted) {
                SCOPED_TRACE(std::string(withNormal ? "with normal" : "tumor only") +
                             (homAlt ? ", hom-alt sites" : ", no hom-alt sites") + ", c=" + std::to_string(c));
                const Sample s = simulate(c, homAlt, 17);
                Contamination tumor(s.tumor);
                double estimate, error;
                if (withNormal) {
                    Contamination normal(s.normal);
                    normal.calculateContamination(tumor);
                    estimate = normal.contamination;
                    error = normal.contamination_error;
                } else {
                    tumor.calculateContamination(tumor);
                    estimate = tumor.contamination;
                    error = tumor.contamination_error;
                }
                EXPECT_LE(std::fabs(estimate - c), std::max(3 * error, 0.005)) << estimate << " +- " << error;
                EXPECT_GT(estimate, previous);
                previous = estimate;
            }
        }
}

TEST(ContaminationEstimate, ModelsWithoutRecordsKeepTheirValues) {
    Contamination empty(std::vector<PileupRecord>{});
    EXPECT_TRUE(empty.minor_allele_fractions.empty());
    const Sample s = simulate(0.05, true, 3);
    Contamination tumor(s.tumor);
    empty.calculateContamination(tumor);
    EXPECT_EQ(empty.contamination, 0);
    EXPECT_EQ(empty.contamination_error, 1.0);
    // No segment: no balanced segment and a flat likelihood.
    EXPECT_EQ(empty.totalLogLikelihood(0.1, {}), 0);
}

TEST(ContaminationEstimate, BalancedSegmentsAndSiteMatching) {
    const Sample s = simulate(0.02, true, 5);
    Contamination tumor(s.tumor);
    ASSERT_FALSE(tumor.segmentation.segment_records.empty());
    for (double f : tumor.minor_allele_fractions) {
        EXPECT_GE(f, 0.1);
        EXPECT_LE(f, 0.5);
    }
    // Tumor-only: the model's own sites match its records one for one.
    const auto sites = tumor.confidentGenotypeSites(Contamination::HOM_ALT, 0.4);
    size_t listed = 0;
    for (const auto& l : sites) listed += l.size();
    const std::vector<size_t> matched = tumor.matchSites(sites, tumor);
    EXPECT_EQ(matched.size(), listed);
    for (size_t k : matched) EXPECT_GT(tumor.records[k].alt_count, tumor.records[k].ref_count);
    // A model whose records lie on another contig matches nothing.
    std::vector<PileupRecord> elsewhere = s.tumor;
    for (PileupRecord& r : elsewhere) r.contig = "chrX";
    Contamination other(elsewhere);
    EXPECT_TRUE(tumor.matchSites(sites, other).empty());
}

}  // namespace
