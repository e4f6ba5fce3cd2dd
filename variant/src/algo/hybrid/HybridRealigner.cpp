/*
 * Settles where short reads belong in three stages. An engine works through one shard: it builds
 * haplotypes from long reads, scores short reads against these and against reads that carry a ZT
 * target, and writes settled reads to a main part file and paired reads with a distant mate to an
 * unpaired one, tagged with their candidates. merge() copies main parts to the output and spreads
 * unpaired ones over bins by read name, so that both mates meet in one bin. done() closes the
 * bins, runs the bin pass over them, serially or on the pool, and adds its records to the same
 * output. Counters travel from engine to result to the shared total.
 */
#include "algo/hybrid/HybridRealigner.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include <sys/resource.h>

#include "algo/algo/OptionParser.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "base/proc/CrashHandler.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/OutputStaging.h"
#include "base/PathName.h"
#include "base/Profile.h"
#include "base/Settings.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

// The soft limit on open files, or INT_MAX when there is none.
int openFileLimit() {
    struct rlimit rl;
    // A failed query counts as no limit, and the INT_MAX test keeps the cast below from
    // overflowing. The result feeds maxUnpairedBins(): a limit of 1024 gives min(512, 768) = 512
    // bins, 300 gives 44, and 256 or less still gives 1.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > rlim_t(INT_MAX))
        return INT_MAX;
    return int(rl.rlim_cur);
}

// Every bin holds a writer with its buffers for the whole run: far more than
// the default 128 only costs memory and open files.
constexpr int kMaxUnpairedBins = 512;

// Bins leave room for the inputs, the reference, the output and the
// library's own files; never more than a fixed ceiling of writers.
int maxUnpairedBins() { return std::max(1, std::min(kMaxUnpairedBins, openFileLimit() - 256)); }


TemplateAlgoBuilder<HybridStage3> builder("HybridStage3", "HybridCaller");

// Numbering starts at 1 while table rows start at 0, so the constructor switches on longindex + 1:
// region_ext is row 14 and matches OPT_REGION_EXT, which is 15. A new option has to go at the same
// position in both lists.
enum {
    OPT_REALIGN_CHUNK_SIZE = 1,
    OPT_UNPAIRED_BIN_NUM,
    OPT_SAVE_IDX,
    OPT_LOAD_IDX,
    OPT_FETCH_UNPAIRED,
    OPT_DISABLE_ANCHORED_SW,
    OPT_HPC,
    OPT_LOW_QUAL_MINIMIZER_CNT,
    OPT_MULTI_MINIMIZER_NUM,
    OPT_REALIGN_MODE,
    OPT_MAX_NM,
    OPT_MAX_QM,
    OPT_MAX_NM_ORGPAIR,
    OPT_MAX_QM_ORGPAIR,
    OPT_REGION_EXT,
    OPT_DBG_BAM,
    OPT_DEBUG,
};

// The row order is the enum's: the parser reports a row by its index.
const OptionSpec kOptions[] = {
    {"realign_chunk_size", 1, 0, "Accepted and ignored", OPT_NUMBER,
     "[0,) taken for the command line and read by no computation"},
    {"unpaired_bin_num", 1, 0, "Bins the reads whose mate lies outside their window are set\naside in", OPT_NUMBER,
     "[1,512]", "128", OPT_TUNING},
    {"save_idx", 0, 0, "Accepted and ignored"},
    {"load_idx", 0, 0, "Accepted and ignored"},
    {"fetch_unpaired", 0, 0, "Accepted and ignored"},
    {"disable_anchored_sw", 0, 0, "Accepted and ignored"},
    {"hpc", 0, 0, "Accepted and ignored"},
    {"low_qual_minimizer_cnt", 1, 0, "Accepted and ignored", OPT_NUMBER,
     "[0,) taken for the command line and read by no computation"},
    {"multi_minimizer_num", 1, 0, "Accepted and ignored", OPT_NUMBER,
     "[0,) taken for the command line and read by no computation"},
    {"realign_mode", 1, 0, "Accepted and ignored", OPT_NUMBER,
     "[0,) taken for the command line and read by no computation"},
    {"max_nm", 1, 0, "Most differences of a chosen reference alignment, summed over\nboth reads of a pair", OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", "0", OPT_TUNING},
    {"max_qm", 1, 0, "Most alignment penalty (lower is better) of a candidate the\nbest-alignment choice considers",
     OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", "40", OPT_TUNING},
    {"max_nm_orgpair", 1, 0, "Accepted and ignored", OPT_NUMBER,
     "[0,) taken for the command line and read by no computation"},
    {"max_qm_orgpair", 1, 0, "Accepted and ignored", OPT_NUMBER,
     "[0,) taken for the command line and read by no computation"},
    {"region_ext", 1, 0, "Bases each engine's window reaches past its shard on either side", OPT_NUMBER,
     "[0,1000000]", "1000", OPT_TUNING},
    {"dbg_bam", 1, 0, "Debug BAM of the reads realigned", OPT_OUTPUT_FILE},
    {"debug", 1, 0, "Diagnostic bits: level in bits 1 and 2, 4 the engine's trace", OPT_NUMBER,
     "[0,) a debug level: it changes only what is logged", "0"},
    {nullptr, 0, 0, nullptr},
};

// The fields follow slots 0 to 6 of RealignStat::counts. Slot 7, the records an engine put in its
// unpaired file, is not printed here; Engine::done() uses it to decide whether that file is kept.
const char* const kStatFormat =
    "Reads %zu, paired cnt %zu, unpaired reads %zu, org_perfect_pair_cnt %zu, move cnt %zu, unmap_cnt %zu, "
    "writeout_cnt %zu\n";

void printStat(const char* prefix, const HybridStage3::RealignStat& s) {
    fputs(prefix, stderr);
    fprintf(stderr, kStatFormat, size_t(s.counts[0]), size_t(s.counts[1]), size_t(s.counts[2]), size_t(s.counts[3]),
            size_t(s.counts[4]), size_t(s.counts[5]), size_t(s.counts[6]));
}

std::string baseName(const std::string& path) {
    size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

[[noreturn]] void throwWriteFailure(ReadWriter* w, const std::string& path) {
    throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), path.c_str(), w->errorText()));
}

