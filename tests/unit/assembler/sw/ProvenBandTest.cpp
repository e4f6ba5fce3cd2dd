// The proven band: the vector block band and pruned fill against their
// scalar twins, and
// alignProven against the unbanded fill of every engine over a table of
// pairs (random, repeats, long gaps at the band's edge, equal paths inside
// and outside the band, clipped overhangs, one-base sequences) and a seeded
// sweep; the bound itself at hand-computed values.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../SWTestUtil.h"
#include "algo/assembler/sw/SWEngine.h"
#include "algo/assembler/sw/SmithWaterman.h"

using namespace SMITHWATERMAN;
using swtest::Res;

namespace {

const Parameters kClip(1, -4, -6, -1);            // read window to consensus
const Parameters kHap(4, -3, -50, -1);            // haplotype to reference
const Parameters kCheapOpen(3, -6, -2, -5);       // opening cheaper than extending
const Parameters* const kScorings[] = {&kClip, &kHap, &defaultParameters, &kCheapOpen};
const int kStrategies[] = {OVERHANG_CLIP, OVERHANG_GLOBAL, OVERHANG_ALT_GLOBAL, OVERHANG_MATCH};
const char* const kEngines[] = {"neon-ar", "base-ar", "neon-ra", "base-ra", "orig"};

struct Try {
    Res res;
    int32_t best;
    bool taken;
    bool operator==(const Try& o) const { return res == o.res && best == o.best && taken == o.taken; }
};
std::ostream& operator<<(std::ostream& os, const Try& t) {
    return os << t.res << " best=" << t.best << (t.taken ? " taken" : " refused");
}

Try tryBand(SWEngine& e, const std::string& ref, const std::string& alt, int band, const Parameters& p,
            int strategy, int64_t leave) {
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    int32_t best = 0;
    int64_t cells = 0;
    const bool taken =
        e.alignInBand(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), band, p, strategy, leave, best, cells);
    return {swtest::toRes(r), best, taken};
}

Res proven(SWEngine& e, const std::string& ref, const std::string& alt, int margin, const Parameters& p,
           int strategy) {
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    e.alignProven(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), margin, p, strategy);
    return swtest::toRes(r);
}

// One pruned fill's outcome, best end, cells and result.
struct Pruned {
    int outcome;
    int32_t best;
    int64_t cells;
    Res res;
};
Pruned pruned(SWEngine& e, const std::string& ref, const std::string& alt, const Parameters& p, int s,
              int64_t theta, size_t cap, int64_t xdrop) {
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    Pruned out{0, 0, 0, {}};
    out.outcome = e.alignPruned(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), p, s, theta, cap,
                                out.cells, out.best, xdrop);
    out.res = swtest::toRes(r);
    return out;
}
// The same fill by the scalar engine (AR, or with ra RA) and by its vector
// form; `vector` counts the vector fills that kept to their lanes.
std::pair<Pruned, Pruned> prunedTwins(bool ra, const std::string& ref, const std::string& alt, const Parameters& p,
                                      int s, int64_t theta, size_t cap, int64_t xdrop, int& vector) {
    std::unique_ptr<SWEngine> base, neon;
    if (ra) {
        base = std::make_unique<SWEngineRA>();
        neon = std::make_unique<SWEngineRANEON>();
    } else {
        base = std::make_unique<SWEngineAR>();
        neon = std::make_unique<SWEngineARNEON>();
    }
    std::pair<Pruned, Pruned> out{pruned(*base, ref, alt, p, s, theta, cap, xdrop),
                                  pruned(*neon, ref, alt, p, s, theta, cap, xdrop)};
    const auto* nar = dynamic_cast<SWEngineARNEON*>(neon.get());
    const auto* nra = dynamic_cast<SWEngineRANEON*>(neon.get());
    vector += SWEngine::vectorSupported() && (nar ? nar->fallbacks() : nra->fallbacks()) == 0;
    return out;
}

std::string mutate(std::mt19937& rng, const std::string& s, int edits, int longest) {
    std::string t = s;
    for (int k = 0; k < edits && t.size() > 1; ++k) {
        const size_t at = rng() % t.size();
        switch (rng() % 3) {
            case 0: t[at] = "ACGT"[rng() % 4]; break;
            case 1: t.insert(at, swtest::randomSeq(rng, 1 + int(rng() % longest))); break;
            default: t.erase(at, std::min<size_t>(1 + rng() % longest, t.size() - 1)); break;
        }
    }
    return t;
}

}  // namespace

