/*
 * Fits the allelic copy-number model with two Markov chains built on slice sampling, one for the
 * segments' copy ratios and one for their minor allele fractions. Each chain starts from estimates
 * taken from the data, updates one parameter at a time given the latest values of the others, and
 * stores its draws after burn-in. Fitting condenses those draws to one summary per segment, and
 * merging joins neighbours whose summaries agree. The writer summarizes the stored draws again by
 * segment index, so after a merge the model must be fitted again before it is written.
 */
#include "algo/cnv/allelic/ACNVModeller.h"

#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/cnv/allelic/AllelicFraction.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/common/SliceSampler.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "base/OutputStaging.h"

namespace {

// Used for every posterior summary here, so merging and the written bounds rest on the same level.
constexpr double kAlpha = 0.05;
// log10(e), which turns natural logarithms into the base 10 that normalizeLog10Probs takes.
constexpr double kLog10E = 0.43429448190325182765;

}  // namespace

// Copies each segment's signals from [firstTarget, endTarget) and sets the state that run starts
// from. A segment without targets keeps an empty entry, so index s means the same segment in
// values, means, outliers and segments.
void CopyRatioModeller::initialize(const std::vector<ACNVSegment>& list) {
    segments = list;
    numTargets = 0;
    minimum = 2147483647.0;
    maximum = -2147483647.0;
    means.clear();
    outliers.clear();
    values.clear();
    double varianceSum = 0.0;
    int varianceCount = 0;
    for (const ACNVSegment& s : segments) {
        std::vector<double> x;
        if (s.copyRatioSegments && s.endTarget > s.firstTarget)
            x.assign(s.copyRatioSegments->signal() + s.firstTarget, s.copyRatioSegments->signal() + s.endTarget);
        const size_t n = x.size();
        numTargets += int(n);
        double sum = 0.0;
        for (const double v : x) {
            if (v < minimum) minimum = v;
            if (v > maximum) maximum = v;
            sum += v;
        }
        // Without targets this is 0 / 0, a NaN that marks the segment as having no copy ratio.
        const double mean = sum / double(n);
        // One target has no spread to estimate: such segments stay out of
        // the average, which would otherwise be NaN for the whole run.
        if (n >= 2) {
            double ss = 0.0, sd = 0.0;
            for (const double v : x) {
                ss += (v - mean) * (v - mean);
                sd += v - mean;
            }
            // The sd term corrects for rounding in the mean and is zero in exact arithmetic.
            // Values 1, 2, 3 give ss = 2 and a variance of 1.
            varianceSum += (ss - sd * sd / double(n)) / double(n - 1);
            ++varianceCount;
        }
        means.push_back(mean);
        outliers.emplace_back(n, uint8_t(0));
        values.push_back(std::move(x));
    }
    if (varianceCount == 0 && !segments.empty())
        throw RuntimeError("TNcnv: no segment has the two targets needed to estimate the copy-ratio variance");
    averageVariance = varianceSum / double(varianceCount);
    varianceWidth = std::sqrt(2 * averageVariance / numTargets) / 10;
    // Standard error of the mean for a segment of average size: 10 segments, 1000 targets and a
    // variance of 0.04 give a step of 0.02.
    meanWidth = std::sqrt(double(segments.size()) * averageVariance / numTargets);
    // Outliers are taken as uniform over the observed range, so their density is 1 / (maximum -
    // minimum) for every target.
    logOutlierDensity = -std::log(maximum - minimum);
    variance = averageVariance;
    outlierProbability = 0.05;
    meanSamples.clear();
    outlierSamples.clear();
    varianceSamples.clear();
    outlierProbabilitySamples.clear();
}

