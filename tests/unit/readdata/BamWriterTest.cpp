// BAM writers: whole files with their index, shard fragments joined by the
// parallel writer, the writer options, and write failures. samtools is the
// oracle for files, records and index answers.
#include "readdata/io/BGZFHandle.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "BamTestUtil.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/cram/CramWriter.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace bamtest;

namespace {

// The samtools comparison queries these through both indexes. They cover whole contigs, a single
// first base, the last bases of each contig, and chr1:16380-16390, which straddles 16384, the
// width of one window in a BAI linear index.
const char* const kRegions[] = {"chr1",          "chr1:1-1",         "chr1:16380-16390", "chr1:19990-20000",
                                "chr2:100-5000", "chr2:14990-15000", "chr3",             "chr3:13000-13502"};

// Owns the records, which need bam1_destroy. The handle is kept after loading because the tests
// lend its header to the writers they open.
struct Input {
    std::unique_ptr<BAMHandle> handle;
    std::vector<bam1_t*> records;
    ~Input() {
        for (bam1_t* b : records) bam1_destroy(b);
    }
};

// The result comes back through the argument because ASSERT macros need a function returning void.
// A failed assertion leaves this helper, not the test that called it.
void loadSample(Input& in) {
    const std::string path = testdata("sample.bam");
    in.handle = openBamFile(path.c_str(), nullptr, 0);
    ASSERT_GE(in.handle->readHeader(), 0);
    for (;;) {
        bam1_t* b = bam1_init();
        if (in.handle->bam_read1(b) <= 0) {
            bam1_destroy(b);
            break;
        }
        in.records.push_back(b);
    }
    // The loop above stops in the same way at end of file and on a read error, so this fixed count
    // is what catches a sample read only in part.
    ASSERT_EQ(in.records.size(), 14604u);
}

// With n = 0 the pool exists but has no workers. The writer tests then skip enableAsync and write
// synchronously.
std::unique_ptr<thread_coop> makePool(int n) {
    std::unique_ptr<thread_coop> p(new thread_coop());
    for (int i = 0; i < n; ++i) p->startWorker([] {});
    return p;
}

// Records, index answers and file integrity against samtools.
void expectLikeSample(const TempDir& dir, const std::string& bam, const std::string& index) {
    EXPECT_EQ(system(("samtools quickcheck -v '" + bam + "'").c_str()), 0);
    EXPECT_EQ(run("samtools view '" + bam + "'"), run("samtools view '" + testdata("sample.bam") + "'"));
    const std::string oracle = dir.file("oracle.bam");
    // The oracle index is built on a copy, because samtools index would otherwise replace an index
    // that the writer left beside its own output.
    ASSERT_EQ(system(("cp '" + bam + "' '" + oracle + "' && samtools index '" + oracle + "'").c_str()), 0);
    // Option -X names the index file explicitly, so this also works for an index stored under a
    // name samtools would not look for, such as out.bai.
    for (const char* r : kRegions)
        EXPECT_EQ(run("samtools view -X '" + bam + "' '" + index + "' '" + r + "'"),
                  run("samtools view '" + oracle + "' '" + r + "'"))
            << r;
    // idxstats gets just the BAM name here, so the index has to stand beside it with the .bai
    // suffix. It compares the per-contig read counts kept in the index, which region queries do
    // not show.
    const std::string ours = dir.file("ours.bam");
    ASSERT_EQ(system(("cp '" + bam + "' '" + ours + "' && cp '" + index + "' '" + ours + ".bai'").c_str()), 0);
    EXPECT_EQ(run("samtools idxstats '" + ours + "'"), run("samtools idxstats '" + oracle + "'"));
}

// The interval is half-open, so neighbouring shards share a bound without sharing a read: a start
// of 7000 belongs to {0, 7000, 16384} and not to {0, 0, 7000}. Equal bounds, as in {2, 13502,
// 13502}, take nothing.
struct Shard {
    int tid;
    int begin, end;  // start positions taken: [begin, end); tid -1 = unplaced
};

// Shards across every contig, an empty one, and the unplaced reads.
const Shard kShards[] = {{0, 0, 7000},     {0, 7000, 16384}, {0, 16384, 20000}, {1, 0, 15000},
                         {2, 0, 50},       {2, 50, 13502},   {2, 13502, 13502}, {-1, 0, 0}};

// Selection goes by start position, not by overlap. A read that starts at 6990 and reaches past
// 7000 is written by the first shard alone. For a negative tid the bounds are not looked at.
bool inShard(const bam1_t* b, const Shard& s) {
    if (s.tid < 0) return b->core.refID < 0;
    return b->core.refID == s.tid && b->core.pos >= s.begin && b->core.pos < s.end;
}

}  // namespace

