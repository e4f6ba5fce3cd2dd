// One somatic region piece between assembly and genotyping: the assembler
// choice, Pardune2's depth model, given alleles spliced into haplotypes,
// candidate variants, the scoring filters and chunks, the realignment
// target and placement, and the haplotype BAM records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <unistd.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../../support/TestUtil.h"
#include "algo/algo/AlgoContext.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/onco/hapsomatic/HapSomaticRegion.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/RegionScoring.h"
#include "algo/vcall/genotype/RealignedRead.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"
#include "../../../support/HapTestReads.h"
#include "../../../support/SplitMix64.h"

namespace {

// Set to a negative sign with copysign, this value marks a row of likelihoods that was not scored.
// A NaN compares false with everything, so code that reads such a row has to test for it before it
// looks for a best column.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The given alleles of a map, with their bases kept alive.
struct Given {
    // The strings sit in their own allocations because the alleles are built from pointers to
    // their characters. A short string keeps its characters inside the string object, so a plain
    // vector of strings would move them when it grows and leave the earlier alleles dangling.
    std::vector<std::unique_ptr<std::string>> text;
    RegionVarMap vars;
    // Positions are zero-based contig positions, not offsets into a haplotype. Both strings are
    // copied, so the caller may pass temporaries; the reference r stays valid across the second
    // emplace_back because that call moves pointers, not strings. Several alleles at one position
    // keep their order of insertion.
    void add(uint32_t pos, const std::string& ref, const std::string& alt) {
        text.emplace_back(new std::string(ref));
        const std::string& r = *text.back();
        text.emplace_back(new std::string(alt));
        const std::string& a = *text.back();
        RegionVariant v;
        v.ref = PHMMAllele(r.data(), int32_t(r.size()));
        v.alt = PHMMAllele(a.data(), int32_t(a.size()));
        vars[pos].push_back(v);
    }
};

// Turns the haplotypes from index before onwards into "bases CIGAR" strings, in the order of the
// set. The tests compare this list as a whole, so a missing, additional or reordered haplotype
// fails as well as a wrong splice. An empty list means that nothing was added.
std::vector<std::string> newHaplotypes(const AssemblyResultSet& set, size_t before) {
    std::vector<std::string> out;
    for (size_t i = before; i < set.haplotypes().size(); ++i) {
        const Haplotype& h = *set.haplotypes()[i];
        out.push_back(std::string(h.bases, h.length) + " " + h.cigar.toString());
    }
    return out;
}

}  // namespace

// The cases read the mode as a low part from 0 to 4 plus 8 for multiKmer and 16, which is accepted
// only with the pardune flag. Modes 1 and 4 pick the feature graph once the depth reaches the
// resample depth. For example 25 is 16 + 8 + 1: at depth 100 with the flag it gives the feature
// graph with multiKmer, while 17 without the flag gives no assembler at all. The low parts 5, 6
// and 7 choose nothing either.
TEST(HapSomaticAssembly, AssemblerChoiceByModeAndDepth) {
    const struct {
        int mode;
        int depth;
        bool pardune;
        bool kmer, fg, multi, fallback;
    } cases[] = {
        {0, 5, false, true, false, false, false},
        {1, 99, false, true, false, false, false},
        {1, 100, false, false, true, false, false},  // depth equal to resample_depth
        {2, 5, false, false, true, false, false},
        {3, 5, false, true, true, false, false},
        {4, 5, false, true, false, false, true},
        {4, 100, false, false, true, false, true},
        {12, 5, false, true, false, true, false},  // the fallback is for the plain 4 only
        {9, 5, false, true, false, true, false},
        {5, 5, false, false, false, false, false},
        {6, 5, false, false, false, false, false},
        {7, 500, false, false, false, false, false},
        {17, 5, false, false, false, false, false},  // Trevasin2 has no bit 16
        {17, 5, true, true, false, false, false},
        {25, 100, true, false, true, true, false},
        {20, 5, true, true, false, false, false},
    };
    for (const auto& c : cases) {
        const AssemblerChoice got = somaticAssemblerChoice(c.mode, 100, c.depth, c.pardune);
        // Labels a failing row, for example "17/5P" for mode 17 at depth 5 with the pardune flag
        // and "17/5T" without it; these two rows differ in nothing else.
        const std::string what = std::to_string(c.mode) + "/" + std::to_string(c.depth) + (c.pardune ? "P" : "T");
        EXPECT_EQ(got.kmer, c.kmer) << what;
        EXPECT_EQ(got.featureGraph, c.fg) << what;
        EXPECT_EQ(got.multiKmer, c.multi) << what;
        EXPECT_EQ(got.featureGraphFallback, c.fallback) << what;
    }
}

