// External sort, sorted-run merge and record streams; bcftools sort and
// tabix are the oracles.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfRecordStream.h"
#include "readdata/vcf/VcfSorter.h"
#include "VcfWriteTestUtil.h"

using namespace vcfwtest;

namespace {

// An index into this array means the same contig in kLens and in the list from contigs(). The
// lengths must agree with the ##contig lines of kHeader.
const char* const kNames[] = {"chr1", "chr2", "chr3", "chrM"};
const uint32_t kLens[] = {2000000, 1500000, 900000, 16569};

// Sorting follows the place of a contig in this list. Adding one means changing kNames, kLens, the
// loop bound, the draw in randomLines and kHeader together.
std::vector<Contig> contigs() {
    std::vector<Contig> v;
    for (int i = 0; i < 4; ++i) {
        Contig c;
        c.name = kNames[i];
        c.length = kLens[i];
        v.push_back(c);
    }
    return v;
}

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##contig=<ID=chr1,length=2000000>\n##contig=<ID=chr2,length=1500000>\n"
    "##contig=<ID=chr3,length=900000>\n##contig=<ID=chrM,length=16569>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// Unordered data lines with unique positions per contig; every 13th is a
// deletion with END.
std::vector<std::string> randomLines(unsigned seed, int n) {
    std::mt19937 rng(seed);
    std::set<std::pair<int, uint32_t>> seen;
    std::vector<std::string> lines;
    while (int(lines.size()) < n) {
        const int c = int(rng() % 4);
        // Positions go up to length - 5000 and END reaches at most pos + 4000, so a deletion ends
        // at least 1000 bases before its contig does. On chrM this leaves 11569 positions to draw
        // from.
        const uint32_t pos = 1 + rng() % (kLens[c] - 5000);
        // A repeated position is drawn again without adding a line, so n must stay well below the
        // number of free positions or the loop may not end. Unique positions also leave no ties,
        // whose order could differ between bcftools and the sorter.
        if (!seen.insert({c, pos}).second) continue;
        char buf[256];
        if (lines.size() % 13 == 0)
            std::snprintf(buf, sizeof buf, "%s\t%u\t.\tN\t<DEL>\t%u\t.\tSVTYPE=DEL;END=%u\tGT\t0/1\n",
                          kNames[c], pos, unsigned(rng() % 99), pos + 1 + unsigned(rng() % 4000));
        else
            std::snprintf(buf, sizeof buf, "%s\t%u\t.\t%s\tT\t%u\t.\t.\tGT\t1/1\n", kNames[c], pos,
                          rng() % 2 ? "A" : "ACG", unsigned(rng() % 99));
        lines.push_back(buf);
    }
    return lines;
}

std::string join(const std::vector<std::string>& v, size_t from, size_t to) {
    std::string s;
    // The range may reach past the end: with 20000 lines the slice from 14000 to 21000 simply
    // stops at 20000.
    for (size_t i = from; i < to && i < v.size(); ++i) s += v[i];
    return s;
}

void expectSameQueries(const TempDir& dir, const std::string& ours) {
    const std::string copy = dir.file("copy.vcf.gz");
    // The copy has the same data but an index built by tabix, while the original is queried
    // through the index written with it, so equal answers show that the two indexes agree. -f lets
    // a later call in the same directory replace the old index of the copy.
    run("cp '" + ours + "' '" + copy + "' && tabix -f -p vcf '" + copy + "'");
    for (const char* r : {"chr1", "chr1:1-5000", "chr1:700000-705000", "chr2:1000000-1010000",
                          "chr3:1-900000", "chrM", "chr2:42-43"}) {
        EXPECT_EQ(run("tabix '" + ours + "' " + r), run("tabix '" + copy + "' " + r)) << r;
    }
}

}  // namespace

