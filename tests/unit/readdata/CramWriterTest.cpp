// The CRAM writer's failure rules: a record that cannot be encoded fails its
// container with the writer's error, the failure stays latched for every
// later write and the close; an empty read name is refused; a read running
// past its contig end is written, not aborted on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CramTestUtil.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/genome/FAHandle.h"

namespace {

// QV_TESTDATA_DIR has to expand to a string or character pointer for this concatenation. The FASTA
// and the BAM are used as a pair: reads taken from kBam are encoded against the contigs of kFa.
const std::string kFa = std::string(QV_TESTDATA_DIR) + "/ref.fa";
const std::string kBam = std::string(QV_TESTDATA_DIR) + "/sample.bam";

// Holds one reader and a single record buffer. Each next() overwrites the record behind b, so a
// test that needs an earlier read must copy it first. The unique_ptr member rules out copying the
// struct, so b is destroyed once.
struct Input {
    std::unique_ptr<BAMHandle> h;
    bam1_t* b = bam1_init();
    Input() {
        h = openBamFile(kBam.c_str(), nullptr, 0);
        // EXPECT is used because an ASSERT returns from its function and cannot be used in a
        // constructor.
        EXPECT_EQ(h->readHeader(), 0);
    }
    ~Input() { bam1_destroy(b); }
    bool next() { return h->bam_read1(b) > 0; }
};

}  // namespace

