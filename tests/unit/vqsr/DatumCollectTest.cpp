#include "algo/vqsr/DatumCollect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "algo/vqsr/TrainingSource.h"
#include "base/Exception.h"

namespace {

// A parsed record over its own copy of the line.
struct Record {
    std::vector<char> text;
    VCFCache::Event event;
    explicit Record(const std::string& line) : text(line.begin(), line.end()) {
        text.push_back('\0');
        EXPECT_EQ(event.parse(text.data()), 0) << line;
    }
};

TEST(DatumCollect, VariantTypeBits) {
    const struct {
        const char* ref;
        const char* alt;
        int bits;
        int altCount;
    } cases[] = {
        {"A", "G", 1, 1},   {"A", "G,T", 1, 2},  {"AC", "GT", 4, 1}, {"A", "A,AT", 2, 2},
        // ALT "." lists no allele; "*" and the any-other allele are listed
        // (Number=A gives them values) but are no variant.
        {"A", ".", 0, 0},   {"A", "A", 0, 1},    {"A", "", 0, 0},    {"A", "G,", 1, 2},
        {"AT", "A,GC", 6, 2}, {"A", "AT,G", 3, 2}, {"A", "G,*", 1, 2}, {"A", "*", 0, 1},
        {"A", "<*>,G", 1, 2}, {"AT", "A,<NON_REF>", 2, 2}, {"A", "<NON_REF>", 0, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
        int16_t n = 0;
        EXPECT_EQ(variantTypeBits(c.ref, c.alt, &n), c.bits);
        EXPECT_EQ(n, c.altCount);
        EXPECT_EQ(variantTypeBits(c.ref, c.alt, nullptr), c.bits);
    }
}

TEST(DatumCollect, ExtractDatum) {
    const std::vector<std::string> ann = {"QD", "MQ", "FS", "qd"};
    const std::map<std::string, int> contigs = {{"chr1", 0}, {"chr2", 1}};
    const std::set<std::string> ignored = {"LowQual"};
    Record r("chr2\t101\t.\tC\tT\t55.5\tpass\tQD=1.5;MQ=3,5;FS;QD=2.5;SOR=");
    VariantDatum d;
    d.typeBits = 1;
    d.altCount = 1;
    ASSERT_TRUE(extractDatum(r.event, d, &ann, contigs, &ignored, 0));
    EXPECT_EQ(d.pos, 100);
    EXPECT_EQ(d.refLen, 1);
    EXPECT_EQ(d.contig, 1);
    EXPECT_TRUE(d.snp);
    EXPECT_TRUE(d.ti);
    EXPECT_EQ(d.qual, 55.5);
    ASSERT_EQ(d.values.size(), 4u);
    EXPECT_EQ(d.values[0], 2.5);  // the last QD wins
    EXPECT_EQ(d.values[1], 3.0);  // the leading number of a list
    EXPECT_TRUE(std::isnan(d.values[2]));  // a flag is missing
    EXPECT_TRUE(std::isnan(d.values[3]));  // keys are case-sensitive

    const struct {
        const char* filter;
        bool accepted;
    } filters[] = {{".", true}, {"PASS", true}, {"LowQual", true}, {"PASS;LowQual", true}, {"PASS;Other", false},
                   {"Other", false}};
    for (auto& f : filters) {
        SCOPED_TRACE(f.filter);
        Record rf(std::string("chr1\t5\t.\tA\tC\t.\t") + f.filter + "\tQD=1");
        VariantDatum e;
        EXPECT_EQ(extractDatum(rf.event, e, &ann, contigs, &ignored, 0), f.accepted);
        EXPECT_TRUE(extractDatum(rf.event, e, &ann, contigs, nullptr, 0));  // no set: FILTER not checked
        EXPECT_FALSE(e.ti);  // A>C is a transversion
        EXPECT_EQ(e.qual, 0.0);
    }
    // An annotation that is no number, an empty one and a list with an
    // empty item are damaged records, never a missing value or a prefix.
    for (const char* info : {"QD=abc", "QD=", "QD=5,", "QD=0x10", "QD=.,x"}) {
        SCOPED_TRACE(info);
        Record bad(std::string("chrX\t5\t.\tA\tC\t.\t.\t") + info);
        VariantDatum e;
        try {
            extractDatum(bad.event, e, &ann, contigs, nullptr, 0);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& x) {
            EXPECT_EQ(std::string(x.what()), "the record at chrX:5 has the INFO QD \"" + std::string(info + 3) +
                                                 "\", which is not a number");
        }
    }
    // The header's Number bounds a list; a count is never negative; a
    // list fitting its Number and an undeclared one count by their first item.
    // RPA counts no reads or alleles, but its header declares it Integer.
    const std::vector<std::string> counted = {"DP", "AS_QD", "RPA", "MLEAC"};
    const std::vector<AnnotationDecl> numbers = {{"1", true}, {"A", false}, {"R", true}, {"A", true}};
    const struct {
        const char* info;
        const char* error;  // null: read
        double first;
    } listCases[] = {
        {"DP=5,6", "INFO DP value \"5,6\" at chrX:5 has 2 values, where Number=1 gives 1", 0},
        {"DP=-5", "Negative INFO DP count \"-5\" at chrX:5", 0},
        {"DP=3.5", "Invalid INFO DP value \"3.5\" at chrX:5", 0},
        {"DP=3.0", nullptr, 3},
        {"DP=7;AS_QD=1,2", "INFO AS_QD value \"1,2\" at chrX:5 has 2 values, where Number=A gives 1", 0},
        {"DP=7;AS_QD=-1.5", nullptr, 7},
        {"DP=.", nullptr, NAN},
        {"DP=0", nullptr, 0},
        {"DP=7;RPA=3,2.5", "Invalid INFO RPA value \"2.5\" at chrX:5", 0},
        {"DP=7;RPA=-1,3", nullptr, 7},
        {"DP=7;MLEAC=-1", "Negative INFO MLEAC count \"-1\" at chrX:5", 0},
    };
    for (const auto& c : listCases) {
        SCOPED_TRACE(c.info);
        Record rec(std::string("chrX\t5\t.\tA\tC\t.\t.\t") + c.info);
        VariantDatum e;
        try {
            extractDatum(rec.event, e, &counted, contigs, nullptr, 0, &numbers);
            EXPECT_FALSE(c.error) << "no error";
            if (std::isnan(c.first))
                EXPECT_TRUE(std::isnan(e.values[0]));
            else
                EXPECT_EQ(e.values[0], c.first);
        } catch (const RuntimeError& x) {
            ASSERT_TRUE(c.error) << x.what();
            EXPECT_EQ(std::string(x.what()), c.error);
        }
    }
    Record dot("chrX\t5\t.\tA\tC\t.\t.\tQD=.;MQ=.,4");
    VariantDatum e;
    EXPECT_TRUE(extractDatum(dot.event, e, &ann, contigs, nullptr, 0));
    EXPECT_EQ(e.contig, -1);
    EXPECT_TRUE(std::isnan(e.values[0]));
    EXPECT_TRUE(std::isnan(e.values[1]));  // a "." first item is missing
}

TEST(DatumCollect, CollectTakesRecordsStartingInTheWindowOfTheRightClass) {
    const std::vector<std::string> ann = {"QD"};
    const std::map<std::string, int> contigs = {{"chr1", 0}};
    Record a("chr1\t10\t.\tA\tG\t.\t.\tQD=1");       // SNP, before the window
    Record b("chr1\t11\t.\tAC\tGT\t.\t.\tQD=2");     // MNP: SNP class
    Record c("chr1\t12\t.\tA\tAT\t.\t.\tQD=3");      // indel
    Record d("chr1\t13\t.\tA\tA\t.\t.\tQD=4");       // no usable ALT
    Record e("chr1\t14\t.\tA\tG\t.\tLowQual\tQD=5");  // filtered
    const std::vector<const VCFCache::Event*> records = {&a.event, &b.event, &c.event, &d.event, &e.event};
    const std::set<std::string> none;
    for (int varType : {1, 2, 3}) {
        SCOPED_TRACE(varType);
        DatumExtractParams p;
        p.varType = varType;
        p.annotations = &ann;
        p.contigs = &contigs;
        p.ignoredFilters = &none;
        std::vector<VariantDatum> out;
        collectDatums(10, 20, records, out, varType == 3, p);
        std::vector<double> qd;
        for (auto& x : out) {
            qd.push_back(x.values[0]);
            EXPECT_EQ(x.aggre, varType == 3);
        }
        const std::vector<double> expect = varType == 1 ? std::vector<double>{2} :
                                           varType == 2 ? std::vector<double>{3} : std::vector<double>{2, 3};
        EXPECT_EQ(qd, expect);
    }
}

TEST(DatumCollect, PhredPriorToLog10Odds) {
    EXPECT_NEAR(phredPriorToLog10Odds(15), std::log10(1 - std::pow(10, -1.5)) + 1.5, 1e-12);
    EXPECT_NEAR(phredPriorToLog10Odds(15), 1.486, 1e-3);
    EXPECT_NEAR(phredPriorToLog10Odds(2), -0.233, 1e-3);
}

TEST(TrainingSource, ParameterErrors) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"hapmap", "ValCal: Failed to parse training data source hapmap\n"},
        {"hapmap,known=yes", "resource_param: Invalid known value yes\n"},
        {"hapmap,prior=high", "resource_param: Invalid prior value high\n"},
        {"hapmap,truth", "resource_param: Invalid truth value \n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            TrainingSource::parse("/nonexistent.vcf.gz", c.text);
            ADD_FAILURE() << "no exception";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Good parameters get as far as opening the file.
    EXPECT_THROW(TrainingSource::parse("/nonexistent.vcf.gz", "a,known=TRUE,other=1"), Exception);
}

TEST(TrainingSource, LabelsByPositionAndClass) {
    QV_NEED(testutil::haveTool("bgzip") && testutil::haveTool("tabix"), "bgzip and tabix");
    testutil::TempDir tmp;
    const std::string vcf = tmp.write("r.vcf",
                                      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                      "chr1\t10\t.\tA\tT\t.\tPASS\t.\n"      // SNP site: any alleles
                                      "chr1\t10\t.\tC\tG\t.\t.\t.\n"         // second record, same site
                                      "chr1\t20\t.\tA\tAT\t.\t.\t.\n"        // indel: not a SNP datum's site
                                      "chr1\t30\t.\tA\t.\t.\t.\t.\n"         // no allele: no site
                                      "chr1\t40\t.\tA\tG\t.\tLowQual\t.\n"   // filtered: only bad
                                      "chr1\t50\t.\tAAAAA\tGAAAA\t.\t.\t.\n");  // spans two windows
    ASSERT_EQ(system(("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz").c_str()), 0);
    std::vector<std::unique_ptr<TrainingSource>> sources;
    sources.push_back(TrainingSource::parse(vcf + ".gz", "res,known=true,training=true,truth=false,bad=true,"
                                                          "consensus=true,prior=12"));
    EXPECT_EQ(sources[0]->name, "res");
    sources.push_back(sources[0]->clone());
    sources[1]->bad = false;
    sources[1]->truth = true;
    sources[1]->consensus = false;
    sources[1]->prior = 0;
    for (auto& s : sources) s->reader->setContig("chr1");

    std::vector<VariantDatum> datums(6);
    const int pos[] = {9, 19, 29, 39, 49, 51};
    for (int i = 0; i < 6; ++i) datums[i].pos = pos[i];
    datums[1].typeBits = 1;
    std::vector<const VCFCache::Event*> events;
    labelDatums(datums, 0, 0, 50, sources, events);
    // The next window labels only its own datum; the record at 49 that
    // reaches into it starts in the earlier window and counts only there.
    labelDatums(datums, 5, 50, 100, sources, events);
    EXPECT_FALSE(datums[5].bad);
    EXPECT_EQ(datums[4].cc, 1);
    EXPECT_TRUE(datums[4].known);
    EXPECT_TRUE(datums[0].known && datums[0].training && datums[0].truth && datums[0].bad);
    EXPECT_EQ(datums[0].cc, 2);  // two records of the consensus source
    EXPECT_EQ(datums[0].prior, 12);
    EXPECT_TRUE(datums[1].bad);
    EXPECT_FALSE(datums[1].known);  // an indel record does not label a SNP
    EXPECT_TRUE(!datums[2].bad && !datums[2].known);  // a record of no allele labels nothing
    EXPECT_TRUE(datums[3].bad && !datums[3].known);
    EXPECT_EQ(datums[3].prior, 2.0);
    sources.pop_back();  // a reader copy goes before the reader it copies
}

}  // namespace
