/*
 * Turns a JSON parameter file and labelled candidate tables into a LightGBM booster, saves the
 * model, then loads the saved file again and scores the tables with it. The train method runs the
 * whole path: parameters, tables, feature matrices with matching labels, datasets, boosting,
 * saving and evaluation. A parameter file can be checked beforehand through checkParamFile and
 * otherOptions, which read it afresh and keep nothing of it. JSON and library failures are turned
 * into RuntimeError carrying the algorithm's name, so a caller handles one kind of message.
 */
#include "algo/sv/CandidateModelTrain.h"

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "algo/sv/LongReadSvFiles.h"
#include "algo/vmodel/GbdtTraining.h"
#include "algo/vmodel/ModelFiles.h"
#include "base/ErrorFormat.h"
#include "base/SameFile.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "base/TextUtil.h"

namespace {

const std::string kAlgo = "LongReadSV";

typedef std::map<std::string, std::string> Params;

// LightGBM takes its settings as one text of name=value words: {a: 1, b: 2} becomes "a=1 b=2 ",
// the last space included. The map's sorted order makes equal settings give equal text.
std::string paramText(const Params& params) {
    std::string text;
    for (const auto& p : params) text += p.first + "=" + p.second + " ";
    return text;
}

nlohmann::json readParamJson(const std::string& path) {
    std::string text;
    try {
        // Whatever Exception the reader throws is replaced by one message that names the path.
        text = readParamFile(path, kAlgo, false);
    } catch (const Exception&) {
        throw RuntimeError(
            formatError(ERR_FMT("%s: Model parameter file %s is not readable\n"), kAlgo.c_str(), path.c_str()));
    }
    // Must come before parseJson: a text refused here is never handed to the parser.
    refuseCostlyParamText(kAlgo, path, text);
    try {
        return parseJson(text);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(kAlgo + ": Failed to parse model parameter file " + path + ": " + jsonErrorText(e));
    }
}

[[noreturn]] void libraryFailure(const std::string& what) {
    // LGBM_GetLastError describes the latest failed library call, so this must be called before
    // another library call can overwrite that message.
    throw RuntimeError(kAlgo + ": " + what + ": " + LGBM_GetLastError());
}

// A value that is not a string makes get throw a JSON exception, which both callers catch and
// report with the file's path. Commas part the list, so a path cannot itself contain one.
std::vector<std::string> pathList(const nlohmann::json& value) {
    std::vector<std::string> paths;
    splitString(value.get<std::string>().c_str(), ",", paths);
    return paths;
}

// Each hyper value whole and within its meaning.
void checkHyperValues(const std::map<std::string, std::string>& hyper, const std::string& path) {
    for (const auto& h : hyper)
        if (const char* meaning = boosterValueRefusal(h.first, h.second))
            throw InvalidArgument(kAlgo + ": hyper_param " + h.first + " \"" + h.second + "\" in " + path +
                                  " is not " + meaning + ".");
}

// A value checked by checkHyperValues or one of the defaults.
int intParam(const Params& params, const char* name) {
    // The name must be a key of params, since at throws std::out_of_range for a missing one.
    const std::string& text = params.at(name);
    int v = 0;
    if (readWholeInt<int>(text.c_str(), INT32_MIN, INT32_MAX, &v) != NumberText::Ok)
        throw RuntimeError(kAlgo + ": " + name + " " + text + " is not an integer");
    return v;
}

// Deleter that lets a unique_ptr own a LightGBM dataset handle, so a throw halfway through
// training still frees the datasets made so far.
struct DatasetOwner {
    void operator()(void* h) const {
        if (h) LGBM_DatasetFree(h);
    }
};
typedef std::unique_ptr<void, DatasetOwner> DatasetPtr;

// A dataset of labelled rows; the failures name the set.
DatasetPtr makeDataset(const std::vector<double>& x, const std::vector<float>& y, size_t cols,
                       const std::string& params, DatasetHandle reference, const char* set) {
    DatasetHandle h = nullptr;
    // The row count is y.size() and the 1 declares row-major order, so x must hold y.size() * cols
    // values. With a reference the new set takes over that set's bins, which LightGBM requires of
    // validation data; the training set passes null and makes its own.
    if (LGBM_DatasetCreateFromMat(x.data(), C_API_DTYPE_FLOAT64, int32_t(y.size()), int32_t(cols), 1,
                                  params.c_str(), reference, &h) != 0)
        libraryFailure(std::string("Failed to create ") + set + " set data");
    // Owned before the labels are set, so that a failure there does not leak the handle.
    DatasetPtr owned(h);
    if (LGBM_DatasetSetField(h, "label", y.data(), int(y.size()), C_API_DTYPE_FLOAT32) != 0)
        libraryFailure(std::string("Failed to create ") + set + " set target");
    return owned;
}

}  // namespace

