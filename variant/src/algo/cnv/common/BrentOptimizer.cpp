/*
 * Searches for an extremum by shrinking a bracket [a, b] around the best point x. Each step tries
 * a parabola through x, w and v and falls back to a golden section when the parabola is not
 * usable. Internally the search minimises, negating the objective for a maximum, while the Pair
 * records keep the raw values that are returned. All search state is local to optimize.
 */
#include "algo/cnv/common/BrentOptimizer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

bool equalWithinOneUlp(double a, double b) {
    int64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    const int64_t sign = INT64_MIN;
    if (((x ^ y) & sign) == 0) {
        // Same sign: the patterns are ordered like the values; a NaN is far
        // from every number. The difference cannot overflow here.
        const int64_t d = x - y;
        return d >= -1 && d <= 1;
    }
    // With opposite signs the distance goes through zero, and both magnitudes together may be at
    // most 1. +0 and the smallest negative double match; the smallest positive and smallest
    // negative do not.
    const int64_t pos = x >= 0 ? x : y;
    const int64_t neg = (x >= 0 ? y : x) & ~sign;
    return pos <= 1 && neg <= 1 - pos;
}

const BrentOptimizer& BrentOptimizer::shared() {
    static const BrentOptimizer instance(1000, 0.001, 0.001);
    return instance;
}

namespace {

struct Pair {
    double point;
    double value;  // the objective's own value
};

// Ties keep the first pair.
inline const Pair& better(const Pair& a, const Pair& b, bool minimize) {
    if (minimize) return a.value <= b.value ? a : b;
    return a.value >= b.value ? a : b;
}

}  // namespace

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& objective,
                                                   bool minimize, double lower, double upper,
                                                   double start) const {
    if (!objective) throw std::bad_function_call();
    double a = lower < upper ? lower : upper;
    double b = lower < upper ? upper : lower;
    // x is the best point, w the second best and v the one before; all three start equal. d is the
    // latest step and e the one before it.
    double x = start, v = start, w = start;
    double d = 0, e = 0;
    const double f0 = objective(start);
    double fx = minimize ? f0 : -f0;
    double fv = fx, fw = fx;

    Pair current{start, f0};
    Pair previous{0, 0};
    bool havePrevious = false;
    Pair best = current;
    auto finalBest = [&]() {
        const Pair& last = havePrevious ? better(previous, current, minimize) : current;
        const Pair& r = better(best, last, minimize);
        return std::make_pair(r.point, r.value);
    };

    for (int k = 0;;) {
        const double m = 0.5 * (a + b);
        const double tol1 = relativeThreshold * std::fabs(x) + absoluteThreshold;
        const double tol2 = 2 * tol1;
        // Stops once both bracket ends are within tol2 of x. At x = 1 the shared instance has tol2
        // = 0.004, so [0.998, 1.002] ends the search.
        if (std::fabs(x - m) <= tol2 - 0.5 * (b - a)) return finalBest();

        bool golden = true;
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            // Makes q positive, so the tests below can compare p with q times a bound without
            // dividing.
            if (q > 0) p = -p;
            else q = -q;
            r = e;
            e = d;
            // The parabola's step must land inside the bracket and be shorter than half the step
            // before last, or else a golden section is taken.
            if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2) d = x <= m ? tol1 : -tol1;
                golden = false;
            }
        }
        if (golden) {
            // Steps into the larger part. In [0, 1] with x = 0.3, e is 0.7 and u about 0.567.
            e = x < m ? b - x : a - x;
            d = kGolden * e;
        }

        double u;
        // Moves at least tol1, as closer points would tell nothing new.
        if (std::fabs(d) < tol1) u = d >= 0 ? x + tol1 : x - tol1;
        else u = x + d;

        const double fuRaw = objective(u);
        const double fu = minimize ? fuRaw : -fuRaw;
        previous = current;
        havePrevious = true;
        current = Pair{u, fuRaw};
        best = better(best, better(previous, current, minimize), minimize);

        if (fu <= fx) {
            if (u < x) b = x;
            else a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x) a = u;
            else b = u;
            // The equality tests let u replace a point that still coincides with another, so the
            // three become distinct.
            if (fu <= fw || equalWithinOneUlp(w, x)) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || equalWithinOneUlp(v, x) || equalWithinOneUlp(v, w)) {
                v = u;
                fv = fu;
            }
        }
        if (++k == maxIterations) return finalBest();
    }
}
