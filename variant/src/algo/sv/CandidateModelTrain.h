// Training of the LongReadSV candidate model from labelled candidate tables,
// as a JSON training-parameter file directs: flag-7 rows are the positive
// class, flag-1 rows the negative one.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/sv/CandidateModel.h"

class CandidateModelTrain {
public:
    explicit CandidateModelTrain(int32_t numThreads) : num_threads(numThreads) {}

    // Trains model, writes it to outputPath (named shownPath in the
    // messages; outputPath when empty), reloads it and prints its
    // evaluation on every data set. Throws on failure.
    void train(const std::string& paramPath, CandidateModel& model, const std::string& outputPath,
               const std::string& shownPath = std::string());
    // Throws unless the file is readable JSON with model_id, train_data and
    // valid_data; the tables it names become inputs of the run (addRunInput).
    static void checkParamFile(const std::string& paramPath);
    // The other_options the parameter file gives the model it trains.
    static std::map<std::string, std::string> otherOptions(const std::string& paramPath);
    // The string members of a non-empty object into hyper_param.
    void addHyperParams(const nlohmann::json& value);
    // Labels in buildFeatureMatrix's row order: with training set 0 for the
    // flag-1 rows then 1 for the flag-7 rows, else 0 for flag 1 and 1 for
    // any other flag.
    static void buildLabels(const std::deque<CandidateModel::CandidateData>& rows, std::vector<float>& labels,
                            bool training);

    int32_t num_threads;
    std::map<std::string, std::string> hyper_param;
    std::set<std::string> feature_names;
    bool verbose = false;
    std::ostringstream log;  // the per-round lines when verbose; never written out
    std::deque<CandidateModel::CandidateData> train_data, valid_data, test_data;
};

// Counts over the flag-1 and flag-7 rows of (flag 1, predict 0), (flag 1,
// predict 1), (flag 7, predict 0), (flag 7, predict 1) into counts when
// given; returns the share of wrong predictions (0 without such rows).
double candidateErrorRate(const std::deque<CandidateModel::CandidateData>& rows, int64_t counts[4] = nullptr);
