// The pileup caller's per-base likelihood table against an independent
// long-double computation and a few hand-derived values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/BaseLikelihoodTable.h"
#include "algo/vcall/genotype/GenotypeIndex.h"
#include "base/math/LogMath.h"

namespace {

typedef long double LD;

LD observation(int q, int c, int x) {
    return c == x ? std::log10(1 - std::pow(10.0L, -q / 10.0L)) : -q / 10.0L - std::log10(3.0L);
}

LD truth(int ploidy, int x, int w) {
    if (ploidy == 2) return x == w ? std::log10(1 - 1e-4L) : std::log10(1e-4L / 3);
    return x == w ? 0 : -INFINITY;
}

// Genotypes as sorted base tuples in VCF order: index = sum over i of
// C(a_i + i - 1, i) for a_1 <= ... <= a_P (i from 1).
std::vector<std::vector<int>> genotypes(int P) {
    std::vector<std::pair<long, std::vector<int>>> all;
    std::vector<int> g(size_t(P), 0);
    std::function<void(int, int)> rec = [&](int i, int lo) {
        if (i == P) {
            long idx = 0;
            for (int k = 0; k < P; ++k) {
                const int n = g[size_t(k)] + k, r = k + 1;  // C(a + i - 1, i), i = k + 1
                long c = 1;
                for (int t = 1; t <= r; ++t) c = c * (n - r + t) / t;
                idx += n < r ? 0 : c;
            }
            all.emplace_back(idx, g);
            return;
        }
        for (int a = lo; a < 4; ++a) {
            g[size_t(i)] = a;
            rec(i + 1, a);
        }
    };
    rec(0, 0);
    std::sort(all.begin(), all.end());
    std::vector<std::vector<int>> out;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].first, long(i));
        out.push_back(all[i].second);
    }
    return out;
}

// Observations (q, c); q = 0 contributes nothing (pairs only).
std::vector<LD> expected(int P, const std::vector<std::pair<int, int>>& obs, bool skipZero) {
    LD L[4];
    for (int w = 0; w < 4; ++w) {
        L[w] = 0;
        for (int x = 0; x < 4; ++x) {
            LD e = truth(P, x, w);
            for (auto& o : obs)
                if (!(skipZero && o.first == 0)) e += observation(o.first, o.second, x);
            L[w] += std::pow(10.0L, e);
        }
    }
    std::vector<LD> out;
    for (const auto& g : genotypes(P)) {
        LD s = 0;
        for (int b : g) s += L[b];
        out.push_back(std::log10(s) - std::log10(LD(P)));
    }
    return out;
}

void expectNear(const double* v, const std::vector<LD>& want, const char* what) {
    for (size_t g = 0; g < want.size(); ++g) {
        if (std::isinf(want[g])) {
            EXPECT_TRUE(std::isinf(v[g]) && v[g] < 0) << what << " genotype " << g;
        } else {
            EXPECT_NEAR(v[g], double(want[g]), 1e-9) << what << " genotype " << g;
        }
    }
}

const BaseLikelihoodTable& diploid() {
    static BaseLikelihoodTable* t = [] {
        auto* x = new BaseLikelihoodTable;
        x->init(2, 17, 1);
        return x;
    }();
    return *t;
}

}  // namespace

TEST(BaseLikelihoodTable, GenotypeCounts) {
    EXPECT_EQ(BaseLikelihoodTable::genotypeCount(1), 4u);
    EXPECT_EQ(BaseLikelihoodTable::genotypeCount(2), 10u);
    EXPECT_EQ(BaseLikelihoodTable::genotypeCount(3), 20u);
    EXPECT_EQ(diploid().genotypes, 10);
    EXPECT_TRUE(diploid().hasPairs());
    BaseLikelihoodTable t3;
    t3.init(3, 17, 1);
    EXPECT_EQ(t3.genotypes, 20);
    EXPECT_FALSE(t3.hasPairs());
}

TEST(BaseLikelihoodTable, SingleVectorsMatchIndependentMath) {
    const int quals[] = {0, 1, 6, 17, 30, 41, 60, 93, 254, 255};
    for (int P : {1, 2, 3, 4}) {
        BaseLikelihoodTable local;
        if (P != 2) local.init(P, 17, 1);
        const BaseLikelihoodTable& t = P == 2 ? diploid() : local;
        for (int q : quals)
            for (int c = 0; c < 4; ++c) {
                const std::string what = "P" + std::to_string(P) + " q" + std::to_string(q) + " c" + std::to_string(c);
                expectNear(t.single(unsigned(q), unsigned(c)), expected(P, {{q, c}}, false), what.c_str());
            }
    }
}

