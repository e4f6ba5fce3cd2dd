// Chunked store of packed words for the clip records of one detection run.
// Words are handed out zeroed and never returned one by one: every chunk goes
// when the pool goes.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "algo/DIze/junction/PackedBases.h"

class BaseBlockPool {
public:
    static constexpr size_t kChunkWords = 131072;

    BaseBlockPool() = default;
    BaseBlockPool(const BaseBlockPool&) = delete;
    BaseBlockPool& operator=(const BaseBlockPool&) = delete;

    // n zeroed words: from the newest chunk when used + n stays below its
    // size, else from a new chunk of max(kChunkWords, n) words.
    BASE_BIN_TYPE* take(size_t n);

    size_t chunkCount() const { return chunks_.size(); }
    size_t used() const { return used_; }

private:
    std::vector<std::unique_ptr<BASE_BIN_TYPE[]>> chunks_;
    size_t used_ = kChunkWords;
    size_t size_ = kChunkWords;
};
