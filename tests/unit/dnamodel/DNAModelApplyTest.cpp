// The DNA model file reader's rules and the predictor's folding and record
// rewriting, on small model documents and one-line VCFs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/algo/ModelOption.h"
#include "algo/vmodel/DNAModelApply/DNAModelApply.h"
#include "algo/vmodel/DNAModelTrain/DNAModelTrain.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "base/OutputStaging.h"
#include "readdata/vcf/VCFWriter.h"
#include "../vmodel/VmodelTestUtil.h"
#include "../../support/TestUtil.h"

namespace {

// Stops short of the column line, so that headerText can put a test's own header lines in between.
// AC has a value per ALT allele, AD one per allele and PL one per genotype, so a record's lists
// must match its allele count.
const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"\">\n"
    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"\">\n";

std::string scratch(const std::string& name) {
    return testutil::processScratch(name);
}

// Writing under a name used before replaces that file, which is why several cases can share
// "plain".
std::string writeModel(const std::string& name, const nlohmann::json& doc) {
    const std::string path = scratch(name);
    EXPECT_TRUE(writeModelBundle(path, "##Created\n", doc.dump()));
    return path;
}

// A four-class booster text the library loads, of three features: a
// categorical one and two of values, as baseDoc's features make rows.
const std::string& booster() {
    static const std::string text = testutil::readFile(std::string(QV_TESTDATA_DIR) + "/gbdt/cat4.json");
    return text;
}

// The valid document the tests start from; each bad case changes one thing in it. The feature
// lists have three entries because the booster was made for three features.
nlohmann::json baseDoc() {
    return {{"model_ID", "id-1"},       {"algo_name", "Kestrane"},
            {"algo_param", ""},         {"SNP_model", booster()},
            {"INDEL_model", booster()}, {"model_version", 20240331},
            {"SNP_features", {"AC", "QUAL", "DP"}}, {"INDEL_features", {"AC", "QUAL", "DP"}}};
}

// Each line in extra must bring its own newline, and several samples are given in one string
// separated by tabs.
std::string headerText(const std::string& extra, const char* samples = "S1") {
    return std::string(kHeader) + extra + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + samples +
           "\n";
}

// The message load threw, or "" when it loaded.
std::string loadError(DNAModelApply::Model& model, const std::string& path, const std::string& header) {
    vmodeltest::VcfText text(header);
    try {
        model.load(path, text.header, "DNAModelApply");
    } catch (const Exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        // The prefix tells an exception of a foreign type apart from the program's own in the
        // failure text.
        return std::string("not ours: ") + e.what();
    }
    return "";
}

TEST(DNAModelFile, ReaderRules) {
    const std::string withId = headerText("##QuorvaneModelID=id-1\n");
    nlohmann::json noId = baseDoc();
    // An empty model_ID turns the comparison off: this model loads even with a VCF that has no ID
    // line.
    noId["model_ID"] = "";
    nlohmann::json prefix = baseDoc();
    // The VCF's id-1 begins with "id-", so a comparison of prefixes would accept this model; the
    // whole ID must match.
    prefix["model_ID"] = "id-";
    nlohmann::json next = baseDoc();
    // One above 20240331, the newest version the reader accepts.
    next["model_version"] = 20240332;
    nlohmann::json fraction = baseDoc();
    // The fraction is cut off, not rounded: 20240331.75 counts as 20240331 and so is still
    // supported.
    fraction["model_version"] = 20240331.75;
    nlohmann::json expr = baseDoc();
    // A leading "=" marks a feature computed from an expression.
    expr["SNP_features"] = {"AC", "QUAL", "=DP*2"};
    nlohmann::json oldExpr = expr;
    // Expressions are known from 20240331 on, so the same document one version lower must be
    // refused, with the feature named.
    oldExpr["model_version"] = 20240330;
    nlohmann::json indelOnly = baseDoc();
    // One of the two boosters is enough to load; the reader refuses a document that has neither,
    // as noModels does.
    indelOnly.erase("SNP_model");
    nlohmann::json noParam = baseDoc();
    noParam.erase("algo_param");
    nlohmann::json noModels = baseDoc();
    noModels.erase("SNP_model");
    noModels.erase("INDEL_model");
    nlohmann::json badVersion = baseDoc();
    // The same digits as text: the field must be a JSON number.
    badVersion["model_version"] = "20240331";
    nlohmann::json cutSnp = baseDoc();
    // Half of the booster's text still makes a valid JSON string in the document, so the failure
    // arises when the booster is loaded and not when the file is parsed.
    cutSnp["SNP_model"] = booster().substr(0, booster().size() / 2);
    nlohmann::json vcfIndel = baseDoc();
    vcfIndel["INDEL_model"] = headerText("");
    struct Case {
        const char* what;
        std::string path;
        std::string header;
        std::string error;  // "" loads
    } cases[] = {
        // The model is read first: its kind explains a VCF of other samples.
        {"two samples, no file", scratch("absent.model"), headerText("", "S1\tS2"),
         "DNAModelApply: Failed to load model file " + scratch("absent.model")},
        {"two samples", writeModel("plain", baseDoc()), headerText("", "S1\tS2"),
         " has 2 sample columns (S1, S2): the model scores the calls of one sample"},
        // Another kind of model is named as such, before the samples of the
        // VCF made for it.
        {"tumor/normal model", writeModel("tn", nlohmann::json{{"ModelType", "TNModelGB"}, {"StencilID", "x"}}),
         headerText("", "T\tN"),
         "DNAModelApply: model file " + scratch("tn") +
             " is a tumor/normal model (made by TNModelTrain, applied by TNModelApply), not a DNA model"},
        {"copy-number model", writeModel("cnv", nlohmann::json{{"ModelType", "CNVModel"}}), withId,
         "DNAModelApply: model file " + scratch("cnv") +
             " is a copy-number model (made by CNVModelTrain, applied by CNVModelApply), not a DNA model"},
        {"no file", scratch("absent.model"), withId, "DNAModelApply: Failed to load model file " + scratch("absent.model")},
        {"plain", writeModel("plain", baseDoc()), withId, ""},
        {"no ID line", writeModel("plain", baseDoc()), headerText(""),
         "DNAModelApply: The Kestrane output VCF does not contain a model ID. Please include the model file when "
         "running Kestrane."},
        {"empty ID", writeModel("noid", noId), headerText(""), ""},
        {"prefix ID", writeModel("prefix", prefix), withId,
         "DNAModelApply: The Model ID does not match: model file " + scratch("prefix") + " has model_ID '"},
        {"next version", writeModel("next", next), withId,
         "DNAModelApply: The model file " + scratch("next") + " version 20240332 is not supported"},
        {"fraction", writeModel("fraction", fraction), withId, ""},
        {"expression", writeModel("expr", expr), withId, ""},
        {"expression, older", writeModel("oldexpr", oldExpr), withId,
         "DNAModelApply: model file " + scratch("oldexpr") +
             ": DNAModel: model file does not match the software version: it names the feature '=DP*2', which this "
             "version does not know. You may want to use a newer software version."},
        {"INDEL model only", writeModel("indelonly", indelOnly), withId, ""},
        {"no algo_param", writeModel("noparam", noParam), withId,
         "DNAModelApply: The model file " + scratch("noparam") + " is invalid, some required parameters are missing"},
        {"no model", writeModel("nomodels", noModels), withId,
         "DNAModelApply: The model file " + scratch("nomodels") + " is invalid, some required parameters are missing"},
        {"not an object", writeModel("array", nlohmann::json::array({1, 2})), withId,
         "DNAModelApply: The model file " + scratch("array") + " is invalid, some required parameters are missing"},
        {"version text", writeModel("badversion", badVersion), withId,
         "DNAModelApply: The model file " + scratch("badversion") + " is invalid: field /model_version should be a number, not a string"},
        // A booster the library cannot load is the file's fault, said once
        // without the library's stack trace.
        {"cut SNP booster", writeModel("cutsnp", cutSnp), withId,
         "DNAModelApply: Failed to load the SNP model: "},
        {"INDEL booster of another kind", writeModel("vcfindel", vcfIndel), withId,
         "(the INDEL booster of model file " + scratch("vcfindel") + ")"},
    };
    // Each case gets a fresh model, so nothing from an earlier load can hide a failure. An
    // expected error is matched as a part of the message, because some messages go on with the
    // library's own words; an empty one must match exactly.
    for (const Case& c : cases) {
        DNAModelApply::Model model;
        const std::string error = loadError(model, c.path, c.header);
        if (c.error.empty())
            EXPECT_EQ(error, "") << c.what;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find("Stack trace"), std::string::npos) << c.what << ": " << error;
    }
    // Written with writeModelBundle directly, since writeModel dumps a finished document and
    // cannot produce text that breaks off after a key.
    const char* corrupt = "{\"model_ID\": ";
    ASSERT_TRUE(writeModelBundle(scratch("corrupt"), "##Created\n", corrupt));
    DNAModelApply::Model model;
    // rfind with position 0 matches at the start of the string only, so this checks the beginning
    // of the message and leaves the parser's detail after the comma open.
    EXPECT_EQ(loadError(model, scratch("corrupt"), withId).rfind("DNAModelApply: The model file " + scratch("corrupt") +
                                                                    " is corrupted, ",
                                                                0),
              0u);

