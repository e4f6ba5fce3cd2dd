/*
 * Gathers the key pair, session token and region for the S3-style store. The provider's
 * constructor goes through the configuration file, the shared credentials file, the metadata
 * service and the environment, and a later place replaces the keys of an earlier one. `source`
 * notes where reload() has to look again: the path of the shared credentials file, "." for the
 * metadata service, or empty when there is nothing to reload from. `stamp` goes with it, as the
 * file's change stamp or as the credential's expiry. loadIniSection and fetchInstanceCredentials
 * both fill a plain map of names and values, from which the credential is then picked.
 */
#include "base/net/S3Credentials.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/Exception.h"
#include "base/JsonParse.h"
#include "base/Settings.h"

using cloudmeta::valueOf;

std::string s3MetadataAddress() {
    return settingText(Setting::QuorvaneS3MetadataAddress);
}

// ------------------------------------------------------------ INI files

namespace {

// Takes a pointer and a length so that part of a longer text can be trimmed. Line ends count as
// space too, which removes the newline fgets leaves.
std::string trimSpace(const char* s, size_t n) {
    size_t b = 0;
    while (b < n && ::isspace((unsigned char)s[b])) ++b;
    while (n > b && ::isspace((unsigned char)s[n - 1])) --n;
    return std::string(s + b, n - b);
}

}  // namespace

int loadIniSection(const std::string& path, const std::string& section,
                   std::map<std::string, std::string>& values, time_t* stamp) {
    // Any answer but 0 is passed on before the file is opened. A file without the section still
    // gives 0 and adds nothing to values, so callers check for an empty map.
    int change = cloudmeta::fileChanged(path, stamp);
    if (change != 0) return change;
    // source-check: a credentials file: this layer sits below the text opener
    FILE* f = ::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[1024];
    bool inSection = false;
    // Points at the value that an indented line would continue. Map entries stay where they are
    // when others are added, so the pointer holds until the next key or section.
    std::string* current = nullptr;
    size_t currentColumn = 0;
    while (::fgets(line, sizeof line, f)) {
        size_t n = ::strlen(line);
        size_t column = 0;
        while (column < n && ::isspace((unsigned char)line[column])) ++column;
        std::string text = trimSpace(line, n);
        // Blank and comment lines do not end a value; a deeper line after them still continues it.
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        // The whole name must match: "[profile dev]" is found as "profile dev", not as "dev".
        // Forgetting the current value keeps a new section's lines from running on into it.
        if (text[0] == '[' && text.back() == ']' && text.size() >= 2) {
            std::string name = trimSpace(text.c_str() + 1, text.size() - 2);
            inSection = !name.empty() && name == section;
            current = nullptr;
            continue;
        }
        if (!inSection) continue;
        // A line indented deeper than its key belongs to that key's value: "s3 =" followed by "
        // max = 5" gives "s3" the value "\nmax = 5", and no key "max" appears.
        if (current && column > currentColumn) {
            *current += "\n" + text;
            continue;
        }
        // The first ':' or '=' separates, and later ones belong to the value: "k = ab=cd" gives
        // "ab=cd". A line with neither fails the load, but only inside the wanted section.
        size_t sep = text.find_first_of(":=");
        if (sep == std::string::npos) {
            ::fclose(f);
            return -1;
        }
        std::string key = trimSpace(text.c_str(), sep);
        std::string value = text.substr(sep + 1);
        size_t b = 0;
        while (b < value.size() && ::isspace((unsigned char)value[b])) ++b;
        // A key given twice keeps its last value. The pointer and column make ready for lines that
        // continue this one.
        current = &(values[key] = value.substr(b));
        currentColumn = column;
    }
    ::fclose(f);
    return 0;
}

// ------------------------------------------------------------ metadata service