// The parameters are the number of pool workers and the compression level. Zero workers leaves the
// writer synchronous, and level -1 leaves the option unset so that the default applies.
class BamWriterModes : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(BamWriterModes, WholeFileWithIndexMatchesSamtools) {
    QV_NEED(haveSamtools(), "samtools");
    const int threads = std::get<0>(GetParam());
    const int level = std::get<1>(GetParam());
    Input in;
    loadSample(in);
    TempDir dir;
    WriterOptions opts;
    if (level >= 0) opts["bam_compression"] = std::to_string(level);
    std::unique_ptr<ReadWriter> w(createReadWriter(dir.file("out.bam"), nullptr, opts, "BAM"));
    ASSERT_NE(dynamic_cast<BamWriter*>(w.get()), nullptr);
    // A null path keeps the one given at construction. The two flags select header and index: 1, 1
    // writes both, 1, 0 leaves out the index, and 0, 1 makes a headerless fragment whose index
    // data is fetched with takeData.
    w->open(nullptr, in.handle->header(), 1, 1);
    auto pool = makePool(threads);
    if (threads) w->enableAsync(pool.get());
    for (bam1_t* b : in.records) ASSERT_EQ(w->write(b), 0);
    ASSERT_EQ(w->doneBam(), 0);
    // The index went to its own file, so nothing is left to hand to a parallel merge.
    EXPECT_EQ(w->takeData(), nullptr);
    expectLikeSample(dir, dir.file("out.bam"), dir.file("out.bam.bai"));
    // Level 0 stores the data uncompressed. The record checks pass at any level, so the size is
    // what shows that the option took effect.
    if (level == 0) {
        EXPECT_GT(fs::file_size(dir.file("out.bam")), 2 * fs::file_size(testdata("sample.bam")));
    }
}

INSTANTIATE_TEST_SUITE_P(SyncAsyncLevels, BamWriterModes,
                         ::testing::Values(std::make_tuple(0, -1), std::make_tuple(4, -1), std::make_tuple(0, 0),
                                           std::make_tuple(3, 1)));

TEST(BamWriter, IndexPathOptionAndNoIndexMode) {
    Input in;
    loadSample(in);
    TempDir dir;
    WriterOptions opts{{"output_index_file", dir.file("elsewhere.bai")}};
    BamWriter w(dir.file("a.bam"), opts);
    w.open(nullptr, in.handle->header(), 1, 1);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(w.write(in.records[i]), 0);
    ASSERT_EQ(w.doneBam(), 0);
    EXPECT_TRUE(fs::exists(dir.file("elsewhere.bai")));
    // The option replaces the default name, output path plus .bai. It does not add a second index.
    EXPECT_FALSE(fs::exists(dir.file("a.bam.bai")));

    // Reused on a new path without an index.
    w.open(dir.file("b.bam").c_str(), in.handle->header(), 1, 0);
    EXPECT_EQ(w.openedPath, dir.file("b.bam"));
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(w.write(in.records[i]), 0);
    ASSERT_EQ(w.doneBam(), 0);
    EXPECT_FALSE(fs::exists(dir.file("b.bam.bai")));
    // This requirement stands late so that the checks above also run where samtools is absent.
    QV_NEED(haveSamtools(), "samtools");
    EXPECT_EQ(run("samtools view -c '" + dir.file("b.bam") + "'"), "100\n");
}

