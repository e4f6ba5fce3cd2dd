// The structural-variant VCF lines and headers, byte for byte, and the SV
// type lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "algo/DIze/junction/SvTypes.h"
#include "algo/DIze/junction/SvVcfWriter.h"
#include "readdata/genome/FAHandle.h"

using testutil::fileText;

namespace {

// The part of the header shared by all the cases in HeadersByteForByte, which differ only in the
// ALT lines and the column line appended to it. The text is compared whole, so the order of the
// lines matters as much as their wording.
const char kInfoLines[] =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";

// One breakend pair as text, for a sink with or without the normal column.
std::string breakendText(bool two, bool firstAfter, bool secondBefore, double score, double threshold,
                         int support1, int depth1, unsigned* counter) {
    // The pair always joins chr1:100 (reference base T, extra base A) to chr2:500 (reference base
    // C, extra base G). The second end has fixed support 7 and depth 9, so its AD column reads 2,7
    // in the expected lines that spell it out.
    return fileText([&](FILE* f) {
        writeBreakendPair(SvVcfSink{f, two}, firstAfter, secondBefore, "A", "G", "chr1", "chr2", 100, score,
                          threshold, 500, 'T', 'C', support1, depth1, 7, 9, counter);
    });
}

}  // namespace

TEST(SvVcfWriter, HeadersByteForByte) {
    // Modes 1 and 2 expect the same four ALT lines, while mode 0 expects BND and INS alone. An
    // empty normal name drops the last column together with its tab.
    const struct {
        int synMode;
        const char *tumor, *normal, *tail;
    } cases[] = {
        {1, "T", "N",
         "##ALT=<ID=INV,Description=\"Inversion\">\n##ALT=<ID=DUP,Description=\"Duplication\">\n"
         "##ALT=<ID=DEL,Description=\"Deletion\">\n##ALT=<ID=INS,Description=\"Insertion\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n"},
        {2, "T", "",
         "##ALT=<ID=INV,Description=\"Inversion\">\n##ALT=<ID=DUP,Description=\"Duplication\">\n"
         "##ALT=<ID=DEL,Description=\"Deletion\">\n##ALT=<ID=INS,Description=\"Insertion\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\n"},
        {0, "tumor1", "normal1",
         "##ALT=<ID=BND,Description=\"Breakend\">\n##ALT=<ID=INS,Description=\"Insertion\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ttumor1\tnormal1\n"},
        // The tumour column is written even with an empty name.
        {0, "", "",
         "##ALT=<ID=BND,Description=\"Breakend\">\n##ALT=<ID=INS,Description=\"Insertion\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(svVcfHeaderText(c.synMode, c.tumor, c.normal), std::string(kInfoLines) + c.tail)
            << c.synMode << " " << c.tumor << "/" << c.normal;
}

TEST(SvVcfWriter, QualityAndFilter) {
    // The filter is decided on the rounded quality, not the raw score: 19.5 becomes 20 and passes
    // a threshold of 20, while 19.4 becomes 19 and gets q20. The label rounds the threshold too,
    // so 29.5 gives q30. A score of -0.7 comes out as 0, which fits adding a half and truncating
    // (-0.2 to 0) rather than rounding to the nearest integer, which would give -1.
    const struct {
        double score, threshold;
        int qual;
        const char* filter;
    } cases[] = {{19.5, 20, 20, "PASS"}, {19.4, 20, 19, "q20"}, {29, 30, 29, "q30"}, {30, 30, 30, "PASS"},
                 {30, 29.5, 30, "PASS"}, {29.4, 29.5, 29, "q30"}, {-0.7, 0, 0, "PASS"}};
    for (const auto& c : cases) {
        const SvQualFilter r = svQualFilter(c.score, c.threshold);
        EXPECT_EQ(r.qual, c.qual) << c.score;
        EXPECT_STREQ(r.filter, c.filter) << c.score << " " << c.threshold;
    }
}

TEST(SvVcfWriter, BreakendPairLines) {
    // The counter supplies the number in the bnd_ ids and is shared by both calls below. A pair
    // takes two numbers, one per line, and each line names the other as its MATEID, so the second
    // pair starts at 8. REF depth is depth minus support: 10 - 3 gives 7,3.
    unsigned counter = 6;
    // The example pair: first record 'L' (after), second 'L' (not before).
    EXPECT_EQ(breakendText(false, true, false, 19.4, 20, 3, 10, &counter),
              "chr1\t100\tbnd_6\tT\t[chr2:500[AT\t19\tq20\tSVTYPE=BND;MATEID=bnd_7;SOMATIC\tGT:AD\t./.:7,3\n"
              "chr2\t500\tbnd_7\tC\t[chr1:100[GC\t19\tq20\tSVTYPE=BND;MATEID=bnd_6;SOMATIC\tGT:AD\t./.:2,7\n");
    EXPECT_EQ(counter, 8u);
    // Support above depth: REF depth 0; two sample columns.
    EXPECT_EQ(breakendText(true, false, true, 19.5, 20, 12, 10, &counter),
              "chr1\t100\tbnd_8\tT\tTA]chr2:500]\t20\tPASS\tSVTYPE=BND;MATEID=bnd_9;SOMATIC\tGT:AD\t./.:0,12\t./.:.\n"
              "chr2\t500\tbnd_9\tC\tCG]chr1:100]\t20\tPASS\tSVTYPE=BND;MATEID=bnd_8;SOMATIC\tGT:AD\t./.:2,7\t./.:.\n");
    EXPECT_EQ(counter, 10u);
}

TEST(SvVcfWriter, BreakendAltForms) {
    // ALT of line 1 and line 2 for each pair of flags: t[p[ pairs with ]p]t
    // for a deletion-like pair (an 'R' record left of an 'L' one).
    const struct {
        bool firstAfter, secondBefore;
        const char *alt1, *alt2;
    } cases[] = {{true, false, "[chr2:500[AT", "[chr1:100[GC"},
                 {true, true, "]chr2:500]AT", "CG[chr1:100["},
                 {false, false, "TA[chr2:500[", "]chr1:100]GC"},
                 {false, true, "TA]chr2:500]", "CG]chr1:100]"}};
    for (const auto& c : cases) {
        unsigned counter = 0;
        const std::vector<std::string> lines = testutil::lines(breakendText(false, c.firstAfter, c.secondBefore, 40, 20, 1, 2, &counter));
        // Fatal on purpose: both elements are indexed below, so a wrong line count has to stop the
        // test here.
        ASSERT_EQ(lines.size(), 2u);
        // Cuts out the ALT column, the fifth, by stepping past four tabs and taking the text up to
        // the next one.
        auto alt = [](const std::string& l) {
            size_t p = 0;
            for (int i = 0; i < 4; ++i) p = l.find('\t', p) + 1;
            return l.substr(p, l.find('\t', p) - p);
        };
        EXPECT_EQ(alt(lines[0]), c.alt1) << c.firstAfter << c.secondBefore;
        EXPECT_EQ(alt(lines[1]), c.alt2) << c.firstAfter << c.secondBefore;
    }
}

TEST(SvVcfWriter, InsertionLines) {
    // Carried across the cases, so their order fixes the ids ins_0 and ins_1. Unlike a breakend
    // pair, an insertion uses one number.
    int insId = 0;
    // AD adds up both sides before subtracting. In the first case support is 8 + 20 = 28 and depth
    // 10 + 12 = 22, so REF is held at 0; clamping each side by itself would have left 2. In the
    // second, 22 - 5 gives 17,5.
    const struct {
        bool two;
        double quality;
        int s1, d1, s2, d2;
        const char* line;
    } cases[] = {
        {false, 29, 8, 10, 20, 12, "chr3\t77\tins_0\tG\t<INS>\t29\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,28\n"},
        {true, 30, 3, 10, 2, 12, "chr3\t77\tins_1\tG\t<INS>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:17,5\t./.:.\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fileText([&](FILE* f) {
                      writeInsertion(SvVcfSink{f, c.two}, "chr3", 77, 'G', c.s1, c.d1, c.s2, c.d2, c.quality, 30.0,
                                     &insId);
                  }),
                  c.line);
    EXPECT_EQ(insId, 2);
}

TEST(SvVcfWriter, ImpreciseLines) {
    // The ID column of these records is a dot, so the counter shows only in the return value,
    // which is its value after the increment: 5, then 6.
    int svCount = 4;
    EXPECT_EQ(fileText([&](FILE* f) {
                  // The positions are given in descending order and come out sorted: POS is the
                  // smaller, 900, END is the larger plus one, 1001, and SVLEN is their difference,
                  // 101. The mate contig "=" counts as the same contig, just as the repeated name
                  // does in the next call.
                  EXPECT_EQ(writeImpreciseRecord(SvVcfSink{f, false}, "DEL", "chr1", 1000, 900, &svCount, 'A', true, "="), 5);
                  EXPECT_EQ(writeImpreciseRecord(SvVcfSink{f, true}, "INV", "chr1", 10, 20, &svCount, 'C', true, "chr1"), 6);
              }),
              "chr1\t900\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=101;SOMATIC;CIEND=-100,100;"
              "END=1001\tGT\t./.\n"
              "chr1\t10\t.\tC\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=11;SOMATIC;CIEND=-100,100;"
              "END=21\tGT\t./.\t./.\n");
    // Another contig: nothing in the file, the line on standard error when
    // asked, and the counter moves either way.
    for (bool report : {true, false}) {
        // Capture starts anew in each round and ends when the text is fetched, so the silent round
        // can't see the line reported by the one before it.
        testing::internal::CaptureStderr();
        const std::string text = fileText([&](FILE* f) {
            writeImpreciseRecord(SvVcfSink{f, false}, "DUP", "chr1", 50, 60, &svCount, 'G', report, "chr2");
        });
        EXPECT_EQ(text, "");
        // The reported line carries the mate contig as an extra second column, which the records
        // written to the file don't have.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  report ? "chr1\tchr2\t50\t.\tG\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=11;"
                           "SOMATIC;CIEND=-100,100;END=61\tGT\t./.\n"
                         : "");
    }
    // Started at 4; two records written and two kept out of the file bring it to 8.
    EXPECT_EQ(svCount, 8);
}

