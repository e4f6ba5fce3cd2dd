#include "readdata/io/HttpFile.h"
#include "base/DataNumber.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "base/ErrorFormat.h"
#include "base/Settings.h"

namespace {

constexpr int kAttempts = 3;

// The failing exchange in full is for debugging only: a failed read says what
// went wrong in one line.
void dumpFailure(const HTTPRequest& req, const HTTPResponse& response) {
    if (settingIsSet(Setting::HttpDump)) req.dump(response);
}

// A whole non-negative decimal number, nothing else around it but blanks.
bool parseCount(const std::string& text, int64_t& out) {
    // The header's own blanks aside, read by the strict reader: no sign.
    size_t b = text.find_first_not_of(" \t"), e = text.find_last_not_of(" \t");
    if (b == std::string::npos || text[b] < '0' || text[b] > '9') return false;
    return readWholeInt64(text.substr(b, e - b + 1).c_str(), 0, INT64_MAX, &out) == NumberText::Ok;
}

time_t parseHttpDate(const std::string& text) {
    static const char* const kFormats[] = {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%Y %H:%M:%S %Z",
                                           "%a %b %e %H:%M:%S %Y"};
    for (const char* f : kFormats) {
        struct tm tm;
        ::memset(&tm, 0, sizeof tm);
        const char* end = ::strptime(text.c_str(), f, &tm);
        if (end) return ::timegm(&tm);
    }
    return (time_t)-1;
}

// Checks that a ranged response holds exactly the bytes [begin, ...) of the
// object asked for, no more than `want`. Empty text = fine.
std::string checkRange(const HTTPResponse& r, int64_t begin, int64_t want, int64_t fsize) {
    int64_t got = (int64_t)r.content.size();
    if (r.status == 200) {
        // The whole object: usable only when the read starts at 0 and the
        // object fits the request.
        if (begin != 0) return "the server ignored the range (status 200)";
        if (got != fsize || got > want) return "the server sent the whole object instead of a range";
        return std::string();
    }
    if (r.status != 206) return "unexpected status " + std::to_string(r.status);
    auto it = r.headers.find("content-range");
    if (it == r.headers.end()) return "no Content-Range in a partial response";
    long long s = -1, e = -1;
    char total[32] = {0};
    int consumed = 0;
    // The server's header, read to its end; the total is read whole below.
    if (::sscanf(it->second.c_str(), "bytes %lld-%lld/%31[0-9*]%n", &s, &e, total, &consumed) != 3 ||
        (size_t)consumed != it->second.size())
        return "malformed Content-Range: " + it->second;
    if (s != begin || e < s || e - s + 1 > want)
        return "Content-Range " + it->second + " does not match the request";
    if (got != e - s + 1) return "the body length does not match Content-Range " + it->second;
    if (::strcmp(total, "*") != 0) {
        int64_t t = -1;
        if (!parseCount(total, t) || t != fsize)
            return "the object changed size (Content-Range " + it->second + ")";
    }
    return std::string();
}

// An object that cannot be opened is often asked for again at once (its
// size, its format, then its data): its failure is said once per process.
void reportOnce(const char* line) {
    static std::mutex lock;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> hold(lock);
    if (said.insert(line).second) ::fputs(line, stderr);
}

std::string statusText(const HTTPResponse& r) {
    std::string text = std::to_string(r.status);
    if (!r.reason.empty()) text += " " + r.reason;
    return text;
}

}  // namespace

HTTPFile::HTTPFile(const char* url, const char* mode)
    : HTTPFile(url, mode, processHttpClient()) {}

HTTPFile::HTTPFile(const char* url, const char* mode, HTTPClient& c)
    : BufferIOHandle(false, kBufferSize), client(&c), auth(&defaultHttpAuth()), fsize(-1),
      mtime_(-1) {
    init(url, mode);
}

HTTPFile::HTTPFile(HTTPClient& c, HTTPAuth& a)
    : BufferIOHandle(false, kBufferSize), client(&c), auth(&a), fsize(-1), mtime_(-1) {}

HTTPFile::~HTTPFile() = default;

void HTTPFile::init(const char* url, const char* mode) {
    if (err) return;
    if (mode && mode[0] == 'w') {
        fail(EROFS);
        return;
    }
    req.setURL(url ? url : "");
    if ((req.scheme != "http" && req.scheme != "https") || req.host.empty()) {
        fail(ENOENT);
        return;
    }
    if (req.path.empty()) req.path = "/";
    // Plain URLs carry no login: a user and password written into one would
    // never be sent (and be copied wherever the URL is). Refused, saying so.
    if (!req.user.empty() || !req.password.empty()) {
        refuseLogin(req.describeURL(), "give a URL that needs none (a pre-signed one), or an s3:// or oss:// URL "
                                       "with the store's credentials");
        return;
    }
    query();
}

void HTTPFile::refuseLogin(const std::string& url, const char* instead) {
    reportOnce(formatError(ERR_FMT("Failed to open %s: a login in the URL is never sent; %s\n"), url.c_str(),
                           instead));
    fail(EACCES);
}

