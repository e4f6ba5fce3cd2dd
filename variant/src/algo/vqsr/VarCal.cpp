/*
 * Drives variant recalibration from command line to fitted calls. The constructor checks the
 * options and seeds the random generator; init opens the files, reads how their headers declare
 * the annotations and stages the outputs. Engines, working on reader copies of their own, collect
 * and label datums window by window; merge appends a shard's sets to collected, and done joins
 * them for transformAnnotations and recalibrate. Set 0 is the --vcf input and set s is aggregate
 * file s - 1, an index that datums and declarations share. In help mode the constructor and init
 * both stop early.
 */
#include "algo/vqsr/VarCal.h"

#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "base/TextUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

TemplateAlgoBuilder<VarCal> varCalBuilder("VarCal", "");

// After the resource's name: its roles and its prior, the Phred-scaled
// chance that a site it lists is true (0 would make it certain).
const OptionSpec kResourceKeys[] = {
    {"known", 1, 0, nullptr, OPT_KEYWORD, "true|false"},
    {"training", 1, 0, nullptr, OPT_KEYWORD, "true|false"},
    {"truth", 1, 0, nullptr, OPT_KEYWORD, "true|false"},
    {"bad", 1, 0, nullptr, OPT_KEYWORD, "true|false"},
    {"consensus", 1, 0, nullptr, OPT_KEYWORD, "true|false"},
    {"prior", 1, 0, nullptr, OPT_NUMBER, "(0,100]"},
    {nullptr, 0, 0, nullptr},
};

