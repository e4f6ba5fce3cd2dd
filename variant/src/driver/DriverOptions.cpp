/*
 * Turns the driver's part of the command line into a filled DriverOptions and reads the intervals
 * and shard parts against the contigs. The option loop stores what each option says. What depends
 * on several options together, such as the run mode, the thread count and the scratch folder, is
 * settled after the loop. Intervals and shard parts are kept as text at first, because their
 * contigs are known only once the inputs are open: the run then calls the interval reader with the
 * contig list, while a run that traverses nothing has them read at the end of the option parse
 * without one. A refusal prints its message and throws, so nothing here returns a half-checked
 * result.
 */
#include "driver/DriverOptions.h"

#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

#include "base/proc/CrashHandler.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/proc/RunExit.h"
#include "driver/HelpTopics.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "algo/algo/OptionParser.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/bam/ReadGroupModifier.h"
#include "base/StringUtil.h"
#include "base/TextUtil.h"
#include "base/Settings.h"
#include "base/Version.h"

// Name of the pseudo-contig for unmapped reads, which the run appends after the real contigs. Its
// entry is given no length, so code that compares positions with contig lengths has to pass over
// it, as loadDriverIntervals does.
const char* const kNoCoorName = "NO_COOR";

// Shared by the whole process and set by --progress: 0 none, 1 percentages, 2 and more shard
// lines.
int g_progressLevel = 1;

// Defined here, where the headers of the classes the options own are included: destroying an
// object through a smart pointer needs its complete type.
DriverOptions::DriverOptions() = default;
DriverOptions::~DriverOptions() = default;

// Columns: long name, whether a value follows, short letter, help text, flags. A row with a letter
// is handled by that letter in parseDriverOptions. A row with 0 is told apart by its name, so a
// new one needs a branch in the chain of names there, or using it ends in "Unknown option".
const OptionSpec driverOptionTable[] = {
    {"reference", 1, 'r', "Reference file (FASTA)", OPT_INPUT_FILE},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)", OPT_INPUT_FILE},
    {"qual_cal", 1, 'q', "Base quality calibration table", OPT_INPUT_FILE},
    {"thread_count", 1, 't', "Number of threads (default: the CPUs the process\nmay use, as nproc counts them)"},
    {"interval", 1, 0, "Interval string or file (BED/Picard, or VCF: every\nrecord's span, reference blocks included)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_ref_gap", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"replace_rg", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The run gives this to the parser as the note of the "shard" row, whose help column is null.
// Users write 1-based inclusive positions, while the parsed ranges count from 0 with an exclusive
// end: 101-200 is held as start 100, end 200.
const char* const kShardNote =
    "Sharded run: process only these loci and write partial outputs\n"
    "that the algo's --merge joins later. CONTIG[:START-END] pieces\n"
    "(1-based, inclusive), several joined by commas";

namespace {

// The text must bring its own newline. Throwing instead of calling exit lets the destructors on
// the way run before driverMain settles the outputs.
[[noreturn]] void fail(const char* text) {
    fputs(text, stderr);
    throw RunExit(1);
}

// A driver option's whole value as one decimal integer in [lo, hi], read by
// the one number reader; unsigned values are digits only (no sign either).
bool readOptionNumber(const char* value, int64_t lo, int64_t hi, bool digitsOnly, int64_t* out) {
    // Looks at the first character only, which is enough to turn away a sign, a leading blank and
    // an empty text; the number reader judges the rest.
    if (digitsOnly && (*value < '0' || *value > '9')) return false;
    return readWholeInt64(value, lo, hi, out, kDecimalOnly) == NumberText::Ok;
}

// The numeric driver options that have no message of their own: refused
// naming the option, the value and what is expected.
int64_t numericOption(const char* name, const char* value, int64_t lo, int64_t hi, bool digitsOnly,
                      const char* expected) {
    refuseEmptyValue("driver", name, value, expected);
    int64_t v = 0;
    if (!readOptionNumber(value, lo, hi, digitsOnly, &v)) {
        fprintf(stderr, "Invalid %s %s: expected %s\n", name, value, expected);
        throw RunExit(1);
    }
    // Callers cast this to int or uint32_t without another check, so the lo and hi they pass must
    // fit the type they cast to.
    return v;
}

// Decides whether an --interval value is a file or a region. A readable file whose name looks like
// a region is therefore taken as the file. Anything but a directory counts, a pipe included.
bool isReadableFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode) && access(path, R_OK) == 0;
}

}  // namespace

