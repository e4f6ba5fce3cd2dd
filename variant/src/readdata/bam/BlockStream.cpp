/*
 * Runs the copy either as a plain loop on the calling thread or as a pipeline. In the pipeline,
 * readLoop numbers each block and hands it to processLoop through a queue, or filters it itself
 * when there is no queue, and writeLoop takes blocks from a heap in id order. The lock member
 * guards the ids, the heap and the end and error flags, while freeLock guards the block lists. The
 * first failure sets aborted, which stops the loops, and run rethrows it after the tasks have
 * ended.
 */
#include "readdata/bam/BlockStream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "readdata/bam/BamWriter.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "readdata/bam/RawReadFilter.h"
#include "readdata/bam/ReadStream.h"
#include "base/ThreadCoop.h"

namespace {

// Reversed comparison: the standard heap functions keep the largest element in front, so with this
// the front is the block with the smallest id.
struct IdAfter {
    bool operator()(const BlockStream::Data* a, const BlockStream::Data* b) const { return a->id > b->id; }
};

}  // namespace

BlockStream::Data::Data(int cap)
    : capacity(cap), records(static_cast<bam1_t*>(calloc(size_t(cap), sizeof(bam1_t)))), index(size_t(cap), 0) {
    if (!records) throw std::bad_alloc();
}

void BlockStream::Data::release() {
    if (records) {
        // A read that hit the end may have grown the slot after the last
        // record, so every slot a read was given is checked; slots never
        // touched stay untouched (the array is mostly unmapped zero pages).
        for (int i = 0; i < touched; ++i) free(records[i].data);
        free(records);
        records = nullptr;
    }
    count = maxUsed = touched = 0;
    bytes = 0;
}

BlockStream::BlockStream(ReadFileHeader* header, ReadStream* source, ReadWriter* writer,
                         const std::vector<RawReadFilter*>& rawFilters, int64_t blockBytes, int maxInFlight,
                         thread_coop* pool, int blockRecords)
    : BlockStream(std::unique_ptr<Filters>(new Filters()), header, source, writer, blockBytes, maxInFlight, pool,
                  blockRecords) {
    // The filters stay the caller's. Only raw is filled here, and ownedRaw stays empty.
    own->raw = rawFilters;
}

// Both limits are raised to at least 1. With maxInFlight at 0, the wait in readLoop could not end,
// since a freshly numbered block already makes lastRead exceed lastWritten by one.
BlockStream::BlockStream(std::unique_ptr<Filters> own, ReadFileHeader* header, ReadStream* source, ReadWriter* writer,
                         int64_t blockBytes, int maxInFlight, thread_coop* pool, int blockRecords)
    : header(header),
      source(source),
      writer(writer),
      own(std::move(own)),
      blockBytes(blockBytes),
      blockRecords(std::max(1, blockRecords)),
      maxInFlight(std::max(1, maxInFlight)),
      pool(pool) {}

BlockStream::~BlockStream() { releaseAll(); }

// allBlocks is the owning list; the other two only point into it. No lock is taken, so no task may
// still be running.
void BlockStream::releaseAll() {
    for (Data* b : allBlocks) {
        b->release();
        delete b;
    }
    allBlocks.clear();
    freeBlocks.clear();
    finished.clear();
}

