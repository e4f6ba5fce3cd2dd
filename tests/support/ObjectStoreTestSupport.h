// Loopback object store and metadata service for the S3-style and
// OSS-style tests. The store is reached as a CONNECT proxy, so the
// endpoint names (under .objects.invalid) are never resolved; the metadata
// service listens on 127.0.0.1 and is named by its address setting.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/net/ConnectionOpener.h"
#include "base/net/HttpClient.h"
#include "HttpTestSupport.h"

namespace storetest {

constexpr const char* kSuffix = ".objects.invalid";

// Sets and unsets environment variables, restoring them when it goes.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second.first)
                setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        unsetenv(name.c_str());
    }
    // Every variable that could point the code at a real service or file.
    void isolate(const std::string& home) {
        for (const char* v : {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                              "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                              "AWS_DEFAULT_REGION", "ALI_PROFILE", "http_proxy", "HTTP_PROXY",
                              "no_proxy", "NO_PROXY"})
            unset(v);
        set("HOME", home);
        set("QUORVANE_S3_DOMAIN_SUFFIX", kSuffix);
        set("QUORVANE_OSS_DOMAIN_SUFFIX", kSuffix);
        // Nothing listens here: a metadata request fails at once.
        set("QUORVANE_S3_METADATA_ADDRESS", "127.0.0.1:" + std::to_string(httptest::freePort()));
        set("QUORVANE_OSS_METADATA_ADDRESS", "127.0.0.1:" + std::to_string(httptest::freePort()));
    }

private:
    void save(const std::string& name) {
        for (const auto& s : saved_)
            if (s.first == name) return;
        const char* v = getenv(name.c_str());
        saved_.emplace_back(name, std::make_pair(v != nullptr, std::string(v ? v : "")));
    }
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

inline void sh(const std::string& cmd) {
    std::string quiet = cmd + " >/dev/null 2>&1";
    if (system(quiet.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", cmd.c_str());
        abort();
    }
}

// A test CA and one certificate for the endpoint names of the regions used.
inline void makeStoreCertificates(const httptest::TempDir& dir) {
    std::string d = dir.file("");
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    sh("openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d + "ca.pem -days 2 -subj '/CN=Quorvane Test CA'");
    std::string san = "subjectAltName=";
    const char* hosts[] = {"*.s3.us-east-1", "*.s3.us-west-2", "*.s3.eu-central-1", "*.oss-cn-hangzhou",
                           "*.oss-cn-hangzhou-internal", "*.oss-cn-beijing", "*.oss-cn-beijing-internal"};
    for (size_t i = 0; i < sizeof hosts / sizeof *hosts; ++i)
        san += std::string(i ? "," : "") + "DNS:" + hosts[i] + kSuffix;
    httptest::writeFile(d + "store.ext", san + "\n");
    sh("openssl req" + ec + "-keyout " + d + "store.key -out " + d + "store.csr -subj '/CN=store'");
    sh("openssl x509 -req -in " + d + "store.csr -CA " + d + "ca.pem -CAkey " + d +
       "ca.key -set_serial 7 -days 2 -extfile " + d + "store.ext -out " + d + "store.pem");
}

// The fake store: objects under root/<bucket>/<key>, keys in keys.json;
// its requests are logged to <mode>.log.
class Store : public testutil::RequestLog {
public:
    Store(const httptest::TempDir& dir, const std::string& mode, const std::vector<std::string>& extra = {})
        : RequestLog(dir.file(mode + ".log")) {
        std::vector<std::string> argv = {"/usr/bin/python3", httptest::supportDir() + "/object_store_server.py",
                                         "--mode", mode, "--root", dir.file("root"), "--log", logPath(),
                                         "--cert", dir.file("store.pem"), "--key", dir.file("store.key"),
                                         "--keys", dir.file("keys.json"), "--suffix", kSuffix};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_.start(argv, true);
    }
    int port() const { return proc_.port(); }
    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port()); }

private:
    httptest::Process proc_;
};

// A client that tunnels through the store and trusts the test CA.
inline std::unique_ptr<HTTPClient> storeClient(const httptest::TempDir& dir, const Store& store) {
    std::unique_ptr<HTTPClient> c(new HTTPClient);
    c->caFile = dir.file("ca.pem");
    c->connectTimeoutMs = 5000;
    c->ioTimeoutMs = 10000;
    c->opener = makeProxyOpener(*c, store.proxy());
    return c;
}

// The fake metadata service; its requests are logged to metadata.log.
class Metadata : public testutil::RequestLog {
public:
    explicit Metadata(const httptest::TempDir& dir)
        : RequestLog(dir.file("metadata.log")), config_(dir.file("metadata.json")) {
        configure("{}");
        proc_.start({"/usr/bin/python3", httptest::supportDir() + "/metadata_server.py", "--config", config_,
                     "--log", logPath()},
                    true);
    }
    void configure(const std::string& json) const { httptest::writeFile(config_, json); }
    std::string address() const { return "127.0.0.1:" + std::to_string(proc_.port()); }

private:
    std::string config_;
    httptest::Process proc_;
};

}  // namespace storetest
