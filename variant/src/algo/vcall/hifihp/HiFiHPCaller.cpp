// The KestraneHP algo: options, the model from a bundle or a file, the
// --model_param bundle job, the statistics text, and the engine that
// genotypes repeat lengths.
#include "algo/vcall/hifihp/HiFiHP.h"
#include "algo/vcall/CallerOptions.h"
#include "readdata/filters/ReadFlagFilter.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "algo/algo/ModelOption.h"
#include "algo/algo/OptionParser.h"
#include "algo/vcall/genotype/GenotypeIndex.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "base/math/LogMath.h"
#include "base/OutputStaging.h"
#include "base/PathName.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Turns any parse result other than Ok into an InvalidArgument that quotes the option and its
// text.
double finiteOption(const std::string& algo, const char* opt, const char* arg) {
    double v = 0;
    if (readFiniteDouble(arg, &v) != NumberText::Ok)
        throw InvalidArgument(formatError(ERR_FMT("%s: invalid %s %s\n"), algo.c_str(), opt, arg));
    return v;
}

}  // namespace

// ------------------------------------------------------------------ algo

const OptionSpec HiFiHPCaller::kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix", OPT_TEXT},
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"call_conf", 1, 0, "Call confidence level", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"emit_conf", 1, 0, "Emit confidence level", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"emit_mode", 1, 0, "Sites written: variant, confident, all or gvcf (repeat sites\nonly)", OPT_KEYWORD,
     "variant|confident|all|gvcf", "variant"},
    {"genotype_model", 1, 0, "Allele-count prior: coalescent or multinomial", OPT_KEYWORD, "coalescent|multinomial",
     "coalescent", OPT_TUNING},
    {"beta", 1, 0, "Log10 weight a homozygous genotype starts with", OPT_NUMBER, "[-100,100]", "0", OPT_TUNING},
    {"lambda", 1, 0, "Poisson rate per repeat unit of the fallback model of a read's\nlength error", OPT_NUMBER,
     "(0,100] a Poisson rate of errors per unit, no probability", "0.01", OPT_TUNING},
    {"max_repeat_unit_size", 1, 0, "Longest repeat unit in bases", OPT_NUMBER, "[1,4]", "2", OPT_TUNING},
    {"min_repeat_count", 1, 0, "Fewest copies of a repeat", OPT_NUMBER, "[3,1023]", "4", OPT_TUNING},
    {"max_repeat_count", 1, 0, "Most copies of a repeat", OPT_NUMBER, "[3,1023]", "100", OPT_TUNING},
    {"merge", 0, 0, "Merge the partial VCFs given after the output into it"},
    {"min_map_qual", 1, 0, "Least mapping quality of a read taken", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"pcr_indel_model", 1, 0, "Another name of --repeat_model", OPT_INPUT_FILE},
    {"ploidy", 1, 0,
     "Sample ploidy" COSTLY_PLOIDY_HELP OPT_COSTLY_TOGETHER(5),
     OPT_NUMBER, "[1,32]", "2", OPT_TUNING, OPT_COSTLY_HIGH},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"indel_heterozygosity", 1, 0, "Prior probability of an indel at a site", OPT_NUMBER, "(0,1)", "0.000125",
     OPT_TUNING},
    {"snp_heterozygosity", 1, 0, "Prior probability of a SNP at a site", OPT_NUMBER, "(0,1)", "0.001", OPT_TUNING},
    {"known_sites", 1, 'k', "Known sites (VCF) whose positions the repeats skip; each one\ngiven adds one",
     OPT_INPUT_FILE},
    {"model_param", 1, 0, "Parameter file (JSON): packs --repeat_model into a model bundle\nfor --model, without -r",
     OPT_INPUT_FILE},
    {"repeat_model", 1, 0, "Repeat model that RepeatModel wrote (required)", OPT_INPUT_FILE},
    {"repeat_stat", 1, 0, "Statistics text of the repeats called", OPT_OUTPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

// Parses the command line and leaves by one of four ways: help, merging partial VCFs, packing a
// model bundle, or a calling run. The first three return before the required inputs are checked,
// because they need neither reads nor a usable model.
HiFiHPCaller::HiFiHPCaller(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    loadModelOptions(argc, argv);
    // The typed words and the options a model adds.
    std::vector<char*> words = recordArgv();
    addCommandLine(int(words.size()), words.data());
    if (ctx.mode == MODE_HELP) {
        modeMask |= 1u << 31;
        printRepeatAlgoHelp(name, kOptions, true);
        return;
    }
    std::string modelParam;
    OptionParser parser;
    parser.add(kOptions);
    int longindex = 0, c;
    // getopt returns 0 for a long option without a letter, and longindex then names its row.
    // Letters are mapped back to the long names so that the chain below compares names alone.
    while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
        const char* opt = nullptr;
        if (c == 0) opt = parser.row(size_t(longindex)).name;
        else if (c == 'd') opt = "dbsnp";
        else if (c == 'k') opt = "known_sites";
        else {
            parser.reset();
            throw InvalidArgument(name + ": invalid option");
        }
        const char* arg = optarg;
        // The shared repeat options get the first look; what no branch here knows ends in
        // parseCallerOption.
        if (opts.parse(name, opt, arg)) continue;
        if (!strcmp(opt, "annotation")) {
            for (std::string& item : splitByChar(arg, ',')) annotationList_.push_back(std::move(item));
        } else if (!strcmp(opt, "beta")) {
            beta = finiteOption(name, opt, arg);
        } else if (!strcmp(opt, "lambda")) {
            lambda = finiteOption(name, opt, arg);
            // The fallback's Poisson mean: at 0 or below every read scores -inf.
            if (lambda <= 0) throw InvalidArgument(formatError(ERR_FMT("%s: invalid %s %s\n"), name.c_str(), opt, arg));
        } else if (!strcmp(opt, "ploidy")) {
            ploidy = int(parseRepeatInt(name, opt, arg, 1, kMaxPloidy));
        } else if (!strcmp(opt, "repeat_model") || !strcmp(opt, "pcr_indel_model")) {
            // Both names fill the same text, so the last non-empty file given wins, also over text
            // set before this loop.
            readModelFile(arg);
        } else if (!strcmp(opt, "repeat_stat")) {
            repeatStat = arg;
        } else if (!strcmp(opt, "model_param")) {
            modelParam = arg;
        } else if (!strcmp(opt, "emit_mode")) {
            if (!strcasecmp(arg, "variant")) emitMode = EMIT_VARIANT;
            else if (!strcasecmp(arg, "confident")) emitMode = EMIT_CONFIDENT;
            else if (!strcasecmp(arg, "all")) emitMode = EMIT_ALL;
            // The caller base's gVCF header and writer; the engine writes
            // repeat sites only, so the file holds no reference blocks.
            else if (!strcasecmp(arg, "gvcf")) emitMode = EMIT_GVCF;
            else throw InvalidArgument(name + ": unknown emit mode " + arg);
        } else if (!strcmp(opt, "genotype_model")) {
            if (!strcasecmp(arg, "coalescent")) genotypeModel = GENOTYPE_COALESCENT;
            else if (!strcasecmp(arg, "multinomial")) genotypeModel = GENOTYPE_MULTINOMIAL;
            else throw InvalidArgument(name + ": unknown genotype model " + arg);
        } else {
            parseCallerOption(opt, arg, true);
        }
    }
    parser.reset();
    if (optind >= argc) throwMissingOutput(name);
    if (mergeMode_) {
        if (!modelParam.empty())
            throw InvalidArgument(name + ": option --merge and --param_param are mutually exclusive");
        annotationList_.clear();
        finishCallerOptions(argc, argv);
        return;
    }
    if (argc - optind > 1) throwExtraArgument(name);
    if (!modelParam.empty()) {
        if (ctx.mode != MODE_NON_TRAVERSAL) throw InvalidArgument(name + ": invalid --model_param usage");
        outputPath = argv[optind];
        refuseStandardOutput(name, outputPath);
        outputs.push_back(outputPath);
        ownInputs.push_back(modelParam);
        // The bundle is not written here but when the hook runs. modelParam is captured by copy
        // because the local string is gone by then.
        mergeHook = [this, modelParam] { makeModelBundle(modelParam, outputPath); };
        return;
    }
    // Checked after the loop because the smallest and largest repeat counts may be given in either
    // order.
    opts.check(name);
    checkRequiredInputs(name, ctx, true, true);
    removeInfoAnnotation("MQ0");
    finishCallerOptions(argc, argv);
    if (!repeatStat.empty()) outputs.push_back(repeatStat);
    for (const std::string& k : opts.knownSites) ownInputs.push_back(k);
    // callSite reads the base code table, so it has to be filled even when the model came from a
    // bundle and readModelFile did not run.
    RepeatUtils::fillBaseCode();
}

