// Little-endian binary fields of index files over an IOHandle. Readers return
// false on a short read; writers false on a short write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "readdata/io/IOHandle.h"

namespace indexio {

inline bool readExact(IOHandle* h, void* dst, size_t n) {
    char* p = static_cast<char*>(dst);
    while (n > 0) {
        ssize_t r = h->read(p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// n bytes into s, read a piece at a time: a corrupt length then fails on the
// short read instead of allocating gigabytes first.
inline bool readBytes(IOHandle* h, std::string& s, size_t n) {
    constexpr size_t kPiece = size_t(1) << 16;
    s.clear();
    while (s.size() < n) {
        const size_t at = s.size();
        s.resize(at + std::min(n - at, kPiece));
        if (!readExact(h, &s[at], s.size() - at)) return false;
    }
    return true;
}

template <typename T>
inline bool readValue(IOHandle* h, T& v) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");
    return readExact(h, &v, sizeof(T));
}

template <typename T>
inline bool writeValue(IOHandle* h, T v) {
    return h->write(&v, sizeof(T)) == static_cast<ssize_t>(sizeof(T));
}

// A NUL-terminated string of at most maxLen bytes.
inline bool readString(IOHandle* h, std::string& s, size_t maxLen = 1 << 20) {
    s.clear();
    char c;
    for (;;) {
        if (h->read(&c, 1) != 1) return false;
        if (c == 0) return true;
        if (s.size() >= maxLen) return false;
        s.push_back(c);
    }
}

inline bool writeString(IOHandle* h, const std::string& s) {
    return h->write(s.c_str(), s.size() + 1) == static_cast<ssize_t>(s.size() + 1);
}

// The stream's error text, or "file truncated" when it reports none.
inline const char* errorText(IOHandle* h) {
    return h && h->error() ? h->strerror() : "file truncated";
}

}  // namespace indexio
