// The encoders of the CRAM data-series codecs: codec choice from value
// statistics, canonical Huffman codes, and every encoder's output read back
// through its stored parameters by the decoders; the memory estimate of a
// container.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramCodec.h"
#include "readdata/cram/CramContainer.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramRecords.h"
#include "readdata/cram/SamHeader.h"

namespace {

// A decoder made from the encoder's stored map entry.
cram_codec_ptr decoderOf(const cram_codec* enc, int type) {
    // The stored entry is an ITF8 codec id, an ITF8 size and then that many parameter bytes. The
    // expectation that header and size add up to the block length catches an encoder that states a
    // wrong size, and the decoder gets only the parameter bytes.
    cram_block_ptr b = cram_block_create(0, 0);
    EXPECT_GT(cram_codec_store(enc, b.get(), nullptr, 0x300), 0);
    int32_t id = 0, size = 0;
    const uint8_t* p = b->data.data();
    int n = itf8_unpack(p, b->byte, &id);
    n += itf8_unpack(p + n, b->byte - n, &size);
    EXPECT_EQ((size_t)(n + size), b->byte);
    return cram_decoder_init(id, p + n, size, type, 0x300);
}

// Makes the block readable as a slice's block.
void seal(cram_block* b) {
    // bit counts down from 7, so any other value means a partly filled last byte that byte does
    // not count yet. Six bits written to an empty block leave byte at 0 and give an uncomp_size of
    // 1. Resetting idx and bit puts the read position at the start, so this must run after the
    // last write and before the first read.
    b->uncomp_size = (int32_t)(b->byte + (b->bit != 7 ? 1 : 0));
    b->idx = 0;
    b->bit = 7;
}

}  // namespace

// The rows sit on both sides of two limits: two distinct values move from Huffman to external
// between 256 and 257 samples, and 250 samples move from Huffman to beta between 199 and 200
// distinct values. A single value stays Huffman even at 300 samples, and so does an empty table.
TEST(CramEncode, CodecChoiceFromStatistics) {
    struct Case {
        int samples, distinct;
        int32_t want;
    };
    const Case cases[] = {{300, 1, E_HUFFMAN}, {257, 2, E_EXTERNAL}, {256, 2, E_HUFFMAN},
                          {250, 200, E_BETA},  {250, 199, E_HUFFMAN}, {0, 0, E_HUFFMAN}};
    for (const Case& c : cases) {
        cram_stats st;
        // The values run -5, 1995, 3995 and so on, so each non-empty row has a negative value, and
        // the rows with more values also have large ones with wide gaps between them.
        for (int i = 0; i < c.samples; ++i) cram_stats_put(&st, c.distinct ? 2000 * (i % c.distinct) - 5 : 0);
        EXPECT_EQ(cram_stats_encoding(nullptr, &st), c.want) << c.samples << " samples, " << c.distinct << " values";
        EXPECT_EQ(st.nvals, c.distinct);
    }
}

// The first removal of 5000 takes its count to zero and succeeds. The second finds nothing, prints
// the message and must leave nsamp at 1, so that the choice of codec still rests on the one
// remaining value.
TEST(CramEncode, RemovingAValueNeverCountedLeavesTheTable) {
    cram_stats st;
    cram_stats_put(&st, -5);
    cram_stats_put(&st, 5000);
    EXPECT_EQ(cram_stats_del(&st, 5000), 0);
    testing::internal::CaptureStderr();
    cram_stats_del(&st, 5000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to remove val 5000 from cram_stats\n");
    EXPECT_EQ(st.nsamp, 1);
    EXPECT_EQ(cram_stats_encoding(nullptr, &st), E_HUFFMAN);
    EXPECT_EQ(st.nvals, 1);
}

// Counts of 5, 1 and 1 give code lengths 1, 2 and 2. Codes are ordered by length and then by
// symbol: 3 gets 0, the next code is (0 + 1) << 1 = 2 for symbol 1, and symbol 2 follows with 3. A
// decoder can rebuild the codes from symbols and lengths alone, so this order must not change.
TEST(CramEncode, CanonicalHuffmanCodes) {
    cram_stats st;
    for (int i = 0; i < 5; ++i) cram_stats_put(&st, 3);
    cram_stats_put(&st, 1);
    cram_stats_put(&st, 2);
    cram_codec_ptr c = cram_encoder_init(E_HUFFMAN, &st, E_INT, nullptr, 0x300);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->codes.size(), 3u);
    EXPECT_EQ(c->codes[0].symbol, 3);
    EXPECT_EQ(c->codes[0].len, 1);
    EXPECT_EQ(c->codes[0].code, 0u);
    EXPECT_EQ(c->codes[1].symbol, 1);
    EXPECT_EQ(c->codes[1].code, 2u);  // 10
    EXPECT_EQ(c->codes[2].symbol, 2);
    EXPECT_EQ(c->codes[2].code, 3u);  // 11
    cram_block_ptr core = cram_block_create(CORE, 0);
    // The codec gets a plain pointer, and the block stays owned by the test, so the block has to
    // outlive the encoding calls.
    c->out = core.get();
    const int32_t v[] = {3, 1, 2, 3};
    ASSERT_EQ(cram_encode_ints(c.get(), v, 4), 0);
    seal(core.get());
    // The six bits are packed from the top of the byte and the two unused low bits stay zero:
    // 01011000 is 0x58.
    EXPECT_EQ(core->data[0], 0x58);  // 0 10 11 0
    // The value 7 was not in the statistics, so it has no code, and encoding it must fail rather
    // than write some other symbol's bits.
    const int32_t absent = 7;
    EXPECT_LT(cram_encode_ints(c.get(), &absent, 1), 0);
}

