// Hough selection ranked by distinct support: every vote carries a mask of
// the query minimizers behind it, and single and multi-index lookups vote.
#include <algorithm>
#include <cstdio>

#include "algo/assembler/minimizer/MinimizerHoughCluster.h"
#include "base/Profile.h"

namespace MinimizerAligner {

namespace {

// Ordering by word and then by mask puts identical votes side by side and keeps all votes for one
// word together. The clustering step in selectByUniq relies on both when it collapses equal votes
// into runs.
struct MaskVote {
    uint64_t word;
    uint64_t mask;
    bool operator<(const MaskVote& o) const { return word != o.word ? word < o.word : mask < o.mask; }
    bool operator==(const MaskVote& o) const { return word == o.word && mask == o.mask; }
};

// The votes of query word y against every item (or, with cids, every item
// of those cids).
void voteMasked(const Param& param, uint64_t y, const MinimerIndexItem& item, uint64_t mask,
                const std::unordered_set<uint32_t>* cids, std::vector<MaskVote>& votes) {
    // A null cids means no filter, while an empty set rejects every item. The cid test comes
    // first, so the location is worked out just for items that can still vote.
    for (uint64_t r : item.items) {
        if (cids && !cids->count(wordCid(r))) continue;
        const uint64_t w = candidateLocation(y, r, param);
        // All ones is the marker for a pair that gives no candidate location, so it must not enter
        // the votes, where it would sort last and form a cluster of its own.
        if (w != ~0ULL) votes.push_back(MaskVote{w, mask});
    }
}

void voteWindow(const std::vector<Minimizer>& query, const Param& param, size_t i, const MultiLookup& m,
                const std::unordered_set<uint32_t>* cids, std::vector<MaskVote>& votes) {
    // The window votes as one unit: a single query word gives the location, and the mask carries
    // the bits of its minimizers. The reversed flag has to come from the same lookup as the item,
    // because the query word depends on it.
    voteMasked(param, windowQueryWord(query, i, param.multi_len, m.reversed), *m.item,
               windowBits(i, param.multi_len), cids, votes);
}

// Per-thread buffers, so that a read costs no allocation once they have grown.
struct Scratch {
    // The buffers keep their old contents between calls, so each user must clear or reassign what
    // it reads. The Sel entry point uses just votes and clusters, since its lookups come from the
    // caller.
    std::vector<MaskVote> votes;
    std::vector<HoughCluster> clusters;
    std::vector<const MinimerIndexItem*> sh, sl;
    std::vector<MultiLookup> mh, ml;
};

Scratch& scratch() {
    // Every call on one thread gets the same object. Two selections must therefore not be
    // interleaved on a thread, or the second would overwrite the votes of the first.
    static thread_local Scratch s;
    return s;
}

// Sorts the votes, clusters them, counts distinct support and selects.
void selectByUniq(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                  std::vector<MaskVote>& votes, std::vector<HoughCluster>& clusters, std::vector<uint64_t>& candidates) {
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHoughHighQualMulti::sort\"");
        SampledProfileTimer t(timer);
        // Needed before clustering: the run search below compares neighbours only, so equal votes
        // that were apart would be added as separate runs.
        std::sort(votes.begin(), votes.end());
    }
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHoughHighQualMulti::cluster\"");
        SampledProfileTimer t(timer);
        HoughClusterer cl(param, clusters);
        for (size_t a = 0; a < votes.size();) {
            // Finds the end of the run of identical votes. Votes (100, mask 1), (100, mask 1),
            // (100, mask 2) become add(100, 2, 1) and add(100, 1, 2), so the count stays 3 while
            // the masks stay distinct.
            size_t b = a + 1;
            while (b < votes.size() && votes[b] == votes[a]) ++b;
            cl.add(votes[a].word, uint32_t(b - a), votes[a].mask);
            a = b;
        }
    }
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHoughHighQualMulti::cnt_uniq\"");
        SampledProfileTimer t(timer);
        // Support is the number of set mask bits, not the number of votes, so a minimizer that
        // votes ten times into one cluster still counts once. With a 64-bit mask the result is at
        // most 64.
        for (HoughCluster& c : clusters) c.uniq = uint32_t(__builtin_popcountll(c.mask));
    }
    static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHoughHighQualMulti::select\"");
    SampledProfileTimer t(timer);
    // The line that reads clusters[0] needs at least one cluster. Both callers cleared candidates
    // beforehand, so no votes means an empty result.
    if (clusters.empty()) return;
    // The stable sort leaves clusters of equal support in the order the clusterer produced them,
    // which keeps the output order repeatable.
    std::stable_sort(clusters.begin(), clusters.end(),
                     [](const HoughCluster& a, const HoughCluster& b) { return a.uniq > b.uniq; });
    const uint32_t best = clusters[0].uniq;
    // The bar is relative to the best cluster: with best 20 and select_ratio 0.5, a cluster needs
    // a support of 10 or more.
    const double bar = double(best) * param.select_ratio;
    if (param.verbose > 2) {
        fprintf(stderr, "Total %d clusters:\n", int(clusters.size()));
        for (const HoughCluster& c : clusters) {
            if (double(c.uniq) < bar) {
                fprintf(stderr, " ... ");
                break;
            }
            fprintf(stderr, "%s%c%d:%d:%d,", seqName(idx, c.cid), c.strand ? '-' : '+', int(c.loc), int(c.count),
                    int(c.uniq));
        }
        fputc('\n', stderr);
    }
    // Both tests only where the level drops: a level once entered is taken whole.
    uint32_t last = best;
    // With supports 9, 8, 8, 8, 5, a bar of 4.5 and max_candidates 2, the 9 is taken, the drop to
    // 8 is allowed because one candidate is held, and all three 8s follow. The drop to 5 then
    // stops with four candidates, so max_candidates can be exceeded by ties.
    for (const HoughCluster& c : clusters) {
        if (c.uniq < last) {
            if (double(c.uniq) < bar || candidates.size() >= size_t(param.max_candidates)) break;
            last = c.uniq;
        }
        candidates.push_back(c.word());
    }
    if (param.verbose) {
        fprintf(stderr, "chain %d cid_loc_strands_buff %d cluster %d maxcnt %d ", int(query.size()),
                int(votes.size()), int(clusters.size()), int(best));
        fprintf(stderr, "last_cnt %d candidate_num %d\n", int(last), int(candidates.size()));
    }
    if (param.verbose >= 3) {
        fprintf(stderr, "Total %d canidates:\n", int(candidates.size()));
        printWordList(idx, candidates);
    }
}

