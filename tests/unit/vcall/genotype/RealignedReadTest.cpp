/*
 * Checks how a RealignedRead is built from a window of a read, either by cutting the read's own
 * CIGAR down to that window or by taking a new alignment at a given start. Small literal reads pin
 * down the resulting CIGAR, positions, flag and read group tag. The window helper fills the clips
 * the tests build from, and pointer comparisons show what is shared with the source read and what
 * is held apart.
 */
#include "algo/vcall/genotype/RealignedRead.h"

#include "../../readdata/ReadTestUtil.h"
#include "readdata/bam/ReadFileHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using readtest::makeRead;
using readtest::RecordSpec;

namespace {

// Offsets are half-open: soff 3 and eoff 7 select the four bases 3 to 6, hence the 4M in the first
// row.
ReadClip window(const Read* r, int soff, int eoff, Locus sloc, Locus eloc) {
    ReadClip c(r);
    c.soff = soff;
    c.eoff = eoff;
    c.sloc = sloc;
    c.eloc = eloc;
    return c;
}

}  // namespace

TEST(RealignedRead, ClipWindows) {
    struct Case {
        const char* cigar;
        int soff, eoff;
        Locus sloc, eloc;
        bool softClip;
        const char* wantCigar;
        Locus wantPos, wantEnd;
    } cases[] = {
        {"10M", 3, 7, 103, 107, false, "4M", 103, 107},
        {"10=", 0, 10, 100, 110, false, "10M", 100, 110},
        {"4M2X4=", 2, 9, 102, 109, false, "7M", 102, 109},
        // window end inside the following deletion: the end is after the last base
        {"5M3D5M", 1, 5, 101, 107, false, "4M", 101, 105},
        {"5M3D5M", 1, 7, 101, 110, false, "4M3D2M", 101, 110},
        {"2I8M", 0, 10, 100, 108, true, "2S8M", 100, 108},
        {"2I8M", 0, 10, 100, 108, false, "2I8M", 100, 108},
        {"4M2I4M", 1, 8, 101, 106, false, "3M2I2M", 101, 106},
        // leading soft clip in the window counts as aligned bases
        {"3S7M", 0, 10, 97, 107, false, "10M", 97, 107},
        {"3S7M", 1, 10, 98, 107, false, "9M", 98, 107},
        {"7M3S", 2, 10, 102, 110, false, "8M", 102, 110},
        {"2H10M", 0, 4, 100, 104, false, "4M", 100, 104},
    };
    for (const auto& c : cases) {
        auto r = makeRead(RecordSpec("r1", 0, 0, 100, c.cigar));
        ReadClip clip = window(r.get(), c.soff, c.eoff, c.sloc, c.eloc);
        RealignedRead rr(clip, c.softClip);
        SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.soff) + "-" + std::to_string(c.eoff));
        EXPECT_EQ(rr.getCigarString(), c.wantCigar);
        EXPECT_EQ(rr.pos, c.wantPos);
        // The end follows from the kept operations, not from eloc. For 5M3D5M cut to 1-7, 4M runs
        // from 101 to 105, 3D to 108 and 2M to 110.
        EXPECT_EQ(rr.end, c.wantEnd);
        EXPECT_EQ(rr.len, c.eoff - c.soff);
        // The bases are not copied: the pointer leads into the source read, which must therefore
        // outlive rr.
        EXPECT_EQ(rr.bases, r->getBases() + c.soff);
        EXPECT_EQ(rr.haplotypeIndex, -1);
        EXPECT_EQ(rr.sourceClip.read, r.get());
    }
    auto r = makeRead(RecordSpec("r1", 0, 0, 100, "10M"));
    RealignedRead empty(window(r.get(), 0, 0, 100, 100), false);
    EXPECT_EQ(empty.ncigar, 0);
}

TEST(RealignedRead, NewAlignmentAndClipRebase) {
    auto r = makeRead(RecordSpec("r1", 0, 0, 100, "10M"));
    ReadClip clip = window(r.get(), 2, 9, 102, 109);
    auto ops = readtest::parseCigar("2D5M2I");
    RealignedRead rr(clip, 500, ops, 3, true);
    // The leading 2D is dropped and moves the start from 500 to 502, 5M ends at 507, and the
    // trailing 2I turns into 2S because soft clipping is on.
    EXPECT_EQ(rr.getCigarString(), "5M2S");
    EXPECT_EQ(rr.pos, 502u);
    EXPECT_EQ(rr.end, 507u);
    EXPECT_EQ(rr.haplotypeIndex, 3);
    EXPECT_EQ(rr.len, 7);
    EXPECT_EQ(rr.sourceClip.soff, 2);  // the copy keeps the offsets it was made with
    // The constructor rewrites the caller's clip: offsets now count from the window's first base
    // and the loci are those of the new alignment.
    EXPECT_EQ(clip.soff, 0);
    EXPECT_EQ(clip.eoff, 7);
    EXPECT_EQ(clip.sloc, 502u);
    EXPECT_EQ(clip.eloc, 507u);

    RealignedRead copy(rr);
    EXPECT_NE(copy.cigar, rr.cigar);
    EXPECT_EQ(copy.getCigarString(), "5M2S");
}

TEST(RealignedRead, ToBamAddsReadGroup) {
    auto r = makeRead(RecordSpec("r1", 0, 0, 100, "10M"));
    ReadGroup g;
    g.id = "grp1";
    r->rg = &g;
    RealignedRead rr(window(r.get(), 0, 10, 100, 110), false);
    readtest::RecordPtr out;
    rr.toBam(out.get());
    uint8_t* t = bam1_aux_find(out.get(), "RG");
    ASSERT_NE(t, nullptr);
    // An auxiliary field begins with its one-byte type code, so the text starts at t + 1.
    EXPECT_STREQ(reinterpret_cast<const char*>(t + 1), "grp1");
    r->rg = nullptr;
    RealignedRead plain(window(r.get(), 0, 10, 100, 110), false);
    readtest::RecordPtr out2;
    plain.toBam(out2.get());
    EXPECT_EQ(bam1_aux_find(out2.get(), "RG"), nullptr);
    EXPECT_EQ(plain.getBIQuals(), nullptr);
}

TEST(RealignedRead, ReverseComplementedWindow) {
    auto r = makeRead(RecordSpec("r1", 0, 0, 100, "8M", -1, -1, 0, "AACCGGTT", {10, 11, 12, 13, 14, 15, 16, 17}));
    ReadClip clip = window(r.get(), 2, 6, 102, 106);
    // BAM packs an operation as length << 4 | op, and op 0 is M, so this is 4M.
    RealignedRead rr(clip, 500, {4u << 4}, 1, true);
    rr.useReverseComplement("CCGG");
    RealignedRead copy(rr);
    for (const RealignedRead* x : {&rr, &copy}) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(x->bases), 4), "CCGG");
        // CCGG is its own reverse complement, so only the qualities prove the turn: 12, 13, 14, 15
        // come out backwards.
        EXPECT_EQ(std::vector<uint8_t>(x->getQuals(), x->getQuals() + 4), (std::vector<uint8_t>{15, 14, 13, 12}));
        EXPECT_EQ(x->flag & 0x10, 0x10);
        EXPECT_NE(x->bases, r->getBases() + 2);
    }
    // The source read is untouched.
    EXPECT_EQ(r->flag & 0x10, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->getBases()), 8), "AACCGGTT");
}
