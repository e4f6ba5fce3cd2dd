/*
 * Builds segments whose copy-ratio level and minor allele fraction are known, samples them with
 * the modeller, and compares the posterior summaries, merges and written tables with what was
 * planted. ModelFixture draws the data and turns each planted entry into one record; modeller()
 * hands those records and the site model to an ACNVModeller. Tests then either call fit, which
 * fills one summary per segment, or push summaries by hand to give mergeSimilarSegments exact
 * intervals. Written tables are read back only after write and then commitRunOutputs.
 */
#include "algo/cnv/allelic/ACNVModeller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "algo/cnv/allelic/AllelicFraction.h"
#include "algo/cnv/segment/Segments.h"
#include "base/Exception.h"
#include "base/math/JavaRandom.h"
#include "base/OutputStaging.h"

namespace {

using Target = IntervalList::Target;

// Segments of targets (100 bases apart, log2 ratios around a level) and of
// heterozygous sites (one per target, alt fraction of the segment's minor
// fraction), one record per segment.
struct ModelFixture {
    cnv::TargetStore store;
    std::unique_ptr<Segments> cr;
    AllelicFraction af;
    std::vector<ACNVSegment> records;

    // The targets of an entry come first and its sites after them, 100 bases apart. With 20 of
    // each from 1000, targets start at 1000 to 2900, sites lie at 3060 to 4960, and the segment is
    // [1000, 5000).
    struct Planted {
        int targets;
        double level;
        int sites;
        double minor;
    };

    explicit ModelFixture(const std::vector<Planted>& planted) {
        JavaUtil::Random rng(3);
        std::vector<const Target*> targets;
        std::vector<double> signal;
        uint32_t pos = 1000;
        std::vector<std::pair<uint32_t, uint32_t>> bounds;
        for (const Planted& p : planted) {
            const uint32_t first = pos;
            for (int t = 0; t < p.targets; ++t, pos += 100) {
                targets.push_back(store.add("chr1", pos, pos + 50, "t" + std::to_string(pos)));
                signal.push_back(p.level + 0.1 * rng.nextGaussian());
            }
            for (int s = 0; s < p.sites; ++s, pos += 100) {
                HetSite h;
                h.contig = "chr1";
                h.position = pos + 60;
                const int depth = 60;
                h.altCount = 0;
                for (int d = 0; d < depth; ++d) h.altCount += rng.nextDouble() < p.minor ? 1 : 0;
                h.refCount = depth - h.altCount;
                af.inputSites.push_back(h);
            }
            bounds.emplace_back(first, pos);
        }
        cr = std::make_unique<Segments>(targets, signal.data());
        // The order matters: sortSites fills the site list, initSites derives snpTargets and
        // siteFractions from it, and the SNP segments are built on both. Positions only grow on
        // one contig, so sorting leaves the planted order and the site indices below stay right.
        af.sortSites();
        af.initSites();
        af.snpSegments = std::make_unique<Segments>(af.snpTargets, nullptr);
        af.snpSegments->setSignal(af.siteFractions);
        // t and s count targets and sites over all entries, and the ranges are half-open. In
        // kThree the second record gets targets and sites [20, 40); an entry with none gets -1 for
        // both ends.
        int t = 0, s = 0;
        for (size_t i = 0; i < planted.size(); ++i) {
            ACNVSegment r("chr1", bounds[i].first, bounds[i].second, nullptr, nullptr);
            r.copyRatioSegments = cr.get();
            r.snpSegments = af.snpSegments.get();
            r.numTargets = planted[i].targets;
            r.firstTarget = planted[i].targets ? t : -1;
            r.endTarget = planted[i].targets ? t + planted[i].targets : -1;
            r.numSites = planted[i].sites;
            r.firstSite = planted[i].sites ? s : -1;
            r.endSite = planted[i].sites ? s + planted[i].sites : -1;
            t += planted[i].targets;
            s += planted[i].sites;
            records.push_back(r);
        }
    }

    ACNVModeller modeller(int crSamples = 40, int crBurnin = 20, int afSamples = 30, int afBurnin = 10) {
        return ACNVModeller(records, af, crSamples, crBurnin, afSamples, afBurnin);
    }
};

const std::vector<ModelFixture::Planted> kThree = {{20, 0.0, 20, 0.5}, {20, 0.585, 20, 0.33}, {20, -1.0, 20, 0.1}};

TEST(ACNVModellerTest, BurnInDecidesTheKeptSamples) {
    // The first state of a chain is not kept even without burn-in: 40 samples with burn-in 0 leave
    // 39, while 40 with 20 leave 20 and 5 with 4 leave 1.
    struct Case {
        int samples, burnin;
        size_t kept;
    } cases[] = {{40, 20, 20}, {40, 0, 39}, {5, 4, 1}};
    for (const Case& c : cases) {
        ModelFixture f(kThree);
        ACNVModeller m = f.modeller(c.samples, c.burnin, c.samples, c.burnin);
        m.fit();
        EXPECT_EQ(m.copyRatio.meanSamples.size(), c.kept) << c.samples << " " << c.burnin;
        EXPECT_EQ(m.copyRatio.varianceSamples.size(), c.kept);
        EXPECT_EQ(m.alleleFraction.minorFractionSamples.size(), c.kept);
        EXPECT_EQ(m.copyRatioSummaries.size(), 3u);
    }
    // Nothing kept: the summaries have no data.
    for (const auto& [samples, burnin] : {std::pair{10, 10}, {10, 20}, {1, 0}}) {
        // Burn-in equal to the samples, burn-in above them, and a lone first state all leave
        // nothing, and the error text is the one PosteriorSummary::fromSamples gives for an empty
        // list.
        ModelFixture f(kThree);
        ACNVModeller m = f.modeller(samples, burnin, samples, burnin);
        try {
            m.fit();
            FAIL() << "no error for " << samples << " " << burnin;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "Cannot get posterior for zero-length dataset.");
        }
    }
}

