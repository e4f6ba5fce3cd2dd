// HTTP message text: URL splitting, request writing, status/header/body
// reading over memory BIOs, reuse rule, redacted dumps, redirect hook,
// proxy-authenticate parsing, no_proxy matching and proxy selection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/bio.h>

#include "../../../support/HttpTestSupport.h"
#include "base/net/ConnectionOpener.h"
#include "base/net/HttpClient.h"
#include "base/net/HttpMessage.h"
#include "base/StringUtil.h"

namespace {

// A buffered reader over fixed bytes, as the client reads connections.
class Wire {
public:
    explicit Wire(const std::string& bytes) : data_(bytes) {
        BIO* mem = BIO_new_mem_buf(data_.data(), (int)data_.size());
        bio_ = BIO_push(BIO_new(BIO_f_buffer()), mem);
    }
    ~Wire() { BIO_free_all(bio_); }
    BIO* bio() { return bio_; }

private:
    std::string data_;
    BIO* bio_;
};

std::string written(const HTTPRequest& r) {
    BIO* mem = BIO_new(BIO_s_mem());
    BIO* top = BIO_push(BIO_new(BIO_f_buffer()), mem);
    EXPECT_TRUE(writeRequest(top, r));
    char* p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    std::string s(p, (size_t)n);
    BIO_free_all(top);
    return s;
}

TEST(HttpURL, SplitsAllFields) {
    struct Case {
        const char* text;
        const char *scheme, *host, *port, *user, *password, *path, *query;
    } cases[] = {
        {"https://u:p:q@h.example:8443/a/b?x=1&y", "https", "h.example", "8443", "u", "p:q", "/a/b",
         "x=1&y"},
        {"h.example/a/b", "", "h.example", "", "", "", "/a/b", ""},
        {"http://h.example", "http", "h.example", "", "", "", "", ""},
        {"http://[::1]:80/x", "http", "[", ":1]:80", "", "", "/x", ""},
        {"http://user@h/p?", "http", "h", "", "user", "", "/p", ""},
    };
    for (const Case& c : cases) {
        std::string s, h, po, u, pw, pa, q;
        EXPECT_TRUE(parseURL(c.text, s, h, po, u, pw, pa, q));
        EXPECT_EQ(s, c.scheme) << c.text;
        EXPECT_EQ(h, c.host) << c.text;
        EXPECT_EQ(po, c.port) << c.text;
        EXPECT_EQ(u, c.user) << c.text;
        EXPECT_EQ(pw, c.password) << c.text;
        EXPECT_EQ(pa, c.path) << c.text;
        EXPECT_EQ(q, c.query) << c.text;
    }
    HTTPRequest r;
    r.method = "HEAD";
    r.setURL("https://u:secret@h:1/p?q=2");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url(), "https://u:secret@h:1/p?q=2");
    EXPECT_EQ(r.describeURL(), "https://u:***@h:1/p");
    EXPECT_EQ(maskURLPassword("http://a:b@h/x?c@d"), "http://a:***@h/x?c@d");
    EXPECT_EQ(maskURLPassword("http://h/x@y:z"), "http://h/x@y:z");
    // A login alone may be a token; credential parameters of pre-signed URLs.
    struct Masked {
        const char* text;
        const char* shown;
    } masked[] = {
        {"http://TOKEN@h/p", "http://***@h/p"},
        {"https://h/s.bam?X-Amz-Credential=AK%2F1&X-Amz-Signature=abc&x-id=GetObject",
         "https://h/s.bam?X-Amz-Credential=***&X-Amz-Signature=***&x-id=GetObject"},
        {"https://h/s?X-Amz-Security-Token=t1&X-Amz-Date=2024", "https://h/s?X-Amz-Security-Token=***&X-Amz-Date=2024"},
        {"https://h/s?sv=1&sig=S1&se=2", "https://h/s?sv=1&sig=***&se=2"},
        {"https://h/s?token=T&Signature=G#frag", "https://h/s?token=***&Signature=***#frag"},
        {"https://h/s?OSSAccessKeyId=K&Expires=1&Signature=x", "https://h/s?OSSAccessKeyId=***&Expires=1&Signature=***"},
        {"--input=https://u:p@h/a?access_token=z", "--input=https://u:***@h/a?access_token=***"},
        {"https://h/s?signature", "https://h/s?signature"},
        {"https://h/s?tokens=1&a=token", "https://h/s?tokens=***&a=token"},
        // Names percent-encoded or in another case, API keys, secrets, and
        // parameters separated by ';'.
        {"https://h/s?X%2DAmz%2DSignature=S&x=1", "https://h/s?X%2DAmz%2DSignature=***&x=1"},
        {"https://h/s?KEY=k1&Client_Secret=c&user_password=p", "https://h/s?KEY=***&Client_Secret=***&user_password=***"},
        {"https://h/s?sv=2020;sig=S;se=1", "https://h/s?sv=2020;sig=***;se=1"},
        {"https://h/s?keys=1&monkey=2", "https://h/s?keys=1&monkey=2"},
        {"https://h/s?", "https://h/s?"},
        {"plain text", "plain text"},
    };
    for (const Masked& m : masked) EXPECT_EQ(m.shown, maskURLPassword(m.text)) << m.text;
    // Every URL inside a message, the text around each kept.
    EXPECT_EQ(maskSecrets("Failed to load index file http://h/a.bam?X-Amz-Signature=S1.bai: No such file; also "
                          "'https://u:pw@h/b?sig=S2' and s3://b/k?token=T"),
              "Failed to load index file http://h/a.bam?X-Amz-Signature=***: No such file; also "
              "'https://u:***@h/b?sig=***' and s3://b/k?token=***");
    EXPECT_EQ(maskSecrets("no URL here: a?sig=1"), "no URL here: a?sig=1");
    EXPECT_EQ(maskSecrets("x=HTTP://T0K@h/p\ty"), "x=HTTP://***@h/p\ty");
    HTTPRequest token;
    token.setURL("http://TOKEN@h/p");
    EXPECT_EQ(token.describeURL(), "http://***@h/p");
    std::string line;
    appendCommandWord(line, "https://h/x?X-Amz-Signature=s3cr3t");
    EXPECT_EQ("https://h/x?X-Amz-Signature=***", line);
}

