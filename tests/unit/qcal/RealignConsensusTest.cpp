// Consensus candidates of a realignment target: building them from a known
// record or a read, left normalisation of an indel, the mismatch scores and
// the best-consensus search in the caller's thread and on a pool.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/algo/AlgoContext.h"
#include "algo/qcal/RealignConsensus.h"
#include "algo/qcal/RealignMateFixer.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "readdata/reads/Read.h"

namespace {

using readtest::makeRead;
using readtest::parseCigar;
using readtest::RecordSpec;
using realign::AlignedRead;
using realign::Consensus;

std::string cigarText(const std::vector<uint32_t>& c) { return Read::cigarToString(int(c.size()), c.data()); }

// An empty CIGAR stands for one match over the whole sequence. No qualities are passed, so the
// sums expected below, 30 for each mismatch, rest on the default quality that makeRead fills in.
std::unique_ptr<BAMRead> readOf(int pos, const std::string& seq, const std::string& cigar = "",
                                uint16_t flag = 0) {
    return makeRead(RecordSpec("r", flag, 0, pos, cigar.empty() ? std::to_string(seq.size()) + "M" : cigar, -1, -1,
                               0, seq));
}

// An indel may move left while the aligned bases stay equal. In ACGTTTTGCA the deleted T at index
// 6 can be any of the four at 3 to 6, so 6M1D3M becomes 3M1D6M. A move that reaches the start
// leaves no empty match in front (2D6M). Two indels, a leading indel, or a CIGAR that needs more
// reference than there is (2M2D1M needs 5 bases of 3) come back unchanged.
TEST(LeftAlignIndelTest, MovesTheOnlyIndelLeft) {
    struct Case {
        const char* what;
        const char* ref;
        const char* seq;
        const char* cigar;
        const char* want;
    } cases[] = {
        {"deletion in a homopolymer", "ACGTTTTGCA", "ACGTTTGCA", "6M1D3M", "3M1D6M"},
        {"insertion in a homopolymer", "AACCCGTT", "AACCCCGTT", "5M1I3M", "2M1I6M"},
        {"deletion of a repeat unit up to the start", "ACACACGT", "ACACGT", "4M2D2M", "2D6M"},
        {"already left", "ACGTTTTGCA", "ACGTTTGCA", "3M1D6M", "3M1D6M"},
        {"indel first stays", "ACGTTTTGCA", "CGTTTTGCA", "1D9M", "1D9M"},
        {"two indels stay", "ACGTTTTGCA", "ACGTTTTGCA", "2M1D2M1I5M", "2M1D2M1I5M"},
        {"reference too short stays", "TTT", "TT", "2M2D1M", "2M2D1M"},
        {"adjacent matches merge", "ACGTTTTGCA", "ACGTTTGCA", "4M2M1D3M", "3M1D6M"},
        {"soft clip kept", "ACGTTTTGCA", "GGACGTTTGCA", "2S6M1D3M", "2S3M1D6M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> out;
        const std::string ref = c.ref, seq = c.seq;
        realign::leftAlignIndel(parseCigar(c.cigar), ref.data(), int(ref.size()), seq.data(), 0, 0, out);
        EXPECT_EQ(cigarText(out), c.want);
    }
}

// TCGTACTT differs from the read at indices 0 and 6, 60 in full. With limit 10 the sum is already
// 30 after the first four bases, so 30 is returned and the second mismatch is not reached: a
// result over the limit is only a lower bound. Read bases beyond the end of q cost 99 each, here 2
// * 99 = 198. In the clip row only read bases 2 to 6 are compared, at the same indices of q.
TEST(MismatchQualSumTest, SumsQualitiesOfRealMismatches) {
    struct Case {
        const char* what;
        const char* q;
        int qStart, clipStart, clipEnd, offset, limit, want;
    } cases[] = {
        {"equal", "ACGTACGT", 100, 0, 0, 0, INT_MAX, 0},
        {"one mismatch", "ACGAACGT", 100, 0, 0, 0, INT_MAX, 30},
        {"N is no mismatch", "ACGNACGT", 100, 0, 0, 0, INT_MAX, 0},
        {"past the end costs 99", "ACGTAC", 100, 0, 0, 0, INT_MAX, 198},
        {"early exit after a block of 4", "TCGTACTT", 100, 0, 0, 0, 10, 30},
        {"full sum under the limit", "TCGTACTT", 100, 0, 0, 0, 100, 60},
        {"offset", "GGACGTACGT", 100, 0, 0, 2, INT_MAX, 0},
        {"clips are not compared", "TTGTACGG", 98, 2, 1, 0, INT_MAX, 0},
    };
    auto r = readOf(100, "ACGTACGT");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(realign::mismatchQualSum(*r, c.q, Locus(c.qStart), c.clipStart, c.clipEnd, c.offset, c.limit),
                  c.want);
    }
}

// The total is two mismatches of 30. The deleted and the inserted base add nothing themselves, and
// N is not exempt as it is in mismatchQualSum.
TEST(MismatchQualSumTest, AlignedSumFollowsTheCigarAndCountsN) {
    // Window from 98: the read aligns 3M, skips a deleted base, 2M, an
    // inserted base, 2M.
    const std::string w = "GGACGTACGTAA";
    auto r = readOf(100, "ACGAACNT", "3M1D2M1I2M");
    // "ACG" matches 100-102; after the deletion "AA" meets "AC" (one
    // mismatch); after the inserted 'C', "NT" meets "GT": the N counts too.
    EXPECT_EQ(realign::alignedMismatchQualSum(*r, w, 98), 60);
}

// A later placement must be strictly better to win. In TTTTACGTACGTACGT the read fits at 4 and at
// 8, both with score 0, and 4 is kept. A consensus of 6 bases cannot hold the 8-base read, so it
// is scored at offset 0 with two bases past the end, 2 * 99.
TEST(FindBestOffsetTest, PlacementsTriedInOrder) {
    struct Case {
        const char* what;
        const char* consensus;
        int offset, score;
    } cases[] = {
        {"where it lies", "ACGTACGTGG", 0, 0},
        {"shifted right", "GGACGTACGT", 2, 0},
        {"first of equal placements", "TTTTACGTACGTACGT", 4, 0},
        {"consensus shorter than the read: only offset 0", "ACGTAC", 0, 198},
    };
    auto r = readOf(100, "ACGTACGT");
    AlignedRead a(r.get(), 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int o = -1, s = -1;
        realign::findBestOffset(c.consensus, 100, a, o, s);
        EXPECT_EQ(o, c.offset);
        EXPECT_EQ(s, c.score);
    }
}

// The record's first base is kept and the indel follows it. Position 1003 is index 3, so four
// bases match; reference length 2 against "T" then drops index 4 (4M1D5M), and "TGG" against
// length 1 adds GG (4M2I6M). The same object is filled twice, so the second call must replace the
// first result entirely.
TEST(ConsensusTest, FromAKnownRecord) {
    const std::string w = "ACGTACGTAC";
    Consensus c;
    realign::createConsensus(w, 1000, 1003, 2, "T", c);
    EXPECT_EQ(c.sequence, "ACGTCGTAC");
    EXPECT_EQ(cigarText(c.cigar), "4M1D5M");
    EXPECT_EQ(c.offset, 0);
    realign::createConsensus(w, 1000, 1003, 1, "TGG", c);
    EXPECT_EQ(c.sequence, "ACGTGGACGTAC");
    EXPECT_EQ(cigarText(c.cigar), "4M2I6M");
    EXPECT_EQ(realign::consensusDebugString(c), "Consensus(0:ACGTGGACGTAC:4M2I6M:0)");
    try {
        // Equal lengths describe no indel, so there is nothing to build a consensus from and the
        // call throws.
        realign::createConsensus(w, 1000, 1003, 1, "G", c);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "altLen == refLen in createConsensus");
    }
}

