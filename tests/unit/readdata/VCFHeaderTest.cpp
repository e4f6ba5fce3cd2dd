// VCF header: parsing, writing back in section order, building, merging and
// sample renaming.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "base/Exception.h"

namespace {

// Uses EXPECT, not ASSERT, because a fatal gtest assertion needs a void function. The string is
// built from an explicit length, so the buffer need not end in a zero byte.
std::string written(VCFHeader& h) {
    MallocIOHandle out;
    EXPECT_TRUE(h.write(&out));
    return std::string(reinterpret_cast<const char*>(out.bytes()), out.length());
}

// Parses from memory and hands back the result of read. When asked, it also stores where read left
// the handle: seek(0, 1) moves by nothing from the current position and so reports it. That offset
// is set even when read returns false, which the sites-only test relies on.
bool parse(VCFHeader& h, const std::string& text, off_t* after = nullptr) {
    MemoryIOHandle in(text.data(), text.size());
    bool ok = h.read(&in);
    if (after) *after = in.seek(0, 1);
    return ok;
}

// Deliberately out of written order: INFO comes before FORMAT, DP before AC, and source before the
// definitions. One description holds a quoted comma, only one contig has an assembly, and a record
// follows the column line so that overreading would show.
const char kHeader[] =
    "##fileformat=VCFv4.1\n"
    "##source=test\n"
    "##contig=<ID=chr2,length=15000>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
    "##contig=<ID=chr1,length=20000,assembly=b1>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
    "chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/0\n";

TEST(VCFHeaderTest, ReadsAndWritesBackInSectionOrder) {
    VCFHeader h;
    off_t after = 0;
    ASSERT_TRUE(parse(h, kHeader, &after));
    // Reading must stop exactly at the first record, since a caller goes on to read records from
    // the same handle.
    EXPECT_EQ(std::string(kHeader).find("chr1\t5"), static_cast<size_t>(after));
    ASSERT_EQ(2u, h.samples.size());
    EXPECT_EQ("S2", h.samples[1]);
    // Writing normalises the header: the version becomes 4.2, sections get a fixed order, and INFO
    // entries are sorted by ID, so AC precedes DP. Contigs are not sorted; chr2 stays ahead of
    // chr1 because contig order carries meaning.
    EXPECT_EQ(
        "##fileformat=VCFv4.2\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
        "##contig=<ID=chr2,length=15000>\n"
        "##contig=<ID=chr1,length=20000,assembly=b1>\n"
        "##source=test\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n",
        written(h));
    // Quoted commas stay inside one field.
    const char *num, *type, *desc;
    ASSERT_TRUE(h.getInfoDef("DP", num, type, desc));
    EXPECT_STREQ("1", num);
    // The description comes back with its quotes still on, just as addInfo expects it to be passed
    // in.
    EXPECT_STREQ("\"Depth, total\"", desc);
    EXPECT_FALSE(h.getInfoDef("XX", num, type, desc));
    // A failed lookup must also reset the outputs, or num would still point at the "1" found for
    // DP.
    EXPECT_EQ(nullptr, num);
    auto groups = h.getContigs();
    // Contigs are grouped by their assembly field. The count is checked first because indexing an
    // absent group would create an empty one, and taking its element 0 would be undefined.
    ASSERT_EQ(2u, groups.size());
    EXPECT_STREQ("chr2", groups[""][0].name);
    EXPECT_EQ(15000u, groups[""][0].length);
    EXPECT_EQ(20000u, groups["b1"][0].length);
}

TEST(VCFHeaderTest, SitesOnlyEmptyAndLongLines) {
    VCFHeader h;
    std::string sites =
        "##fileformat=VCFv4.2\n##INFO=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t1\t.\tA\tC\t.\t.\t.\n";
    off_t after = 0;
    // A false result does not mean that nothing was read. Without sample columns read returns
    // false, yet it has consumed the whole header and kept the INFO definition.
    EXPECT_FALSE(parse(h, sites, &after));
    EXPECT_EQ(sites.find("chr1\t1"), static_cast<size_t>(after));
    EXPECT_EQ(1u, h.defs["INFO"].size());
    EXPECT_TRUE(h.samples.empty());
    EXPECT_FALSE(parse(h, ""));
    EXPECT_FALSE(parse(h, "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"));

    // Header lines and sample names longer than any fixed buffer are read whole.
    std::string longDesc(10000, 'x');
    std::string longName(9000, 's');
    std::string text = "##fileformat=VCFv4.2\n##INFO=<ID=L,Number=1,Type=String,Description=\"" + longDesc +
                       "\">\n##note=" + longDesc + "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
                       longName + "\tB\n";
    ASSERT_TRUE(parse(h, text));
    const char *num, *type, *desc;
    ASSERT_TRUE(h.getInfoDef("L", num, type, desc));
    EXPECT_EQ("\"" + longDesc + "\"", std::string(desc));
    ASSERT_EQ(1u, h.meta.size());
    // Other header lines are stored as key=value without the leading ##. The fileformat line is
    // not among them, hence a count of one.
    EXPECT_EQ("note=" + longDesc, h.meta[0]);
    ASSERT_EQ(2u, h.samples.size());
    EXPECT_EQ(longName, h.samples[0]);
}

TEST(VCFHeaderTest, BuildAndRemove) {
    VCFHeader h;
    // Fields are passed as name and value pairs ended by nullptr; the caller supplies any quotes.
    h.addDef("FILTER", "LowQual", "Description", "\"Low\"", nullptr);
    h.addInfo("DP", "1", "Integer", "\"a\"");
    h.addInfo("AB", "1", "Float", "\"b\"");
    // Adding an ID that exists replaces it in place: DP stays at index 0 with Number=2, and the
    // count stays 2. The list keeps insertion order; AB moves ahead of DP only in the written
    // text.
    h.addInfo("DP", "2", "Integer", "\"c\"");
    ASSERT_EQ(2u, h.defs["INFO"].size());
    EXPECT_EQ("DP", h.defs["INFO"][0].id);
    EXPECT_EQ("Number=2", h.defs["INFO"][0].fields[0]);
    h.addStandardFormat("AD");
    // An ID with no standard definition is ignored without an exception, so FORMAT still holds AD
    // alone.
    h.addStandardFormat("ZZ");
    EXPECT_EQ(1u, h.defs["FORMAT"].size());
    std::vector<Contig> contigs(2);
    contigs[0].name = "c1";
    contigs[0].length = 10;
    contigs[1].name = "c2";
    contigs[1].length = 20;
    h.addContigs(contigs, "asm");
    h.addMeta("source", "me");
    // Shares a prefix with source, so the lookup and removal below must compare the whole key.
    h.addMeta("sourceX", "no");
    h.addSample("S");
    EXPECT_EQ(
        "##fileformat=VCFv4.2\n"
        "##FILTER=<ID=LowQual,Description=\"Low\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in "
        "the order listed\">\n"
        "##INFO=<ID=AB,Number=1,Type=Float,Description=\"b\">\n"
        "##INFO=<ID=DP,Number=2,Type=Integer,Description=\"c\">\n"
        "##contig=<ID=c1,length=10,assembly=asm>\n"
        "##contig=<ID=c2,length=20,assembly=asm>\n"
        "##source=me\n"
        "##sourceX=no\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n",
        written(h));
    // A cursor that getMeta advances past each match. Repeating the call with the same variable
    // finds the next entry, here none; a new search must start again from 0.
    size_t pos = 0;
    EXPECT_STREQ("me", h.getMeta("source", pos));
    EXPECT_EQ(nullptr, h.getMeta("source", pos));
    h.removeMeta("source");
    EXPECT_EQ(1u, h.meta.size());
    h.removeInfo("AB");
    h.removeInfo("DP");
    // Removing the last definition drops the section itself. Testing with count matters, as
    // defs["INFO"] would insert an empty section.
    EXPECT_EQ(0u, h.defs.count("INFO"));
    contigs.resize(1);
    h.addContigs(contigs, nullptr);
    // addContigs replaces the list instead of appending: one contig remains, not three. With a
    // null assembly, length is its only field.
    ASSERT_EQ(1u, h.defs["contig"].size());
    EXPECT_EQ(1u, h.defs["contig"][0].fields.size());
}

TEST(VCFHeaderTest, Merge) {
    VCFHeader a, b;
    ASSERT_TRUE(parse(a, kHeader));
    ASSERT_TRUE(parse(b, kHeader));
    b.addInfo("NEW", "1", "Integer", "\"n\"");
    // Index 0 is DP, since definitions keep the order of the parsed text.
    b.defs["INFO"][0].fields[0] = "Number=9";  // loses to a's own definition
    b.addMeta("other", "1");
    std::vector<int> map;
    EXPECT_TRUE(a.merge(b, map));
    // The map gives, for each sample of b, its column in the merged header. Samples are appended
    // even when names match: a holds 0 and 1, so b's S1 and S2 become 2 and 3.
    EXPECT_EQ((std::vector<int>{2, 3}), map);
    EXPECT_EQ(4u, a.samples.size());
    // DP and AC are shared and counted once, and NEW is added, giving 3. Likewise source=test is
    // kept once beside other=1.
    EXPECT_EQ(3u, a.defs["INFO"].size());
    EXPECT_EQ(2u, a.meta.size());
    size_t pos = 0;
    const VCFHeader::Definition* dp = a.findDef("INFO", "DP", pos);
    ASSERT_NE(nullptr, dp);
    EXPECT_EQ("Number=1", dp->fields[0]);

    VCFHeader c;
    ASSERT_TRUE(parse(c, kHeader));
    std::vector<Contig> extra(1);
    extra[0].name = "chrX";
    extra[0].length = 5;
    // This leaves b with chrX as its only contig, which cannot be reconciled with c's chr2 and
    // chr1, so merge reports failure.
    b.addContigs(extra, nullptr);
    EXPECT_FALSE(c.merge(b, map));
}

// The first holder of a name keeps it, and later ones get the lowest :n suffix that no other
// sample uses, including samples further on. In A, A, A:1 the second A skips A:1, taken by the
// third, and becomes A:2. A repeated A:1 is itself extended, to A:1:1.
TEST(VCFHeaderTest, UniquifySamples) {
    struct Case {
        std::vector<std::string> in, out;
        bool changed;
    } cases[] = {
        {{"A", "B", "A", "A"}, {"A", "B", "A:1", "A:2"}, true},
        {{"S", "S:1", "S"}, {"S", "S:1", "S:2"}, true},
        {{"A", "A", "A:1"}, {"A", "A:2", "A:1"}, true},
        {{"A", "A:1", "A", "A:1"}, {"A", "A:1", "A:2", "A:1:1"}, true},
        {{"X", "Y"}, {"X", "Y"}, false},
    };
    for (const Case& c : cases) {
        VCFHeader h;
        h.samples = c.in;
        EXPECT_EQ(c.changed, h.uniquifySamples());
        EXPECT_EQ(c.out, h.samples);
        std::set<std::string> distinct(h.samples.begin(), h.samples.end());
        EXPECT_EQ(h.samples.size(), distinct.size());
    }
}

}  // namespace

TEST(VCFHeaderTest, TextThatWouldBreakALineIsRefused) {
    VCFHeader h;
    // A value or sample name of an input never adds a header line, a record
    // or a column.
    EXPECT_THROW(h.addMeta("QuorvaneModelID", "M1\n##forged=1"), InvalidArgument);
    EXPECT_THROW(h.addDef("INFO", "X", "Description", "\"a\nchr1\t1\"", nullptr), InvalidArgument);
    EXPECT_THROW(h.addSample("a\tb"), InvalidArgument);
    EXPECT_THROW(h.addSample("a\nb"), InvalidArgument);
    // The refused calls must leave the header untouched, so the check has to come before anything
    // is stored.
    EXPECT_TRUE(h.meta.empty());
    EXPECT_TRUE(h.samples.empty());
    // A tab is allowed here because only a newline ends a ## line. In a sample name a tab would
    // split the column, while a space is harmless.
    h.addMeta("QuorvaneModelID", "M1 with\ttab");
    h.addSample("s 1");
    EXPECT_EQ(h.meta.size(), 1u);
    EXPECT_EQ(h.samples.size(), 1u);
}
