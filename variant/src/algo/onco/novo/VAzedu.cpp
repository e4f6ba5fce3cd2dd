/*
 * Sets up the state the somatic callers share: global threshold and base-quality tables, samples,
 * read flags, PairHMM and output files. The TrevasinNovoBase constructor first copies the
 * handed-over parameters and names into members, because setupParams works from those members; the
 * BAM writer and the annotations follow. TrevasinNovo then adds the given alleles and one last
 * PairHMM setting on top of the finished base. The threshold tables are filled during static
 * initialization, the quality tables again by each setupParams call.
 */
#include "algo/onco/novo/VAzedu.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/DIze/junction/PackedBases.h"
#include "algo/onco/hapsomatic/HapSomaticOptions.h"
#include "algo/vcall/CallerOptions.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/pairhmm/PairHMM.h"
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

// The position of a key is its column in kSynDefaults and SynThresholds, so the lists must change
// together. Column 10, syn_cluster_min_ed, starts at 12.5 for SNVs and at 0 for indels on X.
const char* const kSynThresholdKeys[kSynThresholdCount] = {
    "syn_min_tlod_lowmq",
    "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",
    "syn_max_pv",
    "syn_max_pv2",
    "syn_alt_in_normal_qss",
    "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",
    "syn_cluster_min_ed",
    "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt",
    "syn_multievents_alt_in_normal_nhc_lowmq",
};

namespace {

// As a user types them: Pardune's syn rows state them as their defaults.
const char* const kSynDefaults[4][kSynThresholdCount] = {
    {"16.8", "0.055", "0.45", "6.95", "0.0075", "0.0075", "0", "0.01", "1.5", "0.5", "12.5", "2.5", "1.5", "0.5"},
    {"12.3", "0.06", "4.2", "9.7", "0.05", "0.05", "40", "0.03", "1.5", "0.5", "7.5", "2.5", "1.5", "0.5"},
    {"20.55", "0.045", "2.95", "11.95", "0.01", "0.0075", "0", "0.02", "1.5", "0.5", "17", "7.5", "2.5", "3.5"},
    {"20.3", "0", "4.2", "9.7", "0.05", "0.05", "40", "0.03", "1.5", "0.5", "0", "4.5", "1.5", "0.5"},
};

constexpr double kLog10Of3 = 0.47712125471966244;
constexpr double kLog10Of2 = 0.3010299956639812;

// Must run before qualErrorTable or baseIndexTable is read, since both hold zeros until then.
void buildSomaticTables() {
    for (int b = 0; b < 256; ++b) baseIndexTable[b] = 4;
    for (int i = 0; i < 4; ++i) baseIndexTable[uint8_t(kBaseLetters[i])] = uint8_t(i);
    for (int q = 0; q <= 256; ++q) {
        // Phred scale: quality 20 gives e = 0.01, so row[3] is 0.99, row[4] 0.33 and row[2] about
        // -2.477. At quality 0, e is 1 and both row[0] and row[6] become minus infinity.
        const double e = std::pow(10.0, -q / 10.0);
        double* row = qualErrorTable[q];
        row[0] = std::log10(1 - e);
        row[2] = -q / 10.0 - kLog10Of3;
        row[1] = approxLog10Sum(row[0] - kLog10Of2, row[2] - kLog10Of2);
        row[3] = 1 - e;
        row[4] = (1 - e) / 3;
        row[5] = e / 3;
        row[6] = std::log10(2 * (1 - e) / 3);
    }
}

// The INFO keys of the inherited default set that this caller does not write.
const char* const kDroppedInfoKeys[] = {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR",
                                        "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                                        "InbreedingCoeff", "ExcessHet"};

}  // namespace

double SynThresholds[4][kSynThresholdCount];
uint8_t baseIndexTable[256];
double qualErrorTable[257][7];
DebugLocations somaticDebugLocations;

// Parses the same strings that synThresholdDefault hands out, so the stated defaults and the
// values in use cannot drift apart.
void resetSynThresholds() {
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < kSynThresholdCount; ++k) SynThresholds[t][k] = std::strtod(kSynDefaults[t][k], nullptr);
}

