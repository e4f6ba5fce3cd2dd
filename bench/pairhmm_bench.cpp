// PairHMM engines on realistic sizes: 150-base reads against 300- and
// 1000-base haplotypes (every cell computed), and batches of 100 reads x 8
// related haplotypes through the calculator (with column reuse). Reported
// as DP cells per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm/PairHMM.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

// range(0) indexes this table, so engineArgs has to count exactly as many entries as stand here.
const char* kNames[] = {"drh", "frh", "dhr", "fhr", "drhneon", "frhneon", "dhrneon", "fhrneon"};

std::string randomSeq(std::mt19937& g, int n) {
    std::string s(size_t(n), 'A');
    for (auto& c : s) c = "ACGT"[g() % 4];
    return s;
}

void BM_Engine(benchmark::State& state) {
    const char* name = kNames[state.range(0)];
    const int R = 150, H = int(state.range(1));
    std::mt19937 g(1);
    // Unrelated haplotypes: no column can be reused.
    std::vector<std::string> haps;
    for (int i = 0; i < 8; ++i) haps.push_back(randomSeq(g, H));
    // The read comes from haplotype 0 alone. H / 3 + R has to fit in H: for H = 300 it covers
    // bases 100 to 249.
    std::string read = haps[0].substr(size_t(H / 3), size_t(R));
    // Touches positions 0, 37, 74, 111 and 148; a base that is already 'C' stays a match.
    for (int i = 0; i < R; i += 37) read[size_t(i)] = 'C';
    std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine(name));
    e->initialize(R, H, 4 * R);
    for (int i = 0; i < R; ++i) e->setTransitions(R, i, uint8_t(20 + i % 20), 45, 45, 10);
    double sink = 0;
    for (auto _ : state) {
        for (const auto& h : haps) sink += e->computeLikelihood(R, read.data(), H, h.data(), false);
    }
    benchmark::DoNotOptimize(sink);
    state.SetLabel(name);
    // One iteration runs the read against 8 haplotypes: 8 x 150 x 300 = 360,000 cells for H = 300.
    state.counters["cells/s"] =
        benchmark::Counter(double(state.iterations()) * 8.0 * R * H, benchmark::Counter::kIsRate);
}

void BM_Batch(benchmark::State& state) {
    const char* name = kNames[state.range(0)];
    const int R = 150, H = int(state.range(1));
    // The engine name reaches the calculator only through this variable, as no call below takes
    // it, so it is set before the engines are initialised.
    setenv("phmm", name, 1);
    initPairHMMEngines();
    std::mt19937 g(2);
    const std::string ref = randomSeq(g, H);
    std::vector<std::string> haps;
    for (int i = 0; i < 8; ++i) {
        std::string h = ref;
        // A drawn letter can equal the old one, so a haplotype differs from ref in at most three
        // places.
        for (int k = 0; k < 3; ++k) h[g() % size_t(H)] = "ACGT"[g() % 4];
        haps.push_back(h);
    }
    std::vector<PHMMAllele> alleles;
    for (size_t i = 0; i < haps.size(); ++i)
        alleles.emplace_back(haps[i].data(), int(haps[i].size()), i == 0 ? PHMMAllele::IS_REF : 0);
    // The reads below point into these strings without owning them, so both vectors must live
    // until the timed loop ends.
    std::vector<std::string> bases, quals;
    // Sized up front because the clips keep the address of each element; growing the vector later
    // would leave them dangling.
    std::vector<Read> reads(100);
    for (int i = 0; i < 100; ++i) {
        // H must be greater than R, or the modulus is zero or wraps. For H = 300 the starts run
        // from 0 to 149.
        const size_t start = g() % size_t(H - R);
        bases.push_back(haps[size_t(i) % 8].substr(start, size_t(R)));
        quals.push_back(std::string(size_t(R), char(30)));
    }
    std::vector<ReadClip> clips;
    for (int i = 0; i < 100; ++i) {
        Read& r = reads[size_t(i)];
        r.qname = "r";
        r.bases = reinterpret_cast<const uint8_t*>(bases[size_t(i)].data());
        r.quals = reinterpret_cast<const uint8_t*>(quals[size_t(i)].data());
        r.len = R;
        r.mapq = 60;
        clips.emplace_back(&r);
    }
    PairHMM hmm(0);
    std::vector<double> matrix(100 * 8);
    for (auto _ : state) {
        // Each iteration starts from the same zeroed matrix of 100 reads by 8 alleles; the fill is
        // part of the measured time.
        std::fill(matrix.begin(), matrix.end(), 0.0);
        calcPairHMMLikelihoods(&hmm, clips, alleles, matrix.data(), 0, 100, 0);
    }
    benchmark::DoNotOptimize(matrix.data());
    state.SetLabel(name);
    // Counts the full tables, 800 x R x H, whether or not a column was reused, so reuse shows up
    // as a higher rate.
    state.counters["cells/s"] =
        benchmark::Counter(double(state.iterations()) * 800.0 * R * H, benchmark::Counter::kIsRate);
    // Cleared and released so that the next run can initialise with its own name.
    unsetenv("phmm");
    releasePairHMMEngines();
}

void engineArgs(benchmark::internal::Benchmark* b) {
    for (int e = 0; e < 8; ++e)
        for (int h : {300, 1000}) b->Args({e, h});
}

}  // namespace

BENCHMARK(BM_Engine)->Apply(engineArgs);
BENCHMARK(BM_Batch)->Apply(engineArgs);
