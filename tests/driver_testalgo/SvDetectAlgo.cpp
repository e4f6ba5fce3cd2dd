// A hidden caller for the end-to-end tests of the structural-variant
// detection run: it embeds DIze the way a somatic caller does (the
// embedding constructor, DIze's own engines, merge and done in the driver's
// order) and, in its done step, hands the two evidence files to DetectSVs
// with its options. Linked only into the test build of the driver.
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/DIze/DIze.h"
#include "algo/DIze/DIzeEngine.h"
#include "algo/DIze/DetectSVs.h"
#include "algo/algo/Algo.h"
#include "algo/algo/OptionParser.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

// As in any such table here, 1 in the second column means the option takes a value, and the null
// row ends the list. A new row needs a matching branch in the constructor, which also decides
// whether the value is read as unsigned, signed or text.
const OptionSpec kOptions[] = {
    {"tumor_sample", 1, 0, "Sample name of the tumour read groups"},
    {"normal_sample", 1, 0, "Sample name of the normal read groups (empty: tumour only)"},
    {"syn_mode", 0, 0, "Synthetic mode: imprecise DEL, INV and DUP records"},
    {"sv_type", 1, 0, "Comma-separated SV types (DEL, INV, DUP, FUS, ALL, -TYPE)"},
    {"gaptolinit", 1, 0, "Widest gap of an opposite-side pair (default 10)"},
    {"MinSVSize", 1, 0, "Smallest SV size (default 50)"},
    {"MaxSVSize", 1, 0, "Largest SV size (default by mode)"},
    {"MinMutLen", 1, 0, "Clip length of realigned breakpoints (default 20)"},
    {"MinReadSupport", 1, 0, "Support of realigned breakpoints (default 3)"},
    {"InitMinMutLen", 1, 0, "Second clip length of realigned breakpoints (default 20)"},
    {"InitMinReadSupport", 1, 0, "Second support of realigned breakpoints (default 3)"},
    {"minMatchLen", 1, 0, "Shortest seedable breakpoint sequence (default 30)"},
    {"minReadPairSupport", 1, 0, "Read-pair support (default 2)"},
    {"isize_margin", 1, 0, "Insert-size margin (default 100)"},
    {"min_mapQ", 1, 0, "Mean mapping quality a breakpoint must exceed (default by mode)"},
    {"MinGap", 1, 0, "Gap lower bound (default 0)"},
    {"MaxGap", 1, 0, "Gap upper bound (default 0)"},
    {"pairend_mode", 1, 0, "Read-pair clustering mode (default 0: none)"},
    {"min_read_support", 1, 0, "Breakpoint support threshold (default -1000: automatic)"},
    {"realign_cmd", 1, 0, "Aligner command: FASTQ in, SAM out, reference as its last argument"},
    {"pileups", 1, 0, "Comma-separated coverage-file prefixes"},
    {"sv_debug", 0, 0, "Parameter, progress and memory lines"},
    {"no_pool", 0, 0, "Run the detection stages without the task pool"},
    {nullptr, 0, 0, nullptr},
};

