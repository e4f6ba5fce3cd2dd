// The TNsnv algo: options, samples, outputs, the in-order merge of the
// engines' shard files and the joining of separate sharded runs.
#include "algo/onco/tnsnv/TNsnv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "algo/algo/OptionValueText.h"
#include "algo/algo/OptionParser.h"
#include "base/DataNumber.h"
#include "base/StringUtil.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/PartSites.h"
#include "base/SameFile.h"
#include "base/TextUtil.h"
#include "base/Profile.h"
#include "base/Settings.h"
#include "base/ThreadCoop.h"
#include "base/Version.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfPartOrder.h"

namespace {

// A namespace-scope object, so its constructor runs during static initialisation, before main and
// before any TNsnv exists.
TemplateAlgoBuilder<TNsnv> builder("TNsnv", "TNsnv");

// Shared by parseOptions and the help printout, and ended by a row with a null name. The second
// field is 1 where the option takes a value and 0 for a plain flag. parseOptions never reads the
// defaults given here as text: an option that is not given keeps the member initialiser of the
// class, so the two have to be changed together, as "6.3" here and 6.3f for minTumorLod.
const OptionSpec kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"normal_sample", 1, 0, "Normal sample name; tumor only when not given", OPT_TEXT},
    {"tumor_sample", 1, 0, "Tumor sample name (required)", OPT_TEXT},
    {"cosmic", 1, 0, "Cosmic file; each one given adds one", OPT_INPUT_FILE},
    {"pon", 1, 0, "Panel-of-normal file; each one given adds one", OPT_INPUT_FILE},
    {"call_stats_out", 1, 0, "Call stats output file", OPT_OUTPUT_FILE},
    {"stdcov_out", 1, 0, "Standard coverage output file", OPT_OUTPUT_FILE},
    {"q20cov_out", 1, 0, "Q20 coverage output file", OPT_OUTPUT_FILE},
    {"power_out", 1, 0, "Power output file", OPT_OUTPUT_FILE},
    {"tumor_depth_out", 1, 0, "Tumor read depth output file", OPT_OUTPUT_FILE},
    {"normal_depth_out", 1, 0, "Normal read depth output file", OPT_OUTPUT_FILE},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", 1, 0, "The tumor sample name in --detect_pon mode", OPT_TEXT},
    {"out_only_pass", 0, 0, "Write only calls without failure reasons"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection",
     OPT_NUMBER, "[0,) a LOD threshold: a higher one only passes fewer calls", "4.0", OPT_TUNING},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "6.3", OPT_TUNING},
    {"contamination_frac", 1, 0, "Estimated contamination fraction", OPT_NUMBER, "[0,1]", "0.02", OPT_TUNING},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of mutated cells", OPT_NUMBER, "[0,1]", "0", OPT_TUNING},
    {"min_normal_lod", 1, 0, "Minimum normal LOD", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "2.2", OPT_TUNING},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "2.0", OPT_TUNING},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power", OPT_NUMBER, "[0,1]", "0.9", OPT_TUNING},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at dbSNP locus", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "5.5", OPT_TUNING},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction", OPT_NUMBER, "[0,1]", "0", OPT_TUNING},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele frac", OPT_NUMBER, "[0,1]", "0.005", OPT_TUNING},
    {"min_base_qual", 1, 0, "Minimum base quality to consider", OPT_NUMBER,
     "[0,256] a base quality, 256 admitting no base", "5", OPT_TUNING},
    {"max_indel", 1, 0, "Maximum number of reads with nearby indel", OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", "3", OPT_TUNING},
    {"max_read_clip_frac", 1, 0, "Maximum fraction of soft-clipped reads", OPT_NUMBER, "[0,1]", "0.3", OPT_TUNING},
    {"max_mapq0_frac", 1, 0, "Maximum fraction of reads of mapping quality 0", OPT_NUMBER, "[0,1]", "0.5", OPT_TUNING},
    {"min_pir_median", 1, 0, "Minimum median of in-read-offset", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "10", OPT_TUNING},
    {"min_pir_mad", 1, 0, "Minimum MAD of in-read-offset", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "3", OPT_TUNING},
    {"max_alt_mapq", 1, 0, "Minimum tumor max mapqual of alt allele reads",
     OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alt allele reads",
     OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", "2", OPT_TUNING},
    {"max_normal_alt_qsum", 1, 0, "Maximum normal alt allele qual score sum",
     OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", "20", OPT_TUNING},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alt allele fraction",
     OPT_NUMBER, "[0,1]", "0.03", OPT_TUNING},
    {"power_allele_frac", 1, 0, "Allele frac used in power calc", OPT_NUMBER, "(0,1]", "0.3", OPT_TUNING},
    {"out_all_locus", 0, 0, "Keep every locus and allele through all stages"},
    {"out_all_allele", 0, 0, "Write a call-stats line for every surviving allele instead of\nVCF calls"},
    {"verbose_wiggle_file", 0, 0, "Write a fixedStep line before every wiggle value"},
    {"more_info_in_vcf", 0, 0, "FILTER reasons, extra FORMAT and INFO fields and QUAL in the VCF"},
    {"merge", 0, 0, "Merge the partial files given after the output into it"},
    {"merge_vcf", 0, 0, "Merge mode joins VCF files (the default)"},
    {"merge_txt", 0, 0, "Merge mode joins call-stats tables"},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// Handed to parseReadFlagMask next to the mask in force. The default mask 0x360704 holds all of
// these bits and 0x500 besides.
constexpr int kFixedFlagMask = 0x360204;

// False without a pool and also for a pool of one worker; init turns on asynchronous VCF writing
// only when this is true.
bool threaded(const AlgoContext& ctx) { return ctx.pool && ctx.pool->workerCount() > 1; }

// One number and nothing after it.
double realValue(const std::string& algo, const char* opt, const char* text) {
    // Every failure leaves through the throw below, so callers may use the result unchecked. A
    // null text is reported as an empty one.
    double v = 0;
    // NaN and infinities are refused like any text that is no number.
    if (readFiniteDouble(text, &v) != NumberText::Ok) throwInvalidValue(algo, opt, text ? text : "");
    return v;
}

// Reads a whole number within 32 bits, so the callers' casts to int32_t cannot change it:
// 3000000000 is out of range, as it exceeds 2147483647. Narrower limits, such as those of
// min_base_qual and max_alt_mapq, are checked by the caller.
long intValue(const std::string& algo, const char* opt, const char* text) {
    int64_t v = 0;
    // The two failing cases have no break and count on their helpers throwing.
    switch (readWholeInt64(text, INT32_MIN, INT32_MAX, &v)) {
        case NumberText::NotANumber: throwInvalidValue(algo, opt, text ? text : "");
        case NumberText::OutOfRange: throwOutOfRange(algo, opt, text);
        case NumberText::Ok: break;
    }
    return long(v);
}

// The 51 columns of the call-stats table in file order. callStatsHead prints them as the second
// head line, and mergeCallStats takes their number as the required field count and reads fields 0,
// 1, 5 and 6 by index (contig, position, tumor and normal name). Moving or adding a column
// therefore means changing those indexes and the row writer too, and tables with the former head
// are then refused by the merge.
const char* const kStatsColumns[] = {
    "contig", "position", "context", "ref_allele", "alt_allele", "tumor_name", "normal_name", "score",
    "dbsnp_site", "covered", "power", "tumor_power", "normal_power", "normal_power_nsp", "normal_power_wsp",
    "total_reads", "map_Q0_reads", "init_t_lod", "t_lod_fstar", "t_lod_fstar_forward", "t_lod_fstar_reverse",
    "tumor_f", "contaminant_fraction", "contaminant_lod", "t_q20_count", "t_ref_count", "t_alt_count",
    "t_ref_sum", "t_alt_sum", "t_ref_max_mapq", "t_alt_max_mapq", "t_ins_count", "t_del_count",
    "normal_best_gt", "init_n_lod", "normal_f", "n_q20_count", "n_ref_count", "n_alt_count", "n_ref_sum",
    "n_alt_sum", "power_to_detect_positive_strand_artifact", "power_to_detect_negative_strand_artifact",
    "strand_bias_counts", "tumor_alt_fpir_median", "tumor_alt_fpir_mad", "tumor_alt_rpir_median",
    "tumor_alt_rpir_mad", "observed_in_normals_count", "failure_reasons", "judgement",
};

// Written once at the top of each wiggle output by writeHeads. The fixedStep lines that give
// positions come later, from merge.
const char kWiggleHead[] = "track type=wiggle_0 name=SomaticCoverage\n";

}  // namespace

// Compares the new part with the end of the previous one. With next at 5000 on the same contig, a
// part starting at 5000 returns false and its values simply continue, while one starting at 5200
// returns true. Only the first flag is changed here; the caller must store the new contig and next
// afterwards, or the following comparison uses stale values.
bool CoverageTrackState::update(const std::string& shardContig, int64_t firstPos) {
    const bool needed = first || shardContig != contig || firstPos != next;
    first = false;
    return needed;
}

// Three ways through: help mode prints the usage and returns before any option is parsed; merge
// mode does the whole join right here and returns; a normal run goes on to build the models and
// find the samples. The three vectors are sized first because the rest of the class indexes them
// by TNsnvOutput without checking their length.
TNsnv::TNsnv(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    outputPaths.assign(kOutCount, std::string());
    files.assign(kOutCount, nullptr);
    stagedPaths.assign(kOutCount, std::string());
    {
        // The UTC time takes 20 characters, 22 with the quotes that are part of the header value,
        // and 23 with the closing zero, so 32 bytes are enough. strftime would leave the buffer
        // contents undefined if they did not fit.
        char stamp[32];
        const time_t now = time(nullptr);
        struct tm tmv;
        gmtime_r(&now, &tmv);
        strftime(stamp, sizeof stamp, "\"%FT%TZ\"", &tmv);
        std::string commandLine = context->commandLine + " --algo";
        appendCommandWords(commandLine, argc, argv);
        const std::string section = "QuorvaneCommandLine." + name;
        const std::string version = std::string("\"") + kVersionText + "\"";
        vcfHeader.addDef(section.c_str(), name.c_str(), "Version", version.c_str(), "Date", stamp, "CommandLine",
                         VCFHeader::quoteValue(commandLine).c_str(), nullptr);
    }
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.add(kOptions);
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i tumor.bam [-i normal.bam] -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --tumor_sample TUMOR [--normal_sample NORMAL] [algo_options] "
                      "output.vcf[.gz]\n\n");
        return;
    }
    // Leaves optind at the first word that is no option: the output. Words after it are partial
    // files in merge mode and an error otherwise.
    parseOptions(argc, argv);
    if (optind >= argc) throwMissingOutput(name);
    if (!mergeMode && argc - optind > 1) throwExtraArgument(name);
    // The positional output always takes the VCF slot, even with --merge_txt, where the file
    // written to it is a call-stats table.
    outputPaths[kOutVcf] = argv[optind];
    if (mergeMode) {
        if (ctx.mode != MODE_NON_TRAVERSAL || ctx.reference || ctx.reads)
            throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        // The count includes the output itself, so two words mean one partial file, which is the
        // least accepted.
        if (argc - optind < 2) throw InvalidArgument(name + ": no partial files for merge");
        modeMask |= 4;
        std::vector<std::string> parts(argv + optind + 1, argv + argc);
        mergeFiles(parts);
        return;
    }
    checkRequiredInputs(name, ctx, true, true);
    modeMask |= 2;
    // The larger of the two fractions counts: 0.02 and 0.1 give 0.1. This has to come after
    // parsing and before the models below, since both tumorPower and contaminantModel are set up
    // from it.
    contaminationFrac = std::max(double(contaminationFracOpt), double(minCellMutationFrac));
    for (const std::string& p : outputPaths)
        if (!p.empty()) outputs.push_back(p);
    if (!dbsnpPath.empty()) ownInputs.push_back(dbsnpPath);
    for (const std::string& p : cosmicPaths) ownInputs.push_back(p);
    for (const std::string& p : ponPaths) ownInputs.push_back(p);
    {
        // Static, so the counter is looked up once and shared by all instances in the process; the
        // timer covers the block up to its closing brace.
        static ProfileCounter* counter = getProfileCounter("algo_cache_init");
        ProfileTimer timer(counter);
        // Everything in this block depends on option values and is therefore built after
        // parseOptions. A threshold changed later would not reach these tables.
        tables = std::make_unique<TNsnvTables>(minBaseQual);
        tumorPower.init(kDepthTable, kErrorRate, contaminationFrac, minTumorLod, powerAlleleFrac, 1.0);
        // Unlike tumorPower, this one is given a contamination of 0.0 and the strand bias LOD as
        // its threshold.
        strandPower.init(kDepthTable, kErrorRate, 0.0, minStrandBiasLod, 1.0);
        normalPowerNoSnp.init(kDepthTable, kErrorRate, minNormalLod);
        normalPowerDbsnp.init(kDepthTable, kErrorRate, minDbsnpNormalLod);
        // The two models differ in their allele fraction: a fixed 0.5 here, and contaminationFrac
        // for the contaminant.
        germlineModel.init(0.5, 0);
        contaminantModel.init(contaminationFrac, 0);
    }
    if (const char* dbg = settingValue(Setting::Dbgloc)) debugLoci.parse(dbg);
    resolveSamples();
}

