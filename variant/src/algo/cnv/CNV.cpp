// The CNV algo object: its options and their checks, and the target and
// sample tables init builds for the counting engine (CNVCount.cpp).
#include "algo/cnv/CNV.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValueText.h"
#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/common/CnvOptionValues.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/cnv/common/TargetMap.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/TextUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Turns a CNV command line into the tables that counting reads against targets works from,
// refusing unusable option combinations on the way. The constructor parses the options and checks
// them against each other, which settles the run's mode, output paths and inputs. init then reads
// the coverage file and the panel if given, fixes the target list, builds the samples and their
// matrix, and ends with per-contig scan tables. Position in targetList is the matrix row that
// targetIndex and the scan tables refer to, so targets must be settled before samples, and samples
// before counting.
TemplateAlgoBuilder<CNV> builder("CNV", "");

// parseOptions finds the branch for an option by comparing its name text, so a new row also needs
// a branch there. The numeric bounds are written again in parseOptions and checkOptions, so a
// changed range has to be changed in each place. The row with the null name ends the table and
// must stay last.
const OptionSpec kOptions[] = {
    // The targets of a coverage file or a panel are the run's own; --target
    // is refused beside a coverage file, and beside a panel unless it gives
    // the panel's targets.
    {"target", 1, 0,
     "Target file (required unless --coverage or --pon gives the targets; with --pon, it must give the panel's)",
     OPT_INPUT_FILE},
    {"target_padding", 1, 0, "Bases added on each side of every target, at most 1000000", OPT_NUMBER, "[0,1000000]",
     "250", OPT_TUNING},
    {"target_min_split", 1, 0, "Overlapping targets merge and longer ones split at this size in\nbases; -1 neither "
     "merges nor splits", OPT_NUMBER,
     "-1|[10,2147483647] bases a target is split at: past the longest target none is", "500", OPT_TUNING},
    {"create_pon", 0, 0, "Create Panel of Normals from input BAMs and/or --coverage files"},
    {"create_coverage", 0, 0, "Write the target coverage file at the output path"},
    {"coverage", 1, 0, "Path to target coverage file (counts instead of, or besides, the BAMs)", OPT_INPUT_FILE},
    {"pon", 1, 0, "Panel of Normals file", OPT_INPUT_FILE},
    {"min_median_target_percentile", 1, 0, "Panel creation leaves out targets whose median lies below this\n"
     "percentile of the target medians", OPT_NUMBER, "[0,100]", "25", OPT_TUNING},
    {"max_zero_sample_percentile", 1, 0, "Panel creation leaves out samples with more than this percent of\ntargets "
     "at zero", OPT_NUMBER, "[0,100]", "2", OPT_TUNING},
    {"max_zero_target_percentile", 1, 0, "Panel creation leaves out targets with more than this percent of\nsamples "
     "at zero", OPT_NUMBER, "[0,100]", "5", OPT_TUNING},
    {"outlier_median_sample_percentile", 1, 0, "Panel creation leaves out samples whose median lies in this\npercent "
     "at either end", OPT_NUMBER, "[0,50]", "2.5", OPT_TUNING},
    {"truncate_percentile", 1, 0, "Panel creation truncates values beyond this percentile at either\nend",
     OPT_NUMBER, "[0,49]", "0.1", OPT_TUNING},
    {"num_eigen_samples", 1, 0, "Eigen-samples the panel keeps; 0 or less lets the singular values\nchoose",
     OPT_NUMBER,
     "[,100000] eigen-samples kept, at most the panel's samples: 0 or less lets the singular values choose, each "
     "alike", "-1", OPT_TUNING},
    {"no_qc", 0, 0, "Skip the quality-control pass of panel creation"},
    {"alpha", 1, 0, "Significance level of the segmentation's splits", OPT_NUMBER, "(0,1)", "0.01", OPT_TUNING},
    {"nperm", 1, 0,
     "Permutations of the segmentation's p-values\n"
     "Costly at 20000: each segment is tested 20000 times" OPT_COSTLY_TOGETHER(25),
     OPT_NUMBER, "[100,20000]", "10000", OPT_TUNING, OPT_COSTLY_HIGH},
    {"min_target_per_segment", 1, 0, "Fewest targets of a segment", OPT_NUMBER, "[2,5]", "2", OPT_TUNING},
    {"kmax", 1, 0, "Targets per block of the segmentation's hybrid p-value", OPT_NUMBER,
     "[1,2147483647] targets per block of the hybrid p-value: a block past a segment's targets is the "
     "segment", "25", OPT_TUNING},
    {"nmin", 1, 0, "Targets from which a segment takes the hybrid p-value (above\n4 times --kmax)", OPT_NUMBER,
     "[5,2147483647] targets past which a segment takes the hybrid p-value: past the targets every one takes the "
     "permutation one", "200", OPT_TUNING},
    {"trim", 1, 0, "Share of the values trimmed at each end by the segmentation", OPT_NUMBER, "[0,0.5)", "0.025",
     OPT_TUNING},
    {"undo_splits", 1, 0, "Undo splits the segmentation made: prune or sdundo (none by\ndefault)", OPT_KEYWORD,
     "prune|sdundo", nullptr, OPT_TUNING},
    {"undo_prune", 1, 0, "With --undo_splits prune, the share of change a split must keep", OPT_NUMBER,
     "[0,] a proportion of change a split must keep: a higher one only merges more", "0.05", OPT_TUNING},
    {"undo_SD", 1, 0, "With --undo_splits sdundo, the standard deviations two segments\nmust lie apart", OPT_NUMBER,
     "[1,2147483647] standard deviations a split must keep: a higher one only merges more", "3", OPT_TUNING},
    {"outlier_cutoff", 1, 0, "Log2 copy ratio below which a segment counts as neutral when\nthe call thresholds are "
     "estimated", OPT_NUMBER, "[,] a log2 copy ratio neutral segments lie below: any real number is a cut", "0.1",
     OPT_TUNING},
    {"neutral_threshold", 1, 0, "Neutral values beyond this many standard deviations are left\nout of the call "
     "thresholds' estimate", OPT_NUMBER,
     "[0,] standard deviations neutral values are kept within: a larger one only keeps more", "2", OPT_TUNING},
    {"dump_pon", 0, 0, "Write the loaded panel as text files named after the output"},
    {"debug", 1, 0, "Debug level of the copy-number code: 0 quiet", OPT_NUMBER,
     "[0,] a debug level: it changes only what is logged", "0"},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// The calling line names no --target: the panel holds the targets, and a
// --target beside --pon may only repeat them. Panel creation needs three or more
// samples in the BAMs and coverage files together.
const char kUsage[] =
    "Usage for %s: Two algo modes: \n"
    "  1. Create Panel of Normal:\n"
    "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
    "         --algo %s [algo_options] --target target.bed \\\n"
    "         --create_pon output_PoN.h5\n"
    "  2. Call Copy Number Variant:\n"
    "      driver -r reference.fasta -i input.bam [driver_options] \\\n"
    "         --algo %s [algo_options] \\\n"
    "         --pon input_pon.h5 output_vcall\n"
    "  Target coverage only (--coverage may replace or add to the BAMs in every mode):\n"
    "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
    "         --algo %s [algo_options] --target target.bed \\\n"
    "         --create_coverage coverage.tsv\n";

// The segmentation's permutation count times its significance level sizes
// the table of stopping boundaries; beyond this it cannot be built.
constexpr double kMaxPermAlpha = 1e4;


}  // namespace

