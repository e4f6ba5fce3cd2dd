// The --model option: bundle loading, checks, and splicing of the bundle's
// option words into the algo's argument vector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "base/Exception.h"
#include "readdata/io/ModelFile.h"
#include "algo/algo/ModelOption.h"
#include "algo/algo/OptionParser.h"
#include "../../support/TestUtil.h"

namespace {

// Runs loadModelOptions() on bundles held in memory and checks the argument vector it leaves, the
// model fields it records and the texts it throws. The fixture installs memoryLoader and refills
// g_bundles before each test, and ModelRun owns the words, the argument vector and the algo of one
// run. Two tests use real model files instead, with a key made by the openssl tool. The last two
// feed the spliced words to an OptionParser, which is where the limits on a model's options show.
std::map<std::string, std::string> g_bundles;  // path -> payload
int g_loads = 0;

// Reports a missing bundle by a message on stderr and false, and leaves header untouched on
// success.
bool memoryLoader(const std::string& path, std::string& header, std::string& payload) {
    ++g_loads;
    auto it = g_bundles.find(path);
    if (it == g_bundles.end()) {
        fprintf(stderr, "no such bundle %s\n", path.c_str());
        return false;
    }
    payload = it->second;
    return true;
}

class ModelAlgo : public Algo {
public:
    ModelAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {}
    void merge(const Shard&, Result* r) override { delete r; }
    Engine* createEngine(const AlgoContext&) override { return nullptr; }
    // Keeps the payload for comparison with the bundle, and lets a test play an algo that refuses
    // its model by clearing accept.
    bool loadModel(const std::string& payload) override {
        seen = payload;
        return accept;
    }
    std::string seen;
    bool accept = true;
};

// One command line with its algo. ptrs points into the strings of store, so store must not grow or
// change after construction. The members are initialised in the order they are declared, which
// puts ctx and the words in place before the algo is built from them.
struct ModelRun {
    ModelRun(std::vector<std::string> words) : store(std::move(words)) {
        for (auto& w : store) ptrs.push_back(&w[0]);
        // The closing null that argv must have, not counted in argc.
        ptrs.push_back(nullptr);
        argc = int(store.size());
        argv = ptrs.data();
        algo.reset(new ModelAlgo(ctx, argc, argv));
    }
    // Reads through argc and argv as they stand now: the typed words before load(), the spliced
    // ones after it.
    std::vector<std::string> spliced() const {
        std::vector<std::string> v;
        for (int i = 0; i < argc; ++i) v.push_back(argv[i]);
        return v;
    }
    // Returns the error text, or an empty string on success. loadModelOptions() changes argc and
    // argv in place, so later reads see the new vector.
    std::string load() {
        try {
            algo->loadModelOptions(argc, argv);
        } catch (const InvalidArgument& e) {
            return e.what();
        } catch (const std::exception& e) {
            // The prefix keeps an exception of another type from matching an expected text.
            return std::string("foreign exception: ") + e.what();
        }
        return "";
    }
    AlgoContext ctx;
    std::vector<std::string> store;
    std::vector<char*> ptrs;
    int argc;
    char** argv;
    std::unique_ptr<ModelAlgo> algo;
};

class ModelOptionTest : public testing::Test {
protected:
    void SetUp() override {
        setModelFileLoader(memoryLoader);
        // Assigned afresh before each test, so a "t.model" added by one test does not reach the
        // next.
        g_bundles = {
            {"m.model", R"({"algo_name": "Caller", "model_ID": "M1", "algo_param": "--pcr 1 --x"})"},
            {"old.model", R"({"AlgoName": "Caller", "StencilID": "S9", "AlgoParams": "\ta b\tc"})"},
            {"any.model", R"({"algo_param": "--k  v"})"},
            {"empty.model", R"({"algo_param": ""})"},
            {"array.model", R"([1, 2, 3])"},
            {"other.model", R"({"algo_name": "Another"})"},
            {"nonjson.model", "this is not json"},
            {"badid.model", R"({"model_ID": 5})"},
            {"badname.model", R"({"algo_name": 5})"},
        };
    }
    // The loader is shared by the whole process. Null brings back the default one.
    void TearDown() override { setModelFileLoader(nullptr); }
};

TEST_F(ModelOptionTest, NoModelWordChangesNothing) {
    ModelRun r({"Caller", "--pcr", "2", "out.vcf"});
    char** before = r.argv;
    int loads = g_loads;
    EXPECT_EQ("", r.load());
    // The same pointer, not just equal words: without --model the vector is not rebuilt, and no
    // bundle is loaded.
    EXPECT_EQ(before, r.argv);
    EXPECT_EQ(4, r.argc);
    EXPECT_EQ(loads, g_loads);
}

TEST_F(ModelOptionTest, Splicing) {
    using V = std::vector<std::string>;
    // The rows also show the older field names (AlgoName, StencilID, AlgoParams) being read. In
    // old.model the text starts with a tab, which makes the tab the separator, so "a b" stays one
    // word. In any.model two spaces in a row give an empty word between them. In the last row the
    // first --model counts, and the second is removed without being used.
    struct Case {
        V words;
        V spliced;
        std::string id;
    } cases[] = {
        {{"Caller", "--model", "m.model", "out.vcf"}, {"Caller", "--pcr", "1", "--x", "out.vcf"}, "M1"},
        {{"Caller", "--model=m.model", "out.vcf"}, {"Caller", "--pcr", "1", "--x", "out.vcf"}, "M1"},
        {{"Caller", "--model", "old.model", "o"}, {"Caller", "a b", "c", "o"}, "S9"},
        {{"Caller", "--model", "any.model", "o"}, {"Caller", "--k", "", "v", "o"}, ""},
        // An empty text names no option: an empty word would read as an
        // extra argument.
        {{"Caller", "--model", "empty.model", "o"}, {"Caller", "o"}, ""},
        {{"Caller", "--model", "array.model", "o"}, {"Caller", "o"}, ""},
        // The model's words come first, wherever --model stands: a typed
        // value, read later, wins over the model's.
        {{"Caller", "-q", "--model", "m.model", "o"}, {"Caller", "--pcr", "1", "--x", "-q", "o"}, "M1"},
        {{"Caller", "--pcr", "2", "--model=m.model", "o"}, {"Caller", "--pcr", "1", "--x", "--pcr", "2", "o"}, "M1"},
        {{"Caller", "--model", "m.model", "-q", "--model=any.model", "o"},
         {"Caller", "--pcr", "1", "--x", "-q", "o"},
         "M1"},
    };
    for (Case& c : cases) {
        ModelRun r(c.words);
        EXPECT_EQ("", r.load()) << c.words[2];
        EXPECT_EQ(c.spliced, r.spliced()) << c.words[2];
        EXPECT_EQ(c.id, r.algo->modelId);
        // The spliced vector must still end in a null, as code that walks argv may rely on it.
        EXPECT_EQ(nullptr, r.argv[r.argc]);
        // Compares with the bundle named by modelFile, so a wrong path or a wrong payload shows up
        // here.
        EXPECT_EQ(g_bundles[r.algo->modelFile], r.algo->seen);
    }
}

TEST_F(ModelOptionTest, Faults) {
    // Just the start of each text is compared, since some messages go on with details of the JSON
    // error.
    struct Case {
        std::vector<std::string> words;
        std::string what;  // prefix
    } cases[] = {
        {{"Caller", "--model"}, "Caller: Missing model file name"},
        {{"Caller", "--model", "missing.model", "o"}, "Error: Caller: Failed to load from model file missing.model\n"},
        {{"Caller", "--model", "other.model", "o"}, "Caller: Incompatible model file other.model"},
        {{"Caller", "--model", "badname.model", "o"},
         "Caller: Invalid model file badname.model: field /algo_name should be a string, not a number"},
        {{"Caller", "--model", "nonjson.model", "o"}, "Caller: Invalid model file nonjson.model: "},
        {{"Caller", "--model", "badid.model", "o"}, "Caller: Invalid model file badid.model: "},
    };
    for (const Case& c : cases) {
        ModelRun r(c.words);
        // memoryLoader prints for the missing bundle, and the capture keeps that out of the test
        // output.
        testing::internal::CaptureStderr();
        std::string what = r.load();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(0u, what.find(c.what)) << what;
    }
    ModelRun refused({"Caller", "--model", "m.model", "o"});
    // The bundle loads and its algo name fits, so the refusal by loadModel() is the one thing left
    // to fail.
    refused.algo->accept = false;
    EXPECT_EQ("Caller: Error loading model file m.model", refused.load());
}

// The default loader reads real model files: a bundle saved with a key pair
// made by the openssl tool drives the splicing.
TEST_F(ModelOptionTest, RealModelFileThroughTheDefaultLoader) {
    // Undoes the memoryLoader that SetUp() installed.
    setModelFileLoader(nullptr);
    testutil::TempDir dir("modelopt");
    std::string key = dir.file("k.pem"), bundle = dir.file("c.model");
    // Needs the openssl tool on the path. A non-zero exit status stops the test here, before a
    // missing key can cause less clear failures.
    ASSERT_EQ(0, std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key +
                              "' 2>/dev/null")
                                 .c_str()));
    // Holds the path of the key file and must be set before the bundle is saved. It is removed
    // again at the end, as the environment outlives the test.
    setenv("QUORVANE_MODEL_KEY", key.c_str(), 1);
    ASSERT_TRUE(saveModelFile(bundle, "", R"({"algo_name": "Caller", "model_ID": "R1", "algo_param": "--pcr 3"})"));
    ModelRun r({"Caller", "--model", bundle, "out.vcf"});
    EXPECT_EQ("", r.load());
    EXPECT_EQ((std::vector<std::string>{"Caller", "--pcr", "3", "out.vcf"}), r.spliced());
    EXPECT_EQ("R1", r.algo->modelId);
    EXPECT_EQ(bundle, r.algo->modelFile);

    ModelRun missing({"Caller", "--model", dir.file("none.model"), "o"});
    testing::internal::CaptureStderr();
    EXPECT_EQ("Error: Caller: Failed to load from model file " + dir.file("none.model") + "\n", missing.load());
    EXPECT_NE("", testing::internal::GetCapturedStderr());  // the loader's own message
    unsetenv("QUORVANE_MODEL_KEY");
}