// Splits the reads without a ZT tag in execLoci(): up to 200 bases a read is realigned, from 201
// on it only helps to build haplotypes.
bool isShortRead(const Read* r) { return r->len < 201; }

}  // namespace

HybridStage3::HybridStage3(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    loadModelOptions(argc, argv);
    // Rebuilt word by word from recordWords; init() stores the text in the header as the program
    // entry's command line.
    commandLine = ctx.commandLine + " --algo";
    for (const std::string& w : recordWords) {
        commandLine += ' ';
        appendCommandWord(commandLine, w.c_str());
    }

    OptionParser parser;
    parser.add(kOptions);
    // Help mode leaves before any argument is parsed, so there is no output path. init() and
    // done() make the same test and must keep doing so.
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.bam\n\n");
        return;
    }
    auto intValue = [this](const char* opt, const char* value) {
        return parseIntOption(name, opt, value, INT_MIN, INT_MAX);
    };
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // The parser returns 0 for a long option and puts its row in longindex; another value
            // means the word matched no row.
            if (c != 0) throwUnknownOption(name);
            const char* opt = kOptions[longindex].name;
            switch (longindex + 1) {
                case OPT_REALIGN_CHUNK_SIZE: realignChunkSize = intValue(opt, optarg); break;
                case OPT_UNPAIRED_BIN_NUM: unpairedBinNum = intValue(opt, optarg); break;
                case OPT_SAVE_IDX: saveIdx = true; break;
                case OPT_LOAD_IDX: loadIdx = true; break;
                case OPT_FETCH_UNPAIRED: fetchUnpaired = true; break;
                case OPT_DISABLE_ANCHORED_SW: disableAnchoredSw = true; break;
                case OPT_HPC: hpc = true; break;
                case OPT_LOW_QUAL_MINIMIZER_CNT: lowQualMinimizerCnt = intValue(opt, optarg); break;
                case OPT_MULTI_MINIMIZER_NUM: multiMinimizerNum = intValue(opt, optarg); break;
                case OPT_REALIGN_MODE: realignMode = intValue(opt, optarg); break;
                case OPT_MAX_NM: settings.max_nm = intValue(opt, optarg); break;
                case OPT_MAX_QM: settings.max_qm = intValue(opt, optarg); break;
                case OPT_MAX_NM_ORGPAIR: maxNmOrgpair = intValue(opt, optarg); break;
                case OPT_MAX_QM_ORGPAIR: maxQmOrgpair = intValue(opt, optarg); break;
                case OPT_REGION_EXT: settings.region_ext = intValue(opt, optarg); break;
                case OPT_DBG_BAM: dbgBamPath = optarg; break;
                case OPT_DEBUG: settings.debug = intValue(opt, optarg); break;
                default: throwUnknownOption(name);
            }
        }
        const int left = argc - optind;
        if (left < 1) throwMissingOutput(name);
        if (left > 1) throwExtraArgument(name);
        outputPath = argv[optind];
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    // The bins are chosen modulo this number; the window must not shrink.
    if (unpairedBinNum < 1)
        throwValueRequirement(name, "unpaired_bin_num", std::to_string(unpairedBinNum).c_str(), "not an integer >= 1");
    // Every bin is a file held open with its writer for the whole run: more
    // bins than the process may open fail midway, after gigabytes of buffers.
    const int maxBins = maxUnpairedBins();
    // The ceiling depends on the machine as well as on the option: with an open-file limit of 400
    // it is 144, so a run asking for 200 bins stops here and not in the middle of the work.
    if (unpairedBinNum > maxBins)
        throwValueRequirement(name, "unpaired_bin_num", std::to_string(unpairedBinNum).c_str(),
                              "not an integer <= " + std::to_string(maxBins) +
                                  " (every bin is an open file; the open-file limit is " +
                                  std::to_string(openFileLimit()) + ")");
    // The window is the shard widened by this value, and execLoci() compares the distance between
    // mates with it. With a negative value no pair could count as near.
    if (settings.region_ext < 0)
        throwValueRequirement(name, "region_ext", std::to_string(settings.region_ext).c_str(), "not an integer >= 0");
    checkRequiredInputs(name, ctx, true, true);
    refuseStandardOutput(name, outputPath);
    // 0x23 adds both level bits and bit 32, but neither 4 nor 8. Those two gate the levels in
    // execLoci() and done(), so their traces still need them in the debug option.
    if (const char* dbg = settingValue(Setting::Dbgread)) {
        fprintf(stderr, "debug mode for read %s\n", dbg);
        settings.debug |= 0x23;
    }
    // The size test keeps size() - 5 from wrapping on short paths. The match is case sensitive,
    // and anything but .cram means BAM. newWriter() uses the format for the output, the bins and
    // the engines' part files alike.
    outputFormat = outputPath.size() >= 5 && outputPath.compare(outputPath.size() - 5, 5, ".cram") == 0 ? "cram" : "bam";
    outputs.push_back(outputPath);
    if (!dbgBamPath.empty()) {
        refuseStandardOutput(name, dbgBamPath);
        outputs.push_back(dbgBamPath);
    }
}

