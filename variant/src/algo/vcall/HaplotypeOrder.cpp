// The debug order and listing of assembled haplotypes.
#include "algo/vcall/HaplotypeOrder.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "algo/assembler/haplotype/Haplotype.h"

namespace {

int32_t scaledScore(double score) {
    // Scores are compared in whole millionths: -1.5 becomes -1500000, and scores that differ by
    // less can tie and fall through to length.
    const double s = score * 1000000.0;
    // Saturated: a score far below zero must not wrap to a high rank.
    if (!(s > double(INT32_MIN))) return s != s ? 0 : INT32_MIN;
    if (s >= double(INT32_MAX)) return INT32_MAX;
    return int32_t(s);
}

}  // namespace

bool haplotypeOrderLess(const Haplotype* a, const Haplotype* b) {
    if (a->isRef != b->isRef) return a->isRef;
    const int32_t sa = scaledScore(a->score), sb = scaledScore(b->score);
    if (sa != sb) return sa > sb;
    if (a->length != b->length) return a->length < b->length;
    // The lengths are equal here, so one length bounds both strings and neither needs a
    // terminator.
    return strncmp(a->bases, b->bases, a->length) < 0;
}

void printOrderedHaplotypes(FILE* out, const std::vector<Haplotype*>& haplotypes, const Haplotype& ref) {
    std::vector<const Haplotype*> ordered(haplotypes.begin(), haplotypes.end());
    std::stable_sort(ordered.begin(), ordered.end(), haplotypeOrderLess);
    fprintf(out, "haplotype after assembleReads:%zu\n", ordered.size());
    for (size_t i = 0; i < ordered.size(); ++i) {
        fprintf(out, "%d : ", int(i));
        ordered[i]->printEvents(out, ref, true);
        fputc('\n', out);
    }
}