// Checks the two depth helpers against numbers worked out by hand. Both return false when the
// reads are no longer than the 25 passed in, or when there are no reads to average over.
TEST(HapSomaticAssembly, ParduneDepthModel) {
    std::vector<ReadClip> clips;
    const std::string b = randomBases(1, 100);
    std::vector<std::unique_ptr<TestRead>> reads;
    for (int i = 0; i < 4; ++i) {
        reads.emplace_back(new TestRead(b, Locus(i)));
        clips.push_back(reads.back()->clip());
    }
    int target = -1;
    ASSERT_TRUE(pardunePruneTarget(30, clips, 25, target));
    // 5333 equals 4000 x 100 / 75 cut to an integer, where 100 is the length of the reads and 75
    // is what remains of it after taking off 25.
    EXPECT_EQ(target, 5333);
    // Integer division gives 6000 / 5333 = 1, so a depth slightly above the target already leads
    // to a factor of 2.
    EXPECT_EQ(6000 / target + 1, 2);
    // Quality above 127 wraps like the table.
    ASSERT_TRUE(pardunePruneTarget(30 + 128, clips, 25, target));
    EXPECT_EQ(target, 5333);
    // Nothing to average: the target stays unset.
    target = -1;
    EXPECT_FALSE(pardunePruneTarget(30, {}, 25, target));
    // A value equal to the read length leaves 100 - 100 = 0, and 120 would leave a negative
    // number. Both are refused like the empty list, and the -1 set above shows that a refused call
    // does not write to target.
    EXPECT_FALSE(pardunePruneTarget(30, clips, 100, target));
    EXPECT_FALSE(pardunePruneTarget(30, clips, 120, target));
    EXPECT_EQ(target, -1);

    int factor = -1;
    // Ls = 100, lambda = 10000 x 0.001 = 10: 75 x (10 + 3 sqrt 10) / 100.
    ASSERT_TRUE(pardunePruneFactor(30, 1000, 10, 25, 10000, factor));
    // 1000 bases over 10 reads give the length 100, and quality 30 is an error rate of 0.001. 10 +
    // 3 x 3.162 is 19.49, three quarters of that is 14.6, and the cast cuts it to 14.
    EXPECT_EQ(factor, int(75 * (10 + 3 * std::sqrt(10.0)) / 100));
    // No reads means no mean length. In the next call 200 bases over 10 reads give a mean of 20,
    // which is shorter than 25.
    EXPECT_FALSE(pardunePruneFactor(30, 0, 0, 25, 10000, factor));
    EXPECT_FALSE(pardunePruneFactor(30, 200, 10, 25, 10000, factor));
}

