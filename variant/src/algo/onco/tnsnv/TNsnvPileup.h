// One read at one position of the TNsnv caller's final stage, and the fstar
// LOD of an alternate allele over such a pileup.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/onco/tnsnv/TNsnvTables.h"

class Read;

// Flag bits of a pileup entry.
enum PileupFlag : uint32_t {
    kPileupTumor = 0x1,
    kPileupForward = 0x2,
    kPileupReverse = 0x4,
    kPileupMateKept = 0x8,     // kept by the mate-overlap resolution
    kPileupQualPass = 0x10,    // base quality >= min_base_qual; never on a deletion
    kPileupMapqPositive = 0x20,
    kPileupClean = 0x40,       // the read is not noisy
    kPileupAligned = 0x80,     // clear: the read has a deletion here
    kPileupNearDeletion = 0x100,
    kPileupNearInsertion = 0x200,
};

// Masks of the clean, aligned, passing entries: both strands, forward only,
// reverse only.
constexpr uint32_t kFstarMaskBoth = 0xf8;
constexpr uint32_t kFstarMaskForward = 0xf2;
constexpr uint32_t kFstarMaskReverse = 0xf4;

struct PileupEntry {
    uint32_t flags = 0;
    double errorProb = 0;         // 10^(-q/10), 1e-6 for a deletion
    const Read* read = nullptr;   // owned by the engine's read cache
    uint8_t base = 0;             // 0..3; 0 for a deletion
    uint8_t qual = 0;             // 60 for a deletion
};

// Sum over the entries whose flags hold every bit of mask of
// log10 P(b | F) - T[r][a][b][q]: the log10 odds of alternate allele a at
// fraction F against fraction 0. Bases other than r and a add 0.
double calcFstarLod(const std::vector<PileupEntry>& pileup, uint32_t mask, int r, int a, double F,
                    const TNsnvTables& tables);