// With one distinct value the code has length zero, since the stored parameters alone tell the
// decoder the value. The block must therefore stay at byte 0 and bit 7 after an encode that
// reports success.
TEST(CramEncode, SingleCodeWritesNothing) {
    cram_stats st;
    for (int i = 0; i < 300; ++i) cram_stats_put(&st, 42);
    cram_codec_ptr c = cram_encoder_init(E_HUFFMAN, &st, E_INT, nullptr, 0x300);
    ASSERT_TRUE(c);
    cram_block_ptr core = cram_block_create(CORE, 0);
    c->out = core.get();
    const int32_t v = 42;
    ASSERT_EQ(cram_encode_ints(c.get(), &v, 1), 0);
    EXPECT_EQ(core->byte, 0u);
    EXPECT_EQ(core->bit, 7);
    int32_t second = 0;
    // A Huffman codec writes to the core block and has no content id to give, which the result -2
    // stands for.
    EXPECT_EQ(cram_codec_to_id(c.get(), &second), -2);
    EXPECT_FALSE(cram_encoder_init(E_HUFFMAN, &st, E_INT, nullptr, 0x300) == nullptr);
    // Empty statistics without parameters give no external encoder. The external round trip below
    // passes null statistics with a content id instead, and that is accepted.
    cram_stats empty;
    EXPECT_EQ(cram_encoder_init(E_EXTERNAL, &empty, E_INT, nullptr, 0x300), nullptr);
}

TEST(CramEncode, CoreCodecsRoundTripThroughTheDecoders) {
    // Values with a spread that gives Huffman codes of several lengths, and
    // BETA over 10..13 (offset -10, 2 bits).
    std::vector<int32_t> values;
    // i * i leaves 0 or 1 modulo 4, and i / 7 shifts that over time, so all four values occur: i =
    // 14 gives 196 + 2 = 198, remainder 2 and value 12, and i = 15 gives 13.
    for (int i = 0; i < 120; ++i) values.push_back(10 + (i * i + i / 7) % 4);
    cram_stats st;
    for (int32_t v : values) cram_stats_put(&st, v);
    for (int32_t id : {E_HUFFMAN, E_BETA}) {
        SCOPED_TRACE(cram_encoding_name(id));
        cram_codec_ptr enc = cram_encoder_init(id, &st, E_INT, nullptr, 0x300);
        ASSERT_TRUE(enc);
        if (id == E_BETA) {
            // Beta stores value plus offset, so 10 to 13 become 0 to 3 and fit in 2 bits. The 120
            // values then fill 240 bits, exactly 30 bytes, the case where seal adds no partial
            // byte.
            EXPECT_EQ(enc->offset, -10);
            EXPECT_EQ(enc->nbits, 2);
        }
        cram_block_ptr core = cram_block_create(CORE, 0);
        enc->out = core.get();
        ASSERT_EQ(cram_encode_ints(enc.get(), values.data(), (int)values.size()), 0);
        seal(core.get());
        cram_codec_ptr dec = decoderOf(enc.get(), E_INT);
        ASSERT_TRUE(dec);
        // The slice stays empty because these codecs read from the core block passed in, not from
        // a block looked up by content id.
        cram_slice s;
        std::vector<int32_t> back(values.size());
        ASSERT_EQ(cram_decode_ints(dec.get(), &s, core.get(), back.data(), (int)back.size()), 0);
        EXPECT_EQ(back, values);
    }
}