// The two bundle forwarders: what one writes the other reads back; a missing
// file is false with the loader's message.
TEST(ModelBundleTest, WriteThenRead) {
    testutil::TempDir dir("modelbundle");
    const std::string key = dir.file("k.pem"), bundle = dir.file("b.model");
    ASSERT_EQ(0, std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key +
                              "' 2>/dev/null")
                                 .c_str()));
    setenv("QUORVANE_MODEL_KEY", key.c_str(), 1);
    // The zero byte is appended as a char because a string built from a literal would stop at it.
    // The comparison below then proves that the payload is kept by length, not cut at a zero.
    const std::string payload = std::string("{\"ModelType\": \"TNModelGB\"}") + '\0';
    ASSERT_TRUE(writeModelBundle(bundle, "# trained by a test", payload));
    std::string header, read;
    ASSERT_TRUE(readModelBundle(bundle, header, read));
    // The header comes back with a newline that was not in the text written.
    EXPECT_EQ(header, "# trained by a test\n");
    EXPECT_EQ(read, payload);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readModelBundle(dir.file("none.model"), header, read));
    EXPECT_NE("", testing::internal::GetCapturedStderr());
    unsetenv("QUORVANE_MODEL_KEY");
}

TEST(ModelParamsTest, Separators) {
    using V = std::vector<std::string>;
    // Without a leading control character the words are split at spaces.
    EXPECT_EQ((V{"a", "b"}), splitModelParams("a b"));
    EXPECT_EQ((V{"a b", "c"}), splitModelParams("\ta b\tc"));
    // A leading 0x1f is taken as the separator and dropped, and two in a row give an empty word.
    EXPECT_EQ((V{"x", "", "y"}), splitModelParams("\x1fx\x1f\x1fy"));
    // The splitter itself returns one empty word here. Loading does not pass that word on, as the
    // empty.model row of Splicing shows.
    EXPECT_EQ((V{""}), splitModelParams(""));
}

}  // namespace

