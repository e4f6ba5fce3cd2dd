/*
 * Splits a stretch of signal recursively where its level changes. run centres a segment, takes the
 * best arc from MaxStatistic, judges it by its size, a tail probability or a permutation test,
 * then uses two-sample tests to decide which ends of the arc become cuts, and recurses on the
 * pieces. One Work carries the scratch storage through a whole segmentation. The shuffles draw
 * from the global generator, so changing the order of tests or recursive calls changes the
 * results.
 */
#include "algo/cnv/segment/CBSSegment.h"

#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <utility>

#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/common/MTRandom.h"
#include "algo/cnv/segment/MaxStatistic.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/segment/StoppingBoundaries.h"

namespace cnv {

// Sums a series in log space and takes the exponential at the end. After terms 1 and 2, each batch
// doubles the number of terms, to 4, 8, 16 and so on, until a batch changes the log by no more
// than tol relative to its value. The closed form for small x avoids log(0) and a series that
// would converge very slowly.
double cbsNu(double x, double tol) {
    if (x <= 0.01) return std::exp(-0.583 * x);
    const boost::math::normal_distribution<double> normal;
    double lsum = std::log(2.0) - 2.0 * std::log(x);
    double prev = lsum;
    int k = 1;
    for (; k <= 2; ++k) lsum -= (2.0 / k) * boost::math::cdf(normal, -x * std::sqrt(static_cast<double>(k)) / 2.0);
    for (int batch = 2; std::fabs((lsum - prev) / lsum) > tol; batch *= 2) {
        prev = lsum;
        for (const int stop = k + batch; k < stop; ++k) {
            lsum -= (2.0 / k) * boost::math::cdf(normal, -x * std::sqrt(static_cast<double>(k)) / 2.0);
        }
    }
    return std::exp(lsum);
}

double cbsTailProbability(double b, double delta, int m, int ngrid, double tol) {
    // Antiderivative of 1 / (t (1 - t))^2 with y = t - 0.5, so that factor is integrated exactly
    // over each grid cell and only nu is sampled, at the cell's midpoint.
    auto g = [](double y) { return 8.0 * y / (1.0 - 4.0 * y * y) + 2.0 * std::log((1.0 + 2.0 * y) / (1.0 - 2.0 * y)); };
    const double dincr = (0.5 - delta) / ngrid;
    const double bsqrtm = b / std::sqrt(static_cast<double>(m));
    // Half a step below 0.5, because the loop advances t before using it. With delta 0.1 and ngrid
    // 100 the step is 0.004, the first midpoint is 0.502 and the last cell ends at 0.9. A delta
    // above 0 keeps g finite at that end.
    double t = 0.5 - 0.5 * dincr;
    double tl = (0.5 - dincr) + dincr;
    double sum = 0.0;
    for (int i = 0; i < ngrid; ++i) {
        t += dincr;
        const double x = bsqrtm / std::sqrt((1.0 - t) * t);
        const double tlNext = tl + dincr;
        const double nu = cbsNu(x, tol);
        sum += nu * nu * (g(tlNext - 0.5) - g(tl - 0.5));
        tl = tlNext;
    }
    return b * b * b * 0.19947114 * std::exp(-b * b / 2.0) * sum;
}

double cbsTwoSampleP(const double* values, int nL, int nR, int nperm, std::vector<double>& scratch) {
    // A p-value of 1 keeps this test from splitting off a group of one value.
    if (nL == 1 || nR == 1) return 1.0;
    const int nn = nL + nR;
    scratch.assign(values, values + nn);
    double sL = 0.0, sR = 0.0, ss = 0.0;
    for (int i = 0; i < nL; ++i) sL += scratch[static_cast<size_t>(i)];
    for (int i = nL; i < nn; ++i) sR += scratch[static_cast<size_t>(i)];
    for (int i = 0; i < nn; ++i) ss += scratch[static_cast<size_t>(i)] * scratch[static_cast<size_t>(i)];
    const double xbar = (sL + sR) / nn;
    const double tss = ss - xbar * (nn * xbar);
    int ms;
    double ostat, tstat;
    // Comparing the smaller group with the overall mean is enough, since that fixes the other
    // group's mean too, and it needs fewer draws. The factor just below 1 lets a shuffle that
    // reproduces the observed split count despite rounding.
    if (nL <= nR) {
        ms = nL;
        ostat = 0.99999 * std::fabs(sL / nL - xbar);
        tstat = ostat * ostat * nL * nn / nR;
    } else {
        ms = nR;
        ostat = 0.99999 * std::fabs(sR / nR - xbar);
        tstat = ostat * ostat * nR * nn / nL;
    }
    tstat = tstat / ((tss - tstat) / (nn - 2));
    // A clear difference returns before any draw, so the generator does not advance on this path.
    if (tstat > 25 && ms >= 10) return 0.0;
    MTRandom& rng = MTRandom::global();
    double* v = scratch.data();
    int nrej = 0;
    for (int p = 0; p < nperm; ++p) {
        double acc = 0.0;
        // A partial shuffle: only the last ms places receive random picks. The next permutation
        // starts from the order this one leaves behind.
        for (int i = nn - 1; i >= nn - ms; --i) {
            const int j = static_cast<int>((i + 1) * rng.uniform());
            std::swap(v[i], v[j]);
            acc += v[i];
        }
        if (ostat <= std::fabs(acc / ms - xbar)) ++nrej;
    }
    return static_cast<double>(nrej) / nperm;
}

}  // namespace cnv

