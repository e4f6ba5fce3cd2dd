// Interval strings, interval lists (padding, merging, splitting, contig
// checks) and the interval-file loaders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/genome/IntervalList.h"
#include "../../support/TestUtil.h"

namespace {

using testutil::TempDir;

std::string dump(const IntervalList& list) {
    std::string s;
    for (size_t c = 0; c < list.targets.size(); ++c)
        for (const auto& t : list.targets[c]) {
            if (!s.empty()) s += " ";
            s += std::string(t.contig) + ":" + std::to_string(t.start) + "-" + std::to_string(t.end);
            if (!t.name.empty()) s += "/" + t.name;
            if (t.negative) s += "/-";
        }
    return s;
}

TEST(IntervalTest, ParseTable) {
    const Locus X = LOCUS_MAX;
    struct Case {
        const char* text;
        bool ok;
        const char* contig;
        Locus start, end;
    } cases[] = {
        {"chr1", true, "chr1", 0, X},
        {"chr1:", true, "chr1", 0, X},
        {"chr1:100", true, "chr1", 99, 100},
        {"chr1:100-200", true, "chr1", 99, 200},
        {"chr1:100+50", true, "chr1", 99, 149},
        {"chr1:100-", true, "chr1", 99, X},
        {"chr1:1,000-2,000", true, "chr1", 999, 2000},  // thousands separators, as samtools reads them
        {"chr1:1,000,000+1,000", true, "chr1", 999999, 1000999},
        {"chr1:12,345", true, "chr1", 12344, 12345},
        {"NO_COOR:1-10", true, "NO_COOR", 0, X},
        {"NO:5", true, "NO", 4, 5},
        {"HLA-A*01:01:100-200", true, "HLA-A*01:01", 99, 200},
        {"HLA-A*01:01", true, "HLA-A*01", 0, 1},
        {"chr1:0", false, nullptr, 0, 0},
        {"chr1:0-10", false, nullptr, 0, 0},
        {"chr1:200-100", false, nullptr, 0, 0},
        {"chr1:100+0", false, nullptr, 0, 0},
        {"chr1:x", false, nullptr, 0, 0},
        {"chr1:100-200xyz", false, nullptr, 0, 0},  // read whole: no text after the end
        {"chr1:1-2e3", false, nullptr, 0, 0},
        {"chr1:1-2000x", false, nullptr, 0, 0},
        {"chr1:1,0000-2000", false, nullptr, 0, 0},
        {"chr1:1,00", false, nullptr, 0, 0},
        {"chr1:,100", false, nullptr, 0, 0},
        {"chr1:1,-5", false, nullptr, 0, 0},
        {"chr1: 5", false, nullptr, 0, 0},
        {"chr1:5 ", false, nullptr, 0, 0},
        {"chr1:+5", false, nullptr, 0, 0},
        {"chr1:5-+7", false, nullptr, 0, 0},
        {"chr1:0x10", false, nullptr, 0, 0},
        {"chr1:5*9", false, nullptr, 0, 0},
        {"chr1:99999999999", false, nullptr, 0, 0},         // no silent wrap
        {"chr1:4294967295+5", false, nullptr, 0, 0},        // end would wrap below start
    };
    for (const Case& c : cases) {
        std::string buf = c.text;
        Interval iv;
        bool ok = iv.parse(&buf[0]);
        EXPECT_EQ(c.ok, ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(std::string(c.text), buf.c_str()) << "a failed parse leaves the text";
            continue;
        }
        EXPECT_STREQ(c.contig, iv.contig) << c.text;
        EXPECT_EQ(c.start, iv.start) << c.text;
        EXPECT_EQ(c.end, iv.end) << c.text;
    }
}

// A refused interval string says what is wrong with it.
TEST(IntervalTest, ParseSaysWhy) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"chr1:1-2e3", "text follows the end position"},
        {"chr1:1-2000x", "text follows the end position"},
        {"chr1:1+20x", "text follows the length"},
        {"chr1:1,0000-2000", "a thousands separator ',' must be followed by three digits"},
        {"chr1:x", "a position must be a decimal number"},
        {"chr1:5-x", "a position must be a decimal number"},
        {"chr1:5x", "the start must be followed by '-' and an end, or '+' and a length"},
        {"chr1:0-10", "positions are 1-based, the start must be at least 1"},
        {"chr1:200-100", "the start is past the end"},
        {"chr1:100+0", "the length must be at least 1"},
        {"chr1:99999999999", "a position is past 4294967295"},
        {"chr1:4294967295+5", "the end is past 4294967295"},
        {":1-5", "no contig is named before the ':'"},
    };
    for (const auto& c : cases) {
        std::string buf = c.text;
        Interval iv;
        const char* why = nullptr;
        EXPECT_FALSE(iv.parse(&buf[0], &why)) << c.text;
        EXPECT_STREQ(c.why, why) << c.text;
    }
}

