// Sorted VCF text read back record by record: runs (byte ranges of files),
// a k-way merge of runs, and a read-ahead stream on a background thread
// (the record-type templates of readdata/io/RecordRuns.h over VCF lines).
// Every external sort and merge of VCF lines uses the line order below.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/genome/Interval.h"
#include "readdata/io/RecordRuns.h"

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

template <>
struct RecordTraits<VcfLineRecord> {
    static bool less(const VcfLineRecord& a, const VcfLineRecord& b) { return vcfLineLess(a, b); }
    static void write(IOHandle* io, const VcfLineRecord& r);
    // Copies the text into memory of dst's own.
    static void assign(VcfLineRecord& dst, const VcfLineRecord& src);
    static void destroy(VcfLineRecord* r);
    static void clearSlot(VcfLineRecord& r);
    static int64_t bytes(const VcfLineRecord& r) { return r.length + 24; }
};

typedef RecordStream<VcfLineRecord> VcfRecordStream;

// a after b (no record counts as after every record).
inline bool vcf_record_stream_iterator_cmp(const VcfRecordStream::iterator& a, const VcfRecordStream::iterator& b) {
    return record_stream_iterator_cmp<VcfLineRecord>(a, b);
}

void freeVcfLineRecord(VcfLineRecord* r);

typedef AggregateRecordStream<VcfLineRecord, VcfHandle> AggregateVcfRecordStream;
typedef AsyncAggregateRecordStream<VcfLineRecord> AsyncAggregateVcfRecordStream;
