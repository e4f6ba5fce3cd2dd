// Per-base genotype likelihood terms of the pileup caller: for every base
// quality and observed base the log10 probability of that observation under
// each genotype over A, C, G, T, and (diploid only) the joint term of two
// overlapping mates that observe the same position. Built once per run and
// read by every engine; the pair rows of a first-mate quality are filled
// when first read (a run meets a few dozen of the 256 qualities, and the
// whole pair table took a quarter second to fill at every start).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

    // Builds the table for a ploidy of at least 1; replaces an earlier one
    // (not while another thread reads it). Throws std::bad_alloc when the
    // value buffer cannot be had.
    void init(int ploidy, int minBaseQual, int capBaseQual);

    // Number of genotypes over four bases: C(ploidy + 3, 3).
    static size_t genotypeCount(int ploidy);

    // Vector of genotypeCount doubles for quality q (0..255) and base code c
    // (0..3).
    const double* single(unsigned q, unsigned c) const { return values_.get() + (q * 4 + c) * size_t(genotypes); }
    // Diploid only: first mate (q1, c1), second mate (q2, c2). Any number of
    // threads may read at once: the first read of a row fills it, the same
    // bits whoever fills it.
    const double* pair(unsigned q1, unsigned q2, unsigned c1, unsigned c2) const {
        if (!pairRowReady_[q1].load(std::memory_order_acquire)) fillPairRow(q1);
        return values_.get() + (kSingleCount + q1 * 4096 + q2 * 16 + c1 * 4 + c2) * size_t(genotypes);
    }
    bool hasPairs() const { return hasPairs_; }

    int ploidy = 0;
    int genotypes = 0;
    int minBaseQual = 0;
    int capBaseQual = 0;

private:
    double* mutableVector(size_t index) const { return values_.get() + index * size_t(genotypes); }
    void fillPairRow(unsigned q1) const;

    AlignedDoubles values_;
    bool hasPairs_ = false;
    // What a pair row is computed from: each genotype's base counts, the
    // true-base and observation terms, log10 of the ploidy.
    std::vector<std::array<int, 4>> counts_;
    std::vector<std::array<double, 2>> obs_;  // [q][c == X]
    double truth_[2] = {0, 0};                // [X == W]
    double log10Ploidy_ = 0;
    std::unique_ptr<std::atomic<bool>[]> pairRowReady_{new std::atomic<bool>[kQuals]()};
    mutable std::mutex fillLock_;
};
