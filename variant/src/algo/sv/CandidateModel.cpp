/*
 * Decides which structural variant candidates to keep by scoring them with a LightGBM booster, and
 * reads and writes the model as JSON in a bundle file. setFeatures fixes the columns, and loading,
 * saving and scoring all follow that one list. rowOrder picks the rows for both the matrix and
 * predict, so a score finds its way back to its candidate. loadModel works once per object, and a
 * model without a booster keeps every row it scores.
 */
#include "algo/sv/CandidateModel.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "algo/algo/ModelOption.h"
#include "algo/vmodel/ModelDocument.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "base/TextUtil.h"

namespace {

const char* const kAlgo = "LongReadSV";

// LongReadSV's training writes a binary classifier of the named features.
const gbdt::BoosterLoader kBoosterLoader(kAlgo, 1);

// The case numbers are positions in featureNames, so the two must change together. Index 9 is
// served by default, as would be any index without a case of its own.
double featureValue(const CandidateModel::CandidateData& d, int32_t index) {
    switch (index) {
    case 0: return d.type;
    case 1: return d.len;
    case 2: return d.cnt;
    case 3: return d.dp;
    case 4: return d.var_pos0;
    case 5: return d.var_pos1;
    case 6: return d.var_svlen;
    case 7: return d.var_pos0_r;
    case 8: return d.var_pos1_r;
    default: return d.var_svlen_r;
    }
}

}  // namespace

// An empty selection means all features, so a new model starts with the full set.
CandidateModel::CandidateModel() { setFeatures({}); }

CandidateModel::~CandidateModel() {
    // The booster is a C handle owned by this object; a model loaded without one has nothing to
    // free.
    if (booster) LGBM_BoosterFree(booster);
}

// The order is part of the model format: a name's position is its index in featureValue and sets
// the column order of the matrix.
const std::vector<std::string>& CandidateModel::featureNames() {
    static const std::vector<std::string> names = {"type",      "len",       "cnt",        "dp",
                                                   "var_pos0",  "var_pos1",  "var_svlen",  "var_pos0_r",
                                                   "var_pos1_r", "var_svlen_r"};
    return names;
}

void CandidateModel::setFeatures(const std::set<std::string>& selected) {
    features.clear();
    const std::vector<std::string>& names = featureNames();
    // Columns follow the table, not the caller: "dp,type" still gives type, then dp. Unknown names
    // are passed over, so a selection of nothing but unknown names leaves no features. type is the
    // one categorical column.
    for (size_t i = 0; i < names.size(); ++i)
        if (selected.empty() || selected.count(names[i])) features.push_back({int32_t(i), names[i] == "type"});
}

// Gives the comma-separated form that loadModel splits again, so a saved model gets the same
// columns back.
std::string CandidateModel::featureText() const {
    std::string text;
    for (const Feature& f : features) {
        if (!text.empty()) text += ",";
        text += featureNames()[size_t(f.index)];
    }
    return text;
}

std::vector<size_t> CandidateModel::rowOrder(const std::deque<CandidateData>& rows, bool training) {
    std::vector<size_t> order;
    if (!training) {
        for (size_t i = 0; i < rows.size(); ++i) order.push_back(i);
        return order;
    }
    // Training takes the rows of flag 1 first, then those of flag 7, and leaves out the rest.
    // Flags 7, 1, 0, 1 give the order 1, 3, 0.
    for (int flag : {1, 7})
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].flag == flag) order.push_back(i);
    return order;
}

int CandidateModel::buildFeatureMatrix(const std::deque<CandidateData>& rows, std::vector<double>& matrix,
                                       bool training) const {
    const std::vector<size_t> order = rowOrder(rows, training);
    matrix.clear();
    matrix.reserve(order.size() * features.size());
    // Values are laid out row by row, as predict tells LightGBM: 2 rows of 3 features make 6
    // values, the first 3 from the first row.
    for (size_t i : order)
        for (const Feature& f : features) matrix.push_back(featureValue(rows[i], f.index));
    return int(order.size());
}

