// The haplotype somatic callers' pileup (evidence, log-odds, normal
// counts), the read collapse of discordant pairs, and the region helpers
// they share with the germline callers.
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/hapsomatic/HapSomaticEngine.h"
#include "algo/onco/hapsomatic/SomaticPileup.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/ShardRegions.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/CigarOp.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

namespace {

// Owns the CIGAR, bases, qualities and name that the Read points into. A copy of this struct would
// still point into the first one, so the tests keep their reads in place or behind a unique_ptr.
struct TestRead {
    std::vector<uint32_t> cigar;
    std::string bases;
    std::vector<uint8_t> quals;
    std::string name;
    Read read;

    TestRead(Locus pos, std::vector<std::pair<int, uint32_t>> ops, const std::string& seq, int qual,
             const std::string& n = "r") {
        // The end grows by the operations that consume reference: M3 D2 M3 at 0 ends at 8, while
        // soft clips and insertions add nothing.
        Locus end = pos;
        for (auto& o : ops) {
            cigar.push_back(bam_cigar_word(o.first, o.second));
            if (bam_cigar_consumes_ref(o.first)) end += Locus(o.second);
        }
        bases = seq;
        quals.assign(seq.size(), uint8_t(qual));
        name = n;
        read.qname = name.c_str();
        read.pos = pos;
        read.end = end;
        read.len = int32_t(seq.size());
        // The pointers are taken once the containers are filled, because later growth could move
        // their storage.
        read.bases = reinterpret_cast<const uint8_t*>(bases.data());
        read.quals = quals.data();
        read.cigar = cigar.data();
        read.ncigar = int32_t(cigar.size());
        read.mapq = 60;
    }
};

// Reads of one base at locus 0 over a reference "A": alt of them show "C".
double lodOf(int depth, int alt, int qual) {
    // Adds reads to the tumor side alone. The results are read after finish(), which must follow
    // the last addRead().
    SomaticPileup p;
    p.reset(0, 1);
    std::vector<std::unique_ptr<TestRead>> reads;
    for (int i = 0; i < depth; ++i) {
        reads.emplace_back(new TestRead(0, {{BAM_CMATCH, 1}}, i < alt ? "C" : "A", qual));
        p.addRead(reads.back()->read, true, "A");
    }
    p.finish();
    return p.tumor[0].tumorLod10();
}

// The tumor stats at locus 0 of one read over reference "A".
LocusStats tumorStats(TestRead& r, const SomaticPileupRules& rules = SomaticPileupRules(), int n = 1,
                      const char* ref = "A") {
    SomaticPileup p(rules);
    // The window has n loci starting at 0, and ref needs a base for each of them.
    p.reset(0, n);
    p.addRead(r.read, true, ref);
    p.finish();
    return p.tumor[0];
}

}  // namespace

// A single alternate read among 10 stays below 2.0, while two among 50 exceed it.
TEST(SomaticPileup, TumorLogOddsExamples) {
    // Base quality 30 boosted by 5: the evidence quality is 35.
    EXPECT_NEAR(lodOf(10, 1, 30), 1.46, 0.005);
    EXPECT_NEAR(lodOf(50, 2, 30), 2.19, 0.005);
    EXPECT_NEAR(lodOf(1, 1, 30), 3.20, 0.005);
    EXPECT_LT(lodOf(10, 1, 30), 2.0);
    EXPECT_GT(lodOf(50, 2, 30), 2.0);
    // Without alternate evidence the result is exactly zero, so no tolerance is needed.
    EXPECT_EQ(lodOf(10, 0, 30), 0.0);
}

// A base quality must be above 6 to count as evidence, and the boost of 5 comes after that test: 7
// turns into 12. An N is not boosted, so its 35 stays 35, or drops to 20 when capOtherBase is set.
TEST(SomaticPileup, EvidenceQualities) {
    struct Case {
        const char* what;
        char base;
        int qual;
        bool capOther;
        bool boost;
        int count;
        int qualSum;
    } cases[] = {
        {"quality 6 is no evidence", 'C', 6, true, true, 0, 0},
        {"quality 7 is", 'C', 7, true, true, 1, 12},
        {"boosted by 5", 'C', 30, true, true, 1, 35},
        {"not boosted", 'C', 30, true, false, 1, 30},
        {"an N counts at most 20", 'N', 35, true, true, 1, 20},
        {"an N keeps its quality", 'N', 35, false, true, 1, 35},
    };
    for (const Case& c : cases) {
        TestRead r(0, {{BAM_CMATCH, 1}}, std::string(1, c.base), c.qual);
        SomaticPileupRules rules;
        rules.capOtherBase = c.capOther;
        rules.boostQuals = c.boost;
        const LocusStats s = tumorStats(r, rules);
        // The depth is 1 in all rows: a base whose quality is too low for evidence still counts as
        // coverage.
        EXPECT_EQ(s.depth, 1) << c.what;
        EXPECT_EQ(s.altCount, c.count) << c.what;
        EXPECT_EQ(s.altQualSum, c.qualSum) << c.what;
    }
}

