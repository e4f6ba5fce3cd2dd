#include "base/JsonParse.h"

#include "base/ErrorFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

std::string errorText(const std::string& text) {
    try {
        parseJson(text);
    } catch (const nlohmann::json::parse_error& e) {
        return jsonParseErrorText(e);
    }
    return "parsed";
}

TEST(JsonParseErrorText, WhereAndWhyWithoutTheTag) {
    EXPECT_EQ(errorText("##fileformat=VCFv4.2\n"),
              "at line 1, column 1: syntax error while parsing value - invalid literal; last read: '#'");
    const std::string cut = errorText("{\"SNP\": {\n  \"num_trees\": \"30\"");
    EXPECT_EQ(cut.compare(0, 17, "at line 2, column"), 0) << cut;
    EXPECT_NE(cut.find("unexpected end of input"), std::string::npos) << cut;
    EXPECT_EQ(cut.find("json.exception"), std::string::npos) << cut;
    EXPECT_EQ(errorText("{}"), "parsed");
}

// What a reader of a parsed document meets, as jsonErrorText words it.
std::string readError(const std::string& text, void (*read)(const nlohmann::json&)) {
    try {
        read(parseJson(text));
    } catch (const nlohmann::json::exception& e) {
        return jsonErrorText(e);
    }
    return "read";
}

TEST(JsonErrorText, NamesTheFieldAndWhatItShouldHoldInOneBoundedLine) {
    auto stencil = [](const nlohmann::json& d) { (void)d.at("StencilID").get<std::string>(); };
    auto models = [](const nlohmann::json& d) { requireJsonObject(d.at("Models").at("SNP")); };
    auto nested = [](const nlohmann::json& d) { (void)d.at("Models").at("SNP").at("Features"); };
    struct Case {
        std::string text;
        void (*read)(const nlohmann::json&);
        std::string words;
    } cases[] = {
        {R"({"StencilID": 5})", stencil, "field /StencilID should be a string, not a number"},
        {R"({"StencilID": null})", stencil, "field /StencilID should be a string, not null"},
        {R"({"StencilID": [1]})", stencil, "field /StencilID should be a string, not an array"},
        {"[1]", stencil, "the document should be an object, not an array"},
        {"{}", stencil, "field /StencilID is missing"},
        {R"({"Models": {"SNP": 7}})", models, "field /Models/SNP should be an object, not a number"},
        {R"({"Models": {"SNP": {}}})", nested, "field /Models/SNP/Features is missing"},
        // Numbers past a double, however long: the number is shown by its start.
        {R"({"x": 1E99999})", stencil, "the number 1E99999 is past the range of a double"},
        {"{\"x\": " + std::string(5000000, '9') + "}", stencil,
         "the number " + std::string(40, '9') + "... (5000000 characters) is past the range of a double"},
    };
    for (const Case& c : cases) {
        const std::string got = readError(c.text, c.read);
        EXPECT_EQ(got, c.words) << c.text.substr(0, 80);
        EXPECT_EQ(got.find('\n'), std::string::npos);
        EXPECT_LT(got.size(), 600u);
    }
    // A parse error keeps its place; the text it last read is shown bounded.
    const std::string cut = readError("[\"" + std::string(100000, 'x'), stencil);
    EXPECT_EQ(cut.rfind("at line 1, column ", 0), 0u) << cut;
    EXPECT_NE(cut.find("last read: '\"" + std::string(59, 'x') + "... (100001 characters)'"), std::string::npos) << cut;
    EXPECT_LT(cut.size(), 600u);
    // A key holding a line break, named in the message, is shown escaped.
    const std::string key = readError(R"({"a\nb": {}})", [](const nlohmann::json& d) {
        (void)d.at("a\nb").at("c");
    });
    EXPECT_EQ(key, "field /a\\nb/c is missing");
}

TEST(EchoedText, OneLineOfBoundedLength) {
    EXPECT_EQ(echoedText("plain"), "plain");
    EXPECT_EQ(echoedText("a\nb\tc\rd\x01" "e"), "a\\nb\\tc\\rd\\x01e");
    EXPECT_EQ(echoedText(std::string(70, 'z'), 60), std::string(60, 'z') + "... (70 characters)");
}

