/*
 * Calls variants jointly over the samples of many gVCF inputs. The constructor collects the
 * options and input paths; init() then opens the inputs, merges their headers into the output's
 * and works out, for each input column, its joint sample index and ploidy, before the base class
 * is set up. From there one of two paths runs the shards: by default shard engines whose results
 * go to the base class merge, or, with io_threads of 1 or more, stream engines whose steps are
 * submitted to a shared streamer. That choice hangs on whether streamer is set, so init() must
 * come before createEngine() and merge(), and done() must finish the streamer before the base
 * class finishes.
 */
#include "algo/vcall/convelder/Convelder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>

#include "base/proc/CrashHandler.h"
#include "base/ErrorFormat.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"
#include "readdata/vcf/VcfAlts.h"

// parseOptions() handles some rows by name and passes the others to parseCallerOption(), so a new
// row needs a handler in one of them. Short letters are turned back into names there by hand. The
// null row ends the table.
const OptionSpec Convelder::kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix", OPT_TEXT},
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"vcf", 1, 'v', "Input gVCF file: its reference blocks are its sample's calls,\n"
     "as its variant records are; \"*\" is an allele of its sample\n"
     "(a deletion that spans the site)", OPT_INPUT_FILE},
    {"call_conf", 1, 0, "Call confidence level", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"emit_conf", 1, 0, "Emit confidence level", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all",
     OPT_KEYWORD, "variant|confident|all", "variant"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial",
     OPT_KEYWORD, "coalescent|multinomial", "coalescent", OPT_TUNING},
    {"indel_heterozygosity", 1, 0, "Prior probability of an indel at a site", OPT_NUMBER, "(0,1)", "0.000125",
     OPT_TUNING},
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles, at most 1000; 0 for no\nlimit", OPT_NUMBER,
     "[0,1000]", "100", OPT_TUNING},
    {"merge", 0, 0, "Merge the partial VCFs given after the output into it"},
    {"snp_heterozygosity", 1, 0, "Prior probability of a SNP at a site", OPT_NUMBER, "(0,1)", "0.001", OPT_TUNING},
    {"split_by_sample", 1, 0, "Split-by-sample file: groups of samples, each written to a VCF\nof its own",
     OPT_INPUT_FILE},
    {"uniquify_samples", 0, 0, "Make sample names repeated across the inputs unique"},
    {"io_threads", 1, 0, "Threads reading the inputs in step (stream mode); below 1 each\nwalker reads its own shard",
     OPT_NUMBER, "[0,1024]", "0"},
    {"io_qdepth", 1, 0, "Steps queued ahead in stream mode; 0 takes the driver's threads", OPT_NUMBER, "[0,4096]",
     "0"},
    {"io_winsize", 1, 0, "Bases of one step of stream mode; 0 takes 1000000", OPT_NUMBER, "[0,100000000]", "0"},
    {"io_minskip", 1, 0, "Least gap in bases stream mode skips over; 0 takes 2000", OPT_NUMBER, "[0,100000000]",
     "0"},
    {nullptr, 0, 0, nullptr},
};