// Reads digits with an optional unit letter in either case, a power of 1024: "4G" gives 4 << 30 =
// 4294967296. The result is written only on success, so a refused text leaves the caller's value
// as it was.
bool parseMemoryCapacity(const char* text, int64_t* out) {
    const char* end = text;
    while (*end >= '0' && *end <= '9') ++end;
    // No leading digit: an empty text, a sign or a lone "K".
    if (end == text) return false;
    const std::string number(text, end);
    int64_t v = 0;
    // The digits go through the number reader so that a run too long for 64 bits is refused
    // instead of wrapping.
    if (!readOptionNumber(number.c_str(), 0, INT64_MAX, true, &v)) return false;
    int shift = 0;
    switch (*end) {
        case '\0': break;
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: return false;
    }
    // Tested before the shift, which would otherwise overflow. With G the largest number that
    // passes is INT64_MAX >> 30 = 8589934591.
    if (v > (INT64_MAX >> shift)) return false;
    *out = v << shift;
    return true;
}

// "5000/1000" sets both lengths; "5000" sets the shard length and keeps the step the caller
// already has. Both are written only after both parts were read, so a refusal changes neither.
bool parseTraverseParam(const char* text, uint32_t* shardLength, uint32_t* stepLength) {
    const char* slash = strchr(text, '/');
    const std::string shardText = slash ? std::string(text, slash) : std::string(text);
    int64_t shard = 0, step = *stepLength;
    // The upper bound makes the casts to 32 bits below lossless.
    if (!readOptionNumber(shardText.c_str(), 1, UINT32_MAX, true, &shard)) return false;
    // A slash with nothing after it is refused too, since the empty text has no digit.
    if (slash && !readOptionNumber(slash + 1, 1, UINT32_MAX, true, &step)) return false;
    *shardLength = uint32_t(shard);
    *stepLength = uint32_t(step);
    return true;
}