    // One model is loaded three times on purpose: the last file has no SNP booster, and snpModel
    // must come out empty although the two files before it had one.
    DNAModelApply::Model m;
    ASSERT_EQ(loadError(m, writeModel("fraction", fraction), withId), "");
    EXPECT_EQ(m.version, 20240331u);
    ASSERT_EQ(loadError(m, writeModel("expr", expr), withId), "");
    // The selection keeps the expression without its "=" mark.
    EXPECT_EQ(m.data.snpSelection.expressions, std::vector<std::string>{"DP*2"});
    ASSERT_EQ(loadError(m, writeModel("indelonly", indelOnly), withId), "");
    EXPECT_TRUE(m.snpModel.empty());
    EXPECT_EQ(m.indelModel, booster());
}

// Without a mirror parameter the version decides: 20220101 gives mode 0 and 20220112 gives mode 2.
// A given "2" holds, except that at version 20220111 a model with an RPA_0 feature gets mode 1;
// one version later the same model gets 2.
TEST(DNAModelFile, MirrorModeByVersion) {
    const std::string header = headerText("##QuorvaneModelID=id-1\n");
    struct Case {
        uint64_t version;
        bool rpa;
        const char* mirror;
        int mode;
    } cases[] = {
        {20220111, true, "2", 1}, {20220112, true, "2", 2}, {20220101, false, nullptr, 0},
        {20220112, false, nullptr, 2}, {20220111, false, "2", 2},
    };
    for (const Case& c : cases) {
        nlohmann::json doc = baseDoc();
        doc["model_version"] = c.version;
        // The list keeps three entries, so it still fits the booster's feature count.
        if (c.rpa) doc["INDEL_features"] = {"AC", "QUAL", "RPA_0"};
        // The parameter's value is text, not a number.
        if (c.mirror) doc["model_params"] = {{"mirror", c.mirror}};
        DNAModelApply::Model m;
        ASSERT_EQ(loadError(m, writeModel("mirror", doc), header), "") << c.version;
        EXPECT_EQ(m.data.mirrorMode, c.mode) << c.version << " " << c.rpa;
    }
}

