/*
 * The checksum is tested at three layers: the two interchangeable routines, the crc32Calc entry
 * point and the accumulator that takes data in pieces. Known values anchor the results, and the
 * rest compares one way of computing with another over pseudo-random bytes. Fixed seeds make every
 * run use the same data, so a failing length or offset can be reproduced.
 */
#include "base/hash/Crc32.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using crc32_routines::Routine;

// Published CRC-32 (ISO-HDLC / zlib) check values.
const struct {
    const char* text;
    unsigned crc;
} kKnown[] = {
    {"", 0x00000000u},
    {"a", 0xE8B7BE43u},
    {"abc", 0x352441C2u},
    {"123456789", 0xCBF43926u},
    {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
};

// One generator step is spent per byte and the cast keeps its low eight bits, so equal n and seed
// give equal bytes.
std::vector<unsigned char> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

TEST(Crc32, KnownValuesBothRoutines) {
    for (const auto& k : kKnown) {
        const size_t n = strlen(k.text);
        EXPECT_EQ(crc32Calc(0, k.text, n), k.crc) << k.text;
        EXPECT_EQ(crc32_routines::zlibRoutine(0, k.text, n), k.crc) << k.text;
        EXPECT_EQ(crc32_routines::slicedRoutine(0, k.text, n), k.crc) << k.text;
    }
}

TEST(Crc32, ContinuesFromPreviousCrc) {
    const std::string a = "12345", b = "6789";
    // The result of one call is the start value of the next, so "12345" followed by "6789" must
    // equal the known value of "123456789".
    EXPECT_EQ(crc32Calc(crc32Calc(0, a.data(), a.size()), b.data(), b.size()), 0xCBF43926u);
}

TEST(Crc32, RoutinesAgreeOnAllLengthsAlignmentsAndStartValues) {
    const auto data = randomBytes(4096 + 16, 7);
    std::mt19937 rng(11);
    // Eight neighbouring offsets cover each alignment within an 8-byte word, and the lengths from
    // 0 up reach short inputs and odd remainders.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t len = 0; len <= 300; ++len) {
            // Every third length starts from zero and the others from a random value, so that
            // continuing from an earlier checksum is compared as well.
            const unsigned start = len % 3 == 0 ? 0u : static_cast<unsigned>(rng());
            ASSERT_EQ(crc32_routines::slicedRoutine(start, data.data() + offset, len),
                      crc32_routines::zlibRoutine(start, data.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
    const auto big = randomBytes(1 << 20, 3);
    EXPECT_EQ(crc32_routines::slicedRoutine(0, big.data(), big.size()),
              crc32_routines::zlibRoutine(0, big.data(), big.size()));
}

TEST(Crc32, ImplementationSwitch) {
    // The name is matched exactly: "Intel" gets the zlib routine, as do null, an empty name and
    // any other name tried here.
    EXPECT_EQ(crc32_routines::select("intel"), static_cast<Routine>(crc32_routines::slicedRoutine));
    EXPECT_EQ(crc32_routines::select(nullptr), static_cast<Routine>(crc32_routines::zlibRoutine));
    EXPECT_EQ(crc32_routines::select(""), static_cast<Routine>(crc32_routines::zlibRoutine));
    EXPECT_EQ(crc32_routines::select("Intel"), static_cast<Routine>(crc32_routines::zlibRoutine));
    EXPECT_EQ(crc32_routines::select("zlib"), static_cast<Routine>(crc32_routines::zlibRoutine));
}

TEST(Crc32Accumulator, FixedPieceSizesMatchOneCall) {
    const auto data = randomBytes(5000, 1);
    const unsigned whole = crc32Calc(0, data.data(), data.size());
    // Sizes just below, at and above 64 bytes test the edges of a block. The last piece is cut to
    // what is left: 5000 bytes in pieces of 63 end with one of 23.
    for (size_t piece : {1u, 63u, 64u, 65u, 128u, 200u, 5000u}) {
        Crc32Accumulator acc;
        for (size_t pos = 0; pos < data.size(); pos += piece)
            acc.update(data.data() + pos, std::min(piece, data.size() - pos));
        unsigned out = 0;
        EXPECT_EQ(acc.finish(&out), whole) << "piece " << piece;
        EXPECT_EQ(out, whole) << "piece " << piece;
    }
}

TEST(Crc32Accumulator, RandomSplitSweepMatchesOneCall) {
    const auto data = randomBytes(20000, 2);
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        // n may be anything from 0 to 19999, so an empty input can occur too.
        const size_t n = rng() % data.size();
        const unsigned whole = crc32Calc(0, data.data(), n);
        // Mix of tiny, block-sized and large pieces, including empty ones.
        const size_t limits[] = {3, 70, 300, 5000};
        const size_t limit = limits[round % 4];
        Crc32Accumulator acc;
        for (size_t pos = 0; pos < n;) {
            // A piece may be empty, which must not disturb the accumulator. The loop still ends,
            // because later draws move pos forward and the minimum keeps it from passing n.
            const size_t piece = std::min<size_t>(rng() % (limit + 1), n - pos);
            acc.update(data.data() + pos, piece);
            pos += piece;
        }
        ASSERT_EQ(acc.finish(), whole) << "round " << round << " length " << n;
    }
}

TEST(Crc32Accumulator, FinishAfterResetIsZeroAndFinishContinues) {
    Crc32Accumulator acc;
    EXPECT_EQ(acc.finish(), 0u);
    acc.update("12345", 5);
    acc.reset();
    // Starts non-zero so that the check below proves finish() writes the output even when the
    // checksum is zero.
    unsigned out = 1;
    EXPECT_EQ(acc.finish(&out), 0u);
    EXPECT_EQ(out, 0u);

    // A finish in the middle does not break the running checksum.
    const auto data = randomBytes(1000, 9);
    // The accumulator isn't reset here: after a reset and a finish on no data it must behave like
    // a new one.
    acc.update(data.data(), 100);
    EXPECT_EQ(acc.finish(), crc32Calc(0, data.data(), 100));
    acc.update(data.data() + 100, 900);
    EXPECT_EQ(acc.finish(), crc32Calc(0, data.data(), 1000));
    EXPECT_EQ(acc.finish(), crc32Calc(0, data.data(), 1000));  // nothing new
}

TEST(Crc32Accumulator, CheckValue) {
    Crc32Accumulator acc;
    // The address of c is the same storage on each pass, so update() must have consumed or copied
    // the byte before it returns.
    for (char c : std::string("123456789")) acc.update(&c, 1);
    EXPECT_EQ(acc.finish(nullptr), 0xCBF43926u);
}

}  // namespace
