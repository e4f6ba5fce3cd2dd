/*
 * Ties the generic object-store file to a signer kept in this object; both public constructors
 * open the URL before returning.
 */
#include "readdata/io/OSSFile.h"

#include <cerrno>
#include <new>

#include "readdata/io/S3File.h"

OSSFile::OSSFile(const char* url, const char* mode)
    : OSSFile(url, mode, processHttpClient(), AliyunCredentialProvider::instance()) {}

OSSFile::OSSFile(const char* url, const char* mode, HTTPClient& c, AliyunCredentialProvider* provider)
    : ObjectStoreFile(c, ossauth), ossauth(provider, "oss") {
    // The base constructor runs before ossauth exists, so opening, which needs signatures, waits
    // for this body.
    openObject(url, mode, "oss");
}

OSSFile::OSSFile(HTTPClient& c, const AliyunAuth& a) : ObjectStoreFile(c, ossauth), ossauth(a) {}

OSSFile::~OSSFile() = default;

std::unique_ptr<IOHandle> OSSFile::dup() {
    return dupObject<OSSFile>([this] { return new (std::nothrow) OSSFile(*client, ossauth); });
}