TEST(VcfSorter, SortsLikeBcftoolsAndIndexes) {
    TempDir dir;
    // Temporary files get a directory of their own, so that a listing shows exactly what a sorter
    // left behind; inputs and outputs lie beside it.
    const std::string tmp = dir.file("tmp");
    mkdir(tmp.c_str(), 0700);
    auto lines = randomLines(3, 20000);
    // Inputs: a header, lines of an unknown contig, comment lines.
    std::vector<std::string> inputs;
    for (int i = 0; i < 3; ++i) {
        std::string t = i == 0 ? std::string(kHeader) : std::string();
        t += join(lines, size_t(i) * 7000, size_t(i + 1) * 7000);
        // One chrUn line per input makes the three dropped lines counted below. The comment and
        // the line without a tab must stay out of the output too, but are not counted.
        t += "chrUn\t5\t.\tA\tC\t1\t.\t.\tGT\t0/1\n#comment\nno tab line\n";
        inputs.push_back(dir.write("in" + std::to_string(i) + ".vcf", t));
    }
    // The reference input holds the same 20000 good lines in a single file, without the extra
    // lines.
    const std::string all = dir.write("all.vcf", std::string(kHeader) + join(lines, 0, lines.size()));
    const std::string expect =
        run("bcftools sort -O v '" + all + "' 2>/dev/null | grep -v '^#'");
    // The error output of bcftools is thrown away, so a failure there shows only as empty text;
    // stop before comparing anything with it.
    ASSERT_FALSE(expect.empty());

    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    // The same records are expected from each row: chunk sizes from 777 to 1000000 against 20000
    // good lines, different group counts including 0, with and without the pool, compressed and
    // plain.
    struct Case {
        int perChunk, groups;
        bool usePool;
        const char* out;
    } cases[] = {{1000, 2, true, "s1.vcf.gz"},
                 {1000000, 256, true, "s2.vcf.gz"},
                 {777, 0, false, "s3.vcf.gz"},
                 {5000, 3, true, "s4.vcf"}};
    for (const Case& c : cases) {
        const std::string out = dir.file(c.out);
        VCFHeader h;
        readVcfHeader(inputs[0], h);
        std::vector<Contig> cl = contigs();
        VcfSorter sorter("Sorter", &cl, out, c.perChunk, c.groups);
        // Header, pool and temporary directory are set before the first addFile, because chunk
        // files can be written while input is still being added.
        sorter.setHeader(h);
        sorter.pool = c.usePool ? &pool : nullptr;
        sorter.tempDir = tmp;
        // The capture spans both addFile and close, so the warning is caught whichever of them
        // gives it.
        testing::internal::CaptureStderr();
        for (const std::string& p : inputs) sorter.addFile(p);
        sorter.close();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(sorter.droppedLines(), 3);
        EXPECT_NE(err.find("Sorter: 3 data lines on contigs missing from the contig list"),
                  std::string::npos)
            << err;
        const std::string got = text(out);
        std::string body;
        // dataLines gives the lines without their ends, so these are put back to match the text
        // from bcftools.
        for (const std::string& l : dataLines(got)) body += l + "\n";
        EXPECT_EQ(body, expect) << c.out;
        EXPECT_EQ(bcftoolsStrict(out), "") << c.out;
        // tabix needs a block-compressed file, so the plain output is left out.
        if (std::string(c.out).find(".gz") != std::string::npos) expectSameQueries(dir, out);
        EXPECT_EQ(testutil::listDir(tmp), std::vector<std::string>()) << "temporary files left";
    }
    // The sorters of the loop are destroyed by now, so none of them still refers to the pool.
    pool.stopPool();
}

TEST(VcfSorter, EqualPositionsByTextAndSpans) {
    TempDir dir;
    std::vector<Contig> cl = contigs();
    // Same POS: whole-text order; identical lines both kept. The record with
    // END before POS is indexed at its own position.
    const std::string in = dir.write(
        "in.vcf",
        "chr1\t100\t.\tA\tG\t5\t.\t.\tGT\t0/1\n"
        "chr1\t100\t.\tA\tC\t5\t.\t.\tGT\t0/1\n"
        "chr1\t100\t.\tA\tC\t5\t.\t.\tGT\t0/1\n"
        "chr1\t5000\t.\tN\t<DEL>\t5\t.\tSVTYPE=DEL;END=90000\tGT\t0/1\n"
        "chr1\t200000\t.\tN\t<INV>\t5\t.\tEND=199000\tGT\t0/1\n");
    VCFHeader h;
    {
        std::unique_ptr<IOHandle> hh(new MemoryIOHandle(kHeader, sizeof kHeader - 1));
        h.read(hh.get());
    }
    const std::string out = dir.file("o.vcf.gz");
    sortVcfFile("Sorter", cl, {in}, out, dir.path(), &h, nullptr);
    EXPECT_EQ(dataLines(text(out)),
              (std::vector<std::string>{"chr1\t100\t.\tA\tC\t5\t.\t.\tGT\t0/1",
                                        "chr1\t100\t.\tA\tC\t5\t.\t.\tGT\t0/1",
                                        "chr1\t100\t.\tA\tG\t5\t.\t.\tGT\t0/1",
                                        "chr1\t5000\t.\tN\t<DEL>\t5\t.\tSVTYPE=DEL;END=90000\tGT\t0/1",
                                        "chr1\t200000\t.\tN\t<INV>\t5\t.\tEND=199000\tGT\t0/1"}));
    // A query deep inside the deletion finds it through its END span.
    EXPECT_EQ(dataLines(run("tabix '" + out + "' chr1:80000-80001")).size(), 1u);
    // END=199000 lies 1000 before POS. Taken literally the span would be negative, yet the record
    // has to be found at chr1:200000 itself.
    EXPECT_EQ(dataLines(run("tabix '" + out + "' chr1:200000-200000")).size(), 1u);
}

TEST(VcfSorter, WithoutAHeaderTheFirstInputsHeaderIsKeptLineForLine) {
    TempDir dir;
    std::vector<Contig> cl = contigs();
    // Not the header writer's order or version: kept as it is.
    const std::string header =
        "##fileformat=VCFv4.1\n"
        "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
        "##ALT=<ID=DEL,Description=\"Deletion\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n";
    // The header has no ##contig lines and the records come with chr2 first, so the order in the
    // output can only come from cl.
    const std::string in = dir.write("in.vcf", header +
                                                   "chr2\t10\t.\tA\t<DEL>\t5\tPASS\tSVTYPE=DEL;END=20\tGT\t./.\t./.\n"
                                                   "chr1\t10\t.\tA\t<DEL>\t5\tPASS\tSVTYPE=DEL;END=20\tGT\t./.\t./.\n");
    for (const char* name : {"o.vcf.gz", "o.vcf"}) {
        const std::string out = dir.file(name);
        sortVcfFile("Sorter", cl, {in}, out, dir.path(), nullptr, nullptr);
        // Compares the whole text and not just the data lines, so a header line that is added,
        // dropped or moved fails the test.
        EXPECT_EQ(text(out), header +
                                 "chr1\t10\t.\tA\t<DEL>\t5\tPASS\tSVTYPE=DEL;END=20\tGT\t./.\t./.\n"
                                 "chr2\t10\t.\tA\t<DEL>\t5\tPASS\tSVTYPE=DEL;END=20\tGT\t./.\t./.\n")
            << name;
    }
}

TEST(VcfSorter, TaskErrorWaitsForAllTasksAndCleansUp) {
    TempDir dir;
    const std::string tmp = dir.file("tmp");
    mkdir(tmp.c_str(), 0700);
    std::vector<Contig> cl = contigs();
    // chr2's group holds a line longer than the line buffer: corrupted.
    std::string big = "chr2\t10\t.\tA\tC\t5\t.\tX=" + std::string(vcfMaxLen() + 10, 'x') + "\n";
    // The 4000 good lines give the other tasks work beside the failing one. addFile has to take
    // the long line; the error is expected from close alone.
    const std::string in = dir.write("in.vcf", join(randomLines(5, 4000), 0, 4000) + big);
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    {
        VcfSorter sorter("Sorter", &cl, dir.file("o.vcf.gz"), 300, 4);
        sorter.pool = &pool;
        sorter.tempDir = tmp;
        sorter.addFile(in);
        try {
            sorter.close();
            FAIL() << "corrupted chunk";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("is corrupted"), std::string::npos) << e.what();
        }
        // Checked while the sorter still exists, so the failing close itself must have removed the
        // chunk files and not the destructor. A task still running here could leave a file behind,
        // hence the wait for all of them.
        EXPECT_EQ(testutil::listDir(tmp), std::vector<std::string>());
    }
    pool.stopPool();

    // A sorter dropped without close only removes its chunk files.
    {
        VcfSorter sorter("Sorter", &cl, dir.file("never.vcf.gz"), 300, 4);
        sorter.tempDir = tmp;
        sorter.addFile(dir.write("in2.vcf", join(randomLines(6, 1000), 0, 1000)));
        // Chunk files are on disk before close, which gives the empty listing after the scope its
        // meaning: the destructor removed them.
        EXPECT_FALSE(testutil::listDir(tmp).empty());
    }
    EXPECT_EQ(testutil::listDir(tmp), std::vector<std::string>());
    EXPECT_FALSE(exists(dir.file("never.vcf.gz")));

    // A read error of the input is an error, not the end of the input.
    VcfSorter sorter("Sorter", &cl, dir.file("x.vcf.gz"), 300, 4);
    sorter.tempDir = tmp;
    // On Linux a directory can be opened for reading, but reading from it fails. The C read
    // functions report an error and the end of the file in much the same way, so the error state
    // has to be asked for separately.
    FILE* f = std::fopen(tmp.c_str(), "r");  // a directory: reads fail
    ASSERT_NE(f, nullptr);
    EXPECT_THROW(sorter.addLines(f), RuntimeError);
    // The stream belongs to the test. EXPECT_THROW does not return when it fails, so the stream is
    // closed either way.
    std::fclose(f);
}

// POS must be a number from 1 to 2^31 - 1: anything else would wrap around in
// the index. The sorter refuses the line naming the input; the merge of
// sorted files names the file.
TEST(VcfSorter, BadPositionsAreRefusedNamingTheInput) {
    TempDir dir;
    const std::string tmp = dir.file("tmp");
    mkdir(tmp.c_str(), 0700);
    std::vector<Contig> cl = contigs();
    const std::string good = "chr1\t7\t.\tA\tC\t5\t.\t.\tGT\t0/1\n";
    // 2147483648 is 2^31, one above the largest position. atoi would read " 5" and "5x" as 5, and
    // the long run of nines does not fit a signed 64-bit number, so a lenient or wrapping parser
    // would let them through.
    for (const char* pos : {"0", "-5", "x", "2147483648", " 5", "5x", "", "99999999999999999999"}) {
        SCOPED_TRACE(pos);
        const std::string bad = std::string("chr1\t") + pos + "\t.\tA\tC\t5\t.\t.\tGT\t0/1\n";
        const std::string in = dir.write("in.vcf", std::string(kHeader) + good + bad);
        VcfSorter sorter("Sorter", &cl, dir.file("o.vcf.gz"), 300, 4);
        sorter.tempDir = tmp;
        try {
            sorter.addFile(in);
            FAIL() << "bad POS taken";
        } catch (const RuntimeError& e) {
            // Compared whole, so the "Error: " in front and the line end behind are part of what
            // is expected.
            EXPECT_EQ(std::string(e.what()), "Error: Sorter: Bad POS at line 11 of " + in + "\n");
        }
        // A headerless file with the bad line behind a good one. The merge names the file and the
        // contig, not the line number.
        const std::string sorted = dir.write("sorted.vcf", good + bad);
        try {
            mergeVcfFileList("Merger", cl, {sorted}, dir.file("m.vcf.gz"), nullptr, 0, nullptr);
            FAIL() << "bad POS merged";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Merger: " + sorted + " is corrupted: a line of contig chr1 has a bad POS"),
                      std::string::npos)
                << e.what();
        }
    }
    // A negative END (here the smallest 64-bit value) leaves the span of one
    // position; an END past what an index can hold is an error, not a wrap.
    const std::string in = dir.write(
        "ends.vcf", std::string(kHeader) + "chr1\t100\t.\tN\t<DEL>\t5\t.\tEND=-9223372036854775808\tGT\t0/1\n" + good);
    const std::string out = dir.file("ends.vcf.gz");
    {
        VcfSorter sorter("Sorter", &cl, out, 300, 4);
        sorter.tempDir = tmp;
        sorter.addFile(in);
        sorter.close();
        // Both records come out, so an END before POS does not drop a line. Subtracting POS from
        // the smallest 64-bit value would itself overflow, so such an END has to be caught before
        // the arithmetic.
        EXPECT_EQ(dataLines(text(out)).size(), 2u);
    }
    const std::string far = dir.write(
        "far.vcf", std::string(kHeader) + "chr1\t50\t.\tN\t<DEL>\t5\t.\tEND=99999999999999999999\tGT\t0/1\n");
    {
        VcfSorter sorter("Sorter", &cl, dir.file("far.vcf.gz"), 300, 4);
        sorter.tempDir = tmp;
        sorter.addFile(far);
        // Only close is expected to throw: addFile accepts the line, as its POS is good and just
        // its END is out of range.
        EXPECT_THROW(sorter.close(), RuntimeError);
    }
    // Covers the sorters of the loop too, which were destroyed after addFile had thrown.
    EXPECT_EQ(testutil::listDir(tmp), std::vector<std::string>());
}

TEST(VcfMerge, RunsOfSortingWritersMergeInLineOrder) {
    TempDir dir;
    std::vector<Contig> cl = contigs();
    auto lines = randomLines(9, 6000);
    std::vector<std::unique_ptr<VcfLineRecordHelper>> helpers;
    VcfRunMap runs;
    for (int w = 0; w < 3; ++w) {
        // Each writer gets 2000 lines of roughly 35 characters, which passes the limit of 20000
        // several times and gives the more than three runs required below.
        helpers.emplace_back(new VcfLineRecordHelper("Collector", "runs.txt", dir.path(), 20000));
        // The writers take every third line in turn, so their runs spread over the same contigs
        // and the merge has to interleave them.
        for (size_t i = size_t(w); i < lines.size(); i += 3) {
            const std::string& l = lines[i];
            const std::string chrom = l.substr(0, l.find('\t'));
            // The search that follows has no bound; it relies on randomLines using only names from
            // kNames.
            int c = 0;
            while (chrom != kNames[c]) ++c;
            helpers.back()->add(c, std::atoi(l.c_str() + chrom.size() + 1), l.c_str(), int(l.size()));
        }
        helpers.back()->close();
        const VcfRunMap& r = helpers.back()->runs();
        ASSERT_EQ(r.size(), 1u);  // all runs of one writer in one file
        const auto& ranges = r.begin()->second;
        ASSERT_GT(ranges.size(), 3u);
        // The ranges are byte offsets with the end excluded, so each run has to start exactly
        // where the one before it ends.
        for (size_t k = 1; k < ranges.size(); ++k) EXPECT_EQ(ranges[k].first, ranges[k - 1].second);
        // The map is keyed by file. insert keeps the first entry of a repeated key, so the writers
        // need different files or the runs of a later one would be lost.
        runs.insert(r.begin(), r.end());
    }
    VCFHeader h;
    MemoryIOHandle hh(kHeader, sizeof kHeader - 1);
    h.read(&hh);
    const std::string all = dir.write("all.vcf", std::string(kHeader) + join(lines, 0, lines.size()));
    const std::string expect = run("bcftools sort -O v '" + all + "' 2>/dev/null | grep -v '^#'");
    thread_coop pool;
    for (int i = 0; i < 2; ++i) pool.startWorker([] {});
    // First without threads or pool, then asking for 16 threads from a pool of two workers; the
    // result must not depend on either.
    for (int threads : {0, 16}) {
        const std::string out = dir.file("m" + std::to_string(threads) + ".vcf.gz");
        mergeVcfFiles("Collector", cl, runs, out, &h, threads, threads ? &pool : nullptr);
        std::string body;
        for (const std::string& l : dataLines(text(out))) body += l + "\n";
        EXPECT_EQ(body, expect) << threads;
        EXPECT_EQ(bcftoolsStrict(out), "");
        expectSameQueries(dir, out);
    }
    pool.stopPool();
}

TEST(VcfRecordStreams, BackgroundErrorReachesTheReader) {
    TempDir dir;
    std::vector<Contig> cl = contigs();
    // More than one text block of good lines, then a line without REF: the
    // error happens on the background thread, after the stream started.
    std::string t;
    char buf[128];
    for (int i = 1; t.size() < size_t(vcfMaxLen()) * 2; ++i) {
        std::snprintf(buf, sizeof buf, "chr1\t%d\t.\tA\tC\t5\t.\t.\tGT\t0/1\n", i);
        t += buf;
    }
    t += "chr1\t999999\tbroken\n";
    const std::string p = dir.write("run.vcf", t);
    try {
        // The exception has to arrive here, in the calling thread.
        mergeVcfFileList("Merger", cl, {p}, dir.file("o.vcf"), nullptr, 0, nullptr);
        FAIL() << "corrupted run";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Merger: " + p + " is corrupted"), std::string::npos)
            << e.what();
    }

    // An empty source ends at once.
    AsyncAggregateVcfRecordStream empty;
    // A source without any streams in it. With ownsSource set the outer stream takes over deleting
    // it, and both fields are set before start().
    empty.source = new AggregateVcfRecordStream();
    empty.ownsSource = true;
    empty.start();
    VcfLineRecord* r = nullptr;
    EXPECT_EQ(empty.fetch(&r), 0);
    freeVcfLineRecord(r);

    // Spans: REF length, or INFO END.
    EXPECT_EQ(vcfRecordSpan("chr1\t100\trs1\tACGT\tA\t.\t.\t.\n", 100), 4);
    // END is inclusive, so the span is 250 - 100 + 1 = 151.
    EXPECT_EQ(vcfRecordSpan("chr1\t100\t.\tN\t<DEL>\t.\t.\tSVTYPE=DEL;END=250\n", 100), 151);
    // The whole key must match: the END inside XEND does not count, and the single base of REF
    // gives 1.
    EXPECT_EQ(vcfRecordSpan("chr1\t100\t.\tN\t<DEL>\t.\t.\tXEND=250\n", 100), 1);
    EXPECT_EQ(vcfRecordSpan("chr1\t100\t.\tN\t<INV>\t.\t.\tEND=50\tGT\t0/1\n", 100), 1);
    // A dot is no number, so the span falls back to the three bases of REF.
    EXPECT_EQ(vcfRecordSpan("chr1\t100\t.\tACG\tA\t.\t.\tEND=.;DP=3\n", 100), 3);
    // Suffixes are powers of 1024 in either letter case: 64 * 1024 * 1024 here, and 3k below is 3
    // * 1024 = 3072.
    EXPECT_EQ(parseByteSize("64M"), 67108864);
    // An unknown suffix or a negative value raises no error but gives the default of 1048576.
    EXPECT_EQ(parseByteSize("12X"), 1048576);
    EXPECT_EQ(parseByteSize("-5"), 1048576);
    EXPECT_EQ(parseByteSize("3k"), 3072);
    EXPECT_EQ(parseByteSize("1G"), int64_t(1) << 30);
    // Read whole: a prefix, a blank, a fraction or hexadecimal leave the default.
    for (const char* text : {"64Mb", "3.5M", " 64", "0x10", "M", "0", "12 k"})
        EXPECT_EQ(parseByteSize(text), 1048576) << text;
}

