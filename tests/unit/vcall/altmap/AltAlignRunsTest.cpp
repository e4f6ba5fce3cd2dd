// Alternate alignments spilled in sorted runs and merged back: the spiller,
// the groups of the merger, the merge against a plain sort, the read-ahead
// stream's failures, the batch flush, part files, and the end of a remap run
// writing the alternate-alignment BAM and the range file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../AltAlignFixture.h"
#include "algo/vcall/altmap/HapCutAltMap.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

namespace {

const char* kName = "HybridStage2";

int64_t fileSize(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

std::string python(const std::string& script, const std::string& args) {
    return testutil::runOutput(std::string("/usr/bin/python3 ") + QV_SOURCE_DIR + "/tests/tools/" + script + " " +
                               args);
}

// "<records> <sorted> <shards>" of the byte range, by the Python reader.
std::string runText(const std::string& path, int64_t begin, int64_t end) {
    std::string out = python("altalign_records.py", "'" + path + "' " + std::to_string(begin) + ":" +
                                                        std::to_string(end));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::vector<AltAlign> readAll(AltAlignMerger& m) {
    std::vector<AltAlign> out;
    AltAlign a;
    while (m.read(a)) out.push_back(a);
    return out;
}

// Random records over a few values, so that equal records are common.
std::vector<AltAlign> randomAligns(unsigned seed, size_t n) {
    std::mt19937 rng(seed);
    std::vector<AltAlign> v;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t rs = rng() % 50;
        const uint32_t hs = rng() % 20;
        v.push_back(aa(int(rng() % 3) - 1, rs, rs + rng() % 4, int(rng() % 3), hs, hs + rng() % 3, rng() % 2));
    }
    return v;
}

void addRuns(RecordRunTable& all, const RecordRunTable& runs) {
    for (const auto& kv : runs) {
        auto& v = all[kv.first];
        v.insert(v.end(), kv.second.begin(), kv.second.end());
    }
}

}  // namespace

TEST(AltAlignRuns, SpillPastTheLimit) {
    testutil::TempDir dir;
    {
        RecordHelperHelper h(kName, "alt.bam.aa", dir.path(), 56);
        h.add(aa(0, 30, 40, 0, 0, 10));
        h.add(aa(0, 10, 20, 0, 0, 10));
        EXPECT_TRUE(h.runs().empty());
        h.add(aa(0, 20, 30, 0, 0, 10));  // 84 > 56: one run of three
        ASSERT_EQ(h.runs().size(), 1u);
        const std::string path = h.runs().begin()->first;
        EXPECT_EQ(h.runs().begin()->second, (std::vector<std::pair<int64_t, int64_t>>{{0, 84}}));
        for (int i = 0; i < 4; ++i) h.add(aa(1, uint32_t(100 - i), 200, 0, 0, 10));
        h.close();  // three more in a run, the fourth alone
        EXPECT_EQ(h.runs().begin()->second,
                  (std::vector<std::pair<int64_t, int64_t>>{{0, 84}, {84, 168}, {168, 196}}));
        EXPECT_EQ(h.recordCount(), 7u);
        EXPECT_EQ(fileSize(path), 196);
        if (testutil::haveTool("python3")) {
            EXPECT_EQ(runText(path, 0, 84), "3 1 0:0");
            EXPECT_EQ(runText(path, 84, 168), "3 1 1:0");
            EXPECT_EQ(runText(path, 0, 196), "7 0 0:0,1:0");  // two runs are not one order
        }
    }
    // Never given a record: no file, no run.
    testutil::TempDir empty;
    RecordHelperHelper none(kName, "alt.bam.aa", empty.path(), 56);
    none.close();
    EXPECT_TRUE(none.runs().empty());
    EXPECT_TRUE(testutil::listDir(empty.path()).empty());
}

namespace {

// Three spills with record_merge_one_file_per_worker=0: three files of one
// run {0, end} each.
int threeRunFiles(const std::string& dir) {
    setenv("record_merge_one_file_per_worker", "0", 1);
    RecordHelperHelper h(kName, "alt.bam.aa", dir, 27);
    for (int i = 0; i < 3; ++i) h.add(aa(0, uint32_t(i), 10, 0, 0, 10));
    h.close();
    bool ok = h.runs().size() == 3;
    for (const auto& kv : h.runs())
        ok = ok && kv.second.size() == 1 && kv.second[0].first == 0 && kv.second[0].second == 28 &&
             fileSize(kv.first) == 28;
    // The child skips destructors: its scratch directory goes here.
    std::system(("rm -rf '" + dir + "'").c_str());
    return ok ? 0 : 4;
}

}  // namespace

TEST(AltAlignRuns, OneFilePerRunWhenAsked) {
    testutil::TempDir dir;
    // The switch is read once per process, so a fresh child runs it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(threeRunFiles(dir.path())), testing::ExitedWithCode(0), "");
}

TEST(AltAlignRuns, MergerGroups) {
    testutil::TempDir dir;
    RecordHelperHelper h(kName, "alt.bam.aa", dir.path(), 56);
    std::vector<AltAlign> all = randomAligns(3, 30);
    for (const AltAlign& a : all) h.add(a);
    h.close();
    ASSERT_EQ(h.runs().begin()->second.size(), 10u);
    std::sort(all.begin(), all.end());
    const struct {
        int threads;
        std::vector<size_t> groups;
    } cases[] = {{4, {3, 3, 3, 1}}, {1, {10}}, {0, {10}}, {3, {4, 4, 2}}, {16, std::vector<size_t>(10, 1)}};
    for (const auto& c : cases) {
        std::unique_ptr<AltAlignMerger> m = openAltAlignMerger(kName, h.runs(), c.threads);
        EXPECT_EQ(m->groupSizes, c.groups) << c.threads;
        EXPECT_EQ(readAll(*m), all) << c.threads;
    }
    // No runs: nothing to read.
    std::unique_ptr<AltAlignMerger> none = openAltAlignMerger(kName, RecordRunTable(), 4);
    AltAlign a;
    EXPECT_EQ(none->read(a), 0);
    EXPECT_TRUE(none->groupSizes.empty());
}

TEST(AltAlignRuns, MergeMatchesASort) {
    // Runs longer than a cursor's chunk, runs of one record, empty-free and
    // full of ties; every record comes out, equal ones side by side.
    for (int64_t limit : {28, 84, 2800, 1 << 22}) {
        for (int threads = 1; threads <= 4; ++threads) {
            testutil::TempDir dir;
            std::vector<AltAlign> all = randomAligns(unsigned(limit + threads), limit < 100 ? 3000 : 12000);
            std::vector<std::unique_ptr<RecordHelperHelper>> engines;
            for (int e = 0; e < threads; ++e)
                engines.emplace_back(new RecordHelperHelper(kName, "alt.bam.aa", dir.path(), limit));
            for (size_t i = 0; i < all.size(); ++i) engines[i % engines.size()]->add(all[i]);
            RecordRunTable runs;
            for (auto& e : engines) {
                e->close();
                addRuns(runs, e->runs());
            }
            std::sort(all.begin(), all.end());
            std::unique_ptr<AltAlignMerger> m = openAltAlignMerger(kName, runs, threads);
            EXPECT_EQ(readAll(*m), all) << limit << " " << threads;
        }
    }
}

namespace {

// Counts up forever, or throws once it has given `fail` records.
class CountingStream : public RecordStream<AltAlign> {
public:
    explicit CountingStream(long fail = -1) : fail_(fail) {}
    int fetch(AltAlign** rec) override {
        if (n_ == fail_) throw RuntimeError("HybridStage2: broken run");
        if (!*rec) *rec = new AltAlign();
        **rec = aa(0, uint32_t(n_++), 10, 0, 0, 10);
        return 1;
    }

private:
    long fail_;
    long n_ = 0;
};

}  // namespace

TEST(AltAlignRuns, ReadAheadFailuresAndEarlyDrop) {
    {
        // The producer fails after more than the three buffers hold: the
        // reader gets the error once it has read what came before.
        AsyncAggregateRecordStream<AltAlign> s;
        s.source = new CountingStream(20000);
        s.ownsSource = true;
        s.start();
        AltAlign* r = nullptr;
        long n = 0;
        try {
            while (s.fetch(&r) > 0) ++n;
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "HybridStage2: broken run");
        }
        // What came in whole buffers before the failure.
        EXPECT_EQ(n, 3 * 5120);
        delete r;
    }
    {
        // Dropped early with a producer waiting for a free buffer.
        AsyncAggregateRecordStream<AltAlign> s;
        s.source = new CountingStream();
        s.ownsSource = true;
        s.start();
        AltAlign* r = nullptr;
        for (int i = 0; i < 10; ++i) ASSERT_EQ(s.fetch(&r), 1);
        EXPECT_EQ(r->rs, 9u);
        delete r;
    }
    testutil::TempDir dir;
    // Runs that cannot be opened.
    const struct {
        std::string path, reason;
    } bad[] = {{dir.path(), "Is a directory"}, {dir.file("gone"), "No such file or directory"}};
    for (const auto& b : bad) {
        try {
            openAltAlignMerger(kName, RecordRunTable{{b.path, {{0, -1}}}}, 2);
            ADD_FAILURE() << "opened " << b.path;
        } catch (const RuntimeError& e) {
            const std::string want = std::string(kName) + ": Cannot not open file " + b.path + ", " + b.reason;
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    }
    // A short record at the end of a file ends its run.
    const std::string cut = dir.file("cut");
    {
        RecordHelperHelper h(kName, "alt.bam.aa", dir.path(), 1 << 20);
        h.add(aa(0, 1, 2, 0, 0, 1));
        h.add(aa(0, 3, 4, 0, 0, 1));
        h.close();
        const std::string run = h.runs().begin()->first;
        testutil::runOutput("head -c 40 '" + run + "' > '" + cut + "'");
    }
    std::unique_ptr<AltAlignMerger> m = openAltAlignMerger(kName, RecordRunTable{{cut, {{0, -1}}}}, 1);
    EXPECT_EQ(readAll(*m), std::vector<AltAlign>{aa(0, 1, 2, 0, 0, 1)});
}

TEST(AltAlignFlush, ExtendSortJoinHandOver) {
    testutil::TempDir dir;
    Contig c;
    c.name = "chr1";
    c.length = 1000;
    const std::vector<Contig> contigs{c};
    std::deque<Contig> haps(2);
    haps[0].name = "h0";
    haps[0].length = 300;
    haps[1].name = "h1";
    haps[1].length = 5000;
    const struct {
        uint32_t ext;
        std::vector<AltAlign> in;
        std::vector<AltAlign> out;
    } cases[] = {
        // No extension: nothing moves.
        {0, {aa(0, 200, 260, 0, 10, 70), aa(0, 100, 150, 0, 20, 70)}, {aa(0, 100, 150, 0, 20, 70), aa(0, 200, 260, 0, 10, 70)}},
        // Near the contig start the shift is bound by rs, near the haplotype's
        // end by its length; the widened records then overlap and join.
        {20, {aa(0, 5, 50, 0, 100, 145), aa(0, 60, 80, 0, 150, 290)}, {aa(0, 0, 90, 0, 95, 300)}},
        // By hs at the start, by the contig end at the end.
        {20, {aa(0, 900, 995, 1, 3, 98)}, {aa(0, 897, 1000, 1, 0, 103)}},
        // Different haplotypes do not join.
        {10, {aa(0, 100, 200, 1, 100, 200), aa(0, 150, 250, 0, 150, 250)}, {aa(0, 90, 210, 1, 90, 210), aa(0, 140, 260, 0, 140, 260)}},
    };
    for (const auto& t : cases) {
        RecordHelperHelper h(kName, "alt.bam.aa", dir.path(), 1 << 20);
        std::list<AltAlign> pending(t.in.begin(), t.in.end());
        flushAltAligns(pending, t.ext, contigs, haps, 1500, 0, h);
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(h.recordCount(), t.out.size());
        h.close();
        std::unique_ptr<AltAlignMerger> m = openAltAlignMerger(kName, h.runs(), 1);
        std::vector<AltAlign> got = readAll(*m), want = t.out;
        std::sort(want.begin(), want.end());
        std::string g, w;
        for (const AltAlign& a : got) g += a.toString() + " ";
        for (const AltAlign& a : want) w += a.toString() + " ";
        EXPECT_EQ(g, w);
    }
}

TEST(AltAlignParts, ShardTable) {
    std::vector<Contig> contigs(4);
    const char* names[] = {"a", "b", "c", "d"};
    const uint32_t lengths[] = {0, 1000000, 1000001, 10};
    for (int i = 0; i < 4; ++i) {
        contigs[size_t(i)].name = names[i];
        contigs[size_t(i)].length = lengths[i];
    }
    MbShardTable t(contigs);
    EXPECT_EQ(t.contigFirstShard, (std::vector<int>{0, 0, 1, 3, 4}));
    EXPECT_EQ(t.shardEnds, (std::vector<uint32_t>{1000000, 1000000, 2000000, 1000000}));
    EXPECT_EQ(t.total(), 4);
    EXPECT_EQ(t.shardOf(aa(1, 999999, 1000000, 0, 0, 1)), 0);
    EXPECT_EQ(t.shardOf(aa(2, 1000000, 1000001, 0, 0, 1)), 2);
    EXPECT_EQ(t.shardOf(aa(3, 5, 6, 0, 0, 1)), 3);
    EXPECT_EQ(t.shardOf(aa(0, 0, 1, 0, 0, 1)), -1);   // an empty contig has no shard
    EXPECT_EQ(t.shardOf(aa(4, 0, 1, 0, 0, 1)), -1);
    EXPECT_EQ(t.shardOf(aa(-1, 0, 1, 0, 0, 1)), -1);
}

namespace {

// A remap run's end over the fixture: chr1 of 2.3 Mb, chr2 of 5 kb, hap0 on
// chr1 and hap1 on chr2 with an insertion.
struct DoneFixture : AltFixture {
    HapReadInfo info1;
    std::vector<AltAlign> aligns;
    MbShardTable shards;

