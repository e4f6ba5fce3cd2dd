/*
 * Reads and writes BGZF, a chain of small gzip blocks addressed by virtual offsets (compressed
 * block address << 16 | position in the inflated block). Reads go through readBlock, which loads,
 * checks and inflates one block into block_, optionally trading it with a one-block cache. Writes
 * collect in block_ until flushBlock compresses them, either at once or as pool tasks whose
 * results AsyncState writes in sequence. In the pool mode compressed addresses are known only
 * after the blocks are written, so code that needs one calls sync first. copy and appendRest move
 * whole blocks without inflating them.
 */
#include "readdata/io/BGZFHandle.h"

#include "base/ThreadCoop.h"
#include "base/Settings.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

const uint8_t BGZFHandle::kEofBlock[BGZFHandle::kEofSize] = {
    0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43,
    0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

const char* const BGZFHandle::kNoEofText = "missing end-of-file block (truncated file)";

const char* bgzfCutAtOpen(const IOHandle* h) {
    // The cast also yields null for a null h and for handles of other classes, which then report
    // nothing.
    const BGZFHandle* b = dynamic_cast<const BGZFHandle*>(h);
    return b && b->missingEOFAtOpen() ? BGZFHandle::kNoEofText : nullptr;
}

namespace {

constexpr size_t kBlockSize = BGZFHandle::kBlockSize;
constexpr size_t kHeaderSize = BGZFHandle::kHeaderSize;
constexpr size_t kTrailerSize = 8;
constexpr int kMaxLevel = 12;

// Header and codec state of one thread: the scratch buffer holding the
// compressed block being read or synchronously written, and the libdeflate
// objects, made on first use and kept for the thread's life so that no
// block allocates.
struct ThreadCodec {
    uint8_t* scratch = nullptr;
    libdeflate_decompressor* dec = nullptr;
    libdeflate_compressor* comp[kMaxLevel + 1] = {};

    ThreadCodec() = default;
    ThreadCodec(const ThreadCodec&) = delete;
    ThreadCodec& operator=(const ThreadCodec&) = delete;
    ~ThreadCodec() {
        free(scratch);
        libdeflate_free_decompressor(dec);
        for (auto* c : comp) libdeflate_free_compressor(c);
    }
    // One buffer serves all handles of the thread, so its contents do not outlive the call that
    // filled it. Null means the allocation failed.
    uint8_t* buffer() {
        if (!scratch) scratch = static_cast<uint8_t*>(malloc(kBlockSize));
        return scratch;
    }
    libdeflate_decompressor* decompressor() {
        if (!dec) dec = libdeflate_alloc_decompressor();
        return dec;
    }
    // The level indexes comp and must lie in 0 to 12; codecLevel gives 0 to 9.
    libdeflate_compressor* compressor(int level) {
        if (!comp[level]) comp[level] = libdeflate_alloc_compressor(level);
        return comp[level];
    }
};

thread_local ThreadCodec tlsCodec;

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The standard CRC-32 (zlib's); libdeflate's routine is the fastest one at
// hand and this check runs on every byte read.
inline uint32_t blockCrc(const void* data, size_t n) { return libdeflate_crc32(0, data, n); }

// The zlib scale of the stream (-1 = default) on libdeflate's.
inline int codecLevel(int level) { return level < 0 || level > 9 ? 6 : level; }

// Accepts only a gzip header whose extra field is exactly the one BC subfield, since the block
// size is then read from a fixed place.
bool validHeader(const uint8_t* h) {
    return h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) && h[10] == 6 && h[11] == 0 &&
           h[12] == 'B' && h[13] == 'C' && h[14] == 2 && h[15] == 0;
}

// The field stores the total less one, low byte first: 99 means a block of 100 bytes, and the
// largest value, 65535, means 65536.
inline size_t blockTotal(const uint8_t* h) { return size_t(h[16] | h[17] << 8) + 1; }

// Reads until n bytes or the end: the count, or -1 on error.
ssize_t readFully(IOHandle* h, void* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = h->read(static_cast<uint8_t*>(dst) + done, n - done);
        if (r < 0) return -1;
        if (r == 0) break;
        done += size_t(r);
    }
    return ssize_t(done);
}

bool dumpStatsEnabled() {
    static const bool enabled = settingIsSet(Setting::BgzfDumpstat);
    return enabled;
}

std::mutex& statsMutex() {
    static std::mutex m;
    return m;
}

// Gives the slot in details_ for an error flag; strerror reads the same slots by number, so both
// must change together.
int flagIndex(int flag) {
    switch (flag) {
    case BGZFHandle::kZlibError: return 0;
    case BGZFHandle::kHeaderError: return 1;
    case BGZFHandle::kIoError: return 2;
    default: return 3;
    }
}

const char* const kTruncatedText = "truncated file";
const char* const kNoEofText = BGZFHandle::kNoEofText;
const char* const kBadOffsetText = "virtual offset beyond the end of its block";
const char* const kCrcText = "block CRC-32 mismatch";
const char* const kIsizeText = "inflated length differs from the block's ISIZE";
const char* const kBsizeText = "block size field too small";

}  // namespace

// ------------------------------------------------------------ async state

