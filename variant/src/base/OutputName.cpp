#include "base/OutputName.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/PathName.h"
#include "base/SameFile.h"

namespace {

// Never destroyed: exit handlers of other threads may still reach it.
struct Names {
    std::mutex mutex;
    std::map<std::string, OutputName> kept;
    // The placeholders holdClosedStandardStreams put on closed standard
    // streams, by identity.
    std::vector<std::pair<dev_t, ino_t>> placeholders;
};

Names& names() {
    static Names* n = new Names;
    return *n;
}

std::string lastPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isPlaceholder(const Names& n, dev_t dev, ino_t ino) {
    for (const auto& p : n.placeholders)
        if (p.first == dev && p.second == ino) return true;
    return false;
}

// A descriptor of this process open on the file dev/ino, a writable one
// when there is one (*writable says which); -1 when none is.
int heldDescriptor(dev_t dev, ino_t ino, bool* writable) {
    int found = -1;
    *writable = false;
    auto consider = [&](int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino) return false;
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0) return false;
        if (found < 0) found = fd;
        if ((flags & O_ACCMODE) == O_RDONLY) return false;
        found = fd;
        *writable = true;
        return true;
    };
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long fd = strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end || fd < 0 || fd > INT_MAX || int(fd) == own) continue;
            if (consider(int(fd))) break;
        }
        closedir(d);
        return found;
    }
    // No /proc: the low descriptors, where the shell puts what it opens.
    for (int fd = 0; fd < 1024; ++fd)
        if (consider(fd)) break;
    return found;
}

[[noreturn]] void refuse(const char* format, const std::string& typed) {
    throw InvalidArgument(formatError(format, shownOutputName(typed).c_str()));
}

// "/proc/<pid>/fd/N" or "/proc/<pid>/task/<tid>/fd/N" (after every link but
// the last): a descriptor's name, for saying that it is closed.
bool descriptorName(const std::string& path) {
    auto digits = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    std::vector<std::string> parts;
    for (size_t at = 1, next; at <= path.size(); at = next + 1) {
        next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        parts.push_back(path.substr(at, next - at));
    }
    if (path.compare(0, 6, "/proc/") != 0 || parts.size() < 4 || !digits(parts[1]) || !digits(parts.back()))
        return false;
    if (parts.size() == 4) return parts[2] == "fd";
    return parts.size() == 6 && parts[2] == "task" && digits(parts[3]) && parts[4] == "fd";
}

void found(OutputName& v, const struct stat& st) {
    v.exists = true;
    v.dev = st.st_dev;
    v.ino = st.st_ino;
    v.mode = st.st_mode;
    v.uid = st.st_uid;
    v.gid = st.st_gid;
}

