/*
 * Turns the command-line words of the Trevasin caller into its settings, and hands out engines
 * that work with them. The constructor joins several option tables in one parser, scans the words
 * into a list keyed by option name, lays down the preset and then passes each scanned option to
 * applyOption, which writes to param_ or to one of the file members. The order matters: the preset
 * would overwrite options applied before it, and the steps after the options depend on the final
 * values. Bad input ends the construction with an exception. Help and merge runs leave out part of
 * the work.
 */
#include "algo/onco/novo/Trevasin.h"
#include "algo/algo/OptionParser.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/vcall/CallerOptions.h"
#include "algo/vcall/FeatureGraphOptions.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/vcf/VCFCache.h"

static TemplateAlgoBuilder<Trevasin> g_trevasinBuilder("Trevasin", "Trevasin");

// Trevasin's own row of the shared feature-graph options.
static const OptionSpec kOwnFeatureGraphRows[] = {
    FG_MAX_HAPLOTYPE_ROW(25),
    {nullptr, 0, 0, nullptr},
};

// Each table ends with a row whose name is null; applyPreset walks kCallRows up to that row, so it
// must stay last. A row only makes an option known to the parser: its name must also have a branch
// in applyOption, spelled the same. The defaults are text, and applyPreset reads the one of
// kmer_sizes back as a value.
const OptionSpec Trevasin::kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality of the calls and the assembly", OPT_NUMBER, "[0,255]", "10",
     OPT_TUNING},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative, or a model file",
     OPT_KEYWORD_OR_FILE, "none|hostile|aggressive|conservative", "hostile", OPT_TUNING},
    {"phasing", 1, 0, "Phase the calls: 1 yes, 0 no", OPT_NUMBER, "0|1", "1", OPT_TUNING},
    {"phmm_chunk_size", 1, 0, "Read-haplotype pairs per PairHMM task; 0 never cuts a region's", OPT_NUMBER,
     "[0,) cells per scoring task: a larger one only splits the work less", "1000"},
    // Free text: a model sets numbers and keywords only.
    {"phmm_param", 1, 0, "PairHMM parameters, key=value joined by commas; the model's own\nwhen not given", OPT_TEXT,
     nullptr, nullptr, OPT_FIXED, OPT_CHEAP, kTumorNormalPhmmKeys},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph, at most 1000", OPT_NUMBER, "[0,1000]", "2",
     OPT_TUNING},
    {"assemble_mode", 1, 0, "Assemblers of a region: 0 k-mer, 1 or 4 k-mer or (at\n--resample_depth) feature-graph, "
     "2 feature-graph, 3 both;\n+8 the multi-k-mer assembler", OPT_NUMBER, "[0,4]|[8,12]", "1", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// The rows after the feature-graph ones.
const OptionSpec Trevasin::kOptionsTail[] = {
    {"normal_sample", 1, 0, "Normal sample name; tumor only when not given", OPT_TEXT},
    {"tumor_sample", 1, 0, "Tumor sample name (required)", OPT_TEXT},
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"cosmic", 1, 0, "Cosmic file", OPT_INPUT_FILE},
    {"pon", 1, 0, "Panel-of-normal file", OPT_INPUT_FILE},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "4.0", OPT_TUNING},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "0.5", OPT_TUNING},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "6.3", OPT_TUNING},
    {"min_normal_lod", 1, 0, "Minimum normalLOD", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "2.2", OPT_TUNING},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "5.5", OPT_TUNING},
    {"max_normal_alt_cnt", 1, 0, "Most alt reads in the normal: more, with their summed base qual\npast "
     "--max_normal_alt_qsum, filter as alt_allele_in_normal", OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", "1", OPT_TUNING},
    {"max_normal_alt_qsum", 1, 0, "Summed base qual of the normal's alt reads up to which\nalt_allele_in_normal does "
     "not filter", OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", "20", OPT_TUNING},
    {"max_normal_alt_frac", 1, 0, "Most alt fraction of the normal's reads: more, with their\nsummed base qual past "
     "--max_normal_alt_qsum, filter as\nalt_allele_in_normal", OPT_NUMBER, "[0,1]", "0.03", OPT_TUNING},
    {"min_tumor_allele_frac", 1, 0, "Least tumor allele fraction of an active locus", OPT_NUMBER, "[0,1]", "1e-5",
     OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// The rows after the contamination ones.
const OptionSpec Trevasin::kCallRows[] = {
    {"kmer_sizes", 1, 0, "K-mer sizes of the assembler, joined by commas; a leading +\nadds to the sizes", OPT_NUMBER,
     "list<=32:[1,1000]", "10,25", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a read taken", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"no_mapq_cap", 1, 0, "Cap the tumor reads' base qualities in the PairHMM at 60, not\nat each read's mapping "
     "quality: 1 yes, 0 no", OPT_NUMBER, "0|1", "0", OPT_TUNING},
    {"ignore_normal_lod_loc", 1, 0, "Leave out the normal's check of the active loci: 1 yes, 0 no", OPT_NUMBER, "0|1",
     "0", OPT_TUNING},
    {"filter_str_contraction", 1, 0, "Filter a repeat one unit shorter as str_contraction: 1 yes,\n0 no", OPT_NUMBER,
     "0|1", "1", OPT_TUNING},
    {"filter_clustered_read_position", 1, 0, "Clustered read position filter: 1 on, 0 off", OPT_NUMBER, "0|1", "0",
     OPT_TUNING},
    {"min_pir_median", 1, 0, "Threshold of median read position for clustered \nread position filter", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "10", OPT_TUNING},
    {"min_pir_mad", 1, 0, "Threshold of MAD read position for clustered read \nposition filter", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "3", OPT_TUNING},
    {"filter_strand_bias", 1, 0, "Strand bias filter: 1 on, 0 off", OPT_NUMBER, "0|1", "0", OPT_TUNING},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "2.0", OPT_TUNING},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power", OPT_NUMBER, "[0,1]", "0.9", OPT_TUNING},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, "Most errors of a read over its haplotype for it to score", OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", "2", OPT_TUNING},
    {"clip_by_minbq", 1, 0, "Clip the reads by --min_base_qual and adaptor trimming before\nscoring: 1 yes, 0 no",
     OPT_NUMBER, "0|1", "0", OPT_TUNING},
    {"filter_t_alt_frac", 1, 0, "Tumor allele fraction below which a call is filtered as\nlow_t_alt_frac", OPT_NUMBER,
     "[0,1]", "0", OPT_TUNING},
    {"min_normalLOD_active", 1, 0, "Normal LOD at or below which a locus is not active", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "1", OPT_TUNING},
    {"max_normalAlt_active", 1, 0, "Alt reads of the normal from which a locus is not active", OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", "4", OPT_TUNING},
    {"area_info", 1, 0, "Table of each region's reads over its haplotypes", OPT_OUTPUT_FILE},
    {"merge", 0, 0, "Merge the partial VCFs given after the output into it"},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"bam_output", 1, 0, "Haplotype BAM of the reads realigned to their haplotypes", OPT_OUTPUT_FILE},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {nullptr, 0, 0, nullptr},
};

// The scan only collects words; values are checked and stored later by applyOption, once the
// preset is in place. An exception from any step means that no object exists, so half-applied
// settings are never seen by a caller.
Trevasin::Trevasin(const AlgoContext& ctx, int argc, char** argv) : NovoSomaticAlgo(ctx, argc, argv) {
    depthFormatLine_ = true;
    // plain is the driver's command line followed by this algorithm's words. It is built before
    // the option scan, since getopt may reorder argv, and is used only at the end, for the
    // haplotype BAM writer.
    std::string plain = ctx.commandLine + " --algo";
    appendCommandWords(plain, argc, argv);
    addCommandLine(argc, argv);
    OptionParser parser;
    parser.add(kOptions);
    parser.add(kFeatureGraphRows, kOwnFeatureGraphRows);
    parser.add(kOptionsTail);
    parser.add(kSomaticContaminationRows);
    parser.add(kCallRows);
    // In the table, but refused as an unknown option: not offered in the help.
    parser.unlist("output_original_names");
    // The help needs the filled parser but no options, so this comes after the tables are added
    // and before the scan. A help run returns with no preset, no options applied and no parameters
    // set up.
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i tumor.bam [-i normal.bam] -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --tumor_sample TUMOR [--normal_sample NORMAL] [algo_options] "
                      "output.vcf[.gz]\n\n");
        return;
    }
    ScannedOptions options;
    int longindex = 0, c;
    while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
        // An option with a short letter comes back as that letter, so -d and --dbsnp both arrive
        // as 'd' and get the same key. longindex means something only when c is 0. It counts over
        // all the added tables together, which is why the parser is asked for the row and not a
        // single table.
        const char* opt = c == 'd' ? "dbsnp" : c == 0 ? parser.row(size_t(longindex)).name : nullptr;
        if (!opt) {
            parser.reset();
            // The parser is reset first because this call throws and the reset after the loop is
            // not reached. It has to throw: opt is null here and is used as a key just below.
            throwUnknownOption(name);
        }
        // One entry per name: a repeated option overwrites the earlier one, so --prune_factor 2
        // --prune_factor 5 applies 5.
        ScannedOption& o = options[opt];
        o.hasArg = optarg != nullptr;
        // An option without an argument, such as --merge, has a null optarg and is stored as empty
        // text; hasArg keeps it apart from an argument typed as an empty string.
        o.text = optarg ? optarg : "";
    }
    parser.reset();

    // Must come before the options: they replace preset values or build on them, as
    // --trim_soft_clip does by adding a bit to trim_flags.
    applyPreset();
    // In name order; the first failing option stops the construction.
    for (const auto& o : options) applyOption(o.first, o.second.text);

    finishCallerOptions(argc, argv);
    // mergeMode_ is known only now that the options are applied. A merge run neither lists the
    // database and model files as its inputs nor sets up the calling parameters; files that were
    // not given are left out of the list as well.
    if (!mergeMode_) {
        if (!dbsnpFile_.empty()) ownInputs.push_back(dbsnpFile_);
        ownInputs.insert(ownInputs.end(), cosmicFiles_.begin(), cosmicFiles_.end());
        ownInputs.insert(ownInputs.end(), ponFiles_.begin(), ponFiles_.end());
        if (!param_.pcr_indel_model_file.empty()) ownInputs.push_back(param_.pcr_indel_model_file);
        setupParams();
    }
    // Bit 8 is the part of the mode that is added to the assembler choice: 9 is 8 + 1, so 9 & 8 is
    // not zero and this is true, while for 1 it is false. It has to be read after --assemble_mode
    // is applied.
    trimmer_.avoidCuttingIndels = (param_.assemble_mode & 8) != 0;
    if (!bamOutputFile_.empty() && !mergeMode_) makeBamWriter(plain);
}