// The mate starts at the same locus, so both reads of the pair cover the C at 0. The evidence
// there drops from 35 to 25, which keeps one fragment from counting as two strong observations.
TEST(SomaticPileup, MateOverlapCapsTheQuality) {
    TestRead r(0, {{BAM_CMATCH, 4}}, "CAAA", 30);
    r.read.flag = BAM_FPAIRED | BAM_FMREVERSE;
    r.read.tid = r.read.mtid = 0;
    r.read.mpos = 0;
    r.read.isize = 300;
    // All four loci are covered by the mate as well; just the first differs from the reference.
    EXPECT_EQ(tumorStats(r, SomaticPileupRules(), 4, "AAAA").altQualSum, 25);
    // a mate on another contig overlaps nothing
    r.read.mtid = 1;
    EXPECT_EQ(tumorStats(r, SomaticPileupRules(), 4, "AAAA").altQualSum, 35);
}

// Covers the three sources of indel evidence: a deletion, the edge of a soft clip and an
// insertion. The evidence for a deletion or insertion grows with its length, at 10 per base plus
// 20.
TEST(SomaticPileup, IndelsAndClipEdges) {
    // M3 D2 M3 over "AAAAAAAA": the anchor (2) and the deleted loci (3, 4)
    // carry indel evidence of quality 10 * 2 + 20; deleted loci count depth.
    TestRead del(0, {{BAM_CMATCH, 3}, {BAM_CDEL, 2}, {BAM_CMATCH, 3}}, "AAAAAA", 30);
    SomaticPileup p;
    p.reset(0, 8);
    p.addRead(del.read, true, "AAAAAAAA");
    p.finish();
    for (int k : {2, 3, 4}) {
        EXPECT_EQ(p.tumor[size_t(k)].altIndex, SOMATIC_CODE_INDEL) << k;
        EXPECT_EQ(p.tumor[size_t(k)].altQualSum, 40) << k;
        EXPECT_EQ(p.tumor[size_t(k)].depth, 1) << k;
    }
    // The base before the anchor matches the reference and carries no evidence. Its total of 30
    // below is the plain base quality, without the boost of 5.
    EXPECT_EQ(p.tumor[1].altCount, 0);
    // every counted observation adds its quality: the deletion's for deleted loci
    EXPECT_EQ(p.tumor[1].totalQualSum, 30);
    // Locus 3 lies inside the deletion, where the read has no base of its own to give a quality.
    EXPECT_EQ(p.tumor[3].totalQualSum, 40);
    // S2 M4: the first aligned base after the clip is an indel edge of 30
    TestRead clip(0, {{BAM_CSOFT_CLIP, 2}, {BAM_CMATCH, 4}}, "GGAAAA", 30);
    // The same pileup is used again: reset() sets a new window and drops the counts of the last
    // read.
    p.reset(0, 4);
    p.addRead(clip.read, true, "AAAA");
    p.finish();
    EXPECT_EQ(p.tumor[0].altIndex, SOMATIC_CODE_INDEL);
    // The edge gets 30, not the 40 that the indel rule would give for a length of 2. The clipped
    // GG lie before the read's position and take up no locus.
    EXPECT_EQ(p.tumor[0].altQualSum, 30);
    EXPECT_EQ(p.tumor[1].altCount, 0);
    // I3 after M2: the anchor gets 10 * 3 + 20, no depth for the insertion
    TestRead ins(0, {{BAM_CMATCH, 2}, {BAM_CINS, 3}, {BAM_CMATCH, 2}}, "AATTTAA", 30);
    p.reset(0, 4);
    p.addRead(ins.read, true, "AAAA");
    p.finish();
    // 10 x 3 + 20 = 50, on the last base before the insertion. The three inserted bases have no
    // locus, so the depth stays 1 on both sides.
    EXPECT_EQ(p.tumor[1].altQualSum, 50);
    EXPECT_EQ(p.tumor[1].depth, 1);
    EXPECT_EQ(p.tumor[2].depth, 1);
}

