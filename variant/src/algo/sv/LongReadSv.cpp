/*
 * Drives long-read structural-variant calling as stages picked by one option. The constructor
 * parses the options, settles the stage, loads the model and declares which files are read and
 * written. Engines then work through shards of the genome, turning reads into alignments and
 * coverage bins, and merge adds each shard's result to the tables of the algorithm. Last, done
 * runs the chosen stage, or collecting, clustering and calling in turn when the stage is -1,
 * handing candidates on in memory where single stages use files. Labelling and training start from
 * files and need no reads.
 */
#include "algo/sv/LongReadSv.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstring>
#include <utility>
#include <ctime>

#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValues.h"
#include "algo/assembler/sw/SWEngine.h"
#include "algo/sv/CandidateModelTrain.h"
#include "algo/sv/SvCaller.h"
#include "algo/sv/SvCluster.h"
#include "algo/sv/SvTruth.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "base/proc/CrashHandler.h"
#include "base/StringUtil.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "base/Version.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

TemplateAlgoBuilder<LongReadSV> builder("LongReadSV", "LongReadSV");

// Besides serving the parser and the help, the table judges the settings a model carries:
// takeModelModes considers only rows marked OPT_TUNING and checks the value against the row's own
// range text. Its search stops at the closing row with the null name, so that row must stay last.
const OptionSpec kOptions[] = {
    {"min_map_qual", 1, 0, "Least mapping quality of a read taken", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"min_sv_size", 1, 0, "Least length in bases of an event: shorter CIGAR gaps and clips\nsplit nothing", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "40", OPT_TUNING},
    {"max_sv_size", 1, 0, "Longest same-contig event in bases read as a deletion; longer\nones are breakend pairs",
     OPT_NUMBER, "[0,) a maximum to allow: a higher one only keeps more", "20000", OPT_TUNING},
    {"max_bnd_off_dist", 1, 0, "Most bases between two alignments of one read in the read that\nstill make a split "
     "signature", OPT_NUMBER,
     "[0,) a distance between pieces of one read: a greater one only pairs more of them", "5000", OPT_TUNING},
    {"min_bridge", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "1000", OPT_TUNING},
    {"min_sv_cluster", 1, 0, "Fewest signatures a group needs to be clustered, and a segment\nlink to be kept",
     OPT_NUMBER, "[0,) a minimum to reach: a higher one only keeps fewer", "3", OPT_TUNING},
    {"stage", 1, 0, "Stage to run: 0 signatures, 1 candidates, 2 calls, -1 all three,\n98 model training, 99 "
     "candidate labelling", OPT_NUMBER, "-1|0|1|2|98|99", "-1"},
    {"debug", 1, 0, "Debug level: 0 quiet; else stage -1 writes the stage 0 and 1\nfiles and clustering reports; 2 "
     "and up each step; 255 fetches only", OPT_NUMBER, "[0,255]", "0"},
    {"candidate", 1, 0, "Candidate file: written by stage 1, read by stages 2 and 99", OPT_PATH},
    {"signature", 1, 0, "Signature file, with its .align and .cov beside it: written by\nstage 0, read by stage 1",
     OPT_PATH},
    {"min_dp", 1, 0, "Least mean depth at the breakends of a call", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "2", OPT_TUNING},
    {"min_af", 1, 0, "Least allele fraction of a call", OPT_NUMBER, "[0,1]", "0.15", OPT_TUNING},
    {"max_var_size_bndf", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", "300", OPT_TUNING},
    {"max_depth", 1, 0, "Depth above which a call's region is left uncalled, and at the\nbreakends a candidate is "
     "marked high-depth", OPT_NUMBER,
     "[0,) a depth above which a region is left uncalled: a higher one calls more, at their reads' cost", "500",
     OPT_TUNING},
    {"indel_ignore_bnd", 1, 0, "Call a deletion from the bases of its region even when its\nbreakends are no longer "
     "than --min_sv_size: 1 yes, 0 no", OPT_NUMBER, "0|1", "1", OPT_TUNING},
    {"bam_output", 1, 0, "BAM of the reads of each call's region", OPT_OUTPUT_FILE},
    {"ignore_bnd", 1, 0, "Leave breakend-pair candidates uncalled: 1 yes, 0 no", OPT_NUMBER, "0|1", "1", OPT_TUNING},
    {"group_shard_size", 1, 0, "Window in bases of one batch of call groups", OPT_NUMBER, "[1,100000000]", "100000",
     OPT_TUNING},
    {"truth_bed", 1, 0, "Regions of the truth set, read by stage 99", OPT_INPUT_FILE},
    {"truth_vcf", 1, 0, "Truth calls (VCF), read by stage 99", OPT_INPUT_FILE},
    {"train_param", 1, 0, "Training parameters (JSON) of the candidate model: runs stage\n98, which writes the model",
     OPT_INPUT_FILE},
    {"model", 1, 0, "Candidate model file (required by stages 2 and -1)", OPT_INPUT_FILE},
    {"debug_group", 1, 0, "Signature group that alone is clustered; -1 clusters all", OPT_NUMBER,
     "[-1,) a group to trace, -1 none: it changes only what is logged", "-1"},
    // Set by a model's other_options, which a typed value overrides.
    {"call_mode", 1, 0, "1 reads events from 2000 bases on as long ones (10000 at 0);\na model's other_options sets "
     "it unless typed", OPT_NUMBER, "0|1", "0", OPT_TUNING},
    {"group_mode", 1, 0, "Clips clustered into consensus: 0 by alignment, 1 by distance,\n2 by distance then aligned; "
     "a model's other_options sets it\nunless typed", OPT_NUMBER, "0|1|2", "0", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Calling needs a model, which the training stage makes; the stages' lines
// follow in pipeline order.
const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s --stage 0 --signature sig.txt [algo_options] output.vcf\n"
    "then by stages (1 candidates, 99 labels, 98 training, 2 calling), or 0, 1 and 2 in one run (last line):\n"
    "  driver -r reference.fasta --algo LongReadSV --stage 1 --signature sig.txt --candidate cand.txt output.vcf\n"
    "  driver -r reference.fasta --algo LongReadSV --stage 99 --candidate cand.txt --truth_bed truth.bed \\\n"
    "         --truth_vcf truth.vcf.gz output.vcf\n"
    "  driver -r reference.fasta --algo LongReadSV --train_param param.json model_file\n"
    "  driver -i input.bam -r reference.fasta --algo LongReadSV --stage 2 --candidate cand.txt \\\n"
    "         --model model_file output.vcf[.gz]\n"
    "  driver -i input.bam -r reference.fasta --algo LongReadSV --model model_file output.vcf[.gz]\n"
    "Stages 0, 1 and 99 write the files their options name (99: tables named after the candidate file);\n"
    "their output.vcf is required and never written. Stage 99's truth VCF holds one sample's calls.\n\n";

[[noreturn]] void invalid(const std::string& algo, const char* option, const char* value) {
    throw InvalidArgument(algo + ": invalid " + option + " " + value);
}

}  // namespace

// The order of steps matters: checkStages judges what parseOptions stored, and loading a model
// there adds to header_. In help mode the constructor returns early, leaving contigs_ and
// coverage_ unfilled.
LongReadSV::LongReadSV(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    if (context->mode == MODE_HELP) {
        OptionParser parser;
        parser.add(kOptions);
        printAlgoHelp(parser, kUsage);
        return;
    }
    parseOptions(argc, argv);

    // The UTC stamp takes 20 characters and a terminator, so 24 bytes are enough.
    char stamp[24];
    const time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(stamp, sizeof stamp, "%FT%TZ", &tmv);
    std::string cl = context->commandLine + " --algo";
    appendCommandWords(cl, argc, argv);
    const std::string date = std::string("\"") + stamp + "\"";
    const std::string version = std::string("\"") + kVersionText + "\"";
    // The command line may itself contain quotes, so it goes through quoteValue, whereas the stamp
    // and the version are simply wrapped.
    const std::string quoted = VCFHeader::quoteValue(cl);
    header_.addDef(("QuorvaneCommandLine." + name).c_str(), name.c_str(), "Version", version.c_str(), "Date",
                   date.c_str(), "CommandLine", quoted.c_str(), nullptr);
    checkStages();

    context->reference->getContigs(contigs_.contigs, contigs_.index);
    // One row of bins per contig, at the contig's index in contigs_; merge finds the row by that
    // index.
    coverage_.resize(contigs_.contigs.size());
    for (size_t i = 0; i < contigs_.contigs.size(); ++i)
        coverage_[i].assign(svCoverageBins(contigs_.contigs[i].length, param_.cov_bin_size), 0);
}

void LongReadSV::parseOptions(int argc, char** argv) {
    OptionParser parser;
    parser.add(kOptions);
    // max_sv_size parts deletions from breakends; min_sv_size filters both.
    parser.unpairBound("max_sv_size");
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // Rows of this table come back as 0, with longindex naming the row; another return
            // value is an option the table does not know.
            if (c != 0) throwUnknownOption(name);
            const char* o = parser.row(size_t(longindex)).name;
            const char* v = optarg;
            // Takes the full int range, so the narrower limits are tested by the branches that
            // need them.
            auto integer = [&] { return parseDecimalIntOption(name, o, v, INT_MIN, INT_MAX); };
            if (!strcmp(o, "min_map_qual")) {
                param_.min_map_qual = integer();
                // The unsigned cast tests both ends at once: -1 turns into 4294967295 and fails
                // the same comparison as 256.
                if (unsigned(param_.min_map_qual) > 255u) invalid(name, o, v);
            } else if (!strcmp(o, "read_flag_mask")) {
                param_.read_flag_mask = int32_t(parseReadFlagMask(param_.read_flag_mask, v, param_.read_flag_fixed));
            } else if (!strcmp(o, "min_sv_size")) {
                if ((param_.min_sv_size = integer()) < 0) invalid(name, o, v);
            } else if (!strcmp(o, "max_sv_size")) {
                if ((param_.max_sv_size = integer()) < 0) invalid(name, o, v);
            } else if (!strcmp(o, "max_bnd_off_dist")) {
                param_.max_bnd_off_dist = integer();
            } else if (!strcmp(o, "min_bridge")) {
                param_.min_bridge = integer();
            } else if (!strcmp(o, "min_sv_cluster")) {
                param_.min_sv_cluster = integer();
            } else if (!strcmp(o, "stage")) {
                param_.stage = integer();
            } else if (!strcmp(o, "debug")) {
                param_.debug = integer();
            } else if (!strcmp(o, "candidate")) {
                candidatePath_ = v;
            } else if (!strcmp(o, "signature")) {
                signaturePath_ = v;
            } else if (!strcmp(o, "min_dp")) {
                if ((param_.min_dp = integer()) < 0) invalid(name, o, v);
            } else if (!strcmp(o, "min_af")) {
                // The parser is given the whole range of double, so a fraction such as 1.5 is
                // refused by the test on the next line.
                param_.min_af = parseDoubleOption(name, o, v, -DBL_MAX, DBL_MAX);
                if (param_.min_af < 0 || param_.min_af > 1) invalid(name, o, v);
            } else if (!strcmp(o, "max_var_size_bndf")) {
                param_.max_var_size_bndf = integer();
            } else if (!strcmp(o, "max_depth")) {
                param_.max_depth = integer();
            } else if (!strcmp(o, "indel_ignore_bnd")) {
                param_.indel_ignore_bnd = integer() != 0;
            } else if (!strcmp(o, "bam_output")) {
                // The name is checked while parsing, long before callCandidates opens the file, so
                // a bad one ends the run before the work is done.
                HapBamWriter::checkOutputName(name, v);
                bamOutputPath_ = v;
            } else if (!strcmp(o, "ignore_bnd")) {
                param_.ignore_bnd = integer() != 0;
            } else if (!strcmp(o, "group_shard_size")) {
                param_.group_shard_size = integer();
            } else if (!strcmp(o, "truth_bed")) {
                truthBedPath_ = v;
            } else if (!strcmp(o, "truth_vcf")) {
                truthVcfPath_ = v;
            } else if (!strcmp(o, "train_param")) {
                trainParamPath_ = v;
            } else if (!strcmp(o, "model")) {
                modelPath_ = v;
            } else if (!strcmp(o, "debug_group")) {
                param_.debug_group = integer();
            } else if (!strcmp(o, "call_mode") || !strcmp(o, "group_mode")) {
                (!strcmp(o, "call_mode") ? param_.call_mode : param_.group_mode) = integer();
                // A model's mode gives way to a typed one, not to the
                // table's default.
                if (!parser.givenDefault()) typedModes_.emplace_back(o);
            }
        }
        // The first argument left is the output; any further ones are ignored.
        if (optind >= argc) throwMissingOutput(name);
        outputPath_ = argv[optind];
        parser.reset();
    } catch (...) {
        // The parser is reset on this way out too, then the exception goes on unchanged.
        parser.reset();
        throw;
    }
}

