// Indels carried between the reads of a pair: a clip at an outer end
// explained by the mate's indel, an indel inside the overlap, the CIGAR
// utilities, and the rewritten reads.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/consensus/UmiPairProjection.h"
#include "readdata/reads/Read.h"

using namespace readtest;

namespace {

// A fixed random reference; position p of the tests is kRef[p - kBase].
const int kBase = 1000;
// Built once on first use and shared by the tests. std::mt19937 yields the same numbers for a
// given seed on every platform, and taking them modulo 4 avoids library distributions, whose
// output may differ, so the mismatch counts below are reproducible. With 400 bases it covers
// positions 1000 to 1399.
const std::string& ref() {
    static const std::string r = [] {
        std::mt19937 g(7);
        std::string s;
        for (int i = 0; i < 400; ++i) s += "ACGT"[g() % 4];
        return s;
    }();
    return r;
}
// Half-open: refAt(1050, 1052) gives the two bases at string offsets 50 and 51. Starting below
// kBase would wrap to a huge offset and make substr throw, while an end past 1400 just gives a
// shorter string.
std::string refAt(int from, int to) { return ref().substr(size_t(from - kBase), size_t(to - from)); }

// Replaces the base with one that surely differs (A becomes C, anything else becomes A), so each
// flipped position counts as exactly one change. Works on a copy; the caller's string stays as it
// was.
std::string flip(std::string s, int at) {
    s[size_t(at)] = s[size_t(at)] == 'A' ? 'C' : 'A';
    return s;
}

std::string cigarOf(const Read* r) { return r->getCigarString(); }

}  // namespace

// Adjacent clips add up: 2S3S leads with 5, and the index reported is the inner one, 1. A CIGAR
// that is a single clip counts at both ends, so 4S gives 4 and 4 with both indices 0.
TEST(UmiPairProjection, SoftClipLengths) {
    const struct {
        const char* cigar;
        int lead, trail, li, ti;
        bool any;
    } rows[] = {
        {"5H3S10M2S", 3, 2, 1, 3, true},
        {"10M", 0, 0, -7, -7, false},
        {"", 0, 0, -7, -7, false},
        {"4S", 4, 4, 0, 0, true},
        {"2S3S5M1S1H", 5, 1, 1, 3, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cigar);
        const std::vector<uint32_t> c = parseCigar(r.cigar);
        // The start values tell written from untouched outputs: without a clip the lengths must
        // turn from -1 into 0, while the indices must keep their -7.
        int lead = -1, trail = -1, li = -7, ti = -7;
        EXPECT_EQ(soft_clip_lengths(c.data(), int(c.size()), &lead, &trail, &li, &ti), r.any);
        EXPECT_EQ(lead, r.lead);
        EXPECT_EQ(trail, r.trail);
        EXPECT_EQ(li, r.li);
        EXPECT_EQ(ti, r.ti);
        EXPECT_EQ(soft_clip_lengths(c.data(), int(c.size()), &lead, &trail, nullptr, nullptr), r.any);
    }
    auto read = makeRead(RecordSpec("r", 0, 0, 100, "5H3S10M2S"));
    int lead, trail;
    EXPECT_TRUE(bam_soft_clip_lengths(read->bam, &lead, &trail, nullptr, nullptr));
    EXPECT_EQ(lead + trail, 5);
    // Only M, = and X count: 4 + 3 + 1 = 8. The clip, the insertion and the deletion add nothing.
    const std::vector<uint32_t> c = parseCigar("3S4M2I3=1X2D");
    EXPECT_EQ(aligned_base_count(c.data(), int(c.size())), 8);
}

// The read's bases 2 to 6 lie on 100 to 104, positions 105 and 106 are deleted, and bases 7 to 11
// lie on 107 to 111. The wanted offsets fit counting back from the last position of the range: for
// [105, 108), position 107 is base 7, less 2 gives 5, although 105 itself is deleted. [104, 106)
// ends on a deleted position and gives null.
TEST(UmiPairProjection, ReadBaseAt) {
    auto read = makeRead(RecordSpec("r", 0, 0, 100, "2S5M2D5M", -1, -1, 0, "ggACGTAcgtaa"));
    const struct {
        uint32_t begin, end;
        int want;  // read offset, -1 null
    } rows[] = {{100, 101, 2}, {103, 105, 5}, {104, 106, -1}, {105, 108, 5}, {107, 110, 7}, {112, 113, -1}};
    for (const auto& r : rows) {
        const char* p = read_base_at(*read, r.begin, r.end);
        if (r.want < 0) {
            EXPECT_EQ(p, nullptr) << r.begin;
        } else {
            EXPECT_EQ(p - reinterpret_cast<const char*>(read->getBases()), r.want) << r.begin;
        }
    }
}

