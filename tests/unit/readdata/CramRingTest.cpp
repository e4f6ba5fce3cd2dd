// The CRAM writer's pool ring: containers encoded on pool threads land in
// write order with their index entries, the bytes do not depend on the pool
// or its size, and a container that fails on a pool thread fails every later
// write and the close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "CramTestUtil.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/genome/FAHandle.h"

namespace {

const std::string kFa = std::string(QV_TESTDATA_DIR) + "/ref.fa";
const std::string kBam = std::string(QV_TESTDATA_DIR) + "/sample.bam";

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Whether a file ends with the end-of-file container of a complete file.
bool endsComplete(const std::string& bytes) {
    return bytes.size() >= sizeof kCramEofContainer &&
           memcmp(bytes.data() + bytes.size() - sizeof kCramEofContainer, kCramEofContainer,
                  sizeof kCramEofContainer) == 0;
}

// Gives a record a tag no container can hold.
void spoil(bam1_t* b) {
    const double v = 1.5;
    EXPECT_EQ(bam1_aux_add(b, "XD", 'd', 8, reinterpret_cast<const uint8_t*>(&v)), 0);
}

struct RingRun {
    int threads = 0;         // 0: no pool
    int64_t serialFrom = -1;  // record at which the ring is switched off
    int64_t badAt = -1;       // record that gets a tag no container can hold
    WriterOptions options = {{"reads_per_slice", "60"}};
    int writeHeader = 1;
};

struct Outcome {
    int64_t records = 0;
    int64_t firstFailure = -1;  // first record whose write failed
    bool failedAfter = true;    // every write after the first failure failed too
    int done = 0;
    int doneAgain = 0;  // a second close after a failed one
    int code = 0;
    std::string text;
    int64_t poolEncoded = 0;
    std::string bytes, crai;
    std::deque<CramIndexEntry> entries;  // shard mode
    std::vector<int64_t> containerSizes;
};

Outcome write(const testutil::TempDir& d, FAHandle* ref, const std::string& name, const RingRun& run) {
    Outcome o;
    std::unique_ptr<thread_coop> pool;
    if (run.threads) {
        pool.reset(new thread_coop());
        for (int i = 0; i < run.threads; ++i) pool->startWorker([] {});
    }
    {
        std::unique_ptr<BAMHandle> in = openBamFile(kBam.c_str(), nullptr, 0);
        EXPECT_EQ(in->readHeader(), 0);
        bam1_t* b = bam1_init();
        const std::string dir = d.file(name);
        mkdir(dir.c_str(), 0755);
        const std::string out = dir + "/o.cram";
        CramWriter w(out, ref, run.options);
        w.open(nullptr, in->header(), run.writeHeader, 1);
        if (pool) w.enableAsync(pool.get());
        testing::internal::CaptureStderr();
        while (in->bam_read1(b) > 0) {
            if (o.records == run.serialFrom) w.enableAsync(nullptr);
            if (o.records == run.badAt) spoil(b);
            const int rc = w.write(b);
            if (rc < 0 && o.firstFailure < 0) o.firstFailure = o.records;
            if (rc >= 0 && o.firstFailure >= 0) o.failedAfter = false;
            ++o.records;
        }
        o.done = w.doneBam();
        if (o.done < 0) o.doneAgain = w.doneBam();
        testing::internal::GetCapturedStderr();
        o.code = w.errorCode();
        o.text = w.errorText();
        o.poolEncoded = w.poolEncodedContainers();
        if (!run.writeHeader && o.done == 0) {
            std::unique_ptr<WriterDataImpl> data(w.takeData());
            CramData* cd = dynamic_cast<CramData*>(data.get());
            EXPECT_TRUE(cd);
            if (cd) {
                o.entries = cd->entries;
                for (const cram_container_ptr& c : cd->containers) o.containerSizes.push_back(c->length);
            }
        }
        bam1_destroy(b);
        o.bytes = slurp(out);
        o.crai = slurp(out + ".crai");
    }
    return o;
}

// The same records written without a pool and with one of that many
// threads, both successfully, most containers on the pool.
std::pair<Outcome, Outcome> serialAndRing(const testutil::TempDir& d, FAHandle* ref, RingRun r, int threads) {
    Outcome serial = write(d, ref, "serial", r);
    EXPECT_EQ(serial.done, 0) << serial.text;
    r.threads = threads;
    Outcome ring = write(d, ref, "ring", r);
    EXPECT_EQ(ring.done, 0) << ring.text;
    EXPECT_GT(ring.poolEncoded, 100);
    return {std::move(serial), std::move(ring)};
}

// Distinct container offsets of a file's index entries, checking that they
// never go backwards.
size_t containersInOrder(const std::string& cramPath) {
    const std::string lines = [&] {
        std::string out;
        FILE* p = popen(("zcat " + cramtest::q(cramPath + ".crai")).c_str(), "r");
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (p) pclose(p);
        return out;
    }();
    size_t containers = 0;
    long long last = -1;
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        long long f[6] = {};
        EXPECT_EQ(sscanf(lines.substr(at, end - at).c_str(), "%lld %lld %lld %lld %lld %lld", &f[0], &f[1], &f[2],
                         &f[3], &f[4], &f[5]),
                  6);
        EXPECT_GE(f[3], last);
        if (f[3] != last) ++containers;
        last = f[3];
        at = end + 1;
    }
    return containers;
}

}  // namespace

