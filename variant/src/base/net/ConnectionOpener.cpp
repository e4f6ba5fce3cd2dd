/*
 * Chooses how connections leave the process and opens them through a proxy. loadFromEnv picks the
 * opener from the proxy setting; a proxy opener's open goes direct for exempt hosts, then tries an
 * idle connection to the target, then dials the proxy and negotiates a tunnel by CONNECT or the
 * SOCKS5 handshake. The result is a BIO chain with a buffer on top and, for https, TLS to the
 * target beneath it. The no-proxy list is process-wide and read without a lock, so it must be
 * loaded before threads open connections; the HTTP proxy's authentication is an atomic pointer
 * that threads share.
 */
#include "base/net/ConnectionOpener.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include "base/Base64.h"
#include "base/DataNumber.h"
#include "base/RunSecrets.h"
#include "base/StringUtil.h"
#include "base/Settings.h"

namespace {

// Read once by the first opener, before any thread starts; read-only after.
std::vector<std::string> gNoProxy;

void lower(std::string& s) {
    // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
    for (char& c : s) c = (char)::tolower((unsigned char)c);
}

// Target port as a number: digits, or a services-database name.
bool targetPort(const HTTPRequest& request, HTTPResponse& response, int& number) {
    const std::string text = request.service();
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    // An all-digit text outside 1 to 65535, such as 70000, goes straight to the error and is not
    // tried as a service name.
    if (digits) {
        if (readWholeInt<int>(text.c_str(), 1, 65535, &number) == NumberText::Ok) return true;
    } else if (!text.empty()) {
        struct servent entry;
        struct servent* found = nullptr;
        char buf[1024];
        if (::getservbyname_r(text.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
            // s_port is in network byte order.
            number = ntohs((uint16_t)found->s_port);
            return true;
        }
    }
    failConnection(response, "Unknown port " + text + "\n");
    return false;
}

std::string describeProxy(const char* scheme, const std::string& host, const std::string& port,
                          const std::string& user, const std::string& password) {
    std::string text = scheme;
    if (!user.empty() || !password.empty()) text += user + (password.empty() ? "@" : ":***@");
    text += host;
    if (!port.empty()) text += ":" + port;
    return text;
}

// Exchanges the CONNECT request on a connection; false on any I/O failure.
bool connectRoundTrip(BIO* connection, HTTPRequest& connect, HTTPResponse& response) {
    return writeRequest(connection, connect) && readStatusLine(connection, response) &&
           readHeaders(connection, response.headers) && readBody(connection, response);
}

// Replaces the buffering layer's bottom with TLS: buffer -> ssl -> socket.
BIO* tunnelTLS(HTTPOpener& opener, BIO* buffered, const std::string& host, HTTPResponse& response) {
    // TLS must sit directly on the socket, so the old buffer is taken off first. After BIO_pop it
    // stands alone, and freeing it leaves the socket open.
    BIO* socket = BIO_pop(buffered);
    BIO_free(buffered);
    BIO* tls = opener.startTLS(socket, host, response);
    // startTLS has already freed the socket when it returns null.
    if (!tls) return nullptr;
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!buffer) {
        BIO_free_all(tls);
        return nullptr;
    }
    return BIO_push(buffer, tls);
}

bool isSeparator(char c) {
    // strchr also finds the terminating zero of its string, so a zero byte needs its own test; it
    // counts as a token character.
    return ::strchr("\"(),/:;<=>?@[\\]{} \t", c) != nullptr && c != '\0';
}

}  // namespace

void loadNoProxyList() {
    const char* v = settingValue(Setting::NoProxy);
    // The upper-case setting is read only when the lower-case one is absent. With neither, the
    // list is emptied, so a repeated call drops old entries.
    if (!v) v = settingValue(Setting::NoProxyUpper);
    gNoProxy = v ? splitByChar(v, ',') : std::vector<std::string>();
}

bool matchNoProxy(const std::vector<std::string>& entries, const std::string& host) {
    for (const std::string& raw : entries) {
        size_t b = raw.find_first_not_of(" \t");
        if (b == std::string::npos) continue;  // empty entries match nothing
        size_t e = raw.find_last_not_of(" \t");
        std::string entry = raw.substr(b, e - b + 1);
        if (entry == "*") return true;
        if (entry[0] == '.') entry.erase(0, 1);
        // An entry of a single dot is empty by now and would otherwise match the end of every
        // host.
        if (entry.empty()) continue;
        // Keeps the unsigned subtraction below from wrapping.
        if (entry.size() > host.size()) continue;
        // Compares the entry with the end of the host. For api.example.com and the entry
        // example.com, tail starts at index 4 and the character before it is a dot, so it matches;
        // badexample.com has a d there and does not.
        const char* tail = host.c_str() + (host.size() - entry.size());
        if (::strcasecmp(tail, entry.c_str()) != 0) continue;
        // Whole name, or a dot right before the matching part.
        if (entry.size() == host.size() || tail[-1] == '.') return true;
    }
    return false;
}

