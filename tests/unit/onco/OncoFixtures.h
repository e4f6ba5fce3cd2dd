// The seeded fixtures of scripts/somatic_fixtures.py, drawn the same way.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "../../support/SplitMix64.h"

// Builds pseudo-random inputs for the tests from a SplitMix64 seed, so equal arguments give equal
// data; the matrix is returned flat, row after row, nAllele values per read.
enum MatrixKind { kPlain = 0, kDeadAllele = 1, kDeepRows = 2, kDeadRows = 3, kAmbiguous = 4 };

inline std::vector<double> likelihoodMatrix(uint64_t seed, int nRead, int nAllele, int kind) {
    SplitMix64 rng(seed);
    std::vector<double> out;
    std::vector<double> row(static_cast<size_t>(nAllele));
    for (int r = 0; r < nRead; ++r) {
        const uint64_t home = rng.next() % uint64_t(nAllele);
        // Every cell takes one draw in either branch: the home allele, or any cell of kAmbiguous,
        // lands in -31/64 to 0, the others in -511/32 to 0.
        for (int a = 0; a < nAllele; ++a)
            row[a] = uint64_t(a) == home || kind == kAmbiguous ? -double(rng.next() % 32) / 64.0 : -double(rng.next() % 512) / 32.0;
        if (kind == kDeepRows && rng.next() % 4 == 0)
            for (double& v : row) v -= 400;
        // The kind is tested first, so other kinds take no draw here and their sequence does not
        // shift.
        if (kind == kDeadRows && rng.next() % 5 == 0)
            for (double& v : row) v = -INFINITY;
        if (kind == kDeadAllele) row[nAllele - 1] = -INFINITY;
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

inline std::vector<int> intValues(uint64_t seed, int n, int maxValue) {
    SplitMix64 rng(seed);
    std::vector<int> out(static_cast<size_t>(n));
    for (int& v : out) v = int(rng.next() % (uint64_t(maxValue) + 1));
    return out;
}