Trevasin::~Trevasin() {}

// Sets the values that differ from Param's own or that options build on. It assigns outright, so
// calling it again after the options would undo --trim_soft_clip and a typed --kmer_sizes.
void Trevasin::applyPreset() {
    Param& p = param_;
    // The sizes a leading + of a typed --kmer_sizes adds to: the row's default.
    for (const OptionSpec* r = kCallRows; r->name; ++r)
        if (!strcmp(r->name, "kmer_sizes"))
            readKmerSizes(name, r->def, p.kmer_sizes, KMER_LIST_DECIMAL, kSomaticModelReadLength);
    p.trim_flags = TNB_TRIM_ADAPTOR;
    p.readFlagMask = 0x00360704;
    // Each bit set here is also set in readFlagMask, which has 0x500 on top; keep it that way when
    // changing either number.
    p.fixedFlagBits = 0x00360204;
    p.max_fisher_pv_active = 0;
    p.ps_rank_sum = false;
    p.ann_entropy = false;
}

// Applies one option by name, with its text as typed. The branches compare whole names, so their
// order has no effect. As the constructor goes in name order, a run with both a bad --phasing and
// a bad --dbsnp reports dbsnp, whichever was typed first.
void Trevasin::applyOption(const std::string& opt, const std::string& textString) {
    Param& p = param_;
    FeatureGraphSettings& fg = p.fg;
    const char* o = opt.c_str();
    const char* text = textString.c_str();
    // Numbers are read whole: a word that is not one is refused, not taken as 0.
    auto integer = [&]() { return callerIntOption(name, o, text, INT_MIN, INT_MAX); };
    // The limits are infinite, so no finite number is refused for its size.
    auto real = [&]() { return parseDoubleOption(name, o, text, -HUGE_VAL, HUGE_VAL); };
    // A fraction of reads: outside [0, 1] the downsampling has no meaning.
    auto fraction = [&]() { return parseDoubleOption(name, o, text, 0, 1); };
    // Only the lowest bit of the number counts: 1 and 3 set the flag, 0 and 2 clear it. Clearing
    // is needed for switches that are on by default, such as filter_str_contraction. The other
    // bits of p.flags are kept, since several options share that byte.
    auto flagBit = [&](uint8_t bit) {
        if (integer() & 1) p.flags |= bit;
        else p.flags &= uint8_t(~bit);
    };
    if (opt == "min_base_qual") {
        // One option drives two thresholds, for the calls and for the assembly, so they stay
        // equal. 0 and 255 are accepted, -1 and 256 are refused.
        p.min_base_qual = p.min_base_qual_asm = callerIntOption(name, o, text, 0, 255, ": invalid min_base_qual ");
    } else if (opt == "pcr_indel_model") {
        // A negative number means the text is no keyword, and only then is it tried as a file. A
        // file with the same name as a keyword is therefore taken as the keyword. The file only
        // has to exist at this point; it is not opened here, and p.pcr_indel_model keeps its
        // value.
        const int model = pcrModelNumber(text);
        if (model >= 0) p.pcr_indel_model = model;
        else if (*text && access(text, F_OK) == 0) p.pcr_indel_model_file = text;
        else throw InvalidArgument(formatError(ERR_FMT("%s: invalid PCR indel model %s\n"), name.c_str(), text));
    } else if (opt == "phasing") {
        p.phasing = integer() != 0;
    } else if (opt == "phmm_chunk_size") {
        p.phmm_chunk_size = integer();
    } else if (opt == "phmm_param") {
        refuseEmptyValue(name, "phmm_param", text, "key=value items for the pair HMM");
        // Adds to the items already held instead of replacing them: "a=1" followed by "b=2" gives
        // "a=1,b=2". Empty text is refused first, so no stray comma gets in.
        if (!p.phmm_param.empty()) p.phmm_param += ',';
        p.phmm_param += text;
    } else if (opt == "prune_factor") {
        p.prune_factor = integer();
    } else if (opt == "assemble_mode") {
        p.assemble_mode = integer();
    } else if (opt == "resample_depth") {
        p.resample_depth = integer();
    } else if (opt == "resample_read_len") {
        // The depth tracker divides by it.
        p.resample_read_len = callerIntOption(name, o, text, 1, INT_MAX, ": invalid resample_read_len ");
    } else if (opt == "fg_min_base_qual") {
        fg.minBaseQual = callerIntOption(name, o, text, 0, 255, ": invalid fg_min_base_qual ");
    } else if (opt == "fg_min_depth") {
        fg.minDepth = integer();
    } else if (opt == "fg_min_indel_support") {
        fg.minIndelSupport = integer();
    } else if (opt == "fg_min_indel_ratio") {
        fg.minIndelRatio = real();
    } else if (opt == "fg_min_snp_support") {
        fg.minSnpSupport = integer();
    } else if (opt == "fg_min_snp_ratio") {
        fg.minSnpRatio = real();
    } else if (opt == "fg_min_scaffold_support") {
        fg.minScaffoldSupport = integer();
    } else if (opt == "fg_max_haplotype") {
        fg.maxHaplotypes = integer();
    } else if (opt == "fg_extend_softclip") {
        // Only 1 turns this on; 2 leaves it off. This differs from phasing and clip_by_minbq,
        // where any number but 0 means yes.
        fg.extendSoftClip = integer() == 1;
    } else if (opt == "fg_extend_softclip_thresh") {
        fg.extendSoftClipThresh = integer();
    } else if (opt == "normal_sample") {
        normalSample_ = textString;
    } else if (opt == "tumor_sample") {
        tumorSample_ = textString;
    } else if (opt == "dbsnp") {
        dbsnpFile_ = textString;
        // The contigs are compared with the reference while the options are applied, so a mismatch
        // stops the run before any parameters are set up. The cosmic and pon branches only store
        // their paths.
        if (!checkVcfContigs(context->reference, text, false))
            throw InvalidArgument(name + ": Contigs in vcf " + textString + " are not compatible with reference");
    } else if (opt == "cosmic") {
        // assign replaces the whole list, so the option leaves exactly one file in it; the pon
        // branch does the same.
        cosmicFiles_.assign(1, textString);
    } else if (opt == "pon") {
        ponFiles_.assign(1, textString);
    } else if (opt == "detect_pon") {
        p.detect_pon = true;
    } else if (opt == "min_init_tumor_lod") {
        // The cast narrows the parsed double to float. 4.0 is kept exactly, but 4.1 becomes about
        // 4.0999999, which matters when it is compared with a double.
        p.min_init_tumor_lod = float(real());
    } else if (opt == "min_init_normal_lod") {
        p.min_init_normal_lod = real();
    } else if (opt == "min_tumor_lod") {
        p.min_tumor_lod = float(real());
    } else if (opt == "min_normal_lod") {
        p.min_normal_lod = real();
    } else if (opt == "min_dbsnp_normal_lod") {
        p.min_dbsnp_normal_lod = float(real());
    } else if (opt == "max_normal_alt_cnt") {
        p.max_normal_alt_cnt = integer();
    } else if (opt == "max_normal_alt_qsum") {
        p.max_normal_alt_qsum = integer();
    } else if (opt == "max_normal_alt_frac") {
        p.max_normal_alt_frac = real();
    } else if (opt == "min_tumor_allele_frac") {
        p.min_tumor_allele_frac = float(real());
    } else if (opt == "tumor_contamination_frac") {
        // Both ends are allowed: 0 and 1 pass, 1.01 is refused.
        p.tumor_contamination_frac = fraction();
    } else if (opt == "normal_contamination_frac") {
        p.normal_contamination_frac = fraction();
    } else if (opt == "contamination_downsample_mode") {
        p.contamination_downsample_mode = integer();
    } else if (opt == "kmer_sizes") {
        readKmerSizes(name, text, p.kmer_sizes, KMER_LIST_DECIMAL, kSomaticModelReadLength);
    } else if (opt == "min_map_qual") {
        // A single number sets the limit for the feature graph, the active loci and the tumor
        // reads, so the three agree on which mapping quality is enough.
        fg.minMapQual = p.min_map_qual_active = p.min_map_qual_tumor = integer();
    } else if (opt == "no_mapq_cap") {
        flagBit(TNB_NO_MAPQ_CAP);
    } else if (opt == "ignore_normal_lod_loc") {
        flagBit(TNB_IGNORE_NORMAL_LOD_LOC);
    } else if (opt == "filter_str_contraction") {
        flagBit(TNB_FILTER_STR_CONTRACTION);
    } else if (opt == "filter_clustered_read_position") {
        flagBit(TNB_CLUSTERED_READ_POS);
    } else if (opt == "min_pir_median") {
        p.min_pir_median = real();
    } else if (opt == "min_pir_mad") {
        p.min_pir_mad = real();
    } else if (opt == "filter_strand_bias") {
        flagBit(TNB_STRAND_BIAS);
    } else if (opt == "min_strand_bias_lod") {
        p.min_strand_bias_lod = float(real());
    } else if (opt == "min_strand_bias_power") {
        p.min_strand_bias_power = float(real());
    } else if (opt == "max_error_per_read") {
        p.max_error_per_read = real();
    } else if (opt == "clip_by_minbq") {
        p.clip_by_minbq = integer() != 0;
    } else if (opt == "filter_t_alt_frac") {
        p.filter_t_alt_frac = real();
    } else if (opt == "min_normalLOD_active") {
        p.min_normalLOD_active = real();
    } else if (opt == "max_normalAlt_active") {
        p.max_normalAlt_active = integer();
    } else if (opt == "area_info") {
        areaInfoFile_ = textString;
    } else if (opt == "merge") {
        mergeMode_ = true;
    } else if (opt == "read_flag_mask") {
        refuseEmptyValue(name, "read_flag_mask", text, "flag names or a mask");
        // Keeps the typed text. This is a different field from the numeric readFlagMask that
        // applyPreset fills, and that number is not changed here.
        p.read_flag_mask = textString;
    } else if (opt == "bam_output") {
        // The name is checked before it is stored, in a merge run too. The writer itself is made
        // in the last step of the constructor, when all options are known.
        HapBamWriter::checkOutputName(name, textString);
        bamOutputFile_ = textString;
    } else if (opt == "trim_soft_clip") {
        // The bit is added with |= so that the adaptor trimming set by applyPreset stays on.
        p.trim_flags |= TNB_TRIM_SOFT_CLIP;
    } else {
        // output_original_names is listed but not applied.
        perror(o);
        // Also reached by a newly added table row that has no branch above: the parser accepts it,
        // and it is then refused here as unknown.
        throwUnknownOption(name);
    }
}

// Returns a new engine that the caller owns. It is given the context passed in, which need not be
// the one this object was built with, and this object for its settings.
Algo::Engine* Trevasin::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }
