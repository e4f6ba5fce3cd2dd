// The Vuzizavazi algo: options and their checks, the annotation choices, the
// objects shared by every engine, and the merge of the shards' results.
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algo/qcal/AlgoCommandLine.h"
#include "algo/vcall/FeatureGraphOptions.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "base/OutputStaging.h"
#include "base/Settings.h"
#include "base/StringUtil.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/reads/ReadCache.h"

// ------------------------------------------------------------------ algo

const OptionSpec Vuzizavazi::kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix", OPT_TEXT},
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"call_conf", 1, 0, "Call confidence level", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"emit_conf", 1, 0, "Emit confidence level", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf",
     OPT_KEYWORD, "variant|confident|all|gvcf", "variant"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial",
     OPT_KEYWORD, "coalescent|multinomial", "coalescent", OPT_TUNING},
    {"given", 1, 0, "Call only the variants given in a vcf file: its sites'\n"
     "alleles; no sample column is read", OPT_INPUT_FILE},
    {"gq_bands", 1, 0, "GQ band thresholds of gvcf mode, each in [1, 1000]: LO, LO-HI or\nLO-HI/STEP joined by commas",
     OPT_NUMBER, "list<=1000:[1,1000]", "1-60,60-99/10,99", OPT_TUNING},
    {"indel_heterozygosity", 1, 0, "Prior probability of an indel at a site", OPT_NUMBER, "(0,1)", "0.000125",
     OPT_TUNING},
    {"kmer_sizes", 1, 0,
     "K-mer sizes of the assembler, joined by commas; a leading +\nadds to the sizes\n"
     "Costly at its length bound: each size assembles every\n"
     "region again" OPT_COSTLY_TOGETHER(1000),
     OPT_NUMBER, "list<=32:[1,1000]", "10,25", OPT_TUNING, OPT_COSTLY_HIGH},
    {"kmer_missing_rate", 1, 0, "Rate at which a k-mer of the reads goes missing, for the\nassembler", OPT_NUMBER,
     "(0,1)", "1e-9", OPT_TUNING},
    {"merge", 0, 0, "Merge the partial VCFs given after the output into it"},
    {"max_alt_alleles", 1, 0,
     "Most ALT alleles of a site; 0 takes a number from the ploidy" COSTLY_MAX_ALT_ALLELES_HELP
     OPT_COSTLY_TOGETHER(1000),
     OPT_NUMBER, "[0,1000]", "0", OPT_TUNING, OPT_COSTLY_HIGH},
    {"min_base_qual", 1, 0, "Minimum base quality to consider", OPT_NUMBER, "[0,255]", "10", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a read taken", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative",
     OPT_KEYWORD, "none|hostile|aggressive|conservative", "conservative", OPT_TUNING},
    {"phasing", 1, 0,
     "Phasing of diploid samples in gvcf mode (none in another):\n0 none, 1 phased, -1 phased where the sample is "
     "diploid\nand none where not; 1 refuses a sample that is not diploid",
     OPT_NUMBER, "[-1,1]", "-1", OPT_TUNING},
    {"phmm_chunk_size", 1, 0, "Reads per chunk of the PairHMM step", OPT_NUMBER,
     "[0,) cells per scoring task: a larger one only splits the work less", "1000"},
    // Free text: a model sets numbers and keywords only.
    {"phmm_param", 1, 0, "PairHMM parameters, key=value joined by commas; the model's own\nwhen not given", OPT_TEXT,
     nullptr, nullptr, OPT_FIXED, OPT_CHEAP, kHaploPhmmKeys},
    {"ploidy", 1, 0,
     "Sample ploidy" COSTLY_PLOIDY_HELP OPT_COSTLY_TOGETHER(1000),
     OPT_NUMBER, "[1,32]", "2", OPT_TUNING, OPT_COSTLY_HIGH},
    {"prune_factor", 1, 0,
     "Pruning factor in the kmer graph" COSTLY_PRUNE_FACTOR_HELP OPT_COSTLY_TOGETHER(1000),
     OPT_NUMBER, "[0,1000]", "2", OPT_TUNING, OPT_COSTLY_LOW},
    {"refconf_margin", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,) taken for the command line and read by no computation", "20", OPT_TUNING},
    {"snp_heterozygosity", 1, 0, "Prior probability of a SNP at a site", OPT_NUMBER, "(0,1)", "0.001", OPT_TUNING},
    {"sample", 1, 0, "Samples to call and their order, joined by commas; every sample\nof the reads when not given",
     OPT_TEXT},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, "Assemblers of a region: 0 k-mer, 1 or 4 k-mer or (at\n--resample_depth) feature-graph, "
     "2 feature-graph, 3 both;\n+8 the multi-k-mer assembler", OPT_NUMBER, "[0,4]|[8,12]", "1", OPT_TUNING},
    {"assemble_qlen", 1, 0, "Regions queued for assembly per engine; -1 twice the pool's\nthreads, 0 none", OPT_NUMBER,
     "-1|[0,10000]", "-1"},
    {nullptr, 0, 0, nullptr},
};

