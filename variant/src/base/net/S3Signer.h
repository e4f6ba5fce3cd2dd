// Signature Version 4 signing of requests to an S3-style object store, the
// digest helpers shared with the OSS-style signer, RFC 3986 encoding of
// paths and queries, and the settings that say where the service lives.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/RunSecrets.h"
#include "base/StringUtil.h"  // uriDecode
#include "base/net/CloudAuth.h"
#include "base/net/HttpClient.h"

class AWSCredentialProvider;

// ------------------------------------------------------------ digest helpers

std::string hmacSha256(const std::string& key, const std::string& message);
std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines);
std::string sha256Digest(const std::string& bytes);
std::string sha256Lines(const std::vector<std::string>& lines);
std::string hexLower(const std::string& bytes);
std::string toLowerText(const std::string& text);
std::string toUpperText(const std::string& text);
// Without leading and trailing spaces and tabs.
std::string trimBlanks(const std::string& text);
bool endsWith(const std::string& text, const std::string& suffix);

// ------------------------------------------------------------ RFC 3986 text

// Every byte outside the unreserved set (and outside "/" when keepSlash)
// as %XX with upper-case digits.
std::string uriEncode(const std::string& text, bool keepSlash);
// As uriEncode, but a "%" that already starts a %XX escape is kept (its
// digits upper-cased): text that is already encoded is not encoded twice.
std::string uriNormalize(const std::string& text, bool keepSlash);

// ------------------------------------------------------------ settings

// The domain suffix of the S3-style endpoints (QUORVANE_S3_DOMAIN_SUFFIX,
// default ".amazonaws.com"); always starts with ".".
std::string s3DomainSuffix();
// The same check for any service suffix: host lower-cased ends with it.
bool hostUnderSuffix(const std::string& host, const std::string& suffix);
// A region name fit for a host name: [a-z0-9-]+.
bool validRegion(const std::string& region);

// The clock of the signers and credential refreshes; tests install their own.
using CloudClock = time_t (*)();
void setCloudClock(CloudClock clock);  // null = the system clock
time_t cloudNow();

// ------------------------------------------------------------ signing

// The three values a request is signed with, copied as one.
struct AWSCredential {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
};
// Its parts are secrets of the run (base/RunSecrets.h).
inline void keepSecrets(const AWSCredential& c) {
    registerSecret(c.accessKeyId);
    registerSecret(c.secretAccessKey);
    registerSecret(c.sessionToken);
}

// Signs with the provider's credential (read as one snapshot) at the
// current time.
void awsSignV4(HTTPRequest& request, const std::string& service, const std::string& region,
               const AWSCredentialProvider& credential);
// Signs with a given credential at a given time.
void awsSignV4(HTTPRequest& request, const std::string& service, const std::string& region,
               const AWSCredential& credential, time_t now);

class AWSAuth : public CloudAuth<AWSCredentialProvider> {
public:
    using CloudAuth::CloudAuth;
    ~AWSAuth() override;
    void apply(HTTPRequest& request) override;
    // Follows a bucket into its region (x-amz-bucket-region) or to its
    // endpoint (<Endpoint>), then the location; only to hosts under the
    // service's suffix, over https.
    bool redirect(HTTPRequest& request, const HTTPResponse& response) override;

    std::string region;  // learnt from a redirect; overrides the provider's
};
