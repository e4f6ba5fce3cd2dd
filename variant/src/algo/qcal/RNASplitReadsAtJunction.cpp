/*
 * Splits RNA reads at their junctions step by step and writes the pieces in order. Each engine
 * step derives a write window that trails the step by the read-ahead, fetches reads and reference
 * with margins around it, and passes them to the JunctionSplitter. Of the pieces returned, those
 * starting in the write window are written, so neighbouring steps do not write a piece twice.
 * Histograms of reads and splices per step are collected by each engine, travel in its Result, are
 * summed in merge() and are printed or written in done().
 */
#include "algo/algo/TextOutput.h"
#include "algo/qcal/RNASplitReadsAtJunction.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Beyond this a margin would overflow the window arithmetic on long contigs.
constexpr int kMaxMargin = 1 << 28;

const OptionSpec kMapqFields[] = {
    {"from", 1, 0, nullptr, OPT_NUMBER, "[0,255]"},
    {"to", 1, 0, nullptr, OPT_NUMBER, "[0,255]"},
    {nullptr, 0, 0, nullptr},
};

// The ranges repeat the limits given to parseIntOption in the constructor: 268435456 is kMaxMargin
// (1 << 28) and 2147483647 is INT_MAX. Change both places together.
const OptionSpec kOwnOptions[] = {
    {"readahead", 1, 0, "Bases of reads kept after the window being split", OPT_NUMBER, "[0,268435456]", "300",
     OPT_TUNING},
    {"readbehind", 1, 0, "Bases of reads kept before the window being split", OPT_NUMBER, "[0,268435456]", "600",
     OPT_TUNING},
    {"splices_hist", 1, 0, "Histogram of the splices found", OPT_OUTPUT_FILE},
    {"reads_hist", 1, 0, "Histogram of the reads split", OPT_OUTPUT_FILE},
    {"reassign_mapq", 1, 0, "Reads of mapping quality FROM get TO: FROM:TO (none by default)", OPT_TEXT, nullptr,
     nullptr, OPT_FIXED, OPT_CHEAP, kMapqFields, ':'},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Most bases of an overhang that is clipped", OPT_NUMBER,
     "[0,2147483647] bases an overhang may have to be clipped: past the read length every one may be", "40",
     OPT_TUNING},
    {"overhang_max_mismatches", 1, 0, "Most mismatches an overhang keeps unclipped", OPT_NUMBER,
     "[0,2147483647] mismatches an overhang keeps unclipped: past the read length none is clipped", "1", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// The writer rows this algo takes over from the read writer.
bool isOwnWriterOption(const char* name) {
    return !strcmp(name, "bam_compression") || !strcmp(name, "output_format") || !strcmp(name, "cram_write_options");
}

// x - d, or 0 when that would be negative.
Locus minusOrZero(Locus x, int d) { return d > 0 && Locus(d) > x ? 0 : x - Locus(d); }

// One field of "from:to", which the row's check holds to [0, 255]: a whole
// decimal integer, else refused naming the field.
int mapqField(const std::string& algo, const char* field, const std::string& text) {
    int v = 0;
    if (readWholeInt<int>(text.c_str(), 0, 255, &v) != NumberText::Ok)
        throw InvalidArgument(formatError(ERR_FMT("%s: --reassign_mapq field %s value %s is not an integer in [0, 255]\n"),
                                          algo.c_str(), field, text.c_str()));
    return v;
}

std::map<int, int>& addInto(std::map<int, int>& into, const std::map<int, int>& from) {
    for (const auto& kv : from) into[kv.first] += kv.second;
    return into;
}

}  // namespace