// done() clears each slot it closes, so this closes only files still open when a run ends early.
// The result of fclose is not looked at, as a destructor is no place to throw from.
TNsnv::~TNsnv() {
    for (FILE*& f : files)
        if (f) {
            fclose(f);
            f = nullptr;
        }
}

// Turns each option into a member by comparing its long name. Options may be repeated: cosmic and
// pon add an entry each time, while for a single-valued option the last one wins.
void TNsnv::parseOptions(int argc, char** argv) {
    OptionParser parser;
    parser.add(kOptions);
    // Set before the loop because --read_flag_mask is parsed relative to the current mask, so a
    // second use of the option starts from the result of the first.
    readFlagMask = 0x360704;
    // The parser has to be reset on both ways out, so a value that is refused halfway resets it
    // too before the exception travels on.
    try {
        int longindex = 0, c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            const char* opt = nullptr;
            // Only dbsnp has a short letter, and its long form returns that same letter. All other
            // rows have 0 there and are told apart by longindex.
            if (c == 'd') opt = "dbsnp";
            else if (c == 0) opt = parser.row(size_t(longindex)).name;
            else throw InvalidArgument(name + ": unknown option " + unknownOptionWord(argc, argv));
            const char* arg = optarg;
            auto is = [opt](const char* n) { return strcmp(opt, n) == 0; };
            auto real = [&]() { return realValue(name, opt, arg); };
            auto integer = [&]() { return intValue(name, opt, arg); };
            if (is("dbsnp")) dbsnpPath = arg;
            else if (is("normal_sample")) normalName = arg;
            else if (is("tumor_sample") || is("pon_sample")) {
                // Both options fill the same name and the later one wins. The flag remembers which
                // it was, only so that resolveSamples can name the right option when the sample is
                // not found.
                tumorName = arg;
                ponSample_ = is("pon_sample");
            }
            else if (is("cosmic")) cosmicPaths.push_back(arg);
            else if (is("pon")) ponPaths.push_back(arg);
            else if (is("call_stats_out")) outputPaths[kOutCallStats] = arg;
            else if (is("stdcov_out")) outputPaths[kOutStdCov] = arg;
            else if (is("q20cov_out")) outputPaths[kOutQ20Cov] = arg;
            else if (is("power_out")) outputPaths[kOutPower] = arg;
            else if (is("tumor_depth_out")) outputPaths[kOutTumorDepth] = arg;
            else if (is("normal_depth_out")) outputPaths[kOutNormalDepth] = arg;
            else if (is("detect_pon")) detectPon = true;
            else if (is("out_only_pass")) outOnlyPass = true;
            else if (is("min_init_tumor_lod")) minInitTumorLod = float(real());
            else if (is("min_tumor_lod")) minTumorLod = float(real());
            else if (is("contamination_frac")) contaminationFracOpt = float(real());
            else if (is("min_cell_mutation_frac")) minCellMutationFrac = float(real());
            else if (is("min_normal_lod")) minNormalLod = real();
            else if (is("min_strand_bias_lod")) minStrandBiasLod = float(real());
            else if (is("min_strand_bias_power")) minStrandBiasPower = float(real());
            else if (is("min_dbsnp_normal_lod")) minDbsnpNormalLod = float(real());
            else if (is("min_normal_allele_frac")) minNormalAlleleFrac = float(real());
            else if (is("min_tumor_allele_frac")) minTumorAlleleFrac = float(real());
            else if (is("min_base_qual")) {
                const long v = integer();
                // Qualities index tables of 257 entries.
                if (v < 0 || v > 256) throwOutOfRange(name, opt, arg, "0", "256");
                minBaseQual = int32_t(v);
            } else if (is("max_indel")) maxIndel = int32_t(integer());
            else if (is("max_read_clip_frac")) maxReadClipFrac = float(real());
            else if (is("max_mapq0_frac")) maxMapq0Frac = float(real());
            else if (is("min_pir_median")) minPirMedian = real();
            else if (is("min_pir_mad")) minPirMad = real();
            else if (is("max_alt_mapq")) {
                // Kept in 8 bits: a larger value would wrap into a looser filter.
                const long v = integer();
                if (v < 0 || v > 255) throwOutOfRange(name, opt, arg, "0", "255");
                maxAltMapq = uint8_t(v);
            } else if (is("max_normal_alt_cnt")) maxNormalAltCnt = int32_t(integer());
            else if (is("max_normal_alt_qsum")) maxNormalAltQsum = int32_t(integer());
            else if (is("max_normal_alt_frac")) maxNormalAltFrac = real();
            else if (is("power_allele_frac")) powerAlleleFrac = real();
            else if (is("out_all_locus")) outAllLocus = true;
            else if (is("out_all_allele")) outAllAllele = true;
            else if (is("verbose_wiggle_file")) verboseWiggle = true;
            else if (is("more_info_in_vcf")) moreInfo = true;
            else if (is("merge")) mergeMode = true;
            else if (is("merge_vcf")) mergeText = false;
            else if (is("merge_txt")) mergeText = true;
            else if (is("read_flag_mask"))
                readFlagMask = parseReadFlagMask(int(readFlagMask), arg, kFixedFlagMask);
        }
    } catch (...) {
        parser.reset();
        throw;
    }
    parser.reset();
}

