// Stored-reference alignment with stitching, swept at random: families of
// alternatives that share prefixes and suffixes (haplotypes longer than the
// reference, reads shorter than it, low-complexity sequences full of ties),
// every strategy, several score sets, split hints anywhere. Every engine's
// stored result must equal its own unstored alignment in stitch modes 0, 1
// and 2, and the AR engines (scalar and vector) must equal the scalar AR
// engine's unbanded alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/sw/SWEngine.h"
#include "../SWTestUtil.h"
#include "algo/assembler/sw/SmithWaterman.h"

using namespace SMITHWATERMAN;
using namespace swtest;

namespace {

// One edit near `at`: substitution, insertion or deletion of a few bases.
void edit(std::mt19937& rng, std::string& s, size_t at, const char* letters) {
    if (s.empty()) return;
    at = std::min(at, s.size() - 1);
    switch (rng() % 3) {
        case 0: s[at] = letters[rng() % strlen(letters)]; break;
        case 1: s.insert(at, randomSeq(rng, 1 + int(rng() % 6), letters)); break;
        default: s.erase(at, 1 + rng() % 6); break;
    }
    if (s.empty()) s = "A";
}

struct Family {
    std::string ref;
    std::vector<std::string> alts;
    std::vector<int> hints;
};

// A reference and alternatives derived from one base sequence: every
// alternative keeps the base's ends and differs in a middle window, so
// neighbours share both a prefix and a suffix. Hints: the row after the
// shared prefix with the next alternative (as the assembler passes them),
// random rows, or none.
Family family(std::mt19937& rng, int round) {
    const char* letters = round % 4 == 3 ? "AC" : round % 4 == 2 ? "ACGTN" : "ACGT";
    Family f;
    const int baseLen = round % 12 == 11 ? 300 + int(rng() % 200) : 20 + int(rng() % 90);
    std::string base = randomSeq(rng, baseLen, letters);
    if (round % 3 == 0) {
        // Reads: the reference is longer and the alternatives lie inside it.
        f.ref = randomSeq(rng, 5 + int(rng() % 15), letters) + base +
                randomSeq(rng, 5 + int(rng() % 15), letters);
    } else if (round % 3 == 1) {
        // Haplotypes longer than the reference.
        f.ref = base.substr(rng() % 8);
        f.ref = f.ref.substr(0, f.ref.size() - rng() % std::min<size_t>(8, f.ref.size() - 1));
    } else {
        f.ref = base;
        for (int k = 0; k < 3; ++k) edit(rng, f.ref, rng() % f.ref.size(), letters);
    }
    const size_t lo = base.size() / 4, span = base.size() / 2 + 1;
    const int count = baseLen > 200 ? 4 + int(rng() % 4) : 8 + int(rng() % 10);
    for (int k = 0; k < count; ++k) {
        std::string a = base;
        const int edits = int(rng() % 4);
        for (int d = 0; d < edits; ++d) edit(rng, a, lo + rng() % span, letters);
        f.alts.push_back(a);
    }
    f.alts.push_back(base);
    f.alts.push_back(base);  // the same alternative twice
    if (rng() % 2) std::sort(f.alts.begin(), f.alts.end());
    for (size_t k = 0; k < f.alts.size(); ++k) {
        const std::string& a = f.alts[k];
        int hint = -1;
        switch (rng() % 5) {
            case 0:
                if (k + 1 < f.alts.size()) {
                    const std::string& b = f.alts[k + 1];
                    size_t p = 0;
                    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
                    hint = int(p);
                }
                break;
            case 1: hint = int(rng() % (a.size() + 3)) - 1; break;
            case 2: hint = int(a.size() / 2); break;
            case 3: hint = int(rng() % 4); break;
            default: break;
        }
        f.hints.push_back(hint);
    }
    return f;
}

const int kStrategies[] = {OVERHANG_CLIP, OVERHANG_GLOBAL, OVERHANG_ALT_GLOBAL, OVERHANG_MATCH,
                           OVERHANG_LOCAL};

// Score sets: the default, two caller sets, and sets rich in equal-scoring
// alignments (free gap extension, opening no worse than extending).
std::vector<Parameters> scoreSets() {
    static const int32_t matrix[25] = {5,  -4, -4, -4, -2, -4, 5,  -4, -4, -2, -4, -4, 5,
                                       -4, -2, -4, -4, -4, 5,  -2, -2, -2, -2, -2, -1};
    std::vector<Parameters> out;
    out.push_back(defaultParameters);
    out.emplace_back(10, -15, -30, -5);
    out.emplace_back(1, -4, -6, -1);
    out.emplace_back(2, -1, -2, 0);
    out.emplace_back(1, -1, -1, -1);
    out.emplace_back(2, -3, -1, -3);  // opening cheaper than extending
    out.emplace_back(1, 0, 0, 0);     // free mismatches and gaps: ties everywhere
    out.emplace_back(3, -2, 0, -1);
    out.emplace_back(1000, -1000, -300, -66);  // too wide for the vector lanes
    Parameters m(0, 0, -6, -1);
    m.w_matrix = matrix;
    m.setAlphabet("ACGT");
    out.push_back(m);
    return out;
}

}  // namespace

