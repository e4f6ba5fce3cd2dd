// The per-sample contamination model: a sample's population-site pileups,
// segmented by minor-allele fraction, fitted for one fraction per segment
// and a contamination fraction by maximum likelihood, and the reported
// contamination with its standard error from confidently homozygous sites
// (or, failing that, from sites with a low alt fraction). In every
// likelihood a fraction c of the reads carries the ALT allele with the
// site's population frequency. Logarithms are natural unless named log10.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/contamination/KernelSegmentation.h"
#include "base/ContigNames.h"

namespace contamination {

// One population SNV site of one sample. Every covered site of both samples
// is kept to the end of the run, so the record is compact (32 bytes): the
// contig is a number in the run's ContigNames, the depth is computed from
// the counts, and the double comes first so that nothing is padded.
struct PileupRecord {
    double allele_frequency = 0;
    uint32_t contig = 0;  // in the run's ContigNames
    uint32_t position = 0;  // 0-based
    int32_t ref_count = 0;
    int32_t alt_count = 0;
    int32_t other_alt_count = 0;
    int32_t excluded_count = 0;
    // The counted bases; countsFit keeps the sum within 32 bits.
    int32_t depth() const { return ref_count + alt_count + other_alt_count; }
};
static_assert(sizeof(PileupRecord) == 32, "a whole genome's sites are held twice over");

// The counts are not negative and their sum (the depth) fits an int32: what
// a record read from a file must satisfy before its depth is taken.
inline bool countsFit(const PileupRecord& r) {
    return r.ref_count >= 0 && r.alt_count >= 0 && r.other_alt_count >= 0 && r.excluded_count >= 0 &&
           int64_t(r.ref_count) + r.alt_count + r.other_alt_count <= INT32_MAX;
}

// Some read reached the site, counted or not: only such records are written
// or estimated from.
inline bool covered(const PileupRecord& r) {
    return r.ref_count != 0 || r.alt_count != 0 || r.other_alt_count != 0 || r.excluded_count != 0;
}

// The records [begin, end) of the list a segmentation was made from.
struct RecordRange {
    size_t begin = 0;
    size_t end = 0;
    size_t size() const { return end - begin; }
    bool operator==(const RecordRange& o) const { return begin == o.begin && end == o.end; }
};

// Segments one sample's het-looking sites, contig by contig, by their
// folded alt fraction (the points segmented are those fractions).
class Segmentation : public KernelSegmentation<double> {
public:
    double kernel(const double& a, const double& b) const override;
    // records in genome order; appends one range of records per segment
    // (from its first to its last het, hom sites between included). The
    // ranges index records, which the caller keeps: a whole genome's sites
    // are held once, not once more per segment.
    void segment(const std::vector<PileupRecord>& records);

    double min_alt_fraction = 0.1;
    double max_alt_fraction = 0.9;
    double kernel_variance = 0.025;
    std::vector<RecordRange> segment_ranges;
};

class Contamination {
public:
    enum State { HOM_REF = 0, HET_MINOR = 1, HET_MAJOR = 2, HOM_ALT = 3 };

    // Fits the model unless records is empty. Takes the records by value: a
    // caller done with its list moves it in rather than holding two copies.
    explicit Contamination(std::vector<PileupRecord> records);

    double totalLogLikelihood(double c, const std::vector<size_t>& segments) const;
    double estimateMinorAlleleFraction(size_t segment) const;
    double estimateContamination() const;
    void fit();
    std::vector<std::vector<size_t>> confidentGenotypeSites(int state, double threshold) const;
    // Indexes of other's records at the listed sites, walking both in
    // genome order.
    std::vector<size_t> matchSites(const std::vector<std::vector<size_t>>& sites, const Contamination& other) const;
    // Sets contamination and contamination_error of this (reporting) model
    // from the sites of data.
    void calculateContamination(const Contamination& data);
    // Frees the per-site terms of a fitted model that only serves as the
    // data of another's calculateContamination (the tumor beside a normal):
    // that needs its records and error rate, not its likelihoods.
    void releaseSiteTerms();

    std::vector<PileupRecord> records;
    double error_rate = 0;
    int32_t fit_iterations = 3;
    std::vector<double> start_points = {0.02, 0.05, 0.1, 0.2};
    Segmentation segmentation;
    std::vector<double> minor_allele_fractions;
    double contamination = 0;
    double contamination_error = 1.0;

private:
    // What a site's likelihoods need that no fraction changes and its record
    // does not hold, computed once per site instead of at every step of the
    // searches (24 bytes: a whole genome's sites are fitted).
    struct SiteTerms {
        double log10p;  // log10 of the population frequency p
        double log10q;  // log10 (1 - p)
        double coefficient;  // log10 C(n, k), n = ref + alt reads, k = alt reads
    };
    static SiteTerms siteTerms(const PileupRecord& r);
    // The likelihood of state s (prior included) of the site of record r and
    // terms t when a read of the sample's own allele mix shows the ALT with
    // probability own.
    static double stateLikelihood(const SiteTerms& t, const PileupRecord& r, int s, double own, double c);
    std::array<double, 4> genotypeLikelihoods(const SiteTerms& t, const PileupRecord& r, double c, double f) const;
    double segmentLogLikelihood(size_t segment, double c, double f) const;
    // The first record of a segment: its terms' j-th site is this record's j-th.
    const PileupRecord* segmentRecords(size_t segment) const {
        return records.data() + segmentation.segment_ranges[segment].begin;
    }

    // One list per segment of segmentation.segment_ranges.
    std::vector<std::vector<SiteTerms>> segment_terms_;
};

}  // namespace contamination
