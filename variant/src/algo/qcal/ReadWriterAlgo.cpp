/*
 * Copies the input reads that pass the output filters into one BAM or CRAM file, shard by shard.
 * The algo's init() resolves the format, builds the header and opens a parallel writer on a staged
 * path. Each engine fetches the reads of its window and writes those it keeps to a part of its
 * own; its done() returns that part as a Result, which merge() passes to the parallel writer, and
 * the algo's done() closes it. Engines use the algo's header, options and filters, so its init()
 * has to run first. rewriteOutput() goes over the written file again, record by record.
 */
#include "algo/qcal/ReadWriterAlgo.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/qcal/AlgoCommandLine.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamHandle.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/io/IOHandle.h"
#include "readdata/genome/IntervalList.h"
#include "algo/algo/OptionParser.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/cram/CramIndex.h"
#include "algo/qcal/OutputReadFilters.h"
#include "base/Profile.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFilter.h"
#include "base/TextUtil.h"

namespace {

// parseWriterOption() matches these names by strcmp(), so a new row needs a branch there; the row
// with the null name ends the table.
const OptionSpec kWriterOptions[] = {
    {"bam_compression", 1, 0, "BAM compression level: 0 fastest to 9 smallest", OPT_NUMBER, "[0,9]", "6"},
    {"output_format", 1, 0, "Output format: bam or cram; by default the output name's\nextension decides",
     OPT_KEYWORD, "bam|cram"},
    {"cram_write_options", 1, 0, "CRAM output options, key=value joined by commas (driver --help\n"
     "cram_write_options)", OPT_TEXT},
    {"output_flag_filter", 1, 0,
     "Output only reads whole flag bits in MASK match one\nlisted value: MASK:V1[,V2,V3 ...].\n"
     "Ref to \"driver --help read_flag_bits\" for read flag descr", OPT_TEXT},
    {"output_mapq_filter", 1, 0, "Output only reads of mapping quality within min_map_qual= and\nmax_map_qual=, joined "
     "by a comma", OPT_TEXT, nullptr, nullptr, OPT_FIXED, OPT_CHEAP, nullptr, 0, "MapQualFilter"},
    {nullptr, 0, 0, nullptr},
};

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// ------------------------------------------------------------------ algo

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& ctx, const char* name) : Algo(ctx, 0, nullptr) {
    // This constructor parses nothing: setCommandLine() and setOutputFile() are left to be called.
    // A null name is stored as "", since a std::string cannot be made from null.
    this->name = name ? name : "";
}

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    setCommandLine(argc, argv);
    OptionParser parser;
    parser.add(kWriterOptions);
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options] output.bam\n\n");
        return;
    }
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) throwUnknownOption(name);
            parseWriterOption(parser.row(size_t(longindex)).name, optarg, parser.givenDefault());
        }
        std::string output = takeOutputArgument(name, argc, argv);
        parser.reset();
        // Has to follow the option loop: setOutputFile() looks for output_index_file among the
        // parsed options.
        setOutputFile(output);
        checkRequiredInputs(name, ctx, false, true);
    } catch (...) {
        parser.reset();
        deleteFilters();
        throw;
    }
}

ReadWriterAlgo::~ReadWriterAlgo() {
    // done() nulls the pointer, so a header is freed here only when done() did not get that far.
    if (outputHeader) {
        bam_header_free(outputHeader);
        free(outputHeader);
    }
}

void ReadWriterAlgo::deleteFilters() { outputFilters.clear(); }

const OptionSpec* ReadWriterAlgo::writerOptionTable() { return kWriterOptions; }

void ReadWriterAlgo::refuseForeignExtension(const std::string& output) const {
    // Names that promise a format written here by no option.
    static const char* const kForeign[] = {".sam", ".sam.gz", ".vcf", ".vcf.gz", ".bcf", ".fastq", ".fastq.gz",
                                           ".fq", ".fq.gz", ".fa", ".fasta", ".bed", nullptr};
    ::refuseForeignExtension(name, output, kForeign, "BAM or CRAM only");
}

void ReadWriterAlgo::setOutputFile(const std::string& output) {
    refuseForeignExtension(output);
    outputPath = output;
    outputs.push_back(outputPath);
    auto index = writerOptions.find("output_index_file");
    if (index != writerOptions.end() && !index->second.empty()) outputs.push_back(index->second);
    modeMask |= 1u << MODE_SHARDED;
}

