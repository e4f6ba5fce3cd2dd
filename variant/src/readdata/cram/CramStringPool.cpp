#include "readdata/cram/CramStringPool.h"

#include <cstring>
#include <new>

cram_string_pool::cram_string_pool(size_t block_size) : block_size_(block_size < 1024 ? 1024 : block_size) {}

char* cram_string_pool::alloc(size_t n) {
    // Room for n bytes and a NUL: the last block serves while used + n + 1
    // stays below its size.
    if (!blocks_.empty()) {
        Block& b = blocks_.back();
        if (b.used + n + 1 < b.size) {
            char* p = b.data.get() + b.used;
            b.used += n + 1;
            return p;
        }
    }
    // A longer string raises the block size for good.
    if (n + 1 > block_size_) block_size_ = n + 1;
    Block b;
    b.data.reset(new (std::nothrow) char[block_size_]);
    if (!b.data) return nullptr;
    b.size = block_size_;
    b.used = n + 1;
    blocks_.push_back(std::move(b));
    return blocks_.back().data.get();
}

char* cram_string_pool::dup_len(const char* s, long n) {
    if (n < 0) return nullptr;
    char* p = alloc((size_t)n);
    if (!p) return nullptr;
    memcpy(p, s, (size_t)n);
    p[n] = '\0';
    return p;
}

char* cram_string_pool::dup(const char* s) { return dup_len(s, (long)strlen(s)); }
