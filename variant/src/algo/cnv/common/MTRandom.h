#pragma once
// Mersenne-Twister generator of copy-number segmentation: the published
// MT19937 twist and tempering over a state filled by the 69069 linear
// congruential recurrence (not the published seeding).

#include <cstdint>

class MTRandom {
public:
    static constexpr int kStateSize = 624;

    explicit MTRandom(int32_t seed);
    virtual ~MTRandom() = default;

    // Refills the state from seed (-1: the stored seed; any other value is
    // stored first). The position is kept, so after k draws since the last
    // twist the next draws temper the fresh, untwisted words state[k...].
    void reseed(int32_t seed = -1);

    // One draw in the open interval (0, 1).
    double random();
    // The name the segmentation code uses for the same draw.
    double uniform() { return random(); }

    // The process-wide generator of segmentation, seeded with 25. Drawn from
    // on one thread only.
    static MTRandom& global();

    // A tempered word as a draw: y / 2^32, with 0 moved to just above 2^-33.
    static double toUnit(uint32_t y) { return y == 0 ? 0x1.00000000fffffp-33 : y * 0x1.0p-32; }

private:
    void fill();
    void twist();

    uint32_t matrix_[2] = {0, 0x9908B0DFu};
    uint32_t state_[kStateSize];
    int32_t index_ = kStateSize;
    int32_t seed_;
};
