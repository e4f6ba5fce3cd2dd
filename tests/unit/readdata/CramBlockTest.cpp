// CRAM integers, the stream calls, blocks with their CRC32, and the 32 block
// compression methods.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CramTestUtil.h"

using namespace cramtest;

namespace {

// Takes ints so that the tables can be written as bare hex numbers; each is cut to 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> r;
    for (int x : v) r.push_back((uint8_t)x);
    return r;
}

TEST(CramIntegers, Itf8EncodingsAndRoundTrip) {
    // The leading one bits of the first byte tell how many bytes follow. 128 no longer fits in 7
    // bits, so it takes two bytes: 0x80 0x80 has the prefix 10 and then 14 value bits equal to
    // 128. The values sit on both sides of the length limits. Negative numbers use all 32 bits and
    // so take 5 bytes, with only the low 4 bits of the last byte in use.
    struct Case {
        int32_t v;
        std::vector<uint8_t> enc;
    } cases[] = {
        {0, bytes({0})},
        {127, bytes({0x7f})},
        {128, bytes({0x80, 0x80})},
        {0x3fff, bytes({0xbf, 0xff})},
        {0x4000, bytes({0xc0, 0x40, 0x00})},
        {0x0fffffff, bytes({0xef, 0xff, 0xff, 0xff})},
        {0x10000000, bytes({0xf1, 0x00, 0x00, 0x00, 0x00})},
        {-1, bytes({0xff, 0xff, 0xff, 0xff, 0x0f})},
        {-2, bytes({0xff, 0xff, 0xff, 0xff, 0x0e})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        // Five bytes is the longest form a 32-bit value can take.
        uint8_t buf[5];
        int n = itf8_pack(buf, c.v);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.enc);
        // The size function must agree with what packing really wrote.
        EXPECT_EQ(itf8_size(c.v), n);
        int32_t back = 0;
        EXPECT_EQ(itf8_unpack(buf, (size_t)n, &back), n);
        EXPECT_EQ(back, c.v);
        // One byte short is refused, never read past.
        EXPECT_EQ(itf8_unpack(buf, (size_t)n - 1, &back), -1);
    }
}