namespace {

// The ploidy of each sample column of a record (samplePloidy's reading);
// a column that tells none keeps the value there.
void readPloidies(const VCFCache::Event& e, const std::vector<int>& sampleMap, std::vector<int>& ploidies) {
    if (!e.hasSamples()) return;
    const char* format = e.formatColumn();
    const int gt = formatPosition(format, "GT"), pl = formatPosition(format, "PL");
    // With neither GT nor PL in the FORMAT column no ploidy can be told, so the alleles are not
    // parsed at all.
    if (gt < 0 && pl < 0) return;
    // One parser per thread, reused between records, because readRange() may run on several pool
    // threads at once.
    thread_local VcfAlts alts;
    alts.read(e);
    const char* s = e.samplesColumn();
    // Walks the tab-separated columns in step with sampleMap and stops at the shorter of the two.
    // Columns mapped to a negative index are skipped but still advance the text pointer.
    for (size_t col = 0; col < sampleMap.size() && s && *s; ++col) {
        const char* tab = strchr(s, '\t');
        const size_t colLen = tab ? size_t(tab - s) : strlen(s);
        if (sampleMap[col] >= 0) {
            const auto fields = splitField(s, colLen, ':');
            // Fields are pairs of offset and length within the column. VCF lets trailing fields be
            // dropped, so a position past the end reads as null with length 0.
            auto field = [&](int k) -> std::pair<const char*, size_t> {
                if (k < 0 || size_t(k) >= fields.size()) return {nullptr, 0};
                return {s + fields[size_t(k)].first, fields[size_t(k)].second};
            };
            const auto g = field(gt), p = field(pl);
            // The allele count is needed because the number of PL values depends on it as well as
            // on ploidy: with two alleles, 3 values mean diploid and 4 mean triploid.
            const int ploidy = samplePloidy(g.first, g.second, p.first, p.second, int(alts.listed()));
            if (ploidy > 0) ploidies[size_t(sampleMap[col])] = ploidy;
        }
        s = tab ? tab + 1 : nullptr;
    }
}

// Matches the start of a meta line, so "GVCFBlock" also finds numbered keys such as GVCFBlock0-1.
bool hasMetaPrefix(const VCFHeader& h, const char* prefix) {
    const size_t n = strlen(prefix);
    for (const std::string& m : h.meta)
        if (m.compare(0, n, prefix) == 0) return true;
    return false;
}

bool hasDef(const VCFHeader& h, const char* section, const char* id) {
    size_t pos = 0;
    return h.findDef(section, id, pos) != nullptr;
}

}  // namespace

