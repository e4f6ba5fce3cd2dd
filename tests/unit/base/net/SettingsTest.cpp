#include "base/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/net/HttpClient.h"

namespace {

// Sets or unsets one variable and puts the old state back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

TEST(Settings, TableFollowsTheEnumAndNamesAreUnique) {
    const std::vector<SettingInfo>& table = settingTable();
    ASSERT_EQ(table.size(), size_t(Setting::QuorvaneTestAlgoThreads) + 1);
    std::set<std::string> names;
    for (size_t i = 0; i < table.size(); ++i) {
        const SettingInfo& info = table[i];
        SCOPED_TRACE(info.name);
        EXPECT_EQ(size_t(info.id), i);
        EXPECT_STREQ(settingInfo(info.id).name, info.name);
        EXPECT_TRUE(names.insert(info.name).second);
        // The rows become the environment table's rows.
        const std::string meaning = info.meaning;
        EXPECT_FALSE(meaning.empty());
        EXPECT_EQ(meaning.find_first_of("|\n"), std::string::npos);
        if (info.defaultValue) {
            EXPECT_EQ(std::string(info.defaultValue).find_first_of("|`\n"), std::string::npos);
        }
    }
}

TEST(Settings, ReadersHonourDefaultsAndEmptyValues) {
    struct Case {
        Setting setting;
        const char* env;    // null: unset
        const char* value;  // settingValue, null for none
        const char* text;
        long number;
    } cases[] = {
        // A default and an empty value that reads as unset.
        {Setting::Swimpl, nullptr, nullptr, "neon-ar", 0},
        {Setting::Swimpl, "", nullptr, "neon-ar", 0},
        {Setting::Swimpl, "orig", "orig", "orig", 0},
        {Setting::Stitch, "", nullptr, "1", 1},
        {Setting::Stitch, "0", "0", "0", 0},
        // Not a whole number: the default (warned about, see below).
        {Setting::Stitch, "7x", "7x", "7x", 1},
        {Setting::MinSkipDist, "12k", "12k", "12k", 8192},
        {Setting::MatchErrorFormatTop, " 3", " 3", " 3", 1},
        // A default and an empty value of its own.
        {Setting::Phmm, nullptr, nullptr, "fhrneon", 0},
        {Setting::Phmm, "", "", "", 0},
        {Setting::MinSkipDist, nullptr, nullptr, "8192", 8192},
        {Setting::MinSkipDist, "", "", "", 0},
        {Setting::VcfMergeOneFilePerWorker, "0", "0", "0", 0},
        {Setting::MatchErrorFormatTop, nullptr, nullptr, "1", 1},
        {Setting::MatchErrorFormatTop, "-3", "-3", "-3", -3},
        // No default: a present switch, even empty.
        {Setting::DisableBamMaxBin, nullptr, nullptr, "", 0},
        {Setting::DisableBamMaxBin, "", "", "", 0},
        {Setting::QuorvaneModelKey, "", nullptr, "", 0},
        {Setting::QuorvaneModelKey, "/k.pem", "/k.pem", "/k.pem", 0},
    };
    for (const Case& c : cases) {
        const char* name = settingInfo(c.setting).name;
        SCOPED_TRACE(std::string(name) + "=" + (c.env ? c.env : "(unset)"));
        ScopedEnv env(name, c.env);
        const char* v = settingValue(c.setting);
        EXPECT_EQ(v == nullptr, c.value == nullptr);
        if (v && c.value) {
            EXPECT_STREQ(v, c.value);
        }
        EXPECT_EQ(settingIsSet(c.setting), c.value != nullptr);
        EXPECT_EQ(settingText(c.setting), c.text);
        EXPECT_EQ(settingNumber(c.setting), c.number);
    }
}

// A value that is not a number is named once on standard error, never read
// as its leading digits; a number outside a reader's range gives the default.
TEST(Settings, MalformedNumbersAreWarnedAboutOnce) {
    ScopedEnv env("swcap", "40x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(settingNumber(Setting::Swcap), 0);
    EXPECT_EQ(settingNumber(Setting::Swcap), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: environment variable swcap has the value '40x', which is not a whole number"),
              std::string::npos) << err;
    EXPECT_EQ(err.find("swcap"), err.rfind("swcap")) << err;
    ScopedEnv fill("MIN_FILL_SIZE", "4294967296");
    testing::internal::CaptureStderr();
    EXPECT_EQ(settingNumberWithin(Setting::MinFillSize, 0, 4294967295L), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("MIN_FILL_SIZE has the value '4294967296', which is not a "
                                                          "whole number from 0 to 4294967295"),
              std::string::npos);
}

// The HTTP client keeps its own time-outs for clients built without the
// environment; they must be the documented defaults.
TEST(Settings, HttpTimeoutDefaultsMatchTheClient) {
    HTTPClient client;
    EXPECT_EQ(client.connectTimeoutMs, 1000 * std::atoi(settingInfo(Setting::QuorvaneHttpConnectTimeout).defaultValue));
    EXPECT_EQ(client.ioTimeoutMs, 1000 * std::atoi(settingInfo(Setting::QuorvaneHttpTimeout).defaultValue));
}

// New switches join the table instead of reading the environment on their own.
TEST(Settings, OnlyThisModuleReadsTheEnvironment) {
    namespace fs = std::filesystem;
    const fs::path src = fs::path(QV_TESTDATA_DIR) / ".." / "variant" / "src";
    ASSERT_TRUE(fs::is_directory(src));
    std::vector<std::string> readers;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
        if (p.filename() == "Settings.cpp" && p.parent_path().filename() == "base") continue;
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("getenv") != std::string::npos) readers.push_back(p.lexically_relative(src).string());
    }
    EXPECT_TRUE(readers.empty()) << "read the environment through base/Settings.h: " << testing::PrintToString(readers);
}

