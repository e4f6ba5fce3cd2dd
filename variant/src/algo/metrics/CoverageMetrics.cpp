/*
 * Measures sequencing depth per locus, interval, read partition and gene, and writes it as
 * tab-separated tables. The constructor reads the options, lays out histogram bins and partition
 * keys and opens the per-locus output. merge takes the shard results one by one, appends their
 * per-locus text and gathers their statistics until the interval changes. finishInterval turns a
 * completed interval into table rows, medians and gene credit, while totals collects the
 * intervals. done finishes the last interval first and then writes the tables from that shared
 * state.
 */
#include "algo/metrics/CoverageMetrics.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "algo/algo/TextOutput.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Each name needs its own branch in the constructor's chain of comparisons, which passes over a
// name it has no branch for. The null row ends the table.
const OptionSpec kOptions[] = {
    {"min_map_qual", 1, 0, "Least mapping quality of a counted read; -1 counts every read", OPT_NUMBER, "-1|[0,255]",
     "-1", OPT_TUNING},
    {"max_map_qual", 1, 0, "Most mapping quality of a counted read", OPT_NUMBER, "[0,255]", "255", OPT_TUNING},
    {"min_base_qual", 1, 0, "Least base quality of a counted base; -1 counts every base", OPT_NUMBER, "-1|[0,255]",
     "-1", OPT_TUNING},
    {"max_base_qual", 1, 0, "Most base quality of a counted base", OPT_NUMBER, "[0,255]", "127", OPT_TUNING},
    {"count_type", 1, 0, "Where two mates overlap: 0 counts both, 1 the first mate only,\n2 the overlap once where "
     "they agree", OPT_NUMBER, "[0,2]", "0", OPT_TUNING},
    {"gene_list", 1, 0, "Gene list (refGene table): adds the per-gene summary", OPT_INPUT_FILE},
    {"overlapping_transcript_count_multiple", 0, 0,
     "Credit an interval to a gene once per overlapping transcript,\nnot once"},
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    {"partition", 1, 0, "Partition of the statistics: readgroup, or sample, platform,\nlibrary and center joined by "
     "commas; each one given adds one", OPT_KEYWORD, "list<=5:readgroup|sample|platform|library|center", "sample"},
    {"cov_thresh", 1, 0, "Depth whose share of bases covered that deep the statistics\nreport; each one given adds "
     "a column", OPT_NUMBER,
     "[0,2147483647] a depth a share of bases is counted at: past the deepest base the share is 0", "15", OPT_TUNING},
    {"histogram_low", 1, 0, "Lowest depth of the depth histogram", OPT_NUMBER, "[0,1000000]", "1", OPT_TUNING},
    {"histogram_high", 1, 0, "Highest depth of the depth histogram", OPT_NUMBER, "[1,1000000]", "500", OPT_TUNING},
    {"histogram_bin_count", 1, 0, "Bins of the depth histogram", OPT_NUMBER, "[1,100000]", "499", OPT_TUNING},
    {"histogram_scale", 1, 0, "Scale of the depth histogram's bins: log or linear", OPT_KEYWORD, "log|linear", "log"},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// Read-flag bits the read_flag_mask option cannot change.
const int kFixedFlagBits = 0x320204;
// Depths above the histogram's top all share its last bin; the bounds keep the
// depth table and the per-key bin vectors of every shard small.
const int kMaxHistogramDepth = 1000000;
const int kMaxHistogramBins = 100000;

}  // namespace

