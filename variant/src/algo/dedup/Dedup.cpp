/*
 * Marks or removes duplicates, fixes mate fields, marks reads by a list of names, or runs the
 * LocusCollector pass in its place, depending on the mode the constructor settles from the
 * options. The constructor also creates the writer or collector and takes the RNA and UMI settings
 * from the score-info header. An Engine works through a shard: exec() fetches reads and score
 * records with margins around the step, lets DedupImpl decide, and writes the reads belonging to
 * the range. Its done() packs counters, writer output and far halves into a Result, which
 * Dedup::merge() adds to the shared totals. Dedup::done() then finishes the output and reports, in
 * an order that matters.
 */
#include "algo/dedup/Dedup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "algo/algo/OptionParser.h"
#include "algo/dedup/LargeSpanFilter.h"
#include "algo/dedup/LocusCollector.h"
#include "algo/dedup/UmiContext.h"
#include "algo/dedup/UmiTagCensus.h"
#include "algo/qcal/AlgoCommandLine.h"
#include "algo/qcal/ReadWriterAlgo.h"
#include "base/DataNumber.h"
#include "base/StringUtil.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/ParallelSort.h"
#include "base/Profile.h"
#include "base/SameFile.h"
#include "readdata/io/TextLines.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/SamTag.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/filters/StringSet.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// A default stated in a row comes through the option loop like a typed option, and givenDefault()
// tells the two apart. Changing one here therefore changes this algo's value but not what the
// collector or the writer receives.
const OptionSpec kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression level: 0 fastest to 9 smallest", OPT_NUMBER, "[0,9]", "6"},
    {"output_format", 1, 0, "Output format: bam or cram; by default the output name's\nextension decides",
     OPT_KEYWORD, "bam|cram"},
    {"cram_write_options", 1, 0, "CRAM output options, key=value joined by commas (driver --help\n"
     "cram_write_options)", OPT_TEXT},
    {"clip", 1, 0, "Take a read's 5' position with its soft clips: 1 yes, 0 no", OPT_NUMBER, "0|1", "1", OPT_TUNING},
    {"fun", 1, 0, "Function: dedup marks duplicates, fixmate fixes mates only,\nscore_info runs the first pass "
     "(LocusCollector)", OPT_KEYWORD, "dedup|fixmate|score_info", "dedup"},
    {"merge", 0, 0, "Merge the partial metrics files given after the output into it"},
    {"metrics", 1, 0, "Output dedup metrics file", OPT_OUTPUT_FILE},
    {"optical_dup_pix_dist", 1, 0, "Pixels within which duplicates on one tile count as optical\nduplicates",
     OPT_NUMBER,
     "[0,] a distance in pixels: a greater one only marks more duplicates among those already found", "100",
     OPT_TUNING},
    {"pair_start_dist_thr", 1, 0, "A mate this many bases away or more (less --pair_start_tol),\nor on another contig, "
     "is a far mate", OPT_NUMBER, "[0,10000000]", "600", OPT_TUNING},
    {"pair_start_tol", 1, 0, "Bases taken off --pair_start_dist_thr", OPT_NUMBER, "[0,10000000]", "0", OPT_TUNING},
    {"readahead", 1, 0, "Bases of reads fetched past a range's end; 0 or less takes\n--pair_start_dist_thr",
     OPT_NUMBER, "[0,10000000]", "0", OPT_TUNING},
    {"readbehind", 1, 0, "Bases of reads fetched before a range's start; 0 or less twice\n--readahead", OPT_NUMBER,
     "[0,10000000]", "0", OPT_TUNING},
    {"optical_dup_histogram", 0, 0, "Write the histogram of the optical duplicates' distances with\nthe metrics"},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, "Fix the mates' fields too"},
    {"fixisize", 0, 0, "Fix the insert sizes too"},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector", OPT_INPUT_FILE},
    {"output_dup_read_name", 0, 0, "Output duplicated read name in output"},
    {"dup_read_name", 1, 0, "Input file for duplicated read name", OPT_INPUT_FILE},
    // The first pass's options, refused by the marking pass: the help
    // leaves them to LocusCollector's, and so do their defaults.
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "An option of the score-info pass (LocusCollector)", OPT_TEXT},
    {"umi_ecc_dist", 1, 0, "An option of the score-info pass (LocusCollector)", OPT_NUMBER, "[0,1000000000]", nullptr,
     OPT_TUNING},
    {"umi_ecc_lev_dist", 1, 0, "An option of the score-info pass (LocusCollector)", OPT_NUMBER,
     "[-1000000000,1000000000]", nullptr, OPT_TUNING},
    {"umi_min_reads", 1, 0, "An option of the score-info pass (LocusCollector)", OPT_NUMBER, "[1,1000000000]", nullptr,
     OPT_TUNING},
    {"umi_group_size_tag", 1, 0, "An option of the score-info pass (LocusCollector)", OPT_TEXT},
    {"umi_min_base_qual", 1, 0, "An option of the score-info pass (LocusCollector)", OPT_NUMBER, "[0,255]", nullptr,
     OPT_TUNING},
    {"umi_polish_sc", 1, 0, "An option of the score-info pass (LocusCollector)", OPT_NUMBER,
     "[0,2147483647] soft-clipped bases a consensus read's clip must reach to be polished: a higher one only "
     "polishes fewer", nullptr, OPT_TUNING},
    {"debug", 1, 0, "Debug level: 0 quiet", OPT_NUMBER, "[0,] a debug level: it changes only what is logged", "0"},
    {"score_info_reduce", 1, 0, "An option of the score-info pass (LocusCollector)", OPT_NUMBER, "-1|0|1", nullptr,
     OPT_TUNING},
    {"block_size", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,2147483647] accepted and unused: no value changes the run"},
    {"rna", 0, 0, "An option of the score-info pass (LocusCollector)"},
    {"single_ended", 0, 0, "An option of the score-info pass (LocusCollector)"},
    {"coord_tol", 1, 0, "An option of the score-info pass (LocusCollector)", OPT_NUMBER, "[0,1000000000]", nullptr,
     OPT_TUNING},
    {"coord_end5_only", 0, 0, "An option of the score-info pass (LocusCollector)"},
    {"step_size", 1, 0, "An option of the score-info pass (LocusCollector)", OPT_NUMBER, "[-1,1000000000]", nullptr,
     OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Options of the first pass only, in the order the refusal names them.
const char* const kPass1Only[] = {"score_info_reduce", "block_size",      "rna",      "single_ended",
                                  "coord_tol",         "coord_end5_only", "step_size"};

// The pointers lead into the strings of args, so args must outlive the result and stay unmodified
// while it is in use. The closing null is not part of the argument count that callers pass.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(&a[0]);
    v.push_back(nullptr);
    return v;
}

// The text of a quoted header field value.
std::string unquote(const std::string& v) {
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash yields the character after it. The bound keeps the closing quote out of
        // reach, so a backslash directly before it is copied as it is.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}


}  // namespace

// ------------------------------------------------------------------ algo

