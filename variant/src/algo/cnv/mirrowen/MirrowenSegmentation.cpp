/*
 * Cuts each contig's series of per-target depths into segments of even level and summarises every
 * segment as one feature vector. SegmentationRun holds the shared state: reset sizes the record
 * lists, which must be filled before run cleans and normalises the depths, finds breakpoints per
 * depth feature, merges these across features and builds the segments. Breakpoints are indices
 * into the record lists, so no target may be added or dropped between reading a feature column and
 * building segments. The search itself goes from windowed Welch scores to peaks, then alternates
 * merging weak breakpoints with shifting the remaining ones.
 */
#include "algo/cnv/mirrowen/MirrowenSegmentation.h"

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "algo/cnv/common/CnvStats.h"
#include "base/Exception.h"

namespace cnv {

namespace {

// Double precision throughout: long double buys nothing at Phred scale and
// costs most of the breakpoint search.
using StudentT = boost::math::students_t_distribution<
    double, boost::math::policies::policy<boost::math::policies::promote_double<false>>>;

// Neutral score where no test is made or possible: contig ends, positions without two full
// windows, pairs of constant samples. On the Phred scale it means p of about 0.79, so no evidence
// of a step.
constexpr double kBoundaryScore = 1.0;
// Replaces an infinite score and also marks breakpoints that merge has already removed, so merge
// thresholds must not exceed it.
constexpr double kMaxScore = 10000.0;
constexpr int kRefineReach = 3;
constexpr int kBandWindow = 10;
// With these limits a neutral band drops out of the min and max in withinPair: next to a real band
// of 20 to 60 the pair gives min(1e9, 20) = 20 and max(0, 60) = 60.
constexpr double kNeutralLow = 1e9;
constexpr double kNeutralHigh = 0.0;
constexpr int kBinDepthCap = 5;
constexpr double kUsableBinMean = 1e-5;

// Mean and squared standard error of a sample; NaN for fewer than two
// values, which the degrees of freedom then reject.
void meanAndError(const double* v, size_t n, double& mean, double& err) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += v[i];
    mean = sum / double(n);
    double ss = 0;
    for (size_t i = 0; i < n; ++i) ss += (v[i] - mean) * (v[i] - mean);
    // The values 2, 4, 6 have ss = 8, a sample variance of 8 / 2 = 4 and so a squared error of 4 /
    // 3.
    err = ss / (double(n) - 1) / double(n);
}

}  // namespace

// Welch's t-test, which does not assume equal variances, returned as -10 log10 of the two-sided
// p-value: p = 0.001 scores 30. The direction of the difference is lost. Both samples need at
// least two values.
double welchScore(const double* a, size_t na, const double* b, size_t nb) {
    double mA, eA, mB, eB;
    meanAndError(a, na, mA, eA);
    meanAndError(b, nb, mB, eB);
    const double s = eA + eB;
    // Two constant samples leave no variance to test against and score 1 whatever their means. The
    // check has to come before the degrees of freedom, which would be 0 / 0.
    if (std::sqrt(s) == 0) return kBoundaryScore;
    const double nu = s * s / (eA * eA / (double(na) - 1) + eB * eB / (double(nb) - 1));
    const StudentT dist(nu);
    const double t = (mA - mB) / std::sqrt(s);
    if (t == 0) return 0.0;
    if (std::isinf(t)) return kMaxScore;
    const double p = 2 * boost::math::cdf(dist, -std::fabs(t));
    const double score = -10 * std::log10(p);
    // For a very strong step p can underflow to 0; its logarithm is then infinite and the score is
    // capped at 10000.
    return std::isfinite(score) ? score : kMaxScore;
}

double welchScore(const std::vector<double>& a, const std::vector<double>& b) {
    return welchScore(a.data(), a.size(), b.data(), b.size());
}

