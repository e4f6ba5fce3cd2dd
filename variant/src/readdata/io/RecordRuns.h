// External sort of records: a writer that sorts buffered records into runs
// (byte ranges of temporary files), cursors over runs, the heap merge of
// runs, a read-ahead stream that merges on a background thread and hands
// buffers of records over through two queues, and the merge of such streams
// into one sorted sequence. Templates over the record type; RecordTraits<R>
// (specialised beside each record type) says how records compare, are
// written, copied, charged against a buffer and freed:
//   static bool less(const R&, const R&);
//   static void write(IOHandle*, const R&);
//   static void assign(R& dst, const R& src);   // copy into a caller's record
//   static void destroy(R*);                    // a record made with new
//   static void clearSlot(R&);                  // what a buffer slot holds
//   static int64_t bytes(const R&);             // charge of a buffered record
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/io/IOHandle.h"
#include "base/ThreadCoop.h"

// The files of record runs, opened here rather than in each template's
// instantiation: a scratch file of the run to write (BGZF when its name ends
// in ".gz"), and a run file read back. Null with errno set.
std::unique_ptr<IOHandle> openRecordRunFile(const std::string& scratch);
std::unique_ptr<IOHandle> openRecordRunInput(const std::string& path);

template <class R>
struct RecordTraits;

// path -> [begin, end) byte ranges of its sorted runs, in file order; an end
// of 0 or less means the end of the file.
typedef std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> RecordRunTable;

// ---------------------------------------------------------------- spilling

// Appends sorted runs to a temporary file (or one file per run), keeping
// the run table. The caller buffers the records and decides when to spill.
template <class R>
class SortedRunWriter {
public:
    // name: first word of error messages; tempName, tempDir: the scratch
    // files' names (createScratchFile); oneFile: all runs in one file, else
    // the file is closed after each run; timer: named timer of the sort.
    SortedRunWriter(const std::string& name, const std::string& tempName, const std::string& tempDir,
                    bool oneFile, const char* timer)
        : name_(name), tempName_(tempName), tempDir_(tempDir), oneFile_(oneFile),
          counter_(getProfileCounter(timer)) {}
    SortedRunWriter(const SortedRunWriter&) = delete;
    SortedRunWriter& operator=(const SortedRunWriter&) = delete;

    // Sorts records (not stable) and appends them as one run; nothing for none.
    template <class Container>
    void writeRun(Container& records) {
        if (records.empty()) return;
        if (!out_) {
            currentPath_ = createScratchFile(tempDir_, tempName_, 0);
            out_ = openRecordRunFile(currentPath_);
            if (!out_)
                throw RuntimeError(formatError(ERR_FMT("%s: Cannot not open file %s, %s"), name_.c_str(),
                                               currentPath_.c_str(), std::strerror(errno)));
        }
        {
            ProfileTimer t(counter_);
            std::sort(records.begin(), records.end(), RecordTraits<R>::less);
        }
        for (const R& r : records) RecordTraits<R>::write(out_.get(), r);
        out_->flush();
        const int64_t e = out_->seek(0, 1);
        runs_[currentPath_].emplace_back(runBegin_, e);
        runBegin_ = e;
        if (!oneFile_) close();
    }

    // Closes the open file; a write error throws.
    void close() {
        if (!out_) return;
        const int rc = out_->close();
        const std::string err = out_->strerror();
        out_.reset();
        runBegin_ = 0;
        if (rc < 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), name_.c_str(),
                                           currentPath_.c_str(), err.c_str()));
    }

    const RecordRunTable& runs() const { return runs_; }

private:
    std::string name_;
    std::string tempName_;
    std::string tempDir_;
    bool oneFile_;
    ProfileCounter* counter_;
    std::string currentPath_;
    std::unique_ptr<IOHandle> out_;
    int64_t runBegin_ = 0;
    RecordRunTable runs_;
};

// ---------------------------------------------------------------- streams

template <class R>
class RecordStream {
public:
    RecordStream() = default;
    virtual ~RecordStream() = default;
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    // 1 with the next record in *rec (made when null, else reused), 0 at the
    // end. Errors of the source are thrown.
    virtual int fetch(R** rec) = 0;

    // A cursor over a stream; owns its current record.
    class FetchState {
    public:
        explicit FetchState(RecordStream* s) : stream(s) {}
        virtual ~FetchState() { FetchState::clear(); }
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;
        virtual void clear() {
            if (current) RecordTraits<R>::destroy(current);
            current = nullptr;
            stream = nullptr;
        }
        virtual bool fetch() { return stream && stream->fetch(&current) > 0; }
        // fetch, and clear when nothing came.
        virtual bool next() {
            if (!stream) return false;
            if (fetch()) return true;
            clear();
            return false;
        }
        RecordStream* stream;
        R* current = nullptr;
    };
    struct iterator {
        FetchState* state;
    };
};

