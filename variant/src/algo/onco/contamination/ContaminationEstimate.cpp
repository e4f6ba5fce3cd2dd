/*
 * Fits a contamination model to one sample's pileup records and derives the reported fraction and
 * its standard error. Building a Contamination sets the error rate and, when there are records,
 * runs fit(): het-looking sites are cut into ranges, per-site logarithms are stored beside them,
 * and the fraction of each segment and the contamination are searched for in turn.
 * calculateContamination then uses the fitted model to choose sites and counts reads in the data
 * passed to it, which may be another sample's. Ranges, site terms and fractions share one segment
 * index, and the ranges are positions in records, so that list must keep its order after the fit.
 */
#include "algo/onco/contamination/ContaminationEstimate.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "algo/cnv/common/BrentOptimizer.h"
#include "base/math/LogMath.h"

namespace contamination {

namespace {

// A record with excluded reads alone has depth 0 and gives 0/0, a NaN. The comparisons made with
// it below are then false, so the site counts neither as het nor as one of low alt fraction.
double altFraction(const PileupRecord& r) { return double(r.alt_count) / r.depth(); }

// Alt fractions 0.3 and 0.7 both become 0.3, so an imbalance toward either allele looks the same
// to the segmentation.
double folded(const PileupRecord& r) {
    const double m = altFraction(r);
    return m > 0.5 ? 1 - m : m;
}

}  // namespace

// Gaussian similarity, 1 for equal fractions. With the default variance, 0.5 and 0.3 give
// exp(-0.04 / 0.05), about 0.45.
double Segmentation::kernel(const double& a, const double& b) const {
    const double d = a - b;
    return std::exp(-d * d / (2 * kernel_variance));
}

void Segmentation::segment(const std::vector<PileupRecord>& records) {
    std::vector<double> hets;
    std::vector<size_t> hetIndex;  // hets' places in records
    size_t runStart = 0;
    while (runStart < records.size()) {
        size_t runEnd = runStart;
        while (runEnd < records.size() && records[runEnd].contig == records[runStart].contig) ++runEnd;
        hets.clear();
        hetIndex.clear();
        for (size_t i = runStart; i < runEnd; ++i) {
            const double m = altFraction(records[i]);
            // The 1e-10 margins keep a fraction that sits on a limit, such as 1 alt read in 10,
            // whatever its rounding.
            if (min_alt_fraction - 1e-10 < m && m < max_alt_fraction + 1e-10) {
                hets.push_back(folded(records[i]));
                hetIndex.push_back(i);
            }
        }
        // A contig without hets gets no range, so its sites take no part in the fit.
        if (!hets.empty()) {
            segmentSeries(hets);
            // The cursor does not move back within a contig, so ranges cannot overlap. Sites
            // before the first het, after the last one or between two segments stay outside every
            // range.
            size_t cursor = runStart;
            for (const Segment& s : segments) {
                const uint32_t first = records[hetIndex[size_t(s.start)]].position;
                const uint32_t last = records[hetIndex[size_t(s.end - 1)]].position;
                while (cursor < runEnd && records[cursor].position < first) ++cursor;
                RecordRange range;
                range.begin = cursor;
                while (cursor < runEnd && records[cursor].position <= last) ++cursor;
                range.end = cursor;
                segment_ranges.push_back(range);
            }
        }
        runStart = runEnd;
    }
    releasePoints();
}

Contamination::Contamination(std::vector<PileupRecord> recs) : records(std::move(recs)) {
    // Deep data overflows 32-bit sums.
    int64_t other = 0, depth = 0;
    for (const PileupRecord& r : records) {
        other += r.other_alt_count;
        depth += r.depth();
    }
    // Reads of neither allele show two of the three possible wrong bases, so 1.5 scales them to
    // all errors: 20 in a total depth of 30000 give 0.001. An empty list gives NaN, but then fit()
    // is skipped and calculateContamination returns before using the rate.
    error_rate = 1.5 * double(other) / double(depth);
    if (!records.empty()) fit();
}

Contamination::SiteTerms Contamination::siteTerms(const PileupRecord& r) {
    SiteTerms t;
    t.log10p = std::log10(r.allele_frequency);
    t.log10q = std::log10(1 - r.allele_frequency);
    t.coefficient = log10Binomial(r.ref_count + r.alt_count, r.alt_count);
    return t;
}

double Contamination::stateLikelihood(const SiteTerms& t, const PileupRecord& r, int s, double own, double c) {
    // log10 genotype priors: hom-ref (1 - p)^2, het p (1 - p) on either side, hom-alt p^2.
    const double prior = s == HOM_REF ? 2 * t.log10q : s == HOM_ALT ? 2 * t.log10p : t.log10p + t.log10q;
    // A read shows the ALT through the sample's own mix or through the contaminant. With own
    // 0.001, c 0.1 and frequency 0.2, q is 0.0009 + 0.02 = 0.0209.
    const double q = (1 - c) * own + c * r.allele_frequency;
    return std::pow(10.0, prior + log10BinomialProb(t.coefficient, r.ref_count + r.alt_count, r.alt_count,
                                                    std::log10(q)));
}

std::array<double, 4> Contamination::genotypeLikelihoods(const SiteTerms& t, const PileupRecord& r, double c,
                                                         double f) const {
    const double e = error_rate;
    // The order must follow the State enum, whose values index this array and the result. An error
    // at a hom-ref site hits the one ALT base a third of the time, hence e / 3.
    const double own[4] = {e / 3, f, 1 - f, 1 - e};
    std::array<double, 4> out;
    for (int s = 0; s < 4; ++s) out[size_t(s)] = stateLikelihood(t, r, s, own[s], c);
    return out;
}

double Contamination::segmentLogLikelihood(size_t segment, double c, double f) const {
    const std::vector<SiteTerms>& sites = segment_terms_[segment];
    const PileupRecord* recs = segmentRecords(segment);
    double sum = 0;
    for (size_t i = 0; i < sites.size(); ++i) {
        const std::array<double, 4> l = genotypeLikelihoods(sites[i], recs[i], c, f);
        // The genotype is unknown, so the four states are summed before the logarithm is taken.
        sum += std::log(l[0] + l[1] + l[2] + l[3]);
    }
    return sum;
}

// Varies c alone: the listed segments keep the fractions last fitted for them.
double Contamination::totalLogLikelihood(double c, const std::vector<size_t>& segments) const {
    double sum = 0;
    for (size_t i : segments) sum += segmentLogLikelihood(i, c, minor_allele_fractions[i]);
    return sum;
}

// Searches 0.1 to 0.5 for the fraction under which the segment is most likely, with contamination
// held at its current value. It reads no other segment's fraction, so the order of the segments in
// fit() does not matter.
double Contamination::estimateMinorAlleleFraction(size_t segment) const {
    const std::vector<SiteTerms>& sites = segment_terms_[segment];
    const PileupRecord* recs = segmentRecords(segment);
    // The homozygous states do not depend on the fraction searched for.
    std::vector<double> hom(2 * sites.size());
    for (size_t i = 0; i < sites.size(); ++i) {
        hom[2 * i] = stateLikelihood(sites[i], recs[i], HOM_REF, error_rate / 3, contamination);
        hom[2 * i + 1] = stateLikelihood(sites[i], recs[i], HOM_ALT, 1 - error_rate, contamination);
    }
    const BrentOptimizer brent(30, 0.01, 0.01);
    auto logLikelihood = [&](double f) {
        double sum = 0;
        for (size_t i = 0; i < sites.size(); ++i) {
            const double minor = stateLikelihood(sites[i], recs[i], HET_MINOR, f, contamination);
            const double major = stateLikelihood(sites[i], recs[i], HET_MAJOR, 1 - f, contamination);
            sum += std::log(hom[2 * i] + minor + major + hom[2 * i + 1]);
        }
        return sum;
    };
    return brent.optimize(logLikelihood, false, 0.1, 0.5, 0.4).first;
}

// Lowers a threshold until more than a quarter of the segments have been counted above it, then
// searches for the contamination on the segments above that threshold.
double Contamination::estimateContamination() const {
    std::vector<double> sorted = minor_allele_fractions;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    // Each fraction is compared once, with the threshold of that moment.
    double t = 0.4;
    // Both indexes carry over from one threshold to the next. With fractions 0.45, 0.44, 0.3 and
    // 0.2, j reaches 2 at 0.4, which exceeds 0.25 * 4, and the first two segments are used.
    size_t j = 0, i = 0;
    for (;;) {
        while (i < sorted.size()) {
            const bool above = sorted[i++] > t;
            if (!above) break;
            ++j;
        }
        if (double(j) > 0.25 * double(sorted.size())) break;
        t -= 0.04;
        if (t < 0) break;
    }
    std::vector<size_t> balanced;
    for (size_t k = 0; k < minor_allele_fractions.size(); ++k)
        if (minor_allele_fractions[k] > t) balanced.push_back(k);
    auto objective = [&](double c) { return totalLogLikelihood(c, balanced); };
    // The likelihood may have several peaks, so the search is repeated from each start point and
    // the highest value wins; a tie goes to the later start. start_points must not be empty.
    double bestPoint = start_points[0], bestValue = objective(bestPoint);
    const BrentOptimizer brent(20, 0.0001, 0.0001);
    for (double s : start_points) {
        const std::pair<double, double> found = brent.optimize(objective, false, 0, 0.5, s);
        if (!(found.second < bestValue)) {
            bestPoint = found.first;
            bestValue = found.second;
        }
    }
    return bestPoint;
}

// The order matters: the terms are laid out by the ranges, and the searches read both. Each round
// fits the fractions at the present contamination, which is 0 in the constructor's first round,
// and then the contamination at the new fractions.
void Contamination::fit() {
    segmentation.segment(records);
    segment_terms_.clear();
    for (const RecordRange& seg : segmentation.segment_ranges) {
        segment_terms_.emplace_back();
        segment_terms_.back().reserve(seg.size());
        for (size_t k = seg.begin; k < seg.end; ++k) segment_terms_.back().push_back(siteTerms(records[k]));
    }
    // This value is overwritten before it is read, unless fit_iterations is 0.
    minor_allele_fractions.assign(segmentation.segment_ranges.size(), 0.5);
    for (int32_t it = 0; it < fit_iterations; ++it) {
        for (size_t i = 0; i < minor_allele_fractions.size(); ++i)
            minor_allele_fractions[i] = estimateMinorAlleleFraction(i);
        contamination = estimateContamination();
    }
}

// Swapping with an empty vector gives up the capacity too, which clear() would keep. The
// likelihoods and confidentGenotypeSites index these terms and must not be called afterwards.
void Contamination::releaseSiteTerms() { std::vector<std::vector<SiteTerms>>().swap(segment_terms_); }

// Lists, per segment, the sites whose given state holds more than half of the total likelihood.
// Segments at or below the threshold keep an empty list, so list i still belongs to segment i.
std::vector<std::vector<size_t>> Contamination::confidentGenotypeSites(int state, double threshold) const {
    std::vector<std::vector<size_t>> out(minor_allele_fractions.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const double f = minor_allele_fractions[i];
        if (!(f > threshold)) continue;
        const std::vector<SiteTerms>& sites = segment_terms_[i];
        const PileupRecord* recs = segmentRecords(i);
        for (size_t j = 0; j < sites.size(); ++j) {
            const std::array<double, 4> l = genotypeLikelihoods(sites[j], recs[j], contamination, f);
            if (l[size_t(state)] / (l[0] + l[1] + l[2] + l[3]) > 0.5) out[i].push_back(j);
        }
    }
    return out;
}

// Contig numbers are compared directly, so both models must take them from the same ContigNames.
std::vector<size_t> Contamination::matchSites(const std::vector<std::vector<size_t>>& sites,
                                              const Contamination& other) const {
    std::vector<size_t> matched;
    const std::vector<PileupRecord>& theirs = other.records;
    size_t cursor = 0;
    for (size_t i = 0; i < sites.size(); ++i) {
        if (sites[i].empty()) continue;
        const size_t seg = segmentation.segment_ranges[i].begin;
        const uint32_t contig = records[seg].contig;
        while (cursor < theirs.size() && theirs[cursor].contig != contig) ++cursor;
        if (cursor == theirs.size()) break;
        for (size_t j : sites[i]) {
            // The listed sites are offsets from the segment's first record, not indexes of
            // records.
            const uint32_t pos = records[seg + j].position;
            while (cursor < theirs.size() && theirs[cursor].contig == contig && theirs[cursor].position < pos)
                ++cursor;
            if (cursor == theirs.size() || theirs[cursor].contig != contig) break;
            // Stepping past a match keeps one of the other's records from being returned twice.
            if (theirs[cursor].position == pos) matched.push_back(cursor++);
        }
    }
    return matched;
}

// Tries site sets in turn until one gives a precise enough estimate. If either list is empty it
// returns early and leaves the fitted contamination and its error as they were.
void Contamination::calculateContamination(const Contamination& data) {
    if (data.records.empty() || records.empty()) return;
    contamination_error = 1.0;
    double t = 0.4, b = 0;
    for (;;) {
        // Thresholds 0.4, 0.36, 0.32 and 0.28 use hom-alt sites and 0.24 uses hom-ref ones; below
        // 0.2 the genotypes are given up for sites of low alt fraction.
        const bool homAlt = t > 0.25, lowAltFraction = t <= 0.2;
        std::vector<size_t> sites;  // in data.records
        bool estimate = true;
        if (!lowAltFraction) {
            sites = matchSites(confidentGenotypeSites(homAlt ? HOM_ALT : HOM_REF, t), data);
            if (sites.empty()) {
                // Clears what an earlier threshold left, so that its estimate cannot be reported
                // as the fallback.
                b = 0;
                contamination_error = 1.0;
                estimate = false;
            }
        } else {
            // The fractions below 0.15 sorted, then the sites at or below the
            // limit in record order: one list at a time, not both at once.
            std::vector<double> fractions;
            for (const PileupRecord& r : data.records)
                if (altFraction(r) < 0.15) fractions.push_back(altFraction(r));
            if (fractions.empty()) {
                // b and the error then keep what the last homozygous step gave them.
                estimate = false;
            } else {
                std::sort(fractions.begin(), fractions.end());
                // With 20 fractions this is index 18. If that fraction is 0.04, the limit is still
                // 0.1.
                const size_t at = std::min(size_t(std::floor(0.9 * double(fractions.size()))), fractions.size() - 1);
                const double limit = std::max(fractions[at], 0.1);
                std::vector<double>().swap(fractions);
                for (size_t k = 0; k < data.records.size(); ++k) {
                    const double m = altFraction(data.records[k]);
                    if (m < 0.15 && m <= limit) sites.push_back(k);
                }
            }
        }
        if (estimate) {
            int64_t depth = 0, counted = 0;
            double w = 0;
            for (size_t k : sites) {
                const PileupRecord* r = &data.records[k];
                depth += r->depth();
                const double p = r->allele_frequency;
                counted += homAlt ? r->ref_count : r->alt_count;
                // The weight is the number of foreign reads expected at full contamination. A
                // hom-alt site of depth 100 and ALT frequency 0.4 weighs 60, so 3 ref reads there
                // mean b = 0.05 before errors are subtracted.
                w += (homAlt ? 1 - p : p) * r->depth();
            }
            // Errors toward the one counted allele: a depth of 30000 at rate 0.003 gives 30.
            const double errors = std::round(double(depth) * data.error_rate / 3);
            b = std::max(double(counted) - errors, 0.0) / w;
            double v = 0;
            for (size_t k : sites) {
                const PileupRecord* r = &data.records[k];
                const double p = r->allele_frequency, d = r->depth();
                // Variance of a binomial(d, b) number of foreign reads that all show the same
                // allele at a site. With p 0.4, d 100 and b 0.05 it is 3 * (0.95 + 2) = 8.85, well
                // above the 3 * 0.95 of independent draws without that link.
                v += homAlt ? (1 - p) * d * b * (1 - b + d * p * b) : p * d * b * (1 - b + d * (1 - p) * b);
            }
            // A step's sites are taken by the spread of their contamination
            // reads alone. The error reported adds that of the error reads
            // the estimate subtracts (binomial, e / 3 a base): at its floor,
            // where no contamination read is left to vary, they are all of
            // it. It is never taken for less than one read in the weight.
            const double e3 = data.error_rate / 3;
            contamination_error = std::sqrt(std::max(v + double(depth) * e3 * (1 - e3), 1.0)) / w;
            // At b = 0.05 the spread must be below 0.011: one site as above gives 0.050 and goes
            // on, a hundred give 0.005 and stop. b = 0 has no spread and is accepted at once.
            if (std::sqrt(v) / w < 0.2 * b + 0.001) {
                contamination = b;
                return;
            }
        }
        t -= 0.04;
        if (t < 0) {
            // No step was precise enough, so the last estimate is reported with the error stored
            // beside it.
            contamination = b;
            return;
        }
    }
}

}  // namespace contamination
