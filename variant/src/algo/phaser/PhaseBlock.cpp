/*
 * Joins neighbouring phased blocks of a contig when their shared reads agree on how the haplotypes
 * pair up, and keeps the lists of phased regions sorted and free of overlap. mergePhaseBlocks
 * first clips the extended ranges of the two blocks so that they no longer overlap, then scores
 * both pairings and, if one wins clearly, replaces the left block with the union. The region
 * functions work separately on lists: one cuts two lists back around a pair of blocks, the other
 * sweeps two lists into one. Blocks are expected left before right, and both block and region
 * arguments are changed in place.
 */
#include "algo/phaser/PhaseBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/math/LogMath.h"

namespace PHASER {

// The core range s to e must be non-empty and lie inside both the rs to re range and the extended
// range. The two outer ranges are not compared with each other.
void PhaseBlock::check() const {
    PHASER_CHECK(s < e);
    PHASER_CHECK(rs <= s);
    PHASER_CHECK(re >= e);
    PHASER_CHECK(ext_s <= s);
    PHASER_CHECK(ext_e >= e);
}

namespace {

// The index range [i, j) of events to keep, or false to keep all.
template <class Event>
bool extRange(const std::vector<Event>& events, uint32_t extS, uint32_t extE, size_t& i, size_t& j) {
    i = 0;
    while (i < events.size() && uint32_t(events[i].pos) < extS) ++i;
    if (i == events.size()) return false;
    j = i + 1;
    while (j < events.size() && uint32_t(events[j].pos) < extE) ++j;
    return !(i == 0 && j == events.size());
}

// Reduces v to the entries i up to but not including j. The tail goes first because erasing the
// front would shift index j: with 5 entries, i=1 and j=4, entry 4 goes, then entry 0, leaving 1 to
// 3. The bounds tests allow for vectors shorter than the event list.
template <class T>
void cut(std::vector<T>& v, size_t i, size_t j) {
    if (j < v.size()) v.erase(v.begin() + long(j), v.end());
    v.erase(v.begin(), v.begin() + long(std::min(i, v.size())));
}

}  // namespace

void PhaseBlock::trimToExtRange() {
    size_t i, j;
    // Tags and every haplotype run parallel to the events, so they are cut with the same indices;
    // otherwise entry k would describe a different variant.
    if (extRange(variants, ext_s, ext_e, i, j)) {
        cut(variants, i, j);
        cut(variant_tags, i, j);
        for (auto& h : haps) cut(h, i, j);
    }
    if (extRange(indels, ext_s, ext_e, i, j)) {
        cut(indels, i, j);
        cut(indel_tags, i, j);
        for (auto& h : indel_haps) cut(h, i, j);
    }
}

void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1) {
    if (strcmp(pb0.chr, pb1.chr) != 0) return;
    PHASER_CHECK(pb0.e <= pb1.s);
    // The order matters, since the second line uses the clipped ext_e. With ext_e 120, pb1.s 110
    // and pb1.ext_s 95, both limits become 110; using the old 120 would push ext_s past pb1.s and
    // break the rule in check().
    pb0.ext_e = std::min(pb0.ext_e, pb1.s);
    pb1.ext_s = std::max(pb1.ext_s, pb0.ext_e);
    pb0.trimToExtRange();
    pb1.trimToExtRange();
    PHASER_CHECK(pb0.variants.empty() || pb1.variants.empty() || pb0.variants.back().pos < pb1.variants.front().pos);
}

// Cuts each list at the other block's rs to re range, so an overlap of the two ranges ends up in
// neither list. With a.re 200 and b.rs 150, a region 100-180 in regionsA becomes 100-150 and a
// region 160-260 in regionsB becomes 200-260.
void trimRegionsBetween(const PhaseBlock& a, const PhaseBlock& b, PhaseRegions& regionsA, PhaseRegions& regionsB) {
    if (strcmp(a.chr, b.chr) != 0) return;
    while (!regionsA.empty() && regionsA.back().start >= b.rs) regionsA.pop_back();
    if (!regionsA.empty() && regionsA.back().end > b.rs) regionsA.back().end = b.rs;
    while (!regionsB.empty() && regionsB.front().end <= a.re) regionsB.pop_front();
    if (!regionsB.empty() && regionsB.front().start < a.re) regionsB.front().start = a.re;
}

