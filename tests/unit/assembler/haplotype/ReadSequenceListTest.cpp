// The read sequence list: run splitting at N and low qualities, read windows,
// the counted statistics, the length table and the entry text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"

using GRAPH::ReadSequence;
using GRAPH::ReadSequenceList;

namespace {

// Checks how a read is cut into runs of usable bases and how the list keeps and counts them. A
// read enters through addSequence() or addReadWindow(), which break it at N and at low qualities
// and append one entry per run that is long enough, updating the statistics. The tests also call
// add() and countSequence(), which each do one half of that work alone. Entries hold pointers and
// offsets, not copies, so the strings behind them must outlive the list's use.
struct TestRead {
    std::string name, bases;
    std::vector<uint8_t> quals;
    ReadGroup rg;
    // Points into the name, bases, qualities and read group of this same object. A copied or moved
    // TestRead would still point into the old one, so it has to stay where it was built.
    Read read;

    TestRead(const char* n, const std::string& b, const std::vector<uint8_t>& q, const char* sample)
        : name(n), bases(b), quals(q) {
        rg.sample = sample;
        read.qname = name.c_str();
        read.bases = reinterpret_cast<const uint8_t*>(bases.c_str());
        read.quals = quals.data();
        read.len = int32_t(bases.size());
        read.rg = &rg;
    }
};

std::vector<uint8_t> quals(size_t n, uint8_t q) { return std::vector<uint8_t>(n, q); }

// "start-stop" per entry, joined by blanks.
std::string spans(const ReadSequenceList& list) {
    std::string s;
    for (const auto& e : list.entries) {
        if (!s.empty()) s += ' ';
        s += std::to_string(e.sequence.start) + "-" + std::to_string(e.sequence.stop);
    }
    return s;
}

TEST(ReadSequenceList, RunSplitting) {
    struct {
        const char* what;
        std::string bases;
        std::vector<uint8_t> quals;
        // Shorter runs are dropped whole and count nowhere: with 3, ACNGT leaves two runs of 2 and
        // therefore no entry.
        int minLength;
        // A quality equal to the minimum is kept: with 20, the 19 in the middle splits five bases
        // into 0-2 and 3-5. The type is unsigned, so 200 lies above 128 instead of being negative.
        uint8_t minQual;
        const char* spans;
        // Sum of the kept run lengths. Breaking bases and dropped runs are left out.
        long total;
    } cases[] = {
        {"NNNN", "NNNN", quals(4, 30), 1, 10, "", 0},
        {"one base short", "ACGT", quals(4, 30), 5, 10, "", 0},
        {"exactly long enough", "ACGTA", quals(5, 30), 5, 10, "0-5", 5},
        {"ACNGT, minLength 2", "ACNGT", quals(5, 30), 2, 10, "0-2 3-5", 4},
        {"ACNGT, minLength 3", "ACNGT", quals(5, 30), 3, 10, "", 0},
        {"quality exactly the minimum", "ACGTA", {20, 20, 19, 20, 20}, 2, 20, "0-2 3-5", 4},
        {"all below the minimum", "ACGTA", quals(5, 19), 1, 20, "", 0},
        {"lower-case n is a base", "ACnGT", quals(5, 30), 2, 10, "0-5", 5},
        {"qualities compare unsigned", "ACGT", {200, 255, 127, 200}, 1, 128, "0-2 3-4", 3},
        {"leading and trailing breaks", "NACGN", {30, 30, 30, 30, 30}, 1, 10, "1-4", 3},
        {"runs of N", "ANNNCGNNNNTTT", quals(13, 30), 1, 10, "0-1 4-6 10-13", 6},
        {"a short run between long ones", "AAANCNGGG", quals(9, 30), 2, 10, "0-3 6-9", 6},
        {"empty window", "", {}, 1, 10, "", 0},
        {"minimum quality 0 keeps every base but N", "ACGNT", {0, 0, 0, 0, 0}, 1, 0, "0-3 4-5", 4},
    };
    for (const auto& c : cases) {
        TestRead r("r", c.bases, c.quals, "s1");
        ReadSequenceList list(c.minLength, c.minQual);
        list.addSequence(r.read, r.bases.c_str(), r.quals.data(), int(r.bases.size()), 0,
                         int(r.bases.size()));
        EXPECT_EQ(spans(list), c.spans) << c.what;
        EXPECT_EQ(list.totalBases, c.total) << c.what;
        EXPECT_EQ(size_t(list.count), list.entries.size()) << c.what;
        for (const auto& e : list.entries) {
            // Start and stop are offsets into the window, so every run of a read shares one base
            // pointer.
            EXPECT_EQ(e.sequence.bases, r.bases.c_str()) << c.what;  // the window pointer itself
            EXPECT_GE(e.sequence.stop - e.sequence.start, c.minLength) << c.what;
        }
    }
}

TEST(ReadSequenceList, EntryFields) {
    TestRead r("read7", "ACGTNACGTA", quals(10, 30), "sampleA");
    ReadSequenceList list(2, 10);
    // The N at index 4 leaves the runs 0-4 and 5-10. The aligned range 1 to 9 is passed on
    // unchanged to both instead of being cut to the run.
    list.addSequence(r.read, r.bases.c_str(), r.quals.data(), 10, 1, 9);
    ASSERT_EQ(list.entries.size(), 2u);
    for (const auto& e : list.entries) {
        EXPECT_EQ(e.sample, r.rg.sample);  // the read group's pointer
        EXPECT_EQ(e.sequence.name, r.read.qname);
        EXPECT_EQ(e.sequence.alignedStart, 1);
        EXPECT_EQ(e.sequence.alignedEnd, 9);
        EXPECT_EQ(e.sequence.count, 1);
        EXPECT_FALSE(e.sequence.isRef);
    }
    // Runs of 4 and 5 bases: the longest is 5 and the total 9, without the N.
    EXPECT_EQ(list.longest, 5);
    EXPECT_EQ(list.totalBases, 9);
    EXPECT_EQ(list.count, 2);

    // Without a read group there is no sample.
    r.read.rg = nullptr;
    list.addSequence(r.read, r.bases.c_str(), r.quals.data(), 4, 0, 4);
    EXPECT_EQ(list.entries.back().sample, nullptr);
}

TEST(ReadSequenceList, ReadWindow) {
    //                 0123456789012
    TestRead r("w", "GGACGTNACGTGG", quals(13, 30), "s");
    r.quals[9] = 2;
    ReadSequenceList list(2, 10);
    // All positions count from the read's start, and the entries hold them relative to the window:
    // the aligned range 3 to 10 becomes 1 to 8, and the low quality at 9 falls on window offset 7.
    // The single base after it is below the minimum length of 2.
    list.addReadWindow(r.read, 2, 11, r.quals.data(), 3, 10);
    // The window ACGTNACGT: runs [0, 4) and [5, 7) (the low quality ends it).
    EXPECT_EQ(spans(list), "0-4 5-7");
    for (const auto& e : list.entries) {
        EXPECT_EQ(e.sequence.bases, r.bases.c_str() + 2);
        EXPECT_EQ(e.sequence.alignedStart, 1);
        EXPECT_EQ(e.sequence.alignedEnd, 8);
    }
    EXPECT_EQ(ReadSequenceList::elementToString(list.entries[1].sequence), "w:5-7:(1,8):1:AC:-");
    // An empty window adds nothing.
    list.addReadWindow(r.read, 4, 4, r.quals.data(), 4, 4);
    EXPECT_EQ(list.entries.size(), 2u);
}

TEST(ReadSequenceList, AddAndCountLeaveEachOther) {
    const std::string ref = "ZZACGTACGTZZ", hap = "ACGTTCGT";
    ReadSequenceList list(3, 10);
    list.add("ref", GRAPH::UNNAMED_SAMPLE, ref.c_str(), 0, 12, 1, true, 0, 12);
    list.add("activeAllele", GRAPH::UNNAMED_SAMPLE, hap.c_str(), 0, 8, 1000, false, 0, 8);
    EXPECT_EQ(list.entries.size(), 2u);
    // add() appends an entry but leaves the statistics alone, so a caller who wants it counted
    // must also call countSequence(), which in turn appends nothing.
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.totalBases, 0);
    EXPECT_EQ(list.longest, 0);
    EXPECT_EQ(list.entries[0].sample, list.entries[1].sample);
    EXPECT_STREQ(list.entries[0].sample, "XXX_UNNAMED_XXX");
    EXPECT_EQ(list.entries[1].sequence.count, 1000);
    list.countSequence(7);
    list.countSequence(3);
    EXPECT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(list.totalBases, 10);
    EXPECT_EQ(list.longest, 7);
}

