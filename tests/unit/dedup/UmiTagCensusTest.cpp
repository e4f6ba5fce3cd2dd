// Whether the reads of a UMI run carry the UMI tag, and the warning of a run
// whose reads do not.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/dedup/UmiTagCensus.h"

using namespace readtest;

namespace {

// Keeps the records alive next to the plain pointers that scan takes. Each record is allocated
// separately, so adding more does not invalidate earlier pointers.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
    void add(const std::string& aux) {
        owned.push_back(makeRead(RecordSpec("r", 0, 0, 100, "10M", -1, -1, 0, "", {}, aux)));
        reads.push_back(owned.back().get());
    }
};

}  // namespace

TEST(UmiTagCensus, NamesTheTagsTheReadsCarry) {
    Reads rs;
    rs.add(zTag("RX", "ACGT") + zTag("RG", "a"));
    rs.add(zTag("MD", "10"));
    rs.add("");
    UmiTagCensus census("XX");
    census.scan(rs.reads);
    EXPECT_FALSE(census.seen());
    // The names come out sorted and merged over all reads, not in the order met, which was RX, RG,
    // MD.
    EXPECT_EQ(census.otherTags(), "MD, RG, RX");
    EXPECT_EQ(census.warning("Dedup", "origin"),
              "Warning: Dedup: no read carries the UMI tag XX (origin); the reads carry the tags MD, RG, RX\n");
}

TEST(UmiTagCensus, ReadsWithoutTags) {
    Reads rs;
    rs.add("");
    UmiTagCensus census("RX");
    census.scan(rs.reads);
    EXPECT_EQ(census.warning("LocusCollector", "--umi_tag"),
              "Warning: LocusCollector: no read carries the UMI tag RX (--umi_tag); the reads carry no tags\n");
}

TEST(UmiTagCensus, OneTaggedReadSilencesTheWarning) {
    Reads plain, tagged;
    for (int i = 0; i < 50; ++i) plain.add(zTag("RG", "a"));
    tagged.add(zTag("RG", "a") + zTag("RX", "ACGT"));
    UmiTagCensus census("RX");
    // Engines scan their regions side by side.
    std::vector<std::thread> threads;
    // Only thread 2 scans the tagged read. The index is captured by value because the loop changes
    // it while the threads run.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { census.scan(t == 2 ? tagged.reads : plain.reads); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(census.seen());
    EXPECT_EQ(census.warning("Dedup", "origin"), "");
    // Once the UMI tag was seen, no other tags are listed, although every read here carries RG.
    EXPECT_EQ(census.otherTags(), "");
}