int HTTPFile::query() {
    HTTPResponse response;
    bool success = false;
    req.method = "HEAD";
    req.headers.erase("Range");
    for (int attempt = 0; attempt < kAttempts && !success; ++attempt) {
        response = HTTPResponse();
        success = client->request(req, response, *auth) && response.status == 200;
    }
    if (!success) dumpFailure(req, response);
    req.method = "GET";
    if (!success) {
        int code = response.status == 404 ? ENOENT : response.status == 403 ? EACCES : EIO;
        // The caller's message gives only the errno text: say what came back.
        if (code == EIO) {
            std::string why = !response.refusal.empty() ? response.refusal
                              : response.status != 0 ? "status " + statusText(response)
                                                     : "no response (connection failed, closed or timed out)";
            // The client's own account of a failure (TLS, connect) is short text.
            std::string body = response.content.size() <= 4096 ? response.content : std::string();
            body = body.substr(0, body.find_first_of("\r\n"));
            if (!body.empty()) why += ": " + body;
            reportOnce(formatError(ERR_FMT("Failed to query %s: %s\n"), req.describeURL().c_str(), why.c_str()));
        }
        return fail(code);
    }
    auto cl = response.headers.find("content-length");
    int64_t n = -1;
    if (cl == response.headers.end() || !parseCount(cl->second, n)) {
        // Without a size the object cannot be read in ranges; taking it for
        // an empty object would silently lose its data.
        reportOnce(formatError(ERR_FMT("Failed to open %s: the server did not give the object's size "
                                       "(Content-Length of the HEAD response)\n"),
                               req.describeURL().c_str()));
        return fail(EIO);
    }
    fsize = (off_t)n;
    auto lm = response.headers.find("last-modified");
    mtime_ = lm == response.headers.end() ? (time_t)-1 : parseHttpDate(lm->second);
    return 0;
}

void HTTPFile::copyFrom(const HTTPFile& source) {
    req = source.req;
    fsize = source.fsize;
    mtime_ = source.mtime_;
    shared = 1;
}

std::unique_ptr<IOHandle> HTTPFile::dup() {
    std::unique_ptr<HTTPFile> copy(new (std::nothrow) HTTPFile(*client, *auth));
    if (!copy) {
        fail(ENOMEM);
        return nullptr;
    }
    if (copy->error()) {
        copy.reset();
        fail(ENOMEM);
        return nullptr;
    }
    copy->copyFrom(*this);
    return copy;
}


int HTTPFile::close() { return err ? -1 : 0; }

int HTTPFile::setbuf(size_t sz) {
    if (sz > 0 && sz < kBufferSize) sz = kBufferSize;
    return BufferIOHandle::setbuf(sz);
}

off_t HTTPFile::seek(off_t off, int whence) {
    if (off == 0 && whence == 1) return offset - (off_t)left;
    off_t target;
    if (whence == 1)
        target = offset - (off_t)left + off;
    else if (whence == 2)
        target = fsize + off;
    else
        target = off;
    if (target < 0 || target > fsize) return fail(EINVAL);
    off_t windowStart = offset - (off_t)left - (off_t)(cursor - buf);
    if (target >= windowStart && target <= offset) {
        cursor = buf + (target - windowStart);
        left = (size_t)(offset - target);
    } else {
        cursor = buf;
        left = 0;
        offset = target;
    }
    return target;
}

int HTTPFile::flush() { return fail(EBADF); }

int HTTPFile::fill() {
    int64_t begin = offset;
    int64_t end = std::min<int64_t>(fsize, offset + (int64_t)size);
    cursor = buf;
    left = 0;
    if (begin >= end) return 0;
    char range[64];
    ::snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, begin, end - 1);
    req.method = "GET";
    req.headers["Range"] = range;
    // A body longer than the range is refused as it arrives, never held.
    req.maxBody = end - begin;
    HTTPResponse response;
    std::string problem;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        response = HTTPResponse();
        if (!client->request(req, response, *auth)) {
            // A status line without its whole body: the server closed the
            // connection or stopped sending, whatever the status says.
            if (!response.refusal.empty())
                problem = response.refusal;
            else if (response.status != 0)
                problem = "the connection closed or stalled before the whole response arrived (status " +
                          statusText(response) + ")";
            else
                problem = response.content.empty() ? "no response (connection failed, closed or timed out)"
                                                   : response.content;
            while (!problem.empty() && problem.back() == '\n') problem.pop_back();
            continue;
        }
        if (response.status < 200 || response.status > 299) {
            problem = response.refusal.empty() ? "status " + statusText(response) : response.refusal;
            continue;
        }
        problem = checkRange(response, begin, end - begin, fsize);
        if (problem.empty()) {
            ::memcpy(buf, response.content.data(), response.content.size());
            left = response.content.size();
            offset += (off_t)left;
            return 0;
        }
    }
    dumpFailure(req, response);
    ::fputs(formatError(ERR_FMT("Failed to read bytes %lld-%lld of %s: %s\n"), (long long)begin,
                        (long long)(end - 1), req.describeURL().c_str(), problem.c_str()),
            stderr);
    return fail(EIO);
}

off_t HTTPFile::fileSize() { return fsize; }

time_t HTTPFile::mtime() { return mtime_; }