// Settles param_.stage first, because the later tests, readsReads and the file lists all depend on
// it. The model is loaded in between, since it may still change call_mode and group_mode. The
// conditions for outputs repeat those under which the stages write, so a change to one needs the
// same change to the other.
void LongReadSV::checkStages() {
    const int stage = param_.stage;
    if (!trainParamPath_.empty()) {
        if (stage != 98 && stage != -1)
            throw InvalidArgument(name + ": invalid stage with --train_param (it trains: stage 98, or no --stage)");
        // A training file alone selects training: the default -1 becomes 98 here, and the checks
        // below see 98.
        param_.stage = 98;
    } else {
        if (stage != -1 && stage != 0 && stage != 1 && stage != 2 && stage != 98 && stage != 99)
            throw InvalidArgument(name + ": invalid stage " + std::to_string(stage) +
                                  ": the stages are -1 (the default: 0, 1 and 2 in one run), 0, 1, 2, 98 and 99");
        // Stage 1 reads signatures and writes candidates, so it must pass this test and the next
        // one.
        if ((stage == 0 || stage == 1) && signaturePath_.empty())
            throw InvalidArgument(name + ": missing signature file");
        if ((stage == 1 || stage == 2 || stage == 99) && candidatePath_.empty())
            throw InvalidArgument(name + ": missing candidate file");
    }
    // Only the labelling stage reads the truth set: elsewhere it would be
    // taken and never opened.
    for (const auto& t : {std::make_pair("truth_bed", &truthBedPath_), std::make_pair("truth_vcf", &truthVcfPath_)})
        if (param_.stage != 99 && !t.second->empty())
            throw InvalidArgument(name + ": --" + t.first + " is read by stage 99 only (labelling candidates), not by " +
                                  (param_.stage == -1 ? std::string("the calling run") : "stage " + std::to_string(param_.stage)));
    if (!modelPath_.empty())
        loadCandidateModel();
    else if (param_.stage == 2 || param_.stage == -1)
        throw InvalidArgument(name + ": missing model file: give --model, a model that "
                                     "driver -r reference.fasta --algo LongReadSV --train_param param.json "
                                     "model_file trains from the tables of --stage 99; without a truth set, a "
                                     "model without booster, which keeps every candidate, from a param.json of "
                                     "{\"model_id\": \"sv0\", \"train_data\": \"\", \"valid_data\": \"\"}");
    // Must follow the loading of the model, whose other_options can set call_mode to 1; tested
    // earlier, the longer span would stay in force for such a model.
    if (param_.call_mode == 1) param_.long_sv_span = 2000;
    if (param_.stage == 99) {
        if (truthBedPath_.empty()) throw InvalidArgument(name + ": missing truth_bed file");
        if (truthVcfPath_.empty()) throw InvalidArgument(name + ": missing truth_vcf file");
    }
    if (param_.stage == 98 && trainParamPath_.empty()) throw InvalidArgument(name + ": missing train config file");
    checkRequiredInputs(name, *context, true, readsReads());

    // Every file the run names, for the driver's output-over-input check.
    const bool collects =
        param_.stage == 0 || (param_.stage == -1 && param_.debug != 0 && !signaturePath_.empty());
    // Stage 1 opens two files, the signatures and the coverage beside them, and both count as
    // inputs.
    if (param_.stage == 1) ownInputs.push_back(signaturePath_);
    if (param_.stage == 1) ownInputs.push_back(signaturePath_ + ".cov");
    if (param_.stage == 2 || param_.stage == 99) ownInputs.push_back(candidatePath_);
    for (const std::string* p : {&modelPath_, &trainParamPath_, &truthBedPath_, &truthVcfPath_})
        if (!p->empty()) ownInputs.push_back(*p);
    // Files read back by a later stage, each with side files: no stream.
    if (collects) refuseStandardOutput(name, signaturePath_);
    if (param_.stage == 1 || param_.stage == 99) refuseStandardOutput(name, candidatePath_);
    if (param_.stage == 98) refuseStandardOutput(name, outputPath_);
    // Stage 0 writes the signature files in any case, a run of all three stages only with --debug
    // set and a signature path given.
    if (collects) {
        outputs.push_back(signaturePath_);
        outputs.push_back(signaturePath_ + ".align");
        outputs.push_back(signaturePath_ + ".cov");
    }
    // The same condition guards the writing of candidates at the end of clusterStage.
    if (param_.stage == 1 || (param_.stage == -1 && param_.debug != 0 && !candidatePath_.empty()))
        outputs.push_back(candidatePath_);
    if (param_.stage == 99)
        for (const char* suffix : {"_all.csv", "_train.csv", "_valid.csv", "_test.csv"})
            outputs.push_back(candidatePath_ + suffix);
    if (param_.stage == 98) outputs.push_back(outputPath_);

    // Calling may write several files beside the main output: .apply after the model has filtered,
    // .call with the candidates the caller held, and .case from debug level 3 on. These tests
    // match the ones in callCandidates.
    if (param_.stage == 2 || param_.stage == -1) {
        outputs.push_back(outputPath_);
        if (!candidatePath_.empty()) {
            outputs.push_back(candidatePath_ + ".apply");
            if (param_.stage == 2 || param_.debug != 0) outputs.push_back(candidatePath_ + ".call");
        }
        if (param_.debug > 2) outputs.push_back(outputPath_ + ".case");
    }
    // The parameter file is checked before the run starts, and its tables are registered as
    // inputs. The modes are only validated, hence the false: they belong to the model being
    // trained and do not alter this run.
    if (param_.stage == 98) {
        CandidateModelTrain::checkParamFile(trainParamPath_);
        // The model trained would be refused by every run that loads it.
        takeModelModes(CandidateModelTrain::otherOptions(trainParamPath_), "param file " + trainParamPath_, false);
    }
}

