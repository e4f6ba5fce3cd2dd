/*
 * Fits the tumor/normal model into the shared training program. The constructor passes
 * ModelTrainAlgo one constant description: the option table, a test of the loaded model's class,
 * the text for a model without an ID, the model type name and the column check. The training
 * itself is done by the model, through its accumulate, merge and calibrate methods.
 */
#include "algo/vmodel/TNModelTrain.h"

#include "algo/vmodel/TNModel.h"

namespace {

TemplateAlgoBuilder<TNModelTrain> builder("TNModelTrain", "_");

// The row with a null name ends the table. Verbose alone has 2 as its second value, since it may
// come with or without an argument.
const OptionSpec kOptions[] = {
    // After --algo, -t is this truth VCF; the driver's -t before --algo is its thread count.
    {"truth", 1, 't', "Truth VCF of the -v calls, one per -v (without it, INFO LABEL labels them)", OPT_INPUT_FILE},
    {"vcf", 1, 'v', "Tumor/normal calls to train on (VCF), read in its tumor and\nnormal columns as its header names them (or its one column);\neach one given adds one (at least one)", OPT_INPUT_FILE},
    {"param", 1, 'p', "Model document (JSON) to package untrained as a model file,\nwithout -r and in place of "
     "training", OPT_INPUT_FILE},
    {"model", 1, 'm', "Model stencil: a model file of an untrained model (required\nfor training)", OPT_INPUT_FILE},
    {"weight", 1, 'w', "Weight of the records of the -v of the same place; each one\ngiven adds one (when none is "
     "given, 1 each)", OPT_NUMBER, "[0,] a weight of an input's records: any scale", nullptr, OPT_TUNING},
    {"hyper_param", 1, 'h', "Hyperparameters of the training (JSON); the model's own when\nnot given", OPT_INPUT_FILE},
    {"verbose", 2, 0, "Training verbosity, 0 when not given: --verbose=N sets it,\n--verbose alone adds 1", OPT_NUMBER, "[0,] a debug level: it changes only what is logged"},
    {"holdout", 1, 0, "Contig whose records form the test set, none held out when not\ngiven", OPT_TEXT},
    {"tumor_sample", 1, 0,
     "Tumor sample name, the first column of every -v; the caller's,\nas its header names it, when not given", OPT_TEXT},
    {"normal_sample", 1, 0, "Normal sample name, the second column of every -v; the caller's\nwhen not given",
     OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// The cast accepts any learning method derived from TNModel, not just the boosted one. The column
// check is the one TNModelApply runs, so training and scoring read tumor and normal in the same
// order.
const ModelTrainKind kKind = {
    kOptions, [](const VariantModel& m) { return dynamic_cast<const TNModel*>(&m) != nullptr; },
    ": The input VCF does not contain a model ID. Please include the model file when running Pardune.",
    "TNModelGB", requireTumorNormalColumns};

}  // namespace

TNModelTrain::TNModelTrain(const AlgoContext& ctx, int argc, char** argv) : ModelTrainAlgo(ctx, argc, argv, kKind) {}
