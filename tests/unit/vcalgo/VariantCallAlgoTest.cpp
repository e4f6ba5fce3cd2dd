#include "algo/vcalgo/VariantCallAlgo.h"

#include "base/Exception.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>

namespace {

class TestCaller : public VariantCallAlgo {
public:
    class Engine : public VariantCallAlgo::Engine {
    public:
        using VariantCallAlgo::Engine::Engine;
        void exec(Locus, Locus) override {}
    };
    TestCaller(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {}
    Algo::Engine* createEngine(const AlgoContext& ctx) override { return new Engine(ctx, *this); }
};

char* const kArgv[] = {const_cast<char*>("TestCaller"), nullptr};

struct Fixture {
    AlgoContext ctx;
    Contig contig;
    std::unique_ptr<TestCaller> algo;
    std::unique_ptr<TestCaller::Engine> engine;
    Fixture() {
        contig.name = "chr1";
        contig.length = 100000;
        ctx.shard.contig = "chr1";
        ctx.shard.begin = 0;
        ctx.shard.end = 50000;
        ctx.contig = &contig;
        algo.reset(new TestCaller(ctx, 1, const_cast<char**>(kArgv)));
        parseGQBands(algo->gqBands, "1-60,60-99/10,99");
        engine.reset(new TestCaller::Engine(ctx, *algo));
        engine->init();
    }
    void ref(unsigned b, unsigned e, std::vector<double> l) {
        const size_t n = e - b, w = l.size();
        std::vector<char> bases(n, 'A');
        std::vector<int> dp(n, 7);
        std::vector<double> all;
        for (size_t i = 0; i < n; ++i) all.insert(all.end(), l.begin(), l.end());
        engine->addRefConfidence(b, e, bases.data(), dp.data(), all.data(), int(w) - 1);
    }
};

}  // namespace

TEST(GQBands, Parse) {
    struct Case {
        const char* spec;
        bool ok;
        std::vector<int> want;
    } cases[] = {
        {"10-20/3,20", true, {10, 13, 16, 19, 20, INT_MAX}},
        {"5,5", false, {}},
        {"0-10", false, {}},
        {"1-60,50-70", false, {}},
        {"", false, {}},
        {"1-3/0", false, {}},
        {"7", true, {7, INT_MAX}},
        // Each number whole: a tail, a missing bound or step, a step
        // without a range.
        {"12x", false, {}},
        {"1-60x", false, {}},
        {"1-60/1x", false, {}},
        {"1-", false, {}},
        {"1-60/", false, {}},
        {"5/2", false, {}},
        {"1-6,7", true, {1, 2, 3, 4, 5, 7, INT_MAX}},
        // No number past the largest band: a run would hold and write one
        // block per band.
        {"998-1000,1000", true, {998, 999, 1000, INT_MAX}},
        {"1001", false, {}},
        {"1-1001", false, {}},
        {"1-300000000", false, {}},
        {"1-10/1001", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<int> b = {42};
        EXPECT_EQ(parseGQBands(b, c.spec), c.ok) << c.spec;
        if (c.ok) {
            EXPECT_EQ(b, c.want) << c.spec;
        }
    }
    std::vector<int> b;
    ASSERT_TRUE(parseGQBands(b, "1-60,60-99/10,99"));
    EXPECT_EQ(b.size(), 65u);  // 1..59, 60, 70, 80, 90, 99, INT_MAX
    EXPECT_EQ(std::vector<int>(b.end() - 7, b.end()), (std::vector<int>{59, 60, 70, 80, 90, 99, INT_MAX}));
    ASSERT_TRUE(parseGQBands(b, nullptr));
    EXPECT_EQ(b, std::vector<int>{INT_MAX});
}

TEST(VariantCallAlgo, GQBandsPastTheLargestBandSayWhy) {
    const struct {
        const char* spec;
        bool ok, tooLarge;
    } cases[] = {
        {"1-1000,1000", true, false}, {"1001", false, true}, {"1-300000000", false, true},
        {"1-10/1001", false, true},   {"20-10", false, false}, {"5,5", false, false},
    };
    for (const auto& c : cases) {
        std::vector<int> b;
        bool tooLarge = !c.tooLarge;
        EXPECT_EQ(parseGQBands(b, c.spec, &tooLarge), c.ok) << c.spec;
        EXPECT_EQ(tooLarge, c.tooLarge) << c.spec;
    }
}

TEST(GenotypePriors, CoalescentPriorsAndTooHighHeterozygosity) {
    GenotypePriors p;
    const auto& v = p.get(2000, true);
    ASSERT_EQ(v.size(), 2001u);
    double s = 0;
    for (int i = 1; i <= 2000; ++i) s += 0.001 / i;
    EXPECT_NEAR(v[0], std::log10(1 - s), 1e-12);
    EXPECT_NEAR(v[3], std::log10(0.001 / 3), 1e-12);
    EXPECT_EQ(&p.get(2000, true), &v);  // cached
    GenotypePriors hi;
    hi.snpHeterozygosity = 0.5;
    testing::internal::CaptureStderr();
    EXPECT_THROW(hi.get(10, true), RuntimeError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The heterozygosity value is set too high, please reduce it to below 0.341417\n");
    EXPECT_NO_THROW(hi.get(10, false));  // indel heterozygosity untouched
}

TEST(VariantCallEngine, CalcQualEmitDecision) {
    Fixture f;
    auto& e = *f.engine;
    Allele ref("A", 1);
    double qual = -1;
    // a clear variant
    std::vector<Allele> alts = {Allele("C", 1)};
    std::vector<GenotypeLikelihoods> gls = {GenotypeLikelihoods(2, {-20, 0, -20})};
    EXPECT_EQ(e.calcQual(ref, alts, gls, &qual, EMIT_VARIANT, false, true, 30, 30), 1);
    EXPECT_GT(qual, 30);
    // a confident reference site: dropped alternate, -1 in confident and all
    // mode, 0 in variant mode
    std::vector<GenotypeLikelihoods> refgl = {GenotypeLikelihoods(2, {0, -20, -40})};
    for (int mode : {EMIT_VARIANT, EMIT_CONFIDENT, EMIT_ALL}) {
        std::vector<Allele> a = {Allele("C", 1)};
        int want = mode == EMIT_VARIANT ? 0 : -1;
        EXPECT_EQ(e.calcQual(ref, a, refgl, &qual, mode, false, true, 30, 30), want) << mode;
        EXPECT_EQ(a[0].length, 0);  // dropped
    }
    EXPECT_GT(qual, 30);
    // gVCF mode never drops alternates
    std::vector<Allele> g = {Allele("C", 1)};
    e.calcQual(ref, g, refgl, &qual, EMIT_GVCF, false, true, 30, 30);
    EXPECT_EQ(g[0].length, 1);
    // reference confidence below both thresholds in confident mode: nothing
    std::vector<GenotypeLikelihoods> weak = {GenotypeLikelihoods(2, {0, -0.5, -1})};
    std::vector<Allele> w = {Allele("C", 1)};
    EXPECT_EQ(e.calcQual(ref, w, weak, &qual, EMIT_CONFIDENT, false, true, 1000, 1000), 0);
    EXPECT_LT(qual, 1000);
    w = {Allele("C", 1)};
    EXPECT_EQ(e.calcQual(ref, w, weak, &qual, EMIT_CONFIDENT, false, true, qual, 1000), -1);
    // no likelihoods or zero ploidy: 0, QUAL untouched
    qual = 123;
    std::vector<GenotypeLikelihoods> none = {GenotypeLikelihoods(2, {})};
    EXPECT_EQ(e.calcQual(ref, alts, none, &qual, EMIT_ALL, false, true, 30, 30), 0);
    EXPECT_EQ(qual, 123);
    // the multinomial model runs through the same decision
    std::vector<Allele> m = {Allele("C", 1)};
    e.priors.refPseudoCount = 10;
    e.priors.snpPseudoCount = 0.01;
    e.priors.indelPseudoCount = 0.00125;
    EXPECT_EQ(e.calcQual(ref, m, gls, &qual, EMIT_VARIANT, true, true, 30, 30), 1);
    // with a low emit threshold a weak variant is emitted; LowQual is the
    // record's business when its QUAL is below the call threshold
    std::vector<GenotypeLikelihoods> mid = {GenotypeLikelihoods(2, {-5.5, 0, -7}), GenotypeLikelihoods(2, {0, -3, -9}),
                                            GenotypeLikelihoods(2, {0, -3, -9})};
    std::vector<Allele> x = {Allele("G", 1)};
    EXPECT_EQ(e.calcQual(ref, x, mid, &qual, EMIT_VARIANT, false, true, 50, 10), 1);
    EXPECT_LT(qual, 50);
    EXPECT_GT(qual, 10);
}

TEST(VariantCallEngine, ReferenceBlocks) {
    Fixture f;
    auto& e = *f.engine;
    f.ref(1000, 1010, {0, -2.5, -6});  // GQ 25 -> band [20, 30)
    EXPECT_EQ(e.current.bandLow, 25);
    EXPECT_EQ(e.current.bandHigh, 26);
    EXPECT_EQ(e.current.GQs, std::vector<int32_t>(10, 25));
    EXPECT_EQ(e.current.minPL, (std::vector<int32_t>{0, 25, 60}));
    EXPECT_EQ(e.current.start, 1000u);
    EXPECT_EQ(e.current.end, 1010u);
    // a GQ in another band closes the block: the first block of a shard is held
    f.ref(1010, 1020, {0, -20, -30});  // GQ 99
    EXPECT_TRUE(e.hasHeld);
    EXPECT_EQ(e.held.start, 1000u);
    EXPECT_EQ(e.held.end, 1010u);
    EXPECT_EQ(e.current.bandLow, 99);
    EXPECT_EQ(e.current.bandHigh, INT_MAX);
    // a single likelihood gives 99; equal ones give 0
    f.ref(1020, 1021, {0});
    EXPECT_EQ(e.current.GQs.back(), 99);
    EXPECT_EQ(e.current.end, 1021u);
    f.ref(1021, 1022, {-0.1, -0.1, -0.1});
    EXPECT_EQ(e.current.GQs.back(), 0);
    EXPECT_EQ(e.current.bandLow, 0);
    EXPECT_EQ(e.current.bandHigh, 1);
    // default bands split 59 and 60
    f.ref(1022, 1023, {0, -5.9, -9});
    EXPECT_EQ(e.current.bandLow, 59);
    f.ref(1023, 1024, {0, -6.0, -9});
    EXPECT_EQ(e.current.bandLow, 60);
    EXPECT_EQ(e.current.bandHigh, 70);
    // a gap flushes and restarts at the new begin
    f.ref(2000, 2005, {0, -6.0, -9});
    EXPECT_EQ(e.current.start, 2000u);
    EXPECT_EQ(e.current.end, 2005u);
    // positions already covered are skipped
    f.ref(2003, 2008, {0, -6.0, -9});
    EXPECT_EQ(e.current.GQs.size(), 8u);
    EXPECT_EQ(e.current.end, 2008u);
}

TEST(VariantCallEngine, ShardEndsAndResultSize) {
    {
        // no call at all: empty blocks at the shard end, size 1024
        Fixture f;
        auto& e = *f.engine;
        EXPECT_EQ(e.done(), nullptr);  // no writer
        EXPECT_TRUE(e.hasHeld);
        EXPECT_EQ(e.held.start, 50000u);
        EXPECT_EQ(e.held.end, 50000u);
        EXPECT_EQ(e.current.start, 50000u);
    }
    VariantCallAlgo::Result r;
    r.head.start = 10;
    r.head.end = 20;
    r.tail.start = 30;
    r.tail.end = 25;  // covered marker, not a span
    EXPECT_EQ(r.size(), 1024u + 160u);
}

TEST(VariantCallEngine, RecordCoversBlockPositions) {
    Fixture f;
    auto& e = *f.engine;
    f.ref(90, 100, {0, -2.5, -6});
    Allele ref("AC", 2);
    std::vector<Allele> alts = {Allele("A", 1)};
    std::vector<GenotypeLikelihoods> gls;
    e.annotateAndWrite("chr1", 100, &ref, &alts, &gls, nullptr, nullptr, 50, nullptr, 0, 0, nullptr, nullptr);
    // the open block is closed before the record (the shard's first is held)
    ASSERT_TRUE(e.hasHeld);
    EXPECT_EQ(e.held.start, 90u);
    EXPECT_EQ(e.held.end, 100u);
    // start > end: covered up to the record's end
    EXPECT_EQ(e.current.start, 102u);
    EXPECT_EQ(e.current.end, 100u);
    f.ref(100, 110, {0, -2.5, -6});
    EXPECT_EQ(e.current.start, 102u);
    EXPECT_EQ(e.current.end, 110u);
    EXPECT_EQ(e.current.GQs.size(), 8u);
    EXPECT_EQ(e.current.bases.size(), 8u);
    // a shard with only a record holds an empty first block at its position
    Fixture g;
    g.engine->annotateAndWrite("chr1", 300, &ref, &alts, &gls, nullptr, nullptr, 50, nullptr, 0, 0, nullptr,
                               nullptr);
    EXPECT_TRUE(g.engine->hasHeld);
    EXPECT_EQ(g.engine->held.start, 300u);
    EXPECT_EQ(g.engine->held.end, 300u);
}
