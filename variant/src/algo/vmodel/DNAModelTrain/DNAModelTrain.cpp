/*
 * Builds SNP and INDEL training tables from labelled variant calls and trains models on them or,
 * in the non-traversal mode, packs a JSON parameter file into a model stencil. The constructor
 * parses the options and checks the inputs before any table exists; when packing, it also writes
 * the bundle, because init and done return early in that mode. In a training run, init opens the
 * table streams, merge appends each shard's files to them, and done closes them before training
 * starts. The document member carries the model description: loadStencil or packModel fills it and
 * saveModel writes it out.
 */
#include "algo/vmodel/DNAModelTrain/DNAModelTrain.h"

#include <climits>
#include <cstdint>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "algo/algo/ModelOption.h"
#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValueText.h"
#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/ModelDocument.h"
#include "algo/vmodel/ModelFiles.h"
#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "base/OutputStaging.h"
#include "base/PathName.h"
#include "algo/vmodel/VariantGetter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"
#include "readdata/vcf/VariantContext.h"

namespace {

TemplateAlgoBuilder<DNAModelTrain> builder("DNAModelTrain", "_");

// Rows whose short name is 0 come back from getopt as 0 and are told apart by long name in the
// constructor. A new row of that kind needs its own branch there, or its value lands in holdout.
const OptionSpec kOptions[] = {
    {"truth", 1, 't', "Truth VCF of the -v calls of the same place: two sample columns,\nthe truth's GT first, then BD (TP or FP) of each call; each one\ngiven adds one", OPT_INPUT_FILE},
    {"vcf", 1, 'v', "Calls to train on (VCF): the calls of one sample column; each one\ngiven adds one (at least one)", OPT_INPUT_FILE},
    {"param", 1, 'p', "Parameter file (JSON) to package as a model stencil, without -r\nand in place of training",
     OPT_INPUT_FILE},
    {"model", 1, 'm', "Model stencil that DNAModelTrain --param wrote (required for\ntraining)", OPT_INPUT_FILE},
    {"weight", 1, 'w', "Weight of the records of the -v of the same place; each one\ngiven adds one (when none is "
     "given, 1 each)", OPT_NUMBER, "(0,] a weight of an input's records: any scale", nullptr, OPT_TUNING},
    {"hyper_param", 1, 'h', "Hyperparameters of the training (JSON) (required for training)", OPT_INPUT_FILE},
    {"out_mat", 1, 0, "Training tables: 0 in the temporary folder, 1 kept beside the\noutput without training, 2 "
     "kept and trained", OPT_NUMBER, "0|1|2|true|false", "0"},
    {"verbose", 2, 0, "Training verbosity, 0 when not given: --verbose=N sets it,\n--verbose alone adds 1", OPT_NUMBER,
     "[0,] a debug level: it changes only what is logged"},
    {"holdout", 1, 0, "Contig whose records form the test set, none held out when not\ngiven", OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// Upper bound for a stencil's version, and the version packModel writes when the parameter file
// gives none.
constexpr uint64_t kNewestVersion = 20240331;
// Lower bound for training. loadStencil reports a stencil without model_version as 0, so such a
// stencil falls below this bound and is refused too.
constexpr uint64_t kOldestVersion = 20220301;

float parseWeight(const std::string& algo, const char* text) {
    double w = 0;
    if (readFiniteDouble(text, &w) != NumberText::Ok)
        throw InvalidArgument(formatError(ERR_FMT("%s: Invalid weights input, only numbers are allowed\n"), algo.c_str()));
    // Written as a negated comparison so that zero, negative values and anything unordered all
    // fail it.
    if (!(w > 0))
        throw InvalidArgument(formatError(ERR_FMT("%s: Invalid weights input, weight must be positive\n"), algo.c_str()));
    return float(w);
}

// The words are matched in any letter case and stand for 1 and 0, so "true" keeps the tables
// without training. Keeping them and training as well needs the number 2.
int parseOutMat(const std::string& algo, const char* text) {
    if (strcasecmp(text, "true") == 0) return 1;
    if (strcasecmp(text, "false") == 0) return 0;
    int v = 0;
    if (readWholeInt<int>(text, 0, 2, &v) != NumberText::Ok)
        throw InvalidArgument(formatError(ERR_FMT("%s: Invalid out_mat value\n"), algo.c_str()));
    return v;
}

// The text check runs before the parser sees the text. Library parse errors become a RuntimeError
// naming the file, so callers need no JSON handler for this step.
nlohmann::json parseParamDoc(const std::string& algo, const std::string& path, const std::string& text) {
    refuseCostlyParamText(algo, path, text);
    try {
        return parseJson(text);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(algo + ": The parameter file " + path + " is corrupted: " + jsonErrorText(e));
    }
}

// Uses local time and ends in a newline. With a four-digit year the line is 40 characters plus the
// terminator; a longer wording must still fit the 64 bytes, since strftime leaves the array
// unspecified when it does not.
std::string createdLine() {
    char text[64];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(text, sizeof text, "##Created on %F by Quorvane Inc\n", &local);
    return text;
}

// The whole file through the text opener, or false when it cannot be read;
// RuntimeError naming the file when it holds more than limit bytes. A
// booster's JSON text runs to tens of megabytes: the default bound only
// keeps a wrong file from filling memory.
bool readWhole(const std::string& path, std::string& text, size_t limit = size_t(1) << 30) {
    try {
        text = TextLineReader::readAll(path, limit);
    } catch (const RuntimeError& e) {
        // The oversize case is recognised only by this wording in the reader's message. If that
        // wording changes, an oversized file is reported as unreadable instead of too large.
        if (std::string(e.what()).find("it is larger than") == std::string::npos) return false;
        // The shift turns bytes into MiB: a limit of 64 << 20 prints as 64.
        throw RuntimeError("the param file " + path + " holds more than " + std::to_string(limit >> 20) +
                           " MiB, past what a model may hold");
    }
    return true;
}

// A parameter file is held to what a model's payload may inflate to.
constexpr size_t kParamFileLimit = size_t(64) << 20;

// The parameter file's text, or false when it cannot be read.
bool readParamText(const std::string& algo, const std::string& path, std::string& text) {
    try {
        return readWhole(path, text, kParamFileLimit);
    } catch (const RuntimeError& e) {
        throw RuntimeError(algo + ": " + e.what());
    }
}

// The keys a model file cannot do without that doc lacks, as ": a, b" (all
// of them when doc is no object), or "" when it has them all.
std::string missingRequiredKeys(const nlohmann::json& doc) {
    // For an object holding only algo_name the result is ": model_ID, algo_param", ready to append
    // to an error message.
    std::string out;
    for (const char* key : {"model_ID", "algo_name", "algo_param"})
        if (!doc.is_object() || !doc.contains(key)) out += (out.empty() ? ": " : ", ") + std::string(key);
    return out;
}

// A version written as a JSON string is refused, not converted. Both callers run this inside a try
// block that turns the library's error into a message naming the file.
uint64_t versionOf(const nlohmann::json& v) {
    if (!v.is_number()) v.get<double>();  // the library's type error
    return documentVersion(v);
}

}  // namespace

// Feature lists have three sources, each replacing the one before: the defaults set here, then the
// -p file, then the stencil. The later steps depend on order: loadStencil sets the version,
// parameters and features that configure takes, and checkInputs extracts records through the
// configured modelData.
DNAModelTrain::DNAModelTrain(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc, argv),
      snpFeatures(DNAModelData::defaultSnpFeatures()),
      indelFeatures(DNAModelData::defaultIndelFeatures()) {
    OptionParser parser;
    parser.add(kOptions);
    // Help ends construction before any option is required, so the members set further down keep
    // their initial state; init and done test for this mode themselves.
    if (context->mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver --algo %s --param param.json stencil.model\n"
                      "then, to train the model the stencil packs,\n"
                      "  driver -r reference.fasta [driver_options] \\\n         --algo %s -v train.vcf[.gz] "
                      "-m stencil.model -h hyper.json [algo_options] output_model\n\n");
        return;
    }
    std::string paramPath, stencilPath, hyperPath;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            switch (c) {
            case 't':
                truthFiles.push_back(optarg);
                break;
            case 'v':
                vcfFiles.push_back(optarg);
                break;
            case 'p':
                paramPath = optarg;
                break;
            case 'm':
                stencilPath = optarg;
                break;
            case 'h':
                hyperPath = optarg;
                break;
            case 'w':
                weights.push_back(parseWeight(name, optarg));
                break;
            case 0: {
                const std::string opt = kOptions[longindex].name;
                // --verbose without a value arrives with a null optarg and adds 1 to the level so
                // far: --verbose=3 followed by --verbose gives 4.
                if (opt == "out_mat")
                    outMat = parseOutMat(name, optarg);
                else if (opt == "verbose")
                    verbose = optarg ? parseIntValue(name, "verbose", optarg, INT_MIN, INT_MAX) : verbose + 1;
                else
                    holdout = optarg;
                break;
            }
            default:
                throw InvalidArgument(name + ": Unkown option");
            }
        }
        // Exactly one positional argument is accepted, the output path; the next check refuses a
        // second one.
        if (optind >= argc) throw InvalidArgument(name + ": Missing output file");
        if (optind + 1 < argc) throw InvalidArgument(name + ": Extra argument after output");
        outputPath = argv[optind];
        parser.reset();
    } catch (...) {
        // The parser is reset on the failing path as well as on the normal one, and the original
        // error is passed on unchanged.
        parser.reset();
        throw;
    }
    refuseStandardOutput(name, outputPath);
    outputs.push_back(outputPath);
    // The kept tables are named after the output as a prefix: checked
    // before any work.
    if (outMat != 0 && context->mode != MODE_NON_TRAVERSAL)
        for (int t = 0; t < kTables; ++t) prefixFileOf(name, outputPath, tableSuffix(t), nullptr);
    // Packing needs neither reference, hyperparameters nor calls, so it leaves before those
    // checks. An empty -p and an unreadable file give the same error.
    if (context->mode == MODE_NON_TRAVERSAL) {
        modeMask |= 1u << MODE_NON_TRAVERSAL;
        std::string text;
        if (paramPath.empty() || !readParamText(name, paramPath, text))
            throw RuntimeError(
                formatError(ERR_FMT("%s: Missing parameter file %s\n"), name.c_str(), paramPath.c_str()));
        packModel(parseParamDoc(name, paramPath, text), paramPath);
        return;
    }
    if (!context->reference) throw InvalidArgument(name + ": Missing reference");
    if (!paramPath.empty()) {
        // A parameter file that was named but cannot be read is an error,
        // not a silent fall-back to the default features.
        std::string text;
        if (!readParamText(name, paramPath, text))
            throw RuntimeError(
                formatError(ERR_FMT("%s: Missing parameter file %s\n"), name.c_str(), paramPath.c_str()));
        const nlohmann::json param = parseParamDoc(name, paramPath, text);
        // When -p is given for training, both lists must be present; a file with just one is
        // refused, so a given list is not silently combined with a default one.
        if (!param.is_object() || !param.contains("SNP_features") || !param.contains("INDEL_features"))
            throw RuntimeError(name + ": The parameter file does not contain features information.");
        try {
            snpFeatures = param["SNP_features"].get<std::vector<std::string>>();
            indelFeatures = param["INDEL_features"].get<std::vector<std::string>>();
        } catch (const nlohmann::json::exception& e) {
            throw RuntimeError(name + ": The parameter file " + paramPath + " is corrupted: " + jsonErrorText(e));
        }
    }
    readHyperParams(hyperPath);
    checkHyperParams(snpHyperParams);
    checkHyperParams(indelHyperParams);
    if (stencilPath.empty()) throw RuntimeError(name + ": Failed to load model file " + stencilPath);
    const std::string modelId = loadStencil(stencilPath);
    // This has to follow loadStencil, which sets modelVersion and has already refused versions
    // above the newest.
    if (modelVersion < kOldestVersion) {
        char text[32];
        snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(kOldestVersion));
        throw RuntimeError(name + ": Model with version older than " + text + " is no longer supported");
    }
    try {
        modelData.configure(modelVersion, modelParams, snpFeatures, indelFeatures);
    } catch (const InvalidArgument& e) {
        throw InvalidArgument(name + ": model file " + stencilPath + ": " + e.what());
    }
    // Weights pair with the -v files by position. With none given each file gets 1; otherwise the
    // counts must match, so three files with two weights are refused.
    if (weights.empty()) weights.assign(vcfFiles.size(), 1.0f);
    if (weights.size() != vcfFiles.size())
        throw InvalidArgument(name + ": Number of weights does not match number of training VCF files.");
    // Truth files are optional as a whole, but once one is given there must be as many as there
    // are -v files.
    if (!truthFiles.empty() && truthFiles.size() != vcfFiles.size())
        throw InvalidArgument(name + ": Number of truth VCF files does not match number of training VCF files.");
    // Needs modelData configured, because the ploidy check extracts a record from each non-empty
    // call file.
    checkInputs(modelId, stencilPath);
    // The tables count as outputs of the run only when they are kept; scratch tables are not
    // listed.
    if (outMat != 0)
        for (int t = 0; t < kTables; ++t) outputs.push_back(outputPath + tableSuffix(t));
}

