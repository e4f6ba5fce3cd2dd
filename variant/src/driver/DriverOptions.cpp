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

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/RunExit.h"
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

const char* const kNoCoorName = "NO_COOR";

int g_progressLevel = 1;

DriverOptions::DriverOptions() = default;
DriverOptions::~DriverOptions() = default;

const OptionSpec driverOptionTable[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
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

const char* const kShardNote =
    "Sharded run: process only these loci and write partial outputs\n"
    "that the algo's --merge joins later. CONTIG[:START-END] pieces\n"
    "(1-based, inclusive), several joined by commas";

namespace {

[[noreturn]] void fail(const char* text) {
    fputs(text, stderr);
    throw RunExit(1);
}

// Decimal integer as far as it converts: no number gives 0, values beyond the
// int range are clamped (never wrapped or thrown).
long convertLong(const char* text, long lo, long hi) {
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// Unsigned decimal number that must fill text up to end (or '/'): no sign.
bool readUnsigned(const char*& p, uint32_t* out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p - '0');
        if (v > UINT32_MAX) return false;
        ++p;
    }
    *out = uint32_t(v);
    return true;
}

bool isReadableFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode) && access(path, R_OK) == 0;
}

}  // namespace

bool parseMemoryCapacity(const char* text, int64_t* out) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(p, &end, 10);
    if (errno == ERANGE) return false;
    int shift = 0;
    switch (*end) {
        case '\0': break;
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: return false;
    }
    if (v > (LLONG_MAX >> shift)) return false;
    *out = int64_t(v) << shift;
    return true;
}

bool parseTraverseParam(const char* text, uint32_t* shardLength, uint32_t* stepLength) {
    // As "%u/%u" would read it: the step is read only after a shard length.
    const char* p = text;
    uint32_t v;
    if (*p == '-') return false;
    if (*p < '0' || *p > '9') return true;
    if (!readUnsigned(p, &v) || v == 0) return false;
    *shardLength = v;
    if (*p != '/') return true;
    ++p;
    if (*p == '-') return false;
    if (*p >= '0' && *p <= '9') {
        if (!readUnsigned(p, &v) || v == 0) return false;
        *stepLength = v;
    }
    return true;
}

std::unique_ptr<ReadFilter> parseReadFilterSpec(const char* spec) { return makeReadFilter(spec); }

