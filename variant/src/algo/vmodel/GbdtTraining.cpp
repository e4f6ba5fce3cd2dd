/*
 * Trains LightGBM boosters from rows held in memory, and loads, clones, frees and scores with the
 * results. Settings come first: a HyperParamSet starts from defaults, read lays the command's
 * overrides and then a JSON section over them, and checks the merged result. GbdtTrainer::train
 * turns those settings into parameter text, deals the rows into training, validation and test
 * sets, boosts with early stopping and leaves both a live booster and its model text in a
 * BoosterSlot. The slot owns its handle, while the text is what loadBoosters uses to build further
 * boosters of the same model. The trainer's evaluation buffers are shared between its methods, so
 * prepareEvaluation has to run before boost.
 */
#include "algo/vmodel/GbdtTraining.h"

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

namespace {

// Being noreturn, it lets hyperNumber and read carry on with the value right after the check,
// without an else branch.
[[noreturn]] void throwHyperValue(const std::string& key, const std::string& what) {
    throw InvalidArgument("Invalid hyperparam value for " + key + ". " + what);
}

// What a numeric booster value can mean: an integer or a real, within
// [lo, hi] (above lo when lowOpen).
struct BoosterRange {
    const char* key;
    bool integer;
    // Doubles serve both kinds of value: each int32 bound is exact in a double, so
    // boosterValueRefusal can cast it back to int64_t without loss.
    double lo, hi;
    // Looked at for reals alone; an integer row states an open bound by its next integer, as
    // num_leaves does with 2.
    bool lowOpen;
    // Doubles as the refusal that boosterValueRefusal returns, so it must not be null: null there
    // means the value is accepted.
    const char* meaning;
};

constexpr double kNoLimit = std::numeric_limits<double>::max();
// Keys are matched exactly, and a key without a row here, such as objective or metric, passes
// unchecked. A new numeric setting therefore needs its own row to be validated.
const BoosterRange kBoosterRanges[] = {
    {"num_trees", true, 1, INT32_MAX, false, "an integer >= 1"},
    {"early_stopping_round", true, INT32_MIN, INT32_MAX, false, "an integer"},
    {"learning_rate", false, 0, kNoLimit, true, "a number > 0"},
    {"num_leaves", true, 2, INT32_MAX, false, "an integer >= 2"},
    {"feature_fraction", false, 0, 1, true, "a number in (0, 1]"},
    {"bagging_freq", true, 0, INT32_MAX, false, "an integer >= 0"},
    {"bagging_fraction", false, 0, 1, true, "a number in (0, 1]"},
    {"min_data_in_leaf", true, 0, INT32_MAX, false, "an integer >= 0"},
    {"max_depth", true, INT32_MIN, INT32_MAX, false, "an integer"},
    {"min_child_weight", false, 0, kNoLimit, false, "a number >= 0"},
    {"min_split_gain", false, 0, kNoLimit, false, "a number >= 0"},
    {"reg_alpha", false, 0, kNoLimit, false, "a number >= 0"},
    {"reg_lambda", false, 0, kNoLimit, false, "a number >= 0"},
    {"seed", true, INT32_MIN, INT32_MAX, false, "an integer"},
    {"verbosity", true, INT32_MIN, INT32_MAX, false, "an integer"},
    {"num_threads", true, INT32_MIN, INT32_MAX, false, "an integer"},
    {"num_class", true, 1, INT32_MAX, false, "an integer >= 1"},
    {"max_bin", true, 2, INT32_MAX, false, "an integer >= 2"},
    {"scale_pos_weight", false, 0, kNoLimit, true, "a number > 0"},
};

// Every numeric booster value whole and within its meaning: the booster
// library reads "12x" as 12 and NaN as a value.
void checkBoosterValues(const std::unordered_map<std::string, std::string>& params) {
    // The map is unordered, so when several values are bad, which one gets reported is not fixed.
    for (const auto& p : params)
        if (const char* meaning = boosterValueRefusal(p.first, p.second))
            throwHyperValue(p.first, "\"" + p.second + "\" is not " + meaning + ".");
}

// A booster value checked by checkBoosterValues.
int intParam(const HyperParamSet& params, const char* name) {
    // A missing name is an error here, not a zero, because a zero would pass for a real setting
    // such as "no early stopping".
    const auto it = params.boosterParams.find(name);
    int v = 0;
    if (it == params.boosterParams.end() ||
        readWholeInt<int>(it->second.c_str(), INT32_MIN, INT32_MAX, &v) != NumberText::Ok)
        throw RuntimeError(std::string("Invalid hyperparam value for ") + name + ".");
    return v;
}

// Gives the "key=value key=value " form in which LightGBM takes parameters. The pairs come in the
// map's own order, which is unspecified.
std::string paramText(const std::unordered_map<std::string, std::string>& params) {
    std::string text;
    for (const auto& p : params) text += p.first + "=" + p.second + " ";
    return text;
}

// Three parallel arrays: row r has its features at values[r * feature count] onwards, its label at
// labels[r] and its weight at weights[r]. Labels and weights are float because they are handed to
// the library as C_API_DTYPE_FLOAT32 fields.
struct DataSet {
    std::vector<double> values;  // row-major features
    std::vector<float> labels, weights;
    int32_t rows = 0;
};

// A booster that gives every training row the same prediction tells no
// two rows apart: it is no better than the class shares it started from,
// and a model file made from it would score every record alike. Rows are
// predicted in blocks, so a model that learnt something stops at the first.
void requireLearnt(const std::string& name, BoosterHandle handle, const DataSet& set, int32_t width,
                   int32_t validRows) {
    // A binary model yields one probability per row and a multiclass model one per class, so this
    // is the stride of the prediction buffer.
    int classes = 1;
    if (LGBM_BoosterGetNumClasses(handle, &classes) < 0 || classes < 1) classes = 1;
    const int32_t block = 1024;
    std::vector<double> out, first;
    // With 2500 rows the blocks hold 1024, 1024 and 452 rows. The offsets below are widened to
    // size_t before multiplying, since rows times features can exceed an int32_t.
    for (int32_t at = 0; at < set.rows; at += block) {
        const int32_t n = std::min(block, set.rows - at);
        out.assign(size_t(n) * size_t(classes), 0.0);
        int64_t length = 0;
        if (LGBM_BoosterPredictForMat(handle, set.values.data() + size_t(at) * size_t(width), C_API_DTYPE_FLOAT64, n,
                                      width, 1, C_API_PREDICT_NORMAL, -1, "nthread=1", &length, int64_t(out.size()),
                                      out.data()) != 0)
            throw RuntimeError(std::string("Failed to check the ") + name + " model: " + LGBM_GetLastError());
        // Filled from the very first row and then kept, so rows of later blocks are compared with
        // that same row and not with the start of their own block.
        if (first.empty()) first.assign(out.begin(), out.begin() + classes);
        // One class of one row differing by more than 1e-9 is enough to accept the model; smaller
        // differences count as rounding.
        for (int32_t r = 0; r < n; ++r)
            for (int c = 0; c < classes; ++c)
                if (std::fabs(out[size_t(r) * size_t(classes) + size_t(c)] - first[size_t(c)]) > 1e-9) return;
    }
    // Reached when no row differed from the first. A training set of a single row ends here too,
    // as it has nothing to differ from.
    throw RuntimeError("The " + name + " model learnt nothing: it gives every one of its training rows the same "
                       "probabilities, no better than the share of each label (" + std::to_string(set.rows) +
                       " training and " + std::to_string(validRows) +
                       " validation rows are too few, or weigh too little, for a tree to split them); no model file "
                       "is written");
}

// Frees the datasets of one training however it ends.
struct DatasetGuard {
    // Index 0 is training, 1 validation and 2 test, as in train's sets; an entry stays null until
    // its dataset is created.
    DatasetHandle handles[3] = {nullptr, nullptr, nullptr};
    // A failed free is ignored here, because throwing from a destructor while another exception
    // unwinds would end the program. freeAll is the path that reports it.
    ~DatasetGuard() {
        for (DatasetHandle h : handles)
            if (h) LGBM_DatasetFree(h);
    }
    // Tries all the handles before reporting a failure, and nulls each one even when its free
    // failed, so the destructor that runs afterwards does not free it a second time.
    void freeAll() {
        bool ok = true;
        for (DatasetHandle& h : handles) {
            if (h && LGBM_DatasetFree(h) < 0) ok = false;
            h = nullptr;
        }
        if (!ok) throw RuntimeError("Failed to free datasets");
    }
};

}  // namespace

