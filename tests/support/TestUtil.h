// Scratch folders, whole-file reads and writes, shell commands, and the
// check for what a test needs from the system, for the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// A fresh folder under $TMPDIR (or /tmp), removed with all it holds when the
// object goes, unless QV_KEEP_TMP is set (to look at what a test left).
class TempDir {
public:
    explicit TempDir(const char* prefix = "qvtest") {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char* p = mkdtemp(buf.data());
        if (!p) abort();
        path_ = p;
    }
    ~TempDir() {
        // A forked child (a death test) that exits leaves the folder to its parent.
        if (getenv("QV_KEEP_TMP") || getpid() != owner_) return;
        std::string cmd = "rm -rf '" + path_ + "'";
        (void)!system(cmd.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` to the named file in the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
    pid_t owner_ = getpid();
};

// A path in a folder of this process's own, made on first use and removed
// at exit with all it holds (ctest runs a file's tests side by side).
inline std::string processScratch(const std::string& name) {
    static const TempDir dir("qvscratch");
    return dir.file(name);
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), (std::streamsize)data.size());
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The non-empty lines of text.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) v.push_back(l);
    return v;
}

inline std::string TempDir::write(const std::string& name, const std::string& text) const {
    std::string p = file(name);
    writeFile(p, text);
    return p;
}

// Standard output of a shell command ("" when it cannot be started).
inline std::string runOutput(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The names in dir (hidden ones left out), sorted; none when it cannot be read.
inline std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

#ifdef QV_SHARED_FIXTURES_DIR
// The folder that build(folder) fills, built once and shared by every test
// process that asks with the same name and key (the content of the scripts
// that make it, and their arguments): tests of one file run side by side,
// each in a process of its own, and only read it. "" when the build failed.
inline std::string sharedFolder(const std::string& name, const std::string& key,
                                const std::function<bool(const std::string&)>& build) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
    const std::string root = QV_SHARED_FIXTURES_DIR;
    const std::string folder = root + "/" + name + "_" + hex;
    if (system(("mkdir -p '" + root + "'").c_str()) != 0) return "";
    const int lock = open((folder + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) close(lock);
        return "";
    }
    struct stat st;
    bool ok = stat((folder + "/.complete").c_str(), &st) == 0;
    if (!ok) {
        ok = system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str()) == 0 && build(folder);
        if (ok) writeFile(folder + "/.complete", "");
    }
    close(lock);
    return ok ? folder : "";
}
#endif

// A gzip-compressed copy of path beside it (path + ".gz"); "" when gzip fails.
inline std::string gzipCopy(const std::string& path) {
    const std::string gz = path + ".gz";
    if (system(("gzip -c '" + path + "' > '" + gz + "'").c_str()) != 0) return "";
    return gz;
}

inline bool haveTool(const char* name) {
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Set (to anything but "" or "0") in CI, where every oracle must judge: a
// missing one fails the test instead of skipping it.
inline bool oraclesRequired() {
    const char* v = getenv("QV_REQUIRE_ORACLES");
    return v && *v && std::string(v) != "0";
}

// What write puts into a FILE*.
inline std::string fileText(const std::function<void(FILE*)>& write) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return {};
    write(f);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

}  // namespace testutil

// Ends the test when `what` (an oracle tool, a device, a system capability)
// is missing, that is when `present` is false: skipped, or failed when
// oracles are required. Checks made before it still count.
#define QV_NEED(present, what)                                                                        \
    do {                                                                                              \
        if (!(present)) {                                                                             \
            if (testutil::oraclesRequired())                                                          \
                GTEST_FAIL() << "needs " << (what) << ", which is missing (QV_REQUIRE_ORACLES is set)"; \
            else                                                                                      \
                GTEST_SKIP() << "needs " << (what) << ", which is missing";                           \
        }                                                                                             \
    } while (0)
