#include "base/math/StatTests.h"

#include "base/math/SpecialFunctions.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr double kLnSqrt2Pi = 0.9189385332046728;
constexpr double kLn2Pi = 1.8378770664093456;

// δ(n) at n = 0, 0.5, ..., 15, indexed by 2n (entry 0 is never used).
// ln(n!) − [(n + ½)·ln n − n + ln √(2π)], computed at 40 digits with mpmath.
constexpr std::array<double, 31> kStirlingHalves = {
    0.0,
    0.15342640972002736,    // 0.5
    0.08106146679532726,    // 1
    0.05481412105191765,    // 1.5
    0.0413406959554093,     // 2
    0.03316287351993629,    // 2.5
    0.02767792568499834,    // 3
    0.023746163656297496,   // 3.5
    0.020790672103765093,   // 4
    0.018488450532673187,   // 4.5
    0.016644691189821193,   // 5
    0.015134973221917378,   // 5.5
    0.013876128823070748,   // 6
    0.012810465242920227,   // 6.5
    0.01189670994589177,    // 7
    0.011104559758206917,   // 7.5
    0.010411265261972096,   // 8
    0.009799416126158804,   // 8.5
    0.009255462182712733,   // 9
    0.008768700134139386,   // 9.5
    0.00833056343336287,    // 10
    0.00793411456431402,    // 10.5
    0.007573675487951841,   // 11
    0.007244554301320383,   // 11.5
    0.00694284010720953,    // 12
    0.006665247032707682,   // 12.5
    0.006408994188004207,   // 13
    0.006171712263039458,   // 13.5
    0.0059513701127588475,  // 14
    0.0057462165130101155,  // 14.5
    0.005554733551962801,   // 15
};

template <class T>
struct StirlingTable {
    std::array<T, 31> v;
    constexpr StirlingTable() : v() {
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<T>(kStirlingHalves[i]);
    }
};
constexpr StirlingTable<float> kStirlingHalvesF;

template <class T>
T stirling(T n, const std::array<T, 31>& halves) {
    const T s0 = T(1) / 12, s1 = T(1) / 360, s2 = T(1) / 1260, s3 = T(1) / 1680, s4 = T(1) / 1188;
    if (n <= 15) {
        T twice = n + n;
        if (twice >= 0 && twice == std::floor(twice)) return halves[static_cast<size_t>(twice)];
        // Negative n gives NaN through the logarithm.
        return lgammaSafe(n + 1) - (n + T(0.5)) * std::log(n) + n - static_cast<T>(kLnSqrt2Pi);
    }
    T m = n * n;
    if (n > 500) return (s0 - s1 / m) / n;
    if (n > 80) return (s0 - (s1 - s2 / m) / m) / n;
    if (n > 35) return (s0 - (s1 - (s2 - s3 / m) / m) / m) / n;
    return (s0 - (s1 - (s2 - (s3 - s4 / m) / m) / m) / m) / n;
}

template <class T>
T deviance(T x, T np) {
    T diff = x - np;
    if (std::fabs(diff) < T(0.1) * (x + np)) {
        T v = diff / (x + np);
        T s = diff * v;
        // In float only zero is below the smallest normal double.
        if (std::fabs(static_cast<double>(s)) < DBL_MIN) return s;
        T e = 2 * x * v;
        T v2 = v * v;
        for (int k = 3; k <= 1999; k += 2) {
            e *= v2;
            T next = s + e / static_cast<T>(k);
            if (next == s) return next;
            s = next;
        }
    }
    return std::fma(x, std::log(x / np), np) - x;
}

// Natural log of the density, in the precision of T for the δ and deviance
// terms; the final combination is in double.
template <class T>
double logDensity(T x, T n, T p, T q, const std::array<T, 31>& halves) {
    const double inf = std::numeric_limits<double>::infinity();
    // Limits the saddle-point form does not cover.
    if (p == 0) return x == 0 ? 0.0 : -inf;
    if (q == 0) return x == n ? 0.0 : -inf;
    if (!(x >= 0 && x <= n)) return std::isnan(x) || std::isnan(n) ? x + n : -inf;
    if (x == 0) {
        if (n == 0) return 0.0;
        return p < T(0.1) ? -deviance(n, n * q) - n * p : n * std::log(q);
    }
    if (x == n) return q < T(0.1) ? -deviance(n, n * p) - n * q : n * std::log(p);
    T lc = stirling(n, halves) - stirling(x, halves) - stirling(T(n - x), halves) - deviance(x, n * p) -
           deviance(T(n - x), n * q);
    double xd = x, nd = n;
    double lf = kLn2Pi + std::log(xd) + std::log1p(-xd / nd);
    return static_cast<double>(lc) - 0.5 * lf;
}

}  // namespace

double stirlingError(double n) { return stirling(n, kStirlingHalves); }
float stirlingErrorF(float n) { return stirling(n, kStirlingHalvesF.v); }

double binomialDeviance(double x, double np) { return deviance(x, np); }
float binomialDevianceF(float x, float np) { return deviance(x, np); }

double binomialDensity(bool logResult, double x, double n, double p, double q) {
    double lv = logDensity(x, n, p, q, kStirlingHalves);
    return logResult ? lv : std::exp(lv);
}

float binomialDensityF(bool logResult, float x, float n, float p, float q) {
    double lv = logDensity(x, n, p, q, kStirlingHalvesF.v);
    return static_cast<float>(logResult ? lv : std::exp(lv));
}