TEST(CramRing, SameBytesAndIndexWithAnyPool) {
    testutil::TempDir d;
    FAHandle ref(kFa.c_str());
    const Outcome serial = write(d, &ref, "serial", RingRun());
    ASSERT_EQ(serial.done, 0) << serial.text;
    EXPECT_EQ(serial.poolEncoded, 0);
    EXPECT_GT(serial.records, 10000);
    const size_t containers = containersInOrder(d.file("serial") + "/o.cram");
    EXPECT_GT(containers, 100u);
    struct Case {
        int threads;
        int64_t serialFrom;
    };
    for (const Case& c : {Case{1, -1}, Case{3, -1}, Case{8, -1}, Case{40, -1}, Case{4, 5000}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + " serial from " + std::to_string(c.serialFrom));
        RingRun r;
        r.threads = c.threads;
        r.serialFrom = c.serialFrom;
        const Outcome o = write(d, &ref, "ring", r);
        ASSERT_EQ(o.done, 0) << o.text;
        // Past the file definition, whose id is taken from the path.
        EXPECT_TRUE(o.bytes.substr(26) == serial.bytes.substr(26));
        EXPECT_TRUE(o.crai == serial.crai);
        EXPECT_EQ(containersInOrder(d.file("ring") + "/o.cram"), containers);
        if (c.serialFrom < 0) {
            // Only the first container, whose choices are adopted, is
            // encoded in the writing thread.
            EXPECT_EQ((size_t)o.poolEncoded, containers - 1);
        } else {
            EXPECT_GT(o.poolEncoded, 0);
            EXPECT_LT((size_t)o.poolEncoded, containers - 1);
        }
    }
    eraseRefHandle(&ref);
}

TEST(CramRing, ShardKeepsContainersAndEntriesInOrder) {
    testutil::TempDir d;
    FAHandle ref(kFa.c_str());
    RingRun r;
    r.writeHeader = 0;
    const auto [serial, ring] = serialAndRing(d, &ref, r, 6);
    EXPECT_TRUE(ring.bytes == serial.bytes);  // payloads only
    EXPECT_EQ(ring.containerSizes, serial.containerSizes);
    ASSERT_EQ(ring.entries.size(), serial.entries.size());
    int64_t last = -1;
    for (size_t i = 0; i < ring.entries.size(); ++i) {
        const CramIndexEntry& a = ring.entries[i];
        const CramIndexEntry& b = serial.entries[i];
        EXPECT_EQ(a.container_offset, b.container_offset);
        EXPECT_EQ(a.ref_id, b.ref_id);
        EXPECT_EQ(a.start, b.start);
        EXPECT_EQ(a.span, b.span);
        EXPECT_EQ(a.slice_size, b.slice_size);
        EXPECT_GE(a.container_offset, last);
        last = a.container_offset;
    }
    eraseRefHandle(&ref);
}