// Prints one "lower-bound count" line per bucket, empty buckets included, with a round bucket
// width chosen to give about twenty lines. Keys must not be negative, as they index the buckets
// directly. An empty histogram gives empty text.
std::string formatStepHistogram(const std::map<int, int>& histogram) {
    if (histogram.empty()) return "";
    const int m = histogram.rbegin()->first;
    // A twentieth of the largest key, rounded to nearest; its first digit is raised to 1, 2, 5 or
    // 10 and its other digits become zeros. For 437 this is 22, the width is 20 and 437 / 20 + 1
    // gives 22 buckets, the last labelled 420.
    const std::string q = std::to_string((m + 10) / 20);
    static const int kWidth[10] = {0, 1, 2, 5, 5, 5, 10, 10, 10, 10};
    long width = kWidth[q[0] - '0'];
    for (size_t i = 1; i < q.size(); ++i) width *= 10;
    // The width is 0 when the largest key is below 10. Everything then goes into a single bucket
    // labelled 0, and the tests on width avoid a division by zero.
    const size_t buckets = width ? size_t(m / width) + 1 : 1;
    std::vector<long> totals(buckets, 0);
    for (const auto& kv : histogram) totals[width ? size_t(kv.first / width) : 0] += kv.second;
    std::string out;
    char line[64];
    for (size_t i = 0; i < buckets; ++i) {
        snprintf(line, sizeof line, "%zu %ld\n", i * size_t(width), totals[i]);
        out += line;
    }
    return out;
}

// ------------------------------------------------------------------ algo

RNASplitReadsAtJunction::RNASplitReadsAtJunction(const AlgoContext& ctx, int argc, char** argv)
    : ReadWriterAlgo(ctx, argc > 0 ? argv[0] : "") {
    setCommandLine(argc, argv);
    OptionParser parser;
    // Only the writer rows named in isOwnWriterOption are offered; the other writer options are
    // unknown to this algo.
    for (const OptionSpec* row = writerOptionTable(); row->name; ++row)
        if (isOwnWriterOption(row->name)) parser.addOption(*row);
    parser.add(kOwnOptions);
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --reassign_mapq 255:60 [algo_options] \\\n         output.bam\n\n");
        return;
    }
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // The tables used here are expected to yield long options only, which getopt reports
            // as 0.
            if (c != 0) throw InvalidArgument(name + ": invalid option " + char(c));
            const char* opt = parser.row(size_t(longindex)).name;
            // The writer options are tried first; one that is taken there skips the chain below.
            if (parseWriterOption(opt, optarg, parser.givenDefault())) continue;
            if (!strcmp(opt, "readahead")) {
                readAhead = parseIntOption(name, opt, optarg, 0, kMaxMargin);
            } else if (!strcmp(opt, "readbehind")) {
                readBehind = parseIntOption(name, opt, optarg, 0, kMaxMargin);
            } else if (!strcmp(opt, "splices_hist")) {
                splicesHistPath = optarg;
            } else if (!strcmp(opt, "reads_hist")) {
                readsHistPath = optarg;
            } else if (!strcmp(opt, "reassign_mapq")) {
                // The row's check has found two fields in any value but an
                // empty one, refused after this.
                const char* colon = strchr(optarg, ':');
                if (!colon) continue;
                // The value is cut at its first colon: "255:60" gives from 255 and to 60.
                mapqFrom = mapqField(name, "from", std::string(optarg, size_t(colon - optarg)));
                mapqTo = mapqField(name, "to", colon + 1);
            } else if (!strcmp(opt, "ignore_overhang")) {
                ignoreOverhang = 1;
            } else if (!strcmp(opt, "overhang_max_bases")) {
                overhangMaxBases = parseIntOption(name, opt, optarg, 0, INT_MAX);
            } else if (!strcmp(opt, "overhang_max_mismatches")) {
                overhangMaxMismatches = parseIntOption(name, opt, optarg, 0, INT_MAX);
            }
        }
        std::string output = takeOutputArgument(name, argc, argv);
        parser.reset();
        setOutputFile(output);
        // The histogram files are registered as outputs next to the main one, but only when asked
        // for.
        for (const std::string* hist : {&readsHistPath, &splicesHistPath})
            if (!hist->empty()) outputs.push_back(*hist);
        modeMask |= 1u << MODE_NON_TRAVERSAL;
        checkRequiredInputs(name, ctx, true, true);
    } catch (...) {
        parser.reset();
        throw;
    }
}

// The base class finishes the main output first. The largest key of each histogram is the highest
// number seen in one step, and it is reported even when no histogram file was asked for.
void RNASplitReadsAtJunction::done() {
    ReadWriterAlgo::done();
    fprintf(stderr, "max reads per step %d\n", readsPerStep.empty() ? 0 : readsPerStep.rbegin()->first);
    fprintf(stderr, "max splices per step %d\n", splicesPerStep.empty() ? 0 : splicesPerStep.rbegin()->first);
    if (!readsHistPath.empty()) writeHistogram(readsHistPath, readsPerStep);
    if (!splicesHistPath.empty()) writeHistogram(splicesHistPath, splicesPerStep);
}

