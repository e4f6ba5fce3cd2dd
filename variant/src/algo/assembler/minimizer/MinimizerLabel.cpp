/*
 * Turns a query's minimizers into index lookups and narrows what they hit to a few cids or
 * locations. One walk serves every labelling form: its pass over single minimizers builds the
 * running count that decides which windows are looked up, and the forms differ in where they store
 * an entry and whether a missing key ends the walk. Label bits then mark the entries worth using,
 * and per-cid hits gathered from them are cut down by count. Entries are passed on as pointers
 * into the index, so it must stay alive and unchanged while they are in use.
 */
#include <algorithm>
#include <cstdio>

#include "algo/assembler/minimizer/MinimizerHoughCluster.h"
#include "base/Profile.h"

namespace MinimizerAligner {

// Falls back to a fixed text for a cid that is not in the table and for an entry with a null name,
// so the result can go straight to a %s format.
const char* seqName(const MinimerIndex& idx, uint32_t cid) {
    const auto it = idx.seq_table.find(int32_t(cid));
    return it == idx.seq_table.end() || !it->second.name ? "unknown" : it->second.name;
}

// Returns a pointer to the entry inside the index, not a copy, or null when the key is absent.
const MinimerIndexItem* findSingle(const MinimerIndex& idx, uint64_t key) {
    const auto it = idx.single_index.find(key);
    return it == idx.single_index.end() ? nullptr : &it->second;
}

namespace {

// The shared walk of every labelling form. place(i, item, isMulti, reversed)
// records a found lookup; returns false (strict) on the first missing key.
template <class Place>
bool labelWalk(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param, bool strict,
               Place place) {
    static ProfileCounter* const timer = getProfileCounter("\"MinimizerAligner::lableIndex\"");
    SampledProfileTimer t(timer);
    const size_t n = query.size();
    // Per-thread buffers: labelling runs once or twice per read.
    static thread_local std::vector<int32_t> lq;
    static thread_local std::vector<uint64_t> key;
    // lq[i] will hold how many of the first i minimizers have more than max_occ items. The extra
    // slot lets the count for any window be taken as one subtraction. The buffer is reused, so it
    // has to be reset for each query.
    lq.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        const MinimerIndexItem* item = findSingle(idx, query[i].key());
        if (!item) {
            // Stops at once, so lookups already handed to place stay recorded. A caller that gets
            // false must not treat its arrays as complete.
            if (strict) return false;
            // A missing minimizer carries the count forward, so it does not count as frequent when
            // windows are chosen.
            lq[i + 1] = lq[i];
            continue;
        }
        place(i, item, false, false);
        // With max_occ 100 and item counts 50, 200, missing, 300, lq becomes 0, 0, 1, 1, 2.
        lq[i + 1] = lq[i] + (item->items.size() > size_t(param.max_occ) ? 1 : 0);
    }
    const size_t len = size_t(param.multi_len);
    // A query too short for any window still succeeds, because the single lookups alone have
    // decided the outcome.
    if (n < len) return true;
    for (size_t i = 0; i + len <= n; ++i) {
        // Windows are tried just where single lookups are too frequent to be selective. With
        // multi_len 4 and multi_lq_ratio 0.5, at least 2 of the 4 minimizers must be over max_occ,
        // otherwise the window is skipped.
        if (double(lq[i + len] - lq[i]) < double(param.multi_len) * param.multi_lq_ratio) continue;
        uint64_t posting = 0;
        // A window for which no key can be formed is skipped even in strict mode; only a formed
        // key that the index lacks makes the strict walk fail.
        if (!multiKey(&query[i], param.multi_len, key, posting)) continue;
        const auto it = idx.multi_index.find(key);
        if (it == idx.multi_index.end()) {
            if (strict) return false;
            continue;
        }
        // The lowest bit of posting is passed on as the reversed flag, which later selects the
        // query word for this window.
        place(i, &it->second, true, (posting & 1) != 0);
    }
    return true;
}

// A null sl or ml means the caller does not split by frequency, and the tags change to match: S
// and M instead of SH, SL, MH and ML.
void printLabels(const std::vector<Minimizer>& query, const std::vector<const MinimerIndexItem*>& sh,
                 const std::vector<const MinimerIndexItem*>* sl, const std::vector<MultiLookup>& mh,
                 const std::vector<MultiLookup>* ml) {
    fprintf(stderr, "lableIndex for chain %d : ", int(query.size()));
    for (size_t i = 0; i < query.size(); ++i) {
        fprintf(stderr, "%d:%s:", int(i), minimizerText(query[i]).c_str());
        if (sh[i]) fprintf(stderr, sl ? "SH%d" : "S%d", int(sh[i]->items.size()));
        if (sl && (*sl)[i]) fprintf(stderr, "SL%d", int((*sl)[i]->items.size()));
        if (mh[i].item)
            fprintf(stderr, ml ? "MH%c%d" : "M%c%d", mh[i].reversed ? '-' : '+', int(mh[i].item->items.size()));
        if (ml && (*ml)[i].item)
            fprintf(stderr, "ML%c%d", (*ml)[i].reversed ? '-' : '+', int((*ml)[i].item->items.size()));
        fputc(' ', stderr);
    }
    fputc('\n', stderr);
}

}  // namespace