// Bounded numbers: whole values inside the range pass; the rest name the
// variable and the range. 2^31 must not wrap into a small chunk size.
TEST(Settings, NumberInRangeRefusesWhatDoesNotFit) {
    struct Case {
        const char* value;
        long expected;  // -1: refused
    } cases[] = {{nullptr, 268435456}, {"65536", 65536},     {"2147483647", 2147483647},
                 {"2147483648", -1},   {"0", -1},            {"-5", -1},
                 {"12k", -1},          {"99999999999999999999", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv env("umi_read_chunk_size", c.value);
        if (c.expected >= 0) {
            EXPECT_EQ(settingNumberInRange(Setting::UmiReadChunkSize, 1, 2147483647), c.expected);
            continue;
        }
        try {
            settingNumberInRange(Setting::UmiReadChunkSize, 1, 2147483647);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("umi_read_chunk_size"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("1 to 2147483647"), std::string::npos) << e.what();
        }
    }
}

std::string readmeRow(const SettingInfo& info) {
    std::string def = info.defaultValue ? std::string("`") + info.defaultValue + "`" : "unset";
    return std::string("| `") + info.name + "` | " + def + " | " + info.meaning + " |";
}

// The developer guide's environment table is this module's table, row for
// row. On a change, paste the expected table printed below into the guide.
TEST(Settings, EnvironmentTableListsEveryVariable) {
    std::ifstream in(std::string(QV_TESTDATA_DIR) + "/../docs/development.md");
    ASSERT_TRUE(in) << "docs/development.md not found";
    std::vector<std::string> rows;
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## Environment";
        if (inSection && line.rfind("| `", 0) == 0) rows.push_back(line);
    }
    std::vector<std::string> expected;
    std::ostringstream table;
    table << "| Variable | Default | Meaning |\n|---|---|---|\n";
    for (const SettingInfo& info : settingTable()) {
        expected.push_back(readmeRow(info));
        table << expected.back() << "\n";
    }
    EXPECT_EQ(rows, expected) << "docs/development.md, section \"## Environment\", should hold:\n" << table.str();
}

}  // namespace
