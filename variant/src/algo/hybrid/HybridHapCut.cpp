/*
 * Holds the stage-wide side of the work: it reads and checks the options, opens the final outputs
 * and appends to them the part files that engines write for their shards. Control runs from the
 * constructor to init, then to merge for a shard's result, then to done. init has to run before
 * engines are constructed, because they copy the haplotype BAM and VCF writers it makes. In help
 * mode the constructor stops after printing, and init and done return at once. Plain text outputs
 * go through FILE pointers, while the BAM and VCF have writers of their own.
 */
#include "algo/hybrid/HybridHapCut.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "algo/algo/OptionParser.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/StringUtil.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFCommandLine.h"

namespace {

TemplateAlgoBuilder<HybridStage1> builder("HybridStage1", "HybridCaller");

enum {
    OPT_CUT_LEN = 1,
    OPT_CUT_STEP,
    OPT_CUT_INDEL,
    OPT_SPLIT_SIZE,
    OPT_SPLIT_OVERLAP,
    OPT_FA_FILE,
    OPT_BED_FILE,
    OPT_HAP_BAM,
    OPT_HAP_BED,
    OPT_HAP_VCF,
    OPT_HAP_MODE,
    OPT_ASSEMBLE_MODE,
    OPT_KMER_MISSING_RATE,
    OPT_MK_MAX_HAPCNT,
    OPT_MK_AVG_BQ,
    OPT_PRUNE_FACTOR,
    OPT_MK_MAX_INIT_HAPCNT,
    OPT_PLOIDY,
    OPT_DEBUG,
};

// The row order is the enum's: the parser reports a row by its index.
const OptionSpec kOptions[] = {
    {"cut_len", 1, 0, "Length of the FASTQ pieces, at most 100000", OPT_NUMBER, "[1,100000]", "150", OPT_TUNING},
    {"cut_step", 1, 0, "Step between piece starts, at most 100000", OPT_NUMBER, "[1,100000]", "10", OPT_TUNING},
    {"cut_indel", 1, 0, "Non-zero: cut the long insertions of the reads instead of windows", OPT_NUMBER, "0|1",
     "0"},
    {"split_size", 1, 0, "Window size, at most 10000000", OPT_NUMBER, "[1,10000000]", "5000", OPT_TUNING},
    {"split_overlap", 1, 0, "Overlap of neighbouring windows, at most 100000",
     OPT_NUMBER, "[0,100000]", "200", OPT_TUNING},
    {"fa_file", 1, 0, "FASTA output of the unmapped reads (with bed_file)", OPT_OUTPUT_FILE},
    {"bed_file", 1, 0, "BED output of the unmapped reads (with fa_file)", OPT_OUTPUT_FILE},
    {"hap_bam", 1, 0, "Haplotype BAM output (with hap_bed)", OPT_OUTPUT_FILE},
    {"hap_bed", 1, 0, "Per-window haplotype table (with hap_bam)", OPT_OUTPUT_FILE},
    {"hap_vcf", 1, 0, "Genotype-only VCF of the haplotypes' events", OPT_OUTPUT_FILE},
    {"hap_mode", 1, 0, "Weighting of the haplotypes' features: 0 and 1 choose one, any\nother value weighs every "
     "feature alike", OPT_NUMBER,
     "[0,) a weighting: 0 and 1 choose one, any other value weighs every feature alike", "0", OPT_TUNING},
    {"assemble_mode", 1, 0, "Assembly mode, 0 or 1", OPT_NUMBER, "0|1", "0", OPT_TUNING},
    {"kmer_missing_rate", 1, 0, "Kmer missing rate", OPT_NUMBER, "(0,1)", "1e-4", OPT_TUNING},
    {"mk_max_hapcnt", 1, 0, "Haplotype cap, at most 128", OPT_NUMBER, "[1,128]", "16", OPT_TUNING},
    {"mk_avg_bq", 1, 0, "Average base quality", OPT_NUMBER, "[0,255]", "30", OPT_TUNING},
    {"prune_factor", 1, 0, "Prune factor, at most 1000", OPT_NUMBER, "[0,1000]", "3", OPT_TUNING},
    {"mk_max_init_hapcnt", 1, 0, "Initial haplotype cap, at most 4096",
     OPT_NUMBER, "[-1,4096]", "100", OPT_TUNING},
    {"ploidy", 1, 0, "Ploidy, at most 8", OPT_NUMBER, "[1,8]", "2", OPT_TUNING},
    {"debug", 1, 0, "Debug level, at most 100", OPT_NUMBER, "[0,100]", "0"},
    {nullptr, 0, 0, nullptr},
};

// The haplotype mixes a window may weigh (ploidy 3 and above).
constexpr int kMaxHaplotypeMixes = 100000;

// The callers pass INT_MIN as lo, so this call sets no bound narrower than the range of int.
int intValue(const std::string& algo, const char* option, const char* value, int lo) {
    return parseIntOption(algo, option, value, lo, INT_MAX);
}

// f is cleared before the close is tried, so a second call does nothing even after a throw.
// Standard output is flushed and left open. The result is checked because buffered bytes may reach
// the disk only here.
void closeOutput(FILE*& f, const std::string& path) {
    if (!f) return;
    FILE* g = f;
    f = nullptr;
    if (g == stdout) {
        if (fflush(g) != 0)
            throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), path.c_str(), strerror(errno)));
        return;
    }
    if (fclose(g) != 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), path.c_str(), strerror(errno)));
}

}  // namespace

