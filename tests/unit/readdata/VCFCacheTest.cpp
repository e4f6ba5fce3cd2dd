// The indexed VCF reader against tabix: region queries over .tbi and .csi
// indexes made by tabix/bcftools and by this system, over .idx indexes of
// both types, including records that span a region start (long deletions,
// gVCF blocks, symbolic SVs with END); input checks and contig checks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "VcfTestUtil.h"

using namespace vcftest;

namespace {

// Where the htslib test files are looked for. The test that uses them first checks that the folder
// exists.
const char* const kHtsTest = "/usr/share/htslib-test/test";

// A 0-based, half-open range. For tabix, which counts from 1 and includes the end, begin 0 and end
// 1000 become 1-1000.
struct Region {
    std::string contig;
    Locus begin, end;
};

// A sorted VCF with SNPs, deletions up to 20 kb of REF, gVCF blocks and
// symbolic deletions with END up to 100 kb; every record has a unique ID.
std::string makeVcf(unsigned seed, std::vector<std::pair<std::string, uint32_t>>& contigs) {
    // Replaces whatever the caller's list held. The marker contig added at the end is left out of
    // it, so makeRegions() never asks for that one.
    contigs = {{"chrA", 3000000}, {"chrB", 600000}, {"chrC", 250000}};
    std::mt19937 rng(seed);
    std::ostringstream o;
    o << "##fileformat=VCFv4.2\n";
    for (auto& c : contigs) o << "##contig=<ID=" << c.first << ",length=" << c.second << ">\n";
    o << "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
      << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    int id = 0;
    const char* bases = "ACGT";
    for (auto& c : contigs) {
        uint32_t pos = 1 + rng() % 50;
        // The longest symbolic deletion ends at pos + 50 + 99999, so stopping 110000 short of the
        // end keeps each record's span inside its contig.
        while (pos + 110000 < c.second) {
            unsigned kind = rng() % 100;
            std::string ref(1, bases[rng() % 4]), alt, info = ".";
            if (kind < 55) {
                // Adds an offset of 1 to 3 to the index of the REF base, modulo 4, so ALT can't
                // equal REF. For G (index 2) and an offset of 2 the result is index 0, A.
                alt = std::string(1, bases[(rng() % 3 + 1 + (strchr(bases, ref[0]) - bases)) % 4]);
            } else if (kind < 75) {
                // Most deletions have a REF of 2 to 61 bases. About one in 40 is drawn again at
                // 2000 to 7999, and about one in 400 is set to 20000, long enough to span whole
                // query regions.
                size_t len = 2 + rng() % 60;
                if (rng() % 40 == 0) len = 2000 + rng() % 6000;
                if (rng() % 400 == 0) len = 20000;
                for (size_t i = 1; i < len; ++i) ref.push_back(bases[rng() % 4]);
                alt = ref.substr(0, 1);
            } else if (kind < 92) {
                alt = "<NON_REF>";
                // A draw of 0 gives END equal to POS, a block of a single base.
                info = "END=" + std::to_string(pos + rng() % 3000);
            } else {
                alt = "<DEL>";
                info = "SVTYPE=DEL;END=" + std::to_string(pos + 50 + rng() % 100000);
            }
            o << c.first << '\t' << pos << "\tid" << id++ << '\t' << ref << '\t' << alt << "\t.\tPASS\t" << info
              << "\tGT\t0/1\n";
            // A step is never negative, which keeps the file sorted. About one in ten is 0, so
            // records share a position and their order in the answers is tested too. The rare step
            // of 30000 leaves regions without records.
            unsigned step = rng() % 10 == 0 ? 0 : rng() % 400;
            if (rng() % 300 == 0) step = 30000;
            pos += step;
        }
    }
    // The marker that tabixAnswers() uses as a separator. It comes after all other contigs, and
    // its ID "//" can't be mistaken for an "id" name.
    o << "zMark\t1\t//\tA\tC\t.\tPASS\t.\tGT\t0/1\n";
    return o.str();
}

// The same seed gives the same regions. They overlap, touch or leave gaps, and successive ones on
// a contig are meant to be asked of one reader in this order, as its state carries over from one
// to the next.
std::vector<Region> makeRegions(const std::vector<std::pair<std::string, uint32_t>>& contigs, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Region> out;
    for (auto& c : contigs) {
        // Forward walk with small steps (sequential continuation), jumps
        // (index queries) and one step back.
        Locus b = 0;
        while (b < c.second) {
            Locus w = 1000 + rng() % 9000;
            out.push_back({c.first, b, std::min<Locus>(b + w, c.second)});
            unsigned r = rng() % 10;
            // Seven draws in ten start the next region where this one ended, two skip 2000 to
            // 201999 bases more, and one does not advance.
            b += r < 7 ? w : r < 9 ? w + 2000 + rng() % 200000 : 0;
            // The step back is taken beyond 50000, so b can't fall below 0. At or before that, the
            // next region starts at the same place again.
            if (r == 9 && b > 50000) b -= 40000;
        }
    }
    return out;
}

// IDs that tabix prints for each region, in order: one tabix run over all
// regions, separated by queries of the marker contig whose only record has
// the ID "//".
std::vector<std::vector<std::string>> tabixAnswers(const std::string& file, const std::vector<Region>& regions) {
    // All regions go into one command, as starting tabix once per region would be slow.
    std::string cmd = "tabix '" + file + "'";
    for (const Region& r : regions)
        cmd += " " + r.contig + ":" + std::to_string(r.begin + 1) + "-" + std::to_string(r.end) + " zMark";
    std::string out = run(cmd + " | cut -f3");
    // Starts with one open list, and each marker closes it and opens the next. A region without
    // records gives two markers in a row and so an empty list, which keeps the answers in step
    // with the regions.
    std::vector<std::vector<std::string>> res(1);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "//")
            res.emplace_back();
        else
            res.back().push_back(line);
    }
    // The marker after the last region opened a list that belongs to no region.
    res.pop_back();
    return res;
}

