/*
 * Produces repeatable uniform draws: fill expands the seed into the state words, random tempers
 * one word per call, and twist regenerates the whole state once the position reaches its end.
 */
#include "algo/cnv/common/MTRandom.h"

namespace {
// Seed with 25 before main, so the state does not depend on which code draws
// first.
MTRandom& gForceGlobal = MTRandom::global();
}  // namespace

MTRandom& MTRandom::global() {
    static MTRandom instance(25);
    return instance;
}

MTRandom::MTRandom(int32_t seed) : seed_(seed) { fill(); }

void MTRandom::reseed(int32_t seed) {
    if (seed != -1) seed_ = seed;
    fill();
}

void MTRandom::fill() {
    uint32_t x = static_cast<uint32_t>(seed_);
    // These 51 steps are thrown away, so state_[0] holds the 52nd value after the seed. Changing
    // the count changes the whole sequence.
    for (int i = 0; i < 51; ++i) x = 69069u * x + 1u;
    for (int i = 0; i < kStateSize; ++i) {
        x = 69069u * x + 1u;
        state_[i] = x;
    }
}

void MTRandom::twist() {
    constexpr int kShift = 397;
    for (int i = 0; i < kStateSize - 1; ++i) {
        const uint32_t y = (state_[i] & 0x80000000u) | (state_[i + 1] & 0x7FFFFFFFu);
        // Wraps i + 397 around the state: i = 226 reads word 623, i = 227 reads word 0, which this
        // pass has already renewed.
        const int j = i < kStateSize - kShift ? i + kShift : i + kShift - kStateSize;
        state_[i] = state_[j] ^ (y >> 1) ^ matrix_[y & 1u];
    }
    const uint32_t y = (state_[kStateSize - 1] & 0x80000000u) | (state_[0] & 0x7FFFFFFFu);
    state_[kStateSize - 1] = state_[kShift - 1] ^ (y >> 1) ^ matrix_[y & 1u];
    index_ = 0;
}

double MTRandom::random() {
    if (index_ >= kStateSize) twist();
    uint32_t y = state_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return toUnit(y);
}
