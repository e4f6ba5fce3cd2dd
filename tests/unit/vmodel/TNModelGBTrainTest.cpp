/*
 * Drives TNModelGB through configure, row loading and calibrate, then judges the result by the
 * error text, the report log, standard error and the saved LightGBM model. The training tests go
 * through one helper, train, which turns a thrown Exception into a string, so a rejected document
 * and a failed training run reach the test in the same form. Rows are either written by hand with
 * chosen starts or drawn from a seeded generator, because the start decides whether a row trains
 * or validates. SNP is trained before INDEL, so a failure in SNP means INDEL is not begun. Some
 * expected numbers hold only for the given seeds and the order of the random draws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/TestRegex.h"
#include "algo/vmodel/TNModelGB.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

namespace {

// TNModelGB whose rows, verbosity and training state a test can reach.
class TrainGB : public TNModelGB {
public:
    explicit TrainGB(ModelInputSet* in) : TNModelGB(in) {}
    // Index 0 is the SNP sub-model and 1 the INDEL one; rows, hyperParams and boosterSlots share
    // this order.
    void setRows(size_t k, const TrainingRows& r) { rows[k] = r; }
    const HyperParamSet& hyper(size_t k) const { return hyperParams[k]; }
    const BoosterSlot& slot(size_t k) const { return boosterSlots[k]; }
    const GbdtTrainer& state() const { return trainer; }
};

// Builds one row in the layout the trainer reads: the features, then start and label packed into
// one number, then the weight. Start 800 with label 1 becomes 800 * 256 + 1 = 204801, which a
// double holds exactly, so both parts can be recovered. The label must stay below 256 or it would
// spill into the start. The two trailing columns are not features: row({1, 2}, ...) has four
// values and is logged as two features.
std::vector<double> row(std::vector<double> features, uint64_t start, int label, double weight) {
    features.push_back(double(start * 256 + uint64_t(label)));
    features.push_back(weight);
    return features;
}

// Two informative features and one of noise; a tenth of the rows held out.
TrainingRows separable(unsigned seed, size_t n, double noise) {
    // The same seed gives the same rows, and the tests rely on it: one of them expects seed 6 to
    // stop at a fixed iteration. Adding, dropping or reordering a draw below changes every
    // generated data set.
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    TrainingRows rows;
    for (size_t i = 0; i < n; ++i) {
        const int label = int(rng() % 2);
        const double shift = label ? 1.0 : -1.0;
        // The elements of a braced list are evaluated left to right, so the three gauss draws
        // happen in a fixed order; as plain function arguments they would not. The starts step by
        // 37, which shares no factor with 1001, so up to 1001 rows have distinct values of start
        // mod 1001 and spread over both sides of the split. A higher noise makes the two label
        // groups, centred on 1 and -1, overlap more.
        rows.push_back(row({shift + noise * gauss(rng), 0.5 * shift + noise * gauss(rng), gauss(rng)},
                           uint64_t(i) * 37, label, i % 10 == 9 ? -1.0 : 1.0));
    }
    return rows;
}

// An empty error means that configure and calibrate both returned without throwing.
struct Outcome {
    std::string error, log, stderrText;
};

// Configures with `hyper`, gives both sub-models `snp`/`indel` and trains.
Outcome train(TrainGB& m, const std::string& hyper, const TrainingRows& snp, const TrainingRows& indel,
          thread_coop* pool = nullptr) {
    Outcome r;
    // Capturing starts before configure and ends after the catch, so the "Start building"
    // announcements are collected on success and on failure alike.
    testing::internal::CaptureStderr();
    try {
        // Configuring comes first because it drops trained boosters and can reject the document,
        // in which case no rows are set and nothing is trained.
        m.configure(hyper);
        m.setRows(0, snp);
        m.setRows(1, indel);
        m.calibrate(pool);
    } catch (const Exception& e) {
        r.error = e.what();
    }
    r.stderrText = testing::internal::GetCapturedStderr();
    // The report is read after a failure too, so a test can still print what was logged before the
    // error.
    r.log = m.report();
    return r;
}

// An early_stopping_round of 0 turns early stopping off, so each sub-model keeps all 30
// iterations, a count the serialization test checks.
const char kQuick[] =
    R"({"SNP": {"num_trees": "30", "early_stopping_round": "0", "num_threads": "1"},)"
    R"( "INDEL": {"num_trees": "30", "early_stopping_round": "0", "num_threads": "1"}})";

TEST(TNModelGBTrain, ConfigureDefaultsAndSections) {
    ModelInputSet inputs;
    const HyperParamSet defaults;
    // The sizes are pinned so that a default added or removed shows up here, before the
    // comparisons below, which take their expected values from the same defaults.
    EXPECT_EQ(defaults.boosterParams.size(), 19u);
    EXPECT_EQ(defaults.boosterParams.at("metric"), "binary_logloss,binary_error");
    EXPECT_EQ(defaults.datasetParams.size(), 5u);
    EXPECT_FLOAT_EQ(defaults.trainPercent, 0.8f);

    // These four overrides belong to INDEL, but only when the document has an INDEL section. An
    // empty section or even the number 3 brings them in, while a document without the key leaves
    // INDEL on the plain defaults.
    HyperParamSet indel;
    for (auto p : {std::make_pair("max_depth", "7"), std::make_pair("min_child_weight", "1"),
                   std::make_pair("reg_alpha", "1.3"), std::make_pair("reg_lambda", "3")})
        indel.boosterParams[p.first] = p.second;
    // train_percent is kept apart from the string-valued booster parameters: it is a JSON number
    // and lands in its own float field.
    HyperParamSet tuned;
    tuned.trainPercent = 0.5f;
    tuned.boosterParams["num_leaves"] = "5";

    // The reference members avoid copying the sets, so defaults, indel and tuned must outlive the
    // table. In the last case the document itself names only two of the INDEL overrides; reg_alpha
    // 1.3 and reg_lambda 3 still come from the section being there.
    struct Case {
        const char* doc;
        const HyperParamSet& snp;
        const HyperParamSet& indel;
    } cases[] = {
        {"{}", defaults, defaults},
        {"[1, 2]", defaults, defaults},
        {R"({"INDEL": {}})", defaults, indel},
        {R"({"INDEL": 3})", defaults, indel},
        {R"({"SNP": {"train_percent": 0.5, "num_leaves": "5"}})", tuned, defaults},
        {R"({"SNP": {"train_percent": 0.5, "num_leaves": "5"}, "INDEL": {"max_depth": "7", "min_child_weight": "1"}})",
         tuned, indel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        TrainGB m(&inputs);
        ASSERT_TRUE(m.configure(c.doc));
        EXPECT_TRUE(m.isUntrained());
        for (size_t k = 0; k < 2; ++k) {
            const HyperParamSet& want = k == 0 ? c.snp : c.indel;
            EXPECT_EQ(m.hyper(k).boosterParams, want.boosterParams) << k;
            EXPECT_EQ(m.hyper(k).datasetParams, want.datasetParams) << k;
            EXPECT_FLOAT_EQ(m.hyper(k).trainPercent, want.trainPercent) << k;
        }
    }

    // A second document only changes what it names.
    TrainGB m(&inputs);
    ASSERT_TRUE(m.configure(R"({"SNP": {"num_leaves": "5"}})"));
    // The first call's num_leaves of 5 has to survive this one, which shows that configure edits
    // the current parameters and does not start again from the defaults.
    ASSERT_TRUE(m.configure(R"({"SNP": {"train_percent": 0.5}})"));
    EXPECT_EQ(m.hyper(0).boosterParams, tuned.boosterParams);
}

TEST(TNModelGBTrain, ConfigureErrors) {
    ModelInputSet inputs;
    // The message is looked for as a substring, so an entry may give just the part that matters.
    // In the truncated document the text is eight characters long, so the syntax error is placed
    // at column 9, just past its end.
    struct Case {
        const char* doc;
        const char* message;
    } cases[] = {
        {R"({"SNP": {"train_percent": "0.5"}})", "Invalid hyperparam value for train_percent. \"0.5\" is not a number."},
        {R"({"INDEL": {"train_percent": 1.5}})", "Invalid hyperparam value for train_percent."},
        {R"({"SNP": {"train_percent": -0.01}})", "Invalid hyperparam value for train_percent."},
        {R"({"SNP": {"num_leaves": 5}})", "Invalid hyperparam value for num_leaves. 5 is not a string."},
        {R"({"SNP": {"learning_rate": "nan"}})", "Invalid hyperparam value for learning_rate."},
        {R"({"SNP": {"num_trees": "7x"}})", "Invalid hyperparam value for num_trees."},
        {"{\"SNP\": ", "at line 1, column 9: syntax error"},
        // Names the model does not read: a dataset parameter and a misspelling.
        {R"({"SNP": {"num_leaves": "5", "header": "true"}})", "Unknown hyperparam header."},
        {R"({"INDEL": {"num_tree": "5"}})", "Unknown hyperparam num_tree."},
        // A misspelt or unknown section, and a key or section given twice.
        {R"({"snp": {"num_leaves": "5"}})", "Unknown hyperparam section snp (the sections are SNP, INDEL)."},
        {R"({"SNP": {}, "MNP": {"num_leaves": "5"}})", "Unknown hyperparam section MNP (the sections are SNP, INDEL)."},
        {R"({"SNP": {"num_leaves": "5"}, "SNP": {"num_leaves": "6"}})", "duplicate key \"SNP\""},
        {R"({"SNP": {"num_leaves": "5", "num_leaves": "6"}})", "duplicate key \"SNP/num_leaves\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        TrainGB m(&inputs);
        try {
            m.configure(c.doc);
            // Reached only when configure accepts the document; without it such a case would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    TrainGB m(&inputs);
    // The loop catches the general Exception, so the more specific type for an out-of-range value
    // is checked separately. The range includes both ends: 0 and 1.0 are accepted by configure and
    // fail only later, in training, as the next test shows.
    EXPECT_THROW(m.configure(R"({"SNP": {"train_percent": 2}})"), InvalidArgument);
}

// Positive weights split on start mod 1001 against round(trainPercent x
// 1001); negative weights are the test set and zero weights are unused.
TEST(TNModelGBTrain, SplitsRowsByStart) {
    ModelInputSet inputs;
    // With the default 0.8 the limit is round(800.8) = 801. Start 800 and start 1001 (1001 mod
    // 1001 = 0) train; 801 and 1802 (1802 mod 1001 = 801) validate; the row of weight -1 is the
    // test set and the one of weight 0 is dropped. That gives the sizes 2, 2 and 1 expected in the
    // log.
    TrainingRows rows = {row({1, 2}, 800, 1, 1.0),  row({2, 1}, 801, 0, 1.0), row({1, 3}, 1001, 0, 2.0),
                         row({3, 1}, 1802, 0, 1.0), row({2, 2}, 5, 1, -1.0),  row({9, 9}, 7, 0, 0.0)};
    TrainGB m(&inputs);
    m.setVerbose(1);
    // Two training rows of two labels split only without the default least
    // child weight (and, for INDEL, its L1 term).
    const char* splitting =
        R"({"SNP": {"num_trees": "30", "early_stopping_round": "0", "num_threads": "1", "min_child_weight": "0"},)"
        R"( "INDEL": {"num_trees": "30", "early_stopping_round": "0", "num_threads": "1", "min_child_weight": "0",)"
        R"( "reg_alpha": "0"}})";
    // LightGBM measures the least child weight as a sum of hessians. For log loss with a sigmoid
    // of 1 a row adds at most a quarter of its weight, so the training weights 1 and 2 reach no
    // more than 0.75 between them and need the limit lowered to 0 before any split is allowed.
    const Outcome r = train(m, splitting, rows, rows);
    ASSERT_EQ(r.error, "");
    EXPECT_NE(r.log.find("Training set size = 2; validate set size = 2; test set size = 1\nNumber of features 2\n"),
              std::string::npos)
        << r.log;

    // An empty error means SNP is expected to train. A train_percent of 1.0 gives the limit 1001,
    // above every remainder, so nothing validates; 0 gives the limit 0, so nothing trains. With
    // 0.5, starts 501 and 502 both lie at or past the limit of 501, which again leaves no training
    // row.
    struct Case {
        const char* doc;
        TrainingRows rows;
        const char* error;
    } cases[] = {
        {R"({"SNP": {"train_percent": 1.0}})", rows, "No usable validation data"},
        {R"({"SNP": {"train_percent": 0}})", rows, "No usable training data"},
        {"{}", {}, "No usable training data"},
        {"{}", {row({1}, 5, 1, 0.0), row({1}, 6, 0, -2.0)}, "No usable training data"},
        // 0.5 x 1001 = 500.5 rounds to 501: start 500 trains, 501 validates.
        {R"({"SNP": {"train_percent": 0.5, "num_trees": "2", "min_child_weight": "0", "reg_alpha": "0"}})",
         {row({0}, 499, 0, 1.0), row({1}, 500, 1, 1.0), row({2}, 501, 0, 1.0)}, ""},
        {R"({"SNP": {"train_percent": 0.5}})", {row({1}, 501, 1, 1.0), row({2}, 502, 0, 1.0)},
         "No usable training data"},
        // Too light for the default least child weight: no split, every row
        // scored alike, and no model.
        {R"({"SNP": {"num_trees": "5", "early_stopping_round": "0"}})", rows,
         "The SNP model learnt nothing: it gives every one of its training rows the same probabilities, no better "
         "than the share of each label (2 training and 2 validation rows are too few, or weigh too little, for a "
         "tree to split them); no model file is written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        TrainGB one(&inputs);
        // INDEL has no rows: it fails once SNP is done.
        const Outcome got = train(one, c.doc, c.rows, {});
        // When SNP fails, its announcement is the only one and no model text is kept. When SNP
        // succeeds, INDEL is announced as well and then fails for want of rows, while the finished
        // SNP model text stays in place.
        if (*c.error) {
            EXPECT_EQ(got.error, c.error);
            EXPECT_TRUE(one.slot(0).modelText.empty());
            EXPECT_EQ(got.stderrText, "Start building SNP Model.\n");
        } else {
            EXPECT_EQ(got.error, "No usable training data");
            EXPECT_FALSE(one.slot(0).modelText.empty());
            EXPECT_EQ(got.stderrText, "Start building SNP Model.\nStart building INDEL Model.\n");
        }
    }
}

// Calls that gave no row at all: without a truth VCF the message names both
// sources of labels, and nothing is trained or announced.
TEST(TNModelGBTrain, NoRowsSaysWhatIsMissing) {
    ModelInputSet inputs;
    // This entry is what brings up the longer message. In the split test the input set is empty,
    // and the same lack of rows gives only the trainer's short error, after the SNP announcement.
    inputs.inputs.emplace_back();  // one training VCF, no truth VCF
    TrainGB m(&inputs);
    const Outcome r = train(m, kQuick, {}, {});
    EXPECT_EQ(r.error,
              "No usable training data: no call carries INFO LABEL and no truth VCF (-t truth.vcf.gz) is given");
    EXPECT_EQ(r.stderrText, "");
    // Rows of zero weight are rows: the trainer's own message.
    TrainGB w(&inputs);
    EXPECT_EQ(train(w, kQuick, {row({1}, 5, 1, 0.0)}, {}).error, "No usable training data");
}

// Both sub-models train; nothing is logged without verbose but the
// announcements reach standard error; the document reads back as trained.
TEST(TNModelGBTrain, TrainsBothAndSerializes) {
    ModelInputSet inputs;
    TrainGB m(&inputs);
    testing::internal::CaptureStderr();
    // Features may be an array or one comma-separated string, and both forms are used here. Each
    // names three features, matching the three feature columns that separable produces.
    ASSERT_TRUE(m.deserialize(R"({"ModelType": "TNModelGB", "StencilID": "S7",)"
                              R"( "Models": {"SNP": {"Features": ["A", "B", "C"]}, "INDEL": {"Features": "A,B,C"}}})"));
    testing::internal::GetCapturedStderr();
    const Outcome r = train(m, kQuick, separable(1, 400, 1.0), separable(2, 300, 1.0));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.stderrText, "Start building SNP Model.\nStart building INDEL Model.\n");
    EXPECT_EQ(r.log, "");
    for (size_t k = 0; k < 2; ++k) {
        ASSERT_NE(m.slot(k).handle, nullptr);
        ASSERT_FALSE(m.slot(k).modelText.empty());
        // The stored text carries its own terminating zero as the last character, so its size is
        // one more than the length seen through c_str().
        EXPECT_EQ(m.slot(k).modelText.back(), '\0');
        int rounds = 0;
        BoosterHandle h = nullptr;
        // Loading the text into a fresh booster shows that it stands alone without the training
        // handle. The loaded handle belongs to the test and has to be freed here.
        ASSERT_EQ(LGBM_BoosterLoadModelFromString(m.slot(k).modelText.c_str(), &rounds, &h), 0);
        EXPECT_EQ(rounds, 30);
        LGBM_BoosterFree(h);
    }
    std::string doc;
    ASSERT_TRUE(m.serialize(doc));
    // A plain TNModelGB is enough to read the document back. The StencilID set before training
    // must come through configure, calibrate and serialize unchanged.
    TNModelGB back(&inputs);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(back.deserialize(doc));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(back.isValid());
    EXPECT_FALSE(back.isUntrained());
    EXPECT_EQ(back.stencilId, "S7");

    // configure again drops the trained boosters.
    ASSERT_TRUE(m.configure("{}"));
    EXPECT_EQ(m.slot(0).handle, nullptr);
    EXPECT_TRUE(m.slot(0).modelText.empty());
    EXPECT_TRUE(m.isUntrained());
}

// The verbose log: set sizes, per-iteration metric lines of every data set
// and the two importance lines.
TEST(TNModelGBTrain, VerboseLog) {
    ModelInputSet inputs;
    TrainGB m(&inputs);
    m.setVerbose(1);
    const Outcome r = train(m,
                        R"({"SNP": {"num_trees": "4", "early_stopping_round": "0", "num_threads": "1"},)"
                        R"( "INDEL": {"num_trees": "2", "early_stopping_round": "0", "num_threads": "1"}})",
                        separable(3, 300, 1.0), separable(4, 200, 1.0));
    ASSERT_EQ(r.error, "");
    // The groups are the set's heading, the iteration, the set's short name, the metric and its
    // value. A value such as nan or inf does not match, so its line falls through to the last
    // branch and fails there.
    const std::string line(
        R"(^(Training|Validation|Testing): Iteration:([0-9]+), (training|valid|testing) (binary_logloss|binary_error) : ([-0-9.e]+)$)");
    std::istringstream in(r.log);
    int metricLines = 0, sizes = 0, importance = 0;
    // Each line must be of a known kind: whatever is not a metric, size or importance line has to
    // start with the feature count. A new kind of log line therefore needs its own branch here.
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> mt;
        if (testutil::regexMatch(l, line, &mt)) {
            ++metricLines;
            EXPECT_EQ(std::string(mt[1]).substr(0, 4) == "Vali", mt[3] == "valid") << l;
        } else if (l.rfind("Training set size = ", 0) == 0) {
            ++sizes;
        } else if (l.rfind("Feature importance by split: ", 0) == 0 || l.rfind("Feature importance by gain: ", 0) == 0) {
            ++importance;
            EXPECT_EQ(std::count(l.begin(), l.end(), ','), 3) << l;
        } else {
            EXPECT_EQ(l.rfind("Number of features 3", 0), 0u) << l;
        }
    }
    // (4 + 2) iterations x 3 data sets x 2 metrics.
    EXPECT_EQ(metricLines, 36);
    // Each sub-model logs its sizes once and its importance twice, by split and by gain.
    EXPECT_EQ(sizes, 2);
    EXPECT_EQ(importance, 4);
    // Iterations count from 0, so the four SNP trees end at iteration 3. INDEL has two trees and
    // ends at 1, which means this line can only come from SNP.
    EXPECT_NE(r.log.find("Testing: Iteration:3, testing binary_error : "), std::string::npos);
}

// Both fields stay at -1 when the log has no early stopping line.
struct Stop {
    int iteration = -1, best = -1;
};

// Reads the first early stopping line at or after from. SNP is logged first, so the default finds
// its stop, and an offset at the INDEL size line finds the second one.
Stop stopOf(const std::string& log, size_t from = 0) {
    static const std::string re(R"(Early stopping at iteration ([0-9]+), and the best round is ([0-9-]+)\n)");
    std::vector<std::string> mt;
    Stop s;
    const std::string tail = log.substr(from);
    if (testutil::regexSearch(tail, re, &mt)) {
        s.iteration = std::stoi(mt[1]);
        s.best = std::stoi(mt[2]);
    }
    return s;
}

// Early stopping: training ends at the first iteration where a validation
// metric has gone E rounds without a strictly better score, recomputed here
// from the logged values, and the saved model keeps iterations up to i - E.
TEST(TNModelGBTrain, EarlyStopping) {
    ModelInputSet inputs;
    for (unsigned seed : {5u, 6u, 7u}) {
        SCOPED_TRACE(seed);
        TrainGB m(&inputs);
        m.setVerbose(1);
        const TrainingRows rows = separable(seed, 600, 1.6);
        // The INDEL section restores the SNP values it would change.
        const Outcome r = train(m,
                            R"({"SNP": {"num_trees": "300", "early_stopping_round": "3", "num_threads": "1"},)"
                            R"( "INDEL": {"num_trees": "300", "early_stopping_round": "3", "num_threads": "1",)"
                            R"( "max_depth": "-1", "min_child_weight": "10", "reg_alpha": "0.5", "reg_lambda": "0.07"}})",
                            rows, rows);
        ASSERT_EQ(r.error, "");
        const Stop stop = stopOf(r.log);
        // The first iteration always beats the initial score, so three rounds without a gain
        // cannot be complete before iteration 3.
        ASSERT_GE(stop.iteration, 3) << r.log;
        EXPECT_EQ(stop.best, stop.iteration - 3);
        // This seed's metric is best at 5 and not better at 6, 7 and 8.
        if (seed == 6) {
            EXPECT_EQ(stop.iteration, 8);
        }

        // Recompute the stop from the SNP validation lines.
        std::vector<std::vector<double>> values;  // per iteration: logloss, error
        const std::string valid(R"(Validation: Iteration:([0-9]+), valid (binary_logloss|binary_error) : ([-0-9.e]+))");
        // The log opens with the SNP size line at position 0, so searching from position 1 finds
        // the INDEL one. Cutting there keeps the INDEL values, which restart at iteration 0, out
        // of the SNP series.
        const std::string snpLog = r.log.substr(0, r.log.find("Training set size", 1));
        for (const std::vector<std::string>& g : testutil::regexMatches(snpLog, valid)) {
            const size_t i = size_t(std::stoi(g[1]));
            // The first metric line of an iteration adds its entry and the second finds it already
            // there, so each entry ends up with two values.
            values.resize(i + 1);
            values[i].push_back(std::stod(g[3]));
        }
        int expected = -1;
        // Loss and error are both better when smaller, so they are negated and a larger score
        // wins. Starting at minus infinity makes iteration 0 the first best for both metrics.
        std::vector<double> best(2, -INFINITY);
        std::vector<int> bestAt(2, 0);
        for (size_t i = 0; i < values.size() && expected < 0; ++i) {
            for (size_t k = 0; k < 2 && expected < 0; ++k) {
                // The comparison is strict, so an equal score does not restart the count. With a
                // best at 5 and nothing better at 6, 7 and 8, the difference reaches 8 - 5 = 3 and
                // training stops at 8. Either metric alone can end it.
                if (-values[i][k] > best[k]) {
                    best[k] = -values[i][k];
                    bestAt[k] = int(i);
                } else if (int(i) - bestAt[k] >= 3) {
                    expected = int(i);
                }
            }
        }
        EXPECT_EQ(stop.iteration, expected);
        // The stopping iteration is itself evaluated and logged, and nothing follows it: a stop at
        // 8 leaves nine entries.
        EXPECT_EQ(int(values.size()), expected + 1);

        int rounds = 0;
        BoosterHandle h = nullptr;
        ASSERT_EQ(LGBM_BoosterLoadModelFromString(m.slot(0).modelText.c_str(), &rounds, &h), 0);
        // Rounds are a count while best is an index from 0, so a best round of 5 means six saved
        // iterations. The three rounds after it are left out of the model.
        EXPECT_EQ(rounds, stop.best + 1);
        LGBM_BoosterFree(h);

        // INDEL trains on the same rows from fresh best scores, so it stops
        // exactly where SNP did.
        const Stop second = stopOf(r.log, r.log.find("Training set size", 1));
        EXPECT_EQ(second.iteration, stop.iteration);
        // Equal texts need equal parameters as well as equal rows. If the INDEL section gains
        // another override, the document above must set it back to the SNP value too.
        EXPECT_EQ(m.slot(1).modelText, m.slot(0).modelText);
    }
}

TEST(TNModelGBTrain, ParameterFailures) {
    ModelInputSet inputs;
    const TrainingRows rows = separable(8, 200, 1.0);
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"SNP": {"metric": "auc", "early_stopping_round": "2", "num_trees": "5"}})",
         "Model Training: Evaluation metrics do not exist."},
        {R"({"SNP": {"num_trees": "many"}})", "Invalid hyperparam value for num_trees."},
        {R"({"SNP": {"num_trees": "99999999999"}})", "Invalid hyperparam value for num_trees."},
        {R"({"SNP": {"num_trees": "5", "early_stopping_round": "soon"}})",
         "Invalid hyperparam value for early_stopping_round."},
        {R"({"SNP": {"num_trees": "5", "objective": "poisson"}})", "Model initialization."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        TrainGB m(&inputs);
        // The error may come from configure or from calibrate, since train catches both. The tree
        // count 99999999999 is well formed but exceeds a 32-bit int, and it gets the same message
        // as a word.
        const std::string error = train(m, c.doc, rows, rows).error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // auc without early stopping is only logged.
    TrainGB m(&inputs);
    // Without verbose the report stays empty and the metric lines below could not be found.
    m.setVerbose(1);
    const Outcome r = train(m,
                        R"({"SNP": {"metric": "auc", "early_stopping_round": "0", "num_trees": "7"},)"
                        R"( "INDEL": {"num_trees": "+2", "early_stopping_round": "-1"}})",
                        rows, rows);
    EXPECT_EQ(r.error, "");
    EXPECT_NE(r.log.find("Validation: Iteration:6, valid auc : "), std::string::npos);
    // Seven trees are iterations 0 to 6, so a line for 7 would mean one round too many. INDEL
    // shows that a leading plus sign is accepted and that a negative early stopping round is no
    // error.
    EXPECT_EQ(r.log.find("Iteration:7,"), std::string::npos);
}

TEST(TNModelGBTrain, ThreadCount) {
    ModelInputSet inputs;
    const TrainingRows rows = separable(9, 200, 1.0);
    const char* doc = R"({"SNP": {"num_trees": "3"}, "INDEL": {"num_trees": "3", "num_threads": "2"}})";
    thread_coop pool;
    // The workers have nothing to do; only their number matters, as it becomes the thread count of
    // a section that names none.
    for (int i = 0; i < 8; ++i) pool.startWorker([] {});
    TrainGB a(&inputs);
    ASSERT_EQ(train(a, doc, rows, rows, &pool).error, "");
    // calibrate writes the count it settled on back into the parameters as a string. SNP names
    // none and gets the pool's 8, while INDEL keeps its 2, which is below that.
    EXPECT_EQ(a.hyper(0).boosterParams.at("num_threads"), "8");
    EXPECT_EQ(a.hyper(1).boosterParams.at("num_threads"), "2");
    pool.stopPool();
    TrainGB b(&inputs);
    // With no pool the count falls back to 1.
    ASSERT_EQ(train(b, doc, rows, rows).error, "");
    EXPECT_EQ(b.hyper(0).boosterParams.at("num_threads"), "1");
    // The thread count does not change the model.
    EXPECT_EQ(a.slot(0).modelText, b.slot(0).modelText);
}

// A hyper file's count is used where it is below the pool's workers, never
// above them, and none, 0 or -1 takes the pool's.
TEST(TNModelGBTrain, ThreadCountNeverAboveThePool) {
    ModelInputSet inputs;
    const TrainingRows rows = separable(9, 200, 1.0);
    struct Case {
        const char* asked;
        const char* expected;
    };
    // With four workers, 16 is cut to 4 and 3 is kept, while 0 and -1 do not count as a request
    // and give 4.
    const Case table[] = {{"16", "4"}, {"4", "4"}, {"3", "3"}, {"0", "4"}, {"-1", "4"}};
    thread_coop pool;
    for (int i = 0; i < 4; ++i) pool.startWorker([] {});
    for (const Case& c : table) {
        const std::string doc = std::string(R"({"SNP": {"num_trees": "2", "num_threads": ")") + c.asked +
                                R"("}, "INDEL": {"num_trees": "2"}})";
        // Each count gets a new model, because parameters persist across configure calls; the pool
        // is shared and stopped only after the last run.
        TrainGB t(&inputs);
        ASSERT_EQ(train(t, doc.c_str(), rows, rows, &pool).error, "") << c.asked;
        EXPECT_EQ(t.hyper(0).boosterParams.at("num_threads"), c.expected) << c.asked;
    }
    pool.stopPool();
}

}  // namespace
