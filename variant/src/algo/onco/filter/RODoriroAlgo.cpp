/*
 * Learns from a caller's VCF how likely each somatic call is an error, then writes the calls back
 * with FILTER and AS_FilterStatus set. The constructor reads the options, header and caller
 * statistics and builds the filters. init() runs learning passes over the regions, then one more
 * pass that sets the threshold, and only then opens the output. An engine takes its mode from
 * whether the owner's writer exists: before that it teaches its own copies, which mergeInto()
 * brings together; afterwards it reads the shared filters and writes part files, which merge()
 * appends. done() closes the VCF and writes the statistics.
 */
#include "algo/onco/filter/RODoriroAlgo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "algo/algo/OptionValueText.h"
#include "algo/algo/OptionParser.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/TextUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VCFCommandLine.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"

namespace {

TemplateAlgoBuilder<RODoriroAlgo> builder("ROdoriro", "ROdoriro");

// Each row needs its own branch in the constructor's option loop: a name without one is taken for
// a filter parameter, and owner.at() throws for it. The all-null row ends the table.
const OptionSpec kOptions[] = {
    {"enable_filter", 1, 0, "Filters to add to the default set, joined by commas (the list\nbelow)", OPT_TEXT},
    {"disable_filter", 1, 0, "Filters to take out of the set, joined by commas", OPT_TEXT},
    {"vcf", 1, 'v', "Input vcf file", OPT_INPUT_FILE},
    {"input_stats", 1, 0, "Statistics file of the caller; the input VCF's name with .stats\nwhen not given",
     OPT_INPUT_FILE},
    {"tumor_sample", 1, 0, "Tumor sample name", OPT_TEXT},
    {"normal_sample", 1, 0, "Normal sample name. \nIf not set, normal artifact filter is disabled for tumor-only mode",
     OPT_TEXT},
    {"threshold_strategy", 1, 0, "Method to determine filtering threshold: f_score, precision,\nconstant",
     OPT_KEYWORD, "f_score|precision|constant", "f_score", OPT_TUNING},
    {"f_score_beta", 1, 0, "Relative weight of recall to precision. \nFor 'f_score' strategy only", OPT_NUMBER,
     "[0,] a relative weight of recall to precision: any positive weight", "1", OPT_TUNING},
    {"max_fp_rate", 1, 0, "Maximum expected false positive rate. \nFor 'precision' strategy only", OPT_NUMBER,
     "[0,1]", "0.05", OPT_TUNING},
    {"threshold", 1, 0, "Artifact probability above which a call is filtered, for the\n'constant' strategy only",
     OPT_NUMBER, "[0,1]", "0.1", OPT_TUNING},
    {"output_stats", 1, 0, "Statistics file written; the output's name with .stats when not\ngiven",
     OPT_OUTPUT_FILE},
    {"debug_prob", 1, 0, "Dump the probabilities of each call: any value but 0", OPT_NUMBER,
     "[,] a switch, 0 off: it changes only what is logged", "0"},
    {nullptr, 0, 0, nullptr},
};

// The order here has no effect, since the constructor copies the keys into a sorted set. Each key
// must have a registered builder, because the constructor uses the registry entry it finds without
// a check.
const char* const kDefaultFilters[] = {
    "base_qual", "fragment",  "map_qual",      "low_allele_frac", "position", "multiallelic",     "clustered_events",
    "contamination", "weak_evidence", "haplotype", "duplicate", "strict_strand", "slippage", "n_ratio",
    "normal_artifact", "germline", "orientation", "panel_of_normals", "strand_bias"};

// A whole, finite number: "1x" is a typo, not 1, and NaN passes every check.
double toDouble(const std::string& algo, const char* what, const std::string& text) {
    double v = 0;
    switch (readFiniteDouble(text.c_str(), &v)) {
        case NumberText::NotANumber:
            throw InvalidArgument(
                formatError(ERR_FMT("%s: invalid %s value %s\n"), algo.c_str(), what, text.c_str()));
        case NumberText::OutOfRange:
            throw InvalidArgument(
                formatError(ERR_FMT("%s: %s value %s is out of range\n"), algo.c_str(), what, text.c_str()));
        case NumberText::Ok: break;
    }
    return v;
}

double rangedOption(const std::string& algo, const char* option, const char* value) {
    double v = 0;
    switch (readFiniteDouble(value, &v, 0.0, 1.0)) {
        case NumberText::NotANumber:
            throw InvalidArgument(formatError(ERR_FMT("%s: Invalid %s value %s.\n"), algo.c_str(), option, value));
        case NumberText::OutOfRange: {
            char range[96];
            snprintf(range, sizeof range, "out of range [%f, %f]", 0.0, 1.0);
            throw InvalidArgument(formatError(ERR_FMT("%s: %s value %s is %s.\n"), algo.c_str(), option, value, range));
        }
        case NumberText::Ok: break;
    }
    return v;
}

}  // namespace

