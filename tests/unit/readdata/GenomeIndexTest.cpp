// Index choice, chunk merging, offset translation and the linear (.idx)
// index: building, queries, merging shards, saving and loading.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "readdata/index/GenomeIndex.h"
#include "readdata/index/IndexIO.h"
#include "readdata/index/LinearIndex.h"
#include "readdata/index/Tabix.h"
#include "../../support/TestUtil.h"

namespace {

using testutil::TempDir;

typedef std::vector<IndexChunk> Chunks;

TEST(GenomeIndexTest, IndexChoice) {
    TempDir d;
    GenomeIndex::Param p;
    // Reports which class createGenomeIndex chose; anything that is not a Tabix counts as linear.
    // The index files hold only "x", so the choice rests on which files exist and on the path, not
    // on their contents.
    auto kind = [&](const std::string& path) {
        std::unique_ptr<GenomeIndex> g(createGenomeIndex(path.c_str(), p));
        return dynamic_cast<Tabix*>(g.get()) ? std::string("tabix") : std::string("linear");
    };
    d.write("x.vcf.gz.idx", "x");
    d.write("x.vcf.gz.tbi", "x");
    // With both kinds present, the .idx file wins over the .tbi.
    EXPECT_EQ("linear", kind(d.path() + "/x.vcf.gz"));
    d.write("y.vcf.gz.csi", "x");
    EXPECT_EQ("tabix", kind(d.path() + "/y.vcf.gz"));
    // From here on no index file exists, so the data path decides. Only a path that ends in
    // lower-case .gz gives tabix: .GZ, a .gz in the middle and a .gz directory all give linear.
    EXPECT_EQ("tabix", kind(d.path() + "/z.vcf.gz"));
    EXPECT_EQ("linear", kind(d.path() + "/z.vcf"));
    EXPECT_EQ("linear", kind(d.path() + "/z.gz.vcf"));
    EXPECT_EQ("linear", kind(d.path() + "/z.GZ"));
    EXPECT_EQ("linear", kind(d.path() + "/d.gz/z"));
    // Takes the path of the data file, not of an index, and removes the .idx and the .tbi in one
    // call.
    removeIndexFiles((d.path() + "/x.vcf.gz").c_str());
    EXPECT_NE(0, access((d.path() + "/x.vcf.gz.idx").c_str(), F_OK));
    EXPECT_NE(0, access((d.path() + "/x.vcf.gz.tbi").c_str(), F_OK));
}

TEST(GenomeIndexTest, MergeChunks) {
    // Chunks that touch are joined, while a gap of one keeps them apart. With shift 16, ends are
    // compared by their upper bits: 0x10005 and 0x10010 both become 1, so the chunks join, and
    // with shift 0 they stay separate. Empty chunks are dropped, and a chunk inside another must
    // not shorten it.
    struct Case {
        Chunks in;
        int shift;
        Chunks out;
    } cases[] = {
        {{{0, 10}, {10, 20}}, 0, {{0, 20}}},
        {{{0, 10}, {11, 20}}, 0, {{0, 10}, {11, 20}}},
        {{{11, 20}, {0, 10}, {5, 12}}, 0, {{0, 20}}},
        {{{0x10000, 0x10005}, {0x10010, 0x20000}}, 16, {{0x10000, 0x20000}}},
        {{{0x10000, 0x10005}, {0x10010, 0x20000}}, 0, {{0x10000, 0x10005}, {0x10010, 0x20000}}},
        {{{5, 5}, {7, 9}}, 0, {{7, 9}}},
        {{{5, 5}}, 0, {}},
        {{{0, 100}, {10, 20}}, 0, {{0, 100}}},
    };
    for (Case& c : cases) {
        // Works in place, which is why the loop takes each case by non-const reference and
        // compares c.in afterwards.
        mergeChunks(c.in, c.shift);
        EXPECT_EQ(c.out, c.in);
    }
}

TEST(GenomeIndexTest, OffsetTranslation) {
    BlockMap empty;
    // With no block map the translation is a plain shift: offset 0 becomes 1200 and offset 500
    // becomes 1700.
    OffsetTranslator plain(empty, 1200, 0, 500);
    EXPECT_EQ(1200, plain(0));
    EXPECT_EQ(1700, plain(500));
    // Each pair maps the start of a block to its new place, and an offset keeps its distance from
    // that start: 150 is 50 past 100 and becomes 5050. Offset 300 already belongs to the second
    // block.
    BlockMap m{{100, 5000}, {300, 9000}};
    OffsetTranslator tr(m, 0, 100, 500);
    EXPECT_EQ(5050, tr(150));
    EXPECT_EQ(9000, tr(300));
    EXPECT_EQ(9120, tr(420));
    // Asked after 420, so the translator must be able to go back to an earlier block.
    EXPECT_EQ(5010, tr(110));
}

TEST(GenomeIndexTest, RegistrationAppendsUnknownContigs) {
    GenomeIndex::Param p;
    Tabix t(p);
    std::vector<Contig> list(1);
    list[0].name = "chr1";
    list[0].length = 1000;
    t.setContigs(list);
    // The order is start with the offset where the first record begins, then add for each record
    // with its end offset, then done, and only then addContigIndex. The test does not delete ci
    // after handing it over.
    auto* ci = t.newContigIndex("chrZ");
    ci->start(0);
    ci->add(0, 10, 50);
    ci->done();
    t.addContigIndex(ci);
    ASSERT_EQ(2u, t.contigs().size());
    EXPECT_STREQ("chrZ", t.contigs()[1].name);
    // chrZ was not in the list, so it is appended after chr1 with length 0, as nothing gives its
    // length.
    EXPECT_EQ(0u, t.contigs()[1].length);
    EXPECT_EQ(1u, t.recordCount);
    EXPECT_EQ(ci, t.getContigIndex("chrZ"));
    // A contig that is listed but has no index gives null, the same as callers must expect for a
    // contig without records.
    EXPECT_EQ(nullptr, t.getContigIndex("chr1"));
}

// ------------------------------------------------------------- linear, type 1

TEST(LinearIndexTest, TypeFromEnvironmentText) {
    struct Case {
        const char* env;
        int type;
    } cases[] = {{nullptr, 1}, {"0", 1}, {"3", 1}, {"junk", 1}, {"2", 2}, {"2:14:5", 2}, {"1", 1},
                 {"2x", 1}, {" 2", 1}, {"1:14", 1}};
    for (const Case& c : cases) {
        // Starts as false, so the parser must set it to true itself, also for an unset variable.
        // The returned type alone cannot tell "1" from junk, because both give 1.
        bool understood = false;
        EXPECT_EQ(c.type, LinearIndex::parseIndexType(c.env, &understood)) << (c.env ? c.env : "unset");
        // Only the forms the variable has are understood; the rest are warned about.
        const bool form = !c.env || !strcmp(c.env, "1") || (c.env[0] == '2' && (c.env[1] == 0 || c.env[1] == ':'));
        EXPECT_EQ(form, understood) << (c.env ? c.env : "unset");
    }
}

TEST(LinearIndexTest, WindowsQueryAndRecord) {
    LinearChrIndex ci("chr1", 8000);
    ci.start(0);
    // Position 20000 falls in window 20000 / 8000 = 2 and 40000 in window 5. Blocks are kept from
    // the first used window on: windows 2 to 5 start at 0, 20, 20 and 20, and the last value, 30,
    // is the end of the data. Windows without records repeat the offset reached so far.
    ci.add(20000, 20001, 10);
    ci.add(20000, 20005, 20);
    ci.add(40000, 40001, 30);
    ci.done();
    EXPECT_EQ(2, ci.firstBin);
    EXPECT_EQ((std::vector<int64_t>{0, 20, 20, 20, 30}), ci.blocks);
    // The widest record, 20000 to 20005. Queries step back by this much so that a record starting
    // in an earlier window is not missed.
    EXPECT_EQ(5, ci.longest);
    Chunks out;
    // The start goes back to 29995, still window 3, whose offset is 20. The chunk then runs to the
    // end of the data at 30, not just to the end of that window.
    EXPECT_TRUE(ci.query(30000, 30001, out));
    EXPECT_EQ((Chunks{{20, 30}}), out);
    out.clear();
    EXPECT_FALSE(ci.query(100000, 100001, out));

    MallocIOHandle buf;
    ASSERT_TRUE(ci.write(&buf));
    // Reads directly from the memory of buf, so buf must outlive it.
    MemoryIOHandle in(buf.bytes(), buf.length());
    std::string name;
    int32_t width, nBlocks, longest, reserved, count;
    ASSERT_TRUE(indexio::readString(&in, name));
    // The fields must be read in the order they were written, including those not checked, because
    // each read moves the handle forward.
    indexio::readValue(&in, width);
    indexio::readValue(&in, nBlocks);
    indexio::readValue(&in, longest);
    indexio::readValue(&in, reserved);
    indexio::readValue(&in, count);
    // The file form starts at window 0, so the two windows before firstBin are written as well.
    // That makes 6 windows and 7 positions, the last one being the end offset.
    EXPECT_EQ(6, nBlocks);
    std::vector<int64_t> pos(7);
    for (auto& v : pos) indexio::readValue(&in, v);
    EXPECT_EQ((std::vector<int64_t>{0, 0, 0, 20, 20, 20, 30}), pos);

    // Here the step back changes the window: 30000 alone is in window 3 too, but without longest
    // the search could start no earlier than 24000.
    LinearChrIndex q("x", 8000);
    q.blocks = {0, 100, 200, 300, 400, 500};
    q.longest = 5000;
    out.clear();
    ASSERT_TRUE(q.query(30000, 30001, out));
    EXPECT_EQ((Chunks{{300, 500}}), out);  // window 25000 / 8000 = 3
}

TEST(LinearIndexTest, MergeShardsTranslatesOffsets) {
    LinearChrIndex main("c", 8000), shard("c", 8000);
    main.start(0);
    main.add(100, 101, 10);
    // The shard counts its offsets from its own start, as if it were a separate file.
    shard.start(0);
    shard.add(17000, 17001, 7);
    shard.add(30000, 30001, 15);
    shard.done();
    // main has reached offset 10 and the block map is empty, so the shard's 7 and 15 become 17 and
    // 25. Its first record is in window 2, and the empty window 1 is filled with 10. main must not
    // be finished before this call.
    main.add(shard, BlockMap());
    main.done();
    EXPECT_EQ(3u, main.count);
    EXPECT_EQ(25, main.end);
    EXPECT_EQ((std::vector<int64_t>{0, 10, 10, 17, 25}), main.blocks);
}

TEST(LinearIndexTest, SparseWindowsCompactBeforeSaving) {
    // 100 records of 50 bytes, one per window: factor 5000 * 100 / (100 * 50).
    LinearChrIndex ci("c", 8000);
    ci.start(0);
    for (uint32_t i = 0; i < 100; ++i) ci.add(i * 8000 + 10, i * 8000 + 11, (i + 1) * 50);
    ci.done();
    ci.optimize(100.0);
    // The factor is 100, so the width becomes 8000 * 100 and all 100 windows fall into one,
    // leaving a single start and the end offset.
    EXPECT_EQ(800000, ci.binWidth);
    EXPECT_EQ((std::vector<int64_t>{0, 5000}), ci.blocks);
    Chunks out;
    ASSERT_TRUE(ci.query(600000, 600001, out));
    EXPECT_EQ((Chunks{{0, 5000}}), out);
    // Dense data and the coarse width stay as they are.
    LinearChrIndex dense("c", 8000);
    dense.start(0);
    // A window of 8000 holds 100 of these records, which is 5000 bytes, so there is no reason to
    // widen it.
    for (uint32_t i = 0; i < 1000; ++i) dense.add(i * 80, i * 80 + 1, (i + 1) * 50);
    dense.done();
    std::vector<int64_t> before = dense.blocks;
    dense.optimize(100.0);
    EXPECT_EQ(before, dense.blocks);
    // Two records spread over eight windows are sparse, yet an index already at this width is not
    // widened.
    LinearChrIndex coarse("c", 128000);
    coarse.start(0);
    coarse.add(10, 11, 50);
    coarse.add(900000, 900001, 100);
    coarse.done();
    coarse.optimize(100.0);
    EXPECT_EQ(128000, coarse.binWidth);
}

// VCF_INDEX_TYPE is read once per process: checked in a child run.
TEST(GenomeIndexTest, IndexTypeFromEnvironment) {
    // The parent sets this variable when it starts its own binary again. The child does the real
    // work, prints one line and returns, which also keeps it from starting further children.
    if (const char* env = getenv("QV_INDEX_TYPE_CHILD")) {
        TempDir d;
        std::string data = d.write("x.vcf.gz", "x");
        // A .tbi is already there when save runs. The cases that save a .csi expect tbi=0, so the
        // save must also remove the old index of the other kind.
        d.write("x.vcf.gz.tbi", "x");
        // Braces are needed: with round brackets the line would declare a function.
        LinearIndex li{GenomeIndex::Param()};
        Tabix t{GenomeIndex::Param()};
        auto* ci = t.newContigIndex("c");
        ci->start(0);
        ci->add(1, 2, 10);
        ci->done();
        t.addContigIndex(ci);
        bool saved = t.save(data.c_str());
        printf("type=%d magic=%s shift=%d depth=%d saved=%d tbi=%d csi=%d\n", li.header.type,
               t.header.magic == Tabix::kMagicCSI ? "CSI" : "TBI", t.header.min_shift, t.header.depth, saved,
               access((data + ".tbi").c_str(), F_OK) == 0, access((data + ".csi").c_str(), F_OK) == 0);
        (void)env;
        return;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate the string. Reading one byte less than the buffer leaves room
    // for the NUL.
    self[n] = 0;
    // A bare "2" gives the same shift 14 and depth 5 as the default. With depth 0 the tabix side
    // falls back to TBI while the linear type remains 2, so the two settings are decided
    // separately.
    struct Case {
        const char* env;
        const char* expect;
    } cases[] = {
        {"2:12:6", "type=2 magic=CSI shift=12 depth=6 saved=1 tbi=0 csi=1"},
        {"2", "type=2 magic=CSI shift=14 depth=5 saved=1 tbi=0 csi=1"},
        {"1", "type=1 magic=TBI shift=14 depth=5 saved=1 tbi=1 csi=0"},
        {"2:14:0", "type=2 magic=TBI shift=14 depth=5 saved=1 tbi=1 csi=0"},
    };
    for (const Case& c : cases) {
        // The filter limits the child to this one test. The variables are set only for that
        // command, so the parent's environment does not change.
        std::string cmd = std::string("QV_INDEX_TYPE_CHILD=1 VCF_INDEX_TYPE=") + c.env + " '" + self +
                          "' --gtest_filter=GenomeIndexTest.IndexTypeFromEnvironment 2>&1";
        std::string out;
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, f);
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, k);
        pclose(f);
        // A substring is searched for because the child's output also holds the lines gtest
        // prints.
        EXPECT_NE(std::string::npos, out.find(c.expect)) << c.env << "\n" << out;
    }
}

