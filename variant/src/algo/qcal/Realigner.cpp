/*
 * Realigns reads around indels while a shard is being written. The constructor turns the command
 * line into settings, VCF caches and an interval map that the engines read. An engine is prepared
 * by init and then takes exec calls in rising order: a call finds targets, fetches reads, emits
 * those that end before a target and sends those around it to the consensus search. Reads leave
 * through mateFixer, which is given the writer. The last output read and windowBegin link one exec
 * call to the next, so that a read fetched twice is handed on once.
 */
#include "algo/qcal/Realigner.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "algo/qcal/RealignClean.h"
#include "base/proc/CrashHandler.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/Settings.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFCache.h"

using realign::MateFixRecord;
using realign::RealignTarget;

namespace {

const OptionSpec kOptions[] = {
    {"known_sites", 1, 'k', "Known indels (VCF) that add realignment targets; each one\ngiven adds one",
     OPT_INPUT_FILE},
    {"chunk_size", 1, 0, "Read-consensus pairs per task of the consensus search", OPT_NUMBER, "[0,1073741824]",
     "10000", OPT_TUNING},
    {"bam_compression", 1, 0, "BAM compression level: 0 fastest to 9 smallest", OPT_NUMBER, "[0,9]", "6"},
    {"output_format", 1, 0, "Output format: bam or cram; by default the output name's\nextension decides",
     OPT_KEYWORD, "bam|cram"},
    {"cram_write_options", 1, 0, "CRAM output options, key=value joined by commas (driver --help\n"
     "cram_write_options)", OPT_TEXT},
    {"interval_list", 1, 0, "Interval list to create realign targets (BED, Picard or VCF:\nevery record's span, reference blocks included)", OPT_INPUT_FILE},
    {"max_isize_for_matefix", 1, 0, "Most insert size in bases of a pair whose mate is fixed after\nrealignment",
     OPT_NUMBER, "[0,268435456]", "3000", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Beyond this the widened shard window would overflow on long contigs.
constexpr int kMaxIsizeLimit = 1 << 28;
// Reads of one target beyond which it is passed on unrealigned.
constexpr size_t kMaxTargetReads = 19999;

// A null platform counts as not flow. The match is exact and case-sensitive, so "IonTorrent" is
// not recognised.
bool isFlowPlatform(const char* pl) {
    return pl && (!strcmp(pl, "454") || !strcmp(pl, "LS454") || !strcmp(pl, "IONTORRENT"));
}

// Whether the option just parsed was written in its long form.
bool givenLong(int argc, char** argv) {
    // optind is already past the option, so optind - 1 is the last word it used. If optarg is that
    // whole word, the option stands one word earlier. With the words Realigner, -k, a.vcf, optind
    // is 3, at goes from 2 to 1 and "-k" gives false. In "--known_sites=a.vcf" optarg points
    // inside the word, so at stays on it and the result is true.
    int at = optind - 1;
    if (at > 0 && at < argc && optarg == argv[at]) --at;
    return at > 0 && at < argc && !strncmp(argv[at], "--", 2);
}

// The read's own record when it still says what the read says (so the fixer
// can borrow it), else null.
// Unmapped reads are always copied: the fixer may place them at their mate,
// where the cache no longer keeps them.
const bam1_t* ownRecord(const Read* r) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
    if (!b || (r->flag & BAM_FUNMAP)) return nullptr;
    const bam1_core_t& c = b->bam.core;
    // Any field changed in the Read since it was loaded makes the raw record stale, and the caller
    // then builds a fresh one with toBam. The end is compared only when cached_end is nonzero, as
    // zero means none was stored.
    if (c.refID != r->tid || Locus(c.pos) != r->pos || c.flag != r->flag || c.next_refID != r->mtid ||
        c.next_pos != r->mpos || c.mapq != r->mapq || c.tlen != r->isize ||
        (b->bam.cached_end && Locus(b->bam.cached_end) != r->end))
        return nullptr;
    // The pointer leads into the read itself, so it is good only as long as the cache keeps that
    // read.
    return &b->bam;
}

}  // namespace

// ------------------------------------------------------------------ algo

Realigner::Realigner(const AlgoContext& ctx, int argc, char** argv) : ReadWriterAlgo(ctx, argc > 0 ? argv[0] : "") {
    setCommandLine(argc, argv);
    OptionParser parser;
    parser.add(kOptions);
    // Help leaves before the reference or the reads are touched; init has the same early return
    // for this mode.
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.bam\n\n");
        return;
    }
    std::string intervalListPath;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // A long option without a short letter comes back as 0 and is named by its table row;
            // known_sites comes back as 'k' and is named here. Any other code is refused.
            const char* opt = c == 'k' ? "known_sites" : c == 0 ? parser.row(size_t(longindex)).name : nullptr;
            if (!opt) throw InvalidArgument("Realigner: unknown option");
            if (!strcmp(opt, "known_sites")) {
                knownSitePaths.push_back(optarg);
                ownInputs.push_back(optarg);
                // Only the short form checks the file against the reference;
                // a file of none of its contigs would realign nothing.
                if (!givenLong(argc, argv) && !checkVcfContigs(ctx.reference, optarg, false, true))
                    throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
            } else if (!strcmp(opt, "chunk_size")) {
                chunkSize = parseIntOption(name, opt, optarg, INT32_MIN, INT32_MAX);
            } else if (!strcmp(opt, "interval_list")) {
                intervalListPath = optarg;
            } else if (!strcmp(opt, "max_isize_for_matefix")) {
                // Negative values would shrink the shard window and lose reads.
                maxIsizeForMatefix = parseIntOption(name, opt, optarg, 0, kMaxIsizeLimit);
            } else {
                // Options not handled above go to the base class, which owns the writer settings.
                parseWriterOption(opt, optarg, parser.givenDefault());
            }
        }
        std::string output = takeOutputArgument(name, argc, argv);
        parser.reset();
        checkRequiredInputs(name, ctx, true, true);
        setOutputFile(output);
    } catch (...) {
        // The parser is reset on the failing path too, before the error goes on to the caller.
        parser.reset();
        throw;
    }

    if (!intervalListPath.empty()) {
        IntervalList list;
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        ctx.reference->getContigs(contigs, index);
        // Lines past their contig, of no base or on a contig the reference
        // lacks are refused with their line.
        if (!list.load(intervalListPath.c_str(), &contigs))
            throw RuntimeError(name + ": Failed to load interval list " + intervalListPath + ": " + list.firstError);
        // Sorting and merging come before getIntervalMap, so the map is built from ordered
        // intervals that do not overlap.
        list.sortAndMerge();
        if (list.checkContigs(contigs) < 1)
            throw RuntimeError(name + ": the contigs in target list " + intervalListPath +
                               " don't match the reference (see above)");
        // Kept apart from the map so that a contig without intervals can be told from a run
        // without a list: init then passes true with a null interval pointer.
        hasTargetIntervals = true;
        list.getIntervalMap(targetIntervalMap);
        ownInputs.push_back(intervalListPath);
    }
    for (const std::string& path : knownSitePaths) knownSiteCaches.push_back(std::make_unique<VCFCache>(path.c_str()));

    // Setting the debug level, even to 0, also lifts the refusal of ctx.intervals below.
    if (settingIsSet(Setting::Dbglevel))
        debugLevel = int(settingNumber(Setting::Dbglevel));
    else if (ctx.intervals)
        throw InvalidArgument(name + ": interval is not supported");

    // One read group of another platform clears allFlowPlatform, and one flow group sets
    // anyFlowPlatform. Groups of ILLUMINA and IONTORRENT give false and true, so cleanTarget
    // decides read by read. A header without read groups leaves true and false, and cleanTarget
    // then passes all reads on unrealigned.
    allFlowPlatform = true;
    anyFlowPlatform = false;
    for (const ReadGroup& rg : ctx.reads->getHeader()->readGroups) {
        if (isFlowPlatform(rg.platform))
            anyFlowPlatform = true;
        else
            allFlowPlatform = false;
    }
}

