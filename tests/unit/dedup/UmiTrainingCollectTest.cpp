// The UMI context's training statistics over a deep simulated target: the
// training sites against samtools mpileup depth, the family counts against
// a pysam grouping, the per-cycle rates against the simulator's, and the
// same counts whatever the thread count and shard size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../../support/TestUtil.h"
#include "../readdata/ReadTestUtil.h"
#include "../umi/UmiSimUtil.h"
#include "algo/algo/AlgoContext.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/train/UmiCycleRateFit.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/train/UmiLocusDepth.h"
#include "algo/umi/train/UmiRepeatModel.h"
#include "algo/umi/train/UmiTrainingStats.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VcfMerge.h"

using namespace UMI_MODEL;

namespace {

constexpr double kMu1 = 1e-3;
constexpr uint32_t kFlagMask = 0x20B04;

std::vector<std::vector<long>> oracle(const std::string& args) {
    std::vector<std::vector<long>> out;
    for (const auto& words : umisim::oracleWords("dedup/umi_training_oracle.py", args)) {
        out.emplace_back();
        for (const std::string& w : words) out.back().push_back(std::stol(w));
    }
    return out;
}

// The simulator's deep target, made once per run and loaded once per process.
struct DeepTarget {
    std::string dir;
    std::unique_ptr<BAMHandle> handle;
    std::unique_ptr<ReadFileHeader> header;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
    bool ok = false;

    DeepTarget() {
        dir = umisim::sharedSimulation("umitrain", 11, "--deep-target 700 --mu1 " + std::to_string(kMu1));
        if (dir.empty()) return;
        handle = openBamFile(bam().c_str(), nullptr, 0);
        if (!handle) return;
        header.reset(new ReadFileHeader(std::vector<BAMHandle*>{handle.get()}, nullptr, 1));
        bam1_t* b = bam1_init();
        while (handle->bam_read1(b) > 0) owned.emplace_back(new BAMRead(b, header->getReadGroup(b, 0), 0));
        bam1_destroy(b);
        for (auto& r : owned) reads.push_back(r.get());
        ok = !reads.empty();
    }
    std::string bam() const { return dir + "/deep.bam"; }
    static DeepTarget& get() {
        static DeepTarget t;
        return t;
    }
};

// A context as LocusCollector's consensus mode builds it: UMIs in RX,
// grouped exactly, base model only.
struct Collector {
    BarcodeECCModelBase ecc{"RX"};
    UmiContext umi;
    explicit Collector(const ReadFileHeader* h, int minBaseQual) : umi(h) {
        umi.param.umi_tag = "RX";
        umi.eccModel = &ecc;
        umi.modelMinBaseQual = minBaseQual;
        umi.algoName = "LocusCollector";
    }
};

// Shards of width w over [0, len), each given the reads within 600 bases
// of it so that its pairs are whole.
void collectShards(Collector& c, const std::vector<Read*>& reads, int len, int w, thread_coop* pool) {
    AlgoContext ctx;
    ctx.pool = pool;
    DedupParams params;
    for (int b = 0; b < len; b += w) {
        const int e = std::min(len, b + w);
        std::vector<Read*> shard;
        for (Read* r : reads)
            if (int64_t(r->pos) < e + 600 && int64_t(r->end) > b - 600) shard.push_back(r);
        DedupImpl::collectUmiModelData(ctx, Locus(b), Locus(e), shard, kFlagMask, {0}, params, c.umi);
    }
}

// Site -> everything the fit and the dump read of it.
typedef std::map<int, std::vector<long>> SiteTable;
SiteTable siteTable(const LocusAlleleCount& lac) {
    SiteTable t;
    for (const auto& kv : lac.stats)
        for (size_t k = 0; k < kv.second.size(); ++k) {
            const AlleleCount& a = kv.second[k];
            std::vector<long>& v = t[kv.first.start + int(k)];
            for (int i = 0; i < 8; ++i) v.push_back(a.base.nFamily[i]), v.push_back(a.base.qFamily[i]);
            v.push_back(a.base.major);
            v.push_back(a.base.nObs);
            v.push_back(a.base.qObs);
            for (const HistCell& h : a.base.hist) v.push_back(h.n), v.push_back(h.q);
        }
    return t;
}

}  // namespace

