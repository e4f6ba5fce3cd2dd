/*
 * Signs a request in place for the object store. ossSign first brings the headers, host and path
 * into the form that is sent, then builds the text to sign from them and from the query, and adds
 * the "Authorization" header last. AliyunAuth::apply refreshes the provider's credential before it
 * signs, and AliyunAuth::redirect checks a new location against the same domain suffix that
 * ossSign appends to hosts. A request may be signed again: what an earlier signing left is
 * overwritten, erased or already in its final form.
 */
#include "base/net/OSSSigner.h"

#include <cstdlib>
#include <map>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/Base64.h"
#include "base/net/OSSCredentials.h"
#include "base/net/S3Signer.h"
#include "base/StringUtil.h"
#include "base/Settings.h"

// The raw digest bytes are encoded, not their hex text; n holds their number.
std::string base64HmacSha1(const std::string& key, const std::string& message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), (int)key.size(), (const unsigned char*)message.data(), message.size(),
         out, &n);
    return base64Encode(out, (int)n, true);
}

std::string base64Md5(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
    return base64Encode(out, (int)n, true);
}

std::string ossDomainSuffix() {
    // Lower case because hosts are lowered before they are compared with it. The leading dot makes
    // the match end at a label: "myaliyuncs.com" is not under ".aliyuncs.com".
    std::string s = toLowerText(settingText(Setting::QuorvaneOssDomainSuffix));
    if (s[0] != '.') s = "." + s;
    return s;
}

namespace {

// RFC 1123 date in English whatever the locale.
std::string httpDate(time_t now) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Months and weekdays count from 0 and years from 1900: time 0 gives "Thu, 01 Jan 1970
    // 00:00:00 GMT".
    struct tm tm;
    ::gmtime_r(&now, &tm);
    char text[64];
    ::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
               kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace

void ossSign(HTTPRequest& request, const std::string& service, const std::string& region,
             const AliyunCredentialProvider& credential) {
    ossSign(request, service, region, credential.credential(), cloudNow());
}

void ossSign(HTTPRequest& request, const std::string& service, const std::string& region,
             const AliyunCredential& credential, time_t now) {
    const std::string date = httpDate(now);
    request.headers["Date"] = date;
    // Both stay empty for a request without a body and are signed as empty lines, so the two
    // headers must not be sent either.
    std::string md5, type;
    if (request.body.empty()) {
        request.headers.erase("Content-MD5");
        request.headers.erase("Content-Type");
    } else {
        md5 = base64Md5(request.body);
        request.headers["Content-MD5"] = md5;
        // Adds an empty "Content-Type" when the caller set none, so the header and the signed line
        // agree.
        type = request.headers["Content-Type"];
    }
    if (!credential.securityToken.empty())
        request.headers["X-OSS-Security-Token"] = credential.securityToken;
    else
        request.headers.erase("X-OSS-Security-Token");
    request.method = toUpperText(request.method);

    // A bare host is the bucket: "photos" with service "oss" and region "cn-hangzhou" becomes
    // "photos.oss-cn-hangzhou.aliyuncs.com" under the default suffix. In a full host the bucket is
    // the first label.
    const std::string suffix = ossDomainSuffix();
    std::string bucket;
    if (!endsWith(toLowerText(request.host), suffix)) {
        bucket = request.host;
        request.host += "." + service + "-" + region + suffix;
    } else {
        bucket = request.host.substr(0, request.host.find('.'));
    }
    if (request.path.empty()) request.path = "/";
    // Sent RFC 3986-encoded; the server signs the object's name itself.
    request.path = uriNormalize(request.path, true);
    request.headers["Host"] = request.host;

    std::string toSign = request.method + "\n" + md5 + "\n" + type + "\n" + date + "\n";
    // The security token set above is among these headers, so it must be in place before this
    // loop.
    for (const auto& h : request.headers) {
        std::string name = toLowerText(h.first);
        if (name.compare(0, 6, "x-oss-") == 0) toSign += name + ":" + h.second + "\n";
    }
    // The wire has "/a%20b" where the signed text has "/a b".
    toSign += "/" + bucket + uriDecode(request.path);
    if (!request.query.empty()) {
        // The signed text takes the items in the map's order, unescaped, the first after '?' and
        // the others after '&'.
        std::map<std::string, std::string> items;
        splitKeyValuesByChar(request.query, items, '&', '=');
        std::string wire;
        char sep = '?';
        for (const auto& kv : items) {
            toSign += sep;
            toSign += uriDecode(kv.first) + "=" + uriDecode(kv.second);
            sep = '&';
        }
        // The wire keeps the given order and drops empty items: "b=2&&a" is sent as "b=2&a". An
        // item without '=' is sent without one.
        for (const std::string& item : splitByChar(request.query, '&')) {
            if (item.empty()) continue;
            size_t eq = item.find('=');
            if (!wire.empty()) wire += '&';
            wire += uriNormalize(item.substr(0, eq), false);
            if (eq != std::string::npos) wire += "=" + uriNormalize(item.substr(eq + 1), false);
        }
        request.query = wire;
    }
    request.headers["Authorization"] =
        "OSS " + credential.accessKeyId + ":" + base64HmacSha1(credential.accessKeySecret, toSign);
}

// Defined here, where the provider's type is complete; the header merely declares it.
AliyunAuth::~AliyunAuth() = default;

void AliyunAuth::apply(HTTPRequest& request) {
    // Refreshed first, so that the signature is made with the credential the refresh leaves in
    // place.
    provider->refresh();
    ossSign(request, service, provider->region, *provider);
}

// A refused location returns before the base class sees the request; a response without a location
// is left to the base class.
bool AliyunAuth::redirect(HTTPRequest& request, const HTTPResponse& response) {
    auto loc = response.headers.find("location");
    if (loc != response.headers.end() && !redirectTargetAllowed(loc->second, ossDomainSuffix()))
        return false;
    return HTTPAuth::redirect(request, response);
}