// The initial state counts as draw 0, so there are n - 1 passes, and those from burnin on are
// stored. With n = 100 and burnin = 50, passes 50 to 99 leave 50 draws. Each pass updates the
// variance, the outlier probability, the means and then the outlier flags.
void CopyRatioModeller::run(JavaUtil::Random& rng, int n, int burnin) {
    if (n < 2) return;
    for (int i = 1; i < n; ++i) {
        // Targets flagged as outliers are left out. The constant 2 * pi term is dropped because
        // slice sampling needs the density just up to a factor, and the lower limit of 1e-10 keeps
        // the logarithm and the division finite.
        variance = sliceSample(
            rng,
            [this](double v) {
                const double halfLog = 0.5 * std::log(v);
                double total = 0.0;
                for (size_t s = 0; s < values.size(); ++s)
                    for (size_t t = 0; t < values[s].size(); ++t) {
                        if (outliers[s][t]) continue;
                        const double d = values[s][t] - means[s];
                        total += -d * d / (2 * v) - halfLog;
                    }
                return total;
            },
            1e-10, 10, variance, varianceWidth);
        int k = 0;
        for (const auto& o : outliers)
            for (const uint8_t b : o) k += b;
        // Draws from the Beta posterior by inverting its distribution function at a uniform
        // number. The prior is Beta(5, 95) with mean 0.05, the starting value; 50 outliers among
        // 1000 targets give Beta(55, 1045), again with mean 0.05.
        outlierProbability = boost::math::ibeta_inv(5.0 + k, 95.0 + numTargets - k, rng.nextDouble());
        for (size_t s = 0; s < segments.size(); ++s) {
            if (values[s].empty()) {
                means[s] = std::nan("");
                continue;
            }
            const double var = variance;
            // The variance is fixed during this step, so its logarithm is a constant and left out.
            // A mean cannot leave the range of the observed signals.
            means[s] = sliceSample(
                rng,
                [this, s, var](double m) {
                    double total = 0.0;
                    for (size_t t = 0; t < values[s].size(); ++t) {
                        if (outliers[s][t]) continue;
                        const double d = values[s][t] - m;
                        total -= d * d / (2 * var);
                    }
                    return total;
                },
                minimum, maximum, means[s], meanWidth);
        }
        // The outlier weight does not depend on the target, so one value serves the whole pass.
        const double o = kLog10E * (std::log(outlierProbability) + logOutlierDensity);
        const double inlierBase = std::log(1 - outlierProbability) - 0.5 * std::log(2 * M_PI * variance);
        for (size_t s = 0; s < segments.size(); ++s)
            for (size_t t = 0; t < values[s].size(); ++t) {
                const double d = values[s][t] - means[s];
                // Weighs outlier against inlier for one target. With outlier probability 0.05,
                // range 4 and variance 0.04, the outlier weight is 0.0125. A target 1.0 from its
                // mean has an inlier weight near 0.000007 and is almost surely flagged, while one
                // at the mean has 1.9 and is flagged in under 1% of draws.
                double probs[2] = {o, kLog10E * (inlierBase - d * d / (2 * variance))};
                normalizeLog10Probs(probs, probs + 2, false, false);
                // Drawing the flag, rather than cutting at a fixed probability, keeps this a
                // sampling step like the others. The new flags decide which targets the next pass
                // uses.
                outliers[s][t] = probs[0] > rng.nextDouble() ? 1 : 0;
            }
        if (i >= burnin) {
            varianceSamples.push_back(variance);
            outlierProbabilitySamples.push_back(outlierProbability);
            meanSamples.push_back(means);
            outlierSamples.push_back(outliers);
        }
    }
}

