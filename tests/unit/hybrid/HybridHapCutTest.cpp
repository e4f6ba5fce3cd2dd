// The arithmetic of the first hybrid stage: windows, pieces of haplotype
// reads, FASTA lines, unmapped-read pieces, long insertions and the
// genotype-only VCF lines of a window's haplotypes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/hybrid/HybridHapCut.h"
#include "algo/hybrid/haputil/HybridRead.h"

namespace {

// Copies a ReadClip's coordinates so that they outlive the SeqRead local to pieces(). Both ranges
// are half open, and soff and eoff count clipped bases too.
struct Piece {
    int soff, eoff;
    Locus sloc, eloc;
};

// Runs cutRead on a read built from the CIGAR alone, which sets both the sequence length and the
// reference span: "100M5D300M" gives 400 bases over 405 positions. Bases and qualities are
// uniform, so they cannot influence the pieces.
std::vector<Piece> pieces(Locus pos, const std::string& cigarText, int cutLen = 150, int step = 10) {
    Cigar cig(cigarText);
    const std::string seq(size_t(cig.getReadLength()), 'A');
    const Interval itv("chr1", pos, pos + Locus(cig.getReferenceLength()));
    SeqRead read(itv, 0, seq, cig, std::vector<char>(seq.size(), 30), "r", nullptr);
    std::vector<ReadClip> clips;
    cutRead(&read, clips, cutLen, step);
    std::vector<Piece> out;
    for (const ReadClip& c : clips) out.push_back({c.soff, c.eoff, c.sloc, c.eloc});
    return out;
}

// What a writer printed into a memory stream.
template <typename F>
std::string captured(F write) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write(f);
    // open_memstream makes buf and len valid only after a flush or close, so the stream is closed
    // before they are read.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

}  // namespace

// Windows start 4800 apart, the length of 5000 less the overlap of 200, and the last is cut at the
// end of the range. One base too many, as in 0-5001, adds a window of 201 bases, while 0-9800 is
// reached exactly by the second window and gets no third at 9600.
TEST(HybridWindows, Table) {
    struct Case {
        Locus is, ie;
        std::vector<std::pair<Locus, Locus>> want;
    } cases[] = {
        {0, 12000, {{0, 5000}, {4800, 9800}, {9600, 12000}}},
        {1000, 6000, {{1000, 6000}}},
        {0, 5001, {{0, 5000}, {4800, 5001}}},
        {0, 9800, {{0, 5000}, {4800, 9800}}},
    };
    for (const Case& c : cases) {
        std::vector<Interval> got;
        hybridWindows(c.is, c.ie, 5000, 200, got);
        std::vector<std::pair<Locus, Locus>> spans;
        for (const Interval& w : got) spans.emplace_back(w.start, w.end);
        EXPECT_EQ(spans, c.want) << c.is << "-" << c.ie;
    }
}

TEST(HybridCutRead, FullStepsAndTheLastPieceMovedLeft) {
    std::vector<Piece> p = pieces(1000, "400M");
    ASSERT_EQ(p.size(), 26u);
    for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].soff, int(10 * i));
        EXPECT_EQ(p[i].eoff, int(10 * i + 150));
        EXPECT_EQ(p[i].sloc, 1000 + 10 * i);
        EXPECT_EQ(p[i].eloc, 1150 + 10 * i);
    }
    p = pieces(1000, "395M");
    // Starts 0 to 240 give 25 full steps, the last ending at 390. The 5 bases left get one more
    // piece of full length, moved left to end at 395, so it starts 5 and not 10 bases after the
    // one before.
    ASSERT_EQ(p.size(), 26u);
    EXPECT_EQ(p[24].soff, 240);
    EXPECT_EQ(p.back().soff, 245);
    EXPECT_EQ(p.back().eoff, 395);
    EXPECT_EQ(p.back().sloc, 1245u);
    EXPECT_EQ(p.back().eloc, 1395u);
}

TEST(HybridCutRead, ShortReadsGiveOnePiece) {
    std::vector<Piece> p = pieces(500, "150M");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].soff, 0);
    EXPECT_EQ(p[0].eoff, 150);
    EXPECT_EQ(p[0].sloc, 500u);
    EXPECT_EQ(p[0].eloc, 650u);
    p = pieces(500, "20M");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].eloc - p[0].sloc, 20u);  // below the 30 bases a written piece needs
}