bool ReadWriterAlgo::parseWriterOption(const char* opt, const char* value, bool stated) {
    if (!strcmp(opt, "bam_compression")) {
        // One digit: the BGZF levels 0 to 9.
        if (!(value[0] >= '0' && value[0] <= '9' && value[1] == 0))
            throw InvalidArgument(
                formatError(ERR_FMT("%s: invalid bam_compression %s, expected 0 to 9\n"), name.c_str(), value));
        // stated receives parser.givenDefault() from the constructor. emplace() does not replace
        // an existing entry: with bam_compression at 1 and value "6", a true stated keeps 1 and a
        // false one stores 6.
        if (stated)
            writerOptions.emplace("bam_compression", value);
        else
            writerOptions["bam_compression"] = value;
    } else if (!strcmp(opt, "output_format")) {
        refuseEmptyValue(name, opt, value, "bam or cram");
        outputFormat = value;
    } else if (!strcmp(opt, "cram_write_options")) {
        parseKeyValueList(value, ",", "=", writerOptions);
    } else if (!strcmp(opt, "output_flag_filter") || !strcmp(opt, "output_mapq_filter")) {
        const char* kind = !strcmp(opt, "output_flag_filter") ? "ReadFlagFilter" : "MapQualFilter";
        refuseEmptyValue(name, opt, value, "the filter's key=value options");
        std::unique_ptr<ReadFilter> f = createOutputReadFilter(kind, opt, value);
        if (!f) throw InvalidArgument(formatError(ERR_FMT("%s: invalid %s %s\n"), name.c_str(), opt, value));
        outputFilters.push_back(std::move(f));
    } else {
        return false;
    }
    return true;
}

void ReadWriterAlgo::setCommandLine(int argc, char** argv) {
    commandLine = buildAlgoCommandLine(context->commandLine.c_str(), argc, argv);
}

void ReadWriterAlgo::addProgramRecord(OutputHeader& header) {
    header.addProgram("quorvane-" + name, commandLine, "");
}

// Passes the same read to the filters in order and stops at the first null. An object other than
// the read counts as a pass: it is deleted and the next filter again gets the original, so a
// filter cannot change the output by returning a copy.
Read* ReadWriterAlgo::filterRead(Read* read) {
    for (const auto& f : outputFilters) {
        Read* r = f->apply(read);
        if (!r) return nullptr;
        // A replacement belongs to us; the read itself is what gets written.
        if (r != read) delete r;
    }
    return read;
}

void ReadWriterAlgo::init() {
    Algo::init();
    refuseStandardOutput(name, outputPath);
    if (!context->reads) throw InvalidArgument(name + ": missing bam input");

    ReadFileHeader* inputHeader = context->reads->getHeader();
    bool filtersOk = true;
    // No early exit: after one failure the remaining filters still run their init(), and the throw
    // comes once the loop is over.
    for (const auto& f : outputFilters)
        if (!f->init(inputHeader, context->reference, context->pool)) filtersOk = false;
    if (!filtersOk) throw RuntimeError(name + ": failed to initialize read filters");

    OutputHeader header(inputHeader);
    addProgramRecord(header);
    outputHeader = header.toBamHeader();

    // Ends as exactly "bam" or "cram", so "CRAM" becomes "cram"; the index check below compares
    // with the lower-case form.
    if (!outputFormat.empty()) {
        if (!strcasecmp(outputFormat.c_str(), "bam"))
            outputFormat = "bam";
        else if (!strcasecmp(outputFormat.c_str(), "cram"))
            outputFormat = "cram";
        else
            throw InvalidArgument(name + ": Invalid output_format " + outputFormat);
    } else {
        outputFormat = endsWith(outputPath, ".cram") ? "cram" : "bam";
    }

    intervalEnds_.load(context->intervals);

    // Written aside and renamed when the run succeeds, index and all.
    checkWritableFormat(outputPath, outputFormat);
    // Staged only after the format checks, so a refused format leaves no staged file behind.
    stagedPath_ = stageOutput(outputPath);
    auto index = writerOptions.find("output_index_file");
    // An empty name leaves the writer's default index names beside the data.
    if (index != writerOptions.end() && !index->second.empty()) {
        // Checked under the name given: the writer sees only the staged one.
        if (outputFormat == "cram") cramIndexKind(index->second);
        // From here writerOptions holds the staged index name, which is what the writers and
        // rewriteOutput() see.
        index->second = stageOutput(index->second);
    }
    parallelWriter = createParallelReadWriter(stagedPath_, context->reference, writerOptions, outputFormat,
                                              context->tempDir);
    parallelWriter->open(outputHeader);
}

void ReadWriterAlgo::done() {
    if (outputHeader) {
        bam_header_free(outputHeader);
        free(outputHeader);
        outputHeader = nullptr;
    }
    if (parallelWriter) {
        // Moved into a local first: the writer is destroyed even if close() throws, and a second
        // done() finds nothing to close.
        std::unique_ptr<ParallelReadWriter> w = std::move(parallelWriter);
        w->close();
    }
}