TEST(SvVcfWriter, CandidateBatchWriters) {
    // Sets just the fields these tests vary; the rest keep the defaults of RealignCandidate.
    auto cand = [](int pos1, int pos2, int shift1, int dir, char ref) {
        RealignCandidate c;
        c.contig = "chr2";
        c.pos1 = pos1;
        c.pos2 = pos2;
        c.shift1 = shift1;
        c.dir = dir;
        c.refBase = ref;
        return c;
    };
    // Inversions: length |max + 1 - min| within [50, 1000].
    const std::vector<RealignCandidate> inv = {cand(300, 200, 0, 0, 'A'), cand(100, 148, 0, 0, 'C'),
                                               cand(100, 149, 0, 0, 'G'), cand(5000, 10, 0, 0, 'T')};
    // The four lengths are 101, 49, 50 and 4991, so the first and third are written and 50 shows
    // that the lower bound is inclusive. The first candidate has pos1 above pos2 and is still
    // written from 200.
    int svCount = 0;
    EXPECT_EQ(fileText([&](FILE* f) { writeImpreciseCandidates(inv, SvVcfSink{f, false}, "INV", &svCount, 50, 1000, true); }),
              "chr2\t200\t.\tA\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=101;SOMATIC;"
              "CIEND=-100,100;END=301\tGT\t./.\n"
              "chr2\t100\t.\tG\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=50;SOMATIC;"
              "CIEND=-100,100;END=150\tGT\t./.\n");
    // Candidates outside the size range don't move the counter.
    EXPECT_EQ(svCount, 2);
    // Realigned: e = pos1, o = pos2 for dir 1 (else swapped); f = o - shift1 + 1.
    const std::vector<RealignCandidate> dd = {
        cand(1000, 1300, 50, 1, 'A'),   // e 1000 < o 1300: DEL, f 1251, from 1000 to 1250
        cand(1300, 1000, 50, -1, 'C'),  // e 1000, o 1300: DEL again
        cand(2000, 1500, 20, 1, 'G'),   // e 2000 >= o 1500: DUP, f 1481
        cand(100, 120, 0, 1, 'T'),      // |121 - 100| = 21 < 50: dropped
    };
    // Reset because the inversions above left it at 2. For the deletions, END 1251 is one past the
    // last position, 1250. For the duplication the record runs from f = 1500 - 20 + 1 = 1481 to
    // END 2000, which gives SVLEN 519.
    svCount = 0;
    EXPECT_EQ(fileText([&](FILE* f) { writeRealignedCandidates(dd, SvVcfSink{f, false}, &svCount, 50, 1000); }),
              "chr2\t1000\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=251;SOMATIC;"
              "CIEND=-100,100;END=1251\tGT\t./.\n"
              "chr2\t1000\t.\tC\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=251;SOMATIC;"
              "CIEND=-100,100;END=1251\tGT\t./.\n"
              "chr2\t1481\t.\tG\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=519;SOMATIC;"
              "CIEND=-100,100;END=2000\tGT\t./.\n");
    EXPECT_EQ(svCount, 3);
}