// Events are keyed by reference position, and an insertion sits at the position of the base that
// follows it. At 110 the query offset is therefore 13, the first inserted base, and 111 is already
// 16. Deleted positions 115 to 117 all give 20, the next base of the read, and positions outside
// [100, 122) give -1.
TEST(UmiPairProjection, EventMapAndQueryOffsets) {
    auto read = makeRead(RecordSpec("r", 0, 0, 100, "3S10M2I5M3D4M2S"));
    ReadEventMap m;
    build_event_map(*read, m);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[100].type, kEventClip);
    EXPECT_EQ(m[110].type, kEventIns);
    EXPECT_EQ(m[110].queryOffset, 13);
    EXPECT_EQ(m[115].type, kEventDel);
    EXPECT_EQ(m[115].length, 3);
    EXPECT_EQ(m[115].queryOffset, 20);
    EXPECT_EQ(m[122].type, kEventClip);
    EXPECT_EQ(m[122].queryOffset, 24);
    const struct {
        uint32_t p;
        int want;
    } rows[] = {{99, -1}, {100, 3}, {109, 12}, {110, 13}, {111, 16}, {115, 20}, {117, 20}, {118, 20}, {121, 23}, {122, -1}};
    for (const auto& r : rows) EXPECT_EQ(query_offset_at(*read, r.p), r.want) << r.p;
}

namespace {

// R reverse over [1000, 1100) carrying a 2-base deletion at 1050; F forward
// from 1052, its first bases (the molecule before the deletion) clipped.
struct LeftCase {
    // The case owns both reads, while the pairs built from it hold raw pointers, so it must
    // outlive them.
    std::unique_ptr<BAMRead> F, R;
    // With scl 10, F's clip holds reference bases 1040 to 1049, which sit directly before 1052
    // only once the two deleted bases are skipped. Both reads are cut from the same molecule, so
    // they agree until bases are flipped.
    LeftCase(int scl, int mismatches, const std::string& name = "p") {
        const std::string mol = refAt(1000, 1050) + refAt(1052, 1100);
        R = makeRead(RecordSpec(name, 0x1 | 0x10 | 0x80, 0, 1000, "50M2D48M", 0, 1052 - scl, 0, mol));
        std::string fb = refAt(1050 - scl, 1050) + refAt(1052, 1100);
        // Flips offsets 0, 2, 4 and so on. They must stay inside the clip, so 2 * (mismatches - 1)
        // has to be below scl; the 48 aligned bases are never altered.
        for (int k = 0; k < mismatches; ++k) fb = flip(fb, k * 2);
        F = makeRead(RecordSpec(name, 0x1 | 0x20 | 0x40, 0, 1052,
                                std::to_string(scl) + "S48M", 0, 1000, 0, fb));
    }
};

}  // namespace

TEST(UmiPairProjection, LeadingClipTakesTheMateDeletion) {
    LeftCase c(10, 0);
    // Stored (reverse, forward): reordered first.
    std::vector<ReadPair> pairs = {{c.R.get(), c.F.get()}};
    // Holds the rewritten reads that the pairs point to afterwards, so it has to live as long as
    // the pairs are used.
    CreatedReads created;
    int64_t range[2] = {-5, -5};
    UMIParam param;
    EXPECT_EQ(project_pair_indels(param, range, pairs, created), 1);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(pairs[0].second, c.R.get());
    const Read* f = pairs[0].first;
    EXPECT_EQ(f, created[0].get());
    EXPECT_EQ(cigarOf(f), "10M2D48M");
    // The start moves left by the clip and the deletion: 1052 - 2 - 10 = 1040. The end stays, as
    // 1040 + 10 + 2 + 48 = 1100.
    EXPECT_EQ(f->pos, 1040u);
    EXPECT_EQ(f->end, 1100u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->getBases()), 58),
              std::string(reinterpret_cast<const char*>(c.F->getBases()), 58));
    // The range is overwritten, not widened: a minimum with the initial -5 would have stayed -5.
    EXPECT_EQ(range[0], 1040);
    EXPECT_EQ(range[1], 1100);
    // The family's own reads stay as they were.
    EXPECT_EQ(cigarOf(c.F.get()), "10S48M");
    EXPECT_EQ(c.F->pos, 1052u);
}

