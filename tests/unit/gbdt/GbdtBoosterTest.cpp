/*
 * Checks the LGBM_* calls and the gbdt loader over XGBoost models: loading, predicting, saving and
 * refusing bad input. Model texts and expected values come from the gbdt test data, and small
 * helpers wrap the calls so that results are compared as whole vectors, without tolerance. A call
 * returns 0 or -1, and the reason for a -1 is read from LGBM_GetLastError, which has to happen
 * before another call fails. One test changes environment variables of the process and puts them
 * back at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/gbdt/GbdtBooster.h"
#include "../../support/TestUtil.h"

namespace {

std::string fixture(const std::string& name) {
    return testutil::readFile(std::string(QV_TESTDATA_DIR) + "/gbdt/" + name);
}

// Splits at commas. An empty field becomes 0, so "1,,3" gives 1, 0, 3; an empty text gives no
// numbers, and a comma at the end adds none.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    for (std::string f; std::getline(in, f, ',');) v.push_back(std::strtod(f.c_str(), nullptr));
    return v;
}

// One input row and the values the model must give for it, one for each class; a binary model
// gives a single value.
struct Case {
    std::vector<double> row, expect;
};

// The rows and python3-xgboost's predictions of each model.
std::map<std::string, std::vector<Case>> cases() {
    std::map<std::string, std::vector<Case>> out;
    std::istringstream in(fixture("cases.tsv"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // A line is the model's name, its row and the expected values, with a tab between them.
        // For "binary\t1,2\t0.5" a is 6 and b is 10, so the row is the three characters from 7 and
        // the expected values start at 11. Both tabs have to be there.
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        out[line.substr(0, a)].push_back({numbers(line.substr(a + 1, b - a - 1)), numbers(line.substr(b + 1))});
    }
    return out;
}

// Owns one booster for the length of a scope. A failed load is reported but does not end the test,
// so h may stay null; a test that relies on it asserts that first.
struct Loaded {
    BoosterHandle h = nullptr;
    int iterations = -1;
    explicit Loaded(const std::string& text) {
        EXPECT_EQ(LGBM_BoosterLoadModelFromString(text.c_str(), &iterations, &h), 0) << LGBM_GetLastError();
    }
    ~Loaded() {
        if (h) LGBM_BoosterFree(h);
    }
};

std::vector<double> predict(BoosterHandle h, const std::vector<double>& rows, int ncol, int classes,
                            int iterations = -1) {
    // The row count follows from the data: 12 values at 4 columns are 3 rows. The output holds
    // classes values for each row, one row after another.
    const int32_t nrow = int32_t(rows.size() / size_t(ncol));
    std::vector<double> out(size_t(nrow) * size_t(classes), -1);
    int64_t len = 0;
    // The 1 after ncol marks the rows as row-major. An iterations value of -1 uses all rounds, a
    // positive one only the first so many.
    EXPECT_EQ(LGBM_BoosterPredictForMat(h, rows.data(), C_API_DTYPE_FLOAT64, nrow, ncol, 1, C_API_PREDICT_NORMAL,
                                        iterations, "nthread=1", &len, int64_t(out.size()), out.data()),
              0)
        << LGBM_GetLastError();
    EXPECT_EQ(len, int64_t(out.size()));
    return out;
}

}  // namespace

// Binary, 5-class and categorical 4-class models trained by python3-xgboost
// load through the layer and predict what its inplace_predict gives, row by
// row and as one matrix.
TEST(GbdtBooster, PredictsAsPythonXgboost) {
    const std::map<std::string, std::vector<Case>> all = cases();
    // For each model the class count and then the number of rounds. The names must be those in
    // cases.tsv: the sizes are compared first, and at() throws on a name that is not listed.
    const std::map<std::string, std::pair<int, int>> shapes = {
        {"binary", {1, 6}}, {"multi5", {5, 5}}, {"cat4", {4, 5}}, {"tn_snp", {1, 1}}, {"tn_indel", {1, 1}}};
    ASSERT_EQ(all.size(), shapes.size());
    for (const auto& kv : all) {
        const Loaded m(fixture(kv.first + ".json"));
        ASSERT_NE(m.h, nullptr);
        int classes = 0;
        ASSERT_EQ(LGBM_BoosterGetNumClasses(m.h, &classes), 0);
        EXPECT_EQ(classes, shapes.at(kv.first).first) << kv.first;
        EXPECT_EQ(m.iterations, shapes.at(kv.first).second) << kv.first;
        const int ncol = int(kv.second[0].row.size());
        std::vector<double> matrix, expect;
        for (const Case& c : kv.second) {
            // Equality is exact, so the test data has to write its values with enough digits to
            // read back as the same doubles.
            EXPECT_EQ(predict(m.h, c.row, ncol, classes), c.expect) << kv.first;
            matrix.insert(matrix.end(), c.row.begin(), c.row.end());
            expect.insert(expect.end(), c.expect.begin(), c.expect.end());
        }
        EXPECT_EQ(predict(m.h, matrix, ncol, classes), expect) << kv.first;
        // Column-major and float input read the same rows.
        std::vector<double> columns(matrix.size());
        // Turns the matrix to column-major order. With 3 rows and 2 columns, row 1 column 0 moves
        // from index 2 to index 1.
        const size_t nrow = kv.second.size();
        for (size_t r = 0; r < nrow; ++r)
            for (size_t c = 0; c < size_t(ncol); ++c) columns[c * nrow + r] = matrix[r * size_t(ncol) + c];
        std::vector<double> out(expect.size());
        int64_t len = 0;
        ASSERT_EQ(LGBM_BoosterPredictForMat(m.h, columns.data(), C_API_DTYPE_FLOAT64, int32_t(nrow), ncol, 0,
                                            C_API_PREDICT_NORMAL, -1, "", &len, int64_t(out.size()), out.data()),
                  0);
        EXPECT_EQ(out, expect) << kv.first;
    }
}

// The save protocol: the first call gives the length with the NUL, the second
// fills a buffer of that length; the saved text loads and predicts alike, and
// a text of the first rounds predicts as those rounds do.
TEST(GbdtBooster, SavedTextLoadsAlike) {
    const std::vector<Case> binary = cases()["binary"];
    const Loaded m(fixture("binary.json"));
    int64_t len = 0;
    ASSERT_EQ(LGBM_BoosterSaveModelToString(m.h, 0, 0, &len, nullptr), 0);
    ASSERT_GT(len, 1);
    // The length includes the NUL, so the string holds it as its last character, and loading
    // through c_str() stops there.
    std::string text(size_t(len), 'x');
    int64_t again = 0;
    ASSERT_EQ(LGBM_BoosterSaveModelToString(m.h, 0, len, &again, &text[0]), 0);
    EXPECT_EQ(again, len);
    EXPECT_EQ(text.back(), '\0');
    const Loaded copy(text);
    for (const Case& c : binary) EXPECT_EQ(predict(copy.h, c.row, 4, 1), c.expect);

    // The 2 saves only the first two rounds, where the 0 above saved them all. The length is asked
    // for again because this text is a different one.
    ASSERT_EQ(LGBM_BoosterSaveModelToString(m.h, 2, 0, &len, nullptr), 0);
    std::string two(size_t(len), 'x');
    ASSERT_EQ(LGBM_BoosterSaveModelToString(m.h, 2, len, &len, &two[0]), 0);
    const Loaded first(two);
    EXPECT_EQ(first.iterations, 2);
    // The shortened model is compared with the full model limited to two rounds, not with the test
    // data, which holds the values of all rounds.
    for (const Case& c : binary) EXPECT_EQ(predict(first.h, c.row, 4, 1), predict(m.h, c.row, 4, 1, 2));
}

TEST(GbdtBooster, FailuresReturnMinusOneWithAMessage) {
    BoosterHandle h = nullptr;
    int it = 0;
    EXPECT_EQ(LGBM_BoosterLoadModelFromString("tree\nversion=v3\n", &it, &h), -1);
    EXPECT_NE(std::string(LGBM_GetLastError()), "");
    // A failed load leaves the handle null, so there is nothing to free.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(LGBM_BoosterLoadModelFromString("{\"learner\": {}}", &it, &h), -1);
    EXPECT_EQ(LGBM_BoosterLoadModelFromString(nullptr, &it, &h), -1);
    // A cut model text: the library's reason, without its stack trace.
    const std::string whole = fixture("binary.json");
    EXPECT_EQ(LGBM_BoosterLoadModelFromString(whole.substr(0, whole.size() / 2).c_str(), &it, &h), -1);
    // The message is copied at once, since a later failure may replace it.
    const std::string why = LGBM_GetLastError();
    EXPECT_NE(why, "");
    EXPECT_EQ(why.find("Stack trace"), std::string::npos) << why;
    EXPECT_EQ(why.find("[bt]"), std::string::npos) << why;

    const Loaded m(fixture("binary.json"));
    double out[4];
    int64_t len = 0;
    // Three values for a model of four features. The last two calls state four columns, so they
    // have to be refused before the row is read.
    const double row[3] = {1, 2, 3};
    EXPECT_EQ(LGBM_BoosterPredictForMat(m.h, row, C_API_DTYPE_FLOAT64, 1, 3, 1, 0, -1, "", &len, 4, out), -1);
    EXPECT_EQ(std::string(LGBM_GetLastError()), "the model has 4 features, the rows 3");
    EXPECT_EQ(LGBM_BoosterPredictForMat(m.h, row, 7, 1, 4, 1, 0, -1, "", &len, 4, out), -1);
    EXPECT_EQ(LGBM_BoosterPredictForMat(m.h, row, C_API_DTYPE_FLOAT64, 1, 4, 1, 2, -1, "", &len, 4, out), -1);
}

// Boosters of one model text predict from several threads at once, one
// booster per thread, as from one.
TEST(GbdtBooster, OneBoosterPerThread) {
    const std::string text = fixture("multi5.json");
    const std::vector<Case> rows = cases()["multi5"];
    // One flag for each thread, as int and not bool: the elements of a vector<bool> share bytes,
    // so threads that write neighbouring flags would race.
    std::vector<int> bad(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // The handle belongs to this thread alone. The model text and the cases are shared,
            // but they are only read.
            BoosterHandle h = nullptr;
            int it = 0;
            if (LGBM_BoosterLoadModelFromString(text.c_str(), &it, &h) != 0) {
                bad[size_t(t)] = 1;
                return;
            }
            for (int round = 0; round < 20; ++round)
                for (const Case& c : rows) {
                    std::vector<double> out(5);
                    int64_t len = 0;
                    if (LGBM_BoosterPredictForMat(h, c.row.data(), C_API_DTYPE_FLOAT64, 1, 3, 1, 0, -1, "nthread=1",
                                                  &len, int64_t(out.size()), out.data()) != 0 ||
                        out != c.expect)
                        bad[size_t(t)] = 1;
                }
            LGBM_BoosterFree(h);
        });
    // All threads are joined before the flags are read and before the locals they refer to go
    // away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, std::vector<int>(8, 0));
}

// OpenMP's waiting threads sleep unless the user chose how they wait; a
// choice of theirs is kept as it stands.
TEST(GbdtBooster, WaitPolicyDefaultsToPassive) {
    struct Case {
        const char* policy;    // OMP_WAIT_POLICY before, nullptr: unset
        const char* spin;      // GOMP_SPINCOUNT before
        const char* expected;  // OMP_WAIT_POLICY after
    };
    // Only the first row, with both variables unset, gets the default. A policy that is set keeps
    // even its letter case, and a spin count alone counts as the user's choice, so the policy then
    // stays unset.
    const Case table[] = {{nullptr, nullptr, "passive"},
                          {"active", nullptr, "active"},
                          {"PASSIVE", nullptr, "PASSIVE"},
                          {nullptr, "10000", nullptr}};
    const char* names[] = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"};
    // The values are copied because setenv may invalidate what getenv returned. had tells an unset
    // variable from an empty one.
    std::string saved[2];
    bool had[2];
    for (int i = 0; i < 2; ++i) {
        const char* v = std::getenv(names[i]);
        had[i] = v != nullptr;
        if (v) saved[i] = v;
    }
    auto assign = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    for (const Case& c : table) {
        // Both variables are assigned for each row, so a policy set during one row cannot affect
        // the next.
        assign("OMP_WAIT_POLICY", c.policy);
        assign("GOMP_SPINCOUNT", c.spin);
        gbdt::preferPassiveWaiting();
        const char* after = std::getenv("OMP_WAIT_POLICY");
        EXPECT_EQ(after ? std::string(after) : "(unset)", c.expected ? std::string(c.expected) : "(unset)")
            << (c.policy ? c.policy : "unset") << " / " << (c.spin ? c.spin : "unset");
    }
    // The environment belongs to the whole process, so later tests must find it as it was.
    for (int i = 0; i < 2; ++i) assign(names[i], had[i] ? saved[i].c_str() : nullptr);
}

// A buffer shorter than the booster's values is refused before anything is
// written into it: a five-class model gives five values a row.
TEST(GbdtBooster, ShortOutputBufferIsRefusedBeforeWriting) {
    const Loaded m(fixture("multi5.json"));
    const double rows[6] = {0.5, 1, 2, 0.1, -1, 3};
    // Two rows of five classes need 10 values. The vector has 12, all -7, so writing during a
    // refused call, or past the tenth value, would show without leaving the vector.
    std::vector<double> out(12, -7.0);
    int64_t len = 0;
    EXPECT_EQ(LGBM_BoosterPredictForMat(m.h, rows, C_API_DTYPE_FLOAT64, 2, 3, 1, 0, -1, "", &len, 9, out.data()), -1);
    EXPECT_EQ(std::string(LGBM_GetLastError()), "the booster gives 10 values for 2 rows, more than the 9 its caller holds");
    EXPECT_EQ(out, std::vector<double>(12, -7.0));
    // A capacity of exactly 10 is enough; the call above fell short by one.
    EXPECT_EQ(LGBM_BoosterPredictForMat(m.h, rows, C_API_DTYPE_FLOAT64, 2, 3, 1, 0, -1, "", &len, 10, out.data()), 0);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(out[10], -7.0);
}

// A loader takes only boosters of its own class count, checked before the
// library reads the text and once more on what it made.
TEST(GbdtBooster, LoaderTakesItsOwnClassCountOnly) {
    // The text given here is the name that the loader's messages use, and 4 is the class count it
    // accepts.
    static const gbdt::BoosterLoader fourClasses("test four classes", 4);
    BoosterHandle h = nullptr;
    int rounds = 0;
    EXPECT_EQ(gbdt::loadBooster(fourClasses, gbdt::BoosterShape(), fixture("multi5.json").c_str(), &rounds, &h), -1);
    EXPECT_EQ(std::string(LGBM_GetLastError()),
              "unsound booster model: it is a 5-class model, not the 4-class model test four classes reads");
    EXPECT_EQ(h, nullptr);
    // One flag for each feature, in column order: the first feature of cat4 holds categories, the
    // other two plain values.
    gbdt::BoosterShape shape;
    shape.categorical = {true, false, false};
    ASSERT_EQ(gbdt::loadBooster(fourClasses, shape, fixture("cat4.json").c_str(), &rounds, &h), 0)
        << LGBM_GetLastError();
    int classes = 0;
    EXPECT_EQ(LGBM_BoosterGetNumClasses(h, &classes), 0);
    EXPECT_EQ(classes, 4);
    LGBM_BoosterFree(h);
    // Without the first feature categorical its type and its splits by
    // category are no loader's rows.
    EXPECT_EQ(gbdt::loadBooster(fourClasses, gbdt::BoosterShape(), fixture("cat4.json").c_str(), &rounds, &h), -1);
    EXPECT_EQ(std::string(LGBM_GetLastError()),
              "unsound booster model: feature 0 is typed categorical, not as its model's rows hold it");
    // With the type list emptied, the declared types no longer give the feature away, so the
    // loader has to find the mismatch in the trees' splits.
    std::string text = fixture("cat4.json");
    const std::string types = "\"feature_types\":[\"c\",\"q\",\"q\"]";
    // Asserted first because replace() throws when the text is not found.
    ASSERT_NE(text.find(types), std::string::npos);
    text.replace(text.find(types), types.size(), "\"feature_types\":[]");
    EXPECT_EQ(gbdt::loadBooster(fourClasses, gbdt::BoosterShape(), text.c_str(), &rounds, &h), -1);
    EXPECT_EQ(std::string(LGBM_GetLastError()),
              "unsound booster model: tree 0 node 0 splits feature 0 by category, a feature of values");
}
