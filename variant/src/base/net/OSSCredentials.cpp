/*
 * Finds the key pair, token and region for the object store, in a profile of the JSON
 * configuration file or from the metadata service. The provider's constructor picks the place and
 * notes it in `source`: a file path, or "." for the metadata service. reload() goes back to that
 * place later and hands what it read to store(). Both use `stamp`, which is the file's change
 * stamp in the first case and the credential's expiry in the second. The two loaders answer 0, 1
 * or -1, and reload() counts 1, nothing new, as success.
 */
#include "base/net/OSSCredentials.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/Exception.h"
#include "base/JsonParse.h"
#include "base/net/S3Signer.h"
#include "base/Settings.h"

using cloudmeta::valueOf;

std::string ossMetadataAddress() {
    return settingText(Setting::QuorvaneOssMetadataAddress);
}

int loadAliyunProfile(const std::string& path, const std::string& profile,
                      std::map<std::string, std::string>& values, time_t* stamp) {
    int change = cloudmeta::fileChanged(path, stamp);
    // Any answer but 0 goes straight to the caller, with values untouched.
    if (change != 0) return change;
    // source-check: a credentials file: this layer sits below the text opener
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json doc = parseJsonOrDiscarded(text.str());
    if (doc.is_discarded() || !doc.is_object()) return -1;
    std::string name = profile;
    // With no profile asked for, the file's own "current" member names it.
    if (name.empty()) {
        auto cur = doc.find("current");
        if (cur == doc.end() || !cur->is_string()) return -1;
        name = cur->get<std::string>();
    }
    auto profiles = doc.find("profiles");
    if (profiles == doc.end()) return -1;
    if (!profiles->is_array()) return -1;
    // The first entry with the name wins. Entries without a text name are passed over, but an
    // entry that is no object fails the load when it comes before the match.
    for (const auto& p : *profiles) {
        if (!p.is_object()) return -1;
        auto n = p.find("name");
        if (n == p.end() || !n->is_string() || n->get<std::string>() != name) continue;
        // Members that are not text are left out. "name" itself is copied, so a successful load
        // never leaves values empty; the constructor relies on that.
        for (auto it = p.begin(); it != p.end(); ++it)
            if (it.value().is_string()) values[it.key()] = it.value().get<std::string>();
        return 0;
    }
    return -1;
}

int fetchRamRoleCredentials(AliyunCredential& credential, const std::string& roleName, time_t* expiry) {
    // Fresh means more than 299 whole seconds left: with an expiry of 10000, a call at 9700
    // returns 1 (9999 < 10000) and a call at 9701 fetches.
    if (cloudNow() + 299 < *expiry) return 1;
    HTTPClient client;
    cloudmeta::setupClient(client);
    HTTPAuth none;
    const std::string address = ossMetadataAddress();
    // The path ends in a slash: sent as it is, it asks for the role's name; with the name
    // appended, for that role's credential.
    HTTPRequest req = cloudmeta::request(address, "GET", "/latest/meta-data/ram/security-credentials/");
    HTTPResponse res;
    std::string role = roleName;
    if (role.empty()) {
        if (!client.request(req, res, none) || res.status != 200) return -1;
        role = res.content;
        while (!role.empty() && ::isspace((unsigned char)role.back())) role.pop_back();
    }
    // The name becomes part of a path: only a plain role name may.
    if (!cloudmeta::validRoleName(role)) return -1;
    req.path += role;
    res = HTTPResponse();
    if (!client.request(req, res, none) || res.status != 200) return -1;
    nlohmann::json doc = parseJsonOrDiscarded(res.content);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    auto code = doc.find("Code");
    if (code == doc.end() || !code->is_string() || code->get<std::string>() != "Success") return -1;
    auto exp = doc.find("Expiration");
    // Without a readable expiry *expiry keeps its old value, so the next call fetches again.
    time_t t;
    if (exp != doc.end() && exp->is_string() && cloudmeta::parseExpiration(exp->get<std::string>(), t))
        *expiry = t;
    struct Field {
        const char* name;
        std::string AliyunCredential::*field;
    };
    static const Field kFields[] = {{"AccessKeyId", &AliyunCredential::accessKeyId},
                                    {"AccessKeySecret", &AliyunCredential::accessKeySecret},
                                    {"SecurityToken", &AliyunCredential::securityToken}};
    // All three members must be text. They are filled in one by one, so after -1 the credential
    // may be half filled.
    for (const Field& f : kFields) {
        auto it = doc.find(f.name);
        if (it == doc.end() || !it->is_string()) return -1;
        credential.*f.field = it->get<std::string>();
    }
    return 0;
}

