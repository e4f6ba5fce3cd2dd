/*
 * Walks the reads shard by shard and writes score-info records that end up in one merged file,
 * with trained consensus models in consensus mode. The constructor settles the options and init()
 * stages the output files. Each engine's exec() fetches reads with a margin around successive
 * ranges and hands collect() a range that trails behind the fetch. merge() sums the counters, and
 * releaseEngine() takes over scratch parts, span histogram and training sums under the lock.
 * done() must come last: it builds the header from those sums, then merges the parts.
 */
#include "algo/dedup/LocusCollector.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "algo/dedup/UmiContext.h"
#include "algo/dedup/UmiTagCensus.h"
#include "algo/qcal/AlgoCommandLine.h"
#include "algo/umi/model/UmiBranchTreeModel.h"
#include "algo/umi/train/UmiLocusDepth.h"
#include "algo/umi/train/UmiRepeatModel.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/ParallelSort.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "base/Version.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// The constructor compares these names one by one and has no final else, so a new row without a
// branch there would be accepted and ignored. A new name starting with umi_ lands in umiOptions
// instead. The row with a null name ends the table.
const OptionSpec kOptions[] = {
    {"readahead", 1, 0, "Bases of reads fetched past a range's end; 0 or less takes\n--pair_start_dist_thr (in RNA "
     "mode 20000, 100 single-ended)", OPT_NUMBER, "[0,10000000]", "0", OPT_TUNING},
    {"readbehind", 1, 0, "Bases of reads fetched before a range's start; 0 or less twice\n--readahead (in RNA mode "
     "40000, 200 single-ended)", OPT_NUMBER, "[0,10000000]", "0", OPT_TUNING},
    {"fun", 1, 0, "Function: score_info writes the score-info file, fixmate fixes\nmates too", OPT_KEYWORD,
     "score_info|fixmate", "score_info"},
    {"pair_start_dist_thr", 1, 0, "A mate this many bases away or more (less --pair_start_tol),\nor on another contig, "
     "is a far mate", OPT_NUMBER, "[0,10000000]", "600", OPT_TUNING},
    {"pair_start_tol", 1, 0, "Bases taken off --pair_start_dist_thr", OPT_NUMBER, "[0,10000000]", "0", OPT_TUNING},
    {"score_info_reduce", 1, 0, "1 writes only the records that may matter, 0 every one; -1\nchooses 1, or 0 with "
     "--consensus or --rna", OPT_NUMBER, "-1|0|1", "-1", OPT_TUNING},
    {"rna", 0, 0, "RNA mode: reads spliced over long spans"},
    {"step_size", 1, 0, "Bases per step of the step mode; -1 off (in RNA mode, 200000)", OPT_NUMBER,
     "[-1,1000000000]", "-1", OPT_TUNING},
    {"single_ended", 0, 0, "Pair no reads: every read is marked on its own"},
    {"read_span_hist", 1, 0, "Histogram of the reads' spans (RNA mode only)", OPT_OUTPUT_FILE},
    {"fixmate", 0, 0, "Fix the mates' fields too"},
    {"block_size", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,2147483647] accepted and unused: no value changes the run"},
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "SAM tag of the reads' UMI, which turns on UMI marking (none\nwhen not given)", OPT_TEXT},
    {"umi_ecc_dist", 1, 0, "Edit distance within which UMIs are corrected into one; 0\ngroups by the exact UMI; 1 "
     "when not given", OPT_NUMBER, "[0,1000000000]", nullptr, OPT_TUNING},
    {"umi_ecc_lev_dist", 1, 0, "Levenshtein distance within which UMIs are corrected into one,\nin place of "
     "--umi_ecc_dist; 0 (unset) when not given", OPT_NUMBER, "[-1000000000,1000000000]", nullptr, OPT_TUNING},
    {"umi_ecc_mode", 1, 0, "UMI correction mode: 10 to 89 by segments, 90 to 99 by\nhashing, others by subgroups; 0 "
     "when not given", OPT_NUMBER,
     "[0,2147483647] a UMI correction mode (10 to 89 by segments, 90 to 99 by hashing): every other value corrects "
     "by subgroups", nullptr, OPT_TUNING},
    {"umi_min_reads", 1, 0, "Fewest reads of a UMI group that makes a consensus read; 1\nwhen not given", OPT_NUMBER,
     "[1,1000000000]", nullptr, OPT_TUNING},
    {"umi_group_size_tag", 1, 0, "SAM tag of a consensus read's group size; XZ when not given", OPT_TEXT},
    {"umi_min_base_qual", 1, 0, "Least base quality a consensus counts; 0 when not given", OPT_NUMBER, "[0,255]",
     nullptr, OPT_TUNING},
    {"umi_polish_sc", 1, 0, "Least soft clip of a consensus read that is polished; 0 polishes\nnone; 1 when not given",
     OPT_NUMBER,
     "[0,2147483647] soft-clipped bases a consensus read's clip must reach to be polished: a higher one only "
     "polishes fewer", nullptr, OPT_TUNING},
    {"umi_model_min_base_qual", 1, 0, "Least base quality of the consensus error model; 0 derives it\nfrom the data",
     OPT_NUMBER, "[0,255]", "0", OPT_TUNING},
    {"umi_err_model_mode", 1, 0, "Error models of consensus mode: bit 1 the base, bit 2 the indel\nmodel; the UMI "
     "context's own when not given", OPT_NUMBER, "[0,3]", nullptr, OPT_TUNING},
    {"umi_repeat_model", 1, 0, "Repeat model that consensus mode trains and writes", OPT_OUTPUT_FILE},  // consensus only
    {"coord_tol", 1, 0, "Bases within which unpaired reads' positions group together;\n0 exact", OPT_NUMBER,
     "[0,1000000000]", "0", OPT_TUNING},
    {"coord_end5_only", 0, 0, "Key unpaired reads by their 5' end and strand alone"},
    {"debug", 1, 0, "Debug level of the UMI context: 0 quiet", OPT_NUMBER,
     "[0,] a debug level: it changes only what is logged", "0"},
    {nullptr, 0, 0, nullptr},
};