// Each case puts one given allele into a set that holds the reference and one other haplotype. The
// allele goes into copies that are appended to the set, so the test compares what lies past the
// old size. An allele that one of the haplotypes already carries adds nothing, not even a copy of
// the reference with it.
TEST(HapSomaticAssembly, GivenAllelesIntoHaplotypes) {
    const std::string R = randomBases(7, 60);
    auto refHap = [&] { return hap(R, 100, 160, "60M", true); };
    // A haplotype with a 2-base deletion after ref offset 20 (anchor at 120).
    const std::string del = R.substr(0, 21) + R.substr(23);
    // A haplotype with a 2-base insertion after ref offset 10 (anchor at 110).
    const std::string ins = R.substr(0, 11) + "TT" + R.substr(11);
    // A haplotype with a SNV at 130.
    std::string snv = R;
    // Offset 30 is position 130, as the haplotypes start at 100. The choice between A and C
    // guarantees a base that differs from the reference whatever the random sequence holds.
    snv[30] = snv[30] == 'A' ? 'C' : 'A';
    const char other = R[40] == 'G' ? 'T' : 'G';

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, const char*>> haps;  // non-reference haplotypes
        // Position on the contig; the matching reference offset is pos - 100. The offset in the
        // haplotype also depends on the indels before it.
        uint32_t pos;
        std::string ref, alt;
        std::vector<std::string> expected;
    };
    const std::string snvAt40 = R.substr(0, 40) + other + R.substr(41);
    // The expected strings follow the shift that earlier indels cause. Position 140 is reference
    // offset 40, but offset 38 in the haplotype that lost two bases. The insertion after 130 goes
    // in at offset 31 of the reference and at 33 of the haplotype with two additional bases, whose
    // CIGAR becomes 11M2I20M2I29M. Copies of the reference come first because it was added first.
    const std::vector<Case> cases = {
        {"deletion already an event", {{del, "21M2D37M"}}, 120, R.substr(20, 3), R.substr(20, 1), {}},
        {"substitution into both", {{del, "21M2D37M"}}, 140, R.substr(40, 1), std::string(1, other),
         {snvAt40 + " 60M", del.substr(0, 38) + other + del.substr(39) + " 21M2D37M"}},
        // The deletion ends at 123: a substitution at 123 lands, a
        // deletion there does not.
        {"substitution after an event",
         {{del, "21M2D37M"}},
         123,
         R.substr(23, 1),
         std::string(1, R[23] == 'A' ? 'C' : 'A'),
         {R.substr(0, 23) + (R[23] == 'A' ? 'C' : 'A') + R.substr(24) + " 60M",
          del.substr(0, 21) + (R[23] == 'A' ? 'C' : 'A') + del.substr(22) + " 21M2D37M"}},
        {"deletion after an event", {{del, "21M2D37M"}}, 123, R.substr(23, 2), R.substr(23, 1),
         {R.substr(0, 24) + R.substr(25) + " 24M1D35M"}},
        // The given insertion sits two bases further into the haplotype
        // with the upstream 2-base insertion.
        {"insertion after an insertion",
         {{ins, "11M2I49M"}},
         130,
         R.substr(30, 1),
         R.substr(30, 1) + "GG",
         {R.substr(0, 31) + "GG" + R.substr(31) + " 31M2I29M",
          ins.substr(0, 33) + "GG" + ins.substr(33) + " 11M2I20M2I29M"}},
        {"snv already an event", {{snv, "60M"}}, 130, R.substr(30, 1), snv.substr(30, 1), {}},
    };
    for (const Case& c : cases) {
        AssemblyResultSet set;
        std::unique_ptr<Haplotype> ref = refHap();
        set.add(ref.get());
        // The temporary haplotype is destroyed at the end of this statement, so the test depends
        // on the set having its own copy of what it is given.
        for (const auto& h : c.haps) set.add(hap(h.first, 100, 160, h.second, false).get());
        // Taken after the setup and before the alleles go in, so it separates the sources from the
        // copies made of them.
        const size_t before = set.haplotypes().size();
        Given g;
        g.add(c.pos, c.ref, c.alt);
        // The same set supplies the haplotypes to splice into and receives the results.
        addGivenAllelesToHaplotypes(g.vars, ref.get(), set, 1, true);
        EXPECT_EQ(newHaplotypes(set, before), c.expected) << c.what;
    }
}

// Six haplotypes go in and five come out: the reference and the first four SNV haplotypes are
// copied with the allele, and the last one is passed over.
TEST(HapSomaticAssembly, OnlyTheFirstFiveHaplotypesTakeGivenAlleles) {
    const std::string R = randomBases(11, 60);
    AssemblyResultSet set;
    std::unique_ptr<Haplotype> ref = hap(R, 0, 60, "60M", true);
    set.add(ref.get());
    // Five more haplotypes, each with a SNV of its own before position 30.
    for (int i = 0; i < 5; ++i) {
        std::string s = R;
        // The SNVs fall at offsets 3, 7, 11, 15 and 19. They differ per haplotype, so no two
        // haplotypes are equal, and they lie well before the given allele at 50.
        s[size_t(3 + 4 * i)] = s[size_t(3 + 4 * i)] == 'A' ? 'C' : 'A';
        set.add(hap(s, 0, 60, "60M", false).get());
    }
    // Fails here if the set merged any of the inputs; the index 5 used below needs all six to be
    // present.
    ASSERT_EQ(set.haplotypes().size(), 6u);
    const std::vector<std::string> sixth(1, std::string(set.haplotypes()[5]->bases, 60));
    Given g;
    const char alt = R[50] == 'T' ? 'G' : 'T';
    g.add(50, R.substr(50, 1), std::string(1, alt));
    addGivenAllelesToHaplotypes(g.vars, ref.get(), set, 1, true);
    ASSERT_EQ(set.haplotypes().size(), 11u);
    for (size_t i = 6; i < 11; ++i) {
        const Haplotype& h = *set.haplotypes()[i];
        EXPECT_EQ(h.bases[50], alt);
        std::string back(h.bases, h.length);
        // Taking the given base back out restores the source haplotype, which can then be compared
        // with the sixth one.
        back[50] = R[50];
        EXPECT_NE(back, sixth[0]) << i;  // none comes from the sixth haplotype
        // This also covers the copy made from the reference: once it carries an alternate allele
        // it must not count as the reference.
        EXPECT_FALSE(h.isRef);
        EXPECT_EQ(h.score, 0);
    }
}

