// Clip records and random bases for the tests of the structural-variant core.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "algo/DIze/junction/BaseBlockPool.h"
#include "algo/DIze/junction/PackedBases.h"
#include "algo/DIze/junction/PointMtStruct.h"
#include "algo/DIze/junction/SvVcfWriter.h"

namespace clipfix {

// Takes the two low bits of each draw as an index from 0 to 3. The standard fixes the mt19937
// sequence, so the same seed gives the same bases everywhere.
inline std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = kBaseLetters[rng() & 3];
    return s;
}

// A clip record from its clip and anchor in reference orientation; the
// evidence end is pos + 1 as the evidence files hold it.
inline PointMtStruct clip(BaseBlockPool& pool, char side, uint32_t pos, const std::string& clipText,
                          const std::string& anchor, uint32_t support = 10, uint32_t mapqSum = 600,
                          uint32_t depth = 20) {
    PointMtStruct r;
    r.side = side;
    r.pos = pos;
    r.end = pos + 1;
    r.rct = support;
    r.tmapq = mapqSum;
    r.rd = depth;
    r.setSequences(clipText, anchor, pool, "test");
    return r;
}

// A memory stream for the record writers; text() closes it once.
struct MemOut {
    // buf and len must be declared before f: members are initialised in this order, and
    // open_memstream takes the addresses of both.
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    SvVcfSink sink() const { return SvVcfSink{f, false}; }
    std::string text() {
        // Closing flushes the stream and settles buf and len. The null f then stops a second call
        // or the destructor from closing again; a sink taken earlier must not be used after this.
        if (f) std::fclose(f);
        f = nullptr;
        return std::string(buf, len);
    }
    ~MemOut() {
        if (f) std::fclose(f);
        // The buffer comes from open_memstream and is the caller's to free, once the stream is
        // closed.
        std::free(buf);
    }
};

// The record reverse-complemented, as buildSeedIndex lays it out.
inline std::string seedText(const PointMtStruct& r) {
    std::string s;
    unpackBases(r.bases, 0, r.length(), s);
    return revCompString(s);
}

// matchSeededClip over text, base by base.
struct NaiveSeeded {
    // ret stays 1 when nothing matches and becomes 0 on a match.
    int ret = 1, start1 = 0, start2 = 0, total = 0, left = 0, right = 0, shift = 0, pos1 = 0;
};
inline NaiveSeeded naiveSeeded(const std::string& s1, const std::string& s2, int k, int b, int c, int minLength, int e,
                        int minFlank, char side, int pos1) {
    NaiveSeeded r;
    r.pos1 = pos1;
    const int len1 = int(s1.size()), len2 = int(s2.size());
    if (len2 < minLength || b + k > len2) return r;
    const std::string seed = s2.substr(size_t(b), size_t(k));
    // Scans from the right end, so the rightmost seed hit that passes every check wins.
    for (int x = len1 - k; x >= 0; --x) {
        if (s1.compare(size_t(x), size_t(k), seed) != 0) continue;
        // Splits the match at l bases past the seed start. Left and right are counted from there,
        // so their sum is the whole matched length.
        const int l = c / 2;
        int s = l + x - e;
        // Stops at whichever text ends first: with len1 100, len2 30, x 80 and b 5, that is
        // min(100, 105) = 100.
        const int end = std::min(len1, len2 + x - b);
        int j = c + x;
        while (j < end && s1[size_t(j)] == s2[size_t(j - x + b)]) ++j;
        int right = (c + x < end ? j : c + x) - l - x;
        if (right < minFlank) continue;
        const int m = std::min(b, x);
        int agree = 0;
        while (agree < m && s1[size_t(x - 1 - agree)] == s2[size_t(b - 1 - agree)]) ++agree;
        int left = l + agree;
        if (left < minFlank || left + right < minLength) continue;
        int p = pos1;
        if (s < 0) {
            if (side == 'L') {
                p -= s;
            } else {
                if (s + p <= 0) {
                    // Moves the split right until only minFlank remains there, keeping the total.
                    // With pos1 2, s -5, right 20 and minFlank 12, s becomes 3, left grows by 8
                    // and p ends at 5.
                    s += right - minFlank;
                    if (s < 0 && s + p <= 0) continue;
                    left += right - minFlank;
                    right = minFlank;
                }
                p += s;
            }
        }
        r = NaiveSeeded{0, x - agree, b - agree, left + right, left, right, s, p};
        return r;
    }
    return r;
}

}  // namespace clipfix
