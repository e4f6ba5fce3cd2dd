// Sort of one large random-access range over the task pool: chunks of
// 500,000 elements are sorted as pool tasks, then merged through a heap.
// Smaller ranges, and any call without a pool, sort in the calling thread.
//
// `comp` is copied into every chunk task and called from several threads at
// once. An exception thrown by `comp` reaches the caller of parallelSort
// (after every chunk task has finished); the range then holds the same
// elements in an unspecified order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <future>
#include <iterator>
#include <utility>
#include <vector>

#include "base/ThreadCoop.h"

namespace parallel_sort_detail {

constexpr std::ptrdiff_t kChunkSize = 500000;

// Waits for every queued chunk, even when leaving by an exception: the tasks
// work on the caller's range and must not outlive this call.
class ChunkWaiter {
public:
    ChunkWaiter(thread_coop* pool, std::vector<std::future<void>>& futures)
        : pool_(pool), futures_(futures) {}
    ~ChunkWaiter() { waitAll(); }
    ChunkWaiter(const ChunkWaiter&) = delete;
    ChunkWaiter& operator=(const ChunkWaiter&) = delete;

    void waitAll() {
        for (; done_ < futures_.size(); ++done_) {
            pool_->work(0);
            futures_[done_].wait();
        }
    }

private:
    thread_coop* pool_;
    std::vector<std::future<void>>& futures_;
    size_t done_ = 0;
};

}  // namespace parallel_sort_detail

template <class It, class Comp>
void parallelSort(thread_coop* pool, It first, It last, Comp comp) {
    using namespace parallel_sort_detail;
    using Value = typename std::iterator_traits<It>::value_type;
    const std::ptrdiff_t n = last - first;
    if (!pool || n < kChunkSize) {
        std::sort(first, last, comp);
        return;
    }

    std::vector<std::pair<It, It>> chunks;
    chunks.reserve(static_cast<size_t>((n + kChunkSize - 1) / kChunkSize));
    for (std::ptrdiff_t b = 0; b < n; b += kChunkSize)
        chunks.emplace_back(first + b, first + std::min(b + kChunkSize, n));

    std::vector<std::future<void>> futures;
    futures.reserve(chunks.size());
    {
        ChunkWaiter waiter(pool, futures);
        for (const auto& ch : chunks) {
            It b = ch.first, e = ch.second;
            futures.push_back(coop_async(pool, [b, e, comp]() { std::sort(b, e, comp); }));
        }
        waiter.waitAll();
    }
    for (auto& f : futures)
        f.get();  // rethrows the first chunk failure

    // k-way merge. The heap's top is the chunk whose head `comp` places
    // first. Elements are copied out, so a throwing `comp` leaves the range
    // intact; they are moved back once the merge is complete.
    auto after = [&comp](const std::pair<It, It>& a, const std::pair<It, It>& b) {
        return comp(*b.first, *a.first);
    };
    std::vector<std::pair<It, It>> heap;
    heap.reserve(chunks.size());
    for (const auto& ch : chunks) {
        heap.push_back(ch);
        std::push_heap(heap.begin(), heap.end(), after);
    }

    std::vector<Value> out;
    out.reserve(static_cast<size_t>(n));
    while (!heap.empty()) {
        out.push_back(*heap.front().first);
        if (++heap.front().first == heap.front().second) {
            std::pop_heap(heap.begin(), heap.end(), after);
            heap.pop_back();
            continue;
        }
        // Sift the advanced top down into place.
        const size_t k = heap.size();
        size_t i = 0;
        for (;;) {
            size_t l = 2 * i + 1;
            if (l >= k)
                break;
            size_t best = l;
            if (l + 1 < k && after(heap[l], heap[l + 1]))
                best = l + 1;
            if (!after(heap[i], heap[best]))
                break;
            std::swap(heap[i], heap[best]);
            i = best;
        }
    }
    std::move(out.begin(), out.end(), first);
}
