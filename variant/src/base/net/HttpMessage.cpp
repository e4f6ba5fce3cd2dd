/*
 * Writes HTTP/1.x requests to an OpenSSL BIO and parses the responses from it, with helpers that
 * build, escape and mask the text involved. The readers share one stream position, so a response
 * has to be taken in order: readStatusLine, readHeaders, then readBody. readHeaders stores names
 * in lower case, and both readBody and connectionReusable rely on that for their lookups. Failures
 * come back as false. A body over the caller's limit also leaves an explanation in the response's
 * refusal text.
 */
#include "base/net/HttpMessage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "base/DataNumber.h"

namespace {

// One line of at most 1022 characters; false at the end of the stream or on
// an error (a read time-out included).
bool readLine(BIO* connection, char (&line)[1024], size_t& length) {
    int n = BIO_gets(connection, line, (int)sizeof line - 1);
    if (n <= 0) return false;
    length = (size_t)n;
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    // Trimming moved the end, so the terminator is set again: callers scan the line with strchr,
    // strtol and pointer loops that stop at the zero byte.
    line[length] = '\0';
    return true;
}

// A write may take fewer bytes than offered, so the loop advances by what was accepted until
// nothing is left. With n == 0 it succeeds without touching the connection.
bool writeAll(BIO* connection, const char* data, size_t n) {
    while (n > 0) {
        // BIO_write takes an int length, so a larger buffer goes out in pieces of at most INT_MAX
        // bytes.
        int chunk = n > (size_t)INT_MAX ? INT_MAX : (int)n;
        int w = BIO_write(connection, data, chunk);
        if (w <= 0) return false;
        data += w;
        n -= (size_t)w;
    }
    return true;
}

// Appends exactly n bytes; false when the stream ends first. Storage grows
// with the bytes that actually arrive, so a lying length costs nothing.
bool readExactly(BIO* connection, std::string& content, size_t n) {
    size_t start = content.size();
    // At most 4 MiB is reserved ahead, whatever n says; beyond that the string grows as data
    // arrives.
    content.reserve(start + std::min(n, (size_t)1 << 22));
    char piece[16384];
    while (n > 0) {
        int want = n > sizeof piece ? (int)sizeof piece : (int)n;
        int got = BIO_read(connection, piece, want);
        if (got <= 0) {
            // A failed read leaves the content as long as it was on entry, so a partial piece is
            // never kept. Chunks appended by earlier calls stay.
            content.resize(start);
            return false;
        }
        content.append(piece, (size_t)got);
        n -= (size_t)got;
    }
    return true;
}

// A header block larger than this is not a real server's answer.
constexpr size_t kMaxHeaderBytes = 1 << 20;

}  // namespace

// The method goes back to GET even when parsing fails, so a caller that wants another method must
// set it after this call. Headers and body are not touched.
bool HTTPRequest::setURL(const std::string& text) {
    bool ok = parseURL(text, scheme, host, port, user, password, path, query);
    method = "GET";
    return ok;
}

// The login is written in clear here; text meant for messages should come from describeURL, which
// masks it and also leaves out the query.
std::string HTTPRequest::url() const {
    std::string text = scheme + "://";
    if (!user.empty()) text += password.empty() ? user + "@" : user + ":" + password + "@";
    text += host;
    if (!port.empty()) text += ":" + port;
    text += path;
    if (!query.empty()) text += "?" + query;
    return text;
}

// An explicit port wins over the scheme's default. For a scheme other than http and https the
// scheme name itself is returned as the service.
std::string HTTPRequest::service() const {
    if (!port.empty()) return port;
    if (scheme == "http") return "80";
    if (scheme == "https") return "443";
    return scheme;
}

std::string HTTPRequest::describeURL() const {
    std::string text = scheme + "://";
    // A login without a password may be a token: nothing of it is shown.
    if (!user.empty()) text += password.empty() ? std::string("***@") : user + ":***@";
    text += host;
    if (!port.empty()) text += ":" + port;
    text += path;
    return text;
}

// Escapes blanks, control characters, bytes from 0x7f up and a few delimiters. The percent sign is
// not in the set, so text that is already escaped is not escaped twice: "a b%20c" becomes
// "a%20b%20c".
std::string requestTargetText(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The unsigned value matters: a negative char would pass the comparison with the blank
        // wrongly and give a negative index into kHex.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c >= 0x7f || ::strchr("\"#<>\\^`{|}", c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool isSecretHeader(const std::string& name) {
    static const char* const kSecret[] = {"authorization", "proxy-authorization", "cookie",
                                          "set-cookie"};
    for (const char* s : kSecret)
        if (::strcasecmp(name.c_str(), s) == 0) return true;
    // Beyond the fixed names, any name containing one of these words counts as secret, so
    // "X-Auth-Token" is masked too. The search is case-sensitive, hence the lower-case copy.
    std::string lower(name);
    for (char& c : lower) c = (char)::tolower((unsigned char)c);
    return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
           lower.find("password") != std::string::npos;
}

