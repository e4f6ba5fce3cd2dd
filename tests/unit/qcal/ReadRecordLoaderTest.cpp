// The text read-record loader: fixed-width fields across the tabs and line
// breaks that raw quality bytes form, both list layouts, the counter limit,
// the P/Q mismatch line, malformed records, and the comparison sums.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "algo/qcal/ReadRecordLoader.h"
#include "base/Exception.h"

namespace {

// Goes through the iterator range so that plain int expressions such as 20 + 33 can be listed.
// Values above 255 would wrap without an error.
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// The field is counted in characters, not by separators, so tabs are part of it. When it runs past
// the current line, the line break counts as one character and the next line of the stream
// replaces the current one.
TEST(ReadRecordLoader, ReadFixedField) {
    struct Case {
        std::string line, more;  // the current line and the stream after it
        int length, position;
        std::string field;
        std::string lastLine;
        int endPosition;
    };
    // In the third case four characters from "AB" are A, B, the break and C, which leaves "CD\tE"
    // as the line and position 1. In the fifth the break itself is the last character, so the next
    // line is already loaded at position 0. In the sixth the stream is empty: the field comes back
    // short, with no break added.
    const Case cases[] = {
        {"ABCDEF", "", 3, 1, "BCD", "ABCDEF", 4},
        {"A\tB\tC", "", 3, 0, "A\tB", "A\tB\tC", 3},
        {"AB", "CD\tE\n", 4, 0, "AB\nC", "CD\tE", 1},
        {"AB", "\nXY\n", 5, 1, "B\n\nXY", "XY", 2},
        {"AB", "CD\n", 3, 0, "AB\n", "CD", 0},
        {"AB", "", 5, 0, "AB", "AB", 2},
        {"AB", "", 0, 1, "", "AB", 1},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.more);
        // The line and position are working copies because readFixedField updates both in place,
        // ready for the next field.
        std::string line = c.line;
        int position = c.position;
        EXPECT_EQ(readFixedField(in, line, c.length, position), c.field) << c.line << "|" << c.more;
        EXPECT_EQ(line, c.lastLine) << c.line;
        EXPECT_EQ(position, c.endPosition) << c.line;
    }
}