// Keeps, in order, the values within k standard deviations of the mean, with both taken once over
// the untrimmed input. Fewer than two values give an empty result, and so does a single NaN,
// because it turns both limits into NaN and every comparison fails.
std::vector<double> trimOutliers(const double* x, size_t n, double k) {
    std::vector<double> out;
    if (n < 2) return out;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += x[i];
    const double mean = sum / double(n);
    const double sd = stdDev(x, int(n));
    const double lo = mean - k * sd, hi = mean + k * sd;
    for (size_t i = 0; i < n; ++i)
        if (x[i] >= lo && x[i] <= hi) out.push_back(x[i]);
    return out;
}

namespace {

// Plateaus count once, at their lower middle; the ends are never maxima.
std::vector<int> localMaxima(const std::vector<double>& s) {
    std::vector<int> peaks;
    const int last = int(s.size()) - 1;
    for (int i = 1; i < last; ++i) {
        if (!(s[size_t(i) - 1] < s[size_t(i)])) continue;
        int ahead = i + 1;
        while (ahead < last && s[size_t(ahead)] == s[size_t(i)]) ++ahead;
        if (s[size_t(ahead)] < s[size_t(i)]) {
            // Here ahead is the first index past the plateau: 1, 3, 3, 1 gives i = 1 and ahead =
            // 3, so the peak is (1 + 3 - 1) / 2 = 1. Moving i to ahead loses no peak, as that
            // value is lower than its left neighbour.
            peaks.push_back((i + ahead - 1) / 2);
            i = ahead;
        }
    }
    return peaks;
}

// Higher peaks first; among equal ones the later is visited first, the
// stable order keeping the survivor the same in every build.
std::vector<int> selectByDistance(const std::vector<int>& peaks, const std::vector<double>& s, int distance) {
    const size_t n = peaks.size();
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return s[size_t(peaks[a])] < s[size_t(peaks[b])]; });
    std::vector<bool> keep(n, true);
    // Walking the ascending order backwards starts at the highest peak. Peaks at 10, 12 and 15
    // with heights 5, 9 and 7 and a distance of 3 leave 12 and 15: 10 is only 2 away from 12,
    // while 15 is exactly 3 away. A peak already dropped suppresses nothing. Both inner loops stop
    // at the first distant peak, which relies on peaks being in ascending position.
    for (size_t idx = n; idx-- > 0;) {
        const size_t j = order[idx];
        if (!keep[j]) continue;
        for (size_t k = j; k-- > 0 && peaks[j] - peaks[k] < distance;) keep[k] = false;
        for (size_t k = j + 1; k < n && peaks[k] - peaks[j] < distance; ++k) keep[k] = false;
    }
    std::vector<int> out;
    for (size_t j = 0; j < n; ++j)
        if (keep[j]) out.push_back(peaks[j]);
    return out;
}

// Height of a peak above the higher of its two valleys, each searched outwards until a value above
// the peak or the end of the series. In 1, 5, 2, 4, 3, 6 the peak 4 has valleys 2 and 3, so its
// prominence is 4 - 3 = 1.
double prominence(const std::vector<double>& s, int peak) {
    if (peak < 0 || size_t(peak) >= s.size())
        throw InvalidArgument("peak " + std::to_string(peak) + " is not a valid index for `x`");
    const double top = s[size_t(peak)];
    double leftMin = top;
    for (int i = peak; i >= 0 && s[size_t(i)] <= top; --i) leftMin = std::min(leftMin, s[size_t(i)]);
    double rightMin = top;
    for (size_t i = size_t(peak); i < s.size() && s[i] <= top; ++i) rightMin = std::min(rightMin, s[i]);
    return top - std::max(leftMin, rightMin);
}

}  // namespace

// Returns peak positions in ascending order; a setting of 0 switches its filter off. Prominence is
// tested last, so a peak it rejects may already have suppressed its neighbours in the distance
// step. It is measured on the full series, not on the surviving peaks.
std::vector<int> findPeaks(const std::vector<double>& s, const BreakpointSettings& settings) {
    std::vector<int> peaks = localMaxima(s);
    if (settings.minPeakHeight != 0) {
        const double height = settings.minPeakHeight;
        peaks.erase(std::remove_if(peaks.begin(), peaks.end(), [&](int p) { return !(s[size_t(p)] >= height); }),
                    peaks.end());
    }
    if (settings.minPeakDistance != 0) peaks = selectByDistance(peaks, s, settings.minPeakDistance);
    if (settings.minProminence != 0) {
        std::vector<int> kept;
        for (int p : peaks)
            if (prominence(s, p) >= settings.minProminence) kept.push_back(p);
        peaks.swap(kept);
    }
    return peaks;
}

