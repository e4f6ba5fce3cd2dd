/*
 * Measures how deeply reads cover the reference positions that hold a real base, and how many read
 * bases each filter takes away. The constructor parses the options and opens the staged output.
 * Each engine then adds raw counts to its own totals in exec(), one window at a time, and hands
 * them over in done(). The algorithm's merge() sums these results, and its done() turns the sums
 * into means and fractions once and writes the table and the histogram. Everything up to that last
 * step must stay a plain count, because fractions of separate shards cannot be added.
 */
#include "algo/algo/TextOutput.h"
#include "algo/metrics/WgsMetrics.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <new>

#include "algo/algo/OptionParser.h"
#include "algo/metrics/HetSensitivity.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// The constructor finds the chosen row by its index and compares its name as text, so a name
// changed here must change there too. An option with no matching branch there would be accepted
// and have no effect. The row with the null name ends the table.
const OptionSpec kOptions[] = {
    {"min_map_qual", 1, 0, "Least mapping quality of a counted read", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"min_base_qual", 1, 0, "Least base quality of a counted base", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"coverage_cap", 1, 0, "Depth the coverage histogram stops at; deeper bases count there", OPT_NUMBER,
     "[1,32767]", "250", OPT_TUNING},
    {"include_unpaired", 1, 0, "Count unpaired reads, and paired reads with one end unmapped", OPT_KEYWORD,
     "true|false", "false", OPT_TUNING},
    {"base_qual_histogram", 1, 0, "Report the histogram of base qualities too", OPT_KEYWORD, "true|false", "false"},
    {"sample_size", 1, 0, "Draws of the theoretical heterozygous sensitivity's sampling", OPT_NUMBER, "[0,100000]",
     "10000", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Unmapped, secondary and QC-failed reads are never fetched.
const int kFetchMask = 0x304;
// Only a starting size: exec() grows the histogram when a higher quality turns up.
const size_t kBaseQualEntries = 127;

// Clearing bit 0x40 turns 'n' (0x6E) into '.' (0x2E), so the second test rejects both of them at
// once. 'N' (0x4E) would become 0x0E and therefore needs its own test.
bool counted(char b) { return b != 'N' && (b & ~0x40) != '.'; }

// The median rule of the statistics over (key, count) in ascending key
// order, zero counts included: a single count gives the first key listed.
template <class Key, class Iter>
double listedMedian(Iter begin, Iter end) {
    int64_t n = 0;
    for (Iter it = begin; it != end; ++it) n += it->second;
    if (n == 1) return double(begin->first);
    return histogramMedian<Key>(begin, end);
}

// Makes index valid and never shrinks the histogram. Engines start with empty histograms, so each
// increment at a new index needs this call first.
void grow(std::vector<int64_t>& histogram, size_t index) {
    if (histogram.size() <= index) histogram.resize(index + 1, 0);
}

}  // namespace

// The order ties three places together: atLeast is indexed like this array, and done() prints it
// under the PCT_1X to PCT_100X headings. A threshold added or moved here needs the same change in
// the header text.
const int WgsMetricsData::kThresholds[WgsMetricsData::kThresholdCount] = {1,  5,  10, 15, 20, 25, 30,
                                                                          40, 50, 60, 70, 80, 90, 100};

// ------------------------------------------------------------------ data

void WgsMetricsData::add(const WgsMetricsData& o) {
    // Valid only before finish(), while the fields are still sums over bases and positions.
    genomeTerritory += o.genomeTerritory;
    excMapq += o.excMapq;
    excDupe += o.excDupe;
    excUnpaired += o.excUnpaired;
    excBaseq += o.excBaseq;
    excOverlap += o.excOverlap;
    excCapped += o.excCapped;
    pctExcTotal += o.pctExcTotal;
    for (int k = 0; k < kThresholdCount; ++k) atLeast[size_t(k)] += o.atLeast[size_t(k)];
    // Engines grow their histograms on demand, so lengths differ from shard to shard; the shorter
    // target is widened with zeros before the sum.
    auto addHistogram = [](std::vector<int64_t>& into, const std::vector<int64_t>& from) {
        if (into.size() < from.size()) into.resize(from.size(), 0);
        for (size_t i = 0; i < from.size(); ++i) into[i] += from[i];
    };
    addHistogram(baseQualHistogram, o.baseQualHistogram);
    addHistogram(unfilteredDepthHistogram, o.unfilteredDepthHistogram);
    addHistogram(depthHistogram, o.depthHistogram);
}

// Replaces counts by fractions in place, so it must run once, after the last add(). Without any
// counted position it returns early and the derived fields keep their initial values.
void WgsMetricsData::finish(int32_t sampleSize) {
    if (genomeTerritory == 0) return;
    std::vector<std::pair<int64_t, int64_t>> hist;
    hist.reserve(depthHistogram.size());
    int64_t n = 0;
    double D = 0;
    // Collects the number of positions n and the total capped depth D. A histogram of {2, 1, 1}
    // gives n = 4 and D = 0*2 + 1*1 + 2*1 = 3, a mean of 0.75.
    for (size_t i = 0; i < depthHistogram.size(); ++i) {
        hist.emplace_back(int64_t(i), depthHistogram[i]);
        n += depthHistogram[i];
        D += double(i) * double(depthHistogram[i]);
    }
    if (n > 0) meanCoverage = D / double(n);
    // The sample deviation divides by n - 1, so it needs at least two positions.
    if (n > 1) {
        double ss = 0;
        for (const auto& e : hist) ss += double(e.second) * (double(e.first) - meanCoverage) * (double(e.first) - meanCoverage);
        sdCoverage = std::sqrt(ss / double(n - 1));
    }
    if (n > 0 && !hist.empty()) {
        medianCoverage = listedMedian<int64_t>(hist.begin(), hist.end());
        // Depths on both sides of the median can lie equally far from it: with a median of 2,
        // depths 1 and 3 both add to distance 1. The map merges them and keeps the keys ascending,
        // as listedMedian needs.
        std::map<double, int64_t> deviations;
        for (const auto& e : hist) deviations[std::fabs(double(e.first) - medianCoverage)] += e.second;
        madCoverage = listedMedian<double>(deviations.begin(), deviations.end());
    }
    for (double& a : atLeast) a /= double(genomeTerritory);
    // X has to be summed before the divisions below overwrite its terms. D holds only depth up to
    // the cap and excCapped the depth above it, so T covers the counted bases and the excluded
    // ones together.
    const double X = excMapq + excDupe + excUnpaired + excBaseq + excOverlap + excCapped;
    const double T = X + D;
    excMapq /= T;
    excDupe /= T;
    excUnpaired /= T;
    excBaseq /= T;
    excOverlap /= T;
    excCapped /= T;
    pctExcTotal = X / T;

    int64_t Q = 0, U = 0;
    for (int64_t c : baseQualHistogram) Q += c;
    for (int64_t c : unfilteredDepthHistogram) U += c;
    // Both histograms are scaled to sum to 1, which an empty one cannot be; the two sensitivity
    // fields then stay as they were.
    if (Q > 0 && U > 0) {
        std::vector<double> quality(baseQualHistogram.size()), depth(unfilteredDepthHistogram.size());
        for (size_t i = 0; i < quality.size(); ++i) quality[i] = double(baseQualHistogram[i]) / double(Q);
        for (size_t i = 0; i < depth.size(); ++i) depth[i] = double(unfilteredDepthHistogram[i]) / double(U);
        hetSnpSensitivity = computeHetSensitivity(quality, depth, sampleSize, 3.0);
        // Phred scale of the miss probability: a sensitivity of 0.99 leaves 0.01, whose log10 is
        // -2, giving 20.
        hetSnpQ = std::round(-10 * std::log10(1 - hetSnpSensitivity));
    }
}

// ------------------------------------------------------------------ algo

WgsMetricsAlgo::WgsMetricsAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modeMask = 1;
    OptionParser parser;
    parser.add(kOptions);
    // Help mode stops before options and file are set up. done() therefore tests file, and the
    // engine's init() returns early in this mode.
    if (context->mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s "
                      "\\\n         wgs_metrics.txt\n\n");
        return;
    }
    options = std::make_unique<WgsMetricsOptions>();
    // Before getopt permutes argv.
    const std::string header = metricsHeaderLine(*context, argc, argv, false);
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) throw InvalidArgument(name + ": invalid option " + std::string(1, char(c)));
            const char* option = parser.row(size_t(longindex)).name;
            // Values are stored as they are met, so a repeated option keeps its last value.
            if (!strcmp(option, "min_map_qual")) {
                options->minMapQual = metricsIntOption(name, option, optarg, INT_MIN, INT_MAX);
            } else if (!strcmp(option, "min_base_qual")) {
                options->minBaseQual = metricsIntOption(name, option, optarg, INT_MIN, INT_MAX);
            } else if (!strcmp(option, "coverage_cap")) {
                options->coverageCap = metricsIntOption(name, "coverage_cap", optarg, INT_MIN, INT_MAX);
                // Stored in 16 bits, and a histogram row per unit.
                if (options->coverageCap > INT16_MAX)
                    throwMetricsValueRequirement(name, "coverage_cap", optarg, "out of range [1, 32767]");
            } else if (!strcmp(option, "include_unpaired")) {
                options->includeUnpaired = parseTrueFalse(name, option, optarg);
            } else if (!strcmp(option, "base_qual_histogram")) {
                options->baseQualHistogram = parseTrueFalse(name, option, optarg);
            } else if (!strcmp(option, "sample_size")) {
                // The samples are held in memory, one list per depth.
                options->sampleSize = metricsIntOption(name, option, optarg, 0, INT_MAX);
            }
        }
        outputPath = takeOutputArgument(name, argc, argv);
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    // The upper limit was tested in the loop, where the option's text is at hand for the message;
    // this is the lower one.
    if (options->coverageCap < 1) throw InvalidArgument(name + ": coverage_cap should be a positive number");
    checkRequiredInputs(name, *context, true, true);
    outputs.push_back(outputPath);

    // Written aside and renamed onto the target when the run succeeds.
    int err = 0;
    const std::string staged = stageOutput(outputPath, &err);
    if (!staged.empty()) {
        file = fopenRunFile(staged.c_str());
        // errno is saved at once, before another call can change it. If staging itself failed,
        // file is still null and err already holds its cause, so the one test below serves both
        // failures.
        if (!file) err = errno;
    }
    if (!file)
        throw InvalidArgument(name + ": failed to create output file " + outputPath + ": " + strerror(err));
    if (fprintf(file, "%s\n", header.c_str()) < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), name.c_str(),
                                       outputPath.c_str(), strerror(errno)));
    // Depth runs from 0 to the cap inclusive, hence the extra entry. Sizing the merged histograms
    // here gives the output a row for each depth even if no position reaches it: a cap of 250
    // prints 251 rows.
    totals.baseQualHistogram.assign(kBaseQualEntries, 0);
    totals.unfilteredDepthHistogram.assign(size_t(options->coverageCap) + 1, 0);
    totals.depthHistogram.assign(size_t(options->coverageCap) + 1, 0);
}

