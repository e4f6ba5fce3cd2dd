/*
 * Reads Unix ar archives one member at a time over a C stdio stream. arOpen checks the magic, and
 * arNext then walks the headers while arRead hands out the bytes of the member it stopped at. The
 * two meet in ar->remaining, the distance to the next header: arRead lowers it, arNext skips what
 * is left of it, and -1 marks the archive as unusable. Long names come from the "//" table, which
 * has to stand before the members that refer to it.
 */
#include "readdata/io/ArArchive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char kMagic[8] = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
constexpr size_t kHeaderSize = 60;

// Decimal digits up to a space or the end of the field. A leading space means
// an empty field (0). Returns false on any other character.
bool parseDecimal(const char* field, size_t len, int64_t* value) {
    int64_t v = 0;
    for (size_t i = 0; i < len && field[i] != ' '; ++i) {
        if (field[i] < '0' || field[i] > '9') return false;
        v = v * 10 + (field[i] - '0');
        // Checked after each digit, so v * 10 stays far below the int64_t limit. A field "120"
        // followed by spaces gives 120.
        if (v >= (int64_t(1) << 40)) return false;
    }
    *value = v;
    return true;
}

int fail(ArArchive* ar, int code) {
    // The -1 is what later arNext and arRead calls test before they touch the file.
    ar->remaining = -1;
    if (code) errno = code;
    return -1;
}

int failIo(ArArchive* ar) {
    // A short read at end of file leaves errno 0; report it as a format error.
    return fail(ar, errno ? errno : EINVAL);
}

}  // namespace

ArArchive* arOpen(const char* path, const char* mode) {
    if (!mode || (mode[0] != 'r' && mode[0] != 'w') || mode[1] != '\0') {
        errno = EINVAL;
        return nullptr;
    }
    const bool write = mode[0] == 'w';
    FILE* fp = fopen(path, write ? "wb" : "rb");
    if (!fp) return nullptr;
    // Cleared so that a short read with no system error can be told from a real I/O error below.
    errno = 0;
    if (write) {
        if (fwrite(kMagic, 1, sizeof kMagic, fp) != sizeof kMagic) {
            int e = errno ? errno : EINVAL;
            fclose(fp);
            errno = e;
            return nullptr;
        }
    } else {
        char magic[8];
        size_t got = fread(magic, 1, sizeof magic, fp);
        if (got != sizeof magic || memcmp(magic, kMagic, sizeof magic) != 0) {
            int e = (got != sizeof magic && errno) ? errno : EINVAL;
            fclose(fp);
            errno = e;
            return nullptr;
        }
    }
    ArArchive* ar = new ArArchive;
    ar->fp = fp;
    ar->write = write;
    return ar;
}

int arNext(ArArchive* ar, ArMember* out) {
    if (!ar || ar->write) {
        errno = EINVAL;
        return -1;
    }
    if (!out) {
        errno = EFAULT;
        return -1;
    }
    for (;;) {
        if (ar->remaining < 0) {
            errno = EINVAL;
            return -1;
        }
        if (ar->remaining > 0) {
            if (fseeko(ar->fp, ar->remaining, SEEK_CUR) != 0) return failIo(ar);
            ar->remaining = 0;
        }
        char hdr[kHeaderSize];
        errno = 0;
        size_t got = fread(hdr, 1, kHeaderSize, ar->fp);
        // The end is clean only when not one byte of a header is left; a partial header is an
        // error.
        if (got == 0 && feof(ar->fp)) {
            out->name = nullptr;
            out->name_len = 0;
            out->size = 0;
            out->mtime = 0;
            return 0;
        }
        if (got != kHeaderSize) return failIo(ar);
        if (hdr[58] != 0x60 || hdr[59] != 0x0a) return fail(ar, EINVAL);
        int64_t size;
        // The bound lets the size fit the uint32_t cur_size without loss.
        if (!parseDecimal(hdr + 48, 10, &size) || size >= (int64_t(1) << 31))
            return fail(ar, EINVAL);
        int64_t mtime;
        if (!parseDecimal(hdr + 16, 12, &mtime)) mtime = -1;
        // Members start on even offsets: a size of 5 gives 6 bytes to pass, a size of 6 stays 6.
        ar->remaining = (size + 1) & ~int64_t(1);
        ar->cur_size = uint32_t(size);
        memcpy(ar->name, hdr, 16);

        const char* name = ar->name;
        size_t name_len = 16;
        // A short name ends at its slash, so "net.bin/" has length 7. Without a slash the length
        // is all 16 bytes, trailing spaces included.
        if (name[0] != '/') {
            const void* slash = memchr(name, '/', 16);
            if (slash) name_len = static_cast<const char*>(slash) - name;
        } else if (name[1] == '/') {
            // "//": the long-name table. Read it whole and go on.
            char* table = static_cast<char*>(malloc(size_t(size) + 1));
            if (!table) return fail(ar, ENOMEM);
            errno = 0;
            if (fread(table, 1, size_t(size), ar->fp) != size_t(size)) {
                free(table);
                return failIo(ar);
            }
            table[size] = '\0';
            free(ar->longnames);
            ar->longnames = table;
            ar->longnames_len = size_t(size);
            // An odd-sized table leaves its padding byte in remaining, which the next round skips.
            ar->remaining -= size;
            continue;
        } else if (name[1] >= '0' && name[1] <= '9') {
            int64_t off;
            if (!parseDecimal(name + 1, 15, &off)) return fail(ar, EINVAL);
            // "/N" is a byte offset into the table, where an entry ends in "/" and a newline. With
            // "abc.bin/\n" at offset 0 the newline is at 8 and the name length is 7.
            if (!ar->longnames || size_t(off) >= ar->longnames_len) return fail(ar, EINVAL);
            const char* begin = ar->longnames + off;
            const char* nl = static_cast<const char*>(
                memchr(begin, '\n', ar->longnames_len - size_t(off)));
            if (!nl || nl == begin || nl[-1] != '/' || nl - 1 == begin) return fail(ar, EINVAL);
            name = begin;
            name_len = size_t(nl - 1 - begin);
        } else {
            // remaining still holds the whole member, so the next round seeks past it.
            continue;  // symbol table and other special members
        }
        // The name points into the archive's own memory: the next arNext may overwrite it and
        // arClose frees it.
        out->name = name;
        out->name_len = name_len;
        out->size = ar->cur_size;
        out->mtime = mtime;
        return 0;
    }
}

ssize_t arRead(ArArchive* ar, ArMember* member, void* buf, size_t n) {
    if (!ar || ar->write) {
        errno = EINVAL;
        return -1;
    }
    if (!member) {
        errno = EFAULT;
        return -1;
    }
    if (ar->remaining < 0) {
        errno = EINVAL;
        return -1;
    }
    // The padding byte after an odd-sized member is never data.
    int64_t unread = ar->remaining - int64_t(ar->cur_size & 1);
    // For a size of 5, remaining starts at 6 and unread at 5; once those are read, remaining is 1
    // and unread 0.
    if (unread <= 0) return 0;
    if (int64_t(n) > unread) n = size_t(unread);
    if (n == 0) return 0;
    errno = 0;
    size_t got = fread(buf, 1, n, ar->fp);
    if (got != n) return failIo(ar);
    ar->remaining -= int64_t(got);
    return ssize_t(got);
}

int arWrite(ArArchive*, const ArMember*, const void*) {
    errno = ENOTSUP;
    return -1;
}

int arClose(ArArchive* ar) {
    if (!ar) return 0;
    int rc = ar->fp ? fclose(ar->fp) : 0;
    free(ar->longnames);
    delete ar;
    return rc;
}
