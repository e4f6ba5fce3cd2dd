// Editable and haplotype reads written through our BAM writer and read back
// by samtools; the complement table and the read texts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HapTestUtil.h"
#include "algo/hybrid/haputil/HybridRead.h"
#include "base/Exception.h"
#include "readdata/bam/BamWriter.h"

using haptest::BamReads;
using haptest::testdata;
using testutil::TempDir;

namespace {

bool haveSamtools() { return testutil::haveTool("samtools"); }

// Keeps empty fields and returns one more part than there are separators, so column numbers stay
// fixed even when a column is empty. An empty line gives one empty part.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// samtools' view of a file: name -> columns.
std::map<std::string, std::vector<std::string>> samtoolsView(const std::string& path) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& l : testutil::lines(testutil::runOutput("samtools view '" + path + "'"))) {
        std::vector<std::string> cols = split(l, '\t');
        // Keyed by read name, so a second record with the same name would replace the first; the
        // map's size counts distinct names, not records.
        out[cols[0]] = cols;
    }
    return out;
}

// A SAM line has 11 fixed columns before its optional tags, so cols must hold at least 11 entries.
// The tags keep their order in the file.
std::vector<std::string> tags(const std::vector<std::string>& cols) {
    return std::vector<std::string>(cols.begin() + 11, cols.end());
}

// Compares the first three characters with the tag and its colon, so `tag` must be two characters
// long.
int countTag(const std::vector<std::string>& cols, const std::string& tag) {
    int n = 0;
    for (const std::string& t : tags(cols)) n += t.compare(0, 3, tag + ":") == 0;
    return n;
}

// Written out separately from hybridComplement so that the expected sequences do not come from the
// code being tested. Everything but upper-case A, C, G and T becomes N.
std::string revcomp(const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : 'N';
    return out;
}

// Writes the records into a BAM with the fixture's header.
void writeBam(const std::string& path, BamReads& in, const std::vector<const Read*>& reads) {
    std::unique_ptr<ReadWriter> w(createReadWriter(path, nullptr, WriterOptions(), "bam"));
    // The contig ids held by the reads index into this header, so 0 and 1 are written as the
    // fixture's chr1 and chr2.
    w->open(nullptr, in.handle->header(), 1, 0);
    // One record is reused for all reads, so toBam must overwrite whatever the previous read left
    // in it.
    bam1_t* b = bam1_init();
    for (const Read* r : reads) {
        r->toBam(b);
        ASSERT_EQ(w->write(b), 0);
    }
    bam1_destroy(b);
    ASSERT_EQ(w->doneBam(), 0);
}

}  // namespace

TEST(HybridRead, ComplementOfEveryByte) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        char want = 'N';
        switch (b) {
            case 'A': case 'a': want = 'T'; break;
            case 'C': case 'c': want = 'G'; break;
            case 'G': case 'g': want = 'C'; break;
            case 'T': case 't': want = 'A'; break;
            default: break;
        }
        EXPECT_EQ(hybridComplement(uint8_t(b)), want) << b;
    }
    EXPECT_EQ(hybridBaseCode('D'), 5);
    EXPECT_EQ(hybridBaseCode('n'), 4);
    EXPECT_EQ(hybridBaseCode('X'), 78);
}

TEST(HybridRead, ReverseComplementTurnsBasesAndQualities) {
    BamReads in(testdata("haputil_records.bam"));
    ClonedRead cr(in.byName("plain"));
    // Five different qualities and an N at one end make a missing reversal visible. ACGT alone
    // would not, since it is its own reverse complement.
    cr.bases.assign({'A', 'C', 'G', 'T', 'N'});
    cr.quals.assign({10, 20, 30, 40, 50});
    cr.reverseComplement();
    EXPECT_EQ(std::string(cr.bases.begin(), cr.bases.end()), "NACGT");
    EXPECT_EQ(cr.quals, (std::vector<char>{50, 40, 30, 20, 10}));
    // Lower-case bases come back in upper case.
    cr.bases.assign({'a', 'c', 'g', 't'});
    cr.reverseComplement();
    EXPECT_EQ(std::string(cr.bases.begin(), cr.bases.end()), "ACGT");
    // 0x10 is the SAM flag for the reverse strand. A caller that turns a read has to change it
    // with setReverse as well.
    EXPECT_EQ(cr.flag & 0x10, 0);  // flags are the caller's business
}

