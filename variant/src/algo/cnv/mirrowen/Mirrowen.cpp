// The Mirrowen algo object: registration, options and their checks, the
// targets or bins and the sample, checked at construction; the headers, the
// annotator groups and the writers, made ready by init.
#include "algo/cnv/mirrowen/Mirrowen.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "algo/algo/OptionParser.h"
#include "algo/annotator/Annotator.h"
#include "algo/algo/OptionValueText.h"
#include "algo/cnv/mirrowen/MirrowenSegmentVcf.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/StringUtil.h"
#include "base/TextUtil.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFCommandLine.h"

namespace {

TemplateAlgoBuilder<Mirrowen> builder("Mirrowen", "");

// No row has a help text: the help lists them by name.
const OptionSpec kOptions[] = {
    {"target", 1, 0, "Target file (BED or Picard interval list); without it the\ncontigs are cut into bins", OPT_INPUT_FILE},
    {"target_padding", 1, 0, "Bases added on each side of every target of --target, at most\n1000000", OPT_NUMBER,
     "[0,1000000]", "250", OPT_TUNING},
    {"target_min_split", 1, 0, "With --target, targets of twice this size in bases split into\npieces of it (-1 or 0 "
     "splits overlapping neighbours at their\nmiddle); without, the bin size", OPT_NUMBER,
     "-1|0|[100,2147483647] bases a target is split at: past the longest target none is", "500", OPT_TUNING},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"norm_gc", 1, 0, "Normalise the depth by the targets' GC content: 1 yes, 0 no", OPT_NUMBER, "0|1", "1",
     OPT_TUNING},
    {"output_normalized", 1, 0, "Table of the normalised target values (and its clean table\nbeside it)",
     OPT_OUTPUT_FILE},
    {"output_segmented", 1, 0, "Prefix of the tables of the segmented values, one per depth\nfeature",
     OPT_PATH},  // a prefix: the algo lists its tables
    {"output_segments_merged", 1, 0, "Table of the merged segments", OPT_OUTPUT_FILE},
    {"output_rd_vcf", 1, 0, "Depth VCF of one record per target", OPT_OUTPUT_FILE},
    {"vcf", 1, 'v', "Accepted and ignored", OPT_INPUT_FILE},
    {"outlier_max_sigma", 1, 0, "Target values outside this many standard deviations of their\nneighbours are left "
     "out", OPT_NUMBER, "[0,] a maximum to allow: a higher one only keeps more", "3", OPT_TUNING},
    {"outlier_max_depth_multiple", 1, 0, "Targets deeper than this multiple of the mean depth are left\nout; 1 or less "
     "keeps them all", OPT_NUMBER, "[0,] a maximum to allow: a higher one only keeps more", "10", OPT_TUNING},
    {"gc_bins", 1, 0, "Bins over 0-100% GC of the GC normalisation", OPT_NUMBER, "[1,10000]", "100", OPT_TUNING},
    {"min_peak_distance", 1, 0, "Fewest targets between two breakpoints kept; 0 drops the rule", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "10", OPT_TUNING},
    {"pv_range", 1, 0, "Targets on each side of the change-point score's t-test", OPT_NUMBER, "[2,100000]", "10",
     OPT_TUNING},
    {"min_peak_height", 1, 0, "Least change-point score (Phred) of a breakpoint; 0 drops the\nrule", OPT_NUMBER,
     "[0,10000] a Phred score of a p-value, capped at 10000", "20", OPT_TUNING},
    {"min_prominence", 1, 0, "Least prominence of a breakpoint's score over its neighbours;\n0 drops the rule",
     OPT_NUMBER, "[0,] a minimum to reach: a higher one only keeps fewer", "5", OPT_TUNING},
    {"max_pv1", 1, 0, "Score (Phred) below which a breakpoint is merged away in the\nfirst pass", OPT_NUMBER,
     "[0,10000] a Phred score of a p-value, capped at 10000", "20", OPT_TUNING},
    {"max_pv2", 1, 0, "Score (Phred) below which a breakpoint is merged away in the\nsecond pass", OPT_NUMBER,
     "[0,10000] a Phred score of a p-value, capped at 10000", "40", OPT_TUNING},
    {"segment_outlier_nsigma", 1, 0, "Values beyond this many standard deviations are trimmed when\nsegments are "
     "compared", OPT_NUMBER, "[0,] a maximum to allow: a higher one only keeps more", "3", OPT_TUNING},
    {"merge_break_range", 1, 0, "Breakpoints of the depth features closer than this many targets\nmerge into one",
     OPT_NUMBER, "[2,100000]", "5", OPT_TUNING},
    {"edge_mean_range", 1, 0, "Targets on each side of a segment's edges its edge sums cover", OPT_NUMBER,
     "[0,100000]", "3", OPT_TUNING},
    {"segment_annotation", 1, 0, "Annotations of the segments, joined by commas, of ISIZE, SC,\nOB, OB0, MQ and GC; "
     "an empty value none", OPT_TEXT, nullptr, "ISIZE,SC,OB,OB0,MQ,GC"},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s:\n  driver -r reference.fasta -i input.bam [driver_options] \\\n"
    "         --algo %s --model CNV_model_file [algo_options] output.vcf[.gz]\n\n"
    "CNV_model_file holds nothing trained: it is a parameter file with \"algo_name\": \"Mirrowen\"\n"
    "and a \"model_ID\" (optionally \"algo_param\", options that come with it), packed by\n"
    "KestraneHP's bundle writer (its --model_param option); the ID goes into the output header.\n\n";

// What a run without a model identifier is told: how to make a model.
const char kNoModel[] =
    ": no model file is provided; pack one from a JSON file holding \"algo_name\": \"Mirrowen\" and a "
    "\"model_ID\" with: driver --algo KestraneHP --model_param param.json CNV_model_file";

// Option values with this algo's range texts.
class Values {
public:
    // Keeps a reference to the name, so the string must outlive this object; parseOptions passes
    // the algo's own name member.
    explicit Values(const std::string& algo) : algo_(algo) {}

