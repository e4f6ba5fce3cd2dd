#include "base/proc/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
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
#include <deque>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

// The running children, by keeper (the leader of each one's session), for
// a stop. Never destroyed: a stop may come while the process ends.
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
// What a stop sends the keeper: end everything below you.
constexpr int kStopRequest = SIGTERM;
// How long the processes below the keeper have to end on SIGTERM, when the
// driver is gone, a stop asks or the shell left processes behind, before
// SIGKILL.
constexpr long kGraceMs = 2000;
// How long the keeper goes on killing what is left before it gives up (a
// process stuck in the kernel, a fork bomb).
constexpr long kKillMs = 10000;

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

// The processes of the system by their parents, read from /proc into
// fixed tables (the keeper allocates nothing): only the keeper, a process of
// its own, touches them.
struct Process {
    pid_t pid;
    pid_t parent;
    bool below;
};
constexpr size_t kMaxProcesses = size_t(1) << 16;
Process gProcesses[kMaxProcesses];

// The parent of the process pid, from /proc/<pid>/stat ("pid (comm) state
// ppid ..."; comm may hold anything, so the last ')' ends it); -1 when it
// is gone or a zombie, which no signal moves.
pid_t parentOf(const char* pid) {
    char path[64] = "/proc/";
    size_t n = 6;
    for (const char* c = pid; *c && n < sizeof path - 6; ++c) path[n++] = *c;
    std::memcpy(path + n, "/stat", 6);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);  // source-check: the kernel's process table
    if (fd < 0) return -1;
    char text[1024];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -1;
    text[got] = 0;
    const char* close = nullptr;
    for (const char* c = text; *c; ++c)
        if (*c == ')') close = c;
    if (!close || close[1] != ' ' || !close[2] || close[3] != ' ') return -1;
    if (close[2] == 'Z' || close[2] == 'X') return -1;
    long parent = 0;
    for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
    return pid_t(parent);
}

// Sends sig (and SIGCONT after it, so that a stopped process takes it) to
// every live process below the keeper: its children, theirs, and so on,
// whatever their group or session. How many it found.
size_t signalBelow(int sig) {
    const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // source-check: the process table
    if (dir < 0) return 0;
    size_t n = 0;
    alignas(8) char buf[8192];
    for (;;) {
        const ssize_t got = getdents64(dir, buf, sizeof buf);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            if (e->d_name[0] < '1' || e->d_name[0] > '9' || n == kMaxProcesses) continue;
            long pid = 0;
            const char* c = e->d_name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c) continue;
            const pid_t parent = parentOf(e->d_name);
            if (parent >= 0) gProcesses[n++] = Process{pid_t(pid), parent, false};
        }
    }
    close(dir);
    Process* const all = gProcesses;
    std::sort(all, all + n, [](const Process& a, const Process& b) { return a.pid < b.pid; });
    // Marked from the keeper down, a generation a pass, until a pass marks
    // nothing more.
    const pid_t self = getpid();
    for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < n; ++i) {
            if (all[i].below) continue;
            const Process* up = std::lower_bound(all, all + n, all[i].parent,
                                                 [](const Process& p, pid_t pid) { return p.pid < pid; });
            if (all[i].parent == self || (up != all + n && up->pid == all[i].parent && up->below))
                all[i].below = more = true;
        }
    }
    size_t found = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!all[i].below) continue;
        kill(all[i].pid, sig);
        if (sig != SIGKILL) kill(all[i].pid, SIGCONT);
        ++found;
    }
    return found;
}

// Ends every process below the keeper: SIGTERM, then SIGKILL to what is left
// once all have ended or the grace has passed, again until none is left, the
// keeper last. The keeper is their subreaper: each one orphaned comes to it,
// so it sees when the last has gone, and what a killed one had started is
// its child then.
[[noreturn]] void endBelow(const sigset_t& wake, pid_t shell, bool& shellDone, int& shellStatus) {
    if (!reap(shell, shellDone, shellStatus)) _exit(0);
    signalBelow(SIGTERM);
    timespec since;
    clock_gettime(CLOCK_MONOTONIC, &since);
    while (msSince(since) < kGraceMs) {
        if (!reap(shell, shellDone, shellStatus)) _exit(0);
        timespec step{0, 20 * 1000 * 1000};
        sigtimedwait(&wake, nullptr, &step);
    }
    clock_gettime(CLOCK_MONOTONIC, &since);
    while (msSince(since) < kKillMs) {
        signalBelow(SIGKILL);
        if (!reap(shell, shellDone, shellStatus)) break;
        timespec step{0, 20 * 1000 * 1000};
        sigtimedwait(&wake, nullptr, &step);
    }
    _exit(128 + SIGKILL);
}

