// Reading a DNA model file for the records of one input header.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "algo/algo/ModelOption.h"
#include "algo/vmodel/DNAModelApply/DNAModelApply.h"
#include "algo/vmodel/ModelDocument.h"
#include "algo/vmodel/ModelFiles.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "base/Settings.h"

namespace {

constexpr uint64_t kNewestVersion = 20240331;
// Older indel models with repeat-count features were trained on indel mirrors only.
constexpr uint64_t kIndelMirrorVersion = 20220111;

std::vector<std::string> stringList(const nlohmann::json& v) { return v.get<std::vector<std::string>>(); }

bool isGvcf(const VCFHeader& header) {
    size_t pos = 0;
    if (!header.findDef("ALT", "NON_REF", pos)) return false;
    for (const std::string& line : header.meta)
        if (line.compare(0, 9, "GVCFBlock") == 0) return true;
    return false;
}

}  // namespace

void DNAModelApply::Model::load(const std::string& path, const VCFHeader& header, const std::string& algo) {
    std::string comment, text;
    if (!readModelBundle(path, comment, text)) throw RuntimeError(algo + ": Failed to load model file " + path);
    // A tumor/normal or copy-number model read first: its input VCF has
    // other samples, and the sample count would hide the real mistake.
    const std::string otherKind = modelKindProblem(text, path, "DNAModel");
    if (!otherKind.empty()) throw RuntimeError(algo + otherKind);
    const std::string samples = oneSampleProblem(header);
    if (!samples.empty()) throw RuntimeError(algo + samples);
    if (header.samples.empty())
        throw RuntimeError(algo + ": " + header.source + " has no sample column: the model scores the calls of one sample");
    nlohmann::json doc;
    try {
        doc = parseJson(text);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(algo + ": The model file " + path + " is corrupted, " + jsonErrorText(e));
    }
    if (!doc.is_object() || !doc.contains("model_ID") || !doc.contains("algo_name") || !doc.contains("algo_param") ||
        (!doc.contains("SNP_model") && !doc.contains("INDEL_model")))
        throw RuntimeError(algo + ": The model file " + path + " is invalid, some required parameters are missing");
    std::vector<std::string> snpFeatures, indelFeatures;
    try {
        modelId = doc["model_ID"].get<std::string>();
        // Read by the caller's own run, but text whatever reads them.
        (void)doc["algo_name"].get<std::string>();
        (void)doc["algo_param"].get<std::string>();
        if (!modelId.empty()) {
            const std::string problem = modelIdProblem(
                header, modelId,
                ": The Kestrane output VCF does not contain a model ID. Please include the model file when running "
                "Kestrane.",
                path, "model_ID");
            if (!problem.empty()) throw RuntimeError(algo + problem);
        }
        snpModel = doc.contains("SNP_model") ? doc["SNP_model"].get<std::string>() : std::string();
        indelModel = doc.contains("INDEL_model") ? doc["INDEL_model"].get<std::string>() : std::string();
        snpFeatures = doc.contains("SNP_features") ? stringList(doc["SNP_features"]) : DNAModelData::defaultSnpFeatures();
        indelFeatures =
            doc.contains("INDEL_features") ? stringList(doc["INDEL_features"]) : DNAModelData::defaultIndelFeatures();
        version = 0;
        if (doc.contains("model_version")) {
            const nlohmann::json& v = doc["model_version"];
            if (!v.is_number()) v.get<double>();  // the library's type error
            version = documentVersion(v);
            if (version > kNewestVersion)
                throw RuntimeError(algo + ": The model file " + path + " version " + std::to_string(version) +
                                   " is not supported");
        }
        params.clear();
        if (doc.contains("model_params")) readStringParams(doc["model_params"], params);
    } catch (const nlohmann::json::exception& e) {
        // A value of the wrong type: the field and what it should hold.
        throw RuntimeError(algo + ": The model file " + path + " is invalid: " + jsonErrorText(e));
    }
    if (version <= kIndelMirrorVersion && std::find(indelFeatures.begin(), indelFeatures.end(), "RPA_0") !=
                                              indelFeatures.end())
        params["mirror"] = "1";
    try {
        data.configure(version, params, snpFeatures, indelFeatures);
    } catch (const InvalidArgument& e) {
        throw RuntimeError(algo + ": model file " + path + ": " + e.what());
    }
    this->path = path;
    // A booster that does not load for these rows is this file's fault: say
    // so once, before any engine loads it.
    for (int isIndel : {0, 1}) {
        BoosterSlot trial;
        loadBooster(isIndel, algo, trial);
    }
    data.compileExpressions(&header);
    const char *number, *type, *description;
    dbPresent = header.getInfoDef("DB", number, type, description) ? 1 : 0;
    ploidy = 0;
    gvcf = isGvcf(header) ? 1 : 0;
    const char* dbgloc = settingValue(Setting::Dbgloc);
    debug = DebugLocations();
    if (dbgloc) debug.parse(dbgloc);
}
