// Credential lookup of both object stores: INI and JSON files, the chain of
// sources and its error messages, the loopback metadata service (token,
// role list, role credential with expiry), refresh windows crossed with an
// injected clock, and consistent credentials under concurrent refreshes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <utime.h>

#include "../../../support/ObjectStoreTestSupport.h"
#include "base/net/CloudCredentials.h"
#include "base/Exception.h"
#include "base/net/OSSCredentials.h"
#include "base/net/S3Credentials.h"

namespace {

// The clock value is atomic because the concurrent refresh test advances it on one thread while
// reader threads may fetch it through fakeNow at the same moment. It sits at namespace scope so
// that fakeNow, which takes no arguments, can reach it.
std::atomic<time_t> gNow{0};
time_t fakeNow() { return gNow.load(); }

// Gives a test a private home directory, a guarded environment and a clock that it can move.
// Members are destroyed in reverse order, so the destructor body detaches the clock first, then
// env goes, and the directory that its variables point into goes last.
struct Env {
    httptest::TempDir dir;
    storetest::EnvGuard env;
    Env() {
        env.isolate(dir.file("home"));
        ::mkdir(dir.file("home").c_str(), 0700);
        ::mkdir(dir.file("home/.aws").c_str(), 0700);
        ::mkdir(dir.file("home/.aliyun").c_str(), 0700);
        // Starting from the real time keeps the modification times of files written during the
        // test close to gNow. Tests that need a fixed date overwrite the value afterwards.
        gNow = ::time(nullptr);
        setCloudClock(fakeNow);
    }
    ~Env() { setCloudClock(nullptr); }
    std::string home(const std::string& rel) const { return dir.file("home/" + rel); }
    // Gives a file a modification time (seconds since 1970).
    void touch(const std::string& path, time_t t) const {
        // The first field is the access time and the second the modification time. Both have whole
        // seconds, so steps of one second are the smallest that a test can rely on.
        struct utimbuf u{t, t};
        ::utime(path.c_str(), &u);
    }
};

// Turns an expected exception into a string, so that a test can compare the exact message. If
// nothing is thrown, the marker text is returned and the comparison fails with a readable
// difference. Exceptions not derived from std::exception pass through to the test framework.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(IniSection, ParsesSectionsContinuationsAndSeparators) {
    Env e;
    std::string f = e.dir.file("a.ini");
    httptest::writeFile(f,
                        "stray = before any section\n"
                        "[other]\n"
                        "no separator here\n"
                        "[ wanted ]\n"
                        "key1 = v=1:x\n"
                        "key2: v2\n"
                        "  # an indented comment\n"
                        "multi =\n"
                        "    line one\n"
                        "\tline two\n"
                        "; comment\n"
                        "[]\n"
                        "ignored = 1\n"
                        "[wanted]\n"
                        "key2 = replaced\n");
    std::map<std::string, std::string> v;
    ASSERT_EQ(loadIniSection(f, "wanted", v, nullptr), 0);
    // The first separator splits a line, so key1 keeps the later '=' and ':' in its value. An
    // empty value followed by indented lines becomes "\nline one\nline two", with the indentation
    // removed. The indented comment is not taken as a continuation of key2, the empty section name
    // ends the wanted section, and the second [wanted] block is merged in with its later key2
    // winning.
    std::map<std::string, std::string> want = {
        {"key1", "v=1:x"}, {"key2", "replaced"}, {"multi", "\nline one\nline two"}};
    EXPECT_EQ(v, want);
    // A bad line inside the wanted section fails the whole file.
    std::map<std::string, std::string> w;
    EXPECT_EQ(loadIniSection(f, "other", w, nullptr), -1);
    EXPECT_EQ(loadIniSection(e.dir.file("missing.ini"), "wanted", w, nullptr), -1);
    // Change tracking: unchanged while fresh or not newer.
    time_t stamp = 0;
    // With gNow fixed, the four loads go as follows. Stamp 0 is old and the file is newer, so it
    // is read and the stamp becomes gNow - 1000. The second load finds the same file time and
    // returns 1. After the touch to gNow - 100 the file is newer than the stamp and is read again.
    // The last load returns 1 because the stamp is only 100 seconds old.
    e.touch(f, gNow - 1000);
    std::map<std::string, std::string> x;
    EXPECT_EQ(loadIniSection(f, "wanted", x, &stamp), 0);
    EXPECT_EQ(stamp, gNow - 1000);
    EXPECT_EQ(loadIniSection(f, "wanted", x, &stamp), 1);
    e.touch(f, gNow - 100);
    EXPECT_EQ(loadIniSection(f, "wanted", x, &stamp), 0);
    EXPECT_EQ(loadIniSection(f, "wanted", x, &stamp), 1);  // stamp within 300 s of now
}

