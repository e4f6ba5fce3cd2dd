// The repeat options and shard walk both HiFi repeat algos share, and the
// RepeatModel algo.
#include "algo/vcall/hifihp/HiFiHP.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/ReadCache.h"

// ------------------------------------------------------------------ shared

long parseRepeatInt(const std::string& algo, const char* opt, const char* text, long lo, long hi) {
    int64_t v = 0;
    if (readWholeInt64(text, lo, hi, &v) != NumberText::Ok)
        throw InvalidArgument(formatError(ERR_FMT("%s: invalid %s %s\n"), algo.c_str(), opt, text ? text : ""));
    return long(v);
}

// Handles the options shared by both algos. False means the name is not one of them and nothing
// was changed, so the caller tries its own; a number out of range throws instead.
bool RepeatOptions::parse(const std::string& algo, const char* opt, const char* arg) {
    // The packed context holds units of up to 4 bases and counts up to 1023.
    if (!strcmp(opt, "max_repeat_unit_size")) {
        maxRepeatUnitSize = int(parseRepeatInt(algo, opt, arg, 1, RepeatUtils::kMaxUnit));
    } else if (!strcmp(opt, "min_repeat_count")) {
        // Tests this value alone. Options may come in any order, so the comparison with
        // max_repeat_count waits for check().
        minRepeatCount = unsigned(parseRepeatInt(algo, opt, arg, 3, RepeatUtils::kMaxCount));
    } else if (!strcmp(opt, "max_repeat_count")) {
        maxRepeatCount = unsigned(parseRepeatInt(algo, opt, arg, 3, RepeatUtils::kMaxCount));
    } else if (!strcmp(opt, "min_map_qual")) {
        minMapQual = unsigned(parseRepeatInt(algo, opt, arg, 0, 255));
    } else if (!strcmp(opt, "read_flag_mask")) {
        readFlagMask = parseReadFlagMask(int(readFlagMask), arg, int(kFixedFlagBits));
    } else if (!strcmp(opt, "known_sites")) {
        knownSites.push_back(arg);
    } else {
        return false;
    }
    return true;
}

// Call once the whole command line is parsed. Equal limits pass, while a minimum of 10 with a
// maximum of 8 throws.
void RepeatOptions::check(const std::string& algo) const {
    if (maxRepeatCount < minRepeatCount) {
        char buf[128];
        snprintf(buf, sizeof(buf), ": max_repeat_count smaller than min_repeat_count (%u < %u)", maxRepeatCount,
                 minRepeatCount);
        throw InvalidArgument(algo + buf);
    }
}

RepeatUtils::Settings RepeatOptions::settings(int flank) const {
    RepeatUtils::Settings s;
    s.maxUnit = maxRepeatUnitSize;
    s.minCount = int(minRepeatCount);
    s.maxCount = int(maxRepeatCount);
    s.flank = flank;
    s.minMapQual = int(minMapQual);
    return s;
}

void printRepeatAlgoHelp(const std::string& algo, const OptionSpec* options, bool modelOption) {
    if (modelOption)
        fprintf(stderr,
                "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s --repeat_model model.txt [algo_options] output.vcf[.gz]\n"
                "or, packing a model bundle for --model,\n"
                "  driver --algo %s --model_param param.json --repeat_model model.txt model.bundle\n\n",
                algo.c_str(), algo.c_str(), algo.c_str());
    else
        fprintf(stderr,
                "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] model.txt\n\n",
                algo.c_str(), algo.c_str());
    OptionParser parser;
    parser.add(options);
    if (modelOption) {
        // Taken off the command line before the table is parsed.
        parser.addOption(OptionSpec{"model", 1, 0, nullptr, OPT_INPUT_FILE});
        parser.setNote("model", "Model bundle file (made with --model_param)");
    }
    parser.printHelp(stderr, "Options for %s:\n", algo.c_str());
}