// Three encoders write to three blocks, and block 21 is shared by the integers and the array
// length. Reading must follow the order of writing within that block.
TEST(CramEncode, ExternalCodecsRoundTripThroughTheDecoders) {
    cram_block_ptr ext = cram_block_create(EXTERNAL, 21);
    cram_encoder_params p;
    p.content_id = 21;
    cram_codec_ptr ints = cram_encoder_init(E_EXTERNAL, nullptr, E_INT, &p, 0x300);
    ASSERT_TRUE(ints);
    ints->out = ext.get();
    // In ITF8 these values take 1, 5, 2, 3 and 5 bytes, so short and long forms follow each other
    // in one block. The negative value takes the longest form.
    const int32_t v[] = {0, -1, 300, 70000, 1 << 30};
    ASSERT_EQ(cram_encode_ints(ints.get(), v, 5), 0);
    // A byte array with a stop byte into a second block, and one with its
    // length in the first block and its bytes in a third.
    cram_block_ptr stopBlk = cram_block_create(EXTERNAL, 11);
    cram_encoder_params sp;
    sp.stop = '\t';
    sp.content_id = 11;
    cram_codec_ptr stop = cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &sp, 0x300);
    ASSERT_TRUE(stop);
    stop->out = stopBlk.get();
    // The length 4 includes the terminating NUL. That is allowed because the stop byte is a tab;
    // data that held the stop byte itself would be cut short on reading.
    ASSERT_EQ(cram_encode_array(stop.get(), reinterpret_cast<const uint8_t*>("abc"), 4), 0);  // NUL kept
    cram_block_ptr valBlk = cram_block_create(EXTERNAL, 37);
    cram_encoder_params lenp, valp, lp;
    lenp.content_id = 21;
    valp.content_id = 37;
    lp.len_id = E_EXTERNAL;
    // lp only points at lenp and valp, so both have to stay alive through the cram_encoder_init
    // call.
    lp.len_params = &lenp;
    lp.val_id = E_EXTERNAL;
    lp.val_params = &valp;
    cram_codec_ptr arr = cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &lp, 0x300);
    ASSERT_TRUE(arr);
    // The outer codec writes through its two inner codecs, so the output blocks are set on those
    // and not on arr itself.
    arr->len_codec->out = ext.get();
    arr->val_codec->out = valBlk.get();
    ASSERT_EQ(cram_encode_array(arr.get(), reinterpret_cast<const uint8_t*>("ACGTN"), 5), 0);
    int32_t second = 0;
    EXPECT_EQ(cram_codec_to_id(arr.get(), &second), 21);
    EXPECT_EQ(second, 37);

    cram_slice s;
    for (cram_block* b : {ext.get(), stopBlk.get(), valBlk.get()}) {
        seal(b);
        // The external decoders find their data through this table by content id. It holds plain
        // pointers, so the blocks above must outlive their use through the slice.
        s.block_by_id[b->content_id] = b;
    }
    cram_codec_ptr dints = decoderOf(ints.get(), E_INT);
    cram_codec_ptr dstop = decoderOf(stop.get(), E_BYTE_ARRAY);
    cram_codec_ptr darr = decoderOf(arr.get(), E_BYTE_ARRAY);
    ASSERT_TRUE(dints && dstop && darr);
    std::vector<int32_t> back(5);
    // The integers come first because the array length 5 lies behind them in block 21. If darr ran
    // first, it would take the leading 0 as its length.
    ASSERT_EQ(cram_decode_ints(dints.get(), &s, nullptr, back.data(), 5), 0);
    EXPECT_EQ(back, std::vector<int32_t>(v, v + 5));
    cram_block_ptr out = cram_block_create(0, 0);
    ASSERT_EQ(cram_decode_array(dstop.get(), &s, nullptr, out.get()), 4);
    ASSERT_EQ(cram_decode_array(darr.get(), &s, nullptr, out.get()), 5);
    // Both arrays are appended to out, giving 4 + 5 = 9 bytes. The explicit 9 keeps the string
    // from ending at the embedded NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->data.data()), out->byte), std::string("abc\0ACGTN", 9));
}