AliyunCredentialProvider::AliyunCredentialProvider(int sourceMask, const char* profileName)
    : CloudCredentialProvider(sourceMask) {
    const bool useEnv = (sources & 4) != 0;
    const char* envProfile = useEnv ? settingValue(Setting::AliProfile) : nullptr;
    // The argument beats the environment's profile; an empty name leaves the choice to
    // loadAliyunProfile.
    profile = profileName ? profileName : envProfile ? envProfile : "";
    const std::string home = cloudmeta::homeDirectory(useEnv);
    std::map<std::string, std::string> values;
    if ((sources & 2) && !home.empty()) {
        source = home + "/.aliyun/config.json";
        if (loadAliyunProfile(source, profile, values, nullptr) != 0) source.clear();
    }
    // An empty map means that no profile was read; the instance role is tried instead.
    const std::string mode = values.empty() ? std::string("EcsRamRole") : valueOf(values, "mode");
    if (mode == "AK" || mode == "StsToken") {
        accessKeyId = valueOf(values, "access_key_id");
        accessKeySecret = valueOf(values, "access_key_secret");
        securityToken = valueOf(values, "sts_token");
        region = valueOf(values, "region_id");
    } else if (mode == "EcsRamRole") {
        ramRoleName = valueOf(values, "ram_role_name");
        region = valueOf(values, "region_id");
        // Replaces the file's path even when the profile came from the file: the keys come from
        // the metadata service, so reload() must ask there.
        source = ".";
        if (sources & 1) {
            AliyunCredential c;
            if (fetchRamRoleCredentials(c, ramRoleName, &stamp) != 0) source.clear();
            accessKeyId = c.accessKeyId;
            accessKeySecret = c.accessKeySecret;
            securityToken = c.securityToken;
        }
    } else {
        throw RuntimeError("Unsupported auth mode " + mode);
    }
    if (accessKeyId.empty() || accessKeySecret.empty())
        throw RuntimeError("No aliyun credential configured");
    // Asked in the key modes too, when the profile names no region.
    if (region.empty() && (sources & 1)) {
        HTTPClient client;
        cloudmeta::setupClient(client);
        HTTPAuth none;
        HTTPRequest req = cloudmeta::request(ossMetadataAddress(), "GET", "/latest/meta-data/region-id");
        HTTPResponse res;
        if (client.request(req, res, none) && res.status == 200) region = res.content;
    }
    if (region.empty()) region = "cn-hangzhou";
    // The suffix ends up in the host name: with service "oss", ossSign builds
    // "bucket.oss-cn-hangzhou-internal" and the domain suffix.
    if (mode == "EcsRamRole") region += "-internal";
}

bool AliyunCredentialProvider::reload() {
    if (source == ".") {
        // A local credential takes the answer, so one left half filled by a failed fetch never
        // reaches store().
        AliyunCredential c;
        int r = fetchRamRoleCredentials(c, ramRoleName, &stamp);
        if (r < 0) return false;
        if (r == 0) store(c);
        return true;
    }
    std::map<std::string, std::string> values;
    int r = loadAliyunProfile(source, profile, values, &stamp);
    if (r < 0) return false;
    // Unchanged file: the credential in use stays, and that is a success.
    if (r == 1) return true;
    const std::string mode = valueOf(values, "mode");
    if (mode != "AK" && mode != "StsToken") return false;
    store(AliyunCredential{valueOf(values, "access_key_id"), valueOf(values, "access_key_secret"),
                           valueOf(values, "sts_token")});
    return true;
}