CoverageMetrics::CoverageMetrics(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modeMask = 1;
    OptionParser parser;
    parser.add(kOptions);
    // Help leaves before any file is opened, so done() finds no output and has nothing to write.
    if (context->mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s "
                      "[algo_options] depth\n\n");
        return;
    }
    // highText and binText hold the values as typed, for errors raised after the loop; their first
    // values repeat the defaults in kOptions.
    std::string lowText = "1", highText = "500", binText = "499";
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // Zero means a long option was recognised, with longindex giving its row; anything
            // else is refused.
            if (c != 0) throwUnknownOption(name);
            const char* option = parser.row(size_t(longindex)).name;
            auto number = [&](int lo, int hi) { return metricsIntOption(name, option, optarg, lo, hi); };
            if (!strcmp(option, "min_map_qual")) {
                options.minMapQual = number(INT_MIN, INT_MAX);
            } else if (!strcmp(option, "max_map_qual")) {
                options.maxMapQual = number(INT_MIN, INT_MAX);
            } else if (!strcmp(option, "min_base_qual")) {
                options.minBaseQual = number(INT_MIN, INT_MAX);
            } else if (!strcmp(option, "max_base_qual")) {
                options.maxBaseQual = number(INT_MIN, INT_MAX);
            } else if (!strcmp(option, "count_type")) {
                options.countType = number(0, 2);
            } else if (!strcmp(option, "gene_list")) {
                // A second gene_list replaces the first. The path is added to ownInputs once the
                // list has loaded.
                genes = std::make_unique<GeneList>();
                if (!genes->load(optarg, ctx.reference)) throw InvalidArgument(formatError(ERR_FMT("%s: failed to load %s\n"), name.c_str(), optarg));
                ownInputs.push_back(optarg);
            } else if (!strcmp(option, "overlapping_transcript_count_multiple")) {
                options.overlappingTranscriptCountMultiple = true;
            } else if (!strcmp(option, "print_base_counts")) {
                options.printBaseCounts = true;
            } else if (!strcmp(option, "omit_base_output")) {
                options.omitBaseOutput = true;
            } else if (!strcmp(option, "omit_locus_stat")) {
                options.omitLocusStat = true;
            } else if (!strcmp(option, "omit_interval_stat")) {
                options.omitIntervalStat = true;
            } else if (!strcmp(option, "omit_sample_stat")) {
                options.omitSampleStat = true;
            } else if (!strcmp(option, "include_ref_N")) {
                options.includeRefN = true;
            } else if (!strcmp(option, "ignore_del_sites")) {
                options.ignoreDelSites = true;
            } else if (!strcmp(option, "include_del")) {
                options.includeDel = true;
            } else if (!strcmp(option, "partition")) {
                refuseEmptyValue(name, option, optarg,
                                 "readgroup or a comma separated combination of sample, platform, library, center");
                // Each accepted value adds to masks, so "sample,library" makes one partition of
                // combined keys, while two separate options make two partitions.
                const int rc = parsePartitionValue(optarg, masks);
                if (rc == -1) throw InvalidArgument(name + ": unknown partition " + optarg);
                if (rc == -2)
                    throw InvalidArgument(name + ": unsupported partition " + optarg +
                                          ", readgroup cannot combine with the others");
            } else if (!strcmp(option, "cov_thresh")) {
                // Thresholds keep the order given, which is also their column order in the tables.
                thresholds.push_back(number(INT_MIN, INT_MAX));
            } else if (!strcmp(option, "histogram_low")) {
                options.histogramLow = number(0, kMaxHistogramDepth);
                lowText = optarg;
            } else if (!strcmp(option, "histogram_high")) {
                options.histogramHigh = number(1, kMaxHistogramDepth);
                highText = optarg;
            } else if (!strcmp(option, "histogram_bin_count")) {
                options.histogramBinCount = number(1, kMaxHistogramBins);
                binText = optarg;
            } else if (!strcmp(option, "histogram_scale")) {
                if (!strcmp(optarg, "linear"))
                    options.logScale = false;
                else if (!strcmp(optarg, "log"))
                    options.logScale = true;
                else
                    throw InvalidArgument(name + ": unknown histogram_scale " + optarg);
            } else if (!strcmp(option, "read_flag_mask")) {
                options.readFlagMask = parseReadFlagMask(int(options.readFlagMask), optarg, kFixedFlagBits);
            }
        }
        // Bins need a top above their bottom (log bins start at 1 at least).
        const int bottom = options.logScale ? std::max(options.histogramLow, 1) : options.histogramLow;
        // Checked after the loop because the settings may come in any order. A log scale with
        // histogram_low 0 has its bottom at 1, so histogram_high must be at least 2; a linear one
        // from 0 accepts 1.
        if (options.histogramHigh <= bottom)
            throwMetricsValueRequirement(name, "histogram_high", highText.c_str(),
                                         formatText("not an integer >= %d", bottom + 1));
        // The range has been checked by now, so a failing build is reported against the bin count.
        if (!histogram.build(options.histogramLow, options.histogramHigh, options.histogramBinCount,
                             options.logScale))
            throwMetricsInvalidValue(name, "histogram_bin_count", binText.c_str());
        outputPath = takeOutputArgument(name, argc, argv);
        refuseStandardOutput(name, outputPath);
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    checkRequiredInputs(name, *context, true, true);
    // Defaults go in only when the option was never given; put in earlier, they would add a column
    // and a partition to the user's choice.
    if (thresholds.empty()) thresholds.push_back(15);
    if (masks.empty()) masks.insert(PARTITION_SAMPLE);

    const ReadFileHeader* header = context->reads ? context->reads->getHeader() : nullptr;
    names.build(header ? header->readGroups : std::vector<ReadGroup>());
    for (int mask : masks) partitions.emplace_back(mask, names.keys);

    if (genes) {
        // Slot 0 takes the intervals that hit no gene; gene k sits at k + 1, the shift
        // finishInterval applies.
        geneStats.resize(genes->geneCount() + 1);
        geneStats[0].second = "UNKNOWN";
        for (size_t k = 0; k < genes->geneCount(); ++k) geneStats[k + 1].second = genes->gene(k).name;
        for (auto& entry : geneStats)
            for (const PartitionKeys& p : partitions) {
                KeyStatsMap& m = entry.first.partition(p.mask);
                // Evaluated for its side effect: it creates the entry. Each gene thus has a row in
                // the summary even when no interval reaches it, and the rows have the same
                // columns.
                for (const PartitionKey& key : p.keys) m[key];
            }
    }

    outputs.push_back(outputPath);
    // The tables named after the output are outputs too, checked like it
    // before anything is written.
    std::vector<const char*> tables;
    // The suffixes and omit flags mirror those in the write methods and finishInterval; a table
    // added there has to be listed here as well, or it is written without the check.
    if (!options.omitSampleStat) tables.insert(tables.end(), {"summary", "statistics"});
    if (!options.omitLocusStat)
        tables.insert(tables.end(), {"cumulative_coverage_counts", "cumulative_coverage_proportions"});
    if (!options.omitIntervalStat) tables.insert(tables.end(), {"interval_summary", "interval_statistics"});
    if (genes) tables.push_back("gene_summary");
    for (const PartitionKeys& p : partitions)
        for (const char* table : tables) outputs.push_back(statsFileName(p.mask, table));
    // Opened only after the options and inputs have passed their checks.
    output = openReport(outputPath);
    // First comes one average per partition, then the depth columns of each key, partition by
    // partition. The rows that merge copies in have to follow this order.
    if (!options.omitBaseOutput) {
        std::string head = "Locus\tTotal_Depth";
        for (const PartitionKeys& p : partitions) head += "\t" + partitionName(p.mask) + "_Average_Depth";
        for (const PartitionKeys& p : partitions) {
            for (const PartitionKey& key : p.keys) {
                const std::string label = names.label(key, p.mask);
                head += "\t" + label + "_Depth";
                if (options.printBaseCounts) head += "\t" + label + "_base_counts";
            }
        }
        head += '\n';
        if (fwrite(head.data(), 1, head.size(), output) != head.size())
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                           outputPath.c_str(), strerror(errno)));
    }
}