// The constructor finds a long option's name by its row here and compares it as text, so a new row
// also needs a branch there or it ends in throwUnknownOption. max_gaussians shows no default
// because its value depends on var_type.
const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "Calls to recalibrate (VCF) (required)", OPT_INPUT_FILE},
    {"var_type", 1, 0, "Calls the model is fit to: SNP, INDEL or BOTH", OPT_KEYWORD, "SNP|INDEL|BOTH", "SNP"},
    {"resource", 1, 0, "Resource VCF of known, training or truth sites; each is followed\nby its --resource_param "
     "(at least one pair)", OPT_INPUT_FILE},
    {"resource_param", 1, 0, "The resource's name, then known=, training=, truth=, bad=,\nconsensus= (true|false) "
     "and prior= (Phred, (0,100]), joined by\ncommas", OPT_TEXT, nullptr, nullptr, OPT_FIXED, OPT_CHEAP,
     kResourceKeys},
    {"aggregate_data", 1, 0, "More calls (VCF) the model is fit to beside --vcf, which are\nnot written", OPT_INPUT_FILE},
    {"annotation", 1, 0, "INFO annotation the model is fit to; each one given adds one\n(at least one)", OPT_TEXT},
    {"tranche", 1, 0, "Truth sensitivity level in percent of a tranche; each one given\nadds one (when not given: "
     "90, 99, 99.9 and 100)", OPT_NUMBER, "[0,100]", nullptr, OPT_TUNING},
    {"all_poly", 1, 0, "Accepted and read by nothing", OPT_KEYWORD, "true|false", "false"},
    {"ignore_input_filters", 1, 0, "FILTER values, joined by commas, whose calls are read as if\nthey passed",
     OPT_TEXT},
    {"max_gaussians", 1, 0,
     "Most Gaussians of the positive model; when not given, 4 for\nINDEL and 8 otherwise\n"
     "Costly at 16: each iteration fits 16" OPT_COSTLY_TOGETHER(30),
     OPT_NUMBER, "[1,16]", nullptr, OPT_TUNING, OPT_COSTLY_HIGH},
    {"max_neg_gaussians", 1, 0,
     "Most Gaussians of the negative model (at most\n--max_gaussians)\n"
     "Costly at 16: each iteration fits 16" OPT_COSTLY_TOGETHER(30),
     OPT_NUMBER, "[1,16]", "2", OPT_TUNING, OPT_COSTLY_HIGH},
    {"srand", 1, 0, "Seed of the random draws; 0 takes one from /dev/urandom", OPT_NUMBER,
     "[,] a random seed: every value draws alike", "47382911", OPT_TUNING},
    {"consistent", 0, 0, "Score on one thread with one generator, for results that do not\nhang on the thread count"},
    {"partsize", 1, 0, "Calls per task of the model fit", OPT_NUMBER,
     "[1,2147483647] records per task of a fit: past the records one task takes them all", "131072", OPT_TUNING},
    {"shrinkage", 1, 0, "Prior strength of the Gaussians' means (the mixture's beta)", OPT_NUMBER,
     "(0,] a prior's strength: any positive value", "1", OPT_TUNING},
    {"dirichlet", 1, 0, "Dirichlet prior of the mixture's weights", OPT_NUMBER,
     "(0,] a prior's strength: any positive value", "0.001", OPT_TUNING},
    {"prior_counts", 1, 0, "Prior count of the Gaussians' covariances (Wishart degrees of\nfreedom), above the count "
     "of annotations", OPT_NUMBER, "(0,] a prior's strength: any positive value", "20", OPT_TUNING},
    {"max_mq", 1, 0, "Cap of MQ: above 0, MQ is read through a logit over [0, cap];\n0 reads it as is", OPT_NUMBER,
     "[0,] a maximum to allow: a higher one only keeps more", "0", OPT_TUNING},
    {"kmeans_iter", 1, 0,
     "K-means iterations that start the fit\n"
     "Costly at 1000: each passes over every record" OPT_COSTLY_TOGETHER(30),
     OPT_NUMBER, "[0,1000]", "100", OPT_TUNING, OPT_COSTLY_HIGH},
    {"max_iter", 1, 0,
     "Most variational Bayes EM iterations of a fit\n"
     "Costly at 1000: each passes over every record" OPT_COSTLY_TOGETHER(30),
     OPT_NUMBER, "[1,1000]", "150", OPT_TUNING, OPT_COSTLY_HIGH},
    {"min_iter", 1, 0,
     "Least variational Bayes EM iterations of a fit\n"
     "Costly at 1000: each passes over every record" OPT_COSTLY_TOGETHER(30),
     OPT_NUMBER, "[0,1000]", "2", OPT_TUNING, OPT_COSTLY_HIGH},
    {"min_training_variants", 1, 0, "Training calls below which the positive set's line warns", OPT_NUMBER,
     "[0,] a minimum to reach: a higher one only keeps fewer", "1000", OPT_TUNING},
    {"std_thresh", 1, 0, "Calls whose normalised annotation lies more than this many\nstandard deviations out are "
     "left out of the fit", OPT_NUMBER, "[0,] a maximum to allow: a higher one only keeps more", "10", OPT_TUNING},
    {"prob_tol", 1, 0, "Change of the fit's likelihood below which its iterations stop", OPT_NUMBER,
     "[0,] a convergence tolerance: a larger one only stops sooner", "0.002", OPT_TUNING},
    {"min_accept_lod", 1, 0, "LOD floor of the negative pass: a call the positive model\nscores as impossible gets "
     "about this", OPT_NUMBER,
     "[,] a log-odds value: any real number is a cut", "-2000", OPT_TUNING},
    {"bad_lod_thresh", 1, 0, "LOD below which a call joins the negative training set", OPT_NUMBER,
     "[,] a log-odds value: any real number is a cut", "-5", OPT_TUNING},
    {"tranches_file", 1, 0, "Tranches output file (required)", OPT_OUTPUT_FILE},
    {"plot_sample_size", 1, 0, "Calls per group the plot data samples", OPT_NUMBER, "[0,1000000]", "1000"},
    {"plot_simu_steps", 1, 0, "Steps per axis of the plot data's grid", OPT_NUMBER, "[1,1000]", "60"},
    {"plot_file", 1, 0, "Plot data output file", OPT_OUTPUT_FILE},
    {"target_titv", 1, 0, "Expected Ti/Tv ratio; accepted and read by nothing", OPT_NUMBER,
     "[0,] an expected Ti/Tv ratio: any positive ratio", "2.15", OPT_TUNING},
    {"iter_for_marginal", 1, 0, "Random draws per missing annotation of a call's score", OPT_NUMBER, "[1,10000]",
     "20", OPT_TUNING},
    {"iter_for_marginal_mode", 1, 0, "How missing annotations are drawn: 0 one at a time, 1 all\ntogether",
     OPT_NUMBER, "0|1", "0", OPT_TUNING},
    {"debug", 1, 0, "Diagnostics on standard error: above 0 the fit's lines, 10 or more\nalso annotation values that "
     "cannot be read", OPT_NUMBER, "[0,] a debug level: it changes only what is logged", "0"},
    {nullptr, 0, 0, nullptr},
};

