// The chunk-file training pipeline: the reader's UMI groups and chunk cuts,
// in-order folding, the in-flight window, and failures carried out of run.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "../UmiSimUtil.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/train/UmiTask.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadStream.h"
#include "readdata/reads/Read.h"

using namespace readtest;

namespace {

// Hands out copies of its records; optionally throws at one record.
class VectorStream : public ReadStream {
public:
    using ReadStream::read;
    // The stream owns the records it was given. Callers only ever get copies, so freeing these
    // leaves a caller's own buffer untouched.
    ~VectorStream() override {
        for (bam1_t* r : records) bam1_destroy(r);
    }
    // Records differ only in name and aux data, so the tag alone decides how the reader groups
    // them.
    void add(const std::string& name, const std::string& aux) {
        bam1_t* b = bam1_init();
        fillRecord(b, RecordSpec(name, 0, 0, 100, "10M", -1, -1, 0, "", {}, aux));
        records.push_back(b);
    }
    // Returns 1 for a record and 0 at the end. A null record is allocated on the first call and
    // then reused, and the caller has to destroy it.
    int read(bam1_t*& record, int& streamIndex) override {
        streamIndex = 0;
        // Tested before the end of the data and before anything is copied, so the record at failAt
        // is never handed out. The default SIZE_MAX is out of reach.
        if (at == failAt) throw RuntimeError("chunk file broke");
        if (at >= records.size()) return 0;
        if (!record) record = bam1_init();
        bam1_assign(record, records[at++]);
        return 1;
    }
    std::vector<bam1_t*> records;
    // Index of the next record, and so also the count handed out so far; StopEndsTheRunQuietly
    // reads it after the run.
    size_t at = 0;
    size_t failAt = SIZE_MAX;
};

// What one chunk held when it was folded.
struct Folded {
    int seq;
    std::vector<std::string> groups;  // key text (compared part) and size
};

// A task that does no real work but notes which chunks reach each stage, in which order. The using
// lines open up the loops and the state behind them, so a test can drive the stages by hand or
// inspect how the run ended. The fail, delay and stop settings have to be in place before run is
// called.
class RecordingTask : public UmiTask {
public:
    using UmiTask::UmiTask;
    using UmiTask::consumeLoop;
    using UmiTask::input;
    using UmiTask::inputDone;
    using UmiTask::lastProduced;
    using UmiTask::processLoop;

    std::unique_ptr<UmiChunk> newChunk() override { return std::unique_ptr<UmiChunk>(new UmiChunk()); }
    void processChunk(UmiChunk* c) override {
        {
            // lastConsumed moves while other chunks are being processed, so it is read under the
            // lock. Chunk 5 arriving while lastConsumed is 3 counts as 2 ahead.
            std::lock_guard<std::mutex> lk(resultLock);
            maxAhead = std::max(maxAhead, c->seq - lastConsumed);
        }
        processed.push_back(c->seq);
        // This is a standard exception, while the reader and the folding throw RuntimeError.
        // FailuresLeaveRun catches RuntimeError only, so run must hand this one on as that type.
        if (failProcessAt == c->seq) throw std::runtime_error("processing broke");
    }
    // The delay comes first, to give the reader time to run ahead. The chunk is noted before the
    // failure and stop checks, so the chunk that triggers either one is in folded too.
    void consumeChunk(UmiChunk* c) override {
        if (consumeDelay) std::this_thread::sleep_for(std::chrono::milliseconds(consumeDelay));
        Folded f{c->seq, {}};
        // The key is a pointer with a length, and the length may be shorter than the tag value. In
        // duplex mode AC-1 and AC-2 share the key AC, which gives "ACx2".
        for (const UmiReadGroup& g : *c->groups)
            f.groups.push_back(std::string(g.first.first, size_t(g.first.second)) + "x" +
                               std::to_string(g.second.size()));
        folded.push_back(f);
        if (failConsumeAt == c->seq) throw RuntimeError("folding broke");
        if (int(folded.size()) == stopAfter) stop();
    }