// Gives the answers in the form of tabixAnswers(), so the two can be compared directly. The contig
// is set again just when it changes, which lets neighbouring regions continue from what the reader
// has already loaded.
std::vector<std::vector<std::string>> cacheAnswers(VCFCache& cache, const std::vector<Region>& regions) {
    std::vector<std::vector<std::string>> res;
    std::string cur;
    std::vector<const VCFCache::Event*> evs;
    for (const Region& r : regions) {
        if (r.contig != cur) {
            cache.setContig(r.contig.c_str());
            cur = r.contig;
        }
        cache.prefetch(r.begin, r.end);
        // fetchRecords() appends to the list, so without this a region would repeat the records of
        // those before it.
        evs.clear();
        cache.fetchRecords(r.begin, r.end, evs);
        res.emplace_back();
        for (const auto* e : evs) res.back().push_back(e->column(VCFCache::Event::ID));
    }
    return res;
}

// Holds one generated file, its regions and the answers of tabix for all tests of the suite, since
// making them runs several tools. Tests may read this state but should not change it, and each one
// that builds an index does so beside a copy of its own.
class VCFCacheOracle : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves dir null when a tool is missing. SetUp() tests that pointer before each test, so
        // no test body meets the empty state.
        if (!haveTool("tabix") || !haveTool("bgzip") || !haveTool("bcftools")) return;
        dir = new TempDir();
        std::string text = makeVcf(11, contigs);
        std::string plain = dir->write("f.vcf", text);
        run("bgzip -c " + plain + " > " + dir->file("f.vcf.gz") + " && tabix -p vcf " + dir->file("f.vcf.gz"));
        // Copies of the same compressed bytes, so any difference in the answers comes from the
        // index and not from the data.
        for (const char* n : {"csi", "ours_tbi", "ours_csi"})
            run("cp " + dir->file("f.vcf.gz") + " " + dir->file(std::string(n) + ".vcf.gz"));
        std::string err = run("bcftools index -c " + dir->file("csi.vcf.gz") + " 2>&1");
        if (!err.empty()) fprintf(stderr, "bcftools index: %s\n", err.c_str());
        // Two plain copies, because the two types of linear index are each written next to their
        // own data file.
        dir->write("t1.vcf", text);
        dir->write("t2.vcf", text);
        regions = makeRegions(contigs, 5);
        // Taken from the file that tabix itself indexed. The answers for every other index are
        // held against this one.
        truth = tabixAnswers(dir->file("f.vcf.gz"), regions);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        QV_NEED(dir, "tabix, bgzip and bcftools");
    }
    // Opens a fresh reader for the file, so nothing loaded for another index helps. The sizes are
    // compared first, as the loop uses one index for both lists, and the first region that differs
    // ends the check with its place in the message.
    void expectSame(const std::string& file) {
        VCFCache cache(file.c_str());
        auto got = cacheAnswers(cache, regions);
        ASSERT_EQ(truth.size(), got.size());
        for (size_t i = 0; i < truth.size(); ++i)
            ASSERT_EQ(truth[i], got[i]) << file << " " << regions[i].contig << ":" << regions[i].begin << "-"
                                        << regions[i].end;
    }

    static TempDir* dir;
    static std::vector<std::pair<std::string, uint32_t>> contigs;
    static std::vector<Region> regions;
    static std::vector<std::vector<std::string>> truth;
};

// Null until the suite is set up, which is the value that SetUp() relies on when the tools are
// missing.
TempDir* VCFCacheOracle::dir = nullptr;
std::vector<std::pair<std::string, uint32_t>> VCFCacheOracle::contigs;
std::vector<Region> VCFCacheOracle::regions;
std::vector<std::vector<std::string>> VCFCacheOracle::truth;

// Besides comparing answers, this guards the test data: if most regions were empty, or few records
// began before their region, the suite could pass without testing the hard cases.
TEST_F(VCFCacheOracle, TabixIndex) {
    // Counts the regions that have at least one record.
    size_t spanning = 0;
    for (size_t i = 0; i < truth.size(); ++i) spanning += !truth[i].empty();
    ASSERT_GT(spanning, regions.size() / 2);
    expectSame(dir->file("f.vcf.gz"));
    // The regions do catch records that start before them.
    VCFCache cache(dir->file("f.vcf.gz").c_str());
    // A record is counted once for each region that returns it, so a long deletion can add
    // several.
    size_t before = 0;
    std::vector<const VCFCache::Event*> evs;
    for (const Region& r : regions) {
        // Sets the contig for each region, even an unchanged one, so the reader is also run
        // without the continuation that cacheAnswers() allows.
        cache.setContig(r.contig.c_str());
        cache.prefetch(r.begin, r.end);
        evs.clear();
        cache.fetchRecords(r.begin, r.end, evs);
        for (const auto* e : evs) before += e->pos < r.begin;
    }
    EXPECT_GT(before, regions.size() / 4);
}

TEST_F(VCFCacheOracle, CsiIndex) { expectSame(dir->file("csi.vcf.gz")); }

