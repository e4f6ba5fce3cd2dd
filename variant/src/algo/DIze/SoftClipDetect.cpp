/*
 * Turns the reads of one window into two kinds of text records: discordant or mate-unmapped pairs,
 * and breakpoints backed by clipped tumour reads. The pair pass runs first because it also yields
 * the tumour depth reported later. Clip events are then grouped by position, each side of a group
 * is reduced to at most one consensus, and that consensus is checked against the remaining reads
 * before filtering. Events and consensuses borrow their bases from the reads, so the read list
 * must stay alive and unchanged until the call returns.
 */
#include "algo/DIze/SoftClipDetect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "algo/DIze/ClipSupport.h"
#include "algo/DIze/ReadClips.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

bool isTumor(const Read& r, int tumorIndex) { return r.rg && r.rg->sampleIndex == tumorIndex; }

// Pair records sort by the read-record comparison; reads without a record
// of their own follow, by the read comparison.
bool pairLess(const Read* a, const Read* b) {
    const BAMRead* x = dynamic_cast<const BAMRead*>(a);
    const BAMRead* y = dynamic_cast<const BAMRead*>(b);
    if (x && y) return bam1_compare(&x->bam, &y->bam, 2, nullptr, nullptr, false, 0) < 0;
    if (x || y) return x != nullptr;
    if (a->pos != b->pos) return a->pos < b->pos;
    return a->compare(*b) < 0;
}

struct PairRef {
    const Read* read;
    int cls, tumor, forward;
};

void writePairRecords(const ScanWindow& w, const std::list<Read*>& reads, const DIze::OncoSVAlgoParam& param,
                      int tumorIndex, std::vector<uint64_t>& depth, FILE* out) {
    // [class][sample][strand]
    std::array<std::vector<const Read*>, 12> lists;
    const uint8_t minMapq = uint8_t(param.min_maq_sv & 0xff);
    // Difference array for the depth: a tumour read adds 1 at its first base and takes 1 off just
    // past its last. The extra slot receives ends that fall on fetchEnd. Mapping quality plays no
    // part here, unlike in the pair test.
    std::vector<int64_t> diff(size_t(w.fetchEnd - w.fetchBegin) + 1, 0);
    for (const Read* r : reads) {
        const bool tumor = isTumor(*r, tumorIndex);
        // The start must lie in the scan range, not merely in the fetched one, so neighbouring
        // windows that share fetched reads don't repeat a record. The flag test keeps paired reads
        // that are themselves mapped.
        if (r->pos >= w.scanBegin && r->pos < w.scanEnd && r->mapq != 255 && r->mapq >= minMapq &&
            (r->flag & 0x5) == 0x1) {
            int cls;
            const bool reverse = r->flag & 0x10, mateReverse = r->flag & 0x20;
            if (r->flag & 0x8) {
                cls = 2;
            } else if (reverse == mateReverse) {
                cls = 1;
            } else {
                // Both mates arrive at the same d, the reverse read's start minus the forward
                // read's: starts 1000 forward and 1300 reverse give 300 from either one. The
                // limits are exclusive, so a pair at exactly max_isize is still written as class
                // 0.
                const int32_t d = reverse ? int32_t(r->pos) - r->mpos : r->mpos - int32_t(r->pos);
                cls = param.min_isize < d && d < param.max_isize ? -1 : 0;
            }
            // The index packs class, sample and strand: a reverse tumour read of class 1 goes to
            // list 1*4 + 2 + 0 = 6, which the loop below unpacks again as 6/4 = 1, 6/2%2 = 1 and
            // 6%2 = 0.
            if (cls >= 0) lists[size_t(cls * 4 + (tumor ? 2 : 0) + (reverse ? 0 : 1))].push_back(r);
        }
        if (tumor) {
            const Locus b = std::max(r->pos, w.fetchBegin), e = std::min(r->end, w.fetchEnd);
            if (b < e) {
                ++diff[b - w.fetchBegin];
                --diff[e - w.fetchBegin];
            }
        }
    }
    depth.assign(size_t(w.fetchEnd - w.fetchBegin), 0);
    int64_t run = 0;
    for (size_t i = 0; i < depth.size(); ++i) depth[i] = uint64_t(run += diff[i]);

    std::vector<PairRef> refs;
    for (size_t k = 0; k < lists.size(); ++k)
        for (const Read* r : lists[k]) refs.push_back({r, int(k / 4), int(k / 2 % 2), int(k % 2)});
    // Equal reads keep the list order: lower class first, then normal before tumour, then reverse
    // before forward.
    std::stable_sort(refs.begin(), refs.end(), [](const PairRef& a, const PairRef& b) { return pairLess(a.read, b.read); });
    for (const PairRef& p : refs) {
        const Read& r = *p.read;
        const char* mate = r.getMateContigName();
        const char* own = r.getContigName();
        // The leading columns place the record at the mate, 1-based; the read's own contig and
        // 0-based start go into aprrname and aprpos.
        std::fprintf(out, "%s\t%u\t%s\t*\t*\t%d\t*\t%s=%d;%s=%d;%s=%d;%s=%s;%s=%u;%s=%d;%s=%d\n", mate ? mate : "*",
                     unsigned(r.mpos + 1), r.qname, int(r.flag), "AR", p.cls, "TN", p.tumor, "OR", p.forward,
                     "aprrname", own ? own : "*", "aprpos", unsigned(r.pos), "aprmapq", int(r.mapq), "aprend",
                     int(r.end));
    }
}

