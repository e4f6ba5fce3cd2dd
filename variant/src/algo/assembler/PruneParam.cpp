// The k-mer size and prune-factor model of the multi-k-mer assembler.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "algo/assembler/KmerSizes.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"

namespace {

// log10 P(X < c) for X ~ Bin(n, 10^log10p), summed upwards from X = 0.
double log10Below(int n, int c, double log10p) {
    double s = log10BinomialProb(n, 0, log10p);
    for (int i = 1; i < c; ++i) s = approxLog10Sum(s, log10BinomialProb(n, i, log10p));
    return s;
}

// The smallest count whose cumulative probability reaches the missing rate
// (at most nEff), or 0 when X = 0 alone does.
int modelCount(int nEff, double log10p, double log10MissingRate) {
    // Adds terms until P(X <= i) reaches the rate. With nEff = 10, a success probability of 0.5
    // and a rate of 0.05 the sums run 0.001, 0.011, 0.055, so the result is 2.
    double s = log10BinomialProb(nEff, 0, log10p);
    if (s >= log10MissingRate) return 0;
    int i = 1;
    for (;; ++i) {
        s = approxLog10Sum(s, log10BinomialProb(nEff, i, log10p));
        if (s >= log10MissingRate || i + 1 > nEff) break;
    }
    return i;
}

std::string num(double v) {
    char b[64];
    snprintf(b, sizeof b, "%g", v);
    return b;
}

}  // namespace

void initPruneParam(int k, int pf, MultiKmerAssembler::PruneParam& param, int avgBQ, double af,
                    double missingRate, double readLen) {
    const std::string what = "prune parameters: ";
    try {
        checkKmerBelowReadLength(k, readLen);
    } catch (const InvalidArgument& e) {
        throw InvalidArgument(what + e.what());
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(af > 0 && af <= 1))
        throw InvalidArgument(what + "allele fraction " + num(af) + " must be above 0 and at most 1");
    // If 1 - rate rounded to 1, the zMissing loop below would never end, because the normal
    // distribution function does not exceed 1.
    if (!(missingRate > 0 && missingRate < 1) || !(1.0 - missingRate < 1.0))
        throw InvalidArgument(what + "missing rate " + num(missingRate) +
                              " must be above 0, below 1 and large enough that 1 - rate is below 1");
    param.af = af;
    param.missingRate = missingRate;
    param.log10MissingRate = std::log10(missingRate);
    param.avgBQ = avgBQ;
    param.log10ErrorRate = -avgBQ / 10.0;
    param.errorRate = std::pow(10.0, -avgBQ / 10.0);
    const double p = std::log10((readLen - k) * af / readLen);
    int n = std::max(pf, 10);
    // Depth grows until fewer than pf supporting reads is rarer than the missing rate. With
    // readLen = 100, k = 50, af = 1, pf = 2 and a rate of 0.01, depth 10 gives 0.0107 and depth 15
    // gives 0.0005, so minDepth is 15.
    while (!(log10Below(n, pf, p) < param.log10MissingRate)) {
        // Throws before n += 5 could overflow; the fields set above have already been written by
        // then.
        if (n > std::numeric_limits<int>::max() - 5)
            throw InvalidArgument(what + "no read depth reaches the missing rate " + num(missingRate));
        n += 5;
    }
    param.minDepth = n;
    // The search starts at 3, which already covers rates above about 0.00135; a rate of 0.001 ends
    // at 3.2.
    double z = 3.0;
    while (!(0.5 * std::erfc(-z / std::sqrt(2.0)) > 1.0 - missingRate)) z += 0.2;
    param.zMissing = z;
}

void MultiKmerAssembler::setParam(const PruneParam& param, int depth, int maxInitHaps) {
    pruneParam = param;
    dp = depth;
    maxInitHapCnt = maxInitHaps;
}

double MultiKmerAssembler::missProbability(int n, int readLen, int count, int k,
                                           const GRAPH::ReadSequenceList& list) const {
    const PruneParam& m = pruneParam;
    double p = std::log10(m.af * std::pow(1.0 - m.errorRate, k));
    // Mode 2 leaves out the chance that the k-mer fits at a read position. When k is not below
    // readLen, 1e-10 avoids the logarithm of zero or a negative number.
    if (estimateMode != 2) p += k < readLen ? std::log10(double(readLen - k) / readLen) : std::log10(1e-10);
    const double nEff = n * (1.0 - list.lengthCdf(size_t(std::max(k, 0))));
    // The result is a log10, so 0 means a certain miss: too few reads are left to reach count.
    if (nEff < count) return 0;
    return log10Below(int(nEff), count, p);
}