// a after b; a cursor without record comes after every record.
template <class R>
bool record_stream_iterator_cmp(const typename RecordStream<R>::iterator& a,
                                const typename RecordStream<R>::iterator& b) {
    const R* ra = a.state ? a.state->current : nullptr;
    const R* rb = b.state ? b.state->current : nullptr;
    if (!ra) return rb != nullptr;
    if (!rb) return false;
    return RecordTraits<R>::less(*rb, *ra);
}

// Heap merge of runs. Handle::FetchState(Handle*) is a cursor with fill()
// (load and take the first record), next(), release() and current;
// Handle::iterator holds it shared, its < putting the smallest on top.
template <class R, class Handle>
class AggregateRecordStream : public RecordStream<R> {
public:
    // Loads the run's first records and queues it unless it is empty.
    void addHandle(Handle* h) {
        auto st = std::make_shared<typename Handle::FetchState>(h);
        if (!st->fill()) {
            st->release();
            return;
        }
        heap_.push(typename Handle::iterator{st});
    }

    int fetch(R** rec) override {
        if (heap_.empty()) return 0;
        typename Handle::iterator top = heap_.top();
        if (!*rec) *rec = new R();
        RecordTraits<R>::assign(**rec, *top.state->current);
        heap_.pop();
        if (!top.state->next())
            top.state->release();
        else
            heap_.push(top);
        return 1;
    }

private:
    std::priority_queue<typename Handle::iterator> heap_;
};

// Reads a source stream ahead on a thread of its own into buffers that pass
// to the reader through a full queue and come back through a free queue.
template <class R>
class AsyncAggregateRecordStream : public RecordStream<R> {
public:
    struct RecordBuffer {
        RecordBuffer() : slots(size_t(capacity)) {}
        virtual ~RecordBuffer() {
            for (R& r : slots) RecordTraits<R>::clearSlot(r);
        }
        RecordBuffer(const RecordBuffer&) = delete;
        RecordBuffer& operator=(const RecordBuffer&) = delete;
        int capacity = 5120;
        int count = 0;
        int next = 0;
        int64_t byteLimit = 20971520;
        int64_t bytes = 0;
        std::vector<R> slots;
    };

    class RecordBufferQueue {
    public:
        // null closes the queue; a closed queue deletes what it is given.
        void push(RecordBuffer* b) {
            std::lock_guard<std::mutex> lk(mutex_);
            if (closed_) {
                delete b;
                return;
            }
            if (b)
                items_.push_back(b);
            else
                closed_ = true;
            notEmpty_.notify_all();
        }
        // null when closed and empty.
        RecordBuffer* pop() {
            std::unique_lock<std::mutex> lk(mutex_);
            notEmpty_.wait(lk, [this] { return !items_.empty() || closed_; });
            if (items_.empty()) return nullptr;
            RecordBuffer* b = items_.front();
            items_.pop_front();
            return b;
        }
        bool closed() {
            std::lock_guard<std::mutex> lk(mutex_);
            return closed_;
        }
        // Closes the queue and hands back what it held.
        std::deque<RecordBuffer*> drain() {
            std::lock_guard<std::mutex> lk(mutex_);
            std::deque<RecordBuffer*> out;
            out.swap(items_);
            closed_ = true;
            notEmpty_.notify_all();
            return out;
        }

    private:
        std::mutex mutex_;
        std::condition_variable notEmpty_;
        std::deque<RecordBuffer*> items_;
        bool closed_ = false;
    };

    AsyncAggregateRecordStream() = default;
    ~AsyncAggregateRecordStream() override {
        // Both queues closed first: a producer waiting for a free buffer
        // wakes and stops, so an early destruction never waits for the whole
        // source.
        for (RecordBuffer* b : freeBuffers_.drain()) delete b;
        for (RecordBuffer* b : filledBuffers_.drain()) delete b;
        if (thread_.joinable()) thread_.join();
        for (RecordBuffer* b : freeBuffers_.drain()) delete b;
        for (RecordBuffer* b : filledBuffers_.drain()) delete b;
        delete current_;
        if (ownsSource) delete source;
    }

    void start() {
        for (int i = 0; i < 3; ++i) freeBuffers_.push(new RecordBuffer());
        thread_ = startThread("a record stream's reader", [this] { fill(); });
    }

