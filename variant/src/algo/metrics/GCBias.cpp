/*
 * Measures how read coverage depends on the GC content of the reference, and writes a detail table
 * per GC percent and a summary per category. The algo turns its options into categories of reads
 * (all reads, or one sample, library or read group, with an optional twin that leaves out
 * duplicates). Each engine slides a window over the reference, keeps the GC percent by window
 * start in a table, and looks up one window per read to raise that category's counts. Metrics add
 * up through merge, and finish then reduces the sums to ratios, so merging has to be over before
 * finish runs.
 */
#include "algo/algo/TextOutput.h"
#include "algo/metrics/GCBias.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// parseOption compares against these names, so a new option needs a branch there as well.
const OptionSpec kOptions[] = {
    {"summary", 1, 0, "Summary metrics file written beside the detail metrics (required)", OPT_OUTPUT_FILE},
    {"accum_level", 1, 0, "Levels the metrics are reported at, joined by commas: ALL_READS,\nSAMPLE, LIBRARY, "
     "READ_GROUP", OPT_KEYWORD, "list<=4:ALL_READS|SAMPLE|LIBRARY|READ_GROUP", "ALL_READS"},
    {"also_ignore_duplicates", 0, 0, "Also report each level over its reads not marked as duplicates"},
    {"is_bisulfite_seq", 0, 0, "The reads are bisulfite sequenced: a C read over a reference T\nis no mismatch"},
    {nullptr, 0, 0, nullptr},
};

const char* levelText(const std::string& level) {
    if (level == "ALL_READS") return "All Reads";
    if (level == "LIBRARY") return "Library";
    if (level == "SAMPLE") return "Sample";
    return "Read Group";
}

// The SAMPLE, LIBRARY and READ_GROUP columns of a category.
std::string categoryColumns(const AccumulationCategory& c) {
    const char* none = "";
    const char* v = c.value.c_str();
    const char* sample = c.level == "SAMPLE" ? v : none;
    const char* library = c.level == "LIBRARY" ? v : none;
    const char* group = c.level == "READ_GROUP" ? v : none;
    return formatText("%s\t%s\t%s", sample, library, group);
}

// Read groups without the attribute are pooled under "unknown". The READ_GROUP level prefers the
// platform unit over the id, so read groups sharing a unit fall into one category.
std::string levelValue(const std::string& level, const ReadGroup& rg) {
    const char* v = nullptr;
    if (level == "SAMPLE")
        v = rg.sample;
    else if (level == "LIBRARY")
        v = rg.library;
    else
        v = rg.platformUnit ? rg.platformUnit : rg.id;
    return v ? v : "unknown";
}

// Works on letters: 'a' (0x61) becomes 'A' (0x41), while characters up to 'Z' pass unchanged.
inline char upper(char c) { return c > 'Z' ? char(c - 0x20) : c; }

}  // namespace

// ------------------------------------------------------------- metric

GCBiasMetric::GCBiasMetric(const GCBiasSettings* settings) : settings(settings) {
    const size_t n = settings->categories ? settings->categories->size() : 0;
    counts.resize(n);
    hasResult.assign(n, 0);
}

// Reads are not taken one at a time, because a read needs the window table. The engine's
// processReads fills the counts directly.
void GCBiasMetric::handleRead(const Read&, const std::string&, Locus) {
    throw RuntimeError("Not support handleRead in GCBiasMetric");
}

// Adds raw sums by category index, which requires both metrics to come from the same category
// list. Derived rows and ratios are not merged, since they can only be computed from the totals.
void GCBiasMetric::merge(const ReadMetrics& otherMetric) {
    const auto& o = sameMetric<GCBiasMetric>(otherMetric);
    for (size_t c = 0; c < counts.size() && c < o.counts.size(); ++c) {
        GCBiasCounts& a = counts[c];
        const GCBiasCounts& b = o.counts[c];
        for (size_t g = 0; g < 101; ++g) {
            a.windows[g] += b.windows[g];
            a.readStarts[g] += b.readStarts[g];
            a.bases[g] += b.bases[g];
            a.errors[g] += b.errors[g];
        }
        a.totalClusters += b.totalClusters;
        a.alignedReads += b.alignedReads;
    }
}

