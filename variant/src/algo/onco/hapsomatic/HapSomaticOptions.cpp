/*
 * Turns the command line of the somatic caller into parameters and settings, and holds the helpers
 * that act on them. The tables describe the options; scanOptions collects their texts by name
 * without reading any value, and applyHapSomaticOption then checks one option at a time and stores
 * it in HapSomaticParam or HapSomaticSettings. resolveTumorNormal needs the sample names from that
 * step and turns them into sample indices, while makeSomaticPairHMM builds the pair HMM from the
 * stored model fields. The last functions write and read back the small statistics file kept
 * beside an output, so their two formats must change together.
 */
#include "algo/onco/hapsomatic/HapSomaticOptions.h"
#include "algo/algo/OptionValueText.h"
#include "algo/algo/OptionParser.h"
#include "algo/vcall/FeatureGraphOptions.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/vcall/CallerOptions.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "algo/vcall/pairhmm/PairHMMModel.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/TextUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/io/TextLines.h"

// Only this threshold differs from the defaults of FeatureGraphSettings. The option
// fg_extend_softclip_thresh writes the same field and so replaces it.
FeatureGraphSettings somaticFeatureGraphDefaults() {
    FeatureGraphSettings s;
    s.extendSoftClipThresh = -10;
    return s;
}

// The row with the null name ends the table and must stay last, here and in the tables below. A
// new row also needs a branch of the same name in applyHapSomaticOption, which otherwise returns
// false for it.
const OptionSpec kHapSomaticHeadRows[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider", OPT_NUMBER, "[0,255]", "10", OPT_TUNING},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative, or a model file",
     OPT_KEYWORD_OR_FILE, "none|hostile|aggressive|conservative", "conservative", OPT_TUNING},
    {"phasing", 1, 0, "Phase the calls: 1 yes, 0 no", OPT_NUMBER, "0|1", "1", OPT_TUNING},
    {"phmm_chunk_size", 1, 0, "Reads per chunk of the PairHMM step; 0 or less never cuts a\nregion's", OPT_NUMBER,
     "[0,) cells per scoring task: a larger one only splits the work less", "1000"},
    // Free text: a model sets numbers and keywords only.
    {"phmm_param", 1, 0, "PairHMM parameters, key=value joined by commas; the model's own\nwhen not given", OPT_TEXT, nullptr, nullptr, OPT_FIXED, OPT_CHEAP, kHaploPhmmKeys},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph, at most 1000. 0 means\nadaptive pruning",
     OPT_NUMBER, "[0,1000]", "0", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// The read length starts at 1 because the resampling divides by it; the matching branch enforces
// that bound as well.
const OptionSpec kHapSomaticAssemblyRows[] = {
    {"resample_depth", 1, 0, "Depth from which the feature-graph assembler takes a region", OPT_NUMBER,
     "[0,) a depth from which the feature-graph assembler runs: past the data's, the k-mer one", "100000",
     OPT_TUNING},
    {"resample_read_len", 1, 0, "Read length in bases of the resampling", OPT_NUMBER, "[1,100000]", "100",
     OPT_TUNING},
    FG_MAX_HAPLOTYPE_ROW(25),
    {nullptr, 0, 0, nullptr},
};