namespace {

using Leaves = std::vector<std::unique_ptr<CBSSegment>>;

// Scratch shared by one segmentation's recursion.
struct Work {
    cnv::MaxStatistic stat;
    std::vector<double> perm;
    std::vector<double> scratch;
};

void identified(int from, int to) {
    if (cnv::cnvDebugLevel != 0) fprintf(stderr, "Identified new segment: %d -> %d.\n", from, to);
}

// The permutation test of s (centred) against the scaled observed statistic.
bool permutationTest(const CBSSegment& s, double ostat, int nrejc, bool useHybrid, Work& w) {
    const std::vector<int32_t>& bdry = cnv::stoppingBoundaries(s.nperm, s.alpha, s.eta);
    const char* mode = useHybrid ? "Hybrid" : "Brute-force";
    MTRandom& rng = MTRandom::global();
    const int n = s.n;
    w.perm.resize(static_cast<size_t>(n));
    double* p = w.perm.data();
    // Start of row nrejc in a triangular table; the row has nrejc + 1 entries, one for each
    // tolerated rejection count, so nrejc = 3 uses entries 6 to 9.
    size_t k = static_cast<size_t>(nrejc) * (static_cast<size_t>(nrejc) + 1) / 2;
    int nrej = 0;
    for (int np = 0; np < s.nperm; ++np) {
        std::copy(s.values.begin(), s.values.end(), p);
        for (int i = n - 1; i >= 0; --i) {
            const int j = static_cast<int>((i + 1) * rng.uniform());
            if (j < i) std::swap(p[i], p[j]);
        }
        const double st = useHybrid ? w.stat.hybrid(p, n, s.tss, s.minWidth, s.kmax)
                                    : w.stat.full(p, n, s.tss, s.minWidth).statistic;
        // Written as a negation so that a tie, or a statistic that is not a number, counts against
        // the change.
        if (!(ostat > st)) {
            ++nrej;
            ++k;
        }
        // Must come before bdry[k] is read, because k has by now moved past the row for nrejc.
        if (nrej > nrejc) {
            if (cnv::cnvDebugLevel >= 2) fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", nrejc, np, mode);
            return false;
        }
        assert(k < bdry.size());
        // So few rejections after this many permutations settle the test early as significant.
        if (np + 1 >= bdry[k]) {
            if (cnv::cnvDebugLevel >= 2) fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", bdry[k], np, mode);
            return true;
        }
    }
    return true;
}

Leaves run(std::unique_ptr<CBSSegment> s, Work& w);

void append(Leaves& to, Leaves from) {
    for (auto& leaf : from) to.push_back(std::move(leaf));
}

Leaves run(std::unique_ptr<CBSSegment> s, Work& w) {
    if (cnv::cnvDebugLevel != 0) {
        fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", s->start, s->end, s->n);
    }
    Leaves result;
    const int n = s->n;
    // Too short for two pieces of minWidth: with minWidth 2, three values stay whole.
    if (n < 2 * s->owner->minWidth) {
        result.push_back(std::move(s));
        return result;
    }
    double total = 0.0;
    for (double v : s->values) total += v;
    const double mean = total / n;
    double tss = 0.0;
    // The searches take the total as zero, so the values are replaced by their deviations from the
    // mean. A leaf returned after this point keeps the centred values, not the signal.
    for (double& v : s->values) {
        v -= mean;
        tss += v * v;
    }
    s->tss = tss;
    s->hybrid = s->pMethod == "hybrid" && s->nmin < n;
    if (s->hybrid) s->delta = (s->kmax + 1.0) / n;

    const cnv::MaxArc best = w.stat.full(s->values.data(), n, s->tss, s->minWidth);
    const int s0 = s->start, e0 = s->end;
    // Turns the arc (h, a] into positions [g, f): s0 = 100, h = 4, a = 9 gives [105, 110). As h is
    // at least 0, the piece left of g is never empty.
    const int g = s0 + best.h + 1, f = s0 + best.a + 1;
    const double ostat1 = std::sqrt(best.statistic);
    // Also stops constant input here, whose statistic is 0 and whose arc is empty.
    if (ostat1 <= 0.1) {
        result.push_back(std::move(s));
        return result;
    }
    auto arc = std::make_unique<CBSSegment>(*s, g, f);
    arc->values.assign(s->values.begin() + best.h + 1, s->values.begin() + best.a + 1);
    // Scaled down slightly so that a permutation equal to the observed arrangement counts as a tie
    // or better.
    arc->statistic = best.statistic * 0.99999;

    const int arcLen = f - g;
    // A large statistic with at least 10 values both inside and outside the arc is accepted
    // without permutations.
    if (!(ostat1 >= 7 && std::min(arcLen, n - arcLen) >= 10)) {
        bool significant;
        if (s->hybrid) {
            const double p1 = cnv::cbsTailProbability(ostat1, s->delta, n, s->ngrid, s->tol);
            // A tail probability that is not a number is no evidence.
            if (!(p1 <= s->alpha)) {
                significant = false;
            } else {
                // The tail probability stands for arcs longer than kmax and has used p1 of alpha;
                // the permutations over short arcs get the rest. With alpha 0.01, p1 0.004 and
                // 10000 permutations, about 60 rejections are tolerated.
                const int nrejc = static_cast<int>((s->alpha - p1) * s->nperm);
                significant = permutationTest(*s, arc->statistic, nrejc, true, w);
            }
        } else {
            const int nrejc = static_cast<int>(s->nperm * s->alpha);
            significant = permutationTest(*s, arc->statistic, nrejc, false, w);
        }
        if (!significant) {
            result.push_back(std::move(s));
            return result;
        }
    }

    // The arc reaches the segment's end, so g is the one cut and there is no right piece to
    // compare.
    if (f == e0) {
        s->resize(s0, g);
        Leaves right = run(std::move(arc), w);
        result = run(std::move(s), w);
        append(result, std::move(right));
        return result;
    }
    // Both tests read the full s->values, so they must run before any resize of s.
    const double pL = cnv::cbsTwoSampleP(s->values.data(), g - s0, f - g, s->nperm, w.scratch);
    const double pR = cnv::cbsTwoSampleP(s->values.data() + (g - s0), f - g, e0 - f, s->nperm, w.scratch);
    const double alpha = s->alpha;
    // An end of the arc stays a cut only if its own test passes. For [0, 100) with arc [40, 60),
    // passing at 60 alone gives [0, 60) and [60, 100), and passing at neither leaves the segment
    // whole.
    if (pR <= alpha && pL <= alpha) {
        identified(f, e0);
        Leaves right = run(std::make_unique<CBSSegment>(*s, f, e0), w);
        identified(s0, g);
        identified(g, f);
        s->resize(s0, g);
        Leaves middle = run(std::move(arc), w);
        result = run(std::move(s), w);
        append(result, std::move(middle));
        append(result, std::move(right));
    } else if (pR <= alpha) {
        identified(f, e0);
        Leaves right = run(std::make_unique<CBSSegment>(*s, f, e0), w);
        identified(s0, f);
        arc.reset();
        s->resize(s0, f);
        result = run(std::move(s), w);
        append(result, std::move(right));
    } else if (pL <= alpha) {
        identified(g, e0);
        identified(s0, g);
        // The end grows, so this reloads the signal in place of the arc's centred copy.
        arc->resize(g, e0);
        s->resize(s0, g);
        Leaves right = run(std::move(arc), w);
        result = run(std::move(s), w);
        append(result, std::move(right));
    } else {
        result.push_back(std::move(s));
    }
    return result;
}

}  // namespace

