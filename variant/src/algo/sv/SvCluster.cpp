/*
 * Turns breakpoint signatures into merged candidates, in stages that narrow from the whole list to
 * single pairs. groups cuts the signature list, cluster hands each piece to cluster_fine (through
 * the pool when it has several workers), and there makeCandidates, cluster_scan and cluster_tree
 * run in that order on four separate lists. distance decides what is alike and absorb joins two
 * candidates, in both the scan and the tree. The stages compare neighbours, so signatures must
 * arrive sorted with near ones adjacent. Tasks share only read-only input and write to their own
 * result slot, which keeps the output in group order.
 */
#include "algo/sv/SvCluster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <numeric>
#include <set>
#include <string_view>
#include <utility>

#include "base/proc/CrashHandler.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

SvCluster::SvCluster(const SvContigTable& contigs, const ReadNameBuffer& names, const LongReadSV::Param& param,
                     const std::vector<std::vector<uint64_t>>& coverage, uint32_t meanReadLength, thread_coop* pool)
    : contigs_(contigs), names_(names), param_(param), coverage_(coverage), meanReadLength_(meanReadLength),
      pool_(pool) {}

void SvCluster::print(const char* prefix, const SVCandidate& c, const char* suffix) const {
    fputs(prefix, stderr);
    printCandidate(stderr, contigs_, c, false);
    fputs(suffix, stderr);
}

namespace {

// The sum is taken unsigned because two large positions overflow a signed 32-bit integer:
// 2,000,000,000 twice gives 4,000,000,000, which still fits in 32 unsigned bits.
int64_t mid(const SVCandidate& c) { return int64_t((uint32_t(c.bnds[0].pos) + uint32_t(c.bnds[1].pos)) / 2); }

void printSig(const SvContigTable& contigs, const ReadNameBuffer& names, const SvEdgeSignature& s) {
    printBreakendPair(stderr, contigs, s.bnds, s.len, s.is_split);
    fprintf(stderr, "\t%s", names.name(s.name_id).c_str());
}

// Signature order with names compared as text (ids of a loaded file are not
// in name order).
struct SignatureTextLess {
    const ReadNameBuffer& names;
    bool operator()(const SvEdgeSignature& a, const SvEdgeSignature& b) const {
        // The name ids are zeroed in copies so that signatureLess decides on everything else; only
        // a full tie goes on to compare the names themselves.
        SvEdgeSignature x = a, y = b;
        x.name_id = y.name_id = 0;
        if (signatureLess(x, y)) return true;
        if (signatureLess(y, x)) return false;
        return names.name(a.name_id) < names.name(b.name_id);
    }
};

}  // namespace

// Incompatible candidates get 1000, which keeps them apart as long as max_cluster_dist is smaller.
// The result is symmetric in a and b; closePairs relies on that, as it evaluates a pair from one
// side only.
double SvCluster::distance(const SVCandidate& a, const SVCandidate& b) const {
    if (a.bnds[0].tid != b.bnds[0].tid || a.bnds[1].tid != b.bnds[1].tid || a.bnds[0].strand != b.bnds[0].strand ||
        a.bnds[1].strand != b.bnds[1].strand || a.is_split != b.is_split)
        return 1000;
    int size = 0;
    const int ta = a.svType(&size, param_.max_sv_size), tb = b.svType(&size, param_.max_sv_size);
    if (ta != tb) return 1000;
    const int64_t dLen = std::llabs(int64_t(a.len) - b.len);
    if (ta == 0 || ta == 1) {
        const int64_t spanA = std::llabs(int64_t(a.bnds[1].pos) - a.bnds[0].pos);
        const int64_t spanB = std::llabs(int64_t(b.bnds[1].pos) - b.bnds[0].pos);
        int64_t s = std::max({spanA, spanB, int64_t(a.len), int64_t(b.len)});
        // Two empty candidates would divide 0 by 0 and stay apart.
        if (s <= 0) s = 1;
        // Differences count relative to the larger event, with size weighing five times as much as
        // the shift of the middle. For 5000-6000 against 5000-5900, both with len 0, the scale is
        // 1000: the span differs by 100 and gives 0.5, the middles by 50 and give 0.05, so the
        // distance is 0.55.
        return 10.0 * double(dLen + std::llabs(spanA - spanB)) * 0.5 / double(s) +
               double(std::llabs(mid(a) - mid(b))) / double(s);
    }
    // Without a size to scale by, fixed units apply. A len difference of 50 costs 1; breakend
    // shifts of 100 and 300 cost 400 * 0.5 / 500 = 0.4.
    return 10.0 * double(dLen) / 500 +
           double(std::llabs(int64_t(a.bnds[0].pos) - b.bnds[0].pos) +
                  std::llabs(int64_t(a.bnds[1].pos) - b.bnds[1].pos)) *
               0.5 / 500;
}