TEST(ProvenBand, VectorBlockBandEqualsScalarTwin) {
    // Lengths around the eight-column blocks, bands from one column to past
    // the matrix, every strategy the band serves, scores that open gaps
    // cheaper than they extend; every end taken (leave at its minimum), so
    // the fills are compared whatever the bound would say, refusals and all.
    std::mt19937 rng(8);
    const int lens[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 157};
    int vector = 0;
    for (int rl : lens)
        for (int al : lens)
            for (const Parameters* p : kScorings) {
                const std::string ref = swtest::randomSeq(rng, rl);
                std::string alt = rng() % 2 ? mutate(rng, ref, 4, 6) : swtest::randomSeq(rng, al);
                if (alt.empty()) alt = "A";
                const int band = 1 + int(rng() % (std::max(rl, al) + 3));
                for (int s : kStrategies) {
                    SWEngineAR ar;
                    SWEngineARNEON nar;
                    SWEngineRA ra;
                    SWEngineRANEON nra;
                    ASSERT_EQ(tryBand(nar, ref, alt, band, *p, s, INT64_MIN), tryBand(ar, ref, alt, band, *p, s, INT64_MIN))
                        << ref << " " << alt << " band " << band << " strategy " << s;
                    ASSERT_EQ(tryBand(nra, ref, alt, band, *p, s, INT64_MIN), tryBand(ra, ref, alt, band, *p, s, INT64_MIN))
                        << ref << " " << alt << " band " << band << " strategy " << s;
                    vector += SWEngine::vectorSupported() && nar.fallbacks() == 0 && nra.fallbacks() == 0;
                }
            }
    if (SWEngine::vectorSupported()) EXPECT_GT(vector, 2000);
}

TEST(ProvenBand, VectorBlockBandFallsBackToItsTwinPastSixteenBits) {
    // The lanes' limit of the unbanded kernel holds for the band too: one
    // step past it the scalar twin fills the band, with the same result.
    std::mt19937 rng(99);
    const std::string ref = swtest::randomSeq(rng, 300), alt = mutate(rng, ref, 6, 4);
    const Parameters fits(1000, -1000, -300, -65), over(1000, -1000, -300, -66);
    for (int s : kStrategies) {
        SWEngineAR base;
        SWEngineARNEON neon;
        EXPECT_EQ(tryBand(neon, ref, alt, 40, fits, s, INT64_MIN), tryBand(base, ref, alt, 40, fits, s, INT64_MIN)) << s;
        EXPECT_EQ(neon.fallbacks(), 0);
        EXPECT_EQ(tryBand(neon, ref, alt, 40, over, s, INT64_MIN), tryBand(base, ref, alt, 40, over, s, INT64_MIN)) << s;
        EXPECT_EQ(neon.fallbacks(), SWEngine::vectorSupported() ? 1 : 0);
    }
}

TEST(ProvenBand, VectorPrunedFillEqualsScalarTwin) {
    // Thresholds below, at and above the unbanded best (above it the fill
    // may lose its path: the twins must still agree), and byte budgets too
    // small for the rows.
    std::mt19937 rng(31);
    int vector = 0, exact = 0;
    for (int iter = 0; iter < 300; ++iter) {
        std::string ref = swtest::randomSeq(rng, 1 + int(rng() % 200));
        std::string alt = iter % 3 ? mutate(rng, ref, 1 + int(rng() % 6), 1 + int(rng() % 20))
                                   : swtest::randomSeq(rng, 1 + int(rng() % 200));
        // A repeat apart in the reference: rows fill runs of blocks apart.
        if (iter % 5 == 4) ref = ref + swtest::randomSeq(rng, 40 + int(rng() % 200)) + ref;
        if (alt.empty()) alt = "T";
        const Parameters& p = *kScorings[rng() % 4];
        const int s = kStrategies[rng() % 4];
        SWEngineAR probe;
        const int32_t top = swtest::full(probe, ref, alt, s, p).score;
        const int64_t theta = top + int(rng() % 3) * 7 - 7;
        const size_t cap = rng() % 5 ? ref.size() * alt.size() + 64 : 8 * (rng() % 40);
        for (int twin = 0; twin < 2; ++twin) {
            const auto [b, v] = prunedTwins(twin, ref, alt, p, s, theta, cap, 0, vector);
            const int ob = b.outcome;
            ASSERT_EQ(v.outcome, ob) << ref << " " << alt << " strategy " << s << " theta " << theta << " cap " << cap;
            ASSERT_EQ(v.best, b.best);
            const bool tb = ob == kPrunedTaken;
            // Taken exactly when theta is no more than the unbanded best
            // (the bytes permitting); below it, no end reaches theta.
            if (ob != kPrunedNone) ASSERT_EQ(tb, theta <= top) << ref << " " << alt << " " << s << " " << theta;
            if (ob == kPrunedBelow) ASSERT_LT(b.best, theta);
            ASSERT_EQ(v.res, b.res) << ref << " " << alt << " strategy " << s;
            ASSERT_EQ(v.cells, b.cells);
            // At or below the unbanded best the pruned fill is the unbanded alignment.
            if (tb && theta <= top) {
                SWEngineRA probeRA;
                SWEngine& whole = twin ? static_cast<SWEngine&>(probeRA) : probe;
                ASSERT_EQ(b.res, swtest::full(whole, ref, alt, s, p)) << ref << " " << alt << " " << s;
                ++exact;
            }
        }
    }
    EXPECT_GT(exact, 250);
    if (SWEngine::vectorSupported()) EXPECT_GT(vector, 500);
}

