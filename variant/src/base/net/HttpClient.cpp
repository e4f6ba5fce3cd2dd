/*
 * Carries HTTP requests over plain and TLS connections built as OpenSSL BIO chains.
 * HTTPClient::request loops over attempts, letting the HTTPAuth prepare each one and rewrite it
 * after a redirect; exchange makes one attempt on a connection from the opener and hands it back
 * through release. HTTPOpener looks for an idle connection first, else resolves, connects, adds
 * TLS for https and puts a buffer on top. Idle connections are shared between threads under
 * idleLock. Ownership travels with the chain: a step that fails frees what it was given. The first
 * opener made runs the process-wide setup.
 */
#include "base/net/HttpClient.h"

#include "base/net/ConnectionOpener.h"
#include "base/ErrorFormat.h"
#include "base/RunSecrets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

std::once_flag gSetupOnce;

void processSetup() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Loaded inside the one-time setup, because bypassProxy later reads the list without a lock.
    loadNoProxyList();
    // Writes to a closed connection must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
}

// Empties OpenSSL's error queue of this thread into a string. The text is copied before BIO_free,
// since data points into the BIO's own memory.
std::string errorQueueText() {
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem) return std::string();
    ERR_print_errors(mem);
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    std::string text(data ? data : "", n > 0 ? (size_t)n : 0);
    BIO_free(mem);
    return text;
}

bool isAddressLiteral(const std::string& host) {
    unsigned char addr[16];
    return ::inet_pton(AF_INET, host.c_str(), addr) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// True when the connection has bytes waiting or was closed by the peer: it
// cannot carry a fresh exchange.
bool staleConnection(BIO* connection) {
    // Bytes left from the previous exchange would be taken for the start of the next answer.
    if (BIO_ctrl_pending(connection) > 0) return true;
    int fd = -1;
    if (BIO_get_fd(connection, &fd) <= 0 || fd < 0) return true;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    // A zero time-out makes poll return at once. On an idle connection 0 is the good result:
    // readable means unexpected data or the peer's close, and an error counts as stale too.
    return ::poll(&p, 1, 0) != 0;
}

// Blocking connect bounded by timeoutMs (0 = the system's own limit).
int connectWithTimeout(int fd, const struct sockaddr* addr, socklen_t len, int timeoutMs) {
    if (timeoutMs <= 0) return ::connect(fd, addr, len);
    // The socket is made non-blocking only for the connect, so that poll can bound the wait. The
    // old flags are put back at the end, because later reads and writes rely on blocking
    // behaviour.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = ::connect(fd, addr, len);
    if (rc < 0 && errno == EINPROGRESS) {
        struct pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        int r;
        do {
            r = ::poll(&p, 1, timeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            // poll sets no errno when time runs out, and connectTCP builds its message from errno.
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0) return -1;
        // Becoming writable says only that the attempt has ended; SO_ERROR tells whether it
        // succeeded.
        int soError = 0;
        socklen_t sl = sizeof soError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &sl) < 0) return -1;
        if (soError != 0) {
            errno = soError;
            return -1;
        }
        rc = 0;
    }
    if (rc < 0) return -1;
    if (::fcntl(fd, F_SETFL, flags) < 0) return -1;
    return 0;
}

}  // namespace

// The non-zero status also tells exchange that the failure is already described, so it does not
// replace the text with OpenSSL's errors.
void failConnection(HTTPResponse& response, const std::string& text) {
    response.status = 400;
    response.reason = "Failed to open connection";
    response.content = text;
}

// Hands OpenSSL's own verdict back unchanged, so a certificate that fails verification ends the
// handshake.
int verifyCallback(int preverifyOk, X509_STORE_CTX*) { return preverifyOk; }

// ------------------------------------------------------------------ HTTPAuth

HTTPAuth::~HTTPAuth() = default;

void HTTPAuth::apply(HTTPRequest&) {}