const std::map<std::string, double>& metricSigns() {
    static const std::map<std::string, double> signs = {{"binary_logloss", -1.0},
                                                        {"binary_error", -1.0},
                                                        {"multi_logloss", -1.0},
                                                        {"multi_error", -1.0}};
    return signs;
}

BoosterSlot::BoosterSlot(BoosterSlot&& o) noexcept
    : handle(o.handle),
      modelText(std::move(o.modelText)),
      numIterations(o.numIterations),
      loader(o.loader),
      shape(std::move(o.shape)) {
    // Ownership has passed on: a release of the moved-from slot must find nothing to free, or the
    // booster would be freed twice.
    o.handle = nullptr;
}

BoosterSlot& BoosterSlot::operator=(BoosterSlot&& o) noexcept {
    // On self-assignment release would free the very booster that is to be kept.
    if (this != &o) {
        release();
        handle = o.handle;
        modelText = std::move(o.modelText);
        numIterations = o.numIterations;
        loader = o.loader;
        shape = std::move(o.shape);
        o.handle = nullptr;
    }
    return *this;
}

// Returns an empty string on success and the library's error text otherwise, leaving it to the
// caller to throw. The slot keeps the address of the loader, not a copy, so the loader has to
// outlive the slot and whatever loadBoosters clones from it.
std::string BoosterSlot::load(const gbdt::BoosterLoader& by, const gbdt::BoosterShape& rows, std::string text) {
    release();
    modelText = std::move(text);
    loader = &by;
    shape = rows;
    if (gbdt::loadBooster(by, rows, modelText.c_str(), &numIterations, &handle) == 0) return std::string();
    // Drops whatever the failed call may have left, so that release frees nothing and predictRows
    // refuses the slot.
    handle = nullptr;
    return LGBM_GetLastError();
}

