/*
 * Adds up reads, bases and base qualities and reports them as a single row. handleRead and merge
 * only add, so partial metrics can be combined in whatever order. finish then derives the read
 * length and the Q20-equivalent yields, and has to run once, after the last merge.
 */
#include "algo/metrics/QualityYield.h"

#include <cstring>

#include "algo/algo/OptionParser.h"
#include "readdata/reads/Read.h"

namespace {

const OptionSpec kOptions[] = {
    {"include_secondary", 1, 0, "Count the bases of secondary alignments too", OPT_KEYWORD, "true|false", "false",
     OPT_TUNING},
    {"include_supplementary", 1, 0, "Count the bases of supplementary alignments too", OPT_KEYWORD, "true|false",
     "false", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

void QualityYieldMetrics::handleRead(const Read& read, const std::string&, Locus) {
    if ((read.flag & 0x100) && !settings->includeSecondary) return;
    if ((read.flag & 0x800) && !settings->includeSupplementary) return;
    const int L = read.len;
    ++totalReads;
    totalBases += L;
    const bool pf = !(read.flag & 0x200);
    int64_t sum = 0, q20 = 0, q30 = 0;
    const uint8_t* q = read.getQuals();
    // A read stored without qualities has bases but no quality: it adds
    // nothing to the yields.
    const int withQuality = read.hasQualities() ? L : 0;
    for (int i = 0; i < withQuality; ++i) {
        // The thresholds are inclusive, and a base of 30 or more counts in both: qualities 19, 20
        // and 35 give q20 = 2, q30 = 1 and sum = 74.
        sum += q[i];
        q20 += q[i] >= 20;
        q30 += q[i] >= 30;
    }
    q20EquivalentYield += sum;
    q20Bases += q20;
    q30Bases += q30;
    // A read with 0x200 set adds to the totals alone, so the PF values stay a subset of them.
    if (pf) {
        ++pfReads;
        pfBases += L;
        pfQ20EquivalentYield += sum;
        pfQ20Bases += q20;
        pfQ30Bases += q30;
    }
}

void QualityYieldMetrics::merge(const ReadMetrics& otherMetric) {
    const auto& o = sameMetric<QualityYieldMetrics>(otherMetric);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    totalBases += o.totalBases;
    pfBases += o.pfBases;
    q20Bases += o.q20Bases;
    pfQ20Bases += o.pfQ20Bases;
    q30Bases += o.q30Bases;
    pfQ30Bases += o.pfQ30Bases;
    q20EquivalentYield += o.q20EquivalentYield;
    pfQ20EquivalentYield += o.pfQ20EquivalentYield;
}

// A fresh object resets each counter to its initial value, so a new counter needs no line here.
void QualityYieldMetrics::clear() { *this = QualityYieldMetrics(settings); }

void QualityYieldMetrics::finish() {
    // Integer division drops the fraction: 301 bases in 3 reads give 100.
    readLength = totalReads ? totalBases / totalReads : 0;
    // Divided once at the end, because rounding down per read would lose yield: two reads with
    // sums of 30 give 60 / 20 = 3, not 1 + 1.
    q20EquivalentYield /= 20;
    pfQ20EquivalentYield /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& titles) const {
    titles.push_back(
        "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
        "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.emplace_back(1, formatText("%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld", long(totalReads),
                                     long(pfReads), long(readLength), long(totalBases), long(pfBases),
                                     long(q20Bases), long(pfQ20Bases), long(q30Bases), long(pfQ30Bases),
                                     long(q20EquivalentYield), long(pfQ20EquivalentYield)));
}

QualityYield::QualityYield(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
    // setup calls the virtual parseOption, so it must run in this constructor's body: during the
    // base constructor the call would not reach the override, and settings would not yet be
    // initialised.
    if (!setup(kOptions, argc, argv, "qy_metrics.txt", false))
        return;
    addFactory(std::make_unique<SettingsMetricBuilder<QualityYieldMetrics, QualityYieldSettings>>(settings));
}

void QualityYield::parseOption(const char* option, const char* value) {
    if (!strcmp(option, "include_secondary"))
        settings.includeSecondary = parseTrueFalse(name, option, value);
    else if (!strcmp(option, "include_supplementary"))
        settings.includeSupplementary = parseTrueFalse(name, option, value);
    else
        unknownOption(0);
}

TemplateAlgoBuilder<QualityYield> qualityYieldBuilder("QualityYield", "Metrics");
