/*
 * Estimates heterozygous SNP sensitivity by simulation. It scales the quality distribution to
 * weights, draws running quality sums for each sample, turns them into detection fractions per
 * read count and depth, and averages these with binomial and depth probabilities. Depths past the
 * first 1001 entries are ignored, and an empty or all-zero input gives 0.
 */
#include "algo/metrics/HetSensitivity.h"

#include <algorithm>
#include <cmath>

namespace {

// The state of java.util.Random seeded with 51.
const uint64_t kSamplerState = 0x5DEECE65EULL;
const int kMaxAttempts = 600;
const size_t kMaxDepth = 1001;
const double kLog10Of2 = 0.3010299956639812;

}  // namespace

size_t drawWeightedIndex(const std::vector<double>& weights, JavaUtil::Random& rng) {
    const double n = double(weights.size());
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        double x, u;
        rng.nextTwoDoubles(x, u);
        const size_t i = size_t(x * n);
        if (weights[i] > u) return i;
    }
    return 0;
}

double computeHetSensitivity(const std::vector<double>& quality, const std::vector<double>& depth,
                             int32_t sampleSize, double threshold) {
    const size_t D = std::min(depth.size(), kMaxDepth);
    if (D == 0 || quality.empty()) return 0;
    double maxWeight = 0;
    for (double q : quality) maxWeight = std::max(maxWeight, q);
    if (!(maxWeight > 0)) return 0;
    std::vector<double> weights(quality.size());
    // Scaling by the maximum gives the likeliest quality weight 1, which keeps rejections few.
    for (size_t i = 0; i < quality.size(); ++i) weights[i] = quality[i] / maxWeight;

    const size_t N = sampleSize > 0 ? size_t(sampleSize) : 0;
    // sums[d * N + s]: the sum of d drawn qualities in sample s.
    std::vector<int32_t> sums(D * N);
    JavaUtil::Random rng;
    rng.setState(kSamplerState);
    for (size_t s = 0; s < N; ++s) {
        int32_t total = 0;
        for (size_t d = 0; d < D; ++d) {
            // Stored before the draw, so row d holds the sum of exactly d qualities and row 0 is
            // zero.
            sums[d * N + s] = total;
            total += int32_t(drawWeightedIndex(weights, rng));
        }
    }

    std::vector<double> thresholds(D);
    // The score needed rises with depth: for threshold 3 and depth 10 it is 10 * (3.0103 + 3),
    // about 60.1.
    for (size_t k = 0; k < D; ++k) thresholds[k] = 10 * std::fma(double(k), kLog10Of2, threshold);

    // detected[m * D + p]: the fraction of m-quality sums reaching the
    // threshold of depth p.
    std::vector<double> detected(D * D, 0.0);
    if (N > 0) {
        for (size_t d = 0; d < D; ++d) {
            int32_t* list = sums.data() + d * N;
            // Sorted sums and rising thresholds let j move forward without restarting for each
            // depth.
            std::sort(list, list + N);
            size_t j = 0;
            for (size_t k = 0; k < D; ++k) {
                while (j < N && thresholds[k] > double(list[j])) ++j;
                if (j == N) break;
                detected[d * D + k] = double(N - j) / double(N);
            }
        }
    }

    double result = 0;
    std::vector<double> row{1.0}, next;
    for (size_t p = 0; p < D; ++p) {
        if (p > 0) {
            // Binomial probabilities of m alternate reads out of p at one half.
            next.assign(p + 1, 0.0);
            next[0] = next[p] = std::ldexp(1.0, -int(p));
            // Derived from the row for p - 1: for p = 2 and m = 1, 2 * 0.5 / 1 * 0.5 gives 0.5.
            for (size_t m = 1; m < p; ++m) next[m] = double(p) * 0.5 / double(m) * row[m - 1];
            row.swap(next);
        }
        for (size_t m = 0; m <= p; ++m) result = std::fma(depth[p] * row[m], detected[m * D + p], result);
    }
    return result;
}
