// The UMI context's collection of error-model training statistics: the
// training sites of each region, and the folding of the region's UMI
// families into their allele counts.

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>

#include "algo/algo/AlgoContext.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/train/UmiLocusDepth.h"
#include "algo/umi/train/UmiRepeatModel.h"
#include "algo/umi/train/UmiTrainingIntervals.h"
#include "algo/umi/train/UmiTrainingStats.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/Settings.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"

using namespace UMI_MODEL;

namespace {

// The environment's minimum read count of a region, or -1 when unset; read
// once per process.
long envLocusMinDepth() {
    // The lambda runs once, at the first call, so a malformed value warns once and later changes
    // to the setting go unnoticed.
    static const long v = [] {
        if (!settingIsSet(Setting::ModelLocusMinDepth)) return -1L;
        // A malformed value warns that the default is used; the default is
        // the count the training picks when the setting is unset.
        const std::string text = settingText(Setting::ModelLocusMinDepth);
        // Zero is a legal value and differs from unset: siteRule takes anything from 0 up as given
        // and falls back to its own defaults at -1.
        int64_t n = 0;
        if (readWholeInt64(text.c_str(), 0, LONG_MAX, &n) == NumberText::Ok) return long(n);
        warnSettingIgnored(Setting::ModelLocusMinDepth, text.c_str(), "a whole number from 0");
        return -1L;
    }();
    return v;
}

// Decides in accumModelData whether both mates of a pair cluster form one family or each mate
// forms its own; fixed at first use, like the depth setting.
bool combineOverlap() {
    static const bool v = settingNumber(Setting::ModelCombineOverlap) != 0;
    return v;
}

// Reads per depth-counting task. With 50000 kept reads the tasks cover 0-20000, 20000-40000 and
// 40000-50000; at 20000 or fewer the caller's thread counts them itself.
constexpr int kDepthTaskReads = 20000;
// Reads, not families, that close a batch of allele counting; a family is not split, so a batch
// may exceed this.
constexpr int kAlleleBatchReads = 2000;

// A well-covered run of at least minRun positions is a training site; pad
// bases either side of a region let its sites be judged on whole runs.
struct SiteRule {
    // siteRule keeps pad at minRun - 1. A run of 50 that shares one base with the region reaches
    // at most 49 bases outside it, so the padded window still shows the whole run.
    int minDepth, pad, minRun;
};

// Thresholds depend on whether a barcode model is present: 1000 reads, runs of 50 and a pad of 49
// with it, 600, 10 and 9 without. The environment replaces the depth alone.
SiteRule siteRule(bool barcodeModel) {
    const long envDepth = envLocusMinDepth();
    return {int(envDepth >= 0 ? envDepth : (barcodeModel ? 1000 : 600)), barcodeModel ? 49 : 9,
            barcodeModel ? 50 : 10};
}

// The depth counts of the reads that overlap [winStart, winEnd), over that
// window; null when fewer than minDepth reads do.
std::unique_ptr<LocusDepthCount> windowDepth(const std::vector<Read*>& reads, int64_t winStart, int64_t winEnd,
                                             int minDepth, int mode, const ReadFileHeader* header,
                                             std::vector<Read*>& kept, std::string& contigName) {
    // The caller's list is filled even when null is returned; collectLocusStats then measures the
    // depth of those few reads.
    kept.clear();
    for (Read* r : reads)
        if (int64_t(r->pos) < winEnd && int64_t(r->end) > winStart) kept.push_back(r);
    // The empty test stands apart from the depth test because minDepth may be 0, and the lines
    // below need a first read.
    if (kept.empty() || int64_t(kept.size()) < minDepth) return nullptr;
    // The first read's contig stands for all of them, so the reads passed in must lie on one
    // contig.
    const int32_t tid = kept.front()->tid;
    const char* contig = header && tid >= 0 && size_t(tid) < header->contigs.size() ? header->contigs[size_t(tid)].name
                                                                                     : kept.front()->getContigName();
    contigName = contig ? contig : "";
    char label[1024];
    // The label is 1-based with an inclusive end, while the window is 0-based and half-open: [99,
    // 200) is written as 100-200, so only the start gains one.
    snprintf(label, sizeof label, "%s:%d-%d", contigName.c_str(), int(winStart + 1), int(winEnd));
    IntervalList window;
    if (!window.addIntervals(label)) throw RuntimeError(formatError(ERR_FMT("Empty interval %s\n"), label));
    std::shared_ptr<std::vector<TidInterval>> windowIv =
        parseTidIntervals(label, window, header ? header->contigs : std::vector<Contig>());
    return std::make_unique<LocusDepthCount>(*windowIv, mode);
}

// The largest base depth of the reads' aligned bases, by a sweep over
// their aligned blocks.
int64_t deepestAligned(const std::vector<Read*>& reads) {
    // Kept per thread so that its capacity is reused; it must be cleared on entry because it still
    // holds the previous call's events.
    thread_local std::vector<std::pair<int64_t, int>> events;
    events.clear();
    for (const Read* r : reads) {
        int64_t ref = r->pos;
        for (int i = 0; i < r->ncigar; ++i) {
            const int op = bam_cigar_op(r->cigar[i]);
            const int64_t len = bam_cigar_oplen(r->cigar[i]);
            // Deletions and skipped sections move the reference position below but add no events,
            // so a position that a read merely spans does not count as covered.
            if ((op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) && len > 0) {
                events.emplace_back(ref, 1);
                events.emplace_back(ref + len, -1);
            }
            if (bam_cigar_consumes_ref(op)) ref += len;
        }
    }
    // Ends before starts at one position: [start, end) blocks.
    std::sort(events.begin(), events.end());
    // Blocks [10, 20) and [20, 30) sort as +1 at 10, -1 at 20, +1 at 20, -1 at 30: the running
    // depth goes 1, 0, 1, 0 and the peak is 1, not 2.
    int64_t depth = 0, deepest = 0;
    for (const auto& e : events) {
        depth += e.second;
        deepest = std::max(deepest, depth);
    }
    return deepest;
}

// The largest base depth of the depth table.
int64_t deepestCounted(const LocusDepthCount& depth) {
    int64_t deepest = 0;
    for (const auto& kv : depth.stats)
        for (const DepthCount& d : kv.second) {
            int64_t s = 0;
            // Sums the first four base counters at most; any further counter of a position stays
            // out of its depth.
            for (int b = 0; b < d.nBase && b < 4; ++b) s += d.base[b];
            deepest = std::max(deepest, s);
        }
    return deepest;
}

}  // namespace