// Rewrites the request in place to follow the Location header. Each refusal comes before the first
// change, so on false the request is as it was and the caller stops following.
bool HTTPAuth::redirect(HTTPRequest& request, const HTTPResponse& response) {
    auto it = response.headers.find("location");
    if (it == response.headers.end() || it->second.empty()) return false;
    const std::string& loc = it->second;
    if (loc.find("://") == std::string::npos) {
        // Same origin: only the path (and query) change.
        std::string path = loc, query;
        size_t q = path.find('?');
        if (q != std::string::npos) {
            query = path.substr(q + 1);
            path.resize(q);
        }
        // A relative path replaces what follows the last slash: from /a/b, the location c?x=1
        // leads to /a/c with query x=1.
        if (path.empty() || path[0] != '/') {
            size_t slash = request.path.rfind('/');
            path = (slash == std::string::npos ? std::string("/")
                                               : request.path.substr(0, slash + 1)) +
                   path;
        }
        request.path = path;
        request.query = query;
        return true;
    }
    std::string scheme, host, port, user, password, path, query;
    parseURL(loc, scheme, host, port, user, password, path, query);
    if (scheme != "http" && scheme != "https") return false;
    // Never downgrade a protected request to plain text.
    if (request.scheme == "https" && scheme != "https") return false;
    if (host.empty()) return false;
    // An absent port is replaced by the scheme name, not by a number, so an explicit 443 and an
    // omitted port count as different origins.
    auto service = [](const std::string& s, const std::string& p) { return p.empty() ? s : p; };
    bool sameOrigin = scheme == request.scheme && ::strcasecmp(host.c_str(), request.host.c_str()) == 0 &&
                      service(scheme, port) == service(request.scheme, request.port);
    if (!sameOrigin) {
        // Credentials belong to the origin that was asked, not to whoever
        // it sends us to.
        request.user.clear();
        request.password.clear();
        // Clearing user and password is not enough: headers set on an earlier attempt are still in
        // the request and would be sent again.
        for (auto h = request.headers.begin(); h != request.headers.end();) {
            if (isSecretHeader(h->first))
                h = request.headers.erase(h);
            else
                ++h;
        }
    }
    request.scheme = scheme;
    request.host = host;
    request.port = port;
    request.path = path.empty() ? std::string("/") : path;
    request.query = query;
    return true;
}

// ---------------------------------------------------------------- HTTPClient

HTTPClient::HTTPClient() = default;

// Frees the opener that loadFromEnv made, and its idle connections with it.
HTTPClient::~HTTPClient() { delete opener; }

// Makes at most five attempts. An accepted redirect or a 429 uses one up; any other answer ends
// the loop. True means that an exchange completed, not that the status is a success: after the
// fifth attempt the last 3xx or 429 is returned with true.
bool HTTPClient::request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth) {
    request.headers["Connection"] = request.close ? "close" : "keep-alive";
    bool ok = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Set each time: a redirect may have moved the request to another host.
        request.headers["Host"] = request.host;
        response.headers.clear();
        response.content.clear();
        // Runs on each attempt and after Host is set, so that what it adds can cover the host and
        // path actually requested.
        auth.apply(request);
        ok = exchange(request, response);
        if (!ok) break;
        int s = response.status;
        if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
            // A signed URL a server sends us to is as secret as one given.
            auto target = response.headers.find("location");
            if (target != response.headers.end()) registerUrlSecrets(target->second);
            if (!auth.redirect(request, response)) {
                auto loc = response.headers.find("location");
                // A refused step from https to http gets an explanation for the caller, with the
                // location passed through maskURLPassword first.
                if (request.scheme == "https" && loc != response.headers.end() &&
                    loc->second.compare(0, 7, "http://") == 0)
                    response.refusal = "the redirect to " + maskURLPassword(loc->second) +
                                       " is refused: it leaves TLS (https to plain http)";
                break;
            }
            continue;
        }
        // The pause depends on the process id and spreads processes that hit the limit together:
        // id 1234 waits 34 times 10 ms, or 340 ms. It stays below one second.
        if (s == 429) {
            ::usleep((useconds_t)(::getpid() % 100) * 10000u);
            continue;
        }
        break;
    }
    return ok;
}