void ReadWriterAlgo::merge(const Shard&, Algo::Result* result) {
    ReadWriterAlgo::Result* r = dynamic_cast<ReadWriterAlgo::Result*>(result);
    if (!r) {
        // Nothing to append; a foreign result is still ours to free.
        delete result;
        return;
    }
    parallelWriter->merge(r);
}

// Copies the file to a scratch file, running edit on each record, then calls verify and only then
// moves anything. An exception from edit, verify or a write therefore leaves the written file as
// it was.
void ReadWriterAlgo::rewriteOutput(const std::function<void(bam1_t*)>& edit, const std::function<void()>& verify) {
    const std::string source = stagedPath_.empty() ? outputPath : stagedPath_;
    if (outputWrittenInPlace(outputPath))
        throw RuntimeError(name + ": cannot rewrite " + outputPath + ", it is written in place");
    // A scratch file beside path that keeps its name's ending: writers read
    // the format from it.
    auto scratchBeside = [](const std::string& path) {
        // For "/data/out.bam" this gives the folder "/data", the base "out.bam" and an ending of 7
        // - 3 = 4 characters. The scratch file shares the folder because a rename cannot cross
        // file systems.
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        const size_t dot = base.rfind('.');
        return createScratchFile(dir, base, dot == std::string::npos ? 0 : int(base.size() - dot));
    };
    const std::string temp = scratchBeside(source);
    WriterOptions options = writerOptions;
    std::string namedIndex, tempIndex;
    auto named = options.find("output_index_file");
    if (named != options.end() && !named->second.empty()) {
        namedIndex = named->second;
        tempIndex = scratchBeside(namedIndex);
        named->second = tempIndex;
    } else if (named != options.end()) {
        options.erase(named);
    }
    struct HeaderOwner {
        bam_header_t* h = nullptr;
        ~HeaderOwner() {
            if (h) {
                bam_header_free(h);
                free(h);
            }
        }
    } header;  // outlives the writer, which points at it
    std::unique_ptr<ReadWriter> out = createReadWriter(temp, context->reference, options, outputFormat);
    // Reads the error text through out, so it may be called only before out.reset().
    auto failed = [&]() {
        return RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), name.c_str(), temp.c_str(),
                                        out->errorText()));
    };
    forEachBamRecord(
        source, context->reference,
        [&](const bam_header_t* h) {
            // The writer keeps using the header after this callback returns, hence the copy owned
            // by header.
            header.h = bam_header_dup(h);
            if (!header.h) throw std::bad_alloc();
            out->open(temp.c_str(), header.h, 1, 1);
            if (context->pool) out->enableAsync(context->pool);
        },
        [&](bam1_t* b) {
            edit(b);
            if (out->write(b) < 0) throw failed();
        });
    // Finishing can fail after all writes succeeded, as when the last buffered data meets a full
    // disk, so the result is checked before the scratch file may replace source.
    if (out->doneBam() < 0) throw failed();
    // The writer is gone before verify() and the renames, so they run with no writer on the
    // scratch file.
    out.reset();
    verify();
    // The index first: the data file is what a failure must leave whole.
    auto move = [&](const std::string& from, const std::string& to) {
        if (renameRunFile(from.c_str(), to.c_str()) != 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to rename %s to %s: %s\n"), name.c_str(), from.c_str(),
                                           to.c_str(), strerror(errno)));
    };
    if (!namedIndex.empty()) move(tempIndex, namedIndex);
    // For each known suffix, an index made by the second writing replaces the old one, and an old
    // one without a successor is removed. The exception is a named index at that very path, which
    // was moved there just above and has to stay; an index that did not exist is no error.
    for (const char* const* x = kOutputIndexSuffixes; *x; ++x) {
        if (::access((temp + *x).c_str(), F_OK) == 0)
            move(temp + *x, source + *x);
        else if ((namedIndex.empty() || namedIndex != source + *x) && removeRunFile((source + *x).c_str()) != 0 &&
                 errno != ENOENT)
            // An index of the first writing the second did not make would not fit.
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to remove %s: %s\n"), name.c_str(),
                                           (source + *x).c_str(), strerror(errno)));
    }
    // Until this rename succeeds, source still has its old records.
    move(temp, source);
    for (const char* const* x = kOutputIndexSuffixes; *x; ++x) removeScratchFile(temp + *x);
}

