// What both object stores share: the rule for where a signed request may be
// redirected (the rule itself and each store's signer) and the change check
// of the credential file loaders.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <sys/stat.h>
#include <utime.h>

#include "../../support/ObjectStoreTestSupport.h"
#include "base/CloudAuth.h"
#include "base/CloudCredentials.h"
#include "base/OSSCredentials.h"
#include "base/S3Credentials.h"

namespace {

// The clock hook is a plain function without captures, so the time it reports has to live in a
// global.
std::atomic<time_t> gNow{0};
time_t fakeNow() { return gNow.load(); }

// Members are destroyed in reverse order, so env goes while dir still exists. Tests create one
// first, before the providers or the change check look at the environment or the clock.
struct Env {
    httptest::TempDir dir;
    storetest::EnvGuard env;
    Env() {
        env.isolate(dir.file("home"));
        ::mkdir(dir.file("home").c_str(), 0700);
        ::mkdir(dir.file("home/.aliyun").c_str(), 0700);
        env.set("AWS_ACCESS_KEY_ID", "AK");
        env.set("AWS_SECRET_ACCESS_KEY", "SK");
        // mkdir creates no parents, so home and then .aliyun are made above, one level at a time,
        // before this file can be written.
        httptest::writeFile(dir.file("home/.aliyun/config.json"),
                            R"({"current": "p", "profiles": [{"name": "p", "mode": "AK",
                            "access_key_id": "A", "access_key_secret": "B"}]})");
        // Set before the hook is installed, so no caller sees the initial 0.
        gNow = 1700000000;
        setCloudClock(fakeNow);
    }
    // The hook outlasts this object; left in place, it would give later tests in the same process
    // the frozen time.
    ~Env() { setCloudClock(nullptr); }
};

HTTPResponse moved(const std::string& location) {
    HTTPResponse res;
    res.status = 301;
    res.headers["location"] = location;
    return res;
}

TEST(CloudScaffolding, RedirectTargets) {
    Env e;
    AWSCredentialProvider aws(4, nullptr);
    AliyunCredentialProvider ali(6, nullptr);
    // Relative targets stay on the request's host and are allowed, as are https hosts below the
    // shared suffix in either letter case. Refused are other schemes, the bare suffix, a suffix
    // followed by more labels, an underscore in a label, and user information before the host.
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
        // Each store's signer follows exactly these.
        AWSAuth s3(&aws, "s3");
        AliyunAuth oss(&ali, "oss");
        for (HTTPAuth* auth : {static_cast<HTTPAuth*>(&s3), static_cast<HTTPAuth*>(&oss)}) {
            // Built anew for each signer and case, because a followed redirect may change the
            // request.
            HTTPRequest r;
            r.scheme = "https";
            r.host = "bkt.s3.us-east-1.objects.invalid";
            r.path = "/k";
            EXPECT_EQ(c.allowed, auth->redirect(r, moved(c.location))) << c.location;
            if (!c.allowed) {
                EXPECT_EQ("/k", r.path) << c.location;
            }
        }
    }
}

TEST(CloudScaffolding, FileChangeCheck) {
    Env e;
    const std::string file = e.dir.file("creds");
    httptest::writeFile(file, "x");
    const time_t now = gNow;
    // Result 0 means read the file, 1 keep what was loaded, -1 no file. A stamp up to 300 seconds
    // old gives 1 without regard to the file: at now - 300 an mtime of now - 5 goes unnoticed. At
    // now - 301 the same mtime gives 0, and the stamp becomes that mtime, not the current time. An
    // mtime equal to the stamp counts as unchanged.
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
        // The existing file keeps the mtime of an earlier case, so the case without a file needs a
        // path that was not created.
        const std::string path = c.mtime ? file : e.dir.file("missing");
        if (c.mtime) {
            // Access time first, then modification time. The cases share one file, so its time
            // must be set before the check runs.
            struct utimbuf u{c.mtime, c.mtime};
            ::utime(file.c_str(), &u);
        }
        // A copy, because the check writes the new stamp through the pointer.
        time_t stamp = c.stamp;
        EXPECT_EQ(c.result, cloudmeta::fileChanged(path, c.withStamp ? &stamp : nullptr)) << c.what;
        if (c.withStamp) {
            EXPECT_EQ(c.stampAfter, stamp) << c.what;
        }
    }
}

}  // namespace