TEST(CramRing, FailureOnAPoolThreadFailsLaterWritesAndTheClose) {
    testutil::TempDir d;
    FAHandle ref(kFa.c_str());
    // Bad records well after the first container, so that their container
    // is encoded on the pool: in the middle (seen by a later write, when the
    // ring comes round to its block) and in the very last container (seen
    // by the close only).
    struct Case {
        int threads;
        int64_t badAt;
        bool writeFails;
    };
    int64_t total = 0;
    {
        std::unique_ptr<BAMHandle> in = openBamFile(kBam.c_str(), nullptr, 0);
        ASSERT_EQ(in->readHeader(), 0);
        bam1_t* b = bam1_init();
        while (in->bam_read1(b) > 0) ++total;
        bam1_destroy(b);
    }
    for (const Case& c : {Case{4, 3000, true}, Case{1, 3000, true}, Case{4, total - 1, false}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + " bad record " + std::to_string(c.badAt));
        RingRun r;
        r.threads = c.threads;
        r.badAt = c.badAt;
        const Outcome o = write(d, &ref, "bad", r);
        EXPECT_GT(o.records, c.badAt);
        EXPECT_GT(o.poolEncoded, 0);
        if (c.writeFails) {
            EXPECT_GT(o.firstFailure, c.badAt);
            EXPECT_TRUE(o.failedAfter);
        } else {
            EXPECT_EQ(o.firstFailure, -1);
        }
        EXPECT_LT(o.done, 0);
        EXPECT_LT(o.doneAgain, 0);
        EXPECT_EQ(o.code, 512);
        EXPECT_EQ(o.text, "Failed to encode container");
        // The failed output does not end like a complete file.
        ASSERT_GT(o.bytes.size(), sizeof kCramEofContainer);
        EXPECT_FALSE(endsComplete(o.bytes));
    }
    eraseRefHandle(&ref);
}

TEST(CramRing, DestroyedWithoutCloseWaitsForThePool) {
    testutil::TempDir d;
    FAHandle ref(kFa.c_str());
    thread_coop pool;
    for (int i = 0; i < 4; ++i) pool.startWorker([] {});
    {
        std::unique_ptr<BAMHandle> in = openBamFile(kBam.c_str(), nullptr, 0);
        ASSERT_EQ(in->readHeader(), 0);
        bam1_t* b = bam1_init();
        CramWriter w(d.file("x.cram"), &ref, {{"reads_per_slice", "40"}});
        w.open(nullptr, in->header(), 1, 1);
        w.enableAsync(&pool);
        for (int i = 0; i < 4000 && in->bam_read1(b) > 0; ++i) ASSERT_EQ(w.write(b), 0);
        EXPECT_GT(w.poolEncodedContainers(), 0);
        bam1_destroy(b);
    }
    // Not closed: no end-of-file container makes it look complete.
    const std::string bytes = slurp(d.file("x.cram"));
    ASSERT_GT(bytes.size(), sizeof kCramEofContainer);
    EXPECT_FALSE(endsComplete(bytes));
    eraseRefHandle(&ref);
}

