// The realignment stage's alignment records, best-alignment choice, read
// rewriting and bin hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/hybrid/HybridRealigner.h"
#include "base/hash/MurmurHash.h"
#include "readdata/bam/BamRecord.h"

namespace {

// Settings with two known contigs and the other values left at their defaults, which the tests of
// limits rely on.
struct Fixture {
    HybridStage3::Settings s;
    Fixture() {
        s.ref_tids["chr1"] = 0;
        s.ref_tids["chr2"] = 1;
    }
    AlignInfo ai(const std::string& text) {
        AlignInfo a;
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void. After a failed parse the record is still returned.
        EXPECT_TRUE(a.parse(text, s.ref_tids)) << text;
        return a;
    }
};

TEST(AlignInfoText, RoundTripOrderAndSA) {
    Fixture f;
    AlignInfo a = f.ai("chr1,100,-,5S45M2D50M,0,0");
    EXPECT_TRUE(a.rev);
    EXPECT_EQ(a.alignRange.start, 100u);
    // The end counts the bases that use the reference, 100 + 45 + 2 + 50 = 197; the 5 clipped
    // bases do not.
    EXPECT_EQ(a.alignRange.end, 197u);
    EXPECT_EQ(a.toString(), "chr1,100,-,5S45M2D50M,0,0");
    AlignInfo bad;
    // One fault per text: a strand other than + or -, a missing last field and a contig that is
    // not in ref_tids. NO_COOR below is accepted without being listed there.
    for (const char* t : {"chr1,100,*,10M,0,0", "chr1,100,+,10M,0", "chrX,1,+,10M,0,0"}) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(bad.parse(t, f.s.ref_tids));
    }
    EXPECT_EQ(f.ai("NO_COOR,0,+,100M,0,0").toString(), "NO_COOR,0,+,100M,0,0");
    // No length cut: a long CIGAR survives text and parse.
    std::string cig;
    for (int i = 0; i < 80; ++i) cig += "1M1I";
    AlignInfo longOne = f.ai("chr2,5,+," + cig + ",0,0");
    EXPECT_GT(longOne.toString().size(), 255u);
    EXPECT_EQ(f.ai(longOne.toString()).toString(), longOne.toString());

    std::vector<AlignInfo> list;
    // The semicolon at the end adds no empty entry, and joinAlignInfos writes none at the end.
    // Sorting goes by contig, then start, then + before -.
    ASSERT_TRUE(parseSA("chr2,5,+,10M,0,0;chr1,9,-,10M,0,0;chr1,9,+,10M,0,0;", f.s.ref_tids, list));
    ASSERT_EQ(list.size(), 3u);
    std::sort(list.begin(), list.end());
    EXPECT_EQ(joinAlignInfos(list), "chr1,9,+,10M,0,0;chr1,9,-,10M,0,0;chr2,5,+,10M,0,0");
    EXPECT_EQ(joinAlignInfos({}), "");
}

// A lower last field is better, and the mapping quality is the gap by which the winner beats the
// best one before it. A lone candidate gets 40.
TEST(BestRefAlign, SingleTable) {
    Fixture f;
    AlignInfo best;
    int mapq = -1;
    ASSERT_TRUE(HybridStage3::getBestRefAlign(f.s, {f.ai("chr1,10,+,10M,0,0")}, best, mapq));
    EXPECT_EQ(mapq, 40);
    // 10 then 0: the later one wins by 10; 0 then 10: the 10 is skipped.
    ASSERT_TRUE(HybridStage3::getBestRefAlign(f.s, {f.ai("chr1,10,+,10M,0,10"), f.ai("chr1,50,+,10M,0,0")}, best, mapq));
    EXPECT_EQ(mapq, 10);
    EXPECT_EQ(best.alignRange.start, 50u);
    // The list is read once from front to back, so the order matters: a worse candidate that comes
    // later leaves the mapping quality at 40, while the reverse order above gives 10.
    ASSERT_TRUE(HybridStage3::getBestRefAlign(f.s, {f.ai("chr1,50,+,10M,0,0"), f.ai("chr1,10,+,10M,0,10")}, best, mapq));
    EXPECT_EQ(mapq, 40);
    // Ties: mapq 0, the lower hash of the text whatever the order.
    AlignInfo x = f.ai("chr1,10,+,10M,0,0"), y = f.ai("chr2,10,+,10M,0,0");
    // The expected winner is worked out with the same hash and seed, so the test does not depend
    // on which of the two texts hashes lower.
    const std::string lower = murmurHash64A(x.toString().data(), x.toString().size(), 0xc70f6907ULL) <
                                      murmurHash64A(y.toString().data(), y.toString().size(), 0xc70f6907ULL)
                                  ? x.toString()
                                  : y.toString();
    for (const auto& l : {std::vector<AlignInfo>{x, y}, std::vector<AlignInfo>{y, x}}) {
        ASSERT_TRUE(HybridStage3::getBestRefAlign(f.s, l, best, mapq));
        EXPECT_EQ(mapq, 0);
        EXPECT_EQ(best.toString(), lower);
    }
    // nm above max_nm; qual above max_qm.
    EXPECT_FALSE(HybridStage3::getBestRefAlign(f.s, {f.ai("chr1,10,+,10M,1,0")}, best, mapq));
    // The same candidate is refused with the default limit and accepted once it is 1. The last
    // check has nm 0, so only its 41 can be the reason for refusing it.
    f.s.max_nm = 1;
    EXPECT_TRUE(HybridStage3::getBestRefAlign(f.s, {f.ai("chr1,10,+,10M,1,0")}, best, mapq));
    EXPECT_FALSE(HybridStage3::getBestRefAlign(f.s, {f.ai("chr1,10,+,10M,0,41")}, best, mapq));
}