// In help mode the constructor prints the usage and returns before any option is parsed, so paths
// and output stay unset; init returns early in that mode for the same reason. In the other modes a
// bad option or combination throws from here, before any coverage or panel data is read.
CNV::CNV(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.add(kOptions);
        modeMask |= 1u << 31;
        // kUsage holds four %s, each filled with the algo's name; a further %s in that text needs
        // a further argument here.
        fprintf(stderr, kUsage, name.c_str(), name.c_str(), name.c_str(), name.c_str());
        parser.printHelp(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    parseOptions(argc, argv);
    // This has to follow parseOptions, which sets both the debug level and the derived paths that
    // are printed.
    if (cnv::cnvDebugLevel != 0) printParameters();
}

CNV::~CNV() = default;

// Walks the arguments once, storing each value as it is met. Checks on a single value are made in
// its branch; those that involve two options wait until the loop is over, because the options may
// come in any order. What remains after the options is handed to checkOptions.
void CNV::parseOptions(int argc, char** argv) {
    OptionParser parser;
    parser.add(kOptions);
    const cnv::OptionValues values(name);
    int positional = 0;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // Long options come back from getopt as 0 with longindex naming the row, so another
            // code is an option this algo does not take.
            if (c != 0) throw InvalidArgument(name + ": invalid option");
            const char* opt = parser.row(size_t(longindex)).name;
            const char* v = optarg;
            if (!strcmp(opt, "target")) {
                targetPath = v;
            } else if (!strcmp(opt, "target_padding")) {
                targetPadding = values.integer(opt, v, 0, cnv::kMaxTargetPadding);
            } else if (!strcmp(opt, "target_min_split")) {
                targetMinSplit = values.integer(opt, v, -1, INT_MAX);
            } else if (!strcmp(opt, "create_pon")) {
                createPon = true;
            } else if (!strcmp(opt, "create_coverage")) {
                createCoverage = true;
            } else if (!strcmp(opt, "coverage")) {
                coveragePath = v;
            } else if (!strcmp(opt, "pon")) {
                ponPath = v;
            } else if (!strcmp(opt, "min_median_target_percentile")) {
                minMedianTargetPercentile = values.ranged(opt, v, 0, 100);
            } else if (!strcmp(opt, "max_zero_sample_percentile")) {
                maxZeroSamplePercentile = values.ranged(opt, v, 0, 100);
            } else if (!strcmp(opt, "max_zero_target_percentile")) {
                maxZeroTargetPercentile = values.ranged(opt, v, 0, 100);
            } else if (!strcmp(opt, "outlier_median_sample_percentile")) {
                outlierMedianSamplePercentile = values.ranged(opt, v, 0, 50);
            } else if (!strcmp(opt, "truncate_percentile")) {
                truncatePercentile = values.ranged(opt, v, 0, 49);
            } else if (!strcmp(opt, "num_eigen_samples")) {
                numEigenSamples = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "no_qc")) {
                noQc = true;
            } else if (!strcmp(opt, "alpha")) {
                // A level outside (0, 1) has no stopping boundaries.
                alpha = values.any(opt, v);
                // Written as a negated in-range test so that a NaN, which fails every comparison,
                // is refused as well. Both ends are excluded: 0 and 1 throw, 0.01 passes.
                if (!(alpha > 0 && alpha < 1)) throwOptionValueIs(name, opt, v, "out of range (0.000000, 1.000000)");
            } else if (!strcmp(opt, "nperm")) {
                nperm = values.integer(opt, v, 100, INT_MAX);
            } else if (!strcmp(opt, "min_target_per_segment")) {
                minTargetPerSegment = values.integer(opt, v, 2, 5);
            } else if (!strcmp(opt, "kmax")) {
                kmax = values.integer(opt, v, INT_MIN, INT_MAX);
                // kmaxGiven and nminGiven change no limit: checkOptions uses them to mark a value
                // as the default when it reports that the two do not fit together.
                kmaxGiven = !parser.givenDefault();
                // The value is read over the whole int range first, so a number below 1 is
                // reported by this line with the range 1 to INT_MAX.
                if (kmax < 1) throwOptionValueIs(name, opt, v, intRangeText(1, INT_MAX));
            } else if (!strcmp(opt, "nmin")) {
                nmin = values.integer(opt, v, INT_MIN, INT_MAX);
                nminGiven = !parser.givenDefault();
            } else if (!strcmp(opt, "trim")) {
                // Trimming half or more of the values leaves none.
                trim = values.any(opt, v);
                // The same negated form as for alpha, but 0 is allowed here and means no trimming.
                // A value of 0.5 throws, since trimming half at each end would leave nothing.
                if (!(trim >= 0 && trim < 0.5)) throwOptionValueIs(name, opt, v, "out of range [0.000000, 0.500000)");
            } else if (!strcmp(opt, "undo_splits")) {
                if (strcmp(v, "prune") != 0 && strcmp(v, "sdundo") != 0)
                    throw InvalidArgument(name + ": undoSplits option can only be 'prune' or 'sdundo'.");
                undoSplits = v;
            } else if (!strcmp(opt, "undo_prune")) {
                undoPrune = values.any(opt, v);
            } else if (!strcmp(opt, "undo_SD")) {
                undoSD = values.integer(opt, v, 1, INT_MAX);
            } else if (!strcmp(opt, "outlier_cutoff")) {
                outlierCutoff = values.any(opt, v);
            } else if (!strcmp(opt, "neutral_threshold")) {
                neutralThreshold = values.any(opt, v);
            } else if (!strcmp(opt, "dump_pon")) {
                dumpPon = true;
            } else if (!strcmp(opt, "debug")) {
                // The level is a variable of the cnv namespace, not a member, so it holds for all
                // code that reads cnvDebugLevel and not just for this object.
                cnv::cnvDebugLevel = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "read_flag_mask")) {
                // The mask so far is passed in along with the new text, so a repeated option is
                // parsed against the result of the earlier one. kFixedFlagBits goes with it on
                // each call.
                readFlagMask = parseReadFlagMask(int(readFlagMask), v, int(kFixedFlagBits));
            }
        }
        // The index of the first positional argument is saved before the parser is reset, and it
        // is the saved copy that the call to checkOptions uses. The catch block makes the same
        // reset before rethrowing, so both ways out leave the parser reset.
        positional = optind;
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    // Tested after the loop because either option may come last. 10000 permutations at alpha 0.01
    // give 100 and pass; 20000 at 0.5 give exactly 10000 and still pass; 20000 at 0.6 give 12000
    // and are refused.
    if (double(nperm) * alpha > kMaxPermAlpha) {
        const std::string v = std::to_string(nperm);
        char why[128];
        snprintf(why, sizeof why, "too large for alpha %g: nperm x alpha must not exceed 10000", alpha);
        throwOptionValueIs(name, "nperm", v.c_str(), why);
    }
    checkOptions(argc - positional, argv + positional);
}