// Drops what out held and opens one cache per path, in order. The contig test is skipped when no
// reference is loaded.
void openKnownSites(const Algo& algo, const std::vector<std::string>& paths,
                    std::vector<std::unique_ptr<VCFCache>>& out) {
    out.clear();
    const AlgoContext& ctx = algo.getContext();
    for (const std::string& path : paths) {
        out.emplace_back(new VCFCache(path.c_str()));
        if (ctx.reference) {
            std::vector<Contig> contigs;
            std::map<std::string, int> index;
            ctx.reference->getContigs(contigs, index);
            if (!out.back()->checkContigs(contigs, index, false))
                throw InvalidArgument(algo.getName() + ": contigs in vcf " + path +
                                      " are not compatible with the reference");
        }
    }
}

// Loads what the stretch [b, e) needs: reference window, reads and repeats. False means there is
// nothing to work on (no inputs, an empty range, no bases or no reads), and the members may then
// be only partly filled. On true, repeats is indexed by position minus b.
bool RepeatShard::prepare(const AlgoContext& ctx, const RepeatUtils::Settings& s, uint32_t flagMask,
                          std::vector<std::unique_ptr<VCFCache>>& known, Locus b, Locus e) {
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* repeatCounter = getProfileCounter("repeat");
    reads.clear();
    repeats.clear();
    if (!ctx.reference || !ctx.reads || b >= e) return false;
    {
        ProfileTimer timer(fetchRefCounter);
        const Locus ws = RepeatUtils::windowStart(b, s);
        const Locus wr = RepeatUtils::windowRequestEnd(e, s);
        bases.resize(size_t(wr - ws));
        const int n = ctx.reference->fetch(ctx.shard.contig, ws, wr, bases.data());
        if (n <= 0) return false;
        // The fetch may give fewer bases than asked for, so the buffer and window.end follow the
        // number received: a start of 1000 with 600 bases ends at 1600. window.bases points into
        // this buffer, so it holds only until bases is next resized.
        bases.resize(size_t(n));
        window.bases = bases.data();
        window.start = ws;
        window.end = ws + Locus(n);
        window.atContigEnd = ctx.contig && window.end >= ctx.contig->length;
    }
    {
        // Every read over the window, so that the noise at a repeat counts
        // the same reads whatever the shard boundaries.
        ProfileTimer timer(fetchCounter);
        // Reads are taken up to window.end, not e, because a repeat that begins before e can run
        // past it.
        ctx.reads->fetch(b, window.end, int(flagMask), reads);
        if (reads.empty()) return false;
    }
    ProfileTimer timer(repeatCounter);
    RepeatUtils::findRepeats(window, b, e, s, repeats);
    std::vector<const VCFCache::Event*> events;
    // A known site blanks the repeat at its own position, and callers pass over empty entries.
    // With b at 5000, an event at 5012 empties entry 12. The position test keeps the index inside
    // the table whatever fetchSites returns.
    for (auto& cache : known) {
        events.clear();
        cache->prefetch(b, e);
        cache->fetchSites(b, e, events);
        for (const VCFCache::Event* ev : events)
            if (ev->pos >= b && ev->pos < e) repeats[ev->pos - b] = RepeatUtils::Repeat();
    }
    return true;
}

// Starts a left-to-right sweep and must be called again whenever the selection changes. covering()
// relies on this order by start. The pointers are borrowed, so the reads must outlive the sweep.
void RepeatShard::startWalk(const std::vector<const Read*>& selected) {
    byStart = selected;
    std::stable_sort(byStart.begin(), byStart.end(), [](const Read* x, const Read* y) { return x->pos < y->pos; });
    active.clear();
    nextRead = 0;
}

// Gives the reads with pos < q < end, which span both q - 1 and q. At q = 101 a read over [100,
// 102) is in, one that starts at 101 is not. q must not go down between calls, since finished
// reads are dropped for good and nextRead only moves forward. The next call reuses the returned
// list.
const std::vector<const Read*>& RepeatShard::covering(Locus q) {
    active.erase(std::remove_if(active.begin(), active.end(), [q](const Read* r) { return r->end <= q; }),
                 active.end());
    // A read that has already ended by q is passed over for good; this happens when q jumps ahead
    // over a short read.
    while (nextRead < byStart.size() && byStart[nextRead]->pos < q) {
        const Read* r = byStart[nextRead++];
        if (r->end > q) active.push_back(r);
    }
    return active;
}

