// Line reading and small writes through the handle layer: the paths that
// text inputs (interval lists, VCF) and text outputs take.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"

namespace {

const std::string& textLines() {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; t.size() < (8u << 20); ++i)
            t += "chr1\t" + std::to_string(i * 37) + "\t" + std::to_string(i * 37 + 100) +
                 "\tname_" + std::to_string(i) + "\n";
        return t;
    }();
    return text;
}

void BM_GetlineMemory(benchmark::State& state) {
    const std::string& text = textLines();
    // getline allocates and grows this buffer through the two pointers. It is reused across
    // iterations and released once with free.
    char* line = nullptr;
    size_t cap = 0;
    for (auto _ : state) {
        MemoryIOHandle h(text.data(), text.size());
        while (IOHandle::getline(&h, &line, &cap) > 0) benchmark::DoNotOptimize(line[0]);
    }
    free(line);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_GetlineMemory);

// Through a buffered handle (gzip-inflated), which copies out of its buffer.
void BM_GetlineGzip(benchmark::State& state) {
    const std::string& text = textLines();
    // The writer below owns this handle; the raw pointer is only for reading the packed bytes and
    // is dead once the writer's scope ends.
    MallocIOHandle* packed = new MallocIOHandle;
    {
        GzipHandle w(std::unique_ptr<IOHandle>(packed), 1);
        w.write(text.data(), text.size());
        // Closing finishes the gzip stream, so the bytes must be copied out after it and not
        // before.
        w.close();
        std::string bytes((const char*)packed->bytes(), packed->length());
        char* line = nullptr;
        size_t cap = 0;
        for (auto _ : state) {
            GzipHandle r(std::make_unique<MemoryIOHandle>(bytes.data(), bytes.size()), -1);
            while (IOHandle::getline(&r, &line, &cap) > 0) benchmark::DoNotOptimize(line[0]);
        }
        free(line);
    }
    // Counts inflated bytes, so the rate is comparable with BM_GetlineMemory.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_GetlineGzip);

void BM_PrintfMalloc(benchmark::State& state) {
    for (auto _ : state) {
        // A new handle per iteration makes the growth of its buffer part of the cost.
        MallocIOHandle h;
        for (int i = 0; i < 100000; ++i) IOHandle::printf(&h, "chr1\t%d\t%d\n", i, i + 1);
        benchmark::DoNotOptimize(h.length());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_PrintfMalloc);

}  // namespace
