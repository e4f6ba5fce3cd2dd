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
#include "algo/vcall/FeatureGraphOptions.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/SameFile.h"
#include "base/Settings.h"
#include "base/StringUtil.h"
#include "base/TextUtil.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfPartOrder.h"

// Turns a command line into a configured run. The constructor scans the options once, acts on some
// directly and keeps the rest as text in optionMap; applySynLevel then writes the presets of the
// synthetic level and applyOptions lays the option values over them, checking ranges on the way.
// After that the run mode decides which paths are inputs and which are outputs. The merge modes do
// their whole work inside the constructor, a solver run builds no detector, and other runs hand
// the finished parameters to the detectors.
static TemplateAlgoBuilder<Pardune> g_parduneBuilder("Pardune", "Pardune");

namespace {

// The tumor sample is named: without it no read group is the tumor's.
const char kUsage[] =
    "Usage for %s:\n  driver -i tumor.bam [-i normal.bam] -r reference.fasta [driver_options] \\\n"
    "         --algo %s --tumor_sample TUMOR [--normal_sample NORMAL] [algo_options] output.vcf[.gz]\n\n";

// A row holds the name, whether a value follows (0 no, 1 yes, 2 optional), the short letter, the
// help text, the kind of value, its range and its default. The row with a null name ends a table
// and must stay last. The bounds stand a second time in applyOptions, so a changed range has to be
// changed in both places.
const OptionSpec kHeadRows[] = {
    {"tumor_sample", 1, 0, "Tumor sample name (required)", OPT_TEXT},
    {"normal_sample", 1, 0, "Normal sample name; tumor only when not given", OPT_TEXT},
    {"min_map_qual", 1, 0, "Least mapping quality of a read the small-variant detector\ntakes, and when given the "
     "structural-variant one's too\n(--min_maq_sv); 6 at the syn levels unless given", OPT_NUMBER, "[0,255]", "20",
     OPT_TUNING},
    {"syn_mode", 0, 0, "Synthetic calling at level 4 (a flag; the syndbgmode variable\nsets levels 1 to 4)"},
    {"max_isize", 1, 0, "Insert size in bases from which the structural-variant detector\ntakes a pair as discordant",
     OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", "1000", OPT_TUNING},
    {"min_isize", 1, 0, "Insert size in bases at or below which the structural-variant\ndetector takes a pair as "
     "discordant", OPT_NUMBER, "[-100000000,100000000]", "-500", OPT_TUNING},
    {"annotation", 1, 0, "Include additional annotations", OPT_TEXT},
    {"cosmic", 1, 0, "Cosmic file", OPT_INPUT_FILE},
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"disable_detector", 1, 0, "Disable variant detector: snv_indel or sv, joined by commas;\nboth run when not given",
     OPT_KEYWORD, "list<=2:snv_indel|sv"},
    {"given", 1, 0, "Call only the variants given in a vcf file; the sv detector is\nthen off", OPT_INPUT_FILE},
    {"min_base_qual", 1, 0, "Minimal base quality to consider in calling", OPT_NUMBER, "[0,255]", "15", OPT_TUNING},
    {"min_base_qual_asm", 1, 0, "Least base quality of the k-mer assemblers", OPT_NUMBER, "[0,255]", "20",
     OPT_TUNING},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "5.5", OPT_TUNING},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "4.0", OPT_TUNING},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "0.5", OPT_TUNING},
    {"min_normal_lod", 1, 0, "Minimum normalLOD", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "2.2", OPT_TUNING},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "6.3", OPT_TUNING},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction", OPT_NUMBER, "[0,1]", "0",
     OPT_TUNING},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative, or a model file; "
     "none at the syn levels unless\ngiven", OPT_KEYWORD_OR_FILE, "none|hostile|aggressive|conservative",
     "conservative", OPT_TUNING},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1", OPT_NUMBER, "0|1", "1", OPT_TUNING},
    {"pon", 1, 0, "Panel-of-normal file", OPT_INPUT_FILE},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph, at most 1000; 0 prunes by\nLOD (--prune_min_lod)",
     OPT_NUMBER, "[0,1000]", "2", OPT_TUNING},
    {"prune_init_err", 1, 0, "Error rate the LOD pruning starts from", OPT_NUMBER, "[0,1]", "0.001", OPT_TUNING},
    {"prune_min_lod", 1, 0, "Least LOD of a path the LOD pruning keeps", OPT_NUMBER, "[-20,200]", "1", OPT_TUNING},
    {"prune_min_seed_lod", 1, 0, "Least LOD of a seed of the LOD pruning", OPT_NUMBER, "[-20,200]", "4",
     OPT_TUNING},
    {"prune_max_vars", 1, 0, "Most variants the LOD pruning weighs", OPT_NUMBER, "[0,10000]", "100", OPT_TUNING},
    {"trim_adaptor", 2, 0, "Adaptor trimming: --trim_adaptor or 1 on, 0 off; on when not\ngiven", OPT_NUMBER, "0|1",
     nullptr, OPT_TUNING},
    {"trim_primer", 1, 0, "Trim primer: the amplicon table of the primers to trim off;\nturns --clip_by_minbq on",
     OPT_INPUT_FILE},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction", OPT_NUMBER, "[0,1]", "0",
     OPT_TUNING},
    {"max_normal_alt_cnt", 1, 0, "Alt reads of the normal from which, with their summed base qual\npast "
     "--max_normal_alt_qsum, a call is filtered as\nalt_allele_in_normal", OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", "1", OPT_TUNING},
    {"max_normal_alt_qsum", 1, 0, "Summed base qual of the normal's alt reads up to which\nalt_allele_in_normal does "
     "not filter", OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", "20", OPT_TUNING},
    {"max_normal_alt_frac", 1, 0, "Alt fraction of the normal's reads from which, with their summed\nbase qual past "
     "--max_normal_alt_qsum, a call is filtered as\nalt_allele_in_normal", OPT_NUMBER, "[0,1]", "0.03", OPT_TUNING},
    {"min_tumor_allele_frac", 1, 0, "Least tumor allele fraction of an active locus; also\n--filter_t_alt_frac's "
     "when that is not given", OPT_NUMBER, "[0,1]", "0.03", OPT_TUNING},
    {"min_clip_len", 1, 0, "Shortest read clip in bases that is scored", OPT_NUMBER, "[0,255]", "10", OPT_TUNING},
    {"phmm_chunk_size", 1, 0, "Read-haplotype pairs per PairHMM task; 0 never cuts a region's", OPT_NUMBER,
     "[0,) cells per scoring task: a larger one only splits the work less", "1000"},
    // Free text: a model sets numbers and keywords only.
    {"phmm_param", 1, 0, "PairHMM parameters, key=value joined by commas; the model's own\nwhen not given", OPT_TEXT,
     nullptr, nullptr, OPT_FIXED, OPT_CHEAP, kTumorNormalPhmmKeys},
    {"assemble_mode", 1, 0, "Assemblers of a region: 0 k-mer, 1 or 4 k-mer or (at\n--resample_depth) feature-graph, "
     "2 feature-graph, 3 both;\n+8 the multi-k-mer assembler; 4 at the syn levels unless given", OPT_NUMBER,
     "[0,4]|[8,12]", "1", OPT_TUNING},
    {"use_non_uniq_kmer", 1, 0, "Let the k-mer assembler use non-unique k-mers: 1 yes, 0 no", OPT_NUMBER, "0|1", "1",
     OPT_TUNING},
    {"kmer_iter_step", 1, 0, "Step between the larger k-mer sizes the k-mer assembler tries\nwhen the given ones fail",
     OPT_NUMBER, "[1,100]", "10", OPT_TUNING},
    {"kmer_iter_max_cnt", 1, 0, "Larger k-mer sizes the k-mer assembler tries when the given\nones fail; -1 or 0 none",
     OPT_NUMBER, "[-1,100]", "6", OPT_TUNING},
    {"kmer_iter_max_size", 1, 0, "Largest k-mer size of those tries; -1 no bound", OPT_NUMBER, "[-1,1000]", "-1",
     OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Where Pardune's feature-graph rows differ from the shared ones: the
// window may be 0, the two fractions default to the tumor fraction's row.
const OptionSpec kOwnFeatureGraphRows[] = {
    {"resample_read_len", 1, 0, "Read length in bases of the depth tracker's window", OPT_NUMBER, "[0,100000]", "100",
     OPT_TUNING},
    {"fg_min_indel_ratio", 1, 0, "Least fraction of the reads an indel of the feature-graph\nassembler holds; "
     "--filter_t_alt_frac's value when not given", OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"fg_min_snp_ratio", 1, 0, "Least fraction of the reads a SNP of the feature-graph\nassembler holds; "
     "--filter_t_alt_frac's value when not given", OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"fg_max_haplotype", 1, 0, "Most haplotypes of the feature-graph assembler, 0 none", OPT_NUMBER, "[0,4096]",
     "128", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// The constructor looks up the default of kmer_sizes in this table by name, so that row has to
// stay here with a default. filter_t_alt_frac states none because its value follows from another
// option; a default here would count as given and replace the derived value.
const OptionSpec kMiddleRows[] = {
    {"contamination_downsample_mode", 1, 0, "Reads taken away for contamination: 0 the first ones, any\nother value "
     "seeds a random draw", OPT_NUMBER, "[0,) a seed: 0 keeps the first reads, any other value seeds the draw", "1",
     OPT_TUNING},
    {"kmer_sizes", 1, 0, "K-mer sizes of the assemblers, joined by commas; a leading +\nadds to the sizes", OPT_NUMBER,
     "list<=32:[1,1000]", "10,25", OPT_TUNING},
    {"no_mapq_cap", 1, 0, "Cap the tumor reads' base qualities in the PairHMM at 60, not\nat each read's mapping "
     "quality: 1 yes, 0 no; on at the syn\nlevels unless given", OPT_NUMBER, "0|1", "0", OPT_TUNING},
    {"ignore_normal_lod_loc", 1, 0, "Leave out the normal's check of the active loci: 1 yes, 0 no;\non at the syn "
     "levels unless given", OPT_NUMBER, "0|1", "0", OPT_TUNING},
    {"filter_str_contraction", 1, 0, "Filter a repeat one unit shorter as str_contraction: 1 yes,\n0 no", OPT_NUMBER,
     "0|1", "0", OPT_TUNING},
    {"max_error_per_read", 1, 0, "Most errors of a read over its haplotype for it to score; 3 at\nthe syn levels "
     "unless given", OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", "2", OPT_TUNING},
    {"clip_by_minbq", 1, 0, "Clip the reads by --min_base_qual and the trim options before\nscoring: 1 yes, 0 no; "
     "--trim_primer turns it on", OPT_NUMBER, "0|1", "1", OPT_TUNING},
    {"filter_t_alt_frac", 1, 0, "Tumor allele fraction below which a call is filtered as\nlow_t_alt_frac; "
     "--min_tumor_allele_frac's value when not given", OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"min_normalLOD_active", 1, 0, "Normal LOD at or below which a locus is not active", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "1", OPT_TUNING},
    {"max_normalAlt_active", 1, 0, "Alt reads of the normal from which a locus is not active (with\n"
     "--max_fisher_pv_active)", OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", "4",
     OPT_TUNING},
    {"max_fisher_pv_active", 1, 0, "Least Fisher p-value of the normal's alt reads at a locus for\n"
     "--max_normalAlt_active to apply; 0 takes no test", OPT_NUMBER, "[0,1]", "0", OPT_TUNING},
    {"area_info", 1, 0, "Table of each region's reads over its haplotypes", OPT_OUTPUT_FILE},
    {"ann_entropy", 0, 0, "Write each sample's haplotype entropy of the region (HENTROPY)"},
    {"bam_output", 1, 0, "Haplotype BAM of the reads realigned to their haplotypes", OPT_OUTPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

// pre_output and the two record files are written by normal and sharded
// runs and read by sv_solver runs: the algo lists them by mode.
const OptionSpec kTailRows[] = {
    {"sv_mask_ext", 1, 0, "Bases around a structural variant within which small variants\nare dropped; 1000 at syn "
     "level 4 unless given", OPT_NUMBER, "[0,1000000]", "0", OPT_TUNING},
    {"sv_map_cmd", 1, 0, "Aligner command that realigns the structural-variant candidates;\nno realignment when not "
     "given", OPT_COMMAND},
    {"output_sv_pileup", 0, 0, "Look up the structural variants' depths in the coverage files\n"
     "sv_normal_pileup_CONTIG.bpu and sv_tumor_pileup_CONTIG.bpu"},
    {"sv_debug", 0, 0, "Print the structural-variant stage's parameters, progress and\nmemory, and the aligner's "
     "errors"},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"enable_detector", 1, 0, "Enable variant detector again after --disable_detector:\nsnv_indel or sv; none when "
     "not given", OPT_KEYWORD, "list<=2:snv_indel|sv"},
    {"merge", 0, 0, "Merge the partial VCFs given after the output into it"},
    {"merge_sv_data", 0, 0, "Merge the partial data record files given after the output into\nit"},
    {"merge_sv_mate", 0, 0, "Merge the partial mate record files given after the output into\nit"},
    {"sv_solver", 0, 0, "Call the structural variants from --sv_data_tmp_output and\n--sv_mate_tmp_output, and merge "
     "them with --pre_output into the output"},
    {"keep_tmp_output", 0, 0, "Keep the temporary small-variant VCF, SV VCF and record files"},
    {"pre_output", 1, 0, "Small-variant VCF: a normal run writes it, an --sv_solver run\nreads it; a temporary file "
     "when not given", OPT_PATH},
    {"keep_overlap", 1, 0, "Merge overlapping mates into one fragment, not drop one of them:\n0 no, any other value "
     "yes", OPT_NUMBER, "[0,) a switch: 0 off, any other value on", "1", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Where Pardune's rows of the embedded detector's evidence parameters
// (DIze::kEvidenceRows) say more: the support also gates the realignment,
// the mapping quality defaults to a typed --min_map_qual.
const OptionSpec kOwnEvidenceRows[] = {
    {"min_read_support", 1, 0, "Reads a cluster's consensus must exceed in synthetic mode; also\nthe least "
     "support of a breakpoint sent for realignment", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "3", OPT_TUNING},
    {"min_maq_sv", 1, 0, "Least mapping quality of the reads of a pair the\nstructural-variant detector scans; "
     "--min_map_qual's value when\nonly that is given", OPT_NUMBER, "[0,255]", "6", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// The rows after the evidence ones.
const OptionSpec kSvFileRows[] = {
    {"sv_data_tmp_output", 1, 0, "Structural-variant data record file: a sharded run writes it,\nan --sv_solver run "
     "reads it; a temporary file when not given", OPT_PATH},
    {"sv_mate_tmp_output", 1, 0, "Structural-variant mate record file: a sharded run writes it,\nan --sv_solver run "
     "reads it; a temporary file when not given", OPT_PATH},
    {"SVIntrusionThres", 1, 0, "Intruding reads, summed from the longest intrusion, that set a\nclip consensus's "
     "intrusion length", OPT_NUMBER, "[0,) a minimum to reach: a higher one only keeps fewer", "1", OPT_TUNING},
    {"MinSVSize", 1, 0, "Shortest structural variant in bases called", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "150", OPT_TUNING},
    {"MaxSVSize", 1, 0, "Longest structural variant in bases called; no bound when not\ngiven, 1000000 at the syn "
     "levels", OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", nullptr, OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Accepted for compatibility; they change nothing.
const OptionSpec kIgnoredRows[] = {
    {"MinMutLen", 1, 0, "Accepted and ignored", OPT_TEXT},
    {"MinReadSupport", 1, 0, "Accepted and ignored", OPT_TEXT},
    {"InitMinMutLen", 1, 0, "Accepted and ignored", OPT_TEXT},
    {"InitMinReadSupport", 1, 0, "Accepted and ignored", OPT_TEXT},
    {"gaptolinit", 1, 0, "Accepted and ignored", OPT_TEXT},
    {"svtype", 1, 0, "Accepted and ignored", OPT_TEXT},
    {"MinSVMatchedLen", 1, 0, "Accepted and ignored", OPT_TEXT},
    {"isize_margin", 1, 0, "Accepted and ignored", OPT_TEXT},
    {"MinReadPairSupport", 1, 0, "Accepted and ignored", OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// Option prefixes of the syn tables in table-row order, with their table
// and what the table judges.
const struct {
    // Joined with a threshold key this makes the full option name. Lookups use that full name, so
    // snv: and snv:chrx: do not get in each other's way although one begins with the other.
    const char* prefix;
    // First index into SynThresholds, and the table that synThresholdDefault is asked for.
    int table;
    // Ends the help text of the row, after the words about syn level 4.
    const char* judges;
} kSynPrefixes[] = {{"snv:", SYN_SNV, "SNVs"},
                    {"indel:", SYN_INDEL, "indels"},
                    {"snv:chrx:", SYN_SNV_X, "SNVs on X"},
                    {"indel:chrx:", SYN_INDEL_X, "indels on X"}};

// What each syn threshold (in key order) does to a call at syn level 4.
const char* const kSynThresholdHelp[kSynThresholdCount] = {
    "Least tumor LOD with the low-MQ reads (t_lod_fstar)",
    "Least tumor AF with the low-MQ reads (t_lod_fstar)",
    "Least normal LOD at the tumor's AF, low-MQ reads in, off\ngermline-risk sites (germline_risk)",
    "Least normal LOD at the tumor's AF, low-MQ reads in, at\ngermline-risk sites (germline_risk)",
    "Most Fisher p-value of the tumor's and the normal's alt reads,\nPV (germline_risk)",
    "Most Fisher p-value of their high-confidence alt reads, PV2\n(germline_risk)",
    "Summed base qual of the normal's alt reads past which they are\njudged (alt_allele_in_normal)",
    "Share of the normal's depth its high-confidence alt reads stay\nwithin (alt_allele_in_normal)",
    "Most high-confidence alt reads of the normal\n(alt_allele_in_normal)",
    "Events of a region past which a near neighbour filters\n(clustered_events)",
    "Bases to the nearest event under which the events filter\n(clustered_events)",
    "Events of a region from which they filter\n(homologous_mapping_event)",
    "Events of a region past which the normal's alt reads filter\n(multi_event_alt_allele_in_normal)",
    "Most high-confidence alt reads of the normal among many events\n(multi_event_alt_allele_in_normal)",
};

// The 56 syn rows, each at its table's default; the names and texts live
// as long as the process.
const std::vector<OptionSpec>& synRows() {
    // The strings are built completely before a pointer into them is taken. Growing this vector
    // later could move them and leave the rows with dangling names.
    static const std::vector<std::pair<std::string, std::string>> texts = [] {
        std::vector<std::pair<std::string, std::string>> t;
        for (const auto& p : kSynPrefixes)
            for (int k = 0; k < kSynThresholdCount; ++k)
                t.emplace_back(std::string(p.prefix) + kSynThresholdKeys[k],
                               std::string(kSynThresholdHelp[k]) + ";\nat syn level 4, of " + p.judges);
        return t;
    }();
    // Walks prefixes and keys in the same nesting as the texts above, so that i stays in step:
    // with 14 keys, the first indel: row is number 14. Changing one loop order without the other
    // would pair names with the wrong defaults.
    static const std::vector<OptionSpec> rows = [] {
        std::vector<OptionSpec> r;
        size_t i = 0;
        for (const auto& p : kSynPrefixes)
            for (int k = 0; k < kSynThresholdCount; ++k, ++i)
                r.push_back({texts[i].first.c_str(), 1, 0, texts[i].second.c_str(), OPT_NUMBER,
                             "[0,) a threshold of the synthetic calls' filter: any value only filters more or fewer",
                             synThresholdDefault(p.table, k), OPT_TUNING});
        // The parser gets a bare pointer from data() and no length, so the list needs its own end
        // row.
        r.push_back({nullptr, 0, 0, nullptr});
        return r;
    }();
    return rows;
}

// Declared noreturn because the switches in intRule and doubleRule have no break after these
// calls; control must not run on into the next case.
[[noreturn]] void throwNumberRequirement(const std::string& algo, const char* opt, const std::string& text,
                                         const std::string& requirement) {
    throw RuntimeError(formatError(ERR_FMT("%s: %s val %s is %s\n"), algo.c_str(), opt, text.c_str(),
                                   requirement.c_str()));
}

// For text that cannot be read as a number at all; a number outside its bounds goes to
// throwNumberRequirement, which also states the range.
[[noreturn]] void throwNoNumber(const std::string& algo, const char* opt, const std::string& text) {
    throw RuntimeError(formatError(ERR_FMT("%s: Invalid %s value %s\n"), algo.c_str(), opt, text.c_str()));
}

// Whole and decimal ("12x" is a typo, not 12; "0x10" and the once-octal
// "010" are refused); base 0 reads the C notation, as the environment
// setting always has.
int32_t intRule(const std::string& algo, const char* opt, const std::string& text, int lo, int hi,
                int base = kDecimalOnly) {
    // Both bounds are inclusive. With 0 and 255, the text 255 is returned, 256 is reported with
    // the allowed range, and 12x is reported as an invalid value. A value is returned only in the
    // Ok case.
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
    // Callers that want no upper limit pass DBL_MAX, which still lets in finite numbers only.
    double v = 0;
    switch (readFiniteDouble(text.c_str(), &v, lo, hi)) {
        case NumberText::NotANumber: throwNoNumber(algo, opt, text);
        case NumberText::OutOfRange: throwNumberRequirement(algo, opt, text, doubleRangeText(lo, hi));
        case NumberText::Ok: break;
    }
    return v;
}

// The default a row of the table states.
const char* statedDefault(const OptionSpec* table, const char* row) {
    // Returns null both for a name that is not in the table and for a row that states no default,
    // so a caller that needs a text must name a row that has one.
    for (; table->name; ++table)
        if (!strcmp(table->name, row)) return table->def;
    return nullptr;
}

// At syn level 4 small variants this near a structural variant are dropped
// unless --sv_mask_ext is typed.
constexpr int32_t kSynSvMaskExt = 1000;

// ~bit is computed as an int, so the cast brings the result back to eight bits. Clearing bit 4 in
// flags 5 leaves 1, and setting it again gives 5.
void setFlag(uint8_t& flags, uint8_t bit, bool on) { flags = on ? uint8_t(flags | bit) : uint8_t(flags & ~bit); }

}  // namespace

// The order of the steps matters: defaults, option scan, syn presets, option values, then the
// paths of the run mode. Help and merge runs return early and leave both detectors unset.
Pardune::Pardune(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    loadModelOptions(argc, argv);
    // Builds the command line as one quoted string: the opening quote is put here, the closing one
    // after the last word. The words come from recordWords, not from argv.
    std::string line = "\"" + ctx.commandLine + " --algo";
    for (const std::string& w : recordWords) {
        line += ' ';
        appendCommandWord(line, w.c_str());
    }
    fileParam.commandLine = line + "\"";
    fileParam.modelId = modelId;

    // The tables form one list, and row(longindex) finds an option in it by position. Where two
    // tables are passed, the second holds Pardune's own version of rows in the shared one.
    OptionParser parser;
    parser.add(kHeadRows);
    parser.add(kFeatureGraphRows, kOwnFeatureGraphRows);
    parser.add(kMiddleRows);
    parser.add(synRows().data());
    parser.add(kTailRows);
    parser.add(DIze::kEvidenceRows, kOwnEvidenceRows);
    parser.add(kSvFileRows);
    parser.add(kIgnoredRows);
    // Help needs the complete tables but no sample, output name or detector, so it leaves before
    // any of those is asked for.
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser, kUsage);
        return;
    }

    // What the tables do not state: the trimming flags (trim_adaptor's
    // default is its form without a value), the rank-sum switch, and the
    // sizes a leading + of a typed --kmer_sizes adds to.
    param.trim_flags = TNB_TRIM_ADAPTOR;
    // These values are set ahead of the scan because options only change them: a typed
    // --kmer_sizes +35 is meant to add to 10 and 25, which have to be in the list by then.
    param.ps_rank_sum = true;
    readKmerSizes(name, statedDefault(kMiddleRows, "kmer_sizes"), param.kmer_sizes, KMER_LIST_DECIMAL,
                  kSomaticModelReadLength);

    // The scan works on the global state of getopt. The parser is reset on both ways out, so that
    // an exception does not leave that state behind for a later parse.
    try {
        int longindex = 0, c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            std::string opt;
            // A short letter comes back as itself and without a table row, so the long name is
            // filled in by hand. A new short option needs a branch here, or it ends as an unknown
            // option.
            if (c == 'd') opt = "dbsnp";
            else if (c != 0) throw InvalidArgument(name + ": unknown option " + unknownOptionWord(argc, argv));
            else opt = parser.row(size_t(longindex)).name;
            // A flag without a value has a null optarg and becomes an empty text. Where that
            // differs from an empty value, hasArg keeps the distinction.
            const std::string text = optarg ? optarg : "";
            if (opt == "sv_mask_ext") {
                svMaskExt = intRule(name, "sv_mask_ext", text, 0, 1000000);
                // A default stated in the table can come through this loop like a typed option.
                // Remembering which it was lets syn level 4 raise the stated 0 but not a typed 0.
                svMaskExtGiven_ = !parser.givenDefault();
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
                // One mode is kept: if more than one merge option is given, the last one counts.
                mergeMode = opt == "merge" ? MERGE_VCF : opt == "merge_sv_data" ? MERGE_SV_DATA : MERGE_SV_MATE;
            } else if (opt == "disable_detector" || opt == "enable_detector") {
                // The words act in the order they are given, so --disable_detector sv followed by
                // --enable_detector sv leaves the detector on, and the reverse order leaves it
                // off. Names match in either case.
                const bool off = opt == "disable_detector";
                for (const std::string& piece : splitByChar(text, ',')) {
                    if (!strcasecmp(piece.c_str(), "snv_indel")) snvDisabled = off;
                    else if (!strcasecmp(piece.c_str(), "sv")) svDisabled = off;
                    else
                        throw InvalidArgument(formatError(ERR_FMT("%s: Unknown detector %s\n"), name.c_str(),
                                                          piece.c_str()));
                }
            } else if (opt == "pre_output") {
                // An empty name is what the code below takes as "not given", so an empty value
                // typed here would be silently lost.
                refuseEmptyValue(name, "pre_output", text.c_str(), "a file name");
                fileParam.output = text;
            } else if (opt == "sv_data_tmp_output") {
                refuseEmptyValue(name, "sv_data_tmp_output", text.c_str(), "a file name");
                // Slots 3 and 4 of dizeNames are the data and the mate record file. Slots 0 and 1
                // take the normal and the tumor sample name, and slot 2 a file name derived from
                // the output.
                dizeNames[3] = text;
            } else if (opt == "sv_mate_tmp_output") {
                refuseEmptyValue(name, "sv_mate_tmp_output", text.c_str(), "a file name");
                dizeNames[4] = text;
            } else if (opt == "read_flag_mask") {
                refuseEmptyValue(name, "read_flag_mask", text.c_str(), "flag names or a mask");
                // Both detectors must skip the same reads, so the mask goes into both parameter
                // blocks.
                param.read_flag_mask = text;
                svParam.read_flag_mask = text;
            } else if (opt == "annotation") {
                // Repeating the option adds to the list, unlike the options kept in optionMap,
                // where a later value replaces the earlier one.
                for (const std::string& piece : splitByChar(text, ',')) fileParam.annotations.push_back(piece);
            } else {
                // Kept as text and read later by name, so errors in these values appear in the
                // order of applyOptions, not in that of the command line. An option named twice
                // keeps its last value. The rows accepted for compatibility also end here and are
                // not read again.
                ScannedOption& o = optionMap[opt];
                o.hasArg = optarg != nullptr;
                o.text = text;
                o.typed = !parser.givenDefault();
            }
        }
    } catch (...) {
        parser.reset();
        throw;
    }
    // Index of the first word after the options. It is taken before the reset, which may change
    // optind.
    const int rest = optind;
    parser.reset();

    if (svDisabled && snvDisabled)
        throw InvalidArgument(name + ": sv and snv_indel detectors cannot be both disabled\n");
    if (svDisabled && svSolver) throw InvalidArgument(name + ": Cannot run --sv_solver when --disable_sv is on\n");
    if (optionMap.count("given")) {
        // Given variants switch the structural-variant detector off even after --enable_detector
        // sv, because this runs when the scan is over.
        svDisabled = true;
        fileParam.given = optionMap["given"].text;
        // The solver needs the sv detector that given turns off: the run
        // would end with no output and no error.
        if (svSolver)
            throw InvalidArgument(name + ": --given cannot be used with --sv_solver, which needs the sv detector "
                                         "that --given disables");
    }
    // The presets have to be in place first, since applyOptions lays typed values over them and
    // asks for the level to decide whether a stated default may count.
    applySynLevel();
    applyOptions();
    // Only level 4 widens the mask; levels 1 to 3 keep the value from the option.
    if (!svMaskExtGiven_ && param.syndbgmode == 4) svMaskExt = kSynSvMaskExt;
    {
        // The floor keeps the fraction above zero: a filter of 0 is passed on as 0.0001. These
        // parameters are derived from the final options, so this has to follow applyOptions.
        const double af = std::max(param.filter_t_alt_frac, 0.0001);
        // A prune factor of 0 selects LOD pruning for the k-mer graph; the multi-k-mer assembler
        // gets 2 in its place.
        initMultiKmerParam(smallestKmer(param.kmer_sizes), param.prune_factor == 0 ? 2 : param.prune_factor,
                           param.multiKmer, 30, af, 1e-6, kSomaticModelReadLength);
    }

    if (rest >= argc) throw InvalidArgument(name + ": missing output file");
    // Words after the output are partial files and have a meaning in the merge modes alone.
    if (argc - rest > 1 && mergeMode == MERGE_NONE) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[rest];

    if (mergeMode != MERGE_NONE) {
        // A merge reads just its parts, so a run that was started with other input is refused.
        if (ctx.mode != MODE_NON_TRAVERSAL)
            throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        // The first free word is the output and the rest are the parts: for out.vcf a.vcf b.vcf
        // the parts are a.vcf and b.vcf, in that order.
        const std::vector<std::string> parts(argv + rest + 1, argv + argc);
        if (parts.empty()) throw InvalidArgument(name + ": no partial files for merge");
        ownInputs.insert(ownInputs.end(), parts.begin(), parts.end());
        outputs.push_back(outputPath);
        // The merge runs before the run's own check of outputs over inputs.
        checkOutputsAreNotInputs(parts, {outputPath});
        // The merge is finished when the constructor returns. No detector is built and nothing
        // below this block applies.
        if (mergeMode == MERGE_VCF) mergeVcfParts(parts);
        else mergeSvRecordParts(parts);
        return;
    }

    outputs.push_back(outputPath);
    const bool sharded = ctx.mode == MODE_SHARDED;
    if (svSolver) {
        if (sharded) throw InvalidArgument(name + ": --sv_solver and sharded mode are exclusive");
        // A solver run reads these three files, so there is no temporary file to fall back on.
        if (fileParam.output.empty() || dizeNames[3].empty() || dizeNames[4].empty())
            throw InvalidArgument(name + ": --sv_solver requires options " +
                                  "--pre_output -data_tmp_output --mate_tmp_output");
    } else if (!sharded) {
        // With the structural-variant detector off there is nothing to merge afterwards. The small
        // variants go straight to the output, and a --pre_output name is replaced by it.
        if (svDisabled) {
            fileParam.output = outputPath;
            preOutputPath = outputPath;
        }
    } else {
        // A shard's small variants are written to its output file itself, so a second name for
        // them would have no use. The two record files are separate and must be named, unless the
        // structural-variant detector is off.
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
    // Listed with the inputs so that the model file is covered when outputs are compared with what
    // the run reads.
    if (!param.pcr_indel_model_file.empty()) ownInputs.push_back(param.pcr_indel_model_file);

    dizeNames[2] = outputPath + "_sv.data";
    // A run with both detectors and no --pre_output gets a temporary name beside the output:
    // out.vcf gives out.vcf_pre.vcf.gz. An empty fileParam.output is the sign for this, so it must
    // be settled by now.
    if (fileParam.output.empty()) fileParam.tempOutputName = outputPath + "_pre.vcf.gz";
    if (svSolver) return;
    // The detectors are built last because they are handed param, fileParam, svParam and
    // dizeNames, which have to be complete by then.
    snvDetector.reset(new TrevasinNovo(ctx, name, param, fileParam));
    if (!svDisabled) svDetector.reset(new DIze(ctx, name, svParam, dizeNames));
    modeMask |= 2;
}

Pardune::~Pardune() {}

// Returns the name to write to in place of the target. The merges keep it in outputWritten_ and
// must open that name, not the target. An empty name means failure and is thrown with the system's
// reason.
std::string Pardune::stageOwnOutput(const std::string& target) const {
    int err = 0;
    const std::string staged = stageOutput(target, &err);
    if (staged.empty())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open output file %s: %s\n"), name.c_str(),
                                       target.c_str(), strerror(err)));
    return staged;
}

void Pardune::applySynLevel() {
    // The environment setting wins over the flag, even downwards: --syn_mode with a setting of 2
    // gives level 2, and with 0 it gives no synthetic calling. Base 0 also lets the setting be
    // written as 0x4.
    int level = optionMap.count("syn_mode") ? 4 : 0;
    if (const char* env = settingValue(Setting::Syndbgmode)) level = intRule(name, "syndbgmode", env, 0, 4, 0);
    param.syndbgmode = level;
    // The structural-variant detector learns only whether a level is on, not which one.
    svParam.syn_mode = level != 0;
    // The thresholds are checked whether or not a level uses them: a value
    // that is no number is refused, never taken unread.
    for (const auto& p : kSynPrefixes)
        for (int k = 0; k < kSynThresholdCount; ++k) {
            // Names are built the same way as in synRows, prefix and then key, so that a row of
            // the table is found here. A bad value stops the run at level 0 too, but is stored
            // just for levels above it.
            const std::string opt = std::string(p.prefix) + kSynThresholdKeys[k];
            auto it = optionMap.find(opt);
            if (it == optionMap.end()) continue;
            const double v = doubleRule(name, opt.c_str(), it->second.text, 0, DBL_MAX);
            if (level != 0) SynThresholds[p.table][k] = v;
        }
    if (level == 0) return;
    // A preset written from here on survives only because applyOptions reads its row through
    // givenUnlessSyn. One added here without that guard would be overwritten by the default its
    // row states.
    param.fg.minMapQual = param.min_map_qual_active = param.min_map_qual_tumor = 6;
    param.flags |= TNB_NO_MAPQ_CAP | TNB_IGNORE_NORMAL_LOD_LOC;
    // 0 is the place of NONE in the keyword list of applyOptions.
    param.pcr_indel_model = 0;
    param.assemble_mode = 4;
    param.max_error_per_read = 3.0;
}

// Reads optionMap in a fixed order. Where one value is the fallback of another, the fallback is
// set first and the more specific option follows, so moving lines here can change results.
void Pardune::applyOptions() {
    TrevasinNovo::Param& p = param;
    const char* opt = nullptr;
    const std::string* text = nullptr;
    // On a match this leaves the name and text in opt and text, which the readers below use
    // without being told the option. A reader must therefore come right after a successful given;
    // asking for another option in between would make it read that one's value.
    auto given = [&](const char* o) {
        auto it = optionMap.find(o);
        if (it == optionMap.end()) return false;
        opt = o;
        text = &it->second.text;
        return true;
    };
    auto integer = [&](int lo, int hi) { return intRule(name, opt, *text, lo, hi); };
    auto real = [&](double lo, double hi) { return doubleRule(name, opt, *text, lo, hi); };
    // For whole numbers without a natural upper limit: 0 up to INT_MAX, so negative values are
    // refused and the result fits the field.
    auto count = [&](int32_t& field) {
        field = integer(0, INT_MAX);
    };
    auto fraction = [&](double& field) { field = real(0, 1); };
    auto lod = [&](double& field) { field = real(0, DBL_MAX); };
    // The check is made on the double, before the value is narrowed to the float field.
    auto lodF = [&](float& field) { field = float(real(0, DBL_MAX)); };
    // Takes exactly 0 or 1 and changes one bit, leaving the other flags as they are.
    auto flagBit = [&](uint8_t bit) { setFlag(p.flags, bit, integer(0, 1) != 0); };
    // Typed, not a row's stated default.
    auto typed = [&](const char* o) {
        auto it = optionMap.find(o);
        return it != optionMap.end() && it->second.typed;
    };
    // A row the syn levels set keeps their value unless it is typed.
    const bool syn = p.syndbgmode != 0;
    // With a level on, a stated default is passed over and the preset stays, while a typed value
    // still replaces it. With --syn_mode alone assemble_mode stays 4; adding --assemble_mode 1
    // makes it 1.
    auto givenUnlessSyn = [&](const char* o) { return given(o) && (!syn || typed(o)); };

    // The sample name is stored twice, as each detector gets it from its own structure. The same
    // holds for the tumor sample, in slot 1.
    if (given("normal_sample")) fileParam.normalSample = dizeNames[0] = *text;
    if (given("tumor_sample")) fileParam.tumorSample = dizeNames[1] = *text;
    // One value serves the feature graph, the active loci and the tumor reads, so that the three
    // start from the same reads.
    if (givenUnlessSyn("min_map_qual")) {
        p.fg.minMapQual = p.min_map_qual_active = p.min_map_qual_tumor = integer(0, 255);
        // The structural-variant detector has a default of its own.
        if (typed("min_map_qual")) {
            // The given marks tell the detector which values were set by the user: 0 is the
            // mapping quality, 1 MaxSVSize, 2 MinSVSize and 3 SVIntrusionThres.
            svParam.min_maq_sv = p.min_map_qual_tumor;
            svParam.given[0] = 1;
        }
    }
    if (given("MaxSVSize")) {
        count(svParam.MaxSVSize);
        // This row states no default, so being given already means typed and the mark can be set
        // outright. The next two rows have defaults and must ask typed.
        svParam.given[1] = 1;
    }
    if (given("MinSVSize")) {
        count(svParam.MinSVSize);
        svParam.given[2] = typed("MinSVSize");
    }
    // The stated default is the detector's threshold when the row is not
    // given (its given mark clear); the block's own initial value is unread.
    if (given("SVIntrusionThres")) {
        count(svParam.SVIntrusionThres);
        svParam.given[3] = typed("SVIntrusionThres");
    }
    // Start of a chain: this fraction fills filter_t_alt_frac, which in turn fills the two
    // feature-graph ratios. With just --min_tumor_allele_frac 0.05 all of them are 0.05; adding
    // --filter_t_alt_frac 0.02 makes the filter and the ratios 0.02. The options of the ratios are
    // read further down and so have the last word.
    if (given("min_tumor_allele_frac")) p.min_tumor_allele_frac = float(real(0, 1));
    // Goes through a float, so a text of 0.03 arrives as about 0.0299999993. A typed
    // --filter_t_alt_frac keeps the precision of a double.
    p.filter_t_alt_frac = double(p.min_tumor_allele_frac);
    if (given("filter_t_alt_frac")) fraction(p.filter_t_alt_frac);
    p.fg.minIndelRatio = p.fg.minSnpRatio = p.filter_t_alt_frac;
    if (given("ann_entropy")) p.ann_entropy = true;
    if (given("min_base_qual")) p.min_base_qual = integer(0, 255);
    if (given("min_base_qual_asm")) p.min_base_qual_asm = integer(0, 255);
    if (given("min_clip_len")) p.min_clip_len = integer(0, 255);
    if (givenUnlessSyn("pcr_indel_model")) {
        // The position in this list is the stored level, so the order must not change. Keywords
        // match in either case and are tried before files: a model file called none needs a path
        // such as ./none.
        static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
        int level = -1;
        for (int i = 0; i < 4; ++i)
            if (!strcasecmp(text->c_str(), kModels[i])) level = i;
        if (level >= 0) p.pcr_indel_model = level;
        else if (!text->empty() && access(text->c_str(), F_OK) == 0) p.pcr_indel_model_file = *text;
        else throw InvalidArgument(formatError(ERR_FMT("%s: invalid PCR indel model %s\n"), name.c_str(), text->c_str()));
    }
    if (given("phmm_param")) {
        // An empty text would look the same as no parameters at all, so it is refused.
        refuseEmptyValue(name, "phmm_param", text->c_str(), "key=value items for the pair HMM");
        p.phmm_param = *text;
    }
    if (given("phasing")) p.phasing = integer(0, 1) != 0;
    if (given("phmm_chunk_size")) count(p.phmm_chunk_size);
    if (given("prune_factor")) p.prune_factor = integer(0, kHaplotypeCallerMaxPruneFactor);
    if (given("prune_init_err")) fraction(p.prune_init_err);
    // LODs are logarithms and these two may be negative, so they need a range of their own in
    // place of the lod reader, which starts at 0.
    if (given("prune_min_lod")) p.prune_min_lod = real(-20, 200);
    if (given("prune_min_seed_lod")) p.prune_min_seed_lod = real(-20, 200);
    if (given("prune_max_vars")) p.prune_max_vars = integer(0, 10000);
    if (givenUnlessSyn("assemble_mode")) count(p.assemble_mode);
    if (given("resample_depth")) count(p.resample_depth);
    if (given("resample_read_len")) p.resample_read_len = integer(0, 100000);
    if (given("fg_min_base_qual")) p.fg.minBaseQual = integer(0, 255);
    if (given("use_non_uniq_kmer")) p.use_non_uniq_kmer = integer(0, 1) != 0;
    if (given("kmer_iter_step")) p.kmer_iter_step = integer(1, 100);
    // -1 is allowed as a way to switch the extra tries off, and for the size below as no bound;
    // the count reader would refuse it.
    if (given("kmer_iter_max_cnt")) p.kmer_iter_max_cnt = integer(-1, 100);
    if (given("kmer_iter_max_size")) p.kmer_iter_max_size = integer(-1, kMaxKmerSize);
    if (given("fg_min_depth")) count(p.fg.minDepth);
    if (given("fg_min_indel_support")) count(p.fg.minIndelSupport);
    // Replaces the ratio taken from filter_t_alt_frac above, so it has to stay after that
    // assignment.
    if (given("fg_min_indel_ratio")) fraction(p.fg.minIndelRatio);
    if (given("fg_min_snp_support")) count(p.fg.minSnpSupport);
    if (given("fg_min_snp_ratio")) fraction(p.fg.minSnpRatio);
    if (given("fg_min_scaffold_support")) count(p.fg.minScaffoldSupport);
    if (given("fg_max_haplotype")) p.fg.maxHaplotypes = integer(0, 4096);
    if (given("fg_extend_softclip")) p.fg.extendSoftClip = integer(0, 1) != 0;
    // The preset's -10 among them.
    if (given("fg_extend_softclip_thresh")) p.fg.extendSoftClipThresh = integer(-10000, 10000);
    if (given("dbsnp")) fileParam.dbsnp = *text;
    // Checked here so that a dbSNP file whose contigs do not fit the reference stops the run
    // before a detector is built.
    if (!fileParam.dbsnp.empty() && !checkVcfContigs(context->reference, fileParam.dbsnp.c_str(), false))
        throw InvalidArgument(name + ": Contigs in vcf " + fileParam.dbsnp + " are not compatible with reference");
    // The field is a list, but the option fills it with exactly one file, dropping whatever it
    // held. The panel of normals below works the same way.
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
    // Reads into a list that already holds the default sizes, which is what a leading + builds on.
    if (given("kmer_sizes"))
        readKmerSizes(name, text->c_str(), p.kmer_sizes, KMER_LIST_DECIMAL, kSomaticModelReadLength);
    if (givenUnlessSyn("min_map_qual"))
        p.fg.minMapQual = p.min_map_qual_active = p.min_map_qual_tumor = integer(0, 255);
    // The presets of a syn level set this bit and the next one, so the stated default of 0 must
    // not clear them. The repeat-contraction flag is not among the presets and needs no guard.
    if (givenUnlessSyn("no_mapq_cap")) flagBit(TNB_NO_MAPQ_CAP);
    if (givenUnlessSyn("ignore_normal_lod_loc")) flagBit(TNB_IGNORE_NORMAL_LOD_LOC);
    if (given("filter_str_contraction")) flagBit(TNB_FILTER_STR_CONTRACTION);
    if (givenUnlessSyn("max_error_per_read")) lod(p.max_error_per_read);
    if (given("clip_by_minbq")) p.clip_by_minbq = integer(0, 1) != 0;
    if (given("trim_primer")) {
        // The path goes into the primer trimmer's parameter text, where a
        // comma would begin a parameter of its own.
        if (text->find(',') != std::string::npos)
            throw InvalidArgument(formatError(
                ERR_FMT("%s: --trim_primer value %s holds a comma, which no amplicon table name may hold\n"),
                name.c_str(), text->c_str()));
        // Primer trimming depends on the clipping, so it is switched on here, after
        // --clip_by_minbq has been read. With both options typed, --clip_by_minbq 0 has no effect.
        p.trim_primer = *text;
        p.clip_by_minbq = true;
    }
    if (given("min_normalLOD_active")) lod(p.min_normalLOD_active);
    if (given("max_normalAlt_active")) count(p.max_normalAlt_active);
    if (given("max_fisher_pv_active")) fraction(p.max_fisher_pv_active);
    if (given("area_info")) fileParam.areaInfo = *text;
    if (given("bam_output")) fileParam.bamOutput = *text;
    if (given("trim_adaptor")) {
        // The bare form has an empty text, which the integer reader would refuse, so hasArg is
        // asked first. --trim_adaptor and --trim_adaptor 1 set the bit, 0 clears it, and the other
        // trim flags stay.
        const bool on = !optionMap["trim_adaptor"].hasArg || integer(0, 1) != 0;
        p.trim_flags = on ? (p.trim_flags | TNB_TRIM_ADAPTOR) : (p.trim_flags & ~TNB_TRIM_ADAPTOR);
    }
    if (given("trim_soft_clip")) p.trim_flags |= TNB_TRIM_SOFT_CLIP;
    // Any whole number from 0 up is accepted, and anything but 0 switches the merging of mates on.
    if (given("keep_overlap")) count(p.keep_overlap);
    // From here on the values belong to the structural-variant detector's own block. They are read
    // even when that detector is off, so a bad value is still refused.
    if (given("max_locus_gap")) count(svParam.max_locus_gap);
    if (given("min_read_support")) count(svParam.min_read_support);
    if (given("max_seq_padding")) svParam.max_seq_padding = integer(0, 100000);
    if (given("min_mut_len")) count(svParam.min_mut_len);
    if (given("init_min_read_support")) count(svParam.init_min_read_support);
    if (given("max_isize")) count(svParam.max_isize);
    // The preset's -500 among them.
    if (given("min_isize")) svParam.min_isize = integer(-100000000, 100000000);
    // A typed --min_map_qual stands for the detector's unless this is typed too.
    if (given("min_maq_sv") && (typed("min_maq_sv") || !typed("min_map_qual")))
        svParam.min_maq_sv = integer(0, 255);
}

// Joins the parts one after another in the order given, without sorting records. parts must not be
// empty, which the constructor has checked.
void Pardune::mergeVcfParts(const std::vector<std::string>& parts) {
    VCFHeader header;
    readVcfHeader(parts[0], header);
    // Takes the largest contig group of the first part's header as the genome order, the first one
    // if sizes are equal. Without contig lines the order stays empty.
    std::vector<Contig> order;
    for (const auto& group : header.getContigs())
        if (group.second.size() > order.size()) order = group.second;
    // Parts out of order or given twice would make an unsorted output
    // beside an index that claims otherwise.
    checkVcfPartOrder(name, parts, order);
    // The small-variant output is never a gVCF: plain records, one by one.
    VCFWriter writer(name);
    writer.param.preset = "vcf";
    // Staged only after the order check, so that refused parts leave no half-made output behind.
    outputWritten_ = stageOwnOutput(outputPath);
    writer.open(outputWritten_);
    for (const std::string& part : parts) writer.merge(part);
    writer.close();
}

// Works on the first contig group of the first part's header: the checks and the merge both get
// that same list. As in mergeVcfParts, parts must hold at least one file.
void Pardune::mergeSvRecordParts(const std::vector<std::string>& parts) {
    const std::string& first = parts[0];
    // Record files carry no sample columns: only a read error counts.
    VCFHeader header;
    readVcfHeader(first, header);
    const auto groups = header.getContigs();
    // Goes to the error stream before the check below, so the count is also seen when it is 0 and
    // the run stops.
    fprintf(stderr, "hdr contig set size %d\n", int(groups.size()));
    // Without contig lines the records could not be placed in genome order.
    if (groups.empty())
        throw InvalidArgument(name + ": partial file " + first + " has no contig definitions (##contig lines)");
    // The merge drops records on contigs outside its list and trusts every
    // part to be whole and sorted: a part of another run, or one cut short,
    // would be merged silently wrong.
    checkSortedVcfParts(name, parts, groups.begin()->second);
    // Comes after the checks, so that a part that is refused does not touch the output.
    outputWritten_ = stageOwnOutput(outputPath);
    mergeVcfFileList(name, groups.begin()->second, parts, outputWritten_, &header, 0, context->pool);
}