// Each clip length is tried at its last accepted mismatch count and one above. The rows fit a
// limit of a third of the clip, capped at 4: 1 for 3 bases, 3 for 9, 4 for 12 and still 4 for 20.
TEST(UmiPairProjection, LeftMismatchLimits) {
    const struct {
        int scl, mismatches;
        bool projected;
    } rows[] = {{9, 3, true}, {9, 4, false}, {12, 4, true}, {12, 5, false}, {20, 4, true}, {20, 5, false}, {3, 1, true},
                {3, 2, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE("clip " + std::to_string(r.scl) + " mismatches " + std::to_string(r.mismatches));
        LeftCase c(r.scl, r.mismatches);
        std::vector<ReadPair> pairs = {{c.F.get(), c.R.get()}};
        CreatedReads created;
        int64_t range[2] = {0, 0};
        EXPECT_EQ(project_pair_indels(UMIParam(), range, pairs, created), r.projected ? 1 : 0);
        EXPECT_EQ(pairs[0].first != c.F.get(), r.projected);
    }
}

TEST(UmiPairProjection, PhaseOneNeedsAllOrNoPairs) {
    LeftCase a(10, 0, "a"), b(10, 0, "b");
    // A third pair whose forward read has no clip to explain.
    const std::string mol = refAt(1000, 1050) + refAt(1052, 1100);
    auto r3 = makeRead(RecordSpec("c", 0x1 | 0x10 | 0x80, 0, 1000, "50M2D48M", 0, 1052, 0, mol));
    auto f3 = makeRead(RecordSpec("c", 0x1 | 0x20 | 0x40, 0, 1052, "48M", 0, 1000, 0, refAt(1052, 1100)));
    std::vector<ReadPair> pairs = {{a.F.get(), a.R.get()}, {b.F.get(), b.R.get()}, {f3.get(), r3.get()}};
    // Copies the pointers, so a swap within a pair would show up as well as a replaced read.
    const std::vector<ReadPair> before = pairs;
    CreatedReads created;
    int64_t range[2] = {7, 8};
    EXPECT_EQ(project_pair_indels(UMIParam(), range, pairs, created), 0);
    EXPECT_EQ(pairs, before);
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(range[0], 7);

    std::vector<ReadPair> two = {{a.F.get(), a.R.get()}, {b.F.get(), b.R.get()}};
    // The result is a flag rather than a count: two reads are created, yet it is 1.
    EXPECT_EQ(project_pair_indels(UMIParam(), range, two, created), 1);
    EXPECT_EQ(created.size(), 2u);
    EXPECT_EQ(cigarOf(two[1].first), "10M2D48M");
}

namespace {

// First read forward over [1000, 1000 + 55 + tail) aligned without the
// indel; second read reverse from 1030 carrying it at 1055.
struct OverlapCase {
    std::unique_ptr<BAMRead> A, B;
    // A is laid gapless, so its last tail bases, which follow the indel in the molecule, sit on
    // the wrong reference positions. B starts 30 bases into the molecule and reaches the indel
    // after 25M, at 1055. Its length is 75 bases, plus len for an insertion, to match its CIGAR.
    OverlapCase(int type, int len, int tail, int mismatches) {
        std::string mol, second;
        std::string cig;
        if (type == kEventDel) {
            mol = refAt(1000, 1055) + refAt(1055 + len, 1200);
            cig = "25M" + std::to_string(len) + "D50M";
        } else {
            mol = refAt(1000, 1055) + std::string(size_t(len), 'T') + refAt(1055, 1200);
            cig = "25M" + std::to_string(len) + "I50M";
        }
        second = mol.substr(30, size_t(75 + (type == kEventIns ? len : 0)));
        std::string first = mol.substr(0, size_t(55 + tail));
        // Flips from A's last base backwards, so the changes stay beyond the indel as long as
        // mismatches does not exceed tail.
        for (int k = 0; k < mismatches; ++k) first = flip(first, 55 + tail - 1 - k);
        A = makeRead(RecordSpec("o", 0x1 | 0x20 | 0x40, 0, 1000, std::to_string(55 + tail) + "M", 0, 1030, 0, first));
        B = makeRead(RecordSpec("o", 0x1 | 0x10 | 0x80, 0, 1030, cig, 0, 1000, 0, second));
    }
};

}  // namespace

// A tail of 5 tolerates one mismatch, tails of 9 and 15 tolerate two. For the insertion of 6, a
// tail of 9 splits into 6 inserted and 3 aligned bases, hence 55M6I3M.
TEST(UmiPairProjection, OverlapMismatchLimitsAndShortInsertions) {
    const struct {
        int type, len, tail, mismatches;
        bool projected;
        const char* cigar;
    } rows[] = {
        {kEventDel, 2, 5, 1, true, "55M2D5M"},  {kEventDel, 2, 5, 2, false, nullptr},
        {kEventDel, 2, 9, 2, true, "55M2D9M"},  {kEventDel, 2, 9, 3, false, nullptr},
        {kEventDel, 2, 15, 2, true, "55M2D15M"}, {kEventDel, 2, 15, 3, false, nullptr},
        // the compared stretch must hold the whole insertion
        {kEventIns, 6, 5, 0, false, nullptr},    {kEventIns, 6, 9, 0, true, "55M6I3M"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.len) + (r.type == kEventIns ? "I tail " : "D tail ") + std::to_string(r.tail) +
                     " mismatches " + std::to_string(r.mismatches));
        OverlapCase c(r.type, r.len, r.tail, r.mismatches);
        std::vector<ReadPair> pairs = {{c.A.get(), c.B.get()}};
        CreatedReads created;
        int64_t range[2] = {0, 0};
        EXPECT_EQ(project_pair_indels(UMIParam(), range, pairs, created), r.projected ? 1 : 0);
        if (r.projected) {
            ASSERT_EQ(created.size(), 1u);
            EXPECT_EQ(cigarOf(pairs[0].first), r.cigar);
            EXPECT_EQ(pairs[0].first->pos, 1000u);
            EXPECT_EQ(pairs[0].second, c.B.get());
        } else {
            EXPECT_EQ(pairs[0].first, c.A.get());
        }
        // Unlike the clip case, a projection inside the overlap leaves the range alone; the start
        // of the read does not move either.
        EXPECT_EQ(range[0], 0);
    }
}