    // Returns the whole number in v if it lies in [lo, hi]. An open upper end changes the message:
    // target_min_split is told "not an int >= -1", while target_padding is told "not an int in [0,
    // 1000000]". The error cases have no break, as they count on the throwing helpers not
    // returning.
    int integer(const char* opt, const char* v, int lo, int hi = INT_MAX) const {
        int out = 0;
        switch (readWholeInt<int>(v, lo, hi, &out, kDecimalOnly)) {
            case NumberText::NotANumber: throwInvalidOptionValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange:
                throwOptionValueIs(algo_, opt, v, hi == INT_MAX ? "not an int >= " + std::to_string(lo)
                                                                : "not an int in [" + std::to_string(lo) + ", " +
                                                                      std::to_string(hi) + "]");
            case NumberText::Ok: break;
        }
        return out;
    }
    // Reads a finite value of at least 0; the upper limit DBL_MAX leaves the range open at the
    // top.
    double real(const char* opt, const char* v) const {
        double out = 0;
        switch (readFiniteDouble(v, &out, 0, DBL_MAX)) {
            case NumberText::NotANumber: throwInvalidOptionValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange: throwOptionValueIs(algo_, opt, v, "not a double >= 0.000000");
            case NumberText::Ok: break;
        }
        return out;
    }
    // Accepts 0 or 1 as whole numbers, so 2 is reported as out of range and a word such as yes as
    // an invalid value.
    bool flag(const char* opt, const char* v) const {
        int64_t u = 0;
        switch (readWholeInt64(v, 0, 1, &u, kDecimalOnly)) {
            case NumberText::NotANumber: throwInvalidOptionValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange: throwOptionValueIs(algo_, opt, v, "out of range [0, 1]");
            case NumberText::Ok: break;
        }
        return u == 1;
    }

private:
    const std::string& algo_;
};

}  // namespace

// Static, so all objects of this class share one value. parseOptions writes it and init copies it
// into segmentation; the 5 repeats the default shown in the option table and must be changed
// together with it.
int Mirrowen::mergeBreakRange = 5;

