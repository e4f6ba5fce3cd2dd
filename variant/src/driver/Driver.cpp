#include "driver/Driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoContext.h"
#include "algo/algo/ShardStarts.h"
#include "readdata/bam/BamHandle.h"
#include "base/proc/CrashHandler.h"
#include "driver/DriverOptions.h"
#include "base/ErrorFormat.h"
#include "base/PathName.h"
#include "base/MessageSink.h"
#include "base/RunSecrets.h"
#include "base/OutputName.h"
#include "base/OutputStaging.h"
#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "driver/HelpTopics.h"
#include "driver/RunGuard.h"
#include "driver/ScratchFolder.h"
#include "readdata/io/IOHandle.h"
#include "readdata/genome/IntervalList.h"
#include "algo/algo/OptionParser.h"
#include "base/Profile.h"
#include "base/proc/RunExit.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/bam/ReadGroupModifier.h"
#include "driver/Sharder.h"
#include "base/StringUtil.h"
#include "base/ThreadCoop.h"
#include "base/Version.h"
#include "driver/Walker.h"
#include "base/Settings.h"

namespace {

typedef std::pair<int, int> Segment;  // index of "--algo", one past the segment's end

[[noreturn]] void fail(const char* text) {
    fputs(text, stderr);
    throw RunExit(1);
}

struct Run {
    int argc;
    char** argv;
    OptionParser parser;
    DriverOptions opts;
    std::vector<Segment> segments;
    StatsTable stats;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::vector<std::unique_ptr<Algo>> algos;
    std::string banner;
    // What the run is doing, for a message when it fails unforeseen.
    const char* doing = "reading its options";

