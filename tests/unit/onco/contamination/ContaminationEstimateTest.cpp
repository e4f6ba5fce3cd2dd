// The contamination estimate on binomially drawn pileups of two individuals
// mixed at a planted fraction: tumor-only and with a clean normal, with and
// without homozygous-ALT sites, the estimate lies within
// max(3 x its error, 0.005) of the plant and rises with it; a clean tumor's
// within 3 errors of 0, with an error above 0.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "algo/onco/contamination/ContaminationEstimate.h"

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
PileupRecord pile(std::mt19937& rng, uint32_t contig, uint32_t pos, double p, int own, int other,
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
            const uint32_t pos = 1000 + 37 * i;
            s.tumor.push_back(pile(rng, uint32_t(contig), pos, p, own, other, c, 60));
            s.normal.push_back(pile(rng, uint32_t(contig), pos, p, own, other, 0, 40));
        }
    return s;
}

TEST(ContaminationEstimate, PlantedFractionsAreFound) {
    const double planted[] = {0, 0.02, 0.05, 0.1};
    // Each pileup pair is drawn once and judged both ways.
    std::vector<Sample> samples;
    for (bool homAlt : {true, false})
        for (double c : planted) samples.push_back(simulate(c, homAlt, 17));
    for (bool withNormal : {false, true})
        for (bool homAlt : {true, false}) {
            double previous = -1;
            for (size_t i = 0; i < std::size(planted); ++i) {
                const double c = planted[i];
                SCOPED_TRACE(std::string(withNormal ? "with normal" : "tumor only") +
                             (homAlt ? ", hom-alt sites" : ", no hom-alt sites") + ", c=" + std::to_string(c));
                const Sample& s = samples[(homAlt ? 0 : std::size(planted)) + i];
                Contamination tumor(s.tumor);
                double estimate, error;
                if (withNormal) {
                    Contamination normal(s.normal);
                    Contamination again = normal;
                    normal.calculateContamination(tumor);
                    estimate = normal.contamination;
                    error = normal.contamination_error;
                    // The tumor serves as data only: without its site terms
                    // the normal reports the same.
                    tumor.releaseSiteTerms();
                    again.calculateContamination(tumor);
                    EXPECT_EQ(again.contamination, estimate);
                    EXPECT_EQ(again.contamination_error, error);
                } else {
                    tumor.calculateContamination(tumor);
                    estimate = tumor.contamination;
                    error = tumor.contamination_error;
                }
                EXPECT_LE(std::fabs(estimate - c), std::max(3 * error, 0.005)) << estimate << " +- " << error;
                if (c == 0) {
                    // A clean tumor's estimate, at its floor of 0 or just
                    // above, has the error its error reads give it: within
                    // 3 errors of 0, and never an error of 0.
                    EXPECT_GT(error, 0);
                    EXPECT_LE(estimate, 3 * error) << estimate << " +- " << error;
                }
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
    ASSERT_FALSE(tumor.segmentation.segment_ranges.empty());
    // The ranges lie in the records, in order, without overlap.
    size_t after = 0;
    for (const contamination::RecordRange& range : tumor.segmentation.segment_ranges) {
        EXPECT_GE(range.begin, after);
        EXPECT_LT(range.begin, range.end);
        EXPECT_EQ(tumor.records[range.begin].contig, tumor.records[range.end - 1].contig);
        after = range.end;
    }
    EXPECT_LE(after, tumor.records.size());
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
    for (PileupRecord& r : elsewhere) r.contig = 23;
    Contamination other(elsewhere);
    EXPECT_TRUE(tumor.matchSites(sites, other).empty());
}

TEST(ContaminationSegmentation, RecordsFromFirstToLastHetPerContigRun) {
    auto r = [](uint32_t contig, uint32_t pos, int ref, int alt) {
        PileupRecord x;
        x.contig = contig;
        x.position = pos;
        x.ref_count = ref;
        x.alt_count = alt;
        return x;
    };
    // chr1: hom, het, hom, het, hom; chr2: a single het; chr3: no het; chr1
    // again after chr2 is a run of its own.
    const std::vector<PileupRecord> records = {
        r(1, 1, 20, 0), r(1, 2, 10, 10), r(1, 3, 20, 0), r(1, 4, 12, 8), r(1, 5, 0, 20),
        r(2, 7, 11, 9),  r(3, 1, 20, 0),  r(1, 9, 9, 11),
    };
    contamination::Segmentation seg;
    seg.segment(records);
    // Ranges index the records: chr1 2..4, chr2 7, chr1 9 (chr3 has no het).
    EXPECT_EQ(seg.segment_ranges,
              (std::vector<contamination::RecordRange>{{1, 4}, {5, 6}, {7, 8}}));
    std::vector<std::vector<uint32_t>> positions;
    for (const contamination::RecordRange& s : seg.segment_ranges) {
        positions.emplace_back();
        for (size_t k = s.begin; k < s.end; ++k) positions.back().push_back(records[k].position);
    }
    EXPECT_EQ(positions, (std::vector<std::vector<uint32_t>>{{2, 3, 4}, {7}, {9}}));
    EXPECT_EQ(records[seg.segment_ranges[1].begin].contig, 2u);
    // The het bounds are inclusive to within 1e-10: 0.1 and 0.9 count.
    contamination::Segmentation edges;
    edges.segment({r(1, 1, 9, 1), r(1, 2, 1, 9), r(1, 3, 19, 1)});
    ASSERT_EQ(edges.segment_ranges.size(), 1u);
    EXPECT_EQ(edges.segment_ranges[0].size(), 2u);
    EXPECT_EQ(edges.segment_ranges[0].begin, 0u);
    // The points and features are freed once the ranges are made.
    EXPECT_TRUE(seg.data.empty());
    EXPECT_TRUE(seg.features.empty());
}

}  // namespace
