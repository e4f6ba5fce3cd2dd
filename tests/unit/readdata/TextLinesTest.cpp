// The one text-line reader: gzip or plain alike (gzip writes the compressed
// form), '\r' kept for the reader's own rule, a cut last line told apart,
// a line past the bound and a folder refused naming the file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "readdata/io/TextLines.h"
#include "../../support/TestUtil.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

std::vector<std::string> linesOf(const std::string& path, bool* lastEnded = nullptr) {
    TextLineReader in(path);
    std::vector<std::string> out;
    for (std::string_view line; in.next(&line);) out.emplace_back(line);
    if (lastEnded) *lastEnded = in.lineEnded();
    return out;
}

TEST(TextLinesTest, PlainAndGzipReadAlike) {
    TempDir dir;
    const std::string plain = dir.path() + "/names.txt";
    writeFile(plain, "r1\nr2\r\n\nr3");
    ASSERT_EQ(system(("gzip -c " + plain + " > " + dir.path() + "/names.gz").c_str()), 0);
    // The name says nothing: content decides.
    ASSERT_EQ(system(("gzip -c " + plain + " > " + dir.path() + "/names.list").c_str()), 0);
    const std::vector<std::string> want = {"r1", "r2\r", "", "r3"};
    for (const std::string& p : {plain, dir.path() + "/names.gz", dir.path() + "/names.list"}) {
        bool ended = true;
        EXPECT_EQ(linesOf(p, &ended), want) << p;
        EXPECT_FALSE(ended) << p;
    }
}

TEST(TextLinesTest, RefusalsNameTheFile) {
    TempDir dir;
    EXPECT_EQ(TextLineReader::open(dir.path()), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(TextLineReader::open(dir.path() + "/missing"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    try {
        TextLineReader in(dir.path() + "/missing");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(dir.path() + "/missing"), std::string::npos) << e.what();
    }
    const std::string huge = dir.path() + "/huge.txt";
    writeFile(huge, "ok\n" + std::string(IOHandle::kTextLineLimit + 10, 'A') + "\n");
    TextLineReader in(huge);
    std::string_view line;
    ASSERT_TRUE(in.next(&line));
    try {
        in.next(&line);
        FAIL();
    } catch (const RuntimeError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(huge), std::string::npos) << msg;
        EXPECT_NE(msg.find("line 2"), std::string::npos) << msg;
    }
}

TEST(TextLinesTest, ReadAllIsBounded) {
    TempDir dir;
    const std::string p = dir.path() + "/params.json";
    writeFile(p, "{\"a\": 1}\n");
    EXPECT_EQ(TextLineReader::readAll(p, 100), "{\"a\": 1}\n");
    EXPECT_THROW(TextLineReader::readAll(p, 4), RuntimeError);
}

}  // namespace

TEST(TextLinesTest, RowKeysRefuseAKeyGivenAgainNamingBothLines) {
    RowKeys keys("sample row");
    EXPECT_EQ(keys.repeat("table file t.tsv", 2, "sample A"), "");
    EXPECT_EQ(keys.repeat("table file t.tsv", 3, "sample B"), "");
    EXPECT_EQ(keys.repeat("table file t.tsv", 7, "sample A"),
              "table file t.tsv line 7: a second sample row for sample A (the first is at line 2)");
    // The first line stays the one named, however often the key comes back.
    EXPECT_EQ(keys.repeat("table file t.tsv", 9, "sample A"),
              "table file t.tsv line 9: a second sample row for sample A (the first is at line 2)");
    // With no file named, for a caller that names it before.
    EXPECT_EQ(keys.repeat("", 10, "sample B"), "line 10: a second sample row for sample B (the first is at line 3)");
}