// Maps the sample names to the sample indexes of the read groups and requires that every group
// belongs to the tumor or the normal. It runs at the end of the constructor, so a wrong name fails
// before any output is staged.
void TNsnv::resolveSamples() {
    checkTumorIsNotNormal(name, tumorName, normalName);
    const ReadFileHeader* header = context->reads->getHeader();
    checkNormalHasTumorContigs(name, header, tumorName, normalName);
    // Only noted in the loop and thrown last, so that a mistyped sample name is reported as a
    // sample that is not present, with the list of those that are, and not as an unused SM tag.
    bool stray = false;
    int normalIndex = -1;
    if (header) {
        for (const ReadGroup& rg : header->readGroups) {
            const int s = rg.sampleIndex;
            // Several read groups may carry one sample, and those after the first are skipped
            // here. The test for s >= 0 keeps a group without a sample index from matching the -1
            // that stands for not found yet.
            if (s >= 0 && (s == tumorSampleIndex || s == normalIndex)) continue;
            const std::string sm = rg.sample ? rg.sample : "";
            // With --detect_pon any group counts as the tumor whatever its SM tag, so a second
            // sample in the input ends in the error for multiple tumor samples. A tumor name that
            // was not given is taken from the group.
            if (detectPon || sm == tumorName) {
                if (tumorSampleIndex >= 0) throw InvalidArgument(name + ": multiple tumor sample id");
                tumorSampleIndex = s;
                if (tumorName.empty()) tumorName = sm;
            } else if (sm == normalName) {
                if (normalIndex >= 0) throw InvalidArgument(name + ": multiple normal sample id");
                normalIndex = s;
            } else {
                stray = true;
            }
        }
    }
    // Stands in for the read groups when there is no header. tumorSampleIndex is then still -1, so
    // the check below throws and lists the samples from this empty vector.
    const std::vector<ReadGroup> none;
    const std::vector<ReadGroup>& groups = header ? header->readGroups : none;
    if (tumorSampleIndex < 0)
        throw InvalidArgument(name + (ponSample_ ? ": panel-of-normals sample (--pon_sample) SM tag \""
                                                 : ": tumor sample SM tag \"") +
                              tumorName + "\" is not present in the bam file; " + heldSamplesText(groups));
    if (!normalName.empty() && normalIndex < 0)
        throw InvalidArgument(name + ": normal sample SM tag \"" + normalName + "\" is not present in the bam file; " +
                              heldSamplesText(groups));
    if (stray) throw InvalidArgument(name + ": the input bam file has SM tags that are not being used");
    normalSampleIndex = normalIndex;
}