// The penalty is 0 up to a length of 500. Beyond that it is 10 plus one for each full 50 bases of
// excess: 501 gives 10 and 1000 gives 10 + 500 / 50 = 20. Below zero the distance from zero counts
// the same way, so -49 gives 10 and -50 gives 11.
TEST(BestRefAlign, PairFragmentPenalties) {
    Fixture f;
    // First read forward at [1000, 1100); the second reverse ending so that
    // the fragment is l long: end = 1000 + l, i.e. start = 900 + l.
    const struct {
        int l, penalty;
    } rows[] = {{300, 0}, {500, 0}, {501, 10}, {1000, 20}, {-1, 10}, {-49, 10}, {-50, 11}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.l);
        // A competitor pair of penalty 0 shows the penalty as the mapq.
        std::pair<std::vector<AlignInfo>, std::vector<AlignInfo>> c;
        c.first = {f.ai("chr1,1000,+,100M,0,0")};
        // The competitor ends at 1250, a fragment of 250. It has to come second: a better pair
        // found later sets the mapping quality to the gap, whereas a worse one found later would
        // leave it at 40.
        c.second = {f.ai("chr1," + std::to_string(900 + row.l) + ",-,100M,0,0"), f.ai("chr1,1150,-,100M,0,0")};
        std::pair<AlignInfo, AlignInfo> best;
        int mapq = -1;
        ASSERT_TRUE(HybridStage3::getBestRefAlign(f.s, c, best, mapq));
        // A penalty of 0 ties with the competitor: mapq 0.
        if (row.penalty > 0) {
            EXPECT_EQ(best.second.alignRange.start, 1150u);
        }
        EXPECT_EQ(mapq, row.penalty);
    }
    std::pair<AlignInfo, AlignInfo> best;
    int mapq;
    // A pair needs opposite strands and one shared contig. With no candidate pair that meets both,
    // the call returns false.
    std::pair<std::vector<AlignInfo>, std::vector<AlignInfo>> same{{f.ai("chr1,100,+,100M,0,0")},
                                                                    {f.ai("chr1,300,+,100M,0,0")}};
    EXPECT_FALSE(HybridStage3::getBestRefAlign(f.s, same, best, mapq));
    std::pair<std::vector<AlignInfo>, std::vector<AlignInfo>> cross{{f.ai("chr1,100,+,100M,0,0")},
                                                                     {f.ai("chr2,300,-,100M,0,0")}};
    EXPECT_FALSE(HybridStage3::getBestRefAlign(f.s, cross, best, mapq));
}