namespace {

// Writes every input record through w into path and closes: doneBam's result.
int writeAll(CramWriter& w, const std::string& path, thread_coop* pool) {
    std::unique_ptr<BAMHandle> in = openBamFile(kBam.c_str(), nullptr, 0);
    EXPECT_EQ(in->readHeader(), 0);
    bam1_t* b = bam1_init();
    w.open(path.c_str(), in->header(), 1, 1);
    if (pool) w.enableAsync(pool);
    while (in->bam_read1(b) > 0) EXPECT_EQ(w.write(b), 0);
    bam1_destroy(b);
    return w.doneBam();
}

}  // namespace

TEST(CramRing, ReopenedWriterLearnsAfresh) {
    // A writer reused for a second file (as an engine does shard after
    // shard) writes it as a new writer would.
    testutil::TempDir d;
    FAHandle ref(kFa.c_str());
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    const WriterOptions options = {{"reads_per_slice", "60"}};
    for (thread_coop* p : {(thread_coop*)nullptr, &pool}) {
        SCOPED_TRACE(p ? "pool" : "no pool");
        mkdir(d.file("a").c_str(), 0755);
        mkdir(d.file("b").c_str(), 0755);
        CramWriter fresh(d.file("a/o.cram"), &ref, options);
        ASSERT_EQ(writeAll(fresh, d.file("a/o.cram"), p), 0);
        CramWriter reused(d.file("b/o.cram"), &ref, options);
        ASSERT_EQ(writeAll(reused, d.file("b/first.cram"), p), 0);
        ASSERT_EQ(writeAll(reused, d.file("b/o.cram"), p), 0);
        EXPECT_TRUE(slurp(d.file("a/o.cram")).substr(26) == slurp(d.file("b/o.cram")).substr(26));
        EXPECT_TRUE(slurp(d.file("a/o.cram.crai")) == slurp(d.file("b/o.cram.crai")));
    }
    eraseRefHandle(&ref);
}

TEST(CramRing, ContainersTheLibraryEndsAreWrittenInOrderAndIndexed) {
    // With the automatic multi-reference rule the library itself ends a
    // container at a reference change; it is encoded, written and indexed
    // in its place like any other.
    QV_NEED(cramtest::haveSamtools(), "samtools");
    testutil::TempDir d;
    FAHandle ref(kFa.c_str());
    RingRun r;
    r.options = {{"reads_per_slice", "60"}, {"multi_ref_per_slice", "-1"}};
    const auto [serial, ring] = serialAndRing(d, &ref, r, 4);
    EXPECT_TRUE(ring.bytes.substr(26) == serial.bytes.substr(26));
    EXPECT_TRUE(ring.crai == serial.crai);
    const std::string out = d.file("ring") + "/o.cram", copy = d.file("copy.cram");
    const std::string st = cramtest::samtools(d);
    ASSERT_EQ(system(("cp " + cramtest::q(out) + " " + cramtest::q(copy) + " && " + st + " index " + cramtest::q(copy) +
                      " && zcat " + cramtest::q(copy + ".crai") + " > " + cramtest::q(d.file("theirs.txt")) +
                      " && zcat " + cramtest::q(out + ".crai") + " > " + cramtest::q(d.file("ours.txt")))
                         .c_str()),
              0);
    EXPECT_EQ(slurp(d.file("ours.txt")), slurp(d.file("theirs.txt")));
    eraseRefHandle(&ref);
}

namespace {

// Runs body without a pool and with one of three threads, each in its own
// folder.
void eachPool(const std::function<void(FAHandle&, thread_coop*, const std::string&)>& body) {
    testutil::TempDir d;
    FAHandle ref(kFa.c_str());
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    for (thread_coop* p : {(thread_coop*)nullptr, &pool}) {
        SCOPED_TRACE(p ? "pool" : "no pool");
        const std::string dir = d.file(p ? "pool" : "serial");
        mkdir(dir.c_str(), 0755);
        body(ref, p, dir);
    }
    eraseRefHandle(&ref);
}

}  // namespace