// Neither index is checked: table must be 0 to 3 and key 0 to 13.
const char* synThresholdDefault(int table, int key) { return kSynDefaults[table][key]; }

namespace {
// The tables start at their defaults before any algo is built.
const bool kSynReady = (resetSynThresholds(), true);
}  // namespace

TrevasinNovoBase::TrevasinNovoBase(const AlgoContext& ctx, const std::string& algoName, const Param& param,
                                   const FileParam& files)
    : NovoSomaticAlgo(ctx, 0, nullptr) {
    (void)kSynReady;
    // Set before the steps below, which put the name into error messages and the BAM program
    // record.
    name = algoName;
    param_ = param;
    useReadView_ = true;
    normalSample_ = files.normalSample;
    tumorSample_ = files.tumorSample;
    dbsnpFile_ = files.dbsnp;
    areaInfoFile_ = files.areaInfo;
    bamOutputFile_ = files.bamOutput;
    if (!files.modelId.empty()) {
        modelId = files.modelId;
        VariantCallAlgo::loadModel(std::string());
    }
    outputPath = files.output;
    cosmicFiles_ = files.cosmic;
    ponFiles_ = files.pon;
    // These two replace whatever the incoming record held; setupParams then applies the
    // read_flag_mask text to them.
    param_.readFlagMask = 0x00360704;
    param_.fixedFlagBits = 0x00360204;
    if (!files.commandLine.empty()) addCommandLineHeader(files.commandLine);
    setupParams();
    if (!bamOutputFile_.empty()) makeBamWriter(files.commandLine);
    // Follows setupParams, which removes the dropped INFO keys; in the reverse order those
    // removals could undo a requested annotation.
    setAnnotations(files.annotations);
}

TrevasinNovoBase::~TrevasinNovoBase() {}