// In help mode this returns before anything is opened, so the filters, the clustering and the
// learner stay unset; init() tests the same mode for that reason.
RODoriroAlgo::RODoriroAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // Put together before the options are parsed, because getopt may reorder argv and the header
    // line should show the words as given.
    std::string commandLine = context->commandLine + " --algo";
    appendCommandWords(commandLine, argc, argv);
    std::set<std::string> enabled(std::begin(kDefaultFilters), std::end(kDefaultFilters));
    // Comes out in key order because the registry is a map. The position of a key in this list is
    // the index that owner and params share.
    std::vector<std::string> allKeys;
    for (const auto& kv : roDoriroRegistry()) allKeys.push_back(kv.first);
    OptionParser parser;
    parser.add(kOptions);
    if (ctx.mode == MODE_HELP) {
        printHelp(parser, allKeys);
        return;
    }
    // Parameter name to the index of its filter in allKeys. The parameters of disabled filters are
    // added too, so giving one is accepted and has no effect. Names must differ between filters:
    // with a shared name the later key would take the value.
    std::map<std::string, size_t> owner;
    for (size_t i = 0; i < allKeys.size(); ++i)
        for (const RODoriroParameter* p = roDoriroRegistry()[allKeys[i]]->parameters; p->name; ++p) {
            parser.addOption(*p);
            owner[p->name] = i;
        }
    std::vector<std::map<std::string, std::string>> params(allKeys.size());
    try {
        int longindex = 0, c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c == '?') throwUnknownOption(name);
            // getopt sets longindex for long options only, so the short form has to be named by
            // hand.
            const std::string opt = c == 'v' ? "vcf" : parser.row(size_t(longindex)).name;
            const char* arg = optarg ? optarg : "";
            if (opt == "enable_filter" || opt == "disable_filter") {
                for (const std::string& key : splitByChar(arg, ',')) {
                    if (!roDoriroRegistry().count(key))
                        throw InvalidArgument(formatError(ERR_FMT("%s: unknown filter %s in --%s %s\n"), name.c_str(),
                                                          key.c_str(), opt.c_str(), arg));
                    // The lists apply in command-line order: enabling a key and then disabling it
                    // leaves it out, and the reverse leaves it in. Enabling a default filter again
                    // changes nothing, as the set holds a key once.
                    if (opt == "enable_filter") enabled.insert(key);
                    else enabled.erase(key);
                }
            } else if (opt == "vcf") {
                vcf = arg;
            } else if (opt == "input_stats") {
                input_stats = arg;
            } else if (opt == "tumor_sample") {
                tumor_sample = arg;
            } else if (opt == "normal_sample") {
                normal_sample = arg;
            } else if (opt == "output_stats") {
                output_stats = arg;
            } else if (opt == "threshold_strategy") {
                std::string s = arg;
                // tolower() is undefined for negative values other than EOF, which a plain char
                // can hold, hence the cast.
                for (char& ch : s) ch = char(tolower((unsigned char)ch));
                if (s == "f_score") threshold_strategy = F_SCORE;
                else if (s == "precision") threshold_strategy = PRECISION;
                else if (s == "constant") threshold_strategy = CONSTANT;
                else throw InvalidArgument(name + ": unknown threshold strategy (f_score, precision, or constant).");
            } else if (opt == "f_score_beta") {
                f_score_beta = toDouble(name, "f_score_beta", arg);
                if (f_score_beta < 0) throw InvalidArgument(name + ": fscore_beta has to be non-negative.");
            } else if (opt == "max_fp_rate") {
                max_fp_rate = rangedOption(name, "max_fp_rate", arg);
            } else if (opt == "threshold") {
                threshold = rangedOption(name, "threshold", arg);
            } else if (opt == "debug_prob") {
                debug_prob = parseDecimalIntOption(name, "debug_prob", arg, INT_MIN, INT_MAX) != 0;
            } else {
                // emplace keeps the first value when a filter parameter is repeated, while the
                // plain assignments above keep the last one.
                params[owner.at(opt)].emplace(opt, arg);
            }
        }
    } catch (...) {
        parser.reset();
        throw;
    }
    parser.reset();

    if (optind >= argc) throwMissingOutput(name);
    output = argv[optind];
    // A second positional word is the input VCF, accepted only when -v gave none: "out.vcf in.vcf"
    // works, while "-v in.vcf out.vcf other.vcf" is refused as an extra argument.
    if (optind + 1 < argc) {
        if (!vcf.empty() || optind + 2 < argc) throwExtraArgument(name);
        vcf = argv[optind + 1];
    }
    if (!ctx.reference) throw InvalidArgument(formatError(ERR_FMT("%s: Missing reference"), name.c_str()));
    if (tumor_sample.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
    checkTumorIsNotNormal(name, tumor_sample, normal_sample);
    if (vcf.empty()) throw InvalidArgument(name + ": Missing input VCF");

    GenomeIndex::Param param;
    param.preset = "vcf";
    inputCache = std::make_unique<VCFCache>(vcf.c_str(), param);
    inputCache->readHeader(header);
    ctx.reference->getContigs(contigs, contigIndex);
    if (!inputCache->checkHeaderContigs(header, contigs, contigIndex, true))
        throw InvalidArgument("contigs in input vcf " + vcf + " are not compatible with the reference");
    auto hasSample = [this](const std::string& s) {
        for (const std::string& h : header.samples)
            if (h == s) return true;
        return false;
    };
    if (!hasSample(tumor_sample))
        throw InvalidArgument("Tumor sample " + tumor_sample + " does not exist in the input vcf " + vcf);
    if (!normal_sample.empty() && !hasSample(normal_sample))
        throw InvalidArgument("Normal sample " + normal_sample + " does not exist in the input vcf " + vcf);

    addCommandLineDef(header, name, commandLine);

    if (input_stats.empty()) input_stats = vcf + ".stats";
    readCallerStats();
    auto it = callerStats.find("callable");
    if (it == callerStats.end())
        throw InvalidArgument(name + ": Callable statistic is not found in the caller statistics file " + input_stats);
    // A count of bases: never negative.
    double count = 0;
    if (readFiniteDouble(it->second.c_str(), &count, 0.0) != NumberText::Ok)
        throw InvalidArgument(name + ": invalid callable count \"" + it->second + "\" in the caller statistics file " +
                              input_stats + " (a count is >= 0)");
    callable = count;
    clustering = std::make_unique<SomaticClustering>(callable);
    thresholdLearner = std::make_unique<ThresholdLearner>();
    thresholdLearner->strategy = threshold_strategy;
    thresholdLearner->f_score_beta = f_score_beta;
    thresholdLearner->max_fp_rate = max_fp_rate;
    thresholdLearner->threshold = threshold;
    // Starts at the constant value. learnThreshold() leaves it alone for the constant strategy and
    // when no probabilities were gathered, so this is then the threshold used.
    thresholdLearner->learned = threshold;

    // This struct ends with the constructor, but the clustering and contigs it points to are
    // members. A filter may keep those pointers, not the address of the struct.
    const RODoriroContext filterContext{tumor_sample, normal_sample, clustering.get(), &contigs};
    // Filters are created in key order. Their index in this vector is the one that the engines'
    // filters, ownFilters and probs use as well.
    for (const std::string& key : enabled) {
        auto b = roDoriroRegistry().find(key);
        const size_t i = size_t(std::find(allKeys.begin(), allKeys.end(), key) - allKeys.begin());
        try {
            filters.push_back(b->second->create(params[i], filterContext, key));
        } catch (const std::logic_error& e) {
            // std::invalid_argument and std::out_of_range derive from std::logic_error, so a
            // number conversion that throws either is reported with the filter's key.
            throw InvalidArgument(name + ": invalid parameter value of filter " + key + " (" + e.what() + ")");
        }
    }
    if (output_stats.empty()) output_stats = sideFileOf(name, output, ".stats", "output_stats");
    ownInputs = {vcf, input_stats};
    outputs = {output, output_stats};
}

