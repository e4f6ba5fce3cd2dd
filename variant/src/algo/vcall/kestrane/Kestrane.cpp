// The Kestrane algo: options and their checks, the header choices, the
// objects shared by every engine, and the merge of the shards' results.
#include "algo/vcall/kestrane/Kestrane.h"
#include "algo/vcall/kestrane/KestraneModelApply.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>

#include "algo/qcal/AlgoCommandLine.h"
#include "algo/vcall/CallerOptions.h"
#include "algo/vcall/FeatureGraphOptions.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Settings.h"
#include "base/StringUtil.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/reads/ReadCache.h"

// The names here must match the strings compared in parseOptions. A row without a branch there,
// such as call_conf or gq_bands, goes on to parseCallerOption, and a name that neither knows ends
// as an unknown option. The second column follows getopt: 0 takes no value, 1 requires one, 2
// makes it optional. The row with a null name ends the table.
const OptionSpec Kestrane::kOptions[] = {
    {"anchor_length", 1, 0, "Wildcard bases added at the edges of a cut window", OPT_NUMBER, "[0,1000]", "5",
     OPT_TUNING},
    {"anchor_thresh", 1, 0, "Least anchor of those wildcard bases; above 0 turns them on", OPT_NUMBER, "[0,1000]",
     "0", OPT_TUNING},
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix", OPT_TEXT},
    {"apply", 1, 0, "Model-scored copy of the output VCF, written beside it with\n--model", OPT_PATH},
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"var_type", 1, 0, "Variant types to call: comma separated list of\nsnp, indel or bnd, or all", OPT_KEYWORD,
     "list<=4:snp|indel|bnd|all", "snp,indel"},
    {"call_conf", 1, 0, "Call confidence level", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"emit_conf", 1, 0, "Emit confidence level", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf",
     OPT_KEYWORD, "variant|confident|all|gvcf", "variant"},
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping: 1 on, 0 off, -1 on\nunless bnd is "
     "called", OPT_NUMBER, "[-1,1]", "-1", OPT_TUNING},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial",
     OPT_KEYWORD, "coalescent|multinomial", "coalescent", OPT_TUNING},
    {"given", 1, 0, "Call only the variants given in a vcf file", OPT_INPUT_FILE},
    {"gq_bands", 1, 0, "GQ band thresholds of gvcf mode, each in [1, 1000]: LO, LO-HI or\nLO-HI/STEP joined by commas",
     OPT_NUMBER, "list<=1000:[1,1000]", "1-60,60-99/10,99", OPT_TUNING},
    {"indel_heterozygosity", 1, 0, "Prior probability of an indel at a site", OPT_NUMBER, "(0,1)", "0.000125",
     OPT_TUNING},
    {"kmer_sizes", 1, 0, "K-mer sizes of the assembler, joined by commas; a leading +\nadds to the sizes", OPT_NUMBER,
     "list<=32:[1,1000]", "10,25", OPT_TUNING},
    {"kmer_missing_rate", 1, 0, "Rate at which a k-mer of the reads goes missing, for the\nassembler", OPT_NUMBER,
     "(0,1)", "1e-9", OPT_TUNING},
    {"merge", 0, 0, "Merge the partial VCFs given after the output into it"},
    {"max_alt_alleles", 1, 0,
     "Most ALT alleles of a site; 0 takes a number from the ploidy" COSTLY_MAX_ALT_ALLELES_HELP
     OPT_COSTLY_TOGETHER(500),
     OPT_NUMBER, "[0,1000]", "0", OPT_TUNING, OPT_COSTLY_HIGH},
    {"min_base_qual", 1, 0, "Minimum base quality to consider", OPT_NUMBER, "[0,255]", "10", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a read taken", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative, or a model file",
     OPT_KEYWORD_OR_FILE, "none|hostile|aggressive|conservative", "conservative", OPT_TUNING},
    // -1 decides by the ploidy, 1 is the pairwise phaser, 2 the graph one.
    {"phasing", 1, 0,
     "Phasing of diploid samples: 0 none, 1 the pairwise phaser,\n2 the graph phaser, -1 the pairwise phaser where "
     "the\nsample is diploid and none where not;\n1 and 2 refuse a sample that is not diploid",
     OPT_NUMBER, "[-1,2]", "-1", OPT_TUNING},
    {"phmm_chunk_size", 1, 0, "Reads per PairHMM batch of region calling", OPT_NUMBER,
     "[0,) cells per scoring task: a larger one only splits the work less", "1000"},
    // Free text: a model sets numbers and keywords only.
    {"phmm_param", 1, 0, "PairHMM parameters, key=value joined by commas; the model's own\nwhen not given", OPT_TEXT,
     nullptr, nullptr, OPT_FIXED, OPT_CHEAP, kHaploPhmmKeys},
    {"ploidy", 1, 0,
     "Sample ploidy" COSTLY_PLOIDY_HELP OPT_COSTLY_TOGETHER(500),
     OPT_NUMBER, "[1,32]", "2", OPT_TUNING, OPT_COSTLY_HIGH},
    {"prune_factor", 1, 0,
     "Pruning factor in the kmer graph" COSTLY_PRUNE_FACTOR_HELP OPT_COSTLY_TOGETHER(500),
     OPT_NUMBER, "[0,1000]", "2", OPT_TUNING, OPT_COSTLY_LOW},
    {"prune_min_depth", 1, 0, "Depth below which the prune factor is 1", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "0", OPT_TUNING},
    {"refconf_margin", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,) taken for the command line and read by no computation", "20", OPT_TUNING},
    {"snp_heterozygosity", 1, 0, "Prior probability of a SNP at a site", OPT_NUMBER, "(0,1)", "0.001", OPT_TUNING},
    {"sample", 1, 0, "Samples to call and their order, joined by commas; every sample\nof the reads when not given",
     OPT_TEXT},
    {"trim_adaptor", 2, 0, "Adaptor trimming: --trim_adaptor or 1 on, 0 off; off when not\ngiven", OPT_NUMBER, "0|1",
     nullptr, OPT_TUNING},
    {"trim_large_insert", 1, 0, "Another name of --trim_large_indel, whose default holds when\nneither is given", OPT_NUMBER, "[0,10000]", nullptr, OPT_TUNING},
    {"trim_large_indel", 1, 0, "Bases kept next to large insertions and deletions, twice over;\n0 none", OPT_NUMBER,
     "[0,10000]", "0", OPT_TUNING},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"trim_str_errors", 1, 0, "Clipping of short tandem repeat errors: 0 off, 1 the repeats,\n2 and above the window "
     "too", OPT_NUMBER, "[0,) a level: 1 trims repeat errors, 2 and above also the window alike", "0", OPT_TUNING},
    {"assemble_mode", 1, 0, "Assembler choice and path bits of region assembly", OPT_NUMBER,
     "[0,4]|[8,12]|[16,20]", "8", OPT_TUNING},
    {"assemble_qlen", 1, 0, "Regions queued for assembly per scan; -1 twice the pool's\nthreads, 0 none", OPT_NUMBER,
     "[-1,10000]", "-1"},
    {nullptr, 0, 0, nullptr},
};