TEST_F(VCFCacheOracle, LinearIndexBothTypes) {
    ASSERT_TRUE(writeLinearIndex(dir->file("t1.vcf"), 1));
    ASSERT_TRUE(writeLinearIndex(dir->file("t2.vcf"), 2));
    expectSame(dir->file("t1.vcf"));
    expectSame(dir->file("t2.vcf"));
}

// Checks the indexes written here from both sides: this reader must find the same records through
// them, and so must tabix.
TEST_F(VCFCacheOracle, OwnTabixIndexesServeTabixToo) {
    ASSERT_TRUE(writeTabix(dir->file("ours_tbi.vcf.gz"), false));
    ASSERT_TRUE(writeTabix(dir->file("ours_csi.vcf.gz"), true));
    // access() returns 0 when the file exists. This shows that the flag really chose the .csi
    // form.
    EXPECT_EQ(0, access(dir->file("ours_csi.vcf.gz.csi").c_str(), F_OK));
    expectSame(dir->file("ours_tbi.vcf.gz"));
    expectSame(dir->file("ours_csi.vcf.gz"));
    // tabix itself reads the indexes written here.
    EXPECT_EQ(truth, tabixAnswers(dir->file("ours_tbi.vcf.gz"), regions));
    EXPECT_EQ(truth, tabixAnswers(dir->file("ours_csi.vcf.gz"), regions));
}

// The parent is made once and outlives the threads. Each thread makes its copy itself, so copying
// is run concurrently as well as reading.
TEST_F(VCFCacheOracle, CopiesOnThreadsShareTheIndex) {
    VCFCache parent(dir->file("f.vcf.gz").c_str());
    // Sized before the threads start. Each thread writes to its own element, so no lock is needed,
    // and the results are read after all have joined.
    std::vector<std::vector<std::vector<std::string>>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            VCFCache copy(parent);
            got[t] = cacheAnswers(copy, regions);
        });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(truth, g);
}

// The same questions with lazy loading switched on must give the same answers.
TEST_F(VCFCacheOracle, LazyTabixLoading) {
    GenomeIndex::Param p;
    p.lazyLoad = true;
    VCFCache cache(dir->file("f.vcf.gz").c_str(), p);
    auto got = cacheAnswers(cache, regions);
    EXPECT_EQ(truth, got);
}

// An index file of 16385 bytes or more loads contig sections on demand; many
// contigs with random names make one.
TEST(VCFCacheLazy, OnDemandContigSections) {
    QV_NEED(haveTool("tabix"), "tabix");
    TempDir d;
    std::mt19937 rng(3);
    std::ostringstream o;
    o << "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::vector<std::string> names;
    for (int c = 0; c < 4000; ++c) {
        char name[32];
        // The contig number in the last eight digits keeps the names unique whatever the random
        // part is. The name takes 19 characters and fits the buffer.
        snprintf(name, sizeof name, "ctg%08x%08x", static_cast<unsigned>(rng()), static_cast<unsigned>(c));
        names.push_back(name);
        for (int i = 0; i < 3; ++i)
            o << name << '\t' << 100 + i * 50000 << "\tr" << c << '_' << i << "\tA\tC\t.\t.\t.\n";
    }
    std::string p = d.write("many.vcf", o.str());
    run("bgzip " + p + " && tabix -p vcf " + p + ".gz");
    std::string gz = p + ".gz";
    // Guards the premise: with a smaller index file the sections would not be loaded on demand and
    // the checks below would mean little.
    ASSERT_GE(getFileSize((gz + ".tbi").c_str()), 16385);
    GenomeIndex::Param lazy;
    lazy.lazyLoad = true;
    VCFCache parent(gz.c_str(), lazy);
    auto* tabix = dynamic_cast<Tabix*>(parent.getIndex());
    ASSERT_NE(nullptr, tabix);
    EXPECT_TRUE(tabix->onDemand());
    // Three records on each of 4000 contigs. The total is known although no contig section has
    // been loaded yet.
    EXPECT_EQ(12000u, tabix->recordCount);
    auto* ix = static_cast<Tabix::Index*>(tabix->GenomeIndex::getContigIndex(names[7].c_str()));
    // A linearStart of -1 marks a section that is not loaded. Seeing it here, before any thread
    // runs, gives the final check its meaning.
    EXPECT_EQ(-1, ix->linearStart);
    std::vector<std::vector<std::string>> got(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            VCFCache copy(parent);
            std::vector<const VCFCache::Event*> evs;
            // Starting at 0, 1 and 2 with a step of 97 gives each thread contigs of its own.
            for (size_t c = static_cast<size_t>(t); c < names.size(); c += 97) {
                copy.setContig(names[c].c_str());
                // Of the positions 100, 50100 and 100100 on a contig, just the middle one lies in
                // this range, so each visit yields the one ID that ends in "_1".
                copy.prefetch(50000, 50200);
                evs.clear();
                copy.fetchRecords(50000, 50200, evs);
                for (auto* e : evs) got[t].push_back(e->column(VCFCache::Event::ID));
            }
            // All threads end on the same contig, so its section is loaded and released through
            // one shared count. Each copy is destroyed when its thread's function returns, before
            // the join.
            copy.setContig(names[7].c_str());
            copy.prefetch(0, 1000);
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 3; ++t) {
        ASSERT_FALSE(got[t].empty());
        // Repeats the walk of the thread: c is the contig visited and k the place of its answer.
        for (size_t k = 0, c = static_cast<size_t>(t); c < names.size(); c += 97, ++k)
            EXPECT_EQ("r" + std::to_string(c) + "_1", got[t][k]);
    }
    // Every copy released its contigs: nothing stays loaded.
    EXPECT_EQ(-1, ix->linearStart);
    // A count above 0 would mean that a copy did not give its section back.
    EXPECT_EQ(0, ix->refcnt);
}

