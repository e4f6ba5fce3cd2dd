// Objects of S3-style and OSS-style stores ("s3://bucket/key",
// "oss://bucket/key"): remote files whose requests go to the bucket's
// endpoint and are signed by the store's own scheme.
#pragma once

#include <cerrno>

#include "readdata/io/HttpFile.h"
#include "base/net/S3Credentials.h"
#include "base/net/S3Signer.h"

// What S3-style and OSS-style objects share: read-only, addressed as
// scheme://bucket/key, the key escaped literally into the request path.
class ObjectStoreFile : public HTTPFile {
protected:
    ObjectStoreFile(HTTPClient& client, HTTPAuth& auth) : HTTPFile(client, auth) {}
    // Fills the request for url and runs the HEAD exchange.
    void openObject(const char* url, const char* mode, const char* scheme);
    // A fresh handle on the same object, made by `make` (with the same
    // client and signer), or null with err set.
    template <class T, class Make>
    std::unique_ptr<IOHandle> dupObject(Make make) {
        std::unique_ptr<T> copy(make());
        if (!copy || copy->error()) {
            copy.reset();
            fail(ENOMEM);
            return nullptr;
        }
        copy->copyFrom(*this);
        return copy;
    }
};

class S3File : public ObjectStoreFile {
public:
    // Through the process-wide client and credential provider; the
    // provider's construction errors (RuntimeError) pass through.
    S3File(const char* url, const char* mode);
    // Through a given client and provider (private deployments, tests).
    S3File(const char* url, const char* mode, HTTPClient& client, AWSCredentialProvider* provider);
    ~S3File() override;

    std::unique_ptr<IOHandle> dup() override;
    const AWSAuth& signer() const { return s3auth; }

private:
    S3File(HTTPClient& client, const AWSAuth& auth);

    AWSAuth s3auth;
};

// Splits an object URL of the given scheme into bucket and key; false for
// anything else than scheme://bucket/key without port, user or query.
bool splitObjectURL(const char* url, const char* scheme, std::string& bucket, std::string& key);
