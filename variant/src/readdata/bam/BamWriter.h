// Read writers. A ReadWriter writes one BAM file from one thread: whole (a
// header, with or without a .bai) or as a headerless shard fragment whose
// index data travels with the shard result. A ParallelReadWriter assembles
// one output from such fragments: header once, fragments appended as raw
// BGZF bytes in shard order, one index built from the fragments' index data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamRecord.h"
#include "base/Queue.h"

class BAMImpl;
class FAHandle;
class thread_coop;

typedef std::map<std::string, std::string> WriterOptions;

// Level from `bam_compression`: one whole number from 0 to 9, -1 when the
// option is absent; any other text throws InvalidArgument.
int writerCompressionLevel(const WriterOptions& options);

// Per-writer data handed from a fragment writer to the parallel writer.
class WriterDataImpl {
public:
    virtual ~WriterDataImpl() {}
    // Estimated bytes held while the fragment waits for the writer.
    virtual size_t size() const { return 0; }
};

struct IndexEntry {
    int32_t tid;
    int32_t begin;
    int32_t end;
    int32_t flags;
    int64_t offset;  // BGZF virtual offset of the record's first byte
};

// A fragment's index: entries with final offsets relative to the fragment
// file, and/or a one-contig builder that already holds entries.
class BamIndexData : public WriterDataImpl {
public:
    BamIndexData() = default;
    ~BamIndexData() override;
    BamIndexData(const BamIndexData&) = delete;
    BamIndexData& operator=(const BamIndexData&) = delete;

    std::deque<IndexEntry> entries;
    std::unique_ptr<BamIndexHelper> builder;
    int32_t builderContig = -1;  // the builder's contig base
};

// Adds a fragment's index data to a builder, every offset raised by shift.
// Null data adds nothing. Throws RuntimeError when an entry is rejected.
void addIndexData(BamIndexHelper* target, BamIndexData* data, uint64_t shift);

class ReadWriter {
public:
    ReadWriter(const std::string& path, const WriterOptions& options);
    virtual ~ReadWriter();
    ReadWriter(const ReadWriter&) = delete;
    ReadWriter& operator=(const ReadWriter&) = delete;

    // path null: the constructor's path. writeHeader 0 makes a fragment.
    virtual void open(const char* path, const bam_header_t* header, int writeHeader, int buildIndex);
    // 0, or -1 when flushing or closing failed (error fields set).
    virtual int doneBam() = 0;
    // 0, or -1 when the handle failed (error fields set).
    virtual int write(const bam1_t* record) = 0;
    virtual void enableAsync(thread_coop* pool) = 0;
    virtual int errorCode() { return errorCode_; }
    virtual const char* errorText() { return errorText_.c_str(); }

    // Hands the finished fragment's data over (null when there is none).
    WriterDataImpl* takeData() {
        WriterDataImpl* d = data;
        data = nullptr;
        return d;
    }

    std::string path;
    std::string openedPath;
    int writeHeader = 0;
    int buildIndex = 1;
    int level = -1;
    WriterDataImpl* data = nullptr;
    WriterOptions options;

protected:
    int errorCode_ = 0;
    std::string errorText_;
};

// Opens a BAM output ("-" is standard output) with mode "w"/"w<level>".
// With writeHeader and a header, writes it and flushes the block; with
// buildIndex also creates the index for indexPath and its builder positioned
// after the header. Throws on failure.
std::unique_ptr<BAMImpl> openBamOutput(const std::string& path, const bam_header_t* header, int writeHeader,
                                       int level, const std::string& indexPath, int buildIndex,
                                       std::unique_ptr<BamIndex>* index, std::unique_ptr<BamIndexHelper>* builder);

class BamWriter : public ReadWriter {
public:
    BamWriter(const std::string& path, const WriterOptions& options);
    ~BamWriter() override;

    void open(const char* path, const bam_header_t* header, int writeHeader, int buildIndex) override;
    int doneBam() override;
    int write(const bam1_t* record) override;
    void enableAsync(thread_coop* pool) override;

    // Asynchronous stream callbacks.
    static void onBlockWritten(void* user, uint64_t provisional, uint64_t real);
    static int64_t asyncPoolMemory(void* user, int flag);

private:
    void flushIndex(int64_t endOffset);
    void discardIndexState();