// Leads the command's session, starts the shell in it and tells the run how
// the shell ended. When the driver goes, however it goes, a stop asks, or the
// shell has ended, the keeper ends everything below it: SIGTERM, then
// SIGKILL to what is left. Every signal stays blocked; it waits for its
// children, a stop or its parent's end with sigtimedwait.
[[noreturn]] void keep(char* const* argv, pid_t parent) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // The start made the keeper the leader of a session of its own, away
    // from the driver's group and its terminal.
    if (getpgrp() != getpid() || getsid(0) != getpid()) _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Neither ignored (an ignored SIGCHLD would reap the shell unseen); both
    // blocked, so they wait to be taken.
    sigaction(SIGCHLD, &dfl, nullptr);
    sigaction(kParentGone, &dfl, nullptr);
    sigaction(kStopRequest, &dfl, nullptr);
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
    sigaddset(&wake, kStopRequest);
    bool shellDone = false;
    int shellStatus = 0;
    for (;;) {
        const bool left = reap(shell, shellDone, shellStatus);
        if (getppid() != parent) endBelow(wake, shell, shellDone, shellStatus);
        if (shellDone) {
            report(kChannelFd, Report::WaitStatus, shellStatus);
            // Nothing the command started outlives it.
            endBelow(wake, shell, shellDone, shellStatus);
        }
        if (!left) {
            report(kChannelFd, Report::ExecError, ECHILD);
            _exit(127);
        }
        if (sigtimedwait(&wake, nullptr, nullptr) == kStopRequest) endBelow(wake, shell, shellDone, shellStatus);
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
// this program's binary in keeper mode. The child leads a session of its own
// (no controlling terminal: nothing below it is stopped for reading one) and
// takes the command's streams as 0, 1 and 2 and the report pipe as
// kChannelFd, nothing else.
pid_t spawnKeeper(char* const* keeperArgv, int stdinFd, int stdoutFd, int stderrFd, int pipeFd, int fdLimit) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = vfork();  // source-check: the one program start
    if (pid == 0) {
        if (setsid() < 0) _exit(127);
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

}  // namespace

std::string ChildStatus::describe() const {
    if (startError) return std::string("could not start: ") + std::strerror(startError);
    if (signal) return "killed by signal " + std::to_string(signal);
    // A shell reports a program a signal ended as 128 + the signal.
    if (exitCode > 128 && exitCode - 128 < NSIG)
        return "exit status " + std::to_string(exitCode) + " (a shell's status for a program killed by signal " +
               std::to_string(exitCode - 128) + ")";
    return "exit status " + std::to_string(exitCode);
}

std::string ChildStatus::errorTail() const {
    if (lastErrors.empty()) return std::string();
    std::string out = "; its error output ended with:";
    for (const std::string& line : lastErrors) out += "\n    " + line;
    return out;
}

namespace {

// The command's error output, read until every process that holds the pipe
// (the keeper and all below it, which the keeper ends) has gone: the last
// lines kept, each line passed to the message sink as it comes when shown.
void readErrors(int fd, bool show, std::vector<std::string>& last) {
    constexpr size_t kLineLimit = 4096;
    std::deque<std::string> kept;
    std::string line;
    bool cut = false;
    auto finish = [&] {
        if (show) std::fprintf(stderr, "%s%s\n", line.c_str(), cut ? "..." : "");
        kept.push_back(cut ? line + "..." : line);
        if (kept.size() > kChildErrorLines) kept.pop_front();
        line.clear();
        cut = false;
    };
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                finish();
            } else if (line.size() < kLineLimit) {
                line += buf[i];
            } else {
                cut = true;
            }
        }
    }
    if (!line.empty() || cut) finish();
    last.assign(kept.begin(), kept.end());
}

}  // namespace

ChildStatus runShellCommand(const std::string& command, const std::vector<std::string>& args, int stdinFd,
                            int stdoutFd, int stderrFd) {
    ChildStatus st;
    // The run's own standard error is reached through the message sink only,
    // which masks what the child prints (its arguments among them).
    if (stderrFd == STDERR_FILENO) stderrFd = kShowChildErrors;
    std::string script = command;
    for (size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
    Children& c = children();
    const pid_t parent = getpid();
    std::vector<std::string> argvText{"keeper", kKeeperToken, std::to_string(parent), "sh", "-c", script, "sh"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The keeper's reports: read once it has ended, so a copy of the write
    // end another keeper's start took cannot hold the read up.
    int reports[2];
    if (pipe2(reports, O_CLOEXEC | O_NONBLOCK) != 0) {
        st.startError = errno;
        return st;
    }
    // The command's error output, read here: it reaches the user through
    // the run's messages, never past them.
    int errors[2] = {-1, -1};
    const bool readOwnErrors = stderrFd == kKeepChildErrors || stderrFd == kShowChildErrors;
    if (readOwnErrors && pipe2(errors, O_CLOEXEC) != 0) {
        st.startError = errno;
        close(reports[0]);
        close(reports[1]);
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
        // is ended at once.
        std::lock_guard<std::mutex> lock(c.mutex);
        pid = spawnKeeper(argv.data(), stdinFd, stdoutFd, readOwnErrors ? errors[1] : stderrFd, reports[1],
                          fdLimit);
        if (pid > 0) {
            c.groups.push_back(pid);
            if (c.stopping.load()) kill(pid, kStopRequest);
        }
    }
    const int spawnError = errno;
    close(reports[1]);
    if (readOwnErrors) close(errors[1]);
    if (pid < 0) {
        st.startError = spawnError;
        close(reports[0]);
        if (readOwnErrors) close(errors[0]);
        return st;
    }
    if (readOwnErrors) {
        readErrors(errors[0], stderrFd == kShowChildErrors, st.lastErrors);
        close(errors[0]);
    }
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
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
    std::vector<pid_t> keepers;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.stopping = true;
        keepers = c.groups;
    }
    if (keepers.empty()) return;
    // Each keeper ends everything below it, whatever its group or session.
    for (pid_t k : keepers) kill(k, kStopRequest);
    // Their waiting threads reap them: a little longer than their grace.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMs + 1000);
    while (std::chrono::steady_clock::now() < giveUp) {
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            if (c.groups.empty()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A keeper still there (stuck itself): its session's group at least.
    for (pid_t k : keepers) kill(-k, SIGKILL);
}