bool HTTPClient::exchange(HTTPRequest& request, HTTPResponse& response) {
    if (request.scheme != "http" && request.scheme != "https") {
        response.status = 400;
        response.reason = "Unknown scheme " + request.scheme;
        return false;
    }
    response.clear();
    if (!opener) {
        failConnection(response, "No connection opener\n");
        return false;
    }
    // Errors left on this thread by earlier calls would otherwise appear in this failure's text.
    ERR_clear_error();
    BIO* connection = opener->open(request, response);
    if (!connection) {
        // An opener that described its failure has set a status; otherwise OpenSSL's error queue
        // is the only explanation left.
        if (response.status != 0) return false;
        failConnection(response, errorQueueText());
        return false;
    }
    // Stops at the first step that fails. A HEAD answer has no body even when its headers give a
    // length, so reading one would wait for bytes that never come.
    bool ok = writeRequest(connection, request) && readStatusLine(connection, response) &&
              readHeaders(connection, response.headers) &&
              (request.method == "HEAD" || readBody(connection, response, request.maxBody));
    if (!ok) {
        // After a partial exchange the position in the stream is unknown, so the connection cannot
        // go back to the idle ones.
        BIO_free_all(connection);
        return false;
    }
    opener->release(connection, request, response);
    return true;
}

// ---------------------------------------------------------------- HTTPOpener

HTTPOpener::HTTPOpener(const HTTPClient& client)
    : connectTimeoutMs(client.connectTimeoutMs), ioTimeoutMs(client.ioTimeoutMs) {
    // Comes before any connection can be opened, so SIGPIPE is ignored and the no-proxy list
    // filled by then.
    std::call_once(gSetupOnce, processSetup);
    setupTLS(client);
}

// Frees the idle connections only; one handed out by open belongs to its user until release.
HTTPOpener::~HTTPOpener() {
    {
        std::lock_guard<std::mutex> lock(idleLock);
        for (auto& e : idle) BIO_free_all(e.second);
        idle.clear();
    }
    SSL_CTX_free(ctx);
}

std::string HTTPOpener::describe() { return "DIRECT"; }

// Builds the one context that all TLS connections of this opener share. The certificates and keys
// taken from memory are in DER form.
bool HTTPOpener::setupTLS(const HTTPClient& client) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return false;
    // A client with its own CA certificate speaks TLS 1.2 or newer. The cipher list limits TLS 1.2
    // to AES-GCM; TLS 1.3 suites are not governed by it.
    if (!client.caCert.empty()) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
        SSL_CTX_set_cipher_list(ctx, "AESGCM");
    }
    // Lets a blocking read carry on after records without application data, such as session
    // tickets, instead of returning early.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // Peers are always verified: the system store, plus whatever the client
    // adds below.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
    SSL_CTX_set_default_verify_paths(ctx);
    if (!client.caFile.empty() &&
        SSL_CTX_load_verify_locations(ctx, client.caFile.c_str(), nullptr) != 1) {
        ::fputs(formatError(ERR_FMT("Failed to load trusted certificates from %s\n"),
                            client.caFile.c_str()),
                stderr);
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!client.caCert.empty()) {
        // d2i_X509 advances the pointer it is given, so it gets a local one.
        const unsigned char* p = (const unsigned char*)client.caCert.data();
        X509* ca = d2i_X509(nullptr, &p, (long)client.caCert.size());
        if (!ca) return false;
        X509_STORE_add_cert(store, ca);
        SSL_CTX_add_client_CA(ctx, ca);
        // The store keeps its own reference, so this one is released.
        X509_free(ca);
    }
    if (!client.clientCert.empty()) {
        const unsigned char* p = (const unsigned char*)client.clientCert.data();
        X509* cert = d2i_X509(nullptr, &p, (long)client.clientCert.size());
        if (!cert) return false;
        SSL_CTX_use_certificate(ctx, cert);
        X509_free(cert);
    }
    if (!client.privateKey.empty()) {
        const unsigned char* p = (const unsigned char*)client.privateKey.data();
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, (long)client.privateKey.size());
        if (!key) return false;
        SSL_CTX_use_PrivateKey(ctx, key);
        EVP_PKEY_free(key);
    }
    if (!client.dhParams.empty()) {
        // Only a server uses DH parameters; a client context accepts and
        // ignores them, so they are parsed for validity only.
        const unsigned char* p = (const unsigned char*)client.dhParams.data();
        EVP_PKEY* dh = d2i_KeyParams(EVP_PKEY_DH, nullptr, &p, (long)client.dhParams.size());
        if (!dh) return false;
        EVP_PKEY_free(dh);
    }
    if (client.trustedCerts) {
        for (const auto& t : *client.trustedCerts) {
            const unsigned char* p = t.data;
            X509* cert = d2i_X509(nullptr, &p, (long)t.length);
            // One unreadable entry in this list is skipped, whereas a bad caCert, clientCert or
            // privateKey ends the setup.
            if (!cert) continue;
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
    }
    return true;
}

