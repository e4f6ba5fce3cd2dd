/*
 * Finds the arc of centred values whose sum is largest for its length, taking each arc's sum as
 * the difference of two partial sums. Both searches begin with blocks, which refills the partial
 * sums and the extremes of each block; those extremes give upper bounds for skipping lengths and
 * block pairs that cannot win. full also reports where its arc lies, while hybrid returns the
 * statistic alone. Calls overwrite the member vectors, so an object must not be used by two
 * searches at once.
 */
#include "algo/cnv/segment/MaxStatistic.h"

#include <algorithm>
#include <cmath>

namespace cnv {

namespace {

// An arc and its complement score the same: with nd = 10 and s = 3, lengths 3 and 7 both give 90 /
// 21. Length 0 would divide by zero.
double arcScore(double nd, int len, double s) {
    if (len == 0) return 0.0;
    return nd * s * s / ((nd - len) * len);
}

// Needs 0 < len < nd. It falls as len grows towards nd / 2, which is what lets hybrid stop at the
// first length whose bound is too low.
double factor(double nd, int len) { return nd / ((nd - len) * len); }

// Largest |S(X + L) - S(X)| over X in [lo, hi], first X reaching it.
double bestDiff(const double* s, int lo, int hi, int len, int* at) {
    double best = 0.0;
    *at = lo;
    for (int x = lo; x <= hi; ++x) {
        const double d = std::fabs(s[x + len] - s[x]);
        if (d > best) {
            best = d;
            *at = x;
        }
    }
    return best;
}

}  // namespace

void MaxStatistic::blocks(const double* x, int n, int nb, double nd) {
    sums_.resize(static_cast<size_t>(n));
    blocks_.resize(static_cast<size_t>(nb));
    double acc = 0.0;
    int begin = 0;
    for (int l = 1; l <= nb; ++l) {
        // Rounding makes blocks uneven but leaves no gaps: 60 values in 8 blocks give 0 to 7, then
        // 8 to 14, and so on. The sum runs on across blocks.
        const int end = static_cast<int>(std::round(l * nd / nb)) - 1;
        Block& b = blocks_[static_cast<size_t>(l - 1)];
        b.begin = begin;
        b.end = end;
        for (int j = begin; j <= end; ++j) {
            acc += x[j];
            sums_[static_cast<size_t>(j)] = acc;
            if (j == begin) {
                b.min = b.max = acc;
                b.imin = b.imax = j;
            } else if (acc < b.min) {
                b.min = acc;
                b.imin = j;
            } else if (acc > b.max) {
                b.max = acc;
                b.imax = j;
            }
        }
        begin = end + 1;
    }
}

MaxArc MaxStatistic::full(const double* x, int n, double tss, int minWidth) {
    const double nd = static_cast<double>(static_cast<float>(n));
    const int nb = n < 50 ? 1 : static_cast<int>(std::lround(std::sqrt(static_cast<float>(n))));
    blocks(x, n, nb, nd);
    const double* s = sums_.data();

    // Both extremes start as 0 at the last index, because centred values sum to 0 there apart from
    // rounding.
    double cmin = 0.0, dmax = 0.0;
    int ic = n - 1, id = n - 1;
    for (const Block& b : blocks_) {
        if (b.min < cmin) {
            cmin = b.min;
            ic = b.imin;
        }
        if (b.max > dmax) {
            dmax = b.max;
            id = b.imax;
        }
    }
    double best = 0.0;
    int h = n - 1, a = n - 1;
    // Both extremes at the last index: the partial sums never leave the range
    // between 0 and their own rounding residue, so the values are constant
    // and the arc between the extremes would be empty (an infinite score).
    if (dmax - cmin > 0.0 && ic != id) {
        h = std::min(ic, id);
        a = std::max(ic, id);
        best = nd / ((nd - (a - h)) * (a - h)) * (dmax - cmin) * (dmax - cmin);

        const int nal0 = n - minWidth;
        pairs_.clear();
        for (int l = 0; l < nb; ++l) {
            const Block& bl = blocks_[static_cast<size_t>(l)];
            for (int o = l; o < nb; ++o) {
                const Block& bo = blocks_[static_cast<size_t>(o)];
                // Capped at n - minWidth so that the complement also keeps minWidth values.
                const int hiLen = std::min(nal0, bo.end - bl.begin);
                int loLen = l == o ? 1 : bo.begin - bl.end;
                if (loLen < minWidth) loLen = minWidth;
                const double s1 = std::fabs(bo.max - bl.min);
                const double s2 = std::fabs(bl.max - bo.min);
                const double smax = s1 >= s2 ? s1 : s2;
                // No arc from block l to block o can score higher: smax is the largest difference
                // their sums allow, and len * (nd - len) is smallest at one end of the length
                // range.
                const double bound =
                    nd / std::min(loLen * (nd - loLen), hiLen * (nd - hiLen)) * smax * smax;
                if (bound >= best) {
                    const int len = s1 > s2 ? std::abs(bo.imax - bl.imin) : std::abs(bo.imin - bl.imax);
                    pairs_.push_back(Pair{l, o, bound, arcScore(nd, len, smax), len, loLen, hiLen});
                }
            }
        }
        // Trying the highest scores first raises best early, so more pairs fail the bound check
        // below. The stable order keeps ties in block order.
        std::stable_sort(pairs_.begin(), pairs_.end(),
                         [](const Pair& p, const Pair& q) { return p.score > q.score; });
        for (const Pair& p : pairs_) {
            if (p.bound < best) continue;
            const Block& bl = blocks_[static_cast<size_t>(p.l)];
            const Block& bo = blocks_[static_cast<size_t>(p.o)];
            // Lengths strictly between cand and n - cand need no scan, since smax already occurs
            // at candLen and they only enlarge the divisor. With n = 100 and candLen 30, the
            // divisor is 2100 at 30 and 70 but 2139 at 31, so only lengths up to 30 and from 70
            // are tried.
            const int cand = std::min(p.candLen, n - p.candLen);
            auto scan = [&](int len) {
                // Keeps the start inside block l and the end, len further on, inside block o.
                const int lo = std::max(bl.begin, bo.begin - len);
                const int hi = std::min(bl.end, bo.end - len);
                int at = lo;
                const double m = bestDiff(s, lo, hi, len, &at);
                const double score = arcScore(nd, len, m);
                if (score > best) {
                    best = score;
                    h = at;
                    a = at + len;
                }
            };
            if (p.loLen <= nd / 2 && p.loLen <= cand) {
                for (int len = p.loLen; len <= cand; ++len) scan(len);
            }
            const int lim = n - cand;
            if (p.hiLen >= nd / 2 && p.hiLen >= lim) {
                for (int len = p.hiLen; len >= lim; --len) scan(len);
            }
        }
    }
    MaxArc arc;
    // Ratio of the arc's share of tss to the remaining variance: best 20, tss 30 and n = 12 give
    // 20 / (10 / 10) = 20. When almost nothing remains, the remainder is taken as 1 to avoid
    // dividing by about zero.
    arc.statistic = tss <= best + 0.0001 ? best * (nd - 2) : best / ((tss - best) / (nd - 2));
    arc.h = h;
    arc.a = a;
    return arc;
}

double MaxStatistic::hybrid(const double* x, int n, double tss, int minWidth, int kmax) {
    const double nd = static_cast<double>(n);
    // A segment shorter than kmax (nmin set below kmax) is one block, not none.
    const int nb = std::max(1, static_cast<int>(nd / kmax));
    // With n at least kmax, each block holds at least kmax values, so an arc of up to kmax stays
    // within two neighbouring blocks: n = 260 and kmax 25 give 10 blocks of 26.
    blocks(x, n, nb, nd);
    const double* s = sums_.data();
    const int k = kmax;
    const int w = minWidth;

    double d = 0.0;
    // Scoring the extremes of each block first gives d a high start, so the loops below can break
    // sooner.
    for (const Block& b : blocks_) {
        const int len = std::abs(b.imax - b.imin);
        if (len >= w && len <= k) d = std::max(d, arcScore(nd, len, b.max - b.min));
    }
    if (k >= w) {
        int at = 0;
        const Block& first = blocks_.front();
        const Block& last = blocks_.back();
        // Arcs inside the first block.
        const double r1 = (first.max - first.min) * (first.max - first.min);
        for (int len = w; len <= k; ++len) {
            const double f = factor(nd, len);
            if (r1 * f < d) break;
            const double m = first.end < len ? 0.0 : bestDiff(s, 0, first.end - len, len, &at);
            d = std::max(d, f * m * m);
        }
        // Arcs wrapping from the end to the start, scored by their complements.
        const double uw = std::max((last.max - first.min) * (last.max - first.min),
                                   (first.max - last.min) * (first.max - last.min));
        for (int len = w; len <= k; ++len) {
            const double f = factor(nd, len);
            if (f * uw < d) break;
            double m = 0.0;
            // Takes the arc of n - len values from j + 1 on; what it leaves out is a wrapping arc
            // of len values. At j = len - 1 that is exactly the first len values, which no other
            // loop covers.
            for (int j = 0; j < len; ++j) m = std::max(m, std::fabs(s[j + n - len] - s[j]));
            d = std::max(d, f * m * m);
        }
        for (size_t i = 1; i < blocks_.size(); ++i) {
            const Block& bi = blocks_[i];
            const Block& bp = blocks_[i - 1];
            const double ri = (bi.max - bi.min) * (bi.max - bi.min);
            for (int len = w; len <= k; ++len) {
                const double f = factor(nd, len);
                if (ri * f < d) break;
                const double m = bi.end - len < bi.begin ? 0.0 : bestDiff(s, bi.begin, bi.end - len, len, &at);
                d = std::max(d, f * m * m);
            }
            const double u = std::max((bi.max - bp.min) * (bi.max - bp.min), (bp.max - bi.min) * (bp.max - bi.min));
            for (int len = w; len <= k; ++len) {
                const double f = factor(nd, len);
                if (f * u < d) break;
                // Limits the start so that the arc crosses from bp into bi: with bp.end = 25 and
                // len = 3, starts 23 to 25 reach 26 to 28.
                const int lo = std::max(0, bp.end - len + 1);
                const int hi = std::min(bp.end, n - 1 - len);
                const double m = hi < lo ? 0.0 : bestDiff(s, lo, hi, len, &at);
                d = std::max(d, f * m * m);
            }
        }
    }
    return tss < d + 0.0001 ? d * (nd - 2) : d / ((tss - d) / (nd - 2));
}

}  // namespace cnv