// Only aligned bases are cut, but offsets still count the clipped ones. In "10S380M10S" the
// aligned part is [10, 390); in "20S140M" it is 140 bases, too few for a second piece although the
// read has 160.
TEST(HybridCutRead, ClipsAreLeftOut) {
    std::vector<Piece> p = pieces(1000, "10S380M10S");
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front().soff, 10);
    EXPECT_EQ(p.front().sloc, 1000u);
    EXPECT_EQ(p.back().eoff, 390);
    EXPECT_EQ(p.back().soff, 240);
    EXPECT_EQ(p.back().eloc, 1380u);
    p = pieces(1000, "20S140M");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].soff, 20);
    EXPECT_EQ(p[0].eoff, 160);
    EXPECT_EQ(p[0].sloc, 1000u);
}

// An inserted base takes the position of the next aligned base, so offsets 100 and 110 both map to
// 1100. Behind the insertion its 20 bases are subtracted: offset 260 is 1000 + 260 - 20 = 1240.
TEST(HybridCutRead, PieceStartingInsideAnInsertion) {
    // Bases [100, 120) are inserted after reference base 1099.
    std::vector<Piece> p = pieces(1000, "100M20I280M");
    ASSERT_GE(p.size(), 12u);
    EXPECT_EQ(p[10].soff, 100);
    EXPECT_EQ(p[10].sloc, 1100u);
    EXPECT_EQ(p[11].soff, 110);
    EXPECT_EQ(p[11].sloc, 1100u);
    EXPECT_EQ(p[11].eoff, 260);
    EXPECT_EQ(p[11].eloc, 1240u);
    // A deletion moves the reference positions after it.
    p = pieces(1000, "100M5D300M");
    EXPECT_EQ(p[10].sloc, 1105u);
    EXPECT_EQ(p[0].eloc, 1155u);
}

TEST(HybridFasta, SeventyBasesALine) {
    const std::string b70(70, 'C'), b71(71, 'G');
    EXPECT_EQ(captured([&](FILE* f) { writeFastaLines(f, b70.data(), b70.size()); }), b70 + "\n");
    EXPECT_EQ(captured([&](FILE* f) { writeFastaLines(f, b71.data(), b71.size()); }),
              std::string(70, 'G') + "\nG\n");
}

// A piece that would run past the end is cut short here, where cutRead moves it left: 155 bases
// give 10-155, which is 145 long. A sequence shorter than one full piece gives nothing.
TEST(HybridPieces, UnmappedReadPieces) {
    struct Case {
        int length;
        std::vector<std::string> names;
    } cases[] = {
        {155, {"0-150", "10-155"}},
        {150, {"0-150"}},
        {149, {}},
        {170, {"0-150", "10-160", "20-170"}},
    };
    for (const Case& c : cases) {
        std::string bases;
        for (int i = 0; i < c.length; ++i) bases += "ACGT"[i % 4];
        std::vector<std::string> names;
        const std::string text = captured([&](FILE* f) {
            writeSequencePieces(f, bases.data(), c.length, 150, 10, [&](int o, int e) {
                // The callback gets half-open offsets and returns the record's name, so it can
                // also log which pieces were made and in what order.
                names.push_back(std::to_string(o) + "-" + std::to_string(e));
                return "r_" + names.back();
            });
        });
        EXPECT_EQ(names, c.names) << c.length;
        if (!names.empty()) {
            const std::string first = "@r_0-150\n" + bases.substr(0, 150) + "\n+\n" + std::string(150, ']') + "\n";
            EXPECT_EQ(text.substr(0, first.size()), first);
        }
    }
}

TEST(HybridPieces, QualityLineOfLongPieces) {
    const std::string bases(700, 'C');
    const std::string text = captured([&](FILE* f) {
        writeSequencePieces(f, bases.data(), int(bases.size()), 600, 100, [](int o, int e) {
            return "p" + std::to_string(o) + "_" + std::to_string(e);
        });
    });
    EXPECT_EQ(text, "@p0_600\n" + bases.substr(0, 600) + "\n+\n" + std::string(600, ']') + "\n@p100_700\n" +
                        bases.substr(100) + "\n+\n" + std::string(600, ']') + "\n");
}