// A predictor over a model without boosters, for folding and writing.
struct Bench {
    // Members are destroyed in reverse order, so the predictor goes before the header and the
    // model it was built on. It sees later changes to the model: ContextWindow configures new
    // features after construction and gets them in its output.
    vmodeltest::VcfText text;
    DNAModelApply::Model model;
    std::unique_ptr<DNAModelApply::Predictor> predictor;

    Bench(const std::string& extraHeader, const std::string& lines, int ploidy, uint64_t version)
        : text(headerText(extraHeader) + lines) {
        // Does by hand what load would do from a file, which allows a model without boosters and
        // any version a test asks for.
        model.data.configure(version, {}, DNAModelData::defaultSnpFeatures(), DNAModelData::defaultIndelFeatures());
        model.version = version;
        model.ploidy = ploidy;
        // findDef takes its position by reference, so it needs a variable even though the result
        // is not used.
        size_t pos = 0;
        // The mode follows the header: a test turns gVCF output on by passing an ALT line for
        // NON_REF.
        model.gvcf = text.header.findDef("ALT", "NON_REF", pos) ? 1 : 0;
        predictor.reset(new DNAModelApply::Predictor("DNAModelApply", text.header, model));
    }

    // The written line of record 0 with predictions folded from rows.
    std::string write(int allele1, int allele2, const std::vector<std::vector<double>>& rows) {
        std::vector<DNAModelApply::Prediction> p(1);
        // The two alleles share one integer, allele1 in the upper 16 bits and allele2 in the
        // lower: 1 and 2 give 65538.
        p[0].code = allele1 << 16 | allele2;
        std::vector<double> flat;
        for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
        // The rows lie one after another in flat, four classes each. The vector of zeros assigns
        // every row to prediction 0, so a second row is folded into the same record as its mirror.
        predictor->mergePredictions(flat, std::vector<int>(rows.size(), 0), p);
        // Kept in members because p ends with this call and the tests check the fold as well as
        // the line.
        best = p[0].best;
        slot0 = p[0].slots[0];
        const std::string path = scratch("write.vcf");
        VCFWriter writer("DNAModelApply");
        writer.open(path);
        std::vector<const VCFCache::Event*> events = {&text.events[0]};
        predictor->writeVcf(writer, events, p);
        // The writer must be closed before the file is read back, or the record could still be in
        // its buffer.
        writer.close();
        const std::string all = testutil::readFile(path);
        std::remove(path.c_str());
        // The text ends in a newline, so the search starts one character before it and finds the
        // newline that ends the line above. What is returned is the last line with its own
        // newline.
        return all.substr(all.rfind('\n', all.size() - 2) + 1);
    }
    int best = -1;
    double slot0 = -1;
};