    int fetch(R** rec) override {
        for (;;) {
            if (current_ && current_->next < current_->count) break;
            if (current_) {
                freeBuffers_.push(current_);
                current_ = nullptr;
            }
            current_ = filledBuffers_.pop();
            if (!current_) {
                // Closed: either the source ended or the background read failed.
                if (error_) std::rethrow_exception(error_);
                return 0;
            }
            current_->next = 0;
        }
        if (!*rec) *rec = new R();
        std::swap(**rec, current_->slots[size_t(current_->next)]);
        ++current_->next;
        return 1;
    }

    RecordStream<R>* source = nullptr;
    bool ownsSource = false;

private:
    void fill() {
        try {
            for (;;) {
                // Owned here until handed on, so a failing fetch does not lose it.
                std::unique_ptr<RecordBuffer> b(freeBuffers_.pop());
                if (!b) break;
                b->count = 0;
                b->next = 0;
                b->bytes = 0;
                while (b->bytes < b->byteLimit && b->count < b->capacity) {
                    R* slot = &b->slots[size_t(b->count)];
                    if (source->fetch(&slot) <= 0) {
                        filledBuffers_.push(b.release());
                        filledBuffers_.push(nullptr);
                        return;
                    }
                    b->bytes += RecordTraits<R>::bytes(*slot);
                    ++b->count;
                }
                filledBuffers_.push(b.release());
            }
        } catch (...) {
            // The reader learns of it when it reaches this point of the stream.
            error_ = std::current_exception();
        }
        filledBuffers_.push(nullptr);
    }

    std::thread thread_;
    RecordBuffer* current_ = nullptr;
    RecordBufferQueue filledBuffers_;
    RecordBufferQueue freeBuffers_;
    std::exception_ptr error_;  // thrown in the background, rethrown by fetch
};

// All runs of a run table in one sorted sequence: the runs, in table order,
// cut into `groups` consecutive groups of (runs - 1) / groups + 1, each
// merged by a read-ahead stream on its own thread, and the groups merged
// here. open(path) gives a Handle over a whole file (the template of its
// runs); Handle's copy constructor duplicates the file handle and
// setRange(begin, end) positions it on one run.
template <class R, class Handle>
class RecordFileMergerStream {
public:
    template <class Open>
    RecordFileMergerStream(const RecordRunTable& runs, int groups, Open open) {
        for (const auto& kv : runs) {
            templates_.push_back(open(kv.first));
            for (const auto& run : kv.second) {
                handles_.emplace_back(new Handle(*templates_.back()));
                handles_.back()->setRange(run.first, run.second);
            }
        }
        const size_t k = handles_.size();
        const size_t d = size_t(std::max(1, groups));
        const size_t per = k ? (k - 1) / d + 1 : 1;
        for (size_t i = 0; i < d; ++i) {
            const size_t lo = i * per, hi = std::min(k, (i + 1) * per);
            if (lo >= hi) continue;
            groupSizes.push_back(hi - lo);
            auto* agg = new AggregateRecordStream<R, Handle>();
            std::unique_ptr<AsyncAggregateRecordStream<R>> as(new AsyncAggregateRecordStream<R>());
            as->source = agg;
            as->ownsSource = true;
            for (size_t j = lo; j < hi; ++j) agg->addHandle(handles_[j].get());
            as->start();
            std::unique_ptr<typename RecordStream<R>::FetchState> cur(
                new typename RecordStream<R>::FetchState(as.get()));
            streams_.push_back(std::move(as));
            if (!cur->fetch()) cur->clear();
            cursors_.push_back(std::move(cur));
        }
        for (auto& c : cursors_)
            if (c->current) heap_.push(typename RecordStream<R>::iterator{c.get()});
    }
    RecordFileMergerStream(const RecordFileMergerStream&) = delete;
    RecordFileMergerStream& operator=(const RecordFileMergerStream&) = delete;

    // The smallest record not yet taken; null at the end.
    const R* top() const { return heap_.empty() ? nullptr : heap_.top().state->current; }
    void pop() {
        typename RecordStream<R>::iterator it = heap_.top();
        heap_.pop();
        if (it.state->next()) heap_.push(it);
    }
    // 1 with the next record copied into rec, 0 at the end.
    int read(R& rec) {
        const R* t = top();
        if (!t) return 0;
        RecordTraits<R>::assign(rec, *t);
        pop();
        return 1;
    }

    // Runs per group that was built, in order.
    std::vector<size_t> groupSizes;

private:
    struct Later {
        bool operator()(const typename RecordStream<R>::iterator& a,
                        const typename RecordStream<R>::iterator& b) const {
            return record_stream_iterator_cmp<R>(a, b);
        }
    };

