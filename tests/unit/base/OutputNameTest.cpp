// An output name is judged by what it leads to after every link, never by
// its spelling: a descriptor the run holds is a stream however it is named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "base/Exception.h"
#include "base/OutputName.h"
#include "base/OutputStaging.h"
#include "base/SameFile.h"

namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Every name of descriptor fd, and a link to each in dir.
std::vector<std::string> namesOf(int fd, const TempDir& dir, const std::string& tag) {
    const std::string n = std::to_string(fd);
    const std::string tid = std::to_string(long(syscall(SYS_gettid)));
    std::vector<std::string> out = {"/dev/fd/" + n, "/proc/self/fd/" + n, "/proc/thread-self/fd/" + n,
                                    "/proc/self/task/" + tid + "/fd/" + n, "//proc/./self/fd/" + n};
    for (size_t i = 0, k = out.size(); i < k; ++i) {
        const std::string link = dir.file(tag + std::to_string(i) + ".vcf.gz");
        EXPECT_EQ(0, symlink(out[i].c_str(), link.c_str()));
        out.push_back(link);
    }
    return out;
}

std::string refusal(const std::string& name) {
    try {
        resolveOutputName(name);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

TEST(OutputName, ADescriptorTheRunHoldsIsAStreamByEveryName) {
    TempDir dir;
    const std::string log = dir.write("results.log", "earlier line\n");
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::string& name : namesOf(fd, dir, "w")) {
        SCOPED_TRACE(name);
        const OutputName v = resolveOutputName(name);
        EXPECT_EQ(v.kind, OutputKind::Stream);
        EXPECT_GE(v.fd, 0);
        EXPECT_TRUE(outputWrittenInPlace(name));
        EXPECT_EQ(stageOutput(name), name);
        const int w = openRunFile(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(w, 0);
        ASSERT_EQ(write(w, "x", 1), 1);
        close(w);
        EXPECT_TRUE(commitRunOutputs());
    }
    close(fd);
    // Appended through the descriptor, never truncated by a reopen.
    EXPECT_EQ(readFile(log), "earlier line\n" + std::string(10, 'x'));
}

TEST(OutputName, AFileOpenForReadingIsNoOutputByAnyName) {
    TempDir dir;
    const std::string samples = dir.write("samples.txt", "s1\ns2\n");
    const int fd = open(samples.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::string& name : namesOf(fd, dir, "r")) {
        SCOPED_TRACE(name);
        EXPECT_NE(refusal(name).find("Output " + name + " is a stream open for reading only"), std::string::npos)
            << refusal(name);
        EXPECT_THROW(stageOutput(name), InvalidArgument);
        EXPECT_LT(openRunFile(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), 0);
        discardRunOutputs();
    }
    close(fd);
    EXPECT_EQ(readFile(samples), "s1\ns2\n");
}

TEST(OutputName, TheRunsOwnFilesAndInputsAreNoOutputByAnyName) {
    TempDir dir;
    const std::string a = dir.file("a.txt");
    const std::string temp = stageOutput(a);
    const int own = openRunFile(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(own, 0);
    const std::string in = dir.write("in.vcf", "input");
    addRunInput(in);
    const int reader = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct Case {
        std::string name, message;
    } cases[] = {
        {"/dev/fd/" + std::to_string(own), "is a file this run writes itself"},
        {"/proc/thread-self/fd/" + std::to_string(own), "is a file this run writes itself"},
        {"/proc/self/fd/" + std::to_string(reader), "is the input " + in},
        // neither a file nor a stream: its write would fail at the close
        {"/proc/self/status", "is a kernel file below /proc"},
        {"/proc/self/../self/maps", "is a kernel file below /proc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(refusal(c.name).find("Output " + c.name + " " + c.message), std::string::npos) << refusal(c.name);
    }
    close(own);
    close(reader);
    discardRunOutputs();
    EXPECT_EQ(readFile(in), "input");
}

TEST(OutputName, KindsFollowWhatTheNameLeadsTo) {
    TempDir dir;
    const std::string fifo = dir.file("pipe.vcf");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string plain = dir.write("plain.txt", "old");
    ASSERT_EQ(0, symlink("plain.txt", dir.file("to_plain.txt").c_str()));
    ASSERT_EQ(0, symlink("sub/../new.txt", dir.file("dangling.txt").c_str()));
    ASSERT_EQ(0, symlink("/dev/null", dir.file("to_null.txt").c_str()));
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
    struct Case {
        std::string name;
        OutputKind kind;
        std::string file;  // "" when it is the name itself
    } cases[] = {
        {fifo, OutputKind::Stream, ""},
        {"/dev/null", OutputKind::Device, ""},
        {dir.file("to_null.txt"), OutputKind::Device, ""},
        {plain, OutputKind::File, plain},
        {dir.file("to_plain.txt"), OutputKind::File, plain},
        {dir.file("dangling.txt"), OutputKind::File, dir.file("new.txt")},
        {dir.path() + "/sub/../fresh.txt", OutputKind::File, dir.file("fresh.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OutputName v = resolveOutputName(c.name);
        EXPECT_EQ(v.typed, c.name);
        EXPECT_EQ(v.kind, c.kind);
        if (!c.file.empty()) EXPECT_EQ(v.file, c.file);
    }
    // Asked again in the run: the value found first.
    EXPECT_EQ(0, unlink(plain.c_str()));
    EXPECT_TRUE(resolveOutputName(plain).exists);
    forgetOutputNames();
    EXPECT_FALSE(resolveOutputName(plain).exists);
    forgetOutputNames();
}

// A socket opens by no name: the output is refused as one, by its own name
// and through a link, where its open would say "No such device or address"
// after all the work; one the run holds a descriptor on is a stream.
TEST(OutputName, ASocketIsSaidToBeASocket) {
    TempDir dir;
    const std::string sock = dir.file("sock.txt");
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof at.sun_path);
    memcpy(at.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at));
    ASSERT_EQ(0, symlink("sock.txt", dir.file("to_sock.txt").c_str()));
    for (const std::string& name : {sock, dir.file("to_sock.txt")})
        EXPECT_EQ(refusal(name), "Error: Output " + name +
                                     " is a socket, which cannot be opened by its name: write to standard output "
                                     "(-) and give the socket to the run as that\n");
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const OutputName held = resolveOutputName("/dev/fd/" + std::to_string(pair[0]));
    EXPECT_EQ(held.kind, OutputKind::Stream);
    EXPECT_GE(held.fd, 0);
    forgetOutputNames();
    close(pair[0]);
    close(pair[1]);
    close(s);
}

// In a child process: standard output closed from the start.
TEST(OutputNameDeathTest, AClosedStandardOutputIsSaidToBeClosed) {
    TempDir dir;
    const std::string other = dir.write("other.txt", "kept");
    EXPECT_EXIT(
        {
            close(STDOUT_FILENO);
            holdClosedStandardStreams();
            // A file opened later never takes its number.
            const int fd = open(other.c_str(), O_RDONLY);
            bool ok = fd != STDOUT_FILENO;
            for (const char* name : {"-", "/dev/stdout", "/proc/self/fd/1"}) {
                const std::string why = refusal(name);
                ok = ok && why.find("closed") != std::string::npos && why.find("reading only") == std::string::npos;
            }
            ok = ok && refusal("-").find("Output standard output (-) is closed") != std::string::npos;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(other), "kept");
}

// In a child process: the run's check holds there from then on.
TEST(OutputNameDeathTest, OnlyTheRunsOwnNamesAreWrittenAsScratch) {
    TempDir dir;
    const std::string job = dir.file("job1");
    ASSERT_EQ(0, mkdir(job.c_str(), 0700));
    const std::string user = dir.write("name", "a user's file");
    ASSERT_EQ(0, symlink(user.c_str(), (job + "/link").c_str()));
    EXPECT_EXIT(
        {
            requireStagedWrites();
            addScratchDir(job);
            bool ok = true;
            for (const std::string& p : {job + "/../name", job + "/link", user}) {
                try {
                    openRunFile(p.c_str(), O_WRONLY | O_TRUNC, 0666);
                    ok = false;
                } catch (const RuntimeError& e) {
                    // A fault of the program names its source as the tree does.
                    ok = ok && std::string(e.what()).find("Program fault in OutputNameTest.cpp:") != std::string::npos;
                }
                // Keeping a name is no way to make it a scratch file.
                keepScratchFile(p);
            }
            const int fd = openRunFile((job + "/made").c_str(), O_WRONLY | O_CREAT, 0666);
            ok = ok && fd >= 0;
            discardRunOutputs();
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(user), "a user's file");
}

}  // namespace
