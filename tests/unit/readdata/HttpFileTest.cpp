// Remote files over HTTP(S) through the open-by-path factory: exact bytes
// in ranged reads over one kept connection, size and date from HEAD, strict
// checks of ranged answers, retries, failures mapped to errno, BGZF over
// HTTP, and TLS verification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../support/HttpTestSupport.h"
#include "../../support/ObjectStoreTestSupport.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/HttpFile.h"
#include "readdata/io/IOHandle.h"

namespace {

using httptest::Server;
using httptest::TempDir;

// 2.5 MiB of pseudo-random bytes: three ranged reads of 1 MiB.
std::string bigData() {
    // 2621440 is 2.5 * 1048576, and the extra 123 bytes make the size 2621563, no multiple of a
    // round block. The last valid offset is 2621562, the number that appears in the range checks
    // below.
    std::string s(2621440 + 123, '\0');
    std::mt19937 rng(7);
    for (char& c : s) c = (char)(rng() & 0xff);
    return s;
}

// Members are destroyed in reverse order, so srv goes before dir and the server never outlives the
// directory it serves and logs to. The constructor body writes both objects before it starts the
// server.
struct Fixture {
    TempDir dir;
    std::string big = bigData();
    std::string small = "small object\n";
    std::unique_ptr<Server> srv;
    Fixture() {
        // Loopback only: the process-wide client must not pick up a proxy.
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        httptest::writeFile(dir.file("big.bin"), big);
        httptest::writeFile(dir.file("small.txt"), small);
        srv.reset(new Server(dir.file(""), dir.file("log")));
    }
    std::string url(const std::string& path) const { return srv->url("http", path); }
    // Logged requests whose text holds needle.
    size_t count(const std::string& needle) const { return srv->count(needle); }
};

// On a failure the bytes read so far are dropped and a marker is returned, so one comparison
// covers both wrong data and errors. The default piece of 100000 does not divide 1 MiB, which
// makes some reads run across the border between two ranges.
std::string readAll(IOHandle* h, size_t piece = 100000) {
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
        ssize_t n = h->read(buf.data(), buf.size());
        if (n < 0) return "<read error>";
        if (n == 0) break;
        out.append(buf.data(), (size_t)n);
    }
    return out;
}

std::unique_ptr<IOHandle> open(const std::string& url, const char* mode = "r") {
    return std::unique_ptr<IOHandle>(openIOHandle(url.c_str(), mode));
}

TEST(HttpFile, ReadsExactBytesInRangesOverOneConnection) {
    Fixture fx;
    auto h = open(fx.url("/data/big.bin"));
    ASSERT_TRUE(h) << strerror(errno);
    EXPECT_EQ(h->fileSize(), (off_t)fx.big.size());
    EXPECT_EQ(h->mtime(), 1700000000);
    EXPECT_EQ(readAll(h.get()), fx.big);
    // A request for zero bytes must return 0 even with a null buffer, and must not reach the
    // server.
    EXPECT_EQ(h->read(nullptr, 0), 0);
    char c;
    // The size is known from the HEAD, so a read at the end can answer 0 without asking; the count
    // of four requests proves it.
    EXPECT_EQ(h->read(&c, 1), 0);
    auto reqs = fx.srv->requests();
    ASSERT_EQ(reqs.size(), 4u);  // one HEAD, three ranged GETs, nothing at the end
    EXPECT_NE(reqs[0].find("\"method\": \"HEAD\""), std::string::npos);
    EXPECT_NE(reqs[1].find("bytes=0-1048575"), std::string::npos);
    EXPECT_NE(reqs[2].find("bytes=1048576-2097151"), std::string::npos);
    // Both ends of a range are inclusive. The last one is clipped to the object: 2621562 - 2097152
    // + 1 = 524411 bytes.
    EXPECT_NE(reqs[3].find("bytes=2097152-2621562"), std::string::npos);
    EXPECT_EQ(fx.srv->connections(), 1);
    EXPECT_EQ(h->close(), 0);
    // This call may send requests of its own, so it comes after the log and the connection count
    // were checked.
    EXPECT_EQ(getFileSize(fx.url("/data/big.bin").c_str()), (int64_t)fx.big.size());
}