    explicit DoneFixture(bool withReadGroup = true)
        : AltFixture(2300000, 5000, withReadGroup), shards(contigs) {
        info1.contig = "chr2";
        info1.start = 1000;
        info1.bases = chr2.substr(1000, 100) + "ACGTTGCAACGTTGCAACGT" + chr2.substr(1100, 280);
        info1.cigar = Cigar("100M20I280M");
        infos[1] = &info1;
        Contig h;
        h.name = "hap1";
        h.length = 400;
        hapContigs.push_back(h);
        std::mt19937 rng(5);
        for (int i = 0; i < 300; ++i) {
            const int tid = int(rng() % 2);
            const uint32_t len = 40 + rng() % 80;
            const uint32_t rs = uint32_t(rng() % (contigs[size_t(tid)].length - 50));
            const int hid = int(rng() % 2);
            const uint32_t hs = uint32_t(rng() % (hapContigs[size_t(hid)].length - len));
            aligns.push_back(aa(tid, rs, rs + len, hid, hs, hs + len, rng() % 2));
            if (i % 7 == 0) aligns.push_back(aligns.back());  // repeats join into one
        }
        // Records in every 1-Mb shard of chr1, and one reaching past chr2's end.
        aligns.push_back(aa(0, 1999990, 2000050, 0, 10, 70));
        aligns.push_back(aa(1, 4950, 5100, 0, 200, 350));
    }