// Checks the options against each other, loads the target file and derives the output paths. The
// order matters: output is set from the first positional argument before the side-file names are
// built from it, and noBamInput is set before the test that some source of counts exists.
void CNV::checkOptions(int positional, char** rest) {
    // Widened to 64 bits because kmax may be as large as INT_MAX, and four times that overflows an
    // int. The limit itself is refused: with kmax 25, nmin 200 passes against 100, but with kmax
    // 50 the same nmin equals 200 and throws.
    if (int64_t(nmin) <= 4 * int64_t(kmax))
        throw InvalidArgument(formatError(ERR_FMT("%s: --nmin value %d%s is not above 4 times --kmax value %d%s: "
                                                  "the hybrid p-value of a segment needs nmin > 4 * kmax\n"),
                                          name.c_str(), nmin, nminGiven ? "" : " (its default)", kmax,
                                          kmaxGiven ? "" : " (its default)"));
    // The parser branch accepts everything from -1 up, so the gap between -1 and 10 is closed
    // here: 0 to 9 are refused, while -1 stays valid as the setting that neither merges nor
    // splits.
    if (targetMinSplit < 10 && targetMinSplit != -1)
        throw InvalidArgument(name + ": Split size is too small to be feasible for CNV.");
    const bool hasTarget = !targetPath.empty(), hasCoverage = !coveragePath.empty(), hasPon = !ponPath.empty();
    if (hasCoverage && hasTarget)
        throw InvalidArgument(name + ": No need to specify --target when coverage file is specified.");
    // A target file is needed when nothing else gives the targets. Beside a panel it is optional,
    // but if named it is still loaded so that init can compare it with the panel's targets. With a
    // coverage file, or a panel alone, targetFile stays null.
    if (!hasCoverage && (hasTarget || !hasPon)) {
        if (!hasTarget) throw InvalidArgument(name + ": missing target file.");
        targetFile = std::make_unique<IntervalList>();
        // A target past the end of its contig is refused with its line.
        std::vector<Contig> contigs;
        std::map<std::string, int> contigIndex;
        // The reference is tested for null here because the check that refuses a run without one
        // comes further down. Without it the target file is loaded with no contig list to compare
        // against.
        if (context->reference) context->reference->getContigs(contigs, contigIndex);
        // The loader has printed why.
        if (!targetFile->load(targetPath.c_str(), context->reference ? &contigs : nullptr))
            throw InvalidArgument(formatError(ERR_FMT("%s: Failed to load target file %s: %s\n"), name.c_str(),
                                              targetPath.c_str(), targetFile->firstError.c_str()));
    }
    if (positional < 1) throwMissingOutput(name);
    if (positional > 1) throwExtraArgument(name);
    output = rest[0];
    if (!context->reference) throw InvalidArgument(name + ": missing reference");
    // From here on this flag separates runs that count reads from runs that just pass a coverage
    // file's values through. It decides how strictly the target list is checked and where the
    // count matrix comes from.
    noBamInput = context->reads == nullptr;
    if (createPon && hasPon)
        throw InvalidArgument(name + ": You should not define input Panel of Normals(PoN) file to create PoN.");
    if (!createPon && !createCoverage && !hasPon)
        throw InvalidArgument(name +
                              ": You need to define the file of Panel of Normals to run CNV, or use --create_pon "
                              "option to create Panel of Normals.");
    // A panel of normals is a file read back by later runs.
    if (createPon) refuseStandardOutput(name, output);
    // False when the output is a stream or device, which has no name that others could be derived
    // from. In that case no side file is planned and --dump_pon is refused.
    sideFiles = !outputWrittenInPlace(output);
    if (dumpPon && !sideFiles)
        throw InvalidArgument(name + ": --dump_pon writes files named after the output, and " + output +
                              " is a stream or device");
    // With --create_coverage the coverage table is the output itself. Otherwise it is a side file,
    // so output "s1" gives "s1.targetWeights", and it is left empty, meaning none, when side files
    // are impossible.
    targetWeights = createCoverage ? output : sideFiles ? output + ".targetWeights" : "";
    if (noBamInput && !hasCoverage)
        throw InvalidArgument(name +
                              ": You need to specify either the input BAM file(s) or input target weight file (use "
                              "--coverage algo option).");
    for (const std::string* in : {&targetPath, &coveragePath, &ponPath})
        if (!in->empty()) ownInputs.push_back(*in);
    if (!targetWeights.empty()) outputs.push_back(targetWeights);
    // The comparison keeps the output from being listed twice under --create_coverage, where both
    // names are equal. A calling run with output "s1" lists s1.targetWeights, s1 and s1.tn.tsv;
    // one with --create_coverage and output "c.tsv" lists just c.tsv.
    if (targetWeights != output) outputs.push_back(output);
    if (sideFiles && hasPon && !createPon && !createCoverage) outputs.push_back(output + ".tn.tsv");
    if (cnv::cnvDebugLevel != 0) outputs.push_back("processed.bed");
}

