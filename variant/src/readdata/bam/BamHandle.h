// Alignment-file handles: the one interface through which alignment files are
// read and written. Handle operations return -1 and keep an error code and
// text (errorCode/errorText); region iteration, open, dup and setIndex throw.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/IOHandle.h"

class BGZFHandle;
class FAHandle;
class thread_coop;

class BAMHandle {
public:
    // Codes set by the BAM handle itself.
    enum : int {
        kInvalidHeader = 32,
        kCorrupted = 64,
        kBadTid = 128,
        kEmptyName = 256,
    };

    // Region iterator: fetch a region, then next() until current() is null.
    // The record stays owned by the state; callers copy what they keep.
    class FetchState {
    public:
        explicit FetchState(BAMHandle* handle);
        virtual void fetch(int tid, int64_t begin, int64_t end, int64_t from);
        virtual void seek(uint64_t voffset);
        virtual ~FetchState();
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        void next();
        void clear();
        bool nextChunk();
        bam1_t* current() const { return cur_; }

    protected:
        void readInRegion();
        int classify(const bam1_t* b) const;
        [[noreturn]] void throwRead(const char* text) const;
        // Reads the next record; a failure right after a seek to an index
        // offset says the index may not fit the file.
        int readRecord();

        BAMHandle* handle_;
        bam1_t* cur_ = nullptr;
        bam1_t* parked_ = nullptr;
        int tid_ = 0;
        int64_t begin_ = -1, end_ = -1, from_ = -1;
        int chunk_ = -1;
        bool sequential_ = false;
        bool noCoorActive_ = false;
        uint64_t indexSeek_ = UINT64_MAX;  // offset of the last seek, until a record reads
        BamChunkList chunks_;
    };

    BAMHandle(const char* path, const char* format);
    // Reads or writes through stream (owned) instead of opening path.
    BAMHandle(std::unique_ptr<IOHandle> stream, const char* path, const char* format);
    virtual ~BAMHandle();
    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;

    virtual void open(const char* mode) = 0;
    virtual int close() = 0;
    virtual void setReference(FAHandle* ref) { reference_ = ref; }
    // BAM has no read options: any map is accepted.
    virtual int setOptions(const std::map<std::string, std::string>& options);
    virtual std::unique_ptr<BAMHandle> dup() = 0;
    virtual int errorCode() { return error_; }
    virtual const char* errorText() { return errorText_.c_str(); }
    virtual int enableAsync(thread_coop* pool, IOHandle::BlockCallback callback, void* user,
                            IOHandle::BudgetCallback budget) = 0;
    virtual std::unique_ptr<FetchState> newFetchState() = 0;
    virtual int readHeader() = 0;
    virtual int writeHeader() = 0;
    virtual int skipHeader() = 0;
    virtual int seekNoCoor() = 0;
    // Bytes consumed, 0 at the end of the file, -1 on error.
    virtual int bam_read1(bam1_t*& record) = 0;
    virtual int write(const bam1_t* record) = 0;
    virtual int64_t tell() = 0;
    virtual int seek(uint64_t voffset) = 0;
    virtual int flush() = 0;
    virtual void setIndex(BamIndexBase* index);
    virtual void setHeader(bam_header_t* header) { header_ = header; }
    virtual int eofMarkerSize() = 0;
    virtual const char* indexExtension() = 0;
    virtual uint64_t indexRecordCount() { return 0; }
    virtual int isBam() { return 0; }
    // data: dataLen bytes laid out as record's in memory; the name's padding
    // is not written.
    virtual int writeRaw(const bam1_t* record, int dataLen, const uint8_t* data) = 0;

    // The held header, read first when none is held (null when that fails).
    bam_header_t* header();
    BamIndexBase* index() const { return index_; }

    const std::string& getPath() const { return path_; }
    const std::string& getFormat() const { return format_; }

    // Access counters; fetched is advanced by the read cache.
    enum { kFills, kSeeks, kFseeks, kRecords, kSkipped, kDropped, kFetched, kCounters };
    uint64_t counters[kCounters] = {};

protected:
    void setError(int code, const char* text) {
        error_ = code;
        errorText_ = text;
    }

