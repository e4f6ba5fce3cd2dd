/*
 * Compares eval records with comp records at the same position and adds each pair to counters
 * split by tracks, expression state and novelty. The constructor turns the options into track
 * lists and opens a cache per file; init() then builds stratifiers and modules and fixes the size
 * of the flat cell array, which an engine's init() relies on. An engine's exec() gathers the
 * records of its range, pairs them position by position, and uses stratify() and countPair() to
 * update cells of its own. Its done() hands those cells over as a Result, merge() folds them into
 * merged, and the algorithm's done() writes the report.
 */
#include "algo/evaluation/VariantEvaluator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "algo/algo/OptionParser.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"

namespace {

TemplateAlgoBuilder<VariantEvaluator> builder("VariantEvaluator", "__INTERNAL__");

// Options without a short letter carry 0 there: getopt then returns 0 and the row index gives the
// name. The null row ends the table.
const OptionSpec kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"known", 1, 'k', "Track of known variants: the name of a --comp track (its\n--name) or dbsnp", OPT_TEXT},
    {"comp", 1, 0, "Comparison file", OPT_INPUT_FILE},
    {"eval", 1, 0, "Evaluation file (required)", OPT_INPUT_FILE},
    {"name", 1, 0, "Track name for the next comp or eval file", OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// CompRod and EvalRod: one state per track, selected by the pair's part.
class TrackRod : public VariantEvaluator::Stratifier {
public:
    TrackRod(const char* name, const std::vector<std::string>& names, TrackVariant VariantPair::*part)
        : name_(name), names_(names), part_(part) {}
    const char* name() const override { return name_; }
    const std::vector<std::string>& states() const override { return names_; }
    void stratify(const VariantPair& pair, std::vector<bool>& selected) const override {
        selected.assign(names_.size(), false);
        // clear(t) keeps the track number in a slot without a record, so an unmatched pair still
        // lands in its track's state. A track of -1 selects nothing, and stratify() then yields no
        // strata at all.
        const int32_t t = (pair.*part_).track;
        if (t >= 0 && size_t(t) < names_.size()) selected[size_t(t)] = true;
    }

private:
    // Held as a bare pointer, so the text must outlive the object; makeStratifiers passes string
    // literals.
    const char* name_;
    std::vector<std::string> names_;
    TrackVariant VariantPair::*part_;
};

// Has one state, which each pair selects, so it multiplies the cell count by one and leaves the
// counting as it is.
class JexlExpression : public VariantEvaluator::Stratifier {
public:
    const char* name() const override { return "JexlExpression"; }
    const std::vector<std::string>& states() const override { return states_; }
    void stratify(const VariantPair&, std::vector<bool>& selected) const override {
        selected.assign(states_.size(), true);
    }

private:
    std::vector<std::string> states_{"none"};
};

class Novelty : public VariantEvaluator::Stratifier {
public:
    explicit Novelty(const std::set<int32_t>& known) : known_(known) {}
    const char* name() const override { return "Novelty"; }
    const std::vector<std::string>& states() const override { return states_; }
    void stratify(const VariantPair& pair, std::vector<bool>& selected) const override {
        // A pair is known when both records are present and the comp track is in the known set. A
        // comp record without an eval partner is therefore novel.
        const bool known = pair.eval.event && pair.comp.event && known_.count(pair.comp.track);
        selected.assign(3, false);
        // Two states are set for each pair, "all" and one of the other two, so a pair is counted
        // in two strata.
        selected[0] = true;
        selected[known ? 1 : 2] = true;
    }

private:
    std::set<int32_t> known_;
    std::vector<std::string> states_{"all", "known", "novel"};
};

}  // namespace

// The order fixes the cell layout: stratify() and the cell count both run through this list, and
// the last entry varies fastest. Changing it renumbers the strata, so anything that decodes a cell
// index must follow the same order.
std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> makeStratifiers(const std::vector<std::string>& compNames,
                                                                           const std::vector<std::string>& evalNames,
                                                                           const std::set<int32_t>& knownComps) {
    std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> v;
    v.push_back(std::make_unique<TrackRod>("CompRod", compNames, &VariantPair::comp));
    v.push_back(std::make_unique<TrackRod>("EvalRod", evalNames, &VariantPair::eval));
    v.push_back(std::make_unique<JexlExpression>());
    v.push_back(std::make_unique<Novelty>(knownComps));
    return v;
}

