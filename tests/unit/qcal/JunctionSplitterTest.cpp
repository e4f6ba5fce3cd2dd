// Splitting reads at N operations and clipping overhangs into junctions:
// piece shapes, clip decisions against the reference, record order and the
// step histograms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/qcal/JunctionSplitter.h"
#include "algo/qcal/RNASplitReadsAtJunction.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

using readtest::makeRead;
using readtest::parseCigar;
using readtest::RecordSpec;

// A reference without repeats worth the name: every base from a fixed
// pseudo-random walk.
std::string makeReference(size_t n) {
    // The generator is seeded with a constant, so each run yields the same bases and the planted
    // mismatches stay mismatches.
    std::string s(n, 'A');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // The base comes from bits 16 and 17 because the low bits of this kind of generator repeat
        // after a few steps; the unsigned multiply simply wraps.
        c = "ACGT"[(x >> 16) & 3];
    }
    return s;
}

const std::string kRef = makeReference(5000);

// The result differs from the input for every character: A turns into C, and anything else into A.
char otherBase(char c) { return c == 'A' ? 'C' : 'A'; }

// Reference bases of the aligned part of cigar at pos, with soft clips taken
// from the reference beside them too; mismatches at the listed query offsets.
std::string basesFor(int pos, const std::string& cigarText, std::vector<int> mismatches = {}) {
    // Mismatch offsets count query bases, so soft clips and insertions are included: in 4S30M at
    // 1117, offset 0 is the clipped base beside reference 1113.
    std::vector<uint32_t> cig = parseCigar(cigarText);
    int lead = 0, trail = 0;
    softClipLengths(cig.data(), int(cig.size()), lead, trail);
    std::string seq;
    // A leading soft clip lies before pos, so the walk starts that much earlier and the clipped
    // bases equal the reference unless a mismatch is planted in them.
    int r = pos - lead;
    for (uint32_t w : cig) {
        const int op = bam_cigar_op(w), len = int(bam_cigar_oplen(w));
        if (op == BAM_CINS) {
            // Inserted bases have no reference counterpart, so r stays where it is.
            seq.append(size_t(len), 'T');
        } else if (op == BAM_CMATCH || op == BAM_CSOFT_CLIP) {
            seq += kRef.substr(size_t(r), size_t(len));
            r += len;
        } else if (bam_cigar_consumes_ref(op)) {
            // Deletions and N skip reference without adding bases. Hard clips match no branch and
            // change neither seq nor r.
            r += len;
        }
    }
    for (int m : mismatches) seq[size_t(m)] = otherBase(seq[size_t(m)]);
    return seq;
}

// Flag 0x63 means paired, properly paired, mate reversed and first in pair, so the read itself is
// on the forward strand.
std::unique_ptr<BAMRead> read(const std::string& name, int pos, const std::string& cigar,
                              std::vector<int> mismatches = {}, uint16_t flag = 0x63) {
    RecordSpec s(name, flag, 0, pos, cigar, 0, 4000, 250, basesFor(pos, cigar, mismatches));
    // The second tag is NM with type C, a single unsigned byte holding 2. The aux block is later
    // compared byte for byte between input and piece.
    s.aux = readtest::zTag("RG", "grp") + std::string("NMC\x02", 4);
    std::vector<uint8_t> q;
    // Qualities climb from 10 to 39 and then start again, so a slice taken one base off its place
    // fails the memcmp checks.
    for (size_t i = 0; i < s.seq.size(); ++i) q.push_back(uint8_t(10 + i % 30));
    s.quals = q;
    return makeRead(s);
}

// Identity of a piece for the comparisons: flags, bases and ownership are not part of it and are
// checked separately where they matter.
struct Piece {
    std::string name;
    int pos;
    std::string cigar;
    bool operator==(const Piece& o) const { return name == o.name && pos == o.pos && cigar == o.cigar; }
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
    return os << p.name << "@" << p.pos << ":" << p.cigar;
}