void LongReadSV::loadCandidateModel() {
    model_ = std::make_unique<CandidateModel>();
    model_->loadModel(modelPath_);
    // The identifier goes into the output header, so a call set shows which model filtered it.
    header_.addMeta("QuorvaneModelID", model_->model_id.c_str());
    takeModelModes(model_->other_options, "model file " + modelPath_, true);
}

// Accepts an entry only if it names a tuning row of kOptions, is listed in settings and has a
// value within the row. So group_mode "3" is refused for its value, and min_af is refused although
// it is a tuning row. With apply false the same checks run and nothing is stored.
void LongReadSV::takeModelModes(const std::map<std::string, std::string>& options, const std::string& source,
                                bool apply) {
    // Pairs each name a model may set with the parameter it writes. Another such option needs a
    // pair here, an OPT_TUNING row in kOptions, and an entry in typedModes_ when it is typed.
    const std::pair<const char*, int32_t*> settings[] = {{"call_mode", &param_.call_mode},
                                                         {"group_mode", &param_.group_mode}};
    // A model sets rows of the option table only, each within its values.
    for (const auto& o : options) {
        const OptionSpec* row = nullptr;
        // The search ends at the first match or at the null name that closes the table.
        for (const OptionSpec* r = kOptions; r->name && !row; ++r)
            if (o.first == r->name && r->use == OPT_TUNING) row = r;
        const auto setting =
            std::find_if(std::begin(settings), std::end(settings),
                         [&](const std::pair<const char*, int32_t*>& s) { return o.first == s.first; });
        if (!row || setting == std::end(settings))
            throw InvalidArgument(name + ": " + source + " sets other_options." + o.first +
                                  ", which is no option a model sets: it sets call_mode and group_mode only");
        if (!valueWithinRow(*row, o.second.c_str()))
            throw InvalidArgument(name + ": " + source + " sets other_options." + o.first + " to \"" + o.second +
                                  "\", which is not " + optionValuesText(row->values) + " (--" + o.first + ")");
        int32_t v = 0;
        if (readWholeInt<int32_t>(o.second.c_str(), INT32_MIN, INT32_MAX, &v) != NumberText::Ok)
            throw InvalidArgument(name + ": " + source + " holds " + o.first + " \"" + o.second +
                                  "\", which is no whole number");
        // A typed option wins over the model: with --group_mode 1 on the command line and 2 in the
        // model, 1 stays; without the typed option, 2 is stored.
        if (apply && std::find(typedModes_.begin(), typedModes_.end(), o.first) == typedModes_.end())
            *setting->second = v;
    }
}