// Can be called repeatedly. The model text stays, so a released slot can still serve as the master
// for loadBoosters.
void BoosterSlot::release() {
    if (handle) LGBM_BoosterFree(handle);
    handle = nullptr;
}

// Gives out its own booster for each trained slot of master, at the same index. The two must be
// different vectors, since out is emptied before master is read. On a throw, out holds the
// boosters loaded up to then.
void loadBoosters(const std::vector<BoosterSlot>& master, const std::vector<std::string>& names,
                  std::vector<BoosterSlot>& out) {
    out.clear();
    out.resize(master.size());
    for (size_t k = 0; k < master.size(); ++k) {
        // The slot in out stays empty but keeps its place, so indexes still match names and
        // master; predictRows refuses it if it is used.
        if (master[k].modelText.empty()) continue;
        BoosterSlot& slot = out[k];
        // A loaded model's clone loads as the model did; a booster trained
        // in this run is the trainer's own.
        std::string why;
        // The loader tells the two origins apart. In the second branch the clone receives a handle
        // and an iteration count but no model text, so further clones have to come from the master
        // and not from a clone.
        if (master[k].loader) {
            why = slot.load(*master[k].loader, master[k].shape, master[k].modelText);
        } else if (gbdt::loadTrainedBooster(master[k].modelText.c_str(), &slot.numIterations, &slot.handle) != 0) {
            why = LGBM_GetLastError();
        }
        // An empty reason is the sign of success in both branches.
        if (!why.empty())
            throw RuntimeError("Failed to load the " + (k < names.size() ? names[k] : std::string()) +
                               " model: " + why);
    }
}

// Keeps the number of slots and their positions. With the text cleared, loadBoosters passes over
// them until they are trained or loaded again.
void resetBoosters(std::vector<BoosterSlot>& slots) {
    for (BoosterSlot& slot : slots) {
        slot.release();
        slot.modelText.clear();
        slot.numIterations = 0;
    }
}

