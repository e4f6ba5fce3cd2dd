#pragma once
// The allele-fraction model of the tumor's heterozygous sites: every segment
// of the sites has a minor allele fraction, reference reads are biased by a
// per-site factor drawn around a mean, and a few sites are outliers with a
// uniform alt fraction. Holds the sites, their SNP segmentation and the
// model's parameters, and gives the likelihoods the fits maximise.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "base/math/JavaRandom.h"

// One heterozygous site: 0-based position and the reads of each allele.
struct HetSite {
    std::string contig;
    uint32_t position = 0;
    int32_t refCount = 0;
    int32_t altCount = 0;
};

// altCount / (refCount + altCount); RuntimeError "Failed to estimate Alt
// allele fraction." at depth 0.
double altFraction(int refCount, int altCount);

// log P(alt, ref | reference bias, minor fraction f), both phases summed.
double hetLogLikelihood(int alt, int ref, double bias, double f);

// The alt-minor phase with the bias integrated over a gamma prior of shape
// and rate (a closed-form approximation of the integral).
double biasMarginalLogLikelihood(int alt, int ref, double shape, double rate, double f);

// The tumor het pileup file: "CONTIG" header, "#" and empty lines skipped,
// then "contig<TAB>1-based position<TAB>ref count<TAB>alt count". Records
// are 0-based. InvalidArgument "Failed to open tumor pileup file.";
// RuntimeError "Ill-formed tumor pileup file." for fewer than four fields, a
// position of 0 or a negative count.
std::vector<HetSite> readTumorPileup(const std::string& path);

namespace cnv {
// The tie-break generator of the segment merges, seeded with 42 by
// AllelicFraction::initSites. One thread only.
JavaUtil::Random& tieBreakRandom();
}  // namespace cnv

class AllelicFraction {
public:
    using Target = IntervalList::Target;

    AllelicFraction() = default;
    virtual ~AllelicFraction() = default;
    AllelicFraction(const AllelicFraction&) = delete;
    AllelicFraction& operator=(const AllelicFraction&) = delete;

    // Sum over the sites of segment i of the outlier / alt-minor / alt-major
    // mixture under mean bias mu, bias variance var, outlier probability pi.
    double segmentLogLikelihood(int i, double mu, double var, double pi, double f) const;
    // Every segment at its minorFractions value; 0 without segments.
    double logLikelihood(double mu, double var, double pi) const;
    // One minor-fraction estimate per site at this reference bias; the cache
    // siteFractions serves while bias is within 1e-8 of siteFractionBias.
    std::vector<double> estimateSiteFractions(double bias) const;
    void initialMinorFractions();
    // Maximum-likelihood start of the three parameters and minorFractions;
    // returns the number of iterations run (2 to 50).
    int initialize();

    // sites from inputSites, contigs in byte order. RuntimeError naming
    // inputSource and the contig when a contig's sites are split into
    // several runs.
    void sortSites();
    // The one-base targets, the site estimates and the tie-break seed.
    void initSites();
    // One segmentation of the sites into snpSegments. RuntimeError when there
    // is no site.
    void segmentSites();
    // Segmentation alternated with initialize until a boundary list repeats
    // (then one more segmentation) or maxIterations segmentations ran;
    // returns the number of segmentations.
    int segmentSnps(int maxIterations);

    // Where inputSites came from (a file path), for error messages.
    std::string inputSource;

    std::vector<HetSite> sites;
    std::vector<HetSite> inputSites;
    std::vector<std::string> contigRuns;
    std::vector<std::string> sortedContigs;
    std::vector<const Target*> snpTargets;  // records owned by targetStore
    std::unique_ptr<Segments> snpSegments;
    std::vector<double> minorFractions;
    std::vector<double> siteFractions;
    double siteFractionBias = 1.0;
    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;

private:
    void writeSignalDebug(const std::vector<double>& signal) const;
    void writeSegmentsDebug() const;
    void printSegmentation() const;

    std::unique_ptr<cnv::TargetStore> targetStore_;
};
