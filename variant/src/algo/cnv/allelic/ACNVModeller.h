#pragma once
// The allelic copy-number model: per segment the mean of the tumor's log2
// copy ratios (a Gaussian with outliers) and the minor allele fraction of its
// heterozygous sites (the allele-fraction model), each fitted by slice
// sampling; posterior summaries per segment, the merge of neighbouring
// segments whose summaries agree, and the segment and parameter files.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/segment/ACNVSegment.h"
#include "algo/cnv/allelic/PosteriorSummary.h"
#include "base/math/JavaRandom.h"

class AllelicFraction;

class CopyRatioModeller {
public:
    virtual ~CopyRatioModeller() = default;

    // Starting values from the segments' target values. RuntimeError when
    // no segment has the two targets a variance needs.
    void initialize(const std::vector<ACNVSegment>& segments);
    // Iterations 1 .. n - 1 (none for n < 2); those from burnin on are kept.
    void run(JavaUtil::Random& rng, int n, int burnin);

    std::vector<double> means;
    std::vector<std::vector<uint8_t>> outliers;  // per segment, per target
    double variance = 0.0;
    double outlierProbability = 0.05;

    std::vector<std::vector<double>> meanSamples;
    std::vector<std::vector<std::vector<uint8_t>>> outlierSamples;
    std::vector<double> varianceSamples;
    std::vector<double> outlierProbabilitySamples;

    std::vector<ACNVSegment> segments;
    std::vector<std::vector<double>> values;
    double averageVariance = 0.0;
    double varianceWidth = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
    double meanWidth = 0.0;
    double logOutlierDensity = 0.0;
    int numTargets = 0;
};

class AllelicFractionModeller {
public:
    virtual ~AllelicFractionModeller() = default;

    // model must outlive the modeller; its snpSegments must be segment i
    // for segment i of the list.
    void initialize(const std::vector<ACNVSegment>& segments, AllelicFraction& model);
    void run(JavaUtil::Random& rng, int n, int burnin);

    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;
    std::vector<double> minorFractions;

    std::vector<double> meanBiasSamples;
    std::vector<double> biasVarianceSamples;
    std::vector<double> outlierProbabilitySamples;
    std::vector<std::vector<double>> minorFractionSamples;

    std::vector<ACNVSegment> segments;
    AllelicFraction* model = nullptr;
    double meanBiasWidth = 0.0;
    double biasVarianceWidth = 0.0;
    double outlierProbabilityWidth = 0.0;
    std::vector<double> minorFractionWidths;
};

class ACNVModeller {
public:
    // model (and the segmentations the records point into) must outlive the
    // modeller.
    ACNVModeller(std::vector<ACNVSegment> segments, AllelicFraction& model, int numCopyRatioSamples,
                 int numCopyRatioBurnin, int numAlleleFractionSamples, int numAlleleFractionBurnin);
    virtual ~ACNVModeller() = default;

    // Both models fitted afresh (generator reseeded with 42 before each) on
    // the current segments; replaces both summary lists.
    void fit();
    // One pass merging each segment into its left neighbour when both
    // summaries are similar within the thresholds (in interval widths).
    void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
    // "<path>.seg", "<path>.af.param" and "<path>.cr.param".
    void write(const std::string& path, const std::string& sample) const;

    std::vector<ACNVSegment> segments;
    AllelicFraction* model;
    JavaUtil::Random rng;
    int numCopyRatioSamples;
    int numCopyRatioBurnin;
    int numAlleleFractionSamples;
    int numAlleleFractionBurnin;
    std::vector<PosteriorSummary> copyRatioSummaries;
    std::vector<PosteriorSummary> alleleFractionSummaries;
    CopyRatioModeller copyRatio;
    AllelicFractionModeller alleleFraction;
};

// Either centre NaN, or the centres closer than threshold times either
// interval's width.
bool similarSummaries(const PosteriorSummary& a, const PosteriorSummary& b, double threshold);
