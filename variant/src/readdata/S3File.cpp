#include "S3File.h"

#include <cerrno>
#include <cstring>
#include <new>

// bucket and key are written only on success. The raw text is tested for a final '?' as well,
// since an empty query string alone would not reveal it.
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

S3File::S3File(const char* url, const char* mode, HTTPClient& c, AWSCredentialProvider* provider)
    : HTTPFile(c, s3auth), s3auth(provider, "s3") {
    init(url, mode);
}

S3File::S3File(HTTPClient& c, const AWSAuth& a) : HTTPFile(c, s3auth), s3auth(a) {}

S3File::~S3File() = default;

void S3File::init(const char* url, const char* mode) {
    if (err) return;
    if (mode && mode[0] == 'w') {
        fail(EROFS);
        return;
    }
    std::string bucket, key;
    if (!splitObjectURL(url, "s3", bucket, key)) {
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

IOHandle* S3File::dup() {
    S3File* copy = new (std::nothrow) S3File(*client, s3auth);
    if (!copy) {
        fail(ENOMEM);
        return nullptr;
    }
    if (copy->error()) {
        delete copy;
        // Recorded on this file, because the copy that met the error is gone.
        fail(ENOMEM);
        return nullptr;
    }
    copy->copyFrom(*this);
    return copy;
}
