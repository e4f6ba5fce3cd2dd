/*
 * Tables of inputs and expected results pin down the small text helpers of base/StringUtil.h:
 * splitting and joining, formatted appending, binary detection, command logging, suffixing of
 * names and checks of header text. The tests share no state, so they can run in any order. The
 * tables settle edge cases such as empty items, embedded NUL bytes and URL parameters, which
 * callers of the helpers may depend on.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/StringUtil.h"

namespace {

using Strings = std::vector<std::string>;

TEST(StringUtil, SplitByChar) {
    struct Case {
        std::string text;
        char sep;
        Strings items;
    };
    // A text with n separators gives n + 1 items, so empty text gives one empty item and "a,b,"
    // gives three. Blanks are kept.
    const Case cases[] = {
        {"a,b,", ',', {"a", "b", ""}},
        {"", ',', {""}},
        {"abc", ',', {"abc"}},
        {",", ',', {"", ""}},
        {"a,,b", ',', {"a", "", "b"}},
        {" a , b ", ',', {" a ", " b "}},
        {"k1=v1&k2", '&', {"k1=v1", "k2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitByChar(c.text, c.sep), c.items) << c.text;
}

TEST(StringUtil, JoinWithChar) {
    struct Case {
        Strings items;
        std::string text;
    };
    // A separator goes in only once the text is non-empty: leading empty items leave no trace,
    // while later ones do. Joining therefore can't be undone for these inputs, as {}, {""} and
    // {"", ""} all give "".
    const Case cases[] = {
        {{"", "a", "", "b"}, "a,,b"},
        {{}, ""},
        {{""}, ""},
        {{"", ""}, ""},
        {{"a"}, "a"},
        {{"a", "b", ""}, "a,b,"},
    };
    for (const Case& c : cases) EXPECT_EQ(joinWithChar(c.items, ','), c.text);
}

TEST(StringUtil, SplitKeyValuesByChar) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        std::string text;
        Map before, after;
    };
    // The first value of a key wins, also over a later duplicate: "x=1&y&x=2" keeps x at 1, and an
    // entry already in the map stays "old". An empty part between separators adds an empty key,
    // but one after the last separator adds nothing.
    const Case cases[] = {
        {"x=1&y&x=2&z=a=b", {}, {{"x", "1"}, {"y", ""}, {"z", "a=b"}}},
        {"", {}, {}},
        {"a=1&", {}, {{"a", "1"}}},
        {"a=1&&b=2", {}, {{"a", "1"}, {"", ""}, {"b", "2"}}},
        {"&a", {}, {{"", ""}, {"a", ""}}},
        {"a=new&b=2", {{"a", "old"}}, {{"a", "old"}, {"b", "2"}}},
        {"=v", {}, {{"", "v"}}},
        {"k=", {}, {{"k", ""}}},
    };
    for (const Case& c : cases) {
        Map m = c.before;
        splitKeyValuesByChar(c.text, m, '&', '=');
        EXPECT_EQ(m, c.after) << c.text;
    }
}

}  // namespace

TEST(StringUtil, AppendFormatKeepsLongTexts) {
    std::string out = "x";
    appendFormat(out, "%d-%s", 7, "a");
    EXPECT_EQ(out, "x7-a");
    const std::string longText(2000, 'q');
    appendFormat(out, "<%s>", longText.c_str());
    EXPECT_EQ(out, "x7-a<" + longText + ">");
}

TEST(StringUtil, HoldsBinaryBytes) {
    for (const char* text : {"chr1\t1\t2\r\n", "", "caf\xc3\xa9 # UTF-8 text", "a\fb\vc"})
        EXPECT_FALSE(holdsBinaryBytes(text)) << text;
    // The length 3 is needed because a string built from the bare literal would end at the NUL and
    // hold just "a", which counts as text.
    for (const std::string& text : {std::string("\x1f\x8b\x08"), std::string("BAM\x01"), std::string("a\0b", 3),
                                   std::string("del\x7f"), std::string("\x1b[31m")})
        EXPECT_TRUE(holdsBinaryBytes(text)) << text.size();
}

TEST(StringUtil, CommandWordsStayOneLineAndHideURLPasswords) {
    std::string line = "driver";
    // Only the password before the host is masked. The "a:b@c" in the query looks alike but must
    // stay. Line breaks and tabs come out as backslash escapes, which keeps the command on one
    // line.
    char a[] = "-i", b[] = "http://u:s3cret@h:80/x.bam", c[] = "--x=https://u:p@h/y?q=a:b@c", d[] = "a\nb\tc\r";
    char* words[] = {a, b, c, d};
    appendCommandWords(line, 4, words);
    EXPECT_EQ(line, "driver -i http://u:***@h:80/x.bam --x=https://u:***@h/y?q=a:b@c a\\nb\\tc\\r");
}

TEST(StringUtil, WithSuffixKeepsAUrlsParametersAfterTheName) {
    EXPECT_EQ(withSuffix("/d/a.bam", ".bai"), "/d/a.bam.bai");
    // Without a scheme, '?' and ';' are ordinary file name characters, so the suffix goes at the
    // very end.
    EXPECT_EQ(withSuffix("/d;x/a.bam?q", ".bai"), "/d;x/a.bam?q.bai");
    EXPECT_EQ(withSuffix("https://h/a.bam?sv=1&sig=S", ".bai"), "https://h/a.bam.bai?sv=1&sig=S");
    EXPECT_EQ(withSuffix("https://h/a.bam;sig=S?x=1", ".bai"), "https://h/a.bam.bai;sig=S?x=1");
    // A ';' in a folder name doesn't start the parameters; only one after the last slash does.
    EXPECT_EQ(withSuffix("https://h/d;v=1/a.bam", ".bai"), "https://h/d;v=1/a.bam.bai");
    EXPECT_EQ(withSuffix("https://h", ".bai"), "https://h.bai");
}

TEST(StringUtil, HeaderTextBreak) {
    EXPECT_EQ(headerTextBreak("M1 x", true), nullptr);
    EXPECT_STREQ(headerTextBreak("M1\tx", true), "a tab");
    // The flag decides just whether a tab counts as a break.
    EXPECT_EQ(headerTextBreak("M1\tx", false), nullptr);
    EXPECT_STREQ(headerTextBreak("a\nb", false), "a newline");
    EXPECT_STREQ(headerTextBreak("a\rb", false), "a carriage return");
    EXPECT_STREQ(headerTextBreak(std::string("a\0b", 3), false), "a NUL byte");
}
