// Duplicate signatures: 5' positions, read scores, the two orders and their
// equalities, tolerance grouping, signature keys, optical duplicates, the
// N sections and connected components they rely on, and Histogram merging.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "algo/demo/LocusStat.h"
#include "algo/umi/cluster/UmiGraph.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

namespace {

uint32_t op(int len, char c) { return uint32_t(len) << 4 | uint32_t(std::strchr("MIDNSHP=XB", c) - "MIDNSHP=XB"); }

// A read with its own CIGAR and qualities.
struct TestRead {
    std::vector<uint32_t> cigar;
    std::vector<uint8_t> quals;
    std::string name;
    // read points into the three members above, so a copied or moved TestRead could still refer to
    // the old object; instances have to stay where they were built.
    Read read;
    TestRead(Locus pos, std::vector<uint32_t> c, bool reverse, const char* qname = "r", int len = 100, uint8_t q = 30)
        : cigar(std::move(c)), quals(size_t(len), q), name(qname) {
        read.pos = pos;
        read.cigar = cigar.data();
        read.ncigar = int(cigar.size());
        Locus end = pos;
        for (uint32_t w : cigar) {
            const uint32_t o = w & 0xf;
            // The low four bits hold the operation, the rest the length. Codes 0, 2, 3, 7 and 8
            // (M, D, N, = and X) advance along the reference; insertions and clips do not.
            if (o == 0 || o == 2 || o == 3 || o == 7 || o == 8) end += w >> 4;
        }
        read.end = end;
        read.flag = reverse ? 0x10 : 0;
        read.quals = quals.data();
        read.len = len;
        read.qname = name.c_str();
    }
};

// A forward read's 5' end is pos, less a leading soft clip if clips count: 1000 - 5 = 995. A
// reverse read's is the last covered base, plus a trailing soft clip if clips count: 105 + 95 - 1
// = 199, or 204. Hard clips do not move it.
TEST(FivePrimePos, ClipsTable) {
    struct Case {
        Locus pos;
        std::vector<uint32_t> cigar;
        bool reverse;
        bool clip;
        int want;
    } cases[] = {
        {1000, {op(5, 'S'), op(95, 'M')}, false, true, 995},
        {1000, {op(5, 'S'), op(95, 'M')}, false, false, 1000},
        {1000, {op(5, 'H'), op(95, 'M')}, false, true, 1000},
        {1000, {op(5, 'H'), op(95, 'M'), op(3, 'H')}, true, true, 1094},
        {1000, {op(5, 'H'), op(95, 'M'), op(3, 'H')}, true, false, 1094},
        {105, {op(95, 'M'), op(5, 'S')}, true, true, 204},  // end 200
        {105, {op(95, 'M'), op(5, 'S')}, true, false, 199},
        {105, {op(95, 'M'), op(5, 'S'), op(7, 'H')}, true, true, 204},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos << " reverse " << c.reverse << " clip " << c.clip);
        TestRead r(c.pos, c.cigar, c.reverse);
        EXPECT_EQ(fivePrimePos(&r.read, c.clip), c.want);
    }
}

TEST(ReadScore, CountsQualitiesAbove14AndMissingOnes) {
    // Quality 0xFF stands for a missing value and counts in full: 10 * 255 = 2550.
    TestRead missing(0, {op(10, 'M')}, false, "r", 10, 0xFF);
    EXPECT_EQ(readScore(&missing.read), 2550);
    TestRead mixed(0, {op(4, 'M')}, false, "r", 4, 14);
    mixed.quals = {14, 15, 2, 37};
    // The assignment may have replaced the buffer, so the pointer is set again. Of the four values
    // 15 and 37 count, giving 52; 14 is just below the limit.
    mixed.read.quals = mixed.quals.data();
    EXPECT_EQ(readScore(&mixed.read), 52);
}