HybridStage3::~HybridStage3() {
    if (outputHeader) {
        bam_header_free(outputHeader);
        free(outputHeader);
    }
}

Algo::Engine* HybridStage3::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Gives a writer that is not yet open. The caller opens it with outputHeader, so that records can
// move between part files, bins and output without having their contig numbers translated.
std::unique_ptr<ReadWriter> HybridStage3::newWriter(const std::string& path) const {
    return createReadWriter(path, context->reference, writerOptions, outputFormat);
}

// The order matters: the contig table goes into the header, and the header must exist before a
// writer is opened. The bins have to be open before merge() hands them the first unpaired record.
void HybridStage3::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    context->reference->getContigs(settings.contigs, settings.ref_tids);
    OutputHeader header(context->reads->getHeader());
    header.contigs = settings.contigs;
    // Moved reads and the bin pass leave the records out of order.
    header.hdLine = "@HD\tVN:1.5\tSO:unsorted";
    header.addProgram("quorvane-" + name, commandLine, "");
    outputHeader = header.toBamHeader();
    checkWritableFormat(outputPath, outputFormat);
    // Records go to the staged path, while write errors from merge() and done() name outputPath,
    // the one the user gave.
    stagedPath_ = stageOutput(outputPath);
    writer_ = newWriter(stagedPath_);
    writer_->open(stagedPath_.c_str(), outputHeader, 1, 0);
    if (context->pool) writer_->enableAsync(context->pool);
    if (!dbgBamPath.empty()) {
        dbgBam.reset(new HapBamWriter(context, header, {}));
        dbgBam->open(stageOutput(dbgBamPath).c_str());
    }
    partDir_ = context->tempDir.empty() ? directoryOf(outputPath) : context->tempDir;
    const std::string base = baseName(outputPath);
    // binPaths_ and binWriters_ grow together and share an index. The paths outlive the writers:
    // done() closes and drops the writers, then reads the bins back by path.
    for (int i = 0; i < unpairedBinNum; ++i) {
        binPaths_.push_back(partFile("unpaired_" + std::to_string(i) + base));
        binWriters_.push_back(newWriter(binPaths_.back()));
        binWriters_.back()->open(binPaths_.back().c_str(), outputHeader, 1, 0);
        if (context->pool) binWriters_.back()->enableAsync(context->pool);
    }
}

std::string HybridStage3::partFile(const std::string& name) const { return Algo::tempfile(partDir_, name, 0); }

// Copies a part file record by record and then deletes it; a failed write throws before the
// deletion. With a null target the bin follows from the read name alone, so mates from different
// shards end up together: a hash of 1000 with 128 bins gives bin 104 for both.
void HybridStage3::copyRecords(const std::string& path, ReadWriter* to, const std::string& toPath) {
    forEachBamRecord(path, context->reference, [&](bam1_t* raw) {
        ReadWriter* w = to;
        const std::string* wp = &toPath;
        if (!w) {
            const size_t bin = size_t(unpairedBinHash(bam1_qname(raw)) % uint64_t(unpairedBinNum));
            w = binWriters_[bin].get();
            wp = &binPaths_[bin];
        }
        if (w->write(raw) < 0) throwWriteFailure(w, *wp);
    });
    removeScratchFile(path);
}

