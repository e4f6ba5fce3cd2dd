/*
 * Parses the options of a treated-against-mock editing evaluation, opens its VCF and writes the
 * closing summary table. The constructor does the checking: options go into settings, sample names
 * become indices with treated as 0 and mock as 1, and the target list is loaded and tested before
 * any output opens. init() then writes the VCF header, createEngine() hands out engines that refer
 * back to this object, merge() takes in each shard's records and summaries, and done() finishes
 * the VCF before writing the summaries. In help mode the constructor, init() and done() all return
 * early, so nothing is opened.
 */
#include "algo/genoediting/GeneEditEvaluator.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "algo/genoediting/GERegionMetric.h"
#include "algo/genoediting/GeneEditEngine.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "base/OutputStaging.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/genome/FAHandle.h"

namespace {

// Nothing here refers to builder by name: it exists for what its constructor does at program start
// with the class and the two names.
TemplateAlgoBuilder<GeneEditEvaluator> builder("GeneEditEvaluator", "_GeneEditEvaluator");

// The getopt loop in the constructor matches these names by strcmp, so a new row also needs a
// branch there, or its value is accepted and dropped. The defaults here are text, while Settings
// has its own initializers for the same values; change the two together. Rows with 0 in the second
// field take no argument, and the row with the null name ends the table.
const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Least base quality of a counted base", OPT_NUMBER, "[0,255]", "6", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a counted read", OPT_NUMBER, "[0,255]", "10", OPT_TUNING},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"treated_sample", 1, 0, "Treated sample name (required)", OPT_TEXT},
    {"mock_sample", 1, 0, "Mock (control) sample name; none when not given", OPT_TEXT},
    {"min_af", 1, 0, "Allele fraction below which, in both samples, a site is marked\nlow", OPT_NUMBER, "[0,1]", "0",
     OPT_TUNING},
    {"min_af_diff_abs", 1, 0, "Least difference of the treated allele fraction from the mock's\nfor an edit",
     OPT_NUMBER, "[0,1]", "0.001", OPT_TUNING},
    {"min_af_diff_ratio", 1, 0, "Least change of the treated allele fraction over the mock's, as\na multiple of it, "
     "for an edit", OPT_NUMBER, "[0,] a multiple of the mock's allele fraction, no fraction itself: a higher one only keeps fewer", "1",
     OPT_TUNING},
    {"min_treat_depth", 1, 0, "Depth of the treated sample below which a site is marked low", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "10", OPT_TUNING},
    {"min_mock_depth", 1, 0, "Least depth of the mock sample for the two to be compared", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "10", OPT_TUNING},
    {"min_alt_cnt", 1, 0, "ALT reads, in the deeper sample, below which a site is marked\nlow", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "0", OPT_TUNING},
    {"max_fisher_pv", 1, 0, "Fisher test p-value of treated against mock above which a site\nis marked", OPT_NUMBER,
     "[0,1]", "0.05", OPT_TUNING},
    {"active_thresh", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,] a minimum to reach: a higher one only keeps fewer", "0", OPT_TUNING},
    {"target_list", 1, 0, "List of edit target regions", OPT_INPUT_FILE},
    {"debug", 1, 0, "Debug level: 0 quiet, 2 and up the activity, 10 and up every step", OPT_NUMBER,
     "[0,] a debug level: it changes only what is logged", "0"},
    {"region_ext", 1, 0, "Bases each window reaches past its shard on either side", OPT_NUMBER, "[0,100000]", "200",
     OPT_TUNING},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"omit_target_specfic_metrics", 0, 0, "Skip the tables of each target"},
    {nullptr, 0, 0, nullptr},
};

// Checks only that the whole text is an integer that fits an int. Narrower limits are left to the
// caller, as region_ext does: -5 parses here and is refused there.
int intOption(const std::string& algo, const char* opt, const char* arg) {
    int v = 0;
    if (readWholeInt<int>(arg, INT_MIN, INT_MAX, &v) != NumberText::Ok) throwInvalidValue(algo, opt, arg ? arg : "");
    return v;
}