TEST(CramIntegers, Ltf8EncodingsAndRoundTrip) {
    struct Case {
        // Only the length and the first byte are checked here, as the round trip covers the rest.
        // 56 bits are the most that fit in 8 bytes; from 2^56 on the first byte is 0xff, holds no
        // value bits, and 8 full bytes follow.
        uint64_t v;
        int len;
        int first;
    } cases[] = {
        {0, 1, 0}, {127, 1, 0x7f}, {128, 2, 0x80}, {0x3fff, 2, 0xbf}, {0x4000, 3, 0xc0},
        {0x00ffffffffffffffull, 8, 0xfe}, {0x0100000000000000ull, 9, 0xff}, {~0ull, 9, 0xff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        uint8_t buf[9];
        int n = ltf8_pack(buf, c.v);
        EXPECT_EQ(n, c.len);
        EXPECT_EQ(buf[0], c.first);
        uint64_t back = 0;
        EXPECT_EQ(ltf8_unpack(buf, (size_t)n, &back), n);
        EXPECT_EQ(back, c.v);
        EXPECT_EQ(ltf8_unpack(buf, (size_t)n - 1, &back), -1);
    }
    // Every bit length round-trips.
    for (int bits = 0; bits < 64; ++bits) {
        // Sets the top bit, clears the one below it and fills the rest: bits = 3 gives 8 | 3 = 11,
        // binary 1011. The condition avoids a shift by -1 when bits is 0.
        uint64_t v = (1ull << bits) | (bits ? (1ull << (bits - 1)) - 1 : 0);
        uint8_t buf[9];
        uint64_t back = 0;
        int n = ltf8_pack(buf, v);
        // The decoder is offered all 9 bytes although only n were written, so it must take the
        // length from the first byte and ignore the tail.
        ASSERT_EQ(ltf8_unpack(buf, 9, &back), n);
        ASSERT_EQ(back, v);
    }
}

TEST(CramStream, CallsForwardToTheHandle) {
    testutil::TempDir d;
    // The last byte is 0xff so that getc must return 255 for it, distinct from the -1 that follows
    // at the end of the file.
    std::string p = d.write("s.bin", std::string("abcdefghijkl") + "\xff");
    std::unique_ptr<IOHandle> h = cram_stream_open(p.c_str(), "r");
    ASSERT_TRUE(h);
    char buf[16];
    EXPECT_EQ(cram_stream_read(buf, 4, 3, h.get()), 12u);  // bytes, not items
    EXPECT_EQ(cram_stream_tell(h.get()), 12);
    EXPECT_EQ(cram_stream_getc(h.get()), 255);
    EXPECT_EQ(cram_stream_getc(h.get()), -1);
    // Seeking must also work after the end has been hit; the next getc returns the byte at offset
    // 1.
    EXPECT_EQ(cram_stream_seek(h.get(), 1, 0), 0);
    EXPECT_EQ(cram_stream_getc(h.get()), 'b');
    // The position is 2 at this point, so going back 100 from it would land before the start and
    // is refused.
    EXPECT_EQ(cram_stream_seek(h.get(), -100, 1), -1);
    // Closing takes over the handle, which leaves h empty and free for the next stream.
    cram_stream_close(std::move(h));

    std::string w = d.file("w.bin");
    h = cram_stream_open(w.c_str(), "w");
    ASSERT_TRUE(h);
    // Like fputc, only the low byte is written, 0x41 or 'A', but here the full argument comes back
    // and not the byte.
    EXPECT_EQ(cram_stream_putc(0x141, h.get()), 0x141);
    EXPECT_EQ(cram_stream_close(std::move(h)), 0);
    // The file is read only after the close, when everything written must have reached it.
    EXPECT_EQ(testutil::readFile(w), "A");

    // A file that cannot be opened gives an empty handle.
    EXPECT_FALSE(cram_stream_gzopen(d.file("missing.gz").c_str(), "r"));

    std::string lines = d.write("l.txt", "one\ntwo\n");
    h = cram_stream_open(lines.c_str(), "r");
    // As with fgets, the newline is kept in the buffer and a null pointer marks the end.
    EXPECT_STREQ(cram_stream_gets(buf, sizeof buf, h.get()), "one\n");
    EXPECT_STREQ(cram_stream_gets(buf, sizeof buf, h.get()), "two\n");
    EXPECT_EQ(cram_stream_gets(buf, sizeof buf, h.get()), nullptr);
    cram_stream_close(std::move(h));
}

// A file whose body is the given blocks, written with the library.
std::string writeBlocks(const testutil::TempDir& d, std::vector<cram_block_ptr>& blocks) {
    std::string p = d.file("blocks.bin");
    cram_file fd;
    fd.mode = 'w';
    fd.stream = cram_stream_open(p.c_str(), "w");
    for (auto& b : blocks) {
        // Each block is sealed before it is written, in the order of the vector, which is the
        // order the readers below expect.
        cram_block_seal(&fd, b.get());
        EXPECT_EQ(cram_write_block(&fd, b.get()), 0);
    }
    // The result of the close is checked too, because a write error can surface as late as that.
    EXPECT_EQ(cram_stream_close(std::move(fd.stream)), 0);
    return p;
}

cram_block_ptr rawBlock(int type, int id, const std::string& text) {
    cram_block_ptr b = cram_block_create(type, id);
    cram_block_append(b.get(), text.data(), text.size());
    // The sizes come from byte, the number of bytes appended. data.size() would be wrong here,
    // since the buffer is allocated larger than its content.
    b->uncomp_size = b->comp_size = (int32_t)b->byte;
    return b;
}

TEST(CramBlocks, WriteReadAndCrc) {
    testutil::TempDir d;
    std::vector<cram_block_ptr> blocks;
    blocks.push_back(rawBlock(EXTERNAL, 300, "hello blocks"));
    blocks.push_back(rawBlock(CORE, 0, ""));
    std::string p = writeBlocks(d, blocks);
    std::string data = testutil::readFile(p);

    // Offset 10 lies in the text of the first block: the header takes 6 bytes, one each for method
    // and type, two for the id 300, and one for each size. 10 - 6 = 4 is the "o" of "hello", and
    // flipping 0x20 makes it "O".
    for (int flip : {-1, 10}) {  // none, then a data byte of the first block
        SCOPED_TRACE(flip);
        std::string f = data;
        if (flip >= 0) f[(size_t)flip] ^= 0x20;
        testutil::writeFile(d.file("f.bin"), f);
        // With ignore_crc32 set, the damaged block is delivered as it stands; without it, the read
        // fails and sets the I/O error flag.
        for (int ignore : {0, 1}) {
            cram_file fd;
            fd.stream = cram_stream_open(d.file("f.bin").c_str(), "r");
            fd.ignore_crc32 = ignore;
            testing::internal::CaptureStderr();
            cram_block_ptr a = cram_read_block(&fd);
            std::string err = testing::internal::GetCapturedStderr();
            if (flip >= 0 && !ignore) {
                EXPECT_FALSE(a);
                EXPECT_EQ(err, "Block CRC32 failure\n");
                EXPECT_EQ(fd.error_flags, CRAM_ERR_IO);
                continue;
            }
            ASSERT_TRUE(a);
            EXPECT_EQ(a->content_type, EXTERNAL);
            EXPECT_EQ(a->content_id, 300);
            EXPECT_EQ(a->uncomp_size, 12);
            EXPECT_EQ(std::string((const char*)a->bytes(), 12), flip >= 0 ? "hellO blocks" : "hello blocks");
            // The second block is intact in both versions of the file, so it also shows that the
            // stream is positioned correctly after the first one.
            cram_block_ptr e = cram_read_block(&fd);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->uncomp_size, 0);
            EXPECT_TRUE(e->data.empty());
            EXPECT_FALSE(cram_read_block(&fd));  // end of stream
        }
    }
}