TEST(SvTypes, Lists) {
    const unsigned all = kSvAll;
    // The masks follow from one bit per type: DEL 1, INV 2, DUP 4 and FUS 8, so "del,dup" is 5 and
    // "Fus,inv" is 10. An exclusion holds whether it stands before or after ALL, but alone it
    // selects nothing, and a minus before "all" has no effect. An unknown name is reported in
    // upper case and leaves the types already recognized in place.
    const struct {
        const char* text;
        unsigned mask;
        const char* err;
    } cases[] = {
        {"del,dup", 5, ""},
        {"ALL,-INV", all & ~2u, ""},
        {"-INV,ALL", all & ~2u, ""},
        {"-INV", 0, ""},
        {"xyz", 0, "Error: unrecognized SV Type: XYZ\n"},
        {"Fus,inv,xyz", 10, "Error: unrecognized SV Type: XYZ\n"},
        {"all", all, ""},
        {"-all", all, ""},
        {"ALL,-del,-FUS", all & ~9u, ""},
    };
    for (const auto& c : cases) {
        // One capture per case ties each message to its own list and also proves that the valid
        // lists print nothing.
        testing::internal::CaptureStderr();
        EXPECT_EQ(parseSVTypeList(c.text), c.mask) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
    }
    EXPECT_EQ(parseSVType("dUp", 3), 4u);
    // With a length of 3 the trailing X is never considered, so the text need not end where the
    // name does.
    EXPECT_EQ(parseSVType("DUPX", 3), 4u);  // only the given characters
}

