// Chunk files, the chunk index, the block pipeline and the merge of sorted
// chunk files into one indexed BAM (samtools as the oracle for the output).
#include "readdata/bam/BamChunkImpl.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "BamTestUtil.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/bam/BlockStream.h"
#include "readdata/bam/ChunkMerge.h"
#include "base/Exception.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/bam/ReadStream.h"
#include "base/ThreadCoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace bamtest;

namespace {

// Owns the sample's records, and keeps the handle open because its header is passed to the chunk
// writers and to the merge.
struct Records {
    std::unique_ptr<BAMHandle> handle;
    std::vector<bam1_t*> all;
    ~Records() {
        for (bam1_t* b : all) bam1_destroy(b);
    }
};

void loadSample(Records& r) {
    const std::string p = testdata("sample.bam");
    r.handle = openBamFile(p.c_str(), nullptr, 0);
    ASSERT_GE(r.handle->readHeader(), 0);
    for (;;) {
        bam1_t* b = bam1_init();
        // The record that met the end is freed here, as it was not stored and the destructor would
        // not reach it.
        if (r.handle->bam_read1(b) <= 0) {
            bam1_destroy(b);
            break;
        }
        r.all.push_back(b);
    }
}

// Writes ranges one after another into one file and returns the virtual
// offsets that delimit them (read back record by record).
std::vector<uint64_t> writeChunkFile(const std::string& path, const bam_header_t* h,
                                     const std::vector<std::vector<const bam1_t*>>& ranges) {
    BamWriter w(path, {});
    // Chunk files are whole BAM files with a header but no index. The merge finds its ranges by
    // offset.
    w.open(nullptr, h, 1, 0);
    for (const auto& r : ranges)
        for (const bam1_t* b : r) EXPECT_EQ(w.write(b), 0);
    EXPECT_EQ(w.doneBam(), 0);

    std::unique_ptr<BAMHandle> in(openBamFile(path.c_str(), nullptr, 0));
    EXPECT_GE(in->readHeader(), 0);
    std::vector<uint64_t> starts;
    bam1_t* b = bam1_init();
    for (;;) {
        // The position is taken before each read, so it is where that record begins. The position
        // at which reading ends is stored too, which gives one entry more than there are records.
        const uint64_t at = uint64_t(in->tell());
        if (in->bam_read1(b) <= 0) {
            starts.push_back(at);
            break;
        }
        starts.push_back(at);
    }
    bam1_destroy(b);
    // Turns record starts into range bounds. For ranges of 2 and 3 records, starts has 6 entries
    // and the result is starts[0], starts[2], starts[5]. The end of one range is the begin of the
    // next, and an empty range yields two equal offsets.
    std::vector<uint64_t> offsets{starts.front()};
    size_t k = 0;
    for (const auto& r : ranges) {
        k += r.size();
        offsets.push_back(starts[k]);
    }
    return offsets;
}

// Chunk files (three of two ranges each unless asked); records dealt
// round-robin so that the files interleave in position, unplaced records at
// each range's end.
std::vector<MultiChunkFileInfo> makeChunks(const TempDir& dir, const Records& r, const std::string& tag,
                                           size_t files = 3, size_t rangesPerFile = 2) {
    std::vector<MultiChunkFileInfo> chunks;
    for (size_t f = 0; f < files; ++f) {
        std::vector<std::vector<const bam1_t*>> ranges(rangesPerFile);
        // File f takes records f, f + files, and so on, and deals them in turn to its ranges. With
        // 3 files of 2 ranges, record 4 goes to file 1, range 4 / 3 % 2 = 1, and record 7 to file
        // 1, range 7 / 3 % 2 = 0.
        for (size_t i = f; i < r.all.size(); i += files) ranges[(i / files) % rangesPerFile].push_back(r.all[i]);
        // Each range sorted as the merge expects (the input's unplaced reads
        // are not in name order).
        for (auto& range : ranges) std::stable_sort(range.begin(), range.end(), BamCoordLess());
        const std::string p = dir.file(tag + std::to_string(f) + ".bam");
        chunks.emplace_back(p, writeChunkFile(p, r.handle->header(), ranges));
    }
    return chunks;
}

// For comparing record sets when the order among records at the same position may differ.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> v = lines(text);
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(BamChunkImpl, RangesHandOutEveryRecordOnce) {
    Records r;
    loadSample(r);
    TempDir dir;
    std::vector<std::vector<const bam1_t*>> ranges(3);
    // Cuts the input into three consecutive thirds. With 14604 records, index 4867 gives 14601 /
    // 14604 = 0 and index 4868 gives 14604 / 14604 = 1.
    for (size_t i = 0; i < r.all.size(); ++i) ranges[i * 3 / r.all.size()].push_back(r.all[i]);
    const std::vector<uint64_t> o = writeChunkFile(dir.file("c.bam"), r.handle->header(), ranges);
    ASSERT_EQ(o.size(), 4u);

    std::unique_ptr<BamChunkImpl> first(openChunkFile(dir.file("c.bam").c_str()));
    first->seekChunk(o[0], o[1]);
    std::unique_ptr<BamChunkImpl> second(first->openChunk(o[1], o[2]));
    std::unique_ptr<BamChunkImpl> third(first->openChunk(o[2], o[3]));
    EXPECT_EQ(second->header(), first->header());  // shared, not copied
    BamChunkImpl* handles[] = {first.get(), second.get(), third.get()};
    // Interleaved reads: each clone keeps its own position.
    std::vector<size_t> got(3, 0);
    bam1_t* b = bam1_init();
    bool more = true;
    while (more) {
        more = false;
        for (int k = 0; k < 3; ++k) {
            // A handle whose range is used up is still asked in later rounds and must keep
            // returning no record, not run on into the next range. The loop ends after a round in
            // which none of the three delivered.
            if (handles[k]->bam_read1(b) > 0) {
                // Stops the test before a handle that reads past its range would index beyond the
                // expected records.
                ASSERT_LT(got[size_t(k)], ranges[size_t(k)].size());
                EXPECT_STREQ(bam1_qname(b), bam1_qname(ranges[size_t(k)][got[size_t(k)]]));
                ++got[size_t(k)];
                more = true;
            }
        }
    }
    bam1_destroy(b);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[size_t(k)], ranges[size_t(k)].size());
    // The clones go before the first handle, whose header they share.
    third.reset();
    second.reset();
}