void RNASplitReadsAtJunction::writeHistogram(const std::string& path, const std::map<int, int>& histogram) const {
    int err = 0;
    // The text goes to the staged path, while messages name the path the user gave. An empty
    // staged path counts as a failure to open.
    const std::string staged = stageOutput(path, &err);
    FILE* f = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!f) throw InvalidArgument(name + ": cannot open file " + path);
    const std::string text = formatStepHistogram(histogram);
    writeTextOutput(f, text, name, path);
}

// The histograms are added up key by key before the result is handed to the base class, after
// which it is not touched here.
void RNASplitReadsAtJunction::merge(const Shard& shard, Algo::Result* result) {
    if (auto* r = dynamic_cast<RNASplitReadsAtJunction::Result*>(result)) {
        addInto(readsPerStep, r->readsPerStep);
        addInto(splicesPerStep, r->splicesPerStep);
    }
    ReadWriterAlgo::merge(shard, result);
}

Algo::Engine* RNASplitReadsAtJunction::createEngine(const AlgoContext& ctx) {
    return new Engine(ctx, *this, createReadWriter(outputPath, ctx.reference, writerOptions, outputFormat));
}

// ---------------------------------------------------------------- engine

RNASplitReadsAtJunction::Engine::Engine(const AlgoContext& ctx, RNASplitReadsAtJunction& algo,
                                        std::unique_ptr<ReadWriter> writer)
    : ReadWriterAlgo::Engine(ctx, algo, std::move(writer)), rna_(algo) {}

// With a read-ahead of 500 and a read-behind of 600 this gives 1000, so the option can widen the
// margin but not shrink it below what exec() needs.
Locus RNASplitReadsAtJunction::Engine::retainedBehind() const {
    // A step fetches reads up to 2 x readAhead before its exec window: they
    // must still be in the cache, whatever readbehind says.
    return Locus(std::max(rna_.readBehind, 2 * rna_.readAhead));
}

void RNASplitReadsAtJunction::Engine::init() {
    ReadWriterAlgo::Engine::init();
    const Shard& shard = context.shard;
    windowBegin = minusOrZero(shard.begin, int(retainedBehind()));
    // Reads beyond the shard's end are needed as well: the last step writes up to that end and
    // looks one read-ahead past it for junctions.
    windowEnd = shard.end + Locus(rna_.readAhead);
    readsPerStep.clear();
    splicesPerStep.clear();
}

// Writes the pieces of a window that lags one read-ahead behind the step, so that junctions to its
// right are already in view. With a read-ahead of 300, a shard [10000,20000) and steps of 1000,
// the first step writes [10000,10700), the second [10700,11700) and the last [18700,20000): the
// windows meet without gap or overlap.
void RNASplitReadsAtJunction::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* calcCounter = getProfileCounter("calc");
    const int ra = rna_.readAhead;
    const Shard& shard = context.shard;
    // The next step begins at end and fetches reads from two read-aheads before it, so the window
    // may not move further than this.
    windowBegin = minusOrZero(end, int(retainedBehind()));
    const Locus wb = std::max(shard.begin, minusOrZero(begin, ra));
    // The last step has no successor to write the lagging part, so its window runs to the shard's
    // end.
    const Locus we = end == shard.end ? end : minusOrZero(end, ra);
    // Reads are fetched one read-ahead beyond the write window on both sides, because a junction
    // there can decide how a piece inside the window is clipped.
    const Locus fb = minusOrZero(wb, ra);
    const Locus fe = we + Locus(ra);
    {
        ProfileTimer timer(fetchRefCounter);
        // The reference reaches one more read-ahead past the fetched reads on each side, as far as
        // the contig allows.
        refStart = int(minusOrZero(fb, ra));
        refEnd = int(fe) + ra;
        // A margin past the contig reads no base there: the buffer holds
        // what the contig has, not what the margin could reach.
        const int64_t length = context.reference->contigLength(shard.contig);
        // A negative length leaves the end as it is. The lower bound refStart keeps the range from
        // turning negative when the margin lies wholly past the contig.
        if (length >= 0 && refEnd > length) refEnd = int(std::max<int64_t>(length, refStart));
        refBases.resize(size_t(refEnd > refStart ? refEnd - refStart : 0));
        const int n = refEnd > refStart
                          ? context.reference->fetch(shard.contig, Locus(refStart), Locus(refEnd), refBases.data())
                          : 0;
        // A failed read must not pass for a stretch without reads.
        if (n < 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to read the reference at %s:%d-%d\n"),
                                           rna_.name.c_str(), shard.contig, refStart + 1, refEnd));
        if (n == 0) return;
        // A short fetch shrinks the buffer and refEnd together; the splitter takes the bases to
        // cover [refStart, refEnd) exactly.
        if (n < refEnd - refStart) {
            refBases.resize(size_t(n));
            refEnd = refStart + n;
        }
    }
    reads_.clear();
    {
        ProfileTimer timer(fetchCounter);
        context.reads->fetch(fb, fe, int(rw.fetchFlagMask), reads_);
    }
    ProfileTimer timer(calcCounter);
    splitAndWrite(wb, we);
    // The list holds plain pointers to reads of the cache, so none are kept beyond the step.
    reads_.clear();
}

