// Special functions the standard library lacks: the digamma function ψ and
// the inverse (complementary) error function, with the Chebyshev-series
// helpers and the numbered error reports of the digamma routine.
#pragma once

#include <cmath>

// ln|Γ(x)| through lgamma_r: the plain lgamma writes the process-wide
// signgam, and callers run on worker threads.
inline double lgammaSafe(double x) {
    int sign;
    return lgamma_r(x, &sign);
}
inline float lgammaSafe(float x) {
    int sign;
    return lgammaf_r(x, &sign);
}

// ψ(x) = d/dx ln Γ(x). Sets the status and error estimate read by
// psiControlGet: status 0 ok; 1 x is 0 and 2 x is a negative integer (both
// return 0 with estimate -1 after printing a report); -3 the result lost
// precision near a negative integer or a zero of ψ (reported at level 1).
double DPSI(double x);
// DPSI's value for x > 0 without touching its status and error estimate,
// which every DPSI call writes: threads calling it in a loop would fight
// over that shared state. Other arguments go through DPSI.
double digammaPositive(double x);
// digammaPositive of x[0..n), n <= kDigammaBatch, into out: the same
// operations in the same order, so the very same values, with the series of
// the n arguments run side by side; a caller's serial loop that needs several
// digammas per step waits for one series instead of n.
constexpr int kDigammaBatch = 6;
void digammaPositiveBatch(const double* x, double* out, int n);

// Sum of the first n terms of the Chebyshev series cs at x, the first
// coefficient at half weight. Reports n < 1 (and returns 0) and n > 1000.
double DCSEVL(double x, const double* cs, long n);

// Number of terms of the Chebyshev series os (nos coefficients) needed for
// accuracy eta, stored in count.
void DINITS(const double* os, long nos, double eta, long& count);

// y with erf(y) = x: ±inf at ±1, NaN for |x| > 1 or NaN.
double erfInverse(double x);
// x with erfc(x) = y: +inf at 0, -inf at 2, NaN outside [0, 2] or NaN.
double erfcInverse(double y);

// Control block of DPSI. A tolerance <= 0 selects √ε, one below ε is raised
// to ε; a negative argument error selects ε. The first DPSI call applies the
// defaults (offset 0, tolerance √ε, argument error ε) over earlier settings.
void psiControlSet(long levelOffset, double tolerance, double argumentError);
void psiControlGet(double& errorEstimate, long& status);
void psiControlClear();

// Numbered error reports on standard error. A terminator '.' ends the
// report, ',' announces further lines. The effective level of a report is
// the stored level delta plus its level: -2 or below prints nothing; 2 or
// more passes the line formats through lookupErrorFormat. A level below
// -1000 stores level + 10000 as the delta and prints nothing.
void mathErrorReport(const char* routine, long number, long level, const char* message, char terminator);
void mathErrorText(const char* text, char terminator);
void mathErrorInt(const char* label, long value, char terminator);
void mathErrorReal(const char* label, char terminator, double value);
void mathErrorReportInt(const char* routine, long number, long level, const char* message, const char* label,
                        long value, char terminator);
void mathErrorReportReal(const char* routine, long number, long level, const char* message, const char* label,
                         double value, char terminator);
// Ends the report in progress. It never ends the process, whatever the
// level: callers get their status back and act on it.
void mathErrorClose();
// k < 9000 stores k as the level delta; k >= 9000 starts a report at level
// k - 10000 (plus the delta).
void mathErrorSetLevel(long level);