Realigner::~Realigner() = default;

Algo::Engine* Realigner::createEngine(const AlgoContext& ctx) {
    return new Engine(ctx, *this, createReadWriter(outputPath, ctx.reference, writerOptions, outputFormat));
}

// ---------------------------------------------------------------- engine

Realigner::Engine::Engine(const AlgoContext& ctx, Realigner& algo, std::unique_ptr<ReadWriter> w)
    : ReadWriterAlgo::Engine(ctx, algo, std::move(w)),
      mateFixer(ctx, *writer, algo.maxIsizeForMatefix, realign::kMaxRealignMove, 150000),
      ra_(algo) {
    // An engine works on its own copies because setContig and prefetch move a cache to the shard
    // at hand.
    for (const auto& c : algo.knownSiteCaches) knownSiteCaches_.push_back(std::make_unique<VCFCache>(*c));
    finder_.debugLevel = algo.debugLevel;
}

Realigner::Engine::~Engine() = default;

// Resets all state carried between exec calls, so it must run before the first exec of a shard.
void Realigner::Engine::init() {
    if (context.mode == MODE_HELP) return;
    ReadWriterAlgo::Engine::init();
    const Shard& shard = context.shard;
    // The sums are done in 64 bits so that a shard near position 0 cannot wrap. With the default
    // 3000 the margin is 3500: a shard of 10000 to 20000 gets the window 6500 to 23500, and one
    // that begins at 2000 starts at 0.
    const int64_t margin = int64_t(ra_.maxIsizeForMatefix) + 500;
    windowBegin = int64_t(shard.begin) < margin ? 0 : Locus(int64_t(shard.begin) - margin);
    // Without a contig the length equals the widened end, so the minimum below changes nothing.
    const int64_t length = context.contig ? int64_t(context.contig->length) : int64_t(shard.end) + margin;
    windowEnd = Locus(std::min<int64_t>(length, int64_t(shard.end) + margin));
    if (windowEnd < shard.end) windowEnd = shard.end;
    // exec compares its end with this value to recognise the last step of the shard.
    widenedEnd_ = windowEnd;
    lastTargetPos_ = windowBegin;
    hasLastOutput_ = false;
    targets_.clear();
    for (auto& c : knownSiteCaches_) c->setContig(shard.contig);
    mateFixer.setTrace((ra_.debugLevel & 0x20) ? stderr : nullptr);
    mateFixer.reset(int32_t(windowBegin));
    const std::vector<Interval>* intervals = nullptr;
    if (ra_.hasTargetIntervals) {
        auto it = ra_.targetIntervalMap.find(shard.contig);
        if (it != ra_.targetIntervalMap.end()) intervals = &it->second;
    }
    // The finder gets the shard's own borders, not the widened ones; the widened range reaches it
    // through begin and scan.
    finder_.reset(shard.contig, shard.begin, shard.end, ra_.hasTargetIntervals, intervals);
}