// Closes streams still open when a run ends early. closeTables sets the ones it has closed to
// null, so none is closed twice.
DNAModelTrain::~DNAModelTrain() {
    for (FILE*& f : dataStreams)
        if (f) std::fclose(f);
}

// Prints each problem to stderr and goes on, then throws once at the end, so one run shows the
// faults of several files. Headers and caches get one entry per file, even a failing one, which
// keeps index i the same file in all the lists.
void DNAModelTrain::checkInputs(const std::string& modelId, const std::string& modelPath) {
    bool valid = true;
    auto problem = [&](const std::string& text) {
        std::fprintf(stderr, "%s%s\n", name.c_str(), text.c_str());
        valid = false;
    };
    int ploidy = 0;
    // Reserved up front so that adding a header does not move the earlier ones, whose addresses
    // have already been passed to modelData and the getter.
    vcfHeaders.reserve(vcfFiles.size());
    truthHeaders.reserve(truthFiles.size());
    const char *number, *type, *description;
    for (const std::string& path : vcfFiles) {
        vcfHeaders.emplace_back();
        vcfCaches.emplace_back();
        // A file refused here keeps a null cache, which the model ID loop below uses to skip it.
        if (!checkVcfContigs(context->reference, path.c_str(), true)) {
            problem(": Contigs in vcf " + path + " are not compatible with reference");
            continue;
        }
        vcfCaches.back().reset(new VCFCache(path.c_str()));
        VCFHeader& header = vcfHeaders.back();
        std::vector<char> buf;
        // records: the first record's GT gives the ploidy, site or not
        const VCFCache::Event* first = vcfCaches.back()->readFirstEvent(header, buf);
        // Any count other than one is refused, including a header with no sample column.
        if (header.samples.size() != 1) {
            problem(": More than one sample in vcf " + path);
            continue;
        }
        // A file without records is accepted with no ploidy or label check, and leaves the common
        // ploidy undecided.
        if (!first) continue;
        modelData.compileExpressions(&header);
        VariantContext vc;
        VariantGetter getter(first, &header, &vc);
        DNAModelData::Record r;
        modelData.extractRecord(getter, &header, r);
        // A negative ploidy is treated like 0, meaning no usable GT in the first record.
        const int p = r.ploidy < 0 ? 0 : r.ploidy;
        if (p == 0) {
            problem(": missing GT annotation in vcf " + path);
            continue;
        }
        if (p > 2) {
            problem(": unsupported ploidy " + std::to_string(p) + " in vcf " + path);
            continue;
        }
        // The first file with a usable ploidy sets it for the run. If that is 2 and a later file
        // has 1, the later file is the one reported.
        if (ploidy == 0) {
            ploidy = p;
        } else if (p != ploidy) {
            problem(": inconsistent ploidy " + std::to_string(p) + " in vcf " + path);
            continue;
        }
        // Labels come either from truth files, which serve diploid calls only, or from a LABEL
        // format field declared in the header. A haploid file therefore needs LABEL even when
        // truth files are given.
        if ((p == 2 && !truthFiles.empty()) || header.getFormatDef("LABEL", number, type, description)) continue;
        if (p != 2)
            problem(": annotation FMT/LABEL is required for vcf " + path + " with ploidy " + std::to_string(p));
        else
            problem(": annotation FMT/LABEL is required for vcf " + path + " when no truth vcf is provided");
    }
    // Clearing the list skips the loop below, so unsupported truth files give this one message and
    // no further ones. With ploidy still 0 the truth files are checked as usual.
    if (ploidy != 0 && ploidy != 2 && !truthFiles.empty()) {
        problem(": truth files not supported for ploidy " + std::to_string(ploidy));
        truthFiles.clear();
    }
    for (const std::string& path : truthFiles) {
        truthHeaders.emplace_back();
        truthCaches.emplace_back();
        if (!checkVcfContigs(context->reference, path.c_str(), true)) {
            problem(": Contigs in vcf " + path + " are not compatible with reference");
            continue;
        }
        truthCaches.back().reset(new VCFCache(path.c_str()));
        truthCaches.back()->readHeader(truthHeaders.back());
        if (truthHeaders.back().samples.size() != 2) problem(": Truth vcf " + path + " has other than 2 samples");
    }
    // An empty ID in the stencil turns this comparison off. Files that failed an earlier check but
    // have a cache are still compared, so their ID problem shows in the same run.
    if (!modelId.empty()) {
        for (size_t i = 0; i < vcfFiles.size(); ++i) {
            if (!vcfCaches[i]) continue;
            const std::string missing = ": The Kestrane output VCF " + vcfFiles[i] +
                                        " does not contain a model ID. Please include the model file when running "
                                        "Kestrane.";
            const std::string text = modelIdProblem(vcfHeaders[i], modelId, missing.c_str(), modelPath, "model_ID");
            if (!text.empty()) problem(text);
        }
    }
    if (!valid) throw InvalidArgument(name + ": Invalid input files");
    // One flag per call file, in -v order: 1 when the header declares the INFO field DB. Filled
    // only once all inputs have passed.
    for (const VCFHeader& header : vcfHeaders)
        dbDefined.push_back(header.getInfoDef("DB", number, type, description) ? 1 : 0);
}