// Loads the annotation sources, opens the outputs and writes their heads. Merge and help runs
// finished their work in the constructor and have neither a reference nor outputs to open, hence
// the early return.
void TNsnv::init() {
    if (context->mode == MODE_NON_TRAVERSAL || context->mode == MODE_HELP) return;
    Algo::init();
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    GenomeIndex::Param param;
    param.preset = "vcf";
    if (!dbsnpPath.empty()) {
        // Each annotation file is checked against the reference as soon as it is loaded and before
        // any output is staged, so a mismatch found there leaves no output behind.
        dbsnp = std::make_unique<VCFCache>(dbsnpPath.c_str(), param);
        checkSideVcf(name, context->reference, *dbsnp);
    }
    for (const std::string& p : cosmicPaths) {
        cosmic.push_back(std::make_unique<VCFCache>(p.c_str(), param));
        checkSideVcf(name, context->reference, *cosmic.back());
    }
    for (const std::string& p : ponPaths) {
        pon.push_back(std::make_unique<VCFCache>(p.c_str(), param));
        checkSideVcf(name, context->reference, *pon.back());
    }
    for (int i = 0; i < kOutCount; ++i) {
        const std::string& path = outputPaths[size_t(i)];
        if (path.empty()) continue;
        // All writing goes to the staged path; the path the user gave is kept for messages.
        stagedPaths[size_t(i)] = stageOutput(path);
        if (i == kOutVcf) {
            vcfWriter = std::make_unique<VCFWriter>(name);
            vcfWriter->param.preset = "vcf";
            vcfWriter->param.noOptimize = context->mode == MODE_SHARDED;
            vcfWriter->open(stagedPaths[size_t(i)]);
            vcfWriter->index()->setContigs(contigs);
            if (threaded(*context)) vcfWriter->setAsync(context->pool);
            continue;
        }
        FILE* f = fopenRunFile(stagedPaths[size_t(i)].c_str());
        if (!f) {
            // Called first because building the exception text could change errno.
            perror(path.c_str());
            throw RuntimeError(name + ": failed to open output file");
        }
        files[size_t(i)] = f;
    }
    // Has to follow the opening of all outputs and come before the first merge, which appends
    // shard data directly behind these heads.
    writeHeads();
}

