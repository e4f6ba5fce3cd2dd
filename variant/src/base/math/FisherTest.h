// 2x2 table statistics of the strand-bias annotations and of the DNA model
// features: the probability of a table given its margins, Fisher's exact test
// with down-scaling of deep tables, and the symmetric odds ratio.
#pragma once

#include "base/math/StatTests.h"

// Probability of t among all tables with its margins.
double fisherTableProb(const Table2x2& t);

// p-value of t in [0, 1]. Tables of more than 2 * targetSize reads are scaled
// down to about targetSize first. t is working storage: it no longer holds the
// caller's counts on return.
double fisherExactTest(const int* targetSize, Table2x2& t, bool oneSided);

// ln((R + 1/R) * refRatio / altRatio) of the table with every cell plus one.
double symmetricOddsRatio(const Table2x2& t);

// A table of 64-bit counts (the sums of many files): held in int cells
// after the same down-scaling, so that no count wraps; a negative count is 0.
Table2x2 fisherTable(const int* targetSize, long long a, long long b, long long c, long long d);

// The symmetric odds ratio of counts too large for int cells.
double symmetricOddsRatio(double a, double b, double c, double d);