// The index encodes type, set and kind: 0 to 5 are SNP and 6 to 11 INDEL, each pair is one set,
// and odd numbers are weights. For 9, 9 / 6 = 1, 9 / 2 % 3 = 1 and 9 is odd, giving
// ".INDEL.valid.weight". An index of 12 or more would read past the type names.
std::string DNAModelTrain::tableSuffix(int index) {
    static const char* const kTypes[2] = {".SNP", ".INDEL"};
    static const char* const kSets[3] = {".train", ".valid", ".test"};
    return std::string(kTypes[index / 6]) + kSets[index / 2 % 3] + (index % 2 ? ".weight" : "");
}

void DNAModelTrain::init() {
    modeMask |= 1u << MODE_NON_TRAVERSAL;
    Algo::init();
    if (context->mode == MODE_HELP || context->mode == MODE_NON_TRAVERSAL) return;
    for (int t = 0; t < kTables; ++t) {
        const std::string suffix = tableSuffix(t);
        // Kept tables appear with the run's other outputs, only when it
        // succeeds; the others are scratch files of their own.
        if (outMat != 0) {
            // dataFiles holds the name shown in messages and dataTargets the path really written.
            // They differ for kept tables, which go through staging, and are the same for scratch
            // tables.
            dataFiles[t] = outputPath + suffix;
            dataTargets[t] = stageOutput(dataFiles[t]);
        } else {
            dataFiles[t] = Algo::tempfile(context->tempDir, outputPath + suffix, int(suffix.size()));
            dataTargets[t] = dataFiles[t];
        }
        dataStreams[t] = fopenRunFile(dataTargets[t].c_str());
        if (!dataStreams[t])
            throw InvalidArgument(name + ": failed to create output file " + dataFiles[t] + ": " + strerror(errno));
    }
}