    int run();
    int printHelp();
    void openInputs(AlgoContext& ctx);
    void buildContigList();
    void buildAlgos(AlgoContext& ctx);
    void stageInit(thread_coop& pool);
    // The test hook's threads (QUORVANE_TEST_ALGO_THREADS), joined when the
    // run ends however it ends.
    struct HookThreads {
        std::vector<std::thread> threads;
        ~HookThreads() {
            for (std::thread& t : threads) t.join();
        }
    } hookThreads;
    void stageExecute(thread_coop& pool);
    void stageDone(thread_coop& pool);
    void warnOffGridParts(const std::vector<Shard>& regions) const;
    void warnReadOptionsUnused() const;
};

int Run::printHelp() {
    if (segments.empty()) {
        printUsage(argv[0], parser);
        return 0;
    }
    AlgoContext helpContext;
    helpContext.mode = MODE_HELP;
    for (size_t k = 0; k < segments.size(); ++k) {
        if (k > 0) fputc('\n', stderr);
        const Segment& seg = segments[k];
        if (seg.second - seg.first == 1) {
            fputs("Missing algo name\n", stderr);
            continue;
        }
        optind = 1;
        printAlgoHelp(helpContext, seg.second - seg.first - 1, argv + seg.first + 1);
    }
    return 0;
}

void Run::openInputs(AlgoContext& ctx) {
    if (!opts.reference.empty()) {
        opts.referenceHandle.reset(new FAHandle(opts.reference.c_str()));
        ctx.reference = opts.referenceHandle.get();
    }
    for (const std::string& path : opts.inputs)
        stats["input file size"].push_back(std::to_string(long(getFileSize(path.c_str()))));
    int notBam = 0;
    std::vector<BAMHandle*> inputs;
    for (const std::string& path : opts.inputs) {
        opts.inputHandles.push_back(openBamFile(path.c_str(), opts.referenceHandle.get(), 1));
        BAMHandle* h = opts.inputHandles.back().get();
        inputs.push_back(h);
        if (!h->setOptions(opts.cramReadOptions)) throw RunExit(1);
        if (!h->isBam()) ++notBam;
    }
    if (!opts.inputHandles.empty()) {
        opts.readCache.reset(new ReadCache(inputs, opts.readGroupModifiers));
        ctx.reads = opts.readCache.get();
    }
    if (opts.mode != MODE_NON_TRAVERSAL) {
        buildContigList();
        if (notBam == 0)
            stats["reads"].push_back(
                std::to_string((unsigned long)(opts.readCache ? opts.readCache->indexedRecordCount() : 0)));
        else
            opts.readCount = 0;
    }
    ctx.intervals = opts.intervals.get();
}

// The --shard contigs the contig list lacks, joined by ", "; empty when none.
std::string missingShardContigs(const IntervalMap& ranges, const std::map<std::string, int>& index) {
    std::string out;
    for (const auto& entry : ranges) {
        if (index.count(entry.first)) continue;
        if (!out.empty()) out += ", ";
        out += entry.first;
    }
    return out;
}

void Run::buildContigList() {
    if (opts.referenceHandle) {
        opts.referenceHandle->getContigs(contigs, contigIndex);
        if (opts.readCache && opts.readCache->getHeader()->checkContigOrder(contigs, 0) < 0)
            throw RunExit(1);
        contigIndex[kNoCoorName] = int(contigs.size());
        Contig nc;
        nc.name = kNoCoorName;
        contigs.push_back(nc);
        loadDriverIntervals(opts, &contigs);
        if (opts.intervals && opts.intervals->checkContigs(contigs) != 1) {
            const std::string missing = opts.intervals->missingContigs(contigs);
            if (missing.empty()) fail("The contigs in the interval list don't match the reference\n");
            fprintf(stderr, "The contigs in the interval list don't match the reference: not in the reference: %s\n",
                    missing.c_str());
            throw RunExit(1);
        }
        // A part of a contig the reference lacks would be an empty part.
        const std::string missingShards = missingShardContigs(opts.shardRanges, contigIndex);
        if (!missingShards.empty()) {
            fprintf(stderr, "The contigs of --shard don't match the reference: not in the reference: %s\n",
                    missingShards.c_str());
            throw RunExit(1);
        }
    } else {
        for (const Contig& c : opts.readCache->getContigs()) {
            contigIndex[c.name] = int(contigs.size());
            contigs.push_back(c);
        }
        contigIndex[kNoCoorName] = int(contigs.size());
        Contig nc;
        nc.name = kNoCoorName;
        contigs.push_back(nc);
        loadDriverIntervals(opts, &contigs);
        // An interval on a contig the reads lack selects nothing: refused as
        // with a reference, never an empty output.
        if (opts.intervals && opts.intervals->checkContigs(contigs) != 1) {
            const std::string missing = opts.intervals->missingContigs(contigs);
            if (missing.empty()) fail("The contigs in the interval list don't match the bam headers\n");
            fprintf(stderr,
                    "The contigs in the interval list don't match the bam headers: not in the bam headers: %s\n",
                    missing.c_str());
            throw RunExit(1);
        }
        const std::string missingShards = missingShardContigs(opts.shardRanges, contigIndex);
        if (!missingShards.empty()) {
            fprintf(stderr, "The contigs of --shard don't match the bam headers: not in the bam headers: %s\n",
                    missingShards.c_str());
            throw RunExit(1);
        }
    }
}

void Run::buildAlgos(AlgoContext& ctx) {
    banner += "algo:";
    for (const Segment& seg : segments) {
        if (seg.second - seg.first == 1) fail("Missing algo name\n");
        optind = 1;
        const char* name = argv[seg.first + 1];
        auto& registry = algoRegistry();
        auto it = registry.find(name);
        if (it == registry.end()) {
            fprintf(stderr, "Unknown algo %s\n", name);
            throw RunExit(1);
        }
        NamedFileScope named;
        std::unique_ptr<Algo> algo = it->second->create(ctx, seg.second - seg.first - 1, argv + seg.first + 1);
        if (!algo) throw RunExit(1);
        // The files the algo's option table declares, whether or not the algo
        // listed them itself; an output listed twice would count as two.
        algo->ownInputs.insert(algo->ownInputs.end(), named.inputs.begin(), named.inputs.end());
        for (const std::string& out : named.outputs)
            if (std::find(algo->outputs.begin(), algo->outputs.end(), out) == algo->outputs.end())
                algo->outputs.push_back(out);
        banner += ' ';
        banner += name;
        algos.push_back(std::move(algo));
    }
    banner += '\n';
}

// The read options act on the reads alone: with no algo that reads them, or
// no reads to read, they are taken and change nothing, which a user would
// not guess.
void Run::warnReadOptionsUnused() const {
    std::vector<std::string> names;
    bool reading = false;
    for (const auto& algo : algos) {
        reading = reading || algo->readsReads();
        if (std::find(names.begin(), names.end(), algo->name) == names.end()) names.push_back(algo->name);
    }
    if (names.empty()) return;
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    const char* verb = names.size() == 1 ? "reads" : "read";
    const std::pair<bool, const char*> given[] = {
        {!opts.inputs.empty(), "-i"}, {opts.qualCalGiven, "-q"}, {opts.readFilterGiven, "--read_filter"}};
    for (const auto& option : given) {
        if (!option.first) continue;
        if (!reading)
            fprintf(stderr, "Warning: %s has no effect: %s %s no reads\n", option.second, list.c_str(), verb);
        else if (opts.inputs.empty())
            // An algo that may read reads (CNV from --coverage) has none to read.
            fprintf(stderr, "Warning: %s has no effect without -i\n", option.second);
    }
}

void Run::stageInit(thread_coop& pool) {
    ProfileTimer timer(getProfileCounter("init"));
    if (opts.readCache && !opts.readFilters.empty()) {
        bool ok = true;
        for (const auto& f : opts.readFilters)
            if (!f->init(opts.readCache->getHeader(), opts.referenceHandle.get(), &pool)) ok = false;
        if (!ok) fail("Failed to initialize some read filters\n");
        opts.readCache->setReadFilters(opts.readFilters);
    }
    for (const auto& algo : algos) algo->init();
    // The fault the thread-count test must catch: each algo starting threads
    // of its own past -t. They live long enough to be seen by a sampler.
    if (testHookValue(Setting::QuorvaneTestAlgoThreads)) {
        const long n = settingNumberInRange(Setting::QuorvaneTestAlgoThreads, 1, 64);
        for (size_t a = 0; a < algos.size(); ++a)
            for (long i = 0; i < n; ++i)
                hookThreads.threads.push_back(startThread("the test hook's algo thread", [] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }));
    }
    if (opts.readCache)
        for (const auto& algo : algos)
            if (algo->needsBaseQualities()) {
                opts.readCache->refuseReadsWithoutQualities(algo->name);
                break;
            }
}