TEST(UmiTrainingCollect, DeepTargetSitesFamiliesAndRates) {
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    DeepTarget& t = DeepTarget::get();
    ASSERT_TRUE(t.ok);
    Collector c(t.header.get(), 20);
    collectShards(c, t.reads, 2600, 2600, nullptr);
    ASSERT_TRUE(c.umi.alleleCounts);
    EXPECT_EQ(c.umi.param.model.err_model_train_min_base_qual, 20);

    // Sites: runs of at least 50 positions read by 1000 reads or more.
    std::vector<std::pair<long, long>> want;
    for (const auto& v : oracle("runs '" + t.bam() + "' 1000 50")) want.emplace_back(v[0], v[1]);
    std::vector<std::pair<long, long>> got;
    for (const auto& kv : c.umi.alleleCounts->stats) got.emplace_back(kv.first.start, kv.first.end);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);

    // Families by size at every site.
    std::map<std::pair<long, long>, long> fams;
    for (const auto& v : oracle("families '" + t.bam() + "' 0 2600")) fams[{v[0], v[1]}] = v[2];
    long checked = 0;
    for (const auto& kv : c.umi.alleleCounts->stats)
        for (size_t k = 0; k < kv.second.size(); ++k) {
            const long pos = kv.first.start + long(k);
            for (int l = 2; l <= 8; ++l) {
                auto it = fams.find({pos, l});
                const long n = it == fams.end() ? 0 : it->second;
                EXPECT_EQ(kv.second[k].base.nFamily[l - 1], n) << pos << " size " << l;
                ++checked;
            }
        }
    EXPECT_GT(checked, 1000);

    // The fit before the cycle adjustment gives back the simulated rates.
    double q[8];
    ASSERT_TRUE(estimate_mu_cycles(*c.umi.alleleCounts, true, 50, 0.95, false, 0, q));
    EXPECT_GT(q[1], kMu1 / 1.5);
    EXPECT_LT(q[1], kMu1 * 1.5);
    EXPECT_GT(q[2], kMu1 / 2 / 2);
    EXPECT_LT(q[2], kMu1 / 2 * 2);
    ErrorModelParam p;
    UMIBaseErrorModelByBigData model(p);
    ASSERT_TRUE(calc_mu_base(model, *c.umi.alleleCounts));
    ASSERT_TRUE(model.tree);
    EXPECT_GE(model.cycle_rates.size(), 4u);
}

TEST(UmiTrainingCollect, CountsDoNotDependOnThreadsOrShards) {
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    DeepTarget& t = DeepTarget::get();
    ASSERT_TRUE(t.ok);
    Collector whole(t.header.get(), 20);
    collectShards(whole, t.reads, 2600, 2600, nullptr);
    ASSERT_TRUE(whole.umi.alleleCounts);
    const SiteTable want = siteTable(*whole.umi.alleleCounts);
    ASSERT_FALSE(want.empty());
    for (int width : {2600, 700, 333}) {
        for (int threads : {1, 8}) {
            SCOPED_TRACE("shard " + std::to_string(width) + ", threads " + std::to_string(threads));
            thread_coop pool;
            for (int i = 0; i < threads; ++i) pool.startWorker([] {});
            Collector c(t.header.get(), 20);
            collectShards(c, t.reads, 2600, width, &pool);
            pool.stopPool();
            ASSERT_TRUE(c.umi.alleleCounts);
            EXPECT_TRUE(siteTable(*c.umi.alleleCounts) == want);
        }
    }
}