// Shard work is passed straight through to the embedded DIze; the class adds its own work only in
// the constructor, which fills the parameter blocks, and in done(), which runs the detection on
// what DIze has left.
class SvDetect : public Algo {
public:
    SvDetect(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        OptionParser parser;
        parser.add(kOptions);
        // Returns before dize_ is created, so the stage methods below can be used only on an
        // object built outside help mode.
        if (ctx.mode == MODE_HELP) {
            modeMask |= 1u << 31;
            fprintf(stderr, "Usage for %s:\n  driver [driver_options] --algo %s [options] OUTPUT\n", name.c_str(),
                    name.c_str());
            parser.printHelp(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        // The defaults must be in place before the loop, since options overwrite single fields.
        param_ = svDetectDefaults();
        std::string tumor, normal;
        int longindex = 0, c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) {
                // The parser is reset on this path too, because the throw skips the reset after
                // the loop.
                parser.reset();
                throwUnknownOption(name);
            }
            const char* opt = parser.row(size_t(longindex)).name;
            // The two parsers are lambdas so that optarg is read only in the branch that wants a
            // number; parsing it up front would reject text such as a sample name. The upper bound
            // keeps each value within a signed 32-bit integer.
            const auto u = [&] { return parseUIntOption(name, opt, optarg, 0, 2147483647u); };
            // The lower bound is written as a subtraction because 2147483648 does not fit an int,
            // so its negation would not be an int constant.
            const auto i = [&] { return parseDecimalIntOption(name, opt, optarg, -2147483647 - 1, 2147483647); };
            if (!strcmp(opt, "tumor_sample")) tumor = optarg;
            else if (!strcmp(opt, "normal_sample")) normal = optarg;
            else if (!strcmp(opt, "syn_mode")) param_.syn_mode = 1;
            else if (!strcmp(opt, "sv_type")) param_.sv_type = optarg;
            else if (!strcmp(opt, "gaptolinit")) param_.gaptolinit = u();
            else if (!strcmp(opt, "MinSVSize")) param_.MinSVSize = u();
            else if (!strcmp(opt, "MaxSVSize")) param_.MaxSVSize = u(), param_.MaxSVSize_given = true;
            else if (!strcmp(opt, "MinMutLen")) param_.MinMutLen = u();
            else if (!strcmp(opt, "MinReadSupport")) param_.MinReadSupport = u();
            else if (!strcmp(opt, "InitMinMutLen")) param_.InitMinMutLen = u();
            else if (!strcmp(opt, "InitMinReadSupport")) param_.InitMinReadSupport = u();
            else if (!strcmp(opt, "minMatchLen")) param_.minMatchLen = u();
            else if (!strcmp(opt, "minReadPairSupport")) param_.minReadPairSupport = u();
            else if (!strcmp(opt, "isize_margin")) param_.isize_margin = u();
            else if (!strcmp(opt, "min_mapQ")) param_.min_mapQ = i(), param_.min_mapQ_given = true;
            else if (!strcmp(opt, "MinGap")) param_.MinGap = i();
            else if (!strcmp(opt, "MaxGap")) param_.MaxGap = i();
            else if (!strcmp(opt, "pairend_mode")) param_.pairend_mode = i();
            else if (!strcmp(opt, "min_read_support")) param_.min_read_support = i();
            else if (!strcmp(opt, "realign_cmd")) command_ = optarg;
            else if (!strcmp(opt, "pileups")) {
                // Empty items are dropped, so "a,,b" gives a and b. Giving the option again adds
                // to the list.
                std::stringstream ss(optarg);
                std::string item;
                while (std::getline(ss, item, ','))
                    if (!item.empty()) pileups_.push_back(item);
            } else if (!strcmp(opt, "sv_debug")) debug_ = true;
            else if (!strcmp(opt, "no_pool")) noPool_ = true;
        }
        output_ = takeOutputArgument(name, argc, argv);
        parser.reset();
        // Index 0 is the normal sample and index 1 the tumour, the same order as in the names
        // array below.
        samples_[0] = normal;
        samples_[1] = tumor;
        // The evidence stage gets the caller's block as an embedding caller
        // fills it.
        block_.syn_mode = param_.syn_mode;
        block_.MinSVSize = int32_t(param_.MinSVSize);
        // Marked as given even when the user left the option out, so DIze gets the value held in
        // param_. The maximum is marked only when the user set it, which leaves DIze's own choice
        // in place otherwise.
        block_.given[2] = 1;
        if (param_.MaxSVSize_given) {
            block_.MaxSVSize = int32_t(param_.MaxSVSize);
            block_.given[1] = 1;
        }
        const std::string names[5] = {normal, tumor, output_, "", ""};
        // Comes after block_ is complete, since DIze is constructed from it.
        dize_ = std::make_unique<DIze>(ctx, name, block_, names);
        // The modes DIze accepts become modes of this algo, as DIze does the shard work.
        modeMask |= dize_->modeMask;
        outputs.push_back(output_);
    }

    void init() override {
        Algo::init();
        dize_->init();
    }

    // The engine is bound to the embedded DIze and not to this algo, so its results are of the
    // kind that dize_->merge() expects.
    Algo::Engine* createEngine(const AlgoContext& ctx) override { return new DIze::Engine(ctx, *dize_); }

    // The result is handed on untouched; nothing here may use or free it afterwards.
    void merge(const Shard& shard, Algo::Result* result) override { dize_->merge(shard, result); }

    void done() override {
        // Has to come first: DetectSVs below reads the evidence files that DIze writes.
        dize_->done();
        // Each named contig is searched over its full length, from 0. NO_COOR stands for the
        // unmapped reads and has no positions to search.
        std::vector<SvContigRange> contigs;
        for (const Contig& c : context->reads->getContigs())
            if (c.name && strcmp(c.name, "NO_COOR") != 0) contigs.push_back({c.name, 0, c.length});
        // DetectSVs is given this staged path in place of output_ itself.
        const std::string staged = stageOutput(output_);
        const std::string tempBase = createScratchFile(context->tempDir, output_ + ".svbase", 0);
        // Held in a local string so that the pointer passed below stays valid for the whole call.
        const std::string refPath = context->reference ? context->reference->getPath() : "";
        // A null pool makes the stages run without tasks, and a null command tells "not given"
        // apart from a command text. The same block_ that configured DIze is passed again, so both
        // steps work from one set of values.
        DetectSVs(name, noPool_ ? nullptr : context->pool, dize_->dataPath(), dize_->matePath(), staged, param_,
                  samples_, command_.empty() ? nullptr : command_.c_str(), refPath.c_str(), tempBase, pileups_,
                  contigs, debug_, context->reference, *context->reads, dize_->tumorIndex(), block_,
                  context->tempDir);
    }

private:
    // The full set of detection options. block_ below carries the few that the evidence stage
    // shares, copied over once parsing is finished.
    SVDetectParam param_;
    DIze::OncoSVAlgoParam block_;
    std::string samples_[2];
    std::string command_;
    std::vector<std::string> pileups_;
    bool debug_ = false;
    bool noPool_ = false;
    std::string output_;
    // Null until the end of the constructor, and owned here, so it lives as long as the algo whose
    // engines refer to it.
    std::unique_ptr<DIze> dize_;
};

}  // namespace

// The algo is selected as SVDetect, and the leading "_" of the second argument keeps it out of the
// algo list.
TemplateAlgoBuilder<SvDetect> svDetectBuilder("SVDetect", "_test");