// Covers a run that stops before done(), for instance through an exception: handles still set are
// closed here.
CoverageMetrics::~CoverageMetrics() {
    if (output) fclose(output);
    for (auto& f : intervalFiles)
        if (f.second.second) fclose(f.second.second);
}

Algo::Engine* CoverageMetrics::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Used both for the list of outputs in the constructor and by the writers, so the checked name and
// the written name agree.
std::string CoverageMetrics::statsFileName(int mask, const char* suffix) const {
    return prefixFileOf(name, outputPath, "." + partitionName(mask) + "_" + suffix, nullptr);
}

// Null for a mask that is not part of this run. The pointer refers into partitions, which the
// constructor fills.
const PartitionKeys* CoverageMetrics::partitionKeys(int mask) const {
    for (const PartitionKeys& p : partitions)
        if (p.mask == mask) return &p;
    return nullptr;
}

// Takes ownership of result, which is freed on each way out, throws included. Shard text is
// appended in call order, and an interval ends when a shard of another interval arrives; shards of
// two intervals must not be interleaved, or one interval would give several rows.
void CoverageMetrics::merge(const Shard& shard, Algo::Result* result) {
    static ProfileCounter* counter = getProfileCounter("CoverageMetrics::merge");
    ProfileTimer timer(counter);
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<CoverageMetrics::Result*>(result);
    if (!r) return;
    if (!r->tempPath.empty()) {
        FILE* in = fopenInput(r->tempPath.c_str());
        if (!in) throw InvalidArgument(name + ": cannot open file " + r->tempPath + ", " + strerror(errno));
        // One megabyte, kept between calls so that later shards reuse it.
        copyBuffer.resize(1 << 20);
        size_t n;
        int err = 0;
        while ((n = fread(copyBuffer.data(), 1, copyBuffer.size(), in)) > 0) {
            if (fwrite(copyBuffer.data(), 1, n, output) != n) {
                // Saved at once, since the clean-up calls below may change errno; EIO stands in
                // when a short write left it at zero.
                err = errno ? errno : EIO;
                break;
            }
        }
        // Has to be read before fclose, after which the stream is gone.
        const bool readFailed = ferror(in);
        fclose(in);
        // Comes before either error is thrown, so that a failed copy does not leave the temporary
        // file behind.
        removeScratchFile(r->tempPath);
        if (err)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                           outputPath.c_str(), strerror(err)));
        if (readFailed) throw RuntimeError(name + ": failed to read file " + r->tempPath);
    }
    // The interval is the one the shard was cut from, if there is one, and otherwise the shard
    // itself. Shards 0-2500 and 2500-5000 of a source 0-5000 both give 0-5000 and are merged
    // below.
    const Interval* source = shard.source;
    CurrentInterval iv;
    iv.contig = source && source->contig ? source->contig : (shard.contig ? shard.contig : "");
    iv.start = source ? source->start : shard.begin;
    iv.end = source ? source->end : shard.end;
    if (!haveInterval) {
        // The first shard's statistics open the first interval.
        haveInterval = true;
        current = iv;
        intervalStats = std::move(r->stats);
    } else if (iv.start == current.start && iv.end == current.end && iv.contig == current.contig) {
        intervalStats.merge(r->stats);
    } else {
        // The finished interval has to be added to totals and written out before intervalStats is
        // overwritten with the new shard's statistics.
        totals.merge(intervalStats);
        finishInterval(current, intervalStats);
        intervalStats = std::move(r->stats);
        current = iv;
    }
}