TEST(AdjustClonedRead, PairTemplateLengthAndDeletion) {
    Fixture f;
    // The NM tag is its name, the type C and one byte. That byte is zero here, so the string needs
    // its length given, or it would end before the value.
    auto r0 = readtest::makeRead(readtest::RecordSpec("p", 0x41, 0, 10, "100M", 0, 500, 0, "", {},
                                                      readtest::zTag("MD", "100") + std::string("NMC\x00", 4)));
    auto r1 = readtest::makeRead(readtest::RecordSpec("p", 0x91, 0, 500, "100M", 0, 10));
    std::pair<ClonedRead*, ClonedRead*> reads{new ClonedRead(r0.get()), new ClonedRead(r1.get())};
    // The pair is passed by reference, because the call can replace its pointers with null. The
    // fragment runs from 100 to 400, which gives 300 for the first read and -300 for the reverse
    // one.
    HybridStage3::adjustClonedRead(f.s, reads, {f.ai("chr1,100,+,100M,0,0"), f.ai("chr1,300,-,100M,0,0")}, 40);
    ASSERT_TRUE(reads.first && reads.second);
    EXPECT_EQ(reads.first->isize, 300);
    EXPECT_EQ(reads.second->isize, -300);
    EXPECT_TRUE(reads.first->writeOrgAlign);
    EXPECT_EQ(reads.first->mpos, 300);
    // 0x20 says that the mate is reverse. The input record does not carry it, so it was set from
    // the second read's new strand.
    EXPECT_TRUE(reads.first->flag & 0x20);
    readtest::RecordPtr out;
    reads.first->toBam(out.get());
    EXPECT_NE(bam1_aux_find(out.get(), "XR"), nullptr);
    delete reads.first;
    delete reads.second;

    std::pair<ClonedRead*, ClonedRead*> gone{new ClonedRead(r0.get()), new ClonedRead(r1.get())};
    // One read without coordinates is enough to drop both, although the first has a valid new
    // place.
    HybridStage3::adjustClonedRead(f.s, gone, {f.ai("chr1,100,+,100M,0,0"), f.ai("NO_COOR,0,+,100M,0,0")}, 40);
    EXPECT_EQ(gone.first, nullptr);
    EXPECT_EQ(gone.second, nullptr);

    // Unmoved: no XR.
    ClonedRead* same = HybridStage3::adjustClonedRead(f.s, new ClonedRead(r0.get()), f.ai("chr1,10,+,100M,0,0"), 7);
    ASSERT_NE(same, nullptr);
    EXPECT_FALSE(same->writeOrgAlign);
    EXPECT_EQ(same->mapq, 7);
    delete same;
    EXPECT_EQ(HybridStage3::adjustClonedRead(f.s, new ClonedRead(r0.get()), f.ai("NO_COOR,0,+,100M,0,0"), 7), nullptr);
}

// Keeps the records written to it.
class CaptureWriter : public ReadWriter {
public:
    CaptureWriter() : ReadWriter("capture", {}) {}
    ~CaptureWriter() override {
        for (bam1_t* b : records) bam1_destroy(b);
    }
    int doneBam() override { return 0; }
    int write(const bam1_t* record) override {
        // The tests reuse one buffer for the records they write, so a stored pointer would show
        // the last record in all entries. The clones belong to this writer and are freed in its
        // destructor.
        records.push_back(bam1_clone(record));
        return 0;
    }
    void enableAsync(thread_coop*) override {}
    std::vector<bam1_t*> records;
};

TEST(WriteClonedRead, MovedReadsLoseDifferenceTags) {
    Fixture f;
    const std::string tags = readtest::zTag("MD", "100") + readtest::zTag("MC", "100M") + std::string("NMC\x01", 4);
    auto r0 = readtest::makeRead(readtest::RecordSpec("p", 0x41, 0, 10, "100M", 0, 500, 0, "", {}, tags));
    auto r1 = readtest::makeRead(readtest::RecordSpec("p", 0x91, 0, 500, "100M", 0, 10, 0, "", {}, tags));
    readtest::RecordPtr buf;
    CaptureWriter w;
    // A moved single-end read: no NM, no MD (the MD would be stale), XR set.
    ClonedRead* single = HybridStage3::adjustClonedRead(f.s, new ClonedRead(r0.get()), f.ai("chr2,50,+,100M,0,0"), 40);
    writeClonedRead(&w, single, buf.get());
    // The same read left in place keeps them.
    ClonedRead* kept = HybridStage3::adjustClonedRead(f.s, new ClonedRead(r0.get()), f.ai("chr1,10,+,100M,0,0"), 40);
    writeClonedRead(&w, kept, buf.get());
    delete single;
    delete kept;
    // A moved pair: both reads lose NM, MD and MC, the unmoved one too.
    std::pair<ClonedRead*, ClonedRead*> pair{new ClonedRead(r0.get()), new ClonedRead(r1.get())};
    // Only the second read gets a new start. The pair is still treated as one, and both records
    // carry XR.
    HybridStage3::adjustClonedRead(f.s, pair, {f.ai("chr1,10,+,100M,0,0"), f.ai("chr1,700,-,100M,0,0")}, 40);
    writeClonedPairs(&w, {pair}, buf.get());
    delete pair.first;
    delete pair.second;
    ASSERT_EQ(w.records.size(), 4u);
    // Rows follow the order of writing: the moved single read, the same read left in place, then
    // the two reads of the pair. The single read keeps MC when moved, as that tag describes its
    // mate.
    const struct {
        bool nm, md, mc, xr;
    } want[] = {{false, false, true, true}, {true, true, true, false}, {false, false, false, true},
                {false, false, false, true}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bam1_aux_find(w.records[i], "NM") != nullptr, want[i].nm);
        EXPECT_EQ(bam1_aux_find(w.records[i], "MD") != nullptr, want[i].md);
        EXPECT_EQ(bam1_aux_find(w.records[i], "MC") != nullptr, want[i].mc);
        EXPECT_EQ(bam1_aux_find(w.records[i], "XR") != nullptr, want[i].xr);
    }
    // The fragment runs from 10 to 700 + 100 = 800, and the reverse read takes the negative
    // length.
    EXPECT_EQ(w.records[3]->core.tlen, -790);
}