TEST(AwsProvider, ChainOfFilesAndEnvironmentWithItsErrors) {
    Env e;
    // The two files overlap on purpose. Both have keys for the default profile, so the expected
    // FILEID shows that the credentials file wins, while the region exists in the config file
    // alone. The dev profile is called [profile dev] here but plain [dev] in the credentials file.
    httptest::writeFile(e.home(".aws/config"),
                        "[default]\nregion = eu-central-1\naws_access_key_id = CFGID\naws_secret_access_key = CFGSK\n"
                        "[profile dev]\nregion = us-west-2\n");
    httptest::writeFile(e.home(".aws/credentials"),
                        "[default]\naws_access_key_id = FILEID\naws_secret_access_key = FILESK\n"
                        "[dev]\naws_access_key_id = DEVID\naws_secret_access_key = DEVSK\naws_session_token = DEVTOK\n"
                        "[half]\naws_access_key_id = HALF\n");
    {
        AWSCredentialProvider p(6, nullptr);
        EXPECT_EQ(p.accessKeyId, "FILEID");
        EXPECT_EQ(p.secretAccessKey, "FILESK");
        EXPECT_EQ(p.region, "eu-central-1");
        EXPECT_EQ(p.source, e.home(".aws/credentials"));
        EXPECT_EQ(p.configSection, "default");
    }
    e.env.set("AWS_PROFILE", "dev");
    {
        // The keys come from [dev] and the region from [profile dev], so one profile name has to
        // be looked up under a different section name in each file.
        AWSCredentialProvider p(6, nullptr);
        EXPECT_EQ(p.configSection, "profile dev");
        EXPECT_EQ(p.accessKeyId, "DEVID");
        EXPECT_EQ(p.sessionToken, "DEVTOK");
        EXPECT_EQ(p.region, "us-west-2");
        e.env.set("AWS_DEFAULT_REGION", "ap-south-1");
        // The region variable takes precedence over the us-west-2 of the selected profile. It is
        // unset right after, so that the error cases below start from the same state as before.
        EXPECT_EQ(AWSCredentialProvider(6, nullptr).region, "ap-south-1");
        e.env.unset("AWS_DEFAULT_REGION");
    }
    // The explicit profile argument overrides AWS_PROFILE, which is still set to the complete
    // profile dev. An id without its secret does not count as a credential, and the keys of the
    // default profile are not used in its place.
    EXPECT_EQ(errorOf([] { AWSCredentialProvider(6, "half"); }), "No aws credential configured");
    // Half of the pair in the environment is an error and not a reason to go on to the files,
    // although the dev profile selected there would give a complete credential.
    e.env.set("AWS_ACCESS_KEY_ID", "ENVID");
    EXPECT_EQ(errorOf([] { AWSCredentialProvider(6, nullptr); }),
              "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
    e.env.unset("AWS_ACCESS_KEY_ID");
    // A file named by a variable must be loadable. The failure is reported with its path even
    // though usable files still exist in the home directory.
    e.env.set("AWS_CONFIG_FILE", e.dir.file("nope"));
    EXPECT_EQ(errorOf([] { AWSCredentialProvider(6, nullptr); }),
              "Failed to load from AWS_CONFIG_FILE " + e.dir.file("nope"));
    e.env.unset("AWS_CONFIG_FILE");
    e.env.set("AWS_SHARED_CREDENTIALS_FILE", e.dir.file("nope2"));
    EXPECT_EQ(errorOf([] { AWSCredentialProvider(6, nullptr); }),
              "Failed to load from AWS_SHARED_CREDENTIALS_FILE " + e.dir.file("nope2"));
    e.env.unset("AWS_SHARED_CREDENTIALS_FILE");
    // This directory is never created, so the default files are missing. That is not an error of
    // its own, unlike a missing file named by a variable, and the lookup ends in the general
    // message.
    e.env.set("HOME", e.dir.file("empty"));
    EXPECT_EQ(errorOf([] { AWSCredentialProvider(-1, nullptr); }), "No aws credential configured");
}

TEST(AwsProvider, EnvironmentKeysAreNeverReplacedByARefresh) {
    Env e;
    std::string cred = e.home(".aws/credentials");
    httptest::writeFile(cred, "[default]\naws_access_key_id = FILEID\naws_secret_access_key = FILESK\n");
    e.touch(cred, gNow - 1000);
    e.env.set("AWS_ACCESS_KEY_ID", "ENVID");
    e.env.set("AWS_SECRET_ACCESS_KEY", "ENVSK");
    storetest::Metadata meta(e.dir);
    // The service offers a complete credential with an id of its own, so a refresh that took keys
    // from here would show up as META in the checks below.
    meta.configure(R"({"aws": {"role": "r", "creds": {"Code": "Success", "AccessKeyId": "META",
                   "SecretAccessKey": "M", "Token": "T"}}})");
    e.env.set("QUORVANE_S3_METADATA_ADDRESS", meta.address());
    e.env.unset("HOME");
    e.env.set("HOME", e.dir.file("home"));
    AWSCredentialProvider p(-1, nullptr);
    EXPECT_EQ(p.credential().accessKeyId, "ENVID");
    httptest::writeFile(cred, "[default]\naws_access_key_id = NEWID\naws_secret_access_key = NEWSK\n");
    // The rewritten file is newer than the one present when p was built, and the clock moves well
    // past the 300 second window. The file is therefore due for another look, yet the environment
    // keys have to stay.
    gNow += 1000;
    EXPECT_TRUE(p.refresh());
    EXPECT_EQ(p.credential().accessKeyId, "ENVID");
    EXPECT_EQ(p.credential().secretAccessKey, "ENVSK");
    // Without a credentials file the metadata service is not asked for keys
    // that the environment already gives.
    e.env.set("HOME", e.dir.file("empty"));
    // The log is cleared before q is built, so the check below covers both the requests made by
    // the constructor and those made by the refresh.
    meta.clearLog();
    AWSCredentialProvider q(-1, nullptr);
    gNow += 100000;
    EXPECT_TRUE(q.refresh());
    EXPECT_EQ(q.credential().accessKeyId, "ENVID");
    // Requests for other things, such as the region, are allowed here. Just the credential path
    // must be absent from the log.
    for (const auto& r : meta.requests()) EXPECT_EQ(r.find("security-credentials"), std::string::npos) << r;
}