// Still open just when done() did not get to close it, for example after an exception.
HiFiHPCaller::~HiFiHPCaller() {
    if (statOutput) fclose(statOutput);
}

void HiFiHPCaller::readModelFile(const char* path) {
    ownInputs.push_back(path);
    // Cleared so that a failure which sets no errno is reported as EIO and not with a stale
    // reason.
    errno = 0;
    if (!TextLineReader::open(path))
        throw InvalidArgument(formatError(ERR_FMT("%s: failed to open model file %s: %s\n"), name.c_str(), path,
                                          strerror(errno ? errno : EIO)));
    std::string read;
    try {
        read = TextLineReader::readAll(path, IOHandle::kTextLineLimit);
    } catch (const RuntimeError& e) {
        throw InvalidArgument(name + ": failed to load model file " + path + ": " + e.what());
    }
    if (read.empty()) return;  // an empty file keeps the text already set
    modelText = std::move(read);
    // A damaged model would silently change calls, or break the bundle's JSON.
    RepeatUtils::fillBaseCode();
    // A trial load into a throwaway model, so that a bad file is reported while options are
    // parsed. The model used for calling is loaded from modelText in init().
    RepeatUtils::Model check;
    std::string why;
    if (!check.load(modelText, &why)) throw InvalidArgument(name + ": model file " + path + ": " + why);
}