// The four classes of a row are 0/0, 0/a, a/a and a/b, but best counts five slots, with 0/b as
// slot 3, which the mirror row reaches. So class 3 of the record's own row becomes best 4. ML_PROB
// is the chosen row's 0/0 probability, except where both rows say 0/0: there 1.00 is expected,
// neither 0.60 nor 0.50. In a tie the lower class wins, so 0.4 against 0.4 is rejected.
TEST(DNAModelPredictor, DiploidVerdicts) {
    const std::string snp = "chr1\t100\t.\tA\tG\t50\tPASS\tDP=10\tGT:AD:PL\t0/1:5,5:30,0,30\n";
    struct Case {
        const char* what;
        std::vector<std::vector<double>> rows;
        int best;
        const char* line;
    } cases[] = {
        {"rejected", {{0.7, 0.2, 0.05, 0.05}}, 0, "chr1\t100\t.\tA\tG\t50.00\tMLrejected\tDP=10;ML_PROB=0.70\tGT:AD:PL\t0/1:5,5:30,0,30\n"},
        {"tie", {{0.4, 0.4, 0.1, 0.1}}, 0, "chr1\t100\t.\tA\tG\t50.00\tMLrejected\tDP=10;ML_PROB=0.40\tGT:AD:PL\t0/1:5,5:30,0,30\n"},
        {"hom", {{0.1, 0.2, 0.6, 0.1}}, 2, "chr1\t100\t.\tA\tG\t50.00\tPASS\tDP=10;ML_PROB=0.10\tGT:AD:PL\t1/1:5,5:30,0,30\n"},
        // b is beyond the record's alleles: a/b is no genotype, GT stays.
        {"a/b of one allele", {{0.1, 0.2, 0.1, 0.6}}, 4, "chr1\t100\t.\tA\tG\t50.00\tPASS\tDP=10;ML_PROB=0.10\tGT:AD:PL\t0/1:5,5:30,0,30\n"},
        {"both rows 0/0", {{0.6, 0.2, 0.1, 0.1}, {0.5, 0.3, 0.1, 0.1}}, 0, "chr1\t100\t.\tA\tG\t50.00\tMLrejected\tDP=10;ML_PROB=1.00\tGT:AD:PL\t0/1:5,5:30,0,30\n"},
    };
    for (const Case& c : cases) {
        Bench bench("", snp, 2, 20240331);
        // Alleles 1 and 2 are asked for although the record has a single ALT, which is how the a/b
        // case reaches an allele that does not exist.
        EXPECT_EQ(bench.write(1, 2, c.rows), c.line) << c.what;
        EXPECT_EQ(bench.best, c.best) << c.what;
    }
    // A record scored before: the new score and verdict replace the old.
    const std::string scored = "chr1\t100\t.\tA\tG\t50\tMLrejected\tDP=10;ML_PROB=0.70\tGT:AD:PL\t0/1:5,5:30,0,30\n";
    // MLrejected was the record's only filter, so taking it away leaves "." and not PASS: the
    // earlier filter value is not known any more.
    Bench again("", scored, 2, 20240331);
    EXPECT_EQ(again.write(1, 2, {{0.1, 0.2, 0.6, 0.1}}),
              "chr1\t100\t.\tA\tG\t50.00\t.\tDP=10;ML_PROB=0.10\tGT:AD:PL\t1/1:5,5:30,0,30\n");
    // The mirror row (a, b traded) takes over when it is not 0/0 and its
    // 0/0 is below the record's.
    const std::string multi = "chr1\t100\t.\tA\tG,T\t50\t.\tDP=10\tGT:AD:PL\t1/2:1,5,5:90,60,60,60,0,60\n";
    Bench bench("", multi, 2, 20240331);
    // The record's row has 0/0 at 0.3, the mirror's at 0.2, and the mirror's best class is 1 with
    // 0.7. Its first allele is the record's second, so 0/a there means 0/2 here: slot 3, and
    // ML_PROB is the mirror's 0.20.
    EXPECT_EQ(bench.write(1, 2, {{0.3, 0.5, 0.1, 0.1}, {0.2, 0.7, 0.05, 0.05}}),
              "chr1\t100\t.\tA\tG,T\t50.00\t.\tDP=10;ML_PROB=0.20\tGT:AD:PL\t0/2:1,5,5:90,60,60,60,0,60\n");
    EXPECT_EQ(bench.best, 3);
}

