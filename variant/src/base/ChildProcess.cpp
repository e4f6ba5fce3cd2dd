#include "base/ChildProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

// In the child, between vfork and exec: async-signal-safe calls only, and
// nothing that the parent's memory keeps (no allocation, no locks).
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

[[noreturn]] void startChild(char* const* argv, int stdinFd, int stdoutFd, int stderrFd, pid_t parent,
                             int errorPipe) {
    setpgid(0, 0);
    // Dies with the thread that waits for it, and so with the driver,
    // however the driver ends (SIGKILL too).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input may be a descriptor numbered 1 or 2: moved out of the
    // way first.
    int in = stdinFd, out = stdoutFd, err = stderrFd;
    if (in >= 0 && in <= 2 && in != 0) in = fcntl(in, F_DUPFD, 3);
    if (out >= 0 && out <= 2 && out != 1) out = fcntl(out, F_DUPFD, 3);
    if (err >= 0 && err <= 2 && err != 2) err = fcntl(err, F_DUPFD, 3);
    bindDescriptor(in, 0);
    bindDescriptor(out, 1);
    bindDescriptor(err, 2);
    execve("/bin/sh", argv, environ);  // source-check: the one program start
    const int e = errno;
    if (write(errorPipe, &e, sizeof e) < 0) {
        // Nothing to tell it with: the status says 127.
    }
    _exit(127);
}

// vfork, as posix_spawn does: no copy of a large process's page tables. The
// caller's thread waits until the child has called exec or _exit; every
// signal stays blocked in the meantime, so that no handler of the parent
// runs in the child on the shared memory.
pid_t spawnChild(char* const* argv, int stdinFd, int stdoutFd, int stderrFd, pid_t parent, int errorPipe) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = vfork();  // source-check: the one program start
    if (pid == 0) startChild(argv, stdinFd, stdoutFd, stderrFd, parent, errorPipe);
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

    // Tells the parent why exec failed; closed by a successful exec.
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        st.startError = errno;
        return st;
    }
    Children& c = children();
    const pid_t parent = getpid();
    pid_t pid;
    {
        // Registered before a stop can look: a child started during a stop
        // is killed at once.
        std::lock_guard<std::mutex> lock(c.mutex);
        pid = spawnChild(argv.data(), stdinFd, stdoutFd, stderrFd, parent, errorPipe[1]);
        if (pid > 0) {
            setpgid(pid, pid);
            c.groups.push_back(pid);
            if (c.stopping.load()) kill(-pid, SIGKILL);
        }
    }
    close(errorPipe[1]);
    if (pid < 0) {
        st.startError = errno;
        close(errorPipe[0]);
        return st;
    }
    int execError = 0;
    ssize_t n;
    do {
        n = read(errorPipe[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    close(errorPipe[0]);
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
    if (n == sizeof execError) {
        st.startError = execError;
        return st;
    }
    if (w < 0) {
        st.startError = waitError;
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