// Scores each position k by comparing the pvRange values before it with the pvRange values from k
// on, so k is the first target of the right-hand side. With 100 values and a range of 10,
// positions 10 to 89 are tested. A series no longer than twice the range stays flat at 1 and
// therefore has no peaks. The range must be at least 2 for the test to work.
std::vector<double> breakpointScores(const std::vector<double>& x, int64_t pvRange) {
    const int64_t n = int64_t(x.size());
    std::vector<double> s(x.size(), kBoundaryScore);
    for (int64_t k = pvRange; k + pvRange < n; ++k)
        s[size_t(k)] = welchScore(&x[size_t(k - pvRange)], size_t(pvRange), &x[size_t(k)], size_t(pvRange));
    return s;
}

namespace {

// Breakpoint scores of one contig's series through the merge passes.
class BreakpointMerger {
public:
    BreakpointMerger(const std::vector<double>& x, double k) : x_(x), k_(k) {}

    // Tests a breakpoint on the whole segments around it, [from, mid) and [mid, to). Each side is
    // trimmed around its own mean, so the step between them is not mistaken for outliers.
    double compare(int from, int mid, int to) const {
        return welchScore(trim(from, mid), trim(mid, to));
    }

    // Removes the weakest breakpoints below threshold, rescoring the
    // neighbours of each, then keeps the survivors in b and q.
    void merge(std::vector<int>& b, std::vector<double>& q, double threshold) const {
        const int n = int(x_.size());
        const size_t m = b.size();
        std::vector<bool> kept(m, true);
        auto prevKept = [&](size_t i) -> long {
            for (size_t j = i; j-- > 0;)
                if (kept[j]) return long(j);
            return -1;
        };
        auto nextKept = [&](size_t i) -> long {
            for (size_t j = i + 1; j < m; ++j)
                if (kept[j]) return long(j);
            return -1;
        };
        for (size_t step = 0; step < m; ++step) {
            // Removing a breakpoint changes its neighbours' scores, so the minimum is searched
            // afresh in each round. A round removes one breakpoint, the first among equally weak
            // ones, which makes m rounds enough.
            const size_t r = size_t(std::min_element(q.begin(), q.end()) - q.begin());
            if (q[r] >= threshold) break;
            kept[r] = false;
            q[r] = kMaxScore;
            const long l = prevKept(r), rr = nextKept(r);
            // The segment left by the removal runs from c to e. With breakpoints 10, 20, 30 and n
            // = 40, removing 20 gives c = 10 and e = 30: 10 is rescored on [0, 10) against [10,
            // 30), and 30 on [10, 30) against [30, 40).
            const int c = l >= 0 ? b[size_t(l)] : 0;
            const int e = rr >= 0 ? b[size_t(rr)] : n;
            if (l >= 0) {
                const long ll = prevKept(size_t(l));
                q[size_t(l)] = compare(ll >= 0 ? b[size_t(ll)] : 0, c, e);
            }
            if (rr >= 0) {
                const long r2 = nextKept(size_t(rr));
                q[size_t(rr)] = compare(c, e, r2 >= 0 ? b[size_t(r2)] : n);
            }
        }
        // Compacts both vectors in step, so that q[i] still belongs to b[i] and the positions stay
        // ascending.
        size_t out = 0;
        for (size_t i = 0; i < m; ++i) {
            if (!kept[i]) continue;
            b[out] = b[i];
            q[out] = q[i];
            ++out;
        }
        b.resize(out);
        q.resize(out);
    }

private:
    std::vector<double> trim(int from, int to) const {
        return trimOutliers(x_.data() + from, size_t(to - from), k_);
    }