double Table2x2::hypergeomProb(bool logResult) const {
    int r1 = a + b, r2 = c + d, c1 = a + c, c2 = b + d;
    if (r1 == 0 || c1 == 0 || r2 == 0 || c2 == 0) return logResult ? 0.0 : 1.0;
    double total = static_cast<double>(r1) + r2;
    double p = c1 / total, q = 1 - p;
    // The powers of p and q cancel: the result is C(r1, a)·C(r2, c)/C(N, c1).
    // The log form adds log densities directly, so it never underflows.
    if (logResult)
        return binomialDensity(true, a, r1, p, q) + binomialDensity(true, c, r2, p, q) -
               binomialDensity(true, c1, total, p, q);
    return binomialDensity(false, a, r1, p, q) * binomialDensity(false, c, r2, p, q) /
           binomialDensity(false, c1, total, p, q);
}

float Table2x2::hypergeomProbF(bool logResult) const {
    int r1 = a + b, r2 = c + d, c1 = a + c, c2 = b + d;
    if (r1 == 0 || c1 == 0 || r2 == 0 || c2 == 0) return logResult ? 0.0f : 1.0f;
    float total = static_cast<float>(r1 + r2);
    float p = static_cast<float>(c1) / total, q = 1 - p;
    auto fa = static_cast<float>(a), fc = static_cast<float>(c);
    auto fr1 = static_cast<float>(r1), fr2 = static_cast<float>(r2), fc1 = static_cast<float>(c1);
    if (logResult)
        return binomialDensityF(true, fa, fr1, p, q) + binomialDensityF(true, fc, fr2, p, q) -
               binomialDensityF(true, fc1, total, p, q);
    return binomialDensityF(false, fa, fr1, p, q) * binomialDensityF(false, fc, fr2, p, q) /
           binomialDensityF(false, fc1, total, p, q);
}

namespace {

constexpr int kExactMax = 9;
constexpr int kExactPositions = 2 * kExactMax;
// Largest doubled rank sum of sample 1: 9 positions of doubled rank <= 36.
constexpr int kExactSumLimit = kExactMax * 2 * kExactPositions + 1;

// Mid-p z-score from the exact distribution of the rank sum. Counting
// subsets by their doubled rank sum gives the same histogram as walking all
// C(N, n1) arrangements, at a fraction of the cost.
double exactZ(int n1, const RankSumTieGroup* groups, size_t groupCount) {
    std::array<int, kExactPositions> rank{};
    int position = 0;
    long observed = 0;
    for (size_t g = 0; g < groupCount; ++g) {
        int t = groups[g].first + groups[g].second;
        int doubled = 2 * position + t + 1;
        observed += static_cast<long>(groups[g].first) * doubled;
        for (int i = 0; i < t; ++i) rank[position++] = doubled;
    }
    // ways[k][s]: subsets of k positions seen so far with doubled rank sum s.
    std::array<std::array<uint32_t, kExactSumLimit>, kExactMax + 1> ways{};
    ways[0][0] = 1;
    int reach = 0;
    for (int i = 0; i < position; ++i) {
        int r = rank[i];
        reach += r;
        for (int k = std::min(i + 1, n1); k >= 1; --k)
            for (int s = std::min(reach, kExactSumLimit - 1); s >= r; --s) ways[k][s] += ways[k - 1][s - r];
    }
    uint64_t below = 0, equal = 0, total = 0;
    for (int s = 0; s < kExactSumLimit; ++s) {
        uint64_t w = ways[n1][s];
        total += w;
        if (s < observed) below += w;
        if (s == observed) equal += w;
    }
    double y = static_cast<double>(2 * below + equal) / static_cast<double>(total);
    return -std::sqrt(2.0) * erfcInverse(y);
}

}  // namespace

double RankSumSettings::rankSumTest(int n1, int n2, const RankSumTieGroup* groups, size_t groupCount) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (n1 <= 0 || n2 <= 0) return nan;
    // Groups that do not add up to the sample sizes would misplace ranks
    // (and overrun the exact path's arrays): refuse them.
    int64_t sum1 = 0, sum2 = 0;
    for (size_t g = 0; g < groupCount; ++g) {
        if (groups[g].first < 0 || groups[g].second < 0) return nan;
        sum1 += groups[g].first;
        sum2 += groups[g].second;
    }
    if (sum1 != n1 || sum2 != n2) return nan;
    if (n1 <= kExactMax && n2 <= kExactMax) return exactZ(n1, groups, groupCount);

    int64_t w = 0, ties = 0, before = 0;
    for (size_t g = 0; g < groupCount; ++g) {
        int64_t t = static_cast<int64_t>(groups[g].first) + groups[g].second;
        w += groups[g].first * (2 * before + t + 1);
        ties += t * (t * t - 1);
        before += t;
    }
    const int64_t a = n1, b = n2, total = a + b;
    w -= a * (a + 1);
    if (ties == total * (total * total - 1)) return 0.0;
    int64_t centred = w - a * b;
    int step = alternative > 0 ? 1 : alternative < 0 ? -1 : (centred > 0) - (centred < 0);
    double nd = static_cast<double>(total);
    double variance =
        static_cast<double>(a * b) * (nd + 1) * (1 - static_cast<double>(ties) / (nd * nd * nd - nd)) / 3;
    return static_cast<double>(centred - step) / std::sqrt(variance);
}
