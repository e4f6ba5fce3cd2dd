// ar reader against archives made by the system's `ar` tool, plus hand-made
// headers for the corner cases the tool never writes.
#include "readdata/io/ArArchive.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../../support/TestUtil.h"

namespace {

using testutil::readFile;
using testutil::writeFile;

class ArArchiveTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }

    // A fresh directory for each test, as the framework builds a new fixture object every time.
    testutil::TempDir dir_{"ar_test"};
};

// Each byte depends on its offset, so data read from the wrong place does not compare equal. As 7
// is odd, the pattern runs through all 256 values before it repeats.
std::string content(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7);
    return s;
}

// Reads up to step bytes at a time until arRead gives 0. A negative result is recorded as a
// failure and also ends the loop, so a broken reader cannot hang the test.
std::string readMember(ArArchive* ar, ArMember* m, size_t step) {
    std::string got;
    std::vector<char> buf(step);
    for (;;) {
        ssize_t r = arRead(ar, m, buf.data(), buf.size());
        EXPECT_GE(r, 0);
        if (r <= 0) break;
        got.append(buf.data(), size_t(r));
    }
    return got;
}

// A 60-byte member header as GNU ar writes it.
std::string header(const std::string& name, const std::string& size, const char* end = "`\n") {
    // The field widths 16 + 12 + 6 + 6 + 8 + 10 + 2 add up to 60, and the last byte is for the
    // terminating zero. Name, size and end mark are also cut to their widths, so a long argument
    // cannot shift the fields behind it.
    char h[61];
    snprintf(h, sizeof h, "%-16.16s%-12s%-6s%-6s%-8s%-10.10s%.2s", name.c_str(), "0", "0", "0",
             "644", size.c_str(), end);
    return std::string(h, 60);
}

TEST_F(ArArchiveTest, ReadsMembersMadeByArIncludingLongNamesAndOddSizes) {
    // Odd sizes exercise the padding byte; the long names go through the "//"
    // table. The first name is 15 characters, the longest GNU ar keeps inline.
    const std::vector<std::pair<std::string, size_t>> members = {
        {"abcdefghijklmno", 0},         {"odd", 1},     {"a_much_longer_member_name.json", 1001},
        {"dnamodel", 4096},              {"x", 3},       {"another_long_name_for_table", 70000},
        {"dnamodel_v2", 17},
    };
    // Changing into the directory first makes ar store bare names without a path.
    std::string cmd = "cd '" + dir_.path() + "' && ar rc arch.a";
    for (size_t i = 0; i < members.size(); ++i) {
        // A different seed per member makes a mix-up between members visible.
        writeFile(path(members[i].first), content(members[i].second, char('a' + i)));
        cmd += " " + members[i].first;
    }
    ASSERT_EQ(system(cmd.c_str()), 0);

    // Reads byte by byte, in pieces that do not divide the sizes evenly, and with a buffer that
    // only the 70000-byte member exceeds.
    for (size_t step : {size_t(1), size_t(7), size_t(65536)}) {
        ArArchive* ar = arOpen(path("arch.a").c_str(), "r");
        ASSERT_NE(ar, nullptr);
        for (size_t i = 0; i < members.size(); ++i) {
            ArMember m;
            ASSERT_EQ(arNext(ar, &m), 0);
            ASSERT_NE(m.name, nullptr);
            // The name is built from pointer and length, so the test does not rely on a
            // terminating zero.
            EXPECT_EQ(std::string(m.name, m.name_len), members[i].first);
            EXPECT_EQ(m.size, members[i].second);
            EXPECT_GE(m.mtime, 0);
            // Read the even members fully, skip the odd ones unread.
            if (i % 2 == 0 || step == 1) {
                EXPECT_EQ(readMember(ar, &m, step), content(members[i].second, char('a' + i)))
                    << members[i].first;
            }
        }
        ArMember end;
        // The end of the archive is a success with a null name, which keeps it apart from an
        // error.
        ASSERT_EQ(arNext(ar, &end), 0);
        EXPECT_EQ(end.name, nullptr);
        EXPECT_EQ(arClose(ar), 0);
    }
}

TEST_F(ArArchiveTest, SixteenCharacterNameWithoutTerminator) {
    // The name fills its whole field and leaves no room for the closing slash. Two bytes of data
    // need no padding.
    writeFile(path("h.a"), "!<arch>\n" + header("exactly16charsxy", "2") + "hi");
    ArArchive* ar = arOpen(path("h.a").c_str(), "r");
    ASSERT_NE(ar, nullptr);
    ArMember m;
    ASSERT_EQ(arNext(ar, &m), 0);
    EXPECT_EQ(m.name_len, 16u);
    EXPECT_EQ(std::string(m.name, m.name_len), "exactly16charsxy");
    EXPECT_EQ(readMember(ar, &m, 100), "hi");
    arClose(ar);
}