// Reads output and targetWeights, which checkOptions fills in, so it is of use only after parsing
// has finished. Empty paths are shown as "(null)".
void CNV::printParameters() const {
    const char* none = "(null)";
    fprintf(stderr, "cmdline = %s.\n", context->commandLine.c_str());
    fprintf(stderr, "target = %s.\n", targetPath.empty() ? none : targetPath.c_str());
    fprintf(stderr, "padding = %d.\n", targetPadding);
    fprintf(stderr, "split size = %d.\n", targetMinSplit);
    fprintf(stderr, "createPON = %s.\n", createPon ? "True" : "False");
    fprintf(stderr, "pon = %s.\n", ponPath.empty() ? none : ponPath.c_str());
    fprintf(stderr, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile);
    fprintf(stderr, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile);
    fprintf(stderr, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile);
    fprintf(stderr, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile);
    fprintf(stderr, "truncate_percentile = %g.\n", truncatePercentile);
    fprintf(stderr, "numEigenSamples = %d.\n", numEigenSamples);
    fprintf(stderr, "output file = %s.\n", output.c_str());
    fprintf(stderr, "targetWeights = %s.\n", targetWeights.empty() ? none : targetWeights.c_str());
}

// Settles the targets first, then the samples, then the scan tables, since each step uses the
// sizes or indexes of the one before. Throws when the inputs cannot support the chosen mode, so
// counting does not start on too few targets or on too many samples for a call.
void CNV::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    if (!coveragePath.empty()) {
        try {
            coverageMatrix = cnv::readTargetWeights(coveragePath, false, coverageTargets, true);
        } catch (const RuntimeError& e) {
            // Rethrown with the algo and the path added, so that the message tells which input was
            // bad.
            throw RuntimeError(name + ": " + e.what() + " Coverage file: " + coveragePath);
        }
        if (coverageMatrix->nRows == 0 || coverageMatrix->nCols == 0)
            throw InvalidArgument("Input target Coverage cannot be empty.");
        // The matrix's own target order becomes the run's order, so its rows keep their numbers.
        targetList = coverageMatrix->targets;
    }
    if (!ponPath.empty()) loadPanel();
    // Still empty here when neither a coverage file nor a panel supplied targets; the target file
    // loaded by checkOptions is then the source.
    if (targetList.empty()) {
        buildTargetsFromFile(contigTargets, targetList, targetIndex);
    } else {
        // A loaded target file at this point means that --target stands beside --pon, because
        // checkOptions refuses it beside a coverage file. The file is only compared: the list
        // already in place remains the one used.
        if (targetFile) requirePanelTargets();
        buildTargetsFromList();
    }
    if (cnv::cnvDebugLevel != 0) writeProcessedBed();
    // Counts distinct names, as targetIndex is keyed by name. buildSamples takes its number of
    // matrix rows from this, so it must be set before that call.
    numTargets = targetIndex.size();
    if (numTargets == 0) throw InvalidArgument("Target file does not contain any valid entries.");
    if (numTargets < 5) throw InvalidArgument("Need more target probes for CNV calling.");
    buildSamples();
    // With BAM input alone at least three samples are needed, so two throw. When a coverage file
    // is given its samples may add to the counted ones, and this test does not apply.
    if (createPon && coveragePath.empty() && numSamples <= 2)
        throw InvalidArgument("ERROR: Need more than two samples to create a Panel of Normals. Recommend at least "
                              "40 samples.");
    // Counted samples and a coverage file's are called together: one sample
    // in all, or the segment files would share the output path.
    const size_t fileSamples = coverageMatrix && !noBamInput ? size_t(coverageMatrix->nCols) : 0;
    // Without BAM input, buildSamples has already moved the coverage matrix away and numSamples
    // counts its columns, so fileSamples is 0 and nothing is counted twice. One BAM sample plus a
    // coverage file with one column makes two and is refused for a call, while panel and coverage
    // creation accept it.
    if (!createPon && !createCoverage && numSamples + fileSamples >= 2)
        throw InvalidArgument("ERROR: Only a single-sample BAM file is supported for CNV call.");
    if (!noBamInput) {
        fprintf(stderr, "Sample list (total %zu):\n", numSamples);
        if (cnv::cnvDebugLevel != 0)
            for (size_t i = 0; i < sampleNames.size(); ++i) fprintf(stderr, "%zu. %s\n", i + 1, sampleNames[i].c_str());
    }
    fprintf(stderr, "Target list (total %zu).\n", numTargets);
    buildScanTables();
}

