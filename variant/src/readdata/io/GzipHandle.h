// Plain gzip (RFC 1952, not blocked) over an owned inner handle: gzipped
// lists read line by line, plain-gzip text outputs. No random access; a
// reader may seek back to the start.
// Concatenated members read as one stream; a member cut short is an error.
#pragma once

#include <zlib.h>

#include <memory>

#include "readdata/io/IOHandle.h"

class GzipHandle : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 16384;
    static constexpr size_t kZBufSize = 65536;

    // Reads or writes as inner does. level: -1 zlib's default, 0 stored,
    // 1..9; anything else counts as -1.
    GzipHandle(std::unique_ptr<IOHandle> inner, int level);
    ~GzipHandle() override;

    std::unique_ptr<IOHandle> dup() override;
    std::unique_ptr<IOHandle> wrapLike(std::unique_ptr<IOHandle> plain, const char* mode) override;
    int close() override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;
    ssize_t write(const void* src, size_t n) override;
    off_t seek(off_t off, int whence) override;
    int flush() override;
    off_t fileSize() override;
    time_t mtime() override;
    int fill() override;

private:
    int innerFailure();
    int deflateBuffered();
    int finish();

    std::unique_ptr<IOHandle> inner;
    z_stream zs;
    unsigned char* zbuf;
    bool zready;     // zs initialised and not yet ended
    bool inMember;   // reading: inside a member that has not ended yet
    bool atEnd;      // reading: the inner handle is exhausted
    bool writeFailed;  // writing: compressed output was lost
    bool closed;
};
