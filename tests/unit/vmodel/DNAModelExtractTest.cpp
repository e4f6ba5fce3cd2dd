// DNA model record extraction and mirror copies: allele selection under old
// and new models, trimming, gVCF fill-ins, MLEAF texts, the mended genotype
// parse, and the values that end the run.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "base/Exception.h"
#include "DNAModelTestUtil.h"

namespace {

using dnamodeltest::kNew;
using dnamodeltest::kOld;
using dnamodeltest::line;
using dnamodeltest::Model;
using dnamodeltest::Site;
using Record = DNAModelData::Record;

// Builds a fresh model and site for one data line and returns the record by value, so nothing
// outlives the call except the copy. Errors thrown while the line is read or its features are
// extracted pass straight through, which the refusal tests below rely on.
Record extract(uint64_t version, const std::string& dataLine) {
    Model m(version);
    Site site(dataLine);
    return site.extract(m.data);
}

TEST(DNAModelExtract, BiallelicSnpUnderNewModel) {
    const Record r = extract(kNew, line("100", "A", "G", "50", "DP=18", "GT:AD:PL", "0/1:10,8:120,0,200"));
    EXPECT_EQ(r.isIndel, 0);
    EXPECT_EQ(r.ploidy, 2);
    // Positions are stored zero-based: POS 100 becomes 99. Error messages keep the one-based POS
    // of the file.
    EXPECT_EQ(r.pos, 99);
    EXPECT_EQ(r.allele1, 1);
    EXPECT_EQ(r.allele2, 2);
    EXPECT_EQ(r.altText, "G");
    EXPECT_EQ(r.acText, "1");
    // The slot of the second ALT, which this site does not have, reads 0 in AD, while the unfilled
    // PL slots below stay at -999.
    EXPECT_EQ(std::vector<int>(r.AD, r.AD + 3), (std::vector<int>{10, 8, 0}));
    EXPECT_EQ(std::vector<int>(r.PL, r.PL + 6), (std::vector<int>{120, 0, 200, -999, -999, -999}));
    EXPECT_EQ(r.PLdiff, 120);
    // The divisor is DP + 1, here 18 + 1 = 19.
    EXPECT_DOUBLE_EQ(r.PLdiffOverDP, 120.0 / 19);
    // FORMAT has no DP, so sampleDP is -999 and enters the difference as an ordinary number: (18 -
    // (-999)) * 100 / (18 + 1). Changing the missing value would therefore shift this feature too.
    EXPECT_DOUBLE_EQ(r.DPdiffratio, (18.0 + 999) * 100 / 19);
    // Ratios to the REF depth add one to both sides: (8 + 1) / (10 + 1) for the first allele and
    // (0 + 1) / (10 + 1) for the empty second one.
    EXPECT_DOUBLE_EQ(r.AD_1_r, 9.0 / 11);
    EXPECT_DOUBLE_EQ(r.AD_2_r, 1.0 / 11);
    // ALT minus REF depth over the plain DP, without the added one: (8 - 10) / 18.
    EXPECT_DOUBLE_EQ(r.AD_diff_DP, -2.0 / 18);
    EXPECT_EQ(r.AD_12_diff, 8);
    // The differences take PL entries 0, 1 and 2 as 120, 0 and 200: entry 1 minus entry 0 is -120,
    // entry 2 minus entry 0 is 80, and entry 1 minus entry 2, divided by entry 0, is -200 / 120.
    EXPECT_EQ(r.PL_01_diff, -120);
    EXPECT_EQ(r.PL_02_diff, 80);
    EXPECT_DOUBLE_EQ(r.PL_12_diff_r, -200.0 / 120);
    EXPECT_EQ(r.MQ, -999);
    EXPECT_EQ(r.sampleDP, -999);
    // The line has no MLEAF, so this is the text a new model falls back to.
    EXPECT_EQ(r.mleafText, "[0.5, 0.5]");
    EXPECT_EQ(r.hasNonRef, 0);
}

// One row per record: the outcome of extraction under a model version.
struct SelectCase {
    const char* what;
    uint64_t version;
    std::string line;
    // isIndel is -1 for a record that is not extracted, whose alleles then stay at -999. An allele
    // slot left without a choice holds the index one past the last allele: with ALT "G" and one
    // allele chosen allele2 is 2, with "G,<NON_REF>" it is 3, and when nothing is chosen both
    // slots are 3.
    int isIndel, ploidy, altCount, allele1, allele2;
    const char *ref, *alt, *ac;
};

TEST(DNAModelExtract, AlleleSelectionAndTexts) {
    // Diploid PL values run 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, 0/3, 1/3, 2/3, 3/3, so three ALTs need
    // ten values and the row with nine is not extracted. In the first ranking row the smallest
    // values are 0 (1/1), 5 (2/2) and 50 (1/2), which ends at alleles 1 and 2. In the second, 1/2
    // costs 600, so 1/3 at 300 comes first and alleles 1 and 3 are kept.
    const SelectCase cases[] = {
        {"gVCF 0/0 is not extracted", kNew,
         line("10", "A", "G,<NON_REF>", "30", "DP=12", "GT:AD:PL", "0/0:12,0,0:0,30,300,30,300,300"), -1, 2, 0,
         -999, -999, "A", "", ""},
        {"gVCF 0/1", kNew, line("10", "A", "G,<NON_REF>", "30", "DP=12", "GT:AD:PL", "0/1:6,6,0:300,0,300,3,3,6"), 0,
         2, 1, 1, 3, "A", "G", "1"},
        {"gVCF 0|1 as 0/1", kNew, line("10", "A", "G,<NON_REF>", "30", "DP=12", "GT:AD:PL", "0|1:6,6,0:300,0,300,3,3,6"),
         0, 2, 1, 1, 3, "A", "G", "1"},
        {"old model 3|0 as 0/3", kOld,
         line("10", "A", "C,G,T", "40", "AC=0,0,1;DP=20", "GT:PL", "3|0:300,310,320,330,340,350,0,360,370,380"), 0, 2,
         2, 1, 2, "A", "C,G", "0,0,1"},
        {"haploid ALT with its phase mark", kNew, line("10", "A", "G", "70", "DP=20", "GT", "|1"), 0, 1, 1, 1, 2, "A",
         "G", "1"},
        {"trimmed REF ACGT", kNew,
         line("10", "ACGT", "AGT,AT,ACGTGT", "80", "DP=30", "GT:PL", "1/2:500,100,400,110,0,420,300,200,250,600"), 1,
         2, 2, 1, 2, "ACG", "AG,A", "1,1"},
        {"old model 0/3 keeps alleles 1 and 2", kOld,
         line("10", "A", "C,G,T", "40", "AC=0,0,1;DP=20", "GT:PL", "0/3:300,310,320,330,340,350,0,360,370,380"), 0, 2,
         2, 1, 2, "A", "C,G", "0,0,1"},
        {"old model gVCF ./. selects nothing", kOld,
         line("10", "A", "G,<NON_REF>", "10", "DP=3", "GT:PL", "./.:20,0,30,40,50,60"), 0, 2, 0, 3, 3, "A", "", ""},
        {"new model gVCF ./. selects allele 1", kNew,
         line("10", "A", "G,<NON_REF>", "10", "DP=3", "GT:PL", "./.:20,0,30,40,50,60"), 0, 2, 1, 1, 3, "A", "G", "2"},
        {"new model, three ALTs, nine PL values", kNew,
         line("10", "A", "C,G,T", "40", "DP=20", "GT:PL", "1/2:300,310,320,330,0,350,360,370,380"), -1, 2, 0, -999,
         -999, "A", "", ""},
        {"PL ranking 1/1, 2/2 (taken and dropped), then 1/2", kNew,
         line("10", "C", "A,G,T", "60", "DP=25", "GT:PL", "1/1:900,800,0,700,50,5,400,300,200,100"), 0, 2, 2, 1, 2,
         "C", "A,G", "1,1"},
        {"PL ranking 1/1, 2/2, 3/3, 2/3 (dropped), then 1/3", kNew,
         line("10", "C", "A,G,T", "60", "DP=25", "GT:PL", "1/1:900,800,0,700,600,5,400,300,200,100"), 0, 2, 2, 1, 3,
         "C", "A,T", "1,1"},
        {"haploid ranking over the alleles, <NON_REF> included", kNew,
         line("10", "A", "C,G,T,<NON_REF>", "70", "DP=20", "GT:PL", "2:900,300,0,200,950"), 0, 1, 2, 2, 3, "A",
         "G,T", "1,1"},
        {"triploid with three ALTs selects nothing", kNew,
         line("10", "A", "C,G,T", "70", "DP=20", "GT", "0/1/2"), -1, 3, 0, -999, -999, "A", "", ""},
        {"new model 0/0 is not extracted", kNew, line("10", "A", "G", "70", "DP=20", "GT", "0/0"), -1, 2, 0, -999,
         -999, "A", "", ""},
        {"old model 0/0 is", kOld, line("10", "A", "G", "70", "AC=0;DP=20", "GT", "0/0"), 0, 2, 1, 1, 2, "A", "G",
         "0"},
        {"homozygous ALT", kNew, line("10", "A", "G", "70", "DP=20", "GT", "1|1"), 0, 2, 1, 1, 2, "A", "G", "2"},
        {"haploid ALT", kNew, line("10", "A", "G", "70", "DP=20", "GT", "1"), 0, 1, 1, 1, 2, "A", "G", "1"},
        {"deletion", kNew, line("10", "AT", "A", "70", "DP=20", "GT", "0/1"), 1, 2, 1, 1, 2, "AT", "A", "1"},
        {"no ALT", kNew, line("10", "A", ".", "70", "DP=20", "GT", "0/0"), -1, 2, 0, -999, -999, "A", "", ""},
        {"only <NON_REF>", kNew, line("10", "A", "<NON_REF>", "0", "DP=20", "GT", "0/1"), -1, 2, 0, -999, -999, "A",
         "", ""},
        {"allele index beyond the alleles", kNew, line("10", "A", "G", "20", "DP=10", "GT", "0/4"), -1, 2, 0, -999,
         -999, "A", "", ""},
        {"negative allele index", kNew, line("10", "A", "G", "20", "DP=10", "GT", "0/-1"), -1, 2, 0, -999, -999, "A",
         "", ""},
        {"lone . at the end", kNew, line("10", "A", "G", "20", "DP=10", "GT", "1/."), 0, 2, 1, 1, 2, "A", "G", "2"},
        {"lone .", kNew, line("10", "A", "G", "20", "DP=10", "GT", "."), 0, 1, 1, 1, 2, "A", "G", "1"},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Old-model rows carry INFO AC and expect its text unchanged, even "0,0,1" beside two kept
        // ALTs. New-model rows have no AC and expect counts that follow the genotype: "2" for 1|1,
        // "1" for a haploid call, "1,1" for two kept alleles.
        const Record r = extract(c.version, c.line);
        EXPECT_EQ(r.isIndel, c.isIndel);
        // Ploidy and REF are checked for rejected records as well, because extraction fills them
        // in before or despite the refusal.
        EXPECT_EQ(r.ploidy, c.ploidy);
        EXPECT_EQ(r.altCount, c.altCount);
        EXPECT_EQ(r.allele1, c.allele1);
        EXPECT_EQ(r.allele2, c.allele2);
        // After trimming, REF and the kept ALTs lose their shared ending together: ACGT with AGT
        // and AT drops the final T and gives ACG with AG and A.
        EXPECT_EQ(r.refText, c.ref);
        EXPECT_EQ(r.altText, c.alt);
        EXPECT_EQ(r.acText, c.ac);
    }
}

TEST(DNAModelExtract, GvcfFillIns) {
    struct Case {
        const char* what;
        std::string line;
        // Expected features, with -999 for one that is neither read nor filled in.
        double MQ, QD, FS, SOR;
    };
    // An all-zero SB table still gives a SOR. With one added to each cell the odds ratio is 1, so
    // ratio plus inverse is 2, and the equal REF and ALT strand ratios cancel, leaving ln 2. FS
    // stays at -999 for that table.
    const double ln2 = std::log(2.0);
    const Case cases[] = {
        {"MQ from RAW_MQandDP, QD from QUAL and FORMAT DP", line("10", "A", "G,<NON_REF>", "36", "DP=12;RAW_MQandDP=43200,12",
                                                                 "GT:DP:SB", "0/1:9:0,0,0,0"),
         60, 4, -999, ln2},
        {"RAW_MQandDP with zero depth falls back to nothing", line("10", "A", "G,<NON_REF>", "36", "RAW_MQandDP=43200,0",
                                                                   "GT", "0/1"),
         -999, -999, -999, -999},
        {"FS present, SOR absent: both as read", line("10", "A", "G,<NON_REF>", "36", "FS=3.5", "GT:SB", "0/1:1,2,3,4"),
         -999, -999, 3.5, -999},
        {"a balanced table: FS 0", line("10", "A", "G,<NON_REF>", "36", ".", "GT:SB", "0/1:5,5,5,5"), -999, -999, 0,
         std::log(2.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Record r = extract(kNew, c.line);
        // RAW_MQandDP=43200,12 gives sqrt(43200 / 12) = 60.
        EXPECT_DOUBLE_EQ(r.MQ, c.MQ);
        // QUAL 36 is divided by the FORMAT DP of 9, giving 4; the INFO DP of 12 would give 3.
        EXPECT_DOUBLE_EQ(r.QD, c.QD);
        EXPECT_NEAR(r.FS, c.FS, 1e-12);
        EXPECT_NEAR(r.SOR, c.SOR, 1e-12);
    }
    // Only gVCF input is filled in.
    const Record plain = extract(kNew, line("10", "A", "G", "36", "DP=12;RAW_MQandDP=43200,12", "GT:SB", "0/1:0,0,0,0"));
    // The same RAW_MQandDP and SB values gave MQ 60 and SOR ln 2 above, where <NON_REF> was among
    // the ALTs.
    EXPECT_EQ(plain.MQ, -999);
    EXPECT_EQ(plain.SOR, -999);
    // A count is never negative: the record is refused, not read without
    // its table.
    try {
        extract(kNew, line("10", "A", "G,<NON_REF>", "36", ".", "GT:SB", "0/1:5,-1,5,5"));
        // Reached when nothing was thrown; without it a silently accepted count would pass the
        // test.
        ADD_FAILURE() << "a negative SB count read";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Negative FORMAT SB count \"-1\" of sample S1 at chr1:10");
    }
}

TEST(DNAModelExtract, StrandBiasAgainstScipy) {
    // scipy.stats.fisher_exact([[12, 5], [3, 9]]) two-sided p = 0.02532768703367614;
    // the 900-read table is scaled to 200 reads: [[66, 44], [22, 66]].
    struct Case {
        const char* sb;
        double p;
    };
    // The second p-value can be checked by hand: with the margins of 0,7,3,2 fixed, the table has
    // probability 10/220 = 1/22, and each other possible table is likelier, so the two-sided sum
    // is that one term.
    const Case cases[] = {{"12,5,3,9", 0.02532768703367614}, {"0,7,3,2", 0.045454545454545456}};
    for (const Case& c : cases) {
        const Record r = extract(kNew, line("10", "A", "G,<NON_REF>", "36", "DP=3", "GT:SB", std::string("0/1:") + c.sb));
        // FS is the Phred-scaled p-value: p = 1/22 gives about 13.42.
        EXPECT_NEAR(r.FS, -10 * std::log10(c.p), 1e-9) << c.sb;
    }
}

TEST(DNAModelExtract, MleafTexts) {
    struct Case {
        uint64_t version;
        const char *alt, *gt, *mleaf, *want;
    };
    // MLEAF values of 0.5 and 1.0 keep their own text. Others, such as 0.05, give the fallback of
    // the version: "[0.5, 0.5]" under the new model and "[1.0]" under the old one. The 0.45 row
    // shows that a value near 0.5 is not rounded to it.
    const Case cases[] = {
        {kNew, "C,G", "1/2", "0.5,0.5", "[0.5, 0.5]"}, {kNew, "C", "0/1", "1.0", "[1.0]"},
        {kNew, "C", "0/1", "0.5", "[0.5]"},             {kNew, "C", "0/1", "0.05", "[0.5, 0.5]"},
        {kOld, "C", "0/1", "0.5", "[0.5]"},             {kOld, "C", "0/1", "0.05", "[1.0]"},
        {kOld, "C,G", "1/2", "0.5,0.5", "[0.5, 0.5]"},  {kOld, "C", "0/1", "0.45", "[1.0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mleaf) + " " + std::to_string(c.version));
        const Record r = extract(c.version, line("10", "A", c.alt, "60", std::string("MLEAF=") + c.mleaf, "GT", c.gt));
        EXPECT_EQ(r.mleafText, c.want);
    }
}

TEST(DNAModelExtract, RepeatValuesAndHaploidPl) {
    const Record r = extract(kNew, line("10", "A", "AT,ATT", "60", "RU=T;RPA=2,3,5;DP=10", "GT:AD:PL",
                                        "1/2:1,4,5:900,400,400,400,0,400"));
    EXPECT_EQ(r.ruText, "T");
    EXPECT_EQ(std::vector<int>(r.RPA, r.RPA + 3), (std::vector<int>{2, 3, 5}));
    // Repeat counts are taken relative to REF: 3 - 2 = 1 for the first ALT and 5 - 2 = 3 for the
    // second.
    EXPECT_EQ(r.RPA_1_d, 1);
    EXPECT_EQ(r.RPA_2_d, 3);
    EXPECT_EQ(std::vector<int>(r.PL, r.PL + 6), (std::vector<int>{900, 400, 400, 400, 0, 400}));

    // A haploid PL under a new model; old models read diploid indexes
    // whatever the ploidy.
    const std::string haploid = line("10", "A", "C,G", "60", "DP=10", "GT:PL", "1:90,0,30,40,50,60");
    const Record h = extract(kNew, haploid);
    // A haploid PL has one entry per allele, so three alleles use 90, 0 and 30 and the remaining
    // slots stay missing, although the line carries six values.
    EXPECT_EQ(std::vector<int>(h.PL, h.PL + 6), (std::vector<int>{90, 0, 30, -999, -999, -999}));
    const Record o = extract(kOld, haploid);
    EXPECT_EQ(std::vector<int>(o.PL, o.PL + 6), (std::vector<int>{90, 0, 30, 40, 50, 60}));
    // Other ploidies under new models leave PL unwritten.
    const Record t = extract(kNew, line("10", "A", "C", "60", "DP=10", "GT:PL", "0/1/1:90,0,30,40"));
    // PL entry 0 is 90 in the line, so -999 shows that nothing was copied. The record itself is
    // still extracted, as isIndel 0 confirms.
    EXPECT_EQ(t.PL[0], -999);
    EXPECT_EQ(t.isIndel, 0);
}

TEST(DNAModelExtract, UnparsableValuesEndTheRun) {
    struct Case {
        std::string line;
        const char* message;
    };
    // "Invalid" marks text that is not a whole number or decimal, "Out-of-range" a well-formed one
    // too large for its type. For GT the quoted text starts at the allele that fails: "a/1" fails
    // at its first allele and is quoted whole, while "0/1x" is quoted as "1x".
    const Case cases[] = {
        {line("100", "A", "G", "50", "MQ=high", "GT", "0/1"), "Invalid INFO MQ value \"high\" at chr1:100"},
        {line("100", "A", "G", "50", "DP=99999999999", "GT", "0/1"),
         "Out-of-range INFO DP value \"99999999999\" at chr1:100"},
        // Read whole: no number's prefix, no NaN, no infinity.
        {line("100", "A", "G", "50", "DP=5x", "GT", "0/1"), "Invalid INFO DP value \"5x\" at chr1:100"},
        {line("100", "A", "G", "50", "MQ=nan", "GT", "0/1"), "Invalid INFO MQ value \"nan\" at chr1:100"},
        {line("100", "A", "G", "50", "MQ=1e999", "GT", "0/1"), "Out-of-range INFO MQ value \"1e999\" at chr1:100"},
        {line("100", "A", "G", "5q", "DP=3", "GT", "0/1"), "Invalid QUAL value \"5q\" at chr1:100"},
        {line("100", "A", "G", "50", "DP=3", "GT:AD", "0/1:x,3"),
         "Invalid FORMAT AD value \"x\" of sample S1 at chr1:100"},
        {line("100", "A", "G", "50", "DP=3", "GT", "a/1"), "Invalid FORMAT GT value \"a/1\" of sample S1 at chr1:100"},
        {line("100", "A", "G", "50", "DP=3", "GT", "0/1x"), "Invalid FORMAT GT value \"1x\" of sample S1 at chr1:100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        try {
            extract(kNew, c.line);
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& e) {
            // The full message is compared, so the field, the value, the sample and the one-based
            // position are all fixed by the test.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(DNAModelExtract, RefusalNamesTheFileOfTheHeader) {
    struct Case {
        std::string line;
        const char* message;
    };
    // Each message is the one of the nameless case with " of in.vcf" appended, for INFO and FORMAT
    // values alike.
    const Case cases[] = {
        {line("100", "A", "G", "50", "MQ=high", "GT", "0/1"), "Invalid INFO MQ value \"high\" at chr1:100 of in.vcf"},
        {line("100", "A", "G", "50", "DP=3", "GT:AD", "0/1:x,3"),
         "Invalid FORMAT AD value \"x\" of sample S1 at chr1:100 of in.vcf"},
        {line("100", "A", "G", "50", "DP=3", "GT", "a/1"),
         "Invalid FORMAT GT value \"a/1\" of sample S1 at chr1:100 of in.vcf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Built outside the try block, so that an error in setting up the model fails the test
        // instead of being compared with the expected message.
        Model m(kNew);
        try {
            // Refused as the record is read, or as its features are.
            Site site(c.line, "in.vcf");
            site.extract(m.data);
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(DNAModelExtract, DotIsTheValueMissing) {
    const Record dot = extract(kNew, line("100", "A", "G", ".", "DP=.;MQ=.", "GT:AD:GQ", "0/1:.,.:."));
    const Record none = extract(kNew, line("100", "A", "G", ".", ".", "GT", "0/1"));
    // Fixes the shared value itself; the comparisons that follow would also hold if both records
    // agreed on a wrong one.
    EXPECT_EQ(dot.DP, -999);
    EXPECT_EQ(dot.DP, none.DP);
    EXPECT_EQ(dot.MQ, none.MQ);
    EXPECT_EQ(dot.GQ, none.GQ);
    EXPECT_EQ(std::vector<int>(dot.AD, dot.AD + 3), std::vector<int>(none.AD, none.AD + 3));
}

TEST(DNAModelExtract, HeaderWithoutSampleIsRefused) {
    Model m(kNew);
    Site site(line("7", "A", "G", "50", "DP=3", "GT", "0/1"));
    // The samples are removed after the line has been parsed, so the refusal has to come from
    // extractRecord and not from building the site.
    site.text.header.samples.clear();
    Record r;
    try {
        m.data.extractRecord(*site.getter, &site.text.header, r);
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "DNAModel: the VCF header names no sample, at chr1:7");
    }
}

// Mirroring rewrites the record in place and returns whether it did, so a copy is kept for
// comparison. Mode 0 makes no mirror, mode 1 refuses this indel for its lack of RU, and mode 2
// accepts it but still needs two selected alleles.
TEST(DNAModelMirror, EligibilityAndSwappedValues) {
    const std::string indel = line("10", "A", "AT,ATT", "60", "DP=10;RPA=2,3,5", "GT:AD:PL", "1/2:1,4,5:900,400,300,200,0,100");
    {
        Model m(kNew, {{"mirror", "1"}});
        Site site(indel);
        Record r = site.extract(m.data);
        const Record before = r;
        EXPECT_FALSE(site.mirror(m.data, r));  // mode 1 wants a repeat unit
        // A refused mirror must leave the record as it was, since the caller goes on using it.
        EXPECT_EQ(r.allele1, before.allele1);
        EXPECT_EQ(r.altText, before.altText);
    }
    {
        Model m(kNew, {{"mirror", "2"}});
        Site site(line("10", "A", "G", "60", "DP=10", "GT", "0/1"));
        Record r = site.extract(m.data);
        EXPECT_FALSE(site.mirror(m.data, r));  // one selected allele
    }
    {
        Model m(kNew, {{"mirror", "0"}});
        Site site(indel);
        Record r = site.extract(m.data);
        EXPECT_FALSE(site.mirror(m.data, r));
    }
    Model m(kNew, {{"mirror", "2"}});
    Site site(indel);
    Record r = site.extract(m.data);
    const Record before = r;
    ASSERT_TRUE(site.mirror(m.data, r));
    EXPECT_EQ(r.allele1, 2);
    EXPECT_EQ(r.allele2, 1);
    EXPECT_TRUE(r.isMirror());
    EXPECT_EQ(r.altText, "ATT,AT");
    EXPECT_EQ(std::vector<int>(r.AD, r.AD + 3), (std::vector<int>{1, 5, 4}));
    EXPECT_EQ(std::vector<int>(r.RPA, r.RPA + 3), (std::vector<int>{2, 5, 3}));
    EXPECT_EQ(r.RPA_1_d, before.RPA_2_d);
    // Swapping alleles 1 and 2 exchanges 0/1 with 0/2 (entries 1 and 3) and 1/1 with 2/2 (entries
    // 2 and 5), while 0/0 and 1/2 stay. So 900,400,300,200,0,100 becomes 900,200,100,400,0,300.
    EXPECT_EQ(std::vector<int>(r.PL, r.PL + 6), (std::vector<int>{900, 200, 100, 400, 0, 300}));
    EXPECT_DOUBLE_EQ(r.AD_1_r, before.AD_2_r);
    // Derived features follow the swapped arrays: this ratio is the new entry 1 over entry 0, and
    // PL_12_diff_DP below is (200 - 100) / 10.
    EXPECT_DOUBLE_EQ(r.plRatio[0], 200.0 / 900);
    EXPECT_DOUBLE_EQ(r.PLdiff, 200);
    EXPECT_DOUBLE_EQ(r.PL_12_diff_DP, 10);
    EXPECT_EQ(r.AD_12_diff, 1);
    EXPECT_EQ(r.PL_01_diff, -700);
    EXPECT_EQ(r.mleafText, before.mleafText);
    EXPECT_EQ(r.acText, before.acText);

    // Haploid: PL 1 and 2 trade places.
    Site hap(line("10", "A", "C,G", "60", "DP=10", "GT:PL", "1:90,0,30"));
    Record h = hap.extract(m.data);
    ASSERT_TRUE(hap.mirror(m.data, h));
    // With one entry per allele the swap is a plain exchange, unlike the diploid case, where pairs
    // of entries move.
    EXPECT_EQ(std::vector<int>(h.PL, h.PL + 3), (std::vector<int>{90, 30, 0}));
    EXPECT_EQ(h.altText, "G,C");
}

TEST(DNAModelMirror, ExpressionsFollowTheSwappedAlleles) {
    // The same features are given for SNPs and indels. No mirror setting is passed, so the default
    // of the version has to allow the mirror asserted below.
    Model m(kNew, {}, {"QUAL", "=AD<0>[1]"}, {"QUAL", "=AD<0>[1]"});
    Site site(line("10", "A", "C,G", "60", "DP=10", "GT:AD", "1/2:1,4,5"));
    Record r = site.extract(m.data);
    EXPECT_EQ(r.exprValues, std::vector<double>{4});
    ASSERT_TRUE(site.mirror(m.data, r));
    // The expression is evaluated again on the swapped depths: AD 1,4,5 becomes 1,5,4, so index 1
    // now reads 5. A value carried over from before the mirror would still be 4.
    EXPECT_EQ(r.exprValues, std::vector<double>{5});
}

}  // namespace
