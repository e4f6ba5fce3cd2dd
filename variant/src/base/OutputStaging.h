// The files a run creates, kept so that a run leaves every output whole or
// nothing new at all. An output is written under a temporary name beside its
// target and renamed onto it only when the whole run succeeded; scratch files
// (shard fragments, partial files, sorter chunks) and scratch directories are
// removed whatever happens. One registry per process, safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

// The index suffixes writers append to a data file's name, null-terminated:
// an index written beside a staged file follows it onto the target.
extern const char* const kOutputIndexSuffixes[];

// The path to write for the output target. For a regular file, existing or
// not, it is a new empty file beside it, "<dir>/.tmp<pid>_<name>" (or
// "<dir>/.tmp<pid>.<k>_<name>" when that one is taken: a file there is never
// removed): the end of the name is kept, since writers choose compression and
// index kind from its ending, as much of it as keeps the staged name and an
// index suffix after it within NAME_MAX. At commit the output and its index
// files get the earlier file's mode, else the mode of a file created under
// the umask, whatever file a writer put in the staged one's place. A symbolic
// link is followed, a dangling one too: its file is the one replaced (or
// made) and the index files go beside that file; stale index files beside
// either name are removed, so that no reader of the link's name finds an
// index of other data. A file the run reads
// (addRunInput) is refused as a target. Written in place (target returned):
// what resolveOutputName (base/OutputName.h) finds a stream or a device,
// by what the name leads to after every link: "-", a descriptor the run
// holds however named (/dev/stdout, /dev/fd/N, /proc/thread-self/fd/N, a
// link to one), FIFOs, sockets and devices. Nothing is created below /dev
// or /proc: a target there that does not exist fails with ENOENT. Throws InvalidArgument
// "Failed to open file %s, %s" naming target and the system's reason, and
// when target collides with an output of this run (checkDistinctOutputs).
std::string stageOutput(const std::string& target);
// The same for writers with a message of their own: when the temporary file
// cannot be made, "" with the system's reason in *err instead of a throw.
std::string stageOutput(const std::string& target, int* err);

// Throws InvalidArgument for a target no output may be: a URL ("Output %s
// is a URL: outputs are written to local files only"), a symbolic link
// loop. stageOutput checks it too; for outputs staged late, at the start.
void checkOutputTarget(const std::string& target);

// Throws InvalidArgument "Output %s is given more than once" when two of
// targets are one file (through links too), one is the index file a writer
// puts beside another (".bai", ".tbi", ...), two lead to one stream ("-"
// and a link to /dev/stdout), or "-" comes twice. Devices may repeat.
// Throws as resolveOutputName does for a name no output may be.
void checkDistinctOutputs(const std::vector<std::string>& targets);

// Throws InvalidArgument "Output %s is in a device folder but is no device:
// no file is created there" for a target below /dev or /proc that does not
// exist: outputs there are devices and streams written in place, never new
// files (a mistyped device, a name made from a device's).
void checkDeviceFolderOutputs(const std::vector<std::string>& targets);

// True for a path (a folder or a file in it) below /dev (but /dev/shm) or
// /proc, judged by where its folder really is (relative, "..", links): no
// file named after an output written there in place goes beside it.
bool inDeviceFolder(const std::string& path);
// True for a path below /sys, judged the same way: the kernel's files, where
// no file named after an output is made.
bool inKernelFolder(const std::string& path);

// True for the outputs stageOutput writes in place: streams and devices by
// what the name leads to, and names no output may be; false for the run's
// own staged and scratch names. Such an output is a stream, not a file: no
// index is written beside it unless asked for by name.
bool outputWrittenInPlace(const std::string& target);

// Renames every staged output onto its target: stale index files of the
// target go first (every spelling a reader looks for, beside the link and
// its file), then the data file, then the index files written beside it
// (through an index that is a link, to where it points). All or nothing:
// every replaced or removed file is kept aside until every rename
// succeeded, and put back when one fails. Remaining scratch files and
// directories are removed. False after printing why a rename failed, or,
// renaming nothing, when a target is a file the run read.
bool commitRunOutputs();

// text with every staged output's hidden name put back as the output the
// user named, and every part file of an output (a scratch file made for its
// name, createScratchFile) as "the part of OUTPUT", with " in DIR" when the
// part is not in the output's folder, for messages: a message names the
// user's file.
std::string withOutputNames(const std::string& text);
// The run's outputs, some staged only at its end: a scratch file made for
// one's name reads as its part from the start.
void showPartsOf(const std::vector<std::string>& targets);
// Whether withOutputNames may change a text: outputs or parts are known.
bool outputNamesShown();