// Takes ownership of the result. Each shard brings one file per table, and all tables are extended
// in the same call, so a data table and its weight table receive the shards in the same order.
void DNAModelTrain::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    if (!r) {
        // The failed cast left the unique_ptr empty, so the object has to be deleted through the
        // base pointer or it would leak.
        delete result;
        return;
    }
    char buf[4096];
    for (int t = 0; t < kTables; ++t) {
        const std::string& path = r->shardFiles[t];
        FILE* in = fopenInput(path.c_str());
        if (!in) throw RuntimeError(name + ": Failed to open tmp file " + path + ": " + strerror(errno));
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
            if (std::fwrite(buf, 1, n, dataStreams[t]) != n) {
                // errno is saved first because fclose may overwrite it before the message is
                // built.
                const int err = errno;
                std::fclose(in);
                throw RuntimeError(name + ": Failed to write to file " + path + ": " + strerror(err));
            }
        }
        // fread returns 0 both at the end and on an error, so the error flag tells them apart. It
        // must be read before fclose, after which the stream is no longer usable.
        const bool readError = std::ferror(in) != 0;
        // fclose stands first in the condition so that it runs even after a read error.
        if (std::fclose(in) != 0 || readError)
            throw RuntimeError(name + ": Failed to close file " + path + ": " + strerror(errno));
        // The shard file goes only after its whole content has been handed to the table stream
        // without error.
        removeScratchFile(path);
    }
}