Algo::Engine* ReadWriterAlgo::createEngine(const AlgoContext& ctx) {
    // Each engine gets a writer of its own. init() settles outputFormat and writerOptions, so
    // engines are created after it.
    return new Engine(ctx, *this, createReadWriter(outputPath, ctx.reference, writerOptions, outputFormat));
}

void ReadWriterAlgo::reportStats(StatsTable& stats) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", long(getFileSize((stagedPath_.empty() ? outputPath : stagedPath_).c_str())));
    stats["output file size"].push_back(buf);
}

Locus ReadWriterAlgo::previousIntervalEnd(const char* contig, Locus start) const {
    return intervalEnds_(contig, start);
}

// ---------------------------------------------------------------- engine

ReadWriterAlgo::Engine::Engine(const AlgoContext& ctx, ReadWriterAlgo& algo, std::unique_ptr<ReadWriter> writer)
    : Algo::Engine(ctx, algo), writer(std::move(writer)), rw(algo) {
    record_ = bam1_init();
}

ReadWriterAlgo::Engine::~Engine() {
    writer.reset();
    bam1_destroy(record_);
}

// The writer's own failure, named by the algo as every other of its
// failures is ("Error: ReadWriter: ...").
static RuntimeError namedFailure(const std::string& algo, const RuntimeError& e) {
    return RuntimeError("Error: " + algo + ": " + withoutErrorMark(e.what()));
}

void ReadWriterAlgo::Engine::init() {
    Algo::Engine::init();
    // The part's header is written here, so a full disk or a file limit can
    // stop it as well as any record: named by the algo either way.
    try {
        // outputHeader has to exist by now, and it is shared: the writer of each engine is opened
        // with the same pointer.
        writer->open(tempfile(rw.outputPath, 0).c_str(), rw.outputHeader, 0, 1);
        if (context.pool) writer->enableAsync(context.pool);
    } catch (const RuntimeError& e) {
        throw namedFailure(rw.name, e);
    }
}

void ReadWriterAlgo::Engine::throwWriteFailure() {
    // The file the shard writes (in the temporary folder, when there is
    // one), not the output: that is where the space ran out.
    const std::string& at = writer->openedPath.empty() ? writer->path : writer->openedPath;
    throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), rw.name.c_str(), at.c_str(),
                                   writer->errorText()));
}

void ReadWriterAlgo::Engine::writeReads(Locus minStart) {
    // Looked up once and shared by all engines; C++11 makes the initialization of a function
    // static thread-safe.
    static ProfileCounter* writeCounter = getProfileCounter("write");
    ProfileTimer timer(writeCounter);
    for (Read* read : reads_) {
        // The filters also see reads that the start test then drops; swapping the two tests would
        // change which reads a filter is given.
        if (!rw.filterRead(read)) continue;
        if (read->pos < minStart) continue;
        read->toBam(record_);
        int rc;
        try {
            rc = writeRecord(record_);
        } catch (const RuntimeError& e) {
            // A block the writer cannot flush throws from inside the write.
            throw namedFailure(rw.name, e);
        }
        if (rc < 0) throwWriteFailure();
    }
    reads_.clear();
}

void ReadWriterAlgo::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    windowBegin = end;
    // A read is written by the shard whose window holds its start; one that
    // starts in the gap before an interval belongs to the interval's first
    // shard.
    Locus minStart = begin;
    const Shard& shard = context.shard;
    // In a window from 2000 a read at 1990 that reaches into it is dropped, since its start lies
    // in an earlier window. For an interval starting at 1000, with previousIntervalEnd() giving
    // 700, a read at 850 is kept and one at 650 is not.
    if (shard.source && begin == shard.source->start) minStart = rw.previousIntervalEnd(shard.contig, begin);
    reads_.clear();
    {
        ProfileTimer timer(fetchCounter);
        context.reads->fetch(begin, end, int(rw.fetchFlagMask), reads_);
    }
    writeReads(minStart);
}

// Runs without a window: what fetchAll() returns under the flag mask goes through the same filters
// and writer as in exec().
void ReadWriterAlgo::Engine::exec_no_coor() {
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    reads_.clear();
    {
        ProfileTimer timer(fetchCounter);
        context.reads->fetchAll(int(rw.fetchFlagMask), reads_);
    }
    writeReads(0);
}

Algo::Result* ReadWriterAlgo::Engine::done() {
    // The part must be finished before its path and data are taken; the Result carries both on to
    // merge().
    if (writer->doneBam() < 0) throwWriteFailure();
    return new ReadWriterAlgo::Result(writer->openedPath, writer->takeData());
}

// Listed under its own name.
TemplateAlgoBuilder<ReadWriterAlgo> readWriterAlgoBuilder("ReadWriter", "");
