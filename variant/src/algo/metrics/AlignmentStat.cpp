/*
 * Sets up the alignment summary run: the options decide the adapter list and the bisulfite flag,
 * and a factory built from them makes the metrics. The constructor starts from the default
 * adapters, lets setup handle the options and only then creates the factory, which turns the
 * adapters into k-mers at once.
 */
#include "algo/metrics/AlignmentStat.h"

#include <cstring>

#include "algo/algo/OptionParser.h"
#include "base/Exception.h"

namespace {

const OptionSpec kOptions[] = {
    {"adapter_seq", 1, 0, "Adapter sequences joined by commas, which a read's adapter count\nlooks for; when not given, "
     "six Illumina adapters", OPT_TEXT},
    {"is_bisulfite_seq", 0, 0, "The reads are bisulfite sequenced: a C read over a reference T\nis no mismatch"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

const std::vector<std::string>& defaultAdapters() {
    // The repeats add nothing to the matching, as AdapterKmers keeps each distinct 16-base window
    // once.
    static const std::vector<std::string> kAdapters = {
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
    };
    return kAdapters;
}

// Clears first, so a later adapter_seq replaces the defaults and any earlier list. "AC,,GT" gives
// "AC", "" and "GT", and a trailing comma adds one last empty piece.
void parseAdapterList(const char* text, std::vector<std::string>& list) {
    list.clear();
    if (!text || !*text) return;
    const char* p = text;
    for (;;) {
        const char* comma = strchr(p, ',');
        list.emplace_back(p, comma ? size_t(comma - p) : strlen(p));
        if (!comma) break;
        p = comma + 1;
    }
}

AlignmentStat::AlignmentStat(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv), adapters(defaultAdapters()) {
    if (!setup(kOptions, argc, argv, "[algo_options] aln_metrics.txt", true))
        return;
    // Made after setup so that it gets the parsed values; a pair with an insert size above 100000
    // counts as chimeric.
    addFactory(std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(adapters, ctx.reference != nullptr,
                                                                            100000, isBisulfite));
}

void AlignmentStat::parseOption(const char* option, const char* value) {
    if (!strcmp(option, "adapter_seq"))
        parseAdapterList(value, adapters);
    else if (!strcmp(option, "is_bisulfite_seq"))
        isBisulfite = true;
    else
        unknownOption(0);
}

void AlignmentStat::unknownOption(int code) {
    throw InvalidArgument(name + ": invalid option " + std::string(1, char(code)));
}

TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat", "Metrics");