// ------------------------------------------------------------------ algo

const OptionSpec HiFiHPModeler::kOptions[] = {
    {"detail", 1, 0, "Detail text of the contexts modelled", OPT_OUTPUT_FILE},
    {"max_repeat_unit_size", 1, 0, "Longest repeat unit in bases", OPT_NUMBER, "[1,4]", "2", OPT_TUNING},
    {"min_repeat_count", 1, 0, "Fewest copies of a repeat", OPT_NUMBER, "[3,1023]", "4", OPT_TUNING},
    {"max_repeat_count", 1, 0, "Most copies of a repeat", OPT_NUMBER, "[3,1023]", "100", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a read taken", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"min_decay", 1, 0, "How many times larger a count must be than its neighbour in\nthe model's selection",
     OPT_NUMBER, "[1,1e300] a minimum to reach: a higher one only keeps fewer", "1.5", OPT_TUNING},
    {"min_group_count", 1, 0, "Fewest reads of a context for a model of it", OPT_NUMBER,
     "[0,4294967295] a minimum to reach: a higher one only keeps fewer", "100", OPT_TUNING},
    {"phased", 2, 0, "Model each haplotype (HP tag) apart: --phased or --phased=1 on,\n--phased=0 off; off when not "
     "given", OPT_NUMBER, "0|1", nullptr, OPT_TUNING},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"repeat_extension", 1, 0, "Reference bases of flank kept on each side of a repeat in its\ncontext", OPT_NUMBER,
     "[0,10]", "0", OPT_TUNING},
    {"known_sites", 1, 'k', "Known sites (VCF) whose positions the repeats skip; each one\ngiven adds one",
     OPT_INPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

HiFiHPModeler::HiFiHPModeler(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    loadModelOptions(argc, argv);
    if (ctx.mode == MODE_HELP) {
        modeMask |= 1u << 31;
        printRepeatAlgoHelp(name, kOptions);
        return;
    }
    OptionParser parser;
    parser.add(kOptions);
    int longindex = 0, c;
    while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
        const char* opt = nullptr;
        // getopt gives 0 for a long option without a short letter, and longindex then picks its
        // table row; known_sites arrives as its letter k.
        if (c == 0) opt = parser.row(size_t(longindex)).name;
        else if (c == 'k') opt = "known_sites";
        else {
            parser.reset();
            throw InvalidArgument(name + ": invalid option");
        }
        const char* arg = optarg;
        if (opts.parse(name, opt, arg)) continue;
        if (!strcmp(opt, "detail")) {
            detail = arg;
        } else if (!strcmp(opt, "min_decay")) {
            double v = 0;
            // Below 1.0 the factor would let a neighbour exceed the count it is compared with; at
            // exactly 1.0 the two may be equal.
            if (readFiniteDouble(arg, &v, 1.0, 1e300) != NumberText::Ok)
                throw InvalidArgument(formatError(ERR_FMT("%s: invalid min_decay %s\n"), name.c_str(), arg));
            minDecay = v;
        } else if (!strcmp(opt, "min_group_count")) {
            minGroupCount = unsigned(parseRepeatInt(name, opt, arg, 0, 0xFFFFFFFFL));
        } else if (!strcmp(opt, "phased")) {
            // The value is optional, so arg can be null, which means on. Otherwise the first
            // character decides: 0 is off, anything else on.
            phased = !(arg && arg[0] == '0');
        } else if (!strcmp(opt, "repeat_extension")) {
            repeatExtension = unsigned(parseRepeatInt(name, opt, arg, 0, RepeatUtils::kMaxFlank));
        }
    }
    parser.reset();
    if (optind >= argc) throwMissingOutput(name);
    if (argc - optind > 1) throwExtraArgument(name);
    output = argv[optind];
    opts.check(name);
    checkRequiredInputs(name, ctx, true, true);
    outputs.push_back(output);
    if (!detail.empty()) outputs.push_back(detail);
    for (const std::string& k : opts.knownSites) ownInputs.push_back(k);
    RepeatUtils::fillBaseCode();
}