void CandidateModel::loadModel(const std::string& path) {
    const std::string algo = kAlgo;
    // A nonzero model_version marks the object as loaded. It is set before the features and the
    // booster are read, so after a failure there the same object refuses another load.
    if (model_version != 0) throw RuntimeError(algo + ": The model is loaded already");
    std::string header, payload;
    if (!readModelBundle(path, header, payload))
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to load the model file.\n"), algo.c_str()));
    const std::string invalid = algo + ": The model file " + path + " is invalid, ";
    nlohmann::json doc;
    try {
        // Parsed in its own try block, so that broken JSON is reported as corrupted and a field of
        // the wrong type as invalid.
        doc = parseJson(payload);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(algo + ": The model file " + path + " is corrupted, " + jsonErrorText(e));
    }
    try {
        if (!doc.contains("model_id")) throw RuntimeError(invalid + "model_id is missing");
        model_id = doc["model_id"].get<std::string>();
        // The kind the file records is text (the trainer writes "LGBM").
        if (doc.contains("ModelType")) (void)doc["ModelType"].get<std::string>();
        if (!doc.contains("model_version")) throw RuntimeError(invalid + "model_version is missing");
        const uint64_t version = documentVersion(doc["model_version"]);
        if (version > kVersion) {
            char text[32];
            snprintf(text, sizeof text, "%" PRIu64, version);
            throw RuntimeError(algo + ": The model file " + path + " version " + text + " is not supported");
        }
        model_version = version;
        if (!doc.contains("features")) throw RuntimeError(invalid + "features is missing");
        std::vector<std::string> names;
        splitString(doc["features"].get<std::string>().c_str(), ",", names);
        // Must come before the booster is loaded, since shape.categorical is filled from these
        // features. The set drops repeated names and their order in the file.
        setFeatures(std::set<std::string>(names.begin(), names.end()));
        // The booster is optional: without it the load succeeds and predict gives 1 to every row
        // it covers.
        if (doc.contains("LGBM")) {
            const std::string text = doc["LGBM"].get<std::string>();
            int rounds = 0;
            // The width is compared below, in the model's own words.
            gbdt::BoosterShape shape;
            for (const Feature& f : features) shape.categorical.push_back(f.categorical);
            // A booster the library refuses must not turn into a model that
            // keeps every candidate.
            if (gbdt::loadBooster(kBoosterLoader, shape, text.c_str(), &rounds, &booster) != 0) {
                // Cleared so that the destructor does not free a handle that never loaded.
                booster = nullptr;
                throw RuntimeError(algo + ": The model file " + path + " has a booster that does not load: " +
                                   LGBM_GetLastError());
            }
            if (features.empty()) throw RuntimeError(invalid + "features names no known feature");
            // Rows hold the named features: a booster of another width
            // would fail only at the first candidate scored.
            int width = 0;
            // width starts at 0, so the message has a defined number even if the call itself
            // fails. On a throw here the booster stays set and the destructor frees it.
            if (LGBM_BoosterGetNumFeature(booster, &width) != 0 || size_t(width) != features.size())
                throw RuntimeError(invalid + "its booster takes " + std::to_string(width) + " features, its features name " +
                                   std::to_string(features.size()));
        }
        other_options = otherOptionsOf(doc, "The model file " + path);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(invalid + jsonErrorText(e));
    }
}

