// Steady state of the aligner: once an engine's buffers have grown, further
// alignments of no larger sequences allocate nothing (the caller's Cigar
// has its capacity). Counts every global allocation made on this thread.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/assembler/sw/SWEngine.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "../../AllocationCounter.h"

using namespace SMITHWATERMAN;

TEST(Allocation, NonePerAlignmentInSteadyState) {
    std::mt19937 rng(3);
    std::string ref(400, 'A'), alt;
    for (auto& c : ref) c = "ACGT"[rng() % 4];
    alt = ref.substr(100, 150);
    alt[40] = alt[40] == 'A' ? 'C' : 'A';
    for (const char* name : {"neon-ar", "neon-ra", "base-ar", "base-ra", "orig"}) {
        std::unique_ptr<SWEngine> e = SWEngine::make(name);
        Cigar cigar;
        cigar.reserve(64);
        for (int s = 0; s < 5; ++s) {
            SWPairwiseAlignmentResult warm(&cigar);
            e->alignFull(warm, ref.data(), 400, alt.data(), 150, defaultParameters, s);
            cigar.clear();
        }
        e->resetReference(ref.data(), 400, 200, defaultParameters, OVERHANG_CLIP);
        // Split at row 75 (backward rows and the join), then the same rows kept.
        SWPairwiseAlignmentResult warmSplit(&cigar);
        e->alignStored(alt.data(), 150, warmSplit, 75);
        cigar.clear();
        SWPairwiseAlignmentResult warm(&cigar);
        e->alignStored(alt.data(), 150, warm, -1);
        cigar.clear();
        const long before = t_allocations;
        EXPECT_GT(before, 0);  // the counter sees the warm-up growth
        for (int k = 0; k < 20; ++k) {
            SWPairwiseAlignmentResult r(&cigar);
            e->alignFull(r, ref.data(), 400, alt.data(), 150, defaultParameters, k % 5);
            cigar.clear();
            alt[k] = "ACGT"[k % 4];
            SWPairwiseAlignmentResult r3(&cigar);
            e->alignStored(alt.data(), 150 - k, r3, 60 + k);
            cigar.clear();
            SWPairwiseAlignmentResult r2(&cigar);
            e->alignStored(alt.data(), 150 - k, r2, -1);
            cigar.clear();
        }
        EXPECT_EQ(t_allocations - before, 0) << name;
    }
}
