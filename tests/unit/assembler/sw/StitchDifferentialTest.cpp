// Stored-reference alignment against the plain scalar alignment, on inputs
// made to stress the join rather than to look like assembler output: long
// homopolymers and tandem repeats (indels that slide across the split row),
// alternatives differing from the previous one only at the hinted row,
// sequences of one to three bases with every hint, and score sets on both
// sides of the vector kernel's 16-bit limit, including gaps cheaper to open
// than to extend and free extension. Stitch modes 0, 1 and 2 of both AR
// engines must give the scalar engine's unbanded result, and the vector
// engine's own unbanded alignment must too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

const int kStrategies[] = {OVERHANG_CLIP, OVERHANG_GLOBAL, OVERHANG_ALT_GLOBAL, OVERHANG_MATCH,
                           OVERHANG_LOCAL};

// Runs of one letter, 1 to `longest` bases each.
std::string homopolymers(std::mt19937& rng, int runs, int longest, const char* letters) {
    std::string s;
    const size_t k = strlen(letters);
    char last = 0;
    for (int r = 0; r < runs; ++r) {
        char c = letters[rng() % k];
        if (c == last) c = letters[(strchr(letters, c) - letters + 1) % k];
        s.append(size_t(1 + rng() % size_t(longest)), c);
        last = c;
    }
    return s;
}

// Random flanks around copies of a short unit.
std::string tandem(std::mt19937& rng, const std::string& unit, int copies) {
    std::string s = randomSeq(rng, 1 + int(rng() % 6));
    for (int k = 0; k < copies; ++k) s += unit;
    return s + randomSeq(rng, 1 + int(rng() % 6));
}

// Score sets: small ones full of ties, and large ones just inside and just
// outside the range the vector lanes take (profile magnitude minus the two
// gap scores, times 24, against 32767).
std::vector<Parameters> scoreSets() {
    std::vector<Parameters> out;
    out.emplace_back(1, -1, 0, -1);        // opening free, extending not
    out.emplace_back(3, -1, -2, 0);        // free extension
    out.emplace_back(5, -4, -3, -3);       // opening equal to extending
    out.emplace_back(2, -3, -1, -3);       // opening cheaper than extending
    out.emplace_back(1300, -1300, -40, -25);   // 1365 x 24 < 32767: the lanes
    out.emplace_back(1300, -1301, -40, -25);   // one more: the scalar rows
    out.emplace_back(700, -1300, -30, -35);    // wide, opening cheaper
    out.emplace_back(1000, -1000, -365, 0);    // wide, free extension
    out.emplace_back(0, -1365, 0, 0);          // every gap free, only mismatches cost
    return out;
}

Parameters randomSet(std::mt19937& rng) {
    const int wide = rng() % 2 ? 1400 : 6;
    const int m = int(rng() % unsigned(wide + 1));
    const int x = -int(rng() % unsigned(wide + 1));
    const int o = -int(rng() % unsigned(wide / 2 + 1));
    const int e = -int(rng() % unsigned(wide / 2 + 1));
    return Parameters(m, x, o, e);
}

struct Case {
    std::string ref;
    std::vector<std::string> alts;
    std::vector<int> hints;
};

// Alternatives from one base; each differs from the one before near the
// hinted row: a homopolymer run or repeat copy grown or shrunk, a base
// changed exactly at the hint, or the previous alternative again.
Case makeCase(std::mt19937& rng, int round) {
    Case c;
    const char* letters = round % 3 == 0 ? "AC" : "ACGT";
    std::string base;
    switch (round % 4) {
        case 0: base = homopolymers(rng, 2 + int(rng() % 8), 15, letters); break;
        case 1: {
            const std::string unit = randomSeq(rng, 1 + int(rng() % 4), letters);
            base = tandem(rng, unit, 2 + int(rng() % 12));
            break;
        }
        case 2: base = randomSeq(rng, 1 + int(rng() % 3), letters); break;
        default: base = homopolymers(rng, 3, 30, letters) + randomSeq(rng, 10, letters); break;
    }
    c.ref = base;
    switch (rng() % 3) {
        case 0: break;
        case 1: c.ref = homopolymers(rng, 1 + int(rng() % 3), 6, letters) + base; break;
        default: {
            // Shift a run length so the reference disagrees on a repeat.
            const size_t at = rng() % c.ref.size();
            if (rng() % 2)
                c.ref.insert(at, 1 + rng() % 3, c.ref[at]);
            else if (c.ref.size() > 1)
                c.ref.erase(at, 1);
        }
    }
    std::string prev = base;
    const int count = 6 + int(rng() % 10);
    for (int k = 0; k < count; ++k) {
        std::string a = prev;
        const int h = int(rng() % (a.size() + 1));
        switch (rng() % 5) {
            case 0:
                if (!a.empty() && h < int(a.size())) a[size_t(h)] = letters[rng() % strlen(letters)];
                break;
            case 1: a.insert(size_t(h), 1 + rng() % 4, h > 0 ? a[size_t(h - 1)] : 'A'); break;
            case 2:
                if (a.size() > 1 && h < int(a.size())) a.erase(size_t(h), 1 + rng() % 3);
                break;
            case 3: a = base; break;
            default: break;  // the same alternative again
        }
        if (a.empty()) a = letters[rng() % strlen(letters)];
        size_t p = 0;
        while (p < a.size() && p < prev.size() && a[p] == prev[p]) ++p;
        int hint;
        switch (rng() % 6) {
            case 0: hint = h; break;
            case 1: hint = h - 1; break;
            case 2: hint = h + 1; break;
            case 3: hint = int(p); break;
            case 4: hint = -1; break;
            default: hint = int(rng() % (a.size() + 2)); break;
        }
        c.alts.push_back(a);
        c.hints.push_back(hint);
        prev = a;
    }
    return c;
}

