#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "algo/algo/ModelOption.h"
#include "algo/vmodel/TNModelGB.h"
#include "base/Exception.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "../readdata/VcfTestUtil.h"
#include "VmodelTestUtil.h"

namespace {

// TNModelGB whose training state a test can set (training itself is not
// part of these tests).
class TestGB : public TNModelGB {
public:
    using TNModelGB::TNModelGB;
    void markTrained() { is_train = true; }
    const std::vector<SubModel>& subs() const { return subModels; }
    const std::vector<BoosterSlot>& slots() const { return boosterSlots; }
    // The slots of any TNModelGB (a clone is one, not a TestGB).
    static const std::vector<BoosterSlot>& slotsOf(const TNModelGB& m) { return m.*(&TestGB::boosterSlots); }
    void spoilModelText(size_t k) { boosterSlots[k].modelText = std::string("{\"learner\": 1}") + '\0'; }
};

std::string gbdtText(const char* name) {
    return testutil::readFile(std::string(QV_TESTDATA_DIR) + "/gbdt/" + name) + std::string(1, '\0');
}

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=ML_PROB,Number=.,Type=Float,Description=\"Reject probability\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\n";

const VCFHeader& header() {
    static const vmodeltest::VcfText text{std::string(kHeader)};
    return text.header;
}

// A trained document over the one-split fixture models: SNP scores DP (p 0.5
// below 20, else 0.9), INDEL scores QUAL (p 0.1 below 30, else 0.88).
nlohmann::json trainedDoc() {
    nlohmann::json doc = {{"StencilID", "S1"},
                          {"ModelType", "TNModelGB"},
                          {"ModelVersion", 20230201},
                          {"AlgoParams", "--x 1"},
                          {"AlgoName", "TNModelTrain"}};
    doc["Models"]["SNP"] = {{"Features", {"DP"}}, {"LGBM", gbdtText("tn_snp.json")}};
    doc["Models"]["INDEL"] = {{"Features", {"QUAL"}}, {"LGBM", gbdtText("tn_indel.json")}};
    return doc;
}

typedef vmodeltest::LoadOutcome Outcome;
using vmodeltest::load;

}  // namespace

TEST(TNModelGB, DeserializeRules) {
    ModelInputSet inputs;
    inputs.inputs.push_back({&header(), nullptr, nullptr, nullptr, 1.0});
    auto doc = [](const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json d = trainedDoc();
        edit(d);
        return d.dump();
    };
    const std::string stencil =
        R"({"StencilID":"S1","Models":{"SNP":{"Features":["DP"]},"INDEL":{"Features":"DP,QUAL"}}})";
    struct Case {
        const char* what;
        std::string text;
        bool returned, valid, untrained;
        const char* stderrText;
        const char* errorStart;
        uint64_t version;
    } cases[] = {
        {"trained", doc([](nlohmann::json&) {}), true, true, false, "", "", 20230201},
        {"stencil", stencil, true, true, true, "", "", 20230201},
        {"other type", R"({"ModelType":"CNVModel"})", false, false, true, "", "", 0},
        {"no type", doc([](nlohmann::json& d) { d.erase("ModelType"); }), true, true, false, "", "", 20230201},
        {"empty", "{}", true, false, true, "The model is incomplete\n", "", 0},
        {"null", "null", true, false, true, "The model is incomplete\n", "", 0},
        {"one sub-model", R"({"Models":{"SNP":{"Features":["DP"]}}})", true, false, true,
         "The model is incomplete\n", "", 0},
        {"trained without version", doc([](nlohmann::json& d) { d.erase("ModelVersion"); }), true, false, false,
         "The model is not correctly formatted\n", "", 0},
        {"newer version", doc([](nlohmann::json& d) { d["ModelVersion"] = 20230202; }), true, false, false,
         "Model version 20230202 is not supported\n", "", 20230202},
        {"negative version", doc([](nlohmann::json& d) { d["ModelVersion"] = -1; }), true, false, false,
         "Model version 18446744073709551615 is not supported\n", "", UINT64_MAX},
        {"float version", doc([](nlohmann::json& d) { d["ModelVersion"] = 20230201.9; }), true, true, false, "",
         "", 20230201},
        // A damaged model, not an untrained one.
        {"unloadable booster", doc([](nlohmann::json& d) { d["Models"]["SNP"]["LGBM"] = "tree\n"; }), false, false,
         true, "", "its SNP booster does not load: ", 20230201},
        {"not JSON", "{\"Models\":", false, false, true, "", "at line 1, column 11: syntax error", 0},
        {"wrong member type", R"({"StencilID":5})", false, false, true, "",
         "field /StencilID should be a string, not a number", 0},
        {"array top level", "[1]", false, false, true, "", "the document should be an object, not an array", 0},
        {"models of another type", R"({"Models":3})", false, false, true, "",
         "field /Models should be an object, not a number", 0},
        {"feature of other type", R"({"Models":{"SNP":{"Features":[1]}}})", false, false, true, "",
         "field /Models/SNP/Features/0 should be a string, not a number", 0},
        {"unknown field", R"({"Models":{"SNP":{"Features":["DP"]},"INDEL":{"Features":["NOPE"]}}})", false, true,
         true, "", "Unknown info field NOPE. Please use Quorvane Pardune tumor/normal vcf as input.", 20230201},
    };
    for (const Case& c : cases) {
        TestGB m(&inputs);
        const Outcome o = load(m, c.text);
        EXPECT_EQ(o.returned, c.returned) << c.what;
        EXPECT_EQ(o.valid, c.valid) << c.what;
        EXPECT_EQ(o.untrained, c.untrained) << c.what;
        EXPECT_EQ(o.stderrText, c.stderrText) << c.what;
        EXPECT_EQ(o.error.substr(0, std::string(c.errorStart).size()), c.errorStart) << c.what << ": " << o.error;
        EXPECT_EQ(m.modelVersion, c.version) << c.what;
    }
}