// ------------------------------------------------------------- linear, type 2

TEST(LinearIndexTest, IntervalTreeBlocksAndLongRecords) {
    IntervalTreeChrIndex ci("c");
    ci.start(0);
    // A block is closed at 600 records, so 1201 records give 600, 600 and 1. The last block is
    // written by done, however small it is.
    for (uint32_t i = 0; i < 1201; ++i) ci.add(i * 10, i * 10 + 1, (i + 1) * 100);
    ci.done();
    ASSERT_EQ(3u, ci.tree.size());
    EXPECT_EQ(600u, ci.tree.items()[0].count);
    EXPECT_EQ(1u, ci.tree.items()[2].count);

    // A long record followed by short ones: the block's end is the largest
    // end, so a query inside the long record finds the block.
    IntervalTreeChrIndex lr("c");
    lr.start(0);
    lr.add(100, 100000, 50);
    for (uint32_t i = 0; i < 10; ++i) lr.add(200 + i, 201 + i, 60 + i * 10);
    lr.add(500, 500, 200);  // zero length: covers its start
    lr.done();
    Chunks out;
    EXPECT_TRUE(lr.query(50000, 50001, out));
    // The records share one block, from the start offset 0 to the end of the last record at 200.
    EXPECT_EQ((Chunks{{0, 200}}), out);
    out.clear();
    // Ends are exclusive: the long record covers 99999 but not 100000.
    EXPECT_FALSE(lr.query(100000, 100001, out));
    out.clear();
    EXPECT_TRUE(lr.query(500, 501, out));
}

