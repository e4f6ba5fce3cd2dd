/*
 * Carries one sample's values from signal to called segments, with signal_, targets_ and
 * contigRuns as the state its steps share. prepare() settles that state (log2, dropped values,
 * contig runs, smoothing, trimmedSD) and has to run before segment(), which hands index ranges
 * over signal_ to CBSSegment, may undo weak splits and fills segments. callSegments() reads the
 * means that segment() sets, and mergeNeutralSegments() reads the calls. Starts and ends are
 * half-open indexes into signal_, so a step that changes its length has to come before the
 * segments exist.
 */
#include "algo/cnv/segment/Segments.h"

#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>

#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/common/CnvStats.h"
#include "algo/cnv/common/MTRandom.h"
#include "algo/cnv/segment/StoppingBoundaries.h"
#include "base/Exception.h"

namespace cnv {

double trimmedStdDev(const double* values, int n, double p) {
    if (n < 2) return 0.0;
    // Without trimming the differences need no inflation.
    double inflation = 1.0;
    if (p > 0) {
        // q is the normal quantile that leaves p in each tail. The loop integrates x * x times the
        // density over [-q, q] in 10000 slices, taken at their midpoints, which gives the variance
        // of a normal cut at both ends. With p = 0.025, q is about 1.96, s about 0.76 and the
        // inflation about 1.32.
        const double q = boost::math::quantile(boost::math::normal_distribution<double>(), 1.0 - p);
        double s = 0.0;
        for (int k = 0; k < 10000; ++k) {
            const double x = 2.0 * k * q / 10000 + (q / 10000 - q);
            const double phi = std::exp(-x * x / 2) / 2.5066282746310002;
            s += x * x * phi / (1 - 2 * p) * 2 * q / 10000;
        }
        inflation = 1.0 / s;
    }
    // Differences of neighbours cancel the level of a segment, so a jump between two segments
    // spoils one difference instead of widening the whole estimate.
    std::vector<double> diffs(static_cast<size_t>(n - 1));
    for (int i = 1; i < n; ++i) diffs[static_cast<size_t>(i - 1)] = std::fabs(values[i] - values[i - 1]);
    std::sort(diffs.begin(), diffs.end());
    // The differences are absolute and sorted, so the 2p share to drop is taken from the large
    // end. With n = 101 and p = 0.025, 95 of the 100 differences stay.
    const long keep = std::lround((n - 1) * (1 - 2 * p));
    if (keep <= 0) return 0.0;
    double total = 0.0;
    // The factor 0.5 is there because the difference of two independent values has twice the
    // variance of one.
    for (long i = 0; i < keep; ++i) total += diffs[static_cast<size_t>(i)] * diffs[static_cast<size_t>(i)] * 0.5 / keep;
    return std::sqrt(inflation * total);
}

}  // namespace cnv

namespace {

using Leaves = std::vector<std::unique_ptr<CBSSegment>>;

// The smoothing's noise estimate trims this fraction whatever trim is.
constexpr double kSmoothTrim = 0.025;

}  // namespace

Segments::Segments(std::vector<const Target*> targets, const double* signal)
    : count_(static_cast<int>(targets.size())), targets_(std::move(targets)), sourceSignal_(signal) {
    // count_ is declared before targets_, so it reads the size before the vector is moved away.
    // With a null signal, signal_ stays empty while count_ already holds the number of targets,
    // until setSignal() brings the values.
    if (signal != nullptr) signal_.assign(signal, signal + count_);
}

void Segments::setParameters(int minWidthIn, int npermIn, int kmaxIn, int nminIn, const std::string& undoSplitsIn,
                             double alphaIn, double etaIn, double trimIn, double undoPruneIn, double undoSDIn) {
    minWidth = minWidthIn;
    nperm = npermIn;
    kmax = kmaxIn;
    nmin = nminIn;
    undoSplits = undoSplitsIn;
    alpha = alphaIn;
    eta = etaIn;
    trim = trimIn;
    undoPrune = undoPruneIn;
    undoSD = static_cast<int>(undoSDIn);
}

void Segments::setSignal(std::vector<double> signal) {
    signal_ = std::move(signal);
    count_ = static_cast<int>(signal_.size());
}

