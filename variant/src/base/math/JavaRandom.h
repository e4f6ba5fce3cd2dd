#pragma once
// Pseudo-random generator that reproduces, draw for draw, the 48-bit linear
// congruential generator published as java.util.Random. Runs seeded with the
// same value therefore give identical results everywhere.

#include <cmath>
#include <cstdint>

namespace JavaUtil {

// Natural logarithm with the exact results of the published reference
// ("strict") implementation, which the platform's log may miss by an ulp.
double strictLog(double x);

// `steps` steps of the generator state * multiplier + increment in one:
// state * mul + add, exact modulo any power of two up to 2^64.
struct LcgJump {
    uint64_t mul, add;
};
constexpr LcgJump lcgJump(uint64_t multiplier, uint64_t increment, int steps) {
    LcgJump j{1, 0};
    for (int k = 0; k < steps; ++k) j = LcgJump{j.mul * multiplier, j.add * multiplier + increment};
    return j;
}

class Random {
public:
    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
    static constexpr uint64_t kIncrement = 0xBULL;
    static constexpr uint64_t kMask = (uint64_t(1) << 48) - 1;
    // Steps 1 to 4 from one state, each as state * mul + add (mod 2^48).
    static constexpr LcgJump kStep[4] = {lcgJump(kMultiplier, kIncrement, 1), lcgJump(kMultiplier, kIncrement, 2),
                                         lcgJump(kMultiplier, kIncrement, 3), lcgJump(kMultiplier, kIncrement, 4)};

    Random() = default;
    explicit Random(int64_t seed) { setSeed(seed); }

    void setSeed(int64_t seed) {
        state_ = (static_cast<uint64_t>(seed) ^ kMultiplier) & kMask;
        haveNextNextGaussian_ = false;
    }

    // Sets the raw 48-bit state, without the seed scrambling of setSeed.
    void setState(uint64_t state) {
        state_ = state & kMask;
        haveNextNextGaussian_ = false;
    }
    uint64_t state() const { return state_; }

    // One generator step; the top `bits` bits of the new state as a signed
    // 32-bit value (a 32-bit draw may be negative).
    int32_t next(int bits) {
        state_ = (state_ * kMultiplier + kIncrement) & kMask;
        return static_cast<int32_t>(static_cast<uint32_t>(state_ >> (48 - bits)));
    }

    double nextDouble() {
        const int64_t hi = next(26);
        const int64_t lo = next(27);
        return static_cast<double>((hi << 27) + lo) * 0x1.0p-53;
    }

    // Two nextDouble draws. Their four steps are computed from the current
    // state at once (step k multiplies by kMultiplier^k), so they do not wait
    // on each other's multiply: the same values, a chain a quarter as long.
    void nextTwoDoubles(double& first, double& second) {
        const uint64_t s = state_;
        const uint64_t s1 = (s * kStep[0].mul + kStep[0].add) & kMask;
        const uint64_t s2 = (s * kStep[1].mul + kStep[1].add) & kMask;
        const uint64_t s3 = (s * kStep[2].mul + kStep[2].add) & kMask;
        const uint64_t s4 = (s * kStep[3].mul + kStep[3].add) & kMask;
        state_ = s4;
        // As nextDouble: the top 26 bits of one step, then the top 27 of the next.
        first = static_cast<double>(static_cast<int64_t>(((s1 >> 22) << 27) + (s2 >> 21))) * 0x1.0p-53;
        second = static_cast<double>(static_cast<int64_t>(((s3 >> 22) << 27) + (s4 >> 21))) * 0x1.0p-53;
    }

    // Uniform in [0, n) for n > 0: a power of two takes the top bits, other
    // bounds reject the draws of the last incomplete block.
    int32_t nextInt(int32_t n) {
        if ((n & -n) == n) return static_cast<int32_t>((static_cast<int64_t>(n) * next(31)) >> 31);
        int32_t bits, value;
        do {
            bits = next(31);
            value = bits % n;
        } while (static_cast<int32_t>(static_cast<uint32_t>(bits) - static_cast<uint32_t>(value) +
                                      static_cast<uint32_t>(n - 1)) < 0);
        return value;
    }

    bool nextBoolean() { return next(1) != 0; }

    int64_t nextLong() {
        const int64_t hi = next(32);
        const int64_t lo = next(32);
        return static_cast<int64_t>(static_cast<uint64_t>(hi) << 32) + lo;
    }

    double nextGaussian() {
        if (haveNextNextGaussian_) {
            haveNextNextGaussian_ = false;
            return nextNextGaussian_;
        }
        double x, y, s;
        do {
            x = 2 * nextDouble() - 1;
            y = 2 * nextDouble() - 1;
            s = x * x + y * y;
        } while (s >= 1);
        const double m = std::sqrt(-2 * strictLog(s) / s);
        nextNextGaussian_ = y * m;
        haveNextNextGaussian_ = true;
        return x * m;
    }

private:
    uint64_t state_ = 0;
    bool haveNextNextGaussian_ = false;
    double nextNextGaussian_ = 0;
};

}  // namespace JavaUtil