Dedup::Dedup(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // Parsing comes first because the mode, which may be named after the options it concerns,
    // decides which of them are refused. Several returns end the setup early, so writer,
    // collector, umi and the counters exist only in the modes that get that far.
    if (ctx.intervals) throw InvalidArgument(name + ": interval not supported.");
    commandLine = buildAlgoCommandLine(ctx.commandLine.c_str(), argc, argv);
    OptionParser parser;
    parser.add(kOptions);
    if (ctx.mode == MODE_HELP) {
        // The first pass's own options (the UMI ones among them) are refused
        // by the marking pass: the help leaves them to LocusCollector's.
        OptionParser marking;
        // Copies the rows to show into a second parser; the full table stays the one used for
        // parsing.
        for (size_t i = 0; i < parser.size(); ++i) {
            const std::string o = parser.row(i).name;
            bool first = o == "consensus" || o.compare(0, 4, "umi_") == 0;
            for (const char* p : kPass1Only) first = first || o == p;
            if (!first) marking.addOption(parser.row(i));
        }
        printAlgoHelp(marking,
                      "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s --score_info "
                      "score.txt[.gz] [algo_options] output.bam\n"
                      "UMI settings come from the score-info header that LocusCollector writes (its --umi_tag\n"
                      "and --consensus). With --fun score_info this algo runs that first pass and takes its\n"
                      "options (see the help of LocusCollector).\n\n");
        return;
    }
    // Both argument lists begin with the algo's name, as an argv does, and are filled during
    // parsing. Just one of the two can end up being used.
    writerArgs.push_back(argv[0]);
    collectorArgs.push_back(argv[0]);
    std::vector<std::string> scoreInfoPaths;
    std::map<std::string, std::string> umiOptions;
    std::vector<bool> pass1(sizeof kPass1Only / sizeof kPass1Only[0], false);
    int readahead = 0, readbehind = 0;
    std::vector<std::string> outputArgs;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) throw InvalidArgument(name + ": invalid option " + char(c));
            const OptionSpec& row = parser.row(size_t(longindex));
            const std::string o = row.name;
            // A row's stated default is this algo's own: the first pass and
            // the writer state theirs, and take only what was typed.
            const bool stated = parser.givenDefault();
            // Hands the current option on to the collector's list as it was typed, its value as a
            // separate argument. This is done before --fun is known, so the list is also built in
            // modes that ignore it.
            auto forward = [&]() {
                if (stated) return;
                collectorArgs.push_back("--" + o);
                if (row.has_arg) collectorArgs.push_back(optarg);
            };
            if (o == "bam_compression" || o == "output_format" || o == "cram_write_options") {
                if (stated) continue;
                writerArgs.push_back("--" + o);
                writerArgs.push_back(optarg);
            } else if (o == "clip") {
                params.clip = parseIntOption(name, o.c_str(), optarg, INT_MIN, INT_MAX);
            } else if (o == "fun") {
                forward();
                if (!std::strcmp(optarg, "dedup"))
                    mode = MODE_DEDUP;
                else if (!std::strcmp(optarg, "fixmate"))
                    mode = MODE_FIXMATE;
                else if (!std::strcmp(optarg, "score_info"))
                    mode = MODE_SCORE_INFO;
                else
                    throw InvalidArgument(std::string("Dedup: unknown function ") + optarg);
            } else if (o == "merge") {
                mergeMode = true;
            } else if (o == "metrics") {
                metricsPath = optarg;
            } else if (o == "optical_dup_pix_dist") {
                opticalPixDist = parseIntOption(name, o.c_str(), optarg, INT_MIN, INT_MAX);
            } else if (o == "pair_start_dist_thr") {
                forward();
                params.pair_start_dist_thr = parseIntOption(name, o.c_str(), optarg, INT_MIN, INT_MAX);
            } else if (o == "pair_start_tol") {
                forward();
                params.pair_start_tol = parseIntOption(name, o.c_str(), optarg, INT_MIN, INT_MAX);
            } else if (o == "readahead") {
                forward();
                readahead = parseIntOption(name, o.c_str(), optarg, INT_MIN, INT_MAX);
            } else if (o == "readbehind") {
                forward();
                readbehind = parseIntOption(name, o.c_str(), optarg, INT_MIN, INT_MAX);
            } else if (o == "optical_dup_histogram") {
                opticalHistogram = 1;
            } else if (o == "rmdup") {
                rmdup = 1;
            } else if (o == "fixmate") {
                fixmate = 1;
            } else if (o == "fixisize") {
                fixisize = 1;
            } else if (o == "score_info") {
                scoreInfoPaths.push_back(optarg);
            } else if (o == "output_dup_read_name") {
                params.output_dup_read_name = 1;
                dupNamesOutput = true;
            } else if (o == "dup_read_name") {
                dupNameInputs.push_back(optarg);
            } else if (o == "consensus") {
                // Recorded twice on purpose: the forwarded copy serves the score-info mode, and
                // the entry in umiOptions lets the marking mode refuse the option by name.
                umiOptions["consensus"] = "";
                forward();
            } else if (o.compare(0, 4, "umi_") == 0) {
                if (o == "umi_tag" || o == "umi_group_size_tag") refuseNonTagValue(name, o.c_str(), optarg);
                umiOptions[o] = optarg;
                forward();
            } else if (o == "debug") {
                forward();
                debug = parseIntOption(name, o.c_str(), optarg, INT_MIN, INT_MAX);
            } else {
                // Options that belong to the first pass alone are noted here and refused once the
                // mode is known. Their rows must state no default, since a default would arrive
                // here as well and make each marking run fail.
                for (size_t i = 0; i < pass1.size(); ++i)
                    if (o == kPass1Only[i]) pass1[i] = true;
                forward();
            }
        }
        for (int i = optind; i < argc; ++i) outputArgs.push_back(argv[i]);
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    // The mode sets a bit in fixmate, so the tests for a non-zero fixmate also hold when --fun
    // fixmate was given without --fixmate.
    if (mode == MODE_FIXMATE) fixmate |= 2;
    // A list of names takes precedence over whatever --fun asked for.
    if (!dupNameInputs.empty()) mode = MODE_READ_NAME;
    // Both masks hold 0x100 and 0x800 (secondary and supplementary). The one for plain marking
    // adds 0x4 (unmapped) and 0x200 (failed quality checks).
    flagMask = fixmate ? 0x20900 : 0x20B04;
    if (outputArgs.empty()) throwMissingOutput(name);
    if (outputArgs.size() > 1 && !mergeMode) throwExtraArgument(name);
    for (const std::string& a : outputArgs) {
        writerArgs.push_back(a);
        collectorArgs.push_back(a);
    }
    modeMask |= 2 | 4;

    // From here on this object is a shell around the collector: it shares the collector's
    // parameters and outputs, and the later methods pass their work on whenever collector is set.
    // The command line is replaced so that the one the user typed is recorded.
    if (mode == MODE_SCORE_INFO) {
        std::vector<char*> v = argvOf(collectorArgs);
        collector.reset(new LocusCollector(ctx, int(collectorArgs.size()), v.data()));
        params = collector->params;
        collector->commandLine = commandLine;
        outputs = collector->outputs;
        return;
    }
    std::string refused;
    for (size_t i = 0; i < pass1.size(); ++i)
        if (pass1[i]) refused += std::string(" --") + kPass1Only[i];
    if (!refused.empty())
        throw InvalidArgument(formatError(ERR_FMT("%s: invalid pass1 only options:%s\n"), name.c_str(), refused.c_str()));

    // Without reads the only work is joining partial metrics. The first argument is the file to
    // write and the rest are the parts: out, p1, p2 merges p1 and p2 into out. The return comes
    // before counters is sized, so mergePartialFiles() starts from an empty table.
    if (ctx.mode == MODE_NON_TRAVERSAL) {
        if (!mergeMode) return;
        metricsPath = outputArgs[0];
        outputs.push_back(metricsPath);
        if (outputArgs.size() < 2) throw InvalidArgument("Dedup: no partial files for merge");
        ownInputs.insert(ownInputs.end(), outputArgs.begin() + 1, outputArgs.end());
        mergePartialFiles(std::vector<std::string>(outputArgs.begin() + 1, outputArgs.end()));
        return;
    }
    if (mergeMode) throw InvalidArgument("Dedup: --merge must not have input reference or bam files");
    checkRequiredInputs(name, ctx, false, true);
    // With the defaults this gives 600 ahead and 1200 behind; --readahead 1000 alone gives 1000
    // and 2000. exec() writes a range that lags by readahead, so the second half of readbehind is
    // the margin before that range.
    params.readahead = readahead >= 1 ? readahead : params.pair_start_dist_thr;
    params.readbehind = readbehind >= 1 ? readbehind : 2 * params.readahead;
    buildLibraryIndex(*ctx.reads->getHeader(), libraries);
    // Has to be set before the score-info files are opened below, as checkScoreInfo() compares
    // their digest with it.
    runDigest = readHeaderDigest(*ctx.reads->getHeader());
    if (mode != MODE_READ_NAME && scoreInfoPaths.empty()) throw InvalidArgument("Dedup: missing score_info file");
    // -1 lies outside the range of the option, so it cannot be confused with a distance the user
    // gave.
    if (metricsPath.empty()) opticalPixDist = -1;
    // Listing names while marking by listed names has no meaning: the names
    // mode writes no reads and the listed mode decides nothing.
    if (dupNamesOutput && !dupNameInputs.empty())
        throw InvalidArgument(name + ": --output_dup_read_name and --dup_read_name cannot be used together");
    for (const std::string& p : scoreInfoPaths) {
        scoreInfoReaders.emplace_back(new VCFCache(p.c_str()));
        checkScoreInfo(p, *scoreInfoReaders.back());
        ownInputs.push_back(p);
    }
    // One row per library, sized before the engines are made: an engine copies these sizes, and
    // merge() adds row by row.
    counters.assign(libraries.names.size(), std::vector<int64_t>(DC_COUNT, 0));
    histograms.assign(libraries.names.size(), freshHistogram());
    // Marking reads them from the score-info header: given here they would
    // do nothing.
    if (!umiOptions.empty())
        throw InvalidArgument(formatError(ERR_FMT("%s: --%s is an option of the score-info pass (LocusCollector, or "
                                                  "Dedup --fun score_info): marking takes the UMI settings from the "
                                                  "header of the score-info file\n"),
                                          name.c_str(), umiOptions.begin()->first.c_str()));
    VCFHeader header;
    // Settings and earlier command lines are taken from the first score-info file; the others
    // supply records.
    if (!scoreInfoReaders.empty()) scoreInfoReaders.front()->readHeader(header);

    if (dupNamesOutput) {
        dupNamesPath = outputArgs[0];
        outputs.push_back(dupNamesPath);
    } else {
        std::vector<char*> v = argvOf(writerArgs);
        writer.reset(new ReadWriterAlgo(ctx, int(writerArgs.size()), v.data()));
        writer->name = name;
        std::string joined;
        // Puts the command lines of earlier passes before this one, each followed by a semicolon,
        // so the output carries the whole chain. The first CommandLine field of a definition is
        // used and its quoting is undone.
        for (const char* n : {"Dedup", "LocusCollector"}) {
            size_t pos = 0;
            const std::string section = std::string("QuorvaneCommandLine.") + n;
            const VCFHeader::Definition* d = header.findDef(section.c_str(), n, pos);
            if (!d) continue;
            for (const std::string& f : d->fields) {
                if (f.compare(0, 12, "CommandLine=") != 0) continue;
                joined += unquote(f.substr(12)) + ";";
                break;
            }
        }
        writer->commandLine = joined + commandLine;
        for (const std::string& o : writer->outputs) outputs.push_back(o);
    }
    if (!metricsPath.empty()) outputs.push_back(metricsPath);
    // Marking by name takes no UMI or RNA settings from the score-info header, so the rest of the
    // setup is skipped.
    if (mode == MODE_READ_NAME && writer) return;

    size_t pos = 0;
    const bool consensus = hasConsensusModel(header);
    std::map<std::string, std::string> headerUmi;
    if (const char* text = header.getMeta("umi_options", pos)) {
        std::fprintf(stderr, "umi_options: %s\n", text);
        const std::string v = text;
        // Splits text such as umi_tag=XY,umi_min_reads=2 at the commas. An item without an equals
        // sign is ignored, and a key that appears twice keeps its last value.
        for (size_t start = 0; start < v.size();) {
            size_t comma = v.find(',', start);
            if (comma == std::string::npos) comma = v.size();
            const std::string item = v.substr(start, comma - start);
            const size_t eq = item.find('=');
            if (eq != std::string::npos) headerUmi[item.substr(0, eq)] = item.substr(eq + 1);
            start = comma + 1;
        }
    }
    // The RNA setup must stay ahead of the UMI setup: it assigns readahead and readbehind
    // outright, whereas setUpUmi() raises them to the family margin and reads params.rna. In the
    // other order the margin could be overwritten. pos goes back to 0 as the earlier lookup may
    // have moved it.
    pos = 0;
    if (const char* rna = header.getMeta("rna_options", pos))
        setUpRna(ctx, rna, "score-info file " + scoreInfoPaths.front());
    auto tag = headerUmi.find("umi_tag");
    // Written by another hand than LocusCollector's: the same rule as the option.
    if (tag != headerUmi.end() && !tag->second.empty() && !isSamTagName(tag->second))
        throw InvalidArgument(name + ": score-info file " + scoreInfoPaths.front() + " names the UMI tag " +
                              tag->second + ", which is no SAM tag: two characters, a letter then a letter or digit");
    // Consensus needs the UMI context even when no tag is named.
    if (consensus || (tag != headerUmi.end() && !tag->second.empty()))
        setUpUmi(ctx, header, headerUmi, consensus, outputArgs[0], "score-info file " + scoreInfoPaths.front());
}