HybridStage1::HybridStage1(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // Set ahead of the option loop, so that a given --prune_factor replaces it.
    param.prune_factor = 3;
    loadModelOptions(argc, argv);
    // Kept for the program record of the haplotype BAM and for the VCF header, both filled in
    // init.
    commandLine = ctx.commandLine + " --algo";
    for (const std::string& w : recordWords) {
        commandLine += ' ';
        appendCommandWord(commandLine, w.c_str());
    }

    OptionParser parser;
    parser.add(kOptions);
    // Help needs no output path, so it returns before the words are parsed and checked.
    if (ctx.mode == MODE_HELP) {
        // The output is the FASTQ of the read pieces ("-": standard output).
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] pieces.fq\n\n");
        return;
    }
    // The parser is reset on both ways out, after a full parse and before an error travels on.
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) throwUnknownOption(name);
            const char* opt = kOptions[longindex].name;
            // longindex counts rows from 0 and the enum from 1: row 3, split_size, becomes
            // OPT_SPLIT_SIZE, which is 4.
            switch (longindex + 1) {
                case OPT_CUT_LEN: cutLen = intValue(name, opt, optarg, INT_MIN); break;
                case OPT_CUT_STEP: cutStep = intValue(name, opt, optarg, INT_MIN); break;
                case OPT_CUT_INDEL: cutIndel = intValue(name, opt, optarg, INT_MIN) != 0; break;
                case OPT_SPLIT_SIZE: splitSize = intValue(name, opt, optarg, INT_MIN); break;
                case OPT_SPLIT_OVERLAP: splitOverlap = intValue(name, opt, optarg, INT_MIN); break;
                case OPT_FA_FILE: faPath = optarg; break;
                case OPT_BED_FILE: bedPath = optarg; break;
                case OPT_HAP_BAM: hapBamPath = optarg; break;
                case OPT_HAP_BED: hapBedPath = optarg; break;
                case OPT_HAP_VCF: hapVcfPath = optarg; break;
                case OPT_HAP_MODE: param.hap_mode = intValue(name, opt, optarg, INT_MIN); break;
                case OPT_ASSEMBLE_MODE: param.assemble_mode = intValue(name, opt, optarg, INT_MIN); break;
                case OPT_KMER_MISSING_RATE:
                    // lowest() is the most negative double; min() would be the smallest positive
                    // one and make a poor lower bound.
                    param.kmer_missing_rate = parseDoubleOption(name, opt, optarg, std::numeric_limits<double>::lowest(),
                                                                std::numeric_limits<double>::max());
                    break;
                case OPT_MK_MAX_HAPCNT: param.mk_max_hapcnt = intValue(name, opt, optarg, INT_MIN); break;
                case OPT_MK_AVG_BQ: param.mk_avg_bq = intValue(name, opt, optarg, INT_MIN); break;
                case OPT_PRUNE_FACTOR: param.prune_factor = intValue(name, opt, optarg, INT_MIN); break;
                case OPT_MK_MAX_INIT_HAPCNT:
                    param.mk_max_init_hapcnt = intValue(name, opt, optarg, INT_MIN);
                    break;
                case OPT_PLOIDY: param.ploidy = intValue(name, opt, optarg, INT_MIN); break;
                case OPT_DEBUG:
                    debug = intValue(name, opt, optarg, INT_MIN);
                    // One copy steers this stage's own messages, the other travels with the
                    // parameters to HapUtil.
                    param.debug = debug;
                    break;
                default: throwUnknownOption(name);
            }
        }
        // optind stands at the first word that is not an option; exactly one must remain, the path
        // of the FASTQ output.
        const int left = argc - optind;
        if (left < 1) throwMissingOutput(name);
        if (left > 1) throwExtraArgument(name);
        mainPath = argv[optind];
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    // faOut and bedOut are opened and written together, so either path alone is refused; the
    // haplotype BAM and its table are tied in the same way.
    if (!bedPath.empty() && faPath.empty()) throw InvalidArgument(name + ": missing fa file");
    if (!faPath.empty() && bedPath.empty()) throw InvalidArgument(name + ": missing bed file");
    if (!hapBamPath.empty() && hapBedPath.empty()) throw InvalidArgument(name + ": missing hapbed file");
    if (!hapBedPath.empty() && hapBamPath.empty()) throw InvalidArgument(name + ": missing hapbam file");
    // Values the window and piece arithmetic cannot run with (each would
    // loop forever) and insertion mode with nowhere to put its pseudo-contig.
    auto require = [this](bool ok, const char* opt, long long v, const char* what) {
        if (!ok) throwValueRequirement(name, opt, std::to_string(v).c_str(), what);
    };
    require(cutLen >= 1, "cut_len", cutLen, "not an integer >= 1");
    require(cutStep >= 1, "cut_step", cutStep, "not an integer >= 1");
    require(splitOverlap >= 0, "split_overlap", splitOverlap, "not an integer >= 0");
    // Windows advance by split_size - split_overlap, 5000 - 200 = 4800 by default; equal values
    // would give a stride of 0.
    require(splitSize > splitOverlap, "split_size", splitSize, "not greater than split_overlap");
    require(param.ploidy >= 1, "ploidy", param.ploidy, "not an integer >= 1");
    require(param.assemble_mode == 0 || param.assemble_mode == 1, "assemble_mode", param.assemble_mode,
            "not 0 or 1");
    // Beyond ploidy 2 every mix of ploidy haplotypes out of the cap is
    // weighed against every read of a window.
    if (param.ploidy != 2) {
        // The feature-graph assembler keeps its own cap.
        const bool featureGraph = param.assemble_mode == 1;
        const int haps = featureGraph ? param.fg_param.maxHaplotypes : param.mk_max_hapcnt;
        double mixes = 1;
        // Counts the multisets of ploidy haplotypes out of haps, C(haps + ploidy - 1, ploidy).
        // With 16 haplotypes, ploidy 3 runs through 16, 136 and 816; ploidy 6 gives 54264 and
        // passes, ploidy 7 gives 170544 and is refused. A double holds products beyond the int
        // range.
        for (int k = 1; k <= param.ploidy; ++k) mixes = mixes * (haps + k - 1) / k;
        if (mixes > kMaxHaplotypeMixes)
            throw InvalidArgument(formatError(
                ERR_FMT("%s: --ploidy %d with %s %d haplotypes weighs %.0f haplotype mixes per window, above %d: "
                        "lower the ploidy%s\n"),
                name.c_str(), param.ploidy, featureGraph ? "--assemble_mode 1 and its" : "--mk_max_hapcnt", haps,
                mixes, kMaxHaplotypeMixes, featureGraph ? "" : " or the haplotype cap"));
    }
    // The pair check above has run, so a set fa_file means a set bed_file too. The engine writes
    // the collected insertions only when both files are open.
    if (cutIndel && faPath.empty()) throw InvalidArgument(name + ": cut_indel needs fa_file and bed_file");
    checkRequiredInputs(name, ctx, true, true);

    modeMask |= 2;
    // Comes after parsing, so it is given the final prune factor, base quality and missing rate.
    initMultiKmerParam(param.kmer_size, param.prune_factor, param.mk_param, param.mk_avg_bq, 0.5,
                       param.kmer_missing_rate, 200);
    // Unset paths and standard output name no file to list.
    for (const std::string* p : {&mainPath, &faPath, &bedPath, &hapBamPath, &hapBedPath, &hapVcfPath})
        if (!p->empty() && *p != "-") outputs.push_back(*p);
}