// Picks up the text under the key that makeModelBundle writes, then passes the whole payload to
// the base class. Without the key modelText keeps its value; a value that is not a string makes
// get throw.
bool HiFiHPCaller::loadModel(const std::string& payload) {
    const nlohmann::json doc = parseJson(payload);
    if (doc.is_object()) {
        auto it = doc.find("repeat_model");
        if (it != doc.end()) modelText = it->get<std::string>();
    }
    return VariantCallAlgo::loadModel(payload);
}

// Adds the repeat model text to the parameter JSON and writes the result as one bundle. Without a
// repeat model the parameters are packed unchanged.
void HiFiHPCaller::makeModelBundle(const std::string& paramPath, const std::string& out) {
    errno = 0;
    if (!TextLineReader::open(paramPath))
        throw RuntimeError(formatError(ERR_FMT("%s: failed to open param file %s: %s\n"), name.c_str(),
                                       paramPath.c_str(), strerror(errno ? errno : EIO)));
    const std::string text = TextLineReader::readAll(paramPath, IOHandle::kTextLineLimit);
    nlohmann::json doc;
    try {
        doc = parseJson(text);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name + ": failed to parse param file " + paramPath + ": " + jsonErrorText(e));
    }
    std::string payload;
    // Covers two kinds of failure: adding a key to a document that is an array or a plain value,
    // and dumping text that is not valid UTF-8.
    try {
        if (!modelText.empty()) {
            if (doc.is_null()) doc = nlohmann::json::object();
            doc["repeat_model"] = modelText;
        }
        payload = doc.dump();
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name + ": failed to make the model bundle of param file " + paramPath + ": " + jsonErrorText(e));
    }
    char header[256];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(header, sizeof(header), "##Created on %F by Quorvane Inc\n", &local);
    int err = 0;
    const std::string staged = stageOutput(out, &err);
    if (staged.empty()) throw RuntimeError(name + ": failed to save to model file " + out + ": " + strerror(err));
    std::string why;
    if (!writeModelBundle(staged, header, payload, &why))
        throw RuntimeError(name + ": failed to save to model file " + out + ": " + why);
    stagedPath_ = staged;  // its size is the run's output file size
}

