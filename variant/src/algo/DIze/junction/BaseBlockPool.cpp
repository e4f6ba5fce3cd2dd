#include "algo/DIze/junction/BaseBlockPool.h"

BASE_BIN_TYPE* BaseBlockPool::take(size_t n) {
    if (!chunks_.empty() && used_ + n < size_) {
        BASE_BIN_TYPE* p = chunks_.back().get() + used_;
        used_ += n;
        return p;
    }
    size_ = n > kChunkWords ? n : kChunkWords;
    // Value-initialised: the chunk is zeroed once and no word is handed out twice.
    chunks_.push_back(std::make_unique<BASE_BIN_TYPE[]>(size_));
    used_ = n;
    return chunks_.back().get();
}
