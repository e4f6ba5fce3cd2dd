// Agreement of two packed sequences (see PackedBases.h), 32 bases a step:
// the match lengths walking right or left from two positions, and the test
// of whether two sequences agree around a junction.
#pragma once

#include <cstdint>

#include "algo/DIze/junction/PackedBases.h"

// The k in [0, d] such that base(p, a + b + i) == base(q, c + i) for every
// i < k, and k == d or the bases differ at k; 0 when d <= 0. Reads only the
// words that hold the compared bases.
int forwardMatchLength(const BASE_BIN_TYPE* p, int a, int b, const BASE_BIN_TYPE* q, int c, int d);
// The same walking left: base(p, a + b - i) against base(q, c - i). The
// limit is cut at the first base of either sequence.
int backwardMatchLength(const BASE_BIN_TYPE* p, int a, int b, const BASE_BIN_TYPE* q, int c, int d);

// bin2 laid over bin with its base j facing base j + shift of bin (positions
// in bin counted from binOffset); junction is a base index in bin2. False
// when the two agree over their whole overlap, or with one disagreement that
// leaves minFlank agreeing bases on each side of the junction and minOverlap
// bases counting the disagreeing one; true when rejected. Writes the overlap
// with its starts and the matched lengths out1 (right) and out2 (left).
// Overlaps of any length are compared, base by base below 32.
bool checkPartialMatch2(const BASE_BIN_TYPE* bin, int binLen, int binOffset, const BASE_BIN_TYPE* bin2,
                        int bin2Len, int shift, int& start1, int& start2, int& overlap, int minOverlap,
                        int anchor, int junction, int minFlank, int& out1, int& out2);