// The sequence covers the whole window with the read's indel applied, while the CIGAR stays the
// read's own and the offset says where it begins. The window is 1000 to 1011: a read at 999 starts
// too early, and 2M1D2M from 1008 needs five reference bases where four are left.
TEST(ConsensusTest, FromARead) {
    const std::string w = "ACGTTTTGCAAC";
    struct Case {
        const char* what;
        int pos;
        const char* seq;
        const char* newCigar;
        bool ok;
        const char* sequence;
        const char* cigar;
    } cases[] = {
        {"insertion", 1002, "GTATTT", "2M1I3M", true, "ACGTATTTGCAAC", "2M1I3M"},
        {"deletion", 1002, "GTTTG", "2M1D3M", true, "ACGTTTGCAAC", "2M1D3M"},
        {"N among inserted bases", 1002, "GTNTTT", "2M1I3M", false, "", ""},
        {"no indel", 1002, "GTTTT", "5M", false, "", ""},
        {"two indels", 1002, "GTATTG", "2M1I1M1D2M", false, "", ""},
        {"before the window", 999, "GTTTG", "2M1D3M", false, "", ""},
        {"runs past the window", 1008, "CAAC", "2M1D2M", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = readOf(c.pos, c.seq);
        AlignedRead a(r.get(), 0, 0);
        a.newCigar = parseCigar(c.newCigar);
        Consensus con;
        ASSERT_EQ(realign::createConsensusFromRead(w, 1000, a, con), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(con.sequence, c.sequence);
        EXPECT_EQ(cigarText(con.cigar), c.cigar);
        EXPECT_EQ(con.offset, c.pos - 1000);
    }
}

// A window with a 3-base deletion on the true haplotype; reads from the
// haplotype aligned without it, and decoy consensuses.
struct SearchScene {
    std::string window;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<std::unique_ptr<AlignedRead>> aligned;
    // Same order as reads and aligned; the indices that the search returns refer to this list.
    std::vector<AlignedRead*> ptrs;
    std::vector<Consensus> consensuses;
    static constexpr Locus kStart = 5000;

    // Reads start at 40 + 3 * i on the haplotype. Up to 20 reads start at 97 or before, ahead of
    // the deletion at 100, so haplotype and window positions agree; a 21st would start behind it
    // and get a wrong position. Reads from i = 7 (61 to 100) on reach past the deletion. Every
    // fifth is flagged 0x400, a duplicate.
    explicit SearchScene(int nReads) {
        uint32_t x = 7;
        for (int i = 0; i < 200; ++i) {
            x = x * 1103515245u + 12345u;
            window += "ACGT"[(x >> 16) & 3];
        }
        const std::string hap = window.substr(0, 100) + window.substr(103);
        for (int i = 0; i < nReads; ++i) {
            const int at = 40 + 3 * i;
            reads.push_back(readOf(int(kStart) + at, hap.substr(size_t(at), 40), "", i % 5 == 4 ? 0x400 : 0));
            auto a = std::make_unique<AlignedRead>(reads.back().get(), 0, 0);
            a->mismatchScore = realign::mismatchQualSum(*reads.back(), window, kStart, 0, 0, 0, INT_MAX);
            a->alignedScore = realign::alignedMismatchQualSum(*reads.back(), window, kStart);
            // The raw pointer is taken before the move on the next line empties a; the object
            // itself stays where it is on the heap.
            ptrs.push_back(a.get());
            aligned.push_back(std::move(a));
        }
        // Each consensus drops window bases d to d + 2, keeping base d - 1 as the record's first
        // base. Only d = 100 is the true haplotype, and it appears at indices 2 and 4 to produce a
        // tie.
        for (int d : {60, 130, 100, 150, 100}) {
            Consensus c;
            realign::createConsensus(window, kStart, kStart + Locus(d) - 1, 4,
                                     window.substr(size_t(d) - 1, 1).c_str(), c);
            consensuses.push_back(c);
        }
    }
};

TEST(BestConsensusTest, TrueIndelWinsAndPoolAgrees) {
    SearchScene seq(20);
    std::vector<int> idx, off;
    Consensus* best = realign::findBestConsensus(seq.window, SearchScene::kStart, seq.ptrs, seq.consensuses, idx, off);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best, &seq.consensuses[2]);  // the later equal copy (index 4) loses the tie
    ASSERT_FALSE(idx.empty());
    for (size_t i = 0; i < idx.size(); ++i) {
        const Read& r = *seq.ptrs[size_t(idx[i])]->read;
        // Reads that span the deletion accept it where they lie.
        EXPECT_EQ(off[i], int(r.pos - SearchScene::kStart)) << idx[i];
    }

    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    AlgoContext ctx;
    ctx.pool = &pool;
    // The result must not depend on how the work is cut up, from chunks of 1 to one larger than
    // all 100 read and consensus pairs.
    for (int chunk : {1, 7, 20, 45, 1000}) {
        SCOPED_TRACE(chunk);
        // The search writes scores into the consensuses, so each round starts from a new scene.
        // The winner is therefore compared by index, not by address.
        SearchScene p(20);
        std::vector<int> pidx, poff;
        Consensus* pb = realign::findBestConsensusPooled(ctx, p.window, SearchScene::kStart, p.ptrs, p.consensuses,
                                                         pidx, poff, chunk);
        ASSERT_NE(pb, nullptr);
        EXPECT_EQ(pb - p.consensuses.data(), 2);
        EXPECT_EQ(pb->score, best->score);
        EXPECT_EQ(pidx, idx);
        EXPECT_EQ(poff, off);
    }
    pool.stopPool();
}

TEST(BestConsensusTest, DuplicatesAddNothingAndNoConsensusGivesNull) {
    SearchScene s(20);
    std::vector<int> idx, off;
    std::vector<Consensus> none;
    EXPECT_EQ(realign::findBestConsensus(s.window, SearchScene::kStart, s.ptrs, none, idx, off), nullptr);
    AlgoContext ctx;
    // The context has no pool here; an empty candidate list must still give null.
    EXPECT_EQ(realign::findBestConsensusPooled(ctx, s.window, SearchScene::kStart, s.ptrs, none, idx, off, 5),
              nullptr);

    // The duplicates accept the true consensus like the others.
    std::vector<Consensus> one(1, s.consensuses[2]);
    realign::findBestConsensus(s.window, SearchScene::kStart, s.ptrs, one, idx, off);
    bool dupAccepted = false;
    for (int i : idx) dupAccepted |= (s.ptrs[size_t(i)]->read->flag & 0x400) != 0;
    EXPECT_TRUE(dupAccepted);

    // Against a decoy the duplicates add nothing: the score equals that of
    // the search without them, and is lower than with them counted.
    auto score = [&](const std::vector<AlignedRead*>& reads) {
        // A fresh copy for each call, so that no score from an earlier search is carried over.
        std::vector<Consensus> decoy(1, s.consensuses[1]);
        realign::findBestConsensus(s.window, SearchScene::kStart, reads, decoy, idx, off);
        return decoy[0].score;
    };
    const int withDups = score(s.ptrs);
    std::vector<AlignedRead*> noDups;
    for (AlignedRead* a : s.ptrs)
        if (!(a->read->flag & 0x400)) noDups.push_back(a);
    EXPECT_EQ(score(noDups), withDups);
    // The AlignedReads point at these same reads, so clearing the flag here changes what the next
    // search sees through ptrs.
    for (auto& r : s.reads) r->flag &= uint16_t(~0x400u);
    // Scores are mismatch sums, so a higher one is worse: the former duplicates now add their
    // cost.
    EXPECT_GT(score(s.ptrs), withDups);
}

}  // namespace