void LongReadSV::trainModel() {
    CandidateModel model;
    // Without a thread pool the booster trains on one thread.
    CandidateModelTrain trainer(context->pool ? int32_t(context->pool->workerCount()) : 1);
    // The file is written under the staged name, while messages show the path the user gave.
    trainer.train(trainParamPath_, model, stageOutput(outputPath_), outputPath_);
}

LongReadSV::~LongReadSV() {}

void LongReadSV::init() { Algo::init(); }

// Stage 2 counts as well, because the caller goes back to the reads; stages 1, 98 and 99 work from
// files alone. checkStages uses the answer to decide whether read input is required.
bool LongReadSV::readsReads() const { return param_.stage == -1 || param_.stage == 0 || param_.stage == 2; }

Algo::Engine* LongReadSV::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void LongReadSV::merge(const Shard& shard, Algo::Result* result) {
    // Takes ownership of the result, so it is freed on each way out, and a null result adds
    // nothing.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    alignments_.append(r->alignments);
    // A shard without a known contig loses only its coverage; its alignments and read counts are
    // still added.
    auto it = shard.contig ? contigs_.index.find(shard.contig) : contigs_.index.end();
    if (it != contigs_.index.end() && !r->coverage.empty()) {
        std::vector<uint64_t>& bins = coverage_[size_t(it->second)];
        // Must round as Engine::init does for binBase_, because element 0 of r->coverage stands
        // for that bin.
        const size_t first = shard.begin / uint32_t(param_.cov_bin_size);
        size_t n = r->coverage.size();
        if (bins.size() < first + n) {
            fprintf(stderr,
                    "Assertion failed : shard %s:%d-%d coverage.size()%d >= shard_s_idx %d + r->coverage.size() %d\n",
                    shard.contig, int(shard.begin), int(shard.end), int(bins.size()), int(first), int(n));
            // Only the part that fits is added: with 100 bins, first 98 and 5 counts, n becomes 2.
            // A shard that starts past the last bin adds none.
            n = bins.size() > first ? bins.size() - first : 0;
        }
        // Neighbouring shards share their boundary bin: the counts add up.
        for (size_t i = 0; i < n; ++i) bins[first + i] += r->coverage[i];
    }
    parsedReads_ += r->parsedReads;
    readLengthSum_ += r->readLengthSum;
}