// A category that already has rows is skipped, so a second call changes nothing. One without read
// starts gets no rows and stays out of both outputs.
void GCBiasMetric::finish() {
    for (size_t c = 0; c < counts.size(); ++c)
        if (counts[c].rows.empty() && reduceCategory(counts[c])) hasResult[c] = 1;
}

// Each index g is a whole GC percent from 0 to 100. With 1000 windows and 500 read starts the mean
// is 0.5 reads per window; a percent with 100 windows and 75 starts then has normalized coverage
// 0.75 / 0.5 = 1.5.
bool GCBiasMetric::reduceCategory(GCBiasCounts& c) {
    int64_t rs = 0, w = 0;
    for (size_t g = 0; g < 101; ++g) {
        rs += c.readStarts[g];
        w += c.windows[g];
    }
    if (rs == 0) return false;
    // W = 0 (reads only in uncounted windows) leaves every ratio at 0.
    const double meanReads = w ? double(rs) / double(w) : 0;
    c.rows.resize(101);
    for (int g = 0; g < 101; ++g) {
        GCBiasDetailRow& r = c.rows[size_t(g)];
        r.gc = g;
        r.windows = c.windows[size_t(g)];
        r.readStarts = c.readStarts[size_t(g)];
        // Phred scale: 1 error in 1000 bases gives 30. Errors and bases are raised together and
        // empty reads are skipped, so a nonzero error count means a nonzero divisor. Without
        // errors the row keeps its initial quality.
        if (c.errors[size_t(g)] > 0) {
            const double rate = double(c.errors[size_t(g)]) / double(c.bases[size_t(g)]);
            r.meanBaseQuality = int32_t(std::lround(-10.0 * std::log10(std::max(rate, 1e-20))));
        }
        if (r.windows > 0 && meanReads > 0) {
            r.normalizedCoverage = (double(r.readStarts) / double(r.windows)) / meanReads;
            r.errorBarWidth = std::sqrt(double(r.readStarts)) / double(r.windows) / meanReads;
        }
    }
    c.atDropout = c.gcDropout = 0;
    for (int g = 0; g < 101 && w > 0; ++g) {
        // The share of windows minus the share of read starts, in percentage points. Only a
        // shortfall counts: 10% of the windows with 6% of the starts adds 4, while a surplus does
        // not offset it. GC 50 goes into both sums.
        const double d = (double(c.windows[size_t(g)]) / double(w) - double(c.readStarts[size_t(g)]) / double(rs)) * 100;
        if (d <= 0) continue;
        if (g > 50) {
            c.gcDropout += d;
        } else {
            c.atDropout += d;
            if (g == 50) c.gcDropout += d;
        }
    }
    // Half-open ranges; the last one ends at 101 so that GC 100 is included.
    static const int kRanges[6] = {0, 20, 40, 60, 80, 101};
    for (size_t k = 0; k < 5; ++k) {
        int64_t ws = 0, rsum = 0;
        for (int g = kRanges[k]; g < kRanges[k + 1]; ++g) {
            // Starts at a GC percent without windows are left out, as they have no expected count
            // to be compared with. A range with 400 windows and 100 starts at a mean of 0.5 gives
            // 100 / (400 * 0.5) = 0.5.
            if (c.windows[size_t(g)] <= 0) continue;
            ws += c.windows[size_t(g)];
            rsum += c.readStarts[size_t(g)];
        }
        c.gcNc[k] = ws > 0 && meanReads > 0 ? double(rsum) / (double(ws) * meanReads) : 0;
    }
    return true;
}

void GCBiasMetric::getTitles(std::vector<std::string>& titles) const {
    titles.assign(1, "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\t"
                     "NORMALIZED_COVERAGE\tERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP");
}

