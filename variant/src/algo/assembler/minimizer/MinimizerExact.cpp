/*
 * Turns minimizers shared with the index into places of a query on the references, passed around
 * as candidate location words. findMaxExactMatch grows runs of consecutive query minimizers that
 * still agree on a location. For read pairs, initSeed picks rare minimizers of both mates, narrows
 * the references to cids that both support, and collects forward locations there.
 * initAlignMatchInfo then bounds the reference minimizers around a forward candidate, and
 * estimateError reads those bounds, so it has to run afterwards. The code only reads the index,
 * but it needs a built one: sorted postings and cid ranges are taken for granted.
 */
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "algo/assembler/minimizer/MinimizerSearch.h"
#include "base/Profile.h"

namespace MinimizerAligner {

namespace {

// a := a ∩ b, both ascending.
void intersectInto(std::vector<uint64_t>& a, const std::vector<uint64_t>& b, std::vector<uint64_t>& tmp) {
    // tmp is a buffer lent by the caller to save allocations; after the swap it holds the old
    // contents of a.
    tmp.clear();
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(tmp));
    a.swap(tmp);
}

void printWords(const MinimerIndex& idx, const std::vector<uint64_t>& words) {
    for (uint64_t w : words)
        fprintf(stderr, "%s%c%d,", seqName(idx, wordCid(w)), wordStrand(w) ? '-' : '+', int(wordPos(w)));
}

}  // namespace

void minimizerCandidates(const MinimerIndex& idx, const Param& param, uint64_t x, uint64_t y,
                         std::vector<uint64_t>& fwd, std::vector<uint64_t>& rev) {
    fwd.clear();
    rev.clear();
    const MinimerIndexItem* item = findSingle(idx, x >> 8);
    if (!item) return;
    // Postings ascend, and a location differs from the posting's position by a constant for each
    // orientation, so fwd and rev come out ascending, as intersectInto needs. With k = 23, a query
    // position of 30 and a posting at 130, equal strands give 130 - 30 = 100 in fwd and opposite
    // strands 130 + 30 - 23 = 137 in rev.
    for (uint64_t r : item->items) {
        const uint64_t w = candidateLocation(y, r, param);
        if (w == ~0ULL) continue;
        (wordStrand(w) ? rev : fwd).push_back(w);
    }
}

void findMaxExactMatch(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                       std::vector<ExactMatch>& out) {
    static ProfileCounter* const timer = getProfileCounter("\"MinimizerAligner::findMaxExactMatch\"");
    SampledProfileTimer t(timer);
    if (param.verbose > 2) {
        fprintf(stderr, "findMaxExactMatch for : ");
        for (size_t i = 0; i < query.size(); ++i) fprintf(stderr, "%d:%s ", int(i), minimizerText(query[i]).c_str());
        fputc('\n', stderr);
    }
    // Matches are appended and out may already hold some, so the report below starts from here.
    const size_t first = out.size();
    const int64_t n = int64_t(query.size());
    std::vector<uint64_t> F, R, f, r, nf, nr, tmp;
    // Tries to add minimizer j to the current run. The intersection is made in copies, so a failed
    // try leaves F and R as they were. One surviving orientation is enough; the other becomes
    // empty and stays so for the rest of the run.
    const auto extend = [&](int64_t j) {
        minimizerCandidates(idx, param, query[size_t(j)].x, query[size_t(j)].y, f, r);
        nf = F;
        nr = R;
        intersectInto(nf, f, tmp);
        intersectInto(nr, r, tmp);
        if (nf.empty() && nr.empty()) return false;
        F.swap(nf);
        R.swap(nr);
        return true;
    };
    int64_t i = 0;
    while (i < n) {
        // Each run is seeded by the minimizer that broke the previous one, then grown left and
        // after that right. Growing left may re-enter the previous match, so matches can overlap:
        // after [0, 3) breaks at 3, the next may be [1, 5). A seed without candidates cannot be
        // extended, is not output, and the loop moves on by one.
        minimizerCandidates(idx, param, query[size_t(i)].x, query[size_t(i)].y, F, R);
        int64_t start = i;
        while (start > 0 && extend(start - 1)) --start;
        int64_t end = i + 1;
        while (end < n && extend(end)) ++end;
        if (!F.empty() || !R.empty()) out.push_back(ExactMatch{start, end, F, R});
        i = end;
    }
    if (param.verbose > 2) {
        fprintf(stderr, "findMaxExactMatch returns %d:\n", int(out.size() - first));
        for (size_t e = first; e < out.size(); ++e) {
            const ExactMatch& m = out[e];
            fprintf(stderr, "%d-%d %d:%d\n", int(m.start), int(m.end), int(m.fwd.size()), int(m.rev.size()));
            printWords(idx, m.fwd);
            printWords(idx, m.rev);
            fputc('\n', stderr);
            for (int64_t q = m.start; q < m.end; ++q)
                fprintf(stderr, "%d:%s ", int(q), minimizerText(query[size_t(q)]).c_str());
            fputc('\n', stderr);
        }
    }
}

