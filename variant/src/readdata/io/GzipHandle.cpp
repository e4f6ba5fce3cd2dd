/*
 * Reads and writes gzip data over an inner stream that the handle owns. The inherited buffer holds
 * plain bytes and zbuf holds compressed ones: fill() inflates from zbuf into buf, while
 * deflateBuffered() deflates buf through zbuf to the inner stream. When reading, left counts
 * unread bytes in buf; when writing, it counts free room. A writer has to reach finish(), through
 * close() or the destructor, because the last compressed bytes and the gzip trailer are produced
 * there.
 */
#include "readdata/io/GzipHandle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// The base is initialised before inner, so in->writing() is asked while in still holds the stream.
// A null stream gives a reading handle.
GzipHandle::GzipHandle(std::unique_ptr<IOHandle> in, int level)
    : BufferIOHandle(in && in->writing(), kBufferSize),
      inner(std::move(in)),
      zbuf(nullptr),
      zready(false),
      inMember(false),
      atEnd(false),
      writeFailed(false),
      closed(false) {
    ::memset(&zs, 0, sizeof zs);
    // zs is zeroed before this first exit; its null allocator fields make zlib use its own
    // allocation.
    if (err) return;
    zbuf = (unsigned char*)::malloc(kZBufSize);
    if (!zbuf) {
        fail(ENOMEM);
        return;
    }
    if (level < -1 || level > 9) level = Z_DEFAULT_COMPRESSION;
    // 15 selects the largest window, 32 KB, and adding 16 selects the gzip header and trailer
    // instead of the zlib ones.
    int r = rw_mode ? deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY)
                    : inflateInit2(&zs, 15 + 16);
    if (r != Z_OK) {
        fail(ENOMEM);
        return;
    }
    zready = true;
}

GzipHandle::~GzipHandle() {
    // Must run before zbuf is freed, since finish() writes the last output through it.
    if (!closed) finish();
    ::free(zbuf);
}

int GzipHandle::innerFailure() {
    int e = inner->error();
    // A wrapped BGZF stream reports flags, not an errno; say I/O error.
    return fail(e > 0 && e < 4096 ? e : EIO);
}

std::unique_ptr<IOHandle> GzipHandle::dup() {
    fail(EINVAL);
    return nullptr;
}

std::unique_ptr<IOHandle> GzipHandle::wrapLike(std::unique_ptr<IOHandle> plain, const char* mode) {
    if (!inner) {
        errno = EBADF;
        return nullptr;
    }
    std::unique_ptr<IOHandle> h = inner->wrapLike(std::move(plain), mode);
    if (!h) return nullptr;
    // A failed allocation leaves h unmoved, so it is still released here.
    std::unique_ptr<GzipHandle> g(new (std::nothrow) GzipHandle(std::move(h), compressionLevelFromMode(mode)));
    if (!g) {
        h.reset();
        errno = ENOMEM;
        return nullptr;
    }
    // The code is copied before g is destroyed, and errno is set afterwards because closing the
    // streams may change it.
    if (int e = g->error()) {
        g.reset();
        errno = e;
        return nullptr;
    }
    return g;
}

ssize_t GzipHandle::read(void* dst, size_t n) {
    if (!inner) return fail(EBADF);
    return BufferIOHandle::read(dst, n);
}

ssize_t GzipHandle::read_until(void* dst, size_t n, char delim) {
    if (!inner) return fail(EBADF);
    return BufferIOHandle::read_until(dst, n, delim);
}

ssize_t GzipHandle::write(const void* src, size_t n) {
    if (!inner) return fail(EBADF);
    return BufferIOHandle::write(src, n);
}

off_t GzipHandle::seek(off_t off, int whence) {
    // Back to the start only: readers that look at the first lines before
    // reading the whole list rewind.
    if (off != 0 || whence != SEEK_SET || rw_mode || !inner || !zready) return fail(EINVAL);
    if (inner->seek(0, SEEK_SET) != 0) return innerFailure();
    if (inflateReset(&zs) != Z_OK) return fail(EIO);
    // Drops compressed bytes read from the old position; otherwise fill() would decode them before
    // reading from the start.
    zs.avail_in = 0;
    inMember = false;
    atEnd = false;
    cursor = buf;
    left = 0;
    offset = 0;
    return 0;
}

