// Per-read genotype likelihoods of the TNsnv caller: the log10 likelihood of
// one observed base under each of the ten diploid genotypes, for a
// heterozygous genotype whose second allele makes up the fraction p of the
// reads (p = 0.5 is the ordinary germline model).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/onco/tnsnv/TNsnvTables.h"

// log10 P(base k | true allele i) for i = 0..3 at quality q with an extra
// error x between the allele and the sequenced base. Quality 0 gives four
// zeros, so such a base leaves every genotype sum unchanged. k is 0..3.
std::array<double, 4> computeBaseLikelihoods(int k, int q, double x);

class DiploidLikelihoodModel {
public:
    // Adds the log10 likelihood of base `base` (quality `quality`) at a site
    // with reference `ref` to the ten genotype sums.
    virtual void addObservation(int ref, int base, int quality, double sums[kDiploidGenotypes]) const = 0;
    virtual ~DiploidLikelihoodModel() = default;
};

class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    // p: fraction of the non-reference allele of a reference/alternate
    // genotype; x: extra error.
    VarAlleleDiploidModel(double p, double x);

    void addObservation(int ref, int base, int quality, double sums[kDiploidGenotypes]) const override;

    // log10 weights of the first and second allele of genotype g at a site
    // with reference r.
    double weightA(int r, int g) const { return wA_[r][g]; }
    double weightB(int r, int g) const { return wB_[r][g]; }

private:
    double wA_[4][kDiploidGenotypes];
    double wB_[4][kDiploidGenotypes];
    double x_;
};

// The same values from one table lookup: C[ref][base][q] holds the ten
// increments of VarAlleleDiploidModel for every input.
class VarAlleleDiploidModelWithCache final : public DiploidLikelihoodModel {
public:
    static constexpr int kQuals = 257;

    // Fills the table from a VarAlleleDiploidModel of (p, x); replaces an
    // earlier one.
    void init(double p, double x);

    // ref and base are 0..3; indexes are taken as 8-bit values.
    void addObservation(int ref, int base, int quality, double sums[kDiploidGenotypes]) const override {
        const double* c = increments(ref, base, quality);
        for (int g = 0; g < kDiploidGenotypes; ++g) sums[g] += c[g];
    }

    const double* increments(int ref, int base, int quality) const {
        const uint8_t r = uint8_t(ref), k = uint8_t(base), q = uint8_t(quality);
        assert(r < 4 && k < 4 && !table_.empty());
        return table_.data() + ((size_t(r) * 4 + k) * kQuals + q) * kDiploidGenotypes;
    }

private:
    std::vector<double> table_;
};
