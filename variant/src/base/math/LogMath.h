// Log-space arithmetic for likelihoods kept as base-10 logarithms.
//
// Process-wide tables of log10(n) and log10(n!) (201 entries at start-up) and
// a correction table for the approximate sum of two log10 values are built
// before main. Lookups may run on any number of threads; algos that need
// longer tables call ensureLog10Tables from their init stage. Every function
// has a single-precision twin (suffix F) with its own tables.
#pragma once

#include <cstddef>
#include <vector>

// Grows the log10 and log10-factorial tables to at least n entries.
void ensureLog10Tables(int n);
void ensureLog10TablesF(int n);

// Current number of entries of the log10 and log10-factorial tables.
int log10TableSize();
int log10TableSizeF();

// log10(n); -inf for 0, NaN for negative n.
double log10OfInt(int n);
float log10OfIntF(int n);

// log10(n!); NaN for negative n.
double log10Factorial(int n);
float log10FactorialF(int n);

// log10 C(n, k); NaN when k < 0 or k > n.
double log10Binomial(int n, int k);
float log10BinomialF(int n, int k);

// log10 of the probability of k successes in n trials with success
// probability 10^log10p. NaN when log10p > 1e-18.
double log10BinomialProb(int n, int k, double log10p);
// The same with log10Binomial(n, k) given: loops over one site's counts
// compute it once.
double log10BinomialProb(double log10Coefficient, int n, int k, double log10p);
float log10BinomialProbF(int n, int k, float log10p);

// log10 of the sum of 10^x over [first, last); -inf for an empty range.
// The vector forms throw InvalidArgument for indexes outside the vector.
double log10SumLog10(const double* first, const double* last);
double log10SumLog10(const std::vector<double>& v, size_t start, size_t end);
double log10SumLog10(const std::vector<double>& v, size_t start);
float log10SumLog10F(const float* first, const float* last);
float log10SumLog10F(const std::vector<float>& v, size_t start, size_t end);
float log10SumLog10F(const std::vector<float>& v, size_t start);

// Approximately log10(10^a + 10^b), from the correction table (step 1e-4 of
// the difference, cut off at a difference of 8).
double approxLog10Sum(double a, double b);
double approxLog10Sum(double a, double b, double c);
float approxLog10SumF(float a, float b);
float approxLog10SumF(float a, float b, float c);

// Rewrites log10 values in place: with onlySubtractMax each loses the
// maximum; otherwise they become probabilities summing to 1, as log10 values
// when log10Result is set, else linear.
void normalizeLog10Probs(double* first, double* last, bool log10Result, bool onlySubtractMax);
void normalizeLog10Probs(std::vector<double>& v, bool log10Result, bool onlySubtractMax);
void normalizeLog10ProbsF(float* first, float* last, bool log10Result, bool onlySubtractMax);
void normalizeLog10ProbsF(std::vector<float>& v, bool log10Result, bool onlySubtractMax);

// Entry q is 10^(-q/10), the error probability of Phred quality q; filled
// before main, read-only afterwards.
extern double phredErrorProbabilities[128];
