// The HTTP client against loopback servers: connection reuse, retries,
// redirects, time-outs, TLS verification, and tunnels through tinyproxy
// (CONNECT with Basic authentication) and microsocks (SOCKS5 with a login).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../../../support/HttpTestSupport.h"
#include "base/net/ConnectionOpener.h"
#include "base/net/HttpClient.h"

namespace {

using httptest::Certificates;
using httptest::MicroSocks;
using httptest::Server;
using httptest::TempDir;
using httptest::TinyProxy;

// These 20 bytes are the content of f.txt. Nearly every successful request below must return
// exactly this text, so a truncated or misframed body shows up at once.
const std::string kBody = "0123456789abcdefghij";

// Creates the served file before a test starts its servers. The tests declare their servers after
// the fixture, so the servers are destroyed first and the directory outlives them.
struct Fixture {
    TempDir dir;
    Fixture() { httptest::writeFile(dir.file("f.txt"), kBody); }
    std::string log(const char* name) { return dir.file(name); }
};

// A client with short time-outs and a given opener kind.
std::unique_ptr<HTTPClient> makeClient(const std::string& caFile = "") {
    std::unique_ptr<HTTPClient> c(new HTTPClient);
    c->caFile = caFile;
    // Half a second is ample on the loopback interface and keeps the tests that wait for a
    // time-out short.
    c->connectTimeoutMs = 500;
    c->ioTimeoutMs = 500;
    // The opener receives a reference to the client. The client lives on the heap, so its address
    // stays the same when the unique_ptr is returned to the caller.
    c->opener = new HTTPOpener(*c);
    return c;
}

// Sends one request and returns the response even if the exchange failed, because callers check
// the status, reason and content of failures too. Success is reported through ok when it is given.
// Without an auth object the shared default is used.
HTTPResponse get(HTTPClient& client, const std::string& url, bool* ok = nullptr,
                 HTTPAuth* auth = nullptr, const std::string& method = "GET") {
    HTTPRequest q;
    q.setURL(url);
    q.method = method;
    HTTPResponse r;
    bool done = client.request(q, r, auth ? *auth : defaultHttpAuth());
    if (ok) *ok = done;
    return r;
}

TEST(HttpClientServer, KeepsConnectionsPerHost) {
    Fixture fx;
    Server srv(fx.dir.file(""), fx.log("log"));
    auto client = makeClient();
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        HTTPResponse r = get(*client, srv.url("http", "/data/f.txt"), &ok);
        ASSERT_TRUE(ok) << r.content;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content, kBody);
    }
    EXPECT_EQ(srv.requests().size(), 3u);
    // Three requests but one connection: each exchange put its connection back, and the next one
    // picked it up again. The idle count of one confirms that it is waiting for the next use.
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_EQ(client->opener->idleCount(), 1u);
    // A server that says close: the next request opens a new connection.
    bool ok = false;
    get(*client, srv.url("http", "/close/f.txt"), &ok);
    ASSERT_TRUE(ok);
    // The request to /close still travelled over the first connection, but that connection must
    // not be kept afterwards. The following request therefore raises the server's count from one
    // to two.
    EXPECT_EQ(client->opener->idleCount(), 0u);
    HTTPResponse r = get(*client, srv.url("http", "/data/f.txt"), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r.content, kBody);
    EXPECT_EQ(srv.connections(), 2);
    // HEAD reads no body although a length is announced; the connection
    // stays usable.
    r = get(*client, srv.url("http", "/data/f.txt"), &ok, nullptr, "HEAD");
    ASSERT_TRUE(ok);
    // The announced length is 20 while the content stays empty. Had the client waited for those 20
    // bytes, the exchange would have run into the time-out. Header names are looked up in lower
    // case.
    EXPECT_EQ(r.headers["content-length"], std::to_string(kBody.size()));
    EXPECT_EQ(r.content, "");
    r = get(*client, srv.url("http", "/data/f.txt"), &ok);
    EXPECT_EQ(r.content, kBody);
    // The HEAD request and the GET after it used the connection opened before them, so the count
    // has not moved.
    EXPECT_EQ(srv.connections(), 2);
}