TEST(StitchSweep, EveryModeAndEngineEqualsUnstoredAlignment) {
    std::mt19937 rng(20261214);
    const std::vector<Parameters> sets = scoreSets();
    SWEngineAR reference;
    long stitched = 0, suffixRows = 0;
    for (int round = 0; round < 72; ++round) {
        Family f = family(rng, round);
        size_t longest = 0;
        for (const auto& a : f.alts) longest = std::max(longest, a.size());
        const Parameters& p = sets[size_t(round / 2 + round) % sets.size()];
        for (int s : kStrategies) {
            std::vector<Res> want;
            for (const auto& a : f.alts) want.push_back(full(reference, f.ref, a, s, p));
            for (const char* kind : {"base-ar", "neon-ar", "base-ra", "neon-ra", "orig"}) {
                std::unique_ptr<SWEngine> plain(SWEngine::make(kind));
                const bool ar = dynamic_cast<SWEngineAR*>(plain.get()) != nullptr;
                if (longest > 200 && !ar) continue;  // long families: the engines that stitch
                std::vector<Res> owns;
                for (const auto& a : f.alts) owns.push_back(ar ? Res() : full(*plain, f.ref, a, s, p));
                for (int mode : {0, 1, 2}) {
                    // The stitch modes are the stitching engines': the others
                    // are judged once.
                    if (!ar && mode > 0) break;
                    std::unique_ptr<SWEngine> e(SWEngine::make(kind));
                    if (auto* a = dynamic_cast<SWEngineAR*>(e.get())) a->setStitchMode(mode);
                    e->resetReference(f.ref.data(), int(f.ref.size()), int(longest) + 3, p, s);
                    for (size_t k = 0; k < f.alts.size(); ++k) {
                        const Res got = stored(*e, f.alts[k], f.hints[k]);
                        const Res& own = ar ? want[k] : owns[k];
                        ASSERT_EQ(got, own)
                            << kind << " mode " << mode << " strategy " << s << " round "
                            << round << " alt " << k << " hint " << f.hints[k] << "\nref "
                            << f.ref << "\nalt " << f.alts[k];
                        if (auto* a = dynamic_cast<SWEngineAR*>(e.get())) {
                            if (a->lastSplitRow() < int(f.alts[k].size())) ++stitched;
                            if (mode == 1 && a->lastReusedRows() > a->lastSplitRow()) ++suffixRows;
                        }
                    }
                }
            }
        }
    }
    // The sweep reaches the joined path and reuses backward rows.
    EXPECT_GT(stitched, 1000);
    EXPECT_GT(suffixRows, 100);
}

