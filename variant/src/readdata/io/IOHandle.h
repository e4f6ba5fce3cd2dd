// Byte streams. Every reader and writer goes through an IOHandle; none of
// them touch file descriptors. Stream operations never throw: a failure
// returns -1 (null for dup/open) and leaves an errno-style code on the
// handle (error/strerror); the layers above turn that into exceptions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

class thread_coop;
struct ArArchive;

class IOHandle {
public:
    // Source virtual offset -> destination virtual offset of copied pieces
    // (only BGZF streams fill it).
    typedef std::map<uint64_t, uint64_t> OffsetMap;
    // Called by an asynchronous BGZF writer for each block as it lands:
    // (user, provisional end, real end).
    typedef void (*BlockCallback)(void* user, uint64_t provisional, uint64_t real);
    // Memory budget in bytes for blocks in flight; flag is 0 for the query.
    typedef int64_t (*BudgetCallback)(void* user, int flag);

    explicit IOHandle(bool write) : rw_mode(write ? 1 : 0), shared(0), err(0) {}
    virtual ~IOHandle();
    IOHandle(const IOHandle&) = delete;
    IOHandle& operator=(const IOHandle&) = delete;

    virtual std::unique_ptr<IOHandle> dup() = 0;
    // plain, a file just opened by name, wrapped in this handle's layers (a
    // BGZF or gzip stream wraps it as it is wrapped itself; a plain handle
    // gives it back), for openLikeHandle. Opens nothing: no path reaches it.
    virtual std::unique_ptr<IOHandle> wrapLike(std::unique_ptr<IOHandle> plain, const char* mode);
    virtual int close() = 0;
    virtual int setbuf(size_t size);
    // Bytes read, 0 at the end, -1 on error.
    virtual ssize_t read(void* dst, size_t n) = 0;
    // n, or -1.
    virtual ssize_t write(const void* src, size_t n) = 0;
    // whence 1 = current, 2 = end, anything else = start; seek(0, 1) tells.
    virtual off_t seek(off_t off, int whence) = 0;
    // Like read, but stops after the first delim (copied and counted).
    virtual ssize_t read_until(void* dst, size_t n, char delim) = 0;
    virtual int flush() = 0;
    // Copies bytes [begin, end) of src here: 0, -2 read error (also a source
    // that ends before end), -3 write error, -1 source of the wrong kind.
    virtual int copy(IOHandle* src, off_t begin, off_t end, OffsetMap* map);
    virtual off_t fileSize();
    virtual time_t mtime();
    virtual int enableAsync(thread_coop* pool, BlockCallback callback, void* user,
                            BudgetCallback budget);
    virtual int64_t sequenceOffset();
    virtual int error();
    virtual const char* strerror();

    bool writing() const { return rw_mode != 0; }
    bool isShared() const { return shared != 0; }

    // Formatted output through h->write; returns write's result.
    static int vprintf(IOHandle* h, const char* fmt, va_list ap)
        __attribute__((format(printf, 2, 0)));
    static int printf(IOHandle* h, const char* fmt, ...)
        __attribute__((format(printf, 2, 3)));
    // getdelim-like: bytes in the line (delim included, NUL-terminated),
    // 0 at end of input, -1 on a read error (the handle keeps the code) or
    // bad arguments / no memory (errno set), kLineTooLong for a line longer
    // than maxBytes (delim included), found while reading: no more of it is
    // read or held. *buffer is malloc'd and grows.
    static ssize_t getline(IOHandle* h, char** buffer, size_t* capacity, char delim = '\n',
                           size_t maxBytes = SIZE_MAX);
    static constexpr ssize_t kLineTooLong = -2;
    // The longest line a text input (VCF header, interval list, name list,
    // table) may hold: one refused past it never fills memory.
    static constexpr size_t kTextLineLimit = size_t(16) << 20;

protected:
    // Records code on the handle and in errno; returns -1 for tail calls.
    int fail(int code);

    unsigned rw_mode : 1;
    unsigned shared : 1;
    int err;
};