Algo::Engine* DNAModelTrain::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Catches both a write that failed earlier, through the error flag, and one that fails as fclose
// flushes the buffer. The pointer is cleared before the throw so the destructor does not close the
// stream again.
void DNAModelTrain::closeTables() {
    for (int t = 0; t < kTables; ++t) {
        if (!dataStreams[t]) continue;
        const bool failed = std::ferror(dataStreams[t]) != 0;
        const int rc = std::fclose(dataStreams[t]);
        dataStreams[t] = nullptr;
        if (rc != 0 || failed)
            throw RuntimeError(name + ": Failed to close file " + dataFiles[t] + ": " + strerror(errno));
    }
}

void DNAModelTrain::done() {
    if (context->mode == MODE_HELP || context->mode == MODE_NON_TRAVERSAL) return;
    // Closing flushes the buffered rows and reports write errors before training starts, so a
    // table known to be incomplete is not trained on.
    closeTables();
    // Value 1 stops with the tables kept; 0 and 2 both train, and only 0 goes on to delete the
    // tables.
    if (outMat == 1) return;
    trainModels();
    if (outMat == 2) return;
    for (int t = 0; t < kTables; ++t) removeScratchFile(dataTargets[t]);
}

// Writes to the staged path, not to outputPath itself. An empty path from stageOutput and a failed
// write give the same error. dump throws on text that is not valid UTF-8.
void DNAModelTrain::saveModel() {
    int err = 0;
    const std::string staged = stageOutput(outputPath, &err);
    if (staged.empty() || !writeModelBundle(staged, createdLine(), document.dump()))
        throw RuntimeError(name + ": Failed to save the model to file.");
}