namespace {
void printKeyPositions(const Minimizer* b, const Minimizer* e) {
    for (; b != e; ++b)
        fprintf(stderr, " %x:%d%c", unsigned(b->key() & 0xffffffffu), int(wordPos(b->y)), wordStrand(b->y) ? '-' : '+');
}
}  // namespace

void initAlignMatchInfo(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                        uint64_t candidate, MatchCandidateInfo& info, int32_t margin) {
    // Only forward candidates are accepted, because the window below adds loc to query positions,
    // which holds for equal strands only.
    if (wordStrand(candidate) != 0) throw std::logic_error("strand == 0");
    const uint32_t cid = wordCid(candidate), loc = wordPos(candidate);
    const auto it = idx.seq_table.find(int32_t(cid));
    if (it == idx.seq_table.end()) throw std::logic_error("initAlignMatchInfo: candidate cid not in the index");
    const std::vector<Minimizer>& ref = it->second.minimizers;
    uint32_t lo = 0, hi = 0;
    if (!query.empty()) {
        // The window runs from the first to the last query minimizer, shifted by loc and widened
        // by margin. With loc 1000, query positions 22 to 90 and margin 10 it is 1012 to 1100. The
        // lower end stops at 0 instead of wrapping.
        const uint32_t start = wordPos(query.front().y) + loc;
        lo = uint32_t(margin) < start ? start - uint32_t(margin) : 0;
        hi = wordPos(query.back().y) + loc + uint32_t(margin);
    }
    // The low bound has strand bit 0 and the high bound strand bit 1, so both strands at the edge
    // positions are inside. The binary searches need the reference minimizers ascending by y.
    const uint64_t loY = uint64_t(cid) << 32 | uint64_t(lo) << 1;
    const uint64_t hiY = uint64_t(cid) << 32 | uint64_t(hi) << 1 | 1;
    const auto yLess = [](const Minimizer& m, uint64_t y) { return m.y < y; };
    const auto yGreater = [](uint64_t y, const Minimizer& m) { return y < m.y; };
    info.valid = 1;
    info.candidate = candidate;
    info.ref_begin = uint64_t(std::lower_bound(ref.begin(), ref.end(), loY, yLess) - ref.begin());
    info.ref_end = uint64_t(std::upper_bound(ref.begin(), ref.end(), hiY, yGreater) - ref.begin());
    if (param.verbose > 2) {
        fprintf(stderr, "%s%c%d ", seqName(idx, cid), '+', int(loc));
        printKeyPositions(query.data(), query.data() + query.size());
        fprintf(stderr, "\nref_chain_idx %d-%d ", int(info.ref_begin), int(info.ref_end));
        // An empty range may start at the end of ref, where there is no element to take the
        // address of.
        if (info.ref_begin < info.ref_end) printKeyPositions(&ref[info.ref_begin], ref.data() + info.ref_end);
        fputc('\n', stderr);
    }
}