void lableIndex(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                std::vector<const MinimerIndexItem*>& single_hq, std::vector<const MinimerIndexItem*>& single_lq,
                std::vector<MultiLookup>& multi_hq, std::vector<MultiLookup>& multi_lq) {
    const size_t n = query.size();
    // All four arrays are sized before the parameter check, so callers can index them by query
    // position even when param is rejected and every slot is empty.
    single_hq.assign(n, nullptr);
    single_lq.assign(n, nullptr);
    multi_hq.assign(n, MultiLookup());
    multi_lq.assign(n, MultiLookup());
    if (!checkParam(param)) return;
    labelWalk(idx, query, param, false, [&](size_t i, const MinimerIndexItem* item, bool multi, bool rev) {
        // An entry with exactly max_occ items still counts as high quality. Each found lookup goes
        // to one of the two arrays of its kind, so a position never has both a high and a low
        // single, or both a high and a low window.
        const bool low = item->items.size() > size_t(param.max_occ);
        if (multi)
            (low ? multi_lq : multi_hq)[i] = MultiLookup{rev, item};
        else
            (low ? single_lq : single_hq)[i] = item;
    });
    if (param.verbose > 2) printLabels(query, single_hq, &single_lq, multi_hq, &multi_lq);
}

namespace {
bool labelTwo(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param, bool strict,
              std::vector<const MinimerIndexItem*>& singles, std::vector<MultiLookup>& multis) {
    // Reset first, so every slot without a lookup reads as null whether the walk finishes, stops
    // early or never starts.
    singles.assign(query.size(), nullptr);
    multis.assign(query.size(), MultiLookup());
    if (!checkParam(param)) return false;
    const bool ok =
        labelWalk(idx, query, param, strict, [&](size_t i, const MinimerIndexItem* item, bool multi, bool rev) {
            if (multi)
                multis[i] = MultiLookup{rev, item};
            else
                singles[i] = item;
        });
    if (param.verbose > 2) printLabels(query, singles, nullptr, multis, nullptr);
    return ok;
}
}  // namespace

// True means that each minimizer and each window tried was found in the index. On false the arrays
// may be partly filled.
bool lableIndexStrict(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                      std::vector<const MinimerIndexItem*>& singles, std::vector<MultiLookup>& multis) {
    return labelTwo(idx, query, param, true, singles, multis);
}

void lableIndexTolerant(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                        std::vector<const MinimerIndexItem*>& singles, std::vector<MultiLookup>& multis) {
    // The result can be dropped: without strict, false comes only from a rejected param, and then
    // the arrays are sized and empty.
    labelTwo(idx, query, param, false, singles, multis);
}