// Takes ownership of the result, also when it is of another type and gets ignored. An empty path
// means the engine wrote no such records and has already removed the file.
void HybridStage3::merge(const Shard& shard, Algo::Result* result) {
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r) return;
    stat.add(r->stat);
    if (!r->mainPath.empty()) copyRecords(r->mainPath, writer_.get(), outputPath);
    if (!r->unpairedPath.empty()) copyRecords(r->unpairedPath, nullptr, "");
    if (dbgBam && !r->dbgPath.empty()) {
        dbgBam->merge(r->dbgPath.c_str(), int(shard.end));
        removeScratchFile(r->dbgPath);
    }
}

void HybridStage3::done() {
    if (context->mode == MODE_HELP) return;
    static ProfileCounter* timerDone = getProfileCounter("\"HybridStage3::done\"");
    ProfileTimer timer(timerDone);
    // The bins must be finished before they are read back. Dropping their writers here also
    // releases them before the pooled branch opens a second set of the same size.
    for (size_t i = 0; i < binWriters_.size(); ++i)
        if (binWriters_[i]->doneBam() < 0) throwWriteFailure(binWriters_[i].get(), binPaths_[i]);
    binWriters_.clear();
    fprintf(stderr, "After merge all, in %d files, peakmem=%d\n", unpairedBinNum, int(getPeakRss() >> 20));
    printStat("", stat);
    // Bit 8 gates the level of the bin pass as bit 4 does in execLoci(): a debug value of 10 gives
    // level 2, 11 gives level 3, and 3 alone gives 0.
    const int T = (settings.debug & 8) ? (settings.debug & 3) : 0;
    // The line printed above has shown the engines' total of unpaired reads. Clearing it makes the
    // final line report only what the bin pass adds to this slot.
    stat.counts[2] = 0;
    thread_coop* pool = context->pool;
    // Without a pool, or at trace level 3, the bins run one after another and write straight to
    // the output. Otherwise each bin gets a file of its own, because the tasks run at the same
    // time and must not share a writer.
    if (((settings.debug & 8) && T == 3) || !pool) {
        for (int i = 0; i < unpairedBinNum; ++i) {
            RealignStat bs;
            realign_unpaired_chunk(*this, context->reads, context->reference, writer_.get(), binPaths_[i], bs, T);
            stat.add(bs);
        }
    } else {
        std::vector<std::string> outPaths;
        std::vector<std::unique_ptr<ReadWriter>> writers;
        // Sized in advance because the tasks hold pointers into it; growing it in the loop would
        // leave them dangling. The writers vector may grow, since the tasks point at the writers
        // themselves and not at its elements.
        std::vector<RealignStat> stats(static_cast<size_t>(unpairedBinNum));
        std::vector<std::future<void>> futures;
        const std::string base = baseName(outputPath);
        for (int i = 0; i < unpairedBinNum; ++i) {
            outPaths.push_back(partFile(base + "_" + std::to_string(i)));
            writers.push_back(newWriter(outPaths.back()));
            writers.back()->open(outPaths.back().c_str(), outputHeader, 1, 0);
            writers.back()->enableAsync(pool);
            ReadWriter* w = writers.back().get();
            RealignStat* st = &stats[size_t(i)];
            const std::string bin = binPaths_[size_t(i)];
            futures.push_back(coop_async(pool, [this, w, st, bin, T]() {
                realign_unpaired_chunk(*this, context->reads, context->reference, w, bin, *st, T);
            }));
        }
        // The tasks write through raw pointers into writers and stats, so they must all have ended
        // before the writers are finished and destroyed.
        coop_wait_all(pool, futures);
        for (size_t i = 0; i < writers.size(); ++i)
            if (writers[i]->doneBam() < 0) throwWriteFailure(writers[i].get(), outPaths[i]);
        writers.clear();
        // Copying in bin order makes the order of these records in the output independent of which
        // task ended first.
        for (const std::string& p : outPaths) copyRecords(p, writer_.get(), outputPath);
        for (const RealignStat& s : stats) stat.add(s);
    }
    // Comes after the last copy, since records from both merge() and the bin pass go through this
    // one writer.
    if (writer_->doneBam() < 0) throwWriteFailure(writer_.get(), outputPath);
    writer_.reset();
    if (dbgBam) {
        dbgBam->close();
        dbgBam.reset();
    }
    printStat("Final result ", stat);
}

// ------------------------------------------------------------ engine

HybridStage3::Engine::Engine(const AlgoContext& ctx, HybridStage3& algo)
    : Algo::Engine(ctx, algo), a(algo), set(algo.settings) {
    if (a.dbgBam) dbgBam_.reset(new HapBamWriter(*a.dbgBam));
    // The names given here only serve to create the writers; init() opens them under the path of
    // the shard's own part file.
    writer_ = a.newWriter(a.outputPath);
    unpairedWriter_ = a.newWriter("unpaired_" + baseName(a.outputPath));
    // One scratch record serves the writes of this engine, also those made in decidePair() and
    // writeClonedRead(). Its content holds only until the next conversion, so an engine can't be
    // used by two threads at once.
    record_ = bam1_init();
}

