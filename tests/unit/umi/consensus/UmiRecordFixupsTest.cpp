// Consensus record fix-ups: mate fields of a pair (against samtools
// fixmate), soft clips re-judged against the reference, CIGAR text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/consensus/UmiRecordFixups.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamWriter.h"

using namespace readtest;

namespace {

// Owns one BAM record for a test: RecordPtr holds it, fillRecord writes the spec into it, and
// get() only lends the pointer, which is good as long as the Record lives. The functions under
// test edit the record in place.
struct Record {
    RecordPtr r;
    explicit Record(const RecordSpec& s) { fillRecord(r.get(), s); }
    bam1_t* get() { return r.get(); }
};

// Gives a tag as SAM text such as "MQ:i:37", or "-" when the record lacks it, so a missing tag and
// an empty value ("MC:Z:") stay distinct.
std::string aux(const bam1_t* b, const char* tag) {
    const uint8_t* t = bam1_aux_find(b, tag);
    if (!t) return "-";
    char buf[1024];
    // bam1_aux_find points at the type byte, while aux_format wants the start of the field, so the
    // pointer goes back over the two letters of the tag name.
    aux_format(buf, sizeof buf, t - 2);
    return buf;
}

// Builds the raw bytes of an MQ tag with a chosen integer type: one byte for c and C, two for s
// and S, four for the rest. It copies the low bytes of v first, which relies on a little-endian
// host: type 's' with 60 gives "MQs" and then 3C 00.
std::string mqTag(uint8_t type, uint32_t v) {
    std::string a = "MQ";
    a += char(type);
    const int w = type == 'c' || type == 'C' ? 1 : type == 's' || type == 'S' ? 2 : 4;
    a.append(reinterpret_cast<const char*>(&v), size_t(w));
    return a;
}

}  // namespace

TEST(UmiRecordFixups, CigarString) {
    Record a(RecordSpec("a", 0, 0, 10, "3S10M2I4D5M1H"));
    EXPECT_EQ(bam_cigar_string(a.get()), "3S10M2I4D5M1H");
    // A record without CIGAR gives an empty string, not the "*" of SAM text.
    Record b(RecordSpec("b", 4, -1, -1, ""));
    EXPECT_EQ(bam_cigar_string(b.get()), "");
}

TEST(UmiRecordFixups, UnmappedMatePlacedOnItsMate) {
    // The mapped read starts with mate values that must all be replaced: MC 9M, MQ 60 and no mate
    // position. Its mate is unmapped, has no place of its own and wrongly carries 0x20, although
    // this read is forward.
    Record r1(RecordSpec("q", 0x1 | 0x40, 2, 1000, "50M", -1, -1, 0, "", {}, zTag("MC", "9M") + mqTag('C', 60)));
    Record r2(RecordSpec("q", 0x1 | 0x80 | 0x4 | 0x20, -1, -1, "", -1, -1, 0, "ACG", {0, 30, 40}));
    // r1 also carries the mate's bases and qualities.
    bam1_aux_add(r1.get(), "Q2", 'Z', 2, reinterpret_cast<const uint8_t*>("x"));
    // The lengths count the closing NUL. The old values differ in length from the new ones on
    // purpose: Q2 grows from one character to three, R2 stays at three, and MC shrinks from two to
    // none.
    bam1_aux_add(r1.get(), "R2", 'Z', 4, reinterpret_cast<const uint8_t*>("TTT"));
    r2.get()->core.mapq = 37;
    bam1_t* recs[] = {r1.get(), r2.get()};
    fix_pair_mate_fields(recs, 2);
    const bam1_core_t &a = r1.get()->core, &b = r2.get()->core;
    // An unmapped read takes the reference and position of its mapped mate, so that the two sort
    // together; both then point at 2:1000 as their mate position.
    EXPECT_EQ(b.refID, 2);
    EXPECT_EQ(b.pos, 1000);
    EXPECT_EQ(a.next_refID, 2);
    EXPECT_EQ(a.next_pos, 1000);
    EXPECT_EQ(b.next_refID, 2);
    EXPECT_EQ(b.next_pos, 1000);
    EXPECT_TRUE(a.flag & 0x8);
    EXPECT_FALSE(b.flag & 0x8);
    EXPECT_FALSE(b.flag & 0x20);
    EXPECT_EQ(a.tlen, -b.tlen);
    EXPECT_EQ(aux(r1.get(), "MQ"), "MQ:i:37");
    // The text form shows "i" for each integer type, so the stored type byte is looked at
    // directly: the new value 37 went in without changing the type.
    EXPECT_EQ(bam1_aux_find(r1.get(), "MQ")[0], 'C');
    // Qualities are written as characters 33 higher: 0, 30 and 40 become '!' (33), '?' (63) and
    // 'I' (73).
    EXPECT_EQ(aux(r1.get(), "Q2"), "Q2:Z:!?I");
    EXPECT_EQ(aux(r1.get(), "R2"), "R2:Z:ACG");
    // The unmapped mate has no CIGAR, so MC is emptied but the tag itself remains.
    EXPECT_EQ(aux(r1.get(), "MC"), "MC:Z:");
    // No tag is created.
    EXPECT_EQ(aux(r2.get(), "MC"), "-");
}

