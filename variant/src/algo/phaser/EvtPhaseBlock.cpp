/*
 * Phases the reads of one region against two haplotypes and turns the result into an output block.
 * extend starts from the alleles of a path, scores reads by weighted mismatches, lets the phased
 * reads vote on events outside the range and widens the range while the votes hold. update then
 * votes once more over the whole region, rephases the reads over their full event ranges and trims
 * weak ends. generatePhaseBlock only reads that state, so it belongs after update. The per-read
 * and per-event vectors run parallel to the caller's threads and snps, which must stay the same
 * from call to call.
 */
#include "algo/phaser/EvtPhaseBlock.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include "algo/phaser/ReadPhaser.h"
#include "algo/phaser/VariantPhaser.h"
#include "readdata/reads/ReadClip.h"

namespace PHASER {

// Takes the heaviest base of each haplotype and maps it to an allele number, 0 for the reference
// and k + 1 for alts[k]. The result is a bit set: 8 when either haplotype has over a tenth of its
// weight on other bases, 16 when one best weight is under a fifth of both together. Both bits lie
// inside TAG_UNUSABLE. Best weights of 80 and 20 still pass as balanced, while 81 and 19 give 16
// or 24.
uint8_t SNPEvent::callAlleles(const std::array<std::array<double, 5>, 2>& weights,
                              const std::array<double, 2>& totals, int& allele0, int& allele1) const {
    int codeAllele[5] = {-1, -1, -1, -1, -1};
    codeAllele[baseIndex[uint8_t(ref)]] = 0;
    // The any-other allele and "*" are no base a read can show.
    for (size_t k = 0; k < alts.size(); ++k)
        if (baseIndex[uint8_t(alts[k])] < 4) codeAllele[baseIndex[uint8_t(alts[k])]] = int(k + 1);
    int best[2];
    double w[2];
    for (int h = 0; h < 2; ++h) {
        // The strict comparison keeps the lower base code on a tie, and code 0 when there is no
        // weight at all.
        best[h] = 0;
        for (int c = 1; c < 5; ++c)
            if (weights[size_t(h)][size_t(c)] > weights[size_t(h)][size_t(best[h])]) best[h] = c;
        w[h] = weights[size_t(h)][size_t(best[h])];
    }
    allele0 = codeAllele[best[0]];
    allele1 = codeAllele[best[1]];
    // A best base that is no allele of this event has code -1 and borrows the other haplotype's
    // allele. When neither is known both become the reference, so the caller always gets two
    // alleles of zero or more.
    if (allele0 < 0 && allele1 < 0) allele0 = allele1 = 0;
    else if (allele0 < 0) allele0 = allele1;
    else if (allele1 < 0) allele1 = allele0;
    const double A = w[0], B = w[1];
    // An event without any weight passes both tests and returns 0, so this function cannot detect
    // missing evidence. extend and update check the read depth before they ask for a call.
    const bool balanced = A >= 0.2 * (A + B) && B >= 0.2 * (A + B);
    const bool noisy = (totals[0] - A > 0.1 * totals[0]) || (totals[1] - B > 0.1 * totals[1]);
    if (VariantPhaser::debugLevel > 3)
        fprintf(stderr, "evidence %f/%f err %f/%f tot_wt  %s %s ", A, B, totals[0] - A, totals[1] - B,
                noisy ? "P" : "", balanced ? "" : "B");
    if (!balanced) return noisy ? 24 : 16;
    return noisy ? 8 : 0;
}

// Phase 1 means fewer mismatches against haplotype 0, phase 2 against haplotype 1, and 0 means
// undecided. Poor is a separate verdict: the larger score must be at least four times the smaller.
// Scores 500 and 2500 differ by 2000, above 3 * 500, and give phase 1; 1000 and 3000 also differ
// by 2000 but fall short of 3 * 1000 and are poor. Two zero scores give phase 0 without being
// poor.
int readPhaseFirstForm(double m0, double m1, bool& poor) {
    const double d = std::fabs(m0 - m1), m = std::min(m0, m1);
    const int phase = d < 1000 ? 0 : m0 < m1 ? 1 : 2;
    poor = m > 10000 || d < 3 * m;
    return poor ? 0 : phase;
}

// Needs a much smaller difference than the first form and judges poor by the better score alone,
// against the read length or the number of events. With readLen 5000, scores 9000 and 9050 are not
// poor, since 9000 < 10000, yet the difference of 50 leaves the phase at 0.
int readPhaseFinalForm(double m0, double m1, uint32_t readLen, size_t nEvents, bool& poor) {
    const double d = std::fabs(m0 - m1), m = std::min(m0, m1);
    const int phase = d < 100 ? 0 : m0 < m1 ? 1 : 2;
    poor = !(int64_t(m) < 2 * int64_t(readLen) || m < double(nEvents) * qualWeight[40] * 0.3);
    return poor ? 0 : phase;
}

// The range [a, b) must lie inside the thread's own events, because basequals is indexed from
// t.iEvt_s. Only the difference of m0 and m1 tells the haplotypes apart; a base that fits neither
// allele adds the same weight to both.
void EvtPhaseBlock::score(const std::vector<SNPEvent>& snps, const ReadEvtThread& t, int32_t a, int32_t b,
                          bool skipUnusable, double& m0, double& m1) const {
    m0 = m1 = 0;
    for (int32_t i = a; i < b; ++i) {
        int h0 = haps[0][size_t(i)], h1 = haps[1][size_t(i)];
        if (h0 < 0 && h1 < 0) continue;
        if (skipUnusable && (tags[size_t(i)] & TAG_UNUSABLE)) continue;
        // An allele known on one side only is used for both, so the event raises both scores alike
        // and cannot favour a haplotype.
        if (h0 < 0) h0 = h1;
        if (h1 < 0) h1 = h0;
        const std::pair<char, uint8_t>& bq = t.basequals[size_t(i) - t.iEvt_s];
        if (bq.second < 10) continue;
        const double w = qualWeight[bq.second];
        if (bq.first != snps[size_t(i)].alleleBase(h0)) m0 += w;
        if (bq.first != snps[size_t(i)].alleleBase(h1)) m1 += w;
    }
}

void EvtPhaseBlock::phaseOverHighConf(const std::vector<SNPEvent>& snps, const ReadEvtThread& t, size_t r,
                                      bool settle) {
    const int32_t ts = int32_t(t.iEvt_s), te = int32_t(t.iEvt_e);
    // A thread without an event in the range keeps the phase, flags and weight it had before the
    // call.
    if (!(ts < hc_e && std::max(hc_s, ts) < te)) return;
    // A read wholly inside the range has seen all its events. extend changes alleles only outside
    // the range, so scoring such a read again would give the same result.
    if (settle && ts >= hc_s && te <= hc_e) readFlags[r] |= READ_SETTLED;
    double m0, m1;
    score(snps, t, std::max(hc_s, ts), std::min(hc_e, te), true, m0, m1);
    bool poor = false;
    readPhase[r] = readPhaseFirstForm(m0, m1, poor);
    if (poor) readFlags[r] |= READ_POOR;
    readWeight[r] = std::fabs(m0 - m1);
    if (VariantPhaser::debugLevel > 3)
        fprintf(stderr, " R%d %s mismatch %f %f phase_ret %d %s \n", int(r), t.name, m0, m1, readPhase[r],
                poor ? "POOR_READ_POST" : "");
}

// Rebuilds the votes from nothing on each call, so readPhase and readWeight must be up to date
// first. A read votes with the difference of its two scores, which lets a clearly phased read
// outweigh a doubtful one; evtDepth counts reads without weight.
void EvtPhaseBlock::accumulate(const std::vector<ReadEvtThread>& threads) {
    const size_t n = haps[0].size();
    evtDepth.assign(n, {0, 0});
    evtTotal.assign(n, {0.0, 0.0});
    evtBaseWeight.assign(n, {});
    for (auto& w : evtBaseWeight)
        for (auto& h : w) h.fill(0.0);
    for (size_t r = 0; r < threads.size(); ++r) {
        const int h = readPhase[r];
        if (h == 0) continue;
        const ReadEvtThread& t = threads[r];
        for (size_t i = t.iEvt_s; i < t.iEvt_e; ++i) {
            const char b = t.basequals[i - t.iEvt_s].first;
            evtBaseWeight[i][size_t(h - 1)][baseIndex[uint8_t(b)]] += readWeight[r];
            evtTotal[i][size_t(h - 1)] += readWeight[r];
            evtDepth[i][size_t(h - 1)] += 1;
        }
    }
}

// Only reports the call and stores nothing: extend drops some calls, while update keeps the
// alleles and the tag bits together.
uint8_t EvtPhaseBlock::callEvent(const std::vector<SNPEvent>& snps, size_t i, int& a0, int& a1) const {
    const bool dbg = VariantPhaser::debugLevel > 3;
    if (dbg)
        fprintf(stderr, "E%d %d exp %d/%d depth %d ", int(i), snps[i].pos, haps[0][i], haps[1][i],
                evtDepth[i][0] + evtDepth[i][1]);
    const uint8_t bits = snps[i].callAlleles(evtBaseWeight[i], evtTotal[i], a0, a1);
    if (dbg)
        fprintf(stderr, "called %d/%d %s %s %s\n", a0, a1, bits & TAG_POOR ? "POOR" : "",
                bits & TAG_BIAS ? "BIAS" : "",
                (haps[0][i] >= 0 && (haps[0][i] != a0 || haps[1][i] != a1)) ? "MISMATCH" : "");
    return bits;
}

// Tags stay as they are, so an event outside the range can afterwards have alleles of -1 without
// an unusable tag.
void EvtPhaseBlock::clearOutsideHighConf() {
    for (auto& h : haps)
        for (size_t i = 0; i < h.size(); ++i)
            if (int32_t(i) < hc_s || int32_t(i) >= hc_e) h[i] = -1;
}

// Needs a non-empty seed range s < e, because the loop at once reads the positions of hc_s and
// hc_e - 1. Each step phases reads over the current range, gathers their votes and walks outwards
// on both sides.
void EvtPhaseBlock::extend(const std::vector<SNPEvent>& snps, const std::vector<ReadEvtThread>& threads,
                           const std::vector<std::vector<int32_t>>& pathHaps) {
    const size_t n = snps.size();
    haps.assign(2, std::vector<int32_t>(n, -1));
    for (int32_t i = s; i < e; ++i) {
        haps[0][size_t(i)] = pathHaps[0][size_t(i)];
        haps[1][size_t(i)] = pathHaps[1][size_t(i)];
    }
    // tags and readFlags are resized but not cleared, so values set before the call still count,
    // whereas readPhase restarts at 0.
    tags.resize(n, 0);
    hc_s = s;
    hc_e = e;
    readPhase.assign(threads.size(), 0);
    readFlags.resize(threads.size(), 0);
    readWeight.resize(threads.size(), 0);
    const bool dbg = VariantPhaser::debugLevel > 3;
    if (dbg && s < e)
        fprintf(stderr, "HighConfEvtRange %d/%d-%d/%d ext_range %d/%d-%d/%d\n", s, snps[size_t(s)].pos, e,
                snps[size_t(e - 1)].pos + 1, ext_s, ext_s < int32_t(n) ? snps[size_t(ext_s)].pos : -1, ext_e,
                ext_e > 0 ? snps[size_t(ext_e - 1)].pos + 1 : -1);
    // Calls event i; false when the walk must stop there.
    auto callAt = [&](int32_t i, bool& differ) {
        int a0 = 0, a1 = 0;
        const uint8_t bits = callEvent(snps, size_t(i), a0, a1);
        differ = false;
        // Poor is tested before bias, so an event with both bits is stepped over with its alleles
        // unchanged and the walk goes on. Bias alone ends the walk on that side.
        if (bits & TAG_POOR) return true;
        if (bits & TAG_BIAS) return false;
        haps[0][size_t(i)] = a0;
        haps[1][size_t(i)] = a1;
        differ = a0 != a1;
        return true;
    };
    for (int step = 0;; ++step) {
        // S and E stay fixed during a step although hc_s and hc_e move, because the votes of this
        // step come from reads scored over the range as it was here.
        const int S = snps[size_t(hc_s)].pos, E = snps[size_t(hc_e - 1)].pos + 1;
        if (dbg) fprintf(stderr, "Step %d highconf evt (%d-%d) range (%d-%d)\n", step, hc_s, hc_e, S, E);
        for (size_t r = 0; r < threads.size(); ++r)
            if (!(readFlags[r] & (READ_POOR | READ_SETTLED))) phaseOverHighConf(snps, threads[r], r, true);
        accumulate(threads);
        // Reads are scored over the range reached so far even when it
        // already fills the room: their weights link the blocks.
        if (hc_s - 1 < ext_s && hc_e >= ext_e) break;
        bool headGrown = false, tailGrown = false;
        for (int32_t i = hc_s - 1; i >= ext_s; --i) {
            const int depth = evtDepth[size_t(i)][0] + evtDepth[size_t(i)][1];
            // Far from the scored range the votes need more support. With S at 50000 and the head
            // already grown in this step, an event at 45000 needs 10 phased reads; before any
            // growth 2 are enough at whatever distance.
            if (headGrown && S - snps[size_t(i)].pos > 4000 ? depth < 10 : depth < 2) break;
            bool differ = false;
            if (!callAt(i, differ)) break;
            // Only an event whose two alleles differ can become the new edge. Events with equal
            // alleles are stored on the way and join the range when a differing event is found
            // beyond them.
            if (differ) {
                hc_s = i;
                headGrown = true;
                if (dbg) fprintf(stderr, "ext_head to %d\n", i);
            }
        }
        for (int32_t i = hc_e; i < ext_e; ++i) {
            const int depth = evtDepth[size_t(i)][0] + evtDepth[size_t(i)][1];
            if (tailGrown && snps[size_t(i)].pos - E > 4000 ? depth < 10 : depth < 2) break;
            bool differ = false;
            if (!callAt(i, differ)) break;
            if (differ) {
                hc_e = i + 1;
                tailGrown = true;
                if (dbg) fprintf(stderr, "ext_tail to %d\n", i + 1);
            }
        }
        // Another step is worthwhile only after growth, when more reads overlap the range. Growth
        // stays within ext_s and ext_e, so the loop ends.
        if (!headGrown && !tailGrown) break;
    }
    if (dbg) {
        fprintf(stderr, "Final highConf_evt (%d-%d) range (%d-%d)\n", hc_s, hc_e, snps[size_t(hc_s)].pos,
                snps[size_t(hc_e - 1)].pos + 1);
        for (size_t r = 0; r < threads.size(); ++r)
            if (readPhase[r])
                fprintf(stderr, "R%d phase_ret %d wt %f %s\n", int(r), readPhase[r], readWeight[r],
                        readFlags[r] & READ_SETTLED ? "" : "*");
    }
}

// Expects haps and the high-confidence range as extend left them. Clearing the flags gives reads
// found poor during extension a second chance.
void EvtPhaseBlock::update(const std::vector<SNPEvent>& snps, const std::vector<ReadEvtThread>& threads) {
    const size_t n = snps.size();
    const bool dbg = VariantPhaser::debugLevel > 3;
    readPhase.assign(threads.size(), 0);
    readWeight.assign(threads.size(), 0);
    readFlags.assign(threads.size(), 0);
    tags.assign(n, 0);
    for (size_t r = 0; r < threads.size(); ++r) phaseOverHighConf(snps, threads[r], r, false);
    accumulate(threads);
    for (size_t i = 0; i < n; ++i) {
        // With fewer than two phased reads the event is uncalled on both haplotypes, and its tag
        // keeps it out of the scoring below.
        if (evtDepth[i][0] + evtDepth[i][1] < 2) {
            tags[i] = TAG_FEW_READS | TAG_POOR;
            haps[0][i] = haps[1][i] = -1;
            continue;
        }
        int a0 = 0, a1 = 0;
        tags[i] |= callEvent(snps, i, a0, a1);
        haps[0][i] = a0;
        haps[1][i] = a1;
    }
    // The flags of the first pass must go before the final scoring: READ_POOR is only ever added
    // there, so an old one would stick to a read that the final form accepts.
    readPhase.assign(threads.size(), 0);
    readWeight.assign(threads.size(), 0);
    readFlags.assign(threads.size(), 0);
    for (size_t r = 0; r < threads.size(); ++r) {
        const ReadEvtThread& t = threads[r];
        // A read without events stays at phase 0 and is not poor, so it still counts towards the
        // read span in generatePhaseBlock.
        if (t.iEvt_s >= t.iEvt_e) continue;
        double m0, m1;
        score(snps, t, int32_t(t.iEvt_s), int32_t(t.iEvt_e), true, m0, m1);
        bool poor = false;
        readPhase[r] = readPhaseFinalForm(m0, m1, t.readLen, t.iEvt_e - t.iEvt_s, poor);
        if (poor) readFlags[r] |= READ_POOR;
        readWeight[r] = std::fabs(m0 - m1);
        if (dbg)
            fprintf(stderr, " R%d %s mismatch %f %ffinal phase_ret %d %s \n", int(r), t.name, m0, m1, readPhase[r],
                    poor ? "POOR_READ_POST" : "");
    }
    // Unusable events and events with equal alleles cannot hold an end of the range. If no other
    // event is left, the range becomes empty with hc_s equal to hc_e.
    auto weak = [&](int32_t i) { return (tags[size_t(i)] & TAG_UNUSABLE) || haps[0][size_t(i)] == haps[1][size_t(i)]; };
    while (hc_s < hc_e && weak(hc_s)) ++hc_s;
    while (hc_e > hc_s && weak(hc_e - 1)) --hc_e;
}

bool EvtPhaseBlock::generatePhaseBlock(const PhaserParam& param, const char* contig, const std::list<Read*>& reads,
                                       const std::vector<SNPEvent>& snps, const std::vector<INDELEvent>& indels,
                                       const std::vector<ReadEvtThread>& threads, const ReadVariantTracker& tracker,
                                       PhaseBlock& pb, PhaseRegions& regions) const {
    regions.clear();
    pb.chr = contig;
    // The high-confidence range must not be empty here, since its first and last events are read
    // directly.
    uint32_t s0 = uint32_t(snps[size_t(hc_s)].pos), e0 = uint32_t(snps[size_t(hc_e - 1)].pos + 1);
    const size_t n = snps.size();
    auto unusable = [&](size_t i) { return (tags[i] & TAG_UNUSABLE) != 0; };

    bool any = false;
    uint32_t rs = 0, re = 0;
    size_t i_s = 0, i_e = 0;
    for (size_t r = 0; r < threads.size(); ++r) {
        if (readFlags[r] & READ_POOR) continue;
        const ReadEvtThread& t = threads[r];
        if (!any) {
            rs = t.start;
            re = t.end;
            i_s = t.iEvt_s;
            i_e = t.iEvt_e;
            any = true;
        } else {
            rs = std::min(rs, t.start);
            re = std::max(re, t.end);
            i_s = std::min(i_s, t.iEvt_s);
            i_e = std::max(i_e, t.iEvt_e);
        }
    }
    // Every read poor: no read span to build the block on.
    if (!any) return false;
    while (i_s < i_e && unusable(i_s)) ++i_s;
    while (i_e > i_s && unusable(i_e - 1)) --i_e;
    // The extended span reaches up to, but not onto, the nearest event left out on either side,
    // and never past the reads. With rs at 1000 and the last excluded event at 1200 it starts at
    // 1201; an excluded event at 9000 makes 9000 the exclusive end.
    uint32_t ext_s0 = i_s == 0 ? rs : uint32_t(snps[i_s - 1].pos + 1);
    const uint32_t ext_e0 = i_e >= n ? re : std::min(re, uint32_t(snps[i_e].pos));
    ext_s0 = std::max(rs, ext_s0);
    pb.s = std::max(s0, ext_s0);
    pb.e = std::min(e0, ext_e0);
    pb.rs = rs;
    pb.re = re;
    pb.ext_s = ext_s0;
    pb.ext_e = ext_e0;
    pb.evtBegin = int32_t(i_s);
    pb.evtEnd = int32_t(i_e);

    // Per-position phased and poor depth over the extended span, from the
    // covered stretches' end points (bounded by the reads, not the span).
    std::vector<std::tuple<uint32_t, int, int>> marks;  // position, channel, +1/-1
    Read::AlignEvent ev;
    for (size_t r = 0; r < threads.size(); ++r) {
        const ReadEvtThread& t = threads[r];
        const bool poor = readFlags[r] & READ_POOR;
        PHASER_CHECK(readPhase[r] >= 0 && readPhase[r] <= 2);
        // Poor must be tested first, because poor reads have phase 0 and would otherwise get
        // channel -1. Reads that are merely undecided do get -1 and add to none of the three
        // depths.
        const int channel = poor ? 2 : readPhase[r] - 1;
        if (channel < 0 || t.end <= ext_s0 || t.start >= ext_e0) continue;
        t.read->beginAlign(ev, t.start, t.end, Read::SNP | Read::DEL);
        while (t.read->nextAlign(ev)) {
            // A longer deletion leaves its positions uncovered, and a negative limit switches this
            // off. With a limit of 50, a deletion of 50 bases still counts as covered and one of
            // 51 does not.
            if (ev.type == Read::DEL && param.ignore_del_len >= 0 &&
                int64_t(ev.eloc) - int64_t(ev.sloc) > param.ignore_del_len)
                continue;
            const uint32_t a = std::max(std::max(uint32_t(ev.sloc), t.start), ext_s0);
            const uint32_t b = std::min(std::min(uint32_t(ev.eloc), t.end), ext_e0);
            if (a >= b) continue;
            marks.emplace_back(a, channel, 1);
            marks.emplace_back(b, channel, -1);
        }
    }
    std::sort(marks.begin(), marks.end());
    int cnt[3] = {0, 0, 0};
    size_t m = 0;
    const double rel = param.min_phase_relative_ratio;
    for (uint32_t p = ext_s0; p < ext_e0; ++p) {
        // All marks up to p are applied before the depths are read, so stretches are half-open:
        // one from 100 to 200 counts at 199 but no longer at 200.
        while (m < marks.size() && std::get<0>(marks[m]) <= p) {
            cnt[std::get<1>(marks[m])] += std::get<2>(marks[m]);
            ++m;
        }
        const int c1 = cnt[0], c2 = cnt[1], P = cnt[2];
        uint8_t flags = 0;
        if (c1 + c2 > 0) flags |= REGION_PHASED;
        // Each depth must reach the given share of the other. With a ratio of 0.25, depths 2 and
        // 10 are biased since 2.5 > 2, while 3 and 10 are not.
        if (!(c2 * rel <= c1 && c1 * rel <= c2)) flags |= REGION_PHASEBIAS;
        // The depth limits are relative to the tracker's coverage, which exists only inside its
        // range, so positions outside get their own flag instead.
        if (int(p) >= tracker.getStart() && int(p) < tracker.getEnd()) {
            const double D = tracker.coverage[size_t(int(p) - tracker.getStart())];
            if (c1 < D * param.min_phase_depth_ratio || c2 < D * param.min_phase_depth_ratio) flags |= REGION_LOWCOV;
            if (std::min(c1, c2) < param.min_phase_depth) flags |= REGION_LOWCOV;
            if (P > D * param.max_poor_depth_ratio) flags |= REGION_POOR;
        } else {
            flags |= REGION_EXT_LOWCOV;
        }
        PhaseRegion q{contig, p + 1, p + 2, flags};
        pushPhaseRegion(regions, q);
    }

    pb.variants.clear();
    pb.variant_tags.clear();
    pb.haps.assign(2, {});
    // Unusable events were trimmed from the ends only. Those in the middle are kept, and their
    // tags tell a consumer to disregard them.
    for (size_t i = i_s; i < i_e; ++i) {
        pb.variants.push_back(snps[i]);
        pb.variants.back().flags |= tags[i];
        pb.variant_tags.push_back(tags[i]);
        pb.haps[0].push_back(haps[0][i]);
        pb.haps[1].push_back(haps[1][i]);
    }

    for (size_t r = 0; r < threads.size(); ++r) {
        if (readFlags[r] & READ_POOR) continue;
        const ReadEvtThread& t = threads[r];
        ReadPhase& rp = pb.reads[t.name];
        rp.start = int32_t(t.start);
        rp.end = int32_t(t.end);
        // Scores already stored under the same read name are added to, while start and end are
        // taken from the later thread.
        if (rp.lik.size() != 2) rp.lik.assign(2, 0.0);
        for (size_t i = t.iEvt_s; i < t.iEvt_e; ++i) {
            if (unusable(i)) continue;
            int a = haps[0][i], b = haps[1][i];
            // Where score would skip an event uncalled on both haplotypes, here both take the
            // reference; a mismatch then costs both sides one and leaves their difference
            // unchanged.
            if (a < 0 && b < 0) a = b = 0;
            else if (a < 0) a = b;
            else if (b < 0) b = a;
            const std::pair<char, uint8_t>& bq = t.basequals[i - t.iEvt_s];
            if (bq.second < 10) continue;
            if (bq.first != snps[i].alleleBase(a)) rp.lik[0] -= 1;
            if (bq.first != snps[i].alleleBase(b)) rp.lik[1] -= 1;
        }
    }

    pb.indels.clear();
    pb.indel_tags.clear();
    for (const INDELEvent& d : indels) {
        // The early break relies on indels being sorted by position.
        if (uint32_t(d.pos) < ext_s0) continue;
        if (uint32_t(d.pos) >= ext_e0) break;
        pb.indels.push_back(d);
        pb.indel_tags.push_back(2);
    }
    pb.indel_haps.assign(2, std::vector<int32_t>(pb.indels.size(), 0));
    const int dl = VariantPhaser::debugLevel;
    std::map<std::string, int> counts;
    ReadClip clip;
    // Each haplotype takes the sequence that most of its reads show over the indel's reference
    // window. For ref CAA at 100 the window is 100 to 103; if five reads show C and two show CAA,
    // the alt C is called. No spanning read, or a winner that is neither ref nor alt, leaves -1
    // and the poor tag.
    for (size_t j = 0; j < pb.indels.size(); ++j) {
        const INDELEvent& d = pb.indels[j];
        const uint32_t ws = uint32_t(d.pos), we = ws + uint32_t(d.ref.size());
        if (dl > 1) {
            fprintf(stderr, "Phase indel %s :%s:%d:%s", contig, contig, d.pos, d.ref.c_str());
            for (size_t k = 0; k < d.alts.size(); ++k) fprintf(stderr, "%s%s", k ? "/" : " ", d.alts[k].c_str());
        }
        for (int h = 1; h <= 2; ++h) {
            counts.clear();
            size_t r = 0;
            for (const Read* read : reads) {
                const ReadEvtThread& t = threads[r];
                const bool use = !(readFlags[r] & READ_POOR) && readPhase[r] == h;
                // reads and threads are parallel lists, so r must advance before any of the skips
                // below.
                ++r;
                if (!use || !(t.start <= ws && we <= t.end)) continue;
                if (!read->getClip(Locus(ws), Locus(we), clip)) continue;
                const uint8_t* bases = read->getBases();
                ++counts[std::string(reinterpret_cast<const char*>(bases) + clip.soff, size_t(clip.eoff - clip.soff))];
            }
            std::string best;
            int most = 0;
            for (const auto& kv : counts) {
                if (dl > 1) fprintf(stderr, " ih:%d %s:%d ", h, kv.first.c_str(), kv.second);
                // On equal counts the sequence that sorts first wins, because the map is walked in
                // order and the comparison is strict.
                if (kv.second > most) {
                    most = kv.second;
                    best = kv.first;
                }
            }
            int allele = -1;
            if (most > 0 && best == d.ref) allele = 0;
            for (size_t k = 0; k < d.alts.size(); ++k)
                if (most > 0 && best == d.alts[k]) allele = int(k + 1);
            pb.indel_haps[size_t(h - 1)][j] = allele;
            if (allele < 0) pb.indel_tags[j] |= TAG_POOR;
        }
        if (dl > 1) fprintf(stderr, "\n");
    }
    return true;
}

void EvtPhaseBlock::debugPrint(FILE* out) const {
    fprintf(out, "PhaseBlock %d-%d ext %d-%d hc %d-%d\n", s, e, ext_s, ext_e, hc_s, hc_e);
    fprintf(out, "Evts: ");
    for (int32_t i = hc_s; i < hc_e && size_t(i) < tags.size(); ++i)
        fprintf(out, "%d:%d/%d%s%s ", i, haps[0][size_t(i)], haps[1][size_t(i)],
                tags[size_t(i)] & TAG_POOR ? "P" : "", tags[size_t(i)] & TAG_BIAS ? "B" : "");
    fprintf(out, "\nReads: ");
    for (size_t r = 0; r < readPhase.size(); ++r)
        if (readPhase[r]) fprintf(out, "%d:%d ", int(r), readPhase[r]);
    fprintf(out, "\n");
}

}  // namespace PHASER