TEST(HttpFile, SeeksInsideTheWindowWithoutRequests) {
    Fixture fx;
    auto h = open(fx.url("/data/big.bin"));
    ASSERT_TRUE(h);
    char buf[16];
    // This first read fetches bytes 0 to 1048575, the window that the seeks below stay inside.
    ASSERT_EQ(h->read(buf, 10), 10);
    size_t before = fx.srv->requests().size();
    EXPECT_EQ(h->seek(1000, 0), 1000);
    ASSERT_EQ(h->read(buf, 16), 16);
    EXPECT_EQ(std::string(buf, 16), fx.big.substr(1000, 16));
    // A seek by 0 from the current position only reports it: 1000 plus the 16 bytes just read.
    EXPECT_EQ(h->seek(0, 1), 1016);
    EXPECT_EQ(fx.srv->requests().size(), before);
    // Far away: one ranged GET from the target.
    EXPECT_EQ(h->seek(-5, 2), (off_t)fx.big.size() - 5);
    // Seeking alone sends nothing; the request is made by the next read.
    EXPECT_EQ(fx.srv->requests().size(), before);
    // Only 5 bytes remain, so a read of 16 returns a short count and no error.
    ASSERT_EQ(h->read(buf, 16), 5);
    EXPECT_EQ(std::string(buf, 5), fx.big.substr(fx.big.size() - 5));
    EXPECT_EQ(fx.srv->requests().size(), before + 1);
    // One byte past the end is refused with EINVAL, so a position beyond the object can't be set.
    EXPECT_EQ(h->seek((off_t)fx.big.size() + 1, 0), -1);
    EXPECT_EQ(h->error(), EINVAL);
    // A duplicate reads on its own position.
    std::unique_ptr<IOHandle> d(h->dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->fileSize(), h->fileSize());
    // h stands at the end of the object by now, yet the duplicate delivers the first 8 bytes: it
    // starts at 0 and does not inherit the position.
    ASSERT_EQ(d->read(buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), fx.big.substr(0, 8));
    // Writing is refused.
    EXPECT_EQ(h->write("x", 1), -1);
    EXPECT_EQ(h->flush(), -1);
    // Writing and flushing a remote file report EBADF, which replaces the EINVAL left by the seek
    // above.
    EXPECT_EQ(h->error(), EBADF);
}

TEST(HttpFile, DuplicatesReadInParallel) {
    Fixture fx;
    auto h = open(fx.url("/data/big.bin"));
    ASSERT_TRUE(h);
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            // dup() is called on the shared h from four threads at once, so it has to allow that.
            // Each thread then works on its own duplicate and its own element of got, which needs
            // no lock.
            std::unique_ptr<IOHandle> d(h->dup());
            // An early return leaves got[t] empty, and the comparison after the join then fails.
            if (!d || d->seek((off_t)(t * 700000), 0) < 0) return;
            got[t] = readAll(d.get(), 65536);
        });
    }
    for (auto& th : threads) th.join();
    // The readers start at 0, 700000, 1400000 and 2100000 and all read to the end, so their ranges
    // overlap. Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
    // data.
    for (size_t t = 0; t < got.size(); ++t) EXPECT_TRUE(got[t] == fx.big.substr(t * 700000)) << t;
    // Connections are kept and shared out, never more than the readers.
    EXPECT_LE(fx.srv->connections(), 4);
}

TEST(HttpFile, SmallBuffersStillReadMebibyteRanges) {
    Fixture fx;
    auto h = open(fx.url("/data/big.bin"));
    ASSERT_TRUE(h);
    // The buffer size is set before the first read, when no window exists yet. 64 KiB is below the
    // smallest range, so the request still covers 1 MiB.
    ASSERT_EQ(h->setbuf(65536), 0);
    char c;
    ASSERT_EQ(h->read(&c, 1), 1);
    EXPECT_EQ(fx.count("bytes=0-1048575"), 1u);
    auto h4 = open(fx.url("/data/big.bin"));
    // 4 << 20 is 4194304, more than the object holds, so the single range is clipped to its last
    // byte.
    ASSERT_EQ(h4->setbuf(4 << 20), 0);
    ASSERT_EQ(h4->read(&c, 1), 1);
    EXPECT_EQ(fx.count("bytes=0-2621562"), 1u);
}