// Its keys also serve as the list of names that segment_annotation accepts. The map is a
// function-local static, so the pointers to it handed to segmentation and to the VCF layout stay
// valid.
const std::map<std::string, int>& Mirrowen::annotationKind() {
    static const std::map<std::string, int> kinds{{"ISIZE", 1}, {"SC", 1}, {"OB", 0},
                                                  {"OB0", 0},   {"MQ", -1}, {"GC", -1}};
    return kinds;
}

// Does all the checking that needs no output file, so that bad options, targets or samples stop
// the run before init opens a writer. The order matters: options come before the target tables,
// and contigs before both the headers and the targets. Help mode returns early with none of this
// set up.
Mirrowen::Mirrowen(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.add(kOptions);
        takesModel_ = true;
        printAlgoHelp(parser, kUsage);
        return;
    }
    // These three pointers lead to static data and to members of this object, so the groups depend
    // on the headers staying where they are.
    segmentation.annotationKind = &annotationKind();
    depthGroup.header = &depthHeader;
    segmentGroup.header = &segmentHeader;
    loadModelOptions(argc, argv);
    // The typed words and the options a model adds.
    std::vector<char*> words = recordArgv();
    addCommandLineHeaders(int(words.size()), words.data());
    parseOptions(argc, argv);
    // Comes after parseOptions, so a wrong option value is reported ahead of a missing model.
    if (modelId.empty()) throw InvalidArgument(name + kNoModel);
    if (!ctx.reference && !ctx.reads)
        throw InvalidArgument(formatError(ERR_FMT("%s: Missing reference and bam input"), name.c_str()));
    if (!ctx.reference) throw InvalidArgument(formatError(ERR_FMT("%s: Missing reference"), name.c_str()));
    if (!ctx.reads) throw InvalidArgument(formatError(ERR_FMT("%s: Missing bam input"), name.c_str()));
    // Fills the contig list and the name lookup that the headers, buildTargets, init and merge use
    // later.
    ctx.reference->getContigs(contigs, contigIndex);
    const std::string& build = ctx.reference->getBuild();
    char refLine[1024];
    // A reference path too long for the buffer is cut, and the header line then shows the
    // shortened path.
    snprintf(refLine, sizeof(refLine), "file://%s", ctx.reference->getPath().c_str());
    for (VCFHeader* h : {&depthHeader, &segmentHeader}) {
        h->addContigs(contigs, build.empty() ? nullptr : build.c_str());
        h->addMeta("reference", refLine);
    }
    buildTargets();
    // A set, so several read groups of one sample count once. Two groups both naming S1 pass,
    // while S1 and S2 together are refused.
    std::set<std::string> names;
    for (const ReadGroup& g : ctx.reads->getHeader()->readGroups)
        if (g.sample) names.insert(g.sample);
    if (names.size() > 1) throw InvalidArgument("Only single sample input is supported.");
    // The annotators and the segment records work on exactly one sample.
    if (names.empty()) throw InvalidArgument(name + ": no read group of the input names a sample (SM)");
    sampleNames.assign(names.begin(), names.end());
    const auto& declared = ctx.reads->getHeader()->samples;
    // Runs parallel to the header's sample list: 0 marks an entry of our sample, -1 anything else.
    // For the entries S1, null, S1 the result is 0, -1, 0 and sampleReadGroupIndex becomes 0, 2.
    // The null test must come before the comparison.
    readGroupSample.assign(declared.size(), -1);
    for (size_t i = 0; i < declared.size(); ++i)
        if (declared[i] && sampleNames[0] == declared[i]) readGroupSample[i] = 0;
    for (size_t i = 0; i < declared.size(); ++i)
        if (readGroupSample[i] == 0) sampleReadGroupIndex.push_back(int(i));
    // Lists the files this algo reads besides the driver's inputs; paths that were not given are
    // skipped.
    for (const std::string* in : {&targetPath, &modelFile})
        if (!in->empty()) ownInputs.push_back(*in);
    // Gathers the names of the files the run may write, starting with the main VCF. It needs the
    // parsed options, because optional outputs count only when given and the segmented tables add
    // one name per depth feature.
    outputs.push_back(output);
    for (const std::string* out : {&outputRdVcf, &segmentation.outputNormalized, &segmentation.outputSegmentsMerged})
        if (!out->empty()) outputs.push_back(*out);
    // The side tables are outputs like the others, named as the run names them.
    if (!segmentation.outputNormalized.empty())
        outputs.push_back(prefixFileOf(name, segmentation.outputNormalized, segmentation.cleanTableSuffix(),
                                       "output_normalized"));
    if (!segmentation.outputSegmented.empty())
        for (const std::string& f : segmentation.depthFeatures)
            outputs.push_back(prefixFileOf(name, segmentation.outputSegmented, segmentation.segmentedTableSuffix(f),
                                           "output_segmented"));
}