// Takes over the connection: it is either part of the returned chain or freed. host is the name
// the certificate must match, so through a proxy it is the target's name, not the proxy's.
BIO* HTTPOpener::startTLS(BIO* connection, const std::string& host, HTTPResponse& response) {
    if (!ctx) {
        BIO_free_all(connection);
        failConnection(response, "TLS is not available\n");
        return nullptr;
    }
    BIO* ssl = BIO_new_ssl(ctx, 1);
    SSL* s = nullptr;
    if (!ssl || BIO_get_ssl(ssl, &s) <= 0 || !s) {
        // The two are not joined yet, so each is freed on its own.
        BIO_free_all(ssl);
        BIO_free_all(connection);
        return nullptr;
    }
    bool setOk;
    // Server name indication does not allow addresses, so a literal is only checked against the
    // certificate's IP entries. For a name, SSL_set1_host matters most: without it a valid
    // certificate for any other host would pass.
    if (isAddressLiteral(host)) {
        setOk = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) == 1;
    } else {
        setOk = SSL_set_tlsext_host_name(s, host.c_str()) == 1 && SSL_set1_host(s, host.c_str()) == 1;
    }
    // From here on, freeing ssl frees the connection too.
    BIO_push(ssl, connection);
    if (!setOk) {
        BIO_free_all(ssl);
        failConnection(response, "Invalid TLS host name " + host + "\n");
        return nullptr;
    }
    ERR_clear_error();
    if (BIO_do_handshake(ssl) <= 0) {
        // Read before the chain is freed, because s belongs to ssl.
        long verdict = SSL_get_verify_result(s);
        std::string text = "TLS handshake with " + host + " failed";
        if (verdict != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verdict);
        text += "\n" + errorQueueText();
        BIO_free_all(ssl);
        failConnection(response, text);
        return nullptr;
    }
    return ssl;
}

std::string HTTPOpener::idleKey(const HTTPRequest& request, const std::string& service) {
    // The scheme is part of the key: a plain connection never serves https.
    return request.scheme + "://" + request.host + ":" + service;
}

BIO* HTTPOpener::pushBuffer(BIO* chain) {
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!buffer) {
        BIO_free_all(chain);
        return nullptr;
    }
    return BIO_push(buffer, chain);
}

BIO* HTTPOpener::open(const HTTPRequest& request, HTTPResponse& response) {
    const std::string service = request.service();
    // A reused connection already has its TLS and buffer layers.
    if (BIO* reused = takeIdle(idleKey(request, service))) return reused;
    BIO* chain = connectTCP(request.host.c_str(), service.c_str(), response, connectTimeoutMs,
                            ioTimeoutMs);
    if (!chain) return nullptr;
    if (request.scheme == "https") {
        chain = startTLS(chain, request.host, response);
        if (!chain) return nullptr;
    }
    return pushBuffer(chain);
}

