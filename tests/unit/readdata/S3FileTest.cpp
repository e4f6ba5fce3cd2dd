// Objects of the S3-style and OSS-style stores read through the loopback
// fake store, which recomputes every signature: exact bytes of keys that
// need encoding, region redirects (and the ones refused), errors mapped to
// errno, throttling, security tokens, and secrets kept out of dumps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../support/ObjectStoreTestSupport.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OSSFile.h"
#include "readdata/io/S3File.h"

namespace {

using storetest::Store;

std::string bigData() {
    // 2097152 + 777 = 2097929 bytes, so reading in 1 MiB pieces would end on a short one. The
    // fixed seed gives the same bytes each run.
    std::string s(2 * 1048576 + 777, '\0');
    std::mt19937 rng(11);
    for (char& c : s) c = (char)(rng() & 0xff);
    return s;
}

// Loops until read() returns 0, as one call may deliver less than the buffer holds. An error
// replaces what was collected by a marker text, so the caller's comparison fails visibly.
std::string readAll(IOHandle* h) {
    std::string out;
    std::vector<char> buf(300000);
    for (;;) {
        ssize_t n = h->read(buf.data(), buf.size());
        if (n < 0) return "<read error>";
        if (n == 0) break;
        out.append(buf.data(), (size_t)n);
    }
    return out;
}

struct Fixture {
    // Declared first and so destroyed last, after env has been torn down.
    httptest::TempDir dir;
    storetest::EnvGuard env;
    std::string big = bigData();
    // Holds characters that a URL path must escape, and a literal "%41": decoding it would give
    // "A" and name another object.
    const std::string oddKey = "dir/my file (1)+[x]%41&=;.bin";
    Fixture() {
        env.isolate(dir.file("home"));
        storetest::makeStoreCertificates(dir);
        for (const char* b : {"bkt", "west", "obkt"}) {
            ::mkdir(dir.file("root").c_str(), 0700);
            ::mkdir(dir.file(std::string("root/") + b).c_str(), 0700);
            ::mkdir(dir.file(std::string("root/") + b + "/dir").c_str(), 0700);
            // An object is a plain file under root/<bucket>/<key>, so the key's "dir" has to exist
            // as a directory before this write.
            httptest::writeFile(dir.file(std::string("root/") + b + "/" + oddKey), big);
            httptest::writeFile(dir.file(std::string("root/") + b + "/small.txt"), "small object\n");
        }
        // The credentials the store checks against. They must agree with what awsProvider() and
        // ossProvider() supply, or signatures will not verify.
        keys(R"({"AKS3": {"secret": "S3SECRETKEY/+x", "token": null}, "AKOSS": {"secret": "OSSSECRET", "token": "OSSTOKEN"}})");
    }
    // Replaces the whole key file. A test may call it while the store runs, to make the store
    // disagree with a provider built earlier.
    void keys(const std::string& json) { httptest::writeFile(dir.file("keys.json"), json); }
    std::unique_ptr<AWSCredentialProvider> awsProvider(const std::string& token = "") {
        // The variables are set before the provider is constructed. Without a token argument the
        // session token variable is left alone.
        env.set("AWS_ACCESS_KEY_ID", "AKS3");
        env.set("AWS_SECRET_ACCESS_KEY", "S3SECRETKEY/+x");
        if (!token.empty()) env.set("AWS_SESSION_TOKEN", token);
        return std::unique_ptr<AWSCredentialProvider>(new AWSCredentialProvider(4, nullptr));
    }
    std::unique_ptr<AliyunCredentialProvider> ossProvider() {
        ::mkdir(dir.file("home").c_str(), 0700);
        ::mkdir(dir.file("home/.aliyun").c_str(), 0700);
        // The active profile is named by "current" and carries a temporary credential with its
        // token. Its region matches the one OSSFile's test gives the bucket.
        httptest::writeFile(dir.file("home/.aliyun/config.json"),
                            R"({"current": "p", "profiles": [{"name": "p", "mode": "StsToken", "access_key_id": "AKOSS",
                            "access_key_secret": "OSSSECRET", "sts_token": "OSSTOKEN", "region_id": "cn-beijing"}]})");
        return std::unique_ptr<AliyunCredentialProvider>(new AliyunCredentialProvider(6, nullptr));
    }
};

// Fails on a logged request whose verdict is anything but ok. A request without a verdict passes,
// so tests that need an exact number of verified requests count the ok verdicts as well.
void expectAllSigned(const Store& s) {
    auto reqs = s.requests();
    // An empty log would otherwise pass the loop without checking anything.
    ASSERT_FALSE(reqs.empty());
    for (const auto& r : reqs) {
        if (r.find("\"status\"") == std::string::npos) continue;  // the CONNECT lines
        EXPECT_EQ(r.find("\"verdict\": \"") != std::string::npos &&
                      r.find("\"verdict\": \"ok\"") == std::string::npos,
                  false)
            << r;
    }
}