TEST(AwsProvider, MetadataTokenRoleCredentialExpiryAndRegion) {
    Env e;
    storetest::Metadata meta(e.dir);
    e.env.set("QUORVANE_S3_METADATA_ADDRESS", meta.address());
    // Replaces the answers of the running service. The secret and the token are derived from the
    // id, for example ID1 gives S-ID1 and T-ID1, so the checks can tell which answer each field
    // came from.
    auto config = [&](const std::string& id, const std::string& expiration, const std::string& role = "my-role") {
        meta.configure(R"({"aws": {"token": "TOK60", "role": ")" + role + R"(", "az": "us-west-2a",
            "creds": {"Code": "Success", "AccessKeyId": ")" + id + R"(", "SecretAccessKey": "S-)" + id +
                       R"(", "Token": "T-)" + id + R"(", "Expiration": ")" + expiration + R"(", "Count": 3}}})");
    };
    // 2030-01-01T00:00:00Z in the compact form.
    const time_t expiry = 1893456000;
    config("ID1", "20300101T000000Z");
    // One hour remains at this point, far more than the 300 seconds at which a refresh fetches a
    // new credential.
    gNow = expiry - 3600;
    AWSCredentialProvider p(-1, nullptr);
    EXPECT_EQ(p.source, ".");
    EXPECT_EQ(p.accessKeyId, "ID1");
    EXPECT_EQ(p.secretAccessKey, "S-ID1");
    EXPECT_EQ(p.sessionToken, "T-ID1");
    // For a credential from the metadata service the stamp holds its expiry time, parsed here from
    // the compact date form. The refresh checks below depend on this value.
    EXPECT_EQ(p.stamp, expiry);
    // The service reports an availability zone and not a region, so the trailing letter is
    // removed: us-west-2a becomes us-west-2.
    EXPECT_EQ(p.region, "us-west-2");
    auto reqs = meta.requests();
    // This is an ASSERT because the next lines index the list. The order matters too: the session
    // token is requested first, and the following request must already carry the value received.
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_NE(reqs[0].find("\"X-aws-ec2-metadata-token-ttl-seconds\": \"60\""), std::string::npos);
    EXPECT_NE(reqs[1].find("\"X-aws-ec2-metadata-token\": \"TOK60\""), std::string::npos);
    // Fresh for more than 300 s: no request.
    meta.clearLog();
    config("ID2", "2030-01-01T01:00:00Z");
    // With 301 seconds left the credential still counts as fresh. The refresh reports success
    // without a request, and ID1 stays although the service would now answer with ID2.
    gNow = expiry - 301;
    EXPECT_TRUE(p.refresh());
    EXPECT_TRUE(meta.requests().empty());
    EXPECT_EQ(p.credential().accessKeyId, "ID1");
    // Inside the window: fetched again; the ISO form of the expiry is read too.
    gNow = expiry - 200;
    EXPECT_TRUE(p.refresh());
    EXPECT_EQ(p.credential().accessKeyId, "ID2");
    // The second answer expires at 01:00 instead of 00:00 on the same day, which is 3600 seconds
    // after the first expiry.
    EXPECT_EQ(p.stamp, expiry + 3600);
    // A role name that is not a plain name never reaches a path.
    config("ID3", "20300101T000000Z", "../../latest/x");
    gNow = expiry + 3600;
    meta.clearLog();
    // The clock now stands exactly at the expiry of ID2, so a new credential is due. The role name
    // is refused, the refresh reports failure, and the previous credential is left in place
    // instead of being cleared.
    EXPECT_FALSE(p.refresh());
    EXPECT_EQ(p.credential().accessKeyId, "ID2");
    for (const auto& r : meta.requests()) EXPECT_EQ(r.find("../"), std::string::npos) << r;
    // No answer at all: nothing configured.
    meta.configure("{}");
    EXPECT_EQ(errorOf([] { AWSCredentialProvider(-1, nullptr); }), "No aws credential configured");
    // An availability zone of letters only gives the default region.
    meta.configure(R"({"aws": {"role": "r", "az": "zone", "creds": {"Code": "Success", "AccessKeyId": "A",
                   "SecretAccessKey": "B"}}})");
    // This answer carries neither a session token nor an expiry and is still accepted. The missing
    // token is seen as an empty string.
    AWSCredentialProvider q(-1, nullptr);
    EXPECT_EQ(q.region, "us-east-1");
    EXPECT_EQ(q.sessionToken, "");
}

