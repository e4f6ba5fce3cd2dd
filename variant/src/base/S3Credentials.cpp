/*
 * Finds the key pair, session token and default region for S3-style requests, and reloads the
 * credential when its source moves on. The constructor goes through the config file, the shared
 * credentials file, the metadata service and the environment, where a later source that is
 * consulted replaces the keys of an earlier one, and leaves in source and stamp where a reload has
 * to look. To get a current credential, call refresh() and then credential(): the first replaces
 * the three fields through store(), the second copies them under the same mutex. stamp is a file's
 * modification time or a credential's expiry, depending on source.
 */
#include "base/S3Credentials.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/Exception.h"
#include "base/Settings.h"

// ------------------------------------------------------------ shared helpers

namespace cloudmeta {

void setupClient(HTTPClient& client) {
    // A metadata service answers at once on its own network; off the cloud
    // nothing answers, and a run must not hang on it for half a minute.
    client.connectTimeoutMs = 2000;
    client.ioTimeoutMs = 5000;
    HTTPClient::loadFromEnv(client);
    // Requests built by request() use plain http, so no CA file is needed. This has to follow
    // loadFromEnv, or a file taken from the environment would stay set.
    client.caFile.clear();
}

HTTPRequest request(const std::string& address, const std::string& method, const std::string& path) {
    HTTPRequest r;
    r.method = method;
    r.scheme = "http";
    size_t colon = address.rfind(':');
    if (colon != std::string::npos && address.find(':') == colon) {
        r.host = address.substr(0, colon);
        r.port = address.substr(colon + 1);
    } else {
        r.host = address;
    }
    r.path = path;
    // The service is reached directly on the machine's own network, where a proxy would ask on
    // behalf of another host.
    r.noProxy = 1;
    r.close = 1;
    return r;
}

bool validRoleName(const std::string& name) {
    // "." and ".." would change the directory of the request path the name is appended to. A slash
    // is not accepted below either, so the name stays one path segment.
    if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (!(::isalnum(c) || ::strchr("+=,.@_-", c))) return false;
    return true;
}

bool parseExpiration(const std::string& text, time_t& out) {
    // The compact form, and the ISO form the services send.
    for (const char* f : {"%Y%m%dT%H%M%SZ", "%Y-%m-%dT%H:%M:%SZ"}) {
        struct tm tm;
        ::memset(&tm, 0, sizeof tm);
        const char* end = ::strptime(text.c_str(), f, &tm);
        // The whole text has to be used up: "1970-01-02T00:00:00Z" fails the first form, matches
        // the second and gives 86400, while a fraction of a second before the "Z" matches neither
        // and leaves out untouched.
        if (end && *end == '\0') {
            out = ::timegm(&tm);
            return true;
        }
    }
    return false;
}

std::string homeDirectory(bool useEnvironment) {
    if (useEnvironment) {
        const char* h = settingValue(Setting::Home);
        if (h) return h;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    // Looks up the effective user. A failed lookup, or an entry too large for buf, ends in the
    // empty string, and the provider then skips the default files.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

}  // namespace cloudmeta

std::string s3MetadataAddress() {
    return settingText(Setting::QuorvaneS3MetadataAddress);
}

// ------------------------------------------------------------ INI files

namespace {

std::string trimSpace(const char* s, size_t n) {
    size_t b = 0;
    while (b < n && ::isspace((unsigned char)s[b])) ++b;
    while (n > b && ::isspace((unsigned char)s[n - 1])) --n;
    return std::string(s + b, n - b);
}

// The change check shared by the file loaders: 1 unchanged, -1 failure,
// 0 changed (stamp updated).
int changedSince(const std::string& path, time_t* stamp) {
    // Without a stamp the file counts as changed on every call, so it is read each time.
    if (!stamp) return 0;
    // The stamp is the file's own modification time, not the time of the last look. With stamp
    // 1000 the file is left alone up to 1300; from 1301 on each call does a stat.
    if (*stamp + 300 >= cloudNow()) return 1;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    if (*stamp >= st.st_mtime) return 1;
    *stamp = st.st_mtime;
    return 0;
}

}  // namespace

int loadIniSection(const std::string& path, const std::string& section,
                   std::map<std::string, std::string>& values, time_t* stamp) {
    int change = changedSince(path, stamp);
    if (change != 0) return change;
    FILE* f = ::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[1024];
    bool inSection = false;
    // Points at the value a continuation line extends. It stays valid while keys are added,
    // because a std::map does not move its elements.
    std::string* current = nullptr;
    size_t currentColumn = 0;
    while (::fgets(line, sizeof line, f)) {
        size_t n = ::strlen(line);
        size_t column = 0;
        while (column < n && ::isspace((unsigned char)line[column])) ++column;
        std::string text = trimSpace(line, n);
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        if (text[0] == '[' && text.back() == ']' && text.size() >= 2) {
            std::string name = trimSpace(text.c_str() + 1, text.size() - 2);
            // Spaces inside the brackets do not count, so "[ default ]" opens "default". A section
            // that appears twice is merged, and one that is absent leaves values as they were with
            // result 0.
            inSection = !name.empty() && name == section;
            // Forgets the last key, so that an indented first line of the new section is read as a
            // key and not as a continuation.
            current = nullptr;
            continue;
        }
        if (!inSection) continue;
        // A line indented deeper than its key continues the value, even if it holds a "=". Blank
        // and comment lines in between do not end the value.
        if (current && column > currentColumn) {
            *current += "\n" + text;
            continue;
        }
        // The first ":" or "=" separates: "region = eu-west-1" gives "region" and "eu-west-1", and
        // a later "=" stays in the value. A repeated key takes the last value.
        size_t sep = text.find_first_of(":=");
        if (sep == std::string::npos) {
            ::fclose(f);
            return -1;
        }
        std::string key = trimSpace(text.c_str(), sep);
        std::string value = text.substr(sep + 1);
        size_t b = 0;
        while (b < value.size() && ::isspace((unsigned char)value[b])) ++b;
        current = &(values[key] = value.substr(b));
        currentColumn = column;
    }
    ::fclose(f);
    return 0;
}

// ------------------------------------------------------------ metadata service

int fetchInstanceCredentials(std::map<std::string, std::string>& values, time_t* expiry) {
    // A credential is fresh while at least 300 seconds remain: with expiry 10000 nothing is
    // fetched at 9700, but at 9701 it is. An expiry of 0 always fetches.
    if (cloudNow() + 299 < *expiry) return 1;
    HTTPClient client;
    cloudmeta::setupClient(client);
    HTTPAuth none;
    const std::string address = s3MetadataAddress();
    HTTPRequest req = cloudmeta::request(address, "PUT", "/latest/api/token");
    req.headers["X-aws-ec2-metadata-token-ttl-seconds"] = "60";
    HTTPResponse res;
    bool ok = client.request(req, res, none);
    req.headers.clear();
    std::string token;
    // A failed token request is not an error: the token stays empty and the next requests go out
    // without the token header, for services that answer without one.
    if (ok && res.status == 200) token = res.content;

    HTTPRequest list = cloudmeta::request(address, "GET", "/latest/meta-data/iam/security-credentials/");
    if (!token.empty()) list.headers["X-aws-ec2-metadata-token"] = token;
    res = HTTPResponse();
    if (!client.request(list, res, none) || res.status != 200) return -1;
    // The answer becomes part of a path: only a plain role name may.
    std::string role = res.content;
    while (!role.empty() && ::isspace((unsigned char)role.back())) role.pop_back();
    if (!cloudmeta::validRoleName(role)) return -1;

    // The copy carries the token header along; only the path grows by the role name.
    HTTPRequest get = list;
    get.path += role;
    res = HTTPResponse();
    if (!client.request(get, res, none) || res.status != 200) return -1;
    // The false argument turns off exceptions, so a malformed answer shows up as a discarded value
    // and becomes -1.
    nlohmann::json doc = nlohmann::json::parse(res.content, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.value().is_string()) values[it.key()] = it.value().get<std::string>();
    auto code = values.find("Code");
    if (code == values.end() || code->second != "Success") return -1;
    auto exp = values.find("Expiration");
    time_t t;
    // When the time is missing or cannot be read, expiry keeps its old, already due value, and the
    // next call fetches again.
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
    std::string region = res.content;
    while (!region.empty() && !::isdigit((unsigned char)region.back())) region.pop_back();
    return region;
}

std::string valueOf(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

}  // namespace

// ------------------------------------------------------------ provider

std::mutex& AWSCredentialProvider::mutex() {
    // One mutex for all providers, because instance() needs it before a shared provider exists.
    static std::mutex m;
    return m;
}

AWSCredentialProvider::AWSCredentialProvider(int sourceMask, const char* profileName)
    : sources(sourceMask) {
    const bool useEnv = (sources & 4) != 0;
    const char* envProfile = useEnv ? settingValue(Setting::AwsProfile) : nullptr;
    if (profileName || envProfile) {
        profile = profileName ? profileName : envProfile;
        // The config file heads a named profile with "profile NAME", the credentials file with the
        // bare name, hence the two members.
        configSection = "profile " + profile;
    } else {
        profile = "default";
        configSection = "default";
    }
    const std::string home = cloudmeta::homeDirectory(useEnv);

    if (sources & 2) {
        std::map<std::string, std::string> config;
        const char* cf = useEnv ? settingValue(Setting::AwsConfigFile) : nullptr;
        if (cf) {
            configFile = cf;
            // A file named by the environment must load, while the one under the home directory
            // may be absent. No stamp is passed here, since refresh() does not reload the config
            // file.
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
            // Passing stamp records the modification time that refresh() later compares with.
            if (loadIniSection(source, profile, shared, &stamp) != 0)
                throw RuntimeError("Failed to load from AWS_SHARED_CREDENTIALS_FILE " + source);
        } else if (!home.empty()) {
            source = home + "/.aws/credentials";
            if (loadIniSection(source, profile, shared, &stamp) != 0) source.clear();
        }
        if (!shared.empty()) {
            // All three are taken together, even when empty, so a session token from the config
            // file is not paired with keys from this one.
            accessKeyId = valueOf(shared, "aws_access_key_id");
            secretAccessKey = valueOf(shared, "aws_secret_access_key");
            sessionToken = valueOf(shared, "aws_session_token");
        }
    }

    const char* envId = useEnv ? settingValue(Setting::AwsAccessKeyId) : nullptr;
    const char* envSecret = useEnv ? settingValue(Setting::AwsSecretAccessKey) : nullptr;
    // Half a pair is refused, so an id is not combined with a secret from another source.
    if ((envId || envSecret) && !(envId && envSecret))
        throw RuntimeError(
            "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
    const bool envKeys = envId && envSecret;

    // Keys given in the environment are what the user chose: no metadata
    // credential is fetched for them, and no reload may replace them.
    if ((sources & 1) && source.empty() && !envKeys) {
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
        const char* t = settingValue(Setting::AwsSessionToken);
        sessionToken = t ? t : "";
        // An empty source makes refresh() return at once.
        source.clear();
    }
    if (accessKeyId.empty() || secretAccessKey.empty())
        throw RuntimeError("No aws credential configured");

    const char* envRegion = useEnv ? settingValue(Setting::AwsDefaultRegion) : nullptr;
    if (envRegion) region = envRegion;
    // Asked last and only if still needed, since off the cloud this request costs the connect
    // time-out.
    if (region.empty() && (sources & 1)) region = metadataRegion();
    if (region.empty()) region = "us-east-1";
}

namespace {
std::atomic<AWSCredentialProvider*> gAwsProvider{nullptr};
}

AWSCredentialProvider* AWSCredentialProvider::instance() {
    AWSCredentialProvider* p = gAwsProvider.load(std::memory_order_acquire);
    if (p) return p;
    // Built outside the lock, because the constructor may wait on files and the network while
    // credential() needs the same mutex. The mask -1 has all source bits set. If the constructor
    // throws, nothing is stored and the next call tries again.
    AWSCredentialProvider* made = new AWSCredentialProvider(-1, nullptr);
    std::lock_guard<std::mutex> lock(mutex());
    p = gAwsProvider.load(std::memory_order_acquire);
    // Another thread may have stored its provider meanwhile. The first one stored wins and lives
    // to the end of the process, so the pointer handed out stays valid.
    if (p) {
        delete made;
        return p;
    }
    gAwsProvider.store(made, std::memory_order_release);
    return made;
}

void AWSCredentialProvider::store(const std::string& id, const std::string& secret,
                                  const std::string& token) {
    // The three fields change under one lock, so credential() cannot return a new id with an old
    // secret.
    std::lock_guard<std::mutex> lock(mutex());
    accessKeyId = id;
    secretAccessKey = secret;
    sessionToken = token;
}

AWSCredential AWSCredentialProvider::credential() const {
    std::lock_guard<std::mutex> lock(mutex());
    return AWSCredential{accessKeyId, secretAccessKey, sessionToken};
}

bool AWSCredentialProvider::refresh() {
    if (source.empty()) return true;
    // Held through the whole reload, while mutex() is taken briefly inside store(), so
    // credential() still answers with the old values during a slow fetch. A thread that waited
    // here finds the stamp already advanced and normally has nothing to load.
    std::lock_guard<std::mutex> once(refreshLock);
    std::map<std::string, std::string> values;
    if (source == ".") {
        int r = fetchInstanceCredentials(values, &stamp);
        if (r < 0) return false;
        // Result 1 leaves values empty; storing then would wipe a good credential.
        if (r == 0) store(valueOf(values, "AccessKeyId"), valueOf(values, "SecretAccessKey"), valueOf(values, "Token"));
        return true;
    }
    int r = loadIniSection(source, profile, values, &stamp);
    if (r < 0) return false;
    if (r == 0)
        store(valueOf(values, "aws_access_key_id"), valueOf(values, "aws_secret_access_key"),
              valueOf(values, "aws_session_token"));
    return true;
}