// Returns the model ID and starts the document of the model to be trained. Only the keys handled
// here are carried over; booster texts in the stencil are not copied.
std::string DNAModelTrain::loadStencil(const std::string& path) {
    std::string comment, text;
    if (!readModelBundle(path, comment, text)) throw RuntimeError(name + ": Failed to load model file " + path);
    nlohmann::json doc;
    try {
        doc = parseJson(text);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name + ": The model file " + path + " is corrupted: " + jsonErrorText(e));
    }
    const std::string missing = missingRequiredKeys(doc);
    if (!missing.empty())
        throw RuntimeError(name + ": The model file " + path + " is invalid, some required parameters are missing" +
                           missing);
    try {
        const std::string id = doc["model_ID"].get<std::string>();
        for (const char* key : {"model_ID", "algo_name", "algo_param"}) document[key] = doc[key];
        if (doc.contains("model_params")) {
            // The parameters are read into modelParams and written back from there, so the
            // document records the values the run uses.
            readStringParams(doc["model_params"], modelParams);
            document["model_params"] = modelParams;
        }
        modelVersion = 0;
        if (doc.contains("model_version")) {
            modelVersion = versionOf(doc["model_version"]);
            // This RuntimeError is no JSON exception, so it passes the handler below with its own
            // message.
            if (modelVersion > kNewestVersion)
                throw RuntimeError(name + ": The model file " + path + " version " + std::to_string(modelVersion) +
                                   " is not supported");
            document["model_version"] = modelVersion;
        }
        // A list in the stencil replaces the one from -p or the defaults; a missing one leaves it
        // in place. The document then gets the list in force, so the saved model names its
        // features either way.
        if (doc.contains("SNP_features")) snpFeatures = doc["SNP_features"].get<std::vector<std::string>>();
        if (doc.contains("INDEL_features")) indelFeatures = doc["INDEL_features"].get<std::vector<std::string>>();
        document["SNP_features"] = jsonTextList(snpFeatures);
        document["INDEL_features"] = jsonTextList(indelFeatures);
        return id;
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name + ": The model file " + path + " is invalid: " + jsonErrorText(e));
    }
}