// fclose() does not accept a null pointer, and no file is opened in help mode.
WgsMetricsAlgo::~WgsMetricsAlgo() {
    if (file) fclose(file);
}

Algo::Engine* WgsMetricsAlgo::createEngine(const AlgoContext& ctx) {
    return new Engine(ctx, *this, options.get());
}

void WgsMetricsAlgo::merge(const Shard&, Algo::Result* result) {
    // Takes ownership first, so the result is freed even if the cast yields null or add() throws.
    std::unique_ptr<Algo::Result> owned(result);
    if (auto* r = dynamic_cast<WgsMetricsAlgo::Result*>(result)) totals.add(r->data);
}

// Expects every shard to be merged already, because finish() changes the totals in place.
void WgsMetricsAlgo::done() {
    if (!file) return;
    try {
        totals.finish(options->sampleSize);
    } catch (const std::bad_alloc&) {
        // The samples are the one large allocation: their option is to blame.
        throw RuntimeError(name + ": out of memory: sample_size " + std::to_string(options->sampleSize) +
                           " asks for more memory than the machine or its limit allows (4 bytes per sample and depth, "
                           "depths up to coverage_cap " + std::to_string(options->coverageCap) +
                           "); a smaller sample_size needs less");
    }
    const WgsMetricsData& t = totals;
    std::string text =
        "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
        "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
        "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
        "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n";
    text += formatText("%ld\t", long(t.genomeTerritory));
    // Five significant digits, as a stream of precision 5 prints.
    auto real = [&](double v) { text += formatText("%.5g\t", v); };
    // The values follow the header's column order, and each one is followed by a tab, as each
    // heading is.
    for (double v : {t.meanCoverage, t.sdCoverage, t.medianCoverage, t.madCoverage, t.excMapq, t.excDupe,
                     t.excUnpaired, t.excBaseq, t.excOverlap, t.excCapped, t.pctExcTotal})
        real(v);
    for (double v : t.atLeast) real(v);
    real(t.hetSnpSensitivity);
    real(t.hetSnpQ);
    text += "\n\n";
    text += options->baseQualHistogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                       : "coverage\thigh_quality_coverage_count\t\n";
    // The row number serves both counts: row 30 gives the positions at depth 30 and, if asked for,
    // the bases of quality 30. The depth histogram sets the number of rows, and rows past the end
    // of the quality histogram print 0.
    for (size_t i = 0; i < t.depthHistogram.size(); ++i) {
        text += formatText("%zu\t%ld", i, long(t.depthHistogram[i]));
        if (options->baseQualHistogram)
            text += formatText("\t%ld", long(i < t.baseQualHistogram.size() ? t.baseQualHistogram[i] : 0));
        text += '\n';
    }
    writeTextOutput(file, text, name, outputPath);
}

