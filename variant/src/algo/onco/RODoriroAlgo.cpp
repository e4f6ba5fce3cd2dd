/*
 * Sets up a somatic filtering run from its command line and registers the algo under the name
 * ROdoriro. The constructor does nearly all of the work: it merges the algo's own options with the
 * parameters of the registered filters, opens the input VCF, reads the caller statistics and
 * builds the enabled filters. The order matters, because the filters receive a pointer to the
 * clustering model, which needs the callable value from the statistics. In help mode it prints the
 * options and stops before any of that. init(), merge() and createEngine() each end in
 * unavailable(), which throws.
 */
#include "algo/onco/RODoriroAlgo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "algo/algo/OptionParser.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/TextUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VCFCommandLine.h"

namespace {

TemplateAlgoBuilder<RODoriroAlgo> builder("ROdoriro", "ROdoriro");

// The row with the null name ends the table. Only vcf has a short form, so the parsing loop can
// recognise it by 'v' and finds the others by row index.
const OptionSpec kOptions[] = {
    {"enable_filter", 1, 0, nullptr},
    {"disable_filter", 1, 0, nullptr},
    {"vcf", 1, 'v', "Input vcf file", OPT_INPUT_FILE},
    {"input_stats", 1, 0, nullptr, OPT_INPUT_FILE},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name. \nIf not set, normal artifact filter is disabled for tumor-only mode"},
    {"threshold_strategy", 1, 0,
     "Method to determine filtering threshold. \nOptions: f_score, precision, constant (default: f_score)"},
    {"f_score_beta", 1, 0, "Relative weight of recall to precision. \nFor 'f_score' strategy only (default: 1)"},
    {"max_fp_rate", 1, 0, "Maximum expected false positive rate. \nFor 'precision' strategy only (default: 0.05)"},
    {"threshold", 1, 0, "Threshold for 'constant' strategy only (default: 0.1)"},
    {"output_stats", 1, 0, nullptr, OPT_OUTPUT_FILE},
    {"debug_prob", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The set enabled before options are read. Each name must be a registry key, because only names
// given on the command line are checked against the registry.
const char* const kDefaultFilters[] = {
    "base_qual", "fragment",  "map_qual",      "low_allele_frac", "position", "multiallelic",     "clustered_events",
    "contamination", "weak_evidence", "haplotype", "duplicate", "strict_strand", "slippage", "n_ratio",
    "normal_artifact", "germline", "orientation", "panel_of_normals", "strand_bias"};

// The standard conversions raise std::invalid_argument / out_of_range; the
// run reports them as the algo's bad value.
double toDouble(const std::string& algo, const char* what, const std::string& text) {
    try {
        return std::stod(text);
    } catch (const std::logic_error& e) {
        throw InvalidArgument(algo + ": invalid " + what + " value " + text + " (" + e.what() + ")");
    }
}

// Parses a fraction in [0, 1]. Result 22 is reported as an invalid value and 34 as out of range,
// with the bounds printed as [0.000000, 1.000000]; otherwise the parsed value is returned.
double rangedOption(const std::string& algo, const char* option, const char* value) {
    double v = 0;
    const int rc = parseDoubleInRange(value, 0.0, 1.0, &v);
    if (rc == 22) throw InvalidArgument(formatError(ERR_FMT("%s: Invalid %s value %s.\n"), algo.c_str(), option, value));
    if (rc == 34) {
        char range[96];
        snprintf(range, sizeof range, "out of range [%f, %f]", 0.0, 1.0);
        throw InvalidArgument(formatError(ERR_FMT("%s: %s value %s is %s.\n"), algo.c_str(), option, value, range));
    }
    return v;
}

}  // namespace

RODoriroAlgo::RODoriroAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // Built before parsing, so the recorded command line keeps the arguments in the order given
    // whatever the parser does to argv.
    std::string commandLine = context->commandLine + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    // A set, so enabling a filter twice has no effect, and filters are later created in
    // alphabetical order of their keys.
    std::set<std::string> enabled(std::begin(kDefaultFilters), std::end(kDefaultFilters));
    std::vector<std::string> allKeys;
    for (const auto& kv : roDoriroRegistry()) allKeys.push_back(kv.first);
    OptionParser parser;
    parser.add(kOptions);
    if (ctx.mode == MODE_HELP) {
        printHelp(parser, allKeys);
        return;
    }
    // Maps a parameter name to the index in allKeys of the filter that declares it; params uses
    // the same index. Parameter names must be unique across filters, since a later declaration
    // would take over the owner.
    std::map<std::string, size_t> owner;
    for (size_t i = 0; i < allKeys.size(); ++i)
        for (const RODoriroParameter* p = roDoriroRegistry()[allKeys[i]]->parameters; p->name; ++p) {
            parser.addOption(*p);
            owner[p->name] = i;
        }
    // One map per registered filter, enabled or not, so a parameter of a disabled filter is
    // accepted and then goes unused.
    std::vector<std::map<std::string, std::string>> params(allKeys.size());
    try {
        int longindex = 0, c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c == '?') throwUnknownOption(name);
            // The short form -v leaves longindex unset, so the name is fixed for 'v' rather than
            // looked up.
            const std::string opt = c == 'v' ? "vcf" : parser.row(size_t(longindex)).name;
            const char* arg = optarg ? optarg : "";
            if (opt == "enable_filter" || opt == "disable_filter") {
                // Lists apply in command-line order, so the last mention of a filter wins:
                // disabling "position,fragment" and then enabling "position" leaves only fragment
                // removed.
                for (const std::string& key : splitByChar(arg, ',')) {
                    if (!roDoriroRegistry().count(key)) throw InvalidArgument(name + ": unknown filter " + key);
                    if (opt == "enable_filter") enabled.insert(key);
                    else enabled.erase(key);
                }
            } else if (opt == "vcf") {
                vcf = arg;
            } else if (opt == "input_stats") {
                input_stats = arg;
            } else if (opt == "tumor_sample") {
                tumor_sample = arg;
            } else if (opt == "normal_sample") {
                normal_sample = arg;
            } else if (opt == "output_stats") {
                output_stats = arg;
            } else if (opt == "threshold_strategy") {
                std::string s = arg;
                // The cast matters because tolower is undefined for negative char values other
                // than EOF.
                for (char& ch : s) ch = char(tolower((unsigned char)ch));
                if (s == "f_score") threshold_strategy = F_SCORE;
                else if (s == "precision") threshold_strategy = PRECISION;
                else if (s == "constant") threshold_strategy = CONSTANT;
                else throw InvalidArgument(name + ": unknown threshold strategy (f_score, precision, or constant).");
            } else if (opt == "f_score_beta") {
                f_score_beta = toDouble(name, "f_score_beta", arg);
                if (f_score_beta < 0) throw InvalidArgument(name + ": fscore_beta has to be non-negative.");
            } else if (opt == "max_fp_rate") {
                max_fp_rate = rangedOption(name, "max_fp_rate", arg);
            } else if (opt == "threshold") {
                threshold = rangedOption(name, "threshold", arg);
            } else if (opt == "debug_prob") {
                debug_prob = strtol(arg, nullptr, 10) != 0;
            } else {
                // What remains belongs to a filter. emplace keeps the first value of a repeated
                // parameter, whereas the options above keep the last.
                params[owner.at(opt)].emplace(opt, arg);
            }
        }
    } catch (...) {
        // The parser is reset on the error path too, before the exception goes on to the caller.
        parser.reset();
        throw;
    }
    // optind is read just below, so the reset must leave it as parsing left it.
    parser.reset();

    if (optind >= argc) throwMissingOutput(name);
    output = argv[optind];
    // A second positional argument is the input VCF, accepted only without -v: "out.vcf in.vcf"
    // works, while "-v in.vcf out.vcf more.vcf" is an extra argument.
    if (optind + 1 < argc) {
        if (!vcf.empty() || optind + 2 < argc) throwExtraArgument(name);
        vcf = argv[optind + 1];
    }
    if (!ctx.reference) throw InvalidArgument(formatError(ERR_FMT("%s: Missing reference"), name.c_str()));
    if (tumor_sample.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
    if (vcf.empty()) throw InvalidArgument(name + ": Missing input VCF");

    GenomeIndex::Param param;
    param.preset = "vcf";
    inputCache = std::make_unique<VCFCache>(vcf.c_str(), param);
    inputCache->readHeader(header);
    ctx.reference->getContigs(contigs, contigIndex);
    if (!inputCache->checkHeaderContigs(header, contigs, contigIndex, true))
        throw InvalidArgument("contigs in input vcf " + vcf + " are not compatible with the reference");
    auto hasSample = [this](const std::string& s) {
        for (const std::string& h : header.samples)
            if (h == s) return true;
        return false;
    };
    if (!hasSample(tumor_sample))
        throw InvalidArgument("Tumor sample " + tumor_sample + " does not exist in the input vcf " + vcf);
    // An empty normal name means tumor-only mode and is not looked up.
    if (!normal_sample.empty() && !hasSample(normal_sample))
        throw InvalidArgument("Normal sample " + normal_sample + " does not exist in the input vcf " + vcf);

    addCommandLineDef(header, name, commandLine);

    // The default derives from the input name: in.vcf gives in.vcf.stats. It must be set before
    // readCallerStats() opens the file.
    if (input_stats.empty()) input_stats = vcf + ".stats";
    readCallerStats();
    auto it = callerStats.find("callable");
    if (it == callerStats.end())
        throw InvalidArgument(name + ": Callable statistic is not found in the caller statistics file " + input_stats);
    callable = toDouble(name, "callable", it->second);
    clustering = std::make_unique<SomaticClustering>(callable);

    // The context carries a raw pointer; ownership of the model stays with clustering, which
    // therefore has to be created first.
    const RODoriroContext filterContext{tumor_sample, normal_sample, clustering.get()};
    for (const std::string& key : enabled) {
        auto b = roDoriroRegistry().find(key);
        const size_t i = size_t(std::find(allKeys.begin(), allKeys.end(), key) - allKeys.begin());
        try {
            filters.push_back(b->second->create(params[i], filterContext, key));
        } catch (const std::logic_error& e) {
            // Conversion errors raised while a filter reads its parameters are rethrown with the
            // filter's key, so the user can tell which one was at fault.
            throw InvalidArgument(name + ": invalid parameter value of filter " + key + " (" + e.what() + ")");
        }
    }
    if (output_stats.empty()) output_stats = output + ".stats";
    ownInputs = {vcf, input_stats};
    outputs = {output, output_stats};
}