VariantEvaluator::VariantEvaluator(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc, argv), merged(std::make_unique<Result>()) {
    OptionParser parser;
    parser.add(kOptions);
    // Help mode stops here with empty track lists; init() and done() test the same mode and return
    // early.
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] "
                      "--eval eval.vcf[.gz] --comp truth.vcf[.gz] report.txt\n\n"
                      "Every sample column of an eval file is evaluated: the per-sample counts\n"
                      "are over all its samples, no-calls included. A record with no allele\n"
                      "(ALT '.', or only the any-other allele as in a gVCF's reference blocks)\n"
                      "is no site of any table, in eval and comp files alike.\n\n");
        return;
    }
    // Keyed by name: a later file under a name replaces the earlier one.
    std::map<std::string, std::string> comps, evals;
    std::set<std::string> knownNames;
    const char* pendingName = nullptr;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            const char* opt;
            if (c == 'd')
                opt = "dbsnp";
            else if (c == 'k')
                opt = "known";
            else if (c == 0)
                opt = parser.row(size_t(longindex)).name;
            else
                throwUnknownOption(name);
            const char* value = optarg;
            if (!strcmp(opt, "name")) {
                pendingName = value;
                continue;
            }
            if (!strcmp(opt, "known")) {
                // A comp track name, not a file.
                knownNames.insert(value);
                continue;
            }
            const bool strict = strcmp(opt, "dbsnp") != 0;
            if (!checkVcfContigs(ctx.reference, value, strict))
                throw InvalidArgument(name + ": Contigs in vcf " + value + " are not compatible with reference");
            if (!strcmp(opt, "dbsnp"))
                comps["dbsnp"] = value;
            else if (!strcmp(opt, "comp"))
                comps[pendingName ? pendingName : "comp"] = value;
            else
                evals[pendingName ? pendingName : "eval"] = value;
        }
        outputPath = takeOutputArgument(name, argc, argv);
        parser.reset();
    } catch (...) {
        // The state behind getopt is process-wide, as the global optarg shows, so a failed parse
        // resets it too before the error travels on.
        parser.reset();
        throw;
    }
    checkRequiredInputs(name, ctx, true, false);
    if (evals.empty()) throw InvalidArgument(name + ": no evaluation track");
    // A misspelt track name would silently make every call "novel".
    for (const std::string& k : knownNames)
        if (!comps.count(k)) throw InvalidArgument(name + ": --known " + k + " names no --comp or --dbsnp track");
    // The map yields names in sorted order, and a name's position in compNames becomes its track
    // number. With tracks "comp" and "dbsnp" and --known dbsnp, comp is 0, dbsnp is 1 and
    // knownComps holds 1; the number is therefore taken before the name is pushed.
    for (const auto& entry : comps) {
        if (knownNames.count(entry.first)) knownComps.insert(int32_t(compNames.size()));
        compNames.push_back(entry.first);
        compFiles.push_back(entry.second);
    }
    for (const auto& entry : evals) {
        evalNames.push_back(entry.first);
        evalFiles.push_back(entry.second);
    }
    // One cache per file in list order: exec() uses the cache index as the track number.
    for (const std::string& f : evalFiles) evalCaches.push_back(std::make_unique<VCFCache>(f.c_str()));
    for (const std::string& f : compFiles) compCaches.push_back(std::make_unique<VCFCache>(f.c_str()));
    ownInputs.insert(ownInputs.end(), evalFiles.begin(), evalFiles.end());
    ownInputs.insert(ownInputs.end(), compFiles.begin(), compFiles.end());
    outputs.push_back(outputPath);
}

VariantEvaluator::~VariantEvaluator() {}

void VariantEvaluator::init() {
    if (context->mode == MODE_HELP) return;
    Algo::init();
    // Every table is stratified by comparison track: without one each is
    // empty. Refused before anything is written.
    if (compNames.empty()) throw InvalidArgument(name + ": no comparison track (--comp or --dbsnp)");
    stratifiers = makeStratifiers(compNames, evalNames, knownComps);
    // The modules keep this pointer and see the total that merge() builds up, so merged must not
    // be replaced by another object after this line.
    modules = makeEvaluationModules(&merged->processedLoci);
    stratifierStates.clear();
    // Modules times the states of each stratifier: 8 modules, 2 comp tracks, 1 eval track, 1
    // expression state and 3 novelty states give 48 cells.
    cellCount = uint32_t(modules.size());
    for (const auto& s : stratifiers) {
        stratifierStates.push_back(s->states());
        cellCount *= uint32_t(s->states().size());
    }
    merged->cells.clear();
    // The cells start out null. A module creates its counters on the first pair it counts, so a
    // null cell means nothing was counted there.
    merged->cells.resize(cellCount);
    // Written aside and renamed when the run succeeds.
    int err = 0;
    stagedPath = stageOutput(outputPath, &err);
    if (stagedPath.empty())
        throw InvalidArgument(name + ": failed to open output file " + outputPath + ": " + strerror(err));
}