// Loads the model before any engine needs it and opens the shared known-sites and statistics
// files. Help and non-traversal runs stop after the base class, since they call nothing.
void HiFiHPCaller::init() {
    VariantCallAlgo::init();
    if (context->mode == MODE_HELP || context->mode == MODE_NON_TRAVERSAL) return;
    if (modelText.empty()) throw InvalidArgument(name + ": missing model data");
    std::string why;
    if (!model.load(modelText, &why)) throw InvalidArgument(name + ": failed to parse model data: " + why);
    // The flank is no option: it comes from the model, and the engines use it for their windows
    // and context codes, so it must be set before they initialise.
    flank = model.largestFlank;
    openKnownSites(*this, opts.knownSites, knownCaches);
    if (!repeatStat.empty()) {
        // err takes its value from stageOutput or from the failed open, whichever step went wrong.
        int err = 0;
        const std::string staged = stageOutput(repeatStat, &err);
        if (!staged.empty()) {
            statOutput = fopenRunFile(staged.c_str());
            if (!statOutput) err = errno;
        }
        if (!statOutput)
            throw InvalidArgument(name + ": failed to create output file " + repeatStat + ": " + strerror(err));
    }
}

// Appends the shard's statistics text to the common output, so the text follows the order of the
// merge calls. Shards without a side file go straight to the base class.
void HiFiHPCaller::merge(const Shard& shard, Algo::Result* result) {
    const auto* r = dynamic_cast<const VariantCallAlgo::Result*>(result);
    if (statOutput && r && !r->sidePath.empty()) {
        const std::string& path = r->sidePath;
        FILE* in = fopenInput(path.c_str());
        if (!in) throw InvalidArgument(name + ": failed to open tmp file " + path + ": " + strerror(errno));
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
            if (fwrite(buf, 1, n, statOutput) != n) {
                fclose(in);
                throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), name.c_str(),
                                               repeatStat.c_str(), strerror(errno)));
            }
        // Read before fclose, after which the stream may not be touched. The scratch file is
        // removed before a read error is thrown, so it does not stay behind.
        const bool bad = ferror(in) != 0;
        fclose(in);
        removeScratchFile(path);
        if (bad)
            throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path.c_str(), strerror(EIO)));
    }
    VariantCallAlgo::merge(shard, result);
}

// fclose can be the first to report a failed write, because it flushes the last buffered bytes;
// both it and the earlier error flag are checked. Setting the pointer to null keeps the destructor
// from closing the file twice.
void HiFiHPCaller::done() {
    if (statOutput) {
        const bool bad = ferror(statOutput) != 0;
        const int rc = fclose(statOutput);
        statOutput = nullptr;
        if (bad || rc != 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), name.c_str(),
                                           repeatStat.c_str(), strerror(errno ? errno : EIO)));
    }
    VariantCallAlgo::done();
}

Algo::Engine* HiFiHPCaller::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

TemplateAlgoBuilder<HiFiHPCaller> hifiHPCallerBuilder("KestraneHP", "");

// ------------------------------------------------------------------ engine

HiFiHPCaller::Engine::Engine(const AlgoContext& ctx, HiFiHPCaller& algo)
    : VariantCallAlgo::Engine(ctx, algo), caller(algo) {
    // Each engine copies the caches because init() sets them to its own shard's contig.
    for (const auto& k : algo.knownCaches) known.emplace_back(new VCFCache(*k));
    gls.assign(algo.sampleNames.size(), GenotypeLikelihoods(algo.ploidy, {}));
}

HiFiHPCaller::Engine::~Engine() {
    if (statFile) fclose(statFile);
}

// Prepares one shard. The statistics go to a scratch file of their own, since engines cannot share
// one stream and keep the shards' lines in order; merge() joins them later.
void HiFiHPCaller::Engine::init() {
    VariantCallAlgo::Engine::init();
    windowEnd = RepeatUtils::windowRequestEnd(context.shard.end, caller.opts.settings(int(caller.flank)));
    for (auto& k : known) k->setContig(context.shard.contig);
    if (!caller.repeatStat.empty() && !statFile && !tempPath.empty()) {
        // Beside the shard's records, whatever the stat output is (a stream).
        statPath = Algo::tempfile(directoryOf(tempPath), tempPath + ".stat", 5);
        statFile = fopenRunFile(statPath.c_str());
        if (!statFile)
            throw InvalidArgument(caller.getName() + ": failed to create tmp file " + statPath + ": " + strerror(errno));
    }
}

// Closes the scratch file before its path goes into the result, so that merge() reads complete
// text. Clearing the path and the file pointer lets init() open a new file for the next shard.
Algo::Result* HiFiHPCaller::Engine::done() {
    if (statFile) {
        const bool bad = ferror(statFile) != 0;
        const int rc = fclose(statFile);
        statFile = nullptr;
        if (bad || rc != 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), caller.getName().c_str(),
                                           statPath.c_str(), strerror(errno ? errno : EIO)));
    }
    Algo::Result* result = VariantCallAlgo::Engine::done();
    if (auto* r = dynamic_cast<VariantCallAlgo::Result*>(result)) r->sidePath = statPath;
    statPath.clear();
    return result;
}