// In a comma list, a ',' inside a position is a thousands separator; one
// before the next contig ends the piece, a contig of digits included.
TEST(IntervalTest, CommaListsKeepThousandsSeparators) {
    const struct {
        const char* text;
        const char* pieces;  // contig:start-end of each interval, in order
    } cases[] = {
        {"chr1:1,000-2,000", "chr1:999-2000"},
        {"chr1:1,000-2,000,chr2:5", "chr1:999-2000 chr2:4-5"},
        {"chr1:1,000,chr2", "chr1:999-1000 chr2:0-4294967295"},
        {"1:100,2:200", "1:99-100 2:199-200"},
        {"1:100-200,22", "1:99-200 22:0-4294967295"},
        {"1:100-200,22,X:1-5", "1:99-200 22:0-4294967295 X:0-5"},
        {"chr1,chr2:3", "chr1:0-4294967295 chr2:2-3"},
    };
    for (const auto& c : cases) {
        IntervalList list;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(list.addIntervals(c.text)) << c.text << ": " << testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(c.pieces), dump(list)) << c.text;
        IntervalMap map;
        std::string text = c.text;
        EXPECT_TRUE(parseInterval(&text[0], map)) << c.text;
        size_t n = 0;
        for (const auto& kv : map) n += kv.second.size();
        EXPECT_EQ(list.size(), n) << c.text;
    }
    for (const char* bad : {"chr1:1,0000-2000", "chr1:1-2e3", "chr1:1,000x", "chr1:5,chr2:1-2000x"}) {
        IntervalList list;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(list.addIntervals(bad)) << bad;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("Failed to parse interval string ")) << err;
        EXPECT_NE(std::string::npos, list.firstError.find("Failed to parse interval string ")) << bad;
    }
}

// Read against the contig names: a whole name wins only when it cannot
// also be read as a range on a named contig; braces name a contig whole.
TEST(IntervalTest, NamesWithColonsAreReadAgainstTheContigs) {
    const std::vector<Contig> contigs = {{"c2", 0, 300}, {"c2:1", 0, 200}, {"u:7", 0, 100}, {"HLA:A", 0, 50},
                                         {"a,b", 0, 40}};
    const IntervalNames names(contigs);
    const struct {
        const char* text;
        const char* pieces;  // "" when refused
        const char* why;     // part of the reason when refused
    } cases[] = {
        {"{c2:1}", "c2:1:0-4294967295", nullptr},
        {"{c2:1}:11-20", "c2:1:10-20", nullptr},
        {"{c2}:1", "c2:0-1", nullptr},
        {"{c2:1},c2:5-10", "c2:1:0-4294967295 c2:4-10", nullptr},
        {"u:7", "u:7:0-4294967295", nullptr},      // no contig u: the whole name
        {"HLA:A", "HLA:A:0-4294967295", nullptr},  // no range: the whole name
        {"c2:5-10", "c2:4-10", nullptr},
        {"c2:1", "", "it is the name of contig c2:1 and also a range on contig c2: write {c2:1} for the contig or "
                     "{c2}:1 for the range"},
        {"a,b", "", "contig a,b has a ',' in its name"},
        {"c2,a,b:1-5", "", "contig a,b has a ','"},
        {"{c2", "", "a '{' before a contig name must be closed by '}'"},
        {"{}:1-5", "", "no contig is named inside the braces"},
        {"{c2}5", "", "the '}' after a contig name must end the text or be followed by ':' and a range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IntervalList list;
        IntervalMap map;
        std::string text = c.text;
        testing::internal::CaptureStderr();
        const bool ok = list.addIntervals(c.text, &names);
        const bool mapOk = parseInterval(&text[0], map, &names);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, *c.pieces != 0) << err;
        EXPECT_EQ(mapOk, ok) << err;
        if (ok) {
            list.sortAndMerge();
            EXPECT_EQ(std::string(c.pieces), dump(list));
        } else {
            EXPECT_NE(list.firstError.find(c.why), std::string::npos) << list.firstError;
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
        }
    }
    // Without the names the text alone is read, as it always was.
    IntervalList plain;
    EXPECT_TRUE(plain.addIntervals("c2:1,{c2:1}"));
    EXPECT_EQ("c2:0-1 c2:1:0-4294967295", dump(plain));
}