// Contigs, strands and is_split stay those of x, so callers must have found the two close by
// distance first. Support is summed whatever the read names, so it counts merged signatures rather
// than distinct reads.
void SvCluster::absorb(SVCandidate& x, const SVCandidate& y) {
    x.bnd_pos[0] = std::min(x.bnd_pos[0], y.bnd_pos[0]);
    x.bnd_pos[1] = std::min(x.bnd_pos[1], y.bnd_pos[1]);
    x.bnd_pos[2] = std::max(x.bnd_pos[2], y.bnd_pos[2]);
    x.bnd_pos[3] = std::max(x.bnd_pos[3], y.bnd_pos[3]);
    for (const auto& r : y.reads) x.reads.insert(r);
    // Positions and len become means weighted by support. With support 3 at 1000 and support 1 at
    // 1100, w is 0.75 and the new position 1025. Candidates start with support 1, so the divisor
    // is not zero.
    const double w = double(x.support) / double(x.support + y.support);
    for (int i = 0; i < 2; ++i)
        x.bnds[i].pos = int32_t(uint32_t(w * uint32_t(x.bnds[i].pos) + (1 - w) * uint32_t(y.bnds[i].pos)));
    x.len = int32_t(w * x.len + (1 - w) * y.len);
    x.support += y.support;
}

// Group g is [bounds[g], bounds[g + 1]) and holds at least one signature. Empty input yields the
// single bound 0, which cluster reads as zero groups.
std::vector<size_t> SvCluster::groups(const std::vector<SvEdgeSignature>& sigs) const {
    std::vector<size_t> bounds{0};
    if (sigs.empty()) return bounds;
    size_t a = 0;
    for (size_t c = 1; c < sigs.size(); ++c) {
        const SvEdgeSignature &s = sigs[c], &p = sigs[c - 1];
        // A gap counts only once the current group has group_min_size members. With a minimum of
        // 100, a gap at index 40 is passed over and the signatures on both sides share a group,
        // while one at index 120 cuts. The last group can still be smaller.
        if (c < a + size_t(param_.group_min_size)) continue;
        // Each signature is compared with its predecessor, not with the group's start, so a dense
        // chain can stretch much further than group_gap.
        if (s.bnds[0].tid != p.bnds[0].tid || s.bnds[1].tid != p.bnds[1].tid || s.is_split != p.is_split ||
            std::llabs(int64_t(s.bnds[0].pos) - p.bnds[0].pos) > param_.group_gap ||
            std::llabs(int64_t(s.bnds[1].pos) - p.bnds[1].pos) > param_.group_gap) {
            bounds.push_back(c);
            a = c;
        }
    }
    bounds.push_back(sigs.size());
    return bounds;
}