    // The records spilled by three engines into runs.
    RecordRunTable runs(int64_t limit = 28 * 13) {
        RecordRunTable all;
        std::vector<std::unique_ptr<RecordHelperHelper>> engines;
        for (int e = 0; e < 3; ++e)
            engines.emplace_back(new RecordHelperHelper(kName, dir.file("alt.bam.aa"), dir.path(), limit));
        for (size_t i = 0; i < aligns.size(); ++i) engines[i % 3]->add(aligns[i]);
        for (auto& e : engines) {
            e->close();
            addRuns(all, e->runs());
        }
        return all;
    }

    // Runs doneAltAligns into <tag>.bam and <tag>.bed.
    AltAlignDone done(const std::string& tag, thread_coop* pool, int debug) {
        writers.emplace_back(new HapBamWriter(&context, OutputHeader(header.get()), {}));
        writers.back()->open(dir.file(tag + ".bam").c_str());
        AltAlignDone d;
        d.name = kName;
        d.altBam = dir.file(tag + ".bam");
        d.allBed = dir.file(tag + ".bed");
        d.tempDir = dir.path();
        d.ref = ref.get();
        d.contigs = &contigs;
        d.contigIndex = &index;
        d.hapContigs = &hapContigs;
        d.hapInfos = &infos;
        d.readGroup = readGroup();
        d.shards = &shards;
        d.altWriter = writers.back().get();
        d.pool = pool;
        d.maxSpan = 150;
        d.debug = debug;
        return d;
    }

