// Moving reads onto the chosen consensus and the mismatch-column test that
// guards the new alignments.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "../../support/TestUtil.h"
#include "algo/qcal/RealignTargets.h"
#include "readdata/genome/FAHandle.h"
#include "algo/qcal/RealignClean.h"
#include "algo/qcal/RealignConsensus.h"
#include "algo/qcal/RealignMateFixer.h"
#include "readdata/reads/Read.h"

namespace {

using readtest::makeRead;
using readtest::parseCigar;
using readtest::RecordSpec;
using realign::AlignedRead;
using realign::Consensus;

// An empty vector gives an empty string, which is how the tables below spell a CIGAR that was
// cleared or never set.
std::string cigarText(const std::vector<uint32_t>& c) { return Read::cigarToString(int(c.size()), c.data()); }

// Most rows lay a read at index b of a consensus and expect its share of the consensus CIGAR. With
// 10M2I20M at offset 5, indices 5 to 14 are matches, 15 and 16 are the inserted bases, and 17 is
// reference 1015. So b = 8 takes 7 matches, both inserted bases and 1 match (7M2I1M) from 1008,
// while b = 16 has one inserted base left and starts at 1015.
TEST(UpdateReadToConsensusTest, Shapes) {
    struct Case {
        const char* what;
        const char* consensus;
        // Window index at which the consensus CIGAR begins; the bases before it are plain
        // reference.
        int offset;
        const char* readCigar;
        int b;
        // False is expected when the consensus has no indel or begins with a deletion; the new
        // CIGAR and start then stay unset.
        bool ok;
        const char* want;  // "" = emptied
        int wantStart;     // -1 = unset
    } cases[] = {
        {"ends before the insertion", "10M2I20M", 5, "10M", 0, true, "", 1000},
        {"spans the insertion", "10M2I20M", 5, "10M", 8, true, "7M2I1M", 1008},
        {"one base before it", "10M2I20M", 5, "10M", 14, true, "1M2I7M", 1014},
        {"starts inside the inserted bases", "10M2I20M", 5, "10M", 16, true, "1I9M", 1015},
        {"starts after the inserted bases", "10M2I20M", 5, "10M", 17, true, "", -1},
        {"ends inside a long insertion", "5M12I20M", 0, "10M", 0, true, "5M5I", 1000},
        {"wholly inside a long insertion", "5M12I20M", 0, "10M", 6, true, "10I", -1},
        {"spans the deletion", "10M3D20M", 5, "10M", 8, true, "7M3D3M", 1008},
        {"after the deletion", "10M3D20M", 5, "10M", 15, true, "", -1},
        {"insertion first", "2I30M", 4, "10M", 2, true, "2M2I6M", 1002},
        {"clips come back", "10M2I20M", 5, "2S10M3S", 8, true, "2S7M2I1M3S", 1008},
        {"no indel", "30M", 0, "10M", 2, false, "", -1},
        {"deletion first", "3D20M", 0, "10M", 2, false, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead(RecordSpec("r", 0, 0, 1000, c.readCigar));
        int lead, trail;
        // Only the ten aligned bases are laid on the consensus. The clip lengths go to AlignedRead
        // so that 2S and 3S can be put back around the new CIGAR.
        r->getSoftClips(lead, trail);
        AlignedRead a(r.get(), lead, trail);
        Consensus con;
        con.offset = c.offset;
        con.cigar = parseCigar(c.consensus);
        EXPECT_EQ(realign::updateReadToConsensus(con, 1000, a, c.b), c.ok);
        EXPECT_EQ(cigarText(a.newCigar), c.want);
        EXPECT_EQ(a.newStart, c.wantStart);
    }
}

// The AlignedRead is built on a raw pointer to the read, so both are owned together. Moving the
// struct leaves the read at its heap address, which keeps that pointer valid.
struct ColumnRead {
    std::unique_ptr<BAMRead> read;
    std::unique_ptr<AlignedRead> aligned;
};

ColumnRead columnRead(int pos, const std::string& seq, const char* ownCigar, const char* newCigar) {
    ColumnRead c;
    c.read = makeRead(RecordSpec("r", 0, 0, pos, ownCigar, -1, -1, 0, seq));
    c.aligned = std::make_unique<AlignedRead>(c.read.get(), 0, 0);
    if (*newCigar) c.aligned->newCigar = parseCigar(newCigar);
    return c;
}

// The window starts at 100. Columns are summed over the reads before the two totals are compared,
// so 2 before against 12 after gives false. With no mismatch column before, the expected answer is
// true even with 12 after.
TEST(ReducesMismatchColumnsTest, CountsColumnsBeforeAndAfter) {
    const std::string W = "AAAAACCCCCGGGGGTTTTTACGTACGTTGCATGCAACGT";
    // One C too few: gapless it mismatches at 109 and 114; 9M1D6M fixes both.
    ColumnRead fixable = columnRead(100, "AAAAACCCCGGGGGT", "15M", "9M1D6M");
    // Matches as it lies; the deletion would make 12 mismatch columns.
    ColumnRead spoilt = columnRead(120, W.substr(20, 15), "15M", "3M2D12M");
    // Two match operations in its own CIGAR: not counted however bad.
    ColumnRead skipped = columnRead(100, "TTTTTTTTTTTTTTT", "5M1I9M", "15M");

    struct Case {
        const char* what;
        std::vector<AlignedRead*> reads;
        bool want;
        const char* line;
    } cases[] = {
        {"fixed", {fixable.aligned.get()}, true, "nOrgMismatch=2 nCleanedMismatch=0 reduce?t\n"},
        {"only new mismatches", {spoilt.aligned.get()}, true, "nOrgMismatch=0 nCleanedMismatch=12 reduce?t\n"},
        {"more made than fixed", {fixable.aligned.get(), spoilt.aligned.get()}, false,
         "nOrgMismatch=2 nCleanedMismatch=12 reduce?f\n"},
        {"skipped read", {fixable.aligned.get(), skipped.aligned.get()}, true,
         "nOrgMismatch=2 nCleanedMismatch=0 reduce?t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(realign::reducesMismatchColumns(c.reads, W, 100, out), c.want);
        // A stream that was just written needs a positioning call before it can be read; this one
        // also returns to the first line.
        rewind(out);
        char buf[128] = {0};
        ASSERT_NE(fgets(buf, sizeof buf, out), nullptr);
        fclose(out);
        EXPECT_STREQ(buf, c.line);
    }
    EXPECT_TRUE(realign::reducesMismatchColumns({fixable.aligned.get()}, "", 100, nullptr));
}

}  // namespace

namespace {

// A contig whose bases 150..155 are a run of six A, with no A beside it.
std::string homopolymerContig() {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "CGTCTGAC"[(i * 7 + i / 5) % 8];
    for (int i = 150; i < 156; ++i) s[size_t(i)] = 'A';
    // Without these two bases the pattern could leave an A beside the run, and a deletion could
    // then slide past its ends.
    s[149] = 'C';
    s[156] = 'G';
    return s;
}

struct CleanFixture {
    // Declared first and so destroyed last: the directory outlives the handle on the files in it.
    testutil::TempDir dir{"realignclean"};
    std::string contig = homopolymerContig();
    std::unique_ptr<FAHandle> ref;
    CleanFixture() {
        dir.write("ref.fa", ">c\n" + contig + "\n");
        // The index must match the FASTA text above: 300 bases starting at byte 3, just after the
        // header line, on one line of 300 bases and 301 bytes. A contig of another length needs
        // new numbers here.
        dir.write("ref.fa.fai", "c\t300\t3\t300\t301\n");
        ref = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
    }
};

// Laid at 120 without a gap, the read puts its last base, a G, on the run's sixth A at 155, so the
// cost is that one quality. The deletion removes it: 49 / 10 = 4.9 is too little, 50 / 10 = 5.0 is
// enough. Mapping quality then rises by 10 but stops at 254, and 255 stays as it is.
TEST(CleanReadsTest, ImprovementThresholdAndMappingQuality) {
    CleanFixture fx;
    // One base of the run deleted, the read ending one base past it; its own
    // CIGAR puts the deletion at the run's right end.
    const std::string bases = fx.contig.substr(120, 30) + "AAAAA" + fx.contig.substr(156, 1);
    struct Case {
        int lastQual;
        int mapq;
        bool realigned;
        int wantMapq;
    } cases[] = {
        {49, 60, false, 60},  // improvement 4.9
        {50, 60, true, 70},   // improvement 5.0
        {50, 250, true, 254},
        {50, 255, true, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.lastQual) + " mapq " + std::to_string(c.mapq));
        std::vector<uint8_t> quals(bases.size(), 30);
        quals.back() = uint8_t(c.lastQual);
        auto read = makeRead(RecordSpec("r", 0, 0, 120, "35M1D1M", -1, -1, 0, bases, quals, "", uint8_t(c.mapq)));
        realign::RealignTarget target("c", 150, 150, 157, realign::TARGET_INDEL, false);
        realign::CleanSetup setup;
        setup.contig = "c";
        setup.reference = fx.ref.get();
        realign::RealignedMap out;
        realign::cleanReads(setup, target, {read.get()}, out);
        ASSERT_EQ(out.size(), c.realigned ? 1u : 0u);
        if (!c.realigned) continue;
        realign::AlignedRead& a = *out.begin()->second;
        // The deletion moves from the right end of the run to the left: base 150 is dropped
        // instead of 155.
        EXPECT_EQ(cigarText(a.newCigar), "30M1D6M");
        EXPECT_EQ(a.newStart, 120);
        EXPECT_EQ(a.realignedMappingQual, c.wantMapq);
        EXPECT_EQ(a.nm, 1);
        bam1_t* rec = a.buildRecord(false);
        EXPECT_EQ(int(rec->core.mapq), c.wantMapq);
    }
}

// The first read has no mismatch to remove. The second would gain 60 / 10 = 6.0, which is over the
// threshold, so only the flushed position holds it back: 100 is 20 bases before the read, within
// the maxIsize of 50.
TEST(CleanReadsTest, NothingToGain) {
    CleanFixture fx;
    const std::string bases = fx.contig.substr(120, 30) + "AAAAA" + fx.contig.substr(156, 1);
    std::vector<uint8_t> quals(bases.size(), 30);
    quals.back() = 60;
    struct Case {
        const char* what;
        std::string seq;
        const char* cigar;
        int32_t lastFlushedPos;
    } cases[] = {
        {"reads match the reference", fx.contig.substr(120, 36), "36M", -1},
        {"the mate fixer already wrote reads nearby", bases, "35M1D1M", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = makeRead(RecordSpec("r", 0, 0, 120, c.cigar, -1, -1, 0, c.seq, quals));
        realign::RealignTarget target("c", 150, 150, 157, realign::TARGET_INDEL, false);
        realign::CleanSetup setup;
        setup.contig = "c";
        setup.reference = fx.ref.get();
        setup.maxIsize = 50;
        setup.lastFlushedPos = c.lastFlushedPos;
        realign::RealignedMap out;
        realign::cleanReads(setup, target, {read.get()}, out);
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