// The row is the same in both halves and favours 0/1 with 0.6. At version 20240330 an unphased 1/2
// is left as it stands, without a score, while 1|2 is not taken for the same genotype and is
// rewritten to 0/1 with ML_PROB.
TEST(DNAModelPredictor, OlderModelKeepsGivenOneTwo) {
    const char* rows = "chr1\t100\t.\tA\tG,T\t50\t.\tDP=10\tGT:AD:PL\t%s:1,5,5:90,60,60,60,0,60\n";
    char unphased[256], phased[256];
    std::snprintf(unphased, sizeof unphased, rows, "1/2");
    std::snprintf(phased, sizeof phased, rows, "1|2");
    {
        Bench bench("", unphased, 2, 20240330);
        EXPECT_EQ(bench.write(1, 2, {{0.1, 0.6, 0.2, 0.1}}),
                  "chr1\t100\t.\tA\tG,T\t50.00\t.\tDP=10\tGT:AD:PL\t1/2:1,5,5:90,60,60,60,0,60\n");
    }
    {
        Bench bench("", phased, 2, 20240330);
        EXPECT_EQ(bench.write(1, 2, {{0.1, 0.6, 0.2, 0.1}}),
                  "chr1\t100\t.\tA\tG,T\t50.00\t.\tDP=10;ML_PROB=0.10\tGT:AD:PL\t0/1:1,5,5:90,60,60,60,0,60\n");
    }
}