void CandidateModelTrain::checkParamFile(const std::string& paramPath) {
    // The document is const, and operator[] on a const object needs the key to exist; hence the
    // contains tests ahead of each lookup.
    const nlohmann::json doc = readParamJson(paramPath);
    if (!doc.is_object() || !doc.contains("model_id"))
        throw InvalidArgument(kAlgo + ": Missing model_id in Model Parameters File.");
    if (!doc.contains("train_data") || !doc.contains("valid_data"))
        throw InvalidArgument(kAlgo + ": Missing required train_data and valid_data in Model Parameters File.");
    // The tables it names are inputs of the run: no output may replace one.
    try {
        for (const char* key : {"train_data", "valid_data", "test_data"})
            if (doc.contains(key))
                for (const std::string& p : pathList(doc[key])) addRunInput(p);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(kAlgo + ": Invalid model parameter file " + paramPath + ": " + jsonErrorText(e));
    }
}

std::map<std::string, std::string> CandidateModelTrain::otherOptions(const std::string& paramPath) {
    return CandidateModel::otherOptionsOf(readParamJson(paramPath), "the model parameter file " + paramPath);
}

// Values must be JSON strings: {"num_trees": "200"} is taken, while a bare 200 makes get throw,
// which train reports as an invalid parameter file. A key already present is replaced, and a value
// that is no object is ignored.
void CandidateModelTrain::addHyperParams(const nlohmann::json& value) {
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) hyper_param[it.key()] = it.value().get<std::string>();
}

void CandidateModelTrain::buildLabels(const std::deque<CandidateModel::CandidateData>& rows,
                                      std::vector<float>& labels, bool training) {
    labels.clear();
    // Walking rowOrder keeps label k beside matrix row k. For training rows with flags 7, 1, 3, 1
    // the order is 1, 3, 0 and the labels are 0, 0, 1; the flag-3 row is dropped.
    for (size_t i : CandidateModel::rowOrder(rows, training)) labels.push_back(rows[i].flag == 1 ? 0.0f : 1.0f);
}

double candidateErrorRate(const std::deque<CandidateModel::CandidateData>& rows, int64_t counts[4]) {
    int64_t c[4] = {0, 0, 0, 0};
    for (const CandidateModel::CandidateData& r : rows) {
        if (r.flag != 1 && r.flag != 7) continue;
        // The index is 2 for a positive row plus 1 for a positive prediction, so c[1] and c[2]
        // hold the two kinds of error. Counts of 90, 10, 5 and 95 give a rate of 15 / 200 = 0.075.
        ++c[(r.flag == 7 ? 2 : 0) + (r.predict == 1 ? 1 : 0)];
    }
    if (counts)
        for (int k = 0; k < 4; ++k) counts[k] = c[k];
    const int64_t total = c[0] + c[1] + c[2] + c[3];
    return total ? double(c[1] + c[2]) / double(total) : 0.0;
}

