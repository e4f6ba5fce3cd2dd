// CRAM files against samtools: every container, slice and block of CRAMs
// that samtools writes from htslib's corpora (versions 2.1 to 3.1, every
// codec option) is read, each block decompresses to its raw size and each
// single-reference slice agrees with the .crai samtools writes; headers and
// header-only files we write are judged by samtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CramTestUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramChecks.h"
#include "readdata/cram/CramRef.h"
#include "readdata/genome/FAHandle.h"

using namespace cramtest;
using testutil::TempDir;

namespace {

// Walks one CRAM with our reader and compares end state, record count, header text and slice
// places with samtools. The .crai must already lie beside the file. A failed ASSERT leaves only
// this helper, so a caller's loop goes on to its next file.
void checkAgainstSamtools(const TempDir& d, const std::string& cram, const std::string& fa,
                          const std::string& label) {
    SCOPED_TRACE(label);
    Walk w = walkCram(cram);
    ASSERT_TRUE(w.ok) << w.why;
    EXPECT_EQ(w.eof_state, 1);
    std::string count =
        testutil::runOutput(samtools(d) + " view -c -T " + q(kCorpus + fa) + " " + q(cram) + " 2>/dev/null");
    EXPECT_EQ(std::to_string(w.records) + "\n", count);
    // Without --no-PG samtools would add a @PG line for its own run, and the header would differ
    // from the one stored in the file.
    std::string header = testutil::runOutput(samtools(d) + " view --no-PG -H " + q(cram) + " 2>/dev/null");
    EXPECT_EQ(w.header, header);
    // Each slice has its .crai lines (one per reference of a multi-reference
    // slice) at the same place and size; a single-reference slice has
    // exactly one, with its reference, start and span.
    std::vector<SliceFacts> crai = readCrai(cram + ".crai");
    // Adding up the index lines found for each slice and comparing the sum with the index size at
    // the end also catches .crai lines that belong to no slice we walked.
    size_t matched = 0;
    for (const SliceFacts& s : w.slices) {
        std::vector<const SliceFacts*> at;
        for (const SliceFacts& c : crai)
            if (c.container_offset == s.container_offset && c.landmark == s.landmark) at.push_back(&c);
        ASSERT_FALSE(at.empty()) << str(s);
        matched += at.size();
        for (const SliceFacts* c : at) EXPECT_EQ(c->size, s.size) << str(s);
        // A ref_id of -2 marks a multi-reference slice, for which only place and size are
        // compared. Other slices, including unmapped ones, must agree in every field that str
        // prints.
        if (s.ref_id != -2) {
            ASSERT_EQ(at.size(), 1u) << str(s);
            EXPECT_EQ(str(*at[0]), str(s));
        }
    }
    EXPECT_EQ(matched, crai.size());
}

TEST(CramFile, WalksEverySamtoolsCram) {
    QV_NEED(haveSamtools(), "samtools");
    QV_NEED(haveCorpus(), "htslib-test");
    TempDir d;
    for (const Corpus& c : kCorpora) {
        // Every option on the larger corpora, the versions on the others.
        bool all = std::string(c.sam) == "ce#1000.sam" || std::string(c.sam) == "xx#large_aux.sam";
        for (const char* opt : kOptions) {
            // A comma means that the string sets more than one option, as in
            // "version=3.0,level=0". Such strings are skipped on the smaller corpora.
            if (!all && std::string(opt).find(',') != std::string::npos) continue;
            std::string cram = sharedCram(c.sam, c.fa, opt);
            ASSERT_FALSE(cram.empty()) << c.sam << " " << opt;
            checkAgainstSamtools(d, cram, c.fa, std::string(c.sam) + " " + opt);
        }
    }
}

TEST(CramFile, WalksTheCorpusCrams) {
    QV_NEED(haveSamtools(), "samtools");
    QV_NEED(haveCorpus(), "htslib-test");
    TempDir d;
    // The sam field holds the name of a ready-made CRAM here, so no conversion takes place.
    for (const Corpus& c : {Corpus{"ce#5b_java.cram", "ce.fa"}, Corpus{"xx#large_aux_java.cram", "xx.fa"},
                            Corpus{"auxf#values_java.cram", "auxf.fa"}, Corpus{"range.cram", "ce.fa"}}) {
        const char* f = c.sam;
        std::string cram = d.file(std::string(f));
        // samtools index writes its .crai beside the file, so the CRAM is copied first and the
        // corpus directory stays unchanged.
        ASSERT_EQ(system(("cp " + q(kCorpus + f) + " " + q(cram) + " && " + samtools(d) + " index " + q(cram)).c_str()), 0);
        checkAgainstSamtools(d, cram, c.fa, f);
    }
}

TEST(CramFile, FlippedBytesFailTheirCrc) {
    QV_NEED(haveSamtools(), "samtools");
    QV_NEED(haveCorpus(), "htslib-test");
    TempDir d;
    // Version 3.0 is the first with CRC32 values on blocks and container headers. Level 0 leaves
    // the block data uncompressed, which matters for the walk that ignores checksums below.
    std::string cram = makeCram(d, "ce#5b.sam", "ce.fa", "version=3.0,level=0", "a.cram");
    ASSERT_FALSE(cram.empty());
    Walk good = walkCram(cram);
    ASSERT_TRUE(good.ok) << good.why;
    ASSERT_FALSE(good.slices.empty());
    std::string data = testutil::readFile(cram);
    const SliceFacts& s = good.slices[0];
    struct Case {
        const char* what;
        size_t at;
        const char* message;
    } cases[] = {
        // last data byte of the first slice (before its CRC32)
        {"block", (size_t)(s.container_offset + s.landmark + s.size) - 5, "Block CRC32 failure\n"},
        // the container's record count
        {"container header", (size_t)s.container_offset + 4 + 3, "Container header CRC32 failure\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = data;
        // Flipping one bit always changes the byte, and a CRC32 detects every single-bit error, so
        // the outcome does not depend on the data.
        bad[c.at] ^= 0x01;
        std::string p = d.file("bad.cram");
        testutil::writeFile(p, bad);
        testing::internal::CaptureStderr();
        Walk w = walkCram(p);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(w.ok);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        testing::internal::CaptureStderr();
        // With checksums ignored, the block case must pass, since a changed byte in uncompressed
        // data still has the right size. For the container header no result is asserted, because a
        // changed header field can mislead the rest of the walk. The output is captured only to
        // keep it out of the test log, and each capture must be ended before the next one starts.
        Walk ignored = walkCram(p, 1);
        testing::internal::GetCapturedStderr();
        if (std::string(c.what) == "block") {
            EXPECT_TRUE(ignored.ok) << ignored.why;
        }
    }
}

// The CRAM 3 end container is a fixed run of 38 bytes. Cutting it off must not make the walk fail,
// because all data is still there; only the state changes, from 1 to 2.
TEST(CramFile, EndStateTellsWhetherTheEndContainerWasThere) {
    QV_NEED(haveSamtools(), "samtools");
    QV_NEED(haveCorpus(), "htslib-test");
    TempDir d;
    std::string cram = makeCram(d, "ce#5b.sam", "ce.fa", "version=3.0", "a.cram");
    ASSERT_FALSE(cram.empty());
    std::string data = testutil::readFile(cram);
    ASSERT_EQ(data.substr(data.size() - 38), std::string((const char*)kCramEofContainer, 38));
    testutil::writeFile(d.file("cut.cram"), data.substr(0, data.size() - 38));
    EXPECT_EQ(walkCram(cram).eof_state, 1);
    Walk cut = walkCram(d.file("cut.cram"));
    EXPECT_TRUE(cut.ok);
    EXPECT_EQ(cut.eof_state, 2);
}

// Blocks compressed by our methods, read back by samtools: every block of a
// samtools CRAM is recompressed and the container rewritten around it.
std::string recompress(const std::string& in, const std::string& out, int method) {
    // Returns an empty string on success and otherwise a word for the step that failed, so that a
    // failing assertion shows where it stopped. Each container is held in memory as a whole,
    // because its header comes first in the file but needs the sizes of the recompressed blocks.
    cram_file_ptr src = cram_open(in.c_str(), "rb");
    if (!src) return "open";
    // This file object is filled in by hand instead of through cram_open, so no new header is
    // written. The version must match the source, because the layout of blocks and container
    // headers depends on it.
    cram_file dst;
    dst.mode = 'w';
    dst.version = src->version;
    dst.stream = cram_stream_open(out.c_str(), "w");
    // Copy definition and header container as they are.
    {
        // A second handle copies everything before the first data container, so the read position
        // of src is not disturbed.
        std::unique_ptr<IOHandle> raw = cram_stream_open(in.c_str(), "r");
        if (cram_copy_bytes(raw.get(), dst.stream.get(), src->first_container) < 0) return "copy";
        cram_stream_close(std::move(raw));
    }
    for (;;) {
        cram_container_ptr c = cram_read_container(src.get());
        // A null container can mean the end of the file or a read error. The check of src->eof
        // after the loop tells the two apart.
        if (!c) break;
        std::vector<cram_block_ptr> blocks;
        for (int32_t i = 0; i < c->num_blocks; ++i) {
            cram_block_ptr b = cram_read_block(src.get());
            if (!b || cram_block_uncompress(b.get()) < 0) return "read";
            blocks.push_back(std::move(b));
        }
        // Slice starts in block numbers, to rebuild the landmarks.
        std::vector<int64_t> sizes;
        std::vector<bool> sliceStart;
        // Holds the record count of the slice last seen and applies to the blocks that follow it.
        // It is 0 until the first slice header, so blocks before that are compared with zero
        // names.
        int32_t records = 0;
        for (auto& b : blocks) {
            sliceStart.push_back(b->content_type == MAPPED_SLICE || b->content_type == UNMAPPED_SLICE);
            if (sliceStart.back()) {
                cram_slice_header sh;
                if (cram_decode_slice_header(src.get(), b.get(), &sh) < 0) return "slice header";
                records = sh.num_records;
            }
            // The name tokeniser is for the read-name block only: one NUL-ended name per record.
            bool names = b->uncomp_size > 0 && b->bytes()[b->uncomp_size - 1] == 0 &&
                         std::count(b->bytes(), b->bytes() + b->uncomp_size, 0) == records;
            bool tok = method == CRAM_TOK3_R || method == CRAM_TOK3_A;
            // Header blocks keep the uncompressed form they were read into, and so does a block
            // that is empty or that the method cannot compress. Such blocks are still written, so
            // the container stays complete.
            if ((b->content_type == EXTERNAL || b->content_type == CORE) && (!tok || names)) {
                std::vector<uint8_t> z;
                if (b->uncomp_size > 0 &&
                    cram_method_compress(nullptr, b->bytes(), (size_t)b->uncomp_size, z, method, 5,
                                         cram_method_strategy(method, src->major())) == 0) {
                    // Data, compressed size and method have to change together, or a reader would
                    // undo the wrong method or read the wrong number of bytes. uncomp_size still
                    // describes the original data. The method stored is the number defined by the
                    // format, since several of our methods can share one.
                    b->data.swap(z);
                    b->comp_size = (int32_t)b->data.size();
                    b->method = cram_method_standard(method);
                }
            }
            // The block is sealed once its content is final, and only then is its size in the file
            // measured.
            cram_block_seal(&dst, b.get());
            sizes.push_back(cram_block_file_size(&dst, b.get()));
        }
        // Landmarks are byte offsets of the slice header blocks, counted from the first block.
        // With block sizes 50, 20, 300 and 20 and slices starting at blocks 1 and 3, they are 50
        // and 370, and the container length is 390.
        int64_t at = 0;
        c->landmark.clear();
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (sliceStart[i]) c->landmark.push_back((int32_t)at);
            at += sizes[i];
        }
        c->length = (int32_t)at;
        if (cram_write_container_header(&dst, c.get()) < 0) return "write header";
        for (auto& b : blocks)
            if (cram_write_block(&dst, b.get()) < 0) return "write block";
    }
    if (src->eof != 1) return "source";
    // The stream is closed before returning, since the caller lets both samtools and our own
    // reader open the file next.
    cram_stream_close(std::move(dst.stream));
    return "";
}

// The reference output is what samtools reads from the untouched source, so a difference can only
// come from the recompression. Our own reader checks each result first, which helps to tell a
// broken file from a disagreement with samtools.
TEST(CramFile, SamtoolsReadsBlocksWeCompress) {
    QV_NEED(haveSamtools(), "samtools");
    QV_NEED(haveCorpus(), "htslib-test");
    TempDir d;
    for (const char* version : {"3.0", "3.1"}) {
        std::string cram = makeCram(d, "ce#1000.sam", "ce.fa", std::string("version=") + version + ",level=0",
                                    std::string("src") + version + ".cram");
        ASSERT_FALSE(cram.empty());
        std::string want = testutil::runOutput(samtools(d) + " view -T " + q(kCorpus + "ce.fa") + " " + q(cram));
        ASSERT_FALSE(want.empty());
        // CRAM 3.0 knows methods 0 to 4 only.
        int last = std::string(version) == "3.0" ? CRAM_RANS1 : CRAM_METHOD_COUNT - 1;
        for (int m = 0; m <= last; ++m) {
            // Our method numbers are finer than those of the format, so even below last a method
            // is left out if its number in the file would exceed 4.
            if (std::string(version) == "3.0" && cram_method_standard(m) > 4) continue;
            if (m == 9 || m == 10) continue;
            SCOPED_TRACE(std::string(version) + " " + cram_method_name(m));
            std::string out = d.file("re.cram");
            ASSERT_EQ(recompress(cram, out, m), "");
            Walk w = walkCram(out);
            EXPECT_TRUE(w.ok) << w.why;
            std::string got = testutil::runOutput(samtools(d) + " view -T " + q(kCorpus + "ce.fa") + " " + q(out));
            // Comparing inside EXPECT_TRUE keeps a failure from printing both complete texts; the
            // message gives the line counts instead.
            EXPECT_TRUE(got == want) << "samtools reads " << testutil::lines(got).size() << " of "
                                     << testutil::lines(want).size() << " records alike";
        }
    }
}

// A header-only CRAM we write: samtools accepts it and its M5 values are
// samtools dict's.
TEST(CramFile, HeaderOnlyCramPassesSamtools) {
    QV_NEED(haveSamtools(), "samtools");
    QV_NEED(haveCorpus(), "htslib-test");
    TempDir d;
    for (const char* fa : {"ce.fa", "xx.fa", "c1.fa"}) {
        for (const char* mode : {"wc", "wc0", "wc9"}) {
            SCOPED_TRACE(std::string(fa) + " " + mode);
            std::string dict = testutil::runOutput("samtools dict --no-header " + q(kCorpus + fa));
            std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
            std::string m5s;
            for (const std::string& l : testutil::lines(dict)) {
                // @SQ SN LN M5 UR: keep SN and LN, expect M5.
                size_t sn = l.find("SN:"), m5 = l.find("M5:");
                // Cutting at the M5 field also drops the UR field behind it, so the M5 values in
                // the result must have been computed by cram_write_header.
                std::string sq = l.substr(0, l.find("\tM5:"));
                text += sq + "\n";
                // The 35 characters are "M5:" and the 32 hexadecimal digits of an MD5. Each one is
                // kept with its sequence name, so a value attached to the wrong sequence fails as
                // well.
                m5s += l.substr(sn, l.find('\t', sn) - sn) + " " + l.substr(m5, 35) + "\n";
            }
            text += "@CO\tmade by a test\n";
            FAHandle ref((kCorpus + fa).c_str());
            std::string out = d.file("h.cram");
            cram_file_ptr fd = cram_open(out.c_str(), mode);
            ASSERT_TRUE(fd);
            // The header writer takes the sequences for the M5 values from this handle, so it has
            // to be set before cram_write_header.
            fd->ref_table.handle = getRefHandle(&ref);
            sam_header_ptr h = sam_header_parse(text.c_str(), text.size());
            ASSERT_TRUE(h);
            ASSERT_EQ(cram_write_header(fd.get(), h.get()), 0);
            ASSERT_EQ(cram_close(std::move(fd)), 0);
            // The handle is released after the file is closed, when nothing needs it any more, and
            // before ref itself goes out of scope at the end of the pass.
            eraseRefHandle(&ref);
            EXPECT_EQ(system(("samtools quickcheck " + q(out)).c_str()), 0);
            std::string got = testutil::runOutput(samtools(d) + " view --no-PG -H " + q(out));
            std::string gotM5;
            for (const std::string& l : testutil::lines(got)) {
                size_t sn = l.find("SN:"), m5 = l.find("M5:");
                if (l.rfind("@SQ", 0) == 0) {
                    ASSERT_NE(m5, std::string::npos) << l;
                    gotM5 += l.substr(sn, l.find('\t', sn) - sn) + " " + l.substr(m5, 35) + "\n";
                }
            }
            EXPECT_EQ(gotM5, m5s);
            EXPECT_NE(got.find("@CO\tmade by a test\n"), std::string::npos);
            // And our own reader agrees.
            Walk w = walkCram(out);
            EXPECT_TRUE(w.ok) << w.why;
            // The walk counts data containers only, so the header container and the end container
            // do not show up here.
            EXPECT_EQ(w.containers, 0);
            EXPECT_EQ(w.header, got);
        }
    }
}

// The text length field makes the content 104 bytes, a size that ITF8 holds in one byte. C is then
// 100 + 4 + 4 + 3 + 1 + 1 = 113: text, length field, CRC32, three bytes for method, type and id,
// and two sizes. The padding of 56 is half of that, and its own block adds 9 bytes, so 113 + 56 +
// 9 = 178.
TEST(CramFile, HeaderContainerSizes) {
    // A 100-byte header at level 0: C = 113, padding 56, length 178.
    TempDir d;
    std::string text = "@CO\t" + std::string(95, 'x') + "\n";
    ASSERT_EQ(text.size(), 100u);
    cram_file_ptr fd = cram_open(d.file("a.cram").c_str(), "wc0");
    fd->no_ref = 1;
    sam_header_ptr h = sam_header_parse(text.c_str(), text.size());
    ASSERT_EQ(cram_write_header(fd.get(), h.get()), 0);
    ASSERT_EQ(cram_close(std::move(fd)), 0);
    std::string data = testutil::readFile(d.file("a.cram"));
    // The container length is the first field after the file definition, which takes 4 bytes of
    // magic, 2 of version and 20 of file id, hence offset 26.
    EXPECT_EQ(cram_le32((const uint8_t*)data.data() + 26), 178u);
    EXPECT_EQ(data.substr(0, 6), std::string("CRAM\x03\x00", 6));
    // The file id holds the first 20 bytes of the path. For a shorter path only its own length is
    // compared, so the rest of the field is not checked.
    EXPECT_EQ(data.substr(6, 20).substr(0, d.file("a.cram").size() < 20 ? d.file("a.cram").size() : 20),
              d.file("a.cram").substr(0, 20));

    // A very large header gets exactly 10000 bytes of padding.
    std::string big = "@CO\t" + std::string(30000, 'y') + "\n";
    fd = cram_open(d.file("b.cram").c_str(), "wc0");
    fd->no_ref = 1;
    h = sam_header_parse(big.c_str(), big.size());
    ASSERT_EQ(cram_write_header(fd.get(), h.get()), 0);
    ASSERT_EQ(cram_close(std::move(fd)), 0);
    data = testutil::readFile(d.file("b.cram"));
    // The text is 30005 bytes, so the content is 30009 and each ITF8 size now takes 3 bytes,
    // giving C = 30022. Half of that would be 15011, above the 10000 expected. The size 10000
    // takes 2 bytes in ITF8, so the padding block adds 11 and the length is 40033.
    int32_t C = (int32_t)big.size() + 4 + 4 + 1 + 3 + 3 + 2;
    EXPECT_EQ(cram_le32((const uint8_t*)data.data() + 26), (uint32_t)(C + 10000 + 2 + 4 + 1 + 2 * 2));
    Walk w = walkCram(d.file("b.cram"));
    EXPECT_TRUE(w.ok) << w.why;
    EXPECT_EQ(w.header, big);
}

// A header container whose text length is given by the test.
std::string headerFile(const TempDir& d, uint32_t textLength, const std::string& text) {
    // Builds the file piece by piece, because only the text length field may be off. Block sizes,
    // checksums and container length are all correct, so a rejection must come from the check of
    // that field. The length is part of the file name, which keeps the cases apart.
    std::string p = d.file("h" + std::to_string(textLength) + ".cram");
    cram_file fd;
    fd.mode = 'w';
    fd.stream = cram_stream_open(p.c_str(), "w");
    cram_stream_write("CRAM\x03\x00", 1, 6, fd.stream.get());
    char id[20] = {};
    cram_stream_write(id, 1, 20, fd.stream.get());
    cram_block_ptr b = cram_block_create(FILE_HEADER, 0);
    cram_block_append_int32(b.get(), (int32_t)textLength);
    cram_block_append(b.get(), text.data(), text.size());
    // The sizes count what was really appended, for the 10-byte text 4 + 10 = 14, whatever
    // textLength claims.
    b->uncomp_size = b->comp_size = (int32_t)b->byte;
    cram_block_seal(&fd, b.get());
    cram_container_ptr c = cram_container_create(0, 0);
    c->num_blocks = 1;
    c->landmark = {0};
    // The length is the block's size in the file, so the block must be sealed first and the
    // container header written after this.
    c->length = (int32_t)cram_block_file_size(&fd, b.get());
    cram_write_container_header(&fd, c.get());
    cram_write_block(&fd, b.get());
    cram_stream_write(kCramEofContainer, 1, 38, fd.stream.get());
    cram_stream_close(std::move(fd.stream));
    return p;
}

TEST(CramFile, HeaderTextLengthMustFitItsBlock) {
    TempDir d;
    std::string text = "@CO\tshort\n";
    struct Case {
        uint32_t length;
        bool ok;
    } cases[] = {{(uint32_t)text.size(), true}, {0, true}, {(uint32_t)text.size() + 1, false},
                 {0xffffffffu, false}, {0x7fffffffu, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string p = headerFile(d, c.length, text);
        testing::internal::CaptureStderr();
        // The header text is read while the file is opened, so a bad length shows as a null result
        // here and not in a later call.
        cram_file_ptr fd = cram_open(p.c_str(), "rb");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fd != nullptr, c.ok) << err;
        if (fd) {
            EXPECT_EQ(std::string(sam_header_text(fd->header.get())), text.substr(0, c.length));
        } else {
            EXPECT_NE(err.find("SAM header length"), std::string::npos) << err;
        }
    }
}

TEST(CramFile, ClonesAddTheirCountersToTheParent) {
    QV_NEED(haveSamtools(), "samtools");
    QV_NEED(haveCorpus(), "htslib-test");
    TempDir d;
    std::string cram = makeCram(d, "ce#1000.sam", "ce.fa", "version=3.0,seqs_per_slice=10", "a.cram");
    ASSERT_FALSE(cram.empty());
    // Eight threads add to this plain array, so the exact total at the end also shows that no
    // addition was lost. It is read only after all threads have been joined.
    int64_t parent[CRAM_CNT_COUNT] = {};
    const int kClones = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClones; ++i) {
        threads.emplace_back([&] {
            cram_file_ptr fd = cram_open(cram.c_str(), "rb");
            if (!fd) return;
            // The pointer is set after the open has already read the header container, yet that
            // container is part of the expected 102. The clone must therefore keep its own counts
            // and hand them over later.
            fd->parent_counters = parent;
            while (cram_container_ptr c = cram_read_container(fd.get()))
                if (cram_skip_bytes(fd.get(), c->length) < 0) break;
            cram_close(std::move(fd));
        });
    }
    for (auto& t : threads) t.join();
    // Per clone: the header container, 100 data containers and the end container.
    EXPECT_EQ(parent[CRAM_CNT_CONTAINERS], kClones * 102);
}