void HTTPRequest::dump(const HTTPResponse& response) const {
    auto value = [](const std::string& name, const std::string& v) {
        return isSecretHeader(name) ? std::string("***") : maskURLPassword(v);
    };
    ::fprintf(stderr, "Request %s\n", method.c_str());
    ::fprintf(stderr, "HOST: %s\n", host.c_str());
    ::fprintf(stderr, "PATH: %s\n", path.c_str());
    for (const auto& h : headers)
        ::fprintf(stderr, "%s: %s\n", h.first.c_str(), value(h.first, h.second).c_str());
    ::fprintf(stderr, "Response %d %s\n", response.status, response.reason.c_str());
    for (const auto& h : response.headers)
        ::fprintf(stderr, "%s: %s\n", h.first.c_str(), value(h.first, h.second).c_str());
    // Bodies are shown only when they are short text: a failed ranged read
    // may hold a mebibyte of binary data.
    bool text = response.content.size() <= 4096;
    // Bytes from 0x80 up pass, so UTF-8 counts as text. A zero byte does not, which is why
    // printing through c_str() below shows the whole body.
    for (unsigned char c : response.content)
        text = text && (c >= 0x20 || c == '\n' || c == '\r' || c == '\t');
    if (text)
        ::fprintf(stderr, "\n%s", response.content.c_str());
    else
        ::fprintf(stderr, "\n<%zu bytes of body not shown>\n", response.content.size());
}

// Only the request line, the given headers and the body are sent. Nothing is added here, so
// headers such as Host or Content-Length must already be in the request.
bool writeRequest(BIO* connection, const HTTPRequest& request) {
    if (BIO_printf(connection, "%s ", request.method.c_str()) < 0) return false;
    const std::string path = requestTargetText(request.path);
    if (!writeAll(connection, path.data(), path.size())) return false;
    if (!request.query.empty()) {
        const std::string query = requestTargetText(request.query);
        if (!writeAll(connection, "?", 1)) return false;
        if (!writeAll(connection, query.data(), query.size())) return false;
    }
    if (!writeAll(connection, " HTTP/1.1\r\n", 11)) return false;
    for (const auto& h : request.headers) {
        if (BIO_printf(connection, "%s: %s\r\n", h.first.c_str(), h.second.c_str()) < 0)
            return false;
    }
    if (!writeAll(connection, "\r\n", 2)) return false;
    if (!writeAll(connection, request.body.data(), request.body.size())) return false;
    // The connection may have a buffering layer that still holds the request's last bytes; without
    // the flush the server could wait for them while the client waits for the answer.
    return BIO_flush(connection) > 0;
}

// For "HTTP/1.1 404 Not Found" the version becomes 11, the status 404 and the reason "Not Found".
// The version is stored before the status is checked, so the response may be partly filled when
// this returns false.
bool readStatusLine(BIO* connection, HTTPResponse& response) {
    char line[1024];
    size_t length = 0;
    if (!readLine(connection, line, length)) return false;
    if (::strncmp(line, "HTTP/", 5) != 0) return false;
    const char* space = ::strchr(line, ' ');
    if (!space) return false;
    const char* v = line + 5;
    // Exactly three characters must stand between the slash and the blank, so "HTTP/2 200" is
    // refused here.
    if (space - v != 3) return false;
    if (::strncmp(v, "1.1", 3) == 0)
        response.version = 11;
    else if (::strncmp(v, "1.0", 3) == 0)
        response.version = 10;
    else if (::strncmp(v, "0.9", 3) == 0)
        response.version = 9;
    else
        return false;
    const char* code = space + 1;
    const char* second = ::strchr(code, ' ');
    if (!second) return false;
    // The status is three digits, read whole.
    const std::string status(code, size_t(second - code));
    if (status.size() != 3 || readWholeInt<int32_t>(status.c_str(), 100, 599, &response.status) != NumberText::Ok)
        return false;
    response.reason.assign(second + 1);
    return true;
}

bool readHeaders(BIO* connection, std::map<std::string, std::string>& headers) {
    // Points at the value stored last, for continuation lines. Map nodes do not move on insertion,
    // so the pointer stays valid while headers are added.
    std::string* last = nullptr;
    char line[1024];
    size_t length = 0;
    size_t total = 0;
    for (;;) {
        if (!readLine(connection, line, length)) return true;
        if (length == 0) return true;
        // Counts every line of the block, continuations included, so many short lines reach the
        // limit just as a few long ones do.
        total += length;
        if (total > kMaxHeaderBytes) return false;
        if (line[0] == ' ' || line[0] == '\t') {
            // A continuation needs a header before it. Its leading blank is kept when appended, so
            // "a" followed by the line " b" gives "a b".
            if (!last) return false;
            last->append(line, length);
            continue;
        }
        const char* colon = (const char*)::memchr(line, ':', length);
        if (!colon) return false;
        std::string name(line, (size_t)(colon - line));
        for (char& c : name) c = (char)::tolower((unsigned char)c);
        const char* v = colon + 1;
        while (*v == ' ' || *v == '\t') ++v;
        auto it = headers.find(name);
        if (it == headers.end()) {
            it = headers.emplace(std::move(name), std::string(v)).first;
        } else {
            // Repeated headers are joined in order of arrival with a bare comma: "a" and then "b"
            // are stored as "a,b".
            it->second += ',';
            it->second += v;
        }
        last = &it->second;
    }
}