TEST(AwsProvider, SnapshotsStayWholeUnderConcurrentRefreshes) {
    Env e;
    std::string cred = e.home(".aws/credentials");
    // Replaced whole (renamed into place with its time already set), so a
    // reader sees the old file or the new one.
    auto write = [&](int n) {
        std::string tmp = cred + ".new";
        httptest::writeFile(tmp, "[default]\naws_access_key_id = ID" + std::to_string(n) +
                                     "\naws_secret_access_key = SK" + std::to_string(n) + "\n");
        // Each version is one second newer than the last, so it counts as changed. Times this low
        // also lie far outside the 300 second window in which a file is not looked at again. The
        // time is set before the rename, so the file never appears under its final name with a
        // different one.
        e.touch(tmp, 1000000 + n);
        ::rename(tmp.c_str(), cred.c_str());
    };
    write(0);
    AWSCredentialProvider p(6, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            // The readers refresh as well as read, so several threads can be loading the file
            // while others copy the credential.
            while (!stop) {
                p.refresh();
                AWSCredential c = p.credential();
                // Id and secret of one version differ in their two-letter prefix alone, so the
                // remainders must match: ID12 with SK12 is whole, ID12 with SK13 is torn. The
                // length checks come first so that a short or empty string is counted as torn and
                // substr cannot throw.
                if (c.accessKeyId.size() < 3 || c.secretAccessKey.size() < 3 ||
                    c.accessKeyId.substr(2) != c.secretAccessKey.substr(2))
                    ++torn;
            }
        });
    for (int n = 1; n <= 200; ++n) {
        write(n);
        // A step of 301 seconds is just over the 300 second window, so the refresh in each round
        // may look at the file.
        gNow += 301;
        p.refresh();
    }
    // The readers loop until this flag is set, so it must come before the joins. They hold
    // references to local variables and have to be finished before the test returns.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(p.credential().accessKeyId, "ID200");
}

