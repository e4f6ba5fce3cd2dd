// CRAM region reading through the alignment-file handle: region counts
// through the .crai and through a .bai converted from it equal samtools'
// counts on the same CRAM; the .crai we build equals samtools index's; chunk
// lookup, virtual offsets, rewinds and the read options.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "CramTestUtil.h"
#include "base/Exception.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/cram/CramCrai.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramHandle.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramReader.h"
#include "readdata/cram/CramRef.h"
#include "readdata/genome/FAHandle.h"

using namespace cramtest;
using testutil::TempDir;

namespace {

// Lines keep their newline, and a file that cannot be opened gives an empty vector, so callers
// assert non-emptiness before comparing. gzgets passes uncompressed text through unchanged, and a
// line of 4096 bytes or more would come back in pieces.
std::vector<std::string> gunzipLines(const std::string& path) {
    std::vector<std::string> lines;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return lines;
    char buf[4096];
    while (gzgets(f, buf, sizeof buf)) lines.emplace_back(buf);
    gzclose(f);
    return lines;
}

const std::string kSampleFa = std::string(QV_TESTDATA_DIR) + "/ref.fa";

// A CRAM samtools makes of the sample BAM with these format options, and its .crai.
std::string makeSampleCram(const TempDir& d, const std::string& options, const std::string& name) {
    std::string cram = d.file(name);
    // The && runs the indexing just after a successful conversion, so the one exit status below
    // covers both steps. A failure in either returns an empty path, which the tests assert
    // against.
    std::string cmd = samtools(d) + " view -T " + q(kSampleFa) + " -O cram," + options + " -o " + q(cram) + " " +
                      q(std::string(QV_TESTDATA_DIR) + "/sample.bam") + " && " + samtools(d) + " index " + q(cram);
    return system(cmd.c_str()) == 0 ? cram : "";
}

// Both forms must name the same bases, because the expected count comes from text and ours from
// the numbers. samtools counts from 1 with the end included, so "chr1:100-200" is begin 99, end
// 200: begin drops by one and end stays.
struct Region {
    const char* text;  // for samtools
    int tid;
    int64_t begin, end;  // 0-based, end exclusive
};

// Reads counted through a fetch state, as a walker reads them.
long countOurs(BAMHandle* h, const Region& r) {
    // Each count takes a fresh fetch state on the same handle, so one open handle can serve many
    // regions in a row. The state stands on its first read after fetch, hence the test of
    // current() before the first next().
    std::unique_ptr<BAMHandle::FetchState> fs = h->newFetchState();
    fs->fetch(r.tid, r.begin, r.end, -1);
    long n = 0;
    for (; fs->current(); fs->next()) ++n;
    return n;
}

// Empty output becomes -1, a value countOurs cannot return, so a samtools run that printed nothing
// shows as a mismatch and not as a region without reads.
long countSamtools(const TempDir& d, const std::string& cram, const std::string& fa, const char* region) {
    std::string out = testutil::runOutput(samtools(d) + " view -c -T " + q(fa) + " " + q(cram) + " " + q(region));
    return out.empty() ? -1 : atol(out.c_str());
}

// Regions of the sample (chr1 20000, chr2 15000, chr3 13502 bases, and
// unplaced reads): edges of contigs and of slices.
const std::vector<Region> kSampleRegions = {
    {"chr1", 0, 0, 20000},           {"chr1:1-1", 0, 0, 1},          {"chr1:14-14", 0, 13, 14},
    {"chr1:100-200", 0, 99, 200},    {"chr1:1158-1240", 0, 1157, 1240}, {"chr1:5000-9000", 0, 4999, 9000},
    {"chr1:19900-20000", 0, 19899, 20000}, {"chr2:1-15000", 1, 0, 15000}, {"chr2:3000-6000", 1, 2999, 6000},
    {"chr2:7777-7777", 1, 7776, 7777}, {"chr3:12000-13502", 2, 11999, 13502}, {"chr3", 2, 0, 13502},
};

// range.cram's contigs (CHROMOSOME_I..V), over its slices of two references.
const std::vector<Region> kRangeRegions = {
    {"CHROMOSOME_I", 0, 0, 1009800},        {"CHROMOSOME_I:900-1000", 0, 899, 1000},
    {"CHROMOSOME_I:2500-2600", 0, 2499, 2600}, {"CHROMOSOME_II:1-1200", 1, 0, 1200},
    {"CHROMOSOME_II:2976-3000", 1, 2975, 3000}, {"CHROMOSOME_III", 2, 0, 5000},
    {"CHROMOSOME_IV:1400-1500", 3, 1399, 1500}, {"CHROMOSOME_V", 4, 0, 5000},
};

// samtools' counts of each region and of the unplaced reads (last).
std::vector<long> samtoolsCounts(const TempDir& d, const std::string& cram, const std::string& fa,
                                 const std::vector<Region>& regions) {
    // The result has one entry more than regions: entry i belongs to regions[i], and the last is
    // the "*" count. checkRegions relies on both positions.
    std::vector<long> n;
    for (const Region& r : regions) n.push_back(countSamtools(d, cram, fa, r.text));
    n.push_back(countSamtools(d, cram, fa, "*"));
    return n;
}

// Needs expected in the layout samtoolsCounts gives. The index it reads is whichever one lies
// beside the CRAM at the time, so the caller picks .crai or .bai by what it leaves on disk. A
// failed ASSERT here leaves just this helper; the calling test goes on.
void checkRegions(const std::string& cram, const std::string& fa, const std::vector<Region>& regions,
                  const std::vector<long>& expected, const std::string& label) {
    FAHandle ref(fa.c_str());
    // The last argument 1 demands an index at open; with 0 the file opens without one, as the
    // header-only and whole-file reads below do.
    std::unique_ptr<BAMHandle> h = openBamFile(cram.c_str(), &ref, 1);
    ASSERT_EQ(h->readHeader(), 0);
    for (size_t i = 0; i < regions.size(); ++i) {
        SCOPED_TRACE(label + " " + regions[i].text);
        EXPECT_EQ(countOurs(h.get(), regions[i]), expected[i]);
    }
    // In reverse order, regions revisit containers read before.
    for (size_t i = regions.size(); i-- > 0;) {
        SCOPED_TRACE(label + " again " + regions[i].text);
        EXPECT_EQ(countOurs(h.get(), regions[i]), expected[i]);
    }
    // Reference -1 asks for the unplaced reads, for which the begin and end given are zero. It
    // runs on the handle that has just served the regions, so it also checks that seeking there
    // works after them.
    std::unique_ptr<BAMHandle::FetchState> fs = h->newFetchState();
    fs->fetch(-1, 0, 0, 0);
    long n = 0;
    for (; fs->current(); fs->next()) ++n;
    EXPECT_EQ(n, expected.back()) << label << " unplaced";
    // The handle goes first, since it reads its bases through the provider tied to ref; that
    // provider is dropped while ref itself still exists.
    h->close();
    eraseRefHandle(&ref);
}

// The layouts cover versions 2.1, 3.0 and 3.1, containers of one and of several slices, and slices
// that mix references. Each changes how index entries map to containers and slices, while the
// reads expected in a region stay those samtools counts.
const char* const kLayouts[] = {
    "version=3.0,seqs_per_slice=37,slices_per_container=3",
    "version=3.1,seqs_per_slice=100",
    "version=2.1,seqs_per_slice=50,slices_per_container=2",
    "version=3.0,multi_seq_per_slice=1,seqs_per_slice=300",
    "version=3.0,multi_seq_per_slice=1,seqs_per_slice=310,slices_per_container=4",
    "version=3.0",
};

TEST(CramRange, RegionCountsEqualSamtoolsThroughCraiAndBai) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    const std::string& fa = kSampleFa;
    for (const char* layout : kLayouts) {
        SCOPED_TRACE(layout);
        std::string cram = makeSampleCram(d, layout, "r.cram");
        ASSERT_FALSE(cram.empty());
        // Counted while the .crai exists and kept for both passes, because samtools needs that
        // index for region queries and it is deleted further down.
        const std::vector<long> expected = samtoolsCounts(d, cram, fa, kSampleRegions);
        checkRegions(cram, fa, kSampleRegions, expected, "crai");
        // The same regions through a .bai made from the .crai, the .crai gone.
        std::unique_ptr<BAMHandle> h = openBamFile(cram.c_str(), nullptr, 0);
        ASSERT_EQ(h->readHeader(), 0);
        // The reference count comes from the CRAM's own header, which is why the file is opened
        // and its header read first.
        convertCraiToBai((cram + ".crai").c_str(), (cram + ".bai").c_str(), h->header()->n_ref);
        h->close();
        // With the .crai gone, the second pass can succeed just through the converted .bai.
        ASSERT_EQ(unlink((cram + ".crai").c_str()), 0);
        checkRegions(cram, fa, kSampleRegions, expected, "bai");
        // The next layout writes to the same r.cram path, where a leftover .bai would describe the
        // previous file's offsets.
        unlink((cram + ".bai").c_str());
    }
}