// The rows after the feature-graph ones.
const OptionSpec Vuzizavazi::kOptionsTail[] = {
    {"bam_output", 1, 0, "Haplotype BAM of the reads realigned to their haplotypes", OPT_OUTPUT_FILE},
    {"max_region_size", 1, 0,
     "Largest active region in bases" COSTLY_REGION_SIZE_HELP OPT_COSTLY_TOGETHER(1000),
     OPT_NUMBER, "[1,100000]", "300", OPT_TUNING, OPT_COSTLY_HIGH},
    {"region_extension", 1, 0,
     "Bases added around regions, and the engine's lag behind the\ndriver" COSTLY_REGION_EXTENSION_HELP
     OPT_COSTLY_TOGETHER(1000),
     OPT_NUMBER, "[0,1000]", "100", OPT_TUNING, OPT_COSTLY_HIGH},
    {"expect_dcov_MK", 1, 0, "Expected depth of the multi-k-mer assembler", OPT_NUMBER, "[1,1000000]", "1000",
     OPT_TUNING},
    {"output_assemble_metric", 0, 0, "Report the assembly-metric histograms"},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"coalign_hap", 1, 0, "Align the haplotypes together before scoring: 1 yes, 0 no", OPT_NUMBER, "0|1", "0",
     OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Vuzizavazi's own row of the shared feature-graph options.
const OptionSpec kOwnFeatureGraphRows[] = {
    FG_MAX_HAPLOTYPE_ROW(1000),
    {nullptr, 0, 0, nullptr},
};

// Both the help text and parseOptions fill their parser here, so the two see the same rows. The
// order of the add calls fixes the index of each row, and parseOptions turns the index getopt
// reports back into a name through the same parser.
void Vuzizavazi::addOptionRows(OptionParser& parser) {
    parser.add(kOptions);
    parser.add(kFeatureGraphRows, kOwnFeatureGraphRows);
    parser.add(kOptionsTail);
}

// Works in a fixed order: record the command line, parse, settle what the options imply for one
// another, then build the shared objects from the final param. Help mode and a merge return early,
// which leaves pairHMM, activityTable and hapBamWriter null, so later code has to allow for that.
Vuzizavazi::Vuzizavazi(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    // Has to come before the words are recorded, or the options a model adds would be absent from
    // the command line written to the outputs.
    loadModelOptions(argc, argv);
    // The typed words and the options a model adds.
    std::vector<char*> words = recordArgv();
    commandLine = buildAlgoCommandLine(ctx.commandLine.c_str(), int(words.size()), words.data());
    addCommandLine(int(words.size()), words.data());
    // Returns before any option is parsed or required input checked, so help can be asked for
    // without an output name, reads or a reference.
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        addOptionRows(parser);
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.vcf[.gz]\n\n");
        return;
    }
    parseOptions(argc, argv);

    // parseOptions leaves optind at the first word that is not an option, which is the output
    // name. With argc 10 and optind 9 one word is left, the output; with optind 10 there is none
    // and this throws.
    if (optind >= argc) throwMissingOutput(name);
    // A merge only concatenates partial outputs: nothing else applies.
    if (finishMergeOptions(argc, argv)) return;
    // Stands after the merge exit because a merge takes its partial VCFs as further words behind
    // the output, while a calling run accepts the output alone.
    if (argc - optind > 1) throwExtraArgument(name);
    checkRequiredInputs(name, ctx, true, true);
    // MQ0 is off unless the annotation option names it again.
    removeInfoAnnotation("MQ0");
    finishCallerOptions(argc, argv);
    // Needs the parsed emit mode, ploidy and phasing together, so it cannot be done while the
    // options are still arriving in whatever order they were typed.
    settleAnnotations();

    // The argument is the index parseOptions found for the model keyword, 3 (conservative) by
    // default. The phmm_param items are applied afterwards, so they override what the chosen model
    // set up.
    pairHMM.reset(new PairHMM(param.pcr_indel_model));
    if (!param.phmm_param.empty()) {
        std::map<std::string, double> params;
        // Two separate refusals: text that does not split into key=value items fails here, while
        // items that read well but are not accepted by the pair HMM fail at setParams below.
        if (!parsePhmmParams(param.phmm_param, params))
            throw InvalidArgument(
            formatError(ERR_FMT("%s: invalid phmm_param format %s\n"), name.c_str(), param.phmm_param.c_str()));
        if (!pairHMM->setParams(params))
            throw InvalidArgument(
            formatError(ERR_FMT("%s: invalid phmm_param settings %s\n"), name.c_str(), param.phmm_param.c_str()));
    }
    // Replaces the typed value by the limit in force for the ploidy, so code that runs later reads
    // a settled number and not the 0 that asks for one. It must wait for the whole parse, since
    // ploidy may be typed after max_alt_alleles.
    param.max_alt_alleles = siteAltLimit(name, param.max_alt_alleles, param.ploidy);
    activityTable.reset(new ActivityTable(param.ploidy));
    try {
        // 0.5 / ploidy is a floating-point division: 0.25 for a diploid sample, 0.125 for ploidy
        // 4. The option's lower bound of 1 keeps the divisor from being zero.
        initPruneParam(smallestKmer(param.kmer_sizes), param.prune_factor, param.pruneParam, 30,
                       0.5 / param.ploidy, param.kmer_missing_rate, kModelReadLength);
    } catch (const InvalidArgument& e) {
        // Puts the algo's name in front, as the other option errors have it. Exceptions of other
        // types pass through unchanged.
        throw InvalidArgument(name + ": " + e.what());
    }
    // The writer exists only when bam_output was given, and init, done and merge test the pointer
    // instead of the option. The name is checked first, so a bad one is refused before anything is
    // built; the file itself is opened in init.
    if (!bamOutput.empty()) {
        HapBamWriter::checkOutputName(name, bamOutput);
        OutputHeader out(ctx.reads ? ctx.reads->getHeader() : nullptr);
        out.addProgram("quorvane-" + name, commandLine, "");
        hapBamWriter.reset(new HapBamWriter(&ctx, out, {}));
        outputs.push_back(bamOutput);
    }
    if (const char* dbg = settingValue(Setting::Dbgloc)) debug.parse(dbg);
}

