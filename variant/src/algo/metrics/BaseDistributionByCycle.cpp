/*
 * Tallies the bases read at each sequencing cycle, apart for read ends 1 and 2, and prints them as
 * percentages. handleRead filters a read by the settings, makes the tables long enough and adds
 * one count per base; merge adds the tables of another metric. The count vectors share one length,
 * kept by grow and clear, which lets the other methods index them alike.
 */
#include "algo/metrics/BaseDistributionByCycle.h"

#include <algorithm>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "algo/metrics/QualityMetrics.h"

namespace {

const OptionSpec kOptions[] = {
    {"aligned_reads_only", 1, 0, "Count aligned reads only", OPT_KEYWORD, "true|false", "false", OPT_TUNING},
    {"pf_reads_only", 1, 0, "Count reads that passed quality checks (no flag 0x200) only", OPT_KEYWORD, "true|false",
     "false", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// A, C, G, T in either case; anything else is N.
struct BaseClassTable {
    // Maps any byte to the second index of baseCounts, 0 to 4, in the order of the PCT columns;
    // 'R' or '.' falls in 4.
    uint8_t cls[256];
    BaseClassTable() {
        memset(cls, 4, sizeof cls);
        cls['A'] = cls['a'] = 0;
        cls['C'] = cls['c'] = 1;
        cls['G'] = cls['g'] = 2;
        cls['T'] = cls['t'] = 3;
    }
};
const BaseClassTable kBaseClass;

}  // namespace

// Testing one vector is enough because they grow together. New cells start at zero and existing
// counts stay.
void BaseDistributionByCycleMetrics::grow(size_t n) {
    if (cycleCounts[0].size() >= n) return;
    for (int e = 0; e < 2; ++e) {
        for (auto& v : baseCounts[e]) v.resize(n, 0.0);
        cycleCounts[e].resize(n, 0);
    }
}

void BaseDistributionByCycleMetrics::handleRead(const Read& read, const std::string&, Locus) {
    if (skipForCycleTables(read, settings->alignedReadsOnly, settings->pfReadsOnly)) return;
    ++readCount;
    const int L = read.len;
    // A read without bases is counted but adds no cycle.
    if (L <= 0) return;
    // Has to come before the cycles pointer is taken below, since resizing may move the storage.
    grow(size_t(L));
    const int e = readEnd(read.flag);
    const uint8_t* bases = read.getBases();
    const bool reverse = read.flag & 0x10;
    int64_t* cycles = cycleCounts[e].data();
    for (int i = 0; i < L; ++i) {
        // With L = 100 the first stored base of a reverse read goes to index 99, which is cycle
        // 100.
        const int index = reverse ? L - 1 - i : i;
        baseCounts[e][kBaseClass.cls[bases[i]]][size_t(index)] += 1;
        ++cycles[index];
    }
}

void BaseDistributionByCycleMetrics::merge(const ReadMetrics& otherMetric) {
    const auto& o = sameMetric<BaseDistributionByCycleMetrics>(otherMetric);
    readCount += o.readCount;
    grow(o.cycleCounts[0].size());
    for (int e = 0; e < 2; ++e) {
        for (int c = 0; c < 5; ++c)
            for (size_t i = 0; i < o.baseCounts[e][c].size(); ++i) baseCounts[e][c][i] += o.baseCounts[e][c][i];
        for (size_t i = 0; i < o.cycleCounts[e].size(); ++i) cycleCounts[e][i] += o.cycleCounts[e][i];
    }
}

void BaseDistributionByCycleMetrics::clear() {
    for (int e = 0; e < 2; ++e) {
        for (auto& v : baseCounts[e]) v.clear();
        cycleCounts[e].clear();
    }
    readCount = 0;
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& titles) const {
    titles.push_back("READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.emplace_back();
    std::vector<std::string>& rows = lines.back();
    const size_t n = cycleCounts[0].size();
    // With 40 bases at a cycle, 10 of them A, PCT_A is 25; the five shares add up to 100.
    auto row = [&](int e, size_t cycle, size_t i) {
        const double c = double(cycleCounts[e][i]);
        double pct[5];
        // A cycle no read of this end reached: 0, not a division by zero.
        for (int k = 0; k < 5; ++k) pct[k] = c > 0 ? baseCounts[e][k][i] * 100 / c : 0.0;
        rows.push_back(formatText("%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf", e + 1, int(cycle), pct[0], pct[1], pct[2],
                                  pct[3], pct[4]));
    };
    for (size_t i = 0; i < n; ++i) row(0, i + 1, i);
    // End 2 gets rows only when some base of it was counted, and its cycles carry on after those
    // of end 1: with n = 100 they are numbered 101 to 200.
    if (std::any_of(cycleCounts[1].begin(), cycleCounts[1].end(), [](int64_t c) { return c > 0; }))
        for (size_t k = 0; k < n; ++k) row(1, n + 1 + k, k);
}

BaseDistributionByCycle::BaseDistributionByCycle(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv) {
    if (!setup(kOptions, argc, argv, "bd_metrics.txt", false))
        return;
    addFactory(std::make_unique<SettingsMetricBuilder<BaseDistributionByCycleMetrics, BaseDistributionSettings>>(
        settings));
}

void BaseDistributionByCycle::parseOption(const char* option, const char* value) {
    if (!strcmp(option, "aligned_reads_only"))
        settings.alignedReadsOnly = parseTrueFalse(name, option, value);
    else if (!strcmp(option, "pf_reads_only"))
        settings.pfReadsOnly = parseTrueFalse(name, option, value);
    else
        unknownOption(0);
}

TemplateAlgoBuilder<BaseDistributionByCycle> baseDistributionByCycleBuilder("BaseDistributionByCycle", "Metrics");
