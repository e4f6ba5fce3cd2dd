// Signing of requests to an OSS-style object store: a Base64 HMAC-SHA1 over
// the method, body digest, type, date, the x-oss- headers and the bucket's
// resource, sent as "Authorization: OSS id:signature".
#pragma once

#include <ctime>
#include <string>

#include "base/RunSecrets.h"
#include "base/net/CloudAuth.h"
#include "base/net/HttpClient.h"

class AliyunCredentialProvider;

std::string base64HmacSha1(const std::string& key, const std::string& message);
std::string base64Md5(const std::string& bytes);

// The domain suffix of the OSS-style endpoints (QUORVANE_OSS_DOMAIN_SUFFIX,
// default ".aliyuncs.com"); always starts with ".".
std::string ossDomainSuffix();

struct AliyunCredential {
    std::string accessKeyId;
    std::string accessKeySecret;
    std::string securityToken;
};
// Its parts are secrets of the run (base/RunSecrets.h).
inline void keepSecrets(const AliyunCredential& c) {
    registerSecret(c.accessKeyId);
    registerSecret(c.accessKeySecret);
    registerSecret(c.securityToken);
}

// Signs with the provider's credential (one snapshot) at the current time.
void ossSign(HTTPRequest& request, const std::string& service, const std::string& region,
             const AliyunCredentialProvider& credential);
// Signs with a given credential at a given time.
void ossSign(HTTPRequest& request, const std::string& service, const std::string& region,
             const AliyunCredential& credential, time_t now);

class AliyunAuth : public CloudAuth<AliyunCredentialProvider> {
public:
    using CloudAuth::CloudAuth;
    ~AliyunAuth() override;
    void apply(HTTPRequest& request) override;
    // Follows a location only over https to a host under the service's
    // suffix: the request carries our signature.
    bool redirect(HTTPRequest& request, const HTTPResponse& response) override;
};