off_t GzipHandle::fileSize() { return inner ? inner->fileSize() : -1; }

time_t GzipHandle::mtime() { return inner ? inner->mtime() : -1; }

// Refills buf, across member borders if needed. With a size of 100 and members of 60 and 25 bytes,
// one call leaves left at 85. At the end of the data it returns 0 with left at 0.
int GzipHandle::fill() {
    if (rw_mode || !inner || !zready) return fail(EBADF);
    zs.next_out = buf;
    zs.avail_out = (uInt)size;
    while (zs.avail_out > 0 && !atEnd) {
        if (zs.avail_in == 0) {
            ssize_t got = inner->read(zbuf, kZBufSize);
            if (got < 0) return innerFailure();
            if (got == 0) {
                // The input is over. Between members that is the end of the
                // data; inside one the file was cut short.
                if (inMember) return fail(EIO);
                atEnd = true;
                break;
            }
            zs.next_in = zbuf;
            zs.avail_in = (uInt)got;
        }
        // Set before inflating, so input that stops within a member's header also counts as cut
        // short. Empty input never gets here and reads as an empty stream.
        inMember = true;
        int r = inflate(&zs, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            // Concatenated members read as one stream.
            if (inflateReset(&zs) != Z_OK) return fail(EIO);
            inMember = false;
            continue;
        }
        if (r == Z_BUF_ERROR && zs.avail_in == 0) continue;  // needs more input
        if (r != Z_OK) return fail(EIO);
    }
    cursor = buf;
    left = size - zs.avail_out;
    return 0;
}

// Compresses the buffered bytes and sends the output to the inner handle.
int GzipHandle::deflateBuffered() {
    // With a size of 100 and left at 30, 70 bytes are waiting. deflate may take them without
    // giving output yet, so out can be 0 and data can stay inside zlib until finish().
    zs.next_in = buf;
    zs.avail_in = (uInt)(size - left);
    while (zs.avail_in > 0) {
        zs.next_out = zbuf;
        zs.avail_out = (uInt)kZBufSize;
        if (deflate(&zs, Z_NO_FLUSH) == Z_STREAM_ERROR) {
            writeFailed = true;
            return fail(EIO);
        }
        size_t out = kZBufSize - zs.avail_out;
        if (out && inner->write(zbuf, out) != (ssize_t)out) {
            writeFailed = true;
            return innerFailure();
        }
    }
    cursor = buf;
    left = size;
    return 0;
}

int GzipHandle::flush() {
    if (!rw_mode || !inner || !zready) return fail(EBADF);
    return deflateBuffered();
}

// Ends the stream (trailer when writing) and closes the inner handle.
int GzipHandle::finish() {
    // Set first, so that a later close() or the destructor does not end the streams twice.
    closed = true;
    if (zready) {
        if (rw_mode) {
            // The trailer goes out unless compressed data was already lost.
            bool ok = !writeFailed && deflateBuffered() == 0;
            // Repeats because the remaining output may exceed zbuf: 250 bytes through a 100-byte
            // zbuf would take three rounds, with Z_STREAM_END on the last.
            while (ok) {
                zs.next_in = nullptr;
                zs.avail_in = 0;
                zs.next_out = zbuf;
                zs.avail_out = (uInt)kZBufSize;
                int r = deflate(&zs, Z_FINISH);
                size_t out = kZBufSize - zs.avail_out;
                if (r != Z_STREAM_END && r != Z_OK && !(r == Z_BUF_ERROR && out)) {
                    fail(EIO);
                    break;
                }
                if (out && inner->write(zbuf, out) != (ssize_t)out) {
                    innerFailure();
                    break;
                }
                if (r == Z_STREAM_END) break;
            }
            deflateEnd(&zs);
        } else {
            inflateEnd(&zs);
        }
        zready = false;
    }
    if (!inner) return err ? -1 : 0;
    // The inner stream is closed even after a failure, and an earlier error is kept over one from
    // closing.
    if (inner->close() < 0 && !err) innerFailure();
    return err ? -1 : 0;
}

int GzipHandle::close() {
    if (closed) return err ? -1 : 0;
    return finish();
}
