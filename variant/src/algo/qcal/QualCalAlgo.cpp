/*
 * Counts how read bases compare with the reference and writes the result as a table, or merges or
 * plots tables made earlier. The constructor settles the mode: a merge reads its parts there,
 * while plotting and the writing of the table wait for done(). In a calibration run each engine
 * step picks its reads, fetches the reference and known sites around them, and counts the reads in
 * chunks, possibly on several threads. Counts go into one model per thread, copied from the main
 * model, so counting itself takes no lock; done() folds these models into the main one before
 * writing.
 */
#include "algo/qcal/QualCalAlgo.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <tuple>
#include <utility>

#include "algo/algo/OptionParser.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/SameFile.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/qcal/ReadQualCal.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// The largest --cycle_val_max: see its row. A table read from a file may
// declare up to kQCalMaxCycleValue; its slots follow the cycles it holds.
constexpr int kMaxCycleOption = 10000;

// The ranges in this table repeat the limits given to parseIntOption in the constructor:
// 1073741824 is 1 << 30 and 10000 is kMaxCycleOption. Change both places together.
const OptionSpec kOptions[] = {
    {"known_sites", 1, 'k', "Known polymorphic sites (VCF) left out of the counts; each one\ngiven adds one",
     OPT_INPUT_FILE},
    {"merge", 0, 0, "Merge the tables given after the output into it"},
    {"plot", 0, 0, "Plot mode: write the plot table of --before, --after and --qcal"},
    {"chunk_size", 1, 0, "Reads per counting task", OPT_NUMBER, "[0,1073741824]", "1000", OPT_TUNING},
    // The cycle tables hold 2 x value + 1 slots per quality and event in every thread: the largest value
    // covers reads of any short-read platform in some 200 MB, 1000000 asked for more than machines have.
    {"cycle_val_max", 1, 0, "Largest machine cycle the table holds, at most 10000", OPT_NUMBER, "[1,10000]", "500",
     OPT_TUNING},
    {"before", 1, 0, "'before' calibration table (plot mode only)", OPT_INPUT_FILE},
    {"after", 1, 0, "'after' calibration table (plot mode only)", OPT_INPUT_FILE},
    {"qcal", 1, 0, "Third calibration table of the plot, labelled QCal (plot mode\nonly)", OPT_INPUT_FILE},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// ------------------------------------------------------------------ algo

QualCal::QualCal(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionParser parser;
    parser.add(kOptions);
    if (ctx.mode == MODE_HELP) {
        modeMask |= 1u << 31;
        fprintf(stderr,
                "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.txt\nor in plot mode,\n"
                "  driver --algo %s --plot --before output.txt [plot_options] plot.csv\n\n",
                name.c_str(), name.c_str(), name.c_str());
        parser.printHelp(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    modeMask |= (1u << MODE_SHARDED) | (1u << MODE_NON_TRAVERSAL);
    std::string before, after, qcal;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // The short option comes back as 'k' and is mapped to its long name, so both spellings
            // share one branch below. longindex is used only when c is 0; any other value leaves
            // opt null and is refused.
            const char* opt = c == 'k' ? "known_sites" : c == 0 ? parser.row(size_t(longindex)).name : nullptr;
            if (!opt) throwUnknownOption(name);
            if (!strcmp(opt, "known_sites")) {
                knownSitesPaths.push_back(optarg);
                ownInputs.push_back(optarg);
                // Contigs can be compared only when a reference was given; without one this check
                // is skipped.
                if (ctx.reference && !checkVcfContigs(ctx.reference, optarg, false))
                    throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
            } else if (!strcmp(opt, "merge")) {
                mergeMode_ = true;
            } else if (!strcmp(opt, "plot")) {
                plotMode_ = true;
            } else if (!strcmp(opt, "chunk_size")) {
                chunkSize = parseIntOption(name, opt, optarg, 0, 1 << 30);
            } else if (!strcmp(opt, "cycle_val_max")) {
                model.setMaxCycleValue(parseIntOption(name, opt, optarg, 1, kMaxCycleOption));
            } else if (!strcmp(opt, "before")) {
                before = optarg;
            } else if (!strcmp(opt, "after")) {
                after = optarg;
            } else if (!strcmp(opt, "qcal")) {
                qcal = optarg;
            } else if (!strcmp(opt, "read_flag_mask")) {
                readFlagMask = parseReadFlagMask(int(readFlagMask), optarg, int(kFixedFlagBits));
            }
        }
        parser.reset();
    } catch (...) {
        // The parser is reset on the failing path too, so that an exception leaves no
        // half-finished parse behind. On the normal path optind is still read after the reset and
        // must by then point at the first positional argument.
        parser.reset();
        throw;
    }
    if (optind >= argc) throwMissingOutput(name);
    outputPath = argv[optind];
    refuseStandardOutput(name, outputPath);
    outputs.push_back(outputPath);
    // Arguments left after the output path. With "out.txt a.txt b.txt" optind points at out.txt
    // and rest is 2; only merge mode accepts such extras, as its partial tables.
    const int rest = argc - optind - 1;
    if (rest > 0 && !mergeMode_) throwExtraArgument(name);
    // The plot tables are read in plot mode only: elsewhere they would be
    // taken and never opened.
    const auto refusePlotTables = [&](const char* mode) {
        const std::pair<const char*, const std::string*> tables[] = {
            {"before", &before}, {"after", &after}, {"qcal", &qcal}};
        for (const auto& t : tables)
            if (!t.second->empty())
                throw InvalidArgument(name + ": --" + t.first + " is read in plot mode only (--plot), not in " +
                                      mode + " mode");
    };

    // Without reads to traverse exactly one of merge and plot must be chosen. Both branches return
    // before the calibration checks further down, which require a reference and reads.
    if (ctx.mode == MODE_NON_TRAVERSAL) {
        if (!mergeMode_ && !plotMode_)
            throw InvalidArgument(name + ": --merge or --plot option is expected, or missing input reference and bam files");
        if (mergeMode_ && plotMode_) throw InvalidArgument(name + ": --merge and --plot options are mutually exclusive");
        if (mergeMode_) {
            refusePlotTables("merge");
            if (rest <= 0) throw InvalidArgument(name + ": no partial files for merge");
            for (int i = 0; i < rest; ++i) ownInputs.push_back(argv[optind + 1 + i]);
            // The merge is finished here, inside the constructor: the main model then holds the
            // summed parts, and done() only has to write it.
            mergePartials(rest, argv + optind + 1);
            return;
        }
        // The order of these lines is the order of the plot's sections, and the second string
        // becomes the last column of each row. A non-empty plotInputs is also what tells done() to
        // plot.
        if (!before.empty()) plotInputs.emplace_back(before, "Before");
        if (!after.empty()) plotInputs.emplace_back(after, "After");
        if (!qcal.empty()) plotInputs.emplace_back(qcal, "QCal");
        if (plotInputs.empty()) throw InvalidArgument(name + ": no input for plot");
        for (const auto& p : plotInputs) ownInputs.push_back(p.first);
        return;
    }

    if (mergeMode_) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    if (plotMode_) throw InvalidArgument(name + ": --plot must not have input reference or bam files");
    refusePlotTables("calibration");
    checkRequiredInputs(name, ctx, true, true);
    ReadFileHeader* header = ctx.reads->getHeader();
    // Set before the return for missing read groups and before any thread model exists, because
    // threadModel() copies the main model as it stands.
    if (header) model.runDigest = readHeaderDigest(*header);
    if (!header || header->readGroups.empty()) {
        fprintf(stderr, "%s: No read group in input bam files, skipped\n", name.c_str());
        return;
    }
    // Read groups are entered in the main model now, so that the thread copies made later start
    // with the same ids. The engines look these ids up once and use them with every copy.
    for (const ReadGroup& rg : header->readGroups) {
        if (rg.platform)
            model.getRGId(rg.id, rg.platformUnit, rg.platform);
        else
            fprintf(stderr, "%s: No platform information for read group %s, ignored\n", name.c_str(), rg.id);
    }
    if (knownSitesPaths.empty())
        fprintf(stderr, "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
                name.c_str());
    for (const std::string& path : knownSitesPaths) knownSites.emplace_back(new VCFCache(path.c_str()));
}

QualCal::~QualCal() = default;

void QualCal::mergePartials(int count, char** paths) {
    // Done before any table is read, since a part given twice would be counted twice.
    checkDistinctParts(name, std::vector<std::string>(paths, paths + count));
    // Parts are read and added one at a time, so only one partial table is held besides the
    // running total. A part that cannot be read ends the merge with an exception, out of the
    // constructor.
    for (int i = 0; i < count; ++i) {
        std::vector<std::unique_ptr<QCalDataUnit[]>> tables;
        if (!model.readPartialTable(paths[i], tables))
            throw InvalidArgument(name + ": failed to read partial table " + paths[i]);
        model.mergeTables(tables);
    }
}

void QualCal::init() {
    Algo::init();
    intervalEnds.load(context->intervals);
}

// The lock covers the growth of the vector and the creation of the model, not the counting done
// with it. The returned reference survives a later resize because the vector holds pointers. Each
// new model is a copy of the main one, which therefore must not receive counts while threads are
// still counting, or a late copy would bring them in again.
AlignQualBase& QualCal::threadModel() {
    const size_t slot = size_t(thread_coop::worker_id() + 1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (threadModels_.size() <= slot) threadModels_.resize(slot + 1);
    if (!threadModels_[slot]) threadModels_[slot].reset(new AlignQualBase(model));
    return *threadModels_[slot];
}

Algo::Engine* QualCal::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void QualCal::done() {
    if (!plotInputs.empty()) {
        writePlot(stageOutput(outputPath));
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // After a merge there are no thread models and the main model already holds the totals, so
    // this loop does nothing. The lock keeps threadModel() out while the slots are folded and
    // cleared.
    for (auto& m : threadModels_)
        if (m) model.mergeModel(*m);
    threadModels_.clear();
    model.writeTable(stageOutput(outputPath), context->mode == MODE_SHARDED);
}

// Writes one CSV section per input table. The entries of a table are first gathered into cells by
// read group, covariate, value and event, and the empirical quality is then computed from the
// summed counts of a cell, not averaged over its entries.
void QualCal::writePlot(const std::string& path) {
    FILE* fp = fopenRunFile(path.c_str());
    if (!fp) throw RuntimeError(formatError(ERR_FMT("Failed to open file %s: %s\n"), path.c_str(), strerror(errno)));
    // Closes the file if reading a table throws before the explicit close at the end.
    std::unique_ptr<FILE, int (*)(FILE*)> closer(fp, fclose);
    fprintf(fp,
            "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
            "AverageReportedQuality,Accuracy,Recalibration\n");
    static const char* const kCovariates[] = {"Context", "Cycle", "QualityScore"};
    static const char* const kEvents[] = {"Base Substitution", "Base Insertion", "Base Deletion"};
    for (const auto& input : plotInputs) {
        std::unique_ptr<ReadQualCal> table(new ReadQualCal(input.first, true));
        table->init(false);
        // Read group, index into kCovariates, value as text, index into kEvents. The map's order
        // is the row order, and values sort as text, so cycle 10 comes before cycle 2.
        typedef std::tuple<std::string, int, std::string, int> Key;
        std::map<Key, QCalDataUnit> cells;
        // Several entries can fall into one cell: qualities that truncate to the same integer, or
        // context and cycle entries that differ only in the key part dropped here. A cell without
        // observations is replaced, as its reported quality carries no weight.
        auto add = [&](const Key& key, const QCalDataUnit& d) {
            auto it = cells.find(key);
            if (it == cells.end() || it->second.observations == 0) {
                cells[key] = d;
                return;
            }
            QCalDataUnit& a = it->second;
            const double x = double(a.observations), y = double(d.observations);
            // Reported qualities are averaged as error probabilities, weighted by observations.
            // 100 observations at 20 and 100 at 30 give (100 x 0.01 + 100 x 0.001) / 200 = 0.0055,
            // which is 22.6 and not 25.
            if (x + y > 0)
                a.reported = -10.0 * log10((x * pow(10.0, -a.reported / 10.0) + y * pow(10.0, -d.reported / 10.0)) /
                                           (x + y));
            a.observations += d.observations;
            a.errors += d.errors;
        };
        for (const auto& rg : table->loaded()) {
            for (int ev = 0; ev < kQCalEvents; ++ev) {
                for (const auto& q : rg.second.quality[ev])
                    add(Key(rg.first, 2, std::to_string(int(q.second.reported)), ev), q.second);
                for (const auto& c : rg.second.context[ev]) add(Key(rg.first, 0, c.first.second, ev), c.second);
                for (const auto& c : rg.second.cycle[ev])
                    add(Key(rg.first, 1, std::to_string(c.first.second), ev), c.second);
            }
        }
        const double cap = double(table->args.max_quality);
        for (auto& e : cells) {
            QCalDataUnit& d = e.second;
            d.empirical = empiricalQuality(d.observations, cap, d.reported, d.errors);
            // Errors are stored multiplied by kQCalErrorScale and divided back for printing only.
            // The Accuracy column is empirical minus reported, so 28 against 30 prints -2.00.
            fprintf(fp, "%s,%s,%s,%s,%ld,%.2f,%.2f,%.2f,%.2f,%s\n", std::get<0>(e.first).c_str(),
                    std::get<2>(e.first).c_str(), kCovariates[std::get<1>(e.first)], kEvents[std::get<3>(e.first)],
                    long(d.observations), double(d.errors) / kQCalErrorScale, d.empirical, d.reported,
                    d.empirical - d.reported, input.second.c_str());
            fflush(fp);
        }
    }
    // The stream's error state and errno are saved before fclose, which may change errno.
    const bool failed = ferror(fp) != 0;
    const int err = errno;
    // Ownership is given up so that fclose can be called and checked here; buffered data may fail
    // to reach the disk only at that point. Keeping the closer armed would close the file twice.
    closer.release();
    if (fclose(fp) != 0 || failed)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to file %s: %s\n"), path.c_str(),
                                       strerror(failed ? err : errno)));
}

// ---------------------------------------------------------------- engine

QualCal::Engine::Engine(const AlgoContext& ctx, QualCal& algo) : Algo::Engine(ctx, algo), qc_(algo), prep_(algo.model) {
    const AlignQualBase& main = algo.model;
    if (ctx.reads && ctx.reads->getHeader()) {
        const ReadFileHeader* header = ctx.reads->getHeader();
        // Maps a header's read group index to its id in the model; entries that are not filled in
        // stay -1.
        readGroupMap_.assign(header->readGroups.size(), -1);
        for (const ReadGroup& rg : header->readGroups)
            if (rg.id && size_t(rg.index) < readGroupMap_.size())
                readGroupMap_[size_t(rg.index)] = main.getRGId(rg.id, rg.platformUnit, rg.platform);
    }
    // Each engine has its own copies because setContig and prefetch work on the cache object, and
    // engines may be on different contigs.
    for (const auto& vc : algo.knownSites) knownSites_.emplace_back(new VCFCache(*vc));
}

QualCal::Engine::~Engine() = default;

void QualCal::Engine::init() {
    Algo::Engine::init();
    for (auto& vc : knownSites_) vc->setContig(context.shard.contig);
}

void QualCal::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* fetchReads = getProfileCounter("fetch_reads");
    static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchVcf = getProfileCounter("fetch_vcf");
    static ProfileCounter* update = getProfileCounter("update");
    // Set ahead of the early returns below, so that the window moves on even in a step that counts
    // nothing.
    windowBegin = end;
    const Shard& shard = context.shard;
    Locus minStart = begin;
    // A read is counted in the step where it starts. Only the first step of an interval also takes
    // reads from the gap before it: with [100,200) and [300,400), the step at 300 accepts a read
    // starting at 250 but not one at 180, which belongs to the first interval.
    if (shard.source && begin == shard.source->start) minStart = qc_.intervalEnds(shard.contig, begin);
    std::list<Read*> reads;
    {
        ProfileTimer timer(fetchReads);
        context.reads->fetch(begin, end, int(qc_.readFlagMask), reads);
    }
    const Locus contigLength = context.contig ? Locus(context.contig->length) : Locus(0);
    kept_.clear();
    // Both ranges start inverted, so the first read or window sets them. S and E span the kept
    // reads; WS and WE span the windows of reads with events, which may reach further.
    Locus S = end, E = begin, WS = end, WE = begin;
    int maxEvents = 0;
    for (Read* r : reads) {
        if (uint32_t(r->pos) < uint32_t(minStart)) continue;
        // In SAM a mapping quality of 255 means that none is available; such reads are left out
        // along with those of quality 0.
        if (r->mapq == 0 || r->mapq == 255) continue;
        AlignQualBase::Prepared p = prep_.prepareRead(*r, contigLength);
        if (p.unusable) continue;
        kept_.push_back(r);
        S = std::min(S, r->pos);
        E = std::max(E, r->end);
        if (p.eventCount > 0) {
            WS = std::min(WS, p.windowStart);
            WE = std::max(WE, p.windowEnd);
        }
        maxEvents = std::max(maxEvents, p.eventCount + 2);
    }
    // True when no read was kept, as S is then still end and E still begin.
    if (S >= E) return;
    // The reference is fetched for the union of both spans, so R0 may lie before S; offset below
    // accounts for the difference.
    const Locus R0 = std::min(WS, S), R1 = std::max(E, WE);
    reference_.assign(size_t(R1 > R0 ? R1 - R0 : 0) + 1, 0);
    int n = 0;
    {
        ProfileTimer timer(fetchRef);
        if (R1 > R0) n = context.reference->fetch(shard.contig, uint32_t(R0), uint32_t(R1), reference_.data());
    }
    if (n <= 0) return;
    // Counting stops where the fetched reference stops: with R0 1000, n 50 and E 1100, L is 1050.
    const Locus L = std::min(E, Locus(R0 + Locus(n)));
    {
        ProfileTimer timer(fetchVcf);
        known_.clear();
        // The site window is one base wider than the counted span on both sides. The test on S
        // keeps the subtraction from going below position 0.
        const Locus Q0 = S > 0 ? S - 1 : 0, Q1 = L + 1;
        std::vector<const VCFCache::Event*> events;
        for (auto& vc : knownSites_) {
            events.clear();
            vc->prefetch(Q0, Q1);
            vc->fetchSites(Q0, Q1, events);
            for (const VCFCache::Event* ev : events) {
                const Locus vs = ev->pos, ve = ev->end;
                if (ve <= Q0) continue;
                // Leaving the loop here relies on the sites coming in ascending order of position.
                if (vs >= Q1) break;
                // Positions relative to S, cut to the window and stored as flat begin, end pairs.
                // With S 1000 a site [1020,1021) gives 20, 21; one covering position 999 begins at
                // -1, hence the signed arithmetic. Pairs from several files simply follow each
                // other, neither merged nor sorted across files.
                const int64_t a = int64_t(std::max(vs, Q0)) - int64_t(S), b = int64_t(std::min(ve, Q1)) - int64_t(S);
                if (a < b) {
                    known_.push_back(int32_t(a));
                    known_.push_back(int32_t(b));
                }
            }
        }
    }
    const int offset = int(S - R0);
    // Counts one range of kept reads. The model is asked for inside the call, so it is that of the
    // thread running the task. The reference, site and read group buffers are shared by the tasks
    // of a step and must stay unchanged until they finish.
    auto count = [&, S, L, offset, contigLength, maxEvents](Read* const* first, Read* const* last) {
        AlignQualBase& model = qc_.threadModel();
        ProfileTimer timer(update);
        model.updateReads(S, L, offset, reference_.data(), known_, first, last, maxEvents, contigLength,
                          readGroupMap_);
    };
    const size_t chunk = size_t(qc_.chunkSize);
    // A chunk size of 0 or the lack of a pool counts everything in the calling thread. Otherwise
    // 2500 reads in chunks of 1000 make three tasks, the last with 500 reads.
    if (chunk > 0 && kept_.size() > chunk && context.pool) {
        std::vector<std::future<void>> tasks;
        for (size_t i = 0; i < kept_.size(); i += chunk) {
            Read* const* first = kept_.data() + i;
            Read* const* last = kept_.data() + std::min(kept_.size(), i + chunk);
            tasks.push_back(coop_async(context.pool, [count, first, last] { count(first, last); }));
        }
        // The tasks point into kept_ and read the step's buffers, which the next step overwrites,
        // so exec must not return before they are done.
        coop_wait_all(context.pool, tasks);
    } else {
        count(kept_.data(), kept_.data() + kept_.size());
    }
}

TemplateAlgoBuilder<QualCal> qualCalAlgoBuilder("QualCal", "");
