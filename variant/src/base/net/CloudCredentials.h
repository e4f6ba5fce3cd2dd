// What the credential providers of both object stores share: the metadata
// service and file helpers, and the provider base that owns where a reload
// comes from and swaps the credential under one mutex while signers copy it.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "base/net/HttpClient.h"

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
// The change check of the file loaders. Without a stamp 0 (read it). With
// one, the file is looked at only when the stamp is more than 300 seconds
// old: 1 unchanged, -1 failure, 0 changed (the stamp takes its time).
int fileChanged(const std::string& path, time_t* stamp);
// The value of key, empty when absent.
std::string valueOf(const std::map<std::string, std::string>& values, const char* key);
}  // namespace cloudmeta

// The base of a store's provider: Provider derives from it with itself and
// its Credential (three strings, so that they are the provider's first
// fields) and defines reload(), which reads `source` again and store()s what
// it finds; it runs under the refresh lock, one reload at a time.
template <class Provider, class Credential>
class CloudCredentialProvider : public Credential {
public:
    CloudCredentialProvider(const CloudCredentialProvider&) = delete;
    CloudCredentialProvider& operator=(const CloudCredentialProvider&) = delete;

    // The provider of the process, made on the first call with every source
    // and no profile; a constructor's exception passes through and the next
    // call tries again. Never destroyed: signers on any thread may use it
    // until the process ends.
    static Provider* instance() {
        static Provider* const provider = new Provider(-1, nullptr);
        return provider;
    }
    // Guards the replacement of the credential fields.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }

    // True when the credential is current or was reloaded; false when a
    // reload failed (the credential then stays as it was).
    bool refresh() {
        if (source.empty()) return true;
        std::lock_guard<std::mutex> once(refreshLock_);
        return static_cast<Provider*>(this)->reload();
    }
    // The credential, copied under the mutex. Its parts are secrets of the
    // run from then on (keepSecrets, beside the credential's type), so a
    // dump or an echoed body never shows them.
    Credential credential() const {
        Credential c;
        {
            std::lock_guard<std::mutex> lock(mutex());
            c = static_cast<const Credential&>(*this);
        }
        keepSecrets(c);
        return c;
    }

    std::string region;
    std::string source;  // "" fixed, "." metadata service, else the file reloaded
    std::string profile;
    time_t stamp = 0;  // the file's time or the credential's expiry; under the refresh lock
    int sources;       // bit 1 metadata service, bit 2 files, bit 4 environment

protected:
    explicit CloudCredentialProvider(int sourceMask) : sources(sourceMask) {}
    ~CloudCredentialProvider() = default;

    // Replaces the credential under the mutex.
    void store(const Credential& c) {
        std::lock_guard<std::mutex> lock(mutex());
        static_cast<Credential&>(*this) = c;
    }

private:
    std::mutex refreshLock_;
};