// The position is the one the read was fetched with, not a realigned one, because exec fetches and
// dropEmitted compares by it.
void Realigner::Engine::setLastOutput(const Read* read) {
    hasLastOutput_ = true;
    lastOutputSerial_ = read->serial;
    lastOutputPos_ = read->pos;
}

// exec fetches again from the position of the last output read, so the list can begin with reads
// already handed on. Without this step they would be written twice.
void Realigner::Engine::dropEmitted(ReadList& reads) {
    if (!hasLastOutput_) return;
    auto marker = std::find_if(reads.begin(), reads.end(),
                               [&](const Read* r) { return r->serial == lastOutputSerial_; });
    if (marker != reads.end()) {
        // The marker goes as well. With serials 7, 8, 9 and marker 8, only 9 stays.
        reads.erase(reads.begin(), std::next(marker));
        return;
    }
    // The marker itself left the cache: what came before it is what starts
    // before it.
    reads.remove_if([&](const Read* r) {
        // Reads that share a start are told apart by serial: after a marker at 500 with serial 12,
        // serial 11 at 500 is dropped and serial 13 at 500 stays.
        return r->pos < lastOutputPos_ || (r->pos == lastOutputPos_ && r->serial <= lastOutputSerial_);
    });
}

// Hands one read to the fixer without realignment. An unchanged record is borrowed from the read;
// otherwise a new one is built and the fixer's entry owns it.
void Realigner::Engine::addToFixer(const Read* read, bool canFlush) {
    if (ra_.debugLevel & 0x01) {
        fputs("emit ", stderr);
        realign::printRead(stderr, *read);
    }
    std::unique_ptr<MateFixRecord> rec;
    if (const bam1_t* own = ownRecord(read)) {
        rec = std::make_unique<MateFixRecord>(own, false);
    } else {
        BamRecordPtr b(bam1_init());
        if (!b) throw std::bad_alloc();
        read->toBam(b.get());
        rec = std::make_unique<MateFixRecord>(std::move(b), false);
    }
    mateFixer.addRead(std::move(rec), canFlush);
}