RODoriroAlgo::~RODoriroAlgo() {}  // the writer goes before the filters it never touches

void RODoriroAlgo::printHelp(const OptionParser& parser, const std::vector<std::string>& keys) {
    printAlgoHelp(parser,
                  "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s -v input.vcf[.gz] --tumor_sample TUMOR [algo_options] output.vcf[.gz]\n\n");
    fprintf(stderr, "\nAvailable filters:\n");
    for (const std::string& key : keys) {
        const RODoriroBuilder* b = roDoriroRegistry()[key];
        fprintf(stderr, "  %-22s%s\n", key.c_str(), b->displayName);
        // A fresh parser per filter prints that filter's parameters alone, right under its key.
        OptionParser rows;
        rows.add(b->parameters);
        rows.printHelp(stderr, nullptr);
    }
}

// Fills callerStats from a tab-separated table: the first line is a heading and is skipped, lines
// without a tab are passed over, and a repeated key throws. The constructor then takes "callable"
// from the map.
void RODoriroAlgo::readCallerStats() {
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(input_stats);
    if (!in) throw InvalidArgument(name + ": cannot open file " + input_stats + ", " + strerror(errno));
    bool heading = true;
    RowKeys seen("statistics row");
    for (std::string_view line; in->next(&line);) {
        const std::string lineNo = std::to_string(in->lineNumber());
        // The value would keep the '\r' and read as no number.
        if (endsInCarriageReturn(line.data(), line.size()))
            throw InvalidArgument(name + ": " + crlfLineEndsMessage("caller statistics", input_stats) + " (line " +
                                  lineNo + ")");
        // Tested after the carriage return check, so a file with CRLF line ends is refused at its
        // heading already.
        if (heading) {
            heading = false;
            continue;
        }
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string key(line.substr(0, tab));
        // Two values for one key: neither can be trusted over the other.
        const std::string repeat =
            seen.repeat(name + ": caller statistics file " + input_stats, in->lineNumber(), "key " + key);
        if (!repeat.empty()) throw InvalidArgument(repeat);
        // The value is all that follows the first tab, further tabs included: "callable<tab>1000"
        // gives the key callable and the value 1000.
        callerStats.emplace(key, std::string(line.substr(tab + 1)));
    }
}

namespace {

// Must match the word alleleFilterWords() gives an allele that a filter does not fail;
// setFilterStatus() tells passing alleles by it.
const char* const kSite = "SITE";

// Without the unsigned cast, bytes of 128 and up would be negative where char is signed and would
// count as below 32.
bool isSymbolic(const Allele& a) { return a.length == 1 && (unsigned char)a.bases[0] < 32; }

// The threshold the filters and the record status see.
double clampedThreshold(double t) { return std::min(std::max(t, 1e-10), 0.9999999999); }

bool threaded(const AlgoContext& ctx) { return ctx.pool && ctx.pool->workerCount() > 1; }

// One learning task's range of one contig.
struct Chunk {
    // Index into the algo's contigs.
    size_t contig;
    // Half open: end is the first position that no longer belongs to the chunk.
    Locus begin, end;
};

// Largest number of bases in one learning task. A contig of 2,500,000 bases gives three chunks,
// the last of 500,000.
constexpr Locus kChunk = 1000000;
// Bases per exec() call, which bounds the records and reference bases held at a time; a full chunk
// takes 1000 calls.
constexpr Locus kWindow = 1000;

}  // namespace

// ------------------------------------------------------------------ learning passes

void RODoriroAlgo::init() {
    // Learning has to end before openOutput(): the engines take a null writer as the sign that
    // they are to learn.
    Algo::init();
    if (context->mode == MODE_HELP) return;
    learningPasses();
    openOutput();
}