// Two lines, the algo name and the column names. mergeCallStats compares the head of each part
// with this text byte for byte, so any change here makes it refuse tables written before.
std::string TNsnv::callStatsHead() const {
    std::string head = "##qurvane " + name + "\n";
    for (size_t i = 0; i < sizeof kStatsColumns / sizeof kStatsColumns[0]; ++i) {
        if (i) head += '\t';
        head += kStatsColumns[i];
    }
    return head + '\n';
}

void TNsnv::writeHeads() {
    if (FILE* f = files[kOutCallStats]) fputs(callStatsHead().c_str(), f);
    // Indexes 2 to 6 are the five wiggle tracks; the call-stats table and the VCF come before them
    // in the enum, and this loop relies on that order.
    for (int i = kOutStdCov; i < kOutCount; ++i)
        if (files[size_t(i)]) fputs(kWiggleHead, files[size_t(i)]);
    if (!vcfWriter) return;
    VCFHeader& h = vcfHeader;
    {
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        context->reference->getContigs(contigs, index);
        const std::string& build = context->reference->getBuild();
        h.addContigs(contigs, build.empty() ? nullptr : build.c_str());
        const std::string ref = "file://" + context->reference->getPath();
        h.addMeta("reference", ref.c_str());
    }
    h.addDef("FILTER", "PASS", "Description", "\"Accept as a confident somatic mutation\"", nullptr);
    h.addDef("FILTER", "REJECT", "Description", "\"Rejected as a confident somatic mutation\"", nullptr);
    if (moreInfo) {
        // Each id that may appear in the FILTER column needs a definition in the header, so a new
        // failure reason has to be added here as well.
        static const char* const kReasons[][2] = {
            {"fstar_tumor_lod", "Rejected due to low fstar tumor lod"},
            {"nearby_gap_events", "Rejected due to nearby indels"},
            {"possible_contamination", "Rejected due to possible contamination"},
            {"germline_risk", "Rejected due to germline risk"},
            {"normal_lod", "Rejected due to low normal lod"},
            {"alt_allele_in_normal", "Rejected due to alt allele in normal"},
            {"clustered_read_position", "Rejected due to clustered read position"},
            {"strand_artifact", "Rejected due to strand artifact"},
            {"poor_mapping_region_mapq0", "Rejected due to too many mapq0 reads in poor_mapping_region"},
            {"poor_mapping_region_alternate_allele_mapq",
             "Rejected due to low alternate_allele_mapq in poor_mapping_region"},
            {"seen_in_panel_of_normals", "Rejected due to panel_of_normals has the same variant"},
            {"triallelic_site", "Rejected due to triallelic site"},
        };
        for (const auto& r : kReasons) {
            const std::string d = std::string("\"") + r[1] + "\"";
            h.addDef("FILTER", r[0], "Description", d.c_str(), nullptr);
        }
        h.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
        h.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
        h.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
    }
    h.addStandardFormat("AD");
    h.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
    h.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    h.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
    h.addStandardFormat("GQ");
    h.addStandardFormat("GT");
    h.addStandardFormat("PL");
    h.addFormat("SS", "1", "Integer",
                "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-"
                "transcriptional modification,5=unknown\"");
    h.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    h.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
    h.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
    h.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
    if (moreInfo) {
        h.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
        h.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    }
    // The order of these calls is the order of the sample columns: tumor first, then the normal if
    // there is one. The genotype fields of every record must follow it.
    h.addSample(tumorName.c_str());
    if (hasNormal()) h.addSample(normalName.c_str());
    // Comes last, as definitions added after the header is written would not be in the file.
    vcfWriter->writeHeader(h);
}