// In gVCF mode the record gets an ML list in its sample column, one value per genotype, instead of
// ML_PROB in INFO. The values follow the VCF order of genotypes, where j/k with j not above k
// stands at index k(k+1)/2 + j.
TEST(DNAModelPredictor, GvcfGenotypeProbabilities) {
    const std::string alt = "##ALT=<ID=NON_REF,Description=\"\">\n##GVCFBlock0-20=minGQ=0\n";
    {
        Bench bench(alt, "chr1\t100\t.\tA\tG,<NON_REF>\t50\t.\tDP=10\tGT:AD:PL\t0/1:5,5,0:30,0,30,40,40,80\n", 2,
                    20240331);
        // For three alleles the order is 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. The four classes go to 0/0,
        // 0/1, 1/1 and 1/2, and the genotypes the model does not score get 0. Three decimals are
        // kept: 0.0005 is written as 0.001 and 0.00049 as 0.
        EXPECT_EQ(bench.write(1, 2, {{0.2, 0.0005, 0.00049, 0.79}}),
                  "chr1\t100\t.\tA\tG,<NON_REF>\t50.00\t.\tDP=10\tGT:AD:ML:PL\t1/2:5,5,0:0.2,0.001,0,0,0.79,0:30,0,30,"
                  "40,40,80\n");
    }
    {
        Bench bench(alt, "chr1\t100\t.\tA\tG,T,<NON_REF>\t50\t.\tDP=10\tGT:AD:PL\t0/1:5,5,0,0:30,0,30,40,40,80,1,1,1,1\n",
                    2, 20240331);
        // With a = 2 and b = 3 the classes are 0/0, 0/2, 2/2 and 2/3, at indices 0, 3, 5 and 8 of
        // the ten genotypes: 2/3 is 3*4/2 + 2 = 8.
        EXPECT_EQ(bench.write(2, 3, {{0.1, 0.2, 0.3, 0.4}}),
                  "chr1\t100\t.\tA\tG,T,<NON_REF>\t50.00\t.\tDP=10\tGT:AD:ML:PL\t2/3:5,5,0,0:0.1,0,0,0.2,0,0.3,0,0,"
                  "0.4,0:30,0,30,40,40,80,1,1,1,1\n");
    }
    {
        // Neither selected allele exists: 0/0.
        Bench bench(alt, "chr1\t100\t.\tA\t<NON_REF>\t50\t.\tDP=10\tGT:AD:PL\t0/1:5,5:30,0,30\n", 2, 20240331);
        // Class 1 leads with 0.6 but belongs to an allele the record lacks. Its probability is
        // dropped and not shared out: ML keeps the 0.1 of 0/0 and zeros.
        EXPECT_EQ(bench.write(2, 2, {{0.1, 0.6, 0.2, 0.1}}),
                  "chr1\t100\t.\tA\t<NON_REF>\t50.00\t.\tDP=10\tGT:AD:ML:PL\t0/0:5,5:0.1,0,0:30,0,30\n");
    }
}

