// Strings carved from blocks that live until the pool goes.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class cram_string_pool {
public:
    // The block size is at least 1024.
    explicit cram_string_pool(size_t block_size);
    cram_string_pool(const cram_string_pool&) = delete;
    cram_string_pool& operator=(const cram_string_pool&) = delete;

    // Room for n bytes and a terminating NUL, or null when memory runs out.
    char* alloc(size_t n);
    // A NUL-terminated copy of s.
    char* dup(const char* s);
    // The first n bytes of s, NUL-terminated; null for n < 0.
    char* dup_len(const char* s, long n);

    size_t block_size() const { return block_size_; }
    size_t block_count() const { return blocks_.size(); }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0, used = 0;
    };
    size_t block_size_;
    std::vector<Block> blocks_;
};