// Single high-quality lookups, high-quality windows and every fourth
// low-quality window vote.
void multiMember(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                 const std::unordered_set<uint32_t>* cids, std::vector<uint64_t>& candidates) {
    // Cleared before the parameter check, so a rejected param leaves an empty result and not the
    // candidates of an earlier read.
    candidates.clear();
    if (!checkParam(param)) return;
    Scratch& s = scratch();
    const auto& sh = s.sh;
    const auto& mh = s.mh;
    const auto& ml = s.ml;
    // Refills the four arrays to one slot per query minimizer, which makes indexing them by i
    // valid in the loops below. The references above see the new contents because they name the
    // same vectors.
    lableIndex(idx, query, param, s.sh, s.sl, s.mh, s.ml);
    std::vector<MaskVote>& votes = s.votes;
    votes.clear();
    {
        static ProfileCounter* const timer =
            getProfileCounter("\"getAlignCandidateByHoughHighQualMulti::cid_loc_strands_buff::single_hq\"");
        SampledProfileTimer t(timer);
        for (size_t i = 0; i < query.size(); ++i)
            if (sh[i]) voteMasked(param, query[i].y, *sh[i], 1ULL << (i % 64), cids, votes);
    }
    {
        static ProfileCounter* const timer =
            getProfileCounter("\"getAlignCandidateByHoughHighQualMulti::cid_loc_strands_buff::multi_hq\"");
        SampledProfileTimer t(timer);
        for (size_t i = 0; i < query.size(); ++i)
            if (mh[i].item) voteWindow(query, param, i, mh[i], cids, votes);
    }
    {
        static ProfileCounter* const timer =
            getProfileCounter("\"getAlignCandidateByHoughHighQualMulti::cid_loc_strands_buff::multi_lq\"");
        SampledProfileTimer t(timer);
        // The step is over start positions, not over found windows: only starts 0, 4, 8 and so on
        // are looked at. These entries exceed max_occ, so taking a quarter of the starts limits
        // how many votes they add.
        for (size_t i = 0; i < query.size(); i += 4)
            if (ml[i].item) voteWindow(query, param, i, ml[i], cids, votes);
    }
    selectByUniq(idx, query, param, votes, s.clusters, candidates);
}

}  // namespace

void getAlignCandidateByHoughHighQualMulti(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                           const Param& param, std::vector<uint64_t>& candidates) {
    multiMember(idx, query, param, nullptr, candidates);
}

void getAlignCandidateByHoughCidAndHighQualMutli(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                                 const Param& param, const std::unordered_set<uint32_t>& cids,
                                                 std::vector<uint64_t>& candidates) {
    // The same voting as the unrestricted form, except that items outside cids are dropped before
    // they vote. An empty set therefore gives no candidates.
    multiMember(idx, query, param, &cids, candidates);
}

void getAlignCandidateByHoughCidAndHighQualMutliSel(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                                    const Param& param, const std::unordered_set<uint32_t>& cids,
                                                    const std::vector<const MinimerIndexItem*>& singles,
                                                    const std::vector<MultiLookup>& multis,
                                                    const std::vector<int32_t>& labels,
                                                    std::vector<uint64_t>& candidates) {
    candidates.clear();
    if (!checkParam(param)) return;
    // One entry per query minimizer; shorter lookups than that are a caller's slip.
    const size_t n = std::min({query.size(), singles.size(), multis.size(), labels.size()});
    // No labelling happens here. The caller's singles, multis and labels must have been made for
    // this same query, since slot i is paired with query[i].
    Scratch& s = scratch();
    std::vector<MaskVote>& votes = s.votes;
    votes.clear();
    {
        static ProfileCounter* const timer =
            getProfileCounter("\"getAlignCandidateByHoughHighQualMulti::cid_loc_strands_buff::single\"");
        SampledProfileTimer t(timer);
        // The mask 5 is label bits 1 and 4, which selectCoverItems sets on single lookups. Primary
        // and later picks vote with equal weight here.
        for (size_t i = 0; i < n; ++i)
            if (singles[i] && (labels[i] & 5)) voteMasked(param, query[i].y, *singles[i], 1ULL << (i % 64), &cids, votes);
    }
    {
        static ProfileCounter* const timer =
            getProfileCounter("\"getAlignCandidateByHoughHighQualMulti::cid_loc_strands_buff::multi\"");
        SampledProfileTimer t(timer);
        // Adding multi_len to i, and not subtracting it from n, avoids an unsigned wrap when n is
        // shorter than a window. With n 10 and multi_len 3 the last start is 7. The mask 10 is
        // label bits 2 and 8, the two window labels.
        for (size_t i = 0; i + size_t(param.multi_len) <= n; ++i)
            if (multis[i].item && (labels[i] & 10)) voteWindow(query, param, i, multis[i], &cids, votes);
    }
    selectByUniq(idx, query, param, votes, s.clusters, candidates);
}

}  // namespace MinimizerAligner