TEST(HttpFile, FailuresMapToErrno) {
    Fixture fx;
    struct Case {
        std::string url;
        const char* mode;
        int err;
        // Error statuses are tried three times, 404 and 403 included. A missing length is final
        // after one HEAD, while write mode, a URL without a host and a closed port never reach
        // this server.
        size_t heads;  // HEAD requests the server saw
    } cases[] = {
        {fx.url("/data/missing.bin"), "r", ENOENT, 3},
        {fx.url("/status/403/small.txt"), "r", EACCES, 3},
        {fx.url("/status/500/small.txt"), "r", EIO, 3},
        {fx.url("/status/204/small.txt"), "r", EIO, 3},
        {fx.url("/data/small.txt"), "w", EROFS, 0},
        // No size: an error, not an empty object.
        {fx.url("/nolength/small.txt"), "r", EIO, 1},
        {"http://:80/x", "r", ENOENT, 0},
        {"http://127.0.0.1:" + std::to_string(httptest::freePort()) + "/x", "r", EIO, 0},
    };
    for (const Case& c : cases) {
        // The log is emptied for each case, so heads counts the requests of that case alone.
        fx.srv->clearLog();
        testing::internal::CaptureStderr();
        // Cleared so that a value left by the previous case can't pass for the result of this one.
        errno = 0;
        auto h = open(c.url, c.mode);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(h) << c.url;
        EXPECT_EQ(errno, c.err) << c.url;
        EXPECT_EQ(fx.count("\"HEAD\""), c.heads) << c.url;
        if (c.err == EIO) {
            // A line saying what came back, not only the errno text.
            EXPECT_NE(err.find("Error: Failed to "), std::string::npos) << c.url << ": " << err;
        }
    }
    EXPECT_EQ(getFileSize(fx.url("/data/missing.bin").c_str()), -1);
    // Transient failures within three attempts do not fail the open.
    fx.srv->clearLog();
    // The object must open and read normally once the failing attempts are used up, with nothing
    // left over from them.
    auto h = open(fx.url("/flaky/2/500/small.txt"));
    ASSERT_TRUE(h);
    EXPECT_EQ(readAll(h.get()), fx.small);
}

TEST(HttpFile, UnresolvableHostIsAnIoError) {
    // The lambda's codes tell the outcomes apart: 0 is the expected failure, 1 means the open
    // succeeded, 2 means a wrong errno. A negative rc means the check could not be run at all.
    // Names under .invalid are reserved and never resolve.
    int rc = httptest::runOffline([] {
        errno = 0;
        auto h = open("http://no-such-host.invalid/x.bam", "q");
        if (h) return 1;
        return errno == EIO ? 0 : 2;
    });
    QV_NEED(rc >= 0, "a private network namespace (unshare)");
    EXPECT_EQ(rc, 0);
}

TEST(HttpFile, RangedAnswersAreChecked) {
    Fixture fx;
    struct Case {
        const char* path;
        bool ok;
        // Matched as a part of the message, so a text may stop where details vary. For /short/ the
        // announced 1048586 bytes are 10 more than the range of 1048576.
        const char* why;  // the reason the one error line gives
    } cases[] = {
        {"/chunked/big.bin", true, ""},
        {"/ignorerange/small.txt", true, ""},   // whole object from offset 0: fine
        // A body longer than the range is refused as its length arrives.
        {"/ignorerange/big.bin", false, "the server announced a body of 2621563 bytes (status 200), more than the "
                                        "1048576 asked for"},
        {"/cutchunked/big.bin", false, "the connection closed or stalled before the whole response arrived (status 206"},
        {"/badrange/big.bin", false, "does not match the request"},
        {"/short/big.bin", false, "the server announced a body of 1048586 bytes (status 206), more than the 1048576 "
                                  "asked for"},
    };
    for (const Case& c : cases) {
        fx.srv->clearLog();
        // The open succeeds even for the bad paths, since it needs only the HEAD; the faults lie
        // in the answers to ranged GETs.
        auto h = open(fx.url(c.path));
        ASSERT_TRUE(h) << c.path;
        // Both branches are std::string members of fx, so want refers to one of them and copies
        // nothing.
        const std::string& want = std::string(c.path).find("small") != std::string::npos ? fx.small : fx.big;
        testing::internal::CaptureStderr();
        std::string got = readAll(h.get());
        std::string err = testing::internal::GetCapturedStderr();
        if (c.ok) {
            EXPECT_EQ(got, want) << c.path;
        } else {
            EXPECT_EQ(got, "<read error>") << c.path;
            EXPECT_EQ(h->error(), EIO);
            // Three attempts at the first range and then nothing more: the read gives up and
            // doesn't go on to later ranges.
            EXPECT_EQ(fx.count("\"GET\""), 3u) << c.path;
            EXPECT_NE(err.find("Failed to read bytes 0-1048575 of "), std::string::npos) << err;
            EXPECT_NE(err.find(c.why), std::string::npos) << c.path << ": " << err;
            // One line says it; the exchange itself is shown only on request.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(err.find("Response 206"), std::string::npos) << err;
        }
    }
    {
        storetest::EnvGuard env;
        // Set before the handle is opened, and env lives only in this block, apart from the checks
        // before and after it.
        env.set("http_dump", "1");
        auto h = open(fx.url("/badrange/big.bin"));
        testing::internal::CaptureStderr();
        EXPECT_EQ(readAll(h.get()), "<read error>");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Request GET\nHOST: "), std::string::npos) << err;
        EXPECT_NE(err.find("Response 206"), std::string::npos) << err;
    }
    // A later range must start where it was asked.
    auto h = open(fx.url("/badrange/big.bin"));
    // The seek succeeds because it stays local. The read that follows has to compare the range in
    // the answer with the one it asked for, or it would return bytes from another offset as if
    // they were those at 5000.
    ASSERT_EQ(h->seek(5000, 0), 5000);
    char c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(h->read(&c, 1), -1);
    testing::internal::GetCapturedStderr();
}

