// A field of an evidence line: a span of the line's text, or a copy of its
// own when the value had to be rewritten.
#pragma once

#include <cstddef>
#include <string>

struct FieldRef {
    const char* line = nullptr;  // borrowed: the line must outlive the reference
    size_t offset = 0;
    size_t length = 0;
    bool hasOwn = false;
    std::string own;
};

// The own copy when present, else the length bytes at offset of the line.
inline std::string fieldRefText(const FieldRef& f) {
    if (f.hasOwn) return f.own;
    return f.line ? std::string(f.line + f.offset, f.length) : std::string();
}