// Also keeps the derived margin in range: the default readbehind is twice readahead, and 2 *
// 1000000000 still fits a 32-bit int.
constexpr int kLimit = 1000000000;
constexpr int64_t kWriterBuffer = 33554432;

// The numeric UMI options and the tags are checked where they are typed:
// stored in the score-info header, a number would otherwise wrap when read
// back, and a tag would be cut or read beside the record's.
std::string checkedUmiOption(const std::string& algo, const char* opt, const char* value) {
    struct Range {
        const char* key;
        int lo, hi;
    };
    static const Range kRanges[] = {{"umi_ecc_dist", 0, kLimit},         {"umi_min_reads", 1, kLimit},
                                    {"umi_ecc_mode", 0, INT_MAX},         {"umi_polish_sc", 0, INT_MAX},
                                    {"umi_ecc_lev_dist", -kLimit, kLimit}, {"umi_min_base_qual", INT_MIN, INT_MAX}};
    // The stored text is the parsed number printed again, not what was typed, so the header
    // carries a plain integer. An option found neither here nor among the two tags below is
    // returned as it came.
    for (const Range& r : kRanges)
        if (!std::strcmp(opt, r.key)) return std::to_string(parseIntOption(algo, opt, value, r.lo, r.hi));
    if (!std::strcmp(opt, "umi_tag") || !std::strcmp(opt, "umi_group_size_tag")) refuseNonTagValue(algo, opt, value);
    return value;
}

}  // namespace

const char* const kScoreInfoMeta = "score_info";

