// Variant expressions: 20 model-feature expressions over 10^5 records of a
// typical caller VCF line, from the cached text and from the structured
// record, in records per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/vmodel/VariantExpression.h"
#include "algo/vmodel/VariantGetter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// Times the same 20 expressions over one shared set of 100,000 synthetic records in three ways:
// directly on parsed cache events, on records converted beforehand, and with the conversion inside
// the timed loop. The set is built once, on first use, from a fixed seed, so all three benchmarks
// read the same input. Each builds its expressions against the shared header before timing starts
// and counts items the same way, which makes the rates comparable.
const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"\">\n"
    "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"\">\n"
    "##INFO=<ID=BaseQRankSum,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"\">\n"
    "##INFO=<ID=ExcessHet,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=FS,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=MLEAC,Number=A,Type=Integer,Description=\"\">\n"
    "##INFO=<ID=MLEAF,Number=A,Type=Float,Description=\"\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=ReadPosRankSum,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=SOR,Number=1,Type=Float,Description=\"\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tNA12878\n";

// Every field named here is declared in kHeader and present in each generated line. The 1 in the
// last denominator keeps it above zero even with both depths at 0; depths of 13 and 17 give 17/31.
const std::vector<std::string> kFeatures = {
    "QUAL", "QD", "FS", "SOR", "MQ", "MQRankSum", "ReadPosRankSum", "BaseQRankSum", "DP", "AF",
    "ExcessHet", "QUAL/DP", "AD<0>[1]/DP<0>", "AD<0>[0]", "AD<0>[1]", "GQ<0>", "PL<0>[0]", "PL<0>[1]",
    "PL<0>[2]", "AD<0>[1]/(AD<0>[0]+AD<0>[1]+1)"};

constexpr size_t kRecords = 100000;

// Each event is parsed from the buffer of the same index in text, and both live as long as this
// object.
struct Records {
    VCFHeader header;
    std::vector<std::vector<char>> text;
    std::vector<VCFCache::Event> events;

    Records() {
        // The size leaves out the terminating NUL, which is not part of the header text.
        MemoryIOHandle in(kHeader, sizeof kHeader - 1);
        header.read(&in);
        std::mt19937 rng(20240601);
        std::uniform_int_distribution<int> depth(10, 60), pl(0, 900);
        std::uniform_real_distribution<double> f(-3, 3);
        char line[1024];
        text.resize(kRecords);
        events.resize(kRecords);
        for (size_t i = 0; i < kRecords; ++i) {
            // alt is half the depth plus 0 to 4. The tightest case is a depth of 10 with alt 9, so
            // the reference count dp - alt is at least 1.
            const int dp = depth(rng), alt = dp / 2 + int(rng() % 5);
            // QUAL and QD are derived from the same counts: dp 30 and alt 15 give 450.00 and
            // 15.00. The middle PL is 0, in line with the 0/1 genotype. Positions rise by 37 from
            // 1000, so the records are in coordinate order.
            const int n = std::snprintf(
                line, sizeof line,
                "chr1\t%zu\t.\tA\tG\t%.2f\t.\tAC=1;AF=0.500;AN=2;BaseQRankSum=%.3f;DP=%d;ExcessHet=3.0103;"
                "FS=%.3f;MLEAC=1;MLEAF=0.500;MQ=60.00;MQRankSum=%.3f;QD=%.2f;ReadPosRankSum=%.3f;SOR=%.3f"
                "\tGT:AD:DP:GQ:PL\t0/1:%d,%d:%d:%d:%d,0,%d",
                1000 + i * 37, 30.0 * alt, f(rng), dp, f(rng) + 3, f(rng), 30.0 * alt / dp, f(rng),
                f(rng) / 3 + 1, dp - alt, alt, dp, 99, pl(rng), pl(rng));
            // Copies the terminating NUL as well, because parse gets a bare pointer without a
            // length.
            text[i].assign(line, line + n + 1);
            events[i].parse(text[i].data());
        }
    }
};

const Records& records() {
    // Built at the first call, which each benchmark makes before its timed loop, so generating the
    // records is not measured.
    static const Records r;
    return r;
}

void BM_TextForm(benchmark::State& state) {
    const Records& r = records();
    const VariantExpression expr(&r.header, kFeatures);
    std::vector<double> out;
    const unsigned alt[] = {1};
    for (auto _ : state) {
        for (const VCFCache::Event& ev : r.events) {
            expr.evaluate(ev, out, alt, 1);
            // Keeps the compiler from dropping an evaluation whose result nobody reads.
            benchmark::DoNotOptimize(out.data());
        }
    }
    // One iteration is a pass over all records, so the item count is iterations times 100,000.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
}
BENCHMARK(BM_TextForm)->Unit(benchmark::kMillisecond);

// The structured form evaluated on records VariantGetter built beforehand.
void BM_StructuredForm(benchmark::State& state) {
    const Records& r = records();
    const VariantExpression expr(&r.header, kFeatures);
    std::vector<VariantContext> built(1000);
    // The getter is a temporary that is gone at the end of the statement; only the record it
    // filled is kept.
    for (size_t i = 0; i < built.size(); ++i) VariantGetter(&r.events[i], &r.header, &built[i]);
    std::vector<double> out;
    const unsigned alt[] = {1};
    for (auto _ : state) {
        for (size_t i = 0; i < kRecords; ++i) {
            // The 1000 built records are cycled: index 1000 uses built[0] again, so each is
            // evaluated 100 times per pass.
            expr.evaluate(built[i % built.size()], out, alt, 1);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
}
BENCHMARK(BM_StructuredForm)->Unit(benchmark::kMillisecond);

// What a filter pays per record: VariantGetter into one reused record, then
// the structured evaluation.
void BM_GetterThenStructured(benchmark::State& state) {
    const Records& r = records();
    const VariantExpression expr(&r.header, kFeatures);
    VariantContext record;
    std::vector<double> out;
    const unsigned alt[] = {1};
    for (auto _ : state) {
        for (const VCFCache::Event& ev : r.events) {
            // Has to run before evaluate, since it fills the record being read. The same record is
            // refilled for the next event, so nothing may hold on to its contents between passes.
            VariantGetter g(&ev, &r.header, &record);
            expr.evaluate(record, out, alt, 1);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
}
BENCHMARK(BM_GetterThenStructured)->Unit(benchmark::kMillisecond);

}  // namespace