TEST(BamWriter, FormatsAreChosenOrRefused) {
    struct Case {
        const char* format;
        bool ok;
    } cases[] = {{"bam", true}, {"BAM", true}, {"Bam", true}, {"sam", false}, {"", false}};
    for (const Case& c : cases) {
        if (c.ok) {
            std::unique_ptr<ReadWriter> w(createReadWriter("x.bam", nullptr, {}, c.format));
            EXPECT_NE(dynamic_cast<BamWriter*>(w.get()), nullptr) << c.format;
            std::unique_ptr<ParallelReadWriter> p(createParallelReadWriter("x.bam", nullptr, {}, c.format));
            EXPECT_NE(dynamic_cast<ParallelBamWriter*>(p.get()), nullptr) << c.format;
        } else {
            // The path ends in .cram and is still refused: the format argument decides, not the
            // file suffix.
            EXPECT_THROW(createReadWriter("x.cram", nullptr, {}, c.format), InvalidArgument) << c.format;
            EXPECT_THROW(createParallelReadWriter("x.cram", nullptr, {}, c.format), InvalidArgument) << c.format;
        }
    }
    // CRAM, in any case, comes from the CRAM library linked in here.
    for (const char* f : {"cram", "CRAM"}) {
        std::unique_ptr<ReadWriter> w(createReadWriter("x.cram", nullptr, {}, f));
        EXPECT_NE(dynamic_cast<CramWriter*>(w.get()), nullptr) << f;
        std::unique_ptr<ParallelReadWriter> p(createParallelReadWriter("x.cram", nullptr, {}, f));
        EXPECT_NE(dynamic_cast<ParallelCramWriter*>(p.get()), nullptr) << f;
    }
}

TEST(BamWriter, BadPoolMemoryIsRefused) {
    Input in;
    loadSample(in);
    TempDir dir;
    BamWriter w(dir.file("a.bam"), {{"async_pool_mem", "lots"}});
    // Construction and open both accept the unreadable option value. It is refused when
    // enableAsync needs it.
    w.open(nullptr, in.handle->header(), 1, 0);
    auto pool = makePool(2);
    EXPECT_THROW(w.enableAsync(pool.get()), InvalidArgument);
}

