// BAI index: files written by the builder are read by samtools with the same
// answers as samtools' own index; loading, queries and builder edge cases.
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamRecord.h"
#include "BamTestUtil.h"
#include "base/Exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace bamtest;

namespace {

// Takes the first column of each idxstats line. Samtools ends that listing with a "*" line for
// reads without a contig, so the result holds "*" as well and the caller has to skip it.
std::vector<std::string> contigsOf(const std::string& bam) {
    std::vector<std::string> v;
    for (const std::string& l : lines(run("samtools idxstats '" + bam + "'")))
        v.push_back(l.substr(0, l.find('\t')));
    return v;
}

// A BAM with two contigs for builder tests, written by samtools.
std::string twoContigSam() {
    // Starts run 1, 38, ... 189996, which gives 5136 reads per contig, and the last one ends at
    // 190095, inside the length of 200000. Ascending starts and contigs in header order keep the
    // text sorted as the @HD line claims.
    std::ostringstream s;
    s << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:a\tLN:200000\n@SQ\tSN:b\tLN:200000\n";
    const std::string seq(100, 'C'), qual(100, 'I');
    int n = 0;
    for (const char* c : {"a", "b"})
        for (int pos = 1; pos < 190000; pos += 37) {
            // n runs on across both contigs, so names stay unique. Every ninth read has flag 4 but
            // keeps its contig and position: it is unmapped yet placed, so the index must count it
            // under its contig and not among the reads without coordinates.
            ++n;
            s << "q" << n << "\t" << (n % 9 == 0 ? 4 : 0) << "\t" << c << "\t" << pos << "\t60\t100M\t*\t0\t0\t"
              << seq << "\t" << qual << "\n";
        }
    // Reads with contig "*" and position 0 have no place at all. They must come last in coordinate
    // order, and they are what the "*" region returns.
    for (int i = 0; i < 7; ++i) s << "z" << i << "\t4\t*\t0\t0\t*\t*\t0\t0\t" << seq << "\t" << qual << "\n";
    return s.str();
}

}  // namespace

// Each input is copied, indexed by this code and compared with the source and its own index, first
// through samtools' output and then through the loaded counts.
TEST(BamIndexTest, BuiltIndexAnswersLikeSamtools) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    const std::string two = tmp.file("two.bam");
    samToBam(twoContigSam(), two, true);
    const std::vector<std::string> inputs = {testdata("sample.bam"), htslibTest("range.bam"),
                                             htslibTest("colons.bam"), two};
    for (const std::string& src : inputs) {
        const std::string bam = tmp.file("x.bam");
        // The name x.bam is reused for each input, so an index left from the previous round has to
        // go, or it would be found in place of a new one.
        ASSERT_EQ(system(("cp '" + src + "' '" + bam + "' && rm -f '" + bam + ".bai'").c_str()), 0);
        {
            // With the .bai removed, load in mode 2 has to build the index and write it beside the
            // BAM.
            BamIndex idx(bam.c_str(), "2");
            idx.load(bam.c_str());
        }
        ASSERT_TRUE(fs::exists(bam + ".bai")) << src;
        EXPECT_EQ(run("samtools idxstats '" + bam + "'"), run("samtools idxstats '" + src + "'")) << src;
        std::vector<std::string> regions = {"*"};
        for (const std::string& c : contigsOf(src)) {
            if (c == "*") continue;
            // Braces tell samtools where the contig name ends, so a name that itself contains
            // colons is not split into name and range.
            regions.push_back("{" + c + "}");
            regions.push_back("{" + c + "}:1-20000");
            // These are 1-based positions; from zero they are 16383 and 16384, the last base of
            // the first 16 kb window and the first base of the second.
            regions.push_back("{" + c + "}:16384-16385");
            regions.push_back("{" + c + "}:100000-150000");
        }
        for (const std::string& r : regions) {
            // The option -X makes samtools use the index named on the command line, here the one
            // just built.
            const std::string ours = run("samtools view -X '" + bam + "' '" + bam + ".bai' '" + r + "'");
            const std::string theirs = run("samtools view '" + src + "' '" + r + "'");
            EXPECT_EQ(ours, theirs) << src << " " << r;
        }
        // Loaded back: the same counts as samtools' own index (whose bins
        // differ: samtools folds small bins into their parents), and the
        // same index as the one built in memory.
        BamIndex mine(bam.c_str(), "0");
        mine.load(bam.c_str());
        // Mode 0 does not build a missing index, so each source needs its .bai already in place.
        BamIndex theirs(src.c_str(), "0");
        theirs.load(src.c_str());
        EXPECT_EQ(mine.indexRecordCount(), theirs.indexRecordCount());
        EXPECT_EQ(mine.n_no_coor, theirs.n_no_coor);
        BamIndex built(bam.c_str(), "0");
        built.build(bam.c_str());
        EXPECT_EQ(mine.compare(built, stderr), 1) << src;
    }
}

