// The working block of region phasing: two haplotype allele vectors over the
// region's SNP events, a high-confidence event range that grows outwards, and
// the phase of every read of the region. Scores are base mismatches weighted
// by base quality.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <list>
#include <vector>

#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/PhaserEvents.h"
#include "algo/phaser/PhaserParam.h"
#include "algo/phaser/ReadEvtThread.h"

namespace PHASER {

// Too few phased reads at an event.
enum : uint8_t { TAG_FEW_READS = 0x80 };
// An event with one of these bits takes no part in scoring and never ends a block.
enum : uint8_t { TAG_UNUSABLE = 0x98 };

enum : uint8_t {
    READ_POOR = 1,
    READ_SETTLED = 2,
};

// Read phase from two mismatch scores; poor is set for a read that must not
// be phased. The first form serves extension, the final one the last update.
int readPhaseFirstForm(double m0, double m1, bool& poor);
int readPhaseFinalForm(double m0, double m1, uint32_t readLen, size_t nEvents, bool& poor);

struct EvtPhaseBlock {
    int32_t s = 0, e = 0;
    int32_t ext_s = 0, ext_e = 0;
    int32_t hc_s = 0, hc_e = 0;
    std::vector<std::vector<int32_t>> haps;
    std::vector<uint8_t> tags;
    std::vector<int32_t> readPhase;
    std::vector<uint8_t> readFlags;
    std::vector<double> readWeight;
    std::vector<std::array<int, 2>> evtDepth;
    std::vector<std::array<double, 2>> evtTotal;
    std::vector<std::array<std::array<double, 5>, 2>> evtBaseWeight;

    void extend(const std::vector<SNPEvent>& snps, const std::vector<ReadEvtThread>& threads,
                const std::vector<std::vector<int32_t>>& pathHaps);
    void update(const std::vector<SNPEvent>& snps, const std::vector<ReadEvtThread>& threads);
    // False when no read of the block is usable (no read span): the caller
    // drops the block.
    bool generatePhaseBlock(const PhaserParam& param, const char* contig, const std::list<Read*>& reads,
                            const std::vector<SNPEvent>& snps, const std::vector<INDELEvent>& indels,
                            const std::vector<ReadEvtThread>& threads, const ReadVariantTracker& tracker,
                            PhaseBlock& pb, PhaseRegions& regions) const;
    void clearOutsideHighConf();
    void debugPrint(FILE* out) const;

    // Mismatch scores of thread t against the two haplotypes over [a, b);
    // skipUnusable also skips tagged events.
    void score(const std::vector<SNPEvent>& snps, const ReadEvtThread& t, int32_t a, int32_t b, bool skipUnusable,
               double& m0, double& m1) const;
    void accumulate(const std::vector<ReadEvtThread>& threads);
    // Calls event i from the accumulated evidence (with its debug trace).
    uint8_t callEvent(const std::vector<SNPEvent>& snps, size_t i, int& a0, int& a1) const;
    // Scores thread t (index r) over its overlap with the high-confidence
    // range and phases it by the first form; settle marks a read whose
    // whole range lies inside.
    void phaseOverHighConf(const std::vector<SNPEvent>& snps, const ReadEvtThread& t, size_t r, bool settle);
};

}  // namespace PHASER
