// The per-sample contamination model: a sample's population-site pileups,
// segmented by minor-allele fraction, fitted for one fraction per segment
// and a contamination fraction by maximum likelihood, and the reported
// contamination with its standard error from confidently homozygous sites
// (or, failing that, from sites with a low alt fraction). In every
// likelihood a fraction c of the reads carries the ALT allele with the
// site's population frequency. Logarithms are natural unless named log10.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/KernelSegmentation.h"

namespace contamination {

// One population SNV site of one sample.
struct PileupRecord {
    std::string contig;
    uint32_t position = 0;  // 0-based
    double allele_frequency = 0;
    int32_t ref_count = 0;
    int32_t alt_count = 0;
    int32_t other_alt_count = 0;
    int32_t depth = 0;  // set by the depth filter
    int32_t excluded_count = 0;
};

// Segments one sample's het-looking sites, contig by contig, by their
// folded alt fraction.
class Segmentation : public KernelSegmentation<PileupRecord> {
public:
    double kernel(const PileupRecord& a, const PileupRecord& b) const override;
    // records in genome order; appends one record list per segment (the
    // records from its first to its last het, hom sites between included).
    void segment(const std::vector<PileupRecord>& records);

    double min_alt_fraction = 0.1;
    double max_alt_fraction = 0.9;
    double kernel_variance = 0.025;
    std::vector<std::vector<PileupRecord>> segment_records;
};

class Contamination {
public:
    enum State { HOM_REF = 0, HET_MINOR = 1, HET_MAJOR = 2, HOM_ALT = 3 };

    // Fits the model unless records is empty.
    explicit Contamination(const std::vector<PileupRecord>& records);

    std::vector<double> genotypeLikelihoods(const PileupRecord& r, double c, double f) const;
    double genotypePosterior(const PileupRecord& r, int state, double c, double f) const;
    double segmentLogLikelihood(const std::vector<PileupRecord>& records, double c, double f) const;
    double totalLogLikelihood(double c, const std::vector<size_t>& segments) const;
    double estimateMinorAlleleFraction(const std::vector<PileupRecord>& segment) const;
    double estimateContamination() const;
    void fit();
    std::vector<std::vector<size_t>> confidentGenotypeSites(int state, double threshold) const;
    // Indexes of other's records at the listed sites, walking both in
    // genome order.
    std::vector<size_t> matchSites(const std::vector<std::vector<size_t>>& sites, const Contamination& other) const;
    // Sets contamination and contamination_error of this (reporting) model
    // from the sites of data.
    void calculateContamination(const Contamination& data);

    std::vector<PileupRecord> records;
    double error_rate = 0;
    int32_t fit_iterations = 3;
    std::vector<double> start_points = {0.02, 0.05, 0.1, 0.2};
    Segmentation segmentation;
    std::vector<double> minor_allele_fractions;
    double contamination = 0;
    double contamination_error = 1.0;
};

}  // namespace contamination
