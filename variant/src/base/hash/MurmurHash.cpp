/*
 * Mixes whole 8-byte words into a state seeded from seed and length, folds in the 0 to 7 bytes
 * left over, and scrambles the bits once more at the end.
 */
#include "base/hash/MurmurHash.h"


uint64_t murmurHash64A(const void* data, size_t len, uint64_t seed) {
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    uint64_t h = seed ^ (len * m);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const unsigned char* end = p + (len / 8) * 8;
    for (; p != end; p += 8) {
        uint64_t k = 0;
        // Built byte by byte, so data needs no alignment and every host byte order gives the same
        // hash.
        for (int i = 7; i >= 0; --i) k = (k << 8) | p[i];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    switch (len & 7) {
        case 7: h ^= uint64_t(p[6]) << 48; [[fallthrough]];
        case 6: h ^= uint64_t(p[5]) << 40; [[fallthrough]];
        case 5: h ^= uint64_t(p[4]) << 32; [[fallthrough]];
        case 4: h ^= uint64_t(p[3]) << 24; [[fallthrough]];
        case 3: h ^= uint64_t(p[2]) << 16; [[fallthrough]];
        case 2: h ^= uint64_t(p[1]) << 8; [[fallthrough]];
        case 1:
            h ^= uint64_t(p[0]);
            h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}
