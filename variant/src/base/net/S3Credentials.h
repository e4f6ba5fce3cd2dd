// Credentials and default region of the S3-style object store: the
// configuration and shared credentials files under the home directory, the
// instance metadata service and the AWS_ environment variables. One provider
// serves the process; refresh() reloads a credential whose source changed or
// is about to expire.
#pragma once

#include <ctime>
#include <map>
#include <string>

#include "base/net/CloudCredentials.h"
#include "base/net/S3Signer.h"

class AWSCredentialProvider : public CloudCredentialProvider<AWSCredentialProvider, AWSCredential> {
public:
    // sources: bit 1 instance metadata, bit 2 files, bit 4 environment.
    // Throws RuntimeError when no credential is found. A `source` file is the
    // shared credentials file.
    AWSCredentialProvider(int sources, const char* profile);

    std::string configFile;
    std::string configSection;

private:
    friend class CloudCredentialProvider<AWSCredentialProvider, AWSCredential>;
    bool reload();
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
