// Where the realigner looks: allele classes, per-locus evidence from known
// records and reads, and events merged into targets.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/qcal/RealignTargets.h"
#include "readdata/reads/Read.h"

namespace {

using readtest::makeRead;
using readtest::RecordSpec;
using realign::RealignTarget;
using realign::TargetFinder;

// Equal REF and ALT lengths give SNP or MNP and unequal lengths INDEL, unless the text is
// symbolic. A list whose alleles differ in class, such as C,CT with a SNP and an insertion, is
// MIXED, while CT,CTT stays INDEL. The bare "<>" is an edge case: it counts as two characters
// against one REF base, so it is an INDEL.
TEST(ClassifyAllelesTest, Classes) {
    struct Case {
        int refLen;
        const char* alt;
        int want;
        int count;
    } cases[] = {
        {1, "C", realign::ALLELE_SNP, 1},       {2, "GT", realign::ALLELE_MNP, 1},
        {1, "ACG", realign::ALLELE_INDEL, 1},   {3, "A", realign::ALLELE_INDEL, 1},
        {1, "<DEL>", realign::ALLELE_SYMBOLIC, 1}, {1, "A.", realign::ALLELE_SYMBOLIC, 1},
        {1, ".A", realign::ALLELE_SYMBOLIC, 1}, {1, "]chr1:5]A", realign::ALLELE_SYMBOLIC, 1},
        {1, "C,CT", realign::ALLELE_MIXED, 2},  {1, "CT,CTT", realign::ALLELE_INDEL, 2},
        {1, "", realign::ALLELE_NONE, 0},       {1, "<>", realign::ALLELE_INDEL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.alt) + " ref " + std::to_string(c.refLen));
        // Starting from -1 proves that the count is written even for the empty ALT, where 0 is
        // expected.
        int n = -1;
        EXPECT_EQ(realign::classifyAlleles(c.refLen, c.alt, &n), c.want);
        EXPECT_EQ(n, c.count);
    }
    // By length alone, one byte against one REF base would be a SNP, so this shows that the byte's
    // value is looked at too.
    const char sym[2] = {3, 0};
    EXPECT_EQ(realign::classifyAllele(1, sym, 1), realign::ALLELE_SYMBOLIC);
}

TEST(RealignTargetTest, CloseSnpsWidenTheSpan) {
    // A lone point leaves the indel span unset, marked by -1, and such a target has no usable
    // span.
    RealignTarget t("c", 100, 100, 150, realign::TARGET_POINT, false);
    EXPECT_EQ(t.indelStart, -1);
    EXPECT_FALSE(t.usableSpan());
    // 109 is nine past 100, which is close enough to open a span from the first point to the
    // second. The reach grows from 150 to 160, and the known flag passes from the added target to
    // the merged one.
    t.add(RealignTarget("c", 109, 109, 160, realign::TARGET_POINT, true));
    EXPECT_EQ(t.indelStart, 100);
    EXPECT_EQ(t.indelEnd, 109);
    EXPECT_EQ(t.farestPos, 160);
    EXPECT_TRUE(t.known);
    EXPECT_TRUE(t.usableSpan());
    // Ten apart: only remembered.
    t.add(RealignTarget("c", 119, 119, 170, realign::TARGET_POINT, false));
    EXPECT_EQ(t.indelEnd, 109);
    EXPECT_EQ(t.farestPos, 160);
    // 100, 109 and 119 are all kept as points, although 119 moved neither the span nor the reach.
    EXPECT_EQ(t.points.size(), 3u);
    // An indel replaces the end and the reach, keeps the start.
    t.add(RealignTarget("c", 130, 131, 180, realign::TARGET_INDEL, false));
    EXPECT_EQ(t.indelStart, 100);
    EXPECT_EQ(t.indelEnd, 131);
    EXPECT_EQ(t.farestPos, 180);
    EXPECT_EQ(t.start, 100);
    // Merging an indel does not change the kind, which stays that of the first target.
    EXPECT_EQ(t.kind, realign::TARGET_POINT);
    RealignTarget wide("c", 0, 0, 10, realign::TARGET_INDEL, false);
    // With the start at 0, an end of 500 is just too wide and 499 just fits, so the limit is
    // tested from both sides.
    wide.indelEnd = 500;
    EXPECT_FALSE(wide.usableSpan());
    wide.indelEnd = 499;
    EXPECT_TRUE(wide.usableSpan());
}

// Known records and reads of one window.
struct Scan {
    std::vector<std::string> lines;
    // Sized in one step by run, so that the pointers collected there stay valid; growing the
    // vector record by record could move the events.
    std::vector<VCFCache::Event> events;
    // Owns the reads, while the list below holds plain pointers in the same order. Both must live
    // until the scan is over.
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    std::vector<RealignTarget> targets;
    TargetFinder finder;