TEST(CramContainerMemory, BlocksAndArraysAddTheirCapacity) {
    // Each row adds to a bare container; the estimate grows by exactly the
    // structure plus the capacity added.
    cram_container_ptr c = cram_container_create(100, 2);
    ASSERT_TRUE(c);
    size_t before = cram_container_memory(c.get());
    EXPECT_GE(before, sizeof(cram_container) + 2 * sizeof(cram_slice_ptr));

    // The container was created with room for two slices, so this push must not enlarge the
    // pointer array. The growth is then the slice alone.
    c->slices.push_back(cram_slice_create(MAPPED_SLICE, 100));
    const cram_slice& s = *c->slices.back();
    size_t slice = sizeof(cram_slice) + s.block.capacity() * sizeof(cram_block_ptr) +
                   s.hdr.block_content_ids.capacity() * sizeof(int32_t) +
                   (s.qual_len.capacity() + s.qual_flags.capacity()) * sizeof(uint32_t);
    for (const cram_block* b : {s.name_blk.get(), s.seqs_blk.get(), s.qual_blk.get(), s.base_blk.get(),
                                s.soft_blk.get(), s.aux_blk.get(), s.hdr_block.get()})
        if (b) slice += sizeof(cram_block) + b->data.capacity();
    EXPECT_EQ(cram_container_memory(c.get()), before + slice);
    before += slice;

    struct Case {
        size_t capacity;
    } cases[] = {{0}, {1}, {4096}, {1u << 20}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.capacity);
        cram_block_ptr b = cram_block_create(EXTERNAL, 7);
        b->data.clear();
        b->data.shrink_to_fit();
        // reserve may give more than was asked for, so the expected growth is taken from the
        // capacity actually obtained.
        b->data.reserve(k.capacity);
        const size_t added = sizeof(cram_block) + b->data.capacity();
        // Making room for the pointer before mid is measured keeps push_back from reallocating,
        // which would mix the pointer array's growth into the block's.
        c->slices.back()->block.reserve(c->slices.back()->block.size() + 1);
        const size_t mid = cram_container_memory(c.get());
        c->slices.back()->block.push_back(std::move(b));
        EXPECT_EQ(cram_container_memory(c.get()), mid + added);
    }
    const size_t landmarks = cram_container_memory(c.get());
    // The whole new capacity is expected as growth, which relies on landmark having had no
    // capacity before.
    c->landmark.reserve(c->landmark.capacity() + 1000);
    EXPECT_EQ(cram_container_memory(c.get()), landmarks + (c->landmark.capacity() * sizeof(int32_t)));
}

TEST(CramContainerMemory, ContainerBeingWrittenCountsStatisticsTablesAndTrials) {
    testutil::TempDir d;
    cram_file_ptr fd = cram_open(d.file("m.cram").c_str(), "wc0");
    ASSERT_TRUE(fd);
    fd->no_ref = 1;
    sam_header_ptr h = sam_header_parse("@SQ\tSN:c\tLN:1000\n", 0);
    ASSERT_EQ(cram_write_header(fd.get(), h.get()), 0);
    bam1_t* b = bam1_init();
    // A BAM CIGAR word holds the length above the low 4 bits and the operation in them, so this is
    // 10M.
    uint32_t cigar = 10u << 4;
    for (int i = 0; i < 20; ++i) {
        // One record object is refilled for all 20 reads, which works because the container keeps
        // copies.
        ASSERT_EQ(cram_bam_construct(b, 2, "r1", 0, 0, 10 + i, 20 + i, 60, 1, &cigar, -1, 0, 0, 10, "ACGTACGTAC",
                                     nullptr, 0),
                  0);
        ASSERT_EQ(cram_put_bam(fd.get(), b), 0);
    }
    bam1_destroy(b);
    cram_container* c = fd->ctr.get();
    ASSERT_TRUE(c && c->enc);
    const size_t with = cram_container_memory(c);
    EXPECT_EQ(CRAM_STATS_TABLE_BYTES, 4112u);
    // 47 statistics tables, 47 trial records and one 2 MiB chunk of record copies at least.
    const size_t floor = CRAM_DS_SLOTS * (CRAM_STATS_TABLE_BYTES + sizeof(cram_method_trials)) + 2097152;
    EXPECT_GE(with, floor);
    EXPECT_LT(with, floor + 1048576);
    // Dropping the encoder state must lower the estimate by at least the floor, which shows that
    // all of it was counted as part of enc.
    c->enc.reset();
    EXPECT_LE(cram_container_memory(c) + floor, with);
    // The unfinished container is dropped before the close, so fd no longer holds it then. The
    // pointer c is dangling from here on.
    fd->ctr.reset();
    cram_close(std::move(fd));
}