// Goes through the same rule as collectLocusStats, so the reported minimum is the one the sites
// were judged by.
int UmiContext::trainingSiteMinDepth() const { return siteRule(eccModel != nullptr).minDepth; }

namespace {

// The region's repeat-count table over the training sites from start to
// reach past end, with its reference windows; null without sites.
std::unique_ptr<LocusRepeatCount> repeatSites(const AlgoContext& ctx, const UMIParam& param,
                                              const ReadFileHeader* header, int32_t start, int32_t end, int32_t reach,
                                              const std::vector<Read*>& reads, const SiteRule& rule) {
    // Every read of a site so judged lies in the region's fetch.
    const int64_t reachEnd = int64_t(end) + reach;
    std::vector<Read*> kept;
    std::string contig;
    // The window is padded beyond the reach as well as before the start, so that runs crossing
    // either limit are measured in full; the start stops at 0.
    std::unique_ptr<LocusDepthCount> depth =
        windowDepth(reads, std::max<int64_t>(0, int64_t(start) - rule.pad), reachEnd + rule.pad, rule.minDepth,
                    param.model.err_model_mode & 3, header, kept, contig);
    if (!depth) return nullptr;
    // The histogram is needed by the counting call but is dropped here; the base quality cutoff
    // comes from the region's own pass in collectLocusStats.
    QualHistogram qd{};
    accumDepthCounts(kept, 0, int(kept.size()), *depth, qd, nullptr);
    // The limits here leave out the padding: padded positions help a run reach minRun, while the
    // sites asked for lie between start and reachEnd.
    const std::vector<TidInterval> sites = coveredRuns(*depth, rule.minDepth, rule.minRun, start, reachEnd);
    if (sites.empty()) return nullptr;
    auto rep = std::make_unique<LocusRepeatCount>(sites, &param.model);
    // Without a reference the counts have no windows; a failed fetch stops
    // the run naming the interval, as the chunk-file path does.
    if (ctx.reference) rep->loadReference(ctx.reference);
    return rep;
}

}  // namespace