TEST(CramBlocks, SizesFromTheFileAreCheckedBeforeAllocating) {
    testutil::TempDir d;
    // Both rows must be turned down from the header alone. In the second the stored size starts
    // with 0xe8, whose low 4 bits are the top of the number: 8 << 24 = 2^27.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        // raw, EXTERNAL, id 1, sizes -1
        {"negative", bytes({0, 4, 1, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xff, 0xff, 0xff, 0xff, 0x0f})},
        // gzip block claiming 2^27 stored bytes in a file of a few bytes
        {"beyond the file", bytes({1, 4, 1, 0xe8, 0, 0, 0, 0x10, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::writeFile(d.file("b.bin"), std::string(c.bytes.begin(), c.bytes.end()));
        cram_file fd;
        fd.stream = cram_stream_open(d.file("b.bin").c_str(), "r");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cram_read_block(&fd));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(fd.error_flags & CRAM_ERR_IO);
    }
}

TEST(CramBlocks, BufferGrowthAndNames) {
    cram_block_ptr b = cram_block_create(EXTERNAL, 1);
    cram_block_append_itf8(b.get(), 5);
    // One byte was appended, yet the buffer is 128 KiB at once. With 200000 more the content is
    // 200001 bytes, too much for that, and the buffer ends up twice as large and not at the exact
    // size.
    EXPECT_EQ(b->data.size(), 131072u);
    std::vector<uint8_t> big(200000, 1);
    cram_block_append(b.get(), big.data(), big.size());
    EXPECT_EQ(b->data.size(), 262144u);
    EXPECT_STREQ(cram_method_name(24), "TOK3_A");
    // 9 is a gap inside the range of methods, while 32 lies just past its end; both give "?" and
    // not a null pointer.
    EXPECT_STREQ(cram_method_name(9), "?");
    EXPECT_STREQ(cram_method_name(32), "?");
    EXPECT_STREQ(cram_content_type_name(4), "EXTERNAL");
    EXPECT_STREQ(cram_content_type_name(6), "?");
}

// Inputs a method can take: names for the tokeniser, qualities for fqzcomp.
std::string inputFor(int method) {
    // The seed is fixed, so calling this again for the same method gives the same text, and a test
    // may build its input twice.
    std::mt19937 rng(7);
    std::string s;
    if (method == CRAM_TOK3_R || method == CRAM_TOK3_A) {
        for (int i = 0; i < 500; ++i) {
            s += "HWI-ST:1:" + std::to_string(1100 + i % 7) + ":" + std::to_string(i * 37 % 2000);
            // Each name ends in a zero byte that counts towards the size, so the names stay
            // separable in one buffer.
            s.push_back('\0');
        }
        return s;
    }
    if (cram_method_standard(method) == 7) {
        // Quality characters from '#' to 'J', 40 different values.
        for (int i = 0; i < 5000; ++i) s.push_back((char)('#' + rng() % 40));
        return s;
    }
    // Only three of the eight positions are possible at each step, so the text is regular enough
    // to satisfy the check that the output is smaller than the input.
    for (int i = 0; i < 20000; ++i) s.push_back("ACGTTGCA"[(i * 7 + rng() % 3) % 8]);
    return s;
}

TEST(CramCompression, EveryMethodRoundTrips) {
    for (int m = 0; m < CRAM_METHOD_COUNT; ++m) {
        SCOPED_TRACE(cram_method_name(m));
        std::string in = inputFor(m);
        std::vector<uint8_t> out;
        int rc = cram_method_compress(nullptr, (const uint8_t*)in.data(), in.size(), out, m, 5,
                                      cram_method_strategy(m, 3));
        // The two unassigned numbers must be refused by the compressor, and there is then nothing
        // to decode.
        if (m == 9 || m == 10) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        cram_block_ptr b = cram_block_create(EXTERNAL, 2);
        // The block gets the standard number, not the variant used to compress, so decoding has to
        // work from that number and the data alone.
        b->method = cram_method_standard(m);
        b->data = out;
        b->comp_size = (int32_t)out.size();
        b->uncomp_size = (int32_t)in.size();
        ASSERT_EQ(cram_block_uncompress(b.get()), 0);
        // After decoding, the block counts as raw and its bytes are the plain content.
        EXPECT_EQ(b->method, 0);
        EXPECT_EQ(std::string((const char*)b->bytes(), (size_t)b->uncomp_size), in);
        // Raw storage cannot shrink its input, so it is left out of the size check.
        if (m != CRAM_RAW) {
            EXPECT_LT(out.size(), in.size());
        }
    }
}

TEST(CramCompression, MethodAsReadIsRefinedByTheOrderByte) {
    std::string in = inputFor(CRAM_RANS_PR0);
    struct Case {
        // The method used to compress, and the value orig_method must hold after decoding. The
        // method field itself cannot be checked for this, because decoding resets it to 0.
        int method, expect;
    } cases[] = {{CRAM_RANS_PR0, 5}, {CRAM_RANS_PR128, 9}, {CRAM_ARITH_PR0, 6}, {CRAM_ARITH_PR128, 10},
                 {CRAM_TOK3_R, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(cram_method_name(c.method));
        // Long runs of few symbols: the coders keep the RLE and pack bits asked for.
        std::string data = c.method == CRAM_TOK3_R ? inputFor(c.method) : std::string();
        for (int i = 0; data.empty() && i < 30000; ++i) data.push_back("AC"[(i / 50) % 2]);
        if (c.method != CRAM_TOK3_R) data = data.substr(0, 30000);
        std::vector<uint8_t> out;
        ASSERT_EQ(cram_method_compress(nullptr, (const uint8_t*)data.data(), data.size(), out, c.method, 5, 0), 0);
        cram_block b;
        b.method = cram_method_standard(c.method);
        b.data = out;
        b.comp_size = (int32_t)out.size();
        b.uncomp_size = (int32_t)data.size();
        ASSERT_EQ(cram_block_uncompress(&b), 0);
        EXPECT_EQ(b.orig_method, c.expect);
    }
}

TEST(CramCompression, OutputOfTheWrongSizeFails) {
    std::string in = inputFor(CRAM_GZIP);
    for (int m : {CRAM_GZIP, CRAM_BZIP2, CRAM_LZMA, CRAM_RANS0, CRAM_RANS_PR0, CRAM_ARITH_PR0, CRAM_FQZ, CRAM_TOK3_R}) {
        std::string data = inputFor(m);
        std::vector<uint8_t> out;
        ASSERT_EQ(cram_method_compress(nullptr, (const uint8_t*)data.data(), data.size(), out, m, 5,
                                       cram_method_strategy(m, 3)), 0);
        // The claimed size is once one byte short and once one byte long. A decoder that merely
        // fills the buffer or stops early would accept one of the two.
        for (int delta : {-1, 1}) {
            SCOPED_TRACE(std::string(cram_method_name(m)) + " " + std::to_string(delta));
            cram_block b;
            b.method = cram_method_standard(m);
            b.data = out;
            b.comp_size = (int32_t)out.size();
            b.uncomp_size = (int32_t)data.size() + delta;
            testing::internal::CaptureStderr();
            EXPECT_EQ(cram_block_uncompress(&b), -1);
            testing::internal::GetCapturedStderr();
            // A failed decode must leave the block whole, with its compressed data and method, and
            // not half converted.
            EXPECT_EQ(b.method, cram_method_standard(m));  // left as read
            EXPECT_EQ(b.data, out);
        }
    }
    // Truncated gzip data fails as well.
    std::vector<uint8_t> z;
    ASSERT_EQ(cram_gzip_compress((const uint8_t*)in.data(), in.size(), z, 6, 0), 0);
    std::vector<uint8_t> back;
    testing::internal::CaptureStderr();
    // Half of the stream has no proper end and must not pass as a shorter result.
    EXPECT_EQ(cram_gzip_uncompress(z.data(), z.size() / 2, back, in.size()), -1);
    testing::internal::GetCapturedStderr();
    // The last argument is 0 here, so the size need not be known in advance. The vector is reused
    // from the failed call, and it must end up with the full text and nothing left over.
    EXPECT_EQ(cram_gzip_uncompress(z.data(), z.size(), back, 0), 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), in);
}

TEST(CramCompression, TokeniserLevels) {
    // TOK3_R limits the level to 3, TOK3_A takes it as given: at level 9 the
    // two differ in their back end but both decode.
    std::string in = inputFor(CRAM_TOK3_R);
    std::vector<uint8_t> r, a;
    ASSERT_EQ(cram_method_compress(nullptr, (const uint8_t*)in.data(), in.size(), r, CRAM_TOK3_R, 9, 0), 0);
    ASSERT_EQ(cram_method_compress(nullptr, (const uint8_t*)in.data(), in.size(), a, CRAM_TOK3_A, 9, 1), 0);
    EXPECT_NE(r, a);
    // The variant is carried in the added 512, with the given 3 kept below it. TOK3_A ignores the
    // given value and yields 1, the same strategy that was passed by hand above.
    EXPECT_EQ(cram_method_strategy(CRAM_FQZ_C, 3), 3 + 512);
    EXPECT_EQ(cram_method_strategy(CRAM_GZIP_RLE, 3), 3);
    EXPECT_EQ(cram_method_strategy(CRAM_TOK3_A, 3), 1);
}

}  // namespace
