// Text outputs of algos: a write that failed before the close (a full disk)
// is an error naming the algo and the file, never a silently short table.
#include "algo/algo/TextOutput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../../support/TestUtil.h"
#include "base/Exception.h"

namespace {

// Gives the message of a RuntimeError, or an empty string if f returns normally, which the
// searches for the expected text then reject.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "";
}

// Opening /dev/full succeeds and writing to it fails with "No space left on device". As stdio
// buffers, a short text meets that error only when it is flushed, while 65536 bytes meet it during
// the write.
TEST(TextOutput, FailedWritesAreReportedAtTheClose) {
    QV_NEED(access("/dev/full", W_OK) == 0, "/dev/full");
    const std::string big(1 << 16, 'x');  // more than the stream buffer
    struct Case {
        const char* what;
        // The stream is passed by reference so that the call can set the caller's pointer to null,
        // which is checked below even though the call threw.
        std::function<void(FILE*&)> run;
    } cases[] = {
        {"written whole", [&](FILE*& f) { writeTextOutput(f, big, "Algo", "/dev/full"); }},
        {"buffered text at the close", [&](FILE*& f) {
             fputs("a short table\n", f);
             closeTextOutput(f, "Algo", "/dev/full");
         }},
        {"an earlier failed write", [&](FILE*& f) {
             // The result of fwrite is ignored, so only closeTextOutput can still report the loss.
             fwrite(big.data(), 1, big.size(), f);
             closeTextOutput(f, "Algo", "/dev/full");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* f = fopen("/dev/full", "w");
        ASSERT_NE(f, nullptr);
        const std::string err = errorOf([&] { c.run(f); });
        EXPECT_EQ(f, nullptr);
        EXPECT_NE(err.find("Algo: Failed to close file /dev/full: No space left on device"), std::string::npos) << err;
    }
}

TEST(TextOutput, WithoutAlgoNameTheMessageHasNoPrefix) {
    QV_NEED(access("/dev/full", W_OK) == 0, "/dev/full");
    FILE* f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    const std::string err = errorOf([&] { writeTextOutput(f, "a short table\n", "", "/dev/full"); });
    EXPECT_EQ(f, nullptr);
    // rfind from position 0 matches only at the start, so this proves that nothing stands before
    // "Error:".
    EXPECT_EQ(err.rfind("Error: Failed to close file /dev/full: No space left on device", 0), 0u) << err;
}

TEST(TextOutput, WritesAndCloses) {
    testutil::TempDir d;
    const std::string path = d.file("t.txt");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("head\n", f);
    // The text goes after what the stream already holds, and the file can be read back at once
    // because the call has closed it.
    writeTextOutput(f, "row\n", "Algo", path);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(testutil::readFile(path), "head\nrow\n");
}

}  // namespace