Mirrowen::~Mirrowen() {}

// Rebuilds the command as one line and records it in both headers. The loop starts at word 0,
// which therefore follows directly after --algo.
void Mirrowen::addCommandLineHeaders(int argc, char** argv) {
    std::string text = context->commandLine + " --algo";
    for (int i = 0; i < argc; ++i) {
        text += ' ';
        appendCommandWord(text, argv[i]);
    }
    addCommandLineDef(depthHeader, name, text);
    addCommandLineDef(segmentHeader, name, text);
}

// Ignores the path and uses the model identifier alone. An empty identifier adds no header line
// and still returns true; the constructor is where it is refused.
bool Mirrowen::loadModel(const std::string&) {
    if (!modelId.empty())
        for (VCFHeader* h : {&depthHeader, &segmentHeader}) h->addMeta("QuorvaneModelID", modelId.c_str());
    return true;
}

// Registers keys for the group without creating annotators yet; initAnnotators does that. It stops
// at the first key that has no builder: keys before it stay registered, and those after it are not
// looked at.
bool Mirrowen::addInfoAnnotation(AnnotatorGroup& group, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
        if (!findAnnotatorBuilder(InfoAnnotatorRegistry(), k, this)) return false;
        group.infoKeys.insert(k);
    }
    return true;
}

// Same procedure as addInfoAnnotation, but with the FORMAT registry and the group's format keys.
bool Mirrowen::addFormatAnnotation(AnnotatorGroup& group, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
        if (!findAnnotatorBuilder(FormatAnnotatorRegistry(), k, this)) return false;
        group.formatKeys.insert(k);
    }
    return true;
}

// Turns the registered keys of both groups into annotator objects. Keys that lead to the same
// builder share one annotator within a group, so one object can serve several INFO and FORMAT
// fields.
void Mirrowen::initAnnotators() {
    for (AnnotatorGroup* g : {&depthGroup, &segmentGroup}) {
        // Declared inside the loop, so the two groups never share an annotator. It holds plain
        // pointers; the group's own list keeps the objects alive.
        std::map<AnnotatorBuilder*, Annotator*> made;
        auto take = [&](const AnnotatorRegistry& reg, const std::string& key, bool info) {
            AnnotatorBuilder* builder = findAnnotatorBuilder(reg, key, this);
            if (!builder) throw RuntimeError(name + ": no annotator for " + key);
            // A reference into the map: the first lookup of a builder inserts a null pointer,
            // which is replaced below once the annotator exists.
            Annotator*& a = made[builder];
            if (!a) {
                g->annotators.push_back(builder->create(false));
                a = g->annotators.back().get();
            }
            (info ? a->infoKeys : a->formatKeys).insert(key);
        };
        for (const std::string& k : g->infoKeys) take(InfoAnnotatorRegistry(), k, true);
        for (const std::string& k : g->formatKeys) take(FormatAnnotatorRegistry(), k, false);
        // Runs after both key loops, when the annotators have received all their keys.
        for (const auto& a : g->annotators) a->addHeaderLines(*g->header);
    }
}

