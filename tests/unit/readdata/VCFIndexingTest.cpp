// Indexing of finished VCF files, in place and as a copy; tabix is the oracle.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VCFIndexing.h"
#include "VcfWriteTestUtil.h"

using namespace vcfwtest;

namespace {

const char kHead[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##contig=<ID=chr1,length=3000000>\n##contig=<ID=chr2,length=1000000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Builds the same text for the same seed. Positions restart on each contig and rise by 1 to 300
// per record, so the result is strictly sorted.
std::string sortedVcf(unsigned seed) {
    std::mt19937 rng(seed);
    std::string t = kHead;
    char buf[200];
    for (const char* c : {"chr1", "chr2"}) {
        uint32_t pos = 1;
        for (int i = 0; i < 8000; ++i) {
            pos += 1 + rng() % 300;
            // Every 17th record is a deletion whose END lies 1 to 5000 bases past its start. A
            // region query must then also find records that begin before the region, which an
            // index built from POS alone could miss.
            if (i % 17 == 0)
                std::snprintf(buf, sizeof buf, "%s\t%u\t.\tN\t<DEL>\t9\t.\tEND=%u\n", c, pos,
                              pos + 1 + unsigned(rng() % 5000));
            else
                std::snprintf(buf, sizeof buf, "%s\t%u\tid%d\tAC\tA\t9\t.\tDP=3\n", c, pos, i);
            t += buf;
        }
    }
    return t;
}

// Lets tabix index a copy, so the index under test is not overwritten, and compares query results
// instead of index bytes. The copy's name is reused between calls, hence -f to replace the earlier
// index.
void expectSameQueries(const TempDir& dir, const std::string& ours) {
    const std::string copy = dir.file("copy.vcf.gz");
    run("cp '" + ours + "' '" + copy + "' && tabix -f -p vcf '" + copy + "'");
    for (const char* r : {"chr1", "chr1:1-2000", "chr1:500000-520000", "chr2:100000-100100",
                          "chr2", "chr1:1200000-1200001"}) {
        EXPECT_EQ(run("tabix '" + ours + "' " + r), run("tabix '" + copy + "' " + r)) << r;
    }
}

// Turns the outcome into a string: the message on failure, an empty string on success. A null
// output asks for indexing in place.
std::string error(const char* input, const char* output) {
    try {
        indexVcfFile("Indexer", nullptr, input, output);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(IndexVcfFile, InPlaceAndAsCopy) {
    TempDir dir;
    const std::string data = sortedVcf(21);
    const std::string plain = dir.write("a.vcf", data);
    run("bgzip -c '" + plain + "' > '" + dir.file("b.vcf.gz") + "'");
    const std::string bgz = dir.file("b.vcf.gz");
    // An index left over from before; indexing must remove it as well as write the .tbi, or two
    // indexes would sit beside one file.
    dir.write("b.vcf.gz.idx", "stale");

    indexVcfFile("Indexer", nullptr, bgz.c_str(), nullptr);
    EXPECT_TRUE(exists(bgz + ".tbi"));
    EXPECT_FALSE(exists(bgz + ".idx"));
    expectSameQueries(dir, bgz);

    indexVcfFile("Indexer", nullptr, plain.c_str(), nullptr);
    // Uncompressed input gets an .idx, since a .tbi addresses BGZF blocks.
    EXPECT_TRUE(exists(plain + ".idx"));

    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    const std::string copy = dir.file("c.vcf.gz");
    // The same copying path, now with worker threads. Text and query results must not depend on
    // them, and the pool is stopped only after its last use.
    indexVcfFile("Indexer", &pool, plain.c_str(), copy.c_str());
    EXPECT_EQ(text(copy), data);
    expectSameQueries(dir, copy);
    pool.stopPool();

    // A plain gzip input can be copied, not indexed in place.
    run("gzip -c '" + plain + "' > '" + dir.file("g.vcf.gz") + "'");
    const std::string g = dir.file("g.vcf.gz");
    indexVcfFile("Indexer", nullptr, g.c_str(), dir.file("g2.vcf.gz").c_str());
    EXPECT_EQ(text(dir.file("g2.vcf.gz")), data);
    // Plain gzip lacks the independent blocks that BGZF offsets point into, so random access is
    // impossible without recompressing.
    EXPECT_NE(error(g.c_str(), nullptr).find("Indexer: Failed to read from file"), std::string::npos);

    // Header only: header in BGZF, an index without contigs.
    const std::string h = dir.write("h.vcf", kHead);
    indexVcfFile("Indexer", nullptr, h.c_str(), dir.file("h.vcf.gz").c_str());
    EXPECT_EQ(text(dir.file("h.vcf.gz")), kHead);
    EXPECT_TRUE(exists(dir.file("h.vcf.gz.tbi")));
    EXPECT_EQ(bcftoolsStrict(dir.file("h.vcf.gz")), "");
}

TEST(IndexVcfFile, Errors) {
    TempDir dir;
    // Has all eight fields but no final newline, so the file ends in the middle of a line.
    const std::string longTail = "chr1\t9\t.\tA\tC\t.\t.\tX=" + std::string(2000, 'y');
    struct Case {
        std::string body;
        const char* out;
        std::string expect;
    } cases[] = {
        {"chr1\t5\t.\tA\tC\t.\t.\t.\nchr2\t5\t.\tA\tC\t.\t.\t.\nchr1\t9\t.\tA\tC\t.\t.\t.\n", "o.vcf.gz",
         "Error: Indexer: Input file %IN is not sorted at line 8 (chr1:9)\n"},
        {"chr1\t50\t.\tA\tC\t.\t.\t.\nchr1\t9\t.\tA\tC\t.\t.\t.\n", "o.vcf.gz",
         "Error: Indexer: Input file %IN is not sorted at line 7 (chr1:9)\n"},
        {"chr1\t50\t.\tA\tC\t.\t.\t.\nchr1\t9\t.\tA\tC\t.\t.\t.\n", nullptr,
         "Error: Indexer: Input file %IN is not sorted at line 7 (chr1:9)\n"},
        {"chr1\t5\tx\n", "o.vcf.gz", "Error: Indexer: Too few fields at line 6\n"},
        {"chr1\t5\t.\tA\n", "o.vcf.gz", ""},
        {"chr1\t5\t.\tA\tC\t.\t.\t.\n" + longTail, "o.vcf.gz", "Error: Indexer: Truncated file %IN\n"},
        // Lines the reader refuses never reach the index, where their
        // position would wrap around.
        {"chr1\t0\t.\tA\tC\t.\t.\t.\n", "o.vcf.gz", "Error: Indexer: Malformed record at line 6 in file %IN\n"},
        {"chr1\t0\t.\tA\tC\t.\t.\t.\n", nullptr, "Error: Indexer: Malformed record at line 6 in file %IN\n"},
        {"chr1\t5\t.\tA\tC\t.\t.\t.\nchr1\tx\t.\tA\tC\t.\t.\t.\n", "o.vcf.gz",
         "Error: Indexer: Malformed record at line 7 in file %IN\n"},
        {"chr1\t4294967296\t.\tA\tC\t.\t.\t.\n", "o.vcf.gz",
         "Error: Indexer: Malformed record at line 6 in file %IN\n"},
        // An END before POS (a translocation's END on its partner contig)
        // is no span: the record is indexed at its own position, as tabix
        // does; an END that is no number is refused.
        {"chr1\t50\t.\tN\t<DEL>\t.\t.\tEND=10\n", nullptr, ""},
        {"chr1\t50\t.\tN\t<DEL>\t.\t.\tEND=10x\n", nullptr,
         "Error: Indexer: Malformed record at line 6 in file %IN\n"},
        {"chr1\t50\t.\tN\t<DEL>\t.\t.\tEND=.\n", "o.vcf.gz", ""},
    };
    for (const Case& c : cases) {
        const std::string in = dir.write("in.vcf", std::string(kHead) + c.body);
        std::string expect = c.expect;
        const size_t at = expect.find("%IN");
        // The temporary path is known only at run time. Messages without the marker must skip
        // this, because replace at npos would throw.
        if (at != std::string::npos) expect.replace(at, 3, in);
        // The temporary string from dir.file lives until the full expression ends, so its pointer
        // stays valid throughout the call.
        EXPECT_EQ(error(in.c_str(), c.out ? dir.file(c.out).c_str() : nullptr), expect) << c.body;
    }
    EXPECT_EQ(error("-", nullptr), "Error: Indexer: Indexing of stdin not supported\n");
    // No x.vcf is written here, so the output name must be refused before the input is opened.
    EXPECT_EQ(error("x.vcf", "-"), "Error: Indexer: Output to stdout not supported\n");
}