void SvCluster::cluster(const std::vector<SvEdgeSignature>& sigs, std::vector<SVCandidate>& out) const {
    if (sigs.size() < size_t(std::max(param_.min_sv_cluster, 0))) return;
    const std::vector<size_t> b = groups(sigs);
    const int n = int(b.size()) - 1;
    if (param_.debug) fprintf(stderr, "SvCluster::cluster : %d groups\n", n);
    // With debug_group set, that one group is clustered on the calling thread and the others give
    // no output; an index past the last group throws instead of reading beyond the bounds.
    if (param_.debug_group >= 0) {
        if (param_.debug_group >= n)
            throw RuntimeError("LongReadSV: debug_group " + std::to_string(param_.debug_group) +
                               " is not below the number of signature groups " + std::to_string(n));
        cluster_fine(param_.debug_group, sigs, b[size_t(param_.debug_group)], b[size_t(param_.debug_group) + 1],
                     out);
        return;
    }
    if (!pool_ || pool_->workerCount() <= 1) {
        for (int g = 0; g < n; ++g) cluster_fine(g, sigs, b[size_t(g)], b[size_t(g) + 1], out);
        return;
    }
    // One slot per group is allocated before any task starts, so tasks need no lock and the vector
    // does not move under them. Joining the slots in index order gives the same sequence as the
    // serial loop above.
    std::vector<std::vector<SVCandidate>> parts(static_cast<size_t>(n));
    std::vector<std::future<void>> tasks;
    tasks.reserve(size_t(n));
    for (int g = 0; g < n; ++g)
        tasks.push_back(coop_async(pool_, [this, g, &sigs, &b, &parts] {
            cluster_fine(g, sigs, b[size_t(g)], b[size_t(g) + 1], parts[size_t(g)]);
        }));
    // The tasks hold references to b and parts, so they have to finish before the results are read
    // and before these locals go away.
    coop_wait_all(pool_, tasks);
    for (std::vector<SVCandidate>& p : parts) {
        out.insert(out.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
        // Swapping with an empty vector releases the slot's memory at once, which clear() would
        // not do.
        std::vector<SVCandidate>().swap(p);
    }
}

void SvCluster::cluster_fine(int group, const std::vector<SvEdgeSignature>& sigs, size_t first, size_t last,
                             std::vector<SVCandidate>& out) const {
    const double started = currentTimeSeconds();
    const int debug = param_.debug;
    if (debug) {
        fprintf(stderr, "cluster_fine group %d begin, %d signatures : ", group, int(last - first));
        printSig(contigs_, names_, sigs[first]);
        fputs(" ===> ", stderr);
        printSig(contigs_, names_, sigs[last - 1]);
        fputc('\n', stderr);
    }
    // The minimum that cluster checks for the whole list is applied again here, since one group
    // may hold far fewer signatures.
    if (last - first < size_t(std::max(param_.min_sv_cluster, 0))) {
        if (debug > 1) fputs("Skip due to low cov\n", stderr);
        return;
    }
    // Per read in name order, each read's signatures in group order.
    std::vector<uint32_t> order(last - first);
    // Entries are indices into sigs, not offsets in the group, hence the start at first.
    std::iota(order.begin(), order.end(), uint32_t(first));
    // Sorting by name text makes the order independent of how ids were assigned. Stability
    // matters: it leaves each read's signatures in group order, which the merging of neighbouring
    // indels below depends on.
    std::stable_sort(order.begin(), order.end(), [this, &sigs](uint32_t a, uint32_t b) {
        return sigs[a].name_id != sigs[b].name_id && names_.name(sigs[a].name_id) < names_.name(sigs[b].name_id);
    });
    std::vector<uint32_t> links, bnds;
    std::vector<SvEdgeSignature> indels;
    size_t readIndels = 0;  // first indel of the current read
    for (size_t k = 0; k < order.size(); ++k) {
        const SvEdgeSignature& s = sigs[order[k]];
        // At the first signature of a new read the mark moves to the end of indels. The merge
        // below requires an entry past that mark, so indels of two different reads are not joined.
        if (k == 0 || s.name_id != sigs[order[k - 1]].name_id) readIndels = indels.size();
        if (!s.is_split) {
            if (s.len > param_.min_link_len) links.push_back(order[k]);
            continue;
        }
        const int64_t span = int64_t(s.bnds[1].pos) - s.bnds[0].pos;
        // Indel-like means one contig, opposite strands and a span under the larger of max_sv_size
        // and the signature's own len. Split signatures that fail this are treated as plain
        // breakends.
        if (s.bnds[0].tid == s.bnds[1].tid && s.bnds[0].strand != s.bnds[1].strand &&
            span < std::max<int64_t>(param_.max_sv_size, s.len)) {
            if (indels.size() > readIndels &&
                int64_t(s.bnds[0].pos) < int64_t(indels.back().bnds[1].pos) + param_.min_link_len) {
                SvEdgeSignature& l = indels.back();
                if (debug > 1) {
                    fputs("Merge ", stderr);
                    printSig(contigs_, names_, l);
                    fputs(" and ", stderr);
                    printSig(contigs_, names_, s);
                }
                // The stretch between the two indels joins len, so span minus len stays the sum of
                // both. Take 1000-1200 with len 0 and 1230-1330 with len 10: len becomes 30 + 10 =
                // 40 and the span 330, and 330 - 40 = 290 = 200 + 90. This has to precede the next
                // line, which overwrites the old end used here.
                l.len += (s.bnds[0].pos - l.bnds[1].pos) + s.len;
                l.bnds[1] = s.bnds[1];
                if (debug > 1) {
                    fputs("\nGet ", stderr);
                    printSig(contigs_, names_, l);
                    fputc('\n', stderr);
                }
            } else {
                indels.push_back(s);
            }
            continue;
        }
        bnds.push_back(order[k]);
    }
    // Merging has changed ends and lengths, so the order is set only now. Later stable sorts keep
    // it among candidates that compare equal.
    std::stable_sort(indels.begin(), indels.end(), SignatureTextLess{names_});
    if (debug > 1) {
        fprintf(stderr, "After filtering/merge  %d indels\n", int(indels.size()));
        for (const SvEdgeSignature& s : indels) {
            printSig(contigs_, names_, s);
            fputc('\n', stderr);
        }
    }
    std::vector<SVCandidate> lists[4];  // insertions, deletions, links, breakends
    makeCandidates(sigs, links, indels, bnds, lists);
    static const char* const kNames[2] = {"ins", "del"};
    for (int l = 0; l < 4; ++l) {
        // cluster_scan looks at adjacent entries only, and building the candidates moved their
        // breakends, so each list is sorted anew before the scan.
        std::stable_sort(lists[l].begin(), lists[l].end());
        if (debug > 1 && l < 2) {
            fprintf(stderr, "After normalize  %d %s\n", int(lists[l].size()), kNames[l]);
            for (const SVCandidate& c : lists[l]) print("", c, "\n");
        }
        std::vector<SVCandidate> scanned;
        cluster_scan(lists[l], scanned);
        std::vector<SVCandidate>().swap(lists[l]);
        cluster_tree(std::move(scanned), out);
    }
    if (debug) fprintf(stderr, "cluster_fine group %d end, elapsed %.1fs\n", group, currentTimeSeconds() - started);
}

void SvCluster::makeCandidates(const std::vector<SvEdgeSignature>& sigs, const std::vector<uint32_t>& links,
                               const std::vector<SvEdgeSignature>& indels, const std::vector<uint32_t>& bnds,
                               std::vector<SVCandidate> lists[4]) const {
    auto base = [this](const SvEdgeSignature& s, int32_t svlen) {
        SVCandidate c;
        c.bnds[0] = s.bnds[0];
        c.bnds[1] = s.bnds[1];
        c.len = s.len;
        c.is_split = s.is_split;
        c.support = 1;
        // The read entry keeps the signature's values before any shifting of breakends.
        // shareReadEntry later compares these four numbers to recognise the same signature in two
        // clusters.
        c.reads.emplace(std::string_view(names_.name(s.name_id)),
                        std::array<int32_t, 4>{s.bnds[0].pos, s.bnds[1].pos, s.len, svlen});
        return c;
    };
    for (const SvEdgeSignature& s : indels) {
        // The candidate is built twice because svType needs one to work out the size, and that
        // size must already be in the read entry of the one that is kept.
        SVCandidate probe = base(s, 0);
        int size = 0;
        const int type = probe.svType(&size, param_.max_sv_size);
        SVCandidate c = base(s, size);
        const uint32_t p0 = uint32_t(s.bnds[0].pos), p1 = uint32_t(s.bnds[1].pos);
        if (type == 0) {
            c.len = size;
            // An insertion collapses to one point, while bnd_pos remembers the original ends.
            // Breakends at 1000 and 1010 both become 1005, with 1000 in slots 0 and 1 and 1010 in
            // slots 2 and 3.
            c.bnds[0].pos = c.bnds[1].pos = int32_t((p0 + p1) / 2);
            c.bnd_pos[0] = c.bnd_pos[1] = int32_t(std::min(p0, p1));
            c.bnd_pos[2] = c.bnd_pos[3] = int32_t(std::max(p0, p1));
            lists[0].push_back(std::move(c));
            continue;
        }
        const int64_t st = s.bnds[0].pos, e = s.bnds[1].pos, r = s.len;
        // The len is folded into the breakends, half on each side. For 1000-2000 with len 100 they
        // move to 1050 and 1950, leaving a span of 900; bnd_pos records the full play, 1000 to
        // 1100 and 1900 to 2000. Results that would fall below 0 become 0.
        if (r >= 0) {
            c.bnd_pos[0] = int32_t(st);
            c.bnd_pos[2] = int32_t(st + r);
            c.bnd_pos[1] = int32_t(r >= e ? 0 : e - r);
            c.bnd_pos[3] = int32_t(e);
            c.bnds[0].pos = int32_t(st + r / 2);
            c.bnds[1].pos = int32_t(r / 2 >= e ? 0 : e - r / 2);
        } else {
            const int64_t q = -r;
            c.bnd_pos[0] = int32_t(st);
            c.bnd_pos[2] = int32_t(q >= st ? 0 : st - q);
            c.bnd_pos[1] = int32_t(e + q);
            c.bnd_pos[3] = int32_t(e);
            // A negative len widens the event instead: 1000-2000 with len -40 becomes 980-2020, a
            // span of 1040.
            c.bnds[0].pos = int32_t(q / 2 >= st ? 0 : st - q / 2);
            c.bnds[1].pos = int32_t(e + q / 2);
        }
        // The positions now carry this length; keeping it in len as well would make distance count
        // it twice.
        c.len = 0;
        lists[1].push_back(std::move(c));
    }
    for (uint32_t k : links) {
        SVCandidate c = base(sigs[k], 0);
        c.bnd_pos[0] = c.bnd_pos[2] = c.bnds[0].pos;
        c.bnd_pos[1] = c.bnd_pos[3] = c.bnds[1].pos;
        lists[2].push_back(std::move(c));
    }
    for (uint32_t k : bnds) {
        const SvEdgeSignature& s = sigs[k];
        SVCandidate c = base(s, 0);
        const uint32_t p0 = uint32_t(s.bnds[0].pos), q0 = p0 + uint32_t(s.len);
        c.bnd_pos[0] = int32_t(std::min(p0, q0));
        c.bnd_pos[2] = int32_t(std::max(p0, q0));
        // The subtraction is unsigned. For p1 8000 and len 30 the slots get 7970; when len exceeds
        // p1, q1 wraps to a huge value and the comparison picks p1.
        const uint32_t p1 = uint32_t(s.bnds[1].pos), q1 = p1 - uint32_t(s.len);
        c.bnd_pos[1] = c.bnd_pos[3] = int32_t(q1 < p1 ? q1 : p1);
        lists[3].push_back(std::move(c));
    }
}

// Joins runs of adjacent candidates in one linear pass, which leaves fewer entries for the pair
// search of cluster_tree. Reads shared between candidates are not checked at this stage.
void SvCluster::cluster_scan(const std::vector<SVCandidate>& in, std::vector<SVCandidate>& out) const {
    if (param_.debug > 1) fputs("cluster_scan\n", stderr);
    const size_t before = out.size();
    for (size_t a = 0; a < in.size();) {
        // Neighbours are compared as they came in, not against the running merge, so a run can
        // drift: its first and last members may lie further apart than max_cluster_dist.
        size_t b = a + 1;
        while (b < in.size() && distance(in[b - 1], in[b]) <= param_.max_cluster_dist) ++b;
        SVCandidate c = in[a];
        for (size_t k = a + 1; k < b; ++k) absorb(c, in[k]);
        out.push_back(std::move(c));
        a = b;
    }
    if (param_.debug > 1) {
        fprintf(stderr, "After merge, tot candidates %d, results %d : \n", int(in.size()), int(out.size() - before));
        for (size_t k = before; k < out.size(); ++k) print("", out[k], "\n");
    }
}

std::vector<SvCluster::Pair> SvCluster::closePairs(const std::vector<SVCandidate>& list) const {
    const size_t n = list.size();
    const double bound = param_.max_cluster_dist;
    // How far breakend 1 of a close partner can lie: a position distance
    // bounds the shift by 1000 x bound; a size distance with scale S bounds
    // the middles by bound x S and the spans by bound x S / 5.
    std::vector<int64_t> reach(n);
    for (size_t i = 0; i < n; ++i) {
        const SVCandidate& c = list[i];
        int size = 0;
        const int type = c.svType(&size, param_.max_sv_size);
        if (type == 0 || type == 1) {
            const int64_t span = std::llabs(int64_t(c.bnds[1].pos) - c.bnds[0].pos);
            const int64_t s = std::max<int64_t>({span, int64_t(c.len), 1});
            // With breakends in order, breakend 0 lies half a span before the middle, so it can
            // shift by at most bound x S x 1.1. The factor 1.2 and the extra 2 leave room for
            // rounding. A bound of 0.5 and a size of 1000 give a reach of 602.
            reach[i] = int64_t(std::ceil(bound * 1.2 * double(s))) + 2;
        } else {
            reach[i] = int64_t(std::ceil(bound * 1000)) + 2;
        }
    }
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&list](uint32_t a, uint32_t b) {
        const SvBreakend &x = list[a].bnds[0], &y = list[b].bnds[0];
        if (x.tid != y.tid) return x.tid < y.tid;
        if (x.pos != y.pos) return x.pos < y.pos;
        return a < b;
    });
    // The partner of larger (reach, index) finds the pair: its reach covers
    // the pair's shift, since a pair's scale is the larger of the two.
    auto owns = [&reach](uint32_t i, uint32_t j) { return reach[i] != reach[j] ? reach[i] > reach[j] : i > j; };
    std::vector<Pair> pairs;
    auto consider = [&](uint32_t i, uint32_t j) {
        if (!owns(i, j)) return;
        const double d = distance(list[i], list[j]);
        if (d <= bound) pairs.push_back({int32_t(std::min(i, j)), int32_t(std::max(i, j)), d});
    };
    for (size_t k = 0; k < n; ++k) {
        const uint32_t i = order[k];
        const SvBreakend& b = list[i].bnds[0];
        // The partner may lie on either side, hence one walk forward and one backward. Each can
        // stop at the first entry out of reach or on another contig, because order is sorted by
        // contig and position.
        for (size_t m = k + 1; m < n; ++m) {
            const SvBreakend& o = list[order[m]].bnds[0];
            if (o.tid != b.tid || int64_t(o.pos) - b.pos > reach[i]) break;
            consider(i, order[m]);
        }
        for (size_t m = k; m-- > 0;) {
            const SvBreakend& o = list[order[m]].bnds[0];
            if (o.tid != b.tid || int64_t(b.pos) - o.pos > reach[i]) break;
            consider(i, order[m]);
        }
    }
    // Index ties make this a total order, so the merge sequence does not depend on the order in
    // which pairs were found.
    std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
        if (x.dist != y.dist) return x.dist < y.dist;
        if (x.i != y.i) return x.i < y.i;
        return x.j < y.j;
    });
    return pairs;
}