void CoverageMetrics::done() {
    if (!output) return;
    // merge finishes an interval only when the next one begins, so the last is still pending here.
    // This step comes first because it feeds totals, the interval matrices and the gene statistics
    // that the writers print.
    if (haveInterval) {
        totals.merge(intervalStats);
        finishInterval(current, intervalStats);
        // Clearing the flag and the statistics keeps the interval from being added twice.
        haveInterval = false;
        intervalStats = CoverageStats();
    }
    writeSummary();
    writeStatistics();
    writeCumulativeCoverage();
    for (auto& f : intervalFiles) closeReport(f.second.second, f.second.first);
    writeIntervalStatistics();
    writeGeneSummary();
    closeTextOutput(output, "", outputPath);
}

// ------------------------------------------------------------------ reports

FILE* CoverageMetrics::openReport(const std::string& path) const {
    // The file is opened under its staged name, while an error names the path that was asked for.
    // The caller has to close the handle, giving that same path.
    int err = 0;
    FILE* f = nullptr;
    const std::string staged = stageOutput(path, &err);
    if (!staged.empty()) {
        f = fopenRunFile(staged.c_str());
        if (!f) err = errno;
    }
    if (!f) throw InvalidArgument(name + ": cannot open file " + path + ", " + strerror(err));
    return f;
}

void CoverageMetrics::closeReport(FILE*& f, const std::string& path) const {
    if (f) closeTextOutput(f, "", path);
}

// Five fixed columns per key plus one per threshold, matching keyCells: with thresholds 15 and 30
// each key has seven. Key S and threshold 15 give S_%_above_15.
std::string CoverageMetrics::keyHeader(const PartitionKeys& keys) const {
    std::string out;
    for (const PartitionKey& key : keys.keys) {
        const std::string l = names.label(key, keys.mask);
        out += formatText("\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3",
                          l.c_str(), l.c_str(), l.c_str(), l.c_str(), l.c_str());
        for (int t : thresholds) out += formatText("\t%s_%%_above_%d", l.c_str(), t);
    }
    return out;
}

// Each cell starts with a tab, so the text can be appended to a row; the mean is over the loci of
// this key's own statistics.
std::string CoverageMetrics::keyCells(const KeyDepthStats& s) const {
    std::string out = formatText("\t%ld\t%.2f\t%s\t%s\t%s", long(s.depthSum), meanDepth(s.depthSum, s.loci),
                                 granularQuantile(s, 0.25).c_str(), granularQuantile(s, 0.5).c_str(),
                                 granularQuantile(s, 0.75).c_str());
    for (int t : thresholds) out += formatText("\t%.1f", percentAbove(s, histogram, t));
    return out;
}