void estimateError(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                   MatchCandidateInfo& info, int32_t margin) {
    const uint32_t cid = wordCid(info.candidate), loc = wordPos(info.candidate);
    const auto it = idx.seq_table.find(int32_t(cid));
    if (it == idx.seq_table.end()) return;
    const std::vector<Minimizer>& ref = it->second.minimizers;
    const uint64_t refEnd = std::min<uint64_t>(info.ref_end, ref.size());
    const uint32_t mg = uint32_t(margin), w = uint32_t(param.w), k = uint32_t(std::max(param.k, 1));
    // Lists already present survive the resize and gain entries, and err is added to at the end,
    // so a repeated call on the same info accumulates.
    info.matches.resize(query.size());
    uint64_t s = info.ref_begin;
    for (size_t j = 0; j < query.size(); ++j) {
        // v is where query minimizer j should lie on the reference. Query positions ascend, so s
        // only moves forward. The margin is added to the other side rather than subtracted from v,
        // which could wrap near 0.
        const uint32_t v = loc + wordPos(query[j].y);
        while (s < refEnd && mg + wordPos(ref[s].y) < v) ++s;
        for (uint64_t t = s; t < refEnd && wordPos(ref[t].y) <= v + mg; ++t)
            if (uint32_t(ref[t].key()) == uint32_t(query[j].key()) && wordStrand(ref[t].y) == wordStrand(query[j].y))
                info.matches[j].push_back(t);
    }
    // d is one past the last matched query position. Unmatched minimizers leave it alone, so the
    // gap grows until the next match pays for it, at about one error per k bases.
    uint32_t d = 0;
    int32_t err = 0;
    for (size_t j = 0; j < query.size(); ++j) {
        if (info.matches[j].empty()) continue;
        const uint32_t p = wordPos(query[j].y);
        if (j == 0) {
            // A first k-mer starting within w bases is normal and costs nothing. With w = 11, k =
            // 23 and p = 70 it starts at 48, so (70 - 0 - 11) / 23 = 2 errors are added.
            if (d + w < p - k + 1) err += int32_t((p - d - w) / k);
        } else {
            // A k-mer overlapping the last matched one costs nothing, unless the minimizer just
            // before it went unmatched: that takes at least one error. With d = 50, p = 100 and k
            // = 23 the cost is 50 / 23 = 2.
            uint32_t c = p - k + 1 > d ? (p - d) / k : 0;
            if (info.matches[j - 1].empty() && c == 0) c = 1;
            err += int32_t(c);
        }
        d = p + 1;
    }
    if (!query.empty()) {
        // When the last minimizer is unmatched, the tail is charged rounded up and at least 1: d =
        // 50, e = 101 and k = 23 give (51 + 22) / 23 = 3.
        const uint32_t e = wordPos(query.back().y) + 1;
        if (info.matches.back().empty())
            err += e > d ? int32_t(std::max<uint32_t>(1, (e - d + k - 1) / k)) : 1;
        else if (d + w < e)
            err += int32_t((e - d - w + k - 1) / k);
    }
    info.err += err;
    if (param.verbose > 2) {
        fprintf(stderr, "%s%c%d ", seqName(idx, cid), wordStrand(info.candidate) ? '-' : '+', int(loc));
        for (size_t j = 0; j < query.size(); ++j)
            fprintf(stderr, " %d:%d", int(wordPos(query[j].y)), int(info.matches[j].size()));
        fprintf(stderr, "estimate_err %d \n", info.err);
    }
}

// Greedy choice, rarest key first: each pick rules out its neighbours closer than k bases, so
// picks lie at least k apart. Keys missing from the index count 0 and come first. The selection is
// therefore ordered by count, not by position, and callers that use only its head get the rarest.
void selectIndexMinimizers(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                           std::vector<SeedPick>& selection) {
    selection.clear();
    const size_t n = query.size();
    std::vector<SeedPick> order(n);
    for (size_t i = 0; i < n; ++i) {
        const MinimerIndexItem* item = findSingle(idx, query[i].key());
        order[i] = SeedPick{i, item ? item->items.size() : 0};
    }
    // Stable, so keys with equal counts are tried in query order.
    std::stable_sort(order.begin(), order.end(), [](const SeedPick& a, const SeedPick& b) { return a.count < b.count; });
    std::vector<char> covered(n, 0);
    const uint32_t k = uint32_t(std::max(param.k, 0));
    for (const SeedPick& pick : order) {
        if (covered[pick.index]) continue;
        selection.push_back(pick);
        covered[pick.index] = 1;
        // With k = 23 a pick at 100 covers positions 78 to 122. Query positions ascend, so each
        // scan can stop at the first one out of reach; the order test also keeps the unsigned
        // difference from wrapping.
        const uint32_t p = wordPos(query[pick.index].y);
        for (size_t j = pick.index; j-- > 0;) {
            const uint32_t q = wordPos(query[j].y);
            if (q > p || p - q >= k) break;
            covered[j] = 1;
        }
        for (size_t j = pick.index + 1; j < n; ++j) {
            const uint32_t q = wordPos(query[j].y);
            if (q < p || q - p >= k) break;
            covered[j] = 1;
        }
    }
    if (param.verbose > 1) {
        fprintf(stderr, "chainidx_sel %d :", int(selection.size()));
        for (const SeedPick& s : selection) fprintf(stderr, "%zu:%zu ", s.index, s.count);
        fputc('\n', stderr);
    }
}