RODoriroAlgo::~RODoriroAlgo() {}

void RODoriroAlgo::printHelp(const OptionParser& parser, const std::vector<std::string>& keys) {
    printAlgoHelp(parser,
                  "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s -v input.vcf[.gz] [algo_options] output.vcf[.gz]\n\n");
    fprintf(stderr, "\nAvailable filters:\n");
    for (const std::string& key : keys) {
        const RODoriroBuilder* b = roDoriroRegistry()[key];
        fprintf(stderr, "  %-22s%s\n", key.c_str(), b->displayName);
        // A fresh parser per filter, so that each filter's parameters print under its own name.
        OptionParser rows;
        rows.add(b->parameters);
        rows.printHelp(stderr, nullptr);
    }
}

// Fills callerStats from tab-separated name and value lines after one heading line. For example,
// "callable\t5000\n" stores "5000" under "callable". Values stay text until they are used.
void RODoriroAlgo::readCallerStats() {
    FILE* f = fopen(input_stats.c_str(), "r");
    if (!f) throw InvalidArgument(name + ": cannot open file " + input_stats + ", " + strerror(errno));
    char line[300];
    bool heading = true;
    while (fgets(line, sizeof line, f)) {
        if (heading) {
            heading = false;
            continue;
        }
        char* tab = strchr(line, '\t');
        // Lines without a tab, such as blank ones, are skipped.
        if (!tab) continue;
        std::string value(tab + 1);
        // The last line may lack a newline, so it is removed only if present.
        if (!value.empty() && value.back() == '\n') value.pop_back();
        callerStats.emplace(std::string(line, size_t(tab - line)), value);
    }
    if (fclose(f) != 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), input_stats.c_str(), strerror(errno)));
}

void RODoriroAlgo::unavailable() const {
    throw RuntimeError(name + ": the learning and filtering passes are not available yet");
}

void RODoriroAlgo::init() {
    Algo::init();
    unavailable();
}

void RODoriroAlgo::merge(const Shard&, Result* result) {
    // merge() owns the result, and it has to be freed first because the next call throws.
    delete result;
    unavailable();
}

Algo::Engine* RODoriroAlgo::createEngine(const AlgoContext&) { unavailable(); }
