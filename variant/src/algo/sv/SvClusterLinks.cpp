// Candidate annotation (coverage, read spread, filter bits) and insertions
// from segment links.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "algo/sv/SvCluster.h"

namespace {

// Sample standard deviation (divisor n - 1) of one read-entry column.
double deviation(const SVCandidate& c, int col) {
    // At least two reads are needed: a single one would divide 0 by 0, which is why annotate calls
    // this only from two reads on.
    const double n = double(c.reads.size());
    double sum = 0;
    for (const auto& r : c.reads) sum += r.second[size_t(col)];
    const double m = sum / n;
    double ss = 0;
    for (const auto& r : c.reads) ss += (r.second[size_t(col)] - m) * (r.second[size_t(col)] - m);
    return std::sqrt(ss / (n - 1));
}

}  // namespace

// Fills the depth and filter fields from the coverage bins. k counts the non-zero depths seen, m
// holds their maximum and t their sum, so the mean t / k leaves empty bins out: depths 30, 0, 32
// and 28 give k = 3, t = 90 and a mean of 30.
void SvCluster::annotate(SVCandidate& c) const {
    if (!c.is_split) return;
    int size = 0;
    const int type = c.svType(&size, param_.max_sv_size);
    const int64_t B = param_.cov_bin_size, F = param_.cov_flank_bins;
    uint64_t k = 0, m = 0, t = 0;
    auto take = [&](uint64_t v) {
        k += v != 0;
        m = std::max(m, v);
        t += v;
    };
    for (int ib = 0; ib < 2; ++ib) {
        const SvBreakend& b = c.bnds[ib];
        const std::vector<uint64_t>& bins = coverage_[size_t(b.tid)];
        if (bins.empty()) {
            c.bnd_dp[ib] = c.bnd_dp[ib + 2] = 0;
            continue;
        }
        const int64_t last = int64_t(bins.size()) - 1;
        // A "+" breakend reads the bin holding the base before it, a "-" one the bin after its
        // own. With bins of 100, position 1000 reads bin 9 for "+" and bin 11 for "-".
        int64_t idx = b.strand ? (b.pos > 0 ? (int64_t(b.pos) - 1) / B : 0) : int64_t(b.pos) / B + 1;
        if (idx > last) {
            if (param_.debug) {
                fprintf(stderr, "fail to annotate bnd[%d] idx %d, contig_coverage[c.bnds[ib].tid].size() %d : ", ib,
                        int(idx), int(bins.size()));
                print("", c, "\n");
            }
            // A "-" breakend in the last bin asks for one bin past the end, so clamping is needed
            // here before the index is used.
            idx = last;
        }
        idx = std::max<int64_t>(idx, 0);
        // The flank lies further along the same direction, lower bins for "+" and higher ones for
        // "-", and stops at the contig's first or last bin.
        const int64_t flank = b.strand ? std::max<int64_t>(idx - F, 0) : std::min(idx + F, last);
        c.bnd_dp[ib] = bins[size_t(idx)];
        c.bnd_dp[ib + 2] = bins[size_t(flank)];
    }
    for (uint64_t v : c.bnd_dp) take(v);
    if (type == 1) {
        const std::vector<uint64_t>& bins = coverage_[size_t(c.bnds[0].tid)];
        // The positions are added as unsigned, since the sum of two large int32_t positions could
        // overflow a signed one.
        const int64_t at = int64_t((uint32_t(c.bnds[0].pos) + uint32_t(c.bnds[1].pos)) / 2) / B;
        c.mid_dp = bins.empty() ? 0 : bins[size_t(std::min(at, int64_t(bins.size()) - 1))];
        take(c.mid_dp);
    }
    // The third spread is taken from read column 3, not 2; with fewer than two reads var keeps its
    // former values.
    if (c.reads.size() >= 2)
        for (int col = 0; col < 3; ++col) c.var[col] = deviation(c, col == 2 ? 3 : col);
    c.filter = 0;
    const uint64_t mean = k > 0 ? t / k : 0;
    // This assignment comes before the two that set further bits with |=, so a candidate annotated
    // again after a merge starts from a clean filter.
    if (k == 0 || mean < uint64_t(std::max(param_.min_dp, 0))) c.filter = 2;
    if (m >= uint64_t(std::max(param_.max_depth, 0))) c.filter |= 1;
    const double C = 1.5 + 0.1 * double(mean);
    // Support needed grows with depth, and for type 0 shrinks as the size nears the read length.
    // Mean depth 30 gives C = 4.5; with size 500 and mean read length 10000 the factor is 1 - 2500
    // / 10000 = 0.75, so 3.375 is needed and 4 reads pass while 3 do not.
    const double need =
        type == 0 ? (meanReadLength_ ? C * std::max(0.0, 1 - double(size + 2000) / double(meanReadLength_)) : 0) : C;
    if (c.support < need) c.filter |= 4;
}