// The engine keeps a reference to this algo and reads its options and models through it, so it
// must not outlive the algo.
Algo::Engine* TNsnv::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Moves a shard's temporary file to the end of an output and removes it. With copy false the
// content is dropped and only the removal is done, which is how merge disposes of the wiggle parts
// of an empty shard.
void TNsnv::appendFile(FILE* out, size_t index, const std::string& temp, bool copy) {
    if (copy) {
        FILE* in = fopenInput(temp.c_str());
        if (!in) {
            perror(temp.c_str());
            throw RuntimeError(name + ": failed to open temp file");
        }
        char buf[16384];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
            if (fwrite(buf, 1, n, out) != n) {
                // Saved before fclose, which may overwrite errno and so hide the reason for the
                // failed write.
                const int err = errno;
                fclose(in);
                throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                               stagedPaths[index].c_str(), strerror(err)));
            }
        }
        fclose(in);
    }
    removeScratchFile(temp);
}

// Appends one shard to all outputs. Nothing is sorted here, so shards have to arrive in genome
// order. The result belongs to this method once the cast succeeds and is freed on return, also
// when an append throws.
void TNsnv::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    if (!r) return;
    bool positionLine = false;
    // A shard without any covered position leaves the track state alone, so the next covered one
    // is still compared with the last part that was really written.
    if (!r->empty) {
        // The update must stand left of the ||. On the right it would be skipped under
        // verboseWiggle and its first flag would never be cleared. The new contig and next are
        // stored only after it has compared the old ones.
        positionLine = coverageTrack.update(r->contig, r->firstCovered) || verboseWiggle;
        coverageTrack.contig = r->contig;
        coverageTrack.next = r->nextCovered;
    }
    for (size_t i = 0; i < kOutCount; ++i) {
        if (outputPaths[i].empty() || r->tempNames[i].empty()) continue;
        if (i == kOutVcf) {
            vcfWriter->mergeTempFile(r.get(), r->tempNames[i]);
            removeScratchFile(r->tempNames[i]);
            continue;
        }
        const bool wiggle = i >= kOutStdCov;
        // An empty shard has firstCovered at -1, which would give a position line with start=0.
        // Its call-stats and VCF parts are still appended; only the wiggles are dropped.
        if (wiggle && r->empty) {
            appendFile(files[i], i, r->tempNames[i], false);
            continue;
        }
        // Wiggle positions are 1-based and firstCovered is 0-based: a part whose first covered
        // position is 999 gets start=1000.
        if (wiggle && positionLine)
            fprintf(files[i], "fixedStep chrom=%s start=%d step=1\n", r->contig.c_str(), int(r->firstCovered + 1));
        appendFile(files[i], i, r->tempNames[i], true);
    }
}

