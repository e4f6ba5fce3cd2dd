// Per-base genotype likelihood terms of the pileup caller: for every base
// quality and observed base the log10 probability of that observation under
// each genotype over A, C, G, T, and (diploid only) the joint term of two
// overlapping mates that observe the same position. Built once per run and
// read by every engine without locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/math/AlignedDoubles.h"

// 0..3 for "A", "C", "G", "T"; 4 for every other byte (lower case and "N"
// included).
extern const uint8_t* const kBaseCode;

class BaseLikelihoodTable {
public:
    static constexpr int kQuals = 256;
    static constexpr size_t kSingleCount = size_t(kQuals) * 4;
    static constexpr size_t kPairCount = size_t(kQuals) * kQuals * 16;

    BaseLikelihoodTable() = default;
    BaseLikelihoodTable(const BaseLikelihoodTable&) = delete;
    BaseLikelihoodTable& operator=(const BaseLikelihoodTable&) = delete;

    // Builds the table for a ploidy of at least 1; replaces an earlier one.
    // Throws std::bad_alloc when the value buffer cannot be had.
    // threadLimit: at most this many build it (the run's -t); 0: one.
    void init(int ploidy, int minBaseQual, int capBaseQual, int threadLimit = 0);

    // Number of genotypes over four bases: C(ploidy + 3, 3).
    static size_t genotypeCount(int ploidy);

    // Vector of genotypeCount doubles for quality q (0..255) and base code c
    // (0..3).
    const double* single(unsigned q, unsigned c) const { return values_.get() + (q * 4 + c) * size_t(genotypes); }
    // Diploid only: first mate (q1, c1), second mate (q2, c2).
    const double* pair(unsigned q1, unsigned q2, unsigned c1, unsigned c2) const {
        return values_.get() + (kSingleCount + q1 * 4096 + q2 * 16 + c1 * 4 + c2) * size_t(genotypes);
    }
    bool hasPairs() const { return hasPairs_; }

    int ploidy = 0;
    int genotypes = 0;
    int minBaseQual = 0;
    int capBaseQual = 0;

private:
    double* mutableVector(size_t index) { return values_.get() + index * size_t(genotypes); }

    AlignedDoubles values_;
    bool hasPairs_ = false;
};