// Settles everything the run needs before any engine exists. The order matters: the margins are
// derived after the whole command line is read, output paths are listed before the early return
// for runs without traversal, and the reads' header is used only after checkRequiredInputs. Help
// mode returns before any option is parsed.
LocusCollector::LocusCollector(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    if (ctx.intervals) throw InvalidArgument(name + ": interval not supported.");
    commandLine = buildAlgoCommandLine(ctx.commandLine.c_str(), argc, argv);
    OptionParser parser;
    parser.add(kOptions);
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s --fun score_info "
                      "[algo_options] score.txt[.gz]\n\n");
        return;
    }
    // Kept apart from params because 0 or less means "derive it", and the value it derives from,
    // --pair_start_dist_thr, may come later on the command line.
    int readahead = 0, readbehind = 0;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // A long option without a flag pointer returns 0; another value is a short option or a
            // parse error, and neither is accepted.
            if (c != 0) throw InvalidArgument(name + ": invalid option " + char(c));
            const char* opt = parser.row(size_t(longindex)).name;
            const std::string o = opt;
            if (o == "readahead") {
                readahead = parseIntOption(name, opt, optarg, -kLimit, kLimit);
            } else if (o == "readbehind") {
                readbehind = parseIntOption(name, opt, optarg, -kLimit, kLimit);
            } else if (o == "fun") {
                if (!std::strcmp(optarg, "fixmate"))
                    fixmate |= 2;
                else if (std::strcmp(optarg, "score_info"))
                    throw InvalidArgument(name + ": unknown function " + optarg);
            } else if (o == "pair_start_dist_thr") {
                params.pair_start_dist_thr = parseIntOption(name, opt, optarg, 0, kLimit);
            } else if (o == "pair_start_tol") {
                params.pair_start_tol = parseIntOption(name, opt, optarg, 0, kLimit);
            } else if (o == "score_info_reduce") {
                params.score_info_reduce = parseIntOption(name, opt, optarg, INT_MIN, INT_MAX);
            } else if (o == "rna") {
                params.rna = 1;
            } else if (o == "step_size") {
                stepSize = parseIntOption(name, opt, optarg, -kLimit, kLimit);
            } else if (o == "single_ended") {
                params.single_ended = 1;
            } else if (o == "read_span_hist") {
                readSpanHistPath = optarg;
            } else if (o == "fixmate") {
                fixmate |= 1;
            } else if (o == "block_size") {
                parseIntOption(name, opt, optarg, INT_MIN, INT_MAX);  // accepted for compatibility, unused
            } else if (o == "consensus") {
                consensus = true;
            } else if (o == "umi_model_min_base_qual") {
                umiModelMinBaseQual = parseIntOption(name, opt, optarg, INT_MIN, INT_MAX);
            } else if (o == "umi_err_model_mode") {
                umiErrModelMode = parseIntOption(name, opt, optarg, 0, 3);  // bit 1: base, bit 2: indel model
            } else if (o == "umi_repeat_model") {
                umiRepeatModel = optarg;
            } else if (o.compare(0, 4, "umi_") == 0) {
                // This prefix test has to follow the three named umi_ options above. Were it
                // first, they would end up in umiOptions, be written to the header's umi_options
                // and demand --umi_tag.
                umiOptions[o] = checkedUmiOption(name, opt, optarg);
            } else if (o == "coord_tol") {
                params.coord_tol = parseIntOption(name, opt, optarg, 0, kLimit);
            } else if (o == "coord_end5_only") {
                params.coord_end5_only = 1;
            } else if (o == "debug") {
                debug = parseIntOption(name, opt, optarg, INT_MIN, INT_MAX);
            }
        }
        // 0x900 covers secondary and supplementary records. 0x20000 lies above the 16 bits of a
        // BAM flag, so the mask has to be tested against a wider value than the record's own flag.
        if (fixmate) flagMask = 0x20900;
        outputPath = takeOutputArgument(name, argc, argv);
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    if (!umiOptions.empty() && !umiOptions.count("umi_tag"))
        throw InvalidArgument(name + ": any --umi_xxx option needs to be accompanied by --umi_tag");

    // With --pair_start_dist_thr 600 and neither margin given, readahead becomes 600 and
    // readbehind 1200. With --readahead 1000 alone they are 1000 and 2000.
    params.readahead = readahead > 0 ? readahead : params.pair_start_dist_thr;
    params.readbehind = readbehind > 0 ? readbehind : 2 * params.readahead;
    // RNA mode replaces both margins, even ones given on the command line. Step mode is switched
    // on only for a negative step size, so --step_size 0 keeps it off here too.
    if (params.rna) {
        params.readbehind = params.single_ended ? 200 : 40000;
        params.readahead = params.single_ended ? 100 : 20000;
        if (stepSize < 0) stepSize = 200000;
    }
    modeMask |= 2 | 4;
    outputs.push_back(outputPath);
    // The span histogram is an RNA-mode output only: no file would appear.
    if (!params.rna && !readSpanHistPath.empty())
        throw InvalidArgument(name + ": --read_span_hist " + readSpanHistPath +
                              " is written in RNA mode only: add --rna or leave the option out");
    if (!readSpanHistPath.empty()) outputs.push_back(readSpanHistPath);
    // Listed only under the conditions in which the model is written, so no output is announced
    // that would not appear.
    if (consensus && !umiRepeatModel.empty()) outputs.push_back(umiRepeatModel);
    // Accepted without consensus mode, but only that mode trains and writes it.
    if (!consensus && !umiRepeatModel.empty() && ctx.mode != MODE_HELP)
        std::fprintf(stderr, "Warning: %s: --umi_repeat_model %s is written in consensus mode only (--consensus): "
                             "no file is written\n",
                     name.c_str(), umiRepeatModel.c_str());
    // From here on the input reads are needed. A run without traversal leaves the library index,
    // the digest, the tag census and the UMI context unset, and score_info_reduce may still be -1.
    if (ctx.mode == MODE_NON_TRAVERSAL) return;

    checkRequiredInputs(name, ctx, false, true);
    // Scratch files go to the temporary directory, or else beside the output: out/score.txt gives
    // out, and a bare score.txt gives the current directory.
    workDir = ctx.tempDir;
    if (workDir.empty()) {
        const size_t slash = outputPath.find_last_of("/\\");
        workDir = slash == std::string::npos ? "." : outputPath.substr(0, slash);
    }
    buildLibraryIndex(*ctx.reads->getHeader(), libraries);
    inputDigest = readHeaderDigest(*ctx.reads->getHeader());
    const auto tag = umiOptions.find("umi_tag");
    if (tag != umiOptions.end() && !tag->second.empty()) tagCensus = std::make_unique<UmiTagCensus>(tag->second);
    if (consensus) {
        // The models are trained on the statistics of the whole run.
        if (ctx.mode == MODE_SHARDED) throw InvalidArgument(name + ": consensus mode is not supported in sharded mode yet");
        setUpUmiContext(ctx);
    }
    // UMI marking needs the mate record of every far pair, even a lone one:
    // without it the two mates of a template get different signatures and MIs.
    if (params.score_info_reduce == -1)
        params.score_info_reduce = consensus || params.rna || !umiOptions.empty() ? 0 : 1;
}

