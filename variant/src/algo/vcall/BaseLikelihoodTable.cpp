#include "algo/vcall/BaseLikelihoodTable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "algo/vcall/genotype/GenotypeIndex.h"
#include "base/math/AlignedDoubles.h"
#include "base/math/LogMath.h"
#include "base/Profile.h"

namespace {

struct BaseCodes {
    uint8_t v[256];
    constexpr BaseCodes() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 4;
        v['A'] = 0;
        v['C'] = 1;
        v['G'] = 2;
        v['T'] = 3;
    }
};
constexpr BaseCodes kCodes;

// log10 P(observed c | true X) for quality q.
double observationTerm(int q, int c, int x) {
    if (c == x) return std::log10(1 - std::pow(10.0, -q / 10.0));
    return -q / 10.0 - std::log10(3.0);
}

// log10 P(true X | allele W): the diploid model allows a small mutation
// rate; every other ploidy takes the allele as certain.
double trueBaseTerm(int ploidy, int x, int w) {
    if (ploidy == 2) return x == w ? std::log10(1 - 1e-4) : std::log10(1e-4 / 3);
    return x == w ? 0.0 : -INFINITY;
}

// One genotype vector from the per-allele likelihoods L(W).
void fillVector(double* out, const double L[4], const std::vector<std::array<int, 4>>& genotypeCounts,
                double log10Ploidy) {
    for (size_t g = 0; g < genotypeCounts.size(); ++g) {
        const auto& n = genotypeCounts[g];
        double s = 0;
        for (int w = 0; w < 4; ++w) s = std::fma(double(n[size_t(w)]), L[w], s);
        out[g] = std::log10(s) - log10Ploidy;
    }
}

}  // namespace

const uint8_t* const kBaseCode = kCodes.v;

size_t BaseLikelihoodTable::genotypeCount(int p) {
    return size_t(GenotypeIndex::binomial(p + 3, 3));
}

void BaseLikelihoodTable::init(int p, int minQual, int cap) {
    static ProfileCounter* counter = getProfileCounter("init_lookup");
    ProfileTimer timer(counter);
    ploidy = p;
    genotypes = int(genotypeCount(p));
    minBaseQual = minQual;
    capBaseQual = cap;
    hasPairs_ = p == 2;
    const size_t vectors = kSingleCount + (hasPairs_ ? kPairCount : 0);
    values_.reset();
    values_ = allocAlignedDoubles(vectors * size_t(genotypes), false);
    for (int q = 0; q < kQuals; ++q) pairRowReady_[size_t(q)].store(false, std::memory_order_relaxed);

    // Base counts of every genotype, in genotype order.
    counts_.clear();
    GenotypeIndex gi(4, p);
    for (; gi.index != -1; gi.next()) counts_.push_back({gi.counts[0], gi.counts[1], gi.counts[2], gi.counts[3]});
    log10Ploidy_ = log10OfInt(p);

    // Every term depends only on whether two bases agree, so each power of
    // ten is taken once per quality (pair) and reused for every base code.
    truth_[0] = trueBaseTerm(p, 1, 0);
    truth_[1] = trueBaseTerm(p, 0, 0);
    obs_.assign(size_t(kQuals), {0, 0});
    for (int q = 0; q < kQuals; ++q) obs_[size_t(q)] = {observationTerm(q, 1, 0), observationTerm(q, 0, 0)};

    double L[4];
    for (int q = 0; q < kQuals; ++q) {
        double term[2][2];  // [c == X][X == W]
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) term[a][b] = std::pow(10.0, obs_[size_t(q)][size_t(a)] + truth_[b]);
        for (int c = 0; c < 4; ++c) {
            for (int w = 0; w < 4; ++w) {
                double s = 0;
                for (int x = 0; x < 4; ++x) s += term[c == x][x == w];
                L[w] = s;
            }
            fillVector(mutableVector(size_t(q) * 4 + size_t(c)), L, counts_, log10Ploidy_);
        }
    }
}

void BaseLikelihoodTable::fillPairRow(unsigned q1) const {
    std::lock_guard<std::mutex> lock(fillLock_);
    if (pairRowReady_[q1].load(std::memory_order_relaxed)) return;  // filled while this thread waited
    double Lp[4];
    for (int q2 = 0; q2 < kQuals; ++q2) {
        double term[2][2][2];  // [X == W][c1 == X][c2 == X]
        for (int b = 0; b < 2; ++b)
            for (int a1 = 0; a1 < 2; ++a1)
                for (int a2 = 0; a2 < 2; ++a2) {
                    // a mate of quality 0 tells nothing
                    double e = truth_[b];
                    if (q1) e += obs_[q1][size_t(a1)];
                    if (q2) e += obs_[size_t(q2)][size_t(a2)];
                    term[b][a1][a2] = std::pow(10.0, e);
                }
        for (int c1 = 0; c1 < 4; ++c1) {
            for (int c2 = 0; c2 < 4; ++c2) {
                for (int w = 0; w < 4; ++w) {
                    double s = 0;
                    for (int x = 0; x < 4; ++x) s += term[x == w][c1 == x][c2 == x];
                    Lp[w] = s;
                }
                fillVector(mutableVector(kSingleCount + size_t(q1) * 4096 + size_t(q2) * 16 + size_t(c1) * 4 +
                                         size_t(c2)),
                           Lp, counts_, log10Ploidy_);
            }
        }
    }
    pairRowReady_[q1].store(true, std::memory_order_release);
}
