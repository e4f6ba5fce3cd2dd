// Exact small-sample statistics: an accurate binomial density (saddle-point
// form from the Stirling-series error and the binomial deviance), the
// probability of a 2x2 table given its margins (the term of Fisher's exact
// test), and the Wilcoxon-Mann-Whitney rank-sum test as a z-score, exact
// when both samples are small. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

// ln Γ(n + 1) − (n + ½)·ln n + n − ln √(2π).
double stirlingError(double n);
float stirlingErrorF(float n);

// x·ln(x/np) + np − x, accurate when x is close to np.
double binomialDeviance(double x, double np);
float binomialDevianceF(float x, float np);

// Probability of x successes in n trials with success probability p and
// q = 1 − p (both supplied); its natural logarithm when logResult is set.
// p = 0, q = 0, x outside [0, n] and n = 0 give the exact limits.
double binomialDensity(bool logResult, double x, double n, double p, double q);
float binomialDensityF(bool logResult, float x, float n, float p, float q);

// Rows (a, b) and (c, d); columns (a, c) and (b, d).
struct Table2x2 {
    int a = 0, b = 0, c = 0, d = 0;

    // Probability of the table among all tables with its margins (natural
    // logarithm when logResult is set); 1 when a row or column sum is 0.
    // Counts must not be negative.
    double hypergeomProb(bool logResult) const;
    float hypergeomProbF(bool logResult) const;
};

// One distinct value of a rank-sum input: how many members of sample 1
// (first) and of sample 2 (second) hold it.
using RankSumTieGroup = std::pair<int, int>;

struct RankSumSettings {
    // 0 two-sided; > 0 sample 1 holds the larger values; < 0 the opposite.
    int alternative = 0;

    // z-score of sample 1 (n1 values) against sample 2 (n2 values), given
    // their tie groups in ascending order of value. Exact (mid-p) when both
    // samples hold at most 9 values, else the tie-corrected normal
    // approximation with a continuity step. NaN when a sample is empty or the
    // groups do not add up to n1 and n2; 0 when every value ties.
    double rankSumTest(int n1, int n2, const RankSumTieGroup* groups, size_t groupCount) const;
    double rankSumTest(int n1, int n2, const std::vector<RankSumTieGroup>& groups) const {
        return rankSumTest(n1, n2, groups.data(), groups.size());
    }
};