TEST(LinearIndexTest, IntervalTreeQueryMatchesScan) {
    // Random blocks against a plain scan of the same blocks.
    IntervalTreeChrIndex ci("c");
    // A fixed seed repeats the same sequence, so a failure can be reproduced.
    srand(7);
    uint32_t s = 0;
    std::vector<TreeInterval> all;
    for (int i = 0; i < 500; ++i) {
        // Starts never go down but may repeat, so the tree is filled in sorted order and also sees
        // equal starts.
        s += static_cast<uint32_t>(rand() % 50);
        TreeInterval t;
        t.sloc = s;
        // Every 17th block may be up to 5000 long and the others at most 30, so long blocks often
        // reach past many later ones and the last block need not have the largest end.
        t.eloc = s + 1 + static_cast<uint32_t>(rand() % (i % 17 == 0 ? 5000 : 30));
        // Blocks are 5 wide with gaps of 5, so they never touch, and a chunk joined by mistake
        // would show in the comparison.
        t.block = IndexChunk(i * 10, i * 10 + 5);
        ci.tree.insert(t);
        all.push_back(t);
    }
    // All inserts come before build, and the queries run only after it.
    ci.tree.build();
    for (int q = 0; q < 300; ++q) {
        uint32_t b = static_cast<uint32_t>(rand() % (s + 100)), e = b + 1 + static_cast<uint32_t>(rand() % 200);
        Chunks got, want;
        ci.tree.query(b, e, got);
        for (const auto& t : all)
            if (t.sloc < e && b < t.eloc) want.push_back(t.block);
        // The scan yields blocks in offset order, while the tree may return them in another order.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(want, got) << b << "-" << e;
    }
}