TEST(ACNVModellerTest, FitRecoversPlantedLevelsAndRepeatsExactly) {
    ModelFixture f(kThree);
    ACNVModeller m = f.modeller();
    m.fit();
    const double levels[] = {0.0, 0.585, -1.0}, minors[] = {0.5, 0.33, 0.1};
    for (size_t s = 0; s < 3; ++s) {
        // Noise of 0.1 over 20 targets puts the standard error of a mean near 0.022, and 1200
        // reads put that of a fraction near 0.014, so both tolerances are about four errors wide.
        EXPECT_NEAR(m.copyRatioSummaries[s].centre, levels[s], 0.1) << s;
        EXPECT_NEAR(m.alleleFractionSummaries[s].centre, minors[s], 0.06) << s;
    }
    const std::vector<PosteriorSummary> first = m.copyRatioSummaries, firstAf = m.alleleFractionSummaries;
    m.fit();
    for (size_t s = 0; s < 3; ++s) {
        // A byte comparison, so a second fit that went on from the first one's random state or
        // kept its samples would fail even if the centres agreed to many digits.
        EXPECT_EQ(std::memcmp(&first[s], &m.copyRatioSummaries[s], sizeof(PosteriorSummary)), 0);
        EXPECT_EQ(std::memcmp(&firstAf[s], &m.alleleFractionSummaries[s], sizeof(PosteriorSummary)), 0);
    }
}

TEST(ACNVModellerTest, SegmentsWithoutTargetsOrSitesOrWithOneTarget) {
    // A segment of one target stays out of the average variance; one
    // without sites has NaN fractions, one without targets NaN means.
    ModelFixture f({{20, 0.0, 20, 0.5}, {1, 0.585, 0, 0.5}, {0, 0.0, 10, 0.2}});
    ACNVModeller m = f.modeller();
    m.fit();
    EXPECT_TRUE(std::isfinite(m.copyRatio.averageVariance));
    EXPECT_TRUE(std::isfinite(m.copyRatioSummaries[0].centre));
    EXPECT_TRUE(std::isfinite(m.copyRatioSummaries[1].centre));
    EXPECT_TRUE(std::isnan(m.copyRatioSummaries[2].centre));
    EXPECT_TRUE(std::isnan(m.alleleFractionSummaries[1].centre));
    EXPECT_TRUE(std::isfinite(m.alleleFractionSummaries[2].centre));

    ModelFixture single({{1, 0.0, 10, 0.5}, {1, 1.0, 10, 0.2}});
    ACNVModeller s = single.modeller();
    // Neither segment has a second target, so none is left to give the average variance, and fit
    // throws instead of returning NaN.
    EXPECT_THROW(s.fit(), RuntimeError);
}

TEST(ACNVModellerTest, MergeSimilarSegments) {
    auto summary = [](double c, double half) {
        PosteriorSummary s;
        s.centre = c;
        s.lower = c - half;
        s.upper = c + half;
        return s;
    };
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> cr, af;  // centre, half width
        // Number of segments left. In the NaN case segments 0 and 1 share the interval [-0.1, 0.1]
        // and the missing fraction does not keep them apart, while segment 2 at 3 stays alone,
        // which leaves 2.
        size_t after;
    } cases[] = {
        {"all alike collapse in one pass", {{0, 0.1}, {0.05, 0.1}, {0.1, 0.1}}, {{0.3, 0.05}, {0.3, 0.05}, {0.3, 0.05}}, 1},
        {"copy ratios apart", {{0, 0.1}, {1, 0.1}, {2, 0.1}}, {{0.3, 0.05}, {0.3, 0.05}, {0.3, 0.05}}, 3},
        {"fractions apart", {{0, 0.1}, {0, 0.1}, {0, 0.1}}, {{0.5, 0.01}, {0.3, 0.01}, {0.1, 0.01}}, 3},
        {"NaN fraction is like any", {{0, 0.1}, {0, 0.1}, {3, 0.1}}, {{0.5, 0.01}, {nan, nan}, {0.1, 0.01}}, 2},
    };
    for (const Case& c : cases) {
        ModelFixture f(kThree);
        ACNVModeller m = f.modeller();
        for (size_t s = 0; s < 3; ++s) {
            m.copyRatioSummaries.push_back(summary(c.cr[s].first, c.cr[s].second));
            m.alleleFractionSummaries.push_back(summary(c.af[s].first, c.af[s].second));
        }
        m.mergeSimilarSegments(2.0, 2.0);
        EXPECT_EQ(m.segments.size(), c.after) << c.what;
        EXPECT_EQ(m.copyRatioSummaries.size(), c.after) << c.what;
        EXPECT_EQ(m.segments.back().end, f.records.back().end) << c.what;
    }
    ModelFixture f(kThree);
    ACNVModeller empty({}, f.af, 10, 5, 10, 5);
    empty.mergeSimilarSegments(2.0, 2.0);
    EXPECT_TRUE(empty.segments.empty());
    // Neighbours on two contigs never merge.
    ACNVModeller two = f.modeller();
    // The three summaries are made identical below, so only the contig change between segments 0
    // and 1 can stop a merge; 1 and 2 still join.
    two.segments[1].contig = two.segments[2].contig = "chr2";
    for (int s = 0; s < 3; ++s) {
        two.copyRatioSummaries.push_back(summary(0, 1));
        two.alleleFractionSummaries.push_back(summary(0.3, 0.1));
    }
    two.mergeSimilarSegments(2.0, 2.0);
    EXPECT_EQ(two.segments.size(), 2u);
}

