/*
 * Carries what variant callers share: options, VCF header, genotype priors, QUAL computation and
 * output. Options are gathered first, finishCallerOptions settles paths and selections, and init
 * completes the header and opens the writer. Each engine then writes its shard to a scratch file,
 * which merge hands to the writer until done closes it. Engines keep pointers to the header,
 * annotators and sample lists of the algo, so those must stay in place while engines live.
 * Reference positions are folded into blocks, and blocks still open at a shard's edges travel
 * unwritten in its Result.
 */
#include "algo/vcalgo/VariantCallAlgo.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/Version.h"
#include "readdata/io/TextLines.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "base/math/LogMath.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VCFCommandLine.h"
#include "readdata/vcf/VCFSplitWriter.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfPartOrder.h"

namespace {

// The constructor selects these before any option is read, so the annotation option adds to them
// or takes from them. A key without a builder is passed over there without an error.
const char* const kDefaultInfoKeys[] = {"AC",  "AF",           "AN",           "DP",              "MLEAC",
                                        "MLEAF", "MQ",         "MQ0",          "QD",              "FS",
                                        "SOR", "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                                        "InbreedingCoeff", "ExcessHet"};

// Expands to 1, 2 and so on to 59, then 60, 70, 80, 90, then 99, with INT_MAX closing the list.
const char* kDefaultGQBands = "1-60,60-99/10,99";

// Appends to out, so an option given twice adds up. Empty pieces are dropped: "a,,b" gives a and
// b.
void splitInto(const char* text, char sep, std::vector<std::string>& out) {
    const char* p = text;
    while (true) {
        const char* c = std::strchr(p, sep);
        std::string piece = c ? std::string(p, size_t(c - p)) : std::string(p);
        if (!piece.empty()) out.push_back(piece);
        if (!c) break;
        p = c + 1;
    }
}

double parseDouble(const std::string& algo, const char* opt, const char* arg) {
    double v = 0;
    if (readFiniteDouble(arg, &v) != NumberText::Ok) throwInvalidValue(algo, opt, arg ? arg : "");
    return v;
}

// The staged output path, or the error the writer would give for target.
std::string stageVcfOutput(const std::string& algoName, const std::string& target) {
    int err = 0;
    std::string staged = stageOutput(target, &err);
    if (staged.empty())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open output file %s: %s\n"), algoName.c_str(),
                                       target.c_str(), strerror(err)));
    return staged;
}

// With a single worker the writers stay synchronous.
bool threaded(const AlgoContext& ctx) { return ctx.pool && ctx.pool->workerCount() > 1; }

}  // namespace

// ------------------------------------------------------------------ priors

const std::vector<double>& GenotypePriors::get(int N, bool snp) {
    auto& cache = snp ? snpCache : indelCache;
    auto it = cache.find(N);
    if (it != cache.end()) return it->second;
    const double het = snp ? snpHeterozygosity : indelHeterozygosity;
    std::vector<double> p(size_t(N) + 1);
    double sum = 0;
    for (int i = 1; i <= N; ++i) {
        // The prior of i alternate copies is het / i, and zero copies get what is left. For N = 2
        // and a heterozygosity of 0.001 that is 0.001, 0.0005 and 0.9985, stored as log10.
        p[size_t(i)] = std::log10(het / i);
        sum += het / i;
    }
    // A sum above 1 would leave a negative probability for zero copies. As the sum is het times a
    // factor fixed by N, het / sum is the limit for this N: about 0.667 for N = 2.
    if (sum > 1) {
        fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", het / sum);
        throw RuntimeError("Invalid sum of priors");
    }
    p[0] = std::log10(1 - sum);
    return cache.emplace(N, std::move(p)).first->second;
}

// Fills bands with rising band limits, closed by INT_MAX so that a GQ of any height finds its
// band. A null spec gives one band for everything, an empty one fails. After a failure bands may
// hold the items read so far.
bool parseGQBands(std::vector<int>& bands, const char* spec, bool* tooLarge) {
    if (tooLarge) *tooLarge = false;
    bands.clear();
    if (!spec) {
        bands.push_back(INT_MAX);
        return true;
    }
    if (!*spec) return false;
    std::vector<std::string> items;
    const char* p = spec;
    while (true) {
        const char* c = std::strchr(p, ',');
        items.emplace_back(c ? std::string(p, size_t(c - p)) : std::string(p));
        if (!c) break;
        p = c + 1;
    }
    for (const auto& item : items) {
        // LO, LO-HI or LO-HI/STEP, each number read whole: "12x" is no band.
        int lo = 0, hi = 0, step = 1;
        // The search starts at the second character, so a leading minus stays part of the number
        // and the value is refused below as not rising.
        const size_t dash = item.find('-', 1);
        const size_t slash = item.find('/');
        const auto whole = [&](size_t from, size_t to, int* out) {
            // The bound INT_MAX - 1 keeps lo + 1 from overflowing and leaves INT_MAX to the
            // closing entry.
            return readWholeInt(item.substr(from, to - from).c_str(), INT_MIN, INT_MAX - 1, out) == NumberText::Ok;
        };
        if (dash == std::string::npos) {
            if (slash != std::string::npos || !whole(0, item.size(), &lo)) return false;
            hi = lo + 1;
        } else if (!whole(0, dash, &lo) || !whole(dash + 1, std::min(slash, item.size()), &hi) ||
                   (slash != std::string::npos && (slash < dash || !whole(slash + 1, item.size(), &step)))) {
            return false;
        }
        const int last = bands.empty() ? 0 : bands.back();
        // last starts at 0, so the first limit must be 1 or more. Later items are compared with
        // the last limit stored, not with the end of the range before: after "1-60" that is 59,
        // which is why "60" may follow.
        if (lo <= last || lo >= hi || step <= 0) return false;
        // Checked before the loop, so a huge range is refused without filling memory. A single
        // value has hi = lo + 1, hence the one extra allowed when there is no dash.
        if (hi > kMaxGQBand + 1 || (dash != std::string::npos && hi > kMaxGQBand) || step > kMaxGQBand) {
            if (tooLarge) *tooLarge = true;
            return false;
        }
        for (long v = lo; v < hi; v += step) bands.push_back(int(v));
    }
    if (bands.back() != INT_MAX) bands.push_back(INT_MAX);
    return true;
}

// ------------------------------------------------------------------ algo