    // The default window is wide and has no interval restriction; a test that wants one calls
    // reset again before run.
    Scan() { finder.reset("c", 0, 100000, false, nullptr); }
    // Takes the 1-based position of a VCF line, while the targets are checked 0-based: a record at
    // 151 is expected at 150.
    void known(int pos1, const char* ref, const char* alt) {
        lines.push_back("c\t" + std::to_string(pos1) + "\tid" + std::to_string(pos1) + "\t" + ref + "\t" + alt +
                        "\t.\tPASS\t.");
    }
    void read(const RecordSpec& s) {
        owned.push_back(makeRead(s));
        reads.push_back(owned.back().get());
    }
    // Call it once the records and reads are added. A failed ASSERT leaves only this function, so
    // the caller goes on to its own checks. When begin refuses the window, targets stays as it
    // was.
    void run(Locus first, Locus end) {
        events.assign(lines.size(), VCFCache::Event());
        std::vector<const VCFCache::Event*> recs;
        for (size_t i = 0; i < lines.size(); ++i) {
            ASSERT_EQ(events[i].parse(&lines[i][0]), 0);
            recs.push_back(&events[i]);
        }
        // Test reads have no read group (an extended flag): only SAM bits here.
        if (finder.begin(first, end)) finder.scan(first, end, recs, reads, 0x704, targets);
    }
};

TEST(TargetFinderTest, KnownRecords) {
    {
        SCOPED_TRACE("a known SNP no read covers makes no target");
        Scan s;
        s.known(151, "A", "C");
        s.run(100, 300);
        EXPECT_TRUE(s.targets.empty());
    }
    {
        SCOPED_TRACE("a covered known SNP, and ALT '.', give point targets");
        Scan s;
        s.known(151, "A", "C");
        s.known(171, "A", ".");
        // The read covers 140 up to but not including 190, hence both known positions, 150 and
        // 170.
        s.read(RecordSpec("r", 0, 0, 140, "50M"));
        s.run(100, 300);
        ASSERT_EQ(s.targets.size(), 1u);  // 170 lies before the first's reach, 190
        EXPECT_EQ(s.targets[0].start, 150);
        EXPECT_EQ(s.targets[0].kind, realign::TARGET_POINT);
        // The two points are 20 apart, yet they share one target because the second lies within
        // the reach of the first.
        EXPECT_EQ(s.targets[0].points, (std::vector<int32_t>{150, 170}));
    }
    {
        SCOPED_TRACE("a single known insertion");
        Scan s;
        s.known(151, "A", "ACC");
        s.run(100, 300);
        ASSERT_EQ(s.targets.size(), 1u);
        EXPECT_EQ(s.targets[0].start, 150);
        EXPECT_EQ(s.targets[0].stop, 151);
        // No read is present, so the reach comes from the record alone and ends right behind the
        // insertion.
        EXPECT_EQ(s.targets[0].farestPos, 151);
        EXPECT_TRUE(s.targets[0].known);
        EXPECT_EQ(s.targets[0].indelEnd, 151);
    }
    {
        SCOPED_TRACE("a multi-allelic insertion has no insertion flag");
        Scan s;
        s.known(151, "A", "ACC,ACCC");
        s.run(100, 300);
        ASSERT_EQ(s.targets.size(), 1u);
        // With two ALT alleles the stop equals the start, where the single insertion above had a
        // stop one further on.
        EXPECT_EQ(s.targets[0].stop, 150);
        EXPECT_TRUE(s.targets[0].known);
        EXPECT_EQ(s.targets[0].kind, realign::TARGET_INDEL);
    }
    {
        SCOPED_TRACE("a known deletion flags every REF base");
        Scan s;
        s.known(151, "ACGT", "A");
        s.known(301, "A", "<DEL>");  // symbolic: ignored
        s.run(100, 400);
        ASSERT_EQ(s.targets.size(), 1u);
        EXPECT_EQ(s.targets[0].start, 150);
        // ACGT at 150 covers 150 to 153, and the reach is the position after it.
        EXPECT_EQ(s.targets[0].indelEnd, 153);
        EXPECT_EQ(s.targets[0].farestPos, 154);
    }
}