CBSSegment::CBSSegment(std::string contigName, const Segments* ownerIn, int startIn, int endIn)
    : contig(std::move(contigName)), owner(ownerIn), start(startIn), end(endIn), n(endIn - startIn) {
    minWidth = owner->minWidth;
    alpha = owner->alpha;
    nperm = owner->nperm;
    pMethod = owner->pMethod;
    kmax = owner->kmax;
    nmin = owner->nmin;
    eta = owner->eta;
    trim = owner->trim;
    undoPrune = owner->undoPrune;
    undoSD = owner->undoSD;
    loadValues();
}

CBSSegment::CBSSegment(const CBSSegment& from, int startIn, int endIn)
    : contig(from.contig), owner(from.owner), start(startIn), end(endIn), n(endIn - startIn) {
    minWidth = from.minWidth;
    alpha = from.alpha;
    nperm = from.nperm;
    pMethod = from.pMethod;
    kmax = from.kmax;
    nmin = from.nmin;
    eta = from.eta;
    trim = from.trim;
    undoPrune = from.undoPrune;
    undoSD = from.undoSD;
    loadValues();
}

void CBSSegment::loadValues() {
    // An empty range (start -1 for a record without sites) loads nothing.
    if (end <= start) {
        values.clear();
        return;
    }
    const double* signal = owner->signal();
    values.assign(signal + start, signal + end);
}

void CBSSegment::resize(int newStart, int newEnd) {
    // A kept prefix may hold centred values; run centres it again, so the shift does not affect
    // the result beyond rounding.
    const bool keep = newStart == start && newEnd <= end;
    start = newStart;
    end = newEnd;
    n = newEnd - newStart;
    if (keep) {
        values.resize(static_cast<size_t>(n));
    } else {
        loadValues();
    }
}

std::vector<std::unique_ptr<CBSSegment>> CBSSegment::segment(std::unique_ptr<CBSSegment> seg) {
    Work work;
    return run(std::move(seg), work);
}