// Appends r while keeping the queue free of overlap; regions must arrive in order of start. After
// 0-100, a region 80-150 extends the last one to 150 if the flags match, otherwise 100-150 is
// added. A region already covered is dropped whatever its flags. The caller's r may come back with
// a later start.
void pushPhaseRegion(PhaseRegions& queue, PhaseRegion& r) {
    if (!queue.empty()) {
        PhaseRegion& last = queue.back();
        if (!strcmp(last.contig, r.contig) && last.end >= r.start) {
            if (last.end >= r.end) return;
            r.start = last.end;
            if (r.flags == last.flags) {
                last.end = r.end;
                return;
            }
        }
    }
    queue.push_back(r);
}

void combinePhasedRegions(PhaseRegions& r0s, PhaseRegions& r1s) {
    if (r1s.empty()) return;
    if (r0s.empty()) {
        r0s.swap(r1s);
        return;
    }
    const PhaseRegion& first = r1s.front();
    size_t at = 0;
    while (at < r0s.size() && strcmp(r0s[at].contig, first.contig) != 0) ++at;
    while (at < r0s.size() && !(first.start <= r0s[at].end)) ++at;
    if (at == r0s.size()) {
        for (const PhaseRegion& p : r1s) r0s.push_back(p);
        r1s.clear();
        return;
    }
    // Regions before this point end before the first new one starts, so they are copied unchanged
    // and the sweep begins here.
    PhaseRegions out(r0s.begin(), r0s.begin() + long(at));
    size_t i = at, j = 0;
    // r and p are working copies holding what is left of the current region in each list; their
    // starts advance as pieces are emitted. For r 0-100 and p 60-150 the pieces are 0-60 with r's
    // flags, 60-100 with combined flags, and 100-150 with p's flags.
    PhaseRegion r = r0s[i], p = r1s[j];
    while (i < r0s.size() && j < r1s.size()) {
        PHASER_CHECK(!strcmp(r.contig, p.contig));
        PhaseRegion piece;
        if (r.start < p.start) {
            if (p.start < r.end) {
                piece = {r.contig, r.start, p.start, r.flags};
                pushPhaseRegion(out, piece);
                r.start = p.start;
            } else {
                pushPhaseRegion(out, r);
                if (++i < r0s.size()) r = r0s[i];
            }
        } else if (p.start < r.start) {
            if (r.start < p.end) {
                piece = {p.contig, p.start, r.start, p.flags};
                pushPhaseRegion(out, piece);
                p.start = r.start;
            } else {
                pushPhaseRegion(out, p);
                if (++j < r1s.size()) p = r1s[j];
            }
        } else {
            const uint32_t m = std::min(r.end, p.end);
            // Where both lists cover a stretch, REGION_PHASED from either side wins outright;
            // other flags are joined bit by bit.
            const uint8_t flags = r.flags == REGION_PHASED || p.flags == REGION_PHASED ? uint8_t(REGION_PHASED)
                                                                                       : uint8_t(r.flags | p.flags);
            piece = {r.contig, r.start, m, flags};
            pushPhaseRegion(out, piece);
            // Both tests are needed: when the two regions end together, both lists must advance.
            if (r.end == m) {
                if (++i < r0s.size()) r = r0s[i];
            } else {
                r.start = m;
            }
            if (p.end == m) {
                if (++j < r1s.size()) p = r1s[j];
            } else {
                p.start = m;
            }
        }
    }
    // Pushes r rather than r0s[i], because the sweep may already have emitted the front of that
    // region.
    for (; i < r0s.size(); ++i) {
        pushPhaseRegion(out, r);
        if (i + 1 < r0s.size()) r = r0s[i + 1];
    }
    for (; j < r1s.size(); ++j) {
        pushPhaseRegion(out, p);
        if (j + 1 < r1s.size()) p = r1s[j + 1];
    }
    r0s.swap(out);
    r1s.clear();
}