TEST(CramRange, HtslibRangeCramWithItsIndex) {
    QV_NEED(haveCorpus(), "htslib-test corpus");
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    // Two lines of its .crai share container 729 and landmark 704: one slice
    // of two references, one chunk.
    std::vector<cram_index_node> idx;
    // The function takes the CRAM's path and adds the .crai suffix itself.
    ASSERT_EQ(cram_index_read_crai(&idx, (kCorpus + "range.cram").c_str()), 0);
    std::vector<cram_chunk> chunks;
    ASSERT_EQ(cram_index_chunks(idx, 1, 0, 5000, &chunks), 2);
    // A virtual offset holds the container's file offset above the low 16 bits and the slice
    // number in them. Container 729, slice 0 is 729 * 65536 = 47775744; the end is exclusive, so
    // one slice ends at that value plus 1.
    EXPECT_EQ(chunks[0].begin, (729ull << 16));
    EXPECT_EQ(chunks[0].end, (729ull << 16) + 1);
    EXPECT_EQ(chunks[1].begin, (4893ull << 16));
    const std::string cram = kCorpus + "range.cram", fa = kCorpus + "ce.fa";
    checkRegions(cram, fa, kRangeRegions, samtoolsCounts(d, cram, fa, kRangeRegions), "range.cram");
}

