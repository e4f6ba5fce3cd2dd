/*
 * Maps the results of IOHandle calls to stdio conventions. The opening calls return an owning
 * pointer, which cram_stream_close takes back; the calls in between borrow the raw handle and use
 * it unchecked, so it must not be null. File position and buffering stay in the handle.
 */
#include "readdata/cram/CramStream.h"

#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"

std::unique_ptr<IOHandle> cram_stream_open(const char* path, const char* mode) {
    return openIOHandle(path, mode);
}

std::unique_ptr<IOHandle> cram_stream_fdopen(int fd, const char* mode) {
    return std::make_unique<POSIXIOHandle>(fd, mode && mode[0] == 'w');
}

std::unique_ptr<IOHandle> cram_stream_gzopen(const char* path, const char* mode) {
    std::unique_ptr<IOHandle> inner = openIOHandle(path, mode);
    if (!inner) return nullptr;
    return std::make_unique<GzipHandle>(std::move(inner), compressionLevelFromMode(mode));
}

// The handle is owned here, so it is destroyed on return even when close reports a failure.
int cram_stream_close(std::unique_ptr<IOHandle> h) {
    if (!h) return -1;
    return h->close();
}

std::unique_ptr<IOHandle> cram_stream_dup(IOHandle* h) { return h->dup(); }

size_t cram_stream_read(void* buffer, size_t size, size_t count, IOHandle* h) {
    size_t want = size * count, got = 0;
    char* p = static_cast<char*>(buffer);
    // Handles may return short counts before the end; keep asking.
    while (got < want) {
        ssize_t n = h->read(p + got, want - got);
        // An error after some bytes looks like the end: the count read so far is returned.
        if (n <= 0) break;
        got += (size_t)n;
    }
    return got;
}

size_t cram_stream_write(const void* buffer, size_t size, size_t count, IOHandle* h) {
    ssize_t n = h->write(buffer, size * count);
    return n < 0 ? 0 : (size_t)n;
}

int cram_stream_getc(IOHandle* h) {
    // Integers are read byte by byte: take buffered bytes without a virtual call.
    if (auto* b = dynamic_cast<BufferIOHandle*>(h)) return b->getc();
    unsigned char c;
    return h->read(&c, 1) > 0 ? c : -1;
}

int cram_stream_putc(int c, IOHandle* h) {
    unsigned char b = (unsigned char)c;
    return h->write(&b, 1) > 0 ? c : -1;
}

off_t cram_stream_tell(IOHandle* h) { return h->seek(0, 1); }

int cram_stream_seek(IOHandle* h, off_t offset, int whence) {
    return h->seek(offset, whence) >= 0 ? 0 : -1;
}

int cram_stream_flush(IOHandle* h) { return h->flush(); }

char* cram_stream_gets(char* buffer, int n, IOHandle* h) {
    if (n <= 0) return nullptr;
    // One byte is held back for the NUL: with n = 10 at most 9 bytes are read, and the NUL lands
    // at buffer[9] at the latest.
    int got = (int)h->read_until(buffer, (size_t)(n - 1), '\n');
    if (got <= 0) return nullptr;
    buffer[got] = '\0';
    return buffer;
}