// Builds the shared UMI context that the engines borrow from. source names the file the options
// came from, for use in messages.
void Dedup::setUpUmi(const AlgoContext& ctx, const VCFHeader& header, const std::map<std::string, std::string>& options,
                     bool consensus, const std::string& outputArg, const std::string& source) {
    if (dupNamesOutput || !dupNameInputs.empty())
        throw InvalidArgument(name + ": dup by read name and consensus mode are exclusive\n");
    if (consensus) {
        std::fputs("Dedup is in consensus mode (reference required)\n", stderr);
        if (!ctx.reference) throw InvalidArgument(formatError(ERR_FMT("%s: Missing reference"), name.c_str()));
    } else {
        std::fputs("Dedup is in non-consensus mode with umi_tag\n", stderr);
    }
    umi.reset(new UmiContext(ctx.reads->getHeader()));
    umi->algoName = name;
    umi->tempDir = ctx.tempDir;
    // Without a temporary directory the one of the output is used: out/x.bam gives out, and a bare
    // x.bam gives the current directory.
    if (umi->tempDir.empty()) {
        const size_t slash = outputArg.find_last_of("/\\");
        umi->tempDir = slash == std::string::npos ? "." : outputArg.substr(0, slash);
    }
    umi->setOptions(options, source);
    // The census is fed by the engines in exec() and asked for its warning in done(), so it exists
    // only when there is a tag to look for.
    if (!umi->param.umi_tag.empty()) tagCensus = std::make_unique<UmiTagCensus>(umi->param.umi_tag);
    umi->rmdup = uint32_t(rmdup);
    umi->rna = uint32_t(params.rna);
    umi->dedupSettings = &params;
    umi->debug = debug;
    umi->loadErrorModels(header);
    // Comes after the options and the error models are loaded, so neither can leave polishing on
    // without consensus. writeUmi() also looks at this value to decide whether it needs the
    // reference.
    if (!consensus) umi->polishSoftClips = 0;
    // Every shard that may write a record of a family fetches all of it.
    const int margin = DedupImpl::umiFamilyMargin(params.pair_start_dist_thr - params.pair_start_tol,
                                                        params.rna != 0);
    // The margins are only raised, and readbehind keeps at least twice readahead: with 600 and
    // 1200 and a margin of 1000 they become 1000 and 2000.
    params.readahead = std::max(params.readahead, margin);
    params.readbehind = std::max(params.readbehind, 2 * params.readahead);
}

// Refuses a file that does not fit this run, in three steps from cheap to costly: the meta line
// must be present and whole, its digest must match the reads' header, and the number of records
// must equal the number stated. The last step reads the whole file.
void Dedup::checkScoreInfo(const std::string& path, VCFCache& cache) const {
    VCFHeader header;
    cache.readHeader(header);
    size_t pos = 0;
    const char* meta = header.getMeta(kScoreInfoMeta, pos);
    const std::string file = name + ": score info file " + path;
    if (!meta)
        throw InvalidArgument(file + " is not a score info file of LocusCollector (no ##" + kScoreInfoMeta + " line)");
    unsigned digest = 0;
    unsigned long long records = 0;
    // used receives the number of characters read so far. It is not counted in sscanf's return
    // value, and it is looked at only after both numbers were read, so meta[used] is the first
    // character left over.
    int used = 0;
    // LocusCollector's own line, read to its end: anything else is damage.
    if (std::sscanf(meta, "input=%8x,records=%llu%n", &digest, &records, &used) != 2 || meta[used] != 0)
        throw InvalidArgument(file + " has a damaged ##" + kScoreInfoMeta + " line");
    if (digest != runDigest)
        throw InvalidArgument(file + " was made from another input: its contigs or read groups are not the reads'");
    // Counted as text: gzip content is read whatever the name says.
    std::unique_ptr<IOHandle> in(openTextInput(path.c_str()));
    if (!in) throw InvalidArgument(file + " cannot be opened: " + std::strerror(errno));
    std::vector<char> buf(1 << 16);
    unsigned long long seen = 0;
    // Kept across buffers, so a line split between two reads is counted once, by its first
    // character. Lines that start with # are header and do not count.
    bool lineStart = true;
    for (;;) {
        const ssize_t n = in->read(buf.data(), buf.size());
        if (n < 0) throw RuntimeError(file + " cannot be read: " + in->strerror());
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (lineStart && buf[size_t(i)] != '#') ++seen;
            lineStart = buf[size_t(i)] == '\n';
        }
    }
    if (seen != records)
        throw InvalidArgument(file + " holds " + std::to_string(seen) + " records where its header says " +
                              std::to_string(records) + ": it was cut or edited");
}

