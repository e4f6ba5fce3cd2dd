/*
 * Ranks haplotypes and picks the assemblers for a region from the mode, the depths and whether
 * alleles are given.
 */
#include "algo/vcall/AssemblerChoice.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "algo/assembler/Haplotype.h"

namespace {

int32_t scaledScore(double score) {
    const double s = score * 1000000.0;
    // Saturated: a score far below zero must not wrap to a high rank.
    if (!(s > double(INT32_MIN))) return s != s ? 0 : INT32_MIN;
    if (s >= double(INT32_MAX)) return INT32_MAX;
    return int32_t(s);
}

}  // namespace

bool haplotypeOrderLess(const Haplotype* a, const Haplotype* b) {
    if (a->isRef != b->isRef) return a->isRef;
    // Scores are compared as whole millionths, so smaller differences can tie and fall through to
    // length and bases.
    const int32_t sa = scaledScore(a->score), sb = scaledScore(b->score);
    if (sa != sb) return sa > sb;
    if (a->length != b->length) return a->length < b->length;
    return strncmp(a->bases, b->bases, a->length) < 0;
}

AssemblerChoice chooseAssemblers(int assembleMode, int resampleDepth, int minDepth, bool given) {
    AssemblerChoice c;
    // Bit 8 is independent of the base mode: 12 means mode 4 with multiKmer.
    c.multiKmer = (assembleMode & 8) != 0;
    const int m = assembleMode & ~8;
    if (given) {
        c.kmer = true;
    } else if (m == 0) {
        c.kmer = true;
    } else if (m == 1 || m == 4) {
        // Mode 4 at minDepth 5 and resampleDepth 10 picks kmer, with the fallback set.
        c.featureGraph = minDepth >= resampleDepth;
        c.kmer = !c.featureGraph;
    } else if (m == 2) {
        c.featureGraph = true;
    } else if (m == 3) {
        c.featureGraph = c.kmer = true;
    }
    c.featureGraphFallback = m == 4 && !given;
    return c;
}