void addRecords(GenomeIndex& g, const char* contig, const std::vector<std::pair<uint32_t, uint32_t>>& recs,
                int64_t start) {
    auto* ci = g.newContigIndex(contig);
    ci->start(start);
    int64_t off = start;
    // Each record takes 40 bytes. The addition happens in the argument, so add gets the offset
    // where the record ends.
    for (auto& r : recs) ci->add(r.first, r.second, off += 40);
    ci->done();
    g.addContigIndex(ci);
}

TEST(LinearIndexTest, SaveLoadRoundTripBothTypes) {
    TempDir d;
    for (int type = 1; type <= 2; ++type) {
        std::string data = d.write("f" + std::to_string(type) + ".vcf", std::string(2000, 'x'));
        GenomeIndex::Param p;
        // Keeps the windows as built, so the loaded index can be compared without widening getting
        // in the way.
        p.noOptimize = true;
        LinearIndex li(p);
        // Set by hand so that both types are tested whatever the environment says.
        li.header.type = type;
        std::vector<Contig> list(3);
        list[0].name = "chr1", list[0].length = 100000;
        list[1].name = "chr2", list[1].length = 5000;
        list[2].name = "empty", list[2].length = 7;
        li.setContigs(list);
        addRecords(li, "chr1", {{10, 11}, {9000, 9500}, {50000, 50010}}, 0);
        // Starts at 120, where the three 40-byte records of chr1 end.
        addRecords(li, "chr2", {{5, 6}}, 120);
        ASSERT_TRUE(li.save(data.c_str()));

        LinearIndex back(GenomeIndex::Param{});
        ASSERT_TRUE(back.load(data.c_str()));
        EXPECT_EQ(type, back.header.type);
        ASSERT_EQ(3u, back.contigs().size());
        EXPECT_STREQ("empty", back.contigs()[2].name);
        // Type 1 keeps record counts; type 2 files carry blocks only.
        EXPECT_EQ(type == 1 ? 4u : 2u, back.recordCount);
        // The contig keeps its place in the list but has no records, and after loading it has no
        // index either.
        EXPECT_EQ(nullptr, back.getContigIndex("empty"));
        auto* c1 = back.getContigIndex("chr1");
        ASSERT_NE(nullptr, c1);
        Chunks out;
        ASSERT_TRUE(c1->query(9400, 9401, out));
        // Position 9400 lies in the second record, which takes bytes 40 to 80. An index may return
        // more than that but never less, so only the two bounds are checked.
        EXPECT_LE(out[0].begin, 40);
        EXPECT_GE(out.back().end, 80);
        EXPECT_EQ(120, c1->end);
    }
}

