/*
 * Precomputes log10 base likelihoods per quality, so that scoring a base is a row lookup. The
 * constructor fills all rows once, and offset_ maps a row number to its place in data_, which lets
 * several row numbers share one stored row.
 */
#include "algo/vcall/ActivityTable.h"

#include <algorithm>
#include <cmath>

#include "base/math/LogMath.h"

namespace {

// Row of n + 1 entries for error e = 10^(log10e).
void fillRow(double* row, int n, double log10e, double log10Other) {
    // For n 2 and quality 20 the entries are log10 of 0.99, 0.4967 and 0.0033.
    const double log10Good = std::log10(1 - std::pow(10.0, log10e));
    row[0] = log10Good;
    for (int j = 1; j < n; ++j)
        row[j] = approxLog10Sum(log10Good + log10OfInt(n - j), log10Other + log10OfInt(j)) - log10OfInt(n);
    row[n] = log10Other;
}

}  // namespace

ActivityTable::ActivityTable(int n) {
    // fillRow reads these tables through log10OfInt, so they must be set up first.
    ensureLog10Tables(std::max(n, 2) + 1);
    const size_t w = size_t(n) + 1;
    const bool haploid = n == 1;
    data_.assign(257 * w + (haploid ? 256 * 3 : 0), 0.0);
    offset_.assign(513, 0);
    for (int q = 0; q < 256; ++q) {
        offset_[size_t(q)] = size_t(q) * w;
        const double log10e = -q / 10.0;
        fillRow(&data_[offset_[size_t(q)]], n, log10e, log10e - std::log10(3.0));
        // q 0: every base is an error; the formula's log10(0) is its limit
    }
    offset_[kIndelRow] = 256 * w;
    fillRow(&data_[offset_[kIndelRow]], n, -4.5, -4.5);
    for (int q = 0; q < 256; ++q) {
        if (!haploid) {
            // Above ploidy 1 the activity rows are the quality rows themselves.
            offset_[size_t(kActivityRows + q)] = offset_[size_t(q)];
            continue;
        }
        const size_t at = 257 * w + size_t(q) * 3;
        offset_[size_t(kActivityRows + q)] = at;
        const double log10e = -q / 10.0;
        fillRow(&data_[at], 2, log10e, log10e - std::log10(3.0));
    }
}