// Finds the region's sites and returns empty allele counts over them, or null when there are none.
// It also raises deepestTrainingSite and, on success, sets the training base quality in
// param.model. accumModelData builds its models from param.model, so this has to run first.
std::unique_ptr<LocusAlleleCount> UmiContext::collectLocusStats(const AlgoContext& ctx, int32_t start, int32_t end,
                                                                const std::vector<Read*>& reads,
                                                                std::unique_ptr<LocusRepeatCount>* repeatOut,
                                                                thread_coop* pool) {
    const SiteRule rule = siteRule(eccModel != nullptr);
    const int minDepth = rule.minDepth, pad = rule.pad, minRun = rule.minRun;
    // Two bits of the mode matter here; the one tested as mode & 2 below adds indel histograms.
    const int mode = param.model.err_model_mode & 3;
    // The pad is taken off the readahead because repeatSites adds it back: with a readahead of
    // 1000 and a pad of 9 the reach is 991 and the window ends 1000 past the region. When the
    // repeat model is off, the caller's pointer is left untouched.
    if (param.use_repeat_model == 1 && repeatOut)
        *repeatOut = repeatSites(ctx, param, header, start, end, std::max(0, regionReadahead - pad), reads, rule);

    const int64_t winStart = std::max<int64_t>(0, int64_t(start) - pad);
    const int64_t winEnd = int64_t(end) + pad;
    std::vector<Read*> kept;
    std::string contig;
    std::unique_ptr<LocusDepthCount> depth = windowDepth(reads, winStart, winEnd, minDepth, mode, header, kept, contig);
    if (!depth) {
        // Fewer reads than the minimum: the sweep is short.
        deepestTrainingSite = std::max(deepestTrainingSite, deepestAligned(kept));
        return nullptr;
    }
    QualHistogram qd{};
    {
        static ProfileCounter* counter = getProfileCounter("LocusDepthCount::accum");
        ProfileTimer timer(counter);
        const int n = int(kept.size());
        if (!pool || n <= kDepthTaskReads) {
            accumDepthCounts(kept, 0, n, *depth, qd, nullptr);
        } else {
            // The tasks share one depth table and one quality histogram, so they are given this
            // lock; the single-threaded call above passes none.
            std::mutex lock;
            std::vector<std::future<void>> futures;
            for (int b = 0; b < n; b += kDepthTaskReads) {
                const int e = std::min(n, b + kDepthTaskReads);
                // b and e are captured by value because the loop changes them; the rest is
                // captured by reference and must stay alive until the wait below.
                futures.push_back(coop_async(pool, [&kept, b, e, &depth, &qd, &lock] {
                    accumDepthCounts(kept, b, e, *depth, qd, &lock);
                }));
            }
            coop_wait_all(pool, futures);
        }
    }

    const std::vector<TidInterval> sites = coveredRuns(*depth, minDepth, minRun, start, end);
    if (sites.empty()) {
        // Enough reads overlapped the window but no run qualified, so the true peak is recorded to
        // show how far the region fell short.
        deepestTrainingSite = std::max(deepestTrainingSite, deepestCounted(*depth));
        return nullptr;
    }
    // A site implies that the minimum was reached, so minDepth is recorded as a floor; the value
    // is not the region's real peak.
    deepestTrainingSite = std::max<int64_t>(deepestTrainingSite, minDepth);

    auto counts = std::make_unique<LocusAlleleCount>(sites);
    for (auto& kv : counts->stats) {
        for (size_t k = 0; k < kv.second.size(); ++k) {
            // A position without depth counts keeps its empty histograms.
            const DepthCount* d = depth->lookup(kv.first.tid, kv.first.start + int32_t(k));
            if (!d) continue;
            AlleleCount& a = kv.second[k];
            // The comparison is strict, so a tie goes to the lower index: counts of 5, 9, 9, 0
            // make base 1 the major one.
            int major = 0;
            for (int b = 1; b < d->nBase && b < 4; ++b)
                if (d->base[b] > d->base[major]) major = b;
            a.base.major = major;
            a.base.hist.assign(kHistCells, HistCell());
            if (mode & 2) {
                // The same rule over up to five indel counters; counter 0 wins when all are equal,
                // including all zero.
                int im = 0;
                for (int c = 1; c < d->nIndel && c < 5; ++c)
                    if (d->indel[c] > d->indel[im]) im = c;
                a.indel.major = im;
                a.indel.hist.assign(kHistCells, 0);
            }
        }
    }

    const int cutoff = baseQualCutoff(qd);
    if (param.model.debug > 2) {
        int64_t total = 0;
        for (int64_t c : qd) total += c;
        fprintf(stderr, "%s:%d-%d total bq %ld cutoff bq at %f is %d\n", contig.c_str(), start + 1, end,
                long(total), 0.9, cutoff);
    }
    // A configured quality of 1 or more is taken as it is. Otherwise the measured cutoff applies
    // but never below 25: a cutoff of 20 gives 25, one of 32 stays 32.
    param.model.err_model_train_min_base_qual = modelMinBaseQual >= 1 ? modelMinBaseQual : std::max(cutoff, 25);
    return counts;
}