void Run::stageExecute(thread_coop& pool) {
    bool skipNoCoor = opts.skipNoCoor != 0;
    if (!skipNoCoor) {
        skipNoCoor = true;
        for (const auto& algo : algos)
            if (!algo->ignoreNoCoor()) skipNoCoor = false;
    }

    IntervalMap intervalMap;
    if (opts.intervals) opts.intervals->getIntervalMap(intervalMap);
    std::vector<Interval> intervals = buildTraverseIntervals(contigs, opts.intervals ? &intervalMap : nullptr,
                                                             Locus(std::max(opts.intervalPadding, 0)));
    std::vector<Shard> regions;
    if (!buildRegions(contigs, intervals, opts.mode == MODE_SHARDED ? &opts.shardRanges : nullptr, regions))
        throw RunExit(1);
    if (opts.mode == MODE_SHARDED) warnOffGridParts(regions);
    // The unmapped pseudo-contig is traversed like an interval but is none.
    size_t realIntervals = 0;
    for (const Interval& iv : intervals)
        if (strcmp(iv.contig, kNoCoorName) != 0) ++realIntervals;
    banner += "contig: " + std::to_string(realIntervals) + " intervals " +
              std::to_string((unsigned long)regionsLength(regions)) + " bases\n";

    ProfileTimer timer(getProfileCounter("execute"));
    Sharder sharder(regions, opts);
    std::vector<Algo*> algoList;
    for (const auto& algo : algos) algoList.push_back(algo.get());
    std::thread merger = startThread("the merger", [&sharder, algoList] { runMerger(&sharder, algoList); });
    std::vector<std::unique_ptr<Walker>> walkers;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < opts.threadCount; ++i) {
        walkers.push_back(
            std::make_unique<Walker>(&sharder, contigs, contigIndex, opts, algoList, &pool, i, skipNoCoor));
        Walker* w = walkers.back().get();
        futures.push_back(coop_async(&pool, [w] { w->walk(); }));
    }
    for (auto& f : futures) f.get();
    walkers.clear();
    merger.join();
}

// A run without --shard cuts each interval into shards of shardLength bases
// from its start; a --shard part that begins on such a cut is walked as that
// shard is. A part that begins elsewhere is warned about for the algos whose
// output near a shard start follows where the shard begins.
void Run::warnOffGridParts(const std::vector<Shard>& regions) const {
    const uint64_t length = std::max<uint64_t>(opts.shardLength, 1);
    for (const Shard& r : regions) {
        const Interval* src = r.source;
        if (!src || strcmp(r.contig, kNoCoorName) == 0 || r.begin <= src->start ||
            (uint64_t(r.begin) - src->start) % length == 0)
            continue;
        for (const auto& algo : algos) {
            if (!dynamic_cast<const FollowsShardStarts*>(algo.get())) continue;
            fprintf(stderr,
                    "Warning: %s: --shard part %s:%u-%u begins inside a shard of a run without --shard (shards of "
                    "%llu bases from %s:%u): an active region across %s:%u can be called differently than in that "
                    "run; a part that begins a multiple of %llu bases after %s:%u gives that run's output\n",
                    algo->getName().c_str(), r.contig, r.begin + 1, r.end, (unsigned long long)length, src->contig,
                    src->start + 1, r.contig, r.begin + 1, (unsigned long long)length, src->contig, src->start + 1);
        }
    }
}

