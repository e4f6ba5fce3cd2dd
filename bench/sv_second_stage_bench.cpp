// The second detection stage of the structural-variant core, quadratic in
// the seeded clip records: synthetic records (half of them in planted
// junction pairs) at 1 and 8 threads; counters give the pairs tested per
// second and, in the 8-thread runs, the speed-up over the 1-thread run of
// the same size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/DIze/junction/BaseBlockPool.h"
#include "algo/DIze/junction/PackedBases.h"
#include "algo/DIze/junction/SecondStage.h"
#include "base/ThreadCoop.h"

namespace {

constexpr int kSeedK = 16;

// The input of one size. map points at the records in lists, whose sequences are stored through
// pool, so the three must live together.
struct Records {
    BaseBlockPool pool;
    ClipLists lists;
    ClipPointerLists map;
    std::vector<PMUGroup> groups;
    std::map<std::string, int> contigIndex;
    uint64_t pairs = 0;
};

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = kBaseLetters[rng() & 3];
    return s;
}

// n records over four 10 Mb contigs: n / 4 planted junctions (an 'R' and an
// 'L' record each) and n / 2 records clipping random bases.
const Records& recordsFor(size_t n) {
    // Built on first use and kept until exit, so the runs at 1 and 8 threads test the same records
    // and the pointers handed to the second stage stay valid.
    static std::map<size_t, std::unique_ptr<Records>> made;
    std::unique_ptr<Records>& r = made[n];
    if (r) return *r;
    r = std::make_unique<Records>();
    std::mt19937 rng(7);
    const std::vector<std::string> names{"chr1", "chr2", "chr3", "chr4"};
    std::map<std::string, std::string> genome;
    for (const std::string& c : names) genome[c] = randomBases(rng, 10000000);
    auto add = [&](const std::string& c, char side, uint32_t pos, const std::string& clip, const std::string& anchor) {
        PointMtStruct p;
        p.side = side;
        p.pos = pos;
        p.end = pos + 1;
        p.rct = 5;
        p.tmapq = 300;
        p.setSequences(clip, anchor, r->pool, "benchmark");
        // The seed is centred on altLength: for an altLength of 50 it starts at 42 and covers 16
        // bases, up to 57. setSequences has to come first, since altLength and bases are read
        // here.
        p.seedOffset = int16_t(p.altLength - kSeedK / 2);
        p.seedMid = packedKmer(p.bases, p.seedOffset, kSeedK);
        r->lists[c].push_back(p);
    };
    for (size_t j = 0; j < n / 4; ++j) {
        const std::string& c1 = names[rng() % 4];
        const std::string& c2 = names[rng() % 4];
        // Positions run from 200 to 9,999,199, so going back 100 bases cannot wrap and going on
        // 100 stays inside the 10,000,000-base contig.
        const uint32_t p1 = 200 + rng() % 9999000, p2 = 200 + rng() % 9999000;
        // The two records mirror each other: the 'R' one is anchored before p1 and clips into the
        // bases from p2, the 'L' one is anchored from p2 and clips the bases before p1.
        add(c1, 'R', p1, genome[c2].substr(p2, 50), genome[c1].substr(p1 - 100, 100));
        add(c2, 'L', p2, genome[c1].substr(p1 - 50, 50), genome[c2].substr(p2, 100));
    }
    // Starts at the number of planted records and fills up to n: for n = 10000, 5000 are planted
    // and 5000 follow here.
    for (size_t total = n / 4 * 2; total < n; ++total) {
        const std::string& c = names[rng() % 4];
        const uint32_t p = 200 + rng() % 9999000;
        add(c, 'R', p, randomBases(rng, 50), genome[c].substr(p - 100, 100));
    }
    int i = 0;
    for (auto& [c, l] : r->lists) {
        // Addresses are taken only after the last add, so no later insertion can move a record.
        for (PointMtStruct& p : l) r->map[c].push_back(&p);
        r->contigIndex[c] = i++;
    }
    size_t total = 0;
    for (auto& e : r->lists) total += e.second.size();
    // Each unordered pair counts once. 100,000 records give 4,999,950,000 pairs, more than 32 bits
    // hold.
    r->pairs = uint64_t(total) * (total - 1) / 2;
    return *r;
}

void BM_SecondStage(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const int threads = int(state.range(1));
    const Records& rec = recordsFor(n);
    SecondStageParams p;
    p.clipMap = &rec.map;
    p.groups = &rec.groups;
    p.contigIndex = &rec.contigIndex;
    p.minSupport = 3;
    p.minLength = 30;
    p.k = kSeedK;
    // Room for 150 bases, the 50 of a clip plus the 100 of an anchor.
    p.bufferWords = packedWords(150);
    thread_coop pool;
    for (int i = 0; i < threads; ++i) pool.startWorker([] {});
    // Outlives the call so that an 8-thread run can find the 1-thread time of its size. If that
    // run was filtered out, the speedup counter is left off.
    static std::map<size_t, double> oneThreadSeconds;
    double seconds = 0;
    size_t found = 0;
    for (auto _ : state) {
        BreakendPairs out;
        SecondStageProgress progress(0, 0);
        // A clock of its own around the call alone keeps the set-up and destruction of out and
        // progress out of the counters.
        const auto start = std::chrono::steady_clock::now();
        runSecondStage(&pool, p, out, progress);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Reset in each iteration, so the counter gives the pairs of one run and not a sum.
        found = 0;
        for (auto& [c, byIndex] : out.pairs) found += byIndex.size();
    }
    pool.stopPool();
    const double perRun = seconds / double(state.iterations());
    if (threads == 1) oneThreadSeconds[n] = perRun;
    state.counters["pairs_per_s"] = double(rec.pairs) / perRun;
    state.counters["pairs_found"] = double(found);
    if (threads > 1 && oneThreadSeconds.count(n)) state.counters["speedup"] = oneThreadSeconds[n] / perRun;
}
BENCHMARK(BM_SecondStage)
    ->ArgsProduct({{10000, 100000}, {1, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