void CoverageMetrics::finishInterval(const CurrentInterval& iv, const CoverageStats& stats) {
    for (const auto& p : stats.perKey) {
        const int mask = p.first;
        const KeyStatsMap& keys = p.second;
        std::vector<int64_t> medians;
        medians.reserve(keys.size());
        for (const auto& k : keys) medians.push_back(intervalMedian(k.second, histogram));
        // Adds one median per key to the partition's matrix. This happens even when the interval
        // tables are omitted, as the skip comes after it.
        addRankedValues(intervalMatrices[mask], keys.size(), histogram, medians.data(), medians.size());
        if (options.omitIntervalStat) continue;
        auto& file = intervalFiles[mask];
        // The table is opened at the partition's first interval and stays open until done(). Its
        // header takes the keys from the same map the row loops over, so columns and cells line
        // up.
        if (!file.second) {
            file.first = statsFileName(mask, "interval_summary");
            file.second = openReport(file.first);
            std::string head = "Target\ttotal_coverage\taverage_coverage";
            PartitionKeys ordered(mask, {});
            for (const auto& k : keys) ordered.keys.push_back(k.first);
            head += keyHeader(ordered);
            head += '\n';
            fputs(head.c_str(), file.second);
        }
        // The start is 0-based and the end exclusive, so 999 to 2000 prints as 1000-2000. Adding
        // 1e-12 tips exact ties upwards: depth 1 over 8 loci is 0.125 and prints as 0.13, not
        // 0.12.
        std::string row = formatText("%s:%u-%u\t%ld\t%.2f", iv.contig.c_str(), unsigned(iv.start + 1),
                                     unsigned(iv.end), long(stats.depthSum), double(stats.depthSum) /
                                     double(stats.loci) + 1e-12);
        for (const auto& k : keys) row += keyCells(k.second);
        row += '\n';
        fputs(row.c_str(), file.second);
    }
    if (!genes) return;
    const std::vector<int> hit = genes->findGenes(iv.contig, int(iv.start), int(iv.end),
                                                  options.overlappingTranscriptCountMultiple);
    if (hit.empty()) geneStats[0].first.merge(stats);
    // An interval hitting two genes counts in full for both, so the gene rows can add up to more
    // than the total; with the multiple-count option an index may also come more than once.
    for (int g : hit) geneStats[size_t(g) + 1].first.merge(stats);
}

void CoverageMetrics::writeSummary() {
    if (options.omitSampleStat) return;
    for (const auto& p : totals.perKey) {
        const std::string path = statsFileName(p.first, "summary");
        std::string text = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
        for (int t : thresholds) text += formatText("\t%%_bases_above_%d", t);
        text += '\n';
        for (const auto& k : p.second) {
            const KeyDepthStats& s = k.second;
            // The mean divides by totals.loci for each key, so the keys of a partition share one
            // denominator, unlike in keyCells.
            text += formatText("%s\t%ld\t%.2f\t%s\t%s\t%s", names.label(k.first, p.first).c_str(),
                               long(s.depthSum), meanDepth(s.depthSum, totals.loci),
                               granularQuantile(s, 0.25).c_str(), granularQuantile(s, 0.5).c_str(),
                               granularQuantile(s, 0.75).c_str());
            for (int t : thresholds) text += formatText("\t%.1f", percentAbove(s, histogram, t));
            text += '\n';
        }
        text += formatText("%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", long(totals.depthSum),
                           double(totals.depthSum) / double(totals.loci) + 1e-12);
        FILE* f = openReport(path);
        writeTextOutput(f, text, "", path);
    }
}

void CoverageMetrics::writeStatistics() {
    if (options.omitSampleStat) return;
    const std::vector<int>& b = histogram.bounds();
    for (const auto& p : totals.perKey) {
        const std::string path = statsFileName(p.first, "statistics");
        // Every key's counts have one cell per bin.
        const size_t nbins = p.second.empty() ? b.size() : p.second.begin()->second.counts.size();
        std::string text = "Source_of_reads";
        // Bin j - 1 covers depths from b[j - 1] up to but not including b[j], and the last bin is
        // open: bounds 1, 2, 3 with three cells give from_1_to_2), from_2_to_3) and from_3_to_inf.
        for (size_t j = 1; j < nbins && j < b.size(); ++j) text += formatText("\tfrom_%d_to_%d)", b[j - 1], b[j]);
        if (nbins > 0 && nbins <= b.size()) text += formatText("\tfrom_%d_to_inf", b[nbins - 1]);
        text += '\n';
        for (const auto& k : p.second) {
            text += "sample_" + names.label(k.first, p.first);
            for (int64_t c : k.second.counts) text += formatText("\t%ld", long(c));
            text += '\n';
        }
        FILE* f = openReport(path);
        writeTextOutput(f, text, "", path);
    }
}