struct BGZFHandle::AsyncState {
    struct Block {
        std::future<void> future;
        uint8_t* data = nullptr;
        uint8_t* out = nullptr;
        size_t len = 0;
        std::atomic<int> result{0};  // 0 pending, >0 size, -1 deflate, -2 write
        int64_t bidx = 0;
    };

    thread_coop* pool;
    IOHandle* inner;
    int level;
    size_t size;
    std::vector<Block> blocks;
    // active keeps submitted blocks oldest first, and freeList the idle ones. Both point into
    // blocks, which therefore must not be resized.
    std::deque<Block*> active;
    std::vector<Block*> freeList;
    // A ring of compressed blocks waiting for their write; block number bidx uses slot bidx %
    // size.
    std::unique_ptr<std::atomic<Block*>[]> slots;
    // Number of the next block to write. It passes a block only after that block's write
    // succeeded.
    std::atomic<int64_t> oidx;
    Counters* counters;

    AsyncState(thread_coop* p, IOHandle* in, int lvl, size_t n, int64_t next, Counters* c)
        : pool(p), inner(in), level(lvl), size(n), blocks(n), slots(new std::atomic<Block*>[n]),
          oidx(next), counters(c) {
        // A failed buffer allocation is not reported here; enableAsync asks allocated() before it
        // uses the object.
        for (size_t i = 0; i < n; ++i) slots[i].store(nullptr);
        freeList.reserve(n);
        for (Block& b : blocks) {
            b.data = static_cast<uint8_t*>(malloc(kBlockSize));
            b.out = static_cast<uint8_t*>(malloc(kBlockSize));
            freeList.push_back(&b);
        }
    }

    bool allocated() const {
        for (const Block& b : blocks)
            if (!b.data || !b.out) return false;
        return true;
    }

    ~AsyncState() {
        // Tasks still running hold pointers into the blocks; after a failure
        // the stream may not have drained them.
        for (Block* b : active)
            if (b->future.valid()) b->future.wait();
        for (Block& b : blocks) {
            free(b.data);
            free(b.out);
        }
    }

    // Pool task: compress, publish, then write every block that is due.
    void compress(Block* b) {
        int r = BGZFHandle::deflateBlock(level, b->data, b->len, b->out);
        if (r <= 0) {
            // The block is not published, so oidx stops at its number and no later block is
            // written after the gap.
            b->result.store(-1);
            return;
        }
        // Stored before the block is published, because whichever thread takes it from the slot
        // reads the size from result.
        b->result.store(r);
        slots[size_t(b->bidx) % size].store(b);
        writeDue();
    }

    // Writes blocks in sequence while the next one is published. Only the
    // holder of block number oidx writes, and it moves oidx on only after its
    // write, so writes never overlap.
    void writeDue() {
        for (;;) {
            int64_t o = oidx.load();
            std::atomic<Block*>& slot = slots[size_t(o) % size];
            // The exchange hands the block to exactly one thread. With size 4 and a stale oidx of
            // 5, slot 1 may by now hold block 9, which the check below puts back.
            Block* b = slot.exchange(nullptr);
            if (!b) return;
            if (b->bidx != o) {
                // Not due yet (we read a stale oidx). Put it back; if its turn
                // came meanwhile, its writer may have missed it: try again.
                slot.store(b);
                if (oidx.load() == b->bidx) continue;
                return;
            }
            int r = b->result.load();
            if (inner->write(b->out, size_t(r)) != r) {
                // oidx stays where it is, so everything after the failed block remains unwritten.
                b->result.store(-2);
                return;
            }
            // Counted before oidx moves on: after the store another thread may be writing and
            // counting.
            ++counters->c[0];
            oidx.store(o + 1);
        }
    }

    // Waits for a block's compression (running queued pool tasks first) and,
    // when asked, for its write.
    void await(Block* b, bool writeWait) {
        if (b->result.load() == 0) ++counters->c[1];
        pool->work(0);
        b->future.get();
        // Nothing more to wait for when the caller wants only the task's end, when the block
        // failed, or when it is already written.
        if (!writeWait || b->result.load() <= 0 || oidx.load() > b->bidx) return;
        ++counters->c[2];
        // The waiting thread writes due blocks itself. Blocks must be awaited oldest first: had an
        // earlier one failed, oidx would never pass this one and the loop would not end.
        for (;;) {
            writeDue();
            if (oidx.load() > b->bidx || b->result.load() < 0) return;
            pool->work(0);
            std::this_thread::yield();
        }
    }
};

// ------------------------------------------------------------ construction

BGZFHandle::BGZFHandle(std::unique_ptr<IOHandle> inner, int level)
    : IOHandle(inner ? inner->writing() : false),
      inner_(std::move(inner)),
      level_(level < 0 || level > 9 ? -1 : level) {
    // A failed allocation leaves an error flag that makes later reads and writes return -1 before
    // they touch block_.
    block_ = static_cast<uint8_t*>(malloc(kBlockSize));
    if (!block_) setError(kZlibError, ENOMEM);
    if (inner_) {
        inner_->setbuf(kBlockSize);
        // Local inputs are checked for the end-of-file block at once, so a
        // file cut between blocks is known before anything is read.
        if (isLocalInput(inner_.get())) eof_at_open_ = checkEOF();
    }
}

