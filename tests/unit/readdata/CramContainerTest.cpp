// CRAM container headers and slices written and read back: the
// multi-reference header bytes, the two-step write whose body is copied from
// another stream, the external-block table, malformed counts, and seeking.
#include <gtest/gtest.h>

#include <string>

#include "CramTestUtil.h"
#include "readdata/cram/CramStringPool.h"

using namespace cramtest;
using testutil::TempDir;

namespace {

// Makes a block that holds text as it is. The append moves byte to the end of the data, so byte
// gives both sizes, and equal sizes describe a block stored without compression.
cram_block_ptr dataBlock(int type, int id, const std::string& text) {
    cram_block_ptr b = cram_block_create(type, id);
    cram_block_append(b.get(), text.data(), text.size());
    b->uncomp_size = b->comp_size = (int32_t)b->byte;
    return b;
}

// A slice header block for a slice of the given blocks.
cram_block_ptr sliceHeader(int32_t ref, int32_t start, int32_t span, int32_t records, int32_t nblocks) {
    cram_block_ptr b = cram_block_create(MAPPED_SLICE, 0);
    cram_block_append_itf8(b.get(), ref);
    cram_block_append_itf8(b.get(), start);
    cram_block_append_itf8(b.get(), span);
    cram_block_append_itf8(b.get(), records);
    // An LTF8 value takes up to nine bytes; 0 takes one.
    uint8_t l[9];
    cram_block_append(b.get(), l, (size_t)ltf8_pack(l, 0));
    cram_block_append_itf8(b.get(), nblocks);
    // For the single-reference slice this count is byte 6: the six values before it, 0, 5, 100, 3,
    // 0 and 3, are below 0x80 and take one ITF8 byte each. MalformedCountsAreRefused overwrites
    // that byte, so a new field or a larger value before it moves the target.
    cram_block_append_itf8(b.get(), 0);  // content ids
    cram_block_append_itf8(b.get(), -1);  // embedded reference
    uint8_t md5[16] = {};
    cram_block_append(b.get(), md5, 16);
    b->uncomp_size = b->comp_size = (int32_t)b->byte;
    return b;
}

// One container with one slice of external blocks 256 and 507.
cram_container_ptr makeContainer(cram_file* fd, bool multi) {
    cram_container_ptr c = cram_container_create(10, 1);
    c->ref_seq_id = multi ? -2 : 0;
    c->multi_seq = multi;
    c->num_records = 3;
    c->comp_hdr_block = dataBlock(COMPRESSION_HEADER, 0, "compression header bytes");
    cram_slice_ptr s = cram_slice_create(MAPPED_SLICE, 10);
    s->hdr_block = sliceHeader(multi ? -2 : 0, 5, 100, 3, 3);
    s->block.push_back(dataBlock(CORE, 0, ""));
    s->block.push_back(dataBlock(EXTERNAL, 256, "first"));
    s->block.push_back(dataBlock(EXTERNAL, 507, "second"));
    int64_t at = 0;
    // The blocks are visited in file order, because the landmark and the container length are sums
    // of the sizes before them.
    for (cram_block* b : {c->comp_hdr_block.get(), s->hdr_block.get(), s->block[0].get(), s->block[1].get(),
                          s->block[2].get()}) {
        cram_block_seal(fd, b);
        // Taken before the header's own size is added, so the landmark is where the slice header
        // starts, counted from the end of the container header.
        if (b == s->hdr_block.get()) c->landmark.push_back((int32_t)at);
        at += cram_block_file_size(fd, b);
    }
    c->length = (int32_t)at;
    // Compression header, slice header, core and two externals. The slice header counts 3, leaving
    // out itself and the compression header.
    c->num_blocks = 5;
    c->slices.push_back(std::move(s));
    return c;
}

// Opens path for writing on a bare cram_file. Tests close it by moving the stream out, and do so
// before the file is read back, so that buffered bytes have reached it.
cram_file_ptr writer(const std::string& path) {
    cram_file_ptr fd = std::make_unique<cram_file>();
    fd->mode = 'w';
    fd->stream = cram_stream_open(path.c_str(), "w");
    return fd;
}

cram_file_ptr reader(const std::string& path) {
    cram_file_ptr fd = std::make_unique<cram_file>();
    fd->stream = cram_stream_open(path.c_str(), "r");
    return fd;
}

TEST(CramContainer, WrittenWholeAndReadBack) {
    TempDir d;
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi);
        std::string p = d.file("c.bin");
        {
            cram_file_ptr w = writer(p);
            cram_container_ptr c = makeContainer(w.get(), multi);
            ASSERT_EQ(cram_write_container(w.get(), c.get()), 0);
            cram_stream_close(std::move(w->stream));
        }
        std::string data = testutil::readFile(p);
        if (multi) {
            // After the four length bytes comes -2 in ITF8, five bytes with the low four bits
            // alone in the last one: ff ff ff ff 0e. Start and span follow as 0 and 0. The
            // explicit 7 keeps the zero bytes in the string.
            EXPECT_EQ(data.substr(4, 7), std::string("\xff\xff\xff\xff\x0e\x00\x00", 7));
        }
        cram_file_ptr r = reader(p);
        cram_container_ptr c = cram_read_container(r.get());
        ASSERT_TRUE(c);
        EXPECT_EQ(c->ref_seq_id, multi ? -2 : 0);
        EXPECT_EQ(c->multi_seq, multi ? 1 : 0);
        EXPECT_EQ(r->multi_seq_per_slice, multi ? 1 : -1);
        EXPECT_EQ(c->num_records, 3);
        EXPECT_EQ(c->offset, 0);
        cram_block_ptr ch = cram_read_block(r.get());
        ASSERT_TRUE(ch);
        EXPECT_EQ(ch->content_type, COMPRESSION_HEADER);
        // With the compression header read, the stream stands at the slice, so cram_read_slice can
        // follow without a seek.
        EXPECT_EQ(cram_stream_tell(r->stream.get()), c->header_size + c->landmark[0]);
        cram_slice_ptr s = cram_read_slice(r.get());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->hdr.ref_seq_start, 5);
        EXPECT_EQ(s->hdr.ref_seq_span, 100);
        EXPECT_EQ(s->last_apos, 5);
        EXPECT_EQ(s->hdr_size + s->data_size, c->length - c->landmark[0]);
        // 256 and 507 share table entry 261: the later one is there, the
        // other is found by scanning.
        EXPECT_EQ(s->block_by_id[261]->content_id, 507);
        ASSERT_TRUE(cram_slice_block_by_id(s.get(), 256));
        EXPECT_EQ(std::string((const char*)cram_slice_block_by_id(s.get(), 256)->bytes(), 5), "first");
        EXPECT_FALSE(cram_slice_block_by_id(s.get(), 3));
        EXPECT_FALSE(cram_read_container(r.get()));
        EXPECT_EQ(r->eof, 2);
    }
}

