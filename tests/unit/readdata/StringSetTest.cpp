// Name sets: the in-memory set, text lists, and LMDB files checked with
// mdb_stat and mdb_dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "base/Exception.h"
#include "readdata/filters/StringSet.h"

namespace {

// Exercises two name sets with a similar interface: StringHashSet in memory and StringMdbSet in an
// LMDB file. Both skip empty names and load text lists. The LMDB tests write in one object, close
// it, and read back through a second one and through the LMDB command line tools, whose dump is
// parsed by dumpedKeys. Names that cannot be stored and a database that cannot be opened must be
// reported on stderr.
bool haveMdbTools() { return testutil::haveTool("mdb_stat") && testutil::haveTool("mdb_dump"); }

// The index at the end makes each name unique, while the middle number keeps them from arriving in
// sorted order. The product stays within an int up to about n = 271,000.
std::vector<std::string> names(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("read:" + std::to_string(i * 7919 % 100003) + ":" + std::to_string(i));
    return v;
}

// The keys mdb_dump prints (printable form: one leading blank per line, keys
// and empty values alternate).
std::vector<std::string> dumpedKeys(const std::string& path) {
    const std::string out = testutil::runOutput("mdb_dump -n -p '" + path + "' 2>&1");
    std::vector<std::string> keys;
    bool inData = false, isKey = true;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        // A last line without a newline runs to the end of the text; at then becomes size + 1,
        // which ends the loop.
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(at, nl - at);
        at = nl + 1;
        if (line == "HEADER=END") {
            inData = true;
            continue;
        }
        if (line == "DATA=END") break;
        if (!inData) continue;
        // Keys and values take turns on the data lines, so the flag flips on each one and the
        // values are passed over. substr(1) removes the leading blank.
        if (isKey) keys.push_back(line.substr(1));
        isKey = !isKey;
    }
    return keys;
}

}  // namespace

TEST(StringHashSet, AddsLooksUpAndSkipsEmptyNames) {
    StringHashSet s;
    EXPECT_FALSE(s.contains("a"));
    for (const std::string& n : names(30000)) EXPECT_TRUE(s.add(n.c_str()));
    // Adding a known or an empty name succeeds but does not count, so the size stays at 30000 here
    // and reaches 30002 with the two names added at the end.
    EXPECT_TRUE(s.add("read:0:0"));  // again
    EXPECT_TRUE(s.add(""));
    EXPECT_EQ(s.size(), 30000u);
    for (const std::string& n : names(30000)) EXPECT_TRUE(s.contains(n.c_str())) << n;
    EXPECT_FALSE(s.contains(""));
    EXPECT_FALSE(s.contains("read:0"));
    // Longer than a chunk: a block of its own, the chunk in use stays usable.
    const std::string huge(size_t(1) << 21, 'x');
    EXPECT_TRUE(s.add(huge.c_str()));
    EXPECT_TRUE(s.add("after"));
    EXPECT_TRUE(s.contains(huge.c_str()));
    EXPECT_TRUE(s.contains("after"));
    EXPECT_EQ(s.size(), 30002u);
}

