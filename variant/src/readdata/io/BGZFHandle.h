// BGZF stream: the blocked gzip of BAM, bgzipped VCF/BED and every tabix- or
// BAI-indexed file, over an inner IOHandle that the stream owns.
//
// Positions are virtual offsets: block file offset << 16 | offset inside the
// block's data. A writer may hand full blocks to the process pool for
// compression (enableAsync); blocks still land in order, and the block
// callback tells the writer where each one ended up so that index entries
// recorded with sequenceOffset() can be corrected.
//
// Like every IOHandle it never throws for I/O: -1 and an error word
// (error()) with its text (strerror()).
#pragma once

#include "readdata/io/IOHandle.h"

#include <cstdint>
#include <memory>

class BGZFHandle : public IOHandle {
public:
    static constexpr size_t kBlockSize = 65536;
    // Data bytes per written block; the deflate bound of this is below
    // kBlockSize, so every block fits.
    static constexpr size_t kMaxBlockData = 0xff00;
    static constexpr size_t kHeaderSize = 18;
    static constexpr size_t kEofSize = 28;
    static const uint8_t kEofBlock[kEofSize];

    // Bits of error().
    enum : int {
        kZlibError = 1,
        kHeaderError = 2,
        kIoError = 4,  // I/O error or truncation
        kUsageError = 8,
    };

    // Takes ownership of inner (null: a closed read stream). Level 0..9, any
    // other value means the default.
    BGZFHandle(std::unique_ptr<IOHandle> inner, int level);
    ~BGZFHandle() override;

    std::unique_ptr<IOHandle> dup() override;
    std::unique_ptr<IOHandle> wrapLike(std::unique_ptr<IOHandle> plain, const char* mode) override;
    int close() override;
    int setbuf(size_t size) override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    // Only seek(voffset, 0) and the tell seek(0, 1); tell on a writer waits for
    // pending blocks so that the offset is final.
    off_t seek(off_t off, int whence) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;
    int flush() override;
    // Copies the virtual range [begin, end) of another BGZF stream, moving
    // whole blocks without recompressing them; map (may be null) receives
    // source -> destination virtual offsets of the pieces.
    int copy(IOHandle* src, off_t begin, off_t end, OffsetMap* map) override;
    off_t fileSize() override;
    time_t mtime() override;
    // pool null: back to synchronous compression (after draining).
    int enableAsync(thread_coop* pool, BlockCallback callback, void* user,
                    BudgetCallback budget) override;
    // Provisional while blocks are pending: block sequence number << 16 | offset.
    int64_t sequenceOffset() override;
    int error() override;
    const char* strerror() override;

    // Flushes the current block when n more bytes would not fit, so that a
    // record no larger than a block never straddles two blocks.
    int ensureRoom(size_t n);
    // Waits until every block handed to compression is written and accounted.
    int sync();
    // Keeps one earlier block in memory for readers that step back.
    int setCache(bool on);
    // Clears errors and block state (flushing first when writing).
    int reset();
    // 1 when the inner stream ends with the end-of-file block, else 0. The
    // position is kept.
    int checkEOF();
    // Appends the rest of src: its current block's unread bytes, then its
    // remaining blocks copied as they are.
    int appendRest(BGZFHandle* src);

    IOHandle* innerHandle() const { return inner_.get(); }
    int level() const { return level_; }

    // Compresses n <= kMaxBlockData bytes into one complete block in out
    // (kBlockSize bytes of room). Returns the block size or -1.
    static int deflateBlock(int level, const void* data, size_t n, uint8_t* out);

    struct AsyncState;
    struct Counters {
        uint64_t c[4] = {0, 0, 0, 0};
    };

    // Blocks in flight with asynchronous compression (0 when synchronous).
    size_t asyncBlocks() const;

private:
    ssize_t readImpl(void* dst, size_t n, int delim);
    int readBlock();
    int endOfStream();
    void storeIntoCache();
    // Sets an error flag with its errno-style code and, optionally, a text
    // more precise than the flag's own; returns -1.
    int setError(int flag, int code, const char* detail = nullptr);
    int setInnerError(int flag, const char* detail = nullptr);
    int flushBlock();
    int flushSync();
    int flushAsync();
    int recordBlockError(int result);
    int finish();
    int copyRawBlocks(BGZFHandle* src, uint64_t endAddr, bool toEnd);
    void dumpStats();

    std::unique_ptr<IOHandle> inner_;
    int flags_ = 0;
    int level_;
    const char* details_[4] = {};  // per flag: zlib, header, I/O, usage
    bool open_ = true;

    uint8_t* block_;
    size_t block_len_ = 0;
    size_t block_pos_ = 0;
    uint64_t block_addr_ = 0;
    uint64_t next_addr_ = 0;

    // Reading: whether the last block read in sequence was the end-of-file
    // block, and whether any block was read since the last seek.
    bool last_was_eof_ = false;
    bool read_since_seek_ = false;
    // End-of-file block found at open: 1 yes, 0 no, -1 not checked.
    int eof_at_open_ = -1;

    struct Cache {
        uint8_t* data = nullptr;
        size_t len = 0;
        uint64_t addr = 0;
        uint64_t next = 0;
    } cache_;

    int64_t block_async_ = 0;
    int64_t block_index_ = 0;
    std::unique_ptr<AsyncState> async_;
    BlockCallback callback_ = nullptr;
    void* user_ = nullptr;
    BudgetCallback budget_ = nullptr;

    Counters counters_;
    Counters* source_counters_ = nullptr;

public:
    // End-of-file block missing at open (only checked for local inputs).
    bool missingEOFAtOpen() const { return eof_at_open_ == 0; }
    // The error text of a stream cut between blocks.
    static const char* const kNoEofText;
};

// The reason to refuse a BGZF input known at open to lack its end-of-file
// block, null for any other stream. Readers that seek by index check it when
// they open: they may never read up to the cut and would take the file as
// complete.
const char* bgzfCutAtOpen(const IOHandle* h);