// Expects rows in row-major order, nrow by ncol, and room for capacity doubles in out. Returns how
// many values the library reports, which for a multiclass model is one per class and row.
int64_t predictRows(const BoosterSlot& slot, const std::string& name, const double* rows, size_t nrow, size_t ncol,
                    double* out, size_t capacity) {
    if (!slot.handle) throw RuntimeError("No trained " + name + " model to score records with");
    int64_t length = 0;
    if (LGBM_BoosterPredictForMat(slot.handle, rows, C_API_DTYPE_FLOAT64, int32_t(nrow), int32_t(ncol), 1,
                                  C_API_PREDICT_NORMAL, -1, "nthread=1", &length, int64_t(capacity), out) != 0)
        throw RuntimeError("Failed to score records with the " + name + " booster: " + LGBM_GetLastError());
    return length;
}

// The keys set here are also the names that read accepts in a hyper-parameter section, so adding a
// default makes its name legal there.
HyperParamSet::HyperParamSet(int numClass)
    : boosterParams{{"objective", "binary"},
                    {"boosting", "gbdt"},
                    {"metric", "binary_logloss,binary_error"},
                    {"num_trees", "10000"},
                    {"early_stopping_round", "1000"},
                    {"learning_rate", "0.05"},
                    {"num_leaves", "21"},
                    {"feature_fraction", "0.9"},
                    {"bagging_freq", "5"},
                    {"bagging_fraction", "0.8"},
                    {"min_data_in_leaf", "20"},
                    {"max_depth", "-1"},
                    {"min_child_weight", "10"},
                    {"min_split_gain", "0"},
                    {"reg_alpha", "0.5"},
                    {"reg_lambda", "0.07"},
                    {"seed", "2019"},
                    {"verbosity", "-1"},
                    {"num_threads", "-1"}},
      datasetParams{{"header", "false"},
                    {"label_column", "0"},
                    {"verbosity", "-1"},
                    {"two_round", "true"},
                    {"subsample_for_bin", "300000"}} {
    // For more than one class the binary settings are overwritten: numClass 3 gives num_class "3"
    // and the multi_ metrics. As num_class and max_bin are added just here, a binary section
    // naming them is refused unless the caller allows or overrides them.
    if (numClass <= 1) return;
    boosterParams["objective"] = "multiclass";
    boosterParams["num_class"] = std::to_string(numClass);
    boosterParams["metric"] = "multi_logloss,multi_error";
    boosterParams["learning_rate"] = "0.01";
    boosterParams["max_bin"] = "256";
}

float hyperNumber(const nlohmann::json& section, const char* key, float lo, float hi) {
    const nlohmann::json& v = section[key];
    if (!v.is_number()) throwHyperValue(key, v.dump() + " is not a number.");
    const float f = v.get<float>();
    // Written as a negated "inside" test so that NaN, which fails every comparison, is refused as
    // well.
    if (!(f >= lo && f <= hi))
        throwHyperValue(key, v.dump() + " is out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "].");
    return f;
}

void refuseUnknownHyperSections(const nlohmann::json& doc, const std::vector<std::string>& sections) {
    // A document that is not an object has no sections to name, so it passes here without an
    // error.
    if (!doc.is_object()) return;
    for (const auto& item : doc.items()) {
        if (std::find(sections.begin(), sections.end(), item.key()) != sections.end()) continue;
        std::string known;
        for (const std::string& s : sections) known += (known.empty() ? "" : ", ") + s;
        throw InvalidArgument("Unknown hyperparam section " + item.key() + " (the sections are " + known + ").");
    }
}

// Later layers win: a default learning_rate of "0.05", an override of "0.1" and a section value of
// "0.2" end as "0.2". The set is changed as it goes, so after a throw it may hold a mixture and
// should not be used.
void HyperParamSet::read(const nlohmann::json& section,
                         const std::unordered_map<std::string, std::string>& overrides,
                         const std::vector<std::string>& otherKeys) {
    // Comes before the name check below, so an overridden key also counts as a known name in the
    // section.
    for (const auto& o : overrides) boosterParams[o.first] = o.second;
    if (section.is_object()) {
        // A misspelt name would train silently with the default instead.
        for (const auto& item : section.items()) {
            const std::string& key = item.key();
            if (key == "train_percent" || boosterParams.count(key) ||
                std::find(otherKeys.begin(), otherKeys.end(), key) != otherKeys.end())
                continue;
            throw InvalidArgument("Unknown hyperparam " + key + ".");
        }
        // Held apart from boosterParams because it steers the split in train and is not a library
        // parameter. It is a JSON number, whereas the booster values must be strings.
        if (section.contains("train_percent")) trainPercent = hyperNumber(section, "train_percent", 0.0f, 1.0f);
        // Walks the known names and not the section, so entries allowed through otherKeys are left
        // for the caller to read.
        for (auto& p : boosterParams) {
            if (!section.contains(p.first)) continue;
            const nlohmann::json& v = section[p.first];
            // Values are texts, as the booster library takes them.
            if (!v.is_string()) throwHyperValue(p.first, v.dump() + " is not a string.");
            p.second = v.get<std::string>();
        }
    }
    // Checks the merged values, so a bad override that the section has replaced does no harm. It
    // comes before checkRounds so that malformed text gets the error that says what was expected.
    checkBoosterValues(boosterParams);
    checkRounds();
}