TEST(BamWriter, FullDeviceIsReported) {
    QV_NEED(fs::exists("/dev/full"), "/dev/full");
    Input in;
    loadSample(in);
    // Writes to /dev/full fail with no space left. Buffering decides when this surfaces, so the
    // test accepts an exception, a negative result from write, or one from doneBam.
    BamWriter w("/dev/full", {});
    bool failed = false;
    try {
        w.open(nullptr, in.handle->header(), 1, 0);
        for (bam1_t* b : in.records)
            if (w.write(b) < 0) {
                failed = true;
                break;
            }
        if (!failed) failed = w.doneBam() < 0;
    } catch (const RuntimeError& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(failed);
}

// Fragments written per shard (one reused writer), joined in shard order.
class ParallelWriter : public ::testing::TestWithParam<int> {};

TEST_P(ParallelWriter, FragmentsJoinIntoOneIndexedFile) {
    QV_NEED(haveSamtools(), "samtools");
    const int threads = GetParam();
    Input in;
    loadSample(in);
    TempDir dir;
    fs::create_directory(dir.file("tmp"));
    auto pool = makePool(threads);

    std::vector<std::string> paths;
    std::vector<WriterDataImpl*> datas;
    std::unique_ptr<ReadWriter> frag(createReadWriter(dir.file("out.bam"), nullptr, {{"output_index_file", dir.file("no.bai")}}, "bam"));
    size_t written = 0;
    // One writer is reopened for each shard, so index entries or buffered bytes left from the
    // previous shard would show up in the next fragment or in the joined index.
    for (size_t s = 0; s < sizeof kShards / sizeof kShards[0]; ++s) {
        const std::string p = dir.file("frag" + std::to_string(s));
        frag->open(p.c_str(), in.handle->header(), 0, 1);
        if (threads) frag->enableAsync(pool.get());
        size_t n = 0;
        for (bam1_t* b : in.records)
            if (inShard(b, kShards[s])) {
                ASSERT_EQ(frag->write(b), 0);
                ++n;
            }
        ASSERT_EQ(frag->doneBam(), 0);
        written += n;
        paths.push_back(frag->openedPath);
        // takeData passes ownership to the caller. The data is taken before the writer is reopened
        // and later travels with its path in a Result. An empty shard still yields an object,
        // though one without a builder.
        WriterDataImpl* d = frag->takeData();
        ASSERT_NE(dynamic_cast<BamIndexData*>(d), nullptr);
        if (n == 0) {
            // Nothing but the end-of-file block, and no index data.
            EXPECT_EQ(fs::file_size(p), 28u);
            EXPECT_EQ(static_cast<BamIndexData*>(d)->builder, nullptr);
            EXPECT_TRUE(static_cast<BamIndexData*>(d)->entries.empty());
        }
        datas.push_back(d);
    }
    // The shards do not overlap, so an equal sum means that no record was left out.
    ASSERT_EQ(written, in.records.size());
    EXPECT_FALSE(fs::exists(dir.file("no.bai")));  // fragments ignore the index path

    std::string expected;
    for (const std::string& p : paths) {
        const std::string f = readFile(p);
        // Drops the 28-byte end-of-file block. An empty shard's file is just that block, so it
        // adds 28 - 28 = 0 bytes.
        expected += f.substr(0, f.size() - 28);
    }

    WriterOptions opts{{"output_index_file", dir.file("out.bai")}};
    {
        // The inner scope destroys the writer before the output is examined, so its destructor,
        // run after two closes, must not change the result either.
        ParallelBamWriter pw(dir.file("out.bam"), opts, dir.file("tmp"));
        pw.open(in.handle->header());
        EXPECT_TRUE(fs::is_empty(dir.file("tmp")));  // the staged header is gone
        EXPECT_FALSE(fs::exists(dir.file("out.bam_-1")));
        for (size_t s = 0; s < paths.size(); ++s) pw.merge(new ParallelReadWriter::Result(paths[s], datas[s]));
        pw.close();
        pw.close();  // a second close does nothing
    }
    for (const std::string& p : paths) EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(fs::exists(dir.file("out.bam.bai")));

    // Header blocks, every fragment without its end block, one end block.
    const std::string out = readFile(dir.file("out.bam"));
    const std::string eof(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28);
    ASSERT_GT(out.size(), expected.size() + 28);
    // The header's compressed length is not known beforehand, so it is what remains: an output of
    // 1000 bytes with 900 fragment bytes would leave 1000 - 900 - 28 = 72. The next check then
    // requires the fragment bytes to be copied unchanged and in merge order.
    const size_t headerLen = out.size() - expected.size() - 28;
    EXPECT_EQ(out.substr(headerLen, expected.size()), expected);
    EXPECT_EQ(out.substr(out.size() - 28), eof);
    expectLikeSample(dir, dir.file("out.bam"), dir.file("out.bai"));
}

INSTANTIATE_TEST_SUITE_P(SyncAsyncFragments, ParallelWriter, ::testing::Values(0, 4));

TEST(ParallelBamWriter, SameOutputNameStagesHeadersApart) {
    Input in;
    loadSample(in);
    TempDir dir;
    fs::create_directory(dir.file("a"));
    fs::create_directory(dir.file("b"));
    // Both writers stage their header in one temporary directory at once.
    ParallelBamWriter a(dir.file("a/x.bam"), {}, dir.path());
    ParallelBamWriter b(dir.file("b/x.bam"), {}, dir.path());
    a.open(in.handle->header());
    b.open(in.handle->header());
    a.close();
    b.close();
    QV_NEED(haveSamtools(), "samtools");
    EXPECT_EQ(system(("samtools quickcheck '" + dir.file("a/x.bam") + "' '" + dir.file("b/x.bam") + "'").c_str()), 0);
    // Without --no-PG samtools adds a line holding its own command, and the differing file names
    // would make the headers unequal.
    EXPECT_EQ(run("samtools view --no-PG -H '" + dir.file("a/x.bam") + "'"), run("samtools view --no-PG -H '" + testdata("sample.bam") + "'"));
}

TEST(ParallelBamWriter, NullResultAppendsNothing) {
    Input in;
    loadSample(in);
    TempDir dir;
    ParallelBamWriter w(dir.file("out.bam"), {}, dir.path());
    w.open(in.handle->header());
    w.merge(nullptr);
    w.close();
    const std::string out = readFile(dir.file("out.bam"));
    // Guards the subtraction below, which would wrap around for an output shorter than 28 bytes.
    ASSERT_GE(out.size(), 28u);
    EXPECT_EQ(out.substr(out.size() - 28), std::string(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28));
    QV_NEED(haveSamtools(), "samtools");
    EXPECT_EQ(system(("samtools quickcheck '" + dir.file("out.bam") + "'").c_str()), 0);
}

TEST(ParallelBamWriter, BadFragmentsAreReported) {
    Input in;
    loadSample(in);
    TempDir dir;
    // Ten bytes cannot hold the 28-byte end block that a fragment must finish with, so this file
    // opens but is rejected as corrupted.
    writeFile(dir.file("short"), "0123456789");
    struct Case {
        std::string fragment;
        const char* message;
    } cases[] = {{dir.file("missing"), "Failed to open file"}, {dir.file("short"), "Corrupted file"}};
    for (const Case& c : cases) {
        ParallelBamWriter w(dir.file("out.bam"), {}, dir.path());
        w.open(in.handle->header());
        try {
            w.merge(new ParallelReadWriter::Result(c.fragment, nullptr));
            ADD_FAILURE() << "no error for " << c.fragment;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Outside the try block on purpose: closing after a failed merge must not throw.
        w.close();
        // A failed output gets neither an end block nor an index.
        EXPECT_FALSE(fs::exists(dir.file("out.bam.bai")));
        const std::string out = readFile(dir.file("out.bam"));
        EXPECT_NE(out.substr(out.size() - 28), std::string(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28));
    }
}

TEST(ParallelBamWriter, ShortWritesAreReported) {
    QV_NEED(fs::exists("/dev/full"), "/dev/full");
    Input in;
    loadSample(in);
    TempDir dir;
    // One fragment far larger than all buffers together, and one tiny one:
    // the failure surfaces while merging or at close, never as success.
    for (size_t count : {in.records.size(), size_t(3)}) {
        BamWriter frag(dir.file("f"), {});
        frag.open(dir.file("f").c_str(), in.handle->header(), 0, 1);
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(frag.write(in.records[i]), 0);
        ASSERT_EQ(frag.doneBam(), 0);
        std::string big;
        // For the large case the fragment's blocks are repeated 20 times without their end block,
        // and one end block is added afterwards. With count 3 the loop body does not run, big
        // stays empty and the fragment is used as written.
        for (int k = 0; k < 20 && count > 3; ++k) big += readFile(dir.file("f")).substr(0, fs::file_size(dir.file("f")) - 28);
        if (!big.empty()) writeFile(dir.file("f"), big + std::string(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28));
        WriterDataImpl* d = frag.takeData();
        if (!big.empty()) {
            delete d;  // repeated bytes: no matching index data
            d = nullptr;
        }

        // The index gets a path of its own, since the default name would put it next to the device
        // under /dev.
        ParallelBamWriter w("/dev/full", {{"output_index_file", dir.file("full.bai")}}, dir.path());
        bool reported = false;
        try {
            w.open(in.handle->header());
            w.merge(new ParallelReadWriter::Result(dir.file("f"), d));
            w.close();
        } catch (const Exception& e) {
            reported = true;
            EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(reported) << count;
        EXPECT_FALSE(fs::exists(dir.file("full.bai"))) << count;
    }
}

namespace {

// A stream whose writes go through a cookie: records every write and fails
// the write numbered failAt (from 0), succeeding again afterwards.
struct CookieSink {
    std::string data;
    int writes = 0;
    int failAt = -1;
    static ssize_t write(void* c, const char* buf, size_t n) {
        CookieSink* s = static_cast<CookieSink*>(c);
        // The comparison uses the count before the increment, so failAt = 1 fails the second
        // write. The default -1 matches no write.
        if (s->writes++ == s->failAt) {
            errno = ENOSPC;
            return 0;  // the C library's end-of-space answer: nothing taken
        }
        s->data.append(buf, n);
        return ssize_t(n);
    }
    FILE* open() {
        cookie_io_functions_t io = {nullptr, &CookieSink::write, nullptr, nullptr};
        FILE* f = fopencookie(this, "w", io);
        // Unbuffered, so that writes reach the sink at once instead of waiting in the C library
        // until fclose. This must be set before the stream is used.
        setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
};

}  // namespace

TEST(AsyncFileWriter, WritesBuffersInHandOverOrder) {
    CookieSink sink;
    FILE* f = sink.open();
    {
        AsyncFileWriter w(f, "sink");
        std::string expected;
        for (int i = 0; i < 40; ++i) {  // more buffers than exist: they are reused
            AsyncFileWriter::Buffer* b = w.acquire();
            EXPECT_EQ(b->capacity, 262144);
            // Length and letter both change, 1000 times 'a', then 1001 times 'b', so swapped
            // buffers or a stale length would alter the collected text.
            b->length = 1000 + i;
            memset(b->data, 'a' + i % 26, size_t(b->length));
            expected.append(size_t(b->length), char('a' + i % 26));
            w.submit(b);
        }
        // The sink may be read only after finish, which waits for the buffers handed over. The
        // writer leaves the stream open, as the second writer below uses it again.
        w.finish();
        EXPECT_EQ(sink.data, expected);
    }
    AsyncFileWriter idle(f, "sink");  // nothing handed over: finishing is quiet
    EXPECT_NO_THROW(idle.finish());
    fclose(f);
}

TEST(AsyncFileWriter, ShortWriteStopsWritingAndIsReported) {
    CookieSink sink;
    sink.failAt = 1;
    FILE* f = sink.open();
    AsyncFileWriter w(f, "sink");
    bool reported = false;
    // The failure happens behind the hand-over, so it may be thrown by a later acquire or submit,
    // or by finish.
    try {
        for (int i = 0; i < 40; ++i) {
            AsyncFileWriter::Buffer* b = w.acquire();
            b->length = 100;
            memset(b->data, 'a' + i % 26, 100);
            w.submit(b);
        }
        w.finish();
    } catch (const RuntimeError& e) {
        reported = true;
        EXPECT_NE(std::string(e.what()).find("Failed to write to file sink"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(reported);
    // This second call may throw or not. The sink would accept writes again after its one failure,
    // so finding just the first 100 bytes proves that the writer itself stopped.
    try {
        w.finish();
    } catch (const RuntimeError&) {
    }
    // Only the bytes before the failure reached the file.
    EXPECT_EQ(sink.data, std::string(100, 'a'));
    fclose(f);
}