// The steps stand in pipeline order, so in stage -1 each finds what the one before it left in
// memory. The read totals come from merge, so the shards must be merged before this runs.
void LongReadSV::done() {
    if (param_.stage == 0 || param_.stage == -1) {
        collect();
        fprintf(stderr, "Parsed reads %d, avg_read_len %d\n", int(parsedReads_), int(meanReadLength()));
    }
    if (param_.stage == 1 || param_.stage == -1) clusterStage();
    if (param_.stage == 2 || param_.stage == -1) callCandidates();
    if (param_.stage == 99) labelStage();
    if (param_.stage == 98) trainModel();
}

void LongReadSV::reportStats(StatsTable& stats) {
    const SMITHWATERMAN::BandTally& t = SMITHWATERMAN::bandTally();
    const uint64_t n = t.alignments.load();
    // With no alignments there is nothing to report, and the division below would have a zero
    // divisor.
    if (!n) return;
    char line[160];
    // For 1000 alignments, 3000000 cells and 12000000 matrix cells, the line reads 3000 cells each
    // and 25.0 %.
    snprintf(line, sizeof line, "%llu alignments, %.0f cells each (%.1f %% of their matrices), %llu whole",
             (unsigned long long)n, double(t.cells.load()) / double(n),
             t.matrix.load() ? 100.0 * double(t.cells.load()) / double(t.matrix.load()) : 0.0,
             (unsigned long long)t.full.load());
    stats["LongReadSV alignment cells"].push_back(line);
    // Held to the end by the threads that filled them: memory that grows
    // with the largest window, not with the genome.
    snprintf(line, sizeof line, "%.1f MB kept by the threads", double(t.kept.load()) / (1 << 20));
    stats["LongReadSV alignment buffers"].push_back(line);
}