// Stops at the first read that ends past bound, even if later ones end before it, so the list
// order is kept. With bound 100 and ends 90, 120, 95, only the first read leaves.
void Realigner::Engine::emitReads(Locus bound, ReadList& reads) {
    while (!reads.empty() && reads.front()->end <= bound) {
        const Read* r = reads.front();
        reads.pop_front();
        setLastOutput(r);
        addToFixer(r, true);
    }
}

void Realigner::Engine::outputCleanedReads(const std::vector<const Read*>& toClean,
                                           const std::vector<const Read*>& notToClean,
                                           realign::RealignedMap& realigned) {
    static ProfileCounter* counter = getProfileCounter("outputCleanedReads");
    ProfileTimer timer(counter);
    const bool dbg = (ra_.debugLevel & 0x02) != 0;
    if (dbg) {
        fputs("readsNotToClean:\n", stderr);
        for (const Read* r : notToClean) realign::printRead(stderr, *r);
        fputs("readsToClean:\n", stderr);
        for (const Read* r : toClean) {
            auto it = realigned.find(r);
            if (it != realigned.end()) {
                // buildRecord is used for printing because takeRecord, called further down, gives
                // the record away.
                realign::printRecord(stderr, it->second->buildRecord(false));
                fputc('\n', stderr);
            } else {
                realign::printRead(stderr, *r);
            }
        }
        fputs("-----\n", stderr);
    }
    std::vector<std::unique_ptr<MateFixRecord>> entries;
    entries.reserve(toClean.size() + notToClean.size());
    // Takes the realigned record if the search made one, else borrows or builds as addToFixer
    // does. takeRecord moves the record out, so this may run once per read.
    auto entryOf = [&](const Read* r) {
        auto it = realigned.find(r);
        if (it != realigned.end()) return std::make_unique<MateFixRecord>(it->second->takeRecord(), true);
        if (const bam1_t* own = ownRecord(r)) return std::make_unique<MateFixRecord>(own, false);
        BamRecordPtr b(bam1_init());
        if (!b) throw std::bad_alloc();
        r->toBam(b.get());
        return std::make_unique<MateFixRecord>(std::move(b), false);
    };
    for (const Read* r : notToClean) entries.push_back(entryOf(r));
    for (const Read* r : toClean) entries.push_back(entryOf(r));
    // Realignment can change start positions, so the records are put in order again. The sort is
    // stable: equal records keep their order, with notToClean ahead of toClean.
    std::stable_sort(entries.begin(), entries.end(), realign::MateFixRecordLess());
    for (auto& e : entries) {
        if (ra_.debugLevel & 0x01) {
            fputs("emit ", stderr);
            realign::printRecord(stderr, e->record());
            fputc('\n', stderr);
        }
        // canFlush is false here, unlike in emitReads, as more records of the same target may
        // follow.
        mateFixer.addRead(std::move(e), false);
    }
}