// Fills the caller's containers instead of the members, so that requirePanelTargets can build a
// throwaway set with the same rules. The list holds pointers into the map's vectors: the map must
// outlive the list, and its vectors must not grow or be reordered afterwards.
void CNV::buildTargetsFromFile(cnv::TargetMap& map, std::vector<const Target*>& list,
                               std::map<std::string, uint32_t>& index) const {
    if (!cnv::buildTargetMap(*targetFile, targetPadding, targetMinSplit, map))
        throw InvalidArgument("Invalid target file format");
    cnv::checkTargetMap(map);
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    // Walking the reference's contigs puts the list in reference order rather than the map's own.
    // A contig without targets is skipped.
    for (const Contig& c : contigs) {
        auto it = map.find(c.name);
        if (it == map.end()) continue;
        for (const Target& t : it->second) {
            // Targets are matched across samples and panels by name.
            if (t.name.empty())
                throw InvalidArgument(name + ": target file " + targetPath +
                                      " has targets without a name (the first on " + c.name +
                                      "): CNV needs a fourth BED column with each target's name "
                                      "(a three-column BED has none)");
            // The index stored is the list's size before the push, which is the position this
            // target is about to take. A repeated name makes emplace return false and stops the
            // run, since one name cannot stand for two rows.
            if (!index.emplace(t.name, uint32_t(list.size())).second)
                throw InvalidArgument(cnv::targetMessage("Target name %s is not unique.", t.name.c_str()));
            list.push_back(&t);
        }
    }
}

