// The two region clip passes of the Kestrane caller over small in-memory
// reads: homopolymer error clipping and large insertion/deletion clipping.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/vcall/kestrane/StrErrorClip.h"
#include "readdata/reads/ClipPasses.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Runs clipStrErrors() and clipLargeIndel() on reads built in memory and checks how the edges of
// each clip moved, or that they stayed. Both passes change the vector of ReadClip in place, so a
// test builds the clips, calls the pass once and reads the result back from the same vector. Mate
// links are raw pointers into that vector, which is why expectSound() runs after each pass. The
// homopolymer tests put the reference at kRefStart, so index i of its text is locus 1000 + i; the
// indel table uses plain loci.
const Locus kRefStart = 1000;

// Random bases without a run of three.
std::string randomBases(size_t n, unsigned seed) {
    // The output of mt19937 is fixed by the C++ standard, so a seed gives the same bases with
    // every library; a standard distribution in place of % 4 would lose that.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        const char b = "ACGT"[rng() % 4];
        // A third equal base is dropped and drawn again, so the text grows by accepted bases only
        // and no run here is longer than two.
        if (s.size() >= 2 && s[s.size() - 1] == b && s[s.size() - 2] == b) continue;
        s += b;
    }
    return s;
}

// The window reference: random bases with a run of `run` A's at offset 80
// (flanked by bases other than A).
std::string windowRef(int run) {
    std::string ref = randomBases(200, 7);
    // Two C's on each side keep a random A from lengthening the run: for run 10, indexes 78 and 79
    // are C, 80 to 89 are A, 90 and 91 are C.
    for (int i = 78; i < 80 + run + 2; ++i) ref[size_t(i)] = i < 80 || i >= 80 + run ? 'C' : 'A';
    return ref;
}

// The result differs from b whatever b is, so putting it in place of a reference base makes a
// mismatch for certain.
char otherBase(char b) { return b == 'G' ? 'T' : 'G'; }

// Owns the reads that the clips point to, so it must outlive them. Each read sits behind its own
// unique_ptr, so pointers returned by add() stay valid when the vector grows.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> owned;
    const Read* add(const std::string& name, uint16_t flag, int32_t pos, const std::string& cigar,
                    const std::string& seq, std::vector<uint8_t> quals = {}) {
        readtest::RecordSpec s(name, flag, 0, pos, cigar, 0, pos, 0, seq, std::move(quals));
        owned.push_back(readtest::makeRead(s));
        return owned.back().get();
    }
};

// Covers the read from its start to its end without any window. The read offsets stay as the
// ReadClip constructor leaves them.
ReadClip wholeClip(const Read* r) {
    ReadClip c(r);
    c.sloc = r->pos;
    c.eloc = r->end;
    return c;
}

// Every clip well formed, the vector in clip order, mate links mutual.
void expectSound(const std::vector<ReadClip>& clips) {
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        EXPECT_LE(c.sloc, c.eloc) << i;
        EXPECT_LE(c.soff, c.eoff) << i;
        if (i) {
            // Asking that no clip is less than the one before it lets equal neighbours pass.
            EXPECT_FALSE(readClipLess(c, clips[i - 1])) << i;
        }
        if (c.mate) {
            // The range is checked before the link is followed: a link left over from before a
            // sort or a reallocation could point outside the vector. A failed ASSERT leaves only
            // this function, not the calling test.
            ASSERT_GE(c.mate, clips.data());
            ASSERT_LT(c.mate, clips.data() + clips.size());
            EXPECT_EQ(c.mate->mate, &c) << i;
        }
    }
}

}  // namespace