TEST(TargetFinderTest, ReadEvidence) {
    {
        SCOPED_TRACE("a deletion and an insertion in reads");
        Scan s;
        s.read(RecordSpec("d", 0, 0, 100, "50M2D50M"));
        s.read(RecordSpec("i", 0, 0, 400, "30M3I30M"));
        s.read(RecordSpec("first", 0, 0, 600, "3I30M"));  // leading insertion: no evidence
        s.run(0, 1000);
        ASSERT_EQ(s.targets.size(), 2u);
        EXPECT_EQ(s.targets[0].start, 150);
        EXPECT_EQ(s.targets[0].indelEnd, 151);
        // The reach is the end of the read: 100 + 50 + 2 + 50 = 202, since deleted bases use up
        // reference.
        EXPECT_EQ(s.targets[0].farestPos, 202);
        // An insertion lies between two bases: 30 matches from 400 end at 429, so the target runs
        // from 429 to 430.
        EXPECT_EQ(s.targets[1].start, 429);
        EXPECT_EQ(s.targets[1].stop, 430);
        EXPECT_EQ(s.targets[1].farestPos, 460);
    }
    {
        SCOPED_TRACE("an event at the last target's reach starts a new target");
        Scan s;
        s.read(RecordSpec("a", 0, 0, 100, "10M1D10M"));  // ends 121
        s.read(RecordSpec("b", 0, 0, 111, "10M1D10M"));  // deletion at 121
        s.run(0, 300);
        // The second deletion is at 111 + 10 = 121, and the first reach is also 121. The reach is
        // exclusive, so they stay apart.
        ASSERT_EQ(s.targets.size(), 2u);
        EXPECT_EQ(s.targets[0].farestPos, 121);
        EXPECT_EQ(s.targets[1].start, 121);
    }
    {
        SCOPED_TRACE("an event inside the reach merges");
        Scan s;
        s.read(RecordSpec("a", 0, 0, 100, "10M1D30M"));
        s.read(RecordSpec("b", 0, 0, 111, "10M1D10M"));
        s.run(0, 300);
        // The longer last match moves the first reach to 100 + 10 + 1 + 30 = 141, and the deletion
        // at 121 now falls inside it.
        ASSERT_EQ(s.targets.size(), 1u);
        EXPECT_EQ(s.targets[0].indelStart, 110);
        EXPECT_EQ(s.targets[0].indelEnd, 121);
    }
    {
        SCOPED_TRACE("duplicates and unmapped reads give no evidence");
        Scan s;
        // Both flags, 0x400 and 0x100, are in the mask that run passes to the scan; the same CIGAR
        // without them gave a target above.
        s.read(RecordSpec("dup", 0x400, 0, 100, "10M1D10M"));
        s.read(RecordSpec("sec", 0x100, 0, 100, "10M1D10M"));
        s.run(0, 300);
        EXPECT_TRUE(s.targets.empty());
    }
}

TEST(TargetFinderTest, ShortInsertPairsSpeakForTheirOwnPart) {
    // Insert size 50: the forward read's deletion past the fragment end and
    // the reverse read's deletion before its mate's start give nothing.
    Scan s;
    // The fragment ends at 100 + 50 = 150, but the deletion is at 160.
    s.read(RecordSpec("p", 0x1 | 0x20 | 0x40, 0, 100, "60M2D20M", 0, 110, 50));
    // The deletion is at 90 + 5 = 95, ahead of the mate's start at 100.
    s.read(RecordSpec("p", 0x1 | 0x10 | 0x80, 0, 90, "5M2D60M", 0, 100, -50));
    s.run(0, 400);
    EXPECT_TRUE(s.targets.empty());
    Scan t;
    // The same read with an insert size of 500 has its fragment end at 600, so the deletion at 160
    // counts.
    t.read(RecordSpec("p", 0x1 | 0x20 | 0x40, 0, 100, "60M2D20M", 0, 110, 500));
    t.run(0, 400);
    EXPECT_EQ(t.targets.size(), 1u);
}

TEST(TargetFinderTest, IntervalsRestrictEvents) {
    std::vector<Interval> iv = {Interval("c", 400, 500)};
    Scan s;
    // Replaces the unrestricted setup made by the constructor. Of the two deletions, 150 lies
    // outside the interval and 450 inside it.
    s.finder.reset("c", 0, 100000, true, &iv);
    s.read(RecordSpec("a", 0, 0, 100, "50M2D50M"));
    s.read(RecordSpec("b", 0, 0, 420, "30M2D50M"));
    s.run(0, 1000);
    ASSERT_EQ(s.targets.size(), 1u);
    EXPECT_EQ(s.targets[0].start, 450);
    // A window past every interval is not scanned at all.
    EXPECT_FALSE(s.finder.begin(600, 700));
    // Restriction switched on without a list means that no window is scanned, as opposed to every
    // window.
    TargetFinder none;
    none.reset("c", 0, 1000, true, nullptr);
    EXPECT_FALSE(none.begin(0, 100));
}

}  // namespace