// default_af has no default text because its default depends on the run: 1e-6 with a normal sample
// and 5e-8 without. A given value replaces both.
const OptionSpec kHapSomaticSampleRows[] = {
    {"normal_sample", 1, 0, "Normal sample name; tumor only when not given", OPT_TEXT},
    {"tumor_sample", 1, 0, "Tumor sample name (required)", OPT_TEXT},
    {"germline_vcf", 1, 0, "Germline VCF file contains allele frequency", OPT_INPUT_FILE},
    {"default_af", 1, 0,
     "Allele frequency of an allele the germline VCF does not list; when\nnot given, 1e-6 with a normal and 5e-8 "
     "without", OPT_NUMBER, "(0,1)", nullptr, OPT_TUNING},
    {"max_germline_af", 1, 0, "Maximum germline allele frequency in \ntumor-only mode",
     OPT_NUMBER, "[0,1]", "0.01", OPT_TUNING},
    {"pon", 1, 0, "Panel-of-normal file", OPT_INPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

// The two fractions are held to [0,1] again when the value is read. The mode is a plain integer
// that doubles as the seed of the draw.
const OptionSpec kSomaticContaminationRows[] = {
    {"tumor_contamination_frac", 1, 0, "Fraction of the tumor's reads taken away as contamination", OPT_NUMBER,
     "[0,1]", "0", OPT_TUNING},
    {"normal_contamination_frac", 1, 0, "Fraction of the normal's reads taken away as contamination", OPT_NUMBER,
     "[0,1]", "0", OPT_TUNING},
    {"contamination_downsample_mode", 1, 0, "Reads taken away for contamination: 0 the first ones, any\nother value "
     "seeds a random draw", OPT_NUMBER, "[0,) a seed: 0 keeps the first reads, any other value seeds the draw", "1",
     OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// detect_pon takes no argument, its presence alone switches the mode on. In that mode the tumor's
// name is taken from the reads and not from tumor_sample.
const OptionSpec kHapSomaticGateRows[] = {
    {"detect_pon", 0, 0, "Panel-of-normal mode: call the one sample of the reads as the\ntumor"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection",
     OPT_NUMBER, "[0,) a LOD threshold: a higher one only passes fewer calls", "2.0", OPT_TUNING},
    {"min_normal_lod", 1, 0, "Minimum normalLOD", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "2.2", OPT_TUNING},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD to emit", OPT_NUMBER,
     "[0,) a LOD threshold: a higher one only passes fewer calls", "3.0", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// output_original_names and filter_t_alt_frac have no help text, and applyHapSomaticOption refuses
// both as unknown options.
const OptionSpec kHapSomaticMiddleRows[] = {
    {"kmer_sizes", 1, 0, "K-mer sizes of the assembler, joined by commas; a leading +\nadds to the sizes", OPT_NUMBER,
     "list<=32:[1,1000]", "10,25", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a read taken", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, "Most errors of a read over its haplotype for it to score", OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", "2", OPT_TUNING},
    {"max_mnp_distance", 1, 0, "Bases within which SNPs join into an MNP; 0 makes none", OPT_NUMBER,
     "[,1000] a distance: 0 or less makes no MNPs", "1", OPT_TUNING},
    {"independent_mates", 1, 0, "Score the two mates of a pair apart: 1 yes, 0 no", OPT_NUMBER, "0|1", "0",
     OPT_TUNING},
    {"filter_t_alt_frac", 1, 0, nullptr, OPT_TEXT},
    {"merge", 0, 0, "Merge the partial VCFs given after the output into it"},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"bam_output", 1, 0, "Haplotype BAM of the reads realigned to their haplotypes", OPT_OUTPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

// trim_soft_clip is a bare switch, whereas trim_itr_errors and given_include_all take 0 or 1, so
// they can also be turned off explicitly.
const OptionSpec kHapSomaticTailRows[] = {
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"prune_init_err", 1, 0, "Error rate the adaptive pruning starts from", OPT_NUMBER, "[0,1]", "0.001",
     OPT_TUNING},
    {"prune_min_lod", 1, 0, "Least LOD of a path the adaptive pruning keeps", OPT_NUMBER, "[-20,200]", "1",
     OPT_TUNING},
    {"prune_min_seed_lod", 1, 0, "Least LOD of a seed of the adaptive pruning", OPT_NUMBER, "[-20,200]", "4",
     OPT_TUNING},
    {"prune_max_vars", 1, 0,
     "Most variants the adaptive pruning weighs\n"
     "Costly at 10000: each is weighed against every other" OPT_COSTLY_TOGETHER(25),
     OPT_NUMBER, "[0,10000]", "100", OPT_TUNING, OPT_COSTLY_HIGH},
    {"callable_depth", 1, 0, "Minimum depth to be considered callable for output \nstatistics",
     OPT_NUMBER, "[0,) a minimum to reach: a higher one only keeps fewer", "10", OPT_TUNING},
    {"trim_itr_errors", 1, 0, "Clip palindromic read ends: 1 yes, 0 no", OPT_NUMBER, "0|1", "1", OPT_TUNING},
    {"given", 1, 0, "Call the variants given in a vcf file, in addition to others", OPT_INPUT_FILE},
    {"given_include_all", 1, 0, "Write every given variant, called or not: 1 yes, 0 no", OPT_NUMBER, "0|1", "0",
     OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Gathers the options by name, so when one is repeated its last text remains. The parser is reset
// on both ways out, so that a later scan does not start in the middle of this one.
ScannedOptions scanOptions(const std::string& algo, OptionParser& parser, int argc, char** argv) {
    ScannedOptions found;
    int longindex = 0, c;
    while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
        // For these long options getopt returns 0 when it has found a row; any other code is
        // something the tables do not hold.
        if (c != 0) {
            parser.reset();
            throwUnknownOption(algo);
        }
        ScannedOption& o = found[parser.row(size_t(longindex)).name];
        // optarg is null for an option without an argument. hasArg keeps that case apart from an
        // argument that was given but is empty.
        o.hasArg = optarg != nullptr;
        o.text = optarg ? optarg : "";
        // False when the parser supplied the default itself, so a value the user typed can be told
        // from a default with the same text.
        o.typed = !parser.givenDefault();
    }
    parser.reset();
    return found;
}

// The place in the list is the model number handed to PairHMM, so the order must not change. Case
// is ignored: "Conservative" gives 3. Any other text gives -1, which the caller then tries as a
// file name.
int pcrModelNumber(const char* text) {
    static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
    for (int i = 0; i < 4; ++i)
        if (!strcasecmp(text, kModels[i])) return i;
    return -1;
}

// Stores one option and returns true, or returns false with p and s untouched when no branch has
// that name. A value that cannot be read throws. A null arg is treated as an empty text.
bool applyHapSomaticOption(const std::string& algo, const std::string& name, const char* arg, HapSomaticParam& p,
                           HapSomaticSettings& s) {
    const char* opt = name.c_str();
    const char* text = arg ? arg : "";
    // These helpers differ in their bounds: anyInt and flag take the whole int range and real
    // takes any double. Branches that need a tighter range pass their own limits.
    auto anyInt = [&](int32_t& field) { field = callerIntOption(algo, opt, text, INT_MIN, INT_MAX); };
    auto flag = [&]() { return callerIntOption(algo, opt, text, INT_MIN, INT_MAX) != 0; };
    auto real = [&](double& field) { field = parseDoubleOption(algo, opt, text, -HUGE_VAL, HUGE_VAL); };
    // A fraction of reads: outside [0, 1] the downsampling has no meaning.
    auto fraction = [&](double& field) { field = parseDoubleOption(algo, opt, text, 0, 1); };
    FeatureGraphSettings& fg = p.fg;
    if (name == "min_base_qual") {
        p.min_base_qual = callerIntOption(algo, opt, text, 0, 255, ": invalid min_base_qual ");
        // The clipping step has its own threshold field, and this one option keeps both equal.
        p.clip_min_base_qual = p.min_base_qual;
    } else if (name == "pcr_indel_model") {
        // Keywords win over files, so a file called "none" is not opened under that bare name. The
        // file field is cleared first because makeSomaticPairHMM prefers a file whenever one is
        // set; without that, a later keyword would have no effect.
        const int model = pcrModelNumber(text);
        p.pcr_indel_model_file.clear();
        if (model >= 0) p.pcr_indel_model = model;
        else if (*text && access(text, R_OK) == 0) p.pcr_indel_model_file = text;
        else throw InvalidArgument(formatError(ERR_FMT("%s: invalid PCR indel model %s\n"), algo.c_str(), text));
    } else if (name == "phasing") {
        p.phasing = flag();
    } else if (name == "phmm_chunk_size") {
        // 0 or negative: the likelihoods of a region are never cut in chunks.
        p.phmm_chunk_size = callerIntOption(algo, opt, text, INT_MIN, INT_MAX, ": invalid phmm_chunk_size ");
    } else if (name == "phmm_param") {
        refuseEmptyValue(algo, "phmm_param", text, "key=value items for the pair HMM");
        p.phmm_param = text;
    } else if (name == "prune_factor") {
        anyInt(p.prune_factor);
        // Derived on each call, so 0 turns adaptive pruning on and a later 2 turns it off again.
        p.adaptive_prune = p.prune_factor == 0;
    } else if (name == "assemble_mode") {
        anyInt(p.assemble_mode);
    } else if (name == "resample_depth") {
        anyInt(p.resample_depth);
    } else if (name == "resample_read_len") {
        // The resampling divides by it.
        p.resample_read_len = callerIntOption(algo, opt, text, 1, INT_MAX, ": invalid resample_read_len ");
    } else if (name == "fg_min_base_qual") {
        fg.minBaseQual = callerIntOption(algo, opt, text, 0, 255, ": invalid fg_min_base_qual ");
    } else if (name == "fg_min_depth") {
        anyInt(fg.minDepth);
    } else if (name == "fg_min_indel_support") {
        anyInt(fg.minIndelSupport);
    } else if (name == "fg_min_indel_ratio") {
        real(fg.minIndelRatio);
    } else if (name == "fg_min_snp_support") {
        anyInt(fg.minSnpSupport);
    } else if (name == "fg_min_snp_ratio") {
        real(fg.minSnpRatio);
    } else if (name == "fg_min_scaffold_support") {
        anyInt(fg.minScaffoldSupport);
    } else if (name == "fg_max_haplotype") {
        anyInt(fg.maxHaplotypes);
    } else if (name == "fg_extend_softclip") {
        // Only the value 1 turns this on; 2 leaves it off, whereas flag() takes any nonzero value
        // as yes.
        fg.extendSoftClip = callerIntOption(algo, opt, text, INT_MIN, INT_MAX) == 1;
    } else if (name == "fg_extend_softclip_thresh") {
        anyInt(fg.extendSoftClipThresh);
    } else if (name == "normal_sample") {
        s.normal_sample = text;
    } else if (name == "tumor_sample") {
        s.tumor_sample = text;
    } else if (name == "germline_vcf") {
        s.germline_vcf = text;
    } else if (name == "default_af") {
        real(p.default_af);
        // One value serves both modes; defaultPopulationAf in the genotyping later picks the field
        // by whether there is a normal sample.
        p.default_af_tumor_only = p.default_af;
    } else if (name == "max_germline_af") {
        real(p.max_germline_af);
    } else if (name == "pon") {
        // The setting is a list, but the option replaces its whole content, so a second value does
        // not add a panel to the first.
        s.pon.assign(1, text);
    } else if (name == "call_pon_sites") {
        p.call_pon_sites = true;
    } else if (name == "detect_pon") {
        p.detect_pon = true;
    } else if (name == "min_init_tumor_lod") {
        // The field is a float while the reader fills a double, so the value goes through a local
        // and is narrowed afterwards.
        double v = 0;
        real(v);
        p.min_init_tumor_lod = float(v);
    } else if (name == "min_normal_lod") {
        double v = 0;
        real(v);
        p.min_normal_lod = float(v);
    } else if (name == "min_tumor_lod") {
        real(p.min_tumor_lod);
    } else if (name == "tumor_contamination_frac") {
        fraction(p.tumor_contamination_frac);
    } else if (name == "normal_contamination_frac") {
        fraction(p.normal_contamination_frac);
    } else if (name == "contamination_downsample_mode") {
        anyInt(p.contamination_downsample_mode);
    } else if (name == "kmer_sizes") {
        // The current sizes are passed in and changed in place, because a leading + adds to them:
        // the defaults must be in p.kmer_sizes before this runs.
        readKmerSizes(algo, text, p.kmer_sizes, KMER_LIST_TRAILING_COMMA, kSomaticModelReadLength);
    } else if (name == "min_map_qual") {
        anyInt(fg.minMapQual);
        // The same limit goes to the feature graph and to the read filter, so the two do not
        // disagree on which reads are mapped well enough.
        p.read_filter_min_map_qual = fg.minMapQual;
    } else if (name == "output_original_names" || name == "filter_t_alt_frac") {
        // The message is that of an unknown option, although the table has rows for both names.
        throw InvalidArgument(formatError(ERR_FMT("%s: unknown option --%s\n"), algo.c_str(), name.c_str()));
    } else if (name == "max_error_per_read") {
        real(p.max_error_per_read);
    } else if (name == "max_mnp_distance") {
        anyInt(p.max_mnp_distance);
        // Negative distances become 0, so -3 means the same as 0: no SNPs are joined.
        if (p.max_mnp_distance < 0) p.max_mnp_distance = 0;
    } else if (name == "independent_mates") {
        p.independent_mates = flag();
    } else if (name == "merge") {
        s.merge = true;
    } else if (name == "read_flag_mask") {
        refuseEmptyValue(algo, "read_flag_mask", text, "flag names or a mask");
        p.read_flag_mask_text = text;
    } else if (name == "bam_output") {
        // The name is checked before it is stored, so an unsuitable one stops the run while the
        // options are read and not after the calling.
        HapBamWriter::checkOutputName(algo, text);
        s.bam_output = text;
    } else if (name == "trim_soft_clip") {
        // Sets its own bit and leaves the other trim flags as they are.
        p.trim_flags |= SOMATIC_TRIM_SOFT_CLIP;
    } else if (name == "prune_init_err") {
        real(p.prune_init_err);
    } else if (name == "prune_min_lod") {
        real(p.prune_min_lod);
    } else if (name == "prune_min_seed_lod") {
        real(p.prune_min_seed_lod);
    } else if (name == "prune_max_vars") {
        anyInt(p.prune_max_vars);
    } else if (name == "callable_depth") {
        anyInt(p.callable_depth);
    } else if (name == "trim_itr_errors") {
        anyInt(s.trim_itr_errors);
    } else if (name == "given") {
        s.given = text;
    } else if (name == "given_include_all") {
        p.given_include_all = flag();
    } else {
        return false;
    }
    return true;
}

// Finds the sample indices of tumor and normal among the read groups. Both indices must be -1 on
// entry, since -1 is what marks a sample as not yet found. On return tumorIndex is set, and
// normalIndex is set if a normal was named; every other outcome throws.
void resolveTumorNormal(const std::string& algo, const std::vector<ReadGroup>& groups, bool detectPon,
                        HapSomaticSettings& s) {
    checkTumorIsNotNormal(algo, s.tumor_sample, s.normal_sample);
    checkNormalHasTumorContigs(algo, groups.empty() ? nullptr : groups[0].header, s.tumor_sample, s.normal_sample);
    // Only noted in the loop and thrown at the very end, so that a mistyped tumor or normal name
    // is reported as missing and not as an unused sample.
    bool unused = false;
    for (const ReadGroup& rg : groups) {
        const int idx = rg.sampleIndex;
        // Several read groups can belong to one sample and share its index. Without this skip the
        // second lane of a tumor would be refused as a second tumor sample.
        if (idx == s.tumorIndex || idx == s.normalIndex) continue;
        const std::string sample = rg.sample ? rg.sample : "";
        // Here the first sample met becomes the tumor and lends its name to the settings, so a
        // second sample in the reads is an error.
        if (detectPon) {
            if (s.tumorIndex != -1) throw InvalidArgument(algo + ": multiple tumor sample id");
            s.tumorIndex = idx;
            s.tumor_sample = sample;
        } else if (sample == s.tumor_sample) {
            // Reached when two different indices carry the same sample name, since groups with the
            // index already found were skipped above.
            if (s.tumorIndex != -1) throw InvalidArgument(algo + ": multiple tumor sample id");
            s.tumorIndex = idx;
        } else if (!s.normal_sample.empty() && sample == s.normal_sample) {
            if (s.normalIndex != -1) throw InvalidArgument(algo + ": multiple normal sample id");
            s.normalIndex = idx;
        } else {
            unused = true;
        }
    }
    if (s.tumorIndex == -1)
        throw InvalidArgument(algo + ": tumor sample SM tag \"" + s.tumor_sample +
                              "\" is not present in the bam file; " + heldSamplesText(groups));
    // An index of -1 is an error only if a normal was named; with no name it means a tumor-only
    // run.
    if (!s.normal_sample.empty() && s.normalIndex == -1)
        throw InvalidArgument(algo + ": normal sample SM tag \"" + s.normal_sample +
                              "\" is not present in the bam file; " + heldSamplesText(groups));
    if (unused) throw InvalidArgument(algo + ": the input bam file has SM tags that are not being used");
}

// Builds the pair HMM from a model file if one is set and from the model number otherwise, then
// applies the user's parameters. The caller owns the result.
std::unique_ptr<PairHMM> makeSomaticPairHMM(const std::string& algo, const HapSomaticParam& p) {
    std::unique_ptr<PairHMM> hmm(p.pcr_indel_model_file.empty() ? new PairHMM(p.pcr_indel_model)
                                                                : new PairHMM(p.pcr_indel_model_file.c_str()));
    // Set before the user's parameters, so an item of the same name in phmm_param is applied after
    // it.
    hmm->setParams({{"useSymmetricalCap", 1.0}});
    std::map<std::string, double> params;
    if (!p.phmm_param.empty() && !parsePhmmParams(p.phmm_param, params))
        throw InvalidArgument(
            formatError(ERR_FMT("%s: invalid phmm_param format %s\n"), algo.c_str(), p.phmm_param.c_str()));
    // The model passes over names it does not read; here they are mistakes.
    bool known = true;
    for (const auto& item : params) {
        bool found = false;
        // The name list ends with a null pointer, and names must match exactly, including their
        // case.
        for (const char* const* n = HaploModel::kParamNames; *n; ++n) found = found || item.first == *n;
        known = known && found;
    }
    // With an unknown name setParams is not called at all. A value that setParams itself rejects
    // leads to the same message. An empty phmm_param gives an empty map, which passes the name
    // check.
    if (!known || !hmm->setParams(params))
        throw InvalidArgument(
            formatError(ERR_FMT("%s: invalid phmm_param settings %s\n"), algo.c_str(), p.phmm_param.c_str()));
    return hmm;
}

// Moves the end of a shard back by margin, but not below 0: an end of 5000 with margin 1000 gives
// 4000, and an end of 500 gives 0. The work is done in 64 bits so that the difference can go
// negative without wrapping.
int hapBamBound(Locus shardEnd, int margin) {
    const int64_t end = int64_t(shardEnd);
    if (margin > 0 && end < margin) return 0;
    return int(end - margin);
}

// The suffix is added to the whole name, so out.vcf gives out.vcf.stats.
std::string statsPath(const std::string& output) { return output + ".stats"; }

// Writes a heading and one callable line, the two lines readCallableStats expects. The text goes
// to the staged name, while the messages name the final path, which is the one the user knows.
void writeCallableStats(const std::string& algo, const std::string& path, long callable) {
    int err = 0;
    const std::string staged = stageOutput(path, &err);
    FILE* f = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!f) {
        // If staging failed, err already holds its reason; only when the open itself failed is
        // errno the one to report.
        if (!staged.empty()) err = errno;
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open output file %s: %s\n"), algo.c_str(),
                                       path.c_str(), strerror(err)));
    }
    const bool written = fprintf(f, "statistic\tvalue\ncallable\t%ld\n", callable) > 0;
    // Saved before fclose, which may change errno. Output is buffered, so a full disk may show up
    // only at the close; both results are therefore checked, and fclose stands first so the file
    // is closed even after a failed write.
    const int writeErr = errno;
    if (fclose(f) != 0 || !written)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), algo.c_str(), path.c_str(),
                                       strerror(written ? errno : writeErr)));
}