TEST(StitchSweep, RowsOfSharedPrefixAndSuffixAreKept) {
    std::mt19937 rng(5);
    const std::string ref = randomSeq(rng, 120, "ACGT");
    std::string a = ref, b = ref;
    b[60] = b[60] == 'A' ? 'C' : 'A';
    std::string c = b;
    c[30] = c[30] == 'G' ? 'T' : 'G';
    for (const char* kind : {"base-ar", "neon-ar"}) {
        std::unique_ptr<SWEngine> owner(SWEngine::make(kind));
        SWEngineAR& e = *dynamic_cast<SWEngineAR*>(owner.get());
        e.setStitchMode(1);
        e.resetReference(ref.data(), 120, 130, defaultParameters, OVERHANG_CLIP);
        stored(e, a, 50);  // forward rows 0..49, backward rows for the rest
        EXPECT_EQ(e.lastSplitRow(), 50) << kind;
        EXPECT_EQ(e.lastReusedRows(), 0) << kind;
        // b keeps a's forward rows 0..49 and its 59 last backward rows; the
        // hint splits what is left.
        stored(e, b, 55);
        EXPECT_EQ(e.lastSplitRow(), 55) << kind;
        EXPECT_EQ(e.lastReusedRows(), 50 + 59) << kind;
        const Res again = stored(e, b, 55);
        EXPECT_EQ(e.lastReusedRows(), 120) << kind;  // the same alternative: nothing recomputed
        SWEngineAR plain;
        EXPECT_EQ(again, full(plain, ref, b, OVERHANG_CLIP)) << kind;
        // No hint: the forward half covers everything the kept suffix (b's
        // 65 backward rows) does not.
        const Res rc = stored(e, c, -1);
        EXPECT_EQ(e.lastSplitRow(), 120 - 65) << kind;
        EXPECT_EQ(e.lastReusedRows(), 30 + 65) << kind;
        EXPECT_EQ(rc, full(plain, ref, c, OVERHANG_CLIP)) << kind;
        // Both halves ran in the vector kernel.
        if (auto* v = dynamic_cast<SWEngineARNEON*>(&e)) {
            EXPECT_EQ(v->fallbacks(), 0);
        }
    }
}

// Tiny sequences over two letters with scores full of ties, every split row:
// equal-scoring end points on the last row and column, leading gaps joined
// below the split, and gaps cheaper to reopen than to extend.
TEST(StitchSweep, TinySequencesEverySplit) {
    std::mt19937 rng(77);
    const Parameters sets[] = {Parameters(1, 0, 0, 0), Parameters(2, -1, -2, 0),
                               Parameters(2, -3, -1, -3), Parameters(1, -1, -1, -1)};
    SWEngineAR reference;
    for (int round = 0; round < 150; ++round) {
        const std::string ref = randomSeq(rng, 2 + int(rng() % 9), "AC");
        std::vector<std::string> alts;
        const std::string base = randomSeq(rng, 2 + int(rng() % 11), "AC");
        for (int k = 0; k < 6; ++k) {
            std::string a = base;
            if (k % 3) edit(rng, a, rng() % a.size(), "AC");
            alts.push_back(a);
        }
        const Parameters& p = sets[round % 4];
        for (int s : kStrategies) {
            for (const char* kind : {"base-ar", "neon-ar"}) {
                std::unique_ptr<SWEngine> e(SWEngine::make(kind));
                auto* ar = dynamic_cast<SWEngineAR*>(e.get());
                ar->setStitchMode(1 + (round / 4) % 2);
                e->resetReference(ref.data(), int(ref.size()), 20, p, s);
                for (const auto& a : alts)
                    for (int hint = -1; hint <= int(a.size()); ++hint)
                        ASSERT_EQ(stored(*e, a, hint), full(reference, ref, a, s, p))
                            << kind << " strategy " << s << " round " << round << " hint "
                            << hint << "\nref " << ref << "\nalt " << a;
            }
        }
    }
}
