// Record streams: sources of raw records that read ahead, merge sorted inputs
// through a heap, and merge many inputs in two levels. Records move between
// streams by exchanging whole bam1_t structures (data buffers included), so
// a caller gets the stream's buffer and leaves its old one for reuse.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/BamOrder.h"
#include "readdata/bam/BamRecord.h"
#include "base/Settings.h"

class BAMHandle;
class ReadFileHeader;
class thread_coop;

class ReadStream {
public:
    ReadStream() = default;
    virtual ~ReadStream() {}
    ReadStream(const ReadStream&) = delete;
    ReadStream& operator=(const ReadStream&) = delete;
    virtual void close() {}
    virtual int readHeader() { return 0; }
    virtual bam_header_t* header() { return nullptr; }
    // 1 with a record, 0 at the end. A null record pointer gets a new record.
    virtual int read(bam1_t*& record) {
        int index = 0;
        return read(record, index);
    }
    virtual int read(bam1_t*& record, int& streamIndex) = 0;

    // A cursor owning one record, primed at construction.
    class FetchState {
    public:
        explicit FetchState(ReadStream* s) : stream(s) { next(); }
        virtual ~FetchState() { bam1_destroy(record); }
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        virtual void clear() {
            bam1_destroy(record);
            record = nullptr;
            stream = nullptr;
        }
        virtual bool fetch() { return stream && stream->read(record, index) > 0; }
        virtual void next() {
            if (!fetch()) clear();
        }

        ReadStream* stream;
        bam1_t* record = nullptr;
        int index = -2;
    };
};

// Exchanges two records completely.
inline void swapRecords(bam1_t* a, bam1_t* b) { std::swap(*a, *b); }

// Coordinate order: contig (unsigned, so unplaced last), position, strand,
// name, flags, ... tag bytes.
struct BamCoordLess {
    bool operator()(const bam1_t* a, const bam1_t* b) const { return bam_order_less(a, b); }
};

// Order by the value of one tag (records without it first), then read name,
// then first-of-pair first. The tag is a process-wide setting made before
// any merge compares tagged records.
struct BamTagLess {
    static void setTag(const char* tag);
    static const char* tag();
    bool operator()(const bam1_t* a, const bam1_t* b) const;
};

// A BAM handle as a stream; the handle stays the caller's.
class BamStream : public ReadStream {
public:
    BamStream(BAMHandle* handle, int index) : handle(handle), index(index) {}
    using ReadStream::read;
    int readHeader() override;
    bam_header_t* header() override;
    int read(bam1_t*& record, int& streamIndex) override;

    BAMHandle* handle;
    int index;
};

// Reads another stream ahead into two buffers of up to 5120 records / 20 MiB,
// on the pool when one is given.
class AsyncReadStream : public ReadStream {
public:
    struct BamBuffer {
        explicit BamBuffer(int capacity);
        virtual ~BamBuffer();
        BamBuffer(const BamBuffer&) = delete;
        BamBuffer& operator=(const BamBuffer&) = delete;

        int capacity;
        int count = 0;
        int position = 0;
        int64_t byteLimit = 20971520;
        int64_t bytes = 0;
        std::vector<bam1_t> records;
        std::vector<int> indices;
    };

    static constexpr int kCapacity = 5120;

    AsyncReadStream(ReadStream* inner, thread_coop* pool, int capacity = kCapacity,
                    int64_t byteLimit = 20971520);
    ~AsyncReadStream() override;

    using ReadStream::read;
    void close() override;
    int readHeader() override;
    bam_header_t* header() override;
    int read(bam1_t*& record, int& streamIndex) override;

private:
    void prefetch();
    void waitFill();
    void fill();

    thread_coop* pool;
    BamBuffer* current = nullptr;
    std::mutex mutex;
    std::deque<BamBuffer*> data;
    std::deque<BamBuffer*> free;
    bool closing = false;
    bool innerEnded = false;  // set by the fill that saw the end
    std::future<void> pending;
    ReadStream* inner;
};

// Merges sorted streams through a heap ordered by Less.
template <class Less>
class AggregateReadStream : public ReadStream {
public:
    // Takes ownership of the streams unless borrowed is set.
    AggregateReadStream(ReadFileHeader* header, const std::vector<ReadStream*>& streams, int borrowed);

    using ReadStream::read;
    void close() override {
        for (ReadStream* s : streams) s->close();
    }
    int read(bam1_t*& record, int& streamIndex) override;
    // Input index of the record the next read delivers; -2 when empty.
    int peekIndex() const { return heap.empty() ? -2 : heap.front()->index; }

private:
    struct HeapOrder {
        bool operator()(const FetchState* x, const FetchState* y) const {
            return Less()(y->record, x->record);
        }
    };

    ReadFileHeader* mergedHeader;
    std::vector<ReadStream*> streams;
    std::vector<std::unique_ptr<ReadStream>> owned;  // streams, unless borrowed
    std::vector<std::unique_ptr<FetchState>> states;
    int remapCount = 0;
    std::vector<FetchState*> heap;
};

