// Places where a query matches without any difference in its minimizers:
// the candidate words of all its lookups intersected, rarest first.
#include <algorithm>
#include <cstdio>

#include "algo/assembler/minimizer/MinimizerHoughCluster.h"

namespace MinimizerAligner {

namespace {

// The index packs kind and position into one number so that singles and windows can be sorted in
// one list. The count is the number of items and serves both for the order and for the early stop.
struct Lookup {
    uint64_t index;  // i: single of minimizer i; n + i: window starting at i
    uint64_t count;
};

// Keeps in each strand's list only the words this lookup also gives; items
// ascend, so one merge pass per list.
void intersect(const Param& param, uint64_t y, const MinimerIndexItem& item, std::vector<uint64_t>* lists[2]) {
    // Each strand has its own read and write position, because the items of one lookup give words
    // for both lists. Writing never overtakes reading, so the lists can be filtered in place.
    size_t read[2] = {0, 0}, write[2] = {0, 0};
    for (uint64_t r : item.items) {
        const uint64_t w = candidateLocation(y, r, param);
        if (w == ~0ULL) continue;
        const uint32_t s = wordStrand(w);
        std::vector<uint64_t>& l = *lists[s];
        while (read[s] < l.size() && l[read[s]] < w) ++read[s];
        // With list 10, 20, 30 and lookup words 20, 25, 30, the 10 is stepped over, 20 is kept, 25
        // matches nothing and 30 is kept. A word that is not matched is lost when the list is
        // resized.
        if (read[s] < l.size() && l[read[s]] == w) l[write[s]++] = l[read[s]++];
    }
    for (int s = 0; s < 2; ++s) lists[s]->resize(write[s]);
}

}  // namespace

void getAlignPerfectCandidateByHough(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                                     std::vector<uint64_t>& candidates_pos, std::vector<uint64_t>& candidates_neg) {
    candidates_pos.clear();
    candidates_neg.clear();
    if (!checkParam(param) || !checkBuilt(idx)) return;
    const size_t n = query.size();
    std::vector<const MinimerIndexItem*> singles;
    std::vector<MultiLookup> multis;
    // A single missing key rules out a match without differences, so the function returns with
    // both lists empty.
    if (!lableIndexStrict(idx, query, param, singles, multis)) {
        if (param.verbose > 2) {
            fprintf(stderr, "Failed to lableIndex for chain %d : ", int(n));
            for (size_t i = 0; i < n; ++i) fprintf(stderr, "%d:%s", int(i), minimizerText(query[i]).c_str());
        }
        return;
    }
    std::vector<Lookup> lookups;
    for (size_t i = 0; i < n; ++i) {
        if (singles[i]) lookups.push_back(Lookup{i, singles[i]->items.size()});
        // Adding n keeps windows apart from singles: with n 20, the window starting at 3 is stored
        // as 23 and decoded again by subtracting n.
        if (multis[i].item) lookups.push_back(Lookup{n + i, multis[i].item->items.size()});
    }
    // Starting with the rarest lookup keeps the first list small, and later passes can only shrink
    // it. Equal counts stay in query order.
    std::stable_sort(lookups.begin(), lookups.end(), [](const Lookup& a, const Lookup& b) { return a.count < b.count; });
    std::vector<uint64_t>* lists[2] = {&candidates_pos, &candidates_neg};
    uint64_t cover = 0;
    bool stopped = false;
    for (size_t p = 0; p < lookups.size(); ++p) {
        const Lookup& l = lookups[p];
        if (param.verbose > 2) fprintf(stderr, "Idx%d loc=%d cnt=%d ", int(p), int(l.index), int(l.count));
        const uint64_t held = candidates_pos.size() + candidates_neg.size();
        // Stops when the next lookup is over ten times larger than what is held: 5 candidates and
        // a count of 60 give 50 < 60. The words held so far are returned without being checked
        // against the remaining lookups. Empty lists stop here too, as nothing could be added.
        if (p > 0 && held * 10 < l.count) {
            if (param.verbose > 2) fprintf(stderr, " tot candidates %d *10 < cnt %d, stop\n", int(held), int(l.count));
            stopped = true;
            break;
        }
        const bool single = l.index < n;
        const size_t i = single ? size_t(l.index) : size_t(l.index - n);
        if (param.verbose > 2) fputs(single ? " S" : " M", stderr);
        // Below 64 minimizers each has its own bit, so cover is exact. For longer queries the
        // shift would be undefined or bits would be shared, so every lookup reached is used.
        if (n < 64) {
            const uint64_t bits = single ? 1ULL << i : windowBits(i, param.multi_len);
            // A lookup whose minimizers have all been used already is skipped. The first lookup
            // always passes, since cover starts at 0, so the lists are seeded before any
            // intersection.
            if ((cover & bits) == bits) {
                if (param.verbose >= 3) fputs(" already covered, continue\n", stderr);
                continue;
            }
            cover |= bits;
        }
        const uint64_t y = single ? query[i].y : windowQueryWord(query, i, param.multi_len, multis[i].reversed);
        const MinimerIndexItem& item = single ? *singles[i] : *multis[i].item;
        // The first lookup fills the lists in item order, split by strand. That order has to be
        // ascending, because intersect walks the lists forward only.
        if (p == 0) {
            for (uint64_t r : item.items) {
                const uint64_t w = candidateLocation(y, r, param);
                if (w != ~0ULL) lists[wordStrand(w)]->push_back(w);
            }
        } else {
            intersect(param, y, item, lists);
        }
        if (param.verbose > 2)
            fprintf(stderr, " candidates %d %d\n", int(candidates_pos.size()), int(candidates_neg.size()));
    }
    if (param.verbose > 2 && !stopped) {
        fprintf(stderr, "Total %d canidates_pos:\n", int(candidates_pos.size()));
        printWordList(idx, candidates_pos);
        fprintf(stderr, "Total %d canidates_neg:\n", int(candidates_neg.size()));
        printWordList(idx, candidates_neg);
    }
}

void getChainRange(const MinimerIndex& idx, uint32_t cid, uint32_t start, uint32_t end, std::vector<Minimizer>& out) {
    out.clear();
    const auto it = idx.seq_table.find(int32_t(cid));
    // An unknown cid or a reversed range gives an empty result. The range test also keeps the
    // second search below from being asked for an end before its start.
    if (it == idx.seq_table.end() || end < start) return;
    const std::vector<Minimizer>& chain = it->second.minimizers;
    // Added, not ORed: a position past 31 bits lies beyond every minimizer of cid.
    const uint64_t base = uint64_t(cid) << 32;
    // The sort value has the cid in the upper 32 bits and the position shifted left by one below
    // it, so start 100 becomes base + 200.
    const uint64_t lo = base + (uint64_t(start) << 1), hi = base + (uint64_t(end) << 1 | 1);
    const auto byY = [](const Minimizer& m, uint64_t y) { return m.y < y; };
    // Both binary searches need the chain to be ascending in y. The second one begins at first, so
    // the copied range can never run backwards.
    const auto first = std::lower_bound(chain.begin(), chain.end(), lo, byY);
    const auto last = std::lower_bound(first, chain.end(), hi, byY);
    out.assign(first, last);
}

}  // namespace MinimizerAligner