// Narrows candidates_ twice, by the call filter and by the model, then gives the survivors to
// SvCaller, which calls them and holds them for the .call file. Only stage 2 loads the list from a
// file; stage -1 uses what clusterStage left. On return candidates_ is empty.
void LongReadSV::callCandidates() {
    if (param_.stage == 2) {
        fputs("Loading candidate ... ", stderr);
        readCandidateFile(name, candidatePath_, contigs_, names_, candidates_);
        fprintf(stderr, " %d candidates\n", int(candidates_.size()));
    }
    fputs("Filtering candidates ... ", stderr);
    std::vector<SVCandidate> kept;
    for (SVCandidate& c : candidates_)
        if (passesCallFilter(c, param_)) kept.push_back(std::move(c));
    candidates_.swap(kept);
    fprintf(stderr, " %d candidates\n", int(candidates_.size()));
    if (model_) {
        fputs("Apply model ... \n", stderr);
        // Row i describes candidate i, and the loop after predict relies on this pairing, so
        // neither list may be reordered or filtered in between.
        std::deque<CandidateModel::CandidateData> rows(candidates_.size());
        for (size_t i = 0; i < candidates_.size(); ++i)
            makeTrainingRow(candidates_[i], contigs_, param_.max_sv_size, rows[i]);
        model_->predict(rows, false);
        // Since the swap above, kept holds the old list with its moved-from elements, so it must
        // be emptied before it is filled again.
        kept.clear();
        for (size_t i = 0; i < candidates_.size(); ++i)
            if (rows[i].predict != 0) kept.push_back(std::move(candidates_[i]));
        candidates_.swap(kept);
        fprintf(stderr, " %d candidates\n", int(candidates_.size()));
        if (!candidatePath_.empty())
            writeCandidateFile(name, stageOutput(candidatePath_ + ".apply"), contigs_, candidates_);
    }

    SvCaller caller(param_, context->reference, contigs_);
    caller.algoName = name;
    caller.pool = context->pool;
    caller.reads = context->reads;
    caller.header = &header_;
    caller.outputPath = stageOutput(outputPath_);
    // Moved, not copied: the caller's list is the only one kept.
    caller.candidates.reserve(candidates_.size());
    for (SVCandidate& c : candidates_) {
        SVCalledCandidate called;
        // Moves only the SVCandidate part; the fields that SVCalledCandidate adds keep their
        // initial values until the caller fills them.
        static_cast<SVCandidate&>(called) = std::move(c);
        caller.candidates.push_back(std::move(called));
    }
    // Swapping with an empty temporary gives the memory back before calling starts; clear would
    // keep the capacity.
    std::vector<SVCandidate>().swap(candidates_);
    // Without reads there is no header, and then neither sample names nor the BAM writer are set
    // up.
    ReadFileHeader* readHeader = context->reads ? context->reads->getHeader() : nullptr;
    if (readHeader)
        for (const char* s : readHeader->samples) caller.sampleNames.push_back(s);
    if (!bamOutputPath_.empty() && readHeader) {
        OutputHeader desc(readHeader);
        caller.hapWriter = std::make_unique<HapBamWriter>(context, desc, std::map<std::string, std::string>());
        caller.hapWriter->open(stageOutput(bamOutputPath_).c_str());
    }
    SvFilePtr caseFile;
    if (param_.debug > 2) {
        // A case file that cannot be made is left out; calling goes on.
        int err = 0;
        const std::string staged = stageOutput(outputPath_ + ".case", &err);
        if (!staged.empty()) caseFile.reset(fopenRunFile(staged.c_str()));
    }
    // The caller only borrows the file. It remains owned by caseFile, which must stay open until
    // run has returned and is closed at the end of this method.
    caller.caseFile = caseFile.get();
    caller.run();

    if (param_.stage == 2 || (param_.stage == -1 && param_.debug != 0 && !candidatePath_.empty())) {
        const std::string path = candidatePath_ + ".call";
        // Opened after run, so a run that throws in calling leaves no half-written candidate list
        // here.
        SvFilePtr f(fopenRunFile(stageOutput(path).c_str()));
        if (!f) throw RuntimeError(name + ": Failed to open candidate call file");
        for (const SVCalledCandidate& c : caller.candidates) {
            printCandidate(f.get(), contigs_, c, false);
            fputs("\t0\n", f.get());
        }
        closeWrittenFile(name, f, path);
    }
    // The last buffered data may be written only at close, so its result decides whether the BAM
    // is complete.
    if (caller.hapWriter && caller.hapWriter->close() < 0)
        throw RuntimeError(name + ": Failed to write " + bamOutputPath_);
    caller.hapWriter.reset();
    if (caseFile) closeWrittenFile(name, caseFile, outputPath_ + ".case");
}