HiFiHPModeler::~HiFiHPModeler() = default;

// Must run before engines are made, because their constructor copies knownCaches. Help mode opens
// nothing.
void HiFiHPModeler::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    openKnownSites(*this, opts.knownSites, knownCaches);
}

Algo::Engine* HiFiHPModeler::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Takes ownership of the engine's result and frees it once its counts are in stat.
void HiFiHPModeler::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    if (r) stat.merge(r->stat);
}

// The detail text has to be printed before the model is made, because estimate() empties
// stat.entries as it works.
void HiFiHPModeler::done() {
    if (context->mode == MODE_HELP) return;
    if (!detail.empty()) {
        int err = 0;
        const std::string staged = stageOutput(detail, &err);
        FILE* fp = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
        if (!fp) {
            // When staging itself fails, err is already filled in; errno applies only if the open
            // failed.
            if (!staged.empty()) err = errno;
            throw RuntimeError(name + ": Failed open detail file " + detail + ": " + strerror(err));
        }
        stat.print(fp);
        // The stream error is read first because the handle is gone after fclose. fclose stands
        // first in the test so the file is closed even after a failed write, and its own failure
        // counts because it flushes the last buffer.
        const bool bad = ferror(fp) != 0;
        if (fclose(fp) != 0 || bad)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), name.c_str(), detail.c_str(),
                                           strerror(errno ? errno : EIO)));
    }
    if (output.empty()) return;
    int err = 0;
    const std::string staged = stageOutput(output, &err);
    std::unique_ptr<IOHandle> out;
    if (!staged.empty()) {
        out = openOutputHandle(staged.c_str());
        if (!out) err = errno;
    }
    if (!out) throw RuntimeError(name + ": Failed open output file " + output + ": " + strerror(err));
    RepeatUtils::Model model;
    stat.estimate(model, minGroupCount, minDecay);
    // An empty model file would read as a model that knows nothing.
    if (model.distributions.empty())
        throw RuntimeError(name + ": no repeat context had enough reads for a model; nothing written to " + output);
    const bool ok = model.save(out.get());
    if (!ok || out->close() != 0)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), name.c_str(), output.c_str(),
                                       out->strerror()));
}

// ------------------------------------------------------------------ engine

HiFiHPModeler::Engine::Engine(const AlgoContext& ctx, HiFiHPModeler& algo) : Algo::Engine(ctx, algo), modeler(algo) {
    // Each engine gets its own copies, since setContig and prefetch are called on them for that
    // engine's shard.
    for (const auto& k : algo.knownCaches) known.emplace_back(new VCFCache(*k));
}

void HiFiHPModeler::Engine::init() {
    Algo::Engine::init();
    const RepeatUtils::Settings s = modeler.opts.settings(int(modeler.repeatExtension));
    windowEnd = RepeatUtils::windowRequestEnd(context.shard.end, s);
    for (auto& k : known) k->setContig(context.shard.contig);
}

// Adds the tallies of one stretch to stat. An unphased run makes one pass over all reads, and the
// 1 passed in has no effect. A phased run makes a pass per haplotype, but both add to the same
// stat, so they share one model.
void HiFiHPModeler::Engine::exec(Locus b, Locus e) {
    static ProfileCounter* statCounter = getProfileCounter("stat");
    const RepeatUtils::Settings s = modeler.opts.settings(int(modeler.repeatExtension));
    if (!shard.prepare(context, s, modeler.opts.readFlagMask, known, b, e)) return;
    ProfileTimer timer(statCounter);
    collectStats(1, b, e);
    if (modeler.phased) collectStats(2, b, e);
    shard.reads.clear();
}

