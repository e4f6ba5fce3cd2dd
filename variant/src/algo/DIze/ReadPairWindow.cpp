/*
 * Runs one window of the read-pair clustering stage. The window is walked in sub-windows; in each,
 * the reads and the mate file's records are loaded, the reads are classified, and usable ones add
 * to the intervals of breakend pairs known before. The same reads also look for seeded breakpoints
 * at higher positions: classes 0 and 1 match a near seed with one near the mate to find new
 * breakend pairs, class 2 gathers one-sided insertion support. These findings stay in maps of the
 * window until the last sub-window is done, and only then go to the result.
 */
#include "algo/DIze/ReadPairWindow.h"

#include <algorithm>
#include <cstdio>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include "algo/DIze/junction/JunctionMatch.h"
#include "base/proc/CrashHandler.h"
#include "base/Profile.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFCache.h"

void WindowProgress::advance(uint64_t bases) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t before = processed_;
    const uint64_t after = before + bases;
    processed_ = after;
    if (total_ == 0) return;
    const uint64_t pct = after * 100 / total_;
    // A line is printed only when a multiple of 5% is reached or passed: 9% to 10% prints, 10% to
    // 14% does not, and a jump over several steps prints once.
    if (pct / 5 <= before * 100 / total_ / 5) return;
    const double elapsed = currentTimeSeconds() - start_;
    // The rest is projected from the mean pace so far: 30 s at 25% leave 30 / 25 * 75 = 90 s.
    const double remaining = pct ? elapsed / double(pct) * double(100 - pct) : 0.0;
    std::fprintf(stderr,
                 "DIze 3rd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
                 int(pct), elapsed, remaining, int(getCurrentRss() >> 20), int(getPeakRss() >> 20));
}

uint64_t WindowProgress::processed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return processed_;
}

WindowSpan windowSpan(const WindowShared& sh, Locus winStart, Locus winEnd, Locus contigEnd) {
    WindowSpan w;
    const uint64_t reach = uint64_t(std::max(sh.sideReach[0], sh.sideReach[1]));
    w.limit = Locus(std::min<uint64_t>(winEnd, uint64_t(contigEnd) + reach + 1));
    w.stop = Locus(std::min<uint64_t>(uint64_t(winEnd) + sh.ext, contigEnd));
    // Taking the larger value first keeps the unsigned difference from wrapping: with a margin of
    // 500, a window from 300 starts at 0 and one from 2000 at 1500.
    w.start = std::max(winStart, sh.margin) - sh.margin;
    return w;
}

namespace {

constexpr uint64_t kNoBound = ~uint64_t(0);

// A breakpoint's reverse-complemented sequence and its k-mers.
struct KmerSet {
    std::vector<BASE_BIN_TYPE> words;
    int offset = 0;
    KmerKeySet keys;
};

// Everything one window task owns.
class Window {
public:
    Window(const WindowShared& sh, const ClusterWindow& w, ReadCache& reads, WindowResult& out)
        : sh_(sh), s_(*sh.settings), d_(*sh.data), win_(w), reads_(reads), out_(out),
          mates_(*d_.mates), contig_((*sh.contigs)[w.contigNo]), name_(contig_->name ? contig_->name : "") {
        limits_.minDistance = s_.minSvSize;
        limits_.maxDistance = s_.maxSvSize;
        limits_.minLength = int(s_.minMatchLen);
        limits_.minFlank = int(s_.seedHalf);
        limits_.shiftCount = s_.matcherTuning;
        limits_.k = int(sh.k);
        limits_.kmerMask = seedMask(sh.k);
    }