TEST(IntervalTest, TextForm) {
    EXPECT_EQ("chr1:100-200", Interval("chr1", 99, 200).toString());
    EXPECT_EQ("chr1:1-4294967295", Interval("chr1", 0, LOCUS_MAX).toString());
    EXPECT_EQ("NO_COOR", Interval("NO_COOR", 0, 0).toString());
}

TEST(IntervalTest, ParseIntervalIntoMapAndMerge) {
    IntervalMap map;
    std::string text = "chr1:6-10,chr1:1-5,chr1:21-30,chr2:5";
    ASSERT_TRUE(parseInterval(&text[0], map));
    ASSERT_EQ(2u, map.size());
    EXPECT_EQ(map.find("chr1")->first.c_str(), map["chr1"][0].contig);  // points at the key
    map["chr3"];  // empty entry is erased
    EXPECT_EQ(3u, mergeIntervalMap(map));
    ASSERT_EQ(2u, map["chr1"].size());
    EXPECT_EQ(0u, map["chr1"][0].start);
    EXPECT_EQ(10u, map["chr1"][0].end);
    EXPECT_EQ(20u, map["chr1"][1].start);
    EXPECT_EQ(0u, map.count("chr3"));
    EXPECT_EQ(10u + 10u + 1u, intervalMapLength(map));

    IntervalMap bad;
    std::string t2 = "chr1:1-10,bad:0";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseInterval(&t2[0], bad));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("Failed to parse interval string bad:0"));
    EXPECT_EQ(1u, bad["chr1"].size());
}

TEST(IntervalListTest, AddIntervalsSkipsEmptyPieces) {
    IntervalList list;
    EXPECT_TRUE(list.addIntervals("chr1:1-10,,chr2"));
    EXPECT_EQ("chr1:0-10 chr2:0-4294967295", dump(list));
    EXPECT_EQ(0xFFFFFFFFu, list.contigs[0].length);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.addIntervals("chr3:1-10,bad:0"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(3u, list.size());
    // A string with no interval at all is an error, not an empty list.
    for (const char* none : {"", ",", ",,"}) {
        IntervalList empty;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(empty.addIntervals(none)) << '"' << none << '"';
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Empty interval string \"" + std::string(none) + "\""),
                  std::string::npos);
    }
}

TEST(IntervalListTest, PadMergeAndSplit) {
    IntervalList list;
    int c = list.addContig("c");
    list.addTarget(c, 5, 20);
    list.addTarget(c, 50, 50);  // empty: not padded
    list.pad(10);
    EXPECT_EQ("c:0-30 c:50-50", dump(list));
    list.pad(-20);
    EXPECT_EQ("c:20-10 c:50-50", dump(list));
    list.sortAndMerge();
    EXPECT_EQ("", dump(list));

    // A whole-contig interval stays whole when padded: the end saturates at
    // the end-of-contig value instead of wrapping to a tiny end.
    IntervalList whole;
    whole.addIntervals("chr1,chr2:100-,chr3:4294967290-4294967294");
    whole.pad(100);
    EXPECT_EQ("chr1:0-4294967295 chr2:0-4294967295 chr3:4294967189-4294967295", dump(whole));
    whole.sortAndMerge();
    EXPECT_EQ(3u, whole.size());

    IntervalList named;
    int d = named.addContig("d");
    named.addTarget(d, 40, 50, "c");
    named.addTarget(d, 10, 20);
    named.addTarget(d, 0, 10, "a");
    named.addTarget(d, 15, 30, "b");
    named.sortAndMerge();
    EXPECT_EQ("d:0-30/a|b d:40-50/c", dump(named));

    IntervalList ov;
    int e = ov.addContig("e");
    ov.addTarget(e, 0, 100);
    ov.addTarget(e, 90, 200);
    ov.splitOverlaps();
    EXPECT_EQ("e:0-95 e:95-200", dump(ov));
    // Midpoints near the top of the range do not overflow.
    IntervalList top;
    int f = top.addContig("f");
    top.addTarget(f, 0, LOCUS_MAX);
    top.addTarget(f, 4294967000u, LOCUS_MAX);
    top.splitOverlaps();
    EXPECT_EQ("f:0-4294967148 f:4294967148-4294967295", dump(top));
}