// Chooses lookups until enough distinct query minimizers are covered. Label bits are 1 for a
// primary single, 2 for a primary window, 4 for a later single and 8 for a later window; one
// position can carry a single and a window bit together. The return value is the number of covered
// mask bits.
int32_t selectCoverItems(const Param& param, const std::vector<const MinimerIndexItem*>& singles,
                         const std::vector<MultiLookup>& multis, std::vector<int32_t>& labels) {
    const size_t n = singles.size();
    labels.assign(n, 0);
    int32_t totSingle = 0;
    for (const MinimerIndexItem* s : singles) totSingle += s ? 1 : 0;
    uint64_t mask = 0, hqItems = 0, mlItems = 0, slItems = 0;
    // A negative max_occ would turn into a huge size_t and make every entry pass as rare, so it is
    // raised to 0 first.
    const size_t maxOcc = size_t(std::max(param.max_occ, 0));
    // Every rare entry is taken whether or not its minimizers are already covered, so the greedy
    // part below deals just with the gaps that remain.
    for (size_t i = 0; i < n; ++i) {
        if (singles[i] && singles[i]->items.size() <= maxOcc) {
            labels[i] |= 1;
            hqItems += singles[i]->items.size();
            mask |= 1ULL << (i % 64);
        }
        if (i < multis.size() && multis[i].item && multis[i].item->items.size() <= maxOcc) {
            labels[i] |= 2;
            hqItems += multis[i].item->items.size();
            mask |= windowBits(i, param.multi_len);
        }
    }
    // Both targets are truncated shares of the found singles. With 40 singles, primary_cover_ratio
    // 0.5 and min_cover_ratio 0.75 they are 20 and 30. Below 10 singles the minimum is all of
    // them, since a share of so few would leave little support.
    const int32_t primary = int32_t(double(totSingle) * param.primary_cover_ratio);
    const int32_t minCover = totSingle < 10 ? totSingle : int32_t(double(totSingle) * param.min_cover_ratio);
    int32_t cover = __builtin_popcountll(mask);
    if (param.verbose > 1)
        fprintf(stderr, "chain_len %d tot_single %d min_cover %d hq_cover %d hq_items %d ", int(n), totSingle,
                minCover, cover, int(hqItems));
    while (cover < minCover) {
        size_t best = n;
        uint64_t bestCost = 0, bestBits = 0;
        for (size_t i = 0; i < multis.size() && i < n; ++i) {
            if ((labels[i] & 2) || !multis[i].item) continue;
            // Counts just the bits that this window would add, recomputed each round because the
            // mask has grown. A window that adds nothing is passed over, which also keeps the
            // divisor below above zero.
            const uint64_t add = windowBits(i, param.multi_len) & ~mask;
            if (!add) continue;
            // The cost is items per newly covered minimizer, rounded down. A window with 300 items
            // and 3 new bits costs 100 and beats one with 240 items and 2 new bits, which costs
            // 120. On a tie the earlier window stays.
            const uint64_t cost = multis[i].item->items.size() / uint64_t(__builtin_popcountll(add));
            if (best == n || cost < bestCost) {
                best = i;
                bestCost = cost;
                bestBits = add;
            }
        }
        if (best != n) {
            // The label depends on the cover before this pick: with primary 20, a window chosen at
            // cover 18 is still primary even if it lifts the cover past 20. Each pick adds at
            // least one bit, so the loop must end.
            labels[best] |= cover < primary ? 2 : 8;
            mask |= bestBits;
            mlItems += multis[best].item->items.size();
            cover = __builtin_popcountll(mask);
            continue;
        }
        // Reached once no window adds cover. Uncovered singles are then taken with the fewest
        // items first, until the minimum is met or none is left; either way the outer loop is
        // finished.
        while (cover < minCover) {
            size_t pick = n;
            for (size_t i = 0; i < n; ++i) {
                if ((labels[i] & 1) || !singles[i] || (mask >> (i % 64) & 1)) continue;
                if (pick == n || singles[i]->items.size() < singles[pick]->items.size()) pick = i;
            }
            if (pick == n) break;
            labels[pick] |= cover < primary ? 1 : 4;
            mask |= 1ULL << (pick % 64);
            slItems += singles[pick]->items.size();
            cover = __builtin_popcountll(mask);
        }
        break;
    }
    if (param.verbose > 1)
        fprintf(stderr, " final_cover %d ml_items %d sl_items %d\n", cover, int(mlItems), int(slItems));
    return cover;
}

void selectCids(const Param& param, const std::unordered_map<uint32_t, uint64_t>& counts,
                std::unordered_set<uint32_t>& cids) {
    static ProfileCounter* const timer = getProfileCounter("\"getCidCandidateByHough::cid_sel\"");
    SampledProfileTimer t(timer);
    cids.clear();
    if (!checkParam(param)) return;
    uint64_t maxCount = 0;
    for (const auto& e : counts) maxCount = std::max(maxCount, e.second);
    std::vector<std::pair<uint32_t, uint64_t>> picked;
    // The bar follows the highest count: with a maximum of 12 and select_ratio 0.5, cids with 6 or
    // more stay. An empty table picks nothing.
    const double bar = double(maxCount) * param.select_ratio;
    for (const auto& e : counts)
        if (double(e.second) >= bar) picked.push_back(e);
    if (picked.size() > size_t(param.max_candidates)) {
        // Cid order breaks ties so the cut is the same on every run.
        std::sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        // The cut is moved back to include ties with the last kept count. With max_candidates 2
        // and counts 9, 7, 7, 5, keep grows from 2 to 3.
        size_t keep = size_t(param.max_candidates);
        const uint32_t last = uint32_t(picked[keep - 1].second);
        while (keep < picked.size() && uint32_t(picked[keep].second) == last) ++keep;
        picked.resize(keep);
    }
    for (const auto& e : picked) cids.insert(e.first);
}