// Rebuilds the target list from --target with the run's padding and split size and compares it
// with the panel's. Everything built here is local and dropped on return, so the members are
// unchanged. Returns quietly on a match and throws with the first difference otherwise.
void CNV::requirePanelTargets() const {
    cnv::TargetMap map;
    std::vector<const Target*> list;
    std::map<std::string, uint32_t> index;
    buildTargetsFromFile(map, list, index);
    const std::vector<const Target*>& panelTargets = panel->targets;
    std::string why;
    // Comparing sizes first makes a one-way search enough: names in the list are distinct, so if
    // it is as long as the panel's and each of its targets is found there, the panel has none left
    // over. A different order is therefore no mismatch.
    if (list.size() != panelTargets.size()) {
        why = "it gives " + std::to_string(list.size()) + " targets, the panel " + std::to_string(panelTargets.size());
    } else if (const Target* t = cnv::firstTargetNotIn(list, panelTargets)) {
        why = "its target " + t->name + " (" + t->contig + " " + std::to_string(t->start) + "-" +
              std::to_string(t->end) + " after padding) is not one of the panel's";
    } else {
        return;
    }
    // The panel was normalised over its own targets: counting others would
    // lay the sample out on targets the panel cannot normalise.
    throw InvalidArgument(name + ": --target " + targetPath + " does not give the targets of the panel of normals " +
                          ponPath + " (" + why + "): the panel gives the targets of a run with --pon; leave --target "
                          "out, or give the target file, --target_padding and --target_min_split that made the panel");
}

