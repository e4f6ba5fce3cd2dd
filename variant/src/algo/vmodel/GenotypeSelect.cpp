#include "algo/vmodel/GenotypeSelect.h"

#include <algorithm>
#include <vector>

uint64_t genotypeChoose(uint64_t n, uint64_t k) {
    if (k > n) return 0;
    if (k > n - k) k = n - k;
    unsigned __int128 r = 1;
    for (uint64_t i = 0; i < k; ++i) {
        // Exact at every step: r * (n - i) / (i + 1) is C(n, i + 1).
        r = r * (n - i) / (i + 1);
        if (r >= kNoGenotype) return kNoGenotype;
    }
    return static_cast<uint64_t>(r);
}

uint64_t genotypeIndexOf(const unsigned* sorted, int ploidy) {
    uint64_t index = 0;
    for (int m = 1; m <= ploidy; ++m) {
        const uint64_t c = genotypeChoose(uint64_t(sorted[m - 1]) + uint64_t(m) - 1, uint64_t(m));
        if (c == kNoGenotype || index > kNoGenotype - 1 - c) return kNoGenotype;
        index += c;
    }
    return index;
}

uint64_t selectedGenotypeIndex(uint64_t j, int ploidy, const unsigned* q, size_t t) {
    // Per thread, grown once: a ploidy comes from the record's GT text.
    thread_local std::vector<unsigned> alleles;
    alleles.resize(size_t(ploidy));
    uint64_t rest = j;
    // Largest allele first: at position m the largest k with
    // C(k + m - 1, m) <= what is left of the index.
    for (int m = ploidy; m >= 1; --m) {
        uint64_t k = 0;
        // Only k <= t matter: a larger one names an allele not selected.
        while (k <= t && genotypeChoose(k + uint64_t(m), uint64_t(m)) <= rest) ++k;
        if (k > t) return kNoGenotype;
        rest -= genotypeChoose(k + uint64_t(m) - 1, uint64_t(m));
        alleles[size_t(m - 1)] = k == 0 ? 0u : q[k - 1];
    }
    std::sort(alleles.begin(), alleles.end());
    return genotypeIndexOf(alleles.data(), ploidy);
}

double selectedGenotypeSum(const double* v, size_t n, int ploidy, const unsigned* q, size_t t) {
    thread_local std::vector<unsigned> choices;
    thread_local std::vector<size_t> pick;  // position in choices, per allele slot from the top
    thread_local std::vector<uint64_t> partial;
    choices.assign(1, 0u);
    choices.insert(choices.end(), q, q + t);
    std::sort(choices.begin(), choices.end());
    choices.erase(std::unique(choices.begin(), choices.end()), choices.end());

    // Depth-first over non-increasing allele choices from position P down to
    // 1. Every term of the index is >= 0, so a branch whose partial index is
    // already past the list adds nothing and is cut.
    const size_t P = size_t(ploidy);
    pick.assign(P + 1, 0);
    partial.assign(P + 2, 0);
    double sum = 0;
    size_t level = P;  // position being chosen (1-based); pick[level] is its choice
    pick[P] = choices.size();
    for (;;) {
        if (pick[level] == 0) {
            // Choices at this position exhausted: back up.
            if (++level > P) break;
            continue;
        }
        const size_t c = --pick[level];
        const uint64_t term = genotypeChoose(uint64_t(choices[c]) + level - 1, level);
        const uint64_t above = partial[level + 1];
        if (term == kNoGenotype || above > kNoGenotype - 1 - term || above + term >= n) continue;
        partial[level] = above + term;
        if (level == 1) {
            sum += v[partial[1]];
            continue;
        }
        --level;
        pick[level] = c + 1;  // a lower position takes an allele <= this one
    }
    return sum;
}