// Writes an .idx file by hand: header, then one type-1 record.
std::string idxWithRecord(int32_t width, int32_t nBlocks, int nContigs, bool dupName) {
    MallocIOHandle o;
    using namespace indexio;
    writeValue<int32_t>(&o, LinearIndex::kMagic);
    writeValue<int32_t>(&o, 1);
    writeValue<int32_t>(&o, 3);
    writeString(&o, "");
    writeValue<int64_t>(&o, 4294967295LL);
    writeValue<int64_t>(&o, 4294967295LL);
    writeString(&o, "");
    writeValue<int32_t>(&o, 0);
    writeValue<int32_t>(&o, 0);
    writeValue<int32_t>(&o, nContigs);
    // The declared count is written as given, but at most two records follow. A huge count
    // therefore promises far more than the file holds, and the test file stays small.
    for (int i = 0; i < std::min(nContigs, 2); ++i) {
        writeString(&o, dupName ? "c" : (i ? "d" : "c"));
        writeValue<int32_t>(&o, width);
        writeValue<int32_t>(&o, nBlocks);
        writeValue<int32_t>(&o, 0);
        writeValue<int32_t>(&o, 0);
        writeValue<int32_t>(&o, 1);
        // A record with n blocks carries n + 1 positions, hence the <=. The limit of 4 keeps a
        // record that claims 2000000000 blocks short.
        for (int j = 0; j <= std::min(nBlocks, 4); ++j) writeValue<int64_t>(&o, j * 10);
    }
    return std::string(reinterpret_cast<const char*>(o.bytes()), o.length());
}

