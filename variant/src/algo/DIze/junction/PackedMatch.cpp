/*
 * Compares packed sequences by XOR of up to 32 bases at once: zero means the chunk agrees,
 * otherwise the set bit nearest the start locates the mismatch. The junction check walks right
 * from the junction, then left, and decides from the two lengths; its outputs are meaningful only
 * after it returns false.
 */
#include "algo/DIze/junction/PackedMatch.h"

#include <algorithm>
#include <cassert>

namespace {

inline BASE_BIN_TYPE loadBases(const BASE_BIN_TYPE* w, int64_t i, int n) { return packedKmer(w, i, n); }

}  // namespace

int forwardMatchLength(const BASE_BIN_TYPE* p, int a, int b, const BASE_BIN_TYPE* q, int c, int d) {
    if (d <= 0) return 0;
    const int64_t ps = int64_t(a) + b;
    assert(ps >= 0 && c >= 0);
    for (int k = 0; k < d;) {
        const int n = std::min(32, d - k);
        const BASE_BIN_TYPE diff = loadBases(p, ps + k, n) ^ loadBases(q, int64_t(c) + k, n);
        // Two bits make a base, so a lowest set bit at 7 means base 3 of the chunk is the first to
        // differ.
        if (diff) return k + __builtin_ctzll(diff) / 2;
        k += n;
    }
    return d;
}

int backwardMatchLength(const BASE_BIN_TYPE* p, int a, int b, const BASE_BIN_TYPE* q, int c, int d) {
    const int64_t ps = int64_t(a) + b;
    if (d <= 0 || ps < 0 || c < 0) return 0;
    // ps includes a, so the cut falls at the first base of the words, not at base a; a caller with
    // leading padding must bound d itself.
    const int limit = int(std::min<int64_t>(d, std::min<int64_t>(ps, c) + 1));
    for (int k = 0; k < limit;) {
        const int n = std::min(32, limit - k);
        // The chunk's bases lie at [top - n + 1, top] in both sequences.
        const BASE_BIN_TYPE diff = loadBases(p, ps - k - n + 1, n) ^ loadBases(q, int64_t(c) - k - n + 1, n);
        if (diff) {
            // Walking left, the nearest mismatch is the highest one: with n = 10 and high = 7,
            // bases 9 and 8 agree, adding 2.
            const int high = (63 - __builtin_clzll(diff)) / 2;
            return k + (n - 1 - high);
        }
        k += n;
    }
    return limit;
}

bool checkPartialMatch2(const BASE_BIN_TYPE* bin, int binLen, int binOffset, const BASE_BIN_TYPE* bin2,
                        int bin2Len, int shift, int& start1, int& start2, int& overlap, int minOverlap,
                        int anchor, int junction, int minFlank, int& out1, int& out2) {
    start1 = std::max(shift, 0);
    start2 = std::max(-shift, 0);
    const uint64_t o1 = uint64_t(int64_t(binLen) - start1);
    const uint64_t o2 = uint64_t(int64_t(bin2Len) - start2);
    overlap = int(std::min(o1, o2));
    // A start beyond its sequence wraps o1 or o2 to a huge value, so the starts are tested besides
    // the overlap.
    if (overlap < minOverlap || start1 >= binLen || start2 >= bin2Len) return true;
    assert(junction >= 0 && junction <= bin2Len);

    out1 = out2 = 0;
    const int m = junction + shift;
    int o, t;
    // m is the base of bin facing the junction. At 0 or below nothing of the overlap lies left of
    // it, so the rightward walk covers the whole overlap.
    if (m <= 0) {
        o = std::min(bin2Len + shift, binLen);
        t = forwardMatchLength(bin, binOffset, 0, bin2, -shift, o);
    } else {
        o = std::min(binLen - m, bin2Len - junction);
        t = forwardMatchLength(bin, binOffset, m, bin2, junction, o);
    }
    out1 = t;
    if (o > 0 && t < o) {
        if (t < minFlank || start2 + minFlank > junction || junction + minFlank > start2 + overlap) return true;
    }

    const int g = m <= 0 ? -shift : junction;
    int v;
    if (m - 1 < binLen)
        v = backwardMatchLength(bin, binOffset, m - 1, bin2, g - 1, junction - start2);
    else
        v = backwardMatchLength(bin, binOffset, binLen - 1, bin2, binLen - 1 + g - m, binLen + g - m - start2);
    out2 = v + 1;

    if (v + t == overlap) {
        // On full agreement the lengths are recounted from anchor: start1 = 10, overlap = 100 and
        // anchor = 60 give 50 and 50.
        out1 = std::max(overlap + start1, anchor) - anchor;
        out2 = start1 <= anchor ? anchor - start1 : 0;
        return false;
    }
    // Short of full agreement, the differing base counts towards the total: v = 19 and t = 30 just
    // meet a minOverlap of 50.
    if (start2 + minFlank <= junction && junction + minFlank <= start2 + overlap && t >= minFlank &&
        v >= minFlank && v + 1 + t >= minOverlap)
        return false;
    return true;
}