// ---------------------------------------------------------------- engine

WgsMetricsAlgo::Engine::Engine(const AlgoContext& ctx, WgsMetricsAlgo& algo, const WgsMetricsOptions* options)
    : Algo::Engine(ctx, algo), options(options) {}

void WgsMetricsAlgo::Engine::init() {
    if (context.mode == MODE_HELP) return;
    Algo::Engine::init();
    totals = WgsMetricsData();
}

// Adds one to counts[p - S] for each passing base within [from, to) and charges each failing one
// to excBaseq. refBases must already hold the window starting at S, and counts must reach as far
// as to. Overlapping reads are not recognised here; exec() settles them through the array it
// passes in.
void WgsMetricsAlgo::Engine::countBases(const Read& read, Locus S, int32_t* counts, Locus from, Locus to) {
    const uint8_t* quals = read.getQuals();
    const uint8_t* bases = read.getBases();
    Read::AlignEvent ev;
    read.beginAlign(ev, from, to, Read::SNP);
    while (read.nextAlign(ev)) {
        if (ev.type != Read::SNP) continue;
        for (Locus p = std::max(ev.sloc, from); p < std::min(ev.eloc, to); ++p) {
            if (!counted(refBases[size_t(p - S)])) continue;
            // Maps a reference position to an offset in the read: an event with sloc 100 and soff
            // 5 puts position 103 at offset 8.
            const int off = ev.soff + int(p - ev.sloc);
            if (off < 0 || off >= read.len) break;
            const uint8_t q = quals[off];
            // The fixed floor of 2 holds even when min_base_qual is set lower.
            if (q > 2 && bases[off] != 'N' && int32_t(q) >= options->minBaseQual)
                ++counts[p - S];
            else
                totals.excBaseq += 1;
        }
    }
}