// Turns signatures into sorted candidates. Stage 1 first restores from files what the collecting
// step would have left in memory, so that the clustering below runs the same way for both.
void LongReadSV::clusterStage() {
    // Right for a run that parsed reads itself. In stage 1 no reads were parsed, so the value is
    // replaced by the one stored in the coverage file.
    uint32_t meanLength = meanReadLength();
    if (param_.stage == 1) {
        fprintf(stderr, "Loading signatures ...\n");
        readSignatureFile(name, signaturePath_, contigs_, names_, signatures_);
        fprintf(stderr, "Loading coverage ...\n");
        SvCoverage cov;
        readCoverageFile(name, signaturePath_ + ".cov", contigs_, param_.cov_bin_size, cov);
        meanLength = cov.meanReadLength;
        parsedReads_ = cov.parsedReads;
        coverage_.swap(cov.bins);
    }
    auto peak = [] { fprintf(stderr, " , peakmem = %d\n", int(getPeakRss() >> 20)); };
    fprintf(stderr, " Cluster %d signatures", int(signatures_.size()));
    peak();
    SvCluster clusterer(contigs_, names_, param_, coverage_, meanLength, context->pool);
    candidates_.clear();
    {
        // The static counter is looked up once, and the braces end the timer here, so only the
        // clustering is measured.
        static ProfileCounter* counter = getProfileCounter("cluster");
        ProfileTimer timer(counter);
        clusterer.cluster(signatures_, candidates_);
    }
    fprintf(stderr, "After cluster, candidates count : %d ", int(candidates_.size()));
    peak();
    // Works on the list that clustering filled and may change it, so it has to come after cluster
    // and before the sort.
    clusterer.generate_sv(candidates_);
    fprintf(stderr, "After generate high-level candiates from Bnds, candidates count : %d  ", int(candidates_.size()));
    peak();
    // A stable sort keeps candidates that compare equal in the order they were made, so the order
    // does not hang on the sorting algorithm.
    std::stable_sort(candidates_.begin(), candidates_.end());
    int total = 0, pass = 0, bnd = 0, ins = 0, del = 0;
    for (const SVCandidate& c : candidates_) {
        if (!c.is_split) continue;
        ++total;
        if (c.filter != 0) continue;
        ++pass;
        // These counts only feed the log line. With max_sv_size 20000, breakends on one contig
        // with differing strands count as an insertion for span 100 and length 500, as a deletion
        // for span and length 3000, and as a breakend pair for span and length 25000.
        const int64_t span = int64_t(c.bnds[1].pos) - c.bnds[0].pos;
        if (c.bnds[0].tid != c.bnds[1].tid || c.bnds[0].strand == c.bnds[1].strand)
            ++bnd;
        else if (span < c.len)
            ++ins;
        else if (span < param_.max_sv_size)
            ++del;
        else
            ++bnd;
    }
    fprintf(stderr, "Candidates %d, nPass %d (Bnd %d, Ins %d, Del %d)\n", total, pass, bnd, ins, del);
    if (param_.stage == 1 || (param_.debug != 0 && !candidatePath_.empty())) {
        fprintf(stderr, "Save candidates ...\n");
        writeCandidateFile(name, stageOutput(candidatePath_), contigs_, candidates_);
    }
}

