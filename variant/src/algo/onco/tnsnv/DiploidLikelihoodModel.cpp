/*
 * Computes how likely an observed base is under each diploid genotype, as a weighted mix of the
 * likelihoods of its two alleles. The constructor fixes the weights per reference base and
 * genotype; each observation then adds its log10 value to the running sums. The cached variant
 * runs that same path once per input in init, which must precede any lookup.
 */
#include "algo/onco/tnsnv/DiploidLikelihoodModel.h"

#include <cmath>

namespace {
constexpr double kLog10Half = -0.3010299956639812;
constexpr double kLog10Three = 0.47712125471966244;
}  // namespace

std::array<double, 4> computeBaseLikelihoods(int k, int q, double x) {
    assert(k >= 0 && k < 4);
    std::array<double, 4> out{};
    // Returning early avoids log10(0), which the match term would give at quality 0.
    if (q == 0) return out;
    const double match = std::log10(1 - std::pow(10.0, -q / 10.0));
    // The error probability is split evenly over the three other bases: quality 30 gives -3 -
    // 0.477 = -3.477.
    const double mismatch = -q / 10.0 - kLog10Three;
    if (x == 0) {
        // Only t = i is possible: the other terms vanish exactly.
        for (int i = 0; i < 4; ++i) out[i] = i == k ? match : mismatch;
        return out;
    }
    const double pMatch = std::pow(10.0, match), pMismatch = std::pow(10.0, mismatch);
    for (int i = 0; i < 4; ++i) {
        double s = 0;
        // Sums over the base t actually sequenced: allele i stays itself with 1 - x or turns into
        // each other base with x / 3.
        for (int t = 0; t < 4; ++t) s += (t == k ? pMatch : pMismatch) * (t == i ? 1 - x : x / 3);
        out[i] = std::log10(s);
    }
    return out;
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double p, double x) : x_(x) {
    const double lp = std::log10(p), lq = std::log10(1 - p);
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < kDiploidGenotypes; ++g) {
            const int a = kGenotypeAlleles[g][0], b = kGenotypeAlleles[g][1];
            if (a != b && a == r) {
                wA_[r][g] = lq;
                wB_[r][g] = lp;
            } else if (a != b && b == r) {
                wA_[r][g] = lp;
                wB_[r][g] = lq;
            } else {
                // A homozygous genotype gets its allele's likelihood back from two halves; a
                // heterozygous one without the reference is split evenly, whatever p is.
                wA_[r][g] = wB_[r][g] = kLog10Half;
            }
        }
}

void VarAlleleDiploidModel::addObservation(int ref, int base, int quality, double sums[kDiploidGenotypes]) const {
    assert(ref >= 0 && ref < 4);
    const std::array<double, 4> l = computeBaseLikelihoods(base, quality, x_);
    for (int g = 0; g < kDiploidGenotypes; ++g) {
        const int a = kGenotypeAlleles[g][0], b = kGenotypeAlleles[g][1];
        sums[g] += std::log10(std::pow(10.0, l[a] + wA_[ref][g]) + std::pow(10.0, l[b] + wB_[ref][g]));
    }
}

void VarAlleleDiploidModelWithCache::init(double p, double x) {
    const VarAlleleDiploidModel model(p, x);
    // Must start at zero, because addObservation adds to the cells rather than setting them.
    table_.assign(size_t(4) * 4 * kQuals * kDiploidGenotypes, 0.0);
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k)
            for (int q = 0; q < kQuals; ++q)
                model.addObservation(r, k, q, table_.data() + ((size_t(r) * 4 + k) * kQuals + q) * kDiploidGenotypes);
}