// Brings emit mode, ploidy and phasing into agreement. On return param.phasing is nonzero only for
// gVCF output of diploid samples, and the PID and PGT fields follow it. In gVCF mode the default
// -1 stays -1 for ploidy 2 and becomes 0 for ploidy 4, while an explicit 1 with ploidy 4 throws.
void Vuzizavazi::settleAnnotations() {
    if (emitMode == EMIT_GVCF) {
        // Overrides any call_conf and emit_conf given on the command line.
        callConf = emitConf = 0;
        for (const char* k : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(k);
    }
    if (emitMode != EMIT_GVCF) {
        // Outside gVCF mode even an explicit 1 is dropped without an error, so the diploid check
        // below is not reached.
        param.phasing = 0;
    } else if (param.phasing != 0) {
        if (param.ploidy == 2) {
            addFormatAnnotation("PID");
            addFormatAnnotation("PGT");
        } else if (param.phasing > 0) {
            throw InvalidArgument(name + ": phasing is only supported for diploid samples");
        } else {
            param.phasing = 0;
        }
    }
    // Reached with 0 from each way of switching phasing off, including an option value of 0. The
    // branch that adds the two fields leaves phasing nonzero, so it is never undone here.
    if (param.phasing == 0) {
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }
}

// Reads one option per turn and checks its value by itself; rules that involve several options are
// left to the constructor. A repeated number or keyword replaces the earlier one, whereas
// phmm_param, annotation and sample accumulate.
void Vuzizavazi::parseOptions(int argc, char** argv) {
    OptionParser parser;
    addOptionRows(parser);
    // An empty occurrence among others has a meaning (an empty item).
    parser.refusesEmptyValueItself("phmm_param");
    bool phmmParamSeen = false;
    int longindex = 0, c;
    Param& p = param;
    while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
        const char* opt = nullptr;
        // Rows with no short letter come back as 0 and are named through their index; dbsnp is the
        // one row of this algo's own tables with a letter. throwUnknownOption must not return,
        // because opt would still be null at the strcmp calls below.
        if (c == 0) opt = parser.row(size_t(longindex)).name;
        else if (c == 'd') opt = "dbsnp";
        else throwUnknownOption(name);
        const char* arg = optarg;
        // Captures opt and arg by reference, so it serves only the option of the current turn.
        auto integer = [&](int32_t& field, long lo, long hi, const char* message) {
            field = callerIntOption(name, opt, arg, lo, hi, message);
        };
        // Sets no limits of its own; an option with a narrower range has to test the field after
        // the call, as kmer_missing_rate does.
        auto number = [&](double& field) { field = parseDoubleOption(name, opt, arg, -HUGE_VAL, HUGE_VAL); };
        if (!strcmp(opt, "kmer_sizes")) {
            readKmerSizes(name, arg, p.kmer_sizes, KMER_LIST_C_NOTATION, kModelReadLength);
        } else if (!strcmp(opt, "kmer_missing_rate")) {
            number(p.kmer_missing_rate);
            // The first test is written as a negation so that NaN is refused too. The second
            // refuses rates so small that 1 - rate rounds to 1 in a double: 1e-17 fails, the
            // default 1e-9 passes.
            if (!(p.kmer_missing_rate > 0 && p.kmer_missing_rate < 1) || !(1.0 - p.kmer_missing_rate < 1.0))
                throw InvalidArgument(formatError(ERR_FMT("%s: invalid kmer_missing_rate %s\n"), name.c_str(), arg));
        } else if (!strcmp(opt, "max_alt_alleles")) {
            integer(p.max_alt_alleles, 0, kMaxAltAlleles, ": invalid max_alt_alleles ");
        } else if (!strcmp(opt, "min_base_qual")) {
            integer(p.min_base_qual, 0, 255, ": invalid min_base_qual ");
            // Keeps the second threshold equal to the first; without this line it would stay at
            // its default of 10 whatever was typed.
            p.min_base_qual2 = p.min_base_qual;
        } else if (!strcmp(opt, "min_map_qual")) {
            integer(p.min_map_qual, 0, 255, ": invalid min_map_qual ");
        } else if (!strcmp(opt, "pcr_indel_model")) {
            static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
            int found = -1;
            // Case is ignored, and the position in kModels is the number handed to PairHMM:
            // "hostile" gives 1. Reordering the names would change the model chosen, and the
            // default of 3 in Param relies on the order as well.
            for (int i = 0; i < 4; ++i)
                if (!strcasecmp(arg, kModels[i])) found = i;
            if (found < 0)
                throw InvalidArgument(formatError(ERR_FMT("%s: invalid PCR indel model %s\n"), name.c_str(), arg));
            p.pcr_indel_model = found;
        } else if (!strcmp(opt, "phasing")) {
            // -1, the default, phases diploid samples only.
            integer(p.phasing, -1, 1, nullptr);
        } else if (!strcmp(opt, "phmm_chunk_size")) {
            integer(p.phmm_chunk_size, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "phmm_param")) {
            // Tests the flag and not whether the text is empty, so that an empty first occurrence
            // still counts as an item: "" followed by "b=2" gives ",b=2", and "a=1" followed by ""
            // gives "a=1,".
            if (phmmParamSeen) p.phmm_param += ',';
            p.phmm_param += arg;
            phmmParamSeen = true;
        } else if (!strcmp(opt, "ploidy")) {
            integer(p.ploidy, 1, kMaxPloidy, ": invalid ploidy ");
        } else if (!strcmp(opt, "prune_factor")) {
            // The prune model's depth search grows with the square of it.
            integer(p.prune_factor, 0, kMaxPruneFactor, nullptr);
        } else if (!strcmp(opt, "refconf_margin")) {
            integer(p.refconf_margin, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "trim_soft_clip")) {
            // Sets the lowest bit and keeps the default one, so 2 becomes 3.
            p.trim_flags |= 1;
        } else if (!strcmp(opt, "assemble_mode")) {
            integer(p.assemble_mode, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "assemble_qlen")) {
            integer(p.assemble_qlen, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "resample_depth")) {
            integer(p.resample_depth, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "resample_read_len")) {
            integer(p.resample_read_len, 1, INT_MAX, ": invalid resample_read_len ");
        } else if (!strcmp(opt, "fg_min_base_qual")) {
            integer(p.fg_min_base_qual, 0, 255, ": invalid fg_min_base_qual ");
        } else if (!strcmp(opt, "fg_min_depth")) {
            integer(p.fg_min_depth, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "fg_min_indel_support")) {
            integer(p.fg_min_indel_support, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "fg_min_indel_ratio")) {
            number(p.fg_min_indel_ratio);
        } else if (!strcmp(opt, "fg_min_snp_support")) {
            integer(p.fg_min_snp_support, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "fg_min_snp_ratio")) {
            number(p.fg_min_snp_ratio);
        } else if (!strcmp(opt, "fg_min_scaffold_support")) {
            integer(p.fg_min_scaffold_support, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "fg_max_haplotype")) {
            integer(p.fg_max_haplotype, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "fg_extend_softclip")) {
            int32_t v = 0;
            integer(v, INT_MIN, INT_MAX, nullptr);
            // Only 1 switches this on; any other integer, 2 or -1 included, leaves it off. This
            // differs from coalign_hap below, where every nonzero value counts as yes.
            p.fg_extend_softclip = v == 1;
        } else if (!strcmp(opt, "fg_extend_softclip_thresh")) {
            integer(p.fg_extend_softclip_thresh, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "bam_output")) {
            bamOutput = arg;
        } else if (!strcmp(opt, "max_region_size")) {
            integer(p.max_region_size, 1, kMaxRegionSize, ": invalid max_region_size ");
        } else if (!strcmp(opt, "region_extension")) {
            integer(p.region_extension, 0, kMaxRegionExtension, ": invalid region_extension ");
        } else if (!strcmp(opt, "expect_dcov_MK")) {
            integer(p.expect_dcov_MK, INT_MIN, INT_MAX, nullptr);
        } else if (!strcmp(opt, "output_assemble_metric")) {
            p.output_assemble_metric = true;
        } else if (!strcmp(opt, "read_flag_mask")) {
            // The current mask goes in and the result replaces it, so a second occurrence starts
            // from what the first one left.
            p.read_flag_mask = int32_t(parseReadFlagMask(p.read_flag_mask, arg, p.read_flag_fixed));
        } else if (!strcmp(opt, "coalign_hap")) {
            int32_t v = 0;
            integer(v, INT_MIN, INT_MAX, nullptr);
            p.coalign_hap = v != 0;
        } else if (!strcmp(opt, "annotation") || !strcmp(opt, "sample")) {
            refuseEmptyValue(name, opt, arg,
                             !strcmp(opt, "sample") ? "sample names separated by commas"
                                                    : "annotation keys separated by commas (a leading ! removes one)");
            // Items are appended in the order typed, so "--sample A,B --sample C" lists A, B, C.
            // The order matters for samples, as it is also the order in which they are called.
            for (std::string& item : splitByChar(arg, ','))
                (!strcmp(opt, "annotation") ? annotationList_ : sampleList_).push_back(std::move(item));
        } else {
            // Options without a branch above, such as emit_mode, call_conf and given, are left to
            // the reader shared by the callers. A new row in the tables needs either a branch here
            // or support there.
            parseCallerOption(opt, arg, true);
        }
    }
    // Occurrences join with commas (an empty last one ends the list); an
    // empty value alone would read as the option left out.
    if (phmmParamSeen && p.phmm_param.empty())
        refuseEmptyValue(name, "phmm_param", "", "key=value items for the pair HMM");
    parser.reset();
}

