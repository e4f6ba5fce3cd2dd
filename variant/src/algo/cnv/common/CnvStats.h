#pragma once
// Medians, percentiles and the sample standard deviation of arrays of
// doubles, as the copy-number code summarises them. An empty array (n <= 0)
// gives NaN.

#include <vector>

namespace cnv {

// With inPlace the caller's array is sorted; otherwise a copy is.
double median(double* values, int n, bool inPlace);
// Over the first n values, always on a copy.
double median(const double* values, int n);
double median(const std::vector<double>& values, int n);

// Linear interpolation at rank (n + 1) * p / 100 (p in percent), clamped to
// the smallest and largest value.
double percentile(double* values, int n, bool inPlace, double p);
double percentile(const std::vector<double>& values, int n, double p);

// Square root of the sum of squared deviations over n - 1.
double stdDev(const double* values, int n);

}  // namespace cnv
