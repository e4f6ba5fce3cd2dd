// Credentials and region of the OSS-style object store: a profile of the
// JSON configuration file under the home directory (modes "AK", "StsToken",
// "EcsRamRole") or the instance role from the metadata service.
#pragma once

#include <ctime>
#include <map>
#include <string>

#include "base/net/CloudCredentials.h"
#include "base/net/OSSSigner.h"

class AliyunCredentialProvider
    : public CloudCredentialProvider<AliyunCredentialProvider, AliyunCredential> {
public:
    // sources: bit 1 instance metadata, bit 2 configuration file, bit 4
    // environment. Throws RuntimeError when no credential is found. A
    // `source` file is the configuration file; its refresh fails once the
    // profile is no longer in a key mode.
    AliyunCredentialProvider(int sources, const char* profile);

    std::string ramRoleName;

private:
    friend class CloudCredentialProvider<AliyunCredentialProvider, AliyunCredential>;
    bool reload();
};

// One profile of the JSON configuration file: its string members into
// values. With a stamp, the change check of loadIniSection. 0 read, 1
// unchanged, -1 failure.
int loadAliyunProfile(const std::string& path, const std::string& profile,
                      std::map<std::string, std::string>& values, time_t* stamp);

// The role's credential from the metadata service (the listed role when
// roleName is empty). 0 fetched, 1 still fresh, -1 failure.
int fetchRamRoleCredentials(AliyunCredential& credential, const std::string& roleName, time_t* expiry);

// Where the instance metadata service listens, "host" or "host:port"
// (QUORVANE_OSS_METADATA_ADDRESS, default 100.100.100.200).
std::string ossMetadataAddress();