LocusCollector::~LocusCollector() {}

// Prepares the run's shared UMI context, from which each engine borrows its own. The counts made
// here are the totals, to which releaseEngine() adds what the engines gathered. The callers are
// initialized last, when the parameters are complete.
void LocusCollector::setUpUmiContext(const AlgoContext& ctx) {
    umi = std::make_unique<UmiContext>(ctx.reads->getHeader());
    umi->algoName = name;
    umi->tempDir = workDir;
    // The options come first because the lines below override part of them: a correction distance
    // given by the user is replaced by 0 for training, while umiOptions still carries the given
    // one into the header.
    umi->setOptions(umiOptions);
    // Training groups reads by their exact UMI.
    umi->eccDist = 0;
    umi->eccLevDist = 0;
    // A negative mode means that the option was not given, and leaves the context's own setting. 0
    // is a real choice and is stored.
    if (umiErrModelMode >= 0) umi->param.model.err_model_mode = umiErrModelMode;
    umi->modelMinBaseQual = umiModelMinBaseQual;
    umi->regionReadahead = params.readahead;
    umi->debug = debug;
    umi->param.model.debug = debug;
    umi->depthCounts = std::make_unique<UMI_MODEL::LocusDepthCount>();
    umi->alleleCounts = std::make_unique<UMI_MODEL::LocusAlleleCount>();
    if (!umiRepeatModel.empty()) {
        // The reference is demanded only for the repeat model; the other training statistics are
        // set up without this check.
        if (!ctx.reference) throw InvalidArgument(name + ": Missing reference for repeat model");
        umi->param.use_repeat_model = 1;
        umi->param.model.repeat_model = umiRepeatModel;
        umi->repeatCounts =
            std::make_unique<UMI_MODEL::LocusRepeatCount>(std::vector<UMI_MODEL::TidInterval>(), &umi->param.model);
    }
    umi->initConsensusCallers();
}

void LocusCollector::init() {
    Algo::init();
    // Written aside and renamed when the run succeeds.
    int err = 0;
    stagedPath_ = stageOutput(outputPath, &err);
    if (stagedPath_.empty())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open output file %s: %s\n"), name.c_str(),
                                       outputPath.c_str(), std::strerror(err)));
    if (!readSpanHistPath.empty()) {
        stagedHistPath_ = stageOutput(readSpanHistPath, &err);
        if (stagedHistPath_.empty()) throw InvalidArgument(name + ": cannot open file " + readSpanHistPath);
    }
    if (umi && !umiRepeatModel.empty()) {
        // The staged path goes to repeatModelOutput, while param.model.repeat_model keeps the path
        // the user named.
        umi->repeatModelOutput = stageOutput(umiRepeatModel, &err);
        if (umi->repeatModelOutput.empty())
            throw RuntimeError(formatError(ERR_FMT("Failed to open \"%s\": %s\n"), umiRepeatModel.c_str(),
                                           std::strerror(err)));
    }
}