    // The records left once each part of at most maxPart records is joined.
    size_t joinedCount(size_t maxPart) const {
        std::vector<AltAlign> all = aligns;
        std::sort(all.begin(), all.end());
        size_t n = 0;
        for (size_t i = 0; i < all.size();) {
            std::list<AltAlign> part;
            const int64_t shard = shards.shardOf(all[i]);
            while (i < all.size() && shards.shardOf(all[i]) == shard && part.size() < maxPart) part.push_back(all[i++]);
            joinAltAligns(part, 150, 0);
            n += part.size();
        }
        return n;
    }

    std::string haps() {
        const std::string p = dir.file("haps.tsv");
        testutil::writeFile(p, "chr1\t100\t500M\t" + info.bases + "\nchr2\t1000\t100M20I280M\t" + info1.bases + "\n");
        return p;
    }

    std::vector<std::unique_ptr<HapBamWriter>> writers;
};

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(AltAlignParts, CutAtShardsAndCounts) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    DoneFixture f;
    AltAlignDone d = f.done("cut", nullptr, 0);
    const AltAlignParts parts = mergeAltAlignParts(d, f.runs(), 40);
    EXPECT_EQ(parts.total, f.aligns.size());
    ASSERT_GT(parts.paths.size(), 4u);
    // Every run file is gone; the parts are in the temporary directory.
    for (const std::string& name : testutil::listDir(f.dir.path()))
        EXPECT_EQ(name.find("alt.bam.aa"), std::string::npos) << name;
    std::vector<AltAlign> back;
    std::vector<std::string> shardsSeen;
    size_t previous = 0;
    for (size_t k = 0; k < parts.paths.size(); ++k) {
        EXPECT_NE(parts.paths[k].find("/cut.bam.sort.aa_" + std::to_string(k)), std::string::npos);
        std::list<AltAlign> part;
        readAltAligns(parts.paths[k], part);
        ASSERT_FALSE(part.empty());
        EXPECT_LE(part.size(), 40u);
        // A new part at a new shard, else only when the part is full.
        if (k > 0 && parts.shards[k] == parts.shards[k - 1]) {
            EXPECT_EQ(previous, 40u) << k;
        }
        previous = part.size();
        back.insert(back.end(), part.begin(), part.end());
        // The Python reader: sorted, and all of one shard, the one named.
        const std::string text = runText(parts.paths[k], 0, fileSize(parts.paths[k]));
        const std::string shard = std::to_string(parts.shards[k] < 3 ? 0 : 1) + ":" + std::to_string(parts.shards[k] % 3);
        EXPECT_EQ(text, std::to_string(part.size()) + " 1 " + shard);
        if (shardsSeen.empty() || shardsSeen.back() != shard) shardsSeen.push_back(shard);
    }
    std::vector<AltAlign> want = f.aligns;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(back, want);
    // chr1's three shards and chr2's one.
    EXPECT_EQ(shardsSeen, (std::vector<std::string>{"0:0", "0:1", "0:2", "1:0"}));
}

TEST(AltAlignDone, WritesTheBamAndTheRanges) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    DoneFixture f;
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    struct Run {
        const char* tag;
        thread_coop* pool;
        int debug;
        size_t maxPart;
    } runs[] = {{"seq", nullptr, 0, 1000000}, {"pool", &pool, 0, 1000000}, {"small", &pool, 0, 7},
                {"dbg", &pool, 1, 7}};
    for (const Run& r : runs) {
        const AltAlignDone d = f.done(r.tag, r.pool, r.debug);
        EXPECT_EQ(doneAltAligns(d, f.runs(), r.maxPart), f.aligns.size()) << r.tag;
    }
    pool.stopPool();
    // Parts in parallel or in turn: the same bytes.
    for (const auto& same : {std::make_pair("seq", "pool"), std::make_pair("small", "dbg")}) {
        EXPECT_TRUE(slurp(f.dir.file(std::string(same.first) + ".bam")) ==
                    slurp(f.dir.file(std::string(same.second) + ".bam")))
            << same.second;
        EXPECT_EQ(slurp(f.dir.file(std::string(same.first) + ".bed")),
                  slurp(f.dir.file(std::string(same.second) + ".bed")))
            << same.second;
    }
    // Every record joined within its part is written, sorted, however the
    // parts were cut: none is dropped at the start of the next part.
    for (const Run& r : runs) {
        const std::string out = f.dir.file(std::string(r.tag) + ".bam");
        EXPECT_EQ(testutil::runOutput("samtools view -c '" + out + "'"),
                  std::to_string(f.joinedCount(r.maxPart)) + "\n")
            << r.tag;
        EXPECT_EQ(testutil::runOutput("samtools sort -O sam '" + out + "' 2>/dev/null | grep -v '^@'"),
                  testutil::runOutput("samtools view '" + out + "'"))
            << r.tag;
    }
    const std::string bam = slurp(f.dir.file("seq.bam")), bed = slurp(f.dir.file("seq.bed"));
    // Nothing left behind but the outputs and the fixture's files.
    for (const std::string& name : testutil::listDir(f.dir.path()))
        EXPECT_TRUE(name.find(".aa") == std::string::npos && name.find(".bam_") == std::string::npos) << name;