// Blanks, tabs and carriage returns are trimmed from both ends, but the blank inside "r 5" stays.
// Empty lines and lines starting with # are skipped, and the last name counts even without a
// newline, which leaves five.
TEST(StringHashSet, LoadsTrimmedNamesFromAList) {
    testutil::TempDir dir("qv_names");
    const std::string list = dir.write("names.txt", "# a comment\n  r1  \n\nr2\r\n\t r3\n#r4\n   \nr 5\nlast");
    StringHashSet s;
    ASSERT_TRUE(s.load(list.c_str()));
    EXPECT_EQ(s.size(), 5u);
    for (const char* n : {"r1", "r2", "r3", "r 5", "last"}) EXPECT_TRUE(s.contains(n)) << n;
    for (const char* n : {"", "#r4", "# a comment", "  r1  "}) EXPECT_FALSE(s.contains(n)) << n;
    // Cleared first so that ENOENT can come only from the failed load.
    errno = 0;
    EXPECT_FALSE(s.load(dir.file("missing.txt").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

TEST(StringMdbSet, WritesGrowsAndReadsBack) {
    testutil::TempDir dir("qv_mdb");
    const std::string path = dir.file("dups.db");
    const std::vector<std::string> all = names(6000);
    {
        // A map far too small: it doubles as names arrive and none is lost.
        StringMdbSet w(path, "w", 32768);
        const uint64_t first = w.mapSize();
        std::vector<std::string> half(all.begin(), all.begin() + 3000);
        EXPECT_TRUE(w.addAll(half));
        for (size_t i = 3000; i < all.size(); ++i) EXPECT_TRUE(w.add(all[i].c_str()));
        EXPECT_TRUE(w.add(""));
        EXPECT_GT(w.mapSize(), first);
        EXPECT_EQ(w.size(), all.size());
        // remove and lookup return 0 for success and something else for an absent name, the
        // reverse of the bool from add and contains. The name removed here is added again, so the
        // file still holds all of them when it is read back.
        EXPECT_EQ(w.remove(all[0].c_str()), 0);
        EXPECT_EQ(w.remove(all[0].c_str()), -1);
        EXPECT_EQ(w.remove(""), -1);
        EXPECT_NE(w.lookup(all[0].c_str()), 0);
        EXPECT_TRUE(w.add(all[0].c_str()));
        EXPECT_EQ(w.lookup(all[0].c_str()), 0);
    }
    // The writer has been closed by the end of its block, so this reads what reached the file.
    // LMDB also forbids opening the same file twice at once in one process.
    StringMdbSet r(path, "r", 10485760);
    EXPECT_EQ(r.size(), all.size());
    for (const std::string& n : all) EXPECT_TRUE(r.contains(n.c_str())) << n;
    EXPECT_FALSE(r.contains("read:"));
    EXPECT_FALSE(r.contains(""));

    QV_NEED(haveMdbTools(), "mdb_stat and mdb_dump");
    EXPECT_NE(testutil::runOutput("mdb_stat -n '" + path + "'").find("  Entries: " + std::to_string(all.size()) + "\n"),
              std::string::npos);
    std::vector<std::string> keys = dumpedKeys(path);
    std::vector<std::string> want = all;
    // LMDB keeps keys in byte order and std::string compares bytes as unsigned, so the sorted
    // names must equal the dump entry for entry.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
}

TEST(StringMdbSet, ReportsNamesItCannotStore) {
    testutil::TempDir dir("qv_mdb");
    StringMdbSet w(dir.file("w.db"), "w", 10485760);
    const std::string tooLong(600, 'n');  // beyond LMDB's key size
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w.add(tooLong.c_str()));
    // The bad name stands in the middle on purpose: the call reports failure, yet y after it must
    // be stored as well as x.
    EXPECT_FALSE(w.addAll({"x", tooLong, "y"}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA): "), std::string::npos) << err;
    // The names that could be stored are.
    EXPECT_EQ(w.size(), 2u);
    EXPECT_TRUE(w.contains("x"));
    EXPECT_TRUE(w.contains("y"));
}

TEST(StringMdbSet, LoadsAListAndReportsAMissingDatabase) {
    testutil::TempDir dir("qv_mdb");
    const std::string list = dir.write("names.txt", "a\n b \n\n#c\n");
    {
        StringMdbSet w(dir.file("l.db"), "w", 10485760);
        EXPECT_TRUE(w.load(list.c_str()));
        EXPECT_EQ(w.size(), 2u);
    }
    testing::internal::CaptureStderr();
    // Mode "r" does not create a file, so the constructor must throw. The exception carries only a
    // general text, and the failed call with its reason goes to stderr.
    try {
        StringMdbSet missing(dir.file("none.db"), "r", 10485760);
        ADD_FAILURE() << "opened a missing database";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "mdb failed");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the file name and the colon are matched, so the line number that follows may change.
    EXPECT_NE(err.find("StringSet.cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find(": mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): No "
                       "such file or directory\n"),
              std::string::npos)
        << err;
}