namespace {

// Read filter for noiseProfile; arg must point to an unsigned holding the least mapping quality.
bool mapQualAtLeast(const Read& r, const void* arg) { return r.mapq >= *static_cast<const unsigned*>(arg); }

}  // namespace

// Calls every repeat anchored in [b, e). The reads and the reference window are prepared once,
// then the anchors are visited in rising order, which the read walk of the shard relies on.
void HiFiHPCaller::Engine::exec(Locus b, Locus e) {
    static ProfileCounter* fetchDbCounter = getProfileCounter("fetch_db");
    static ProfileCounter* calcCounter = getProfileCounter("calc");
    const RepeatUtils::Settings s = caller.opts.settings(int(caller.flank));
    if (!shard.prepare(context, s, caller.opts.readFlagMask, known, b, e)) return;
    // The caller base annotates from its own window: hand it the buffer.
    refWindow.swap(shard.bases);
    refWindowStart = shard.window.start;
    refWindowEnd = shard.window.end;
    if (dbsnp) {
        ProfileTimer timer(fetchDbCounter);
        dbsnpEvents.clear();
        dbsnp->prefetch(b, e);
        dbsnp->fetchSites(b, e, dbsnpEvents);
    }
    ProfileTimer timer(calcCounter);
    // Keeps the order of shard.reads, as startWalk needs its reads sorted by start. The noise
    // profile below applies the same quality limit.
    selected.clear();
    for (const Read* r : shard.reads)
        if (r->mapq >= caller.opts.minMapQual) selected.push_back(r);
    RepeatUtils::noiseProfile(shard.reads, shard.window, mapQualAtLeast, &caller.opts.minMapQual, shard.noise);
    shard.startWalk(selected);
    for (Locus a = b; a < e; ++a)
        if (!shard.repeats[a - b].empty()) callSite(a, shard.repeats[a - b]);
    shard.reads.clear();
}

// The Poisson term uses the size of the error, not its direction. For 9 or 11 copies seen with 10
// true ones and lambda 0.01, mu is 0.1 and w is exp(-0.1) x 0.1, about 0.0905, or -1.04 in log10
// when the base error is close to zero.
double repeatFallbackLog10(int o, int t, int q, double lambda) {
    const double mu = t * lambda;
    double w = std::exp(-mu);
    // Builds mu^k / k! factor by factor, so no large factorial is formed. For a very large
    // difference w can reach 0, and the result is then not finite.
    for (int i = std::abs(o - t); i >= 1; --i) w *= mu / i;
    // Reads without qualities store 255: the table ends at 127.
    const double eps = qualToErrorProb[std::min(std::max(q, 0), 127)];
    return (eps * std::log1p(-w) + (1 - eps) * std::log(w)) * M_LOG10E;
}