HybridStage3::Engine::~Engine() { bam1_destroy(record_); }

// Prepares the engine for one shard and clears what an earlier one may have left. The shard's
// sequence number goes into the file names to keep engines that run side by side from sharing a
// part file.
void HybridStage3::Engine::init() {
    Algo::Engine::init();
    s_ = context.shard.begin;
    e_ = context.shard.end;
    const std::string seq = "_" + std::to_string(context.shard.seq);
    writer_->open(a.partFile(baseName(a.outputPath) + seq).c_str(), a.outputHeader, 1, 0);
    unpairedWriter_->open(a.partFile("unpaired_" + baseName(a.outputPath) + seq).c_str(), a.outputHeader, 1, 0);
    if (context.pool) {
        writer_->enableAsync(context.pool);
        unpairedWriter_->enableAsync(context.pool);
    }
    // Clamped at 0 because the subtraction would pass below the contig's start: with region_ext
    // 1000 a shard starting at 400 gets a window from 0, one starting at 5000 a window from 4000.
    // The right side is not capped; execLoci() copes with a reference fetch that comes back short.
    ws_ = Locus(set.region_ext) > s_ ? 0 : s_ - Locus(set.region_ext);
    we_ = e_ + Locus(set.region_ext);
    windowBegin = ws_;
    windowEnd = we_;
    stat_ = RealignStat();
    pending_.clear();
    dbgPath_.clear();
    if (dbgBam_) {
        dbgPath_ = a.partFile(baseName(a.dbgBamPath) + seq);
        dbgBam_->open(dbgPath_.c_str());
    }
}

// The first piece of a shard also runs the left margin and the last piece the right one. For a
// shard 5000-10000 with region_ext 1000, cut at 7500, the steps are 4000-5000, 5000-7500,
// 7500-10000 and 10000-11000. The right margin supplies mates that start past the shard's end.
void HybridStage3::Engine::exec(Locus begin, Locus end) {
    if (begin == s_ && ws_ < s_) execLoci(ws_, s_);
    execLoci(begin, end);
    if (end == e_ && e_ < we_) execLoci(e_, we_);
}

// For reads that are written unchanged; a clone goes through writeClonedRead() instead.
void HybridStage3::Engine::writeRecord(ReadWriter* w, const Read* read) {
    read->toBam(record_);
    if (w->write(record_) < 0) throwWriteFailure(w, w->openedPath);
}