namespace {

// Gives 0 for a read that is no BAM record or has no HP tag. The phased passes ask for 1 and 2, so
// both leave such reads out.
int hpTag(const Read& r) {
    const BAMRead* br = dynamic_cast<const BAMRead*>(&r);
    if (!br) return 0;
    const uint8_t* t = bam1_aux_find(&br->bam, "HP");
    return t ? aux_int_value(t) : 0;
}

}  // namespace

// Tallies how many copies the reads show at each reference repeat, and keeps a tally only where
// the reads agree with the reference count. The spread around that count is then taken as read
// error, not as a variant.
void HiFiHPModeler::Engine::collectStats(int h, Locus b, Locus e) {
    selected.clear();
    selectedList.clear();
    for (Read* r : shard.reads) {
        if (r->mapq < modeler.opts.minMapQual) continue;
        if (modeler.phased && hpTag(*r) != h) continue;
        selected.push_back(r);
        selectedList.push_back(r);
    }
    RepeatUtils::noiseProfile(selectedList, shard.window, nullptr, nullptr, shard.noise);
    shard.startWalk(selected);
    const int flank = int(modeler.repeatExtension);
    for (Locus a = b; a < e; ++a) {
        const RepeatUtils::Repeat& rep = shard.repeats[a - b];
        if (rep.empty()) continue;
        // The table entry sits on the base before its repeat, which covers q up to q + S. Six
        // copies of a 2-base unit give S = 12.
        const Locus q = a + 1;
        const int L = int(rep.unit.size());
        const int c = int(rep.count);
        const int S = c * L;
        unsigned good = 0, bad = 0;
        counts.clear();
        for (const Read* r : shard.covering(q)) {
            int d = 0;
            // The read must reach at least one base past the repeat, or it cannot show where the
            // repeat ends.
            if (r->end <= q + Locus(S)) continue;  // not measured: no verdict
            if (!RepeatUtils::measureRead(*r, shard.window, q, rep.unit, rep.count, shard.noise, d)) {
                ++bad;
                continue;
            }
            ++good;
            // d is the difference from the reference length in bases, and the division drops part
            // copies. With S = 12 and L = 2, d = -2 gives 5 copies and d = 1 gives 13 / 2 = 6.
            ++counts[(S + d) / L];
        }
        // Drops sites with too many failed measurements: 30 good and 4 bad reads pass in a phased
        // run (30 >= 8) but not in an unphased one, which asks for ten to one (30 < 40).
        if (counts.empty() || good < 2 * bad || (!modeler.phased && good < 10 * bad)) continue;
        if (counts.size() == 1) {
            if (counts.begin()->first != c) continue;
        } else {
            // Finds the two most frequent counts; the entry met first wins a tie. With at least
            // two entries, runner is sure to be set.
            auto mode = counts.end(), runner = counts.end();
            for (auto it = counts.begin(); it != counts.end(); ++it)
                if (mode == counts.end() || it->second > mode->second) mode = it;
            for (auto it = counts.begin(); it != counts.end(); ++it)
                if (it != mode && (runner == counts.end() || it->second > runner->second)) runner = it;
            // The commonest count must be the reference one, with the runner-up one copy away and
            // clearly behind. At a minDecay of 1.5, 20 reads against 12 pass (18 needed), but 20
            // against 14 do not (21 needed).
            if (mode->first != c || std::abs(runner->first - mode->first) > 1 ||
                double(mode->second) < double(runner->second) * modeler.minDecay)
                continue;
        }
        RepeatUtils::Code code;
        if (!RepeatUtils::contextCode(shard.window, q, L, rep.count, flank, code)) continue;
        stat.addCounts(code, counts);
    }
}

// Swaps the tallies out without copying and leaves stat empty, so the next result does not count
// them again. The receiver owns the result.
Algo::Result* HiFiHPModeler::Engine::done() {
    std::unique_ptr<Result> r(new Result);
    r->stat.entries.swap(stat.entries);
    stat.entries.clear();
    return r.release();
}

TemplateAlgoBuilder<HiFiHPModeler> hifiHPModelerBuilder("RepeatModel", "");
