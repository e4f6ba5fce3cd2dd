// Read clips: window and trimmed clips, mate links with their quality caps,
// placeholders, and the set operations over read lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "readdata/reads/ReadClip.h"
#include "ReadTestUtil.h"

using namespace readtest;

namespace {

std::vector<uint8_t> q(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST(ReadClipTest, WindowClips) {
    struct {
        const char* cigar;
        Locus ws, we;
        bool ok;
        int soff, eoff;
        Locus sloc, eloc;
    } cases[] = {
        {"3S10M", 0, 1000, true, 0, 13, 100, 110},
        {"5M3D5M", 106, 200, true, 5, 10, 108, 113},   // starts after the deletion
        {"5M3D5M", 105, 108, false, 0, 0, 0, 0},       // wholly inside it
        {"5M3D5M", 100, 107, true, 0, 5, 100, 105},    // ends before it
        {"5M3D5M", 102, 108, true, 2, 5, 102, 105},    // ends just after it
        {"5M2I5M", 103, 200, true, 3, 12, 103, 110},
        {"10M4S", 0, 1000, true, 0, 14, 100, 110},
        {"10M", 110, 200, false, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        auto r = makeRead({"c", 0, 0, 100, c.cigar});
        ReadClip clip;
        ASSERT_EQ(r->getClip(c.ws, c.we, clip), c.ok) << c.cigar << " " << c.ws;
        if (!c.ok) continue;
        EXPECT_EQ(clip.soff, c.soff) << c.cigar << " " << c.ws;
        EXPECT_EQ(clip.eoff, c.eoff) << c.cigar << " " << c.ws;
        EXPECT_EQ(clip.sloc, c.sloc) << c.cigar << " " << c.ws;
        EXPECT_EQ(clip.eloc, c.eloc) << c.cigar << " " << c.ws;
        EXPECT_EQ(clip.agreeQual, 20);
        EXPECT_EQ(clip.disagreeQual, 0);
        EXPECT_EQ(clip.capQual, 255);
        EXPECT_EQ(clip.mate, nullptr);
        EXPECT_EQ(clip.read, r.get());
    }
}

TEST(ReadClipTest, TrimmedClips) {
    // Quality trimming at both ends.
    {
        std::vector<uint8_t> quals = {2, 2, 30, 30, 30, 30, 30, 30, 2, 2};
        auto r = makeRead({"t", 0, 0, 100, "10M", -1, -1, 0, "", quals});
        ReadClip c;
        ASSERT_TRUE(r->getTrimmedClip(0, 1000, 20, c, 0));
        EXPECT_EQ(c.soff, 2);
        EXPECT_EQ(c.eoff, 8);
        EXPECT_EQ(c.sloc, 102u);
        EXPECT_EQ(c.eloc, 108u);
        EXPECT_FALSE(r->getTrimmedClip(0, 1000, 31, c, 0));
    }
    // Soft clips: in the clip unless flag 1.
    {
        auto r = makeRead({"s", 0, 0, 100, "3S10M"});
        ReadClip c;
        ASSERT_TRUE(r->getTrimmedClip(0, 1000, 10, c, 0));
        EXPECT_EQ(c.soff, 0);
        EXPECT_EQ(c.sloc, 97u);
        EXPECT_EQ(c.eloc, 110u);
        ASSERT_TRUE(r->getTrimmedClip(0, 1000, 10, c, 1));
        EXPECT_EQ(c.soff, 3);
        EXPECT_EQ(c.eoff, 13);
        EXPECT_EQ(c.sloc, 100u);
        EXPECT_EQ(c.s0, 100u);
        EXPECT_EQ(c.e0, 110u);
    }
    // Adapter rule: a reverse read whose forward mate starts 5 bases in.
    {
        auto r = makeRead({"p", 0x1 | 0x10, 0, 100, "10M", 0, 105, -15});
        ReadClip c;
        ASSERT_TRUE(r->getTrimmedClip(0, 1000, 10, c, 2));
        EXPECT_EQ(c.soff, 5);
        EXPECT_EQ(c.sloc, 105u);
        EXPECT_EQ(c.eoff, 10);
    }
    // A read whose good bases all lie in the leading soft clip is shifted
    // so that they end at its position.
    {
        std::vector<uint8_t> quals = {30, 30, 30, 2, 2, 2, 2, 2, 2, 2};
        auto r = makeRead({"h", 0, 0, 100, "4S6M", -1, -1, 0, "", quals});
        ReadClip c;
        ASSERT_TRUE(r->getTrimmedClip(0, 1000, 20, c, 0));
        EXPECT_EQ(c.soff, 0);
        EXPECT_EQ(c.eoff, 3);
        EXPECT_EQ(c.sloc, 97u);
        EXPECT_EQ(c.eloc, 100u);
        EXPECT_EQ(c.s0, 101u);  // the aligned part moved with it
    }
}

TEST(ReadClipTest, ClipsAroundALocus) {
    struct {
        const char* cigar;
        Locus ws, locus;
        int length;
        int soff, eoff;
        Locus sloc, eloc;
    } cases[] = {
        {"20M", 0, 110, 2, 0, 20, 98, 122},
        {"3S20M", 0, 101, 2, 0, 23, 95, 122},   // soft clip next to the event stays
        {"3S20M", 0, 110, 2, 3, 23, 98, 122},   // far from it: dropped
        {"20M", 105, 110, 1, 5, 20, 104, 121},  // cut at the window start
        {"2I18M", 0, 110, 1, 0, 20, 97, 119},   // leading insertion widens the start
    };
    for (auto& c : cases) {
        auto r = makeRead({"l", 0, 0, 100, c.cigar});
        ReadClip clip;
        ASSERT_TRUE(r->getClipForLocus(c.ws, 1000, c.locus, c.length, 10, clip)) << c.cigar << " " << c.locus;
        EXPECT_EQ(clip.soff, c.soff) << c.cigar << " " << c.locus;
        EXPECT_EQ(clip.eoff, c.eoff) << c.cigar << " " << c.locus;
        EXPECT_EQ(clip.sloc, c.sloc) << c.cigar << " " << c.locus;
        EXPECT_EQ(clip.eloc, c.eloc) << c.cigar << " " << c.locus;
    }
    auto low = makeRead({"l", 0, 0, 100, "10M", -1, -1, 0, "", q(10, 10)});
    ReadClip clip;
    EXPECT_FALSE(low->getClipForLocus(0, 1000, 105, 1, 10, clip));  // qualities must exceed the minimum
}

TEST(ReadClipTest, LinkMateAndCappedQualities) {
    // Mates [100, 150) and [140, 190), 50 bases each.
    std::string s1(50, 'A'), s2(50, 'A');
    s2[2] = 'C';  // mate base differs at reference 142
    auto a = makeRead({"m", 0x1, 0, 100, "50M", 0, 140, 90, s1, q(50, 35)});
    auto b = makeRead({"m", 0x1 | 0x10, 0, 140, "50M", 0, 100, -90, s2, q(50, 35)});
    ReadClip ca, cb;
    ASSERT_TRUE(a->getClip(0, 1000, ca));
    ASSERT_TRUE(b->getClip(0, 1000, cb));
    ASSERT_TRUE(cb.linkMate(ca, 20, 0, 255));  // the left clip is the one linked
    EXPECT_EQ(ca.mate, &cb);
    EXPECT_EQ(cb.mate, &ca);
    EXPECT_EQ(ca.overlapOff, 40);
    EXPECT_EQ(cb.overlapOff, 0);
    EXPECT_EQ(ca.overlapLen, 10);
    EXPECT_EQ(cb.overlapLen, 10);

    uint8_t buf[64];
    const uint8_t* qa = getClipQuals(buf, ca);
    EXPECT_EQ(qa[39], 35);
    EXPECT_EQ(qa[40], 20);
    EXPECT_EQ(qa[42], 0);  // disagrees with the mate
    EXPECT_EQ(qa[49], 20);
    EXPECT_EQ(a->clipGetQual(ca, 42), 0);
    EXPECT_EQ(a->clipGetQual(ca, 41), 20);
    EXPECT_EQ(a->clipGetQual(ca, 10), 35);

    // By alignment: the same overlap.
    ReadClip wa(a.get()), wb(b.get());
    ASSERT_TRUE(wa.linkMateByAlignment(wb, 20, 255, 20));
    EXPECT_EQ(wa.overlapOff, 40);
    EXPECT_EQ(wb.overlapOff, 0);
    EXPECT_EQ(wa.overlapLen, 10);

    // Clips that do not overlap are not linked.
    ReadClip left, right;
    ASSERT_TRUE(a->getClip(100, 120, left));
    ASSERT_TRUE(b->getClip(150, 190, right));
    EXPECT_FALSE(left.linkMate(right, 20, 0, 255));
}

TEST(ReadClipTest, TagQualitiesAndPlaceholders) {
    RecordSpec s{"bi", 0x1, 0, 100, "10M", 0, 100, 10, "ACGTACGTAC", q(10, 30)};
    s.aux = zTag("BI", "IIIIIIIIII");
    auto r = makeRead(s);
    auto m = makeRead(s);
    ReadClip c, mc;
    ASSERT_TRUE(r->getClip(0, 1000, c));
    ASSERT_TRUE(m->getClip(0, 1000, mc));
    ASSERT_TRUE(c.linkMate(mc, 20, 255, 255));
    char buf[64];
    EXPECT_EQ(getClipBIQuals(buf, c), r->getBIQuals());  // cap 255: unchanged, no copy
    c.capQual = 20;
    const char* capped = getClipBIQuals(buf, c);
    EXPECT_EQ(std::string(capped, 10), std::string(10, char(20 + 33)));
    // No BI: 'N' text.
    auto plain = makeRead({"nb", 0, 0, 100, "4M"});
    ReadClip pc;
    ASSERT_TRUE(plain->getClip(0, 1000, pc));
    EXPECT_EQ(std::string(getClipBIQuals(buf, pc), 4), "NNNN");

    // Placeholders on the left, on the right, and on one side only: the
    // buffer holds exactly the padded length and nothing is written beyond.
    ReadClip inner;
    ASSERT_TRUE(r->getClip(103, 107, inner));
    struct {
        uint8_t left, right;
        std::string bases, bi;
    } cases[] = {
        {3, 0, "ZZZTACG", std::string(2, char(160)) + "'IIII"},
        {0, 2, "TACGZZ", std::string("IIII'") + char(160)},
        {1, 1, "ZTACGZ", "'IIII'"},
    };
    for (auto& cs : cases) {
        ReadClip p = inner;
        p.padLeft = cs.left;
        p.padRight = cs.right;
        const size_t n = size_t(p.eoff - p.soff + p.padLeft + p.padRight);
        std::vector<char> guard(n + 16, '#');
        EXPECT_EQ(std::string(getClipBasesPadded(guard.data(), p), n), cs.bases);
        std::fill(guard.begin(), guard.end(), '#');
        EXPECT_EQ(std::string(getClipBIQuals(guard.data(), p), n), cs.bi);
        EXPECT_EQ(std::string(guard.begin() + std::ptrdiff_t(n), guard.end()), std::string(16, '#'));
        std::vector<uint8_t> qg(n + 16, 0xEE);
        const uint8_t* pq = getClipQuals(qg.data(), p);
        EXPECT_EQ(pq[0], p.padLeft ? 127 : 30);
        EXPECT_EQ(qg[n], 0xEE);
        int so, eo;
        p.getPaddedOffsets(so, eo);
        EXPECT_EQ(eo - so, int(n));
    }

    // padClipEnds: an unlinked clip at the window edges with bases beyond.
    std::vector<ReadClip> clips = {inner};
    padClipEnds(103, 107, clips, 2, 2);
    EXPECT_EQ(clips[0].padLeft, 2);
    EXPECT_EQ(clips[0].padRight, 2);
}

// Reads owned by the test, listed as the cache would hand them out.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;
    Read* add(const RecordSpec& s) {
        owned.push_back(makeRead(s));
        list.push_back(owned.back().get());
        return owned.back().get();
    }
};

TEST(ReadClipSetTest, ClipOrderAndMateIndexes) {
    Reads rs;
    rs.add({"b", 0, 0, 100, "10M"});
    rs.add({"z", 0x10, 0, 100, "10M"});
    rs.add({"a", 0, 0, 100, "10M"});
    rs.add({"y", 0x10, 0, 100, "10M"});
    rs.add({"early", 0, 0, 90, "20M"});
    std::vector<ReadClip> out;
    clipReadsInWindow(95, 200, rs.list, out);
    std::vector<std::string> names;
    for (auto& c : out) names.push_back(c.read->qname);
    EXPECT_EQ(names, (std::vector<std::string>{"early", "a", "b", "y", "z"}));
    clipReads(0, 1000, 10, std::list<Read*>(), out, 0);
    EXPECT_TRUE(out.empty());

    Reads three;
    three.add({"n", 0x1, 0, 100, "10M"});
    three.add({"n", 0x1, 0, 102, "10M"});
    three.add({"n", 0x1, 0, 104, "10M"});
    std::vector<int> mate;
    clipReadsWithMates(0, 1000, three.list, out, mate);
    EXPECT_EQ(mate, (std::vector<int>{2, 0, 0}));
}

TEST(ReadClipSetTest, LinkOverlappingMateClips) {
    Reads rs;
    rs.add({"p", 0x1, 0, 100, "50M", 0, 140});
    rs.add({"p", 0x1, 0, 140, "50M", 0, 100});
    rs.add({"far", 0x1, 0, 100, "20M", 0, 120});  // mate starts at this clip's end
    rs.add({"far", 0x1, 0, 120, "20M", 0, 100});
    std::vector<ReadClip> clips;
    clipReadsInWindow(0, 1000, rs.list, clips);
    linkOverlappingMateClips(clips, 20, 0, 255);
    for (auto& c : clips) {
        if (!strcmp(c.read->qname, "p")) {
            ASSERT_NE(c.mate, nullptr);
            EXPECT_EQ(c.overlapLen, 10);
        } else {
            EXPECT_EQ(c.mate, nullptr) << c.read->pos;
        }
    }
}

TEST(ReadClipSetTest, MissingMateClipsStayLinkedWhenOutGrows) {
    Reads rs;
    Read* a1 = rs.add({"A", 0x1, 0, 100, "50M", 0, 130});
    rs.add({"A", 0x1, 0, 130, "50M", 0, 100});
    Read* b1 = rs.add({"B", 0x1, 0, 200, "50M", 0, 220});
    Read* b2 = rs.add({"B", 0x1, 0, 220, "50M", 0, 200});
    std::vector<ReadClip> clips;
    ReadClip c;
    ASSERT_TRUE(a1->getClip(100, 150, c));
    clips.push_back(c);
    ASSERT_TRUE(b1->getClip(200, 250, c));
    clips.push_back(c);
    ASSERT_TRUE(b2->getClip(220, 270, c));
    clips.push_back(c);

    // out already holds a clip at full capacity: appending must not leave
    // the links pointing at freed storage.
    std::vector<ReadClip> out;
    out.emplace_back(a1);
    out.shrink_to_fit();
    addMissingMateClips(clips, rs.list, out, 20, 0, 255);
    ASSERT_EQ(out.size(), 4u);  // one for pair A, two for pair B
    for (ReadClip& k : clips) {
        ASSERT_NE(k.mate, nullptr);
        EXPECT_GE(k.mate, out.data());
        EXPECT_LT(k.mate, out.data() + out.size());
        EXPECT_EQ(k.mate->mate, &k);
    }
    EXPECT_EQ(clips[0].overlapLen, 20);
    EXPECT_STREQ(out[1].read->qname, "A");
    EXPECT_EQ(out[1].read->pos, 130u);
}

TEST(ReadClipSetTest, MovingMatePairs) {
    {
        Reads rs;
        Read* a = rs.add({"n", 0x1, 0, 100, "50M"});
        Read* b = rs.add({"n", 0x1, 0, 200, "50M"});
        Read* c = rs.add({"n", 0x1, 0, 240, "50M"});
        std::list<Read*> out;
        collectOverlappingPairs(rs.list, out);
        EXPECT_EQ(out, (std::list<Read*>{b, c}));
        EXPECT_EQ(rs.list, (std::list<Read*>{a}));
    }
    {
        Reads rs;
        Read* d1 = rs.add({"d", 0x401, 0, 100, "50M"});
        Read* x1 = rs.add({"x", 0x1, 0, 110, "50M"});
        Read* d2 = rs.add({"d", 0x401, 0, 120, "50M"});
        Read* solo = rs.add({"s", 0x0, 0, 125, "50M"});
        Read* x2 = rs.add({"x", 0x1, 0, 130, "50M"});
        std::list<Read*> out;
        collectMatePairs(rs.list, out, 0x400);
        EXPECT_EQ(out, (std::list<Read*>{x1, x2}));
        EXPECT_EQ(rs.list, (std::list<Read*>{d1, d2, solo}));
    }
    {
        Reads rs;
        Read* a = rs.add({"o", 0x1, 0, 100, "50M", 0, 120});
        Read* f = rs.add({"f", 0x1, 0, 110, "50M", 0, 400});  // mate beyond its end
        Read* b = rs.add({"o", 0x1, 0, 120, "50M", 0, 100});
        Read* f2 = rs.add({"f", 0x1, 0, 400, "50M", 0, 110});
        std::list<Read*> out;
        collectOverlappingMates(rs.list, out);
        EXPECT_EQ(out, (std::list<Read*>{a, b}));
        EXPECT_EQ(rs.list, (std::list<Read*>{f, f2}));
    }
}

}  // namespace
