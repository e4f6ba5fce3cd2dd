/*
 * Free functions, with no state shared between calls, that read parameter text, tell which kind of
 * model a payload holds and explain why a file does not fit. The readers throw. The functions
 * whose names end in Problem return text instead: empty means nothing to object to, and the
 * endings built here start with ": " so that a caller can put its algo name straight in front.
 * modelKindProblem rests on modelKindOf, which judges a payload by its JSON keys alone, while
 * deserializeModel finds the type by trying each registered builder.
 */
#include "algo/vmodel/ModelFiles.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "algo/gbdt/GbdtBooster.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"
#include "readdata/vcf/VCFHeader.h"

std::string readParamFile(const std::string& path, const std::string& algo, bool checkBounds) {
    // Cleared so that an old error from an earlier call is not given as the reason; if the failed
    // open sets none, the message falls back on the text of EIO.
    errno = 0;
    if (!TextLineReader::open(path))
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open param file %s: %s\n"), algo.c_str(), path.c_str(),
                                       std::strerror(errno ? errno : EIO)));
    std::string text;
    try {
        text = TextLineReader::readAll(path, IOHandle::kTextLineLimit);
    } catch (const RuntimeError& e) {
        throw RuntimeError(algo + ": " + e.what());
    }
    // Runs before the text is handed back, so a caller that parses it does so within the bounds.
    // The refusal depends on the size limits only, not on the JSON being valid.
    if (checkBounds) refuseCostlyParamText(algo, path, text);
    return text;
}

void refuseCostlyParamText(const std::string& algo, const std::string& path, const std::string& text) {
    const std::string cost = jsonCostFault(text.data(), text.data() + text.size(), kModelJsonBounds);
    if (!cost.empty())
        throw RuntimeError(algo + ": the param file " + path + " is refused before it is parsed: " + cost +
                           ", past what a model may hold");
}

std::unique_ptr<VariantModel> deserializeModel(ModelInputSet* inputs, const std::string& payload) {
    for (const auto& entry : VariantModelRegistry::builders()) {
        // Each try gets a new model, and a rejected one is destroyed before the next is made. An
        // exception from deserialize leaves the loop, so no later type is tried after it.
        std::unique_ptr<VariantModel> model = entry.second->create(inputs);
        if (model->deserialize(payload)) return model;
    }
    return nullptr;
}

std::string oneSampleProblem(const VCFHeader& header) {
    if (header.samples.size() <= 1) return std::string();
    std::string names;
    // The separator depends on names being empty so far: samples A and B give "A, B".
    for (const std::string& s : header.samples) names += (names.empty() ? "" : ", ") + s;
    return ": " + header.source + " has " + std::to_string(header.samples.size()) + " sample columns (" + names +
           "): the model scores the calls of one sample; keep its column, e.g. with bcftools view -s NAME";
}

std::string modelIdProblem(const VCFHeader& header, const std::string& id, const char* missing,
                           const std::string& modelPath, const char* field) {
    size_t pos = 0;
    const char* value = header.getMeta("QuorvaneModelID", pos);
    // Must come before the comparison, since comparing a std::string with a null pointer is
    // undefined.
    if (!value) return missing;
    if (id == value) return std::string();
    return ": The Model ID does not match: model file " + modelPath + " has " + field + " '" + echoedText(id) +
           "', VCF " + header.source + " has QuorvaneModelID '" + echoedText(value) +
           "'; give the model the VCF was made with";
}

std::string modelFileLine(bool trained) {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0. Nothing is padded with zeros: 5 March 2024 is
    // written 2024-3-5.
    return "##Created on " + std::to_string(local.tm_year + 1900) + "-" + std::to_string(local.tm_mon + 1) + "-" +
           std::to_string(local.tm_mday) + " by Quorvane Inc" + (trained ? " \n" : "\n");
}

std::string boosterTextProblem(const std::string& text) { return gbdt::boosterTextLoadFault(text.c_str()); }

std::string modelKindOf(const std::string& payload) {
    const nlohmann::json doc = parseJsonOrDiscarded(payload);
    if (!doc.is_object()) return std::string();
    // Gives an empty string both for an absent key and for a value that is not text, so either
    // case falls through to the next test.
    auto text = [&doc](const char* key) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string type = text("ModelType");
    // A recorded type wins over the keys below: a payload with ModelType "LGBM" and an "SNP_model"
    // is "LGBM".
    if (!type.empty()) return type;
    if (doc.contains("SNP_model") || doc.contains("INDEL_model")) return "DNAModel";
    auto models = doc.find("Models");
    if (models != doc.end() && models->is_object()) {
        // Tested first, so a "Models" object with both "diploid" and "SNP" counts as a copy-number
        // model.
        if (models->contains("diploid")) return "CNVModel";
        if (models->contains("SNP") || models->contains("INDEL")) return "TNModelGB";
    }
    std::string algo = text("algo_name");
    if (algo.empty()) algo = text("AlgoName");
    return algo.empty() ? std::string() : "algo:" + algo;
}

namespace {

// A kind in words, with the algos that make and read it.
std::string kindInWords(const std::string& kind) {
    if (kind == "TNModelGB") return "a tumor/normal model (made by TNModelTrain, applied by TNModelApply)";
    if (kind == "CNVModel") return "a copy-number model (made by CNVModelTrain, applied by CNVModelApply)";
    if (kind == "DNAModel") return "a DNA model (made by DNAModelTrain, applied by DNAModelApply)";
    if (kind == "LGBM") return "a LongReadSV candidate model (read by LongReadSV)";
    // The prefix is five characters long, so "algo:Foo" is reported as a bundle of Foo.
    if (kind.compare(0, 5, "algo:") == 0)
        return "a model bundle of " + kind.substr(5) + " (read by --algo " + kind.substr(5) + " --model)";
    return "a model of type " + kind;
}

std::string wantedInWords(const std::string& kind) {
    if (kind == "TNModelGB") return "a tumor/normal model";
    if (kind == "CNVModel") return "a copy-number model";
    if (kind == "DNAModel") return "a DNA model";
    return "a model of type " + kind;
}

}  // namespace

std::string modelKindProblem(const std::string& payload, const std::string& path, const std::string& wanted) {
    // A kind recorded as another type than text is a damaged file: said
    // naming the field, not taken for a file of no kind.
    const nlohmann::json doc = parseJsonOrDiscarded(payload);
    // Text that is no JSON object passes here, and modelKindOf then finds no kind, so this
    // function accepts it and leaves the verdict to deserialize.
    if (doc.is_object()) {
        try {
            // The values are read only for the exception that a wrong type raises, as with
            // "ModelType": 3. The contains test is needed because doc is const, where indexing an
            // absent key is undefined.
            for (const char* key : {"ModelType", "algo_name", "AlgoName"})
                if (doc.contains(key)) (void)doc[key].get<std::string>();
        } catch (const nlohmann::json::exception& e) {
            return ": Invalid model file " + path + ": " + jsonErrorText(e);
        }
    }
    const std::string kind = modelKindOf(payload);
    if (kind.empty() || kind == wanted) return std::string();
    if (wanted == "DNAModel" && kind.compare(0, 5, "algo:") == 0) return std::string();
    return ": model file " + path + " is " + kindInWords(kind) + ", not " + wantedInWords(wanted);
}