TEST(IntervalListTest, SplitLargeTargets) {
    struct Case {
        Locus len;
        std::string expect;
    } cases[] = {
        {199, "s:1000-1199/T"},
        {200, "s:1000-1100/T_0 s:1100-1200/T_1"},
        {300, "s:1000-1100/T_0 s:1100-1200/T_1 s:1200-1300/T_2"},
        {250, "s:1000-1125/T_0 s:1125-1250/T_1"},
        {350, "s:1000-1116/T_0 s:1116-1232/T_1 s:1232-1350/T_2"},
    };
    for (const Case& c : cases) {
        IntervalList list;
        list.addTarget(list.addContig("s"), 1000, 1000 + c.len, "T");
        list.splitLargeTargets(100);
        EXPECT_EQ(c.expect, dump(list)) << c.len;
    }
    IntervalList list;
    list.addTarget(list.addContig("s"), 0, 500);
    list.splitLargeTargets(0);  // returns without looping
    EXPECT_EQ("s:0-500", dump(list));
}

TEST(IntervalListTest, CheckContigs) {
    std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
    IntervalList a;
    a.addIntervals("chr1:1-10");  // no length: only has to exist
    EXPECT_EQ(1, a.checkContigs(ref));
    IntervalList b;
    b.addIntervals("chr1:1-10,chrX:1-5");
    EXPECT_EQ(0, b.checkContigs(ref));
    EXPECT_EQ("chrX (interval string chrX:1-5)", b.missingContigs(ref));
    EXPECT_EQ("", a.missingContigs(ref));
    TempDir dir;
    IntervalList d;
    const std::string bed = dir.write("m.bed", "chr1\t1\t5\nchr9\t1\t5\nchr9\t7\t9\nchrY 1 2\n");
    ASSERT_TRUE(d.load(bed.c_str()));
    EXPECT_EQ("chr9 (line 2 of " + bed + "), chrY (line 4 of " + bed + ")", d.missingContigs(ref));
    IntervalList c;
    c.addContig("chr2", 499);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, c.checkContigs(ref));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "Contig chr2 from the interval list has an unexpected size 499 != 500"));
}

TEST(IntervalListTest, IntervalAndTargetMaps) {
    IntervalList list;
    list.addIntervals("b:1-10,a:5-6,b:20-30");
    IntervalMap map;
    list.getIntervalMap(map);
    ASSERT_EQ(2u, map["b"].size());
    EXPECT_EQ(19u, map["b"][1].start);
    std::map<std::string, std::vector<IntervalList::Target>> targets;
    EXPECT_FALSE(list.getTargetMap(targets));  // strings only
}

struct LoadCase {
    const char* name;
    const char* text;
    bool ok;
    const char* targets;
    const char* printed;  // expected on stderr, "" for nothing in particular
};

void runLoadCases(const std::vector<LoadCase>& cases, const std::vector<Contig>* bounds = nullptr) {
    TempDir dir;
    for (const LoadCase& c : cases) {
        std::string path = dir.write(c.name, c.text);
        IntervalList list;
        testing::internal::CaptureStderr();
        bool ok = list.load(path.c_str(), bounds);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.ok, ok) << c.name << ": " << err;
        if (c.ok) {
            EXPECT_EQ(std::string(c.targets), dump(list)) << c.name;
        }
        std::string printed = c.printed;
        const size_t at = printed.find("{path}");
        if (at != std::string::npos) printed.replace(at, 6, path);
        EXPECT_NE(std::string::npos, err.find(printed)) << c.name << ": " << err;
        // the first problem is kept for callers that wrap the failure
        if (!c.ok) {
            EXPECT_FALSE(list.firstError.empty()) << c.name;
            EXPECT_NE(std::string::npos, err.find(list.firstError)) << c.name;
        }
    }
}

// A binary line is refused naming the file and the line.
TEST(IntervalListTest, LoadBedBinaryLine) {
    TempDir dir;
    const std::string path = dir.write("bin.bed", std::string("chr1 1 5\nchr1 2 3\0junk\nchr1 7 9\n", 32));
    IntervalList list;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.load(path.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("Failed to read file at line 2 of " + path + ": a NUL byte: binary data, not a text line"))
        << err;
    EXPECT_NE(std::string::npos, err.find("Failed to load BED file " + path)) << err;
    EXPECT_EQ("Failed to read file at line 2 of " + path + ": a NUL byte: binary data, not a text line",
              list.firstError);
}