// The steps share one open file and build on each other, so their order matters: the mode sets
// level 9, and later options change that same state.
TEST(CramFile, Options) {
    TempDir d;
    cram_file_ptr fd = cram_open(d.file("o.cram").c_str(), "wc9");
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->level, 9);
    cram_opt_arg a;
    a.s = "3.1";
    EXPECT_EQ(cram_option_apply(fd.get(), CRAM_OPT_VERSION, a), 0);
    EXPECT_EQ(fd->version, 0x301);
    // Choosing version 3.1 also turns on the name tokeniser, a codec that 3.0 does not have.
    EXPECT_EQ(fd->use_tok, 1);
    testing::internal::CaptureStderr();
    a.s = "3.2";
    EXPECT_EQ(cram_option_apply(fd.get(), CRAM_OPT_VERSION, a), -1);
    a.s = "three";
    EXPECT_EQ(cram_option_apply(fd.get(), CRAM_OPT_VERSION, a), -1);
    EXPECT_EQ(cram_option_apply(fd.get(), 99, a), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The three failing calls are compared as one text, so both the order and the missing newline
    // after the last message count.
    EXPECT_EQ(err, "Output cram version 3.2 is not supported.\nMalformed version string three\nUnknown CRAM option code 99");
    a.i = 7;
    EXPECT_EQ(cram_option_apply(fd.get(), CRAM_OPT_COMPRESSION_LEVEL, a), 0);
    // Each flag is 0 or 1, so a sum of 3 means that all three are on at level 7. lzma joins only
    // at the higher level tested next.
    EXPECT_EQ(fd->use_bzip2 + fd->use_fqz + fd->use_arith, 3);
    EXPECT_EQ(fd->use_lzma, 0);
    a.i = 9;
    cram_option_apply(fd.get(), CRAM_OPT_COMPRESSION_LEVEL, a);
    EXPECT_EQ(fd->use_lzma, 1);
    a.i = 100;
    cram_option_apply(fd.get(), CRAM_OPT_READS_PER_SLICE, a);
    // The base limit follows the read limit at 500 bases per read: 100 * 500 = 50000.
    EXPECT_EQ(fd->bases_per_slice, 50000);
    fd->error_flags = CRAM_ERR_IO | CRAM_ERR_HEADER;
    // With two flags set the call still gives a single text, and with none set it falls back to
    // the write error below.
    EXPECT_STREQ(cram_file_error_text(fd.get()), "corrupted or truncated file");
    fd->error_flags = 0;
    EXPECT_STREQ(cram_file_error_text(fd.get()), "cram write error");
    fd->error_flags = 0;
    fd->no_ref = 1;
    EXPECT_EQ(cram_close(std::move(fd)), 0);
}