TEST(UmiRecordFixups, MateQualityTagsByType) {
    const struct {
        std::string tag;
        std::string want;
    } rows[] = {{mqTag('C', 60), "MQ:i:37"}, {mqTag('s', 60), "MQ:i:37"}, {mqTag('I', 60), "MQ:i:37"},
                {zTag("MQ", "60"), "MQ:Z:60"}};
    // Integer tags of one, two and four bytes all take the mate's mapping quality 37; an MQ stored
    // as text is left at "60".
    for (const auto& r : rows) {
        Record r1(RecordSpec("q", 0x1 | 0x40, 0, 100, "10M", -1, -1, 0, "", {}, r.tag));
        Record r2(RecordSpec("q", 0x1 | 0x80 | 0x10, 0, 150, "10M"));
        r2.get()->core.mapq = 37;
        // The second read is passed first: the roles come from the flags, not from the order in
        // the array.
        bam1_t* recs[] = {r2.get(), r1.get()};
        fix_pair_mate_fields(recs, 2);
        EXPECT_EQ(aux(r1.get(), "MQ"), r.want);
        // The length runs between the outer ends: the forward read starts at 100, the reverse one
        // covers 150 to 160, so it is 160 - 100 = 60, positive for the left read and negative for
        // the right.
        EXPECT_EQ(r1.get()->core.tlen, 60);
        EXPECT_EQ(r2.get()->core.tlen, -60);
        EXPECT_TRUE(r1.get()->core.flag & 0x20);
    }
    // Without a primary second record nothing changes.
    Record a(RecordSpec("q", 0x1 | 0x40, 0, 100, "10M"));
    // Flag 0x100 makes this second read a secondary alignment, which does not count as the mate,
    // so the first read keeps its mate position of -1.
    Record s(RecordSpec("q", 0x1 | 0x80 | 0x100, 0, 150, "10M"));
    bam1_t* recs[] = {a.get(), s.get()};
    fix_pair_mate_fields(recs, 2);
    EXPECT_EQ(a.get()->core.next_pos, -1);
}