// Checks the map of events found by comparing a haplotype with the reference. The full alleles sit
// at the first position of an event, and the further reference positions it covers get a spanning
// entry with an empty alternate allele. The substitution on the reference base N yields no entry,
// which the comparison of the whole map proves.
TEST(HapSomaticCandidates, EventAndSpanningEntries) {
    std::string R = randomBases(3, 50);
    R[40] = 'N';
    std::unique_ptr<Haplotype> ref = hap(R, 0, 50, "50M", true);
    // A 3-base deletion after 10, a 2-base substitution at 20-21 and a SNV at 40 (on an N).
    std::string h = R.substr(0, 11) + R.substr(14);
    // The three deleted bases come before this site, so reference offset 20 is offset 17 in the
    // haplotype. The two neighbouring changes have to come out as one event of two bases.
    h[20 - 3] = h[20 - 3] == 'A' ? 'C' : 'A';
    h[21 - 3] = h[21 - 3] == 'A' ? 'C' : 'A';
    h[40 - 3] = 'C';
    std::unique_ptr<Haplotype> alt = hap(h, 0, 50, "11M3D36M", false);
    RegionVarMap vars;
    std::vector<PHMMAllele> alleles;
    buildSomaticVariants(*ref, {ref.get(), alt.get()}, 1, vars, alleles);
    // One allele per haplotype, in the order of the list. The alternate one has 50 - 3 = 47 bases.
    ASSERT_EQ(alleles.size(), 2u);
    EXPECT_EQ(alleles[0].tag, PHMMAllele::IS_REF);
    EXPECT_EQ(alleles[1].tag, 0);
    EXPECT_EQ(alleles[1].length, 47);
    std::map<uint32_t, std::string> seen;
    for (const auto& site : vars)
        for (const RegionVariant& v : site.second) {
            // The index of the haplotype in the list passed in. The reference at index 0
            // contributes no variants.
            EXPECT_EQ(v.index, 1);
            // An empty alternate allele is the spanning form, and it covers one reference base.
            if (v.alt.length == 0) {
                EXPECT_EQ(v.ref.length, 1);
                seen[site.first] += "span ";
            } else {
                seen[site.first] += std::string(v.ref.bases, size_t(v.ref.length)) + ">" +
                                    std::string(v.alt.bases, size_t(v.alt.length)) +
                                    (v.alt.tag == kSomaticIndelMark ? "*" : "") + " ";
            }
        }
    // The deletion is anchored on the base before it, so 10 holds four reference bases against one
    // and 11 to 13 are spanned. The star stands for the indel mark on the alternate allele; the
    // substitution at 20 has two equally long alleles and goes without it.
    const std::map<uint32_t, std::string> expected = {
        {10, R.substr(10, 4) + ">" + R.substr(10, 1) + "* "},
        {11, "span "},
        {12, "span "},
        {13, "span "},
        {20, R.substr(20, 2) + ">" + h.substr(17, 2) + " "},
        {21, "span "},
    };
    EXPECT_EQ(seen, expected);
}

