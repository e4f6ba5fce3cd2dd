/*
 * Signs requests with AWS Signature Version 4 and holds the digest, text and clock helpers this
 * needs, some of them used by the OSS-style signer too. awsSignV4 brings the headers, host, path
 * and query into their final form, digests a canonical text of them, and signs that digest with a
 * key derived from the secret, the day, the region and the service. AWSAuth::apply refreshes the
 * credential and signs. AWSAuth::redirect takes a new region or host from a response, which the
 * next signing then uses. The signature covers the text as sent, so a later change to a signed
 * part makes it invalid.
 */
#include "base/net/S3Signer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include <sys/time.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/net/S3Credentials.h"
#include "base/Settings.h"

// ------------------------------------------------------------ digest helpers

std::string hmacSha256(const std::string& key, const std::string& message) {
    // Returns the 32 raw bytes, since the result serves as the key of the next step when the
    // signing key is derived. They may contain zero bytes, hence the explicit length.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), (const unsigned char*)message.data(),
         message.size(), out, &n);
    return std::string((const char*)out, n);
}

namespace {
// Line ends go between lines, with none after the last: {"a", "", "b"} gives "a\n\nb". One more at
// the end would change the digest and with it the signature.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}
}  // namespace

std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines) {
    return hmacSha256(key, joinLines(lines));
}

std::string sha256Digest(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Raw bytes again; callers that need text pass them through hexLower.
    EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
    return std::string((const char*)out, n);
}

std::string sha256Lines(const std::vector<std::string>& lines) { return sha256Digest(joinLines(lines)); }

std::string hexLower(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Read as unsigned, so a byte past 127 still gives an index from 0 to 15: 0xAF becomes "af".
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

std::string toLowerText(const std::string& text) {
    std::string out(text);
    // The cast matters: tolower is undefined for a negative char.
    for (char& c : out) c = (char)::tolower((unsigned char)c);
    return out;
}

std::string toUpperText(const std::string& text) {
    std::string out(text);
    for (char& c : out) c = (char)::toupper((unsigned char)c);
    return out;
}

std::string trimBlanks(const std::string& text) {
    // Blanks and tabs only; line ends stay. Text of nothing but blanks gives an empty string.
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The length test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ------------------------------------------------------------ RFC 3986 text

namespace {
bool unreserved(unsigned char c) {
    // Spelled out as ASCII ranges, so the answer does not depend on the locale as isalnum's would.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}
void appendEscape(std::string& out, unsigned char c) {
    // Upper-case digits, unlike hexLower: the canonical form of an escape is "%2F", not "%2f".
    static const char kDigits[] = "0123456789ABCDEF";
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
}
}  // namespace

// For plain text: a '%' is escaped like other reserved bytes, so "%20" becomes "%2520". Text that
// may already hold escapes goes through uriNormalize.
std::string uriEncode(const std::string& text, bool keepSlash) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (unreserved(c) || (keepSlash && c == '/'))
            out += (char)c;
        else
            appendEscape(out, c);
    }
    return out;
}

// Brings plain, escaped or mixed text to one form: "a%7eb c%2f" becomes "a~b%20c%2F". A '%'
// without two hex digits after it becomes "%25". A second pass changes nothing, so a request can
// be signed again. An escaped slash stays escaped even with keepSlash.
std::string uriNormalize(const std::string& text, bool keepSlash) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
            // An escape stays an escape; one of an unreserved byte is
            // decoded, as the server's canonical form has it.
            unsigned char v = (unsigned char)(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            if (unreserved(v))
                out += (char)v;
            else
                appendEscape(out, v);
            // Skips the two digits; the loop itself steps past the '%'.
            i += 2;
        } else if (unreserved(c) || (keepSlash && c == '/')) {
            out += (char)c;
        } else {
            appendEscape(out, c);
        }
    }
    return out;
}


// ------------------------------------------------------------ settings

std::string s3DomainSuffix() {
    // Lower case and a leading dot, as endsWith compares exactly and the match has to begin at a
    // label.
    std::string s = toLowerText(settingText(Setting::QuorvaneS3DomainSuffix));
    if (s[0] != '.') s = "." + s;
    return s;
}