namespace {

// Per contig, breakend position -> (candidate index, breakend number) of the
// breakend candidates.
typedef std::vector<std::multimap<int32_t, std::pair<int32_t, int>>> BreakendIndex;

// Both breakends are entered, so one candidate can turn up twice in a window and lookups must
// remove duplicate ids. The ids are positions in the candidate vector, which may therefore grow at
// its end but not be reordered.
void indexCandidate(BreakendIndex& index, const SVCandidate& c, int32_t id) {
    if (!c.is_split) return;
    for (int b = 0; b < 2; ++b) index[size_t(c.bnds[b].tid)].emplace(c.bnds[b].pos, std::make_pair(id, b));
}

}  // namespace

// Works in two passes: the first only reads candidates and collects the new insertions in made,
// the second merges or appends them. The split keeps the references into candidates valid during
// the first pass, as nothing is appended then.
int SvCluster::generate_sv(std::vector<SVCandidate>& candidates) const {
    const int debug = param_.debug;
    BreakendIndex index(contigs_.contigs.size());
    for (size_t i = 0; i < candidates.size(); ++i) indexCandidate(index, candidates[i], int32_t(i));

    // The chosen breakend candidate near one end of a link: the highest
    // support with a breakend of the given strand in [lo, hi]; -1 for none.
    auto pick = [&](int32_t tid, int64_t lo, int64_t hi, bool strand, const char* what) {
        std::vector<int32_t> set;
        const auto& m = index[size_t(tid)];
        for (auto it = m.lower_bound(int32_t(std::max<int64_t>(lo, 0))); it != m.end() && it->first <= hi; ++it)
            if (candidates[size_t(it->second.first)].bnds[it->second.second].strand == strand)
                set.push_back(it->second.first);
        // Ascending ids make the choice below repeatable: on equal support the lowest index wins.
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        int32_t best = -1;
        for (int32_t id : set)
            if (best < 0 || candidates[size_t(id)].support > candidates[size_t(best)].support) best = id;
        if (debug > 1) {
            fprintf(stderr, "%s bnds %d:\n", what, int(set.size()));
            for (int32_t id : set) print("", candidates[size_t(id)], id == best ? " *\n" : "\n");
        }
        return best;
    };

    std::vector<SVCandidate> made;
    const size_t n = candidates.size();
    for (size_t li = 0; li < n; ++li) {
        const SVCandidate& link = candidates[li];
        if (link.is_split || link.support < param_.min_sv_cluster) continue;
        if (debug > 1) print("generate_sv for link:", link, "\n");
        const int64_t w = param_.link_window;
        const int32_t left = pick(link.bnds[0].tid, int64_t(link.bnd_pos[0]) - w, int64_t(link.bnd_pos[2]) + w,
                                  link.bnds[0].strand, "left");
        const int32_t right = pick(link.bnds[1].tid, int64_t(link.bnd_pos[1]) - w, int64_t(link.bnd_pos[3]) + w,
                                   link.bnds[1].strand, "right");
        if (left < 0 || right < 0) {
            if (debug > 1) fputs("Skip due to bnd sizes\n", stderr);
            continue;
        }
        const SVCandidate &lc = candidates[size_t(left)], &rc = candidates[size_t(right)];
        // ln and rn number the breakend on the link's contig, so 1 - ln and 1 - rn are the far
        // sides, where the insertion would go.
        const int ln = lc.bnds[0].tid == link.bnds[0].tid ? 0 : 1;
        const int rn = rc.bnds[0].tid == link.bnds[1].tid ? 0 : 1;
        const SvBreakend &lf = lc.bnds[1 - ln], &rf = rc.bnds[1 - rn];
        if (lf.tid != rf.tid) {
            if (debug > 1) fputs("Skip due to left/right bnd chrome check\n", stderr);
            continue;
        }
        // Opposite strands are required because the insertion needs one far side entering the
        // place and one leaving it; the code below relies on exactly one being "+".
        if (lf.strand == rf.strand) {
            if (debug > 1) fputs("Skip due to left/right bnd orientaiton check\n", stderr);
            continue;
        }
        // e: the far side with "+", d: the one with "-"; with their ranges.
        const bool leftPlus = lf.strand;
        const SvBreakend &e = leftPlus ? lf : rf, &d = leftPlus ? rf : lf;
        const SVCandidate &ec = leftPlus ? lc : rc, &dc = leftPlus ? rc : lc;
        const int ef = leftPlus ? 1 - ln : 1 - rn, df = leftPlus ? 1 - rn : 1 - ln;
        // The inserted length is the link's own length, corrected by how far each near breakend
        // lies from the link's end, by the gap between the far sides and by the two candidates'
        // lengths. Offsets of 10 and 10, a far gap of 5, link.len 300 and no other lengths give
        // 325. The sum is done in 64 bits and range checked before it is narrowed.
        const int64_t c = (int64_t(rc.bnds[rn].pos) - link.bnds[1].pos) + (int64_t(link.bnds[0].pos) - lc.bnds[ln].pos) +
                          (int64_t(e.pos) - d.pos) + link.len + lc.len + rc.len;
        if (!(param_.min_sv_size < c && c < param_.max_sv_size)) continue;
        SVCandidate p;
        const int32_t midPos = int32_t((uint32_t(e.pos) + uint32_t(d.pos)) / 2);
        p.bnds[0] = {e.tid, midPos, true};
        p.bnds[1] = {d.tid, midPos, false};
        p.len = int32_t(c);
        p.is_split = true;
        // Only the link's reads support the insertion; those of the two breakend candidates are
        // not added.
        p.reads = link.reads;
        p.support = int32_t(p.reads.size());
        // Entries 0 and 1 of bnd_pos are the lower ends for breakends 1 and 2, entries 2 and 3 the
        // upper ends. Both breakends of the insertion share one range covering the midpoint and
        // both far sides.
        const int32_t lo = std::min({midPos, ec.bnd_pos[ef], dc.bnd_pos[df]});
        const int32_t hi = std::max({midPos, ec.bnd_pos[ef + 2], dc.bnd_pos[df + 2]});
        p.bnd_pos[0] = p.bnd_pos[1] = lo;
        p.bnd_pos[2] = p.bnd_pos[3] = hi;
        if (debug > 1) print("new sv : ", p, "\n");
        made.push_back(std::move(p));
    }
    fprintf(stderr, "Recovered sv : %d\n", int(made.size()));

    for (SVCandidate& p : made) {
        if (debug > 1) print("Merge : ", p, "");
        std::vector<int32_t> near;
        const auto& m = index[size_t(p.bnds[0].tid)];
        const int32_t hi = std::max(p.bnd_pos[2], p.bnd_pos[3]);
        for (auto it = m.lower_bound(p.bnd_pos[1]); it != m.end() && it->first <= hi; ++it)
            near.push_back(it->second.first);
        std::sort(near.begin(), near.end());
        near.erase(std::unique(near.begin(), near.end()), near.end());
        int32_t best = -1;
        double bestDist = 0;
        for (int32_t id : near) {
            const double d = distance(candidates[size_t(id)], p);
            // The strict comparison keeps the lowest index among equally distant candidates.
            if (d <= param_.max_cluster_dist && (best < 0 || d < bestDist)) {
                best = id;
                bestDist = d;
            }
        }
        if (best >= 0) {
            SVCandidate& q = candidates[size_t(best)];
            if (debug > 1) print(" to : ", q, "\n");
            // The side with more reads sets position and length; on a tie the existing candidate
            // keeps its own.
            if (q.reads.size() < p.reads.size()) {
                q.bnds[0] = p.bnds[0];
                q.bnds[1] = p.bnds[1];
                q.len = p.len;
            }
            q.bnd_pos[0] = std::min(q.bnd_pos[0], p.bnd_pos[0]);
            q.bnd_pos[1] = std::min(q.bnd_pos[1], p.bnd_pos[1]);
            q.bnd_pos[2] = std::max(q.bnd_pos[2], p.bnd_pos[2]);
            q.bnd_pos[3] = std::max(q.bnd_pos[3], p.bnd_pos[3]);
            for (const auto& r : p.reads) q.reads.insert(r);
            // Support is counted again after the insertion rather than summed, and the annotation
            // must follow it because the low support bit depends on it.
            q.support = int32_t(q.reads.size());
            annotate(q);
        } else {
            if (debug > 1) fputs(" failed, insert\n", stderr);
            annotate(p);
            candidates.push_back(std::move(p));
            // Indexing the appended candidate lets later insertions of this loop merge into it.
            indexCandidate(index, candidates.back(), int32_t(candidates.size() - 1));
        }
    }
    return int(made.size());
}