// The start is passed 1-based, so 16375 is stored as pos 16374. Since 16384 is exclusive, the last
// base is at 16383, and both ends shifted right by 14 give 0, so bin 4681 is the first at the 16
// kb level. Taken as inclusive, the end would fall into the next 16 kb window and the read into
// the larger bin 585.
TEST(CramFile, BamConstructBinsTheExclusiveEnd) {
    bam1_t* b = bam1_init();
    // A read of 10 bases ending at 0-based 16384 (exclusive), i.e. 1-based
    // inclusive end 16384: it sits in the first 16 kb bin.
    uint32_t cigar = 10u << 4;
    ASSERT_EQ(cram_bam_construct(b, 2, "r1", 0, 0, 16375, 16384, 60, 1, &cigar, -1, 0, 0, 10,
                                 "ACGTACGTAC", nullptr, 0), 0);
    EXPECT_EQ(b->core.pos, 16374);
    EXPECT_EQ(b->core.bin, bam_reg2bin(16374, 16384));
    EXPECT_EQ(b->core.bin, 4681);
    EXPECT_EQ(b->cached_end, 16384);
    // No qualities were passed, and BAM marks missing qualities with 0xff.
    EXPECT_EQ(bam1_qual(b)[0], 0xff);
    bam1_destroy(b);
}

TEST(CramFile, ObjectPool) {
    // A size of 3 is rounded up to 8, so neighbouring items lie 8 bytes apart. A released item is
    // handed out again before new space is used.
    std::unique_ptr<cram_pool> p = cram_pool_create(3);
    EXPECT_EQ(p->item_size(), 8u);
    void* a = p->alloc();
    void* b = p->alloc();
    EXPECT_EQ((char*)b - (char*)a, 8);
    p->release(a);
    EXPECT_EQ(p->alloc(), a);
    // Two items would need 1200000 bytes, more than the 1048576 of one chunk. 600000 is already a
    // multiple of 8, so items in a shared chunk would lie exactly that far apart.
    std::unique_ptr<cram_pool> big = cram_pool_create(600000);
    void* x = big->alloc();
    void* y = big->alloc();  // a second chunk: two do not fit below 1 MiB
    EXPECT_NE((char*)y - (char*)x, 600000);
}

}  // namespace