Algo::Engine* VariantEvaluator::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Takes ownership of result and frees it on return, together with whatever was not moved out of
// it.
void VariantEvaluator::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    merged->processedLoci += r->processedLoci;
    const size_t m = modules.size();
    for (size_t i = 0; i < r->cells.size() && i < merged->cells.size(); ++i) {
        if (!r->cells[i]) continue;
        // The first counters to arrive for a cell are moved in whole; later ones are added by the
        // module that owns the cell. Since a cell is stratum * m + module, cell 19 with m = 8
        // belongs to module 3 of stratum 2.
        if (!merged->cells[i])
            merged->cells[i] = std::move(r->cells[i]);
        else
            modules[i % m]->merge(merged->cells[i], r->cells[i]);
    }
}

void VariantEvaluator::done() {
    if (context->mode == MODE_HELP) return;
    writeReport(stagedPath);
    evalCaches.clear();
    compCaches.clear();
}

void VariantEvaluator::stratify(const VariantPair& pair, std::vector<uint32_t>& strata,
                                std::vector<std::vector<bool>>& selection) const {
    strata.clear();
    selection.resize(stratifiers.size());
    for (size_t k = 0; k < stratifiers.size(); ++k) {
        stratifiers[k]->stratify(pair, selection[k]);
        // One stratifier without a selected state is enough to leave strata empty, and countPair()
        // then counts nothing.
        if (std::find(selection[k].begin(), selection[k].end(), true) == selection[k].end()) return;
    }
    // Odometer over the selected states, the last stratifier turning
    // fastest; filled from the back so nothing is overwritten before use.
    strata.push_back(0);
    // Each round replaces a partial number s by s * radix + state. With state counts 2, 1, 1, 3,
    // the second comp track selected and novelty "all" and "known", the list goes 0, 1, 1, 1 and
    // ends as 3, 4.
    for (size_t k = 0; k < stratifiers.size(); ++k) {
        const std::vector<bool>& sel = selection[k];
        const uint32_t radix = uint32_t(sel.size());
        const size_t count = size_t(std::count(sel.begin(), sel.end(), true));
        const size_t n = strata.size();
        strata.resize(n * count);
        for (size_t i = n; i-- > 0;) {
            const uint32_t base = strata[i] * radix;
            size_t q = 0;
            for (uint32_t st = 0; st < radix; ++st)
                if (sel[st]) strata[i * count + q++] = base + st;
        }
    }
}

// One view serves all strata and modules, so genotypes and allele lists are worked out at most
// once per pair. Stratum 4 with 8 modules touches cells 32 to 39.
void VariantEvaluator::countPair(const VariantPair& pair, std::vector<std::unique_ptr<Evaluation>>& cells,
                                 const std::vector<uint32_t>& strata, PairView::Scratch& scratch) const {
    PairView view(pair, scratch);
    const size_t m = modules.size();
    for (uint32_t s : strata)
        for (size_t k = 0; k < m; ++k) modules[k]->update(cells[size_t(s) * m + k], view);
}

// ------------------------------------------------------------------ engine

VariantEvaluator::Engine::Engine(const AlgoContext& ctx, VariantEvaluator& algo)
    : Algo::Engine(ctx, algo), owner(algo) {
    // Copied from the algorithm's caches so that the engine moves and fetches through objects of
    // its own. Engines must therefore be built before the algorithm's done() clears the originals.
    for (const auto& c : algo.evalCaches) evalCaches.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& c : algo.compCaches) compCaches.push_back(std::make_unique<VCFCache>(*c));
}

void VariantEvaluator::Engine::init() {
    Algo::Engine::init();
    for (auto& c : evalCaches) c->setContig(context.shard.contig);
    for (auto& c : compCaches) c->setContig(context.shard.contig);
    // done() leaves the cells empty, so this sizing has to happen again before another exec()
    // indexes them.
    cells.clear();
    cells.resize(owner.cellCount);
    processedLoci = 0;
}