const OptionSpec VariantCallAlgo::kCallerOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix", OPT_TEXT},
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"call_conf", 1, 0, "Call confidence level (default: 30)", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", nullptr, OPT_TUNING},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", nullptr, OPT_TUNING},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)", OPT_KEYWORD,
     "variant|confident|all|gvcf"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)", OPT_KEYWORD,
     "coalescent|multinomial", nullptr, OPT_TUNING},
    {"given", 1, 0, "Call only the variants given in a vcf file", OPT_INPUT_FILE},
    {"gq_bands", 1, 0, "GQ band thresholds, each in [1, 1000] (default: 1-60,60-99/10,99)", OPT_NUMBER,
     "list<=1000:[1,1000]", nullptr, OPT_TUNING},
    {"snp_heterozygosity", 1, 0, nullptr, OPT_NUMBER, "(0,1)", nullptr, OPT_TUNING},
    {"indel_heterozygosity", 1, 0, nullptr, OPT_NUMBER, "(0,1)", nullptr, OPT_TUNING},
    {"sample", 1, 0, nullptr, OPT_TEXT},
    {"split_by_sample", 1, 0, nullptr, OPT_INPUT_FILE},
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

VariantCallAlgo::VariantCallAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    if (ctx.reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        ctx.reference->getContigs(contigs, index);
        const std::string& build = ctx.reference->getBuild();
        header.addContigs(contigs, build.empty() ? nullptr : build.c_str());
        char buf[1024];
        snprintf(buf, sizeof(buf), "file://%s", ctx.reference->getPath().c_str());
        header.addMeta("reference", buf);
    }
    // Three lists tie input to output: inputSamples_ keeps the full input order,
    // sampleReadGroupIndex leads from an output column to the input sample, and readGroupSample
    // leads back. They start as the identity, and selectSamples rebuilds the last two.
    if (ctx.reads && ctx.reads->getHeader()) {
        const auto& s = ctx.reads->getHeader()->samples;
        for (size_t i = 0; i < s.size(); ++i) {
            inputSamples_.push_back(s[i] ? s[i] : "");
            sampleNames.push_back(inputSamples_.back());
            sampleReadGroupIndex.push_back(int(i));
            readGroupSample.push_back(int(i));
        }
    }
    for (const char* k : kDefaultInfoKeys) addInfoAnnotation(k);
}

VariantCallAlgo::~VariantCallAlgo() {}

void VariantCallAlgo::addCommandLine(int argc, char** argv) {
    std::string text = context->commandLine + " --algo";
    for (int i = 0; i < argc; ++i) {
        text += ' ';
        appendCommandWord(text, argv[i]);
    }
    addCommandLineHeader(text);
}

void VariantCallAlgo::addCommandLineHeader(const std::string& commandLine) {
    addCommandLineDef(header, name, commandLine);
}

bool VariantCallAlgo::addInfoAnnotation(const char* key) {
    if (!findAnnotatorBuilder(InfoAnnotatorRegistry(), key, this)) return false;
    infoKeys.insert(key);
    return true;
}

bool VariantCallAlgo::addFormatAnnotation(const char* key) {
    if (!findAnnotatorBuilder(FormatAnnotatorRegistry(), key, this)) return false;
    formatKeys.insert(key);
    return true;
}

// Returns false just for a key without a builder. Removing a known key that is not selected
// succeeds and changes nothing.
bool VariantCallAlgo::removeInfoAnnotation(const char* key) {
    if (!findAnnotatorBuilder(InfoAnnotatorRegistry(), key, this)) return false;
    infoKeys.erase(key);
    return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const char* key) {
    if (!findAnnotatorBuilder(FormatAnnotatorRegistry(), key, this)) return false;
    formatKeys.erase(key);
    return true;
}

// Items act in order on the current selection: "none,DP" ends with DP alone, while "DP,none" ends
// with nothing. A key known to both registries is added as an INFO key, because FORMAT is tried
// just when INFO refuses it. Unknown keys are printed one by one before the single throw.
void VariantCallAlgo::setAnnotations(const std::vector<std::string>& list) {
    int errors = 0;
    for (const std::string& item : list) {
        if (item.empty()) continue;
        if (item == "none") {
            infoKeys.clear();
            formatKeys.clear();
        } else if (item[0] == '!') {
            const char* key = item.c_str() + 1;
            if (!removeInfoAnnotation(key) && !removeFormatAnnotation(key)) {
                fprintf(stderr, "%s: unknown annotation %s\n", name.c_str(), key);
                ++errors;
            }
        } else if (!addInfoAnnotation(item.c_str()) && !addFormatAnnotation(item.c_str())) {
            fprintf(stderr, "%s: unknown annotation %s\n", name.c_str(), item.c_str());
            ++errors;
        }
    }
    if (errors) throw InvalidArgument(name + ": unknown annotations");
}

// Puts the group beside the output: "out/all.vcf" and "a.vcf" give "out/a.vcf". Without a slash in
// the output the group name is the path itself.
std::string VariantCallAlgo::splitGroupPath(const std::string& output, const std::string& group) {
    const size_t slash = output.rfind('/');
    return slash == std::string::npos ? group : output.substr(0, slash + 1) + group;
}

// Reads tab-separated lines of a group name followed by its samples. A line that begins with a tab
// goes on with the group before it: "g.vcf", A, B and then a line with a tab and C give the group
// g.vcf the samples A, B and C. Lines starting with # and blank lines are skipped but still
// counted for messages.
void VariantCallAlgo::loadSplitGroups(const std::string& path) {
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in)
        throw InvalidArgument(formatError(ERR_FMT("%s: failed to open split config file %s, %s\n"), name.c_str(),
                                          path.c_str(), strerror(errno)));
    size_t lineNo = 0;
    std::string group;
    bool haveGroup = false;
    for (std::string_view line; in->next(&line);) {
        ++lineNo;
        std::string text(line);
        if (!text.empty() && text[0] == '#') continue;
        while (!text.empty() && (text.back() == '\t' || text.back() == '\n')) text.pop_back();
        if (text.empty()) continue;
        std::vector<std::string> fields;
        size_t p = 0;
        while (true) {
            size_t t = text.find('\t', p);
            fields.push_back(text.substr(p, t == std::string::npos ? std::string::npos : t - p));
            if (t == std::string::npos) break;
            p = t + 1;
        }
        if (!fields[0].empty()) {
            group = fields[0];
            haveGroup = true;
            // The name is a file's name beside the output: it never steers a
            // path elsewhere, over a file of another kind or as an option.
            const char* why = group.find('/') != std::string::npos ? "it holds a '/'"
                              : group[0] == '.'                    ? "it starts with '.'"
                              : group[0] == '-'                    ? "it starts with '-'"
                                                                   : headerTextBreak(group, true);
            if (why) {
                throw InvalidArgument(name + ": split group '" + group + "' at line " + std::to_string(lineNo) +
                                      " of " + path + " is no file name (" + why +
                                      "): a group's file goes beside the output, named by the group");
            }
        } else if (!haveGroup) {
            fprintf(stderr, "%s: Missing split group name at line %zu in file %s\n", name.c_str(), lineNo,
                    path.c_str());
            throw InvalidArgument(name + ": failed to load split config file " + path);
        }
        // The entry is made even when no sample follows, so openOutput can report the group as
        // empty.
        auto& members = splitGroups[group];
        for (size_t i = 1; i < fields.size(); ++i)
            if (!fields[i].empty()) members.push_back(fields[i]);
    }
}