    void run() {
        mates_.setContig(name_.c_str());
        reads_.setContig(name_.c_str());
        span_ = windowSpan(sh_, win_.start, win_.end, contig_->length);
        for (Locus start = span_.start; start < span_.stop;) {
            const Locus end = Locus(std::min<uint64_t>(uint64_t(start) + s_.stepLength, 0xFFFFFFFFull));
            process(start, end);
            releasePassed(end);
            // With a step length of 0 the same sub-window would repeat for ever.
            if (end <= start) break;
            start = end;
        }
        kmerSets_.clear();
        triedMates_.clear();
        // The outer key is the lower of the two seed indices, so a pair is filed under that
        // breakpoint's position.
        if (s_.fusEnabled)
            for (auto& [index, pairs] : bndLocal_)
                for (auto& [mate, pair] : pairs)
                    out_.breakends.emplace_back((*sh_.seedList)[index]->pos, std::move(pair));
        if (s_.insEnabled && !insLocal_[1].empty()) pairInsertions();
        // Only the window's own bases count, not the margin or the extension, and a window that
        // starts beyond the contig end adds 0.
        const Locus last = std::min<Locus>(contig_->length, win_.end);
        sh_.progress->advance(last > win_.start ? last - win_.start : 0);
    }

private:
    // Drops the k-mer sets and tried mates of breakpoints whose groups no
    // later sub-window reaches.
    void releasePassed(Locus next) {
        // Only state that can be built again is dropped; bndLocal_ and insLocal_ hold results and
        // stay until the walk ends.
        const std::vector<PointMtStruct*>& list = *sh_.seedList;
        for (auto it = kmerSets_.begin(); it != kmerSets_.end();)
            it = windowStatePassed(*list[it->first], next) ? kmerSets_.erase(it) : std::next(it);
        for (auto it = triedMates_.begin(); it != triedMates_.end();)
            it = windowStatePassed(*list[it->first], next) ? triedMates_.erase(it) : std::next(it);
    }

    void process(Locus start, Locus end) {
        {
            static ProfileCounter* c = getProfileCounter("advance2nd");
            ProfileTimer t(c);
            reads_.advance(start, end);
        }
        readList_.clear();
        {
            static ProfileCounter* c = getProfileCounter("fetch2nd");
            ProfileTimer t(c);
            reads_.fetch(start, end, int(d_.param->readFlagMask), readList_);
        }
        events_.clear();
        mates_.prefetch(start, end);
        mates_.fetchRecords(start, end, events_);  // records: the mate file's records are rows DIze wrote
        if (events_.empty()) return;
        static ProfileCounter* counter = getProfileCounter("RPProcess");
        ProfileTimer t(counter);
        evidence_.clear();
        // A read matches only a record at its own position, which is never below start, so earlier
        // records are of no use.
        for (const VCFCache::Event* ev : events_)
            if (ev->pos >= start) evidence_.add(ev);
        evidence_.finish();

        // An interval that begins up to maxRangeSpan before the sub-window can still cover its
        // reads, but none from before the window is taken. With start 5000, a span of 800 and a
        // window from 4500, lo is 4500. Comparing before subtracting avoids an unsigned wrap.
        const Locus lo = s_.maxRangeSpan < start ? std::max<Locus>(start - s_.maxRangeSpan, win_.start) : win_.start;
        const Locus hi = std::min(end, span_.limit);
        bool any = false;
        for (int o = 0; o < 3; ++o)
            for (int side = 0; side < 2; ++side) {
                RangeCell& cell = cells_[o][side];
                cell.enabled = false;
                const auto& byContig = (*d_.rpRanges)[size_t(o)][size_t(side)];
                const auto c = byContig.find(win_.contigNo);
                if (c == byContig.end() || lo >= hi) continue;
                cell.first = c->second.lower_bound(lo);
                cell.last = c->second.lower_bound(hi);
                cell.enabled = cell.first != cell.last;
                any = any || cell.enabled;
            }
        for (int o = 0; o < 3; ++o)
            for (int side = 0; side < 2; ++side) {
                // The insertion look-up reaches ext further than the breakend one. This bound must
                // match the one in insertionSupport(), or seeds it could use would be missed.
                const uint64_t h = o == 2 ? uint64_t(span_.limit) + sh_.ext : span_.limit;
                // The range is the union of what single reads can reach: for a sub-window of 1000
                // to 2000 and a reach of 300 it asks for keys 1001 to 2299, and 2299 is the last
                // key open to a read at 1999.
                seeds_[o][side] =
                    cellHasKeysInRange(*sh_.seedGroups, start, end, win_.start, h, sh_.sideReach, side, win_.contigNo);
                any = any || seeds_[o][side];
            }
        if (!any) return;

        AbnormalRead a;
        for (const Read* r : readList_) {
            if (!matchAbnormalPairRead(*r, start, end, name_.c_str(), *d_.filtered, evidence_, s_.tumorSample,
                                       d_.param->min_maq_sv, a))
                continue;
            // Class 2 has no mate contig; mate stays 0 and countPairSupport() does not look at it.
            uint32_t mate = 0;
            if (a.cls != 2 && !mateContigNumber(a.mateContig, mate)) continue;
            const int dir = a.forward ? 1 : 0;
            countPairSupport(cells_[a.cls][dir], mate, a.pos, a.cls, a.tumor, a.forward, a.matePos);
            if (!seeds_[a.cls][dir]) continue;
            if (a.cls == 2) {
                if (s_.insEnabled) insertionSupport(a, dir);
            } else if (s_.fusEnabled) {
                breakendSupport(a, dir, mate);
            }
        }
    }

