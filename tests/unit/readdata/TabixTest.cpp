// Tabix index: format choice, geometry, binning, chunks, the linear index,
// compaction on save, file layouts and load failures.
#include <gtest/gtest.h>

#include <cstring>

#include "../../support/AddressLimit.h"
#include "base/Exception.h"
#include "readdata/index/IndexIO.h"
#include "VcfTestUtil.h"

using namespace vcftest;
using namespace indexio;

namespace {

// Exercises the index on two paths. One builds it in memory: start() sets the first file offset,
// add() takes a record's range and the offset just past it, and done() comes last, before
// addContigIndex() and save(). The other gives load() files made byte by byte with tbiBytes() and
// writeBgzf(), so that damaged contents can be tried. The data files may be empty, because what is
// read and written is the .tbi or .csi beside them.
typedef std::vector<IndexChunk> Chunks;

// Text that does not parse falls back as a whole to TBI with shift 14 and depth 5, keeping no
// readable part of it. Parts left off the end take their defaults, so "2:12" is CSI with shift 12
// and depth 5.
TEST(TabixTest, FormatFromEnvironmentText) {
    struct Case {
        const char* env;
        bool csi;
        int shift, depth;
    } cases[] = {
        {nullptr, false, 14, 5}, {"1", false, 14, 5},     {"2", true, 14, 5},       {"2:12:6", true, 12, 6},
        {"2:-1:5", false, 14, 5}, {"2:14:0", false, 14, 5}, {"junk", false, 14, 5},
        {"2:12x:6", false, 14, 5}, {"2:12:6:1", false, 14, 5}, {"2x", false, 14, 5}, {"2:12", true, 12, 5},
    };
    for (const Case& c : cases) {
        bool understood = false;
        Tabix::Header h = Tabix::parseIndexType(c.env, &understood);
        EXPECT_EQ(!c.env || c.csi || !strcmp(c.env, "1"), understood) << (c.env ? c.env : "unset");
        EXPECT_EQ(c.csi ? Tabix::kMagicCSI : Tabix::kMagicTBI, h.magic) << (c.env ? c.env : "unset");
        EXPECT_EQ(c.shift, h.min_shift);
        EXPECT_EQ(c.depth, h.depth);
    }
}

// A tree of shift 14 and depth 5 covers 2^(14 + 3*5) = 536870912 bases. Contig b with 600000000
// does not fit, so one level is added, which gives 2^32, and the header turns to CSI, because TBI
// has no field for another geometry.
TEST(TabixTest, LongContigsChangeGeometry) {
    Tabix t{GenomeIndex::Param()};
    t.header = Tabix::Header();
    std::vector<Contig> list(2);
    list[0].name = "a", list[0].length = 1000;
    list[1].name = "b", list[1].length = 600000000;
    t.setContigs(list);
    EXPECT_EQ(Tabix::kMagicCSI, t.header.magic);
    EXPECT_EQ(6, t.header.depth);

    Tabix u{GenomeIndex::Param()};
    u.header = Tabix::Header();
    list[1].length = 0xFFFFFFFFu;  // unknown length: ignored
    u.setContigs(list);
    EXPECT_EQ(Tabix::kMagicTBI, u.header.magic);

    Tabix v{GenomeIndex::Param()};
    list[1].length = 0xF0000000u;
    try {
        v.setContigs(list);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(nullptr, strstr(e.what(), "Contig b too long"));
    }
}

// The first bin of a level is (8^level - 1) / 7, so level 5 starts at 4681 and level 4 at 585. The
// range 0-16384 fills one window exactly and stays in 4681; one more base reaches into the next
// window and moves the range up to 585.
TEST(TabixTest, BinsAndRange) {
    Tabix::Index ix("c", 14, 5);
    struct Case {
        uint32_t s, e, bin;
    } cases[] = {
        {0, 1, 4681}, {0, 16384, 4681}, {0, 16385, 585}, {16384, 32768, 4682}, {0, 536870912, 0},
        {5, 5, 4681},  // zero length: its start position
    };
    // binOf() gets a half-open range, so the caller widens a zero-length one to a single base: 5-5
    // is asked as 5-6.
    for (const Case& c : cases) EXPECT_EQ(c.bin, ix.binOf(c.s, c.e == c.s ? c.s + 1 : c.e)) << c.s << "-" << c.e;
    ix.start(0);
    try {
        ix.add(0, 536870913, 10);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(nullptr, strstr(e.what(), "Locus 536870913 out of range"));
    }
}

// A chunk runs from the offset of the previous add() to its own, so records must be added in file
// order. In a, three records of one bin join into 100-400. In b, the record 30-20000 crosses a
// window border and goes to bin 585, which keeps the two chunks of bin 4681 apart.
TEST(TabixTest, ChunksAndLinearIndex) {
    Tabix::Index a("c", 14, 5);
    a.start(100);
    a.add(10, 20, 200);
    a.add(30, 40, 300);
    a.add(50, 60, 400);
    ASSERT_EQ(1u, a.bins.size());
    EXPECT_EQ((Chunks{{100, 400}}), a.bins[4681].chunks);

    Tabix::Index b("c", 14, 5);
    b.start(100);
    b.add(10, 20, 200);
    b.add(30, 20000, 300);
    b.add(50, 60, 400);
    EXPECT_EQ((Chunks{{100, 200}, {300, 400}}), b.bins[4681].chunks);
    EXPECT_EQ((Chunks{{200, 300}}), b.bins[585].chunks);

    Tabix::Index c("c", 14, 5);
    c.start(0);
    c.add(100000, 100001, 50);
    c.add(200000, 200001, 90);
    // linear[0] stands for window linearStart, here 100000 >> 14 = 6. The second record lies in
    // window 12, and the empty windows 7 to 11 take its start offset 50 as well, which makes seven
    // entries.
    EXPECT_EQ(6, c.linearStart);
    EXPECT_EQ((std::vector<int64_t>{0, 50, 50, 50, 50, 50, 50}), c.linear);
    // A query past the first window starts at the linear offset: the chunk of
    // a big bin that ends before it is not returned.
    Tabix::Index d("c", 14, 5);
    d.start(0);
    d.add(0, 100000, 40);  // bin 585
    d.add(70000, 70001, 80);  // window 4
    d.add(200000, 200001, 120);
    Chunks out;
    ASSERT_TRUE(d.query(200000, 200001, out));
    EXPECT_EQ((Chunks{{80, 120}}), out);
    out.clear();
    ASSERT_TRUE(d.query(50000, 50001, out));
    EXPECT_EQ((Chunks{{0, 40}}), out);
}

// A TBI file with one contig "c" whose linear index holds the given values.
std::string tbiBytes(const std::vector<int64_t>& ioff, uint32_t magic = Tabix::kMagicTBI, bool dupName = false) {
    MallocIOHandle o;
    writeValue<uint32_t>(&o, magic);
    int32_t nref = dupName ? 2 : 1;
    writeValue<int32_t>(&o, nref);
    for (int32_t v : std::initializer_list<int32_t>{2, 1, 2, 2, '#', 0}) writeValue<int32_t>(&o, v);
    writeValue<int32_t>(&o, 2 * nref);
    for (int i = 0; i < nref; ++i) o.write("c", 2);
    for (int i = 0; i < nref; ++i) {
        writeValue<int32_t>(&o, 2);  // bins
        writeValue<uint32_t>(&o, 4681);
        writeValue<int32_t>(&o, 1);
        writeValue<int64_t>(&o, 5);
        writeValue<int64_t>(&o, 100);
        writeValue<uint32_t>(&o, 37450);  // pseudo-bin: no data bin, holds the counts
        writeValue<int32_t>(&o, 2);
        for (int64_t v : {1, 2, 3, 4}) writeValue<int64_t>(&o, v);
        writeValue<int32_t>(&o, static_cast<int32_t>(ioff.size()));
        for (int64_t v : ioff) writeValue<int64_t>(&o, v);
    }
    return std::string(reinterpret_cast<const char*>(o.bytes()), o.length());
}

// The result of close() counts too, because buffered data and the end of the BGZF stream may be
// written only there, and an error at that point would otherwise pass as success.
bool writeBgzf(const std::string& path, const std::string& bytes) {
    std::unique_ptr<IOHandle> h(new BGZFHandle(openIOHandle(path.c_str(), "w"), -1));
    return h->write(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && h->close() == 0;
}

// The leading run of equal offsets folds into its last window: 5, 5, 5, 9, 12 keeps 5, 9, 12 and
// starts at window 2. A run that fills the whole list keeps one entry, so 7, 7 starts at 1, and an
// empty list stays empty with start 0.
TEST(TabixTest, LoadsLinearIndexFolded) {
    TempDir d;
    std::string data = d.write("x.vcf.gz", "");
    struct Case {
        std::vector<int64_t> ioff;
        int32_t start;
        std::vector<int64_t> linear;
    } cases[] = {
        {{5, 5, 5, 9, 12}, 2, {5, 9, 12}},
        {{7, 7}, 1, {7}},
        {{3}, 0, {3}},
        {{}, 0, {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(writeBgzf(data + ".tbi", tbiBytes(c.ioff)));
        Tabix t{GenomeIndex::Param()};
        ASSERT_TRUE(t.load(data.c_str()));
        auto* ix = static_cast<Tabix::Index*>(t.getContigIndex("c"));
        ASSERT_NE(nullptr, ix);
        EXPECT_EQ(c.start, ix->linearStart);
        EXPECT_EQ(c.linear, ix->linear);
        EXPECT_EQ(1u, ix->bins.size());
        EXPECT_EQ(3u, ix->count);  // the pseudo-bin's mapped-record count
        // begin and end come from the data bin's chunk 5-100, not from the offsets 1 and 2 in the
        // pseudo-bin.
        EXPECT_EQ(5, ix->begin);
        EXPECT_EQ(100, ix->end);
    }
}

TEST(TabixTest, LoadFailures) {
    TempDir d;
    std::string data = d.write("x.vcf.gz", "");
    // Cut to 20 bytes, the file ends inside the column settings, so the header is short. Without
    // its last 20 bytes it lacks the linear index (4 + 8) and the fourth pseudo-bin value (8), so
    // the header still reads and the contig data fails.
    std::string good = tbiBytes({5});
    struct Case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {tbiBytes({5}, Tabix::kMagicCSI), "Failed to load header from tabix file"},
        {tbiBytes({5}, 0x12345678), "Failed to load header from tabix file"},
        {good.substr(0, 20), "Failed to load header from tabix file"},
        {good.substr(0, good.size() - 20), "Failed to load indices from tabix file"},
        {tbiBytes({5}, Tabix::kMagicTBI, true), "Failed to load indices from tabix file"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(writeBgzf(data + ".tbi", c.bytes));
        Tabix t{GenomeIndex::Param()};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(t.load(data.c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
        EXPECT_TRUE(t.contigs().empty());
    }
    // A .tbi holding a CSI header.
    Tabix csi{GenomeIndex::Param()};
    csi.header.magic = Tabix::kMagicCSI;
    auto* ci = csi.newContigIndex("c");
    ci->start(0);
    ci->add(1, 2, 10);
    ci->done();
    csi.addContigIndex(ci);
    ASSERT_TRUE(csi.save(data.c_str()));
    ASSERT_EQ(0, rename((data + ".csi").c_str(), (data + ".tbi").c_str()));
    Tabix t{GenomeIndex::Param()};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load(data.c_str()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("is not a tabix file"));
    unlink((data + ".tbi").c_str());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load(data.c_str()));
    // Both names it looked for are named.
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "Failed to open tabix file " + data + ".tbi or " + data + ".csi: No such file"));
}

// A header claiming a name block of a gigabyte, followed by a few bytes: the
// load fails on the short read, without taking the gigabyte first.
TEST(TabixTest, HugeNameBlockFailsOnTheShortRead) {
    TempDir d;
    std::string data = d.write("x.vcf.gz", "");
    auto header = [](uint32_t magic) {
        MallocIOHandle o;
        writeValue<uint32_t>(&o, magic);
        if (magic == Tabix::kMagicTBI) {
            writeValue<int32_t>(&o, 1);
            for (int32_t v : std::initializer_list<int32_t>{2, 1, 2, 2, '#', 0}) writeValue<int32_t>(&o, v);
            writeValue<int32_t>(&o, 1 << 30);  // l_nm
        } else {
            writeValue<int32_t>(&o, 14);
            writeValue<int32_t>(&o, 5);
            // In a CSI header the columns and the name length sit inside the auxiliary block:
            // seven 32-bit fields make the 28 bytes. Here l_aux carries the false size, while l_nm
            // says 2.
            writeValue<int32_t>(&o, (1 << 30) + 28);  // l_aux
            for (int32_t v : std::initializer_list<int32_t>{2, 1, 2, 2, '#', 0}) writeValue<int32_t>(&o, v);
            writeValue<int32_t>(&o, 2);  // l_nm
        }
        o.write("c\0c\0c\0", 6);
        return std::string(reinterpret_cast<const char*>(o.bytes()), o.length());
    };
    struct Case {
        uint32_t magic;
        const char* ext;
    } cases[] = {{Tabix::kMagicTBI, ".tbi"}, {Tabix::kMagicCSI, ".csi"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        unlink((data + ".tbi").c_str());
        unlink((data + ".csi").c_str());
        ASSERT_TRUE(writeBgzf(data + c.ext, header(c.magic)));
        // Runs in a child process, so the 512 MiB limit ends with it. Taking the claimed gigabyte
        // could not succeed under that limit. Exit code 0 means that load() returned false.
        EXPECT_EXIT(
            {
                testutil::limitAddressSpace(size_t(512) << 20);
                Tabix t{GenomeIndex::Param()};
                _exit(t.load(data.c_str()) ? 1 : 0);
            },
            testing::ExitedWithCode(0), "Failed to load header from tabix file .*x.vcf.gz" + std::string(c.ext));
    }
}

// Starting from a default header, the file name picks the columns: .bed.gz and .gff have their
// own, the other names here take the VCF ones. Compaction follows the name too, since it reads the
// offsets as BGZF virtual offsets, which a plain file does not have.
TEST(TabixTest, SaveCompactsAndPicksPreset) {
    TempDir d;
    struct Case {
        const char* name;
        int32_t format, seq, beg, end;
    } cases[] = {
        {"x.vcf.gz", 2, 1, 2, 2}, {"x.bed.gz", 0x10000, 1, 2, 3}, {"x.gff", 0, 1, 4, 5},
        {"x", 2, 1, 2, 2},        {"x.txt.gz", 2, 1, 2, 2},
    };
    for (const Case& c : cases) {
        std::string data = d.write(c.name, "");
        Tabix t{GenomeIndex::Param()};
        t.header = Tabix::Header();
        auto* ci = static_cast<Tabix::Index*>(t.newContigIndex("c"));
        ci->start(0);
        // Small chunks in two deepest bins: under BGZF compaction they move up.
        ci->add(10, 20, 0x10000);
        ci->add(16400, 16500, 0x20000);
        ci->done();
        t.addContigIndex(ci);
        ASSERT_TRUE(t.save(data.c_str()));
        EXPECT_EQ(c.format, t.header.format) << c.name;
        EXPECT_EQ(c.seq, t.header.col_seq);
        EXPECT_EQ(c.beg, t.header.col_beg);
        EXPECT_EQ(c.end, t.header.col_end);
        bool gz = strstr(c.name, ".gz") != nullptr;
        if (gz) {
            // 4681 and 4682 span less than 65536 compressed bytes: they end in
            // the root, with the chunks joined.
            ASSERT_EQ(1u, ci->bins.size()) << c.name;
            EXPECT_EQ(0u, ci->bins.begin()->first);
            EXPECT_EQ((Chunks{{0, 0x20000}}), ci->bins.begin()->second.chunks);
        } else {
            EXPECT_EQ(2u, ci->bins.size()) << c.name;
        }
        Tabix back{GenomeIndex::Param()};
        ASSERT_TRUE(back.load(data.c_str()));
        Chunks out;
        ASSERT_TRUE(back.getContigIndex("c")->query(16450, 16451, out));
        EXPECT_EQ(0x20000, out.back().end);
        // The metadata pseudo-bin carries the record count back, and is no
        // bin a query returns.
        EXPECT_EQ(2u, back.getContigIndex("c")->count) << c.name;
        out.clear();
        ASSERT_TRUE(back.getContigIndex("c")->query(0, 1u << 29, out));
        for (const IndexChunk& k : out) EXPECT_LE(k.end, 0x20000) << c.name;
    }
    // noOptimize keeps the bins.
    std::string data = d.write("y.vcf.gz", "");
    GenomeIndex::Param p;
    p.noOptimize = true;
    Tabix t(p);
    t.header = Tabix::Header();
    auto* ci = static_cast<Tabix::Index*>(t.newContigIndex("c"));
    ci->start(0);
    ci->add(10, 20, 0x10000);
    ci->add(16400, 16500, 0x20000);
    ci->done();
    t.addContigIndex(ci);
    ASSERT_TRUE(t.save(data.c_str()));
    EXPECT_EQ(2u, ci->bins.size());
}

TEST(TabixTest, MergeShardIndexes) {
    // The index of a shard appended at offset 1000 of a plain file.
    Tabix::Index main("c", 14, 5), shard("c", 14, 5);
    main.start(0);
    main.add(10, 20, 500);
    main.add(30, 40, 1000);
    shard.start(0);
    shard.add(50, 60, 100);
    shard.add(40000, 40010, 300);
    // Shard offsets are shifted by main.end, 1000: chunk 0-100 becomes 1000-1100 and 100-300
    // becomes 1100-1300. Position 40000 is in window 2, so the empty window 1 of the linear index
    // is filled with the same 1100.
    main.add(shard, BlockMap());
    EXPECT_EQ(4u, main.count);
    EXPECT_EQ(1300, main.end);
    // The merge leaves chunks that touch as two, unlike add() for single records.
    EXPECT_EQ((Chunks{{0, 1000}, {1000, 1100}}), main.bins[4681].chunks);
    EXPECT_EQ((Chunks{{1100, 1300}}), main.bins[4683].chunks);
    EXPECT_EQ((std::vector<int64_t>{0, 1100, 1100}), main.linear);
    // Takes one record off the front: the count drops to 3, and the first chunk and the first
    // linear offset move from 0 to 500, where that record ends.
    main.skip(1, 500);
    EXPECT_EQ(3u, main.count);
    EXPECT_EQ((Chunks{{500, 1000}, {1000, 1100}}), main.bins[4681].chunks);
    EXPECT_EQ(500, main.linear[0]);
}

}  // namespace
