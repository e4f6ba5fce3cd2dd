/*
 * Computes CRC-32 checksums, in one call or over data that arrives in parts. A setting read at
 * first use picks zlib or the table routine, and routine() hands that choice to both crc32Calc and
 * Crc32Accumulator. The accumulator stages short input in its buffer so that the routine runs over
 * whole blocks, and finish adds what is still staged.
 */
#include "base/hash/Crc32.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "base/Settings.h"

namespace crc32_routines {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // reflected CRC-32, as zlib

struct SliceTables {
    uint32_t t[8][256];
};

constexpr SliceTables makeSliceTables() {
    SliceTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        tables.t[0][i] = c;
    }
    // t[s][i] is the effect of byte i followed by s zero bytes, so each table comes from the one
    // before by one more zero-byte step.
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s)
            tables.t[s][i] = (tables.t[s - 1][i] >> 8) ^ tables.t[0][tables.t[s - 1][i] & 0xff];
    return tables;
}

constexpr SliceTables kSlice = makeSliceTables();

inline uint32_t load32le(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

unsigned zlibRoutine(unsigned crc, const void* data, size_t length) {
    return static_cast<unsigned>(
        crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(length)));
}

// Slicing-by-8: eight bytes per step through eight 256-entry tables.
unsigned slicedRoutine(unsigned crcIn, const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    const auto& T = kSlice.t;
    // Inverted here and again on return, as zlib does, so the result of one call can be the start
    // value of the next.
    uint32_t crc = ~static_cast<uint32_t>(crcIn);
    while (length >= 8) {
        const uint32_t one = load32le(p) ^ crc;
        const uint32_t two = load32le(p + 4);
        // The first of the eight bytes has seven behind it and goes through T[7], the last through
        // T[0].
        crc = T[7][one & 0xff] ^ T[6][(one >> 8) & 0xff] ^ T[5][(one >> 16) & 0xff] ^
              T[4][one >> 24] ^ T[3][two & 0xff] ^ T[2][(two >> 8) & 0xff] ^
              T[1][(two >> 16) & 0xff] ^ T[0][two >> 24];
        p += 8;
        length -= 8;
    }
    while (length--) crc = T[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

Routine select(const char* implName) {
    if (implName && strcmp(implName, "intel") == 0) return slicedRoutine;
    return zlibRoutine;
}

}  // namespace crc32_routines

namespace {

// Chosen at first use and kept; both choices give the same results, so racing
// first uses are harmless as long as the pointer is written atomically.
std::atomic<crc32_routines::Routine> gRoutine{nullptr};

inline crc32_routines::Routine routine() {
    crc32_routines::Routine r = gRoutine.load(std::memory_order_relaxed);
    if (!r) {
        r = crc32_routines::select(settingValue(Setting::Crc32Impl));
        gRoutine.store(r, std::memory_order_relaxed);
    }
    return r;
}

}  // namespace

unsigned crc32Calc(unsigned crc, const void* data, size_t length) {
    return routine()(crc, data, length);
}

void Crc32Accumulator::reset() {
    memset(buffer_, 0, sizeof buffer_);
    staged_ = 0;
    crc_ = 0;
}

void Crc32Accumulator::update(const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    constexpr size_t kBlock = sizeof buffer_;
    if (staged_ + length >= kBlock) {
        const crc32_routines::Routine run = routine();
        if (staged_ > 0) {
            // At most length here, and 0 when a full block was already staged.
            const size_t fill = kBlock - staged_;
            memcpy(buffer_ + staged_, p, fill);
            crc_ = run(crc_, buffer_, kBlock);
            staged_ = 0;
            p += fill;
            length -= fill;
        }
        // A remainder of exactly one block is staged, not run.
        if (length > kBlock) {
            // The mask needs a power-of-two block size. If blocks were 16 bytes, with 10 staged
            // and 30 new, 6 would fill the buffer, 16 run straight from the input and 8 be staged.
            const size_t whole = length & ~(kBlock - 1);
            crc_ = run(crc_, p, whole);
            p += whole;
            length -= whole;
        }
    }
    if (length) memcpy(buffer_ + staged_, p, length);
    staged_ += static_cast<int>(length);
}

unsigned Crc32Accumulator::finish(unsigned* out) {
    crc_ = routine()(crc_, buffer_, staged_);
    // crc_ is kept, so a second finish returns the same value and a later update continues the
    // checksum until reset.
    staged_ = 0;
    if (out) *out = crc_;
    return crc_;
}