// Reads the key=value list the first pass left in the header and derives the fetch margins for RNA
// reads from it. Unknown keys are skipped without looking at their values.
void Dedup::setUpRna(const AlgoContext& ctx, const char* options, const std::string& source) {
    params.rna = 1;
    const std::string text = options;
    size_t start = 0;
    // The test allows start to equal the size, so an empty text or one that ends in a comma gives
    // a last empty item. It holds no equals sign and is ignored.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            const std::string key = item.substr(0, eq);
            // Only the keys read below must hold numbers.
            const auto v = [&] {
                int32_t n = 0;
                if (readWholeInt<int32_t>(item.c_str() + eq + 1, INT32_MIN, INT32_MAX, &n) != NumberText::Ok)
                    throw InvalidArgument(name + ": " + source + " holds rna option " + item +
                                          ", which is no whole number");
                return n;
            };
            if (key == "max_read_span")
                maxReadSpan = v();
            else if (key == "is_se")
                params.single_ended = v();
            else if (key == "coord_tol")
                params.coord_tol = v();
            else if (key == "coord_end5_only")
                params.coord_end5_only = v();
            else if (key == "step_size")
                stepSize = v();
        }
        start = comma + 1;
    }
    // A negative step is replaced by 200000. A step of 0 is kept, and exec() then handles its
    // ranges as they come instead of gathering them.
    if (stepSize < 0) stepSize = 200000;
    if (params.single_ended) {
        params.readbehind = 200;
        params.readahead = 100;
    }
    // Comes after the single-ended case so that its wider margins replace the 200 and 100 set
    // there. Mates beyond these margins are found through a second read cache, which the engines
    // clone for themselves.
    if (maxReadSpan > 0) {
        maxReadSpan = std::max(maxReadSpan, kLargeSpan);
        params.readbehind = 2 * kLargeSpan;
        params.readahead = kLargeSpan;
        if (ctx.reference) largeSpanReference.reset(new FAHandle(*ctx.reference));
        if (ctx.reads) {
            largeSpanCache = ctx.reads->clone(largeSpanReference.get());
            largeSpanCache->addRawFilter(std::unique_ptr<RawReadFilter>(new LargeSpanRawReadFilter(kLargeSpan)));
        }
    }
}

Dedup::~Dedup() {}

bool Dedup::ignoreNoCoor() { return collector ? collector->ignoreNoCoor() : false; }

// Opens whatever the chosen mode needs before shards are processed. The collector and the writer
// are tested separately, since names-only runs have neither.
void Dedup::init() {
    Algo::init();
    if (collector) collector->init();
    if (writer) writer->init();
    if (!dupNamesPath.empty()) {
        const size_t n = dupNamesPath.size();
        // The ending decides the form of the name list: names.db becomes a database, other names a
        // text file. merge() follows the same choice by testing which of the two handles is set.
        if (n >= 3 && dupNamesPath.compare(n - 3, 3, ".db") == 0) {
            // Built under the staged name like any output: a failed run
            // leaves neither a part database nor a replaced earlier one.
            stagedNames_ = stageOutput(dupNamesPath);
            dupNamesDb.reset(new StringMdbSet(stagedNames_, "w", 10485760));
        } else {
            stagedNames_ = stageOutput(dupNamesPath);
            dupNamesText = openOutputHandle(stagedNames_.c_str());
            if (!dupNamesText)
                throw RuntimeError("Dedup: cannot open file " + dupNamesPath + ", " + std::strerror(errno));
        }
    }
    if (mode == MODE_READ_NAME) {
        // Several lists are passed as one argument joined by a bar, such as a.txt|b.txt. With
        // exclude=true the filter rejects listed reads, which is why a null from filterRead()
        // means listed.
        std::string joined;
        for (const std::string& p : dupNameInputs) joined += (joined.empty() ? "" : "|") + p;
        const std::string args = "read_name_file=" + joined + ",exclude=true";
        auto it = readFilterRegistry().find("ReadNameFilter");
        if (it == readFilterRegistry().end()) std::fprintf(stderr, "Unknown ReadFilter %s\n", "ReadNameFilter");
        std::unique_ptr<ReadFilter> f;
        if (it != readFilterRegistry().end()) f = it->second->create("ReadNameFilter", args.c_str());
        // An unregistered filter leaves f null and ends in the same error as a list that cannot be
        // opened.
        if (!f || !f->init(context->reads->getHeader(), context->reference, context->pool))
            throw InvalidArgument(name + ": Cannot open files " + joined);
        nameFilters.push_back(std::move(f));
    }
}

// Second pass over the finished output: far consensus records were written before their mates were
// known, and the patches collected by merge() are applied now. The writer must be done but still
// alive. An output written as a stream cannot be revisited, so its records stay as they are and a
// message gives their number.
void Dedup::rewriteFarPairs() {
    if (outputWrittenInPlace(writer->outputPath)) {
        std::fprintf(stderr, "%s: %zu far consensus records keep the mate fields of input reads: %s is a stream\n",
                     name.c_str(), farPairs.patchCount(), writer->outputPath.c_str());
        return;
    }
    static ProfileCounter* rewriteCounter = getProfileCounter("rewrite_far_pairs");
    ProfileTimer t(rewriteCounter);
    // The patches are closed to additions before the first lookup.
    farPairs.seal();
    // The first callback runs on the records as they are copied. The second raises an error when a
    // patch found no record, since the output would then lack an update.
    writer->rewriteOutput([this](bam1_t* b) { farPairs.apply(b); },
                          [this] {
                              if (const size_t lost = farPairs.unapplied())
                                  throw RuntimeError(formatError(
                                      ERR_FMT("%s: %zu far consensus records to update are missing from %s\n"),
                                      name.c_str(), lost, writer->outputPath.c_str()));
                          });
}

Algo::Engine* Dedup::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Adds one shard's result to the totals and passes its part to whoever writes it. Ownership is
// taken on the first line, so the result is freed on the early return and on an exception too.
void Dedup::merge(const Shard& shard, Algo::Result* result) {
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Dedup::Result*>(result);
    if (!r) return;
    // The double bound lets a result without counters pass: a collector shard returns them empty,
    // and nothing is added.
    for (size_t i = 0; i < counters.size() && i < r->counters.size(); ++i)
        for (size_t j = 0; j < DC_COUNT; ++j) counters[i][j] += r->counters[i][j];
    for (size_t i = 0; i < histograms.size() && i < r->histograms.size(); ++i) histograms[i] += r->histograms[i];
    for (BamRecordPtr& b : r->farHalves) farPairs.add(std::move(b));
    r->farHalves.clear();
    // At most one of the three branches applies, as the constructor creates either a writer or a
    // collector, or neither when only names are listed.
    if (writer) {
        if (r->writerResult) writer->merge(shard, r->writerResult.release());
    } else if (collector) {
        if (r->collectorResult) collector->merge(shard, r->collectorResult.release());
    } else if (!r->namesPath.empty()) {
        if (dupNamesText) {
            // The shard's part, copied as bytes.
            const std::unique_ptr<FILE, int (*)(FILE*)> in(fopenInput(r->namesPath.c_str()), std::fclose);
            if (!in)
                throw RuntimeError(formatError(ERR_FMT("Failed to open file %s: %s\n"), r->namesPath.c_str(),
                                               std::strerror(errno)));
            std::vector<char> buf(16384);
            for (;;) {
                // fread() returns 0 both at the end of the file and on an error, so ferror() has
                // to tell them apart; otherwise a read error would pass as a short part.
                const size_t got = std::fread(buf.data(), 1, buf.size(), in.get());
                if (got == 0 && std::ferror(in.get()))
                    throw RuntimeError(formatError(ERR_FMT("Failed to open file %s: %s\n"), r->namesPath.c_str(),
                                                   std::strerror(errno)));
                if (got == 0) break;
                const ssize_t n = ssize_t(got);
                if (dupNamesText->write(buf.data(), size_t(n)) != n)
                    throw RuntimeError(formatError(ERR_FMT("Failed to write to file %s, %s\n"),
                                                   dupNamesPath.c_str(), std::strerror(errno)));
            }
        } else if (dupNamesDb) {
            if (!dupNamesDb->load(r->namesPath.c_str()))
                throw RuntimeError(formatError(ERR_FMT("Failed to write to file %s, %s\n"), dupNamesPath.c_str(),
                                               std::strerror(errno)));
        }
        // Reached after the part has been taken over; a failure above throws first and leaves the
        // file in place.
        removeScratchFile(r->namesPath);
    }
}

// Takes the engine back and saves what it still holds. The collector's engine returns to the
// collector that defines its release, and the UMI statistics are added under a lock because they
// go into one shared context.
void Dedup::releaseEngine(Algo::Engine* engine) {
    std::unique_ptr<Engine> e(static_cast<Engine*>(engine));
    if (collector && e->collectorEngine) collector->releaseEngine(e->collectorEngine.release());
    if (umi && e->umi_) {
        std::lock_guard<std::mutex> held(statsMutex);
        umi->pairedStat.merge(e->umi_->pairedStat);
        umi->unpairedStat.merge(e->umi_->unpairedStat);
    }
}