OutputName resolve(Names& n, const std::string& typed) {
    OutputName v;
    v.typed = typed;
    v.named = typed;
    v.file = typed;
    struct stat st;
    if (typed == "-") {
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0 || fstat(STDOUT_FILENO, &st) != 0 || isPlaceholder(n, st.st_dev, st.st_ino))
            refuse(ERR_FMT("Output %s is closed: nothing can be written to it\n"), typed);
        if ((flags & O_ACCMODE) == O_RDONLY)
            refuse(ERR_FMT("Output %s is a stream open for reading only: refusing to write into it\n"), typed);
        v.kind = OutputKind::Stream;
        found(v, st);
        v.fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        return v;
    }
    checkOutputTarget(typed);
    v.named = withResolvedFolder(typed);
    if (stat(typed.c_str(), &st) != 0) {
        // Nothing there: a new file where the last link points.
        v.file = followLinks(typed);
        if (inDeviceFolder(typed) || inDeviceFolder(v.file)) {
            if (descriptorName(v.file))
                refuse(ERR_FMT("Output %s names a descriptor that is not open: nothing can be written to it\n"),
                       typed);
            v.missingDevice = true;
        }
        return v;
    }
    found(v, st);
    if (isPlaceholder(n, st.st_dev, st.st_ino))
        refuse(ERR_FMT("Output %s leads to a standard stream that is closed: nothing can be written to it\n"), typed);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        v.kind = OutputKind::Device;
        return v;
    }
    // An input named however (a link, /dev/fd/N of its reader) is no output.
    checkIdentityIsNoRunInput(shownOutputName(typed), st.st_dev, st.st_ino);
    bool writable = false;
    const int held = heldDescriptor(st.st_dev, st.st_ino, &writable);
    // A writer's own descriptor (/dev/fd/N naming a staged file): two
    // outputs would be written into one file.
    if (held >= 0 && isRunMadeFile(st.st_dev, st.st_ino))
        refuse(ERR_FMT("Output %s is a file this run writes itself: refusing to write into it twice\n"), typed);
    if (held >= 0 && !writable)
        refuse(ERR_FMT("Output %s is a stream open for reading only: refusing to write into it\n"), typed);
    // A socket opens by no name (ENXIO, "No such device or address"): only
    // a descriptor the run holds on one is written.
    if (held < 0 && S_ISSOCK(st.st_mode))
        refuse(ERR_FMT("Output %s is a socket, which cannot be opened by its name: write to standard output (-) "
                       "and give the socket to the run as that\n"),
               typed);
    if (held >= 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        // Reopened by name it would be truncated, or not opened at all (a
        // socket); a named FIFO no one opened yet is opened by name.
        v.kind = OutputKind::Stream;
        if (held >= 0) v.fd = fcntl(held, F_DUPFD_CLOEXEC, 0);
        return v;
    }
    v.file = followLinks(typed);
    // A kernel file below /proc (status, maps) takes no output: its write
    // would fail only at the close, after all the work. Any other name in a
    // device folder is written in place; nothing is made there.
    if (inDeviceFolder(v.file)) {
        const std::string where = withResolvedFolder(v.file);
        if (where.compare(0, 6, "/proc/") == 0)
            refuse(ERR_FMT("Output %s is a kernel file below /proc, neither a file nor a stream: refusing to write "
                           "into it\n"),
                   typed);
        v.kind = OutputKind::Device;
    }
    return v;
}

}  // namespace

std::string withResolvedFolder(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(directoryOf(path).c_str(), buf)) return std::string(buf) + (buf[1] ? "/" : "") + lastPart(path);
    return path;
}

std::string followLinks(const std::string& target) {
    char buf[PATH_MAX];
    struct stat st;
    std::string at = target;
    for (int depth = 0; depth < 40 && lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++depth) {
        if (realpath(at.c_str(), buf)) return buf;
        const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
        if (n <= 0) break;
        const std::string to(buf, size_t(n));
        at = to[0] == '/' ? to : directoryOf(at) + "/" + to;
    }
    return withResolvedFolder(at);
}

namespace {

// The kept value for typed, else a new one, kept when keep says so or when
// it holds a stream's descriptor (a descriptor not kept would be closed).
OutputName valueOf(const std::string& typed, bool keep) {
    Names& n = names();
    std::lock_guard<std::mutex> lock(n.mutex);
    const auto it = n.kept.find(typed);
    if (it != n.kept.end()) return it->second;
    OutputName v = resolve(n, typed);
    if (keep || v.fd >= 0) n.kept.emplace(typed, v);
    return v;
}

}  // namespace

OutputName resolveOutputName(const std::string& typed) { return valueOf(typed, true); }

OutputName lookUpOutputName(const std::string& typed) { return valueOf(typed, false); }

void forgetOutputNames() {
    Names& n = names();
    std::lock_guard<std::mutex> lock(n.mutex);
    for (const auto& k : n.kept)
        if (k.second.fd >= 0) close(k.second.fd);
    n.kept.clear();
}

std::string shownOutputName(const std::string& typed) { return typed == "-" ? "standard output (-)" : typed; }

void holdClosedStandardStreams() {
    Names& n = names();
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int p[2];
        if (pipe(p) != 0) return;
        if (p[0] != fd) {
            dup2(p[0], fd);
            close(p[0]);
        }
        if (p[1] != fd) close(p[1]);
        struct stat st;
        if (fstat(fd, &st) == 0) n.placeholders.emplace_back(st.st_dev, st.st_ino);
    }
}