// Genotypes one repeat in stages: measure the covering reads, tally their lengths, turn the
// lengths into alleles, score reads against alleles, combine the scores into genotype likelihoods,
// and write the site if its quality passes. All lengths here are in bases; they are divided by L
// where copy counts are needed.
void HiFiHPCaller::Engine::callSite(Locus a, const RepeatUtils::Repeat& rep) {
    const int L = int(rep.unit.size());
    const int c = int(rep.count);
    const int S = c * L;
    // The anchor a is the base before the repeat and E is one past its end: a = 99 with 6 copies
    // of a 2-base unit gives S = 12, q = 100 and E = 112.
    const Locus q = a + 1;
    const Locus E = q + Locus(S);
    const int P = caller.ploidy;
    lengths.clear();
    clips.clear();
    clipLength.clear();
    clipQual.clear();
    unsigned good = 0, bad = 0;
    for (const Read* r : shard.covering(q)) {
        if (r->end <= E) continue;  // not measured: no verdict
        int d = 0, soff = 0, eoff = 0;
        if (!RepeatUtils::measureRead(*r, shard.window, q, rep.unit, rep.count, shard.noise, d, &soff, &eoff)) {
            ++bad;
            continue;
        }
        ++good;
        // d is the read's difference from the reference length in bases, so it need not be a
        // multiple of the unit.
        const int l = S + d;
        ++lengths[l];
        ReadClip clip;
        clip.read = r;
        clip.soff = soff;
        clip.eoff = eoff;
        clip.sloc = a;
        clip.eloc = E;
        // The read's present alignment is recorded so that RealignedRead can tell whether the read
        // was moved after the clip was made.
        clip.s0 = r->pos;
        clip.e0 = r->end;
        clips.push_back(clip);
        clipLength.push_back(l);
        // BAM stores reverse-strand reads reverse-complemented, so the last window base is the one
        // sequenced first. The quality taken is thus that of the first sequenced base on either
        // strand.
        int qi = (r->flag & 0x10) ? eoff - 1 : soff;
        qi = std::min(std::max(qi, 0), r->len - 1);
        const uint8_t* quals = r->getQuals();
        // 255 marks a missing quality. The length test also covers an empty read, for which the
        // clamp above gives -1.
        clipQual.push_back(quals && r->len > 0 ? quals[qi] : 255);
    }
    // Too many unmeasurable reads make the site unreliable. With 19 good and 2 bad reads a haploid
    // site passes (19 >= 4), but a diploid one is skipped (19 < 20).
    if (lengths.empty() || good < 2 * bad || (P >= 2 && good < 10 * bad)) return;
    // Written before the lengths are rounded, so partial units show up in the statistics.
    if (statFile) {
        fprintf(statFile, "%s\t%u\t%s\t%d", context.shard.contig, unsigned(q), rep.unit.c_str(), S);
        for (const auto& kv : lengths) fprintf(statFile, " %d:%u", kv.first, kv.second);
        fputc('\n', statFile);
    }
    // Rounds lengths down to whole units: with a 2-base unit, reads of 13 join those of 12.
    // Inserting into a map leaves the iterator valid, and erase returns the next entry. clipLength
    // keeps the raw value, whose division by L gives the same count.
    if (L > 1) {
        for (auto it = lengths.begin(); it != lengths.end();) {
            if (it->first % L == 0) {
                ++it;
                continue;
            }
            lengths[L * (it->first / L)] += it->second;
            it = lengths.erase(it);
        }
    }
    // The reference length must be present as an allele even if no read shows it; an existing
    // tally is left alone. If it is the sole length, there is nothing to genotype.
    lengths.emplace(S, 0);
    if (lengths.size() == 1) return;
    // Keep the genotype count in bounds: drop the least-supported lengths
    // (the farthest from the reference first on a tie), never the reference.
    auto genotypeCount = [P](size_t n) {
        // The number of multisets of P alleles out of n: 3 alleles at ploidy 2 give 3, then 3 x 4
        // / 2 = 6. Computed in double, since an integer could overflow at high ploidy.
        double g = 1;
        for (int i = 1; i <= P; ++i) g = g * double(n - 1 + size_t(i)) / i;
        return g;
    };
    while (lengths.size() > 2 && genotypeCount(lengths.size()) > kMaxGenotypes) {
        // The >= below settles a full tie in favour of dropping the later entry, the longer one:
        // with S = 12 and one read each for 10 and 14, 14 goes. Reads of a dropped length stay in
        // clips and are scored against the alleles that remain.
        auto drop = lengths.end();
        for (auto it = lengths.begin(); it != lengths.end(); ++it) {
            if (it->first == S) continue;
            if (drop == lengths.end() || it->second < drop->second ||
                (it->second == drop->second && std::abs(it->first - S) >= std::abs(drop->first - S)))
                drop = it;
        }
        lengths.erase(drop);
    }
    const int lo = lengths.begin()->first, hi = lengths.rbegin()->first;

    // One string serves all alleles, each being a prefix of it: the anchor plus its length beyond
    // the shortest. Lengths 8, 12 and 14 give a string of 7 bases and alleles of 1, 5 and 7.
    alleleBases.resize(size_t(hi - lo + 1));
    const char anchor = shard.window.at(a);
    alleleBases[0] = RepeatUtils::baseCode[uint8_t(anchor)] < 4 ? anchor : 'N';
    for (int k = 0; k < hi - lo; ++k) alleleBases[size_t(k + 1)] = rep.unit[size_t(k % L)];
    refAllele = Allele(alleleBases.data(), S - lo + 1);
    alts.clear();
    // Entry 0 is the reference and the rest follow alts. The matrix columns and the genotype
    // counts use the same order.
    alleleLength.assign(1, S);
    for (const auto& kv : lengths) {
        if (kv.first == S) continue;
        alts.emplace_back(alleleBases.data(), kv.first - lo + 1);
        alleleLength.push_back(kv.first);
    }

    RepeatUtils::Code code = 0;
    // Without a context code every allele is scored by the fallback.
    const bool hasCode = RepeatUtils::contextCode(shard.window, q, L, rep.count, int(caller.flank), code);
    const size_t nA = alleleLength.size(), nR = clips.size();
    // One row per read, in the order of clips, and one column per allele.
    matrix.assign(nR * nA, 0.0);
    for (size_t j = 0; j < nA; ++j) {
        const int t = alleleLength[j] / L;
        RepeatUtils::Model::Dist dist;
        // Decided per allele, so one row can mix model and fallback values.
        if (hasCode && caller.model.lookup(code, t, dist)) {
            for (size_t r = 0; r < nR; ++r) matrix[r * nA + j] = dist.at(clipLength[r] / L);
            continue;
        }
        for (size_t r = 0; r < nR; ++r) {
            const double v = repeatFallbackLog10(clipLength[r] / L, t, clipQual[r], caller.lambda);
            matrix[r * nA + j] = v;
            // A NaN in column 0 marks the read as unusable for the genotyping below. This works
            // because column 0 is filled in the first pass and no later pass overwrites the mark
            // with a score.
            if (!std::isfinite(v)) matrix[r * nA] = std::numeric_limits<double>::quiet_NaN();
        }
    }

    const double log10P = log10OfInt(P);
    for (size_t s = 0; s < gls.size(); ++s) {
        GenotypeLikelihoods& g = gls[s];
        g.ploidy = P;
        g.likelihoods.clear();
        double best = -std::numeric_limits<double>::infinity();
        for (GenotypeIndex gi(int(nA), P); gi.index >= 0; gi.next()) {
            // A homozygous genotype starts at beta instead of 0; at ploidy 1 that applies to every
            // genotype.
            double value = 0;
            for (size_t j = 0; j < nA; ++j)
                if (gi.counts[j] == P) value = caller.beta;
            for (size_t r = 0; r < nR; ++r) {
                const double* row = &matrix[r * nA];
                if (std::isnan(row[0]) || sampleOf(*clips[r].read) != int(s)) continue;
                // Each read is averaged over the genotype's allele copies. For a diploid
                // heterozygote with scores -1 and -2 this is log10((0.1 + 0.01) / 2), about -1.26.
                double sum = -std::numeric_limits<double>::infinity();
                for (size_t j = 0; j < nA; ++j)
                    if (gi.counts[j] > 0) sum = approxLog10Sum(sum, row[j] + log10OfInt(gi.counts[j]));
                value += sum - log10P;
            }
            g.likelihoods.push_back(value);
            best = std::max(best, value);
        }
        // Scales to the best genotype and rounds to whole Phred units: a difference of -1.26
        // becomes 13 and is stored as -1.3.
        for (double& v : g.likelihoods) v = -0.1 * std::round(-10 * (v - best));
    }

    double qual = 0;
    if (calcQual(refAllele, alts, gls, &qual, emitMode, genotypeModel != GENOTYPE_COALESCENT, false, callConf,
                 emitConf) == 0)
        return;
    // Cuts the same number of bases from the end of each allele, so that the shortest keeps just
    // the anchor. A reference of 5 with one alternate of 7 becomes 1 and 3. Alternates without a
    // positive length are left out of the minimum and stay untouched.
    int m = refAllele.length;
    bool anyAlt = false;
    for (const Allele& x : alts)
        if (x.length > 0) {
            m = std::min(m, int(x.length));
            anyAlt = true;
        }
    if (!anyAlt) {
        // With no alternate left the record shows the anchor base alone.
        refAllele.length = 1;
    } else {
        refAllele.length -= m - 1;
        for (Allele& x : alts)
            if (x.length > 0) x.length -= m - 1;
    }
    // clips and matrix go out together, so their read order must still match here.
    writeVariant(int(a), &refAllele, &alts, &gls, nullptr, &clips, qual, matrix.data());
}