// Needs finish to have run, as the rows and hasResult come from it. The field order must follow
// getTitles, and the format ends in a tab because the three category columns are appended.
void GCBiasMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.assign(1, {});
    const auto& cats = *settings->categories;
    for (size_t c = 0; c < counts.size(); ++c) {
        if (!hasResult[c]) continue;
        const std::string tail = categoryColumns(cats[c]);
        const char* level = levelText(cats[c].level);
        const char* used = cats[c].ignoreDuplicates ? "UNIQUE" : "ALL";
        for (const GCBiasDetailRow& r : counts[c].rows)
            lines[0].push_back(formatText("%s\t%s\t%d\t%ld\t%ld\t%d\t%lf\t%lf\t", level, used, r.gc, long(r.windows),
                                          long(r.readStarts), r.meanBaseQuality, r.normalizedCoverage,
                                          r.errorBarWidth) +
                               tail);
    }
}

void GCBiasMetric::getSummaryTitle(std::string& text) const {
    text = "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
           "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP";
}

// One line per category with a result, in the column order of getSummaryTitle and without a
// newline, which done() adds.
void GCBiasMetric::getSummaryTextOutputs(std::vector<std::string>& lines) const {
    lines.clear();
    const auto& cats = *settings->categories;
    for (size_t c = 0; c < counts.size(); ++c) {
        if (!hasResult[c]) continue;
        const GCBiasCounts& k = counts[c];
        lines.push_back(formatText("%s\t%s\t%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t",
                                   levelText(cats[c].level), cats[c].ignoreDuplicates ? "UNIQUE" : "ALL",
                                   settings->windowSize, long(k.totalClusters), long(k.alignedReads), k.atDropout,
                                   k.gcDropout, k.gcNc[0], k.gcNc[1], k.gcNc[2], k.gcNc[3], k.gcNc[4]) +
                        categoryColumns(cats[c]));
    }
}

// ------------------------------------------------------------- helpers

int32_t calcWindowGC(const char* buffer, Locus bufferStart, Locus s, Locus e, GCWindowState& st) {
    if (st.needsInit) {
        st.nCount = st.gcCount = 0;
        st.needsInit = false;
        if (s >= e) {
            st.firstBase = buffer[s - bufferStart];
            return 0;
        }
        for (Locus i = s; i < e; ++i) {
            const char b = buffer[i - bufferStart];
            st.gcCount += b == 'C' || b == 'G';
            st.nCount += b == 'N';
        }
    } else {
        const char in = buffer[e - 1 - bufferStart];
        st.gcCount += in == 'C' || in == 'G';
        st.nCount += in == 'N';
        st.gcCount -= st.firstBase == 'C' || st.firstBase == 'G';
        st.nCount -= st.firstBase == 'N';
    }
    // Stored after the old value was subtracted and before the return below, so that sliding also
    // continues correctly past a window rejected for its N bases.
    st.firstBase = buffer[s - bufferStart];
    if (st.nCount > 4) return -1;
    // Integer division rounds down, and N bases stay in the divisor: 61 G or C bases in a window
    // of 150 give 40.
    return std::min(int32_t(st.gcCount * 100 / int32_t(e - s)), int32_t(100));
}

// Indels count by length: two mismatched bases, a 3-base insertion and a 1-base deletion make 6.
// The walk stops at the end of the given reference.
int countMismatchesWithInsDel(const Read& read, const std::string& ref, Locus refStart, bool bisulfite) {
    Read::AlignEvent ev;
    const Locus refEnd = refStart + Locus(ref.size());
    read.beginAlign(ev, read.pos, std::min(read.end, refEnd), Read::SNP | Read::INS | Read::DEL);
    const uint8_t* bases = read.getBases();
    const bool reverse = read.flag & 0x10;
    int n = 0;
    while (read.nextAlign(ev)) {
        if (ev.type == Read::INS) {
            n += ev.eoff - ev.soff;
        } else if (ev.type == Read::DEL) {
            n += int(ev.eloc - ev.sloc);
        } else {
            // Bounded by the read's bases and the fetched reference.
            const int32_t stop = std::min(ev.eoff, read.len);
            for (int32_t k = 0; ev.soff + k < stop; ++k) {
                const Locus at = ev.sloc + Locus(k);
                if (at < refStart || at >= refEnd) break;
                const char r = upper(ref[at - refStart]);
                const char b = upper(char(bases[ev.soff + k]));
                if (r == b) continue;
                // Bisulfite treatment makes an unmethylated C read as T. The reference is the
                // forward strand, so on a reverse read the same change shows as G to A.
                if (bisulfite && ((!reverse && r == 'C' && b == 'T') || (reverse && r == 'G' && b == 'A'))) continue;
                ++n;
            }
        }
    }
    return n;
}

