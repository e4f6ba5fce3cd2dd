/*
 * Fills the per-quality tables once, in the constructor, so that scoring needs only lookups by
 * index.
 */
#include "algo/onco/tnsnv/TNsnvTables.h"

#include <cmath>

TNsnvTables::TNsnvTables(int minBaseQual)
    : minBaseQual_(minBaseQual),
      err_(kQuals),
      twoThirds_(kQuals),
      passes_(kQuals),
      q20_(kQuals),
      ref_(size_t(4) * 4 * 4 * kQuals) {
    for (int q = 0; q < kQuals; ++q) {
        // Quality 0 gives e = 1, which makes log10(1 - e) below minus infinity; quality 30 gives
        // 0.001.
        const double e = std::pow(10.0, -q / 10.0);
        err_[q] = e;
        twoThirds_[q] = std::log10(2 * e / 3);
        passes_[q] = q >= minBaseQual;
        q20_[q] = q >= 20;
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                for (int q = 0; q < kQuals; ++q) {
                    const double e = err_[q];
                    double v;
                    // Testing against i first lets the reference case win when i and j are equal.
                    if (k == i)
                        v = std::log10(1 - e);
                    else if (k == j)
                        v = std::log10(e / 3);
                    else
                        v = twoThirds_[q];
                    ref_[((size_t(i) * 4 + size_t(j)) * 4 + size_t(k)) * kQuals + size_t(q)] = v;
                }
}