// The entries share one signature, so they are duplicates of each other unless a test changes a
// field; their ranking rests on score, read and ordinal.
PairInfo pair(Read* r1, int score, int ordinal) {
    PairInfo p;
    p.library = 0;
    p.pos1 = 100;
    p.pos2 = 400;
    p.orientation = 2;
    p.score = score;
    p.ordinal = ordinal;
    p.read1 = r1;
    return p;
}

// The index of the entry left unmarked after sorting and marking.
template <class T, class Cmp, class Eq>
std::string survivor(std::vector<T> v, Cmp cmp, Eq eq, std::string (*nameOf)(const T&)) {
    std::sort(v.begin(), v.end(), cmp);
    std::string kept;
    for (size_t i = 0; i < v.size(); ++i) {
        // An entry is dropped when the next one equals it, so the last of each run survives and
        // the comparator has to sort the best entry to the end. The names of several survivors are
        // joined.
        const bool dup = i + 1 < v.size() && eq(v[i], v[i + 1]);
        if (!dup) kept += nameOf(v[i]);
    }
    return kept;
}

std::string pairName(const PairInfo& p) { return p.read1->qname; }
std::string singleName(const SingleInfo& s) { return s.read->qname; }

TEST(PairInfoCmp, RepresentativeByScoreNamePositionOrdinal) {
    // The names cross the variables: a is called "b" and b is called "a".
    TestRead a(100, {op(100, 'M')}, false, "b"), b(100, {op(100, 'M')}, false, "a"), c(90, {op(100, 'M')}, false, "c");
    struct Case {
        const char* what;
        std::vector<PairInfo> entries;
        bool byName;
        const char* kept;
    } cases[] = {
        {"higher score", {pair(&a.read, 50, 1), pair(&b.read, 60, 2)}, false, "a"},
        {"ordinal tie", {pair(&a.read, 60, 2), pair(&b.read, 60, 5)}, false, "b"},
        {"ordinal tie reversed", {pair(&a.read, 60, 1), pair(&b.read, 60, 5)}, false, "b"},
        {"by name", {pair(&a.read, 60, 1), pair(&b.read, 60, 5)}, true, "a"},
        {"first read position", {pair(&a.read, 60, 1), pair(&c.read, 60, 5)}, false, "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PairInfoCmp cmp;
        // The cases show the ranking: the higher score wins, then the lower start of the first
        // read, then the lower ordinal, or the smaller name when byName is set.
        cmp.byName = c.byName;
        EXPECT_EQ(survivor<PairInfo>(c.entries, cmp, pairInfoEqual, pairName), c.kept);
    }
}

TEST(PairInfoEquality, NoDuplicateUmiAndSections) {
    TestRead a(100, {op(100, 'M')}, false, "a");
    PairInfo x = pair(&a.read, 1, 1), y = pair(&a.read, 1, 2);
    EXPECT_TRUE(pairInfoEqual(x, y));
    // One flagged entry is enough to keep the two apart, in either argument order.
    y.noDuplicate = 1;
    EXPECT_FALSE(pairInfoEqual(x, y));
    EXPECT_FALSE(pairInfoEqual(y, x));
    y.noDuplicate = 0;
    x.umi = "AAC";
    EXPECT_FALSE(pairInfoEqual(x, y));
    y.umi = "AAG";
    EXPECT_FALSE(pairInfoEqual(x, y));
    y.umi = "AAC";
    EXPECT_TRUE(pairInfoEqual(x, y));
    y.nsections = {{150, 250}};
    EXPECT_FALSE(pairInfoEqual(x, y));
    y.mateContig = 1;
    // With the sections empty again, the last check rests on mateContig alone.
    y.nsections.clear();
    EXPECT_FALSE(pairInfoEqual(x, y));
}

SingleInfo single(Read* r, int pos, int pos3, int score, int ordinal) {
    SingleInfo s;
    s.pos = pos;
    s.pos3 = pos3;
    s.score = score;
    s.ordinal = ordinal;
    s.read = r;
    return s;
}

TEST(SingleInfoCmp, ScoreThenNameOrOrdinal) {
    TestRead a(100, {op(100, 'M')}, false, "b"), b(100, {op(100, 'M')}, false, "a");
    SingleInfoCmp cmp;
    // Score 9 beats 8. At equal scores the lower ordinal wins, which is the read named "b"; with
    // byName the smaller name "a" wins instead.
    EXPECT_EQ(survivor<SingleInfo>({single(&a.read, 100, 0, 9, 1), single(&b.read, 100, 0, 8, 2)}, cmp,
                                   singleInfoEqual, singleName),
              "b");
    EXPECT_EQ(survivor<SingleInfo>({single(&a.read, 100, 0, 9, 1), single(&b.read, 100, 0, 9, 2)}, cmp,
                                   singleInfoEqual, singleName),
              "b");
    cmp.byName = true;
    EXPECT_EQ(survivor<SingleInfo>({single(&a.read, 100, 0, 9, 1), single(&b.read, 100, 0, 9, 2)}, cmp,
                                   singleInfoEqual, singleName),
              "a");
    // Strands apart never meet.
    SingleInfo r = single(&a.read, 100, 0, 9, 1);
    r.strand = 1;
    EXPECT_FALSE(singleInfoEqual(r, single(&b.read, 100, 0, 9, 2)));
}

TEST(GroupSinglesWithTolerance, ChainsWithinTolerance) {
    TestRead r1(0, {op(1, 'M')}, false, "p100"), r2(0, {op(1, 'M')}, false, "p104"),
        r3(0, {op(1, 'M')}, false, "p108"), r4(0, {op(1, 'M')}, false, "p120");
    struct Case {
        int tol;
        std::string kept;
    } cases[] = {{5, "p108p120"}, {3, "p100p104p108p120"}, {12, "p120"}};
    // The gaps between 100, 104, 108 and 120 are 4, 4 and 12. Tolerance 5 chains the first three
    // and keeps the last of them, 3 chains nothing, and 12 is inclusive, so it joins all four.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tol);
        std::vector<SingleInfo> v = {single(&r3.read, 108, 0, 5, 1), single(&r1.read, 100, 0, 5, 2),
                                     single(&r4.read, 120, 0, 5, 3), single(&r2.read, 104, 0, 5, 4)};
        // The result is 4 in each case, however many duplicates are marked. The call also puts v
        // in position order, which the joined names below depend on.
        EXPECT_EQ(groupSinglesWithTolerance(v, false, false, c.tol, false, nullptr), 4);
        std::string kept;
        for (const SingleInfo& s : v)
            if (!s.duplicate) kept += s.read->qname;
        EXPECT_EQ(kept, c.kept);
    }
    // The 3' ends count too: 100/104 with 3' ends 40 apart stay apart.
    std::vector<SingleInfo> v = {single(&r1.read, 100, 200, 5, 1), single(&r2.read, 104, 240, 5, 2)};
    groupSinglesWithTolerance(v, false, false, 5, false, nullptr);
    EXPECT_FALSE(v[0].duplicate || v[1].duplicate);
}

