// Active-region trimming: padding and region rules of both variants, the
// repeat padding, and the haplotype cuts at window edges.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/Trimmer.h"

namespace {

struct Case {
    std::string refBases;
    Haplotype ref;
    std::deque<std::string> texts;
    std::deque<Haplotype> haps;

    explicit Case(std::string bases, int start = 0) : refBases(std::move(bases)) {
        ref.bases = refBases.c_str();
        ref.length = refBases.size();
        ref.loc = GenomeLoc{start, start + int(refBases.size()), "c1"};
        ref.isRef = true;
        ref.cigar.add(uint32_t(ref.length), CigarOperator::M);
    }
    const Haplotype* hap(int start, const std::string& cigar, std::string bases, double score = 0) {
        texts.push_back(std::move(bases));
        haps.emplace_back();
        Haplotype& h = haps.back();
        h.bases = texts.back().c_str();
        h.length = texts.back().size();
        h.cigar = Cigar(cigar);
        h.loc = GenomeLoc{start, start + h.cigar.getReferenceLength(), "c1"};
        h.score = score;
        return &h;
    }
    // The reference with one base changed at genome position p.
    const Haplotype* snp(int p, double score = 0) {
        std::string b = refBases;
        size_t i = size_t(p - ref.loc.start);
        b[i] = b[i] == 'A' ? 'C' : 'A';
        return hap(ref.loc.start, std::to_string(b.size()) + "M", b, score);
    }
    // The reference with ins inserted before genome position p.
    const Haplotype* insertion(int p, const std::string& ins) {
        const size_t i = size_t(p - ref.loc.start);
        return hap(ref.loc.start, std::to_string(i) + "M" + std::to_string(ins.size()) + "I" +
                                      std::to_string(refBases.size() - i) + "M",
                   refBases.substr(0, i) + ins + refBases.substr(i));
    }
    // The reference without n bases from genome position p.
    const Haplotype* deletion(int p, int n) {
        const size_t i = size_t(p - ref.loc.start);
        return hap(ref.loc.start, std::to_string(i) + "M" + std::to_string(n) + "D" +
                                      std::to_string(refBases.size() - i - size_t(n)) + "M",
                   refBases.substr(0, i) + refBases.substr(i + size_t(n)));
    }
};

std::string randomBases(size_t n, unsigned seed) {
    std::string s(n, 'A');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

struct Out {
    GenomeLoc active{-1, -1, nullptr}, extended{-1, -1, nullptr};
    std::vector<std::unique_ptr<Haplotype>> trimmed;
};

Out plain(const Trimmer& t, Case& c, GenomeLoc A, int maxRegionExtension, std::vector<const Haplotype*> haps,
          const std::vector<Event>& given = {}) {
    Out o;
    t.trimHaplotypes(A, maxRegionExtension, c.ref, haps, given, o.active, o.extended, o.trimmed, nullptr);
    return o;
}

}  // namespace

TEST(Trimmer, PlainRegions) {
    struct Row {
        const char* what;
        int kind;  // 0 SNP, 1 insertion of 2 bases
        int pos;
        bool keepUnpadded;
        int maxRegionExtension;
        int active0, active1, ext0, ext1;
    } rows[] = {
        {"SNP padded by 20", 0, 500, false, 100, 480, 521, 480, 521},
        {"indel padded by 150, bounded by maxExtension", 1, 500, false, 100, 400, 600, 375, 625},
        {"unpadded span, extension kept", 0, 500, true, 100, 500, 501, 480, 521},
        {"padding past A on one side widens both", 0, 405, false, 100, 400, 426, 385, 441},
        {"capped by maxRegionExtension", 0, 405, false, 10, 400, 426, 390, 436},
    };
    Case c(randomBases(1000, 7));
    Trimmer t;  // 150 / 20 / 75 / 25
    for (const Row& r : rows) {
        t.keepUnpaddedSpan = r.keepUnpadded;
        const Haplotype* h = r.kind == 0 ? c.snp(r.pos) : c.insertion(r.pos, "GT");
        Out o = plain(t, c, GenomeLoc{400, 600, "c1"}, r.maxRegionExtension, {h});
        EXPECT_EQ(o.active.start, r.active0) << r.what;
        EXPECT_EQ(o.active.stop, r.active1) << r.what;
        EXPECT_EQ(o.extended.start, r.ext0) << r.what;
        EXPECT_EQ(o.extended.stop, r.ext1) << r.what;
        ASSERT_EQ(o.trimmed.size(), 1u) << r.what;
        EXPECT_EQ(o.trimmed[0]->loc.start, r.ext0) << r.what;
        EXPECT_EQ(o.trimmed[0]->loc.stop, r.ext1) << r.what;
    }
}

TEST(Trimmer, RepeatPadding) {
    // G then three CA units, then T: deleting one unit gets 6 + 75.
    const std::string flank = randomBases(100, 3);
    Case c(flank + "GCACACAT" + flank, 1000);
    const int g = 1100;  // the shared base
    Trimmer t;
    struct Row {
        const char* what;
        const Haplotype* hap;
        int pad;
    } rows[] = {
        {"one CA of three deleted", c.deletion(g + 1, 2), 81},
        {"two non-repeated bases deleted", c.deletion(g + 6, 2), 150},
        {"a unit inserted where no copy follows", c.insertion(g + 8, "TG"), 150},
        {"a substitution", c.snp(g + 3), 20},
    };
    for (const Row& r : rows) {
        std::vector<Event> events;
        r.hap->getEvents(c.ref, events, 0);
        ASSERT_EQ(events.size(), 1u) << r.what;
        EXPECT_EQ(t.eventPadding(events[0], c.ref), r.pad) << r.what;
    }
    // The extended region of the repeat-aware form: the unit deletion [1100, 1103) padded by 81.
    Out o;
    t.maxExtension = 300;
    t.trimHaplotypesRepeatAware(GenomeLoc{1050, 1150, "c1"}, c.ref, {rows[0].hap}, {}, o.active, o.extended,
                                o.trimmed, nullptr);
    EXPECT_EQ(o.active.start, 1100);
    EXPECT_EQ(o.active.stop, 1103);
    EXPECT_EQ(o.extended.start, 1019);
    EXPECT_EQ(o.extended.stop, 1184);
}

TEST(Trimmer, HaplotypeCuts) {
    Case c(randomBases(300, 11), 1000);
    Trimmer t;
    t.maxExtension = 0;
    const GenomeLoc A{1100, 1200, "c1"};
    // Two haplotypes that differ only outside the window: one survives, the first.
    {
        Out o = plain(t, c, A, 0, {c.snp(1150, 2), c.snp(1150, 7)});
        ASSERT_EQ(o.trimmed.size(), 1u);
        EXPECT_EQ(o.trimmed[0]->score, 2);
        EXPECT_EQ(o.trimmed[0]->cigar.toString(), "41M");  // [1130, 1171)
    }
    {
        std::string b = c.refBases;
        b[5] = b[5] == 'A' ? 'C' : 'A';
        const Haplotype* differsOutside = c.hap(1000, "300M", b, 9);
        Out o = plain(t, c, A, 0, {c.snp(1150, 2), differsOutside});
        EXPECT_EQ(o.trimmed.size(), 2u);  // they differ inside the window too
    }
    // A window that starts right at an insertion (outside A) drops that haplotype.
    {
        t.maxExtension = 25;
        const Haplotype* ins = c.insertion(1130, "GG");
        Out o = plain(t, c, GenomeLoc{1135, 1200, "c1"}, 100, {c.snp(1150), ins});
        ASSERT_EQ(o.extended.start, 1130);
        ASSERT_EQ(o.trimmed.size(), 1u);
        EXPECT_EQ(o.trimmed[0]->cigar.toString(), "46M");
        t.maxExtension = 0;
    }
    // Soft clips stay when the window reaches the haplotype's ends.
    {
        const std::string mid = c.refBases.substr(120, 60);
        const Haplotype* clipped = c.hap(1120, "3S60M2S", "TTT" + mid + "AA");
        Out o = plain(t, c, GenomeLoc{1100, 1200, "c1"}, 100, {clipped, c.snp(1150)});
        ASSERT_FALSE(o.trimmed.empty());
        bool found = false;
        for (const auto& h : o.trimmed)
            if (h->cigar.toString() == "3S60M2S") {
                found = true;
                EXPECT_EQ(std::string(h->bases, h->length), "TTT" + mid + "AA");
            }
        EXPECT_TRUE(found);
    }
}

TEST(Trimmer, AvoidCuttingIndelsMovesTheEdges) {
    Case c(randomBases(600, 5), 0);
    Trimmer t;
    t.indelPadding = 10;
    t.maxExtension = 200;
    // A deletion [299, 305) padded by 10 ends at 315; a second deletion at 314 lies on that edge.
    const Haplotype* a = c.deletion(300, 5);
    const Haplotype* b = c.deletion(314, 3);
    Out o = plain(t, c, GenomeLoc{295, 310, "c1"}, 100, {a, b});
    t.avoidCuttingIndels = true;
    Out moved = plain(t, c, GenomeLoc{295, 310, "c1"}, 100, {a, b});
    EXPECT_EQ(moved.active.start, o.active.start);
    EXPECT_LE(moved.extended.start, o.extended.start);
    EXPECT_GT(moved.extended.stop, o.extended.stop);
    EXPECT_GE(moved.extended.stop, 319);  // past the marked stretch [312, 318)

    // Widening by deletions: the window, not the extended region, grows by
    // the deleted span inside it ([299, 305): 6 bases) on both sides.
    Trimmer w;
    w.indelPadding = 10;
    w.maxExtension = 200;
    w.widenByDeletions = true;
    Out wide = plain(w, c, GenomeLoc{295, 310, "c1"}, 100, {a});
    EXPECT_EQ(wide.extended.start, 289);
    EXPECT_EQ(wide.extended.stop, 316);
    ASSERT_EQ(wide.trimmed.size(), 1u);
    EXPECT_EQ(wide.trimmed[0]->loc.start, 283);
    EXPECT_EQ(wide.trimmed[0]->loc.stop, 322);
}

TEST(Trimmer, GivenEventsAndNoEvents) {
    Case c(randomBases(400, 9), 0);
    Trimmer t;
    const GenomeLoc A{100, 300, "c1"};
    // Given events alone set the regions and add no haplotype.
    std::vector<Event> given;
    c.snp(200)->getEvents(c.ref, given, 0);
    Out o = plain(t, c, A, 100, {}, given);
    EXPECT_EQ(o.active.start, 180);
    EXPECT_EQ(o.active.stop, 221);
    EXPECT_TRUE(o.trimmed.empty());
    // No event at all: the outputs keep what the caller put there.
    Out none = plain(t, c, A, 100, {&c.ref});
    EXPECT_EQ(none.active.start, -1);
    EXPECT_EQ(none.extended.stop, -1);
    EXPECT_TRUE(none.trimmed.empty());
}