// Opens a staged VCF and writes its header at once, so the header passed in must be complete by
// then. Errors name the path the user gave, not the staged one.
std::unique_ptr<VCFWriter> Mirrowen::openWriter(const std::string& path, const VCFHeader& header) {
    auto w = std::make_unique<VCFWriter>(name);
    w->param.preset = "vcf";
    int err = 0;
    const std::string staged = stageOutput(path, &err);
    if (staged.empty())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open output file %s: %s\n"), name.c_str(),
                                       path.c_str(), strerror(err)));
    w->open(staged);
    // Taken from segmentHeader for either writer; the constructor gave both headers the same
    // contigs, so the index lists match.
    auto groups = segmentHeader.getContigs();
    if (!groups.empty()) w->index()->setContigs(groups.begin()->second);
    // Asynchronous writing is used when the pool has more than one worker; otherwise the writer
    // keeps its default mode.
    if (context->pool && context->pool->workerCount() > 1) w->setAsync(context->pool);
    w->writeHeader(header);
    return w;
}

// Fills the members from the options and leaves exactly one positional argument, the output path.
// Limits that depend on a single value are checked while reading; those that depend on several
// options wait for checkSizes.
void Mirrowen::parseOptions(int argc, char** argv) {
    OptionParser parser;
    parser.add(kOptions);
    // An empty list leaves segments with the depth values alone.
    parser.refusesEmptyValueItself("segment_annotation");
    const Values values(name);
    int positional = 0;
    try {
        int longindex = 0;
        int c;
        // getopt hands back its value through the global optarg and its position through optind,
        // which is why both exits of this block reset the parser.
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // The long form comes back as its letter too.
            if (c == 'v') {
                vcf = optarg;
                continue;
            }
            if (c != 0) throw InvalidArgument(name + ": invalid option " + std::to_string(c & 0xff));
            // For a long option without a letter getopt returns 0, and longindex then tells which
            // row matched.
            const char* opt = parser.row(size_t(longindex)).name;
            const char* v = optarg;
            if (!strcmp(opt, "target")) {
                targetPath = v;
            } else if (!strcmp(opt, "target_padding")) {
                targetPadding = values.integer(opt, v, 0, cnv::kMaxTargetPadding);
            } else if (!strcmp(opt, "target_min_split")) {
                // Accepts anything from -1 upwards here, because whether -1, 0 or a small size is
                // allowed depends on --target, which may come later on the command line.
                targetMinSplit = values.integer(opt, v, -1);
            } else if (!strcmp(opt, "read_flag_mask")) {
                // Starts from the mask already in place, so its current value is an input to the
                // parsing.
                readFlagMask = parseReadFlagMask(int(readFlagMask), v, int(kFixedFlagBits));
            } else if (!strcmp(opt, "norm_gc")) {
                segmentation.normGc = values.flag(opt, v);
            } else if (!strcmp(opt, "output_normalized")) {
                refuseEmptyValue(name, opt, v, "a file name");
                segmentation.outputNormalized = v;
            } else if (!strcmp(opt, "output_segmented")) {
                refuseEmptyValue(name, opt, v, "a file name prefix");
                segmentation.outputSegmented = v;
            } else if (!strcmp(opt, "output_segments_merged")) {
                refuseEmptyValue(name, opt, v, "a file name");
                segmentation.outputSegmentsMerged = v;
            } else if (!strcmp(opt, "output_rd_vcf")) {
                refuseEmptyValue(name, opt, v, "a file name");
                outputRdVcf = v;
            } else if (!strcmp(opt, "outlier_max_sigma")) {
                segmentation.outlierMaxSigma = values.real(opt, v);
            } else if (!strcmp(opt, "outlier_max_depth_multiple")) {
                segmentation.outlierMaxDepthMultiple = values.real(opt, v);
            } else if (!strcmp(opt, "gc_bins")) {
                // No bins have no index to put a target in.
                segmentation.gcBins = values.integer(opt, v, 1);
            } else if (!strcmp(opt, "min_peak_distance")) {
                segmentation.breakpointSettings.minPeakDistance = values.integer(opt, v, 0);
            } else if (!strcmp(opt, "pv_range")) {
                // The breakpoint score needs two values on each side.
                segmentation.breakpointSettings.pvRange = values.integer(opt, v, 2);
            } else if (!strcmp(opt, "min_peak_height")) {
                segmentation.breakpointSettings.minPeakHeight = values.integer(opt, v, 0);
            } else if (!strcmp(opt, "min_prominence")) {
                segmentation.breakpointSettings.minProminence = values.real(opt, v);
            } else if (!strcmp(opt, "max_pv1")) {
                segmentation.breakpointSettings.maxPv[0] = values.real(opt, v);
            } else if (!strcmp(opt, "max_pv2")) {
                segmentation.breakpointSettings.maxPv[1] = values.real(opt, v);
            } else if (!strcmp(opt, "segment_outlier_nsigma")) {
                segmentation.breakpointSettings.segmentOutlierNsigma = values.real(opt, v);
            } else if (!strcmp(opt, "merge_break_range")) {
                mergeBreakRange = values.integer(opt, v, 2);
            } else if (!strcmp(opt, "edge_mean_range")) {
                segmentation.edgeMeanRange = values.integer(opt, v, 0);
            } else if (!strcmp(opt, "segment_annotation")) {
                std::vector<std::string> pieces;
                splitString(v, ",", pieces);
                // The new list replaces the default and any earlier use of the option. Names
                // outside annotationKind are left out: OB,XX,GC gives OB and GC. Order and
                // repetitions are kept as typed.
                segmentation.annotations.clear();
                for (const std::string& p : pieces)
                    if (annotationKind().count(p)) segmentation.annotations.push_back(p);
            }
        }
        // Saved before the parser is reset; it marks the first word that is not an option.
        positional = optind;
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    // Runs before the positional words are counted, so a bad size is reported ahead of a missing
    // or extra output name.
    checkSizes();
    if (argc - positional < 1) throwMissingOutput(name);
    if (argc - positional > 1) throwExtraArgument(name);
    output = argv[positional];
}