// Keeps a pointer to af, which must outlive the sampling. af.initialize() has to come before the
// copies below, since they take their starting values from it.
void AllelicFractionModeller::initialize(const std::vector<ACNVSegment>& list, AllelicFraction& af) {
    segments = list;
    model = &af;
    af.initialize();
    meanBias = af.meanBias;
    biasVariance = af.biasVariance;
    outlierProbability = af.outlierProbability;
    minorFractions = af.minorFractions;
    // Each step width comes from varying one parameter around its start while the others stay at
    // theirs.
    meanBiasWidth = estimateSliceWidth(
        [this](double x) { return model->logLikelihood(x, biasVariance, outlierProbability); }, meanBias);
    biasVarianceWidth = estimateSliceWidth(
        [this](double x) { return model->logLikelihood(meanBias, x, outlierProbability); }, biasVariance);
    outlierProbabilityWidth = estimateSliceWidth(
        [this](double x) { return model->logLikelihood(meanBias, biasVariance, x); }, outlierProbability);
    minorFractionWidths.clear();
    for (size_t s = 0; s < minorFractions.size(); ++s)
        minorFractionWidths.push_back(estimateSliceWidth(
            [this, s](double x) {
                return model->segmentLogLikelihood(int(s), meanBias, biasVariance, outlierProbability, x);
            },
            minorFractions[s]));
    meanBiasSamples.clear();
    biasVarianceSamples.clear();
    outlierProbabilitySamples.clear();
    minorFractionSamples.clear();
}

// The three shared parameters are drawn first, then each segment's fraction given them. Passes and
// burn-in are counted as in the copy-ratio chain.
void AllelicFractionModeller::run(JavaUtil::Random& rng, int n, int burnin) {
    if (n < 2) return;
    for (int i = 1; i < n; ++i) {
        meanBias = sliceSample(
            rng, [this](double x) { return model->logLikelihood(x, biasVariance, outlierProbability); }, 0, 5,
            meanBias, meanBiasWidth);
        biasVariance = sliceSample(
            rng, [this](double x) { return model->logLikelihood(meanBias, x, outlierProbability); }, 0, 1,
            biasVariance, biasVarianceWidth);
        outlierProbability = sliceSample(
            rng, [this](double x) { return model->logLikelihood(meanBias, biasVariance, x); }, 0, 0.1,
            outlierProbability, outlierProbabilityWidth);
        for (size_t s = 0; s < minorFractions.size(); ++s) {
            // Without sites there is nothing to fit. The NaN keeps the segment's place, so the
            // stored vectors still line up with segments.
            if (s >= segments.size() || segments[s].numSites <= 0) {
                minorFractions[s] = std::nan("");
                continue;
            }
            // The minor allele is the rarer one, so its fraction cannot exceed 0.5.
            minorFractions[s] = sliceSample(
                rng,
                [this, s](double x) {
                    return model->segmentLogLikelihood(int(s), meanBias, biasVariance, outlierProbability, x);
                },
                0, 0.5, minorFractions[s], minorFractionWidths[s]);
        }
        // logLikelihood is not passed the fractions, so the model must hold the new ones before
        // the next pass draws the shared parameters.
        model->minorFractions = minorFractions;
        if (i >= burnin) {
            meanBiasSamples.push_back(meanBias);
            biasVarianceSamples.push_back(biasVariance);
            outlierProbabilitySamples.push_back(outlierProbability);
            minorFractionSamples.push_back(minorFractions);
        }
    }
}

// Takes over the segment list but only points to af, which must live as long as this object.
ACNVModeller::ACNVModeller(std::vector<ACNVSegment> list, AllelicFraction& af, int crSamples, int crBurnin,
                           int afSamples, int afBurnin)
    : segments(std::move(list)),
      model(&af),
      numCopyRatioSamples(crSamples),
      numCopyRatioBurnin(crBurnin),
      numAlleleFractionSamples(afSamples),
      numAlleleFractionBurnin(afBurnin) {}

void ACNVModeller::fit() {
    // The model's sites must be grouped by the current segments before alleleFraction.initialize
    // asks it for one fraction per segment.
    model->snpSegments->setFromRecords(segments);
    rng.setSeed(42);
    copyRatio.initialize(segments);
    alleleFraction.initialize(segments, *model);
    copyRatio.run(rng, numCopyRatioSamples, numCopyRatioBurnin);
    // The fixed seed makes runs repeatable. Seeding again here also keeps the allele-fraction
    // draws independent of how many random numbers the copy-ratio chain used.
    rng.setSeed(42);
    alleleFraction.run(rng, numAlleleFractionSamples, numAlleleFractionBurnin);
    copyRatioSummaries = segmentSummaries(copyRatio.meanSamples, segments.size(), kAlpha);
    alleleFractionSummaries = segmentSummaries(alleleFraction.minorFractionSamples, segments.size(), kAlpha);
}