TEST(CramWriter, UnencodableTagFailsTheContainerAndStaysFailed) {
    testutil::TempDir d;
    FAHandle ref(kFa.c_str());
    {
        // The inner scope closes the reader and the writer before eraseRefHandle gets the address
        // of ref below.
        Input in;
        CramWriter w(d.file("o.cram"), &ref, {});
        w.open(nullptr, in.h->header(), 1, 1);
        ASSERT_TRUE(in.next());
        const double v = 1.5;
        // The tag is well formed as BAM data, with type 'd' and an 8-byte double, so adding it
        // succeeds. Only the CRAM encoder refuses it.
        ASSERT_EQ(bam1_aux_add(in.b, "XD", 'd', 8, reinterpret_cast<const uint8_t*>(&v)), 0);
        EXPECT_EQ(w.write(in.b), 0);  // kept until its container is encoded
        testing::internal::CaptureStderr();
        // The single record is still waiting in its container, so closing is what first encodes
        // it. Capture begins after the write, so the message checked below can only come from the
        // close.
        EXPECT_LT(w.doneBam(), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Unsupported SAM aux type 'd'"), std::string::npos);
        EXPECT_EQ(w.errorCode(), 512);
        EXPECT_STREQ(w.errorText(), "Failed to encode container");
    }
    {
        // A failure at a reference change: the next writes fail too.
        Input in;
        CramWriter w(d.file("p.cram"), &ref, {});
        w.open(nullptr, in.h->header(), 1, 1);
        ASSERT_TRUE(in.next());
        const double v = 1.5;
        ASSERT_EQ(bam1_aux_add(in.b, "XD", 'd', 8, reinterpret_cast<const uint8_t*>(&v)), 0);
        EXPECT_EQ(w.write(in.b), 0);
        // The loop stops with in.b holding the first read of another contig, not yet written. That
        // read is the one passed to the two failing writes below.
        int32_t tid = in.b->core.refID;
        while (in.next() && in.b->core.refID == tid) EXPECT_EQ(w.write(in.b), 0);
        testing::internal::CaptureStderr();
        // This read has no bad tag. It fails because the change of contig makes the writer encode
        // the earlier container. The second call passes the same read and shows that the error is
        // kept rather than cleared once reported.
        EXPECT_LT(w.write(in.b), 0);
        EXPECT_LT(w.write(in.b), 0);
        EXPECT_LT(w.doneBam(), 0);
        testing::internal::GetCapturedStderr();
        // The code is still that of the first failure after two refused writes and a failed close.
        EXPECT_EQ(w.errorCode(), 512);
    }
    // Takes the address of ref, so it has to run while ref is still alive.
    eraseRefHandle(&ref);
}

TEST(CramWriter, EmptyNameRefusedAndReadPastContigEndWritten) {
    QV_NEED(cramtest::haveSamtools(), "samtools");
    testutil::TempDir d;
    FAHandle ref(kFa.c_str());
    Input in;
    const std::string out = d.file("o.cram");
    CramWriter w(out, &ref, {});
    w.open(nullptr, in.h->header(), 1, 1);
    ASSERT_TRUE(in.next());
    bam1_t* b = in.b;
    // An empty name: code 64.
    {
        bam1_t* e = bam1_init();
        *e = *b;
        // The struct copy also copied the data pointer. A buffer of its own lets bam1_destroy(e)
        // free it without touching the bytes of b, which is written later.
        e->data = static_cast<uint8_t*>(malloc((size_t)b->data_len));
        memcpy(e->data, b->data, (size_t)b->data_len);
        // l_read_name counts the terminating NUL, so 1 means a name with no characters. The bytes
        // in data are left as they were; only the length says the name is empty.
        e->core.l_read_name = 1;
        // Unlike an encoding failure, this refusal is not latched: the write and the close further
        // down use the same writer and must return 0.
        EXPECT_LT(w.write(e), 0);
        EXPECT_EQ(w.errorCode(), 64);
        EXPECT_STREQ(w.errorText(), "output empty query name");
        bam1_destroy(e);
    }
    // The first read moved to 30 bases before the end of its contig: its
    // last 70 bases lie past the reference.
    const int32_t len = (int32_t)in.h->header()->ref_len[b->core.refID];
    b->core.pos = len - 30;
    // Mate position, template length and flags are cleared so that the moved read stands alone as
    // an unpaired, mapped, forward read and no old mate field contradicts its new place.
    b->core.next_refID = -1;
    b->core.next_pos = -1;
    b->core.tlen = 0;
    b->core.flag = 0;
    EXPECT_EQ(w.write(b), 0);
    EXPECT_EQ(w.doneBam(), 0);
    const std::string sam = d.file("o.sam");
    // The && makes system() return nonzero if either the decoding or the quickcheck of the output
    // fails.
    const std::string cmd = cramtest::samtools(d) + " view -T " + cramtest::q(kFa) + " " + cramtest::q(out) + " > " +
                            cramtest::q(sam) + " && " + cramtest::samtools(d) + " quickcheck " + cramtest::q(out);
    ASSERT_EQ(system(cmd.c_str()), 0);
    FILE* f = fopen(sam.c_str(), "r");
    ASSERT_TRUE(f);
    char line[4096];
    // view without -h prints no header, so the first line is the record itself.
    ASSERT_TRUE(fgets(line, sizeof line, f));
    fclose(f);
    // pos is 0-based and SAM is 1-based: with len 1000 the read sits at pos 970 and prints as 971,
    // which is len - 29.
    std::string want = std::to_string(len - 29);
    EXPECT_NE(std::string(line).find("\t" + want + "\t"), std::string::npos) << line;
    std::string seq((size_t)b->core.l_seq, ' ');
    // The expected bases come from the record in memory, so the 70 bases past the contig end must
    // also have survived the round trip.
    bam1_seq_decode(b->core.l_seq, bam1_seq(b), &seq[0], false);
    EXPECT_NE(std::string(line).find("\t" + seq + "\t"), std::string::npos) << line;
    eraseRefHandle(&ref);
}

namespace {

// Collects the standard output of a shell command. Appending by byte count keeps the output exact
// even if it holds NUL bytes; a popen failure gives an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST(CramWriter, MergedFilesEqualSamtoolsCatAndTheirIndex) {
    QV_NEED(cramtest::haveSamtools(), "samtools");
    using cramtest::q;
    testutil::TempDir d;
    const std::string st = cramtest::samtools(d);
    // Two inputs: chr1 in single-reference slices, chr2 and chr3 with the
    // unplaced reads in multi-reference slices.
    const std::string a = d.file("a.cram"), b = d.file("b.cram");
    ASSERT_EQ(system((st + " view -T " + q(kFa) + " -O cram,seqs_per_slice=500 -o " + q(a) + " " + q(kBam) + " chr1")
                         .c_str()),
              0);
    ASSERT_EQ(system((st + " view -T " + q(kFa) + " -O cram,multi_seq_per_slice=1,seqs_per_slice=400 -o " + q(b) +
                      " " + q(kBam) + " chr2 chr3 '*'")
                         .c_str()),
              0);
    FAHandle ref(kFa.c_str());
    const std::string out = d.file("m.cram");
    {
        // The merge copies both inputs into one output. The output header is written once, from
        // the first input, before the first merge, and the index entries of both inputs gather in
        // one vector.
        cram_file_ptr o = cram_open(out.c_str(), "w");
        ASSERT_TRUE(o);
        o->ref_table.handle = getRefHandle(&ref);
        std::vector<CramIndexEntry> entries;
        bool first = true;
        for (const std::string& in : {a, b}) {
            cram_file_ptr i = cram_open(in.c_str(), "r");
            ASSERT_TRUE(i);
            i->ref_table.handle = getRefHandle(&ref);
            if (first) {
                ASSERT_EQ(cram_write_header(o.get(), i->header.get()), 0);
                first = false;
            }
            ASSERT_EQ(cram_merge_file(o.get(), i.get(), &entries), 0) << in;
            cram_close(std::move(i));
        }
        // The total over both inputs. It is read before cram_close takes ownership of o.
        EXPECT_EQ(o->record_counter, 14604);
        ASSERT_EQ(cram_close(std::move(o)), 0);
        // The index is written only after the output has been closed successfully. The 3 matches
        // the contigs chr1, chr2 and chr3 used above.
        CramIndexHelper index(out, 3, (out + ".crai").c_str());
        for (const CramIndexEntry& e : entries) index.addEntry(e);
        index.close();
    }
    const std::string want =
        run(st + " cat " + q(a) + " " + q(b) + " | " + st + " view --no-PG -T " + q(kFa) + " -");
    EXPECT_EQ(run(st + " view --no-PG -T " + q(kFa) + " " + q(out)), want);
    EXPECT_EQ(system((st + " quickcheck " + q(out)).c_str()), 0);
    // samtools index writes its .crai beside the file it is given, so it runs on a copy and leaves
    // the index under test in place.
    const std::string copy = d.file("copy.cram");
    ASSERT_EQ(system(("cp " + q(out) + " " + q(copy) + " && " + st + " index " + q(copy)).c_str()), 0);
    // The decompressed text is compared because gzip bytes may differ for equal contents.
    EXPECT_EQ(run("zcat " + q(out + ".crai")), run("zcat " + q(copy + ".crai")));
    eraseRefHandle(&ref);
}