// Runs the passes over the chunks, with one engine per worker. An engine gathers from many chunks
// in its own copies, so the tasks need no locks on the filters; the copies are merged on this
// thread once all tasks of the pass have ended.
void RODoriroAlgo::learningPasses() {
    // Regions: the interval list's, clipped to the contigs, else every contig.
    std::vector<Chunk> chunks;
    IntervalMap intervalMap;
    if (context->intervals) context->intervals->getIntervalMap(intervalMap);
    for (size_t c = 0; c < contigs.size(); ++c) {
        std::vector<std::pair<Locus, Locus>> regions;
        // With an interval list, a contig that has no intervals gives no chunks and so teaches
        // nothing.
        if (context->intervals) {
            auto it = intervalMap.find(contigs[c].name);
            if (it == intervalMap.end()) continue;
            for (const Interval& iv : it->second)
                regions.emplace_back(iv.start, std::min<Locus>(iv.end, contigs[c].length));
        } else {
            regions.emplace_back(0, contigs[c].length);
        }
        // The step is capped at what is left of the region, so b stops exactly at its end: for 0
        // to 2,500,000 it is 0, 1,000,000 and 2,000,000, then steps by 500,000.
        for (const auto& r : regions)
            for (Locus b = r.first; b < r.second; b += std::min<Locus>(kChunk, r.second - b))
                chunks.push_back({c, b, std::min<Locus>(b + kChunk, r.second)});
    }

    thread_coop* pool = context->pool;
    const size_t workers = pool ? std::max<size_t>(1, pool->workerCount()) : 1;
    // Each worker reads the reference through its own handle. The handles live outside the pass
    // loop because the contexts point to them in each pass.
    std::vector<std::unique_ptr<FAHandle>> references;
    // Sized once and never grown, so the references to its elements that the engines and tasks use
    // stay valid.
    std::vector<AlgoContext> contexts(workers, *context);
    for (size_t w = 0; w < workers; ++w) {
        references.push_back(std::make_unique<FAHandle>(*context->reference));
        contexts[w].reference = references.back().get();
    }

    // Makes learnRounds + 1 passes. With learnRounds at 2, passes 0 and 1 teach the filters and
    // the clustering, and pass 2 gathers the probabilities that the finished models give.
    for (int pass = 0; pass <= learnRounds; ++pass) {
        // Only the last pass's probabilities learn the threshold.
        collectProbabilities = pass == learnRounds;
        // Built anew in each pass, because an engine copies the filters and the clustering when it
        // is constructed: this is how a pass sees what the one before it learned.
        std::vector<std::unique_ptr<Engine>> engines;
        for (size_t w = 0; w < workers; ++w) engines.push_back(std::make_unique<Engine>(contexts[w], *this));
        std::vector<std::future<void>> tasks;
        tasks.reserve(chunks.size());
        for (const Chunk& chunk : chunks) {
            // engines and contexts are captured by reference, so this scope must not be left
            // before coop_wait_all() returns. The chunk is copied because the loop variable
            // changes.
            tasks.push_back(coop_async(pool, [this, &engines, &contexts, chunk] {
                // A negative worker id falls into slot 0, the one slot that exists without a pool.
                const size_t w = size_t(std::max(0, thread_coop::worker_id()));
                AlgoContext& ctx = contexts[w];
                // Replaces the range left by the worker's last task. It has to be set before
                // engine.init(), which reads the contig from the context.
                ctx.shard = Shard();
                ctx.shard.contig = contigs[chunk.contig].name;
                ctx.shard.begin = chunk.begin;
                ctx.shard.end = chunk.end;
                ctx.contig = &contigs[chunk.contig];
                Engine& engine = *engines[w];
                engine.init();
                for (Locus b = chunk.begin; b < chunk.end; b += kWindow)
                    engine.exec(b, std::min<Locus>(b + kWindow, chunk.end));
                // A learning engine returns null here, which delete accepts; what it learned stays
                // in the engine for mergeInto().
                delete engine.done();
            }));
        }
        coop_wait_all(pool, tasks);
        // Merged explicitly: a failing merge must not run in a destructor.
        for (auto& engine : engines) {
            engine->mergeInto(*this);
            engine.reset();
        }
        if (pass < learnRounds) {
            // finishLearning() needs the counts of every worker, so it may only run after the
            // merge loop above.
            for (auto& f : filters) f->finishLearning();
            clustering->learn(contigs, pool);
        } else {
            thresholdLearner->learnThreshold(contigs);
            // Neither is read again: free them before the filtering pass.
            thresholdLearner->probabilities.clear();
            clustering->clear_data();
        }
    }
}

void RODoriroAlgo::openOutput() {
    header.addDef("FILTER", "PASS", "Description", "\"Site contains at least one allele that passes filters\"",
                  nullptr);
    header.addDef("FILTER", "FAIL", "Description",
                  "\"Fail the site if all alleles fail but for different reasons.\"", nullptr);
    header.addInfo("AS_FilterStatus", "1", "String",
                   "\"Filter status for each allele, as assessed by ApplyRecalibration. Note that the VCF filter "
                   "field will reflect the most lenient/sensitive status across all alleles.\"");
    // The filters' own lines must be in the header before writeHeader() below.
    for (const auto& f : filters) f->addHeaderLines(header);
    // From here on a new engine is a filtering engine, as its constructor tests this pointer.
    writer = std::make_unique<VCFWriter>(name);
    writer->param.preset = "vcf";
    // The VCF is written under the staged name, which reportStats() also uses for the file size.
    stagedOutput = stageOutput(output);
    writer->open(stagedOutput);
    const auto groups = header.getContigs();
    if (!groups.empty() && !groups.begin()->second.empty()) writer->index()->setContigs(groups.begin()->second);
    if (threaded(*context)) writer->setAsync(context->pool);
    writer->writeHeader(header);
}

// Turns the combined probabilities into the threshold above which a call is filtered. A call
// counts as true by 1 - p and as false by p, so the rates are expected values and need no truth
// set.
void ThresholdLearner::learnThreshold(const std::vector<Contig>& contigs) {
    std::vector<double> p;
    for (const Contig& c : contigs) {
        auto it = probabilities.find(c.name);
        if (it == probabilities.end()) continue;
        for (const auto& entry : it->second) p.push_back(entry.second);
    }
    if (p.empty()) return;
    // Sorting makes each possible cut a prefix of p. It also fixes the order of the sums below, so
    // they do not depend on which worker saw which chunk.
    std::sort(p.begin(), p.end());
    const size_t n = p.size();
    if (strategy == RODoriroAlgo::F_SCORE) {
        const double b2 = f_score_beta * f_score_beta;
        double total = 0;
        for (double v : p) total += 1 - v;
        double tp = 0, fp = 0, bestF = 0;
        long best = -1;
        // Tries keeping the calls 0 to i. With beta 1 and p = 0.1, 0.2, 0.9 the total is 1.8 and
        // the scores are about 0.64, 0.89 and 0.75. The second is best, so learned becomes 0.2; a
        // call at exactly 0.2 still passes, as only larger values are filtered.
        for (size_t i = 0; i < n; ++i) {
            tp += 1 - p[i];
            fp += p[i];
            const double fn = total - tp;
            const double f = (1 + b2) * tp / (b2 * fn + (1 + b2) * tp + fp);
            // On equal scores the later cut wins, which is the one that keeps more calls.
            if (f >= bestF) {
                bestF = f;
                best = long(i);
            }
        }
        // When the best cut keeps all calls the threshold becomes 1, not the largest probability
        // seen.
        if (best < 0) learned = 0;
        else if (size_t(best) == n - 1) learned = 1.0;
        else learned = p[size_t(best)];
    } else if (strategy == RODoriroAlgo::PRECISION) {
        double sum = 0;
        learned = 1.0;
        // The running mean is the expected false positive rate of the calls kept so far. With a
        // limit of 0.05 and p = 0.01, 0.03, 0.2 the means are 0.01, 0.02 and 0.08, so learned is
        // 0.03. Sorted input means the mean never falls, so the first excess settles it. If the
        // first call is already over, the result is 0; if none is, it stays 1.
        for (size_t i = 0; i < n; ++i) {
            sum += p[i];
            if (sum / double(i + 1) > max_fp_rate) {
                learned = i == 0 ? 0 : p[i - 1];
                break;
            }
        }
    }
}

// The inner maps are multimaps, so several alleles at one position all stay; a plain map would
// keep one and distort the threshold.
void ThresholdLearner::mergeProbabilities(const ThresholdLearner& other) {
    for (const auto& contig : other.probabilities)
        probabilities[contig.first].insert(contig.second.begin(), contig.second.end());
}

// ------------------------------------------------------------------ engine

Algo::Engine* RODoriroAlgo::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Sets up one of two modes. A learning engine owns copies of the filters, the learner and the
// clustering; a filtering engine only points to the owner's filters and learner, which its threads
// share and must not change.
RODoriroAlgo::Engine::Engine(const AlgoContext& ctx, RODoriroAlgo& a)
    : Algo::Engine(ctx, a), owner(a), learning(!a.writer), learner(a.thresholdLearner.get()) {
    reader = std::make_unique<VCFCache>(*a.inputCache);
    if (learning) {
        for (const auto& f : a.filters) {
            ownFilters.push_back(f->clone());
            // A filter whose clone() gives null still takes a slot, so that index i means the same
            // filter here and in the owner's list. evaluate() treats the null as no opinion.
            filters.push_back(ownFilters.back().get());
        }
        // The owner's learner holds no probabilities yet when engines copy it. If it did, each
        // worker would hand them back at the merge and they would count several times.
        ownLearner = std::make_unique<ThresholdLearner>(*a.thresholdLearner);
        learner = ownLearner.get();
        clustering = std::make_unique<SomaticClustering>(*a.clustering);
    } else {
        for (const auto& f : a.filters) filters.push_back(f.get());
        writer = a.writer->clone();
        if (threaded(ctx)) writer->setAsync(ctx.pool);
    }
    probs.resize(filters.size());
    if (a.debug_prob) {
        // Each engine prints this heading, so it shows up more than once in a dump. A filter left
        // out of learning has an empty column name.
        std::string text = "Contig,Position";
        for (const RODoriro* f : filters) text += "," + (f ? f->id() : std::string());
        text += ",NonSomatic,Artifact\n";
        fputs(text.c_str(), stdout);
    }
}

RODoriroAlgo::Engine::~Engine() {}

void RODoriroAlgo::Engine::init() {
    Algo::Engine::init();
    reader->setContig(context.shard.contig);
    // A learning engine writes no records, so it needs no part file.
    if (learning) return;
    tempPath = shardPartFile(owner.output);
    writer->open(tempPath);
    writer->startContig(context.shard.contig);
}

