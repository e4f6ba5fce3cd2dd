#include "algo/vmodel/CNVModelTrain.h"

#include "algo/vmodel/CNVModel.h"

namespace {

TemplateAlgoBuilder<CNVModelTrain> builder("CNVModelTrain", "_");

const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "Input VCF for training", OPT_INPUT_FILE},
    {"param", 1, 'p', nullptr, OPT_INPUT_FILE},
    {"model", 1, 'm', "Model stencil", OPT_INPUT_FILE},
    {"weight", 1, 'w', "Input VCF weight", OPT_NUMBER, "[0,] a weight of an input's records: any scale", nullptr, OPT_TUNING},
    {"hyper_param", 1, 'h', "Model hyperparameters", OPT_INPUT_FILE},
    {"verbose", 2, 0, nullptr, OPT_NUMBER, "[0,] a debug level: it changes only what is logged"},
    {"holdout", 1, 0, "The holdout chromosome for testing", OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

const ModelTrainKind kKind = {
    kOptions, [](const VariantModel& m) { return dynamic_cast<const CNVModel*>(&m) != nullptr; },
    ": The input VCF does not contain a model ID. Please include the model file when running Mirrowen.",
    "CNVModel"};

}  // namespace

CNVModelTrain::CNVModelTrain(const AlgoContext& ctx, int argc, char** argv)
    : ModelTrainAlgo(ctx, argc, argv, kKind) {}