int fetchInstanceCredentials(std::map<std::string, std::string>& values, time_t* expiry) {
    // Counts as fresh while more than 299 whole seconds remain: with an expiry of 2000, a call at
    // 1700 returns 1 and a call at 1701 fetches.
    if (cloudNow() + 299 < *expiry) return 1;
    HTTPClient client;
    cloudmeta::setupClient(client);
    HTTPAuth none;
    const std::string address = s3MetadataAddress();
    // Asks for a session token first. It need not succeed: without a token the two requests below
    // go out without the header.
    HTTPRequest req = cloudmeta::request(address, "PUT", "/latest/api/token");
    req.headers["X-aws-ec2-metadata-token-ttl-seconds"] = "60";
    HTTPResponse res;
    bool ok = client.request(req, res, none);
    req.headers.clear();
    std::string token;
    if (ok && res.status == 200) token = res.content;

    HTTPRequest list = cloudmeta::request(address, "GET", "/latest/meta-data/iam/security-credentials/");
    if (!token.empty()) list.headers["X-aws-ec2-metadata-token"] = token;
    res = HTTPResponse();
    if (!client.request(list, res, none) || res.status != 200) return -1;
    // The answer becomes part of a path: only a plain role name may.
    std::string role = res.content;
    while (!role.empty() && ::isspace((unsigned char)role.back())) role.pop_back();
    if (!cloudmeta::validRoleName(role)) return -1;

    // Copied from the listing request so that it carries the same token; the role's name completes
    // the path.
    HTTPRequest get = list;
    get.path += role;
    res = HTTPResponse();
    if (!client.request(get, res, none) || res.status != 200) return -1;
    nlohmann::json doc = parseJsonOrDiscarded(res.content);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    // "Code" and "Expiration" are copied with the rest and then read from the map, so a member
    // that is not text counts as missing.
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.value().is_string()) values[it.key()] = it.value().get<std::string>();
    auto code = values.find("Code");
    if (code == values.end() || code->second != "Success") return -1;
    auto exp = values.find("Expiration");
    // Without a readable expiry *expiry keeps its old value, and the next call fetches again.
    time_t t;
    if (exp != values.end() && !exp->second.empty() && cloudmeta::parseExpiration(exp->second, t))
        *expiry = t;
    return 0;
}

namespace {

// The availability zone's region: trailing non-digits cut off.
std::string metadataRegion() {
    HTTPClient client;
    cloudmeta::setupClient(client);
    HTTPAuth none;
    const std::string address = s3MetadataAddress();
    HTTPRequest req = cloudmeta::request(address, "PUT", "/latest/api/token");
    req.headers["X-aws-ec2-metadata-token-ttl-seconds"] = "60";
    HTTPResponse res;
    bool ok = client.request(req, res, none);
    std::string token = ok && res.status == 200 ? res.content : std::string();
    HTTPRequest get = cloudmeta::request(address, "GET", "/latest/meta-data/placement/availability-zone");
    if (!token.empty()) get.headers["X-aws-ec2-metadata-token"] = token;
    res = HTTPResponse();
    if (!client.request(get, res, none) || res.status != 200) return std::string();
    // "us-east-1a" becomes "us-east-1"; a line end after the zone goes the same way. Text without
    // a digit ends up empty, and the constructor then takes its default.
    std::string region = res.content;
    while (!region.empty() && !::isdigit((unsigned char)region.back())) region.pop_back();
    return region;
}

}  // namespace

// ------------------------------------------------------------ provider