TEST(ChunkIndex, WriteAndReadBack) {
    TempDir dir;
    // A file with n offsets has n - 1 ranges. The middle entry has a single offset and therefore
    // no range, so it gets no line in the index and is absent after reading back.
    std::vector<MultiChunkFileInfo> chunks = {
        {dir.file("a.bam"), {100, 200, 300}}, {dir.file("skip.bam"), {7}}, {dir.file("b.bam"), {5, 9}}};
    ASSERT_TRUE(writeChunkIndex(chunks, dir.file("x.chunks.idx")));
    // Each line holds the path with the range number, then begin and end. Offset 200 appears
    // twice, as the end of range 0 and the begin of range 1.
    EXPECT_EQ(readFile(dir.file("x.chunks.idx")),
              dir.file("a.bam") + "[0] 100 200\n" + dir.file("a.bam") + "[1] 200 300\n" + dir.file("b.bam") +
                  "[0] 5 9\n");
    std::vector<MultiChunkFileInfo> back;
    ASSERT_TRUE(readChunkIndex(back, dir.file("x.chunks.idx").c_str()));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], chunks[0]);
    EXPECT_EQ(back[1], chunks[2]);
    // A path that cannot be written or read is answered with false, not with an exception. The
    // failed read also empties the vector, which still held two entries.
    EXPECT_FALSE(writeChunkIndex(chunks, dir.file("no/such/dir/x")));
    EXPECT_FALSE(readChunkIndex(back, dir.file("missing").c_str()));
    EXPECT_TRUE(back.empty());
}

