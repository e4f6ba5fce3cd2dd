// What an output name leads to, decided once per run from the file behind
// every link (stat), never from how the name is spelt: "o.txt" linked to
// /dev/stdout is the stream standard output is, and /proc/thread-self/fd/0
// is the file the shell opened for reading.
#pragma once

#include <sys/types.h>

#include <string>

enum class OutputKind {
    // A regular file or nothing yet: staged beside the file and renamed onto
    // it at commit.
    File,
    // A descriptor the run holds ("-", /dev/stdout, /dev/fd/N, a link to
    // one, a file the shell opened for the run), a FIFO or a socket: written
    // in place through its descriptor, never reopened by name.
    Stream,
    // A character or block device (/dev/null, a terminal), or a kernel file
    // below /proc: written in place, by any number of outputs.
    Device,
};

// Every check of an output (a collision, a run input, whether the commit
// can replace it) reads this one value rather than the name again.
struct OutputName {
    std::string typed;  // as the user gave it
    std::string named;  // typed with its folder resolved: a link's own name
    std::string file;   // the file it leads to after every link, its folder
                        // absolute (a dangling link: the file it would make)
    OutputKind kind = OutputKind::File;
    bool exists = false;  // dev, ino, mode, uid and gid are those of file
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    int fd = -1;  // a stream the run holds: the run's own descriptor on it
    bool missingDevice = false;  // nothing there, below /dev or /proc
    bool inPlace() const { return kind != OutputKind::File; }
};

// The value for typed, resolved at its first call in the run and the same
// value afterwards, until forgetOutputNames. Throws InvalidArgument naming
// what the user typed ("-" as standard output) for a name no output may be:
// a URL, a link loop, a closed descriptor or one open for reading only, a
// socket the run holds no descriptor on, a file this run reads or writes
// itself.
OutputName resolveOutputName(const std::string& typed);
// As resolveOutputName, without keeping the value when it was not kept yet:
// for names a writer opens without staging them.
OutputName lookUpOutputName(const std::string& typed);
// Forgets every resolved name and closes the descriptors kept for them (at
// commit and discard).
void forgetOutputNames();

// "standard output (-)" for "-", typed otherwise: messages name what the
// user gave, never the descriptor's path.
std::string shownOutputName(const std::string& typed);

// Puts a placeholder (a pipe's read end, its writer closed) on each of
// standard input, output and error that is closed when the process starts,
// so that no file the run opens later takes its number: writes to a closed
// standard output never land in an input or an output. Outputs that lead to
// a placeholder are refused as closed. Call first in main.
void holdClosedStandardStreams();

// path with its folder made absolute and free of links, "." and "..", its
// last part as given; path itself when the folder does not exist.
std::string withResolvedFolder(const std::string& path);
// The file a write to target lands in: a symbolic link's file, with its
// folder made absolute so that two spellings of one output compare equal.
// A dangling link is followed as far as it goes: the file it names is made,
// as a live link's file is replaced.
std::string followLinks(const std::string& target);