// Called once in a run: with the contigs when there is something to traverse, with null otherwise,
// and then neither names nor ends are checked against contigs. Order matters: ranges are read,
// checked as written, padded, then merged. Without --interval, opts.intervals stays null, which
// the run takes as no restriction. Shard parts are neither padded nor merged here.
void loadDriverIntervals(DriverOptions& opts, const std::vector<Contig>* contigs) {
    IntervalNames names;
    if (contigs) names = IntervalNames(*contigs);
    // Points at the local above, or is null without contigs, so it must not be kept beyond this
    // call.
    const IntervalNames* against = contigs ? &names : nullptr;
    if (!opts.intervalArgs.empty()) {
        opts.intervals.reset(new IntervalList());
        // Repeated --interval options add up to one list.
        for (const std::string& x : opts.intervalArgs) {
            // A URL names no region: it is a remote interval file.
            const bool file = isReadableFile(x.c_str()) || x.find("://") != std::string::npos;
            const bool ok = file ? opts.intervals->load(x.c_str(), nullptr, against)
                                 : opts.intervals->addIntervals(x.c_str(), against);
            if (!ok) throw RunExit(1);
        }
    }
    opts.shardRanges.clear();
    // Each text is copied because parseInterval takes a writable buffer; opts.shardArgs stays as
    // given.
    for (std::string text : opts.shardArgs)
        if (!parseInterval(&text[0], opts.shardRanges, against)) throw RunExit(1);

    if (contigs) {
        // A range that begins at or past its contig's end selects nothing.
        std::map<std::string, uint32_t> lengths;
        // A contig missing from this map passes the checks below; the run itself refuses unknown
        // contigs after this call.
        for (const Contig& c : *contigs)
            if (c.name && strcmp(c.name, kNoCoorName) != 0) lengths.emplace(c.name, c.length);
        // where: " at line N of FILE" for a line of a list, else empty.
        auto refusePast = [&](const char* what, const char* contig, Locus start, Locus end,
                              const std::string& where) {
            auto it = lengths.find(contig);
            // Positions count from 0, so on a contig of length 1000 a start of 999 is its last
            // base and passes, while 1001-1100 has start 1000 and is refused. Empty ranges are let
            // through here.
            if (it == lengths.end() || start >= end || start < it->second) return;
            std::string text = std::string(contig) + ":" + std::to_string(start + 1) + "-";
            // LOCUS_MAX stands for an open end, which is shown as nothing after the dash.
            if (end != LOCUS_MAX) text += std::to_string(end);
            fprintf(stderr, "%s %s is past the end of contig %s (length %u)%s: it selects nothing\n", what,
                    text.c_str(), contig, it->second, where.c_str());
            throw RunExit(1);
        };
        // Done before the padding, so a range is judged, and named in the message, as the user
        // gave it.
        if (opts.intervals)
            for (const auto& v : opts.intervals->targets)
                for (const IntervalList::Target& t : v) {
                    const std::string origin = opts.intervals->originOf(t);
                    const std::string where = origin.empty() ? origin : " at " + origin;
                    refusePast("Interval", t.contig, t.start, t.end, where);
                    // Ending past it: cut at the contig's end, and said so here,
                    // where the line is still known.
                    auto it = lengths.find(t.contig);
                    // With length 1000, 901-1200 starts inside and ends past it: a warning, not a
                    // refusal. An open end asks for the rest of the contig and gets no warning.
                    if (it != lengths.end() && t.end != LOCUS_MAX && t.end > it->second)
                        fprintf(stderr,
                                "Warning: interval %s:%llu-%llu ends past the end of contig %s (length %u)%s; only "
                                "the part within the contig is traversed\n",
                                t.contig, (unsigned long long)t.start + 1, (unsigned long long)t.end, t.contig,
                                it->second, where.c_str());
                }
        // Shard parts are held to the start check only; one that merely ends past its contig is
        // not reported here.
        for (const auto& entry : opts.shardRanges)
            for (const Interval& iv : entry.second)
                refusePast("--shard part", iv.contig, iv.start, iv.end, std::string());
    }

    if (opts.intervals) {
        // Counts the intervals that hold at least one base, the end being exclusive.
        auto nonEmpty = [&opts] {
            size_t n = 0;
            for (const auto& v : opts.intervals->targets)
                for (const IntervalList::Target& t : v) n += t.start < t.end;
            return n;
        };
        const size_t before = nonEmpty();
        opts.intervals->pad(opts.intervalPadding);
        const size_t emptied = before - nonEmpty();
        // Merging changes how many intervals there are, so the emptied ones have to be counted
        // before it.
        opts.intervals->sortAndMerge();
        if (opts.intervals->size() == 0) {
            fprintf(stderr, "No interval left to traverse: --interval_padding %d narrows each interval to nothing\n",
                    opts.intervalPadding);
            throw RunExit(1);
        }
        // Some left out is still a run, but not over what was asked.
        if (emptied > 0)
            fprintf(stderr,
                    "Warning: --interval_padding %d narrows %zu of the %zu intervals to nothing; they are left out\n",
                    opts.intervalPadding, emptied, before);
    }
}

// A spec is a filter name and its parameters joined by commas, as in "QualCalFilter,table=FILE". A
// refusal can come as a null result or as an exception, so callers must handle both.
std::unique_ptr<ReadFilter> parseReadFilterSpec(const char* spec) { return makeReadFilter(spec); }