TEST(ChunkIndex, WholeFileLine) {
    TempDir dir;
    writeFile(dir.file("i"), testdata("sample.bam") + "\n");
    std::vector<MultiChunkFileInfo> back;
    ASSERT_TRUE(readChunkIndex(back, dir.file("i").c_str()));
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].second.size(), 2u);
    // A line without offsets stands for the whole file. Its begin is not zero because the records
    // start after the header, and its end is the largest signed offset.
    EXPECT_GT(back[0].second[0], 0u);
    EXPECT_EQ(back[0].second[1], uint64_t(INT64_MAX));
}

TEST(ChunkIndex, MalformedLinesAreRefused) {
    TempDir dir;
    const char* bad[] = {
        "a[0] 100 200\na[1] 250 300\n",        // gap between ranges of one file
        "a[0] 100 200\na[1] 150 300\n",        // overlap
        "a[0] 300 200\n",                      // end before begin
        "a[0] -5 200\n",                       // negative
        "a[0] 10 x\n",                         // not a number
        "a[0] 10 99999999999999999999999\n",   // out of range
        "a[0] 10 20 30\n",                     // trailing text
    };
    for (const char* text : bad) {
        writeFile(dir.file("i"), text);
        // Filled beforehand so that the test sees old content being cleared on failure.
        std::vector<MultiChunkFileInfo> back = {{"stale", {1, 2}}};
        EXPECT_FALSE(readChunkIndex(back, dir.file("i").c_str())) << text;
        EXPECT_TRUE(back.empty()) << text;
    }
    // This line is well formed except for its path of 1100 characters, so it is the length that
    // gets it refused.
    writeFile(dir.file("i"), std::string(1100, 'p') + "[0] 1 2\n");
    std::vector<MultiChunkFileInfo> back;
    EXPECT_FALSE(readChunkIndex(back, dir.file("i").c_str()));
}

class ChunkMerge : public ::testing::TestWithParam<int> {};

TEST_P(ChunkMerge, MergesIntoOneSortedIndexedFile) {
    QV_NEED(haveSamtools(), "samtools");
    const int threads = GetParam();
    Records r;
    loadSample(r);
    TempDir dir;
    std::vector<MultiChunkFileInfo> chunks = makeChunks(dir, r, "c");
    const std::string out = dir.file("merged.bam");
    // The final argument asks for the chunk files to be removed after a successful merge. The
    // result is the number of records written.
    const int64_t n = merge_chunkfiles("", chunks, out, r.handle->header(), {}, "bam", threads, true);
    EXPECT_EQ(n, int64_t(r.all.size()));
    for (const auto& c : chunks) EXPECT_FALSE(fs::exists(c.first));

    EXPECT_EQ(system(("samtools quickcheck -v '" + out + "'").c_str()), 0);
    // The sample and the merged file may order records at one position differently, so the full
    // text is compared as a sorted set and the order is checked separately below.
    EXPECT_EQ(sortedLines(run("samtools view '" + out + "'")),
              sortedLines(run("samtools view '" + testdata("sample.bam") + "'")));
    // Coordinate order throughout, unplaced records last.
    std::unique_ptr<BAMHandle> in(openBamFile(out.c_str(), nullptr, 0));
    ASSERT_GE(in->readHeader(), 0);
    bam1_t* prev = bam1_init();
    bam1_t* cur = bam1_init();
    ASSERT_GT(in->bam_read1(prev), 0);
    while (in->bam_read1(cur) > 0) {
        // Asks that the current record is not less than the previous one, so equal neighbours
        // pass. Swapping the pointers afterwards reuses the two records without copying.
        ASSERT_FALSE(BamCoordLess()(cur, prev)) << bam1_qname(cur);
        std::swap(prev, cur);
    }
    EXPECT_EQ(prev->core.refID, -1);
    bam1_destroy(prev);
    bam1_destroy(cur);

    // The copy gets the samtools index, so the merge's own index beside the output stays in place
    // and answers the other half of each comparison.
    const std::string oracle = dir.file("oracle.bam");
    ASSERT_EQ(system(("cp '" + out + "' '" + oracle + "' && samtools index '" + oracle + "'").c_str()), 0);
    for (const char* region : {"chr1:16380-16390", "chr2:100-5000", "chr3", "chr1:19990-20000"})
        EXPECT_EQ(run("samtools view '" + out + "' '" + region + "'"), run("samtools view '" + oracle + "' '" + region + "'"))
            << region;
}

