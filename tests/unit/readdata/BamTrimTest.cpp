// Record trimming: CIGAR, position, bases and per-base tags after a cut,
// and samtools reading the cut records back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "BamTestUtil.h"
#include "readdata/bam/BamTrim.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/reads/Read.h"
#include "ReadTestUtil.h"

using readtest::RecordPtr;
using readtest::RecordSpec;
using readtest::zTag;

namespace {

// Checks bam1_trim by running one table of cuts twice: first on records in memory, then through a
// BAM file that samtools reads back. Each case keeps a range of read bases and gives the expected
// CIGAR, position shift and return value. Records are filled twice, because the per-base tags need
// the read length that the first fill yields. Two smaller tests cover per-base tags of the wrong
// length and reuse of the data buffer.
std::string cigarOf(const bam1_t* b) { return Read::cigarToString(b->core.n_cigar_op, bam1_cigar(b)); }

std::string seqOf(const bam1_t* b) {
    std::string s(size_t(b->core.l_seq), 0);
    bam1_seq_decode(b->core.l_seq, bam1_seq(b), &s[0], false);
    return s;
}

// A missing tag and a tag that is not text give different markers, so a failed comparison shows
// which of the two happened.
std::string tagText(const bam1_t* b, const char* tag) {
    const uint8_t* t = bam1_aux_find(b, tag);
    if (!t) return "<none>";
    const char* s = aux_string_value(t);
    return s ? s : "<not text>";
}

// Neighbouring characters differ and repeat only after 40, so a cut shifted by a few bases shows
// up in the tag text.
std::string perBase(char first, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(first + i % 40);
    return s;
}

struct TrimCase {
    const char* cigar;
    // The kept bases are qs up to but not including qe, counted from the first stored base: soft
    // clips count, hard clips do not.
    int qs, qe, kind;
    // False only where a hard cut would leave no aligned base; a soft cut in the same situation
    // returns true and leaves the record unmapped.
    bool result;
    const char* want;  // CIGAR after, or "unmapped"
    // Reference bases passed before the first kept aligned one. For 5S95M cut at 20 it is 20 - 5 =
    // 15; for 10M5D20M cut at 12 it is 10 + 5 + 2 = 17.
    int posShift;
};

// In 10M5D20M cut at 10 the deletion stays behind the new clip, so the position moves by 10 and
// not by 15. In 10M2I10M3S cut to 5-20 the last M keeps 20 - 12 = 8, and its 2 cut bases join the
// 3S as 5S.
const TrimCase kCases[] = {
    {"100M", 20, 90, TRIM_SOFT, true, "20S70M10S", 20},
    {"100M", 20, 90, TRIM_HARD, true, "20H70M10H", 20},
    {"5S95M", 20, 100, TRIM_SOFT, true, "20S80M", 15},
    {"10M5D20M", 12, 25, TRIM_SOFT, true, "12S13M5S", 17},
    {"10M5D20M", 10, 30, TRIM_SOFT, true, "10S5D20M", 10},
    {"10S20M", 0, 10, TRIM_SOFT, true, "unmapped", 0},
    {"10S20M", 0, 10, TRIM_HARD, false, "unmapped", 0},
    {"100M", 0, 100, TRIM_HARD, true, "100M", 0},
    {"100M", 20, 90, TRIM_NONE, true, "100M", 0},
    {"10H30M", 20, 30, TRIM_HARD, true, "20H10M", 20},
    {"10H30M", 0, 20, TRIM_HARD, true, "10H20M10H", 0},
    {"10M2I10M3S", 5, 20, TRIM_SOFT, true, "5S5M2I8M5S", 5},
    {"30M", 12, 12, TRIM_SOFT, true, "unmapped", 0},
    {"30M", 12, 12, TRIM_HARD, false, "unmapped", 0},
    // Bounds outside the read are clamped.
    {"30M", -5, 40, TRIM_HARD, true, "30M", 0},
    {"30M", 10, 99, TRIM_SOFT, true, "10S20M", 10},
};

}  // namespace