void CandidateModel::saveModel(const std::string& path) const {
    const std::string failed = std::string(kAlgo) + ": Failed to save the model to file.";
    nlohmann::json doc;
    if (booster) {
        int64_t length = 0;
        // The first call has no buffer and only asks for the length; the second fills a string of
        // that size.
        if (LGBM_BoosterSaveModelToString(booster, 0, 0, &length, nullptr) != 0 || length <= 0)
            throw RuntimeError(failed + " " + LGBM_GetLastError());
        std::string text(size_t(length), '\0');
        if (LGBM_BoosterSaveModelToString(booster, 0, length, &length, &text[0]) != 0)
            throw RuntimeError(failed + " " + LGBM_GetLastError());
        // The reported length counts the closing zero byte, which must not end up in the JSON
        // text.
        text.resize(strlen(text.c_str()));
        doc["LGBM"] = text;
        doc["ModelType"] = "LGBM";
    }
    doc["features"] = featureText();
    doc["model_id"] = model_id;
    doc["model_version"] = model_version;
    // Left out when empty; otherOptionsOf reads a missing key as an empty map.
    if (!other_options.empty()) doc["other_options"] = other_options;
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::string payload;
    try {
        // dump throws on strings that are not valid UTF-8, for instance in model_id.
        payload = doc.dump();
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(failed + " " + jsonErrorText(e));
    }
    if (!writeModelBundle(path, candidateModelComment(local), payload)) throw RuntimeError(failed);
}

// Sets predict to 1 or 0. With labelled set, only rows of flag 1 or 7 are scored, and the others
// keep the value they had.
void CandidateModel::predict(std::deque<CandidateData>& rows, bool labelled) const {
    const std::vector<size_t> order = rowOrder(rows, labelled);
    if (order.empty()) return;
    // The starting value of 1.0 is what keeps every row when there is no booster.
    std::vector<double> prob(order.size(), 1.0);
    if (booster) {
        std::vector<double> matrix;
        buildFeatureMatrix(rows, matrix, labelled);
        int64_t length = 0;
        // The matrix is passed as row-major, -1 uses all trees, and scoring stays on one thread.
        // The normal prediction of a binary model is a probability, which the 0.5 cut below relies
        // on.
        if (LGBM_BoosterPredictForMat(booster, matrix.data(), C_API_DTYPE_FLOAT64, int32_t(order.size()),
                                      int32_t(features.size()), 1, C_API_PREDICT_NORMAL, -1, "num_threads=1",
                                      &length, int64_t(prob.size()), prob.data()) != 0)
            throw RuntimeError(std::string(kAlgo) + ": Failed to score the candidates: " + LGBM_GetLastError());
        // One score per row is expected; with another count the scores could not be matched to
        // rows.
        if (length != int64_t(order.size()))
            throw RuntimeError(std::string(kAlgo) + ": Failed to score the candidates: " + std::to_string(length) +
                               " scores for " + std::to_string(order.size()) + " rows");
    }
    // order[k] leads from the k-th score back to its row. A score of exactly 0.5 gives 0.
    for (size_t k = 0; k < order.size(); ++k) rows[order[k]].predict = prob[k] > 0.5 ? 1 : 0;
}

std::string candidateModelComment(const struct tm& t) {
    char date[256];
    // %F writes year-month-day, which fits the buffer with ease.
    strftime(date, sizeof date, "%F", &t);
    return std::string("##Created on ") + date + " by Quorvane Inc\n";
}

std::map<std::string, std::string> CandidateModel::otherOptionsOf(const nlohmann::json& doc, const std::string& where) {
    std::map<std::string, std::string> out;
    // No options is a normal case and gives an empty map; a value that is present but not an
    // object is refused.
    if (!doc.is_object() || !doc.contains("other_options")) return out;
    if (!doc["other_options"].is_object())
        throw InvalidArgument(std::string(kAlgo) + ": " + where + " gives other_options as a JSON " +
                              doc["other_options"].type_name() + ": it is an object of options and their values");
    for (const auto& item : doc["other_options"].items()) {
        const nlohmann::json& v = item.value();
        // Whole numbers are kept as their JSON text, so 12 and "12" both become 12. Values such as
        // 1.5, true or null are refused with the key named.
        if (v.is_string())
            out[item.key()] = v.get<std::string>();
        else if (v.is_number_integer())
            out[item.key()] = v.dump();
        else
            throw InvalidArgument(std::string(kAlgo) + ": " + where + " gives other_options." + item.key() + " " +
                                  v.dump() + ", a JSON " + v.type_name() +
                                  ": each value is a whole number or a string");
    }
    return out;
}