TEST(AliyunProvider, ProfilesModesAndErrors) {
    Env e;
    std::string cfg = e.home(".aliyun/config.json");
    httptest::writeFile(cfg, R"({"current": "main", "profiles": [
        {"name": "main", "mode": "AK", "access_key_id": "AKID", "access_key_secret": "AKS", "region_id": "cn-beijing"},
        {"name": "sts", "mode": "StsToken", "access_key_id": "S1", "access_key_secret": "S2", "region_id": 7},
        {"name": "nomode", "access_key_id": "x", "access_key_secret": "y"},
        {"name": "lower", "mode": "ak", "access_key_id": "x", "access_key_secret": "y"},
        {"name": "role", "mode": "EcsRamRole", "ram_role_name": "../evil", "region_id": "cn-beijing"}]})");
    storetest::Metadata meta(e.dir);
    e.env.set("QUORVANE_OSS_METADATA_ADDRESS", meta.address());
    {
        // Without a profile argument the "current" entry of the file selects the profile. It
        // supplies the keys and the region, so the metadata service is not asked for anything.
        AliyunCredentialProvider p(-1, nullptr);
        EXPECT_EQ(p.accessKeyId, "AKID");
        EXPECT_EQ(p.accessKeySecret, "AKS");
        EXPECT_EQ(p.region, "cn-beijing");
        EXPECT_EQ(p.source, cfg);
        EXPECT_TRUE(meta.requests().empty());
    }
    {
        AliyunCredentialProvider p(6, "sts");
        // The profile has no token entry. It is accepted all the same and the token stays empty.
        EXPECT_EQ(p.securityToken, "");
        EXPECT_EQ(p.region, "cn-hangzhou");  // the numeric region is ignored
    }
    // A profile without a mode is reported with an empty mode name, which is why the expected
    // message ends in a space. The next check shows that mode names are compared with regard to
    // case.
    EXPECT_EQ(errorOf([] { AliyunCredentialProvider(6, "nomode"); }), "Unsupported auth mode ");
    EXPECT_EQ(errorOf([] { AliyunCredentialProvider(6, "lower"); }), "Unsupported auth mode ak");
    // A configured role name that is not a plain name is never asked for.
    meta.configure(R"({"aliyun": {"role": "r1", "creds": {"Code": "Success", "AccessKeyId": "R",
                   "AccessKeySecret": "RS", "SecurityToken": "RT"}}})");
    // The service lists a usable role r1, but it does not stand in for the refused name from the
    // profile. The lookup fails instead.
    EXPECT_EQ(errorOf([] { AliyunCredentialProvider(-1, "role"); }), "No aliyun credential configured");
    for (const auto& r : meta.requests()) EXPECT_EQ(r.find("evil"), std::string::npos) << r;

    // After the file turns to role mode the refresh fails and the key stays.
    AliyunCredentialProvider p(6, nullptr);
    httptest::writeFile(cfg, R"({"current": "main", "profiles": [{"name": "main", "mode": "EcsRamRole"}]})");
    // The rewritten file is dated ahead of the old one, and the clock then moves 1000 seconds on,
    // so the refresh is bound to notice the change.
    e.touch(cfg, gNow + 10);
    gNow += 1000;
    EXPECT_FALSE(p.refresh());
    EXPECT_EQ(p.credential().accessKeyId, "AKID");
}

TEST(AliyunProvider, InstanceRoleFromTheMetadataService) {
    Env e;
    storetest::Metadata meta(e.dir);
    e.env.set("QUORVANE_OSS_METADATA_ADDRESS", meta.address());
    // No profile file is written in this test, so the metadata service is the remaining source of
    // a credential.
    e.env.set("ALI_PROFILE", "absent");
    const time_t expiry = 1893456000;
    meta.configure(R"({"aliyun": {"role": "ecs-role", "region": "cn-beijing", "creds": {"Code": "Success",
        "AccessKeyId": "R1", "AccessKeySecret": "RS1", "SecurityToken": "RT1", "Expiration": "20300101T000000Z"}}})");
    gNow = expiry - 3600;
    AliyunCredentialProvider p(-1, nullptr);
    EXPECT_EQ(p.source, ".");
    EXPECT_EQ(p.accessKeyId, "R1");
    EXPECT_EQ(p.securityToken, "RT1");
    // A region reported by the service gets the suffix "-internal". A region read from a profile,
    // as in the test above, is used unchanged.
    EXPECT_EQ(p.region, "cn-beijing-internal");
    EXPECT_EQ(p.stamp, expiry);
    meta.configure(R"({"aliyun": {"role": "ecs-role", "creds": {"Code": "Success",
        "AccessKeyId": "R2", "AccessKeySecret": "RS2", "SecurityToken": "RT2"}}})");
    meta.clearLog();
    // With 400 seconds left no request is made and R1 stays. With 100 seconds left, below, the
    // credential is fetched again and R2 replaces it.
    gNow = expiry - 400;
    EXPECT_TRUE(p.refresh());
    EXPECT_TRUE(meta.requests().empty());
    gNow = expiry - 100;
    EXPECT_TRUE(p.refresh());
    EXPECT_EQ(p.credential().accessKeyId, "R2");
    // No region answer: the default, internal.
    AliyunCredentialProvider q(-1, nullptr);
    EXPECT_EQ(q.region, "cn-hangzhou-internal");
    // A listed role name with a path in it is refused.
    meta.configure(R"({"aliyun": {"role": "a/../../b"}})");
    EXPECT_EQ(errorOf([] { AliyunCredentialProvider(-1, nullptr); }), "No aliyun credential configured");
}