// Owns the input reads and the splitter for one test. Params must be set before run(), and the
// histograms are passed in by reference, so they can be inspected after it.
struct Step {
    JunctionSplitter splitter;
    std::map<int, int> readsHist, splicesHist;
    std::vector<std::unique_ptr<BAMRead>> inputs;
    JunctionSplitter::Params params;

    // The returned pointer stays valid while more reads are added, because growing the vector
    // moves the owners and not the reads.
    BAMRead* add(std::unique_ptr<BAMRead> r) {
        inputs.push_back(std::move(r));
        return inputs.back().get();
    }
    // Reads are handed over in the order of the add() calls, which serves as arrival order. The
    // write window is half-open, and the reference starts at position 0.
    const std::vector<SplitOutput>& run(Locus wb = 0, Locus we = 4000) {
        std::list<Read*> reads;
        for (auto& r : inputs) reads.push_back(r.get());
        return splitter.splitReads(wb, we, reads, params, kRef.data(), 0, int(kRef.size()), readsHist,
                                   splicesHist);
    }
    // Runs the splitter again and copies the results into plain values, so the returned list does
    // not depend on the splitter's own output.
    std::vector<Piece> pieces(Locus wb = 0, Locus we = 4000) {
        std::vector<Piece> out;
        for (const SplitOutput& o : run(wb, we)) out.push_back({o.read->qname, int(o.read->pos), o.read->getCigarString()});
        return out;
    }
};

std::string decoded(const bam1_t* b) {
    std::string s(size_t(b->core.l_seq), ' ');
    bam1_seq_decode(b->core.l_seq, bam1_seq(b), &s[0], false);
    return s;
}

// The 65-base read covers 990 to 1155 with its soft clips. The first piece ends at 1020 and gets
// 100 + 30 + 5 = 135H; the second starts at 1000 + 20 + 100 = 1120 and gets 10 + 20 + 100 = 130H.
// The skipped N bases thus count in the clips but not in the base slices, which are 30 and 35
// long.
TEST(JunctionSplitter, SplitPiecesKeepFieldsAndSlices) {
    Step step;
    BAMRead* in = step.add(read("r", 1000, "10S20M100N30M5S"));
    const std::vector<SplitOutput>& out = step.run();
    // This has to stop the test on failure, since the loop below indexes both elements.
    ASSERT_EQ(out.size(), 2u);
    const std::string bases(reinterpret_cast<const char*>(in->getBases()), size_t(in->len));
    struct Expect {
        int pos;
        const char* cigar;
        int from, len;
    };
    const Expect expect[] = {{1000, "10S20M135H", 0, 30}, {1120, "130H30M5S", 30, 35}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const bam1_t* b = out[i].record;
        EXPECT_TRUE(out[i].owned);
        EXPECT_EQ(b->core.pos, expect[i].pos);
        EXPECT_EQ(out[i].read->getCigarString(), expect[i].cigar);
        EXPECT_EQ(b->core.flag, 0x63);
        EXPECT_EQ(b->core.next_refID, 0);
        EXPECT_EQ(b->core.next_pos, 4000);
        EXPECT_EQ(b->core.tlen, 250);
        EXPECT_EQ(b->core.mapq, 60);
        EXPECT_EQ(decoded(b), bases.substr(size_t(expect[i].from), size_t(expect[i].len)));
        EXPECT_EQ(memcmp(bam1_qual(b), in->quals + expect[i].from, size_t(expect[i].len)), 0);
        EXPECT_EQ(b->aux_len, in->bam.aux_len);
        EXPECT_EQ(memcmp(bam1_aux(b), bam1_aux(&in->bam), size_t(in->bam.aux_len)), 0);
        // The bin depends on start and end, so it must fit the span of the piece rather than that
        // of the input read.
        EXPECT_EQ(b->core.bin, uint16_t(bam_reg2bin(b->core.pos, out[i].read->end)));
    }
}

