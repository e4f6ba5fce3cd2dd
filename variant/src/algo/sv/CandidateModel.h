// The gradient-boosted classifier that decides which LongReadSV candidates
// are called: a booster over a chosen set of candidate features, with the
// model's identifier, version and the settings that travel with it.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/gbdt/GbdtBooster.h"

class CandidateModel {
public:
    // One candidate's row, as the training tables hold it. flag 1 marks a
    // negative and 7 a positive training example.
    struct CandidateData {
        std::string label;
        int32_t type = 0;
        int32_t len = 0;
        int32_t cnt = 0;
        int32_t dp = 0;
        double var_pos0 = 0;
        double var_pos1 = 0;
        double var_svlen = 0;
        double var_pos0_r = 0;
        double var_pos1_r = 0;
        double var_svlen_r = 0;
        int32_t flag = 0;
        int32_t predict = 0;
    };

    struct Feature {
        int32_t index;  // into featureNames()
        bool categorical;
    };

    // The version training writes and the highest one loading accepts.
    static constexpr uint64_t kVersion = 20220801;

    CandidateModel();
    ~CandidateModel();
    CandidateModel(const CandidateModel&) = delete;
    CandidateModel& operator=(const CandidateModel&) = delete;

    // The feature catalogue, in column order.
    static const std::vector<std::string>& featureNames();
    // The catalogue entries named in selected (every entry when it is
    // empty), in catalogue order; only "type" is categorical.
    void setFeatures(const std::set<std::string>& selected);
    // Row-major rows of the model's features into matrix: with training set
    // the flag-1 rows then the flag-7 rows (others skipped), else every row;
    // returns the row count.
    int buildFeatureMatrix(const std::deque<CandidateData>& rows, std::vector<double>& matrix, bool training) const;
    // The rows' indexes in the order buildFeatureMatrix writes them.
    // The other_options object of a model or of its parameter file (none
    // where doc holds no object of that name): each value a string, or a
    // whole number taken as its decimal text ("call_mode": 1). Any other
    // value is refused naming where, the key and what it is.
    static std::map<std::string, std::string> otherOptionsOf(const nlohmann::json& doc, const std::string& where);
    static std::vector<size_t> rowOrder(const std::deque<CandidateData>& rows, bool training);

    // Fills a new model from a model file; RuntimeError (algo-prefixed) on
    // any failure, a booster the library refuses included.
    void loadModel(const std::string& path);
    // Writes the model file; RuntimeError on failure.
    void saveModel(const std::string& path) const;
    // Sets predict of every scored row: 1 when the positive-class
    // probability is above 0.5 (every row of a model without booster).
    // RuntimeError with the library's message when scoring fails.
    void predict(std::deque<CandidateData>& rows, bool labelled) const;

    // Names of the features, joined by ",".
    std::string featureText() const;

    std::string model_id;
    uint64_t model_version = 0;
    std::vector<Feature> features;
    BoosterHandle booster = nullptr;  // owned
    std::map<std::string, std::string> other_options;
};

// The text part of a model file written at local time t.
std::string candidateModelComment(const struct tm& t);