// Handles one range in two phases. First it sorts the fetched reads into targets (with a ZT tag),
// long reads and short reads, and builds the haplotypes; then it scores each short read that
// starts in the range and settles it, holds it for its mate or passes it to the bins. Only short
// reads are written; the other two groups serve as evidence.
void HybridStage3::Engine::execLoci(Locus begin, Locus end) {
    // The level counts only when bit 4 is set: a debug value of 6 gives 2, while 3 gives 0.
    const int L = (set.debug & 4) ? (set.debug & 3) : 0;
    if ((set.debug & 4) && (set.debug & 2)) fprintf(stderr, "step %d-%d\n", int(begin), int(end));
    std::list<Read*> reads;
    context.reads->fetch(begin, end, int(set.fetchMask), reads);
    std::vector<HapReadTarget> targets;
    std::list<Read*> longReads;
    std::vector<const Read*> shortReads;
    for (Read* read : reads) {
        const BAMRead* br = dynamic_cast<const BAMRead*>(read);
        if (!br) continue;
        // The tag says where the read's sequence belongs on the reference, or that it belongs
        // nowhere, which shows as kNoCoorContig. A tagged read never joins the reads to realign,
        // not even when its value can't be parsed; it is then reported and dropped.
        if (const uint8_t* zt = bam1_aux_find(&br->bam, "ZT")) {
            const char* value = aux_string_value(zt);
            if (L > 1) fprintf(stderr, "ZT : %s\n", value ? value : "");
            HapReadTarget t;
            t.read = read;
            if (value && parseHapTarget(value, set.ref_tids, t)) {
                if (L > 1) {
                    if (t.contig == kNoCoorContig)
                        fprintf(stderr, "Unmap hap_read %s:%d-%d %.*s\n", read->getContigName(), int(read->pos),
                                int(read->end), read->len, reinterpret_cast<const char*>(read->getBases()));
                    else
                        fprintf(stderr, "Target hap_read %s:%d-%d target %s,%d,%s %.*s\n", read->getContigName(),
                                int(read->pos), int(read->end), t.contig, t.start, t.cigar.toString().c_str(),
                                read->len, reinterpret_cast<const char*>(read->getBases()));
                }
                targets.push_back(std::move(t));
            } else {
                fprintf(stderr, "ERROR: failed to parse ZT %s for Read %s %s:%d-%d\n", value ? value : "",
                        read->qname, read->getContigName(), int(read->pos), int(read->pos));
            }
            continue;
        }
        if (isShortRead(read))
            shortReads.push_back(read);
        else
            longReads.push_back(read);
    }
    // The long-read haplotypes over the span of the haplotype reads.
    std::vector<HapUtil::SimpleHap> haps;
    std::vector<std::unique_ptr<SeqRead>> hapReads;
    // Starts inverted, so that without targets b stays at or above f and no haplotypes are built.
    // Soft clips count as part of the span: in the range 1000-2000 a target at 1500-1650 with
    // clips of 10 and 20 gives b = 1490 and f = 1670.
    uint32_t b = uint32_t(end), f = uint32_t(begin);
    for (const HapReadTarget& t : targets) {
        int cl = 0, cr = 0;
        t.read->getSoftClips(cl, cr);
        b = std::min(b, uint32_t(t.read->pos) - uint32_t(cl));
        f = std::max(f, uint32_t(t.read->end) + uint32_t(cr));
    }
    if (b < f) {
        refBuf_.resize(f - b);
        const int n = context.reference->fetch(context.shard.contig, b, f, reinterpret_cast<char*>(refBuf_.data()));
        if (n < 1) {
            // Without reference bases nothing can be placed here: the reads
            // are kept as they are rather than lost.
            fprintf(stderr, "WARN: no reference for %s:%u-%u, reads kept unchanged\n", context.shard.contig,
                    unsigned(b) + 1, unsigned(f));
            // With neither targets nor haplotypes, best stays at 6000 below, both match flags stay
            // false and there are no candidates, which leads to the reads being kept.
            targets.clear();
        } else {
            // Fewer bases than asked for came back, so the interval is cut to match the buffer:
            // 1490-1670 with 100 bases becomes 1490-1590. calc_hap() gets both and they must agree
            // in length.
            if (b + uint32_t(n) != f) {
                fprintf(stderr, "WARN: fromRange %s out of ref %d\n",
                        Interval(context.shard.contig, b, f).toString().c_str(), n + int(begin));
                f = b + uint32_t(n);
            }
            refBuf_.resize(size_t(n));
            const Interval itv(context.shard.contig, b, f);
            HapUtil::calc_hap(itv, refBuf_, longReads, haps, hapParam_);
            auto tid = set.ref_tids.find(context.shard.contig);
            const int shardTid = tid == set.ref_tids.end() ? -1 : tid->second;
            ReadFileHeader* header = context.reads->getHeader();
            // The haplotype reads take the first read group of the input, or none if there is no
            // header or it lists no group.
            ReadGroup* rg = header && !header->readGroups.empty() ? &header->readGroups[0] : nullptr;
            for (size_t j = 0; j < haps.size(); ++j)
                hapReads.emplace_back(new SeqRead(itv, shardTid, haps[j].seq, haps[j].cigar, int(j), rg));
        }
    }
    std::vector<AlignInfo> candidates;
    // One alignment of the current short read to a target, held back until all targets are scored,
    // because a better score discards it. The target is kept as an index into targets, which no
    // longer changes at this point.
    struct Placement {
        size_t target;
        int offset;
        Cigar cigar;
    };
    std::vector<Placement> places;
    Cigar cig;
    for (const Read* read : shortReads) {
        if (L > 1)
            fprintf(stderr, "Org read %s%c %s,%d,%c,%s mate %s:%d %.*s\n", read->qname, (read->flag & 0x4) ? '*' : ' ',
                    read->getContigName(), int(read->pos), (read->flag & 0x10) ? '-' : '+',
                    read->getCigarString().c_str(),
                    read->getMateContigName() ? read->getMateContigName() : kNoCoorContig, int(read->mpos),
                    read->len, reinterpret_cast<const char*>(read->getBases()));
        // The fetch can return reads that merely overlap the range. Going by the start position
        // gives each read to one step, even when it spans the border between two.
        if (read->pos < begin || read->pos >= end || read->len <= 0) continue;
        // Reads in the margins are scored too, as they may complete a pair, but counting and
        // writing them alone is left to the shard in which they start.
        const bool owned = read->pos >= s_ && read->pos < e_;
        if (owned) ++stat_.counts[0];
        // 6000 stands for no match: scores from there on are ignored, here and for the targets.
        // Offset and cigar are overwritten by each call and not used for the haplotypes, where
        // only the lowest score counts.
        int min = 6000, off = 0;
        for (const auto& h : hapReads) min = std::min(min, matchError(h.get(), read, off, cig, L));
        // Counts single reads that fit some haplotype at all; the score need not be 0 and the mate
        // is not looked at.
        if (min != 6000 && owned) ++stat_.counts[3];
        // Targets have to do at least as well as the haplotypes. With min = 3 and target scores 5,
        // 3, 2, 2, the 5 is skipped, the 3 stored, the first 2 clears it and the second joins, so
        // best ends at 2 and matchOrg is false. Had the scores stopped at 3, the tie would set
        // matchOrg.
        int best = min;
        places.clear();
        for (size_t j = 0; j < targets.size(); ++j) {
            const int sc = matchError(targets[j].read, read, off, cig, L);
            if (sc > 5999 || sc > best) continue;
            if (sc < best) places.clear();
            places.push_back({j, off, cig});
            best = sc;
        }
        bool matchOrg = false, matchUnmap = false;
        candidates.clear();
        if (best != 6000) {
            for (const Placement& pl : places) {
                const HapReadTarget& t = targets[pl.target];
                // A target without a place on the reference has no coordinates to project, so it
                // only raises the flag. Other placements can be refused by projectPlacement() and
                // then add no candidate.
                if (t.contig == kNoCoorContig) {
                    matchUnmap = true;
                    continue;
                }
                AlignInfo ai;
                if (projectPlacement(t, read, pl.offset, pl.cigar, ai)) candidates.push_back(std::move(ai));
            }
            if (L >= 2) {
                fprintf(stderr, "matchOrg %c matchUnmap %c best_alignOnRef %d : ", best == min ? 'T' : 'F',
                        matchUnmap ? 'T' : 'F', int(candidates.size()));
                for (const AlignInfo& c : candidates) fprintf(stderr, "%s ", c.toString().c_str());
            }
            // Several targets can lead to the same place. The sort has to come first, since
            // std::unique removes only neighbours, and it keeps the first of each run.
            std::sort(candidates.begin(), candidates.end());
            candidates.erase(std::unique(candidates.begin(), candidates.end(), samePlace), candidates.end());
            matchOrg = best == min;
            if (L)
                fprintf(stderr, "matchOrg %c matchUnmap %c best_alignOnRef %d : %s\n", matchOrg ? 'T' : 'F',
                        matchUnmap ? 'T' : 'F', int(candidates.size()), joinAlignInfos(candidates).c_str());
        }
        if (!(read->flag & 0x1)) {
            if (!owned) continue;
            if (L > 1) fprintf(stderr, "Single-end read %s %s:%d\n", read->qname, read->getContigName(), int(read->pos));
            dispatchSingle(read, matchOrg, matchUnmap, candidates, L);
            continue;
        }
        // A pair whose reads lie within region_ext of each other is decided
        // by the engine whose shard holds the earlier start, which has both
        // in its window; every other paired read goes to the bins.
        const bool near = !(read->flag & 0xC) && read->mtid == read->tid && read->mtid >= 0 &&
                          std::llabs(int64_t(read->mpos) - int64_t(read->pos)) <= set.region_ext;
        // Both mates get the same answer here and for first, so exactly one shard claims the pair.
        // With region_ext 1000, mates at 9900 and 10300 belong to the shard 5000-10000, and the
        // shard from 10000 skips them. The later mate starts at most region_ext after first, so it
        // is inside the window.
        if (near) {
            const Locus first = std::min(read->pos, Locus(read->mpos));
            if (first < s_ || first >= e_) continue;
            auto it = pending_.find(read->qname);
            if (it == pending_.end()) {
                PendingRead& pr = pending_[read->qname];
                // The mate may turn up in a later range, after this call has ended, so the read is
                // cloned and its verdict stored with it. Engine::done() writes out entries that
                // are never matched.
                pr.read.reset(new ClonedRead(read));
                pr.matchOrg = matchOrg;
                pr.matchUnmap = matchUnmap;
                pr.best_alignOnRef = candidates;
            } else {
                if (L) fputs("Pair found : \n", stderr);
                decidePair(set, it->second, read, matchOrg, matchUnmap, candidates, writer_.get(), record_, stat_, L);
                // Erased only after decidePair() is through, because it works on the stored entry.
                pending_.erase(it);
            }
            continue;
        }
        if (!owned) continue;
        if (L > 1)
            fprintf(stderr, "Outside read %s %s:%d mate %s:%d\n", read->qname, read->getContigName(), int(read->pos),
                    read->getMateContigName() ? read->getMateContigName() : kNoCoorContig, int(read->mpos));
        // The bin pass gets the outcome through the tag, not the flags. That the read fits where
        // it is becomes one more candidate, at its present place with the haplotype score as both
        // nm and qual.
        if (matchOrg) {
            AlignInfo own;
            own.rev = (read->flag & 0x10) != 0;
            own.alignRange = Interval(read->getContigName(), read->pos, read->end);
            own.cigar.assign(read->cigar, read->cigar + read->ncigar);
            own.nm = own.qual = min;
            candidates.push_back(std::move(own));
        }
        // The unmapped outcome is also spelled as a candidate: a range on kNoCoorContig and one
        // match operation over the whole read, so 150 bases give 150M.
        if (matchUnmap) {
            AlignInfo none;
            none.alignRange = Interval(kNoCoorContig, 0, Locus(read->len));
            none.cigar.add(uint32_t(read->len), 0);
            candidates.push_back(std::move(none));
        }
        read->toBam(record_);
        // Removed even when there is nothing to store, or a tag already present in the input would
        // be taken for this read's candidates. The length passed below includes the closing NUL,
        // which a Z tag needs.
        if (uint8_t* p = bam1_aux_find(record_, kCandidateTag)) bam1_aux_erase(record_, p);
        if (!candidates.empty()) {
            const std::string text = joinAlignInfos(candidates);
            bam1_aux_set(record_, kCandidateTag, 'Z', int(text.size() + 1), reinterpret_cast<const uint8_t*>(text.c_str()));
        }
        if (unpairedWriter_->write(record_) < 0) throwWriteFailure(unpairedWriter_.get(), unpairedWriter_->openedPath);
        ++stat_.counts[2];
        ++stat_.counts[7];
    }
}