// htslib's own test files: index.vcf (bgzipped and indexed here) and the
// contig longer than 2^29 of large_chr.vcf.
TEST(VCFCacheHtslib, IndexVcfAndLargeContig) {
    // Compares positions and not IDs, with one tabix run per region, since these files have no
    // marker contig to separate the answers.
    QV_NEED(haveTool("tabix"), "tabix");
    QV_NEED(access(kHtsTest, F_OK) == 0, "htslib's test files (htslib-test)");
    TempDir d;
    std::string idx = d.file("index.vcf.gz"), big = d.file("large.vcf.gz");
    run(std::string("bgzip -c ") + kHtsTest + "/index.vcf > " + idx + " && tabix -p vcf " + idx);
    // The -C option asks for a .csi index, as a .tbi index can't address positions beyond 2^29
    // (536870912) and one region here starts at 600000000.
    run(std::string("bgzip -c ") + kHtsTest + "/tabix/large_chr.vcf > " + big + " && tabix -C -p vcf " + big);
    std::vector<Region> regions = {{"1", 0, 10000000},    {"1", 10000000, 249250621}, {"2", 0, 50000000},
                                   {"10", 100000, 900000}, {"chr20", 0, 1000000},      {"chr20", 600000000, 2147483647},
                                   {"chr11", 116870910, 116870911}};
    // The first four regions belong to index.vcf and the last three to large_chr.vcf.
    std::vector<Region> a(regions.begin(), regions.begin() + 4), b(regions.begin() + 4, regions.end());
    VCFCache c1(idx.c_str());
    auto want1 = run("tabix " + idx + " 1:1-10000000 | wc -l");
    auto got1 = cacheAnswers(c1, a);
    // stoul() stops at the newline that wc prints. This count stands on its own, apart from the
    // position lists below.
    EXPECT_EQ(std::stoul(want1), got1[0].size());
    // IDs are "." in these files: compare positions instead.
    auto positions = [&](const std::string& file, const std::vector<Region>& rs) {
        VCFCache c(file.c_str());
        std::vector<std::string> out;
        std::string cur;
        for (const Region& r : rs) {
            if (r.contig != cur) c.setContig(r.contig.c_str());
            cur = r.contig;
            c.prefetch(r.begin, r.end);
            std::vector<const VCFCache::Event*> evs;
            c.fetchRecords(r.begin, r.end, evs);
            // Event positions count from 0 and the POS column from 1.
            for (auto* e : evs) out.push_back(std::to_string(e->pos + 1));
            // Closes each region in the list, so a record returned for the wrong neighbour makes a
            // difference even when the overall sequence of positions is the same.
            out.push_back("//");
        }
        return out;
    };
    auto tabixPositions = [&](const std::string& file, const std::vector<Region>& rs) {
        std::vector<std::string> out;
        for (const Region& r : rs) {
            std::istringstream in(run("tabix " + file + " " + r.contig + ":" + std::to_string(r.begin + 1) + "-" +
                                      std::to_string(r.end) + " | cut -f2"));
            std::string l;
            while (std::getline(in, l)) out.push_back(l);
            out.push_back("//");
        }
        return out;
    };
    EXPECT_EQ(tabixPositions(idx, a), positions(idx, a));
    auto bigPos = positions(big, b);
    EXPECT_EQ(tabixPositions(big, b), bigPos);
    // The last position a signed 32-bit number can hold. As a 0-based position it is 2147483646,
    // just inside the region's end of 2147483647.
    EXPECT_NE(bigPos.end(), std::find(bigPos.begin(), bigPos.end(), "2147483647"));

    // Contigs: from the index, lengths completed from the header.
    VCFCache c2(big.c_str());
    auto& list = c2.contigs();
    ASSERT_EQ(2u, list.size());
    EXPECT_STREQ("chr11", list[0].name);
    EXPECT_EQ(116870911u, list[0].length);
    EXPECT_EQ(2147483647u, list[1].length);
}

// ------------------------------------------------------------------ checks

std::string expectThrow(const std::string& path) {
    // Opening, choosing the contig and reading all happen inside the try, so a fault at any of
    // these stages comes back as text. The data under test therefore has to use the contig name
    // "c".
    try {
        VCFCache c(path.c_str());
        c.setContig("c");
        c.prefetch(0, 1000000);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "no error";
}

// The rows go from faults in the file itself to a missing index and then to a good file. Each
// error must also name the path.
TEST(VCFCacheInput, OpenChecks) {
    TempDir d;
    std::string ok = "##fileformat=VCFv4.3\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc\t5\t.\tA\tC\t.\t.\t.\n";
    struct Case {
        std::string text;
        bool index;
        const char* message;
    } cases[] = {
        {"", true, "Empty vcf file"},
        {"#CHROM\tPOS\n", true, "Unrecognized format for vcf file"},
        {"##fileformat=VCFv4\n", true, "Unrecognized format for vcf file"},
        {"##fileformat=VCFv3.3\n", true, "Unsupported format v3.3 for vcf file"},
        {ok, false, "Failed to load index for"},
        {ok, true, "no error"},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string p = d.write("in" + std::to_string(i++) + ".vcf", c.text);
        // An index is written just for a text with a record on c. The rows with a bad header thus
        // have none either, and their own message must come before the one about the index.
        if (c.index && !c.text.empty() && c.text.find("\nc\t") != std::string::npos) writeLinearIndex(p, 1);
        // What is printed on stderr meanwhile is caught and dropped, since just the exception's
        // text is checked here.
        testing::internal::CaptureStderr();
        std::string msg = expectThrow(p);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, msg.find(c.message)) << msg;
        if (std::string(c.message) != "no error") {
            EXPECT_NE(std::string::npos, msg.find(p)) << msg;
        }
    }
    EXPECT_NE(std::string::npos, expectThrow(d.file("missing.vcf")).find("Failed to open vcf file"));
}

