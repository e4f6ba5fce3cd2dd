/*
 * Exercises the pieces that turn per-shard phasing results into one consistent set: merging region
 * lists, separating or joining neighbouring haplotype blocks, reading genotypes and releasing
 * finished tracker columns. Blocks carry several extents, and joining depends on the reads that
 * both blocks know by the same name. The small builders make blocks with complementary haplotypes
 * and reads with one score per haplotype, so each test can state its outcome as plain positions.
 * Most functions under test change their arguments, so tests copy what they compare afterwards.
 */
#include "algo/phaser/PhaseBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/phaser/PhaserEvents.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"

using namespace PHASER;

namespace {

// String literals, so the names outlive every region built from them.
const char* kC = "c";
const char* kD = "d";

PhaseRegion region(const char* contig, uint32_t s, uint32_t e, uint8_t f) { return PhaseRegion{contig, s, e, f}; }

// Each region ends with a space, which the expected strings include. The flags print as a number,
// so combined bits show as a sum, such as 2 + 8 = 10.
std::string text(const PhaseRegions& q) {
    std::string out;
    for (const PhaseRegion& r : q)
        out += std::string(r.contig) + ":" + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" +
               std::to_string(r.flags) + " ";
    return out;
}

SNPEvent snp(int pos) {
    SNPEvent e;
    e.chr = "c";
    e.pos = pos;
    e.ref = 'A';
    e.alts = {'C'};
    return e;
}

// A two-haplotype block over the given variant positions.
PhaseBlock block(uint32_t s, uint32_t e, uint32_t rs, uint32_t re, std::vector<int> positions) {
    PhaseBlock b;
    b.chr = kC;
    b.s = s;
    b.e = e;
    b.rs = rs;
    b.re = re;
    // The extended range starts out equal to the read range; tests that need another one overwrite
    // it.
    b.ext_s = rs;
    b.ext_e = re;
    b.haps.resize(2);
    b.indel_haps.resize(2);
    for (size_t i = 0; i < positions.size(); ++i) {
        // Variants, tags and both haplotype rows are parallel arrays and must grow together.
        b.variants.push_back(snp(positions[i]));
        b.variant_tags.push_back(0);
        // Alleles alternate and the haplotypes complement each other, for instance 0 1 0 against 1
        // 0 1, so a swap of the two is visible.
        b.haps[0].push_back(int(i % 2));
        b.haps[1].push_back(int(1 - i % 2));
    }
    return b;
}

// Reads are keyed by name: adding the same name to two blocks makes it a read they share, and
// adding it twice to one block replaces the first.
void addRead(PhaseBlock& b, const std::string& name, int start, int end, double h0, double h1) {
    ReadPhase r;
    r.start = start;
    r.end = end;
    r.lik = {h0, h1};
    b.reads[name] = r;
}

}  // namespace

TEST(PhaseRegions, CombineAcrossShards) {
    struct Case {
        PhaseRegions r0, r1;
        std::string want;
    };
    // Where two regions overlap their flags are joined, unless one is purely phased. In the last
    // case 10-15 is covered by flags 8 and 2 and becomes 10, while the uncovered ends keep their
    // own flags.
    const std::vector<Case> cases = {
        // A purely phased region wins where both cover; coalesced after.
        {{region(kC, 10, 20, REGION_PHASED)}, {region(kC, 15, 30, REGION_LOWCOV)}, "c:10-20/1 c:20-30/2 "},
        {{region(kC, 10, 20, REGION_LOWCOV)}, {region(kC, 10, 20, REGION_POOR)}, "c:10-20/10 "},
        {{}, {region(kC, 1, 5, REGION_PHASED)}, "c:1-5/1 "},
        {{region(kC, 1, 5, REGION_PHASED)}, {}, "c:1-5/1 "},
        // Past everything queued: appended as it is.
        {{region(kC, 1, 5, REGION_PHASED)}, {region(kC, 9, 12, REGION_PHASED)}, "c:1-5/1 c:9-12/1 "},
        {{region(kC, 1, 5, REGION_PHASED)}, {region(kD, 0, 3, REGION_LOWCOV)}, "c:1-5/1 d:0-3/2 "},
        // Regions before the first overlap stay; the rest sweep together.
        {{region(kC, 1, 5, REGION_LOWCOV), region(kC, 10, 40, REGION_PHASED)},
         {region(kC, 20, 30, REGION_POOR), region(kC, 35, 50, REGION_LOWCOV)},
         "c:1-5/2 c:10-40/1 c:40-50/2 "},
        {{region(kC, 10, 20, REGION_POOR)}, {region(kC, 5, 15, REGION_LOWCOV)}, "c:5-10/2 c:10-15/10 c:15-20/8 "},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The call consumes both lists, so it works on copies: the result ends up in the first and
        // the second is emptied.
        PhaseRegions r0 = cases[i].r0, r1 = cases[i].r1;
        combinePhasedRegions(r0, r1);
        EXPECT_EQ(text(r0), cases[i].want) << "case " << i;
        EXPECT_TRUE(r1.empty());
    }
}

