#include "base/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

// The running children, by process group, for a stop. Never destroyed: a
// stop may come while the process ends.
struct Children {
    std::mutex mutex;
    std::vector<pid_t> groups;
    std::atomic<bool> stopping{false};
};

Children& children() {
    static Children* c = new Children;
    return *c;
}

// What the keeper tells the run through its pipe.
struct Report {
    enum Kind : int { ExecError = 1, WaitStatus = 2 } kind;
    int value;
};

// The keeper is this program's own binary started anew, not a fork of the
// run: a fork would keep the run's pages, and every page the run wrote while
// a long command ran would be copied. A fresh process holds none of them.
// argv[1] of that start is this token, which no one types by accident;
// argv[2] is the run's process id and argv[3...] the shell's argv.
constexpr const char* kKeeperToken = "--qv-internal-child-keeper-7c1e";
// The keeper's end of the report pipe, where its start puts it.
constexpr int kChannelFd = 3;

// The signal the kernel sends the keeper when the thread that started it
// ends, the driver killed too. The keeper judges by getppid(), not by which
// signal came, so a stray one does no harm.
constexpr int kParentGone = SIGHUP;
// How long the shell's group has to end on SIGTERM, when the driver is gone
// or the shell left processes behind, before SIGKILL; the same as a stop
// gives it.
constexpr long kGraceMs = 2000;

// Everything below up to runShellCommand runs in the keeper's start (a vfork
// of a threaded process, sharing its memory until exec) or in the keeper, a
// program started before any of this program's initialisers: async-signal-
// safe calls only (no allocation, no locks, no stdio).

void report(int fd, Report::Kind kind, int value) {
    const Report r{kind, value};
    if (write(fd, &r, sizeof r) < 0) {
        // The run is gone: nobody to tell.
    }
}

void bindDescriptor(int fd, int target) {
    if (fd < 0) {
        const int null = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);  // source-check: the child's
        if (null < 0) _exit(127);
        if (null != target) {
            dup2(null, target);
            close(null);
        }
    } else if (fd == target) {
        fcntl(fd, F_SETFD, 0);
    } else if (dup2(fd, target) < 0) {
        _exit(127);
    }
}

// The keeper holds the command's three streams and its own pipe, nothing
// else of the run's: a pipe the run writes to another child must see its
// end when the run closes it.
void closeOthers(int keep, int fdLimit) {
    const unsigned last = ~0U;
    bool done = (keep <= 3 || close_range(3, keep - 1, 0) == 0) && close_range(keep + 1, last, 0) == 0;
    if (!done)
        for (int fd = 3; fd < fdLimit; ++fd)
            if (fd != keep) close(fd);
}

// The shell, in the keeper's group: default signal dispositions, an empty
// mask, and the streams the keeper bound. vfork: the keeper is one thread,
// and this way no second copy of its page tables is made.
pid_t startShell(char* const* argv, int pipeFd) {
    const pid_t keeper = getpid();
    const pid_t pid = vfork();  // source-check: the one program start
    if (pid != 0) return pid;
    // A keeper killed outright takes its shell along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve("/bin/sh", argv, environ);  // source-check: the one program start
    report(pipeFd, Report::ExecError, errno);
    _exit(127);
}

long msSince(const timespec& t0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
}

// Reaps every child that has ended; the shell's status into shellStatus.
// False once no child is left.
bool reap(pid_t shell, bool& shellDone, int& shellStatus) {
    for (;;) {
        int status = 0;
        const pid_t w = waitpid(-1, &status, WNOHANG);
        if (w == 0) return true;
        if (w < 0) return errno != ECHILD;
        if (w == shell) {
            shellDone = true;
            shellStatus = status;
        }
    }
}

// Ends what is left of the keeper's group: SIGTERM, then SIGKILL to what is
// left once every process the shell started has ended or the grace has
// passed, the keeper with it. The keeper is their subreaper: each one
// orphaned comes to it, so it sees when the last has gone.
[[noreturn]] void endGroup(const sigset_t& wake, pid_t shell, bool& shellDone, int& shellStatus) {
    if (!reap(shell, shellDone, shellStatus)) _exit(0);
    kill(0, SIGTERM);  // the keeper's own is blocked
    timespec since;
    clock_gettime(CLOCK_MONOTONIC, &since);
    while (msSince(since) < kGraceMs) {
        if (!reap(shell, shellDone, shellStatus)) _exit(0);
        timespec step{0, 20 * 1000 * 1000};
        sigtimedwait(&wake, nullptr, &step);
    }
    kill(0, SIGKILL);
    _exit(128 + SIGKILL);
}

