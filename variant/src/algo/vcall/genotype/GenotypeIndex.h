// Walker over the genotypes of one ploidy and allele set, and the map from an
// allele combination to its position in a likelihood vector.
//
// Genotype order (the order of every likelihood vector in the system, equal
// to the VCF PL order): for sorted alleles a1 <= ... <= aP the position is the
// sum over i of C(ai + i - 1, i); for two copies (a, b), a <= b, it is
// b(b + 1)/2 + a.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

struct GenotypeIndex {
    int index = -1;
    int ploidy = 0;
    std::vector<int> counts;

    GenotypeIndex(int numAlleles, int p) : counts(numAlleles > 0 ? numAlleles : 1, 0) { reset(p); }

    void reset(int p) {
        for (auto& c : counts) c = 0;
        counts[0] = p;
        ploidy = p;
        index = p == 0 ? -1 : 0;
    }

    // Steps to the following genotype; index -1 (all counts 0) past the last.
    void next() {
        ++index;
        const int n = static_cast<int>(counts.size());
        if (counts[0] > 0 && n > 1) {
            --counts[0];
            ++counts[1];
            return;
        }
        for (int m = 1; m <= n - 2; ++m) {
            if (counts[m] > 0) {
                counts[0] = counts[m] - 1;
                counts[m] = 0;
                ++counts[m + 1];
                return;
            }
        }
        counts[n - 1] = 0;
        if (n == 1) counts[0] = 0;
        index = -1;
    }

    void set(size_t allele, int c) {
        assert(c >= 0);
        counts[allele] = c;
        index = -1;
    }

    static int64_t binomial(int n, int k) {
        if (k < 0 || k > n) return 0;
        int64_t num = 1, den = 1;
        for (int i = 1; i <= k; ++i) {
            num *= n - k + i;
            den *= i;
        }
        return num / den;
    }

    void recalc() {
        int p = 0;
        for (int c : counts) p += c;
        ploidy = p;
        if (p == 0) return;
        const int a = static_cast<int>(counts.size()) - 1;
        int64_t idx = a == 0 ? 1 : binomial(p + a, a);
        int e = p - counts[a];
        for (int k = a; e > 0; --k) {
            idx -= e - 1 == 0 ? 1 : binomial(e - 1 + k, k);
            if (k == 0) break;
            e -= counts[k - 1];
        }
        idx -= 1;
        assert(idx >= 0);
        index = static_cast<int>(idx);
    }

    int position() {
        if (index == -1) recalc();
        return index;
    }

    size_t numAlleles() const { return counts.size(); }
};