using Cluster = std::array<std::vector<SoftClipStruct>, 2>;
using Bounds = std::array<uint32_t, 4>;

// Zero lengths match without calling memcmp, which must not be given null pointers even for no
// bytes.
bool sameBases(const uint8_t* a, const uint8_t* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// One consensus of a cluster side, or none; the events get their junction
// moved to the side's common one. maxSpan grows by the side's span.
void buildConsensus(std::vector<SoftClipStruct>& ev, int side, const DIze::OncoSVAlgoParam& param, Bounds& bounds,
                    int64_t& maxSpan, std::vector<SoftClipStruct>& consensus) {
    // For each side the low end is at [side] and the high end at [side + 2]. A side without events
    // keeps these starting values, low above high, which is an empty range.
    bounds[size_t(side)] = 0x7fffffffu;
    bounds[size_t(side) + 2] = 0;
    if (ev.empty()) return;
    int64_t f, r;
    if (side == 1) {
        f = INT64_MAX;
        r = 0;
        int64_t left = INT64_MAX;
        for (const SoftClipStruct& e : ev) {
            f = std::min<int64_t>(f, e.pos);
            r = std::max<int64_t>(r, int64_t(e.pos) + e.clipLength);
            left = std::min<int64_t>(left, int64_t(e.pos) - std::min(e.pos, e.anchorLength));
        }
        bounds[1] = uint32_t(left);
        bounds[3] = uint32_t(r);
    } else {
        r = 0;
        f = INT64_MAX;
        int64_t right = 0;
        for (const SoftClipStruct& e : ev) {
            r = std::max<int64_t>(r, e.pos);
            f = std::min<int64_t>(f, int64_t(e.pos) - std::min(e.pos, e.clipLength));
            right = std::max<int64_t>(right, int64_t(e.pos) + e.anchorLength);
        }
        bounds[2] = uint32_t(right);
        bounds[0] = uint32_t(f);
    }
    if (f >= r) return;
    maxSpan = std::max(maxSpan, r - f);
    for (SoftClipStruct& e : ev) {
        // The common junction is the leftmost one for side 1 and the rightmost for side 0, so
        // bases only move from anchor to clip. For side 1 with junctions at 100 and 103, the
        // second event has d = 3: a clip of 20 and an anchor of 80 become 23 and 77. This relies
        // on clip and anchor being adjacent in the read's bases.
        const int64_t d = side == 1 ? int64_t(e.pos) - f : r - int64_t(e.pos);
        if (d <= 0) {
            e.status = 0;
            continue;
        }
        // The anchor can't supply d bases, so the event can't be brought to the common junction
        // and takes no part in the matching below.
        if (e.anchorLength < d) {
            e.status = 2;
            continue;
        }
        if (side == 1)
            e.clip -= d;
        else
            e.anchor += d;
        e.clipLength += uint32_t(d);
        e.anchorLength -= uint32_t(d);
        e.status = 0;
    }
    const int64_t init = param.init_min_read_support;
    // A consensus needs support above init, and support can't exceed the number of events.
    if (int64_t(ev.size()) <= init) return;
    // Longest clips first: a seed then meets only clips no longer than its own, and the loop below
    // can stop at the first one under min_mut_len.
    std::stable_sort(ev.begin(), ev.end(),
                     [](const SoftClipStruct& a, const SoftClipStruct& b) { return a.clipLength > b.clipLength; });
    const int64_t minLen = param.min_mut_len;
    if (int64_t(ev[0].clipLength) < minLen) return;
    const int64_t cap = param.syn_mode ? INT64_MAX : 25;
    SoftClipStruct best;
    int64_t bestSupport = 0;
    bool haveBest = false;
    for (size_t i = 0; i < ev.size(); ++i) {
        const SoftClipStruct& s = ev[i];
        if (int64_t(s.clipLength) < minLen) break;
        // An event that matched an earlier seed has status 1 and no longer starts a candidate, but
        // the inner loop may still count it for a later seed.
        if (s.status != 0) continue;
        SoftClipStruct cand = s;
        cand.support = 1;
        cand.mapqSum = s.mapqSum;
        cand.seedThresholdLength = 0;
        int64_t matches = 0;
        for (size_t j = i + 1; j < ev.size(); ++j) {
            SoftClipStruct& e = ev[j];
            if (e.status == 2) continue;
            const size_t n = e.clipLength;
            if (n > s.clipLength) continue;
            // Clips are compared from the junction outwards. A side 1 clip starts there, so the
            // shorter one must be a prefix; a side 0 clip ends there, so it must be a suffix.
            const uint8_t* sclip = side == 1 ? s.clip : s.clip + (s.clipLength - n);
            if (!sameBases(e.clip, sclip, n)) continue;
            // Anchors are also compared at their junction ends, over the shorter of the two and,
            // outside syn_mode, over at most 25 bases.
            const size_t m = size_t(std::min<int64_t>({int64_t(s.anchorLength), int64_t(e.anchorLength), cap}));
            const bool anchorSame = side == 0 ? sameBases(e.anchor, s.anchor, m)
                                              : sameBases(e.anchor + (e.anchorLength - m),
                                                          s.anchor + (s.anchorLength - m), m);
            if (!anchorSame) continue;
            ++cand.support;
            cand.mapqSum += e.mapqSum;
            e.status = 1;
            if (e.anchorLength > s.anchorLength) {
                cand.anchor = e.anchor;
                cand.anchorLength = e.anchorLength;
            }
            // Matches come in falling clip length, so this is the length that the seed and init
            // matches all reach. With init = 2, a seed of 40 and matches of 35, 30 and 12, it is
            // 30 and the support is 4. With init = 0 it stays 0.
            if (++matches == init) cand.seedThresholdLength = e.clipLength;
        }
        // The strict comparison lets the earlier seed, whose clip is at least as long, win a tie.
        if (cand.support > init && cand.support > bestSupport) {
            best = cand;
            bestSupport = cand.support;
            haveBest = true;
        }
    }
    if (haveBest && bestSupport > init) {
        // The consensus starts uncounted; the final filter accepts it only if its status has
        // become 1 by then.
        best.status = 0;
        consensus.push_back(best);
    }
}

struct ClipRecord {
    uint32_t pos, end;
    char type;
    std::string ref, alt;
    uint32_t support, mapqSum, depth;
};

// Moves the junction off a run of "N" reference bases next to it.
void skipReferenceN(FAHandle* reference, const char* contig, int side, ClipRecord& rec) {
    if (!reference || rec.ref.size() <= 1) return;
    // At least one anchor base is kept. For side 0, with one N at the junction, ref ACGT and alt
    // TT, pos rises by 1, alt becomes TTA and ref CGT; side 1 mirrors this to the left.
    const size_t limit = rec.ref.size() - 1;
    size_t n = 0;
    char base;
    if (side == 0) {
        while (n < limit && reference->fetch(contig, rec.pos + uint32_t(n), rec.pos + uint32_t(n) + 1, &base) == 1 &&
               base == 'N')
            ++n;
        rec.pos += uint32_t(n);
        rec.alt += rec.ref.substr(0, n);
        rec.ref.erase(0, n);
    } else {
        // n stays below rec.pos so that the unsigned position can't drop under 0.
        while (n < limit && n < rec.pos &&
               reference->fetch(contig, rec.pos - uint32_t(n) - 1, rec.pos - uint32_t(n), &base) == 1 && base == 'N')
            ++n;
        rec.pos -= uint32_t(n);
        rec.alt = rec.ref.substr(rec.ref.size() - n) + rec.alt;
        rec.ref.erase(rec.ref.size() - n);
    }
}

}  // namespace