TEST(UmiRecordFixups, MateFieldsAgreeWithSamtoolsFixmate) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    testutil::TempDir dir("fixmate");
    // Positions in SAM text are one-based, so 1001 is stored as 1000. The mate fields of q1 and q2
    // are wrong on purpose. The deletion in q2 has to count towards the template length: 20M3D10M
    // covers 33 bases, so the pair runs from 3000 to 3133. In q3 the second read is unmapped and
    // has no position.
    const std::string sam =
        "@HD\tVN:1.6\tSO:queryname\n@SQ\tSN:chr1\tLN:10000\n@SQ\tSN:chr2\tLN:10000\n"
        "q1\t65\tchr1\t1001\t60\t50M\tchr2\t5\t0\t*\t*\tMC:Z:10M\tMQ:i:3\n"
        "q1\t145\tchr1\t1201\t37\t5S45M\tchr1\t1\t0\t*\t*\tMQ:i:60\tMC:Z:3M\n"
        "q2\t97\tchr1\t3001\t20\t30M\tchr1\t3001\t7\t*\t*\tMC:Z:30M\n"
        "q2\t145\tchr1\t3101\t40\t20M3D10M\tchr1\t1\t0\t*\t*\tMC:Z:1M\n"
        "q3\t73\tchr2\t2001\t50\t40M\t*\t0\t0\t*\t*\n"
        "q3\t133\t*\t0\t0\t*\t*\t0\t0\t*\t*\n";
    dir.write("in.sam", sam);
    const std::string d = dir.path();
    ASSERT_EQ(system(("samtools view -b -o '" + d + "/in.bam' '" + d + "/in.sam'").c_str()), 0);
    std::unique_ptr<BAMHandle> h = openBamFile((d + "/in.bam").c_str(), nullptr, 0);
    ASSERT_NE(h->header(), nullptr);
    std::vector<bam1_t*> recs;
    bam1_t* next = bam1_init();
    // Each record is read into a fresh bam1_t that recs then owns, and the step of the loop makes
    // the next one. The loop ends on a read error as well as at the end of the file; the count of
    // six below tells the two apart.
    for (; h->bam_read1(next) > 0; next = bam1_init()) recs.push_back(next);
    bam1_destroy(next);  // the record the end of the file left empty
    ASSERT_EQ(recs.size(), 6u);
    // Both reads of a name lie next to each other in the input, so &recs[i] serves as an array of
    // two records.
    for (size_t i = 0; i < recs.size(); i += 2) fix_pair_mate_fields(&recs[i], 2);
    {
        // The block makes sure that the writer is finished and destroyed before samtools opens the
        // file.
        std::unique_ptr<ReadWriter> w(createReadWriter(d + "/ours.bam", nullptr, WriterOptions(), "bam"));
        w->open(nullptr, h->header(), 1, 0);
        for (bam1_t* b : recs) ASSERT_EQ(w->write(b), 0);
        ASSERT_EQ(w->doneBam(), 0);
    }
    for (bam1_t* b : recs) bam1_destroy(b);
    EXPECT_EQ(system(("samtools quickcheck '" + d + "/ours.bam'").c_str()), 0);
    const auto ours = testutil::lines(testutil::runOutput("samtools view '" + d + "/ours.bam'"));
    // fixmate starts from the untouched input, not from our output. It adds tags that our function
    // never creates, so the tag check below starts from our fields and looks for each in its
    // output.
    const auto theirs = testutil::lines(testutil::runOutput("samtools fixmate -m '" + d + "/in.bam' - | samtools view -"));
    ASSERT_EQ(ours.size(), 6u);
    ASSERT_EQ(theirs.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(theirs[i] + "\nours: " + ours[i]);
        auto fields = [](const std::string& line) {
            std::vector<std::string> f;
            std::stringstream ss(line);
            for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
            return f;
        };
        const auto a = fields(ours[i]), b = fields(theirs[i]);
        // FLAG, RNAME, POS, RNEXT, PNEXT, TLEN.
        for (size_t k : {1, 2, 3, 6, 7, 8}) EXPECT_EQ(a[k], b[k]) << "column " << k + 1;
        // MC and MQ where our record carries them and the mate is mapped.
        for (size_t k = 11; k < a.size(); ++k) {
            const std::string tag = a[k].substr(0, 2);
            if ((tag != "MC" && tag != "MQ") || (std::stoi(a[1]) & 0x8)) continue;
            bool found = false;
            // Tags may come in another order in the two outputs, so they are matched by name.
            for (size_t j = 11; j < b.size(); ++j)
                if (b[j].substr(0, 2) == tag) {
                    found = true;
                    // Skips five characters, as in "MQ:i:", to compare the bare values.
                    EXPECT_EQ(a[k].substr(3 + 2), b[j].substr(3 + 2)) << tag;
                }
            EXPECT_TRUE(found) << tag;
        }
    }
}

namespace {

// Reference bases from 1000.
const std::string kRef = "ACGTTGCAACGGTCAAGTCCAGTTAACGGATCCTAGGCATTGCAAGTCTCGATCAGGTACCATGG";
// Takes a zero-based genome position: refAt(1003, 20) is kRef.substr(3, 20). A start below 1000
// would wrap around in size_t and make substr throw.
std::string refAt(int from, int len) { return kRef.substr(size_t(from - 1000), size_t(len)); }
// Makes a sequence that mismatches at each base: A turns into C, and anything else into A.
std::string flipAll(std::string s) {
    for (char& c : s) c = c == 'A' ? 'C' : 'A';
    return s;
}

}  // namespace