BGZFHandle::~BGZFHandle() {
    // finish comes first because it still needs the pool state and the inner stream. Dropping
    // async_ then waits for tasks that use block buffers, and only after that are the statistics
    // final.
    if (open_ && inner_) finish();
    async_.reset();
    dumpStats();
    free(block_);
    free(cache_.data);
}

void BGZFHandle::dumpStats() {
    if (!dumpStatsEnabled()) return;
    // A duplicate adds its counts to its source instead of printing; the lock covers duplicates
    // that end on different threads.
    if (source_counters_) {
        std::lock_guard<std::mutex> lock(statsMutex());
        for (int i = 0; i < 4; ++i) source_counters_->c[i] += counters_.c[i];
        return;
    }
    const uint64_t* c = counters_.c;
    if (c[0] == 0) return;
    if (writing())
        fprintf(stderr, "bgzf: %lu/%lu/%lu writes/cwaits/dwaits\n", (unsigned long)c[0],
                (unsigned long)c[1], (unsigned long)c[2]);
    else
        fprintf(stderr, "bgzf: %lu/%lu seeks/reads %lu/%lu caches/hits %ld\n", (unsigned long)c[0],
                (unsigned long)c[1], (unsigned long)c[2], (unsigned long)c[3],
                (long)(inner_ ? inner_->fileSize() : -1));
}

// Returns -1 so that callers can pass it straight on. Flags accumulate, but the detail text for a
// flag is replaced, also by null. A code of 0 sets err to 0 and leaves errno alone; strerror reads
// that as a truncated file when kIoError is set.
int BGZFHandle::setError(int flag, int code, const char* detail) {
    flags_ |= flag;
    details_[flagIndex(flag)] = detail;
    err = code;
    if (code) errno = code;
    return -1;
}

int BGZFHandle::setInnerError(int flag, const char* detail) {
    return setError(flag, inner_ ? inner_->error() : EBADF, detail);
}

// ------------------------------------------------------------ slots

std::unique_ptr<IOHandle> BGZFHandle::dup() {
    if (writing()) {
        setError(kUsageError, EINVAL);
        return nullptr;
    }
    if (!inner_) return nullptr;
    std::unique_ptr<IOHandle> copy = inner_->dup();
    if (!copy) {
        // The source stays usable: only the code is kept.
        err = inner_->error();
        errno = err;
        return nullptr;
    }
    std::unique_ptr<BGZFHandle> h(new BGZFHandle(std::move(copy), level_));
    h->shared = 1;
    if (cache_.data) h->setCache(true);
    // With statistics on, the destructor of the duplicate writes through this pointer, so the
    // source has to outlive it.
    h->source_counters_ = &counters_;
    return h;
}

std::unique_ptr<IOHandle> BGZFHandle::wrapLike(std::unique_ptr<IOHandle> plain, const char* mode) {
    if (!inner_) {
        errno = EBADF;
        return nullptr;
    }
    std::unique_ptr<IOHandle> h = inner_->wrapLike(std::move(plain), mode);
    if (!h) return nullptr;
    // A negative result means that the mode names no level, and the new handle takes this one's.
    int lvl = compressionLevelFromMode(mode);
    return std::make_unique<BGZFHandle>(std::move(h), lvl < 0 ? level_ : lvl);
}

int BGZFHandle::close() {
    if (!inner_ || !open_) return 0;
    int rc = finish();
    open_ = false;
    return rc;
}

// The order matters when writing: the partial block goes out first, sync waits until all blocks
// are in the file, and only then may the end-of-file block follow. After a failure that block is
// left out, so the file can be recognised as incomplete. The inner stream is closed in either
// case, and the first error decides the result.
int BGZFHandle::finish() {
    int rc;
    if (writing()) {
        rc = flush();
        if (rc == 0 && async_) rc = sync();
        async_.reset();
        if (rc == 0) {
            if (inner_->write(kEofBlock, kEofSize) != ssize_t(kEofSize) || inner_->flush() < 0) {
                rc = setInnerError(kIoError);
            } else {
                block_pos_ = 0;
                block_addr_ += kEofSize;
                ++block_async_;
                ++block_index_;
            }
        }
    } else {
        // A refused call, such as a bad seek, does not make closing a reader fail.
        flags_ &= ~kUsageError;
        rc = flags_ ? -1 : 0;
    }
    if (inner_->close() < 0 && rc == 0) rc = setInnerError(kIoError);
    return rc;
}

int BGZFHandle::setbuf(size_t size) {
    if (!inner_) return 0;
    // Pending data goes out before the inner buffer changes.
    if (writing() && flush() < 0) return -1;
    return inner_->setbuf(size);
}

off_t BGZFHandle::fileSize() { return inner_ ? inner_->fileSize() : -1; }

time_t BGZFHandle::mtime() { return inner_ ? inner_->mtime() : -1; }

// Counts blocks instead of compressed bytes, so it is known while blocks are still being
// compressed. Position 100 in block number 2 gives 2 << 16 | 100 = 131172. The block callback
// pairs such values with real virtual offsets.
int64_t BGZFHandle::sequenceOffset() { return block_async_ << 16 | int64_t(block_pos_); }

// Gives the flag bits, not an errno value.
int BGZFHandle::error() { return flags_; }

