// Gene assignment from a GTF: overlaps per gene, ties and low MAPQ give bin
// labels, N operations split blocks, and the GTF faults stop init.
#include <gtest/gtest.h>

#include "base/Exception.h"

#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "readdata/filters/AssignGeneReadTransform.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "ReadTestUtil.h"

using namespace readtest;

namespace {

// chr1 (10000 bases) and chr2 (5000), one line each.
std::string writeReference(const testutil::TempDir& dir) {
    const std::string fa = dir.write("ref.fa", ">chr1\n" + std::string(10000, 'A') + "\n>chr2\n" +
                                                   std::string(5000, 'C') + "\n");
    dir.write("ref.fa.fai", "chr1\t10000\t6\t10000\t10001\nchr2\t5000\t10013\t5000\t5001\n");
    return fa;
}

std::string gtfLine(const char* contig, const char* feature, int start, int end, const std::string& attrs) {
    return std::string(contig) + "\tsrc\t" + feature + "\t" + std::to_string(start) + "\t" + std::to_string(end) +
           "\t.\t+\t.\t" + attrs + "\n";
}

std::string gene(const char* id, const char* name) {
    return std::string("gene_id \"") + id + "\"; gene_type \"protein_coding\"; gene_name \"" + name + "\";";
}

const std::string kGtf =
    "#!genome-build test\n" + gtfLine("chr1", "gene", 1001, 1100, gene("g1", "GA")) +
    gtfLine("chr1", "gene", 2001, 2030, gene("g2", "GC")) + gtfLine("chr1", "gene", 2031, 2059, gene("g3", "GD")) +
    gtfLine("chr1", "gene", 3001, 3030, gene("g4", "GE")) + gtfLine("chr1", "gene", 3031, 3060, gene("g5", "GF")) +
    gtfLine("chr1", "exon", 4001, 4020, gene("x", "EX")) + gtfLine("chr1", "exon", 4041, 4060, gene("x", "EX2")) +
    gtfLine("chr1", "exon", 4021, 4050, gene("y", "EY")) + gtfLine("chr1", "gene", 5001, 5100, gene("s1", "first")) +
    gtfLine("chr1", "gene", 5001, 5100, gene("s2", "second")) +
    gtfLine("chr1", "gene", 6001, 6010, gene("h", "H")) + gtfLine("chr1", "gene", 6501, 6600, gene("i", "INTRON")) +
    gtfLine("chr1", "gene", 9001, 9100, "gene_id \"nn\";") + gtfLine("chr2", "gene", 1, 300, gene("c2", "ON2")) +
    gtfLine("chrX", "transcript", 1, 10, gene("t", "T")) +
    // a tab after the ninth column
    "chr1\tsrc\tgene\t7501\t7550\t.\t+\t.\tgene_id \"g6\"; gene_name \"TAB\";\t\n";

struct Engine {
    std::unique_ptr<ReadFilter> filter;
    std::string err;
};

Engine make(const std::string& args, FAHandle* ref) {
    testing::internal::CaptureStderr();
    Engine e;
    try {
        e.filter = readFilterRegistry()["AssignGeneReadTransform"]->create("AssignGeneReadTransform", args.c_str());
    } catch (const InvalidArgument& x) {
        // A parameter outside the kind's table, refused by the builder.
        testing::internal::GetCapturedStderr();
        e.err = x.what();
        return e;
    }
    if (e.filter && !e.filter->init(nullptr, ref, nullptr)) e.filter.reset();
    e.err = testing::internal::GetCapturedStderr();
    return e;
}

std::string gn(ReadFilter* f, const RecordSpec& s) {
    auto read = makeRead(s, 0);
    Read* r = f->apply(read.get());
    EXPECT_EQ(r, read.get());
    const uint8_t* t = bam1_aux_find(&read->bam, "GN");
    return t ? std::string(aux_string_value(t)) : std::string("<none>");
}

}  // namespace