void checkCase(const Case& c, const Parameters& p, const std::string& where) {
    size_t longest = 0;
    for (const auto& a : c.alts) longest = std::max(longest, a.size());
    SWEngineAR scalar;
    SWEngineARNEON vec;
    for (int s : kStrategies) {
        std::vector<Res> want;
        for (const auto& a : c.alts) {
            want.push_back(full(scalar, c.ref, a, s, p));
            ASSERT_EQ(full(vec, c.ref, a, s, p), want.back())
                << where << " vector unbanded, strategy " << s << "\nref " << c.ref << "\nalt "
                << a;
        }
        for (const char* kind : {"base-ar", "neon-ar"})
            for (int mode : {0, 1, 2}) {
                std::unique_ptr<SWEngine> e(SWEngine::make(kind));
                dynamic_cast<SWEngineAR&>(*e).setStitchMode(mode);
                e->resetReference(c.ref.data(), int(c.ref.size()), int(longest) + int(mode), p, s);
                for (size_t k = 0; k < c.alts.size(); ++k)
                    ASSERT_EQ(stored(*e, c.alts[k], c.hints[k]), want[k])
                        << where << " " << kind << " mode " << mode << " strategy " << s
                        << " alt " << k << " hint " << c.hints[k] << " scores " << p.w_match
                        << "/" << p.w_mismatch << "/" << p.w_open << "/" << p.w_extend
                        << "\nref " << c.ref << "\nalt " << c.alts[k];
            }
    }
}

}  // namespace