INSTANTIATE_TEST_SUITE_P(Threads, ChunkMerge, ::testing::Values(1, 3, 8));

TEST(ChunkMerge, SameBytesWithAnyThreadCountAndDebugKeepsChunks) {
    Records r;
    loadSample(r);
    TempDir dir;
    std::vector<MultiChunkFileInfo> chunks = makeChunks(dir, r, "c");
    // Passes false for removal, since the second merge needs the same chunk files.
    merge_chunkfiles("", chunks, dir.file("one.bam"), r.handle->header(), {}, "bam", 1, false);
    // While this variable is set, the merge keeps the chunk files although removal is requested,
    // and writes their ranges to a .chunks.idx file beside the output. It is unset again so that
    // later tests in the process are not affected.
    setenv("debug_multichunk", "1", 1);
    merge_chunkfiles("", chunks, dir.file("eight.bam"), r.handle->header(), {}, "bam", 8, true);
    unsetenv("debug_multichunk");
    EXPECT_EQ(readFile(dir.file("one.bam")), readFile(dir.file("eight.bam")));
    EXPECT_EQ(readFile(dir.file("one.bam.bai")), readFile(dir.file("eight.bam.bai")));
    for (const auto& c : chunks) EXPECT_TRUE(fs::exists(c.first));
    std::vector<MultiChunkFileInfo> back;
    ASSERT_TRUE(readChunkIndex(back, dir.file("eight.bam.chunks.idx").c_str()));
    EXPECT_EQ(back, chunks);
}

// Records as samtools prints them, tags as a set.
std::vector<std::string> recordLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) {
        std::vector<std::string> f;
        size_t at = 0;
        // Collects the fields that end in a tab. The last field has none after it, so the line
        // below the loop adds it: "a\tb" gives "a" here and "b" there.
        for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
        f.push_back(line.substr(at));
        // A SAM line has 11 fixed columns and its tags follow. Sorting from index 11 makes two
        // records equal when just the order of their tags differs.
        if (f.size() > 11) std::sort(f.begin() + 11, f.end());
        std::string joined;
        for (const std::string& x : f) joined += (joined.empty() ? "" : "\t") + x;
        out.push_back(joined);
    }
    return out;
}