const char* BGZFHandle::strerror() {
    auto innerText = [this]() { return inner_ ? inner_->strerror() : ::strerror(err); };
    // I/O errors are reported ahead of header, codec and usage errors when several flags are set.
    if (flags_ & kIoError) {
        if (details_[2]) return details_[2];
        return err == 0 ? kTruncatedText : innerText();
    }
    if (flags_ & kHeaderError) return details_[1] ? details_[1] : "corrupted or invalid header";
    if (flags_ & kZlibError) return details_[0] ? details_[0] : "zlib error";
    if (flags_ & kUsageError) return details_[3] ? details_[3] : "usage error";
    return innerText();
}

// ------------------------------------------------------------ reading

void BGZFHandle::storeIntoCache() {
    if (!cache_.data || block_len_ == 0) return;
    // Only a block further along replaces the cached one: with 5000 cached, a block at 3000 is not
    // kept and one at 9000 is.
    if (cache_.len > 0 && cache_.addr >= block_addr_) return;
    // The buffers trade places, so block_ now holds old bytes; callers must set block_len_ to 0 or
    // load a new block next.
    std::swap(cache_.data, block_);
    cache_.len = block_len_;
    cache_.addr = block_addr_;
    cache_.next = next_addr_;
    ++counters_.c[2];
}

int BGZFHandle::endOfStream() {
    block_len_ = 0;
    if (last_was_eof_) return 0;
    // Right after a seek no block has been read that could have been the end-of-file block, so the
    // file's tail decides. A negative eof_at_open_ has the tail examined here.
    if (!read_since_seek_ && (eof_at_open_ == 1 || (eof_at_open_ < 0 && checkEOF() == 1)))
        return 0;
    // The last block before the end was not the end-of-file block: the file
    // was cut, possibly exactly between blocks.
    return setError(kIoError, 0, kNoEofText);
}

// Loads the block at next_addr_: 1 when loaded, 0 at a proper end, -1 on error. A block_pos_ above
// 0 with block_len_ 0 is a seek target not yet checked against its block, so it is kept; after a
// loaded block the position restarts at 0.
int BGZFHandle::readBlock() {
    if (block_len_ > 0) block_pos_ = 0;
    if (cache_.data) {
        if (next_addr_ == cache_.addr && cache_.len > 0) {
            // Refused without touching the state, so the next read fails the
            // same way until a new seek.
            if (block_len_ == 0 && block_pos_ > cache_.len)
                return setError(kUsageError, EINVAL, kBadOffsetText);
            // The current block moves into the cache as the cached one comes out, so going back
            // and forth between two blocks inflates neither again.
            std::swap(cache_.data, block_);
            std::swap(cache_.len, block_len_);
            std::swap(cache_.addr, block_addr_);
            std::swap(cache_.next, next_addr_);
            ++counters_.c[3];
            // The inner stream was not moved by the cache hit, so it is set to the block after
            // this one.
            if (inner_->seek(off_t(next_addr_), 0) < 0) return setInnerError(kIoError);
            return 1;
        }
        storeIntoCache();
    }

    block_addr_ = next_addr_;
    block_len_ = 0;
    uint8_t* buf = tlsCodec.buffer();
    if (!buf) return setError(kZlibError, ENOMEM);
    ssize_t got = readFully(inner_.get(), buf, kHeaderSize);
    // No byte at a block boundary is an end of the stream; a partial header is an error.
    if (got == 0) return endOfStream();
    if (got < 0) return setInnerError(kIoError);
    if (size_t(got) < kHeaderSize || !validHeader(buf)) return setError(kHeaderError, 0);
    const size_t total = blockTotal(buf);
    // The 2 is the length of the shortest deflate stream, an empty one. The check also keeps the
    // subtractions below from wrapping.
    if (total < kHeaderSize + kTrailerSize + 2) return setError(kHeaderError, 0, kBsizeText);
    got = readFully(inner_.get(), buf + kHeaderSize, total - kHeaderSize);
    if (got < 0) return setInnerError(kIoError);
    // A block cut short without an inner error gets code 0 and so reads as "truncated file".
    if (size_t(got) != total - kHeaderSize) return setError(kIoError, inner_->error(), nullptr);
    next_addr_ += total;
    ++counters_.c[1];
    read_since_seek_ = true;
    last_was_eof_ = total == kEofSize && memcmp(buf, kEofBlock, kEofSize) == 0;

    const uint8_t* trailer = buf + total - kTrailerSize;
    const uint32_t crc = le32(trailer);
    const uint32_t isize = le32(trailer + 4);
    if (isize > kBlockSize) return setError(kZlibError, 0, kIsizeText);
    libdeflate_decompressor* dec = tlsCodec.decompressor();
    if (!dec) return setError(kZlibError, ENOMEM);
    size_t out = 0;
    // block_len_ stays 0 until length and CRC match, so damaged bytes in block_ are never handed
    // out.
    if (libdeflate_deflate_decompress(dec, buf + kHeaderSize, total - kHeaderSize - kTrailerSize,
                                      block_, kBlockSize, &out) != LIBDEFLATE_SUCCESS)
        return setError(kZlibError, 0);
    if (out != isize) return setError(kZlibError, 0, kIsizeText);
    if (blockCrc(block_, out) != crc) return setError(kZlibError, 0, kCrcText);
    // A position equal to the length is valid and means the start of the next block. An empty
    // block also returns 1, and the read loop then goes on to the following one.
    if (block_pos_ > out) {
        // Back to the block's start so that the next read fails the same way
        // until a new seek.
        next_addr_ = block_addr_;
        if (inner_->seek(off_t(block_addr_), 0) < 0) return setInnerError(kIoError);
        return setError(kUsageError, EINVAL, kBadOffsetText);
    }
    block_len_ = out;
    return 1;
}

