/*
 * Supplies the generic stream helpers, a buffering layer and the handle for POSIX descriptors.
 * Reads drain one memory buffer and call the virtual fill() when it is empty; writes load the same
 * buffer and call flush() when it is full. While reading, left counts unread bytes and offset is
 * the stream position just past the buffered data, so the caller stands at offset - left. While
 * writing, left counts free bytes and offset is where the next flush lands. Failures stay in err,
 * which close() reports at the end.
 */
#include "readdata/io/IOHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/OutputStaging.h"
#include "base/SameFile.h"

// ---------------------------------------------------------------- IOHandle

IOHandle::~IOHandle() = default;

// The base adds no encoding, so the handle is passed straight back; GzipHandle, for one, overrides
// this.
std::unique_ptr<IOHandle> IOHandle::wrapLike(std::unique_ptr<IOHandle> plain, const char*) { return plain; }

// Returns -1 so that callers can write "return fail(code)". Nothing in this file clears err again,
// so even a refused seek makes a later POSIXIOHandle::close() return -1.
int IOHandle::fail(int code) {
    err = code;
    errno = code;
    return -1;
}

int IOHandle::setbuf(size_t) { return 0; }

// Copies the bytes [begin, end) of src to this handle's current position. The result tells the
// sides apart: -2 means the source failed or ended early, -3 means this handle did not take the
// bytes. An empty range still seeks src, then returns 0.
int IOHandle::copy(IOHandle* src, off_t begin, off_t end, OffsetMap*) {
    if (src->seek(begin, 0) < 0) return -2;
    char tmp[1024];
    while (begin < end) {
        size_t want = (size_t)std::min<off_t>(end - begin, (off_t)sizeof tmp);
        ssize_t got = src->read(tmp, want);
        if (got < 0) return -2;
        if (got == 0) {
            // The source ended inside the range: the copy is incomplete.
            src->err = EIO;
            errno = EIO;
            return -2;
        }
        if (write(tmp, (size_t)got) != got) return -3;
        begin += got;
    }
    return 0;
}

// Measures by seeking to the end and back. A failed return seek also gives -1, since the caller's
// position is then lost.
off_t IOHandle::fileSize() {
    off_t cur = seek(0, 1);
    if (cur < 0) return -1;
    off_t end = seek(0, 2);
    if (end < 0) return -1;
    if (seek(cur, 0) < 0) return -1;
    return end;
}

time_t IOHandle::mtime() { return -1; }

int IOHandle::enableAsync(thread_coop*, BlockCallback, void*, BudgetCallback) { return 0; }

int64_t IOHandle::sequenceOffset() { return -1; }

int IOHandle::error() { return err; }

const char* IOHandle::strerror() { return ::strerror(err); }

int IOHandle::vprintf(IOHandle* h, const char* fmt, va_list ap) {
    char stack[1024];
    va_list again;
    // The first vsnprintf consumes ap, so a second formatting pass needs its own copy; every
    // return path must end it.
    va_copy(again, ap);
    int n = ::vsnprintf(stack, sizeof stack, fmt, ap);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    // n leaves out the terminating NUL: 1023 characters still fit the stack buffer, while 1024
    // take the heap path with 1025 bytes.
    if ((size_t)n < sizeof stack) {
        va_end(again);
        return (int)h->write(stack, (size_t)n);
    }
    char* heap = (char*)::malloc((size_t)n + 1);
    if (!heap) {
        va_end(again);
        errno = ENOMEM;
        return -1;
    }
    ::vsnprintf(heap, (size_t)n + 1, fmt, again);
    va_end(again);
    int r = (int)h->write(heap, (size_t)n);
    ::free(heap);
    return r;
}

int IOHandle::printf(IOHandle* h, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vprintf(h, fmt, ap);
    va_end(ap);
    return r;
}

