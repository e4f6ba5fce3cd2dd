// Interface between the engines and their vector passes. The passes live in
// a file built with vector flags and reached only after a processor check,
// so this header holds plain structures and declarations only.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One pass over columns [from, to] (1-based, inclusive) of three state
// arrays. Haplotype-major engines index cell (row r, column j) at
// j * stride + r, read-major ones at r * stride + j.
//
// Forward arrays m, x, y are fm, fx, fy; backward ones bm, bx, by. Per-row
// values are indexed by the row (1..R): forward rows use the probabilities
// of read position r - 1, backward rows those of position R - b (c4, c5 of
// position R - b - 1, zero on the last row). Codes are the bases of the
// other sequence by column (RH) or of the read by row (HR).
template <typename T, typename U>
struct PhmmPassArgs {
    T* m;
    T* x;
    T* y;
    size_t stride;
    int R;
    int from;
    int to;
    const T* c0;
    const T* c1;
    const T* c2;
    const T* c3;
    const T* c4;
    const T* c5;
    const T* mp;
    const T* xp;
    // Haplotype-major only: coefficients of the chain along a column, for
    // blocks of lanes starting at row 1.
    const T* scanA1;
    const T* scanA2;
    const T* scanP;
    const U* rowCode;  // HR: code of every row
    const U* colCode;  // RH: code of every column; HR: code of every column
    // Haplotype-major only: the emission of every row against a haplotype
    // base A, C, G, T, N (index 0..4); other bases compare codes.
    const T* emis[5];
};

// Index of a haplotype base in PhmmPassArgs::emis, -1 for other bytes.
inline int phmmBaseIndex(unsigned c) {
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    case 'N': return 4;
    default: return -1;
    }
}

// Vector lane count of the passes: 4 single-precision, 2 double-precision.
bool phmmVectorSupported();

void phmmHRForwardVecF(const PhmmPassArgs<float, uint32_t>& a);
void phmmHRForwardVecD(const PhmmPassArgs<double, uint64_t>& a);
void phmmHRBackwardVecF(const PhmmPassArgs<float, uint32_t>& a);
void phmmHRBackwardVecD(const PhmmPassArgs<double, uint64_t>& a);
// Read-major passes compute one row at a time; the per-row scalars are
// c*[row], mp[row], xp[row] and the row's read code rowCode[row].
void phmmRHForwardVecF(const PhmmPassArgs<float, uint32_t>& a);
void phmmRHForwardVecD(const PhmmPassArgs<double, uint64_t>& a);
void phmmRHBackwardVecF(const PhmmPassArgs<float, uint32_t>& a);
void phmmRHBackwardVecD(const PhmmPassArgs<double, uint64_t>& a);