// Derives targetIndex and contigTargets from a list that came with a coverage file or panel.
// targetList itself is not reordered, because its positions are the matrix rows; sorting is done
// on copies, contig by contig.
void CNV::buildTargetsFromList() {
    // Counting needs each contig's targets as one sorted run of distinct,
    // non-overlapping targets; a list that only passes through is kept as
    // it is.
    const bool counted = !noBamInput;
    std::set<std::string> seen;
    for (size_t i = 0; i < targetList.size(); ++i) {
        const Target* t = targetList[i];
        // emplace stands before the test of counted because it has to run in both cases. If names
        // repeat in a list that is not counted, the index keeps the first position.
        if (!targetIndex.emplace(t->name, uint32_t(i)).second && counted)
            throw InvalidArgument(cnv::targetMessage("Target name %s is not unique.", t->name.c_str()));
    }
    for (size_t i = 0; i < targetList.size();) {
        const char* contig = targetList[i]->contig;
        size_t j = i;
        while (j < targetList.size() && !strcmp(targetList[j]->contig, contig)) ++j;
        // Each pass of the loop takes one run of neighbouring targets on the same contig, so a
        // contig met a second time was split up. The order chr1, chr2, chr1 fails on the third run
        // when reads are counted.
        if (!seen.insert(contig).second && counted)
            throw InvalidArgument(cnv::targetMessage(
                "Error: The targets of contig %s are not listed together; they must form one run.", contig));
        std::vector<Target> run;
        for (size_t k = i; k < j; ++k) run.push_back(*targetList[k]);
        // Sorted by start, with the end deciding between equal starts, so 100-150 comes before
        // 100-200.
        std::sort(run.begin(), run.end(), [](const Target& a, const Target& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        contigTargets[contig] = std::move(run);
        i = j;
    }
    if (cnv::cnvDebugLevel == 3)
        for (const auto& kv : contigTargets) fprintf(stderr, "Contig %s: %zu targets.\n", kv.first.c_str(), kv.second.size());
    // Checked after the sort and only for counted runs, where overlapping targets are not allowed.
    if (counted) cnv::checkTargetMap(contigTargets);
}

// Writes the targets in targetList order, so line n of the file is matrix row n-1. The name is
// fixed and relative, so the file goes to the working directory whatever the output path is.
void CNV::writeProcessedBed() const {
    const char* path = "processed.bed";
    int err = 0;
    const std::string staged = stageOutput(path, &err);
    FILE* fp = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    // A failure may come from staging, which reports through err, or from opening the file, which
    // leaves err at 0 and its reason in errno; the message takes whichever is set.
    if (!fp)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open file %s: %s\n"), name.c_str(), path,
                                       strerror(err ? err : errno)));
    for (const Target* t : targetList) fprintf(fp, "%s\t%u\t%u\t%s\n", t->contig, t->start, t->end, t->name.c_str());
    // The error flag must be read before fclose, after which the stream may no longer be used.
    // fclose is still tested because buffered lines are written out there, so a full disk may show
    // up no earlier.
    const bool bad = ferror(fp) != 0;
    if (fclose(fp) != 0 || bad)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), name.c_str(), path,
                                       strerror(errno)));
}