namespace {
// Outside 0 to 255, so it cannot equal a delimiter, which is passed as unsigned char.
constexpr int kNoDelim = -1;
}

ssize_t BGZFHandle::read(void* dst, size_t n) { return readImpl(dst, n, kNoDelim); }

ssize_t BGZFHandle::read_until(void* dst, size_t n, char delim) {
    return readImpl(dst, n, static_cast<unsigned char>(delim));
}

// Shared by read and read_until. The result is below n only at the end of the stream or after a
// delimiter. Usage errors are cleared on entry, while the others stick until reset.
ssize_t BGZFHandle::readImpl(void* dst, size_t n, int delim) {
    flags_ &= ~kUsageError;
    if (flags_) return -1;
    if (writing() || !inner_) return setError(kUsageError, EBADF);
    if (n == 0) return 0;
    uint8_t* out = static_cast<uint8_t*>(dst);
    size_t done = 0;
    while (done < n) {
        if (block_pos_ >= block_len_) {
            int r = readBlock();
            if (r < 0) return -1;
            if (r == 0) break;
            continue;
        }
        size_t k = std::min(n - done, block_len_ - block_pos_);
        const uint8_t* src = block_ + block_pos_;
        bool found = false;
        if (delim != kNoDelim) {
            const void* p = memchr(src, delim, k);
            if (p) {
                // The delimiter is part of the result: for "ab\ncd" and a newline, k is 3.
                k = size_t(static_cast<const uint8_t*>(p) - src) + 1;
                found = true;
            }
        }
        memcpy(out + done, src, k);
        block_pos_ += k;
        done += k;
        if (found) break;
    }
    // After the last byte of a block at address 0 with compressed size 1000, tell gives 1000 << 16
    // instead of a position at the end of block 0.
    if (block_len_ > 0 && block_pos_ == block_len_) {
        // Step into the next block so that tell reports its address.
        storeIntoCache();
        block_len_ = block_pos_ = 0;
        block_addr_ = next_addr_;
    }
    return ssize_t(done);
}

off_t BGZFHandle::seek(off_t off, int whence) {
    // This form is tell. When writing, block_addr_ is exact only once all submitted blocks are
    // written, hence the sync.
    if (off == 0 && whence == 1) {
        if (writing() && sync() < 0) return -1;
        return off_t(block_addr_ << 16 | block_pos_);
    }
    if (writing() || whence != 0 || off < 0 || !inner_) return setError(kUsageError, EINVAL);
    // For 65536100 the block address is 1000 and the position inside it 100.
    const uint64_t a = uint64_t(off) >> 16;
    const size_t o = size_t(off) & 0xffff;
    if (a == block_addr_) {
        // The offset can be checked only while the block is loaded; otherwise readBlock checks it
        // on the next read.
        if (block_len_ > 0 && o > block_len_) return setError(kUsageError, EINVAL, kBadOffsetText);
        block_pos_ = o;
        return off;
    }
    // endOfStream uses these two; the blocks read before the jump say nothing about the end
    // reached after it.
    read_since_seek_ = false;
    last_was_eof_ = false;
    if (cache_.data && cache_.len > 0 && cache_.addr == a) {
        if (o > cache_.len) return setError(kUsageError, EINVAL, kBadOffsetText);
        std::swap(cache_.data, block_);
        std::swap(cache_.len, block_len_);
        std::swap(cache_.addr, block_addr_);
        std::swap(cache_.next, next_addr_);
        block_pos_ = o;
        ++counters_.c[3];
        ++counters_.c[0];
        if (inner_->seek(off_t(next_addr_), 0) < 0) return setInnerError(kIoError);
        return off;
    }
    // Nothing is inflated here. The position waits in block_pos_ with block_len_ at 0 until the
    // next read loads the block.
    storeIntoCache();
    block_len_ = 0;
    block_pos_ = o;
    block_addr_ = next_addr_ = a;
    ++counters_.c[0];
    if (inner_->seek(off_t(a), 0) < 0) return setInnerError(kIoError);
    return off;
}

// Gives 1 only when the file's last bytes are the end-of-file block; short files and inputs that
// cannot seek give 0. The inner position is put back, and failing to do so is recorded as an error
// because later reads would start at the wrong place.
int BGZFHandle::checkEOF() {
    if (!inner_) return 0;
    const off_t size = inner_->fileSize();
    if (size < off_t(kEofSize)) return 0;
    const off_t pos = inner_->seek(0, 1);
    if (pos < 0 || inner_->seek(size - off_t(kEofSize), 0) < 0) return 0;
    uint8_t tail[kEofSize];
    const ssize_t got = readFully(inner_.get(), tail, kEofSize);
    if (inner_->seek(pos, 0) < 0) {
        setInnerError(kIoError);
        return 0;
    }
    return got == ssize_t(kEofSize) && memcmp(tail, kEofBlock, kEofSize) == 0 ? 1 : 0;
}

