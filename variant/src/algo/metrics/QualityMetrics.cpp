/*
 * Tallies base qualities read by read and prints them as two-column tables, by sequencing cycle or
 * by quality value. handleRead filters a read and adds it up, merge adds the tallies of another
 * metric of the same kind, and the getters turn the sums into text without changing them. Each
 * algo adds its metric twice, first plain and then with oqMode set, which gives two sections in
 * that order. The second collects no qualities and prints an empty title and no rows.
 */
#include "algo/metrics/QualityMetrics.h"

#include <algorithm>

#include "algo/algo/OptionParser.h"

namespace {

const OptionSpec kNoOptions[] = {{nullptr, 0, 0, nullptr}};

bool isNoCall(uint8_t b) { return b == 'N' || b == 'n' || b == '.'; }

// 0 where nothing was counted: the cycle exists only for the other read end
// or a longer read.
double ratio(double sum, int64_t count) { return count ? sum / double(count) : 0.0; }

}  // namespace

// ------------------------------------------------------ mean quality by cycle

void MeanQualityByCycleMetric::grow(size_t n) {
    // The four tables share one length, so testing one is enough. getTextOutputs relies on this
    // when it numbers the cycles of both ends.
    if (qualitySums[0].size() >= n) return;
    for (int e = 0; e < 2; ++e) {
        qualitySums[e].resize(n, 0.0);
        baseCounts[e].resize(n, 0);
    }
}

void MeanQualityByCycleMetric::handleRead(const Read& read, const std::string&, Locus) {
    if (skipForCycleTables(read, settings->alignedReadsOnly, settings->pfReadsOnly)) return;
    // Counted before the quality checks, so readCount includes reads without qualities, and reads
    // seen in oqMode.
    ++readCount;
    if (settings->oqMode) return;
    const int L = read.len;
    if (L <= 0) return;
    const uint8_t* q = read.getQuals();
    // A read stored without qualities has no quality to average in.
    if (!read.hasQualities()) return;
    grow(size_t(L));
    const int e = readEnd(read.flag);
    double* sums = qualitySums[e].data();
    int64_t* counts = baseCounts[e].data();
    const bool reverse = read.flag & 0x10;
    for (int i = 0; i < L; ++i) {
        // Cycles follow the sequencing order, while a reverse-strand read (0x10) is stored
        // reversed: with L = 100 its first stored quality belongs to index 99 and its last to
        // index 0.
        const int index = reverse ? L - 1 - i : i;
        sums[index] += q[i];
        ++counts[index];
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& otherMetric) {
    const auto& o = sameMetric<MeanQualityByCycleMetric>(otherMetric);
    readCount += o.readCount;
    // The other metric may have seen longer reads; without growing first, the loop would write
    // past the end. A shorter one adds to the leading cycles only.
    grow(o.qualitySums[0].size());
    for (int e = 0; e < 2; ++e)
        for (size_t i = 0; i < o.qualitySums[e].size(); ++i) {
            qualitySums[e][i] += o.qualitySums[e][i];
            baseCounts[e][i] += o.baseCounts[e][i];
        }
}

void MeanQualityByCycleMetric::clear() {
    for (int e = 0; e < 2; ++e) {
        qualitySums[e].clear();
        baseCounts[e].clear();
    }
    readCount = 0;
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) const {
    if (!settings->oqMode)
        titles.push_back("CYCLE\tMEAN_QUALITY");
    else
        titles.push_back(qualitySums[0].empty() ? "" : "CYCLE\tMEAN_ORIGINAL_QUALITY");
}

void MeanQualityByCycleMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    // The section is added even if it stays without rows, because the algo's done expects as many
    // sections as titles.
    lines.emplace_back();
    std::vector<std::string>& rows = lines.back();
    const size_t n = qualitySums[0].size();
    if (n == 0) return;
    for (size_t i = 0; i < n; ++i)
        rows.push_back(formatText("%d\t%lf", int(i + 1), ratio(qualitySums[0][i], baseCounts[0][i])));
    // End 2 continues the numbering after end 1: with n = 100 its cycles are 101 to 200. If none
    // of its bases was counted, the block is left out instead of printing n rows of zeros.
    if (std::any_of(baseCounts[1].begin(), baseCounts[1].end(), [](int64_t c) { return c > 0; }))
        for (size_t i = 0; i < n; ++i)
            rows.push_back(formatText("%d\t%lf", int(n + 1 + i), ratio(qualitySums[1][i], baseCounts[1][i])));
}

// ------------------------------------------------------ quality distribution

void QualityDistributionMetric::handleRead(const Read& read, const std::string&, Locus) {
    // Unlike the cycle metric, oqMode returns before counting, so readCount stays 0 and both title
    // and rows come out empty.
    if (skipForCycleTables(read, settings->alignedReadsOnly, settings->pfReadsOnly) || settings->oqMode) return;
    ++readCount;
    // A read stored without qualities has none to count.
    if (!read.hasQualities()) return;
    const uint8_t* q = read.getQuals();
    // A null pointer stands for no filter, so the loop tests the base only when no-calls are to be
    // left out.
    const uint8_t* bases = settings->includeNoCalls ? nullptr : read.getBases();
    for (int i = 0; i < read.len; ++i) {
        if (bases && isNoCall(bases[i])) continue;
        // Nothing at or above 128 has a slot.
        if (q[i] < kQualities) ++qualityCounts[q[i]];
    }
}

void QualityDistributionMetric::merge(const ReadMetrics& otherMetric) {
    const auto& o = sameMetric<QualityDistributionMetric>(otherMetric);
    readCount += o.readCount;
    for (int i = 0; i < kQualities; ++i) qualityCounts[size_t(i)] += o.qualityCounts[size_t(i)];
}

void QualityDistributionMetric::clear() {
    qualityCounts.fill(0);
    readCount = 0;
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) const {
    if (!settings->oqMode)
        titles.push_back("QUALITY\tCOUNT_OF_Q");
    else
        titles.push_back(readCount > 0 ? "QUALITY\tCOUNT_OF_OQ" : "");
}

void QualityDistributionMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.emplace_back();
    if (settings->oqMode && readCount == 0) return;
    // Rows ascend by quality, and a quality without bases gets no row.
    for (int q = 0; q < kQualities; ++q)
        if (qualityCounts[size_t(q)])
            lines.back().push_back(formatText("%lu\t%ld", (unsigned long)q, long(qualityCounts[size_t(q)])));
}

// ------------------------------------------------------ algos

MeanQualityByCycle::MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv) {
    // Help mode ends here, with no output file and no metric.
    if (!setup(kNoOptions, argc, argv, "mq_metrics.txt", false))
        return;
    QualitySettings s;
    addFactory(std::make_unique<SettingsMetricBuilder<MeanQualityByCycleMetric, QualitySettings>>(s));
    s.oqMode = true;
    addFactory(std::make_unique<SettingsMetricBuilder<MeanQualityByCycleMetric, QualitySettings>>(s));
}

QualDistribution::QualDistribution(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv) {
    if (!setup(kNoOptions, argc, argv, "qd_metrics.txt", false))
        return;
    QualitySettings s;
    addFactory(std::make_unique<SettingsMetricBuilder<QualityDistributionMetric, QualitySettings>>(s));
    s.oqMode = true;
    addFactory(std::make_unique<SettingsMetricBuilder<QualityDistributionMetric, QualitySettings>>(s));
}

TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle", "Metrics");
TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution", "Metrics");