TEST(HttpClientServer, StaleIdleConnectionIsReplaced) {
    Fixture fx;
    Server srv(fx.dir.file(""), fx.log("log"));
    auto client = makeClient();
    bool ok = false;
    // The server drops the connection after answering, without saying so.
    get(*client, srv.url("http", "/drop/f.txt"), &ok);
    ASSERT_TRUE(ok);
    usleep(200000);  // let the peer's close arrive
    // The client may still hold the dropped connection as idle. The caller must not notice: the
    // request succeeds, and the server sees a second connection.
    HTTPResponse r = get(*client, srv.url("http", "/data/f.txt"), &ok);
    ASSERT_TRUE(ok) << r.content;
    EXPECT_EQ(r.content, kBody);
    EXPECT_EQ(srv.connections(), 2);
    // A port nobody listens on.
    r = get(*client, "http://127.0.0.1:" + std::to_string(httptest::freePort()) + "/x", &ok);
    EXPECT_FALSE(ok);
    // No server answered here, so the status 400 and the reason come from the client itself. The
    // cause reported by the system is in the content.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Failed to open connection");
    EXPECT_EQ(r.content, "Failed to connect: Connection refused\n");
}

TEST(HttpClientServer, RetriesAndRedirects) {
    Fixture fx;
    Server srv(fx.dir.file(""), fx.log("log"));
    auto client = makeClient();
    bool ok = false;
    HTTPResponse r = get(*client, srv.url("http", "/status/429/f.txt"), &ok);
    // A 429 is retried until five requests have been made. The last answer is then handed to the
    // caller as a completed exchange, so ok is true although the status is an error.
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(srv.requests().size(), 5u);
    srv.clearLog();
    // The server answers 429 twice and then delivers the file, so three requests are expected. The
    // log was cleared just before, which makes the count start at zero.
    r = get(*client, srv.url("http", "/flaky/2/429/f.txt"), &ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content, kBody);
    EXPECT_EQ(srv.requests().size(), 3u);
    srv.clearLog();
    // 308 is followed as 307 is.
    for (const char* code : {"301", "302", "303", "307", "308"}) {
        r = get(*client, srv.url("http", std::string("/redirect/") + code + "?to=/data/f.txt"), &ok);
        EXPECT_EQ(r.status, 200) << code;
        EXPECT_EQ(r.content, kBody) << code;
    }
    // An endless redirect loop stops after five attempts.
    srv.clearLog();
    r = get(*client, srv.url("http", "/loop/302"), &ok);
    // The caller receives the last redirect answer itself and not an error made by the client.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(srv.requests().size(), 5u);
}

TEST(HttpClientServer, RedirectKeepsCredentialsAtHome) {
    Fixture fx;
    Server srv(fx.dir.file(""), fx.log("log"));
    auto client = makeClient();
    BasicAuth basic(false);
    // Same origin: the credentials go along.
    HTTPRequest q;
    // The user and password are part of the URL, and the auth object turns them into the
    // Authorization header that the checks look for.
    q.setURL("http://alice:pw@127.0.0.1:" + std::to_string(srv.port()) +
             "/redirect/302?to=/data/f.txt");
    HTTPResponse r;
    ASSERT_TRUE(client->request(q, r, basic));
    EXPECT_EQ(r.status, 200);
    auto reqs = srv.requests();
    // One request for the redirect and one for its target. This is an ASSERT because the second
    // entry is indexed next.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].find("Basic YWxpY2U6cHc="), std::string::npos);
    // Another host name: neither the user nor the header travels.
    srv.clearLog();
    q.setURL("http://alice:pw@127.0.0.1:" + std::to_string(srv.port()) +
             "/redirect/302?to=http://localhost:" + std::to_string(srv.port()) + "/data/f.txt");
    // The request object is used a second time, so an Authorization header left from the first
    // exchange is removed. A header seen below must then stem from this exchange.
    q.headers.erase("Authorization");
    ASSERT_TRUE(client->request(q, r, basic));
    EXPECT_EQ(r.status, 200);
    reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].find("Basic YWxpY2U6cHc="), std::string::npos);
    // Both names lead to the same server and port, so one log shows both requests. The different
    // host name alone makes the target a foreign one.
    EXPECT_NE(reqs[1].find("\"Host\": \"localhost\""), std::string::npos) << reqs[1];
    // Just the beginning of the earlier header value is searched for, so a header that repeats the
    // user name with a different password would be found as well.
    EXPECT_EQ(reqs[1].find("YWxpY2U6"), std::string::npos) << reqs[1];
    // BasicAuth re-applied the now empty credentials only.
    EXPECT_NE(reqs[1].find("Basic Og=="), std::string::npos) << reqs[1];
}

