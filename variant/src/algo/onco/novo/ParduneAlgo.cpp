// Pardune: the option table and the rules that turn options into the
// configuration of both detectors, the run modes and their checks, and the
// merge of partial files.
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValueText.h"
#include "algo/onco/novo/VAzedu.h"
#include "algo/vcall/CallerOptions.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/SameFile.h"
#include "base/Settings.h"
#include "base/StringUtil.h"
#include "base/TextUtil.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfPartOrder.h"

static TemplateAlgoBuilder<Pardune> g_parduneBuilder("Pardune", "Pardune");

namespace {

// The tumor sample is named: without it no read group is the tumor's.
const char kUsage[] =
    "Usage for %s:\n  driver -i tumor.bam [-i normal.bam] -r reference.fasta [driver_options] \\\n"
    "         --algo %s --tumor_sample TUMOR [--normal_sample NORMAL] [algo_options] output.vcf[.gz]\n\n";

const OptionSpec kHeadRows[] = {
    {"tumor_sample", 1, 0, "Tumor sample name", OPT_TEXT},
    {"normal_sample", 1, 0, "Normal sample name", OPT_TEXT},
    {"min_map_qual", 1, 0, nullptr, OPT_NUMBER, "[0,255]", nullptr, OPT_TUNING},
    {"syn_mode", 0, 0, nullptr},
    {"max_isize", 1, 0, nullptr, OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", nullptr, OPT_TUNING},
    {"min_isize", 1, 0, nullptr, OPT_NUMBER, "[-100000000,100000000]", nullptr, OPT_TUNING},
    {"annotation", 1, 0, "Include additional annotations", OPT_TEXT},
    {"cosmic", 1, 0, "Cosmic file", OPT_INPUT_FILE},
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"disable_detector", 1, 0, "Disable variant detector: snv_indel or sv", OPT_KEYWORD, "list<=2:snv_indel|sv"},
    {"given", 1, 0, "Call only the variants given in a vcf file", OPT_INPUT_FILE},
    {"min_base_qual", 1, 0, "Minimal base quality to consider in calling\n(default: 15)",
     OPT_NUMBER, "[0,255]", nullptr, OPT_TUNING},
    {"min_base_qual_asm", 1, 0, nullptr, OPT_NUMBER, "[0,255]", nullptr, OPT_TUNING},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", nullptr, OPT_TUNING},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)",
     OPT_NUMBER, "[0,) a LOD threshold: a higher one only passes fewer calls", nullptr, OPT_TUNING},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)",
     OPT_NUMBER, "[0,) a LOD threshold: a higher one only passes fewer calls", nullptr, OPT_TUNING},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", nullptr, OPT_TUNING},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", nullptr, OPT_TUNING},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)",
     OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)",
     OPT_KEYWORD_OR_FILE, "none|hostile|aggressive|conservative", nullptr, OPT_TUNING},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)", OPT_NUMBER, "0|1", nullptr, OPT_TUNING},
    {"pon", 1, 0, "Panel-of-normal file", OPT_INPUT_FILE},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph, at most 1000\n(default: 2)",
     OPT_NUMBER, "[0,1000]", nullptr, OPT_TUNING},
    {"prune_init_err", 1, 0, nullptr, OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"prune_min_lod", 1, 0, nullptr, OPT_NUMBER, "[-20,200]", nullptr, OPT_TUNING},
    {"prune_min_seed_lod", 1, 0, nullptr, OPT_NUMBER, "[-20,200]", nullptr, OPT_TUNING},
    {"prune_max_vars", 1, 0, nullptr, OPT_NUMBER, "[0,10000]", nullptr, OPT_TUNING},
    {"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 1)", OPT_NUMBER, "0|1", nullptr, OPT_TUNING},
    {"trim_primer", 1, 0, "Trim primer", OPT_INPUT_FILE},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)",
     OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"max_normal_alt_cnt", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", nullptr, OPT_TUNING},
    {"max_normal_alt_qsum", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", nullptr, OPT_TUNING},
    {"max_normal_alt_frac", 1, 0, nullptr, OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"min_tumor_allele_frac", 1, 0, nullptr, OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"min_clip_len", 1, 0, nullptr, OPT_NUMBER, "[0,255]", nullptr, OPT_TUNING},
    {"phmm_chunk_size", 1, 0, nullptr, OPT_NUMBER,
     "[0,) cells per scoring task: a larger one only splits the work less"},
    // Free text: a model sets numbers and keywords only.
    {"phmm_param", 1, 0, nullptr, OPT_TEXT, nullptr, nullptr, OPT_FIXED, OPT_CHEAP, kTumorNormalPhmmKeys},
    {"assemble_mode", 1, 0, nullptr, OPT_NUMBER, "[0,4]|[8,12]", nullptr, OPT_TUNING},
    {"use_non_uniq_kmer", 1, 0, nullptr, OPT_NUMBER, "0|1", nullptr, OPT_TUNING},
    {"kmer_iter_step", 1, 0, nullptr, OPT_NUMBER, "[1,100]", nullptr, OPT_TUNING},
    {"kmer_iter_max_cnt", 1, 0, nullptr, OPT_NUMBER, "[-1,100]", nullptr, OPT_TUNING},
    {"kmer_iter_max_size", 1, 0, nullptr, OPT_NUMBER, "[-1,1000]", nullptr, OPT_TUNING},
    {"resample_depth", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a depth from which the feature-graph assembler runs: past the data's, the k-mer one", nullptr, OPT_TUNING},
    {"resample_read_len", 1, 0, nullptr, OPT_NUMBER, "[0,100000]", nullptr, OPT_TUNING},
    {"fg_min_base_qual", 1, 0, nullptr, OPT_NUMBER, "[0,255]", nullptr, OPT_TUNING},
    {"fg_min_depth", 1, 0, nullptr, OPT_NUMBER, "[0,) a minimum to reach: a higher one only keeps fewer", nullptr, OPT_TUNING},
    {"fg_min_indel_support", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", nullptr, OPT_TUNING},
    {"fg_min_indel_ratio", 1, 0, nullptr, OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"fg_min_snp_support", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", nullptr, OPT_TUNING},
    {"fg_min_snp_ratio", 1, 0, nullptr, OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"fg_min_scaffold_support", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", nullptr, OPT_TUNING},
    {"fg_max_haplotype", 1, 0, nullptr, OPT_NUMBER, "[0,4096]", nullptr, OPT_TUNING},
    {"fg_extend_softclip", 1, 0, nullptr, OPT_NUMBER, "0|1", nullptr, OPT_TUNING},
    {"fg_extend_softclip_thresh", 1, 0, nullptr, OPT_NUMBER, "[-10000,10000]", nullptr, OPT_TUNING},
    {"contamination_downsample_mode", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a seed: 0 keeps the first reads, any other value seeds the draw", nullptr, OPT_TUNING},
    {"kmer_sizes", 1, 0, nullptr, OPT_NUMBER, "list<=32:[1,1000]", nullptr, OPT_TUNING},
    {"no_mapq_cap", 1, 0, nullptr, OPT_NUMBER, "0|1", nullptr, OPT_TUNING},
    {"ignore_normal_lod_loc", 1, 0, nullptr, OPT_NUMBER, "0|1", nullptr, OPT_TUNING},
    {"filter_str_contraction", 1, 0, nullptr, OPT_NUMBER, "0|1", nullptr, OPT_TUNING},
    {"max_error_per_read", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", nullptr, OPT_TUNING},
    {"clip_by_minbq", 1, 0, nullptr, OPT_NUMBER, "0|1", nullptr, OPT_TUNING},
    {"filter_t_alt_frac", 1, 0, nullptr, OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"min_normalLOD_active", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", nullptr, OPT_TUNING},
    {"max_normalAlt_active", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", nullptr, OPT_TUNING},
    {"max_fisher_pv_active", 1, 0, nullptr, OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"area_info", 1, 0, nullptr, OPT_OUTPUT_FILE},
    {"ann_entropy", 0, 0, nullptr},
    {"bam_output", 1, 0, nullptr, OPT_OUTPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

// pre_output and the two record files are written by normal and sharded
// runs and read by sv_solver runs: the algo lists them by mode.
const OptionSpec kTailRows[] = {
    {"sv_mask_ext", 1, 0, nullptr, OPT_NUMBER, "[0,1000000]", nullptr, OPT_TUNING},
    {"sv_map_cmd", 1, 0, nullptr, OPT_COMMAND},
    {"output_sv_pileup", 0, 0, nullptr},
    {"sv_debug", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr, OPT_TEXT},
    {"enable_detector", 1, 0, nullptr, OPT_KEYWORD, "list<=2:snv_indel|sv"},
    {"merge", 0, 0, nullptr},
    {"merge_sv_data", 0, 0, nullptr},
    {"merge_sv_mate", 0, 0, nullptr},
    {"sv_solver", 0, 0, nullptr},
    {"keep_tmp_output", 0, 0, nullptr},
    {"pre_output", 1, 0, nullptr, OPT_PATH},
    {"keep_overlap", 1, 0, nullptr, OPT_NUMBER, "[0,) a switch: 0 off, any other value on", nullptr, OPT_TUNING},
    {"max_locus_gap", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a gap in bases clips cluster within: a greater one only merges more clusters", nullptr, OPT_TUNING},
    {"min_read_support", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", nullptr, OPT_TUNING},
    {"max_seq_padding", 1, 0, nullptr, OPT_NUMBER, "[0,100000]", nullptr, OPT_TUNING},
    {"min_mut_len", 1, 0, nullptr, OPT_NUMBER, "[0,) a minimum to reach: a higher one only keeps fewer", nullptr, OPT_TUNING},
    {"init_min_read_support", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", nullptr, OPT_TUNING},
    {"min_maq_sv", 1, 0, nullptr, OPT_NUMBER, "[0,255]", nullptr, OPT_TUNING},
    {"sv_data_tmp_output", 1, 0, nullptr, OPT_PATH},
    {"sv_mate_tmp_output", 1, 0, nullptr, OPT_PATH},
    {"SVIntrusionThres", 1, 0, nullptr, OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", nullptr, OPT_TUNING},
    {"MinSVSize", 1, 0, nullptr, OPT_NUMBER, "[0,) a minimum to reach: a higher one only keeps fewer", nullptr, OPT_TUNING},
    {"MaxSVSize", 1, 0, nullptr, OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", nullptr, OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Accepted for compatibility; they change nothing.
const OptionSpec kIgnoredRows[] = {
    {"MinMutLen", 1, 0, nullptr, OPT_TEXT},
    {"MinReadSupport", 1, 0, nullptr, OPT_TEXT},
    {"InitMinMutLen", 1, 0, nullptr, OPT_TEXT},
    {"InitMinReadSupport", 1, 0, nullptr, OPT_TEXT},
    {"gaptolinit", 1, 0, nullptr, OPT_TEXT},
    {"svtype", 1, 0, nullptr, OPT_TEXT},
    {"MinSVMatchedLen", 1, 0, nullptr, OPT_TEXT},
    {"isize_margin", 1, 0, nullptr, OPT_TEXT},
    {"MinReadPairSupport", 1, 0, nullptr, OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// Option prefixes of the syn tables in table-row order, with their table.
const struct {
    const char* prefix;
    int table;
} kSynPrefixes[] = {{"snv:", SYN_SNV}, {"indel:", SYN_INDEL}, {"snv:chrx:", SYN_SNV_X}, {"indel:chrx:", SYN_INDEL_X}};

// The 56 syn rows; the names live as long as the process.
const std::vector<OptionSpec>& synRows() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& p : kSynPrefixes)
            for (const char* key : kSynThresholdKeys) n.push_back(std::string(p.prefix) + key);
        return n;
    }();
    static const std::vector<OptionSpec> rows = [] {
        std::vector<OptionSpec> r;
        for (const std::string& n : names) r.push_back({n.c_str(), 1, 0, nullptr, OPT_NUMBER,
         "[0,) a threshold of the synthetic calls' filter: any value only filters more or fewer", nullptr, OPT_TUNING});
        r.push_back({nullptr, 0, 0, nullptr});
        return r;
    }();
    return rows;
}

[[noreturn]] void throwNumberRequirement(const std::string& algo, const char* opt, const std::string& text,
                                         const std::string& requirement) {
    throw RuntimeError(formatError(ERR_FMT("%s: %s val %s is %s\n"), algo.c_str(), opt, text.c_str(),
                                   requirement.c_str()));
}

[[noreturn]] void throwNoNumber(const std::string& algo, const char* opt, const std::string& text) {
    throw RuntimeError(formatError(ERR_FMT("%s: Invalid %s value %s\n"), algo.c_str(), opt, text.c_str()));
}

// Whole and decimal ("12x" is a typo, not 12; "0x10" and the once-octal
// "010" are refused); base 0 reads the C notation, as the environment
// setting always has.
int32_t intRule(const std::string& algo, const char* opt, const std::string& text, int lo, int hi,
                int base = kDecimalOnly) {
    int32_t v = 0;
    switch (readWholeInt<int32_t>(text.c_str(), lo, hi, &v, base)) {
        case NumberText::NotANumber: throwNoNumber(algo, opt, text);
        case NumberText::OutOfRange: throwNumberRequirement(algo, opt, text, intRangeText(lo, hi));
        case NumberText::Ok: break;
    }
    return v;
}

// Whole and finite: NaN and infinities have no place in a range.
double doubleRule(const std::string& algo, const char* opt, const std::string& text, double lo, double hi) {
    double v = 0;
    switch (readFiniteDouble(text.c_str(), &v, lo, hi)) {
        case NumberText::NotANumber: throwNoNumber(algo, opt, text);
        case NumberText::OutOfRange: throwNumberRequirement(algo, opt, text, doubleRangeText(lo, hi));
        case NumberText::Ok: break;
    }
    return v;
}

void setFlag(uint8_t& flags, uint8_t bit, bool on) { flags = on ? uint8_t(flags | bit) : uint8_t(flags & ~bit); }

}  // namespace

Pardune::Pardune(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    loadModelOptions(argc, argv);
    std::string line = "\"" + ctx.commandLine + " --algo";
    for (const std::string& w : recordWords) {
        line += ' ';
        appendCommandWord(line, w.c_str());
    }
    fileParam.commandLine = line + "\"";
    fileParam.modelId = modelId;

    OptionParser parser;
    parser.add(kHeadRows);
    parser.add(synRows().data());
    parser.add(kTailRows);
    parser.add(kIgnoredRows);
    if (ctx.mode == MODE_HELP) {
        parser.setNote("syn_mode",
                       "Synthetic calling at level 4 (a flag; the syndbgmode variable\nsets levels 1 to 4)");
        for (const OptionSpec* r = synRows().data(); r->name; ++r)
            parser.setNote(r->name, "Syn threshold, read only at syn levels 1 to 4");
        for (const OptionSpec* r = kIgnoredRows; r->name; ++r) parser.setNote(r->name, "Accepted and ignored");
        printAlgoHelp(parser, kUsage);
        return;
    }

    // The preset, where it differs from the record's defaults.
    param.max_normal_alt_cnt = 1;
    param.min_base_qual = 15;
    param.min_base_qual_asm = 20;
    param.min_clip_len = 10;
    param.fg.extendSoftClipThresh = -10;
    param.resample_depth = 10000;
    param.min_tumor_allele_frac = 0.03f;
    param.kmer_sizes = {10, 25};
    param.trim_flags = TNB_TRIM_ADAPTOR;
    setFlag(param.flags, TNB_FILTER_STR_CONTRACTION, false);
    param.clip_by_minbq = true;
    param.ps_rank_sum = true;

    try {
        int longindex = 0, c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            std::string opt;
            if (c == 'd') opt = "dbsnp";
            else if (c != 0) throw InvalidArgument(name + ": unknown option " + unknownOptionWord(argc, argv));
            else opt = parser.row(size_t(longindex)).name;
            const std::string text = optarg ? optarg : "";
            if (opt == "sv_mask_ext") {
                svMaskExt = intRule(name, "sv_mask_ext", text, 0, 1000000);
                svMaskExtGiven_ = true;
            } else if (opt == "sv_map_cmd") {
                svMapCmd = text;
            } else if (opt == "output_sv_pileup") {
                outputSvPileup = true;
            } else if (opt == "sv_debug") {
                svDebug = true;
            } else if (opt == "sv_solver") {
                svSolver = true;
            } else if (opt == "keep_tmp_output") {
                keepTmpOutput = true;
            } else if (opt == "merge" || opt == "merge_sv_data" || opt == "merge_sv_mate") {
                mergeMode = opt == "merge" ? MERGE_VCF : opt == "merge_sv_data" ? MERGE_SV_DATA : MERGE_SV_MATE;
            } else if (opt == "disable_detector" || opt == "enable_detector") {
                const bool off = opt == "disable_detector";
                for (const std::string& piece : splitByChar(text, ',')) {
                    if (!strcasecmp(piece.c_str(), "snv_indel")) snvDisabled = off;
                    else if (!strcasecmp(piece.c_str(), "sv")) svDisabled = off;
                    else
                        throw InvalidArgument(formatError(ERR_FMT("%s: Unknown detector %s\n"), name.c_str(),
                                                          piece.c_str()));
                }
            } else if (opt == "pre_output") {
                refuseEmptyValue(name, "pre_output", text.c_str(), "a file name");
                fileParam.output = text;
            } else if (opt == "sv_data_tmp_output") {
                refuseEmptyValue(name, "sv_data_tmp_output", text.c_str(), "a file name");
                dizeNames[3] = text;
            } else if (opt == "sv_mate_tmp_output") {
                refuseEmptyValue(name, "sv_mate_tmp_output", text.c_str(), "a file name");
                dizeNames[4] = text;
            } else if (opt == "read_flag_mask") {
                refuseEmptyValue(name, "read_flag_mask", text.c_str(), "flag names or a mask");
                param.read_flag_mask = text;
                svParam.read_flag_mask = text;
            } else if (opt == "annotation") {
                for (const std::string& piece : splitByChar(text, ',')) fileParam.annotations.push_back(piece);
            } else {
                ScannedOption& o = optionMap[opt];
                o.hasArg = optarg != nullptr;
                o.text = text;
            }
        }
    } catch (...) {
        parser.reset();
        throw;
    }
    const int rest = optind;
    parser.reset();

    if (svDisabled && snvDisabled)
        throw InvalidArgument(name + ": sv and snv_indel detectors cannot be both disabled\n");
    if (svDisabled && svSolver) throw InvalidArgument(name + ": Cannot run --sv_solver when --disable_sv is on\n");
    if (optionMap.count("given")) {
        svDisabled = true;
        fileParam.given = optionMap["given"].text;
        // The solver needs the sv detector that given turns off: the run
        // would end with no output and no error.
        if (svSolver)
            throw InvalidArgument(name + ": --given cannot be used with --sv_solver, which needs the sv detector "
                                         "that --given disables");
    }
    applySynLevel();
    applyOptions();
    if (!svMaskExtGiven_ && param.syndbgmode != 4) svMaskExt = 0;
    {
        const double af = std::max(param.filter_t_alt_frac, 0.0001);
        initMultiKmerParam(smallestKmer(param.kmer_sizes), param.prune_factor == 0 ? 2 : param.prune_factor,
                           param.multiKmer, 30, af, 1e-6, kSomaticModelReadLength);
    }

    if (rest >= argc) throw InvalidArgument(name + ": missing output file");
    if (argc - rest > 1 && mergeMode == MERGE_NONE) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[rest];

    if (mergeMode != MERGE_NONE) {
        if (ctx.mode != MODE_NON_TRAVERSAL)
            throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        const std::vector<std::string> parts(argv + rest + 1, argv + argc);
        if (parts.empty()) throw InvalidArgument(name + ": no partial files for merge");
        ownInputs.insert(ownInputs.end(), parts.begin(), parts.end());
        outputs.push_back(outputPath);
        // The merge runs before the run's own check of outputs over inputs.
        checkOutputsAreNotInputs(parts, {outputPath});
        if (mergeMode == MERGE_VCF) mergeVcfParts(parts);
        else mergeSvRecordParts(parts);
        return;
    }

    outputs.push_back(outputPath);
    const bool sharded = ctx.mode == MODE_SHARDED;
    if (svSolver) {
        if (sharded) throw InvalidArgument(name + ": --sv_solver and sharded mode are exclusive");
        if (fileParam.output.empty() || dizeNames[3].empty() || dizeNames[4].empty())
            throw InvalidArgument(name + ": --sv_solver requires options " +
                                  "--pre_output -data_tmp_output --mate_tmp_output");
    } else if (!sharded) {
        if (svDisabled) {
            fileParam.output = outputPath;
            preOutputPath = outputPath;
        }
    } else {
        if (!fileParam.output.empty()) throw InvalidArgument(name + ": sharded mode doesn't need --pre_output\n");
        if (!svDisabled && (dizeNames[3].empty() || dizeNames[4].empty()))
            throw InvalidArgument(name + ": sharded mode requires options --data_tmp_output --mate_tmp_output\n");
        fileParam.output = outputPath;
    }
    if (svSolver || sharded) {
        preOutputPath = fileParam.output;
        svDataPath = dizeNames[3];
        svMatePath = dizeNames[4];
    }
    // What a solver run reads, the others write.
    // A solver's input named as its output too is refused, not overwritten.
    for (const std::string* p : {&fileParam.output, &dizeNames[3], &dizeNames[4]}) {
        if (p->empty()) continue;
        if (svSolver) ownInputs.push_back(*p);
        else if (*p != outputPath) outputs.push_back(*p);
    }
    if (!param.pcr_indel_model_file.empty()) ownInputs.push_back(param.pcr_indel_model_file);

    dizeNames[2] = outputPath + "_sv.data";
    if (fileParam.output.empty()) fileParam.tempOutputName = outputPath + "_pre.vcf.gz";
    if (svSolver) return;
    snvDetector.reset(new TrevasinNovo(ctx, name, param, fileParam));
    if (!svDisabled) svDetector.reset(new DIze(ctx, name, svParam, dizeNames));
    modeMask |= 2;
}

Pardune::~Pardune() {}

std::string Pardune::stageOwnOutput(const std::string& target) const {
    int err = 0;
    const std::string staged = stageOutput(target, &err);
    if (staged.empty())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open output file %s: %s\n"), name.c_str(),
                                       target.c_str(), strerror(err)));
    return staged;
}

void Pardune::applySynLevel() {
    int level = optionMap.count("syn_mode") ? 4 : 0;
    if (const char* env = settingValue(Setting::Syndbgmode)) level = intRule(name, "syndbgmode", env, 0, 4, 0);
    param.syndbgmode = level;
    svParam.syn_mode = level != 0;
    // The thresholds are checked whether or not a level uses them: a value
    // that is no number is refused, never taken unread.
    for (const auto& p : kSynPrefixes)
        for (int k = 0; k < kSynThresholdCount; ++k) {
            const std::string opt = std::string(p.prefix) + kSynThresholdKeys[k];
            auto it = optionMap.find(opt);
            if (it == optionMap.end()) continue;
            const double v = doubleRule(name, opt.c_str(), it->second.text, 0, DBL_MAX);
            if (level != 0) SynThresholds[p.table][k] = v;
        }
    if (level == 0) return;
    param.fg.minMapQual = param.min_map_qual_active = param.min_map_qual_tumor = 6;
    param.flags |= TNB_NO_MAPQ_CAP | TNB_IGNORE_NORMAL_LOD_LOC;
    param.pcr_indel_model = 0;
    param.assemble_mode = 4;
    param.max_error_per_read = 3.0;
}

void Pardune::applyOptions() {
    TrevasinNovo::Param& p = param;
    const char* opt = nullptr;
    const std::string* text = nullptr;
    auto given = [&](const char* o) {
        auto it = optionMap.find(o);
        if (it == optionMap.end()) return false;
        opt = o;
        text = &it->second.text;
        return true;
    };
    auto integer = [&](int lo, int hi) { return intRule(name, opt, *text, lo, hi); };
    auto real = [&](double lo, double hi) { return doubleRule(name, opt, *text, lo, hi); };
    auto count = [&](int32_t& field) {
        field = integer(0, INT_MAX);
    };
    auto fraction = [&](double& field) { field = real(0, 1); };
    auto lod = [&](double& field) { field = real(0, DBL_MAX); };
    auto lodF = [&](float& field) { field = float(real(0, DBL_MAX)); };
    auto flagBit = [&](uint8_t bit) { setFlag(p.flags, bit, integer(0, 1) != 0); };

    if (given("normal_sample")) fileParam.normalSample = dizeNames[0] = *text;
    if (given("tumor_sample")) fileParam.tumorSample = dizeNames[1] = *text;
    if (given("min_map_qual")) {
        p.fg.minMapQual = p.min_map_qual_active = p.min_map_qual_tumor = svParam.min_maq_sv = integer(0, 255);
        svParam.given[0] = 1;
    }
    if (given("MaxSVSize")) {
        count(svParam.MaxSVSize);
        svParam.given[1] = 1;
    }
    if (given("MinSVSize")) {
        count(svParam.MinSVSize);
        svParam.given[2] = 1;
    }
    if (given("SVIntrusionThres")) {
        count(svParam.SVIntrusionThres);
        svParam.given[3] = 1;
    }
    if (given("min_tumor_allele_frac")) p.min_tumor_allele_frac = float(real(0, 1));
    p.filter_t_alt_frac = double(p.min_tumor_allele_frac);
    if (given("filter_t_alt_frac")) fraction(p.filter_t_alt_frac);
    p.fg.minIndelRatio = p.fg.minSnpRatio = p.filter_t_alt_frac;
    if (given("ann_entropy")) p.ann_entropy = true;
    if (given("min_base_qual")) p.min_base_qual = integer(0, 255);
    if (given("min_base_qual_asm")) p.min_base_qual_asm = integer(0, 255);
    if (given("min_clip_len")) p.min_clip_len = integer(0, 255);
    if (given("pcr_indel_model")) {
        static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
        int level = -1;
        for (int i = 0; i < 4; ++i)
            if (!strcasecmp(text->c_str(), kModels[i])) level = i;
        if (level >= 0) p.pcr_indel_model = level;
        else if (!text->empty() && access(text->c_str(), F_OK) == 0) p.pcr_indel_model_file = *text;
        else throw InvalidArgument(formatError(ERR_FMT("%s: invalid PCR indel model %s\n"), name.c_str(), text->c_str()));
    }
    if (given("phmm_param")) {
        refuseEmptyValue(name, "phmm_param", text->c_str(), "key=value items for the pair HMM");
        p.phmm_param = *text;
    }
    if (given("phasing")) p.phasing = integer(0, 1) != 0;
    if (given("phmm_chunk_size")) count(p.phmm_chunk_size);
    if (given("prune_factor")) p.prune_factor = integer(0, kHaplotypeCallerMaxPruneFactor);
    if (given("prune_init_err")) fraction(p.prune_init_err);
    if (given("prune_min_lod")) p.prune_min_lod = real(-20, 200);
    if (given("prune_min_seed_lod")) p.prune_min_seed_lod = real(-20, 200);
    if (given("prune_max_vars")) p.prune_max_vars = integer(0, 10000);
    if (given("assemble_mode")) count(p.assemble_mode);
    if (given("resample_depth")) count(p.resample_depth);
    if (given("resample_read_len")) p.resample_read_len = integer(0, 100000);
    if (given("fg_min_base_qual")) p.fg.minBaseQual = integer(0, 255);
    if (given("use_non_uniq_kmer")) p.use_non_uniq_kmer = integer(0, 1) != 0;
    if (given("kmer_iter_step")) p.kmer_iter_step = integer(1, 100);
    if (given("kmer_iter_max_cnt")) p.kmer_iter_max_cnt = integer(-1, 100);
    if (given("kmer_iter_max_size")) p.kmer_iter_max_size = integer(-1, kMaxKmerSize);
    if (given("fg_min_depth")) count(p.fg.minDepth);
    if (given("fg_min_indel_support")) count(p.fg.minIndelSupport);
    if (given("fg_min_indel_ratio")) fraction(p.fg.minIndelRatio);
    if (given("fg_min_snp_support")) count(p.fg.minSnpSupport);
    if (given("fg_min_snp_ratio")) fraction(p.fg.minSnpRatio);
    if (given("fg_min_scaffold_support")) count(p.fg.minScaffoldSupport);
    if (given("fg_max_haplotype")) p.fg.maxHaplotypes = integer(0, 4096);
    if (given("fg_extend_softclip")) p.fg.extendSoftClip = integer(0, 1) != 0;
    // The preset's -10 among them.
    if (given("fg_extend_softclip_thresh")) p.fg.extendSoftClipThresh = integer(-10000, 10000);
    if (given("dbsnp")) fileParam.dbsnp = *text;
    if (!fileParam.dbsnp.empty() && !checkVcfContigs(context->reference, fileParam.dbsnp.c_str(), false))
        throw InvalidArgument(name + ": Contigs in vcf " + fileParam.dbsnp + " are not compatible with reference");
    if (given("cosmic")) fileParam.cosmic.assign(1, *text);
    if (given("pon")) fileParam.pon.assign(1, *text);
    if (given("min_init_tumor_lod")) lodF(p.min_init_tumor_lod);
    if (given("min_init_normal_lod")) lod(p.min_init_normal_lod);
    if (given("min_tumor_lod")) lodF(p.min_tumor_lod);
    if (given("min_normal_lod")) lod(p.min_normal_lod);
    if (given("min_dbsnp_normal_lod")) lodF(p.min_dbsnp_normal_lod);
    if (given("max_normal_alt_cnt")) count(p.max_normal_alt_cnt);
    if (given("max_normal_alt_qsum")) count(p.max_normal_alt_qsum);
    if (given("max_normal_alt_frac")) fraction(p.max_normal_alt_frac);
    if (given("tumor_contamination_frac")) fraction(p.tumor_contamination_frac);
    if (given("normal_contamination_frac")) fraction(p.normal_contamination_frac);
    if (given("contamination_downsample_mode")) count(p.contamination_downsample_mode);
    if (given("kmer_sizes"))
        readKmerSizes(name, text->c_str(), p.kmer_sizes, KMER_LIST_DECIMAL, kSomaticModelReadLength);
    if (given("min_map_qual")) p.fg.minMapQual = p.min_map_qual_active = p.min_map_qual_tumor = integer(0, 255);
    if (given("no_mapq_cap")) flagBit(TNB_NO_MAPQ_CAP);
    if (given("ignore_normal_lod_loc")) flagBit(TNB_IGNORE_NORMAL_LOD_LOC);
    if (given("filter_str_contraction")) flagBit(TNB_FILTER_STR_CONTRACTION);
    if (given("max_error_per_read")) lod(p.max_error_per_read);
    if (given("clip_by_minbq")) p.clip_by_minbq = integer(0, 1) != 0;
    if (given("trim_primer")) {
        // The path goes into the primer trimmer's parameter text, where a
        // comma would begin a parameter of its own.
        if (text->find(',') != std::string::npos)
            throw InvalidArgument(formatError(
                ERR_FMT("%s: --trim_primer value %s holds a comma, which no amplicon table name may hold\n"),
                name.c_str(), text->c_str()));
        p.trim_primer = *text;
        p.clip_by_minbq = true;
    }
    if (given("min_normalLOD_active")) lod(p.min_normalLOD_active);
    if (given("max_normalAlt_active")) count(p.max_normalAlt_active);
    if (given("max_fisher_pv_active")) fraction(p.max_fisher_pv_active);
    if (given("area_info")) fileParam.areaInfo = *text;
    if (given("bam_output")) fileParam.bamOutput = *text;
    if (given("trim_adaptor")) {
        const bool on = !optionMap["trim_adaptor"].hasArg || integer(0, 1) != 0;
        p.trim_flags = on ? (p.trim_flags | TNB_TRIM_ADAPTOR) : (p.trim_flags & ~TNB_TRIM_ADAPTOR);
    }
    if (given("trim_soft_clip")) p.trim_flags |= TNB_TRIM_SOFT_CLIP;
    if (given("keep_overlap")) count(p.keep_overlap);
    if (given("max_locus_gap")) count(svParam.max_locus_gap);
    if (given("min_read_support")) count(svParam.min_read_support);
    if (given("max_seq_padding")) svParam.max_seq_padding = integer(0, 100000);
    if (given("min_mut_len")) count(svParam.min_mut_len);
    if (given("init_min_read_support")) count(svParam.init_min_read_support);
    if (given("max_isize")) count(svParam.max_isize);
    // The preset's -500 among them.
    if (given("min_isize")) svParam.min_isize = integer(-100000000, 100000000);
    if (given("min_maq_sv")) svParam.min_maq_sv = integer(0, 255);
}

void Pardune::mergeVcfParts(const std::vector<std::string>& parts) {
    VCFHeader header;
    readVcfHeader(parts[0], header);
    std::vector<Contig> order;
    for (const auto& group : header.getContigs())
        if (group.second.size() > order.size()) order = group.second;
    // Parts out of order or given twice would make an unsorted output
    // beside an index that claims otherwise.
    checkVcfPartOrder(name, parts, order);
    // The small-variant output is never a gVCF: plain records, one by one.
    VCFWriter writer(name);
    writer.param.preset = "vcf";
    outputWritten_ = stageOwnOutput(outputPath);
    writer.open(outputWritten_);
    for (const std::string& part : parts) writer.merge(part);
    writer.close();
}

void Pardune::mergeSvRecordParts(const std::vector<std::string>& parts) {
    const std::string& first = parts[0];
    // Record files carry no sample columns: only a read error counts.
    VCFHeader header;
    readVcfHeader(first, header);
    const auto groups = header.getContigs();
    fprintf(stderr, "hdr contig set size %d\n", int(groups.size()));
    // Without contig lines the records could not be placed in genome order.
    if (groups.empty())
        throw InvalidArgument(name + ": partial file " + first + " has no contig definitions (##contig lines)");
    // The merge drops records on contigs outside its list and trusts every
    // part to be whole and sorted: a part of another run, or one cut short,
    // would be merged silently wrong.
    checkSortedVcfParts(name, parts, groups.begin()->second);
    outputWritten_ = stageOwnOutput(outputPath);
    mergeVcfFileList(name, groups.begin()->second, parts, outputWritten_, &header, 0, context->pool);
}