// Option values with the algo's messages (std::to_string prints doubles as
// "%f" does).
// Twice the default of the positive model: each Gaussian is one more pass
// over every record in every iteration.
constexpr int kMaxGaussians = 16;

// Turns option text into numbers and words the errors. The failing cases in the switches have no
// break: they rely on the throw helpers not returning. A method accepts the whole range its name
// allows, so tighter limits are up to the caller.
class ValueParser {
public:
    explicit ValueParser(const std::string& algo) : algo_(algo) {}

    int atLeastOne(const char* opt, const char* v) const {
        int out = 0;
        switch (readWholeInt<int>(v, 1, INT_MAX, &out, kDecimalOnly)) {
            case NumberText::NotANumber: throwInvalidValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange: throwValueRequirement(algo_, opt, v, "not an integer >= " + std::to_string(1));
            case NumberText::Ok: break;
        }
        return out;
    }
    // Each gaussian costs an EM pass over every variant: thousands would
    // run for days on a genome's calls.
    int gaussianCount(const char* opt, const char* v) const {
        // Two checks, two messages: 0 fails as not an integer >= 1, while 17 fails as outside 1 to
        // 16.
        const int n = atLeastOne(opt, v);
        if (n > kMaxGaussians) throwOutOfRange(algo_, opt, v, "1", std::to_string(kMaxGaussians));
        return n;
    }
    // Negative values pass, so an option read this way can reach the model below zero.
    int anyInt(const char* opt, const char* v) const {
        int out = 0;
        switch (readWholeInt<int>(v, INT_MIN, INT_MAX, &out, kDecimalOnly)) {
            case NumberText::NotANumber: throwInvalidValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange: throwOutOfRange(algo_, opt, v);
            case NumberText::Ok: break;
        }
        return out;
    }
    double atLeastZero(const char* opt, const char* v) const {
        double out = 0;
        switch (readFiniteDouble(v, &out, 0.0, DBL_MAX)) {
            case NumberText::NotANumber: throwInvalidValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange: throwValueRequirement(algo_, opt, v, "not a double >= " + std::to_string(0.0));
            case NumberText::Ok: break;
        }
        return out;
    }
    double tranche(const char* opt, const char* v) const {
        double out = 0;
        // Both ends belong to the range: 0 and 100 are valid tranche levels.
        switch (readFiniteDouble(v, &out, 0.0, 100.0)) {
            case NumberText::NotANumber: throwInvalidValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange:
                throwValueRequirement(algo_, opt, v,
                                      "out of range [" + std::to_string(0.0) + ", " + std::to_string(100.0) + "]");
            case NumberText::Ok: break;
        }
        return out;
    }
    double anyDouble(const char* opt, const char* v) const {
        double out = 0;
        switch (readFiniteDouble(v, &out)) {
            case NumberText::NotANumber: throwInvalidValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange: throwOutOfRange(algo_, opt, v);
            case NumberText::Ok: break;
        }
        return out;
    }
    // Accepts the full signed 64-bit range. 0 is valid text too, but the constructor takes it as a
    // request for a random seed.
    int64_t seed(const char* opt, const char* v) const {
        int64_t out = 0;
        switch (readWholeInt64(v, INT64_MIN, INT64_MAX, &out, kDecimalOnly)) {
            case NumberText::NotANumber: throwInvalidValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange: throwOutOfRange(algo_, opt, v);
            case NumberText::Ok: break;
        }
        return out;
    }

private:
    // A reference, not a copy: the string given to the constructor must outlive the parser. VarCal
    // passes its own name member.
    const std::string& algo_;
};

