#include "base/OutputStaging.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputName.h"
#include "base/PathName.h"
#include "base/SameFile.h"
#include "base/Settings.h"

const char* const kOutputIndexSuffixes[] = {".bai", ".crai", ".tbi", ".csi", ".idx", nullptr};

namespace {

struct Staged {
    // What the user named (typed), with its folder resolved (named: a
    // link's own name) and the file replaced at commit (file: a link's).
    OutputName name;
    std::string temp;    // what the writers write
    mode_t mode;         // what the output gets: the earlier file's, else the umask's
    uid_t uid;           // the earlier file's owner and group, kept where the
    gid_t gid;           // writer may (-1: a new file)
};

// Never destroyed: exit handlers of other threads may still reach it.
struct Registry {
    std::timed_mutex mutex;
    std::vector<Staged> outputs;
    std::unordered_set<std::string> scratch;
    std::vector<std::string> dirs;
    bool standardOutput = false;  // "-" is an output of this run
    std::atomic<bool> strict{false};  // openRunFile opens only names made for the run
    // Streams written in place that two writers would interleave in (pipes,
    // FIFOs, files behind a descriptor), by identity.
    std::vector<std::pair<dev_t, ino_t>> streams;
    std::atomic<bool> sealed{false};  // discarded for good, the lock kept
    std::atomic<std::thread::id> sealer{};  // the thread that did it
    // A stop (stopRunOutputs) and the commit it may meet: a commit under
    // way ends before its next rename and hands the sealed registry to the
    // stopping thread, with what became of the outputs.
    std::atomic<bool> stopAsked{false};
    std::atomic<std::thread::id> stopper{};
    std::atomic<bool> committing{false};
    std::atomic<bool> handedOver{false};
    std::atomic<StopOutcome> outcome{StopOutcome::Discarded};
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Staged name -> the output's name, and a part file of an output -> the
// output it is a part of, for messages ("the part of OUTPUT [in DIR]"). A
// lock of its own: messages are made while the registry's lock is held.
struct Part {
    std::string owner;   // an output's name, or another part's path
    std::string dir;     // the folder the part was made in, as given
    std::string folder;  // that folder resolved
};

struct ShownNames {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> names;
    std::vector<std::string> declared;  // outputs staged late, known early
    std::unordered_map<std::string, Part> parts;
    // Scratch files made before the outputs were known (an algo's own at its
    // set-up): path, name, dir, slen, for showPartsOf to name.
    struct Unowned {
        std::string path, name, dir;
        size_t slen;
    };
    std::vector<Unowned> unowned;
    std::atomic<size_t> count{0};
};

ShownNames& shownNames() {
    static ShownNames* n = new ShownNames;
    return *n;
}

void countShown(ShownNames& n) { n.count = n.names.size() + n.parts.size(); }

void showAs(const std::string& temp, const std::string& target) {
    ShownNames& n = shownNames();
    std::lock_guard<std::mutex> lock(n.mutex);
    n.names.emplace_back(temp, target);
    countShown(n);
}

void forgetShownNames() {
    ShownNames& n = shownNames();
    std::lock_guard<std::mutex> lock(n.mutex);
    n.names.clear();
    n.declared.clear();
    n.parts.clear();
    n.unowned.clear();
    n.count = 0;
}

std::string realFolder(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(directoryOf(path).c_str(), buf) ? std::string(buf) : directoryOf(path);
}

// Whether name is made from output: output with an ending after it
// (".part", "_3"), or a shard's "_3" put before its last slen characters
// ("o_3.bam" of "o.bam").
bool partName(const std::string& name, const std::string& output, size_t slen) {
    if (name.size() <= output.size()) return false;
    if (name.compare(0, output.size(), output) == 0 && (name[output.size()] == '.' || name[output.size()] == '_'))
        return true;
    if (slen == 0 || output.size() <= slen) return false;
    const size_t head = output.size() - slen;
    return name.compare(0, head, output, 0, head) == 0 && name[head] == '_' &&
           name.compare(name.size() - slen, slen, output, head, slen) == 0;
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A scratch file made for name (given as a path, or as a file name in dir),
// where name is made from an output's name (as the user gave it, or
// staged; a file name alone also with the staged file's name), reads
// as a part of that output: the user never named the file, and a full disk
// there is the output's. A part of a staged scratch file (a part itself)
// reads as a part of the output. Its folder is
// said when it is not the output's own (the temporary folder), for that is
// where the space ran out.
const std::string* findOwner(const ShownNames& n, const std::string& name, const std::string& dir, size_t slen);

void showPartAs(const std::string& path, const std::string& name, const std::string& dir, size_t slen) {
    ShownNames& n = shownNames();
    std::lock_guard<std::mutex> lock(n.mutex);
    const std::string* owner = findOwner(n, name, dir, slen);
    if (!owner) {
        n.unowned.push_back({path, name, dir, slen});
        return;
    }
    n.parts[path] = Part{*owner, dir, realFolder(path)};
    countShown(n);
}

// The output a scratch file made for name would be a part of, as a message
// names it: "" when none.
std::string partOwner(const std::string& name, const std::string& dir, size_t slen) {
    ShownNames& n = shownNames();
    std::lock_guard<std::mutex> lock(n.mutex);
    const std::string* owner = findOwner(n, name, dir, slen);
    return owner ? *owner : std::string();
}

// mutex held.
const std::string* findOwner(const ShownNames& n, const std::string& name, const std::string& dir, size_t slen) {
    const bool bare = name.find('/') == std::string::npos;
    const std::string inDir = bare ? dir + "/" + name : name;
    const std::string* owner = nullptr;
    size_t longest = 0;
    // A staged name's file name alone is the run's own: no other output's.
    auto consider = [&](const std::string& output, const std::string& shown, bool staged) {
        if (output.size() <= longest) return;
        if (partName(name, output, slen) || partName(inDir, output, slen) ||
            (staged && bare && partName(name, nameOf(output), slen))) {
            owner = &shown;
            longest = output.size();
        }
    };
    for (const auto& p : n.names) {
        consider(p.first, p.second, true);
        consider(p.second, p.second, false);
    }
    for (const std::string& d : n.declared) consider(d, d, false);
    return owner;
}

// "the part of OUTPUT [in DIR]" for a part's path; mutex held.
std::string shownPart(const ShownNames& n, const std::string& path) {
    const Part& part = n.parts.at(path);
    std::string output = part.owner;
    for (int depth = 0; depth < 8; ++depth) {
        const auto up = n.parts.find(output);
        if (up == n.parts.end()) break;
        output = up->second.owner;
    }
    std::string outputFolder = realFolder(output);
    for (const auto& p : n.names)
        if (p.second == output) outputFolder = realFolder(p.first);
    return "the part of " + output + (part.folder != outputFolder ? " in " + part.dir : std::string());
}

void forgetPart(const std::string& path) {
    ShownNames& n = shownNames();
    std::lock_guard<std::mutex> lock(n.mutex);
    n.unowned.erase(std::remove_if(n.unowned.begin(), n.unowned.end(),
                                   [&path](const ShownNames::Unowned& u) { return u.path == path; }),
                    n.unowned.end());
    if (n.parts.erase(path)) countShown(n);
}

typedef std::unique_lock<std::timed_mutex> Lock;

// The registry's lock; none once the run's files were discarded for good.
// A thread that comes while the final discard runs waits for the process
// to end; the thread that did it (exit handlers, destructors after them)
// gets no lock rather than waiting on itself.
Lock take(Registry& r) {
    if (r.sealed.load()) return Lock();
    return Lock(r.mutex);
}


// The staged file's name in its folder: ".tmp<pid>[.k]_" and as much of the
// end of name as keeps it, and an index suffix after it, within NAME_MAX
// (writers choose compression and index kind from the ending).
std::string stagedName(const std::string& tag, const std::string& name) {
    // Room for the longest index suffix always: a legal 251-character
    // output has a legal index name, and so must its staged name.
    const size_t limit = NAME_MAX - 5;
    const size_t room = limit > tag.size() ? limit - tag.size() : 0;
    return tag + (name.size() > room ? name.substr(name.size() - room) : name);
}

[[noreturn]] void refuseRepeated(const std::string& target) {
    throw InvalidArgument(formatError(ERR_FMT("Output %s is given more than once\n"), target.c_str()));
}

// Refuses two outputs when writing both would lose one: the same file, or
// one of them a name where a reader looks for the other's index (the
// spellings the commit removes as stale, the index a writer puts beside
// it). Each output as the user named it (typed) and by its file; b is the
// later one.
void refuseColliding(const OutputName& outA, const OutputName& outB) {
    const std::string &shownA = outA.typed, &a = outA.file, &shownB = outB.typed, &b = outB.file;
    if (a == b) refuseRepeated(shownB);
    auto refuse = [](const std::string& index, const std::string& data) {
        throw InvalidArgument(formatError(
            ERR_FMT("Output %s is an index file name of the output %s: writing one would remove or replace the "
                    "other\n"),
            index.c_str(), data.c_str()));
    };
    for (const std::string& idx : inputIndexPaths(a))
        if (idx == b) refuse(shownB, shownA);
    for (const std::string& idx : inputIndexPaths(b))
        if (idx == a) refuse(shownA, shownB);
}

[[noreturn]] void failOpen(const std::string& target, int err) {
    throw InvalidArgument(formatError(ERR_FMT("Failed to open file %s, %s\n"), target.c_str(), strerror(err)));
}

// Whether an output's file, in its folder (up), is a mount point: a file
// mounted on its own (containers mount single files so) cannot be renamed
// onto. A bind mount from the same file system keeps the device number, so
// the mount table is read too.
bool isMountPoint(const OutputName& out, const struct stat& up) {
    if (!out.exists) return false;
    if (up.st_dev != out.dev) return true;
    const std::string& path = out.file;
    FILE* f = fopen("/proc/self/mountinfo", "re");  // source-check: reads the kernel's mount table
    if (!f) return false;
    char line[8192];
    bool found = false;
    // source-check: the kernel's mount table, read in bounded pieces
    while (!found && fgets(line, sizeof line, f)) {
        // "id parent major:minor root mountpoint ...", the mount point with
        // spaces and the like as octal escapes.
        char point[4096];
        if (sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1) continue;
        std::string p;
        for (const char* c = point; *c; ++c) {
            if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] && c[3]) {
                p += char((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
                c += 3;
            } else {
                p += *c;
            }
        }
        found = p == path;
    }
    fclose(f);
    return found;
}

// Refuses, before any work, a target that the commit could not rename onto:
// a name over NAME_MAX, a folder the user cannot write (the folder's fault,
// named), another user's file in a sticky folder, a mounted file.
void checkReplaceable(const OutputName& out) {
    const std::string &target = out.typed, &file = out.file;
    const std::string name = nameOf(file);
    if (name.size() > NAME_MAX) failOpen(target, ENAMETOOLONG);
    // The index a writer puts beside a compressed or alignment output.
    auto endsWith = [&name](const char* e) {
        const size_t n = strlen(e);
        return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, e) == 0;
    };
    const char* index = endsWith(".cram") ? ".crai" : endsWith(".bam") ? ".bai" : endsWith(".gz") ? ".tbi" : "";
    if (name.size() + strlen(index) > NAME_MAX)
        throw InvalidArgument(formatError(ERR_FMT("Failed to open file %s, %s: its index %s%s would be\n"),
                                          target.c_str(), strerror(ENAMETOOLONG), name.c_str(), index));
    const std::string folder = directoryOf(file);
    struct stat dir;
    // A missing folder fails the staged file's open, with the writer's message.
    if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return;
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        const int err = errno;
        throw InvalidArgument(formatError(ERR_FMT("Failed to open file %s: its folder %s is not writable: %s\n"),
                                          target.c_str(), folder.c_str(), strerror(err)));
    }
    if (!out.exists) return;
    if (S_ISDIR(out.mode)) failOpen(target, EISDIR);
    const uid_t me = geteuid();
    if ((dir.st_mode & S_ISVTX) && me != 0 && out.uid != me && dir.st_uid != me)
        throw InvalidArgument(formatError(
            ERR_FMT("Output %s cannot be replaced: it is another user's file in the sticky folder %s\n"),
            target.c_str(), folder.c_str()));
    if (isMountPoint(out, dir))
        throw InvalidArgument(formatError(
            ERR_FMT("Output %s is a mount point (a file mounted on its own): it cannot be replaced as a whole, "
                    "refusing to write it\n"),
            target.c_str()));
}

// Whether path (a file or folder) is append-only or immutable (chattr +a,
// +i): nothing renames onto it or out of it. False where the file system
// keeps no such flags.
bool attributeForbidsReplace(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);  // source-check: flags
    if (fd < 0) return false;
    int flags = 0;
    const bool kept = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    return kept && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL));
}