bool bypassProxy(const std::string& host) { return matchNoProxy(gNoProxy, host); }

// Walks the value once with a shared index. After a comma a name may be a further parameter or the
// next scheme, and only a following '=' tells which, so a name without one is carried over in
// pending. In Digest realm="x", Basic realm="y" the word Basic is read as a parameter name, found
// to lack '=', and opens the second challenge. On false, out may still hold the challenges read so
// far.
bool parseAuthChallenges(const std::string& v, std::vector<AuthChallenge>& out) {
    out.clear();
    size_t i = 0, n = v.size();
    auto ws = [&] {
        while (i < n && (v[i] == ' ' || v[i] == '\t')) ++i;
    };
    // 1: token read, 0: none here, -1: too long.
    auto token = [&](std::string& t) {
        size_t b = i;
        while (i < n && !isSeparator(v[i])) ++i;
        // Tokens may have at most 1023 characters, the same limit as quoted values.
        if (i - b >= 1024) return -1;
        t.assign(v, b, i - b);
        return t.empty() ? 0 : 1;
    };
    ws();
    std::string pending;
    bool havePending = false;
    // Index just past the current scheme. If skipping white space does not move i away from it, a
    // separator such as '=' touches the scheme and the value is rejected.
    size_t schemeEnd = 0;
    for (;;) {
        std::string scheme;
        if (havePending) {
            scheme = pending;
            havePending = false;
        } else {
            if (i >= n) break;
            if (token(scheme) <= 0) return false;
            schemeEnd = i;
        }
        lower(scheme);
        out.push_back(AuthChallenge{scheme, {}});
        size_t current = out.size() - 1;
        ws();
        if (i >= n) break;
        // A comma right after the scheme ends a challenge without parameters, as in Negotiate,
        // Basic realm="y". A trailing comma is accepted too, because the outer loop stops at the
        // end of the text.
        if (v[i] == ',') {
            ++i;
            ws();
            continue;
        }
        if (i == schemeEnd) return false;  // neither white space nor a comma
        for (;;) {
            std::string name;
            if (token(name) <= 0) return false;
            size_t nameEnd = i;
            lower(name);
            ws();
            if (i >= n || v[i] != '=') {
                // Not a parameter: the next challenge starts at this name.
                pending = name;
                havePending = true;
                schemeEnd = nameEnd;
                break;
            }
            ++i;
            ws();
            std::string value;
            if (i < n && v[i] == '"') {
                ++i;
                while (i < n && v[i] != '"') {
                    // A backslash is dropped and the next character taken literally, so an escaped
                    // quote does not end the value.
                    if (v[i] == '\\' && i + 1 < n) ++i;
                    value += v[i++];
                    if (value.size() > 1023) return false;
                }
                // The text ended before the closing quote.
                if (i >= n) return false;
                ++i;
            } else if (token(value) <= 0) {
                return false;
            }
            out[current].params.emplace(name, value);
            ws();
            if (i >= n) return !out.empty();
            // After a parameter only a comma or the end of the text may follow.
            if (v[i] != ',') return false;
            ++i;
            ws();
            if (i >= n) return !out.empty();
        }
    }
    return !out.empty();
}

// ----------------------------------------------------------------- BasicAuth

void BasicAuth::apply(HTTPRequest& request) {
    const char* name = proxy ? "Proxy-Authorization" : "Authorization";
    if (request.headers.count(name)) return;
    // User a and password b are joined to a:b, which encodes to YTpi.
    std::string pair = request.user + ":" + request.password;
    request.headers[name] = "Basic " + base64Encode(pair.data(), (int)pair.size(), true);
}

// ----------------------------------------------------------- HTTPProxyOpener

HTTPProxyOpener::HTTPProxyOpener(const HTTPClient& client, const std::string& host,
                                 const std::string& port, const std::string& user,
                                 const std::string& password)
    : HTTPOpener(client), host(host), port(port), user(user), password(password) {}