TEST(BamTrim, CutsTable) {
    for (const TrimCase& c : kCases) {
        SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.qs) + "-" + std::to_string(c.qe) + " kind " +
                     std::to_string(c.kind));
        RecordSpec s("q", BAM_FPAIRED | BAM_FPROPER_PAIR, 0, 1000, c.cigar);
        RecordPtr r;
        // This first fill serves only to learn the read length that the CIGAR implies.
        readtest::fillRecord(r.get(), s);
        const int len = r.get()->core.l_seq;
        std::string aux = zTag("BI", perBase('A', len)) + zTag("OQ", perBase('#', len)) + "NMC\x02" +
                          zTag("XY", "keep");
        readtest::fillRecord(r.get(), RecordSpec("q", BAM_FPAIRED | BAM_FPROPER_PAIR, 0, 1000, c.cigar, -1, -1, 0,
                                                 "", {}, aux));
        bam1_t* b = r.get();
        // Set beforehand so that the checks below can see whether the trim resets it.
        b->cached_end = bam1_record_end(b);
        const std::string seq = seqOf(b);
        EXPECT_EQ(c.result, bam1_trim(b, c.qs, c.qe, c.kind));
        if (!strcmp(c.want, "unmapped")) {
            EXPECT_TRUE(b->core.flag & BAM_FUNMAP);
            EXPECT_FALSE(b->core.flag & BAM_FPROPER_PAIR);
            EXPECT_EQ(b->core.n_cigar_op, 0);
            // A record that becomes unmapped keeps its position, so it still sorts in the same
            // place, and it keeps its bases even after a hard cut.
            EXPECT_EQ(b->core.pos, 1000);
            EXPECT_EQ(b->core.mapq, 0);
            EXPECT_EQ(b->core.bin, 4681 + (1000 >> 14));
            // Without a CIGAR the record covers one base, so its end is 1000 + 1.
            EXPECT_EQ(b->cached_end, 1001);
            EXPECT_EQ(seqOf(b), seq);
            EXPECT_EQ(tagText(b, "XY"), "keep");
            continue;
        }
        EXPECT_EQ(cigarOf(b), c.want);
        EXPECT_EQ(b->core.pos, 1000 + c.posShift);
        const bool changed = strcmp(c.want, c.cigar) != 0;
        // A cut that leaves the CIGAR as it was changes nothing, so the cached end and NM are not
        // expected to be dropped.
        if (!changed) {
            EXPECT_EQ(seqOf(b), seq);
            continue;
        }
        EXPECT_EQ(b->cached_end, 0);
        EXPECT_EQ(b->core.bin, bam_reg2bin(uint32_t(b->core.pos), uint32_t(bam1_record_end(b))));
        // NM counts differences over the whole alignment, so it no longer holds once aligned bases
        // are cut.
        EXPECT_EQ(bam1_aux_find(b, "NM"), nullptr);
        EXPECT_EQ(tagText(b, "XY"), "keep");
        // Clamps the bounds as the trim does, so that substr gets a range inside the read: 10-99
        // on 30 bases becomes 10-30.
        int qs = c.qs < 0 ? 0 : c.qs, qe = c.qe > len ? len : c.qe;
        if (c.kind == TRIM_HARD) {
            EXPECT_EQ(seqOf(b), seq.substr(size_t(qs), size_t(qe - qs)));
            EXPECT_EQ(tagText(b, "BI"), perBase('A', len).substr(size_t(qs), size_t(qe - qs)));
            EXPECT_EQ(tagText(b, "OQ"), perBase('#', len).substr(size_t(qs), size_t(qe - qs)));
        } else {
            EXPECT_EQ(seqOf(b), seq);
            EXPECT_EQ(tagText(b, "BI"), perBase('A', len));
        }
        EXPECT_EQ(cigar_query_length(b), b->core.l_seq);
    }
}

