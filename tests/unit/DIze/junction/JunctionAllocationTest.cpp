// The matching loops run without heap allocations once their buffers are
// built: the shift search over pairs that do not match, the seeded matcher,
// the seed index rebuilt into a used index, and the neighbour and support walks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../../AllocationCounter.h"
#include "../ClipFixtures.h"
#include "algo/DIze/junction/JunctionMatch.h"

namespace {

// Counts heap allocations across the matching calls after a first pass has built the buffers they
// use. Record 0 supplies the packed sequence, the seed index and the k-mer keys; the loop then
// matches it against the other 199 records and walks their neighbours and groups. Setup has to
// stay above the first counter reading, or its own allocations would be counted.
TEST(JunctionAllocation, MatchingLoopsAllocateNothing) {
    std::mt19937 rng(5);
    BaseBlockPool pool;
    ClipLists lists;
    auto& recs = lists["chr1"];
    for (int i = 0; i < 200; ++i)
        recs.push_back(clipfix::clip(pool, i % 2 ? 'R' : 'L', uint32_t(1000 + 7 * i), clipfix::randomBases(rng, 40),
                                     clipfix::randomBases(rng, 60)));
    std::vector<PMUGroup> groups(1);
    groups[0].members = {{"chr1", 3}, {"chr1", 4}};
    recs[3].pmuIndex = recs[4].pmuIndex = 0;
    ClipMatchLimits lim;
    lim.minDistance = 0;
    lim.maxDistance = 1000000;
    lim.minLength = 30;
    lim.minFlank = 8;
    lim.shiftCount = 5;
    lim.k = 12;
    // Two bits per base, so k = 12 needs a 24-bit mask.
    lim.kmerMask = (uint64_t(1) << 24) - 1;
    std::vector<BASE_BIN_TYPE> buffer(8);
    PackedSeedIndex index;
    KmerKeySet keys;
    int n = 0;
    buildSeedIndex(recs[0], lim.k, buffer.data(), n, index);
    const int offset = int(packedWords(size_t(n))) * 32 - n;
    keys.addSequence(buffer.data(), offset, n, lim.k);
    keys.finish();
    // Every record gets a k-mer that is in the key set, so the seed test cannot end a pair early
    // and the shift search itself is exercised.
    for (PointMtStruct& r : recs) r.seedMid = r.seedPrefix = r.seedSuffix = packedKmer(buffer.data(), offset, lim.k);
    std::unique_ptr<BNDIndex> out;
    SeededMatch seeded;
    const long before = t_allocations;
    uint64_t sink = 0;
    for (size_t i = 1; i < recs.size(); ++i) {
        matchClipPair(recs[0], recs[i], keys, buffer.data(), n, offset, 0, 0, groups, lim, out);
        int shift = 0, pos1 = 1000;
        sink += uint64_t(matchSeededClip(buffer.data(), n, recs[i].bases, recs[i].length(),
                                         packedKmer(recs[i].bases, 5, lim.k), index, 5, 4, 30, 50, 8, seeded, shift,
                                         'L', pos1));
        sink += isCloseOppositePair(recs, i, groups) + clipGroupSupport(groups, lists, recs[i]);
        // The empty slot and the grouped record 3 take the support walk through both special
        // cases.
        const PointMtStruct* four[4] = {&recs[i - 1], &recs[i], nullptr, &recs[3]};
        sink += recordsSupport(groups, lists, 4, four);
    }
    // Record 1 holds 100 bases like record 0, so the used index needs no more room than it already
    // has.
    buildSeedIndex(recs[1], lim.k, buffer.data(), n, index);
    EXPECT_EQ(t_allocations - before, 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_GT(sink, 0u);
}

}  // namespace
