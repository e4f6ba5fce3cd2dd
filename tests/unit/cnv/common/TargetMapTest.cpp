// Bins over the reference contigs and the checks of a target table.
#include "algo/cnv/common/TargetMap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/Exception.h"

namespace {

using Span = std::pair<uint32_t, uint32_t>;

// Reduces targets to (start, end) pairs so that a whole list fits in one EXPECT_EQ; names and
// contigs are checked on their own.
std::vector<Span> spans(const std::vector<IntervalList::Target>& targets) {
    std::vector<Span> out;
    for (const auto& t : targets) out.emplace_back(t.start, t.end);
    return out;
}

TEST(BinContigs, LastBinTakesTheRemainder) {
    // The bin count is the length divided by 500, rounded down, and the last bin is stretched to
    // the contig's end. So 1499 gives two bins, the second 999 long, 999 gives one, and 499 gives
    // none.
    const std::vector<Contig> contigs{{"c999", 0, 999}, {"c1000", 0, 1000}, {"c1499", 0, 1499},
                                      {"c1500", 0, 1500}, {"c499", 0, 499}};
    cnv::TargetMap map;
    map["c499"].push_back(IntervalList::Target());  // replaced
    cnv::binContigs(contigs, 500, map);
    EXPECT_EQ(spans(map["c999"]), (std::vector<Span>{{0, 999}}));
    EXPECT_EQ(spans(map["c1000"]), (std::vector<Span>{{0, 500}, {500, 1000}}));
    EXPECT_EQ(spans(map["c1499"]), (std::vector<Span>{{0, 500}, {500, 1499}}));
    EXPECT_EQ(spans(map["c1500"]), (std::vector<Span>{{0, 500}, {500, 1000}, {1000, 1500}}));
    EXPECT_TRUE(map["c499"].empty());
    EXPECT_EQ(map.size(), 5u);
    EXPECT_STREQ(map["c1500"][2].contig, "c1500");
    EXPECT_EQ(map["c1500"][2].name, "");
    // Neighbouring bins share a border (one ends at 500, the next starts there); ends are
    // exclusive, so this is no overlap.
    EXPECT_NO_THROW(cnv::checkTargetMap(map));
}

TEST(BinContigs, NoBinsForASizeOfZeroOrLess) {
    const std::vector<Contig> contigs{{"c1", 0, 5000}};
    for (int size : {0, -1}) {
        cnv::TargetMap map;
        cnv::binContigs(contigs, size, map);
        // Must come before map["c1"] is read, because operator[] would itself insert the missing
        // key.
        ASSERT_EQ(map.count("c1"), 1u);
        EXPECT_TRUE(map["c1"].empty()) << size;
    }
}

std::string bed(const std::string& text) {
    const std::string path = ::testing::TempDir() + "tmap_" + std::to_string(::getpid()) + ".bed";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller loads it.
    std::ofstream(path) << text;
    return path;
}

TEST(BuildTargetMap, MergesAndSplitsOrSplitsOverlapsOnly) {
    const std::string path = bed("chr1\t100\t200\ta\nchr1\t150\t300\tb\nchr1\t1000\t3000\tc\n");
    {
        IntervalList list;
        ASSERT_TRUE(list.load(path.c_str()));
        cnv::TargetMap map;
        // With a bin size of 500 the merged a and b, 200 bases long, stay whole.
        ASSERT_TRUE(cnv::buildTargetMap(list, 0, 500, map));
        // a and b merge; c (2000 bases) is cut into four.
        EXPECT_EQ(spans(map["chr1"]), (std::vector<Span>{{100, 300}, {1000, 1500}, {1500, 2000}, {2000, 2500},
                                                         {2500, 3000}}));
        // Pieces of a cut target get its name and a number from 0. Index 1 is the first piece of
        // c, since index 0 holds the merged a and b.
        EXPECT_EQ(map["chr1"][1].name, "c_0");
    }
    {
        IntervalList list;
        ASSERT_TRUE(list.load(path.c_str()));
        cnv::TargetMap map;
        // A bin size of -1 turns off merging and cutting. Padding makes a 90-210 and b 140-310, so
        // they overlap on 140-210 and are parted at 175.
        ASSERT_TRUE(cnv::buildTargetMap(list, 10, -1, map));
        // Padded by 10; the overlap of a and b split at its midpoint.
        EXPECT_EQ(spans(map["chr1"]), (std::vector<Span>{{90, 175}, {175, 310}, {990, 3010}}));
        EXPECT_NO_THROW(cnv::checkTargetMap(map));
    }
    std::remove(path.c_str());
}

TEST(CheckTargetMap, InvalidAndOverlappingTargets) {
    IntervalList::Target a, b;
    a.contig = b.contig = "chr1";
    a.name = "first";
    b.name = "second";
    a.start = 100, a.end = 300, b.start = 250, b.end = 400;
    cnv::TargetMap map{{"chr1", {a, b}}};
    try {
        cnv::checkTargetMap(map);
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: Invalid input bed file with overlapping intervals between target first "
                               "ending at 300 and second staring at 250.");
    }
    // Now b ends before it starts but no longer overlaps a, so only the check for invalid
    // intervals can fire.
    b.start = 500;
    // The map holds copies of a and b, so the changed b has to be put in again.
    map["chr1"] = {a, b};
    try {
        cnv::checkTargetMap(map);
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: Invalid input bed file with invalid intervals at target second (start: 500, "
                               "end: 400), after padding and removing overlaps.");
    }
}

}  // namespace