void countAndSelectCids(const Param& param, int32_t lookups0, int32_t lookups1,
                        const std::unordered_map<uint32_t, CidHitCounts>& hits, std::unordered_set<uint32_t>& cids) {
    std::unordered_map<uint32_t, uint64_t> c0, c1, c;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getCidCandidateByHough::cid_get_cnt\"");
        SampledProfileTimer t(timer);
        // A cid must be hit by at least half of the lookups of both mates together: 10 and 6 give
        // a bar of 8. Passing 0 and 0 turns this test off.
        const double bar = (double(lookups0) + double(lookups1)) * 0.5;
        for (const auto& e : hits) {
            if (double(e.second.count0 + e.second.count1) < bar) continue;
            // The filter above uses summed hits, but ranking uses distinct minimizers, so repeated
            // hits of one minimizer do not lift a cid.
            const uint64_t n0 = uint64_t(__builtin_popcountll(e.second.mask0));
            const uint64_t n1 = uint64_t(__builtin_popcountll(e.second.mask1));
            c0[e.first] = n0;
            c1[e.first] = n1;
            c[e.first] = n0 + n1;
        }
    }
    std::unordered_set<uint32_t> sel0, sel1;
    // Each mate is judged against its own best cid. If one mate hit nothing, its counts are all 0
    // and tie, so its selection keeps every cid and the other mate decides.
    selectCids(param, c0, sel0);
    selectCids(param, c1, sel1);
    cids.clear();
    for (uint32_t cid : sel0)
        if (sel1.count(cid)) cids.insert(cid);
    if (param.verbose) fprintf(stderr, " cid_sel0 %d cid_sel1 %d ", int(sel0.size()), int(sel1.size()));
    // When no cid is good for both mates, the choice is made again on the summed support, so a
    // pair still gets cids from whichever mate supports them.
    if (cids.empty()) {
        selectCids(param, c, cids);
        if (param.verbose) fprintf(stderr, " reselect ");
    }
    if (param.verbose) fprintf(stderr, " cid_sel %d\n", int(cids.size()));
}

void keepCommonCids(const Param&, std::vector<uint64_t>& candidates0, std::vector<uint64_t>& candidates1) {
    std::unordered_set<uint32_t> first, common;
    for (uint64_t w : candidates0) first.insert(wordCid(w));
    for (uint64_t w : candidates1)
        if (first.count(wordCid(w))) common.insert(wordCid(w));
    // A word stays only if its cid occurs in both lists, and the order of the remaining words is
    // kept. If either list is empty, both end up empty.
    const auto drop = [&](uint64_t w) { return common.count(wordCid(w)) == 0; };
    candidates0.erase(std::remove_if(candidates0.begin(), candidates0.end(), drop), candidates0.end());
    candidates1.erase(std::remove_if(candidates1.begin(), candidates1.end(), drop), candidates1.end());
}

void mergeNeighbourLocations(std::map<uint64_t, uint64_t>& locations, size_t n) {
    for (auto it = locations.begin(); it != locations.end();) {
        // Keys below 2 have no neighbour two lower, and the subtraction would wrap around to a
        // huge key.
        if (it->first < 2) {
            ++it;
            continue;
        }
        const auto prev = locations.find(it->first - 2);
        if (prev == locations.end()) {
            ++it;
            continue;
        }
        prev->second |= it->second;
        const uint64_t v = it->first;
        it = locations.erase(it);
        // Up to three keys in steps of 2 fold into the lowest one. Keys 10, 12, 14, 16 become 10,
        // holding the masks of 10, 12 and 14, and 16, which stays separate because 14 is gone when
        // it is checked.
        if (it != locations.end() && it->first == v + 2) {
            prev->second |= it->second;
            it = locations.erase(it);
        }
    }
    // Runs after merging, so that support split between neighbouring keys is counted together
    // before locations with fewer than n distinct bits are removed.
    for (auto it = locations.begin(); it != locations.end();)
        it = size_t(__builtin_popcountll(it->second)) < n ? locations.erase(it) : std::next(it);
}

}  // namespace MinimizerAligner
