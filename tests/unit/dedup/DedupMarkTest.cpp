// Duplicate marking of one shard and mate fix-up, on hand-made reads.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "algo/algo/AlgoContext.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/MateInfo.h"
#include "algo/demo/LocusStat.h"
#include "readdata/reads/Read.h"

namespace {

// Reads of 100 matched bases with constant qualities; the deque keeps
// addresses stable.
struct Reads {
    std::deque<std::string> names;
    std::deque<std::vector<uint32_t>> cigars;
    std::deque<std::vector<uint8_t>> quals;
    std::deque<Read> reads;

    Read* add(const char* name, uint16_t flag, Locus pos, int32_t mtid, int32_t mpos, uint8_t q = 30,
              int32_t isize = 0) {
        names.emplace_back(name);
        // A CIGAR word holds the length above four bits of operation code; code 0 is a match, so
        // this is 100M.
        cigars.push_back({100u << 4});
        quals.emplace_back(100, q);
        reads.emplace_back();
        Read& r = reads.back();
        // The read borrows its name, CIGAR and qualities from the deques, so it is valid only
        // while this Reads object lives.
        r.qname = names.back().c_str();
        r.flag = flag;
        r.tid = 0;
        r.pos = pos;
        r.end = pos + 100;
        r.mtid = mtid;
        r.mpos = mpos;
        r.isize = isize;
        r.cigar = cigars.back().data();
        r.ncigar = 1;
        r.quals = quals.back().data();
        r.len = 100;
        return &r;
    }
    // A forward/reverse pair: first read at a, second (reverse) at b.
    std::pair<Read*, Read*> pair(const char* name, Locus a, Locus b, uint8_t q = 30) {
        // The insert size spans both reads, from a to the end of the second: for 1000 and 1300 it
        // is 400 here and -400 on the mate.
        Read* x = add(name, 0x1 | 0x2 | 0x40 | 0x20, a, 0, int32_t(b), q, int32_t(b + 100 - a));
        Read* y = add(name, 0x1 | 0x2 | 0x80 | 0x10, b, 0, int32_t(a), q, -int32_t(b + 100 - a));
        return {x, y};
    }
};

struct Marked {
    ReadPtrSet dups;
    DedupCounters counters{std::vector<int64_t>(DC_COUNT, 0)};
    std::vector<Histogram> hists{Histogram(1.0, 1.0, 2147483647.0)};
};

void mark(const std::vector<Read*>& list, Marked& m, const DedupParams& p = DedupParams(), Locus begin = 0,
          Locus end = 100000) {
    AlgoContext ctx;
    MateInfoByVcf info;
    DedupImpl::markDup(p, ctx, info, begin, begin, end, list, 0x20B04, m.dups, {0}, m.counters, 100, m.hists,
                       nullptr);
}

// Both pairs share both ends, and the one with base quality 20 loses to the one with 35. One
// fragment shares the start 1000 with them; the other, at 1001, matches nothing, since the default
// parameters do not join starts one base apart.
TEST(MarkDup, LowerScoringPairAndFragmentOnAPairEnd) {
    Reads rs;
    auto good = rs.pair("good", 1000, 1300, 35);
    auto poor = rs.pair("poor", 1000, 1300, 20);
    // Higher score than either pair, still a duplicate of the kept pair's end.
    Read* frag = rs.add("frag", 0, 1000, -1, -1, 60);
    Read* other = rs.add("other", 0, 1001, -1, -1, 20);
    Marked m;
    mark({good.first, poor.first, frag, other, good.second, poor.second}, m);
    EXPECT_TRUE(m.dups.contains(poor.first));
    EXPECT_TRUE(m.dups.contains(poor.second));
    EXPECT_FALSE(m.dups.contains(good.first));
    EXPECT_FALSE(m.dups.contains(good.second));
    EXPECT_TRUE(m.dups.contains(frag));
    EXPECT_FALSE(m.dups.contains(other));
    // The three are both reads of poor and the fragment at 1000. The counters count reads, so two
    // pairs give 4 below.
    EXPECT_EQ(m.counters[0][DC_DUPED], 3);
    EXPECT_EQ(m.counters[0][DC_DUPED_PAIRED], 2);
    EXPECT_EQ(m.counters[0][DC_DUPED_UNPAIRED], 1);
    EXPECT_EQ(m.counters[0][DC_PAIRED], 4);
    EXPECT_EQ(m.counters[0][DC_UNPAIRED], 2);
}

TEST(MarkDup, FarMateWithoutRecordIsKeptButShadowsFragments) {
    Reads rs;
    // Two reads whose mates lie 10 kb away, with no score-info record.
    Read* a = rs.add("a", 0x1 | 0x40, 2000, 0, 12000, 20);
    Read* b = rs.add("b", 0x1 | 0x40, 2000, 0, 12000, 30);
    Read* frag = rs.add("frag", 0, 2000, -1, -1, 60);
    Marked m;
    // The mates are neither in the list nor in the mate info, so a and b cannot be compared as
    // pairs and both stay. A paired read still outranks a fragment at the same position, even one
    // of quality 60.
    mark({a, b, frag}, m);
    EXPECT_FALSE(m.dups.contains(a));
    EXPECT_FALSE(m.dups.contains(b));
    EXPECT_TRUE(m.dups.contains(frag));
}

TEST(MarkDup, ToleranceGroupsFivePrimeEnds) {
    Reads rs;
    Read* r100 = rs.add("x100", 0, 100, -1, -1, 60);
    Read* r104 = rs.add("x104", 0, 104, -1, -1, 50);
    Read* r108 = rs.add("x108", 0, 108, -1, -1, 10);
    Read* far = rs.add("x200", 0, 200, -1, -1, 10);
    DedupParams p;
    // Positions 100, 104 and 108 form one group because each step is within 5, although the outer
    // two are 8 apart. The read at 108 is kept despite its quality of 10, so position and not
    // score decides here.
    p.coord_tol = 5;
    p.coord_end5_only = 1;
    Marked m;
    mark({r100, r104, r108, far}, m, p);
    EXPECT_TRUE(m.dups.contains(r100));
    EXPECT_TRUE(m.dups.contains(r104));
    EXPECT_FALSE(m.dups.contains(r108));
    EXPECT_FALSE(m.dups.contains(far));
}

TEST(MarkDup, ReadsOutsideTheShardCompareButAreNotCounted) {
    Reads rs;
    Read* before = rs.add("before", 0, 500, -1, -1, 10);
    Read* inside = rs.add("inside", 0, 1000, -1, -1, 10);
    Read* twin = rs.add("twin", 0, 500, -1, -1, 40);
    Marked m;
    // The shard runs from 900 to 2000. The two reads at 500 are compared with each other, and
    // quality 10 loses to 40, but the counters see just the read at 1000.
    mark({before, twin, inside}, m, DedupParams(), 900, 2000);
    EXPECT_TRUE(m.dups.contains(before));
    EXPECT_EQ(m.counters[0][DC_READS], 1);
    EXPECT_EQ(m.counters[0][DC_DUPED], 0);
}

TEST(FixMate, StaleMateBitsAndShardBounds) {
    Reads rs;
    auto p = rs.pair("p", 1000, 1300);
    p.first->flag &= uint16_t(~0x20);  // stale: the mate is reverse
    auto q = rs.pair("q", 100, 300);   // starts before the shard
    q.second->flag &= uint16_t(~0x20);
    q.second->flag |= 0x20;            // stale: the mate is forward
    AlgoContext ctx;
    MateInfoByVcf info;
    MateFixMap fixes;
    DedupImpl::fixMate(DedupParams(), ctx, info, 500, 500, 5000, {q.first, q.second, p.first, p.second}, 0x20900,
                       fixes);
    // p.second already agreed with its mate, and q lies before 500, so the wrong bit in q.second
    // is not reported.
    ASSERT_EQ(fixes.size(), 1u);
    ASSERT_TRUE(fixes.count(p.first));
    EXPECT_EQ(fixes[p.first].flags, p.first->flag | 0x20);
    EXPECT_EQ(fixes[p.first].isize, p.first->isize);
}

TEST(FixMate, PairsOfOneSegmentAreRefused) {
    Reads rs;
    // Both reads claim to be the first of the pair (0x40), so the shared name does not make them
    // mates.
    Read* a = rs.add("same", 0x1 | 0x40, 1000, 0, 1200);
    Read* b = rs.add("same", 0x1 | 0x40 | 0x10, 1200, 0, 1000);
    AlgoContext ctx;
    MateInfoByVcf info;
    MateFixMap fixes;
    try {
        DedupImpl::fixMate(DedupParams(), ctx, info, 0, 0, 5000, {a, b}, 0x20900, fixes);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::strstr(e.what(), "Dedup: reads same are not pairend reads"), nullptr) << e.what();
    }
}

}  // namespace