TEST(ProvenBand, PrunedFillKeepsRunsApartAroundARepeat) {
    // A window found twice in its reference, far apart: the rows between
    // the two copies are not filled, and the result is the unbanded one.
    std::mt19937 rng(12);
    const std::string x = swtest::randomSeq(rng, 300), ref = x + swtest::randomSeq(rng, 3000) + x;
    const std::string alt = mutate(rng, x, 6, 2);
    for (int twin = 0; twin < 2; ++twin) {
        std::unique_ptr<SWEngine> e;
        if (twin)
            e = std::make_unique<SWEngineARNEON>();
        else
            e = std::make_unique<SWEngineAR>();
        const Res want = swtest::full(*e, ref, alt, OVERHANG_CLIP, kClip);
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        int64_t cells = 0;
        int32_t best = 0;
        ASSERT_EQ(e->alignPruned(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), kClip, OVERHANG_CLIP,
                                 want.score, ref.size() * alt.size() + 64, cells, best),
                  kPrunedTaken);
        EXPECT_EQ(swtest::toRes(r), want);
        // The two copies and the first rows' wedge: far below the 3000
        // columns between the copies in every row.
        EXPECT_LT(cells, int64_t(ref.size() * alt.size() / 4)) << twin;
    }
}

TEST(ProvenBand, BoundAtHandComputedValues) {
    // R = 100, A = 90, band 20: T = 20 + |20 - 10| = 30, at most
    // (190 - 30) / 2 = 80 pairs. Global: 30 gap bases at least; alt-global:
    // 20; clipped ends: none.
    EXPECT_EQ(bandLeaveBound(100, 90, 20, kClip, OVERHANG_GLOBAL), 80 - 6 - 29);
    EXPECT_EQ(bandLeaveBound(100, 90, 20, kClip, OVERHANG_ALT_GLOBAL), 80 - 6 - 19);
    EXPECT_EQ(bandLeaveBound(100, 90, 20, kClip, OVERHANG_CLIP), 80);
    EXPECT_EQ(bandLeaveBound(100, 90, 20, kClip, OVERHANG_MATCH), 80);
    // A band narrower than the length difference: T = |A - R|.
    EXPECT_EQ(bandLeaveBound(100, 90, 4, kHap, OVERHANG_CLIP), 4 * 90);
    // Opening cheaper than extending: each gap base may open its own gap.
    EXPECT_EQ(bandLeaveBound(100, 90, 20, kCheapOpen, OVERHANG_GLOBAL), 3 * 80 - 2 * 30);
    // No bound: local alignments, a best pair score below 0, gap scores above 0.
    EXPECT_EQ(bandLeaveBound(100, 90, 20, kClip, OVERHANG_LOCAL), INT64_MAX);
    EXPECT_EQ(bandLeaveBound(100, 90, 20, Parameters(-1, -2, -3, -1), OVERHANG_CLIP), INT64_MAX);
    Parameters up = kClip;
    up.w_extend = 1;
    EXPECT_EQ(bandLeaveBound(100, 90, 20, up, OVERHANG_CLIP), INT64_MAX);
}