// A model's words through an option parser: only tuning rows, written
// --name, each with its value among the model's words.
TEST_F(ModelOptionTest, ModelWordsSetTuningRowsOnly) {
    // A row with OPT_TUNING in its last field may be set by a model, and the other rows are there
    // to be refused. The row with a null name ends the table.
    static const OptionSpec kTable[] = {
        {"conf", 1, 'c', "confidence", OPT_NUMBER, "[0,100]", nullptr, OPT_TUNING},
        {"fast", 0, 'f', "fast mode", OPT_NUMBER, nullptr, nullptr, OPT_TUNING},
        {"pcr", 1, 0, "pcr model", OPT_KEYWORD_OR_FILE, "NONE|HOSTILE", nullptr, OPT_TUNING},
        {"sample", 1, 0, "sample name", OPT_TEXT},
        {"depth", 1, 0, "a fixed number", OPT_NUMBER, "[1,)"},
        {"out", 1, 0, "output", OPT_OUTPUT_FILE},
        {"cmd", 1, 0, "command", OPT_COMMAND},
        {nullptr, 0, 0, nullptr},
    };
    // A model's words must be complete in themselves. A lone --conf would otherwise swallow
    // "out.vcf" or the typed --sample as its value, so it is refused. For --pcr the kind of value
    // decides: "none" matches the keyword NONE despite its case and passes, whereas "/etc/passwd"
    // would name a file. Short forms such as -c 5 or the bundled -fc5 are refused even though conf
    // and fast are tuning rows.
    struct Case {
        std::string params;
        std::vector<std::string> typed;  // after the model, before the output
        std::string what;                // "" to pass, else a part of the refusal
    } cases[] = {
        {"--conf 20 --fast", {}, ""},
        {"--conf=20", {}, ""},
        {"--pcr HOSTILE", {}, ""},
        {"--pcr none --conf 5", {"--sample", "S"}, ""},
        {"--conf 101", {}, "--conf value 101 is not in [0, 100]"},
        {"--sample S", {}, "sets --sample, which is no tuning value"},
        {"--depth 5", {}, "sets --depth, which is no tuning value"},
        {"--out /elsewhere/x", {}, "sets --out, which names a file"},
        {"--cmd=true", {}, "sets --cmd, which names a program or command"},
        {"--pcr /etc/passwd", {}, "sets --pcr, which names a file"},
        {"/elsewhere/victim.txt", {}, "holds the word \"/elsewhere/victim.txt\", which is no option"},
        {"--conf 5 stray", {}, "holds the word \"stray\", which is no option"},
        {"--fast --", {}, "holds the word \"--\", which is no option"},
        {"--conf", {}, "ends with --conf, which takes a value: its value would be the next word \"out.vcf\""},
        {"--conf", {"--sample", "S"}, "ends with --conf, which takes a value"},
        {"-c 5", {}, "sets --conf as -c: a model writes each option as --name"},
        {"-fc5", {}, "a model writes each option as --name"},
    };
    for (const Case& c : cases) {
        // The parameters are pasted into the JSON text without escaping, so a row must not contain
        // a double quote or a backslash.
        g_bundles["t.model"] = R"({"algo_name": "Caller", "model_ID": "T", "algo_param": ")" + c.params + "\"}";
        std::vector<std::string> words{"Caller", "--model", "t.model"};
        words.insert(words.end(), c.typed.begin(), c.typed.end());
        words.emplace_back("out.vcf");
        ModelRun r(words);
        // Loading accepts every row, because it does not know the option table. The refusals come
        // from getopt() below.
        ASSERT_EQ("", r.load()) << c.params;
        std::string what;
        OptionParser parser;
        parser.add(kTable);
        try {
            int longindex = 0;
            // Walks the options to the end, and the first refused word leaves the loop through the
            // exception.
            while (parser.getopt(r.argc, r.argv, &longindex) != -1) {
            }
        } catch (const InvalidArgument& e) {
            what = e.what();
        }
        // Runs after success and refusal alike, so the next row starts afresh.
        parser.reset();
        if (c.what.empty()) {
            EXPECT_EQ("", what) << c.params;
        } else {
            EXPECT_NE(std::string::npos, what.find(c.what)) << c.params << ": " << what;
            EXPECT_NE(std::string::npos, what.find("Caller: ")) << what;
            // A value out of range gets the ordinary range message, which need not name the model
            // file.
            if (what.find("is not in") == std::string::npos)
                EXPECT_NE(std::string::npos, what.find("the model file t.model")) << what;
        }
    }
    // A typed option before --model never takes the model's first word.
    g_bundles["t.model"] = R"({"algo_name": "Caller", "model_ID": "T", "algo_param": "--conf 5"})";
    // With the model's words put first this becomes Caller --conf 5 --sample out.vcf, where
    // --sample would take the output name as its value. The parser must refuse it and speak of the
    // words as they were typed.
    ModelRun typed({"Caller", "--sample", "--model", "t.model", "out.vcf"});
    ASSERT_EQ("", typed.load());
    OptionParser parser;
    parser.add(kTable);
    std::string what;
    try {
        int longindex = 0;
        while (parser.getopt(typed.argc, typed.argv, &longindex) != -1) {
        }
    } catch (const InvalidArgument& e) {
        what = e.what();
    }
    parser.reset();
    EXPECT_NE(std::string::npos, what.find("--sample takes a value, but the next word is --model t.model: give "
                                           "--sample its value before --model"))
        << what;
}

