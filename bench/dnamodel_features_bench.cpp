// DNA model features over 10^6 caller-like records, in records per second:
// the VariantGetter parse alone, extraction (parse, extractRecord and mirror
// copies), the
// neighbourhood features of the batches, and encoding with the input rows.
// Records go through in batches of 10^4, as the model's windows hand them in.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/VariantGetter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// AD and RPA carry one value per allele with the reference counted, and PL one per genotype. A
// record with two alternates therefore needs 3 AD, 3 RPA and 6 PL values, which the format string
// in Lines has to supply.
const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"\">\n"
    "##INFO=<ID=MLEAF,Number=A,Type=Float,Description=\"\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"\">\n"
    "##INFO=<ID=FS,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=SOR,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=NBQ,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=UDP,Number=1,Type=Integer,Description=\"\">\n"
    "##INFO=<ID=ReadPosEndDist,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=Entropy,Number=1,Type=Float,Description=\"\">\n"
    "##INFO=<ID=RU,Number=1,Type=String,Description=\"\">\n"
    "##INFO=<ID=RPA,Number=R,Type=Integer,Description=\"\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tNA12878\n";

constexpr size_t kBatch = 10000;
// A whole multiple of kBatch, so the loops that step by kBatch make exactly 100 passes and the
// reported item counts are exact.
constexpr size_t kRecords = 1000000;

// One batch of synthetic single-sample records, parsed once. The text buffers stay beside the
// events and are not touched after parsing, so anything an event refers to in its line stays
// valid.
struct Lines {
    VCFHeader header;
    std::vector<std::vector<char>> text;
    std::vector<VCFCache::Event> events;

    Lines() {
        // The size leaves out the terminating NUL of the literal.
        MemoryIOHandle in(kHeader, sizeof kHeader - 1);
        header.read(&in);
        // The fixed seed gives one build the same records on every run, which keeps timings
        // comparable.
        std::mt19937 rng(20240601);
        std::uniform_int_distribution<int> depth(10, 60), pl(0, 900), gap(1, 300);
        std::uniform_real_distribution<double> f(-3, 3);
        char line[1024];
        text.resize(kBatch);
        events.resize(kBatch);
        size_t pos = 1000;
        for (size_t i = 0; i < kBatch; ++i) {
            // The gap is at least 1, so positions strictly increase along chr1 as in a sorted VCF.
            // With a mean gap near 150, the batch spans about 1.5 million bases.
            pos += size_t(gap(rng));
            // The reference depth dp - alt stays positive: the smallest dp, 10, gives alt at most
            // 5 + 4 = 9 and leaves 1 reference read.
            const int dp = depth(rng), alt = dp / 2 + int(rng() % 5);
            // Every fifth record is an insertion with two alternates and genotype 1/2, giving
            // 2,000 indels and 8,000 SNPs per batch.
            const bool indel = i % 5 == 0;
            const char* site = indel ? "A\tAT,ATT" : "A\tG";
            const char* extra = indel ? ";RU=T;RPA=4,5,6" : "";
            // QUAL is 30 per alternate read and QD divides it by depth: dp 40 and alt 22 give
            // 660.00 and 16.50. The line has to fit the buffer, because snprintf returns the
            // untruncated length and the copy below relies on it.
            const int n = std::snprintf(
                line, sizeof line,
                "chr1\t%zu\t.\t%s\t%.2f\t.\tAC=1;DP=%d;FS=%.3f;MLEAF=0.500;MQ=%.2f;MQRankSum=%.3f;QD=%.2f;"
                "SOR=%.3f;NBQ=31.20;UDP=%d;ReadPosEndDist=21.5;Entropy=1.21%s"
                "\tGT:AD:DP:GQ:PL\t%s:%d,%d%s:%d:%d:%d,0,%d%s",
                pos, site, 30.0 * alt, dp, f(rng) + 3, 55 + f(rng), f(rng), 30.0 * alt / dp, f(rng) / 3 + 1,
                dp + 3, extra, indel ? "1/2" : "0/1", dp - alt, alt, indel ? ",3" : "", dp, 99, pl(rng), pl(rng),
                indel ? ",300,200,900" : "");
            // The extra byte copies the NUL, so the buffer is a complete C string when it is
            // parsed.
            text[i].assign(line, line + n + 1);
            events[i].parse(text[i].data());
        }
    }
};