// Returns false for an option it does not know, so the calling code can try its own. Samples and
// annotations are just collected here, as they take effect in finishCallerOptions, once the whole
// command line is read.
bool VariantCallAlgo::parseCallerOption(const char* opt, const char* arg, bool withGvcf) {
    if (!strcmp(opt, "annotation")) {
        refuseEmptyValue(name, opt, arg, "annotation keys separated by commas (a leading ! removes one)");
        splitInto(arg, ',', annotationList_);
    } else if (!strcmp(opt, "dbsnp")) {
        dbsnpPath = arg;
    } else if (!strcmp(opt, "call_conf")) {
        callConf = parseDouble(name, opt, arg);
        // Below 0 every site would be called.
        if (callConf < 0) throwValueRequirement(name, opt, arg, "not a number >= 0");
    } else if (!strcmp(opt, "emit_conf")) {
        emitConf = parseDouble(name, opt, arg);
    } else if (!strcmp(opt, "emit_mode")) {
        if (!strcasecmp(arg, "variant")) emitMode = EMIT_VARIANT;
        else if (!strcasecmp(arg, "confident")) emitMode = EMIT_CONFIDENT;
        else if (!strcasecmp(arg, "all")) emitMode = EMIT_ALL;
        else if (withGvcf && !strcasecmp(arg, "gvcf")) emitMode = EMIT_GVCF;
        else throw InvalidArgument(name + ": unknown emit mode " + arg);
    } else if (!strcmp(opt, "genotype_model")) {
        if (!strcasecmp(arg, "coalescent")) genotypeModel = GENOTYPE_COALESCENT;
        else if (!strcasecmp(arg, "multinomial")) genotypeModel = GENOTYPE_MULTINOMIAL;
        else throw InvalidArgument(name + ": unknown genotype model " + arg);
    } else if (!strcmp(opt, "given")) {
        givenPath_ = arg;
    } else if (!strcmp(opt, "gq_bands")) {
        bool tooLarge = false;
        // The bands go straight into gqBands; init fills in the default bands if this option was
        // not given.
        if (!parseGQBands(gqBands, arg, &tooLarge)) {
            if (tooLarge)
                throw InvalidArgument(formatError(ERR_FMT("%s: --gq_bands value %s is not a list of GQ bands each "
                                                          "at most %d\n"),
                                                  name.c_str(), arg, kMaxGQBand));
            throw InvalidArgument(formatError(ERR_FMT("%s: --gq_bands value %s is not a list of rising GQ bands "
                                                      "(LO, LO-HI or LO-HI/STEP, from 1)\n"),
                                              name.c_str(), arg));
        }
    } else if (!strcmp(opt, "snp_heterozygosity")) {
        priors.snpHeterozygosity = parseDouble(name, opt, arg);
    } else if (!strcmp(opt, "indel_heterozygosity")) {
        priors.indelHeterozygosity = parseDouble(name, opt, arg);
    } else if (!strcmp(opt, "sample")) {
        refuseEmptyValue(name, opt, arg, "sample names separated by commas");
        splitInto(arg, ',', sampleList_);
    } else if (!strcmp(opt, "split_by_sample")) {
        loadSplitGroups(arg);
    } else if (!strcmp(opt, "merge")) {
        mergeMode_ = true;
    } else {
        return false;
    }
    return true;
}

// The old cache is dropped before the new one opens, so a failed open leaves the pointer empty and
// not on the former file.
void VariantCallAlgo::openVcfInput(std::unique_ptr<VCFCache>& cache, const std::string& path) {
    cache.reset();
    cache.reset(new VCFCache(path.c_str()));
    checkSideVcf(name, context->reference, *cache);
}

void VariantCallAlgo::takeVcfOutput(const std::string& path) {
    outputPath = path;
    outputs.push_back(outputPath);
    vcfOutputNamed_ = true;
}

// Runs once the options are parsed: optind is then the first argument that is no option, taken as
// the output path. What follows it is a list of parts with --merge and an error without.
void VariantCallAlgo::finishCallerOptions(int argc, char** argv) {
    if (optind >= argc) throwMissingOutput(name);
    takeVcfOutput(argv[optind]);
    // The files of the groups are outputs of the run as well, so they are listed with the main
    // one.
    for (const auto& g : splitGroups) outputs.push_back(splitGroupPath(outputPath, g.first));
    if (!givenPath_.empty()) ownInputs.push_back(givenPath_);
    if (!dbsnpPath.empty()) ownInputs.push_back(dbsnpPath);
    const int rest = argc - optind - 1;
    if (mergeMode_) {
        if (context->reference || context->reads)
            throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        if (rest <= 0) throw InvalidArgument(name + ": no partial files for merge");
        char** parts = argv + optind + 1;
        // The parts are inputs: an output over one would lose it if the run
        // failed after the rename, and leaves no part to merge again.
        ownInputs.insert(ownInputs.end(), parts, parts + rest);
        // The merge itself runs later, from beginInit. The hook keeps a pointer into argv, so the
        // argument array must live until then.
        mergeHook = [this, rest, parts] { mergePartFiles(rest, parts); };
    } else if (rest > 0) {
        throwExtraArgument(name);
    }
    if (!givenPath_.empty()) {
        if (emitMode == EMIT_GVCF) throw InvalidArgument(name + ": cannot specify a given vcf in gvcf emit mode");
        openVcfInput(given, givenPath_);
    }
    if (!sampleList_.empty()) selectSamples(sampleList_);
    setAnnotations(annotationList_);
}