TEST(HttpWire, RequestText) {
    HTTPRequest r;
    r.setURL("http://h:8/p/q?a=b");
    r.headers["Host"] = "h";
    r.headers["Connection"] = "keep-alive";
    r.body = "xyz";
    EXPECT_EQ(written(r), "GET /p/q?a=b HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\nxyz");
    HTTPRequest bare;
    bare.setURL("http://h");
    EXPECT_EQ(written(bare), "GET  HTTP/1.1\r\n\r\n");
    // A byte no request target may hold goes as its escape: a raw blank
    // would split the request line; the rest stays as given.
    HTTPRequest odd;
    odd.setURL("http://h/q x\"'%41.bam?s=a b|c");
    EXPECT_EQ(written(odd), "GET /q%20x%22'%41.bam?s=a%20b%7Cc HTTP/1.1\r\n\r\n");
}

TEST(HttpWire, StatusLines) {
    struct Case {
        const char* line;
        bool ok;
        int version, status;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\n", true, 11, 206, "Partial Content"},
        {"HTTP/1.0 200 \r\n", true, 10, 200, ""},
        {"HTTP/0.9 404 Not Found\n", true, 9, 404, "Not Found"},
        {"HTTP/1.1 200\r\n", false, 11, 0, ""},
        {"HTTP/2 200 OK\r\n", false, 0, 0, ""},
        {"HTTX/1.1 200 OK\r\n", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        Wire w(c.line);
        HTTPResponse r;
        EXPECT_EQ(readStatusLine(w.bio(), r), c.ok) << c.line;
        EXPECT_EQ(r.version, c.version) << c.line;
        if (c.ok) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.reason, c.reason);
        }
    }
}

