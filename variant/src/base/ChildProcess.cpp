#include "base/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

// Owns the spawn attributes and file actions for the length of one call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int bindDescriptor(posix_spawn_file_actions_t* actions, int fd, int target) {
    if (fd < 0)
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    return posix_spawn_file_actions_adddup2(actions, fd, target);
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

    SpawnSetup s;
    int rc = bindDescriptor(&s.actions, stdinFd, 0);
    if (!rc) rc = bindDescriptor(&s.actions, stdoutFd, 1);
    if (!rc) rc = bindDescriptor(&s.actions, stderrFd, 2);
    // The child starts with default signal dispositions and an empty mask,
    // whatever the run's signal-watcher thread has blocked.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (!rc) rc = posix_spawnattr_setsigmask(&s.attr, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
    if (!rc) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (!rc) rc = posix_spawn(&pid, "/bin/sh", &s.actions, &s.attr, argv.data(), environ);
    if (rc) {
        st.startError = rc;
        return st;
    }
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        st.startError = errno;
        return st;
    }
    if (WIFEXITED(status))
        st.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        st.signal = WTERMSIG(status);
    return st;
}