// Leads the command's process group, starts the shell in it and tells the
// run how the shell ended. When the driver goes, however it goes, or the
// shell has ended, the keeper ends the whole group: SIGTERM, then SIGKILL to
// what is left. Every signal stays blocked; it waits for its children or
// its parent's end with sigtimedwait.
[[noreturn]] void keep(char* const* argv, pid_t parent) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // kill(0, ...) below must reach this group only, never the driver's;
    // the start put the keeper in a group of its own.
    if (getpgrp() != getpid()) _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Neither ignored (an ignored SIGCHLD would reap the shell unseen); both
    // blocked, so they wait to be taken.
    sigaction(SIGCHLD, &dfl, nullptr);
    sigaction(kParentGone, &dfl, nullptr);
    prctl(PR_SET_PDEATHSIG, kParentGone);
    // The driver may have gone before the line above: nothing started yet.
    if (getppid() != parent) _exit(127);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(127);
    // The shell gets the three streams only; a descriptor a library opened
    // in this process stays here.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0 && fcntl(kChannelFd, F_SETFD, FD_CLOEXEC) != 0) _exit(127);

    const pid_t shell = startShell(argv, kChannelFd);
    if (shell < 0) {
        report(kChannelFd, Report::ExecError, errno);
        _exit(127);
    }
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    sigaddset(&wake, kParentGone);
    bool shellDone = false;
    int shellStatus = 0;
    for (;;) {
        const bool left = reap(shell, shellDone, shellStatus);
        if (getppid() != parent) endGroup(wake, shell, shellDone, shellStatus);
        if (shellDone) {
            report(kChannelFd, Report::WaitStatus, shellStatus);
            // Nothing the command started outlives it.
            endGroup(wake, shell, shellDone, shellStatus);
        }
        if (!left) {
            report(kChannelFd, Report::ExecError, ECHILD);
            _exit(127);
        }
        sigtimedwait(&wake, nullptr, nullptr);
    }
}

bool parsePid(const char* text, pid_t& pid) {
    long v = 0;
    if (!text || !*text) return false;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9' || v > 1L << 32) return false;
        v = v * 10 + (*c - '0');
    }
    pid = pid_t(v);
    return v > 0 && pid == v;
}

// A keeper's start, before anything else of the program runs (the lowest
// constructor priority a program may take); any other start goes on to the
// program's own initialisers and main. Here, not in a main, so that every
// program able to start a command, the driver and the unit tests alike, can
// be its keeper.
__attribute__((constructor(101))) void keeperStart(int argc, char** argv, char**) {
    if (argc < 2 || !argv || !argv[1] || std::strcmp(argv[1], kKeeperToken) != 0) return;
    pid_t parent = 0;
    struct stat channel {};
    if (argc < 5 || !parsePid(argv[2], parent) || fstat(kChannelFd, &channel) != 0 || !S_ISFIFO(channel.st_mode)) {
        static const char message[] = "Error: this mode is started by the program itself, not from a command line\n";
        if (write(2, message, sizeof message - 1) < 0) {
            // Nowhere to say it.
        }
        _exit(2);
    }
    keep(argv + 3, parent);
}

// fd, or a copy of it above kChannelFd when it would be in the way of the
// streams or the pipe, bound in the keeper's start.
int moveAbove(int fd, int target) {
    if (fd < 0 || fd == target || fd > kChannelFd) return fd;
    const int moved = fcntl(fd, F_DUPFD, kChannelFd + 1);
    if (moved < 0) _exit(127);
    return moved;
}

// The keeper's start: vfork, with every signal blocked so that no handler of
// the run runs in the child, which shares the run's memory until it execs
// this program's binary in keeper mode. The child joins a group of its own
// and takes the command's streams as 0, 1 and 2 and the report pipe as
// kChannelFd, nothing else.
pid_t spawnKeeper(char* const* keeperArgv, int stdinFd, int stdoutFd, int stderrFd, int pipeFd, int fdLimit) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = vfork();  // source-check: the one program start
    if (pid == 0) {
        if (setpgid(0, 0) != 0) _exit(127);
        // Standard input may be a descriptor numbered 1 or 2, and the pipe
        // any number: each moved out of the way first.
        const int channel = fcntl(pipeFd, F_DUPFD, kChannelFd + 1);
        if (channel < 0) _exit(127);
        const int in = moveAbove(stdinFd, 0), out = moveAbove(stdoutFd, 1), err = moveAbove(stderrFd, 2);
        bindDescriptor(in, 0);
        bindDescriptor(out, 1);
        bindDescriptor(err, 2);
        if (dup2(channel, kChannelFd) != kChannelFd) _exit(127);
        closeOthers(kChannelFd, fdLimit);
        execve("/proc/self/exe", keeperArgv, environ);  // source-check: the one program start
        report(kChannelFd, Report::ExecError, errno);
        _exit(127);
    }
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return pid;
}

void forget(Children& c, pid_t pid) {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.groups.erase(std::remove(c.groups.begin(), c.groups.end(), pid), c.groups.end());
}