TEST(HttpWire, HeaderLines) {
    Wire w("Content-Type: a\r\ncontent-type:\t b \r\nX-Long: one\r\n  two\r\nLast: v");
    std::map<std::string, std::string> h;
    ASSERT_TRUE(readHeaders(w.bio(), h));
    EXPECT_EQ(h["content-type"], "a,b ");
    EXPECT_EQ(h["x-long"], "one  two");
    EXPECT_EQ(h["last"], "v");
    Wire bad(" leading continuation\r\n\r\n");
    EXPECT_FALSE(readHeaders(bad.bio(), h));
    Wire noColon("NoColonHere\r\n\r\n");
    EXPECT_FALSE(readHeaders(noColon.bio(), h));
    // An endless header block is refused instead of growing without bound.
    std::string flood;
    for (int i = 0; i < 1100; ++i) flood += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    Wire huge(flood + "\r\n");
    std::map<std::string, std::string> many;
    EXPECT_FALSE(readHeaders(huge.bio(), many));
}

TEST(HttpWire, Bodies) {
    struct Case {
        const char* headers;
        std::string body;
        bool ok;
        std::string content;
    } cases[] = {
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "hello3\r\nabc\r\n0\r\n\r\n", true,
         "helloabc"},
        {"\r\n", "ignored until close", true, ""},
        {"Transfer-Encoding: Chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", true, ""},
        {"Transfer-Encoding: chunked\r\n\r\n", "1a;name=v\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n",
         true, std::string(26, 'z')},
        {"Transfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n", true, "abc"},
        // Cut bodies are failures, never short successes.
        {"Transfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n", false, "abc"},
        {"Transfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n", false, "abc"},
        {"Transfer-Encoding: chunked\r\n\r\n", "5\r\nab", false, ""},
        {"Transfer-Encoding: chunked\r\n\r\n", "zz\r\n", false, ""},
        {"Content-Length: 10\r\n\r\n", "short", false, ""},
        {"Content-Length: -1\r\n\r\n", "", false, ""},
        {"Content-Length: 12abc\r\n\r\n", "", false, ""},
        {"Content-Length: 0\r\n\r\n", "more", true, ""},
    };
    for (const Case& c : cases) {
        Wire w(std::string(c.headers) + c.body);
        HTTPResponse r;
        ASSERT_TRUE(readHeaders(w.bio(), r.headers));
        EXPECT_EQ(readBody(w.bio(), r), c.ok) << c.headers << c.body;
        if (c.ok) {
            EXPECT_EQ(r.content, c.content) << c.body;
        }
    }
}

TEST(HttpWire, ConnectionReuse) {
    struct Case {
        int version;
        const char* connection;  // null = none
        int close;
        bool reuse;
    } cases[] = {
        {11, nullptr, 0, true},   {11, "keep-alive", 0, true}, {10, "keep-alive", 0, false},
        {11, "close", 0, false},  {11, "Close", 0, false},     {11, "foo, close", 0, false},
        {11, nullptr, 1, false},
    };
    for (const Case& c : cases) {
        HTTPRequest q;
        q.close = c.close;
        HTTPResponse r;
        r.version = c.version;
        if (c.connection) r.headers["connection"] = c.connection;
        EXPECT_EQ(connectionReusable(q, r), c.reuse) << c.version << " " << (c.connection ? c.connection : "-");
    }
}