// The order matters: the transform may drop targets, the runs are counted from what is left, the
// smoothing stays inside those runs, and the noise is measured on the smoothed values.
void Segments::prepare(bool smooth, bool logTransform) {
    if (logTransform) {
        if (std::all_of(signal_.begin(), signal_.end(), [](double v) { return v > 0; })) {
            for (double& v : signal_) v = std::log2(v);
        } else {
            std::vector<double> kept;
            std::vector<const Target*> keptTargets;
            for (size_t i = 0; i < signal_.size(); ++i) {
                // Written as a negation so that a NaN is dropped too. Value and target leave
                // together, which keeps index i of signal_ and targets_ on the same site.
                if (!(signal_[i] > 0)) continue;
                kept.push_back(std::log2(signal_[i]));
                if (i < targets_.size()) keptTargets.push_back(targets_[i]);
            }
            signal_ = std::move(kept);
            targets_ = std::move(keptTargets);
            count_ = static_cast<int>(signal_.size());
        }
    }
    // A contig that comes back after another one starts a new run: targets on A, A, B, A give (A,
    // 2), (B, 1), (A, 1).
    contigRuns.clear();
    for (size_t i = 0; i < targets_.size(); ++i) {
        if (i == 0 || strcmp(targets_[i]->contig, targets_[i - 1]->contig) != 0)
            contigRuns.emplace_back(targets_[i]->contig, 0);
        ++contigRuns.back().second;
    }
    if (targets_.empty()) contigRuns.emplace_back(std::string(), 0);
    if (count_ <= 0)
        throw RuntimeError(name + ": no values to segment: the noise of an empty signal cannot be estimated");
    if (smooth) smoothOutliers();
    trimmedSD = cnv::trimmedStdDev(signal_.data(), count_, trim);
    // The returned table is ignored: the call is made for its effect, which is to have the table
    // for these three values built and cached.
    cnv::stoppingBoundaries(nperm, alpha, eta);
}

// Pulls in a value that differs from each neighbour within smoothRegion by more than
// outlierSDScale deviations, all in the same direction. Results go to a copy, so a changed value
// does not influence the test of the next one. With a noise estimate of 0 both bounds start at 0
// and nothing changes.
void Segments::smoothOutliers() {
    const double sd = cnv::trimmedStdDev(signal_.data(), count_, kSmoothTrim);
    const double oSD = outlierSDScale * sd;
    const double sSD = smoothSDScale * sd;
    std::vector<double> out(signal_);
    std::vector<double> hood;
    int r0 = 0;
    for (const auto& run : contigRuns) {
        const int r1 = r0 + run.second;
        for (int i = r0; i < r1; ++i) {
            const int lo = std::max(r0, i - smoothRegion), hi = std::min(r1 - 1, i + smoothRegion);
            double up = 100 * oSD, down = 100 * oSD;
            bool close = false;
            for (int j = lo; j <= hi && !close; ++j) {
                if (j == i) continue;
                const double dist = signal_[static_cast<size_t>(i)] - signal_[static_cast<size_t>(j)];
                if (std::fabs(dist) <= oSD) {
                    close = true;
                } else {
                    up = std::min(up, dist);
                    down = std::min(down, -dist);
                }
            }
            // up stays positive when the value lies above the neighbours seen, down when it lies
            // below them. Neighbours on both sides make both negative, and the value is kept.
            if (close || (up <= 0 && down <= 0)) continue;
            hood.assign(signal_.begin() + lo, signal_.begin() + hi + 1);
            // The window includes the value itself. With sd = 0.1 and the window 0.0, 2.0, 0.1,
            // the median is 0.1 and the outlier 2.0 becomes 0.1 + 2 * 0.1 = 0.3.
            const double med = cnv::median(hood.data(), static_cast<int>(hood.size()), true);
            if (up > 0) out[static_cast<size_t>(i)] = med + sSD;
            if (down > 0) out[static_cast<size_t>(i)] = med - sSD;
        }
        r0 = r1;
    }
    signal_ = std::move(out);
}

double Segments::sumOf(const CBSSegment& s) const {
    double sum = 0.0;
    for (int i = s.start; i < s.end; ++i) sum += signal_[static_cast<size_t>(i)];
    return sum;
}

