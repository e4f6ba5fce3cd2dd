// Genotype likelihoods of one sample and the allele-count models that turn
// the samples' likelihoods at a site into the evidence that an alternate
// allele is present. All probabilities are base-10 logarithms; -1000000.0
// stands for log10 of zero in the results.
#pragma once

#include "algo/vcall/genotype/GenotypeIndex.h"

#include <cstdint>
#include <vector>

struct GenotypeLikelihoods {
    int32_t tag = 0;  // owned by the producer of the likelihoods; models keep 0
    int32_t ploidy = 0;
    std::vector<double> likelihoods;  // GenotypeIndex order; empty = no data

    GenotypeLikelihoods() = default;
    GenotypeLikelihoods(int p, std::vector<double> l) : ploidy(p), likelihoods(std::move(l)) {}
};

struct AlleleCountResult {
    double log10LikelihoodOfZero = 0;
    double log10LikelihoodOfNonZero = 0;
    double log10PriorOfZero = 0;
    double log10PriorOfNonZero = 0;
    double log10PosteriorOfZero = 0;
    double log10PosteriorOfNonZero = 0;
    std::vector<int32_t> mleAlleleCounts;
    std::vector<double> log10ProbAbsent;
};

constexpr double kLog10Zero = -1000000.0;

// Exact biallelic computations. Each used sample of the diploid form carries
// (0/0, 0/1, 1/1); of the other form ploidy + 1 values (alternate copies
// 0..ploidy). log10Priors[i] is the prior of alternate count i and holds at
// least numChr + 1 entries.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipNonInformative);
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result, bool skipNonInformative);

struct BiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

struct BiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

// Several alternate alleles, every used sample diploid.
struct MultiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

// Several alternate alleles, any or mixed ploidy.
struct MultiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

// Allele frequencies by expectation-maximisation with per-allele linear
// pseudo-counts (reference first).
struct MultinomialACModel {
    // The iteration stops after this many rounds even if the expected counts
    // still move: oscillating inputs must not hang a walker.
    static constexpr int kMaxIterations = 1000;
    // iterations, when given, receives the number of rounds run.
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& pseudoCounts,
                        AlleleCountResult& result, int* iterations = nullptr);
};

// A sample whose likelihoods sum to -0.1 or more carries no evidence.
bool isNonInformative(const GenotypeLikelihoods& g);

// Brings every value to whole phred units relative to the largest and back.
void quantizeLikelihoods(std::vector<double>& v);

// Genotype log10 likelihoods of one sample, in GenotypeIndex order, from a
// matrix of read x allele log10 likelihoods `width` alleles wide; rows holds
// the offsets of the sample's rows. Diploid: the sum over the rows of
// approxLog10Sum(L_j, L_i) - log10(2); other ploidies n: the sum of
// log10(sum over a of c_a 10^L_a) - log10(n). walker is scratch.
void readGenotypeLikelihoods(const double* matrix, size_t width, const std::vector<size_t>& rows, int ploidy,
                             GenotypeIndex& walker, std::vector<double>& out);