void UmiContext::accumRepeatFamily(const std::vector<Read*>& reads, Locus start, Locus end) {
    // A family is counted once, by the region holding its first base, over
    // the sites it covers: its repeats do not depend on how regions cut.
    const uint32_t minMapq = uint32_t(std::max(param.model.repeat_min_map_qual, 0));
    // These start values make an empty range: if every read is skipped, hi stays 0 and the test
    // below returns.
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const Read* r : reads) {
        // Reads with an unmapped mate (0x8) or low mapping quality do not widen the span, yet
        // accumGroup is still given the full list.
        if ((r->flag & 0x8) || r->mapq < minMapq) continue;
        lo = std::min<uint32_t>(lo, r->pos);
        hi = std::max<uint32_t>(hi, r->end);
    }
    // The region is half-open, so a family whose first base is 200 belongs to [200, 300) and not
    // to [100, 200); no family is counted by both.
    if (hi <= lo || lo < start || lo >= end) return;
    const int32_t tid = reads.front()->tid;
    std::vector<TidInterval> spans;
    for (const auto& kv : repeatCounts->stats) {
        const TidInterval& iv = kv.first;
        if (iv.tid != tid) continue;
        // Clips the site to the family: site [100, 160) and family [130, 300) give the span [130,
        // 160).
        const int32_t a = std::max<int32_t>(iv.start, int32_t(lo)), b = std::min<int32_t>(iv.end, int32_t(hi));
        if (a < b) spans.push_back(TidInterval{tid, a, b});
    }
    if (spans.empty()) return;
    // The family is counted in a table of its own, over the clipped spans, and then added to the
    // region's; its reference windows come from the region's table.
    LocusRepeatCount family(spans, &param.model);
    family.initFromWindows(*repeatCounts);
    family.accumGroup(reads);
    *repeatCounts += family;
}