// Built on the first call and shared by all benchmarks here. Each one reaches it before its timed
// loop, directly or through Model, so generating the records is not measured.
const Lines& lines() {
    static const Lines l;
    return l;
}

struct Model {
    DNAModelData data;
    Model() {
        // The features are configured first, then compiled against the same header that
        // extractBatch passes with each record.
        data.configure(20240331, {}, DNAModelData::defaultSnpFeatures(), DNAModelData::defaultIndelFeatures());
        data.compileExpressions(&lines().header);
    }
};

// One batch of extracted records with their mirror copies.
void extractBatch(const DNAModelData& data, std::vector<DNAModelData::Record>& batch) {
    const Lines& l = lines();
    // Clearing keeps the capacity, so a reused batch does not allocate its array again.
    batch.clear();
    // One context serves all events of the batch. It holds only the current event's values, so
    // extraction and mirroring must both finish before the next getter is made.
    VariantContext record;
    for (const VCFCache::Event& ev : l.events) {
        VariantGetter getter(&ev, &l.header, &record);
        batch.emplace_back();
        data.extractRecord(getter, &l.header, batch.back());
        // A negative isIndel marks a record the model does not take. It is dropped before
        // mirroring, so an event yields zero, one or two batch entries.
        if (batch.back().isIndel < 0) {
            batch.pop_back();
            continue;
        }
        // The mirror starts as a copy of the extracted record and is removed again if mirrorRecord
        // declines. A copy, when kept, directly follows its source. Passing back() to push_back is
        // valid even when the vector reallocates.
        batch.push_back(batch.back());
        if (!data.mirrorRecord(getter, &l.header, batch.back())) batch.pop_back();
    }
}

// The parse alone, for the share extraction adds to it.
void BM_ParseOnly(benchmark::State& state) {
    const Lines& l = lines();
    VariantContext record;
    for (auto _ : state) {
        for (size_t done = 0; done < kRecords; done += kBatch)
            for (const VCFCache::Event& ev : l.events) {
                VariantGetter getter(&ev, &l.header, &record);
                // The getter's constructor does the parsing into record; reading a result keeps
                // that work observable.
                benchmark::DoNotOptimize(record.info.size());
            }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_Extract(benchmark::State& state) {
    Model m;
    std::vector<DNAModelData::Record> batch;
    // Room for every record plus its mirror, the most extractBatch can produce, so the vector does
    // not grow while timed.
    batch.reserve(2 * kBatch);
    for (auto _ : state) {
        for (size_t done = 0; done < kRecords; done += kBatch) {
            extractBatch(m.data, batch);
            benchmark::DoNotOptimize(batch.data());
        }
    }
    // Counts input records and leaves out mirror copies, so the rate compares directly with
    // BM_ParseOnly.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond);

void BM_Neighbors(benchmark::State& state) {
    Model m;
    std::vector<DNAModelData::Record> batch;
    // Extraction runs once, outside the timing; each pass then works on this same batch in place.
    extractBatch(m.data, batch);
    for (auto _ : state) {
        for (size_t done = 0; done < kRecords; done += kBatch) {
            DNAModelData::markDbPresent(batch, 1);
            m.data.addNeighborFeatures(batch);
            benchmark::DoNotOptimize(batch.data());
        }
    }
    // Counts batch entries, mirrors included: a full batch of 20,000 makes 100 * 20,000 =
    // 2,000,000 items per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords / kBatch * batch.size()));
}
BENCHMARK(BM_Neighbors)->Unit(benchmark::kMillisecond);

void BM_EncodeAndRows(benchmark::State& state) {
    Model m;
    std::vector<DNAModelData::Record> batch;
    extractBatch(m.data, batch);
    // Neighbour features are filled in before encoding and are not part of the measured time.
    m.data.addNeighborFeatures(batch);
    std::vector<double> rows;
    rows.reserve(batch.size() * 80);
    for (auto _ : state) {
        for (size_t done = 0; done < kRecords; done += kBatch) {
            // Rows are rebuilt from empty on each pass, in storage kept from the pass before.
            rows.clear();
            for (DNAModelData::Record& r : batch) {
                // Encoding updates the record in place, so it has to come before appendRow reads
                // it.
                m.data.encodeRecord(r);
                m.data.appendRow(r, rows);
            }
            benchmark::DoNotOptimize(rows.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords / kBatch * batch.size()));
}
BENCHMARK(BM_EncodeAndRows)->Unit(benchmark::kMillisecond);

}  // namespace