// Provides countMatrix and the sample names in one of two ways: taken over from the coverage file
// when there are no reads, or set up from the header's read groups with one column per sample. In
// the second case coverageMatrix stays where it is.
void CNV::buildSamples() {
    if (noBamInput) {
        // Ownership moves and coverageMatrix is null afterwards, so later code must test it before
        // use. The matrix object itself does not move, so pointers to it stay valid.
        countMatrix = std::move(coverageMatrix);
        sampleNames = countMatrix->sampleNames;
        numSamples = sampleNames.size();
        return;
    }
    const ReadFileHeader* header = context->reads->getHeader();
    // The set merges read groups of the same sample and sorts the names, so column order does not
    // depend on the order of groups in the header. Groups naming T, N, T give the columns N, T and
    // the groupColumn values 1, 0, 1.
    std::set<std::string> names;
    for (const ReadGroup& g : header->readGroups)
        if (g.sample) names.insert(g.sample);
    // Without a sample there is no column to count into.
    if (names.empty()) throw InvalidArgument(name + ": no read group of the input BAM files names a sample (SM)");
    sampleNames.assign(names.begin(), names.end());
    for (size_t i = 0; i < sampleNames.size(); ++i) sampleIndex[sampleNames[i]] = int(i);
    // Groups that name no sample keep -1, which marks them as having no column; code that indexes
    // the matrix by this value has to test for it.
    groupColumn.assign(header->readGroups.size(), -1);
    for (size_t i = 0; i < header->readGroups.size(); ++i) {
        const ReadGroup& g = header->readGroups[i];
        if (g.sample) groupColumn[i] = sampleIndex[g.sample];
    }
    numSamples = sampleNames.size();
    // Rows are targets and columns are samples. Targets are handed over in targetList order, so a
    // row number from targetIndex fits this matrix directly.
    countMatrix = std::make_unique<cnv::TargetWeightMatrix>(int(numTargets), int(numSamples));
    countMatrix->sampleNames = sampleNames;
    countMatrix->targets = targetList;
}

// Flattens each contig's targets into three parallel vectors, where entry i of start, end and row
// describes the same target. They follow the sorted order of contigTargets, so starts ascend
// within a contig when reads are counted.
void CNV::buildScanTables() {
    for (const auto& kv : contigTargets) {
        ContigTable& table = contigTables[kv.first];
        for (const Target& t : kv.second) {
            table.start.push_back(t.start);
            table.end.push_back(t.end);
            // The row is looked up by name because sorting may have changed the order. If the list
            // has B at 200 and then A at 100, the table holds starts 100, 200 with rows 1, 0, and
            // counts still land in the list's rows.
            auto it = targetIndex.find(t.name);
            table.row.push_back(it == targetIndex.end() ? 0 : it->second);
        }
    }
}