NovoSomaticAlgo::NovoSomaticAlgo(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {}

// Defined here because the class header only forward-declares HapBamWriter, and deleting
// bamWriter_ needs the complete type.
NovoSomaticAlgo::~NovoSomaticAlgo() {}

void NovoSomaticAlgo::makeBamWriter(const std::string& commandLine) {
    OutputHeader out(context->reads->getHeader());
    out.addProgram("quorvane-" + name, commandLine, "");
    bamWriter_.reset(new HapBamWriter(context, out, {}));
}

void NovoSomaticAlgo::setupParams() {
    param_.readFlagMask = parseReadFlagMask(int(param_.readFlagMask),
                                            param_.read_flag_mask.empty() ? nullptr : param_.read_flag_mask.c_str(),
                                            int(param_.fixedFlagBits));
    checkRequiredInputs(name, *context, true, true);
    buildSomaticTables();
    if (const char* dbg = settingValue(Setting::Dbgloc)) somaticDebugLocations.parse(dbg);
    powerCalc_.init(param_.power_depth_count, param_.power_error_rate, 0, double(param_.min_strand_bias_lod), 0);

    HapSomaticSettings samples;
    samples.tumor_sample = tumorSample_;
    samples.normal_sample = normalSample_;
    // Works on a scratch record. It has to precede the PairHMM construction below, which takes
    // normalSampleIndex_.
    resolveTumorNormal(name, context->reads->getHeader()->readGroups, param_.detect_pon, samples);
    tumorSample_ = samples.tumor_sample;
    tumorSampleIndex_ = samples.tumorIndex;
    normalSampleIndex_ = samples.normalIndex;

    if (!areaInfoFile_.empty()) {
        int err = 0;
        // An empty staged path and a failed open end in the same RuntimeError. On success
        // areaInfoOut_ owns the stream and closes it.
        const std::string staged = stageOutput(areaInfoFile_, &err);
        FILE* f = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
        if (!f) throw RuntimeError(name + ": failed to create area info file.");
        areaInfoOut_.reset(f);
        fputs("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
              "poor_read_ratio\tentropy\thap_cnt\tphase_span\n",
              f);
    }

    pairHmm_.reset(param_.pcr_indel_model_file.empty()
                       ? new PairHMM(param_.pcr_indel_model, normalSampleIndex_)
                       : new PairHMM(param_.pcr_indel_model_file.c_str(), normalSampleIndex_));
    // Applied ahead of phmm_param, so that a cap the user states there is set after this one.
    if (param_.flags & TNB_NO_MAPQ_CAP) pairHmm_->setParams({{"tumor:mapQualCap", 60.0}});
    std::map<std::string, double> phmm;
    std::string items = param_.phmm_param;
    // One trailing comma ends the list; an empty item anywhere else does not.
    if (items.size() > 1 && items.back() == ',') items.pop_back();
    if (!items.empty() && !parsePhmmParams(items, phmm))
        throw InvalidArgument(
            formatError(ERR_FMT("%s: invalid phmm_param format %s\n"), name.c_str(), param_.phmm_param.c_str()));
    // Unlike the check above, which catches text that cannot be parsed, this one reports settings
    // that parsed but were refused by the PairHMM.
    if (!pairHmm_->setParams(phmm)) throw InvalidArgument(
            formatError(ERR_FMT("%s: invalid phmm_param settings %s\n"), name.c_str(), param_.phmm_param.c_str()));

    emitMode = EMIT_VARIANT;
    for (const char* key : kDroppedInfoKeys) removeInfoAnnotation(key);
    trimmer_.snpPadding = 50;
}

// Entry i is the prior of i alternate copies, and entry 0 gets the remaining probability. For h =
// 0.001 and three entries, the others are log10(0.001) = -3 and log10(0.0005), about -3.3; their
// sum is 0.0015, so entry 0 is log10(0.9985). Given priors are plain probabilities, one fewer than
// the entries.
double NovoSomaticAlgo::computeLog10Priors(std::vector<double>& priors, const std::vector<double>& given,
                                            double h) {
    const size_t n = priors.size();
    double sum = 0;
    if (!given.empty()) {
        if (n != given.size() + 1) {
            fprintf(stderr, "Input priors length != #chromosomes\n");
            throw RuntimeError("Invalid input priors");
        }
        for (size_t i = 1; i < n; ++i) {
            priors[i] = std::log10(given[i - 1]);
            sum += given[i - 1];
        }
    } else {
        for (size_t i = 1; i < n; ++i) {
            priors[i] = std::log10(h / double(i));
            sum += h / double(i);
        }
    }
    // Without alternate copies there is nothing to subtract: a single entry is certain, log10
    // value 0, and an empty vector is left alone.
    if (n < 2) {
        if (n == 1) priors[0] = 0;
        return 0;
    }
    // A sum above 1 would leave entry 0 a negative probability. For heterozygosity priors h / sum
    // is the largest h that fits, about 0.667 with three entries.
    if (sum > 1) {
        fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / sum);
        throw RuntimeError("Invalid sum of priors");
    }
    priors[0] = std::log10(1 - sum);
    return priors[0];
}

// The base keeps just its own part of param, so full_ holds the whole record with the fields that
// TrevasinNovo adds.
TrevasinNovo::TrevasinNovo(const AlgoContext& ctx, const std::string& algoName, const Param& param,
                           const FileParam& files)
    : TrevasinNovoBase(ctx, algoName, param, files), full_(param), preOutputFile_(files.tempOutputName) {
    if (!files.given.empty()) {
        // The given-alleles file is listed among the algo's own inputs, loaded, and then checked
        // against the reference.
        ownInputs.push_back(files.given);
        given.reset(new VCFCache(files.given.c_str()));
        checkSideVcf(name, context->reference, *given);
    }
    // The syndbgmode variable is read once, by the configuring algo, which
    // checked its range: it arrives in the record.
    pairHmm_->setParams({{"filterPoorlyModeledRead", 0.0}});
}

TrevasinNovo::~TrevasinNovo() {}