TEST(BaseLikelihoodTable, HandDerivedHaploidValues) {
    BaseLikelihoodTable t;
    t.init(1, 17, 1);
    // haploid: the allele is the true base, so the vector is the
    // observation model itself
    const double* v = t.single(20, 0);
    EXPECT_NEAR(v[0], -0.004364805402450088, 1e-12);  // log10(0.99)
    for (int g = 1; g < 4; ++g) EXPECT_NEAR(v[g], -2.477121254719662, 1e-12);  // -2 - log10(3)
    // quality 0: the observed base is certainly wrong
    const double* z = t.single(0, 2);
    EXPECT_TRUE(std::isinf(z[2]) && z[2] < 0);
    EXPECT_NEAR(z[0], -0.47712125471966244, 1e-12);
}

TEST(BaseLikelihoodTable, PairVectors) {
    const BaseLikelihoodTable& t = diploid();
    const int quals[] = {0, 2, 17, 30, 45, 255};
    for (int q1 : quals)
        for (int q2 : quals)
            for (int c1 = 0; c1 < 4; ++c1)
                for (int c2 = 0; c2 < 4; c2 += 3) {
                    const std::string what = "q" + std::to_string(q1) + "," + std::to_string(q2) + " c" +
                                             std::to_string(c1) + "," + std::to_string(c2);
                    expectNear(t.pair(unsigned(q1), unsigned(q2), unsigned(c1), unsigned(c2)),
                               expected(2, {{q1, c1}, {q2, c2}}, true), what.c_str());
                }
    // one mate of quality 0 gives exactly the other mate's single vector;
    // both at 0 give zeros
    for (int c = 0; c < 4; ++c)
        for (int g = 0; g < 10; ++g) {
            EXPECT_EQ(t.pair(30, 0, unsigned(c), 1)[g], t.single(30, unsigned(c))[g]);
            EXPECT_EQ(t.pair(0, 30, 2, unsigned(c))[g], t.single(30, unsigned(c))[g]);
            EXPECT_NEAR(t.pair(0, 0, unsigned(c), 3)[g], 0.0, 1e-15);
        }
}