    // Held by reference: the series must outlive the merger and keep its size while merging.
    const std::vector<double>& x_;
    double k_;
};

}  // namespace

// Shifts each breakpoint by up to three targets to where the untrimmed segments on both sides
// differ most. It works from left to right, so the left edge d is already the shifted one while
// the right edge r is still the old one. A score changes only when its breakpoint moves.
void refineBreakpoints(const std::vector<double>& x, std::vector<int>& b, std::vector<double>& q) {
    const int n = int(x.size());
    for (size_t i = 0; i < b.size(); ++i) {
        const int d = i > 0 ? b[i - 1] : 0;
        const int r = i + 1 < b.size() ? b[i + 1] : n;
        const int p = b[i];
        // Candidates stay within half the way to either neighbour and leave at least three targets
        // on both sides. For d = 0, p = 10, r = 14 the limits are max(5, 7, 3) = 7 and min(12, 13,
        // 11) = 11. If lo exceeds hi, the breakpoint stays put.
        const int lo = std::max({(d + p) / 2, p - kRefineReach, d + kRefineReach});
        const int hi = std::min({(p + r) / 2, p + kRefineReach, r - kRefineReach});
        auto score = [&](int c) { return welchScore(&x[size_t(d)], size_t(c - d), &x[size_t(c)], size_t(r - c)); };
        // A candidate must beat the breakpoint's own place: on a strong step
        // every candidate scores the cap, and taking the first of them would
        // walk the breakpoint 3 targets left on each pass.
        int best = p;
        // A breakpoint outside its own limits starts at minus infinity, so that the best candidate
        // inside them wins: d = 0, p = 2, r = 40 gives the range 3 to 5 and forces a move.
        double bestScore = lo <= p && p <= hi ? score(p) : -std::numeric_limits<double>::infinity();
        for (int c = lo; c <= hi; ++c) {
            if (c == p) continue;
            const double sc = score(c);
            if (sc > bestScore) {
                bestScore = sc;
                best = c;
            }
        }
        if (best != p) {
            b[i] = best;
            q[i] = bestScore;
        }
    }
}

// The peaks come from fixed windows, so they are first rescored on the whole trimmed segments
// between them. The result is ascending and may be empty, either because there were no peaks or
// because merging removed them all.
std::vector<int> findContigBreakpoints(const std::vector<double>& x, const BreakpointSettings& settings) {
    std::vector<int> b = findPeaks(breakpointScores(x, settings.pvRange), settings);
    if (b.empty()) return b;
    const BreakpointMerger merger(x, settings.segmentOutlierNsigma);
    const int n = int(x.size());
    std::vector<double> q(b.size());
    for (size_t i = 0; i < b.size(); ++i)
        q[i] = merger.compare(i > 0 ? b[i - 1] : 0, b[i], i + 1 < b.size() ? b[i + 1] : n);
    // Thresholds are applied in the order given, each pass starting from the positions and scores
    // the previous one left. A value of 20 removes breakpoints with p above 0.01.
    for (double threshold : settings.maxPv) {
        merger.merge(b, q, threshold);
        refineBreakpoints(x, b, q);
    }
    return b;
}

// Pools the breakpoints of all depth features per contig and joins close ones. The first feature
// sets the number of contigs; a feature with fewer adds nothing to the later ones. The range must
// be at least 1 for one position found by two features to collapse into a single breakpoint.
ContigBreakpoints mergeBreakpoints(const std::vector<ContigBreakpoints>& perFeature, int range) {
    if (perFeature.empty()) return {};
    ContigBreakpoints out(perFeature[0].size());
    std::vector<int> all;
    for (size_t c = 0; c < out.size(); ++c) {
        all.clear();
        for (const ContigBreakpoints& f : perFeature)
            if (c < f.size()) all.insert(all.end(), f[c].begin(), f[c].end());
        std::sort(all.begin(), all.end());
        // Closeness is judged between neighbours, so a group can span more than the range. With a
        // range of 3, the positions 10, 12, 14, 20 form the groups 10 to 14 and 20 and yield 12
        // and 20.
        for (size_t i = 0; i < all.size();) {
            size_t j = i;
            while (j + 1 < all.size() && all[j + 1] - all[j] < range) ++j;
            out[c].push_back(i == j ? all[i] : (all[i] + all[j]) / 2);
            i = j + 1;
        }
    }
    return out;
}

