/*
 * Turns breakpoints into seed groups, walks the genome in parallel windows against them, and then
 * resolves the pairs in a fixed order of passes. setUpSeeds() stores seeds in the breakpoints and
 * files pointers to them, and the window tasks read that shared index. Each task borrows a reader
 * from the pool and fills its own result slot. The slots are merged in window order into candidate
 * maps, which the second-round passes use, while the earlier passes work on the pair indexes
 * handed in by the caller.
 */
#include "algo/DIze/ClusterPairs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "algo/DIze/ReadPairWindow.h"
#include "base/proc/CrashHandler.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

// With seedHalf 10 and minMatchLen 18 the minimum is 18, and clearing the low bits gives 16.
unsigned clusterSeedLength(unsigned seedHalf, unsigned minMatchLen) {
    const unsigned k = std::min(2 * seedHalf, minMatchLen) & ~3u;
    return std::min(k, 32u);
}

// A base takes two bits, so k = 16 masks 32 bits. k = 32 needs its own case because shifting a
// 64-bit value by 64 is undefined.
uint64_t seedMask(unsigned k) { return k >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * k)) - 1; }

uint32_t seedUpbound(const PointMtStruct& p) { return p.pos - 1 + (p.side == 'L' ? 500 : 20); }

// groups is rebuilt here, but seedList is appended to. It holds pointers into breakpoints, so
// those lists must stay in place for as long as seedList is used.
void setUpSeeds(ClipLists& breakpoints, const std::map<std::string, int>& contigIndex, unsigned k,
                unsigned minSeedSupport, SeedGroups& groups, std::vector<PointMtStruct*>& seedList) {
    for (std::vector<SeedGroupMap>& g : groups) g.assign(contigIndex.size(), SeedGroupMap());
    const int kk = int(k);
    std::vector<PointMtStruct*> eligible;
    for (auto& [name, list] : breakpoints) {
        const auto c = contigIndex.find(name);
        if (c == contigIndex.end()) continue;
        eligible.clear();
        for (PointMtStruct& p : list)
            if (p.rct >= minSeedSupport && unsigned(p.length()) >= k) eligible.push_back(&p);
        // A group is a run of the seed list: at one position the 'L'
        // breakpoints go before the others, so that sides never interleave.
        for (auto run = eligible.begin(); run != eligible.end();) {
            auto next = run;
            while (next != eligible.end() && (*next)->pos == (*run)->pos) ++next;
            std::stable_partition(run, next, [](const PointMtStruct* p) { return p->side == 'L'; });
            run = next;
        }
        uint32_t lastUp[2] = {0, 0};
        for (PointMtStruct* bp : eligible) {
            PointMtStruct& p = *bp;
            // The middle seed is centred on altLength: with altLength 30 and k = 16 the offset is
            // 22 and the seed covers bases 22 to 37. With altLength 6 the offset is -2; it is
            // stored as such, and the prefix seed stands in for the middle one.
            p.seedOffset = int16_t(int(p.altLength) - kk / 2);
            p.seedPrefix = packedKmer(p.bases, 0, kk);
            p.seedMid = p.seedOffset > 0 ? packedKmer(p.bases, p.seedOffset, kk) : p.seedPrefix;
            p.seedSuffix = packedKmer(p.bases, p.length() - kk, kk);
            const int dir = p.side == 'L' ? 0 : 1;
            const uint32_t key = seedUpbound(p);
            // The key is the position plus a constant for the side, so a falling key means falling
            // positions. Equal keys are fine: they extend the group.
            if (key < lastUp[dir]) {
                std::fprintf(stderr, "Assertion failed: Upbound>=LastUp[Dir]\n");
                std::abort();
            }
            SeedGroup& g = groups[size_t(dir)][size_t(c->second)][key];
            // A new key opens its run at the current end of seedList. Three 'L' breakpoints at one
            // position, filed when the list holds 7 entries, give first = 7 and count = 3.
            if (key > lastUp[dir] || g.count == 0) {
                g.count = 1;
                g.first = uint32_t(seedList.size());
                lastUp[dir] = key;
            } else {
                ++g.count;
            }
            seedList.push_back(&p);
        }
    }
}