// One rule: the typed value wins over the model's, before or after --model.
TEST_F(ModelOptionTest, TypedValueWinsWhereverItStands) {
    static const OptionSpec kTable[] = {
        {"conf", 1, 0, "confidence", OPT_NUMBER, "[0,100]", nullptr, OPT_TUNING},
        {nullptr, 0, 0, nullptr},
    };
    g_bundles["t.model"] = R"({"algo_name": "Caller", "model_ID": "T", "algo_param": "--conf 5"})";
    using V = std::vector<std::string>;
    // In the first row the spliced words are Caller --conf 5 --conf 7 out.vcf, so the typed 7 is
    // read last and stays. The last row has no typed value and keeps the model's 5.
    const struct {
        V words;
        std::string want;
    } cases[] = {
        {{"Caller", "--conf", "7", "--model", "t.model", "out.vcf"}, "7"},
        {{"Caller", "--model", "t.model", "--conf=8", "out.vcf"}, "8"},
        {{"Caller", "--conf=9", "--model=t.model", "out.vcf"}, "9"},
        {{"Caller", "--model", "t.model", "out.vcf"}, "5"},
    };
    for (const auto& c : cases) {
        ModelRun r(c.words);
        ASSERT_EQ("", r.load());
        OptionParser parser;
        parser.add(kTable);
        // Overwritten at each option, so it ends up holding the last value read.
        std::string conf;
        int longindex = 0;
        while (parser.getopt(r.argc, r.argv, &longindex) != -1) conf = optarg;
        // optind is a global of getopt, so it is copied before reset() is called.
        const int positional = optind;
        parser.reset();
        EXPECT_EQ(c.want, conf) << c.words[1];
        // Exactly one word may be left after the options. In the first row argc is 6 and the
        // options end at index 5, where the output name stands.
        ASSERT_EQ(positional + 1, r.argc);
        EXPECT_STREQ("out.vcf", r.argv[positional]);
    }
}
