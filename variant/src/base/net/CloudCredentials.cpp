/*
 * Supplies helpers that credential loaders combine: a client and plain HTTP requests for a
 * metadata service, checks on role names and expiry times, and file lookups. They keep no state of
 * their own; the caller owns the time stamp that fileChanged reads and advances.
 */
#include "base/net/CloudCredentials.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/net/S3Signer.h"
#include "base/Settings.h"

namespace cloudmeta {

void setupClient(HTTPClient& client) {
    // A metadata service answers at once on its own network; off the cloud
    // nothing answers, and a run must not hang on it for half a minute.
    client.connectTimeoutMs = 2000;
    client.ioTimeoutMs = 5000;
    // Runs after the defaults above, so time-outs given in the environment win.
    HTTPClient::loadFromEnv(client);
    client.caFile.clear();
}

HTTPRequest request(const std::string& address, const std::string& method, const std::string& path) {
    HTTPRequest r;
    r.method = method;
    r.scheme = "http";
    size_t colon = address.rfind(':');
    // Splits off a port only when there is exactly one colon, so an IPv6 literal such as fe80::1
    // stays whole.
    if (colon != std::string::npos && address.find(':') == colon) {
        r.host = address.substr(0, colon);
        r.port = address.substr(colon + 1);
    } else {
        r.host = address;
    }
    r.path = path;
    r.noProxy = 1;
    r.close = 1;
    return r;
}

bool validRoleName(const std::string& name) {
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
        // Trailing characters after the Z reject the form.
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
    // An unknown user also returns 0, with found null; pw_dir points into buf and is copied on
    // return.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

int fileChanged(const std::string& path, time_t* stamp) {
    if (!stamp) return 0;
    // A stamp of 1000 keeps the file untouched until the clock reaches 1301.
    if (*stamp + 300 >= cloudNow()) return 1;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    if (*stamp >= st.st_mtime) return 1;
    *stamp = st.st_mtime;
    return 0;
}

std::string valueOf(const std::map<std::string, std::string>& values, const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

}  // namespace cloudmeta
