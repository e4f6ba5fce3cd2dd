/*
 * Runs read metrics shard by shard and writes their tables to one text file. setup parses the
 * options, opens the output and writes the header line; addFactory then adds the metrics in the
 * order of their sections. Each engine builds its own metrics from the same factories, feeds them
 * the reads of its shards with the reference bases, and hands them over as a result. The algo's
 * merge adds that result to its own metrics by index, so both sides must keep the factory order.
 * Its done finishes the totals and writes them out.
 */
#include "algo/algo/TextOutput.h"
#include "algo/metrics/ReadMetrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValueText.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/StringUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VariantContext.h"

// Arguments must have the type the format names, which is why callers cast int64_t counts to long
// for %ld.
std::string formatText(const char* format, ...) {
    std::string out;
    va_list ap;
    va_start(ap, format);
    vformatAppend(out, format, ap);
    va_end(ap);
    return out;
}

// The match is exact and case-sensitive: "True", "1" and a null value end in the exception.
bool parseTrueFalse(const std::string& algo, const char* option, const char* value) {
    if (value && !strcmp(value, "true")) return true;
    if (value && !strcmp(value, "false")) return false;
    throw InvalidArgument(formatError(ERR_FMT("%s: set true or false for argument %s\n"), algo.c_str(), option));
}

void throwMetricsInvalidValue(const std::string& algo, const char* option, const char* value) {
    throwInvalidOptionValue(algo, option, value);
}

void throwMetricsValueRequirement(const std::string& algo, const char* option, const char* value,
                                  const std::string& requirement) {
    throwOptionValueIs(algo, option, value, requirement);
}

int metricsIntOption(const std::string& algo, const char* option, const char* value, int lo, int hi) {
    int64_t v = 0;
    // The error cases have no break and rely on their helpers throwing; a helper that returned
    // would fall into the next case. The limits passed in are ints, so the narrowing below keeps
    // an accepted value.
    switch (readWholeInt64(value, lo, hi, &v)) {
        case NumberText::NotANumber: throwMetricsInvalidValue(algo, option, value);
        case NumberText::OutOfRange:
            throwMetricsValueRequirement(algo, option, value, formatText("out of range [%d, %d]", lo, hi));
        case NumberText::Ok: break;
    }
    return int(v);
}

double metricsDoubleOption(const std::string& algo, const char* option, const char* value, double lo, double hi,
                         const std::string& requirement) {
    double v = 0;
    switch (readFiniteDouble(value, &v)) {
        case NumberText::NotANumber: throwMetricsInvalidValue(algo, option, value);
        case NumberText::OutOfRange: throwMetricsValueRequirement(algo, option, value, requirement);
        case NumberText::Ok: break;
    }
    // Both limits are allowed values. The message does not print them, so requirement has to
    // describe the range.
    if (v < lo || v > hi) throwMetricsValueRequirement(algo, option, value, requirement);
    return v;
}

std::string metricsHeaderLine(const AlgoContext& ctx, int argc, char** argv, bool quoteEmpty) {
    std::string line = "#QuorvaneCommandLine: ";
    line += ctx.commandLine;
    line += " --algo";
    for (int i = 0; i < argc; ++i) {
        line += ' ';
        appendCommandWord(line, (quoteEmpty && !argv[i][0]) ? "''" : argv[i]);
    }
    return line;
}

// Gives the lowest start position at which a fetched read counts for this shard, so that a read
// reaching over a boundary is not counted on both sides. A shard that begins inside its source
// interval keeps begin. At the interval's start, reads that start in the gap before it count too:
// with the previous interval ending at 4000 and begin at 5000, the result is 4000. Without a
// previous interval on the same contig it is 0. The minimum covers a previous interval that ends
// past begin.
Locus metricsKeepFrom(const Shard& shard, Locus begin) {
    if (!shard.source || begin != shard.source->start) return begin;
    const Interval* prev = shard.previous;
    if (prev && prev->contig && shard.contig && !strcmp(prev->contig, shard.contig))
        return std::min(prev->end, begin);
    return 0;
}

// ------------------------------------------------------------------ algo

ReadMetricsAlgo::ReadMetricsAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {}