double doubleOption(const std::string& algo, const char* opt, const char* arg) {
    double v = 0;
    if (readFiniteDouble(arg, &v) != NumberText::Ok) throwInvalidValue(algo, opt, arg ? arg : "");
    return v;
}

// A fraction or a p-value: outside [0, 1] every site passes or none does.
double probabilityOption(const std::string& algo, const char* opt, const char* arg) {
    // doubleOption has already refused NaN, which would compare false on both sides below and slip
    // through. The bounds themselves, 0 and 1, are accepted.
    const double v = doubleOption(algo, opt, arg);
    if (v < 0 || v > 1) throwOutOfRange(algo, opt, arg, "0", "1");
    return v;
}

// Per-target files are named from the target name inside the output
// directory: a name that is a path would write elsewhere.
bool safeTargetName(const std::string& n) {
    // The test for ".." looks anywhere in the name, so "a..b" is refused as well as "../x".
    return n.find('/') == std::string::npos && n.find("..") == std::string::npos;
}

// 3 of 200 gives 3 * 0.5 = 1.5. With a total of 0 the divisor becomes 1, so a count of 0 yields 0
// and not a division by zero.
double percent(uint32_t count, uint32_t total) { return count * (100.0 / (total == 0 ? 1 : total)); }

}  // namespace

