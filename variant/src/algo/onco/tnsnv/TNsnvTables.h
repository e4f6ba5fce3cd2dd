// Per-quality tables of the TNsnv caller: the error probability of each base
// quality, the quality-pass and Q20 flags, and the reference table T, the
// per-read log10 likelihood of an observed base under allele fraction 0 that
// every tumor LOD subtracts. Built once by the algo, read-only afterwards and
// shared by every engine without locks.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

// The ten diploid genotypes over A, C, G, T in likelihood-vector order (the
// VCF PL order): AA, AC, CC, AG, CG, GG, AT, CT, GT, TT; first and second
// allele of each.
constexpr int kDiploidGenotypes = 10;
constexpr uint8_t kGenotypeAlleles[kDiploidGenotypes][2] = {
    {0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};

class TNsnvTables {
public:
    static constexpr int kQuals = 257;  // qualities 0 to 256

    // minBaseQual: the owning algo's own threshold of the quality-pass flag.
    explicit TNsnvTables(int minBaseQual);

    // e(q) = 10^(-q/10).
    double errorProb(int q) const { return err_[idx(q)]; }
    // log10(2 e(q) / 3).
    double log10TwoThirdsError(int q) const { return twoThirds_[idx(q)]; }
    bool passesQual(int q) const { return passes_[idx(q)] != 0; }
    bool isQ20(int q) const { return q20_[idx(q)] != 0; }

    // T[ref][alt][base][q]: log10(1 - e) when base = ref; log10(e / 3) when
    // base = alt != ref; log10(2 e / 3) otherwise (a third base, and every
    // base other than ref when alt = ref).
    double reference(int ref, int alt, int base, int q) const {
        assert(ref >= 0 && ref < 4 && alt >= 0 && alt < 4 && base >= 0 && base < 4);
        return ref_[((size_t(ref) * 4 + size_t(alt)) * 4 + size_t(base)) * kQuals + idx(q)];
    }

    int minBaseQual() const { return minBaseQual_; }

private:
    static size_t idx(int q) {
        assert(q >= 0 && q < kQuals);
        return size_t(q);
    }

    int minBaseQual_;
    std::vector<double> err_, twoThirds_;
    std::vector<uint8_t> passes_, q20_;
    std::vector<double> ref_;
};
