#pragma once
// Univariate slice sampling with doubling and shrinkage, the initial slice
// width from the curvature of a log density, and the exponential variates
// that set the slice level. Every draw comes from the caller's generator, so
// runs with the same inputs reproduce the same samples.

#include <functional>

#include "base/math/JavaRandom.h"

// The logarithm of an unnormalised density; -infinity allowed.
using LogDensity = std::function<double(double)>;

// An exponential variate with mean mu (Ahrens and Dieter's SA method).
double sampleExponential(double mu, JavaUtil::Random& rng);

// The SA method's table q_k = sum_{j<=k} (ln 2)^j / j!, built on first use;
// sets count to its length.
const double* exponentialSaTable(int& count);

// One draw on (lower, upper) from the density exp f, started at x0 with the
// initial width w: at most 16 doublings and 100 shrinkage evaluations, after
// which the next proposal is taken unevaluated. An empty f throws
// std::bad_function_call.
double sliceSample(JavaUtil::Random& rng, const LogDensity& f, double lower, double upper,
                   double x0, double w);

// A slice width around x: the standard deviation of the Gaussian with f's
// curvature at x, or |x| / 10 where f is flat or convex there.
double estimateSliceWidth(const LogDensity& f, double x);