void HyperParamSet::checkRounds() const {
    // Every round adds a tree to the booster kept in memory and to the model
    // text: a huge count runs for days and exhausts memory before it ends.
    for (const char* key : {"num_trees", "early_stopping_round"}) {
        // Just the upper limit is tested here. A zero or negative early_stopping_round passes, and
        // evaluate takes it as no early stopping.
        const int value = intParam(*this, key);
        if (value > kMaxBoostingRounds)
            throw InvalidArgument(formatError(ERR_FMT("Invalid hyperparam value for %s: %d is above %d, the most "
                                                      "boosting rounds"),
                                              key, value, kMaxBoostingRounds));
    }
}

// Each row holds its features, then a number packing start * 256 + label, then a weight, and all
// rows must have the same width. A positive weight means training or validation, a negative one
// test, and zero drops the row. The old booster and text in slot are discarded; on success both
// are replaced.
void GbdtTrainer::train(const std::string& name, HyperParamSet& params, const TrainingRows& rows,
                        thread_coop* pool, int verbose, std::ostream& log, BoosterSlot& slot) {
    std::fprintf(stderr, "Start building %s Model.\n", name.c_str());
    // The hyper file's count where it names one, never more than the
    // user's -t; none (or -1, 0): the pool's workers.
    std::string& threads = params.boosterParams["num_threads"];
    // Without a pool the training runs on one thread.
    const long workers = pool ? long(pool->workerCount()) : 1;
    // Checked whole by the hyper-parameter table ("an integer").
    const long asked = std::strtol(threads.c_str(), nullptr, 10);
    // With 8 workers, "4" stays 4, while "16" and "-1" both become 8. It is written back into the
    // caller's params and must precede paramText, which copies it into the library's text.
    threads = std::to_string(asked > 0 && asked < workers ? asked : workers);
    const std::string boosterText = paramText(params.boosterParams);
    const std::string datasetText = paramText(params.datasetParams);

    // The split depends on the start alone, so one position never straddles
    // training and validation.
    const size_t width = rows.empty() ? 2 : rows.front().size();
    // Leaves out the two trailing columns; the guard keeps the unsigned subtraction from wrapping
    // round on a narrower row.
    const size_t nFeatures = width >= 2 ? width - 2 : 0;
    // A fraction despite its name: 0.9 gives 900.9, rounded to 901 of the 1001 buckets. A value of
    // 1 sends every positive-weight row to training and so ends in the validation error below.
    const int64_t cut = std::llround(params.trainPercent * 1001.0f);
    DataSet sets[3];  // training, validation, test
    for (const std::vector<double>& row : rows) {
        const double w = row[width - 1];
        if (w == 0) continue;
        const double startLabel = row[width - 2];
        DataSet* set = &sets[2];
        // For start 300 and label 1 the packed value is 76801; shifted right by 8 it gives 300,
        // and bucket 300 is below a cut of 901, so the row trains. Start 1951 falls in bucket 950
        // and validates. The packed value must not be negative, as it is cast to unsigned.
        if (w > 0) set = (static_cast<uint64_t>(startLabel) >> 8) % 1001 < uint64_t(cut) ? &sets[0] : &sets[1];
        // Stops before the packed label and the weight; with them among the features the model
        // would learn the answer from its own input.
        set->values.insert(set->values.end(), row.begin(), row.begin() + long(nFeatures));
        // The low 8 bits are the label, so 76801 gives 1 and labels range from 0 to 255.
        set->labels.push_back(float(static_cast<int64_t>(startLabel) & 0xff));
        set->weights.push_back(float(w));
        ++set->rows;
    }
    if (sets[0].rows == 0) throw RuntimeError("No usable training data");
    // Early stopping and evaluate read the set at index 1, so validation rows are required, while
    // test rows are optional.
    if (sets[1].rows == 0) throw RuntimeError("No usable validation data");
    const bool hasTest = sets[2].rows > 0;
    const int32_t F = int32_t(nFeatures);
    if (verbose) {
        log << "Training set size = " << sets[0].rows << "; validate set size = " << sets[1].rows
            << "; test set size = " << sets[2].rows << "\n";
        log << "Number of features " << F << "\n";
    }

    // Declared before the first dataset is created, so that each throw below still frees those
    // made so far.
    DatasetGuard ds;
    slot.release();
    // If training fails later, no text of the previous model is left for loadBoosters to clone.
    slot.modelText.clear();
    if (LGBM_DatasetCreateFromMat(sets[0].values.data(), C_API_DTYPE_FLOAT64, sets[0].rows, F, 1,
                                  datasetText.c_str(), nullptr, &ds.handles[0]) < 0)
        throw RuntimeError("Failed to create training set data");
    if (LGBM_DatasetSetField(ds.handles[0], "weight", sets[0].weights.data(), sets[0].rows, C_API_DTYPE_FLOAT32) != 0)
        throw RuntimeError("Model Training: Setting weights for training");
    if (LGBM_DatasetSetField(ds.handles[0], "label", sets[0].labels.data(), sets[0].rows, C_API_DTYPE_FLOAT32) < 0)
        throw RuntimeError("Failed to create training set target");
    // Comes after the training labels and weights are set, because the booster's objective is
    // initialised from them on creation.
    if (LGBM_BoosterCreate(ds.handles[0], boosterText.c_str(), &slot.handle) < 0)
        throw RuntimeError("Model initialization.");
    // Passing the training dataset as reference makes validation use the same feature bins;
    // without it the booster could not evaluate this data.
    if (LGBM_DatasetCreateFromMat(sets[1].values.data(), C_API_DTYPE_FLOAT64, sets[1].rows, F, 1,
                                  datasetText.c_str(), ds.handles[0], &ds.handles[1]) < 0)
        throw RuntimeError("Failed to create validation set data");
    if (LGBM_DatasetSetField(ds.handles[1], "label", sets[1].labels.data(), sets[1].rows, C_API_DTYPE_FLOAT32) < 0)
        throw RuntimeError("Failed to create validation set target");
    if (LGBM_DatasetSetField(ds.handles[1], "weight", sets[1].weights.data(), sets[1].rows, C_API_DTYPE_FLOAT32) != 0)
        throw RuntimeError("Model Training: Setting weights for validation data");
    // The order of these calls fixes the indexes evaluate asks for: training is 0, the first set
    // added is 1 and the second is 2.
    if (LGBM_BoosterAddValidData(slot.handle, ds.handles[1]) < 0) throw RuntimeError("Add validation data.");
    if (hasTest) {
        if (LGBM_DatasetCreateFromMat(sets[2].values.data(), C_API_DTYPE_FLOAT64, sets[2].rows, F, 1,
                                      datasetText.c_str(), ds.handles[0], &ds.handles[2]) < 0)
            throw RuntimeError("Failed to create test set data");
        if (LGBM_DatasetSetField(ds.handles[2], "label", sets[2].labels.data(), sets[2].rows, C_API_DTYPE_FLOAT32) < 0)
            throw RuntimeError("Failed to create test set target");
        if (LGBM_DatasetSetField(ds.handles[2], "weight", sets[2].weights.data(), sets[2].rows,
                                 C_API_DTYPE_FLOAT32) != 0)
            throw RuntimeError("Model Training: Setting weights for testing");
        if (LGBM_BoosterAddValidData(slot.handle, ds.handles[2]) < 0) throw RuntimeError("Add test data.");
    }

    prepareEvaluation(slot.handle);
    const int numTrees = intParam(params, "num_trees");
    const int stopRounds = numTrees > 0 ? intParam(params, "early_stopping_round") : 0;
    // The result is not needed: whether boosting stopped early or ran its full count, the booster
    // now holds the trees to keep.
    boost(slot.handle, numTrees, stopRounds, hasTest, verbose, log);
    // Runs before the model is saved, so a booster that learnt nothing throws while the slot's
    // text is still empty.
    requireLearnt(name, slot.handle, sets[0], F, sets[1].rows);

    if (verbose) {
        std::vector<double> importance(size_t(F), 0.0);
        const char* titles[2] = {"Feature importance by split: ", "Feature importance by gain: "};
        for (int type = 0; type < 2; ++type) {
            // The loop index doubles as the library's importance type, 0 for split counts and 1
            // for total gain, and so has to match the order of titles.
            LGBM_BoosterFeatureImportance(slot.handle, -1, type, importance.data());
            log << titles[type];
            for (double v : importance) log << v << ",";
            log << "\n";
        }
    }

    int64_t length = 0;
    // The first call, with no buffer, just asks for the length; the second fills a buffer of that
    // size. The two zeros mean from the first iteration and with no limit on their number.
    if (LGBM_BoosterSaveModelToString(slot.handle, 0, 0, &length, nullptr) < 0 || length <= 0)
        throw RuntimeError(std::string("Failed to save the ") + name + " model: " + LGBM_GetLastError());
    slot.modelText.assign(size_t(length), '\0');
    if (LGBM_BoosterSaveModelToString(slot.handle, 0, length, &length, &slot.modelText[0]) < 0)
        throw RuntimeError(std::string("Failed to save the ") + name + " model: " + LGBM_GetLastError());
    // Frees explicitly so that a failure is reported; the guard's destructor then finds null
    // handles.
    ds.freeAll();
}