    std::unique_ptr<BAMImpl> bam;
    const bam_header_t* header = nullptr;
    // The builder counts into the index when destroyed, so it goes first.
    std::unique_ptr<BamIndex> index;
    std::unique_ptr<BamIndexHelper> indexBuilder;
    BamIndexData pending;
    thread_coop* pool = nullptr;
    std::deque<IndexEntry> asyncBIData;
    int64_t poolMemory_ = 0;
};

// Throws InvalidArgument "Unsupported output format %s for %s" unless format
// is "bam" or (with the CRAM library linked in) "cram", in any case.
void checkWritableFormat(const std::string& path, const std::string& format);

// "bam" (any case): a BamWriter; "cram": the CRAM library's writer, which
// needs the reference. The writer is returned unopened; the caller owns it.
std::unique_ptr<ReadWriter> createReadWriter(const std::string& path, FAHandle* reference,
                                             const WriterOptions& options, const std::string& format);

// ---------------------------------------------------------------- parallel

class ParallelReadWriter {
public:
    ParallelReadWriter() = default;
    ParallelReadWriter(const ParallelReadWriter&) = delete;
    ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;

    // The part of a shard result that carries a fragment to the writer.
    class Result {
    public:
        Result() = default;
        Result(const std::string& path, WriterDataImpl* data) : path(path), data(data) {}
        virtual ~Result() { delete data; }
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;

        std::string path;
        WriterDataImpl* data = nullptr;
    };

    virtual ~ParallelReadWriter() {}
    virtual void open(const bam_header_t* header) = 0;
    // Appends one shard's fragment; takes ownership of result.
    virtual void merge(Result* result) = 0;
    virtual void close() = 0;
};

// The output file thread: 16 buffers of 256 KiB written in hand-over order by
// one dedicated thread. A short write is kept in its buffer and reported to
// the producer when that buffer comes back, or at finish.
class AsyncFileWriter {
public:
    static constexpr int kBuffers = 16;
    static constexpr int kBufferSize = 262144;

    struct Buffer {
        char* data = nullptr;
        int capacity = 0;
        int length = 0;
        int written = 0;
        int error = 0;
    };

    AsyncFileWriter(FILE* output, const std::string& path);
    // Finishes when not finished yet, discarding errors.
    ~AsyncFileWriter();
    AsyncFileWriter(const AsyncFileWriter&) = delete;
    AsyncFileWriter& operator=(const AsyncFileWriter&) = delete;

    // An empty buffer; waits while all are in flight. Throws RuntimeError
    // when the buffer's previous write was short.
    Buffer* acquire();
    // Queues a filled buffer (length set) for writing.
    void submit(Buffer* buffer);
    // Waits until every queued buffer is written, stops the thread and frees
    // the buffers; throws RuntimeError for any short write.
    void finish();

private:
    void run();
    void check(const Buffer* b) const;

    FILE* output;
    std::string path;
    std::vector<Buffer*> all_;
    std::unique_ptr<Queue<Buffer>> emptyBuffers;
    std::unique_ptr<Queue<Buffer>> fullBuffers;
    std::unique_ptr<thread_coop> threads;
    bool finished_ = false;
};

class ParallelBamWriter : public ParallelReadWriter {
public:
    // tempDir: where the header is staged (a unique file); empty: $TMPDIR or /tmp.
    ParallelBamWriter(const std::string& path, const WriterOptions& options, const std::string& tempDir = "");
    ~ParallelBamWriter() override;

    void open(const bam_header_t* header) override;
    void merge(Result* result) override;
    void close() override;

    int64_t bytesWritten() const { return offset; }

private:
    void openImpl(const bam_header_t* header);

    std::string path;
    int level = -1;
    WriterOptions options;
    std::string tempDir;
    std::unique_ptr<AsyncFileWriter> writer;
    FILE* out = nullptr;
    int64_t offset = 0;
    uint8_t eofBlock[28] = {};
    // The builder counts into the index when destroyed, so it goes first.
    std::unique_ptr<BamIndex> index;
    std::unique_ptr<BamIndexHelper> indexBuilder;
    bool failed = false;  // a failed merge: close writes no end block and no index
    bool writeIndex = true;
};

std::unique_ptr<ParallelReadWriter> createParallelReadWriter(const std::string& path, FAHandle* reference,
                                                             const WriterOptions& options, const std::string& format,
                                                             const std::string& tempDir = "");
