// Training the SNP and INDEL boosters from the merged tables: the
// hyper-parameter file, the parameter sets, the boosting loop with early
// stopping on the validation rows, and the model document.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/gbdt/GbdtBooster.h"
#include "algo/vmodel/DNAModelTrain/DNAModelTrain.h"
#include "algo/vmodel/GbdtTraining.h"
#include "algo/vmodel/ModelFiles.h"
#include "base/ErrorFormat.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "base/TextUtil.h"
#include "base/ThreadCoop.h"
#include "readdata/io/TextLines.h"

namespace {

// The settings of the hyper-parameter file that reach training, with the
// lowest integer each accepts (-1: a number in (0, 1]; -2: no check).
struct HyperSetting {
    const char* name;
    int check;
};
// Also the list of names a user may override: modelParameters copies only these from the file, and
// other names are stored but have no effect.
const HyperSetting kHyperSettings[] = {{"num_trees", 1},        {"num_leaves", 1},         {"early_stopping_round", 1},
                                       {"bagging_freq", 0},     {"learning_rate", -1},     {"feature_fraction", -1},
                                       {"bagging_fraction", -1}, {"seed", -2}};

bool validSetting(int check, const std::string& value) {
    if (check == -2) return true;
    if (check == -1) {
        double v = 0;
        // The range given to the reader includes 0, so zero is ruled out separately.
        return readFiniteDouble(value.c_str(), &v, 0.0, 1.0) == NumberText::Ok && v != 0;
    }
    int64_t v = 0;
    // Capped at INT_MAX because the setting is later used as an int. For num_trees, 0 fails and 1
    // passes.
    return readWholeInt64(value.c_str(), check, INT_MAX, &v) == NumberText::Ok;
}

// The int of a parameter text, read whole; RuntimeError otherwise.
int leadingInt(const std::string& text, const char* name) {
    int v = 0;
    if (readWholeInt<int>(text.c_str(), INT_MIN, INT_MAX, &v) != NumberText::Ok)
        throw RuntimeError(std::string("Model Training: Invalid value of ") + name + ": " + text);
    return v;
}

std::string parameterText(const std::map<std::string, std::string>& params) {
    std::string text;
    // Builds the "key=value key=value " text that LightGBM takes as parameters. The map keeps the
    // keys sorted, so equal settings give equal text.
    for (const auto& p : params) text += p.first + "=" + p.second + " ";
    return text;
}

// One float per line, up to the end or the first empty line: files this
// program's extraction wrote, read without a check.
bool readWeights(const std::string& path, std::vector<float>& out) {
    out.clear();
    std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in) return false;
    // The view need not end in a zero byte, which strtof relies on, hence the string copy.
    for (std::string_view line; in->next(&line) && !line.empty();)
        out.push_back(std::strtof(std::string(line).c_str(), nullptr));
    // An empty file is a success with no weights; setUp takes that to mean the set has no rows.
    return true;
}