std::vector<ClusterWindow> clusterWindows(const std::vector<const Contig*>& contigs, Locus windowLength) {
    std::vector<ClusterWindow> out;
    // A zero step would keep the loop below from ever advancing. Window ends are not cut to the
    // contig: 2,500,000 bases in steps of 1,000,000 give starts 0, 1,000,000 and 2,000,000, the
    // last window ending at 3,000,000.
    if (windowLength == 0) return out;
    for (size_t ci = 0; ci < contigs.size(); ++ci)
        for (uint64_t s = 0; s < contigs[ci]->length; s += windowLength)
            out.push_back({uint32_t(ci), Locus(s), Locus(std::min<uint64_t>(s + windowLength, 0xFFFFFFFFull))});
    return out;
}

namespace {

// Read caches for the window tasks of one call: a task takes one (a clone
// made with its own reference copy) and gives it back; all die with the
// call, before the inputs they read.
class ReaderPool {
public:
    ReaderPool(ReadCache& reads, const FAHandle* ref) : reads_(reads), ref_(ref) {}

    struct Reader {
        // Declared before reads because members are destroyed in reverse order: the clone, which
        // was given this handle, goes first.
        std::unique_ptr<FAHandle> ref;
        std::unique_ptr<ReadCache> reads;
    };

    std::unique_ptr<Reader> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<Reader> r = std::move(free_.back());
                free_.pop_back();
                return r;
            }
        }
        auto r = std::make_unique<Reader>();
        // mutex_ is already released here, so other tasks can take and give readers while a slow
        // clone is being made.
        std::lock_guard<std::mutex> lock(cloneMutex_);
        if (ref_) r->ref = std::make_unique<FAHandle>(*ref_);
        r->reads = reads_.clone(r->ref.get());
        return r;
    }

    void give(std::unique_ptr<Reader> r) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(r));
    }

private:
    ReadCache& reads_;
    const FAHandle* ref_;
    std::mutex mutex_;
    std::mutex cloneMutex_;  // cloning reads the shared cache's state
    std::vector<std::unique_ptr<Reader>> free_;
};

void memoryLine(const char* prefix) {
    std::fprintf(stderr, "%sCurrent mem: %ld; peak mem: %ld\n", prefix, getCurrentRss() >> 20, getPeakRss() >> 20);
}

// Runs step when on, timed under name.
template <class F>
void timedStep(const char* name, bool on, F&& step) {
    if (!on) return;
    ProfileTimer t(getProfileCounter(name));
    step();
}

}  // namespace