TEST_F(ArArchiveTest, SkipsSymbolTable) {
    // The member "/" with its four bytes must not be returned: the first arNext already gives m,
    // with the slash removed from its name. The line feed after z is padding for the odd size.
    writeFile(path("s.a"), "!<arch>\n" + header("/", "4") + std::string(4, '\0') + header("m/", "1") + "z\n");
    ArArchive* ar = arOpen(path("s.a").c_str(), "r");
    ASSERT_NE(ar, nullptr);
    ArMember m;
    ASSERT_EQ(arNext(ar, &m), 0);
    EXPECT_EQ(std::string(m.name, m.name_len), "m");
    EXPECT_EQ(readMember(ar, &m, 100), "z");
    arClose(ar);
}

TEST_F(ArArchiveTest, FormatErrorsAreStickyEinval) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Every archive starts with a good one-byte member, so opening and the first arNext succeed
    // and the fault is met in the middle. 2147483648 is one more than a signed 32-bit integer
    // holds.
    const std::vector<Case> cases = {
        {"second header lacks end marker",
         "!<arch>\n" + header("a/", "1") + "x\n" + header("b/", "1", "XX") + "y\n"},
        {"size not decimal", "!<arch>\n" + header("a/", "1") + "x\n" + header("b/", "1x") + "y\n"},
        {"size too large", "!<arch>\n" + header("a/", "1") + "x\n" + header("b/", "2147483648")},
        {"long name without table", "!<arch>\n" + header("a/", "1") + "x\n" + header("/0", "1") + "y\n"},
        {"long name not ended by slash",
         "!<arch>\n" + header("a/", "1") + "x\n" + header("//", "6") + "abcde\n" + header("/0", "1") + "y\n"},
        {"header cut short", "!<arch>\n" + header("a/", "1") + "x\n" + header("b/", "1").substr(0, 30)},
    };
    for (const Case& c : cases) {
        writeFile(path("bad.a"), c.bytes);
        ArArchive* ar = arOpen(path("bad.a").c_str(), "r");
        ASSERT_NE(ar, nullptr) << c.what;
        ArMember m;
        ASSERT_EQ(arNext(ar, &m), 0) << c.what;
        EXPECT_EQ(std::string(m.name, m.name_len), "a");
        // Cleared first, so that an old EINVAL cannot pass for the one expected now.
        errno = 0;
        EXPECT_EQ(arNext(ar, &m), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        char b;
        // After a format error the reader stays failed: reading the member and asking for the next
        // one both give -1.
        EXPECT_EQ(arRead(ar, &m, &b, 1), -1) << c.what;
        EXPECT_EQ(arNext(ar, &m), -1) << c.what;
        arClose(ar);
    }
}

TEST_F(ArArchiveTest, OpenChecksModeAndMagic) {
    // Seven of the eight magic bytes are right here; the other file ends after four. Both count as
    // a wrong format, whereas a missing file keeps the system's own ENOENT.
    writeFile(path("notar"), "!<arch>X");
    writeFile(path("short"), "!<ar");
    errno = 0;
    EXPECT_EQ(arOpen(path("notar").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(arOpen(path("short").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(arOpen(path("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Modes are compared whole, so even "rb" is refused; the tests here open with "r" and "w".
    for (const char* mode : {"rb", "", "a", "r+"}) {
        errno = 0;
        EXPECT_EQ(arOpen(path("notar").c_str(), mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
}

TEST_F(ArArchiveTest, WriterWritesMagicAndRefusesMembers) {
    ArArchive* ar = arOpen(path("w.a").c_str(), "w");
    ASSERT_NE(ar, nullptr);
    ArMember m;
    errno = 0;
    EXPECT_EQ(arNext(ar, &m), -1);
    EXPECT_EQ(errno, EINVAL);
    // The writer takes no members, but the refusals do not spoil it: closing still succeeds.
    EXPECT_EQ(arWrite(ar, &m, "x"), -1);
    EXPECT_EQ(arClose(ar), 0);
    // Checked after arClose, when everything written has reached the file: the eight magic bytes
    // and nothing from the refused calls.
    EXPECT_EQ(readFile(path("w.a")), "!<arch>\n");
    // The empty archive is one `ar` itself accepts.
    EXPECT_EQ(system(("ar t '" + path("w.a") + "' >/dev/null").c_str()), 0);
}

}  // namespace