// Buffered base: subclasses supply fill (refill the read buffer) and flush
// (drain the write buffer). Only fill/flush reach the backend; the byte
// moving is done here.
class BufferIOHandle : public IOHandle {
public:
    BufferIOHandle(bool write, size_t size);
    ~BufferIOHandle() override;

    int setbuf(size_t size) override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;
    // Refills buf from the source: 0 (left = 0 at the end) or -1.
    virtual int fill() = 0;

    // One byte, or -1 at the end or on error (see error()).
    int getc() {
        if (left > 0 && !rw_mode) {
            --left;
            return *cursor++;
        }
        return getcSlow();
    }

protected:
    int getcSlow();

    unsigned char* buf;
    unsigned char* cursor;  // next byte to read / next free byte
    size_t size;            // capacity of buf
    size_t left;            // unread bytes (read) / free bytes (write)
    off_t offset;           // read: just past the filled bytes; write: offset of buf[0]
};

// A file descriptor. Mode 'w' creates/truncates, 'q' opens read-only
// non-blocking (size queries), anything else reads.
class POSIXIOHandle : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 16384;

    POSIXIOHandle(const char* path, const char* mode);
    // Takes ownership of an open descriptor (standard input/output).
    POSIXIOHandle(int fd, bool write);
    ~POSIXIOHandle() override;

    std::unique_ptr<IOHandle> dup() override;
    int close() override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;
    off_t seek(off_t off, int whence) override;
    int flush() override;
    off_t fileSize() override;
    time_t mtime() override;
    int fill() override;

    int fd() const { return fd_; }

private:
    struct SharedTag {};
    POSIXIOHandle(SharedTag, int fd, off_t fsize);
    off_t findSize();

    int fd_;
    off_t fsize;
};

// One member of an ar archive, read-only: "archive.a/member".
class ArchiveIOHandle : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 16384;

    ArchiveIOHandle(const char* path, const char* mode);
    ~ArchiveIOHandle() override;

    std::unique_ptr<IOHandle> dup() override;
    int close() override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;
    off_t seek(off_t off, int whence) override;
    int flush() override;
    off_t fileSize() override;
    time_t mtime() override;
    int fill() override;

    const std::string& memberName() const { return member.name; }

private:
    struct Member {
        std::string name;
        uint32_t size = 0;
        int64_t mtime = -1;
    };
    ArArchive* arp;
    Member member;
};

// A read-only view of caller memory; bytes move directly, no buffer.
class MemoryIOHandle : public IOHandle {
public:
    MemoryIOHandle(const void* data, size_t len);
    ~MemoryIOHandle() override;

    std::unique_ptr<IOHandle> dup() override;
    int close() override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    off_t seek(off_t off, int whence) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;
    int flush() override;
    off_t fileSize() override;
    // Makes the data n bytes long: 0 or -1 (a plain view cannot grow).
    virtual int resize(size_t n);

    const uint8_t* bytes() const { return data; }
    size_t length() const { return len; }
    size_t position() const { return pos; }

protected:
    explicit MemoryIOHandle(bool write);

    uint8_t* data;
    size_t len;
    size_t pos;
};

// An owned, growable heap buffer in write mode; what was written stays
// readable through bytes()/length().
class MallocIOHandle : public MemoryIOHandle {
public:
    MallocIOHandle();
    ~MallocIOHandle() override;
    int resize(size_t n) override;

private:
    std::vector<uint8_t> vec;
};

// A memory-mapped file ("mmap://path"). Reading maps the file and closes the
// descriptor; writing grows the file and its mapping as bytes arrive and
// trims the file to the bytes written at close.
class MemmapIOHandle : public MemoryIOHandle {
public:
    MemmapIOHandle(const char* path, const char* mode);
    ~MemmapIOHandle() override;

    int close() override;
    int resize(size_t n) override;
    // madvise value applied to the mapping now and after it moves (0 = none).
    int setAdvice(int advice);

private:
    int unmapAndClose();

    int fd;
    int advice;
    size_t mapped;  // bytes mapped (>= len when writing)
};

