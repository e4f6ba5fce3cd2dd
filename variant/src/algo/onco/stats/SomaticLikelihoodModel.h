// The allele fractions of one sample at one site as a Dirichlet distribution
// fitted to the reads by a mean-field scheme, and the log10 evidence of the
// reads under it: tumor and normal log odds of each ALT allele and the
// posterior allele fractions of the somatic callers.
//
// Likelihood matrices are row-major, one row per read (or fragment), one
// column per allele, column 0 the REF allele; `log10Likelihoods` holds log10
// values and `likelihoods` the same in linear scale. A row whose linear
// values sum to 0 (or to no finite number) says nothing about the fractions
// and is left out; alleleLog10Odds raises each row relative to its maximum,
// so only rows that are -inf throughout are left out there. Stateless: every
// operation may run on any thread at once.
#pragma once

#include <cstddef>
#include <vector>

#include "algo/assembler/graph/EdgeSupportScore.h"

class SomaticLikelihoodModel {
public:
    // A fit stops when the summed change D of the parameters falls below
    // 0.001 of their sum T, or after this many iterations.
    static constexpr int kMaxFitIterations = 1000;

    // psi(x) for x > 0, in the assembler's form (one home).
    static double digamma(double x) { return GRAPH::digamma(x); }

    // Fits the Dirichlet parameters; posterior is resized to nAllele.
    static void getAlleleFractionsPosterior(size_t nRead, size_t nAllele, const std::vector<double>& likelihoods,
                                            const std::vector<double>& priorPseudocounts,
                                            std::vector<double>& posterior);

    static double log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                const std::vector<double>& likelihoods,
                                const std::vector<double>& priorPseudocounts);

    // For each ALT allele, the log10 evidence with all alleles minus that
    // without it; log10Odds is resized to nAllele - 1 (nAllele >= 1).
    static void alleleLog10Odds(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                std::vector<double>& log10Odds);

    // weight_a = exp(psi(alpha_a) - psi(sum of alpha)).
    static void alleleWeights(const std::vector<double>& alpha, std::vector<double>& weights);

    // Sum over the reads of each allele's responsibility under alleleWeights(alpha).
    static void effectiveCounts(size_t nRead, size_t nAllele, const std::vector<double>& likelihoods,
                                const std::vector<double>& alpha, std::vector<double>& counts);

    // (lgamma(sum of alpha) - sum of lgamma(alpha_a)) log10(e).
    static double log10DirichletNormalization(const std::vector<double>& alpha);

    // (psi(alpha_a) - psi(sum of alpha)) log10(e).
    static void expectedLog10Fractions(const std::vector<double>& alpha, std::vector<double>& out);

    // Sum over the reads of each row as linear probabilities summing to 1;
    // rows that are -inf throughout are left out.
    static void maxLikelihoodCounts(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                    std::vector<double>& counts);

    static double log10GermlinePosterior(double x, double y, double af, double lp);

    // ---- the pieces the operations above are made of ----

    // Parameters fitted into posterior[0..nAllele) from a start of 1.0 each;
    // weights, counts and next are scratch of nAllele entries. Allocates
    // nothing. Returns the number of iterations.
    static int fitPosterior(size_t nRead, size_t nAllele, const double* likelihoods, const double* prior,
                            double* posterior, double* weights, double* counts, double* next);

    // The stopping rule of the fit: strictly below 0.001 T.
    static bool fitConverged(double D, double T) { return D < 0.001 * T; }

    // One read's share of the evidence under allele weights w: sum of
    // rho_a log10 L_a minus the entropy terms rho_a log10 rho_a of the
    // responsibilities of at least 1e-8. 0 for a row that is left out.
    static double readLog10Term(size_t nAllele, const double* log10Row, const double* linearRow, const double* w);
};