// Records starting up to 1000 bases before the window are neighbours of the
// window's records but not written; earlier ones are left out even when they
// reach into the window.
TEST(DNAModelPredictor, ContextWindow) {
    // Filled in with position, REF and ALT by snprintf below; the rest is the same for every site,
    // so that position is what tells them apart.
    const char* site = "chr1\t%d\t.\t%s\t%s\t50\t.\tDP=10\tGT:AD:PL\t0/1:5,5:30,0,30\n";
    std::string lines;
    char line[256];
    const struct {
        int pos;  // 1-based
        const char *ref, *alt;
    } sites[] = {{900, "ACGTACGTAC", "A"}, {1001, "A", "G"}, {2001, "C", "T"}, {2500, "G", "A"}, {3001, "T", "C"}};
    for (const auto& x : sites) {
        std::snprintf(line, sizeof line, site, x.pos, x.ref, x.alt);
        lines += line;
    }
    Bench bench("", lines, 2, 20240331);
    // Two features that depend on neighbouring records alone, so the printed values show exactly
    // which records the predictor took into account.
    bench.model.data.configure(20240331, {}, {"NB_1000", "pos_dist_mean"}, {"NB_1000", "pos_dist_mean"});
    // Makes predict print the feature row of each event it handles to stderr, which is the way
    // this test sees the features.
    bench.model.debug.parse("*");
    std::vector<const VCFCache::Event*> events;
    // These are pointers into the bench's own events, so the change to the first event's end below
    // is seen by predict.
    for (const VCFCache::Event& e : bench.text.events) events.push_back(&e);
    // A deletion at 900 spans 900..909: widen its reach into the window.
    bench.text.events[0].end = 2100;
    std::vector<DNAModelApply::Prediction> out;
    testing::internal::CaptureStderr();
    // The window is 0-based and leaves out its end: it holds 1-based 2001 to 3000. So 3001 is
    // context and not a result, and 1001, 0-based 1000, is the first position that still counts as
    // context.
    bench.predictor->predict("chr1", 2000, 3000, events, out);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 2u);
    // The index counts from the start of the events passed in, context records included, so the
    // first record of the window is 2 and not 0.
    EXPECT_EQ(out[0].eventIndex, 2);
    EXPECT_EQ(out[1].eventIndex, 3);
    // 2001: neighbours 1001, 2500 and 3001 (1000 bases either side); 900 is not seen.
    EXPECT_NE(err.find("Event 2/0 chr1:2001 1/2 -1,NB_1000=3,pos_dist_mean=749.5\n"), std::string::npos) << err;
    // The mean is over the nearest record on each side, not over all neighbours. For 2001 that is
    // (1000 + 499) / 2 = 749.5, where all three would give 833; for 2500 it is (499 + 501) / 2 =
    // 500. Record 1001 is 1,499 bases from 2500, so only two neighbours are counted there.
    EXPECT_NE(err.find("Event 3/0 chr1:2500 1/2 -1,NB_1000=2,pos_dist_mean=500\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("chr1:900"), std::string::npos) << err;
}

TEST(DNAModelPredictor, HaploidFold) {
    Bench bench("", "chr1\t100\t.\tA\tG,T\t50\t.\tDP=10\tGT:AD:PL\t1:1,5,5:90,0,60\n", 1, 20240331);
    // Own row: slots 0.2, 0.3, 0.5; mirror row's classes 1 and 2 trade.
    EXPECT_EQ(bench.write(1, 2, {{0.2, 0.3, 0.5, 0}, {0.4, 0.5, 0.1, 0}}),
              "chr1\t100\t.\tA\tG,T\t50.00\t.\tDP=10;ML_PROB=0.30\tGT:AD:PL\t2:1,5,5:90,0,60\n");
    EXPECT_EQ(bench.best, 2);
    // 0.2 + 0.4 is not exact in binary, so the average is compared with a tolerance of a few units
    // in the last place.
    EXPECT_DOUBLE_EQ(bench.slot0, 0.3);
}

}  // namespace

