// Read-pair placement on a minimizer index of haplotypes.
//
// Kernels (Google Benchmark): the pair entry's methods 1-4 and the
// perfect-match search over simulated pairs on 200 haplotypes of 20 kb.
//
// Tool modes, used by bench/minimizer_pair_bench.sh:
//   minimizer_pair_bench haps OUT.FA
//     writes the kernels' 200 haplotypes as FASTA records h0..h199.
//   minimizer_pair_bench index HAPS.FA INDEX
//     sketches and builds the index of the FASTA records (cid = record
//     number), saves it, loads it back and rebuilds its multi index; prints
//     "sketch S build S save S load S rebuild S peak_kb N".
//   minimizer_pair_bench place INDEX R1.FQ R2.FQ METHOD THREADS OUT
//     loads the index, places every pair with the pair entry's METHOD on
//     THREADS threads and writes "name<TAB>cid<TAB>loc<TAB>strand" of each
//     mate's top candidate ("name<TAB>*" without one) in input order; prints
//     "load S place S pairs N pairs_per_s R" (place: sketching and placing,
//     not reading).
#include "algo/assembler/minimizer/MinimizerSearch.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace MinimizerAligner;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long peakKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct Record {
    std::string name, seq;
};

// FASTA records (sequence lines joined); false when the file cannot be read.
bool readFasta(const char* path, std::vector<Record>& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            out.push_back(Record{line.substr(1, line.find_first_of(" \t") - 1), std::string()});
        } else if (!out.empty()) {
            out.back().seq += line;
        } else if (!line.empty()) {
            return false;
        }
    }
    return true;
}

// Up to n four-line FASTQ records; false on a malformed record.
bool readFastq(std::ifstream& in, size_t n, std::vector<Record>& out) {
    out.clear();
    std::string head, seq, plus, qual;
    while (out.size() < n && std::getline(in, head)) {
        if (head.empty() || head[0] != '@' || !std::getline(in, seq) || !std::getline(in, plus) ||
            !std::getline(in, qual))
            return false;
        out.push_back(Record{head.substr(1, head.find_first_of(" \t") - 1), seq});
    }
    return true;
}

// Sketches every record under its record number and builds the index; the
// records must outlive idx (it keeps their names).
bool buildIndex(const std::vector<Record>& haps, const Param& p, MinimerIndex& idx, double& sketchS, double& buildS) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<Minimizer> ms;
    for (size_t cid = 0; cid < haps.size(); ++cid) {
        if (!sketch(haps[cid].seq.data(), int32_t(haps[cid].seq.size()), p, uint32_t(cid), ms)) return false;
        idx.addSequence(int32_t(cid), haps[cid].name.c_str(), haps[cid].seq.size(), ms);
    }
    sketchS = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    const bool ok = idx.build(p);
    buildS = seconds(t0);
    return ok;
}

int indexMode(const char* fasta, const char* path) {
    std::vector<Record> haps;
    if (!readFasta(fasta, haps) || haps.empty()) {
        fprintf(stderr, "%s: not a FASTA file with records\n", fasta);
        return 1;
    }
    const Param p;
    double sketchS = 0, buildS = 0;
    {
        MinimerIndex idx;
        if (!buildIndex(haps, p, idx, sketchS, buildS)) {
            fprintf(stderr, "%s: a record yields no minimizer\n", fasta);
            return 1;
        }
        auto t0 = std::chrono::steady_clock::now();
        if (!idx.save(path)) return 1;
        const double saveS = seconds(t0);
        printf("sketch %.3f build %.3f save %.3f ", sketchS, buildS, saveS);
    }
    MinimerIndex loaded;
    auto t0 = std::chrono::steady_clock::now();
    if (!loaded.load(path)) return 1;
    const double loadS = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    loaded.build(p);
    printf("load %.3f rebuild %.3f peak_kb %ld\n", loadS, seconds(t0), peakKb());
    return 0;
}

struct Placement {
    uint64_t top0 = ~0ULL, top1 = ~0ULL;
};

