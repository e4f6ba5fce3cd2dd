// Repeat categories and the marking of tandem repeats in sequences, in the
// reads of a group and on a consensus read; the marks of random sequences are
// judged by an independent scan in Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UmiRepeats.h"

using namespace readtest;

namespace {

std::string marksText(const std::vector<uint8_t>& m) {
    std::string s;
    // The cast to int matters: a uint8_t would otherwise be easy to treat as a character, and the
    // text must match the comma-separated form of the expected marks.
    for (size_t i = 0; i < m.size(); ++i) s += (i ? "," : "") + std::to_string(int(m[i]));
    return s;
}

std::unique_ptr<BAMRead> seqRead(const std::string& seq, int pos, const std::string& cigar) {
    return makeRead(RecordSpec("r", 0, 0, pos, cigar, -1, -1, 0, seq));
}

}  // namespace

TEST(UmiRepeats, Categories) {
    // The unit is read as a base-4 number with digits A=1, C=2, G=3, T=4, and the smallest value
    // over its rotations is taken. CA gives 2 * 4 + 1 = 9, its rotation AC gives 1 * 4 + 2 = 6, so
    // both are 6. Units of one, two and three bases thus fill 1 to 4, 5 to 20 and 21 to 84 without
    // overlap. An N or a lower-case base gives 0, no category.
    const struct {
        const char* unit;
        int want;
    } rows[] = {{"A", 1},   {"T", 4},   {"N", 0},   {"a", 0},   {"AC", 6},  {"CA", 6},  {"TT", 20},
                {"GT", 16}, {"AN", 0},  {"ACG", 27}, {"CGA", 27}, {"GAC", 27}, {"AAA", 21}, {"TTT", 84},
                {"ANA", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.unit);
        EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory(r.unit, int(strlen(r.unit))), r.want);
    }
}