namespace {

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double d : v) sum += d;
    return sum / double(v.size());
}

// Name -> position of the segment vectors segmentFeatures builds.
void segmentColumns(const std::vector<std::string>& depthFeatures, const SegmentSettings& settings,
                    std::map<std::string, int>& columns) {
    columns.clear();
    int pos = 0;
    for (const std::string& f : depthFeatures) {
        columns[f + "_mean"] = pos;
        columns[f + "_std"] = pos + 1;
        columns[f + "_pv1"] = pos + 2;
        columns[f + "_pv2"] = pos + 3;
        pos += 4;
    }
    // An annotation of kind 1 or more takes two slots per value, yet only its first pair is named.
    // With one depth feature and one such annotation of count 1, the annotation is at 4 and 5 and
    // CNT at 6.
    for (const std::string& a : settings.annotations) {
        const int count = settings.featureCount->at(a);
        if (settings.annotationKind->at(a) >= 1) {
            columns[a + "1"] = pos;
            columns[a + "2"] = pos + 1;
            pos += 2 * count;
        } else {
            columns[a] = pos;
            pos += count;
        }
    }
    columns["CNT"] = pos;
}

}  // namespace

// Builds one record per run of targets between neighbouring breakpoints. These must ascend
// strictly and lie within 1 to n - 1, so that every segment holds a target. A contig without a
// breakpoint list becomes one segment, and an empty contig keeps an empty list. Values are pushed
// in the order segmentColumns numbers them, so the two must change together.
ContigRecords segmentFeatures(const ContigRecords& targets, const std::vector<std::string>& depthFeatures,
                              const std::vector<ContigSignal>& signals, const ContigBreakpoints& breakpoints,
                              const SegmentSettings& settings, std::map<std::string, int>& columns) {
    segmentColumns(depthFeatures, settings, columns);
    const double k = settings.segmentOutlierNsigma;
    const int reach = settings.edgeMeanRange;
    ContigRecords out(targets.size());
    std::vector<std::vector<double>> current(depthFeatures.size()), next(depthFeatures.size());
    std::vector<int> ends;
    for (size_t c = 0; c < targets.size(); ++c) {
        const std::vector<TargetRecord>& list = targets[c];
        const int n = int(list.size());
        if (n == 0) continue;
        ends.clear();
        if (c < breakpoints.size()) ends = breakpoints[c];
        ends.push_back(n);
        double pv1 = kBoundaryScore;
        int i = 0;
        for (size_t s = 0; s < ends.size(); ++s) {
            const int j = ends[s];
            const bool hasNext = s + 1 < ends.size();
            TargetRecord rec;
            rec.contig = list[size_t(i)].contig;
            // Segments abut: each ends where the first target of the next one starts, so a gap
            // between targets belongs to the segment on its left. The last one ends with its last
            // target.
            rec.start = s == 0 ? list[0].start : out[c].back().end;
            rec.end = j < n ? list[size_t(j)].start : list[size_t(n) - 1].end;
            rec.ref = list[size_t(i)].ref;
            std::vector<double>& f = rec.features;
            double lastPv2 = kBoundaryScore;
            for (size_t d = 0; d < depthFeatures.size(); ++d) {
                const std::vector<double>& x = signals[d][c];
                // The reported mean and deviation use a tight trim of one standard deviation,
                // while the boundary test below uses the configured k.
                const std::vector<double> trimmed = trimOutliers(x.data() + i, size_t(j - i), 1.0);
                f.push_back(mean(trimmed));
                f.push_back(stdDev(trimmed.data(), int(trimmed.size())));
                if (s == 0) current[d] = trimOutliers(x.data() + i, size_t(j - i), k);
                double pv2 = kBoundaryScore;
                if (hasNext) {
                    const int j2 = ends[s + 1];
                    next[d] = trimOutliers(x.data() + j, size_t(j2 - j), k);
                    pv2 = welchScore(current[d], next[d]);
                    // The next segment's trimmed values become the current ones for the following
                    // round, so each segment is trimmed only once for the test. The fill at s == 0
                    // replaces what the previous contig left behind.
                    current[d].swap(next[d]);
                }
                f.push_back(pv1);
                f.push_back(pv2);
                lastPv2 = pv2;
            }
            const int mid = (i + j) / 2;
            for (const std::string& a : settings.annotations) {
                const int p = settings.featureIndex->at(a);
                const int count = settings.featureCount->at(a);
                const int kind = settings.annotationKind->at(a);
                for (int m = 0; m < count; ++m) {
                    auto sum = [&](int from, int to) {
                        double total = 0;
                        for (int t = from; t < to; ++t) total += list[size_t(t)].features[size_t(p + m)];
                        return total;
                    };
                    if (kind >= 1) {
                        // Sums around the left and the right edge, reaching into the neighbouring
                        // segments but cut at the middle so that they never overlap. With a reach
                        // of 5, a segment [100, 120) uses [95, 105) and [115, 125), while [100,
                        // 104) uses [95, 102) and [102, 109).
                        f.push_back(sum(std::max(i - reach, 0), std::min(i + reach, mid)));
                        f.push_back(sum(std::max(j - reach, mid), std::min(j + reach, n)));
                    } else if (kind == 0) {
                        f.push_back(sum(i, j));
                    } else {
                        f.push_back(sum(i, j) / double(j - i));
                    }
                }
            }
            // The target count has to stay the last value, because the VCF writer reads it with
            // back().
            f.push_back(double(j - i));
            out[c].push_back(std::move(rec));
            pv1 = lastPv2;
            i = j;
        }
    }
    return out;
}