// Takes a connection out of the map under the lock, then tests it outside, so that polling and
// closing do not hold up other threads. Once erased, it belongs to this thread alone. Stale ones
// are freed and the next under the same key is tried, until null says that none is left.
BIO* HTTPOpener::takeIdle(const std::string& key) {
    for (;;) {
        BIO* connection;
        {
            std::lock_guard<std::mutex> lock(idleLock);
            auto it = idle.find(key);
            if (it == idle.end()) return nullptr;
            connection = it->second;
            idle.erase(it);
        }
        if (!staleConnection(connection)) return connection;
        BIO_free_all(connection);
    }
}

// Takes the connection over in either case: it is stored for the next request with the same key,
// or freed. The stale test also catches bytes beyond the answer just read.
void HTTPOpener::release(BIO* connection, const HTTPRequest& request, const HTTPResponse& response) {
    if (!connectionReusable(request, response) || staleConnection(connection)) {
        BIO_free_all(connection);
        return;
    }
    const std::string service = request.service();
    std::lock_guard<std::mutex> lock(idleLock);
    idle.emplace(idleKey(request, service), connection);
}

size_t HTTPOpener::idleCount() {
    std::lock_guard<std::mutex> lock(idleLock);
    return idle.size();
}

// ---------------------------------------------------------------- connectTCP

BIO* connectTCP(const char* host, const char* service, HTTPResponse& response, int connectTimeoutMs,
                int ioTimeoutMs) {
    struct addrinfo hints;
    ::memset(&hints, 0, sizeof hints);
    // Asks for IPv4 and IPv6 addresses alike; they are tried in the order returned, and only the
    // last failure is reported.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        failConnection(response, std::string("Failed to resolve hostname ") + host + ": " +
                                     ::gai_strerror(rc) + "\n");
        return nullptr;
    }
    const char* stage = "connect";
    int lastErrno = 0;
    for (struct addrinfo* a = list; a; a = a->ai_next) {
        // SOCK_CLOEXEC keeps a program started later by this process from inheriting the
        // connection.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            stage = "create socket";
            lastErrno = errno;
            continue;
        }
        if (connectWithTimeout(fd, a->ai_addr, a->ai_addrlen, connectTimeoutMs) < 0) {
            stage = "connect";
            // Saved before close, which may change errno.
            lastErrno = errno;
            ::close(fd);
            continue;
        }
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0) {
            stage = "turn on keepalive";
            lastErrno = errno;
            ::close(fd);
            continue;
        }
        // A vanished peer is noticed after about 600 + 8 × 75 = 1200 seconds of silence. Failures
        // to set these values are ignored, because the connection works without them.
        int idleS = 600, intvl = 75, cnt = 8;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
        if (ioTimeoutMs > 0) {
            // A silent peer ends the read or write with an error instead of
            // holding the thread forever.
            struct timeval tv;
            // 2500 ms becomes 2 s and 500000 µs.
            tv.tv_sec = ioTimeoutMs / 1000;
            tv.tv_usec = (ioTimeoutMs % 1000) * 1000;
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        ::freeaddrinfo(list);
        // With BIO_CLOSE, freeing the BIO closes the descriptor; if no BIO could be made, the
        // descriptor must be closed here.
        BIO* b = BIO_new_socket(fd, BIO_CLOSE);
        if (!b) ::close(fd);
        return b;
    }
    ::freeaddrinfo(list);
    failConnection(response, std::string("Failed to ") + stage + ": " + ::strerror(lastErrno) + "\n");
    return nullptr;
}

// ------------------------------------------------------- process-wide objects

HTTPClient& processHttpClient() {
    // Never destroyed: handles may still be closing while the process exits.
    static HTTPClient* client = [] {
        // The static's initialiser runs once even when several threads make the first call
        // together.
        HTTPClient* c = new HTTPClient;
        HTTPClient::loadFromEnv(*c);
        return c;
    }();
    return *client;
}

HTTPAuth& defaultHttpAuth() {
    // One object serves all threads, because the base class's apply does nothing and its redirect
    // changes only the request it is given.
    static HTTPAuth* auth = new HTTPAuth;
    return *auth;
}