namespace {

// The whole entry must match, not just the name: a read that supports both candidates with
// different positions or lengths does not count as shared. Walking the smaller set keeps the
// number of lookups low.
bool shareReadEntry(const SVCandidate& a, const SVCandidate& b) {
    const SVCandidate& small = a.reads.size() <= b.reads.size() ? a : b;
    const SVCandidate& large = &small == &a ? b : a;
    for (const auto& [name, v] : small.reads) {
        const auto it = large.reads.find(name);
        if (it != large.reads.end() && it->second == v) return true;
    }
    return false;
}

}  // namespace

// Merges greedily, closest pair first, in a forest where inputs are leaves and each merge appends
// a new node. With inputs 0, 1 and 2, joining 0 and 1 makes node 3; a later pair (1, 2) then
// compares nodes 3 and 2 and may make node 4, the only one to be output. parent and candidates
// must grow together, as they share indices.
void SvCluster::cluster_tree(std::vector<SVCandidate> candidates, std::vector<SVCandidate>& out) const {
    const int debug = param_.debug;
    if (debug > 1) fputs("cluster_tree\n", stderr);
    const size_t inputs = candidates.size();
    std::vector<int32_t> parent(inputs);
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&parent](int32_t i) {
        while (parent[size_t(i)] != i) i = parent[size_t(i)];
        return i;
    };
    const std::vector<Pair> pairs = closePairs(candidates);
    // Holds pairs of roots that share a read entry. Node numbers are not reused, so an entry stays
    // valid, and a root formed by a later merge is judged afresh.
    std::set<std::pair<int32_t, int32_t>> blacklist;
    for (size_t k = 0; k < pairs.size(); ++k) {
        const Pair& p = pairs[k];
        const int32_t r0 = root(p.i), r1 = root(p.j);
        if (debug > 1)
            fprintf(stderr, "SigDist %d : id0 %d id1 %d org-dist %f  root0 %d root1 %d ", int(k), p.i, p.j, p.dist,
                    r0, r1);
        if (r0 == r1) {
            if (debug > 1) fputs("already merged \n", stderr);
            continue;
        }
        if (blacklist.count({r0, r1})) {
            if (debug > 1) fputs("in blacklist\n", stderr);
            continue;
        }
        // The pair's own distance was taken between inputs; earlier merges may have moved either
        // root, so the roots have to be close as well.
        const double rd = distance(candidates[size_t(r0)], candidates[size_t(r1)]);
        if (debug > 1) fprintf(stderr, " root-dist %f ", rd);
        if (rd > param_.max_cluster_dist) {
            if (debug > 1) fputs(" >Thresh \n", stderr);
            continue;
        }
        if (shareReadEntry(candidates[size_t(r0)], candidates[size_t(r1)])) {
            // Both orders are stored because a later pair can reach the same two roots the other
            // way round.
            blacklist.insert({r0, r1});
            blacklist.insert({r1, r0});
            if (debug > 1) fputs(" failed due to readname check\n", stderr);
            continue;
        }
        if (debug > 1) {
            print("\nMerge ", candidates[size_t(r0)], " and ");
            print("", candidates[size_t(r1)], "");
        }
        // Works on a copy, since the push_back below may reallocate the vector and the members
        // must keep their values for the debug listing of sizes.
        SVCandidate merged = candidates[size_t(r0)];
        absorb(merged, candidates[size_t(r1)]);
        const int32_t node = int32_t(candidates.size());
        candidates.push_back(std::move(merged));
        parent.push_back(node);
        parent[size_t(r0)] = parent[size_t(r1)] = node;
        if (debug > 1) {
            print(" to ", candidates.back(), "");
            fprintf(stderr, " by dist %f\n", p.dist);
        }
    }
    if (debug > 1) fprintf(stderr, "After merge, tot candidates %d, tree node %d\n", int(inputs), int(parent.size()));
    const size_t before = out.size();
    // Only roots go out: first the inputs that were never merged, then merged nodes in order of
    // creation. The result is therefore not sorted by position.
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (parent[i] != int32_t(i)) continue;
        SVCandidate& c = candidates[i];
        if (debug > 1 && c.support > 5) {
            std::vector<int> sizes;
            for (size_t j = 0; j < inputs; ++j)
                if (root(int32_t(j)) == int32_t(i)) {
                    int s = 0;
                    candidates[j].svType(&s, param_.max_sv_size);
                    sizes.push_back(s);
                }
            std::sort(sizes.begin(), sizes.end());
            int size = 0;
            c.svType(&size, param_.max_sv_size);
            fprintf(stderr, "root %d ", int(i));
            print("", c, "");
            fprintf(stderr, " svlen %d, exp_svlen %d\n", size, sizes.empty() ? 0 : sizes[sizes.size() / 2]);
        }
        // Runs once per surviving candidate, and before the move on the next line takes its
        // contents away.
        annotate(c);
        out.push_back(std::move(c));
    }
    if (debug > 1) {
        fprintf(stderr, "%d org candidates, %d dist, %d tree nodes and %d final candidates\n", int(inputs),
                int(pairs.size()), int(parent.size()), int(out.size() - before));
        for (size_t k = before; k < out.size(); ++k) {
            print("", out[k], "");
            fprintf(stderr, " id=%d\n", int(k - before));
        }
    }
}

// Appends the indices of candidates overlapping [start, end). The list must be sorted by the
// position of breakend 0, and contigs are not compared. For 1000-2000, a candidate 900-1000 is
// passed over, 1999-2500 is taken and one starting at 2000 ends the walk. Entries before hint are
// not examined. The return value is the first index not visited, so a call that starts there no
// longer sees earlier candidates, even long ones that reach into its window.
size_t candidatesInWindow(const std::vector<SVCandidate>& list, size_t hint, int32_t start, int32_t end,
                          bool skipFiltered, std::vector<size_t>& out) {
    size_t i = hint;
    for (; i < list.size() && list[i].bnds[0].pos < end; ++i) {
        if (list[i].bnds[1].pos <= start) continue;
        if (skipFiltered && list[i].filter != 0) continue;
        out.push_back(i);
    }
    return i;
}
