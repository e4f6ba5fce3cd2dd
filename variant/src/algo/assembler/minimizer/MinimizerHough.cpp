/*
 * Finds candidate alignment locations by voting. Query minimizers found in the index are paired
 * with the items of their posting lists, and each usable pair gives one 64-bit vote word. Equal
 * words are counted as a bin, bins in ascending word order are joined into clusters by
 * HoughClusterer, and the clusters with the highest counts are written out as candidate words. The
 * quality-gated variants leave out some of the longest posting lists while enough of the query
 * stays covered. The pair routine first settles on a set of cids shared by both mates, then lets
 * each mate vote within that set.
 */
#include <algorithm>
#include <cstdio>
#include <map>

#include "algo/assembler/minimizer/MinimizerHoughCluster.h"
#include "base/Profile.h"

namespace MinimizerAligner {

namespace {

// Used for both quality classes, not just the low one. The item pointer is borrowed from the
// index, so an entry must not outlive it. For low entries, count is the key sortLow ranks by; it
// can be smaller than the posting list when gateQuery is given a cid set.
struct LowQualEntry {
    Minimizer query;
    const MinimerIndexItem* item;
    uint64_t count;
};

// Appends the votes of query minimizer y against items [begin, end).
void voteRange(const Param& param, uint64_t y, const MinimerIndexItem& item, size_t begin, size_t end,
               std::vector<uint64_t>& votes) {
    for (size_t i = begin; i < end; ++i) {
        const uint64_t w = candidateLocation(y, item.items[i], param);
        // All bits set marks a pair without a usable location. Pushed as a vote, it would form a
        // bin of its own after sorting.
        if (w != ~0ULL) votes.push_back(w);
    }
}

// Needs votes in ascending order: equal words must be adjacent to be counted as one bin, and
// HoughClusterer expects ascending bins. Sorted votes A, A, B become add(A, 2) and add(B, 1).
void clusterSorted(const Param& param, const std::vector<uint64_t>& votes, std::vector<HoughCluster>& clusters) {
    HoughClusterer cl(param, clusters);
    for (size_t a = 0; a < votes.size();) {
        size_t b = a;
        while (b < votes.size() && votes[b] == votes[a]) ++b;
        cl.add(votes[a], uint32_t(b - a));
        a = b;
    }
}

// Puts the best cluster first, which selectRatio and the counting helpers rely on through
// clusters[0]. The stable sort leaves clusters of equal count in the order they were opened, so
// ties resolve the same way on every run.
void sortClusters(std::vector<HoughCluster>& clusters) {
    std::stable_sort(clusters.begin(), clusters.end(),
                     [](const HoughCluster& a, const HoughCluster& b) { return a.count > b.count; });
}

// Clusters at or above best x select_ratio, at most max_candidates.
void selectRatio(const Param& param, const std::vector<HoughCluster>& clusters, std::vector<uint64_t>& candidates) {
    if (clusters.empty()) return;
    // With a best count of 10 and a ratio of 0.5 the bar is 5.0: a count of 5 is kept, a count of
    // 4 ends the walk.
    const double bar = double(clusters[0].count) * param.select_ratio;
    for (const HoughCluster& c : clusters) {
        // Stopping here rather than skipping is right only because the counts descend.
        if (double(c.count) < bar) break;
        candidates.push_back(c.word());
        // Cuts hard at the limit, even between clusters of equal count;
        // getAlignCandidateByHoughCidAndHighQual keeps such ties instead.
        if (candidates.size() >= size_t(param.max_candidates)) break;
    }
}

uint32_t countAtBest(const std::vector<HoughCluster>& clusters) {
    uint32_t n = 0;
    for (const HoughCluster& c : clusters) n += c.count == clusters[0].count ? 1 : 0;
    return n;
}

// Ignores max_candidates, so the number can exceed what was selected. The list must not be empty,
// since clusters[0] is read before the loop.
uint32_t countAboveRatio(const Param& param, const std::vector<HoughCluster>& clusters) {
    uint32_t n = 0;
    const double bar = double(clusters[0].count) * param.select_ratio;
    for (const HoughCluster& c : clusters) n += bar <= double(c.count) ? 1 : 0;
    return n;
}

// Reads clusters[0], so callers return on an empty list before getting here.
void printSummary(const std::vector<Minimizer>& query, const std::vector<uint64_t>& votes,
                  const std::vector<HoughCluster>& clusters) {
    fprintf(stderr, "chain %d cid_loc_strands_buff %d cluster %d maxcnt %d ", int(query.size()), int(votes.size()),
            int(clusters.size()), int(clusters[0].count));
}

// Sorts the votes, clusters them and selects; shared by the flat-vector members.
void sortClusterSelect(const Param& param, const std::vector<Minimizer>& query, std::vector<uint64_t>& votes,
                       std::vector<uint64_t>& candidates) {
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough2::sort\"");
        SampledProfileTimer t(timer);
        // Sorts the caller's buffer in place; clusterSorted depends on this order.
        std::sort(votes.begin(), votes.end());
    }
    std::vector<HoughCluster> clusters;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough2::cluster\"");
        SampledProfileTimer t(timer);
        clusterSorted(param, votes, clusters);
    }
    static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough2::select\"");
    SampledProfileTimer t(timer);
    // No votes means no clusters: candidates stays as the caller cleared it, and the reads of
    // clusters[0] below are avoided.
    if (clusters.empty()) return;
    sortClusters(clusters);
    selectRatio(param, clusters, candidates);
    if (param.verbose) {
        printSummary(query, votes, clusters);
        fprintf(stderr, "max_num %d candidate_cnt %d\n", int(countAtBest(clusters)),
                int(countAboveRatio(param, clusters)));
    }
}