TEST(HttpClientServer, TimeOutsEndTheExchange) {
    Fixture fx;
    Server srv(fx.dir.file(""), fx.log("log"));
    auto client = makeClient();
    // Starting from true shows that the request itself sets the result to false.
    bool ok = true;
    HTTPResponse r = get(*client, srv.url("http", "/silent/f.txt"), &ok);
    EXPECT_FALSE(ok);
    // A request that got no answer within the time-out is not sent again, unlike the 429 answers
    // above.
    EXPECT_EQ(srv.requests().size(), 1u);

    // A listener whose backlog is full never completes a connect.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one. The call to getsockname
    // below reads it back into the same structure.
    ASSERT_EQ(bind(l, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 0), 0);
    socklen_t len = sizeof a;
    getsockname(l, (sockaddr*)&a, &len);
    std::vector<int> fill;
    // These connects occupy the listener's queue. They are non-blocking because some of them
    // cannot complete and would otherwise hold up the test, and their results are ignored for the
    // same reason.
    for (int i = 0; i < 4; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)!connect(s, (sockaddr*)&a, sizeof a);
        fill.push_back(s);
    }
    // The pause gives the connects time to fill the queue before the client makes its own attempt.
    usleep(100000);
    r = get(*client, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.content, "Failed to connect: Connection timed out\n");
    // The sockets are closed only after the attempt, since closing them earlier could make room in
    // the queue.
    for (int s : fill) close(s);
    close(l);

    // A peer that accepts but never reads: the write of a large body ends
    // with the write time-out instead of blocking for ever.
    int q = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = 0;
    // The port was reset to 0 before this bind because the structure still held the port of the
    // first listener.
    ASSERT_EQ(bind(q, (sockaddr*)&a, sizeof a), 0);
    // Nothing calls accept, but the system completes the handshake on its own while the queue has
    // room. The connect therefore succeeds here, and the failure is left to the write.
    ASSERT_EQ(listen(q, 4), 0);
    len = sizeof a;
    getsockname(q, (sockaddr*)&a, &len);
    HTTPRequest put;
    put.setURL("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/sink");
    put.method = "PUT";
    // 64 << 20 is 67108864 bytes, far more than the socket buffers are expected to take, so the
    // write has to wait for a reader that never comes.
    put.body.assign(64 << 20, 'x');
    HTTPResponse pr;
    EXPECT_FALSE(client->request(put, pr, defaultHttpAuth()));
    // The connection was open, so this is not the 400 used for a failed connect. No answer was
    // read and the status stays 0.
    EXPECT_EQ(pr.status, 0);
    close(q);
}

// The base class is constructed first, so the directory already exists when the certificates are
// created in it.
struct TlsFixture : Fixture {
    Certificates certs{dir};
};