void VariantEvaluator::Engine::exec(Locus begin, Locus end) {
    entries.clear();
    {
        static ProfileCounter* fetchCounter = getProfileCounter("fetch");
        SampledProfileTimer timer(fetchCounter);
        // Eval files are read first; together with the stable sort below this puts eval entries
        // ahead of comp entries at a position.
        for (int side = 0; side < 2; ++side) {
            auto& caches = side == 0 ? evalCaches : compCaches;
            for (size_t i = 0; i < caches.size(); ++i) {
                fetched.clear();
                caches[i]->prefetch(begin, end);
                caches[i]->fetchSites(begin, end, fetched);
                for (const VCFCache::Event* ev : fetched) {
                    // A record starting before the shard belongs to the shard holding its position.
                    if (ev->pos < begin || ev->pos >= end) continue;
                    Entry e;
                    e.pos = ev->pos;
                    e.isEval = side == 0;
                    // The entry fills one side of its pair. The other stays empty with track -1
                    // until evaluatePosition() assigns a track to it.
                    TrackVariant& part = side == 0 ? e.pair.eval : e.pair.comp;
                    (side == 0 ? e.pair.comp : e.pair.eval).clear(-1);
                    part.set(ev, int32_t(i));
                    // A record with no allele (ALT ".", a gVCF block of the
                    // any-other allele only) calls nothing: no site of any
                    // table, eval or comp, as in the VCF of the same calls.
                    if (part.altCount == 0) continue;
                    entries.push_back(e);
                }
            }
        }
        // Eval entries stay ahead of comp entries at each position.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.pos < b.pos; });
    }
    {
        static ProfileCounter* evalCounter = getProfileCounter("eval");
        SampledProfileTimer timer(evalCounter);
        // Hands over runs of equal position as half-open ranges: positions 100, 100, 105 give
        // entries 0 to 2 and then 2 to 3.
        for (size_t i = 0; i < entries.size();) {
            size_t j = i + 1;
            while (j < entries.size() && entries[j].pos == entries[i].pos) ++j;
            evaluatePosition(entries.data() + i, entries.data() + j);
            i = j;
        }
    }
    // Counts the whole range, including positions without a record, and adds up over several
    // calls.
    processedLoci += end - begin;
}

// Repeats the pairing for each combination of an eval and a comp track. The pair slots are
// overwritten in each round, so a round must finish counting before the next begins. An eval
// record is counted once per comp track, with an empty comp side when nothing matched.
void VariantEvaluator::Engine::evaluatePosition(Entry* first, Entry* last) {
    const int32_t nEval = int32_t(owner.evalNames.size());
    const int32_t nComp = int32_t(owner.compNames.size());
    for (int32_t e = 0; e < nEval; ++e) {
        for (int32_t c = 0; c < nComp; ++c) {
            // Drops the match left from the previous eval track and sets the track number, so that
            // an unmatched comp record can still be stratified under e.
            for (Entry* p = first; p != last; ++p)
                if (!p->isEval && p->pair.comp.track == c) p->pair.eval.clear(e);
            for (Entry* p = first; p != last; ++p) {
                if (!p->isEval || p->pair.eval.track != e) continue;
                p->pair.comp.clear(c);
                int best = 0;
                for (Entry* j = first; j != last; ++j) {
                    if (j->isEval || j->pair.comp.track != c) continue;
                    const int q = matchQuality(p->pair.eval, j->pair.comp);
                    if (q == 0) continue;
                    // The first compatible record is taken, and later the first with the same
                    // alleles replaces it. Qualities 1, 1, 2, 2 take the first record, keep it,
                    // switch to the third and keep that one.
                    if ((q == 1 && !p->pair.comp.event) || (q == 2 && best < 2)) p->pair.comp = j->pair.comp;
                    // Marked for each match, even when the eval record prefers another comp
                    // record; otherwise this one would be counted again below as unmatched.
                    j->pair.eval = p->pair.eval;
                    best = std::max(best, q);
                }
            }
            // Emptied per track combination because the last loop reads an empty list as "no eval
            // record here".
            strata.clear();
            for (Entry* p = first; p != last; ++p) {
                if (!p->isEval || p->pair.eval.track != e) continue;
                owner.stratify(p->pair, strata, selection);
                owner.countPair(p->pair, cells, strata, scratch);
            }
            // A comp record no eval record matched counts under the strata
            // of the last eval record of this track here, if there is one.
            for (Entry* p = first; p != last; ++p) {
                if (p->isEval || p->pair.comp.track != c || p->pair.eval.event) continue;
                // A comp record on its own has both track numbers set and falls under "all" and
                // "novel". Further unmatched records of this round reuse the same strata.
                if (strata.empty()) owner.stratify(p->pair, strata, selection);
                owner.countPair(p->pair, cells, strata, scratch);
            }
        }
    }
}

// Moves the counters out instead of copying them. The raw pointer carries ownership, which merge()
// takes up.
Algo::Result* VariantEvaluator::Engine::done() {
    auto r = std::make_unique<Result>();
    r->processedLoci = processedLoci;
    r->cells = std::move(cells);
    cells.clear();
    processedLoci = 0;
    return r.release();
}