// Segments agree when their centres differ by less than threshold times either interval's width.
// With threshold 2, centres 1.00 and 1.10 and widths 0.04 and 0.06, the distance 0.10 is below
// 0.12, so they agree. A NaN centre agrees with everything, so a segment lacking one kind of data
// can still be merged on the other.
bool similarSummaries(const PosteriorSummary& a, const PosteriorSummary& b, double threshold) {
    if (std::isnan(a.centre) || std::isnan(b.centre)) return true;
    const double d = std::fabs(a.centre - b.centre);
    return d < threshold * (a.upper - a.lower) || d < threshold * (b.upper - b.lower);
}

// Makes one pass from left to right and needs the summaries that fit leaves. Each segment is
// compared with the merged segment so far, not with its original neighbour, so a chain of small
// steps can stop merging once the combined summary is too far away.
void ACNVModeller::mergeSimilarSegments(double tc, double ta) {
    if (segments.empty()) return;
    std::vector<ACNVSegment> merged{segments.front()};
    std::vector<PosteriorSummary> cr{copyRatioSummaries.front()}, af{alleleFractionSummaries.front()};
    for (size_t s = 1; s < segments.size(); ++s) {
        if (segments[s].contig == merged.back().contig && similarSummaries(cr.back(), copyRatioSummaries[s], tc) &&
            similarSummaries(af.back(), alleleFractionSummaries[s], ta)) {
            merged.back() = mergeSegments(merged.back(), segments[s]);
            // The combined summary is derived from the two old ones without new sampling, and the
            // next comparison uses it.
            cr.back() = PosteriorSummary::combine(cr.back(), copyRatioSummaries[s]);
            af.back() = PosteriorSummary::combine(af.back(), alleleFractionSummaries[s]);
        } else {
            merged.push_back(segments[s]);
            cr.push_back(copyRatioSummaries[s]);
            af.push_back(alleleFractionSummaries[s]);
        }
    }
    // The segments and both summary lists are replaced together because they share one index.
    segments = std::move(merged);
    copyRatioSummaries = std::move(cr);
    alleleFractionSummaries = std::move(af);
}

namespace {

// path is the requested name, kept for error messages; the stream itself writes to the staged
// file.
struct OutFile {
    std::string path;
    FILE* fp = nullptr;
};

OutFile openOutput(const std::string& path) {
    int err = 0;
    const std::string staged = stageOutput(path, &err);
    OutFile f{path, staged.empty() ? nullptr : fopenRunFile(staged.c_str())};
    // An empty staged name means staging failed and err holds the reason; otherwise the open
    // failed and errno does.
    if (!f.fp)
        throw RuntimeError(formatError(ERR_FMT("Failed to open file %s: %s\n"), path.c_str(),
                                       strerror(staged.empty() ? err : errno)));
    return f;
}

// fclose flushes what is still buffered, so a full disk may show up only here. An earlier write
// error is read first, as the stream cannot be asked once it is closed.
void closeOutput(OutFile& f) {
    const bool bad = ferror(f.fp) != 0;
    // Saved because fclose may overwrite errno.
    const int savedErrno = errno;
    FILE* fp = f.fp;
    f.fp = nullptr;
    if (fclose(fp) != 0 || bad)
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), f.path.c_str(),
                                       strerror(bad ? savedErrno : errno)));
}

// Ends the row: a tab follows each decile but the last, which gets the newline. The headers name
// nine columns, 10 to 90.
void writeDeciles(FILE* fp, const PosteriorSummary& s) {
    for (size_t i = 0; i < s.deciles.size(); ++i) fprintf(fp, i + 1 < s.deciles.size() ? "%.8f\t" : "%.8f\n", s.deciles[i]);
}

