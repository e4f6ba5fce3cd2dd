/*
 * Draws from a density known by its logarithm, without needing its normalising constant.
 * sliceSample picks a level below the start's log density with sampleExponential, widens an
 * interval around the start and then shrinks it until a proposal lies above the level. The number
 * and order of generator calls depend on the path taken, so changing either alters later draws.
 */
#include "algo/cnv/common/SliceSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int kMaxQ = 19;

struct SaTable {
    double q[kMaxQ];
    int count = 0;
    SaTable() {
        const double ln2 = std::log(2.0);
        double sum = 0, factorial = 1;
        for (int k = 1; k <= kMaxQ; ++k) {
            factorial *= k;
            sum += std::pow(ln2, k) / factorial;
            // The sums approach e^(ln 2) - 1 = 1, starting with about 0.693 and 0.933; the loop
            // ends early once rounding reaches 1.
            q[count++] = sum;
            if (sum >= 1) break;
        }
    }
};

const SaTable& saTable() {
    static const SaTable table;
    return table;
}

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr int kMaxDoublings = 16;
constexpr int kMaxShrinks = 100;
constexpr double kEdge = 1e-10;

}  // namespace

const double* exponentialSaTable(int& count) {
    const SaTable& t = saTable();
    count = t.count;
    return t.q;
}

double sampleExponential(double mu, JavaUtil::Random& rng) {
    const SaTable& t = saTable();
    const double q1 = t.q[0];
    double a = 0;
    double u = rng.nextDouble();
    // Each doubling adds ln 2. For u = 0.3, a becomes 0.693 and u 0.6, then 2 * 0.6 - 1 = 0.2, and
    // the result is 0.893 * mu.
    while (u < 0.5) {
        a += q1;
        u *= 2;
    }
    u = 2 * u - 1;
    if (u <= q1) return mu * (a + u);
    double umin = rng.nextDouble();
    for (int k = 1; k < t.count; ++k) {
        umin = std::min(umin, rng.nextDouble());
        if (t.q[k] >= u) break;
    }
    return mu * (a + umin * q1);
}

double sliceSample(JavaUtil::Random& rng, const LogDensity& f, double lower, double upper,
                   double x0, double w) {
    if (!f) throw std::bad_function_call();
    const double lo = lower + kEdge, hi = upper - kEdge;
    // Raise then lower, as written, so a NaN start stays NaN.
    auto clamp = [lo, hi](double x) {
        if (x < lo) x = lo;
        if (x > hi) x = hi;
        return x;
    };
    x0 = clamp(x0);
    const double fx0 = f(x0);
    // Subtracting a unit exponential from the log density equals scaling the density by a uniform
    // factor, without leaving log space.
    const double y = fx0 - sampleExponential(1.0, rng);

    // Places the start at a random point of the first interval of width w.
    double L = x0 - w * rng.nextDouble();
    double R = L + w;
    double fL = L > lower ? f(L) : kNegInf;
    double fR = R < upper ? f(R) : kNegInf;
    for (int i = 0; i < kMaxDoublings && (y < fL || y < fR); ++i) {
        if (rng.nextBoolean()) {
            L -= R - L;
            fL = L > lower ? f(L) : kNegInf;
        } else {
            R += R - L;
            fR = R < upper ? f(R) : kNegInf;
        }
    }

    double x1 = L + (R - L) * rng.nextDouble();
    for (int i = 0; i < kMaxShrinks; ++i) {
        const double fx = (lower < x1 && x1 < upper) ? f(x1) : kNegInf;
        if (fx > y) return clamp(x1);
        // Moves the end on the proposal's side of x0, so the interval still contains the start.
        if (x1 < x0) L = x1;
        else R = x1;
        x1 = L + (R - L) * rng.nextDouble();
    }
    return clamp(x1);
}

// Uses a central second difference. For f = -x * x / 8 the curvature is about -1/4 and the width
// about 2.
double estimateSliceWidth(const LogDensity& f, double x) {
    const double h = std::min(std::fabs(x) / 2, 1e-6);
    const double fPlus = f(x + h);
    const double f0 = f(x);
    const double fMinus = f(x - h);
    const double d2 = (fPlus - 2 * f0 + fMinus) / (h * h);
    if (d2 < 0) return std::sqrt(-1 / d2);
    return std::fabs(x) / 10;
}