    bool mateContigNumber(std::string_view name, uint32_t& out) {
        // The last answer is kept, an unknown name as -1, so a repeated name skips the index
        // look-up.
        if (name != lastMateName_) {
            lastMateName_.assign(name.data(), name.size());
            const auto it = d_.contigIndex->find(lastMateName_);
            lastMateNo_ = it == d_.contigIndex->end() ? -1 : it->second;
        }
        if (lastMateNo_ < 0) return false;
        out = uint32_t(lastMateNo_);
        return true;
    }

    void insertionSupport(const AbnormalRead& a, int dir) {
        const SeedGroupMap& map = (*sh_.seedGroups)[size_t(dir)][win_.contigNo];
        SeedGroupMap::const_iterator first, last;
        if (!hasKeysInRange(map, last, first, a.pos, win_.start, uint64_t(span_.limit) + sh_.ext,
                            uint64_t(sh_.sideReach[dir])))
            return;
        for (auto it = first; it != last; ++it)
            for (uint32_t i = it->second.first; i < it->second.first + it->second.count; ++i) {
                // The first read to reach a seed creates its entry. Every seed in reach is
                // credited, without a look at its sequence.
                BNDIndex& b = insLocal_[dir][i];
                b.first = (*sh_.seedList)[i];
                ++(a.tumor ? b.support1 : b.count1);
            }
    }

    const KmerSet& kmerSet(uint32_t index) {
        KmerSet& set = kmerSets_[index];
        if (set.words.empty()) {
            const PointMtStruct& r = *(*sh_.seedList)[index];
            // Empty words mean that the set has not been built yet, so at least one word is
            // allotted even for an empty sequence.
            set.words.resize(std::max<size_t>(packedWords(size_t(r.length())), 1));
            set.offset = revCompRecord(r, set.words.data());
            set.keys.addSequence(set.words.data(), set.offset, r.length(), int(sh_.k));
            set.keys.finish();
        }
        return set;
    }