TEST(BamIndexTest, BinsAndContigLengths) {
    // Ends are exclusive. Bases 0 to 16383 fill one smallest bin, the first of which is 4681; one
    // base more reaches the next window, so the range moves up to the parent, 585. The full 2^29
    // span only fits bin 0, and position 2^26 lies in window 2^26 / 2^14 = 4096, hence 4681 +
    // 4096.
    EXPECT_EQ(bam_reg2bin(0, 16384), 4681);
    EXPECT_EQ(bam_reg2bin(0, 16385), 585);
    EXPECT_EQ(bam_reg2bin(0, 1u << 29), 0);
    EXPECT_EQ(bam_reg2bin(1u << 26, (1u << 26) + 1), 4681 + (1 << 12));
    char name[] = "big";
    char* names[] = {name};
    uint32_t len = 0x20000000;
    // The header holds a pointer to len, so the later assignment to len changes the contig length
    // the next check sees.
    bam_header_t h = {1, names, &len, 0, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BamIndex::checkContigLengths(&h));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Contig big length 536870912 is out of range for bam index\n");
    len = 0x1FFFFFFF;
    EXPECT_TRUE(BamIndex::checkContigLengths(&h));
    EXPECT_TRUE(BamIndex::checkContigLengths(nullptr));
}

// Feeds the builder accepted, refused and out-of-order records in one run. After a refusal or an
// exception it must still take the next valid record, and the refused ones must not show in the
// counts.
TEST(BamIndexTest, BuilderEdges) {
    BamIndex idx("unused", "0", 0, 2);
    {
        BamIndexHelper b(&idx, 100, &idx.n_no_coor);
        // Two records at one offset in different bins: the chunk never ends
        // where it begins.
        EXPECT_EQ(b.add(0, 0, 10, 0, 1000, "a"), 0);
        EXPECT_EQ(b.add(0, 16380, 16390, 0, 1000, "b"), 0);
        EXPECT_EQ(b.add(0, 20000, 20010, BAM_FUNMAP, 2000, "c"), 0);
        testing::internal::CaptureStderr();
        // The start lies past 2^29, beyond what the bins can address, so the record is refused
        // with -2 and a message instead of an exception.
        EXPECT_EQ(b.add(0, 0x20004000, 0x20004001, 0, 3000, "far"), -2);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Read far with refID 0 alignments"), std::string::npos);
        EXPECT_THROW(b.add(0, 100, 110, 0, 3000, "back"), RuntimeError);
        EXPECT_EQ(b.add(1, 5, 10, 0, 3000, "d"), 0);
        // Contig 1 has already begun, so going back to contig 0 breaks the order even though the
        // offset rises.
        EXPECT_THROW(b.add(0, 100, 110, 0, 4000, "e"), RuntimeError);
        EXPECT_EQ(b.add(-1, -1, 0, BAM_FUNMAP, 4000, "u"), -1);
        b.finish(5000, false);
    }
    const BamBinMap& m = idx.bins[0];
    ASSERT_TRUE(m.count(4681));
    EXPECT_EQ(m.at(4681)[0], (BamChunk{1000, 1001}));
    ASSERT_TRUE(m.count(kBamPseudoBin));
    // The second pseudo-bin entry holds counts, not offsets: a and b are mapped, c is unmapped.
    EXPECT_EQ(m.at(kBamPseudoBin)[1], (BamChunk{2, 1}));
    EXPECT_EQ(idx.n_no_coor, 1u);
    // Three reads on contig 0, one on contig 1 and one without coordinates.
    EXPECT_EQ(idx.indexRecordCount(), 5u);
    // The no-coordinate reads begin where the last contig's pseudo-bin ends.
    EXPECT_EQ(idx.noCoorOffset(false), (std::pair<int64_t, bool>{4000, true}));
    BamChunkList out;
    EXPECT_EQ(idx.query(0, 500, 500, out), 0);
    EXPECT_TRUE(out.empty());
    // A negative contig or a begin after the end is an error and returns 1, whereas an empty
    // range, a stretch without reads or a contig past the last one returns 0 with no chunks.
    EXPECT_EQ(idx.query(-1, 0, 10, out), 1);
    EXPECT_EQ(idx.query(0, 10, 5, out), 1);
    EXPECT_EQ(idx.query(1, 100000, 100010, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(idx.query(5, 0, 10, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(idx.query(0, 0, 20010, out), 0);
    EXPECT_FALSE(out.empty());

    BamIndex empty("unused", "0", 0, 3);
    EXPECT_EQ(empty.noCoorOffset(false), (std::pair<int64_t, bool>{-1, true}));
}

// A file indexed in two pieces, the second merged with its offset shift,
// gives the index of the whole.
TEST(BamIndexTest, MergedPiecesEqualWhole) {
    struct Rec {
        int tid;
        int b, e;
        uint64_t o;
    };
    std::vector<Rec> recs;
    // Offsets are BGZF virtual offsets: the block's file address above the low 16 bits, the
    // position inside the block in them.
    uint64_t o = 1 << 16;
    for (int tid = 0; tid < 2; ++tid)
        for (int pos = 0; pos < 100000; pos += 50) {
            recs.push_back({tid, pos, pos + 100, o});
            o += 300 + (pos % 7) * 40;
            // A step is at most 300 + 6 * 40 = 540, so the in-block part never passes 60540 and
            // cannot carry into the block address before the jump to a new block.
            if ((o & 0xffff) > 60000) o = ((o >> 16) + 20000) << 16;
        }
    const uint64_t end = o;
    BamIndex whole("unused", "0", 0, 2);
    {
        BamIndexHelper b(&whole, recs[0].o, &whole.n_no_coor);
        for (const Rec& r : recs) ASSERT_EQ(b.add(r.tid, r.b, r.e, 0, r.o, "r"), 0);
        b.finish(end, false);
    }
    // The second contig is written as its own piece from offset 0.
    size_t split = 0;
    while (recs[split].tid == 0) ++split;
    // Only whole block addresses are shifted; the piece keeps the in-block position at which its
    // first record starts.
    const uint64_t shift = recs[split].o & ~uint64_t(0xffff);
    BamIndex merged("unused", "0", 0, 2);
    {
        BamIndexHelper b(&merged, recs[0].o, &merged.n_no_coor);
        for (size_t i = 0; i < split; ++i) ASSERT_EQ(b.add(recs[i].tid, recs[i].b, recs[i].e, 0, recs[i].o, "r"), 0);
        b.finish(recs[split].o, true);
        BamIndexHelper piece(2, 0, 0, recs[split].o - shift);
        for (size_t i = split; i < recs.size(); ++i)
            ASSERT_EQ(piece.add(recs[i].tid, recs[i].b, recs[i].e, 0, recs[i].o - shift, "r"), 0);
        piece.finish(end - shift, false);
        // Both builders have been finished by now, so their last chunks are closed; b is then
        // finished once more at the end of the whole file.
        b.mergeAll(&piece, shift);
        b.finish(end, false);
    }
    EXPECT_EQ(merged.compare(whole, stderr), 1);
    BamChunkList x, y;
    for (uint32_t pos : {0u, 16000u, 50000u, 99000u}) {
        x.clear();
        y.clear();
        merged.query(1, pos, pos + 5000, x);
        whole.query(1, pos, pos + 5000, y);
        EXPECT_EQ(x, y) << pos;
    }
}

TEST(BamIndexTest, LoadNamesAndModes) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    // x.BAM without x.BAM.bai finds x.bai.
    const std::string upper = tmp.file("x.BAM");
    ASSERT_EQ(system(("cp '" + testdata("sample.bam") + "' '" + upper + "'").c_str()), 0);
    ASSERT_EQ(system(("cp '" + testdata("sample.bam.bai") + "' '" + tmp.file("x.bai") + "'").c_str()), 0);
    BamIndex a(upper.c_str(), "0");
    a.load(upper.c_str());
    EXPECT_EQ(a.n_ref, 3);
    // Other names only try name + ".bai".
    const std::string other = tmp.file("y.data");
    ASSERT_EQ(system(("cp '" + testdata("sample.bam") + "' '" + other + "'").c_str()), 0);
    // This y.bai is a decoy: the load must fail although it exists.
    ASSERT_EQ(system(("cp '" + testdata("sample.bam.bai") + "' '" + tmp.file("y.bai") + "'").c_str()), 0);
    BamIndex b(other.c_str(), "0");
    try {
        b.load(other.c_str());
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to load index file " + other + ".bai, No such file"),
                  std::string::npos)
            << e.what();
    }
    // Mode 1 builds a missing index under the name it looked for last.
    testing::internal::CaptureStderr();
    BamIndex c(other.c_str(), "1");
    c.load(other.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Fail to load index file " + other + ".bai. Build the index file automatically\n");
    EXPECT_TRUE(fs::exists(other + ".bai"));
    BamIndex again(other.c_str(), "0");
    again.load(other.c_str());
    EXPECT_EQ(again.compare(c, stderr), 1);
    EXPECT_EQ(again.indexRecordCount(), a.indexRecordCount());
    // Building refuses unsorted input.
    const std::string unsorted = tmp.file("u.bam");
    // SAM positions are 1-based, so 500 and 100 appear in the message as 499 and 99.
    samToBam("@HD\tVN:1.6\n@SQ\tSN:c\tLN:1000\nr1\t0\tc\t500\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
             "r2\t0\tc\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\n",
             unsorted, false);
    BamIndex d(unsorted.c_str(), "2");
    try {
        d.load(unsorted.c_str());
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Read r2 is not sorted: 499 > 99 on refID 0"), std::string::npos)
            << e.what();
    }
}