// With a minimum of 10 bases, the 9-base clip is left out and the 10-base clip is kept. A refused
// clip gets no status bit and a negative NaN at the start of its row.
TEST(HapSomaticScoring, ShortClipsAreNotScored) {
    const std::string b = randomBases(5, 30);
    TestRead shortRead(b.substr(0, 9), 100), edge(b.substr(0, 10), 100), longRead(b, 100);
    const std::vector<ReadClip> clips{shortRead.clip(), edge.clip(), longRead.clip()};
    std::vector<int> status(3, 0);
    // One row per clip and one column per haplotype, so the row of clip k starts at 2 x k: lk[0]
    // belongs to the short clip and lk[2] to the 10-base one.
    std::vector<double> lk(6, 0.0);
    prefilterSomaticClips(clips, 10, 2, status, lk);
    EXPECT_TRUE(std::isnan(lk[0]) && std::signbit(lk[0]));
    EXPECT_EQ(status, (std::vector<int>{0, CLIP_PASS_BASE_FILTER, CLIP_PASS_BASE_FILTER}));
    EXPECT_FALSE(std::isnan(lk[2]));
    // A row marked as unscored has no best haplotype to derive a quality from, so the read keeps
    // its own 37.
    EXPECT_EQ(realignedMappingQuality(&lk[0], 2, 37), 37);
}

TEST(HapSomaticScoring, ChunksOfAThousandPairs) {
    // 3 haplotypes, chunk size 1000: 1000 clips in 334, 334, 332; 300 clips
    // in one call; 0 and negative sizes never split.
    EXPECT_TRUE(scoringSplits(1000, 1000, 3, true));
    // The chunk size counts pairs of clip and haplotype: 1000 / 3 is 333.3, rounded up to 334
    // rows.
    EXPECT_EQ(scoringChunkRows(1000, 1000, 3, true), 334u);
    // 300 clips against 3 haplotypes are 900 pairs, which is below one chunk of 1000.
    EXPECT_FALSE(scoringSplits(1000, 300, 3, true));
    EXPECT_FALSE(scoringSplits(0, 1000, 3, true));
    EXPECT_FALSE(scoringSplits(-5, 1000, 3, true));
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    std::mutex m;
    std::vector<std::pair<unsigned, unsigned>> ranges;
    // The chunks may run on different threads, so the list is filled under the lock and in no
    // fixed order. It is sorted before the comparison for that reason.
    runRowChunks(&pool, 1000, 334, [&](unsigned b, unsigned e) {
        std::lock_guard<std::mutex> lock(m);
        ranges.emplace_back(b, e);
    });
    // The workers are stopped before the ranges are read without the lock.
    pool.stopPool();
    std::sort(ranges.begin(), ranges.end());
    // The ranges are half open and meet without gaps. The last one would end at 3 x 334 = 1002 and
    // is cut to the 1000 rows there are.
    const std::vector<std::pair<unsigned, unsigned>> expected{{0, 334}, {334, 668}, {668, 1000}};
    EXPECT_EQ(ranges, expected);
}

// For the lengths used here, the allowance is 4 units per tolerated error, and the errors are the
// smaller of maxError and one per 50 bases. With 150 bases that is 3, so a maxError of 5 allows
// -12, but a maxError of 2 allows -8. A likelihood equal to the limit passes.
TEST(HapSomaticScoring, LikelihoodAllowance) {
    const std::string b = randomBases(9, 150);
    TestRead r100(b.substr(0, 100), 0), r50(b.substr(0, 50), 0), r150(b, 0);
    const struct {
        const TestRead* read;
        double maxError;
        double value;
        bool pass;
    } cases[] = {
        {&r100, 2.0, -8.0, true},   {&r100, 2.0, -8.01, false}, {&r100, 1.0, -4.0, true},
        {&r100, 1.0, -4.5, false},  {&r50, 2.0, -4.0, true},    {&r50, 2.0, -4.1, false},
        {&r150, 2.0, -8.0, true},   {&r150, 5.0, -12.0, true},  {&r150, 5.0, -12.5, false},
    };
    for (const auto& c : cases) {
        const std::vector<ReadClip> clips{c.read->clip(), c.read->clip()};
        // The best column of the row counts, not the first, hence the poor -30 in front. The
        // second clip holds a 0.0 that would pass on its value alone, but its status lacks the
        // base filter bit.
        std::vector<double> lk{-30.0, c.value, kNaN, 0.0};
        std::vector<int> status{CLIP_PASS_BASE_FILTER, 0};
        markLikelihoodPass(clips, lk, 2, c.maxError, status);
        // The new bit is added to the one already there.
        EXPECT_EQ(status[0], CLIP_PASS_BASE_FILTER | (c.pass ? CLIP_PASS_LIKELIHOOD_FILTER : 0))
            << c.read->read.len << " " << c.maxError << " " << c.value;
        EXPECT_EQ(status[1], 0);
    }
}