TEST(CramRange, IndexBuildEqualsSamtoolsIndex) {
    QV_NEED(haveCorpus(), "htslib-test corpus");
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    // The cases vary what an index line must describe: many slices in a container, several
    // references in one slice, unmapped reads, and slices that embed their reference.
    struct Case {
        const char* sam;
        const char* fa;
        const char* options;
    } cases[] = {
        {"ce#1000.sam", "ce.fa", "version=3.0,seqs_per_slice=37,slices_per_container=3"},
        {"ce#1000.sam", "ce.fa", "version=3.0,multi_seq_per_slice=1,seqs_per_slice=300"},
        {"ce#1000.sam", "ce.fa", "version=2.1"},
        {"ce#unmap2.sam", "ce.fa", "version=3.1"},
        {"ce#5b.sam", "ce.fa", "version=3.0,embed_ref=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sam) + " " + c.options);
        std::string cram = makeCram(d, c.sam, c.fa, c.options, "b.cram");
        ASSERT_FALSE(cram.empty());
        // samtools' lines must be read before the unlink, since buildIndex writes its result to
        // the same path. Removing the file also ensures that the last comparison cannot read
        // samtools' index again.
        std::vector<std::string> theirs = gunzipLines(cram + ".crai");
        ASSERT_FALSE(theirs.empty());
        ASSERT_EQ(unlink((cram + ".crai").c_str()), 0);
        FAHandle ref((kCorpus + c.fa).c_str());
        CRAMImpl h(cram.c_str());
        h.open("r");
        h.setReference(&ref);
        ASSERT_EQ(h.readHeader(), 0);
        EXPECT_EQ(h.buildIndex(), 1);
        h.close();
        // The decompressed lines are compared, because two gzip files of equal text may differ in
        // their bytes. The handle is closed before the file is read back.
        EXPECT_EQ(gunzipLines(cram + ".crai"), theirs);
        eraseRefHandle(&ref);
    }
}

TEST(CramRange, FailedIndexBuildLeavesNoIndex) {
    QV_NEED(haveCorpus(), "htslib-test corpus");
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    std::string cram = makeCram(d, "ce#1000.sam", "ce.fa", "version=3.0", "t.cram");
    ASSERT_FALSE(cram.empty());
    // samtools' index is removed so that the final stat can tell whether buildIndex left a file.
    ASSERT_EQ(unlink((cram + ".crai").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(cram.c_str(), &st), 0);
    // Cut inside the second data container: refused at open, for the
    // missing end-of-file container.
    ASSERT_EQ(truncate(cram.c_str(), st.st_size - 2000), 0);
    {
        CRAMImpl h(cram.c_str());
        EXPECT_THROW(h.open("r"), RuntimeError);
    }
    // With an end-of-file container after the cut, the open passes and the
    // broken container fails the index build.
    FILE* f = fopen(cram.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    // The container goes after the cut bytes, so the tail looks complete at open while the data
    // container before it still lacks its end. This moves the failure from open to buildIndex.
    ASSERT_EQ(fwrite(kCramEofContainer, 1, sizeof kCramEofContainer, f), sizeof kCramEofContainer);
    ASSERT_EQ(fclose(f), 0);
    CRAMImpl h(cram.c_str());
    h.open("r");
    ASSERT_EQ(h.readHeader(), 0);
    EXPECT_THROW(h.buildIndex(), RuntimeError);
    // A non-zero stat means the path does not exist: the failed build must not leave a partial
    // .crai that a later open would pick up.
    EXPECT_NE(stat((cram + ".crai").c_str(), &st), 0);
}

TEST(CramRange, QueryPicksTheEntryCoveringOrBefore) {
    // An index slot is the reference id plus one, so slot 0 is for reference -1 and slot 1 for
    // reference 0. The slices of a reference are the children of its slot.
    std::vector<cram_index_node> idx(2);
    idx[0].ref_id = -1;
    idx[1].ref_id = 0;
    cram_index_node a, b;
    a.ref_id = b.ref_id = 0;
    a.start = 100, a.end = 200, a.container_offset = 10;
    b.start = 300, b.end = 400, b.container_offset = 20;
    idx[1].children = {a, b};
    // Positions inside an entry pick that entry. 201 and 250 lie in the gap between 200 and 300
    // and pick the earlier entry, 500 lies past both and picks the last, and 1 lies before both
    // and picks the first.
    struct {
        int64_t pos;
        int64_t container;
    } cases[] = {{250, 10}, {150, 10}, {500, 20}, {1, 10}, {350, 20}, {200, 10}, {201, 10}};
    for (const auto& c : cases) {
        const cram_index_node* e = cram_index_query(idx, 0, c.pos);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->container_offset, c.container) << c.pos;
    }
    // Reference 1 would be slot 2 of a two-slot index, and -2 would be slot -1. Both are out of
    // range and must give null, not a read outside the vector.
    EXPECT_EQ(cram_index_query(idx, 1, 10), nullptr);
    EXPECT_EQ(cram_index_query(idx, -2, 10), nullptr);
    // No unplaced slice: no chunk for reference -1.
    std::vector<cram_chunk> chunks;
    EXPECT_EQ(cram_index_chunks(idx, -1, 0, 0, &chunks), 0);
}

TEST(CramRange, VirtualTellAndRewind) {
    QV_NEED(haveCorpus(), "htslib-test corpus");
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    std::string cram = makeCram(d, "ce#1000.sam", "ce.fa", "version=3.0,seqs_per_slice=100,slices_per_container=3",
                                "v.cram");
    ASSERT_FALSE(cram.empty());
    FAHandle ref((kCorpus + "ce.fa").c_str());
    cram_file_ptr fd = cram_open(cram.c_str(), "rb");
    ASSERT_TRUE(fd);
    fd->ref_table.handle = getRefHandle(&ref);
    bam1_t* b = bam1_init();
    ASSERT_EQ(cram_file_get_bam(fd.get(), b), 0);
    // The position is that of the slice the last returned record came from, so one record is read
    // before asking. The low 16 bits are zero because that record lies in slice 0 of its
    // container.
    const int64_t first = cram_file_virtual_tell(fd.get());
    EXPECT_EQ(first & 0xffff, 0);
    // Half-way through the second slice: still slice 1.
    for (int i = 0; i < 149; ++i) ASSERT_EQ(cram_file_get_bam(fd.get(), b), 0);
    // With the first record, 150 have been read. Slice 0 holds records 1 to 100, so record 150 is
    // the 50th of slice 1.
    EXPECT_EQ(cram_file_virtual_tell(fd.get()), first + 1);
    // Copied into a string because b is refilled by the reads that follow.
    std::string name = bam1_qname(b);
    // The current slice again: a rewind, no reread.
    const int64_t rewinds = fd->counters[CRAM_CNT_REWINDS];
    // Seeking to the slice now being read starts it over, so 50 reads land on record 150 again,
    // whose name was kept above. The counter shows that the slice was rewound.
    ASSERT_EQ(cram_file_seek_virtual(fd.get(), uint64_t(first + 1)), 0);
    EXPECT_EQ(fd->counters[CRAM_CNT_REWINDS], rewinds + 1);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(cram_file_get_bam(fd.get(), b), 0);
    EXPECT_EQ(name, bam1_qname(b));
    // A slice number past the container's slices reads its last slice.
    testing::internal::CaptureStderr();
    // The container has slices 0 to 2, so slice 5 is brought down to 2 with a message, and the
    // seek still returns 0.
    ASSERT_EQ(cram_file_seek_virtual(fd.get(), uint64_t(first + 5)), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("beyond the number of slices 3. Seek to slice 2"),
              std::string::npos);
    ASSERT_EQ(cram_file_get_bam(fd.get(), b), 0);
    EXPECT_EQ(cram_file_virtual_tell(fd.get()), first + 2);
    bam1_destroy(b);
    // Closing takes over the file object, so fd must not be used afterwards. It comes before the
    // reference provider is erased, as fd holds a pointer to that provider.
    cram_close(std::move(fd));
    eraseRefHandle(&ref);
}

TEST(CramRange, ReadOptions) {
    QV_NEED(haveCorpus(), "htslib-test corpus");
    CRAMImpl h((kCorpus + "range.cram").c_str());
    h.open("r");
    // The cases run in order on one open handle, so accepted options stay in force and the checks
    // after the loop see their combined result. A std::map walks its keys in sorted order, which
    // fits "alpha, zeta" in the expected message although zeta is written first.
    struct {
        std::map<std::string, std::string> options;
        const char* message;  // null: accepted
    } cases[] = {
        {{{"decode_md", "0"}, {"ignore_md5", ""}, {"verbose", "0"}, {"ignore_crc32", "1"}}, nullptr},
        {{{"bam_compression", "3"}}, nullptr},
        {{{"zeta", "1"}, {"decode_md", "0"}, {"alpha", "2"}}, "Error: cram_read_options: Unknown option keys: alpha, zeta\n"},
        {{{"reads_per_slice", "5"}}, "Error: cram_read_options: Unknown option keys: reads_per_slice\n"},
        {{{"decode_md", "yes"}}, "Error: cram_read_options: Invalid decode_md value yes\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        if (!c.message) {
            EXPECT_EQ(h.setOptions(c.options), 1);
            // The capture has to be ended on this path too, since googletest allows one stderr
            // capture at a time and the next case starts another.
            testing::internal::GetCapturedStderr();
            continue;
        }
        try {
            h.setOptions(c.options);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        std::string err = testing::internal::GetCapturedStderr();
        // An unknown key prints the list of supported options to stderr, while a bad value for a
        // known key must not. Comparing the two booleans checks both directions in one line.
        const bool unknown = std::string(c.message).find("Unknown") != std::string::npos;
        EXPECT_EQ(unknown, err.find("supported cram read options") != std::string::npos) << err;
    }
    // The rejected "yes" came after decode_md was set to 0, so this also shows that an invalid
    // value leaves the earlier setting alone.
    EXPECT_EQ(h.file()->decode_md, 0);
    EXPECT_EQ(h.file()->ignore_md5, 1);
    EXPECT_EQ(h.file()->ignore_crc32, 1);
}

TEST(CramRange, MissingIndexAndReference) {
    QV_NEED(haveCorpus(), "htslib-test corpus");
    TempDir d;
    std::string cram = d.file("noindex.cram");
    // Just the CRAM is copied, not the .crai beside it, which gives a file that is readable but
    // has no index.
    ASSERT_EQ(system(("cp " + q(kCorpus + "range.cram") + " " + q(cram)).c_str()), 0);
    FAHandle ref((kCorpus + "ce.fa").c_str());
    try {
        openBamFile(cram.c_str(), &ref, 1);
        ADD_FAILURE() << "opened without an index";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to load index file " + cram + ".crai\n");
    }
    try {
        // The copy still has no index here, yet the error expected is about the reference, so the
        // reference must be checked before the index is loaded.
        openBamFile(cram.c_str(), nullptr, 1);
        ADD_FAILURE() << "opened without a reference";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: cram input needs reference");
    }
    eraseRefHandle(&ref);
}

}  // namespace

namespace {

// Every record of a region read with the library's range option (no handle):
// the reader seeks through the index and stops after the range.
TEST(CramRange, RangeOptionSeeksThroughTheIndex) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    const std::string& fa = kSampleFa;
    std::string cram = makeSampleCram(d, "seqs_per_slice=200", "o.cram");
    ASSERT_FALSE(cram.empty());
    std::vector<cram_index_node> idx;
    ASSERT_EQ(cram_index_read_crai(&idx, cram.c_str()), 0);
    FAHandle ref(fa.c_str());
    cram_file_ptr fd = cram_open(cram.c_str(), "rb");
    ASSERT_TRUE(fd);
    fd->ref_table.handle = getRefHandle(&ref);
    // The index is handed over by address, so idx has to live as long as fd uses it; it is
    // declared first and outlasts the close.
    cram_file_set_index(fd.get(), &idx);
    cram_opt_arg range;
    // The three values are the reference id, then the first and last base counted from 1 with both
    // included. 1, 5001, 6000 is therefore samtools' chr2:5001-6000.
    range.range[0] = 1;
    range.range[1] = 5001;
    range.range[2] = 6000;
    ASSERT_EQ(cram_option_apply(fd.get(), CRAM_OPT_RANGE, range), 0);
    bam1_t* b = bam1_init();
    long inRange = 0;
    while (cram_file_get_bam(fd.get(), b) == 0) {
        ASSERT_EQ(b->core.refID, 1);
        ASSERT_GE(b->cached_end, 5001);
        // Reads that end before the range must be dropped by the reader, but some starting after
        // it may still come through, so the test filters those itself. pos counts from 0: 5999 is
        // base 6000 and counts, 6000 is base 6001 and does not.
        if (b->core.pos < 6000) ++inRange;
    }
    // The loop above ends on any non-zero return, whether the data ran out or reading failed; the
    // error flags tell the two apart.
    EXPECT_EQ(fd->error_flags, 0);
    EXPECT_EQ(inRange, countSamtools(d, cram, fa, "chr2:5001-6000"));
    // Skipped containers before the range were never decoded.
    EXPECT_LT(fd->counters[CRAM_CNT_SLICES], 10);
    bam1_destroy(b);
    cram_close(std::move(fd));
    eraseRefHandle(&ref);
}

// Damaged copies read by region through the handle: an error naming the
// file or fewer reads, never a crash or a hang.
TEST(CramRange, DamagedFilesFailCleanly) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    const std::string& fa = kSampleFa;
    std::string good = makeSampleCram(d, "seqs_per_slice=500", "g.cram");
    ASSERT_FALSE(good.empty());
    std::string bytes;
    {
        FILE* f = fopen(good.c_str(), "rb");
        ASSERT_TRUE(f);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        fclose(f);
    }
    FAHandle ref(fa.c_str());
    // The positions run from the first bytes to the last few, so the damage falls in different
    // structures. Each must be below the file's size, because the flip writes copy[at] in place.
    const size_t offsets[] = {30, 200, 1000, 5000, 20000, 60000, 120000, bytes.size() / 2, bytes.size() - 100,
                              bytes.size() - 20};
    int failures = 0;
    for (size_t at : offsets) {
        for (int mode = 0; mode < 2; ++mode) {
            SCOPED_TRACE("offset " + std::to_string(at) + (mode ? " cut" : " flipped"));
            std::string copy = mode ? bytes.substr(0, at) : bytes;
            // XOR with a non-zero value is sure to change the byte, for example 0x00 to 0x5a, so
            // no case runs on an undamaged copy by chance.
            if (!mode) copy[at] ^= 0x5a;
            std::string bad = d.file("bad.cram");
            FILE* f = fopen(bad.c_str(), "wb");
            fwrite(copy.data(), 1, copy.size(), f);
            fclose(f);
            // The intact index goes with each damaged copy, so that opening gets past the index
            // and the reads meet the damage in the CRAM itself.
            ASSERT_EQ(system(("cp " + q(good + ".crai") + " " + q(bad + ".crai")).c_str()), 0);
            testing::internal::CaptureStderr();
            try {
                std::unique_ptr<BAMHandle> h = openBamFile(bad.c_str(), &ref, 1);
                if (h->readHeader() == 0) {
                    // The counts are dropped on purpose: a damaged file may give fewer reads, and
                    // the test asks just that the walk ends or throws.
                    for (const Region& r : kSampleRegions) countOurs(h.get(), r);
                    bam1_t* b = nullptr;
                    // A second handle without an index reads the file from front to back, which
                    // reaches containers that the region queries may skip.
                    std::unique_ptr<BAMHandle> whole = openBamFile(bad.c_str(), &ref, 0);
                    while (whole->bam_read1(b) > 0) {
                    }
                    bam1_destroy(b);
                }
            } catch (const Exception& e) {
                ++failures;
                EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
            }
            testing::internal::GetCapturedStderr();
        }
    }
    // Without this the test would pass even if no damage were ever reported, because a case that
    // throws nothing is accepted.
    EXPECT_GT(failures, 0);
    eraseRefHandle(&ref);
}

}  // namespace