// Ends the run in a fixed order: the collector or writer first, then the rewrite of far pairs,
// which needs the finished output and the writer, and then the reports.
void Dedup::done() {
    if (collector) {
        collector->done();
        collector.reset();
    }
    if (writer) {
        writer->done();
        if (farPairs.patchCount()) rewriteFarPairs();
        writer.reset();
    }
    // These two modes gather no counters of their own to report, so the summary and the metrics
    // are left out.
    if (mode == MODE_READ_NAME || mode == MODE_SCORE_INFO) return;
    if (tagCensus) std::fputs(tagCensus->warning(name, "the umi_tag of the score-info file").c_str(), stderr);
    // Merging partial files leaves histograms empty, as the constructor returned before sizing it.
    // The summary then gets a null pointer instead.
    const bool withHistograms = !histograms.empty();
    printDedupSummary(stderr, counters, libraries.names, withHistograms ? &histograms : nullptr,
                      opticalHistogram != 0);
    const ConsensusStat* umiReport = nullptr;
    if (umi) {
        // A pair's groups are counted once per mate; unpaired reads' once.
        umi->pairedStat.halveGroupCounts();
        umi->pairedStat.merge(umi->unpairedStat);
        umi->unpairedStat = ConsensusStat();
        umiReport = &umi->pairedStat;
    }
    if (!metricsPath.empty())
        writeDedupMetrics(counters, libraries.names, metricsPath, context->mode, commandLine, runDigest, umiReport);
    // Only now may the context go, since umiReport points into it and the metrics have just been
    // written from there.
    umi.reset();
    scoreInfoReaders.clear();
    if (dupNamesText) {
        // Errors of buffered writes may show up only at the flush or the close, so both results
        // are checked before the list counts as written.
        if (dupNamesText->flush() != 0 || dupNamesText->close() != 0)
            throw RuntimeError("Dedup: Failed to write to file " + dupNamesPath + ", " + std::strerror(errno));
        dupNamesText.reset();
    }
    dupNamesDb.reset();
}

// Far beyond any real run; bounds the table a damaged library index grows.
constexpr long long kMaxLibraries = 1 << 20;

// Sums the counters of the parts of a sharded run. A part must hold a #RUN line and its end line,
// and must agree with the first part in run and library list, because the rows name libraries by
// index only. A refusal throws, so partly added sums are not reported.
void Dedup::mergePartialFiles(const std::vector<std::string>& paths) {
    checkDistinctParts(name, paths);
    std::string firstRun, firstPath;
    for (const std::string& path : paths) {
        const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
        if (!in) throw InvalidArgument("Dedup: cannot open file " + path + ", " + std::strerror(errno));
        // "cannot read": a line that is no counter; "cannot merge": a file
        // that is no whole part of this run.
        auto unreadable = [&](const std::string& why) {
            throw InvalidArgument("Dedup: cannot read file " + path + ": " + why);
        };
        auto refuse = [&](const std::string& why) {
            throw InvalidArgument("Dedup: cannot merge file " + path + ": " + why);
        };
        std::vector<std::string> fileNames;
        std::string run;
        bool ended = false;
        int afterEnd = 0;  // 1: the blank line before a UMI report seen
        bool umiReport = false;
        long lineNo = 0;
        // The line with its '\n', as the part's writer ended it.
        std::string held;
        for (std::string_view text; in->next(&text);) {
            held.assign(text);
            if (in->lineEnded()) held += '\n';
            // line points into held, which is refilled for each line, so the pointer has to be
            // taken again every time.
            char* line = &held[0];
            const size_t len = held.size();
            ++lineNo;
            if (umiReport) break;  // the UMI report of the part, not merged
            // A part cut anywhere lacks its end line, or ends inside a line.
            if (ended) {
                // After the end line a part may hold one blank line followed by the UMI report
                // heading. Other text there is refused, and the report itself is not read.
                if (afterEnd == 0 && !std::strcmp(line, "\n")) {
                    afterEnd = 1;
                    continue;
                }
                if (afterEnd == 1 && !std::strncmp(line, kUmiReportStart, std::strlen(kUmiReportStart)) &&
                    line[std::strlen(kUmiReportStart)] == '\n') {
                    umiReport = true;
                    continue;
                }
                refuse("data after its end line, at line " + std::to_string(lineNo));
            }
            if (len == 0 || line[len - 1] != '\n') refuse("cut short inside line " + std::to_string(lineNo));
            // Cuts off the line end in place, so that the comparisons below see the bare text.
            line[len - 1] = 0;
            if (!std::strcmp(line, kDedupPartEnd)) {
                ended = true;
                continue;
            }
            if (!std::strncmp(line, "#LIBRARY ", 9)) {
                // The position in this list is the library index that the count rows use, so the
                // order counts when parts are compared.
                fileNames.push_back(line + 9);
                continue;
            }
            if (!std::strncmp(line, "#RUN ", 5)) {
                run = line + 5;
                continue;
            }
            // Has to stay below the tests for #LIBRARY and #RUN, which begin with the same
            // character.
            if (line[0] == '#') continue;
            // A library index, a counter name and a count, each read whole
            // between single blanks.
            const std::vector<std::string> words = splitByChar(line, ' ');
            // counter stays empty when the line does not have three words or the name has 256
            // characters or more, so the test below reports both cases as unreadable.
            int64_t lib = -1, value = 0;
            char counter[256] = {0};
            if (words.size() == 3 && words[1].size() < sizeof counter && !words[1].empty())
                std::memcpy(counter, words[1].c_str(), words[1].size() + 1);
            if (words.size() != 3 || !counter[0] ||
                readWholeInt64(words[0].c_str(), 0, kMaxLibraries - 1, &lib) != NumberText::Ok ||
                readWholeInt64(words[2].c_str(), 0, INT64_MAX, &value) != NumberText::Ok)
                unreadable("line " + std::to_string(lineNo) + " is not a library index, counter name and count");
            // Grows the table to the highest index seen: index 3 in an empty table makes four rows
            // of zeros. kMaxLibraries bounds this.
            if (size_t(lib) >= counters.size()) counters.resize(size_t(lib) + 1, std::vector<int64_t>(DC_COUNT, 0));
            int idx = -1;
            for (int i = 0; i < DC_COUNT; ++i)
                if (!std::strcmp(counter, kDedupCounterNames[i])) idx = i;
            if (idx < 0) refuse("unknown counter " + std::string(counter) + " at line " + std::to_string(lineNo));
            // Every row is added, a counter met again in one part too: the
            // format sums rows, it never replaces one.
            counters[size_t(lib)][size_t(idx)] += value;
        }
        // These tests have to wait for the end of the file, since the end line comes after the
        // counts.
        if (run.empty()) refuse("not a partial file of a sharded Dedup run (no #RUN line)");
        if (!ended) refuse(std::string("cut short (no ") + kDedupPartEnd + " line)");
        // The first part becomes the reference for the others and supplies the library names for
        // the report.
        if (firstPath.empty()) {
            firstRun = run;
            firstPath = path;
            libraries.names = fileNames;
        } else if (run != firstRun || fileNames != libraries.names) {
            refuse("a part of another run than " + firstPath + " (other contigs, read groups or libraries)");
        }
    }
}

// ---------------------------------------------------------------- engine

Dedup::Engine::Engine(const AlgoContext& ctx, Dedup& algo) : Algo::Engine(ctx, algo), dd_(algo) {
    // One record buffer per engine, filled anew by writeRead() for each read and freed in the
    // destructor.
    record_ = bam1_init();
    if (algo.writer) {
        ReadWriterAlgo& w = *algo.writer;
        writerEngine.reset(new ReadWriterAlgo::Engine(
            ctx, w, createReadWriter(w.outputPath, ctx.reference, w.writerOptions, w.outputFormat)));
    }
    // With a collector the engine only passes calls on, so the members for marking stay empty.
    // init(), exec(), exec_no_coor() and done() test collectorEngine before they touch them.
    if (algo.collector) {
        collectorEngine.reset(new LocusCollector::Engine(ctx, *algo.collector));
        return;
    }
    // The readers and name filters are copied for this engine, since it moves them to its own
    // shard's contig and range.
    for (const auto& r : algo.scoreInfoReaders) readers_.emplace_back(new VCFCache(*r));
    counters.assign(algo.counters.size(), std::vector<int64_t>(DC_COUNT, 0));
    histograms.assign(algo.histograms.size(), Dedup::freshHistogram());
    for (const auto& f : algo.nameFilters) nameFilters_.push_back(f->clone(ctx.reference));
    if (algo.umi) umi_ = algo.umi->borrow();
}