// Returns true when the command line asks for a merge and has been handled here, false to go on
// with normal calling. The given file, samples and annotations are dropped first, since a merge
// copies finished records and calls nothing.
bool VariantCallAlgo::finishMergeOptions(int argc, char** argv) {
    if (!mergeMode_) return false;
    givenPath_.clear();
    sampleList_.clear();
    annotationList_.clear();
    finishCallerOptions(argc, argv);
    return true;
}

// Rebuilds the column maps in the order of names. With input samples A, B, C and names C, A the
// columns are C, A, sampleReadGroupIndex is 2, 0 and readGroupSample is 1, -1, 0, so reads of B
// belong to no column.
void VariantCallAlgo::selectSamples(const std::vector<std::string>& names) {
    readGroupSample.assign(inputSamples_.size(), -1);
    sampleNames.clear();
    sampleReadGroupIndex.clear();
    int errors = 0;
    std::string faults;
    for (const std::string& s : names) {
        auto it = std::find(inputSamples_.begin(), inputSamples_.end(), s);
        if (it == inputSamples_.end()) {
            fprintf(stderr, "%s: sample name %s is not in input\n", name.c_str(), s.c_str());
            faults += (faults.empty() ? "" : "; ") + ("sample " + s + " is not in the input");
            ++errors;
            continue;
        }
        const int idx = int(it - inputSamples_.begin());
        // A column number already set means that the name came up earlier in the list. Faults are
        // gathered over the whole list, so one run shows them together.
        if (readGroupSample[size_t(idx)] >= 0) {
            fprintf(stderr, "%s: sample name %s is already specified\n", name.c_str(), s.c_str());
            faults += (faults.empty() ? "" : "; ") + ("sample " + s + " is given twice");
            ++errors;
            continue;
        }
        readGroupSample[size_t(idx)] = int(sampleNames.size());
        sampleNames.push_back(s);
        sampleReadGroupIndex.push_back(idx);
    }
    if (errors) {
        // The samples the input holds, each once, so the user can pick.
        std::vector<std::string> present;
        for (const std::string& s : inputSamples_)
            if (std::find(present.begin(), present.end(), s) == present.end()) present.push_back(s);
        std::string held;
        for (const std::string& s : present) held += (held.empty() ? "" : ", ") + s;
        throw InvalidArgument(name + ": invalid sample list: " + faults + " (the input holds " +
                              (held.empty() ? std::string("no sample") : "the samples " + held) + ")");
    }
}

// Returns false when nothing is left to set up: for help, and for a run without traversal, whose
// merge is carried out right here. Callers must then skip the rest of their init.
bool VariantCallAlgo::beginInit() {
    modeMask |= 2 | 4;
    Algo::init();
    if (context->mode == MODE_HELP) return false;
    if (vcfOutputNamed_) {
        // Names that promise reads, an index or another variant encoding. Checked
        // here, after the run's output-over-input check, before anything opens.
        static const char* const kNotVcf[] = {".bam", ".cram", ".sam", ".sam.gz", ".bcf", ".fastq", ".fastq.gz",
                                              ".fq", ".fq.gz", ".fa", ".fasta", ".bed", ".bai", ".crai", ".tbi",
                                              ".csi", nullptr};
        refuseForeignExtension(name, outputPath, kNotVcf, "VCF only");
    }
    if (context->mode == MODE_NON_TRAVERSAL) {
        if (mergeHook) mergeHook();
        return false;
    }
    return true;
}