TEST(IntervalListTest, LoadBed) {
    runLoadCases({
        {"a.bed", "track x\nchr1\t100\t200\tgeneA\t0\t+\nchr1  300   400\n\nchr2\t010\t20\n", true,
         "chr1:100-200/geneA chr1:300-400 chr2:10-20", ""},  // 010 is ten: numbers are decimal
        // Only whole decimal numbers: no base prefix, sign, or text after them.
        {"h.bed", "chr1 0x10 20\n", false, "", "Invalid chromStart value 0x10 at line 1 of {path} (contig chr1): not a whole decimal number"},
        {"i.bed", "chr1 10 20abc\n", false, "", "Invalid chromEnd value 20abc at line 1"},
        {"j.bed", "chr1 -1 5\n", false, "", "Invalid chromStart value -1 at line 1 of {path} (contig chr1): a position cannot be negative"},
        {"m.bed", "chr1 1 5\nchr2 1 99999999999\n", false, "",
         "Invalid chromEnd value 99999999999 at line 2 of {path} (contig chr2): the position is past 4294967295"},
        {"k.bed", "chr1 1 4294967296\n", false, "", "Invalid chromEnd value 4294967296 at line 1"},
        {"l.bed", "chr1 1 4294967295\n", true, "chr1:1-4294967295", ""},
        // empty intervals only: nothing to select, as an empty file
        {"b.bed", "chr1 100 100\n", false, "", "No interval in file {path}: each of its intervals is empty"},
        {"b2.bed", "chr1 100 100\nchr1 5 10\n", true, "chr1:100-100 chr1:5-10", ""},
        {"bom.bed", "\xEF\xBB\xBF" "chr1 5 10\n", false, "", "File {path} begins with a UTF-8 byte-order mark"},
        {"c.bed", "chr1 200 100\n", false, "", "chromStart > chromEnd at line 1 of {path} (contig chr1: chromStart 200, chromEnd 100)"},
        {"d.bed", "chr1 1 2\nchr1 x 5\n", false, "", "Invalid chromStart value x at line 2"},
        {"e.bed", "chr1 1 2\r\nchr1 3 4\r\n", true, "chr1:1-2 chr1:3-4", ""},
        {"f.bed", "chr1 1 2 n\nchr1 5\n", false, "", "Failed to parse line 2 of {path}: a BED line needs chrom, start and end"},
        // Two tabs in a row end the fields: the line is refused, never read
        // as an interval string of the whole contig.
        {"g.bed", "chr1\t\t5\t7\n", false, "", "Failed to parse line 1 of {path}: a column is empty or begins with a blank"},
    });
}

// With the reference's contigs, a line that ends past its contig is refused;
// one ending at its contig's end, or on a contig the reference lacks, is not.
TEST(IntervalListTest, LoadBedWithinContigs) {
    std::vector<Contig> contigs(2);
    contigs[0].name = "chr1";
    contigs[0].length = 1000;
    contigs[1].name = "chr2";
    contigs[1].length = 500;
    runLoadCases(
        {
            {"a.bed", "chr1 900 1000\nchr2 0 500\n", true, "chr1:900-1000 chr2:0-500", ""},
            // A contig the reference lacks or a line of no base would select nothing there.
            {"z.bed", "chr1 900 1000\nchr2 0 500\nchrZ 0 9999\n", false, "",
             "Contig chrZ at line 3 of {path} is not in the reference"},
            {"e.bed", "chr1 900 1000\nchr2 7 7\n", false, "",
             "Empty interval at line 2 of {path} (contig chr2: start 7 equals end 7): it selects no base"},
            {"b.bed", "chr1 1 2\nchr2 400 501\n", false, "",
             "chromEnd 501 is past the end of contig chr2 (length 500) at line 2"},
            {"c.bed", "chr1 1001 1002\n", false, "", "chromEnd 1002 is past the end of contig chr1 (length 1000) at line 1"},
            {"d.bed", "chr1 200 100\n", false, "", "chromStart > chromEnd at line 1"},
        },
        &contigs);
}