TEST(HttpWire, DumpMasksSecrets) {
    HTTPRequest q;
    q.setURL("https://user:hunter2@h/p");
    q.headers["Authorization"] = "Basic c2VjcmV0";
    q.headers["Proxy-Authorization"] = "Basic cHJveHk=";
    q.headers["X-Amz-Security-Token"] = "tok123";
    q.headers["x-oss-security-token"] = "tok456";
    q.headers["Range"] = "bytes=0-9";
    HTTPResponse r;
    r.status = 302;
    r.reason = "Found";
    r.headers["location"] = "https://a:pw999@elsewhere/x";
    r.content = "body";
    testing::internal::CaptureStderr();
    q.dump(r);
    std::string out = testing::internal::GetCapturedStderr();
    for (const char* secret : {"c2VjcmV0", "cHJveHk=", "tok123", "tok456", "hunter2", "pw999"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    EXPECT_NE(out.find("Range: bytes=0-9\n"), std::string::npos);
    EXPECT_NE(out.find("Request GET\nHOST: h\nPATH: /p\n"), std::string::npos);
    EXPECT_NE(out.find("Response 302 Found\n"), std::string::npos);
    EXPECT_NE(out.find("location: https://a:***@elsewhere/x\n"), std::string::npos);
    EXPECT_NE(out.find("\nbody"), std::string::npos);
    // Binary or long bodies are summarised.
    r.content = std::string("BAM\1\0\0", 6);
    testing::internal::CaptureStderr();
    q.dump(r);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("\n<6 bytes of body not shown>\n"), std::string::npos) << out;
}

TEST(HttpRedirect, FollowsSafelyOnly) {
    struct Case {
        const char* from;
        const char* location;
        bool follow;
        const char* url;   // request URL afterwards
        bool keepsAuth;
    } cases[] = {
        {"https://u:p@h:1/a/b", "/c?d=1", true, "https://u:p@h:1/c?d=1", true},
        {"https://u:p@h:1/a/b", "c", true, "https://u:p@h:1/a/c", true},
        {"https://u:p@h:1/a", "https://h:1/z", true, "https://u:p@h:1/z", true},
        {"https://u:p@h:1/a", "https://other:2/z?q", true, "https://other:2/z?q", false},
        {"https://u:p@h/a", "https://h:443/z", true, "https://h:443/z", false},
        {"http://u:p@h/a", "https://h/z", true, "https://h/z", false},
        {"http://h/a", "http://h2", true, "http://h2/", false},
        {"https://u:p@h/a", "http://h/z", false, "https://u:p@h/a", true},
        {"https://h/a", "ftp://h/z", false, "https://h/a", true},
        {"https://h/a", "", false, "https://h/a", true},
    };
    for (const Case& c : cases) {
        HTTPRequest q;
        q.setURL(c.from);
        q.headers["Authorization"] = "Basic x";
        q.headers["Range"] = "bytes=0-1";
        HTTPResponse r;
        r.status = 302;
        if (*c.location) r.headers["location"] = c.location;
        HTTPAuth plain;
        EXPECT_EQ(plain.redirect(q, r), c.follow) << c.from << " -> " << c.location;
        EXPECT_EQ(q.url(), c.url) << c.from << " -> " << c.location;
        EXPECT_EQ(q.headers.count("Authorization") == 1, c.keepsAuth) << c.location;
        EXPECT_EQ(q.headers.count("Range"), 1u);
    }
}

TEST(HttpProxy, AuthenticateChallenges) {
    std::vector<AuthChallenge> ch;
    ASSERT_TRUE(parseAuthChallenges("Basic realm=\"tiny proxy\"", ch));
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].scheme, "basic");
    EXPECT_EQ(ch[0].params["realm"], "tiny proxy");
    ASSERT_TRUE(parseAuthChallenges("NTLM", ch));
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].scheme, "ntlm");
    ASSERT_TRUE(parseAuthChallenges("Negotiate, Digest realm=a, nonce=\"x\\\"y\", Basic Realm=b", ch));
    ASSERT_EQ(ch.size(), 3u);
    EXPECT_EQ(ch[0].scheme, "negotiate");
    EXPECT_EQ(ch[1].scheme, "digest");
    EXPECT_EQ(ch[1].params["nonce"], "x\"y");
    EXPECT_EQ(ch[2].scheme, "basic");
    EXPECT_EQ(ch[2].params["realm"], "b");
    for (const char* bad : {"", "   ", "Basic realm=", "Basic realm=\"open", "Basic;x", "=x",
                            "Basic realm=a b=c"})
        EXPECT_FALSE(parseAuthChallenges(bad, ch)) << bad;
    EXPECT_FALSE(parseAuthChallenges(std::string(1024, 'a'), ch));
}

TEST(HttpProxy, NoProxyMatching) {
    std::vector<std::string> list = {" example.com ", "", ".corp.net", " ", "127.0.0.1"};
    struct Case {
        const char* host;
        bool bypass;
    } cases[] = {
        {"example.com", true},      {"a.b.EXAMPLE.com", true}, {"badexample.com", false},
        {"corp.net", true},         {"x.corp.net", true},      {"xcorp.net", false},
        {"127.0.0.1", true},        {"27.0.0.1", false},       {"other.org", false},
    };
    for (const Case& c : cases) EXPECT_EQ(matchNoProxy(list, c.host), c.bypass) << c.host;
    EXPECT_FALSE(matchNoProxy({"", " , "}, "any.host"));
    EXPECT_TRUE(matchNoProxy({" * "}, "any.host"));
    EXPECT_FALSE(matchNoProxy({}, "any.host"));
}

