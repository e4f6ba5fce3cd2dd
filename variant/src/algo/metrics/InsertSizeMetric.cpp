/*
 * Builds insert size histograms per pair orientation and reduces them to one row of statistics and
 * one histogram column for each orientation that holds enough pairs. handleRead files one size per
 * accepted pair, and merge adds the raw histograms of another instance. finish then sorts them
 * into finalHistograms, totals the pairs and computes the statistics, so it has to follow the last
 * read or merge and precede getTitles and getTextOutputs. The algo class at the end parses the
 * options into the settings that computeStats and included read.
 */
#include "algo/metrics/InsertSizeMetric.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TextUtil.h"
#include "readdata/reads/Read.h"

namespace {

// Each name listed here needs its own branch in parseOption, which hands names it does not match
// to unknownOption. The entry with the null name closes the table.
const OptionSpec kOptions[] = {
    {"deviation", 1, 0, "Inserts above the median by more than this many median absolute\ndeviations are cut from "
     "the mean and the histogram", OPT_NUMBER, "[0,] a maximum to allow: a higher one only keeps more", "10",
     OPT_TUNING},
    {"hist_width", 1, 0, "Insert size in bases the mean and the histogram are cut above;\n0 cuts at --deviation",
     OPT_NUMBER,
     "[0,2147483647] the insert size the histogram is cut above: past the largest insert nothing is cut", "0",
     OPT_TUNING},
    {"min_read_ratio", 1, 0, "Least fraction of the pairs an orientation holds to be reported", OPT_NUMBER,
     "[0,0.5]", "0.05", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Indexed by the numeric value of getPairOrientation's result, like the histograms, so the order
// must follow that enum.
const char* const kOrientationNames[] = {"FR", "TANDEM", "RF"};
const char* const kCountColumns[] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};
// These fill widths[0] to widths[8]; the 99 percent width is kept in widths[9] and tested
// separately because reaching it ends the walk.
const double kWidthFractions[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};

typedef SizeHistogram::Sorted Sorted;

// Needs h ascending by size. Stored counts are above zero, so searching for (size, 0) lands on the
// entry of that size if there is one; an absent size, even a negative one, gives 0.
int64_t countAt(const Sorted& h, int64_t size) {
    auto it = std::lower_bound(h.begin(), h.end(), std::make_pair(size, int64_t(0)));
    return it != h.end() && it->first == size ? it->second : 0;
}

// Sample deviation, dividing by n - 1: a single pair gives 0 rather than a division by zero, and
// an empty histogram gives 0 for both results.
void meanAndDeviation(const Sorted& h, double& mean, double& sd) {
    int64_t n = 0;
    double sum = 0;
    for (const auto& e : h) {
        n += e.second;
        sum += double(e.first) * double(e.second);
    }
    mean = n ? sum / double(n) : 0;
    if (n <= 1) {
        sd = 0;
        return;
    }
    double sq = 0;
    for (const auto& e : h) sq += double(e.second) * (double(e.first) - mean) * (double(e.first) - mean);
    sd = std::sqrt(sq / double(n - 1));
}

}  // namespace

// ------------------------------------------------------------- histogram

void SizeHistogram::add(int64_t size, int64_t count) {
    // Sizes below kDense index a vector that grows to the largest one seen, larger ones go to
    // sparse_ so that one huge insert does not allocate a huge vector. size must not be negative,
    // as it would turn into an enormous index.
    if (size < kDense) {
        if (size_t(size) >= dense_.size()) dense_.resize(size_t(size) + 1, 0);
        dense_[size_t(size)] += count;
    } else {
        sparse_[size] += count;
    }
}

void SizeHistogram::addAll(const SizeHistogram& other) {
    if (dense_.size() < other.dense_.size()) dense_.resize(other.dense_.size(), 0);
    for (size_t i = 0; i < other.dense_.size(); ++i) dense_[i] += other.dense_[i];
    for (const auto& e : other.sparse_) sparse_[e.first] += e.second;
}

void SizeHistogram::clear() {
    dense_.clear();
    sparse_.clear();
}

// Sparse sizes all lie at or above kDense, so they belong after the dense ones. Zero counts are
// dropped, which lets computeStats treat every entry as a size that occurs.
void SizeHistogram::sorted(Sorted& out) const {
    out.clear();
    for (size_t i = 0; i < dense_.size(); ++i)
        if (dense_[i]) out.emplace_back(int64_t(i), dense_[i]);
    for (const auto& e : sparse_)
        if (e.second) out.push_back(e);
}

// ------------------------------------------------------------- metric

PairOrientation getPairOrientation(const Read& read) {
    const bool reverse = read.flag & 0x10;
    if (reverse == bool(read.flag & 0x20)) return TANDEM;
    // Amounts to isize > 0, with the sum widened to 64 bits so it cannot overflow. For a reverse
    // read the forward mate's start is compared with this read's end: mate at 100 and end at 300
    // is FR, mate at 400 is RF.
    if (!reverse) return int64_t(read.pos) < int64_t(read.pos) + int64_t(read.isize) ? FR : RF;
    return int64_t(read.mpos) < int64_t(read.end) ? FR : RF;
}

void InsertSizeMetric::handleRead(const Read& read, const std::string&, Locus) {
    // The mask drops unmapped reads, reads with an unmapped mate, secondary and supplementary
    // alignments and duplicates. It also holds 0x40, first in pair, so a pair is counted once,
    // through its second read.
    if (!(read.flag & 0x1) || (read.flag & 0xd4c) || read.isize == 0) return;
    const int64_t isize = read.isize;
    histograms[size_t(getPairOrientation(read))].add(isize < 0 ? -isize : isize, 1);
}

void InsertSizeMetric::merge(const ReadMetrics& otherMetric) {
    const auto& o = sameMetric<InsertSizeMetric>(otherMetric);
    for (size_t i = 0; i < histograms.size(); ++i) histograms[i].addAll(o.histograms[i]);
}

// Empties only the raw histograms; totals, counts and statistics keep their old values until the
// next finish.
void InsertSizeMetric::clear() {
    for (auto& h : histograms) h.clear();
}

bool InsertSizeMetric::included(int o) const {
    // The threshold is truncated and must be exceeded: with 1010 pairs and a ratio of 0.05 it is
    // 50, so 50 pairs are left out and 51 are reported. An orientation without pairs is never
    // included, even at ratio 0.
    const int64_t threshold = int64_t(double(totalPairs) * settings->minReadRatio);
    return counts[size_t(o)] > threshold;
}

void InsertSizeMetric::finish() {
    totalPairs = 0;
    for (size_t o = 0; o < 3; ++o) {
        histograms[o].sorted(finalHistograms[o]);
        counts[o] = 0;
        for (const auto& e : finalHistograms[o]) counts[o] += e.second;
        totalPairs += counts[o];
    }
    // A second loop, because included compares against totalPairs, which is complete only after
    // all three orientations are summed.
    for (int o = 0; o < 3; ++o)
        if (included(o)) computeStats(o);
}

void InsertSizeMetric::computeStats(int o) {
    Sorted& h = finalHistograms[size_t(o)];
    InsertSizeStats& s = stats[size_t(o)];
    s = InsertSizeStats();
    s.readPairs = counts[size_t(o)];
    if (h.empty()) return;
    s.minInsertSize = h.front().first;
    s.maxInsertSize = h.back().first;
    s.median = histogramMedian<int64_t>(h.begin(), h.end());

    std::vector<std::pair<double, int64_t>> deviations;
    deviations.reserve(h.size());
    for (const auto& e : h) deviations.emplace_back(std::fabs(double(e.first) - s.median), e.second);
    std::sort(deviations.begin(), deviations.end());
    // Sizes on both sides of the median can share a deviation, such as 190 and 210 around 200, and
    // are folded into one entry in place; k never passes i, so no unread entry is overwritten.
    size_t k = 0;
    for (size_t i = 0; i < deviations.size(); ++i) {
        if (k > 0 && deviations[k - 1].first == deviations[i].first)
            deviations[k - 1].second += deviations[i].second;
        else
            deviations[k++] = deviations[i];
    }
    deviations.resize(k);
    s.medianAbsoluteDeviation = histogramMedian<double>(deviations.begin(), deviations.end());

    meanAndDeviation(h, s.mean, s.standardDeviation);

    // Windows [c - j, c + j] around the median; sizes between two present
    // ones change nothing, so the walk jumps from one present size to the next.
    const int64_t c = int64_t(s.median);
    // Example with sizes 198, 200, 200, 203 and median 200: width 1 covers 2 of 4 pairs and sets
    // the 10 to 50 percent widths, a step of 2 gives width 5 with 3 pairs for 60 and 70, and a
    // step of 1 gives width 7 for the rest. A stored width of 0 means not reached yet, as real
    // widths start at 1.
    int64_t low = c, high = c, width = 1, covered = 0;
    while (low >= s.minInsertSize || high <= s.maxInsertSize) {
        covered += countAt(h, low);
        if (high != low) covered += countAt(h, high);
        const double ratio = double(covered) / double(s.readPairs);
        for (size_t i = 0; i < 9; ++i)
            if (ratio >= kWidthFractions[i] && s.widths[i] == 0) s.widths[i] = width;
        if (ratio >= 0.99 && s.widths[9] == 0) {
            s.widths[9] = width;
            break;
        }
        // The distance to the nearest present size outside the window on either side; INT64_MAX
        // remains when there is none.
        int64_t step = INT64_MAX;
        auto below = std::lower_bound(h.begin(), h.end(), std::make_pair(low, int64_t(0)));
        if (below != h.begin()) step = low - std::prev(below)->first;
        auto above = std::upper_bound(h.begin(), h.end(), std::make_pair(high, INT64_MAX));
        if (above != h.end()) step = std::min(step, above->first - high);
        if (step == INT64_MAX) break;
        low -= step;
        high += step;
        width += 2 * step;
    }

    // Only the upper tail is cut, and only from the histogram, mean and SD.
    int64_t cutoff = settings->histWidth;
    if (cutoff == 0) {
        const double v = s.median + settings->deviation * s.medianAbsoluteDeviation;
        // Clamped: a huge deviation must not overflow the conversion.
        cutoff = v >= 9.2e18 ? INT64_MAX : int64_t(v);
    }
    // Sizes equal to the cutoff stay: median 200, deviation 10 and a median absolute deviation of
    // 10 keep 300 and drop 301. This shortens finalHistograms itself, hence the printed rows,
    // while counts stays whole so that included answers the same afterwards.
    h.erase(std::upper_bound(h.begin(), h.end(), std::make_pair(cutoff, INT64_MAX)), h.end());
    meanAndDeviation(h, s.mean, s.standardDeviation);
}

void InsertSizeMetric::getTitles(std::vector<std::string>& titles) const {
    titles.push_back(
        "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
        "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
        "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\t"
        "WIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT");
    std::string hist = "insert_size";
    // Columns follow the same ascending order and the same included test as the rows in
    // getTextOutputs; both must change together.
    for (int o = 0; o < 3; ++o)
        if (included(o)) hist += kCountColumns[o];
    titles.push_back(hist);
}

void InsertSizeMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.assign(2, {});
    std::vector<int> shown;
    for (int o = 0; o < 3; ++o)
        if (included(o)) shown.push_back(o);
    for (int o : shown) {
        const InsertSizeStats& s = stats[size_t(o)];
        const auto& w = s.widths;
        lines[0].push_back(formatText("%lf\t%lf\t%ld\t%ld\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
                                      s.median, s.medianAbsoluteDeviation, long(s.minInsertSize),
                                      long(s.maxInsertSize), s.mean, s.standardDeviation, long(s.readPairs),
                                      kOrientationNames[o], long(w[0]), long(w[1]), long(w[2]), long(w[3]),
                                      long(w[4]), long(w[5]), long(w[6]), long(w[7]), long(w[8]), long(w[9])));
    }
    // One row per size present in at least one reported orientation, with 0 in the columns of
    // those that lack it.
    std::vector<int64_t> sizes;
    for (int o : shown)
        for (const auto& e : finalHistograms[size_t(o)]) sizes.push_back(e.first);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    for (int64_t size : sizes) {
        std::string row = formatText("%ld", long(size));
        for (int o : shown) row += formatText("\t%ld", long(countAt(finalHistograms[size_t(o)], size)));
        lines[1].push_back(row);
    }
}