// A child's standard error meant for the run's: read through a pipe and
// written line by line to the run's own standard error, the message sink,
// so what the child prints (its arguments among them) is masked as every
// message is. Once the child has ended, what is still in the pipe is
// written and the reading stops, even while a process it left holds the
// pipe's other end.
class ErrorLines {
public:
    ErrorLines() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        readFd_ = fds[0];
        writeFd_ = fds[1];
        reader_ = std::thread([this] { forward(); });
    }
    ErrorLines(const ErrorLines&) = delete;
    ErrorLines& operator=(const ErrorLines&) = delete;
    ~ErrorLines() {
        if (writeFd_ >= 0) close(writeFd_);
        if (reader_.joinable()) {
            ended_ = true;
            reader_.join();
        }
        if (readFd_ >= 0) close(readFd_);
    }
    // The descriptor to give the child; -1 when no pipe could be made.
    int fd() const { return writeFd_; }
    // Our copy of the write end goes once the child holds its own.
    void started() {
        if (writeFd_ >= 0) close(writeFd_);
        writeFd_ = -1;
    }

private:
    void forward() {
        std::string line;
        char buf[4096];
        for (;;) {
            struct pollfd p = {readFd_, POLLIN, 0};
            const int ready = poll(&p, 1, 50);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                if (ended_) break;
                continue;
            }
            const ssize_t n = ready > 0 ? read(readFd_, buf, sizeof buf) : -1;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            line.append(buf, size_t(n));
            for (size_t nl; (nl = line.find('\n')) != std::string::npos;) {
                fwrite(line.data(), 1, nl + 1, stderr);
                line.erase(0, nl + 1);
            }
            // A line past the buffer goes in pieces.
            if (line.size() >= sizeof buf) {
                fwrite(line.data(), 1, line.size(), stderr);
                line.clear();
            }
        }
        if (!line.empty()) fprintf(stderr, "%s\n", line.c_str());
        fflush(stderr);
    }

    int readFd_ = -1, writeFd_ = -1;
    std::atomic<bool> ended_{false};
    std::thread reader_;
};

}  // namespace

std::string ChildStatus::describe() const {
    if (startError) return std::string("could not start: ") + std::strerror(startError);
    if (signal) return "killed by signal " + std::to_string(signal);
    return "exit status " + std::to_string(exitCode);
}

ChildStatus runShellCommand(const std::string& command, const std::vector<std::string>& args, int stdinFd,
                            int stdoutFd, int stderrFd) {
    ChildStatus st;
    std::string script = command;
    for (size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
    Children& c = children();
    const pid_t parent = getpid();
    std::vector<std::string> argvText{"keeper", kKeeperToken, std::to_string(parent), "sh", "-c", script, "sh"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The run's own standard error is reached through the message sink only.
    std::unique_ptr<ErrorLines> errorLines;
    if (stderrFd == STDERR_FILENO) {
        errorLines = std::make_unique<ErrorLines>();
        if (errorLines->fd() >= 0) stderrFd = errorLines->fd();
    }
    // The keeper's reports: read once it has ended, so a copy of the write
    // end another keeper's start took cannot hold the read up.
    int reports[2];
    if (pipe2(reports, O_CLOEXEC | O_NONBLOCK) != 0) {
        st.startError = errno;
        return st;
    }
    // Where the keeper's start stops closing descriptors when close_range is
    // missing.
    struct rlimit files {};
    const int fdLimit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                            ? int(std::min<rlim_t>(files.rlim_cur, rlim_t(1) << 20))
                            : 1 << 16;
    pid_t pid;
    {
        // Registered before a stop can look: a child started during a stop
        // is killed at once.
        std::lock_guard<std::mutex> lock(c.mutex);
        pid = spawnKeeper(argv.data(), stdinFd, stdoutFd, stderrFd, reports[1], fdLimit);
        if (pid > 0) {
            c.groups.push_back(pid);
            if (c.stopping.load()) kill(-pid, SIGKILL);
        }
    }
    close(reports[1]);
    if (pid < 0) {
        st.startError = errno;
        close(reports[0]);
        return st;
    }
    if (errorLines) errorLines->started();
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    errorLines.reset();
    const int waitError = errno;
    forget(c, pid);
    // The run is stopping: what the child left is being removed, and the
    // stop's status stands.
    if (c.stopping.load())
        for (;;) pause();
    // A keeper that ended without a report of its shell was killed itself,
    // or could not start it: its own status says how.
    int execError = 0;
    Report r;
    while (read(reports[0], &r, sizeof r) == sizeof r) {
        if (r.kind == Report::ExecError) execError = r.value;
        if (r.kind == Report::WaitStatus) status = r.value;
    }
    close(reports[0]);
    if (w < 0) {
        st.startError = waitError;
        return st;
    }
    if (execError) {
        st.startError = execError;
        return st;
    }
    if (WIFEXITED(status))
        st.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        st.signal = WTERMSIG(status);
    return st;
}

void stopChildProcesses() {
    Children& c = children();
    std::vector<pid_t> groups;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.stopping = true;
        groups = c.groups;
    }
    if (groups.empty()) return;
    for (pid_t g : groups) kill(-g, SIGTERM);
    // Their waiting threads reap them.
    for (int waited = 0; waited < 200; ++waited) {
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            if (c.groups.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What a shell started and left behind (its group outlives it).
    for (pid_t g : groups) kill(-g, SIGKILL);
}