// The opener owns the installed authentication; no thread may still be inside open at this point.
HTTPProxyOpener::~HTTPProxyOpener() { delete auth.load(); }

std::string HTTPProxyOpener::describe() {
    return describeProxy("http://", host, port, user, password);
}

// Sends one CONNECT request on a connection to the proxy, whose host and port connect carries,
// while its path names the target. It returns the connection after any complete answer, a 407 or
// 502 included; the caller judges the status and owns the connection.
BIO* HTTPProxyOpener::connectExchange(HTTPRequest& connect, HTTPResponse& response) {
    // The qualified call selects the direct opener; a virtual call would come back into the proxy
    // path.
    BIO* connection = HTTPOpener::open(connect, response);
    if (!connection) {
        // The target was never reached: say it is the proxy that failed.
        failConnection(response, "Failed to reach proxy " + describe() + ": " +
                                     (response.content.empty() ? std::string("no connection\n") : response.content));
        return nullptr;
    }
    // Adds the header only once an authentication is installed, so the first exchange with a proxy
    // goes out without credentials.
    if (HTTPAuth* a = auth.load()) a->apply(connect);
    if (!connectRoundTrip(connection, connect, response)) {
        BIO_free_all(connection);
        // A status that is already set is kept.
        if (response.status == 0) failConnection(response, "No answer from proxy " + describe() + "\n");
        return nullptr;
    }
    return connection;
}

BIO* HTTPProxyOpener::open(const HTTPRequest& request, HTTPResponse& response) {
    if (request.noProxy || bypassProxy(request.host)) return HTTPOpener::open(request, response);
    int number = 0;
    if (!targetPort(request, response, number)) return nullptr;
    const std::string& service = request.port.empty() ? request.scheme : request.port;
    // The key names the target, not the proxy: an idle tunnel already leads there and needs no
    // second CONNECT.
    if (BIO* reused = takeIdle(idleKey(request, service))) return reused;

    HTTPRequest connect;
    connect.method = "CONNECT";
    connect.scheme = "http";
    connect.host = host;
    connect.port = port;
    connect.user = user;
    connect.password = password;
    // CONNECT needs a numeric port, hence the number from targetPort and not a service name.
    connect.path = request.host + ":" + std::to_string(number);
    connect.headers["Host"] = request.host;
    // The tunnel is a fresh plain connection every time, never an idle one.
    connect.close = 1;

    BIO* connection = connectExchange(connect, response);
    if (!connection) return nullptr;
    if (response.status == 407) {
        BIO_free_all(connection);
        connection = nullptr;
        auto it = response.headers.find("proxy-authenticate");
        // Without a challenge the proxy's own 407 answer stays in the response for the caller.
        if (it == response.headers.end()) return nullptr;
        std::vector<AuthChallenge> challenges;
        if (!parseAuthChallenges(it->second, challenges)) {
            response.content = "Failed to parse authentication challenge: " + it->second + "\n";
            return nullptr;
        }
        // Once an authentication is installed, a 407 ends the attempt, which keeps refused
        // credentials from being retried in a loop.
        if (auth.load()) {
            response.content = "Proxy authentication failed\n";
            return nullptr;
        }
        response.content.clear();
        HTTPAuth* made = nullptr;
        for (const AuthChallenge& c : challenges) {
            if (c.scheme == "basic") {
                // Installed once and kept: another thread may be using the
                // installed one, so it is never replaced.
                made = new BasicAuth(true);
                // When another thread installed first, the exchange fails and writes that thread's
                // pointer into expected; the local object is deleted and the installed one used.
                // The two are interchangeable, since BasicAuth takes user and password from the
                // request.
                HTTPAuth* expected = nullptr;
                if (!auth.compare_exchange_strong(expected, made)) {
                    delete made;
                    made = expected;
                }
                break;
            }
            // These texts survive only if no basic challenge follows; they are cleared before the
            // retry.
            response.content += "Unsupported authentication scheme: " + c.scheme;
        }
        if (!made) return nullptr;
        response.headers.clear();
        response.content.clear();
        // The single retry, on a new connection; connectExchange now finds the installed
        // authentication and adds the header.
        connection = connectExchange(connect, response);
        if (!connection) return nullptr;
    }
    if (response.status != 200) {
        BIO_free_all(connection);
        if (response.status == 407 && response.content.empty())
            response.content = "Proxy authentication failed\n";
        return nullptr;
    }
    // The proxy's headers and body must not mix with the target's answer, which is read into the
    // same response.
    response.headers.clear();
    response.content.clear();
    if (request.scheme == "https") return tunnelTLS(*this, connection, request.host, response);
    return connection;
}

