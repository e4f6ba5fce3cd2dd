#include "base/RunSecrets.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/Settings.h"
#include "base/StringUtil.h"
#include "base/Url.h"

namespace {

// The secrets by their first byte, each list longest first, so a value is
// replaced whole before any part of it; a run given thousands of signed
// URLs tries only the few that start with the byte at hand.
struct Registry {
    std::mutex mutex;
    bool empty = true;
    std::vector<std::string> byFirst[256];
};

Registry& registry() {
    static Registry r;
    return r;
}

std::atomic<bool> gValueNet{true};
std::atomic<bool> gNameNet{true};

void keep(const std::string& value) {
    if (value.size() < kMinSecretLength) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string>& list = r.byFirst[static_cast<unsigned char>(value[0])];
    if (std::find(list.begin(), list.end(), value) != list.end()) return;
    auto at = std::find_if(list.begin(), list.end(), [&](const std::string& s) { return s.size() < value.size(); });
    list.insert(at, value);
    r.empty = false;
}

void registerUrl(const std::string& url, int depth);

// A value as given and at each level of decoding ("%253D" is "%3D" once and
// "=" twice); a level that is a URL (a redirect's target, a signed URL
// passed on) gives its own secrets instead, so its host and path stay
// readable.
void registerValue(const std::string& raw, int depth) {
    std::string level = raw;
    for (int k = 0; k < 4; ++k) {
        if (level.find("://") != std::string::npos) {
            registerUrl(level, depth + 1);
        } else {
            keep(level);
            // A query value may be cut by a fragment mark, as a browser reads it.
            const size_t hash = level.find('#');
            if (hash != std::string::npos) keep(level.substr(0, hash));
        }
        const std::string next = uriDecode(level);
        if (level.find('+') != std::string::npos) {
            // A form's spelling: '+' for a blank.
            std::string spaced = next;
            std::replace(spaced.begin(), spaced.end(), '+', ' ');
            keep(spaced);
        }
        if (next == level) break;
        level = next;
    }
}

// The values of "k=v" items separated by any of `separators`; an item
// without '=' is kept whole (a bare token).
void registerItems(const std::string& text, const char* separators, int depth) {
    size_t p = 0;
    while (p <= text.size()) {
        size_t end = text.find_first_of(separators, p);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(p, end - p);
        const size_t eq = item.find('=');
        registerValue(eq == std::string::npos ? item : item.substr(eq + 1), depth);
        p = end + 1;
    }
}

void registerUrl(const std::string& url, int depth) {
    if (depth > 4) return;
    std::string scheme, host, port, user, password, path, query;
    parseURL(url, scheme, host, port, user, password, path, query);
    registerValue(user, depth);
    registerValue(password, depth);
    if (user.empty() && password.empty()) {
        // A login whose password holds an unencoded '/' ends the host early
        // for the parser (the '/' starts the path); the run still never shows
        // what stands between the first ':' and the last '@'.
        const size_t sep = url.find("://");
        const size_t from = sep == std::string::npos ? 0 : sep + 3;
        const size_t at = url.rfind('@');
        if (at != std::string::npos && at > from) {
            const std::string info = url.substr(from, at - from);
            const size_t colon = info.find(':');
            if (colon != std::string::npos) {
                registerValue(info.substr(0, colon), depth);
                const std::string password = info.substr(colon + 1);
                registerValue(password, depth);
                // Each piece a message may show of it: the parser's port,
                // path or query start at its '/', '?' or '#'.
                for (size_t cut = password.find_first_of("/?#"); cut != std::string::npos;
                     cut = password.find_first_of("/?#", cut + 1)) {
                    registerValue(password.substr(0, cut), depth);
                    const size_t next = password.find_first_of("/?#", cut + 1);
                    registerValue(password.substr(cut + 1, next == std::string::npos ? next : next - cut - 1),
                                  depth);
                }
            }
        }
    }
    // Path parameters: ";name=value" after any segment.
    for (const std::string& segment : splitByChar(path, '/')) {
        const size_t semi = segment.find(';');
        if (semi != std::string::npos) registerItems(segment.substr(semi + 1), ";,", depth);
    }
    registerItems(query, "&;", depth);
}

// Where the secret ends when it stands at text[p], each of its bytes given
// as itself or as a %XX escape in either case (and a blank as '+'); npos
// when it does not stand there.
size_t matchAt(const std::string& text, size_t p, const std::string& secret) {
    size_t q = p;
    for (char want : secret) {
        if (q < text.size() && text[q] == want) {
            ++q;
            continue;
        }
        if (q + 2 < text.size() && text[q] == '%') {
            const int hi = hexDigitValue(text[q + 1]), lo = hexDigitValue(text[q + 2]);
            if (hi >= 0 && lo >= 0 && char(hi * 16 + lo) == want) {
                q += 3;
                continue;
            }
        }
        if (want == ' ' && q < text.size() && text[q] == '+') {
            ++q;
            continue;
        }
        return std::string::npos;
    }
    return q;
}

// The longest secret of the list that stands at text[p], or npos.
size_t longestAt(const std::vector<std::string>& list, const std::string& text, size_t p) {
    for (const std::string& s : list) {
        const size_t end = matchAt(text, p, s);
        if (end != std::string::npos) return end;
    }
    return std::string::npos;
}

std::string replaceSecrets(const std::string& text) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.empty) return text;
    std::string out;
    size_t done = 0;
    for (size_t p = 0; p < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[p]);
        size_t end = longestAt(r.byFirst[c], text, p);
        // A first byte spelt as its escape, or a blank as '+'.
        int hi = -1, lo = -1;
        if (end == std::string::npos && c == '%' && p + 2 < text.size() && (hi = hexDigitValue(text[p + 1])) >= 0 &&
            (lo = hexDigitValue(text[p + 2])) >= 0)
            end = longestAt(r.byFirst[hi * 16 + lo], text, p);
        if (end == std::string::npos && c == '+') end = longestAt(r.byFirst[static_cast<unsigned char>(' ')], text, p);
        if (end == std::string::npos) {
            ++p;
            continue;
        }
        out.append(text, done, p - done);
        out += "***";
        p = done = end;
    }
    if (done == 0) return text;
    out.append(text, done, std::string::npos);
    return out;
}

bool schemeByte(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

void registerUrlSecrets(const std::string& url) { registerUrl(url, 0); }

void registerSecret(const std::string& value) { registerValue(value, 0); }

void registerCommandLineSecrets(int argc, char* const* argv) {
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        for (size_t sep = word.find("://"); sep != std::string::npos; sep = word.find("://", sep + 3)) {
            size_t start = sep;
            while (start > 0 && schemeByte(word[start - 1])) --start;
            registerUrl(word.substr(start), 0);
            for (size_t cut = word.find_first_of(",'\"", sep + 3); cut != std::string::npos;
                 cut = word.find_first_of(",'\"", cut + 1))
                registerUrl(word.substr(start, cut - start), 0);
        }
    }
}

std::string maskRunSecrets(const std::string& text) {
    std::string shown = gValueNet.load(std::memory_order_relaxed) ? replaceSecrets(text) : text;
    return gNameNet.load(std::memory_order_relaxed) ? maskSecrets(shown) : shown;
}

void readSecretNetsHook() {
    const char* v = testHookValue(Setting::QuorvaneTestSecretNets);
    if (!v) return;
    if (!strcmp(v, "names")) gValueNet = false;
    if (!strcmp(v, "values")) gNameNet = false;
}