// ------------------------------------------------------------- algo

GCBias::GCBias(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
    settings.accumulationLevels = {"ALL_READS"};
    // Before option scanning permutes argv.
    const std::string header = metricsHeaderLine(ctx, argc, argv, false);
    if (!setup(kOptions, argc, argv, "--summary gc_summary.txt gc_metrics.txt", false)) return;
    if (summaryPath.empty()) throw InvalidArgument(name + ": missing option --summary");
    outputs.push_back(summaryPath);
    int err = 0;
    // err receives the reason from staging or from the failed open, and both cases end in the same
    // exception below.
    const std::string staged = stageOutput(summaryPath, &err);
    if (!staged.empty()) {
        summaryFile = fopenRunFile(staged.c_str());
        if (!summaryFile) err = errno;
    }
    if (!summaryFile) throw InvalidArgument("cannot open file " + summaryPath + ", " + strerror(err));
    if (fprintf(summaryFile, "%s\n", header.c_str()) < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), name.c_str(),
                                       summaryPath.c_str(), strerror(errno)));
    // The options must be parsed by now, since they decide the levels and the duplicate twins. The
    // settings point at the member list, so the list is built before the factory gets them and
    // must stay in place while metrics use it.
    buildCategories();
    settings.categories = &categories;
    addFactory(std::make_unique<SettingsMetricBuilder<GCBiasMetric, GCBiasSettings>>(settings));
}

GCBias::~GCBias() {
    if (summaryFile) fclose(summaryFile);
}

void GCBias::parseOption(const char* option, const char* value) {
    if (!strcmp(option, "summary")) {
        summaryPath = value;
    } else if (!strcmp(option, "accum_level")) {
        // The given list replaces the default. As a set it ignores order and repeats.
        std::set<std::string> levels;
        const char* p = value;
        for (;;) {
            const char* comma = strchr(p, ',');
            levels.emplace(p, comma ? size_t(comma - p) : strlen(p));
            if (!comma) break;
            p = comma + 1;
        }
        settings.accumulationLevels = std::move(levels);
    } else if (!strcmp(option, "also_ignore_duplicates")) {
        settings.alsoIgnoreDuplicates = true;
    } else if (!strcmp(option, "is_bisulfite_seq")) {
        settings.isBisulfite = true;
    } else {
        unknownOption('?');
    }
}

void GCBias::unknownOption(int code) {
    throw InvalidArgument(name + ": invalid option " + std::string(1, char(code ? code : '?')));
}

// ALL_READS is added first whether or not it was asked for; the other levels get one category per
// distinct value. Two read groups of one sample, with level SAMPLE and the duplicate option, make
// four categories: all reads and the sample, each plain and without duplicates.
void GCBias::buildCategories() {
    categories.clear();
    const ReadFileHeader* header = context->reads ? context->reads->getHeader() : nullptr;
    const size_t nGroups = header ? header->readGroups.size() : 0;
    auto add = [&](const std::string& level, const std::string& value) {
        for (int twin = 0; twin < (settings.alsoIgnoreDuplicates ? 2 : 1); ++twin) {
            AccumulationCategory c;
            c.level = level;
            c.ignoreDuplicates = twin == 1;
            c.value = value;
            c.readGroupMatches.assign(nGroups, level == "ALL_READS");
            for (size_t g = 0; g < nGroups && level != "ALL_READS"; ++g)
                c.readGroupMatches[g] = levelValue(level, header->readGroups[g]) == value;
            categories.push_back(std::move(c));
        }
    };
    add("ALL_READS", "All Reads");
    for (const char* level : {"SAMPLE", "LIBRARY", "READ_GROUP"}) {
        if (!settings.accumulationLevels.count(level)) continue;
        std::set<std::string> seen;
        for (size_t g = 0; g < nGroups; ++g) {
            const std::string v = levelValue(level, header->readGroups[g]);
            if (seen.insert(v).second) add(level, v);
        }
    }
}