void MultiKmerAssembler::estimateParameter(int readLen) {
    const PruneParam& m = pruneParam;
    const double L = readLen;
    // Each pass tests the next size, k + 5, and keeps it only if the miss probability stays within
    // the rate. Returning early leaves pruneFactor as it was; it is reconsidered only once the
    // size reaches 0.6 of the read length.
    while (minKmerSize < 0.6 * L) {
        const int k = minKmerSize;
        const double p = std::log10((L - (k + 5)) * m.af / L);
        if (log10Below(dp, pruneFactor, p) > m.log10MissingRate) return;
        minKmerSize = k + 5;
    }
    const double q = (L - minKmerSize) * m.af / L;
    const double lambda = dp * q;
    int count = 0;
    if (lambda < 100) {
        // Poisson tail with exp(-lambda) moved to the other side, so the bare series is summed.
        // With lambda = 10 and a rate of 0.001, t is about 22 and the sums 1, 11, 61 give count 2.
        const double t = m.missingRate / std::exp(-lambda);
        if (t > 1) {
            double term = 1, sum = 1;
            for (int i = 1;; ++i) {
                term = term * lambda / i;
                sum += term;
                count = i;
                if (sum >= t) break;
            }
        }
    } else {
        // Normal approximation for large means: lambda = 100, q = 0.2 and zMissing = 3.2 give 100
        // - 3.2 * 8.94, cut to 71.
        count = int(lambda - m.zMissing * std::sqrt(lambda * (1 - q)));
    }
    // The cap applies to the new count only, so pruneFactor never goes down here.
    pruneFactor = std::max(pruneFactor, std::min(maxPruneFactor, count));
}

void MultiKmerAssembler::estimateKmerSizeAndPruneFactor(int n, int readLen, int kMax, int& k, int& pf,
                                                        const GRAPH::ReadSequenceList& list) const {
    const PruneParam& m = pruneParam;
    const int k0 = k;
    double p = std::log10(m.af * std::pow(1.0 - m.errorRate, k0));
    if (estimateMode != 2) p += k0 < readLen ? std::log10(double(readLen - k0) / readLen) : std::log10(1e-10);
    const int nEff = int(n * (1.0 - list.lengthCdf(size_t(std::max(k0, 0)))));
    int c = nEff <= 0 ? 1 : modelCount(nEff, p, m.log10MissingRate);
    if (c == 0) c = 1;
    // The incoming pf is a ceiling. It is settled at the starting size first, because the search
    // for k needs the final count.
    pf = std::min(pf, c);
    k = largestKmerSize(n, readLen, k0, kMax, pf, list);
}

int MultiKmerAssembler::largestKmerSize(int n, int readLen, int kStart, int kMax, int count,
                                        const GRAPH::ReadSequenceList& list) const {
    int k = kStart;
    while (k + 5 <= kMax) {
        const double miss = n < count ? 0.0 : missProbability(n, readLen, count, k + 5, list);
        // Stops at the first size that fails, without trying larger ones; the negated test also
        // stops on NaN.
        if (!(miss <= pruneParam.log10MissingRate)) break;
        k += 5;
    }
    return k;
}

int MultiKmerAssembler::PruneParam::pruneFactorFor(int n, int k, const GRAPH::ReadSequenceList& list) const {
    const double L = list.count ? double(list.totalBases) / list.count : 0.0;
    double p = std::log10(af * std::pow(1.0 - errorRate, k));
    // An empty list makes L zero, so the 1e-10 branch is taken and nothing is divided by L.
    p += k < L ? std::log10((L - k) / L) : std::log10(1e-10);
    const int nEff = int(n * (1.0 - list.lengthCdf(size_t(std::max(k, 0)))));
    if (nEff <= 0) return 0;
    return modelCount(nEff, p, log10MissingRate);
}

bool MultiKmerAssembler::PruneParam::isLowFraction(int n, int x, int c) const {
    // The zero test comes first to keep x / n defined.
    if (n == 0 || double(x) / n >= af) return false;
    const double N = double(n) * (c + 1);
    return (N * af - x) / std::sqrt(N * af * (1 - af)) > zThreshold;
}

void MultiKmerAssembler::printParamTable(int dpStart, int dpEnd, int kStart, int kMax, int pfMax) const {
    const GRAPH::ReadSequenceList list(kStart, 6);
    const PruneParam& m = pruneParam;
    fprintf(stderr, "Af %f AvgBQ %d MissingRate %f\n", m.af, m.avgBQ, m.missingRate);
    fputs("Dp", stderr);
    for (int pf = 1; pf <= pfMax; ++pf) fprintf(stderr, "\tPf=%d", pf);
    fputs("\tpf,K\n", stderr);
    for (int depth = dpStart; depth <= dpEnd; ++depth) {
        fprintf(stderr, "%d", depth);
        for (int pf = 1; pf <= pfMax; ++pf)
            fprintf(stderr, "\t%d", largestKmerSize(depth, kMax, kStart, kMax, pf, list));
        // Both are reset for each depth because the call below overwrites them, and pfMax serves
        // as its ceiling.
        int k = kStart, pf = pfMax;
        estimateKmerSizeAndPruneFactor(depth, kMax, kMax, k, pf, list);
        fprintf(stderr, "\t%d,%d\n", pf, k);
    }
}
