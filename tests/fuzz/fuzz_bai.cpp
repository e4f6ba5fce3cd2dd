// BAI loader. The input is a whole ".bai" file; once loaded it answers
// region queries, then serves region reads of a small BAM with the same
// contig count (made with the seeds from the test data), as the read cache
// uses it: chunks that point anywhere give an error or nothing, never a
// crash.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamIndex.h"
#include "base/Exception.h"
#include "FuzzSupport.h"

namespace {

constexpr int kMaxRecordsPerRegion = 64;

// Regions at the edges of windows and of the coordinate range, one of them
// the whole range (a query visits every bin its range spans, so the wide
// ones are few).
const uint32_t kRegions[][2] = {{0, 1},          {16383, 16385},     {100000, 200000}, {0, 0x20000000},
                                {1u << 26, (1u << 26) + 1}, {0x1FFFFFFF, 0xFFFFFFFF}, {5, 3}, {7, 7}};

void query(const BamIndex& index) {
    BamChunkList out;
    for (int tid = -1; tid <= index.n_ref && tid < 64; ++tid)
        for (const auto& r : kRegions) {
            out.clear();
            (void)index.query(tid, r[0], r[1], out);
        }
    (void)index.noCoorOffset(false);
    (void)index.noCoorOffset(true);
    (void)index.indexRecordCount();
}

void fetchRegions(std::unique_ptr<BamIndex> index) {
    const char* name = index->n_ref == 1 ? "one.bam" : index->n_ref == 3 ? "three.bam" : nullptr;
    if (!name) return;
    const std::string bamPath = std::string(QV_FUZZ_SEEDS_DIR) + "/bam-files/" + name;
    try {
        std::unique_ptr<BAMHandle> bam(openBamFile(bamPath.c_str(), nullptr, 0));
        if (bam->readHeader() < 0 || bam->header()->n_ref != index->n_ref) return;
        bam->setIndex(index.release());
        std::unique_ptr<BAMHandle::FetchState> fs(bam->newFetchState());
        const int n = bam->header()->n_ref;
        for (int tid = -1; tid < n && tid < 8; ++tid) {
            try {
                fs->fetch(tid, 0, 2000, 0);
                for (int k = 0; k < kMaxRecordsPerRegion && fs->current(); ++k) fs->next();
                // Continues where the last region ended, without a query.
                fs->fetch(tid, 2000, 4000, 2000);
                for (int k = 0; k < kMaxRecordsPerRegion && fs->current(); ++k) fs->next();
            } catch (const Exception&) {
            }
        }
    } catch (const Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bam = fuzz::scratchPath("in.bam");
    fuzz::writeFile(bam + ".bai", data, size);
    std::unique_ptr<BamIndex> index(new BamIndex(bam.c_str(), "0"));
    try {
        index->load(bam.c_str());
    } catch (const Exception&) {
        return 0;
    }
    query(*index);
    fetchRegions(std::move(index));
    return 0;
}