// Writes a type-2 .idx file by hand: one contig with one block.
std::string idxWithBlock(int64_t offset, int32_t size) {
    MallocIOHandle o;
    using namespace indexio;
    writeValue<int32_t>(&o, LinearIndex::kMagic);
    writeValue<int32_t>(&o, 2);
    writeValue<int32_t>(&o, 3);
    writeString(&o, "");
    writeValue<int64_t>(&o, 4294967295LL);
    writeValue<int64_t>(&o, 4294967295LL);
    writeString(&o, "");
    writeValue<int32_t>(&o, 0);
    writeValue<int32_t>(&o, 0);
    writeValue<int32_t>(&o, 1);
    writeString(&o, "c");
    writeValue<int32_t>(&o, 1);
    writeValue<int32_t>(&o, 5);
    writeValue<int32_t>(&o, 9);
    // A type-2 block is stored as an offset and a size. The loader has to add the two, so a
    // negative value or a sum past INT64_MAX must be refused.
    writeValue<int64_t>(&o, offset);
    writeValue<int32_t>(&o, size);
    return std::string(reinterpret_cast<const char*>(o.bytes()), o.length());
}

TEST(LinearIndexTest, DamagedFilesFailWithMessages) {
    TempDir d;
    std::string data = d.write("f.vcf", "data");
    // Each kind of file has one good case, so the failures come from the changed value and not
    // from the handwritten layout. Cutting at 20 bytes ends inside the header, and replacing the
    // first four bytes spoils only the magic number.
    struct Case {
        std::string idx;
        const char* message;
    } cases[] = {
        {idxWithRecord(8000, 2, 1, false), nullptr},
        {idxWithRecord(0, 2, 1, false), "Failed to load indices from index file"},
        {idxWithRecord(8000, 2, 2, true), "Failed to load indices from index file"},
        {idxWithRecord(8000, 2000000000, 1, false), "Failed to load indices from index file"},
        {idxWithRecord(8000, 2, 2000000000, false), "Failed to load indices from index file"},
        {idxWithRecord(8000, 2, 1, false).substr(0, 20), "Failed to load header from index file"},
        {"ABCD" + idxWithRecord(8000, 2, 1, false).substr(4), "is not an index file"},
        {idxWithBlock(10, 20), nullptr},
        {idxWithBlock(-1, 20), "Failed to load indices from index file"},
        {idxWithBlock(10, -1), "Failed to load indices from index file"},
        // The block's end would pass the largest offset.
        {idxWithBlock(INT64_MAX - 5, 20), "Failed to load indices from index file"},
    };
    for (const Case& c : cases) {
        d.write("f.vcf.idx", c.idx);
        // A new index object for each case, so nothing from an earlier load can hide a failure.
        LinearIndex li(GenomeIndex::Param{});
        testing::internal::CaptureStderr();
        bool ok = li.load(data.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        if (!c.message) {
            EXPECT_TRUE(ok) << err;
            continue;
        }
        // Damage is reported by the return value and a message on stderr; load does not throw for
        // these files.
        EXPECT_FALSE(ok);
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    }
}

TEST(LinearIndexTest, OutdatedAndResizedData) {
    TempDir d;
    std::string data = d.write("f.vcf", "0123456789");
    LinearIndex li(GenomeIndex::Param{});
    addRecords(li, "c", {{1, 2}}, 0);
    ASSERT_TRUE(li.save(data.c_str()));
    // Same size, later modification time.
    struct timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    // Set 100 seconds ahead so that the data is newer than the index even where file times are
    // coarse.
    ts[1].tv_sec = time(nullptr) + 100;
    ts[1].tv_nsec = 0;
    ASSERT_EQ(0, utimensat(AT_FDCWD, data.c_str(), ts, 0));
    LinearIndex a(GenomeIndex::Param{});
    testing::internal::CaptureStderr();
    EXPECT_TRUE(a.load(data.c_str()));
    // A warning that lets the load go on, not an error.
    EXPECT_EQ("Warning: outdated index file " + data + ".idx\n", testing::internal::GetCapturedStderr());
    // Now 13 bytes instead of the 10 present when the index was saved. A changed size makes the
    // load fail, whereas a later time alone only gives a warning.
    d.write("f.vcf", "0123456789abc");
    LinearIndex b(GenomeIndex::Param{});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(b.load(data.c_str()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("File size mismatch in index header"));
}

}  // namespace