// Reads one line, delimiter included, into a malloc'd buffer that the caller owns and may pass in
// again. Returns its length, 0 at the end of input, -1 on failure or kLineTooLong. The buffer may
// be moved by realloc even when the call fails.
ssize_t IOHandle::getline(IOHandle* h, char** buffer, size_t* capacity, char delim, size_t maxBytes) {
    if (!buffer || !capacity) {
        errno = EINVAL;
        return -1;
    }
    if (!*buffer || *capacity < 2) {
        size_t cap = std::max<size_t>(*capacity, 4096);
        char* p = (char*)::realloc(*buffer, cap);
        if (!p) {
            errno = ENOMEM;
            return -1;
        }
        *buffer = p;
        *capacity = cap;
    }
    size_t count = 0;
    for (;;) {
        // One byte is kept back for the NUL, so the buffer doubles while there is still room to
        // terminate what was read.
        if (count + 1 >= *capacity) {
            size_t cap = *capacity * 2;
            char* p = (char*)::realloc(*buffer, cap);
            if (!p) {
                (*buffer)[count] = '\0';
                errno = ENOMEM;
                return -1;
            }
            *buffer = p;
            *capacity = cap;
        }
        if (count >= maxBytes) {
            (*buffer)[count] = '\0';
            return kLineTooLong;
        }
        // One byte past the limit shows a line too long.
        const size_t left = maxBytes - count;
        // With maxBytes 10 and an empty 4096-byte buffer, room is 11: an eleventh byte proves the
        // line too long without reading the rest of it. The SIZE_MAX test keeps left + 1 from
        // wrapping to 0.
        const size_t room = std::min(*capacity - count - 1, left == SIZE_MAX ? left : left + 1);
        ssize_t got = h->read_until(*buffer + count, room, delim);
        if (got < 0) {
            // A read error is not the end of the input: the caller must not
            // take a partial line, or none, for a complete file.
            (*buffer)[count] = '\0';
            return -1;
        }
        if (got == 0) break;
        count += (size_t)got;
        if ((*buffer)[count - 1] == delim) break;
    }
    if (count > maxBytes) {
        (*buffer)[count] = '\0';
        return kLineTooLong;
    }
    (*buffer)[count] = '\0';
    return (ssize_t)count;
}

// ---------------------------------------------------------- BufferIOHandle

BufferIOHandle::BufferIOHandle(bool write, size_t sz)
    : IOHandle(write), buf(nullptr), cursor(nullptr), size(0), left(0), offset(0) {
    // malloc(0) may return null, which would look like lack of memory, so at least one byte is
    // asked for.
    buf = (unsigned char*)::malloc(sz ? sz : 1);
    if (!buf) {
        err = ENOMEM;
        return;
    }
    size = sz;
    cursor = buf;
    left = write ? size : 0;
}

BufferIOHandle::~BufferIOHandle() { ::free(buf); }

// Zero keeps the present size. A writer flushes first, because its pending bytes are not carried
// over to the new buffer.
int BufferIOHandle::setbuf(size_t sz) {
    if (rw_mode) {
        if (flush() < 0) return -1;
        if (sz != 0 && sz != size) {
            unsigned char* nb = (unsigned char*)::malloc(sz);
            if (!nb) return fail(ENOMEM);
            ::free(buf);
            buf = nb;
            size = sz;
        }
        cursor = buf;
        left = size;
        return 0;
    }
    if (sz == 0 || sz == size) return 0;
    // Unread bytes move to the new buffer so that the stream position holds
    // even when the buffer changes after reading started.
    size_t keep = left;
    // The buffer never shrinks below the unread bytes: asking for 4 with 10 unread gives 10.
    size_t cap = std::max(sz, keep);
    unsigned char* nb = (unsigned char*)::malloc(cap);
    if (!nb) return fail(ENOMEM);
    if (keep) ::memcpy(nb, cursor, keep);
    ::free(buf);
    buf = nb;
    size = cap;
    // Bytes already consumed are dropped here, so a later seek backwards finds nothing to reuse in
    // the buffer.
    cursor = buf;
    left = keep;
    return 0;
}

// Loops until n bytes are copied or the input ends, so a short count means the end. fill() must
// set cursor and left itself; returning 0 with left still 0 is how it signals the end. If it
// fails, the result is -1 even when some bytes were already copied out.
ssize_t BufferIOHandle::read(void* dst, size_t n) {
    if (rw_mode) return fail(EBADF);
    if (n == 0) return 0;
    unsigned char* out = (unsigned char*)dst;
    size_t done = 0;
    while (done < n) {
        if (left == 0) {
            if (fill() < 0) return -1;
            if (left == 0) break;
        }
        size_t k = std::min(n - done, left);
        ::memcpy(out + done, cursor, k);
        cursor += k;
        left -= k;
        done += k;
    }
    return (ssize_t)done;
}

ssize_t BufferIOHandle::read_until(void* dst, size_t n, char delim) {
    if (rw_mode) return fail(EBADF);
    if (n == 0) return 0;
    unsigned char* out = (unsigned char*)dst;
    size_t done = 0;
    while (done < n) {
        if (left == 0) {
            if (fill() < 0) return -1;
            if (left == 0) break;
        }
        size_t k = std::min(n - done, left);
        const void* hit = ::memchr(cursor, (unsigned char)delim, k);
        bool found = hit != nullptr;
        // The delimiter is copied too: with "ab\ncd" buffered and a newline as delimiter, k is 3
        // and the cursor stops at 'c'.
        if (found) k = (size_t)((const unsigned char*)hit - cursor) + 1;
        ::memcpy(out + done, cursor, k);
        cursor += k;
        left -= k;
        done += k;
        if (found) break;
    }
    return (ssize_t)done;
}