GeneEditEvaluator::GeneEditEvaluator(const AlgoContext& ctx, int argc, char** argv)
    : VariantCallAlgo(ctx, argc, argv) {
    addCommandLine(argc, argv);
    OptionParser parser;
    parser.add(kOptions);
    // Help returns before any option is parsed, so the required sample and output prefix are not
    // asked for, and the members set further down keep their initial values.
    if (ctx.mode == MODE_HELP) {
        modeMask |= 1u << 31;
        fprintf(stderr,
                "Usage for %s:\n  driver -r reference.fasta -i input.bam [driver_options] \\\n"
                "         --algo %s --treated_sample T [--mock_sample M] --target_list targets.bed \\\n"
                "         [algo_options] output_prefix\n\n",
                name.c_str(), name.c_str());
        parser.printHelp(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    std::string treated, mock, targetPath;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // getopt gives 0 for a recognized long option here; whatever else it gives, such as
            // '?' for an unknown one, ends the run.
            if (c != 0) throw InvalidArgument(name + ": invalid option");
            const char* opt = parser.row(size_t(longindex)).name;
            const char* arg = optarg;
            Settings& s = settings;
            if (!strcmp(opt, "min_base_qual")) {
                if (readWholeInt<int>(arg, 0, 255, &s.minBaseQual) != NumberText::Ok)
                    throw InvalidArgument(formatError(ERR_FMT("%s: invalid min_base_qual %s\n"), name.c_str(), arg));
            } else if (!strcmp(opt, "min_map_qual")) {
                if (readWholeInt<int>(arg, 0, 255, &s.minMapQual) != NumberText::Ok)
                    throw InvalidArgument(formatError(ERR_FMT("%s: invalid min_map_qual %s\n"), name.c_str(), arg));
            } else if (!strcmp(opt, "read_flag_mask")) {
                s.readFlagMask = parseReadFlagMask(int(s.readFlagMask), arg, int(s.fixedFlagBits));
            } else if (!strcmp(opt, "treated_sample")) {
                treated = arg;
            } else if (!strcmp(opt, "mock_sample")) {
                mock = arg;
            } else if (!strcmp(opt, "min_af")) {
                s.minAf = probabilityOption(name, opt, arg);
            } else if (!strcmp(opt, "min_af_diff_abs")) {
                s.minAfDiffAbs = doubleOption(name, opt, arg);
            } else if (!strcmp(opt, "min_af_diff_ratio")) {
                s.minAfDiffRatio = doubleOption(name, opt, arg);
            } else if (!strcmp(opt, "min_treat_depth")) {
                s.minTreatDepth = intOption(name, opt, arg);
            } else if (!strcmp(opt, "min_mock_depth")) {
                s.minMockDepth = intOption(name, opt, arg);
            } else if (!strcmp(opt, "min_alt_cnt")) {
                s.minAltCnt = intOption(name, opt, arg);
            } else if (!strcmp(opt, "max_fisher_pv")) {
                s.maxFisherPv = probabilityOption(name, opt, arg);
            } else if (!strcmp(opt, "active_thresh")) {
                s.activeThresh = doubleOption(name, opt, arg);
            } else if (!strcmp(opt, "target_list")) {
                targetPath = arg;
            } else if (!strcmp(opt, "debug")) {
                const double d = doubleOption(name, opt, arg);
                // Converting a double outside the int range is undefined behaviour, so the range
                // is tested before the cast. A fraction is cut off: 2.7 becomes level 2.
                if (d < INT_MIN || d > INT_MAX) throwInvalidValue(name, opt, arg);
                s.debug = int(d);
            } else if (!strcmp(opt, "region_ext")) {
                s.regionExt = intOption(name, opt, arg);
                if (s.regionExt < 0) throwInvalidValue(name, opt, arg);
            } else if (!strcmp(opt, "trim_soft_clip")) {
                // Adds one bit to the default flags and keeps the others: 6 becomes 7.
                s.clipFlags |= 1;
            } else if (!strcmp(opt, "omit_target_specfic_metrics")) {
                s.omitTargetMetrics = true;
            }
        }
        // Once getopt is finished, optind points at the first argument that is no option. Exactly
        // one must be left, the output prefix.
        if (optind >= argc) throwMissingOutput(name);
        if (argc - optind > 1) throwExtraArgument(name);
        prefix = argv[optind];
        refuseStandardOutput(name, prefix);
        parser.reset();
    } catch (...) {
        // Every refusal thrown in the loop passes through here, so the parser is reset on failure
        // just as on success. The bare throw keeps the exception's type.
        parser.reset();
        throw;
    }
    outputPath = prefixFileOf(name, prefix, ".vcf.gz", nullptr);
    summaryPath_ = prefixFileOf(name, prefix, "_summary.txt", nullptr);
    outputs.push_back(outputPath);
    outputs.push_back(summaryPath_);

    if (treated.empty()) throw InvalidArgument(name + ": missing treated_sample");
    // With equal names the mock's pass through the loop below would find the same input entry and
    // overwrite its 0 with 1, leaving no entry for the treated sample.
    if (!mock.empty() && mock == treated) throw InvalidArgument(name + ": conflict treated_sample and mock_sample");
    // Indexed like inputSamples_; -1 marks an entry that is neither sample. With inputs {A, M, T},
    // treated T and mock M, this ends as {-1, 1, 0}, sampleNames as {T, M} and
    // sampleReadGroupIndex as {2, 1}.
    readGroupSample.assign(inputSamples_.size(), -1);
    sampleNames.clear();
    sampleReadGroupIndex.clear();
    // Treated goes first so that it gets index 0, the order TargetSummary::counts uses. A mock
    // that was not given is skipped, leaving one name, which is how mockPresent() tells.
    for (const std::string* s : {&treated, &mock}) {
        if (s->empty()) continue;
        size_t i = 0;
        while (i < inputSamples_.size() && inputSamples_[i] != *s) ++i;
        if (i == inputSamples_.size()) {
            // The header is fetched just to list the samples the input does hold in the message;
            // without reads that list is built from no read groups.
            const ReadFileHeader* rh = ctx.reads ? ctx.reads->getHeader() : nullptr;
            throw InvalidArgument(name + ": sample name \"" + *s + "\" is not in input; " +
                                  heldSamplesText(rh ? rh->readGroups : std::vector<ReadGroup>()));
        }
        readGroupSample[i] = int(sampleNames.size());
        sampleNames.push_back(*s);
        sampleReadGroupIndex.push_back(int(i));
    }
    checkRequiredInputs(name, ctx, true, true);
    if (!targetPath.empty()) {
        ownInputs.push_back(targetPath);
        loadTargets(targetPath);
        // A target on a contig the reference lacks would be dropped silently.
        for (const auto& contig : targetMap)
            if (ctx.reference->contigLength(contig.first.c_str()) < 0)
                throw InvalidArgument(name + ": target list " + targetPath + " names contig " + contig.first +
                                      ", which the reference lacks");
        // Table paths are built from target names, so this has to follow loadTargets, which has
        // refused empty, repeated and path-like names.
        if (!settings.omitTargetMetrics)
            for (const auto& contig : targetMap)
                for (const IntervalList::Target& t : contig.second)
                    for (std::string& path : GERegionMetric::targetTablePaths(prefix, t.name))
                        outputs.push_back(std::move(path));
    }
    // Starts from empty lists, so that keys set earlier do not stay beside the ones added here.
    infoKeys.clear();
    formatKeys.clear();
    for (const char* k : {"GT", "AD", "DP", "ReadHash"}) addFormatAnnotation(k);
    addInfoAnnotation("PV");
}