std::string formatG(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// One model's boosting run.
class ModelTrainer {
public:
    // Frees the library handles also when setUp or run throws.
    ~ModelTrainer() { release(); }

    // files: train rows, train weights, valid rows, valid weights, test
    // rows, test weights.
    void setUp(const std::map<std::string, std::string>& modelParams,
               const std::map<std::string, std::string>& datasetParams, const std::string (&files)[6], int verbose);
    // False when there was no training data, and so no booster and no model.
    bool run();
    void printImportance(const char* type, const std::vector<std::string>& names);
    std::string modelText();
    void release();

private:
    // Returns the message of the best round when training should stop, and an empty string to
    // carry on.
    std::string evaluate(int iteration);

    BoosterHandle booster = nullptr;
    DatasetHandle train = nullptr, valid = nullptr, test = nullptr;
    // Index of the test rows in the booster's evaluation sets: 0 is the training data, then come
    // the added sets in the order they were added.
    int testSet = 2;
    int numTrees = 0, earlyStoppingRound = 0, numClasses = 0, verbose = 0;
    GbdtTrainer state;  // the metric names, results and best scores
};

void ModelTrainer::setUp(const std::map<std::string, std::string>& modelParams,
                         const std::map<std::string, std::string>& datasetParams, const std::string (&files)[6],
                         int verbosity) {
    verbose = verbosity;
    const auto trees = modelParams.find("num_trees");
    const auto stop = modelParams.find("early_stopping_round");
    if (trees == modelParams.end() || stop == modelParams.end())
        throw RuntimeError("Model Training: Hyperparameters are missing");
    // The weights are read first because their number decides which row tables are loaded at all.
    std::vector<float> w[3];
    for (int s = 0; s < 3; ++s)
        if (!readWeights(files[2 * s + 1], w[s])) throw RuntimeError("Model Training: Error loading weights");
    numTrees = leadingInt(trees->second, "num_trees");
    earlyStoppingRound = leadingInt(stop->second, "early_stopping_round");
    const std::string dataText = parameterText(datasetParams);
    if (!w[0].empty()) {
        if (LGBM_DatasetCreateFromFile(files[0].c_str(), dataText.c_str(), nullptr, &train) < 0)
            throw RuntimeError("Model Training: Import training data.");
        // The weights must be as many as the rows and in the same order, which writeRows ensures
        // by writing both together.
        if (LGBM_DatasetSetField(train, "weight", w[0].data(), int(w[0].size()), C_API_DTYPE_FLOAT32) != 0)
            throw RuntimeError("Model Training: Setting weights for training");
    }
    // The training set is passed as the reference so that validation rows are binned the same way.
    // Without it neither validation nor test rows can be used.
    if (!w[1].empty() && train) {
        if (LGBM_DatasetCreateFromFile(files[2].c_str(), dataText.c_str(), train, &valid) < 0)
            throw RuntimeError("Model Training: Import validation data.");
        if (LGBM_DatasetSetField(valid, "weight", w[1].data(), int(w[1].size()), C_API_DTYPE_FLOAT32) != 0)
            throw RuntimeError("Model Training: Setting weights for validation");
    }
    if (!w[2].empty() && train) {
        if (LGBM_DatasetCreateFromFile(files[4].c_str(), dataText.c_str(), train, &test) < 0)
            throw RuntimeError("Model Training: Import testing data.");
        if (LGBM_DatasetSetField(test, "weight", w[2].data(), int(w[2].size()), C_API_DTYPE_FLOAT32) != 0)
            throw RuntimeError("Model Training: Setting weights for testing");
    }
    // With no training rows the booster stays null; run then returns false and this type gets no
    // model.
    if (!train) return;
    const std::string boosterText = parameterText(modelParams);
    if (LGBM_BoosterCreate(train, boosterText.c_str(), &booster) < 0)
        throw RuntimeError("Model Training: Model Initialization.");
    // Validation rows must be added before test rows, since evaluate reads them as set 1.
    if (valid && LGBM_BoosterAddValidData(booster, valid) < 0)
        throw RuntimeError("Model Training: Add validation data.");
    // Without validation rows the test rows are the first evaluation set.
    testSet = valid ? 2 : 1;
    if (test && LGBM_BoosterAddValidData(booster, test) < 0) throw RuntimeError("Model Training: Add testing data.");
    if (LGBM_BoosterGetNumClasses(booster, &numClasses) < 0)
        throw RuntimeError("Model Training: Get number of classes.");
    // Sets up the metric names, result buffer and best scores that evaluate uses, so it has to
    // come before run.
    state.prepareEvaluation(booster);
}

bool ModelTrainer::run() {
    if (!booster) return false;
    const auto start = std::chrono::steady_clock::now();
    bool finished = false;
    for (int i = 0; i < numTrees && !finished; ++i) {
        // The library sets this when it can grow no further trees. Such a round is not evaluated
        // and nothing is rolled back.
        int libraryFinished = 0;
        if (LGBM_BoosterUpdateOneIter(booster, &libraryFinished) < 0)
            throw RuntimeError("Model Training: Error updating.");
        finished = libraryFinished != 0;
        if (!finished) {
            const std::string best = evaluate(i);
            if (!best.empty()) {
                if (verbose > 0)
                    std::fprintf(stderr, "Early stopping at iteration %d, the best iteration round is %d\n%s", i,
                                 i - earlyStoppingRound, best.c_str());
                // Takes off the rounds since the best one. With a stopping round of 3 and the best
                // at iteration 4, the stop comes at iteration 7: eight rounds exist, three are
                // removed and 0 to 4 remain. A run that reaches num_trees without stopping keeps
                // all its trees.
                for (int r = 0; r < earlyStoppingRound; ++r)
                    if (LGBM_BoosterRollbackOneIter(booster) < 0)
                        throw RuntimeError("Model Training: Error rolling back.");
                finished = true;
            }
        }
        // Above level 2 each iteration is reported; at levels 1 and 2 only every hundredth and the
        // one that ends training early.
        if (verbose > 2 || (verbose > 0 && (i % 100 == 0 || finished))) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            std::fprintf(stderr, "Training: %f seconds elapsed, finished iteration %d \n", elapsed.count(), i);
        }
    }
    return true;
}

