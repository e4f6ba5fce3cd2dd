/*
 * Pins the exact text that VariantContext and GQBlock write, and what GQBlock accepts when text is
 * read back. Tests build small objects with site() or makeBlock(), write them to an in-memory
 * handle through render() or blockLine(), and compare complete lines, so column order, tabs and
 * the final newline count too. Positions in the objects are 0-based with an exclusive end, while
 * the text is 1-based. The later tests cover joining neighbouring blocks and filling a block from
 * the FORMAT and sample columns of a record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "readdata/vcf/GVCFBlock.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// The bytes are copied out by length, not as a C string, before the handle goes out of scope. An
// empty sample list selects the sites-only form, which ends after INFO.
std::string render(const VariantContext& vc, const std::vector<std::string>& samples) {
    MallocIOHandle h;
    vc.write(&h, samples);
    return std::string(reinterpret_cast<const char*>(h.bytes()), h.length());
}

// Position 99 prints as POS 100. One ALT is already present, so cases that want other ALTs assign
// the vector instead of appending to it.
VariantContext site() {
    VariantContext vc;
    vc.chrom = "chr1";
    vc.pos = 99;
    vc.ref = Allele("A", 1);
    vc.alts.push_back(Allele("G", 1));
    return vc;
}

}  // namespace

TEST(VariantContext, SiteColumns) {
    // Static storage lets the captureless lambdas below use these arrays. The case passes 7, the
    // letters without the terminator: acgt becomes ACGT, while R, Y and n each become N.
    static const char kLower[] = "acgtRYn";
    // There is no terminating zero here, so the array must travel with its length of 1.
    static const char kCodeEmpty[] = {7};
    struct Case {
        const char* what;
        std::function<void(VariantContext&)> set;
        const char* expect;
    } cases[] = {
        {"defaults", [](VariantContext&) {}, "chr1\t100\t.\tA\tG\t.\t.\t.\n"},
        {"ref upper-cased, non-ACGT as N",
         [](VariantContext& v) { v.ref = Allele(kLower, 7); }, "chr1\t100\t.\tACGTNNN\tG\t.\t.\t.\n"},
        {"NON_REF and *:DEL",
         [](VariantContext& v) {
             // Seven is the length of the name, but the allele built from the interned result has
             // length 1. The writer still has to print the full name from that one byte.
             v.alts = {Allele::NON_REF, Allele(internSymbolicAllele("<*:DEL>", 7), 1)};
         },
         "chr1\t100\t.\tA\t<NON_REF>,<*:DEL>\t.\t.\t.\n"},
        {"empty symbolic slot is the raw byte",
         [](VariantContext& v) { v.alts = {Allele(kCodeEmpty, 1)}; },
         "chr1\t100\t.\tA\t\x07\t.\t.\t.\n"},
        {"qual 3", [](VariantContext& v) { v.qual = 3; }, "chr1\t100\t.\tA\tG\t3.00\t.\t.\n"},
        {"qual rounds", [](VariantContext& v) { v.qual = 1234.567; },
         "chr1\t100\t.\tA\tG\t1234.57\t.\t.\n"},
        {"info order and flag",
         [](VariantContext& v) {
             // DP goes in first yet DB is expected first, so the output must not depend on the
             // order of insertion.
             v.addInfo("DP", 5);
             v.setInfoFlag("DB", true);
         },
         "chr1\t100\t.\tA\tG\t.\t.\tDB;DP=5\n"},
        {"flag drops values",
         [](VariantContext& v) {
             v.addInfo("X", 1);
             v.addInfo("X", 2.5);
             v.setInfoFlag("X", true);
         },
         "chr1\t100\t.\tA\tG\t.\t.\tX\n"},
        {"filters, id, missing chrom",
         [](VariantContext& v) {
             v.chrom.clear();
             v.id = "rs1";
             // Given as q10, LowQual but printed the other way round: in byte order upper case
             // sorts before lower case.
             v.filters = {"q10", "LowQual"};
         },
         ".\t100\trs1\tA\tG\t.\tLowQual;q10\t.\n"},
        {"sites-only ignores samples",
         [](VariantContext& v) { v.addFormatf("S1", "GT", "%s", "0/1"); },
         "chr1\t100\t.\tA\tG\t.\t.\t.\n"},
    };
    for (const Case& c : cases) {
        VariantContext vc = site();
        c.set(vc);
        EXPECT_EQ(render(vc, {}), c.expect) << c.what;
    }
}

TEST(VariantContext, SampleColumns) {
    VariantContext vc = site();
    vc.addFormat("S1", "DP", 10);
    vc.addFormatf("S1", "GT", "%s", "0/1");
    vc.addFormat("S3", "AD", 4);
    vc.addFormat("S3", "AD", 6);
    vc.addFormat("S3", "DP", 10);
    // S2 has no entry at all; S3 lacks GT; S1 lacks AD. S4 is in format only.
    vc.addFormat("S4", "PL", 0.5);
    // The columns are the union of keys over every sample in the format data, GT first and the
    // rest sorted. PL therefore gets a column from S4 alone, though S4 is not printed. A sample
    // without any entry shrinks to ./. while one that has some data gets a dot for each missing
    // key.
    EXPECT_EQ(render(vc, {"S1", "S2", "S3"}),
              "chr1\t100\t.\tA\tG\t.\t.\t.\tGT:AD:DP:PL\t0/1:.:10:.\t./.\t./.:4,6:10:.\n");
    // Asking for a sample when no format data exists still yields a GT column, filled with the
    // missing call.
    VariantContext bare = site();
    EXPECT_EQ(render(bare, {"S1"}), "chr1\t100\t.\tA\tG\t.\t.\t.\tGT\t./.\n");
}

TEST(VariantContext, LongValuesAreFormattedExactly) {
    // Values above a megabyte take the heap path; the text must be exact.
    for (size_t len : {63u, 64u, 65u, 1048575u, 1048576u, 3u << 20}) {
        std::string big(len, 'x');
        VariantContext vc = site();
        vc.addInfof("BIG", "%s", big.c_str());
        ASSERT_EQ(vc.info["BIG"][0], big) << len;
    }
}

TEST(VariantContext, ClearKeepsRef) {
    VariantContext vc = site();
    vc.qual = 5;
    vc.addInfo("DP", 3);
    vc.clear();
    // NaN marks a missing quality and compares unequal to itself, so an equality check could not
    // be used here.
    EXPECT_TRUE(std::isnan(vc.qual));
    EXPECT_TRUE(vc.info.empty() && vc.alts.empty() && vc.chrom.empty());
    EXPECT_EQ(vc.ref.length, 1);
    EXPECT_EQ(Allele::NON_REF.toString(), "<NON_REF>");
    EXPECT_EQ(Allele::STAR.toString(), "*");
    EXPECT_EQ(std::string(internSymbolicAllele("<FOO>", 5)), "");
}

// ------------------------------------------------------------------ blocks

namespace {

// The end comes from the number of bases alone, so callers must pass one depth and one GQ per base
// for a consistent block. The band is not derived from the GQs either: a test that wants another
// band has to pass lo and hi.
GQBlock makeBlock(uint32_t start, const char* bases, std::vector<int32_t> dps,
                  std::vector<int32_t> gqs, std::vector<int32_t> pl, int lo = 20, int hi = 30) {
    GQBlock b;
    b.start = start;
    b.end = start + uint32_t(std::strlen(bases));
    b.bases.assign(bases, bases + std::strlen(bases));
    b.DPs = dps;
    b.GQs = gqs;
    b.minPL = pl;
    b.bandLow = lo;
    b.bandHigh = hi;
    return b;
}

std::string blockLine(const GQBlock& b, const char* contig) {
    MallocIOHandle h;
    // A function that returns a value cannot use the ASSERT macros, hence the non-fatal check.
    EXPECT_TRUE(b.write(&h, contig));
    return std::string(reinterpret_cast<const char*>(h.bytes()), h.length());
}

// The name is taken from buf as a C string, so read() has to terminate it even when it finds no
// block or fails. The optional offset comes from a seek by 0 relative to the current position.
bool readBlock(const std::string& text, GQBlock& b, std::string& name, off_t* after = nullptr) {
    MemoryIOHandle h(text.data(), text.size());
    char buf[64];
    const bool ok = b.read(&h, buf, sizeof buf);
    name = buf;
    if (after) *after = h.seek(0, 1);
    return ok;
}

}  // namespace

TEST(GQBlock, LineRoundTrip) {
    GQBlock b = makeBlock(99, "AAAAC", {10, 10, 10, 12, 12}, {25, 25, 25, 25, 21}, {0, 25, 300});
    const std::string line = blockLine(b, "chr1");
    // The two run-length forms count differently. In the bases, A3 is one A plus three repeats, so
    // four; in depths and GQs, 10x3 is three values in total. A run of one has no suffix.
    EXPECT_EQ(line, "#FGQB\t5\t20\t30\tchr1\t100\tA3C\t10x3+12x2\t25x4+21\t0,25,300\n");
    GQBlock r;
    std::string name;
    ASSERT_TRUE(readBlock(line + "next\n", r, name));
    EXPECT_EQ(name, "chr1");
    EXPECT_EQ(r.start, 99u);
    EXPECT_EQ(r.end, 104u);
    EXPECT_EQ(r.bases, b.bases);
    EXPECT_EQ(r.DPs, b.DPs);
    EXPECT_EQ(r.GQs, b.GQs);
    EXPECT_EQ(r.minPL, b.minPL);
    EXPECT_EQ(r.bandLow, 20);
    EXPECT_EQ(r.bandHigh, 30);

    GQBlock nopl = makeBlock(0, "G", {1}, {2}, {});
    const std::string l2 = blockLine(nopl, "c");
    EXPECT_EQ(l2, "#FGQB\t1\t20\t30\tc\t1\tG\t1\t2\t\n");
    // r still holds three PLs from the first line, so an empty last column must clear them and not
    // just leave them alone.
    ASSERT_TRUE(readBlock(l2, r, name));
    EXPECT_TRUE(r.minPL.empty());
}

TEST(GQBlock, ReadRejectsMalformedLines) {
    // Apart from the first, the rows vary a line of length 3, for which A2 (three bases) and 1x3
    // are the matching columns.
    const char* bad[] = {
        "#FGQB\t-3\t20\t30\tchr1\t100\tA\t1\t1\t0\n",         // negative length
        "#FGQB\t3\t20\t30\tchr1\t100\tA2\t1x2\t1x3\t0\n",     // one depth short
        "#FGQB\t3\t20\t30\tchr1\t100\tA2\t1x4\t1x3\t0\n",     // one depth too many
        "#FGQB\t3\t20\t30\tchr1\t100\tA3\t1x3\t1x3\t0\n",     // bases too many
        "#FGQB\t3\t20\t30\tchr1\t100\tA2\t1x3\t1x3\t0,5",     // no newline
        "#FGQB\t3\t20\t30\tchr1\t0\tA2\t1x3\t1x3\t0\n",       // POS 0
        "#FGQB\t3\t20\t30\tchr1\t100\tA2\t1y3\t1x3\t0\n",     // bad separator
    };
    for (const char* line : bad) {
        GQBlock r;
        std::string name;
        EXPECT_FALSE(readBlock(line, r, name)) << line;
    }
}

TEST(GQBlock, NonBlockLineLeavesStream) {
    // The tag has to match as a whole field, so #FGQBX is no block line. Such input is a success
    // with an empty block, unlike a malformed block line, which returns false.
    for (const std::string& text : {std::string("chr1\t5\t.\tA\t.\n"), std::string(""),
                                   std::string("#FGQBX\n")}) {
        GQBlock r = makeBlock(10, "AC", {1, 1}, {1, 1}, {0});
        std::string name = "x";
        off_t after = -1;
        ASSERT_TRUE(readBlock(text, r, name, &after));
        EXPECT_EQ(after, 0);
        EXPECT_EQ(r.bandLow, -1);
        EXPECT_EQ(r.bandHigh, -1);
        EXPECT_TRUE(r.empty());
        // The emptied block moves to its old end, 10 plus two bases, instead of going back to 0.
        EXPECT_EQ(r.start, 12u);
        EXPECT_EQ(name, "");
    }
}

TEST(GQBlock, ReferenceBlockRecord) {
    struct Case {
        // For depths 7, 3, 9, 5 the DP is 7, not the mean of 6, and MIN_DP is 3. GQ is the gap
        // between the two smallest PLs, capped at 99: 0,150,400 gives 99 and 0,0,12 gives 0. Two
        // PLs mean a haploid 0, three a diploid 0/0.
        std::vector<int32_t> dps, pls;
        const char* format;
    } cases[] = {
        {{7, 3, 9, 5}, {0, 30, 450}, "GT:DP:GQ:MIN_DP:PL\t0/0:7:30:3:0,30,450"},
        {{7, 3, 9, 5}, {0, 150, 400}, "GT:DP:GQ:MIN_DP:PL\t0/0:7:99:3:0,150,400"},
        {{4, 4, 4, 4}, {0, 12}, "GT:DP:GQ:MIN_DP:PL\t0:4:12:4:0,12"},
        {{4, 4, 4, 4}, {0, 0, 12}, "GT:DP:GQ:MIN_DP:PL\t0/0:4:0:4:0,0,12"},
    };
    for (const Case& c : cases) {
        // The 0-based exclusive end, 1000 + 4, equals the 1-based inclusive END of 1004. The
        // lower-case first base must come out as REF C.
        GQBlock b = makeBlock(1000, "cGTA", c.dps, {30, 30, 30, 30}, c.pls);
        VariantContext vc(b, "chr2", "samples");
        EXPECT_EQ(render(vc, {"samples"}),
                  std::string("chr2\t1001\t.\tC\t<NON_REF>\t.\t.\tEND=1004\t") + c.format + "\n");
    }
}

// p is the earlier block and h the later one. When they join, the result lands in h and p is left
// empty; when they don't, p keeps a finished block and h carries on behind it.
TEST(GQBlock, MergeRules) {
    // Same band, touching: one block with element-wise minimum PL.
    GQBlock p = makeBlock(100, "AAAA", {1, 1, 1, 1}, {25, 25, 25, 25}, {0, 30, 300});
    GQBlock h = makeBlock(104, "CC", {2, 2}, {22, 22}, {0, 20, 400});
    mergeGQBlock(p, h);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(h.start, 100u);
    EXPECT_EQ(h.end, 106u);
    EXPECT_EQ(h.minPL, (std::vector<int32_t>{0, 20, 300}));
    EXPECT_EQ(h.DPs, (std::vector<int32_t>{1, 1, 1, 1, 2, 2}));

    // Other band: first stays complete, second goes on.
    p = makeBlock(100, "AAAA", {1, 1, 1, 1}, {25, 25, 25, 25}, {0, 30, 300});
    h = makeBlock(104, "CC", {2, 2}, {35, 35}, {0, 20, 400}, 30, 40);
    mergeGQBlock(p, h);
    EXPECT_EQ(p.start, 100u);
    EXPECT_EQ(p.end, 104u);
    EXPECT_EQ(h.start, 104u);

    // Overlap of 2 with another band: the second loses those positions.
    p = makeBlock(100, "AAAA", {1, 1, 1, 1}, {25, 25, 25, 25}, {0, 30, 300});
    // Positions 102 and 103 already belong to p, so h loses its first two entries and starts at
    // 104 with depths 3, 3.
    h = makeBlock(102, "CCGG", {2, 2, 3, 3}, {35, 35, 35, 35}, {0, 20, 400}, 30, 40);
    mergeGQBlock(p, h);
    EXPECT_EQ(h.start, 104u);
    EXPECT_EQ(h.DPs, (std::vector<int32_t>{3, 3}));

    // Inside: the first is cut and goes on, the second's content dropped.
    p = makeBlock(100, "AAAAAAAAAA", std::vector<int32_t>(10, 1), std::vector<int32_t>(10, 25), {0});
    h = makeBlock(103, "CC", {2, 2}, {22, 22}, {0});
    // The cut falls at the end of the inner block, so 100 to 110 shrinks to 100 to 105 and five
    // bases remain.
    mergeGQBlock(p, h);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(h.start, 100u);
    EXPECT_EQ(h.end, 105u);
    EXPECT_EQ(h.bases.size(), 5u);

    // Same band but another ploidy (PL count): a band change, not a crash.
    p = makeBlock(100, "AA", {1, 1}, {25, 25}, {0, 30, 300});
    // The bands agree here, but lists of three and two PLs have no element-wise minimum, so the
    // blocks must stay apart.
    h = makeBlock(102, "CC", {2, 2}, {25, 25}, {0, 30});
    mergeGQBlock(p, h);
    EXPECT_EQ(p.end, 102u);
    EXPECT_EQ(h.start, 102u);
    EXPECT_EQ(h.minPL.size(), 2u);
}

TEST(GQBlock, ParseRecordRejectsBadInput) {
    GQBlock b;
    // The caller sets the range before parsing, since the two columns carry no position. The
    // single DP is then repeated for each of the 5 positions.
    b.start = 10;
    b.end = 15;
    EXPECT_TRUE(parseGQBlock(b, "GT:DP:GQ:PL", "0/0:7:30:0,30,400"));
    EXPECT_EQ(b.DPs, std::vector<int32_t>(5, 7));
    EXPECT_EQ(b.bandLow, 30);
    EXPECT_EQ(b.minPL, (std::vector<int32_t>{0, 30, 400}));
    EXPECT_FALSE(parseGQBlock(b, "GT:DP:GQ", "0/0:7"));   // columns differ
    EXPECT_FALSE(parseGQBlock(b, "GT:DP", "0/0:7"));      // no GQ
    // The columns are consistent this time; the empty range alone causes the refusal.
    b.end = 10;
    EXPECT_FALSE(parseGQBlock(b, "GT:DP:GQ", "0/0:7:3"));  // no positions
}
