#include "base/StringUtil.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::vector<std::string> splitByChar(const std::string& text, char separator) {
    std::vector<std::string> items;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(separator, pos);
        if (hit == std::string::npos) {
            items.emplace_back(text, pos);
            break;
        }
        items.emplace_back(text, pos, hit - pos);
        pos = hit + 1;
    }
    return items;
}

std::string joinWithChar(const std::vector<std::string>& items, char separator) {
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty()) text += separator;
        text += item;
    }
    return text;
}

void splitKeyValuesByChar(const std::string& text, std::map<std::string, std::string>& map,
                          char itemSeparator, char keyValueSeparator) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(itemSeparator, pos);
        if (end == std::string::npos) end = text.size();
        size_t kv = text.find(keyValueSeparator, pos);
        if (kv != std::string::npos && kv < end) {
            map.emplace(text.substr(pos, kv - pos), text.substr(kv + 1, end - kv - 1));
        } else {
            map.emplace(text.substr(pos, end - pos), std::string());
        }
        pos = end + 1;
    }
}

void appendFormat(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n < int(sizeof buf)) {
        out.append(buf, size_t(n));
        return;
    }
    const size_t at = out.size();
    out.resize(at + size_t(n) + 1);
    va_start(ap, fmt);
    vsnprintf(&out[at], size_t(n) + 1, fmt, ap);
    va_end(ap);
    out.resize(at + size_t(n));
}

namespace {

// Query parameters whose values grant access: pre-signed URLs of the object
// stores, shared-access signatures, bearer tokens.
bool isCredentialParameter(const std::string& name) {
    static const char* const kNames[] = {"x-amz-signature", "x-amz-credential", "x-amz-security-token",
                                         "awsaccesskeyid", "signature", "sig", "token", "access_token",
                                         "x-goog-signature", "x-goog-credential", "x-oss-signature",
                                         "x-oss-credential", "x-oss-security-token", "ossaccesskeyid",
                                         "security-token", "api_key", "apikey", "password", "passwd"};
    for (const char* n : kNames)
        if (strcasecmp(name.c_str(), n) == 0) return true;
    return false;
}

}  // namespace

std::string maskURLPassword(const std::string& text) {
    const size_t sep = text.find("://");
    if (sep == std::string::npos) return text;
    const size_t start = sep + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    std::string out = text.substr(0, start);
    const size_t at = text.rfind('@', end);
    if (at != std::string::npos && at >= start) {
        // A login alone may be a token: nothing of it is shown.
        const size_t colon = text.find(':', start);
        out += colon != std::string::npos && colon < at ? text.substr(start, colon + 1 - start) + "***" : "***";
        out += text.substr(at, end - at);
    } else {
        out += text.substr(start, end - start);
    }
    const size_t q = text.find('?', end);
    const size_t hash = text.find('#', end);
    if (q == std::string::npos || (hash != std::string::npos && hash < q)) return out + text.substr(end);
    const size_t qEnd = hash == std::string::npos ? text.size() : hash;
    out += text.substr(end, q + 1 - end);
    for (size_t p = q + 1; p <= qEnd;) {
        size_t amp = text.find('&', p);
        if (amp == std::string::npos || amp > qEnd) amp = qEnd;
        const std::string item = text.substr(p, amp - p);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && isCredentialParameter(item.substr(0, eq)))
            out += item.substr(0, eq + 1) + "***";
        else
            out += item;
        if (amp < qEnd) out += '&';
        p = amp + 1;
    }
    return out + text.substr(qEnd);
}

void appendCommandWord(std::string& line, const char* word) {
    // A URL's password never goes into an output.
    const std::string masked = strstr(word, "://") ? maskURLPassword(word) : std::string();
    if (!masked.empty()) word = masked.c_str();
    for (const char* p = word; *p; ++p) {
        switch (*p) {
            case '\n': line += "\\n"; break;
            case '\t': line += "\\t"; break;
            case '\r': line += "\\r"; break;
            default: line += *p;
        }
    }
}

const char* headerTextBreak(const std::string& text, bool field, bool carriageReturn) {
    for (char c : text) {
        if (c == '\n') return "a newline";
        if (c == '\r' && carriageReturn) return "a carriage return";
        if (c == '\0') return "a NUL byte";
        if (field && c == '\t') return "a tab";
    }
    return nullptr;
}

void appendCommandWords(std::string& line, int count, char* const* words) {
    for (int i = 0; i < count; ++i) {
        line += ' ';
        appendCommandWord(line, words[i]);
    }
}

bool holdsBinaryBytes(const std::string& text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') || c == 0x7f) return true;
    return false;
}