void Run::stageDone(thread_coop& pool) {
    // An algo that ends the run with a status of its own (RunExit) lets the
    // others finish their outputs first.
    int exitStatus = -1;
    {
        ProfileTimer timer(getProfileCounter("done"));
        for (const auto& algo : algos) {
            try {
                algo->done();
            } catch (const RunExit& e) {
                if (exitStatus < 0) exitStatus = e.status();
            }
        }
    }
    pool.stopPool();
    for (auto& algo : algos) {
        algo->reportStats(stats);
        algo.reset();
    }
    algos.clear();

    // The walkers' filter clones are gone, so the filters can report.
    const bool filtersFinished = !opts.readCache || opts.readCache->finishReadFilters();
    // The cache reads through the input handles, so it goes first.
    opts.readCache.reset();
    opts.inputHandles.clear();
    opts.readFilters.clear();
    opts.readGroupModifiers.clear();
    if (opts.referenceHandle) {
        releaseCramRef(opts.referenceHandle.get());
        opts.referenceHandle.reset();
    }
    opts.intervals.reset();

    if (!opts.tempDir.empty()) removeScratchFolder(opts.tempDir);
    if (!filtersFinished) fail("Failed to finish some read filters\n");
    if (exitStatus >= 0) throw RunExit(exitStatus);
}