// Refuses, before any work, what would fail only at the commit: an
// append-only or immutable output or folder, and an index beside the output
// that is a link into another file system (the new index is renamed to
// where the link points, which no rename reaches).
void checkCommittable(const OutputName& out) {
    const std::string &target = out.typed, &file = out.file, &named = out.named;
    const std::string folder = directoryOf(file);
    for (const std::string* at : {&file, &folder})
        if ((at == &folder || out.exists) && attributeForbidsReplace(*at))
            throw InvalidArgument(formatError(
                ERR_FMT("Output %s cannot be replaced: %s is append-only or immutable (chattr +a or +i); clear "
                        "the attribute (chattr -a -i) or name another file\n"),
                target.c_str(), at->c_str()));
    // The commit removes or replaces every index a reader of either name
    // looks for (a link to one goes, not its file): those there, each looked
    // at once.
    std::vector<std::pair<std::string, struct stat>> there;
    for (const std::string* at : {&file, &named}) {
        if (at == &named && named == file) break;
        for (const std::string& idx : inputIndexPaths(*at)) {
            struct stat st;
            if (lstat(idx.c_str(), &st) == 0) there.emplace_back(idx, st);
        }
    }
    for (const auto& idx : there)
        if (!S_ISLNK(idx.second.st_mode) && attributeForbidsReplace(idx.first))
            throw InvalidArgument(formatError(
                ERR_FMT("Output %s cannot be written: the old index %s beside it is append-only or immutable "
                        "(chattr +a or +i), and the new output would leave it describing other data; clear "
                        "the attribute (chattr -a -i) or name another file\n"),
                target.c_str(), idx.first.c_str()));
    // The index kinds a writer puts beside such a name.
    auto endsWith = [&file](const char* e) {
        const size_t n = strlen(e);
        return file.size() >= n && strcasecmp(file.c_str() + file.size() - n, e) == 0;
    };
    std::vector<const char*> written;
    if (endsWith(".cram")) written = {".crai"};
    if (endsWith(".bam")) written = {".bai"};
    if (endsWith(".gz")) written = {".tbi", ".csi"};
    // A link to an index the writer rewrites stays (the new index goes where
    // it points).
    auto rewritten = [&](const std::pair<std::string, struct stat>& idx) {
        if (!S_ISLNK(idx.second.st_mode)) return false;
        for (const char* x : written)
            if (idx.first == file + x || idx.first == named + x) return true;
        return false;
    };
    // An old index the commit removes must be in a folder the run can
    // change: beside a link's own name that may be another folder than the
    // file's (a read-only one).
    for (const auto& idx : there) {
        if (rewritten(idx)) continue;
        const std::string where = directoryOf(idx.first);
        if (access(where.c_str(), W_OK | X_OK) != 0) {
            const int err = errno;
            throw InvalidArgument(formatError(
                ERR_FMT("Output %s cannot be written: the old index %s beside it would describe other data, "
                        "and its folder %s is not writable to remove it (%s); remove the index or name "
                        "another file\n"),
                target.c_str(), idx.first.c_str(), where.c_str(), strerror(err)));
        }
    }
    struct stat here;
    bool known = false;
    for (const auto& idx : there) {
        char buf[PATH_MAX];
        if (!rewritten(idx) || !realpath(idx.first.c_str(), buf)) continue;
        if (!known && stat(folder.c_str(), &here) != 0) return;
        known = true;
        struct stat far;
        if (stat(directoryOf(buf).c_str(), &far) == 0 && far.st_dev != here.st_dev)
            throw InvalidArgument(formatError(
                ERR_FMT("Output %s cannot be written with its index: %s is a link into another file system "
                        "(%s), where the new index cannot be moved; remove the link or write the output "
                        "there\n"),
                target.c_str(), idx.first.c_str(), buf));
    }
}

