// HTTP/1.1 requests and responses, URL splitting and the wire text of one
// exchange over a buffered OpenSSL BIO chain. Everything here is blocking;
// readers report failure by returning false and never throw.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <openssl/bio.h>

#include "base/StringUtil.h"  // maskURLPassword
#include "base/Url.h"         // parseURL

struct HTTPResponse;

struct HTTPRequest {
    std::string method = "GET";
    std::string scheme;    // "http" or "https"; empty when the text had no "://"
    std::string host;      // without port
    std::string port;      // number or service name; empty = service of scheme
    std::string user;      // from the URL's user information
    std::string password;  // from the URL's user information
    std::string path;      // from the first "/" after the host, without the query
    std::string query;     // after the first "?", without it
    int32_t version = 11;  // the request line always says HTTP/1.1
    int32_t noProxy = 0;   // non-zero: proxy openers connect directly
    int32_t close = 0;     // non-zero: "Connection: close", connection not kept
    std::map<std::string, std::string> headers;  // written in byte order of the names
    std::string body;
    int64_t maxBody = -1;  // the most body bytes a response may bring (-1: any)

    // Splits text into the URL fields and sets method to "GET".
    bool setURL(const std::string& text);
    // The URL fields as text (the password included).
    std::string url() const;
    // The URL with the password masked, for messages.
    std::string describeURL() const;
    // What to connect to: the port given, else the scheme's own (80 for
    // http, 443 for https, so a system without a services database, such as
    // a slim container, still connects), else the scheme as a service name.
    std::string service() const;
    // Prints the request and its response to standard error, credentials
    // and security tokens masked.
    void dump(const HTTPResponse& response) const;
};

struct HTTPResponse {
    int32_t version = 0;  // 11, 10 or 9; 0 until a status line was read
    int32_t status = 0;   // 0 = nothing known; 400 for the client's own failures
    std::string reason;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string content;  // body, or the explanation of the client's own failure
    std::string refusal;  // why the client refused the response (a body longer than asked, a redirect out of TLS)

    void clear() {
        status = 0;
        headers.clear();
        content.clear();
        refusal.clear();
    }
};

// A path or query as a request line may carry it: each byte that cannot
// stand in a request target (a blank, a control byte, a byte past ASCII, one
// of "#<>\^`{|}) as its %XX escape, the rest as given. A raw blank would
// split the request line, and a server's answer would echo the target.
std::string requestTargetText(const std::string& text);

// True for header names whose values are secrets (credentials, tokens,
// cookies); such values are never printed.
bool isSecretHeader(const std::string& name);

bool writeRequest(BIO* connection, const HTTPRequest& request);
bool readStatusLine(BIO* connection, HTTPResponse& response);
bool readHeaders(BIO* connection, std::map<std::string, std::string>& headers);
// A body longer than maxBody (-1: any length) is refused as it arrives, with
// why in response.refusal.
bool readBody(BIO* connection, HTTPResponse& response, int64_t maxBody = -1);
bool readFixedBody(BIO* connection, std::string& content, int32_t n);
// False when the stream ends before the last (zero-size) chunk and the blank
// line or trailers after it: a cut body is never taken for a whole one.
bool readChunkedBody(BIO* connection, std::string& content, int64_t maxBody = -1, std::string* problem = nullptr);

// Whether the connection of a finished exchange may be kept for the next
// request: HTTP/1.1, the request did not ask to close, and the response did
// not say "close".
bool connectionReusable(const HTTPRequest& request, const HTTPResponse& response);
