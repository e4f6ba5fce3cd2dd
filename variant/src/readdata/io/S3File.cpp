/*
 * Turns an object URL into a GET request over HTTPS and leaves the transfer to HTTPFile.
 * splitObjectURL does the strict parsing, openObject fills req from the bucket and key and then
 * calls query(), and a URL that does not qualify ends in fail() or refuseLogin() before any
 * request is filled in.
 */
#include "readdata/io/S3File.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "base/StringUtil.h"

bool splitObjectURL(const char* url, const char* scheme, std::string& bucket, std::string& key) {
    std::string s, host, port, user, password, path, query;
    parseURL(url ? url : "", s, host, port, user, password, path, query);
    if (s != scheme || host.empty() || path.size() < 2 || !port.empty() || !user.empty() ||
        !password.empty() || !query.empty() || url[::strlen(url) - 1] == '?')
        return false;
    bucket = host;
    key = path;
    return true;
}

S3File::S3File(const char* url, const char* mode)
    : S3File(url, mode, processHttpClient(), AWSCredentialProvider::instance()) {}

// The base receives a reference to s3auth before that member is constructed, so it may only keep
// it; openObject waits for the body, when the signer exists.
S3File::S3File(const char* url, const char* mode, HTTPClient& c, AWSCredentialProvider* provider)
    : ObjectStoreFile(c, s3auth), s3auth(provider, "s3") {
    openObject(url, mode, "s3");
}

S3File::S3File(HTTPClient& c, const AWSAuth& a) : ObjectStoreFile(c, s3auth), s3auth(a) {}

S3File::~S3File() = default;

void ObjectStoreFile::openObject(const char* url, const char* mode, const char* scheme) {
    if (err) return;
    if (mode && mode[0] == 'w') {
        fail(EROFS);
        return;
    }
    std::string bucket, key;
    if (!splitObjectURL(url, scheme, bucket, key)) {
        // Parsed again only to tell a URL carrying a login from the other malformed ones, which
        // get ENOENT.
        std::string s, host, port, user, password, path, q;
        parseURL(url ? url : "", s, host, port, user, password, path, q);
        if (s == scheme && (!user.empty() || !password.empty())) {
            const std::string instead = std::string("name the object as ") + scheme +
                                        "://bucket/key: its requests are signed with the store's credentials";
            refuseLogin(maskURLPassword(url), instead.c_str());
            return;
        }
        fail(ENOENT);
        return;
    }
    req.method = "GET";
    req.scheme = "https";
    req.host = bucket;
    // The key is taken literally: every byte outside the unreserved set
    // (a "%" included) is escaped.
    req.path = uriEncode(key, true);
    req.close = 1;
    req.headers["Connection"] = "close";
    query();
}

std::unique_ptr<IOHandle> S3File::dup() {
    // This constructor sends no request; dupObject fills the new handle through copyFrom.
    return dupObject<S3File>([this] { return new (std::nothrow) S3File(*client, s3auth); });
}
