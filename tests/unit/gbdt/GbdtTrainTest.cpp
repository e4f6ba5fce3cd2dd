/*
 * Trains boosters through the LGBM_ calls and compares them with python3-xgboost, or with boosters
 * trained from the same rows in another form. Seeded rows become a matrix dataset or a text file,
 * a training run records metrics, importances and the model text, and these go to an external
 * script or are compared with a second run. A training dataset is created before its validation
 * set, which takes it as reference. The remaining tests pin down which parameters, fields and row
 * files are refused, and with what message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/gbdt/GbdtBooster.h"
#include "readdata/io/IOHandle.h"
#include "../../support/TestUtil.h"

namespace {

// The row generator writes three values per row and the oracle's parameter file says "features": 3
// literally, so both must change along with this number.
constexpr int kFeatures = 3;

// Seeded rows: a categorical code (some negative, read as missing), two
// numbers (some missing, one infinite), a label from a noisy rule, weights
// (negative in the held-out set).
struct Data {
    // x is row-major with kFeatures values per row, so row i starts at i * kFeatures; label and
    // weight hold one value per row.
    std::vector<double> x, label, weight;
    int32_t n = 0;
};

// The same arguments give the same rows within one build. The standard leaves the algorithm of
// normal_distribution open, so another library may draw other values; the tests therefore compare
// two trainings on the same rows and expect no fixed metric values.
Data make(int n, unsigned seed, bool heldOut, int classes = 2) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    Data d;
    d.n = n;
    for (int i = 0; i < n; ++i) {
        // The remainder 0 to 5 becomes a code from -1 to 4. Converting to int before subtracting
        // matters, as the generator's values are unsigned and 0 - 1 would wrap round.
        const double code = double(int(rng() % 6) - 1);
        double a = g(rng), b = g(rng);
        if (rng() % 17 == 0) a = NAN;
        if (rng() % 29 == 0) b = INFINITY;
        d.x.insert(d.x.end(), {code, a, b});
        // An infinite b counts as 3, which keeps the score finite: code 2, a = 0.4, infinite b and
        // no noise give 1 + 0.4 - 1.5 = -0.1. A missing a makes the score NaN, so the comparisons
        // below are false and the label is 0 with two classes or 2 with three.
        const double score = (code == 2 || code == 4 ? 1.0 : -0.5) + a - 0.5 * (std::isinf(b) ? 3 : b) + g(rng);
        // With two classes the sign decides, so -0.1 is label 0. Otherwise the cuts at -0.5 and
        // 0.8 give three labels and -0.1 is label 1; a classes value above 3 adds no further
        // label.
        d.label.push_back(classes == 2 ? (score > 0 ? 1 : 0) : (score < -0.5 ? 0 : score < 0.8 ? 1 : 2));
        // Weights are 0.5, 1, 1.5 or 2, which float holds exactly, so passing them as float or as
        // double gives the same numbers.
        const double w = 0.5 + double(rng() % 4) / 2;
        d.weight.push_back(heldOut ? -w : w);
    }
    return d;
}

// Writes the oracle's input without a header: weight, label, then the features. Unlike labelFirst
// it applies the layer's reading of special values beforehand, so that Python trains on what the
// layer trains on.
std::string csv(const Data& d) {
    std::string s;
    char buf[64];
    for (int i = 0; i < d.n; ++i) {
        std::snprintf(buf, sizeof buf, "%.9g,%.9g", d.weight[size_t(i)], d.label[size_t(i)]);
        s += buf;
        for (int c = 0; c < kFeatures; ++c) {
            double v = d.x[size_t(i * kFeatures + c)];
            if (c == 0 && v < 0) v = NAN;  // the layer reads negative codes as missing
            // Infinities become the largest finite float of the same sign.
            if (std::isinf(v)) v = v > 0 ? 3.4028234663852886e38 : -3.4028234663852886e38;
            // The value is narrowed to float first, and nine significant digits are enough to read
            // the same float back.
            std::snprintf(buf, sizeof buf, ",%.9g", double(float(v)));
            s += buf;
        }
        s += "\n";
    }
    return s;
}

// A row-major dataset of the data with its labels and weights; null (with a
// failure) when the layer refuses it.
DatasetHandle matDataset(const Data& d, const char* params, DatasetHandle reference) {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a handle. Callers must test the result for null themselves.
    DatasetHandle h = nullptr;
    EXPECT_EQ(LGBM_DatasetCreateFromMat(d.x.data(), C_API_DTYPE_FLOAT64, d.n, kFeatures, 1, params, reference, &h), 0)
        << LGBM_GetLastError();
    // A dataset that takes its rows but refuses a field is freed here, so the caller owns a handle
    // only when rows, labels and weights are all set.
    if (h && (LGBM_DatasetSetField(h, "label", d.label.data(), d.n, C_API_DTYPE_FLOAT64) != 0 ||
              LGBM_DatasetSetField(h, "weight", d.weight.data(), d.n, C_API_DTYPE_FLOAT64) != 0)) {
        ADD_FAILURE() << LGBM_GetLastError();
        LGBM_DatasetFree(h);
        return nullptr;
    }
    return h;
}

// A rows file: the label, then the features.
std::string labelFirst(const Data& d) {
    // Weights are left out, so callers must set them on the dataset made from the file. Negative
    // codes and infinities are written as they are, leaving their treatment to the layer's own
    // reader.
    std::string file;
    for (int i = 0; i < d.n; ++i) {
        file += std::to_string(int(d.label[size_t(i)]));
        for (int c = 0; c < kFeatures; ++c) {
            char buf[40];
            // 17 significant digits bring back the same double, so a dataset from this file can be
            // expected to match the matrix exactly.
            std::snprintf(buf, sizeof buf, ",%.17g", d.x[size_t(i * kFeatures + c)]);
            file += buf;
        }
        file += "\n";
    }
    return file;
}

// Builds a JSON array whose 17 digits keep the doubles exact for the oracle; an empty vector gives
// [].
std::string list(const std::vector<double>& v) {
    std::string s = "[";
    char buf[40];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", v[i]);
        s += buf;
    }
    return s + "]";
}

// Both texts must describe the same training: max_depth=-1 here is 0 there, and num_leaves becomes
// max_leaves with lossguide growth. num_trees, early_stopping_round, bagging_freq and
// min_data_in_leaf have no counterpart below; the number of rounds comes from the training loop,
// not from num_trees. The batch test replaces the words num_threads=1, so they must stay in this
// text.
const char kParams[] =
    "objective=binary boosting=gbdt metric=binary_logloss,binary_error learning_rate=0.3 num_leaves=7 "
    "max_depth=-1 min_child_weight=1 min_split_gain=0 reg_alpha=0.1 reg_lambda=1 feature_fraction=1 "
    "bagging_fraction=1 seed=7 verbosity=-1 num_threads=1 num_trees=100 early_stopping_round=3 "
    "bagging_freq=5 min_data_in_leaf=20";
// What those names are for XGBoost, as the oracle trains with them.
const char kXgbParams[] =
    R"([["tree_method", "hist"], ["objective", "binary:logistic"], ["booster", "gbtree"],)"
    R"( ["eval_metric", "logloss"], ["eval_metric", "error"], ["eta", "0.3"], ["max_leaves", "7"],)"
    R"( ["max_depth", "0"], ["min_child_weight", "1"], ["gamma", "0"], ["alpha", "0.1"], ["lambda", "1"],)"
    R"( ["colsample_bytree", "1"], ["subsample", "1"], ["seed", "7"], ["verbosity", "0"], ["nthread", "1"],)"
    R"( ["grow_policy", "lossguide"]])";

struct Trained {
    // These keep the 12 rounds trained, including the three rolled back later, whereas model,
    // split and gain describe the 9 rounds kept.
    std::vector<std::vector<double>> train, valid;  // per round: logloss, error
    std::string model;
    std::vector<double> split, gain;
};

// Trains 12 rounds with data sets 0 (training) and 1 (held-out validation),
// then rolls back 3 rounds.
struct Setup {
    const char* params;     // the layer's names
    const char* xgbParams;  // what they are for XGBoost
    const char* metrics[2];
    const char* xgbMetrics[2];
    int classes;
};
// A binary booster reports one class, not two. The metric names must stand in the order of the
// metric parameter, because names and values are matched by position.
const Setup kBinary = {kParams, kXgbParams, {"binary_logloss", "binary_error"}, {"logloss", "error"}, 1};
const Setup kMulticlass = {
    "objective=multiclass num_class=3 metric=multi_logloss,multi_error learning_rate=0.3 num_leaves=5 "
    "max_depth=3 min_child_weight=1 reg_lambda=1 seed=3 num_threads=1 verbosity=-1",
    R"([["tree_method", "hist"], ["objective", "multi:softprob"], ["num_class", "3"],)"
    R"( ["eval_metric", "mlogloss"], ["eval_metric", "merror"], ["eta", "0.3"], ["max_leaves", "5"],)"
    R"( ["max_depth", "3"], ["min_child_weight", "1"], ["lambda", "1"], ["seed", "3"], ["nthread", "1"],)"
    R"( ["verbosity", "0"], ["grow_policy", "lossguide"]])",
    {"multi_logloss", "multi_error"},
    {"mlogloss", "merror"},
    3};

// Set 0 is the training data and set 1 the validation data added here. Both datasets stay the
// caller's and must outlive the call; only the booster is freed.
Trained trainThroughLayer(DatasetHandle dtrain, DatasetHandle dvalid, const Setup& setup = kBinary) {
    Trained t;
    BoosterHandle b = nullptr;
    EXPECT_EQ(LGBM_BoosterCreate(dtrain, setup.params, &b), 0) << LGBM_GetLastError();
    EXPECT_EQ(LGBM_BoosterAddValidData(b, dvalid), 0);
    int count = 0;
    EXPECT_EQ(LGBM_BoosterGetEvalCounts(b, &count), 0);
    EXPECT_EQ(count, 2);
    // The names are written into memory the caller provides, hence two buffers of 256 characters
    // and an array of pointers to them.
    std::vector<std::vector<char>> buffers(2, std::vector<char>(256));
    char* names[2] = {buffers[0].data(), buffers[1].data()};
    EXPECT_EQ(LGBM_BoosterGetEvalNames(b, &count, names), 0);
    EXPECT_STREQ(names[0], setup.metrics[0]);
    EXPECT_STREQ(names[1], setup.metrics[1]);
    int classes = 0;
    EXPECT_EQ(LGBM_BoosterGetNumClasses(b, &classes), 0);
    EXPECT_EQ(classes, setup.classes);
    for (int round = 0; round < 12; ++round) {
        // Starting from -1 shows that the call itself writes the 0 meaning that training can go
        // on.
        int finished = -1;
        EXPECT_EQ(LGBM_BoosterUpdateOneIter(b, &finished), 0) << LGBM_GetLastError();
        EXPECT_EQ(finished, 0);
        for (int set = 0; set < 2; ++set) {
            std::vector<double> v(2);
            int len = 0;
            EXPECT_EQ(LGBM_BoosterGetEval(b, set, &len, v.data()), 0) << LGBM_GetLastError();
            EXPECT_EQ(len, 2);
            (set ? t.valid : t.train).push_back(v);
        }
    }
    // Three of 12 rounds go, leaving 9, so the last round kept has index 8 in the recorded values.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(LGBM_BoosterRollbackOneIter(b), 0);
    // After the roll-back each set reports its values at the rounds kept,
    // the validation set asked first.
    for (int set : {1, 0}) {
        std::vector<double> v(2);
        int len = 0;
        EXPECT_EQ(LGBM_BoosterGetEval(b, set, &len, v.data()), 0) << LGBM_GetLastError();
        // The doubles are compared for equality: a roll-back must bring back the very values
        // reported after that round, not close ones.
        EXPECT_EQ(v, (set ? t.valid : t.train)[8]) << "data set " << set;
    }
    // -1 cannot be a real split count, so an entry the call failed to fill would stand out in the
    // oracle's comparison.
    t.split.assign(kFeatures, -1);
    t.gain.assign(kFeatures, -1);
    // The -1 asks for the importance over all remaining rounds; the argument after it selects
    // split counts with 0 and total gains with 1.
    EXPECT_EQ(LGBM_BoosterFeatureImportance(b, -1, 0, t.split.data()), 0) << LGBM_GetLastError();
    EXPECT_EQ(LGBM_BoosterFeatureImportance(b, -1, 1, t.gain.data()), 0);
    int64_t len = 0;
    // The first call has no buffer and only reports the size needed, with the closing NUL counted.
    // The second call fills a string of that size.
    EXPECT_EQ(LGBM_BoosterSaveModelToString(b, 0, 0, &len, nullptr), 0);
    t.model.assign(size_t(len), 'x');
    EXPECT_EQ(LGBM_BoosterSaveModelToString(b, 0, len, &len, &t.model[0]), 0);
    t.model.pop_back();  // the NUL
    LGBM_BoosterFree(b);
    return t;
}

// Trains through the layer from each pair of training and validation sets
// and expects one booster and one series of validation values.
void expectAlike(DatasetHandle expected, DatasetHandle expectedValid, DatasetHandle actual,
                 DatasetHandle actualValid, const Setup& setup) {
    const Trained a = trainThroughLayer(expected, expectedValid, setup),
                  b = trainThroughLayer(actual, actualValid, setup);
    // Without this, two failed trainings would both give an empty model and pass as alike.
    EXPECT_FALSE(a.model.empty());
    // The whole model text must match, so a difference in a single split or leaf value fails.
    EXPECT_EQ(b.model, a.model);
    EXPECT_EQ(b.valid, a.valid);
}

// Writes what python3-xgboost needs to train the same booster and runs the
// oracle; its output and exit status.
std::string judge(const testutil::TempDir& dir, const Data& train, const Data& valid, const Trained& t,
                  const Setup& setup) {
    dir.write("train.csv", csv(train));
    dir.write("valid.csv", csv(valid));
    dir.write("model.json", t.model);
    // The 12 rounds and the 9 kept repeat the loop and the roll-backs of trainThroughLayer; a
    // change there must be made here as well, or the oracle trains another booster.
    dir.write("params.json", std::string("{\"features\": 3, \"categorical\": [0], \"rounds\": 12, \"kept\": 9, ") +
                                 "\"xgboost\": " + setup.xgbParams + "}");
    // Turns the per-round pairs into one series per metric, training and validation apart, which
    // is the shape ours.json gives them.
    std::vector<double> tl, te, vl, ve;
    for (size_t r = 0; r < t.train.size(); ++r) {
        tl.push_back(t.train[r][0]);
        te.push_back(t.train[r][1]);
        vl.push_back(t.valid[r][0]);
        ve.push_back(t.valid[r][1]);
    }
    const std::string m0 = std::string("\"") + setup.xgbMetrics[0] + "\": ",
                      m1 = std::string("\"") + setup.xgbMetrics[1] + "\": ";
    // d0 is the training set and d1 the validation set, matching data sets 0 and 1 of the booster.
    // The keys are XGBoost's metric names, not the layer's.
    dir.write("ours.json", "{\"d0\": {" + m0 + list(tl) + ", " + m1 + list(te) + "}, \"d1\": {" + m0 + list(vl) +
                               ", " + m1 + list(ve) + "}, \"split\": " + list(t.split) + ", \"gain\": " +
                               list(t.gain) + "}");
    // Error output is merged in and the exit status echoed last, so a silent success is exactly
    // "rc=0" and a newline, while a failed comparison shows the script's words in the test's
    // message.
    return testutil::runOutput("/usr/bin/python3 " + std::string(QV_SOURCE_DIR) + "/tests/tools/gbdt_train_oracle.py " +
                               dir.path() + " 2>&1; echo rc=$?");
}

}  // namespace

// A booster trained through the layer matches python3-xgboost trained on the
// same rows: evaluation values per round, the rounds kept after roll-backs,
// predictions and importances.
TEST(GbdtTrain, MatchesPythonXgboost) {
    // The shell command ends with status 0 only if Python runs and can import xgboost.
    QV_NEED(std::system("/usr/bin/python3 -c 'import xgboost' 2>/dev/null") == 0, "python3-xgboost");
    const Data train = make(400, 11, false), valid = make(150, 12, true);
    DatasetHandle dtrain = nullptr, dvalid = nullptr;
    ASSERT_EQ(LGBM_DatasetCreateFromMat(train.x.data(), C_API_DTYPE_FLOAT64, train.n, kFeatures, 1,
                                        "categorical_feature=0 two_round=true", nullptr, &dtrain),
              0)
        << LGBM_GetLastError();
    ASSERT_EQ(LGBM_DatasetSetField(dtrain, "label", train.label.data(), train.n, C_API_DTYPE_FLOAT64), 0);
    ASSERT_EQ(LGBM_DatasetSetField(dtrain, "weight", train.weight.data(), train.n, C_API_DTYPE_FLOAT64), 0);
    // The parameter text is empty, so the validation set names no categorical column itself; the
    // training set is passed as its reference.
    ASSERT_EQ(LGBM_DatasetCreateFromMat(valid.x.data(), C_API_DTYPE_FLOAT64, valid.n, kFeatures, 1, "", dtrain,
                                        &dvalid),
              0);
    // Labels and weights go in as float here and as double for the training set, so both field
    // types are used. The values are small multiples of one half, so the narrowing loses nothing.
    std::vector<float> labels(valid.label.begin(), valid.label.end()), weights(valid.weight.begin(), valid.weight.end());
    ASSERT_EQ(LGBM_DatasetSetField(dvalid, "label", labels.data(), valid.n, C_API_DTYPE_FLOAT32), 0);
    ASSERT_EQ(LGBM_DatasetSetField(dvalid, "weight", weights.data(), valid.n, C_API_DTYPE_FLOAT32), 0);
    const Trained t = trainThroughLayer(dtrain, dvalid);

    testutil::TempDir dir("gbdttrain");
    EXPECT_EQ(judge(dir, train, valid, t, kBinary), "rc=0\n");

    // The same training set read from a CSV file (label in column 0) trains
    // the same booster.
    const std::string path = dir.write("train_label_first.csv", labelFirst(train));
    DatasetHandle fromFile = nullptr;
    ASSERT_EQ(LGBM_DatasetCreateFromFile(path.c_str(), "categorical_feature=0 header=false label_column=0", nullptr,
                                         &fromFile),
              0)
        << LGBM_GetLastError();
    // The file carries labels but no weights; without this call the second booster would train
    // unweighted and differ.
    ASSERT_EQ(LGBM_DatasetSetField(fromFile, "weight", train.weight.data(), train.n, C_API_DTYPE_FLOAT64), 0);
    // The same validation set serves both runs, so a difference can come only from how the
    // training rows were read.
    expectAlike(dtrain, dvalid, fromFile, dvalid, kBinary);
    LGBM_DatasetFree(fromFile);
    LGBM_DatasetFree(dvalid);
    LGBM_DatasetFree(dtrain);
}

// The same with a 3-class model: class probabilities, multi_logloss and
// multi_error named back.
TEST(GbdtTrain, MulticlassMatchesPythonXgboost) {
    QV_NEED(std::system("/usr/bin/python3 -c 'import xgboost' 2>/dev/null") == 0, "python3-xgboost");
    const Data train = make(300, 21, false, 3), valid = make(120, 22, true, 3);
    DatasetHandle dtrain = matDataset(train, "categorical_feature=0", nullptr);
    DatasetHandle dvalid = matDataset(valid, "", dtrain);
    // The helper returns null after a refusal, and training must not start with a null dataset.
    ASSERT_TRUE(dtrain && dvalid);
    // XGBoost grows one tree per class in a round, so each roll-back has to drop three trees to
    // get back to the earlier values.
    const Trained t = trainThroughLayer(dtrain, dvalid, kMulticlass);
    testutil::TempDir dir("gbdtmulti");
    EXPECT_EQ(judge(dir, train, valid, t, kMulticlass), "rc=0\n");
    LGBM_DatasetFree(dvalid);
    LGBM_DatasetFree(dtrain);
}

TEST(GbdtTrain, RefusedParametersAndFields) {
    const Data train = make(50, 3, false);
    DatasetHandle d = nullptr;
    // The bare 1 after the data pointer is C_API_DTYPE_FLOAT64; the later 1 says that the rows are
    // row-major.
    EXPECT_EQ(LGBM_DatasetCreateFromMat(train.x.data(), 1, train.n, kFeatures, 1, "max_bin_by_feature=5",
                                        nullptr, &d),
              -1);
    EXPECT_EQ(std::string(LGBM_GetLastError()), "unknown dataset parameter max_bin_by_feature");
    // Accepted without a counterpart.
    ASSERT_EQ(LGBM_DatasetCreateFromMat(train.x.data(), 1, train.n, kFeatures, 1, "bin_construct_sample_cnt=5",
                                        nullptr, &d),
              0);
    LGBM_DatasetFree(d);
    ASSERT_EQ(LGBM_DatasetCreateFromMat(train.x.data(), 1, train.n, kFeatures, 1, "", nullptr, &d), 0);
    // Three labels for 50 rows: a field must have as many entries as the dataset has rows.
    EXPECT_EQ(LGBM_DatasetSetField(d, "label", train.label.data(), 3, 1), -1);
    EXPECT_EQ(LGBM_DatasetSetField(d, "group", train.label.data(), train.n, 1), -1);
    BoosterHandle b = nullptr;
    struct Case {
        const char* params;
        const char* error;
    } cases[] = {
        {"objective=binary metric=binary_logloss extra_trees=true", "unknown booster parameter extra_trees"},
        {"objective=lambdarank metric=binary_logloss", "unsupported objective lambdarank"},
        {"objective=binary metric=ndcg", "unsupported metric ndcg"},
        {"objective=binary", "no metric named"},
        {"objective=binary metric", "bad booster parameters: objective=binary metric"},
    };
    // The cases share one sound dataset, so the refusal comes from the parameter text alone. The
    // full message is compared, including the name or text it quotes.
    for (const Case& c : cases) {
        EXPECT_EQ(LGBM_BoosterCreate(d, c.params, &b), -1) << c.params;
        EXPECT_EQ(std::string(LGBM_GetLastError()), c.error);
    }
    // A parameter outside the shared texts is accepted too, so the refusals above are not just for
    // names the other tests leave out.
    ASSERT_EQ(LGBM_BoosterCreate(d, "objective=binary metric=binary_error scale_pos_weight=10", &b), 0);
    LGBM_BoosterFree(b);
    // Evaluating before any round, or a set that was never added, fails.
    ASSERT_EQ(LGBM_BoosterCreate(d, "objective=binary metric=binary_error", &b), 0);
    double v[2];
    int len = 0;
    EXPECT_EQ(LGBM_BoosterGetEval(b, 1, &len, v), -1);
    EXPECT_EQ(LGBM_BoosterGetEval(b, 0, &len, v), -1);
    // No round has been trained, so there is nothing to take back, and the call must say so
    // instead of succeeding.
    EXPECT_EQ(LGBM_BoosterRollbackOneIter(b), -1);
    LGBM_BoosterFree(b);
    LGBM_DatasetFree(d);
}

// A training rows file of several feed batches, with weights that differ
// per row (the quantiles follow them), trains the booster the whole matrix
// trains, on one thread and on four.
TEST(GbdtTrain, FileFedInBatchesTrainsAlike) {
    const Data train = make(9000, 31, false), valid = make(300, 32, true);
    testutil::TempDir dir("gbdtbatches");
    const std::string path = dir.write("train.csv", labelFirst(train));
    const std::string validPath = dir.write("valid.csv", labelFirst(valid));
    // The datasets are built anew for each thread count, and the two boosters compared always use
    // the same count; results of one thread and of four are not compared with each other.
    for (const char* threads : {"num_threads=1", "num_threads=4"}) {
        SCOPED_TRACE(threads);
        std::string params = kParams;
        // 13 is the length of "num_threads=1", so exactly that setting is exchanged and the rest
        // of the parameters stays.
        params.replace(params.find("num_threads=1"), 13, threads);
        DatasetHandle fed = nullptr, whole = matDataset(train, "categorical_feature=0", nullptr);
        DatasetHandle dvalid = matDataset(valid, "", whole);
        ASSERT_TRUE(whole && dvalid);
        ASSERT_EQ(LGBM_DatasetCreateFromFile(path.c_str(), "categorical_feature=0", nullptr, &fed), 0)
            << LGBM_GetLastError();
        ASSERT_EQ(LGBM_DatasetSetField(fed, "weight", train.weight.data(), train.n, C_API_DTYPE_FLOAT64), 0);
        // The validation rows from a file too, read whole at once.
        DatasetHandle fileValid = nullptr;
        // The reference is the dataset read from the file, so this side of the comparison does not
        // depend on the matrix dataset.
        ASSERT_EQ(LGBM_DatasetCreateFromFile(validPath.c_str(), "", fed, &fileValid), 0) << LGBM_GetLastError();
        ASSERT_EQ(LGBM_DatasetSetField(fileValid, "weight", valid.weight.data(), valid.n, C_API_DTYPE_FLOAT64), 0);
        // The copy leaves kBinary as it is. It stores only a pointer into params, so that string
        // must live until expectAlike returns.
        auto setup = kBinary;
        setup.params = params.c_str();
        expectAlike(whole, dvalid, fed, fileValid, setup);
        LGBM_DatasetFree(fileValid);
        LGBM_DatasetFree(dvalid);
        LGBM_DatasetFree(fed);
        LGBM_DatasetFree(whole);
    }
}

// A rows file is read in two rounds (counted, then read into arrays of its
// exact size); what it holds becomes the dataset's rows, or the failure names
// the file and the fault.
TEST(GbdtTrain, RowsFileReadOrRefused) {
    testutil::TempDir dir("gbdtrows");
    // Blank lines are skipped, empty cells and negative codes of categorical
    // columns are missing, tabs separate like commas.
    const std::string good = dir.write("good.csv", "1,2,0.5\n\n0\t-1\t\n1,3,1e40\n");
    DatasetHandle d = nullptr;
    ASSERT_EQ(LGBM_DatasetCreateFromFile(good.c_str(), "categorical_feature=0", nullptr, &d), 0)
        << LGBM_GetLastError();
    const float weights[3] = {1, 1, 1};
    // The row count is probed through the weights: three are accepted and two refused, so the
    // blank line did not become a row.
    EXPECT_EQ(LGBM_DatasetSetField(d, "weight", weights, 3, C_API_DTYPE_FLOAT32), 0);
    EXPECT_EQ(LGBM_DatasetSetField(d, "weight", weights, 2, C_API_DTYPE_FLOAT32), -1);
    LGBM_DatasetFree(d);
    // gzip rows read as the plain ones: the same three rows.
    const std::string packed = testutil::gzipCopy(good);
    ASSERT_FALSE(packed.empty());
    ASSERT_EQ(LGBM_DatasetCreateFromFile(packed.c_str(), "categorical_feature=0", nullptr, &d), 0)
        << LGBM_GetLastError();
    EXPECT_EQ(LGBM_DatasetSetField(d, "weight", weights, 3, C_API_DTYPE_FLOAT32), 0);
    EXPECT_EQ(LGBM_DatasetSetField(d, "weight", weights, 2, C_API_DTYPE_FLOAT32), -1);
    LGBM_DatasetFree(d);
    // A row past the text-line bound is refused naming the file and line.
    const std::string huge = dir.write("huge.csv", "1,2\n0," + std::string(IOHandle::kTextLineLimit, '1') + "\n");
    EXPECT_EQ(LGBM_DatasetCreateFromFile(huge.c_str(), "", nullptr, &d), -1);
    EXPECT_EQ(std::string(LGBM_GetLastError()), "Failed to read " + huge + ": line 2 is longer than " +
                                                    std::to_string(IOHandle::kTextLineLimit - 1) + " bytes");
    // With header=true the words of the first line must be skipped; read as a row they would fail
    // as not being numbers.
    ASSERT_EQ(LGBM_DatasetCreateFromFile(dir.write("header.csv", "label,a\n1,2\n").c_str(), "header=true", nullptr,
                                         &d),
              0);
    LGBM_DatasetFree(d);
    // The error holds only what follows the path in the message, as the path depends on the
    // temporary folder.
    struct Case {
        const char* name;
        const char* text;
        const char* params;
        const char* error;
    } cases[] = {
        {"word.csv", "1,2\n0,x1,3\n", "", ": not a number: x1"},
        {"tail.csv", "1,2\n0,3 \n", "", ": not a number: 3 "},
        {"widths.csv", "1,2,3\n0,1\n", "", ": rows of different widths"},
        {"label.csv", "1\n", "", ": a row needs a label and a feature"},
        {"empty.csv", "\n\n", "", ": no rows"},
        {"header_only.csv", "a,b\n", "header=true", ": no rows"},
    };
    // A failed load leaves nothing to free, so d is reused from case to case.
    for (const Case& c : cases) {
        const std::string path = dir.write(c.name, c.text);
        EXPECT_EQ(LGBM_DatasetCreateFromFile(path.c_str(), c.params, nullptr, &d), -1) << c.name;
        EXPECT_EQ(std::string(LGBM_GetLastError()), path + c.error) << c.name;
    }
    // Categorical columns are counted among the features, without the label: this file has
    // features 0 and 1, so 2 is the first index beyond them.
    EXPECT_EQ(LGBM_DatasetCreateFromFile(good.c_str(), "categorical_feature=2", nullptr, &d), -1);
    EXPECT_EQ(std::string(LGBM_GetLastError()), "categorical column 2 beyond the data");
    // Nothing writes this name into the folder, so opening it fails before any row is read.
    const std::string missing = dir.path() + "/none.csv";
    EXPECT_EQ(LGBM_DatasetCreateFromFile(missing.c_str(), "", nullptr, &d), -1);
    EXPECT_EQ(std::string(LGBM_GetLastError()), "cannot open dataset file " + missing);
}