// The order of the tests is the priority: a fit at the present place wins over any move, a usable
// reference alignment over the unmapped verdict, and a read that matches nothing is kept. So a
// read with equal scores on a haplotype and on a target stays where it is.
void HybridStage3::Engine::dispatchSingle(const Read* read, bool matchOrg, bool matchUnmap,
                                          const std::vector<AlignInfo>& candidates, int L) {
    AlignInfo best;
    int mapq = 0;
    if (matchOrg) {
        if (L) fprintf(stderr, "Read %s matchOrg, keep org\n", read->qname);
    } else if (getBestRefAlign(set, candidates, best, mapq)) {
        ClonedRead* moved = adjustClonedRead(set, new ClonedRead(read), best, mapq);
        // A null result means the read is not written, and it is counted as unmapped. The clone
        // gets its owner only after this test.
        if (!moved) {
            ++stat_.counts[5];
            return;
        }
        std::unique_ptr<ClonedRead> owner(moved);
        if (moved->writeOrgAlign) {
            ++stat_.counts[4];
            if (L) fprintf(stderr, "Move read : %s\n", moved->describe(9).c_str());
        }
        writeClonedRead(writer_.get(), moved, record_);
        ++stat_.counts[6];
        return;
    } else if (matchUnmap) {
        // Unmapped here means left out: the read goes to neither part file and shows up only in
        // the counter.
        if (L) fprintf(stderr, "Unmap read : %s\n", read->qname);
        ++stat_.counts[5];
        return;
    } else if (L) {
        fprintf(stderr, "Read %s can't match keep org\n", read->qname);
    }
    writeRecord(writer_.get(), read);
    ++stat_.counts[6];
}