    const std::string out = f.dir.file("seq.bam");
    EXPECT_EQ(system(("samtools quickcheck -u '" + out + "'").c_str()), 0);
    const std::vector<std::string> recs = testutil::lines(testutil::runOutput("samtools view '" + out + "'"));
    ASSERT_GT(recs.size(), 100u);
    EXPECT_LT(recs.size(), f.aligns.size());  // repeats joined
    // The index written beside it answers as samtools' own does.
    const std::string own = testutil::runOutput("samtools view -c '" + out + "' chr1:1000000-2000000");
    EXPECT_EQ(system(("cp '" + out + "' '" + f.dir.file("copy.bam") + "' && samtools index '" +
                      f.dir.file("copy.bam") + "'").c_str()),
              0);
    EXPECT_EQ(own, testutil::runOutput("samtools view -c '" + f.dir.file("copy.bam") + "' chr1:1000000-2000000"));
    EXPECT_NE(own, "0\n");
    for (const std::string& rec : recs) EXPECT_NE(rec.find("\tRG:Z:g1\tZH:Z:A"), std::string::npos) << rec;

    // pysam recomputes each record's ZT from the haplotype records.
    QV_NEED(system("/usr/bin/python3 -c 'import pysam' >/dev/null 2>&1") == 0, "python3-pysam");
    EXPECT_EQ(python("alt_bam_check.py", "'" + out + "' '" + f.haps() + "'"),
              "ok " + std::to_string(recs.size()) + "\n");