    // Destroyed bottom up: the heap, the cursors, the streams (joining their
    // threads), then the run handles and the files.
    std::vector<std::unique_ptr<Handle>> templates_;
    std::vector<std::unique_ptr<Handle>> handles_;
    std::vector<std::unique_ptr<AsyncAggregateRecordStream<R>>> streams_;
    std::vector<std::unique_ptr<typename RecordStream<R>::FetchState>> cursors_;
    std::priority_queue<typename RecordStream<R>::iterator, std::vector<typename RecordStream<R>::iterator>, Later>
        heap_;
};

// ---------------------------------------------------------------- fixed-size records

// One run of fixed-size records (their bytes as they lie in memory), read
// back in chunks of kChunk records so a merge of many runs holds a bounded
// part of each.
template <class R>
class RecordHandle {
public:
    static_assert(std::is_trivially_copyable<R>::value, "records are written as they lie in memory");
    static constexpr size_t kChunk = 4096;

    // Throws RuntimeError "%s: Cannot not open file %s, %s".
    RecordHandle(const std::string& n, const std::string& p) : name(n), path(p) {
        io = openRecordRunInput(path);
        if (!io)
            throw RuntimeError(formatError(ERR_FMT("%s: Cannot not open file %s, %s"), name.c_str(), path.c_str(),
                                           std::strerror(errno)));
    }
    RecordHandle(const RecordHandle& o) : name(o.name), path(o.path) {
        io = o.io->dup();
        if (!io)
            throw RuntimeError(formatError(ERR_FMT("%s: Cannot not open file %s, %s"), name.c_str(), path.c_str(),
                                           std::strerror(errno)));
    }
    RecordHandle& operator=(const RecordHandle&) = delete;
    virtual ~RecordHandle() = default;

    // The run [begin, end); end <= 0 means the end of the file.
    void setRange(int64_t b, int64_t e) {
        begin = b;
        end = e;
        pos = b;
        if (io->seek(off_t(b), 0) < 0)
            throw RuntimeError(formatError(ERR_FMT("%s: %s"), name.c_str(), io->strerror()));
    }

    // Up to max records of the run into dst: their number; a short record at
    // the end of the file ends the run. Throws "%s: %s" on a read error.
    size_t load(R* dst, size_t max) {
        size_t want = max * sizeof(R);
        if (end > 0) want = std::min<int64_t>(int64_t(want), std::max<int64_t>(0, end - pos));
        want -= want % sizeof(R);
        char* p = reinterpret_cast<char*>(dst);
        size_t got = 0;
        while (got < want) {
            const ssize_t n = io->read(p + got, want - got);
            if (n < 0) throw RuntimeError(formatError(ERR_FMT("%s: %s"), name.c_str(), io->strerror()));
            if (n == 0) break;
            got += size_t(n);
        }
        pos += int64_t(got);
        return got / sizeof(R);
    }

    class FetchState {
    public:
        explicit FetchState(RecordHandle* h) : handle(h) {}
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;
        virtual ~FetchState() = default;
        // Loads the next chunk and takes its first record.
        bool fill() {
            if (!handle) return false;
            records.resize(kChunk);
            const size_t n = handle->load(records.data(), kChunk);
            records.resize(n);
            nextIndex = 0;
            return next();
        }
        bool next() {
            if (nextIndex < records.size()) {
                current = &records[nextIndex++];
                return true;
            }
            if (!records.empty()) return fill();
            current = nullptr;
            return false;
        }
        void release() {
            std::vector<R>().swap(records);
            handle = nullptr;
            current = nullptr;
        }

        RecordHandle* handle;
        R* current = nullptr;

    private:
        std::vector<R> records;
        size_t nextIndex = 0;
    };

    struct iterator {
        std::shared_ptr<FetchState> state;
        bool operator<(const iterator& o) const { return RecordTraits<R>::less(*o.state->current, *state->current); }
    };

    std::string name;
    std::unique_ptr<IOHandle> io;
    std::string path;
    int64_t begin = 0;
    int64_t end = -1;
    int64_t pos = 0;
};

// Traits of plain records compared by operator<.
template <class R>
struct PlainRecordTraits {
    static bool less(const R& a, const R& b) { return a < b; }
    static void write(IOHandle* io, const R& r) { io->write(&r, sizeof r); }
    static void assign(R& dst, const R& src) { dst = src; }
    static void destroy(R* r) { delete r; }
    static void clearSlot(R&) {}
    static int64_t bytes(const R&) { return int64_t(sizeof(R)); }
};
