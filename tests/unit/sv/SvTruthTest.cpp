/*
 * Checks the path from truth files to labelled training data. BED regions are merged and VCF
 * records become sorted truth variants; candidates are then fetched by position, turned into
 * numeric rows and passed through a CSV file. Input files are written to a temporary directory for
 * each test, and the expected messages are compared as exact text, so a change of wording in the
 * loaders breaks these tests. Bad input is met in two ways, and the tests tell them apart: some
 * cases only log to stderr, others throw.
 */
#include "algo/sv/SvTruth.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "../readdata/VcfTestUtil.h"
#include "base/Exception.h"

namespace {

typedef std::vector<std::pair<uint32_t, uint32_t>> Regions;

// Two-contig table in which chr1 has id 0 and 20 has id 1. The tests use these ids directly as
// indexes into truth.regions and truth.variants, and as the contig of a breakend.
struct Contigs {
    SvContigTable table;
    Contigs() {
        static const char* const names[2] = {"chr1", "20"};
        for (int i = 0; i < 2; ++i) {
            Contig c;
            c.name = names[i];
            c.length = 100000;
            table.contigs.push_back(c);
            // The mapped id must equal the position in contigs, or looking up by name and by id
            // would disagree.
            table.index[names[i]] = i;
        }
    }
};

// Builds a candidate whose first breakend is on contig 0; tid1 moves only the second one. With s0
// true and s1 false it has the strand pattern that the deletion and insertion cases below use.
SVCandidate cand(int p0, bool s0, int p1, bool s1, int len, bool split = true, int tid1 = 0) {
    SVCandidate c;
    c.bnds[0] = {0, p0, s0};
    c.bnds[1] = {tid1, p1, s1};
    c.len = len;
    c.is_split = split;
    return c;
}

// Ends right after the column line, so a test appends its records directly. The contigs declared
// here match those in Contigs, and there is a single sample column, S.
const char* kVcfHead =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=20,length=100000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";

}  // namespace