const std::vector<SplitOutput>& RNASplitReadsAtJunction::Engine::splitReads(Locus wb, Locus we,
                                                                            const std::list<Read*>& reads) {
    JunctionSplitter::Params params;
    params.readAhead = rna_.readAhead;
    params.ignoreOverhang = rna_.ignoreOverhang != 0;
    params.overhangMaxBases = rna_.overhangMaxBases;
    params.overhangMaxMismatches = rna_.overhangMaxMismatches;
    return splitter_.splitReads(wb, we, reads, params, refBases.data(), refStart, refEnd, readsPerStep,
                                splicesPerStep);
}

void RNASplitReadsAtJunction::Engine::splitAndWrite(Locus wb, Locus we) {
    static ProfileCounter* splitCounter = getProfileCounter("splitReads");
    static ProfileCounter* writeCounter = getProfileCounter("write");
    const Shard& shard = context.shard;
    Locus minStart = wb;
    // At the first step of an interval, pieces starting in the gap after the previous interval are
    // accepted too; in later steps minStart is simply wb.
    if (shard.source && wb == shard.source->start) minStart = rw.previousIntervalEnd(shard.contig, wb);
    ProfileTimer splitTimer(splitCounter);
    const std::vector<SplitOutput>& pieces = splitReads(wb, we, reads_);
    splitTimer.stop();
    ProfileTimer timer(writeCounter);
    for (const SplitOutput& piece : pieces) {
        const Locus s = piece.read->pos;
        // The test on the end matters only when minStart lies before wb. With the previous
        // interval ending at 8000 and wb 10000, a piece over 9500-9600 is dropped, while one over
        // 9950-10050 is written.
        if (s < minStart || s >= we || piece.read->end < wb) continue;
        // The mapping quality is changed only now, so the splitting itself works with the read's
        // own value.
        if (piece.record->core.mapq == rna_.mapqFrom) piece.record->core.mapq = uint8_t(rna_.mapqTo);
        if (writeRecord(piece.record) < 0) {
            // Frees the pieces before the failure is thrown; the list being walked is not valid
            // after this call.
            splitter_.release();
            throwWriteFailure();
        }
    }
    splitter_.release();
}

Algo::Result* RNASplitReadsAtJunction::Engine::done() {
    // The writer must finish before its data is taken over, or the result could lack the last
    // records.
    if (writer->doneBam() < 0) throwWriteFailure();
    auto* r = new RNASplitReadsAtJunction::Result(writer->openedPath, writer->takeData());
    // The counts go with the result because engines do not touch the algo's own maps; merge() adds
    // them there.
    r->readsPerStep = readsPerStep;
    r->splicesPerStep = splicesPerStep;
    return r;
}

// Listed under its own name.
TemplateAlgoBuilder<RNASplitReadsAtJunction> rnaSplitReadsAtJunctionBuilder("RNASplitReadsAtJunction", "");
