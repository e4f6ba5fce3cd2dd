// The values an option row states and the parser's check of each value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValues.h"
#include "base/Exception.h"

namespace {

// One table entry: values and file fill the row under test, value is the text given to the option,
// and within is the answer expected from valueWithinRow. A null values stands for a row that
// states no bounds.
struct Case {
    const char* values;
    int file;
    const char* value;
    bool within;
};

// A square bracket includes its end, a round one excludes it, and an empty side has no bound:
// "(0,]" refuses 0 but takes 1e300. Alternatives joined by | are tried separately, so "-1|[1,100]"
// takes -1 and 100 and refuses the 0 between them. A list is held to its count as well as its
// range: "list<=3:[1,99]" refuses 1,1,1,1 although each 1 is in range. Keywords match whatever
// their case, and a kind that also takes a file lets a path through.
TEST(OptionValuesTest, ValuesWithinTheirRow) {
    const std::vector<Case> cases = {
        {"[0,1]", OPT_NUMBER, "0", true},          {"[0,1]", OPT_NUMBER, "1", true},
        {"[0,1]", OPT_NUMBER, "1.0001", false},    {"[0,1]", OPT_NUMBER, "-1", false},
        {"(0,]", OPT_NUMBER, "0", false},          {"(0,]", OPT_NUMBER, "1e300", true},
        {"[1,)", OPT_NUMBER, "1", true},           {"[,5]", OPT_NUMBER, "-7", true},
        {"[0,1)", OPT_NUMBER, "1", false},         {"-1|[1,100]", OPT_NUMBER, "-1", true},
        {"-1|[1,100]", OPT_NUMBER, "0", false},    {"-1|[1,100]", OPT_NUMBER, "100", true},
        // Malformed numbers are the algo's to name.
        {"[0,1]", OPT_NUMBER, "12x", true},        {"[0,1]", OPT_NUMBER, "nan", true},
        {"SNP|INDEL|BOTH", OPT_KEYWORD, "indel", true}, {"SNP|INDEL|BOTH", OPT_KEYWORD, "MNP", false},
        {"list:[1,99]", OPT_NUMBER, "1,10,99", true}, {"list:[1,99]", OPT_NUMBER, "1,100", false},
        {"list<=3:[1,99]", OPT_NUMBER, "1,10,99", true}, {"list<=3:[1,99]", OPT_NUMBER, "1,1,1,1", false},
        {"list<=2:snp|indel", OPT_KEYWORD, "SNP,indel", true}, {"list<=2:snp|indel", OPT_KEYWORD, "snp,snp,snp", false},
        {"none|hostile", OPT_KEYWORD_OR_FILE, "/some/file", true},
        // A reason after the values bounds nothing.
        {"[0,) a count: 5|9 (1,2)", OPT_NUMBER, "-1", false}, {"[0,) a count: 5|9 (1,2)", OPT_NUMBER, "1e9", true},
        {"[,] a seed", OPT_NUMBER, "-7", true},
        {nullptr, OPT_NUMBER, "-5", true},
    };
    for (const Case& c : cases) {
        OptionSpec row{"opt", 1, 0, "help", c.file, c.values};
        // The row and value are streamed because one loop runs the whole table and the line number
        // alone would not tell which entry failed.
        EXPECT_EQ(valueWithinRow(row, c.value), c.within) << (c.values ? c.values : "null") << " " << c.value;
    }
}

// A range with one open side is worded as a comparison, strict for a round bracket: "(0,]" gives
// "> 0" and "[0,]" gives ">= 0". The reason after the values is left out of the text.
TEST(OptionValuesTest, TextNamesTheRange) {
    EXPECT_EQ(optionValuesText("[0,1]"), "in [0, 1]");
    EXPECT_EQ(optionValuesText("(0,]"), "> 0");
    EXPECT_EQ(optionValuesText("[0,]"), ">= 0");
    EXPECT_EQ(optionValuesText("-1|[1,]"), "-1 or >= 1");
    EXPECT_EQ(optionValuesText("SNP|INDEL|BOTH"), "one of SNP, INDEL, BOTH");
    EXPECT_EQ(optionValuesText("list:[1,99]"), "a list of values each in [1, 99]");
    EXPECT_EQ(optionValuesText("list<=32:[1,99]"), "a list of at most 32 values each in [1, 99]");
    EXPECT_EQ(optionValuesText("-1|[1,] a count of reads"), "-1 or >= 1");
}

// The split falls at the first space, so the colon inside "a seed: any value" stays in the reason
// and is not read as a list prefix. Without a reason, or with null values, the missing part is an
// empty string and not a null pointer.
TEST(OptionValuesTest, ReasonFollowsTheValues) {
    EXPECT_EQ(optionValuesStated("[,] a seed: any value"), "[,]");
    EXPECT_STREQ(optionValuesReason("[,] a seed: any value"), "a seed: any value");
    EXPECT_EQ(optionValuesStated("[0,1]"), "[0,1]");
    EXPECT_STREQ(optionValuesReason("[0,1]"), "");
    EXPECT_EQ(optionValuesStated(nullptr), "");
    EXPECT_STREQ(optionValuesReason(nullptr), "");
}

}  // namespace