// A plain file with its .idx built from `indexed` (same line lengths), then
// the data replaced by `actual`.
std::string readAll(const std::string& indexed, const std::string& actual, TempDir& d, const char* name) {
    // Returns the path of a file whose index was made from other text. The index stores byte
    // offsets, so they fit the new data as long as both texts have lines of the same length.
    std::string p = d.write(name, indexed);
    writeLinearIndex(p, 1, [] {
        GenomeIndex::Param q;
        q.noOptimize = true;
        return q;
    }());
    d.write(name, actual);
    return p;
}

// The index is sound in each row and the data behind it is changed, so the fault has to be found
// while records are read.
TEST(VCFCacheInput, DataFaults) {
    TempDir d;
    const std::string hdr = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // The three lines have equal lengths, so they can be swapped without moving an offset.
    const std::string l1 = "c\t100\ta\tA\tC\t.\t.\t.\n", l2 = "c\t200\tb\tA\tC\t.\t.\t.\n",
                      l3 = "c\t300\td\tA\tC\t.\t.\t.\n";
    // With a length of 250, the record at 200 is inside the contig and the one at 300 is past its
    // end.
    const std::string lengthHdr = "##fileformat=VCFv4.2\n##contig=<ID=c,length=250>\n"
                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // The message is a part of the error text, and "{path}" in it stands for the file's path. "no
    // error" also demands that all three records are read, and "no error 2" that two are.
    struct Case {
        std::string indexed, actual;
        const char* message;
    } cases[] = {
        // Out of order inside the data.
        {hdr + l1 + l2 + l3, hdr + l1 + l3 + l2, "Unsorted vcf file"},
        // A line that does not parse.
        {hdr + l1 + l2 + l3, hdr + l1 + "c\t2x0\tb\tA\tC\t.\t.\t.\n" + l3, "Corrupted vcf file"},
        // ... naming the record and the field that is wrong
        {hdr + l1 + l2 + l3, hdr + l1 + "c\t2x0\tb\tA\tC\t.\t.\t.\n" + l3, "the record on c has a POS that is no position"},
        {hdr + l1 + "c\t200\tb\tA\tC\t.\t.\tEND=250\n" + l3, hdr + l1 + "c\t200\tb\tA\tC\t.\t.\tEND=2x0\n" + l3,
         "Corrupted vcf file"},
        {hdr + l1 + "c\t200\tb\tA\tC\t.\t.\tEND=250\n" + l3, hdr + l1 + "c\t200\tb\tA\tC\t.\t.\tEND=2x0\n" + l3,
         "the record at c:200 has the INFO END \"2x0\", which is no position"},
        {hdr + l1 + "c\t200\tb\tA\tC\t.\t.\tEND=250\n" + l3, hdr + l1 + "c\t200\tb\tA\tC\t.\t.\tEND=150\n" + l3,
         "no error"},  // END before POS is no span (a translocation's partner position): read
        // Another contig where the index says c.
        {hdr + l1 + l2 + l3, hdr + l1 + "e\t200\tb\tA\tC\t.\t.\t.\n" + l3, "Corrupted index for"},
        // A last line without its newline is a truncated file, whether or
        // not what is left of it still parses as a record.
        {hdr + l1 + l2 + l3, hdr + l1 + l2 + "c\t300\td\tA\tC\t.\t.\tXY", "Truncated vcf file"},
        {hdr + l1 + l2 + l3, hdr + l1 + l2 + "c\t3xxxxxxxxxxxxxxx", "Truncated vcf file"},
        // A record past the end its header gives the contig: refused with
        // the record and the file, never dropped with the reads past it.
        {lengthHdr + l1 + l2 + l3, lengthHdr + l1 + l2 + l3,
         "The record at c:300 of vcf file {path} lies past the end of contig c (length 250)"},
        {lengthHdr + l1 + l2, lengthHdr + l1 + l2, "no error 2"},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string name = "d" + std::to_string(i++) + ".vcf";
        // Catches a row whose texts differ in size, which would shift the data under the index and
        // test something else.
        ASSERT_EQ(c.indexed.size(), c.actual.size()) << name;
        std::string p = readAll(c.indexed, c.actual, d, name.c_str());
        testing::internal::CaptureStderr();
        std::string msg;
        try {
            VCFCache cache(p.c_str());
            cache.setContig("c");
            cache.prefetch(0, 1000);
            std::vector<const VCFCache::Event*> evs;
            cache.fetchRecords(0, 1000, evs);
            // Set after the fetch, so it means that both the load and the fetch succeeded.
            msg = "no error";
            if (std::string(c.message) == "no error") {
                ASSERT_EQ(3u, evs.size()) << name;
            }
            if (std::string(c.message) == "no error 2") {
                ASSERT_EQ(2u, evs.size()) << name;
                msg = "no error 2";
            }
        } catch (const RuntimeError& e) {
            msg = e.what();
        }
        std::string err = testing::internal::GetCapturedStderr();
        std::string want = c.message;
        // The path is known just once the file is written, so the six characters of the mark are
        // replaced here.
        if (want.find("{path}") != std::string::npos) want.replace(want.find("{path}"), 6, p);
        EXPECT_NE(std::string::npos, msg.find(want)) << name << ": " << msg << err;
    }
}

