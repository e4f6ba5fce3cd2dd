/*
 * Converts between the JSON members that booster model documents share and the fields of a
 * VariantModel, and settles whether the version read is acceptable.
 */
#include "algo/vmodel/ModelDocument.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "algo/vmodel/VariantModel.h"
#include "base/TextUtil.h"

uint64_t documentVersion(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // The cast wraps, so -1 becomes 18446744073709551615, which acceptDocumentVersion refuses for
    // any smaller current.
    if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Both limits sit just inside the integer ranges, because converting a double outside them
        // is undefined. A value such as -0.5 truncates to 0 and so counts as no version.
        if (d < 0) return static_cast<uint64_t>(static_cast<int64_t>(std::max(d, -9.2e18)));
        return d >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(d);
    }
    return v.get<uint64_t>();  // the library's type error
}

std::vector<std::string> featureTexts(const nlohmann::json& v) {
    std::vector<std::string> texts;
    if (v.is_array()) {
        for (const nlohmann::json& t : v) texts.push_back(t.get<std::string>());
    } else {
        splitString(v.get<std::string>().c_str(), ",", texts);
    }
    return texts;
}

void readDocumentHeader(const nlohmann::json& doc, VariantModel& model) {
    // An absent member leaves the model's field as it was. ModelType is written by
    // writeDocumentHeader but not read here.
    if (doc.contains("StencilID")) model.stencilId = doc["StencilID"].get<std::string>();
    if (doc.contains("ModelVersion")) model.modelVersion = documentVersion(doc["ModelVersion"]);
    if (doc.contains("AlgoParams")) model.algoParams = doc["AlgoParams"].get<std::string>();
    if (doc.contains("AlgoName")) model.algoName = doc["AlgoName"].get<std::string>();
}

void writeDocumentHeader(const VariantModel& model, nlohmann::json& doc) {
    doc["StencilID"] = model.stencilId;
    doc["ModelType"] = model.modelType;
    doc["ModelVersion"] = model.modelVersion;
    if (!model.algoParams.empty()) doc["AlgoParams"] = model.algoParams;
    if (!model.algoName.empty()) doc["AlgoName"] = model.algoName;
}

// Version is both input and output, and 0 means none was given. With current 3, a 4 is refused, a
// 2 passes unchanged, and a 0 becomes 3 if untrained.
bool acceptDocumentVersion(uint64_t& version, bool untrained, uint64_t current) {
    if (version > current) {
        std::fprintf(stderr, "Model version %llu is not supported\n", (unsigned long long)version);
        return false;
    }
    if (version == 0) {
        if (!untrained) {
            std::fputs("The model is not correctly formatted\n", stderr);
            return false;
        }
        version = current;
    }
    return true;
}

void readStringParams(const nlohmann::json& v, std::map<std::string, std::string>& params) {
    if (v.is_null() || (v.is_array() && v.empty())) return;
    if (!v.is_object()) v.get<std::map<std::string, std::string>>();  // the library's type error
    // A value that is no string throws midway, leaving the entries before it already stored in
    // params.
    for (auto it = v.begin(); it != v.end(); ++it) params[it.key()] = it.value().get<std::string>();
}