TEST(SvVcfWriter, RefBaseFromTheReferenceElseTheFallback) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    testutil::TempDir dir;
    // chrA mixes an N and lower-case bases on purpose: position 5 must return N itself rather than
    // the fallback, and position 6, a lower-case a, must return upper-case A.
    const std::string fa = dir.write("ref.fa", ">chrA\nACGTNacgt\n>chrB\nGG\n");
    // samtools writes the .fai index next to the FASTA. This happens before the handle is
    // constructed, and a failure ends the test here instead of showing up as wrong bases below.
    ASSERT_EQ(system(("samtools faidx '" + fa + "'").c_str()), 0);
    FAHandle ref(fa.c_str());
    // Positions are 1-based, so 0 is out of range and gets the fallback, as does position 3 of the
    // two-base chrB. The fallback x occurs nowhere in the FASTA, so it can't be mistaken for a
    // base that was read.
    const struct {
        FAHandle* ref;
        const char* contig;
        uint32_t pos;
        char expect;
    } cases[] = {{&ref, "chrA", 1, 'A'}, {&ref, "chrA", 4, 'T'}, {&ref, "chrA", 5, 'N'}, {&ref, "chrA", 6, 'A'},
                 {&ref, "chrB", 2, 'G'}, {&ref, "chrB", 3, 'x'},  // past the end
                 {&ref, "chrC", 1, 'x'},                          // unknown contig
                 {&ref, "chrA", 0, 'x'}, {nullptr, "chrA", 1, 'x'}};
    for (const auto& c : cases) EXPECT_EQ(svRefBase(c.ref, c.contig, c.pos, 'x'), c.expect) << c.contig << ":" << c.pos;
}
