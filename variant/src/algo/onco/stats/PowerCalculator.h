// Detection power of the somatic callers: the probability that a normal
// sample of n reference reads reaches the normal LOD, and the probability
// that an allele at a given fraction reaches the tumor LOD against the
// contamination fraction, one read short of the threshold credited by an
// interpolation fraction. Depths below the table size are precomputed once;
// larger depths are computed on demand. Read-only after init, so shared by
// every engine without locks.
#pragma once

#include <vector>

// Power of a homozygous-reference normal with n reads to reach LOD L at
// error rate e; 0 when no read count reaches L (n = 0 included).
double normalPower(int n, double e, double L);

// The smallest alternate count m of n reads whose LOD reaches L against
// contamination fraction f (error rate e), or -1 when none does (always for
// n = 0). When m >= 0, frac receives the interpolation fraction
// 1 - (L - LOD(m - 1)) / (LOD(m) - LOD(m - 1)), LOD(-1) taken as 0; otherwise
// frac is left alone.
int minAltCountForLod(int n, double e, double f, double L, double& frac);

class NormalPowerTable {
public:
    void init(int count, double e, double L);
    double getPower(int n) const;

private:
    double e_ = 0, L_ = 0;
    std::vector<double> power_;
};

class TumorPowerCalculator {
public:
    // p: allele fraction of the somatic allele; factor != 0 adds the error
    // term (1 - p) e to the alternate probability.
    void init(int count, double e, double f, double L, double p, double factor);
    double getPower(int n) const;

private:
    double compute(int n) const;

    double e_ = 0, f_ = 0, L_ = 0, p_ = 0;
    bool errorTerm_ = false;
    std::vector<double> power_;
};

class PowerCalculator {
public:
    // k scales the error term of the alternate probability (0: none).
    void init(int count, double e, double f, double L, double k);
    // Probability of detecting an allele of fraction x with n reads.
    double calcPower(int n, double x) const;

private:
    double e_ = 0, f_ = 0, L_ = 0, k_ = 0;
    std::vector<int> minCount_;
    std::vector<double> frac_;
};
