// Running a user's command text with run-supplied values as positional
// parameters: the values arrive intact and never run as shell text; exit
// statuses, signals and redirections come back as they happened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../support/TestUtil.h"
#include "base/proc/ChildProcess.h"
#include "../../../support/AddressLimit.h"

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
        {"sh -c 'kill -9 $$'; exit $?", false, "exit status 137 (a shell's status for a program killed by signal 9)"},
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

// Streams given on the descriptors they are bound to, or on the one the
// keeper's report pipe takes: output on 0 and input on 3 arrive where they
// belong. In a child process, whose descriptors 0 and 3 it may take.
TEST(ChildProcessDeathTest, StreamsOnTheLowDescriptors) {
    testutil::TempDir dir;
    const std::string in = dir.write("in", "ACGT\n");
    const std::string out = dir.file("out");
    EXPECT_EXIT(
        {
            close(0);
            close(3);
            if (open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) != 0) _exit(4);
            if (open(in.c_str(), O_RDONLY | O_CLOEXEC) != 3) _exit(5);
            _exit(runShellCommand("tr ACGT TGCA", {}, 3, 0, -1).succeeded() ? 0 : 6);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(testutil::readFile(out), "TGCA\n");
}

// Whether the process pid is gone (or a zombie nobody reaped yet), waiting
// up to ms milliseconds.
bool endsSoon(pid_t pid, int ms = 2000) {
    for (int i = 0; i < ms / 10; ++i) {
        const std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0)) return true;
        usleep(10 * 1000);
    }
    return false;
}

pid_t readPid(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        const std::string text = testutil::readFile(path);
        if (!text.empty() && text.back() == '\n') return pid_t(std::stol(text));
        usleep(10 * 1000);
    }
    return -1;
}

// The shell's group is led by its parent, the keeper this process started,
// and is not this process's group.
TEST(ChildProcess, TheChildRunsInAGroupOfItsOwn) {
    testutil::TempDir dir;
    const std::string out = dir.file("out");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(runShellCommand("ps -o ppid= -o pgid= -p $$; ps -o ppid= -p $PPID", {}, -1, fd, -1).succeeded());
    close(fd);
    long parent = 0, group = 0, grandparent = 0;
    ASSERT_EQ(3, sscanf(testutil::readFile(out).c_str(), "%ld %ld %ld", &parent, &group, &grandparent))
        << testutil::readFile(out);
    EXPECT_EQ(parent, group);
    EXPECT_EQ(grandparent, long(getpid()));
    EXPECT_NE(group, long(getpgrp()));
}

// The keeper (the shell's parent) is a fresh start of this program's binary,
// not a fork of the caller: it holds none of the caller's memory, so pages
// the caller writes while a command runs are never copied. A block the
// caller wrote before the call is in none of the keeper's mappings, and the
// keeper runs one thread on little memory.
namespace {

// What the keeper of one command says of itself: its binary, its command
// line, its resident memory and threads, and its mappings.
struct KeeperView {
    std::string exe, cmdline;
    long rssKb = -1, threads = -1;
    std::vector<std::pair<unsigned long, unsigned long>> mappings;
};

KeeperView viewKeeper() {
    testutil::TempDir dir;
    const std::string out = dir.file("out");
    KeeperView v;
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (fd < 0) return v;
    EXPECT_TRUE(runShellCommand("readlink /proc/$PPID/exe; tr '\\0' ' ' < /proc/$PPID/cmdline; echo; "
                                "grep -E '^(VmRSS|Threads):' /proc/$PPID/status; cat /proc/$PPID/maps",
                                {}, -1, fd, -1)
                    .succeeded());
    close(fd);
    std::istringstream text(testutil::readFile(out));
    std::getline(text, v.exe);
    std::getline(text, v.cmdline);
    std::string line;
    while (std::getline(text, line)) {
        if (sscanf(line.c_str(), "VmRSS: %ld kB", &v.rssKb) == 1 || sscanf(line.c_str(), "Threads: %ld", &v.threads) == 1)
            continue;
        unsigned long from = 0, to = 0;
        if (sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) v.mappings.emplace_back(from, to);
    }
    return v;
}

}  // namespace

TEST(ChildProcess, TheKeeperHoldsNoneOfTheCallersMemory) {
    // A fresh start's own memory (a sanitizer's runtime holds tens of MB),
    // before the caller holds the block.
    const KeeperView before = viewKeeper();
    constexpr size_t kBlock = size_t(64) << 20;
    std::vector<char> block(kBlock, 'x');
    const KeeperView v = viewKeeper();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(v.exe, std::string(self, size_t(n)));
    // Started with a command line of its own, the shell's argv at its end.
    std::string own = testutil::readFile("/proc/self/cmdline");
    for (char& ch : own) ch = ch ? ch : ' ';
    EXPECT_NE(v.cmdline, own);
    EXPECT_NE(v.cmdline.find(" sh -c "), std::string::npos) << v.cmdline;
    const uintptr_t at = reinterpret_cast<uintptr_t>(block.data() + kBlock / 2);
    for (const auto& [from, to] : v.mappings) EXPECT_FALSE(from <= at && at < to) << std::hex << from << "-" << to;
    EXPECT_GT(v.mappings.size(), 0u);
    EXPECT_EQ(v.threads, 1);
    EXPECT_GT(before.rssKb, 0);
    EXPECT_GT(v.rssKb, 0);
    // A keeper that copied or shared the caller's pages would hold the block.
    EXPECT_LT(v.rssKb, before.rssKb + long(kBlock / 2 / 1024));
    EXPECT_LT(before.rssKb, long(kBlock / 1024) * (testutil::kSanitizerBuild ? 4 : 1) / 2);
    block[1] = block[kBlock - 1];
}

// The shell inherits its three streams and no other descriptor of the run,
// close-on-exec or not.
TEST(ChildProcess, NoOtherDescriptorReachesTheShell) {
    testutil::TempDir dir;
    const std::string out = dir.file("out");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int inheritable = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inheritable, 0);
    ASSERT_TRUE(runShellCommand("ls /proc/self/fd", {}, -1, fd, -1).succeeded());
    close(fd);
    close(inheritable);
    // ls's own descriptor on the folder it lists is the one more.
    int n = 0;
    for (char ch : testutil::readFile(out)) n += ch == '\n';
    EXPECT_EQ(n, 4) << testutil::readFile(out);
}

// In child processes: a stop ends the command and what it started; a driver
// killed outright takes its command with it.
TEST(ChildProcessDeathTest, ChildrenEndWithTheRun) {
    testutil::TempDir dir;
    const std::string inner = dir.file("inner"), shell = dir.file("shell");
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
    // The shell and what it started in the background, and one that ignores
    // SIGTERM, all end with the process.
    const std::string background = dir.file("background"), stubborn = dir.file("stubborn");
    EXPECT_EXIT(
        {
            std::thread run([&] {
                runShellCommand("f() { sleep 60 & echo $! > \"$2\"; (trap '' TERM; exec sleep 60) & "
                                "echo $! > \"$3\"; echo $$ > \"$1\"; wait; }; f",
                                {shell, background, stubborn}, -1, -1, -1);
            });
            run.detach();
            if (readPid(shell) < 0) _exit(4);
            kill(getpid(), SIGKILL);
        },
        testing::KilledBySignal(SIGKILL), "");
    for (const std::string& file : {shell, background, stubborn}) {
        SCOPED_TRACE(file);
        const pid_t p = readPid(file);
        ASSERT_GT(p, 0);
        EXPECT_TRUE(endsSoon(p, 5000));
    }
}

}  // namespace
