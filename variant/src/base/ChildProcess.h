// Running an external program whose command text comes from the user's own
// option: the text goes to /bin/sh -c, and every value the run supplies
// (paths, names) is passed as a positional parameter, never spliced into the
// shell text, so no file name can run a command. The one way the toolkit
// runs a program: each command runs in a process group of its own, which a
// stopped run ends (stopChildProcesses), and the whole group dies with the
// driver, however the driver ends.
#pragma once

#include <string>
#include <vector>

struct ChildStatus {
    int startError = 0;  // errno when the program could not be started, else 0
    int exitCode = -1;   // exit status when it ended normally, else -1
    int signal = 0;      // the signal that ended it, else 0

    bool succeeded() const { return startError == 0 && signal == 0 && exitCode == 0; }
    // "exit status N", "killed by signal N" or "could not start: reason".
    std::string describe() const;
};

// Runs `/bin/sh -c "<command> \"$1\" \"$2\"..." sh args...` with standard
// input, output and error on the given descriptors (-1 for /dev/null), and
// waits for it. No other descriptor of the run is inherited. The shell
// starts with default signal dispositions and an empty mask, in a process
// group led by a small keeper process that waits for it and reports how it
// ended: this program's own binary started anew in a hidden mode, so it
// holds none of the run's memory. When the thread that started it ends (the
// driver killed with SIGKILL too), or the shell ends leaving processes in
// its group, the keeper sends SIGTERM to the group, and SIGKILL to what is
// left of it once two seconds have passed.
ChildStatus runShellCommand(const std::string& command, const std::vector<std::string>& args, int stdinFd,
                            int stdoutFd, int stderrFd);

// For a stopped run: sends SIGTERM to the process group of every running
// child, waits up to two seconds for them to end, then SIGKILL to what is
// left of the groups. Children started afterwards are killed at once, and a
// thread whose child ended this way waits for the process to end rather
// than going on.
void stopChildProcesses();