TEST(PhaseRegions, PushCoalesces) {
    PhaseRegions q;
    PhaseRegion a = region(kC, 10, 20, REGION_PHASED), inside = region(kC, 12, 18, REGION_LOWCOV),
                same = region(kC, 15, 30, REGION_PHASED), other = region(kC, 25, 40, REGION_LOWCOV),
                next = region(kD, 0, 5, REGION_LOWCOV);
    pushPhaseRegion(q, a);
    // A region inside the last one is dropped even though its flags differ. One with equal flags
    // extends the last, 10-20 and 15-30 giving 10-30.
    pushPhaseRegion(q, inside);
    EXPECT_EQ(text(q), "c:10-20/1 ");
    pushPhaseRegion(q, same);
    EXPECT_EQ(text(q), "c:10-30/1 ");
    pushPhaseRegion(q, other);
    // The overlapping region is cut in the caller's object as well, from 25 to 30, so the queue
    // stays free of overlaps.
    EXPECT_EQ(other.start, 30u);
    pushPhaseRegion(q, next);
    EXPECT_EQ(text(q), "c:10-30/1 c:30-40/2 d:0-5/2 ");
}

TEST(PhaseBlocks, FixExtIsIdempotentAndTrims) {
    PhaseBlock a = block(100, 200, 50, 260, {100, 150, 199}), b = block(240, 300, 150, 400, {240, 299});
    a.ext_e = 280;
    b.ext_s = 120;
    // An event of b before a's new end and one of a beyond it.
    a.variants.push_back(snp(250));
    a.variant_tags.push_back(0);
    a.haps[0].push_back(0);
    a.haps[1].push_back(1);
    fixPhaseBlockExt(a, b);
    // The extended ranges crossed, 280 against 120, and now meet at 240, where b starts.
    EXPECT_EQ(a.ext_e, 240u);
    EXPECT_EQ(b.ext_s, 240u);
    ASSERT_EQ(a.variants.size(), 3u);
    // The event at 250 must leave the haplotype rows along with the variant list, or the columns
    // would shift against each other.
    EXPECT_EQ(a.haps[1].size(), 3u);
    // Once the ranges meet, a second call has nothing left to trim.
    const PhaseBlock a1 = a, b1 = b;
    fixPhaseBlockExt(a, b);
    EXPECT_EQ(a.ext_e, a1.ext_e);
    EXPECT_EQ(b.ext_s, b1.ext_s);
    EXPECT_EQ(a.variants.size(), a1.variants.size());
    EXPECT_EQ(b.variants.size(), b1.variants.size());

    // Other contigs: untouched.
    PhaseBlock c = block(100, 200, 50, 260, {100}), d = block(10, 20, 0, 30, {10});
    d.chr = kD;
    fixPhaseBlockExt(c, d);
    EXPECT_EQ(c.ext_e, 260u);
    EXPECT_EQ(d.ext_s, 0u);
}

