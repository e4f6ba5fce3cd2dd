// CRAM record decoding against samtools: every record of CRAMs samtools
// writes from htslib's corpora (every version and codec option) and of
// htslib's own CRAMs equals the record samtools decodes from the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CramTestUtil.h"
#include "base/net/S3Signer.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramCodec.h"
#include "readdata/cram/CramDecode.h"
#include "readdata/cram/CramReader.h"
#include "readdata/cram/CramRef.h"
#include "readdata/genome/FAHandle.h"

using namespace cramtest;
using testutil::TempDir;

namespace {

// One record as text: core fields, sequence, qualities and the tags as a
// sorted set. qualsAbsentAs replaces qualities stored as absent (0xff).
std::string describe(const bam1_t* b) {
    const bam1_core_t& c = b->core;
    std::string s = std::string(bam1_qname(b)) + " " + std::to_string(c.flag) + " " + std::to_string(c.refID) + " " +
                    std::to_string(c.pos) + " " + std::to_string(c.mapq) + " ";
    const uint32_t* cig = bam1_cigar(b);
    // A CIGAR word keeps the length in the upper 28 bits and the operation in the lower four: 160
    // is 10 << 4 | 0, printed as 10M.
    for (uint32_t i = 0; i < c.n_cigar_op; ++i) s += std::to_string(cig[i] >> 4) + "MIDNSHP=X"[cig[i] & 15];
    s += " " + std::to_string(c.next_refID) + " " + std::to_string(c.next_pos) + " " + std::to_string(c.tlen) + " ";
    std::string seq((size_t)c.l_seq, ' ');
    if (c.l_seq) bam1_seq_decode(c.l_seq, bam1_seq(b), &seq[0], false);
    s += seq + " ";
    const uint8_t* q = bam1_qual(b);
    // BAM marks missing qualities with 0xff in the first byte. They are printed as 30 + 33 = 63,
    // '?', for each base, the same for both decoders.
    bool absent = c.l_seq > 0 && q[0] == 0xff;
    for (int i = 0; i < c.l_seq; ++i) s += (char)((absent ? 30 : q[i]) + 33);
    std::vector<const uint8_t*> tags;
    bam1_aux_list(b, tags);
    std::vector<std::string> set;
    for (const uint8_t* t : tags) {
        // t points at the two-letter tag name, followed by the type byte and the value, hence t +
        // 2 here and 3 bytes on top of the value size below.
        size_t n = bam1_aux_value_size(t + 2);
        set.push_back(hexLower(std::string(reinterpret_cast<const char*>(t), n + 3)));
    }
    // Tag order carries no meaning, so a decoder that gives the same tags in another order still
    // matches.
    std::sort(set.begin(), set.end());
    for (const std::string& t : set) s += " " + t;
    return s;
}

struct Decoded {
    // Set when reading stopped with 0, the end of the file, and not with a negative error. Records
    // read before an error stay in recs.
    bool ok = false;
    std::vector<std::string> recs;
};

Decoded decodeOurs(const std::string& cram, const std::string& fa, int decodeMd) {
    Decoded d;
    FAHandle ref(fa.c_str());
    cram_file_ptr fd = cram_open(cram.c_str(), "rb");
    if (!fd) return d;
    fd->ref_table.handle = getRefHandle(&ref);
    fd->decode_md = decodeMd;
    bam1_t* b = bam1_init();
    cram_reader reader(fd.get());
    int r;
    while ((r = reader.next(b)) > 0) d.recs.push_back(describe(b));
    bam1_destroy(b);
    d.ok = r == 0;
    cram_close(std::move(fd));
    // Comes after cram_close, because the open file refers to this handle through ref_table.
    eraseRefHandle(&ref);
    return d;
}

// Has samtools convert the same CRAM to BAM and reads that back, so describe gets a bam1_t from
// both sides. decodeMd has to match the value given to decodeOurs, or the generated MD and NM tags
// would differ. Each call overwrites oracle.bam.
Decoded decodeSamtools(const TempDir& dir, const std::string& cram, const std::string& fa, int decodeMd) {
    Decoded d;
    std::string bam = dir.file("oracle.bam");
    std::string cmd = samtools(dir) + " view --no-PG -b --input-fmt-option decode_md=" + std::to_string(decodeMd) +
                      " -T " + q(fa) + " -o " + q(bam) + " " + q(cram) + " 2>/dev/null";
    if (system(cmd.c_str()) != 0) return d;
    std::unique_ptr<BAMHandle> h = openBamFile(bam.c_str(), nullptr, 0);
    if (!h || h->readHeader() < 0) return d;
    bam1_t* b = bam1_init();
    int r;
    while ((r = h->bam_read1(b)) > 0) d.recs.push_back(describe(b));
    bam1_destroy(b);
    d.ok = r == 0;
    h->close();
    return d;
}

// Differences between our records and samtools', the first few shown.
int compare(const TempDir& dir, const std::string& cram, const std::string& fa, int decodeMd) {
    Decoded ours = decodeOurs(cram, fa, decodeMd);
    Decoded theirs = decodeSamtools(dir, cram, fa, decodeMd);
    EXPECT_TRUE(ours.ok) << "our decoding failed";
    EXPECT_TRUE(theirs.ok) << "samtools failed";
    EXPECT_EQ(ours.recs.size(), theirs.recs.size());
    // Two empty lists would compare equal, so at least one record is required.
    EXPECT_FALSE(theirs.recs.empty());
    int diffs = 0;
    // Walks the common part only; a difference in count has failed above. Every mismatch is
    // counted, and the first three are printed.
    for (size_t i = 0; i < std::min(ours.recs.size(), theirs.recs.size()); ++i)
        if (ours.recs[i] != theirs.recs[i] && ++diffs <= 3)
            ADD_FAILURE() << "record " << i << "\n ours:     " << ours.recs[i] << "\n samtools: " << theirs.recs[i];
    return diffs;
}

// One corpus SAM per test, so that each stays well inside the test timeout.
class CramDecodeCorpus : public ::testing::TestWithParam<size_t> {};

TEST_P(CramDecodeCorpus, RecordsEqualSamtools) {
    QV_NEED(haveCorpus(), "htslib-test corpus");
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    const Corpus& c = kCorpora[GetParam()];
    {
        for (const char* opt : kOptions) {
            std::string label = std::string(c.sam) + " " + opt;
            SCOPED_TRACE(label);
            std::string cram = sharedCram(c.sam, c.fa, opt);
            ASSERT_FALSE(cram.empty());
            // Without and with generated MD and NM tags, as both ways of decoding have to agree
            // with samtools.
            for (int md : {0, 1}) {
                SCOPED_TRACE("decode_md=" + std::to_string(md));
                EXPECT_EQ(compare(d, cram, kCorpus + c.fa, md), 0);
            }
        }
    }
}

// The range comes from the array's size, so an added corpus gets its own test.
INSTANTIATE_TEST_SUITE_P(Corpora, CramDecodeCorpus,
                         ::testing::Range<size_t>(0, sizeof kCorpora / sizeof kCorpora[0]));

TEST(CramDecode, HtslibCramsEqualSamtools) {
    QV_NEED(haveCorpus(), "htslib-test corpus");
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    // The sam field holds a CRAM name here; nothing is converted, and the files are decoded as
    // they are.
    const Corpus files[] = {{"auxf#values_java.cram", "auxf.fa"}, {"ce#5b_java.cram", "ce.fa"},
                            {"xx#large_aux_java.cram", "xx.fa"}, {"range.cram", "ce.fa"}};
    for (const Corpus& c : files) {
        SCOPED_TRACE(c.sam);
        for (int md : {0, 1}) {
            SCOPED_TRACE("decode_md=" + std::to_string(md));
            EXPECT_EQ(compare(d, kCorpus + c.sam, kCorpus + c.fa, md), 0);
        }
    }
}

}  // namespace

