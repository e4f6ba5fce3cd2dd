// Running an external program whose command text comes from the user's own
// option: the text goes to /bin/sh -c, and every value the run supplies
// (paths, names) is passed as a positional parameter, never spliced into the
// shell text, so no file name can run a command. The one way the toolkit
// runs a program: each command runs under a keeper process, in a session of
// its own without a controlling terminal, and nothing it starts outlives it
// (whatever group or session it moves to), a stopped run (stopChildProcesses)
// or the driver, however the driver ends.
#pragma once

#include <string>
#include <vector>

struct ChildStatus {
    int startError = 0;  // errno when the program could not be started, else 0
    int exitCode = -1;   // exit status when it ended normally, else -1
    int signal = 0;      // the signal that ended it, else 0
    // The last lines of its error output when the run read it (each line cut
    // at a few thousand characters), oldest first.
    std::vector<std::string> lastErrors;

    bool succeeded() const { return startError == 0 && signal == 0 && exitCode == 0; }
    // "exit status N", "killed by signal N" or "could not start: reason";
    // a status above 128 also says the signal a shell reports by it.
    std::string describe() const;
    // lastErrors for a message: each line on a line of its own after
    // "; its error output ended with:"; "" when it wrote none.
    std::string errorTail() const;
};

// The most lines of a command's error output ChildStatus::lastErrors keeps.
constexpr size_t kChildErrorLines = 5;
// stderrFd values of runShellCommand that read the command's error output
// through a pipe: its last lines are kept in ChildStatus::lastErrors, and
// with kShowChildErrors every line also goes to the run's message sink
// (standard error as the run writes it, base/MessageSink.h) as it comes. The
// command never writes to the run's descriptor 2 itself: a stderrFd of 2
// reads as kShowChildErrors.
constexpr int kKeepChildErrors = -1;
constexpr int kShowChildErrors = -2;

// Runs `/bin/sh -c "<command> \"$1\" \"$2\"..." sh args...` with standard
// input and output on the given descriptors (-1 for /dev/null) and its error
// output on stderrFd or, for kKeepChildErrors and kShowChildErrors, into a
// pipe this thread reads, and waits for it. No other descriptor of the run is
// inherited. The shell starts with default signal dispositions and an empty
// mask, in a session led by a small keeper process that waits for it and
// reports how it ended: this program's own binary started anew in a hidden
// mode, so it holds none of the run's memory. With no controlling terminal,
// a command that opens /dev/tty (a password or host-key prompt) fails at
// once rather than being stopped for reading the terminal. The keeper is the
// subreaper of everything the shell starts: when the shell ends, when the
// thread that started it ends (the driver killed with SIGKILL too) or when a
// stop asks, it sends SIGTERM to every process below it, whatever its group
// or session (timeout, set -m, setsid, a double fork), and SIGKILL to what
// is left once two seconds have passed, until none is left.
ChildStatus runShellCommand(const std::string& command, const std::vector<std::string>& args, int stdinFd,
                            int stdoutFd, int stderrFd);

// For a stopped run: asks the keeper of every running child to end
// everything below it (as above) and waits for them, a little longer than
// their two seconds; a keeper still there then is killed with its group.
// Children started afterwards are ended at once, and a thread whose child
// ended this way waits for the process to end rather than going on.
void stopChildProcesses();