TEST(PhaseBlocks, JoinNeedsCallConfidence) {
    ensureLog10Tables(3);
    struct Case {
        double a0, a1, b0, b1;
        bool joined, flipped;
    };
    // keep - flip of 3.0 (log10) reaches call_conf 30, 2.9 does not; a read
    // favouring the swapped orientation flips the later block.
    const std::vector<Case> cases = {
        {0, -100, 0, -3, true, false},
        {0, -100, 0, -2.9, false, false},
        {0, -100, -3, 0, true, true},
        {0, -100, -2.9, 0, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The read ranges overlap from 180 to 300, and the shared read reaches past 250, where the
        // later block starts.
        PhaseBlock a = block(100, 200, 50, 300, {100, 150}), b = block(250, 400, 180, 450, {250, 399});
        // In the first case keeping the order pairs 0 with 0 and flipping pairs 0 with -3, a
        // difference of 3.0. The score of -100 makes the other haplotype of the earlier block
        // negligible.
        addRead(a, "shared", 180, 300, cases[i].a0, cases[i].a1);
        addRead(b, "shared", 180, 300, cases[i].b0, cases[i].b1);
        // Only in the later block: its scores follow the orientation.
        addRead(b, "right", 380, 500, -1, 0);
        // Copied before the call because a join may swap or move the rows of b.
        const auto bHaps = b.haps;
        const bool joined = mergePhaseBlocks(a, b, 30, 2, true, false, 0);
        EXPECT_EQ(joined, cases[i].joined) << "case " << i;
        if (!joined) {
            // Blocks that stay apart must still come back with extended ranges that do not
            // overlap.
            EXPECT_LE(a.ext_e, b.ext_s);
            continue;
        }
        EXPECT_EQ(a.s, 100u);
        EXPECT_EQ(a.e, 400u);
        EXPECT_EQ(a.re, 450u);
        ASSERT_EQ(a.variants.size(), 4u);
        // After a flip, haplotype 0 of the joined block continues with haplotype 1 of the later
        // one.
        const auto& later0 = bHaps[cases[i].flipped ? 1 : 0];
        EXPECT_EQ(a.haps[0][2], later0[0]) << "case " << i;
        EXPECT_EQ(a.haps[0][3], later0[1]) << "case " << i;
        // A read ending inside the joined span links nothing further.
        EXPECT_EQ(a.reads.count("shared"), 0u);
        ASSERT_EQ(a.reads.count("right"), 1u);
        const auto& lik = a.reads.at("right").lik;
        // The read ends at 500, past the joined range, and is kept for the next join. A flip swaps
        // its scores from {-1, 0} to {0, -1}, in step with the haplotypes.
        EXPECT_EQ(lik[0], cases[i].flipped ? 0 : -1);
        EXPECT_EQ(lik[1], cases[i].flipped ? -1 : 0);
    }
}

TEST(PhaseBlocks, NoJoinWithoutReadsReachingTheNext) {
    PhaseBlock a = block(100, 200, 50, 240, {100}), b = block(250, 400, 240, 450, {250});
    // The scores would settle the orientation easily, but the read ends at 240, before the later
    // block starts at 250.
    addRead(a, "r", 60, 240, 0, -100);
    addRead(b, "r", 60, 240, 0, -100);
    EXPECT_FALSE(mergePhaseBlocks(a, b, 30, 2, true, false, 0));
    EXPECT_EQ(a.ext_e, 240u);
    EXPECT_EQ(b.ext_s, 240u);
    PhaseBlock c = block(100, 200, 50, 300, {100}), d = block(250, 400, 180, 450, {250});
    d.chr = kD;
    EXPECT_FALSE(mergePhaseBlocks(c, d, 30, 2, true, false, 0));
    // On different contigs the ranges are left as they are, although the numbers overlap.
    EXPECT_EQ(c.ext_e, 300u);
}

TEST(PhaseBlocks, TrimRegionsBetween) {
    PhaseBlock a = block(100, 200, 50, 260, {100}), b = block(300, 400, 240, 450, {300});
    PhaseRegions ra = {region(kC, 50, 150, 1), region(kC, 150, 250, 2), region(kC, 245, 255, 1)};
    PhaseRegions rb = {region(kC, 200, 255, 2), region(kC, 255, 300, 1), region(kC, 300, 400, 1)};
    // The earlier list is cut at 240, where b's extended range starts, and the later one at 260,
    // where a's ends. So 150-250 becomes 150-240, 255-300 becomes 260-300, and regions lying
    // wholly beyond the cut are dropped.
    trimRegionsBetween(a, b, ra, rb);
    EXPECT_EQ(text(ra), "c:50-150/1 c:150-240/2 ");
    EXPECT_EQ(text(rb), "c:260-300/1 c:300-400/1 ");
}

TEST(PhaserGenotypes, PhasedInputIsHeterozygous) {
    struct Case {
        const char* gt;
        std::vector<int> alleles;
    };
    const std::vector<Case> cases = {
        {"0/1", {0, 1}}, {"0|1", {0, 1}}, {"1/1", {1, 1}}, {"./.", {-1, -1}}, {"1", {1}}, {"1/2", {1, 2}},
        {"", {}},
    };
    // Both separators give the same alleles, a missing allele becomes -1, and the result has as
    // many entries as the text has alleles.
    for (const Case& c : cases) EXPECT_EQ(parseGtAlleles(c.gt), c.alleles) << c.gt;
    // An allele that is no whole number is refused, never read as its prefix.
    for (const char* gt : {"0/1x", "a|1", "0/-1", "0/ 1", "1/99999999999"}) {
        SCOPED_TRACE(gt);
        try {
            parseGtAlleles(gt);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            // The message quotes the whole GT text, not just the allele that failed.
            EXPECT_EQ(std::string(e.what()), std::string("Invalid FORMAT GT value \"") + gt + "\"");
        }
    }
}

TEST(PhaserGenotypes, GenotypeFromEventBits) {
    struct Case {
        uint8_t flags;
        std::vector<char> alts;
        std::pair<int, int> gt;
    };
    // Without the heterozygous bit a non-reference event is 1/1. With it, up to one alternative
    // gives 0/1 and two give 1/2; the source bits play no part.
    const std::vector<Case> cases = {
        {0, {}, {0, 0}},
        {SOURCE_VCF | EVENT_HET, {'A', 'C', 'G'}, {0, 0}},  // no non-reference bit: the alternatives do not matter
        {EVENT_NONREF, {'T'}, {1, 1}},
        {EVENT_NONREF | EVENT_HET, {}, {0, 1}},
        {EVENT_NONREF | EVENT_HET | SOURCE_MASK, {'T'}, {0, 1}},
        {EVENT_NONREF | EVENT_HET, {'T', 'G'}, {1, 2}},
    };
    for (const Case& c : cases) {
        SNPEvent e;
        e.flags = c.flags;
        e.alts = c.alts;
        EXPECT_EQ(getGtFromVcfEvt(e), c.gt) << int(c.flags) << " " << c.alts.size();
    }
}

TEST(PhaserGenotypesDeathTest, GenotypeFromEventBitsRefusesImpossibleAlternatives) {
    struct Case {
        uint8_t flags;
        std::vector<char> alts;
    };
    // A homozygous event needs exactly one alternative and a heterozygous one allows at most two;
    // other counts end the process.
    const std::vector<Case> cases = {
        {EVENT_NONREF, {}}, {EVENT_NONREF, {'A', 'C'}}, {EVENT_NONREF | EVENT_HET, {'A', 'C', 'G'}}};
    for (const Case& c : cases) {
        SNPEvent e;
        e.flags = c.flags;
        e.alts = c.alts;
        EXPECT_DEATH(getGtFromVcfEvt(e), "VariantPhaser: internal error") << int(c.flags) << " " << c.alts.size();
    }
}

TEST(PhaserTracker, ReleaseDropsPrefixes) {
    ReadVariantTracker t;
    t.clear(100);
    t.resizeTo(110);
    // Each column holds its own offset, so the front value tells which position survived: 4 stands
    // for 104.
    for (int i = 0; i < 10; ++i) t.coverage[size_t(i)] = i;
    t.snps.push_back(snp(101));
    t.snps.push_back(snp(105));
    t.spans.push_back({90, 104, 14});
    t.spans.push_back({95, 120, 25});
    t.spans.push_back({96, 101, 5});
    t.releaseBefore(104);
    EXPECT_EQ(t.getStart(), 104);
    EXPECT_EQ(t.coverage.front(), 4);
    // The per-base channels must lose the same prefix as the coverage, or their columns would no
    // longer refer to the same position.
    EXPECT_EQ(t.coverage.size(), t.channels[5].size());
    ASSERT_EQ(t.snps.size(), 1u);
    // The scan stops at the first span still open.
    EXPECT_EQ(t.spans.size(), 2u);
    // Releasing before the current start changes nothing; the start does not move back.
    t.releaseBefore(50);
    EXPECT_EQ(t.getStart(), 104);
    // A position past the end at 110 empties the columns and still becomes the new start.
    t.releaseBefore(500);
    EXPECT_EQ(t.getStart(), 500);
    EXPECT_TRUE(t.coverage.empty());
}