// Also validates: strictly rising variant positions and matching tag counts are checked at any
// level, the same for indels only from level 2. Level 3 adds the reads. A haplotype shorter than
// the event list prints -1.
void debugoutPhaseBlock(const PhaseBlock& pb, int level) {
    for (size_t i = 1; i < pb.variants.size(); ++i) PHASER_CHECK(pb.variants[i - 1].pos < pb.variants[i].pos);
    PHASER_CHECK(pb.variant_tags.size() == pb.variants.size());
    fprintf(stderr, "PhaseBlock %s:%d-%d(%d) ext(%d-%d), V%d H%d R%d I%d\n", pb.chr, int(pb.s), int(pb.e), int(pb.re),
            int(pb.ext_s), int(pb.ext_e), int(pb.variants.size()), int(pb.haps.size()), int(pb.reads.size()),
            int(pb.indels.size()));
    if (level >= 2) {
        for (size_t i = 0; i < pb.variants.size(); ++i) {
            fprintf(stderr, "%d%s%s", pb.variants[i].pos, (pb.variant_tags[i] & 8) ? "P" : "",
                    (pb.variant_tags[i] & 16) ? "B" : "");
            for (const auto& h : pb.haps) fprintf(stderr, "/%d", i < h.size() ? h[i] : -1);
            fprintf(stderr, "\t");
        }
        fprintf(stderr, "\n");
        for (size_t i = 1; i < pb.indels.size(); ++i) PHASER_CHECK(pb.indels[i - 1].pos < pb.indels[i].pos);
        PHASER_CHECK(pb.indel_tags.size() == pb.indels.size());
        for (size_t i = 0; i < pb.indels.size(); ++i) {
            fprintf(stderr, "%d%s%s", pb.indels[i].pos, (pb.indel_tags[i] & 8) ? "P" : "",
                    (pb.indel_tags[i] & 16) ? "B" : "");
            for (const auto& h : pb.indel_haps) fprintf(stderr, "/%d", i < h.size() ? h[i] : -1);
            fprintf(stderr, "\t");
        }
        fprintf(stderr, "\n");
    }
    if (level >= 3) {
        for (const auto& r : pb.reads) {
            fprintf(stderr, "%s\t%d-%d\t", r.first.c_str(), r.second.start, r.second.end);
            for (double v : r.second.lik) fprintf(stderr, "%f ", v);
            fprintf(stderr, "\n");
        }
    }
}