TEST(StitchDifferential, RepeatsAndSplitEditsEqualUnstoredAlignment) {
    std::mt19937 rng(1214);
    const std::vector<Parameters> sets = scoreSets();
    for (int round = 0; round < 160; ++round) {
        const Case c = makeCase(rng, round);
        const Parameters p = round % 5 == 4 ? randomSet(rng) : sets[size_t(round) % sets.size()];
        checkCase(c, p, "round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

// One to three bases on either side, every hint from none to past the end.
TEST(StitchDifferential, TinySequencesEveryHint) {
    std::mt19937 rng(31);
    const std::vector<Parameters> sets = scoreSets();
    for (int round = 0; round < 120; ++round) {
        Case c;
        c.ref = randomSeq(rng, 1 + int(rng() % 3), "AC");
        for (int k = 0; k < 4; ++k) {
            const std::string a = randomSeq(rng, 1 + int(rng() % 3), "AC");
            for (int hint = -1; hint <= int(a.size()) + 1; ++hint) {
                c.alts.push_back(a);
                c.hints.push_back(hint);
            }
        }
        checkCase(c, sets[size_t(round) % sets.size()], "tiny round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

// Worked by hand. Gaps cheaper to open than to extend are reopened inside
// the matrix (along the last row and column too) but not along the gap-scored
// boundary; free extension under the clipping strategies moves the end cell
// down the last reference column; two equal starts below the split are both
// kept so the end nearer the diagonal wins.
TEST(StitchDifferential, HandWorkedJoins) {
    struct Row {
        int strategy;
        Parameters p;
        const char* ref;
        const char* alt;
        int hint;
        Res want;
    };
    const Row rows[] = {
        // Insertion after the split reopened at each base: -1 -1, not -1 -3.
        {OVERHANG_GLOBAL, Parameters(2, -3, -1, -3), "A", "ACC", 1, {"1M2I", 0, 0, 1, 3}},
        {OVERHANG_ALT_GLOBAL, Parameters(2, -3, -1, -3), "A", "ACC", 1, {"1M2I", 0, 0, 1, 3}},
        // Leading insertion on the boundary: -1 -3 + 2, never -1 -1 + 2.
        {OVERHANG_GLOBAL, Parameters(2, -3, -1, -3), "A", "CCA", 1, {"2I1M", -2, 0, 1, 3}},
        {OVERHANG_GLOBAL, Parameters(2, -3, -1, -3), "A", "CCA", 0, {"2I1M", -2, 0, 1, 3}},
        // Trailing deletions along the last row reopened: -1 + 2 - 1 - 1.
        {OVERHANG_GLOBAL, Parameters(2, -3, -1, -3), "AAAA", "A", 0, {"1D1M2D", -1, 0, 4, 1}},
        // Free gaps: the insertion runs on to the last alternative base, the
        // end nearest the diagonal.
        {OVERHANG_CLIP, Parameters(1, -1, 0, 0), "GGGAC", "ACTT", 2, {"2M2I", 2, 3, 5, 4}},
        {OVERHANG_MATCH, Parameters(1, -1, 0, 0), "GGGAC", "ACTT", 2, {"2M2I", 2, 3, 5, 4}},
        // Starts at alternative bases 1 and 3, both below the split.
        {OVERHANG_CLIP, Parameters(1, -1, -1, -1), "AC", "GACAC", 0, {"1S2M2S", 2, 0, 2, 3}},
        {OVERHANG_MATCH, Parameters(1, -1, -1, -1), "AC", "GACAC", 0, {"3M", 2, -1, 2, 3}},
        {OVERHANG_CLIP, Parameters(2, -3, -2, -1), "ACGT", "TTACGT", 1, {"2S4M", 8, 0, 4, 6}},
    };
    for (const Row& r : rows)
        for (const char* kind : {"base-ar", "neon-ar"})
            for (int mode : {0, 1, 2}) {
                std::unique_ptr<SWEngine> e(SWEngine::make(kind));
                auto& ar = dynamic_cast<SWEngineAR&>(*e);
                ar.setStitchMode(mode);
                e->resetReference(r.ref, int(strlen(r.ref)), 8, r.p, r.strategy);
                EXPECT_EQ(stored(*e, r.alt, r.hint), r.want)
                    << kind << " mode " << mode << " " << r.ref << " / " << r.alt;
                if (mode != 0) {
                    EXPECT_EQ(ar.lastSplitRow(), r.hint) << r.ref << " / " << r.alt;
                }
            }
}

// The two wide score sets sit on either side of the lanes' limit: the first
// runs both halves of a split alignment in the kernel, the second none.
TEST(StitchDifferential, WideSetsStraddleTheLaneLimit) {
    const std::vector<Parameters> sets = scoreSets();
    std::mt19937 rng(9);
    const std::string ref = homopolymers(rng, 20, 9, "ACGT");
    std::string alt = ref;
    alt.insert(alt.size() / 2, "GGG");
    for (int k = 4; k <= 5; ++k) {
        SWEngineARNEON e;
        SWEngineAR scalar;
        e.setStitchMode(1);
        e.resetReference(ref.data(), int(ref.size()), int(alt.size()), sets[size_t(k)],
                         OVERHANG_GLOBAL);
        EXPECT_EQ(stored(e, alt, int(alt.size()) / 2), full(scalar, ref, alt, OVERHANG_GLOBAL,
                                                              sets[size_t(k)]));
        EXPECT_LT(e.lastSplitRow(), int(alt.size()));
        EXPECT_EQ(e.fallbacks(), k == 4 ? 0 : 2) << "set " << k;
    }
}

TEST(StitchDifferentialDeathTest, AlternativeLongerThanPromisedIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* kind : {"base-ar", "neon-ar", "base-ra", "neon-ra", "orig"})
        for (int mode : {0, 1}) {
            std::unique_ptr<SWEngine> e(SWEngine::make(kind));
            if (auto* ar = dynamic_cast<SWEngineAR*>(e.get())) ar->setStitchMode(mode);
            e->resetReference("ACGTAC", 6, 3, defaultParameters, OVERHANG_CLIP);
            EXPECT_EQ(stored(*e, "ACG").cigar, "3M") << kind;
            EXPECT_DEATH(stored(*e, "ACGT"), "alt_len <= max_len") << kind << " mode " << mode;
        }
}