    std::vector<int> processed;
    std::vector<Folded> folded;
    int maxAhead = 0;
    int consumeDelay = 0;
    // Chunks are numbered from 0, so -1 matches none and switches the failure off.
    int failProcessAt = -1;
    int failConsumeAt = -1;
    int stopAfter = -1;  // folds this many chunks, then stops the run
};

// Joins the groups of all chunks in folding order, which makes the result independent of where the
// chunks were cut.
std::vector<std::string> allGroups(const RecordingTask& t) {
    std::vector<std::string> out;
    for (const Folded& f : t.folded) out.insert(out.end(), f.groups.begin(), f.groups.end());
    return out;
}

// Share of one test record in a chunk: (data length + 56) x 1.5.
int64_t share(const std::string& aux) {
    // Built with the same fields as VectorStream::add, so that data_len matches the records the
    // chunk test feeds in.
    RecordPtr r;
    fillRecord(r.get(), RecordSpec("n0", 0, 0, 100, "10M", -1, -1, 0, "", {}, aux));
    // With a data_len of 44 this is (44 + 56) x 1.5 = 150; a fraction is cut off.
    return int64_t((r.get()->data_len + 56) * 1.5);
}

// Only neighbouring records are joined: AAA coming back after AAC opens a new group. In duplex
// mode the last two characters are left out of the key, but the whole lengths must agree, so AC-1
// and AC-12 give the keys AC and AC-. A skipped record does not split the group around it.
TEST(UmiTask, ReaderGroupsByTagValue) {
    struct Case {
        const char* label;
        int duplex;
        std::vector<const char*> values;  // "" : no tag; "=": empty value
        std::vector<std::string> groups;
        int64_t skipped;
    } cases[] = {
        {"plain", -1, {"AAA", "AAA", "AAC", "AAC", "AAA"}, {"AAAx2", "AACx2", "AAAx1"}, 0},
        {"duplex ignores the last two", 1, {"AC-1", "AC-2", "AG-1"}, {"ACx2", "AGx1"}, 0},
        {"duplex needs equal lengths", 1, {"AC-1", "AC-12"}, {"ACx1", "AC-x1"}, 0},
        {"untagged and empty skipped", -1, {"", "AAA", "=", "AAA", ""}, {"AAAx2"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UMIParam p;
        p.duplex = c.duplex;
        std::unique_ptr<VectorStream> s(new VectorStream());
        for (size_t i = 0; i < c.values.size(); ++i) {
            const std::string v = c.values[i];
            // An empty v writes no tag at all, while "=" writes a tag whose value is empty. The
            // reader has to skip both.
            s->add("n" + std::to_string(i), v.empty() ? std::string() : zTag("XR", v == "=" ? "" : v));
        }
        // The chunk size is far beyond these few records, so every case ends in a single chunk.
        RecordingTask t(&p, std::move(s), 1 << 30, 2);
        t.run();
        ASSERT_EQ(t.folded.size(), 1u);
        EXPECT_EQ(t.folded[0].seq, 0);
        EXPECT_EQ(allGroups(t), c.groups);
        // Skipped records count as read as well: the last case reads 5 and skips 3 of them.
        EXPECT_EQ(t.recordsRead, int64_t(c.values.size()));
        EXPECT_EQ(t.recordsWithoutTag, c.skipped);
    }
}

// A chunk closes only where a group starts, once it holds chunkSize bytes.
TEST(UmiTask, ChunksCloseAtGroupStartsOnceFull) {
    // All values have three letters, so every record weighs the same. With a limit of 3 shares,
    // CCC starts at 2 and stays in the chunk, while GGG starts at 4 and opens the next one. A
    // limit of 1 cuts at each new group. A limit of 4 shares plus one byte is just missed when GGG
    // starts, so nothing is cut.
    const int64_t one = share(zTag("XR", "AAA"));
    struct Case {
        int64_t chunkSize;
        std::vector<std::vector<std::string>> chunks;
    } cases[] = {
        {3 * one, {{"AAAx2", "CCCx2"}, {"GGGx2"}}},
        {1, {{"AAAx2"}, {"CCCx2"}, {"GGGx2"}}},
        {4 * one + 1, {{"AAAx2", "CCCx2", "GGGx2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunkSize);
        UMIParam p;
        std::unique_ptr<VectorStream> s(new VectorStream());
        int n = 0;
        for (const char* v : {"AAA", "AAA", "CCC", "CCC", "GGG", "GGG"}) s->add("n" + std::to_string(n++), zTag("XR", v));
        RecordingTask t(&p, std::move(s), int32_t(c.chunkSize), 4);
        t.run();
        ASSERT_EQ(t.folded.size(), c.chunks.size());
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(t.folded[i].seq, int(i));
            EXPECT_EQ(t.folded[i].groups, c.chunks[i]);
        }
    }
}

TEST(UmiTask, EmptyFileFoldsNothing) {
    UMIParam p;
    RecordingTask t(&p, std::unique_ptr<ReadStream>(new VectorStream()), 100, 1);
    t.run();
    EXPECT_TRUE(t.folded.empty());
    // No chunk was cut, so lastProduced keeps its value from before chunk 0, yet the input must
    // still be marked as finished.
    EXPECT_EQ(t.lastProduced, -1);
    EXPECT_EQ(t.inputDone, 1);
}

// With a window of 1, chunk k is handed on only once k - 1 was taken.
TEST(UmiTask, WindowThrottlesTheReader) {
    for (int window : {1, 3}) {
        UMIParam p;
        std::unique_ptr<VectorStream> s(new VectorStream());
        // Two records per value make 20 groups, and the chunk size of 1 below turns each group
        // into its own chunk.
        for (int i = 0; i < 40; ++i) s->add("n" + std::to_string(i), zTag("XR", "G" + std::to_string(i / 2)));
        RecordingTask t(&p, std::move(s), 1, window);
        // Slow folding makes the reader the faster side; without it the window might never fill.
        t.consumeDelay = 2;
        t.run();
        ASSERT_EQ(t.folded.size(), 20u);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(t.folded[size_t(i)].seq, i);
        // How far the reader really gets depends on timing, so only the upper bound is checked.
        EXPECT_LE(t.maxAhead, window);
    }
}

// Chunk 1 processed before chunk 0 still folds after it.
TEST(UmiTask, FoldsInCutOrder) {
    // The loops are called one after the other on this thread instead of through run. That fixes
    // the processing order at 1, 0, 2, and the stream is left empty because the chunks are queued
    // by hand.
    UMIParam p;
    RecordingTask t(&p, std::unique_ptr<ReadStream>(new VectorStream()), 100, 4);
    for (int seq : {1, 0, 2}) {
        std::unique_ptr<UmiChunk> c(new UmiChunk());
        c->seq = seq;
        // consumeChunk dereferences groups, so even a chunk without reads needs a list.
        c->groups.reset(new UmiReadGroupList());
        t.input.push(c.release());
    }
    // The null follows the last chunk as the end mark of the queue; it never reaches processChunk.
    t.input.push(nullptr);
    // Stands in for the reader: these two fields say that chunk 2 is the last one and that no more
    // will come.
    t.lastProduced = 2;
    t.inputDone = 1;
    t.processLoop();
    t.consumeLoop();
    EXPECT_EQ(t.processed, (std::vector<int>{1, 0, 2}));
    ASSERT_EQ(t.folded.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.folded[size_t(i)].seq, i);
}

// Every failure, whichever stage it starts in, leaves run as an error once
// both pipeline threads have ended; nothing hangs and nothing leaks.
TEST(UmiTask, FailuresLeaveRun) {
    // With 30 records there are 15 chunks of two. The reader fails at record 7, the second one of
    // G3, so the error arrives in the middle of a group while earlier chunks may still be under
    // way.
    struct Case {
        const char* label;
        size_t readFail;
        int processFail;
        int consumeFail;
        const char* message;
    } cases[] = {{"reader", 7, -1, -1, "chunk file broke"},
                 {"processor", SIZE_MAX, 2, -1, "processing broke"},
                 {"consumer", SIZE_MAX, -1, 1, "folding broke"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UMIParam p;
        std::unique_ptr<VectorStream> s(new VectorStream());
        for (int i = 0; i < 30; ++i) s->add("n" + std::to_string(i), zTag("XR", "G" + std::to_string(i / 2)));
        s->failAt = c.readFail;
        RecordingTask t(&p, std::move(s), 1, 1);
        t.failProcessAt = c.processFail;
        t.failConsumeAt = c.consumeFail;
        try {
            t.run();
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            // Looks for the text anywhere in the message, so extra wording around it is accepted.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A stop from the folding ends the run without an error: no chunk is folded
// after it, and the reader ends within its window of the stop.
TEST(UmiTask, StopEndsTheRunQuietly) {
    UMIParam p;
    std::unique_ptr<VectorStream> s(new VectorStream());
    for (int i = 0; i < 200; ++i) s->add("n" + std::to_string(i), zTag("XR", "G" + std::to_string(i / 2)));
    // The task takes the stream over, so this pointer is good only as long as t holds it.
    const VectorStream* stream = s.get();
    RecordingTask t(&p, std::move(s), 1, 2);
    t.stopAfter = 3;
    t.consumeDelay = 1;
    t.run();
    ASSERT_EQ(t.folded.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.folded[size_t(i)].seq, i);
    // Three chunks use six records and the window allows only a few more, so most of the 200 must
    // remain unread.
    EXPECT_LT(stream->at, 200u);
}

TEST(UmiTask, TagMustBeTwoCharacters) {
    UMIParam p;
    p.umi_tag = "XRX";
    std::unique_ptr<VectorStream> s(new VectorStream());
    s->add("n0", zTag("XR", "AAA"));
    RecordingTask t(&p, std::move(s), 100, 1);
    // The constructor has already accepted the tag above; the error is expected from run.
    EXPECT_THROW(t.run(), InvalidArgument);
}

// Chunk files cut and sorted by samtools and concatenated by pysam: our
// merged stream is samtools' order of the whole file (records without the
// tag first, in no defined order among themselves), and the reader's groups
// are pysam's grouping by tag value.
TEST(UmiTask, ChunkFileAgreesWithSamtoolsAndPysam) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    testutil::TempDir dir;
    const MultiChunkFileInfo info = umisim::simulatedChunkFile(dir.path(), 11, 30, 25, 4, 3);
    ASSERT_EQ(info.second.size(), 5u);
    std::vector<std::string> order;
    {
        // Each line is a name and a flag, the same text that is built for merged below.
        std::ifstream in(dir.file("order.txt"));
        for (std::string line; std::getline(in, line);) order.push_back(line);
    }
    std::vector<std::string> groups;
    {
        std::ifstream in(dir.file("groups.txt"));
        std::string v;
        // Value and count are joined into the form that consumeChunk uses, so the lists compare
        // directly.
        for (int n; in >> v >> n;) groups.push_back(v + "x" + std::to_string(n));
    }
    ASSERT_GT(groups.size(), 50u);
    for (int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        // Declared ahead of the streams and the task that use it, so it is destroyed after them.
        // With 0 threads it stays null, and the results must be the same.
        std::unique_ptr<thread_coop> pool;
        if (threads) {
            pool.reset(new thread_coop());
            for (int i = 0; i < threads; ++i) pool->startWorker([] {});
        }
        UMIParam p;
        std::unique_ptr<ReadStream> s = openUmiChunkStream(p, info, pool.get());
        std::vector<std::string> merged;
        size_t untagged = 0;
        bam1_t* b = nullptr;
        while (s->read(b) > 0) {
            // The reads of a pair share their name, so the flag is needed to tell them apart.
            merged.push_back(std::string(bam1_qname(b)) + " " + std::to_string(b->core.flag));
            if (!bam1_aux_find(b, "XR")) ++untagged;
        }
        bam1_destroy(b);
        s->close();
        // The std::equal call below takes no end for its second range, so equal sizes have to be
        // established first.
        ASSERT_EQ(merged.size(), order.size());
        ASSERT_GT(untagged, 0u);
        // Records without the tag are equal to each other: compare them as a set.
        std::vector<std::string> a(merged.begin(), merged.begin() + long(untagged));
        std::vector<std::string> e(order.begin(), order.begin() + long(untagged));
        std::sort(a.begin(), a.end());
        std::sort(e.begin(), e.end());
        EXPECT_EQ(a, e);
        EXPECT_TRUE(std::equal(merged.begin() + long(untagged), merged.end(), order.begin() + long(untagged)));

        // The first stream has been read to its end, so the task gets a new one. The small chunk
        // size cuts the file several times, which the next check confirms.
        RecordingTask t(&p, openUmiChunkStream(p, info, pool.get()), 4096, 2);
        t.run();
        EXPECT_GT(t.folded.size(), 1u);
        EXPECT_EQ(allGroups(t), groups);
        EXPECT_EQ(t.recordsWithoutTag, int64_t(untagged));
    }
}

}  // namespace