std::string ModelTrainer::evaluate(int i) {
    // round gathers this iteration's metric lines; stopText stays empty until some metric calls
    // for a stop.
    std::string round, stopText;
    auto line = [&](const char* set, int m) {
        return "Iteration:" + std::to_string(i) + ", " + set + " " + state.evalNames[size_t(m)] + " : " +
               formatG(state.evalResults[size_t(m)]);
    };
    int count = state.evalCount;
    if (verbose > 2) {
        if (LGBM_BoosterGetEval(booster, 0, &count, state.evalResults.data()) < 0)
            throw RuntimeError("Model Training: Get evaluation result.");
        for (int m = 0; m < count; ++m) {
            const std::string l = line("training", m);
            std::fprintf(stderr, "Training: %s\n", l.c_str());
            if (earlyStoppingRound > 0) round += l + "\n";
        }
    }
    // Validation metrics are needed for early stopping even when nothing is printed. Without
    // validation rows there is no early stopping, and training runs on to num_trees or until the
    // library finishes.
    if (valid && (verbose > 2 || earlyStoppingRound > 0)) {
        if (LGBM_BoosterGetEval(booster, 1, &count, state.evalResults.data()) < 0)
            throw RuntimeError("Model Training: Get evaluation result for validation.");
        for (int m = 0; m < count; ++m) {
            const std::string l = line("valid", m);
            if (verbose > 2) std::fprintf(stderr, "Training: %s\n", l.c_str());
            if (earlyStoppingRound <= 0) continue;
            round += l + "\n";
            // Once one metric has called the stop, the others are still listed but no longer
            // scored.
            if (!stopText.empty()) continue;
            const auto sign = metricSigns().find(state.evalNames[size_t(m)]);
            if (sign == metricSigns().end()) throw RuntimeError("Model Training: Evaluation metrics do not exist.");
            // The sign turns each metric into a score where larger is better, so one comparison
            // serves both losses and gains.
            const double score = sign->second * state.evalResults[size_t(m)];
            // Strictly better is required: a tie does not restart the waiting period.
            if (state.bestScores[size_t(m)] < score) {
                state.bestScores[size_t(m)] = score;
                state.bestIterations[size_t(m)] = i;
                // Holds the lines up to and including this metric, not those of later ones.
                state.bestMessages[size_t(m)] = round;
            } else if (i - state.bestIterations[size_t(m)] >= earlyStoppingRound) {
                // One metric without improvement for earlyStoppingRound iterations is enough, even
                // if another still improves. The text returned is from that metric's best round.
                stopText = state.bestMessages[size_t(m)];
            }
        }
    }
    // Test rows are only reported; they have no part in the decision to stop.
    if (test && verbose > 2) {
        if (LGBM_BoosterGetEval(booster, testSet, &count, state.evalResults.data()) < 0)
            throw RuntimeError("Model Training: Get evaluation result.");
        for (int m = 0; m < count; ++m) {
            const std::string l = line("testing", m);
            std::fprintf(stderr, "Training: %s \n", l.c_str());
            if (earlyStoppingRound > 0) round += l + "\n";
        }
    }
    return stopText;
}

