#include "base/DiagnosticFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/OutputStaging.h"

namespace {

std::mutex& diagnosticLock() {
    static std::mutex m;
    return m;
}

// The staged name of each diagnostic file met in the run: a name is staged
// once, however often it is written.
std::map<std::string, std::string>& stagedNames() {
    static std::map<std::string, std::string> names;
    return names;
}

// Under diagnosticLock. A staged name committed or discarded since (a
// library's own tests run several commits) is staged again.
std::string stagedName(const std::string& name) {
    auto it = stagedNames().find(name);
    if (it != stagedNames().end() && (it->second == name || access(it->second.c_str(), F_OK) == 0))
        return it->second;
    int err = 0;
    const std::string staged = stageOutput(name, &err);
    if (staged.empty()) {
        errno = err;
        return staged;
    }
    stagedNames()[name] = staged;
    return staged;
}

}  // namespace

FILE* openDiagnosticFile(const std::string& name) {
    std::lock_guard<std::mutex> lock(diagnosticLock());
    const std::string staged = stagedName(name);
    return staged.empty() ? nullptr : fopenRunFile(staged.c_str());
}

bool writeDiagnosticFile(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(diagnosticLock());
    const std::string staged = stagedName(name);
    if (staged.empty()) return false;
    const int fd = openRunFile(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            close(fd);
            errno = err;
            return false;
        }
        done += size_t(n);
    }
    return close(fd) == 0;
}
