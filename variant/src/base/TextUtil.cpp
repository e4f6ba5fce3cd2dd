/*
 * Cuts zero-terminated text at whole-string separators and holds small checks and message texts
 * for line input. findSep does the search for the splitters, forEachPiece drives those that copy,
 * and splitItem cuts each item of a list into key and value. The list and map splitters add to
 * what the caller's container already holds, and no state is kept between calls.
 */
#include "base/TextUtil.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// An empty separator never occurs: splitting at it would otherwise loop forever.
inline const char* findSep(const char* s, const char* sep) {
    // With an empty separator the null result leaves the text as a single piece.
    return *sep ? strstr(s, sep) : nullptr;
}

// Calls piece(begin, length) for every piece of s.
template <typename F>
void forEachPiece(const char* s, const char* sep, F&& piece) {
    const size_t sepLen = strlen(sep);
    const char* p = s;
    for (const char* q; (q = findSep(p, sep)) != nullptr; p = q + sepLen) piece(p, size_t(q - p));
    // Text that ends in a separator leaves p at the final zero byte, so "a,b," gives no third
    // piece.
    if (*p) piece(p, strlen(p));
}

// One item of a key-value list split at the first keySep.
void splitItem(const char* item, size_t length, const char* keySep, std::string& key,
               std::string& value) {
    const size_t keyLen = strlen(keySep);
    const char* end = item + length;
    const char* q = nullptr;
    if (keyLen && keyLen <= length) {
        // The search is bounded by length because the item is not zero-terminated: in "a&b=1",
        // strstr from "a" would run on and find the "=" of the next item.
        for (const char* p = item; p + keyLen <= end; ++p) {
            if (memcmp(p, keySep, keyLen) == 0) {
                q = p;
                break;
            }
        }
    }
    if (q) {
        key.assign(item, q);
        value.assign(q + keyLen, end);
    } else {
        key.assign(item, end);
        value.clear();
    }
}

}  // namespace

void splitOnce(const char* s, const char* sep, std::string& head, std::string& tail) {
    const char* q = findSep(s, sep);
    if (!q) {
        head.assign(s);
        tail.clear();
        return;
    }
    // s must not point into head, which is overwritten here before tail is read from s.
    head.assign(s, q);
    tail.assign(q + strlen(sep));
}

size_t splitOnceInPlace(char* s, const char* sep, char** head, char** tail) {
    *head = s;
    char* q = const_cast<char*>(findSep(s, sep));
    if (!q) {
        *tail = nullptr;
        return 0;
    }
    const size_t sepLen = strlen(sep);
    *q = '\0';
    *tail = q + sepLen;
    // Never 0, since findSep matches no empty separator, so a result of 0 tells the caller that
    // none was found.
    return sepLen;
}

void splitInPlace(char* s, const char* sep, std::vector<char*>& out) {
    const size_t sepLen = strlen(sep);
    char* p = s;
    for (char* q; (q = const_cast<char*>(findSep(p, sep))) != nullptr; p = q + sepLen) {
        *q = '\0';
        out.push_back(p);
    }
    // The pieces point into s and last only as long as its buffer.
    if (*p) out.push_back(p);
}

void splitString(const char* s, const char* sep, std::vector<std::string>& out) {
    forEachPiece(s, sep, [&](const char* p, size_t n) { out.emplace_back(p, n); });
}

void parseKeyValuePairs(const char* s, const char* itemSep, const char* keySep,
                        std::vector<std::pair<std::string, std::string>>& out) {
    forEachPiece(s, itemSep, [&](const char* p, size_t n) {
        out.emplace_back();
        splitItem(p, n, keySep, out.back().first, out.back().second);
    });
}

void parseKeyValueList(const char* s, const char* itemSep, const char* keySep,
                       std::map<std::string, std::string>& out) {
    std::string key, value;
    forEachPiece(s, itemSep, [&](const char* p, size_t n) {
        splitItem(p, n, keySep, key, value);
        out[key] = value;
    });
}

int parseBool(const char* s, bool* out) {
    if (strcasecmp(s, "true") == 0) {
        *out = true;
        return 0;
    }
    if (strcasecmp(s, "false") == 0) {
        *out = false;
        return 0;
    }
    return EINVAL;
}

bool endsInCarriageReturn(const char* line, size_t length) { return length > 0 && line[length - 1] == '\r'; }

std::string crlfLineEndsMessage(const std::string& kind, const std::string& path) {
    return kind + " file " + path + " has CRLF (Windows) line ends";
}

bool startsWithByteOrderMark(const char* line, size_t length) {
    return length >= 3 && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0;
}

std::string byteOrderMarkMessage(const std::string& path) {
    return "File " + path +
           " begins with a UTF-8 byte-order mark (bytes EF BB BF before the first line's text): save it as plain "
           "text without one";
}
