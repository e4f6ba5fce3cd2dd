// Reader of Unix ar archives (GNU long names), used to pack several model
// files into one file and to read a member by "archive/member" paths.
//
// Functions report failures by returning -1 (null for arOpen) with errno set;
// after a format or I/O error the archive is unusable and every later call
// fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

struct ArArchive {
    FILE* fp = nullptr;
    // Bytes to skip before the next header: the current member's size rounded
    // up to even, less what was read of it. -1 after an error.
    int64_t remaining = 0;
    uint32_t cur_size = 0;  // size of the member last reported
    char name[16] = {};
    bool write = false;
    char* longnames = nullptr;  // NUL-terminated "//" table
    size_t longnames_len = 0;
};

struct ArMember {
    const char* name = nullptr;  // not NUL-terminated; null at the end of the archive
    size_t name_len = 0;
    uint32_t size = 0;
    int64_t mtime = 0;
};

// mode is exactly "r" or "w". Reading checks the magic; writing writes it.
ArArchive* arOpen(const char* path, const char* mode);

// Steps to the next member: 0 with *out filled, 0 with out->name null at the
// end of the archive, -1 on error.
int arNext(ArArchive* ar, ArMember* out);

// Reads up to n bytes of the current member's unread data; 0 at its end.
ssize_t arRead(ArArchive* ar, ArMember* member, void* buf, size_t n);

// Writing members is not supported: always -1 with errno ENOTSUP.
int arWrite(ArArchive* ar, const ArMember* member, const void* data);

// Frees the archive and closes its file; returns the close's result.
int arClose(ArArchive* ar);
