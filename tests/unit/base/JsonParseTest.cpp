#include "base/JsonParse.h"

#include <gtest/gtest.h>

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

}  // namespace