// Opens by name: "mmap://" maps the rest of the path; "http://", "https://",
// "s3://" and "oss://" are remote objects; anything else is a local file.
// Null on failure with errno set.
std::unique_ptr<IOHandle> openIOHandle(const char* path, const char* mode);
// As openIOHandle, wrapping names ending in ".gz" in a BGZFHandle.
std::unique_ptr<IOHandle> openIOHandleGz(const char* path, const char* mode);
// Another file of like's kind: path opened by openIOHandle and wrapped as
// like is (so "r" on a BGZF output gives a BGZF reader). Null with errno set.
std::unique_ptr<IOHandle> openLikeHandle(IOHandle* like, const char* path, const char* mode);
// Opens a text file read line by line from the start (lists, tables):
// gzip content, plain or blocked, is decompressed whatever the name says. A
// seek back to offset 0 is the only move it allows. Null with errno set.
std::unique_ptr<IOHandle> openTextInput(const char* path);
// A binary file the run reads (a model, a table, a part the run wrote) as a
// stream read from the start: fopen(path, "rb"), never creating or
// truncating. Null with errno set. Its text, if any, is read through
// openTextInput instead.
FILE* fopenInput(const char* path);
// A handle writing a name the run made to write (a staged output, a scratch
// file): openRunFile judges the name. Null with errno set.
std::unique_ptr<IOHandle> openOutputHandle(const char* path);
// Whether a local input is a pipe or a socket (a shell's <(...), a FIFO):
// for a reader that must read the file more than once, which then asks for
// a file.
bool isPipeInput(const std::string& path);
// Throws InvalidArgument naming the file when a local input is a pipe or a
// socket: for the readers of indexed files (a reference, reads, a VCF),
// which read parts of it again through its index; and when a name its index
// is looked for under (inputIndexPaths: ".bai", ".crai", ".fai", ".tbi",
// ".csi", ".idx", ...) is a FIFO, a socket or a device, which the index's
// open or read would wait on or never finish. Each reader calls it before
// it opens the file or its index. what names the kind ("FASTA", "vcf").
void refusePipeInput(const std::string& path, const char* what);
// Size in bytes, or -1.
int64_t getFileSize(const char* path);
// A local file or memory read: its size is known and a seek to the end is
// cheap, so a reader can check the end-of-file marker when it opens it.
bool isLocalInput(IOHandle* h);
// Warns, once per index file naming both files, when a local index does not
// describe its local data file: older than it (made before the data was last
// written), or dataBeyondIndex (when given; a cheap look, no scan) finds
// records the index does not know (an index of another version, such as the
// header-only one, made or copied later). Remote or missing files are not
// checked.
void warnIfIndexStale(const std::string& dataPath, const std::string& indexPath,
                      const std::function<bool()>& dataBeyondIndex = {});
// Whether a BGZF file holds a data block after the block at file offset
// block (the last one an index points into), the end-of-file marker aside.
// One seek and one block header read; false when no block starts there.
bool bgzfDataPastBlock(const std::string& path, int64_t block);
// The first of offsets (virtual offsets an index gives for its contigs) at
// which the local BGZF file holds no record: startsRecord(stream, offset,
// k) judges the data there (an index of another file, or of this one
// before it was rewritten, points into the middle of records or at no
// block at all); -1 when every offset starts one or the file is not local.
int64_t bgzfOffsetWithoutRecord(const std::string& path, const std::vector<int64_t>& offsets,
                                const std::function<bool(IOHandle*, int64_t, size_t)>& startsRecord);
// Whether a text line other than a meta line starts at offset of a BGZF
// stream: the byte before it ends a line (or offset starts a block).
bool bgzfTextRecordAt(IOHandle* h, int64_t offset, char meta);
// The message for an index that does not describe its data file: why, and
// to index the file again.
std::string indexNotOfFileMessage(const std::string& indexPath, const std::string& dataPath,
                                  const std::string& why);
// Level asked for by a mode: the first digit run, 0 with 'u', else -1.
int compressionLevelFromMode(const char* mode);