TEST(ReadRecordLoader, SplitAndLists) {
    // Empty fields at the front or in the middle are kept, but the one after a final separator is
    // dropped.
    EXPECT_EQ(splitFields("a\t\tb\t", '\t'), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(splitFields("", ','), std::vector<std::string>{});
    EXPECT_EQ(splitFields(",x", ','), (std::vector<std::string>{"", "x"}));
    // Only the first three items are taken, so the 4 is ignored, and 300 wraps to 300 - 256 = 44.
    // Too few items are an error.
    EXPECT_EQ(parseByteList("1,20,300,4", 3), bytes({1, 20, 44}));
    EXPECT_THROW(parseByteList("1,2", 3), InvalidArgument);
    // The vector starts longer than the wanted two items, to show that old content is replaced and
    // the size set to the count.
    std::vector<double> d{9, 9, 9, 9};
    parseDoubleList(d, "0.5,-2,1e3", 2);
    EXPECT_EQ(d, (std::vector<double>{0.5, -2}));
    EXPECT_THROW(parseDoubleList(d, "1", 2), InvalidArgument);
    // Items are read whole: a prefix, a blank or hexadecimal is refused.
    for (const char* text : {"1,2x,3", "1,,3", "1, 2,3", "0x1,2,3"}) EXPECT_THROW(parseByteList(text, 3), InvalidArgument) << text;
    for (const char* text : {"0.5,1e3x", "0.5,nan", "0.5,", "0x1,2"}) EXPECT_THROW(parseDoubleList(d, text, 2), InvalidArgument) << text;
}

// Raw quality bytes 9 and 10 inside the fixed-width fields form a tab and a
// line break in the text.
std::string fixedRecord(const std::string& name) {
    // The sequence has five bases, and the bases, both quality fields and the three tail fields
    // are five bytes wide to match. The other fields end at a tab.
    std::string r = "ACGTA\t" + name + "\t";
    r += "ACGTA";
    r += '\t';
    // The explicit length is needed because the literal holds a zero byte, at which construction
    // from a plain C string would stop.
    r += std::string("\x14\x09\x0a\x23\x00", 5);
    r += '\t';
    r += std::string("\x0a\x01\x02\x09\x0a", 5);
    r += '\t';
    r += "NNACGTNN\ttrue\tsome text\tfalse\ttrue\t";
    r += std::string("x\ty\tz", 5);
    r += '\t';
    r += "12345";
    r += '\t';
    // This last field ends in a line break of its own, so the record's closing break has to be
    // added separately after it.
    r += std::string("a\nbc\n", 5);
    r += "\n";
    return r;
}

TEST(ReadRecordLoader, FixedWidthRecord) {
    // Two records stand back to back, so the second loads correctly only if the first consumed
    // exactly its own lines, including those formed by bytes inside its fields.
    std::istringstream in(fixedRecord("r1") + fixedRecord("r2"));
    clock_t ticks = 0;
    for (const char* name : {"r1", "r2"}) {
        SCOPED_TRACE(name);
        FixedWidthRecord r;
        ASSERT_TRUE(loadFixedWidthRecord(in, 0, 10, ticks, r));
        EXPECT_EQ(r.sequence, "ACGTA");
        EXPECT_EQ(r.name, name);
        EXPECT_EQ(r.bases, "ACGTA");
        // The loader adds 33 to each raw byte: 0x14 is 20 and becomes 53, and the zero byte
        // becomes 33.
        EXPECT_EQ(r.quals, bytes({20 + 33, 9 + 33, 10 + 33, 35 + 33, 33}));
        EXPECT_EQ(r.otherQuals, bytes({10 + 33, 34, 35, 9 + 33, 10 + 33}));
        // "NNACGTNN" has eight characters; two leading and two trailing Ns leave a core of 4.
        EXPECT_EQ(r.leadingN, 2);
        EXPECT_EQ(r.coreLength, 4);
        EXPECT_TRUE(r.flag1);
        EXPECT_EQ(r.text, "some text");
        EXPECT_FALSE(r.flag2);
        EXPECT_TRUE(r.flag3);
        EXPECT_EQ(r.tail[0], "x\ty\tz");
        EXPECT_EQ(r.tail[1], "12345");
        EXPECT_EQ(r.tail[2], "a\nbc\n");
    }
    // The end of the stream between records gives false, unlike an end inside a record, which
    // throws.
    FixedWidthRecord r;
    EXPECT_FALSE(loadFixedWidthRecord(in, 0, 10, ticks, r));
}

TEST(ReadRecordLoader, FixedWidthNRuns) {
    struct Case {
        const char* seq;
        int lead, core;
    };
    // The core reaches from the first to the last base that is not N, so inner Ns count: "ANNA"
    // has core 4. A run of Ns alone reports 0 for both numbers, not a lead of 4.
    const Case cases[] = {{"NNNN", 0, 0}, {"ACGT", 0, 4}, {"NAN", 1, 1}, {"ANNA", 0, 4}, {"NNAC", 2, 2}};
    for (const Case& c : cases) {
        // The sequence "AC" makes the width 2 here, hence the two-character quality and tail
        // fields.
        std::istringstream in(std::string("AC\tn\tAC\tqq\tqq\t") + c.seq + "\tx\ty\tz\tw\tAA\tBB\tCC\n");
        clock_t ticks = 0;
        FixedWidthRecord r;
        ASSERT_TRUE(loadFixedWidthRecord(in, 0, 1, ticks, r)) << c.seq;
        EXPECT_EQ(r.leadingN, c.lead) << c.seq;
        EXPECT_EQ(r.coreLength, c.core) << c.seq;
        EXPECT_EQ(r.tail[2], "CC");
    }
}

TEST(ReadRecordLoader, ShortFixedWidthRecordsAreErrors) {
    // The texts break off at different depths: after the sequence, after the name, inside the
    // bases, before the tail fields, and one byte short in the second tail field. Each must throw
    // and not return a half-filled record.
    const char* cases[] = {"ACGT", "ACGT\tname", "ACGT\tname\tAC", "AC\tn\tAC\tqq\tqq\tNA\tx\ty\tz\n",
                           "AC\tn\tAC\tqq\tqq\tNA\tx\ty\tz\tw\tAA\tB"};
    for (const char* text : cases) {
        std::istringstream in(text);
        clock_t ticks = 0;
        FixedWidthRecord r;
        EXPECT_THROW(loadFixedWidthRecord(in, 0, 1, ticks, r), InvalidArgument) << text;
    }
}

TEST(ReadRecordLoader, CounterLimitDropsTheLine) {
    std::istringstream in(fixedRecord("first") + fixedRecord("second"));
    clock_t ticks = 0;
    FixedWidthRecord r;
    // Only the first line of the record is consumed by the refused read.
    EXPECT_FALSE(loadFixedWidthRecord(in, 3, 3, ticks, r));
    // A refused call leaves the record untouched, so the name is still empty.
    EXPECT_EQ(r.name, "");
    std::istringstream list("a\tb\n" + std::string("c\td\n"));
    ListRecord l;
    // The count is above the limit here, where the fixed-width call had it equal; both are
    // refused. One line is still consumed, so the next read gets the second record.
    EXPECT_FALSE(loadListRecord(list, 7, 2, ticks, 0, l));
    std::string rest;
    std::getline(list, rest);
    EXPECT_EQ(rest, "c\td");
}

// A list record: the fields up to F[10], the optional quality arrays, then
// the rest from the first operation list on.
struct ListLine {
    // These two are F[6] and F[7]; the loader compares them with p2 and q2 later in the line.
    std::string p = "100", q = "50";
    bool ownQuals = true;
    // Operations are written as length, then operator, separated by commas.
    std::string ops = "2,H,10,M,2,I,3,D,4,S,1,=,1,X";
    std::string p2 = "100", q2 = "50";
    // Measured against the minimum passed to the loader plus q plus a closing insertion in the
    // second operation list.
    std::string value = "80";
    std::vector<std::string> counts = {"1,2", "", "3"};
    std::string second = "5,M,2,I";
    // Reaches the line only when some count is nonzero, so with zero counts it has no effect.
    std::string skip = "false";
    // Four byte arrays followed by three lists of doubles.
    std::vector<std::string> arrays = {"1,2,3", "4,5,6", "7,8,9", "10,11,12", "0.5,1.5,2.5", "1,2,3", "-1,0,1"};
    bool shortLine = false;

    std::string text() const {
        std::vector<std::string> f = {"name", "f1", "f2", "f3", "f4", "ACGT", p, q, "f8", "10,20,30,40",
                                      ownQuals ? "true" : "false"};
        if (ownQuals) {
            f.push_back("1,2,3,4");
            f.push_back("5,6,7,8");
        }
        f.insert(f.end(), {ops, p2, q2, value, "abc", "xyz", "t1", "skipped", "true", "t2", "false", "true"});
        f.insert(f.end(), counts.begin(), counts.end());
        f.push_back(second);
        // Summing digits is enough to tell whether any count is nonzero: "1,2" and "3" give 6,
        // while "0" and "0,0" give 0 and select the short layout.
        int total = 0;
        for (const std::string& c : counts)
            for (char ch : c)
                if (ch >= '0' && ch <= '9') total += ch - '0';
        // Without counts the arrays follow at once; with them after the
        // skip flag and five more fields.
        if (total) f.insert(f.end(), {skip, "u1", "u2", "u3", "u4", "u5"});
        f.insert(f.end(), arrays.begin(), arrays.end());
        if (shortLine) f.pop_back();
        std::string s;
        for (size_t i = 0; i < f.size(); ++i) s += (i ? "\t" : "") + f[i];
        return s + "\n";
    }
};

TEST(ReadRecordLoader, ListRecordLayouts) {
    for (bool ownQuals : {true, false}) {
        SCOPED_TRACE(ownQuals);
        ListLine l;
        l.ownQuals = ownQuals;
        std::istringstream in(l.text());
        clock_t ticks = 0;
        ListRecord r;
        // Standard output is captured to show that matching p and q values print nothing.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(loadListRecord(in, 0, 1, ticks, 20, r));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(r.name, "name");
        EXPECT_EQ(r.sequence, "ACGT");
        EXPECT_EQ(r.p, 100);
        EXPECT_EQ(r.q, 50);
        // The listed values 10 to 40 are raised by 33, as in the fixed-width loader.
        EXPECT_EQ(r.quals, bytes({43, 53, 63, 73}));
        if (ownQuals) {
            EXPECT_EQ(r.insQuals, bytes({34, 35, 36, 37}));
            EXPECT_EQ(r.delQuals, bytes({38, 39, 40, 41}));
        } else {
            // Without arrays of their own, the insertion and deletion qualities are filled with
            // the character 'N', one for each of the four bases.
            EXPECT_EQ(r.insQuals, std::vector<uint8_t>(4, 'N'));
            EXPECT_EQ(r.delQuals, std::vector<uint8_t>(4, 'N'));
        }
        EXPECT_EQ(r.first.types, (std::vector<int>{1, 2, 4, 16, 1, 1}));
        EXPECT_EQ(r.first.lengths, (std::vector<int>{10, 2, 3, 4, 1, 1}));
        EXPECT_TRUE(r.first.leadingHardClip);
        EXPECT_FALSE(r.first.trailingHardClip);
        EXPECT_EQ(r.value, 80);
        EXPECT_EQ(r.chars1, "abc");
        EXPECT_EQ(r.chars2, "xyz");
        EXPECT_EQ(r.text1, "t1");
        EXPECT_EQ(r.text2, "t2");
        EXPECT_TRUE(r.flag1);
        EXPECT_FALSE(r.flag2);
        EXPECT_TRUE(r.flag3);
        // An empty count field still yields its own empty list, which keeps the three positions
        // aligned.
        EXPECT_EQ(r.counts, (std::vector<std::vector<int>>{{1, 2}, {}, {3}}));
        EXPECT_EQ(r.second.types, (std::vector<int>{1, 2}));
        EXPECT_FALSE(r.tooLong);  // 80 >= 20 + 50 + 2
        ASSERT_TRUE(r.arraysLoaded);
        EXPECT_EQ(r.bytes[0], bytes({1, 2, 3}));
        EXPECT_EQ(r.bytes[3], bytes({10, 11, 12}));
        EXPECT_EQ(r.expected[0], (std::vector<double>{0.5, 1.5, 2.5}));
        EXPECT_EQ(r.expected[2], (std::vector<double>{-1, 0, 1}));
    }
}

TEST(ReadRecordLoader, ListRecordValueArrays) {
    struct Case {
        const char* what;
        std::vector<std::string> counts;
        std::string skip, value, second;
        bool tooLong, loaded;
    };
    // The limit is 20 + 50 plus the length of an insertion that ends the second list. With
    // "5,M,2,I" it is 72, so 72 is accepted and 71 is too long. An insertion followed by a hard
    // clip or a match adds nothing, so 70 is enough. In the first case 10 is too long, yet the
    // arrays load, because without counts neither the length nor the skip flag matters.
    const Case cases[] = {
        {"no counts: arrays right after", {"0", "", "0,0"}, "true", "10", "5,M", true, true},
        {"counts: arrays after five more", {"1", "", ""}, "false", "72", "5,M,2,I", false, true},
        {"asked to skip", {"1", "", ""}, "true", "80", "5,M", false, false},
        {"too long", {"1", "", ""}, "false", "71", "5,M,2,I", true, false},
        {"last insertion before a hard clip", {"1", "", ""}, "false", "70", "5,M,2,I,3,H", false, true},
        {"last operation no insertion", {"1", "", ""}, "false", "70", "2,I,5,M", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListLine l;
        l.counts = c.counts;
        l.skip = c.skip;
        l.value = c.value;
        l.second = c.second;
        std::istringstream in(l.text());
        clock_t ticks = 0;
        ListRecord r;
        ASSERT_TRUE(loadListRecord(in, 0, 1, ticks, 20, r));
        EXPECT_EQ(r.tooLong, c.tooLong);
        EXPECT_EQ(r.arraysLoaded, c.loaded);
        if (c.loaded) {
            EXPECT_EQ(r.bytes[1], bytes({4, 5, 6}));
            EXPECT_EQ(r.expected[1], (std::vector<double>{1, 2, 3}));
        } else {
            // Arrays that are passed over stay empty, so arraysLoaded has to be checked before
            // reading them.
            EXPECT_TRUE(r.bytes[1].empty());
        }
    }
}

TEST(ReadRecordLoader, ListRecordPQMismatchLine) {
    ListLine l;
    l.p2 = "101";
    std::istringstream in(l.text());
    clock_t ticks = 0;
    ListRecord r;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(loadListRecord(in, 0, 1, ticks, 20, r));
    // The later p comes before the earlier one. The difference is only reported: the record still
    // loads.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "101\t100\t50\t50\n");
}

TEST(ReadRecordLoader, MalformedListRecordsAreErrors) {
    ListLine bad;
    bad.ops = "10,M,3,N";
    const std::string badText = bad.text();
    std::istringstream in(badText);
    clock_t ticks = 0;
    ListRecord r;
    // Caught by hand because the text matters too: it names the offending pair and then quotes the
    // input line without its line break.
    try {
        loadListRecord(in, 0, 1, ticks, 20, r);
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: unrecognized CIGAR operator 3,N," + badText.substr(0, badText.size() - 1));
    }
    ListLine odd;
    odd.second = "5,M,2";
    ListLine truncated;
    truncated.shortLine = true;
    // In turn: a length without its operator, a line lacking its last array, a line with far too
    // few fields, and one that announces its own quality arrays but ends at that flag.
    for (const std::string& text : {odd.text(), truncated.text(), std::string("a\tb\tc\n"),
                                    std::string("n\t1\t2\t3\t4\tACGT\t1\t2\t3\t1,2\ttrue\n")}) {
        std::istringstream s(text);
        EXPECT_THROW(loadListRecord(s, 0, 1, ticks, 20, r), InvalidArgument) << text;
    }
}

TEST(ReadRecordLoader, CompareRecordResults) {
    struct Case {
        bool x, y, compare;
        int m;
        long disagreements, processed;
        double sums[3];
    };
    // Split into three consecutive blocks of m values, one for each expected list. With m = 3 the
    // second block is 3, 4, 5 and differs from 0, 1, 2 by 3 each time; with m = 2 the blocks are
    // 0, 1 then 2, 3 then 4, 5.
    const std::vector<double> computed = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    // Sums are of absolute differences. A disagreement is counted when x and y differ, but
    // processed follows x alone. The sums are zero when x is false, when comparing is off or when
    // m is 0.
    const Case cases[] = {
        {true, true, true, 3, 0, 1, {0.5 + 0.5 + 0.5, 3 + 3 + 3, 7 + 7 + 7}},
        {true, false, true, 2, 1, 1, {0.5 + 0.5, 1 + 3, 4 + 6}},
        {false, true, true, 3, 1, 0, {0, 0, 0}},
        {true, true, false, 3, 0, 1, {0, 0, 0}},
        {true, true, true, 0, 0, 1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        ListRecord r;
        r.expected[0] = {0.5, 1.5, 2.5};
        r.expected[1] = {0, 1, 2};  // against 2, 3, 4 (m = 3) or 2, 3 (m = 2)
        r.expected[2] = {-1, 0, 1};
        if (c.m == 2) r.expected[1] = {1, 0};
        r.quals = {1, 2};
        long disagreements = 0, processed = 0;
        // Starting from 9 shows that the sums are overwritten, not added to, even where the result
        // is zero.
        double sums[3] = {9, 9, 9};
        clock_t ticks = 0;
        compareRecordResults(c.x, c.y, disagreements, processed, computed, c.compare, c.m, r, sums, ticks);
        EXPECT_EQ(disagreements, c.disagreements);
        EXPECT_EQ(processed, c.processed);
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(sums[k], c.sums[k]) << k;
        // The call empties the record's arrays, so nothing can be read from them afterwards.
        EXPECT_TRUE(r.expected[0].empty());
        EXPECT_TRUE(r.quals.empty());
    }
    ListRecord r;
    r.expected[0] = {1};
    long d = 0, p = 0;
    double sums[3];
    clock_t ticks = 0;
    // One expected value cannot cover m = 2, and the call throws instead of comparing a part.
    EXPECT_THROW(compareRecordResults(true, true, d, p, computed, true, 2, r, sums, ticks), InvalidArgument);
}

}  // namespace