TEST(ReadSequenceList, LengthCdf) {
    const std::string b(100, 'A');
    {
        ReadSequenceList empty(1, 0);
        for (size_t n : {0, 1, 5, 1000}) EXPECT_EQ(empty.lengthCdf(n), 0.0) << n;
    }
    {
        ReadSequenceList refOnly(1, 0);
        refOnly.add("ref", GRAPH::UNNAMED_SAMPLE, b.c_str(), 0, 50, 1, true, 0, 50);
        // With only a reference there are no bases to weigh, and the answer is 1 even for length
        // 0, unlike the 0 of an empty list.
        for (size_t n : {0, 1, 5, 1000}) EXPECT_EQ(refOnly.lengthCdf(n), 1.0) << n;
    }
    ReadSequenceList list(1, 0);
    list.add("ref", GRAPH::UNNAMED_SAMPLE, b.c_str(), 0, 90, 1, true, 0, 90);
    list.add("a", "s", b.c_str(), 3, 5, 1, false, 0, 5);
    // The lengths are stop minus start, here 2 and 4 and so 6 bases in all. The reference's 90 are
    // ignored, which gives 2/6 at length 2 and 1 from length 4 on.
    list.add("b", "s", b.c_str(), 10, 14, 1, false, 0, 14);
    struct {
        size_t n;
        double want;
    } cases[] = {{0, 0.0}, {1, 0.0}, {2, 1.0 / 3}, {3, 1.0 / 3}, {4, 1.0}, {5, 1.0}, {1000, 1.0}};
    // The first call builds the table, so the entries have to be complete before it.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(list.lengthCdf(c.n), c.want) << c.n;
    // The table is kept: later entries do not change it.
    list.add("c", "s", b.c_str(), 0, 40, 1, false, 0, 40);
    // Had the entry of 40 bases been taken in, this would be 2/46.
    EXPECT_DOUBLE_EQ(list.lengthCdf(3), 1.0 / 3);
    EXPECT_DOUBLE_EQ(list.lengthCdf(39), 1.0);
}