// The quality classes of the query minimizers found in the single index.
struct Gate {
    // High holds minimizers whose posting lists have at most max_occ items, low those with longer
    // lists. The limit maxlowqual is the number of low entries that may be left out, not the
    // number to use.
    std::vector<LowQualEntry> high, low;
    uint32_t maxlowqual = 0;
};

// Splits the found query minimizers by posting list length and works out how many long lists can
// be skipped. A minimizer occurring twice in the query gives two entries.
void gateQuery(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
               const std::unordered_set<uint32_t>* cids, Gate& g) {
    for (const Minimizer& q : query) {
        const MinimerIndexItem* item = findSingle(idx, q.key());
        // Minimizers absent from the index join neither class, so they don't count towards the
        // total that the cover ratio applies to.
        if (!item) continue;
        // A negative max_occ acts as 0, which makes every non-empty list low quality. A list of
        // exactly max_occ items is still high.
        if (item->items.size() > size_t(std::max(param.max_occ, 0))) {
            uint64_t n = item->items.size();
            // The class depends on the full list length, but the rank among low entries counts
            // just the items on the chosen cids. A list of 500 items with 3 on them ranks ahead of
            // one of 200 items with 20.
            if (cids) {
                n = 0;
                for (const CidRange& r : item->cid_ranges)
                    if (cids->count(r.cid)) n += uint64_t(r.end - r.begin);
            }
            g.low.push_back(LowQualEntry{q, item, n});
        } else {
            g.high.push_back(LowQualEntry{q, item, item->items.size()});
        }
    }
    const double total = double(g.high.size() + g.low.size());
    // With a ratio of 0.5, 2 high and 8 low entries, left is 5, so 8 - 5 = 3 low entries are used
    // and 2 + 3 covers half of the 10. Truncation lowers the number skipped, never the coverage; a
    // ratio above 1 skips none.
    const double left = (1.0 - param.min_cover_ratio) * total;
    g.maxlowqual = left > 0 ? uint32_t(left) : 0;
}