// The order matters: samples and fixed definitions enter the header first, the annotators add or
// remove theirs, and finishHeader runs before the file is opened and the header written. A
// definition added after that does not reach the output.
void VariantCallAlgo::init() {
    if (!beginInit()) return;
    for (const std::string& s : sampleNames) header.addSample(s.c_str());
    ensureLog10Tables(2 * int(sampleNames.size()) + 1);
    // A heterozygosity too high for the cohort fails now rather than in the
    // first walker that meets a site.
    if (genotypeModel == GENOTYPE_COALESCENT) {
        // Two chromosomes per sample, and at least 2 so that the check is also made without
        // samples. Three samples give 6.
        const int chromosomes = std::max(2, 2 * int(sampleNames.size()));
        priors.get(chromosomes, true);
        priors.get(chromosomes, false);
    } else {
        // The reference pseudo count is the SNP heterozygosity over the squared deviation, and the
        // others scale it by their own rate. With 0.001 and a deviation of 0.01 it is 10, and the
        // SNP pseudo count is 0.01.
        const double sd = priors.heterozygosityStdDev;
        priors.refPseudoCount = priors.snpHeterozygosity / (sd * sd);
        priors.snpPseudoCount = priors.snpHeterozygosity * priors.refPseudoCount;
        priors.indelPseudoCount = priors.indelHeterozygosity * priors.refPseudoCount;
    }
    // The filter is declared when records below callConf can be written: by a lower emit limit, by
    // emitting every site, or for given variants.
    if (emitConf < callConf || emitMode == EMIT_ALL || given)
        header.addDef("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
    if (variantTypeMask & 8) {
        header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
        header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
    }
    if (!dbsnpPath.empty()) {
        openVcfInput(dbsnp, dbsnpPath);
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(f);
    if (emitMode == EMIT_GVCF) {
        // Blocks are written with one sample name, the first, so a gVCF can hold no more than one.
        if (sampleNames.size() != 1)
            throw InvalidArgument(name + ": Only a single sample is allowed in GVCF emit mode");
        header.addDef("ALT", "NON_REF", "Description",
                      "\"Represents any possible alternative allele at this location\"", nullptr);
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        if (gqBands.empty()) parseGQBands(gqBands, kDefaultGQBands);
        int prev = 0;
        // Each limit closes the band opened by the one before, starting at 0: limits 1 and 2 give
        // GVCFBlock0-1 and GVCFBlock1-2, the lower end inclusive and the upper exclusive.
        // addRefConfidence picks its bands by the same rule.
        for (int b : gqBands) {
            char key[64], value[256];
            snprintf(key, sizeof(key), "GVCFBlock%d-%d", prev, b);
            snprintf(value, sizeof(value), "minGQ=%d(inclusive),maxGQ=%d(exclusive)", prev, b);
            header.addMeta(key, value);
            prev = b;
        }
    }
    initAnnotators();
    // Keys every record may carry whatever the annotation selection: the
    // annotators' header step removes definitions of keys they were not asked
    // for, so these come after it.
    const char *number, *type, *desc;
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"})
        if (!header.getFormatDef(f, number, type, desc)) header.addStandardFormat(f);
    if (emitMode == EMIT_GVCF && !header.getFormatDef("MIN_DP", number, type, desc))
        header.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
    finishHeader();
    openOutputWithHeader();
}

// openOutput may still add RECID to the header, so the header is written last. The index gets its
// contigs, and the writer its pool, before that first write.
void VariantCallAlgo::openOutputWithHeader() {
    GenomeIndex::Param param;
    param.preset = "vcf";
    param.noOptimize = context->mode == MODE_SHARDED;
    if (param.noOptimize) checkShardPartName(name, outputPath);
    param.coarse = emitMode == EMIT_GVCF;
    writer = openOutput(name, outputPath, splitGroups, header, param);
    auto groups = header.getContigs();
    if (!groups.empty()) writer->index()->setContigs(groups.begin()->second);
    if (threaded(*context)) writer->setAsync(context->pool);
    writer->writeHeader(header);
}

// One builder can serve several keys. The map made gives each builder a single annotator, which
// collects its keys, so a shared computation runs once per record and not once per key.
void VariantCallAlgo::initAnnotators() {
    std::map<AnnotatorBuilder*, Annotator*> made;
    std::vector<std::unique_ptr<Annotator>> order;
    auto take = [&](const AnnotatorRegistry& reg, const std::string& key, bool info) {
        AnnotatorBuilder* builder = findAnnotatorBuilder(reg, key, this);
        // The keys passed this same lookup when they were added, so a builder is expected here.
        assert(builder != nullptr);
        Annotator*& a = made[builder];
        if (!a) {
            order.push_back(builder->create(emitMode == EMIT_GVCF));
            a = order.back().get();
        }
        (info ? a->infoKeys : a->formatKeys).insert(key);
    };
    for (const std::string& k : infoKeys) take(InfoAnnotatorRegistry(), k, true);
    for (const std::string& k : formatKeys) take(FormatAnnotatorRegistry(), k, false);
    // Header lines wait until the keys are handed out, because an annotator's lines depend on the
    // keys it was asked for. The order of creation is kept and is the order in which
    // annotateAndWrite runs them.
    for (const auto& a : order) a->addHeaderLines(header);
    for (auto& a : order) annotators.push_back(std::move(a));
}

// Opens one plain writer, or a split writer when groups are given. In sharded mode the groups are
// left aside and the part is written whole; the merge of the parts does the splitting.
std::unique_ptr<VCFWriter> VariantCallAlgo::openOutput(const std::string& algoName, const std::string& path,
                                                       const std::map<std::string, std::vector<std::string>>& groups,
                                                       VCFHeader& hdr, const GenomeIndex::Param& param) {
    if (groups.empty() || context->mode == MODE_SHARDED) {
        // Reference blocks travel between shards and parts only in gVCF
        // output; a plain VCF (a partial output of a sharded run too) stays
        // a file every VCF reader takes.
        std::unique_ptr<VCFWriter> w(emitMode == EMIT_GVCF ? new GVCFWriter(algoName) : new VCFWriter(algoName));
        w->param = param;
        stagedPath_ = stageVcfOutput(algoName, path);
        w->open(stagedPath_);
        return w;
    }
    hdr.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    std::map<std::string, int> number;
    for (size_t i = 0; i < hdr.samples.size(); ++i) number.emplace(hdr.samples[i], int(i));
    std::map<std::string, std::string> assigned;
    std::map<std::string, std::vector<int>> columns;
    // The faults of the configuration are counted and printed first, and the throw comes before
    // any output is staged or opened.
    int errors = 0;
    for (const auto& g : groups) {
        // Looking up the group creates its column list, so a group keeps its entry even if its
        // samples turn out to be wrong.
        auto& cols = columns[g.first];
        if (g.second.empty()) {
            fprintf(stderr, "%s: empty split group '%s'\n", algoName.c_str(), g.first.c_str());
            ++errors;
        }
        for (const std::string& s : g.second) {
            auto it = number.find(s);
            if (it == number.end()) {
                fprintf(stderr, "%s: unknown sample name '%s' in split group '%s'\n", algoName.c_str(), s.c_str(),
                        g.first.c_str());
                ++errors;
                continue;
            }
            auto prev = assigned.find(s);
            // A sample belongs to one group. Naming it twice within the same group is caught here
            // too.
            if (prev != assigned.end()) {
                fprintf(stderr, "%s: sample name '%s' in both split group '%s' and '%s'\n", algoName.c_str(),
                        s.c_str(), g.first.c_str(), prev->second.c_str());
                ++errors;
                continue;
            }
            assigned.emplace(s, g.first);
            cols.push_back(it->second);
        }
    }
    // A sample left out of the groups would vanish from the split files, so it counts as an error.
    for (const std::string& s : hdr.samples)
        if (!assigned.count(s)) {
            fprintf(stderr, "%s: sample name '%s' not in any split group\n", algoName.c_str(), s.c_str());
            ++errors;
        }
    if (errors) throw InvalidArgument(algoName + ": split group configuration error");
    // The split writer wants its files by staged path, so the group names are turned into staged
    // paths beside the output, each keeping its column numbers.
    std::map<std::string, std::vector<int>> stagedColumns;
    for (auto& c : columns)
        stagedColumns.emplace(stageVcfOutput(algoName, splitGroupPath(path, c.first)), std::move(c.second));
    std::unique_ptr<VCFSplitWriter> w(new VCFSplitWriter(algoName));
    w->param = param;
    stagedPath_ = stageVcfOutput(algoName, path);
    w->open(stagedPath_, stagedColumns);
    return w;
}

// Joins finished part files into the output without calling anything. The header comes from the
// first part, and the checks on the parts are made before the output is opened.
void VariantCallAlgo::mergePartFiles(int count, char** files) {
    GenomeIndex::Param param;
    param.preset = "vcf";
    param.coarse = true;
    {
        // The parts' header names the samples to split (a split that cannot
        // be honoured is an error, not a silently unsplit output) and tells
        // whether the parts carry gVCF reference blocks.
        std::unique_ptr<IOHandle> in(openVcfFile(files[0]));
        if (!in) throw InvalidArgument(name + ": failed to open partial file " + files[0] + ": " + strerror(errno));
        // What the constructor put into the header is thrown away, so that the samples and contigs
        // are those of the parts.
        header = VCFHeader();
        if (!header.read(in.get()))
            throw InvalidArgument(name + ": failed to read the header of partial file " + files[0]);
        header.source = files[0];
        size_t pos = 0;
        const char* alt = nullptr;
        (void)alt;
        // The NON_REF definition decides the mode, whatever the options said, and openOutput picks
        // the kind of writer by it.
        if (header.findDef("ALT", "NON_REF", pos)) emitMode = EMIT_GVCF;
        else if (emitMode == EMIT_GVCF) emitMode = EMIT_VARIANT;
    }
    {
        // The parts are copied as they are: out of order or repeated, they
        // would give an unsorted file beside an index.
        std::vector<Contig> order;
        // The longest contig list of the header serves as the order to check the parts against.
        for (const auto& group : header.getContigs())
            if (group.second.size() > order.size()) order = group.second;
        checkVcfPartOrder(name, std::vector<std::string>(files, files + count), order);
    }
    writer = openOutput(name, outputPath, splitGroups, header, param);
    if (threaded(*context)) writer->setAsync(context->pool);
    // Written here for split output, whose header has just gained RECID in openOutput.
    if (!splitGroups.empty()) writer->writeHeader(header);
    for (int i = 0; i < count; ++i) {
        writer->merge(std::string(files[i]));
        inputFiles.push_back(files[i]);
    }
    writer->close();
    writer.reset();
}

// After a merge of parts the writer is closed and gone already, hence the test.
void VariantCallAlgo::done() {
    if (writer) {
        writer->close();
        writer.reset();
    }
    if (given) warnFilteredGiven(getName(), given->getPath(), givenFiltered.load());
}

// Takes ownership of the result, so it is freed here even if the merge throws. The scratch file
// goes once the writer has taken it in; a null result means the engine wrote nothing.
void VariantCallAlgo::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    assert(r);
    writer->mergeTempFile(r.get(), r->tempPath);
    removeScratchFile(r->tempPath);
}

void VariantCallAlgo::reportStats(StatsTable& stats) {
    auto& in = stats["input file size"];
    for (const std::string& f : inputFiles) in.push_back(std::to_string((long)getFileSize(f.c_str())));
    // Until the run commits, the output is the staged file.
    const std::string& written = stagedPath_.empty() ? outputPath : stagedPath_;
    stats["output file size"].push_back(std::to_string((long)getFileSize(written.c_str())));
}

// Reads no model; it just records the id. The line reaches the file only if this runs before init
// writes the header.
bool VariantCallAlgo::loadModel(const std::string&) {
    if (!modelId.empty()) header.addMeta("QuorvaneModelID", modelId.c_str());
    return true;
}

// ------------------------------------------------------------------ result

size_t VariantCallAlgo::Result::size() const {
    // A rough estimate: a fixed 1024 plus 16 for each position of the two open blocks, which carry
    // values per position. A head of 100 positions and an empty tail give 2624.
    size_t s = 1024;
    if (head.start < head.end) s += 16 * size_t(head.end - head.start);
    if (tail.start < tail.end) s += 16 * size_t(tail.end - tail.start);
    return s;
}

// ------------------------------------------------------------------ engine

VariantCallAlgo::Engine::Engine(const AlgoContext& ctx, VariantCallAlgo& a)
    : Algo::Engine(ctx, a), vcAlgo(a), header(&a.header), annotators(&a.annotators), sampleNames(&a.sampleNames),
      sampleReadGroupIndex(&a.sampleReadGroupIndex), readGroupSample(&a.readGroupSample), outputPath(a.outputPath),
      callConf(a.callConf), emitConf(a.emitConf), emitMode(a.emitMode), genotypeModel(a.genotypeModel),
      variantTypeMask(a.variantTypeMask), gqBands(&a.gqBands), priors(a.priors) {
    // With both limits at -1 no GQ falls inside the band, so the first position added opens a new
    // block.
    current.bandLow = current.bandHigh = -1;
    current.start = current.end = 0;
    record.clear();
    if (a.writer) {
        // Each engine writes through its own clone to its own file. An algo without a writer
        // leaves this null, and writeRecord and done then produce nothing.
        writer = a.writer->clone();
        if (threaded(ctx)) writer->setAsync(ctx.pool);
    }
    // Each engine sets the contig on its own copy in init, so engines on different contigs do not
    // disturb each other.
    if (a.dbsnp) dbsnp.reset(new VCFCache(*a.dbsnp));
    if (a.given) given.reset(new VCFCache(*a.given));
}

VariantCallAlgo::Engine::~Engine() {}

// Gives the output column of a read, or -1 if it has no read group, its group has no sample, or
// the sample was not selected.
int VariantCallAlgo::Engine::sampleOf(const Read& read) const {
    if (!read.rg || read.rg->sampleIndex < 0) return -1;
    const size_t i = size_t(read.rg->sampleIndex);
    return i < readGroupSample->size() ? (*readGroupSample)[i] : -1;
}

// Starts a shard: a fresh scratch file, and empty blocks, so nothing of an earlier shard can be
// joined to this one.
void VariantCallAlgo::Engine::init() {
    Algo::Engine::init();
    shardEnd = context.shard.end;
    if (writer) {
        tempPath = shardPartFile(outputPath);
        writer->open(tempPath);
        writer->startContig(context.shard.contig);
    }
    held = GQBlock();
    hasHeld = false;
    current = GQBlock();
    current.bandLow = current.bandHigh = -1;
    current.start = current.end = 0;
    if (dbsnp) dbsnp->setContig(context.shard.contig);
    if (given) given->setContig(context.shard.contig);
}

// Returns the number of alternate alleles called, -1 for a site to be written without a called
// allele, and 0 for a site to be left out. Alleles at or below eConf are struck by setting their
// length to 0, but kept for given variants and in gVCF mode.
int VariantCallAlgo::Engine::calcQual(const Allele& ref, std::vector<Allele>& alts,
                                      const std::vector<GenotypeLikelihoods>& gls, double* qual, int mode,
                                      bool multinomial, bool snpPriors, double cConf, double eConf) {
    if (gls.empty() || alts.empty()) return 0;
    // common holds the shared ploidy: -2 before the first sample with likelihoods, -1 once two
    // differ. Ploidies 2, 2 stay at 2 and use the diploid model; 2, 1 end at -1 and use the
    // general one.
    int sum = 0, common = -2;
    for (const auto& g : gls) {
        if (g.likelihoods.empty()) continue;
        sum += g.ploidy;
        common = common == -2 ? g.ploidy : (common == g.ploidy ? common : -1);
    }
    if (sum == 0) return 0;
    const int nAlts = int(alts.size());
    if (multinomial) {
        // The reference comes first, then one entry per alternate in their order. An alternate as
        // long as the reference counts as a SNP, another length as an indel.
        multinomialPriors_.assign(1, priors.refPseudoCount);
        for (const Allele& a : alts)
            multinomialPriors_.push_back(a.length == ref.length ? priors.snpPseudoCount : priors.indelPseudoCount);
        MultinomialACModel::compute(nAlts, gls, multinomialPriors_, alleleCountResult);
    } else {
        // The priors follow the chromosomes that have data, so samples without likelihoods do not
        // count.
        const std::vector<double>& p = priors.get(sum, snpPriors);
        if (common == 2) MultiAllelicDiploidACModel::compute(nAlts, gls, p, alleleCountResult);
        else MultiAllelicACModel::compute(nAlts, gls, p, alleleCountResult);
    }
    int called = 0;
    for (int j = 0; j < nAlts; ++j) {
        // Turns the log10 probability that the allele is absent into a Phred value: -4 gives 40,
        // which passes a limit of 30.
        const double conf = -10 * alleleCountResult.log10ProbAbsent[size_t(j)];
        if (conf > eConf) ++called;
        else if (mode != EMIT_GVCF && !given) alts[size_t(j)].length = 0;
    }
    // QUAL is here the Phred value of the posterior for no alternate copy. Adding 0.0 turns a
    // negative zero into a plain one, so that it does not print as -0. Passing either limit is
    // enough to be written.
    if (called > 0) {
        *qual = -10 * alleleCountResult.log10PosteriorOfZero + 0.0;
        return (mode == EMIT_ALL || *qual >= cConf || *qual >= eConf) ? called : 0;
    }
    *qual = -10 * (given ? alleleCountResult.log10PosteriorOfZero : alleleCountResult.log10PosteriorOfNonZero) + 0.0;
    // With no allele called QUAL instead measures the confidence that no variant is present,
    // except for given variants, which keep the usual meaning.
    if (mode == EMIT_ALL) return -1;
    if (mode == EMIT_CONFIDENT && (*qual >= cConf || *qual >= eConf)) return -1;
    return 0;
}

// record is a member reused from site to site, so it must be empty on entry and is cleared at the
// end. ref and alts are dereferenced and may not be null; null events just skip the dbSNP step.
void VariantCallAlgo::Engine::annotateAndWrite(const char* contig, int pos, const Allele* ref,
                                               const std::vector<Allele>* alts,
                                               const std::vector<GenotypeLikelihoods>* gls,
                                               const std::list<Read*>* pileup, const std::vector<ReadClip>* readClips,
                                               double qual, const double* alleleLikelihoods, unsigned refStart,
                                               unsigned refEnd, const std::vector<char>* refBases,
                                               const std::vector<const VCFCache::Event*>* events) {
    {
        AnnotationContext ctx;
        ctx.contig = contig;
        ctx.position = pos;
        ctx.ref = ref;
        ctx.alts = alts;
        ctx.qual = qual;
        ctx.genotypeLikelihoods = gls;
        ctx.pileup = pileup;
        ctx.readClips = readClips;
        ctx.alleleLikelihoods = alleleLikelihoods;
        ctx.alleleCountResult = &alleleCountResult;
        ctx.refStart = refStart;
        ctx.refEnd = refEnd;
        ctx.refBases = refBases;
        ctx.sampleNames = sampleNames;
        ctx.sampleReadGroupIndex = sampleReadGroupIndex;
        ctx.readGroupSample = readGroupSample;
        ctx.variantType = int(alleleVariantType(*ref, *alts));
        ctx.header = header;
        {
            // The static counter is looked up once and shared by the engines; the timer covers the
            // inner block, so writing is not measured as annotation.
            static ProfileCounter* counter = getProfileCounter("annotate");
            ProfileTimer timer(counter);
            ctx.initSite(record);
            ctx.initSamples(record);
            if (events) ctx.addDbsnp(record, *events);
            for (const auto& a : *annotators) a->annotate(record, ctx);
            // Such a record is still written, for instance when emitConf lies below callConf, and
            // the filter marks it.
            if (qual < callConf) record.filters.insert("LowQual");
        }
        writeCalledRecord(record, refStart, refEnd, refBases);
    }
    record.clear();
}

void VariantCallAlgo::Engine::writeCalledRecord(VariantContext& rec, unsigned refStart, unsigned refEnd,
                                                const std::vector<char>* refBases) {
    // A caller whose regions reach into the neighbouring shards genotypes
    // their sites as well; the blocks are the owning shard's business.
    if (Locus(rec.pos) < context.shard.begin || Locus(rec.pos) >= shardEnd) {
        writeRecord(rec);
        return;
    }
    // An open block ends before the record, so it must go out first to keep the positions in
    // order. If the record is the first thing in the shard, an empty block at its position is
    // held, which tells that no reference block comes before it.
    if (current.start < current.end) {
        flushBlock();
    } else if (!hasHeld) {
        held = GQBlock();
        held.start = held.end = uint32_t(rec.pos);
        hasHeld = true;
    }
    writeRecord(rec);
    const uint32_t recEnd = uint32_t(rec.end);
    // Setting start past end marks the stretch up to start as covered by a record. A record at 100
    // that ends at 104 leaves start 104 and end 100, and addRefConfidence then skips positions
    // below 104.
    current.start = recEnd;
    current.end = uint32_t(rec.pos);
    char base = '.';
    // The base right after the record is kept with the marker; it stays '.' if the reference
    // window does not reach it.
    if (refBases && recEnd >= refStart && recEnd < refEnd && size_t(recEnd - refStart) < refBases->size())
        base = (*refBases)[recEnd - refStart];
    current.bases.push_back(base);
}

// Uses the engine's own reference window and dbSNP events, so both must be set for this site
// before the call.
void VariantCallAlgo::Engine::writeVariant(int pos, const Allele* ref, const std::vector<Allele>* alts,
                                           const std::vector<GenotypeLikelihoods>* gls,
                                           const std::list<Read*>* pileup, const std::vector<ReadClip>* readClips,
                                           double qual, const double* alleleLikelihoods) {
    annotateAndWrite(context.shard.contig, pos, ref, alts, gls, pileup, readClips, qual, alleleLikelihoods,
                     refWindowStart, refWindowEnd, &refWindow, &dbsnpEvents);
}

// Adds the positions [begin, end) to the open block. refBases and depths are indexed from begin,
// and likelihoods holds count + 1 log10 values per position. Windows may overlap what is already
// covered; that part is skipped.
void VariantCallAlgo::Engine::addRefConfidence(unsigned begin, unsigned end, const char* refBases, const int* depths,
                                               const double* likelihoods, int count) {
    const uint32_t cs = current.start, ce = current.end;
    unsigned from = begin;
    // A record covers the positions up to cs. A window that ends there adds nothing, one that
    // starts earlier is entered at cs, and one that starts later opens its block at begin.
    if (ce < cs) {
        if (cs >= end) return;
        current.bases.clear();
        current.end = cs;
        if (begin < cs) from = cs;
        else if (begin > cs) current.start = current.end = begin;
    } else {
        // Here a block may be open up to ce. A gap before the window closes it, while an overlap
        // moves the entry: with ce 150 and a window [100, 200) the loop begins at 150.
        if (ce >= end) return;
        if (ce < begin) {
            if (cs < ce) flushBlock();
            current.start = current.end = begin;
        } else if (ce > begin) {
            from = ce;
        }
    }
    const size_t width = size_t(count) + 1;
    for (unsigned p = from; p < end; ++p) {
        const size_t i = p - begin;
        const double* L = likelihoods + i * width;
        double best = L[0], second = -INFINITY;
        for (size_t j = 1; j < width; ++j) {
            if (L[j] > best) {
                second = best;
                best = L[j];
            } else if (L[j] > second) {
                second = L[j];
            }
        }
        // GQ is the distance between the two best likelihoods in Phred, rounded down and capped at
        // 99. Values of -0.1 and -2.65 give 25. Without a second finite value it stays 99.
        int gq = 99;
        if (width > 1 && second != -INFINITY) {
            const double d = -10 * (second - best);
            gq = d >= 99 ? 99 : int(d);
        }
        // A GQ outside the band closes the block before p and opens one at p. With the default
        // bands a GQ of 65 gets [60, 70), and a GQ of 0 lies below the first limit and gets [0,
        // 1).
        if (gq < current.bandLow || gq >= current.bandHigh) {
            current.end = p;
            if (current.start < p) flushBlock();
            const auto& bands = *gqBands;
            auto hi = std::upper_bound(bands.begin(), bands.end(), gq);
            current.bandHigh = hi == bands.end() ? INT_MAX : *hi;
            current.bandLow = hi == bands.begin() ? 0 : *(hi - 1);
            current.start = current.end = p;
        }
        current.GQs.push_back(gq);
        current.DPs.push_back(depths[i]);
        // The block keeps the smallest PL of each genotype over its positions.
        if (current.minPL.empty()) current.minPL.assign(width, INT_MAX);
        for (size_t j = 0; j < width; ++j) {
            // The PL is relative to the best genotype, which gets 0. A likelihood of minus
            // infinity gives an infinite PL, which does not fit the integer and is passed over.
            const double pl = std::round(-10 * (L[j] - best));
            if (pl < double(INT_MAX) && pl > double(INT_MIN))
                current.minPL[j] = std::min(current.minPL[j], int32_t(pl));
        }
        current.bases.push_back(refBases[i]);
        current.end = p + 1;
    }
    current.end = end;
}

void VariantCallAlgo::Engine::flushBlock() {
    // The first block of a shard may go on from the shard before, so it is held for the Result and
    // not written; later blocks become records at once.
    if (!hasHeld) {
        held = current;
        hasHeld = true;
    } else {
        VariantContext vc(current, context.shard.contig ? context.shard.contig : "",
                          sampleNames->empty() ? std::string() : (*sampleNames)[0]);
        writeRecord(vc);
    }
    // Leaves an empty block at the old end. The band of -1 forces the next position to choose its
    // band anew.
    current.bandLow = current.bandHigh = -1;
    current.start = current.end;
    current.minPL.clear();
    current.GQs.clear();
    current.DPs.clear();
    current.bases.clear();
}

void VariantCallAlgo::Engine::writeRecord(VariantContext& rec) {
    if (!writer) return;
    IOHandle* out = writer->output();
    rec.write(out, *sampleNames);
    // Checked after each record, so a full disk stops the run at the first write that reports it.
    if (out->error()) {
        perror(tempPath.c_str());
        throw RuntimeError(vcAlgo.getName() + ": failed to write to temp file");
    }
    // Adds the record's span to the writer's index cache, as long as a contig is open.
    if (writer->currentContig()) writer->cache().add(uint32_t(rec.pos), uint32_t(rec.end));
}

// Settles the two open ends of the shard and hands them over with the scratch file. The caller
// owns the Result; merge takes it back.
Algo::Result* VariantCallAlgo::Engine::done() {
    const bool contigEnd = context.contig && shardEnd >= context.contig->length;
    // At the contig's end nothing can follow, so the block is closed. Elsewhere it stays open as
    // the tail, and if no block was held yet, the shard is one single block: the head is then
    // empty and lies at its start.
    if (current.start < current.end) {
        if (contigEnd) {
            flushBlock();
        } else if (!hasHeld) {
            held = GQBlock();
            held.start = held.end = current.start;
            hasHeld = true;
        }
    } else if (!hasHeld) {
        held = GQBlock();
        held.start = held.end = shardEnd;
        hasHeld = true;
        current = GQBlock();
        current.start = current.end = shardEnd;
    }
    if (!writer) return nullptr;
    std::unique_ptr<Result> r(new Result);
    r->tempPath = tempPath;
    r->head = std::move(held);
    r->tail = std::move(current);
    // A record may end past the last position seen; the marker with start past end becomes an
    // empty block at start.
    if (r->tail.start > r->tail.end) {
        // covered up to start by a record: nothing of the block is open
        r->tail.end = r->tail.start;
        r->tail.bases.clear();
    }
    // held and current were moved from, so they are set to a defined empty state.
    held = GQBlock();
    current = GQBlock();
    hasHeld = false;
    // endContig gets the Result while the writer is still open; the scratch file is closed before
    // merge can read it.
    writer->endContig(r.get());
    writer->close();
    return r.release();
}
