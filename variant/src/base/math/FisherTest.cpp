/*
 * Computes probabilities of 2x2 tables from log10 factorials and builds Fisher's p-value from
 * them. fisherExactTest shrinks deep tables, takes the probability of the table itself, then has
 * walk visit the other tables with the same margins on either side. fisherTable applies the same
 * shrinking rule to 64-bit counts, and the symmetric odds ratio works on the cells alone.
 */
#include "base/math/FisherTest.h"

#include <algorithm>
#include <cmath>

#include "base/math/LogMath.h"

double fisherTableProb(const Table2x2& t) {
    // Margins and total in 64 bits: cells near INT_MAX must not wrap.
    long long r1 = (long long)t.a + t.b, r2 = (long long)t.c + t.d;
    long long k1 = (long long)t.a + t.c, k2 = (long long)t.b + t.d;
    long long n = r1 + r2;
    double x = log10Factorial(int(r1)) + log10Factorial(int(r2)) + log10Factorial(int(k1)) +
               log10Factorial(int(k2)) - log10Factorial(t.a) - log10Factorial(t.b) -
               log10Factorial(t.c) - log10Factorial(t.d) - log10Factorial(int(n));
    return std::exp(x * 2.302585092994046);
}

namespace {

struct Tail {
    double sum = 0;
    // False once a table on this side was more probable than the limit and so was left out of sum.
    bool all = true;
};

// Walks from t by (da, -da, -da, da) steps until a cell would go negative.
Tail walk(Table2x2 t, int da, double limit) {
    Tail tail;
    for (;;) {
        t.a += da;
        t.b -= da;
        t.c -= da;
        t.d += da;
        if (t.a < 0 || t.b < 0 || t.c < 0 || t.d < 0) break;
        double q = fisherTableProb(t);
        if (q <= limit) tail.sum += q;
        else tail.all = false;
    }
    return tail;
}

}  // namespace

double fisherExactTest(const int* targetSize, Table2x2& t, bool oneSided) {
    double n = double(t.a) + t.b + t.c + t.d;
    if (n > 2.0 * *targetSize) {
        double s = *targetSize / n;
        t.a = int(t.a * s);
        t.b = int(t.b * s);
        t.c = int(t.c * s);
        t.d = int(t.d * s);
    }
    double p0 = fisherTableProb(t);
    // The slack of 1e-10 keeps equally probable tables in the sum despite rounding. For {3, 1, 1,
    // 3}, p0 is 16/70, the sides add 17/70 and 1/70, and the two-sided p-value is 34/70.
    double limit = p0 + p0 * 1e-10;
    Tail t1 = walk(t, -1, limit);
    Tail t2 = walk(t, 1, limit);
    double p;
    if (!oneSided) p = p0 + t1.sum + t2.sum;
    else if (t1.all) p = p0 + (t2.all ? std::min(t1.sum, t2.sum) : t1.sum);
    else p = p0 + t2.sum;
    return std::min(p, 1.0);
}

Table2x2 fisherTable(const int* targetSize, long long a, long long b, long long c, long long d) {
    long long cells[4] = {a, b, c, d};
    double n = 0;
    for (long long& x : cells) {
        x = std::max(x, 0LL);
        n += double(x);
    }
    const double s = n > 2.0 * *targetSize ? *targetSize / n : 1.0;
    Table2x2 t;
    int* out[4] = {&t.a, &t.b, &t.c, &t.d};
    for (int i = 0; i < 4; ++i) *out[i] = int(s == 1.0 ? cells[i] : (long long)(double(cells[i]) * s));
    return t;
}

double symmetricOddsRatio(const Table2x2& t) { return symmetricOddsRatio(t.a, t.b, t.c, t.d); }

double symmetricOddsRatio(double a0, double b0, double c0, double d0) {
    // For counts of zero or more, the added one keeps the divisors above zero; four zeros give ln
    // 2.
    double a = a0 + 1.0, b = b0 + 1.0, c = c0 + 1.0, d = d0 + 1.0;
    double r = (a * d) / (b * c);
    double refRatio = std::min(a, b) / std::max(a, b);
    double altRatio = std::min(c, d) / std::max(c, d);
    return std::log((r + 1 / r) * refRatio / altRatio);
}