// An index is judged by the contigs the file's header lists: one naming none
// of them is another file's. The header is read and dropped inside the
// check, so the names it lists must outlive it (long names, never in a
// short-string buffer, make a freed one show under the sanitizers).
TEST(VCFCacheInput, IndexOfAnotherFilesContigs) {
    TempDir d;
    // Names of equal length, so the two texts have the same size and the index of one fits the
    // offsets of the other.
    const std::string a(40, 'a'), b(40, 'b');
    // Takes the contig the header lists and the contig of the record separately. Both rows pass
    // the same name for the two, so what disagrees in the second row is the index with the file.
    auto text = [](const std::string& listed, const std::string& data) {
        return "##fileformat=VCFv4.2\n##contig=<ID=" + listed + ",length=1000>\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
               data + "\t100\t.\tA\tC\t.\t.\t.\n";
    };
    struct Case {
        std::string indexed, actual, contig;
        const char* message;
    } cases[] = {
        {text(a, a), text(a, a), a, "no error"},
        {text(b, b), text(a, a), a, "no contig the file's header lists"},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string name = "o" + std::to_string(i++) + ".vcf";
        ASSERT_EQ(c.indexed.size(), c.actual.size()) << name;
        std::string p = readAll(c.indexed, c.actual, d, name.c_str());
        testing::internal::CaptureStderr();
        std::string msg = "no error";
        try {
            VCFCache cache(p.c_str());
            cache.setContig(c.contig.c_str());
            cache.prefetch(0, 1000);
            std::vector<const VCFCache::Event*> evs;
            cache.fetchRecords(0, 1000, evs);
            EXPECT_EQ(1u, evs.size()) << name;
        } catch (const RuntimeError& e) {
            msg = e.what();
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, msg.find(c.message)) << name << ": " << msg << err;
    }
}

// A whole BGZF stream whose text ends inside a record: the cut record still
// parses (its INFO is cut to a flag), so only the missing newline tells.
TEST(VCFCacheInput, LastLineWithoutNewlineInBgzf) {
    QV_NEED(haveTool("tabix"), "tabix");
    TempDir d;
    // The second record stops after "DP" with no newline, and the text is complete in every other
    // way.
    const std::string hdr = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string p = d.write("n.vcf", hdr + "c\t1\ta\tA\tC\t.\t.\t.\nc\t9\tb\tAT\tA\t.\t.\tDP");
    run("bgzip " + p + " && tabix -p vcf " + p + ".gz");
    // Opening the file and choosing the contig stay outside the try: the truncation is expected
    // when the data is read, not before.
    VCFCache cache((p + ".gz").c_str());
    cache.setContig("c");
    std::string msg;
    try {
        cache.prefetch(0, 100);
    } catch (const RuntimeError& e) {
        msg = e.what();
    }
    EXPECT_NE(std::string::npos, msg.find("Truncated vcf file " + p + ".gz")) << msg;
    // The first record, whole, is still found by a peek at the file's start.
    std::vector<char> buf;
    VCFHeader header;
    // Called on the reader whose prefetch() has just failed, so that failure must not spoil a
    // later look at the start of the file.
    const VCFCache::Event* first = cache.readFirstEvent(header, buf);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0u, first->pos);
    // A file of one record without its newline has nothing whole to peek at.
    std::string q = d.write("o.vcf", hdr + "c\t9\tb\tAT\tA\t.\t.\tDP");
    run("bgzip " + q + " && tabix -p vcf " + q + ".gz");
    // Here the cut record is the first one, so the peek itself must report the truncation and not
    // return the record.
    VCFCache one((q + ".gz").c_str());
    msg.clear();
    try {
        one.readFirstEvent(header, buf);
    } catch (const RuntimeError& e) {
        msg = e.what();
    }
    EXPECT_NE(std::string::npos, msg.find("Truncated vcf file")) << msg;
}

TEST(VCFCacheInput, HeaderLinesSkippedAndUnknownContig) {
    TempDir d;
    std::string text =
        "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        "c\t1\ta\tA\tC\t.\t.\t.\n#stray\nc\t9\tb\tAT\tA\t.\t.\t.\n";
    std::string p = d.write("h.vcf", text);
    // The index is built without the stray line's contents mattering.
    {
        // Built by hand to control the offsets. Each add() takes a 0-based span and the offset
        // where its record's bytes end: POS 1 is 0 to 1, and POS 9 with the two-base REF "AT" is 8
        // to 10. The second record's bytes start at "#stray", so the stray line lies inside the
        // indexed data and the reader has to step over it.
        LinearIndex li{GenomeIndex::Param()};
        auto* ci = li.newContigIndex("c");
        ci->start(static_cast<int64_t>(text.find("c\t1")));
        ci->add(0, 1, static_cast<int64_t>(text.find("#stray")));
        ci->add(8, 10, static_cast<int64_t>(text.size()));
        ci->done();
        li.addContigIndex(ci);
        ASSERT_TRUE(li.save(p.c_str()));
    }
    VCFCache cache(p.c_str());
    cache.setContig("c");
    cache.prefetch(0, 100);
    std::vector<const VCFCache::Event*> evs;
    cache.fetchRecords(0, 100, evs);
    ASSERT_EQ(2u, evs.size());
    // A contig that the index does not know is no error. It has no records, and the calls are made
    // as for any other.
    cache.setContig("zz");
    cache.prefetch(0, 100);
    evs.clear();
    cache.fetchRecords(0, 100, evs);
    EXPECT_TRUE(evs.empty());

    VCFHeader h;
    std::vector<char> buf;
    // The current contig is still "zz", yet the first record of the file is returned, so the peek
    // does not depend on setContig().
    const VCFCache::Event* first = cache.readFirstEvent(h, buf);
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("a", first->column(VCFCache::Event::ID));
}