// The candidates form a forward and reverse pair with a fragment of 300, so they can win without a
// penalty. They are ignored when both reads match their own place. Without any best pair, a
// NO_COOR match on one read alone drops both; otherwise both stay where they were.
TEST(DecidePair, KeepMoveOrDrop) {
    Fixture f;
    auto first = readtest::makeRead(readtest::RecordSpec("p", 0x61, 0, 100, "100M", 0, 300));
    auto second = readtest::makeRead(readtest::RecordSpec("p", 0x91, 0, 300, "100M", 0, 100));
    const struct {
        const char* what;
        bool mateOrg, mateUnmap, org, unmap;
        const char* mateCand;  // the first read's candidate ("" none)
        const char* cand;      // the second read's
        size_t written;
        uint64_t moved, dropped;
    } rows[] = {
        {"both at their own place", true, false, true, false, "chr1,5000,+,100M,0,0", "chr1,5200,-,100M,0,0", 2, 0, 0},
        {"a best pair moves both", false, false, true, false, "chr1,5000,+,100M,0,0", "chr1,5200,-,100M,0,0", 2, 2, 0},
        {"a NO_COOR best pair drops both", false, false, false, false, "NO_COOR,0,+,100M,0,0",
         "NO_COOR,0,-,100M,0,0", 0, 0, 2},
        {"no pair and a NO_COOR haplotype drops both", false, true, false, false, "", "", 0, 0, 2},
        {"no pair keeps both", false, false, false, false, "", "", 2, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PendingRead mate;
        // The pending mate owns its ClonedRead, while the second read is passed as the plain
        // record. An empty candidate text leaves its list empty.
        mate.read.reset(new ClonedRead(first.get()));
        mate.matchOrg = row.mateOrg;
        mate.matchUnmap = row.mateUnmap;
        if (*row.mateCand) mate.best_alignOnRef = {f.ai(row.mateCand)};
        std::vector<AlignInfo> cands;
        if (*row.cand) cands = {f.ai(row.cand)};
        CaptureWriter w;
        readtest::RecordPtr buf;
        HybridStage3::RealignStat st;
        decidePair(f.s, mate, second.get(), row.org, row.unmap, cands, &w, buf.get(), st, 0);
        EXPECT_EQ(w.records.size(), row.written);
        // Reads are counted singly, so a pair adds 2 whatever the outcome. Slots 4, 5 and 6 hold
        // the reads moved, dropped and written.
        EXPECT_EQ(st.counts[1], 2u);
        EXPECT_EQ(st.counts[4], row.moved);
        EXPECT_EQ(st.counts[5], row.dropped);
        EXPECT_EQ(st.counts[6], row.written);
        if (row.written) {
            // First read first.
            EXPECT_EQ(w.records[0]->core.flag & 0x80, 0);
            EXPECT_EQ(w.records[0]->core.pos, row.moved ? 5000 : 100);
        }
    }
}

// The read lies at chr1:1000, and a start up to and including 100 bases away on either side is its
// own place, whatever the strand. Such candidates and NO_COOR set a flag and are taken out of the
// list, so only real alternatives remain.
TEST(OwnPlaceFilter, HundredBasesIsTheReadsOwnPlace) {
    Fixture f;
    const struct {
        const char* cand;
        bool org, unmap;
        size_t kept;
    } rows[] = {
        {"chr1,1100,+,100M,0,0", true, false, 0},
        {"chr1,900,-,100M,0,0", true, false, 0},
        {"chr1,1101,+,100M,0,0", false, false, 1},
        {"chr1,899,+,100M,0,0", false, false, 1},
        {"chr2,1000,+,100M,0,0", false, false, 1},
        {"NO_COOR,0,+,100M,0,0", false, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cand);
        // Both flags start as true to show that the filter clears them when nothing matches.
        bool o = true, u = true;
        std::vector<AlignInfo> kept = ownPlaceFilter("chr1", 1000, {f.ai(row.cand)}, o, u);
        EXPECT_EQ(o, row.org);
        EXPECT_EQ(u, row.unmap);
        EXPECT_EQ(kept.size(), row.kept);
    }
}

// The hash multiplies by 131 before it adds the next character, starting from 0: "ab" gives 97 *
// 131 + 98 = 12805. Order therefore counts, and an empty name gives 0.
TEST(UnpairedBin, NameHash) {
    EXPECT_EQ(unpairedBinHash(""), 0u);
    EXPECT_EQ(unpairedBinHash("ab"), uint64_t('a') * 131 + 'b');
}

}  // namespace
