#include "base/ErrorFormat.h"

#include "base/Exception.h"
#include "base/OutputStaging.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <strings.h>

#include "base/Settings.h"

// Bounds of the "set_err_fmt" section, provided by the linker. Weak so that a
// program with no registered site still links.
extern "C" {
extern const char* const __start_set_err_fmt[] __attribute__((weak));
extern const char* const __stop_set_err_fmt[] __attribute__((weak));
}

namespace {

// The numbered formats of this system: none, so every message begins "Error: ".
const char* const kNumberedFormats[] = {nullptr};

thread_local char tlsBuffer[4096];

// The code of one of this program's own numbered formats ("(12) text").
int leadingCode(const char* entry) {
    const char* p = entry;
    while (*p && !isdigit(static_cast<unsigned char>(*p))) ++p;
    return atoi(p);  // our own text: the program's compiled-in formats
}

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

}  // namespace

size_t ErrorCatalog::Hash::operator()(const std::string& s) const noexcept {
    size_t h = 0;
    for (unsigned char c : s) h = h * 131 + c;
    return h;
}

ErrorCatalog::ErrorCatalog(const char* const* numbered) {
    for (const char* const* e = numbered; e && *e; ++e) {
        const char* close = strchr(*e, ')');
        if (!close || !close[1]) continue;
        numbered_[std::string(close + 2)] = *e;
    }
    if (__start_set_err_fmt && __stop_set_err_fmt) addSites(__start_set_err_fmt, __stop_set_err_fmt);
}

void ErrorCatalog::addSites(const char* const* begin, const char* const* end) {
    for (const char* const* p = begin; p < end; ++p)
        if (*p) ++uses_[*p];
}

const char* ErrorCatalog::numberedEntry(const char* format) const {
    if (numbered_.empty()) return nullptr;
    auto it = numbered_.find(format);
    return it == numbered_.end() ? nullptr : it->second.c_str();
}

const ErrorCatalog& ErrorCatalog::instance() {
    static const ErrorCatalog catalog(kNumberedFormats);
    return catalog;
}

size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

void ErrorCatalog::report(FILE* out) const {
    // Code -> texts, each group case-insensitively ordered and de-duplicated.
    std::map<int, std::vector<std::string>> groups;
    std::map<int, std::map<std::string, int, CaseLess>> seen;
    for (const auto& [text, entry] : numbered_) {
        int code = leadingCode(entry.c_str());
        if (seen[code].emplace(text, 0).second) groups[code].push_back(text);
    }
    std::vector<std::pair<std::string, int>> sites(uses_.begin(), uses_.end());
    std::stable_sort(sites.begin(), sites.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [text, n] : sites) {
        if (numbered_.count(text)) continue;
        if (seen[-1].emplace(text, 0).second) groups[-1].push_back(text);
    }
    for (auto& [code, texts] : groups)
        std::stable_sort(texts.begin(), texts.end(), CaseLess());

    static const long topK = settingNumber(Setting::MatchErrorFormatTop);

    for (const auto& [code, texts] : groups) {
        if (code < 0) continue;
        for (const auto& t : texts) fprintf(out, "%d\t%s", code, t.c_str());
    }
    auto unnumbered = groups.find(-1);
    if (unnumbered == groups.end()) return;
    for (const auto& t : unnumbered->second) {
        fprintf(out, "%d\t%s", -1, t.c_str());
        if (numbered_.empty() || topK <= 0) continue;
        // distance -> last numbered text found at that distance; keep K nearest.
        std::map<size_t, std::string> nearest;
        for (const auto& [text, entry] : numbered_) {
            nearest[editDistance(t, text)] = text;
            if (static_cast<long>(nearest.size()) > topK) nearest.erase(std::prev(nearest.end()));
        }
        for (const auto& [d, text] : nearest) fprintf(stderr, "???\t%s", text.c_str());
    }
}

const char* formatError(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const char* entry = ErrorCatalog::instance().numberedEntry(format);
    const char* result;
    if (entry) {
        vsnprintf(tlsBuffer, sizeof tlsBuffer, entry, ap);
        result = tlsBuffer;
    } else {
        int k = snprintf(tlsBuffer, sizeof tlsBuffer, "Error: %s", format);
        if (k < 0) k = 0;
        size_t used = std::min<size_t>(static_cast<size_t>(k) + 1, sizeof tlsBuffer - 1);
        char* rest = tlsBuffer + used;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        vsnprintf(rest, sizeof tlsBuffer - used, tlsBuffer, ap);
#pragma GCC diagnostic pop
        result = rest;
    }
    va_end(ap);
    // A staged output's hidden name, or a part file of it, reads as the output's.
    if (outputNamesShown()) {
        const std::string shown = withOutputNames(result);
        snprintf(tlsBuffer, sizeof tlsBuffer, "%s", shown.c_str());
        result = tlsBuffer;
    }
    return result;
}

namespace {

std::atomic<size_t> reportedErrors{0};

const char* catalogFormat(const char* format) {
    const char* entry = ErrorCatalog::instance().numberedEntry(format);
    if (entry) return entry;
    snprintf(tlsBuffer, sizeof tlsBuffer, "Error: %s", format);
    return tlsBuffer;
}

}  // namespace

const char* lookupErrorFormat(const char* format) {
    // Looked up to be printed: the run has failed, whatever its caller
    // does next (a warning aside).
    if (strncmp(format, "Warning", 7) != 0) reportedErrors.fetch_add(1, std::memory_order_relaxed);
    return catalogFormat(format);
}

void printError(const char* text) {
    reportedErrors.fetch_add(1, std::memory_order_relaxed);
    fputs(text, stderr);
}

size_t reportedErrorCount() { return reportedErrors.load(std::memory_order_relaxed); }

void reportError(const char* format, ...) {
    reportedErrors.fetch_add(1, std::memory_order_relaxed);
    // Look the format up before formatting: both share this thread's buffer.
    std::string fmt = catalogFormat(format);
    va_list ap;
    va_start(ap, format);
    char text[4096];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = vsnprintf(text, sizeof text, fmt.c_str(), ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (n < 0) return;
    if (size_t(n) >= sizeof text) {
        // Longer than the buffer: printed whole, as it stands.
        va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        vfprintf(stderr, fmt.c_str(), ap);
#pragma GCC diagnostic pop
        va_end(ap);
        return;
    }
    fputs(withOutputNames(text).c_str(), stderr);
}

void rethrowAsProgramError(std::exception_ptr e, const char* task) {
    try {
        std::rethrow_exception(e);
    } catch (const Exception&) {
        throw;
    } catch (const std::exception& x) {
        throw RuntimeError(formatError(ERR_FMT("%s failed: %s\n"), task, x.what()));
    } catch (...) {
        throw RuntimeError(formatError(ERR_FMT("%s failed\n"), task));
    }
}