// Works in passes that depend on each other: load the reference, sort the reads into kept and
// excluded, count unfiltered depth, count filtered depth, then tally each position. The arrays are
// indexed by position minus S.
void WgsMetricsAlgo::Engine::exec(Locus S, Locus E) {
    windowBegin = E;
    if (E <= S) return;
    const char* contig = context.shard.contig;
    int X = 0;
    {
        static ProfileCounter* counter = getProfileCounter("fetch_ref");
        ProfileTimer timer(counter);
        refBases.resize(size_t(E - S));
        // X stays 0 without a reference or contig, and the window then adds nothing. A short fetch
        // shrinks the window to the bases obtained, and everything below uses end rather than E.
        if (context.reference && contig) X = context.reference->fetch(contig, S, E, &refBases[0]);
    }
    if (X <= 0) return;
    const Locus end = S + Locus(X);
    reads.clear();
    {
        static ProfileCounter* counter = getProfileCounter("fetch");
        ProfileTimer timer(counter);
        if (context.reads) context.reads->fetch(S, end, kFetchMask, reads);
    }
    const Locus K = metricsKeepFrom(context.shard, S);

    kept.clear();
    Read::AlignEvent ev;
    for (const Read* read : reads) {
        // An excluded read is charged over its full aligned length, even outside this window, so
        // one starting before K must not be charged here. Kept reads need no such test, because
        // their bases are counted only inside the window.
        const bool charge = read->pos >= K;
        double* exclusion = nullptr;
        // The first matching reason wins, so a duplicate of low mapping quality counts under
        // excMapq alone. The last test wants flag 0x1 (paired) set and 0x8 (mate unmapped) clear:
        // flag 99 passes, while 73 and 0 are excluded unless include_unpaired is set.
        if (int32_t(read->mapq) < options->minMapQual)
            exclusion = &totals.excMapq;
        else if (read->flag & 0x400)
            exclusion = &totals.excDupe;
        else if (!options->includeUnpaired && (read->flag & 0x9) != 0x1)
            exclusion = &totals.excUnpaired;
        if (!exclusion) {
            kept.push_back(read);
            continue;
        }
        if (!charge) continue;
        int64_t aligned = 0;
        read->beginAlign(ev, read->pos, read->end, Read::SNP);
        while (read->nextAlign(ev))
            if (ev.type == Read::SNP && ev.eloc > ev.sloc) aligned += int64_t(ev.eloc - ev.sloc);
        *exclusion += double(aligned);
    }

    const int32_t cap = options->coverageCap;
    // This pass ignores min_base_qual and counts overlapping mates separately. It feeds the two
    // histograms used for the heterozygous sensitivity.
    unfiltered.assign(size_t(X), 0);
    for (const Read* read : kept) {
        const uint8_t* quals = read->getQuals();
        read->beginAlign(ev, S, end, Read::SNP);
        while (read->nextAlign(ev)) {
            if (ev.type != Read::SNP) continue;
            for (Locus p = std::max(ev.sloc, S); p < std::min(ev.eloc, end); ++p) {
                const int off = ev.soff + int(p - ev.sloc);
                if (off < 0 || off >= read->len) break;
                if (!counted(refBases[size_t(p - S)])) continue;
                const uint8_t q = quals[off];
                int32_t& u = unfiltered[size_t(p - S)];
                // Once a position holds cap bases, further ones enter neither histogram. Which
                // bases are recorded at a very deep position thus depends on the order of the
                // reads.
                if (q <= 2 || u >= cap) continue;
                grow(totals.baseQualHistogram, q);
                ++totals.baseQualHistogram[q];
                ++u;
            }
        }
    }

    depth.assign(size_t(X), 0);
    {
        static ProfileCounter* counter = getProfileCounter("find_overlaps");
        ProfileTimer timer(counter);
        // Reads sharing a name (mates, supplementary pieces) form a group,
        // whose bases over one position count once.
        byName.resize(kept.size());
        // Indices into kept are sorted instead of the reads, so kept stays in fetch order. Equal
        // names fall back to the index, which makes the order fully determined.
        for (size_t i = 0; i < kept.size(); ++i) byName[i] = uint32_t(i);
        // strcmp() needs a real string, so a null name compares as an empty one.
        auto nameOf = [&](uint32_t i) { return kept[i]->qname ? kept[i]->qname : ""; };
        std::sort(byName.begin(), byName.end(), [&](uint32_t a, uint32_t b) {
            const int c = strcmp(nameOf(a), nameOf(b));
            return c < 0 || (c == 0 && a < b);
        });
        // Must be all zero whenever a new group starts; the loop over the group's span restores
        // that.
        groupDepth.assign(size_t(X), 0);
        for (size_t i = 0; i < byName.size();) {
            size_t j = i + 1;
            while (j < byName.size() && !strcmp(nameOf(byName[i]), nameOf(byName[j]))) ++j;
            if (j - i == 1) {
                // A read with a name of its own cannot overlap a partner, so it counts straight
                // into depth.
                countBases(*kept[byName[i]], S, depth.data(), S, end);
            } else {
                // The group's span clipped to the window: pieces far apart
                // never make a long array.
                Locus lo = end, hi = S;
                for (size_t k = i; k < j; ++k) {
                    const Read& r = *kept[byName[k]];
                    lo = std::min(lo, std::max(r.pos, S));
                    hi = std::max(hi, std::min(r.end, end));
                    countBases(r, S, groupDepth.data(), S, end);
                }
                for (Locus p = lo; p < hi; ++p) {
                    int32_t& c = groupDepth[size_t(p - S)];
                    // Two mates that both pass at a position give c = 2: depth rises by 1 and
                    // excOverlap by 1. Where only one passes, c = 1 and nothing is excluded.
                    if (c > 0) {
                        ++depth[size_t(p - S)];
                        totals.excOverlap += c - 1;
                    }
                    // Without this reset the next group would inherit these counts.
                    c = 0;
                }
            }
            i = j;
        }
    }

    // Positions without coverage are tallied too, at depth 0, so the depth histogram sums to
    // genomeTerritory.
    for (int i = 0; i < X; ++i) {
        if (!counted(refBases[size_t(i)])) continue;
        ++totals.genomeTerritory;
        int32_t d = depth[size_t(i)];
        // With a cap of 250, a depth of 260 adds 10 to excCapped and is tallied as 250.
        if (d > cap) {
            totals.excCapped += d - cap;
            d = cap;
        }
        grow(totals.depthHistogram, size_t(d));
        ++totals.depthHistogram[size_t(d)];
        // Compares the capped depth, so thresholds above coverage_cap are never reached. A depth
        // of 22 raises the counts for 1, 5, 10, 15 and 20.
        for (int k = 0; k < WgsMetricsData::kThresholdCount; ++k)
            if (d >= WgsMetricsData::kThresholds[k]) totals.atLeast[size_t(k)] += 1;
        const size_t u = size_t(std::min(unfiltered[size_t(i)], cap));
        grow(totals.unfilteredDepthHistogram, u);
        ++totals.unfilteredDepthHistogram[u];
    }
    reads.clear();
}

Algo::Result* WgsMetricsAlgo::Engine::done() {
    auto* r = new WgsMetricsAlgo::Result;
    // The caller receives the new object, and merge() later deletes it. Moving empties the vectors
    // but leaves the plain numbers in place, so totals is reset to keep them from being reported
    // twice.
    r->data = std::move(totals);
    totals = WgsMetricsData();
    return r;
}

TemplateAlgoBuilder<WgsMetricsAlgo> wgsMetricsAlgoBuilder("WgsMetricsAlgo", "Metrics");
