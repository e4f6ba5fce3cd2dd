/*
 * Turns read depths into detection probabilities in two steps: find the smallest read count whose
 * LOD reaches the threshold, then sum the binomial tail from that count upward. The count just
 * below contributes a part of its probability, set by where the threshold falls between the two
 * LODs. The three classes store their parameters and tabulate small depths in init, which must
 * come before any query; deeper queries repeat the same calculation from the stored parameters.
 */
#include "algo/onco/stats/PowerCalculator.h"

#include <algorithm>
#include <cmath>

#include "base/math/LogMath.h"

namespace {

// Binom(k; n, p) in linear scale. p = 0 and p = 1 are exact: the log form
// would multiply 0 by -inf there.
double binomialProb(int n, int k, double log10p) {
    if (log10p == -INFINITY) return k == 0 ? 1.0 : 0.0;
    if (log10p >= 0) return k == n ? 1.0 : 0.0;
    return std::pow(10.0, log10BinomialProb(n, k, log10p));
}

// Sum over i = m..n of Binom(i; n, P), plus frac Binom(m - 1; n, P) when m > 0.
double detectionPower(int n, int m, double frac, double P) {
    // A negative m means that no count reaches the threshold, so frac carries no meaning here.
    if (m < 0) return 0;
    const double lp = std::log10(P);
    double s = 0;
    for (int i = m; i <= n; ++i) s += binomialProb(n, i, lp);
    if (m > 0) s += frac * binomialProb(n, m - 1, lp);
    return s;
}

}  // namespace

double normalPower(int n, double e, double L) {
    const double lRef = std::log10(1 - e), lErr = std::log10(e), lHalf = std::log10(0.5);
    // LOD of i reference reads and n - i errors against a half-and-half mixture. With e = 0.001
    // and L = 2.2, seven clean reads reach about 2.10 and give power 0, while eight reach about
    // 2.40, so m = 8.
    auto lod = [&](int i) { return i * lRef + (n - i) * lErr - n * lHalf; };
    int m = -1;
    for (int i = 0; i <= n; ++i)
        if (lod(i) >= L) {
            m = i;
            break;
        }
    if (m < 0) return 0;
    const double le = std::log10(e);
    double s = 0;
    // j reference reads are the same event as n - j errors, hence the binomial in e.
    for (int j = m; j <= n; ++j) s += binomialProb(n, n - j, le);
    if (m > 0) s += (1 - (L - lod(m - 1)) / (lod(m) - lod(m - 1))) * binomialProb(n, n - m + 1, le);
    return s;
}

int minAltCountForLod(int n, double e, double f, double L, double& frac) {
    if (n <= 0) return -1;
    auto pr = [e](double x) { return (1 - x) * (1 - e) + x * e; };
    auto pa = [e](double x) { return x * (1 - e) + (1 - x) * e; };
    double previous = 0;  // LOD(-1)
    for (int i = 0; i <= n; ++i) {
        // g is the observed fraction and g0 caps it at f, so the LOD is exactly 0 until the count
        // exceeds the contamination fraction.
        const double g = double(i) / n, g0 = std::min(g, f);
        const double lod = (n - i) * std::log10(pr(g)) + i * std::log10(pa(g)) - (n - i) * std::log10(pr(g0)) -
                           i * std::log10(pa(g0));
        if (lod >= L) {
            // With n = 10, e = 0.001, f = 0 and L = 2, LOD(1) is about 1.59 and LOD(2) about 3.83,
            // so m = 2 and frac is about 0.82.
            frac = 1 - (L - previous) / (lod - previous);
            return i;
        }
        previous = lod;
    }
    return -1;
}

void NormalPowerTable::init(int count, double e, double L) {
    e_ = e;
    L_ = L;
    ensureLog10Tables(count + 1);
    power_.resize(size_t(std::max(count, 0)));
    for (int n = 0; n < count; ++n) power_[n] = normalPower(n, e, L);
}

double NormalPowerTable::getPower(int n) const {
    if (n >= 0 && size_t(n) < power_.size()) return power_[n];
    return normalPower(n, e_, L_);
}

void TumorPowerCalculator::init(int count, double e, double f, double L, double p, double factor) {
    e_ = e;
    f_ = f;
    L_ = L;
    p_ = p;
    // Only whether factor is zero matters; its size does not scale the term, unlike k in
    // PowerCalculator.
    errorTerm_ = factor != 0;
    ensureLog10Tables(count + 1);
    power_.resize(size_t(std::max(count, 0)));
    // compute reads the members, so they must be set before this loop.
    for (int n = 0; n < count; ++n) power_[n] = compute(n);
}

double TumorPowerCalculator::compute(int n) const {
    double frac = 0;
    const int m = minAltCountForLod(n, e_, f_, L_, frac);
    const double P = p_ * (1 - e_) + (errorTerm_ ? 1.0 : 0.0) * (1 - p_) * e_;
    return detectionPower(n, m, frac, P);
}

double TumorPowerCalculator::getPower(int n) const {
    if (n >= 0 && size_t(n) < power_.size()) return power_[n];
    return compute(n);
}

void PowerCalculator::init(int count, double e, double f, double L, double k) {
    e_ = e;
    f_ = f;
    L_ = L;
    k_ = k;
    ensureLog10Tables(count + 1);
    if (count < 0) count = 0;
    // An entry without a qualifying count keeps its earlier fraction (0 when
    // new); it is never read, since such a depth has power 0.
    minCount_.resize(size_t(count));
    frac_.resize(size_t(count), 0.0);
    // Thresholds are stored rather than powers, because they do not depend on x, which changes
    // from call to call.
    for (int n = 0; n < count; ++n) minCount_[n] = minAltCountForLod(n, e, f, L, frac_[n]);
}

double PowerCalculator::calcPower(int n, double x) const {
    int m;
    double frac = 0;
    if (n >= 0 && size_t(n) < minCount_.size()) {
        m = minCount_[n];
        frac = frac_[n];
    } else {
        m = minAltCountForLod(n, e_, f_, L_, frac);
    }
    return detectionPower(n, m, frac, x * (1 - e_) + (1 - x) * e_ * k_);
}
