// Phase blocks (heterozygous variants assigned to two haplotypes from read
// evidence), the BED regions of phased and unphased stretches, and the
// operations that join blocks and regions of neighbouring shards.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/phaser/PhaserEvents.h"

namespace PHASER {

// Tag bits of a block event.
enum : uint8_t {
    TAG_POOR = 8,  // printed "P"
    TAG_BIAS = 16,  // printed "B"
};

struct ReadPhase {
    int32_t start = 0;
    int32_t end = 0;
    // One score per haplotype: minus the mismatches, read as log10 likelihoods.
    std::vector<double> lik;
};

struct PhaseBlock {
    const char* chr = nullptr;
    int32_t evtBegin = 0, evtEnd = 0;
    uint32_t s = 0, e = 0;
    uint32_t rs = 0, re = 0;
    uint32_t ext_s = 0, ext_e = 0;
    std::vector<SNPEvent> variants;
    std::vector<uint8_t> variant_tags;
    std::vector<std::vector<int32_t>> haps;
    std::unordered_map<std::string, ReadPhase> reads;
    std::vector<INDELEvent> indels;
    std::vector<uint8_t> indel_tags;
    std::vector<std::vector<int32_t>> indel_haps;

    // The span invariants; a violation is an internal error.
    void check() const;
    // Drops the events outside [ext_s, ext_e).
    void trimToExtRange();
};

// Region flags.
enum : uint8_t {
    REGION_PHASED = 1,
    REGION_LOWCOV = 2,
    REGION_PHASEBIAS = 4,
    REGION_POOR = 8,
    REGION_EXT_LOWCOV = 16,
};

struct PhaseRegion {
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    uint8_t flags = 0;
};

typedef std::deque<PhaseRegion> PhaseRegions;

// Appends r, coalescing with the last region: overlap is cut from r, and r
// extends the last region when their flags agree.
void pushPhaseRegion(PhaseRegions& queue, PhaseRegion& r);
// Combines the regions of a later shard (r1s) into r0s.
void combinePhasedRegions(PhaseRegions& r0s, PhaseRegions& r1s);
// Makes the extended spans of consecutive blocks on one contig disjoint.
void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1);
// Clips the regions of consecutive blocks A (regionsA) and B (regionsB) at
// each other's read spans.
void trimRegionsBetween(const PhaseBlock& a, const PhaseBlock& b, PhaseRegions& regionsA, PhaseRegions& regionsB);
// Joins pb1 into pb0 when the reads they share decide the orientation with
// at least callConf (phred); false leaves them apart (spans disjoint).
bool mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, double callConf, int ploidy, bool diploidVote,
                      bool keepLeftReads, int debugLevel);
// The debug print of a block on standard error.
void debugoutPhaseBlock(const PhaseBlock& pb, int level);

}  // namespace PHASER
