// VCF output, plain or BGZF, with its genome index; also where the shards of
// a VCF-producing algo are put together in genome order. Each engine writes
// its shard into a temporary file through a clone and hands the shard's
// contig index to the merger, which appends the bytes (whole BGZF blocks,
// not recompressed) and moves the index entries along.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "readdata/index/GenomeIndex.h"

class IOHandle;
class VCFHeader;
class thread_coop;

class VCFWriter {
public:
    // The part of a shard result that carries the shard's contig index.
    struct Result {
        Result() = default;
        virtual ~Result();
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        GenomeIndex::ContigIndex* ci = nullptr;  // owned
    };

    // Index entries of records written to the output. Under asynchronous
    // BGZF compression a record's offset is known only once its block has
    // landed, so entries wait here with provisional offsets until the
    // stream reports the block.
    class AsyncIndexCache {
    public:
        struct Entry {
            uint32_t begin;
            uint32_t end;
            int64_t offset;
        };
        AsyncIndexCache(IOHandle** out, GenomeIndex::ContigIndex** ci) : out_(out), ci_(ci) {}

        // Offers asynchronous compression on the pool to the output; the
        // stream's answer (> 0 accepted).
        int attach(thread_coop* pool);
        // Enters the record just written: [begin, end) ending at the output's
        // position now.
        void add(uint32_t begin, uint32_t end);
        // Waits for every pending entry to be entered.
        void flush();
        bool async() const { return pool_ != nullptr; }
        // Start of the last entry still waiting, or -1.
        int64_t lastPendingStart() const { return q_.empty() ? -1 : int64_t(q_.back().begin); }
        // Redirects the cache (the indexer switches streams).
        void setOutput(IOHandle** out) { out_ = out; }
        void detach() { pool_ = nullptr; }

        static void blockWritten(void* user, uint64_t provisional, uint64_t real);

    private:
        IOHandle** out_;
        GenomeIndex::ContigIndex** ci_;
        std::deque<Entry> q_;
        thread_coop* pool_ = nullptr;
    };

    explicit VCFWriter(const std::string& tool);
    virtual ~VCFWriter();
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;

    // Appends [tci.begin, tci.end) of src and merges tci into the current
    // contig index.
    virtual void copy(IOHandle* src, GenomeIndex::ContigIndex* tci);
    // Appends one shard result (null: finishes the current contig).
    virtual void merge(Result* r, IOHandle* src);
    // A writer of the same kind for one engine's shard files; it shares this
    // writer's index and must not outlive it.
    virtual std::unique_ptr<VCFWriter> clone();
    virtual void open(const std::string& path);
    virtual void close();
    virtual void startContig(const char* contig);
    virtual void endContig(Result* r);
    // Appends a whole indexed VCF file; headers must agree.
    virtual void merge(const std::string& path);
    virtual void writeHeader(const VCFHeader& header);
    // Header lines exactly as given (a file's own header kept line for line).
    void writeHeaderText(const std::string& text);
    virtual int setAsync(thread_coop* pool);

    // Opens a shard's temporary file as the output's kind and merges it.
    void mergeTempFile(Result* r, const std::string& path);

    IOHandle* output() const { return out_; }
    GenomeIndex* index() const { return index_; }
    GenomeIndex::ContigIndex* currentContig() const { return ci_; }
    AsyncIndexCache& cache() { return cache_; }
    const std::string& path() const { return path_; }
    const std::string& toolName() const { return name_; }
    bool isClone() const { return is_clone; }
    // Output position now (waits for asynchronous blocks).
    int64_t tell();

    GenomeIndex::Param param;

    // Finishes the current contig index: registered when it has records or
    // when partial outputs keep empty ones, else dropped.
    void finishContig();

protected:
    // Reads the header lines of an appended file, copies them into an empty
    // output and checks their digest; returns the offset of the first line
    // after the header. stopAtBlock: a "#FGQB" line ends the header.
    int64_t takeHeader(IOHandle* in, const std::string& path, bool outputEmpty, bool stopAtBlock);
    [[noreturn]] void throwWrite();

    std::string name_;
    std::string path_;
    IOHandle* out_ = nullptr;
    IOHandle* template_ = nullptr;
    std::unique_ptr<GenomeIndex> ownIndex_;  // null in a clone
    GenomeIndex* index_ = nullptr;           // ownIndex_, or the template's in a clone
    GenomeIndex::ContigIndex* ci_ = nullptr;
    AsyncIndexCache cache_;
    std::vector<uint8_t> digest_;
    bool is_clone = false;
};
