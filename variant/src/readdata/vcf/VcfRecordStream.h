// Sorted VCF text read back record by record: runs (byte ranges of files),
// a k-way merge of runs, and a read-ahead stream on a background thread.
// Every external sort and merge of VCF lines uses the line order below.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "readdata/genome/Interval.h"

class IOHandle;

struct VcfLineRecord {
    int contig = 0;
    int pos = 0;
    int length = 0;          // bytes of the line, newline included
    int span = 1;            // reference span for the output index
    char* text = nullptr;    // the line, NUL-terminated
};

// Contig, then POS, then the whole text.
bool vcfLineLess(const VcfLineRecord& a, const VcfLineRecord& b);

// VCF_MAX_LEN: block and line buffer size (default 1 MiB).
int vcfMaxLen();
int64_t parseByteSize(const char* text);

// Span of a line for the index: INFO END when present, else the REF length;
// at least 1. cols: the line's tab positions found so far are not needed.
int vcfRecordSpan(const char* line, int pos);

// POS of a data line, read from just after its first tab: digits up to the
// next tab, 1 to 2^31 - 1. -1 for anything else, which the callers refuse
// (a position of 0 or less would wrap around in the index).
int vcfLinePos(const char* afterTab);

class VcfHandle {
public:
    VcfHandle(const std::string& name, const std::vector<Contig>* contigs, const std::string& path);
    VcfHandle(const VcfHandle& other);
    virtual ~VcfHandle();
    VcfHandle& operator=(const VcfHandle&) = delete;

    // The run [begin, end); end <= 0 means the end of the file.
    void setRange(int64_t begin, int64_t end);
    bool atEnd();

    class FetchState {
    public:
        explicit FetchState(VcfHandle* h) : handle(h) {}
        ~FetchState();
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;
        bool next();
        bool fill();
        void release();

        VcfHandle* handle;
        VcfLineRecord* current = nullptr;

    private:
        bool parse(const char* text, int length);

        char* line = nullptr;
        char* pending = nullptr;
        int pendingLength = 0;
        int64_t lineCapacity = 0;
        char* block = nullptr;
        std::deque<VcfLineRecord> records;
        int used = 0;
        size_t nextIndex = 0;
    };

    // Shared cursor; `<` is reversed so a max-heap yields the smallest record.
    struct iterator {
        std::shared_ptr<FetchState> state;
        bool operator<(const iterator& o) const {
            return vcfLineLess(*o.state->current, *state->current);
        }
    };

    std::string name;
    const std::vector<Contig>* contigs;
    std::map<std::string, int> contigIndex;
    std::unique_ptr<IOHandle> io;
    std::string path;
    int64_t begin = 0;
    int64_t end = -1;
};

class VcfRecordStream {
public:
    VcfRecordStream() = default;
    virtual ~VcfRecordStream();
    VcfRecordStream(const VcfRecordStream&) = delete;
    VcfRecordStream& operator=(const VcfRecordStream&) = delete;
    // 1 with the next record in *rec (allocated when null, else reused), 0 at
    // the end. Errors of the source are thrown.
    virtual int fetch(VcfLineRecord** rec) = 0;

    class FetchState {
    public:
        explicit FetchState(VcfRecordStream* s) : stream(s) {}
        virtual ~FetchState();
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;
        virtual void clear();
        virtual bool fetch();
        virtual bool next();
        VcfRecordStream* stream;
        VcfLineRecord* current = nullptr;
    };
    struct iterator {
        FetchState* state;
    };
};

// a after b (no record counts as after every record).
bool vcf_record_stream_iterator_cmp(const VcfRecordStream::iterator& a,
                                    const VcfRecordStream::iterator& b);

void freeVcfLineRecord(VcfLineRecord* r);

class AggregateVcfRecordStream : public VcfRecordStream {
public:
    AggregateVcfRecordStream() = default;
    ~AggregateVcfRecordStream() override;
    // Fills a state for the handle and queues it when it has a record.
    void addHandle(VcfHandle* h);
    int fetch(VcfLineRecord** rec) override;

private:
    std::priority_queue<VcfHandle::iterator> queue_;
};

class AsyncAggregateVcfRecordStream : public VcfRecordStream {
public:
    struct RecordBuffer {
        RecordBuffer();
        virtual ~RecordBuffer();
        RecordBuffer(const RecordBuffer&) = delete;
        RecordBuffer& operator=(const RecordBuffer&) = delete;
        int capacity = 5120;
        int count = 0;
        int next = 0;
        int64_t byteLimit = 20971520;
        int64_t bytes = 0;
        std::vector<VcfLineRecord> slots;
    };

    class RecordBufferQueue {
    public:
        // null closes the queue.
        void push(RecordBuffer* b);
        // null when closed and empty.
        RecordBuffer* pop();
        bool closed();
        std::deque<RecordBuffer*> drain();

    private:
        std::mutex mutex_;
        std::condition_variable notEmpty_;
        std::deque<RecordBuffer*> items_;
        bool closed_ = false;
    };

    AsyncAggregateVcfRecordStream() = default;
    ~AsyncAggregateVcfRecordStream() override;
    void start();
    int fetch(VcfLineRecord** rec) override;

    VcfRecordStream* source = nullptr;
    bool ownsSource = false;

private:
    void fill();

    std::thread thread_;
    RecordBuffer* current_ = nullptr;
    RecordBufferQueue filledBuffers_;
    RecordBufferQueue freeBuffers_;
    std::exception_ptr error_;  // thrown in the background, rethrown by fetch
};