TEST(TNModelGB, FeaturesAsStringOrArray) {
    ModelInputSet inputs;
    inputs.inputs.push_back({&header(), nullptr, nullptr, nullptr, 1.0});
    TestGB a(&inputs), b(&inputs);
    ASSERT_TRUE(load(a, R"({"Models":{"SNP":{"Features":"DP,QUAL,DP*2"},"INDEL":{"Features":"QUAL,"}}})").valid);
    ASSERT_TRUE(load(b, R"({"Models":{"SNP":{"Features":["DP","QUAL","DP*2"]},"INDEL":{"Features":["QUAL"]}}})")
                    .valid);
    EXPECT_EQ(a.subs()[0].features, b.subs()[0].features);
    EXPECT_EQ(a.subs()[0].features, (std::vector<std::string>{"DP", "QUAL", "DP*2"}));
    EXPECT_EQ(a.subs()[1].features, (std::vector<std::string>{"QUAL"}));
    EXPECT_EQ(a.modelType, "TNModelGB");
}

// The document: compact, keys in order, model texts with their NUL escaped;
// reading it back and writing it again gives the same text. configure drops
// the model texts.
TEST(TNModelGB, SerializeRoundTrip) {
    ModelInputSet inputs;
    inputs.inputs.push_back({&header(), nullptr, nullptr, nullptr, 1.0});
    const nlohmann::json doc = trainedDoc();
    const std::string expected =
        std::string(R"({"AlgoName":"TNModelTrain","AlgoParams":"--x 1","ModelType":"TNModelGB",)") +
        R"("ModelVersion":20230201,"Models":{"INDEL":{"Features":["QUAL"],)" +
        "\"LGBM\":" + nlohmann::json(gbdtText("tn_indel.json")).dump() + R"(},"SNP":{"Features":["DP"],)" +
        "\"LGBM\":" + nlohmann::json(gbdtText("tn_snp.json")).dump() +
        R"(}},"StencilID":"S1"})";
    ASSERT_NE(expected.find("\\u0000\""), std::string::npos);

    TestGB first(&inputs);
    ASSERT_TRUE(load(first, doc.dump()).valid);
    first.markTrained();
    std::string text;
    ASSERT_TRUE(first.serialize(text));
    EXPECT_EQ(text, expected);
    TestGB second(&inputs);
    ASSERT_TRUE(load(second, text).valid);
    second.markTrained();
    std::string again;
    ASSERT_TRUE(second.serialize(again));
    EXPECT_EQ(again, text);

    ASSERT_TRUE(second.configure("{}"));
    ASSERT_TRUE(second.serialize(again));
    EXPECT_EQ(again, R"({"AlgoName":"TNModelTrain","AlgoParams":"--x 1","ModelType":"TNModelGB",)"
                     R"("ModelVersion":20230201,"Models":{"INDEL":{"Features":["QUAL"]},"SNP":{"Features":["DP"]}},)"
                     R"("StencilID":"S1"})");
}

TEST(TNModelGB, RegisteredByName) {
    ModelInputSet inputs;
    inputs.inputs.push_back({&header(), nullptr, nullptr, nullptr, 1.0});
    VariantModelBuilder* b = VariantModelRegistry::find("TNModelGB");
    ASSERT_NE(b, nullptr);
    std::unique_ptr<VariantModel> m = b->create(&inputs);
    ASSERT_NE(dynamic_cast<TNModelGB*>(m.get()), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(m->deserialize(trainedDoc().dump()));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m->isValid() && !m->isUntrained());
}