// ------------------------------------------------------------- algo

InsertSizeMetricAlgo::InsertSizeMetricAlgo(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv) {
    if (!setup(kOptions, argc, argv, "is_metrics", false,
               "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n\t\t  --algo %s "))
        return;
    addFactory(std::make_unique<SettingsMetricBuilder<InsertSizeMetric, InsertSizeSettings>>(settings));
}

void InsertSizeMetricAlgo::parseOption(const char* option, const char* value) {
    if (!strcmp(option, "deviation")) {
        settings.deviation = metricsDoubleOption(name, option, value, 0, 1.7976931348623157e308,
                                               formatText("not a double >= %f", 0.0));
    } else if (!strcmp(option, "min_read_ratio")) {
        settings.minReadRatio =
            metricsDoubleOption(name, option, value, 0, 0.5, formatText("out of range [%f, %f]", 0.0, 0.5));
    } else if (!strcmp(option, "hist_width")) {
        int32_t v = 0;
        switch (readWholeInt<int32_t>(value, 0, INT32_MAX, &v, kDecimalOnly)) {
            // Neither error case has a break, so both calls must leave by throwing; otherwise
            // control would run on and store v as 0, which selects the cut by deviation.
            case NumberText::NotANumber: throwMetricsInvalidValue(name, option, value);
            case NumberText::OutOfRange:
                throwMetricsValueRequirement(name, option, value, formatText("not an integer >= %d", 0));
            case NumberText::Ok: break;
        }
        settings.histWidth = v;
    } else {
        unknownOption(0);
    }
}

TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeMetricAlgoBuilder("InsertSizeMetricAlgo", "Metrics");