TEST(HttpProxy, BasicCredentialHeader) {
    HTTPRequest q;
    q.user = "alice";
    q.password = "open sesame";
    BasicAuth(true).apply(q);
    EXPECT_EQ(q.headers["Proxy-Authorization"], "Basic YWxpY2U6b3BlbiBzZXNhbWU=");
    HTTPRequest empty;
    BasicAuth(false).apply(empty);
    EXPECT_EQ(empty.headers["Authorization"], "Basic Og==");
    HTTPRequest kept;
    kept.headers["Authorization"] = "Bearer t";
    BasicAuth(false).apply(kept);
    EXPECT_EQ(kept.headers["Authorization"], "Bearer t");
}

TEST(HttpProxy, ChosenFromEnvironment) {
    struct Case {
        const char* lower;  // http_proxy, null = unset
        const char* upper;  // HTTP_PROXY, null = unset
        const char* describe;
    } cases[] = {
        {"proxy.example:3128", nullptr, "http://proxy.example:3128"},
        {"http://u:pw@proxy.example:3128/ignored", nullptr, "http://u:***@proxy.example:3128"},
        {"socks5://u:pw@s.example:1080", nullptr, "socks5://u:***@s.example:1080"},
        {"socks://s.example", nullptr, "socks5://s.example:socks"},
        {"https://p.example:1", nullptr, "DIRECT"},
        {"HTTP://p.example:1", nullptr, "DIRECT"},
        {nullptr, "upper.example:8", "http://upper.example:8"},
        {nullptr, nullptr, "DIRECT"},
    };
    for (const Case& c : cases) {
        if (c.lower) setenv("http_proxy", c.lower, 1); else unsetenv("http_proxy");
        if (c.upper) setenv("HTTP_PROXY", c.upper, 1); else unsetenv("HTTP_PROXY");
        HTTPClient client;
        HTTPClient::loadFromEnv(client);
        ASSERT_NE(client.opener, nullptr);
        EXPECT_EQ(client.opener->describe(), c.describe);
    }
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
}

TEST(HttpClientBasics, OwnFailures) {
    HTTPClient client;
    client.opener = new HTTPOpener(client);
    HTTPRequest q;
    q.setURL("ftp://h/x");
    HTTPResponse r;
    EXPECT_FALSE(client.request(q, r, defaultHttpAuth()));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Unknown scheme ftp");
    q.setURL("h/x");
    EXPECT_FALSE(client.exchange(q, r));
    EXPECT_EQ(r.reason, "Unknown scheme ");
    int offline = httptest::runOffline([&client] {
        HTTPRequest q;
        HTTPResponse r;
        q.setURL("http://no-such-host.invalid/x");
        if (client.request(q, r, defaultHttpAuth())) return 1;
        if (r.status != 400 || r.reason != "Failed to open connection") return 2;
        if (r.content.rfind("Failed to resolve hostname no-such-host.invalid: ", 0) != 0) return 3;
        return r.content.back() == '\n' ? 0 : 4;
    });
    if (offline >= 0) {
        EXPECT_EQ(offline, 0);
    }
    // A CA file that cannot be read is reported, not silently skipped.
    HTTPClient withCa;
    withCa.caFile = "/nonexistent/ca.pem";
    testing::internal::CaptureStderr();
    withCa.opener = new HTTPOpener(withCa);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to load trusted certificates from /nonexistent/ca.pem"), std::string::npos);
}

}  // namespace

// The port to connect to needs no services database for http and https: a
// slim container has none, and every URL without a port failed there.
TEST(HttpMessage, ServiceOfTheTwoSchemesIsTheirPortNumber) {
    const struct {
        const char* url;
        const char* service;
    } cases[] = {
        {"http://h/x", "80"},
        {"https://h/x", "443"},
        {"https://h:8443/x", "8443"},
        {"http://h:http/x", "http"},
    };
    for (const auto& c : cases) {
        HTTPRequest request;
        ASSERT_TRUE(request.setURL(c.url)) << c.url;
        EXPECT_EQ(request.service(), c.service) << c.url;
    }
}