// Kestrane's own rows of the shared feature-graph options.
const OptionSpec Kestrane::kOwnFeatureGraphRows[] = {
    {"resample_depth", 1, 0, "Depth that switches the assemblers", OPT_NUMBER,
     "[0,) a depth from which the feature-graph assembler runs: past the data's, the k-mer one", "10000",
     OPT_TUNING},
    FG_MAX_HAPLOTYPE_ROW(500),
    {nullptr, 0, 0, nullptr},
};

// The rows after the feature-graph ones.
const OptionSpec Kestrane::kOptionsTail[] = {
    {"bam_output", 1, 0, "Haplotype BAM of the reads realigned to their haplotypes", OPT_OUTPUT_FILE},
    {"max_region_size", 1, 0,
     "Largest active region in bases" COSTLY_REGION_SIZE_HELP OPT_COSTLY_TOGETHER(500),
     OPT_NUMBER, "[1,100000]", "300", OPT_TUNING, OPT_COSTLY_HIGH},
    {"region_extension", 1, 0,
     "Bases active regions widen by into windows, and the scan's lag" COSTLY_REGION_EXTENSION_HELP
     OPT_COSTLY_TOGETHER(500),
     OPT_NUMBER, "[-15,1000]", "100", OPT_TUNING, OPT_COSTLY_HIGH},
    {"active_metric", 1, 0, "Activity value: 0 probability of a variant site, 1 QUAL, 2 QUAL\nper depth", OPT_NUMBER,
     "0|1|2", "0", OPT_TUNING},
    {"active_thresh", 1, 0, "Activity threshold in place of the tracker's own; 0 keeps its\nown", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "0", OPT_TUNING},
    {"mk_expect_dcov", 1, 0, "Target depth of the multi-k-mer assembler", OPT_NUMBER, "[1,1000000]", "1000",
     OPT_TUNING},
    {"output_assemble_metric", 0, 0, "Report the assembly-metric histograms"},
    {"min_base_qual_asm", 1, 0, "Least base quality of assembly and clipping", OPT_NUMBER, "[0,255]", "6",
     OPT_TUNING},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"coalign_hap", 1, 0, "Align the haplotypes together in the multi-k-mer assembler:\n1 yes, 0 no", OPT_NUMBER,
     "0|1", "0", OPT_TUNING},
    {"local_prune", 1, 0, "Local pruning of the multi-k-mer assembler: 1 yes, 0 no", OPT_NUMBER, "0|1", "0",
     OPT_TUNING},
    {"check_softclip_len", 1, 0, "Length in bases of a dangling end the assembler checks; 0 none", OPT_NUMBER,
     "[0,) a dangling end's length to check: held to the haplotype's length", "0", OPT_TUNING},
    {"mk_estimate_param", 1, 0, "Estimate the multi-k-mer assembler's parameters: 1 yes, 0 no", OPT_NUMBER, "0|1",
     "0", OPT_TUNING},
    {"mk_max_hapcnt", 1, 0,
     "Most haplotypes of the multi-k-mer assembler\n"
     "Costly at 4096: each is aligned to every read" OPT_COSTLY_TOGETHER(500),
     OPT_NUMBER, "[1,4096]", "16", OPT_TUNING, OPT_COSTLY_HIGH},
    {"mk_avg_bq", 1, 0, "Average base quality the multi-k-mer assembler assumes", OPT_NUMBER, "[0,255]", "30",
     OPT_TUNING},
    {"mk_max_init_hapcnt", 1, 0,
     "Initial haplotype cap of the multi-k-mer assembler; -1 none\n"
     "Costly at 4096: each is extended and scored" OPT_COSTLY_TOGETHER(500),
     OPT_NUMBER, "[-1,4096]", "-1", OPT_TUNING, OPT_COSTLY_HIGH},
    {"corr_kmer_size", 1, 0, "K-mer size of read error correction before assembly; -1 off", OPT_NUMBER, "[-1,1000]",
     "-1", OPT_TUNING},
    {"corr_max_paths", 1, 0, "Most paths of read error correction", OPT_NUMBER, "[1,100000]", "1024", OPT_TUNING},
    {"corr_prune_factor", 1, 0, "Prune factor of read error correction", OPT_NUMBER, "[0,1000]", "2", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Both the help text and parseOptions build their parser here, so what is printed and what is
// accepted come from the same rows in the same order. A new table has to be added here to reach
// either.
void Kestrane::addOptionRows(OptionParser& parser) {
    parser.add(kOptions);
    parser.add(kFeatureGraphRows, kOwnFeatureGraphRows);
    parser.add(kOptionsTail);
}

// Works in stages that depend on each other: model options, the recorded command line, parsing,
// checks across options, and only then the shared objects built from the settled param. Help and
// merge runs return early, so pairHMM, activityTable and the writers are not created for them. A
// bad setting ends construction with an exception, before init opens the haplotype BAM.
Kestrane::Kestrane(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    loadModelOptions(argc, argv);
    // The typed words and the options a model adds.
    std::vector<char*> words = recordArgv();
    commandLine = buildAlgoCommandLine(ctx.commandLine.c_str(), int(words.size()), words.data());
    addCommandLine(int(words.size()), words.data());
    // Help needs neither an output name nor inputs, so it leaves before parsing and before the
    // checks that would refuse their absence.
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        addOptionRows(parser);
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.vcf[.gz]\n\n");
        return;
    }
    parseOptions(argc, argv);

    // Parsing leaves optind at the first word that is not an option, which has to be the output.
    // The two checks after this one count from the same position.
    if (optind >= argc) throwMissingOutput(name);
    // A merge only concatenates partial outputs: nothing else applies.
    if (finishMergeOptions(argc, argv)) return;
    // Comes after the merge branch, because a merge takes its partial VCFs as further words; any
    // other run takes exactly one word after the options.
    if (argc - optind > 1) throwExtraArgument(name);
    checkRequiredInputs(name, ctx, true, true);
    if (!applyPath.empty() && modelFile.empty()) throw InvalidArgument(name + ": cannot apply without a model");
    // MQ0 is off unless the annotation option names it again.
    removeInfoAnnotation("MQ0");
    // Runs after MQ0 is removed, so that an annotation option naming it can bring it back, and
    // before settleAnnotations, which has the last word on the annotations that depend on the emit
    // mode, phasing and ploidy.
    finishCallerOptions(argc, argv);
    if (!applyPath.empty()) {
        // The stage follows the output file as it grows: a stream or a
        // remote object cannot be followed.
        if (outputPath == "-" || outputPath.find("://") != std::string::npos || outputWrittenInPlace(outputPath))
            throw InvalidArgument(name + ": apply needs a local output file, not " + outputPath);
        outputs.push_back(applyPath);
        // Only constructed here: init starts it once the writer has a path to follow, and done
        // finishes it after the base class has finished.
        modelApply.reset(new ModelApply(outputPath, applyPath, modelFile, name));
    }
    // Has to come before param is used to build anything, since it can change param.phasing and
    // can still refuse the options. It relies on the emit mode and ploidy being final.
    settleAnnotations();
    // A shrunk window holds no reference for the region's edges, where the
    // reference blocks of a gVCF would be left out.
    if (emitMode == EMIT_GVCF && param.region_extension < 0)
        throw InvalidArgument(name + ": region_extension " + std::to_string(param.region_extension) +
                              " is negative: with --emit_mode gvcf a shrunk region window would leave the "
                              "reference positions at the region's edges without blocks");

    Param& p = param;
    // A model file wins over the keyword number. parseOptions clears the path on each occurrence
    // of pcr_indel_model, so the last one given decides which constructor runs.
    if (!p.pcrIndelModelPath.empty()) pairHMM.reset(new PairHMM(p.pcrIndelModelPath.c_str()));
    else pairHMM.reset(new PairHMM(p.pcr_indel_model));
    if (!p.phmm_param.empty()) {
        std::map<std::string, double> params;
        // Two failures are told apart: text that does not split into key=value items is a format
        // error, while items that parse but that the pair HMM refuses are a settings error.
        if (!parsePhmmParams(p.phmm_param, params))
            throw InvalidArgument(
            formatError(ERR_FMT("%s: invalid phmm_param format %s\n"), name.c_str(), p.phmm_param.c_str()));
        // Applied on top of the PCR indel model chosen above, so a value given here replaces the
        // one the pair HMM was constructed with. In the other order the typed value would have
        // nothing to act on.
        if (!pairHMM->setParams(params))
            throw InvalidArgument(
            formatError(ERR_FMT("%s: invalid phmm_param settings %s\n"), name.c_str(), p.phmm_param.c_str()));
    }
    // Needed before siteAltLimit, which is to receive a real limit: a max_alt_alleles of 0 is
    // first replaced by the default for the ploidy.
    settleParam(p, filterChimeric_, variantTypeMask);
    p.max_alt_alleles = siteAltLimit(name, p.max_alt_alleles, p.ploidy);
    activityTable.reset(new ActivityTable(p.ploidy));
    try {
        // The allele fraction expected of a variant: one copy among the ploidy when the parameters
        // are estimated, half of that otherwise. For ploidy 2 this gives 0.5 and 0.25, for ploidy
        // 4 it gives 0.25 and 0.125. The ploidy is at least 1 after parsing, so the division is
        // defined.
        const double af = (p.mk_estimate_param != 0 ? 1.0 : 0.5) / p.ploidy;
        initPruneParam(smallestKmer(p.kmer_sizes), p.prune_factor, p.multiKmerParam, p.mk_avg_bq, af,
                       p.kmer_missing_rate, kModelReadLength);
    } catch (const InvalidArgument& e) {
        // The prune setup does not know which algo called it, so its message is thrown again with
        // the algo's name in front, like the other option errors.
        throw InvalidArgument(name + ": " + e.what());
    }
    // The name is checked before the header is built, so a bad one is refused early. The writer is
    // created here but opened in init, so a later error in this constructor leaves no opened BAM
    // behind. Without reads the header starts from a null source.
    if (!bamOutput.empty()) {
        HapBamWriter::checkOutputName(name, bamOutput);
        OutputHeader out(ctx.reads ? ctx.reads->getHeader() : nullptr);
        out.addProgram("quorvane-" + name, commandLine, "");
        hapBamWriter.reset(new HapBamWriter(&ctx, out, {}));
        outputs.push_back(bamOutput);
    }
    if (const char* dbg = settingValue(Setting::Dbgloc)) debug.parse(dbg);
    if (debug.level != 0 && p.mk_estimate_param != 0) {
        // The k-mer size and prune factor the model picks per depth, for
        // the largest window a region can have.
        MultiKmerAssembler mk;
        setUpMultiKmer(mk, p, p.mk_expect_dcov, variantTypeMask);
        // With the defaults the window is 300 + 2 * 100 = 500 bases: the region and its extension
        // on both sides. The sum is taken in 64 bits and held to INT_MAX before it is narrowed to
        // int.
        mk.printParamTable(p.prune_min_depth, p.mk_expect_dcov, smallestKmer(p.kmer_sizes),
                           int(std::min<int64_t>(INT_MAX, int64_t(p.max_region_size) + 2 * int64_t(p.region_extension))),
                           p.prune_factor);
    }
}