ssize_t BufferIOHandle::write(const void* src, size_t n) {
    if (!rw_mode) return fail(EBADF);
    if (n == 0) return 0;
    const unsigned char* in = (const unsigned char*)src;
    size_t done = 0;
    while (done < n) {
        // Flushing waits until another byte needs room, so a write that exactly fills the buffer
        // stays in memory until the next write, flush or close.
        if (left == 0 && flush() < 0) return -1;
        size_t k = std::min(n - done, left);
        ::memcpy(cursor, in + done, k);
        cursor += k;
        left -= k;
        done += k;
    }
    return (ssize_t)n;
}

int BufferIOHandle::getcSlow() {
    if (rw_mode) return fail(EBADF);
    if (left == 0) {
        // End of input and a read error both give -1; error() tells them apart. Real bytes come
        // back as 0 to 255.
        if (fill() < 0 || left == 0) return -1;
    }
    --left;
    return *cursor++;
}

// ----------------------------------------------------------- POSIXIOHandle

namespace {

// Only the first letter counts, and a null or unknown mode reads. 'q' adds O_NONBLOCK, so opening
// a FIFO for reading does not wait for a writer.
int openFlags(const char* mode) {
    char c = mode ? mode[0] : 'r';
    if (c == 'w') return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (c == 'q') return O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    return O_RDONLY | O_CLOEXEC;
}

}  // namespace

POSIXIOHandle::POSIXIOHandle(const char* path, const char* mode)
    : BufferIOHandle(mode && mode[0] == 'w', kBufferSize), fd_(-1), fsize(-1) {
    if (err) return;
    const int flags = openFlags(mode);
    int fd = flags & O_CREAT ? openRunFile(path, flags, 0666) : ::open(path, flags, 0666);
    if (fd < 0) {
        fail(errno);
        return;
    }
    // A directory opens read-only but cannot be read: refuse it here so the
    // caller reports the name rather than a failed read later.
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
        ::close(fd);
        // fd_ is still -1 here, so the destructor will not close the descriptor a second time.
        fail(EISDIR);
        return;
    }
    // Every file a reader opens is an input no output of the run may replace.
    if (known && S_ISREG(st.st_mode) && flags == (O_RDONLY | O_CLOEXEC)) addRunInputFile(path, st.st_dev, st.st_ino);
    fd_ = fd;
    fsize = findSize();
}

POSIXIOHandle::POSIXIOHandle(int fd, bool write)
    : BufferIOHandle(write, kBufferSize), fd_(fd), fsize(-1) {
    if (fd < 0) {
        fail(EBADF);
        return;
    }
    fsize = findSize();
}

// Used by dup(): borrows the descriptor and starts at offset 0, wherever the source handle stands.
// Setting shared selects pread at a private offset and leaves closing to the owner, which must
// keep the descriptor open while duplicates read.
POSIXIOHandle::POSIXIOHandle(SharedTag, int fd, off_t fs)
    : BufferIOHandle(false, kBufferSize), fd_(fd), fsize(fs) {
    shared = 1;
}

POSIXIOHandle::~POSIXIOHandle() {
    if (fd_ >= 0) {
        // The base destructor only frees the buffer, so pending output must go out here. The
        // result is lost; a caller who needs it calls close() first.
        if (rw_mode) flush();
        if (!shared) ::close(fd_);
        fd_ = -1;
    }
}

// The size, with the descriptor left where it was (an inherited standard
// input may already be positioned). -1 when the descriptor cannot seek.
off_t POSIXIOHandle::findSize() {
    off_t cur = ::lseek(fd_, 0, SEEK_CUR);
    if (cur < 0) return -1;
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0 || ::lseek(fd_, cur, SEEK_SET) < 0) return -1;
    // Adopts the descriptor's own position, so that offsets count from the start of the file even
    // if it was handed over part way through.
    offset = cur;
    return end;
}

