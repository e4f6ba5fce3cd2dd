/*
 * Fits the tumor/normal model into the shared apply program. The constructor hands ModelApplyAlgo
 * a table with the options, a predicate that accepts any model derived from TNModel, and this
 * tool's own texts. The header hook checks the columns and then declares the FILTER and INFO
 * entries that TNModelGB::apply writes.
 */
#include "algo/vmodel/TNModelApply.h"

#include <string>
#include <vector>

#include "algo/vmodel/TNModel.h"
#include "base/Exception.h"

namespace {

TemplateAlgoBuilder<TNModelApply> builder("TNModelApply", "");

const OptionSpec kOptions[] = {
    {"model", 1, 'm', "Trained model file that TNModelTrain wrote (required)", OPT_INPUT_FILE},
    {"vcf", 1, 'v', "Tumor/normal calls to score (VCF) (required)", OPT_INPUT_FILE},
    {"tumor_sample", 1, 0,
     "Tumor sample name, the first column of -v; the caller's, as its\nheader names it, when not given", OPT_TEXT},
    {"normal_sample", 1, 0, "Normal sample name, the second column of -v; the caller's when\nnot given", OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

const ModelApplyKind kKind = {
    kOptions, [](const VariantModel& m) { return dynamic_cast<const TNModel*>(&m) != nullptr; },
    ": The Pardune output VCF does not contain a model ID. Please include the model file when running Pardune.",
    "TNModelGB", nullptr,
    "The tumor and normal columns are those --tumor_sample and --normal_sample name,\n"
    "else those the caller's header names, in that order; a VCF whose columns are\n"
    "others, or several without such names, is refused."};

}  // namespace

TNModelApply::TNModelApply(const AlgoContext& ctx, int argc, char** argv) : ModelApplyAlgo(ctx, argc, argv, kKind) {}

void TNModelApply::addHeaderLines(VCFHeader& h) {
    // This throws on a refused VCF, so neither definition below is added to its header.
    requireTumorNormalColumns(name, h, namedOptions);
    h.addDef("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
    // The value is 1 - p, so a high one speaks against the call: p = 0.2 is written as 0.8.
    h.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
}