// Turns the region's clusters into families and counts them into whichever of the allele and
// repeat tables is set. With a barcode model each cluster is first split by barcode; otherwise the
// cluster itself is the family.
void UmiContext::accumModelData(PairedReadClusterArray& pairs, SingleReadClusterArray& singles, Locus start, Locus end,
                                thread_coop* pool) {
    if (!alleleCounts && !repeatCounts) return;
    PairedReadClusterArray groupedPairs;
    SingleReadClusterArray groupedSingles;
    if (eccModel) {
        for (const PairedReadCluster& c : pairs) eccModel->groupPairedCluster(c, groupedPairs, nullptr, pool);
        for (const SingleReadCluster& c : singles) eccModel->groupSingleCluster(c, groupedSingles, nullptr, pool);
    }
    const PairedReadClusterArray& pairFamilies = eccModel ? groupedPairs : pairs;
    const SingleReadClusterArray& singleFamilies = eccModel ? groupedSingles : singles;

    TrainingData data;
    std::vector<Read*> family;
    // A family needs two reads to show disagreement, and its first read must be mapped (0x4
    // clear).
    auto add = [&] {
        if (family.size() >= 2 && !(family.front()->flag & 0x4))
            data.emplace_back(new UMIErrorModel::DatumWithReads(&param.model, family));
    };
    for (const SingleReadCluster& c : singleFamilies) {
        family.assign(c.reads.begin(), c.reads.end());
        add();
    }
    const bool combine = combineOverlap();
    for (const PairedReadCluster& c : pairFamilies) {
        if (combine) {
            // The test is on pairs, not reads: one pair has two reads, but both come from the same
            // fragment.
            if (c.pairs.size() < 2) continue;
            family.clear();
            for (const auto& p : c.pairs) {
                if (p.first) family.push_back(p.first);
                if (p.second) family.push_back(p.second);
            }
            data.emplace_back(new UMIErrorModel::DatumWithReads(&param.model, family));
            continue;
        }
        // Each mate forms its own family, so a cluster of pairs can yield two; absent mates are
        // left out before the size test in add.
        for (int mate = 0; mate < 2; ++mate) {
            family.clear();
            for (const auto& p : c.pairs)
                if (BAMRead* r = mate == 0 ? p.first : p.second) family.push_back(r);
            add();
        }
    }
    // Counted before the allele table is checked, so families of a region with repeat counts alone
    // are included.
    trainingFamilies += int64_t(data.size());
    if (repeatCounts)
        for (const auto& d : data) accumRepeatFamily(d->reads, start, end);
    if (!alleleCounts) return;

    size_t n = 0;
    for (const auto& d : data) n += d->reads.size();
    // Both models are shared by reference with the tasks, so they must live until coop_wait_all
    // returns.
    UMIBaseErrorModelByBigData baseModel(param.model);
    UMIIndelErrorModelByBigData indelModel(param.model);
    if (!pool || n <= size_t(kAlleleBatchReads)) {
        accumAlleleCounts(param, &baseModel, &indelModel, eccModel, data, 0, int(data.size()), *alleleCounts, nullptr);
        return;
    }
    std::mutex lock;
    std::vector<std::future<void>> futures;
    size_t first = 0, reads = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        reads += data[i]->reads.size();
        const bool last = i + 1 == data.size();
        // Families of 1500, 700 and 300 reads give two batches: the first closes at 2200 reads,
        // and the last family closes the second although it is small.
        if (reads < size_t(kAlleleBatchReads) && !last) continue;
        const int b = int(first), e = int(i + 1);
        futures.push_back(coop_async(pool, [this, &baseModel, &indelModel, &data, b, e, &lock] {
            accumAlleleCounts(param, &baseModel, &indelModel, eccModel, data, b, e, *alleleCounts, &lock);
        }));
        first = i + 1;
        reads = 0;
    }
    coop_wait_all(pool, futures);
}