GeneEditEvaluator::~GeneEditEvaluator() {}

// Fills targetList, targetMap and longestTarget, or throws. The name checks cover all contigs
// together, because the per-target files share one prefix and differ by target name.
void GeneEditEvaluator::loadTargets(const std::string& path) {
    // Read against the reference: a target past its contig's end, of no base
    // or on a contig the reference lacks is refused with its line.
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    if (context->reference) context->reference->getContigs(contigs, index);
    if (!targetList.load(path.c_str(), context->reference ? &contigs : nullptr))
        throw RuntimeError(name + ": failed to read target list file " + path + ": " + targetList.firstError);
    if (!targetList.getTargetMap(targetMap)) throw RuntimeError(name + ": invalid target list file " + path);
    std::map<std::string, int> count;
    for (const auto& contig : targetMap)
        for (const IntervalList::Target& t : contig.second) {
            if (t.name.empty()) throw RuntimeError(name + ": empty target name at " + t.toString());
            ++count[t.name];
            // A target from 300 to 420 raises this to 120. Engines use it as extra reading
            // distance, so it must be final before they run.
            if (t.end > t.start) longestTarget = std::max(longestTarget, t.end - t.start);
        }
    // Runs after all names are counted; the map is sorted, so the first bad name in byte order is
    // the one reported.
    for (const auto& n : count) {
        if (n.second > 1) throw RuntimeError(name + ": multi targets with same name " + n.first);
        if (!safeTargetName(n.first))
            throw RuntimeError(name + ": target name " + n.first + " may not hold '/' or '..'");
    }
}

void GeneEditEvaluator::init() {
    // Only whole-run traversal: Algo::init refuses the other modes.
    Algo::init();
    if (context->mode == MODE_HELP) return;
    // Sample columns follow sampleNames: treated, then mock if there is one.
    for (const std::string& s : sampleNames) header.addSample(s.c_str());
    ensureLog10Tables(2 * int(sampleNames.size()) + 1);
    initAnnotators();
    GenomeIndex::Param param;
    param.preset = "vcf";
    writer = openOutput(name, outputPath, {}, header, param);
    auto groups = header.getContigs();
    // Guards begin() on an empty container. The index takes the contigs of the first group alone.
    if (!groups.empty()) writer->index()->setContigs(groups.begin()->second);
    // Asynchronous writing is turned on only for a pool of at least two workers.
    if (context->pool && context->pool->workerCount() > 1) writer->setAsync(context->pool);
    // Comes last because the samples must be in the header before it is written, and the header
    // must precede the first record.
    writer->writeHeader(header);
}