TEST(HttpFile, RedirectedObjects) {
    Fixture fx;
    auto h = open(fx.url("/redirect/302?to=/data/small.txt"));
    ASSERT_TRUE(h);
    // Both the size lookup and the ranged reads have to follow the redirect for the bytes to
    // match.
    EXPECT_EQ(readAll(h.get()), fx.small);
}

TEST(HttpFile, BgzfOverHttp) {
    Fixture fx;
    std::string text;
    // The lines add up to 408890 bytes. A BGZF block holds at most 65536 bytes of input, so the
    // file has at least seven blocks and the reader has to cross their borders.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\tsome text\n";
    httptest::writeFile(fx.dir.file("t.txt"), text);
    std::string cmd = "bgzip -c '" + fx.dir.file("t.txt") + "' > '" + fx.dir.file("t.txt.gz") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::unique_ptr<IOHandle> h(openIOHandleGz(fx.url("/data/t.txt.gz").c_str(), "r"));
    ASSERT_TRUE(h);
    // BGZF is also valid gzip, so correct text alone would not show which reader was chosen; the
    // cast checks that.
    ASSERT_NE(dynamic_cast<BGZFHandle*>(h.get()), nullptr);
    EXPECT_EQ(readAll(h.get(), 7000), text);
}

TEST(HttpFile, HttpsVerifiedThroughAGivenClient) {
    TempDir dir;
    httptest::Certificates certs(dir);
    httptest::writeFile(dir.file("small.txt"), "over tls\n");
    Server tls(dir.file(""), dir.file("log"), certs.cert("valid"), certs.key("valid"));
    HTTPClient client;
    client.caFile = certs.ca();
    client.ioTimeoutMs = 2000;
    // The CA file and the time-out are filled in before the opener is built from client, so both
    // are in place at that point.
    client.opener = new HTTPOpener(client);
    HTTPFile ok(tls.url("https", "/data/small.txt", "localhost").c_str(), "r", client);
    // A constructor can't return null as the factory does, so a failed open has to be read from
    // error().
    ASSERT_EQ(ok.error(), 0);
    EXPECT_EQ(readAll(&ok), "over tls\n");
    // The process-wide client does not trust the test CA.
    testing::internal::CaptureStderr();
    errno = 0;
    auto h = open(tls.url("https", "/data/small.txt", "localhost"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(h);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(err.find("TLS handshake with localhost failed"), std::string::npos) << err;
    // The refused handshake adds nothing to the log: the second client breaks off before it sends
    // any HTTP request.
    EXPECT_EQ(tls.requests().size(), 2u);  // the HEAD and GET of the trusted client
}

TEST(HttpFile, SilentServerTimesOut) {
    Fixture fx;
    HTTPClient client;
    // A short limit keeps the test quick: three attempts that each wait 200 ms take a little over
    // 0.6 s.
    client.ioTimeoutMs = 200;
    client.opener = new HTTPOpener(client);
    testing::internal::CaptureStderr();
    // The constructor already sends the HEAD, so the time-outs happen here and the error is set
    // before any read.
    HTTPFile h(fx.url("/silent/small.txt").c_str(), "r", client);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.error(), EIO);
    EXPECT_EQ(fx.count("\"HEAD\""), 3u);  // each time-out is one failed attempt
}

}  // namespace
