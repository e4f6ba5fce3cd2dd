#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include "algo/vmodel/GenotypeSelect.h"

namespace {

typedef std::vector<unsigned> Genotype;

// Every genotype of a ploidy over alleles 0..n-1 in VCF order, by brute
// force: all sorted tuples, ordered by their largest allele first (the
// reversed tuple), with no index formula.
std::vector<Genotype> vcfOrder(unsigned n, int ploidy) {
    std::vector<Genotype> all;
    Genotype g(size_t(ploidy), 0);
    std::function<void(int, unsigned)> fill = [&](int at, unsigned from) {
        if (at == ploidy) {
            all.push_back(g);
            return;
        }
        for (unsigned a = from; a < n; ++a) {
            g[size_t(at)] = a;
            fill(at + 1, a);
        }
    };
    fill(0, 0);
    std::sort(all.begin(), all.end(), [](const Genotype& a, const Genotype& b) {
        return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
    });
    return all;
}

size_t positionOf(const std::vector<Genotype>& order, const Genotype& g) {
    return size_t(std::find(order.begin(), order.end(), g) - order.begin());
}

// Every ordered selection of distinct ALT alleles 1..alts, of every size.
void selections(unsigned alts, const std::function<void(const std::vector<unsigned>&)>& visit) {
    std::vector<unsigned> sel;
    std::function<void()> grow = [&] {
        if (!sel.empty()) visit(sel);
        for (unsigned a = 1; a <= alts; ++a) {
            if (std::find(sel.begin(), sel.end(), a) != sel.end()) continue;
            sel.push_back(a);
            grow();
            sel.pop_back();
        }
    };
    grow();
}

}  // namespace

TEST(GenotypeSelect, IndexesMatchBruteForceOrder) {
    for (int ploidy = 1; ploidy <= 4; ++ploidy)
        for (unsigned n = 1; n <= 5; ++n) {
            const std::vector<Genotype> order = vcfOrder(n, ploidy);
            for (size_t i = 0; i < order.size(); ++i)
                EXPECT_EQ(genotypeIndexOf(order[i].data(), ploidy), i) << "ploidy " << ploidy;
        }
}

// The j-th genotype over REF and the selected alleles, and the sum over all
// of them, against enumerating the local genotypes and finding each one's
// global position.
TEST(GenotypeSelect, SelectionMatchesBruteForce) {
    size_t checked = 0;
    for (int ploidy = 1; ploidy <= 4; ++ploidy)
        for (unsigned n = 2; n <= 5; ++n) {
            const std::vector<Genotype> global = vcfOrder(n, ploidy);
            std::vector<double> v(global.size());
            for (size_t i = 0; i < v.size(); ++i) v[i] = double(1u << (i % 20)) + double(i) / 64;
            selections(n - 1, [&](const std::vector<unsigned>& sel) {
                const size_t t = sel.size();
                const std::vector<Genotype> local = vcfOrder(unsigned(t + 1), ploidy);
                double sum = 0;
                std::set<Genotype> seen;
                for (size_t j = 0; j < local.size() + 3; ++j) {
                    const uint64_t got = selectedGenotypeIndex(j, ploidy, sel.data(), t);
                    if (j >= local.size()) {
                        EXPECT_EQ(got, kNoGenotype) << "j " << j;
                        continue;
                    }
                    Genotype g;
                    for (unsigned k : local[j]) g.push_back(k == 0 ? 0 : sel[k - 1]);
                    std::sort(g.begin(), g.end());
                    EXPECT_EQ(got, positionOf(global, g)) << "ploidy " << ploidy << " j " << j;
                    if (seen.insert(g).second) sum += v[positionOf(global, g)];
                    ++checked;
                }
                EXPECT_DOUBLE_EQ(selectedGenotypeSum(v.data(), v.size(), ploidy, sel.data(), t), sum);
                // Elements missing from a short list add nothing.
                const size_t cut = v.size() / 2;
                double part = 0;
                for (const Genotype& g : seen)
                    if (positionOf(global, g) < cut) part += v[positionOf(global, g)];
                EXPECT_DOUBLE_EQ(selectedGenotypeSum(v.data(), cut, ploidy, sel.data(), t), part);
            });
        }
    EXPECT_GT(checked, 1000u);
}

// A ploidy read from a damaged GT is huge; indexes saturate instead of
// wrapping, and the walk stays within the list.
TEST(GenotypeSelect, HugePloidyStaysBounded) {
    EXPECT_EQ(genotypeChoose(200, 100), kNoGenotype);
    EXPECT_EQ(genotypeChoose(10, 3), 120u);
    EXPECT_EQ(genotypeChoose(3, 10), 0u);
    const unsigned sel[] = {1, 2, 3};
    const double v[] = {1, 2, 4, 8};
    // Ploidy 5000: only genotypes of index < 4 add: 0/../0, 0/../1, 0/../1/1, 0/../1/1/1.
    EXPECT_EQ(selectedGenotypeSum(v, 4, 5000, sel, 3), 15.0);
    EXPECT_EQ(selectedGenotypeIndex(uint64_t(1) << 40, 2, sel, 3), kNoGenotype);
    EXPECT_EQ(selectedGenotypeIndex(3, 5000, sel, 3), 3u);
}