int BGZFHandle::setCache(bool on) {
    if (on && !cache_.data) {
        cache_.data = static_cast<uint8_t*>(malloc(kBlockSize));
        if (!cache_.data) return setError(kUsageError, ENOMEM);
    } else if (!on) {
        free(cache_.data);
        cache_.data = nullptr;
    }
    // Both turning on and turning off forget the cached block, even when the buffer already
    // exists.
    cache_.len = 0;
    cache_.addr = cache_.next = 0;
    return 0;
}

int BGZFHandle::reset() {
    int rc = 0;
    if (writing()) {
        // Pending data is written before the flags are cleared, so a failure still shows in the
        // result.
        rc = flush();
        if (async_ && sync() < 0) rc = -1;
    }
    flags_ = 0;
    err = 0;
    for (auto& d : details_) d = nullptr;
    block_len_ = block_pos_ = 0;
    if (inner_) {
        // The inner stream's present position becomes the address of the next block, so it must
        // stand at a block's start.
        off_t at = inner_->seek(0, 1);
        block_addr_ = next_addr_ = at < 0 ? 0 : uint64_t(at);
        inner_->setbuf(kBlockSize);
    }
    read_since_seek_ = false;
    last_was_eof_ = false;
    return rc;
}

// ------------------------------------------------------------ writing

int BGZFHandle::deflateBlock(int level, const void* data, size_t n, uint8_t* out) {
    if (n > kMaxBlockData) return -1;
    libdeflate_compressor* c = tlsCodec.compressor(codecLevel(level));
    if (!c) return -1;
    memcpy(out, kEofBlock, 16);  // the fixed part of every header
    const size_t room = kBlockSize - kHeaderSize - kTrailerSize;
    size_t clen = libdeflate_deflate_compress(c, data, n, out + kHeaderSize, room);
    // libdeflate returns 0 when the result does not fit the room, as data that does not compress
    // can cause.
    if (clen == 0) {
        // Stored blocks always fit: 65280 bytes plus their framing < room.
        libdeflate_compressor* stored = tlsCodec.compressor(0);
        if (!stored) return -1;
        clen = libdeflate_deflate_compress(stored, data, n, out + kHeaderSize, room);
        if (clen == 0) return -1;
    }
    const size_t total = kHeaderSize + clen + kTrailerSize;
    uint8_t* trailer = out + kHeaderSize + clen;
    put32(trailer, blockCrc(data, n));
    put32(trailer + 4, uint32_t(n));
    // Size less one, low byte first: for 300 bytes 299 is stored as 0x2b, 0x01.
    out[16] = uint8_t((total - 1) & 0xff);
    out[17] = uint8_t((total - 1) >> 8);
    return int(total);
}

ssize_t BGZFHandle::write(const void* src, size_t n) {
    flags_ &= ~kUsageError;
    if (flags_) return -1;
    if (!writing() || !inner_) return setError(kUsageError, EBADF);
    const uint8_t* p = static_cast<const uint8_t*>(src);
    size_t left = n;
    while (left > 0) {
        // A full block is sent off at once, so there is room for at least one byte here. From an
        // empty block, 70000 bytes send one block of 65280 and leave 4720 waiting.
        size_t k = std::min(left, kMaxBlockData - block_pos_);
        memcpy(block_ + block_pos_, p, k);
        block_pos_ += k;
        p += k;
        left -= k;
        if (block_pos_ == kMaxBlockData && flushBlock() < 0) return -1;
    }
    return ssize_t(n);
}

// Ends the current block. In the pool mode this only submits it; sync waits for the write. An
// empty block is not written, because one in the data could look like the end-of-file block.
int BGZFHandle::flush() {
    flags_ &= ~kUsageError;
    if (flags_) return -1;
    if (!writing() || !inner_) return setError(kUsageError, EBADF);
    if (block_pos_ == 0) return 0;
    return flushBlock();
}

int BGZFHandle::ensureRoom(size_t n) {
    // Lets a record of n bytes stay within one block. At position 65000 a record of 280 bytes
    // still fits exactly, while 281 start a new block.
    if (block_pos_ + n > kMaxBlockData) return flush();
    return 0;
}

int BGZFHandle::flushBlock() { return async_ ? flushAsync() : flushSync(); }

int BGZFHandle::flushSync() {
    uint8_t* out = tlsCodec.buffer();
    if (!out) return setError(kZlibError, ENOMEM);
    const int size = deflateBlock(level_, block_, block_pos_, out);
    if (size < 0) return setError(kZlibError, 0);
    if (inner_->write(out, size_t(size)) != size) return setInnerError(kIoError);
    // The data is dropped and the counters move only after the write succeeded. Both block
    // counters advance together, since nothing is pending in this mode.
    block_pos_ = 0;
    block_addr_ += uint64_t(size);
    ++block_async_;
    ++block_index_;
    return 0;
}

int BGZFHandle::recordBlockError(int result) {
    if (result == -1) return setError(kZlibError, 0);
    return setInnerError(kIoError);
}