// Covers engines that did not reach a normal end: done() sets namesTemp_ to null when it closes
// the file, and writeUmi() empties umiOut_ once its records are written.
Dedup::Engine::~Engine() {
    if (namesTemp_) std::fclose(namesTemp_);
    bam1_destroy(record_);
    for (auto& r : umiOut_) bam1_destroy(r.first);
}

// Prepares the engine for a shard, resetting what an earlier one left. The large-span cache is
// cloned once and kept, while its loaded flag is reset, so its reads are fetched anew for the
// shard.
void Dedup::Engine::init() {
    Algo::Engine::init();
    if (writerEngine) writerEngine->init();
    if (collectorEngine) {
        collectorEngine->init();
        windowBegin = collectorEngine->windowBegin;
        windowEnd = collectorEngine->windowEnd;
        return;
    }
    // -1 means that no steps are being gathered; exec() sets the begin at the first one.
    stepBegin_ = stepEnd_ = -1;
    if (dd_.largeSpanCache && !largeSpanCache_) {
        if (dd_.largeSpanReference) largeSpanReference_.reset(new FAHandle(*dd_.largeSpanReference));
        largeSpanCache_ = dd_.largeSpanCache->clone(largeSpanReference_.get());
    }
    largeSpanLoaded_ = false;
    const Shard& s = context.shard;
    const DedupParams& p = dd_.params;
    // Computed in 64 bits and cut to the valid range, so a margin cannot wrap around: a shard that
    // begins at 500 with 1200 bases behind starts its window at 0.
    windowBegin = Locus(std::max<int64_t>(0, int64_t(s.begin) - p.readbehind));
    windowEnd = Locus(std::min<int64_t>(int64_t(s.end) + p.readahead, int64_t(LOCUS_MAX)));
    // done() copies the counters instead of moving them, so without this reset a second shard
    // would report the first one's counts again.
    for (auto& c : counters) std::fill(c.begin(), c.end(), 0);
    for (Histogram& h : histograms) h.reset();
    for (auto& r : readers_) r->setContig(s.contig);
    shardWindowBegin_ = windowBegin;
    shardWindowEnd_ = windowEnd;
    namesTempPath_.clear();
    farHalves_.clear();
}

// Handles the step [b, c) of a shard, but writes a range that lags by readahead, because the reads
// that decide about its end are not yet there. With steps of 5000 in a shard 0 to 10000 and
// margins of 600 and 1200, the first call fetches [0, 5000) and writes [0, 4400); the second
// fetches [3800, 10600) and writes [4400, 10000). The written ranges join without gap or overlap.
void Dedup::Engine::exec(Locus b, Locus c) {
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* vcfCounter = getProfileCounter("vcfadvance");
    static ProfileCounter* calcCounter = getProfileCounter("calc");
    const Shard& s = context.shard;
    const DedupParams& p = dd_.params;
    // Gathers steps until stepSize bases are reached or the shard ends, then handles them as one.
    // With 200000 and calls of 50000 bases, three return at once and the fourth does the work from
    // the first one's begin.
    if (dd_.stepSize > 0 && !collectorEngine) {
        if (stepBegin_ < 0) stepBegin_ = b;
        stepEnd_ = c;
        if (c < s.end && int64_t(c) - stepBegin_ < dd_.stepSize) return;
        b = Locus(stepBegin_);
    }
    if (collectorEngine) {
        collectorEngine->exec(b, c);
        windowBegin = collectorEngine->windowBegin;
        return;
    }
    // Set after the early return above, so the window keeps its begin, and with it the margin of
    // the first gathered step, until the work is done.
    windowBegin = Locus(std::max<int64_t>(0, int64_t(c) - p.readbehind));
    const int64_t fb = std::max<int64_t>(0, int64_t(b) - p.readbehind);
    // Fetching past c is needed only at the end of the shard; elsewhere the next step brings those
    // reads.
    const int64_t fe = c == s.end ? std::min<int64_t>(int64_t(c) + p.readahead, int64_t(LOCUS_MAX)) : c;
    fetched_.clear();
    {
        ProfileTimer t(fetchCounter);
        context.reads->fetch(Locus(fb), Locus(fe), dd_.fetchMask, fetched_);
    }
    reads_.assign(fetched_.begin(), fetched_.end());
    fetched_.clear();
    if (dd_.tagCensus) dd_.tagCensus->scan(reads_);
    if (!readers_.empty() && !reads_.empty()) {
        ProfileTimer t(vcfCounter);
        int64_t g = fb;
        // A fetched read may start before fb and reach into the range. Its score record is looked
        // up by position, so the record range has to begin at the lowest start.
        for (const Read* r : reads_) g = std::min<int64_t>(g, r->pos);
        events_.clear();
        for (auto& r : readers_) {
            r->prefetch(Locus(g), Locus(fe));
            // records: the score-info file's records are rows of LocusCollector's own
            r->fetchRecords(Locus(g), Locus(fe), events_);
        }
        try {
            mateInfo_.load(events_, context.pool);
        } catch (const RuntimeError& e) {
            // The records come from every score-info file: name them all.
            std::string files;
            for (const auto& r : readers_) files += (files.empty() ? "" : ", ") + r->getPath();
            throw RuntimeError(std::string(e.what()) + " (" + files + ")");
        }
    }
    const Locus a = Locus(std::max<int64_t>(s.begin, int64_t(b) - p.readahead));
    const Locus w = c == s.end ? c : Locus(std::max<int64_t>(0, int64_t(c) - p.readahead));
    if (largeSpanCache_) {
        static ProfileCounter* spanCounter = getProfileCounter("fetchLargeSpan");
        ProfileTimer t(spanCounter);
        if (!largeSpanLoaded_) fetchLargeSpan();
        // Adds mates that lie too far away for the margins, then sorts the reads again. Mates at
        // or after the earlier of the fetch begin and the write bound count as present.
        findPairEnds(Locus(fb), Locus(fe), std::min(Locus(fb), lowerBound(a)), reads_);
    }
    {
        ProfileTimer t(calcCounter);
        // Near the shard's begin c minus readahead can fall before a. The max() then makes the
        // range empty instead of reversed: with a shard begin of 1000, c of 1200 and readahead
        // 600, it is [1000, 1000).
        writeRange(a, std::max(a, w));
    }
    reads_.clear();
    if (dd_.stepSize > 0) stepBegin_ = stepEnd_ = -1;
}

// Loads the large-span reads around the shard's window once and sorts them by name for
// findLargeSpanMate(). The range is widened by the part of maxReadSpan that goes beyond
// kSpanCovered; when nothing goes beyond it, the list stays empty.
void Dedup::Engine::fetchLargeSpan() {
    largeSpanLoaded_ = true;
    largeSpanReads_.clear();
    largeSpanCache_->setContig(context.shard.contig);
    if (dd_.maxReadSpan <= Dedup::kSpanCovered) return;
    const int64_t g = int64_t(dd_.maxReadSpan) - Dedup::kSpanCovered;
    const Locus from = Locus(std::max<int64_t>(0, int64_t(shardWindowBegin_) - g));
    const Locus to = Locus(std::min<int64_t>(int64_t(shardWindowEnd_) + g, int64_t(LOCUS_MAX)));
    spanWork_.clear();
    largeSpanCache_->advance(from, to);
    largeSpanCache_->fetch(from, to, 0x900, spanWork_);
    // The list keeps pointers to the names inside the reads, so it is usable only while the cache
    // holds them. done() gives up both together.
    for (Read* r : spanWork_) largeSpanReads_.emplace_back(r->qname ? r->qname : "", r);
    spanWork_.clear();
    // The order must be the strcmp() order that the binary search uses. Reads of the same name
    // keep their fetch order, so the mate chosen among them does not vary.
    std::stable_sort(largeSpanReads_.begin(), largeSpanReads_.end(),
                     [](const std::pair<const char*, Read*>& x, const std::pair<const char*, Read*>& y) {
                         return std::strcmp(x.first, y.first) < 0;
                     });
}

