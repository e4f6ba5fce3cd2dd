// Support counting of a consensus clip against hand-made plain reads: tumour
// support through the junction, partial carriers, anchors that disagree,
// reads at the junction's edges, normal reads in and out of syn mode, and
// the junction sequence kept inside the seed read's own bases.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestReads.h"
#include "algo/DIze/ClipSupport.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

namespace {

using dizetest::randomBases;
using dizetest::Reads;

struct Counted {
    int32_t support, mapqSum, status;
    std::map<uint32_t, uint32_t> intrusions;
};

Counted count(const std::vector<const Read*>& plain, SoftClipStruct r, const uint32_t bounds[4], bool syn) {
    countClipSupport(plain, r, bounds, 10, 0, syn);
    return {r.support, r.mapqSum, r.status, r.intrusions};
}

}  // namespace

// Trailing clip (side 1): anchor L ends at the junction p = 100, clip C follows.
TEST(ClipSupport, TrailingClipReads) {
    std::mt19937 rng(77);
    const std::string L = randomBases(rng, 30), C = randomBases(rng, 20);
    std::string otherL = L;
    otherL[25] = otherL[25] == 'A' ? 'C' : 'A';
    Reads reads;
    const Read* seed = reads.make(L + C, "30M20S", 70, true);
    SoftClipStruct r;
    r.pos = 100;
    r.side = 1;
    r.clipRead = seed;
    r.anchor = seed->bases;
    r.anchorLength = 30;
    r.clip = seed->bases + 30;
    r.clipLength = 20;
    r.mapqSum = 30;
    r.seedThresholdLength = 20;
    const uint32_t bounds[4] = {0, 70, 0, 120};
    const struct {
        const char* what;
        std::string bases, cigar;
        Locus pos;
        bool tumor;
        int32_t support;
        std::map<uint32_t, uint32_t> intrusions;
    } cases[] = {
        {"tumour read straight through", L.substr(10) + C, "40M", 80, true, 2, {}},
        {"tumour read sharing 3 clip bases", L.substr(10) + C.substr(0, 3) + std::string(17, C[3] == 'A' ? 'C' : 'A'),
         "40M", 80, true, 1, {{3, 1}}},
        {"tumour read with another anchor", otherL.substr(10) + C, "40M", 80, true, 1, {}},
        {"read ending at the junction takes part", L.substr(10) + C, "20M20S", 80, true, 2, {}},
        {"read starting at the junction does not", C + L.substr(0, 10), "30M", 100, true, 1, {}},
        {"normal read carrying the junction", std::string(5, 'T') + L.substr(20) + C.substr(0, 12), "27M", 110, false, 1,
         {{10, 1}}},
    };
    for (const auto& c : cases) {
        const Counted got = count({reads.make(c.bases, c.cigar, c.pos, c.tumor, 40)}, r, bounds, false);
        EXPECT_EQ(got.status, 1) << c.what;
        EXPECT_EQ(got.support, c.support) << c.what;
        EXPECT_EQ(got.mapqSum, c.support == 2 ? 70 : 30) << c.what;
        EXPECT_EQ(got.intrusions, c.intrusions) << c.what;
    }
    // A forward read of a pair whose fragment ends at 95 (insert size 15,
    // mate reverse): its bases past the fragment are not looked at.
    Read* overlapping = const_cast<Read*>(reads.make(L.substr(10) + C, "40M", 80, true));
    overlapping->flag = 0x1 | 0x20;
    overlapping->isize = 15;
    overlapping->mpos = 81;
    EXPECT_EQ(count({overlapping}, r, bounds, false).support, 1);
    overlapping->isize = 0;
    EXPECT_EQ(count({overlapping}, r, bounds, false).support, 2);
    // In syn mode the normal read carrying the junction rejects the clip.
    const Counted syn = count({reads.make(std::string(5, 'T') + L.substr(20) + C.substr(0, 12), "27M", 110, false)}, r,
                              bounds, true);
    EXPECT_EQ(syn.status, 2);
    EXPECT_EQ(syn.support, 0);
    // Nothing to count: the side's stretch is empty, or there are no reads.
    const uint32_t empty[4] = {0, 90, 0, 90};
    EXPECT_EQ(count({reads.make(L.substr(10) + C, "40M", 80, true)}, r, empty, false).support, 1);
    EXPECT_EQ(count({}, r, bounds, false).status, 1);
}

// Leading clip (side 0): clip C ends at the junction p = 100, anchor R follows.
TEST(ClipSupport, LeadingClipReadsAndTheAlignmentEdgeInSynMode) {
    std::mt19937 rng(78);
    const std::string C = randomBases(rng, 20), R = randomBases(rng, 30);
    Reads reads;
    const Read* seed = reads.make(C + R, "20S30M", 100, true);
    SoftClipStruct r;
    r.pos = 100;
    r.side = 0;
    r.clipRead = seed;
    r.clip = seed->bases;
    r.clipLength = 20;
    r.anchor = seed->bases + 20;
    r.anchorLength = 30;
    r.seedThresholdLength = 5;
    const uint32_t bounds[4] = {80, 0, 130, 0};
    EXPECT_EQ(count({reads.make(C + R, "50M", 80, true)}, r, bounds, false).support, 2);
    // A normal read starting at p behind a 15-base clip of which only the
    // last 2 bases agree: an intrusion of 2, which in syn mode rejects
    // because the read's own alignment edge lies at the junction.
    const std::string clip15 = std::string(13, C[17] == 'G' ? 'T' : 'G') + C.substr(18);
    const Read* edge = reads.make(clip15 + R, "15S30M", 100, false);
    const Counted plain = count({edge}, r, bounds, false);
    EXPECT_EQ(plain.intrusions, (std::map<uint32_t, uint32_t>{{2, 1}}));
    EXPECT_EQ(plain.status, 1);
    const Counted syn = count({edge}, r, bounds, true);
    EXPECT_EQ(syn.status, 2);
    EXPECT_EQ(syn.support, 0);
}

TEST(ClipSupport, JunctionSequenceStaysInsideTheSeedRead) {
    std::mt19937 rng(79);
    const std::string C = randomBases(rng, 20), R = randomBases(rng, 30);
    Reads reads;
    // The seed read holds its clip and only 5 anchor bases; the consensus
    // anchor (30 bases) came from another read. Bytes after the seed's own
    // bases are not bases of it.
    const Read* seed = reads.make(C + R.substr(0, 5) + "ZZZZZZZZZZ", "20S5M", 100, true);
    const_cast<Read*>(seed)->len = 25;
    const Read* longer = reads.make(C + R, "20S30M", 100, true);
    SoftClipStruct r;
    r.pos = 100;
    r.side = 0;
    r.clipRead = seed;
    r.clip = seed->bases;
    r.clipLength = 20;
    r.anchor = longer->bases + 20;
    r.anchorLength = 30;
    r.seedThresholdLength = 20;
    const uint32_t bounds[4] = {0, 0, 1000, 0};
    // A normal read elsewhere holding the clip's last 10 bases and the seed's
    // 5 anchor bases: it carries the junction sequence.
    const Read* normal = reads.make(std::string(8, 'T') + C.substr(10) + R.substr(0, 5) + std::string(7, 'T'), "30M",
                                    500, false);
    EXPECT_EQ(count({normal}, r, bounds, false).intrusions, (std::map<uint32_t, uint32_t>{{10, 1}}));
}