Convelder::Convelder(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    addCommandLine(argc, argv);
    if (ctx.mode == MODE_HELP) {
        modeMask |= 1u << 31;
        fprintf(stderr,
                "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n",
                name.c_str(), name.c_str());
        fprintf(stderr, "Or,\n");
        fprintf(stderr,
                "  driver -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n"
                "Every sample column of every input is a sample of the joint calls; a sample\n"
                "with no data at a site (no call and no likelihoods) is no call there.\n\n",
                name.c_str());
        OptionParser parser;
        parser.add(kOptions);
        parser.printHelp(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    parseOptions(argc, argv);
    // getopt leaves optind at the first argument that is not an option, which has to be the output
    // path.
    if (optind >= argc) throwMissingOutput(name);
    if (mergeMode_) {
        // Only the partial files matter: the output's own rules apply.
        finishCallerOptions(argc, argv);
        return;
    }
    takeVcfOutput(argv[optind]);
    // Group paths are derived from outputPath, so the output has to be taken first.
    for (const auto& g : splitGroups) outputs.push_back(splitGroupPath(outputPath, g.first));
    // Inputs given with -v come before the positional ones. This order is the one in which headers
    // are merged later.
    for (int i = optind + 1; i < argc; ++i) inputs.push_back(argv[i]);
    // A "-" is special in last place only, where it is replaced by the paths listed on standard
    // input, one per line.
    if (!inputs.empty() && inputs.back() == "-") {
        inputs.pop_back();
        const std::unique_ptr<TextLineReader> list = TextLineReader::standardInput();
        // Carriage returns are stripped so that a list with Windows line ends still names existing
        // files.
        for (std::string_view text; list->next(&text);) {
            while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            inputs.emplace_back(text);
        }
    }
    if (!inputs.empty()) {
        std::map<std::string, int> seen;
        // A repeated path only earns a warning here; repeated sample names are judged in
        // mergeVCFHeaders().
        for (const std::string& p : inputs) ++seen[p];
        for (const auto& s : seen)
            if (s.second > 1)
                fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(),
                        s.first.c_str());
        if (param.io_threads > 0 && !splitGroups.empty())
            throw InvalidArgument(name + ": option --split_by_sample and --io_threads are mutually exclusive");
        if (!ctx.reference) throw InvalidArgument(formatError(ERR_FMT("%s: Missing reference"), name.c_str()));
    }
    if (inputs.empty()) throw InvalidArgument(name + ": missing input vcf files");
    for (const std::string& p : inputs) ownInputs.push_back(p);
    if (!dbsnpPath.empty()) ownInputs.push_back(dbsnpPath);
}

// On a normal run done() has already reset the streamer; this covers a run that ends before
// done().
Convelder::~Convelder() {
    // The streamer hands the writer back before the base class closes it.
    streamer.reset();
}

// Long options arrive as c == 0 with their row in longindex. Short ones are mapped to the same
// names, so a single chain of comparisons serves both.
void Convelder::parseOptions(int argc, char** argv) {
    OptionParser parser;
    parser.add(kOptions);
    int longindex = 0, c;
    while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
        const char* opt = nullptr;
        if (c == 0) opt = parser.row(size_t(longindex)).name;
        else if (c == 'd') opt = "dbsnp";
        else if (c == 'v') opt = "vcf";
        else throwUnknownOption(name);
        const char* arg = optarg;
        if (!strcmp(opt, "vcf")) {
            inputs.push_back(arg);
        } else if (!strcmp(opt, "annotation")) {
            // Every piece counts, empty ones too.
            std::string text(arg);
            // Splits at commas by hand to keep empty pieces: "A,,B" gives "A", "" and "B", and
            // "A," gives "A" and "".
            size_t from = 0;
            for (;;) {
                const size_t comma = text.find(',', from);
                annotationRequests.push_back(text.substr(from, comma == std::string::npos ? std::string::npos
                                                                                        : comma - from));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        } else if (!strcmp(opt, "max_alt_alleles")) {
            int v = 0;
            if (readWholeInt<int>(arg, 0, kMaxAltAlleles, &v, kDecimalOnly) != NumberText::Ok)
                throw InvalidArgument(formatError(ERR_FMT("%s: invalid max_alt_alleles %s\n"), name.c_str(), arg));
            param.max_alt_alleles = v;
        } else if (!strcmp(opt, "uniquify_samples")) {
            param.uniquify_samples = true;
        } else if (!strcmp(opt, "io_threads")) {
            // The full int range is accepted, negative values included: anything below 1 simply
            // leaves stream mode off in init().
            param.io_threads = parseIntOption(name, opt, arg, INT_MIN, INT_MAX);
        } else if (!strcmp(opt, "io_qdepth")) {
            param.io_qdepth = parseIntOption(name, opt, arg, INT_MIN, INT_MAX);
        } else if (!strcmp(opt, "io_winsize")) {
            param.io_winsize = parseIntOption(name, opt, arg, INT_MIN, INT_MAX);
        } else if (!strcmp(opt, "io_minskip")) {
            param.io_minskip = parseIntOption(name, opt, arg, INT_MIN, INT_MAX);
        } else if (!parseCallerOption(opt, arg, false)) {
            // Reached when the shared caller options do not know the name either.
            throwUnknownOption(name);
        }
    }
    parser.reset();
}

// The model switch is one setting for the whole run, so inputs must agree: flags {1,1} give true,
// {0,0} or an empty list give false, and {1,0} throws.
bool Convelder::checkModelFlags(const std::vector<char>& flags) const {
    const size_t set = size_t(std::count(flags.begin(), flags.end(), 1));
    if (flags.empty() || set == 0) return false;
    if (set == flags.size()) return true;
    throw InvalidArgument(name + ": Mixed input file types");
}

// Opens inputs first to last - 1 and merges their headers into target. Of the shared tables it
// writes only the entries of its own inputs, so disjoint ranges can run in parallel without a lock
// as long as each has its own target and ploidy list. The sample indices it stores are positions
// in target, not yet in the final header.
void Convelder::readRange(size_t first, size_t last, VCFHeader& target, std::vector<int>& targetPloidies,
                          std::vector<char>& modelFlags, const std::vector<Contig>& refContigs,
                          const std::map<std::string, int>& refIndex) {
    GenomeIndex::Param indexParam;
    std::vector<char> buf;
    for (size_t i = first; i < last; ++i) {
        const std::string& p = inputs[i];
        caches[i].reset(new VCFCache(p.c_str(), indexParam));
        VCFHeader h;
        // records: a gVCF's first record, block or call, gives its sample's ploidy
        const VCFCache::Event* firstRecord = caches[i]->readFirstEvent(h, buf);
        if (!caches[i]->checkHeaderContigs(h, refContigs, refIndex, false))
            throw InvalidArgument("contigs in vcf " + p + " are not compatible with the reference");
        // The any-other allele is spelt <NON_REF> (with GQ block lines) or,
        // as VCF 4.4 writes it, <*>.
        const bool anyOther = (hasDef(h, "ALT", "NON_REF") && hasMetaPrefix(h, "GVCFBlock")) || hasDef(h, "ALT", "*");
        // INFO END is required because a reference block states there where it stops; a block
        // record without it would cover a single position.
        if (!anyOther || !hasDef(h, "INFO", "END"))
            throw InvalidArgument("Input file " + p +
                                  " is not a gvcf file: it needs INFO END and the any-other allele, <NON_REF> "
                                  "(with ##GVCFBlock lines) or <*>, declared in ALT lines");
        // A gVCF without genotype columns would add no sample, silently.
        if (h.samples.empty()) throw InvalidArgument("Input file " + p + " has no sample column");
        // Nor would one whose samples carry neither a genotype nor its likelihoods.
        if (!hasDef(h, "FORMAT", "GT") && !hasDef(h, "FORMAT", "PL"))
            throw InvalidArgument("Input file " + p +
                                  " declares neither FORMAT GT nor PL: each sample needs a genotype or its "
                                  "likelihoods");
        size_t pos = 0;
        // Both the model's meta line and an ML definition are needed; a header with just one of
        // them counts as an ordinary input.
        const bool model = h.getMeta("QuorvaneModelID", pos) != nullptr &&
                           (hasDef(h, "FORMAT", "ML") || hasDef(h, "INFO", "ML_PROB"));
        std::string contig;
        // Fills inputSamples[i], which maps each sample column of this file to its index in
        // target.
        if (!target.merge(h, inputSamples[i], &contig))
            throw InvalidArgument(name + ": Incompatible input file " + p + ": contig " + contig + " is not in the reference");
        modelFlags[i] = model ? 1 : 0;
        const std::vector<int>& map = inputSamples[i];
        if (map.empty()) continue;
        const int highest = *std::max_element(map.begin(), map.end());
        // If no column maps to a sample there is no ploidy to record, and a negative highest must
        // not reach the size arithmetic below.
        if (highest < 0) continue;
        // Grows the list with diploid as the default and leaves earlier entries alone: with 3
        // entries and highest 4, entries 3 and 4 become 2.
        if (targetPloidies.size() < size_t(highest) + 1) targetPloidies.resize(size_t(highest) + 1, 2);
        // An input with no records keeps that default of 2 for its samples.
        if (firstRecord) readPloidies(*firstRecord, map, targetPloidies);
    }
}

// Builds the joint header, the sample list, the ploidies and the annotation keys from the inputs.
// Ranges of inputs are read in parallel and then folded into header in input order; without pool
// workers the inputs are merged straight into header and need no second mapping.
void Convelder::mergeVCFHeaders() {
    std::vector<Contig> refContigs;
    std::map<std::string, int> refIndex;
    context->reference->getContigs(refContigs, refIndex);
    const size_t n = inputs.size();
    // These tables get their full size before the tasks start, so that tasks can write their own
    // elements without the vectors moving.
    inputSamples.assign(n, std::vector<int>());
    caches.resize(n);
    std::vector<char> modelFlags(n, 0);
    const bool verbose = n > 100;
    if (verbose) fprintf(stderr, "Preparing input files (mem %ldMB)\n", getPeakRss() >> 20);
    const size_t workers = context->pool ? size_t(context->pool->workerCount()) : 0;
    if (workers >= 1) {
        // Contiguous ranges, one task each, every range on its own header copy.
        const size_t x = (n + workers - 1) / workers;
        // The first big ranges take x inputs and the rest x - 1. For 10 inputs and 4 workers x is
        // 3 and big is 10 - 4 * 2 = 2, so the bounds are 0, 3, 6, 8, 10. With fewer inputs than
        // workers the last ranges are empty.
        const size_t big = x ? n - workers * (x - 1) : 0;
        std::vector<size_t> bounds(1, 0);
        for (size_t w = 0; w < workers; ++w) bounds.push_back(bounds.back() + (w < big ? x : x - 1));
        std::vector<VCFHeader> headers(workers, header);
        std::vector<std::vector<int>> rangePloidies(workers);
        std::vector<std::future<void>> tasks;
        for (size_t w = 0; w < workers; ++w)
            tasks.push_back(coop_async(context->pool, [&, w] {
                readRange(bounds[w], bounds[w + 1], headers[w], rangePloidies[w], modelFlags, refContigs, refIndex);
            }));
        // Waits for every task before rethrowing, because the tasks refer to locals of this frame.
        // The failure kept is the first in range order, not in time.
        std::exception_ptr failure;
        for (auto& t : tasks) {
            try {
                t.get();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        // The flags are complete only now that the tasks have ended; a mix spread over different
        // ranges is caught here.
        param.model_likelihoods = checkModelFlags(modelFlags);
        if (verbose) fprintf(stderr, "Merging input headers (mem %ldMB)\n", getPeakRss() >> 20);
        for (size_t w = 0; w < workers; ++w) {
            // An empty range adds nothing, and its lower bound can equal n, which would be past
            // the end of inputs in the error message below.
            if (bounds[w] == bounds[w + 1]) continue;
            std::vector<int> map;
            // Here map takes a sample index of the range header to its index in the joint header.
            if (!header.merge(headers[w], map))
                throw InvalidArgument(name + ": Incompatible input file " + inputs[bounds[w]]);
            // Second half of the mapping: if a column had index 1 in its range and map[1] is 7, it
            // now points to joint sample 7. Negative entries stay as they are.
            for (size_t i = bounds[w]; i < bounds[w + 1]; ++i)
                for (int& s : inputSamples[i])
                    if (s >= 0) s = map[size_t(s)];
            // Ploidies follow the same mapping. A range list shorter than map leaves the remaining
            // samples at 2.
            for (size_t s = 0; s < map.size(); ++s) {
                if (map[s] < 0) continue;
                if (ploidies.size() < size_t(map[s]) + 1) ploidies.resize(size_t(map[s]) + 1, 2);
                if (s < rangePloidies[w].size()) ploidies[size_t(map[s])] = rangePloidies[w][s];
            }
        }
        if (verbose) fprintf(stderr, "Input files ready (mem %ldMB)\n", getPeakRss() >> 20);
    } else {
        readRange(0, n, header, ploidies, modelFlags, refContigs, refIndex);
        param.model_likelihoods = checkModelFlags(modelFlags);
    }
    // Samples that no step above reached are taken as diploid, so both lists have equal length
    // from here on.
    if (ploidies.size() < header.samples.size()) ploidies.resize(header.samples.size(), 2);
    // Sample names must be distinct, or made so.
    std::map<std::string, int> count;
    for (const std::string& s : header.samples) ++count[s];
    bool repeated = false;
    for (const auto& c : count) repeated = repeated || c.second > 1;
    if (repeated) {
        if (param.uniquify_samples) {
            header.uniquifySamples();
        } else {
            // Names each input that holds a repeated sample before throwing, so that one run shows
            // the full list.
            for (size_t i = 0; i < n; ++i)
                for (int s : inputSamples[i])
                    if (s >= 0 && count[header.samples[size_t(s)]] > 1)
                        fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name.c_str(),
                                header.samples[size_t(s)].c_str(), inputs[i].c_str());
            throw InvalidArgument(name + ": Duplicate sample names");
        }
    }
    assert(header.samples.size() == ploidies.size() && "vcf.getSamples().size() == ploidies.size()");
    sampleNames = std::move(header.samples);
    // A moved-from vector is in an unspecified state, so it is cleared explicitly to leave the
    // header without samples.
    header.samples.clear();
    sampleReadGroupIndex.assign(sampleNames.size(), -1);
    // The inputs' gVCF block definitions do not describe the output.
    std::vector<std::string> blockKeys;
    // Keys are collected first and removed afterwards, since removing lines while walking
    // header.meta would upset the loop. The key is the text before the first "=", or the whole
    // line if there is none.
    for (const std::string& m : header.meta)
        if (m.compare(0, 9, "GVCFBlock") == 0) blockKeys.push_back(m.substr(0, m.find('=')));
    for (const std::string& k : blockKeys) header.removeMeta(k.c_str());
    header.removeDef("ALT", "NON_REF");
    header.removeDef("FILTER", "LowQual");
    // Has to happen before the INFO definitions are turned into annotations below, or END would be
    // requested as one of them.
    header.removeInfo("END");
    // Annotations: the standard counts, then whatever the inputs define.
    infoKeys.clear();
    formatKeys.clear();
    // These three are added whether or not an input declares them.
    for (const char* k : {"AC", "AF", "AN"}) addInfoAnnotation(k);
    auto it = header.defs.find("INFO");
    if (it != header.defs.end())
        for (const auto& d : it->second) addInfoAnnotation(d.id.c_str());
    it = header.defs.find("FORMAT");
    if (it != header.defs.end())
        for (const auto& d : it->second) addFormatAnnotation(d.id.c_str());
    // PL and ML are the genotype fixer's keys, not annotators of their own.
    fixerKeys.clear();
    // Ordinary inputs get PL by default; with model likelihoods it has to come from a request or
    // from the inputs' FORMAT definitions, which init() moves over.
    if (!param.model_likelihoods) fixerKeys.insert("PL");
    std::vector<std::string> rest;
    // Only the exact names PL and ML are diverted. An exclusion such as "!PL" goes to
    // setAnnotations() with the others.
    for (const std::string& a : annotationRequests) {
        if (a == "PL" || a == "ML")
            fixerKeys.insert(a);
        else
            rest.push_back(a);
    }
    if (!rest.empty()) setAnnotations(rest);
}

// The order matters: merging the headers sets the model switch and the annotation keys, the fixer
// takes its keys out of formatKeys, and only then does the base class initialize. Help and
// non-traversal modes skip the inputs entirely.
void Convelder::init() {
    if (context->mode != MODE_NON_TRAVERSAL && context->mode != MODE_HELP) {
        mergeVCFHeaders();
        // With model likelihoods both confidence thresholds are forced to 0, overriding the
        // command line. MLEAC and MLEAF are dropped here because the inputs' INFO definitions may
        // just have added them.
        if (param.model_likelihoods) {
            callConf = 0;
            emitConf = 0;
            removeInfoAnnotation("MLEAC");
            removeInfoAnnotation("MLEAF");
        }
    }
    // The fixer runs after every other annotator.
    for (const char* k : {"PL", "ML"})
        if (formatKeys.erase(k)) fixerKeys.insert(k);
    // The fixer pointer does not own the object, which passes to annotators below. It is set
    // before the base init so that finishHeader() finds it if called from there.
    auto made = std::make_unique<GTFixer>(fixerKeys, param.model_likelihoods);
    fixer = made.get();
    VariantCallAlgo::init();
    // Appended after the base init so that it lands behind the annotators already in the list.
    annotators.push_back(std::move(made));
    // Created last, when headers, samples and annotators are in place, because it receives this
    // object by reference.
    if (param.io_threads >= 1 && context->mode != MODE_NON_TRAVERSAL && context->mode != MODE_HELP)
        streamer.reset(new Streamer(*context, *this));
}

// The streamer holds the writer, so it must finish and be destroyed before the base class
// completes the output.
void Convelder::done() {
    if (streamer) {
        streamer->finish();
        streamer.reset();
    }
    VariantCallAlgo::done();
}

// Without a streamer the result is passed on to the base class untouched. In stream mode this
// method owns it and only forwards its steps.
void Convelder::merge(const Shard& shard, Algo::Result* result) {
    if (!streamer) {
        VariantCallAlgo::merge(shard, result);
        return;
    }
    // Frees the result on each way out, including a throw from submit() or a result that is not a
    // StreamResult, which is dropped.
    std::unique_ptr<Algo::Result> owned(result);
    if (auto* r = dynamic_cast<StreamResult*>(result)) streamer->submit(shard, r->steps);
}

// The fixer is null until init() has made it, and then no lines are added.
void Convelder::finishHeader() {
    if (fixer) fixer->addHeaderLines(header);
}

// The engine type must match what merge() expects: a stream engine's result is unpacked there only
// while streamer is set.
Algo::Engine* Convelder::createEngine(const AlgoContext& ctx) {
    if (streamer) return new StreamEngine(ctx, *this);
    return new ShardEngine(ctx, *this);
}

// Adds one size per input in input order, so repeated paths are counted again and the dbSNP file
// is left out.
void Convelder::reportStats(StatsTable& stats) {
    auto& in = stats["input file size"];
    for (const std::string& f : inputs) in.push_back(std::to_string((long)getFileSize(f.c_str())));
    VariantCallAlgo::reportStats(stats);
}

TemplateAlgoBuilder<Convelder> convelderBuilder("Convelder", "");