// The engine is allocated here and freed in releaseEngine(), which takes ownership back.
Algo::Engine* LocusCollector::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void LocusCollector::merge(const Shard&, Algo::Result* result) {
    // Owned from the first line, so the result is freed on the early return as well. A null result
    // fails the cast and adds nothing.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<LocusCollector::Result*>(result);
    if (!r) return;
    // Counters are summed by name, so a name first seen in a later shard starts from 0.
    for (const auto& kv : r->counters) totals[kv.first] += kv.second;
}

// Collects what one engine holds beyond its counters, then destroys it. Parts, training sums and
// the span histogram belong to the whole run, so they are touched only under the lock.
void LocusCollector::releaseEngine(Algo::Engine* engine) {
    std::unique_ptr<Engine> e(static_cast<Engine*>(engine));
    // The writer is closed before its runs are listed, and outside the lock, so that one engine
    // finishing its files does not hold up the others.
    e->writer->close();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& kv : e->writer->runs()) {
        auto& list = parts[kv.first];
        list.insert(list.end(), kv.second.begin(), kv.second.end());
    }
    // Sums of counts: the order engines come in does not matter.
    if (umi && e->umi) umi->addTrainingStats(*e->umi);
    maxReadSpan = std::max(maxReadSpan, e->maxReadSpan);
    for (const auto& kv : e->readSpanHist) readSpanHist[kv.first] += kv.second;
}

