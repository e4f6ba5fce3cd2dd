// Objects of an OSS-style store ("oss://bucket/key"), signed by AliyunAuth.
#pragma once

#include "readdata/io/HttpFile.h"
#include "readdata/io/S3File.h"
#include "base/net/OSSCredentials.h"
#include "base/net/OSSSigner.h"

class OSSFile : public ObjectStoreFile {
public:
    // Through the process-wide client and credential provider; the
    // provider's construction errors (RuntimeError) pass through.
    OSSFile(const char* url, const char* mode);
    OSSFile(const char* url, const char* mode, HTTPClient& client, AliyunCredentialProvider* provider);
    ~OSSFile() override;

    std::unique_ptr<IOHandle> dup() override;
    const AliyunAuth& signer() const { return ossauth; }

private:
    OSSFile(HTTPClient& client, const AliyunAuth& auth);

    AliyunAuth ossauth;
};