std::string cost(const std::string& text, JsonBounds bounds) {
    return jsonCostFault(text.data(), text.data() + text.size(), bounds);
}

TEST(JsonCostFault, CountsValuesContainersAndNestingBeforeAParse) {
    const JsonBounds small = {10, 3, 2};
    struct Case {
        const char* text;
        const char* fault;
    } cases[] = {
        {"[]", ""},
        {"[1,2,3,4,5,6,7,8,9]", ""},                    // 10 values
        {"[1,2,3,4,5,6,7,8,9,10]", "it holds more than 10 values"},
        {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5}", "it holds more than 10 values"},  // keys count
        {"[{},{}]", ""},
        {"[{},{},{}]", "it holds more than 3 objects and arrays"},
        {"[[]]", ""},
        {"[[[]]]", "it nests deeper than 2 levels"},
        {"[[],[],[1]]", "it holds more than 3 objects and arrays"},
        {"[[1],[2]]", ""},
        // No JSON: its parse says why, not this pass.
        {"[1,", ""},
        {"no json", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fault, cost(c.text, small)) << c.text;
    // Depth is the nesting at one time, not the containers opened.
    EXPECT_EQ("", cost("[[1],[2],[3],[4]]", {100, 100, 2}));
    // The pass stops at the bound: a text far past it costs no more.
    std::string huge = "[";
    for (int i = 0; i < 1100000; ++i) huge += "{},";
    huge += "{}]";
    EXPECT_EQ("it holds more than 1048576 objects and arrays", cost(huge, kModelJsonBounds));
    EXPECT_EQ("", cost(huge, {1 << 30, 1 << 30, 2}));
}

}  // namespace

namespace {

// A key an object holds twice is refused with its path, wherever the object
// lies; the same key in different objects is no repeat.
TEST(JsonParse, DuplicateKeysRefused) {
    const struct {
        const char* text;
        const char* error;  // null: parsed
    } cases[] = {
        {"{\"SNP\": {\"a\": 1}, \"SNP\": {\"a\": 2}}", "duplicate key \"SNP\": an object holds each key once"},
        {"{\"SNP\": {\"num_trees\": 1, \"num_trees\": 2}}",
         "duplicate key \"SNP/num_trees\": an object holds each key once"},
        {"[{\"a\": 1, \"a\": 1}]", "duplicate key \"a\": an object holds each key once"},
        {"{\"x\": [{\"k\": 1}, {\"k\": 2}], \"y\": {\"k\": 3}}", nullptr},
        {"{\"SNP\": {\"a\": 1}, \"INDEL\": {\"a\": 2}}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errorText(c.text), c.error ? c.error : "parsed");
        EXPECT_EQ(parseJsonOrDiscarded(c.text).is_discarded(), c.error != nullptr);
    }
}

// The parse grows with the text, not with the square of one array's members:
// 200,000 empty objects took half a minute through a callback parse. The
// bound is coarse (a linear parse takes a fraction of a second) and judges
// only a runaway; the same text with one repeated key is still refused.
TEST(JsonParse, OneLongArrayParsesInLinearTime) {
    std::string text = "[";
    for (int i = 0; i < 200000; ++i) text += i ? ",{}" : "{}";
    text += "]";
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::json doc = parseJson(text);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(doc.size(), 200000u);
    EXPECT_LT(seconds, 10.0);
    text.insert(text.size() - 1, ",{\"k\": 1, \"k\": 2}");
    EXPECT_EQ(errorText(text), "duplicate key \"k\": an object holds each key once");
    EXPECT_TRUE(parseJsonOrDiscarded(text).is_discarded());
    // A syntax fault still names where it is, after the pass for repeats.
    EXPECT_EQ(errorText("[{}, {\"a\": }]").compare(0, 19, "at line 1, column 1"), 0);
}

}  // namespace
