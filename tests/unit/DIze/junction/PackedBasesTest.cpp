// Packed bases, clip records and the word pool: layout, text round trips,
// complements and the 16-bit reverse-complement table.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/DIze/junction/BaseBlockPool.h"
#include "algo/DIze/junction/PackedBases.h"
#include "algo/DIze/junction/PointMtStruct.h"
#include "base/Exception.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = kBaseLetters[rng() & 3];
    return s;
}

std::string naiveRevComp(const std::string& s) {
    std::string r;
    for (size_t i = s.size(); i-- > 0;) {
        const char c = s[i];
        r.push_back(c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : c == 'N' ? 'N' : c);
    }
    return r;
}

}  // namespace

TEST(PackedBases, WordsForBases) {
    const size_t cases[][2] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}, {65535 * 2, 4096}};
    for (const auto& c : cases) EXPECT_EQ(packedWords(c[0]), c[1]) << c[0];
}

TEST(PackedBases, ClipRecordLayoutAndRoundTrip) {
    struct Case {
        char side;
        std::string alt, ref;
        std::vector<uint64_t> words;  // expected packed words
        char junction;
    };
    // 33 bases take two words; the second holds one base in its lowest bits.
    const std::string a32(32, 'A');
    const Case cases[] = {
        {'L', "AC", "GT", {0xE4}, 'G'},          // A=0 C=1 G=2 T=3, first base lowest
        {'R', "AC", "GT", {0x4E}, 'T'},          // rc(AC)=GT, rc(GT)=AC: G T A C
        {'L', a32, "G", {0, 2}, 'G'},
        {'R', "G", a32, {0xFFFFFFFFFFFFFFFDull, 3}, 'A'},  // C then 32 T
        {'L', "", "TTA", {0x0F}, 'T'},
        {'R', "ACGTA", "", {0x393}, 'N'},        // no anchored base: no junction base
    };
    BaseBlockPool pool;
    for (const Case& c : cases) {
        PointMtStruct r;
        r.side = c.side;
        r.setSequences(c.alt, c.ref, pool, "ev.vcf.gz");
        SCOPED_TRACE(std::string(1, c.side) + " " + c.alt + "|" + c.ref);
        EXPECT_EQ(r.altLength, c.alt.size());
        EXPECT_EQ(r.refLength, c.ref.size());
        for (size_t w = 0; w < c.words.size(); ++w) EXPECT_EQ(r.bases[w], c.words[w]) << "word " << w;
        EXPECT_EQ(r.altSequence(), c.alt);
        EXPECT_EQ(r.refSequence(), c.ref);
        EXPECT_EQ(r.junctionBase(), c.junction);
    }
}

TEST(PackedBases, RandomRecordsRoundTrip) {
    std::mt19937 rng(78);
    BaseBlockPool pool;
    for (int i = 0; i < 300; ++i) {
        PointMtStruct r;
        r.side = i % 2 ? 'R' : 'L';
        const std::string alt = randomBases(rng, rng() % 90), ref = randomBases(rng, 1 + rng() % 90);
        r.setSequences(alt, ref, pool, "ev");
        ASSERT_EQ(r.altSequence(), alt);
        ASSERT_EQ(r.refSequence(), ref);
        // The junction base is the first anchored base in the clip's orientation.
        // For 'R' the stored base is the complement of the last anchored one.
        const char expect = r.side == 'L' ? ref.front() : ref.back();
        ASSERT_EQ(r.junctionBase(), expect);
        // Slots past the last base stay zero.
        const size_t n = alt.size() + ref.size();
        if (n % 32) {
            ASSERT_EQ(r.bases[n / 32] >> (2 * (n % 32)), 0u);
        }
    }
}

TEST(PackedBases, InvalidBaseIsReportedAndTheRestKeepTheirCodes) {
    BaseBlockPool pool;
    for (char side : {'L', 'R'}) {
        PointMtStruct r;
        r.side = side;
        testing::internal::CaptureStderr();
        r.setSequences("ACNGT", "GGA", pool, "ev");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid base N\n");
        const std::string alt = r.altSequence();
        ASSERT_EQ(alt.size(), 5u);
        EXPECT_EQ(alt.substr(0, 2), "AC");
        EXPECT_EQ(alt.substr(3), "GT");
        EXPECT_EQ(r.refSequence(), "GGA");
    }
}

TEST(PackedBases, OverlongSequenceIsRefusedNamingFileAndPosition) {
    BaseBlockPool pool;
    PointMtStruct r;
    r.pos = 12345;
    const std::string longText(65536, 'A');
    for (int part = 0; part < 2; ++part) {
        try {
            if (part == 0)
                r.setSequences(longText, "ACGT", pool, "sample.data.vcf.gz");
            else
                r.setSequences("ACGT", longText, pool, "sample.data.vcf.gz");
            FAIL() << "accepted a sequence of 65536 bases";
        } catch (const RuntimeError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("sample.data.vcf.gz"), std::string::npos) << m;
            EXPECT_NE(m.find("12345"), std::string::npos) << m;
            EXPECT_NE(m.find(part == 0 ? "alt" : "ref"), std::string::npos) << m;
        }
    }
    EXPECT_EQ(pool.chunkCount(), 0u);
    // 65,535 bases still fit.
    r.setSequences(std::string(65535, 'C'), "T", pool, "ev");
    EXPECT_EQ(r.altLength, 65535);
    EXPECT_EQ(r.junctionBase(), 'T');
}