// Finishes the run: reports totals, fills the header, writes the span histogram, trains the models
// and merges the parts. Whatever belongs in the header must be added before mergeVcfFiles, which
// receives it. A throw before the merge leaves the final score-info path unwritten, as only the
// staged file is filled here.
void LocusCollector::done() {
    if (tagCensus) std::fputs(tagCensus->warning(name, "--umi_tag").c_str(), stderr);
    for (const auto& kv : totals) std::fprintf(stderr, "%s %lu\n", kv.first.c_str(), (unsigned long)kv.second);
    VCFHeader header;
    if (!umiOptions.empty()) {
        std::string v;
        for (const auto& kv : umiOptions) {
            if (!v.empty()) v += ",";
            v += kv.first + "=" + kv.second;
        }
        header.addMeta("umi_options", v.c_str());
    }
    if (params.rna) {
        std::fprintf(stderr, "max_read_span = %d\n", maxReadSpan);
        char buf[256];
        std::string v;
        // For paired RNA reads with a longest span of 5000 and the default step, the stored text
        // is max_read_span=5000,is_se=0,step_size=200000. The two coordinate options appear only
        // when set.
        std::snprintf(buf, sizeof buf, "max_read_span=%d,is_se=%d", maxReadSpan, params.single_ended);
        v = buf;
        if (params.coord_tol > 0) v += ",coord_tol=" + std::to_string(params.coord_tol);
        if (params.coord_end5_only) v += ",coord_end5_only=" + std::to_string(params.coord_end5_only);
        if (stepSize > 0) v += ",step_size=" + std::to_string(stepSize);
        header.addMeta("rna_options", v.c_str());
    }
    if (!stagedHistPath_.empty()) {
        FILE* f = fopenRunFile(stagedHistPath_.c_str());
        if (!f) throw InvalidArgument(name + ": cannot open file " + readSpanHistPath);
        long long total = 0;
        for (const auto& kv : readSpanHist) total += kv.second;
        static const double kCutoffs[] = {0.99, 0.995, 0.999};
        size_t next = 0;
        long long running = 0;
        // One line per span: the span, its count, the running count and the running fraction. The
        // inner loop can report several cutoffs at one span: with 992 reads of span 100 and 8 of
        // span 5000, 0.99 is reached at 100, and both 0.995 and 0.999 at 5000. An empty histogram
        // skips the loop, so the zero total is never divided by.
        for (const auto& kv : readSpanHist) {
            running += kv.second;
            const double frac = double(running) / double(total);
            std::fprintf(f, "%d\t%lld\t%lld\t%f\n", kv.first, (long long)kv.second, running, frac);
            for (; next < 3 && frac >= kCutoffs[next]; ++next)
                std::fprintf(stderr, "accum_prob %f span cutoff %d\n", kCutoffs[next], kv.first);
        }
        // The error state is read before fclose, after which the stream may no longer be used.
        // fclose is checked too, because buffered data may fail to reach the disk only then.
        const bool bad = std::ferror(f) != 0;
        if (std::fclose(f) != 0 || bad)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                           readSpanHistPath.c_str(), std::strerror(errno)));
    }
    // Models fitted to no family would be stored as if trained: the usual
    // cause is a tag the reads do not carry.
    if (umi && umi->trainingFamilies == 0) {
        const auto tag = umiOptions.find("umi_tag");
        const int depth = umi->trainingSiteMinDepth();
        std::string why;
        if (tagCensus && tagCensus->seen() && umi->deepestTrainingSite < depth)
            // Tagged families, but none at a site the training takes.
            why = "no site is deep enough to train: a training site needs a depth of " + std::to_string(depth) +
                  " reads (model_locus_min_depth) and the deepest site seen has " +
                  std::to_string(umi->deepestTrainingSite);
        else
            why = tag == umiOptions.end() ? std::string("no family of two reads or more")
                                          : "no read carries the UMI tag " + tag->second +
                                                " (--umi_tag) in a family of two reads or more";
        throw RuntimeError(name + ": " + why + ": the consensus models have no data");
    }
    // Runs after the check for families, so the models are built from at least one, and before the
    // merge, so that what it adds to the header is written.
    if (umi) umi->buildErrorModels(header);
    {
        // Lets the second pass refuse a file of another input, or one cut short.
        char digest[64];
        // A digest of 0x12ab34 with 1500 records is stored as input=0012ab34,records=1500. When no
        // shard reported the counter, the lookup creates it as 0.
        std::snprintf(digest, sizeof digest, "%08x,records=%llu", inputDigest,
                      (unsigned long long)totals["score_info_records"]);
        header.addMeta(kScoreInfoMeta, (std::string("input=") + digest).c_str());
    }
    const std::string section = "QuorvaneCommandLine." + name;
    const std::string version = std::string("\"") + kVersionText + "\"";
    const std::string cl = VCFHeader::quoteValue(commandLine);
    // The null pointer ends the list of key and value arguments.
    header.addDef(section.c_str(), name.c_str(), "Version", version.c_str(), "CommandLine", cl.c_str(), nullptr);

    static ProfileCounter* mergeCounter = getProfileCounter("LocusCollector::merge");
    ProfileTimer timer(mergeCounter);
    std::vector<Contig> contigs;
    if (context->reads) contigs = context->reads->getHeader()->contigs;
    // Without a thread pool the merge runs with one thread.
    int threads = context->pool ? int(context->pool->workerCount()) : 1;
    mergeVcfFiles(name, contigs, parts, stagedPath_, &header, threads, context->pool);
    // The scratch files go only after the merge has read them; if it throws, this loop is not
    // reached.
    for (const auto& kv : parts) removeScratchFile(kv.first);
    parts.clear();
}

// ---------------------------------------------------------------- engine

LocusCollector::Engine::Engine(const AlgoContext& ctx, LocusCollector& algo)
    : Algo::Engine(ctx, algo), outputPath(algo.outputPath), lc_(algo) {
    writer.reset(new VcfLineRecordHelper(algo.name, algo.outputPath, algo.workDir, kWriterBuffer));
    if (algo.umi) {
        // Each engine trains into count objects of its own, so shards can run side by side without
        // locking. The repeat counts exist only when the run's context has them.
        umi = algo.umi->borrow();
        umi->depthCounts = std::make_unique<UMI_MODEL::LocusDepthCount>();
        umi->alleleCounts = std::make_unique<UMI_MODEL::LocusAlleleCount>();
        if (algo.umi->repeatCounts)
            umi->repeatCounts = std::make_unique<UMI_MODEL::LocusRepeatCount>(std::vector<UMI_MODEL::TidInterval>(),
                                                                              &umi->param.model);
    }
}

LocusCollector::Engine::~Engine() {}

// Resets the engine for a new shard. Both window ends are computed in 64 bits, so that the
// subtraction can go below 0 and the addition past LOCUS_MAX before they are clamped.
void LocusCollector::Engine::init() {
    Algo::Engine::init();
    chunkStart_ = chunkEnd_ = -1;
    const Shard& s = context.shard;
    const int64_t b = int64_t(s.begin) - lc_.params.readbehind;
    windowBegin = Locus(b < 0 ? 0 : b);
    windowEnd = Locus(std::min<int64_t>(int64_t(s.end) + lc_.params.readahead, int64_t(LOCUS_MAX)));
    counters.clear();
}