TEST(HybridRead, DescribeLevelsAndNames) {
    BamReads in(testdata("haputil_records.bam"));
    ClonedRead cr(in.byName("plain"));
    // Each level extends the previous text; 3 adds nothing to 2, and levels from 5 up equal 4. The
    // interval is zero-based and half-open (100-150), while the ORG part counts from 1, so the
    // same start shows as 101.
    const std::string l0 = "plain", l1 = l0 + " chr1:100-150", l2 = l1 + ",+,50M", l4 = l2 + ",ORG:chr1,101,+,50M,37,0;";
    const std::string want[10] = {l0, l1, l2, l2, l4, l4, l4, l4, l4, l4};
    for (int level = 0; level < 10; ++level) EXPECT_EQ(cr.describe(level), want[level]) << level;
    ClonedRead rev(in.byName("rev"));
    // The soft clip uses no reference bases: 10S40M from 150 ends at 190, not 200.
    EXPECT_EQ(rev.describe(9), "rev chr1:150-190,-,10S40M,ORG:chr1,151,-,10S40M,37,0;");

    Interval itv("chr1", 999, 2000);
    // The window 999 to 2000 is half-open, so the haplotype needs 2000 - 999 = 1001 bases. The
    // name shows the zero-based start unchanged, followed by the number passed in.
    std::string seq(1001, 'A');
    Cigar cig("1001M");
    SeqRead sr(itv, 0, seq, cig, 3, nullptr);
    EXPECT_STREQ(sr.qname, "HAP_chr1:999-2000_3");
    EXPECT_EQ(sr.pos, 999u);
    EXPECT_EQ(sr.end, 2000u);
    EXPECT_EQ(hapReadName(itv, 3), "HAP_chr1:999-2000_3");
}

