// Credentials and default region of the S3-style object store: the
// configuration and shared credentials files under the home directory, the
// instance metadata service and the AWS_ environment variables. One provider
// serves the process; refresh() reloads a credential whose source changed or
// is about to expire.
#pragma once

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "base/HttpClient.h"
#include "base/S3Signer.h"

class AWSCredentialProvider {
public:
    // sources: bit 1 instance metadata, bit 2 files, bit 4 environment.
    // Throws RuntimeError when no credential is found.
    AWSCredentialProvider(int sources, const char* profile);

    static AWSCredentialProvider* instance();
    // Guards the replacement of the credential fields.
    static std::mutex& mutex();

    // True when the credential is current or was reloaded; false when a
    // reload failed (the credential then stays as it was).
    bool refresh();
    // The three credential fields, copied under the mutex.
    AWSCredential credential() const;

    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    std::string region;
    std::string configFile;
    std::string configSection;
    std::string source;  // "" fixed, "." metadata service, else credentials file
    std::string profile;
    time_t stamp = 0;
    int sources;

private:
    void store(const std::string& id, const std::string& secret, const std::string& token);
    std::mutex refreshLock;  // one reload at a time; guards stamp
};

// Reads one section of an INI-style file into values. With a stamp, the file
// is looked at only when the stamp is more than 300 seconds old and read only
// when its modification time advanced. 0 read, 1 unchanged, -1 failure.
int loadIniSection(const std::string& path, const std::string& section,
                   std::map<std::string, std::string>& values, time_t* stamp);

// The instance role's credential from the metadata service. 0 fetched, 1
// still fresh (nothing fetched), -1 failure.
int fetchInstanceCredentials(std::map<std::string, std::string>& values, time_t* expiry);

// Where the instance metadata service listens, "host" or "host:port"
// (QUORVANE_S3_METADATA_ADDRESS, default 169.254.169.254).
std::string s3MetadataAddress();

// Shared by both object stores' credential code.
namespace cloudmeta {
// A client for a metadata service: no TLS, short time-outs.
void setupClient(HTTPClient& client);
// A GET/PUT request to the metadata service at address ("host[:port]").
HTTPRequest request(const std::string& address, const std::string& method,
                    const std::string& path);
// A role name that may go into a request path.
bool validRoleName(const std::string& name);
// "%Y%m%dT%H%M%SZ" as UTC; false when the text has another form.
bool parseExpiration(const std::string& text, time_t& out);
// The home directory: HOME (when allowed), else the password database.
std::string homeDirectory(bool useEnvironment);
}  // namespace cloudmeta