BlockStream::Data* BlockStream::readChunk() {
    static ProfileCounter* counter = getProfileCounter("read_chunk");
    ProfileTimer timer(counter);
    Data* b = nullptr;
    {
        std::lock_guard<std::mutex> lk(freeLock);
        if (!freeBlocks.empty()) {
            b = freeBlocks.front();
            freeBlocks.pop_front();
        }
    }
    if (!b) {
        b = new Data(blockRecords);
        std::lock_guard<std::mutex> lk(freeLock);
        allBlocks.push_back(b);
    }
    int64_t total = 0;
    int i = 0;
    for (;;) {
        bam1_t* slot = &b->records[i];
        // Raised before the read, because a read that returns no record may still have allocated
        // the slot's data, which release must find.
        b->touched = std::max(b->touched, i + 1);
        int idx = 0;
        if (source->read(slot, idx) <= 0) break;
        b->index[size_t(i)] = idx;
        // The limit is tested after the record is stored, so a block may exceed blockBytes by its
        // last record, and a record larger than the limit still gets through in a block of its
        // own.
        total += 56 + bam1_encoded_len(slot);
        ++i;
        if (i == b->capacity || total >= blockBytes) break;
    }
    // Nothing was read, so the stream is at its end. A partly filled block is returned normally,
    // and the source is then asked once more and must report the end again.
    if (i == 0) {
        std::lock_guard<std::mutex> lk(freeLock);
        allBlocks.erase(std::find(allBlocks.begin(), allBlocks.end(), b));
        b->release();
        delete b;
        return nullptr;
    }
    b->count = i;
    b->maxUsed = std::max(b->maxUsed, i);
    b->bytes = total;
    // A recycled block still points at the filters of the task that last processed it; null makes
    // processBlock fall back to the stream's own.
    b->filters = nullptr;
    // Counts records as read, including those a filter drops later.
    recordsRead += i;
    return b;
}

std::unique_ptr<BlockStream::Filters> BlockStream::cloneFilters() const {
    std::unique_ptr<Filters> c(new Filters());
    for (RawReadFilter* f : own->raw) {
        // ownedRaw keeps the clones alive, and raw lists them in the original order, so a clone
        // set runs exactly like the original one.
        c->ownedRaw.push_back(f->clone());
        c->raw.push_back(c->ownedRaw.back().get());
    }
    return c;
}

bool BlockStream::applyRawFilters(Data* b, int i) const {
    for (RawReadFilter* f : b->filters->raw) {
        if (!f->apply(&b->records[i], b->index[size_t(i)])) {
            // The record stays in its slot and count is unchanged; writeChunk skips negative
            // indexes. Later filters do not see a dropped record.
            b->index[size_t(i)] = -1;
            return false;
        }
    }
    return true;
}

void BlockStream::processBlock(Data* b) {
    if (!b->filters) b->filters = own.get();
    if (b->filters->raw.empty()) return;
    for (int i = 0; i < b->count; ++i) applyRawFilters(b, i);
}

void BlockStream::writeChunk(Data* b) {
    {
        static ProfileCounter* counter = getProfileCounter("write_chunk");
        ProfileTimer timer(counter);
        for (int i = 0; i < b->count; ++i) {
            if (b->index[size_t(i)] < 0) continue;
            if (writer->write(&b->records[i]) < 0)
                throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), writer->openedPath.c_str(),
                                               writer->errorText()));
        }
    }
    // Reached only when every write succeeded. After a throw the block is still in allBlocks, and
    // releaseAll frees it.
    recycle(b);
}

void BlockStream::recycle(Data* b) {
    std::lock_guard<std::mutex> lk(freeLock);
    freeBlocks.push_back(b);
}

int BlockStream::closeWriter() {
    const int rc = writer->doneBam();
    if (rc < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), writer->openedPath.c_str(),
                                       writer->errorText()));
    return rc;
}

void BlockStream::fail(std::exception_ptr e) {
    {
        std::lock_guard<std::mutex> lk(lock);
        // Later errors are often consequences of the first, so the first one is kept.
        if (!error) error = e;
        aborted = true;
        ready.notify_all();
        room.notify_all();
    }
    // A null block is the end mark that stops the loop in processLoop.
    if (processing) processing->push(nullptr);
}