namespace {

// One shard [100, 1000) of a small call set scored by a clone; the written
// data lines.
std::vector<std::string> applyShard(const nlohmann::json& doc, const std::vector<std::string>& records) {
    testutil::TempDir dir("tnmodelgb");
    std::string text = kHeader;
    for (const std::string& r : records) text += r + "\n";
    const std::string path = dir.write("calls.vcf", text);
    EXPECT_TRUE(vcftest::writeLinearIndex(path, 1));
    VCFCache cache(path.c_str());
    cache.setContig("chr1");
    VCFHeader h;
    cache.readHeader(h);
    const std::string out = dir.file("scored.vcf");
    VCFWriter writer("TNModelApply");
    writer.open(out);
    writer.writeHeader(h);
    writer.startContig("chr1");

    ModelInputSet master;
    master.inputs.push_back({&h, nullptr, nullptr, nullptr, 1.0});
    TestGB model(&master);
    testing::internal::CaptureStderr();
    model.deserialize(doc.dump());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(model.isValid() && !model.isUntrained());

    ModelInputSet walker;
    walker.inputs.push_back({&h, &cache, nullptr, &writer, 1.0});
    walker.margin = 50;
    std::unique_ptr<VariantModel> clone = model.clone(&walker);
    walker.setRegion(100, 1000);
    std::vector<std::string> lines;
    try {
        clone->apply(100, 1000);
    } catch (const RuntimeError& e) {
        lines.push_back(std::string("error: ") + e.what());
    }
    writer.finishContig();
    writer.close();
    if (vcftest::haveTool("bcftools")) {
        EXPECT_EQ(vcftest::run("bcftools view " + out + " 2>&1 >/dev/null"), "");
    }
    for (const std::string& l : testutil::lines(testutil::readFile(out)))
        if (l[0] != '#') lines.push_back(l);
    return lines;
}

std::string call(int pos, const char* ref, const char* alt, const char* qual, const char* filter, const char* info) {
    return "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" + qual + "\t" + filter + "\t" + info +
           "\tGT\t0/1";
}

}  // namespace

// Scoring writes ML_PROB = 1 - p, and PASS (p > 0.5, no other filter) or
// MLrejected (p <= 0.5), for the records starting in the shard only.
TEST(TNModelGB, ApplyWritesProbabilitiesAndFilters) {
    QV_NEED(vcftest::haveTool("bcftools"), "bcftools");
    const std::vector<std::string> got = applyShard(
        trainedDoc(),
        {call(99, "A", "C", "50", ".", "DP=30"),         // before the shard: not written
         call(101, "A", "C", "50", ".", "DP=10"),        // at begin; p = 0.5 rejects
         call(201, "A", "G", "50", "PASS", "DP=30"),     // p = 0.9
         call(301, "A", "T", "50", "LowQual", "DP=30"),  // keeps its filter, no PASS
         call(401, "A", "T", "50", "LowQual", "DP=5"),   // and adds MLrejected
         call(501, "AT", "A", "10", ".", "DP=30"),       // INDEL, p = 0.1
         call(601, "A", "C,GT", "80", ".", "DP=25"),     // REF and first ALT single: SNP
         call(701, "A", "C", "40", ".", "DP=25;ML_PROB=0.33"),  // scored before
         call(801, "AC", "A", ".", ".", "DP=2"),          // QUAL "." is missing: p = 0.1
         call(1001, "A", "C", "50", ".", "DP=30")});     // at end: next shard
    const std::vector<std::string> want = {
        call(101, "A", "C", "50.00", "MLrejected", "DP=10;ML_PROB=0.50"),
        call(201, "A", "G", "50.00", "PASS", "DP=30;ML_PROB=0.10"),
        call(301, "A", "T", "50.00", "LowQual", "DP=30;ML_PROB=0.10"),
        call(401, "A", "T", "50.00", "LowQual;MLrejected", "DP=5;ML_PROB=0.50"),
        call(501, "AT", "A", "10.00", "MLrejected", "DP=30;ML_PROB=0.90"),
        call(601, "A", "C,GT", "80.00", "PASS", "DP=25;ML_PROB=0.10"),
        call(701, "A", "C", "40.00", "PASS", "DP=25;ML_PROB=0.10"),  // the new score replaces the old
        call(801, "AC", "A", ".", "MLrejected", "DP=2;ML_PROB=0.90"),
    };
    EXPECT_EQ(got, want);
    // A shard without records writes nothing.
    EXPECT_TRUE(applyShard(trainedDoc(), {call(1501, "A", "C", "50", ".", "DP=30")}).empty());
}

