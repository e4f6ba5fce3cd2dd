// CRAM output behind the read-writer interfaces: a CramWriter writes a whole
// CRAM file (header, containers, end-of-file container, index) or, as a
// shard, only container payloads into a temporary file while the encoded
// containers stay in memory; a ParallelCramWriter appends such shards to
// one output, re-stamping record counters and rebuilding headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamWriter.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramRecords.h"

class CRAMImpl;
class CramIndexHelper;
class FAHandle;

// What a shard hands to the parallel writer: its kept containers and their
// index entries (container offsets relative to the shard's temporary file).
class CramData : public WriterDataImpl {
public:
    CramData() = default;
    ~CramData() override { clear(); }
    CramData(const CramData&) = delete;
    CramData& operator=(const CramData&) = delete;
    void clear() {
        entries.clear();
        containers.clear();
    }

    size_t size() const override {
        size_t n = entries.size() * sizeof(CramIndexEntry);
        for (const cram_container_ptr& c : containers) n += cram_container_memory(c.get());
        return n;
    }

    std::deque<CramIndexEntry> entries;
    std::vector<cram_container_ptr> containers;
};

class CramWriter : public ReadWriter {
public:
    // Reads "bases_per_container" and "output_index_file" (removed from the
    // options) and "multi_ref_per_slice"; throws InvalidArgument for a bad
    // bases_per_container.
    CramWriter(const std::string& path, FAHandle* reference, const WriterOptions& options);
    ~CramWriter() override;

    void open(const char* path, const bam_header_t* header, int writeHeader, int buildIndex) override;
    int doneBam() override;
    int write(const bam1_t* record) override;
    // With a pool: once a container's learnt compression choices were
    // adopted, containers are encoded on the pool and written in order by
    // a ring of min(pool threads, 32) blocks. Null drains the ring (throws
    // RuntimeError when a container failed) and goes back to serial work.
    void enableAsync(thread_coop* pool) override;

    // Containers this writer had encoded on a pool.
    int64_t poolEncodedContainers() const { return poolEncoded_.load(); }

    struct Block;
    struct thread_coop_data;

private:
    // Writing error of one container: code and text.
    struct WriteError {
        int code = 0;
        std::string text;
    };

    int flush();
    int flushContainer(cram_container_ptr c);
    int handOver(cram_container_ptr c);
    int writeContainer(cram_container_ptr c, WriteError* err);
    void setError(int code, const char* text);
    // Marks the writer failed: every later write and the close fail.
    int fail(int code, const char* text);
    int failFromBlock(const Block* b);
    // Waits for every block in flight and removes the ring. 0, or -1 with
    // the writer failed; rethrows the first exception of a task.
    int drainRing();
    // Waits for every block in flight without writing any more, for the
    // destructor.
    void abandonRing();

    std::unique_ptr<CRAMImpl> cram_;
    FAHandle* reference_ = nullptr;
    std::unique_ptr<CramIndexHelper> indexBuilder_;
    const bam_header_t* header_ = nullptr;
    std::unique_ptr<thread_coop_data> ring_;
    CramData pending_;
    int64_t basesPerContainer_ = 10485760;
    int64_t pendingBases_ = 0;
    int32_t lastTid_ = -2;
    int32_t adoptedContainers_ = 0;
    int32_t multiRefPerSlice_ = 0;
    int64_t nextBlockIndex_ = 0;
    std::string outputIndexFile_;
    bool hasIndexName_ = false;
    bool failed_ = false;  // a container was lost: every later write and the close fail
    std::atomic<int64_t> poolEncoded_{0};
};

class ParallelCramWriter : public ParallelReadWriter {
public:
    ParallelCramWriter(const std::string& path, FAHandle* reference, const WriterOptions& options);
    ~ParallelCramWriter() override;

    void open(const bam_header_t* header) override;
    void merge(Result* result) override;
    void close() override;

private:
    std::string path_;
    FAHandle* reference_ = nullptr;
    WriterOptions options_;
    std::unique_ptr<CRAMImpl> out_;
    std::unique_ptr<CramIndexHelper> indexBuilder_;
    std::string outputIndexFile_;
    bool hasIndexName_ = false;
    bool closed_ = false;
};

// Opens a CRAM output ("-": standard output) with the reference, the options
// and, when given, the header (written when writeHeader is set). Throws.
std::unique_ptr<CRAMImpl> openCramOutput(const std::string& path, FAHandle* reference, const WriterOptions& options,
                                         const bam_header_t* header, bool writeHeader);