// An insertion must be longer than 100 bases to count. Its range in read offsets is widened by 50
// on both sides and cut at the read's ends: in "30M101I100M" the insertion [30, 131) becomes [0,
// 181). In the last row [411, 621) is cut at the read length of 581.
TEST(HybridInsertions, LongInsertionRanges) {
    struct Case {
        std::string cigar;
        std::vector<std::pair<int, int>> want;
    } cases[] = {
        {"30M100I100M", {}},
        {"30M101I100M", {{0, 181}}},
        {"100M101I100M", {{50, 251}}},
        {"60M101I20M110I100M", {{10, 341}}},  // the flanks meet: one range
        {"60M101I300M110I10M", {{10, 211}, {411, 581}}},
    };
    for (const Case& c : cases) {
        Cigar cig(c.cigar);
        const std::string seq(size_t(cig.getReadLength()), 'T');
        SeqRead read(Interval("chr1", 100, 100 + Locus(cig.getReferenceLength())), 0, seq, cig,
                     std::vector<char>(seq.size(), 30), "r", nullptr);
        std::vector<std::pair<int, int>> got;
        longInsertionRanges(read, got);
        EXPECT_EQ(got, c.want) << c.cigar;
    }
}

namespace {

struct VcfCase {
    std::string ref;
    std::vector<HapUtil::Hap> haps;
    std::vector<std::string> lines;
    void hap(const std::string& seq, const std::string& cigar) {
        HapUtil::Hap h;
        h.seq = seq;
        h.start = 900;
        h.cigar = Cigar(cigar);
        h.quals.assign(seq.size(), 40);
        haps.push_back(h);
    }
    // Clears the lines of the run before, so a test can change haps or the output range and run
    // the same case again.
    void run(Locus from = 900, Locus to = 1100) {
        std::vector<unsigned char> r(ref.begin(), ref.end());
        lines.clear();
        hapVcfRecords(Interval("chr1", 900, 1100), r, haps, from, to, 0,
                      [&](Locus, Locus, const std::string& l) { lines.push_back(l); });
    }
};

// Index 100, where the tests put their variants, is position 1000 and prints as 1001, since VCF
// counts from 1. It is set to 'A' to fix the REF allele; the three bases after it come out as TTT.
std::string windowRef() {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ACGTTGCA"[(i * 7 + i / 3) % 8];
    s[100] = 'A';
    return s;
}

}  // namespace

TEST(HybridVcf, SubstitutionOnOneHaplotype) {
    VcfCase c;
    c.ref = windowRef();
    std::string alt = c.ref;
    alt[100] = 'G';
    c.hap(alt, "200M");
    c.hap(c.ref, "200M");
    c.run();
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], "chr1\t1001\t.\tA\tG\t.\tPASS\t.\tGT\t1/0\n");
    // A single haplotype carries its allele twice.
    c.haps.pop_back();
    c.run();
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], "chr1\t1001\t.\tA\tG\t.\tPASS\t.\tGT\t1/1\n");
    // Positions outside [from, to) belong to another window.
    c.run(1001, 1100);
    EXPECT_TRUE(c.lines.empty());
    c.run(900, 1000);
    EXPECT_TRUE(c.lines.empty());
}

// Both variants are anchored at index 100 and share one record, whose REF spans the longer of
// them, ATTT. The deletion leaves A, and the substitution is extended with the unchanged bases to
// CTTT. GT follows the order of the haplotypes.
TEST(HybridVcf, DeletionAndSubstitutionAtOneAnchor) {
    VcfCase c;
    c.ref = windowRef();
    const std::string del = c.ref.substr(0, 101) + c.ref.substr(104);
    std::string sub = c.ref;
    sub[100] = 'C';
    c.hap(del, "101M3D96M");
    c.hap(sub, "200M");
    c.run();
    ASSERT_EQ(c.lines.size(), 1u);
    const std::string refAllele = c.ref.substr(100, 4);
    const std::string subAllele = "C" + c.ref.substr(101, 3);
    EXPECT_EQ(c.lines[0], "chr1\t1001\t.\t" + refAllele + "\tA," + subAllele + "\t.\tPASS\t.\tGT\t1/2\n");
}

TEST(HybridVcf, BasesOtherThanACGTAreNotRecorded) {
    VcfCase c;
    c.ref = windowRef();
    std::string alt = c.ref;
    alt[100] = 'N';
    c.hap(alt, "200M");
    c.hap(c.ref, "200M");
    c.run();
    EXPECT_TRUE(c.lines.empty());
}

// An insertion is written with the base before it in both REF and ALT. The reference haplotype was
// added first, so the genotype is 0/1 and not 1/0.
TEST(HybridVcf, InsertionKeepsItsAnchor) {
    VcfCase c;
    c.ref = windowRef();
    const std::string ins = c.ref.substr(0, 101) + "TTT" + c.ref.substr(101);
    c.hap(c.ref, "200M");
    c.hap(ins, "101M3I99M");
    c.run();
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], "chr1\t1001\t.\tA\tATTT\t.\tPASS\t.\tGT\t0/1\n");
}