bool hostUnderSuffix(const std::string& host, const std::string& suffix) {
    // Something must stand before the suffix. The character test then refuses text that would be
    // more than a host name, such as one with '/', '@' or ':'.
    if (host.size() <= suffix.size()) return false;
    std::string lower = toLowerText(host);
    if (!endsWith(lower, suffix)) return false;
    for (unsigned char c : lower)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return true;
}

bool validRegion(const std::string& region) {
    // No dot is accepted, so a region can fill just one label of a host name.
    if (region.empty()) return false;
    for (unsigned char c : region)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

namespace {
time_t systemClock() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}
// Null stands for the system clock. Atomic, so it can be set while other threads ask for the time.
std::atomic<CloudClock> gClock{nullptr};
}  // namespace

void setCloudClock(CloudClock clock) { gClock.store(clock); }

time_t cloudNow() {
    // Loaded once, so the pointer tested is the pointer called.
    CloudClock c = gClock.load();
    return c ? c() : systemClock();
}

// ------------------------------------------------------------ signing

namespace {

// The path as sent and as signed: RFC 3986 escapes, never twice.
std::string canonicalPath(const std::string& path) {
    if (path.empty()) return "/";
    return uriNormalize(path, true);
}

// Every item's key and value encoded; the wire keeps the order, the signed
// form is sorted.
void canonicalQuery(const std::string& query, std::string& wire, std::string& signedForm) {
    // "b=2&a&&c=x y" gives the wire "b=2&a&c=x%20y" and the signed form "a=&b=2&c=x%20y": empty
    // items are dropped, and a key without '=' is signed with an empty value.
    wire.clear();
    signedForm.clear();
    if (query.empty()) return;
    std::vector<std::pair<std::string, std::string>> items;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        std::string item = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = uriNormalize(item.substr(0, eq), false);
        bool hasValue = eq != std::string::npos;
        std::string value = hasValue ? uriNormalize(item.substr(eq + 1), false) : std::string();
        if (!wire.empty()) wire += '&';
        wire += key;
        if (hasValue) wire += "=" + value;
        items.emplace_back(key, value);
    }
    // Sorted after encoding, by key and then by value. Repeated keys are all kept.
    std::sort(items.begin(), items.end());
    for (const auto& kv : items) {
        if (!signedForm.empty()) signedForm += '&';
        signedForm += kv.first + "=" + kv.second;
    }
}

std::string timestamp(time_t now) {
    struct tm tm;
    ::gmtime_r(&now, &tm);
    // Sixteen characters in UTC: time 0 gives "19700101T000000Z". The first eight are the day used
    // in the scope.
    char text[32];
    ::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

}  // namespace

void awsSignV4(HTTPRequest& request, const std::string& service, const std::string& region,
               const AWSCredentialProvider& credential) {
    awsSignV4(request, service, region, credential.credential(), cloudNow());
}