// A tag with 3 or 0 characters on a 30-base read cannot be cut along with the bases, so it is
// dropped, while BD matches and keeps its 20.
TEST(BamTrim, HardCutDropsPerBaseTagsOfTheWrongLength) {
    RecordPtr r;
    const std::string aux = zTag("BI", "ABC") + zTag("BD", std::string(30, 'D')) + zTag("OQ", "");
    readtest::fillRecord(r.get(), RecordSpec("q", 0, 0, 50, "30M", -1, -1, 0, "", {}, aux));
    ASSERT_TRUE(bam1_trim(r.get(), 5, 25, TRIM_HARD));
    EXPECT_EQ(tagText(r.get(), "BI"), "<none>");
    EXPECT_EQ(tagText(r.get(), "OQ"), "<none>");
    EXPECT_EQ(tagText(r.get(), "BD"), std::string(20, 'D'));
    const char* why = nullptr;
    // Removing and shortening fields must still leave a tag block that parses up to the end of the
    // data.
    EXPECT_TRUE(bam1_aux_check(bam1_aux(r.get()), r.get()->data + r.get()->data_len, &why)) << why;
}

TEST(BamTrim, SoftCutReusesTheBuffer) {
    RecordPtr r;
    readtest::fillRecord(r.get(), RecordSpec("q", 0, 0, 50, "30M", -1, -1, 0, "", {}, "NMC\x01"));
    const uint8_t* before = r.get()->data;
    ASSERT_TRUE(bam1_trim(r.get(), 5, 25, TRIM_SOFT));
    // The CIGAR grows by two words, 8 bytes, and dropping NM frees only 4, so the extra bytes have
    // to fit in the buffer's spare room.
    EXPECT_EQ(r.get()->data, before);
    EXPECT_EQ(cigarOf(r.get()), "5S20M5S");
}

// Every cut of the table written to a BAM file: samtools checks it and decodes
// each record with the CIGAR, position and length we expect.
TEST(BamTrim, SamtoolsReadsTheCutRecords) {
    QV_NEED(bamtest::haveSamtools(), "samtools");
    bamtest::TempDir dir;
    bam_header_t* h = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
    h->n_ref = 1;
    h->ref_name = static_cast<char**>(calloc(1, sizeof(char*)));
    h->ref_len = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
    h->ref_name[0] = strdup("chr1");
    h->ref_len[0] = 100000;
    h->text = strdup("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:100000\n");
    h->l_text = uint32_t(strlen(h->text));
    std::unique_ptr<ReadWriter> w(createReadWriter(dir.file("cut.bam"), nullptr, {}, "BAM"));
    w->open(nullptr, h, 1, 0);
    std::string expected;
    int i = 0;
    for (const TrimCase& c : kCases) {
        RecordPtr r;
        const std::string name = "c" + std::to_string(i++);
        RecordSpec s(name, 0, 0, 1000, c.cigar);
        readtest::fillRecord(r.get(), s);
        const int len = r.get()->core.l_seq;
        readtest::fillRecord(r.get(), RecordSpec(name, 0, 0, 1000, c.cigar, -1, -1, 0, "", {},
                                                 zTag("BD", perBase('0', len)) + "NMC\x01"));
        (void)bam1_trim(r.get(), c.qs, c.qe, c.kind);
        // The trim's return value is ignored on purpose, as records that became unmapped are
        // written too and must be readable.
        ASSERT_EQ(w->write(r.get()), 0);
        const bool unmapped = !strcmp(c.want, "unmapped");
        // SAM positions are 1-based, hence 1001 for a record at 1000. Unmapped records keep it and
        // show * as their CIGAR.
        expected += name + "\t" + (unmapped ? "*" : c.want) + "\t" + std::to_string(1001 + c.posShift) + "\t" +
                    std::to_string(r.get()->core.l_seq) + "\n";
    }
    // The file has to be finished before samtools opens it, and the header is freed only after the
    // writer is done.
    ASSERT_EQ(w->doneBam(), 0);
    bam_header_free(h);
    free(h);
    int st = -1;
    bamtest::run("samtools quickcheck -u '" + dir.file("cut.bam") + "'", &st);
    EXPECT_EQ(st, 0);
    const std::string got = bamtest::run("samtools view '" + dir.file("cut.bam") +
                                         "' | awk -F'\\t' '{print $1\"\\t\"$6\"\\t\"$4\"\\t\"length($10)}'", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(got, expected);
}