// Gives the staged path that stands in for target while the run writes. An empty path means
// failure, with the cause in err, and becomes an InvalidArgument that names the target the user
// gave.
std::string stagedOrThrow(const std::string& target) {
    int err = 0;
    const std::string staged = stageOutput(target, &err);
    if (staged.empty()) throw InvalidArgument("cannot open file " + target + ", " + strerror(err));
    return staged;
}

size_t datumBytes(const std::vector<std::vector<VariantDatum>>& sets) {
    size_t bytes = 0;
    for (const auto& set : sets)
        for (const VariantDatum& d : set)
            bytes += sizeof(VariantDatum) + d.values.capacity() * sizeof(double) + d.missing.capacity() / 8;
    return bytes;
}

}  // namespace

int64_t readUrandomSeed() {
    int32_t value = 0;
    unsigned char bytes[4] = {0, 0, 0, 0};
    // The kernel's random source /dev/urandom reads from, asked without
    // opening a file.
    size_t got = 0;
    // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop
    // retries on EINTR and continues from the bytes already received.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            perror("getrandom");
            break;
        }
        got += size_t(n);
    }
    // The four bytes are read as a signed 32-bit number and then widened, so the seed may be
    // negative.
    memcpy(&value, bytes, sizeof value);
    return int64_t(value);
}

VarCal::VarCal(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionParser parser;
    parser.add(kOptions);
    // Help needs no valid arguments, so it returns before any check. The generator, the contigs
    // and the paths stay unset in this mode, which is why init returns early too.
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --vcf input.vcf[.gz] "
                      "--var_type SNP \\\n         --resource resource.vcf[.gz] "
                      "--resource_param resource,known=false,training=true,truth=true,prior=15 \\\n"
                      "         --annotation QD --annotation MQ --plot_file plot_data_output \\\n"
                      "         --tranches_file tranches_file [algo_options] recal.vcf\n\n");
        return;
    }
    // Rebuilds the command line from the driver's part and this algorithm's own arguments, before
    // option parsing has a chance to reorder argv.
    std::string text = ctx.commandLine + " --algo";
    for (int i = 0; i < argc; ++i) {
        text += ' ';
        appendCommandWord(text, argv[i]);
    }
    // Escaped, so a quote inside an argument cannot end the header value.
    commandLine = VCFHeader::quoteValue(text);

    // Options are handled in the order given, and the checks that depend on several of them wait
    // until the loop has ended.
    const ValueParser value(name);
    std::string pending;
    bool havePending = false;
    // The parser is reset on both ways out, normal and by exception, and the exception then
    // continues unchanged.
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // The vcf option arrives as its short letter 'v' in either spelling; other long
            // options arrive as 0 and are named by their row. Any other code is an unknown option.
            const char* opt = c == 'v' ? "vcf" : c == 0 ? parser.row(size_t(longindex)).name : nullptr;
            if (!opt) throwUnknownOption(name);
            const char* v = optarg;
            const std::string o = opt;
            if (o == "vcf") {
                vcfPath = v;
                if (!checkVcfContigs(ctx.reference, v, true))
                    throw InvalidArgument(name + ": Contigs in vcf " + vcfPath + " are not compatible with reference");
            } else if (o == "var_type") {
                if (!strcasecmp(v, "SNP"))
                    varType = 1;
                else if (!strcasecmp(v, "INDEL"))
                    varType = 2;
                else if (!strcasecmp(v, "BOTH"))
                    varType = 3;
                else
                    throwInvalidValue(name, opt, v);
                // Keeps the user's own spelling next to the numeric type, since the comparison
                // above ignores case.
                varTypeText = v;
            } else if (o == "resource") {
                // A resource waits in pending until its parameters arrive. "--resource a.vcf
                // --resource_param x,training=true" stores the pair (a.vcf, "x,training=true").
                // Two resources in a row, parameters without a resource, and a resource left over
                // after the loop fail with the same message. The parameter text itself is parsed
                // only in init.
                if (havePending) throw InvalidArgument(formatError(ERR_FMT("%s: --resource_param need follow --resource\n"), name.c_str()));
                if (!checkVcfContigs(ctx.reference, v, false))
                    throw InvalidArgument(name + ": Contigs in vcf " + std::string(v) +
                                          " are not compatible with reference");
                pending = v;
                havePending = true;
            } else if (o == "resource_param") {
                if (!havePending) throw InvalidArgument(formatError(ERR_FMT("%s: --resource_param need follow --resource\n"), name.c_str()));
                resources.emplace_back(pending, v);
                havePending = false;
            } else if (o == "aggregate_data") {
                aggregatePaths.push_back(v);
            } else if (o == "annotation") {
                // The same annotation twice would give the model two identical dimensions, and the
                // covariance of such data is singular. The comparison is exact, so names differing
                // in case count as different.
                for (const std::string& a : annotations)
                    if (a == v) throw InvalidArgument(name + ": --annotation " + a + " duplicated");
                annotations.push_back(v);
            } else if (o == "tranche") {
                tranches.push_back(value.tranche(opt, v));
            } else if (o == "all_poly") {
                allPoly = parseBoolOption(name, opt, v);
            } else if (o == "ignore_input_filters") {
                std::vector<std::string> items;
                splitString(v, ",", items);
                // "." is how VCF writes a missing FILTER, not the name of a filter, so it is
                // dropped from the list.
                for (const std::string& item : items)
                    if (item != ".") ignoredFilters.insert(item);
            } else if (o == "max_gaussians") {
                params.max_gaussians = value.gaussianCount(opt, v);
            } else if (o == "max_neg_gaussians") {
                params.max_neg_gaussians = value.gaussianCount(opt, v);
            } else if (o == "srand") {
                seed = value.seed(opt, v);
            } else if (o == "consistent") {
                params.consistent = 1;
            } else if (o == "partsize") {
                params.partsize = value.atLeastOne(opt, v);
            } else if (o == "shrinkage") {
                params.shrinkage = value.anyDouble(opt, v);
            } else if (o == "dirichlet") {
                params.dirichlet = value.anyDouble(opt, v);
            } else if (o == "prior_counts") {
                params.prior_counts = value.anyDouble(opt, v);
            } else if (o == "max_mq") {
                params.max_mq = value.atLeastZero(opt, v);
            } else if (o == "kmeans_iter") {
                params.kmeans_iter = value.anyInt(opt, v);
            } else if (o == "max_iter") {
                // The final refit needs at least one E-step.
                params.max_iter = value.atLeastOne(opt, v);
            } else if (o == "min_iter") {
                params.min_iter = value.anyInt(opt, v);
            } else if (o == "min_training_variants") {
                params.min_training_variants = value.anyInt(opt, v);
            } else if (o == "std_thresh") {
                params.std_thresh = value.atLeastZero(opt, v);
            } else if (o == "prob_tol") {
                params.prob_tol = value.atLeastZero(opt, v);
            } else if (o == "min_accept_lod") {
                params.min_accept_lod = value.anyDouble(opt, v);
            } else if (o == "bad_lod_thresh") {
                params.bad_lod_thresh = value.anyDouble(opt, v);
            } else if (o == "tranches_file") {
                tranchesPath = v;
            } else if (o == "plot_sample_size") {
                plotSampleSize = value.anyInt(opt, v);
            } else if (o == "plot_simu_steps") {
                // The plot grid divides each axis into this many steps.
                plotSimuSteps = value.atLeastOne(opt, v);
            } else if (o == "plot_file") {
                plotPath = v;
            } else if (o == "target_titv") {
                targetTitv = value.atLeastZero(opt, v);
            } else if (o == "iter_for_marginal") {
                params.iter_for_marginal = value.anyInt(opt, v);
            } else if (o == "iter_for_marginal_mode") {
                params.iter_for_marginal_mode = value.anyInt(opt, v);
            } else if (o == "debug") {
                params.debug = value.anyInt(opt, v);
            } else {
                throwUnknownOption(name);
            }
        }
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    if (havePending) throw InvalidArgument(formatError(ERR_FMT("%s: --resource_param need follow --resource\n"), name.c_str()));
    // Still -1 when the option was not given, as gaussianCount never returns a negative. Resolved
    // after the loop because --var_type may come later on the command line: INDEL gets 4, SNP and
    // BOTH get 8.
    if (params.max_gaussians < 0) {
        params.max_gaussians = varType == 2 ? 4 : 8;
        fprintf(stderr, "maxGaussians = %d\n", params.max_gaussians);
    }
    outputPath = takeOutputArgument(name, argc, argv);
    if (!ctx.reference) throw InvalidArgument(formatError(ERR_FMT("%s: Missing reference"), name.c_str()));
    if (vcfPath.empty()) throw InvalidArgument(name + ": missing input vcf file");
    if (resources.empty()) throw InvalidArgument(name + ": missing options --resource and --resource_param");
    if (tranchesPath.empty()) throw InvalidArgument(name + ": missing option --tranches_file");
    if (annotations.empty()) throw InvalidArgument(name + ": missing option --annotation");
    // The Wishart degrees of freedom must be large enough for the number of dimensions. The test
    // is strict: 20 annotations with the default prior_counts of 20 are refused, 19 are accepted.
    if (!(params.prior_counts > double(annotations.size())))
        throw InvalidArgument(formatError(ERR_FMT("%s: prior_counts %d must be bigger than number of annotations "
                                                  "%d. Please increase prior_counts.\n"),
                                          name.c_str(), int(params.prior_counts), int(annotations.size())));
    // Fills the contig list and the name index; init uses the index to compare resource contigs
    // and lends it to the extraction settings.
    ctx.reference->getContigs(contigs, contigIndex);

    ownInputs.push_back(vcfPath);
    for (const auto& r : resources) ownInputs.push_back(r.first);
    for (const std::string& a : aggregatePaths) ownInputs.push_back(a);
    outputs.push_back(outputPath);
    outputs.push_back(tranchesPath);
    if (!plotPath.empty()) outputs.push_back(plotPath);

    // The drawn value replaces the 0, so seed afterwards holds the number that was really used.
    if (seed == 0) seed = readUrandomSeed();
    rng_ = std::make_unique<JavaUtil::Random>();
    rng_->setSeed(seed);
    // These discarded draws are part of the reproducible sequence: another count would shift every
    // later draw and change the results for a given seed.
    for (int i = 0; i < 801; ++i) rng_->next(1);
}

VarCal::~VarCal() = default;

void VarCal::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    // Opened in command-line order, which fixes the set index of each aggregate file.
    for (const std::string& p : aggregatePaths) aggregates.push_back(std::make_unique<VCFCache>(p.c_str()));
    // Training resources named in another contig spelling label nothing:
    // training would then fail on the first annotation, naming it instead.
    std::string foreign;
    bool anyTrainingShared = false, anyTraining = false;
    for (const auto& r : resources) {
        // Parsing happens here, so an invalid resource_param value is reported by init and not by
        // the constructor.
        sources.push_back(TrainingSource::parse(r.first, r.second));
        const TrainingSource& src = *sources.back();
        if (!src.training) continue;
        anyTraining = true;
        bool shared = false;
        // A contig may lack a name. One name in common with the reference is enough for the
        // resource to count as shared.
        for (const Contig& c : src.reader->contigs()) shared = shared || (c.name && contigIndex.count(c.name));
        anyTrainingShared = anyTrainingShared || shared;
        // Remembers the first mismatching training resource for the message.
        if (!shared && foreign.empty()) foreign = src.name + " (" + r.first + ")";
    }
    // Fails only if no training resource shares a contig. With a reference using "chr1", one
    // resource using "chr1" and another using "1", the run goes on; with only the second it stops
    // here. Having no training resource at all is not reported at this point.
    if (anyTraining && !anyTrainingShared)
        throw InvalidArgument(formatError(ERR_FMT("%s: the training resource %s has no record on a contig of the "
                                                  "reference: its contig names match none of the reference's\n"),
                                          name.c_str(), foreign.c_str()));
    input = std::make_unique<VCFCache>(vcfPath.c_str());
    // extract_ borrows pointers to members of this object, and the engines read through them, so
    // annotations, contigIndex and ignoredFilters must stay unchanged until collecting has
    // finished.
    extract_.varType = varType;
    extract_.annotations = &annotations;
    extract_.contigs = &contigIndex;
    extract_.ignoredFilters = &ignoredFilters;
    extract_.debug = params.debug;
    // One list per file, index 0 for the input, because files may declare the same annotation
    // differently.
    annotationDecls_.clear();
    for (size_t s = 0; s <= aggregates.size(); ++s) {
        VCFHeader header;
        (s == 0 ? *input : *aggregates[s - 1]).readHeader(header);
        std::vector<AnnotationDecl>& decls = annotationDecls_.emplace_back();
        for (const std::string& a : annotations) {
            const char *number = nullptr, *type = nullptr, *description = nullptr;
            // The entry is added before the lookup, so an annotation that the header does not
            // declare still takes its place with default values. Entry i therefore describes
            // annotations[i] in every file's list.
            AnnotationDecl& d = decls.emplace_back();
            if (!header.getInfoDef(a.c_str(), number, type, description)) continue;
            if (number) d.number = number;
            // Only the exact type "Integer" counts; a missing or different type leaves the
            // annotation as not integer.
            d.integer = type && !strcmp(type, "Integer");
        }
    }
    // merge drops sets beyond this size, so it has to match the number of sets an engine collects:
    // the input plus the aggregates.
    collected.assign(1 + aggregates.size(), std::vector<VariantDatum>());
    // Every output exists (empty) before the long part of the run: an
    // unwritable place fails now.
    int err = 0;
    stagedOutput_ = stageOutput(outputPath, &err);
    if (stagedOutput_.empty())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open output file %s: %s\n"), name.c_str(),
                                       outputPath.c_str(), strerror(err)));
    stagedTranches_ = stagedOrThrow(tranchesPath);
    if (!plotPath.empty()) stagedPlot_ = stagedOrThrow(plotPath);
}