void BlockStream::readLoop() {
    for (;;) {
        Data* b = readChunk();
        if (!b) break;
        {
            std::unique_lock<std::mutex> lk(lock);
            b->id = ++lastRead;
            // The difference counts blocks numbered but not yet taken by the writer, this one
            // included. With maxInFlight 2 and lastWritten 3, block 5 passes (5 - 3 = 2), while
            // block 6 waits until block 4 is taken.
            room.wait(lk, [&] { return lastRead - lastWritten <= maxInFlight || aborted; });
            if (aborted) return;  // the block stays in allBlocks
        }
        if (processing) {
            processing->push(b);
        } else {
            processBlock(b);
            std::lock_guard<std::mutex> lk(lock);
            finished.push_back(b);
            std::push_heap(finished.begin(), finished.end(), IdAfter());
            ready.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> lk(lock);
        // Set under the lock, so the writer cannot miss it between its test and its wait.
        readerDone = 1;
        ready.notify_all();
    }
    if (processing) processing->push(nullptr);
}

void BlockStream::processLoop() {
    std::unique_ptr<Filters> clones;
    // Several tasks must not share filter objects, so each works on its own clones; a single task
    // uses the originals.
    if (processors > 1) clones = cloneFilters();
    const Filters* filters = clones ? clones.get() : own.get();
    while (Data* b = processing->pop()) {
        {
            std::lock_guard<std::mutex> lk(lock);
            // After a failure the queue is still emptied up to the end mark, but blocks are no
            // longer processed.
            if (aborted) continue;
        }
        b->filters = filters;
        processBlock(b);
        {
            std::lock_guard<std::mutex> lk(lock);
            finished.push_back(b);
            std::push_heap(finished.begin(), finished.end(), IdAfter());
            ready.notify_all();
        }
        pool->work(0);
    }
}

int BlockStream::writeLoop() {
    for (;;) {
        Data* b = nullptr;
        {
            std::unique_lock<std::mutex> lk(lock);
            for (;;) {
                if (aborted) return -2;
                // The reader being done is not enough: blocks may still be in processing. An empty
                // source leaves both ids at -1 and closes at once.
                if (readerDone && lastRead == lastWritten) {
                    lk.unlock();
                    return closeWriter();
                }
                // Processing tasks finish in any order. With lastWritten 0 and blocks 2 and 3
                // finished, the front is 2, so the writer sleeps until block 1 arrives.
                if (!finished.empty() && finished.front()->id == lastWritten + 1) break;
                // The next block is not ready yet: sleep until one arrives.
                ready.wait(lk);
            }
            std::pop_heap(finished.begin(), finished.end(), IdAfter());
            b = finished.back();
            finished.pop_back();
            // Advanced before the block is written, so the reader can go on filling another one
            // during the write.
            lastWritten = b->id;
            room.notify_all();
        }
        writeChunk(b);
    }
}

int BlockStream::run() {
    if (!pool || pool->workerCount() < 2) {
        try {
            for (;;) {
                Data* b = readChunk();
                if (!b) break;
                b->id = ++lastRead;
                processBlock(b);
                writeChunk(b);
                lastWritten = b->id;
            }
        } catch (...) {
            releaseAll();
            rethrowAsProgramError(std::current_exception(), "Block stream task");
        }
        releaseAll();
        return closeWriter();
    }
    if (hasFilters()) processing.reset(new Queue<Data>(uint32_t(maxInFlight)));
    std::vector<std::future<void>> tasks;
    auto guarded = [this](void (BlockStream::*fn)()) {
        return [this, fn]() {
            try {
                (this->*fn)();
            } catch (...) {
                fail(std::current_exception());
            }
        };
    };
    try {
        tasks.push_back(coop_async(pool, guarded(&BlockStream::readLoop)));
        if (processing) {
            const int threads = int(pool->workerCount());
            // Must be set before the first processLoop starts, since that decides there whether to
            // clone. 8 workers give 4 processing tasks, 3 workers give 1.
            processors = threads > 3 ? threads / 2 : 1;
            for (int i = 0; i < processors; ++i) tasks.push_back(coop_async(pool, guarded(&BlockStream::processLoop)));
        }
    } catch (...) {
        // Tasks already started must see the failure and end, because they are waited for below.
        // writeLoop then returns -2 at once.
        fail(std::current_exception());
    }
    int rc = -2;
    try {
        rc = writeLoop();
    } catch (...) {
        fail(std::current_exception());
    }
    {
        std::lock_guard<std::mutex> lk(lock);
        ready.notify_all();
    }
    // No task may outlive the blocks and the queue it works on.
    for (std::future<void>& f : tasks) f.wait();
    processing.reset();
    releaseAll();
    if (error) rethrowAsProgramError(error, "Block stream task");
    return rc;
}
