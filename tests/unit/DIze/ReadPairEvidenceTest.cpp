// The read-pair evidence queries: which reads the classifier takes (case
// table over pair records parsed from text), the interval counting by class,
// sample and strand, and the range queries against a linear scan.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestReads.h"
#include "algo/DIze/ReadPairEvidence.h"

namespace {

// Pair records of the mate file parsed from their text, as the VCF reader
// hands them out.
struct Records {
    // Both deques grow at the back only, and a deque then keeps its elements at their addresses,
    // so the event pointers handed to evidence stay valid while more records are added. A vector
    // of events could move them.
    std::deque<std::vector<char>> texts;
    std::deque<VCFCache::Event> events;
    PairEvidence evidence;

    // The record the mate of a read on contig at pos (0-based) writes.
    void add(const std::string& contig, Locus pos, const std::string& name, int mateFlag, int cls, int tumor,
             const std::string& mateContig, int64_t matePos, const std::string& extra = "aprmapq=60;aprend=5150") {
        // The POS column is 1-based, so pos 1000 is written as 1001 and is 1000 again after
        // parsing, while matePos goes into aprpos unchanged. An empty extra leaves out its
        // separating semicolon too.
        const std::string line = contig + "\t" + std::to_string(pos + 1) + "\t" + name + "\t*\t*\t" +
                                 std::to_string(mateFlag) + "\t*\tAR=" + std::to_string(cls) + ";TN=" +
                                 std::to_string(tumor) + ";OR=1;aprrname=" + mateContig + ";aprpos=" +
                                 std::to_string(matePos) + (extra.empty() ? "" : ";" + extra);
        texts.emplace_back(line.begin(), line.end());
        // parse gets a bare pointer without a length, so the text needs its terminating zero.
        texts.back().push_back(0);
        events.emplace_back();
        // A failed ASSERT returns from add alone: the bad record does not reach evidence, but the
        // calling test goes on.
        ASSERT_EQ(events.back().parse(texts.back().data()), 0) << line;
        evidence.add(&events.back());
        // finish runs after each record instead of once at the end, so a test can look names up
        // after any add, and records added after an earlier finish must be found as well.
        evidence.finish();
    }
};

// SAM flag bits, seen from the read that carries them. A pair record carries the flag of the mate
// that wrote it, so a read with kMateReverse is matched by a record with kReverse.
constexpr uint16_t kPaired = 0x1, kUnmapped = 0x4, kMateUnmapped = 0x8, kReverse = 0x10, kMateReverse = 0x20;

TEST(MatchAbnormalPairRead, CaseTable) {
    // The read: chr1:1000 (0-based), 150 bases, mate at matePos on mateContig.
    struct Case {
        const char* name;
        uint16_t flag;
        uint8_t mapq;
        bool tumor;
        const char* mateContig;
        int32_t matePos;
        int records;  // 0: none; 1: one matching; 2: two at the read's position
        // Class and sample go into the record's AR and TN fields, apart from the read's own flag
        // and tumor, so that a row can make the two disagree.
        int recordClass;
        int recordTumor;
        int mateFlag;
        const char* extra;
        bool accepted;
        // Compared for accepted rows alone; rejected rows hold 0 as a filler. Among the accepted
        // ones 0 stands for opposite strands, 1 for the same strand and 2 for an unmapped mate.
        int cls;
    };
    // The end 5150 fits a 150-base mate at 5000, yet rows with the mate elsewhere use it too. The
    // row with the mate at chr2:10 still expects mateEnd 5150, so the end is read from the record
    // and not computed from the mate's position.
    const char* kInfo = "aprmapq=60;aprend=5150";
    const Case cases[] = {
        {"opposite strands", kPaired | kMateReverse, 60, true, "chr1", 5000, 1, 0, 1, kPaired | kReverse, kInfo, true, 0},
        {"same strand", kPaired, 60, true, "chr1", 5000, 1, 1, 1, kPaired, kInfo, true, 1},
        {"record class disagrees", kPaired, 60, true, "chr1", 5000, 1, 0, 1, kPaired, kInfo, false, 0},
        {"record sample disagrees", kPaired | kMateReverse, 60, true, "chr1", 5000, 1, 0, 0, kPaired | kReverse,
         kInfo, false, 0},
        {"normal read", kPaired | kMateReverse, 60, false, "chr1", 5000, 1, 0, 0, kPaired | kReverse, kInfo, true, 0},
        {"mapping quality 255", kPaired | kMateReverse, 255, true, "chr1", 5000, 1, 0, 1, kPaired | kReverse, kInfo,
         false, 0},
        {"mapping quality below the minimum", kPaired | kMateReverse, 19, true, "chr1", 5000, 1, 0, 1,
         kPaired | kReverse, kInfo, false, 0},
        {"mapping quality at the minimum", kPaired | kMateReverse, 20, true, "chr1", 5000, 1, 0, 1,
         kPaired | kReverse, kInfo, true, 0},
        {"not paired", 0, 60, true, "chr1", 5000, 1, 0, 1, kPaired | kReverse, kInfo, false, 0},
        {"unmapped", kPaired | kUnmapped, 60, true, "chr1", 5000, 1, 0, 1, kPaired | kReverse, kInfo, false, 0},
        {"secondary", kPaired | 0x100, 60, true, "chr1", 5000, 1, 0, 1, kPaired | kReverse, kInfo, false, 0},
        {"supplementary", kPaired | 0x800, 60, true, "chr1", 5000, 1, 0, 1, kPaired | kReverse, kInfo, false, 0},
        {"mate unmapped, no record", kPaired | kMateUnmapped, 60, true, "chr1", 5000, 0, 0, 0, 0, kInfo, true, 2},
        {"no record", kPaired | kMateReverse, 60, true, "chr1", 5000, 0, 0, 1, kPaired | kReverse, kInfo, false, 0},
        {"two records at the read's position", kPaired | kMateReverse, 60, true, "chr1", 5000, 2, 0, 1,
         kPaired | kReverse, kInfo, false, 0},
        // Each pair is taken from one mate only.
        {"mate before the read", kPaired | kMateReverse, 60, true, "chr1", 900, 1, 0, 1, kPaired | kReverse, kInfo,
         false, 0},
        {"mate at the read's position", kPaired, 60, true, "chr1", 1000, 1, 1, 1, kPaired, kInfo, false, 0},
        {"mate on a later contig", kPaired | kMateReverse, 60, true, "chr2", 10, 1, 0, 1, kPaired | kReverse, kInfo,
         true, 0},
        {"mate on an earlier contig", kPaired | kMateReverse, 60, true, "chr0", 90000, 1, 0, 1, kPaired | kReverse,
         kInfo, false, 0},
        {"no aprend", kPaired | kMateReverse, 60, true, "chr1", 5000, 1, 0, 1, kPaired | kReverse, "aprmapq=60",
         false, 0},
        {"negative aprmapq", kPaired | kMateReverse, 60, true, "chr1", 5000, 1, 0, 1, kPaired | kReverse,
         "aprmapq=-1;aprend=5150", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dizetest::Reads reads;
        Read* r = reads.make(std::string(150, 'A'), "150M", 1000, c.tumor, c.mapq);
        r->flag = c.flag;
        r->mpos = c.matePos;
        Records rec;
        // A row with no records still gets the one at 1200 below, so "no record" means none at
        // position 1000, not empty evidence.
        if (c.records >= 1) rec.add("chr1", 1000, r->qname, c.mateFlag, c.recordClass, c.recordTumor, c.mateContig,
                                    c.matePos, c.extra);
        if (c.records == 2)
            rec.add("chr1", 1000, r->qname, c.mateFlag, c.recordClass, c.recordTumor, c.mateContig, c.matePos,
                    c.extra);
        // A record of the same name elsewhere is never the read's.
        rec.add("chr1", 1200, r->qname, c.mateFlag, c.recordClass, c.recordTumor, c.mateContig, c.matePos, c.extra);
        AbnormalRead a;
        // The window [1000, 2000) holds the read's start, so no row is rejected for its position.
        // The 20 is the quality minimum that the rows with 19 and 20 test from both sides.
        const bool ok = matchAbnormalPairRead(*r, 1000, 2000, "chr1", FilteredReadNames(), rec.evidence, 0, 20, a);
        ASSERT_EQ(ok, c.accepted);
        if (!ok) continue;
        EXPECT_EQ(a.cls, c.cls);
        EXPECT_EQ(a.tumor, c.tumor);
        EXPECT_EQ(a.forward, !(c.flag & kReverse));
        EXPECT_EQ(a.pos, 1000u);
        // 1000 plus 150 aligned bases: the end is one past the last base.
        EXPECT_EQ(a.end, 1150u);
        // Class 2 is accepted without a record, so there is nothing to fill the mate fields from
        // and they are not checked.
        if (c.cls != 2) {
            EXPECT_EQ(a.mateContig, c.mateContig);
            EXPECT_EQ(a.matePos, c.matePos);
            EXPECT_EQ(a.mateEnd, 5150);
        }
    }
}

// An unmapped mate is accepted without a record, so the empty rec cannot cause a rejection and the
// results come from the window or the name list. The window is half-open on the read's start:
// [1000, 1001) takes a read at 1000, while [1001, 2000) and [0, 1000) do not.
TEST(MatchAbnormalPairRead, WindowAndFilteredNames) {
    dizetest::Reads reads;
    Read* r = reads.make(std::string(150, 'A'), "150M", 1000, true);
    r->flag = kPaired | kMateUnmapped;
    Records rec;
    AbnormalRead a;
    const FilteredReadNames none;
    EXPECT_TRUE(matchAbnormalPairRead(*r, 1000, 1001, "chr1", none, rec.evidence, 0, 20, a));
    EXPECT_FALSE(matchAbnormalPairRead(*r, 1001, 2000, "chr1", none, rec.evidence, 0, 20, a));
    EXPECT_FALSE(matchAbnormalPairRead(*r, 0, 1000, "chr1", none, rec.evidence, 0, 20, a));
    // This window would take the read, so the listed name is the sole reason for the rejection.
    FilteredReadNames filtered{{r->qname, 1}};
    EXPECT_FALSE(matchAbnormalPairRead(*r, 1000, 2000, "chr1", filtered, rec.evidence, 0, 20, a));
}

// The three records named b are interleaved with others and must come back as one range in the
// order they were added: 100, 102, 104. The range runs over pointers to events, hence the double
// dereference.
TEST(PairEvidence, RecordsByNameInFileOrder) {
    Records rec;
    const char* names[] = {"b", "a", "b", "c", "b"};
    for (int i = 0; i < 5; ++i) rec.add("chr1", Locus(100 + i), names[i], 0, 0, 1, "chr1", 5000);
    std::vector<Locus> got;
    for (auto r = rec.evidence.find("b"); r.first != r.second; ++r.first) got.push_back((*r.first)->pos);
    EXPECT_EQ(got, (std::vector<Locus>{100, 102, 104}));
    // "ab" sorts between "a" and "b", so a lookup that settled for a prefix or the nearest name
    // would return something here. An absent name gives an empty range.
    const auto none = rec.evidence.find("ab");
    EXPECT_EQ(none.first, none.second);
    rec.evidence.clear();
    EXPECT_TRUE(rec.evidence.empty());
}

// Intervals of one cell: [key, up) for the read, [lo2, up2) for its mate.
struct Cell {
    // Held through unique_ptr so that the BNDIndex addresses stored in map and returned by add
    // survive the growth of the vector.
    std::vector<std::unique_ptr<BNDIndex>> pairs;
    RangeCell::Map map;
    // Covers the keys in [lo, hi) and is enabled when there is at least one. The result holds
    // iterators into map, so the Cell has to outlive it. With the single key 100, cell(300, 400)
    // gets the end iterator twice and is disabled.
    RangeCell cell(Locus lo = 0, Locus hi = 0xFFFFFFFF) {
        RangeCell c;
        c.first = map.lower_bound(lo);
        c.last = map.lower_bound(hi);
        c.enabled = c.first != c.last;
        return c;
    }
    // Intervals with the same lo1 share one key and are appended to its list. contig2 defaults to
    // 1, the mate contig the tests pass when they want a match.
    BNDIndex* add(unsigned lo1, unsigned up1, unsigned lo2, unsigned up2, uint32_t contig2 = 1) {
        pairs.push_back(std::make_unique<BNDIndex>());
        pairs.back()->contig2 = contig2;
        map[lo1].push_back(RPRangeStruct{up1, lo2, up2, pairs.back().get()});
        return pairs.back().get();
    }
};

// The counters change meaning with the class. For class 2, tumour reads go to support1 (forward)
// or support2 (reverse), and normal reads to count1 or count2 in the same way. For classes 0 and 1
// the rows expect tumour in count1 and normal in count2.
TEST(CountPairSupport, ClassSampleAndStrand) {
    const struct {
        const char* name;
        int cls;
        bool tumor, forward;
        uint32_t s1, s2, c1, c2;
    } cases[] = {
        {"mate unmapped, tumour forward", 2, true, true, 1, 0, 0, 0},
        {"mate unmapped, tumour reverse", 2, true, false, 0, 1, 0, 0},
        {"mate unmapped, normal forward", 2, false, true, 0, 0, 1, 0},
        {"mate unmapped, normal reverse", 2, false, false, 0, 0, 0, 1},
        {"discordant tumour", 0, true, true, 0, 0, 1, 0},
        {"discordant normal", 1, false, false, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cell cell;
        BNDIndex* b = cell.add(100, 200, 5000, 5500);
        // Read position 150 and mate position 5200 on contig 1 lie inside both intervals, so
        // class, sample and strand alone decide which counter rises.
        countPairSupport(cell.cell(), 1, 150, c.cls, c.tumor, c.forward, 5200);
        EXPECT_EQ(b->support1, c.s1);
        EXPECT_EQ(b->support2, c.s2);
        EXPECT_EQ(b->count1, c.c1);
        EXPECT_EQ(b->count2, c.c2);
    }
}

// Both intervals are half-open. The read counts at 100 and 199 but not at 99 or 200; the mate
// counts at 5000 and 5499 but not at 4999 or 5500, nor on contig 2, since the pair's contig2 is 1.
TEST(CountPairSupport, ReadAndMateWindows) {
    const struct {
        Locus pos;
        uint32_t mateContig;
        int64_t matePos;
        uint32_t counted;
    } cases[] = {
        {100, 1, 5000, 1}, {99, 1, 5000, 0}, {199, 1, 5499, 1}, {200, 1, 5000, 0},
        {150, 1, 4999, 0}, {150, 1, 5500, 0}, {150, 2, 5000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos << " " << c.mateContig << " " << c.matePos);
        Cell cell;
        BNDIndex* b = cell.add(100, 200, 5000, 5500);
        countPairSupport(cell.cell(), c.mateContig, c.pos, 0, true, true, c.matePos);
        EXPECT_EQ(b->count1, c.counted);
    }
    // A disabled cell counts nothing.
    Cell cell;
    BNDIndex* b = cell.add(100, 200, 5000, 5500);
    // The read at 150 would fall into [100, 200), but no key lies in 300 to 400, so the cell never
    // offers that interval.
    countPairSupport(cell.cell(300, 400), 1, 150, 2, true, true, 0);
    EXPECT_EQ(b->support1, 0u);
}

// One pair is reachable from two cells, so two threads can raise the same counter at once. Each
// adds 20000; an unsynchronised increment could lose updates and end below 40000.
TEST(CountPairSupport, TwoThreadsReachingOnePairCountEveryRead) {
    Cell a, b;
    BNDIndex shared;
    // The mate interval [0, 0) is empty, yet each read must count: for class 2 the mate's position
    // is not compared.
    a.map[100].push_back(RPRangeStruct{200, 0, 0, &shared});
    b.map[5000].push_back(RPRangeStruct{5600, 0, 0, &shared});
    const RangeCell ca = a.cell(), cb = b.cell();
    std::thread t1([&] { for (int i = 0; i < 20000; ++i) countPairSupport(ca, 0, 150, 2, true, true, 0); });
    std::thread t2([&] { for (int i = 0; i < 20000; ++i) countPairSupport(cb, 0, 5100, 2, true, true, 0); });
    t1.join();
    t2.join();
    EXPECT_EQ(shared.support1, 40000u);
}

// hasKeysInRange looks for keys in [max(x + 1, lo), min(hi, x + 1 + span)). With x = 1000, lo =
// 900, hi = 3000 and span = 500 that is [1001, 1501): a key at 1500 is found, one at 1000 or 1501
// is not.
TEST(RangeQueries, AgainstALinearScan) {
    std::mt19937 rng(112);
    for (int round = 0; round < 200; ++round) {
        std::map<uint32_t, int> map;
        for (int i = 0; i < 8; ++i) map[rng() % 3000] = i;
        // lo and hi are drawn independently, so hi can lie below lo and leave the range empty. hi
        // also reaches beyond 2999, the largest possible key, so that some ranges run to the end
        // of the map.
        const uint64_t x = rng() % 3000, lo = rng() % 3000, hi = rng() % 3500, span = rng() % 700;
        const uint64_t l = std::max(x + 1, lo), u = std::min(hi, x + 1 + span);
        std::vector<uint32_t> want;
        for (const auto& [k, v] : map)
            if (k >= l && k < u) want.push_back(k);
        std::map<uint32_t, int>::const_iterator first, last;
        // The output iterators go in as last before first, and they are read below only when
        // something was found.
        const bool found = hasKeysInRange(map, last, first, x, lo, hi, span);
        ASSERT_EQ(found, !want.empty()) << x << " " << lo << " " << hi << " " << span;
        std::vector<uint32_t> got;
        if (found)
            for (auto it = first; it != last; ++it) got.push_back(it->first);
        EXPECT_EQ(got, want);

        // The table query keeps the lower bound taken from x but takes its upper bound from y:
        // min(hi, y + spans[1]), here y + 620, without the extra 1 of the query above.
        const uint64_t y = x + rng() % 1000;
        const int spans[2] = {520, 620};
        std::vector<std::vector<std::map<uint32_t, int>>> table(2, std::vector<std::map<uint32_t, int>>(1));
        table[1][0] = map;
        bool any = false;
        for (const auto& [k, v] : map) any = any || (k >= l && k < std::min(hi, y + 620));
        EXPECT_EQ(cellHasKeysInRange(table, x, y, lo, hi, spans, 1, 0), any);
        // table[0][0] is empty, so the same bounds must find nothing there.
        EXPECT_FALSE(cellHasKeysInRange(table, x, y, lo, hi, spans, 0, 0));
    }
}

}  // namespace
