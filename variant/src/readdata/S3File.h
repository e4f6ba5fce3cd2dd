// Objects of S3-style and OSS-style stores ("s3://bucket/key",
// "oss://bucket/key"): remote files whose requests go to the bucket's
// endpoint and are signed by the store's own scheme.
#pragma once

#include "HttpFile.h"
#include "S3Credentials.h"
#include "S3Signer.h"

class S3File : public HTTPFile {
public:
    // Through the process-wide client and credential provider; the
    // provider's construction errors (RuntimeError) pass through.
    S3File(const char* url, const char* mode);
    // Through a given client and provider (private deployments, tests).
    S3File(const char* url, const char* mode, HTTPClient& client, AWSCredentialProvider* provider);
    ~S3File() override;

    IOHandle* dup() override;
    const AWSAuth& signer() const { return s3auth; }

private:
    S3File(HTTPClient& client, const AWSAuth& auth);
    void init(const char* url, const char* mode);

    AWSAuth s3auth;
};

// Splits an object URL of the given scheme into bucket and key; false for
// anything else than scheme://bucket/key without port, user or query.
bool splitObjectURL(const char* url, const char* scheme, std::string& bucket, std::string& key);