// -------------------------------------------------------------- SOCKS5Opener

SOCKS5Opener::SOCKS5Opener(const HTTPClient& client, const std::string& host,
                           const std::string& port, const std::string& user,
                           const std::string& password)
    : HTTPOpener(client), host(host), port(port), user(user), password(password) {}

std::string SOCKS5Opener::describe() {
    return describeProxy("socks5://", host, port, user, password);
}

// Runs the SOCKS5 dialogue: the greeting with the methods offered, a login if the proxy picks it,
// the connect request, and the reply with the bound address. Port and lengths are checked before
// anything is dialled, so bad input costs no connection.
BIO* SOCKS5Opener::open(const HTTPRequest& request, HTTPResponse& response) {
    if (request.noProxy || bypassProxy(request.host)) return HTTPOpener::open(request, response);
    int number = 0;
    if (!targetPort(request, response, number)) return nullptr;
    // The protocol counts names in one byte.
    if (user.size() > 255 || password.size() > 255) {
        failConnection(response, "SOCKS5 user name or password longer than 255 bytes\n");
        return nullptr;
    }
    if (request.host.size() > 255) {
        failConnection(response, "Host name longer than 255 bytes for SOCKS5: " + request.host + "\n");
        return nullptr;
    }
    const std::string& service = request.port.empty() ? request.scheme : request.port;
    if (BIO* reused = takeIdle(idleKey(request, service))) return reused;

    BIO* socket = connectTCP(host.c_str(), port.c_str(), response, connectTimeoutMs, ioTimeoutMs);
    if (!socket) {
        failConnection(response, "Failed to reach proxy " + describe() + ": " +
                                     (response.content.empty() ? std::string("no connection\n") : response.content));
        return nullptr;
    }
    // pushBuffer frees the socket itself when it fails.
    BIO* connection = pushBuffer(socket);
    if (!connection) return nullptr;

    // fail and lost both free the chain, so connection must not be used after either. fail reports
    // a protocol error; lost covers broken I/O and keeps a status that is already set.
    auto fail = [&](const std::string& text) -> BIO* {
        failConnection(response, text);
        BIO_free_all(connection);
        return nullptr;
    };
    auto lost = [&]() -> BIO* {
        if (response.status == 0) failConnection(response, "Connection to SOCKS5 proxy " + describe() + " lost\n");
        BIO_free_all(connection);
        return nullptr;
    };
    auto send = [&](const std::string& bytes) {
        // The bytes sit in the buffer layer until flushed; without the flush, recv would wait for
        // an answer to a message that was never sent.
        return BIO_write(connection, bytes.data(), (int)bytes.size()) == (int)bytes.size() &&
               BIO_flush(connection) > 0;
    };
    auto recv = [&](unsigned char* out, int n) {
        int at = 0;
        while (at < n) {
            // A read may deliver fewer bytes than asked for, so it repeats until n have arrived.
            int got = BIO_read(connection, out + at, n - at);
            if (got <= 0) return false;
            at += got;
        }
        return true;
    };
    auto byteText = [](const char* fmt, int b) {
        char text[64];
        ::snprintf(text, sizeof text, fmt, b);
        return std::string(text);
    };

    // The longest read is a name reply: one length byte, up to 255 bytes of name and 2 of port,
    // 258 in all.
    unsigned char reply[262];
    // The lengths are explicit because the messages contain zero bytes, at which a plain literal
    // would end. Login (method 2) is offered beside no authentication (method 0) only when a user
    // is set.
    std::string greeting = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
    if (!send(greeting) || !recv(reply, 2)) return lost();
    if (reply[0] != 5) return fail(byteText("Unknown SOCKS version %d\n", reply[0]));
    if (reply[1] == 2) {
        std::string login(1, '\x01');
        // Both lengths fit one byte because they were checked against 255 above.
        login += (char)user.size();
        login += user;
        login += (char)password.size();
        login += password;
        if (!send(login) || !recv(reply, 2)) return lost();
        if (reply[0] != 1) return fail(byteText("Unknown basic auth version %d\n", reply[0]));
        if (reply[1] != 0) return fail("Basic auth failed\n");
    } else if (reply[1] != 0) {
        return fail("Auth methods not supported\n");
    }

    std::string req("\x05\x01\x00", 3);
    unsigned char addr[16];
    // Literal addresses travel in binary as type 1 or 4. Any other host goes as a name (type 3),
    // which leaves its resolution to the proxy.
    if (::inet_pton(AF_INET, request.host.c_str(), addr) == 1) {
        req += '\x01';
        req.append((const char*)addr, 4);
    } else if (::inet_pton(AF_INET6, request.host.c_str(), addr) == 1) {
        req += '\x04';
        req.append((const char*)addr, 16);
    } else {
        req += '\x03';
        req += (char)request.host.size();
        req += request.host;
    }
    // The port goes high byte first: 443 becomes 1 and 187.
    req += (char)((number >> 8) & 0xff);
    req += (char)(number & 0xff);
    // Only the four fixed bytes are read here; the last one gives the address type, on which the
    // length of the rest depends.
    if (!send(req) || !recv(reply, 4)) return lost();
    static const char* const kReplies[] = {"Succeeded",
                                           "General SOCKS server failure",
                                           "Connection not allowed by ruleset",
                                           "Network unreachable",
                                           "Host unreachable",
                                           "Connection refused",
                                           "TTL expired",
                                           "Command not supported",
                                           "Address type not supported"};
    if (reply[0] != 5) return fail(byteText("Unknown SOCKS version %d\n", reply[0]));
    // The table covers codes 0 to 8; a higher code must not index it.
    if (reply[1] != 0)
        return fail(reply[1] <= 8 ? std::string(kReplies[reply[1]]) + "\n" : "SOCKS protocol error\n");
    if (reply[2] != 0) return fail("SOCKS protocol error\n");
    // The bound address is read and discarded, so that the next byte on the connection belongs to
    // the target. An IPv4 reply has 4 + 2 bytes left, an IPv6 reply 16 + 2.
    bool ok = true;
    if (reply[3] == 1) {
        ok = recv(reply, 6);
    } else if (reply[3] == 4) {
        ok = recv(reply, 18);
    } else if (reply[3] == 3) {
        // The length byte must arrive before it is used; && guarantees that order.
        ok = recv(reply, 1) && recv(reply + 1, reply[0] + 2);
    }
    if (!ok) return lost();
    if (request.scheme == "https") return tunnelTLS(*this, connection, request.host, response);
    return connection;
}