TEST(HttpClientTls, VerifiesChainNameAndDates) {
    TlsFixture fx;
    // Each server has a certificate and a log of its own, so the test can check separately that no
    // request got through to the expired and the mismatched one.
    Server valid(fx.dir.file(""), fx.log("valid.log"), fx.certs.cert("valid"), fx.certs.key("valid"));
    Server expired(fx.dir.file(""), fx.log("expired.log"), fx.certs.cert("expired"),
                   fx.certs.key("expired"));
    Server wrong(fx.dir.file(""), fx.log("wrong.log"), fx.certs.cert("wronghost"),
                 fx.certs.key("wronghost"));
    auto trusting = makeClient(fx.certs.ca());
    bool ok = false;
    // By name: SNI carries the name and the certificate matches it.
    HTTPResponse r = get(*trusting, valid.url("https", "/data/f.txt", "localhost"), &ok);
    ASSERT_TRUE(ok) << r.content;
    EXPECT_EQ(r.content, kBody);
    ASSERT_EQ(valid.requests().size(), 1u);
    // The server records the name sent in the TLS handshake, which must be the host name of the
    // URL.
    EXPECT_NE(valid.requests()[0].find("\"sni\": \"localhost\""), std::string::npos);
    // By address: checked against the address entry of the certificate.
    r = get(*trusting, valid.url("https", "/data/f.txt"), &ok);
    ASSERT_TRUE(ok) << r.content;
    EXPECT_EQ(r.content, kBody);

    // Every row uses the client that trusts the test CA, so a failure comes from the date or the
    // name and not from an unknown issuer. The same mismatched certificate is tried by name and by
    // address, which gives two different messages.
    struct Case {
        HTTPClient* client;
        std::string url;
        const char* why;
    } cases[] = {
        {trusting.get(), expired.url("https", "/data/f.txt", "localhost"), "certificate has expired"},
        {trusting.get(), wrong.url("https", "/data/f.txt", "localhost"), "hostname mismatch"},
        {trusting.get(), wrong.url("https", "/data/f.txt"), "IP address mismatch"},
    };
    for (const Case& c : cases) {
        r = get(*c.client, c.url, &ok);
        EXPECT_FALSE(ok) << c.url;
        // A failed handshake is reported in the same way as a failed connect, and the content
        // holds the reason.
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.reason, "Failed to open connection");
        EXPECT_NE(r.content.find(c.why), std::string::npos) << r.content;
    }
    // Without the test CA only the system store is trusted.
    auto plain = makeClient();
    // The same URL succeeded with the trusting client above. The missing CA file is the one
    // difference.
    r = get(*plain, valid.url("https", "/data/f.txt", "localhost"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(r.content.find("TLS handshake with localhost failed: unable to get local issuer"),
              std::string::npos)
        << r.content;
    // Empty logs show that the handshake failed before any request, with its headers, was sent.
    EXPECT_TRUE(expired.requests().empty());
    EXPECT_TRUE(wrong.requests().empty());
}

TEST(HttpClientTls, NeverRedirectsToPlainText) {
    TlsFixture fx;
    Server tls(fx.dir.file(""), fx.log("tls.log"), fx.certs.cert("valid"), fx.certs.key("valid"));
    Server plain(fx.dir.file(""), fx.log("plain.log"));
    auto client = makeClient(fx.certs.ca());
    bool ok = false;
    HTTPResponse r = get(*client,
                         tls.url("https", "/redirect/302?to=" + plain.url("http", "/data/f.txt")), &ok);
    EXPECT_TRUE(ok);
    // The redirect from https to http is not followed. The caller gets the 302 answer as a
    // completed exchange, and the plain server must not have seen a request. That is checked
    // before the next step, which does use the plain server.
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(plain.requests().empty());
    // The opposite direction, from http to https, is followed as usual, with the certificate
    // verified.
    r = get(*client, plain.url("http", "/redirect/301?to=" +
                                           tls.url("https", "/data/f.txt", "localhost")),
            &ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content, kBody);
}

// Works like makeClient, but the opener is chosen from the scheme of the proxy URL, http or
// socks5. The time-outs are longer because the exchange passes through another process.
std::unique_ptr<HTTPClient> proxyClient(const std::string& proxy, const std::string& caFile = "") {
    std::unique_ptr<HTTPClient> c(new HTTPClient);
    c->caFile = caFile;
    c->connectTimeoutMs = 1000;
    c->ioTimeoutMs = 2000;
    c->opener = makeProxyOpener(*c, proxy);
    return c;
}

TEST(HttpClientProxy, ConnectTunnelWithBasicAuth) {
    TlsFixture fx;
    Server srv(fx.dir.file(""), fx.log("log"));
    Server tls(fx.dir.file(""), fx.log("tls.log"), fx.certs.cert("valid"), fx.certs.key("valid"));
    TinyProxy proxy(fx.dir, "puser", "ppass");
    std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    auto client = proxyClient("http://puser:ppass@" + at, fx.certs.ca());
    // The description keeps the user name but masks the password, so it can appear in messages
    // without revealing it.
    EXPECT_EQ(client->opener->describe(), "http://puser:***@" + at);
    bool ok = false;
    HTTPResponse r = get(*client, srv.url("http", "/data/f.txt"), &ok);
    ASSERT_TRUE(ok) << r.content;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content, kBody);
    // The tunnel is kept and reused.
    r = get(*client, srv.url("http", "/data/f.txt"), &ok);
    EXPECT_EQ(r.content, kBody);
    // Two requests through the proxy left one connection at the target, so the second one used the
    // existing tunnel.
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
    // TLS end to end through the tunnel, still verified.
    r = get(*client, tls.url("https", "/data/f.txt", "localhost"), &ok);
    // The certificate is checked against localhost, the host of the URL, and not against the
    // address of the proxy.
    ASSERT_TRUE(ok) << r.content;
    EXPECT_EQ(r.content, kBody);

    // Wrong credentials: after the 407 the authenticated CONNECT is refused
    // (tinyproxy answers 401) and the proxy's answer is what the caller sees.
    auto wrong = proxyClient("http://puser:nope@" + at);
    r = get(*wrong, srv.url("http", "/data/f.txt"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.status, 401);
    // The count is unchanged, so the refused tunnel never reached the target server.
    EXPECT_EQ(srv.connections(), 1);
}

TEST(HttpClientProxy, ProxyAuthenticationOutcomes) {
    Fixture fx;
    Server proxy(fx.dir.file(""), fx.log("proxy.log"));
    // An ordinary test server plays the proxy here, so its log shows the CONNECT requests exactly
    // as the client sent them.
    auto client = proxyClient("http://pu:pp@127.0.0.1:" + std::to_string(proxy.port()));
    bool ok = true;
    // Names under .invalid never resolve. The request gets as far as a 407 because the name is
    // passed to the proxy and not looked up by the client. The names also select the answer that
    // the test server gives.
    HTTPResponse r = get(*client, "http://basic.invalid/x", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.status, 407);
    auto reqs = proxy.requests();
    // The first CONNECT goes out without credentials although the proxy URL contains them. They
    // are sent in the second one, after the proxy has asked for them.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].find("\"path\": \"basic.invalid:80\""), std::string::npos) << reqs[0];
    EXPECT_EQ(reqs[0].find("Proxy-Authorization"), std::string::npos);
    EXPECT_NE(reqs[1].find("\"Proxy-Authorization\": \"Basic cHU6cHA=\""), std::string::npos) << reqs[1];
    // Basic already tried: the next 407 is final at once.
    r = get(*client, "http://basic.invalid/x", &ok);
    EXPECT_EQ(r.content, "Proxy authentication failed\n");
    // The log was not cleared, so this is two requests from before plus one. The client remembers
    // that Basic was tried and does not repeat it.
    EXPECT_EQ(proxy.requests().size(), 3u);

    struct Case {
        const char* host;
        const char* content;
    } cases[] = {
        {"ntlm.invalid", "Unsupported authentication scheme: ntlm"},
        {"garbage.invalid", "Failed to parse authentication challenge: Basic;x\n"},
        {"none.invalid", "proxy says no\n"},
    };
    for (const Case& c : cases) {
        // Each case needs a new client, because the authentication state is kept between requests,
        // as the count above shows.
        auto fresh = proxyClient("http://127.0.0.1:" + std::to_string(proxy.port()));
        r = get(*fresh, std::string("http://") + c.host + "/x", &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(r.status, 407);
        EXPECT_EQ(r.content, c.content);
    }
}

TEST(HttpClientProxy, Socks5WithLogin) {
    TlsFixture fx;
    Server srv(fx.dir.file(""), fx.log("log"));
    Server tls(fx.dir.file(""), fx.log("tls.log"), fx.certs.cert("valid"), fx.certs.key("valid"));
    MicroSocks socks("suser", "spass");
    std::string at = "127.0.0.1:" + std::to_string(socks.port());
    auto client = proxyClient("socks5://suser:spass@" + at, fx.certs.ca());
    EXPECT_EQ(client->opener->describe(), "socks5://suser:***@" + at);
    bool ok = false;
    HTTPResponse r = get(*client, srv.url("http", "/data/f.txt"), &ok);
    ASSERT_TRUE(ok) << r.content;
    EXPECT_EQ(r.content, kBody);
    // The first request named the target by address and this one names it by host name, so both
    // forms pass through the proxy.
    r = get(*client, srv.url("http", "/data/f.txt", "localhost"), &ok);
    ASSERT_TRUE(ok) << r.content;
    EXPECT_EQ(r.content, kBody);
    r = get(*client, tls.url("https", "/data/f.txt", "localhost"), &ok);
    ASSERT_TRUE(ok) << r.content;
    EXPECT_EQ(r.content, kBody);

    auto wrong = proxyClient("socks5://suser:bad@" + at);
    r = get(*wrong, srv.url("http", "/data/f.txt"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.content, "Basic auth failed\n");
    // The proxy requires a login, but this client has none to offer, so it fails while agreeing on
    // a method and gets a different message from the wrong password above.
    auto anonymous = proxyClient("socks5://" + at);
    r = get(*anonymous, srv.url("http", "/data/f.txt"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.content, "Auth methods not supported\n");
    // Fields that do not fit the protocol's one-byte lengths are refused
    // before anything is sent.
    auto longUser = proxyClient("socks5://" + std::string(256, 'u') + ":p@" + at);
    // 256 characters are one more than a one-byte length can express.
    r = get(*longUser, srv.url("http", "/data/f.txt"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.content, "SOCKS5 user name or password longer than 255 bytes\n");
    r = get(*client, "http://" + std::string(256, 'h') + ".invalid/x", &ok);
    EXPECT_FALSE(ok);
    // Calling rfind with position 0 tests whether the content starts with this text. The rest of
    // the message is left open.
    EXPECT_EQ(r.content.rfind("Host name longer than 255 bytes for SOCKS5: ", 0), 0u);
}

TEST(HttpClientProxy, NoProxyGoesDirect) {
    Fixture fx;
    Server srv(fx.dir.file(""), fx.log("log"));
    // The proxy port is closed: only a direct connection can succeed.
    std::string dead = "127.0.0.1:" + std::to_string(httptest::freePort());
    struct Case {
        const char* noProxy;
        bool direct;
    } cases[] = {
        {" example.org , 127.0.0.1 ,", true},
        {"*", true},
        {"7.0.0.1", false},
        {",,", false},
        {"localhost", false},
    };
    for (const Case& c : cases) {
        setenv("no_proxy", c.noProxy, 1);
        // The list is taken from the environment by this call, so it has to follow each change of
        // the variable.
        loadNoProxyList();
        for (const char* kind : {"http://", "socks5://"}) {
            auto client = proxyClient(kind + dead);
            bool ok = false;
            HTTPResponse r = get(*client, srv.url("http", "/data/f.txt"), &ok);
            // The proxy port is closed, so success is proof of a direct connection and failure is
            // proof that the proxy was tried.
            EXPECT_EQ(ok, c.direct) << c.noProxy << " " << kind << r.content;
            if (!c.direct) {
                // The message names the proxy that could not be reached.
                EXPECT_EQ(r.content, "Failed to reach proxy " + std::string(kind) + dead +
                                         ": Failed to connect: Connection refused\n");
            }
            // A request marked noProxy always goes direct.
            HTTPRequest q;
            q.setURL(srv.url("http", "/data/f.txt"));
            q.noProxy = 1;
            // This has to succeed in every row, including those whose list does not match the
            // host.
            EXPECT_TRUE(client->request(q, r, defaultHttpAuth()));
        }
    }
    // Clearing the variable is not enough, because the loaded list would stay in force for later
    // tests. It is loaded once more from the cleaned environment.
    unsetenv("no_proxy");
    loadNoProxyList();
}

}  // namespace
