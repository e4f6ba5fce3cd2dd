// Running a user's command text with run-supplied values as positional
// parameters: the values arrive intact and never run as shell text; exit
// statuses, signals and redirections come back as they happened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "../../support/TestUtil.h"
#include "base/ChildProcess.h"

namespace {

TEST(ChildProcess, ValuesArriveIntactAndNeverRun) {
    testutil::TempDir dir;
    const std::string marker = dir.file("ran");
    const std::string out = dir.file("out");
    // Holds a separator, both forms of command substitution and both kinds of quotes. If the shell
    // parsed the value as command text, a touch would create the marker.
    const std::string value = "a b;touch " + marker + " $(touch " + marker + ") `touch " + marker + "` \"'";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The text names no "$1", yet printf receives both values: they follow the last word of the
    // command as its arguments. That is also why the later commands end in the name of a function.
    const ChildStatus st = runShellCommand("printf '%s|%s'", {value, "second"}, -1, fd, -1);
    close(fd);
    EXPECT_TRUE(st.succeeded()) << st.describe();
    EXPECT_EQ(testutil::readFile(out), value + "|second");
    struct stat s;
    EXPECT_NE(stat(marker.c_str(), &s), 0);
}

TEST(ChildProcess, StatusesAsTheyHappened) {
    // $$ is the shell's own pid, so kill -9 ends the shell itself and must show as a signal, not
    // as an exit status. 127 is the shell's status for a command it can't find, so a missing
    // program looks like an ordinary failed exit.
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

// Whether the process pid is gone (or a zombie nobody reaped yet), waiting
// up to two seconds.
bool endsSoon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        const std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
        // The second field of /proc/<pid>/stat is the program name in parentheses, which may
        // itself contain ")". The state letter therefore follows the last one.
        const size_t close = stat.rfind(')');
        // No text means the process is gone. The npos test must come first, because compare throws
        // for a position past the end.
        if (stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0)) return true;
        usleep(10 * 1000);
    }
    return false;
}

// Polls for up to five seconds and returns -1 if no pid appears. The shell creates the file before
// echo writes to it, so the number counts as complete once its newline is there.
pid_t readPid(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        const std::string text = testutil::readFile(path);
        if (!text.empty() && text.back() == '\n') return pid_t(std::stol(text));
        usleep(10 * 1000);
    }
    return -1;
}

TEST(ChildProcess, TheChildLeadsAGroupOfItsOwn) {
    testutil::TempDir dir;
    const std::string out = dir.file("out");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The outer shell expands $$, so ps reports on that shell and not on itself. The empty titles
    // after "=" drop the header line, leaving just two numbers for sscanf.
    ASSERT_TRUE(runShellCommand("ps -o pid= -o pgid= -p $$", {}, -1, fd, -1).succeeded());
    close(fd);
    long pid = 0, group = 0;
    ASSERT_EQ(2, sscanf(testutil::readFile(out).c_str(), "%ld %ld", &pid, &group)) << testutil::readFile(out);
    EXPECT_EQ(pid, group);
    EXPECT_NE(group, long(getpgrp()));
}

// In child processes: a stop ends the command and what it started; a driver
// killed outright takes its command with it.
TEST(ChildProcessDeathTest, ChildrenEndWithTheRun) {
    testutil::TempDir dir;
    const std::string inner = dir.file("inner"), shell = dir.file("shell");
    // The statement runs in a process of its own, so stopping and _exit don't touch the test
    // program. The exit code names the step that failed: 3 the command returned, 4 no pid was
    // written, 5 the process lived on. $! is the background sleep, so the stop has to reach past
    // the shell to its child.
    EXPECT_EXIT(
        {
            std::thread run([&] {
                runShellCommand("f() { sleep 60 & echo $! > \"$1\"; wait; }; f", {inner}, -1, -1, -1);
                _exit(3);  // never: a stopped child's thread waits for the end
            });
            run.detach();
            const pid_t p = readPid(inner);
            if (p < 0) _exit(4);
            stopChildProcesses();
            _exit(endsSoon(p) ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
    // exec keeps the pid that echo $$ wrote, so the file names the sleep itself. SIGKILL lets the
    // driver run no handler or destructor, so the command's end can't depend on cleanup there.
    EXPECT_EXIT(
        {
            std::thread run([&] { runShellCommand("f() { echo $$ > \"$1\"; exec sleep 60; }; f", {shell}, -1, -1, -1); });
            run.detach();
            if (readPid(shell) < 0) _exit(4);
            kill(getpid(), SIGKILL);
        },
        testing::KilledBySignal(SIGKILL), "");
    const pid_t p = readPid(shell);
    ASSERT_GT(p, 0);
    EXPECT_TRUE(endsSoon(p));
}

}  // namespace
