// Alignment against a stored reference: the result equals the full
// alignment for every stitching mode, rows of a shared prefix are reused,
// and interleaved unstored alignments do not disturb the stored rows.
#include <gtest/gtest.h>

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

// Candidate paths of one region: variants of the reference sharing long
// prefixes and suffixes, in sorted order as the assembler hands them over.
std::vector<std::string> candidates(std::mt19937& rng, const std::string& ref, int count) {
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) {
        std::string s = ref;
        const int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % s.size();
            if (rng() % 2)
                s[at] = "ACGT"[rng() % 4];
            else if (rng() % 2)
                s.insert(at, randomSeq(rng, 1 + int(rng() % 5)));
            else
                s.erase(at, 1 + rng() % 5);
        }
        out.push_back(s);
    }
    out.push_back(ref);
    out.push_back(ref);  // the same alternative twice
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(StoredReference, EveryModeEqualsFullAlignment) {
    std::mt19937 rng(2024);
    const int strategies[] = {OVERHANG_CLIP, OVERHANG_GLOBAL, OVERHANG_ALT_GLOBAL,
                              OVERHANG_MATCH, OVERHANG_LOCAL};
    for (int round = 0; round < 6; ++round) {
        std::string ref = randomSeq(rng, 40 + int(rng() % 120));
        std::vector<std::string> alts = candidates(rng, ref, 30);
        size_t longest = 0;
        for (auto& a : alts) longest = std::max(longest, a.size());
        for (int s : strategies) {
            SWEngineAR plainAr;
            for (const char* kind : {"base-ar", "neon-ar"}) {
                std::vector<std::vector<Res>> byMode;
                for (int mode : {0, 1, 2}) {
                    std::unique_ptr<SWEngine> e(SWEngine::make(kind));
                    auto* ar = dynamic_cast<SWEngineAR*>(e.get());
                    ASSERT_NE(ar, nullptr);
                    ar->setStitchMode(mode);
                    e->resetReference(ref.data(), int(ref.size()), int(longest),
                                      defaultParameters, s);
                    std::vector<Res> got;
                    for (size_t k = 0; k < alts.size(); ++k) {
                        got.push_back(stored(*e, alts[k], int(rng() % 50) - 5));
                        ASSERT_EQ(got.back(), full(plainAr, ref, alts[k], s))
                            << kind << " mode " << mode << " strategy " << s << " alt " << k;
                    }
                    byMode.push_back(got);
                }
                EXPECT_EQ(byMode[0], byMode[1]);
                EXPECT_EQ(byMode[1], byMode[2]);
            }
        }
    }
}

TEST(StoredReference, SharedPrefixRowsAreReused) {
    for (const char* kind : {"base-ar", "neon-ar"}) {
        std::mt19937 rng(8);
        std::string ref = randomSeq(rng, 100);
        std::unique_ptr<SWEngine> owner(SWEngine::make(kind));
        SWEngineAR& e = *dynamic_cast<SWEngineAR*>(owner.get());
        e.setStitchMode(1);
        e.resetReference(ref.data(), 100, 120, defaultParameters, OVERHANG_GLOBAL);
        std::string a = ref, b = ref;
        b[70] = b[70] == 'A' ? 'C' : 'A';
        Res ra = stored(e, a);
        EXPECT_EQ(e.lastReusedRows(), 0) << kind;
        Res rb = stored(e, b);
        EXPECT_EQ(e.lastReusedRows(), 70) << kind;  // rows 0..69 kept
        Res ra2 = stored(e, a);
        EXPECT_EQ(e.lastReusedRows(), 70) << kind;
        EXPECT_EQ(ra2, ra) << kind;
        stored(e, a);
        EXPECT_EQ(e.lastReusedRows(), 100) << kind;  // the same alternative: nothing recomputed
        SWEngineAR other;
        EXPECT_EQ(rb, full(other, ref, b, OVERHANG_GLOBAL)) << kind;

        // An unstored alignment in between leaves the stored rows intact.
        std::string ref2 = randomSeq(rng, 50);
        full(e, ref2, ref2, OVERHANG_CLIP);
        EXPECT_EQ(stored(e, b), rb) << kind;
        EXPECT_EQ(e.lastReusedRows(), 70) << kind;

        // Mode 2 recomputes every row; a reset forgets the previous alternative.
        e.setStitchMode(2);
        e.resetReference(ref.data(), 100, 120, defaultParameters, OVERHANG_GLOBAL);
        stored(e, a);
        EXPECT_EQ(stored(e, a), ra) << kind;
        EXPECT_EQ(e.lastReusedRows(), 0) << kind;
    }
}

TEST(StoredReference, VectorFallbackKeepsResults) {
    // Scores too wide for 16-bit lanes: the vector engine's stored path runs
    // the scalar rows instead, with the same results.
    std::mt19937 rng(81);
    std::string ref = randomSeq(rng, 64), a = ref, b = ref;
    b[40] = b[40] == 'A' ? 'C' : 'A';
    const Parameters wide(1000, -1000, -300, -66);
    SWEngineARNEON neon;
    SWEngineAR base;
    neon.setStitchMode(1);
    neon.resetReference(ref.data(), 64, 64, wide, OVERHANG_CLIP);
    Cigar c1;
    SWPairwiseAlignmentResult r1(&c1);
    base.alignFull(r1, ref.data(), 64, b.data(), 64, wide, OVERHANG_CLIP);
    stored(neon, a);
    Res got = stored(neon, b);
    EXPECT_EQ(neon.fallbacks(), 2);
    EXPECT_EQ(got, toRes(r1));
}

TEST(StoredReference, AlignerFrontEndStoredOverload) {
    std::mt19937 rng(3);
    std::string ref = randomSeq(rng, 60);
    SWPairwiseAlignment sw(OVERHANG_CLIP);
    sw.reset(ref.data(), 60, 80, defaultParameters);
    std::string alt = ref.substr(10, 40) + "TTTTT";
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    sw.align(alt.data(), int(alt.size()), r, -1);
    SWEngineOrig orig;
    EXPECT_EQ(toRes(r), full(orig, ref, alt, OVERHANG_CLIP));
}