void parseDriverOptions(int argc, char** argv, OptionParser& parser, DriverOptions& opts) {
    if (const char* tmp = settingValue(Setting::QuorvaneTmpdir)) opts.tempDir = tmp;
    opts.commandLine = argv[0];
    for (int i = 1; i < argc; ++i) {
        opts.commandLine += ' ';
        appendCommandWord(opts.commandLine, argv[i]);
    }

    std::string lastReplaceRg;
    int lastReplaceRgInputs = -1;
    int longindex = 0;
    int c;
    while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
        switch (c) {
            case 'r':
                opts.reference = optarg;
                continue;
            case 'i':
                opts.inputs.push_back(optarg);
                continue;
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
                continue;
            }
            case 't': {
                errno = 0;
                char* end = nullptr;
                long v = strtol(optarg, &end, 10);
                // Far above any machine's cores; more would fail to start after a long wait.
                constexpr long kMaxThreads = 4096;
                if (end == optarg || *end != '\0' || errno == ERANGE || v <= 0 || v > kMaxThreads) {
                    fprintf(stderr, "Invalid thread count %s\n", optarg);
                    throw RunExit(1);
                }
                opts.threadCount = int(v);
                continue;
            }
            case 'h':
                opts.help = true;
                opts.mode = MODE_HELP;
                continue;
            case 0:
                break;
            default:
                fputs("Unknown option\n", stderr);
                printUsage(argv[0], parser);
                throw RunExit(1);
        }

        const char* name = parser.row(size_t(longindex)).name;
        if (!strcmp(name, "version")) {
            printf("%s\n", kVersionText);
            throw RunExit(0);
        } else if (!strcmp(name, "interval")) {
            if (!opts.intervals) opts.intervals.reset(new IntervalList());
            bool ok = isReadableFile(optarg) ? opts.intervals->load(optarg)
                                             : opts.intervals->addIntervals(optarg);
            if (!ok) throw RunExit(1);
        } else if (!strcmp(name, "interval_padding")) {
            // Text that is no number would pad by 0 unnoticed; numbers out
            // of range are clamped like the other numeric options.
            char* end = nullptr;
            (void)strtol(optarg, &end, 10);
            if (end == optarg || *end != '\0')
                throw InvalidArgument(
                    formatError(ERR_FMT("Invalid interval_padding %s: expected a number of bases\n"), optarg));
            opts.intervalPadding = int(convertLong(optarg, INT_MIN, INT_MAX));
        } else if (!strcmp(name, "skip_no_coor")) {
            opts.skipNoCoor = 1;
        } else if (!strcmp(name, "passthru")) {
            opts.passthru = true;
            opts.mode = MODE_NON_TRAVERSAL;
        } else if (!strcmp(name, "scheduler_capacity")) {
            opts.schedulerCapacity = uint32_t(convertLong(optarg, 0, UINT32_MAX));
        } else if (!strcmp(name, "traverse_group_ref_len")) {
            opts.traverseGroupRefLen = int(convertLong(optarg, INT_MIN, INT_MAX));
        } else if (!strcmp(name, "traverse_group_ref_gap")) {
            opts.traverseGroupRefGap = int(convertLong(optarg, INT_MIN, INT_MAX));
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
                throw RunExit(1);
            }
        } else if (!strcmp(name, "shard")) {
            std::string text = optarg;
            if (!parseInterval(&text[0], opts.shardRanges)) throw RunExit(1);
        } else if (!strcmp(name, "traverse_param")) {
            // A zero length would cut or step forever.
            if (!parseTraverseParam(optarg, &opts.shardLength, &opts.stepLength)) {
                fprintf(stderr, "Invalid %s %s\n", name, optarg);
                throw RunExit(1);
            }
        } else if (!strcmp(name, "temp_dir")) {
            opts.tempDir = optarg;
        } else if (!strcmp(name, "progress")) {
            g_progressLevel = int(convertLong(optarg, INT_MIN, INT_MAX));
        } else if (!strcmp(name, "cram_read_options")) {
            parseKeyValueList(optarg, ",", "=", opts.cramReadOptions);
        } else if (!strcmp(name, "query_error_format")) {
            ErrorCatalog::instance().report(stderr);
            throw RunExit(0);
        } else if (!strcmp(name, "read_filter")) {
            std::unique_ptr<ReadFilter> f = parseReadFilterSpec(optarg);
            if (!f) {
                fprintf(stderr, lookupErrorFormat(ERR_FMT("Invalid read filter string \"%s\"\n")), optarg);
                throw RunExit(1);
            }
            opts.readFilters.push_back(std::move(f));
        } else if (!strcmp(name, "replace_rg")) {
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
    int rest = optind;
    parser.reset();

    if (rest < argc) {
        if (opts.mode == MODE_HELP) throw RunExit(runHelpTopic(argc - rest, argv + rest));
        fprintf(stderr, "driver: extra argument \"%s\"\n", argv[rest]);
        throw RunExit(1);
    }

    if (!opts.passthru && !opts.help) {
        if (opts.inputs.empty() && opts.reference.empty()) {
            if (!opts.shardRanges.empty()) fail("Non-sharded mode with --shard options\n");
            opts.mode = MODE_NON_TRAVERSAL;
        } else {
            opts.mode = opts.shardRanges.empty() ? MODE_TRAVERSAL : MODE_SHARDED;
        }
    }
    for (const auto& in : opts.inputs)
        if (in == "-") fail("driver: Don't support \"-\" as input file name\n");
    if (!opts.shardRanges.empty() && opts.mode != MODE_SHARDED)
        fail("Non-sharded mode with --shard options\n");

    if (lastReplaceRgInputs >= 0 && lastReplaceRgInputs >= int(opts.inputs.size()))
        fprintf(stderr, lookupErrorFormat(ERR_FMT("Warning: No input BAM is after option --replace_rg %s\n")),
                lastReplaceRg.c_str());

    if (opts.threadCount == -1) {
        if (opts.mode == MODE_NON_TRAVERSAL) {
            opts.threadCount = 1;
        } else {
            unsigned hw = std::thread::hardware_concurrency();
            opts.threadCount = hw ? int(hw) : 1;
        }
    }
    if (opts.traverseGroupRefLen < 1) opts.traverseGroupRefLen = 1;

    if (opts.intervals) {
        opts.intervals->pad(opts.intervalPadding);
        opts.intervals->sortAndMerge();
    }

    if (!opts.tempDir.empty()) opts.tempDir += "/job" + std::to_string(getpid());
}