ScanWindow scanWindowOf(Locus begin, Locus end, Locus shardBegin, Locus shardEnd, Locus shardFetchEnd,
                        Locus& keepFrom) {
    // Every read start is scanned once whatever the stretches: a later
    // stretch takes over 150 bases before its begin, and every stretch but
    // the last leaves its final 150 bases to the next one; each scanned read
    // has 150 bases of fetched context on both sides.
    const Locus pad = 150;
    // Subtracts but stops at 0, without wrapping when Locus is unsigned.
    auto minus = [](Locus x, Locus d) { return std::max(x, d) - d; };
    ScanWindow w;
    // For a shard from 1000 to 3000 cut at 2000, the first stretch scans 1000 to 1850 and fetches
    // from 850 to 2000, with keepFrom 1700. The second scans from 1850 and fetches from 1700, just
    // where the cache was told to keep reads.
    w.scanBegin = begin == shardBegin ? begin : minus(begin, pad);
    w.fetchBegin = begin == shardBegin ? minus(begin, pad) : minus(begin, 2 * pad);
    w.scanEnd = end == shardEnd ? end : minus(end, pad);
    w.fetchEnd = end == shardEnd ? shardFetchEnd : end;
    keepFrom = minus(end, 2 * pad);
    return w;
}

void detectSoftClips(const ScanWindow& w, const std::list<Read*>& reads, const DIze::OncoSVAlgoParam& param,
                     int tumorIndex, thread_coop* pool, FAHandle* reference, FILE* dataOut, FILE* mateOut) {
    std::vector<uint64_t> depth;
    writePairRecords(w, reads, param, tumorIndex, depth, mateOut);

    ClipRefWindow ref;
    ref.load(reference, w.contig, w.scanBegin, w.scanEnd);
    const bool syn = param.syn_mode != 0;

    std::vector<const Read*> plain;
    std::map<uint32_t, Cluster> clusters;
    {
        static ProfileCounter* counter = getProfileCounter("TranCount1");
        ProfileTimer timer(counter);
        const int64_t g = param.max_locus_gap;
        std::vector<SoftClipStruct> events;
        for (const Read* r : reads) {
            // Reads of other samples never open a cluster; they go whole to the support count.
            if (!isTumor(*r, tumorIndex)) {
                plain.push_back(r);
                continue;
            }
            if (r->end <= w.scanBegin || r->pos >= w.scanEnd || (!syn && r->mapq == 255)) continue;
            events.clear();
            bool unusable = false;
            extractReadClips(*r, w.scanBegin, w.scanEnd, unusable, ref, syn, events);
            if (events.empty()) {
                // A read that gave events is left out of plain, so it isn't counted again for a
                // consensus. One marked unusable is left out too, except in syn mode.
                if (syn || !unusable) plain.push_back(r);
                continue;
            }
            for (const SoftClipStruct& e : events) {
                const int64_t P = e.pos;
                auto it = clusters.end();
                if (P >= g) {
                    // Picks the lowest cluster key within g of P, not the nearest. With g = 5 and
                    // a cluster at 100, an event at 104 joins it and one at 106 opens its own; a
                    // later event at 103 could reach both and goes to 100. Keys never move as
                    // events join.
                    it = clusters.lower_bound(uint32_t(std::max<int64_t>(P - g, 0)));
                    if (it != clusters.end() && int64_t(it->first) > P + g) it = clusters.end();
                }
                if (it == clusters.end()) it = clusters.try_emplace(uint32_t(P)).first;
                it->second[size_t(e.side)].push_back(e);
            }
        }
    }

    std::map<uint32_t, Bounds> bounds;
    std::map<uint32_t, std::vector<SoftClipStruct>> consensus;
    int64_t maxSpan = 0;
    {
        static ProfileCounter* counter = getProfileCounter("TranCount");
        ProfileTimer timer(counter);
        for (auto& kv : clusters) {
            Bounds& b = bounds[kv.first];
            std::vector<SoftClipStruct>& out = consensus[kv.first];
            for (int s = 0; s < 2; ++s) buildConsensus(kv.second[size_t(s)], s, param, b, maxSpan, out);
        }
    }
    // No side had a positive span, hence there is no consensus. The pair records are already
    // written by now.
    if (maxSpan == 0) return;

    {
        static ProfileCounter* counter = getProfileCounter("HAPCMP");
        ProfileTimer timer(counter);
        // The pointers go into map nodes and finished vectors, so consensus and bounds must not be
        // changed until the counting is done. Each item has its own consensus to update, while
        // plain is shared and read through const pointers.
        std::vector<std::pair<SoftClipStruct*, const uint32_t*>> work;
        for (auto& kv : consensus)
            for (SoftClipStruct& r : kv.second) work.emplace_back(&r, bounds[kv.first].data());
        if (pool && work.size() > 100) {
            std::vector<std::future<void>> tasks;
            tasks.reserve(work.size());
            for (const auto& item : work)
                tasks.push_back(coop_async(pool, [&plain, item, &param, tumorIndex, syn] {
                    countClipSupport(plain, *item.first, item.second, param.min_mut_len, tumorIndex, syn);
                }));
            // The tasks hold references to locals of this call, so they must finish before it goes
            // on.
            coop_wait_all(pool, tasks);
        } else {
            for (const auto& item : work)
                countClipSupport(plain, *item.first, item.second, param.min_mut_len, tumorIndex, syn);
        }
    }

    std::vector<ClipRecord> records;
    {
        static ProfileCounter* counter = getProfileCounter("VARFINALFILTERING");
        ProfileTimer timer(counter);
        const int64_t T = param.given[3] ? param.SVIntrusionThres : 1;
        const int64_t minLen = param.min_mut_len;
        for (auto& kv : consensus) {
            if (syn) {
                // In syn mode both sides of a cluster are judged together, and their summed
                // support must exceed min_read_support.
                int64_t sum = 0;
                for (const SoftClipStruct& r : kv.second) sum += r.support;
                if (sum <= param.min_read_support) continue;
            }
            for (SoftClipStruct& r : kv.second) {
                int64_t L = 0, sum = 0;
                // Walks from the longest intrusion down until T reads, or 80% of the support,
                // reach that length. With T = 3, support 10 and counts of 1 at 12, 2 at 9 and 5 at
                // 4, the sum is 3 at length 9, so L = 9. If neither is reached, L stays 0.
                for (auto it = r.intrusions.rbegin(); it != r.intrusions.rend(); ++it) {
                    sum += it->second;
                    if (sum >= T || double(sum) >= 0.8 * double(r.support)) {
                        L = it->first;
                        break;
                    }
                }
                r.intrusionLength = uint32_t(L);
                const int64_t H = r.clipLength;
                // The clip must extend at least minLen beyond the intrusion. With minLen = 10 and
                // L = 9, a clip of 20 passes (20 >= 19) and one of 18 fails.
                if (!(r.status == 1 && L < minLen && double(L) < 0.8 * double(H) && H >= L + minLen &&
                      int64_t(r.pos) >= L))
                    continue;
                ClipRecord rec;
                rec.pos = r.pos;
                rec.ref.assign(reinterpret_cast<const char*>(r.anchor), r.anchorLength);
                rec.alt.assign(reinterpret_cast<const char*>(r.clip), r.clipLength);
                rec.type = r.side == 0 ? 'L' : 'R';
                rec.support = uint32_t(r.support);
                rec.mapqSum = uint32_t(r.mapqSum);
                // Positions outside the fetched range take the nearest end's depth. It is read
                // before skipReferenceN may move the record.
                size_t cell = r.pos < w.fetchBegin ? 0
                              : r.pos >= w.fetchEnd ? depth.size() - 1
                                                    : size_t(r.pos - w.fetchBegin);
                rec.depth = depth.empty() ? 0 : uint32_t(depth[std::min(cell, depth.size() - 1)]);
                skipReferenceN(reference, w.contig, r.side, rec);
                rec.end = rec.pos + 1;
                records.push_back(std::move(rec));
            }
        }
    }
    // Skipping N bases can move a record past its neighbours, so the cluster order isn't enough.
    // At equal positions the order of creation holds.
    std::stable_sort(records.begin(), records.end(),
                     [](const ClipRecord& a, const ClipRecord& b) { return int32_t(a.pos) < int32_t(b.pos); });
    for (const ClipRecord& rec : records)
        std::fprintf(dataOut, "%s\t%u\t*\t*\t*\t*\t*\t%s=%u;%s=%u;%s=%c;%s=%s;%s=%s;%s=%u;%s=%u\n", w.contig,
                     rec.pos + 1, "end", rec.pos + 2, "rct", rec.support, "type", rec.type, "ref", rec.ref.c_str(),
                     "alt", rec.alt.c_str(), "tmapq", rec.mapqSum, "rd", rec.depth);
}