void Mirrowen::checkSizes() const {
    // A bin or target piece shorter than a read has no depth of its own, and
    // millions of them fill the memory; without --target, no bins at all
    // would call nothing and still succeed. -1 and 0 keep their meaning with
    // --target (split overlaps; merge without splitting).
    const bool keeps = !targetPath.empty() && (targetMinSplit == -1 || targetMinSplit == 0);
    // Without --target, keeps is false, so -1 and 0 fail here like any other size below the
    // minimum. The message then speaks of a bin size instead of a piece size.
    if (!keeps && targetMinSplit < kMinTargetSplit) {
        const std::string need = targetPath.empty()
                                     ? "not a bin size >= " + std::to_string(kMinTargetSplit) + " (no --target)"
                                     : "not -1, 0 or a piece size >= " + std::to_string(kMinTargetSplit);
        throwOptionValueIs(name, "target_min_split", std::to_string(targetMinSplit).c_str(), need);
    }
    // GC is a percentage: bins finer than a hundredth of a percent are
    // empty, and each costs memory.
    if (segmentation.gcBins > kMaxGcBins)
        throwOptionValueIs(name, "gc_bins", std::to_string(segmentation.gcBins).c_str(),
                           "not an int from 1 to " + std::to_string(kMaxGcBins));
}

void Mirrowen::buildTargets() {
    if (targetPath.empty()) {
        // Without a target file the split size doubles as the bin size. The bins borrow their
        // contig names from contigs, a member of this object, so they need no repointing like the
        // one below.
        cnv::binContigs(contigs, targetMinSplit, targets);
        return;
    }
    // Local to this function, so whatever the targets borrow from the list must be replaced before
    // the end.
    auto list = std::make_unique<IntervalList>();
    if (!list->load(targetPath.c_str(), &contigs))
        throw InvalidArgument(formatError(ERR_FMT("%s: Failed to load target file %s: %s\n"), name.c_str(),
                                          targetPath.c_str(), list->firstError.c_str()));
    if (!cnv::buildTargetMap(*list, targetPadding, targetMinSplit, targets))
        throw InvalidArgument(name + ": only BED/PICARD interval file supported.");
    // Checks the finished table, because padding, merging and splitting have changed the intervals
    // read from the file.
    cnv::checkTargetMap(targets);
    // The records outlive the list: their contig names point at the map's
    // keys instead.
    for (auto& kv : targets)
        for (IntervalList::Target& t : kv.second) t.contig = kv.first.c_str();
}