TEST(VcfMerge, SkipWriteWarnsLoudly) {
    TempDir dir;
    std::vector<Contig> cl = contigs();
    // Holds one good record, so an output without data lines shows that the switch took effect.
    const std::string in = dir.write("in.vcf", std::string(kHeader) + "chr1\t5\t.\tA\tC\t5\t.\t.\tGT\t0/1\n");
    const std::string out = dir.file("o.vcf");
    // The switch is read once per process: the child must start afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program again for the child, which runs this test up to
    // here with a scratch directory of its own. Setting the variable there leaves the parent
    // untouched. exit() skips the destructors of locals, hence the rm -rf, and code 3 tells that
    // data lines were written in spite of the switch.
    EXPECT_EXIT(
        {
            setenv("VcfMergeSkipWrite", "1", 1);
            mergeVcfFileList("Merger", cl, {in}, out, nullptr, 0, nullptr);
            const int rc = dataLines(slurp(out)).empty() ? 0 : 3;
            std::system(("rm -rf '" + dir.path() + "'").c_str());
            std::exit(rc);
        },
        testing::ExitedWithCode(0), "VcfMergeSkipWrite is set");
}

namespace {

// Three sorts with vcf_merge_one_file_per_worker=0: three files, one run
// {0, end} each.
int threeRunFiles(const std::string& dir) {
    // Has to come before the helper is used, as a later change of the variable would have no
    // effect.
    setenv("vcf_merge_one_file_per_worker", "0", 1);
    // With a limit of 1 each of the three lines becomes a run of its own.
    VcfLineRecordHelper h("Collector", "runs.txt", dir, 1);
    const char* lines[] = {"chr1\t9\t.\tA\tC\n", "chr1\t5\t.\tA\tC\n", "chr2\t1\t.\tA\tC\n"};
    // l + 5 skips the contig name and its tab. The lines are all added as contig 0, even the chr2
    // one, since only the number and the extent of the runs are checked.
    for (const char* l : lines) h.add(0, std::atoi(l + 5), l, int(std::strlen(l)));
    h.close();
    bool ok = h.runs().size() == 3;
    for (const auto& kv : h.runs())
        ok = ok && kv.second.size() == 1 && kv.second[0].first == 0 &&
             kv.second[0].second == int64_t(slurp(kv.first).size());
    // The child skips destructors: its scratch directory goes here.
    std::system(("rm -rf '" + dir + "'").c_str());
    return ok ? 0 : 4;
}

}  // namespace

TEST(VcfMerge, OneFilePerRunWhenAsked) {
    TempDir dir;
    // The switch is read once per process, so a fresh child runs it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(threeRunFiles(dir.path())), testing::ExitedWithCode(0), "");
    // Never given a line: no file, no runs.
    VcfLineRecordHelper none("Collector", "runs.txt", dir.path(), 1000);
    // Closing a writer that got no lines must work and create nothing. The directory is still
    // empty at this point because the child worked in its own.
    none.close();
    EXPECT_TRUE(none.runs().empty());
    EXPECT_TRUE(testutil::listDir(dir.path()).empty());
}