namespace {

// A stencil read into the training document, written back by saveModel.
TEST(DNAModelTrainFile, StencilRoundTrip) {
    // The stencil has a version with a fraction, to be cut to 20220111, and no INDEL_features, to
    // be filled with the defaults.
    nlohmann::json stencil = {{"model_ID", "s-1"},       {"algo_name", "Kestrane"},
                              {"algo_param", "--x 1"},   {"model_version", 20220111.9},
                              {"model_params", {{"mirror", "1"}}}, {"SNP_features", {"QUAL", "DP"}}};
    const std::string in = writeModel("stencil", stencil);
    // Help mode builds the algo without its training inputs.
    AlgoContext ctx;
    ctx.mode = MODE_HELP;
    std::string out = scratch("saved.model");
    std::vector<std::string> words = {"DNAModelTrain", out};
    // argv points into the strings of words, so words must not grow or go away while train may use
    // the pointers.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    DNAModelTrain train(ctx, int(argv.size()), argv.data());
    train.outputPath = out;
    EXPECT_EQ(train.loadStencil(in), "s-1");
    EXPECT_EQ(train.modelVersion, 20220111u);
    EXPECT_EQ(train.modelParams.at("mirror"), "1");
    EXPECT_EQ(train.snpFeatures, (std::vector<std::string>{"QUAL", "DP"}));
    EXPECT_EQ(train.indelFeatures, DNAModelData::defaultIndelFeatures());
    // saveModel writes the document as it stands and does not load the booster, so any text will
    // do here; packModel below does check it.
    train.document["SNP_model"] = "booster";
    train.saveModel();
    ASSERT_TRUE(commitRunOutputs());  // the staged file onto its name
    std::string comment, payload;
    ASSERT_TRUE(readModelBundle(train.outputPath, comment, payload));
    // The rest of the comment line varies from run to run, so only its beginning is compared.
    EXPECT_EQ(comment.rfind("##Created on ", 0), 0u);
    const nlohmann::json back = parseJson(payload);
    EXPECT_EQ(back["model_version"], 20220111u);
    EXPECT_EQ(back["algo_param"], "--x 1");
    EXPECT_EQ(back["SNP_features"], nlohmann::json({"QUAL", "DP"}));
    EXPECT_EQ(back["SNP_model"], "booster");
    // Parsing and dumping again must give the same bytes, which holds only if the payload has no
    // spare whitespace and its keys are sorted, as nlohmann::json keeps them.
    EXPECT_EQ(payload, back.dump());  // compact, keys in byte order

    // Packing: the booster file's text, the newest version by default.
    const std::string boosterPath = scratch("booster.txt");
    FILE* f = std::fopen(boosterPath.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(booster().c_str(), f);
    std::fclose(f);
    // Here SNP_model is the path of a file, and packModel puts that file's text in its place. The
    // result goes to the same outputPath and replaces the model saved above.
    train.packModel({{"model_ID", "p"}, {"algo_name", "Kestrane"}, {"algo_param", ""}, {"SNP_model", boosterPath}},
                    "p.json");
    ASSERT_TRUE(commitRunOutputs());
    ASSERT_TRUE(readModelBundle(train.outputPath, comment, payload));
    const nlohmann::json packed = parseJson(payload);
    // The version comes from the default and not from the stencil loaded earlier, which had set
    // 20220111 in the same object.
    EXPECT_EQ(packed["model_version"], 20240331u);
    EXPECT_EQ(packed["SNP_model"], booster());
    // A booster the library cannot load is never packed.
    const std::string cut = scratch("cut.txt");
    f = std::fopen(cut.c_str(), "w");
    ASSERT_TRUE(f);
    // Valid JSON but no booster, so the refusal must come from loading it and not from parsing.
    std::fputs("{\"learner\": 1}\n", f);
    std::fclose(f);
    try {
        train.packModel({{"model_ID", "p"}, {"algo_name", "Kestrane"}, {"algo_param", ""}, {"SNP_model", cut}},
                        "p.json");
        ADD_FAILURE() << "packed";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("DNAModelTrain: The SNP_model file " + cut + " is not a booster model: ", 0),
                  0u)
            << e.what();
    }
    // packed was parsed before the refused attempt. A booster that was not given is left out of
    // the document, not written as an empty field.
    EXPECT_FALSE(packed.contains("INDEL_model"));
    // Neither algo_param nor a booster is given, so there is nothing complete to pack.
    EXPECT_THROW(train.packModel({{"model_ID", "p"}, {"algo_name", "Kestrane"}}, "p.json"), RuntimeError);

    // Later than 20240331, the newest supported version, so the stencil is refused just as a model
    // to apply would be.
    stencil["model_version"] = 20240401;
    EXPECT_THROW(train.loadStencil(writeModel("newer", stencil)), RuntimeError);
    // The version is still the unsupported 20240401, yet the message expected is about algo_name:
    // required fields are checked before the version.
    stencil.erase("algo_name");
    try {
        train.loadStencil(writeModel("noname", stencil));
        ADD_FAILURE() << "loaded";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "DNAModelTrain: The model file " + scratch("noname") +
                                             " is invalid, some required parameters are missing: algo_name");
    }
}

}  // namespace