void Segments::segment() {
    const size_t runs = contigRuns.size();
    std::vector<int> offsets(runs, 0);
    // Running totals turn run sizes into first indexes: sizes 3, 2, 4 give offsets 0, 3, 5.
    for (size_t r = 1; r < runs; ++r) offsets[r] = offsets[r - 1] + contigRuns[r - 1].second;
    std::vector<size_t> order(runs);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return contigRuns[a].first < contigRuns[b].first; });
    // What a run draws from this shared generator depends on the runs handled before it, so the
    // fixed order and the reseed belong together.
    MTRandom::global().reseed(-1);
    std::vector<Leaves> perRun(runs);
    for (size_t r : order) {
        const std::string& contig = contigRuns[r].first;
        if (cnv::cnvDebugLevel != 0) fprintf(stderr, "Perform segmentation on contig %s.\n", contig.c_str());
        Leaves leaves = CBSSegment::segment(
            std::make_unique<CBSSegment>(contig, this, offsets[r], offsets[r] + contigRuns[r].second));
        if (undoSplits == "prune")
            prune(leaves);
        else if (undoSplits == "sdundo")
            undoBySD(leaves);
        if (cnv::cnvDebugLevel != 0)
            fprintf(stderr, "Contig %s: number of segments: %lu.\n", contig.c_str(), (unsigned long)leaves.size());
        perRun[r] = std::move(leaves);
    }
    // perRun is indexed by the run's original place, which undoes the sorted processing order. The
    // leaves are appended, so segments has to be empty on entry.
    for (Leaves& leaves : perRun)
        for (auto& leaf : leaves) segments.push_back(std::move(leaf));
    // The mean is taken in log2 space and then raised back: values 1 and -1 average to 0, which
    // gives a mean of 1. callSegments() takes the log2 again.
    for (auto& s : segments) s->mean = std::exp2(sumOf(*s) / s->n);
    if (cnv::cnvDebugLevel != 0) fprintf(stderr, "Total number of segments: %lu.\n", (unsigned long)segments.size());
}

// Compares merges by their residual sum of squares, using the identity that it equals the sum of
// squared values minus sum * sum / n of each leaf. For leaves {0, 2} and {3, 5} that is 38 - (2 +
// 32) = 4; merged into one it is 38 - 25 = 13.
void Segments::prune(Leaves& leaves) const {
    const size_t c = leaves.size();
    if (c <= 1) return;
    double ssq = 0.0;
    for (int i = leaves.front()->start; i < leaves.back()->end; ++i)
        ssq += signal_[static_cast<size_t>(i)] * signal_[static_cast<size_t>(i)];
    double fitted = 0.0;
    for (auto& l : leaves) {
        l->sum = sumOf(*l);
        fitted += l->sum * l->sum / l->n;
    }
    const double rss = ssq - fitted;
    const double limit = 1 + undoPrune;
    const double initial = (1 + 2 * undoPrune) * rss;
    size_t mergeK = 0, mergeW = 0;
    bool remembered = false;
    for (size_t w = 1; w < c; ++w) {
        double f = initial;
        for (size_t k = 0; k + w < c; ++k) {
            double acc = 0.0;
            for (size_t i = 0; i < k; ++i) acc += leaves[i]->sum * leaves[i]->sum / leaves[i]->n;
            double sum = 0.0;
            int n = 0;
            for (size_t i = k; i <= k + w; ++i) {
                sum += leaves[i]->sum;
                n += leaves[i]->n;
            }
            acc += sum * sum / n;
            for (size_t i = k + w + 1; i < c; ++i) acc += leaves[i]->sum * leaves[i]->sum / leaves[i]->n;
            const double g = ssq - acc;
            if (g < f) {
                f = g;
                mergeK = k;
                mergeW = w;
                remembered = true;
            }
        }
        if (f / rss > limit) {
            if (!remembered) return;
            if (cnv::cnvDebugLevel != 0)
                fprintf(stderr, "Skip segments %d - %d.\n", int(mergeK + 1), int(mergeK + mergeW));
            CBSSegment& into = *leaves[mergeK];
            into.resize(into.start, leaves[mergeK + mergeW]->end);
            leaves.erase(leaves.begin() + long(mergeK + 1), leaves.begin() + long(mergeK + mergeW + 1));
            return;
        }
    }
}