TEST(SignatureKey, EqualsZlibCrcOverTheSignatureBytes) {
    auto hexOf = [](unsigned crc) {
        std::string s;
        // Writes the lowest four bits first, so 0x1234abcd becomes "dcba4321".
        for (int i = 0; i < 8; ++i) s.push_back("0123456789abcdef"[(crc >> (4 * i)) & 0xf]);
        return s;
    };
    PairInfo p;
    p.library = 3;
    p.pos1 = 12345;
    p.pos2 = -7;
    p.orientation = 2;
    p.strandInfo = 0x40;
    p.nsections = {{500, 900}};
    // The fields follow each other in little-endian order without padding: 12345 is 39 30 00 00,
    // -7 is f9 ff ff ff, orientation and strandInfo take one byte each, and the section ends 500
    // and 900 close the list.
    const unsigned char pb[] = {3, 0, 0, 0, 0x39, 0x30, 0, 0, 0xf9, 0xff, 0xff, 0xff, 2, 0x40,
                                0xf4, 1, 0, 0, 0x84, 3, 0, 0};
    EXPECT_EQ(signatureKey(p), hexOf(unsigned(::crc32(0, pb, sizeof pb))));
    SingleInfo s;
    s.library = 1;
    s.strand = 1;
    s.role = 0x80;
    const unsigned char sb[] = {1, 0, 0, 0, 1, 0x80};
    EXPECT_EQ(signatureKey(s), hexOf(unsigned(::crc32(0, sb, sizeof sb))));
    // The checksum now covers just the last two bytes, strand and role. Neither key has bytes for
    // pos.
    s.pos3 = -2;  // library left out
    EXPECT_EQ(signatureKey(s), hexOf(unsigned(::crc32(0, sb + 4, 2))));
}