HybridStage1::~HybridStage1() = default;

// The engine keeps a reference to this stage, which must outlive it.
Algo::Engine* HybridStage1::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void HybridStage1::init() {
    if (context->mode == MODE_HELP) return;
    // Both headers below take contigs, and the engines look up a contig's number in contigIndex.
    context->reference->getContigs(contigs, contigIndex);
    if (!hapBamPath.empty()) {
        // A copy of the reads' header with its contigs replaced by the reference's, because the
        // haplotype records get their contig number from the reference's index.
        OutputHeader out(context->reads->getHeader());
        out.contigs = contigs;
        out.addProgram("quorvane-" + name, commandLine, "");
        hapBam.reset(new HapBamWriter(context, out, {}));
        // Windows overlap: every shard's haplotype records are kept.
        hapBam->dropRepeatedRegions = false;
    }
    openOutputs();
    if (hapBam) hapBam->open(stageOutput(hapBamPath).c_str());
    if (!hapVcfPath.empty()) {
        const std::string& build = context->reference->getBuild();
        vcfHeader.addContigs(contigs, build.empty() ? nullptr : build.c_str());
        const std::string ref = "file://" + context->reference->getPath();
        vcfHeader.addMeta("reference", ref.c_str());
        addCommandLineDef(vcfHeader, name, commandLine);
        vcfHeader.addSample("HAP");
        vcfHeader.addStandardFormat("GT");
        vcfHeader.addDef("FILTER", "PASS", "Description",
                         "\"Site contains at least one allele that passes filters\"", nullptr);
        vcf.reset(new VCFWriter(name));
        vcf->param.preset = "vcf";
        vcf->open(stageOutput(hapVcfPath));
        vcf->index()->setContigs(contigs);
        // The header goes out after the last definition is added; a later one would not be in the
        // file.
        vcf->writeHeader(vcfHeader);
    }
}