// Handles the records that start in [begin, end). Learning calls evaluate() and learnStep() for
// each; filtering calls filterStep(), which also writes records without ALT alleles.
void RODoriroAlgo::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
    static ProfileCounter* learnTimer = getProfileCounter("\"learn_filter\"");
    static ProfileCounter* predictTimer = getProfileCounter("\"predict_filter\"");
    events.clear();
    reader->prefetch(begin, end);
    reader->fetchRecords(begin, end, events);  // records: every call is written back, filtered or not
    if (events.empty()) return;
    {
        ProfileTimer timer(fetchRef);
        // The filters get up to 5 bases before the window and 100 after it. For 1000 to 2000 that
        // is 995 to 2100, or 1105 bases; near the start of a contig it begins at 0.
        refStart = begin < 5 ? 0 : begin - 5;
        ref.resize(size_t(end + 100 - refStart));
        const int n = context.reference->fetch(context.shard.contig, refStart, end + 100,
                                               reinterpret_cast<char*>(ref.data()));
        if (n <= 0) return;
        // Fewer bases come back near the end of a contig. Cutting the buffer to n keeps the
        // filters from reading the zero bytes behind them.
        ref.resize(size_t(n));
    }
    for (const VCFCache::Event* ev : events) {
        // A record that starts before the window belongs to the window it starts in; taking it
        // here too would learn from it or write it twice.
        if (ev->pos < begin) continue;
        // A value refused by the readers is named with its file.
        try {
            // The filters judge the site's alleles alone: the any-other
            // allele and "*" are read as if never listed.
            const VariantGetter getter(ev, &owner.header, &record, &alts);
            if (learning) {
                SampledProfileTimer timer(learnTimer);
                // A record without ALT alleles has nothing to learn from.
                if (record.alts.empty()) continue;
                evaluate(getter);
                learnStep(getter);
            } else {
                SampledProfileTimer timer(predictTimer);
                filterStep(*ev, getter);
            }
        } catch (const InvalidArgument& e) {
            // The record reader names the file itself where the header knows it.
            const std::string what = e.what(), named = " of " + owner.vcf;
            const bool hasFile = what.size() >= named.size() &&
                                 what.compare(what.size() - named.size(), named.size(), named) == 0;
            throw InvalidArgument(owner.name + ": " + what + (hasFile ? "" : " in " + owner.vcf));
        }
    }
}

// Fills probs, categoryMax and combined for the record that the getter has just read; learnStep()
// and filterStep() work from these. They are reused between records, so each has to be reset here,
// also for filters without an opinion.
void RODoriroAlgo::Engine::evaluate(const VariantGetter& getter) {
    const size_t n = record.alts.size();
    for (size_t i = 0; i < filters.size(); ++i) {
        if (!filters[i]) {
            probs[i].clear();
            continue;
        }
        probs[i] = filters[i]->predict(getter, ref, refStart);
        // An empty result means no opinion and is allowed. Any other size would make the loops
        // below read past the end or pair values with the wrong alleles.
        if (!probs[i].empty() && probs[i].size() != n)
            throw RuntimeError(owner.name + ": filter " + filters[i]->id() + " gave " +
                               std::to_string(probs[i].size()) + " values for " + std::to_string(n) +
                               " ALT alleles at " + record.chrom + ":" + std::to_string(int64_t(record.pos) + 1));
    }
    combined.assign(n, 0.0);
    for (auto& m : categoryMax) m.assign(n, 0.0);
    for (size_t i = 0; i < filters.size(); ++i) {
        if (probs[i].empty()) continue;
        // The category is used as an index, so errorCategory() must be below 3.
        std::vector<double>& m = categoryMax[filters[i]->errorCategory()];
        // Within a category only the largest probability counts, so two filters that react to the
        // same fault do not add up.
        for (size_t j = 0; j < n; ++j) m[j] = std::max(m[j], probs[i][j]);
    }
    // The categories are combined as independent errors: 0.5, 0.2 and 0 give 1 - 0.5 * 0.8 * 1 =
    // 0.6.
    for (size_t j = 0; j < n; ++j)
        combined[j] = 1 - (1 - categoryMax[0][j]) * (1 - categoryMax[1][j]) * (1 - categoryMax[2][j]);
}

void RODoriroAlgo::Engine::learnStep(const VariantGetter& getter) {
    const size_t n = record.alts.size();
    if (owner.debug_prob) {
        std::string row;
        char num[64];
        for (size_t j = 0; j < n; ++j) {
            // Written zero-based, as the record holds it, unlike the position in evaluate()'s
            // error message, which adds 1.
            snprintf(num, sizeof num, "%u", uint32_t(record.pos));
            row += record.chrom + "," + num;
            for (size_t i = 0; i < filters.size(); ++i) {
                snprintf(num, sizeof num, ",%.10f", probs[i].empty() ? 0.0 : probs[i][j]);
                row += num;
            }
            // Index 1 is the non-somatic category and 0 the artifact one, in the order of the
            // heading's last two columns. The weak evidence maximum is not printed.
            snprintf(num, sizeof num, ",%.10f,%.10f\n", categoryMax[1][j], categoryMax[0][j]);
            row += num;
        }
        fputs(row.c_str(), stdout);
    }
    if (owner.collectProbabilities) {
        std::multimap<Locus, double>& mine = ownLearner->probabilities[record.chrom];
        for (size_t j = 0; j < n; ++j) mine.emplace(Locus(record.pos), combined[j]);
        // The last pass teaches only the threshold: no filter finishes
        // learning after it and the model's data are dropped unread, while
        // the earlier passes met every error these steps could raise.
        return;
    }
    // Keyed by this engine's copies, not by the owner's filters; filters without an opinion have
    // no entry.
    filterProbabilities.clear();
    for (size_t i = 0; i < filters.size(); ++i)
        if (!probs[i].empty()) filterProbabilities.emplace(filters[i], probs[i]);
    for (auto& f : ownFilters)
        if (f) f->learn(getter, combined, categoryMax, filterProbabilities);
    clustering->accumulate(getter, owner.tumor_sample, categoryMax[0], categoryMax[1]);
}