void selectIndexMinimizersPair(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& mate0,
                               const std::vector<Minimizer>& mate1, std::vector<SeedPick>& selection0,
                               std::vector<SeedPick>& selection1) {
    static ProfileCounter* const timer = getProfileCounter("\"MinimizerAligner::initSeed::index_sel\"");
    SampledProfileTimer t(timer);
    selectIndexMinimizers(idx, param, mate0, selection0);
    selectIndexMinimizers(idx, param, mate1, selection1);
}

namespace {
// How many picks the tolerance count uses.
size_t picksUsed(size_t picks, int32_t count) {
    // count is the number of misses allowed, so count + 2 picks leave at least two that must hit.
    // A negative sum has to be caught before the cast to size_t.
    if (count + 2 <= 0) return 0;
    return std::min(picks, size_t(count + 2));
}

// How many picks of each mate have postings on cid. An item holds one range per cid, so a pick
// counts once however many postings it has there.
struct CidInfo {
    uint32_t cid;
    int64_t count0;
    int64_t count1;
};

// head serves as the format string and must contain exactly one %d, for the list size.
void printCidInfo(const char* head, const std::vector<CidInfo>& list) {
    fprintf(stderr, head, int(list.size()));
    for (const CidInfo& c : list) fprintf(stderr, "%zu:(%d,%d) ", size_t(c.cid), int(c.count0), int(c.count1));
    fputc('\n', stderr);
}
}  // namespace

void findSeedCids(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& mate0,
                  const std::vector<Minimizer>& mate1, const std::vector<SeedPick>& selection0,
                  const std::vector<SeedPick>& selection1, std::unordered_set<uint32_t>& cids, int32_t count) {
    std::vector<const MinimerIndexItem*> found0, found1;
    size_t d0 = 0, d1 = 0;
    std::vector<CidInfo> list;
    {
        static ProfileCounter* const timer = getProfileCounter("\"MinimizerAligner::initSeed::cid_find\"");
        SampledProfileTimer t(timer);
        if (count != -2) {
            // d0 and d1 count the picks tried, not those found, so a pick whose key is missing
            // from the index counts as a miss for each cid.
            d0 = picksUsed(selection0.size(), count);
            d1 = picksUsed(selection1.size(), count);
            for (size_t i = 0; i < d0; ++i)
                if (const MinimerIndexItem* it = findSingle(idx, mate0[selection0[i].index].key())) found0.push_back(it);
            for (size_t i = 0; i < d1; ++i)
                if (const MinimerIndexItem* it = findSingle(idx, mate1[selection1[i].index].key())) found1.push_back(it);
        }
        for (const MinimerIndexItem* item : found0)
            for (const CidRange& r : item->cid_ranges) {
                // The list is kept ascending by cid, which the binary searches in both passes
                // need.
                auto pos = std::lower_bound(list.begin(), list.end(), r.cid,
                                            [](const CidInfo& c, uint32_t cid) { return c.cid < cid; });
                if (pos != list.end() && pos->cid == r.cid)
                    ++pos->count0;
                else
                    list.insert(pos, CidInfo{r.cid, 1, 0});
            }
        if (param.verbose > 2) printCidInfo("cid2info after first pass %d : ", list);
    }
    static ProfileCounter* const addTimer = getProfileCounter("\"MinimizerAligner::initSeed::cid_add\"");
    SampledProfileTimer t(addTimer);
    // Drops cids that miss more than count picks of mate 0 before mate 1 is looked at. With d0 = 3
    // and count = 1 a cid needs two hits.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const CidInfo& c) { return c.count0 + count < int64_t(d0); }),
               list.end());
    // Mate 1 only raises the counts of cids that are left; a cid found by mate 1 alone is not
    // added.
    for (const MinimerIndexItem* item : found1)
        for (const CidRange& r : item->cid_ranges) {
            auto pos = std::lower_bound(list.begin(), list.end(), r.cid,
                                        [](const CidInfo& c, uint32_t cid) { return c.cid < cid; });
            if (pos != list.end() && pos->cid == r.cid) ++pos->count1;
        }
    if (param.verbose > 2) printCidInfo("cid2info after secondd pass %d : ", list);
    for (const CidInfo& c : list)
        if (c.count0 + count >= int64_t(d0) && c.count1 + count >= int64_t(d1)) cids.insert(c.cid);
    if (param.verbose > 2) {
        fprintf(stderr, "sel_cids %d : ", int(cids.size()));
        for (const CidInfo& c : list)
            if (cids.count(c.cid)) fprintf(stderr, "%s ", seqName(idx, c.cid));
        fputc('\n', stderr);
    }
}

