// Prefix and alternate-path aligners.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/assembler/sw/SWEngine.h"
#include "algo/assembler/sw/SmithWaterman.h"

using namespace SMITHWATERMAN;

namespace {

// Puts nPadding on both ends, so the 8-base core of the first test becomes 28 characters: 10 + 8 +
// 10.
std::string pad(const std::string& s) { return std::string(nPadding) + s + nPadding; }

// Holds the CIGAR as text because the result object only points at a Cigar that is local to each
// helper and gone once the helper returns.
struct R {
    std::string cigar;
    int score, offset;
    int flags2, flags3;
};

// Here the strategy travels inside the settings, fixed at construction, while the other two
// helpers pass it to the align call itself. Only entry 0 of alterPath is ever set.
R prefix(const std::string& ref, const std::string& alt, int strategy, bool fallback = false,
         bool alterPath = false) {
    SWPairwiseAlignmentPrefix::Settings st;
    st.strategy = strategy;
    st.fallback = fallback;
    st.alterPath[0] = alterPath;
    SWPairwiseAlignmentPrefix p(st);
    Cigar c;
    // The result writes through this pointer, so the Cigar is declared first and outlives it.
    SWPairwiseAlignmentResult r(&c);
    p.align(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), defaultParameters);
    return {c.toString(), r.score, r.alignment_offset, r.flags[2], r.flags[3]};
}

// Full-matrix alignment that the other aligners are compared with. A new engine per call keeps one
// alignment from influencing the next.
R plain(const std::string& ref, const std::string& alt, int strategy) {
    SWEngineOrig e;
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    e.alignFull(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), defaultParameters,
                strategy);
    return {c.toString(), r.score, r.alignment_offset, r.flags[2], r.flags[3]};
}

R alterPath(const std::string& ref, const std::string& alt, OVERHANG_STRATEGY strategy) {
    SWPairwiseAlignmentWithAlterPath ap;
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    ap.align(strategy, r, ref.data(), int(ref.size()), alt.data(), int(alt.size()),
             defaultParameters);
    return {c.toString(), r.score, r.alignment_offset, r.flags[2], r.flags[3]};
}

}  // namespace

TEST(PrefixAligner, IdenticalPaddedSequences) {
    R r = prefix(pad("ACGTTGCA"), pad("ACGTTGCA"), OVERHANG_GLOBAL);
    EXPECT_EQ(r.cigar, "28M");
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(r.flags3, 0);
}

TEST(PrefixAligner, ExtraBasesAtTheEnd) {
    // M then I; shiftable when the inserted bases repeat the base before them.
    R a = prefix("NNNNNNNNNNACGT", "NNNNNNNNNNACGTT", OVERHANG_GLOBAL);
    EXPECT_EQ(a.cigar, "14M1I");
    // The extra T follows a T, so the insertion could sit one base earlier at the same score, and
    // the flag is raised. In the second pair the extra C follows a T and has one possible place.
    EXPECT_EQ(a.flags3, 1);
    R b = prefix("NNNNNNNNNNACGT", "NNNNNNNNNNACGTC", OVERHANG_GLOBAL);
    EXPECT_EQ(b.cigar, "14M1I");
    EXPECT_EQ(b.flags3, 0);
}

TEST(PrefixAligner, SingleSubstitutionInTheMiddle) {
    std::string ref = pad("ACGTACGTTTGACCA"), alt = pad("ACGTACGATTGACCA");
    R r = prefix(ref, alt, OVERHANG_GLOBAL);
    EXPECT_EQ(r.cigar, "35M");
    // middle "T"/"A" scores one mismatch; every other base matches
    EXPECT_EQ(r.score, 34 * 200 - 150);
    // The padding counts too: 20 padding characters and 14 core bases match, giving 6800 - 150 =
    // 6650 from both aligners.
    EXPECT_EQ(r.score, plain(ref, alt, OVERHANG_GLOBAL).score);
    EXPECT_EQ(r.offset, 0);
}

TEST(PrefixAligner, MiddleIndelMatchesPlainAlignment) {
    std::mt19937 rng(11);
    for (int iter = 0; iter < 100; ++iter) {
        std::string core(size_t(20 + rng() % 30), 'A');
        for (auto& c : core) c = "ACGT"[rng() % 4];
        std::string alt = core;
        // The core has at least 20 bases and the edit starts at index 3 up to size - 4. Even a
        // 3-base deletion at the last position leaves the final base, so the edit never touches
        // either padding.
        size_t at = 3 + rng() % (core.size() - 6);
        if (rng() % 2)
            alt.erase(at, 1 + rng() % 3);
        else
            alt.insert(at, std::string(1 + rng() % 3, "ACGT"[rng() % 4]));
        R p = prefix(pad(core), pad(alt), OVERHANG_GLOBAL, true);
        R q = plain(pad(core), pad(alt), OVERHANG_GLOBAL);
        EXPECT_EQ(p.score, q.score) << core << " " << alt;
        // fallback: an ambiguous shortcut is replaced by the plain alignment
        EXPECT_EQ(p.flags3, 0) << p.cigar;
        EXPECT_EQ(p.flags2, 0) << p.cigar;
    }
}