TEST(HybridRead, WrittenRecordsAsSamtoolsSeesThem) {
    QV_NEED(haveSamtools(), "samtools");
    BamReads in(testdata("haputil_records.bam"));
    TempDir dir;
    const auto input = samtoolsView(testdata("haputil_records.bam"));

    // Moved to another contig with a new CIGAR and mate; XR asked for.
    ClonedRead moved(in.byName("plain"));
    // Contig ids and positions are zero-based: contig 1 at 10 is seen by samtools as chr2 at 11,
    // and mate position 500 as 501. The new CIGAR still uses 50 read bases, as the 10 deleted ones
    // take none.
    moved.setAlignment(1, 10, 60, Cigar("20M10D30M"), 0, 500);
    moved.writeOrgAlign = true;
    // Flipped to the other strand.
    ClonedRead flipped(in.byName("rev"));
    flipped.reverseComplement();
    // reverseComplement leaves the flags alone, so both strand bits are cleared here; the record
    // is then expected with flag 1, paired and nothing else.
    flipped.setReverse(false);
    flipped.setMateReverse(false);
    // An input XR is replaced, once, however often the read is written.
    ClonedRead hasxr(in.byName("hasxr"));
    hasxr.writeOrgAlign = true;
    // The insertion and deletion qualities turn with the bases.
    ClonedRead bibd(in.byName("bibd"));
    // No setReverse follows, so the expected flag stays 0 although bases, qualities, BI and BD are
    // all turned.
    bibd.reverseComplement();
    // Haplotype reads, with and without a read group.
    Interval itv("chr1", 100, 150);
    const std::string hapSeq = "ACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAAC";
    Cigar hapCig("50M");
    // No qualities are passed here, and the record is expected with 60 for every base. The next
    // read brings its own 20s, which samtools prints as '5' (20 + 33 = 53).
    SeqRead withRg(itv, 0, hapSeq, hapCig, 7, in.byName("plain")->rg);
    std::vector<char> q(50, 20);
    SeqRead noRg(Interval("chr2", 5, 55), 1, hapSeq, hapCig, q, std::string("named_hap"), nullptr);

    // Converts the same read twice before writeBam converts it a third time; an XR added on each
    // call would show up as extra tags in the output.
    bam1_t* twice = bam1_init();
    hasxr.toBam(twice);
    hasxr.toBam(twice);
    bam1_destroy(twice);

    const std::string out = dir.file("out.bam");
    writeBam(out, in, {&moved, &flipped, &hasxr, &bibd, &withRg, &noRg});
    EXPECT_EQ(system(("samtools quickcheck '" + out + "'").c_str()), 0);
    auto got = samtoolsView(out);
    // The six names differ, so six map entries mean that no record was lost.
    ASSERT_EQ(got.size(), 6u);

    struct Case {
        const char* name;
        std::string flag, rname, pos, cigar, rnext, pnext, seq, qual;
        std::vector<std::string> tags;
    };
    const auto& plain = input.at("plain");
    const auto& rev = input.at("rev");
    const auto& xr = input.at("hasxr");
    const auto& bd = input.at("bibd");
    // The expected values are built from the input as samtools prints it: qualities reversed as
    // text, and BI and BD without their five-character "BI:Z:" or "BD:Z:" prefix.
    std::string revQual(rev[10].rbegin(), rev[10].rend()), bdQual(bd[10].rbegin(), bd[10].rend());
    std::string bi = bd[11].substr(5), bdd = bd[12].substr(5);
    const Case cases[] = {
        {"plain", "0", "chr2", "11", "20M10D30M", "chr1", "501", plain[9], plain[10],
         {plain[11], plain[12], plain[13], "XR:Z:chr1,101,+,50M,37,0;"}},
        {"rev", "1", "chr1", "151", "10S40M", "chr2", "301", revcomp(rev[9]), revQual, tags(rev)},
        {"hasxr", "0", "chr1", "201", "20M2I28M", "*", "0", xr[9], xr[10],
         {"XR:Z:chr1,201,+,20M2I28M,37,0;", xr[12], xr[13]}},
        {"bibd", "0", "chr2", "51", "50M", "*", "0", revcomp(bd[9]), bdQual,
         {"BI:Z:" + std::string(bi.rbegin(), bi.rend()), "BD:Z:" + std::string(bdd.rbegin(), bdd.rend()), bd[13]}},
        {"HAP_chr1:100-150_7", "0", "chr1", "101", "50M", "*", "0", hapSeq, std::string(50, char(60 + 33)), {"RG:Z:rg1"}},
        {"named_hap", "0", "chr2", "6", "50M", "*", "0", hapSeq, std::string(50, '5'), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(got.count(c.name));
        const auto& cols = got.at(c.name);
        EXPECT_EQ(cols[1], c.flag);
        EXPECT_EQ(cols[2], c.rname);
        EXPECT_EQ(cols[3], c.pos);
        EXPECT_EQ(cols[5], c.cigar);
        // samtools prints "=" for a mate on the read's own contig, while the table gives contig
        // names.
        EXPECT_EQ(cols[6], c.rnext == c.rname ? "=" : c.rnext);
        EXPECT_EQ(cols[7], c.pnext);
        EXPECT_EQ(cols[9], c.seq);
        EXPECT_EQ(cols[10], c.qual);
        // The order of the tags counts as well. For "plain" the XR comes after the input tags,
        // while for "hasxr" it is expected first, with the input's first tag gone.
        EXPECT_EQ(tags(cols), c.tags);
        EXPECT_LE(countTag(cols, "XR"), 1);
    }
}

TEST(HybridRead, OverlongNamesAreRefused) {
    BamReads in(testdata("haputil_records.bam"));
    bam1_t* b = bam1_init();
    // BAM keeps the name length, with its closing zero byte, in one byte. A name of 254 gives 255
    // and just fits; 255 would need 256.
    for (size_t n : {254u, 255u, 300u}) {
        ClonedRead cr(in.byName("plain"));
        cr.name.assign(n, 'x');
        // qname points into name's buffer, which assign may have reallocated, so it must be set
        // again after the name changes.
        cr.qname = cr.name.c_str();
        if (n < 255) {
            EXPECT_NO_THROW(cr.toBam(b));
            EXPECT_EQ(b->core.l_read_name, n + 1);
        } else {
            try {
                cr.toBam(b);
                ADD_FAILURE() << "no error for a name of " << n;
            } catch (const InvalidArgument& e) {
                // The message has to contain the full name, so that the read can be found from the
                // error.
                EXPECT_NE(std::string(e.what()).find(cr.name), std::string::npos);
            }
        }
    }
    std::string seq(10, 'A');
    Cigar cig("10M");
    // The constructor accepts the 260-character name; the error comes when the record is built. A
    // quality count that differs from the bases, 9 for 10 below, is refused by the constructor
    // itself.
    SeqRead sr(Interval("chr1", 0, 10), 0, seq, cig, std::vector<char>(10, 30), std::string(260, 'y'), nullptr);
    EXPECT_THROW(sr.toBam(b), InvalidArgument);
    EXPECT_THROW(SeqRead(Interval("chr1", 0, 10), 0, seq, cig, std::vector<char>(9, 30), 1, nullptr),
                 InvalidArgument);
    bam1_destroy(b);
}
