#include "OSSFile.h"

#include <cerrno>
#include <new>

#include "S3File.h"

OSSFile::OSSFile(const char* url, const char* mode)
    : OSSFile(url, mode, processHttpClient(), AliyunCredentialProvider::instance()) {}

// ossauth is constructed after the base class, so HTTPFile's constructor may bind this reference
// but not use it.
OSSFile::OSSFile(const char* url, const char* mode, HTTPClient& c, AliyunCredentialProvider* provider)
    : HTTPFile(c, ossauth), ossauth(provider, "oss") {
    init(url, mode);
}

OSSFile::OSSFile(HTTPClient& c, const AliyunAuth& a) : HTTPFile(c, ossauth), ossauth(a) {}

OSSFile::~OSSFile() = default;

void OSSFile::init(const char* url, const char* mode) {
    if (err) return;
    if (mode && mode[0] == 'w') {
        fail(EROFS);
        return;
    }
    std::string bucket, key;
    if (!splitObjectURL(url, "oss", bucket, key)) {
        fail(ENOENT);
        return;
    }
    req.method = "GET";
    req.scheme = "https";
    req.host = bucket;
    req.path = uriEncode(key, true);
    req.close = 1;
    req.headers["Connection"] = "close";
    query();
}

IOHandle* OSSFile::dup() {
    OSSFile* copy = new (std::nothrow) OSSFile(*client, ossauth);
    if (!copy) {
        fail(ENOMEM);
        return nullptr;
    }
    if (copy->error()) {
        delete copy;
        fail(ENOMEM);
        return nullptr;
    }
    copy->copyFrom(*this);
    return copy;
}