namespace {

struct Band {
    double low = kNeutralLow;
    double high = kNeutralHigh;
    bool neutral = true;
};

// Whether v lies within the pair of bands; a pair of neutral bands says
// nothing about it.
bool withinPair(double v, const Band& left, const Band& right) {
    if (left.neutral && right.neutral) return true;
    return v >= std::min(left.low, right.low) && v <= std::max(left.high, right.high);
}

}  // namespace

// Drops targets at or above a multiple of the mean depth over all contigs, then those that stray
// from windows of ten neighbouring depths. A multiple of 1 or less, or NaN, turns both filters
// off. The bands are complete before the second filter removes anything, so the verdict on one
// target does not affect another's.
void removeDepthOutliers(ContigRecords& lists, int dpPos, double maxDepthMultiple, double maxSigma) {
    if (!(maxDepthMultiple > 1.0)) return;
    double sum = 0;
    size_t count = 0;
    for (const auto& list : lists) {
        for (const TargetRecord& r : list) sum += r.features[size_t(dpPos)];
        count += list.size();
    }
    const double cap = sum / double(count) * maxDepthMultiple;
    const size_t w = kBandWindow;
    std::vector<size_t> keptIdx;
    std::vector<double> v;
    std::vector<Band> bands;
    for (auto& list : lists) {
        keptIdx.clear();
        v.clear();
        for (size_t t = 0; t < list.size(); ++t) {
            const double dp = list[t].features[size_t(dpPos)];
            if (dp < cap) {
                keptIdx.push_back(t);
                v.push_back(dp);
            }
        }
        // Band j summarises v[j + 1 .. j + w], appended once v[j + w] arrives.
        bands.clear();
        double window = 0;
        for (size_t t = 0; t < v.size(); ++t) {
            window += v[t];
            // The first band needs an eleventh depth. A contig with ten or fewer depths under the
            // cap has no bands, and all of these targets stay.
            if (t < w) continue;
            window -= v[t - w];
            const double m = window / double(w);
            double ss = 0;
            for (size_t u = t + 1 - w; u <= t; ++u) ss += (v[u] - m) * (v[u] - m);
            const double sd = std::sqrt(ss / double(w - 1));
            bands.push_back(Band{std::max(m - maxSigma * sd, 0.0), m + maxSigma * sd, false});
        }
        const Band neutral;
        auto band = [&](long j) -> const Band& {
            return j < 0 || size_t(j) >= bands.size() ? neutral : bands[size_t(j)];
        };
        std::vector<TargetRecord> staying;
        staying.reserve(v.size());
        for (size_t k = 0; k < v.size(); ++k) {
            const long kk = long(k), lw = long(w);
            // The depth must fit both pairs. For k = 20 the first pair covers v[11..20] and
            // v[22..31], the second v[10..19] and v[23..32]. Near a contig end one side has no
            // band, and the other decides alone.
            if (withinPair(v[k], band(kk - lw), band(kk + 1)) && withinPair(v[k], band(kk - lw - 1), band(kk + 2)))
                staying.push_back(std::move(list[keptIdx[k]]));
        }
        list.swap(staying);
    }
}

