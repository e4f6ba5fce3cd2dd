// Smith-Waterman aligner: the contract's fixed cases, agreement of every
// engine with the full-matrix engine, the vector engines against their scalar
// twins (lengths around the eight-lane blocks, all strategies, local scores
// past 16 bits, the 16-bit fallback boundary), banding, and long inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "algo/assembler/sw/SWEngine.h"
#include "../SWTestUtil.h"
#include "algo/assembler/sw/SmithWaterman.h"

using namespace SMITHWATERMAN;

namespace {

using Out = swtest::Res;

Out run(SWEngine& e, const std::string& ref, const std::string& alt, int strategy,
        const Parameters& p = defaultParameters, int band = 0) {
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    if (band > 0)
        e.alignBanded(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), band, p,
                      strategy);
    else
        e.alignFull(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), p, strategy);
    return swtest::toRes(r);
}

std::unique_ptr<SWEngine> engine(const char* name) { return SWEngine::make(name); }

std::string randomSeq(std::mt19937& rng, int n, bool withN = false) {
    static const char* b = "ACGT";
    std::string s(size_t(n), 'A');
    for (auto& c : s) c = (withN && rng() % 40 == 0) ? 'N' : b[rng() % 4];
    return s;
}

// A relative of `s`: substitutions, insertions and deletions at random.
std::string mutate(std::mt19937& rng, const std::string& s, int edits) {
    std::string t = s;
    for (int k = 0; k < edits && !t.empty(); ++k) {
        size_t at = rng() % t.size();
        switch (rng() % 3) {
            case 0: t[at] = "ACGT"[rng() % 4]; break;
            case 1: t.insert(at, randomSeq(rng, 1 + int(rng() % 4))); break;
            default: t.erase(at, 1 + rng() % 3); break;
        }
    }
    if (t.empty()) t = "A";
    return t;
}

const int kStrategies[] = {OVERHANG_CLIP, OVERHANG_GLOBAL, OVERHANG_ALT_GLOBAL, OVERHANG_MATCH,
                           OVERHANG_LOCAL};
const char* kEngines[] = {"orig", "base-ar", "base-ra", "neon-ar", "neon-ra"};

}  // namespace

TEST(SmithWaterman, DefaultParameters) {
    EXPECT_EQ(defaultParameters.w_match, 200);
    EXPECT_EQ(defaultParameters.w_mismatch, -150);
    EXPECT_EQ(defaultParameters.w_open, -260);
    EXPECT_EQ(defaultParameters.w_extend, -11);
    EXPECT_EQ(defaultParameters.w_matrix, nullptr);
}

TEST(SmithWaterman, IdenticalSequencesEveryStrategyEveryEngine) {
    for (const char* name : kEngines)
        for (int s : kStrategies) {
            auto e = engine(name);
            EXPECT_EQ(run(*e, "ACGT", "ACGT", s), (Out{"4M", 800, 0, 4, 4})) << name << " " << s;
        }
}

TEST(SmithWaterman, FixedCases) {
    // {ref, alt, strategy, expected} checked by hand against the recurrences.
    struct Case {
        const char* ref;
        const char* alt;
        int strategy;
        Out want;
    } cases[] = {
        // clip: a tail past the reference end becomes S
        {"ACGTACGTAC", "ACGTACGTACTTTTT", OVERHANG_CLIP, {"10M5S", 2000, 0, 10, 10}},
        // local with nothing positive: whole alternative clipped at (0, 0)
        {"AAAA", "CCC", OVERHANG_LOCAL, {"3S", 0, 0, 0, 0}},
        // alt-global: trailing reference left uncovered
        {"ACGTTTTTTTTT", "ACGT", OVERHANG_ALT_GLOBAL, {"4M", 800, 0, 4, 4}},
        // global: the trailing reference becomes a deletion
        {"ACGTGG", "ACGT", OVERHANG_GLOBAL, {"4M2D", 800 - 260 - 11, 0, 6, 4}},
        // deletion in the middle
        {"AAAACCCCGGGGTTTT", "AAAACCCCTTTT", OVERHANG_GLOBAL, {"8M4D4M", 12 * 200 - 260 - 33, 0, 16, 12}},
        // insertion in the middle (global)
        {"AAAACCCCTTTT", "AAAACCCCGGTTTT", OVERHANG_GLOBAL, {"8M2I4M", 12 * 200 - 271, 0, 12, 14}},
        // local inside a longer reference: offset where the match starts
        {"TTTTTTACGTACGTTTTTT", "GACGTACGG", OVERHANG_LOCAL, {"1S7M1S", 1400, 6, 13, 8}},
        // match: leading overhang aligned as M before the reference start
        {"CGTACGTA", "GGCGTACGTA", OVERHANG_MATCH, {"10M", 1600, -2, 8, 10}},
    };
    for (const auto& c : cases)
        for (const char* name : kEngines) {
            auto e = engine(name);
            EXPECT_EQ(run(*e, c.ref, c.alt, c.strategy), c.want)
                << name << " " << c.ref << " " << c.alt << " " << c.strategy;
        }
}