int optical(const std::vector<std::pair<const char*, int>>& names, int distance, std::vector<ReadGroup>* groups) {
    // A deque keeps earlier reads in place as it grows; a vector could move them and break their
    // inner pointers.
    std::deque<TestRead> reads;
    std::vector<PairInfo> run;
    for (const auto& n : names) {
        reads.emplace_back(100, std::vector<uint32_t>{op(100, 'M')}, false, n.first);
        reads.back().read.rg = &(*groups)[size_t(n.second)];
    }
    for (TestRead& r : reads) run.push_back(pair(&r.read, 1, 1));
    return countOpticalDuplicates(run.data(), int(run.size()), 0, 0, 1000, distance);
}

// The limit applies to x and y separately: offsets of 50 and 90 pass at 100 although the straight
// distance is about 103. In the chain the outer reads are 180 apart but joined through the middle
// one, and a cluster of three counts 2. Names with too few fields, or with tile 40000, count 0.
TEST(CountOpticalDuplicates, Table) {
    std::vector<ReadGroup> groups(2);
    groups[1].index = 1;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, int>> names;
        int distance;
        int want;
    } cases[] = {
        {"near at 100", {{"M1:7:FC1:1:1101:1000:2000", 0}, {"M1:7:FC1:1:1101:1050:2090", 0}}, 100, 1},
        {"apart at 50", {{"M1:7:FC1:1:1101:1000:2000", 0}, {"M1:7:FC1:1:1101:1050:2090", 0}}, 50, 0},
        {"chain A-B-C", {{"x:1:1:1:5:0:0", 0}, {"x:1:1:1:5:90:0", 0}, {"x:1:1:1:5:180:0", 0}}, 100, 2},
        {"read groups apart", {{"x:1:1:1:5:0:0", 0}, {"x:1:1:1:5:10:0", 1}}, 100, 0},
        {"tiles apart", {{"x:1:1:1:5:0:0", 0}, {"x:1:1:1:6:10:0", 0}}, 100, 0},
        {"three colons", {{"a:1:2:3", 0}, {"a:1:2:3", 0}}, 100, 0},
        {"tile above 32767", {{"x:1:1:1:40000:0:0", 0}, {"x:1:1:1:40000:1:0", 0}}, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(optical(c.names, c.distance, &groups), c.want);
    }
    // A half pair without its first read counts nothing.
    TestRead r(100, {op(100, 'M')}, false, "x:1:1:1:5:0:0");
    std::vector<PairInfo> run = {pair(nullptr, 1, 1), pair(&r.read, 1, 1)};
    run[0].read2 = &r.read;
    EXPECT_EQ(countOpticalDuplicates(run.data(), 2, 0, 0, 1000, 100), 0);
}

