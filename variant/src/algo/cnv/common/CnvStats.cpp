/*
 * Computes medians, percentiles and the standard deviation. Medians and percentiles get sorted
 * values from sortedValues, which sorts either the caller's array or a scratch copy, and then read
 * them by rank.
 */
#include "algo/cnv/common/CnvStats.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace cnv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Needs n of at least 1. Five values give v[2], four the mean of v[1] and v[2].
double medianOfSorted(const double* v, int n) {
    if (n % 2) return v[(n - 1) / 2];
    return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

double percentileOfSorted(const double* v, int n, double p) {
    if (std::isnan(p)) return kNaN;
    long c;
    double f = 0;
    if (p <= 0) {
        c = 0;
    } else if (p >= 100) {
        c = n;
    } else {
        // The rank counts from 1, hence v[c - 1] below. For 10, 20, 30, 40 and p = 25 it is 1.25,
        // giving 12.5; p = 90 gives 4.5 and is clamped to 40.
        const double pos = (n + 1.0) * p / 100;
        c = static_cast<long>(std::floor(pos));
        f = pos - c;
    }
    if (c < 1) return v[0];
    if (c >= n) return v[n - 1];
    return std::fma(v[c] - v[c - 1], f, v[c - 1]);
}

// Sorted values of the first n: the caller's array itself or scratch.
const double* sortedValues(double* values, int n, bool inPlace, std::vector<double>& scratch) {
    if (inPlace) {
        std::sort(values, values + n);
        return values;
    }
    // The result points into scratch, so the caller owns it and must keep it until the value is
    // read.
    scratch.assign(values, values + n);
    std::sort(scratch.begin(), scratch.end());
    return scratch.data();
}

}  // namespace

double median(double* values, int n, bool inPlace) {
    if (n <= 0) return kNaN;
    std::vector<double> scratch;
    return medianOfSorted(sortedValues(values, n, inPlace, scratch), n);
}

double median(const double* values, int n) {
    // The cast is harmless because without inPlace the values are only copied.
    return median(const_cast<double*>(values), n, false);
}

double median(const std::vector<double>& values, int n) {
    assert(n <= static_cast<int>(values.size()));
    return median(values.data(), n);
}

double percentile(double* values, int n, bool inPlace, double p) {
    if (n <= 0) return kNaN;
    std::vector<double> scratch;
    return percentileOfSorted(sortedValues(values, n, inPlace, scratch), n, p);
}

double percentile(const std::vector<double>& values, int n, double p) {
    assert(n <= static_cast<int>(values.size()));
    return percentile(const_cast<double*>(values.data()), n, false, p);
}

double stdDev(const double* values, int n) {
    if (n <= 0) return kNaN;
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += values[i];
    const double mean = sum / n;
    double ss = 0;
    for (int i = 0; i < n; ++i) {
        const double d = values[i] - mean;
        ss = std::fma(d, d, ss);
    }
    // A single finite value gives 0/0 and so NaN, not 0.
    return std::sqrt(ss / (n - 1));
}

}  // namespace cnv