size_t selectSeedCandidates(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                            const std::unordered_set<uint32_t>& cids, const std::vector<SeedPick>& selection,
                            std::vector<uint64_t>& seeds, int32_t count) {
    (void)param;
    std::vector<uint64_t> cand;
    size_t used = 0;
    {
        static ProfileCounter* const timer = getProfileCounter("\"MinimizerAligner::initSeed::candidatesel::add\"");
        SampledProfileTimer t(timer);
        if (count != -2) used = picksUsed(selection.size(), count);
        for (size_t i = 0; i < used; ++i) {
            const Minimizer& q = query[selection[i].index];
            const MinimerIndexItem* item = findSingle(idx, q.key());
            if (!item) continue;
            const uint32_t qp = wordPos(q.y);
            for (const CidRange& r : item->cid_ranges) {
                if (!cids.count(r.cid)) continue;
                for (int32_t h = r.begin; h < r.end; ++h) {
                    const uint64_t y = item->items[size_t(h)];
                    // Only equal strands are used, and a posting before qp would put the query's
                    // start ahead of the reference. The resulting words have strand bit 0, as
                    // initAlignMatchInfo demands.
                    if (wordStrand(y) != wordStrand(q.y) || wordPos(y) < qp) continue;
                    cand.push_back(uint64_t(r.cid) << 32 | uint64_t(wordPos(y) - qp) << 1);
                }
            }
        }
    }
    if (cand.empty()) return used;
    {
        static ProfileCounter* const timer = getProfileCounter("\"MinimizerAligner::initSeed::candidatesel::sort\"");
        SampledProfileTimer t(timer);
        std::sort(cand.begin(), cand.end());
    }
    static ProfileCounter* const selTimer = getProfileCounter("\"MinimizerAligner::initSeed::candidatesel::sel\"");
    SampledProfileTimer t(selTimer);
    // A location may miss count picks. With the full count + 2 picks that leaves two which must
    // agree; with fewer picks one is enough. For count = 1, three picks need two equal locations
    // and two picks need one.
    const size_t need = count + 2 >= 0 && used == size_t(count + 2) ? 2 : 1;
    // Equal locations are adjacent after the sort, so the run length is the number of supporting
    // picks, and each location is appended once, in ascending order.
    for (size_t a = 0; a < cand.size();) {
        size_t b = a;
        while (b < cand.size() && cand[b] == cand[a]) ++b;
        if (b - a >= need) seeds.push_back(cand[a]);
        a = b;
    }
    return used;
}

void initSeed(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& mate0,
              const std::vector<Minimizer>& mate1, std::vector<uint64_t>& seeds0, std::vector<uint64_t>& seeds1,
              int32_t count) {
    std::vector<SeedPick> sel0, sel1;
    selectIndexMinimizersPair(idx, param, mate0, mate1, sel0, sel1);
    // One cid set serves both mates, so a mate gets seeds only on references that the other mate
    // supports too. It has to be filled before either candidate selection. Seeds are appended to
    // what the caller passes in.
    std::unordered_set<uint32_t> cids;
    findSeedCids(idx, param, mate0, mate1, sel0, sel1, cids, count);
    size_t used0 = 0, used1 = 0;
    {
        static ProfileCounter* const timer = getProfileCounter("\"MinimizerAligner::initSeed::candidatesel\"");
        SampledProfileTimer t(timer);
        used0 = selectSeedCandidates(idx, param, mate0, cids, sel0, seeds0, count);
        used1 = selectSeedCandidates(idx, param, mate1, cids, sel1, seeds1, count);
    }
    if (param.verbose > 2) {
        fprintf(stderr, "Total %d canidates0:\n", int(seeds0.size()));
        printWords(idx, seeds0);
        fprintf(stderr, "\nTotal %d canidates rev1:\n", int(seeds1.size()));
        printWords(idx, seeds1);
        fputc('\n', stderr);
        fflush(stderr);
    }
    if (param.verbose > 1)
        fprintf(stderr, "After init select from %d %d minimizer, got %d %d seeds\n", int(used0), int(used1),
                int(seeds0.size()), int(seeds1.size()));
}

}  // namespace MinimizerAligner