TEST(SmithWaterman, TiesPreferDiagonalThenInsertionThenLongerGap) {
    // Deleting either A of "AA" scores the same; the extended gap reaching
    // further towards the sequence starts wins, so the deletion is leftmost.
    for (const char* name : kEngines) {
        auto e = engine(name);
        EXPECT_EQ(run(*e, "CCAAGG", "CCAGG", OVERHANG_GLOBAL).cigar, "2M1D3M") << name;
        EXPECT_EQ(run(*e, "CCAGG", "CCAAGG", OVERHANG_GLOBAL).cigar, "2M1I3M") << name;
        EXPECT_EQ(run(*e, "CCAAAAGG", "CCAAGG", OVERHANG_GLOBAL).cigar, "2M2D4M") << name;
    }
}

TEST(SmithWaterman, LowerCaseReferenceAndN) {
    // Without a matrix the reference byte is compared as is: a lower-case
    // reference base never matches; an alternative N matches a reference N.
    for (const char* name : {"orig", "base-ar", "neon-ar"}) {
        auto e = engine(name);
        EXPECT_EQ(run(*e, "acgt", "ACGT", OVERHANG_LOCAL).score, 0) << name;
        EXPECT_EQ(run(*e, "ANNT", "ANNT", OVERHANG_GLOBAL).score, 800) << name;
    }
}