// Copies the settings into its own Param base, which is why the methods below use names such as
// stage and min_map_qual without a prefix.
LongReadSV::Engine::Engine(const AlgoContext& ctx, LongReadSV& algo)
    : Algo::Engine(ctx, algo), LongReadSV::Param(algo.params()), algoName_(algo.getName()),
      contigs_(algo.contigTable()) {}

// Prepares the engine for one shard. It must run before exec, which adds to coverage without
// checking its size.
void LongReadSV::Engine::init() {
    Algo::Engine::init();
    alignments.clear();
    const Locus bin = Locus(cov_bin_size);
    const Locus b = context.shard.begin, e = context.shard.end;
    binBase_ = b / bin;
    // The array covers the bins from the one holding b up to this one, inclusive. With bins of 100
    // and a shard from 250 to 1000, binBase_ is 2 and last is 10, which makes 9 counts. The test
    // for e > 0 keeps e - 1 from going below zero.
    const Locus last = e > 0 ? (e - 1 + bin - 1) / bin : 0;
    coverage.assign(last >= binBase_ ? size_t(last - binBase_ + 1) : 0, 0);
    parsedReads = 0;
    readLengthSum = 0;
}

void LongReadSV::Engine::exec(Locus begin, Locus end) {
    // Later steps read only reads that reach past end: the walker may drop
    // the others, so the reads held are those of one step, not the shard's.
    windowBegin = end;
    // In the other stages the walk over the genome collects nothing; stage 2 reads through
    // SvCaller instead.
    if (stage != 0 && stage != -1) return;
    if (!context.reads || !context.shard.contig) return;
    reads_.clear();
    {
        static ProfileCounter* counter = getProfileCounter("fetch");
        ProfileTimer timer(counter);
        context.reads->fetch(begin, end, read_flag_mask, reads_);
    }
    // This debug level stops after fetching, so that step can be timed without the rest.
    if (debug == 255) return;
    const auto it = contigs_.index.find(context.shard.contig);
    if (it == contigs_.index.end()) return;
    const int32_t tid = it->second;
    const Locus bin = Locus(cov_bin_size);
    // Clipping the window to the shard keeps k - binBase_ within the array that init sized.
    const Locus ws = std::max(context.shard.begin, begin), we = std::min(context.shard.end, end);
    {
        static ProfileCounter* counter = getProfileCounter("coverage");
        ProfileTimer timer(counter);
        // Each bin of a read is counted by the shard that holds the read's
        // first base in that bin, so a bin cut by a shard edge counts the
        // read once.
        for (const Read* read : reads_) {
            if (int(read->mapq) < min_map_qual || read->end <= ws || read->pos >= we) continue;
            // A read that began before the window starts at the first bin boundary from ws on.
            // With bins of 100, a read from 120 to 430 and windows split at 250, the first window
            // counts bins 1 and 2 and the second counts 3 and 4, so bin 2 is not counted twice.
            const Locus lo = read->pos >= ws ? read->pos / bin : (ws + bin - 1) / bin;
            const Locus hi = (std::min(read->end, we) + bin - 1) / bin;
            for (Locus k = lo; k < hi; ++k) ++coverage[k - binBase_];
        }
    }
    static ProfileCounter* counter = getProfileCounter("parseRead");
    ProfileTimer timer(counter);
    for (const Read* read : reads_) {
        // Parsing belongs to the window that holds the read's start, so a read reaching over
        // several windows yields one alignment and one count. The coverage loop above, by
        // contrast, takes such a read in each window it reaches.
        if (int(read->mapq) < min_map_qual || read->pos < begin || read->pos >= end) continue;
        int lead = 0, trail = 0;
        // Hard-clipped bases are absent from the stored sequence, so they are added back to get
        // the length as sequenced: clips of 200 and 300 around 9000 bases count as 9500.
        read->getHardClips(lead, trail);
        readLengthSum += uint64_t(lead + trail + read->len);
        ++parsedReads;
        buildAlignment(*read, tid, alignments);
    }
}

// Hands the shard's data to merge. The swaps avoid copying, and the engine is left empty until
// init prepares it for another shard.
Algo::Result* LongReadSV::Engine::done() {
    auto r = std::make_unique<Result>();
    std::swap(r->alignments, alignments);
    std::swap(r->coverage, coverage);
    r->parsedReads = parsedReads;
    r->readLengthSum = readLengthSum;
    alignments.clear();
    coverage.clear();
    reads_.clear();
    // Ownership passes out as a raw pointer, which merge puts back into a unique_ptr.
    return r.release();
}
