/*
 * Serves stream calls straight from one block of memory: caller memory, a heap vector or a file
 * mapping. Reads, writes and seeks are written once against data, len and pos, and keep pos at or
 * below len, so that len - pos cannot wrap. A write or seek past the end first calls the virtual
 * resize, which the heap and mapped kinds answer from their own storage and which may move data. A
 * mapped output is longer than its contents while open and is cut to length when closed or
 * destroyed.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/SameFile.h"
#include "base/OutputStaging.h"
#include "readdata/io/IOHandle.h"

// ---------------------------------------------------------- MemoryIOHandle

MemoryIOHandle::MemoryIOHandle(const void* d, size_t n)
    : IOHandle(false), data((uint8_t*)d), len(n), pos(0) {}

MemoryIOHandle::MemoryIOHandle(bool write) : IOHandle(write), data(nullptr), len(0), pos(0) {}

MemoryIOHandle::~MemoryIOHandle() = default;

// The duplicate is a plain read-only view of the same bytes, starting at offset 0, whatever kind
// this handle is. It owns nothing, so the original must outlive it and must not move its storage
// meanwhile.
std::unique_ptr<IOHandle> MemoryIOHandle::dup() {
    std::unique_ptr<MemoryIOHandle> h(new (std::nothrow) MemoryIOHandle(data, len));
    if (!h) {
        fail(ENOMEM);
        return nullptr;
    }
    h->shared = 1;
    return h;
}

int MemoryIOHandle::close() { return 0; }

int MemoryIOHandle::flush() { return 0; }

off_t MemoryIOHandle::fileSize() { return (off_t)len; }

int MemoryIOHandle::resize(size_t) { return -1; }

ssize_t MemoryIOHandle::read(void* dst, size_t n) {
    if (rw_mode) return fail(EBADF);
    size_t k = std::min(n, len - pos);
    if (k) ::memcpy(dst, data + pos, k);
    pos += k;
    return (ssize_t)k;
}

ssize_t MemoryIOHandle::read_until(void* dst, size_t n, char delim) {
    if (rw_mode) return fail(EBADF);
    size_t k = std::min(n, len - pos);
    if (k) {
        const void* hit = ::memchr(data + pos, (unsigned char)delim, k);
        if (hit) k = (size_t)((const uint8_t*)hit - (data + pos)) + 1;
        ::memcpy(dst, data + pos, k);
    }
    pos += k;
    return (ssize_t)k;
}

ssize_t MemoryIOHandle::write(const void* src, size_t n) {
    if (!rw_mode) return fail(EBADF);
    if (n == 0) return 0;
    if (pos + n > len) {
        // The earlier error is set aside so that a code found after resize is known to come from
        // it. A resize that fails without a code counts as ENOMEM; after one that succeeds the
        // earlier error comes back.
        int before = err;
        err = 0;
        if (resize(pos + n) < 0) {
            if (!err) err = ENOMEM;
            errno = err;
            return -1;
        }
        if (!err) err = before;
    }
    ::memcpy(data + pos, src, n);
    pos += n;
    return (ssize_t)n;
}

off_t MemoryIOHandle::seek(off_t off, int whence) {
    if (off == 0 && whence == 1) return (off_t)pos;
    off_t base = whence == 1 ? (off_t)pos : whence == 2 ? (off_t)len : 0;
    off_t target = base + off;
    if (target < 0) return fail(EINVAL);
    // A writable handle grows to reach the target: with len 10, seek(4, 2) gives 14 and so
    // resize(14). A plain view cannot grow, so the same call fails and pos stays where it was.
    if ((size_t)target > len && resize((size_t)target) < 0) return fail(EINVAL);
    pos = (size_t)target;
    return target;
}

// ---------------------------------------------------------- MallocIOHandle

MallocIOHandle::MallocIOHandle() : MemoryIOHandle(true) {}

MallocIOHandle::~MallocIOHandle() = default;

int MallocIOHandle::resize(size_t n) {
    if (!rw_mode) return fail(EBADF);
    try {
        vec.resize(n);
    } catch (const std::exception&) {
        return fail(ENOMEM);
    }
    data = vec.data();
    len = n;
    pos = std::min(pos, n);
    return 0;
}

// ---------------------------------------------------------- MemmapIOHandle

namespace {

int mapFlags(const char* mode) {
    char c = mode ? mode[0] : 'r';
    if (c == 'w') return O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
    // Non-blocking, so a size query on a FIFO does not wait for a writer.
    if (c == 'q') return O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    return O_RDONLY | O_CLOEXEC;
}

}  // namespace

// Reading maps the whole file and lets go of the descriptor; an empty file
// reads as no bytes. Writing keeps the descriptor, grows file and mapping
// geometrically ahead of the data, and trims the file to the bytes written
// when closed (a mapping must be readable, hence O_RDWR).
MemmapIOHandle::MemmapIOHandle(const char* path, const char* mode)
    : MemoryIOHandle(mode && mode[0] == 'w'), fd(-1), advice(0), mapped(0) {
    const int flags = mapFlags(mode);
    int f = flags & O_CREAT ? openRunFile(path, flags, 0666) : ::open(path, flags, 0666);
    if (f < 0) {
        fail(errno);
        return;
    }
    struct stat st;
    if (::fstat(f, &st) < 0) {
        int e = errno;
        ::close(f);
        fail(e);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(f);
        fail(EISDIR);
        return;
    }
    if (rw_mode) {
        fd = f;
        return;
    }
    // A mapped file is an input no output of the run may replace.
    if (S_ISREG(st.st_mode)) addRunInputFile(path, st.st_dev, st.st_ino);
    // mmap refuses a zero length, so an empty file keeps data null and len 0, which read treats as
    // the end.
    if (st.st_size > 0) {
        void* p = ::mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, f, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            ::close(f);
            fail(e);
            return;
        }
        data = (uint8_t*)p;
        len = mapped = (size_t)st.st_size;
    }
    ::close(f);
}

// After close() a writing handle has nothing left to release and the second pass does nothing. An
// error met here is dropped; only close() reports it.
MemmapIOHandle::~MemmapIOHandle() {
    if (rw_mode) {
        unmapAndClose();
    } else if (mapped) {
        ::munmap(data, mapped);
    }
}

int MemmapIOHandle::unmapAndClose() {
    int e = 0;
    if (mapped) {
        if (::munmap(data, mapped) < 0) e = errno;
        mapped = 0;
    }
    data = nullptr;
    if (fd >= 0) {
        // len still holds the bytes written, so 3 bytes in a file grown to 1 MiB leave a file of
        // 3. It must not be cleared before this.
        if (::ftruncate(fd, (off_t)len) < 0 && !e) e = errno;
        if (::close(fd) < 0 && !e) e = errno;
        fd = -1;
    }
    len = pos = 0;
    return e;
}

int MemmapIOHandle::close() {
    // A read mapping stays until destruction (duplicates may still read it).
    if (!rw_mode) return 0;
    if (fd >= 0 || mapped) {
        int e = unmapAndClose();
        if (e && !err) err = e;
    }
    return err ? -1 : 0;
}

int MemmapIOHandle::resize(size_t n) {
    if (!rw_mode || fd < 0) return fail(EBADF);
    if (n < len) return fail(EINVAL);
    if (n > mapped) {
        // At least 1 MiB, then doubling: a first write of 10 bytes maps 1048576, and a need for
        // 1048577 maps 2097152. The file is lengthened before it is mapped because touching mapped
        // pages past the end of a file raises SIGBUS.
        size_t cap = std::max({n, mapped * 2, (size_t)1 << 20});
        if (::ftruncate(fd, (off_t)cap) < 0) return fail(errno);
        void* p = mapped ? ::mremap(data, mapped, cap, MREMAP_MAYMOVE)
                         : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            // The old mapping (if any) still stands; keep the file at the
            // length it holds data for.
            (void)!::ftruncate(fd, (off_t)mapped);
            return fail(e);
        }
        data = (uint8_t*)p;
        mapped = cap;
        if (advice) ::madvise(data, mapped, advice);
    }
    // Bytes between the old and new length are zero: fresh file pages are.
    len = n;
    pos = std::min(pos, n);
    return 0;
}

int MemmapIOHandle::setAdvice(int a) {
    // Kept even when nothing is mapped yet, as resize applies it after each growth. Passing 0 ends
    // that but does not undo advice already given.
    advice = a;
    if (a && mapped && ::madvise(data, mapped, a) < 0) return fail(errno);
    return 0;
}