// Finds the first read of the same name that is the other end of the pair. The bits 0x40 and 0x80
// mark first and second end, so the two flags must differ there, and secondary or supplementary
// records (0x900) are passed over. Returns null when there is none.
Read* Dedup::Engine::findLargeSpanMate(const Read* r) const {
    const char* name = r->qname ? r->qname : "";
    auto it = std::lower_bound(largeSpanReads_.begin(), largeSpanReads_.end(), name,
                               [](const std::pair<const char*, Read*>& x, const char* n) {
                                   return std::strcmp(x.first, n) < 0;
                               });
    for (; it != largeSpanReads_.end() && !std::strcmp(it->first, name); ++it) {
        const Read* m = it->second;
        if (!(m->flag & 0x900) && ((m->flag ^ r->flag) & 0xC0)) return it->second;
    }
    return nullptr;
}

// Looks for mates outside the fetched range for paired primary reads whose mate is on the same
// contig, and adds them to reads so that the marking sees both ends.
void Dedup::Engine::findPairEnds(Locus a, Locus b, Locus keepOut, std::vector<Read*>& reads) {
    const int64_t s = int64_t(dd_.maxReadSpan) - Dedup::kSpanCovered;
    if (s > 0 && !largeSpanReads_.empty()) {
        static ProfileCounter* pairCounter = getProfileCounter("find_pairEnds");
        ProfileTimer t(pairCounter);
        const int64_t lo = std::max<int64_t>(0, int64_t(a) - s);
        const int64_t hi = int64_t(b) + s;
        // The pairing works on a copy, so reads itself keeps its full content.
        spanWork_.assign(reads.begin(), reads.end());
        spanPairs_.clear();
        collectMatePairs(spanWork_, spanPairs_, 0x900);
        spanAdded_.clear();
        for (Read* r : spanWork_) {
            if (!(r->flag & 0x1) || (r->flag & 0x900) || r->mtid != r->tid) continue;
            const int64_t mpos = r->mpos;
            // Skips a mate that starts in [keepOut, b), where reads are fetched anyway, and one
            // beyond the largest span, which the large-span list does not cover.
            if ((mpos >= keepOut && mpos < b) || mpos < lo || mpos >= hi) continue;
            if (MateInfo* m = mateInfo_.getMateInfo(r)) {
                // mateEnd is worked out on first use and kept, 0 standing for not yet known. A
                // mate whose CIGAR covers no reference base is given a length of 1.
                if (m->mateEnd == 0) {
                    const int32_t len = recordedReferenceLength(m->cigar);
                    m->mateEnd = r->mpos + (len ? len : 1);
                }
                // The insert size is negative for the right-hand read of a pair, which is normally
                // the reverse one, so changing its sign there lets one comparison serve both ends.
                // Short inserts, and mates that reach into [a, b), need no lookup.
                const int64_t isize = (r->flag & 0x10) ? -int64_t(r->isize) : int64_t(r->isize);
                if (isize < Dedup::kLargeSpan || (mpos < b && m->mateEnd > int64_t(a))) continue;
            }
            if (Read* mate = findLargeSpanMate(r)) spanAdded_.push_back(mate);
        }
        spanWork_.clear();
        spanPairs_.clear();
        if (!spanAdded_.empty()) reads.insert(reads.begin(), spanAdded_.begin(), spanAdded_.end());
    }
    // Runs even when no mate was added. Added mates sit at the front until this sort puts them in
    // their place.
    sortReadsByRecord(context.pool, reads, keyed_);
}

Locus Dedup::Engine::lowerBound(Locus a) const { return shardLowerBound(context.shard, a); }

// Passes the range to the writer of the mode. lo is the lowest start a written read may have,
// while a and b bound the range itself.
void Dedup::Engine::writeRange(Locus a, Locus b) {
    const Locus lo = lowerBound(a);
    switch (dd_.mode) {
    case MODE_DEDUP:
        writeDedup(lo, a, b);
        break;
    case MODE_FIXMATE:
        writeFixMate(lo, a, b);
        break;
    case MODE_READ_NAME:
        writeByName(lo, a, b);
        break;
    default:
        break;
    }
}

int Dedup::Engine::libraryOf(const Read* r) const { return libraryOfRead(dd_.libraries.rgToLibrary, r); }

// Needs a writer engine, which the constructor creates as this exact type; that is why the static
// cast holds. A negative result is the failure sign.
void Dedup::Engine::writeBam(const bam1_t* record) {
    auto* w = static_cast<ReadWriterAlgo::Engine*>(writerEngine.get());
    if (w->writeRecord(record) < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), dd_.name.c_str(),
                                       w->writer->path.c_str(), w->writer->errorText()));
}

// Applies the fix found for r, if there is one, to the record about to be written and counts what
// changed per library. The shared read is not altered; the pointer loses its const just to serve
// as the map's key.
void Dedup::Engine::applyMateFix(const Read* r, bam1_t* record) {
    auto it = fixMap_.find(const_cast<Read*>(r));
    if (it == fixMap_.end()) return;
    std::vector<int64_t>& c = counters[size_t(libraryOf(r))];
    // A fix changes only the mate bits; the record's other bits (duplicate,
    // family) stay.
    const uint16_t old = record->core.flag;
    // 0x28 joins 0x8 (mate unmapped) and 0x20 (mate on the reverse strand). A record with flag
    // 0x63 and a fix of 0 becomes 0x43 and counts one strand error.
    const uint16_t now = uint16_t((old & ~0x28) | (uint32_t(it->second.flags) & 0x28));
    if (old != now) {
        record->core.flag = now;
        if ((old ^ now) & 0x8) ++c[DC_U_ERRORS];
        if ((old ^ now) & 0x20) ++c[DC_R_ERRORS];
    }
    if (dd_.fixisize && record->core.tlen != it->second.isize) {
        record->core.tlen = it->second.isize;
        ++c[DC_ISIZE_ERRORS];
    }
}

// Converts the read into the shared record and writes it. The mate fix and the duplicate bit 0x400
// touch separate bits, so neither disturbs the other.
void Dedup::Engine::writeRead(const Read* r, bool duplicate, bool fix) {
    r->toBam(record_);
    if (fix) applyMateFix(r, record_);
    if (duplicate) record_->core.flag |= 0x400;
    writeBam(record_);
}

// The UMI form of marking: markDup() delivers finished records in umiOut_ instead of a set of
// duplicates, and these get their mate fixes, are sorted and written. Halves whose mates are far
// away go to the result for the later rewrite.
void Dedup::Engine::writeUmi(Locus lo, Locus a, Locus b) {
    static ProfileCounter* writeCounter = getProfileCounter("write");
    dupSet_.clear();
    if ((umi_->polishSoftClips || umi_->consensusCaller) && !reads_.empty() && context.reference) {
        // One reference fetch covers the reads with their soft clips included, since polishing and
        // consensus work reach into the clipped ends. Without polishing or consensus it is not
        // needed.
        int64_t lo5 = INT64_MAX, hi3 = 0;
        for (const Read* r : reads_) {
            lo5 = std::min<int64_t>(lo5, r->unclippedStart());
            hi3 = std::max<int64_t>(hi3, r->unclippedEnd());
        }
        if (lo5 < hi3)
            umi_->fetchReference(ContigRef{context.shard.contig, context.reference}, uint32_t(lo5), uint32_t(hi3));
    }
    // Frees records that an exception in an earlier call may have left behind.
    for (auto& r : umiOut_) bam1_destroy(r.first);
    umiOut_.clear();
    umi_->farHalves.clear();
    umi_->readCopies.clear();
    const bool fix = dd_.fixmate != 0;
    if (fix) fixMap_.clear();
    // The mask loses 0x4, 0x100 and 0x800 here, so 0x20B04 becomes 0x20200: for UMI families,
    // unmapped, secondary and supplementary records are not named in it.
    DedupImpl::markDup(dd_.params, context, mateInfo_, lo, a, b, reads_, dd_.flagMask & ~0x904u, dupSet_,
                       dd_.libraries.rgToLibrary, counters, dd_.opticalPixDist, histograms, fix ? &fixMap_ : nullptr,
                       umi_.get(), &umiOut_);
    ProfileTimer t(writeCounter);
    // Copies of input reads take their mate fixes; a copy that lost its
    // pairing (a merged or unpaired family record) has no mate to fix.
    if (fix)
        for (const auto& copy : umi_->readCopies)
            if (copy.second && (copy.first->core.flag & 0x1)) applyMateFix(copy.second, copy.first);
    umi_->readCopies.clear();
    // Records of equal sort keys are ordered by their tags, so the order
    // never depends on how the consensus batches fell.
    auto less = [](const bam1_t* x, const bam1_t* y) {
        const int c = bam1_compare(x, y, 2, nullptr, nullptr, false, 0);
        return c ? c < 0 : bam1_compare(x, y, 5, nullptr, nullptr, false, 0) < 0;
    };
    std::vector<const bam1_t*>& order = umiOrder_;
    order.clear();
    for (const auto& r : umiOut_) order.push_back(r.first);
    // Pointers are sorted instead of the records; the records stay with umiOut_, which frees them
    // at the end.
    parallelSort(context.pool, order.begin(), order.end(), less);
    for (const bam1_t* rec : order) writeBam(rec);
    // The far halves go to the merge, which meets them with their mates.
    std::vector<const bam1_t*>& far = umi_->farHalves;
    std::sort(far.begin(), far.end(), less);
    for (const bam1_t* rec : far) {
        // A deep copy, so the record can live on in the shard's result whatever happens to the
        // original. bam1_clone() returns null when memory runs out.
        farHalves_.emplace_back(bam1_clone(rec));
        if (!farHalves_.back()) throw std::bad_alloc();
    }
    far.clear();
    for (auto& r : umiOut_) bam1_destroy(r.first);
    umiOut_.clear();
}