void printGate(const Param& param, const Gate& g) {
    if (param.verbose)
        fprintf(stderr, " highqual %d lowqual %d maxlowqual %d ", int(g.high.size()), int(g.low.size()),
                int(g.maxlowqual));
}

// Shortest lists first, so the entries dropped from the back are those that would cast the most
// votes. Ties keep query order.
void sortLow(std::vector<LowQualEntry>& low) {
    std::stable_sort(low.begin(), low.end(),
                     [](const LowQualEntry& a, const LowQualEntry& b) { return a.count < b.count; });
}

}  // namespace

// Votes with every minimizer found, without a quality gate. The ordered map does the work of
// sorting and run counting in getAlignCandidateByHough2, and its iteration supplies the ascending
// bins the clusterer needs.
void getAlignCandidateByHough(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                              std::vector<uint64_t>& candidates) {
    // Cleared before the parameter check, so a rejected call returns an empty result rather than
    // the previous one.
    candidates.clear();
    if (!checkParam(param)) return;
    std::map<uint64_t, int32_t> bins;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough::cid_loc_strands_buff\"");
        SampledProfileTimer t(timer);
        for (const Minimizer& q : query) {
            const MinimerIndexItem* item = findSingle(idx, q.key());
            if (!item) continue;
            for (uint64_t r : item->items) {
                const uint64_t w = candidateLocation(q.y, r, param);
                if (w != ~0ULL) ++bins[w];
            }
        }
    }
    // The full listings need a verbose level above 2; the other routines print their short
    // summaries at any non-zero level.
    if (param.verbose > 2) {
        fprintf(stderr, "Total %d cid_loc_strand2cnt:\n", int(bins.size()));
        for (const auto& b : bins)
            fprintf(stderr, "%s%c%d:%d ", seqName(idx, wordCid(b.first)), strandSign(b.first), int(wordPos(b.first)),
                    b.second);
        fputc('\n', stderr);
    }
    std::vector<HoughCluster> clusters;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough::cluster\"");
        SampledProfileTimer t(timer);
        HoughClusterer cl(param, clusters);
        for (const auto& b : bins) cl.add(b.first, uint32_t(b.second));
    }
    if (param.verbose > 2) {
        fprintf(stderr, "Total %d clusters:\n", int(clusters.size()));
        for (const HoughCluster& c : clusters)
            fprintf(stderr, "%s%c%d:%d,", seqName(idx, c.cid), c.strand ? '-' : '+', int(c.loc), int(c.count));
        fputc('\n', stderr);
    }
    static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough::select\"");
    SampledProfileTimer t(timer);
    if (clusters.empty()) return;
    sortClusters(clusters);
    selectRatio(param, clusters, candidates);
    if (param.verbose > 2) {
        fprintf(stderr, "Total %d canidates:\n", int(candidates.size()));
        printWordList(idx, candidates);
    }
}

// Same voting as getAlignCandidateByHough, but in a flat vector supplied by the caller, whose
// capacity can be reused between calls. On return it holds the sorted votes.
void getAlignCandidateByHough2(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                               std::vector<uint64_t>& candidates, std::vector<uint64_t>& cid_loc_strands_buff) {
    candidates.clear();
    cid_loc_strands_buff.clear();
    if (!checkParam(param)) return;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough2::cid_loc_strands_buff\"");
        SampledProfileTimer t(timer);
        for (const Minimizer& q : query)
            if (const MinimerIndexItem* item = findSingle(idx, q.key()))
                voteRange(param, q.y, *item, 0, item->items.size(), cid_loc_strands_buff);
    }
    sortClusterSelect(param, query, cid_loc_strands_buff, candidates);
}

