/*
 * Reduces posterior samples to a mode, a narrowest interval and deciles, and merges two such
 * summaries. segmentSummaries feeds fromSamples one segment's values at a time; combine works on
 * finished summaries without going back to samples. A NaN centre marks a summary without a usable
 * estimate, and combine passes over it when the other has one.
 */
#include "algo/cnv/allelic/PosteriorSummary.h"

#include <algorithm>
#include <cmath>

#include "algo/cnv/common/BrentOptimizer.h"
#include "algo/cnv/common/CnvStats.h"
#include "base/Exception.h"

namespace {

// The Gaussian kernel density of the samples x at y.
double kernelDensity(const std::vector<double>& x, double h, double y) {
    const double logH = std::log(h), halfLog2Pi = 0.5 * std::log(2 * M_PI);
    double sum = 0.0;
    for (const double xi : x) {
        const double z = (y - xi) / h;
        sum += std::exp(-0.5 * z * z - logH - halfLog2Pi);
    }
    return sum / double(x.size());
}

}  // namespace

std::array<double, 9> computeDeciles(const std::vector<double>& samples) {
    if (samples.empty()) throw InvalidArgument("Cannot get percentile for zero-length dataset.");
    std::array<double, 9> out{};
    const int n = int(samples.size());
    for (int i = 0; i < 9; ++i) out[size_t(i)] = cnv::percentile(samples, n, 10.0 * (i + 1));
    return out;
}

PosteriorSummary PosteriorSummary::fromSamples(const std::vector<double>& x, double alpha) {
    if (x.empty()) throw InvalidArgument("Cannot get posterior for zero-length dataset.");
    if (alpha <= 0 || alpha >= 1) throw InvalidArgument("Alpha should be within 0 and 1.");
    const size_t n = x.size();
    double sum = 0.0;
    for (const double v : x) sum += v;
    const double m = sum / double(n);
    double ss = 0.0, sd = 0.0;
    for (const double v : x) {
        ss += (v - m) * (v - m);
        // This sum is zero in exact arithmetic; subtracting its square below corrects the rounding
        // error of the mean.
        sd += v - m;
    }
    const double s = std::sqrt((ss - sd * sd / double(n)) / double(n - 1));
    const auto [minIt, maxIt] = std::minmax_element(x.begin(), x.end());
    const double lo = *minIt, hi = *maxIt;

    PosteriorSummary out;
    out.deciles = computeDeciles(x);
    // Returns ahead of the sort, whose ordering NaN values would break; the deciles are already
    // filled.
    if (std::isnan(m)) {
        out.centre = out.lower = out.upper = m;
        return out;
    }
    // One sample has an undefined spread: it is its own mode.
    if (n < 2 || std::fabs(s) < 1e-10) {
        out.centre = m;
    } else {
        // Rule-of-thumb bandwidth: 32 samples give 0.53 * s. The near-zero spread handled above
        // would make it vanish and the density divide by it.
        const double h = 1.06 * s * std::pow(double(n), -0.2);
        const BrentOptimizer brent(100, 0.01, 0.01 * (hi - lo));
        out.centre = brent.optimize([&](double y) { return kernelDensity(x, h, y); }, false, lo, hi, m).first;
        if (std::isnan(out.centre)) {
            out.lower = out.upper = out.centre;
            return out;
        }
    }
    std::vector<double> y(x);
    std::sort(y.begin(), y.end());
    // Each window spans k + 1 sorted samples: n = 10 and alpha = 0.25 give k = 7, so three windows
    // of 8 are compared. Equal widths keep the lowest window, and if rounding makes k equal n the
    // full range stands.
    const size_t k = size_t(std::floor((1 - alpha) * double(n)));
    out.lower = y.front();
    out.upper = y.back();
    double w = y.back() - y.front();
    if (k < n)
        for (size_t r = 0; r + k < n; ++r)
            if (y[r + k] - y[r] < w) {
                out.lower = y[r];
                out.upper = y[r + k];
                w = y[r + k] - y[r];
            }
    return out;
}

PosteriorSummary PosteriorSummary::combine(const PosteriorSummary& a, const PosteriorSummary& b) {
    if (std::isnan(a.centre) && !std::isnan(b.centre)) return b;
    if (std::isnan(b.centre)) return a;
    // Half-widths act as standard deviations. Intervals 0 to 0.2 around 0.1 and 0.2 to 0.6 around
    // 0.4 weigh 100 and 25, giving centre 0.16 and half-width about 0.089.
    const double sa = (a.upper - a.lower) / 2, sb = (b.upper - b.lower) / 2;
    const double v = 1 / (1 / (sa * sa) + 1 / (sb * sb));
    const double c = (a.centre / (sa * sa) + b.centre / (sb * sb)) * v;
    PosteriorSummary out;
    out.centre = c;
    out.lower = c - std::sqrt(v);
    out.upper = c + std::sqrt(v);
    out.deciles.fill(std::nan(""));
    return out;
}

std::vector<PosteriorSummary> segmentSummaries(const std::vector<std::vector<double>>& samples, size_t segments,
                                               double alpha) {
    std::vector<PosteriorSummary> out;
    std::vector<double> column(samples.size());
    for (size_t s = 0; s < segments; ++s) {
        // The buffer is overwritten for each segment, which works because fromSamples sorts its
        // own copy. Every row must hold at least segments values.
        for (size_t i = 0; i < samples.size(); ++i) column[i] = samples[i][s];
        out.push_back(PosteriorSummary::fromSamples(column, alpha));
    }
    return out;
}