// Handles one range of the shard. Inside the shard the collected range lags readahead behind the
// fetched one, because mates may lie that far ahead; the last call catches up. With margins 600
// and 1200 on a shard from 0 to 100000, the ranges 0-40000 and 40000-100000 collect 0-39400 and
// 39400-100000. The second fetch covers 38800 to 100600.
void LocusCollector::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* calcCounter = getProfileCounter("calc");
    const Shard& s = context.shard;
    const DedupParams& p = lc_.params;
    if (lc_.stepSize > 0) {
        if (chunkStart_ < 0) chunkStart_ = begin;
        chunkEnd_ = end;
        // In step mode short ranges are put together first. With a step of 200000 and ranges of
        // 50000, three calls return here and the fourth works on all 200000 bases. The shard's end
        // closes a step early. windowBegin is left alone on this return, so the window still
        // reaches back behind the open step.
        if (end < s.end && int64_t(end) - chunkStart_ < lc_.stepSize) return;
        begin = Locus(chunkStart_);
    }
    // Reads of a start must all be in the list (their ordinals count them),
    // so the fetch reaches back at least as far as the collection does.
    const int64_t back = std::max(p.readbehind, p.readahead);
    // The next range starts at this end and fetches from back bases before it, so the window must
    // not begin later than that.
    windowBegin = Locus(std::max<int64_t>(0, int64_t(end) - back));
    const int64_t fb = std::max<int64_t>(0, int64_t(begin) - back);
    // Reads past the end are fetched only at the shard's end. Elsewhere the next call covers them,
    // as collection stops short of the end.
    const int64_t fe = end == s.end ? std::min<int64_t>(int64_t(end) + p.readahead, int64_t(LOCUS_MAX)) : end;
    fetched_.clear();
    {
        ProfileTimer t(fetchCounter);
        context.reads->fetch(Locus(fb), Locus(fe), p.rna ? 0x900 : 0, fetched_);
    }
    reads.assign(fetched_.begin(), fetched_.end());
    fetched_.clear();
    // Content order, whatever the order of the inputs.
    if (p.rna && !p.single_ended) sortReadsByRecord(context.pool, reads, keyed_);
    {
        ProfileTimer t(calcCounter);
        const int64_t cb = std::max<int64_t>(s.begin, int64_t(begin) - p.readahead);
        int64_t ce = end;
        // A range shorter than readahead at the shard's start would end before it begins. The
        // clamp makes it empty, and the next call starts again from the shard's begin, so nothing
        // is skipped.
        if (end != s.end) ce = std::max<int64_t>(cb, int64_t(end) - p.readahead);
        collect(Locus(cb), Locus(ce));
    }
    reads.clear();
    // Marks the step as finished; the next call opens a new one at its own begin.
    if (lc_.stepSize > 0) chunkStart_ = -1;
}

// Feeds one collected range to the statistics and the score-info writer. The tag census sees the
// whole fetched list, margins included, while the records and the span histogram are tied to the
// range.
void LocusCollector::Engine::collect(Locus begin, Locus end) {
    if (lc_.tagCensus) lc_.tagCensus->scan(reads);
    if (lc_.params.rna) {
        for (const Read* r : reads) {
            // Successive ranges do not overlap, so testing the start position counts a read once
            // although neighbouring fetches both hold it. Reads not flagged as paired are left out
            // of the span statistics.
            if (!(r->flag & 0x1) || r->pos < begin || r->pos >= end) continue;
            const int span = int(r->end) - int(r->pos);
            maxReadSpan = std::max(maxReadSpan, span);
            ++readSpanHist[span];
        }
    }
    // umi is null outside consensus mode. The counters grow over all ranges of the shard and are
    // cleared in init().
    DedupImpl::collectScoreInfo(context, begin, end, reads, lc_.flagMask, lc_.libraries.rgToLibrary, lc_.params,
                                *writer, counters, lc_.fixmate != 0, umi.get());
}

// The result is handed over as a raw pointer, which merge() takes into ownership.
Algo::Result* LocusCollector::Engine::done() { return new LocusCollector::Result(counters); }

TemplateAlgoBuilder<LocusCollector> locusCollectorBuilder("LocusCollector", "Dedup");
