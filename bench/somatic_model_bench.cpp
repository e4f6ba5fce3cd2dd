// The somatic statistics on their hot paths: the cached diploid model over a
// pileup of read bases (reported as bases per second) and the allele log
// odds of one site (reads x alleles, every refit to convergence), and all
// the fits of one genotyped site: TLOD and NALOD (nAlt + 1 fits each) and
// the tumor and normal allele fractions, uncached; and the strand-artifact
// annotation of one record (not a default key) at depth 200.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/DiploidLikelihoodModel.h"
#include "algo/onco/hapsomatic/HapSomaticAnnotate.h"
#include "algo/onco/hapsomatic/HapSomaticAnnotators.h"
#include "algo/onco/hapsomatic/SomaticGenotype.h"
#include "algo/onco/stats/SomaticLikelihoodModel.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

void BM_CachedDiploidModel(benchmark::State& state) {
    VarAlleleDiploidModelWithCache model;
    model.init(0.02, 0);
    std::mt19937 g(1);
    const int n = 4096;
    std::vector<uint8_t> bases(n), quals(n);
    for (int i = 0; i < n; ++i) {
        bases[i] = uint8_t(g() % 4);
        quals[i] = uint8_t(g() % 42);
    }
    double sums[kDiploidGenotypes] = {};
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) model.addObservation(1, bases[i], quals[i], sums);
        benchmark::DoNotOptimize(sums);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_CachedDiploidModel);

void BM_AlleleLog10Odds(benchmark::State& state) {
    const size_t nRead = size_t(state.range(0)), nAllele = size_t(state.range(1));
    std::mt19937 g(2);
    std::vector<double> log10(nRead * nAllele);
    for (size_t r = 0; r < nRead; ++r) {
        const size_t home = g() % nAllele;
        for (size_t a = 0; a < nAllele; ++a) log10[r * nAllele + a] = a == home ? -0.01 * (g() % 50) : -0.05 * (g() % 200);
    }
    std::vector<double> odds;
    for (auto _ : state) {
        SomaticLikelihoodModel::alleleLog10Odds(nRead, nAllele, log10, odds);
        benchmark::DoNotOptimize(odds.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(nRead * nAllele));
}
BENCHMARK(BM_AlleleLog10Odds)->Args({30, 2})->Args({200, 2})->Args({200, 4})->Args({1000, 3});

void BM_SomaticSiteFits(benchmark::State& state) {
    const size_t nTumor = size_t(state.range(0)), nNormal = size_t(state.range(0)) / 2;
    const size_t nCol = size_t(state.range(1));
    std::mt19937 g(3);
    auto rows = [&](size_t n) {
        std::vector<double> out(n * nCol);
        for (size_t r = 0; r < n; ++r) {
            const size_t home = g() % 10 == 0 ? 1 + g() % (nCol - 1) : 0;
            for (size_t a = 0; a < nCol; ++a) out[r * nCol + a] = a == home ? -0.01 * (g() % 50) : -0.05 * (g() % 200);
        }
        return out;
    };
    const std::vector<double> tumor = rows(nTumor), normal = rows(nNormal);
    std::vector<int> emitted;
    for (size_t k = 0; k + 1 < nCol; ++k) emitted.push_back(int(k));
    SomaticSiteScores scores;
    for (auto _ : state) {
        somaticSiteScores(nCol, tumor, nTumor, normal, nNormal, true, scores);
        benchmark::DoNotOptimize(somaticAlleleFractions(tumor, nTumor, nCol, emitted).data());
        benchmark::DoNotOptimize(somaticAlleleFractions(normal, nNormal, nCol, emitted).data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SomaticSiteFits)->Args({100, 2})->Args({100, 3})->Args({400, 2});

}  // namespace

namespace {

// One record: depth tumor reads, a fifth of them alt, strands alternating;
// both quadrature orders reach 100 from a depth of 198.
void BM_StrandArtifactRecord(benchmark::State& state) {
    const int depth = int(state.range(0));
    ReadGroup tumor;
    tumor.sampleIndex = 0;
    std::vector<Read> reads(static_cast<size_t>(depth));
    std::vector<ReadClip> clips;
    std::vector<double> lik;
    for (int i = 0; i < depth; ++i) {
        Read& r = reads[size_t(i)];
        r.rg = &tumor;
        r.mapq = 60;
        r.flag = i % 2 ? 0x10 : 0;
        clips.emplace_back(&r);
        const bool alt = i % 5 == 0;
        lik.push_back(alt ? -3.0 : -1.0);
        lik.push_back(alt ? -1.0 : -3.0);
    }
    const std::vector<Allele> alts{Allele("C", 1)};
    const std::vector<std::string> names{"TUMOR"};
    const std::vector<int> columnSample{0}, sampleColumn{0};
    hapsomatic::SomaticAnnotationContext ctx;
    ctx.alts = &alts;
    ctx.readClips = &clips;
    ctx.alleleLikelihoods = lik.data();
    ctx.sampleNames = &names;
    ctx.sampleReadGroupIndex = &columnSample;
    ctx.readGroupSample = &sampleColumn;
    ctx.tumorIndex = 0;
    hapsomatic::StrandArtifactAnnotator a(hapsomatic::kStrandArtifactKeys, false);
    for (auto _ : state) {
        VariantContext vc;
        a.annotate(vc, ctx);
        benchmark::DoNotOptimize(vc.format);
    }
}
BENCHMARK(BM_StrandArtifactRecord)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