TEST(CramContainer, BodyFirstThenAssembledFromTheTemporaryStream) {
    TempDir d;
    std::string whole = d.file("whole.bin"), tmp = d.file("tmp.bin"), out = d.file("out.bin");
    {
        cram_file_ptr w = writer(whole);
        cram_container_ptr c = makeContainer(w.get(), false);
        ASSERT_EQ(cram_write_container(w.get(), c.get()), 0);
        cram_stream_close(std::move(w->stream));
    }
    cram_file_ptr t = writer(tmp);
    cram_container_ptr c = makeContainer(t.get(), false);
    ASSERT_EQ(cram_write_container_body(t.get(), c.get()), 0);
    cram_stream_close(std::move(t->stream));
    // Writing the body releases the compression header and the data blocks. The slice header
    // stays, and length and landmark in c still describe the body for the container header written
    // below.
    EXPECT_FALSE(c->comp_hdr_block);
    EXPECT_TRUE(c->slices[0]->hdr_block);
    EXPECT_TRUE(c->slices[0]->block.empty());
    cram_file_ptr o = writer(out);
    std::unique_ptr<IOHandle> src = cram_stream_open(tmp.c_str(), "r");
    // Writes the container header to the new file and takes the body bytes from src. The result
    // has to match the one-step write byte for byte.
    ASSERT_EQ(cram_write_container_from(o.get(), c.get(), nullptr, src.get()), 0);
    cram_stream_close(std::move(o->stream));
    EXPECT_EQ(testutil::readFile(out), testutil::readFile(whole));
}