void CoverageMetrics::writeCumulativeCoverage() {
    if (options.omitLocusStat) return;
    const std::vector<int>& b = histogram.bounds();
    for (const auto& p : totals.keyCounts) {
        const std::string path = statsFileName(p.first, "cumulative_coverage_counts");
        std::string text;
        for (int bound : b) text += formatText("\tgte_%d", bound);
        text += '\n';
        // Entry n is labelled with n + 1, so the first row is NSamples_1.
        for (size_t n = 0; n < p.second.size(); ++n) {
            text += formatText("NSamples_%lu", (unsigned long)(n + 1));
            for (int64_t c : reverseCumulative(p.second[n].counts)) text += formatText("\t%ld", long(c));
            text += '\n';
        }
        FILE* f = openReport(path);
        writeTextOutput(f, text, "", path);
    }
    for (const auto& p : totals.perKey) {
        const std::string path = statsFileName(p.first, "cumulative_coverage_proportions");
        const size_t nbins = p.second.empty() ? b.size() : p.second.begin()->second.counts.size();
        std::string text;
        for (size_t i = 0; i < nbins && i < b.size(); ++i) text += formatText("\tgte_%d", b[i]);
        text += '\n';
        for (const auto& k : p.second) {
            text += names.label(k.first, p.first);
            const std::vector<int64_t> r = reverseCumulative(k.second.counts);
            // r[0] covers all bins and serves as the whole: 10, 5, 2 prints as 1.00, 0.50, 0.20. A
            // key without counts prints zeros instead of dividing by zero.
            for (int64_t c : r) text += formatText("\t%.2f", r[0] > 0 ? double(c) / double(r[0]) : 0.0);
            text += '\n';
        }
        FILE* f = openReport(path);
        writeTextOutput(f, text, "", path);
    }
}

void CoverageMetrics::writeIntervalStatistics() {
    if (options.omitIntervalStat) return;
    const std::vector<int>& b = histogram.bounds();
    // Filled by finishInterval, so the last interval has to be finished before this runs. Each
    // partition has its own file, with the first row labelled At_least_1_samples.
    for (const auto& p : intervalMatrices) {
        const std::string path = statsFileName(p.first, "interval_statistics");
        std::string text = "\t";
        for (int bound : b) text += formatText("\tdepth>=%d", bound);
        text += '\n';
        for (size_t n = 0; n < p.second.size(); ++n) {
            text += formatText("At_least_%lu_samples", (unsigned long)(n + 1));
            for (int64_t c : reverseCumulative(p.second[n].counts)) text += formatText("\t%ld", long(c));
            text += '\n';
        }
        FILE* f = openReport(path);
        writeTextOutput(f, text, "", path);
    }
}

void CoverageMetrics::writeGeneSummary() {
    if (!genes) return;
    // The outer loop goes by gene while a file holds one partition, so the text of each file is
    // gathered here and written at the end.
    std::map<int, std::pair<std::string, std::string>> files;  // mask -> (path, text)
    for (const auto& entry : geneStats) {
        const CoverageStats& s = entry.first;
        for (const auto& p : s.perKey) {
            auto& file = files[p.first];
            // An empty path marks the partition's first row, UNKNOWN, whose keys also set the
            // header; that fits the later genes because the constructor gave them the same keys.
            if (file.first.empty()) {
                file.first = statsFileName(p.first, "gene_summary");
                PartitionKeys ordered(p.first, {});
                for (const auto& k : p.second) ordered.keys.push_back(k.first);
                file.second = "Gene\ttotal_coverage\taverage_coverage" + keyHeader(ordered) + "\n";
            }
            file.second += formatText("%s\t%ld\t%.2f", entry.second.c_str(), long(s.depthSum),
                                      meanDepth(s.depthSum, s.loci));
            for (const auto& k : p.second) file.second += keyCells(k.second);
            file.second += '\n';
        }
    }
    for (auto& file : files) {
        FILE* f = openReport(file.second.first);
        writeTextOutput(f, file.second.second, "", file.second.first);
    }
}

TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics", "Metrics");
