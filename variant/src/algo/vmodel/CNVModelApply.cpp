/*
 * Sets up the shared apply algorithm for copy-number models. The option table and kKind tell the
 * base class what to parse and which models to accept. The constructor turns emit_conf into a cut
 * on the neutral probability, addHeaderLines declares the fields that scoring adds, and
 * prepareClone hands the cut to a model clone.
 */
#include "algo/vmodel/CNVModelApply.h"

#include "algo/algo/OptionParser.h"
#include "algo/vmodel/CNVModel.h"
#include "algo/vmodel/ModelFiles.h"
#include "base/Exception.h"

namespace {

TemplateAlgoBuilder<CNVModelApply> builder("CNVModelApply", "");

// The default text 0.1 and the member's initial 0.9 express the same setting, so they must change
// together.
const OptionSpec kOptions[] = {
    {"model", 1, 'm', "Trained model file that CNVModelTrain wrote (required)", OPT_INPUT_FILE},
    {"vcf", 1, 'v', "Segments to score (Mirrowen's VCF): its calls, a segment of\nALT \".\" with an END among them (required)", OPT_INPUT_FILE},
    {"emit_conf", 1, 0, "Least chance that a segment predicted neutral is no neutral\none, to be written (as "
     "MLrejected)", OPT_NUMBER, "[0,1]", "0.1", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

const ModelApplyKind kKind = {
    kOptions, [](const VariantModel& m) { return dynamic_cast<const CNVModel*>(&m) != nullptr; },
    ": The Mirrowen output VCF does not contain a model ID. Please include the model file when running Mirrowen.",
    "CNVModel",
    [](const std::string& algo, const std::string& option, const char* value) {
        // The result is dropped: the call serves to reject a bad value, and the constructor
        // converts the text again to keep it.
        if (option == "emit_conf") CNVModelApply::emitThresholdOf(algo, value);
    },
    "The segments of one sample are scored: an input VCF with several sample\n"
    "columns is refused (keep one with bcftools view -s)."};

}  // namespace

CNVModelApply::CNVModelApply(const AlgoContext& ctx, int argc, char** argv)
    : ModelApplyAlgo(ctx, argc, argv, kKind) {
    for (const auto& o : namedOptions)
        if (o.first == "emit_conf") emitThreshold = emitThresholdOf(name, o.second.c_str());
}

double CNVModelApply::emitThresholdOf(const std::string& algo, const char* text) {
    // An emit_conf of 0.1 gives a cut of 0.9. At 0 the cut is 1, which no probability exceeds, so
    // neutral segments are all written.
    return 1 - parseDoubleOption(algo, "emit_conf", text, 0, 1);
}

void CNVModelApply::addHeaderLines(VCFHeader& h) {
    // The prediction's genotype goes to the one sample's column.
    const std::string samples = oneSampleProblem(h);
    // An empty text means no problem was found; otherwise the run stops before the header is
    // changed.
    if (!samples.empty()) throw InvalidArgument(name + samples);
    h.addDef("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
    h.addDef("FILTER", "PASS", "Description", "\"All filters passed\"", nullptr);
    h.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
    h.addInfo("CN", "1", "Integer", "\"Copy Number state\"");
    h.addDef("ALT", "DEL", "Description", "\"Deletion relative to the reference\"", nullptr);
    h.addDef("ALT", "DUP", "Description", "\"Duplication relative to the reference\"", nullptr);
    // The count of 5 has to match CNVModel::kClasses.
    h.addInfo("PROBS", "5", "Float", "\"Machine learning probabilities\"");
    h.addFormat("GT", "1", "String", "\"Genotype\"");
    h.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
}

void CNVModelApply::prepareClone(VariantModel& clone) {
    // A CNVModel's own threshold starts at 0, which would drop neutral segments of any positive
    // probability.
    if (CNVModel* m = dynamic_cast<CNVModel*>(&clone)) m->setEmitThreshold(emitThreshold);
}