// The third of five lines holds 20000 bases, so the reader must enlarge its block in the middle of
// the data and still return the records on both sides of it.
TEST(VCFCacheInput, LongLinesEnlargeBlocks) {
    TempDir d;
    std::string ref(20000, 'A');
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int i = 0; i < 5; ++i)
        text += "c\t" + std::to_string(100 + i * 10) + "\tr" + std::to_string(i) + "\t" +
                (i == 2 ? ref : std::string("A")) + "\tC\t.\t.\t.\n";
    std::string p = d.write("long.vcf", text);
    writeLinearIndex(p, 1);
    VCFCache cache(p.c_str());
    cache.setContig("c");
    cache.prefetch(0, 1000);
    std::vector<const VCFCache::Event*> evs;
    cache.fetchRecords(0, 1000, evs);
    ASSERT_EQ(5u, evs.size());
    // POS 120 is 119 when counted from 0, and the end is exclusive, so a REF of 20000 bases ends
    // at 20119.
    EXPECT_EQ(119u + 20000u, evs[2]->end);
    for (int i = 0; i < 5; ++i) EXPECT_EQ("r" + std::to_string(i), evs[i]->column(VCFCache::Event::ID));
    // The line is a little over 20000 bytes: 16384 would not hold it, and the next power of two is
    // 32768.
    EXPECT_EQ(32768u, cache.stats().cbs);
}

// A site is a record whose ALT lists an allele, as VcfAlts reads it; every
// record is still there for a reader that takes records whole.
TEST(VCFCacheInput, SitesAreRecordsThatListAnAllele) {
    TempDir d;
    const char* alts[] = {"C", ".", "*", "<NON_REF>", "<*>", "*,<*>", "*,T", "<NON_REF>,G", "C,<*>", "<DEL>"};
    // Matches alts by index. ".", "*", "<NON_REF>" and "<*>" do not count as alleles, alone or
    // together, but one real allele beside them makes the record a site, and so does "<DEL>".
    const bool site[] = {true, false, false, false, false, false, true, true, true, true};
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (size_t i = 0; i < sizeof alts / sizeof alts[0]; ++i)
        text += "c\t" + std::to_string(100 + 10 * i) + "\tr" + std::to_string(i) + "\tA\t" + alts[i] + "\t.\t.\t.\n";
    std::string p = d.write("sites.vcf", text);
    writeLinearIndex(p, 1);
    VCFCache cache(p.c_str());
    cache.setContig("c");
    cache.prefetch(0, 1000);
    std::vector<const VCFCache::Event*> records, sites;
    cache.fetchRecords(0, 1000, records);
    ASSERT_EQ(sizeof alts / sizeof alts[0], records.size());
    sites.push_back(records[0]);  // appended after what the list holds
    cache.fetchSites(0, 1000, sites);
    // The list starts with r0 for the record put in beforehand. Since r0 is a site as well, the
    // full answer is r0, r0, r6, r7, r8, r9.
    std::vector<std::string> want = {"r0"}, got;
    for (size_t i = 0; i < records.size(); ++i)
        if (site[i]) want.push_back("r" + std::to_string(i));
    for (const VCFCache::Event* e : sites) got.push_back(e->column(VCFCache::Event::ID));
    EXPECT_EQ(want, got);
}

// Text that is no usable size gives the default, here 16777216: null, zero, a negative number, a
// leading space, an unknown or doubled suffix, or a value too large for 32 bits. 4G is 2^32 and
// just too large, while 4294967295 is the largest accepted. 17179869184G is 2^34 times 2^30, which
// would wrap to 0 in 64 bits.
TEST(VCFCacheInput, Settings) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {{"2M", 2097152}, {"0", 16777216}, {"12X", 16777216}, {"16k", 16384},
                 {"1G", 1073741824}, {nullptr, 16777216}, {"-5", 16777216}, {"4G", 16777216},
                 {"17179869184G", 16777216}, {" 5", 16777216}, {"5kk", 16777216}, {"4294967295", 4294967295u}};
    for (const Case& c : cases) EXPECT_EQ(c.value, VCFCache::parseSize(c.text, 16777216)) << (c.text ? c.text : "");
}