// The fragment length of 5 limits what is counted to loci 0 to 4. The C bases at 5 to 9 would look
// like five mismatches if they were taken as sample bases.
TEST(SomaticPileup, ShortFragmentReadThroughIsIgnored) {
    // A forward read of a 5-base fragment: bases past the fragment end are
    // adapter and neither counted nor evidence.
    TestRead r(0, {{BAM_CMATCH, 10}}, "AAAAACCCCC", 30);
    r.read.flag = BAM_FPAIRED | BAM_FMREVERSE;
    r.read.tid = r.read.mtid = 0;
    r.read.mpos = 0;
    r.read.isize = 5;
    SomaticPileup p;
    p.reset(0, 10);
    p.addRead(r.read, true, "AAAAAAAAAA");
    p.finish();
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(p.tumor[size_t(k)].depth, k < 5 ? 1 : 0) << k;
        EXPECT_EQ(p.tumor[size_t(k)].altCount, 0) << k;
    }
}

// Even reads go to the tumor and odd ones to the normal. The alternate reads are 0, 1 and 2, so
// the tumor gets two of them in five reads and the normal one in five.
TEST(SomaticPileup, NormalCountsTheTumorsAllele) {
    SomaticPileup p;
    p.reset(0, 1);
    std::vector<std::unique_ptr<TestRead>> reads;
    for (int i = 0; i < 10; ++i) {
        reads.emplace_back(new TestRead(0, {{BAM_CMATCH, 1}}, i < 3 ? "C" : "A", 30));
        p.addRead(reads.back()->read, i % 2 == 0, "A");
    }
    p.finish();
    EXPECT_EQ(p.tumor[0].depth, 5);
    EXPECT_EQ(p.normal[0].depth, 5);
    // Index 1 is C. The normal reports the count of the allele found in the tumor, which makes the
    // two sides comparable even if the normal has few such reads.
    EXPECT_EQ(p.normal[0].altIndex, 1);
    EXPECT_EQ(p.normal[0].altCount, 1);
    // The normal's base quality of 30 gets the same boost of 5.
    EXPECT_EQ(p.normal[0].altQualSum, 35);
}

// Looks at reads whose mates lie on another contig. If they all point to the same contig, the
// first one remains; if they point to different contigs, none does. Pairs on one contig, here 400
// bases apart, pass through untouched.
TEST(SomaticEngine, CollapseDiscordantReads) {
    // There are no input files, so the contigs are filled in by hand. Their order gives the
    // indices used as tid and mtid.
    ReadFileHeader header({}, nullptr, 0);
    header.contigs.push_back(Contig{"chr1", 0, 1000});
    header.contigs.push_back(Contig{"chr2", 0, 1000});
    header.contigs.push_back(Contig{"chr3", 0, 1000});
    // The reads hold a pointer to this group, and the group one to the header, so both must
    // outlive the reads made below.
    ReadGroup rg;
    rg.header = &header;
    rg.sampleIndex = 0;
    auto make = [&](int mateContig, const char* name) {
        std::unique_ptr<TestRead> r(new TestRead(100, {{BAM_CMATCH, 10}}, "AAAAAAAAAA", 30, name));
        r->read.flag = BAM_FPAIRED | BAM_FREAD1;
        r->read.tid = 0;
        r->read.mtid = mateContig;
        r->read.mpos = 500;
        r->read.rg = &rg;
        return r;
    };
    struct Case {
        std::vector<int> mates;
        std::vector<std::string> kept;
    } cases[] = {
        {{1, 1}, {"a"}},      // same other contig: one remains
        {{1, 2}, {}},         // two other contigs: both go
        {{1}, {"a"}},         // a single one remains
        {{0, 0}, {"a", "b"}},  // near pairs are not considered
    };
    for (const Case& c : cases) {
        // This vector owns the reads, and the list holds plain pointers. A read taken off the list
        // is therefore still freed here.
        std::vector<std::unique_ptr<TestRead>> own;
        std::list<Read*> reads;
        const char* names[] = {"a", "b"};
        for (size_t i = 0; i < c.mates.size(); ++i) {
            own.push_back(make(c.mates[i], names[i]));
            reads.push_back(&own.back()->read);
        }
        collapseDiscordantReads(reads);
        std::vector<std::string> kept;
        // The names are compared in list order, which also shows that the reads that remain are
        // not reordered.
        for (const Read* r : reads) kept.push_back(r->qname);
        EXPECT_EQ(kept, c.kept) << c.mates.size();
    }
}