// Sizes the buffers for this booster's metrics and forgets the best scores of an earlier training,
// so one trainer can train several models in turn.
void GbdtTrainer::prepareEvaluation(BoosterHandle handle) {
    if (LGBM_BoosterGetEvalCounts(handle, &evalCount) < 0) throw RuntimeError("Model Training: Get evaluation metrics.");
    nameBuffer.assign(size_t(evalCount) * 256, '\0');
    evalNames.resize(size_t(evalCount));
    // The library writes the names into memory supplied here: the first metric at offset 0, the
    // second at 256. evalNames points into nameBuffer, so that buffer must not be resized while
    // the names are in use.
    for (int m = 0; m < evalCount; ++m) evalNames[size_t(m)] = nameBuffer.data() + size_t(m) * 256;
    if (LGBM_BoosterGetEvalNames(handle, &evalCount, evalNames.data()) < 0)
        throw RuntimeError("Model Training: Get evaluation metrics names.");
    evalResults.assign(size_t(evalCount), 0.0);
    // Lower than any finite score, so the first round sets the best for each metric.
    bestScores.assign(size_t(evalCount), -std::numeric_limits<double>::infinity());
    bestIterations.assign(size_t(evalCount), 0);
    bestMessages.assign(size_t(evalCount), std::string());
}