// Closes every output after the last merge. Buffered data may reach the disk only at this point,
// so a full disk can first show here and the result of each fclose is checked.
void TNsnv::done() {
    if (vcfWriter) {
        vcfWriter->close();
        vcfWriter.reset();
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i]) continue;
        FILE* f = files[i];
        // Cleared before the close, because fclose invalidates the stream even when it fails. If
        // the throw below is taken, the destructor then does not close it a second time.
        files[i] = nullptr;
        if (fclose(f) != 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), name.c_str(),
                                           outputPaths[i].c_str(), strerror(errno)));
    }
}

void TNsnv::reportStats(StatsTable& stats) {
    if (outputPaths[kOutVcf].empty() || mergeMode) return;
    // The staged file is measured when there is one, since the data was written there and not
    // under the requested name.
    const std::string& path = stagedPaths[kOutVcf].empty() ? outputPaths[kOutVcf] : stagedPaths[kOutVcf];
    stats["output file size"].push_back(std::to_string(long(getFileSize(path.c_str()))));
}

// Joins the outputs of separate runs, as VCF by default or as call-stats tables. The parts are
// written in the order given on the command line.
void TNsnv::mergeFiles(const std::vector<std::string>& parts) {
    const std::string& output = outputPaths[kOutVcf];
    if (mergeText) {
        mergeCallStats(parts);
        return;
    }
    // Parts out of order or repeated would give an unsorted file beside an index.
    {
        // The contig order comes from the header of the first part alone. If that header lists
        // several groups of contigs, the longest is taken, and the first of them on a tie.
        std::vector<Contig> order;
        std::unique_ptr<IOHandle> in(openVcfFile(parts[0]));
        // errno may still be 0 when the open failed for a reason other than a system call; EIO
        // then gives the message a text.
        if (!in) throw RuntimeError(name + ": Failed to open file " + parts[0] + ", " + strerror(errno ? errno : EIO));
        VCFHeader header;
        if (!header.read(in.get()))
            throw InvalidArgument(name + ": failed to read the header of partial file " + parts[0]);
        header.source = parts[0];
        for (const auto& group : header.getContigs())
            if (group.second.size() > order.size()) order = group.second;
        // Done before the output is staged, so refused parts leave nothing behind.
        checkVcfPartOrder(name, parts, order);
        std::unique_ptr<VCFWriter> writer = std::make_unique<VCFWriter>(name);
        writer->param.preset = "vcf";
        writer->open(stageOutput(output));
        // A header without contig lines leaves the order empty, and the index then gets no contig
        // list from here.
        if (!order.empty()) writer->index()->setContigs(order);
        for (const std::string& p : parts) writer->merge(p);
        writer->close();
    }
}

