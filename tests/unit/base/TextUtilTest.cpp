/*
 * The tests fix how text is cut into pieces, pairs and flags, and how CRLF line ends are
 * recognised and reported. One table of split cases drives both the copying and the in-place
 * splitter, so the two can't drift apart. The helpers differ on purpose-relevant details that the
 * tables record: whether output is appended or overwritten, whether duplicates survive, and what
 * failed input leaves behind.
 */
#include "base/TextUtil.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using Pieces = std::vector<std::string>;

struct SplitCase {
    const char* text;
    const char* sep;
    Pieces pieces;
};

// An empty piece at the end is dropped, others are kept: "a,,b," gives three pieces, "," gives one
// empty piece and "" gives none. Matching goes left to right without overlap, so "a:::b" at "::"
// leaves ":b".
const SplitCase kSplitCases[] = {
    {"a::b", "::", {"a", "b"}},
    {"a::b", ":", {"a", "", "b"}},
    {"a,,b,", ",", {"a", "", "b"}},
    {"", ",", {}},
    {",a", ",", {"", "a"}},
    {",", ",", {""}},
    {"abc", ",", {"abc"}},
    {"a<>b<><>c<>", "<>", {"a", "b", "", "c"}},
    {"a:::b", "::", {"a", ":b"}},
};

TEST(SplitString, PiecesTable) {
    for (const auto& c : kSplitCases) {
        // The entry put in beforehand shows that splitString appends to the vector and doesn't
        // clear it.
        Pieces got{"kept"};
        splitString(c.text, c.sep, got);
        Pieces want{"kept"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(got, want) << '"' << c.text << "\" at \"" << c.sep << '"';
    }
}

TEST(SplitInPlace, SamePiecesAsCopiesAndPointsIntoText) {
    for (const auto& c : kSplitCases) {
        // The in-place split needs writable text, so each case gets its own copy. The copy must
        // outlive the pointers in got, which lead into it.
        std::string buf(c.text);
        std::vector<char*> got;
        splitInPlace(&buf[0], c.sep, got);
        Pieces asStrings;
        for (char* p : got) {
            // The upper bound is inclusive because an empty piece may legally point at the
            // terminating NUL.
            EXPECT_TRUE(p >= &buf[0] && p <= &buf[0] + buf.size());
            asStrings.emplace_back(p);
        }
        EXPECT_EQ(asStrings, c.pieces) << '"' << c.text << "\" at \"" << c.sep << '"';
    }
}

// An empty separator matches at every position without moving forward, so a plain search loop
// would never end. Both splitters have to treat it as no match.
TEST(SplitString, EmptySeparatorGivesWholeTextInsteadOfHanging) {
    Pieces got;
    splitString("abc", "", got);
    EXPECT_EQ(got, Pieces{"abc"});
    std::string buf = "abc";
    std::vector<char*> ptrs;
    splitInPlace(&buf[0], "", ptrs);
    ASSERT_EQ(ptrs.size(), 1u);
    EXPECT_STREQ(ptrs[0], "abc");
}

TEST(SplitOnce, FirstOccurrenceOnly) {
    struct {
        const char* text;
        const char* sep;
        const char* head;
        const char* tail;
    } cases[] = {
        {"a=b=c", "=", "a", "b=c"}, {"key", "=", "key", ""},  {"=v", "=", "", "v"},
        {"k=", "=", "k", ""},       {"a::b", "::", "a", "b"}, {"", "=", "", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start as "old" to show that they are overwritten even without a separator:
        // "key" must give an empty tail, not the old one.
        std::string head = "old", tail = "old";
        splitOnce(c.text, c.sep, head, tail);
        EXPECT_EQ(head, c.head) << c.text;
        EXPECT_EQ(tail, c.tail) << c.text;
    }
}

TEST(SplitOnceInPlace, CutsAtFirstSeparator) {
    char text[] = "name::value::more";
    char* head = nullptr;
    char* tail = nullptr;
    EXPECT_EQ(splitOnceInPlace(text, "::", &head, &tail), 2u);
    EXPECT_EQ(head, text);
    EXPECT_STREQ(head, "name");
    EXPECT_STREQ(tail, "value::more");

    char plain[] = "novalue";
    // The tail starts non-null, so the check below proves that a text without separator resets it.
    // The zero result tells the caller that nothing was cut, and the text stays unchanged.
    tail = plain;
    EXPECT_EQ(splitOnceInPlace(plain, "::", &head, &tail), 0u);
    EXPECT_EQ(head, plain);
    EXPECT_EQ(tail, nullptr);
    EXPECT_STREQ(plain, "novalue");
}

// Each item is cut at its first key separator, so "a=b=c" gives the value "b=c". An empty item in
// the middle becomes an empty pair; a trailing separator adds none.
TEST(ParseKeyValuePairs, KeepsOrderAndDuplicates) {
    using KV = std::vector<std::pair<std::string, std::string>>;
    struct {
        const char* text;
        KV want;
    } cases[] = {
        {"x=1,y=2,x=3", {{"x", "1"}, {"y", "2"}, {"x", "3"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"flag,k=v", {{"flag", ""}, {"k", "v"}}},
        {"a=1,,b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
        {"", {}},
        {"a=1,", {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        KV got;
        parseKeyValuePairs(c.text, ",", "=", got);
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(ParseKeyValueList, LaterItemsWinAndMergeIntoExisting) {
    std::map<std::string, std::string> m;
    parseKeyValueList("x=1,y=2,x=3", ",", "=", m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"x", "3"}, {"y", "2"}}));

    // With ':' as key separator, "y=9" holds none and becomes a key of its own with an empty
    // value. The earlier entry y therefore keeps "2".
    parseKeyValueList("y=9;z:=w", ";", ":", m);  // multi-char text after key sep
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"x", "3"}, {"y=9", ""}, {"y", "2"}, {"z", "=w"}}));
}

TEST(ParseBool, CaseInsensitiveTrueFalseOnly) {
    struct {
        const char* text;
        int code;
        bool value;
    } cases[] = {
        {"true", 0, true},  {"TRUE", 0, true},   {"tRuE", 0, true}, {"false", 0, false},
        {"False", 0, false}, {"yes", 22, false}, {"1", 22, false}, {"", 22, false},
        {"true ", 22, false}, {"truex", 22, false},
    };
    for (const auto& c : cases) {
        // Both starting values are tried because one alone couldn't tell an untouched output from
        // one set to that same value on failure.
        for (bool initial : {false, true}) {
            bool out = initial;
            EXPECT_EQ(parseBool(c.text, &out), c.code) << c.text;
            EXPECT_EQ(out, c.code == 0 ? c.value : initial) << c.text;
        }
    }
}

}  // namespace

TEST(CrlfLines, CarriageReturnBeforeTheCutNewline) {
    EXPECT_TRUE(endsInCarriageReturn("a\tb\r", 4));
    EXPECT_TRUE(endsInCarriageReturn("\r", 1));
    EXPECT_FALSE(endsInCarriageReturn("a\tb", 3));
    EXPECT_FALSE(endsInCarriageReturn("a\rb", 3));
    EXPECT_FALSE(endsInCarriageReturn("", 0));
    // Only the given length counts.
    EXPECT_FALSE(endsInCarriageReturn("ab\r", 2));
    EXPECT_EQ(crlfLineEndsMessage("contamination", "c.tsv"), "contamination file c.tsv has CRLF (Windows) line ends");
}
