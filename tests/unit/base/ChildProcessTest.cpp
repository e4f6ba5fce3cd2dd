// Running a user's command text with run-supplied values as positional
// parameters: the values arrive intact and never run as shell text; exit
// statuses, signals and redirections come back as they happened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../../support/TestUtil.h"
#include "base/ChildProcess.h"

namespace {

TEST(ChildProcess, ValuesArriveIntactAndNeverRun) {
    testutil::TempDir dir;
    const std::string marker = dir.file("ran");
    const std::string out = dir.file("out");
    const std::string value = "a b;touch " + marker + " $(touch " + marker + ") `touch " + marker + "` \"'";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const ChildStatus st = runShellCommand("printf '%s|%s'", {value, "second"}, -1, fd, -1);
    close(fd);
    EXPECT_TRUE(st.succeeded()) << st.describe();
    EXPECT_EQ(testutil::readFile(out), value + "|second");
    struct stat s;
    EXPECT_NE(stat(marker.c_str(), &s), 0);
}

TEST(ChildProcess, StatusesAsTheyHappened) {
    const struct {
        const char* command;
        bool ok;
        const char* described;
    } cases[] = {
        {"true", true, "exit status 0"},
        {"exit 3", false, "exit status 3"},
        {"kill -9 $$", false, "killed by signal 9"},
        {"/no/such/program", false, "exit status 127"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const ChildStatus st = runShellCommand(c.command, {}, -1, -1, -1);
        EXPECT_EQ(st.succeeded(), c.ok);
        EXPECT_EQ(st.describe(), c.described);
    }
}

TEST(ChildProcess, StandardInputFromTheGivenDescriptor) {
    testutil::TempDir dir;
    const std::string in = dir.write("in", "ACGT\n");
    const std::string out = dir.file("out");
    const int ifd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(ifd, 0);
    ASSERT_GE(ofd, 0);
    EXPECT_TRUE(runShellCommand("tr ACGT TGCA", {}, ifd, ofd, -1).succeeded());
    close(ifd);
    close(ofd);
    EXPECT_EQ(testutil::readFile(out), "TGCA\n");
}

}  // namespace