// Hands the filled block to the pool. With no idle block left it waits for the oldest one to reach
// the file and reuses it, which bounds the memory in use.
int BGZFHandle::flushAsync() {
    AsyncState& st = *async_;
    AsyncState::Block* b;
    if (!st.freeList.empty()) {
        b = st.freeList.back();
        st.freeList.pop_back();
    } else {
        b = st.active.front();
        st.active.pop_front();
        st.await(b, true);
        const int r = b->result.load();
        // block_index_ counts blocks that are done with, block_async_ those submitted; the
        // difference is what is still pending.
        ++block_index_;
        if (r < 0) {
            st.freeList.push_back(b);
            return recordBlockError(r);
        }
        // Called while block_addr_ is still the start of the finished block. Block number 3 with
        // 65280 bytes at address 50000 reports 3 << 16 | 65280 and 50000 << 16 | 65280.
        if (callback_)
            callback_(user_, uint64_t(block_index_ - 1) << 16 | b->len, block_addr_ << 16 | b->len);
        block_addr_ += uint64_t(r);
    }
    // The stream keeps the block's spare buffer: no data is copied.
    std::swap(b->data, block_);
    b->len = block_pos_;
    // These fields must be set before the task is queued, since it may start at once on another
    // thread.
    b->result.store(0);
    b->bidx = block_async_;
    AsyncState* state = async_.get();
    b->future = coop_async(st.pool, [state, b]() { state->compress(b); });
    st.active.push_back(b);
    block_pos_ = 0;
    ++block_async_;
    return 0;
}

// Waits until all submitted blocks are written, oldest first, which makes block_addr_ exact. Data
// still collecting in block_ is not flushed. With an error already set, it only drains the tasks.
int BGZFHandle::sync() {
    flags_ &= ~kUsageError;
    int rc = flags_ ? -1 : 0;
    if (!async_) return rc;
    AsyncState& st = *async_;
    while (!st.active.empty()) {
        AsyncState::Block* b = st.active.front();
        st.active.pop_front();
        // After a failure later blocks can never be written: only wait for
        // their tasks to end.
        st.await(b, rc == 0);
        const int r = b->result.load();
        if (rc == 0) {
            if (r < 0) {
                rc = recordBlockError(r);
            } else {
                if (callback_)
                    callback_(user_, uint64_t(block_index_) << 16 | b->len, block_addr_ << 16 | b->len);
                block_addr_ += uint64_t(r);
            }
        }
        // Failed blocks count as well, so both counters agree once nothing is pending.
        ++block_index_;
        st.freeList.push_back(b);
    }
    assert(block_async_ == block_index_);
    // Reports the position in the unfinished block too, so that offsets taken there can be
    // translated.
    if (rc == 0 && callback_)
        callback_(user_, uint64_t(block_index_) << 16 | block_pos_, block_addr_ << 16 | block_pos_);
    return rc;
}

// Switches the writer to pool compression. A reader gets 0; a missing pool or one without workers
// gives 1 and leaves blocks compressed by the calling thread. An earlier pool state is drained
// before it is replaced.
int BGZFHandle::enableAsync(thread_coop* pool, BlockCallback callback, void* user,
                            BudgetCallback budget) {
    if (!writing()) return 0;
    if (async_) {
        if (sync() < 0) return -1;
        async_.reset();
    }
    if (!pool || pool->workerCount() == 0) return 1;
    const size_t w = pool->workerCount();
    size_t size = w;
    if (budget) {
        const int64_t b = budget(user, 0) / int64_t(kBlockSize);
        // The budget in bytes becomes a block count, used only between one and 1024 blocks per
        // worker. With 4 workers, counts from 4 to 4096 are taken and others fall back to 4.
        if (b >= int64_t(w) && b <= int64_t(1024 * w)) size = size_t(b);
    }
    // Numbering goes on from blocks already written, so oidx starts at the number the next
    // submitted block gets.
    std::unique_ptr<AsyncState> st(
        new AsyncState(pool, inner_.get(), level_, size, block_async_, &counters_));
    if (!st->allocated()) return setError(kZlibError, ENOMEM);
    async_ = std::move(st);
    callback_ = callback;
    user_ = user;
    budget_ = budget;
    return 1;
}

size_t BGZFHandle::asyncBlocks() const { return async_ ? async_->size : 0; }

// ------------------------------------------------------------ block copy