// Nothing is written without an output file. finish must come before the summary rows are fetched,
// because they are built from the reduced values.
void GCBias::done() {
    if (!outputFile) return;
    auto& metric = static_cast<GCBiasMetric&>(*metrics.at(0));
    metric.finish();
    std::string text;
    metric.getSummaryTitle(text);
    text += '\n';
    std::vector<std::string> rows;
    metric.getSummaryTextOutputs(rows);
    for (const std::string& r : rows) {
        text += r;
        text += '\n';
    }
    text += '\n';
    writeTextOutput(summaryFile, text, name, summaryPath);
    ReadMetricsAlgo::done();
}

Algo::Engine* GCBias::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// ------------------------------------------------------------- engine

GCBias::Engine::Engine(const AlgoContext& ctx, GCBias& algo) : ReadMetricsAlgo::Engine(ctx, algo) {}

// Drops the table and the sliding state, so that the next batch starts with a full window count
// and takes nothing from earlier positions.
void GCBias::Engine::init() {
    ReadMetricsAlgo::Engine::init();
    gcTable.clear();
    windowState = GCWindowState();
    tableStart = 0;
    fresh = true;
}

void GCBias::Engine::processReads(const std::list<Read*>& batch, Locus keepFrom, Locus end, Locus maxEnd) {
    if (metrics.empty()) return;
    auto& metric = static_cast<GCBiasMetric&>(*metrics[0]);
    const GCBiasSettings& s = *metric.getSettings();
    const auto& cats = *s.categories;
    const Locus ws = Locus(s.windowSize);
    const Shard& shard = context.shard;
    // The table reaches one position past the batch, so that a read starting
    // on the batch's last base finds its window whatever the batch layout.
    const Locus hi = std::max(maxEnd, end) + 1;

    // A shard's first table starts one window before the shard or its first
    // read, not at keepFrom: after a gap that would compute windows never used.
    Locus from = keepFrom;
    if (fresh) {
        Locus first = shard.begin;
        for (const Read* r : batch) first = std::min(first, r->pos);
        from = std::max(keepFrom, first);
    }
    // One extra window is kept in front because a reverse read looks up the window starting a full
    // window before its end. The comparison avoids going below 0, and the table start does not
    // move back, since earlier entries are already dropped.
    Locus newStart = from < ws ? 0 : from - ws;
    if (!fresh) newStart = std::max(newStart, tableStart);

    // The last table position, hi - 1, needs bases up to hi - 1 + ws, hence the extra window at
    // the end. A fetch that returns fewer bases shortens the buffer, and limit below follows from
    // its length.
    buffer.assign(size_t(hi + ws - newStart), '\0');
    const char* contig = shard.contig;
    if (context.reference && contig && strcmp(contig, "NO_COOR") != 0) {
        const int n = context.reference->fetch(contig, newStart, hi + ws, &buffer[0]);
        if (n < 0) throw RuntimeError(std::string("cannot fetch ref in contig ") + contig);
        if (size_t(n) < buffer.size()) buffer.resize(size_t(n));
    }
    const int64_t len = int64_t(buffer.size());

    Locus next;
    if (fresh) {
        fresh = false;
        gcTable.assign(size_t(hi - newStart), 0);
        next = newStart;
    } else {
        const Locus oldStart = tableStart;
        const Locus oldEnd = oldStart + Locus(gcTable.size());
        // Entries already computed are carried over. With an old table for 0 to 999 and a new
        // start of 900, the last 100 entries are copied and computing resumes at 1000, where the
        // sliding state stands.
        const size_t keep = oldEnd > newStart ? size_t(oldEnd - newStart) : 0;
        scratchTable.assign(std::max(keep, size_t(hi - newStart)), 0);
        if (keep) std::copy_n(gcTable.begin() + (newStart - oldStart), keep, scratchTable.begin());
        gcTable.swap(scratchTable);
        next = std::max(oldEnd, newStart);
        // Windows are updated from the one before: a jump needs a full count.
        if (oldEnd < newStart) windowState.needsInit = true;
    }
    tableStart = newStart;

    // Signed: a contig shorter than a window has no complete window.
    const int64_t limit = std::min<int64_t>(int64_t(hi), int64_t(tableStart) + len - int64_t(ws));
    for (int64_t i = next; i < limit; ++i) {
        const int32_t g = calcWindowGC(buffer.data(), tableStart, Locus(i), Locus(i) + ws, windowState);
        gcTable[size_t(i - tableStart)] = g;
        // Counting only inside the shard keeps windows of the overlap with a neighbour from being
        // counted twice. Position 0 is left out here just as reads with p <= 0 are below. Windows
        // belong to the reference, so each category gets the same number.
        if (g != -1 && i >= int64_t(shard.begin) && i < int64_t(shard.end) && i != 0)
            for (GCBiasCounts& c : metric.counts) ++c.windows[size_t(g)];
    }

    static ProfileCounter* counter = getProfileCounter("gc_handle");
    ProfileTimer timer(counter);
    for (const Read* read : batch) {
        const int32_t rg = read->rg ? read->rg->index : -1;
        // Counted when the first category needs it and then reused for the others; -1 means not
        // counted yet.
        int errors = -1;
        for (size_t ci = 0; ci < cats.size(); ++ci) {
            const AccumulationCategory& cat = cats[ci];
            // A read without a known read group can only belong to the ALL_READS categories.
            const bool match = rg >= 0 && size_t(rg) < cat.readGroupMatches.size() ? cat.readGroupMatches[size_t(rg)]
                                                                                    : cat.level == "ALL_READS";
            if (!match) continue;
            if (cat.ignoreDuplicates && (read->flag & 0x400)) continue;
            if (read->len == 0) continue;
            GCBiasCounts& c = metric.counts[ci];
            // Counts unpaired reads and first mates, so a pair adds one: flags 0 and 0x41 pass,
            // 0x81 does not. This stands before the unmapped test, so unmapped reads count as
            // clusters but not as aligned reads.
            if ((read->flag & 0x41) != 0x1) ++c.totalClusters;
            if (read->flag & 0x4) continue;
            // With a window of 100, a forward read at 500 uses window 501 and a reverse read
            // ending at 650 uses window 550. The arithmetic is signed because a reverse read near
            // the contig start gives a negative value, which is dropped below.
            const int64_t p = (read->flag & 0x10) ? int64_t(read->end) - int64_t(ws) : int64_t(read->pos) + 1;
            ++c.alignedReads;
            if (p <= 0) continue;
            // Beyond the table (a contig end): the fill value, as for windows
            // not computed there.
            const int64_t at = p - int64_t(tableStart);
            const int32_t g = at >= 0 && at < int64_t(gcTable.size()) ? gcTable[size_t(at)] : 0;
            // The window has too many N bases. The read is already in alignedReads, so the read
            // starts can add up to less than that number.
            if (g < 0) continue;
            if (errors < 0) errors = countMismatchesWithInsDel(*read, buffer, tableStart, s.isBisulfite);
            ++c.readStarts[size_t(g)];
            c.bases[size_t(g)] += read->len;
            c.errors[size_t(g)] += errors;
        }
    }
    windowBegin = end;
}

TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias", "Metrics");