    std::string path_;
    std::string format_;
    bam_header_t* header_ = nullptr;
    BamIndexBase* index_ = nullptr;
    bool ownIndex_ = false;
    FAHandle* reference_ = nullptr;
    std::unique_ptr<IOHandle> stream_;  // given at construction, until open
    int error_ = 0;
    std::string errorText_;
    uint64_t* statTarget_ = nullptr;
};

class BAMImpl : public BAMHandle {
public:
    explicit BAMImpl(const char* path);
    BAMImpl(std::unique_ptr<IOHandle> stream, const char* path);
    ~BAMImpl() override;

    void open(const char* mode) override;
    int close() override;
    std::unique_ptr<BAMHandle> dup() override;
    int enableAsync(thread_coop* pool, IOHandle::BlockCallback callback, void* user,
                    IOHandle::BudgetCallback budget) override;
    std::unique_ptr<FetchState> newFetchState() override;
    int readHeader() override;
    int writeHeader() override;
    int skipHeader() override;
    int seekNoCoor() override;
    int bam_read1(bam1_t*& record) override;
    int write(const bam1_t* record) override;
    int64_t tell() override;
    int seek(uint64_t voffset) override;
    int flush() override;
    void setIndex(BamIndexBase* index) override;
    int eofMarkerSize() override { return 28; }
    const char* indexExtension() override { return ".bai"; }
    uint64_t indexRecordCount() override;
    int isBam() override { return 1; }
    int writeRaw(const bam1_t* record, int dataLen, const uint8_t* data) override;

    // Starts a new BGZF block when n more bytes would not fit; throws on failure.
    void ensureRoom(size_t n);
    BGZFHandle* stream() const { return bgzf_.get(); }

    // Largest block length a record may declare.
    static constexpr int32_t kMaxRecordBytes = 0x10000000;

private:
    int streamError();
    int corrupt(int64_t offset, const bam1_t* b, bool nameOk, const char* what);
    int checkIndexAgainstHeader();

    int swap_ = 0;
    bool ownHeader_ = false;
    std::unique_ptr<BGZFHandle> bgzf_;
};

// True when the file's first bytes are the CRAM magic.
bool is_cram_file(const char* path);

// Opens an input for reading (header not read yet); with loadIndex its index
// is loaded and attached. A CRAM input (magic "CRAM", or format "CRAM" over a
// stream) needs a reference when indexed and opens through the CRAM hooks.
std::unique_ptr<BAMHandle> openBamFile(const char* path, FAHandle* reference, int loadIndex);
std::unique_ptr<BAMHandle> openBamFile(std::unique_ptr<IOHandle> stream, const char* path, const char* format,
                                       FAHandle* reference, int loadIndex);

// Calls each with every record of the alignment file at path, in file order
// (the record is reused between calls). Throws RuntimeError "Failed to read
// %s: %s\n" when the file cannot be opened or read.
void forEachBamRecord(const std::string& path, FAHandle* reference, const std::function<void(bam1_t*)>& each);
// The same, with the file's header given to head before the first record.
void forEachBamRecord(const std::string& path, FAHandle* reference,
                      const std::function<void(const bam_header_t*)>& head, const std::function<void(bam1_t*)>& each);

// Drops what the CRAM reference cache keeps for a reference.
void releaseCramRef(FAHandle* reference);

// What the CRAM library, a layer above, lends the opening code; installed
// when the CRAM library is linked in.
class ReadWriter;
class ParallelReadWriter;
typedef std::map<std::string, std::string> WriterOptions;

struct CramHooks {
    // stream may be null: the path is opened.
    std::unique_ptr<BAMHandle> (*open)(std::unique_ptr<IOHandle> stream, const char* path, FAHandle* reference,
                                       int loadIndex) = nullptr;
    void (*releaseRef)(FAHandle* reference) = nullptr;
    // The CRAM writers (returned unopened).
    std::unique_ptr<ReadWriter> (*newWriter)(const std::string& path, FAHandle* reference,
                                             const WriterOptions& options) = nullptr;
    std::unique_ptr<ParallelReadWriter> (*newParallelWriter)(const std::string& path, FAHandle* reference,
                                                             const WriterOptions& options) = nullptr;
    // A pool switches whole-reference loading on for the CRAM writers, its
    // loaders running as pool tasks; null hands the choice back to the
    // environment. The pool must outlive the reference providers using it.
    void (*setRefPreload)(thread_coop* pool) = nullptr;
};
void setCramHooks(const CramHooks& hooks);
const CramHooks& cramHooks();
