/*
 * Sets up a detection run and collects its evidence files. Three constructors accept a command
 * line, an option map or a ready parameter block, and all end in resolveSamples(), which matches
 * the sample names to the header and registers the evidence outputs. init() then opens one sorter
 * for the data records and one for the mate records, merge() feeds them the part files of finished
 * shards, and done() closes them. An empty evidence path means that no name was given, and that
 * state steers the naming until init() replaces it with the real path.
 */
#include "algo/DIze/DIze.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "algo/DIze/DIzeEngine.h"
#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValueText.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

// Every option takes a value; syn_mode, min_isize and max_isize are not here
// on purpose: only an option map reaches them.
const OptionSpec kOptions[] = {
    {"normal_sample", 1, 0, "Normal sample name; tumor-only when not given", OPT_TEXT},
    {"tumor_sample", 1, 0, "Tumor sample name (required): a sample of the reads", OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// The rows after the evidence ones.
const OptionSpec kTailRows[] = {
    {"data_tmp_output", 1, 0, "Data file of the run; a name made from the output when not\ngiven", OPT_OUTPUT_FILE},
    {"bam_tmp_output", 1, 0, "Accepted and ignored: nothing is written there", OPT_OUTPUT_FILE},
    {"mate_tmp_output", 1, 0, "Mate file of the run; a name made from the output when not\ngiven", OPT_OUTPUT_FILE},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// The name of a row must also have a branch in applyOptions(). The command line calls that method
// with strict off, so a row without a branch would be parsed and its value then dropped without an
// error. The null row ends the table.
const OptionSpec DIze::kEvidenceRows[] = {
    {"max_locus_gap", 1, 0, "Bases within which the clip positions of a cluster lie", OPT_NUMBER,
     "[0,) a gap in bases clips cluster within: a greater one only merges more clusters", "0", OPT_TUNING},
    {"min_read_support", 1, 0, "Reads a cluster's consensus must exceed in synthetic mode", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "3", OPT_TUNING},
    // Carried in the parameter block; no stage of the detection reads it.
    {"max_seq_padding", 1, 0, "Accepted and read by nothing (bases of padding no stage takes)", OPT_NUMBER,
     "[0,100000]", "150", OPT_TUNING},
    {"min_mut_len", 1, 0, "Least length in bases of a clip that counts", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "10", OPT_TUNING},
    {"init_min_read_support", 1, 0, "Matching clips a seed must exceed to start a consensus", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "1", OPT_TUNING},
    {"min_maq_sv", 1, 0, "Least mapping quality of the reads of a pair scanned", OPT_NUMBER, "[0,255]", "6",
     OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// The builder is a static of this file so that the whole-archive link keeps it.
static TemplateAlgoBuilder<DIze> g_dizeBuilder("DIze", "__INTERNAL__");

DIze::DIze(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    std::map<std::string, std::string> options;
    OptionParser parser;
    parser.add(kOptions);
    parser.add(kEvidenceRows);
    parser.add(kTailRows);
    // Help needs neither inputs nor an output, so it returns before any check; the object then has
    // no resolved samples.
    if (context->mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -r reference.fasta -i tumor.bam [-i normal.bam] \\\n         --algo %s "
                      "--tumor_sample NAME [--normal_sample NAME] [algo_options] output\n\n");
        return;
    }
    try {
        int longindex = 0;
        int c;
        // Long options come back as 0 with their row in longindex, counted over the three tables
        // in the order they were added. Any other code is an argument the parser could not match.
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) {
                char text[32];
                std::snprintf(text, sizeof text, "option %c", c);
                std::perror(text);
                throw InvalidArgument(name + ": unknown option ");
            }
            // The map keeps one value per name, so the last of a repeated option wins.
            options[parser.row(size_t(longindex)).name] = optarg ? optarg : "";
        }
        // optind is global getopt state, so it is read before the parser is reset. What follows it
        // in argv is the positional part, which should be just the output.
        const int rest = optind;
        parser.reset();
        applyOptions(options, argc - rest, argv + rest, false);
    } catch (...) {
        parser.reset();
        throw;
    }
}

DIze::DIze(const AlgoContext& ctx, const std::string& algoName, const std::map<std::string, std::string>& options,
           int argc, char** argv, bool strict)
    : Algo(ctx, 0, nullptr) {
    // Set before the options are applied, because the error messages begin with it.
    name = algoName;
    applyOptions(options, argc, argv, strict);
}

DIze::DIze(const AlgoContext& ctx, const std::string& algoName, const OncoSVAlgoParam& param,
           const std::string names[5])
    : Algo(ctx, 0, nullptr) {
    name = algoName;
    param_ = param;
    // The mask and its fixed bits go back to their defaults because resolveSamples() derives the
    // mask anew from read_flag_mask; starting from the caller's resolved mask would apply the text
    // on top of an earlier result.
    param_.readFlagMask = OncoSVAlgoParam().readFlagMask;
    param_.fixedFlagBits = OncoSVAlgoParam().fixedFlagBits;
    normalSample_ = names[0];
    tumorSample_ = names[1];
    outputName_ = names[2];
    dataPath_ = names[3];
    matePath_ = names[4];
    // Must be set before resolveSamples(), which asks evidenceBesideOutput() whether generated
    // evidence files count as outputs.
    embedded_ = true;
    resolveSamples();
}

DIze::~DIze() {}

// Handles one key at a time, in the map's alphabetical order: text options first, then numbers,
// then the two special keys. With several bad values, the error is therefore about the
// alphabetically first one, not the first one typed.
void DIze::applyOptions(const std::map<std::string, std::string>& options, int argc, char** argv, bool strict) {
    for (const auto& kv : options) {
        const std::string& key = kv.first;
        const char* value = kv.second.c_str();
        std::string* text = key == "normal_sample"     ? &normalSample_
                            : key == "tumor_sample"    ? &tumorSample_
                            : key == "data_tmp_output" ? &dataPath_
                            : key == "mate_tmp_output" ? &matePath_
                            : key == "read_flag_mask"  ? &param_.read_flag_mask
                                                       : nullptr;
        if (text) {
            // An empty mask is refused here because resolveSamples() takes an empty text as no
            // mask given. For the sample names and paths an empty value simply counts as not
            // given.
            if (key == "read_flag_mask") refuseEmptyValue(name, "read_flag_mask", value, "flag names or a mask");
            *text = kv.second;
            continue;
        }
        int32_t* number = key == "max_locus_gap"           ? &param_.max_locus_gap
                          : key == "min_read_support"      ? &param_.min_read_support
                          : key == "max_seq_padding"       ? &param_.max_seq_padding
                          : key == "min_mut_len"           ? &param_.min_mut_len
                          : key == "init_min_read_support" ? &param_.init_min_read_support
                          : key == "max_isize"             ? &param_.max_isize
                          : key == "min_isize"             ? &param_.min_isize
                          : key == "min_maq_sv"            ? &param_.min_maq_sv
                                                           : nullptr;
        if (number) {
            *number = parseIntValue(name, key.c_str(), value, INT32_MIN, INT32_MAX);
            continue;
        }
        if (key == "syn_mode") {
            // The presence of the key turns the mode on; its value is not looked at.
            param_.syn_mode = 1;
            continue;
        }
        if (key == "bam_tmp_output") {
            // Accepted for the command lines that give it; nothing is written there.
            std::fprintf(stderr, "Warning: %s: --bam_tmp_output %s has no effect: no file is written\n", name.c_str(),
                         value);
            continue;
        }
        // Without strict an unknown key is passed over silently. The command line can do without
        // it, since its parser has already refused unknown names.
        if (strict) {
            std::perror(key.c_str());
            throw InvalidArgument(name + ": unknown option");
        }
    }
    if (argc < 1) throw InvalidArgument(name + ": missing output file");
    if (argc > 1) throw InvalidArgument(name + ": extra argument after output");
    outputName_ = argv[0];
    // The output only names the evidence files: a device cannot take them.
    if (dataPath_.empty()) prefixFileOf(name, outputName_, ".data.vcf.gz", nullptr);
    // Both paths stay empty here. resolveSamples() and init() each build the generated name from
    // the output later.
    if (matePath_.empty()) prefixFileOf(name, outputName_, ".mat.vcf.gz", nullptr);
    modeMask |= 1u << MODE_SHARDED;
    resolveSamples();
}

void DIze::resolveSamples() {
    param_.readFlagMask = parseReadFlagMask(int(param_.readFlagMask),
                                            param_.read_flag_mask.empty() ? nullptr : param_.read_flag_mask.c_str(),
                                            int(param_.fixedFlagBits));
    // Comes before the header is touched, since the lines below use context->reads without a check
    // of their own.
    checkRequiredInputs(name, *context, true, true);
    const ReadFileHeader* header = context->reads->getHeader();
    if (tumorSample_.empty())
        throw InvalidArgument(name + ": unmatched sample name: no --tumor_sample is given; " +
                              heldSamplesText(header->readGroups));
    checkTumorIsNotNormal(name, tumorSample_, normalSample_);
    checkNormalHasTumorContigs(name, header, tumorSample_, normalSample_);
    for (const ReadGroup& rg : header->readGroups) {
        // Several read groups may belong to one sample. With three groups of the tumour under one
        // index, the first sets tumorIndex_ and the other two are skipped here. The same name
        // under a second index gets past this line and is refused as a duplicate.
        if (rg.sampleIndex == tumorIndex_ || rg.sampleIndex == normalIndex_) continue;
        const char* sample = rg.sample ? rg.sample : "";
        if (tumorSample_ == sample) {
            if (tumorIndex_ >= 0) throw InvalidArgument(name + ": multiple tumor sample id");
            tumorIndex_ = rg.sampleIndex;
        } else if (normalSample_ == sample) {
            if (normalIndex_ >= 0) throw InvalidArgument(name + ": multiple normal sample id");
            normalIndex_ = rg.sampleIndex;
        } else {
            // A sample that is neither of the two named ones stops the run, so no reads of a third
            // sample can be counted as tumour or normal.
            throw InvalidArgument(name + ": unmatched sample name: the input's sample \"" + sample + "\" is not " +
                                  "--tumor_sample \"" + tumorSample_ + "\" and " +
                                  (normalSample_.empty() ? std::string("no --normal_sample is given")
                                                         : "not --normal_sample \"" + normalSample_ + "\"") +
                                  "; " + heldSamplesText(header->readGroups));
        }
    }
    if (tumorIndex_ < 0) throw InvalidArgument(name + ": tumor sample id not initialized");
    // A missing normal is an error just when one was named; a tumour-only run passes.
    if (!normalSample_.empty() && normalIndex_ < 0)
        throw InvalidArgument(name + ": normal sample id not initialized");
    modeMask |= 1u << MODE_SHARDED;
    // The evidence files are this run's outputs wherever they are named.
    if (!outputName_.empty()) {
        // Named files are outputs in any kind of run, generated ones only when they are kept
        // beside the output. For output "out.vcf" these are "out.vcf.data.vcf.gz" and
        // "out.vcf.mat.vcf.gz". init() builds the same names, so a suffix has to be changed in
        // both places.
        if (!dataPath_.empty()) outputs.push_back(dataPath_);
        if (!matePath_.empty()) outputs.push_back(matePath_);
        if (evidenceBesideOutput()) {
            if (dataPath_.empty()) outputs.push_back(outputName_ + ".data.vcf.gz");
            if (matePath_.empty()) outputs.push_back(outputName_ + ".mat.vcf.gz");
        }
    }
}

bool DIze::evidenceBesideOutput() const {
    // An output written in place (a device) has no folder for kept files;
    // an embedding caller's base name is no output of the user's, so its
    // generated evidence files are always scratch. A temporary folder holds
    // scratch only: the evidence files are the stand-alone run's outputs.
    return !embedded_ && !inDeviceFolder(outputName_);
}

void DIze::init() {
    Algo::init();
    // Without an output name no sorters are made; merge() and done() test for that.
    if (outputName_.empty()) return;
    const std::vector<Contig>& contigs = context->reads->getContigs();
    VCFHeader header;
    header.addContigs(contigs, nullptr);
    // path is a reference to the member and is overwritten with the file really written, so after
    // init() dataPath_ and matePath_ may be scratch or staged names instead of the user's.
    auto makeSorter = [&](std::string& path, const char* suffix) {
        // A kept file (named, or beside the output) is staged as every
        // output is: an earlier file stays until the whole run succeeded.
        if (path.empty() && !evidenceBesideOutput())
            path = Algo::tempfile(context->tempDir, outputName_ + suffix, 7);
        else if (path.empty())
            path = stageOutput(outputName_ + suffix);
        else
            path = stageOutput(path);
        auto sorter = std::make_unique<VcfSorter>(name, &contigs, path, 1000000, 256);
        sorter->setHeader(header);
        sorter->pool = context->pool;
        sorter->tempDir = context->tempDir;
        return sorter;
    };
    dataSorter_ = makeSorter(dataPath_, ".data.vcf.gz");
    mateSorter_ = makeSorter(matePath_, ".mat.vcf.gz");
}

// Appends one part file to a sorter. The part is removed only after all its lines were added and
// the file was closed; if addLines() throws, the file is closed but stays on disk.
void DIze::mergePart(const std::string& path, VcfSorter& sorter) {
    FILE* in = fopenInput(path.c_str());
    if (!in) throw InvalidArgument(name + ": cannot open file " + path + ", " + std::strerror(errno));
    try {
        sorter.addLines(in);
    } catch (...) {
        std::fclose(in);
        throw;
    }
    std::fclose(in);
    removeScratchFile(path);
}

void DIze::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    // Takes ownership, so the result is freed even if merging one of its parts throws. The cast
    // relies on the results coming from this class's own engine.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r->dataPart.empty() && dataSorter_) mergePart(r->dataPart, *dataSorter_);
    if (!r->matePart.empty() && mateSorter_) mergePart(r->matePart, *mateSorter_);
}

void DIze::done() {
    for (auto* sorter : {&dataSorter_, &mateSorter_}) {
        // Each sorter is closed and then dropped, so a second call finds nothing left to close.
        if (!*sorter) continue;
        (*sorter)->close();
        sorter->reset();
    }
}

// The engine is returned as a raw pointer, so the caller has to delete it. It is handed this
// object by reference, which must therefore outlive any use the engine makes of it.
Algo::Engine* DIze::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void dizeNoOp(DIze::OncoSVAlgoParam&, int) {}
