// The VCF streamer's cutting, ring and block handling, with a model that has
// no boosters (every record is written as it came), so that the output's
// data lines must equal the input's whatever the ring size, the pool and the
// block boundaries; and its refusals of bad input.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/algo/ModelOption.h"
#include "algo/vmodel/DNAModelApply/DNAModelApplyStream.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/ThreadCoop.h"
#include "../../support/TestUtil.h"

namespace {

// The ID line must carry the model_ID that emptyModel writes, id-1: loading compares the two and
// refuses a mismatch. NOTE is declared so that records can be padded to any length.
const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##contig=<ID=chr2,length=100000>\n"
    "##QuorvaneModelID=id-1\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=NOTE,Number=1,Type=String,Description=\"Padding\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

std::string scratch(const std::string& name) {
    return testutil::processScratch(name);
}

// The stream is a temporary, so it is flushed and closed at the end of its statement and the file
// is complete before its path is returned. Binary mode keeps the bytes as given.
std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = scratch(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Both the end of the data (0) and a read error (negative) end the loop, so a damaged file shows
// up as missing text in the caller's comparison. A file that does not open fails the expectation
// and gives "".
std::string readGz(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    EXPECT_TRUE(f != nullptr) << path;
    std::string text;
    char buf[65536];
    int n;
    while (f && (n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    if (f) gzclose(f);
    return text;
}

// Header lines are left out because the streamer adds its own to the output. Every kept line gets
// a newline back, so a last line with and without one compare equal here.
std::string dataLines(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') out += line + "\n";
    return out;
}

// A model without boosters: nothing is scored.
const std::string& emptyModel() {
    // A function-local static runs the lambda on the first call only, so all tests of the process
    // share one model file.
    static const std::string path = [] {
        nlohmann::json doc = {{"model_ID", "id-1"}, {"algo_name", "Kestrane"}, {"algo_param", ""},
                              {"SNP_model", ""}, {"INDEL_model", ""}, {"model_version", 20240331}};
        const std::string p = scratch("empty.model");
        // EXPECT and not ASSERT: ASSERT_TRUE returns without a value, which a lambda returning a
        // string does not allow.
        EXPECT_TRUE(writeModelBundle(p, "##Created\n", doc.dump()));
        return p;
    }();
    return path;
}

// QUAL is spelled 50.00 because the writer prints two decimals; an input of 50 would come back
// changed and the line comparison would fail.
std::string record(const char* contig, unsigned pos, const std::string& note = "x") {
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\tC\t50.00\tPASS\tDP=10;NOTE=" + note +
           "\tGT\t0/1\n";
}

// Records over two contigs and several 1 MiB blocks: a contig starting at
// 25,001, records on both sides of window edges (10,000 is 0-based 9,999),
// gaps longer than a window.
std::string manyRecords() {
    std::string text = kHeader;
    const std::string pad(300, 'p');
    // Positions are 5 plus multiples of 7: about 6,570 records of some 347 bytes each, a little
    // over 2 MiB in all.
    for (unsigned pos = 5; pos < 64000; pos += 7) {
        // Leaves a gap from 39,996 to 58,000, longer than a 10,000-base window.
        if (pos > 40000 && pos < 58000) continue;
        // The step of 7 passes from 9,994 to 10,001, so 10,000 is put in by hand, just before
        // 10,001, which keeps the order sorted.
        if (pos > 10000 && pos - 7 < 10000) text += record("chr1", 10000, pad);
        text += record("chr1", pos, pad);
    }
    // 25,001 and 35,001 are exactly 10,000 apart, so an edge counted from the contig's first
    // record falls between 35,000 and 35,001.
    for (unsigned pos : {25001u, 25002u, 34999u, 35000u, 35001u, 70000u, 99000u}) text += record("chr2", pos);
    return text;
}

// The order matters: run writes the records, close finishes the file, and commitRunOutputs moves
// the staged output onto its name. Before that last step there is nothing at out to read.
std::string streamTo(const std::string& input, const std::string& name, thread_coop* pool, int slots) {
    const std::string out = scratch(name);
    DNAModelApply::Streamer s(input, out, emptyModel(), "DNAModelApply", "");
    s.run(pool, slots);
    s.close();
    EXPECT_TRUE(commitRunOutputs());
    return readGz(out);
}

// The message of the RuntimeError streaming text throws.
std::string streamError(const std::string& text) {
    // The counter gives each bad input a file of its own: bad1.vcf, bad2.vcf and so on.
    static int n = 0;
    const std::string in = writeFile("bad" + std::to_string(++n) + ".vcf", text);
    try {
        DNAModelApply::Streamer s(in, scratch("bad.vcf.gz"), emptyModel(), "DNAModelApply", "");
        s.run(nullptr, 2);
    } catch (const RuntimeError& e) {
        // Drops the staged output on this path as on the one without an error, so that a later
        // commitRunOutputs does not bring a half-written file into place.
        discardRunOutputs();
        return e.what();
    }
    discardRunOutputs();
    // No expected message is empty, so input that is wrongly accepted fails the caller's
    // comparison.
    return "";
}

TEST(DNAModelApplyStream, EveryRecordOnceInOrderForAnyRingAndPool) {
    const std::string text = manyRecords();
    // Guards the test data: with less than 2 MiB the records might not cross enough block
    // boundaries to test anything.
    ASSERT_GT(text.size(), 2u << 20);
    const std::string in = writeFile("many.vcf", text);
    struct Case {
        int threads;  // 0: no pool
        int slots;
    } cases[] = {{0, 1}, {0, 4}, {1, 1}, {4, 1}, {4, 16}, {8, 3}};
    // The cases cover a run without a pool, one slot shared by four workers, more slots than
    // workers, and a ring of 3 that is no power of two.
    for (const Case& c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + " slots " + std::to_string(c.slots));
        thread_coop pool;
        for (int i = 0; i < c.threads; ++i) pool.startWorker([] {});
        const std::string out = streamTo(in, "many.vcf.gz", c.threads ? &pool : nullptr, c.slots);
        // By now streamTo has closed and destroyed its streamer, so no work is left for the pool
        // when it stops.
        pool.stopPool();
        EXPECT_EQ(dataLines(out), dataLines(text));
        EXPECT_NE(out.find("##FILTER=<ID=MLrejected,"), std::string::npos);
    }
}

TEST(DNAModelApplyStream, DescriptorAndHeaderOnlyInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* w = fdopen(fds[1], "w");
    // The whole text is written before anyone reads the pipe, so it must fit the pipe's buffer or
    // this would block. Positions 10,000 and 10,001 are 0-based 9,999 and 10,000, either side of a
    // window edge.
    fputs((std::string(kHeader) + record("chr1", 10000) + record("chr1", 10001)).c_str(), w);
    // Closing the write end is what lets the reader see the end of its input.
    fclose(w);
    // An input name of "&" and a number means an open descriptor instead of a path.
    const std::string out = streamTo("&" + std::to_string(fds[0]), "fd.vcf.gz", nullptr, 1);
    EXPECT_EQ(dataLines(out), record("chr1", 10000) + record("chr1", 10001));

    const std::string empty = writeFile("empty.vcf", kHeader);
    const std::string path = scratch("empty.vcf.gz");
    DNAModelApply::Streamer s(empty, path, emptyModel(), "DNAModelApply", "");
    s.run(nullptr, 1);
    // Without a record there is no genotype to take the ploidy from, so it stays 0.
    EXPECT_EQ(s.model().ploidy, 0);
    s.close();
    ASSERT_TRUE(commitRunOutputs());
    const std::string text = readGz(path);
    EXPECT_EQ(dataLines(text), "");
    EXPECT_NE(text.find("#CHROM\tPOS"), std::string::npos);
}

TEST(DNAModelApplyStream, RefusesBadInput) {
    const std::string head = kHeader;
    // The padding alone is 1 MiB, so the line with its other fields cannot fit one block.
    const std::string longLine = "chr1\t5\t.\tA\tC\t50\tPASS\tDP=10;NOTE=" + std::string(1u << 20, 'n') + "\tGT\t0/1\n";
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"last line without newline", head + record("chr1", 5) + "chr1\t9\t.\tA\tC\t50\tPASS\tDP=1\tGT\t0/1",
         "DNAModelApply: Truncated vcf input"},
        {"line longer than a block", head + record("chr1", 1) + longLine, "DNAModelApply: Very long line in vcf input"},
        {"corrupt line", head + record("chr1", 5) + "chr1\tfive\t.\tA\tC\t50\tPASS\tDP=1\tGT\t0/1\n",
         "DNAModelApply: Corrupted vcf input"},
        {"record behind the one before", head + record("chr1", 500) + record("chr1", 400),
         "DNAModelApply: unsorted vcf input at chr1:400"},
        {"record behind a window made", head + record("chr1", 5) + record("chr1", 30000) + record("chr1", 9000),
         "DNAModelApply: unsorted vcf input at chr1:9000"},
        {"contig coming back", head + record("chr1", 5) + record("chr2", 5) + record("chr1", 700),
         "DNAModelApply: unsorted vcf input at chr1:700"},
        {"no column line", "##fileformat=VCFv4.2\n", "DNAModelApply: Failed to load vcf header: incomplete"},
    };
    // The unsorted cases name the record that came too late, not the one before it. In "contig
    // coming back", chr1:700 lies after chr1:5 and is still refused, because chr2 has begun in
    // between.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(streamError(c.text), c.message);
    }
    try {
        // The input is opened by the constructor, so the refusal comes before run is called.
        DNAModelApply::Streamer s(scratch("absent.vcf"), scratch("x.vcf.gz"), emptyModel(), "DNAModelApply", "");
        ADD_FAILURE() << "opened";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "DNAModelApply: Failed to open vcf file " + scratch("absent.vcf") +
                                             ": No such file or directory");
    }
}

}  // namespace