// Likelihoods that lie close together are decided by preference, and by the likelihood again if
// the preferences are equal. A distance of 0.15 from the best still gives way to the reference,
// while 0.3 does not.
TEST(HapSomaticRealign, TargetByLikelihoodThenPreference) {
    const std::string R = randomBases(13, 30);
    std::unique_ptr<Haplotype> ref = hap(R, 0, 30, "30M", true);
    std::unique_ptr<Haplotype> one = hap(R, 0, 30, "30M", false);
    std::unique_ptr<Haplotype> three = hap(R, 0, 30, "10M2I18M", false);
    const int pRef = realignPreference(*ref), pOne = realignPreference(*one), pThree = realignPreference(*three);
    // The reference gets 1; the others get 1 less the number of CIGAR elements, so 30M gives 0 and
    // 10M2I18M gives -2.
    EXPECT_EQ(pRef, 1);
    EXPECT_EQ(pOne, 0);
    EXPECT_EQ(pThree, -2);
    const struct {
        std::vector<double> row;
        std::vector<int> pref;
        int expected;
    } cases[] = {
        {{-1.1, -1.0}, {pRef, pThree}, 0},           // the reference within 0.1
        {{-1.0, -1.1}, {pThree, pRef}, 1},
        {{-1.0, -1.1}, {pThree, pOne}, 1},           // fewer CIGAR elements
        {{-1.1, -1.0}, {pThree, pOne}, 1},
        {{-1.1, -1.0}, {pOne, pOne}, 1},             // equal preference: the higher likelihood
        {{-1.3, -1.0}, {pRef, pThree}, 1},           // 0.3 apart: the likelihood
        {{-1.0, -1.3}, {pThree, pRef}, 0},
        {{-1.0, -1.00005}, {pThree, pRef}, 1},       // tied within 0.0001
        {{-2.0}, {pThree}, 0},
        {{-1.0, -5.0, -1.15, -1.1}, {pThree, pOne, pOne, pRef}, 3},
        {{-1.0, -5.0, -1.15, -1.25}, {pThree, pOne, pRef, pRef}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(realignTarget(c.row.data(), c.row.size(), c.pref), c.expected)
            << c.row[0] << " " << (c.row.size() > 1 ? c.row[1] : 0);
    }
}

// The reads are placed by way of the haplotype they fit best: the alignment of read to haplotype
// is combined with the haplotype's own CIGAR, which gives a position and a CIGAR on the reference.
TEST(HapSomaticRealign, ReadsPlacedThroughTheirHaplotype) {
    const std::string R = randomBases(17, 80);
    std::unique_ptr<Haplotype> ref = hap(R, 1000, 1080, "80M", true);
    // A 3-base deletion after ref offset 40: haplotype bases 0-40 then 44-79.
    // No repeat around the deletion, so left-aligning leaves it in place.
    ASSERT_NE(R[40], R[43]);
    const std::string delHap = R.substr(0, 41) + R.substr(44);
    std::unique_ptr<Haplotype> del = hap(delHap, 1000, 1080, "41M3D36M", false);
    const std::vector<const Haplotype*> haps{ref.get(), del.get()};
    // Reads: across the deletion; starting right after it (a leading
    // deletion once chained); clipped at both ends; too short to score.
    TestRead across(delHap.substr(20, 40), 1020, "across"), after(delHap.substr(41, 30), 1041, "after"),
        clipped("GG" + delHap.substr(30, 30) + "TTT", 1030, "clipped");
    std::vector<ReadClip> clips{across.clip(), after.clip(), clipped.clip()};
    // The clip covers bases 2 to 31 of the 35 in the read. The GG and TTT outside it return as
    // hard clips of 2 and 3.
    clips[2].soff = 2;
    clips[2].eoff = 32;
    // Every row favours column 1, the haplotype with the deletion.
    const std::vector<double> lk{-9.0, -1.0, -9.0, -1.0, -9.0, -1.0};
    // The call replaces the read pointers in place, so it gets a copy and the originals stay
    // available for the comparison.
    std::vector<ReadClip> realigned(clips);
    realignSomaticClips(*ref, haps, lk, 16, realigned);
    struct Want {
        Locus pos;
        const char* cigar;
    };
    // The first read starts at haplotype offset 20 and has 21 bases up to offset 40, then the
    // deletion, then 19 more. The second starts at haplotype offset 41, which is reference offset
    // 44; the deletion in front of it is dropped and the position moves from 1041 to 1044. The
    // third has 11 bases before the deletion, starting at offset 30.
    const Want want[] = {{1020, "21M3D19M"}, {1044, "30M"}, {1030, "2H11M3D19M3H"}};
    for (size_t k = 0; k < clips.size(); ++k) {
        // Must stop the test on failure: the cast below holds only for a read that was replaced.
        ASSERT_NE(realigned[k].read, clips[k].read) << k;
        const RealignedRead& rr = *static_cast<const RealignedRead*>(realigned[k].read);
        EXPECT_EQ(rr.pos, want[k].pos) << k;
        EXPECT_EQ(rr.getCigarString(), want[k].cigar) << k;
        EXPECT_EQ(rr.haplotypeIndex, 1) << k;
        // The replacement belongs to the caller, and rr refers to it, so it goes last.
        delete realigned[k].read;
    }
    // An unscored row keeps its read.
    const double unscored = std::copysign(kNaN, -1.0);
    // The 0.0 in the second column would win if the sign of the leading NaN were not looked at
    // first.
    const std::vector<double> none{unscored, 0.0, unscored, 0.0, unscored, 0.0};
    std::vector<ReadClip> kept(clips);
    realignSomaticClips(*ref, haps, none, 0, kept);
    for (size_t k = 0; k < clips.size(); ++k) EXPECT_EQ(kept[k].read, clips[k].read);
}

namespace {

// An output header over one contig, from a header-only input BAM.
struct BamFixture {
    // The order of the members matters: the output header is built from the read header, which is
    // built from the open input in this directory. Destruction runs backwards, so the directory
    // goes after everything that uses it.
    testutil::TempDir dir;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadFileHeader> header;
    std::unique_ptr<OutputHeader> out;
    AlgoContext context;
    explicit BamFixture(const char* name) : dir(name) {
        const std::string hdr = dir.file("hdr.bam");
        // The file has to exist before it is opened below. This needs samtools on the path.
        testutil::runOutput("printf '@HD\\tVN:1.5\\tSO:coordinate\\n@SQ\\tSN:chr1\\tLN:100000\\n@RG\\tID:g1\\tSM:s1\\n' | "
            "samtools view -b -o " + hdr + " -");
        input = openBamFile(hdr.c_str(), nullptr, 0);
        std::vector<BAMHandle*> in{input.get()};
        header.reset(new ReadFileHeader(in, nullptr, 1));
        out.reset(new OutputHeader(header.get()));
    }
};

}  // namespace

// Follows the records of a piece from a writer of its own, through a part file, into the main BAM,
// and then reads the text back. Offset 0 of R is position 900, which puts the haplotypes at 950
// and the reads at 1000, 1005 and 1020.
TEST(HapSomaticBam, RegionRecordsAndTheirTags) {
    BamFixture fx("somatic_hapbam");
    testutil::TempDir& dir = fx.dir;
    HapBamWriter main(&fx.context, *fx.out, {});
    const std::string out = dir.file("out.bam");
    main.open(out.c_str());
    HapBamWriter writer(main);
    const std::string part = dir.file("part.bam");
    writer.open(part.c_str());

    const std::string R = randomBases(19, 200);
    std::unique_ptr<Haplotype> ref = hap(R.substr(50, 100), 950, 1050, "100M", true);
    std::string alt = R.substr(50, 100);
    alt[60] = alt[60] == 'A' ? 'C' : 'A';
    std::unique_ptr<Haplotype> h1 = hap(alt, 950, 1050, "100M", false);
    const std::vector<const Haplotype*> haps{ref.get(), h1.get()};
    TestRead a(R.substr(100, 30), 1000, "a", 50), b(alt.substr(55, 30), 1005, "b", 50), c(R.substr(120, 30), 1020, "c", 50);
    std::vector<ReadClip> clips{a.clip(), b.clip(), c.clip()};
    // The second clip realigned to haplotype 1, 1.25 units above the first.
    std::vector<double> lk{std::copysign(kNaN, -1.0), 0.0, -2.5, -1.25, std::copysign(kNaN, -1.0), 0.0};
    std::vector<ReadClip> realigned(clips);
    realignSomaticClips(*ref, haps, lk, 0, realigned);
    ASSERT_NE(realigned[1].read, clips[1].read);

    // A record held below the bound of a piece starting at 50 stays held.
    {
        Read proto;
        proto.tid = 0;
        // A BAM CIGAR word holds the length above the low four bits and the operation in them, so
        // this is 10M.
        const std::vector<uint32_t> cigar{10u << 4};  // borrowed by the record
        HapRead early(R.c_str(), 10, 0, 10, cigar, proto);
        writer.add(early, "A0_10_H0");
    }
    addSomaticBamRecords(writer, 50, Interval("chr1", 1000, 1050), haps, clips, realigned, lk);
    // The early record, two haplotypes and three reads.
    EXPECT_EQ(writer.pendingCount(), 6u);
    // The bound lies above every position here, so all held records are written. The part file
    // must then be closed before merge reads it.
    writer.flush(INT32_MAX);
    writer.close();
    main.merge(part.c_str(), INT32_MAX);
    main.close();
    delete realigned[1].read;

    // Records of one position and name have no order of their own.
    const std::string text = testutil::runOutput("samtools view " + out + " | cut -f1,5,12- | LC_ALL=C sort");
    // H-1 and an unchanged quality of 50 show a read that was not realigned. The second read has
    // 10 x 1.25 = 12.5, rounded to 13, in place of its 50. The number after R is the index of the
    // clip in the piece.
    const std::string expected =
        "HAPLOTYPE\t60\tZH:Z:A0_10_H0\n"
        "HAPLOTYPE\t60\tZH:Z:A1000_1050_H0\n"
        "HAPLOTYPE\t60\tZH:Z:A1000_1050_H1\n"
        "a\t50\tZH:Z:A1000_1050_H-1\tZR:Z:A1000_1050_H-1_R0\n"
        "b\t13\tZH:Z:A1000_1050_H1\tZR:Z:A1000_1050_H1_R1\n"
        "c\t50\tZH:Z:A1000_1050_H-1\tZR:Z:A1000_1050_H-1_R2\n";
    EXPECT_EQ(text, expected);
}

// The bound is the start of the piece less 100 and not below zero. A record held at 0 lies below
// the bound 1 but not below the bound 0.
TEST(HapSomaticBam, FlushBoundOfThePiece) {
    BamFixture fx("somatic_hapbam_bound");
    testutil::TempDir& dir = fx.dir;
    HapBamWriter main(&fx.context, *fx.out, {});
    const std::string out = dir.file("out.bam");
    main.open(out.c_str());
    const std::string R = randomBases(23, 40);
    std::unique_ptr<Haplotype> ref = hap(R, 0, 40, "40M", true);
    TestRead r(R.substr(5, 20), 5, "r");
    const std::vector<ReadClip> clips{r.clip()};
    const std::vector<double> lk{-1.0};
    // Pieces starting at 50 and 100 flush nothing held at 0 (bound 0); one
    // at 101 (bound 1) writes it before adding its two records.
    for (const auto& c : std::vector<std::pair<Locus, size_t>>{{50, 3}, {100, 3}, {101, 2}}) {
        // Every pass gets a new writer, so the pending count starts from nothing.
        HapBamWriter writer(main);
        const std::string part = dir.file("p" + std::to_string(c.first) + ".bam");
        writer.open(part.c_str());
        Read proto;
        proto.tid = 0;
        const std::vector<uint32_t> cigar{10u << 4};  // borrowed by the record
        HapRead early(R.c_str(), 10, 0, 10, cigar, proto);
        writer.add(early, "A0_10_H0");
        // The same clips are passed as original and as realigned, so the read counts as not moved.
        addSomaticBamRecords(writer, c.first, Interval("chr1", 5, 25), {ref.get()}, clips, clips, lk);
        // The early record, one haplotype and one read make three; with the early record written,
        // two remain.
        EXPECT_EQ(writer.pendingCount(), c.second) << c.first;
        writer.close();
        unlink(part.c_str());
    }
    main.close();
}