// A booster that cannot score the rows its features make is refused when
// the model loads, before any shard writes a record.
TEST(TNModelGB, BoosterOfAnotherWidthIsRefusedAtLoad) {
    ModelInputSet inputs;
    inputs.inputs.push_back({&header(), nullptr, nullptr, nullptr, 1.0});
    nlohmann::json doc = trainedDoc();
    doc["Models"]["SNP"]["Features"] = {"DP", "QUAL"};  // the booster reads one feature
    TestGB m(&inputs);
    EXPECT_EQ(load(m, doc.dump()).error,
              "its SNP booster does not load: unsound booster model: it takes 1 features, its model's rows hold 2");
}

// A model trained through the booster layer, written as a model bundle and
// read back with no key setting (the built-in pair), predicts alike.
TEST(TNModelGB, BundleRoundTripWithTheBuiltInKey) {
    unsetenv("QUORVANE_MODEL_KEY");
    unsetenv("QUORVANE_MODEL_PUBKEY");
    std::vector<double> x, y;
    for (int i = 0; i < 200; ++i) {
        x.push_back(i % 50);
        y.push_back(i % 50 >= 20 ? 1 : 0);
    }
    DatasetHandle d = nullptr;
    ASSERT_EQ(LGBM_DatasetCreateFromMat(x.data(), C_API_DTYPE_FLOAT64, 200, 1, 1, "", nullptr, &d), 0);
    ASSERT_EQ(LGBM_DatasetSetField(d, "label", y.data(), 200, C_API_DTYPE_FLOAT64), 0);
    BoosterHandle b = nullptr;
    ASSERT_EQ(LGBM_BoosterCreate(d, "objective=binary metric=binary_logloss num_leaves=4 seed=1", &b), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(LGBM_BoosterUpdateOneIter(b, nullptr), 0);
    int64_t len = 0;
    ASSERT_EQ(LGBM_BoosterSaveModelToString(b, 0, 0, &len, nullptr), 0);
    std::string text(size_t(len), ' ');
    ASSERT_EQ(LGBM_BoosterSaveModelToString(b, 0, len, &len, &text[0]), 0);

    nlohmann::json doc = {{"StencilID", "S1"}, {"ModelVersion", 20230201}};
    doc["Models"]["SNP"] = {{"Features", {"DP"}}, {"LGBM", text}};
    doc["Models"]["INDEL"] = {{"Features", {"DP"}}, {"LGBM", text}};
    testutil::TempDir dir("tnbundle");
    const std::string path = dir.file("tn.model");
    ASSERT_TRUE(writeModelBundle(path, "# TNModelGB", doc.dump()));
    std::string bundleHeader, payload;
    ASSERT_TRUE(readModelBundle(path, bundleHeader, payload));
    EXPECT_EQ(bundleHeader, "# TNModelGB\n");

    ModelInputSet inputs;
    inputs.inputs.push_back({&header(), nullptr, nullptr, nullptr, 1.0});
    TestGB model(&inputs);
    ASSERT_TRUE(load(model, payload).valid);
    ASSERT_FALSE(model.isUntrained());
    std::unique_ptr<VariantModel> clone = model.clone(&inputs);
    const BoosterHandle loaded = TestGB::slotsOf(dynamic_cast<const TNModelGB&>(*clone))[0].handle;
    ASSERT_NE(loaded, nullptr);
    std::vector<double> before(50), after(50);
    std::vector<double> rows;
    for (int i = 0; i < 50; ++i) rows.push_back(i);
    ASSERT_EQ(LGBM_BoosterPredictForMat(b, rows.data(), 1, 50, 1, 1, 0, -1, "", &len, 50, before.data()), 0);
    ASSERT_EQ(LGBM_BoosterPredictForMat(loaded, rows.data(), 1, 50, 1, 1, 0, -1, "", &len, 50, after.data()), 0);
    EXPECT_EQ(before, after);
    EXPECT_LT(before[5], 0.5);
    EXPECT_GT(before[45], 0.5);
    LGBM_BoosterFree(b);
    LGBM_DatasetFree(d);
}

// A clone whose booster does not load fails instead of scoring every record
// as rejected.
TEST(TNModelGB, CloneBoosterLoadFailureThrows) {
    ModelInputSet inputs;
    inputs.inputs.push_back({&header(), nullptr, nullptr, nullptr, 1.0});
    TestGB model(&inputs);
    ASSERT_TRUE(load(model, trainedDoc().dump()).valid);
    model.spoilModelText(1);
    try {
        model.clone(&inputs);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to load the INDEL model: ", 0), 0u) << e.what();
    }
}