namespace {

// Row order is field order in the value: from comes before the separator, to after it. The row
// with the null name ends the table.
const OptionSpec kFieldRows[] = {
    {"from", 1, 0, nullptr, OPT_NUMBER, "[0,255]"},
    {"to", 1, 0, nullptr, OPT_NUMBER, "[0,255]"},
    {nullptr, 0, 0, nullptr},
};

// Returns the message of the InvalidArgument, or an empty string when the value is accepted. An
// exception of another type is not caught here and fails the test.
std::string refusal(const OptionSpec& row, const char* value) {
    try {
        checkRowValue("Algo", row, value);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

// Each field is checked only against its own row, so 255:0 passes though from exceeds to. "1:"
// still splits into two fields, so it is refused for its empty second field and not for the field
// count as "60" is.
TEST(OptionValuesTest, PositionalFieldsAreHeldEachToItsRow) {
    const OptionSpec row{"pair", 1, 0, "help", OPT_TEXT, nullptr, nullptr, OPT_FIXED, OPT_CHEAP, kFieldRows, ':'};
    const struct {
        const char* value;
        const char* refusal;
    } cases[] = {
        {"0:255", ""},
        {"255:0", ""},
        {"256:60", "Error: Algo: --pair field from value 256 is not in [0, 255]\n"},
        {"60:-1", "Error: Algo: --pair field to value -1 is not in [0, 255]\n"},
        {"x:1", "Error: Algo: --pair field from value x is not a number in [0, 255]\n"},
        {"1:", "Error: Algo: --pair field to value  is not a number in [0, 255]\n"},
        {"60", "Error: Algo: --pair value 60 is not from:to: 1 fields, expected 2\n"},
        {"1:2:3", "Error: Algo: --pair value 1:2:3 is not from:to: 3 fields, expected 2\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.refusal, refusal(row, c.value)) << c.value;
    const std::vector<OptionSpec> keys = optionKeyRows(row);
    ASSERT_EQ(2u, keys.size());
    EXPECT_STREQ("to", keys[1].name);
}

// With a filter name in place of field rows, the keys and their ranges come from that filter, and
// the value is read as key=value pairs parted by commas. The two keys are not compared with each
// other: a minimum of 255 with a maximum of 0 passes.
TEST(OptionValuesTest, ReadFilterRowsTakeTheFiltersParameters) {
    const OptionSpec row{"mapq", 1, 0, "help", OPT_TEXT, nullptr, nullptr, OPT_FIXED, OPT_CHEAP, nullptr, 0, "MapQualFilter"};
    const std::vector<OptionSpec> keys = optionKeyRows(row);
    ASSERT_EQ(2u, keys.size());
    EXPECT_STREQ("min_map_qual", keys[0].name);
    EXPECT_STREQ("[0,255]", keys[0].values);
    EXPECT_EQ("", refusal(row, "min_map_qual=255,max_map_qual=0"));
    EXPECT_EQ("Error: Algo: --mapq key min_map_qual value 256 is not in [0, 255]\n", refusal(row, "min_map_qual=256"));
    EXPECT_EQ("Error: Algo: --mapq key mapq is unknown, expected one of min_map_qual, max_map_qual\n",
              refusal(row, "mapq=1"));
    const OptionSpec none{"x", 1, 0, "help", OPT_TEXT, nullptr, nullptr, OPT_FIXED, OPT_CHEAP, nullptr, 0, "ReadTagFilter"};
    EXPECT_THROW(optionKeyRows(none), RuntimeError);
}

}  // namespace