// Turns option values that mean "decide for me" into definite ones, working only on its arguments.
// The mask and flag bits are added and never cleared, so bits set earlier by other options
// survive.
void Kestrane::settleParam(Param& p, int filterChimeric, int variantTypeMask) {
    if (p.max_alt_alleles == 0) p.max_alt_alleles = defaultMaxAltAlleles(p.ploidy);
    // A positive choice holds whatever is called; a negative one filters unless bnd is among the
    // types. The default snp,indel gives mask 3 and filters, while snp,bnd gives mask 9 and keeps
    // the chimeric reads, as they can be the evidence for a breakend.
    const bool chimeric = filterChimeric > 0 || (filterChimeric < 0 && !(variantTypeMask & 8));
    if (chimeric) p.readExcludeMask |= kChimericReadFlag;
    // Any one of the three options needs clip lengths from trimming, so each alone is enough to
    // set the bit.
    if (p.check_softclip_len > 0 || p.trim_large_indel > 0 || p.anchor_thresh > 0) p.trimFlags |= TRIM_CLIP_LENGTH;
}

// Reconciles the annotations with the emit mode, phasing and ploidy, so that the output does not
// declare fields the run has no values for. It runs once, after all options are read, because each
// of them may come in any order on the command line.
void Kestrane::settleAnnotations() {
    if (emitMode == EMIT_GVCF) {
        // Replaces both thresholds whatever was set before, as a gVCF also has to describe sites
        // that are not confident variants.
        callConf = emitConf = 0;
        for (const char* k : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(k);
    }
    // Three outcomes for a phasing other than 0. With ploidy 2 it stays, including -1, and the
    // phase annotations are added. With ploidy 4, an explicit 1 or 2 throws, since the user asked
    // for something that cannot be done, while -1 quietly becomes 0.
    if (param.phasing != 0) {
        if (param.ploidy == 2) {
            addFormatAnnotation("PID");
            addFormatAnnotation("PGT");
        } else if (param.phasing > 0) {
            throw InvalidArgument(name + ": phasing is only supported for diploid samples");
        } else {
            param.phasing = 0;
        }
    }
    // Tested again instead of using an else, because the block above may just have turned -1 into
    // 0. The phase fields then have to go even if the annotation option named them.
    if (param.phasing == 0) {
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }
}

// Builds a bit mask: 1 for snp, 2 for indel, 8 for bnd, so "snp,bnd" gives 9 and "all" gives 11.
// Case does not matter and a repeated item changes nothing. The word all is taken only as the
// whole value. settleParam tests the same bit 8, so the numbers must agree in both places.
void Kestrane::parseVarType(const char* value) {
    if (!strcasecmp(value, "all")) {
        variantTypeMask = 1 | 2 | 8;
        return;
    }
    int mask = 0;
    for (const std::string& item : splitByChar(value, ',')) {
        if (!strcasecmp(item.c_str(), "snp")) mask |= 1;
        else if (!strcasecmp(item.c_str(), "indel")) mask |= 2;
        else if (!strcasecmp(item.c_str(), "bnd")) mask |= 8;
        else throw InvalidArgument(name + ": unknown variant type " + item);
    }
    // Stored only after every item has been recognised; an unknown item throws with the previous
    // mask still in place.
    variantTypeMask = mask;
}

// Stores each option as it comes and checks only what concerns that one value. Rules that join
// several options wait for the constructor, settleParam and settleAnnotations, because the options
// may come in any order. For most options a later occurrence simply overwrites an earlier one;
// phmm_param collects its occurrences instead.
void Kestrane::parseOptions(int argc, char** argv) {
    OptionParser parser;
    addOptionRows(parser);
    // An empty occurrence among others has a meaning (an empty item).
    parser.refusesEmptyValueItself("phmm_param");
    // Tells an option never given from one given with an empty value, which the text of phmm_param
    // alone cannot do.
    bool phmmParamSeen = false;
    int longindex = 0, c;
    Param& p = param;
    FeatureGraphSettings& fg = p.fgSettings;
    // The parser can also hand out a row's default, which givenDefault reports, so a branch may
    // run for an option nobody typed.
    while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
        const char* opt = nullptr;
        // A return of 0 means a long option, whose index counts through all the tables joined by
        // addOptionRows; the name is then looked up once, so the branches below do not depend on
        // the order of rows. The one short form, d, is given its long name.
        if (c == 0) opt = parser.row(size_t(longindex)).name;
        else if (c == 'd') opt = "dbsnp";
        else throwUnknownOption(name);
        // Null for an option typed without a value, as trim_soft_clip and a bare --trim_adaptor
        // are, so only branches whose option must have a value may use it unchecked.
        const char* arg = optarg;
        // message: the algo's own text for a value outside [lo, hi].
        auto integer = [&](int32_t& field, long lo, long hi, const char* message) {
            field = callerIntOption(name, opt, arg, lo, hi, message);
        };
        // Checks no more than that the value fits an int. An option that needs a narrower range
        // calls integer with its own limits or tests the stored value afterwards.
        auto anyInt = [&](int32_t& field) { integer(field, INT_MIN, INT_MAX, nullptr); };
        // Returns the number instead of storing it, for options that keep only its meaning. The
        // callers differ in what counts as on: coalign_hap takes any value but 0,
        // fg_extend_softclip only 1.
        auto flag = [&]() {
            int32_t v = 0;
            anyInt(v);
            return v;
        };
        // The infinite limits leave the range open here, so this adds no bound of its own for
        // rates and ratios.
        auto number = [&](double& field) { field = parseDoubleOption(name, opt, arg, -HUGE_VAL, HUGE_VAL); };
        if (!strcmp(opt, "anchor_length")) anyInt(p.anchor_length);
        else if (!strcmp(opt, "anchor_thresh")) anyInt(p.anchor_thresh);
        else if (!strcmp(opt, "apply")) {
            // An empty path would look the same as the option left out, since the constructor only
            // tests whether applyPath is empty.
            refuseEmptyValue(name, opt, arg, "a model file");
            applyPath = arg;
        }
        else if (!strcmp(opt, "var_type")) parseVarType(arg);
        else if (!strcmp(opt, "filter_chimeric_reads")) {
            // Reduced to 1, 0 or -1 and not decided yet: what -1 means depends on var_type, which
            // may still follow on the command line. settleParam decides it once everything is
            // read.
            const int32_t v = flag();
            filterChimeric_ = v > 0 ? 1 : v == 0 ? 0 : -1;
        }
        else if (!strcmp(opt, "kmer_sizes")) {
            readKmerSizes(name, arg, p.kmer_sizes, KMER_LIST_C_NOTATION);
        } else if (!strcmp(opt, "kmer_missing_rate")) number(p.kmer_missing_rate);
        else if (!strcmp(opt, "max_alt_alleles"))
            integer(p.max_alt_alleles, 0, kMaxAltAlleles, ": invalid max_alt_alleles ");
        else if (!strcmp(opt, "min_base_qual")) integer(p.min_base_qual, 0, 255, ": invalid min_base_qual ");
        else if (!strcmp(opt, "min_map_qual")) integer(p.min_map_qual, 0, 255, ": invalid min_map_qual ");
        else if (!strcmp(opt, "pcr_indel_model")) {
            // The position in this list is the number handed to the PairHMM constructor, so
            // aggressive is stored as 2. Reordering the names would silently select other models.
            static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
            int found = -1;
            for (int i = 0; i < 4; ++i)
                if (!strcasecmp(arg, kModels[i])) found = i;
            // Cleared first, so that a keyword given after a file takes effect; otherwise the
            // leftover path would still win in the constructor.
            p.pcrIndelModelPath.clear();
            if (found >= 0) {
                // Keywords are tried before the file system, so a readable file that is named like
                // a keyword has to be given with a directory, as in ./none.
                p.pcr_indel_model = found;
            } else if (access(arg, R_OK) == 0) {
                p.pcrIndelModelPath = arg;
                // A model file is an input of the run too, so it is listed with the algo's own
                // inputs.
                ownInputs.push_back(arg);
            } else {
                throw InvalidArgument(formatError(ERR_FMT("%s: invalid PCR indel model %s\n"), name.c_str(), arg));
            }
        } else if (!strcmp(opt, "phasing")) anyInt(p.phasing);  // 2: the graph phaser, other non-zero: pairwise
        else if (!strcmp(opt, "phmm_chunk_size")) anyInt(p.phmm_chunk_size);
        else if (!strcmp(opt, "phmm_param")) {
            // Joins by the flag and not by whether text is present, so an empty occurrence still
            // counts as an item: "a=1" followed by "b=2" gives "a=1,b=2", and "a=1" followed by an
            // empty value gives "a=1,".
            if (phmmParamSeen) p.phmm_param += ',';
            p.phmm_param += arg;
            phmmParamSeen = true;
        } else if (!strcmp(opt, "ploidy")) {
            integer(p.ploidy, 1, kHaplotypeCallerMaxPloidy, ": invalid ploidy ");
        } else if (!strcmp(opt, "prune_factor")) {
            anyInt(p.prune_factor);
            // Tested after storing, not through integer, so that the message can say what the
            // number is for. The throw ends parsing, so the refused value is never used.
            if (p.prune_factor < 0)
                throwValueRequirement(name, opt, arg, "negative: it is the read support below which the graph is pruned");
            // The prune model's depth search grows with the square of it.
            if (p.prune_factor > kMaxPruneFactor)
                throwValueRequirement(name, opt, arg,
                                      "above " + std::to_string(kMaxPruneFactor) +
                                          ", the largest whose prune model is set up in bounded time");
        } else if (!strcmp(opt, "prune_min_depth")) anyInt(p.prune_min_depth);
        else if (!strcmp(opt, "refconf_margin")) anyInt(p.refconf_margin);
        else if (!strcmp(opt, "trim_adaptor")) {
            // The null test has to come first: a bare --trim_adaptor has no text for flag to read
            // and means on. An explicit 0 clears the bit, so the last occurrence wins.
            if (!arg || flag() != 0) p.trimFlags |= TRIM_ADAPTOR;
            else p.trimFlags &= ~uint32_t(TRIM_ADAPTOR);
        } else if (!strcmp(opt, "trim_large_insert") || !strcmp(opt, "trim_large_indel")) {
            // Two names of one value: the default gives way to either typed.
            if (!(parser.givenDefault() && parser.typed("trim_large_insert"))) anyInt(p.trim_large_indel);
        }
        else if (!strcmp(opt, "trim_soft_clip")) p.trimFlags |= TRIM_SOFT_CLIP;
        else if (!strcmp(opt, "trim_str_errors")) anyInt(p.trim_str_errors);
        else if (!strcmp(opt, "assemble_mode")) {
            anyInt(p.assemble_mode);
            // Modes 0 to 4 choose the assemblers (bits 8 and 16 aside); any
            // other would run none and call nothing.
            const std::string valid =
                "out of range: the valid values are 0 to 4 (which assemblers run), each plus 8 for the multi-k-mer "
                "assembler (8 to 12) or plus 16 (16 to 20)";
            // Taking away bits 8 and 16 leaves the base mode, which must be 0 to 4: 12 leaves 4
            // and passes, 13 leaves 5 and is refused, 32 stays 32 and is refused. 24 leaves 0 and
            // passes here, but has both bits and fails the next test.
            if (p.assemble_mode < 0 || (p.assemble_mode & ~(8 | 16)) > 4)
                throwValueRequirement(name, opt, arg, valid);
            // Bit 16 asks the multi-k-mer path (bit 8) for trace assembly,
            // which that assembler does not have; without bit 8 it does nothing.
            if ((p.assemble_mode & 16) && (p.assemble_mode & 8))
                throw InvalidArgument(name + ": assemble_mode value 16 (trace assembly) is not available " + arg);
        }
        else if (!strcmp(opt, "assemble_qlen")) anyInt(p.assemble_qlen);
        else if (!strcmp(opt, "resample_depth")) anyInt(p.resample_depth);
        else if (!strcmp(opt, "resample_read_len")) anyInt(p.resample_read_len);
        else if (!strcmp(opt, "fg_min_base_qual")) integer(fg.fg_min_base_qual, 0, 255, ": invalid fg_min_base_qual ");
        else if (!strcmp(opt, "fg_min_depth")) anyInt(fg.fg_min_depth);
        else if (!strcmp(opt, "fg_min_indel_support")) anyInt(fg.fg_min_indel_support);
        else if (!strcmp(opt, "fg_min_indel_ratio")) number(fg.fg_min_indel_ratio);
        else if (!strcmp(opt, "fg_min_snp_support")) anyInt(fg.fg_min_snp_support);
        else if (!strcmp(opt, "fg_min_snp_ratio")) number(fg.fg_min_snp_ratio);
        else if (!strcmp(opt, "fg_min_scaffold_support")) anyInt(fg.fg_min_scaffold_support);
        else if (!strcmp(opt, "fg_max_haplotype")) anyInt(fg.fg_max_haplotype);
        else if (!strcmp(opt, "fg_extend_softclip")) fg.fg_extend_softclip = flag() == 1;
        else if (!strcmp(opt, "fg_extend_softclip_thresh")) anyInt(fg.fg_extend_softclip_thresh);
        else if (!strcmp(opt, "bam_output")) bamOutput = arg;
        else if (!strcmp(opt, "max_region_size")) {
            // Region cutting advances by this much at a time.
            integer(p.max_region_size, 1, kMaxRegionSize, ": invalid max_region_size ");
        } else if (!strcmp(opt, "region_extension")) {
            // Negative values down to the lower limit are allowed at this point. Their conflict
            // with gvcf mode is tested in the constructor, since emit_mode may come later on the
            // command line.
            anyInt(p.region_extension);
            if (p.region_extension > kLargestRegionExtension)
                throwValueRequirement(name, opt, arg,
                                      "above " + std::to_string(kLargestRegionExtension) +
                                          ": a region's window reaches this far past it on each side, well beyond "
                                          "the reads that overlap the region, and every haplotype is aligned against "
                                          "the whole window, so time and memory grow with the square of the window");
            if (p.region_extension < kSmallestRegionExtension)
                throwValueRequirement(name, opt, arg,
                                      "below " + std::to_string(kSmallestRegionExtension) +
                                          ": a negative extension shrinks each region's window from both ends, and "
                                          "the region of a lone variant (about 37 bases on each side of it) would "
                                          "no longer hold the 20 bases kept on each side of a SNP: its call would "
                                          "be lost");
        }
        else if (!strcmp(opt, "active_metric")) anyInt(p.active_metric);
        else if (!strcmp(opt, "active_thresh")) number(p.active_thresh);
        else if (!strcmp(opt, "mk_expect_dcov")) anyInt(p.mk_expect_dcov);
        else if (!strcmp(opt, "output_assemble_metric")) p.output_assemble_metric = true;
        else if (!strcmp(opt, "min_base_qual_asm")) integer(p.min_base_qual_asm, 0, 255, ": invalid min_base_qual_asm ");
        else if (!strcmp(opt, "read_flag_mask"))
            p.read_flag_mask = uint32_t(parseReadFlagMask(p.read_flag_mask, arg, p.readFlagFixedMask));
        else if (!strcmp(opt, "coalign_hap")) p.coalign_hap = flag() != 0;
        else if (!strcmp(opt, "local_prune")) p.local_prune = flag() != 0;
        else if (!strcmp(opt, "check_softclip_len")) anyInt(p.check_softclip_len);
        else if (!strcmp(opt, "mk_estimate_param")) anyInt(p.mk_estimate_param);
        else if (!strcmp(opt, "mk_max_hapcnt")) anyInt(p.mk_max_hapcnt);
        else if (!strcmp(opt, "mk_avg_bq")) anyInt(p.mk_avg_bq);
        else if (!strcmp(opt, "mk_max_init_hapcnt")) anyInt(p.mk_max_init_hapcnt);
        else if (!strcmp(opt, "corr_kmer_size")) anyInt(p.corr_kmer_size);
        else if (!strcmp(opt, "corr_max_paths")) anyInt(p.corr_max_paths);
        else if (!strcmp(opt, "corr_prune_factor")) anyInt(p.corr_prune_factor);
        else if (!parseCallerOption(opt, arg, true)) throwUnknownOption(name);
    }
    // Occurrences join with commas (an empty last one ends the list); an
    // empty value alone would read as the option left out.
    if (phmmParamSeen && p.phmm_param.empty())
        refuseEmptyValue(name, "phmm_param", "", "key=value items for the pair HMM");
    parser.reset();
}

