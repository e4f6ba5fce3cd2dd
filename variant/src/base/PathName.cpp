#include "base/PathName.h"

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string localFileOf(const std::string& name) {
    static const char kMapped[] = "mmap://";
    const size_t n = sizeof kMapped - 1;
    return name.compare(0, n, kMapped) == 0 ? name.substr(n) : name;
}