Algo::Engine* VarCal::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void VarCal::merge(const Shard&, Algo::Result* result) {
    // Takes ownership first, so the result is freed on every path, including the early return when
    // it is of another type.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<VarCal::Result*>(result);
    if (!r) return;
    // Sets are appended in the order of the calls and never sorted, so the genome order that done
    // relies on comes from merging the shards in order.
    for (size_t s = 0; s < r->datums.size() && s < collected.size(); ++s) {
        std::vector<VariantDatum>& to = collected[s];
        std::vector<VariantDatum>& from = r->datums[s];
        // The first non-empty contribution is taken over whole by a swap; later ones are moved
        // element by element, which spares copying their annotation vectors.
        if (to.empty())
            to.swap(from);
        else
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    }
}

void VarCal::done() {
    // The input's datums first, then each aggregate file's, each in genome order.
    size_t total = 0;
    // Counted before anything is moved. With sets of 100, 20 and 5 datums, datums takes over the
    // 100 and then reserves 125, so the appends below do not reallocate.
    for (const auto& set : collected) total += set.size();
    datums.clear();
    // Leaves collected[0] empty, so the loop below adds nothing for it and the input's datums are
    // not doubled.
    if (!collected.empty()) datums.swap(collected[0]);
    datums.reserve(total);
    for (auto& set : collected) {
        datums.insert(datums.end(), std::make_move_iterator(set.begin()), std::make_move_iterator(set.end()));
        // Swapping with a temporary releases the set's memory at once, where clear would keep its
        // capacity while the next sets are added.
        std::vector<VariantDatum>().swap(set);
    }
    collected.clear();
    fprintf(stderr, "data size = %lu\n", (unsigned long)datums.size());
    transformAnnotations();
    recalibrate();
    rng_.reset();
    ignoredFilters.clear();
    aggregates.clear();
    // Clones made by the engines require their source to outlive them, so the engines must no
    // longer use their readers when this runs.
    sources.clear();
    input.reset();
}