// Divides each depth by the overall mean or, with normGc, by the mean of its GC bin, so that a
// typical target ends up near 1: a depth of 30 in a bin averaging 40 becomes 0.75. Only the GC
// variant removes targets.
void normalizeDepth(ContigRecords& lists, const DepthPositions& pos, bool normGc, int gcBins) {
    double sum = 0;
    size_t count = 0;
    for (const auto& list : lists) {
        for (const TargetRecord& r : list) sum += r.features[size_t(pos.dp)];
        count += list.size();
    }
    const double globalMean = sum / double(count);
    auto rescale = [&](TargetRecord& r, double by) {
        const double d = r.features[size_t(pos.dp)] / by;
        r.features[size_t(pos.dp)] = d;
        // DP0 is derived anew from the scaled depth, which keeps the two on the same scale.
        r.features[size_t(pos.dp0)] = d * r.features[size_t(pos.nonMq0Ratio)];
    };
    if (!normGc) {
        for (auto& list : lists)
            for (TargetRecord& r : list) rescale(r, globalMean);
        return;
    }
    // A GC outside 0-100 % (not a number included) has no bin: -1.
    auto binOf = [&](const TargetRecord& r) -> int {
        const double gc = r.features[size_t(pos.gc)];
        if (!(gc >= 0 && gc <= 100)) return -1;
        // A GC of exactly 100 would give the index gcBins, one past the end, and is put into the
        // last bin.
        return std::min(int(std::floor(gcBins * gc / 100)), gcBins - 1);
    };
    std::vector<double> binSum(size_t(gcBins), 0.0), binMean(size_t(gcBins), 0.0);
    std::vector<int64_t> binCount(size_t(gcBins), 0);
    // The bin sums must be complete before the first rescale, since that overwrites the depths
    // they are built from.
    for (const auto& list : lists) {
        for (const TargetRecord& r : list) {
            const int b = binOf(r);
            if (b < 0) continue;
            binSum[size_t(b)] += r.features[size_t(pos.dp)];
            ++binCount[size_t(b)];
        }
    }
    for (size_t b = 0; b < binMean.size(); ++b) {
        if (binCount[b] == 0) continue;
        // A bin averaging more than five times the overall mean is marked unusable: with an
        // overall mean of 40, one averaging 210 is set to 0, the same as a bin without targets.
        binMean[b] = binSum[b] > double(kBinDepthCap * binCount[b]) * globalMean ? 0.0
                                                                                 : binSum[b] / double(binCount[b]);
    }
    for (auto& list : lists) {
        size_t out = 0;
        for (size_t t = 0; t < list.size(); ++t) {
            const int b = binOf(list[t]);
            // Targets without a usable bin are dropped instead of being divided by a mean near 0.
            // The others move down in place and keep their order.
            if (b < 0 || binMean[size_t(b)] < kUsableBinMean) continue;
            rescale(list[t], binMean[size_t(b)]);
            if (out != t) list[out] = std::move(list[t]);
            ++out;
        }
        list.resize(out);
    }
}