// Places pairs [0, n) on threads workers, each with its own buffers; the
// result of pair i goes to out[i], so the output does not depend on threads.
void placeBatch(const MinimerIndex& idx, const Param& p, const std::vector<Record>& r1, const std::vector<Record>& r2,
                int32_t method, int threads, std::vector<Placement>& out) {
    out.assign(r1.size(), Placement());
    std::atomic<size_t> next{0};
    const size_t chunk = 256;
    auto work = [&] {
        std::vector<Minimizer> q0, q1;
        std::vector<uint64_t> c0, c1;
        for (size_t begin; (begin = next.fetch_add(chunk)) < r1.size();) {
            for (size_t i = begin; i < std::min(r1.size(), begin + chunk); ++i) {
                sketch(r1[i].seq.data(), int32_t(r1[i].seq.size()), p, 0, q0);
                sketch(r2[i].seq.data(), int32_t(r2[i].seq.size()), p, 0, q1);
                getPairAlignCandidate(idx, p, q0, q1, c0, c1, method);
                if (!c0.empty()) out[i].top0 = c0[0];
                if (!c1.empty()) out[i].top1 = c1[0];
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

void writeTop(FILE* f, const std::string& name, uint64_t w) {
    if (w == ~0ULL)
        fprintf(f, "%s\t*\n", name.c_str());
    else
        fprintf(f, "%s\t%u\t%u\t%u\n", name.c_str(), wordCid(w), wordPos(w), wordStrand(w));
}

int placeMode(const char* path, const char* fq1, const char* fq2, int32_t method, int threads, const char* outPath) {
    const Param p;
    auto t0 = std::chrono::steady_clock::now();
    MinimerIndex idx;
    if (!idx.load(path) || !idx.build(p)) return 1;
    const double loadS = seconds(t0);
    std::ifstream in1(fq1), in2(fq2);
    if (!in1 || !in2) {
        fprintf(stderr, "%s or %s: cannot be read\n", fq1, fq2);
        return 1;
    }
    FILE* out = fopen(outPath, "w");
    if (!out) {
        fprintf(stderr, "%s: cannot be written\n", outPath);
        return 1;
    }
    std::vector<Record> r1, r2;
    std::vector<Placement> placed;
    double placeS = 0;
    size_t pairs = 0;
    for (;;) {
        if (!readFastq(in1, 65536, r1) || !readFastq(in2, 65536, r2) || r1.size() != r2.size()) {
            fprintf(stderr, "%s, %s: malformed or unequal FASTQ files\n", fq1, fq2);
            fclose(out);
            return 1;
        }
        if (r1.empty()) break;
        t0 = std::chrono::steady_clock::now();
        placeBatch(idx, p, r1, r2, method, threads, placed);
        placeS += seconds(t0);
        for (size_t i = 0; i < r1.size(); ++i) {
            writeTop(out, r1[i].name, placed[i].top0);
            writeTop(out, r2[i].name, placed[i].top1);
        }
        pairs += r1.size();
    }
    if (fclose(out) != 0) return 1;
    printf("load %.3f place %.3f pairs %zu pairs_per_s %.0f\n", loadS, placeS, pairs,
           placeS > 0 ? double(pairs) / placeS : 0.0);
    return 0;
}

// ---- kernels ----

const char* kComp = "TGCA";

std::string revcomp(const std::string& s) {
    std::string r(s.rbegin(), s.rend());
    for (char& c : r) c = kComp[std::strchr("ACGT", c) - "ACGT"];
    return r;
}

// 200 haplotypes of 20 kb (100 random, each with a copy at 1 % divergence)
// and 4096 pairs with 0.5 % substitutions.
struct Data {
    std::vector<Record> haps;
    MinimerIndex idx;
    std::vector<std::vector<Minimizer>> q0, q1;
    Data() {
        std::mt19937 g(4099);
        for (int i = 0; i < 100; ++i) {
            std::string s(20000, 'A');
            for (char& c : s) c = "ACGT"[g() % 4];
            std::string copy = s;
            for (char& c : copy)
                if (g() % 100 == 0) c = "ACGT"[(std::strchr("ACGT", c) - "ACGT" + 1 + g() % 3) % 4];
            haps.push_back(Record{"h" + std::to_string(2 * i), s});
            haps.push_back(Record{"h" + std::to_string(2 * i + 1), copy});
        }
        double a, b;
        const Param p;
        buildIndex(haps, p, idx, a, b);
        for (int i = 0; i < 4096; ++i) {
            const std::string& h = haps[g() % haps.size()].seq;
            const size_t start = g() % (h.size() - 450);
            std::string m0 = h.substr(start, 150), m1 = revcomp(h.substr(start + 250, 150));
            for (std::string* m : {&m0, &m1})
                for (char& c : *m)
                    if (g() % 200 == 0) c = "ACGT"[(std::strchr("ACGT", c) - "ACGT" + 1) % 4];
            q0.emplace_back();
            q1.emplace_back();
            sketch(m0.data(), 150, p, 0, q0.back());
            sketch(m1.data(), 150, p, 0, q1.back());
        }
    }
};

const Data& data() {
    static const Data d;
    return d;
}

void BM_PairMethod(benchmark::State& state) {
    const Data& d = data();
    const Param p;
    std::vector<uint64_t> c0, c1;
    for (auto _ : state)
        for (size_t i = 0; i < d.q0.size(); ++i) {
            getPairAlignCandidate(d.idx, p, d.q0[i], d.q1[i], c0, c1, int32_t(state.range(0)));
            benchmark::DoNotOptimize(c0.data());
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.q0.size()));
}
BENCHMARK(BM_PairMethod)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_PerfectSearch(benchmark::State& state) {
    const Data& d = data();
    const Param p;
    std::vector<uint64_t> pos, neg;
    for (auto _ : state)
        for (const auto& q : d.q0) {
            getAlignPerfectCandidateByHough(d.idx, p, q, pos, neg);
            benchmark::DoNotOptimize(pos.data());
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.q0.size()));
}
BENCHMARK(BM_PerfectSearch)->Unit(benchmark::kMillisecond);

}  // namespace

int hapsMode(const char* path) {
    FILE* f = fopen(path, "w");
    if (!f) {
        fprintf(stderr, "%s: cannot be written\n", path);
        return 1;
    }
    for (const Record& r : data().haps) fprintf(f, ">%s\n%s\n", r.name.c_str(), r.seq.c_str());
    return fclose(f) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "haps") == 0) return hapsMode(argv[2]);
    if (argc == 4 && strcmp(argv[1], "index") == 0) return indexMode(argv[2], argv[3]);
    if (argc == 8 && strcmp(argv[1], "place") == 0)
        return placeMode(argv[2], argv[3], argv[4], int32_t(atoi(argv[5])), std::max(1, atoi(argv[6])), argv[7]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