// Writes one record back. The text is edited from the event itself rather than rebuilt from the
// reduced record, which lacks some of the listed alleles.
void RODoriroAlgo::Engine::filterStep(const VCFCache::Event& event, const VariantGetter& getter) {
    const double t = clampedThreshold(learner->learned);
    edit.parse(event);
    // A status left from an earlier run must go first, because addIfAbsent() below would keep it.
    edit.info.erase("AS_FilterStatus");
    if (record.alts.empty()) {
        // Nothing to judge: the record passes as it is.
        edit.filters.assign(1, "PASS");
    } else {
        evaluate(getter);
        annotations.clear();
        // Also called for a filter with no opinion, so annotateRecord() has to cope with empty
        // probabilities.
        for (size_t i = 0; i < filters.size(); ++i) filters[i]->annotateRecord(getter, annotations, probs[i], t);
        for (const auto& kv : annotations.info) {
            std::string value;
            for (size_t k = 0; k < kv.second.size(); ++k) value += (k ? "," : "") + kv.second[k];
            // Erased first so that the new annotation replaces one the input already carried.
            edit.info.erase(kv.first.c_str());
            edit.info.addIfAbsent(kv.first, value);
        }
        setFilterStatus(filters, probs, record.alts, t, status, filterWords, &alts);
        edit.info.addIfAbsent("AS_FilterStatus", status);
        edit.filters = filterWords;
        stats.update(t, filters, probs, combined);
    }
    line.clear();
    edit.appendLine(line);
    IOHandle* out = writer->output();
    // A short write counts as a failure too, since it would leave a broken line in the part file.
    if (out->write(line.data(), line.size()) != ssize_t(line.size()) || out->error())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s, %s\n"), owner.name.c_str(),
                                       tempPath.c_str(), out->strerror()));
    writer->cache().add(event.pos, event.end);
}

// Builds the per-allele status text and the FILTER words from the filters' answers at threshold t.
// The two come from separate calls, alleleFilters() and siteFilters(), so an allele can fail in
// the status while the site passes.
void RODoriroAlgo::setFilterStatus(const std::vector<const RODoriro*>& filters,
                                   const std::vector<std::vector<double>>& probs, const std::vector<Allele>& alts,
                                   double t, std::string& status, std::vector<std::string>& filter,
                                   const VcfAlts* listed) {
    const size_t n = alts.size();
    // Sets drop repeated words and put the rest in byte order, so the text does not depend on the
    // order of the filters.
    std::vector<std::set<std::string>> words(n);
    std::map<std::string, double> site;
    for (size_t i = 0; i < filters.size(); ++i) {
        if (probs[i].empty()) continue;
        const std::vector<std::string> w = filters[i]->alleleFilters(probs[i], t);
        for (size_t j = 0; j < w.size() && j < n; ++j) words[j].insert(w[j]);
        for (const auto& kv : filters[i]->siteFilters(probs[i], t)) site.emplace(kv.first, kv.second);
    }
    status.clear();
    bool anySite = false;
    // The status of allele j goes to its listed entry; others get ".".
    const size_t entries = listed ? listed->listed() : n;
    // e walks the listed entries and j the judged alleles, which moves on only at a real allele.
    // For a list of A, * and T with A and T judged, the middle entry gets "." and T takes the
    // words of j = 1.
    for (size_t e = 0, j = 0; e < entries; ++e) {
        if (e) status += "|";
        if (j == n || (listed && !listed->isAllele(e))) {
            status += ".";
            continue;
        }
        // "SITE" only says that some filter did not fail the allele, so it gives way as soon as
        // another word is present.
        if (words[j].size() > 1) words[j].erase(kSite);
        std::string s;
        // An allele no filter judged is one that failed nothing.
        if (isSymbolic(alts[j]) || words[j].empty()) {
            s = kSite;
        } else {
            for (const std::string& w : words[j]) s += (s.empty() ? "" : ",") + w;
        }
        anySite = anySite || s == kSite;
        status += s;
        ++j;
    }
    // No filter fails the site as a whole, yet no allele came through: each fell to some filter,
    // so the site is marked FAIL.
    if (site.empty() && !anySite) site.emplace("FAIL", 1.0);
    double top = 0;
    for (const auto& kv : site) top = std::max(top, kv.second);
    // With values 1.0 and 0.05 the cutoff is 0.1 and only the first filter is named. When the
    // largest value is 0.1 or less it is the cutoff itself, nothing exceeds it, and the site
    // becomes PASS.
    const double cutoff = std::min(top, 0.1);
    filter.clear();
    for (const auto& kv : site)
        if (kv.second > cutoff) filter.push_back(kv.first);
    if (filter.empty()) filter.push_back("PASS");
}

Algo::Result* RODoriroAlgo::Engine::done() {
    if (learning) return nullptr;
    std::unique_ptr<Result> r(new Result);
    r->tempPath = tempPath;
    // The counts move into the result and the engine starts again from zero, so a later shard does
    // not count them a second time.
    std::swap(r->stats, stats);
    stats = FilterStats();
    writer->endContig(r.get());
    writer->close();
    return r.release();
}

