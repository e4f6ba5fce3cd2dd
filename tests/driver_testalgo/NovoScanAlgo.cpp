// A hidden caller for the end-to-end tests of the TrevasinNovo engine's
// activity scan and region loop: it builds the detector the way Pardune does
// (from a parameter record and a file record) with a few of its options and
// runs it as the algo itself. Linked only into the test build of the driver.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionParser.h"
#include "algo/onco/novo/VAzedu.h"
#include "base/Exception.h"

namespace {

// The constructor turns the options into a parameter record and a file record and builds a
// TrevasinNovo detector from them. From then on the algo is a thin shell: init, engine creation,
// merge and done are passed to that detector, so the engines and their results are the detector's
// own. The forwarding calls use the detector without a check, so they need a constructor that ran
// to its end outside help mode.
const OptionSpec kOptions[] = {
    {"tumor_sample", 1, 0, "Tumour sample name"},
    {"normal_sample", 1, 0, "Normal sample name (empty: tumour only)"},
    {"given", 1, 0, "Given-alleles VCF", OPT_INPUT_FILE},
    {"min_base_qual", 1, 0, "Minimum base quality (default 5)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default 20)"},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumour allele fraction of an active locus"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumour LOD of an active locus (default 4)"},
    {"max_fisher_pv_active", 1, 0, "Fisher threshold of the normal's alt-count rule (default 0)"},
    {nullptr, 0, 0, nullptr},
};

class NovoScan : public Algo {
public:
    NovoScan(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        OptionParser parser;
        parser.add(kOptions);
        // Help mode prints the usage and returns before the detector is built, so detector_ stays
        // null.
        if (ctx.mode == MODE_HELP) {
            modeMask |= 1u << 31;
            fprintf(stderr, "Usage for %s:\n  driver [driver_options] --algo %s [options] OUTPUT\n", name.c_str(),
                    name.c_str());
            parser.printHelp(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        // Fields that no option sets keep the defaults of these records.
        TrevasinNovo::Param param;
        TrevasinNovoBase::FileParam files;
        int longindex = 0, c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) throwUnknownOption(name);
            const char* opt = parser.row(size_t(longindex)).name;
            // Both helpers read optarg when called, not here, so a text option such as a sample
            // name is not parsed as a number. Integers are limited to 0 to 255.
            const auto i = [&] { return parseIntOption(name, opt, optarg, 0, 255); };
            const auto d = [&] { return parseDoubleOption(name, opt, optarg, -1e9, 1e9); };
            // One option may set two fields: --min_map_qual 30 puts 30 into both
            // param.fg.minMapQual and param.min_map_qual_active.
            if (!strcmp(opt, "tumor_sample")) files.tumorSample = optarg;
            else if (!strcmp(opt, "normal_sample")) files.normalSample = optarg;
            else if (!strcmp(opt, "given")) files.given = optarg;
            else if (!strcmp(opt, "min_base_qual")) param.min_base_qual = i();
            else if (!strcmp(opt, "min_map_qual")) param.fg.minMapQual = param.min_map_qual_active = i();
            else if (!strcmp(opt, "min_tumor_allele_frac")) param.min_tumor_allele_frac = float(d());
            else if (!strcmp(opt, "min_init_tumor_lod")) param.min_init_tumor_lod = float(d());
            else if (!strcmp(opt, "max_fisher_pv_active")) param.max_fisher_pv_active = d();
        }
        // After the loop optind is the index of the first argument that is not an option, taken as
        // the output; later ones are not looked at.
        if (optind >= argc) throw InvalidArgument(name + ": missing output file");
        files.output = argv[optind];
        outputs.push_back(files.output);
        // Comes last because the detector is built from the finished records.
        detector_.reset(new TrevasinNovo(ctx, name, param, files));
    }

    void init() override { detector_->init(); }
    Algo::Engine* createEngine(const AlgoContext& ctx) override { return detector_->createEngine(ctx); }
    void merge(const Shard& shard, Algo::Result* result) override { detector_->merge(shard, result); }
    void done() override { detector_->done(); }

private:
    std::unique_ptr<TrevasinNovo> detector_;
};

TemplateAlgoBuilder<NovoScan> novoScanBuilder("NovoScan", "_test");

}  // namespace
