/*
 * Text helpers: splitting and joining, printf-style appending, URL suffixes and decoding, masking
 * of credentials, and checks on text bound for headers. maskSecrets finds the URLs in free text
 * and hands each to maskURLPassword, which judges query parameters by their decoded names.
 * appendCommandWords builds a command line through appendCommandWord, which masks the run's
 * secrets before it escapes line breaks and tabs. The functions keep no state of their own between
 * calls.
 */
#include "base/StringUtil.h"

#include <strings.h>

#include <algorithm>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/RunSecrets.h"

// Gives one item more than there are separators, so the result is never empty: "a,,b," gives "a",
// "", "b" and "", and empty text gives one empty item.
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

// Adds to what the map already holds, and emplace keeps the first value of a key: with ';' and
// '=', "a=1;b;a=2" gives a as "1" and b as "". A trailing separator adds no item.
void splitKeyValuesByChar(const std::string& text, std::map<std::string, std::string>& map,
                          char itemSeparator, char keyValueSeparator) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(itemSeparator, pos);
        if (end == std::string::npos) end = text.size();
        size_t kv = text.find(keyValueSeparator, pos);
        // The search runs to the end of the text, so a hit beyond this item belongs to a later
        // one. Only the first hit splits: "k=a=b" has the value "a=b".
        if (kv != std::string::npos && kv < end) {
            map.emplace(text.substr(pos, kv - pos), text.substr(kv + 1, end - kv - 1));
        } else {
            map.emplace(text.substr(pos, end - pos), std::string());
        }
        pos = end + 1;
    }
}

// No argument may point into out, since the resize below can move its buffer before the arguments
// are read again.
void appendFormat(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // n leaves out the closing NUL, so 511 characters fit into buf and 512 do not.
    if (n < int(sizeof buf)) {
        out.append(buf, size_t(n));
        return;
    }
    const size_t at = out.size();
    out.resize(at + size_t(n) + 1);
    // The first pass used up the argument list, so it has to be started again.
    va_start(ap, fmt);
    vsnprintf(&out[at], size_t(n) + 1, fmt, ap);
    va_end(ap);
    out.resize(at + size_t(n));
}

std::string withSuffix(const std::string& path, const char* suffix) {
    const size_t scheme = path.find("://");
    if (scheme == std::string::npos) return path + suffix;
    size_t cut = std::min(path.find_first_of("?#", scheme + 3), path.size());
    // The name's own path parameters (";sig=...") stay after it too.
    const size_t slash = path.rfind('/', cut - 1);
    // Slashes up to scheme + 2 are those of "://", not of a path. Searching from the last slash
    // leaves a ';' in an earlier path segment alone.
    if (slash != std::string::npos && slash > scheme + 2) cut = std::min(cut, path.find(';', slash));
    return path.substr(0, cut) + suffix + path.substr(cut);
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes once, so "%2541" gives "%41", not "A". A broken escape stays as written, and '+' is not
// turned into a space.
std::string uriDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
            hexDigitValue(text[i + 2]) >= 0) {
            out += (char)(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

// Query parameters whose values grant access: pre-signed URLs of the object
// stores, shared-access signatures, bearer tokens, API keys; judged
// percent-decoded and in any case, so "X%2DAmz%2DSignature" is one.
bool isCredentialParameter(const std::string& rawName) {
    std::string name = uriDecode(rawName);
    for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    static const char* const kParts[] = {"signature", "credential", "token", "secret", "password", "passwd"};
    for (const char* p : kParts)
        if (name.find(p) != std::string::npos) return true;
    // These must match the whole name; as a mere part, "key" would also hit "keyword".
    static const char* const kNames[] = {"sig", "key", "api_key", "apikey", "awsaccesskeyid", "ossaccesskeyid"};
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

// Where the URL whose "://" is at `sep` ends in a text: at white space, a
// quote, an angle bracket or a control byte.
size_t urlEnd(const std::string& text, size_t sep) {
    size_t e = sep;
    while (e < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[e]);
        if (c <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == 0x7f) break;
        ++e;
    }
    return e;
}

}  // namespace

std::string maskURLPassword(const std::string& text) {
    const size_t sep = text.find("://");
    if (sep == std::string::npos) return text;
    const size_t start = sep + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    std::string out = text.substr(0, start);
    // The last '@' before the path ends the login, so a password holding '@' is covered whole.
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
    // A '?' behind '#' belongs to the fragment and starts no query.
    if (q == std::string::npos || (hash != std::string::npos && hash < q)) return out + text.substr(end);
    const size_t qEnd = hash == std::string::npos ? text.size() : hash;
    out += text.substr(end, q + 1 - end);
    // Parameters are separated by '&' or, in some signed forms, by ';'.
    for (size_t p = q + 1; p <= qEnd;) {
        size_t amp = text.find_first_of("&;", p);
        if (amp == std::string::npos || amp > qEnd) amp = qEnd;
        const std::string item = text.substr(p, amp - p);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && isCredentialParameter(item.substr(0, eq)))
            out += item.substr(0, eq + 1) + "***";
        else
            out += item;
        // The separator is copied as found; the '#' at qEnd is left to the final substr.
        if (amp < qEnd) out += text[amp];
        p = amp + 1;
    }
    return out + text.substr(qEnd);
}

std::string maskSecrets(const std::string& text) {
    size_t sep = text.find("://");
    if (sep == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    while (sep != std::string::npos) {
        // The scheme: letters, digits, '+', '-' and '.' before "://".
        size_t start = sep;
        while (start > done && (isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                                text[start - 1] == '-' || text[start - 1] == '.'))
            --start;
        size_t end = urlEnd(text, sep);
        // Punctuation after a URL in a sentence is the sentence's.
        while (end > sep + 3 && strchr(".,:;)]!", text[end - 1])) --end;
        out.append(text, done, start - done);
        out += maskURLPassword(text.substr(start, end - start));
        done = end;
        sep = text.find("://", done);
    }
    out.append(text, done, std::string::npos);
    return out;
}

// Masking precedes escaping, so secrets are compared in their raw form.
void appendCommandWord(std::string& line, const char* word) {
    // No secret the run was given goes into an output, whatever word holds it.
    const std::string masked = maskRunSecrets(word);
    word = masked.c_str();
    for (const char* p = word; *p; ++p) {
        switch (*p) {
            case '\n': line += "\\n"; break;
            case '\t': line += "\\t"; break;
            case '\r': line += "\\r"; break;
            default: line += *p;
        }
    }
}

// Returns a static literal naming the first offending character, or null if there is none.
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

// Bytes from 0x80 up pass, so UTF-8 text is not binary; an escape byte (0x1b) is.
bool holdsBinaryBytes(const std::string& text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') || c == 0x7f) return true;
    return false;
}