ReadMetricsAlgo::~ReadMetricsAlgo() {
    if (outputFile) fclose(outputFile);
}

void ReadMetricsAlgo::parseOption(const char*, const char*) { unknownOption(0); }

void ReadMetricsAlgo::unknownOption(int) { throwUnknownOption(name); }

bool ReadMetricsAlgo::setup(const OptionSpec* options, int argc, char** argv, const char* usageTail,
                            bool quoteEmpty, const char* usagePrefix) {
    OptionParser parser;
    parser.add(options);
    if (context->mode == MODE_HELP) {
        modeMask |= 1u << 31;
        fprintf(stderr, usagePrefix, name.c_str(), name.c_str());
        fprintf(stderr, "%s\n\n", usageTail);
        parser.printHelp(stderr, "Options for %s:\n", name.c_str());
        return false;
    }
    // Before getopt permutes argv.
    const std::string header = metricsHeaderLine(*context, argc, argv, quoteEmpty);
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) {
                // getopt's code alone ('?') names nothing: add the word it
                // refused.
                try {
                    // The throw from unknownOption is caught only to add the refused word; the
                    // range test keeps optind - 1 inside argv.
                    unknownOption(c);
                } catch (const InvalidArgument& e) {
                    const char* word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
                    throw InvalidArgument(std::string(e.what()) + " (" + word + ")");
                }
            } else
                parseOption(parser.row(size_t(longindex)).name, optarg);
        }
        outputPath = takeOutputArgument(name, argc, argv);
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    checkRequiredInputs(name, *context, true, true);
    outputs.push_back(outputPath);

    // Written aside and renamed onto the target when the run succeeds.
    int err = 0;
    // err carries the reason from whichever step failed, staging or opening, to the message below.
    stagedPath = stageOutput(outputPath, &err);
    if (!stagedPath.empty()) {
        outputFile = fopenRunFile(stagedPath.c_str());
        if (!outputFile) err = errno;
    }
    if (!outputFile) throw InvalidArgument("cannot open file " + outputPath + ", " + strerror(err));
    if (fprintf(outputFile, "%s\n", header.c_str()) < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), name.c_str(),
                                       outputPath.c_str(), strerror(errno)));
    return true;
}

// Puts the algo's own metric at the same index as its factory. Engines create theirs in factory
// order, which lets merge pair the two by index.
void ReadMetricsAlgo::addFactory(std::unique_ptr<ReadMetricsFactory> factory) {
    metrics.push_back(factory->create());
    factories.push_back(std::move(factory));
}

void ReadMetricsAlgo::merge(const Shard&, Algo::Result* result) {
    // Ownership is taken before the cast, so a result of another type is deleted too.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<ReadMetricsAlgo::Result*>(result);
    if (!r) return;
    for (size_t i = 0; i < metrics.size() && i < r->metrics.size(); ++i) metrics[i]->merge(*r->metrics[i]);
}

void ReadMetricsAlgo::done() {
    if (!outputFile) return;
    std::string text;
    for (auto& m : metrics) {
        // Has to follow the last merge and run once per metric, since finish may turn sums into
        // derived values, as QualityYieldMetrics does.
        m->finish();
        const int n = m->getNType();
        std::vector<std::string> titles;
        m->getTitles(titles);
        if (int(titles.size()) != n) throw RuntimeError("titles.size() != nType");
        std::vector<std::vector<std::string>> lines;
        m->getTextOutputs(lines);
        if (int(lines.size()) != n) throw RuntimeError("lines.size() != nType");
        for (int j = 0; j < n; ++j) {
            // An empty title still takes its line, so a section without title or rows comes out as
            // two blank lines.
            text += titles[size_t(j)];
            text += '\n';
            for (const std::string& row : lines[size_t(j)]) {
                text += row;
                text += '\n';
            }
            text += '\n';
        }
    }
    metrics.clear();
    writeTextOutput(outputFile, text, name, outputPath);
}

Algo::Engine* ReadMetricsAlgo::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// ---------------------------------------------------------------- engine