// Merges the two neighbours with the closest medians, again and again, until the smallest gap
// reaches undoSD * trimmedSD. With a threshold of 0.3 and medians 0, 0.2 and 1, the first two
// merge and the third stays. The first pair wins a tie.
void Segments::undoBySD(Leaves& leaves) const {
    if (leaves.size() <= 1) return;
    for (auto& l : leaves) l->median = cnv::median(signal_.data() + l->start, l->n);
    const double threshold = undoSD * trimmedSD;
    while (leaves.size() > 1) {
        size_t best = 0;
        double smallest = std::fabs(leaves[0]->median - leaves[1]->median);
        for (size_t i = 1; i + 1 < leaves.size(); ++i) {
            const double d = std::fabs(leaves[i]->median - leaves[i + 1]->median);
            if (d < smallest) {
                smallest = d;
                best = i;
            }
        }
        if (!(threshold > smallest)) return;
        CBSSegment& into = *leaves[best];
        into.resize(into.start, leaves[best + 1]->end);
        // The merged leaf needs its own median before the next round compares it with its new
        // neighbours. resize() has to leave n matching the new range, as n values are read here.
        into.median = cnv::median(signal_.data() + into.start, into.n);
        leaves.erase(leaves.begin() + long(best + 1));
    }
}

void Segments::callSegments(double neutralThreshold, double outlierCutoff) {
    // The spread is taken from the caller's signal when one was given, not from the transformed
    // and smoothed copy.
    const double* source = sourceSignal_ ? sourceSignal_ : signal_.data();
    std::vector<double> neutral;
    for (const auto& s : segments) {
        if (!(std::log2(s->mean) < neutralThreshold)) continue;
        neutral.insert(neutral.end(), source + s->start, source + s->end);
    }
    const int collected = static_cast<int>(neutral.size());
    double threshold = 0.0;
    double m = 0.0, sd = 0.0;
    // Two passes: the first mean and deviation serve to drop outliers, the second deviation
    // becomes the threshold. If too few values are found, or they are all equal, it stays 0 and a
    // segment with a non-zero log2 mean is called.
    if (collected >= 2) {
        for (double v : neutral) m += v;
        m /= collected;
        sd = cnv::stdDev(neutral.data(), collected);
        std::vector<double> kept;
        for (double v : neutral)
            if (std::fabs(v - m) < sd * outlierCutoff) kept.push_back(v);
        // Fewer than two kept values have no spread.
        if (kept.size() >= 2) threshold = cnv::stdDev(kept.data(), static_cast<int>(kept.size()));
    }
    if (cnv::cnvDebugLevel >= 2)
        fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", collected, m, sd);
    if (cnv::cnvDebugLevel != 0) fprintf(stderr, "Filtering threshold to call variant: %g.\n", threshold);
    for (auto& s : segments) {
        const double level = std::log2(s->mean);
        // With a threshold of 0.2, a mean of 1.2 (log2 about 0.26) is called 1, a mean of 0.85
        // (about -0.23) is called -1, and a mean of 1 gets 0.
        s->call = level < -threshold ? -1 : level > threshold ? 1 : 0;
    }
}

void Segments::mergeNeutralSegments() {
    for (size_t i = 0; i + 1 < segments.size();) {
        CBSSegment& a = *segments[i];
        const CBSSegment& b = *segments[i + 1];
        if (a.contig != b.contig || a.call != 0 || b.call != 0) {
            ++i;
            continue;
        }
        // i does not move after a merge, so a chain of neutral segments folds into its first one,
        // whose mean stays as it was.
        a.values.insert(a.values.end(), b.values.begin(), b.values.end());
        a.end = b.end;
        a.n += b.n;
        segments.erase(segments.begin() + long(i + 1));
    }
}

void Segments::setFromRecords(const std::vector<ACNVSegment>& records) {
    segments.clear();
    for (const ACNVSegment& r : records)
        segments.push_back(std::make_unique<CBSSegment>(r.contig, this, r.firstSite, r.endSite));
}