namespace {

// Packs encoding parameters as ITF8. Values from 0 to 127 take one byte, a negative one such as
// -10 takes all five of buf.
std::vector<uint8_t> params(std::initializer_list<int32_t> values) {
    std::vector<uint8_t> v;
    uint8_t buf[5];
    for (int32_t x : values) {
        int n = itf8_pack(buf, x);
        v.insert(v.end(), buf, buf + n);
    }
    return v;
}

// Core data ready to be read from the start: byte 0, bit 7, since the bits of a byte are taken
// from the highest down.
cram_block coreOf(std::initializer_list<uint8_t> bytes) {
    cram_block b;
    b.data.assign(bytes);
    b.uncomp_size = (int32_t)b.data.size();
    b.idx = 0;
    b.bit = 7;
    return b;
}

// Gives null when the decoder refuses its parameters, which MalformedParametersRefused checks. The
// type matters too: a method accepted for integers can be refused for bytes or blocks.
cram_codec_ptr init(int id, const std::vector<uint8_t>& p, int type = E_INT) {
    return cram_decoder_init(id, p.data(), (int32_t)p.size(), type, 3 << 8);
}

TEST(CramCodec, CoreBitDecodersTable) {
    struct Case {
        const char* what;
        int id;
        std::vector<uint8_t> params;
        std::vector<uint8_t> bits;
        std::vector<int32_t> want;
    };
    // Huffman reads 0x58 as 0 10 11 0 00, which is 3, 1, 2, 3 with two bits left. Beta reads 0x1B
    // as 00 01 10 11 and subtracts its offset: 0 - (-10) = 10, up to 13. Gamma reads 0xA6 as 1 010
    // 011 0, where the leading zeros tell how many bits follow the first 1: 1, 2, 3. Subexp reads
    // 0x58 as 0, 10, 110 0: the count of ones picks the range, and the last value has one extra
    // bit, 2 + 0.
    const Case cases[] = {
        // Lengths 1, 2, 2 for symbols 3, 1, 2: codes 3 -> 0, 1 -> 10, 2 -> 11.
        {"huffman canonical", E_HUFFMAN, params({3, 3, 1, 2, 3, 1, 2, 2}), {0x58}, {3, 1, 2, 3}},
        {"huffman one symbol reads no bits", E_HUFFMAN, params({1, 65, 1, 0}), {}, {65, 65, 65, 65, 65}},
        {"beta 10..13 in 2 bits", E_BETA, params({-10, 2}), {0x1B}, {10, 11, 12, 13}},
        {"beta zero bits", E_BETA, params({-7, 0}), {}, {7, 7}},
        {"gamma", E_GAMMA, params({0}), {0xA6}, {1, 2, 3}},
        {"subexp k 0", E_SUBEXP, params({0, 0}), {0x58}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cram_codec_ptr codec = init(c.id, c.params);
        ASSERT_TRUE(codec);
        cram_block core = cram_block();
        core.data.assign(c.bits.begin(), c.bits.end());
        core.uncomp_size = (int32_t)core.data.size();
        core.bit = 7;
        cram_slice s;
        std::vector<int32_t> got(c.want.size());
        ASSERT_EQ(cram_decode_ints(codec.get(), &s, &core, got.data(), (int)got.size()), 0);
        EXPECT_EQ(got, c.want);
        // Reading on past the end of the core bits fails, never reads beyond.
        if (!c.bits.empty()) {
            // Eight values are more than the leftover bits of any row can give; the most is
            // huffman's two zero bits, two symbols. Rows without bits are skipped, since they
            // decode from nothing and would not fail.
            int32_t more[8];
            EXPECT_EQ(cram_decode_ints(codec.get(), &s, &core, more, 8), -1);
        }
    }
}

TEST(CramCodec, MalformedParametersRefused) {
    struct Case {
        const char* what;
        int id;
        std::vector<uint8_t> params;
        int type;
    };
    // Behind the names: {2, 1, 2, 3, 1, 1} lists two symbols and then three lengths. A code for
    // two symbols needs one bit each, so a length of 2 is refused. {40, 0} announces 40 symbols
    // with one byte to follow.
    const Case cases[] = {
        {"huffman second count differs", E_HUFFMAN, params({2, 1, 2, 3, 1, 1}), E_INT},
        {"huffman length equal to the count", E_HUFFMAN, params({2, 1, 2, 2, 1, 2}), E_INT},
        {"huffman count beyond its bytes", E_HUFFMAN, params({40, 0}), E_INT},
        {"huffman for a block", E_HUFFMAN, params({1, 65, 1, 0}), E_BYTE_ARRAY_BLOCK},
        {"beta over 32 bits", E_BETA, params({0, 33}), E_INT},
        {"beta for a block", E_BETA, params({0, 3}), E_BYTE_ARRAY_BLOCK},
        {"beta extra bytes", E_BETA, params({0, 3, 1}), E_INT},
        {"subexp k too large", E_SUBEXP, params({0, 40}), E_INT},
        {"gamma for bytes", E_GAMMA, params({0}), E_BYTE},
        {"external short", E_EXTERNAL, {}, E_INT},
        {"golomb has no decoder", E_GOLOMB, params({0, 1}), E_INT},
        {"unknown encoding", 42, params({0}), E_INT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(init(c.id, c.params, c.type));
    }
    // A code of no symbols initialises but never decodes.
    cram_codec_ptr empty = init(E_HUFFMAN, params({0, 0}));
    ASSERT_TRUE(empty);
    // Bits are on hand, so the failure comes from the empty code and not from running out of data.
    cram_block core = coreOf({0xff});
    cram_slice s;
    int32_t v = 0;
    EXPECT_EQ(cram_decode_ints(empty.get(), &s, &core, &v, 1), -1);
}

TEST(CramCodec, ExternalBlocksBounded) {
    cram_slice s;
    auto blk = cram_block_create(EXTERNAL, 5);
    const uint8_t bytes[] = {'a', 'b', '\t', 'c', 0x80};
    blk->data.assign(bytes, bytes + sizeof bytes);
    blk->uncomp_size = (int32_t)sizeof bytes;
    s.block.push_back(std::move(blk));
    cram_block core = coreOf({});
    cram_block_ptr out = cram_block_create(EXTERNAL, 0);

    // The parameters are the stop byte itself, then the content id. The result counts the bytes
    // before the stop, which is consumed but not copied.
    cram_codec_ptr stop = init(E_BYTE_ARRAY_STOP, {'\t', 5}, E_BYTE_ARRAY_BLOCK);
    ASSERT_TRUE(stop);
    EXPECT_EQ(cram_decode_array(stop.get(), &s, &core, out.get()), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out->data.data()), out->byte), "ab");
    // The rest holds no stop byte.
    EXPECT_EQ(cram_decode_array(stop.get(), &s, &core, out.get()), -1);

    cram_codec_ptr ext = init(E_EXTERNAL, params({5}));
    ASSERT_TRUE(ext);
    s.block[0]->idx = 4;  // 0x80 announces a second ITF8 byte that is not there
    int32_t v = 0;
    EXPECT_EQ(cram_decode_ints(ext.get(), &s, &core, &v, 1), -1);
    char c[2];
    // Set again, so the read starts at the last byte whatever the failed one did to the position:
    // two bytes are asked for and one is there.
    s.block[0]->idx = 4;
    EXPECT_EQ(cram_decode_bytes(ext.get(), &s, &core, c, 2), -1);

    // A decoder can be made for an id that no block has; the missing block shows when it decodes.
    cram_codec_ptr missing = init(E_EXTERNAL, params({9}));
    EXPECT_EQ(cram_decode_ints(missing.get(), &s, &core, &v, 1), -1);
}

// Truncated and bit-flipped CRAMs give errors or records, never a crash or
// a hang.
TEST(CramDecode, DamagedFilesFailCleanly) {
    QV_NEED(haveCorpus(), "htslib-test corpus");
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    for (const char* opt : {"version=3.0", "version=2.1", "version=3.1,use_arith"}) {
        SCOPED_TRACE(opt);
        std::string cram = makeCram(d, "ce#1000.sam", "ce.fa", std::string(opt) + ",seqs_per_slice=200", "ok.cram");
        ASSERT_FALSE(cram.empty());
        std::ifstream in(cram, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 1000u);
        std::string bad = d.file("bad.cram");
        int runs = 0;
        FAHandle ref((kCorpus + "ce.fa").c_str());
        // Starts past the 26-byte file definition and takes at most 97 places. For example, 9700
        // bytes give a step of 101 and 96 places, so 288 damaged files over the three modes.
        for (size_t at = 30; at < bytes.size(); at += bytes.size() / 97 + 1) {
            for (int mode = 0; mode < 3; ++mode) {
                std::string b = bytes;
                if (mode == 0) b.resize(at);
                if (mode == 1) b[at] = (char)(b[at] ^ 0x5a);
                if (mode == 2) b[at] = (char)(b[at] ^ 0x01);
                FILE* f = fopen(bad.c_str(), "wb");
                ASSERT_TRUE(f);
                fwrite(b.data(), 1, b.size(), f);
                fclose(f);
                cram_file_ptr fd = cram_open(bad.c_str(), "rb");
                if (!fd) continue;
                // Checksums would otherwise catch the damage before it reaches the codecs and the
                // record decoding.
                fd->ignore_crc32 = 1;
                fd->ref_table.handle = getRefHandle(&ref);
                bam1_t* rec = bam1_init();
                cram_reader reader(fd.get());
                // The cap turns a reader that never ends into a failed test.
                int n = 0;
                while (reader.next(rec) > 0 && n < 100000) ++n;
                EXPECT_LT(n, 100000);
                bam1_destroy(rec);
                cram_close(std::move(fd));
                ++runs;
            }
        }
        eraseRefHandle(&ref);
        // Files that did not open are not counted, so this keeps the test from passing with hardly
        // any decoding done.
        EXPECT_GT(runs, 100);
    }
}

}  // namespace