TEST(ProvenBand, TableOfPairsGivesTheUnbandedAlignment) {
    std::mt19937 rng(2);
    const std::string x = swtest::randomSeq(rng, 400), y = swtest::randomSeq(rng, 300);
    std::string unit = swtest::randomSeq(rng, 7), tandem;
    for (int k = 0; k < 60; ++k) tandem += unit;
    struct Case {
        const char* name;
        std::string ref, alt;
        int margin;
    };
    std::vector<Case> cases = {
        {"unrelated", swtest::randomSeq(rng, 300), swtest::randomSeq(rng, 280), 8},
        {"near-identical", x, mutate(rng, x, 5, 2), 8},
        {"tandem repeat, units inserted", tandem, tandem.substr(0, 140) + unit + unit + unit + tandem.substr(140), 2},
        {"tandem repeat, units deleted", tandem, tandem.substr(0, 200) + tandem.substr(221), 2},
        // A gap of the first band's width, one short of it and one past it.
        {"gap at the band's edge", x, x.substr(0, 150) + x.substr(158), 8},
        {"gap inside the band's edge", x, x.substr(0, 150) + swtest::randomSeq(rng, 7) + x.substr(150), 8},
        {"gap past the band's edge", x, x.substr(0, 150) + swtest::randomSeq(rng, 9) + x.substr(159), 0},
        {"gaps cancelling out", x, x.substr(0, 100) + x.substr(130, 150) + swtest::randomSeq(rng, 30) + x.substr(280), 8},
        // Equal paths inside and outside the band: a window found twice.
        {"repeat of the window", x.substr(0, 200) + x.substr(0, 200), x.substr(0, 200), 8},
        {"best path far outside", y + x, x, 8},
        {"clipped overhangs", x, swtest::randomSeq(rng, 15) + x.substr(20, 340) + swtest::randomSeq(rng, 12), 4},
        {"alternative much shorter", x, x.substr(100, 60), 8},
        {"reference much shorter", x.substr(100, 60), x, 8},
        {"one base each, equal", "A", "A", 1},
        {"one base each, different", "A", "C", 1},
        {"one base against four", "ACGT", "G", 1},
        {"four against one base", "T", "ACGT", 1},
    };
    int banded = 0;
    for (const Case& c : cases)
        for (const char* name : kEngines)
            for (const Parameters* p : kScorings)
                for (int s : kStrategies) {
                    auto e = SWEngine::make(name);
                    const uint64_t before = bandTally().full.load();
                    ASSERT_EQ(proven(*e, c.ref, c.alt, c.margin, *p, s), swtest::full(*e, c.ref, c.alt, s, *p))
                        << c.name << " " << name << " strategy " << s << " scoring " << p->w_match;
                    banded += bandTally().full.load() == before;
                }
    // The band, not the whole matrix, settled most of them.
    EXPECT_GT(banded, 450);
}