// Neither hyper_param nor feature_names is cleared here: entries set beforehand take part, the
// file's hyper_param replaces those of the same name, and a second call on the same object would
// start from what the first one gathered.
void CandidateModelTrain::train(const std::string& paramPath, CandidateModel& model, const std::string& outputPath,
                                const std::string& shownPath) {
    const std::string& shown = shownPath.empty() ? outputPath : shownPath;
    // The variant models' defaults, with the candidate model's own.
    const HyperParamSet defaults;
    Params dataset(defaults.datasetParams.begin(), defaults.datasetParams.end());
    dataset["bin_construct_sample_cnt"] = "300000";
    dataset["categorical_feature"] = "";
    Params booster(defaults.boosterParams.begin(), defaults.boosterParams.end());
    booster["feature_fraction"] = "0.6";
    booster["num_threads"] = std::to_string(num_threads);
    booster["scale_pos_weight"] = "10";
    // Names outside this set never reach the booster, so num_threads, for one, stays as the
    // constructor was given it.
    static const std::set<std::string> overridable = {"early_stopping_round", "num_trees",   "learning_rate",
                                                      "num_leaves",           "feature_fraction", "bagging_freq",
                                                      "bagging_fraction",     "seed",        "scale_pos_weight"};

    const nlohmann::json doc = readParamJson(paramPath);
    model.model_version = CandidateModel::kVersion;
    std::vector<std::string> trainPaths, validPaths, testPaths;
    try {
        // Read before the early return below, so a model without booster carries its other_options
        // too.
        model.other_options = CandidateModel::otherOptionsOf(doc, "the model parameter file " + paramPath);
        if (!doc.contains("model_id")) throw InvalidArgument(kAlgo + ": Missing model_id in Model Parameters File.");
        model.model_id = doc["model_id"].get<std::string>();
        if (!doc.contains("train_data") || !doc.contains("valid_data"))
            throw InvalidArgument(kAlgo + ": Missing required train_data and valid_data in Model Parameters File.");
        trainPaths = pathList(doc["train_data"]);
        validPaths = pathList(doc["valid_data"]);
        // With no training table the model is saved as it stands, and features and hyper_param are
        // not looked at. A model without booster predicts 1 for each row and so keeps every
        // candidate.
        if (trainPaths.empty()) {
            printf("No training data, dump dummy model to %s\n", shown.c_str());
            fflush(stdout);
            model.saveModel(outputPath);
            return;
        }
        if (doc.contains("test_data")) testPaths = pathList(doc["test_data"]);
        if (doc.contains("features")) {
            const std::string text = doc["features"].get<std::string>();
            for (const std::string& n : pathList(doc["features"])) feature_names.insert(n);
            model.setFeatures(feature_names);
            // No column would leave nothing to train on.
            if (model.features.empty())
                throw InvalidArgument(kAlgo + ": features \"" + text + "\" names no known feature");
        }
        if (doc.contains("hyper_param")) addHyperParams(doc["hyper_param"]);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(kAlgo + ": Invalid model parameter file " + paramPath + ": " + jsonErrorText(e));
    }
    // Runs before the tables are read, so a bad value is refused without that cost. It covers
    // entries set through addHyperParams as well as the file's.
    checkHyperValues(hyper_param, paramPath);

    // A table cut short or of another kind would train on part of it unnoticed.
    const auto readAll = [](const std::vector<std::string>& paths, std::deque<CandidateModel::CandidateData>& out) {
        for (const std::string& p : paths)
            if (!readTrainingData(kAlgo, p, out))
                throw InvalidArgument(kAlgo + ": training data file " + p + " cannot be read whole");
    };
    readAll(trainPaths, train_data);
    readAll(validPaths, valid_data);
    readAll(testPaths, test_data);

    // LightGBM counts matrix columns, so the position among the chosen features is written, not
    // Feature::index. If the categorical feature is the third one chosen, the text is "2" whatever
    // its place in the catalogue.
    std::string categorical;
    for (size_t k = 0; k < model.features.size(); ++k) {
        if (!model.features[k].categorical) continue;
        if (!categorical.empty()) categorical += ",";
        categorical += std::to_string(k);
    }
    dataset["categorical_feature"] = categorical;
    for (const auto& h : hyper_param)
        if (overridable.count(h.first)) booster[h.first] = h.second;

    const size_t cols = model.features.size();
    std::vector<double> trainX, validX, testX;
    std::vector<float> trainY, validY, testY;
    if (!train_data.empty()) {
        // Matrix and labels must be built with the same training flag, as it decides both the
        // order of the rows and which are skipped.
        model.buildFeatureMatrix(train_data, trainX, true);
        buildLabels(train_data, trainY, true);
    }
    if (!valid_data.empty()) {
        model.buildFeatureMatrix(valid_data, validX, true);
        buildLabels(valid_data, validY, true);
    }
    if (!test_data.empty()) {
        model.buildFeatureMatrix(test_data, testX, true);
        buildLabels(test_data, testY, true);
    }
    // One dataset text serves the three sets, so they are binned under the same settings.
    const std::string boosterText = paramText(booster), datasetText = paramText(dataset);
    if (verbose) printf("Params used:\n%s\n%s\n", boosterText.c_str(), datasetText.c_str());

    DatasetPtr trainSet = makeDataset(trainX, trainY, cols, datasetText, nullptr, "training");
    DatasetPtr validSet = makeDataset(validX, validY, cols, datasetText, trainSet.get(), "validation");
    DatasetPtr testSet;
    if (!testY.empty()) testSet = makeDataset(testX, testY, cols, datasetText, trainSet.get(), "test");

    // The old booster is freed and the handle nulled before the new one is made, so model never
    // holds a freed handle if creation fails.
    if (model.booster) LGBM_BoosterFree(model.booster);
    model.booster = nullptr;
    if (LGBM_BoosterCreate(trainSet.get(), boosterText.c_str(), &model.booster) != 0) {
        model.booster = nullptr;
        libraryFailure("Failed to initiate booster");
    }
    // The order of adding numbers the sets: validation comes first and test second. The boost call
    // is told whether the second one exists.
    if (LGBM_BoosterAddValidData(model.booster, validSet.get()) != 0)
        libraryFailure("failed to load validation data to booster");
    if (testSet && LGBM_BoosterAddValidData(model.booster, testSet.get()) != 0)
        libraryFailure("failed to load test data to booster");

    GbdtTrainer trainer;
    bool ended = false;
    try {
        trainer.prepareEvaluation(model.booster);
        // Taken from the merged booster settings, so an override from hyper_param counts here as
        // well.
        const int numTrees = intParam(booster, "num_trees");
        const int stopRounds = intParam(booster, "early_stopping_round");
        ended = trainer.boost(model.booster, numTrees, stopRounds, bool(testSet), verbose, log);
    } catch (const RuntimeError& e) {
        // Messages that already begin with the algorithm's name, such as those of intParam, pass
        // unchanged; others gain the prefix and the library's last error.
        if (std::string(e.what()).compare(0, kAlgo.size(), kAlgo) == 0) throw;
        libraryFailure(e.what());
    }
    if (ended && verbose) {
        // The library writes one number per feature into this buffer, so it must hold cols
        // entries. The two zeros ask for split counts over all iterations.
        std::vector<double> importance(cols, 0.0);
        LGBM_BoosterFeatureImportance(model.booster, 0, 0, importance.data());
        printf("Feature importance: ");
        for (double v : importance) printf("%g,", v);
        printf("\n");
    }
    // The booster keeps what it learnt; the datasets go now.
    testSet.reset();
    validSet.reset();
    trainSet.reset();

    if (!outputPath.empty()) {
        printf("Write out model to %s\n", shown.c_str());
        fflush(stdout);
        model.saveModel(outputPath);
    }
    printf("Test load model %s\n", shown.c_str());
    fflush(stdout);
    // The reloaded copy is scored instead of model, so the printed figures describe what the
    // written file predicts.
    CandidateModel loaded;
    loaded.loadModel(outputPath);
    const std::pair<const char*, std::deque<CandidateModel::CandidateData>*> sets[] = {
        {"train_data", &train_data}, {"valid_data", &valid_data}, {"test_data", &test_data}};
    for (const auto& s : sets) {
        // Only an empty test set is passed over, since test_data is optional.
        if (s.second == &test_data && test_data.empty()) continue;
        loaded.predict(*s.second, true);
        int64_t c[4];
        const double rate = candidateErrorRate(*s.second, c);
        printf("Evaluate on %s score %g matrix %lld %lld %lld %lld\n", s.first, rate, (long long)c[0],
               (long long)c[1], (long long)c[2], (long long)c[3]);
    }
    fflush(stdout);
}