// Brings a learning engine's copies back to the owner. It must be called from one thread at a
// time, after the engine's tasks have ended, as it changes the shared filters without a lock.
void RODoriroAlgo::Engine::mergeInto(RODoriroAlgo& a) {
    for (size_t i = 0; i < ownFilters.size(); ++i)
        if (ownFilters[i]) {
            a.filters[i]->merge(*ownFilters[i]);
            ownFilters[i].reset();
            // This pointed into the copy just freed; as null it is skipped by evaluate().
            filters[i] = nullptr;
        }
    a.clustering->merge(*clustering);
    a.thresholdLearner->mergeProbabilities(*ownLearner);
}

// ------------------------------------------------------------------ output

void RODoriroAlgo::merge(const Shard&, Algo::Result* result) {
    // Takes ownership at once, so the result is freed on the early return and on a throw as well.
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r || !writer) return;
    writer->mergeTempFile(r, r->tempPath);
    // Removed only after its records have been appended to the output.
    removeScratchFile(r->tempPath);
    stats.merge(r->stats);
}

void RODoriroAlgo::done() {
    if (!writer) return;
    writer->close();
    // The file is written under the staged name, while the messages below give the name the user
    // knows.
    const std::string path = stageOutput(output_stats);
    FILE* f = fopenRunFile(path.c_str());
    if (!f) throw InvalidArgument(name + ": cannot open file " + output_stats + ", " + strerror(errno));
    clustering->write_parameters(f);
    // This is the learned value itself; the records were judged with it clamped to between 1e-10
    // and 0.9999999999.
    fprintf(f, "#<METADATA>threshold=%.3f\n", thresholdLearner->learned);
    stats.write(f);
    // A write that failed shows as a stream error or at close.
    const bool failed = ferror(f) != 0;
    // Cleared so that the message cannot show an old error; if fclose() sets none, EIO is reported
    // for the failed write.
    errno = 0;
    const int rc = fclose(f);
    if (failed || rc != 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), output_stats.c_str(),
                                       strerror(errno ? errno : EIO)));
}

void RODoriroAlgo::reportStats(StatsTable& table) {
    table["input file size"].push_back(std::to_string(long(getFileSize(vcf.c_str()))));
    const std::string& path = stagedOutput.empty() ? output : stagedOutput;
    table["output file size"].push_back(std::to_string(long(getFileSize(path.c_str()))));
}

// ------------------------------------------------------------------ statistics

void FilterStats::update(double t, const std::vector<const RODoriro*>& filters,
                         const std::vector<std::vector<double>>& probs, const std::vector<double>& combined) {
    // Expected counts, as in learnThreshold(). At a threshold of 0.5, a call with p = 0.2 passes
    // and adds 0.2 to fp and 0.8 to tp, while one with p = 0.9 is filtered and adds 0.1 to fn.
    for (double p : combined) {
        if (p > t) {
            fn += 1 - p;
        } else {
            ++passed;
            fp += p;
            tp += 1 - p;
        }
    }
    for (size_t i = 0; i < filters.size(); ++i) {
        if (probs[i].empty()) continue;
        std::array<double, 2>* row = nullptr;
        for (size_t j = 0; j < probs[i].size() && j < combined.size(); ++j) {
            const double q = probs[i][j], p = combined[j];
            // The margin of 1e-10 makes a probability equal to the threshold count as failed by
            // this filter, and the first test keeps values of practically zero from counting when
            // the threshold is tiny.
            const bool fails = q > 1e-10 && q > t - 1e-10;
            // A call this filter lets through counts for it only if the call passes overall; one
            // removed because of other filters says nothing about this one.
            if (!fails && !(p <= t)) continue;
            // The row is made on the first contribution, so a filter that adds nothing gets none.
            // The pointer stays valid because map nodes do not move.
            if (!row) row = &perFilter.emplace(filters[i]->id(), std::array<double, 2>{0, 0}).first->second;
            // Slot 1 is the true calls this filter is expected to cost, slot 0 the errors it let
            // pass. One call can count in slot 1 of several filters, so the rows need not add up
            // to the totals.
            if (fails) (*row)[1] += 1 - p;
            else (*row)[0] += q;
        }
    }
}

void FilterStats::merge(const FilterStats& other) {
    passed += other.passed;
    tp += other.tp;
    fp += other.fp;
    fn += other.fn;
    for (const auto& kv : other.perFilter) {
        std::array<double, 2>& row = perFilter.emplace(kv.first, std::array<double, 2>{0, 0}).first->second;
        row[0] += kv.second[0];
        row[1] += kv.second[1];
    }
}

void FilterStats::write(FILE* out) const {
    // Expected number of real calls, kept or lost; it is the base of the sensitivity and of each
    // row's FNR. The FDR columns divide by the number of passed calls instead, and an empty base
    // gives 0.
    const double positives = tp + fn;
    fprintf(out, "#<METADATA>fdr=%.3f\n", passed ? fp / passed : 0.0);
    fprintf(out, "#<METADATA>sensitivity=%.3f\n", positives != 0 ? tp / positives : 0.0);
    fprintf(out, "filter\tFP\tFDR\tFN\tFNR\n");
    for (const auto& kv : perFilter) {
        const double rowFp = kv.second[0], rowFn = kv.second[1];
        if (rowFp + rowFn < 1e-10) continue;
        fprintf(out, "%s\t%.2f\t%.2f\t%.2f\t%.2f\n", kv.first.c_str(), rowFp, passed ? rowFp / passed : 0.0, rowFn,
                positives != 0 ? rowFn / positives : 0.0);
    }
}