// One read of 100 bases after (forward) or before (reverse) the run of A's
// at 1080, with errors planted at the given distances from the run.
TEST(KestraneClipPasses, StrErrorsTable) {
    // Distances count away from the run in sequencing direction, 0 being the base next to it. A
    // reverse read is sequenced from right to left, so its errors lie at lower loci than the run.
    struct Case {
        const char* name;
        int run;
        uint16_t flag;
        std::vector<int> errors;  // distances from the run's near end
        int lowQualError;         // index of an error of quality minQual, or -1
        int minErrors;
        std::vector<int> given;   // keys relative to the cut point
        bool cut;
    } cases[] = {
        {"run of 9 is no homopolymer", 9, 0x1, {10, 15, 20}, -1, 3, {}, false},
        {"run of 10, forward", 10, 0x1, {10, 15, 20}, -1, 3, {}, true},
        {"run of 10, reverse", 10, 0x11, {10, 15, 20}, -1, 3, {}, true},
        {"unpaired read", 10, 0x0, {10, 15, 20, 25, 30}, -1, 3, {}, false},
        {"unpaired reverse read", 10, 0x10, {10, 15, 20, 25, 30}, -1, 3, {}, false},
        {"two errors", 10, 0x1, {10, 15}, -1, 3, {}, false},
        {"three errors in calling", 10, 0x1, {10, 15, 20}, -1, 5, {}, false},
        {"five errors in calling", 10, 0x1, {10, 15, 20, 25, 30}, -1, 5, {}, true},
        {"five errors, reverse", 10, 0x11, {10, 15, 20, 25, 30}, -1, 5, {}, true},
        {"error at minQual", 10, 0x1, {10, 15, 20}, 1, 3, {}, false},
        {"error at minQual, one spare", 10, 0x1, {10, 15, 20, 25}, 1, 3, {}, true},
        {"variant inside the part", 10, 0x1, {10, 15, 20}, -1, 3, {3}, false},
        {"variant at the cut", 10, 0x1, {10, 15, 20}, -1, 3, {0}, false},
        {"variant one base beyond the cut", 10, 0x1, {10, 15, 20}, -1, 3, {-1}, false},
        {"variant two bases beyond the cut", 10, 0x1, {10, 15, 20}, -1, 3, {-2}, true},
        {"variant one base beyond the clip end", 10, 0x1, {10, 15, 20}, -1, 3, {1000}, false},
        {"variant two bases beyond the clip end", 10, 0x1, {10, 15, 20}, -1, 3, {1001}, true},
        {"variant inside the part, reverse", 10, 0x11, {10, 15, 20}, -1, 3, {-3}, false},
        {"variant at the cut, reverse", 10, 0x11, {10, 15, 20}, -1, 3, {0}, false},
        {"variant one base beyond the cut, reverse", 10, 0x11, {10, 15, 20}, -1, 3, {1}, true},
        {"variant one base before the clip, reverse", 10, 0x11, {10, 15, 20}, -1, 3, {-1000}, false},
        {"variant two bases before the clip, reverse", 10, 0x11, {10, 15, 20}, -1, 3, {-1001}, true},
    };
    // An error must have a quality above this value to count. Three errors with one at exactly 6
    // leave two, which is short of 3, so nothing is cut; a fourth error brings the count back to
    // three.
    const int minQual = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ref = windowRef(c.run);
        const bool reverse = (c.flag & 0x10) != 0;
        // runEnd is one past the last A. With a run of 10 the forward read starts at index 60 and
        // the reverse read at 90 + 20 - 100 = 10.
        const int runStart = 80, runEnd = 80 + c.run;
        // forward: the read starts 20 bases before the run; reverse: it ends
        // 20 bases after it
        const int readStart = reverse ? runEnd + 20 - 100 : runStart - 20;
        std::string seq = ref.substr(size_t(readStart), 100);
        std::vector<uint8_t> quals(100, 30);
        std::vector<int> errorOffsets;
        for (size_t i = 0; i < c.errors.size(); ++i) {
            // For run 10 and distance 10, the forward error is at 90 + 10 = 100, offset 40 in the
            // read; the reverse one is at 80 - 1 - 10 = 69, offset 59.
            const int at = reverse ? runStart - 1 - c.errors[i] : runEnd + c.errors[i];
            const int off = at - readStart;
            seq[size_t(off)] = otherBase(seq[size_t(off)]);
            if (int(i) == c.lowQualError) quals[size_t(off)] = uint8_t(minQual);
            errorOffsets.push_back(off);
        }
        Reads reads;
        const Read* r = reads.add("r", c.flag, int32_t(kRefStart) + readStart, "100M", seq, quals);
        std::vector<ReadClip> clips{wholeClip(r)};
        // The pass overwrites clips[0], so the untouched edges have to be compared with a copy.
        const ReadClip before = clips[0];
        // the error nearest the run: kept on the reverse strand, cut on the
        // forward one
        const int cutOff = errorOffsets.front();
        const Locus cutLoc = r->pos + Locus(cutOff);
        RegionVarMap given;
        for (int g : c.given) {
            Locus key;
            // Three encodings share one int: 1000 stands for eloc itself and 1001 for eloc + 1;
            // -1000 stands for sloc - 1 and -1001 for sloc - 2; smaller values are added to the
            // cut point.
            if (g >= 1000) key = before.eloc + Locus(g - 1000);
            else if (g <= -1000) key = before.sloc - Locus(-g - 999);
            else key = Locus(int64_t(cutLoc) + g);
            given[key].push_back(RegionVariant());
        }
        clipStrErrors(clips, c.minErrors, minQual, std::vector<unsigned char>(ref.begin(), ref.end()), kRefStart,
                      kRefStart + Locus(ref.size()), c.given.empty() ? nullptr : &given);
        ASSERT_EQ(clips.size(), 1u);
        expectSound(clips);
        const ReadClip& got = clips[0];
        // An uncut clip must keep both loci and both read offsets, so a half-made cut is noticed
        // as well.
        if (!c.cut) {
            EXPECT_EQ(got.sloc, before.sloc);
            EXPECT_EQ(got.eloc, before.eloc);
            EXPECT_EQ(got.soff, before.soff);
            EXPECT_EQ(got.eoff, before.eoff);
        } else if (reverse) {
            // The start is inclusive, so the nearest error is the first base kept: locus 1069,
            // offset 59 for run 10.
            EXPECT_EQ(got.sloc, cutLoc);
            EXPECT_EQ(got.soff, cutOff);
            EXPECT_EQ(got.eloc, before.eloc);
            EXPECT_EQ(got.eoff, before.eoff);
        } else {
            // The end is exclusive, so the nearest error is the first base lost: locus 1100,
            // offset 40 for run 10.
            EXPECT_EQ(got.eloc, cutLoc);
            EXPECT_EQ(got.eoff, cutOff);
            EXPECT_EQ(got.sloc, before.sloc);
            EXPECT_EQ(got.soff, before.soff);
        }
    }
}

