// Connections through proxies: an HTTP proxy tunnels with CONNECT (Basic
// authentication after a 407), a SOCKS5 proxy with user name and password.
// The proxy is chosen from http_proxy / HTTP_PROXY; hosts matched by
// no_proxy / NO_PROXY are reached directly.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/net/HttpClient.h"

// Adds "Basic" credentials built from the request's user and password,
// under "Proxy-Authorization" (proxy) or "Authorization"; a header already
// there stays.
class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy) : proxy(proxy) {}
    void apply(HTTPRequest& request) override;

private:
    bool proxy;
};

class HTTPProxyOpener : public HTTPOpener {
public:
    HTTPProxyOpener(const HTTPClient& client, const std::string& host, const std::string& port,
                    const std::string& user, const std::string& password);
    ~HTTPProxyOpener() override;

    BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
    std::string describe() override;

private:
    // A plain connection to the proxy carrying the CONNECT exchange; null on
    // failure (response filled).
    BIO* connectExchange(HTTPRequest& connect, HTTPResponse& response);

    std::string host, port, user, password;
    std::atomic<HTTPAuth*> auth{nullptr};
};

class SOCKS5Opener : public HTTPOpener {
public:
    SOCKS5Opener(const HTTPClient& client, const std::string& host, const std::string& port,
                 const std::string& user, const std::string& password);

    BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
    std::string describe() override;

private:
    std::string host, port, user, password;
};

// An opener for a proxy URL ("host:port", "http://", "socks://",
// "socks5://"), or null for any other scheme.
HTTPOpener* makeProxyOpener(const HTTPClient& client, const std::string& proxyURL);

// Reads the process-wide no-proxy list from no_proxy / NO_PROXY. The first
// opener does it once; tests call it again after changing the environment.
void loadNoProxyList();
// Whether host is reached directly by the process-wide no-proxy list.
bool bypassProxy(const std::string& host);
// The matching rule on a given list: entries are trimmed, empty ones
// ignored; "*" matches everything; an entry matches its own name and, at a
// dot boundary, every name below it (a leading dot is optional);
// case-insensitive.
bool matchNoProxy(const std::vector<std::string>& entries, const std::string& host);

// One challenge of a Proxy-Authenticate value: lower-case scheme and its
// parameters (lower-case names; the first value of a name wins).
struct AuthChallenge {
    std::string scheme;
    std::map<std::string, std::string> params;
};
// False when the value does not parse or holds no challenge.
bool parseAuthChallenges(const std::string& value, std::vector<AuthChallenge>& out);
