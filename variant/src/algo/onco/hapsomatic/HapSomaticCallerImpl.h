// The definitions of HapSomaticCaller, included by the source file of each
// caller, which instantiates them for its traits.
#pragma once

#include <cassert>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "algo/onco/hapsomatic/HapSomaticCaller.h"
#include "algo/qcal/AlgoCommandLine.h"
#include "algo/vcall/FeatureGraphOptions.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "base/OutputStaging.h"
#include "base/Settings.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

// Carries a somatic caller from its command line to its closed outputs. The constructor scans the
// options onto param and settings and then prepares either a merge of partial outputs or a calling
// run, which alone is validated; init opens the side files, annotators, header and outputs. Each
// engine works on its own copy of the record and hands its shard over as a Result, which merge
// folds into the records, the haplotype BAM and the callable total. done writes that total and
// closes the BAM. In help mode the constructor stops after printing, and done does nothing.
template <class Traits>
void HapSomaticCaller<Traits>::addOptionRows(OptionParser& parser) {
    parser.add(kHapSomaticHeadRows);
    parser.addOption(Traits::kAssembleModeRow);
    parser.add(kFeatureGraphRows, kHapSomaticAssemblyRows);
    parser.add(kHapSomaticSampleRows);
    parser.addOption(Traits::kPonRow);
    parser.add(kHapSomaticGateRows);
    parser.add(kSomaticContaminationRows);
    parser.add(kHapSomaticMiddleRows);
    parser.add(Traits::kAfterBamOutputRows);
    parser.add(kHapSomaticTailRows);
    parser.add(Traits::kOwnRows);
    // In the table, but refused as unknown options: not offered in the help.
    parser.unlist("output_original_names");
    parser.unlist("filter_t_alt_frac");
}

// The traits class sees each option first, so a caller can take over a name that the shared
// options also know. An option that neither accepts is refused.
template <class Traits>
void HapSomaticCaller<Traits>::applyOptions(const std::string& algo, const ScannedOptions& options, Param& p,
                                            HapSomaticSettings& s) {
    for (const auto& o : options) {
        const char* arg = o.second.arg();
        if (Traits::applyOwnOption(algo, o.first, arg, o.second.typed, p, s)) continue;
        if (!applyHapSomaticOption(algo, o.first, arg, p, s)) throwUnknownOption(algo);
    }
}

template <class Traits>
HapSomaticCaller<Traits>::HapSomaticCaller(const AlgoContext& ctx, int argc, char** argv)
    : VariantCallAlgo(ctx, argc, argv) {
    commandLine = buildAlgoCommandLine(ctx.commandLine.c_str(), argc, argv);
    addCommandLine(argc, argv);
    OptionParser parser;
    addOptionRows(parser);
    // Help needs no inputs, so the object stays without options, caches or outputs.
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i tumor.bam [-i normal.bam] -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --tumor_sample TUMOR [--normal_sample NORMAL] [algo_options] "
                      "output.vcf[.gz]\n\n");
        return;
    }
    const ScannedOptions options = scanOptions(name, parser, argc, argv);
    setDefaultAnnotations();
    applyOptions(name, options, param, settings);
    if (!settings.germline_vcf.empty()) {
        ownInputs.push_back(settings.germline_vcf);
        // With a reference at hand the file is opened now, so that unsuitable contigs stop the run
        // before any work starts. Without one, opening is left to init.
        if (ctx.reference) {
            germlineCache.reset(new VCFCache(settings.germline_vcf.c_str()));
            std::vector<Contig> contigs;
            std::map<std::string, int> index;
            ctx.reference->getContigs(contigs, index);
            if (!germlineCache->checkContigs(contigs, index, false))
                throw InvalidArgument(name + ": Contigs in vcf " + settings.germline_vcf +
                                      " are not compatible with reference");
        }
    }
    for (const std::string& p : settings.pon) ownInputs.push_back(p);
    if (!param.pcr_indel_model_file.empty()) ownInputs.push_back(param.pcr_indel_model_file);

    // Merging skips validate, so it needs no reads and sets up neither the sample indexes nor the
    // PairHMM.
    if (settings.merge) {
        mergeMode_ = true;
        finishMergeOptions(argc, argv);
        // The partial outputs' statistics are summed once their records are
        // merged; done writes the sum.
        char** parts = argv + optind + 1;
        const int count = argc - optind - 1;
        mergeHook = [this, parts, count] {
            mergePartFiles(count, parts);
            for (int i = 0; i < count; ++i) callableTotal += readCallableStats(name, statsPath(parts[i]));
        };
    } else {
        givenPath_ = settings.given;
        finishCallerOptions(argc, argv);
        validate();
    }
    // The statistics file goes beside the output: a device has no folder.
    outputs.push_back(sideFileOf(name, outputPath, ".stats", nullptr));
    settings.trimmer.avoidCuttingIndels = (param.assemble_mode & 8) != 0;
    // The writer is only created here; init opens its file. A merge run makes none.
    if (!settings.bam_output.empty() && !settings.merge) {
        OutputHeader out(ctx.reads ? ctx.reads->getHeader() : nullptr);
        out.addProgram("quorvane-" + name, commandLine, "");
        bamWriter.reset(new HapBamWriter(&ctx, out, {}));
        outputs.push_back(settings.bam_output);
    }
}