TEST(ReadSequenceList, LengthCdfCountsGivenHaplotypesAndWeighsByLength) {
    const std::string b(100, 'C');
    ReadSequenceList list(1, 0);
    list.add("ref", GRAPH::UNNAMED_SAMPLE, b.c_str(), 0, 100, 1, true, 0, 100);
    list.add("activeAllele", GRAPH::UNNAMED_SAMPLE, b.c_str(), 0, 6, 1000, false, 0, 6);
    for (int i = 0; i < 3; ++i) list.add("r", "s", b.c_str(), 0, 2, 1, false, 0, 2);
    // Bases: 6 in the haplotype, 2 x 3 in the reads; the count weight plays no part.
    EXPECT_DOUBLE_EQ(list.lengthCdf(1), 0.0);
    // 6 of 12 bases lie in sequences of at most 2. Counting sequences instead would give 3 of 4.
    EXPECT_DOUBLE_EQ(list.lengthCdf(2), 0.5);
    EXPECT_DOUBLE_EQ(list.lengthCdf(5), 0.5);
    EXPECT_DOUBLE_EQ(list.lengthCdf(6), 1.0);
}

TEST(ReadSequenceList, ElementText) {
    const std::string b = "ACGTACGT";
    struct {
        // Prints as name, run, aligned range, count, the bases of the run and r for a reference or
        // a dash otherwise. An empty run leaves the bases blank, and a null name makes the whole
        // text empty.
        ReadSequence s;
        const char* want;
    } cases[] = {
        {{"r1", b.c_str(), 2, 6, 0, 8, 1, false}, "r1:2-6:(0,8):1:GTAC:-"},
        {{"ref", b.c_str(), 0, 8, 0, 8, 1, true}, "ref:0-8:(0,8):1:ACGTACGT:r"},
        {{"activeAllele", b.c_str(), 0, 3, 0, 3, 1000, false}, "activeAllele:0-3:(0,3):1000:ACG:-"},
        {{"e", b.c_str(), 4, 4, -2, 9, 1, false}, "e:4-4:(-2,9):1::-"},
        {{nullptr, b.c_str(), 2, 6, 0, 8, 1, false}, ""},
        {{nullptr, b.c_str(), 2, 6, 0, 8, 1, true}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadSequenceList::elementToString(c.s), c.want);
}

TEST(ReadSequenceList, KeptSequencesStayPut) {
    ReadSequenceList list(1, 0);
    std::vector<const char*> kept;
    for (int i = 0; i < 200; ++i) {
        // The list owns the kept string and returns a pointer to it, which must stay valid while
        // later strings are added. These have 1 to 7 characters, which common libraries store
        // inside the string object, so moving the objects would move the characters too.
        kept.push_back(list.keepSequence(std::string(size_t(i % 7), 'G') + "T"));
        list.add("k", "s", kept.back(), 0, i % 7 + 1, 1, false, 0, 0);
    }
    // A second loop, so that each pointer is read only after all 200 additions.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(list.entries[size_t(i)].sequence.bases, kept[size_t(i)]);
        EXPECT_EQ(std::string(kept[size_t(i)]), std::string(size_t(i % 7), 'G') + "T");
    }
}

}  // namespace