// A moved start re-sorts the clips; the mate links follow them.
TEST(KestraneClipPasses, StrErrorsKeepOrderAndMates) {
    const std::string ref = windowRef(10);
    Reads reads;
    // reverse read ending 20 after the run, errors 10, 15, 20 before it
    std::string seq = ref.substr(10, 100);
    // The read starts at index 10 of the reference, so index 79 - d becomes offset 69 - d: 59, 54
    // and 49.
    for (int d : {10, 15, 20}) seq[size_t(79 - d - 10)] = otherBase(seq[size_t(79 - d - 10)]);
    const Read* rev = reads.add("a", 0x11, int32_t(kRefStart) + 10, "100M", seq);
    const Read* mid = reads.add("b", 0x1, int32_t(kRefStart) + 30, "40M", ref.substr(30, 40));
    const Read* mate = reads.add("a", 0x21, int32_t(kRefStart) + 20, "40M", ref.substr(20, 40));
    std::vector<ReadClip> clips{wholeClip(rev), wholeClip(mate), wholeClip(mid)};
    // The links are set once the vector is complete; adding a clip later could move the storage
    // and leave them dangling.
    clips[0].mate = &clips[1];
    clips[1].mate = &clips[0];
    clipStrErrors(clips, 3, 6, std::vector<unsigned char>(ref.begin(), ref.end()), kRefStart,
                  kRefStart + Locus(ref.size()), nullptr);
    ASSERT_EQ(clips.size(), 3u);
    expectSound(clips);
    EXPECT_EQ(clips[0].read, mate);
    EXPECT_EQ(clips[1].read, mid);
    EXPECT_EQ(clips[2].read, rev);
    // The cut moves this clip from 1010 to 1010 + 59 = 1069, past the clips at 1020 and 1030, so
    // it goes from first to last place.
    EXPECT_EQ(clips[2].sloc, kRefStart + 69);
    EXPECT_EQ(clips[2].mate, &clips[0]);
}

