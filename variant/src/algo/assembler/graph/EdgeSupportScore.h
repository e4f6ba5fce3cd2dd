// How strongly the reads support an edge of an assembly graph against its
// sibling edges: the digamma-based log10 score used to prune error branches,
// and the rounding of an error rate to a whole Phred value done before it.
#pragma once

namespace GRAPH {

// ψ(x) for x > 0 (asserts "x > 0."): the asymptotic series from 49 upwards,
// reached one unit at a time, and −γ − 1/x for x ≤ 1e-5. The score is
// defined on this form; base/SpecialFunctions' DPSI is the general ψ.
double digamma(double x);

// log10 support of an edge that own reads take while others reads take its
// sibling edges, under a per-base error rate p (0 < p < 1; counts >= 0, a
// negative count fails digamma's assertion). Larger is stronger support.
// p = 0 gives +inf for own > 0 and NaN for own = 0.
double edgeSupportScore(int others, int own, double p);

// What rounding an error rate to a whole Phred value gave.
enum class PhredRateKind {
    Rounded,   // phred >= 1 and p = 10^(-phred/10), usable by the score
    Zero,      // the rate is 0: no Phred value; p = 0
    Unusable,  // NaN, negative, infinite, or rounds to p >= 1 (phred <= 0),
               // where every score would be NaN; p is NaN
};

struct PhredRate {
    PhredRateKind kind = PhredRateKind::Unusable;
    int phred = 0;  // meaningful only when Rounded
    double p = 0;

    bool operator==(const PhredRate& o) const;
};

// Rounds rate to the nearest whole Phred value, Q = floor(0.5 - 10 log10(rate)),
// and back to p = 10^(-Q/10). Rates without a usable Phred value are reported
// by kind rather than converted: the caller chooses what to do with them.
[[nodiscard]] PhredRate roundErrorRateToPhred(double rate);

}  // namespace GRAPH