// CRAM output: the records in coordinate order, a .crai equal to samtools
// index's, the same bytes for any thread count, with the reference loaded
// by windows or whole (forced, or because many ranges are merged).
TEST(ChunkMerge, WritesCramJudgedBySamtools) {
    QV_NEED(haveSamtools(), "samtools");
    Records r;
    loadSample(r);
    TempDir dir;
    const std::string ref = testdata("ref.fa");
    // Both variables point at names that do not exist, so samtools cannot find the reference by
    // itself and has to use the one given with -T.
    const std::string st = "REF_PATH='" + dir.file("no_ref_path") + "' REF_CACHE='" + dir.file("no_ref_cache") +
                           "' samtools";
    const std::string bam = testdata("sample.bam");
    // The records samtools prints give both the record set and the order
    // (contig and position), as cut -f 3,4 would.
    const auto order = [](const std::string& text) {
        std::string out;
        for (const std::string& line : lines(text)) {
            const size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1),
                         d = line.find('\t', c + 1);
            // Cuts out columns 3 and 4. In "r\t0\tchr1\t5\t60" the tabs are at 1, 3, 8 and 10, so
            // the 6 characters from index 4 are taken: "chr1\t5".
            out += line.substr(b + 1, d - b - 1) + "\n";
        }
        return out;
    };
    const std::string wantText = run(st + " view --no-PG '" + bam + "'");
    std::vector<std::string> want = recordLines(wantText);
    std::sort(want.begin(), want.end());
    const std::string wantOrder = order(wantText);
    const char* const regions[] = {"chr1:16380-16390", "chr2:100-5000", "chr3"};
    std::vector<std::string> wantCounts;
    for (const char* region : regions) wantCounts.push_back(run(st + " view -c '" + bam + "' '" + region + "'"));
    // Outputs samtools has judged: the same bytes again get its verdicts.
    std::vector<std::string> judged;
    struct Case {
        int threads;
        const char* preload;  // cram_ref_preload, null: unset
        size_t files, ranges;
    } cases[] = {{1, nullptr, 3, 2}, {3, nullptr, 3, 2}, {8, nullptr, 3, 2}, {1, "2", 3, 2},
                 {3, "1", 3, 2},     {8, nullptr, 4, 4}, {2, nullptr, 4, 4}, {3, "0", 4, 4}};
    std::string first;
    for (const Case& c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + " preload " + (c.preload ? c.preload : "unset") +
                     " ranges " + std::to_string(c.files * c.ranges));
        // The chunk files are made anew for each case because the merge below deletes them.
        std::vector<MultiChunkFileInfo> chunks = makeChunks(dir, r, "k", c.files, c.ranges);
        const std::string out = dir.file("merged.cram");
        if (c.preload) setenv("cram_ref_preload", c.preload, 1);
        // At 300 reads per slice the 14604 records need at least 49 slices, which gives the region
        // counts and the .crai comparison many entries to tell apart.
        const int64_t n = merge_chunkfiles(ref, chunks, out, r.handle->header(), {{"reads_per_slice", "300"}}, "cram",
                                           c.threads, true);
        unsetenv("cram_ref_preload");
        EXPECT_EQ(n, int64_t(r.all.size()));
        for (const auto& ch : chunks) EXPECT_FALSE(fs::exists(ch.first));
        const std::string bytes = readFile(out);
        // Many cases should give identical bytes, and samtools would judge those the same again.
        // Skipping them saves its slowest runs without losing a check.
        const bool seen = std::find(judged.begin(), judged.end(), bytes) != judged.end();
        if (!seen) {
            EXPECT_EQ(system((st + " quickcheck -v '" + out + "'").c_str()), 0);
            const std::string gotText = run(st + " view --no-PG -T '" + ref + "' '" + out + "'");
            std::vector<std::string> got = recordLines(gotText);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
            EXPECT_EQ(order(gotText), wantOrder);
            for (size_t i = 0; i < wantCounts.size(); ++i)
                EXPECT_EQ(run(st + " view -c -T '" + ref + "' '" + out + "' '" + regions[i] + "'"), wantCounts[i])
                    << regions[i];
            // HasFailure looks at the whole test so far, so after a failure no further output is
            // remembered and later ones are judged in full.
            if (!HasFailure()) judged.push_back(bytes);
        }
        const std::string copy = dir.file("copy.cram");
        ASSERT_EQ(system(("cp '" + out + "' '" + copy + "' && " + st + " index '" + copy + "'").c_str()), 0);
        // Compares the unpacked text, since two gzip files with the same content may differ in
        // their compressed bytes.
        EXPECT_EQ(run("zcat '" + out + ".crai'"), run("zcat '" + copy + ".crai'"));
        EXPECT_TRUE(fs::exists(out + ".bai"));
        // The cases with 3 files share one division into chunks and must match byte for byte,
        // whatever their thread count and preload setting. The 4 by 4 cases deal the records
        // differently and are left out of this comparison.
        if (c.files == 3) {
            if (first.empty())
                first = bytes;
            else
                EXPECT_EQ(bytes, first);
        }
    }
}