TEST(CramContainer, MalformedCountsAreRefused) {
    TempDir d;
    std::string p = d.file("c.bin");
    {
        cram_file_ptr w = writer(p);
        cram_container_ptr c = makeContainer(w.get(), false);
        ASSERT_EQ(cram_write_container(w.get(), c.get()), 0);
        cram_stream_close(std::move(w->stream));
    }
    std::string good = testutil::readFile(p);
    struct Case {
        const char* what;
        // 0 keeps the true length, so the landmark rows damage only the landmarks.
        int32_t length;
        std::vector<int32_t> landmarks;
    } cases[] = {
        {"negative length", -5, {0}},
        {"length beyond the file", 1 << 30, {0}},
        {"landmark beyond the container", 0, {100000}},
        {"negative landmark", 0, {-1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cram_file_ptr w = writer(p);
        cram_container_ptr k = makeContainer(w.get(), false);
        if (c.length) k->length = c.length;
        k->landmark = c.landmarks;
        ASSERT_EQ(cram_write_container(w.get(), k.get()), 0);
        cram_stream_close(std::move(w->stream));
        cram_file_ptr r = reader(p);
        // The capture keeps the expected message out of the test output. It has to be ended in
        // each round, as gtest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cram_read_container(r.get()));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r->error_flags & CRAM_ERR_IO);
    }
    // A container shorter than its blocks: the block that runs past it is refused.
    {
        cram_file_ptr w = writer(p);
        cram_container_ptr k = makeContainer(w.get(), false);
        // Room for the compression header and ten bytes more. The slice header alone holds 28
        // bytes (seven one-byte values, five bytes for -1, 16 of md5), so its block crosses the
        // declared end although all its bytes are in the file.
        k->length = k->landmark[0] + 10;
        ASSERT_EQ(cram_write_container(w.get(), k.get()), 0);
        cram_stream_close(std::move(w->stream));
        cram_file_ptr r = reader(p);
        ASSERT_TRUE(cram_read_container(r.get()));
        ASSERT_TRUE(cram_read_block(r.get()));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cram_read_slice(r.get()));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("runs past the end of its container"), std::string::npos);
    }
    // A slice header that claims more content ids than it holds.
    cram_file_ptr w = writer(p);
    cram_container_ptr k = makeContainer(w.get(), false);
    cram_block_ptr& h = k->slices[0]->hdr_block;
    // 0x7f is 127 as a one-byte ITF8 value, so the rest of the header keeps its place; just 21
    // bytes follow, too few for 127 ids.
    h->data[6] = 0x7f;  // number of content ids
    // Sealed again because the data changed, so that the count and not a stale seal is what gets
    // refused.
    cram_block_seal(w.get(), h.get());
    ASSERT_EQ(cram_write_container(w.get(), k.get()), 0);
    cram_stream_close(std::move(w->stream));
    cram_file_ptr r = reader(p);
    ASSERT_TRUE(cram_read_container(r.get()));
    ASSERT_TRUE(cram_read_block(r.get()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cram_read_slice(r.get()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Malformed slice header\n");
}

TEST(CramContainer, UnexpectedBlockWhereASliceStarts) {
    TempDir d;
    std::string p = d.file("b.bin");
    {
        cram_file_ptr w = writer(p);
        cram_block_ptr b = dataBlock(EXTERNAL, 3, "x");
        cram_block_seal(w.get(), b.get());
        // Written bare, without a container, so the first thing cram_read_slice meets is a block
        // that is no slice header.
        cram_write_block(w.get(), b.get());
        cram_stream_close(std::move(w->stream));
    }
    cram_file_ptr r = reader(p);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cram_read_slice(r.get()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected block of type EXTERNAL\n");
    EXPECT_EQ(r->error_flags, CRAM_ERR_IO);
}

TEST(CramContainer, SeekForwardOnAStreamThatCannotSeek) {
    TempDir d;
    std::string p = d.write("s.bin", "0123456789");
    cram_file fd;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
    // With the write end open, reading past the tenth byte would wait forever instead of reporting
    // the end.
    close(fds[1]);
    fd.stream = cram_stream_fdopen(fds[0], "r");
    // Whence 1 is relative to the current position. A pipe can go forward by reading and dropping
    // bytes 0 to 3, which leaves '4' next.
    EXPECT_EQ(cram_seek(&fd, 4, 1), 0);
    EXPECT_EQ(cram_stream_getc(fd.stream.get()), '4');
    // The position is now 5, so absolute offset 2 lies behind it, and bytes already taken from a
    // pipe cannot be had again.
    EXPECT_EQ(cram_seek(&fd, 2, 0), -1);
    // Five bytes are left, so a skip of 100 runs out of input and fails.
    EXPECT_EQ(cram_seek(&fd, 100, 1), -1);
}

}  // namespace

namespace {

TEST(CramStringPool, BlocksAndSizes) {
    cram_string_pool small(10);
    EXPECT_EQ(small.block_size(), 1024u);
    char* a = small.dup("abc");
    EXPECT_STREQ(a, "abc");
    EXPECT_EQ(small.block_count(), 1u);
    std::string big(5000, 'x');
    char* b = small.dup(big.c_str());
    EXPECT_EQ(std::string(b), big);
    // The block size grows to hold the long string and its terminator: 5000 + 1.
    EXPECT_EQ(small.block_size(), 5001u);
    EXPECT_EQ(small.block_count(), 2u);
    EXPECT_STREQ(a, "abc");  // earlier strings stay
    EXPECT_EQ(small.dup_len("abcdef", -1), nullptr);
    EXPECT_STREQ(small.dup_len("abcdef", 2), "ab");

    // A string that would leave exactly length + 1 bytes goes to a new block.
    cram_string_pool p(1024);
    p.alloc(999);  // 1000 bytes used
    EXPECT_EQ(p.block_count(), 1u);
    p.alloc(21);  // 1000 + 21 + 1 = 1022 < 1024: same block, 1022 used
    EXPECT_EQ(p.block_count(), 1u);
    p.alloc(1);  // exactly length + 1 = 2 bytes left: a new block
    EXPECT_EQ(p.block_count(), 2u);
}

}  // namespace
