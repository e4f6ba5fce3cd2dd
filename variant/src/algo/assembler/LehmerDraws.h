// The draws of read downsampling: the minimal-standard Lehmer generator
// x <- 48271 x mod (2^31 - 1) from seed 1, uniform indexes by rejection, and
// forward and backward shuffles. Each downsampling call owns one, so every
// run keeps the same reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>

class LehmerDraws {
public:
    uint32_t next() { return uint32_t(gen_()); }
    // Uniform below n (n >= 1): the low 2147483646 mod n values are redrawn.
    size_t below(size_t n) {
        const uint64_t reject = 2147483646u % n;
        uint64_t u;
        do u = uint64_t(next()) - 1;
        while (u < reject);
        return size_t(u % n);
    }
    // a[i] swapped with a[below(i + 1)] for i = 0, 1, ... (one draw each).
    template <class It>
    void forwardShuffle(It first, It last) {
        const size_t m = size_t(last - first);
        for (size_t i = 0; i < m; ++i) std::swap(first[i], first[below(i + 1)]);
    }
    // a[k] swapped with a[below(k + 1)] for k = m - 1 down to 1.
    template <class It>
    void backwardShuffle(It first, It last) {
        const size_t m = size_t(last - first);
        for (size_t k = m; k-- > 1;) std::swap(first[k], first[below(k + 1)]);
    }

private:
    std::minstd_rand gen_{1};
};