bool readFixedBody(BIO* connection, std::string& content, int32_t n) {
    if (n < 0) return false;
    return readExactly(connection, content, (size_t)n);
}

// A negative maxBody means no limit, and problem may be null. Both limits are checked against the
// size line before the chunk's data is read, and they count what content already holds.
bool readChunkedBody(BIO* connection, std::string& content, int64_t maxBody, std::string* problem) {
    char line[1024];
    size_t length = 0;
    for (;;) {
        if (!readLine(connection, line, length)) return false;
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
        // otherwise fail a good size. For "1a;x=y" it stops at the semicolon and gives 26.
        errno = 0;
        // A chunk size may be followed by ";" and extensions: a hexadecimal prefix, checked below.
        long size = ::strtol(line, &end, 16);
        if (end == line || errno == ERANGE || size < 0 || size > INT32_MAX) return false;
        if (size > 0) {
            if ((size_t)size > (size_t)INT32_MAX - content.size()) return false;
            // With maxBody 100 and 90 bytes held, a chunk of 20 would make 110 and is refused.
            if (maxBody >= 0 && (int64_t)content.size() + size > maxBody) {
                if (problem)
                    *problem = "the server sent a chunked body longer than the " + std::to_string(maxBody) +
                               " bytes asked for";
                return false;
            }
            if (!readExactly(connection, content, (size_t)size)) return false;
            // The line that ends the chunk must be empty.
            if (!readLine(connection, line, length) || length != 0) return false;
            continue;
        }
        // Trailer fields, if any, up to the blank line that ends the body.
        for (;;) {
            // Trailer fields are read and dropped. They still have to be consumed, or they would
            // be taken for the start of the next response on a reused connection.
            if (!readLine(connection, line, length)) return false;
            if (length == 0) return true;
        }
    }
}

bool readBody(BIO* connection, HTTPResponse& response, int64_t maxBody) {
    auto cl = response.headers.find("content-length");
    if (cl != response.headers.end()) {
        // The header's own blanks aside, read whole by the strict reader.
        const std::string& text = cl->second;
        const size_t b = text.find_first_not_of(" \t"), e = text.find_last_not_of(" \t");
        int64_t n = 0;
        // The value must start with a digit, so an empty value or one with a sign is refused
        // before the number is read.
        if (b == std::string::npos || text[b] < '0' || text[b] > '9' ||
            readWholeInt64(text.substr(b, e - b + 1).c_str(), 0, INT64_MAX, &n) != NumberText::Ok)
            return false;
        // An oversized body is refused on its announced length, before any of it is read. A length
        // equal to maxBody is accepted.
        if (maxBody >= 0 && n > maxBody) {
            response.refusal = "the server announced a body of " + std::to_string(n) + " bytes (status " +
                               std::to_string(response.status) + "), more than the " + std::to_string(maxBody) +
                               " asked for";
            return false;
        }
        // readFixedBody takes a 32-bit count, so the cast below is valid only up to this bound.
        if (n > INT32_MAX) return false;
        if (!readFixedBody(connection, response.content, (int32_t)n)) return false;
    }
    auto te = response.headers.find("transfer-encoding");
    if (te != response.headers.end() && te->second == "chunked")
        return readChunkedBody(connection, response.content, maxBody, &response.refusal);
    return true;
}

// Decides from the request's close flag, the version and the Connection header alone. Whether the
// body was read to its end is not checked here; unread bytes would be taken for the next response.
bool connectionReusable(const HTTPRequest& request, const HTTPResponse& response) {
    if (request.close != 0 || response.version <= 10) return false;
    auto it = response.headers.find("connection");
    if (it == response.headers.end()) return true;
    // Connection options are case-insensitive tokens.
    for (const std::string& raw : {it->second}) {
        size_t pos = 0;
        // For "keep-alive, Close" the first token ends at 10 and the scan resumes at 11; after the
        // blank, the five characters from 12 match and the answer is false. Without a match, the
        // last token puts pos one past the size, which ends the loop.
        while (pos <= raw.size()) {
            size_t comma = raw.find(',', pos);
            if (comma == std::string::npos) comma = raw.size();
            size_t b = pos, e = comma;
            while (b < e && (raw[b] == ' ' || raw[b] == '\t')) ++b;
            while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\t')) --e;
            if (e - b == 5 && ::strncasecmp(raw.c_str() + b, "close", 5) == 0) return false;
            pos = comma + 1;
        }
    }
    return true;
}