TEST(UmiRecordFixups, PolishSoftClips) {
    // With minClip 10 a clip of 5 bases becomes aligned even where its bases mismatch, while a
    // clip of 10 stays although they match. With minClip 0 only the bases decide. In "trailing
    // mismatches clipped" the read matches 19 bases, then has 3 mismatches and 2 matches: the last
    // two do not save the end, so 22M2S becomes 19M5S.
    const struct {
        const char* what;
        int pos;
        const char* cigar;
        std::string seq;
        int minClip;
        bool changed;
        const char* want;
        int wantPos;
    } rows[] = {
        {"matching clip becomes aligned", 1003, "3S20M", refAt(1000, 23), 0, true, "23M", 1000},
        {"no clip, already simple", 1000, "20M", flipAll(refAt(1000, 2)) + refAt(1002, 18), 0, false, "20M", 1000},
        {"short clip dropped", 1005, "5S15M", flipAll(refAt(1000, 5)) + refAt(1005, 15), 10, true, "20M", 1000},
        {"mismatching first base clipped", 1010, "10S20M", refAt(1000, 10) + flipAll(refAt(1010, 1)) + refAt(1011, 19),
         10, true, "11S19M", 1011},
        {"leading deletion dropped", 1000, "2D20M", refAt(1002, 20), 0, true, "20M", 1002},
        {"trailing clip of matching bases", 1000, "20M4S", refAt(1000, 24), 0, true, "24M", 1000},
        {"trailing mismatches clipped", 1000, "22M2S",
         refAt(1000, 19) + flipAll(refAt(1019, 3)) + refAt(1022, 2), 0, true, "19M5S", 1000},
        {"= and X merged", 1000, "10=2X8=", refAt(1000, 20), 0, true, "20M", 1000},
        {"clip beside a deletion stays", 1005, "3S2D15M", flipAll(refAt(1000, 3)) + refAt(1007, 15), 10, false,
         "3S2D15M", 1005},
        {"never below position 0", 2, "5S15M", std::string(20, 'A'), 10, false, "5S15M", 2},
        {"clips only", 1000, "4S", std::string(4, 'A'), 10, false, "4S", 1000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Record rec(RecordSpec("p", 0, 0, r.pos, r.cigar, -1, -1, 0, r.seq));
        // The reference passed in covers only [1000, 1000 + kRef.size()), and the return value
        // must tell whether the record was altered.
        EXPECT_EQ(polish_soft_clips(rec.get(), kRef.data(), 1000, 1000 + int(kRef.size()), r.minClip), r.changed);
        EXPECT_EQ(bam_cigar_string(rec.get()), r.want);
        EXPECT_EQ(rec.get()->core.pos, r.wantPos);
        if (r.changed) {
            const int32_t end = bam1_ref_end(rec.get(), bam1_cigar(rec.get()));
            // The cached end and the bin derive from position and CIGAR, so both must follow a
            // change: 23M at 1000 ends at 1023. The end is at least one past the position, which
            // keeps the interval given to bam_reg2bin from being empty.
            EXPECT_EQ(rec.get()->cached_end, std::max(end, rec.get()->core.pos + 1));
            EXPECT_EQ(rec.get()->core.bin, bam_reg2bin(rec.get()->core.pos, rec.get()->cached_end));
        }
    }
}

namespace {

// Body of a death test child, which never returns. _exit skips the flushing of stdio and the exit
// handlers, hence the explicit fflush before it.
void polishOne(const char* cigar, int pos, const std::string& seq) {
    Record rec(RecordSpec("dbg", 0, 0, pos, cigar, -1, -1, 0, seq));
    polish_soft_clips(rec.get(), kRef.data(), 1000, 1000 + int(kRef.size()), 0);
    fflush(stderr);
    _exit(0);
}

}  // namespace

// The switch is read once per process: each case in a process of its own.
TEST(UmiRecordFixups, DebugPolishSc) {
    // The "threadsafe" style starts the test program anew for each EXPECT_EXIT. A merely forked
    // child would inherit a switch that the parent had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("debug_polish_sc", "1", 1);
    // The printed position is one-based, 1004 for 1003 and 1001 after the update. The anchors ^
    // and $ make the pattern cover the whole output, so extra lines fail too.
    EXPECT_EXIT(polishOne("3S5M", 1003, refAt(1000, 8)), testing::ExitedWithCode(0),
                "^dbg 0 1004 3S5M\n    ~~~\\*\\*\\*\\*\\*\nSEQ ACGTTGCA\nREF ACGTTGCA\n"
                "dbg 0 1001 8M \\(updated\\)\n\n$");
    // An unchanged record prints nothing.
    EXPECT_EXIT(polishOne("8M", 1000, refAt(1000, 8)), testing::ExitedWithCode(0), "^$");
    unsetenv("debug_polish_sc");
    // The same record as in the first case is changed again, so the silence here comes from the
    // missing variable and not from an unchanged record.
    EXPECT_EXIT(polishOne("3S5M", 1003, refAt(1000, 8)), testing::ExitedWithCode(0), "^$");
}

TEST(UmiRecordFixups, AlignmentRows) {
    const std::vector<uint32_t> c = parseCigar("2S3M1I2D2M");
    char out[64];
    // The row has one column per clipped, aligned or deleted base and none for an insertion: 2 + 3
    // + 2 + 2 = 9 for 2S3M1I2D2M. The result is that length without the closing NUL.
    EXPECT_EQ(format_alignment_row(out, sizeof out, c.data(), int(c.size()), "ggACGTCA", true), 9);
    EXPECT_STREQ(out, "~~***--**");
    format_alignment_row(out, sizeof out, c.data(), int(c.size()), "ggACGTCA", false);
    // The inserted T has no column, and the two deleted bases show as dashes, so the row lines up
    // with the reference.
    EXPECT_STREQ(out, "ggACG--CA");
}