// Removes the staged outputs with their index files, the scratch files and
// then the scratch directories once empty; earlier files at the targets stay
// untouched. keepLocked: the registry stays locked afterwards, so that no other
// thread creates or renames a file before the process ends (for signal and
// exit paths; call it before exit or quick_exit where several threads may
// end the process at once, since the exit handlers run in one of them only).
// A discard that cannot take the registry within seconds (a thread stuck
// holding it, another discard for good) does nothing. Once another thread
// discarded for good, a keepLocked discard waits for the process to end, so
// the status of the thread ending it (a signal's) stands.
void discardRunOutputs(bool keepLocked = false);

// What became of the run's outputs when a stop came.
enum class StopOutcome {
    Discarded,  // no commit had begun: the staged outputs are removed
    Undone,     // a commit was under way (or had failed): every earlier file is put back
    Committed,  // the commit had ended: every output is written
};

// For a stop (a signal) on any thread: a commit under way ends before its
// next rename and puts every earlier file back (however long the rename
// under way takes); then the run's files are discarded as
// discardRunOutputs(true) does, and what became of the outputs is returned.
// The caller ends the process; a commit that met the stop leaves its
// thread's way out waiting for that end.
StopOutcome stopRunOutputs();

// open(2) for the files a run writes. Once the run's files are discarded
// for good (keepLocked) it fails with ECANCELED, and a call that came during
// that discard waits for the process to end: a thread still going on the way
// out cannot create a file the discard has removed. Likewise the calls below
// make or register nothing then.
// A name this run made to write (a staged output, a scratch file, an index
// beside either, a file really in a scratch directory) opens as open(2)
// does. Any other is an output written in place, judged by what it leads
// to (resolveOutputName): a stream the run holds is a new descriptor on it,
// which its writer closes (EBADF for a name no output may be: one open for
// reading); a device or FIFO opens by name; a file is a fault of the
// program, thrown as RuntimeError naming the caller's source file.
// The check holds once requireStagedWrites was called (the driver does at
// its start); before, as in a library's own tests, any path is opened.
int openRunFile(const char* path, int flags, mode_t mode, const char* caller = __builtin_FILE());
void requireStagedWrites();
// fopen(path, "w") through openRunFile.
FILE* fopenRunFile(const char* path, const char* caller = __builtin_FILE());
// rename(2) of a scratch file onto a name this run made to write (a staged
// output, a scratch file, an index beside either), for a writer that
// rewrites its own file in a second pass; from is then no scratch file. Once
// requireStagedWrites held, any other pair is a fault of the program, thrown
// as openRunFile throws it.
int renameRunFile(const char* from, const char* to, const char* caller = __builtin_FILE());
// unlink(2) of a name this run made to write, judged as renameRunFile judges.
int removeRunFile(const char* path, const char* caller = __builtin_FILE());
// Whether an output could be written at path now, touching nothing there: a
// new file is made and removed again only where there was none, an existing
// one opened unwritten (non-blocking: a FIFO without a reader never waits).
// 0, or the system's reason.
int probeOutputTarget(const std::string& path);

// A new empty scratch file in dir named after name's last path component
// with "_XXXXXX" (random) before its last slen characters, created and
// registered under the registry's lock. An empty dir puts it in name's own
// folder, never at name itself. A name with an index file (".bai", ...)
// already beside it is passed over: the run removes a scratch file with its
// index files. A dir (or, when empty, a name) below /dev or
// /proc, where outputs are devices written in place, gives a file in TMPDIR
// instead. Throws RuntimeError
// naming the directory and the system's reason when no file can be made.
std::string createScratchFile(const std::string& dir, const std::string& name, int slen);

// The mode open(2) gives a new file made with mode 0666 under the process's
// umask (read without changing it; 0644 when it cannot be read): for a
// scratch file that becomes an output by rename.
mode_t newFileMode();

// Unlinks a scratch file (made by createScratchFile) and forgets it.
void removeScratchFile(const std::string& path);
// Forgets a scratch file made by createScratchFile without removing it: it
// outlives the run (a file kept on request, or renamed onto a name of the
// run). Any other path is no scratch file and nothing changes.
void keepScratchFile(const std::string& path);

// A directory of this run, removed (when empty) after its scratch files.
void addScratchDir(const std::string& path);
