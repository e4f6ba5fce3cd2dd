// Repeat scan, context codes, read measurement across a repeat and the
// repeat-count statistics of the HiFi repeat caller family.
#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/vcall/RepeatUtils.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace {

using readtest::makeRead;
using readtest::RecordSpec;
namespace ru = RepeatUtils;

// The window only points into s, so the string must outlive it. A temporary, as in window("CACA"),
// lasts just to the end of the full expression that makes the call.
ru::Window window(const std::string& s, Locus start = 0) {
    ru::Window w;
    w.bases = s.data();
    w.start = start;
    w.end = start + Locus(s.size());
    return w;
}

// Results are indexed by the anchor, the base just before the repeat: in GCTAAAACGTC the run
// starts at 3 and is stored at 2. A run at position 0 has no such base and is not reported.
TEST(RepeatScanTest, ShortestUnitReachingMinCountWins) {
    // Every test here runs this before it scans or codes, so none depends on another test having
    // run first.
    ru::fillBaseCode();
    ru::Settings s;
    s.maxUnit = 4;
    s.minCount = 4;
    s.flank = 2;
    struct Case {
        const char* what;
        std::string seq;
        int anchor;  // -1: none anywhere
        const char* unit;
        unsigned count;
    } cases[] = {
        {"homopolymer of minCount", "GCTAAAACGTC", 2, "A", 4},
        {"one base shorter", "GCTAAACGTCG", -1, "", 0},
        {"dinucleotide at its first base", "GCTCACACACAGTG", 2, "CA", 4},
        {"too close to the right edge for the flank", "GCTAAAAC", -1, "", 0},
        {"first base at the shard start", "AAAACGTC", -1, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ru::Window w = window(c.seq);
        // The sequence is the whole contig, so GCTAAAAC fails for its flank alone: one base
        // follows the run and two are needed.
        w.atContigEnd = true;
        std::vector<ru::Repeat> reps;
        ru::findRepeats(w, 0, Locus(c.seq.size()), s, reps);
        int found = -1;
        for (size_t i = 0; i < reps.size(); ++i)
            if (!reps[i].empty()) {
                // found is still -1 at the first hit, so a second stored repeat fails here.
                EXPECT_EQ(found, -1);
                found = int(i);
            }
        EXPECT_EQ(found, c.anchor);
        if (found >= 0) {
            EXPECT_EQ(reps[size_t(found)].unit, c.unit);
            EXPECT_EQ(reps[size_t(found)].count, c.count);
        }
    }
}

TEST(RepeatScanTest, CountsCutByTheWindowInsideTheContigAreNotStored) {
    ru::fillBaseCode();
    ru::Settings s;
    s.minCount = 3;
    s.flank = 0;
    // The six A end exactly at the window's end, 8. Unless that is also the contig's end, more
    // copies could follow and the count would be too low, so nothing is stored at anchor 1.
    const std::string seq = "GCAAAAAA";
    for (bool atEnd : {false, true}) {
        ru::Window w = window(seq);
        w.atContigEnd = atEnd;
        std::vector<ru::Repeat> reps;
        ru::findRepeats(w, 0, 8, s, reps);
        EXPECT_EQ(reps[1].empty(), !atEnd);
    }
    // minCount 1 does not stall the scan.
    s.minCount = 1;
    // Nothing is checked afterwards: the test passes by the scan returning at all.
    std::vector<ru::Repeat> reps;
    ru::findRepeats(window("ACGTACGT"), 0, 8, s, reps);
}

TEST(ContextCodeTest, LayoutTextShorteningAndOrder) {
    ru::fillBaseCode();
    //                    0123456789
    const std::string s = "GTCACACAGGA";
    ru::Window w = window(s);
    ru::Code c = 0;
    // The arguments after the window are start, unit length, copies and flank: three CA at 2 to 7,
    // with GT before and GG after.
    ASSERT_TRUE(ru::contextCode(w, 2, 2, 3, 2, c));
    EXPECT_EQ(ru::codeCount(c), 3u);
    EXPECT_EQ(ru::codeUnitLength(c), 2);
    EXPECT_EQ(ru::codeFlank(c), 2);
    // Bases take two bits each, the first one lowest, with A, C, G, T as 0 to 3. The left flank GT
    // is thus 2 + 3 * 4 = 14, and the right flank GG, stored as 3 minus the code, is 1 + 1 * 4 =
    // 5.
    EXPECT_EQ(ru::codeUnitField(c), 1u | (0u << 2));            // C, then A
    EXPECT_EQ(ru::codeLeftField(c), 2u | (3u << 2));            // G outermost, then T
    EXPECT_EQ(ru::codeRightField(c), (3u - 2) | ((3u - 2) << 2));  // complemented G, G
    EXPECT_EQ(ru::codeText(c), "gtCAgg");
    // One base goes from the outer end of each flank; unit and count stay as they were.
    ru::Code shorter = ru::shortenFlank(c);
    EXPECT_EQ(ru::codeText(shorter), "tCAg");
    EXPECT_EQ(ru::codeCount(shorter), 3u);
    EXPECT_EQ(ru::codeText(ru::shortenFlank(shorter)), "CA");
    // Not A/C/G/T, or flanks leaving the window: no code.
    EXPECT_FALSE(ru::contextCode(window("GTCNCACAGGA"), 2, 2, 3, 2, c));
    // Start 1 with a flank of 2 would need the base at -1.
    EXPECT_FALSE(ru::contextCode(w, 1, 2, 3, 2, c));
    // Order: unit length, unit (first base lowest), count, flank.
    ru::Code a1, a2, ca, ac;
    const std::string t = "GAAAAT";
    // The count comes from the caller and is not measured: the same run of four A is coded once
    // with 3 copies and once with 4, so that only the count differs.
    ASSERT_TRUE(ru::contextCode(window(t), 1, 1, 3, 0, a1));
    ASSERT_TRUE(ru::contextCode(window(t), 1, 1, 4, 0, a2));
    ASSERT_TRUE(ru::contextCode(window("CACA"), 0, 2, 2, 0, ca));
    ASSERT_TRUE(ru::contextCode(window("ACAC"), 0, 2, 2, 0, ac));
    EXPECT_TRUE(ru::codeLess(a1, a2));
    EXPECT_TRUE(ru::codeLess(a2, ca));
    // As unit fields, CA is 1 + 0 * 4 = 1 and AC is 0 + 1 * 4 = 4.
    EXPECT_TRUE(ru::codeLess(ca, ac));  // C,A has its last base A: sorts first
    EXPECT_FALSE(ru::codeLess(ac, ca));
}

// A read must have aligned bases on both sides of the repeat. Whole units may be inserted or
// deleted at its start, if inserted bases spell the unit in phase: CA passes, AC does not. Inside
// the repeat, a change passes only when shorter than the unit.
TEST(MeasureReadTest, Cases) {
    ru::fillBaseCode();
    // CA repeat of 4 copies at 10..17, anchor 9.
    const std::string ref = "GGTCGTTGAG" "CACACACA" "TTGCAGTCGA";
    ru::Window w = window(ref);
    const std::string rep = ref.substr(10, 8);
    struct Case {
        const char* what;
        int pos;
        const char* cigar;
        std::string seq;
        bool ok;
        // Counted in bases, not copies: one extra CA is 2. It is compared only for accepted reads.
        int change;
    } cases[] = {
        {"reference length", 5, "20M", ref.substr(5, 20), true, 0},
        {"CA inserted at the start", 5, "5M2I15M", ref.substr(5, 5) + "CA" + ref.substr(10, 15), true, 2},
        {"AC inserted at the start", 5, "5M2I15M", ref.substr(5, 5) + "AC" + ref.substr(10, 15), false, 0},
        {"one base inserted inside", 5, "8M1I12M", ref.substr(5, 8) + "G" + ref.substr(13, 12), true, 1},
        {"one copy deleted at the start", 5, "5M2D13M", ref.substr(5, 5) + ref.substr(12, 13), true, -2},
        {"two bases deleted inside (not below the unit)", 5, "7M2D11M", ref.substr(5, 7) + ref.substr(14, 11), false,
         0},
        {"starts at the repeat", 10, "15M", ref.substr(10, 15), false, 0},
        {"ends at the repeat end", 2, "16M", ref.substr(2, 16), false, 0},
        {"insertion at the end is not counted", 5, "13M2I7M", ref.substr(5, 13) + "TT" + ref.substr(18, 7), true,
         0},
    };
    // One entry per reference base, all zero, so the noise rule rejects none of the cases above.
    std::vector<int> quiet(ref.size(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead(RecordSpec("r", 0, 0, c.pos, c.cigar, -1, -1, 0, c.seq));
        int d = 99;
        EXPECT_EQ(ru::measureRead(*r, w, 10, "CA", 4, quiet, d), c.ok);
        if (c.ok) {
            EXPECT_EQ(d, c.change);
        }
    }
    // A mismatch inside the repeat: fine where only this read disagrees,
    // rejected where the noise profile says another read does too.
    std::string mm = ref.substr(5, 20);
    mm[8] = 'T';  // position 13
    auto r = makeRead(RecordSpec("m", 0, 0, 5, "20M", -1, -1, 0, mm));
    auto other = makeRead(RecordSpec("o", 0, 0, 5, "20M", -1, -1, 0, mm));
    std::list<Read*> reads = {r.get(), other.get()};
    std::vector<int> noise;
    // The profile counts the measured read's own mismatch too, so 1 at position 13 means that no
    // other read disagrees there, and 2 is the first value that rejects.
    ru::noiseProfile(std::list<Read*>{r.get()}, w, nullptr, nullptr, noise);
    EXPECT_EQ(noise[13], 1);
    int d = 0;
    EXPECT_TRUE(ru::measureRead(*r, w, 10, "CA", 4, noise, d));
    // The vector is refilled, not added to: the two reads give 2 here, not 3 with the earlier
    // count.
    ru::noiseProfile(reads, w, nullptr, nullptr, noise);
    EXPECT_EQ(noise[13], 2);
    EXPECT_FALSE(ru::measureRead(*r, w, 10, "CA", 4, noise, d));
}

TEST(RepeatStatTest, AddCountsMergeAndPrint) {
    ru::fillBaseCode();
    ru::Code c;
    ASSERT_TRUE(ru::contextCode(window("GAAAAT"), 1, 1, 4, 1, c));
    ru::Stat s;
    // Each pair is a repeat count and its number of reads. The histogram has three times the
    // reference count, 3 * 4 = 12 entries for 0 to 11, and pairs beyond it are dropped.
    s.addCounts(c, {{3, 2}, {4, 5}, {12, 7}, {20, 1}});  // 12 and 20 lie past 3 x 4 entries
    ASSERT_EQ(s.entries[c].size(), 12u);
    EXPECT_EQ(s.entries[c][4], 5u);
    ru::Stat t;
    std::vector<unsigned> h(12, 0);
    h[4] = 1;
    t.add(c, h);
    // add takes the contents over, so the caller's vector comes back empty and must be filled
    // again before reuse.
    EXPECT_TRUE(h.empty());
    s.merge(t);
    EXPECT_EQ(s.entries[c][4], 6u);
    // A histogram of another length than the stored 12 is refused whole: the printed line below
    // still has 2 and 6, with none of these ones added.
    std::vector<unsigned> wrong(5, 1);
    EXPECT_THROW(s.add(c, wrong), RuntimeError);
    char buf[256] = {};
    FILE* f = fmemopen(buf, sizeof buf, "w");
    s.print(f);
    // The stream is buffered, so buf is complete only after the close.
    fclose(f);
    // Only counts with reads are printed, after the code's text and its reference count.
    EXPECT_STREQ(buf, "gAt\t4\t3:2,4:6\n");
}

}  // namespace

namespace {

// A repeat longer than every shard's window is sure to hold past its start is
// dropped whatever the shard end, so shard boundaries never decide it.
TEST(RepeatScanTest, LongRepeatsAreJudgedAlikeForAnyShardEnd) {
    RepeatUtils::fillBaseCode();
    RepeatUtils::Settings s;
    // With units of one base, the CGT copies between the two runs of A are not candidates, though
    // minCount 3 would admit them.
    s.maxUnit = 1;
    s.minCount = 3;
    s.maxCount = 5;
    s.flank = 0;
    const std::string seq = "GC" + std::string(8, 'A') + "CGTCGTCGTCAAAACGTC";
    // Ends 3 and 6 fall inside the long run at 2 to 9, and 20 lies past it. With 20, the second
    // run starts at the shard end itself but still belongs to this shard, because its anchor 19 is
    // inside.
    for (Locus e : {Locus(3), Locus(6), Locus(20)}) {
        SCOPED_TRACE(e);
        RepeatUtils::Window w;
        w.bases = seq.data();
        w.start = 0;
        w.end = std::min<Locus>(Locus(seq.size()), RepeatUtils::windowRequestEnd(e, s));
        // Set from the capped end, since a run cut by the window must not pass for one that ends
        // with the contig.
        w.atContigEnd = w.end == Locus(seq.size());
        std::vector<RepeatUtils::Repeat> reps;
        RepeatUtils::findRepeats(w, 0, e, s, reps);
        EXPECT_TRUE(reps[1].empty());  // 8 copies: past 5 x 1 bases
        if (e == 20) {
            EXPECT_EQ(reps[19].unit, "A");  // the 4 copies at 20 fit
            EXPECT_EQ(reps[19].count, 4u);
        }
    }
}

}  // namespace