TEST(AssignGeneTest, TagTable) {
    testutil::TempDir dir("gene");
    const std::string fa = writeReference(dir);
    FAHandle ref(fa.c_str());
    const std::string gtf = dir.write("genes.gtf", kGtf);
    struct Row {
        const char* options;
        RecordSpec read;
        const char* expected;
    } rows[] = {
        {"", {"a", 0, 0, 1000, "30M"}, "GA"},
        {"", {"a", 0, 0, 1000, "30M", -1, -1, 0, "", {}, "", 59}, "chr1_1000_2000"},
        {",min_mapq=59", {"a", 0, 0, 1000, "30M", -1, -1, 0, "", {}, "", 59}, "GA"},
        {"", {"u", 4, 0, 1000, "30M"}, "<none>"},
        // 30 against 29 wins, 30 against 30 is a tie
        {"", {"c", 0, 0, 2000, "59M"}, "GC"},
        {"", {"e", 0, 0, 3000, "60M"}, "chr1_3000_4000"},
        {",debug=0", {"e", 0, 0, 3000, "5S60M5S"}, "chr1_3000_4000"},
        // exons of one gene add up (20 + 10 against 30 with the read end)
        {",type=exon", {"x", 0, 0, 4000, "60M"}, "EX"},
        {",type=exon", {"x", 0, 0, 4010, "50M"}, "chr1_4000_5000"},
        // the later of two identical intervals
        {"", {"s", 0, 0, 5010, "40M"}, "second"},
        // an intron covers a gene only without split_on_N
        {"", {"n", 0, 0, 6000, "10M1000N10M"}, "INTRON"},
        {",split_on_N=1", {"n", 0, 0, 6000, "10M1000N10M"}, "H"},
        {",split_on_N=1", {"n", 0, 0, 6100, "10M300N10M"}, "chr1_6000_7000"},
        // deletions count, insertions and clips do not
        {"", {"d", 0, 0, 1090, "5M10D5M"}, "GA"},
        // bins: width 0 names nothing; a mid point on a bin bound
        {",ref_interval=0", {"b", 0, 0, 8000, "10M"}, "NA"},
        {"", {"b", 0, 0, 8000, "1M"}, "chr1_8000_8000"},
        {",ref_interval=100", {"b", 0, 0, 8050, "100M"}, "chr1_8000_8100"},
        // numbers are decimal: a leading zero is no octal prefix
        {",ref_interval=0100", {"b", 0, 0, 8050, "100M"}, "chr1_8000_8100"},
        {"", {"b", 0, 0, 1499, "101M", -1, -1, 0, "", {}, "", 0}, "chr1_1000_2000"},
        // the low-MAPQ label spans the record's reference end, which a B
        // operation pulls back: [1000, 1015), not [1000, 1020)
        {",ref_interval=1", {"b", 0, 0, 1000, "10M5B10M", -1, -1, 0, "", {}, "", 0}, "chr1_1007_1007"},
        // nothing aligned at the contig start: the mid point does not wrap
        {"", {"b", 0, 0, 0, "10S"}, "chr1_0_0"},
        // no gene_name: empty value
        {"", {"g", 0, 0, 9000, "10M"}, ""},
        {"", {"g", 0, 1, 100, "10M"}, "ON2"},
        {"", {"g", 0, 1, 400, "10M"}, "chr2_0_1000"},
        // a line with a tab after its ninth column loads
        {"", {"t", 0, 0, 7500, "10M"}, "TAB"},
    };
    for (const Row& row : rows) {
        Engine e = make("gtf=" + gtf + row.options, &ref);
        ASSERT_TRUE(e.filter) << row.options << e.err;
        EXPECT_EQ(gn(e.filter.get(), row.read), row.expected)
            << row.options << " " << row.read.pos << " " << row.read.cigar;
    }
}

TEST(AssignGeneTest, DebugLineForTwoCandidates) {
    testutil::TempDir dir("gene");
    const std::string fa = writeReference(dir);
    FAHandle ref(fa.c_str());
    Engine e = make("gtf=" + dir.write("genes.gtf", kGtf) + ",debug=1", &ref);
    ASSERT_TRUE(e.filter);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gn(e.filter.get(), {"dbg", 0, 0, 2000, "59M"}), "GC");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "overlap: dbg GC 30 GD 29\n");
}

