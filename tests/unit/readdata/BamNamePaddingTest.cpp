// In memory a record's name is followed by padding NULs so its CIGAR words
// are 4-byte aligned; the files never see the padding.
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "BamTestUtil.h"
#include "readdata/reads/Read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace bamtest;

namespace {

// Sends eight records with names of different lengths through reading, rewriting and rebuilding,
// and checks that the CIGAR stays aligned in memory while the record bytes on disk stay the same.
// Each record read from in.bam is written to copied.bam as it is, and to built.bam after bam1_fill
// has laid it out again from its parts. The same record also goes through BAMRead and back. The
// files are compared only after both writers are closed.
struct NameCase {
    int len;
    // NULs beyond the name's own terminator: "a" takes 2 bytes with its NUL and needs 2 more,
    // "abc" takes 4 and needs none.
    int extranul;
};

// Names of 1..8 characters: every remainder of name + NUL modulo 4, twice.
const NameCase kNames[] = {{1, 2}, {2, 1}, {3, 0}, {4, 3}, {5, 2}, {6, 1}, {7, 0}, {8, 3}};
// Uses 2+6+1+3+4 = 16 read bases, the length of SEQ below, and spans 6+3+1+4 = 14 reference bases,
// the 14 in the expected record end.
const char kCigar[] = "2S6M1I3M1D4M";

std::string nameOf(int len) { return std::string("abcdefgh", size_t(len)); }

// Tests the real address, so the start of the data buffer counts as well as the padded name
// length.
bool aligned(const bam1_t* b) { return reinterpret_cast<uintptr_t>(bam1_cigar(b)) % 4 == 0; }

std::string cigarOf(const bam1_t* b) {
    return cigarVectorToString(std::vector<uint32_t>(bam1_cigar(b), bam1_cigar(b) + b->core.n_cigar_op));
}

std::string records(const std::string& bam) {
    const std::string raw = rawBam(bam);
    return raw.substr(firstRecordOffset(raw));
}

}  // namespace

TEST(BamNamePaddingTest, DecodedBuiltAndWrittenBack) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n";
    for (const NameCase& c : kNames)
        sam += nameOf(c.len) + "\t0\tchr1\t" + std::to_string(100 + c.len) + "\t60\t" + kCigar +
               "\t*\t0\t0\tACGTACGTACGTACGT\tABCDEFGHIJKLMNOP\tNM:i:2\tXZ:Z:tail\n";
    samToBam(sam, tmp.file("in.bam"), false);

    BAMImpl in(tmp.file("in.bam").c_str());
    in.open("r");
    ASSERT_EQ(in.readHeader(), 0);
    BAMImpl copied(tmp.file("copied.bam").c_str()), built(tmp.file("built.bam").c_str());
    for (BAMImpl* w : {&copied, &built}) {
        w->open("w6");
        w->setHeader(in.header());
        ASSERT_EQ(w->writeHeader(), 0);
    }
    // Starts null: bam_read1 supplies the record through the reference, and the test destroys it
    // after the loop.
    bam1_t* b = nullptr;
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> fill(bam1_init(), bam1_destroy), made(bam1_init(), bam1_destroy);
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.len);
        ASSERT_GT(in.bam_read1(b), 0);
        EXPECT_EQ(bam1_qname(b), nameOf(c.len));
        EXPECT_EQ(b->core.l_read_name, c.len + 1);
        EXPECT_EQ(b->core.l_extranul, c.extranul);
        EXPECT_TRUE(aligned(b));
        EXPECT_EQ(cigarOf(b), kCigar);
        EXPECT_EQ(bam1_record_end(b), 100 + c.len - 1 + 14);
        const uint8_t* xz = bam1_aux_find(b, "XZ");
        ASSERT_NE(xz, nullptr);
        EXPECT_STREQ(aux_string_value(xz), "tail");
        ASSERT_EQ(copied.write(b), bam1_encoded_len(b) + 36);

        // The same record laid out in memory by the record builders.
        const bam1_core_t& k = b->core;
        std::string seq(size_t(k.l_seq), ' ');
        bam1_seq_decode(k.l_seq, bam1_seq(b), &seq[0], false);
        ASSERT_EQ(bam1_fill(fill.get(), bam1_qname(b), c.len, k.flag, k.refID, k.pos, bam1_record_end(b), k.mapq,
                            k.n_cigar_op, bam1_cigar(b), k.next_refID, k.next_pos, k.tlen, k.l_seq, seq.c_str(),
                            bam1_qual(b), b->aux_len, bam1_aux(b)),
                  0);
        EXPECT_EQ(fill->core.l_extranul, c.extranul);
        EXPECT_TRUE(aligned(fill.get()));
        // Has to stop the test on a mismatch, because the memcmp that follows reads this many
        // bytes from both buffers.
        ASSERT_EQ(fill->data_len, b->data_len);
        EXPECT_EQ(memcmp(fill->data, b->data, size_t(b->data_len)), 0);
        ASSERT_EQ(built.write(fill.get()), bam1_encoded_len(b) + 36);

        // A read turned back into a record keeps the layout too; the generic
        // form leaves the tags out.
        BAMRead read(b, nullptr, 0);
        read.toBam(made.get());
        EXPECT_TRUE(aligned(made.get()));
        ASSERT_EQ(made->data_len, b->data_len);
        EXPECT_EQ(memcmp(made->data, b->data, size_t(b->data_len)), 0);
        // The qualified call bypasses BAMRead's own toBam. Tags come last in the data, so without
        // them the rest must equal the first data_len - aux_len bytes of the source.
        read.Read::toBam(made.get());
        EXPECT_EQ(made->core.l_read_name, c.len + 1);
        EXPECT_EQ(made->core.l_extranul, c.extranul);
        EXPECT_TRUE(aligned(made.get()));
        EXPECT_EQ(made->data_len, b->data_len - b->aux_len);
        EXPECT_EQ(memcmp(made->data, b->data, size_t(made->data_len)), 0);
    }
    // All eight records are consumed, so the next read reports the end of the file as 0, not as an
    // error.
    EXPECT_EQ(in.bam_read1(b), 0);
    bam1_destroy(b);
    EXPECT_EQ(copied.close(), 0);
    EXPECT_EQ(built.close(), 0);
    const std::string want = records(tmp.file("in.bam"));
    EXPECT_TRUE(records(tmp.file("copied.bam")) == want);
    EXPECT_TRUE(records(tmp.file("built.bam")) == want);
    EXPECT_EQ(run("samtools view '" + tmp.file("built.bam") + "'"),
              run("samtools view '" + tmp.file("in.bam") + "'"));
}