void writeParamHeader(FILE* fp) {
    fputs("Parameter\tPost_Mode\tPost_Lo\tPost_Hi", fp);
    for (int d = 10; d <= 90; d += 10) fprintf(fp, "\tPost_%d", d);
    fputc('\n', fp);
}

void writeParam(FILE* fp, const char* name, const PosteriorSummary& s) {
    fprintf(fp, "%s\t%.8f\t%.8f\t%.8f\t", name, s.centre, s.lower, s.upper);
    writeDeciles(fp, s);
}

}  // namespace

// Summarizes the stored draws by segment index, so segments must be the list those draws were made
// for.
void ACNVModeller::write(const std::string& path, const std::string& sample) const {
    const PosteriorSummary biasVariance = PosteriorSummary::fromSamples(alleleFraction.biasVarianceSamples, kAlpha);
    const PosteriorSummary meanBias = PosteriorSummary::fromSamples(alleleFraction.meanBiasSamples, kAlpha);
    const PosteriorSummary afOutlier =
        PosteriorSummary::fromSamples(alleleFraction.outlierProbabilitySamples, kAlpha);
    const std::vector<PosteriorSummary> af =
        segmentSummaries(alleleFraction.minorFractionSamples, segments.size(), kAlpha);
    const PosteriorSummary crOutlier = PosteriorSummary::fromSamples(copyRatio.outlierProbabilitySamples, kAlpha);
    const std::vector<PosteriorSummary> cr = segmentSummaries(copyRatio.meanSamples, segments.size(), kAlpha);
    const PosteriorSummary variance = PosteriorSummary::fromSamples(copyRatio.varianceSamples, kAlpha);

    // All three files are opened before the first row is written, so a path that cannot be opened
    // stops the run before any output is produced.
    OutFile seg = openOutput(path + ".seg");
    OutFile afParam = openOutput(path + ".af.param");
    OutFile crParam = openOutput(path + ".cr.param");

    fputs("Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
          "Segment_Mean_Post_Hi\t",
          seg.fp);
    for (int d = 10; d <= 90; d += 10) fprintf(seg.fp, "Segment_Mean_Post_%d\t", d);
    fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", seg.fp);
    for (int d = 10; d <= 90; d += 10) fprintf(seg.fp, d < 90 ? "MAF_Post_%d\t" : "MAF_Post_%d\n", d);
    for (size_t s = 0; s < segments.size(); ++s) {
        const ACNVSegment& r = segments[s];
        fprintf(seg.fp, "%s\t%s\t%u\t%u\t%d\t%d\t", sample.c_str(), r.contig.c_str(), r.start, r.end, r.numTargets,
                r.numSites);
        fprintf(seg.fp, "%.8f\t%.8f\t%.8f\t", cr[s].centre, cr[s].lower, cr[s].upper);
        for (const double d : cr[s].deciles) fprintf(seg.fp, "%.8f\t", d);
        fprintf(seg.fp, "%.8f\t%.8f\t%.8f\t", af[s].centre, af[s].lower, af[s].upper);
        // The allele-fraction deciles come last because writeDeciles also ends the line.
        writeDeciles(seg.fp, af[s]);
    }
    closeOutput(seg);

    writeParamHeader(afParam.fp);
    writeParam(afParam.fp, "MEAN_BIAS", meanBias);
    writeParam(afParam.fp, "BIAS_VARIANCE", biasVariance);
    writeParam(afParam.fp, "OUTLIER_PROBABILITY", afOutlier);
    closeOutput(afParam);

    writeParamHeader(crParam.fp);
    writeParam(crParam.fp, "VARIANCE", variance);
    writeParam(crParam.fp, "OUTLIER_PROBABILITY", crOutlier);
    closeOutput(crParam);
}