TEST(ACNVModellerTest, FitWithoutSegmentsKeepsParameterSamples) {
    ModelFixture f(kThree);
    ACNVModeller none({}, f.af, 10, 5, 10, 5);
    none.fit();
    EXPECT_TRUE(none.copyRatioSummaries.empty());
    EXPECT_TRUE(none.alleleFractionSummaries.empty());
    // The variance and the mean bias belong to the whole model, not to a segment, so 10 samples
    // less 5 of burn-in are kept though there is no segment to summarise.
    EXPECT_EQ(none.copyRatio.varianceSamples.size(), 5u);
    EXPECT_EQ(none.alleleFraction.meanBiasSamples.size(), 5u);
}

// A file that cannot be opened reads as an empty string, so it shows up as a failed content check
// in the caller.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ACNVModellerTest, WritesTheSegmentAndParameterFiles) {
    // mkdtemp overwrites the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char dir[] = "/tmp/acnvXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/T";
    ModelFixture f(kThree);
    ACNVModeller m = f.modeller();
    m.fit();
    m.write(out, "TUMOR");
    ASSERT_TRUE(commitRunOutputs());
    const std::string seg = slurp(out + ".seg");
    std::istringstream lines(seg);
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) {
        size_t columns = 1;
        for (const char c : line) columns += c == '\t';
        // Six leading columns and two summaries of 12 each (mode, two bounds, nine deciles) give
        // 30.
        EXPECT_EQ(columns, 30u) << line;
        if (rows++ == 0) {
            EXPECT_EQ(line.rfind("Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\t", 0), 0u);
            EXPECT_NE(line.find("Segment_Mean_Post_90\tMAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\tMAF_Post_10"), std::string::npos);
        } else {
            EXPECT_EQ(line.rfind("TUMOR\tchr1\t", 0), 0u);
        }
    }
    EXPECT_EQ(rows, 4);
    const std::string header = "Parameter\tPost_Mode\tPost_Lo\tPost_Hi\tPost_10\tPost_20\tPost_30\tPost_40\tPost_50\t"
                               "Post_60\tPost_70\tPost_80\tPost_90\n";
    const std::string af = slurp(out + ".af.param"), cr = slurp(out + ".cr.param");
    EXPECT_EQ(af.rfind(header, 0), 0u);
    EXPECT_NE(af.find("\nMEAN_BIAS\t"), std::string::npos);
    EXPECT_NE(af.find("\nBIAS_VARIANCE\t"), std::string::npos);
    EXPECT_NE(af.find("\nOUTLIER_PROBABILITY\t"), std::string::npos);
    EXPECT_EQ(cr.rfind(header + "VARIANCE\t", 0), 0u);
    EXPECT_NE(cr.find("\nOUTLIER_PROBABILITY\t"), std::string::npos);

    // No segment: the headers and the parameter rows.
    ACNVModeller none({}, f.af, 10, 5, 10, 5);
    // This modeller never ran fit, so it borrows the samples of m; the parameter rows then equal
    // those of m, and the size comparison below holds.
    none.copyRatio = m.copyRatio;
    none.alleleFraction = m.alleleFraction;
    none.write(out + "0", "TUMOR");
    ASSERT_TRUE(commitRunOutputs());
    const std::string noneSeg = slurp(out + "0.seg");
    EXPECT_EQ(std::count(noneSeg.begin(), noneSeg.end(), '\n'), 1);
    EXPECT_EQ(slurp(out + "0.af.param").size(), af.size());

    // A path that cannot be opened.
    try {
        m.write(std::string(dir) + "/missing/T", "TUMOR");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Failed to open file " + std::string(dir) + "/missing/T.seg: No such file or directory\n");
    }
    discardRunOutputs();
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