TEST(S3File, ReadsAKeyThatNeedsEncodingWithVerifiedSignatures) {
    Fixture fx;
    Store store(fx.dir, "s3");
    auto client = storetest::storeClient(fx.dir, store);
    auto provider = fx.awsProvider();
    std::string url = "s3://bkt/" + fx.oddKey;
    S3File f(url.c_str(), "r", *client, provider.get());
    ASSERT_EQ(f.error(), 0);
    EXPECT_EQ(f.fileSize(), (off_t)fx.big.size());
    EXPECT_EQ(f.mtime(), 1700000000);
    EXPECT_EQ(f.request().host, "bkt.s3.us-east-1.objects.invalid");
    // The slashes stay, the space becomes %20 rather than a plus, and the percent sign of the
    // literal %41 becomes %25, giving %2541.
    EXPECT_EQ(f.request().path, "/dir/my%20file%20%281%29%2B%5Bx%5D%2541%26%3D%3B.bin");
    EXPECT_EQ(readAll(&f), fx.big);
    std::unique_ptr<IOHandle> d(f.dup());
    ASSERT_TRUE(d);
    // The 20 bytes from 1048570 straddle the 1 MiB mark at 1048576: 6 before it and 14 after.
    ASSERT_EQ(d->seek(1048570, 0), 1048570);
    char buf[20];
    ASSERT_EQ(d->read(buf, 20), 20);
    EXPECT_EQ(std::string(buf, 20), fx.big.substr(1048570, 20));
    // Still one after dup(), so the copy takes over what the first open learned and sends no HEAD
    // of its own.
    EXPECT_EQ(store.count("\"status\": 200"), 1u);  // the HEAD
    EXPECT_EQ(store.count("\"status\": 206"), 4u);  // three ranges, one after the seek
    // One HEAD and four ranged GETs, each signed, and each on a connection closed afterwards.
    EXPECT_EQ(store.count("\"verdict\": \"ok\""), 5u);
    EXPECT_EQ(store.count("\"Connection\": \"close\""), 5u);
    expectAllSigned(store);
}

TEST(S3File, FollowsTheBucketIntoItsRegionOnly) {
    Fixture fx;
    // The bucket lives in another region than the one first tried, so the store answers the first
    // request with a redirect.
    Store store(fx.dir, "s3", {"--region", "west=us-west-2"});
    auto client = storetest::storeClient(fx.dir, store);
    auto provider = fx.awsProvider();
    S3File f("s3://west/small.txt", "r", *client, provider.get());
    ASSERT_EQ(f.error(), 0);
    EXPECT_EQ(f.signer().region, "us-west-2");
    EXPECT_EQ(readAll(&f), "small object\n");
    std::unique_ptr<IOHandle> d(f.dup());
    EXPECT_EQ(readAll(d.get()), "small object\n");
    // One redirect for the whole exchange: the later GET and the copy go straight to the region
    // found by the first open.
    EXPECT_EQ(store.count("\"status\": 301"), 1u);
    EXPECT_EQ(store.count("west.s3.us-west-2.objects.invalid:443"), 3u);  // tunnels: HEAD, GET, GET of the copy
    expectAllSigned(store);

    // Redirects that would leave the service or break the host are refused.
    for (const char* url : {"s3://evilregion/small.txt", "s3://evilendpoint/small.txt"}) {
        // Empties the log so that the counts below belong to this URL alone.
        store.clearLog();
        testing::internal::CaptureStderr();
        S3File bad(url, "r", *client, provider.get());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(bad.error(), EIO) << url;
        // The refusal has to come before any connection: neither foreign host may appear in the
        // log, not even as a tunnel request.
        EXPECT_EQ(store.count("attacker.invalid:"), 0u) << url;
        EXPECT_EQ(store.count("evil.example"), 0u) << url;
    }
}

TEST(S3File, StatusesThrottlingAndBadUrls) {
    Fixture fx;
    Store store(fx.dir, "s3", {"--throttle", "2"});
    auto client = storetest::storeClient(fx.dir, store);
    auto provider = fx.awsProvider();
    {
        S3File f("s3://bkt/small.txt", "r", *client, provider.get());
        // The open survives the throttling because the request is repeated; the caller sees no
        // error.
        ASSERT_EQ(f.error(), 0);  // two 429 answers, then the object
        EXPECT_EQ(store.count("\"status\": 429"), 2u);
    }
    // Besides store answers, this covers URLs that do not name a plain object: no key, a port, a
    // query, or user data before the bucket. The last case asks for writing, which is refused as a
    // read-only file system.
    struct Case {
        const char* url;
        const char* mode;
        int err;
    } cases[] = {
        {"s3://bkt/missing", "r", ENOENT},   {"s3://bkt/forbidden-x", "r", EACCES}, {"s3://bkt", "r", ENOENT},
        {"s3://bkt/", "r", ENOENT},          {"s3://bkt:443/small.txt", "r", ENOENT},
        {"s3://bkt/small.txt?x=1", "r", ENOENT}, {"s3://u:p@bkt/small.txt", "r", EACCES},
        {"s3://bkt/small.txt", "w", EROFS},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        S3File f(c.url, c.mode, *client, provider.get());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.error(), c.err) << c.url;
    }
    // A wrong secret: refused by the store, reported as EACCES.
    fx.keys(R"({"AKS3": {"secret": "other", "token": null}})");
    // Turned on here so that the dump covers the refused request. The provider still signs with
    // the old secret while the store now expects another.
    fx.env.set("http_dump", "1");
    testing::internal::CaptureStderr();
    S3File f("s3://bkt/small.txt", "r", *client, provider.get());
    std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.error(), EACCES);
    // Three mismatches for one open: the refused request is tried three times before EACCES is
    // reported.
    EXPECT_EQ(store.count("\"verdict\": \"signature mismatch\""), 3u);
    // The masked header proves that the dump was written; without it the two absence checks below
    // would also pass on empty output.
    EXPECT_NE(dump.find("Authorization: ***"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("S3SECRETKEY"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Signature="), std::string::npos) << dump;
}

TEST(S3File, SessionTokenSentAndNeverShown) {
    Fixture fx;
    // The store must know the same token that the provider is given below.
    fx.keys(R"({"AKS3": {"secret": "S3SECRETKEY/+x", "token": "SESSIONTOKEN123"}})");
    Store store(fx.dir, "s3");
    auto client = storetest::storeClient(fx.dir, store);
    auto provider = fx.awsProvider("SESSIONTOKEN123");
    S3File f("s3://bkt/small.txt", "r", *client, provider.get());
    ASSERT_EQ(f.error(), 0);
    EXPECT_EQ(readAll(&f), "small object\n");
    expectAllSigned(store);
    fx.env.set("http_dump", "1");
    testing::internal::CaptureStderr();
    // A refused request, so the dump of a failing exchange is searched for the token too.
    S3File g("s3://bkt/forbidden-1", "r", *client, provider.get());
    std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.error(), EACCES);
    EXPECT_NE(dump.find("X-Amz-Security-Token: ***"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("SESSIONTOKEN123"), std::string::npos) << dump;
}

TEST(OSSFile, ReadsWithTheOssSignatureAndToken) {
    Fixture fx;
    Store store(fx.dir, "oss", {"--region", "obkt=cn-beijing"});
    auto client = storetest::storeClient(fx.dir, store);
    auto provider = fx.ossProvider();
    std::string url = "oss://obkt/" + fx.oddKey;
    OSSFile f(url.c_str(), "r", *client, provider.get());
    ASSERT_EQ(f.error(), 0);
    EXPECT_EQ(f.request().host, "obkt.oss-cn-beijing.objects.invalid");
    EXPECT_EQ(readAll(&f), fx.big);
    std::unique_ptr<IOHandle> d(f.dup());
    EXPECT_EQ(readAll(d.get()), fx.big);
    // One HEAD and three ranges for the first handle, then three ranges for the copy: 7 requests,
    // each with the token as well.
    EXPECT_EQ(store.count("\"verdict\": \"ok\""), 7u);
    EXPECT_EQ(store.count("\"X-OSS-Security-Token\": \"OSSTOKEN\""), 7u);
    expectAllSigned(store);
    fx.env.set("http_dump", "1");
    // Each open fails in a different way, and neither the token nor the secret may reach the dump
    // in any of them.
    for (const auto& c : {std::make_pair("oss://obkt/missing", ENOENT), std::make_pair("oss://obkt/forbidden", EACCES),
                          std::make_pair("oss://obkt", ENOENT)}) {
        testing::internal::CaptureStderr();
        OSSFile g(c.first, "r", *client, provider.get());
        std::string dump = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g.error(), c.second) << c.first;
        EXPECT_EQ(dump.find("OSSTOKEN"), std::string::npos) << dump;
        EXPECT_EQ(dump.find("OSSSECRET"), std::string::npos) << dump;
    }
}

// Without any credential the factory fails the open with the provider's
// message instead of throwing.
TEST(ObjectStoreFactory, ReportsAMissingCredential) {
    httptest::TempDir dir;
    storetest::EnvGuard env;
    // The home directory named here is not created, so no profile file can be found in it.
    env.isolate(dir.file("nohome"));
    struct Case {
        const char* url;
        const char* text;
    } cases[] = {{"s3://bkt/key", "No aws credential configured"}, {"oss://bkt/key", "No aliyun credential configured"}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // Cleared first, so that a value left by an earlier call cannot pass for the errno of this
        // open.
        errno = 0;
        std::unique_ptr<IOHandle> h = openIOHandle(c.url, "r");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(errno, EACCES);
        EXPECT_NE(err.find(std::string("Failed to open ") + c.url + ": " + c.text), std::string::npos) << err;
    }
    // Upper-case schemes are local paths.
    EXPECT_EQ(openIOHandle("S3://bkt/key", "r"), nullptr);
    // ENOENT instead of the EACCES above shows that no credential was looked for: the text was
    // opened as a file path that does not exist.
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