// Lines longer than any read buffer are read whole: the name is not cut and
// the columns after it are not taken for a new line.
TEST(IntervalListTest, LoadBedLongLines) {
    std::string name(3000, 'n');
    std::string text = "chr1\t1\t2\t" + name + "\t0\t+\nchr1\t5\t9\t" + name + "x\nchr1 7 8\n";
    TempDir dir;
    IntervalList list;
    ASSERT_TRUE(list.load(dir.write("long.bed", text).c_str()));
    ASSERT_EQ(1u, list.targets.size());
    ASSERT_EQ(3u, list.targets[0].size());
    EXPECT_EQ(name, list.targets[0][0].name);
    EXPECT_EQ(name + "x", list.targets[0][1].name);
    EXPECT_EQ(7u, list.targets[0][2].start);
    // An error after a long line names the right physical line.
    IntervalList bad;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bad.load(dir.write("long2.bed", text + "chr1 9 3\n").c_str()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("chromStart > chromEnd at line 4"));
}

// bedtools as the oracle for BED semantics: loading, padding (slop with a
// genome too large to clamp) and merging of touching or overlapping records.
TEST(IntervalListTest, BedPadAndMergeAgreeWithBedtools) {
    TempDir dir;
    std::mt19937 rng(5);
    const char* chroms[] = {"chr1", "chr2", "chrX"};
    std::string bed;
    for (int i = 0; i < 300; ++i) {
        uint32_t s = rng() % 5000, len = 1 + rng() % 120;
        bed += std::string(chroms[rng() % 3]) + "\t" + std::to_string(s) + "\t" + std::to_string(s + len) + "\n";
    }
    std::string path = dir.write("r.bed", bed);
    std::string genome = dir.write("g.txt", "chr1\t100000000\nchr2\t100000000\nchrX\t100000000\n");
    for (int pad : {0, 7, 40}) {
        IntervalList list;
        ASSERT_TRUE(list.load(path.c_str()));
        EXPECT_EQ(300u, list.targetCount);
        list.pad(pad);
        list.sortAndMerge();
        std::string ours;
        std::map<std::string, std::string> byContig;  // bedtools sorts contigs by name
        for (size_t c = 0; c < list.targets.size(); ++c)
            for (const auto& t : list.targets[c])
                byContig[t.contig] += std::string(t.contig) + "\t" + std::to_string(t.start) + "\t" +
                                      std::to_string(t.end) + "\n";
        for (const auto& kv : byContig) ours += kv.second;
        std::string oracle = testutil::runOutput("bedtools slop -b " + std::to_string(pad) + " -i '" + path + "' -g '" + genome +
                                        "' | bedtools sort | bedtools merge");
        ASSERT_FALSE(oracle.empty());
        EXPECT_EQ(oracle, ours) << "padding " << pad;
    }
}

TEST(IntervalListTest, LoadBedStopsAfterTenErrors) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "chr1 x 5\n";
    TempDir dir;
    IntervalList list;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.load(dir.write("bad.bed", text).c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t p = err.find("Invalid chromStart"); p != std::string::npos; p = err.find("Invalid chromStart", p + 1)) ++n;
    EXPECT_EQ(10u, n);
}

TEST(IntervalListTest, LoadPicard) {
    runLoadCases({
        // past its own header's length: refused at load, naming the file
        {"a.interval_list", "@SQ\tSN:chr1\tLN:1000\n@HD\tVN:1.0\n@SQ\tSN:chr2\tLN:50\nchr1\t1\t1\t+\tt\nchr2\t10\t60\t-\tu\n",
         false, "", "End 60 is past the end of contig chr2 (length 50) at line 5 of {path}\n"},
        {"a2.interval_list", "@HD\tVN:1.0\n@SQ\tSN:chr2\tLN:50\nchr2\t10\t50\t-\tu\n", true, "chr2:9-50/u/-", ""},
        {"b.interval_list", "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:1000\nchr1\t0\t10\t+\tt\n", false, "", "Invalid interval [0,10] at line 3"},
        {"c.interval_list", "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:1000\nchr1\t1\t10\t*\tt\n", false, "", "Invalid strand flag * at line 3"},
        {"d.interval_list", "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:1000\nchr9\t1\t10\t+\tt\n", false, "", "Cannot find contig chr9 at line 3"},
        {"e.interval_list", "@HD\tVN:1.0\n@SQ\tLN:1000\n", false, "", "Missing SN in @SQ header at line 2"},
        {"f.interval_list", "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:1000\nchr1\t1\t10\t+\tt\n\n", false, "",
         "5 tab separated columns expected, got 1 at line 4"},
        {"g.interval_list", "@HD\tVN:1.0\n@SQ\tLN:1000\tSN:chrZ\nchrZ\t1\t10\t+\tt\n", true, "chrZ:0-10/t", ""},
        {"h.interval_list", "@SQ\tSN:chr1\tLN:1000\nchr1\t1\t10\t+\tt\n", false, "", "Invalid chromStart value SN:chr1"},
        // A repeated @SQ must agree with the first.
        {"i.interval_list", "@HD\tVN:1.0\n@SQ\tSN:c\tLN:5\n@SQ\tSN:c\tLN:5\n@SQ\tSN:c\tLN:6\nc\t1\t2\t+\tt\n", false, "",
         "Inconsistent LN in @SQ header at line 4"},
    });
}