// Takes from the front of the list the reads that start at or before the target's end, sorts them
// into two groups, realigns one and emits both together.
void Realigner::Engine::cleanTarget(const RealignTarget& target, ReadList& reads) {
    static ProfileCounter* separateCounter = getProfileCounter("separateReadsToClean");
    static ProfileCounter* cleanCounter = getProfileCounter("cleanRead");
    static ProfileCounter* memCounter = getProfileCounter("cleanAlignedReadMem");
    // The list is left untouched, so the next emitReads deals with these reads.
    if (!target.usableSpan()) return;
    const Shard& shard = context.shard;
    // Targets in the margins are not printed, since they belong to the neighbouring shard.
    // Positions are printed from 1, so an indelStart of 99 shows as 100.
    if ((ra_.debugLevel & 0x04) && Locus(target.indelStart) >= shard.begin && Locus(target.indelStart) < shard.end) {
        fprintf(stderr, "%s:%d", shard.contig, target.indelStart + 1);
        if (target.indelEnd > target.indelStart) fprintf(stderr, "-%d", target.indelEnd + 1);
        fputc('\n', stderr);
    }
    std::vector<const Read*> toClean, notToClean;
    realign::RealignedMap realigned;
    {
        ProfileTimer timer(separateCounter);
        while (!reads.empty()) {
            const Read* r = reads.front();
            // The unsigned comparison makes position -1 the largest value, so an unplaced read
            // ends the loop for any target with a valid end.
            if (uint32_t(r->pos) > uint32_t(target.indelEnd)) break;
            bool ruled = false;
            // A read that ends before the target is held only to keep the output in order. For a
            // target at 100, a read with end 100 goes here and one with end 101 is judged below.
            if (r->end <= Locus(target.indelStart)) {
                notToClean.push_back(r);
            } else {
                ruled = true;
                // 0x304 covers unmapped, secondary and QC-failed reads. Duplicates (0x400) are not
                // in it: they give no evidence for targets but are still realigned. The insert
                // size limit of 3000 is fixed and does not follow maxIsizeForMatefix.
                const bool keep = ra_.allFlowPlatform || int32_t(r->pos) == -1 || (r->flag & 0x304) ||
                                  (r->extFlags & 0x3B) || r->isize < -3000 || r->isize > 3000 ||
                                  (ra_.anyFlowPlatform && r->rg && isFlowPlatform(r->rg->platform));
                (keep ? notToClean : toClean).push_back(r);
            }
            // Recorded as the read leaves the list, before it is written, since both ways out of
            // this function emit what was taken.
            setLastOutput(r);
            reads.pop_front();
            // Both groups count, but the test runs only on a read that reaches the target: the
            // 20000th read taken trips it if it does. realigned is still empty then, and the reads
            // left in the list wait for the next call.
            if (ruled && toClean.size() + notToClean.size() > kMaxTargetReads) {
                // Too deep to realign: the reads pass on as they are.
                outputCleanedReads(toClean, notToClean, realigned);
                return;
            }
        }
    }
    if (!toClean.empty()) {
        ProfileTimer timer(cleanCounter);
        realign::CleanSetup setup;
        setup.contig = shard.contig;
        setup.reference = context.reference;
        setup.knownSites = &knownSiteCaches_;
        setup.pooled = &context;
        setup.chunkSize = ra_.chunkSize;
        setup.maxIsize = ra_.maxIsizeForMatefix;
        // Tells the search how far the fixer had already flushed when this target began.
        setup.lastFlushedPos = mateFixer.lastFlushedPos;
        setup.debugLevel = ra_.debugLevel;
        // Fills realigned for the reads it changes; those without an entry go out with their old
        // alignment.
        realign::cleanReads(setup, target, toClean, realigned);
    }
    outputCleanedReads(toClean, notToClean, realigned);
    ProfileTimer timer(memCounter);
    // Cleared by hand so that freeing the records is timed by memCounter; the destructor would run
    // after the timer has stopped.
    realigned.clear();
}