TEST(PrefixAligner, FallbackOnShiftableIndelGivesPlainAlignment) {
    // An inserted A after a run of As can sit anywhere in the run.
    std::string ref = pad("CGTAAAACGT"), alt = pad("CGTAAAAACGT");
    R noFallback = prefix(ref, alt, OVERHANG_GLOBAL, false);
    R withFallback = prefix(ref, alt, OVERHANG_GLOBAL, true);
    R want = plain(ref, alt, OVERHANG_GLOBAL);
    EXPECT_EQ(withFallback.cigar, want.cigar);
    EXPECT_EQ(withFallback.score, want.score);
    EXPECT_EQ(withFallback.flags3, 0);
    // Without fallback only the score is compared, since the inserted A may be placed elsewhere in
    // the run at no cost.
    EXPECT_EQ(noFallback.score, want.score);
}

TEST(PrefixAligner, UnpaddedNonGlobalStrategyIsPlain) {
    R p = prefix("ACGTACGTAC", "ACGTACGTACTTTTT", OVERHANG_CLIP);
    // The first 10 bases use up the whole reference; the five trailing Ts overhang it and are
    // soft-clipped rather than reported as an insertion.
    EXPECT_EQ(p.cigar, "10M5S");
}

TEST(AlterPathAligner, AgreesWithFullMatrixEngine) {
    std::mt19937 rng(17);
    const OVERHANG_STRATEGY strategies[] = {OVERHANG_CLIP, OVERHANG_GLOBAL, OVERHANG_ALT_GLOBAL,
                                            OVERHANG_MATCH, OVERHANG_LOCAL};
    for (int iter = 0; iter < 200; ++iter) {
        std::string ref(size_t(1 + rng() % 30), 'A');
        for (auto& c : ref) c = "ACGT"[rng() % 4];
        std::string alt = ref;
        // The drawn base may equal the old one, so identical pairs are covered as well.
        if (!alt.empty()) alt[rng() % alt.size()] = "ACGT"[rng() % 4];
        // The index stays below the length, so GG can land before the first base but is never
        // appended after the last.
        if (rng() % 2) alt.insert(rng() % alt.size(), "GG");
        for (auto s : strategies) {
            if (s == OVERHANG_MATCH) continue;  // Orig merges the trailing overhang
            R a = alterPath(ref, alt, s), o = plain(ref, alt, s);
            EXPECT_EQ(a.cigar, o.cigar) << ref << " " << alt << " " << s;
            EXPECT_EQ(a.score, o.score);
            EXPECT_EQ(a.offset, o.offset);
        }
    }
}

TEST(AlterPathAligner, FlagsEquallyScoringAlternatives) {
    // Unique best path: no flag.
    EXPECT_EQ(alterPath("ACGTTGCA", "ACGTTGCA", OVERHANG_GLOBAL).flags2, 0);
    // Deleting either base of "AA": two equal alignments.
    R r = alterPath("CCAAGG", "CCAGG", OVERHANG_GLOBAL);
    // The expected CIGAR also pins the tie-break: the first A of the pair is deleted, the leftmost
    // of the two placements.
    EXPECT_EQ(r.cigar, "2M1D3M");
    EXPECT_EQ(r.flags2, 1);
}

TEST(AlterPathAligner, LongGapsDecodeExactly) {
    // Deletions and insertions of 1000 bases and more: a move encoding that
    // reserved values from 1000 up would misread these gaps.
    std::mt19937 rng(23);
    std::string left(300, 'A'), mid(1500, 'A'), right(300, 'A');
    for (auto* s : {&left, &mid, &right})
        for (auto& c : *s) c = "ACGT"[rng() % 4];
    for (int gap : {999, 1000, 1001, 1500}) {
        std::string ref = left + mid.substr(0, size_t(gap)) + right;
        std::string alt = left + right;
        R d = alterPath(ref, alt, OVERHANG_GLOBAL);
        EXPECT_EQ(d.cigar, "300M" + std::to_string(gap) + "D300M") << gap;
        // 600 matched bases earn 120000; the first gap base costs 260 and each further one 11. For
        // a gap of 1000 that is 120000 - 260 - 10989 = 108751.
        EXPECT_EQ(d.score, 600 * 200 - 260 - (gap - 1) * 11);
        // Swapping the sequences turns the deletion into an insertion of the same length, so the
        // score must not change.
        R i = alterPath(alt, ref, OVERHANG_GLOBAL);
        EXPECT_EQ(i.cigar, "300M" + std::to_string(gap) + "I300M") << gap;
        EXPECT_EQ(i.score, d.score);
    }
}