// Merging sorts first, so {200, 300} before {100, 200} still gives {100, 300}. Regions that share
// a boundary are joined, while a gap of one, 200 to 201, keeps them apart. A contained region
// disappears into the larger one.
TEST(SvTruth, RegionsMerge) {
    struct Case {
        Regions in, out;
    } cases[] = {
        {{{100, 500}, {200, 300}}, {{100, 500}}},
        {{{200, 300}, {100, 200}}, {{100, 300}}},
        {{{100, 200}, {201, 300}}, {{100, 200}, {201, 300}}},
        {{}, {}},
    };
    for (Case& c : cases) {
        mergeTruthRegions(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(SvTruth, LoadsPassingGenotypedRecords) {
    testutil::TempDir dir("svtruth");
    Contigs contigs;
    // The overlapping chr1 pair gives the counts 2 before and 1 after merging. The chrX line names
    // a contig missing from the table, which is reported and dropped without ending the load.
    const std::string bed = dir.write("t.bed", "chr1\t100\t500\nchr1\t200\t300\nchrX\t0\t10\n20\t0\t50\n");
    // Four of the seven records survive: a, b and d on chr1 and f on 20. A FILTER of "." counts as
    // passing, LowQual does not. Record e has no GT and g has an unreadable one; both are logged
    // and left out.
    const std::string vcf = dir.write(
        "t.vcf", std::string(kVcfHead) +
                     "chr1\t1001\ta\tACGTACGTAC\tA\t.\tPASS\t.\tGT\t0/1\n"
                     "chr1\t1001\tb\tA\tATTT\t.\t.\t.\tGT\t1|1\n"
                     "chr1\t2001\tc\tA\tAT\t.\tLowQual\t.\tGT\t0/1\n"
                     "chr1\t3001\td\tA\tAT\t.\tPASS\t.\tGT\t1\n"
                     "chr1\t4001\te\tA\tAT\t.\tPASS\t.\tGQ\t5\n"
                     "chr1\t5001\tg\tA\tAT\t.\tPASS\t.\tGT\t1x\n"
                     "20\t501\tf\tAC\tA\t.\tPASS\t.\tGT\t1/0\n");
    ASSERT_TRUE(vcftest::writeLinearIndex(vcf, 1));
    SvTruthSet truth;
    testing::internal::CaptureStderr();
    loadTruth("LongReadSV", contigs.table, 1, bed, vcf, truth);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unknown contig chrX in bed file " + bed + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("load bed, org regions numbers\n2\t1\t\nAfter merge, regions numbers\n1\t1\t\n"),
              std::string::npos)
        << err;
    // A haploid call is read as every GT is: "1" is hom-alt.
    EXPECT_EQ(err.find("sv at chr1:3000"), std::string::npos) << err;
    // These warnings print the 0-based start, so POS 5001 appears as chr1:5000.
    EXPECT_NE(err.find("Invalid gt for sv at chr1:5000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Can't get gt for sv at chr1:4000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("After loading, sv numbers:\n3\t1\t\nTotal 4\n"), std::string::npos) << err;
    EXPECT_EQ(truth.regions[0], (Regions{{100, 500}}));
    EXPECT_EQ(truth.regions[1], (Regions{{0, 50}}));
    ASSERT_EQ(truth.variants[0].size(), 3u);
    // Sorted by start, then svlen: the deletion first.
    const SvTruthVariant& del = truth.variants[0][0];
    // POS 1001 becomes the 0-based start 1000. The ten REF bases put the end at 1010, and svlen is
    // ALT length minus REF length, 1 - 10 = -9.
    EXPECT_EQ(del.start, 1000u);
    EXPECT_EQ(del.end, 1010u);
    EXPECT_EQ(del.svlen, -9);
    EXPECT_EQ(del.gt0, 0);
    EXPECT_EQ(del.gt1, 1);
    EXPECT_EQ(truth.variants[0][1].svlen, 3);
    EXPECT_EQ(truth.variants[0][2].svlen, 1);
    EXPECT_EQ(truth.variants[0][2].start, 3000u);
    EXPECT_EQ(truth.variants[0][2].gt0, 1);
    EXPECT_EQ(truth.variants[0][2].gt1, 1);
    // The allele order of the GT is kept: 1/0 is not normalised to 0/1.
    EXPECT_EQ(truth.variants[1][0].gt0, 1);
    EXPECT_EQ(truth.variants[1][0].gt1, 0);
}

// A record with a symbolic or breakend ALT stops the load with an exception instead of being
// skipped. Unlike the genotype warnings, this message gives the 1-based POS, chr1:1001.
TEST(SvTruth, SymbolicRecordsAreRefused) {
    testutil::TempDir dir("svtruth");
    Contigs contigs;
    const std::string bed = dir.write("t.bed", "chr1\t0\t5000\n");
    for (const char* alt : {"<DEL>", "A[chr1:500["}) {
        const std::string vcf =
            dir.write("s.vcf", std::string(kVcfHead) + "chr1\t1001\ta\tA\t" + alt + "\t.\tPASS\t.\tGT\t0/1\n");
        ASSERT_TRUE(vcftest::writeLinearIndex(vcf, 1));
        SvTruthSet truth;
        // Stays empty if nothing is thrown, so the comparison below also fails when the record is
        // accepted.
        std::string got;
        try {
            loadTruth("LongReadSV", contigs.table, 0, bed, vcf, truth);
        } catch (const RuntimeError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, "LongReadSV: truth VCF " + vcf + " record chr1:1001 has the symbolic ALT " + alt +
                           "; only sequence-resolved records can label candidates");
    }
}

// The any-other allele and "*" are no alleles wherever listed: each record
// below reads as the insertion A>ATTT, and one of no allele is no truth.
TEST(SvTruth, RecordsReadAsTheirAlleles) {
    testutil::TempDir dir("svtruth");
    Contigs contigs;
    const std::string bed = dir.write("t.bed", "chr1\t0\t5000\n");
    int k = 0;
    // Dropping an allele renumbers the genotype: in the second and fourth records ATTT is allele 2
    // and GT is 0/2, yet gt1 is expected to be 1, as for a plain 0/1.
    for (const char* record : {"A\tATTT\t.\tPASS\t.\tGT\t0/1", "A\t<NON_REF>,ATTT\t.\tPASS\t.\tGT\t0/2",
                               "A\tATTT,<*>\t.\tPASS\t.\tGT\t0/1", "A\t*,ATTT\t.\tPASS\t.\tGT\t0/2"}) {
        SCOPED_TRACE(record);
        const std::string vcf = dir.write("r" + std::to_string(k++) + ".vcf", std::string(kVcfHead) + "chr1\t1001\ta\t" + record + "\n" +
                                                       "chr1\t1101\tb\tA\t<NON_REF>\t.\tPASS\tEND=1200\tGT\t0/0\n");
        ASSERT_TRUE(vcftest::writeLinearIndex(vcf, 1));
        SvTruthSet truth;
        loadTruth("LongReadSV", contigs.table, 0, bed, vcf, truth);
        ASSERT_EQ(truth.variants[0].size(), 1u);
        EXPECT_EQ(truth.variants[0][0].start, 1000u);
        EXPECT_EQ(truth.variants[0][0].svlen, 3);
        EXPECT_EQ(truth.variants[0][0].gt0, 0);
        EXPECT_EQ(truth.variants[0][0].gt1, 1);
    }
}

// The expected length depends on the kind of candidate. A deletion takes the breakend distance,
// 1300 - 1000 = 300. An insertion takes len less that distance, 510 - 10 = 500. A span above the
// 20000 limit, equal strands or two contigs give type 0 with the limit itself as length, and a
// candidate without split support gets 0.
TEST(SvTruth, TrainingRows) {
    Contigs contigs;
    struct Case {
        SVCandidate c;
        int type, len;
    } cases[] = {
        {cand(1000, true, 1300, false, 0), 0, 300},     // deletion
        {cand(1000, true, 1010, false, 510), 1, 500},   // insertion
        {cand(1000, true, 31000, false, 0), 0, 20000},  // long: a breakend pair
        {cand(1000, true, 1300, true, 0), 0, 20000},    // equal strands
        {cand(1000, true, 1300, false, 0, true, 1), 0, 20000},
        {cand(1000, true, 3000, false, 0, false), 0, 0},  // segment link
    };
    for (Case& k : cases) {
        k.c.support = 7;
        k.c.var[0] = 30;
        k.c.var[1] = 60;
        k.c.var[2] = 90;
        CandidateModel::CandidateData row;
        makeTrainingRow(k.c, contigs.table, 20000, row);
        // The label names only the first breakend's contig, even in the case where the second lies
        // on contig 1.
        EXPECT_EQ(row.label, "chr1:1000-" + std::to_string(k.c.bnds[1].pos));
        EXPECT_EQ(row.type, k.type);
        EXPECT_EQ(row.len, k.len);
        EXPECT_EQ(row.cnt, 7);
        EXPECT_EQ(row.var_svlen, 90);
        // The ratios divide by the row's length, for example 30 / 300 = 0.1. A length of 0 must
        // give 0.0 instead of a division by zero.
        EXPECT_EQ(row.var_pos0_r, k.len ? 30.0 / k.len : 0.0);
        EXPECT_EQ(row.var_svlen_r, k.len ? 90.0 / k.len : 0.0);
    }
    SVCandidate c = cand(1000, true, 1300, false, 0);
    // Four breakend depths followed by the middle depth. The row's depth is the mean of the
    // nonzero ones, rounded down: (10 + 20) / 2 = 15, and 108 / 5 = 21.6 gives 21. With all five
    // at zero the result is 0.
    const uint64_t dps[4][5] = {{10, 20, 0, 0, 0}, {10, 20, 30, 41, 7}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 5}};
    const int want[4] = {15, 21, 0, 5};
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 4; ++i) c.bnd_dp[i] = dps[k][i];
        c.mid_dp = dps[k][4];
        CandidateModel::CandidateData row;
        makeTrainingRow(c, contigs.table, 20000, row);
        EXPECT_EQ(row.dp, want[k]) << k;
    }
}

// The cursor is carried between calls and can move both ways, so windows need not come in
// ascending order. The results are indexes into list, and each call replaces the previous contents
// of got.
TEST(SvTruth, FetchSkipsFilteredAndKeepsItsCursor) {
    std::vector<SVCandidate> all = {cand(100, true, 150, false, 0), cand(200, true, 250, false, 0),
                                    cand(300, true, 900, false, 0), cand(600, true, 700, false, 0),
                                    cand(800, true, 1200, false, 0)};
    // A nonzero filter keeps candidate 2 out of every result, yet the cursor can still rest on it,
    // as the second call shows.
    all[2].filter = 4;
    std::vector<const SVCandidate*> list;
    for (const SVCandidate& c : all) list.push_back(&c);
    std::vector<size_t> got;
    size_t cursor = 0;
    // Candidate 4 is left out because its first breakend, 800, lies beyond the window's end at
    // 650.
    fetchLabelCandidates(list, cursor, 0, 650, got);
    EXPECT_EQ(got, (std::vector<size_t>{0, 1, 3}));
    // Breakend 2 of the first two lies at or before 300: the cursor moves on.
    fetchLabelCandidates(list, cursor, 300, 1000, got);
    EXPECT_EQ(cursor, 2u);
    EXPECT_EQ(got, (std::vector<size_t>{3, 4}));
    // Back over candidates whose breakend 2 reaches the start.
    fetchLabelCandidates(list, cursor, 240, 700, got);
    EXPECT_EQ(cursor, 1u);
    EXPECT_EQ(got, (std::vector<size_t>{1, 3}));
}

TEST(SvTruth, TrainingTableRoundTrip) {
    testutil::TempDir dir("svtruth");
    CandidateModel::CandidateData r;
    r.flag = 7;
    r.label = "chr1:1000-1300";
    r.type = 1;
    r.len = 300;
    r.cnt = 4;
    r.dp = 17;
    r.var_pos0 = 1.5;
    r.var_pos1 = 2.25;
    r.var_svlen = 1234.125;
    r.var_pos0_r = 0.005;
    r.var_pos1_r = 1.0 / 3;
    r.var_svlen_r = 4.11375;
    const std::string body = testutil::fileText([&](FILE* f) {
        fprintf(f, "%s\n", kTrainingHeader);
        writeTrainingRow(f, r);
        r.flag = 1;
        writeTrainingRow(f, r);
    });
    // The substring is the first data row including its newline. Reals are written with six
    // decimals, so 1.0 / 3 is stored as 0.333333 and reads back as that value, not as the
    // original.
    EXPECT_EQ(body.substr(body.find('\n') + 1, body.find('\n', body.find('\n') + 1) - body.find('\n')),
              "7,chr1:1000-1300,1,300,4,17,1.500000,2.250000,1234.125000,0.005000,0.333333,4.113750,0\n");
    std::deque<CandidateModel::CandidateData> rows;
    EXPECT_TRUE(readTrainingData("LongReadSV", dir.write("a.csv", body), rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].flag, 7);
    EXPECT_EQ(rows[1].flag, 1);
    EXPECT_EQ(rows[0].label, r.label);
    EXPECT_EQ(rows[0].len, 300);
    EXPECT_EQ(rows[0].dp, 17);
    EXPECT_EQ(rows[0].var_svlen, 1234.125);
    EXPECT_EQ(rows[0].var_pos1_r, 0.333333);

    // Files that make the reader return false with a message on stderr. Rows read before the fault
    // are kept: without the last newline the first row remains. The header must match exactly, so
    // a carriage return at its end is enough to refuse the file.
    struct Bad {
        std::string text;
        size_t rows;
        std::string message;
    } bad[] = {
        {body.substr(0, body.size() - 1), 1, "Incomplete line (without EOL) for line 2 "},
        {std::string(kTrainingHeader) + "\r\n" + body.substr(body.find('\n') + 1), 0, "Mismatched header\n"},
        {"flag\n", 0, "Mismatched header\n"},
    };
    for (const Bad& b : bad) {
        rows.clear();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(readTrainingData("LongReadSV", dir.write("b.csv", b.text), rows));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rows.size(), b.rows);
        EXPECT_NE(err.find(b.message), std::string::npos) << err;
    }
    // A short row is refused naming the file and the line, never skipped.
    rows.clear();
    const std::string shortRow = dir.write("c.csv", std::string(kTrainingHeader) + "\n1,2,3\n");
    try {
        readTrainingData("LongReadSV", shortRow, rows);
        ADD_FAILURE() << "a short row read";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "LongReadSV: training data file " + shortRow + " line 2 has 3 columns, where a row has 13");
    }
    EXPECT_TRUE(rows.empty());
    // A file that can't be opened raises a different exception type from malformed contents.
    EXPECT_THROW(readTrainingData("LongReadSV", dir.file("none.csv"), rows), InvalidArgument);
    // A value that is no number is refused naming the file, line and column.
    const std::string row = body.substr(body.find('\n') + 1, body.find('\n', body.find('\n') + 1) - body.find('\n'));
    // Each entry replaces the first match in a valid row. "7," hits the flag before the 17 of the
    // depth, and the leading comma in ",300," keeps it from matching inside the label. An empty
    // field, a value too large for a double and a fraction in the integer column predict are all
    // refused.
    const struct {
        std::string from, to, column;
    } notNumbers[] = {{"7,", "7x,", "flag \"7x\""},
                      {",300,", ",,", "len \"\""},
                      {"1234.125000", "1e999", "var_svlen \"1e999\""},
                      {",0\n", ",0.5\n", "predict \"0.5\""}};
    for (const auto& c : notNumbers) {
        SCOPED_TRACE(c.to);
        std::string bad = row;
        bad.replace(bad.find(c.from), c.from.size(), c.to);
        const std::string p = dir.write("d.csv", std::string(kTrainingHeader) + "\n" + row + bad);
        rows.clear();
        try {
            readTrainingData("LongReadSV", p, rows);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "LongReadSV: training data file " + p + " line 3 holds " + c.column + ", which is no number");
        }
    }
}

// Each value is taken at index n * p / 100, rounded down and capped at the last element. With ten
// values, 5% gives index 0 and 10, 10% gives index 1 and 20, and 100% would give index 10, so it
// is held at 9. Empty input yields just the newline.
TEST(SvTruth, PercentileLine) {
    std::vector<int64_t> v;
    for (int i = 1; i <= 10; ++i) v.push_back(i * 10);
    EXPECT_EQ(percentileLine(v),
              "0%:10\t1%:10\t2%:10\t3%:10\t4%:10\t5%:10\t10%:20\t20%:30\t30%:40\t40%:50\t50%:60\t60%:70\t70%:80\t"
              "80%:90\t90%:100\t95%:100\t96%:100\t97%:100\t98%:100\t99%:100\t100%:100\t\n");
    EXPECT_EQ(percentileLine({}), "\n");
}