namespace {

// Buffers of the next slice are sized from the running totals of the slices
// decoded before, a quarter over the average, and never past a bound however
// many records a slice header claims. (Records decoded with presized buffers
// equal samtools' in the corpus tests above.)
TEST(CramDecode, SliceBuffersPresizedFromRunningTotals) {
    cram_file fd;
    cram_decoded_slice out;
    cram_slice_ptr s = cram_slice_create(MAPPED_SLICE, 0);
    s->hdr.num_records = 100;
    cram_presize_slice_buffers(&fd, s.get(), &out);
    EXPECT_TRUE(s->seqs_blk->data.empty()) << "nothing seen yet";
    fd.seen_records = 200;
    fd.seen_cigar = 1000;
    fd.seen_block_bytes[1] = 30000;  // bases
    fd.seen_block_bytes[2] = 30001;  // qualities
    cram_presize_slice_buffers(&fd, s.get(), &out);
    // 30000 bases over 200 records are 150 each; 100 records need 15000, and a quarter more is
    // 18750. The one extra quality byte is lost in rounding.
    EXPECT_EQ(s->seqs_blk->data.size(), 18750u);
    EXPECT_EQ(s->qual_blk->data.size(), 18750u);
    EXPECT_TRUE(s->name_blk->data.empty());
    // 1000 / 200 = 5 operations a record, times 100, plus a quarter: 625. This is capacity and not
    // size, and a vector may round it up.
    EXPECT_GE(out.cigar.capacity(), 625u);
    // At 150 bytes a record this claim would ask for about 400 GB; the bound is 64 MiB.
    s->hdr.num_records = INT32_MAX;
    cram_presize_slice_buffers(&fd, s.get(), &out);
    EXPECT_LE(s->seqs_blk->data.size(), size_t(64) << 20);
    // Noting a slice adds its records and the bytes used, not the room made.
    out.recs.resize(3);
    out.cigar.assign(7, 0);
    s->seqs_blk->byte = 450;
    // The header still claims INT32_MAX records and the base buffer was presized, so the totals
    // come out right only if they are taken from recs, cigar and byte: 200 + 3, 1000 + 7 and 30000
    // + 450.
    cram_note_slice_sizes(&fd, s.get(), &out);
    EXPECT_EQ(fd.seen_records, 203);
    EXPECT_EQ(fd.seen_cigar, 1007);
    EXPECT_EQ(fd.seen_block_bytes[1], 30450);
    EXPECT_EQ(fd.seen_block_bytes[0], 0);
}

}  // namespace
