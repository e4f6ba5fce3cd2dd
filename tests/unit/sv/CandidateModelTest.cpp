/*
 * Exercises the candidate scoring model and its trainer end to end: tables and a JSON parameter
 * document are written to a scratch directory, the trainer turns them into a bundle on disk, and
 * models are loaded back from that bundle to score rows. The helpers at the top build rows, tables
 * and parameter files and turn exceptions into text, so that most tests reduce to tables of cases.
 * Class follows length in the written tables, with short rows negative and long rows positive,
 * which makes the expected matrices and predictions exact. A model object takes one load, so tests
 * that load several payloads create a fresh object per payload.
 */
#include "algo/sv/CandidateModel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "algo/algo/ModelOption.h"
#include "algo/sv/CandidateModelTrain.h"
#include "algo/sv/LongReadSvFiles.h"
#include "base/Exception.h"
#include "base/JsonParse.h"

namespace {

typedef CandidateModel::CandidateData Row;
typedef std::deque<Row> Rows;

// Runs f and hands back the text of the std::exception it throws. When nothing is thrown the fixed
// text comes back, so a search for an expected message fails with a readable result. An exception
// of another type passes through and fails the test.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Derives the remaining fields from len so that expected matrices can be written by hand: len 71
// gives type 1 and var_pos0 17.75. Multiples of 0.25 are exact in binary, so the tests can compare
// doubles for equality.
Row row(int flag, int len, int dp = 10, int predict = 0) {
    Row r;
    r.flag = flag;
    r.type = len % 2;
    r.len = len;
    r.cnt = 5;
    r.dp = dp;
    r.var_pos0 = 0.25 * len;
    r.predict = predict;
    return r;
}

// Flattens the selected features to pairs of index and categorical flag, which compare with ==, in
// the order the model holds them.
std::vector<std::pair<int, bool>> featureList(const CandidateModel& m) {
    std::vector<std::pair<int, bool>> v;
    for (const CandidateModel::Feature& f : m.features) v.emplace_back(f.index, f.categorical);
    return v;
}

// A training table whose class follows len: flag 1 rows short, flag 7 long.
std::string writeTable(const testutil::TempDir& dir, const std::string& name, int n, bool inverted = false) {
    // Every third row is positive, starting with row 0, so 150 rows hold 50 positives and 100
    // negatives. Positive lengths start at 1000 and negative ones stay within 50 to 89, so one
    // split on len separates the classes.
    const std::string path = dir.file(name);
    FILE* f = fopen(path.c_str(), "w");
    fprintf(f, "%s\n", kTrainingHeader);
    for (int i = 0; i < n; ++i) {
        const bool positive = i % 3 == 0;
        // With inverted set only the flag changes sides; len still depends on positive. An
        // inverted table therefore contradicts a normal one on each row while its features look
        // the same.
        Row r = row((positive != inverted) ? 7 : 1, positive ? 1000 + 7 * i : 50 + i % 40, 10 + i % 17);
        r.label = "chr1:" + std::to_string(i) + "-" + std::to_string(i + 10);
        writeTrainingRow(f, r);
    }
    // Closing flushes the buffered rows; the trainer opens the path by name afterwards and would
    // otherwise see a partial table.
    fclose(f);
    return path;
}

// The name is fixed, so a second call in the same directory replaces the first document. Tests
// that expect the parameter path in a message rely on it being p.json.
std::string writeParams(const testutil::TempDir& dir, const nlohmann::json& doc) {
    return dir.write("p.json", doc.dump());
}

// A failed read is recorded without stopping the test, because the ASSERT forms of the test
// library need a function returning void.
std::string payloadOf(const std::string& path) {
    std::string header, payload;
    EXPECT_TRUE(readModelBundle(path, header, payload));
    return payload;
}

// Trains on tables written here; returns the standard output.
std::string train(const std::string& params, CandidateModel& model, const std::string& out, bool verbose = false) {
    CandidateModelTrain trainer(2);
    trainer.verbose = verbose;
    // Standard output is captured around the training call so that callers can compare the printed
    // report as text.
    testing::internal::CaptureStdout();
    try {
        trainer.train(params, model, out);
    } catch (...) {
        // The capture has to be ended before the exception leaves, since the test library aborts
        // when a second capture starts while one is open. The text itself is dropped.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// Counts the boosting rounds a model really kept, by saving its booster to text and loading that
// text again, which reports the number of iterations through n.
int rounds(const CandidateModel& m) {
    int64_t length = 0;
    // The first call passes no buffer and only asks for the length; the second fills a string of
    // that size.
    EXPECT_EQ(LGBM_BoosterSaveModelToString(m.booster, 0, 0, &length, nullptr), 0);
    std::string text(size_t(length), '\0');
    EXPECT_EQ(LGBM_BoosterSaveModelToString(m.booster, 0, length, &length, &text[0]), 0);
    BoosterHandle h = nullptr;
    // Starts at -1 so that a failed load cannot look like an expected count.
    int n = -1;
    EXPECT_EQ(LGBM_BoosterLoadModelFromString(text.c_str(), &n, &h), 0);
    // The reloaded copy belongs to this function; the booster inside m is left alone.
    LGBM_BoosterFree(h);
    return n;
}

}  // namespace

// Selected features come out in the order of the feature table, whatever the names' order. Unknown
// names are dropped without an error here, so a selection made of unknown names alone leaves an
// empty list; loading and training refuse that case themselves.
TEST(CandidateModel, FeatureSelection) {
    struct Case {
        std::set<std::string> names;
        std::vector<std::pair<int, bool>> want;
    } cases[] = {
        {{"type", "dp"}, {{0, true}, {3, false}}},
        {{"dp", "type", "nope"}, {{0, true}, {3, false}}},
        {{"var_svlen_r", "len"}, {{1, false}, {9, false}}},
        {{"nope"}, {}},
    };
    for (const Case& c : cases) {
        CandidateModel m;
        m.setFeatures(c.names);
        EXPECT_EQ(featureList(m), c.want);
    }
    // An untouched model starts with the full list of ten features, version 0 and no booster.
    CandidateModel all;
    ASSERT_EQ(all.features.size(), 10u);
    EXPECT_EQ(all.featureText(), "type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r");
    EXPECT_TRUE(all.features[0].categorical);
    EXPECT_EQ(all.model_version, 0u);
    EXPECT_EQ(all.booster, nullptr);
}

// The matrix and the labels are built by separate calls, so both must order the rows alike or
// labels would land on the wrong rows. In labelled mode the flag 1 rows come first, then the flag
// 7 rows, and flag 3 is left out; otherwise the given order stays.
TEST(CandidateModel, MatrixAndLabelOrders) {
    CandidateModel m;
    m.setFeatures({"len", "dp"});
    const Rows rows = {row(7, 70), row(1, 10), row(3, 30), row(1, 11)};
    std::vector<double> x;
    std::vector<float> y;
    EXPECT_EQ(m.buildFeatureMatrix(rows, x, true), 3);
    // Two columns per row, len and dp: the lengths 70, 10, 30, 11 with flags 7, 1, 3, 1 become 10,
    // 11, 70, and dp is the default 10 throughout.
    EXPECT_EQ(x, (std::vector<double>{10, 10, 11, 10, 70, 10}));
    CandidateModelTrain::buildLabels(rows, y, true);
    EXPECT_EQ(y, (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(m.buildFeatureMatrix(rows, x, false), 4);
    EXPECT_EQ(x, (std::vector<double>{70, 10, 10, 10, 30, 10, 11, 10}));
    // Without the labelled mode the flag 3 row stays in and counts as class 1, as flag 7 does.
    CandidateModelTrain::buildLabels({row(7, 1), row(1, 2), row(3, 3)}, y, false);
    EXPECT_EQ(y, (std::vector<float>{1, 0, 1}));
    CandidateModel every;
    // With the full feature list the row holds type 1 (71 is odd), len 71, cnt 5, dp 10 and
    // var_pos0 17.75; the five fields that row() leaves alone are 0.
    every.buildFeatureMatrix({row(7, 71)}, x, false);
    EXPECT_EQ(x, (std::vector<double>{1, 71, 5, 10, 17.75, 0, 0, 0, 0, 0}));
}

// A model without a booster marks the rows it would have scored as kept. In labelled mode that is
// flags 1 and 7, so the flag 3 row keeps the 5 it came with.
TEST(CandidateModel, DummyModelKeepsEveryScoredRow) {
    CandidateModel m;
    Rows rows = {row(1, 1), row(3, 3, 10, 5), row(7, 7), row(1, 1)};
    m.predict(rows, true);
    EXPECT_EQ(rows[0].predict, 1);
    EXPECT_EQ(rows[1].predict, 5);
    EXPECT_EQ(rows[2].predict, 1);
    EXPECT_EQ(rows[3].predict, 1);
    // An empty list has to pass through without an error.
    Rows empty;
    m.predict(empty, false);
}

TEST(CandidateModel, CommentLineDate) {
    struct tm t = {};
    // A struct tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024; the
    // day counts from 1.
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 2;
    EXPECT_EQ(candidateModelComment(t), "##Created on 2024-03-02 by Quorvane Inc\n");
}

// Saves a model without a booster, checks the exact payload text, then loads it into a second
// object. The features were named dp first, yet the text reads type,dp because the list follows
// the table.
TEST(CandidateModel, FileRoundTripAndPayload) {
    testutil::TempDir dir("cmodel");
    CandidateModel m;
    m.model_id = "hifi-1";
    m.model_version = CandidateModel::kVersion;
    m.setFeatures({"dp", "type"});
    m.other_options = {{"call_mode", "1"}, {"group_mode", "2"}};
    const std::string path = dir.file("m.model");
    m.saveModel(path);
    std::string header, payload;
    ASSERT_TRUE(readModelBundle(path, header, payload));
    // The header carries the day of the run, so only its start can be compared.
    EXPECT_EQ(header.rfind("##Created on ", 0), 0u) << header;
    EXPECT_EQ(payload, "{\"features\":\"type,dp\",\"model_id\":\"hifi-1\",\"model_version\":20220801,"
                       "\"other_options\":{\"call_mode\":\"1\",\"group_mode\":\"2\"}}");
    CandidateModel back;
    back.loadModel(path);
    EXPECT_EQ(back.model_id, "hifi-1");
    EXPECT_EQ(back.model_version, CandidateModel::kVersion);
    EXPECT_EQ(featureList(back), (std::vector<std::pair<int, bool>>{{0, true}, {3, false}}));
    EXPECT_EQ(back.other_options, m.other_options);
    EXPECT_EQ(back.booster, nullptr);
    // Loading into an object that already holds a model is refused, which keeps two models from
    // being mixed.
    EXPECT_NE(message([&] { back.loadModel(path); }).find("loaded already"), std::string::npos);
}

// Feeds hand-written payloads to the loader: accepted forms of the feature list and version first,
// then the refusals, and last a real booster whose column count must fit the chosen features.
TEST(CandidateModel, LoadFeaturesVersionsAndFailures) {
    testutil::TempDir dir("cmodel");
    // A trained booster of two features for the documents below.
    CandidateModel trained;
    // The local string train hides the helper of that name, so the call below has to be written
    // ::train.
    const std::string train = writeTable(dir, "t.csv", 90), valid = writeTable(dir, "v.csv", 30);
    const nlohmann::json params = {{"model_id", "x"},        {"train_data", train},
                                   {"valid_data", valid},     {"features", "len,dp"},
                                   {"hyper_param", {{"num_trees", "30"}}}};
    (void)::train(writeParams(dir, params), trained, dir.file("trained.model"));
    const nlohmann::json doc = parseJson(payloadOf(dir.file("trained.model")));
    // The booster is stored as text inside the document, so it can be placed unchanged into the
    // payloads below.
    const std::string booster = doc["LGBM"].get<std::string>();

    // Each payload goes to the same file name, which lets the expected messages quote the path,
    // and into a new model, since one object loads once. A refusal leaves as an exception and no
    // model is returned.
    auto load = [&](const std::string& payload) {
        const std::string path = dir.file("case.model");
        EXPECT_TRUE(writeModelBundle(path, "##x\n", payload));
        auto m = std::make_unique<CandidateModel>();
        m->loadModel(path);
        return m;
    };
    // An empty want stands for the full list: a features field that is present but empty selects
    // all ten, unlike a missing field, which is an error.
    struct Features {
        const char* text;
        std::vector<std::pair<int, bool>> want;
    } features[] = {{"type,dp", {{0, true}, {3, false}}}, {"dp,type", {{0, true}, {3, false}}}, {"", {}}};
    for (const Features& f : features) {
        auto m = load(nlohmann::json{{"model_id", "a"}, {"model_version", 1}, {"features", f.text}}.dump());
        if (f.want.empty())
            EXPECT_EQ(m->features.size(), 10u);
        else
            EXPECT_EQ(featureList(*m), f.want) << f.text;
    }
    // A fractional version is cut to its whole part: 20220801.9 becomes 20220801, which is still
    // supported.
    EXPECT_EQ(load("{\"model_id\":\"a\",\"model_version\":20220801.9,\"features\":\"len\"}")->model_version,
              20220801u);
    EXPECT_EQ(load("{\"model_id\":\"a\",\"model_version\":1,\"features\":\"\",\"other_options\":{}}")
                  ->other_options.size(),
              0u);

    const std::string path = dir.file("case.model");
    // Each message is searched as a part of the full text, so some entries leave out the path. The
    // version case is one above the newest accepted version, 20220801.
    struct Bad {
        std::string payload;
        std::string message;
    } bad[] = {
        {"{nope", "LongReadSV: The model file " + path + " is corrupted, "},
        {"{\"model_version\":1,\"features\":\"\"}", "LongReadSV: The model file " + path +
                                                        " is invalid, model_id is missing"},
        {"{\"model_id\":\"a\",\"features\":\"\"}", " is invalid, model_version is missing"},
        {"{\"model_id\":\"a\",\"model_version\":1}", " is invalid, features is missing"},
        {"{\"model_id\":\"a\",\"model_version\":20220802,\"features\":\"\"}",
         "LongReadSV: The model file " + path + " version 20220802 is not supported"},
        {"{\"model_id\":\"a\",\"model_version\":\"1\",\"features\":\"\"}", "field /model_version should be a number, not a string"},
        {"{\"model_id\":7,\"model_version\":1,\"features\":\"\"}", "field /model_id should be a string, not a number"},
        // A booster the library refuses is an error, not a dummy model.
        {"{\"LGBM\":\"tree\",\"model_id\":\"a\",\"model_version\":1,\"features\":\"len\"}",
         "has a booster that does not load: "},
        {nlohmann::json{{"LGBM", booster}, {"model_id", "a"}, {"model_version", 1}, {"features", "nope"}}.dump(),
         "features names no known feature"},
    };
    for (const Bad& b : bad) {
        const std::string got = message([&] { load(b.payload); });
        EXPECT_NE(got.find(b.message), std::string::npos) << b.payload << " -> " << got;
    }
    // A file that does not exist is reported as a failed load, not treated as a model without a
    // booster.
    EXPECT_NE(message([&] {
                  CandidateModel m;
                  m.loadModel(dir.file("missing.model"));
              }).find("LongReadSV: Failed to load the model file."),
              std::string::npos);

    // The booster scores two columns; a model asking for three is refused.
    auto m = load(nlohmann::json{{"LGBM", booster}, {"model_id", "a"}, {"model_version", 1}, {"features", "dp,len"}}
                      .dump());
    // The lengths sit on either side of the trained gap between 89 and 1000, so the two classes
    // are certain.
    Rows rows = {row(1, 60), row(7, 1500)};
    m->predict(rows, false);
    EXPECT_EQ(rows[0].predict, 0);
    EXPECT_EQ(rows[1].predict, 1);
    // The booster was trained on two columns. Changing the selection to three is accepted here and
    // fails at the next scoring call.
    m->setFeatures({"dp", "len", "cnt"});
    const std::string got = message([&] { m->predict(rows, false); });
    EXPECT_NE(got.find("LongReadSV: Failed to score the candidates: "), std::string::npos) << got;
}

// Scores must go back to the rows they were computed for, although labelled mode groups rows by
// flag. The second half pins the threshold: a row is kept when its probability is above 0.5, not
// equal to it.
TEST(CandidateModel, PredictionFollowsTheRowOrder) {
    testutil::TempDir dir("cmodel");
    CandidateModel m;
    const nlohmann::json params = {{"model_id", "x"},
                                   {"train_data", writeTable(dir, "t.csv", 120)},
                                   {"valid_data", writeTable(dir, "v.csv", 30)},
                                   {"hyper_param", {{"num_trees", "20"}}}};
    (void)train(writeParams(dir, params), m, dir.file("m.model"));
    // Labelled: the flag-1 rows first, then the flag-7 rows; flag 3 untouched.
    Rows rows = {row(1, 1500), row(3, 1500, 10, 9), row(7, 60), row(1, 60)};
    // The prediction depends on len and not on the flag: the flag 1 row of length 1500 is kept and
    // the flag 7 row of length 60 is not.
    m.predict(rows, true);
    EXPECT_EQ(rows[0].predict, 1);
    EXPECT_EQ(rows[1].predict, 9);
    EXPECT_EQ(rows[2].predict, 0);
    EXPECT_EQ(rows[3].predict, 0);

    // Every tree's leaves set to 0: a probability of exactly 0.5 is no keep.
    nlohmann::json doc = parseJson(payloadOf(dir.file("m.model")));
    // Split values may be NaN, which is no JSON; every leaf goes to 0 anyway.
    std::string text = doc["LGBM"].get<std::string>();
    // The search restarts at the front after each replacement and ends because the inserted text
    // holds no NaN itself.
    for (size_t at; (at = text.find("NaN")) != std::string::npos;) text.replace(at, 3, "0.0");
    nlohmann::json booster = parseJson(text);
    // A base score of one half adds nothing to the sum of the leaves, so leaves of 0 give a
    // probability of exactly 0.5.
    booster["learner"]["learner_model_param"]["base_score"] = "5E-1";
    for (nlohmann::json& tree : booster["learner"]["gradient_booster"]["model"]["trees"]) {
        // A node whose left child is -1 is a leaf, and its value lies in split_conditions. Inner
        // nodes keep their split values.
        for (size_t i = 0; i < tree["left_children"].size(); ++i)
            if (tree["left_children"][i].get<int>() == -1) tree["split_conditions"][i] = 0.0;
        for (nlohmann::json& w : tree["base_weights"]) w = 0.0;
    }
    doc["LGBM"] = booster.dump();
    doc["model_version"] = 0;
    ASSERT_TRUE(writeModelBundle(dir.file("half.model"), "##x\n", doc.dump()));
    CandidateModel half;
    half.loadModel(dir.file("half.model"));
    Rows all = {row(7, 1500), row(1, 60)};
    // Both rows start at 1, so the zeros checked below must have been written by the scoring call.
    all[0].predict = all[1].predict = 1;
    half.predict(all, false);
    EXPECT_EQ(all[0].predict, 0);
    EXPECT_EQ(all[1].predict, 0);
}

// Checks a parameter file before any training starts. The keys must exist, but their values may be
// empty strings, as the accepted document at the end shows.
TEST(CandidateModelTrain, ParameterFileChecks) {
    testutil::TempDir dir("cmtrain");
    const std::string missing = dir.file("none.json");
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "Error: LongReadSV: Model parameter file " + missing + " is not readable\n"},
        {"{x", "LongReadSV: Failed to parse model parameter file "},
        {"{\"train_data\":\"\",\"valid_data\":\"\"}", "LongReadSV: Missing model_id in Model Parameters File."},
        {"{\"model_id\":\"a\",\"train_data\":\"\"}",
         "LongReadSV: Missing required train_data and valid_data in Model Parameters File."},
    };
    for (const Case& c : cases) {
        // An empty text stands for a file that is not there, so nothing is written for that case.
        const std::string path = c.text.empty() ? missing : dir.write("p.json", c.text);
        EXPECT_NE(message([&] { CandidateModelTrain::checkParamFile(path); }).find(c.message), std::string::npos)
            << c.text;
    }
    CandidateModelTrain::checkParamFile(dir.write("p.json", "{\"model_id\":\"a\",\"train_data\":\"\",\"valid_data\":\"\"}"));
}

// An empty train_data is a valid request for a model without a booster. The file named in
// valid_data is not created by the test, and the run still succeeds.
TEST(CandidateModelTrain, EmptyTrainingListWritesADummyModel) {
    testutil::TempDir dir("cmtrain");
    CandidateModel m;
    const std::string out = dir.file("m.model");
    const std::string printed = train(
        writeParams(dir, {{"model_id", "d"}, {"train_data", ""}, {"valid_data", "x.csv"},
                          {"other_options", {{"call_mode", "1"}}}}),
        m, out);
    // The whole output is compared, so an evaluation report after this line would fail the test.
    EXPECT_EQ(printed, "No training data, dump dummy model to " + out + "\n");
    const nlohmann::json doc = parseJson(payloadOf(out));
    // The absence of the booster key is what makes the loader treat the bundle as a dummy; the
    // other settings are still written.
    EXPECT_FALSE(doc.contains("LGBM"));
    EXPECT_FALSE(doc.contains("ModelType"));
    EXPECT_EQ(doc["model_version"], 20220801);
    EXPECT_EQ(doc["other_options"]["call_mode"], "1");
}

// Compares the number of rounds left in the booster with the stopping rule. A value of 0 turns
// early stopping off: the full 50 rounds stay even though the inverted validation table gets worse
// from the start.
TEST(CandidateModelTrain, RoundsAndEarlyStopping) {
    testutil::TempDir dir("cmtrain");
    const std::string train = writeTable(dir, "t.csv", 150), valid = writeTable(dir, "v.csv", 45);
    // Validation labels opposite to training: every round makes it worse.
    const std::string inverted = writeTable(dir, "i.csv", 45, true);
    struct Case {
        std::string valid;
        nlohmann::json hyper;
        int rounds;
    } cases[] = {
        {valid, {{"num_trees", "7"}, {"early_stopping_round", "0"}, {"max_depth", "8"}}, 7},
        // Best at round 0; stopped at round 3 with round 0 kept.
        {inverted, {{"num_trees", "50"}, {"early_stopping_round", "3"}}, 1},
        {inverted, {{"num_trees", "50"}, {"early_stopping_round", "5"}}, 1},
        {inverted, {{"num_trees", "50"}, {"early_stopping_round", "0"}}, 50},
    };
    for (const Case& c : cases) {
        // A new model per case, as training fills the object it is given.
        CandidateModel m;
        (void)::train(writeParams(dir, {{"model_id", "r"}, {"train_data", train}, {"valid_data", c.valid},
                                        {"hyper_param", c.hyper}}),
                      m, dir.file("m.model"));
        EXPECT_EQ(rounds(m), c.rounds) << c.hyper.dump();
    }
}

// Trains, writes the bundle, loads it again and evaluates it on the three tables, and the printed
// report is compared in full. The matrix reads: negatives predicted 0, negatives predicted 1,
// positives predicted 0, positives predicted 1.
TEST(CandidateModelTrain, TrainsAndEvaluatesTheReloadedModel) {
    testutil::TempDir dir("cmtrain");
    const std::string train = writeTable(dir, "t.csv", 150), valid = writeTable(dir, "v.csv", 45);
    const std::string test = writeTable(dir, "x.csv", 30);
    CandidateModel m;
    const std::string out = dir.file("m.model");
    // train_data is a list split at commas, and a file named twice counts twice: 200 negatives and
    // 100 positives. The 45 validation rows hold 15 positives and the 30 test rows hold 10.
    const std::string printed =
        ::train(writeParams(dir, {{"model_id", "e"}, {"train_data", train + "," + train}, {"valid_data", valid},
                                  {"test_data", test}, {"features", "len,dp"},
                                  {"hyper_param", {{"num_trees", "30"}}}, {"other_options", {{"group_mode", "1"}}}}),
                m, out);
    // 150 rows twice: 100 negatives and 50 positives each time.
    EXPECT_EQ(printed, "Write out model to " + out + "\nTest load model " + out +
                           "\nEvaluate on train_data score 0 matrix 200 0 0 100\n"
                           "Evaluate on valid_data score 0 matrix 30 0 0 15\n"
                           "Evaluate on test_data score 0 matrix 20 0 0 10\n");
    const nlohmann::json doc = parseJson(payloadOf(out));
    EXPECT_EQ(doc["features"], "len,dp");
    EXPECT_EQ(doc["ModelType"], "LGBM");
    EXPECT_EQ(doc["model_id"], "e");
    EXPECT_EQ(doc["other_options"]["group_mode"], "1");

    // A table of another kind (its header) or cut in a line.
    std::string text;
    {
        std::ifstream in(valid);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Keeps the data lines and swaps the header line, so only the header can be the reason for the
    // refusal.
    const std::string wrongHeader = dir.write("h.csv", "a,b,c\n" + text.substr(text.find('\n') + 1));
    // Dropping three characters removes the last line's end together with part of its last field.
    const std::string cut = dir.write("c.csv", text.substr(0, text.size() - 3));
    // Failures of the tables and of the parameters. Hyperparameters must be JSON strings even when
    // they hold numbers, so a bare 1 for seed is refused by type before its value matters.
    struct Bad {
        nlohmann::json params;
        std::string message;
    } bad[] = {
        {{{"model_id", "b"}, {"train_data", train}, {"valid_data", wrongHeader}},
         "LongReadSV: training data file " + wrongHeader + " cannot be read whole"},
        {{{"model_id", "b"}, {"train_data", cut}, {"valid_data", valid}},
         "LongReadSV: training data file " + cut + " cannot be read whole"},
        {{{"model_id", "b"}, {"train_data", train}, {"valid_data", valid}, {"hyper_param", {{"num_trees", "abc"}}}},
         "LongReadSV: hyper_param num_trees \"abc\" in " + dir.file("p.json") + " is not an integer >= 1"},
        {{{"model_id", "b"}, {"train_data", train}, {"valid_data", valid}, {"features", "nope"}},
         "LongReadSV: features \"nope\" names no known feature"},
        {{{"model_id", "b"}, {"train_data", train}, {"valid_data", dir.file("none.csv")}},
         "LongReadSV: can't open signature align file " + dir.file("none.csv")},
        {{{"model_id", "b"}, {"train_data", 5}, {"valid_data", valid}}, "field /train_data should be a string, not a number"},
        {{{"model_id", "b"}, {"train_data", train}, {"valid_data", valid}, {"hyper_param", {{"seed", 1}}}},
         "field /hyper_param/seed should be a string, not a number"},
    };
    for (const Bad& b : bad) {
        CandidateModel bm;
        const std::string got = message([&] { (void)::train(writeParams(dir, b.params), bm, dir.file("b.model")); });
        EXPECT_NE(got.find(b.message), std::string::npos) << b.params.dump() << " -> " << got;
    }
}

// Pins the parameter listing printed in verbose mode, which is in name order. The given num_trees
// and seed appear in it, while max_depth is listed as -1 although the file says 8.
TEST(CandidateModelTrain, DefaultParametersAndTheirOverrides) {
    testutil::TempDir dir("cmtrain");
    CandidateModel m;
    const std::string printed = ::train(
        writeParams(dir, {{"model_id", "v"}, {"train_data", writeTable(dir, "t.csv", 60)},
                          {"valid_data", writeTable(dir, "v.csv", 30)},
                          {"hyper_param", {{"num_trees", "3"}, {"max_depth", "8"}, {"seed", "7"}}}}),
        m, dir.file("m.model"), true);
    // The comparison stops before the line that names the output file, whose path changes from run
    // to run.
    EXPECT_EQ(printed.substr(0, printed.find("Write out")),
              "Params used:\nbagging_fraction=0.8 bagging_freq=5 boosting=gbdt early_stopping_round=1000 "
              "feature_fraction=0.6 learning_rate=0.05 max_depth=-1 metric=binary_logloss,binary_error "
              "min_child_weight=10 min_data_in_leaf=20 min_split_gain=0 num_leaves=21 num_threads=2 num_trees=3 "
              "objective=binary reg_alpha=0.5 reg_lambda=0.07 scale_pos_weight=10 seed=7 verbosity=-1 \n"
              "bin_construct_sample_cnt=300000 categorical_feature=0 header=false label_column=0 "
              "subsample_for_bin=300000 two_round=true verbosity=-1 \n");
    EXPECT_EQ(rounds(m), 3);
}

// The rate is the share of wrong rows among flags 1 and 7: 5 and 5 wrong out of 100 give 0.1. The
// flag 3 row is left out, or the divisor would be 101.
TEST(CandidateModelTrain, ErrorRate) {
    Rows rows;
    for (int i = 0; i < 40; ++i) rows.push_back(row(1, 1, 1, 0));
    for (int i = 0; i < 5; ++i) rows.push_back(row(1, 1, 1, 1));
    for (int i = 0; i < 5; ++i) rows.push_back(row(7, 1, 1, 0));
    for (int i = 0; i < 50; ++i) rows.push_back(row(7, 1, 1, 1));
    rows.push_back(row(3, 1, 1, 1));
    int64_t c[4];
    EXPECT_DOUBLE_EQ(candidateErrorRate(rows, c), 0.1);
    EXPECT_EQ(c[0], 40);
    EXPECT_EQ(c[1], 5);
    EXPECT_EQ(c[2], 5);
    EXPECT_EQ(c[3], 50);
    // With no countable row the rate is 0 and not a division by zero; the counts argument may be
    // left off.
    EXPECT_EQ(candidateErrorRate({row(2, 1)}), 0.0);
}