void awsSignV4(HTTPRequest& request, const std::string& service, const std::string& region,
               const AWSCredential& credential, time_t now) {
    const std::string stamp = timestamp(now);
    // Cut from the stamp and not asked of the clock again, so the two agree even around midnight.
    const std::string date = stamp.substr(0, 8);
    const std::string payloadHash = hexLower(sha256Digest(request.body));

    // Set before the headers are gathered below, because all "x-amz-" headers are signed.
    request.headers["X-Amz-Date"] = stamp;
    request.headers["X-Amz-Content-SHA256"] = payloadHash;
    // A token left from an earlier signing must not outlive the credential
    // it belonged to.
    if (!credential.sessionToken.empty())
        request.headers["X-Amz-Security-Token"] = credential.sessionToken;
    else
        request.headers.erase("X-Amz-Security-Token");
    request.method = toUpperText(request.method);

    // "photos" with service "s3", region "us-east-1" and suffix ".amazonaws.com" becomes
    // "photos.s3.us-east-1.amazonaws.com". A host already under the suffix stays as it is.
    const std::string suffix = s3DomainSuffix();
    if (!endsWith(toLowerText(request.host), suffix))
        request.host += "." + service + "." + region + suffix;
    request.headers["Host"] = request.host;

    request.path = canonicalPath(request.path);
    std::string signedQuery, wireQuery;
    canonicalQuery(request.query, wireQuery, signedQuery);
    // The request takes the wire form, in the caller's order; the sorted form serves the signature
    // alone.
    request.query.swap(wireQuery);

    // The map gives lower-case names in sorted order, as the signature needs them. An
    // "Authorization" header from an earlier signing is not among them.
    std::map<std::string, std::string> canonical;
    for (const auto& h : request.headers) {
        std::string name = toLowerText(h.first);
        if (name == "host" || name == "content-type" || name.compare(0, 6, "x-amz-") == 0)
            canonical[name] = trimBlanks(h.second);
    }
    std::vector<std::string> lines;
    // Six lines besides the headers: method, path, query, the blank one, the header names and the
    // body's digest.
    lines.reserve(canonical.size() + 6);
    lines.push_back(request.method);
    lines.push_back(request.path);
    lines.push_back(signedQuery);
    std::string signedHeaders;
    for (const auto& c : canonical) {
        lines.push_back(c.first + ":" + c.second);
        if (!signedHeaders.empty()) signedHeaders += ';';
        signedHeaders += c.first;
    }
    // The blank line closes the block of headers.
    lines.push_back(std::string());
    lines.push_back(signedHeaders);
    lines.push_back(payloadHash);

    const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
    std::vector<std::string> toSign = {"AWS4-HMAC-SHA256", stamp, scope, hexLower(sha256Lines(lines))};
    // Each digest is the key of the next step, in the order day, region, service, "aws4_request".
    // The result fits just this scope, and another order gives another signature.
    std::string key = "AWS4" + credential.secretAccessKey;
    for (const std::string* part : {&date, &region, &service}) key = hmacSha256(key, *part);
    key = hmacSha256(key, "aws4_request");
    const std::string signature = hexLower(hmacSha256Lines(key, toSign));
    request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + credential.accessKeyId + "/" +
                                       scope + ", SignedHeaders=" + signedHeaders +
                                       ", Signature=" + signature;
}

// Defined here, where the provider's type is complete.
AWSAuth::~AWSAuth() = default;

void AWSAuth::apply(HTTPRequest& request) {
    provider->refresh();
    // A region of its own, such as one learned in redirect(), beats the provider's region.
    awsSignV4(request, service, region.empty() ? provider->region : region, *provider);
}

bool AWSAuth::redirect(HTTPRequest& request, const HTTPResponse& response) {
    const std::string suffix = s3DomainSuffix();
    // True once the region or host differs from what was tried. Without a location this is the
    // answer, so a response that brings nothing new is not followed.
    bool moved = false;
    auto r = response.headers.find("x-amz-bucket-region");
    // Only a well-formed region may become part of a host name.
    if (r != response.headers.end() && validRegion(r->second)) {
        // Cuts the host back to the bucket, "photos.s3.us-east-1.amazonaws.com" to "photos", so
        // that the next signing appends the new region.
        size_t cut = request.host.find("." + service + ".");
        if (cut != std::string::npos) request.host.resize(cut);
        moved = region != r->second || cut != std::string::npos;
        region = r->second;
    }
    const std::string& body = response.content;
    // Found by plain text search, without an XML parser; 10 is the length of "<Endpoint>".
    size_t open = body.find("<Endpoint>");
    if (open != std::string::npos) {
        size_t close = body.find("</Endpoint>", open);
        if (close != std::string::npos) {
            std::string host = body.substr(open + 10, close - open - 10);
            // Never to a host outside the service: the request carries our
            // signature.
            if (hostUnderSuffix(host, suffix)) {
                moved = moved || host != request.host;
                request.host = host;
            }
        }
    }
    auto loc = response.headers.find("location");
    if (loc == response.headers.end() || loc->second.empty()) return moved;
    // A location outside the service ends the matter, whatever the region header or the body said.
    if (!redirectTargetAllowed(loc->second, suffix)) return false;
    return HTTPAuth::redirect(request, response);
}