TEST(ChunkMerge, BadRequestsAreRefused) {
    Records r;
    loadSample(r);
    TempDir dir;
    std::vector<MultiChunkFileInfo> chunks = makeChunks(dir, r, "c");
    const bam_header_t* h = r.handle->header();
    EXPECT_THROW(merge_chunkfiles("", chunks, dir.file("o.bam"), h, {}, "bam", 0, false), InvalidArgument);
    EXPECT_THROW(merge_chunkfiles("", {}, dir.file("o.bam"), h, {}, "bam", 2, false), InvalidArgument);
    // A single offset delimits no range, so this request is as empty as the one before it.
    EXPECT_THROW(merge_chunkfiles("", {{chunks[0].first, {chunks[0].second[0]}}}, dir.file("o.bam"), h, {}, "bam", 2, false),
                 InvalidArgument);
    // CRAM without a reference, refused before a file already there is touched.
    writeFile(dir.file("o.cram"), "keep");
    EXPECT_THROW(merge_chunkfiles("", chunks, dir.file("o.cram"), h, {}, "cram", 2, false), InvalidArgument);
    EXPECT_EQ(readFile(dir.file("o.cram")), "keep");
    try {
        // A valid reference is passed, so the format is the one thing left to refuse.
        merge_chunkfiles(testdata("ref.fa"), chunks, dir.file("o.cram"), h, {}, "sam", 2, false);
        ADD_FAILURE() << "format sam accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Unsupported output format sam"), std::string::npos) << e.what();
    }
    EXPECT_EQ(readFile(dir.file("o.cram")), "keep");

    EXPECT_FALSE(fs::exists(dir.file("o.bam")));
    for (const auto& c : chunks) EXPECT_TRUE(fs::exists(c.first));

    // A chunk file with another contig list.
    QV_NEED(haveSamtools(), "samtools");
    const std::string sam = dir.file("other.sam");
    writeFile(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrX\tLN:1000\n@RG\tID:rg1\tSM:S\nr\t0\tchrX\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:rg1\n");
    ASSERT_EQ(system(("samtools view -b -o '" + dir.file("other.bam") + "' '" + sam + "'").c_str()), 0);
    std::unique_ptr<BAMHandle> o(openBamFile(dir.file("other.bam").c_str(), nullptr, 0));
    ASSERT_GE(o->readHeader(), 0);
    // The other file's range starts right after its header and is open-ended. Its offsets are
    // valid, so what gets it refused is its single contig chrX, which does not match the first
    // chunk file.
    std::vector<MultiChunkFileInfo> mixed = {chunks[0], {dir.file("other.bam"), {uint64_t(o->tell()), UINT64_MAX}}};
    try {
        merge_chunkfiles("", mixed, dir.file("o.bam"), h, {}, "bam", 2, false);
        ADD_FAILURE() << "mixed contig lists accepted";
    } catch (const InvalidArgument& e) {
        // The message must name the file that differs, not the first one or the output.
        EXPECT_NE(std::string(e.what()).find("other.bam"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir.file("o.bam")));
    for (const auto& c : chunks) EXPECT_TRUE(fs::exists(c.first));
}

// ------------------------------------------------------------ block pipeline

namespace {

// Yields numbered records; fails after `failAt` records when asked.
class CountingSource : public ReadStream {
public:
    CountingSource(int count, int failAt, bool programError) : count(count), failAt(failAt), programError(programError) {}
    using ReadStream::read;
    int read(bam1_t*& record, int& streamIndex) override {
        // Checked before the count, so failAt = 300 throws once r0 to r299 have been delivered.
        // The value -1 is not reached, as next starts at 0.
        if (next == failAt) {
            // One failure has the library's own type and the other a plain standard one. The
            // pipeline has to report both as RuntimeError.
            if (programError) throw RuntimeError("source broke");
            throw std::runtime_error("foreign failure");
        }
        if (next >= count) return 0;
        // Allocates when the caller brings no record and otherwise overwrites the one it was
        // given.
        if (!record) record = bam1_init();
        const std::string name = "r" + std::to_string(next);
        // A CIGAR entry keeps the length above the lowest four bits and the operation in them. 4
        // << 4 is 64, length 4 with operation 0, which is 4M and fits the four bases below.
        const uint32_t cigar = 4 << 4;
        bam1_fill(record, name.c_str(), int(name.size()), 0, 0, next, next + 4, 60, 1, &cigar, -1, -1, 0, 4, "ACGT",
                  nullptr, 0, nullptr);
        // Cycles through 0, 1, 2 so that a filter acting on the input index has a known third of
        // the records to drop.
        streamIndex = next % 3;
        ++next;
        return 1;
    }
    int count, failAt;
    bool programError;
    int next = 0;
};

// Records what it is given; fails its write after `failAt` records.
class CollectingWriter : public ReadWriter {
public:
    // openedPath is set here because nothing opens this writer, and the expected error text names
    // "collect".
    explicit CollectingWriter(int failAt = -1) : ReadWriter("collect", {}), failAt(failAt) { openedPath = path; }
    int write(const bam1_t* b) override {
        // Counts the records already accepted, so failAt = 250 takes 250 and refuses the next. The
        // text set here must reappear in the exception that run throws.
        if (int(names.size()) == failAt) {
            errorText_ = "disk on fire";
            return -1;
        }
        names.push_back(bam1_qname(b));
        return 0;
    }
    int doneBam() override {
        ++closes;
        return 0;
    }
    void enableAsync(thread_coop*) override {}
    std::vector<std::string> names;
    int failAt;
    int closes = 0;
};

// Drops records whose input index is 1.
class DropInputOne : public RawReadFilter {
public:
    DropInputOne() : RawReadFilter("drop1") {}
    // Returning null drops the record, and returning the argument passes it on unchanged.
    bam1_t* apply(bam1_t* record, int input) override { return input == 1 ? nullptr : record; }
    std::unique_ptr<RawReadFilter> clone() const override { return std::make_unique<DropInputOne>(); }
};

std::unique_ptr<thread_coop> makePool(int n) {
    std::unique_ptr<thread_coop> p(new thread_coop());
    for (int i = 0; i < n; ++i) p->startWorker([] {});
    return p;
}

}  // namespace

// The parameter is the number of pool workers. Zero is included, so a run must also finish when no
// worker is there to help.
class BlockStreamRun : public ::testing::TestWithParam<int> {};

TEST_P(BlockStreamRun, KeepsOrderThroughFiltersAndSmallBlocks) {
    auto pool = makePool(GetParam());
    CountingSource src(1000, -1, true);
    CollectingWriter w;
    DropInputOne drop;
    // The byte budget of 1 << 30 is far beyond what 1000 small records need, so it does not end a
    // block here.
    BlockStream bs(nullptr, &src, &w, {&drop}, 1 << 30, 3, pool.get(), 7);
    EXPECT_EQ(bs.run(), 0);
    // Counts records before filtering. Of the 1000 read, the 333 with index 1 are dropped and 667
    // reach the writer.
    EXPECT_EQ(bs.recordsRead, 1000);
    EXPECT_EQ(w.closes, 1);
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i)
        if (i % 3 != 1) expected.push_back("r" + std::to_string(i));
    EXPECT_EQ(w.names, expected);
}

