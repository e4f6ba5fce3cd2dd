// BGZF reader: the input is a whole compressed file. It is read straight
// through, by lines with the one-block cache on, from the virtual offsets the
// first pass met and from offsets taken from the input's own last bytes, and
// ranges of it are copied block-wise into a writer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"

namespace {

constexpr size_t kMaxOffsets = 64;

// Reads to the end (or the first error); keeps the tell of each step.
void readThrough(BGZFHandle& h, std::vector<off_t>* tells) {
    static uint8_t buf[70000];
    for (int step = 0; step < 100000; ++step) {
        if (tells && tells->size() < kMaxOffsets) tells->push_back(h.seek(0, 1));
        // Odd sizes, so that reads end inside blocks as well as at their ends.
        const size_t want = step % 3 == 0 ? 1 : step % 3 == 1 ? 4099 : sizeof buf;
        if (h.read(buf, want) <= 0) return;
    }
}

void readLines(BGZFHandle& h) {
    static char line[512];
    for (int step = 0; step < 100000; ++step)
        if (h.read_until(line, sizeof line, '\n') <= 0) return;
}

uint64_t le64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<off_t> offsets;
    {
        BGZFHandle h(std::make_unique<MemoryIOHandle>(data, size), -1);
        readThrough(h, &offsets);
        (void)h.error();
        (void)h.strerror();
        (void)h.checkEOF();
        (void)h.missingEOFAtOpen();
    }
    if (size >= 16) {
        offsets.push_back(off_t(le64(data + size - 8) & INT64_MAX));
        offsets.push_back(off_t(le64(data + size - 16) & INT64_MAX));
    }
    {
        BGZFHandle h(std::make_unique<MemoryIOHandle>(data, size), -1);
        h.setCache(true);
        readLines(h);
        // Back and forth between offsets: the cached block and fresh reads.
        for (size_t i = 0; i < offsets.size(); ++i) {
            const off_t at = offsets[i % 2 ? offsets.size() - 1 - i : i];
            h.reset();
            if (h.seek(at, 0) < 0) continue;
            uint8_t small[37];
            (void)h.read(small, sizeof small);
            (void)h.seek(0, 1);
        }
        std::unique_ptr<IOHandle> copy(h.dup());
        if (copy) {
            uint8_t small[64];
            (void)copy->read(small, sizeof small);
        }
    }
    // Block copy of ranges between the offsets met, as merging pieces does.
    for (size_t i = 0; i + 1 < offsets.size() && i < 8; ++i) {
        BGZFHandle src(std::make_unique<MemoryIOHandle>(data, size), -1);
        BGZFHandle dst(std::make_unique<MallocIOHandle>(), -1);
        IOHandle::OffsetMap map;
        off_t a = offsets[i], b = offsets[i + 1];
        if (a > b) std::swap(a, b);
        (void)dst.copy(&src, a, b, &map);
        (void)dst.appendRest(&src);
        (void)dst.close();
    }
    return 0;
}