// Returns true when pb0 has become the union of both blocks. On false the blocks stay separate,
// but on the same contig their extended ranges and events may already have been trimmed.
bool mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, double callConf, int ploidy, bool diploidVote,
                      bool keepLeftReads, int debugLevel) {
    if (debugLevel > 1) {
        fprintf(stderr, "pb0 : ");
        debugoutPhaseBlock(pb0, debugLevel);
        fprintf(stderr, "pb1 : ");
        debugoutPhaseBlock(pb1, debugLevel);
    }
    if (strcmp(pb0.chr, pb1.chr) != 0) return false;
    if (pb0.re <= pb1.s) {
        fixPhaseBlockExt(pb0, pb1);
        return false;
    }
    fixPhaseBlockExt(pb0, pb1);
    if (diploidVote && ploidy == 2) PHASER_CHECK(pb0.haps.size() == 2 && pb1.haps.size() == 2);
    if (pb0.haps.size() != 2 || pb1.haps.size() != 2) return false;
    double keep = 0, flipSum = 0;
    for (const auto& r : pb0.reads) {
        auto other = pb1.reads.find(r.first);
        if (other == pb1.reads.end()) continue;
        const std::vector<double>& a = r.second.lik;
        const std::vector<double>& b = other->second.lik;
        if (a.size() < 2 || b.size() < 2) continue;
        // Each shared read adds its support for both pairings, summed over the two haplotypes it
        // may come from. With a = (-1, -5) and b = (-6, -2), keep gains about -6.7 and flipSum
        // about -3, so this read favours swapping pb1's haplotypes.
        keep += approxLog10Sum(a[0] + b[0], a[1] + b[1]);
        flipSum += approxLog10Sum(a[0] + b[1], a[1] + b[0]);
    }
    if (debugLevel > 1) fprintf(stderr, "conf : %f %f\n", keep, flipSum);
    // The factor 10 puts the log10 difference on the Phred scale: a gap of 3.7 gives 37, which
    // passes a callConf of 30 but not 40. Without shared reads both sums are 0, so any positive
    // callConf keeps the blocks apart.
    if (callConf > 10 * std::fabs(keep - flipSum)) return false;
    const bool flip = flipSum > keep;

    PhaseBlock c;
    c.chr = pb0.chr;
    c.s = pb0.s;
    c.e = pb1.e;
    c.rs = pb0.rs;
    c.re = pb1.re;
    c.ext_s = pb0.ext_s;
    c.ext_e = pb1.ext_e;
    c.variants = pb0.variants;
    c.variants.insert(c.variants.end(), pb1.variants.begin(), pb1.variants.end());
    c.variant_tags = pb0.variant_tags;
    c.variant_tags.insert(c.variant_tags.end(), pb1.variant_tags.begin(), pb1.variant_tags.end());
    c.indels = pb0.indels;
    c.indels.insert(c.indels.end(), pb1.indels.begin(), pb1.indels.end());
    c.indel_tags = pb0.indel_tags;
    c.indel_tags.insert(c.indel_tags.end(), pb1.indel_tags.begin(), pb1.indel_tags.end());
    c.haps.resize(2);
    c.indel_haps.resize(2);
    for (int h = 0; h < 2; ++h) {
        // pb0 fixes the haplotype numbering; after a flip, pb1's haplotype 1 continues haplotype 0
        // and the reverse.
        const int o = flip ? 1 - h : h;
        c.haps[size_t(h)] = pb0.haps[size_t(h)];
        c.haps[size_t(h)].insert(c.haps[size_t(h)].end(), pb1.haps[size_t(o)].begin(), pb1.haps[size_t(o)].end());
        if (pb0.indel_haps.size() > size_t(h)) c.indel_haps[size_t(h)] = pb0.indel_haps[size_t(h)];
        if (pb1.indel_haps.size() > size_t(o))
            c.indel_haps[size_t(h)].insert(c.indel_haps[size_t(h)].end(), pb1.indel_haps[size_t(o)].begin(),
                                           pb1.indel_haps[size_t(o)].end());
    }
    PHASER_CHECK(c.haps[0].size() == c.variants.size() && c.haps[1].size() == c.variants.size());
    // indel_haps may be missing in a block, which passes here only if that block has no indels.
    PHASER_CHECK(c.indel_haps[0].size() == c.indels.size() && c.indel_haps[1].size() == c.indels.size());
    // Names in order, so that the sums do not depend on the hash order.
    std::map<std::string, int> names;
    // Bit 1 marks a read seen in pb0, bit 2 one seen in pb1; 3 means both, and then the
    // likelihoods add up.
    for (const auto& r : pb0.reads) names[r.first] |= 1;
    for (const auto& r : pb1.reads) names[r.first] |= 2;
    for (const auto& n : names) {
        ReadPhase v;
        v.lik.assign(2, 0.0);
        if (n.second & 1) {
            const ReadPhase& a = pb0.reads.at(n.first);
            for (size_t k = 0; k < 2 && k < a.lik.size(); ++k) v.lik[k] += a.lik[k];
            v.start = a.start;
            v.end = a.end;
        }
        if (n.second & 2) {
            const ReadPhase& b = pb1.reads.at(n.first);
            if (b.lik.size() >= 2) {
                // The read's likelihoods must be swapped along with the haplotypes, or later
                // merges would score it against the wrong one.
                v.lik[0] += b.lik[flip ? 1 : 0];
                v.lik[1] += b.lik[flip ? 0 : 1];
            }
            v.start = b.start;
            v.end = b.end;
        }
        // Reads that reach past the new end are kept, as they can still link to a block further
        // right. Those starting before c.s stay only on request, and reads wholly inside the
        // merged block are dropped.
        if ((keepLeftReads && uint32_t(v.start) < c.s) || uint32_t(v.end) > c.e) c.reads.emplace(n.first, std::move(v));
    }
    if (debugLevel > 1) {
        fprintf(stderr, "CombinedPb : ");
        debugoutPhaseBlock(c, debugLevel);
    }
    pb0 = std::move(c);
    return true;
}

}  // namespace PHASER