ReadMetricsAlgo::Engine::Engine(const AlgoContext& ctx, ReadMetricsAlgo& algo)
    : Algo::Engine(ctx, algo), owner(algo) {}

void ReadMetricsAlgo::Engine::init() {
    if (context.mode == MODE_HELP) return;
    Algo::Engine::init();
    metrics.clear();
    wantMates = false;
    for (const auto& f : owner.getFactories()) {
        metrics.push_back(f->create());
        if (metrics.back()->usesMate()) wantMates = true;
    }
}

const Read* ReadMetricsAlgo::Engine::mateOf(const Read* read) const {
    // The null mate sorts before a real one, so the search lands on the read's first entry if it
    // has one. This needs mateTable sorted, as exec leaves it.
    auto it = std::lower_bound(mateTable.begin(), mateTable.end(), std::make_pair(read, (const Read*)nullptr));
    return it != mateTable.end() && it->first == read ? it->second : nullptr;
}

void ReadMetricsAlgo::Engine::exec(Locus begin, Locus end) {
    windowBegin = end;
    const Locus keepFrom = metricsKeepFrom(context.shard, begin);
    reads.clear();
    if (context.reads) context.reads->fetch(begin, end, int(kReadFlagMask), reads);

    mateTable.clear();
    if (wantMates && !reads.empty()) {
        // Mates are collected before the reads below keepFrom are dropped, so a kept read can
        // still find a mate that is not counted here.
        scratch.assign(reads.begin(), reads.end());
        pairs.clear();
        collectOverlappingMates(scratch, pairs);
        // pairs is a flat list with two entries per pair. Each pair is stored in both directions
        // so that either read can be looked up; a single entry left at the end is ignored.
        for (auto it = pairs.begin(); it != pairs.end();) {
            const Read* a = *it++;
            if (it == pairs.end()) break;
            const Read* b = *it++;
            mateTable.emplace_back(a, b);
            mateTable.emplace_back(b, a);
        }
        std::sort(mateTable.begin(), mateTable.end());
    }

    Locus maxEnd = 0;
    for (auto it = reads.begin(); it != reads.end();) {
        if ((*it)->pos < keepFrom) {
            it = reads.erase(it);
        } else {
            // Only kept reads extend maxEnd, which decides how much reference is fetched.
            maxEnd = std::max(maxEnd, (*it)->end);
            ++it;
        }
    }
    processReads(reads, keepFrom, end, maxEnd);
    mateTable.clear();
    reads.clear();
}

void ReadMetricsAlgo::Engine::exec_no_coor() {
    reads.clear();
    mateTable.clear();
    if (context.reads) context.reads->fetchAll(int(kReadFlagMask), reads);
    // The window from 0 to 1 serves only to pass the empty-window test in processReads.
    processReads(reads, 0, 1, 1);
    reads.clear();
}

void ReadMetricsAlgo::Engine::processReads(const std::list<Read*>& batch, Locus keepFrom, Locus, Locus maxEnd) {
    if (batch.empty() || maxEnd <= keepFrom) return;
    // refBases[p - keepFrom] is the base at position p: with keepFrom = 4000 and maxEnd = 5150 the
    // string holds 1150 bytes, and position 4100 is at index 100. Without a reference the bytes
    // stay zero.
    refBases.assign(size_t(maxEnd - keepFrom), '\0');
    const char* contig = context.shard.contig;
    if (context.reference && contig && strcmp(contig, "NO_COOR") != 0)
        context.reference->fetch(contig, keepFrom, maxEnd, &refBases[0]);
    for (const Read* read : batch) {
        for (auto& m : metrics) {
            // A read with no entry in mateTable is passed on with a null mate.
            if (wantMates && m->usesMate())
                m->handleReadPair(*read, mateOf(read), refBases, keepFrom);
            else
                m->handleRead(*read, refBases, keepFrom);
        }
    }
}

Algo::Result* ReadMetricsAlgo::Engine::done() {
    auto* r = new ReadMetricsAlgo::Result;
    // The counters move into the result, so the engine has no metrics until init builds new ones.
    // ReadMetricsAlgo::merge takes over the result and deletes it.
    r->metrics = std::move(metrics);
    metrics.clear();
    return r;
}