template <class Traits>
HapSomaticCaller<Traits>::~HapSomaticCaller() = default;

// MBQ, MFRL, MMQ and MPOS are switched on as INFO and off as FORMAT, so the two lists have to be
// changed together. The caller's extra INFO keys are added ahead of the removals.
template <class Traits>
void HapSomaticCaller<Traits>::setDefaultAnnotations() {
    for (const char* k : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS", "POPAF", "RPA", "RU", "STR"})
        addInfoAnnotation(k);
    for (const char* const* k = Traits::kExtraInfoKeys; *k; ++k) addInfoAnnotation(*k);
    for (const char* k : {"AS_FS", "FS", "AS_SOR", "SOR", "AC", "AF", "AN", "MLEAC", "MLEAF", "MQ", "MQ0", "QD",
                          "GERMQ", "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                          "InbreedingCoeff", "ExcessHet"})
        removeInfoAnnotation(k);
    for (const char* k : {"AD", "DP", "F1R2", "F2R1", "SB", "PID", "PGT", "PS"}) addFormatAnnotation(k);
    for (const char* k : {"SA_MAP_AF", "SA_POST_PROB", "MBQ", "MFRL", "MMQ", "MPOS"}) removeFormatAnnotation(k);
}

template <class Traits>
void HapSomaticCaller<Traits>::validate() {
    Param& p = param;
    // The text is applied to the mask held so far, together with its fixed bits; without text the
    // mask stays as it is.
    if (!p.read_flag_mask_text.empty())
        p.read_flag_mask = parseReadFlagMask(int(p.read_flag_mask), p.read_flag_mask_text.c_str(),
                                             int(p.read_flag_mask_fixed));
    // Has to come first, because context->reads is dereferenced below.
    checkRequiredInputs(name, *context, true, true);
    if (const char* dbg = settingValue(Setting::Dbgloc)) debug.parse(dbg);
    // For a caller whose traits do not read this setting, checkHap stays 0 and assembly leaves out
    // its composition check.
    if (Traits::kReadsCheckhap) checkHap = settingNumber(Setting::Checkhap);
    const ReadFileHeader* header = context->reads->getHeader();
    // Fills in the tumor and normal indexes that setupHeader builds the columns from. A missing
    // header counts as an empty list of read groups.
    resolveTumorNormal(name, header ? header->readGroups : std::vector<ReadGroup>(), p.detect_pon, settings);
    pairHMM = makeSomaticPairHMM(name, p);
    emitMode = EMIT_VARIANT;
    // Assigned after the options have been applied, so these paddings hold whatever the command
    // line says.
    settings.trimmer.indelPadding = 75;
    settings.trimmer.snpPadding = 20;
    settings.trimmer.repeatPadding = 75;
    settings.trimmer.maxExtension = 100;
}

// Passes the setting as text, such as min_palindrome_size=5, and turns a refused filter into a
// RuntimeError that names it. readCache must exist by then.
template <class Traits>
void HapSomaticCaller<Traits>::addReadFilter(const char* filter, const char* key, int value) {
    const std::string params = std::string(key) + "=" + std::to_string(value);
    if (!readCache->add(filter, params.c_str()))
        throw RuntimeError(formatError(ERR_FMT("%s: failed to instantiate the \"%s\" read filter\n"), name.c_str(),
                                       filter));
}

template <class Traits>
void HapSomaticCaller<Traits>::init() {
    if (!beginInit()) return;
    // The cache is given the address of name, not a copy, so name has to stay in place while the
    // cache is in use.
    readCache.reset(new AlgoReadCache(&name, context, int(param.read_flag_mask)));
    addReadFilter("MapQualFilter", "min_map_qual", param.read_filter_min_map_qual);
    addReadFilter("ReadLengthFilter", "min_read_len", Traits::minReadLength(param));
    if (settings.trim_itr_errors != 0) addReadFilter("ClipPalindromeReadTransform", "min_palindrome_size", 5);
    ensureLog10Tables(5);
    // Opens the file only if the constructor had no reference to check it against and so left it
    // closed.
    if (!settings.germline_vcf.empty() && !germlineCache)
        germlineCache.reset(new VCFCache(settings.germline_vcf.c_str()));
    // Each panel is checked right after opening, and ponCaches keeps the order of the options.
    for (const std::string& p : settings.pon) {
        ponCaches.emplace_back(new VCFCache(p.c_str()));
        checkSideVcf(name, context->reference, *ponCaches.back());
    }
    // The header must be complete before openOutputWithHeader, so the annotators and setupHeader
    // come first.
    initAnnotators();
    setupHeader();
    openOutputWithHeader();
    if (bamWriter) bamWriter->open(stageOutput(settings.bam_output).c_str());
}

template <class Traits>
void HapSomaticCaller<Traits>::setupHeader() {
    header.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
    header.addFormat("GT", "1", "String", "\"Genotype\"");
    header.addFormat("PS", "1", "Integer", "\"Phasing set (typically the position of the first variant in the set)\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("NALOD", "A", "Float",
                   "\"Negative log 10 odds of artifact in normal with same allele fraction as tumor\"");
    header.addInfo("NLOD", "A", "Float", "\"Normal log 10 likelihood ratio of diploid het or hom alt genotypes\"");
    header.addInfo("PON", "0", "Flag", "\"site found in panel of normals\"");
    header.addInfo("POPAF", "A", "Float", "\"negative log 10 population allele frequencies of alt alleles\"");
    header.addInfo("TLOD", "A", "Float", "\"Log 10 likelihood ratio score of variant existing versus not existing\"");

    // The sample tables are rebuilt from nothing; a read-group entry that belongs to neither
    // column stays at -1.
    sampleNames.clear();
    sampleReadGroupIndex.clear();
    readGroupSample.assign(readGroupSample.size(), -1);
    std::vector<std::pair<std::string, int>> columns;
    const std::string& tumor = settings.tumor_sample;
    // An index of -1 means there is no normal sample, which leaves the tumor as the only column.
    if (settings.normalIndex == -1) {
        columns.emplace_back(tumor, settings.tumorIndex);
        header.addMeta("tumor_sample", tumor.c_str());
    } else {
        const std::string normal = settings.normal_sample.empty() ? "NORMAL" : settings.normal_sample;
        columns.emplace_back(tumor, settings.tumorIndex);
        // Columns go by name, not by role: tumor T1 with normal N1 puts N1 first. Readers must
        // therefore find the tumor through its name or index, not by assuming the first column.
        if (normal < tumor) columns.emplace(columns.begin(), normal, settings.normalIndex);
        else columns.emplace_back(normal, settings.normalIndex);
        header.addMeta("tumor_sample", tumor.c_str());
        header.addMeta("normal_sample", normal.c_str());
    }
    // Fills both directions: sampleReadGroupIndex leads from column to index, readGroupSample from
    // index back to column. The column number is the size of sampleNames before the name is added,
    // so the push has to come after it is read.
    for (const auto& c : columns) {
        sampleReadGroupIndex.push_back(c.second);
        if (c.second >= 0 && size_t(c.second) < readGroupSample.size())
            readGroupSample[size_t(c.second)] = int(sampleNames.size());
        sampleNames.push_back(c.first);
        header.addSample(c.first.c_str());
    }
}

// Takes ownership of result and passes the inner records on to the base class. A null result is
// ignored, and an empty bamTempPath means the shard has no BAM part to add.
template <class Traits>
void HapSomaticCaller<Traits>::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    assert(r);
    VariantCallAlgo::merge(shard, r->inner.release());
    if (bamWriter && !r->bamTempPath.empty())
        bamWriter->merge(r->bamTempPath.c_str(), hapBamBound(shard.end, Traits::bamMargin(param)));
    callableTotal += r->callable;
}

// The base class finishes first, and only then is the callable total written.
template <class Traits>
void HapSomaticCaller<Traits>::done() {
    if (context->mode == MODE_HELP) return;
    VariantCallAlgo::done();
    writeCallableStats(name, statsPath(outputPath), callableTotal);
    // Closed here rather than at destruction, where a failure could no
    // longer be reported as the run's.
    if (bamWriter) {
        bamWriter->close();
        bamWriter.reset();
    }
}

template <class Traits>
Algo::Engine* HapSomaticCaller<Traits>::createEngine(const AlgoContext& ctx) {
    return new Engine(ctx, *this);
}

// The pointers are borrowed from the caller and stay null for whatever has not been created yet,
// so this belongs after init. Only param points elsewhere, to the engine's own record.
template <class Traits>
HapSomaticShared HapSomaticCaller<Traits>::sharedWith(const HapSomaticParam* engineParam) const {
    HapSomaticShared s;
    s.param = engineParam;
    s.settings = &settings;
    s.readCache = readCache.get();
    s.germlineCache = germlineCache.get();
    for (const auto& p : ponCaches) s.ponCaches.push_back(p.get());
    s.bamWriter = bamWriter.get();
    s.debug = &debug;
    s.pairHMM = pairHMM.get();
    s.checkHap = checkHap;
    return s;
}

// The cast picks the engine's copy of the record, already built at this point because
// Traits::Param is the first base. The rules are derived from the caller's record, which that copy
// equals.
template <class Traits>
HapSomaticCaller<Traits>::Engine::Engine(const AlgoContext& ctx, HapSomaticCaller& c)
    : Traits::Param(c.param),
      HapSomaticEngine(ctx, c, c.sharedWith(static_cast<const typename Traits::Param*>(this)),
                       Traits::walkRules(c.param)),
      caller(c) {}

// finishShard runs before the BAM path and the callable count are read, so that both are those of
// the finished shard. The base result passes into inner, and the caller of done owns the whole.
template <class Traits>
Algo::Result* HapSomaticCaller<Traits>::Engine::done() {
    finishShard();
    std::unique_ptr<Result> r(new Result);
    r->inner.reset(static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done()));
    r->bamTempPath = bamTempPath;
    r->callable = callableCount;
    return r.release();
}
