#include "algo/assembler/graph/EdgeSupportScore.h"

#include <cassert>
#include <cmath>
#include <limits>

namespace GRAPH {

double digamma(double x) {
    assert(x > 0.);
    if (x <= 1e-5) return -0.5772156649015329 - 1 / x;
    if (x >= 49) {
        const double e = 1 / (x * x);
        return std::log(x) - 0.5 / x - e * (1.0 / 12 - e * (1.0 / 120 - e / 252));
    }
    // At most 49 levels deep; the sum is taken in this order on purpose.
    return digamma(x + 1) - 1 / x;
}

double edgeSupportScore(int others, int own, double p) {
    const double a = double(others) + 1, b = double(own) + 1;
    const double f = std::exp(digamma(a) - digamma(b));
    const double q = (1 - p) / (1 - (1 - f) * p);
    const double r = q * (1 - q);
    const double lnBeta = std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
    // Rational approximation of the entropy -q ln q - (1 - q) ln(1 - q).
    const double h = r * (33 * r + 11) / (20 * r + 2);
    const double ownD = own;
    return (lnBeta + ownD * q * (std::log1p(-p) - std::log(p)) + ownD * h) * 0.4342944819032518;
}

bool PhredRate::operator==(const PhredRate& o) const {
    if (kind != o.kind) return false;
    if (kind == PhredRateKind::Rounded) return phred == o.phred && p == o.p;
    return true;
}

PhredRate roundErrorRateToPhred(double rate) {
    PhredRate out;
    if (rate == 0) {
        out.kind = PhredRateKind::Zero;
        out.p = 0;
        return out;
    }
    out.p = std::numeric_limits<double>::quiet_NaN();
    // NaN and negative rates have no logarithm; +inf gives -inf.
    if (!(rate > 0) || std::isinf(rate)) return out;
    // Finite: the smallest positive double gives 3233.
    const double q = std::floor(0.5 - 10 * std::log10(rate));
    // Q <= 0 means p >= 1: ln(1 - p) is -inf or NaN and no score is a number.
    if (q < 1) return out;
    out.kind = PhredRateKind::Rounded;
    out.phred = int(q);
    out.p = std::exp(-out.phred * 2.302585092994046 * 0.1);
    return out;
}

}  // namespace GRAPH