Vuzizavazi::~Vuzizavazi() = default;

Algo::Engine* Vuzizavazi::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// The haplotype BAM is opened under the name stageOutput returns for it, not under bamOutput
// directly, and only in modes that traverse the reads.
void Vuzizavazi::init() {
    VariantCallAlgo::init();
    if (context->mode == MODE_HELP || context->mode == MODE_NON_TRAVERSAL) return;
    if (hapBamWriter) hapBamWriter->open(stageOutput(bamOutput).c_str());
}

// Runs after the shards have been merged, so metrics holds the sum over their results by the time
// it is printed.
void Vuzizavazi::done() {
    VariantCallAlgo::done();
    if (hapBamWriter) hapBamWriter->close();
    if (param.output_assemble_metric && context->mode != MODE_HELP && context->mode != MODE_NON_TRAVERSAL) {
        metrics.print(stdout);
        fflush(stdout);
    }
}

// Takes ownership of the result and frees it on return. A null result means there is nothing to
// merge and is skipped entirely.
void Vuzizavazi::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    assert(r);
    // release() gives the inner records to the base merge, so r does not free them a second time.
    VariantCallAlgo::merge(shard, r->inner.release());
    if (hapBamWriter) {
        const int ext = param.region_extension;
        // Moves the shard's end back by region_extension, the engine's lag behind the driver, and
        // stops at 0. With an extension of 100, an end of 1000 gives 900 and an end of 50 gives 0.
        // Comparing before subtracting keeps the difference from falling below zero.
        const int bound = shard.end < Locus(ext) ? 0 : int(shard.end - Locus(ext));
        hapBamWriter->merge(r->bamTempPath.c_str(), bound);
    }
    // Adds up the shards' histograms only when the report was asked for; done prints the total.
    if (param.output_assemble_metric) metrics.add(r->metrics);
}

Vuzizavazi::Result::~Result() = default;

// A global built during static initialisation, which ties the class to the name given here.
TemplateAlgoBuilder<Vuzizavazi> vuzizavaziBuilder("Vuzizavazi", "");