TEST(UmiTrainingCollect, QualityCutoffFromTheRegionUnlessSet) {
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    DeepTarget& t = DeepTarget::get();
    ASSERT_TRUE(t.ok);
    QualHistogram qd{};
    for (const Read* r : t.reads)
        for (int i = 0; i < r->len; ++i) ++qd[r->getQuals()[i]];
    const int cutoff = baseQualCutoff(qd);
    EXPECT_GE(cutoff, 32);
    EXPECT_LE(cutoff, 36);
    for (int set : {0, 20, 40}) {
        Collector c(t.header.get(), set);
        collectShards(c, t.reads, 2600, 2600, nullptr);
        EXPECT_EQ(c.umi.param.model.err_model_train_min_base_qual, set >= 1 ? set : std::max(cutoff, 25)) << set;
    }
}

namespace {
// n pairs of 60M mates (first forward at 100, second reverse at 140) with
// the UMI umi, and optionally one pair whose reads both claim to be first.
std::vector<std::unique_ptr<BAMRead>> pairsAt(int n, bool badPair, int isize = 100, const char* cigar = "60M",
                                              int matePos = 140) {
    std::vector<std::unique_ptr<BAMRead>> v;
    const std::string aux = std::string("RXZ") + "ACGTACGT" + '\0';
    for (int i = 0; i < n; ++i) {
        const std::string name = "p" + std::to_string(i);
        const uint16_t second = badPair && i == n - 1 ? 0x40 : 0x80;
        v.push_back(readtest::makeRead(readtest::RecordSpec(name, 0x1 | 0x2 | 0x40 | 0x20, 0, 100, cigar, 0, matePos, isize, "",
                                                            {}, aux)));
        v.push_back(readtest::makeRead(readtest::RecordSpec(name, uint16_t(0x1 | 0x2 | 0x10 | second), 0, matePos, cigar, 0,
                                                            100, -isize, "", {}, aux)));
    }
    return v;
}
// The reads carry no read group: the bit that marks that (and that the
// flag mask holds) is cleared, as for reads of a known group.
std::vector<Read*> raw(const std::vector<std::unique_ptr<BAMRead>>& v) {
    std::vector<Read*> out;
    for (const auto& r : v) {
        r->extFlags = 0;
        out.push_back(r.get());
    }
    return out;
}
}  // namespace

namespace {
// A header of contig chr1 (1000 bases) and read group g, through samtools.
struct SmallHeader {
    testutil::TempDir dir;
    std::unique_ptr<BAMHandle> handle;
    std::unique_ptr<ReadFileHeader> header;
    SmallHeader() {
        const std::string sam =
            dir.write("h.sam", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:g\tSM:s\n");
        const std::string bam = dir.file("h.bam");
        if (system(("samtools view -b -o '" + bam + "' '" + sam + "'").c_str()) != 0) return;
        handle = openBamFile(bam.c_str(), nullptr, 0);
        if (handle) header.reset(new ReadFileHeader(std::vector<BAMHandle*>{handle.get()}, nullptr, 1));
    }
};

// Training sites of the first n reads of 500 pairs whose mates (100M at 100
// and 120) are read by every read over 80 positions, with a barcode model.
std::unique_ptr<LocusAlleleCount> barcodeSites(const ReadFileHeader* header, size_t n) {
    auto reads = pairsAt(500, false, 120, "100M", 120);
    std::vector<Read*> list = raw(reads);
    list.resize(n);
    BarcodeECCModelBase ecc("RX");
    UmiContext umi(header);
    umi.param.umi_tag = "RX";
    umi.eccModel = &ecc;
    AlgoContext ctx;
    return umi.collectLocusStats(ctx, 0, 1000, list, nullptr, nullptr);
}

// The training statistics of one 1000-base shard of the reads, without a
// barcode model (600 reads, runs of 10).
std::unique_ptr<UmiContext> collected(const ReadFileHeader& header, const std::vector<std::unique_ptr<BAMRead>>& reads,
                                      int minQual = 0) {
    auto umi = std::make_unique<UmiContext>(&header);
    umi->param.umi_tag = "RX";
    umi->modelMinBaseQual = minQual;
    AlgoContext ctx;
    DedupParams params;
    DedupImpl::collectUmiModelData(ctx, 0, 1000, raw(reads), kFlagMask, {0}, params, *umi);
    return umi;
}
}  // namespace

TEST(UmiTrainingCollect, PairsWithOneFirstOfPairBitFail) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    SmallHeader small;
    ASSERT_TRUE(small.header);
    auto good = collected(*small.header, pairsAt(300, false));
    ASSERT_TRUE(good->alleleCounts);
    ASSERT_EQ(good->alleleCounts->stats.size(), 1u);
    EXPECT_EQ(good->alleleCounts->stats.begin()->first, (TidInterval{0, 140, 160}));
    try {
        collected(*small.header, pairsAt(300, true));
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Dedup: reads p299 are not pairend reads"), std::string::npos) << e.what();
    }
    auto few = pairsAt(300, false);
    few.pop_back();  // 599 reads are too few
    EXPECT_FALSE(collected(*small.header, few)->alleleCounts);
}