// MAX_VCF_RECORD_SIZE is read once per process: checked in a child run.
TEST(VCFCacheInput, RecordSizeLimit) {
    // The branch the child takes. It prints the outcome for the parent to read and returns, so the
    // child does not start a child of its own.
    if (getenv("QV_VCF_LIMIT_CHILD")) {
        TempDir d;
        std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc\t1\t.\t" +
                           std::string(20000, 'A') + "\tC\t.\t.\t.\n";
        std::string p = d.write("l.vcf", text);
        writeLinearIndex(p, 1);
        VCFCache cache(p.c_str());
        cache.setContig("c");
        try {
            cache.prefetch(0, 100);
            printf("no error\n");
        } catch (const RuntimeError& e) {
            printf("%s", e.what());
        }
        return;
    }
    // Uses this process's number, because /proc/self inside the command would name the readlink
    // program.
    std::string self = run("readlink /proc/" + std::to_string(getpid()) + "/exe");
    // Drops the newline that readlink prints, which would otherwise end up inside the quoted path.
    self.erase(self.find_last_not_of('\n') + 1);
    // The variables are set for the child alone, and the filter makes it run this one test.
    std::string out = run("QV_VCF_LIMIT_CHILD=1 MAX_VCF_RECORD_SIZE=16K '" + self +
                          "' --gtest_filter=VCFCacheInput.RecordSizeLimit 2>&1");
    // 16K is 16384, and the longest line allowed is 25 bytes less. The record's REF alone is 20000
    // bases, so it must be refused.
    EXPECT_NE(std::string::npos, out.find("Cannot handle vcf lines longer than 16359 in file")) << out;
}

// ------------------------------------------------------------------ contigs

TEST(VCFContigs, ChooseAssembly) {
    // The map is ordered by name, which decides the fallback: when no listed contig is found in
    // any group, the first group, A, is chosen. With no groups the answer is null.
    std::map<std::string, std::vector<Contig>> groups;
    Contig a1{"1", 0, 10}, a2{"2", 0, 20}, b1{"chr1", 0, 11}, b2{"chr2", 0, 21};
    groups["A"] = {a1, a2};
    groups["B"] = {b1, b2};
    std::vector<Contig> list = {Contig{"chr2", 0, 0}};
    // Compares addresses, as the function returns a pointer to the caller's own entry. "chr2" is
    // found in B alone, and its length of 0 in the list does not prevent the match.
    EXPECT_EQ(&groups["B"], chooseAssembly(list, groups));
    list = {Contig{"x", 0, 0}};
    EXPECT_EQ(&groups["A"], chooseAssembly(list, groups));
    EXPECT_EQ(nullptr, chooseAssembly(list, {}));
}

TEST(VCFContigs, CheckAgainstReference) {
    QV_NEED(haveTool("tabix"), "tabix");
    TempDir d;
    std::string ref = std::string(QV_TESTDATA_DIR) + "/ref.fa";
    FAHandle fa(ref.c_str());
    std::string truth = d.file("truth.vcf.gz");
    run(std::string("bgzip -c ") + QV_TESTDATA_DIR + "/truth.vcf > " + truth + " && tabix -p vcf " + truth);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(checkVcfContigs(&fa, truth.c_str(), true));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Without a reference there is nothing to compare, so the check succeeds even for a file that
    // does not exist.
    EXPECT_TRUE(checkVcfContigs(nullptr, d.file("absent.vcf").c_str(), true));

    std::vector<Contig> refContigs;
    std::map<std::string, int> refNames;
    fa.getContigs(refContigs, refNames);
    VCFCache cache(truth.c_str());
    const std::vector<Contig>& list = cache.contigs();
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(15000u, list[1].length);

    // The messages are parts that must all appear on stderr, and an empty list demands silence. A
    // wrong length fails the check even when strict is false. Having no contig in common with the
    // reference gives a warning, and in the row where that is all that is wrong the result is
    // still true.
    struct Case {
        const char* contigLines;
        bool strict, result;
        std::vector<const char*> messages;
    } cases[] = {
        // Two assemblies: the one naming the indexed contigs is checked.
        {"##contig=<ID=chr1,length=20000,assembly=B>\n##contig=<ID=chr2,length=15000,assembly=B>\n"
         "##contig=<ID=1,length=5,assembly=A>\n",
         true, true, {}},
        {"##contig=<ID=chr1,length=20001>\n##contig=<ID=chr2>\n##contig=<ID=chrZ,length=4>\n", false, false,
         {"Contig chr1 has a different size in the vcf file"}},
        // A contig line the reference lacks, without records, loses nothing:
        // strict readers take it too.
        {"##contig=<ID=chr1,length=20000>\n##contig=<ID=chrZ,length=4>\n", true, true, {}},
        {"##contig=<ID=chrY,length=20000>\n##contig=<ID=chrZ,length=4>\n", false, true,
         {"do not match any contigs in the reference"}},
        {"##contig=<ID=chr1,length=1>\n##contig=<ID=chr2,length=2>\n", false, false,
         {"Contig chr1 has a different size", "Contig chr2 has a different size", "do not match any contigs"}},
    };
    // The same reader serves all rows, so the contigs from the index stay the same and the header
    // alone varies.
    for (const Case& c : cases) {
        VCFHeader h;
        std::string text = std::string("##fileformat=VCFv4.2\n") + c.contigLines +
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
        // The header is parsed from memory, so no file is needed for each row. The text must live
        // until read() has finished.
        MemoryIOHandle in(text.data(), text.size());
        h.read(&in);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, cache.checkHeaderContigs(h, refContigs, refNames, c.strict)) << c.contigLines;
        std::string err = testing::internal::GetCapturedStderr();
        for (const char* m : c.messages) EXPECT_NE(std::string::npos, err.find(m)) << err;
        // The no-match note is a warning: the check's result alone decides.
        EXPECT_EQ(std::string::npos, err.find("Error: Warning")) << err;
        if (c.messages.empty()) {
            EXPECT_EQ("", err);
        }
    }
}

}  // namespace