void ClusterPairs(thread_coop* pool, const ClusterPairsSettings& s, const ClusterPairsData& d,
                  const PairPassContext& ctx) {
    const unsigned k = clusterSeedLength(s.seedHalf, s.minMatchLen);
    SeedGroups seedGroups;
    std::vector<PointMtStruct*> seedList;
    {
        const double t0 = currentTimeSeconds();
        setUpSeeds(*d.breakpoints, *d.contigIndex, k, s.minSeedSupport, seedGroups, seedList);
        if (s.verbose) {
            std::fprintf(stderr, "Set seed 32 takes %g\n", currentTimeSeconds() - t0);
            memoryLine("Before ClusterPairs2: ");
        }
    }

    const std::vector<const Contig*>& contigs = *ctx.contigs;
    BreakendPairMap bndCandidates;
    InsertionPairMap insCandidates;
    {
        static ProfileCounter* c = getProfileCounter("BAMTrav");
        ProfileTimer t(c);
        uint64_t total = 0;
        for (const Contig* c : contigs) total += c->length;
        WindowProgress progress(total, currentTimeSeconds());
        WindowShared sh;
        sh.settings = &s;
        sh.data = &d;
        sh.groups = ctx.groups;
        sh.contigs = &contigs;
        sh.seedGroups = &seedGroups;
        sh.seedList = &seedList;
        sh.sideReach[0] = 520;
        sh.sideReach[1] = s.extraReach + 520;
        // With extraReach 100 and maxInsGap 10, sideReach is 520 and 620, margin is at least 620,
        // and ext is 490.
        sh.margin = std::max<Locus>(Locus(s.extraReach + 520), s.maxRangeSpan);
        sh.ext = Locus(s.maxInsGap + 480);
        sh.k = k;
        sh.progress = &progress;

        const std::vector<ClusterWindow> windows = clusterWindows(contigs, s.windowLength);
        // Sized once before any task starts: each task writes its own element without a lock, so
        // the vector must not grow while they run.
        std::vector<WindowResult> results(windows.size());
        ReaderPool readers(*d.reads, ctx.ref);
        std::vector<std::future<void>> tasks;
        tasks.reserve(windows.size());
        for (size_t i = 0; i < windows.size(); ++i)
            tasks.push_back(coop_async(pool, [&, i] {
                // If processWindow() throws, this reader is destroyed instead of going back to the
                // pool, and a later task clones a fresh one.
                std::unique_ptr<ReaderPool::Reader> reader = readers.take();
                processWindow(sh, windows[i], *reader->reads, results[i]);
                readers.give(std::move(reader));
            }));
        // The tasks hold references to locals of this block, so all must have finished before it
        // is left.
        coop_wait_all(pool, tasks);

        // Window order, whatever order the windows finished in.
        for (size_t i = 0; i < windows.size(); ++i) {
            const std::string name = pairContigName(ctx, windows[i].contigNo);
            for (auto& [pos, pair] : results[i].breakends) bndCandidates[name][pos].push_back(std::move(pair));
            for (auto& [pos, list] : results[i].insertions) insCandidates[name].emplace(pos, std::move(list));
        }
    }

    KnownBreakpoints& known = *d.confirmed;
    BreakendPassLimits limits;
    limits.gapLimit = s.minGap;
    limits.overlapLimit = s.maxGap;
    limits.slack = s.isizeMargin;
    limits.shiftWeight = s.resolveFlag != 0;
    limits.recordThreshold = s.confirmQual;
    limits.passThreshold = s.passQual;
    // The passes share known and the two id pointers, so their order is part of the result.
    // brnResolve() has to come before the breakend traversal, whose step releases bndPtrIndex; the
    // second-round passes come last and take the candidates gathered by the windows.
    timedStep("BRNResolve", s.fusEnabled, [&] { brnResolve(*d.bndPtrIndex, limits, known, ctx, d.bndId); });
    timedStep("INSResolve", s.insEnabled, [&] {
        insResolve(*d.bndIndex, known, int32_t(s.minReadPairSupport), s.passQual, s.confirmQual, ctx, d.insId);
    });
    timedStep("DCBNDTrav", s.fusEnabled, [&] {
        emitBreakendPairs(*d.bndPtrIndex, known, s.traverseLimit, s.resolveFlag != 0, s.passQual, ctx, d.bndId);
        releasePairs(*d.bndPtrIndex);
    });
    timedStep("DCINSTrav", s.insEnabled, [&] {
        emitInsertionPairs(*d.bndIndex, known, s.traverseLimit, s.minReadPairSupport, s.passQual, ctx, d.insId);
    });
    timedStep("BRNResolve2ndRnd", s.fusEnabled, [&] {
        brnResolve2ndRnd(bndCandidates, s.resolveFlag != 0, s.passQual, ctx, d.bndId);
        releasePairs(bndCandidates);
    });
    timedStep("INSResolve2ndRnd", s.insEnabled,
              [&] { insResolve2ndRnd(insCandidates, known, s.passQual, s.confirmQual, ctx, d.insId); });
}