// Short posting lists always vote; long ones are added, shortest first, only until the cover ratio
// is met.
void getAlignCandidateByHoughHighQual(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                      const Param& param, std::vector<uint64_t>& candidates,
                                      std::vector<uint64_t>& cid_loc_strands_buff) {
    candidates.clear();
    cid_loc_strands_buff.clear();
    if (!checkParam(param)) return;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough2::cid_loc_strands_buff\"");
        SampledProfileTimer t(timer);
        Gate g;
        gateQuery(idx, query, param, nullptr, g);
        for (const LowQualEntry& e : g.high)
            voteRange(param, e.query.y, *e.item, 0, e.item->items.size(), cid_loc_strands_buff);
        // Also guards the unsigned subtraction in the loop below, which would wrap around if
        // maxlowqual were the larger.
        if (g.low.size() > g.maxlowqual) {
            static ProfileCounter* const lowTimer =
                getProfileCounter("\"getAlignCandidateByHough2::cid_loc_strands_buff::low_qual\"");
            SampledProfileTimer lt(lowTimer);
            sortLow(g.low);
            for (size_t i = 0; i < g.low.size() - g.maxlowqual; ++i)
                voteRange(param, g.low[i].query.y, *g.low[i].item, 0, g.low[i].item->items.size(),
                          cid_loc_strands_buff);
        }
        printGate(param, g);
    }
    sortClusterSelect(param, query, cid_loc_strands_buff, candidates);
}

// Restricts voting to the given cids, for short and long posting lists alike. An empty set gives
// no votes and therefore no candidates.
void getAlignCandidateByHoughCidAndHighQual(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                            const Param& param, const std::unordered_set<uint32_t>& cids,
                                            std::vector<uint64_t>& candidates,
                                            std::vector<uint64_t>& cid_loc_strands_buff) {
    candidates.clear();
    cid_loc_strands_buff.clear();
    if (!checkParam(param)) return;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough2::cid_loc_strands_buff\"");
        SampledProfileTimer t(timer);
        Gate g;
        gateQuery(idx, query, param, &cids, g);
        if (g.low.size() > g.maxlowqual) {
            sortLow(g.low);
            // Keeps the front of the sorted list, the entries with the fewest items on the chosen
            // cids.
            g.low.resize(g.low.size() - g.maxlowqual);
        }
        printGate(param, g);
        // Merged after printGate, so the printed highqual excludes these entries, while lowqual
        // already shows the trimmed number.
        g.high.insert(g.high.end(), g.low.begin(), g.low.end());
        // The begin and end of a cid range index into the item's posting list, so unwanted cids
        // are passed over without looking at their items.
        for (const LowQualEntry& e : g.high)
            for (const CidRange& r : e.item->cid_ranges)
                if (cids.count(r.cid))
                    voteRange(param, e.query.y, *e.item, size_t(r.begin), size_t(r.end), cid_loc_strands_buff);
    }
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough2::sort\"");
        SampledProfileTimer t(timer);
        std::sort(cid_loc_strands_buff.begin(), cid_loc_strands_buff.end());
    }
    std::vector<HoughCluster> clusters;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough2::cluster\"");
        SampledProfileTimer t(timer);
        clusterSorted(param, cid_loc_strands_buff, clusters);
    }
    static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHough2::select\"");
    SampledProfileTimer t(timer);
    if (clusters.empty()) return;
    sortClusters(clusters);
    // Truncated to an integer, which is slightly looser than selectRatio: a best count of 5 with
    // ratio 0.5 gives a bar of 2, so a count of 2 passes here but not against 2.5.
    int64_t bar = int64_t(double(clusters[0].count) * param.select_ratio);
    for (const HoughCluster& c : clusters) {
        if (int64_t(c.count) < bar) break;
        candidates.push_back(c.word());
        // Reaching the limit raises the bar to the current count instead of stopping, so ties with
        // the last candidate are kept. With a limit of 2 and counts 9, 7, 7, 6, the result is 9,
        // 7, 7.
        if (candidates.size() >= size_t(param.max_candidates)) bar = c.count;
    }
    if (param.verbose) {
        printSummary(query, cid_loc_strands_buff, clusters);
        fprintf(stderr, "max_num %d org_candidate_cnt %d final_candidate_cnt %d\n", int(countAtBest(clusters)),
                int(countAboveRatio(param, clusters)), int(candidates.size()));
    }
}