TEST_P(BlockStreamRun, EmptySourceClosesTheWriter) {
    auto pool = makePool(GetParam());
    CountingSource src(0, -1, true);
    CollectingWriter w;
    BlockStream bs(nullptr, &src, &w, {}, 1 << 20, 2, pool.get(), 16);
    EXPECT_EQ(bs.run(), 0);
    // The writer is finished once even without records, so that an empty input still gives a
    // complete output.
    EXPECT_EQ(w.closes, 1);
    EXPECT_TRUE(w.names.empty());
}

TEST_P(BlockStreamRun, ByteBudgetEndsBlocks) {
    auto pool = makePool(GetParam());
    CountingSource src(500, -1, true);
    CollectingWriter w;
    // Each record is charged 56 + its data: a budget of 200 bytes makes
    // blocks of two or three records.
    BlockStream bs(nullptr, &src, &w, {}, 200, 2, pool.get());
    EXPECT_EQ(bs.run(), 0);
    EXPECT_EQ(w.names.size(), 500u);
    EXPECT_EQ(w.names.back(), "r499");
}

// Failures in the reader task or the writer end the run with an error.
TEST_P(BlockStreamRun, FailuresBecomeErrors) {
    struct Case {
        // In both fail fields -1 means that this side does not fail, so each case has one cause.
        int sourceFail;
        bool programError;
        int writerFail;
        const char* message;
    } cases[] = {{300, true, -1, "source broke"},
                 {300, false, -1, "foreign failure"},
                 {-1, true, 250, "Failed to write to collect: disk on fire"}};
    for (const Case& c : cases) {
        auto pool = makePool(GetParam());
        CountingSource src(1000, c.sourceFail, c.programError);
        CollectingWriter w(c.writerFail);
        BlockStream bs(nullptr, &src, &w, {}, 1 << 30, 2, pool.get(), 10);
        try {
            bs.run();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // After a failure doneBam must not be called, since that would finish an incomplete output
        // as if it were whole.
        EXPECT_EQ(w.closes, 0) << c.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Pools, BlockStreamRun, ::testing::Values(0, 1, 2, 8));

TEST(MultiChunkStream, MergesTheRangesOfOneFile) {
    Records r;
    loadSample(r);
    TempDir dir;
    // Three sorted ranges dealt round-robin from the input.
    std::vector<std::vector<const bam1_t*>> ranges(3);
    for (size_t i = 0; i < r.all.size(); ++i) ranges[i % 3].push_back(r.all[i]);
    for (auto& range : ranges) std::stable_sort(range.begin(), range.end(), BamCoordLess());
    const MultiChunkFileInfo info(dir.file("c.bam"), writeChunkFile(dir.file("c.bam"), r.handle->header(), ranges));
    // Zero passes a null pool, not a pool without workers, so it covers the stream reading with no
    // pool at all.
    for (int threads : {0, 2}) {
        auto pool = makePool(threads);
        MultiChunkStream<BamCoordLess> s(info, threads ? pool.get() : nullptr);
        ASSERT_NE(s.header(), nullptr);
        EXPECT_EQ(s.header()->n_ref, 3);
        bam1_t* prev = nullptr;
        bam1_t* cur = nullptr;
        size_t n = 0;
        int idx = -1;
        // The stream allocates when cur is null. The first swap brings the null from prev back
        // into cur, so a second record is made, and from then on the two alternate.
        while (s.read(cur, idx) > 0) {
            // All three ranges belong to one file, so the stream reports a single input index
            // instead of one for each range.
            EXPECT_EQ(idx, 0);
            if (prev) {
                ASSERT_FALSE(BamCoordLess()(cur, prev)) << bam1_qname(cur);
            }
            std::swap(prev, cur);
            ++n;
        }
        EXPECT_EQ(n, r.all.size()) << threads;
        // The records handed out belong to the caller, so both are freed here and not by close.
        bam1_destroy(prev);
        bam1_destroy(cur);
        s.close();
    }
}