// ---------------------------------------------------------- proxy selection

HTTPOpener* makeProxyOpener(const HTTPClient& client, const std::string& text) {
    std::string scheme, host, port, user, password, path, query;
    parseURL(text, scheme, host, port, user, password, path, query);
    registerUrlSecrets(text);
    // A bare host:port is an HTTP proxy; without a port the scheme names it.
    if (scheme.empty()) scheme = "http";
    if (port.empty()) port = scheme;
    if (scheme == "http") return new HTTPProxyOpener(client, host, port, user, password);
    if (scheme == "socks" || scheme == "socks5")
        return new SOCKS5Opener(client, host, port, user, password);
    // Null makes loadFromEnv fall back to a direct opener.
    return nullptr;
}

void HTTPClient::loadFromEnv(HTTPClient& client) {
    auto seconds = [](Setting setting, int& ms) {
        const char* v = settingValue(setting);
        if (!v) return;
        double s = 0;
        // The upper bound keeps the milliseconds near 1e9 at most, inside int; 1.5 gives 1500.
        if (readFiniteDouble(v, &s, 0, 1e6) == NumberText::Ok && s < 1e6)
            ms = (int)(s * 1000 + 0.5);
        else
            warnSettingIgnored(setting, v, "a number of seconds from 0 to below 1000000");
    };
    // Time-outs and certificate file must be set before an opener is made, since its constructor
    // copies the time-outs and builds the TLS context from the client.
    seconds(Setting::QuorvaneHttpConnectTimeout, client.connectTimeoutMs);
    seconds(Setting::QuorvaneHttpTimeout, client.ioTimeoutMs);
    if (const char* ca = settingValue(Setting::QuorvaneCaFile)) client.caFile = ca;
    // The client owns its opener, and idle connections go with it, so no request may be running on
    // this client.
    delete client.opener;
    client.opener = nullptr;
    const char* proxy = settingValue(Setting::HttpProxy);
    if (!proxy) proxy = settingValue(Setting::HttpProxyUpper);
    if (proxy) client.opener = makeProxyOpener(client, proxy);
    if (!client.opener) client.opener = new HTTPOpener(client);
}