Kestrane::~Kestrane() = default;

// The caller takes over the new engine. Each engine is given this same algo, whose settled param
// and shared objects must therefore be complete before the first one is created.
Algo::Engine* Kestrane::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void Kestrane::init() {
    // The base class goes first because the model scoring below needs writer, whose path it asks
    // for.
    VariantCallAlgo::init();
    // Neither mode goes through the reads, so there is no haplotype BAM to open and no output to
    // follow.
    if (context->mode == MODE_HELP || context->mode == MODE_NON_TRAVERSAL) return;
    // Opened under the name stageOutput returns for it, not directly under bamOutput.
    if (hapBamWriter) hapBamWriter->open(stageOutput(bamOutput).c_str());
    if (modelApply) modelApply->start(context->pool, writer->path());
}

// Undoes init in a fixed order. The base class finishes the VCF before the model scoring is asked
// to finish, since that follows the VCF as it grows and could otherwise wait for, or miss, its
// last records.
void Kestrane::done() {
    VariantCallAlgo::done();
    if (modelApply) modelApply->finish();
    if (hapBamWriter) hapBamWriter->close();
    // The histograms are complete only now, when merge has added every shard's part. The modes
    // that read no data have none to report.
    if (param.output_assemble_metric && context->mode != MODE_HELP && context->mode != MODE_NON_TRAVERSAL) {
        metrics.print(stdout);
        fflush(stdout);
    }
}