// Rebuilds the feature maps and leaves one empty record list per contig. Call it before filling
// the records, as it discards what they held.
void SegmentationRun::reset(size_t contigs) {
    buildFeatureMaps(featureIndex, featureCount);
    records.assign(contigs, {});
    segments.clear();
}

void SegmentationRun::removeDepthOutliers() {
    cnv::removeDepthOutliers(records, featureIndex.at("DP"), outlierMaxDepthMultiple, outlierMaxSigma);
}

void SegmentationRun::normalizeDepth() {
    const DepthPositions pos{featureIndex.at("DP"), featureIndex.at("GC"), featureIndex.at("DP0"),
                             featureIndex.at("nonMQ0_ratio")};
    cnv::normalizeDepth(records, pos, normGc, gcBins);
}

// Copies one feature into series that run parallel to records, so that an index into a series is
// also an index into the contig's target list. An unknown name raises std::out_of_range.
ContigSignal SegmentationRun::featureColumn(const std::string& name) const {
    const size_t p = size_t(featureIndex.at(name));
    ContigSignal out(records.size());
    for (size_t c = 0; c < records.size(); ++c) {
        out[c].reserve(records[c].size());
        for (const TargetRecord& r : records[c]) out[c].push_back(r.features[p]);
    }
    return out;
}

ContigBreakpoints SegmentationRun::findBreakpoints(const ContigSignal& signal) const {
    ContigBreakpoints out(signal.size());
    for (size_t c = 0; c < signal.size(); ++c) out[c] = findContigBreakpoints(signal[c], breakpointSettings);
    return out;
}

// Every call rewrites segmentFeatureIndex, so that map describes the latest result only.
ContigRecords SegmentationRun::segmentFeatures(const std::vector<std::string>& names,
                                               const std::vector<ContigSignal>& signals,
                                               const ContigBreakpoints& breakpoints) {
    SegmentSettings settings;
    settings.annotations = annotations;
    settings.annotationKind = annotationKind;
    settings.featureIndex = &featureIndex;
    settings.featureCount = &featureCount;
    settings.edgeMeanRange = edgeMeanRange;
    settings.segmentOutlierNsigma = breakpointSettings.segmentOutlierNsigma;
    return cnv::segmentFeatures(records, names, signals, breakpoints, settings, segmentFeatureIndex);
}

// The order matters: outliers would distort the means used for normalising, and the feature
// columns must be read after the last step that drops targets. The table with the clean suffix is
// written in between and so holds depths not yet normalised.
void SegmentationRun::run() {
    removeDepthOutliers();
    if (!outputNormalized.empty()) writeTargetTable(outputNormalized + cleanTableSuffix(), records, featureIndex);
    normalizeDepth();
    if (!outputNormalized.empty()) writeTargetTable(outputNormalized, records, featureIndex);
    std::vector<ContigSignal> signals;
    std::vector<ContigBreakpoints> breakpoints;
    for (const std::string& f : depthFeatures) {
        signals.push_back(featureColumn(f));
        breakpoints.push_back(findBreakpoints(signals.back()));
        if (outputSegmented.empty()) continue;
        // A segmentation on this feature's own breakpoints, made for the table alone. Its column
        // map has to be used at once, before the next call replaces it.
        const ContigRecords own = segmentFeatures({f}, {signals.back()}, breakpoints.back());
        writeTargetTable(outputSegmented + segmentedTableSuffix(f), own, segmentFeatureIndex);
    }
    const ContigBreakpoints merged = mergeBreakpoints(breakpoints, mergeBreakRange);
    // Built last, so that segmentFeatureIndex matches segments when run returns.
    segments = segmentFeatures(depthFeatures, signals, merged);
    if (!outputSegmentsMerged.empty()) writeTargetTable(outputSegmentsMerged, segments, segmentFeatureIndex);
}

}  // namespace cnv