TEST(BaseLikelihoodTable, BaseCodes) {
    const char* s = "ACGTNacgtnRYKM-*";
    const int want[] = {0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    for (int i = 0; s[i]; ++i) EXPECT_EQ(kBaseCode[uint8_t(s[i])], want[i]) << s[i];
}

namespace {

// The table's formula written plainly, one power of ten per term: the built
// table must match it bit for bit.
struct PlainTable {
    int P;
    std::vector<std::array<int, 4>> counts;
    double truth[4][4];
    double obsOf[BaseLikelihoodTable::kQuals][4][4];  // obs(q, c, x), each worked out once

    explicit PlainTable(int p) : P(p) {
        for (int q = 0; q < BaseLikelihoodTable::kQuals; ++q)
            for (int c = 0; c < 4; ++c)
                for (int x = 0; x < 4; ++x) obsOf[q][c][x] = obs(q, c, x);
        for (GenotypeIndex gi(4, p); gi.index != -1; gi.next())
            counts.push_back({gi.counts[0], gi.counts[1], gi.counts[2], gi.counts[3]});
        for (int x = 0; x < 4; ++x)
            for (int w = 0; w < 4; ++w)
                truth[x][w] = P == 2 ? (x == w ? std::log10(1 - 1e-4) : std::log10(1e-4 / 3)) : (x == w ? 0.0 : -INFINITY);
    }
    static double obs(int q, int c, int x) {
        return c == x ? std::log10(1 - std::pow(10.0, -q / 10.0)) : -q / 10.0 - std::log10(3.0);
    }
    // Mates as (q, c); a pair mate of quality 0 adds no term.
    void vector(const int* q, const int* c, int mates, double* out) const {
        double L[4];
        for (int w = 0; w < 4; ++w) {
            double s = 0;
            for (int x = 0; x < 4; ++x) {
                double e = truth[x][w];
                if (mates == 1) e = obsOf[q[0]][c[0]][x] + truth[x][w];
                else
                    for (int m = 0; m < 2; ++m)
                        if (q[m]) e += obsOf[q[m]][c[m]][x];
                s += std::pow(10.0, e);
            }
            L[w] = s;
        }
        for (size_t g = 0; g < counts.size(); ++g) {
            double s = 0;
            for (int w = 0; w < 4; ++w) s = std::fma(double(counts[g][size_t(w)]), L[w], s);
            out[g] = std::log10(s) - log10OfInt(P);
        }
    }
};

bool sameBits(const double* a, const double* b, size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

}  // namespace

TEST(BaseLikelihoodTable, EveryVectorMatchesPlainFormulaBitForBit) {
    struct Case {
        int ploidy, minQual, cap, readers;  // readers: threads that first read the pair rows at once
    };
    // A pair row is filled by whichever thread reads it first: rows filled
    // by racing readers, each from its own end, hold the same bits. One
    // table serves every case, so each init replaces rows an earlier case
    // filled (a diploid table after a diploid one among them).
    const Case cases[] = {{1, 0, 0, 0},  {1, 17, 1, 0}, {2, 0, 1, 0}, {2, 17, 1, 0}, {2, 30, 0, 0},
                          {2, 255, 1, 0}, {2, 17, 1, 4}, {2, 0, 1, 3}, {3, 0, 0, 0}, {3, 20, 1, 8}};
    BaseLikelihoodTable t;
    for (const Case& k : cases) {
        SCOPED_TRACE("ploidy " + std::to_string(k.ploidy) + " min " + std::to_string(k.minQual) + " cap " +
                     std::to_string(k.cap) + " readers " + std::to_string(k.readers));
        t.init(k.ploidy, k.minQual, k.cap);
        if (t.hasPairs() && k.readers > 0) {
            std::vector<std::thread> readers;
            for (int r = 0; r < k.readers; ++r)
                readers.emplace_back([&t, r, n = k.readers] {
                    const int Q = BaseLikelihoodTable::kQuals;
                    for (int i = 0; i < Q; ++i) {
                        const int q1 = r % 2 ? Q - 1 - i : (i + r * Q / n) % Q;
                        volatile double v = t.pair(unsigned(q1), unsigned(i), unsigned(r % 4), 0)[0];
                        (void)v;
                    }
                });
            for (std::thread& th : readers) th.join();
        }
        EXPECT_EQ(t.minBaseQual, k.minQual);
        EXPECT_EQ(t.capBaseQual, k.cap);
        const PlainTable ref(k.ploidy);
        const size_t G = ref.counts.size();
        ASSERT_EQ(size_t(t.genotypes), G);
        std::vector<double> want(G);
        size_t singleMismatches = 0, pairMismatches = 0, pairsChecked = 0;
        // every row is built; the pileup reads singles of q >= minQual
        for (int q = 0; q < BaseLikelihoodTable::kQuals; ++q)
            for (int c = 0; c < 4; ++c) {
                ref.vector(&q, &c, 1, want.data());
                if (!sameBits(t.single(unsigned(q), unsigned(c)), want.data(), G)) ++singleMismatches;
            }
        EXPECT_EQ(singleMismatches, 0u);
        ASSERT_EQ(t.hasPairs(), k.ploidy == 2);
        if (!t.hasPairs()) continue;
        // The formula's pair vectors do not depend on the table's settings:
        // written once, every diploid table is held to them.
        static std::vector<double> pairWant;
        if (pairWant.empty()) {
            pairWant.resize(BaseLikelihoodTable::kPairCount * G);
            double* w = pairWant.data();
            for (int q1 = 0; q1 < BaseLikelihoodTable::kQuals; ++q1)
                for (int q2 = 0; q2 < BaseLikelihoodTable::kQuals; ++q2)
                    for (int c1 = 0; c1 < 4; ++c1)
                        for (int c2 = 0; c2 < 4; ++c2, w += G) {
                            const int q[2] = {q1, q2}, c[2] = {c1, c2};
                            ref.vector(q, c, 2, w);
                        }
        }
        const double* w = pairWant.data();
        for (int q1 = 0; q1 < BaseLikelihoodTable::kQuals; ++q1) {
            for (int q2 = 0; q2 < BaseLikelihoodTable::kQuals; ++q2) {
                for (int c1 = 0; c1 < 4; ++c1)
                    for (int c2 = 0; c2 < 4; ++c2, w += G) {
                        ++pairsChecked;
                        if (!sameBits(t.pair(unsigned(q1), unsigned(q2), unsigned(c1), unsigned(c2)), w, G))
                            ++pairMismatches;
                    }
            }
        }
        EXPECT_EQ(pairMismatches, 0u);
        EXPECT_EQ(pairsChecked, BaseLikelihoodTable::kPairCount);
    }
}