bool checkBuilt(const MinimerIndex& idx) {
    if (idx.model_ready) return true;
    fprintf(stderr, "MinimizerAligner: the index is not built (idx.model_ready)\n");
    return false;
}

// Chooses cids by how many query minimizers reach them, not by where the hits lie. The gate runs
// without a cid set, as none is chosen yet, so long lists are ranked by full length. The tallies
// then go to selectCids.
void getCidCandidateByHough(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                            std::unordered_set<uint32_t>& cids) {
    cids.clear();
    if (!checkParam(param) || !checkBuilt(idx)) return;
    std::unordered_map<uint32_t, uint64_t> counts;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getCidCandidateByHough::cid_buff\"");
        SampledProfileTimer t(timer);
        Gate g;
        gateQuery(idx, query, param, nullptr, g);
        // Once per cid of a posting list, however many of its items lie there.
        const auto add = [&](const MinimerIndexItem& item) {
            for (const CidRange& r : item.cid_ranges) ++counts[r.cid];
        };
        for (const LowQualEntry& e : g.high) add(*e.item);
        if (g.low.size() > g.maxlowqual) {
            sortLow(g.low);
            for (size_t i = 0; i < g.low.size() - g.maxlowqual; ++i) add(*g.low[i].item);
        }
    }
    selectCids(param, counts, cids);
}

// Both mates search the same cids, so their candidates can be paired by cid. If either check in
// startPair fails, both candidate lists are left empty.
void getPairAlignCandidateByHoughCidAndHighQual(const MinimerIndex& idx, const Param& param,
                                                const std::vector<Minimizer>& query0,
                                                const std::vector<Minimizer>& query1,
                                                std::vector<uint64_t>& candidates0,
                                                std::vector<uint64_t>& candidates1) {
    if (!startPair(idx, param, candidates0, candidates1)) return;
    std::unordered_set<uint32_t> cids;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getPairAlignCandidateByHough::cid\"");
        SampledProfileTimer t(timer);
        std::unordered_set<uint32_t> sel0, sel1;
        getCidCandidateByHough(idx, param, query0, sel0);
        getCidCandidateByHough(idx, param, query1, sel1);
        if (param.verbose) fprintf(stderr, " cid_sel0 %d cid_sel1 %d ", int(sel0.size()), int(sel1.size()));
        // Prefers cids that each mate selected independently.
        for (uint32_t cid : sel0)
            if (sel1.count(cid)) cids.insert(cid);
        if (!cids.empty()) {
            if (param.verbose) fprintf(stderr, " cid_sel %d\n", int(cids.size()));
        } else {
            // Disjoint choices: let the hits of both mates count together.
            std::vector<Minimizer> joint;
            // The joined query passes through a single gate, so the cover ratio applies to both
            // mates together and a cid's tally adds up the hits of both.
            joint.reserve(query0.size() + query1.size());
            joint.insert(joint.end(), query0.begin(), query0.end());
            joint.insert(joint.end(), query1.begin(), query1.end());
            getCidCandidateByHough(idx, param, joint, cids);
            if (param.verbose) fprintf(stderr, " reselect cid_sel %d\n", int(cids.size()));
        }
    }
    // One buffer per thread keeps its allocation between calls. Both mates can use it in turn
    // because the search clears it on entry and its contents aren't needed afterwards.
    static thread_local std::vector<uint64_t> votes;
    getAlignCandidateByHoughCidAndHighQual(idx, query0, param, cids, candidates0, votes);
    getAlignCandidateByHoughCidAndHighQual(idx, query1, param, cids, candidates1, votes);
    if (param.verbose) fputc('\n', stderr);
}

}  // namespace MinimizerAligner