// Returns the callable count from the second line and throws on a missing file or a line that does
// not fit. Lines after the second are not read.
long readCallableStats(const std::string& algo, const std::string& path) {
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in) throw InvalidArgument(algo + ": cannot open file " + path + ", " + strerror(errno));
    // Every call of this throws, so the code after a check can rely on it: past the tab check, for
    // example, tab is a valid position.
    auto refuse = [&](int lineNo, const std::string& why) {
        throw InvalidArgument(algo + ": invalid statistics file " + path + " at line " + std::to_string(lineNo) + ": " +
                              why);
    };
    std::string_view text;
    if (!in->next(&text)) refuse(1, "no heading line \"statistic<TAB>value\"");
    if (endsInCarriageReturn(text.data(), text.size())) refuse(1, "lines end in CR LF (Windows line ends)");
    if (!in->next(&text)) refuse(2, "no callable line \"callable<TAB>COUNT\"");
    if (endsInCarriageReturn(text.data(), text.size())) refuse(2, "lines end in CR LF (Windows line ends)");
    // Copied because the view has no guaranteed terminating zero, which the number check below
    // needs when it reads the value through c_str().
    const std::string line(text);
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) refuse(2, "\"" + line + "\" has no tab between key and value");
    // Only the callable count is summed: another key ("callablx") is no count of it.
    const std::string key = line.substr(0, tab);
    if (key != "callable") refuse(2, "column 1 holds \"" + key + "\" where the key callable belongs");
    // A value that is no whole decimal number (a blank or "+" before it
    // included) would make a sum that means nothing.
    const char* value = line.c_str() + tab + 1;
    int64_t v = 0;
    // The limits 0 and LONG_MAX make the later cast to long exact. "-1", "12x" and a number too
    // large for long are refused with the text quoted.
    if (*value == '+' || readWholeInt64(value, 0, LONG_MAX, &v) != NumberText::Ok)
        refuse(2, "column 2 holds \"" + std::string(value) + "\", which is no count (a whole number >= 0)");
    return long(v);
}