// The change check both stores' file loaders share.
TEST(CloudFiles, ChangeCheck) {
    Env e;
    const std::string file = e.dir.file("creds");
    httptest::writeFile(file, "x");
    const time_t now = gNow;
    // One row per situation. Result 0 means the file has to be read, 1 that nothing needs doing,
    // and -1 that it is missing. The stamp moves just in the row that returns 0 with a stamp
    // given, where it takes the file's time.
    struct Case {
        const char* what;
        bool withStamp;
        time_t stamp, mtime;  // mtime 0: no file
        int result;
        time_t stampAfter;
    } cases[] = {
        {"no stamp: always read", false, 0, now - 1000, 0, 0},
        {"looked at recently", true, now - 100, now - 5, 1, now - 100},
        {"exactly 300 seconds ago", true, now - 300, now - 5, 1, now - 300},
        {"older, file unchanged", true, now - 301, now - 400, 1, now - 301},
        {"older, file as old as the stamp", true, now - 301, now - 301, 1, now - 301},
        {"older, file newer", true, now - 301, now - 5, 0, now - 5},
        {"older, file gone", true, now - 301, 0, -1, now - 301},
    };
    for (const Case& c : cases) {
        // One file serves all rows and gets a new time for each. The row with mtime 0 uses a path
        // that is never created.
        if (c.mtime) e.touch(file, c.mtime);
        time_t stamp = c.stamp;
        const std::string path = c.mtime ? file : e.dir.file("missing");
        // The limit is strict. A stamp of exactly now - 300 gives 1 even though the file is newer,
        // while now - 301 with the file at now - 5 gives 0 and moves the stamp to now - 5. The
        // null pointer row returns 0 whatever the file's age.
        EXPECT_EQ(c.result, cloudmeta::fileChanged(path, c.withStamp ? &stamp : nullptr)) << c.what;
        if (c.withStamp) {
            EXPECT_EQ(c.stampAfter, stamp) << c.what;
        }
    }
}

}  // namespace

namespace {

// Many first users at once: one provider is installed and all of them get it.
TEST(CloudProviders, InstanceIsMadeOnceUnderConcurrentFirstUse) {
    Env e;
    e.env.set("AWS_ACCESS_KEY_ID", "AK");
    e.env.set("AWS_SECRET_ACCESS_KEY", "SK");
    httptest::writeFile(e.home(".aliyun/config.json"),
                        R"({"current": "p", "profiles": [{"name": "p", "mode": "AK", "access_key_id": "A",
                        "access_key_secret": "B", "region_id": "cn-beijing"}]})");
    // The vectors have their full size before the threads start, and each thread writes just its
    // own element, so no lock is needed.
    std::vector<AWSCredentialProvider*> aws(8, nullptr);
    std::vector<AliyunCredentialProvider*> ali(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            aws[i] = AWSCredentialProvider::instance();
            ali[i] = AliyunCredentialProvider::instance();
        });
    // Joining makes the writes of the threads visible here, so the pointers can be compared
    // without further synchronisation.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(aws[i], aws[0]);
        EXPECT_EQ(ali[i], ali[0]);
    }
    // The comparisons above would also hold if all pointers were null, so this is checked before
    // the pointer is used.
    ASSERT_NE(aws[0], nullptr);
    EXPECT_EQ(aws[0]->credential().accessKeyId, "AK");
    EXPECT_EQ(ali[0]->credential().accessKeyId, "A");
}

}  // namespace