// -------------------------------------------------------------- engine

VarCal::Engine::Engine(const AlgoContext& ctx, VarCal& algo) : Algo::Engine(ctx, algo), vc_(algo) {
    // Readers are copied so that an engine moves through the files independently of the others.
    // The vectors keep the algorithm's order, which the set index depends on.
    for (const auto& a : algo.aggregates) aggregates_.push_back(std::make_unique<VCFCache>(*a));
    for (const auto& s : algo.sources) sources_.push_back(s->clone());
    input_ = std::make_unique<VCFCache>(*algo.input);
    // One set per input file, matching the size of collected in VarCal.
    datums_.resize(1 + aggregates_.size());
}

void VarCal::Engine::init() {
    Algo::Engine::init();
    // No reads are needed.
    windowBegin = windowEnd = context.shard.end;
    // exec passes only positions to the readers, so each of them has to be put on the shard's
    // contig beforehand.
    const char* contig = context.shard.contig;
    for (auto& a : aggregates_) a->setContig(contig);
    for (auto& s : sources_) s->reader->setContig(contig);
    input_->setContig(contig);
}

void VarCal::Engine::exec(Locus begin, Locus end) {
    // The counter is looked up once for the process; the timer charges the whole window, labelling
    // included, to it.
    static ProfileCounter* counter = getProfileCounter("fetch_db");
    ProfileTimer timer(counter);
    for (size_t s = 0; s < datums_.size(); ++s) {
        VCFCache& reader = s == 0 ? *input_ : *aggregates_[s - 1];
        std::vector<VariantDatum>& set = datums_[s];
        // Marks where this window's datums begin: with 40 held from earlier windows and 3
        // collected now, labelDatums works on indexes 40 to 42.
        const size_t first = set.size();
        // events_ is shared scratch. labelDatums clears it and refills it with resource records,
        // so collectDatums has to finish with the calls first.
        events_.clear();
        reader.prefetch(begin, end);
        reader.fetchSites(begin, end, events_);
        try {
            // The s != 0 argument marks the datums of an aggregate file, whose calls join the fit
            // but are not written.
            collectDatums(begin, end, events_, set, s != 0, vc_.extract_, &vc_.annotationDecls_[s]);
        } catch (const RuntimeError& e) {
            throw RuntimeError(formatError(ERR_FMT("%s: In the vcf file %s, %s\n"), vc_.name.c_str(),
                                           reader.getPath().c_str(), e.what()));
        }
        // Only this window's datums: a resource record labels the window it starts in.
        labelDatums(set, first, begin, end, sources_, events_);
    }
}

Algo::Result* VarCal::Engine::done() {
    auto r = std::make_unique<VarCal::Result>();
    for (auto& set : datums_)
        for (VariantDatum& d : set) d.prior = phredPriorToLog10Odds(d.prior);
    r->datums.resize(datums_.size());
    // The swap hands the sets over without copying and leaves the engine's own sets empty.
    for (size_t s = 0; s < datums_.size(); ++s) r->datums[s].swap(datums_[s]);
    // Measured after the swap, when the result holds the data; the 1024 is a flat allowance on
    // top.
    r->bytes = 1024 + datumBytes(r->datums);
    // Ownership passes out as a raw pointer, and merge takes it back into a unique_ptr.
    return r.release();
}
