#pragma once
// One-dimensional search for the maximum or minimum of a function on a closed
// interval by Brent's method: golden-section steps combined with parabolic
// interpolation through the three best points seen.

#include <functional>
#include <utility>

class BrentOptimizer {
public:
    // maxIterations caps the steps after the start point (must be positive);
    // the step tolerance at x is relativeThreshold * |x| + absoluteThreshold.
    BrentOptimizer(int maxIterations, double relativeThreshold, double absoluteThreshold)
        : maxIterations(maxIterations), relativeThreshold(relativeThreshold),
          absoluteThreshold(absoluteThreshold) {}
    virtual ~BrentOptimizer() = default;

    // Searches [lower, upper] (either order) from start, which is evaluated
    // first. Returns the best point evaluated and the objective's own value
    // there (not sign-adjusted when maximising). Calls the objective at most
    // maxIterations + 1 times; an empty objective throws
    // std::bad_function_call before any call. Holds no state, so one object
    // may serve concurrent searches.
    std::pair<double, double> optimize(const std::function<double(double)>& objective,
                                       bool minimize, double lower, double upper,
                                       double start) const;

    // The process-wide instance {1000, 0.001, 0.001} of the allele-fraction
    // searches.
    static const BrentOptimizer& shared();

    // The golden-section fraction, 0.381966 held in single precision.
    static constexpr double kGolden = 0x1.8722180000000p-2;

    const int maxIterations;
    const double relativeThreshold;
    const double absoluteThreshold;
};

// True when a and b are the same double or neighbours in the ordered set of
// doubles, +0 and -0 counting as one point.
bool equalWithinOneUlp(double a, double b);