    void breakendSupport(const AbnormalRead& a, int dir, uint32_t mate) {
        const SeedGroups& groups = *sh_.seedGroups;
        SeedGroupMap::const_iterator nearFirst, nearLast, farFirst, farLast;
        if (!hasKeysInRange(groups[size_t(dir)][win_.contigNo], nearLast, nearFirst, a.pos, win_.start, span_.limit,
                            uint64_t(sh_.sideReach[dir])))
            return;
        // Opposite strands (class 0) put the mate's breakpoint on the other side, equal strands on
        // the same one: a forward read has dir 1, hence m = 0 for class 0 and 1 for class 1.
        const int m = a.cls == 0 ? 1 - dir : dir;
        // A negative matePos would turn into a huge unsigned value, so it is refused before the
        // cast. The mate may lie outside this window, hence no window bound on the far side.
        if (mate >= groups[size_t(m)].size() || a.matePos < 0 ||
            !hasKeysInRange(groups[size_t(m)][mate], farLast, farFirst, uint64_t(a.matePos), 0, kNoBound,
                            uint64_t(sh_.sideReach[m])))
            return;
        const std::vector<PointMtStruct*>& list = *sh_.seedList;
        for (auto g1 = nearFirst; g1 != nearLast; ++g1)
            for (uint32_t i = g1->second.first; i < g1->second.first + g1->second.count; ++i) {
                PointMtStruct& b1 = *list[i];
                std::unordered_set<uint32_t>& tried = triedMates_[i];
                auto& found = bndLocal_[i];
                const KmerSet& set = kmerSet(i);
                if (unsigned(b1.length()) < s_.minMatchLen) continue;
                for (auto g2 = farFirst; g2 != farLast; ++g2)
                    for (uint32_t j = g2->second.first; j < g2->second.first + g2->second.count; ++j) {
                        // Only j above i is tried, so a breakpoint never meets itself and a pair
                        // has a single key.
                        if (j <= i || tried.count(j)) continue;
                        const auto known = found.find(j);
                        if (known != found.end()) {
                            ++(a.tumor ? known->second->count1 : known->second->count2);
                            continue;
                        }
                        std::unique_ptr<BNDIndex> pair;
                        matchClipPair(b1, *list[j], set.keys, set.words.data(), b1.length(), set.offset,
                                      win_.contigNo, mate, *sh_.groups, limits_, pair);
                        if (!pair) {
                            // Later reads that reach both seeds then skip the match until the
                            // entry is released.
                            tried.insert(j);
                            continue;
                        }
                        ++(a.tumor ? pair->count1 : pair->count2);
                        found.emplace(j, std::move(pair));
                    }
            }
    }

    // Facing sides a few bases apart become insertion pairs: each right
    // side with the left sides in order, then each left side with the right
    // sides (equal positions refused).
    void pairInsertions() {
        const int32_t contig = int32_t(win_.contigNo);
        // The inner loop ends at the first partner accepted, and the maps run by seed index, so
        // the choice does not depend on the order of the reads.
        for (const auto& [ri, right] : insLocal_[1])
            for (const auto& [li, left] : insLocal_[0])
                if (makeInsertionPair(right, left, contig, s_.maxInsGap, s_.minReadPairSupport, out_.insertions,
                                      false))
                    break;
        for (const auto& [li, left] : insLocal_[0])
            for (const auto& [ri, right] : insLocal_[1])
                if (makeInsertionPair(left, right, contig, s_.maxInsGap, s_.minReadPairSupport, out_.insertions,
                                      true))
                    break;
    }

    const WindowShared& sh_;
    const ClusterPairsSettings& s_;
    const ClusterPairsData& d_;
    const ClusterWindow& win_;
    ReadCache& reads_;
    WindowResult& out_;
    VCFCache mates_;
    const Contig* contig_;
    const std::string name_;
    WindowSpan span_;
    ClipMatchLimits limits_;

    std::list<Read*> readList_;
    std::vector<const VCFCache::Event*> events_;
    PairEvidence evidence_;
    // Set anew in a sub-window before its reads are walked; the iterators mean something only
    // while enabled is true.
    RangeCell cells_[3][2];
    bool seeds_[3][2] = {};
    std::string lastMateName_;
    int lastMateNo_ = -1;

    std::unordered_map<uint32_t, KmerSet> kmerSets_;
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> triedMates_;
    // Keyed by near seed index, then far seed index; a refused match is not stored here.
    std::map<uint32_t, std::map<uint32_t, std::unique_ptr<BNDIndex>>> bndLocal_;
    std::map<uint32_t, BNDIndex> insLocal_[2];
};

}  // namespace

void processWindow(const WindowShared& sh, const ClusterWindow& w, ReadCache& reads, WindowResult& out) {
    Window(sh, w, reads, out).run();
}