// Returns true when boosting ended before numTrees rounds, be it because no tree could be grown or
// by early stopping, and false when all rounds ran. In the last case no trees are rolled back.
bool GbdtTrainer::boost(BoosterHandle handle, int numTrees, int stopRounds, bool hasTest, int verbose,
                        std::ostream& log) {
    for (int i = 0; i < numTrees; ++i) {
        int finished = 0;
        if (LGBM_BoosterUpdateOneIter(handle, &finished) < 0) throw RuntimeError("Model Training: Error updating.");
        // The library found no further split to make. This is not early stopping, so the trees
        // built so far are kept.
        if (finished) return true;
        const std::string best = evaluate(handle, i, stopRounds, hasTest, verbose, log);
        if (best.empty()) continue;
        if (verbose)
            log << "Early stopping at iteration " << i << ", and the best round is " << (i - stopRounds) << "\n"
                << best << "\n";
        // Removes the trees added after the best round. With stopRounds 1000 and the best at 250,
        // the stop comes at 1250 with 1251 trees, and 251 remain, numbers 0 to 250.
        for (int r = 0; r < stopRounds; ++r)
            if (LGBM_BoosterRollbackOneIter(handle) < 0) throw RuntimeError("Model Training: Error rolling back.");
        return true;
    }
    return false;
}