std::unique_ptr<IOHandle> POSIXIOHandle::dup() {
    if (rw_mode || fd_ < 0) {
        fail(EBADF);
        return nullptr;
    }
    std::unique_ptr<POSIXIOHandle> h(new (std::nothrow) POSIXIOHandle(SharedTag(), fd_, fsize));
    if (!h) {
        fail(ENOMEM);
        return nullptr;
    }
    // The constructor can fail to get its buffer without throwing; the code is saved before
    // reset() destroys the object holding it.
    if (int e = h->err) {
        h.reset();
        fail(e);
        return nullptr;
    }
    return h;
}

int POSIXIOHandle::close() {
    if (fd_ >= 0) {
        if (rw_mode) flush();
        // An earlier error is kept in preference to one from ::close. fd_ becomes -1 either way,
        // so a second call only repeats the result.
        if (!shared && ::close(fd_) < 0 && !err) err = errno;
        fd_ = -1;
    }
    return err ? -1 : 0;
}

ssize_t POSIXIOHandle::read(void* dst, size_t n) {
    // Without this check, bytes still buffered would be handed out after close().
    if (fd_ < 0) return fail(EBADF);
    return BufferIOHandle::read(dst, n);
}

ssize_t POSIXIOHandle::write(const void* src, size_t n) {
    if (fd_ < 0) return fail(EBADF);
    return BufferIOHandle::write(src, n);
}

ssize_t POSIXIOHandle::read_until(void* dst, size_t n, char delim) {
    if (fd_ < 0) return fail(EBADF);
    return BufferIOHandle::read_until(dst, n, delim);
}

int POSIXIOHandle::fill() {
    if (rw_mode || fd_ < 0) return fail(EBADF);
    ssize_t got;
    do {
        // pread leaves the descriptor's own position alone, so duplicates do not disturb each
        // other or the owner's plain reads.
        got = shared ? ::pread(fd_, buf, size, offset) : ::read(fd_, buf, size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(errno);
    cursor = buf;
    left = (size_t)got;
    offset += got;
    return 0;
}

int POSIXIOHandle::flush() {
    if (!rw_mode || fd_ < 0) return fail(EBADF);
    unsigned char* p = buf;
    size_t n = size - left;
    while (n > 0) {
        ssize_t w = shared ? ::pwrite(fd_, p, n, offset) : ::write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A write that accepts nothing counts as EIO, otherwise the loop could spin for ever.
        if (w <= 0) {
            int e = w < 0 ? errno : EIO;
            // Keep only what did not reach the file, so a retry cannot write
            // bytes twice.
            if (p != buf) ::memmove(buf, p, n);
            // Example: with 5 bytes pending in a buffer of 8, if 2 are written before the failure,
            // the other 3 move to the front, left becomes 5 and offset has grown by 2.
            cursor = buf + n;
            left = size - n;
            return fail(e);
        }
        p += w;
        n -= (size_t)w;
        offset += w;
    }
    cursor = buf;
    left = size;
    return 0;
}

off_t POSIXIOHandle::seek(off_t off, int whence) {
    // Asking for the position needs no seekable descriptor, so it also works on pipes and on
    // writers.
    if (off == 0 && whence == 1) {
        return rw_mode ? offset + (off_t)(size - left) : offset - (off_t)left;
    }
    if (fd_ < 0 || rw_mode || fsize < 0) return fail(EBADF);
    off_t cur = offset - (off_t)left;
    off_t target = whence == 1 ? cur + off : whence == 2 ? fsize + off : off;
    // Seeking exactly to the end is allowed. The limit is the size found at opening, so later
    // growth of the file is not reachable by seek.
    if (target < 0 || target > fsize) return fail(EINVAL);
    off_t filled = (off_t)((size_t)(cursor - buf) + left);
    // Example: offset 300, 40 bytes consumed and 60 left give a window of 200 to 300. Seeking to
    // 210 sets the cursor to buf + 10 and left to 90, with no system call.
    off_t winStart = offset - filled;
    if (target >= winStart && target <= offset) {
        cursor = buf + (target - winStart);
        left = (size_t)(offset - target);
        return target;
    }
    // The buffer state changes only after lseek succeeds, so a failure leaves the old position
    // usable. A shared handle skips lseek because moving the common descriptor would upset its
    // owner.
    if (target != offset && !shared && ::lseek(fd_, target, SEEK_SET) < 0) return fail(errno);
    cursor = buf;
    left = 0;
    offset = target;
    return target;
}

off_t POSIXIOHandle::fileSize() { return fsize; }

time_t POSIXIOHandle::mtime() {
    if (fd_ < 0) return -1;
    struct stat st;
    // Asks the open descriptor, not the path, so a rename does not matter; after close() the
    // answer is -1.
    if (::fstat(fd_, &st) < 0) return -1;
    return st.st_mtime;
}
