/*
 * Presents one member of an ar archive as a read-only, forward-only stream. The constructor opens
 * the archive and steps through it to the wanted member, and fill then pulls that member's bytes
 * through arRead into the buffer. The archive's read position is the only position there is, so
 * seek and dup fail.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "readdata/io/ArArchive.h"
#include "readdata/io/IOHandle.h"

ArchiveIOHandle::ArchiveIOHandle(const char* path, const char* mode)
    : BufferIOHandle(false, kBufferSize), arp(nullptr) {
    if (err) return;
    if (mode && mode[0] == 'w') {
        fail(EINVAL);
        return;
    }
    // The last slash splits the path: "models/a.ar/net.bin" opens "models/a.ar" and looks for
    // "net.bin".
    const char* slash = path ? ::strrchr(path, '/') : nullptr;
    if (!slash || slash == path) {
        fail(ENOENT);
        return;
    }
    std::string archive(path, (size_t)(slash - path));
    const char* want = slash + 1;
    size_t wantLen = ::strlen(want);
    ArArchive* ar = arOpen(archive.c_str(), "r");
    if (!ar) {
        fail(errno ? errno : ENOENT);
        return;
    }
    ArMember m;
    for (;;) {
        if (arNext(ar, &m) < 0 || !m.name) {
            arClose(ar);
            fail(ENOENT);
            return;
        }
        // Lengths are compared first because m.name has no terminator. The first match wins when
        // names repeat.
        if (m.name_len == wantLen && ::memcmp(m.name, want, wantLen) == 0) break;
    }
    arp = ar;
    // Copied because m.name points into memory that the archive owns.
    member.name.assign(m.name, m.name_len);
    member.size = m.size;
    member.mtime = m.mtime;
}

ArchiveIOHandle::~ArchiveIOHandle() {
    if (arp) arClose(arp);
}

std::unique_ptr<IOHandle> ArchiveIOHandle::dup() {
    errno = EINVAL;
    return nullptr;
}

int ArchiveIOHandle::close() {
    if (arp) {
        arClose(arp);
        arp = nullptr;
    }
    return err ? -1 : 0;
}

ssize_t ArchiveIOHandle::read(void* dst, size_t n) {
    if (!arp) return fail(EBADF);
    return BufferIOHandle::read(dst, n);
}

ssize_t ArchiveIOHandle::read_until(void* dst, size_t n, char delim) {
    if (!arp) return fail(EBADF);
    return BufferIOHandle::read_until(dst, n, delim);
}

ssize_t ArchiveIOHandle::write(const void*, size_t) { return fail(EBADF); }

off_t ArchiveIOHandle::seek(off_t, int) { return fail(EINVAL); }

int ArchiveIOHandle::flush() { return fail(EINVAL); }

off_t ArchiveIOHandle::fileSize() { return (off_t)member.size; }

time_t ArchiveIOHandle::mtime() { return (time_t)member.mtime; }

int ArchiveIOHandle::fill() {
    if (!arp) return fail(EBADF);
    ArMember m;
    m.name = member.name.data();
    m.name_len = member.name.size();
    m.size = member.size;
    m.mtime = member.mtime;
    errno = 0;
    ssize_t got = arRead(arp, &m, buf, size);
    if (got < 0) return fail(errno ? errno : EIO);
    // At the member's end got is 0, which leaves the buffer empty and still counts as success.
    cursor = buf;
    left = (size_t)got;
    offset += got;
    return 0;
}