// The region's tables take the place of the running totals while accumModelData fills the members,
// and are merged into the totals afterwards. The method therefore must not run twice at once on
// one context.
void UmiContext::accumRegionStats(std::unique_ptr<LocusAlleleCount> regionCounts,
                                  std::unique_ptr<LocusRepeatCount> regionRepeats, PairedReadClusterArray& pairs,
                                  SingleReadClusterArray& singles, Locus start, Locus end, thread_coop* pool) {
    std::unique_ptr<LocusAlleleCount> total = std::move(alleleCounts);
    std::unique_ptr<LocusRepeatCount> totalRepeats = std::move(repeatCounts);
    alleleCounts = std::move(regionCounts);
    repeatCounts = std::move(regionRepeats);
    try {
        static ProfileCounter* counter = getProfileCounter("umi_model_collect_data");
        ProfileTimer timer(counter);
        accumModelData(pairs, singles, start, end, pool);
    } catch (...) {
        // Puts the totals back before rethrowing, so a failed region leaves none of its partial
        // table counts in them.
        alleleCounts = std::move(total);
        repeatCounts = std::move(totalRepeats);
        throw;
    }
    // After the swaps the members hold the running totals again, and the locals hold this region's
    // counts.
    std::swap(alleleCounts, total);
    std::swap(repeatCounts, totalRepeats);
    if (total) {
        if (!alleleCounts) alleleCounts = std::make_unique<LocusAlleleCount>();
        *alleleCounts += *total;
        addDuplexCounts(alleleCounts->duplex, total->duplex);
    }
    if (totalRepeats) {
        // The first region to bring repeat counts starts a table without sites; the addition then
        // brings in the region's sites.
        if (!repeatCounts) repeatCounts = std::make_unique<LocusRepeatCount>(std::vector<TidInterval>(), &param.model);
        *repeatCounts += *totalRepeats;
    }
}

// Merges another context's results into this one: family numbers and tables add up, while the
// deepest site is a maximum. The other context is only read.
void UmiContext::addTrainingStats(const UmiContext& engine) {
    trainingFamilies += engine.trainingFamilies;
    deepestTrainingSite = std::max(deepestTrainingSite, engine.deepestTrainingSite);
    if (engine.alleleCounts) {
        if (!alleleCounts) alleleCounts = std::make_unique<LocusAlleleCount>();
        *alleleCounts += *engine.alleleCounts;
        addDuplexCounts(alleleCounts->duplex, engine.alleleCounts->duplex);
    }
    if (engine.repeatCounts) {
        if (!repeatCounts) repeatCounts = std::make_unique<LocusRepeatCount>(std::vector<TidInterval>(), &param.model);
        *repeatCounts += *engine.repeatCounts;
    }
}

// Fills a depth table from a file of bare 32-bit counters. Nothing in the reading identifies a
// position, so the file must have been written for the same intervals, in the same order and with
// the same mode.
void UmiContext::loadTrainingPrepData(const std::vector<TidInterval>& intervals, const std::string& path) {
    const int mode = param.model.err_model_mode & 3;
    auto depth = std::make_unique<LocusDepthCount>(intervals, mode);
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopenInput(path.c_str()), fclose);
    if (!f)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open file %s for read: %s\n"), algoName.c_str(),
                                       path.c_str(), strerror(errno)));
    for (auto& kv : depth->stats) {
        for (DepthCount& d : kv.second) {
            // A position is its base counters followed by its indel counters; 4 and 5 of them
            // would take 36 bytes. With no indel counters the second read asks for 0 items and
            // passes.
            if (fread(d.base, sizeof(int32_t), size_t(d.nBase), f.get()) != size_t(d.nBase) ||
                fread(d.indel, sizeof(int32_t), size_t(d.nIndel), f.get()) != size_t(d.nIndel))
                throw RuntimeError(formatError(ERR_FMT("%s: Failed to load umi_training_prep_data file %s\n"),
                                               algoName.c_str(), path.c_str()));
        }
    }
    // The members are replaced once the whole file has been read, so an error above leaves them as
    // they were.
    depthCounts = std::move(depth);
    alleleCounts = std::make_unique<LocusAlleleCount>(intervals);
}