// Whether a symbolic link loop stands at target (as the shell's "Too many
// levels of symbolic links").
bool inLinkLoop(const std::string& target) {
    struct stat st;
    return stat(target.c_str(), &st) != 0 && errno == ELOOP;
}

// Whether target names a URL: no output is written to one.
bool isUrl(const std::string& target) {
    const size_t colon = target.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!isalnum(static_cast<unsigned char>(target[i])) && target[i] != '+' && target[i] != '-' &&
            target[i] != '.')
            return false;
    return target.find('/') == colon + 1;
}

void unlinkWithIndexes(const std::string& path) {
    unlink(path.c_str());
    for (const char* const* s = kOutputIndexSuffixes; *s; ++s) unlink((path + *s).c_str());
}

void removeScratch(Registry& r) {
    for (const std::string& p : r.scratch) unlinkWithIndexes(p);
    r.scratch.clear();
    for (auto it = r.dirs.rbegin(); it != r.dirs.rend(); ++it) rmdir(it->c_str());
    r.dirs.clear();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

namespace {
bool madeForRun(const Registry& r, const std::string& path);
}  // namespace

bool outputWrittenInPlace(const std::string& target) {
    if (target == "-") return true;
    {
        // The run's own names (a staged output, a scratch file) are files.
        Registry& r = registry();
        Lock lock = take(r);
        if (lock && madeForRun(r, target)) return false;
    }
    // Decided by what the name leads to: a name no output may be is never
    // given side files either.
    try {
        return resolveOutputName(target).inPlace();
    } catch (const InvalidArgument&) {
        return true;
    }
}

void checkDistinctOutputs(const std::vector<std::string>& targets) {
    std::vector<OutputName> files;
    std::vector<std::pair<dev_t, ino_t>> streams;
    bool standardOutput = false;
    for (const std::string& t : targets) {
        if (t == "-") {
            // Two writers on one stream would interleave their data.
            if (standardOutput) refuseRepeated(t);
            standardOutput = true;
        }
        const OutputName v = resolveOutputName(t);
        // Devices (/dev/null, a terminal) take any number of outputs.
        if (v.kind == OutputKind::Device) continue;
        if (v.kind == OutputKind::Stream) {
            // "-" and /dev/stdout, a FIFO named twice: one stream.
            if (!v.exists) continue;
            for (const auto& s : streams)
                if (s.first == v.dev && s.second == v.ino) refuseRepeated(t);
            streams.emplace_back(v.dev, v.ino);
            continue;
        }
        for (const OutputName& f : files) refuseColliding(f, v);
        files.push_back(v);
    }
    // A file written through a stream alias and named as a file too.
    for (const OutputName& f : files) {
        if (!f.exists) continue;
        for (const auto& s : streams)
            if (s.first == f.dev && s.second == f.ino) refuseRepeated(f.file);
    }
}

void checkDeviceFolderOutputs(const std::vector<std::string>& targets) {
    for (const std::string& t : targets)
        if (t != "-" && resolveOutputName(t).missingDevice)
            throw InvalidArgument(formatError(
                ERR_FMT("Output %s is in a device folder but is no device: no file is created there\n"), t.c_str()));
}

std::string stageOutput(const std::string& target) {
    int err = 0;
    std::string temp = stageOutput(target, &err);
    if (temp.empty()) failOpen(target, err);
    return temp;
}

void checkOutputTarget(const std::string& target) {
    if (target == "-") return;
    if (isUrl(target))
        throw InvalidArgument(
            formatError(ERR_FMT("Output %s is a URL: outputs are written to local files only\n"), target.c_str()));
    if (inLinkLoop(target)) failOpen(target, ELOOP);
}

std::string stageOutput(const std::string& target, int* err) {
    const OutputName v = resolveOutputName(target);
    if (v.missingDevice) {
        *err = ENOENT;
        return std::string();
    }
    // A folder is no output: the writer's own message says so.
    if (v.kind == OutputKind::File && v.exists && S_ISDIR(v.mode)) {
        *err = EISDIR;
        return std::string();
    }
    if (v.inPlace()) {
        Registry& r = registry();
        Lock lock = take(r);
        if (!lock) return target;
        // Two writers on standard output would interleave their data.
        if (target == "-") {
            if (r.standardOutput) refuseRepeated(target);
            r.standardOutput = true;
        }
        if (v.kind == OutputKind::Device || !v.exists) return target;
        // A stream is checked as a file is: the shell may have opened an
        // input of the run for it ("- >> input.vcf").
        checkIdentityIsNoRunInput(shownOutputName(target), v.dev, v.ino);
        for (const auto& s : r.streams)
            if (s.first == v.dev && s.second == v.ino) refuseRepeated(target);
        for (const Staged& s : r.outputs)
            if (s.name.exists && s.name.dev == v.dev && s.name.ino == v.ino) refuseRepeated(target);
        r.streams.emplace_back(v.dev, v.ino);
        return target;
    }
    Registry& r = registry();
    Lock lock = take(r);
    if (!lock) {
        *err = ECANCELED;
        return std::string();
    }
    const std::string& file = v.file;
    // The run's scratch folders go at its end with all they hold; only a
    // scratch file the run made there may be staged (a part written whole).
    const bool scratch = r.scratch.count(target) || r.scratch.count(file);
    // file is where every link leads, its folder resolved.
    const std::string real = r.dirs.empty() || scratch ? std::string() : file;
    for (const std::string& d : r.dirs)
        if (real.size() > d.size() + 1 && real.compare(0, d.size(), d) == 0 && real[d.size()] == '/')
            throw InvalidArgument(formatError(
                ERR_FMT("Output %s is in the run's temporary folder %s, which is removed at its end: name a file "
                        "elsewhere\n"),
                target.c_str(), d.c_str()));
    for (const Staged& s : r.outputs) refuseColliding(s.name, v);
    if (v.exists)
        for (const auto& s : r.streams)
            if (s.first == v.dev && s.second == v.ino) refuseRepeated(target);
    // A file read so far (a parameter file's table, a merge's part) is kept.
    checkOutputIsNoRunInput(v);
    checkReplaceable(v);
    checkCommittable(v);
    const bool hadFile = v.exists;
    // Replacing a file is allowed only where writing into it would be.
    if (hadFile && access(file.c_str(), W_OK) != 0) {
        *err = errno;
        return std::string();
    }
    const std::string folder = directoryOf(file) + "/";
    const std::string tag = ".tmp" + std::to_string(long(getpid()));
    std::string temp = folder + stagedName(tag + "_", nameOf(file));
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A file of that name may be a run of the same id in another process
    // namespace, or a user's: never removed, another name is taken.
    for (int k = 1; fd < 0 && errno == EEXIST && k < 1000; ++k) {
        temp = folder + stagedName(tag + "." + std::to_string(k) + "_", nameOf(file));
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        *err = errno;
        return std::string();
    }
    // A new output gets what any file created under the umask gets.
    struct stat made;
    const bool known = fstat(fd, &made) == 0;
    mode_t mode = known ? made.st_mode & 07777 : 0644;
    // Named again by another output (/dev/fd/N of its writer), it is refused.
    if (known) addRunMadeFile(made.st_dev, made.st_ino);
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    if (hadFile) {
        mode = v.mode & 07777;
        uid = v.uid;
        gid = v.gid;
        fchmod(fd, mode);
    }
    close(fd);
    r.outputs.push_back({v, temp, mode, uid, gid});
    showAs(temp, target);
    return temp;
}

namespace {

// A name beside path for an earlier file kept until the commit is whole.
std::string asideName(const std::string& path, int k) {
    const std::string tag = ".tmp" + std::to_string(long(getpid())) + ".old" + std::to_string(k) + "_";
    return directoryOf(path) + "/" + stagedName(tag, nameOf(path));
}

struct Undo {
    std::string at;     // a name the commit changed
    std::string saved;  // the earlier file, kept aside; "" when at was new
};

// Keeps the file at path aside (a second link to it, else the file moved)
// so that a failed commit can put it back. "" with errno when neither works
// or path is a folder.
std::string keepAside(const std::string& path, int* counter) {
    // A folder is no earlier file: moved aside, a file would take its place.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return std::string();
    }
    for (int tries = 0; tries < 100; ++tries) {
        const std::string aside = asideName(path, (*counter)++);
        if (link(path.c_str(), aside.c_str()) == 0) return aside;
        if (errno == EEXIST) continue;
        if (rename(path.c_str(), aside.c_str()) == 0) return aside;  // source-check: the commit's own rename
        if (errno != EEXIST) return std::string();
    }
    errno = EEXIST;
    return std::string();
}

// The file a name leads to when it is a live symbolic link; "" otherwise.
std::string linkedFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Test hook: the commit fails at its last rename, as a disk that fails then
// would, so tests can see every earlier file put back.
bool failLastRename() {
    const char* v = testHookValue(Setting::QuorvaneTestFailLastRename);
    return v && *v == '1';
}

// Test hook: the signals the commit sends its own process, one after the
// other, before its last rename (none: empty), so tests can see a stop that
// comes during the commit, and that a signal left out of the run's guard
// ends the process there.
std::vector<int> signalsInCommit() {
    std::vector<int> out;
    const char* v = testHookValue(Setting::QuorvaneTestSignalInCommit);
    for (const char* p = v ? v : ""; *p;) {
        char* end = nullptr;
        const long sig = strtol(p, &end, 10);
        if (end == p) break;
        if (sig > 0 && sig < NSIG) out.push_back(int(sig));
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

// Test hook: the commit says when it starts and, after its first rename,
// waits for a byte on standard input (or its end), so that tests can start a
// second commit of the same names while this one is half done.
bool holdInCommit() {
    const char* v = testHookValue(Setting::QuorvaneTestHoldInCommit);
    return v && *v == '1';
}

void holdAfterFirstRename() {
    fputs("Test hook: the commit holds after its first rename\n", stderr);
    fflush(stderr);
    char c;
    while (read(0, &c, 1) < 0 && errno == EINTR) {
    }
}

// Sends the hook's signals and waits for the stop they start, so that the
// stop surely comes before the rename: every one is sent before the stop
// can end the process.
void stopBeforeRename(const Registry& r, const std::vector<int>& signals) {
    for (int sig : signals) kill(getpid(), sig);
    for (int waited = 0; waited < 10000 && !r.stopAsked.load(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Test hook: how long the commit stalls before its last rename (0: not at
// all), so tests can see a stop outwait a commit however long it takes.
int stallInCommitMs() {
    const char* v = testHookValue(Setting::QuorvaneTestStallInCommit);
    return v ? atoi(v) : 0;
}

// The lock a commit takes in each folder it renames into: a hidden file of
// the folder that only runs take, so that a user's own lock on the folder
// (flock(1) over a job that writes there) never holds a commit up. Its text
// says whose it is.
constexpr char kCommitLockName[] = ".quorvane_commit.lock";
constexpr char kCommitLockText[] = "quorvane commit lock\n";
// How long a commit waits for another run's lock before it says so.
constexpr int kLockNoticeMs = 2000;

// Who holds a lock file, by what it says: "process N, which is writing its
// own outputs there" (and " (it is stopped: kill -CONT N lets it go on)"
// when it is), or "another run, which is writing its outputs there".
std::string lockHolder(int fd) {
    char text[128] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    const size_t head = sizeof kCommitLockText - 1;
    long pid = 0;
    if (n <= 0 || size_t(n) <= head || sscanf(text + head, "pid %ld", &pid) != 1 || pid <= 0)
        return "another run, which is writing its outputs there";
    const std::string who = "process " + std::to_string(pid) + ", which is writing its own outputs there";
    // source-check: the kernel's own status of the holder
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return who;
    char line[512] = {};
    const bool read = fgets(line, sizeof line, f) != nullptr;  // source-check: the kernel's own line
    fclose(f);
    const char* close = read ? strrchr(line, ')') : nullptr;
    if (close && close[1] == ' ' && (close[2] == 'T' || close[2] == 't'))
        return who + " (it is stopped: kill -CONT " + std::to_string(pid) + " lets it go on)";
    return who;
}

// The folders of a commit, locked for its length: two runs committing one
// name at once would pair one run's data with the other's index. Taken in
// one order (device, inode) so that two commits never wait on each other.
// A folder where no lock file can be made (a file system without locks, a
// name there that is no run's lock) is left as it is. The file goes when
// the commit ends, under the lock: a run that opened it meanwhile finds it
// gone once it holds it, and takes the lock anew.
class FolderLocks {
public:
    FolderLocks() = default;
    FolderLocks(const FolderLocks&) = delete;
    FolderLocks& operator=(const FolderLocks&) = delete;
    ~FolderLocks() { release(); }

    // Removes the lock files and lets the folders go: before the run's
    // scratch folders are removed (one may hold a lock file) and before a
    // stop may end the process.
    void release() {
        for (const auto& h : held_) {
            // Only the lock's own file: an output of that name renamed onto
            // it stays.
            struct stat a, b;
            if (fstat(h.first, &a) == 0 && lstat(h.second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                a.st_ino == b.st_ino)
                unlink(h.second.c_str());
            close(h.first);
        }
        held_.clear();
    }

    // False when stop() turned true while waiting.
    template <class Stop>
    bool take(const std::vector<std::string>& folders, Stop stop) {
        std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> order;
        for (const std::string& f : folders) {
            struct stat st;
            if (stat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            const auto id = std::make_pair(st.st_dev, st.st_ino);
            bool seen = false;
            for (const auto& o : order) seen |= o.first == id;
            if (!seen) order.push_back({id, f});
        }
        std::sort(order.begin(), order.end());
        for (const auto& o : order)
            if (!lockFolder(o.second, stop)) return false;
        return true;
    }

private:
    template <class Stop>
    bool lockFolder(const std::string& folder, Stop stop) {
        const std::string path = folder + "/" + kCommitLockName;
        const auto since = std::chrono::steady_clock::now();
        bool told = false;
        for (;;) {
            const int fd = open(path.c_str(),  // source-check: the commit's lock file
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
            if (fd < 0) return true;
            struct stat mine;
            if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) || !lockFile(fd, mine)) {
                close(fd);
                return true;
            }
            for (;;) {
                if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
                if (errno != EWOULDBLOCK && errno != EINTR) {
                    close(fd);
                    return true;
                }
                if (stop()) {
                    close(fd);
                    return false;
                }
                const auto waited = std::chrono::steady_clock::now() - since;
                if (!told && waited > std::chrono::milliseconds(kLockNoticeMs)) {
                    told = true;
                    fprintf(stderr,
                            "Waiting to write the outputs into %s: its commit lock %s is held by %s\n",
                            folder.c_str(), path.c_str(), lockHolder(fd).c_str());
                    fflush(stderr);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Still the folder's lock file, not one its holder removed.
            struct stat now;
            if (stat(path.c_str(), &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) {
                const std::string text = kCommitLockText + std::string("pid ") + std::to_string(long(getpid())) + "\n";
                if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) < 0) {
                    // The lock holds all the same; only the waiters' note lacks its holder.
                }
                held_.emplace_back(fd, path);
                if (told) {
                    fprintf(stderr, "The lock of %s is taken: writing the outputs\n", folder.c_str());
                    fflush(stderr);
                }
                return true;
            }
            close(fd);
        }
    }

    // Whether the file open at fd is a run's lock file: empty (just made)
    // or holding a run's text. A user's file of that name is never taken,
    // and so never removed.
    static bool lockFile(int fd, const struct stat& st) {
        if (st.st_size == 0) return true;
        char head[sizeof kCommitLockText - 1];
        return pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) && memcmp(head, kCommitLockText, sizeof head) == 0;
    }

    std::vector<std::pair<int, std::string>> held_;
};

}  // namespace

bool commitRunOutputs() {
    Registry& r = registry();
    Lock lock = take(r);
    if (!lock) return false;
    r.committing = true;
    bool ok = true;
    // A file read after its output was staged (named in a parameter file,
    // a list) is kept: the run fails before any output is renamed.
    for (const Staged& s : r.outputs) {
        try {
            // The file as it is now: the inputs read since it was staged
            // are judged by what they are.
            OutputName now = s.name;
            struct stat st;
            now.exists = stat(now.file.c_str(), &st) == 0;
            now.dev = st.st_dev;
            now.ino = st.st_ino;
            checkOutputIsNoRunInput(now);
        } catch (const InvalidArgument& e) {
            fputs(e.what(), stderr);
            ok = false;
            break;
        }
    }
    clearRunInputs();
    // All or nothing: every file the commit replaces or removes is kept
    // aside until every rename succeeded, and put back when one fails.
    std::vector<Undo> done;
    int counter = 0;
    size_t renames = 0, renamed = 0, moves = 0;
    for (const Staged& s : r.outputs) {
        ++renames;
        for (const char* const* x = kOutputIndexSuffixes; *x; ++x) renames += exists(s.temp + *x);
    }
    const bool failLast = failLastRename();
    const std::vector<int> hookSignals = signalsInCommit();
    const bool hold = holdInCommit();
    bool held = false;
    const int hookStall = stallInCommitMs();
    // A stop ends the commit before its next change; the stopping thread
    // says so.
    auto stopped = [&r] {
        if (!r.stopAsked.load()) return false;
        errno = EINTR;
        return true;
    };
    FolderLocks locks;
    if (hold) {
        fputs("Test hook: the commit starts\n", stderr);
        fflush(stderr);
    }
    {
        std::vector<std::string> folders;
        for (const Staged& s : r.outputs) folders.push_back(directoryOf(s.name.file));
        if (ok && !locks.take(folders, stopped)) ok = false;
    }
    auto move = [&](const std::string& from, const std::string& to, const std::string& shown) {
        if ((!hookSignals.empty() || hookStall > 0) && ++moves == renames) {
            if (!hookSignals.empty()) stopBeforeRename(r, hookSignals);
            if (hookStall > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hookStall));
        }
        if (stopped()) return false;
        std::string saved;
        if (exists(to)) {
            saved = keepAside(to, &counter);
            if (saved.empty()) {
                REPORT_ERROR("Failed to write to %s: %s\n", shown.c_str(), strerror(errno));
                return false;
            }
        }
        errno = EIO;
        if ((failLast && ++renamed == renames) || rename(from.c_str(), to.c_str()) != 0) {  // source-check: the commit
            REPORT_ERROR("Failed to write to %s: %s\n", shown.c_str(), strerror(errno));
            if (!saved.empty()) done.push_back({to, saved});
            return false;
        }
        done.push_back({to, saved});
        if (hold && !held) {
            held = true;
            holdAfterFirstRename();
        }
        return true;
    };
    for (const Staged& s : r.outputs) {
        if (!ok) break;
        // Every index a reader of either name looks for would describe the
        // wrong data; a link to an index stays when a new index goes where
        // it points.
        std::vector<std::string> stale;
        for (const std::string* at : {&s.name.file, &s.name.named})
            for (const std::string& idx : inputIndexPaths(*at))
                if (std::find(stale.begin(), stale.end(), idx) == stale.end()) stale.push_back(idx);
        for (const std::string& idx : stale) {
            if (!ok) break;
            struct stat st;
            if (lstat(idx.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                bool rewritten = false;
                for (const char* const* x = kOutputIndexSuffixes; *x; ++x)
                    rewritten |= (idx == s.name.file + *x || idx == s.name.named + *x) && exists(s.temp + *x) &&
                                 !linkedFile(idx).empty();
                if (rewritten) continue;
            }
            if (stopped()) {
                ok = false;
                break;
            }
            const std::string saved = keepAside(idx, &counter);
            if (saved.empty() || (exists(idx) && unlink(idx.c_str()) != 0)) {
                REPORT_ERROR("Failed to remove the old index %s: %s\n", idx.c_str(), strerror(errno));
                ok = false;
            }
            if (!saved.empty()) done.push_back({idx, saved});
        }
        if (!ok) break;
        // A writer may have put a scratch file (mode 0600) in the staged
        // file's place; the owner and group of a replaced file stay where
        // the writer may set them.
        auto settle = [&s](const std::string& path) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != s.mode) chmod(path.c_str(), s.mode);
            if (s.uid != uid_t(-1) && chown(path.c_str(), s.uid, s.gid) != 0 &&
                chown(path.c_str(), uid_t(-1), s.gid) != 0) {
                // Not allowed: the writer's own, as any new file.
            }
        };
        settle(s.temp);
        ok = move(s.temp, s.name.file, s.name.typed);
        // The index goes beside the file it describes, with that file's
        // mode: a private file gets a private index. An index that is a
        // link gets the new index where it points.
        for (const char* const* x = kOutputIndexSuffixes; ok && *x; ++x) {
            const std::string from = s.temp + *x;
            if (!exists(from)) continue;
            std::string to = s.name.file + *x;
            const std::string through = linkedFile(to).empty() ? linkedFile(s.name.named + *x) : linkedFile(to);
            if (!through.empty()) to = through;
            settle(from);
            ok = move(from, to, s.name.typed + *x);
        }
    }
    if (!ok) {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            struct stat a, b;
            if (it->saved.empty()) {
                unlink(it->at.c_str());
            } else if (stat(it->at.c_str(), &a) == 0 && stat(it->saved.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                       a.st_ino == b.st_ino) {
                // Still the earlier file (its rename failed): the second
                // link goes, since a rename between two links does nothing.
                unlink(it->saved.c_str());
            } else if (rename(it->saved.c_str(), it->at.c_str()) != 0) {  // source-check: the commit's undo
                REPORT_ERROR("Failed to put back %s (kept as %s): %s\n", it->at.c_str(), it->saved.c_str(),
                             strerror(errno));
            }
        }
    } else {
        for (const Undo& u : done)
            if (!u.saved.empty()) unlink(u.saved.c_str());
    }
    for (const Staged& s : r.outputs) unlinkWithIndexes(s.temp);
    locks.release();
    r.outputs.clear();
    r.streams.clear();
    r.standardOutput = false;
    removeScratch(r);
    forgetShownNames();
    forgetOutputNames();
    r.outcome = ok ? StopOutcome::Committed : StopOutcome::Undone;
    if (r.stopAsked.load()) {
        // The stopping thread ends the process: nothing more is made, and
        // its status stands over this thread's.
        r.sealer = r.stopper.load();
        r.sealed = true;
        lock.release();
        r.handedOver = true;
    }
    r.committing = false;
    return ok;
}

namespace {

// discardRunOutputs with the registry's lock taken.
void discardLocked(Registry& r, bool keepLocked) {
    clearRunInputs();
    for (const Staged& s : r.outputs) unlinkWithIndexes(s.temp);
    r.outputs.clear();
    r.streams.clear();
    r.standardOutput = false;
    removeScratch(r);
    forgetOutputNames();
    // Messages printed after the discard still name the outputs.
    if (!keepLocked) forgetShownNames();
    if (keepLocked) {
        r.sealer = std::this_thread::get_id();
        r.sealed = true;
    } else {
        r.mutex.unlock();
    }
}

}  // namespace

void discardRunOutputs(bool keepLocked) {
    Registry& r = registry();
    // The thread that discarded for good holds the lock: it may come here
    // again through an exit handler.
    if (r.sealed.load()) {
        // Another thread discarded for good and is ending the process (a
        // signal's stop, an abort): its status stands. A thread failing on
        // the way out (a part file already removed) waits for that end
        // rather than exiting first with a status of its own.
        if (keepLocked && r.sealer.load() != std::this_thread::get_id())
            for (;;) pause();
        return;
    }
    if (!r.mutex.try_lock_for(std::chrono::seconds(5))) return;
    discardLocked(r, keepLocked);
}

StopOutcome stopRunOutputs() {
    Registry& r = registry();
    if (r.sealed.load()) {
        if (r.sealer.load() != std::this_thread::get_id())
            for (;;) pause();
        return r.outcome.load();
    }
    r.stopper = std::this_thread::get_id();
    r.stopAsked = true;
    // A commit under way is waited for however long its rename takes (a
    // stalled network file system): stopped half way, it would leave a
    // mix of new and earlier files.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (r.mutex.try_lock_for(std::chrono::milliseconds(20))) break;
        // The commit hands over before it stops committing: read in this
        // order, a commit that ended during the wait is never taken for
        // none.
        const bool committing = r.committing.load();
        if (r.handedOver.load()) return r.outcome.load();
        if (!committing && std::chrono::steady_clock::now() > giveUp) return StopOutcome::Discarded;
    }
    discardLocked(r, true);
    return r.outcome.load();
}

namespace {

// Whether path is a name this run made to write: a staged output, a scratch
// file, an index file beside one, or a file in a scratch directory.
bool madeForRun(const Registry& r, const std::string& path) {
    auto made = [&r](const std::string& p) {
        if (r.scratch.count(p)) return true;
        for (const Staged& s : r.outputs)
            if (s.temp == p) return true;
        return false;
    };
    if (made(path)) return true;
    for (const char* const* x = kOutputIndexSuffixes; *x; ++x) {
        const size_t n = strlen(*x);
        if (path.size() > n && path.compare(path.size() - n, n, *x) == 0 && made(path.substr(0, path.size() - n)))
            return true;
    }
    // By where the name really is: "<dir>/../x" and a link in the folder to
    // a file elsewhere are not in it.
    const std::string real = r.dirs.empty() ? std::string() : followLinks(path);
    for (const std::string& d : r.dirs)
        if (real.size() > d.size() + 1 && real.compare(0, d.size(), d) == 0 && real[d.size()] == '/') return true;
    return false;
}

}  // namespace

namespace {

// The caller's source file as the tree names it: no build machine's folder
// in a message.
std::string sourceName(const char* caller) {
    // The tree's own sources by their path below variant/src, whatever
    // folder the tree sits in (it may hold a "src" of its own); any other
    // file by its name.
    const std::string c = caller ? caller : "";
    const std::string root = "variant/src/";
    const size_t src = c.rfind(root);
    if (src != std::string::npos && (src == 0 || c[src - 1] == '/')) return c.substr(src + root.size());
    const size_t slash = c.rfind('/');
    return slash == std::string::npos ? c : c.substr(slash + 1);
}

}  // namespace

int openRunFile(const char* path, int flags, mode_t mode, const char* caller) {
    Registry& r = registry();
    {
        Lock lock = take(r);
        if (!lock) {
            errno = ECANCELED;
            return -1;
        }
        if (madeForRun(r, path)) {
            struct stat st;
            const int fd = open(path, flags, mode);  // source-check: a staged or scratch name
            if (fd >= 0 && (flags & O_CREAT) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                addRunMadeFile(st.st_dev, st.st_ino);
            return fd;
        }
    }
    // Any other name is an output written in place, judged by what it leads
    // to: a stream the run holds gets a new descriptor on it, which its
    // writer may close (reopened by name it would be truncated, or be a file
    // the shell opened for reading); a device or a FIFO opens by name,
    // outside the lock since a FIFO's open waits for its reader.
    OutputName v;
    try {
        v = lookUpOutputName(path);
    } catch (const InvalidArgument&) {
        errno = EBADF;
        return -1;
    }
    if (v.kind == OutputKind::Stream && v.fd >= 0) return fcntl(v.fd, F_DUPFD_CLOEXEC, 0);
    if (v.inPlace()) return open(path, flags, mode);  // source-check: a device or FIFO
    // Every file a run writes is staged or scratch: any other name would be
    // replaced at once, whatever becomes of the run.
    if (r.strict.load())
        throw RuntimeError(formatError(
            ERR_FMT("Program fault in %s: it writes %s, a file made neither by output staging nor as a scratch "
                    "file\n"),
            sourceName(caller).c_str(), withOutputNames(path).c_str()));
    Lock lock = take(r);
    if (!lock) {
        errno = ECANCELED;
        return -1;
    }
    struct stat st;
    const int fd = open(path, flags, mode);  // source-check: any name before the run's check holds
    if (fd >= 0 && (flags & O_CREAT) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        addRunMadeFile(st.st_dev, st.st_ino);
    return fd;
}

void requireStagedWrites() { registry().strict = true; }

int renameRunFile(const char* from, const char* to, const char* caller) {
    Registry& r = registry();
    {
        Lock lock = take(r);
        if (!lock) {
            errno = ECANCELED;
            return -1;
        }
        if (!r.strict.load() || (madeForRun(r, from) && madeForRun(r, to))) {
            if (rename(from, to) != 0) return -1;  // source-check: a scratch file onto a name the run made
            r.scratch.erase(from);
            forgetPart(from);
            return 0;
        }
    }
    throw RuntimeError(formatError(
        ERR_FMT("Program fault in %s: it renames %s onto %s, files made neither by output staging nor as scratch "
                "files\n"),
        sourceName(caller).c_str(), withOutputNames(from).c_str(), withOutputNames(to).c_str()));
}

int removeRunFile(const char* path, const char* caller) {
    Registry& r = registry();
    {
        Lock lock = take(r);
        if (!lock) {
            errno = ECANCELED;
            return -1;
        }
        if (!r.strict.load() || madeForRun(r, path)) return unlink(path);
    }
    throw RuntimeError(formatError(
        ERR_FMT("Program fault in %s: it removes %s, a file made neither by output staging nor as a scratch file\n"),
        sourceName(caller).c_str(), withOutputNames(path).c_str()));
}

int probeOutputTarget(const std::string& path) {
    // source-check: a probe that makes only a new file and removes it again
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
        unlink(path.c_str());
        return 0;
    }
    if (errno == EEXIST) {
        // Non-blocking, so a FIFO without a reader cannot hang the check.
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // source-check: a probe, closed unwritten
        if (fd >= 0) {
            close(fd);
            return 0;
        }
    }
    return errno ? errno : EIO;
}

FILE* fopenRunFile(const char* path, const char* caller) {
    const int fd = openRunFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, caller);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

namespace {

bool isBelow(const std::string& where, const char* top) {
    const size_t n = strlen(top);
    return where.compare(0, n, top) == 0 && (where.size() == n || where[n] == '/');
}

}  // namespace

bool inDeviceFolder(const std::string& path) {
    // By the folder the path names, however spelt: "//dev/x", "/./dev/x",
    // "x" in /dev as the working folder, a link to /dev.
    const std::string where = withResolvedFolder(path);
    return (isBelow(where, "/dev") && !isBelow(where, "/dev/shm")) || isBelow(where, "/proc");
}

bool inKernelFolder(const std::string& path) { return isBelow(withResolvedFolder(path), "/sys"); }

std::string createScratchFile(const std::string& given, const std::string& name, int slen) {
    // Named after a device output (/dev/full_sv.vcf.gz): the system's
    // temporary folder instead.
    // Without a job folder the file goes beside name, but under a name of its
    // own: name itself (out.bam_0) may be a user's file, or another run's.
    const std::string where = given.empty() ? directoryOf(name) : given;
    const std::string dir = inDeviceFolder(given.empty() ? name : given) ? settingText(Setting::Tmpdir) : where;
    Registry& r = registry();
    Lock lock = take(r);
    if (!lock)
        throw RuntimeError(formatError(ERR_FMT("Failed to create temporary file %s in %s: %s\n"), name.c_str(),
                                       dir.c_str(), strerror(ECANCELED)));
    const std::string base = nameOf(name);
    // Nothing but a slash before the suffix: name is output + suffix for an
    // output that names a folder ("out/", "/"), refused as its open would be.
    if (slen > 0 && base.size() <= size_t(slen) && name.size() > size_t(slen) &&
        name[name.size() - size_t(slen) - 1] == '/')
        failOpen(name.substr(0, name.size() - size_t(slen)), EISDIR);
    const size_t keep = base.size() > size_t(slen) ? base.size() - size_t(slen) : 0;
    // Within NAME_MAX with room for an index suffix: the head of a long
    // name goes, its ending stays.
    const size_t over = base.size() + 7 > NAME_MAX - 5 ? base.size() + 7 - (NAME_MAX - 5) : 0;
    const size_t from = std::min(over, keep);
    const std::string pattern = dir + "/" + base.substr(from, keep - from) + "_XXXXXX" + base.substr(keep);
    for (int attempt = 0;; ++attempt) {
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        const int fd = mkstemps(buf.data(), slen);
        if (fd < 0) {
            // Falling back to the plain name could overwrite the final output.
            const int err = errno;
            // Named for the output it is a part of, and for the setting that
            // chose the folder when it did.
            const std::string owner = partOwner(name, dir, size_t(std::max(slen, 0)));
            const bool fromTmpdir = dir == settingText(Setting::Tmpdir);
            const std::string folder =
                dir + (fromTmpdir ? settingIsSet(Setting::Tmpdir) ? " (the temporary folder TMPDIR names)"
                                                                  : " (the default temporary folder; TMPDIR names "
                                                                    "another)"
                                  : "");
            if (!owner.empty())
                throw RuntimeError(formatError(ERR_FMT("Failed to create a temporary file for %s in %s: %s\n"),
                                               owner.c_str(), folder.c_str(), strerror(err)));
            throw RuntimeError(formatError(ERR_FMT("Failed to create temporary file %s in %s: %s\n"), base.c_str(),
                                           folder.c_str(), strerror(err)));
        }
        struct stat made;
        if (fstat(fd, &made) == 0) addRunMadeFile(made.st_dev, made.st_ino);
        close(fd);
        const std::string path = buf.data();
        // The index files beside a scratch file go with it: a name with one
        // already there (not this run's) is passed over.
        bool taken = false;
        for (const char* const* x = kOutputIndexSuffixes; *x && !taken; ++x) taken = exists(path + *x);
        if (taken) {
            unlink(path.c_str());
            if (attempt < 100) continue;
            throw RuntimeError(formatError(ERR_FMT("Failed to create temporary file %s in %s: %s\n"), base.c_str(),
                                           dir.c_str(), strerror(EEXIST)));
        }
        r.scratch.insert(path);
        showPartAs(path, name, dir, size_t(std::max(slen, 0)));
        return path;
    }
}

mode_t newFileMode() {
    // umask(2) cannot be read without setting it, which would race with
    // other threads creating files.
    // source-check: the kernel's own status file
    FILE* f = fopen("/proc/self/status", "re");
    unsigned mask = 022;
    if (f) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "Umask: %o", &mask) == 1) break;  // the kernel's own text
        fclose(f);
    }
    return mode_t(0666 & ~mask);
}

void removeScratchFile(const std::string& path) {
    Registry& r = registry();
    Lock lock = take(r);
    unlink(path.c_str());
    if (lock) r.scratch.erase(path);
    forgetPart(path);
}

void keepScratchFile(const std::string& path) {
    Registry& r = registry();
    Lock lock = take(r);
    if (lock) r.scratch.erase(path);
    // A kept file is the user's: named as it is.
    forgetPart(path);
}

void addScratchDir(const std::string& path) {
    // Kept resolved: names in it are judged by where they really are.
    char buf[PATH_MAX];
    const std::string real = realpath(path.c_str(), buf) ? std::string(buf) : path;
    Registry& r = registry();
    Lock lock = take(r);
    if (lock) r.dirs.push_back(real);
}

std::string withOutputNames(const std::string& text) {
    ShownNames& n = shownNames();
    if (n.count.load() == 0) return text;
    std::lock_guard<std::mutex> lock(n.mutex);
    std::string out = text;
    // Parts first, longest name first: a part's name may hold a staged
    // name, or another part's.
    std::vector<std::pair<std::string, std::string>> parts;
    for (const auto& p : n.parts)
        if (out.find(p.first) != std::string::npos) parts.emplace_back(p.first, shownPart(n, p.first));
    std::sort(parts.begin(), parts.end(),
              [](const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
                  return a.first.size() > b.first.size();
              });
    for (const auto& p : parts)
        for (size_t at = out.find(p.first); at != std::string::npos; at = out.find(p.first, at + p.second.size()))
            out.replace(at, p.first.size(), p.second);
    if (out.find(".tmp") == std::string::npos) return out;
    // A staged name's index files read as the output's; a staged scratch
    // file reads as the part it is.
    for (const auto& p : n.names) {
        if (out.find(p.first) == std::string::npos) continue;
        const std::string shown = n.parts.count(p.second) ? shownPart(n, p.second) : p.second;
        for (size_t at = out.find(p.first); at != std::string::npos; at = out.find(p.first, at + shown.size()))
            out.replace(at, p.first.size(), shown);
    }
    return out;
}

void showPartsOf(const std::vector<std::string>& targets) {
    ShownNames& n = shownNames();
    std::lock_guard<std::mutex> lock(n.mutex);
    n.declared.insert(n.declared.end(), targets.begin(), targets.end());
    std::vector<ShownNames::Unowned> still;
    for (ShownNames::Unowned& u : n.unowned) {
        const std::string* owner = findOwner(n, u.name, u.dir, u.slen);
        if (owner)
            n.parts[u.path] = Part{*owner, u.dir, realFolder(u.path)};
        else
            still.push_back(std::move(u));
    }
    n.unowned.swap(still);
    countShown(n);
}

bool outputNamesShown() { return shownNames().count.load() != 0; }