// Completes both headers before the writers open, since openWriter writes the header straight
// away. Samples, annotation fields and END all have to be added ahead of that point.
void Mirrowen::init() {
    Algo::init();
    // With the top bit of modeMask set no writer is opened, and done then returns without running
    // the segmentation.
    if (modeMask & (1u << 31)) return;
    // Passes the number of contigs, because merge picks a record list by contig index.
    segmentation.reset(contigs.size());
    segmentation.mergeBreakRange = mergeBreakRange;
    for (const std::string& s : sampleNames)
        for (VCFHeader* h : {&depthHeader, &segmentHeader}) h->addSample(s.c_str());
    addInfoAnnotation(depthGroup, {"DP", "MQ", "MQ0", "GC"});
    addFormatAnnotation(depthGroup, {"OB", "OB0", "ISIZE", "SC"});
    // Segment fields carry the feature's name with an S appended, so the annotation ISIZE is
    // looked up as ISIZES.
    for (const std::string& f : segmentation.depthFeatures) addFormatAnnotation(segmentGroup, {f + "S"});
    for (const std::string& a : segmentation.annotations) addFormatAnnotation(segmentGroup, {a + "S"});
    addInfoAnnotation(segmentGroup, {"SVLEN"});
    addInfoAnnotation(segmentGroup, {"CNT"});
    // Needs all keys registered above; a key added after this call would get neither an annotator
    // nor a header line.
    initAnnotators();
    for (VCFHeader* h : {&depthHeader, &segmentHeader})
        h->addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    segmentWriter = openWriter(output, segmentHeader);
    // The depth VCF is optional. When it is absent depthWriter stays null, and merge and done test
    // for that.
    if (!outputRdVcf.empty()) depthWriter = openWriter(outputRdVcf, depthHeader);
}

// Runs once the records of the shards have been merged: segments them, writes the segment VCF and
// closes the writers. Segmentation works on the whole sample, so it cannot start while results are
// still being added.
void Mirrowen::done() {
    // Help mode opened nothing.
    if (!segmentWriter) return;
    segmentation.run();
    writeSegments(segmentation.segments);
    if (depthWriter) {
        // Closed here rather than left to the destructor, so that an error thrown while closing
        // can still reach the caller.
        depthWriter->close();
        depthWriter.reset();
    }
    if (segmentWriter) {
        segmentWriter->close();
        segmentWriter.reset();
    }
}

// Hands the segments to the VCF code together with the layout that names the depth features and
// annotations, the same lists from which init built the segment group's keys.
void Mirrowen::writeSegments(const cnv::ContigRecords& segments) {
    // No writer before init has opened one.
    if (!segmentWriter) return;
    const cnv::SegmentVcfLayout layout{segmentation.depthFeatures, segmentation.annotations, &annotationKind(),
                                       &segmentation.featureCount};
    cnv::writeSegmentRecords(*segmentWriter, scratch, sampleNames, segments, layout, name);
}

// Takes over one shard's result: its depth records go to the depth VCF and its target records to
// the list of their contig. Records are appended in the order of the calls, so calls must follow
// genome order for the lists to be sorted.
void Mirrowen::merge(const Shard&, Algo::Result* result) {
    // Owns the result from here on, so it is freed on every return path. The cast relies on the
    // result coming from this algo's own engine.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    // The temporary file is deleted only after its content has been merged into the depth VCF.
    if (!r->tempPath.empty() && depthWriter) {
        depthWriter->mergeTempFile(r.get(), r->tempPath);
        removeScratchFile(r->tempPath);
    }
    if (r->records.empty()) return;
    // The first record decides the list for all of them, so a result must not mix contigs. A
    // contig name not in the reference drops the records.
    auto it = contigIndex.find(r->records[0].contig);
    if (it == contigIndex.end()) return;
    std::vector<cnv::TargetRecord>& list = segmentation.records[size_t(it->second)];
    // Moves each record, including its feature vector, since the result is discarded when this
    // function returns.
    for (cnv::TargetRecord& rec : r->records) list.push_back(std::move(rec));
}

Algo::Engine* Mirrowen::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }
