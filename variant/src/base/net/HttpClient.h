// The HTTP/1.1 client: one HTTPClient holds the TLS material and the opener
// that makes connections (directly or through a proxy); request() sends one
// request in up to five attempts (redirects, 429 back-off). Failures come
// back through the response (status 400, "Failed to open connection" and an
// explanation in content), never as exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "base/net/HttpMessage.h"

class HTTPOpener;

// Signs or completes a request before every attempt, and moves it after a
// redirect status. The base adds nothing; object-store signers derive.
class HTTPAuth {
public:
    virtual ~HTTPAuth();
    virtual void apply(HTTPRequest& request);
    // Points the request at the response's location. False when the redirect
    // must not be followed (no location, a move from https to anything else,
    // or an unknown scheme); the caller then keeps the redirect status.
    // Moving to another host, port or scheme drops the request's credentials.
    virtual bool redirect(HTTPRequest& request, const HTTPResponse& response);
};

class HTTPClient {
public:
    struct TrustedCert {
        const uint8_t* data;
        size_t length;
    };

    HTTPClient();
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    std::string caCert;      // DER of one more trusted CA certificate
    std::string clientCert;  // DER client certificate
    std::string privateKey;  // DER private key of clientCert
    std::string dhParams;    // DER Diffie-Hellman parameters
    const std::vector<TrustedCert>* trustedCerts = nullptr;  // not owned
    // PEM file of further trusted CAs (private deployments, tests); the
    // system store is always trusted as well.
    std::string caFile;
    // Time-outs in milliseconds; 0 = none.
    int connectTimeoutMs = 30000;
    int ioTimeoutMs = 120000;
    HTTPOpener* opener = nullptr;  // owned

    // Up to five attempts; true when the last exchange got a whole response,
    // whatever its status.
    bool request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);
    // One attempt.
    bool exchange(HTTPRequest& request, HTTPResponse& response);

    // Takes the settings of the environment (time-outs, CA file) and picks
    // the opener from http_proxy / HTTP_PROXY.
    static void loadFromEnv(HTTPClient& client);
};

// Direct connections; base of the proxy openers. Keeps finished
// connections idle per scheme, host and port for reuse.
class HTTPOpener {
public:
    explicit HTTPOpener(const HTTPClient& client);
    virtual ~HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;

    // A buffered connection ready for the request, or null with the failure
    // in the response (or status 0: the TLS error queue tells).
    virtual BIO* open(const HTTPRequest& request, HTTPResponse& response);
    // How connections are made, for messages; passwords masked.
    virtual std::string describe();

    bool setupTLS(const HTTPClient& client);
    // Puts TLS over a connection: SNI and the certificate's name checked
    // against host. Null after closing the connection on failure, with the
    // reason in the response.
    BIO* startTLS(BIO* connection, const std::string& host, HTTPResponse& response);
    BIO* takeIdle(const std::string& key);
    void release(BIO* connection, const HTTPRequest& request, const HTTPResponse& response);

    // Number of idle connections kept (for tests).
    size_t idleCount();

protected:
    // Key of the idle table for a target.
    static std::string idleKey(const HTTPRequest& request, const std::string& service);
    // Puts the buffering layer over a chain; null after closing it on failure.
    static BIO* pushBuffer(BIO* chain);

    SSL_CTX* ctx = nullptr;
    std::multimap<std::string, BIO*> idle;
    std::mutex idleLock;
    int connectTimeoutMs;
    int ioTimeoutMs;

    friend class HTTPClient;
};

// Resolves and connects with keep-alive probes and the time-outs given (ms,
// 0 = none). Null with the failure in the response.
BIO* connectTCP(const char* host, const char* service, HTTPResponse& response,
                int connectTimeoutMs = 0, int ioTimeoutMs = 0);

// Keeps the library's verdict: no verification error is overlooked.
int verifyCallback(int preverifyOk, X509_STORE_CTX* storeContext);

// The process-wide client (built on first use from the environment) and the
// signer that adds nothing, used by plain http(s) files.
HTTPClient& processHttpClient();
HTTPAuth& defaultHttpAuth();

// Fails the response the client's way: status 400, "Failed to open
// connection", content = text.
void failConnection(HTTPResponse& response, const std::string& text);
