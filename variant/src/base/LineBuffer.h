// getline(3)'s buffer: grown by getline as needed and freed however the
// reading ends.
#pragma once

#include <cstddef>
#include <cstdlib>

struct LineBuffer {
    char* text = nullptr;
    size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { std::free(text); }
};
