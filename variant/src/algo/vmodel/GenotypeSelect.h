// Genotype-indexed (Number=G) values read under a selection of ALT alleles.
// Genotypes follow the VCF order: sorted alleles g1 <= ... <= gP have index
// C(g1, 1) + C(g2 + 1, 2) + ... + C(gP + P - 1, P). Indexes that do not fit
// saturate to kNoGenotype, so a ploidy read from a damaged GT never overflows.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t kNoGenotype = UINT64_MAX;

// C(n, k), saturating at kNoGenotype.
uint64_t genotypeChoose(uint64_t n, uint64_t k);

// Index of the genotype whose alleles are sorted ascending.
uint64_t genotypeIndexOf(const unsigned* sorted, int ploidy);

// Index of the j-th genotype over the local alleles 0 (REF) and 1..t (the
// selected ALT alleles q, in the given order); kNoGenotype when j names a
// local allele beyond t. ploidy >= 1.
uint64_t selectedGenotypeIndex(uint64_t j, int ploidy, const unsigned* q, size_t t);

// Sum of v[i] over the index i of every genotype built only from REF and the
// selected alleles (each genotype once); indexes beyond n add 0, a NaN
// element makes the sum NaN. ploidy >= 1.
double selectedGenotypeSum(const double* v, size_t n, int ploidy, const unsigned* q, size_t t);