TEST(CramRing, OpenedAgainBeforeCloseLeavesTheEarlierFileUnfinished) {
    // A writer opened on a new file while the earlier one was not closed
    // drops what it had pending: the earlier file must not end like a
    // complete one, and the new file and its index hold only its own records.
    eachPool([](FAHandle& ref, thread_coop* p, const std::string& dir) {
        const WriterOptions options = {{"reads_per_slice", "40"}};
        mkdir((dir + "/a").c_str(), 0755);
        CramWriter fresh(dir + "/a/o.cram", &ref, options);
        ASSERT_EQ(writeAll(fresh, dir + "/a/o.cram", p), 0);
        CramWriter reused(dir + "/o.cram", &ref, options);
        {
            std::unique_ptr<BAMHandle> in = openBamFile(kBam.c_str(), nullptr, 0);
            ASSERT_EQ(in->readHeader(), 0);
            bam1_t* b = bam1_init();
            reused.open((dir + "/left.cram").c_str(), in->header(), 1, 1);
            if (p) reused.enableAsync(p);
            for (int i = 0; i < 3000 && in->bam_read1(b) > 0; ++i) ASSERT_EQ(reused.write(b), 0);
            bam1_destroy(b);
        }
        ASSERT_EQ(writeAll(reused, dir + "/o.cram", p), 0);
        const std::string left = slurp(dir + "/left.cram");
        EXPECT_GT(left.size(), sizeof kCramEofContainer);
        EXPECT_FALSE(endsComplete(left));
        EXPECT_TRUE(slurp(dir + "/a/o.cram").substr(26) == slurp(dir + "/o.cram").substr(26));
        EXPECT_TRUE(slurp(dir + "/a/o.cram.crai") == slurp(dir + "/o.cram.crai"));
    });
}

TEST(CramRing, ShardAfterAFailedShardHoldsOnlyItsOwnContainers) {
    // An engine's writer whose shard failed must not hand that shard's
    // containers or index entries on with the next shard it writes.
    eachPool([](FAHandle& ref, thread_coop* p, const std::string& dir) {
        const WriterOptions options = {{"reads_per_slice", "40"}};
        auto shard = [&](CramWriter& w, const std::string& path, int64_t badAt) {
            std::unique_ptr<BAMHandle> in = openBamFile(kBam.c_str(), nullptr, 0);
            EXPECT_EQ(in->readHeader(), 0);
            bam1_t* b = bam1_init();
            w.open(path.c_str(), in->header(), 0, 1);
            if (p) w.enableAsync(p);
            testing::internal::CaptureStderr();
            for (int64_t i = 0; in->bam_read1(b) > 0; ++i) {
                if (i == badAt) spoil(b);
                w.write(b);
            }
            bam1_destroy(b);
            int rc = w.doneBam();
            testing::internal::GetCapturedStderr();
            return rc;
        };
        auto sizes = [](CramWriter& w, size_t* entries) {
            std::unique_ptr<WriterDataImpl> data(w.takeData());
            CramData* cd = dynamic_cast<CramData*>(data.get());
            std::vector<int64_t> out;
            *entries = 0;
            if (!cd) return out;
            *entries = cd->entries.size();
            for (const cram_container_ptr& c : cd->containers) out.push_back(c->length);
            return out;
        };
        CramWriter fresh(dir + "/a.tmp", &ref, options);
        ASSERT_EQ(shard(fresh, dir + "/a.tmp", -1), 0);
        size_t freshEntries = 0, reusedEntries = 0;
        const std::vector<int64_t> want = sizes(fresh, &freshEntries);
        CramWriter reused(dir + "/b.tmp", &ref, options);
        ASSERT_LT(shard(reused, dir + "/bad.tmp", 3000), 0);
        ASSERT_EQ(shard(reused, dir + "/b.tmp", -1), 0);
        EXPECT_EQ(sizes(reused, &reusedEntries), want);
        EXPECT_EQ(reusedEntries, freshEntries);
    });
}
