// Copies a record stream into a writer in large numbered blocks: one reader
// task fills blocks, optional processing tasks run filters over them, and
// the calling thread writes finished blocks strictly in reading order.
// Blocks are recycled, so memory stays at the blocks in flight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/bam/RawReadFilter.h"
#include "base/Queue.h"

class ReadFileHeader;
class ReadStream;
class ReadWriter;
class thread_coop;

class BlockStream {
public:
    static constexpr int kBlockRecords = 1 << 20;

    // The filters one processing task applies: the stream's own, or clones
    // owned by the task. Subclasses add filter kinds of their own.
    struct Filters {
        virtual ~Filters() {}
        std::vector<RawReadFilter*> raw;
        std::vector<std::unique_ptr<RawReadFilter>> ownedRaw;
    };

    struct Data {
        explicit Data(int capacity);
        virtual ~Data() {}
        Data(const Data&) = delete;
        Data& operator=(const Data&) = delete;
        // Frees every record's data buffer and the record array.
        virtual void release();

        int id = 0;
        int capacity;
        bam1_t* records;
        int count = 0;
        int maxUsed = 0;
        int touched = 0;  // slots ever handed to a read
        int64_t bytes = 0;
        std::vector<int> index;  // stream index per record; -1 when dropped
        const Filters* filters = nullptr;  // set by the task that processes it
    };

    // The pipeline runs in parallel with a pool of at least 2 threads, else
    // sequentially on the calling thread. blockRecords is the record capacity
    // of a block.
    BlockStream(ReadFileHeader* header, ReadStream* source, ReadWriter* writer,
                const std::vector<RawReadFilter*>& rawFilters, int64_t blockBytes, int maxInFlight,
                thread_coop* pool, int blockRecords = kBlockRecords);
    virtual ~BlockStream();
    BlockStream(const BlockStream&) = delete;
    BlockStream& operator=(const BlockStream&) = delete;

    // Copies the whole source into the writer and closes it; returns the
    // close result. Every failure, in this thread or in a task, is thrown
    // here once all tasks have ended.
    virtual int run();

    int64_t recordsRead = 0;

protected:
    // For subclasses that bring filters of other kinds: own holds the
    // stream's filters (not owned by it).
    BlockStream(std::unique_ptr<Filters> own, ReadFileHeader* header, ReadStream* source, ReadWriter* writer,
                int64_t blockBytes, int maxInFlight, thread_coop* pool, int blockRecords);
    // Whether blocks need a processing stage at all.
    virtual bool hasFilters() const { return !own->raw.empty(); }
    // Independent copies of every filter for one of several processing tasks.
    virtual std::unique_ptr<Filters> cloneFilters() const;
    // Runs the raw filters over record i; false (index -1) when one drops it.
    bool applyRawFilters(Data* block, int i) const;
    ReadFileHeader* mergedHeader() const { return header; }
    const Filters* ownFilters() const { return own.get(); }

    virtual Data* readChunk();
    virtual void processBlock(Data* block);
    virtual void writeChunk(Data* block);
    void readLoop();
    void processLoop();
    // The writer's close result, or -2 when a task failed.
    int writeLoop();

private:
    void fail(std::exception_ptr e);
    void recycle(Data* block);
    void releaseAll();
    int closeWriter();

    ReadFileHeader* header;
    ReadStream* source;
    ReadWriter* writer;
    std::unique_ptr<Filters> own;
    int64_t blockBytes;
    int blockRecords;
    int lastRead = -1;
    int lastWritten = -1;
    int maxInFlight;
    int processors = 1;
    std::unique_ptr<Queue<Data>> processing;
    std::vector<Data*> finished;
    std::list<Data*> freeBlocks;
    std::vector<Data*> allBlocks;  // every live block, for release after failures
    std::mutex lock;
    std::mutex freeLock;
    std::condition_variable room;
    std::condition_variable ready;
    int readerDone = 0;
    bool aborted = false;
    std::exception_ptr error;
    thread_coop* pool;
};