// Returns an empty string to go on, or the stored message of the best round once a validation
// metric has gone stopRounds rounds without improving. Training and test figures are for the log
// and have no part in that decision.
std::string GbdtTrainer::evaluate(BoosterHandle handle, int i, int stopRounds, bool hasTest, int verbose,
                                  std::ostream& log) {
    std::string round, result;
    int count = evalCount;
    // Reads evalResults, which each LGBM_BoosterGetEval call overwrites, so it describes whichever
    // set was evaluated last.
    auto line = [&](const char* set, int m) {
        std::ostringstream l;
        l << "Iteration:" << i << ", " << set << " " << evalNames[size_t(m)] << " : " << evalResults[size_t(m)];
        return l.str();
    };
    if (verbose) {
        if (LGBM_BoosterGetEval(handle, 0, &count, evalResults.data()) < 0)
            throw RuntimeError("Model Training: Get evaluation result.");
        for (int m = 0; m < count; ++m) {
            const std::string l = line("training", m);
            log << "Training: " << l << "\n";
            if (stopRounds > 0) round += l + "\n";
        }
    }
    // With neither early stopping nor logging wanted, the evaluation is skipped altogether.
    if (stopRounds > 0 || verbose) {
        if (LGBM_BoosterGetEval(handle, 1, &count, evalResults.data()) < 0)
            throw RuntimeError("Model Training: Get evaluation result for validation.");
        for (int m = 0; m < count; ++m) {
            const std::string l = line("valid", m);
            if (verbose) log << "Validation: " << l << "\n";
            if (stopRounds <= 0) continue;
            round += l + "\n";
            // The first metric to stall decides; the remaining ones are still logged but no longer
            // scored, since boosting ends after this round.
            if (!result.empty()) continue;
            const auto sign = metricSigns().find(evalNames[size_t(m)]);
            if (sign == metricSigns().end()) throw RuntimeError("Model Training: Evaluation metrics do not exist.");
            const double score = sign->second * evalResults[size_t(m)];
            // Strictly greater, so a level score counts as no progress. With stopRounds 2 and
            // losses 0.50, 0.48, 0.48, 0.49, the best is round 1; round 2 is one behind, and round
            // 3 is two behind and stops.
            if (score > bestScores[size_t(m)]) {
                bestScores[size_t(m)] = score;
                bestIterations[size_t(m)] = i;
                // Keeps the lines gathered so far in this round, up to and including this
                // metric's.
                bestMessages[size_t(m)] = round;
            } else if (i - bestIterations[size_t(m)] >= stopRounds) {
                result = bestMessages[size_t(m)];
            }
        }
    }
    if (hasTest && verbose) {
        if (LGBM_BoosterGetEval(handle, 2, &count, evalResults.data()) < 0)
            throw RuntimeError("Model Training: Get evaluation result.");
        for (int m = 0; m < count; ++m) {
            const std::string l = line("testing", m);
            log << "Testing: " << l << "\n";
            if (stopRounds > 0) round += l + "\n";
        }
    }
    return result;
}

// Returns null when the value is accepted, otherwise the wording of what it should be. For
// example, num_leaves "1" yields "an integer >= 2".
const char* boosterValueRefusal(const std::string& key, const std::string& text) {
    for (const BoosterRange& r : kBoosterRanges) {
        if (key != r.key) continue;
        bool ok;
        if (r.integer) {
            int64_t v = 0;
            ok = readWholeInt64(text.c_str(), int64_t(r.lo), int64_t(r.hi), &v) == NumberText::Ok;
        } else {
            double v = 0;
            // The reader's range includes both ends, so an open lower end is excluded separately:
            // feature_fraction accepts "1" but refuses "0".
            ok = readFiniteDouble(text.c_str(), &v, r.lo, r.hi) == NumberText::Ok && !(r.lowOpen && v == r.lo);
        }
        return ok ? nullptr : r.meaning;
    }
    // A key outside the table has no numeric meaning to check, so its text is accepted as it
    // stands.
    return nullptr;
}