TEST(UmiRepeats, RunsOfOneUnit) {
    // minSpan counts bases, not copies, and want is the number of bases marked. A run is found
    // only if a base follows its first two copies, so CAA stays unmarked while CAAG gets two
    // marks. A two-base unit of equal letters is skipped, which keeps homopolymers out of the
    // dinucleotide categories.
    const struct {
        const char* what;
        const char* seq;
        int unitLen, minSpan;
        int want;
        const char* marks;
    } rows[] = {
        {"three copies reach 6", "ACACAC", 2, 6, 6, "6,6,6,6,6,6"},
        {"three copies miss 7", "ACACAC", 2, 7, 0, "0,0,0,0,0,0"},
        {"partial unit after the last copy", "ACACACA", 2, 6, 7, "6,6,6,6,6,6,6"},
        {"homopolymer inside", "CAAG", 1, 2, 2, "0,1,1,0"},
        {"no base after the first two copies", "CAA", 1, 2, 0, "0,0,0"},
        {"homopolymer unit of two", "AAAAAA", 2, 2, 0, "0,0,0,0,0,0"},
        {"trinucleotide", "GACGACGACT", 3, 9, 9, "27,27,27,27,27,27,27,27,27,0"},
        {"N ends a run; the last run has no base after it", "AANAA", 1, 2, 2, "1,1,0,0,0"},
        {"shorter than the unit", "A", 2, 1, 0, "0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> marks(strlen(r.seq), 0);
        EXPECT_EQ(mark_repeats_of_unit(r.seq, int(strlen(r.seq)), marks.data(), r.minSpan, r.unitLen), r.want);
        EXPECT_EQ(marksText(marks), r.marks);
        // Without a mark array nothing is counted either.
        EXPECT_EQ(mark_repeats_of_unit(r.seq, int(strlen(r.seq)), nullptr, r.minSpan, r.unitLen), 0);
    }
}

// Shorter units mark first and keep their marks.
TEST(UmiRepeats, FirstMarkingWins) {
    const std::string seq = "CAAAAAAG";
    std::vector<uint8_t> marks(seq.size(), 0);
    // The six A would also fit units of two and three bases, but these add nothing, so each base
    // is counted once.
    EXPECT_EQ(mark_repeating_patterns(seq.data(), int(seq.size()), marks.data(), 4, 3), 6);
    EXPECT_EQ(marksText(marks), "0,1,1,1,1,1,1,0");
    const std::string di = "CACACACAAAAAT";
    std::vector<uint8_t> m2(di.size(), 0);
    // The CA run covers indexes 0 to 7 and the A run 7 to 11. Index 7 belongs to both and keeps
    // the 1 of the shorter unit.
    mark_repeating_patterns(di.data(), int(di.size()), m2.data(), 4, 2);
    // The A run is marked as a homopolymer before the CA run reaches it.
    EXPECT_EQ(marksText(m2), "6,6,6,6,6,6,6,1,1,1,1,1,0");
}

TEST(UmiRepeats, ReadsOfOneAlignment) {
    auto a = seqRead("CGTACGTA", 100, "8M");
    auto b = seqRead("AAA", 100, "3M");
    std::vector<uint8_t> marks;
    // The marks of all reads are merged by index: the first read has no run, the second supplies
    // the three leading ones.
    EXPECT_EQ(mark_reads_repeating_patterns({a.get(), b.get()}, marks, 3, 1), 3);
    EXPECT_EQ(marksText(marks), "1,1,1,0,0,0,0,0");
    // The first read sets the length; a longer read is cut to it.
    auto c = seqRead("AAAAAAAA", 100, "8M");
    // The vector still holds eight marks from the call above and must come back with three; the
    // empty group below clears it.
    EXPECT_EQ(mark_reads_repeating_patterns({b.get(), c.get()}, marks, 3, 1), 3);
    EXPECT_EQ(marksText(marks), "1,1,1");
    EXPECT_EQ(mark_reads_repeating_patterns({}, marks, 3, 1), 0);
    EXPECT_TRUE(marks.empty());
}

TEST(UmiRepeats, ProjectedOntoTheConsensus) {
    auto ins = seqRead("CAAAAG", 100, "2M2I2M");
    auto dinuc = seqRead("CACACG", 100, "2M2I2M");
    auto clipped = seqRead("AAAATG", 103, "3S3M");
    // Runs are found on the whole read, clips included, and then carried over to consensus
    // columns. In the last row the run AAAA spans three clipped bases and one aligned base; only
    // the aligned one has a column, and it is marked although it alone would miss the span of 3.
    // In the 4M row the inserted bases are dropped, so the read's fifth base, an A, lands in
    // column 2.
    const struct {
        const char* what;
        std::vector<Read*> reads;
        int64_t start, end;
        std::vector<unsigned char> mask;
        const char* cigar;
        int maxUnit;
        const char* want;
    } rows[] = {
        {"insertion bases go to the consensus insertion", {ins.get()}, 100, 104, {0, 0, 0, 0}, "2M2I2M", 1,
         "0,1,1,1,1,0"},
        {"the smaller category wins", {dinuc.get(), ins.get()}, 100, 104, {0, 0, 0, 0}, "2M2I2M", 2, "6,1,1,1,1,0"},
        {"an insertion the consensus lacks is ignored", {ins.get()}, 100, 104, {0, 0, 0, 0}, "4M", 1,
         "0,1,1,0,0,0"},
        {"clipped bases where the consensus is clipped", {clipped.get()}, 100, 106, {4, 4, 4, 0, 0, 0}, "3S3M", 1,
         "1,1,1,1,0,0"},
        {"clipped bases where the consensus is aligned", {clipped.get()}, 100, 106, {0, 0, 0, 0, 0, 0}, "6M", 1,
         "0,0,0,1,0,0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The clips run parallel to the reads: entry i belongs to read i.
        std::vector<std::pair<int, int>> clips;
        for (Read* read : r.reads) {
            int lead, trail;
            read->getSoftClips(lead, trail);
            clips.emplace_back(lead, trail);
        }
        const std::vector<uint32_t> words = parseCigar(r.cigar);
        const std::vector<unsigned int> cigar(words.begin(), words.end());
        std::vector<unsigned char> marks;
        const int n = mark_reads_common_repeating(r.reads, clips, r.start, r.end, 6, r.mask, cigar, marks, 3,
                                                  r.maxUnit);
        EXPECT_EQ(marksText(marks), r.want);
        EXPECT_EQ(n, int(std::count_if(marks.begin(), marks.end(), [](unsigned char m) { return m != 0; })));
    }
}

// An independent scan in Python marks 2000 random sequences with planted
// repeats; ours must give the same marks.
TEST(UmiRepeats, MatchesPythonScan) {
    QV_NEED(testutil::haveTool("/usr/bin/python3"), "python3");
    const std::string script = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_repeat_oracle.py";
    // The fixed seed makes every run check the same sequences, so a failure can be repeated.
    const std::string out = testutil::runOutput("/usr/bin/python3 '" + script + "' --seed 20261215 --count 2000");
    std::istringstream in(out);
    std::string seq, marksWant;
    int minSpan, maxUnit, want, cases = 0;
    // A missing tool output or a malformed line simply ends this loop, which is why the number of
    // cases is checked afterwards.
    while (in >> seq >> minSpan >> maxUnit >> want >> marksWant) {
        std::vector<uint8_t> marks(seq.size(), 0);
        const int got = mark_repeating_patterns(seq.data(), int(seq.size()), marks.data(), minSpan, maxUnit);
        ASSERT_EQ(marksText(marks), marksWant) << seq << " minSpan " << minSpan << " units " << maxUnit;
        ASSERT_EQ(got, want) << seq;
        ++cases;
    }
    EXPECT_EQ(cases, 2000);
}