// The repeat sites' reference fetch fails where the FASTA's lines do not
// match its index (found at the first fetch): the run stops naming the
// interval.
TEST(UmiTrainingCollect, RepeatSitesNameTheIntervalOfAFailedFetch) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    SmallHeader small;
    ASSERT_TRUE(small.header);
    testutil::TempDir dir;
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += std::string(50, "ACGT"[i % 4]) + "\n";
    const std::string good = dir.write("good.fa", ">chr1\n" + lines);
    dir.write("good.fa.fai", "chr1\t1000\t6\t50\t51\n");
    const std::string fa = dir.write("cut.fa", ">chr1\n" + lines);
    dir.write("cut.fa.fai", "chr1\t1000\t6\t1000\t1001\n");
    auto reads = pairsAt(300, false);
    UmiContext umi(small.header.get());
    umi.param.umi_tag = "RX";
    umi.param.use_repeat_model = 1;
    AlgoContext ctx;
    FAHandle whole(good.c_str());
    ctx.reference = &whole;
    std::unique_ptr<LocusRepeatCount> repeats;
    umi.collectLocusStats(ctx, 0, 1000, raw(reads), &repeats, nullptr);
    ASSERT_TRUE(repeats);  // a sound reference gives the sites their windows
    EXPECT_FALSE(repeats->windowIndex.empty());
    FAHandle reference(fa.c_str());
    ctx.reference = &reference;
    try {
        umi.collectLocusStats(ctx, 0, 1000, raw(reads), &repeats, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("repeat-count interval chr1:"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(fa), std::string::npos) << e.what();
    }
}

// Score-info collection with a UMI context ends with the UMI step.
TEST(UmiTrainingCollect, ScoreInfoCollectionFeedsTheContext) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    SmallHeader small;
    ASSERT_TRUE(small.header);
    testutil::TempDir dir;
    VcfLineRecordHelper out("score", "score.tmp", dir.path(), 1 << 20);
    NamedCounters counters;
    UmiContext umi(small.header.get());
    umi.param.umi_tag = "RX";
    auto reads = pairsAt(300, false);
    AlgoContext ctx;
    DedupParams params;
    DedupImpl::collectScoreInfo(ctx, 0, 1000, raw(reads), kFlagMask, {0}, params, out, counters, false, &umi);
    ASSERT_TRUE(umi.alleleCounts);
    EXPECT_EQ(umi.alleleCounts->stats.begin()->first, (TidInterval{0, 140, 160}));
    EXPECT_EQ(counters["reads"], 600u);
}

TEST(UmiTrainingCollect, LongInsertsAreLeftOutOnceTheTrainingQualityIsSet) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    SmallHeader small;
    ASSERT_TRUE(small.header);
    for (int minQual : {0, 20}) {
        auto umi = collected(*small.header, pairsAt(300, false, 700), minQual);
        ASSERT_TRUE(umi->alleleCounts);
        // One family of 300 pairs: each mate's datum is sampled to 8 reads.
        umi->alleleCounts->buildIndex();  // the totals are reached through their intervals
        const AlleleCount* a = umi->alleleCounts->lookup(0, 150);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->base.nFamily[7], minQual ? 0 : 2) << minQual;
    }
}

