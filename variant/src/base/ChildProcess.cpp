#include "base/ChildProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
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

// The signal the kernel sends the keeper when the thread that started it
// ends, the driver killed too. The keeper judges by getppid(), not by which
// signal came, so a stray one does no harm.
constexpr int kParentGone = SIGHUP;
// How long the shell's group has to end on SIGTERM, after the driver is
// gone, before SIGKILL; the same as a stop gives it.
constexpr long kGraceMs = 2000;

// Everything below runs in the keeper, a fork of a threaded process that
// never calls exec: async-signal-safe calls only, and nothing that the
// parent's memory keeps (no allocation, no locks, no stdio).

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
// and this way no second copy of the run's page tables is made.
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

// Leads the command's process group, starts the shell in it and tells the
// run how the shell ended. When the driver goes, however it goes, the keeper
// ends the whole group: SIGTERM, then SIGKILL to what is left, itself too.
// Every signal stays blocked; it waits for its shell or its parent's end
// with sigtimedwait.
[[noreturn]] void keep(char* const* argv, int stdinFd, int stdoutFd, int stderrFd, pid_t parent, int pipeFd,
                       int fdLimit) {
    // kill(0, ...) below must reach this group only, never the driver's.
    if (setpgid(0, 0) != 0 || getpgrp() != getpid()) _exit(127);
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

    // Standard input may be a descriptor numbered 1 or 2, and the pipe any
    // number: each moved out of the way first.
    int channel = fcntl(pipeFd, F_DUPFD_CLOEXEC, 3);
    if (channel < 0) _exit(127);
    int in = stdinFd, out = stdoutFd, err = stderrFd;
    if (in >= 0 && in <= 2 && in != 0) in = fcntl(in, F_DUPFD, 3);
    if (out >= 0 && out <= 2 && out != 1) out = fcntl(out, F_DUPFD, 3);
    if (err >= 0 && err <= 2 && err != 2) err = fcntl(err, F_DUPFD, 3);
    bindDescriptor(in, 0);
    bindDescriptor(out, 1);
    bindDescriptor(err, 2);
    closeOthers(channel, fdLimit);

    const pid_t shell = startShell(argv, channel);
    if (shell < 0) {
        report(channel, Report::ExecError, errno);
        _exit(127);
    }
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    sigaddset(&wake, kParentGone);
    bool orphaned = false;
    timespec since{};
    for (;;) {
        int status = 0;
        const pid_t w = waitpid(shell, &status, WNOHANG);
        if (w == shell && !orphaned) {
            report(channel, Report::WaitStatus, status);
            _exit(0);
        }
        if (w < 0 && errno != EINTR && !orphaned) {
            report(channel, Report::ExecError, errno);
            _exit(127);
        }
        if (!orphaned && getppid() != parent) {
            orphaned = true;
            clock_gettime(CLOCK_MONOTONIC, &since);
            kill(0, SIGTERM);  // the keeper's own is blocked
        }
        if (orphaned && (w == shell || w < 0 || msSince(since) >= kGraceMs)) break;
        timespec step{0, 20 * 1000 * 1000};
        sigtimedwait(&wake, nullptr, orphaned ? &step : nullptr);
    }
    // What the shell started and left behind, and the keeper with it.
    kill(0, SIGKILL);
    _exit(128 + SIGKILL);
}

// fork, with every signal blocked, so that no handler of the run runs in the
// keeper.
pid_t spawnKeeper(char* const* argv, int stdinFd, int stdoutFd, int stderrFd, pid_t parent, int pipeFd,
                  int fdLimit) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();  // source-check: the one program start
    if (pid == 0) keep(argv, stdinFd, stdoutFd, stderrFd, parent, pipeFd, fdLimit);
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
    return "exit status " + std::to_string(exitCode);
}

ChildStatus runShellCommand(const std::string& command, const std::vector<std::string>& args, int stdinFd,
                            int stdoutFd, int stderrFd) {
    ChildStatus st;
    std::string script = command;
    for (size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argvText{"sh", "-c", script, "sh"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The keeper's reports: read once it has ended, so a copy of the write
    // end another keeper took in its fork cannot hold the read up.
    int reports[2];
    if (pipe2(reports, O_CLOEXEC | O_NONBLOCK) != 0) {
        st.startError = errno;
        return st;
    }
    // Where the keeper stops closing descriptors when close_range is missing.
    struct rlimit files {};
    const int fdLimit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                            ? int(std::min<rlim_t>(files.rlim_cur, rlim_t(1) << 20))
                            : 1 << 16;
    Children& c = children();
    const pid_t parent = getpid();
    pid_t pid;
    {
        // Registered before a stop can look: a child started during a stop
        // is killed at once.
        std::lock_guard<std::mutex> lock(c.mutex);
        pid = spawnKeeper(argv.data(), stdinFd, stdoutFd, stderrFd, parent, reports[1], fdLimit);
        if (pid > 0) {
            setpgid(pid, pid);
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
