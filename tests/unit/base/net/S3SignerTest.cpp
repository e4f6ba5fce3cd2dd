// Signature Version 4 and the OSS-style signature: digests against their
// RFC vectors, signatures against the published S3 examples and against
// botocore's signer (run offline), canonical forms, token headers, and the
// limits on redirects.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "../../../support/ObjectStoreTestSupport.h"
#include "base/Base64.h"
#include "base/net/CloudAuth.h"
#include "base/JsonParse.h"
#include "base/net/OSSCredentials.h"
#include "base/net/OSSSigner.h"
#include "base/net/S3Credentials.h"
#include "base/net/S3Signer.h"

namespace {

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

std::string fromBase64(const std::string& text) {
    std::vector<uint8_t> out;
    int n = base64Decode(text, out);
    return n > 0 ? std::string(out.begin(), out.begin() + n) : std::string();
}

// RFC 4231 section 4 (test cases 1-4, 6, 7; case 5 is a truncated MAC).
TEST(CloudDigest, HmacSha256MatchesRfc4231) {
    std::string k131(131, '\xaa');
    struct Case {
        std::string key, data, mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {k131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {k131,
         "This is a test using a larger than block-size key and a larger than block-size data. The key "
         "needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexLower(hmacSha256(c.key, c.data)), c.mac) << c.data;
    EXPECT_EQ(hmacSha256Lines("Jefe", {"what do ya want ", "for nothing?"}),
              hmacSha256("Jefe", "what do ya want \nfor nothing?"));
    EXPECT_EQ(hexLower(sha256Digest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Lines({"a", "b", ""}), sha256Digest("a\nb\n"));
}

// RFC 2202 section 3 (test cases 1-4, 6, 7).
TEST(CloudDigest, HmacSha1MatchesRfc2202) {
    std::string k80(80, '\xaa');
    struct Case {
        std::string key, data, mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {k80, "Test Using Larger Than Block-Size Key - Hash Key First", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {k80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexLower(fromBase64(base64HmacSha1(c.key, c.data))), c.mac) << c.data;
}

// RFC 1321 appendix A.5.
TEST(CloudDigest, Md5MatchesRfc1321) {
    std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexLower(fromBase64(base64Md5(c.first))), c.second) << c.first;
}

TEST(CloudText, HelpersAndUriEncoding) {
    EXPECT_EQ(trimBlanks(" \t a b \t"), "a b");
    EXPECT_EQ(trimBlanks(" \t "), "");
    EXPECT_TRUE(endsWith("abc", "bc"));
    EXPECT_FALSE(endsWith("c", "bc"));
    EXPECT_EQ(toUpperText("get"), "GET");
    EXPECT_EQ(uriEncode("a b/c+d%41~_.-", true), "a%20b/c%2Bd%2541~_.-");
    EXPECT_EQ(uriEncode("a/b", false), "a%2Fb");
    EXPECT_EQ(uriNormalize("a b/%41%2f%zz", true), "a%20b/A%2F%25zz");
    EXPECT_EQ(uriDecode("a%20b%2Fc%zz"), "a b/c%zz");
    EXPECT_TRUE(validRegion("us-west-2"));
    for (const char* bad : {"", "US-WEST-2", "a.b", "a/b", "x y"}) EXPECT_FALSE(validRegion(bad)) << bad;
}

struct SignEnv {
    httptest::TempDir dir;
    storetest::EnvGuard env;
    SignEnv() { env.isolate(dir.file("")); }
};

// The published S3 examples (Signature Version 4, header-based, GET with
// sub-resources): example bucket, fixed time 20130524T000000Z.
TEST(S3Sign, MatchesThePublishedExamples) {
    SignEnv e;
    e.env.set("QUORVANE_S3_DOMAIN_SUFFIX", ".amazonaws.com");
    AWSCredential cred{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
    time_t t = 1369353600;  // 2013-05-24T00:00:00Z
    struct Case {
        const char* query;
        const char* signature;
    } cases[] = {
        {"lifecycle", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"max-keys=2&prefix=J", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        HTTPRequest r;
        r.method = "GET";
        r.host = "examplebucket.s3.amazonaws.com";
        r.path = "/";
        r.query = c.query;
        awsSignV4(r, "s3", "us-east-1", cred, t);
        EXPECT_EQ(r.host, "examplebucket.s3.amazonaws.com");
        EXPECT_EQ(r.headers["Authorization"],
                  std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                              "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=") +
                      c.signature);
    }
}

// botocore's S3 signer as the oracle: the same requests signed at the same
// time must carry the same Authorization, path and query.
TEST(S3Sign, AgreesWithBotocore) {
    SignEnv e;
    struct Case {
        std::string method, path, query, contentType, body, token;
    } cases[] = {
        {"GET", "/plain/key.bam", "", "", "", ""},
        {"get", "/dir/my file (1)+[x].bam", "", "", "", ""},
        {"HEAD", "/unicode/r\xc3\xa9sum\xc3\xa9 & co;=,!'*.txt", "", "", "", "FQoGZXIvYXdzE//token+/="},
        {"GET", "/", "list-type=2&prefix=a b/c&delimiter=/", "", "", ""},
        {"PUT", "/k", "uploads", "text/plain", "hello body", "tok"},
        {"GET", "/100%25 literal", "", "", "", ""},
    };
    nlohmann::json in = nlohmann::json::array();
    std::vector<HTTPRequest> signedReqs;
    time_t t = 1700000000;
    AWSCredential base{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    for (const auto& c : cases) {
        HTTPRequest r;
        r.method = c.method;
        r.host = "bucket-1";
        r.path = c.path;
        r.query = c.query;
        r.body = c.body;
        if (!c.contentType.empty()) r.headers["Content-Type"] = c.contentType;
        AWSCredential cred = base;
        cred.sessionToken = c.token;
        awsSignV4(r, "s3", "eu-central-1", cred, t);
        signedReqs.push_back(r);
        in.push_back({{"method", toUpperText(c.method)},
                      {"url", "https://" + r.host + r.path + (r.query.empty() ? "" : "?" + r.query)},
                      {"body", c.body},
                      {"contentType", c.contentType},
                      {"token", c.token}});
    }
    std::string inFile = e.dir.file("in.json"), outFile = e.dir.file("out.json"), script = e.dir.file("o.py");
    httptest::writeFile(inFile, in.dump());
    httptest::writeFile(script, R"PY(
import json, sys, datetime
import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
import types
fixed = datetime.datetime(2023, 11, 14, 22, 13, 20)
class FixedDateTime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return fixed
    @classmethod
    def now(cls, tz=None):
        return fixed if tz is None else fixed.replace(tzinfo=tz)
botocore.auth.datetime = types.SimpleNamespace(datetime=FixedDateTime, timezone=datetime.timezone,
                                               timedelta=datetime.timedelta)
if hasattr(botocore.auth, "get_current_datetime"):
    botocore.auth.get_current_datetime = lambda *a, **k: fixed
out = []
for c in json.load(open(sys.argv[1])):
    headers = {"Content-Type": c["contentType"]} if c["contentType"] else {}
    req = AWSRequest(method=c["method"], url=c["url"], data=c["body"].encode(), headers=headers)
    S3SigV4Auth(Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c["token"] or None),
                "s3", "eu-central-1").add_auth(req)
    out.append(req.headers["Authorization"])
json.dump(out, open(sys.argv[2], "w"))
)PY");
    int rc = httptest::runOffline([&] {
        return system(("/usr/bin/python3 " + script + " " + inFile + " " + outFile).c_str()) == 0 ? 0 : 1;
    });
    ASSERT_EQ(rc, 0) << "botocore oracle failed";
    nlohmann::json out = parseJson(httptest::readFile(outFile));
    ASSERT_EQ(out.size(), signedReqs.size());
    for (size_t i = 0; i < signedReqs.size(); ++i)
        EXPECT_EQ(signedReqs[i].headers["Authorization"], out[i].get<std::string>()) << cases[i].path;
    // The wire forms are RFC 3986-encoded, never twice.
    EXPECT_EQ(signedReqs[1].path, "/dir/my%20file%20%281%29%2B%5Bx%5D.bam");
    EXPECT_EQ(signedReqs[1].method, "GET");
    EXPECT_EQ(signedReqs[3].query, "list-type=2&prefix=a%20b%2Fc&delimiter=%2F");
    EXPECT_EQ(signedReqs[5].path, "/100%25%20literal");
    EXPECT_EQ(signedReqs[0].host, "bucket-1.s3.eu-central-1.objects.invalid");
}

TEST(S3Sign, CanonicalHeadersHostAndToken) {
    SignEnv e;
    AWSCredential cred{"AK", "SK", "token-1"};
    HTTPRequest r;
    r.method = "get";
    r.host = "b";
    r.path = "/k";
    r.headers["Content-Type"] = "  x/a\t";
    r.headers["content-type"] = "y/b";
    r.headers["Range"] = "bytes=0-1";
    awsSignV4(r, "s3", "us-west-2", cred, 1700000000);
    EXPECT_EQ(r.host, "b.s3.us-west-2.objects.invalid");
    EXPECT_EQ(r.headers["Host"], r.host);
    EXPECT_EQ(r.headers["X-Amz-Content-SHA256"], hexLower(sha256Digest("")));
    EXPECT_EQ(r.headers["X-Amz-Security-Token"], "token-1");
    EXPECT_EQ(r.headers["Content-Type"], "  x/a\t");  // sent unchanged
    const std::string& a = r.headers["Authorization"];
    EXPECT_NE(a.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
              std::string::npos)
        << a;
    // Signed again without a token: the stale token header goes.
    cred.sessionToken.clear();
    std::string host = r.host;
    awsSignV4(r, "s3", "us-west-2", cred, 1700000000);
    EXPECT_EQ(r.host, host);  // already under the suffix: unchanged
    EXPECT_EQ(r.headers.count("X-Amz-Security-Token"), 0u);
    EXPECT_NE(r.headers["Authorization"].find("x-amz-date, Signature="), std::string::npos);
}

struct ProviderEnv : SignEnv {
    std::unique_ptr<AWSCredentialProvider> provider;
    ProviderEnv() {
        env.set("AWS_ACCESS_KEY_ID", "AK");
        env.set("AWS_SECRET_ACCESS_KEY", "SK");
        provider.reset(new AWSCredentialProvider(4, nullptr));
    }
};

HTTPResponse redirectResponse(const std::map<std::string, std::string>& headers, const std::string& body = "") {
    HTTPResponse res;
    res.status = 301;
    res.headers = headers;
    res.content = body;
    return res;
}

TEST(S3Sign, RegionAndEndpointRedirectsStayInsideTheService) {
    ProviderEnv e;
    AWSAuth auth(e.provider.get(), "s3");
    HTTPRequest r;
    r.scheme = "https";
    r.host = "bkt";
    r.path = "/k";
    auth.apply(r);
    EXPECT_EQ(r.host, "bkt.s3.us-east-1.objects.invalid");
    // A region header moves the bucket and the scope.
    EXPECT_TRUE(auth.redirect(r, redirectResponse({{"x-amz-bucket-region", "us-west-2"}})));
    EXPECT_EQ(auth.region, "us-west-2");
    auth.apply(r);
    EXPECT_EQ(r.host, "bkt.s3.us-west-2.objects.invalid");
    EXPECT_NE(r.headers["Authorization"].find("/us-west-2/s3/aws4_request"), std::string::npos);
    // A second one replaces the first.
    EXPECT_TRUE(auth.redirect(r, redirectResponse({{"x-amz-bucket-region", "eu-central-1"}})));
    auth.apply(r);
    EXPECT_EQ(r.host, "bkt.s3.eu-central-1.objects.invalid");
    // A malformed region is not taken into a host name.
    EXPECT_FALSE(auth.redirect(r, redirectResponse({{"x-amz-bucket-region", "evil.example/x"}})));
    EXPECT_EQ(auth.region, "eu-central-1");
    EXPECT_EQ(r.host, "bkt.s3.eu-central-1.objects.invalid");
    // An endpoint outside the suffix, or a location there or over http, is refused.
    EXPECT_FALSE(auth.redirect(r, redirectResponse({}, "<Endpoint>attacker.invalid</Endpoint>")));
    EXPECT_EQ(r.host, "bkt.s3.eu-central-1.objects.invalid");
    EXPECT_FALSE(auth.redirect(r, redirectResponse({{"location", "https://attacker.invalid/k"}})));
    EXPECT_FALSE(auth.redirect(r, redirectResponse({{"location", "http://bkt.s3.us-east-1.objects.invalid/k"}})));
    EXPECT_EQ(r.host, "bkt.s3.eu-central-1.objects.invalid");
    // Inside the service they are followed.
    EXPECT_TRUE(auth.redirect(r, redirectResponse({}, "<Endpoint>bkt.s3.us-west-2.objects.invalid</Endpoint>")));
    EXPECT_EQ(r.host, "bkt.s3.us-west-2.objects.invalid");
    EXPECT_TRUE(auth.redirect(r, redirectResponse({{"location", "https://bkt.s3.us-east-1.objects.invalid/k2"}})));
    EXPECT_EQ(r.host, "bkt.s3.us-east-1.objects.invalid");
    EXPECT_EQ(r.path, "/k2");
    // Nothing to follow: unchanged.
    EXPECT_FALSE(auth.redirect(r, redirectResponse({})));
    EXPECT_EQ(r.host, "bkt.s3.us-east-1.objects.invalid");
}

// The OSS string to sign, rebuilt here from its definition.
TEST(OSSSign, StringToSignAndHeaders) {
    SignEnv e;
    AliyunCredential cred{"OSSID", "OSSSECRET", ""};
    time_t t = 1704164645;  // Tue, 02 Jan 2024 03:04:05 GMT
    HTTPRequest r;
    r.method = "get";
    r.host = "bkt";
    r.path = "/dir/a b+c.bam";
    r.query = "b=2&a=1&acl";
    r.headers["Content-Type"] = "x";
    r.headers["Content-MD5"] = "stale";
    r.headers["X-OSS-Security-Token"] = "stale";
    r.headers["x-oss-meta-z"] = " blank ";
    ossSign(r, "oss", "cn-beijing", cred, t);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.host, "bkt.oss-cn-beijing.objects.invalid");
    EXPECT_EQ(r.headers["Date"], "Tue, 02 Jan 2024 03:04:05 GMT");
    EXPECT_EQ(r.headers.count("Content-Type"), 0u);
    EXPECT_EQ(r.headers.count("Content-MD5"), 0u);
    EXPECT_EQ(r.headers.count("X-OSS-Security-Token"), 0u);
    EXPECT_EQ(r.path, "/dir/a%20b%2Bc.bam");
    std::string toSign = "GET\n\n\nTue, 02 Jan 2024 03:04:05 GMT\nx-oss-meta-z: blank \n/bkt/dir/a b+c.bam?a=1&acl=&b=2";
    EXPECT_EQ(r.headers["Authorization"], "OSS OSSID:" + base64HmacSha1("OSSSECRET", toSign));

    // With a body and a token; a host under the suffix keeps its bucket.
    HTTPRequest p;
    p.method = "PUT";
    p.host = "bkt.oss-cn-beijing.objects.invalid";
    p.body = "data";
    cred.securityToken = "TOK";
    ossSign(p, "oss", "cn-hangzhou", cred, t);
    EXPECT_EQ(p.host, "bkt.oss-cn-beijing.objects.invalid");
    EXPECT_EQ(p.path, "/");
    EXPECT_EQ(p.headers["Content-Type"], "");
    EXPECT_EQ(p.headers["Content-MD5"], base64Md5("data"));
    toSign = "PUT\n" + base64Md5("data") + "\n\nTue, 02 Jan 2024 03:04:05 GMT\nx-oss-security-token:TOK\n/bkt/";
    EXPECT_EQ(p.headers["Authorization"], "OSS OSSID:" + base64HmacSha1("OSSSECRET", toSign));
}

// A home with an OSS profile of a fixed key.
void writeAliyunProfile(SignEnv& e) {
    ::mkdir(e.dir.file("home").c_str(), 0700);
    ::mkdir(e.dir.file("home/.aliyun").c_str(), 0700);
    e.env.set("HOME", e.dir.file("home"));
    httptest::writeFile(e.dir.file("home/.aliyun/config.json"),
                        R"({"current": "p", "profiles": [{"name": "p", "mode": "AK", "access_key_id": "A",
                        "access_key_secret": "B"}]})");
}

TEST(OSSSign, RedirectsStayInsideTheService) {
    SignEnv e;
    writeAliyunProfile(e);
    AliyunCredentialProvider provider(6, nullptr);
    AliyunAuth auth(&provider, "oss");
    HTTPRequest r;
    r.scheme = "https";
    r.host = "bkt";
    r.path = "/k";
    auth.apply(r);
    EXPECT_EQ(r.host, "bkt.oss-cn-hangzhou.objects.invalid");
    EXPECT_FALSE(auth.redirect(r, redirectResponse({{"location", "https://attacker.invalid/k"}})));
    EXPECT_FALSE(auth.redirect(r, redirectResponse({{"location", "http://bkt.oss-cn-beijing.objects.invalid/k"}})));
    EXPECT_EQ(r.host, "bkt.oss-cn-hangzhou.objects.invalid");
    EXPECT_TRUE(auth.redirect(r, redirectResponse({{"location", "https://bkt.oss-cn-beijing.objects.invalid/k2"}})));
    EXPECT_EQ(r.host, "bkt.oss-cn-beijing.objects.invalid");
    EXPECT_EQ(r.path, "/k2");
}

// The one rule for where a signed request may go, and each store's signer
// following exactly the locations it allows.
TEST(CloudAuth, RedirectTargets) {
    ProviderEnv e;
    writeAliyunProfile(e);
    AliyunCredentialProvider ali(6, nullptr);
    struct Case {
        const char* location;
        bool allowed;
    } cases[] = {
        {"/k2", true},
        {"k2?part=1", true},
        {"https://bkt.s3.us-east-1.objects.invalid/k", true},
        {"https://BKT.oss-cn-beijing.Objects.Invalid/k", true},
        {"http://bkt.s3.us-east-1.objects.invalid/k", false},
        {"ftp://bkt.s3.us-east-1.objects.invalid/k", false},
        {"https://attacker.invalid/k", false},
        {"https://objects.invalid/k", false},
        {"https://bkt.objects.invalid.attacker.invalid/k", false},
        {"https://bkt_1.objects.invalid/k", false},
        {"https://user@bkt.s3.us-east-1.objects.invalid/k", false},
        {"https://user:pw@bkt.s3.us-east-1.objects.invalid/k", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.allowed, redirectTargetAllowed(c.location, storetest::kSuffix)) << c.location;
        AWSAuth s3(e.provider.get(), "s3");
        AliyunAuth oss(&ali, "oss");
        for (HTTPAuth* auth : {static_cast<HTTPAuth*>(&s3), static_cast<HTTPAuth*>(&oss)}) {
            HTTPRequest r;
            r.scheme = "https";
            r.host = "bkt.s3.us-east-1.objects.invalid";
            r.path = "/k";
            EXPECT_EQ(c.allowed, auth->redirect(r, redirectResponse({{"location", c.location}}))) << c.location;
            if (!c.allowed) {
                EXPECT_EQ("/k", r.path) << c.location;
            }
        }
    }
}

}  // namespace