TEST(UmiPairProjection, RewrittenReadMustCoverItsBases) {
    LeftCase c(10, 0);
    // An event past the read's end has no query offset there.
    PairIndelEvent past{kEventDel, 2, 1200, 1};
    EXPECT_EQ(project_event_onto_read(*c.F, *c.R, past), nullptr);
    // An insertion longer than the bases before it leaves nothing to insert.
    auto T = makeRead(RecordSpec("t", 0x20, 0, 1050, "30M", -1, -1, 0, refAt(1050, 1080)));
    auto M = makeRead(RecordSpec("t", 0x10, 0, 1020, "30M3I20M", -1, -1, 0, refAt(1020, 1050) + "TTT" + refAt(1050, 1070)));
    PairIndelEvent ins{kEventIns, 3, 1050, -1};
    EXPECT_EQ(project_event_onto_read(*T, *M, ins), nullptr);
    // With one more base before it, part of the insertion is placed.
    auto T2 = makeRead(RecordSpec("t", 0x20, 0, 1050, "2S30M", -1, -1, 0, "TT" + refAt(1050, 1080)));
    std::unique_ptr<Read> got = project_event_onto_read(*T2, *M, ins);
    ASSERT_NE(got, nullptr);
    // Only the two clipped bases are available for the insertion of 3, so 2S becomes 2I. Inserted
    // bases take up no reference, which is why the position stays 1050.
    EXPECT_EQ(cigarOf(got.get()), "2I30M");
    EXPECT_EQ(got->pos, 1050u);
}