void HybridStage1::openOutputs() {
    auto open = [this](const std::string& path) -> FILE* {
        // The shared stream is handed out as it is; closeOutput knows not to close it.
        if (path == "-") return stdout;
        // The staged name is what gets opened, while the error message gives the path from the
        // command line.
        const std::string staged = stageOutput(path);
        FILE* f = fopenRunFile(staged.c_str());
        if (!f) throw RuntimeError(name + ": Cannot open file " + path + ", " + strerror(errno));
        return f;
    };
    mainOut = open(mainPath);
    if (!faPath.empty()) {
        faOut = open(faPath);
        bedOut = open(bedPath);
    }
    if (!hapBedPath.empty()) hapBedOut = open(hapBedPath);
}

// Moves a shard's part file to the end of an output and deletes it. An empty name means the shard
// wrote no such part, as with the haplotype table of the NO_COOR shard. Parts land in the order of
// the calls, so the order of the merge calls is the order of the output.
void HybridStage1::appendFile(const std::string& from, FILE* to, const std::string& toPath) {
    if (from.empty() || !to) return;
    FILE* in = fopenInput(from.c_str());
    if (!in) throw InvalidArgument(name + ": cannot open file " + from + ", " + strerror(errno));
    char buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (fwrite(buf, 1, n, to) != n) {
            // Saved first, because fclose may change errno.
            const int err = errno;
            fclose(in);
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                           toPath.c_str(), strerror(err)));
        }
    }
    // fread returns 0 at the end and on an error alike; ferror tells them apart.
    const bool bad = ferror(in) != 0;
    const int err = errno;
    fclose(in);
    if (bad) throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), from.c_str(), strerror(err)));
    // Removed last, so a failed copy leaves the part in place.
    removeScratchFile(from);
}

// Takes ownership of result: owned deletes it on return and on a throw.
void HybridStage1::merge(const Shard& shard, Algo::Result* result) {
    std::unique_ptr<Algo::Result> owned(result);
    // A result of another type gives null and is dropped without output.
    Result* r = dynamic_cast<Result*>(result);
    if (!r) return;
    appendFile(r->mainPath, mainOut, mainPath);
    appendFile(r->faPath, faOut, faPath);
    appendFile(r->bedPath, bedOut, bedPath);
    if (!r->hapBamPath.empty() && hapBam) {
        hapBam->merge(r->hapBamPath.c_str(), int(shard.end));
        removeScratchFile(r->hapBamPath);
    }
    appendFile(r->hapBedPath, hapBedOut, hapBedPath);
    if (!r->vcfPath.empty() && vcf) {
        // r goes along because it is also the VCFWriter::Result that the engine passed to
        // endContig.
        vcf->mergeTempFile(r, r->vcfPath);
        removeScratchFile(r->vcfPath);
    }
}

// Outputs that were not asked for are null here and are skipped.
void HybridStage1::closeOutputs() {
    closeOutput(mainOut, mainPath);
    closeOutput(faOut, faPath);
    closeOutput(bedOut, bedPath);
    closeOutput(hapBedOut, hapBedPath);
}

// Has to follow the last merge: once the outputs are closed their pointers are null, and
// appendFile would pass over further parts.
void HybridStage1::done() {
    if (context->mode == MODE_HELP) return;
    closeOutputs();
    if (hapBam) hapBam->close();
    if (vcf) {
        vcf->close();
        vcf.reset();
    }
    vcfHeader = VCFHeader();
}