TEST(ProvenBand, SeededSweepGivesTheUnbandedAlignment) {
    std::mt19937 rng(20240611);
    int banded = 0, compared = 0;
    for (int iter = 0; iter < 400; ++iter) {
        const std::string ref = swtest::randomSeq(rng, 1 + int(rng() % 600));
        std::string alt;
        switch (iter % 4) {
            case 0: alt = mutate(rng, ref, 1 + int(rng() % 8), 3); break;
            case 1: alt = mutate(rng, ref, 1 + int(rng() % 3), 80); break;   // long gaps
            case 2: alt = swtest::randomSeq(rng, 1 + int(rng() % 600)); break;
            default: {  // a window of the reference with overhangs
                const size_t at = rng() % ref.size();
                alt = swtest::randomSeq(rng, int(rng() % 20)) + ref.substr(at, 1 + rng() % 400) +
                      swtest::randomSeq(rng, int(rng() % 20));
            }
        }
        if (alt.empty()) alt = "G";
        const Parameters& p = *kScorings[rng() % 4];
        const int s = kStrategies[rng() % 4];
        const int margin = int(rng() % 65);
        for (const char* name : {"neon-ar", "base-ar", "neon-ra"}) {
            auto e = SWEngine::make(name);
            const uint64_t before = bandTally().full.load();
            ASSERT_EQ(proven(*e, ref, alt, margin, p, s), swtest::full(*e, ref, alt, s, p))
                << iter << " " << name << " " << ref << " " << alt << " strategy " << s << " margin " << margin;
            banded += bandTally().full.load() == before;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 1200);
    EXPECT_GT(banded, 220);
}

TEST(ProvenBand, FloorRefusesOnlyWhatNoPathReaches) {
    // Floors at, just above and just below the unbanded best, far below it
    // and above the most any path could score: false exactly when the best
    // is below the floor, and otherwise the unbanded alignment. Pairs of
    // every kind the callers meet: near-identical (the band decides),
    // unrelated (the pruned fill proves none reaches), a window repeated in
    // its reference (two paths to keep), much shorter windows.
    std::mt19937 rng(77);
    int refused = 0, taken = 0, unfilled = 0, aboveMost = 0;
    for (int iter = 0; iter < 240; ++iter) {
        const std::string ref = swtest::randomSeq(rng, 1 + int(rng() % 500));
        std::string alt;
        switch (iter % 4) {
            case 0: alt = mutate(rng, ref, 1 + int(rng() % 6), 4); break;
            case 1: alt = swtest::randomSeq(rng, 1 + int(rng() % 500)); break;
            case 2: alt = ref.substr(rng() % ref.size(), 1 + rng() % 200); break;
            default: alt = mutate(rng, ref + ref, 2, 3);
        }
        if (alt.empty()) alt = "C";
        const Parameters& p = *kScorings[rng() % 4];
        const int s = kStrategies[rng() % 4];
        for (const char* name : {"neon-ar", "base-ra"}) {
            auto e = SWEngine::make(name);
            const Res want = swtest::full(*e, ref, alt, s, p);
            const int64_t most = bandLeaveBound(int(ref.size()), int(alt.size()), 0, p, s);
            for (int64_t floor : {int64_t(want.score) - 30, int64_t(want.score) - 1, int64_t(want.score),
                                  int64_t(want.score) + 1, most + 1}) {
                Cigar c;
                SWPairwiseAlignmentResult r(&c);
                const uint64_t cells = bandTally().cells.load();
                const bool got = e->alignProven(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), 8, p, s,
                                                floor);
                aboveMost += floor > most;
                ASSERT_EQ(got, want.score >= floor)
                    << iter << " " << name << " floor " << floor << " best " << want.score;
                if (got) {
                    ASSERT_EQ(swtest::toRes(r), want) << iter << " " << name << " floor " << floor;
                    ++taken;
                } else {
                    ASSERT_TRUE(c.empty());
                    ++refused;
                    // Above the most any path scores, no cell is filled.
                    if (floor > most) {
                        ASSERT_EQ(bandTally().cells.load(), cells);
                        ++unfilled;
                    }
                }
            }
        }
    }
    EXPECT_GT(taken, 900);
    EXPECT_GT(refused, 900);
    EXPECT_EQ(unfilled, aboveMost);
    EXPECT_GE(aboveMost, 480);
}

TEST(ProvenBand, RowSuffixIsTheLargestBoundOfItsBlock) {
    // Every strategy and orientation, rows from the boundary to the last,
    // blocks across the whole row, lengths on both sides of each other: the
    // block's bound is the largest of its cells' (the point after each).
    for (int s : {OVERHANG_CLIP, OVERHANG_GLOBAL, OVERHANG_ALT_GLOBAL, OVERHANG_MATCH})
        for (bool ar : {true, false})
            for (auto [R, A] : {std::pair<int, int>{40, 29}, {29, 40}, {33, 33}, {1, 17}}) {
                Prune P{};
                P.top = 3;
                P.gapStep = -2;
                P.R = R;
                P.A = A;
                P.strategy = s;
                P.ar = ar;
                const int nr = ar ? A : R, nc = ar ? R : A;
                for (int n = -1; n < nr; ++n) {
                    const PruneRowSuffix row = pruneRowSuffix(P, n, nr, nc);
                    for (int c0 = 0; c0 < nc; c0 += 8) {
                        const int c1 = std::min(c0 + 7, nc - 1);
                        int64_t want = INT64_MIN;
                        for (int c = c0; c <= c1; ++c)
                            want = std::max(want, ar ? pruneSuffix(P, c + 1, n + 1) : pruneSuffix(P, n + 1, c + 1));
                        ASSERT_EQ(row.over(c0, c1), want) << s << " " << ar << " " << R << "x" << A << " row " << n
                                                          << " block " << c0;
                    }
                }
            }
}