// Marks the reads of the range and then writes them, or lists their names. With a UMI context the
// work goes to writeUmi() instead.
void Dedup::Engine::writeDedup(Locus lo, Locus a, Locus b) {
    static ProfileCounter* writeCounter = getProfileCounter("write");
    if (umi_) {
        writeUmi(lo, a, b);
        return;
    }
    dupSet_.clear();
    const bool fix = dd_.fixmate != 0;
    if (fix) fixMap_.clear();
    DedupImpl::markDup(dd_.params, context, mateInfo_, lo, a, b, reads_, dd_.flagMask, dupSet_,
                       dd_.libraries.rgToLibrary, counters, dd_.opticalPixDist, histograms, fix ? &fixMap_ : nullptr);
    ProfileTimer t(writeCounter);
    const bool namesOnly = dd_.dupNamesOutput;
    names_.clear();
    for (Read* r : reads_) {
        // Chooses the reads that belong to this range; the others were fetched to inform the
        // decision. writeFixMate() and writeByName() use the same test, and a change here has to
        // be made there too.
        if (r->pos < lo || r->pos >= b || r->end <= a) continue;
        const bool dup = dupSet_.contains(r);
        if (!dup) {
            if (!namesOnly) writeRead(r, false, fix);
            continue;
        }
        // In names mode a duplicate is noted and other reads are passed over, as there is no
        // writer. The pointers lead into the reads and are used before exec() clears them.
        if (namesOnly) {
            names_.push_back(r->qname ? r->qname : "");
            continue;
        }
        if (dd_.rmdup) continue;
        writeRead(r, true, fix);
    }
    if (names_.empty()) return;
    // Each name once per range; sorted so that the list does not depend on
    // hashing.
    std::sort(names_.begin(), names_.end(), [](const char* x, const char* y) { return std::strcmp(x, y) < 0; });
    // Compares the text of the names, since two reads of one template hold their names at
    // different addresses. The sort above has put equal names side by side.
    names_.erase(std::unique(names_.begin(), names_.end(), [](const char* x, const char* y) { return !std::strcmp(x, y); }),
                 names_.end());
    // Opened at the first name and kept open for the shard's later ranges. A shard without
    // duplicates thus has no file, and merge() sees an empty path and skips it.
    if (!namesTemp_) {
        namesTempPath_ = tempfile(dd_.dupNamesPath, 0);
        namesTemp_ = fopenRunFile(namesTempPath_.c_str());
        if (!namesTemp_)
            throw RuntimeError(formatError(ERR_FMT("%s: Cannot open file %s: %s\n"), dd_.name.c_str(),
                                           namesTempPath_.c_str(), std::strerror(errno)));
    }
    for (const char* n : names_) std::fprintf(namesTemp_, "%s\n", n);
}

// Writes the reads of the range with corrected mate fields and marks no duplicates. The fixes are
// worked out for the whole range before the first read is written.
void Dedup::Engine::writeFixMate(Locus lo, Locus a, Locus b) {
    static ProfileCounter* writeCounter = getProfileCounter("write");
    fixMap_.clear();
    DedupImpl::fixMate(dd_.params, context, mateInfo_, lo, a, b, reads_, dd_.flagMask, fixMap_);
    ProfileTimer t(writeCounter);
    for (Read* r : reads_) {
        if (r->pos < lo || r->pos >= b || r->end <= a) continue;
        writeRead(r, false, true);
    }
}

// Returns null for a read that a filter rejects and r itself otherwise. A filter may answer with a
// new read, which is deleted here, because only acceptance matters and the original is what gets
// written.
Read* Dedup::Engine::filterRead(Read* r) {
    for (const auto& f : nameFilters_) {
        Read* out = f->apply(r);
        if (!out) return nullptr;
        if (out != r) delete out;
    }
    return r;
}

// Marks the listed reads, or leaves them out with rmdup, without looking at positions or mates;
// the last argument turns the mate fix off.
void Dedup::Engine::writeByName(Locus lo, Locus a, Locus b) {
    static ProfileCounter* writeCounter = getProfileCounter("write");
    ProfileTimer t(writeCounter);
    for (Read* r : reads_) {
        if (r->pos < lo || r->pos >= b || r->end <= a) continue;
        const bool listed = !filterRead(r);
        if (listed && dd_.rmdup) continue;
        writeRead(r, listed, false);
    }
}

// Handles the reads without coordinates, which no range covers. They cannot be compared by
// position, so outside the names mode they are only counted and, if there is a writer, written
// unmarked.
void Dedup::Engine::exec_no_coor() {
    if (collectorEngine) {
        collectorEngine->exec_no_coor();
        return;
    }
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* writeCounter = getProfileCounter("write");
    fetched_.clear();
    {
        ProfileTimer t(fetchCounter);
        context.reads->fetchAll(dd_.fetchMask, fetched_);
    }
    ProfileTimer t(writeCounter);
    for (Read* r : fetched_) {
        bool listed = false;
        if (dd_.mode == MODE_READ_NAME) {
            // A listed read is a duplicate here as anywhere: flagged, or
            // left out with rmdup.
            listed = !filterRead(r);
            if (listed && dd_.rmdup) continue;
        } else {
            std::vector<int64_t>& c = counters[size_t(libraryOf(r))];
            // A read that failed the quality checks is counted as that, even if it is unmapped
            // too, so each read counts once.
            ++c[(r->flag & 0x200) ? DC_QCFAIL : DC_UNMAPPED];
        }
        // The counting above also happens when only names are listed; the writing does not, as
        // that mode has no writer.
        if (!dd_.dupNamesOutput) writeRead(r, listed, false);
    }
    fetched_.clear();
}

// Packs the shard's outcome for Dedup::merge(). Which parts are filled depends on the engine: the
// collector's result alone, or counters and far halves with either the writer's result or the path
// of the names file.
Algo::Result* Dedup::Engine::done() {
    // Lets go of the large-span reads; the pointers in the list are dropped right after and are
    // not followed again.
    if (largeSpanCache_) largeSpanCache_->setContig(nullptr);
    largeSpanReads_.clear();
    std::unique_ptr<Dedup::Result> res(new Dedup::Result);
    if (collectorEngine) {
        res->collectorResult.reset(collectorEngine->done());
        return res.release();
    }
    res->counters = counters;
    res->histograms = histograms;
    res->farHalves = std::move(farHalves_);
    // The vector was moved from, and clearing it puts it in a known empty state for the next
    // shard.
    farHalves_.clear();
    if (writerEngine) {
        res->writerResult.reset(writerEngine->done());
        return res.release();
    }
    if (namesTemp_) {
        FILE* f = namesTemp_;
        // Set to null before closing, so that the destructor does not close the file a second time
        // if the error below is thrown.
        namesTemp_ = nullptr;
        // ferror() has to be asked first, as the stream is gone after fclose(). Failed writes of
        // earlier ranges show up here, since fprintf()'s result is not looked at.
        const bool bad = std::ferror(f) != 0;
        if (std::fclose(f) != 0 || bad)
            throw RuntimeError(formatError(ERR_FMT("%s: Cannot write file %s: %s\n"), dd_.name.c_str(),
                                           namesTempPath_.c_str(), std::strerror(errno)));
        res->namesPath = namesTempPath_;
    }
    return res.release();
}

// Adds the memory of the far halves, record plus reserved data, to the base size: these travel in
// the result itself, unlike the names, which lie in a file.
size_t Dedup::Result::size() const {
    size_t n = Algo::Result::size();
    for (const BamRecordPtr& b : farHalves) n += sizeof(bam1_t) + size_t(b->data_cap);
    return n;
}

TemplateAlgoBuilder<Dedup> dedupBuilder("Dedup", "Dedup");