TEST(AssignGeneTest, GtfAndOptionFaults) {
    testutil::TempDir dir("gene");
    const std::string fa = writeReference(dir);
    FAHandle ref(fa.c_str());
    const std::string good = gtfLine("chr1", "gene", 1, 10, gene("a", "A"));
    struct Row {
        std::string text;  // GTF text
        std::string message;
    } rows[] = {
        {good + "\n", "Unknown line in %s: \n"},
        {gtfLine("chr1", "gene", 1, 10, "gene_id \"a\"; "), "Unknown line in %s: chr1\tsrc\tgene\t1\t10\t.\t+\t.\tgene_id \"a\"; \n"},
        {"chr1\tsrc\tgene\t1\t10\n", "Unknown line in %s: chr1\tsrc\tgene\t1\t10\n"},
        {gtfLine("chrX", "gene", 1, 10, gene("a", "A")), "gtf %s is not consistent with reference REF\n"},
        // the contig is looked up before the positions and attributes are read
        {gtfLine("chrX", "gene", 1, 10, "junk"), "gtf %s is not consistent with reference REF\n"},
        {"chrX\tsrc\tgene\tx\t10\t.\t+\t.\tgene_id \"a\";\n", "gtf %s is not consistent with reference REF\n"},
        {gtfLine("chr1", "gene", 1, 10, "gene_name \"A\";"), "Incorrect line in %s: chr1\tsrc\tgene\t1\t10\t.\t+\t.\tgene_name \"A\";\n"},
        // positions that are no numbers, or 0 for a 1-based start
        {"chr1\tsrc\tgene\tx\t10\t.\t+\t.\tgene_id \"a\";\n", "Unknown line in %s: chr1\tsrc\tgene\tx\t10\t.\t+\t.\tgene_id \"a\";\n"},
        {"chr1\tsrc\tgene\t0\t10\t.\t+\t.\tgene_id \"a\";\n", "Unknown line in %s: chr1\tsrc\tgene\t0\t10\t.\t+\t.\tgene_id \"a\";\n"},
        {"chr1\tsrc\tgene\t5\t1e3\t.\t+\t.\tgene_id \"a\";\n", "Unknown line in %s: chr1\tsrc\tgene\t5\t1e3\t.\t+\t.\tgene_id \"a\";\n"},
        // other features are never looked up; a last line without newline is whole
        {gtfLine("chrX", "exon", 1, 10, "junk") + good.substr(0, good.size() - 1), ""},
    };
    for (const Row& row : rows) {
        const std::string gtf = dir.write("bad.gtf", row.text);
        std::string want = row.message;
        size_t at = want.find("%s");
        if (at != std::string::npos) want.replace(at, 2, gtf);
        at = want.find("REF");
        if (at != std::string::npos) want.replace(at, 3, fa);
        Engine e = make("gtf=" + gtf, &ref);
        EXPECT_EQ(bool(e.filter), row.message.empty()) << row.text;
        EXPECT_EQ(e.err, want) << row.text;
    }
    EXPECT_EQ(make("gtf=" + dir.path() + "/none.gtf", &ref).err,
              "Failed to open file " + dir.path() + "/none.gtf: No such file or directory\n");
    EXPECT_EQ(make("gtf=" + dir.write("g.gtf", good), nullptr).err, "AssignGeneReadTransform: requires reference\n");
    EXPECT_EQ(make("type=gene", &ref).err, "AssignGeneReadTransform: requires gtf\n");
    EXPECT_EQ(make("gtf=", &ref).err, "AssignGeneReadTransform: requires gtf\n");
    EXPECT_EQ(make("gtf=g,min_mapq=high", &ref).err, "AssignGeneReadTransform: Invalid min_mapq value high\n");
    EXPECT_EQ(make("gtf=g,ref_interval=10k", &ref).err, "AssignGeneReadTransform: Invalid ref_interval value 10k\n");
    EXPECT_EQ(make("gtf=g,min_mapq=0x10", &ref).err, "AssignGeneReadTransform: Invalid min_mapq value 0x10\n");
    EXPECT_EQ(make("gtf=g,no_such_key=1", &ref).err,
              "Error: read filter AssignGeneReadTransform parameter no_such_key is unknown, expected one of gtf, type, "
              "min_mapq, ref_interval, split_on_N, debug\n");
    EXPECT_EQ(make("gtf=g,ref_interval=-1", &ref).err,
              "Error: read filter AssignGeneReadTransform parameter ref_interval value -1 is not in [0, 2147483647]\n");
    EXPECT_EQ(make("gtf=g,min_mapq=256", &ref).err,
              "Error: read filter AssignGeneReadTransform parameter min_mapq value 256 is not in [0, 255]\n");
}

// A read a cache holds keeps its record; the tag goes to a copy that keeps
// the read's translated fields. Clones share the loaded annotation.
TEST(AssignGeneTest, CachedReadsAreTaggedInACopyAndClonesShareTheIndex) {
    testutil::TempDir dir("gene");
    const std::string fa = writeReference(dir);
    FAHandle ref(fa.c_str());
    Engine e = make("gtf=" + dir.write("genes.gtf", kGtf), &ref);
    ASSERT_TRUE(e.filter);
    std::unique_ptr<ReadFilter> c(e.filter->clone(&ref));
    auto* engine = static_cast<AssignGeneReadTransform*>(e.filter.get())->engine.get();
    auto* copyEngine = static_cast<AssignGeneReadTransform*>(c.get())->engine.get();
    EXPECT_EQ(engine->index.get(), copyEngine->index.get());

    // The record says contig 1; the merged header put the read on contig 0.
    auto read = makeRead({"r", 0, 1, 1000, "30M"}, 0);
    read->tid = 0;
    read->serial = 9;
    const std::string bases(reinterpret_cast<const char*>(read->getBases()), 30);
    std::unique_ptr<Read> out(c->apply(read.get()));
    ASSERT_TRUE(out);
    ASSERT_NE(out.get(), read.get());
    const uint8_t* t = bam1_aux_find(&static_cast<BAMRead*>(out.get())->bam, "GN");
    ASSERT_TRUE(t);
    EXPECT_STREQ(aux_string_value(t), "GA");
    EXPECT_EQ(out->tid, 0);
    EXPECT_EQ(bam1_aux_find(&read->bam, "GN"), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->getBases()), 30), bases);
}