namespace {

// A .crai beside a CRAM path that need not exist: six fields a line.
std::string writeCrai(const TempDir& d, const std::string& name, const std::string& lines) {
    // The file written is name.crai but the path returned is the CRAM's, which is what CramIndex
    // takes.
    d.write(name + ".crai", lines);
    return d.file(name);
}

// Collects what compare prints in memory. buf and len are valid only once the stream is flushed or
// closed, so fclose comes before the copy, and buf is then the caller's to free.
std::string compareText(const CramIndex& a, const CramIndex& b, int* result) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    *result = a.compare(b, out);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
}

TEST(CramIndexCompare, EntriesUpToOneOffsetShift) {
    TempDir d;
    const std::string base =
        "0\t1\t100\t500\t200\t1000\n0\t101\t100\t500\t1200\t900\n0\t201\t50\t2600\t200\t700\n"
        "1\t5\t20\t3400\t200\t300\n-1\t0\t1\t3800\t200\t100\n";
    CramIndex a(writeCrai(d, "a.cram", base).c_str(), nullptr, "0");
    // A plain-text .crai loads like a gzipped one.
    ASSERT_NE(a.crai(), nullptr);
    // Three slots stand for references -1, 0 and 1, in that order: the line for -1 is last in the
    // text but lands in slot 0, and the three lines of reference 0 are the children of slot 1.
    ASSERT_EQ(a.crai()->size(), 3u);
    EXPECT_EQ((*a.crai())[1].children.size(), 3u);
    EXPECT_EQ((*a.crai())[0].children.size(), 1u);
    // A shift shared by all containers, here 40 bytes, counts as equal, but one container off by 1
    // alone does not. Entries are named index[slot][child], so index[1][2] is the third slice of
    // reference 0. The fifth field prints as 0 where the text holds 200, so the output is not a
    // copy of the .crai line. Differing sizes are reported as sizes.
    struct Case {
        const char* what;
        std::string crai;
        int expect;
        const char* printed;
    } cases[] = {
        {"same entries", base, 1, ""},
        {"every container moved by 40 bytes",
         "0\t1\t100\t540\t200\t1000\n0\t101\t100\t540\t1200\t900\n0\t201\t50\t2640\t200\t700\n"
         "1\t5\t20\t3440\t200\t300\n-1\t0\t1\t3840\t200\t100\n",
         1, ""},
        {"one span differs",
         "0\t1\t100\t500\t200\t1000\n0\t101\t100\t500\t1200\t900\n0\t201\t51\t2600\t200\t700\n"
         "1\t5\t20\t3400\t200\t300\n-1\t0\t1\t3800\t200\t100\n",
         0, "< index[1][2] 0\t201\t50\t2600\t0\t700\n> index[1][2] 0\t201\t51\t2600\t0\t700\n"},
        {"one container moved alone",
         "0\t1\t100\t500\t200\t1000\n0\t101\t100\t500\t1200\t900\n0\t201\t50\t2600\t200\t700\n"
         "1\t5\t20\t3401\t200\t300\n-1\t0\t1\t3800\t200\t100\n",
         0, "< index[2][0] 1\t5\t20\t3400\t0\t300\n> index[2][0] 1\t5\t20\t3401\t0\t300\n"},
        {"a slice fewer on a reference",
         "0\t1\t100\t500\t200\t1000\n0\t101\t100\t500\t1200\t900\n"
         "1\t5\t20\t3400\t200\t300\n-1\t0\t1\t3800\t200\t100\n",
         0, "< index[1] slice size 3\n> index[1] slice size 2\n"},
        {"a reference more", base + "2\t1\t10\t3900\t200\t50\n", 0, "< index size 3\n> index size 4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir e;
        CramIndex b(writeCrai(e, "b.cram", c.crai).c_str(), nullptr, "0");
        // Starts at a value that is neither 0 nor 1, so a result left unset would fail the check.
        int result = -1;
        EXPECT_EQ(compareText(a, b, &result), c.printed);
        EXPECT_EQ(result, c.expect);
    }
    // A .bai against a .crai.
    TempDir e;
    const std::string crai = writeCrai(e, "c.cram", base);
    // The count 2 covers references 0 and 1, the highest ids in base. The .crai is then removed so
    // that CramIndex has just the .bai to load.
    convertCraiToBai((crai + ".crai").c_str(), (crai + ".bai").c_str(), 2);
    ASSERT_EQ(unlink((crai + ".crai").c_str()), 0);
    CramIndex c(crai.c_str(), nullptr, "0");
    ASSERT_NE(c.bai(), nullptr);
    int result = -1;
    EXPECT_EQ(compareText(a, c, &result), "different in index format\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(compareText(c, c, &result), "");
    EXPECT_EQ(result, 1);
}

// Length in bytes of the ITF8 (max 5) or LTF8 (max 9) number at p.
size_t varLength(unsigned char b, size_t max) {
    size_t n = 1;
    while (n < max && (b & (0x80 >> (n - 1)))) ++n;
    return n;
}

TEST(CramIndexBuild, RecordCounterCheckedWhenAsked) {
    QV_NEED(haveCorpus(), "htslib-test corpus");
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    // Version 2.1 containers carry no CRC, so one counter can be changed alone.
    std::string cram = makeCram(d, "ce#1000.sam", "ce.fa", "version=2.1,seqs_per_slice=37,slices_per_container=1",
                                "r.cram");
    ASSERT_FALSE(cram.empty());
    std::vector<std::string> lines = gunzipLines(cram + ".crai");
    ASSERT_GE(lines.size(), 3u);
    long long second = 0;
    // Skips three fields and reads the fourth, the container's file offset; starred conversions
    // are not counted, so success is 1. With one slice per container, the second line belongs to
    // the second container.
    ASSERT_EQ(sscanf(lines[1].c_str(), "%*d %*d %*d %lld", &second), 1);
    std::string bytes = testutil::readFile(cram);
    // Steps over the container's fixed 4-byte length, then over four ITF8 numbers: reference id,
    // start, span and record count. The record counter comes next, and the assert on 37, the size
    // of the first container, confirms the position.
    size_t at = size_t(second) + 4;
    for (int i = 0; i < 4; ++i) at += varLength((unsigned char)bytes[at], 5);
    ASSERT_EQ((unsigned char)bytes[at], 37) << "the second container counts on from 37 records";

    // Returns buildIndex's own result, -1 if it threw and -2 if the header could not be read. An
    // empty argument removes the variable instead of leaving it set but empty. The old .crai is
    // deleted first, so a file found afterwards comes from the last build.
    auto build = [&](const char* check) {
        setenv("cram_check_record_counter", check, 1);
        if (!*check) unsetenv("cram_check_record_counter");
        unlink((cram + ".crai").c_str());
        CRAMImpl h(cram.c_str());
        h.open("r");
        if (h.readHeader() != 0) return -2;
        try {
            return h.buildIndex();
        } catch (const RuntimeError&) {
            return -1;
        }
    };
    EXPECT_EQ(build("1"), 1) << "a sound file passes the check";
    // 36 and 37 both fit in one ITF8 byte, so the change moves no other byte and the offsets in
    // the file stay right.
    bytes[at] = 36;
    testutil::writeFile(cram, bytes);
    EXPECT_EQ(build(""), 1) << "unchecked, the counter is not read";
    testing::internal::CaptureStderr();
    EXPECT_EQ(build("1"), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("record counter 36, but 37 records come before it"), std::string::npos) << err;
    struct stat st;
    EXPECT_NE(stat((cram + ".crai").c_str(), &st), 0) << "no index left behind";
    unsetenv("cram_check_record_counter");
}

}  // namespace

namespace {

// samtools marks every container multi-reference with multi_seq_per_slice=1.
// A range read learns a one-slice container's reference from its records, so
// a second scan over the same containers classifies them from the cache
// without reading their headers; the records read stay samtools'.
TEST(CramRange, MultiRefContainersLearnedForLaterScans) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    std::string cram = makeSampleCram(d, "version=3.0,multi_seq_per_slice=1,seqs_per_slice=300", "m.cram");
    ASSERT_FALSE(cram.empty());
    const std::vector<SliceFacts> crai = readCrai(cram + ".crai");
    // Looks for the first container that has any chr2 entry, which is where both scans start. Zero
    // would be no valid data container offset, as the file begins with its header.
    int64_t first = -1;
    for (const SliceFacts& f : crai)
        if (f.ref_id == 1 && first < 0) first = f.container_offset;
    ASSERT_GT(first, 0);
    // Containers a cached scan still reads: those overlapping chr2:5001-6000
    // and the first one, which holds chr1 and chr2 reads.
    std::map<int64_t, int> wanted;
    // A container is wanted if a chr2 slice in it overlaps bases 5001 to 6000; start + span - 1 is
    // the last base, so start 4900 with span 150 ends at 5049 and counts. The map is used as a
    // set, so a container with several matching lines counts once.
    for (const SliceFacts& f : crai)
        if ((f.ref_id == 1 && f.start <= 6000 && f.start + f.span - 1 >= 5001) ||
            (f.container_offset == first && f.ref_id != 1))
            wanted[f.container_offset] = 1;
    FAHandle ref(kSampleFa.c_str());
    cram_file_ptr fd = cram_open(cram.c_str(), "rb");
    ASSERT_TRUE(fd);
    fd->ref_table.handle = getRefHandle(&ref);
    // Here begin counts from 0 and end is exclusive, so 5000 and 6000 are the same bases that
    // samtools is asked for as 5001-6000.
    cram_file_set_range(fd.get(), 1, 5000, 6000);
    bam1_t* b = bam1_init();
    auto scan = [&](long* reads) {
        // The counter runs on over the life of fd, so a scan's own share is the difference between
        // its end and its start.
        const int64_t before = fd->counters[CRAM_CNT_CONTAINERS];
        *reads = 0;
        EXPECT_EQ(cram_file_seek_virtual(fd.get(), uint64_t(first) << 16), 0);
        // Stopping at the first read past the range relies on the reads being in coordinate order.
        while (cram_file_get_bam(fd.get(), b) == 0 && b->core.pos < 6000) {
            EXPECT_EQ(b->core.refID, 1);
            EXPECT_GE(b->cached_end, 5001);
            ++*reads;
        }
        return fd->counters[CRAM_CNT_CONTAINERS] - before;
    };
    const long expected = countSamtools(d, cram, kSampleFa, "chr2:5001-6000");
    long reads = 0;
    // The order matters, and so does using one fd for both: the first scan fills the cache that
    // the second one reads, and a new file object would start without it.
    const int64_t firstScan = scan(&reads);
    EXPECT_EQ(reads, expected);
    const int64_t secondScan = scan(&reads);
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(secondScan, (int64_t)wanted.size());
    EXPECT_LT(secondScan, firstScan);
    EXPECT_EQ(fd->error_flags, 0);
    bam1_destroy(b);
    cram_close(std::move(fd));
    eraseRefHandle(&ref);
}

// Closing a file read from start to end prints one statistics line when
// cram_dumpstat is set, with the container and slice counts of the file.
TEST(CramRange, DumpstatLineAtClose) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    std::string cram = makeSampleCram(d, "version=3.0,seqs_per_slice=200,slices_per_container=3", "s.cram");
    ASSERT_FALSE(cram.empty());
    // An independent walk of the container structure gives the expected counts, so the printed
    // line is not checked against the reader's own counters.
    const Walk w = walkCram(cram);
    ASSERT_TRUE(w.ok) << w.why;
    FAHandle ref(kSampleFa.c_str());
    cram_file_ptr fd = cram_open(cram.c_str(), "rb");
    ASSERT_TRUE(fd);
    fd->ref_table.handle = getRefHandle(&ref);
    bam1_t* b = bam1_init();
    long reads = 0;
    while (cram_file_get_bam(fd.get(), b) == 0) ++reads;
    bam1_destroy(b);
    EXPECT_EQ(reads, w.records);
    // Set after the reads and just before closing, which shows that the variable is looked up at
    // close time; it is removed again so later tests print nothing extra.
    setenv("cram_dumpstat", "1", 1);
    testing::internal::CaptureStderr();
    cram_close(std::move(fd));
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("cram_dumpstat");
    // The header's, the data and the end-of-file containers are all read.
    const std::string line = "cram stat: total " + std::to_string(w.containers + 2) + "/" +
                             std::to_string(w.slices.size()) + "/0 containers/slices/rewind_slices " +
                             std::to_string(reads) + "/0/0 reads/skipped/dropped " + cram + "\n";
    // Compares the whole captured text, so a second line or any other message on stderr during the
    // close also fails the test.
    EXPECT_EQ(err, line);
    eraseRefHandle(&ref);
}

}  // namespace