int Run::run() {
    parser.add(driverOptionTable);
    parser.setNote("shard", kShardNote);
    if (argc < 2) {
        printUsage(argv[0], parser);
        return 0;
    }
    std::string joined = argv[0];
    for (int i = 1; i < argc; ++i) {
        joined += ' ';
        appendCommandWord(joined, argv[i]);
    }
    int driverArgc = argc;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--algo") != 0) continue;
        if (segments.empty())
            driverArgc = i;
        else
            segments.back().second = i;
        segments.emplace_back(i, argc);
    }

    parseDriverOptions(driverArgc, argv, parser, opts);
    if (opts.mode == MODE_HELP) return printHelp();
    if (segments.empty()) {
        fputs("Please specify at least one algo.\n", stderr);
        printUsage(argv[0], parser);
        return 1;
    }

    banner = std::string("sw version: ") + kVersionText + "\n";
    banner += systemInfo();
    banner += "threads: " + std::to_string(opts.threadCount) + " max " + std::to_string(usableProcessorCount()) + "\n";
    if (const char* tag = settingValue(Setting::QuorvaneJobTag)) banner += std::string("job tag: ") + tag + "\n";

    thread_coop pool(getProfileCounter("idle"));
    // A run that fails drops its algos while the pool still runs: their
    // writers finish queued work on it.
    struct AlgosBeforePool {
        std::vector<std::unique_ptr<Algo>>& algos;
        ~AlgosBeforePool() { algos.clear(); }
    } algosBeforePool{algos};
    AlgoContext ctx;
    ctx.mode = opts.mode;
    ctx.tempDir = opts.tempDir;
    ctx.commandLine = opts.commandLine;
    ctx.pool = &pool;
    ctx.threads = opts.threadCount;
    setRunThreads(opts.threadCount);

    // The command line is shown with the options model files add, known
    // once the algos are built; without a model, or for a run refused
    // before that, it is shown as typed, ahead of any algo's own message.
    bool modelGiven = false;
    for (const auto& seg : segments)
        for (int i = seg.first + 1; i < seg.second; ++i)
            if (!strncmp(argv[i], "--model", 7) && (!argv[i][7] || argv[i][7] == '=')) modelGiven = true;
    if (!modelGiven) fprintf(stderr, "cmdline: %s\n", joined.c_str());
    try {
        refuseRepeatedInputs(opts);
        // Before anything may make a scratch file in it (an algo's constructor
        // among them); removed again by a run that fails.
        if (!opts.tempDir.empty()) makeScratchFolder(opts.tempDir);
        if (!opts.tempDir.empty()) addScratchDir(opts.tempDir);
        doing = "opening its inputs";
        openInputs(ctx);
        doing = "setting up its algos";
        buildAlgos(ctx);
    } catch (...) {
        if (modelGiven) fprintf(stderr, "cmdline: %s\n", joined.c_str());
        throw;
    }
    if (modelGiven) {
        std::string shown(argv[0]);
        for (int i = 1; i < driverArgc; ++i) {
            shown += ' ';
            appendCommandWord(shown, argv[i]);
        }
        for (size_t k = 0; k < segments.size(); ++k) {
            const Algo& algo = *algos[k];
            shown += " --algo";
            if (!algo.takesModel_ || algo.recordWords.empty()) {
                for (int i = segments[k].first + 1; i < segments[k].second; ++i) {
                    shown += ' ';
                    appendCommandWord(shown, argv[i]);
                }
                continue;
            }
            for (const std::string& w : algo.recordWords) {
                shown += ' ';
                appendCommandWord(shown, w.c_str());
            }
        }
        fprintf(stderr, "cmdline: %s\n", shown.c_str());
    }
    refuseOutputsOverInputs(opts, algos);

    fputs(banner.c_str(), stderr);
    banner.clear();
    // The default never exceeds the usable CPUs: only an explicit -t does.
    // More workers than CPUs gain no speed but each costs its memory.
    if (const unsigned usable = usableProcessorCount(); unsigned(opts.threadCount) > usable)
        fprintf(stderr, "Warning: -t %d is more threads than the %u CPU%s this process may use\n", opts.threadCount,
                usable, usable == 1 ? "" : "s");
    warnReadOptionsUnused();

    for (int i = 0; i < opts.threadCount; ++i) pool.startWorker([] {});

    doing = "initialising its algos";
    stageInit(pool);
    doing = "reading and processing its data";
    if (opts.mode != MODE_NON_TRAVERSAL) stageExecute(pool);
    doing = "finishing its outputs";
    stageDone(pool);

    for (const auto& entry : stats) {
        std::string line = entry.first + ":";
        for (const std::string& text : entry.second) line += " " + text;
        line += "\n";
        fputs(line.c_str(), stderr);
    }

    char* report = nullptr;
    size_t reportLen = 0;
    FILE* mem = open_memstream(&report, &reportLen);
    if (mem) {
        fputs(banner.c_str(), mem);
        reportProfile(mem);
        fclose(mem);
        fwrite(report, 1, reportLen, stderr);
        free(report);
    } else {
        fputs(banner.c_str(), stderr);
        reportProfile(stderr);
    }
    return 0;
}

}  // namespace

int driverMain(int argc, char** argv) {
    // Before anything opens a file: a closed standard stream's number is
    // never given to one.
    holdClosedStandardStreams();
    maskMessagesOnStderr();
    // Before anything is printed or recorded: the command line's URLs give
    // the secrets every message and output header masks.
    registerCommandLineSecrets(argc, argv);
    readSecretNetsHook();
    installCrashHandlers();
    guardRun();
    // Every file the run writes is staged or scratch: a writer that skips
    // staging fails as a fault of the program.
    requireStagedWrites();
    int status = 1;
    {
        // The run's objects go before its outputs are settled: a writer
        // closed on the way must not write after them.
        Run run;
        run.argc = argc;
        run.argv = argv;
        try {
            status = run.run();
        } catch (const RunExit& e) {
            status = e.status();
        } catch (const Exception& e) {
            // Bad input met while starting, initialising or finishing (a
            // missing reference, an algo option error): a message, not a
            // crash report.
            // Every message a run ends with is an error: one made without
            // the catalogue ("cannot open file ...") says so too.
            fprintf(stderr, "%s\n", endingMessage(withOutputNames(e.what())).c_str());
            status = 1;
        } catch (const std::bad_alloc&) {
            fprintf(stderr, "%s\n", kOutOfMemoryMessage);
            status = 1;
        } catch (const std::exception& e) {
            // A library's exception is still a failed run, not a crash.
            fprintf(stderr, "Error: the run failed while %s: %s\n", run.doing, withOutputNames(e.what()).c_str());
            status = 1;
        }
    }
    // An error printed anywhere in the run (a failed reference read, a bad
    // record) means its outputs cannot be trusted: they are not kept.
    if (status == 0 && reportedErrorCount() > 0) status = 1;
    return finishRun(status);
}
