// Clip events of single tumor reads against a known reference window: the
// junction moved onto the first disagreeing base, one-base clips, clips too
// long for their anchor, clips at both ends in and out of syn mode, and
// reads whose clip lies outside the scan window.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "TestReads.h"
#include "algo/DIze/ReadClips.h"

namespace {

using dizetest::randomBases;
using dizetest::Reads;

char other(char c) { return c == 'A' ? 'C' : 'A'; }

struct Expect {
    uint32_t pos;
    int side;
    uint32_t clipLength, anchorLength;
    bool operator==(const Expect& o) const {
        return pos == o.pos && side == o.side && clipLength == o.clipLength && anchorLength == o.anchorLength;
    }
};

void PrintTo(const Expect& e, std::ostream* os) {
    *os << "{pos " << e.pos << ", side " << e.side << ", H " << e.clipLength << ", A " << e.anchorLength << "}";
}

}  // namespace

TEST(ReadClips, JunctionsAndUsability) {
    std::mt19937 rng(1977);
    const std::string R = randomBases(rng, 400);
    ClipRefWindow ref;
    ref.assign(0, R);
    // A clip of n bases whose last base differs from the reference before at.
    auto leadClip = [&](size_t n, Locus at) {
        std::string c = randomBases(rng, n);
        c.back() = other(R[at - 1]);
        return c;
    };
    auto trailClip = [&](size_t n, Locus at) {
        std::string c = randomBases(rng, n);
        c[0] = other(R[at]);
        return c;
    };
    std::string shifted = R.substr(100, 50);
    shifted[0] = other(shifted[0]);  // first aligned base disagrees
    std::string underExtended = leadClip(17, 97) + R.substr(97, 3);  // last 3 clip bases match the reference
    std::string withN = trailClip(20, 100);
    withN[12] = 'N';
    struct Case {
        const char* name;
        std::string bases, cigar;
        Locus pos;
        bool syn;
        std::vector<Expect> events;
        bool unusable;
    } cases[] = {
        {"plain leading clip", leadClip(20, 100) + R.substr(100, 50), "20S50M", 100, false, {{100, 0, 20, 50}}, false},
        {"one-base clip differing from the reference stays", leadClip(1, 100) + R.substr(100, 50), "1S50M", 100,
         false, {{100, 0, 1, 50}}, false},
        {"one-base clip equal to the reference is absorbed", std::string(1, R[99]) + R.substr(100, 50), "1S50M", 100,
         false, {}, true},
        {"disagreeing first aligned base joins the clip", leadClip(20, 100) + shifted, "20S50M", 100, false,
         {{101, 0, 21, 49}}, false},
        {"clip bases equal to the reference join the anchor", underExtended + R.substr(100, 50), "20S50M", 100, false,
         {{97, 0, 17, 53}}, false},
        {"15 clipped on a 10-base anchor", leadClip(15, 100) + R.substr(100, 10), "15S10M", 100, false, {}, true},
        {"14 clipped on a 10-base anchor", leadClip(14, 100) + R.substr(100, 10), "14S10M", 100, false,
         {{100, 0, 14, 10}}, false},
        {"trailing clip", R.substr(50, 50) + trailClip(20, 100), "50M20S", 50, false, {{100, 1, 20, 50}}, false},
        {"trailing clip cut at its first N", R.substr(50, 50) + withN, "50M20S", 50, false, {{100, 1, 12, 50}},
         false},
        {"trailing clip before a hard clip", R.substr(50, 50) + trailClip(20, 100), "50M20S30H", 50, false,
         {{100, 1, 20, 50}}, false},
        // The anchor is the rest of the read, the other clip included.
        {"both ends outside syn mode", leadClip(20, 100) + R.substr(100, 50) + trailClip(20, 150), "20S50M20S", 100,
         false, {{100, 0, 20, 70}, {150, 1, 20, 70}}, false},
        {"both ends in syn mode", leadClip(20, 100) + R.substr(100, 50) + trailClip(20, 150), "20S50M20S", 100, true,
         {}, false},
        {"leading clip of a read starting before the scan", leadClip(20, 60) + R.substr(60, 50), "20S50M", 60, false,
         {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reads reads;
        const Read* r = reads.make(c.bases, c.cigar, c.pos, true, 40);
        std::vector<SoftClipStruct> out;
        bool unusable = false;
        extractReadClips(*r, 80, 300, unusable, ref, c.syn, out);
        std::vector<Expect> got;
        for (const SoftClipStruct& e : out) {
            got.push_back({e.pos, e.side, e.clipLength, e.anchorLength});
            EXPECT_EQ(e.mapqSum, 40);
            EXPECT_EQ(e.support, 1);
            EXPECT_EQ(e.clipRead, r);
            // The clip and the anchor are adjacent stretches of the read.
            if (e.side == 0)
                EXPECT_EQ(e.clip + e.clipLength, e.anchor);
            else
                EXPECT_EQ(e.anchor + e.anchorLength, e.clip);
        }
        EXPECT_EQ(got, c.events);
        EXPECT_EQ(unusable, c.unusable);
    }
}

TEST(ReadClips, ReferenceWindowDefaultsToN) {
    ClipRefWindow ref;
    ref.load(nullptr, "chr1", 100, 120);
    for (int64_t p = 80; p < 140; ++p) EXPECT_EQ(ref.at(p), 'N') << p;
    ref.assign(5, "ACGT");
    EXPECT_EQ(ref.at(4), 'N');
    EXPECT_EQ(ref.at(5), 'A');
    EXPECT_EQ(ref.at(8), 'T');
    EXPECT_EQ(ref.at(9), 'N');
}