// Each accepted key is copied into a fresh document, and the output is written only after all
// checks have passed. Keys this method does not know are dropped.
void DNAModelTrain::packModel(const nlohmann::json& param, const std::string& paramPath) {
    const std::string missing = missingRequiredKeys(param);
    if (!missing.empty())
        throw RuntimeError(name + ": The parameter file " + paramPath +
                           " is invalid, some required parameters are missing" + missing);
    document = nlohmann::json::object();
    try {
        for (const char* key : {"model_ID", "algo_name", "algo_param"}) document[key] = param[key];
        // Options the algo would refuse from the model make a bundle no run
        // can use: refused here, naming the parameter file.
        checkModelParams(name, param["algo_name"].get<std::string>(), paramPath,
                         param["algo_param"].get<std::string>());
        if (param.contains("model_params")) document["model_params"] = param["model_params"];
        document["model_version"] = param.contains("model_version") ? versionOf(param["model_version"])
                                                                     : kNewestVersion;
        for (const char* key : {"SNP_features", "INDEL_features"})
            if (param.contains(key)) document[key] = param[key];
        // A feature name holding a line break or another control byte is no
        // feature of any version: a bundle of it no apply could use.
        for (const char* key : {"SNP_features", "INDEL_features"}) {
            if (!param.contains(key)) continue;
            // Reading the list as strings also checks its type: a list holding a number throws
            // here and is reported as an invalid parameter file.
            for (const std::string& f : param[key].get<std::vector<std::string>>())
                if (holdsBinaryBytes(f) || headerTextBreak(f, true))
                    throw InvalidArgument(name + ": The parameter file " + paramPath + ": its " + key + " name '" +
                                          echoedText(f) + "' holds a control character");
        }
        // Both boosters are optional. The parameter file gives a path, and the document stores the
        // file's text under the same key, so the bundle does not depend on that path later.
        for (const char* key : {"SNP_model", "INDEL_model"}) {
            if (!param.contains(key)) continue;
            const std::string file = param[key].get<std::string>();
            // A booster named in the parameter file is an input like any
            // other: the output must not replace it.
            ownInputs.push_back(file);
            std::string text;
            // Uses the default limit of 1 GiB, not the 64 MiB that applies to the parameter file
            // itself.
            if (!readWhole(file, text)) throw RuntimeError(name + ": Failed to read " + key + " file " + file);
            // A cut booster, or a file of another kind, would make a model
            // that no apply can load.
            std::string problem = boosterTextProblem(text);
            if (problem.empty()) {
                // A model document holds the booster as JSON text.
                try {
                    (void)nlohmann::json(text).dump();
                } catch (const nlohmann::json::type_error&) {
                    problem = "not a text model";
                }
            }
            if (!problem.empty())
                throw RuntimeError(name + ": The " + key + " file " + file + " is not a booster model: " + problem);
            document[key] = text;
        }
    } catch (const nlohmann::json::exception& e) {
        // Only JSON errors are reworded here; the specific errors thrown above keep their own
        // text.
        throw RuntimeError(name + ": The parameter file " + paramPath + " is invalid: " + jsonErrorText(e));
    }
    saveModel();
}