// Expects a parser that already holds driverOptionTable. The run passes an argc that stops at the
// first --algo, so the words of the algos are neither parsed nor recorded here.
void parseDriverOptions(int argc, char** argv, OptionParser& parser, DriverOptions& opts) {
    // Read before the options, so that --temp_dir overrides it.
    if (const char* tmp = settingValue(Setting::QuorvaneTmpdir)) opts.tempDir = tmp;
    opts.commandLine = argv[0];
    for (int i = 1; i < argc; ++i) {
        opts.commandLine += ' ';
        appendCommandWord(opts.commandLine, argv[i]);
    }

    // An empty value would read as the option left out ("-r ''" as no reference).
    parser.checkValuesAs("driver");
    // The interval reader refuses an empty one in words of its own.
    parser.refusesEmptyValueItself("interval");
    std::string lastReplaceRg;
    // Number of inputs given before the last --replace_rg; -1 while there was none.
    int lastReplaceRgInputs = -1;
    int longindex = 0;
    int c;
    // Yields the letter of a row that has one, 0 for a row without, and -1 at the end.
    while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
        switch (c) {
            case 'r':
                opts.reference = optarg;
                continue;
            // Order counts: --replace_rg is tied to the position of the inputs.
            case 'i':
                opts.inputs.push_back(optarg);
                continue;
            // A shorthand for a read filter: it joins the same list as --read_filter, in the order
            // of the command line.
            case 'q': {
                std::string spec = std::string("QualCalFilter,table=") + optarg;
                std::unique_ptr<ReadFilter> f;
                try {
                    f = parseReadFilterSpec(spec.c_str());
                } catch (const Exception& e) {
                    // A table that cannot be loaded: its reason, then the option's.
                    fprintf(stderr, "%s\n", e.what());
                }
                if (!f) {
                    fprintf(stderr, lookupErrorFormat(ERR_FMT("Invalid QualCal table \"%s\"\n")), optarg);
                    throw RunExit(1);
                }
                opts.readFilters.push_back(std::move(f));
                opts.qualCalGiven = true;
                continue;
            }
            case 't': {
                // Far above any machine's cores; more would fail to start after a long wait.
                constexpr int64_t kMaxThreads = 4096;
                int64_t v = 0;
                if (!readOptionNumber(optarg, 1, kMaxThreads, true, &v)) {
                    fprintf(stderr, "Invalid thread count %s\n", optarg);
                    fputs("thread_count: expected a decimal number of threads from 1 to 4096\n", stderr);
                    throw RunExit(1);
                }
                opts.threadCount = int(v);
                continue;
            }
            // Parsing goes on after this, so a bad option further on is still refused, and words
            // left over can name a help topic.
            case 'h':
                opts.help = true;
                opts.mode = MODE_HELP;
                continue;
            // The other cases continue with the next option or throw, so only rows without a
            // letter reach the chain of names below.
            case 0:
                break;
            default:
                fputs("Unknown option\n", stderr);
                printUsage(argv[0], parser);
                throw RunExit(1);
        }

        // The row index tells the option only when getopt returned 0, as it did here.
        const char* name = parser.row(size_t(longindex)).name;
        if (!strcmp(name, "version")) {
            // Goes to standard output, unlike the messages, and ends the run at once: later
            // options are not read.
            printf("%s\n", kVersionText);
            throw RunExit(0);
        } else if (!strcmp(name, "interval")) {
            opts.intervalArgs.push_back(optarg);
        } else if (!strcmp(name, "interval_padding")) {
            // Text that is no number would pad by 0 unnoticed.
            int64_t v = 0;
            // Signs are allowed: a negative padding narrows the intervals.
            if (!readOptionNumber(optarg, INT_MIN, INT_MAX, false, &v))
                throw InvalidArgument(formatError(
                    ERR_FMT("Invalid interval_padding %s: expected a number of bases, a decimal integer from %d to "
                            "%d\n"),
                    optarg, INT_MIN, INT_MAX));
            opts.intervalPadding = int(v);
        } else if (!strcmp(name, "skip_no_coor")) {
            opts.skipNoCoor = 1;
        } else if (!strcmp(name, "passthru")) {
            opts.passthru = true;
            opts.mode = MODE_NON_TRAVERSAL;
        } else if (!strcmp(name, "scheduler_capacity")) {
            opts.schedulerCapacity = uint32_t(numericOption(
                name, optarg, 0, UINT32_MAX, true, "a decimal number of shard results from 0 to 4294967295"));
        } else if (!strcmp(name, "traverse_group_ref_len")) {
            // A value below 1 is accepted here and raised to 1 after the loop.
            opts.traverseGroupRefLen = int(numericOption(name, optarg, INT_MIN, INT_MAX, false,
                                                         "a number of bases, a decimal integer (below 1 is 1)"));
        } else if (!strcmp(name, "traverse_group_ref_gap")) {
            opts.traverseGroupRefGap =
                int(numericOption(name, optarg, INT_MIN, INT_MAX, false, "a number of bases, a decimal integer"));
        } else if (!strcmp(name, "inter_traverse_group_steal_policy")) {
            if (!strcasecmp(optarg, "least"))
                opts.interPolicy = INTER_LEAST;
            else if (!strcasecmp(optarg, "most"))
                opts.interPolicy = INTER_MOST;
            else if (!strcasecmp(optarg, "random"))
                opts.interPolicy = INTER_RANDOM;
            else {
                fprintf(stderr,
                        "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n",
                        optarg);
                throw RunExit(1);
            }
        } else if (!strcmp(name, "intra_traverse_group_steal_policy")) {
            if (!strcasecmp(optarg, "first"))
                opts.intraPolicy = INTRA_FIRST;
            else if (!strcasecmp(optarg, "last"))
                opts.intraPolicy = INTRA_LAST;
            else if (!strcasecmp(optarg, "random"))
                opts.intraPolicy = INTRA_RANDOM;
            else {
                fprintf(stderr,
                        "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n",
                        optarg);
                throw RunExit(1);
            }
        } else if (!strcmp(name, "scheduler_memory_capacity")) {
            if (!parseMemoryCapacity(optarg, &opts.schedulerMemoryCapacity)) {
                fprintf(stderr, "Invalid %s %s\n", name, optarg);
                fprintf(stderr, "%s: expected a decimal number of bytes, optionally followed by K, M or G\n", name);
                throw RunExit(1);
            }
        } else if (!strcmp(name, "shard")) {
            // Nothing to shard would leave the part empty unnoticed.
            if (strspn(optarg, ",") == strlen(optarg))
                refuseEmptyValue("driver", name, "", "CONTIG[:START-END] pieces joined by commas");
            // Kept as text: loadDriverIntervals parses it once the contigs are known.
            opts.shardArgs.push_back(optarg);
        } else if (!strcmp(name, "traverse_param")) {
            static const char* const expected =
                "SHARD_LENGTH or SHARD_LENGTH/STEP_LENGTH, each a decimal number of bases from 1 (digits only)";
            refuseEmptyValue("driver", name, optarg, expected);
            // A zero length would cut or step forever.
            if (!parseTraverseParam(optarg, &opts.shardLength, &opts.stepLength)) {
                fprintf(stderr, "Invalid %s %s\n", name, optarg);
                fprintf(stderr, "%s: expected %s\n", name, expected);
                throw RunExit(1);
            }
        } else if (!strcmp(name, "temp_dir")) {
            opts.tempDir = optarg;
        } else if (!strcmp(name, "progress")) {
            g_progressLevel = int(numericOption(name, optarg, INT_MIN, INT_MAX, false,
                                                "a decimal integer: 0 none, 1 percentages, 2 and more shard lines"));
        } else if (!strcmp(name, "cram_read_options")) {
            // Pairs of key=value joined by commas. They are applied to each input when it is
            // opened, where a refusal ends the run.
            parseKeyValueList(optarg, ",", "=", opts.cramReadOptions);
        } else if (!strcmp(name, "query_error_format")) {
            // Prints the error catalogue and ends with success, so no input or algo is needed.
            ErrorCatalog::instance().report(stderr);
            throw RunExit(0);
        } else if (!strcmp(name, "read_filter")) {
            std::unique_ptr<ReadFilter> f;
            // Narrower than the catch for -q: another kind of exception goes up to driverMain,
            // which prints it and ends the run.
            try {
                f = parseReadFilterSpec(optarg);
            } catch (const InvalidArgument& e) {
                // A parameter outside the filter's table: said as the
                // filter's own refusals are, before the driver's line.
                fputs(e.what(), stderr);
            }
            if (!f) {
                fprintf(stderr, lookupErrorFormat(ERR_FMT("Invalid read filter string \"%s\"\n")), optarg);
                throw RunExit(1);
            }
            opts.readFilters.push_back(std::move(f));
            opts.readFilterGiven = true;
        } else if (!strcmp(name, "replace_rg")) {
            // Equals the index of the next -i: in "-i a.bam --replace_rg X -i b.bam" it is 1, the
            // index of b.bam.
            int inputsSoFar = int(opts.inputs.size());
            opts.readGroupModifiers.push_back(std::make_unique<ReadGroupModifier>(optarg, inputsSoFar));
            lastReplaceRg = optarg;
            lastReplaceRgInputs = inputsSoFar;
        } else {
            fputs("Unknown option\n", stderr);
            printUsage(argv[0], parser);
            throw RunExit(1);
        }
    }
    // Taken before the reset, so that it does not depend on what the reset leaves in optind.
    int rest = optind;
    parser.reset();

    if (rest < argc) {
        // After --help the remaining words are a help topic, whose status becomes that of the run.
        if (opts.mode == MODE_HELP) throw RunExit(runHelpTopic(argc - rest, argv + rest));
        fprintf(stderr, "driver: extra argument \"%s\"\n", argv[rest]);
        throw RunExit(1);
    }

    // With --passthru or --help the mode set in the loop stands. Otherwise an input or a reference
    // is needed for a contig list, and --shard then chooses between a whole and a sharded
    // traversal.
    if (!opts.passthru && !opts.help) {
        if (opts.inputs.empty() && opts.reference.empty()) {
            if (!opts.shardArgs.empty()) fail("Non-sharded mode with --shard options\n");
            opts.mode = MODE_NON_TRAVERSAL;
        } else {
            opts.mode = opts.shardArgs.empty() ? MODE_TRAVERSAL : MODE_SHARDED;
        }
    }
    for (const auto& in : opts.inputs)
        if (in == "-") fail("driver: Don't support \"-\" as input file name\n");
    // Catches --shard given beside --passthru, whose mode the choice above leaves alone.
    if (!opts.shardArgs.empty() && opts.mode != MODE_SHARDED)
        fail("Non-sharded mode with --shard options\n");

    // Padding pads the --interval list: alone it would change nothing.
    if (opts.intervalPadding != 0 && opts.intervalArgs.empty() && opts.mode != MODE_HELP)
        fprintf(stderr, "Warning: --interval_padding %d has no effect without --interval\n", opts.intervalPadding);
    // "-i a.bam --replace_rg X" has 1 input before the option and 1 in all, so nothing follows it
    // and the warning is given. Checking the last one is enough: an input after it is also after
    // the earlier ones.
    if (lastReplaceRgInputs >= 0 && lastReplaceRgInputs >= int(opts.inputs.size()))
        fprintf(stderr, lookupErrorFormat(ERR_FMT("Warning: No input BAM is after option --replace_rg %s\n")),
                lastReplaceRg.c_str());

    // -1 means -t was not given; the option itself accepts nothing below 1. Without a traversal no
    // walkers run, so one thread is the default.
    if (opts.threadCount == -1) {
        if (opts.mode == MODE_NON_TRAVERSAL) {
            opts.threadCount = 1;
        } else {
            opts.threadCount = int(usableProcessorCount());
        }
    }
    if (opts.traverseGroupRefLen < 1) opts.traverseGroupRefLen = 1;

    // With no contig list to read them against, the intervals are read now.
    if (opts.mode == MODE_NON_TRAVERSAL) loadDriverIntervals(opts, nullptr);

    // The process id gives runs that share a temporary directory a folder each: "/tmp" becomes
    // "/tmp/job4711" for process 4711. It comes last, when the directory is final; the run creates
    // the folder later. An empty name stays empty, and then no folder is made.
    if (!opts.tempDir.empty()) opts.tempDir += "/job" + std::to_string(getpid());
}
