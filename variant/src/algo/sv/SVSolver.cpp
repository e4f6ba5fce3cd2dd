/*
 * Takes the options, checks the input VCF and runs the pairing in a fixed order. The constructor
 * records paths and limits; init() compares contigs and then stages the output; the engines hand
 * back empty results, so the work waits for done(). There loadBreakends() fills the breakend map,
 * solve() hangs adjacencies on its entries, saveVcf() looks alleles up in it, and report() prints
 * counters that loading and saving have filled, so these steps cannot change places. In help mode
 * both the constructor and init() leave early, with no path set.
 */
#include "algo/sv/SVSolver.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/algo/OptionParser.h"
#include "algo/sv/SeedIndex.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

TemplateAlgoBuilder<SVSolver> builder("SVSolver", "");

// Only vcf has help text: the tuning options stay out of the listing.
const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "Single-breakend calls to pair (VCF) (required)", OPT_INPUT_FILE},
    {"min_support", 1, 0, "Least read support of a breakend that takes part", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "2", OPT_TUNING},
    {"min_match", 1, 0, "Least bases of a breakend's haplotype and of two haplotypes'\nexact overlap", OPT_NUMBER,
     "[1,2147483647] bases a match needs, at most the seed length: past it the seed length holds", "20", OPT_TUNING},
    {"max_insertion", 1, 0, "Most inserted bases between the two sides of a junction", OPT_NUMBER,
     "[0,2147483647] a maximum to allow: a higher one only keeps more", "30", OPT_TUNING},
    {"max_overlap", 1, 0, "Most bases both sides of a junction share", OPT_NUMBER,
     "[0,2147483647] a maximum to allow: a higher one only keeps more", "50", OPT_TUNING},
    {"dump_matches", 0, 0, "Print every candidate adjacency to standard error"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

SVSolver::SVSolver(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionParser parser;
    parser.add(kOptions);
    // Nothing is parsed for help, so vcfPath_ and outputPath_ stay empty and init() must not go on
    // to open them.
    if (context->mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s "
                      "-v input.vcf.gz [algo_options] output.vcf[.gz]\n\n");
        return;
    }
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // The vcf option comes back as its letter, a long-only option as 0 with longindex
            // giving its row. Any other value leaves option null, which must be refused before
            // strcmp reads it.
            const char* option = c == 'v' ? "vcf" : c == 0 ? parser.row(size_t(longindex)).name : nullptr;
            if (!option) throwUnknownOption(name);
            if (!strcmp(option, "vcf")) {
                vcfPath_ = optarg;
            } else if (!strcmp(option, "min_support")) {
                // A count of reads: below 0 it would mean what 0 means.
                param_.min_support = parseDecimalIntOption(name, option, optarg, 0, INT_MAX);
            } else if (!strcmp(option, "min_match")) {
                // A seed must fit in every haplotype of the map: at least one base.
                param_.min_match = parseDecimalIntOption(name, option, optarg, 1, INT_MAX);
            } else if (!strcmp(option, "max_insertion")) {
                param_.max_insertion = parseDecimalIntOption(name, option, optarg, 0, INT_MAX);
            } else if (!strcmp(option, "max_overlap")) {
                param_.max_overlap = parseDecimalIntOption(name, option, optarg, 0, INT_MAX);
            } else {
                // Only dump_matches is left for this branch: a row added to kOptions needs a test
                // of its own above, or it would switch the dump on.
                param_.dump_matches = true;
            }
        }
        // The first argument left is the output; any further ones are ignored.
        if (optind >= argc) throwMissingOutput(name);
        outputPath_ = argv[optind];
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    checkRequiredInputs(name, *context, true, false);
    if (!vcfPath_.empty()) ownInputs.push_back(vcfPath_);
    outputs.push_back(outputPath_);
}

SVSolver::~SVSolver() {}

void SVSolver::checkContigs() const {
    // The mate positions written are the reference's: breakends on other
    // contigs, or on contigs of other lengths, would be joined in a frame the
    // output does not hold.
    std::vector<Contig> refContigs;
    std::map<std::string, int> refIndex;
    context->reference->getContigs(refContigs, refIndex);
    VCFCache cache(vcfPath_.c_str());
    bool ok = cache.checkContigs(refContigs, refIndex, true, true);
    // A header without contig lines: the records' contigs, from the index.
    for (const Contig& c : cache.contigs())
        if (ok && !refIndex.count(c.name)) {
            // ok turns false here, so only the first contig missing from the reference is named.
            fprintf(stderr, "%s: contig %s of %s is not in the reference\n", name.c_str(), c.name, vcfPath_.c_str());
            ok = false;
        }
    if (!ok) throw InvalidArgument(name + ": Contigs in vcf " + vcfPath_ + " are not compatible with reference");
}

void SVSolver::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    checkContigs();
    // saveVcf() writes to this path, while its error message names outputPath_, the one given on
    // the command line.
    stagedPath_ = stageOutput(outputPath_);
}

Algo::Engine* SVSolver::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// The result was allocated by Engine::done() and belongs to this call; it holds nothing to merge,
// but without the delete it would leak.
void SVSolver::merge(const Shard&, Algo::Result* result) { delete result; }

void SVSolver::done() {
    {
        static ProfileCounter* counter = getProfileCounter("svsolver_load");
        ProfileTimer timer(counter);
        loadBreakends();
    }
    solve();
    saveVcf();
    report();
}

void SVSolver::report() const {
    fprintf(stderr, "%s: %zu breakends read, %zu with a BNDHAP haplotype, %zu paired\n", name.c_str(),
            breakendsRead_, breakendsWithHap_, breakendsPaired_);
    // Haplotypes are counted before the length, support and repeat filters. A run in which those
    // refuse everything therefore prints just the line above, with 0 paired.
    if (breakendsWithHap_ == 0)
        fprintf(stderr, "%s: no breakend of %s carries a BNDHAP haplotype: the output is a copy of the input\n",
                name.c_str(), vcfPath_.c_str());
}