// Without the grid, pieces are counted from the start of the interval in steps of 300 and the last
// one takes what is left. An interval across a gap between targets is first cut to the targets, so
// no piece reaches into 1000 to 2000.
TEST(ShardRegions, PiecesInsideTheTargets) {
    const std::vector<Interval> targets{{"c", 0, 1000}, {"c", 2000, 3000}};
    std::vector<Interval> out;
    clipToTargets(targets, Interval("c", 100, 800), 300, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(std::make_pair(out[0].start, out[0].end), std::make_pair(Locus(100), Locus(400)));
    EXPECT_EQ(std::make_pair(out[1].start, out[1].end), std::make_pair(Locus(400), Locus(700)));
    EXPECT_EQ(std::make_pair(out[2].start, out[2].end), std::make_pair(Locus(700), Locus(800)));
    // Emptied so that the size checked below belongs to the second call alone.
    out.clear();
    clipToTargets(targets, Interval("c", 900, 2100), 300, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::make_pair(out[0].start, out[0].end), std::make_pair(Locus(900), Locus(1000)));
    EXPECT_EQ(std::make_pair(out[1].start, out[1].end), std::make_pair(Locus(2000), Locus(2100)));
}

// With the last argument set, cuts fall on multiples of 300 on the contig. Starting at 100 or at
// 333 thus gives the same cuts at 300 and 600 wherever both cover them, and just the first piece
// differs. Different starts can then share their later pieces.
TEST(ShardRegions, GridPiecesDoNotFollowTheStart) {
    const std::vector<Interval> targets{{"c", 0, 1000}, {"c", 2050, 3000}};
    auto pieces = [&](Locus s, Locus e) {
        std::vector<Interval> out;
        clipToTargets(targets, Interval("c", s, e), 300, out, true);
        std::vector<std::pair<Locus, Locus>> v;
        for (const Interval& i : out) v.emplace_back(i.start, i.end);
        return v;
    };
    using P = std::vector<std::pair<Locus, Locus>>;
    EXPECT_EQ(pieces(100, 800), (P{{100, 300}, {300, 600}, {600, 800}}));
    EXPECT_EQ(pieces(333, 800), (P{{333, 600}, {600, 800}}));
    EXPECT_EQ(pieces(600, 900), (P{{600, 900}}));
    // a target starting off the grid: its first piece ends on the grid
    EXPECT_EQ(pieces(900, 2500), (P{{900, 1000}, {2050, 2100}, {2100, 2400}, {2400, 2500}}));
    // A position on the grid is left as it is by both functions; one off the grid goes down or up
    // to the next multiple.
    EXPECT_EQ(gridFloor(Locus(599), 300), Locus(300));
    EXPECT_EQ(gridFloor(Locus(600), 300), Locus(600));
    EXPECT_EQ(gridCeil(Locus(601), 300, 5000), Locus(900));
    EXPECT_EQ(gridCeil(Locus(600), 300, 5000), Locus(600));
    // The next multiple would be 5100, so the limit of 5000 applies.
    EXPECT_EQ(gridCeil(Locus(4901), 300, 5000), Locus(5000));
    // The next multiple is 4294967400, which in 32 bits would wrap to 104. The limit must win
    // here, or a piece would end before it starts.
    EXPECT_EQ(gridCeil(Locus(0xFFFFFFF0u), 300, Locus(0xFFFFFFFFu)), Locus(0xFFFFFFFFu));
}

// Intervals are half open: [900, 1000) does not touch a shard that starts at 1000, while [900,
// 1001) shares one base with it. A region that starts at the shard's end is taken if the last
// region ended right there; starting one base later leaves a gap and loses it.
TEST(ShardRegions, OwnershipAndWindows) {
    // shard [1000, 2000)
    EXPECT_FALSE(shardTakesRegion(Interval("c", 900, 1000), 1000, 2000, 1000, 1000));
    EXPECT_TRUE(shardTakesRegion(Interval("c", 900, 1001), 1000, 2000, 1000, 1000));
    // a piece in the next shard only when it continues the last one
    EXPECT_FALSE(shardTakesRegion(Interval("c", 2000, 2100), 1000, 2000, 1000, 1000));
    EXPECT_TRUE(shardTakesRegion(Interval("c", 2000, 2100), 1000, 2000, 1900, 2000));
    EXPECT_FALSE(shardTakesRegion(Interval("c", 2001, 2100), 1000, 2000, 1900, 2000));
    // The window widens the region on both sides and stays on the contig: 50 - 100 is cut to 0. A
    // negative extension narrows it, so -10 turns 50 to 300 into 60 to 290.
    struct {
        int32_t ext;
        Locus start, end;
    } windows[] = {{100, 0, 400}, {0, 50, 300}, {-10, 60, 290}};
    for (const auto& w : windows) {
        const Interval iv = regionWindow(Interval("c", 50, 300), w.ext, 1000);
        EXPECT_EQ(std::make_pair(iv.start, iv.end), std::make_pair(w.start, w.end)) << w.ext;
    }
    // 990 + 100 would pass the contig length of 1000.
    EXPECT_EQ(regionWindow(Interval("c", 950, 990), 100, 1000).end, Locus(1000));
}

// VCF positions count from one, so 11 becomes 10. TCA to TGA loses the shared T in front and the A
// behind and becomes C>G at 11. The star and NON_REF turn into an empty alternate allele. For CAG
// with CG, the shared G is cut and CA>C remains; CT ends in another base and is dropped, while TAC
// has the length of the REF and is kept whole.
TEST(GivenAlleles, Normalisation) {
    struct Case {
        const char* line;
        bool includeAll;
        std::vector<std::string> want;  // "pos:ref>alt"
    } cases[] = {
        {"c\t11\t.\tCA\tC\t.\tPASS\t.", false, {"10:CA>C"}},
        {"c\t11\t.\tTCA\tTGA\t.\tPASS\t.", false, {"11:C>G"}},
        {"c\t11\t.\tC\t*\t.\tPASS\t.", false, {"10:C>"}},
        {"c\t11\t.\tC\t<NON_REF>\t.\t.\t.", false, {"10:C>"}},
        {"c\t11\t.\tC\tT\t.\tLowQual\t.", false, {}},
        {"c\t11\t.\tC\tT\t.\tLowQual\t.", true, {"10:C>T"}},
        // an ALT of another length than a multi-base REF: their shared tail
        // is cut, and an ALT whose tail differs is dropped
        {"c\t11\t.\tCAG\tCG,TAC\t.\tPASS\t.", false, {"10:CA>C", "10:CAG>TAC"}},
        {"c\t11\t.\tCAG\tCT,TAC\t.\tPASS\t.", false, {"10:CAG>TAC"}},
    };
    for (const Case& c : cases) {
        // The parser takes a pointer to writable characters, so it gets a copy and not the
        // literal. The copy is declared before the event and outlives it.
        std::string text = c.line;
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(&text[0]), 0) << c.line;
        std::vector<GivenRecord> records;
        normalizeGivenRecords({&ev}, 0, 100, 200, c.includeAll, records);
        // Holds the bases for the alleles in vars and is declared first, so it is destroyed after
        // them. Appending to a deque does not move the strings already in it.
        std::deque<std::string> store;
        RegionVarMap vars;
        addGivenVariants(records, true, store, vars);
        std::vector<std::string> got;
        // Ordered by position, and within one position by the order in which the alleles were
        // added.
        for (const auto& v : vars)
            for (const auto& e : v.second)
                got.push_back(std::to_string(v.first) + ":" + std::string(e.ref.bases, size_t(e.ref.length)) + ">" +
                              std::string(e.alt.bases, size_t(e.alt.length)));
        EXPECT_EQ(got, c.want) << c.line;
    }
}

// Both limits are strict and both must be exceeded: 4 of 10 reads is 40 %, but a quality sum of
// 100 still fails, and 3 of 10 fails despite a sum of 140.
TEST(SomaticPileup, NormalEvidenceNeedsMoreThanThirtyPercentAndAHundred) {
    struct Case {
        int depth, count, qualSum;
        bool marks;
    } cases[] = {
        {10, 4, 140, true},
        {10, 3, 140, false},  // exactly 30 %
        {10, 4, 100, false},  // a quality sum of exactly 100
        {10, 4, 101, true},
    };
    LocusStats t;
    t.altIndex = 1;
    for (const Case& c : cases) {
        LocusStats n;
        n.depth = c.depth;
        n.altCount = c.count;
        n.altQualSum = c.qualSum;
        n.altIndex = 1;
        EXPECT_EQ(normalShowsTumorAllele(t, n), c.marks) << c.count << " " << c.qualSum;
        // The same counts for another allele do not mark the tumor's one, even in the rows that
        // passed just before.
        n.altIndex = 2;
        EXPECT_FALSE(normalShowsTumorAllele(t, n));
    }
}
