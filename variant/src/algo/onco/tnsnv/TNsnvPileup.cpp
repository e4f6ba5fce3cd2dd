/*
 * Adds up per-read log10 ratios for one alternate allele, testing fraction F against the tabled
 * fraction 0.
 */
#include "algo/onco/tnsnv/TNsnvPileup.h"

#include <cmath>

double calcFstarLod(const std::vector<PileupEntry>& pileup, uint32_t mask, int r, int a, double F,
                    const TNsnvTables& tables) {
    double lod = 0;
    for (const PileupEntry& p : pileup) {
        // All mask bits must be set, so deletions, lacking kPileupAligned, fail the fstar masks.
        if ((p.flags & mask) != mask) continue;
        const int b = p.base;
        // A third base has likelihood 2e/3 on both sides: it cancels exactly.
        if (b != r && b != a) continue;
        const double e = tables.errorProb(p.qual);
        const double pb = b == r ? (1 - F) * (1 - e) + F * e / 3 : F * (1 - e) + (1 - F) * e / 3;
        lod += std::log10(pb) - tables.reference(r, a, b, p.qual);
    }
    return lod;
}
