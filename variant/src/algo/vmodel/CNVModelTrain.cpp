/*
 * Sets up the shared training algorithm for copy-number models by giving it an option table and a
 * check that the loaded model is a CNVModel; the work itself happens in the base class.
 */
#include "algo/vmodel/CNVModelTrain.h"

#include "algo/vmodel/CNVModel.h"

namespace {

TemplateAlgoBuilder<CNVModelTrain> builder("CNVModelTrain", "_");

// The second field follows the getopt convention: 1 demands a value and 2 makes it optional, which
// is why --verbose works with or without a number. Weights pair with the -v inputs by position, so
// the order of both matters. The null entry ends the table.
const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "Labelled segments to train on (VCF, INFO LABEL): its calls (a\nsegment of ALT \".\" with an END among them) and their INFO; a\nfeature of a sample reads the column its index names (0 the\nfirst); each one given adds one (at least one)",
     OPT_INPUT_FILE},
    {"param", 1, 'p', "Model document (JSON) to package untrained as a model file,\nwithout -r and in place of "
     "training", OPT_INPUT_FILE},
    {"model", 1, 'm', "Model stencil: a model file of an untrained model (required\nfor training)", OPT_INPUT_FILE},
    {"weight", 1, 'w', "Weight of the records of the -v of the same place; each one\ngiven adds one (when none is "
     "given, 1 each)", OPT_NUMBER, "[0,] a weight of an input's records: any scale", nullptr, OPT_TUNING},
    {"hyper_param", 1, 'h', "Hyperparameters of the training (JSON); the model's own when\nnot given",
     OPT_INPUT_FILE},
    {"verbose", 2, 0, "Training verbosity, 0 when not given: --verbose=N sets it,\n--verbose alone adds 1", OPT_NUMBER,
     "[0,] a debug level: it changes only what is logged"},
    {"holdout", 1, 0, "Contig whose records form the test set, none held out when not\ngiven", OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// The dynamic_cast accepts CNVModel and classes derived from it.
const ModelTrainKind kKind = {
    kOptions, [](const VariantModel& m) { return dynamic_cast<const CNVModel*>(&m) != nullptr; },
    ": The input VCF does not contain a model ID. Please include the model file when running Mirrowen.",
    "CNVModel"};

}  // namespace

CNVModelTrain::CNVModelTrain(const AlgoContext& ctx, int argc, char** argv)
    : ModelTrainAlgo(ctx, argc, argv, kKind) {}