TEST(SmithWaterman, EnginesAgreeWithFullMatrixEngine) {
    // Orig differs by design only in the trailing overhang under
    // OVERHANG_MATCH and (RA) the end candidate H[R][0]; compare the rest.
    std::mt19937 rng(12345);
    auto orig = engine("orig");
    int compared = 0;
    for (int iter = 0; iter < 400; ++iter) {
        const int rl = 1 + int(rng() % 40);
        std::string ref = randomSeq(rng, rl, true);
        std::string alt = rng() % 3 ? mutate(rng, ref, 1 + int(rng() % 4)) : randomSeq(rng, 1 + int(rng() % 40));
        // half the cases with random scores: opening cheaper than extending,
        // free extension, mismatches dearer than gaps
        Parameters p = defaultParameters;
        if (iter % 2)
            p = Parameters(1 + int(rng() % 300), -int(rng() % 300), -int(rng() % 400),
                           -int(rng() % 60));
        for (int s : kStrategies) {
            if (s == OVERHANG_MATCH) continue;
            Out want = run(*orig, ref, alt, s, p);
            for (const char* name : {"base-ar", "neon-ar"}) {
                auto e = engine(name);
                ASSERT_EQ(run(*e, ref, alt, s, p), want) << name << " " << ref << " " << alt << " " << s;
            }
            if (s != OVERHANG_CLIP) {
                auto e = engine("base-ra");
                ASSERT_EQ(run(*e, ref, alt, s, p), want) << "base-ra " << ref << " " << alt << " " << s;
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 1000);
}

TEST(SmithWaterman, VectorEnginesEqualScalarTwins) {
    // Lengths on both sides of the eight-lane block size, every strategy.
    std::mt19937 rng(777);
    const int lens[] = {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 33, 64, 100, 151};
    const Parameters odd(5, -4, -12, -3);   // another scale, open > 2 x extend
    const Parameters cheapGap(3, -6, -2, -5);  // opening cheaper than extending
    const Parameters* params[] = {&defaultParameters, &odd, &cheapGap};
    for (int rl : lens)
        for (int al : lens)
            for (const Parameters* p : params) {
                std::string ref = randomSeq(rng, rl, true);
                std::string alt = rng() % 2 ? mutate(rng, ref, 3) : randomSeq(rng, al, true);
                if (rng() % 2) alt = alt.substr(0, size_t(al)).empty() ? alt : alt.substr(0, size_t(al));
                for (int s : kStrategies) {
                    for (auto pair : {std::make_pair("base-ar", "neon-ar"), std::make_pair("base-ra", "neon-ra")}) {
                        auto a = engine(pair.first), b = engine(pair.second);
                        ASSERT_EQ(run(*b, ref, alt, s, *p), run(*a, ref, alt, s, *p))
                            << pair.second << " " << ref << " " << alt << " " << s << " "
                            << p->w_match;
                    }
                }
            }
}

TEST(SmithWaterman, VectorLocalScoresBeyondSixteenBits) {
    std::mt19937 rng(4242);
    std::string ref = randomSeq(rng, 900);
    std::string alt = mutate(rng, ref.substr(100, 700), 6);
    for (auto pair : {std::make_pair("base-ar", "neon-ar"), std::make_pair("base-ra", "neon-ra")}) {
        auto a = engine(pair.first), b = engine(pair.second);
        Out want = run(*a, ref, alt, OVERHANG_LOCAL);
        EXPECT_GT(want.score, 100000);
        EXPECT_EQ(run(*b, ref, alt, OVERHANG_LOCAL), want) << pair.second;
        for (int s : kStrategies) EXPECT_EQ(run(*b, ref, alt, s), run(*a, ref, alt, s)) << s;
    }
}

TEST(SmithWaterman, VectorFallbackAtSixteenBitBoundary) {
    // 24 x (largest score + |open| + |extend|) must stay below 32767 for
    // the 16-bit lanes; one more and the scalar fill runs. Both sides exact.
    std::mt19937 rng(99);
    std::string ref = randomSeq(rng, 60), alt = mutate(rng, ref, 4);
    const Parameters fits(1000, -1000, -300, -65);    // 1365 x 24 = 32760
    const Parameters over(1000, -1000, -300, -66);    // 1366 x 24 = 32784
    for (int s : kStrategies) {
        auto base = engine("base-ar");
        SWEngineARNEON neon;
        EXPECT_EQ(run(neon, ref, alt, s, fits), run(*base, ref, alt, s, fits)) << s;
        EXPECT_EQ(neon.fallbacks(), 0);
        EXPECT_EQ(run(neon, ref, alt, s, over), run(*base, ref, alt, s, over)) << s;
        EXPECT_EQ(neon.fallbacks(), 1);
        SWEngineRANEON neonRa;
        auto baseRa = engine("base-ra");
        EXPECT_EQ(run(neonRa, ref, alt, s, over), run(*baseRa, ref, alt, s, over)) << s;
        EXPECT_EQ(neonRa.fallbacks(), 1);
    }
}

TEST(SmithWaterman, WeightMatrix) {
    // "ACGT" plus the unknown index; a matrix that rewards A-G pairs.
    static const int32_t m[25] = {
        10, -5, 4, -5, 0,  //
        -5, 10, -5, -5, 0,  //
        4, -5, 10, -5, 0,  //
        -5, -5, -5, 10, 0,  //
        0, 0, 0, 0, 0,
    };
    Parameters p(0, 0, -8, -2);
    p.w_matrix = m;
    p.setAlphabet("ACGT");
    EXPECT_EQ(p.alphabet_size, 5);
    EXPECT_EQ(p.alphabet_index['g'], 2);
    EXPECT_EQ(p.alphabet_index['X'], 4);
    std::mt19937 rng(5);
    for (int iter = 0; iter < 50; ++iter) {
        std::string ref = randomSeq(rng, 5 + int(rng() % 30)), alt = mutate(rng, ref, 3);
        for (int s : kStrategies) {
            auto a = engine("base-ar"), b = engine("neon-ar"), o = engine("orig");
            Out want = run(*a, ref, alt, s, p);
            EXPECT_EQ(run(*b, ref, alt, s, p), want);
            // symmetric matrix: orientation does not matter for Orig
            if (s != OVERHANG_MATCH) {
                EXPECT_EQ(run(*o, ref, alt, s, p).score, want.score);
            }
        }
    }
    Parameters copy = p;
    EXPECT_EQ(copy.alphabet_index['t'], 3);
    p.setAlphabet(nullptr);
    EXPECT_EQ(p.alphabet_size, 0);
    EXPECT_EQ(p.alphabet_index, nullptr);
}

TEST(SmithWaterman, BandedGlobal) {
    std::mt19937 rng(31);
    for (int iter = 0; iter < 200; ++iter) {
        std::string ref = randomSeq(rng, 5 + int(rng() % 40)), alt = mutate(rng, ref, 2);
        const int band = 1 + int(rng() % 12);
        for (int s : {OVERHANG_GLOBAL, OVERHANG_ALT_GLOBAL}) {
            auto ar = engine("base-ar"), nar = engine("neon-ar");
            Out a = run(*ar, ref, alt, s, defaultParameters, band);
            // the vector engine inherits the banded path
            EXPECT_EQ(run(*nar, ref, alt, s, defaultParameters, band), a);
            if (a.offset == -1) {
                EXPECT_EQ(a, (Out{"", 0, -1, -1, -1}));
                continue;
            }
            EXPECT_LT(std::abs(a.refEnd - a.altEnd), band);
            // a band wide enough changes nothing
            Out full = run(*ar, ref, alt, s);
            Out wide = run(*ar, ref, alt, s, defaultParameters, int(ref.size() + alt.size()) + 2);
            EXPECT_EQ(wide, full);
        }
    }
    // |ref_len - alt_len| >= band: no alignment, result as preset
    for (const char* name : kEngines) {
        auto e = engine(name);
        EXPECT_EQ(run(*e, "ACGTACGTAA", "ACGTAC", OVERHANG_GLOBAL, defaultParameters, 3),
                  (Out{"", 0, -1, -1, -1}))
            << name;
    }
}

TEST(SmithWaterman, OrigBandCellsGiveTheWholeMatrixResults) {
    // The full-matrix engine keeps only the band's cells when the band is
    // narrower than a row: the same results as its fill of whole matrices,
    // over random scores, lengths, bands and every strategy.
    std::mt19937 rng(77);
    SWEngineOrig band, whole;
    whole.bandStorage = false;
    int compared = 0;
    for (int iter = 0; iter < 800; ++iter) {
        std::string ref = randomSeq(rng, 1 + int(rng() % 60), true);
        std::string alt = rng() % 4 ? mutate(rng, ref, 1 + int(rng() % 6)) : randomSeq(rng, 1 + int(rng() % 60));
        Parameters p = defaultParameters;
        if (iter % 2)
            p = Parameters(1 + int(rng() % 300), -int(rng() % 300), -int(rng() % 400), -int(rng() % 60));
        const int b = 1 + int(rng() % (alt.size() / 2 + 1));
        for (int s : kStrategies) {
            const Out got = run(band, ref, alt, s, p, b), want = run(whole, ref, alt, s, p, b);
            ASSERT_EQ(got, want) << ref << " " << alt << " " << s << " " << b;
            compared += got.offset != -1;
        }
    }
    EXPECT_GT(compared, 2000);
}

TEST(SmithWaterman, OrigBandedLongWindowKeepsBandSizedMatrices) {
    // A 12 kb window in a band of 200 (about 5 MB of band cells, where the
    // whole matrices would take over a gigabyte): the vector engine's result.
    std::mt19937 rng(5);
    const std::string ref = randomSeq(rng, 12000), alt = mutate(rng, ref, 40);
    auto orig = engine("orig"), nar = engine("neon-ar");
    for (int s : {OVERHANG_GLOBAL, OVERHANG_CLIP}) {
        const Out got = run(*orig, ref, alt, s, defaultParameters, 200);
        EXPECT_EQ(got, run(*nar, ref, alt, s, defaultParameters, 200)) << s;
        EXPECT_NE(got.offset, -1);
    }
}

TEST(SmithWaterman, AlignerFrontEnd) {
    SWPairwiseAlignment sw(OVERHANG_CLIP);
    ASSERT_NE(sw.engine(), nullptr);
    EXPECT_EQ(sw.engine(), SWEngine::create());  // one engine per thread
    if (!getenv("swimpl")) {  // the default: the vector engine where the processor has it
        EXPECT_STREQ(sw.engine()->name(), SWEngine::vectorSupported() ? "neon-ar" : "base-ar");
    }
    SWEngine* other = nullptr;
    std::thread t([&] { other = SWPairwiseAlignment(OVERHANG_CLIP).engine(); });
    t.join();
    EXPECT_NE(other, sw.engine());
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    sw.align(r, "ACGTACGTAC", 10, "ACGTACGTACTTTTT", 15, defaultParameters);
    EXPECT_EQ(c.toString(), "10M5S");
    // band is ignored for strategies other than the two global ones
    Cigar c2;
    SWPairwiseAlignmentResult r2(&c2);
    sw.align(r2, "ACGTACGTAC", 10, "ACGTACGTACTTTTT", 15, 2, defaultParameters);
    EXPECT_EQ(c2.toString(), "10M5S");
    SWPairwiseAlignment g(OVERHANG_GLOBAL);
    Cigar c3;
    SWPairwiseAlignmentResult r3(&c3);
    g.align(r3, "ACGTACGTAA", 10, "ACGTAC", 6, 3, defaultParameters);
    EXPECT_EQ(r3.alignment_offset, -1);
    EXPECT_TRUE(c3.empty());
}

TEST(SmithWaterman, ReadFoundInTheReferenceAlignsAsTheMatrixDoes) {
    // The front end places a read found once, base for base, without the
    // matrix; repeats, N, lower case (a lower-case copy of the read, which
    // the RA engines match), a weight matrix and free gaps go to the engine.
    // With each engine as the thread's engine, the front end must give that
    // engine's full alignment.
    std::mt19937 rng(2024);
    // An A-G pair scores as a match: the exact placement need not be best.
    static const int32_t kMatrix[25] = {10, -5, 10, -5, 0, -5, 10, -5, -5, 0, 10, -5, 10,
                                        -5, 0,  -5, -5, -5, 10, 0, 0,  0,  0,  0,  0};
    int unique = 0;
    for (int iter = 0; iter < 600; ++iter) {
        std::string ref = randomSeq(rng, 20 + int(rng() % 200), iter % 5 == 0);
        if (iter % 4 == 1) ref += ref.substr(0, 10 + rng() % 10);  // a repeat
        if (iter % 7 == 3) ref[rng() % ref.size()] = 'c';
        const size_t len = 1 + rng() % std::min<size_t>(ref.size(), 120);
        const size_t at = rng() % (ref.size() - len + 1);
        std::string alt = ref.substr(at, len);
        if (iter % 6 == 5) alt.back() = alt.back() == 'A' ? 'C' : 'A';
        if (iter % 13 == 6) {
            std::string lower = alt;
            for (char& c : lower) c = char(c | 0x20);
            ref += lower;
        }
        Parameters p = iter % 2 ? Parameters(10, -15, -30, -5) : defaultParameters;
        if (iter % 9 == 4) p = Parameters(1 + int(rng() % 30), -int(rng() % 30), -int(rng() % 2), 0);
        const bool matrix = iter % 11 == 7;
        if (matrix) {
            p = Parameters(0, 0, -8, -2);
            p.w_matrix = kMatrix;
            p.setAlphabet("ACGT");
        }
        unique += !matrix && alt.find_first_not_of("ACGT") == std::string::npos && ref.find(alt) == ref.rfind(alt);
        for (const char* name : kEngines) {
            if (matrix && std::string(name) == "orig") continue;  // orientation-bound with a matrix
            Out front;
            setenv("swimpl", name, 1);
            std::thread t([&] {  // a new thread makes its engine from the setting
                Cigar c;
                SWPairwiseAlignmentResult r(&c);
                SWPairwiseAlignment(OVERHANG_CLIP).align(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), p);
                front = swtest::toRes(r);
            });
            t.join();
            unsetenv("swimpl");
            ASSERT_EQ(front, run(*engine(name), ref, alt, OVERHANG_CLIP, p)) << name << " " << ref << " " << alt;
        }
    }
    EXPECT_GT(unique, 200);
}

TEST(SmithWaterman, UnknownEngineIsAnError) {
    EXPECT_THROW(SWEngine::make("fast"), InvalidArgument);
    try {
        SWEngine::make("fast");
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("fast"), std::string::npos);
    }
}

TEST(SmithWaterman, ScoresOutOfThirtyTwoBitRangeAreRefused) {
    // Two sequences of two million bases: paths could pass the unreachable
    // mark, so the aligner refuses before allocating anything.
    std::string big(2000000, 'A');
    for (const char* name : kEngines) {
        auto e = engine(name);
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        EXPECT_THROW(e->alignFull(r, big.data(), int(big.size()), big.data(), int(big.size()),
                                  defaultParameters, OVERHANG_LOCAL),
                     RuntimeError)
            << name;
    }
}

TEST(SmithWaterman, ByteMatrixPastTwoGigabytes) {
    // 46400 x 46400 backtrack bytes is more than 2^31: offsets must not
    // wrap. The vector engine keeps it to a few seconds.
    std::mt19937 rng(1);
    std::string ref = randomSeq(rng, 46400);
    std::string alt = ref;
    alt[30000] = alt[30000] == 'A' ? 'C' : 'A';
    auto e = engine("neon-ar");
    Out o = run(*e, ref, alt, OVERHANG_GLOBAL);
    EXPECT_EQ(o.cigar, "46400M");
    EXPECT_EQ(o.score, 46399 * 200 - 150);
}