// Handles one step of the shard: find new targets, fetch reads not yet handed on, emit and realign
// them, then work out where the next step must start.
void Realigner::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* vcfCounter = getProfileCounter("vcfadvance");
    static ProfileCounter* targetCounter = getProfileCounter("execCreateTarget");
    static ProfileCounter* fetchCounter = getProfileCounter("readfetch");
    static ProfileCounter* alignCounter = getProfileCounter("execTargetAlign");
    const Shard& shard = context.shard;
    // The shard's last step runs on to the widened end, so that targets and mates past the border
    // are still seen.
    if (end == shard.end) end = widenedEnd_;
    const bool last = end == widenedEnd_;
    const Locus oldStart = windowBegin;
    {
        ProfileTimer timer(vcfCounter);
        for (auto& c : knownSiteCaches_) c->prefetch(windowBegin, end);
    }
    {
        ProfileTimer timer(targetCounter);
        // When begin returns false the stretch is not scanned, yet lastTargetPos_ still moves on
        // below, so no stretch is searched twice.
        if (finder_.begin(lastTargetPos_, end)) {
            records_.clear();
            for (auto& c : knownSiteCaches_) c->fetchSites(lastTargetPos_, end, records_);
            ReadList evidenceReads;
            // These reads serve as evidence only and use targetFetchMask; the reads to be output
            // are fetched separately with the writer's mask.
            context.reads->fetch(lastTargetPos_, end, int(ra_.targetFetchMask), evidenceReads);
            finder_.scan(lastTargetPos_, end, records_, evidenceReads, ra_.targetFetchMask, targets_);
        }
        if (end > lastTargetPos_) lastTargetPos_ = end;
    }
    Locus fetchStart = windowBegin;
    // Resuming at the last output read saves fetching what was already handed on. LOCUS_MAX is no
    // usable start, so the window start is kept then.
    if (hasLastOutput_ && lastOutputPos_ > fetchStart && lastOutputPos_ != LOCUS_MAX) fetchStart = lastOutputPos_;
    if (ra_.debugLevel & 0x40) fprintf(stderr, "s = %d e = %d s_ = %d \n", int(begin), int(end), int(fetchStart));
    reads_.clear();
    {
        ProfileTimer timer(fetchCounter);
        stepReads_ = context.reads->fetch(fetchStart, end, int(rw.fetchFlagMask), reads_);
    }
    dropEmitted(reads_);
    {
        ProfileTimer timer(alignCounter);
        if (targets_.empty()) {
            emitReads(end, reads_);
        } else {
            // Reads of the next step may still concern the last target, so it is set aside; the
            // earlier ones can be finished now.
            RealignTarget lastTarget = std::move(targets_.back());
            targets_.pop_back();
            for (const RealignTarget& t : targets_) {
                emitReads(Locus(t.emitPoint()), reads_);
                cleanTarget(t, reads_);
            }
            targets_.clear();
            emitReads(Locus(lastTarget.emitPoint()), reads_);
            // The last target is finished if the shard ends here or if this step reaches
            // farestPos. With end 5000 and farestPos 5200 it waits for the next step; with
            // farestPos 5000 it is cleaned now.
            if (last || lastTarget.farestPos <= 0 || uint32_t(end) >= uint32_t(lastTarget.farestPos)) {
                cleanTarget(lastTarget, reads_);
                emitReads(end, reads_);
            } else {
                // Read before the move empties lastTarget. A target without a usable span would be
                // skipped by cleanTarget, so no reads are held back for it.
                const bool usable = lastTarget.usableSpan();
                targets_.push_back(std::move(lastTarget));
                if (!usable) emitReads(end, reads_);
            }
        }
    }
    if (last) {
        // Whatever is left must reach the fixer before its final flush.
        emitReads(LOCUS_MAX, reads_);
        mateFixer.flush();
    }
    // The next start is the lowest position still needed, but never before the old one. With end
    // 5000, a held target emitting at 4800, the last output at 4700 and lastMateFixLoc 4200, it is
    // 4200; from an old start of 4500 it stays at 4500.
    int64_t n = end;
    if (!targets_.empty() && targets_.back().usableSpan() && targets_.back().emitPoint() > 0)
        n = targets_.back().emitPoint();
    if (hasLastOutput_) n = std::max<int64_t>(std::min<int64_t>(n, lastOutputPos_), oldStart);
    // The fixer may still hold records borrowed from cached reads, so the window does not move
    // past lastMateFixLoc.
    n = std::max<int64_t>(std::min<int64_t>(n, mateFixer.lastMateFixLoc), oldStart);
    if (ra_.debugLevel & 0x80) {
        fprintf(stderr,
                "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu curr_mem=%d "
                "peak_mem=%d ",
                int(begin), hasLastOutput_ ? int(lastOutputPos_) : -1, mateFixer.lastMateFixLoc, int(n),
                (unsigned long)stepReads_, int(getCurrentRss() >> 20), int(getPeakRss() >> 20));
        if (!targets_.empty())
            fprintf(stderr, "remaining ev : %d-%d\n", targets_.back().indelStart + 1, targets_.back().farestPos + 1);
        else
            fputc('\n', stderr);
    }
    windowBegin = Locus(n);
    // The list holds plain pointers to reads it does not own, so none are kept for the next step.
    reads_.clear();
}

// Listed under its own name.
TemplateAlgoBuilder<Realigner> realignerBuilder("Realigner", "");