// Takes ownership of result, so it is freed on every path, also when a step throws. A null result
// means the shard has nothing to add.
void Kestrane::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    assert(r);
    // The VCF part is released to the base class, which receives it as a bare pointer; r keeps
    // only the BAM path and the metrics used below.
    VariantCallAlgo::merge(shard, r->inner.release());
    if (hapBamWriter && !r->bamTempPath.empty()) {
        int64_t margin = param.region_extension;
        // Half of trim_large_indel, rounded up: 15 adds 8, which with an extension of 100 makes a
        // margin of 108.
        if (param.trim_large_indel > 0) margin += (param.trim_large_indel + 1) / 2;
        const int64_t end = int64_t(shard.end);
        // The bound lies margin bases before the end of the shard, but not below 0: with a margin
        // of 108, an end of 1000 gives 892 and an end of 50 gives 0. A negative extension can make
        // the margin negative, which puts the bound past the end.
        const int bound = margin > 0 && end < margin ? 0 : int(end - margin);
        hapBamWriter->merge(r->bamTempPath.c_str(), bound);
    }
    // Summed only when they will be printed; done reads the total after the last merge.
    if (param.output_assemble_metric) metrics.add(r->metrics);
}

Kestrane::Result::~Result() = default;

// Constructed during static initialisation, before main runs, so it must not depend on other
// global objects being ready.
TemplateAlgoBuilder<Kestrane> kestraneBuilder("Kestrane", "");