namespace {
// Families of size 8 (sampled) at a site both mates of 300 pairs read.
int sampledFamiliesAt150(const ReadFileHeader& header) {
    auto umi = collected(header, pairsAt(300, false));
    if (!umi->alleleCounts) return -1;
    umi->alleleCounts->buildIndex();
    const AlleleCount* a = umi->alleleCounts->lookup(0, 150);
    return a ? a->base.nFamily[7] : -1;
}
}  // namespace

TEST(UmiTrainingCollect, MatesAreOneDatumEach) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    if (getenv("model_combine_overlap")) GTEST_SKIP() << "model_combine_overlap is set";
    SmallHeader h;
    ASSERT_TRUE(h.header);
    EXPECT_EQ(sampledFamiliesAt150(*h.header), 2);
}

// model_combine_overlap is read once per process: this runs in a fresh one.
TEST(UmiTrainingCollect, CombinedMatesAreOneDatum) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SmallHeader h;
    ASSERT_TRUE(h.header);
    EXPECT_EXIT(
        {
            setenv("model_combine_overlap", "1", 1);
            exit(sampledFamiliesAt150(*h.header) == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(UmiTrainingCollect, BarcodeModelWantsAThousandReads) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    if (getenv("model_locus_min_depth")) GTEST_SKIP() << "model_locus_min_depth is set";
    SmallHeader h;
    ASSERT_TRUE(h.header);
    auto got = barcodeSites(h.header.get(), 1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stats.begin()->first, (TidInterval{0, 120, 200}));
    EXPECT_FALSE(barcodeSites(h.header.get(), 999));
}

// The minimum is read once per process: this runs in a fresh one.
TEST(UmiTrainingCollect, EnvironmentSetsTheMinimumReadCount) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SmallHeader h;
    ASSERT_TRUE(h.header);
    EXPECT_EXIT(
        {
            setenv("model_locus_min_depth", "500", 1);
            exit(barcodeSites(h.header.get(), 999) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A malformed minimum warns that the default is used, and the default it is:
// a thousand reads with barcode correction, never 0.
TEST(UmiTrainingCollect, MalformedMinimumReadCountUsesTheDefault) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SmallHeader h;
    ASSERT_TRUE(h.header);
    EXPECT_EXIT(
        {
            setenv("model_locus_min_depth", "abc", 1);
            exit(!barcodeSites(h.header.get(), 999) && barcodeSites(h.header.get(), 1000) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "model_locus_min_depth has the value 'abc'.*the default is used");
}

TEST(UmiTrainingCollect, PrepDataLoadsDepthCountsAndNamesBadFiles) {
    testutil::TempDir dir;
    UmiContext umi(nullptr);
    umi.algoName = "LocusCollector";
    umi.param.model.err_model_mode = 3;
    const std::vector<TidInterval> iv = {{0, 10, 12}, {1, 5, 6}};
    std::vector<int32_t> words;
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 9; ++i) words.push_back(p * 100 + i);
    const std::string path = dir.file("prep.bin");
    testutil::writeFile(path, std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
    umi.loadTrainingPrepData(iv, path);
    ASSERT_TRUE(umi.depthCounts && umi.alleleCounts);
    EXPECT_EQ(umi.depthCounts->flags, 3);
    EXPECT_EQ(umi.depthCounts->lookup(0, 11)->base[2], 102);
    EXPECT_EQ(umi.depthCounts->lookup(0, 11)->indel[0], 104);
    EXPECT_EQ(umi.depthCounts->lookup(1, 5)->indel[4], 208);
    EXPECT_EQ(umi.alleleCounts->stats.size(), 2u);

    testutil::writeFile(path, std::string(reinterpret_cast<const char*>(words.data()), 20 * 4));
    try {
        umi.loadTrainingPrepData(iv, path);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("LocusCollector: Failed to load umi_training_prep_data file " + path),
                  std::string::npos);
    }
    const std::string gone = dir.file("none.bin");
    try {
        umi.loadTrainingPrepData(iv, gone);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("LocusCollector: Failed to open file " + gone + " for read: "),
                  std::string::npos);
    }
}