void ModelTrainer::printImportance(const char* type, const std::vector<std::string>& names) {
    if (!booster || verbose <= 1) return;
    // The library writes one number per feature and is given no buffer size, so names must cover
    // all the booster's features.
    std::vector<double> splits(names.size(), 0.0), gains(names.size(), 0.0);
    // The last number before the buffer picks the kind: 0 for how often a feature is split on, 1
    // for its total gain. The 0 before it means all iterations.
    if (LGBM_BoosterFeatureImportance(booster, 0, 0, splits.data()) < 0 ||
        LGBM_BoosterFeatureImportance(booster, 0, 1, gains.data()) < 0)
        throw RuntimeError("Model Training: Get feature importance.");
    std::fprintf(stderr, "%s feature importance:\n", type);
    for (size_t f = 0; f < names.size(); ++f)
        std::fprintf(stderr, "%8.f%16.3f    %s\n", splits[f], gains[f], names[f].c_str());
}

std::string ModelTrainer::modelText() {
    if (!booster) return std::string();
    int64_t length = 0;
    // The first call has no buffer and only asks for the length; the second fills a string of that
    // size.
    if (LGBM_BoosterSaveModelToString(booster, 0, 0, &length, nullptr) < 0 || length <= 0)
        throw RuntimeError(std::string("Model Training: Save model: ") + LGBM_GetLastError());
    std::string text(size_t(length), '\0');
    if (LGBM_BoosterSaveModelToString(booster, 0, length, &length, &text[0]) < 0)
        throw RuntimeError(std::string("Model Training: Save model: ") + LGBM_GetLastError());
    return text;
}

void ModelTrainer::release() {
    // The booster goes first because it still refers to the datasets. Clearing the handles
    // afterwards makes a second call harmless, as when trainModels releases and the destructor
    // follows.
    if (booster) LGBM_BoosterFree(booster);
    for (DatasetHandle* d : {&train, &valid, &test})
        if (*d) LGBM_DatasetFree(*d);
    booster = train = valid = test = nullptr;
}

// The names of a selection's row columns, in row order.
std::vector<std::string> rowNames(const DNAModelData::FeatureSelection& selection) {
    std::vector<std::string> names;
    // The columns come first and the expressions after them. The order must be that of the row
    // values, since importances are matched to names by index.
    for (const DNAModelData::FeatureColumn& c : selection.columns) names.push_back(c.name);
    for (const std::string& e : selection.expressions) names.push_back(e);
    return names;
}

}  // namespace

void DNAModelTrain::readHyperParams(const std::string& path) {
    if (path.empty() || !TextLineReader::open(path))
        throw RuntimeError(
            formatError(ERR_FMT("%s: Hyper parameter file %s is not readable\n"), name.c_str(), path.c_str()));
    const std::string text = readParamFile(path, name);
    nlohmann::json doc;
    try {
        doc = parseJson(text);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name + ": Failed to parse hyper parameter file " + path + ": " + jsonErrorText(e));
    }
    try {
        // Called on a non-object, at() throws, and the handler below turns that into an error
        // naming the file.
        if (!doc.is_object()) doc.at("SNP");  // the library's type error
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            if (it.key() == "SNP" || it.key() == "INDEL") continue;
            // A group of values is a section: a misspelt one ("snp") would
            // train with the defaults.
            if (it.value().is_object())
                throw RuntimeError(name + ": Unknown hyperparam section " + it.key() + " in hyper parameter file " +
                                   path + " (the sections are SNP, INDEL)");
            // Values are kept as JSON text: the number 0.1 becomes 0.1, but a string keeps its
            // quotes and so does not read as a number.
            snpHyperParams[it.key()] = indelHyperParams[it.key()] = it.value().dump();
        }
        // Runs after the top-level members so that a section wins: num_leaves 31 at the top and 15
        // under INDEL give 31 for SNP and 15 for INDEL.
        for (const char* section : {"SNP", "INDEL"}) {
            if (!doc.contains(section)) continue;
            auto& map = section[0] == 'S' ? snpHyperParams : indelHyperParams;
            const nlohmann::json& members = doc[section];
            if (!members.is_object()) members.at("");  // the library's type error
            for (const auto& item : members.items()) map[item.key()] = item.value().dump();
        }
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name + ": Failed to parse hyper parameter file " + path + ": " + jsonErrorText(e));
    }
}