// The engine keeps references to this object and its settings, so the evaluator must outlive it.
Algo::Engine* GeneEditEvaluator::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void GeneEditEvaluator::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    // Takes ownership at once, so the result is freed even if the base merge throws. The cast
    // relies on the result coming from this class's own engine.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    // release() takes the VCF part out of r, which then no longer frees it.
    VariantCallAlgo::merge(shard, r->vcf.release());
    // Summaries are appended in the order merge() is called, and the table's lines keep that
    // order.
    for (TargetSummary& s : r->summaries) summaries.push_back(std::move(s));
}

void GeneEditEvaluator::done() {
    if (context->mode == MODE_HELP) return;
    VariantCallAlgo::done();
    int err = 0;
    const std::string staged = stageOutput(summaryPath_, &err);
    FILE* f = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!f) {
        // stageOutput may have set err already; errno is consulted only when it did not, which
        // covers a failed open.
        if (!err) err = errno;
        throw RuntimeError(name + ": Failed to open output file out_result_summary.txt, " + strerror(err));
    }
    writeGeneEditSummary(f, summaries);
    // The error flag has to be read while the stream is still open. In the test below fclose
    // stands first so that the file is closed even when bad is set; it also catches errors that
    // surface in the last flush.
    const bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad) throw RuntimeError(name + ": failed to write " + summaryPath_);
}

// Writes 29 columns: the name, the two totals, then for each sample 7 counts and 6 percentages.
// The header text is fixed, so changing the counter enum or kPercent means changing it too. Its
// doubled percent signs are needed because it is a format string.
void writeGeneEditSummary(FILE* out, const std::deque<TargetSummary>& summaries) {
    fprintf(out,
            "region\ttotal_reads_treatment\ttotal_reads_control\ttreatment_Substitutions\ttreatment_Deletions\t"
            "treatment_Insertions\ttreatment_Indels\ttreatment_NON_REF\ttreatment_Modified_without_NON_REF\t"
            "treatment_Modified_with_NON_REF\ttreatment_Substitutions%%\ttreatment_Deletions%%\t"
            "treatment_Insertions%%\ttreatment_Indels%%\ttreatment_Modified_without_NON_REF%%\t"
            "treatment_Modified_with_NON_REF%%\tcontrol_Substitutions\tcontrol_Deletions\tcontrol_Insertions\t"
            "control_Indels\tcontrol_NON_REF\tcontrol_Modified_without_NON_REF\tcontrol_Modified_with_NON_REF\t"
            "control_Substitutions%%\tcontrol_Deletions%%\tcontrol_Insertions%%\tcontrol_Indels%%\t"
            "control_Modified_without_NON_REF%%\tcontrol_Modified_with_NON_REF%%\n");
    // GE_NON_REF is left out, so it has a count column but no percentage, as in the header.
    static const int kPercent[] = {GE_SUBSTITUTIONS, GE_DELETIONS, GE_INSERTIONS, GE_INDELS,
                                   GE_MODIFIED_WITHOUT_NON_REF, GE_MODIFIED_WITH_NON_REF};
    for (const TargetSummary& s : summaries) {
        fprintf(out, "%s\t%d\t%d", s.target.name.c_str(), int(s.counts[0][GE_TOTAL]), int(s.counts[1][GE_TOTAL]));
        // 0 is treated and 1 is mock. Counters start at zero, so a sample that was never counted
        // prints 0 and 0.00 and the line keeps its width.
        for (int k = 0; k < 2; ++k) {
            const uint32_t* c = s.counts[k];
            // Starts after GE_TOTAL, which was printed above, and relies on the enum having the
            // same order as the header's count columns.
            for (int i = GE_SUBSTITUTIONS; i < GE_COUNTERS; ++i) fprintf(out, "\t%d", int(c[i]));
            for (int i : kPercent) fprintf(out, "\t%0.2f", percent(c[i], c[GE_TOTAL]));
        }
        fputc('\n', out);
    }
}