TEST(IntervalListTest, LoadPicardLongHeaderLine) {
    std::string text = "@HD\tVN:1.0\n@PG\tID:x\tCL:" + std::string(3000, 'y') + "\n@SQ\tSN:c\tLN:10\nc\t1\t2\t+\tn\n";
    runLoadCases({{"long.interval_list", text.c_str(), true, "c:0-2/n", ""}});
}

TEST(IntervalListTest, LoadVcf) {
    const char* head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string a = std::string(head) + "chr1\t100\t.\tACG\tA\t.\t.\t.\nchr1\t200\t.\tA\tT\t.\t.\tSVEND=150;END=220\nchr2\t5\t.\tA\tT\n" +
                    "chr2\t1\t.\tA\tT\t.\t.\tEND=4294967297\n";
    // An END before POS, or one on the partner contig of a breakend (CHR2),
    // spans nothing: the record keeps its REF span, as every VCF reader has it.
    std::string b = std::string(head) + "chr1\t100\t.\tA\tT\t.\t.\tEND=99\n";
    std::string tra = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=10000>\n##contig=<ID=chr2,length=10000>\n"
                      "##contig=<ID=chr3,length=10000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                      "chr2\t5000\t.\tN\t<TRA>\t.\t.\tSVTYPE=TRA;CHR2=chr1;END=1000\n"
                      "chr2\t6000\t.\tN\t<TRA>\t.\t.\tSVTYPE=TRA;CHR2=chr3;END=9001\n"
                      "chr2\t7000\t.\tN\t<DEL>\t.\t.\tSVTYPE=DEL;CHR2=chr2;END=7100\n";
    std::string c = std::string(head) + "chr1\t100\t.\tA\tT\t.\t.\t.\n\n";
    std::string d = "##fileformat=VCFv4.2\n##contig=<ID=c,length=5>\n##contig=<ID=c,length=6>\n#CHROM\n";
    std::string e = "##fileformat=VCFv4.2\n##contig=<length=5>\n#CHROM\n";
    std::string f = std::string(head) + "chr1\t0\t.\tA\tT\n";
    std::string g = std::string(head) + "chr1\tx5\t.\tA\tT\n";
    // A contig line without a length leaves the known length; a later length
    // fills in an unknown one, and either must agree with what follows.
    std::string h = "##fileformat=VCFv4.2\n##contig=<ID=c,length=5>\n##contig=<ID=c>\n##contig=<ID=c,length=6>\n#CHROM\n";
    std::string i = "##fileformat=VCFv4.2\n##contig=<ID=c>\n##contig=<ID=c,length=5>\n##contig=<ID=c,length=6>\n#CHROM\n";
    std::string j = "##fileformat=VCFv4.2\n##contig=<ID=c>\n##contig=<ID=c,length=5>\n##contig=<ID=c>\n#CHROM\nc\t1\t.\tA\tT\n";
    // The missing value and a bare flag leave the REF span; a malformed END is
    // refused naming its value.
    std::string k = std::string(head) + "chr1\t100\t.\tACG\tA\t.\t.\tEND=.\nchr1\t200\t.\tA\tT\t.\t.\tDP=1;END\n";
    std::string l = std::string(head) + "chr1\t100\t.\tA\tT\t.\t.\tEND=12x\n";
    runLoadCases({
        {"a.vcf", a.c_str(), true, "chr1:99-102 chr1:199-220 chr2:4-5 chr2:0-4294967295", ""},
        {"b.vcf", b.c_str(), true, "chr1:99-100", ""},
        {"tra.vcf", tra.c_str(), true, "chr2:4999-5000 chr2:5999-6000 chr2:6999-7100", ""},
        {"c.vcf", c.c_str(), false, "", "Too few columns at line 5"},
        {"d.vcf", d.c_str(), false, "", "Inconsistent length in contig header at line 3"},
        {"e.vcf", e.c_str(), false, "", "Missing ID in contig header at line 2"},
        // POS 0 would wrap the start to the top of the contig.
        {"f.vcf", f.c_str(), false, "", "Invalid POS value 0 at line 4"},
        {"g.vcf", g.c_str(), false, "", "Invalid POS value x5 at line 4"},
        {"h.vcf", h.c_str(), false, "", "Inconsistent length in contig header at line 4"},
        {"i.vcf", i.c_str(), false, "", "Inconsistent length in contig header at line 4"},
        {"j.vcf", j.c_str(), true, "c:0-1", ""},
        {"k.vcf", k.c_str(), true, "chr1:99-102 chr1:199-200", ""},
        {"l.vcf", l.c_str(), false, "", "Invalid END value 12x at line 4"},
    });
}