void DNAModelTrain::checkHyperParams(const std::unordered_map<std::string, std::string>& params) const {
    bool failed = false;
    for (const auto& p : params) {
        for (const HyperSetting& s : kHyperSettings) {
            // Names that are not in the table are passed over. Bad values are collected rather
            // than thrown at once, so the user sees them all in one run.
            if (p.first != s.name || validSetting(s.check, p.second)) continue;
            std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), p.first.c_str(), p.second.c_str());
            failed = true;
        }
    }
    if (failed) throw InvalidArgument(name + ": Please double check the hyperparameters defined in json file");
}

std::map<std::string, std::string> DNAModelTrain::datasetParameters(int type) const {
    std::string categorical;
    const DNAModelData::FeatureSelection& selection = modelData.selection(type);
    for (size_t c = 0; c < selection.columns.size(); ++c) {
        if (!selection.columns[c].categorical) continue;
        if (!categorical.empty()) categorical += ",";
        // Indexes count the features without the label column, as the library expects, so 0 is the
        // first feature. Expressions follow the columns in a row and do not shift these numbers.
        categorical += std::to_string(c);
    }
    // Has to fit what formatRow writes: no header line and the label in column 0. two_round reads
    // the file in two passes to save memory.
    return {{"header", "false"},         {"label_column", "0"},
            {"verbosity", "-1"},         {"two_round", "true"},
            {"subsample_for_bin", "300000"}, {"categorical_feature", categorical}};
}

std::map<std::string, std::string> DNAModelTrain::modelParameters(int type) const {
    // Without a thread pool, training runs on one thread.
    const int threads = context->pool ? context->pool->workerCount() : 1;
    char threadText[16];
    std::snprintf(threadText, sizeof threadText, "%d", threads);
    // Defaults for both models. Four classes correspond to the labels 0 to 3 that the engines
    // write.
    std::map<std::string, std::string> params = {
        {"objective", "multiclass"}, {"num_class", "4"},          {"boosting", "gbdt"},
        {"metric", "multi_logloss,multi_error"},                  {"num_trees", "10000"},
        {"early_stopping_round", "1000"},                         {"learning_rate", "0.05"},
        {"num_leaves", "21"},        {"feature_fraction", "0.6"}, {"bagging_freq", "5"},
        {"bagging_fraction", "0.8"}, {"min_data_in_leaf", "20"},  {"max_depth", "-1"},
        {"min_child_weight", "10"},  {"min_split_gain", "0"},     {"reg_alpha", "0.5"},
        {"reg_lambda", "0.07"},      {"seed", "2019"},            {"verbosity", "-1"},
        {"num_threads", threadText}};
    for (const auto& d : datasetParameters(type)) params[d.first] = d.second;
    // INDEL rows get a limited depth and other regularization. None of these names is in
    // kHyperSettings, so the user's file cannot change them.
    if (type == 1) {
        params["max_depth"] = "7";
        params["min_child_weight"] = "1";
        params["reg_alpha"] = "1.3";
        params["reg_lambda"] = "3";
    }
    const auto& hyper = type == 0 ? snpHyperParams : indelHyperParams;
    for (const HyperSetting& s : kHyperSettings) {
        const auto it = hyper.find(s.name);
        // Applied last, so that the user's value replaces the default.
        if (it != hyper.end()) params[s.name] = it->second;
    }
    return params;
}

void DNAModelTrain::trainModels() {
    static const char* const kTypeNames[2] = {"SNP", "INDEL"};
    for (int type = 0; type < 2; ++type) {
        std::string files[6];
        // Same order as tableIndex, where k is set * 2 + kind: INDEL with k = 3 is table 9, the
        // validation weights. The tables are read back from disk here, so they must be completely
        // written before this call.
        for (int k = 0; k < 6; ++k) files[k] = dataTargets[type * 6 + k];
        ModelTrainer trainer;
        trainer.setUp(modelParameters(type), datasetParameters(type), files, verbose);
        // A type without training rows is left out of the document, and the other type can still
        // be trained.
        if (trainer.run()) {
            trainer.printImportance(kTypeNames[type], rowNames(modelData.selection(type)));
            document[std::string(kTypeNames[type]) + "_model"] = trainer.modelText();
        }
        trainer.release();
    }
    // One model is enough to write a file; the run fails only if the document holds neither.
    if (!document.contains("SNP_model") && !document.contains("INDEL_model"))
        throw RuntimeError("Model Training: empty data");
    saveModel();
}
