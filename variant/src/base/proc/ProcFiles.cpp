#include "base/proc/ProcFiles.h"

#include <cstdio>
#include <memory>

std::string readProcSelfFile(const char* name, size_t maxBytes) {
    const std::string path = std::string("/proc/self/") + name;
    // source-check: the kernel's own file about this process, read to a bound
    const std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), std::fclose);
    if (!f) return std::string();
    std::string text(maxBytes, '\0');
    text.resize(std::fread(&text[0], 1, maxBytes, f.get()));
    return text;
}