int BGZFHandle::copyRawBlocks(BGZFHandle* src, uint64_t endAddr, bool toEnd) {
    // The inner stream may already be past the current block if that was loaded, so it is set back
    // to the block's start.
    if (src->inner_->seek(off_t(src->block_addr_), 0) < 0) {
        src->setInnerError(kIoError);
        return -2;
    }
    uint8_t* buf = tlsCodec.buffer();
    if (!buf) return -3;
    while (toEnd || src->block_addr_ < endAddr) {
        ssize_t got = readFully(src->inner_.get(), buf, kHeaderSize);
        if (got == 0 && toEnd) break;
        if (got < 0) {
            src->setInnerError(kIoError);
            return -2;
        }
        // The source ended before endAddr was reached.
        if (got == 0) {
            src->setError(kIoError, 0);
            return -2;
        }
        if (size_t(got) < kHeaderSize || !validHeader(buf)) {
            src->setError(kHeaderError, 0);
            return -2;
        }
        const size_t total = blockTotal(buf);
        if (total < kHeaderSize + kTrailerSize + 2) {
            src->setError(kHeaderError, 0, kBsizeText);
            return -2;
        }
        got = readFully(src->inner_.get(), buf + kHeaderSize, total - kHeaderSize);
        if (got < 0 || size_t(got) != total - kHeaderSize) {
            src->setError(kIoError, src->inner_->error());
            return -2;
        }
        if (inner_->write(buf, total) != ssize_t(total)) {
            setInnerError(kIoError);
            return -3;
        }
        block_addr_ += total;
        src->block_addr_ += total;
        ++block_async_;
        ++block_index_;
    }
    // Leaves the source at the start of the block at its new address, with nothing loaded.
    src->next_addr_ = src->block_addr_;
    src->block_len_ = 0;
    src->block_pos_ = 0;
    src->read_since_seek_ = false;
    // The copied blocks used up sequence numbers without passing through the slots. Without this
    // step the next submitted block would never become due.
    if (async_) async_->oidx.store(block_async_);
    return 0;
}

// Copies the virtual range [begin, end) in three parts: the rest of a first block entered midway,
// whole blocks unchanged, and the start of the last block. Gives -1 for a source that is not BGZF,
// -2 for a source error and -3 for one on this side. map receives the start of each stretch that
// keeps its inner distances.
int BGZFHandle::copy(IOHandle* srcHandle, off_t begin, off_t end, OffsetMap* map) {
    BGZFHandle* src = dynamic_cast<BGZFHandle*>(srcHandle);
    if (!src) {
        err = EINVAL;
        errno = EINVAL;
        return -1;
    }
    if (!writing() || !inner_ || (flags_ & ~kUsageError)) return -3;
    if (end <= begin) return 0;
    if (src->seek(begin, 0) < 0) return -2;
    const uint64_t endAddr = uint64_t(end) >> 16;
    const size_t endOff = size_t(end) & 0xffff;
    uint64_t key = uint64_t(begin);

    if (uint64_t(begin) & 0xffff) {
        // seek only notes the position, so the block may still have to be loaded to know its
        // length.
        if (src->block_len_ == 0 && src->readBlock() <= 0) return -2;
        const bool sameBlock = endAddr == src->block_addr_;
        const size_t from = src->block_pos_;
        const size_t to = sameBlock ? endOff : src->block_len_;
        if (to > src->block_len_ || to < from) {
            src->setError(kUsageError, EINVAL, kBadOffsetText);
            return -2;
        }
        const size_t piece = to - from;
        // Keeps the piece within one output block, so one map entry is enough: if position 200
        // goes to 50, then 260 goes to 110.
        if (block_pos_ + piece > kMaxBlockData && flush() < 0) return -3;
        const off_t here = seek(0, 1);  // waits for pending blocks
        if (here < 0) return -3;
        if (map) map->emplace(uint64_t(begin), uint64_t(here));
        if (write(src->block_ + from, piece) != ssize_t(piece)) return -3;
        if (sameBlock) {
            src->block_pos_ = to;
            return 0;
        }
        // The first block is used up; the whole blocks start at the next address.
        src->block_len_ = src->block_pos_ = 0;
        src->block_addr_ = src->next_addr_;
        key = src->block_addr_ << 16;
    }

    // Copied blocks must start on a block boundary, at an address that is already final.
    if (flush() < 0 || sync() < 0) return -3;
    // Unchanged blocks keep their distances, so one entry covers the run: if address 5000 goes to
    // 7000, then 6000 goes to 8000.
    if (map) map->emplace(key, block_addr_ << 16);
    int rc = copyRawBlocks(src, endAddr, false);
    if (rc < 0) return rc;

    // The last piece opens a new output block and keeps its positions, so the entry above covers
    // it too. If begin is the start of a block and end is position 300 in that same block, no
    // block is copied whole and these 300 bytes are all that is written.
    if (endOff > 0) {
        if (src->readBlock() <= 0) return -2;
        if (endOff > src->block_len_) {
            src->setError(kUsageError, EINVAL, kBadOffsetText);
            return -2;
        }
        if (write(src->block_, endOff) != ssize_t(endOff)) return -3;
        src->block_pos_ = endOff;
    }
    return 0;
}

int BGZFHandle::appendRest(BGZFHandle* src) {
    if (!writing() || !inner_ || !src || src->writing() || !src->inner_)
        return setError(kUsageError, EINVAL);
    // A seek into the middle of a block may still be pending; the block is loaded to find the
    // unread part.
    if (src->block_len_ == 0 && src->block_pos_ > 0 && src->readBlock() < 0) return -1;
    // The unread part is compressed again as new data, since a block can be copied raw only from
    // its start.
    if (src->block_pos_ < src->block_len_ &&
        write(src->block_ + src->block_pos_, src->block_len_ - src->block_pos_) < 0)
        return -1;
    if (src->block_len_ > 0) {
        src->block_len_ = src->block_pos_ = 0;
        src->block_addr_ = src->next_addr_;
    }
    // The raw blocks follow directly in the inner stream, so what was written before has to be
    // there first.
    if (flush() < 0 || sync() < 0) return -1;
    return copyRawBlocks(src, 0, true) < 0 ? -1 : 0;
}