TEST(IntervalListTest, LoadPlainAndDetection) {
    runLoadCases({
        {"a.list", "# comment\nchr1:1-10 note\n\nchr2\n", true, "chr1:0-10 chr2:0-4294967295", ""},
        {"b.list", "chr1:0-10\n", false, "", "Failed to parse interval string chr1:0-10 at line 1"},
        // no interval at all would restrict nothing, silently
        {"c.list", "# only comments\n\n", false, "", "No interval in file "},
        // chrom and a number: a BED line without its end, not a comment
        {"d.bed", "chr1\t100\nchr2\t5\t50\n", false, "", "Too few columns at line 1: a BED line needs chrom, start and end"},
        {"e.list", "chr1:1-10\nchr2 7\n", false, "", "Too few columns at line 2"},
        {"f.bed", "chr1\t100\t200\nchr2\t5\n", false, "", "Failed to parse line 2"},
        // in a BED file, a line whose splitting stops at a blank-led or empty column
        {"g.bed", "chr1\t1\t5\nchr1\t 100\t200\n", false, "",
         "Failed to parse line 2 of {path}: a column is empty or begins with a blank"},
        {"h.bed", "chr1\t1\t5\nchr1\t\t100\t200\n", false, "", "a column is empty or begins with a blank"},
        // a tab-separated comment after an interval string stays a comment
        {"i.list", "chr1:1-10\t\tnote\tmore\n", true, "chr1:0-10", ""},
        // a first line with a blank before a column is a BED line refused,
        // never a list of whole contigs
        {"j.bed", "chr1\t 1000\t2500\nchr1\t1\t5\n", false, "",
         "Failed to parse line 1 of {path}: a column is empty or begins with a blank"},
        {"k.bed", "chr1\t\t1000\t2500\n", false, "", "a column is empty or begins with a blank"},
        {"l.bed", "chr1\t1000\t 2500\n", false, "", "a column is empty or begins with a blank"},
    });
}

TEST(IntervalListTest, LoadKindsAndGzip) {
    TempDir dir;
    std::string gz = dir.write("x.bed", "chr1\t5\t9\tn\n") + ".gz";
    ASSERT_EQ(0, std::system(("bgzip '" + dir.path() + "/x.bed'").c_str()));
    IntervalList list;
    ASSERT_TRUE(list.load(gz.c_str()));
    EXPECT_EQ("chr1:5-9/n", dump(list));
    EXPECT_EQ(IntervalList::KIND_BED, list.kinds);
    EXPECT_EQ(1u, list.targetCount);
    std::map<std::string, std::vector<IntervalList::Target>> targets;
    EXPECT_TRUE(list.getTargetMap(targets));
    ASSERT_TRUE(list.load(dir.write("p.list", "chr2:1-2\n").c_str()));
    EXPECT_EQ(IntervalList::KIND_BED | IntervalList::KIND_PLAIN, list.kinds);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.load((dir.path() + "/none.bed").c_str()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Failed to open file"));
    // A binary file is refused, not read as intervals.
    std::string bin = dir.write("bin.bed", std::string("chr1\t1\t2\n\0\x01\x02\n", 13));
    IntervalList binary;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(binary.load(bin.c_str()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("NUL byte"));
}

}  // namespace