// Copies the data lines of all parts behind a single head, checking each line as it goes. Site
// order is only judged at the end by sites.check, after the rows are written. What has been
// written until then is in the staged file and not under the output name.
void TNsnv::mergeCallStats(const std::vector<std::string>& parts) {
    const std::string& output = outputPaths[kOutVcf];
    checkDistinctParts(name, parts);
    const std::string head = callStatsHead();
    const size_t columns = sizeof kStatsColumns / sizeof kStatsColumns[0];
    const std::string staged = stageOutput(output);
    // The deleter closes the file on any of the throws below. The normal way out releases it, to
    // be able to check the close.
    std::unique_ptr<FILE, int (*)(FILE*)> out(fopenRunFile(staged.c_str()), fclose);
    if (!out) throw RuntimeError(name + ": Failed to open file " + output + ", " + strerror(errno));
    if (fputs(head.c_str(), out.get()) < 0)
        throw RuntimeError(name + ": Failed to write to file " + output + ", " + strerror(errno));
    PartSites sites;
    std::string tumor, normal;  // of the first data line: every part is of one pair
    std::string held, copy;
    std::vector<char*> fields;
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string& part = parts[k];
        const std::unique_ptr<TextLineReader> in = TextLineReader::open(part);
        if (!in) throw RuntimeError(name + ": Failed to open file " + part + ", " + strerror(errno));
        // Always throws, so the code after a call to it may rely on the condition that was tested.
        auto refuse = [&](size_t lineNo, const std::string& why) {
            throw InvalidArgument(name + ": cannot merge file " + part + ": line " + std::to_string(lineNo) + " " +
                                  why);
        };
        // Collects the first two lines, so that they can be compared with the expected head in one
        // step once the second has been read.
        std::string seenHead;
        size_t lineNo = 0;
        for (std::string_view text; in->next(&text);) {
            ++lineNo;
            // A part cut anywhere but at a line end ends inside a line.
            if (!in->lineEnded()) refuse(lineNo, "is cut short (no line end)");
            // The reader's text is copied, since it is cut up in place below, and gets its newline
            // back so that the head comparison and the output have the full line.
            held.assign(text);
            held += '\n';
            char* const line = &held[0];
            const size_t len = held.size();
            if (lineNo <= 2) {
                seenHead.append(line, len);
                if (lineNo == 2 && seenHead != head) refuse(1, "and 2 are not the call-stats head of " + name);
                continue;
            }
            // Kept whole for the output; the line itself is cut into fields.
            copy.assign(line, len);
            // Overwrites the newline, so the last field ends as a clean string. The fields are
            // pointers into held and are valid only until the next line is assigned to it.
            line[len - 1] = 0;
            fields.clear();
            splitInPlace(line, "\t", fields);
            if (fields.size() != columns)
                refuse(lineNo, "has " + std::to_string(fields.size()) + " columns, not " + std::to_string(columns));
            // The limits 1 and UINT32_MAX make the later step to a 0-based uint32_t fit: 1 becomes
            // 0 and 4294967295 becomes 4294967294, while a 0 is refused and cannot wrap around.
            int64_t position = 0;
            if (readWholeInt64(fields[1], 1, UINT32_MAX, &position) != NumberText::Ok)
                refuse(lineNo, "has position " + std::string(fields[1]) + ", not a 1-based position");
            // An empty name means no data line has been seen yet in any part. The names persist
            // from part to part, so the first row of the whole join sets the pair that all others
            // must match.
            if (tumor.empty()) {
                tumor = fields[5];
                normal = fields[6];
            } else if (tumor != fields[5] || normal != fields[6]) {
                refuse(lineNo, "is of samples " + std::string(fields[5]) + " and " + fields[6] + ", not " + tumor +
                                   " and " + normal + ": a part of another run");
            }
            // Recorded with the part number, so that the check after the loop can see the sites of
            // all parts together.
            sites.add(uint32_t(k), fields[0], uint32_t(position - 1));
            if (fwrite(copy.data(), 1, copy.size(), out.get()) != copy.size())
                throw RuntimeError(name + ": Failed to write to file " + output + ", " + strerror(errno));
        }
        if (lineNo < 2) refuse(lineNo + 1, "is missing: no call-stats head of " + name);
    }
    sites.check(name, parts);
    // Taken out of the unique_ptr so that the result of fclose can be seen. ferror has to be asked
    // first, as the stream no longer exists after the close; it reports any earlier write that
    // failed.
    FILE* f = out.release();
    const bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        throw RuntimeError(name + ": Failed to close file " + output + ", " + strerror(errno ? errno : EIO));
}