// Large events next to the clip edges, keep = 5: a deletion just outside a
// window edge and an insertion inside the clip.
TEST(KestraneClipPasses, LargeIndelTable) {
    // The rows come in pairs around the limits: a deletion of 5 is left alone and one of 6 is
    // handled, an insertion of 10 is left alone and one of 11 is split. In the left-edge row with
    // 6 deleted bases, the clip takes in 5 read bases from before the deletion: offset 40 - 5 =
    // 35, locus 126 - 5 = 121.
    const int keep = 5;
    struct Case {
        const char* name;
        std::string cigar;
        Locus ws, we;  // the window
        bool linked;
        size_t clips;
        int soff, eoff;
        Locus sloc, eloc, s0, e0;  // of the last clip
    } cases[] = {
        // read at 80: 40M, deletion [120, 120 + d), 60M
        {"deletion of keep before the left edge", "40M5D60M", 124, 300, false, 1, 40, 100, 125, 185, 80, 185},
        {"deletion of keep + 1 before the left edge", "40M6D60M", 125, 300, false, 1, 35, 100, 121, 186, 126, 186},
        {"deletion of keep after the right edge", "40M5D60M", 0, 121, false, 1, 0, 40, 80, 120, 80, 185},
        {"deletion of keep + 1 after the right edge", "40M6D60M", 0, 121, false, 1, 0, 45, 80, 125, 80, 120},
        {"linked clip stays", "40M6D60M", 125, 300, true, 1, 40, 100, 126, 186, 80, 186},
        // read at 80: 30M, insertion at 110, 30M
        {"insertion of 2 keep", "30M10I30M", 0, 300, false, 1, 0, 70, 80, 140, 80, 140},
        {"insertion of 2 keep + 1", "30M11I30M", 0, 300, false, 2, 36, 71, 105, 140, 110, 140},
        {"linked insertion stays", "30M11I30M", 0, 300, true, 1, 0, 71, 80, 140, 80, 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reads reads;
        const std::vector<uint32_t> words = readtest::parseCigar(c.cigar);
        int qlen = 0;
        // In a BAM CIGAR word the low four bits are the operation and the rest is the length. M
        // (0) and I (1) use up read bases and D does not, so 40M6D60M needs 100 bases and
        // 30M11I30M needs 71.
        for (uint32_t w : words)
            if ((w & 0xf) == 0 || (w & 0xf) == 1) qlen += int(w >> 4);
        const Read* r = reads.add("r", 0x1, 80, c.cigar, randomBases(size_t(qlen), 9));
        // It starts at 60, before the tested read at 80, so it can go in front without breaking
        // the clip order.
        const Read* other = reads.add("q", 0x1, 60, "10M", randomBases(10, 3));
        // add() returns a pointer to const while clipReads() takes a list of plain pointers; the
        // objects held in owned are not const.
        std::list<Read*> list{const_cast<Read*>(r)};
        std::vector<ReadClip> clips;
        // The clips come from clipReads() and not from wholeClip(), so that the window edge trims
        // them before the pass sees them.
        clipReads(c.ws, c.we, 6, list, clips, 1);
        ASSERT_EQ(clips.size(), 1u);
        ReadClip partner = wholeClip(other);
        if (c.linked) {
            // Inserting shifts the tested clip to index 1 and may move the storage, so both links
            // are set afterwards.
            clips.insert(clips.begin(), partner);
            clips[0].mate = &clips[1];
            clips[1].mate = &clips[0];
        }
        clipLargeIndel(clips, c.ws, c.we, keep);
        expectSound(clips);
        ASSERT_EQ(clips.size(), c.clips + (c.linked ? 1 : 0));
        // The tested read's clip is last in every row, behind the partner if linked; after a split
        // this is the tail.
        const ReadClip& got = clips.back();
        EXPECT_EQ(got.soff, c.soff);
        EXPECT_EQ(got.eoff, c.eoff);
        EXPECT_EQ(got.sloc, c.sloc);
        EXPECT_EQ(got.eloc, c.eloc);
        EXPECT_EQ(got.s0, c.s0);
        EXPECT_EQ(got.e0, c.e0);
        if (c.clips == 2) {
            // the head ends keep bases into the insertion
            EXPECT_EQ(clips[0].eoff, 30 + keep);
            // Head and tail overlap in loci, as each carries 5 inserted bases past 110: the head
            // ends at 115 and the tail starts at 105. In the read they cover [0, 35) and [36, 71),
            // so the one middle base of the 11 is dropped.
            EXPECT_EQ(clips[0].eloc, 110u + keep);
            EXPECT_EQ(clips[0].e0, 110u);
        }
    }
}