// The waiting reads must be written first, while the writer is still open and before the counters
// decide which files are kept.
Algo::Result* HybridStage3::Engine::done() {
    // A read whose mate was expected but never came is written as it was.
    for (auto& kv : pending_) {
        if (set.debug) fprintf(stderr, "WARN: unpaired read %s\n", kv.first.c_str());
        writeClonedRead(writer_.get(), kv.second.read.get(), record_);
        ++stat_.counts[2];
        ++stat_.counts[6];
    }
    pending_.clear();
    if (writer_->doneBam() < 0) throwWriteFailure(writer_.get(), writer_->openedPath);
    if (unpairedWriter_->doneBam() < 0) throwWriteFailure(unpairedWriter_.get(), unpairedWriter_->openedPath);
    if (set.debug)
        fprintf(stderr, "Shard %s:%d-%d writer_readcnt %zu unpaired_writer_readcnt %zu\n", context.shard.contig,
                int(s_), int(e_), size_t(stat_.counts[6]), size_t(stat_.counts[7]));
    std::unique_ptr<Result> r(new Result);
    r->mainPath = writer_->openedPath;
    r->unpairedPath = unpairedWriter_->openedPath;
    // This relies on slot 6 being raised for every record sent to writer_, here, in
    // dispatchSingle() and in decidePair(); a write that is not counted could be deleted with the
    // file. Slot 7 does the same for the unpaired file. The cleared path tells merge() to skip it.
    if (stat_.counts[6] == 0) {
        removeScratchFile(r->mainPath);
        r->mainPath.clear();
    }
    if (stat_.counts[7] == 0) {
        removeScratchFile(r->unpairedPath);
        r->unpairedPath.clear();
    }
    if (dbgBam_) {
        dbgBam_->close();
        r->dbgPath = dbgPath_;
    }
    r->stat = stat_;
    // Ownership passes to the caller; merge() puts the pointer back into a unique_ptr.
    return r.release();
}