// Translation of contig ids for merges (the merged header's translateTids;
// kept out of line so this header needs no ReadFileHeader definition).
void remapRecordContigs(ReadFileHeader* header, bam1_t* record, int input);
int mergedContigCount(ReadFileHeader* header);

template <class Less>
AggregateReadStream<Less>::AggregateReadStream(ReadFileHeader* header, const std::vector<ReadStream*>& s,
                                               int borrowed)
    : mergedHeader(header), streams(s) {
    if (!borrowed) {
        owned.reserve(streams.size());
        for (ReadStream* st : streams) owned.emplace_back(st);
    }
    const int merged = header ? mergedContigCount(header) : -1;
    states.reserve(streams.size());
    for (ReadStream* st : streams) {
        states.emplace_back(new FetchState(st));
        const bam_header_t* h = st->header();
        if (header && h && h->n_ref != merged) ++remapCount;
    }
    for (const auto& f : states)
        if (f->record) heap.push_back(f.get());
    std::make_heap(heap.begin(), heap.end(), HeapOrder());
}

template <class Less>
int AggregateReadStream<Less>::read(bam1_t*& record, int& streamIndex) {
    if (heap.empty()) return 0;
    if (!record) record = bam1_init();
    std::pop_heap(heap.begin(), heap.end(), HeapOrder());
    FetchState* top = heap.back();
    heap.pop_back();
    swapRecords(record, top->record);
    streamIndex = top->index;
    if (remapCount > 0) remapRecordContigs(mergedHeader, record, streamIndex);
    top->next();
    if (top->record) {
        heap.push_back(top);
        std::push_heap(heap.begin(), heap.end(), HeapOrder());
    }
    return 1;
}

// Group layout of a two-level merge of `inputs` streams: first-level group
// sizes (empty groups dropped) and, when a second level exists, how many
// first-level streams each second-level group takes.
struct HierarchyLayout {
    std::vector<int> firstLevel;
    std::vector<int> secondLevel;
};
HierarchyLayout hierarchyLayout(int inputs, int groups, int upperGroups);
// groups/upperGroups from `rs_grp` ("N" or "N/M") over the defaults.
void applyGroupSetting(const char* text, int* groups, int* upperGroups);

// Merges many inputs: groups of inputs merged behind read-ahead streams,
// optionally a second level of such merges, and a top merge read by the
// caller's thread.
template <class Less>
class HierarchicalReadStream : public ReadStream {
public:
    HierarchicalReadStream(ReadFileHeader* header, const std::vector<BAMHandle*>& inputs, thread_coop* pool);

    using ReadStream::read;
    void close() override { top->close(); }
    int readHeader() override { return top->readHeader(); }
    bam_header_t* header() override { return top->header(); }
    int read(bam1_t*& record, int& streamIndex) override { return top->read(record, streamIndex); }

private:
    static const char* groupSetting() {
        // Read once per comparator for the life of the process.
        static const std::string value = [] {
            return settingText(Setting::RsGrp);
        }();
        return value.empty() ? nullptr : value.c_str();
    }

    // Destroyed bottom up: read-ahead streams first (each waits for its
    // pending fill), then the merges they read, top last.
    std::unique_ptr<AggregateReadStream<Less>> top;
    std::vector<std::unique_ptr<AggregateReadStream<Less>>> groups;
    std::vector<std::unique_ptr<ReadStream>> lowerFeeders;
    std::vector<std::unique_ptr<AggregateReadStream<Less>>> upperGroups;
    std::vector<std::unique_ptr<ReadStream>> feeders;
};

int poolThreadCount(thread_coop* pool);

template <class Less>
HierarchicalReadStream<Less>::HierarchicalReadStream(ReadFileHeader* header, const std::vector<BAMHandle*>& inputs,
                                                     thread_coop* pool) {
    int n = pool ? poolThreadCount(pool) : 1;
    int m = 2;
    applyGroupSetting(groupSetting(), &n, &m);
    const HierarchyLayout layout = hierarchyLayout(int(inputs.size()), n, m);
    size_t at = 0;
    for (int size : layout.firstLevel) {
        std::vector<ReadStream*> members;
        for (int k = 0; k < size; ++k, ++at) members.push_back(new BamStream(inputs[at], int(at)));
        groups.emplace_back(new AggregateReadStream<Less>(header, members, 0));
        feeders.emplace_back(new AsyncReadStream(groups.back().get(), pool));
    }
    if (!layout.secondLevel.empty()) {
        lowerFeeders.swap(feeders);
        size_t k = 0;
        for (int size : layout.secondLevel) {
            std::vector<ReadStream*> members;
            for (int j = 0; j < size; ++j, ++k) members.push_back(lowerFeeders[k].get());
            upperGroups.emplace_back(new AggregateReadStream<Less>(nullptr, members, 1));
            feeders.emplace_back(new AsyncReadStream(upperGroups.back().get(), pool));
        }
    }
    std::vector<ReadStream*> tops;
    for (const auto& f : feeders) tops.push_back(f.get());
    top.reset(new AggregateReadStream<Less>(nullptr, tops, 1));
}
