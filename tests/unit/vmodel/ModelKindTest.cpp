#include <gtest/gtest.h>

#include <string>

#include "algo/vmodel/ModelFiles.h"

namespace {

TEST(ModelKind, AsTheFileRecordsIt) {
    const struct {
        const char* payload;
        const char* kind;
    } cases[] = {
        {R"({"ModelType": "TNModelGB", "Models": {"diploid": {}}})", "TNModelGB"},
        {R"({"ModelType": "CNVModel", "StencilID": "x"})", "CNVModel"},
        {R"({"ModelType": "LGBM", "features": "a,b"})", "LGBM"},
        {R"({"model_ID": "m", "algo_name": "Kestrane", "SNP_model": "tree"})", "DNAModel"},
        {R"({"model_ID": "m", "algo_name": "Kestrane", "INDEL_model": "tree"})", "DNAModel"},
        // Older files without a type: their sections tell.
        {R"({"Models": {"diploid": {"Features": []}}})", "CNVModel"},
        {R"({"Models": {"SNP": {}, "INDEL": {}}})", "TNModelGB"},
        {R"({"algo_name": "KestraneHP", "model_ID": "HP1"})", "algo:KestraneHP"},
        {R"({"AlgoName": "Mirrowen"})", "algo:Mirrowen"},
        {R"({"ModelType": 3})", ""},
        {"{}", ""},
        {"[1, 2]", ""},
        {"not json", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(modelKindOf(c.payload), c.kind) << c.payload;
}

TEST(ModelKind, ProblemNamesBothKinds) {
    const std::string cnv = R"({"ModelType": "CNVModel"})";
    const std::string tn = R"({"ModelType": "TNModelGB"})";
    const std::string dna = R"({"algo_name": "Kestrane", "SNP_model": "t"})";
    const std::string bundle = R"({"algo_name": "Kestrane", "model_ID": "m"})";
    EXPECT_EQ(modelKindProblem(cnv, "c.model", "TNModelGB"),
              ": model file c.model is a copy-number model (made by CNVModelTrain, applied by CNVModelApply), not "
              "a tumor/normal model");
    EXPECT_EQ(modelKindProblem(tn, "t.model", "CNVModel"),
              ": model file t.model is a tumor/normal model (made by TNModelTrain, applied by TNModelApply), not "
              "a copy-number model");
    EXPECT_EQ(modelKindProblem(tn, "t.model", "DNAModel"),
              ": model file t.model is a tumor/normal model (made by TNModelTrain, applied by TNModelApply), not "
              "a DNA model");
    EXPECT_EQ(modelKindProblem(dna, "d.model", "TNModelGB"),
              ": model file d.model is a DNA model (made by DNAModelTrain, applied by DNAModelApply), not a "
              "tumor/normal model");
    EXPECT_EQ(modelKindProblem(bundle, "b.model", "CNVModel"),
              ": model file b.model is a model bundle of Kestrane (read by --algo Kestrane --model), not a "
              "copy-number model");
    EXPECT_EQ(modelKindProblem(R"({"ModelType": "LGBM"})", "s.model", "TNModelGB"),
              ": model file s.model is a LongReadSV candidate model (read by LongReadSV), not a tumor/normal model");
    // Its own kind, a DNA model's bundle, or no kind recorded: no problem here.
    EXPECT_EQ(modelKindProblem(tn, "t.model", "TNModelGB"), "");
    EXPECT_EQ(modelKindProblem(cnv, "c.model", "CNVModel"), "");
    EXPECT_EQ(modelKindProblem(dna, "d.model", "DNAModel"), "");
    EXPECT_EQ(modelKindProblem(bundle, "b.model", "DNAModel"), "");
    EXPECT_EQ(modelKindProblem("{}", "e.model", "TNModelGB"), "");
    EXPECT_EQ(modelKindProblem("garbage", "g.model", "CNVModel"), "");
}

}  // namespace