AWSCredentialProvider::AWSCredentialProvider(int sourceMask, const char* profileName)
    : CloudCredentialProvider(sourceMask) {
    const bool useEnv = (sources & 4) != 0;
    const char* envProfile = useEnv ? settingValue(Setting::AwsProfile) : nullptr;
    // The two files name a profile's section differently: "dev" is "[profile dev]" in the
    // configuration file and "[dev]" in the shared credentials file. A name that is given gets the
    // prefix even when it is "default".
    if (profileName || envProfile) {
        profile = profileName ? profileName : envProfile;
        configSection = "profile " + profile;
    } else {
        profile = "default";
        configSection = "default";
    }
    const std::string home = cloudmeta::homeDirectory(useEnv);

    if (sources & 2) {
        std::map<std::string, std::string> config;
        const char* cf = useEnv ? settingValue(Setting::AwsConfigFile) : nullptr;
        // A file named in the environment must load, or the constructor throws. The one under the
        // home directory may be missing.
        if (cf) {
            configFile = cf;
            // Read without a stamp: `stamp` belongs to the shared credentials file, the one file
            // reload() reads.
            if (loadIniSection(configFile, configSection, config, nullptr) != 0)
                throw RuntimeError("Failed to load from AWS_CONFIG_FILE " + configFile);
        } else if (!home.empty()) {
            configFile = home + "/.aws/config";
            if (loadIniSection(configFile, configSection, config, nullptr) != 0) configFile.clear();
        }
        if (!config.empty()) {
            accessKeyId = valueOf(config, "aws_access_key_id");
            secretAccessKey = valueOf(config, "aws_secret_access_key");
            sessionToken = valueOf(config, "aws_session_token");
            region = valueOf(config, "region");
        }
        std::map<std::string, std::string> shared;
        const char* sf = useEnv ? settingValue(Setting::AwsSharedCredentialsFile) : nullptr;
        if (sf) {
            source = sf;
            if (loadIniSection(source, profile, shared, &stamp) != 0)
                throw RuntimeError("Failed to load from AWS_SHARED_CREDENTIALS_FILE " + source);
        } else if (!home.empty()) {
            source = home + "/.aws/credentials";
            if (loadIniSection(source, profile, shared, &stamp) != 0) source.clear();
        }
        // All three are replaced together, so a key pair from this file is never joined with the
        // token of the configuration file.
        if (!shared.empty()) {
            accessKeyId = valueOf(shared, "aws_access_key_id");
            secretAccessKey = valueOf(shared, "aws_secret_access_key");
            sessionToken = valueOf(shared, "aws_session_token");
        }
    }

    const char* envId = useEnv ? settingValue(Setting::AwsAccessKeyId) : nullptr;
    const char* envSecret = useEnv ? settingValue(Setting::AwsSecretAccessKey) : nullptr;
    // One of the two alone is an error, since a pair made of the environment's half and a file's
    // half would not match.
    if ((envId || envSecret) && !(envId && envSecret))
        throw RuntimeError(
            "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
    const bool envKeys = envId && envSecret;

    // Keys given in the environment are what the user chose: no metadata
    // credential is fetched for them, and no reload may replace them.
    if ((sources & 1) && source.empty() && !envKeys) {
        // Reached also when the configuration file gave keys but no shared credentials file was
        // loaded; a fetched role credential then replaces those keys. After a failed fetch
        // `source` is empty again.
        source = ".";
        std::map<std::string, std::string> meta;
        if (fetchInstanceCredentials(meta, &stamp) != 0) source.clear();
        if (!meta.empty()) {
            accessKeyId = valueOf(meta, "AccessKeyId");
            secretAccessKey = valueOf(meta, "SecretAccessKey");
            sessionToken = valueOf(meta, "Token");
        }
    }
    if (envKeys) {
        accessKeyId = envId;
        secretAccessKey = envSecret;
        // Without a token in the environment the token becomes empty: one read from a file belongs
        // to other keys.
        const char* t = settingValue(Setting::AwsSessionToken);
        sessionToken = t ? t : "";
        source.clear();
    }
    if (accessKeyId.empty() || secretAccessKey.empty())
        throw RuntimeError("No aws credential configured");

    // The environment's region beats the files' region. The metadata service is asked when neither
    // names one.
    const char* envRegion = useEnv ? settingValue(Setting::AwsDefaultRegion) : nullptr;
    if (envRegion) region = envRegion;
    if (region.empty() && (sources & 1)) region = metadataRegion();
    if (region.empty()) region = "us-east-1";
}

bool AWSCredentialProvider::reload() {
    // Starts empty on each call, so no value of an earlier load gets into the new credential.
    std::map<std::string, std::string> values;
    if (source == ".") {
        int r = fetchInstanceCredentials(values, &stamp);
        if (r < 0) return false;
        if (r == 0)
            store(AWSCredential{valueOf(values, "AccessKeyId"), valueOf(values, "SecretAccessKey"),
                                valueOf(values, "Token")});
        // Also reached with 1, still fresh: the credential in use stays, and that is a success.
        return true;
    }
    // Looks in the shared credentials file, whose section bears the plain profile name. An
    // unchanged file gives 1 and leaves the credential alone.
    int r = loadIniSection(source, profile, values, &stamp);
    if (r < 0) return false;
    if (r == 0)
        store(AWSCredential{valueOf(values, "aws_access_key_id"), valueOf(values, "aws_secret_access_key"),
                            valueOf(values, "aws_session_token")});
    return true;
}