// A deletion touching the N goes into the clip: in 20M100N5D30M the second piece starts at 1000 +
// 20 + 100 + 5 = 1125 with 125H. Deletions inside a segment, or at the very end of the read, stay
// as they are, and a read without N comes back unchanged.
TEST(JunctionSplitter, PieceShapes) {
    struct Case {
        const char* cigar;
        std::vector<Piece> pieces;
    };
    // Every piece keeps position - leading clips and end + trailing clips at
    // the read's soft-clip-inclusive span.
    const Case cases[] = {
        {"20M100N5D30M", {{"r", 1000, "20M135H"}, {"r", 1125, "125H30M"}}},
        {"30M5D20M100N30M", {{"r", 1000, "30M5D20M130H"}, {"r", 1155, "155H30M"}}},
        {"10M50N10M60N10M", {{"r", 1000, "10M130H"}, {"r", 1060, "60H10M70H"}, {"r", 1130, "130H10M"}}},
        // Hard clips of the read are not carried into the clips added here.
        {"5H10M50N10M3H", {{"r", 1000, "5H10M60H"}, {"r", 1060, "60H10M3H"}}},
        {"10M50N10M5D", {{"r", 1000, "10M65H"}, {"r", 1060, "60H10M5D"}}},
        {"2S10M3I5M", {{"r", 1000, "2S10M3I5M"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        Step step;
        step.params.ignoreOverhang = true;
        step.add(read("r", 1000, c.cigar));
        EXPECT_EQ(step.pieces(), c.pieces);
        // With overhangs ignored, the step is counted once under 0 in both histograms, however
        // many pieces the read gives.
        EXPECT_EQ(step.readsHist, (std::map<int, int>{{0, 1}}));
        EXPECT_EQ(step.splicesHist, (std::map<int, int>{{0, 1}}));
    }
}

// Deletions and N next to a hard clip are merged into it in place. The return value is the
// reference length merged at the front, which is how far the first aligned base lies from the old
// start: 10H5D3N20M gives 18H20M and 8. A gap with no clip beside it, as in 5D alone, is left as
// it is.
TEST(JunctionSplitter, FoldClipAdjacentGaps) {
    struct Case {
        const char* in;
        const char* out;
        int front;
    };
    const Case cases[] = {
        {"10H5D3N20M", "18H20M", 8}, {"20M4D2N7H", "20M13H", 0}, {"5H2D10M3D4H", "7H10M7H", 2},
        {"10M", "10M", 0},           {"5D", "5D", 0},            {"4H", "4H", 0},
        {"3H2D", "5H", 2},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> cig = parseCigar(c.in);
        EXPECT_EQ(foldClipAdjacentGaps(cig), c.front) << c.in;
        EXPECT_EQ(Read::cigarToString(int(cig.size()), cig.data()), c.out) << c.in;
    }
}

TEST(JunctionSplitter, SoftClipLengths) {
    struct Case {
        const char* cigar;
        int lead, trail;
    };
    // A read made of clips alone has no aligned part to divide them, so all soft clips count as
    // leading: 2S3H4S gives 6 and 0.
    const Case cases[] = {{"3H4S10M2S1H", 4, 2}, {"10M", 0, 0}, {"5S", 5, 0}, {"2S3H4S", 6, 0}, {"", 0, 0}};
    for (const Case& c : cases) {
        std::vector<uint32_t> cig = parseCigar(c.cigar);
        // Starting at -1 shows that both lengths are written even when they are zero or the CIGAR
        // is empty.
        int lead = -1, trail = -1;
        softClipLengths(cig.data(), int(cig.size()), lead, trail);
        EXPECT_EQ(lead, c.lead) << c.cigar;
        EXPECT_EQ(trail, c.trail) << c.cigar;
    }
}

// One spliced read sets the junction [1020, 1120); a second read overhangs
// one of its ends by a few bases, with mismatches planted there.
TEST(JunctionSplitter, OverhangClipping) {
    // Mismatches are query offsets in read b, and expect is the piece that b must come out as.
    struct Case {
        const char* what;
        int pos;
        const char* cigar;
        std::vector<int> mismatches;
        int maxBases, maxMismatches;
        Piece expect;
    };
    // Too many mismatches clip an overhang, but so does a high share of them: 1 of 2 and 3 of 5
    // are clipped within the allowance, 2 of 5 with 2 allowed is not. The cut counts query bases,
    // soft clips included. For 2M2I26M at 1117 the overhang is 3, so 2M and one inserted base go;
    // the clip is only 2H because the inserted base covers no reference, and the start becomes
    // 1119.
    const Case cases[] = {
        {"left 5, 2 mismatches", 1115, "30M", {0, 3}, 40, 1, {"b", 1120, "5H25M"}},
        {"left 5, 1 mismatch", 1115, "30M", {2}, 40, 1, {"b", 1115, "30M"}},
        {"left 1, 1 mismatch", 1119, "30M", {0}, 40, 1, {"b", 1120, "1H29M"}},
        {"left 2, 1 mismatch", 1118, "30M", {1}, 40, 1, {"b", 1120, "2H28M"}},
        {"left 2, no mismatch", 1118, "30M", {}, 40, 1, {"b", 1118, "30M"}},
        {"left 5, 2 mismatches, 2 allowed", 1115, "30M", {0, 3}, 40, 2, {"b", 1115, "30M"}},
        {"left 5, 3 mismatches, 3 allowed", 1115, "30M", {0, 1, 3}, 40, 3, {"b", 1120, "5H25M"}},
        {"right 5, 2 mismatches", 995, "30M", {26, 29}, 40, 1, {"b", 995, "25M5H"}},
        {"right 5, 1 mismatch", 995, "30M", {29}, 40, 1, {"b", 995, "30M"}},
        {"longer than overhang_max_bases", 1115, "30M", {0, 1, 2, 3, 4}, 4, 1, {"b", 1115, "30M"}},
        {"longer than half the read", 1115, "9M", {0, 1, 2, 3, 4}, 40, 1, {"b", 1115, "9M"}},
        {"half the read", 1115, "10M", {0, 1, 2, 3, 4}, 40, 1, {"b", 1120, "5H5M"}},
        {"left in the soft clip", 1117, "4S30M", {0, 3}, 40, 1, {"b", 1120, "7H27M"}},
        {"right with a trailing soft clip", 995, "27M3S5H", {27, 28}, 40, 1, {"b", 995, "25M10H"}},
        {"deletion in the cut part", 1116, "2M2D26M", {0, 1}, 40, 1, {"b", 1122, "6H24M"}},
        {"insertion in the cut part", 1117, "2M2I26M", {0, 2}, 40, 1, {"b", 1119, "2H1I26M"}},
        {"spanning the junction", 1000, "150M", {20, 21, 22, 23, 24}, 200, 1, {"b", 1000, "150M"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The overhanging read may arrive before the read that defines the junction, and the
        // result must be the same.
        for (bool junctionFirst : {true, false}) {
            SCOPED_TRACE(junctionFirst ? "junction first" : "junction after");
            Step step;
            step.params.overhangMaxBases = c.maxBases;
            step.params.overhangMaxMismatches = c.maxMismatches;
            auto junction = read("a", 1000, "20M100N30M");
            auto piece = read("b", c.pos, c.cigar, c.mismatches);
            if (junctionFirst) step.add(std::move(junction));
            BAMRead* b = step.add(std::move(piece));
            if (!junctionFirst) step.add(std::move(junction));
            const std::vector<SplitOutput>& out = step.run();
            // Without this flag the test would pass if b were missing from the output, since the
            // loop would check nothing.
            bool found = false;
            for (const SplitOutput& o : out) {
                if (strcmp(o.read->qname, "b")) continue;
                found = true;
                EXPECT_EQ(Piece({"b", int(o.read->pos), o.read->getCigarString()}), c.expect);
                // A changed CIGAR means a new record owned by the output; an unclipped read must
                // be passed through as the very same object.
                const bool clipped = c.expect.cigar != c.cigar;
                EXPECT_EQ(o.owned, clipped);
                if (!clipped) {
                    EXPECT_EQ(o.read, b);
                }
                // Hard-clipped bases leave the record, so 5H25M must store 25 bases.
                EXPECT_EQ(o.record->core.l_seq, int(cigar_query_length(o.read->cigar, o.read->ncigar)));
            }
            EXPECT_TRUE(found);
            // Two pieces of a, one of b; one junction.
            EXPECT_EQ(step.readsHist, (std::map<int, int>{{3, 1}}));
            EXPECT_EQ(step.splicesHist, (std::map<int, int>{{1, 1}}));
        }
    }
}

// The default parameters apply here, so they have to clip a 5-base overhang with 2 mismatches.
// Bases and qualities must then both start at offset 5.
TEST(JunctionSplitter, ClippedBasesAreTheKeptSlice) {
    Step step;
    step.add(read("a", 1000, "20M100N30M"));
    BAMRead* b = step.add(read("b", 1115, "30M", {0, 3}));
    const std::string bases(reinterpret_cast<const char*>(b->getBases()), 30);
    for (const SplitOutput& o : step.run()) {
        if (strcmp(o.read->qname, "b")) continue;
        EXPECT_EQ(decoded(o.record), bases.substr(5));
        EXPECT_EQ(memcmp(bam1_qual(o.record), b->quals + 5, 25), 0);
    }
}

TEST(JunctionSplitter, RecordOrderAndWriteWindow) {
    Step step;
    // Several reads here reach into the junction [1020, 1120), so overhang clipping is turned off
    // to keep their shapes.
    step.params.ignoreOverhang = true;
    step.add(read("x", 1000, "20M100N30M"));
    BAMRead* same1 = step.add(read("same", 1050, "10M"));
    BAMRead* same2 = step.add(read("same", 1050, "10M"));
    step.add(read("y", 1100, "30M"));
    // 0x73 adds the reverse-strand bit 0x10 to the default flag.
    step.add(read("rev", 1120, "10M", {}, 0x73));
    step.add(read("a", 1120, "10M"));
    const std::vector<SplitOutput>& out = step.run();
    std::vector<Piece> got;
    for (const SplitOutput& o : out) got.push_back({o.read->qname, int(o.read->pos), o.read->getCigarString()});
    // Start position decides first, then forward before reverse strand, then name. At 1120 this
    // gives a, x, rev, although rev sorts before x by name and x was added first.
    const std::vector<Piece> expect = {{"x", 1000, "20M130H"}, {"same", 1050, "10M"}, {"same", 1050, "10M"},
                                       {"y", 1100, "30M"},     {"a", 1120, "10M"},    {"x", 1120, "120H30M"},
                                       {"rev", 1120, "10M"}};
    EXPECT_EQ(got, expect);
    // Identical records keep their arrival order; unsplit reads are the cache's.
    EXPECT_EQ(out[1].read, same1);
    EXPECT_EQ(out[2].read, same2);
    EXPECT_FALSE(out[1].owned);

    // The write window selects pieces by their own span.
    EXPECT_EQ(step.pieces(1030, 1110),
              (std::vector<Piece>{{"same", 1050, "10M"}, {"same", 1050, "10M"}, {"y", 1100, "30M"}}));
    // The first piece of x covers 1000 to 1019, so a window starting at 1019 still takes it, while
    // reads starting at 1050 fall on the excluded end.
    EXPECT_EQ(step.pieces(1019, 1050), (std::vector<Piece>{{"x", 1000, "20M130H"}}));
    // Pieces that start at 1120, before the window, are still selected because they reach into it.
    EXPECT_EQ(step.pieces(1121, 1200),
              (std::vector<Piece>{{"y", 1100, "30M"}, {"a", 1120, "10M"}, {"x", 1120, "120H30M"}, {"rev", 1120, "10M"}}));
}

TEST(JunctionSplitter, SplitRangeLimitsPieces) {
    // Only segments overlapping (lo, hi) become pieces; junctions likewise.
    JunctionSplitter splitter;
    auto r = read("r", 1000, "10M50N10M60N10M");
    struct Case {
        int lo, hi;
        size_t pieces;
    };
    // The segments are [1000, 1010), [1060, 1070) and [1130, 1140). The range 1010 to 1060 is
    // exactly the first N and gives nothing; moving either limit by one base brings in one
    // neighbour, and 1069 to 1131 touches the last two segments.
    const Case cases[] = {{0, 5000, 3}, {1010, 1060, 0}, {1009, 1060, 1}, {1010, 1061, 1}, {1069, 1131, 2}};
    for (const Case& c : cases) {
        std::vector<SplitPiece> list;
        EXPECT_EQ(splitter.splitRead(r.get(), list, c.lo, c.hi, nullptr), c.pieces) << c.lo << "-" << c.hi;
    }
    // A read without N is one piece whatever the range.
    auto plain = read("p", 1000, "10M");
    std::vector<SplitPiece> list;
    EXPECT_EQ(splitter.splitRead(plain.get(), list, 3000, 4000, nullptr), 1u);
    EXPECT_EQ(list[0].read, plain.get());
    EXPECT_FALSE(list[0].owned());
}

TEST(JunctionSplitter, ReadWithoutBasesSplitsWithoutBases) {
    Step step;
    // Overhang handling stays on, so that it too runs on a read with no bases to compare with the
    // reference.
    step.params.ignoreOverhang = false;
    std::unique_ptr<BAMRead> r;
    {
        readtest::RecordPtr rec;
        // SEQ "*": no bases, no qualities.
        std::vector<uint32_t> cig = parseCigar("20M100N30M");
        // The sequence length is 0 although the CIGAR consumes 50 query bases. 0x100 marks a
        // secondary alignment, and the end 1150 is 1000 + 20 + 100 + 30.
        bam1_fill(rec.get(), "nobases", 7, 0x100, 0, 1000, 1150, 60, 3, cig.data(), -1, -1, 0, 0, "", nullptr, 0,
                  nullptr);
        r.reset(new BAMRead(rec.get(), nullptr, 0));
    }
    step.add(std::move(r));
    const std::vector<SplitOutput>& out = step.run();
    ASSERT_EQ(out.size(), 2u);
    // The stored length must stay 0 and not be taken from the CIGAR of the piece.
    for (const SplitOutput& o : out) EXPECT_EQ(o.record->core.l_seq, 0);
    EXPECT_EQ(out[1].read->getCigarString(), "120H30M");
}

TEST(StepHistogram, Format) {
    struct Case {
        std::map<int, int> hist;
        const char* text;
    };
    // The largest key sets the bin width. Up to 9 everything falls into one row, 10 and 29 give
    // rows of width 1, and 31 gives width 2, so 30 and 31 share the row labelled 30. Rows carry
    // their lower edge, and empty ones are printed with 0.
    const Case cases[] = {
        {{}, ""},
        {{{0, 7}}, "0 7\n"},
        {{{0, 2}, {3, 4}, {9, 1}}, "0 7\n"},
        {{{10, 1}, {2, 3}}, "0 0\n1 0\n2 3\n3 0\n4 0\n5 0\n6 0\n7 0\n8 0\n9 0\n10 1\n"},
        {{{29, 2}, {0, 1}}, "0 1\n1 0\n2 0\n3 0\n4 0\n5 0\n6 0\n7 0\n8 0\n9 0\n10 0\n11 0\n12 0\n13 0\n14 0\n15 0\n"
                            "16 0\n17 0\n18 0\n19 0\n20 0\n21 0\n22 0\n23 0\n24 0\n25 0\n26 0\n27 0\n28 0\n29 2\n"},
        {{{30, 1}, {31, 2}, {1, 5}}, "0 5\n2 0\n4 0\n6 0\n8 0\n10 0\n12 0\n14 0\n16 0\n18 0\n20 0\n22 0\n24 0\n"
                                     "26 0\n28 0\n30 3\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatStepHistogram(c.hist), c.text);
    // A largest key of 1000 gives bins of 50: 0 and 49 add up to 3 in the first row, 999 falls
    // into row 950, and 0 to 1000 makes 21 rows.
    std::map<int, int> big{{0, 1}, {49, 2}, {50, 3}, {999, 4}, {1000, 5}};
    const std::string text = formatStepHistogram(big);
    EXPECT_EQ(text.substr(0, 12), "0 3\n50 3\n100");
    // The leading newline ties the match to the start of a row.
    EXPECT_NE(text.find("\n950 4\n1000 5\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
}

}  // namespace