TEST(PackedBases, ComplementsAndReportedCharacters) {
    const struct {
        char in, out;
        const char* err;
    } bases[] = {{'A', 'T', ""}, {'C', 'G', ""}, {'G', 'C', ""}, {'T', 'A', ""}, {'N', 'N', ""},
                 {'X', 'N', "unrecognized base X\n"}, {'a', 'N', "unrecognized base a\n"}};
    for (const auto& c : bases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(complementBase(c.in), c.out) << c.in;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    const struct {
        const char *in, *out, *err;
    } texts[] = {{"ACGTN", "NACGT", ""}, {"AXG", "CXT", "unrecognized base X\n"}, {"", "", ""},
                 {"GATTACA", "TGTAATC", ""}};
    for (const auto& c : texts) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(revCompString(c.in), c.out) << c.in;
        std::unique_ptr<char[]> b = revCompBuffer(c.in, std::string(c.in).size());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.err) + c.err);
        EXPECT_STREQ(b.get(), c.out);
    }
}

TEST(PackedBases, ReverseComplementTable16) {
    const uint16_t* t = revCompTable16();
    EXPECT_EQ(t[0x0000], 0xFFFF);
    EXPECT_EQ(t[0x001B], 0x1BFF);
    EXPECT_EQ(t[0xFFFF], 0x0000);
    // Every entry against the text: eight bases reverse-complemented.
    for (uint32_t w = 0; w < 65536; ++w) {
        BASE_BIN_TYPE in = w, out = t[w];
        std::string a, b;
        unpackBases(&in, 0, 8, a);
        unpackBases(&out, 0, 8, b);
        ASSERT_EQ(b, naiveRevComp(a)) << std::hex << w;
    }
}

TEST(PackedBases, ExtractPackedWindow) {
    // 40 bases: the window may start inside a word and cross into the next.
    std::mt19937 rng(7);
    const std::string text = randomBases(rng, 40);
    BaseBlockPool pool;
    PointMtStruct r;
    r.setSequences(text, "", pool, "ev");
    const struct {
        int n, a, b, len;
        bool rc1, rc2;
        int e;
        std::string expect;  // as decoded, before the flags
    } cases[] = {
        {5, 0, 2, 10, false, false, 0, text.substr(2, 5)},
        {50, 0, 2, 10, false, true, 0, text.substr(2, 8)},  // len + a - b limits
        {6, 3, 0, 10, true, false, 28, text.substr(28, 6)}, // across the word boundary
        {0, 0, 0, 10, false, false, 0, ""},
        {4, 0, 10, 10, false, false, 0, ""},                // len + a - b == 0
        {4, 1, 12, 10, false, false, 0, ""},                // negative
    };
    for (const auto& c : cases) {
        std::string o1 = "junk", o2 = "junk";
        extractPackedWindow(c.n, r.bases, c.a, c.b, c.len, c.rc1, c.rc2, o1, o2, c.e);
        EXPECT_EQ(o1, c.rc1 ? naiveRevComp(c.expect) : c.expect);
        EXPECT_EQ(o2, c.rc2 ? naiveRevComp(c.expect) : c.expect);
    }
}

TEST(BaseBlockPool, ChunksAndZeroedWords) {
    BaseBlockPool pool;
    EXPECT_EQ(pool.chunkCount(), 0u);
    BASE_BIN_TYPE* a = pool.take(3);
    EXPECT_EQ(pool.chunkCount(), 1u);
    BASE_BIN_TYPE* b = pool.take(2);
    EXPECT_EQ(b, a + 3);
    EXPECT_EQ(b[0] | b[1] | a[0] | a[1] | a[2], 0u);
    // Served while used + n stays strictly below the chunk size.
    pool.take(BaseBlockPool::kChunkWords - 5 - 1);
    EXPECT_EQ(pool.chunkCount(), 1u);
    EXPECT_EQ(pool.used(), BaseBlockPool::kChunkWords - 1);
    BASE_BIN_TYPE* c = pool.take(1);
    EXPECT_EQ(pool.chunkCount(), 2u);
    EXPECT_EQ(pool.used(), 1u);
    EXPECT_EQ(c[0], 0u);
    // A request beyond the chunk size gets a chunk of its own size.
    const size_t big = BaseBlockPool::kChunkWords + 10;
    BASE_BIN_TYPE* d = pool.take(big);
    EXPECT_EQ(pool.chunkCount(), 3u);
    EXPECT_EQ(d[big - 1], 0u);
    pool.take(1);
    EXPECT_EQ(pool.chunkCount(), 4u);
}