    // bedtools merge finds nothing left to join once the start is 0-based.
    QV_NEED(testutil::haveTool("bedtools"), "bedtools");
    ASSERT_FALSE(bed.empty());
    testutil::writeFile(f.dir.file("zero.bed"),
                        testutil::runOutput("awk -v OFS='\\t' '{print $1, $2 - 1, $3}' '" + f.dir.file("seq.bed") + "'"));
    EXPECT_EQ(testutil::runOutput("bedtools merge -d 0 -i '" + f.dir.file("zero.bed") +
                                  "' | awk -v OFS='\\t' '{print $1, $2 + 1, $3}'"),
              bed);
}

TEST(AltAlignDone, NothingToWrite) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    DoneFixture f;
    const AltAlignDone d = f.done("none", nullptr, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(doneAltAligns(d, RecordRunTable()), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // The count line once.
    EXPECT_EQ(err.find("Total alt aligns 0 in 0 parts, mem="), 0u) << err;
    EXPECT_EQ(err.find("Total alt aligns", 1), std::string::npos) << err;
    EXPECT_EQ(system(("samtools quickcheck '" + d.altBam + "'").c_str()), 0);
    EXPECT_EQ(testutil::runOutput("samtools view -c '" + d.altBam + "'"), "0\n");
    EXPECT_NE(testutil::runOutput("samtools view -H '" + d.altBam + "'").find("@SQ\tSN:chr2"), std::string::npos);
    EXPECT_EQ(fileSize(d.allBed), 0);
}

TEST(AltAlignDone, WithoutReadGroupsAndWithAMissingHaplotype) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    {
        DoneFixture f(false);
        const AltAlignDone d = f.done("norg", nullptr, 0);
        doneAltAligns(d, f.runs());
        const std::vector<std::string> recs = testutil::lines(testutil::runOutput("samtools view '" + d.altBam + "'"));
        ASSERT_FALSE(recs.empty());
        for (const std::string& rec : recs) EXPECT_EQ(rec.find("RG:Z:"), std::string::npos) << rec;
    }
    // A part task that fails reaches the caller once the tasks have ended.
    DoneFixture f;
    f.infos.erase(1);
    thread_coop pool;
    for (int i = 0; i < 2; ++i) pool.startWorker([] {});
    const AltAlignDone d = f.done("fail", &pool, 0);
    try {
        doneAltAligns(d, f.runs(), 20);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to find hap hap1");
    }
    pool.stopPool();
}