TEST(ProvenBand, FollowingFillEqualsScalarTwinAndScoresARealPath) {
    // The fill along the best path so far (X-drop), small and large drops,
    // every strategy, repeats apart: the twins fill the same cells and find
    // the same best end, never above the unbanded best (a real path's score),
    // and on near-identical pairs often the unbanded best itself.
    std::mt19937 rng(57);
    int vector = 0, hit = 0, near = 0;
    for (int iter = 0; iter < 240; ++iter) {
        std::string ref = swtest::randomSeq(rng, 1 + int(rng() % 300));
        std::string alt = iter % 3 ? mutate(rng, ref, 1 + int(rng() % 5), 1 + int(rng() % 6))
                                   : swtest::randomSeq(rng, 1 + int(rng() % 300));
        if (iter % 5 == 4) ref = ref + swtest::randomSeq(rng, 100) + ref;
        if (alt.empty()) alt = "A";
        const Parameters& p = *kScorings[rng() % 4];
        const int s = kStrategies[rng() % 4];
        const int64_t drop = (iter % 2 ? 8 : 64) * std::max<int64_t>(1, bestPairScore(p));
        SWEngineAR probe;
        const int32_t top = swtest::full(probe, ref, alt, s, p).score;
        for (int twin = 0; twin < 2; ++twin) {
            const auto [b, v] =
                prunedTwins(twin, ref, alt, p, s, INT64_MAX, ref.size() * alt.size() + 64, drop, vector);
            ASSERT_EQ(v.outcome, b.outcome) << ref << " " << alt << " strategy " << s;
            ASSERT_EQ(v.best, b.best) << ref << " " << alt << " strategy " << s << " drop " << drop;
            ASSERT_EQ(v.cells, b.cells) << ref << " " << alt << " strategy " << s;
            ASSERT_NE(b.outcome, kPrunedTaken);
            ASSERT_LE(b.best, top) << ref << " " << alt << " strategy " << s;
            if (iter % 3) {
                ++near;
                hit += b.best == top;
            }
        }
    }
    EXPECT_GT(hit, near / 2);
    if (SWEngine::vectorSupported()) EXPECT_GT(vector, 400);
}

TEST(ProvenBand, KeptBuffersAreTheLargestFillEachEngineWrote) {
    // The tally of backtrack bytes the engines keep grows with the most one
    // fill of an engine wrote, not with how many fills it ran, and a pruned
    // fill counts the bytes it wrote, not the whole matrix it may use.
    std::mt19937 rng(5);
    const std::string small = swtest::randomSeq(rng, 100), mid = swtest::randomSeq(rng, 300);
    const std::string big = swtest::randomSeq(rng, 900), bigAlt = mutate(rng, big, 3, 4);
    SWEngineAR probe;
    const int32_t top = swtest::full(probe, big, bigAlt, OVERHANG_GLOBAL, kClip).score;
    const int64_t cap = 900 * 900 + 64;
    std::atomic<uint64_t>& kept = bandTally().kept;
    for (const char* name : {"base-ar", "neon-ar", "base-ra", "neon-ra"}) {
        SCOPED_TRACE(name);
        const std::unique_ptr<SWEngine> e = SWEngine::make(name);
        uint64_t at = kept.load();
        const Pruned p = pruned(*e, big, bigAlt, kClip, OVERHANG_GLOBAL, top, size_t(cap), 0);
        ASSERT_EQ(p.outcome, kPrunedTaken);
        ASSERT_LT(p.cells, cap / 4);
        EXPECT_EQ(kept.load() - at, uint64_t(p.cells));
        at = kept.load();
        swtest::full(*e, mid, mid, OVERHANG_GLOBAL, kClip);
        const uint64_t whole = kept.load() - at + uint64_t(p.cells);
        EXPECT_GE(whole, uint64_t(300 * 300));
        EXPECT_LE(whole, uint64_t(300 * 308 + 64));
        at = kept.load();
        for (int k = 0; k < 3; ++k) swtest::full(*e, mid, swtest::randomSeq(rng, 300), OVERHANG_GLOBAL, kClip);
        swtest::full(*e, small, small, OVERHANG_GLOBAL, kClip);
        EXPECT_EQ(pruned(*e, big, bigAlt, kClip, OVERHANG_GLOBAL, top, size_t(cap), 0).cells, p.cells);
        EXPECT_EQ(kept.load(), at);
    }
}