TEST(NSections, ReadsPairsAndMerging) {
    // The walk along a starts at 1000 and ignores the soft clip: 50M ends at 1050, 200N at 1250,
    // then 20M, 2D and 30M reach 1302 and 100N ends at 1402.
    TestRead a(1000, {op(10, 'S'), op(50, 'M'), op(200, 'N'), op(20, 'M'), op(2, 'D'), op(30, 'M'), op(100, 'N'),
                      op(10, 'M')},
               false);
    TestRead b(1000, {op(50, 'M'), op(300, 'N'), op(50, 'M')}, false);
    TestRead plain(1000, {op(100, 'M')}, false);
    EXPECT_TRUE(has_n_cigar(&a.read));
    EXPECT_FALSE(has_n_cigar(&plain.read));
    std::vector<std::pair<int, int>> s;
    get_read_n_sections(&a.read, s);
    EXPECT_EQ(s, (std::vector<std::pair<int, int>>{{1050, 1250}, {1302, 1402}}));
    std::vector<std::pair<unsigned, unsigned>> list;
    get_pair_n_sections(&b.read, &a.read, list);
    EXPECT_EQ(list, (std::vector<std::pair<unsigned, unsigned>>{{1050, 1250}, {1050, 1350}, {1302, 1402}}));
    const auto before = list;
    // Sections already in the list are not added twice, and a read without N leaves the list as it
    // was.
    merge_read_n_sections(&a.read, list);
    EXPECT_EQ(list, before);
    merge_read_n_sections(&plain.read, list);
    EXPECT_EQ(list, before);
}

TEST(ConnectedComponents, LowestVertexOrderWithIsolatedVertices) {
    std::vector<std::vector<int>> comps;
    EXPECT_EQ(getConnectedComponents({}, comps), 0);
    EXPECT_TRUE(comps.empty());
    // The vertices run from 0 to the highest one named, 6, so 1 and 4 become components of their
    // own. 5 and 6 meet through 3.
    EXPECT_EQ(getConnectedComponents({{5, 3}, {0, 2}, {3, 6}}, comps), 4);
    EXPECT_EQ(comps, (std::vector<std::vector<int>>{{0, 2}, {1}, {3, 5, 6}, {4}}));
}

TEST(HistogramTest, AddAndMerge) {
    Histogram three(1.0, 1.0, 2147483647.0), five(1.0, 1.0, 2147483647.0);
    three.add(3);
    three.add(1);
    // Value v lands in bin v - 1, and the bins reach only as far as the largest value added.
    EXPECT_EQ(three.bins, (std::vector<int>{1, 0, 1}));
    for (int v : {5, 5, 2}) five.add(v);
    Histogram a = five;
    a += three;
    EXPECT_EQ(a.bins, (std::vector<int>{1, 1, 1, 0, 2}));
    Histogram b = three;
    // Here the shorter side receives the longer one and has to grow from 3 to 5 bins.
    b += five;
    EXPECT_EQ(b.bins, a.bins);
    EXPECT_EQ(b.max, 5);
    b.reset();
    EXPECT_TRUE(b.bins.empty());
    EXPECT_EQ(b.max, 1);
    Histogram other(2.0, 1.0, 10.0);
    EXPECT_DEATH(b += other, "a.min == min && a.binsize == binsize");
}

TEST(LibraryIndex, EmptyNamesShareOneId) {
    std::vector<ReadGroup> groups(5);
    const char* libs[] = {"L2", nullptr, "L1", nullptr, "L2"};
    for (int i = 0; i < 5; ++i) {
        groups[size_t(i)].library = libs[i];
        groups[size_t(i)].index = i;
    }
    LibraryIndex index;
    // Ids follow first appearance: L2 gets 0, the null name gets 1 as an empty string, and L1 gets
    // 2. Later read groups with the same name reuse the id.
    buildLibraryIndex(groups, index);
    EXPECT_EQ(index.names, (std::vector<std::string>{"L2", "", "L1"}));
    EXPECT_EQ(index.rgToLibrary, (std::vector<int>{0, 1, 2, 1, 0}));
}

}  // namespace
