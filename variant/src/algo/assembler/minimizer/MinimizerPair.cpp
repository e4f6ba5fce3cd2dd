// Read-pair candidates: cids chosen from both mates' single and multi-index
// lookups, and the entry that runs one of the pair methods.
#include <cstdio>

#include "algo/assembler/minimizer/MinimizerHoughCluster.h"
#include "base/Profile.h"

namespace MinimizerAligner {

// Records one lookup for each cid range of its item. The count adds up over calls while the mask
// collects distinct minimizers, and countAndSelectCids uses the first as a filter and the second
// for ranking.
void addCidHits(std::unordered_map<uint32_t, CidHitCounts>& hits, int mate, const MinimerIndexItem& item, int64_t count,
                uint64_t mask, bool create) {
    for (const CidRange& r : item.cid_ranges) {
        CidHitCounts* h;
        if (create) {
            h = &hits[r.cid];
        } else {
            const auto it = hits.find(r.cid);
            // Without create, a cid that no earlier lookup recorded is ignored. The result
            // therefore depends on the order of calls: creating lookups have to come first.
            if (it == hits.end()) continue;
            h = &it->second;
        }
        (mate ? h->count1 : h->count0) += count;
        (mate ? h->mask1 : h->mask0) |= mask;
    }
}

namespace {

using HitTable = std::unordered_map<uint32_t, CidHitCounts>;

void addSingle(HitTable& hits, int mate, size_t i, const MinimerIndexItem& item, bool create) {
    // One minimizer is worth one hit. The bit position wraps at 64 to fit the mask, the same way
    // the voting code forms its bits.
    addCidHits(hits, mate, item, 1, 1ULL << (i % 64), create);
}

void addWindow(HitTable& hits, int mate, size_t i, const MinimerIndexItem& item, const Param& param, bool create) {
    // A window counts as multi_len hits, so its weight equals that many single lookups. Two
    // windows of length 3 add 6 to the count even where they share minimizers, while shared bits
    // enter the mask once.
    addCidHits(hits, mate, item, param.multi_len, windowBits(i, param.multi_len), create);
}

// The three arrays run in parallel: slot i of each belongs to query minimizer i of one mate. The
// entries point into the index and are not owned here.
struct MateLookups {
    std::vector<const MinimerIndexItem*> singles;
    std::vector<MultiLookup> multis;
    std::vector<int32_t> labels;
};

}  // namespace

void getPairAlignCandidateByHoughCidAndHighQualMulti(const MinimerIndex& idx, const Param& param,
                                                     const std::vector<Minimizer>& query0,
                                                     const std::vector<Minimizer>& query1,
                                                     std::vector<uint64_t>& candidates0,
                                                     std::vector<uint64_t>& candidates1) {
    // When startPair returns false there is nothing to look up, and the function leaves before any
    // labelling or voting.
    if (!startPair(idx, param, candidates0, candidates1)) return;
    const std::vector<Minimizer>* queries[2] = {&query0, &query1};
    std::vector<const MinimerIndexItem*> sh[2], sl[2];
    std::vector<MultiLookup> mh[2], ml[2];
    // Index 0 is query0 and index 1 is query1 in every array. The same number goes to addCidHits
    // as mate, where it selects count0 and mask0 or count1 and mask1.
    for (int m = 0; m < 2; ++m) lableIndex(idx, *queries[m], param, sh[m], sl[m], mh[m], ml[m]);
    HitTable hits;
    {
        static ProfileCounter* const timer =
            getProfileCounter("\"getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::single_hq\"");
        SampledProfileTimer t(timer);
        // Every lookup in this function may create a cid entry, so the order of the three blocks
        // does not change the table.
        for (int m = 0; m < 2; ++m)
            for (size_t i = 0; i < sh[m].size(); ++i)
                if (sh[m][i]) addSingle(hits, m, i, *sh[m][i], true);
    }
    {
        static ProfileCounter* const timer =
            getProfileCounter("\"getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::multi_hq\"");
        SampledProfileTimer t(timer);
        for (int m = 0; m < 2; ++m)
            for (size_t i = 0; i < mh[m].size(); ++i)
                if (mh[m][i].item) addWindow(hits, m, i, *mh[m][i].item, param, true);
    }
    {
        static ProfileCounter* const timer =
            getProfileCounter("\"getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::multi_lq\"");
        SampledProfileTimer t(timer);
        // Uses the same starts 0, 4, 8 and so on as the later voting, so a frequent window that
        // helps to choose a cid is also one that votes inside it.
        for (int m = 0; m < 2; ++m)
            for (size_t i = 0; i < ml[m].size(); i += 4)
                if (ml[m][i].item) addWindow(hits, m, i, *ml[m][i].item, param, true);
    }
    std::unordered_set<uint32_t> cids;
    // Zero lookups give a bar of 0, so no cid is dropped for too few hits and the selection rests
    // on distinct support alone.
    countAndSelectCids(param, 0, 0, hits, cids);
    // The cids were chosen from both mates, but each mate votes separately. One mate can thus end
    // with candidates while the other has none, and no common-cid filter is applied here.
    getAlignCandidateByHoughCidAndHighQualMutli(idx, query0, param, cids, candidates0);
    getAlignCandidateByHoughCidAndHighQualMutli(idx, query1, param, cids, candidates1);
    if (param.verbose) fputc('\n', stderr);
}

void getPairAlignCandidateByHoughCidAndHighQualMultiSel(const MinimerIndex& idx, const Param& param,
                                                        const std::vector<Minimizer>& query0,
                                                        const std::vector<Minimizer>& query1,
                                                        std::vector<uint64_t>& candidates0,
                                                        std::vector<uint64_t>& candidates1) {
    if (!startPair(idx, param, candidates0, candidates1)) return;
    const std::vector<Minimizer>* queries[2] = {&query0, &query1};
    // Kept per thread to reuse its memory. Labelling and cover selection reassign all three arrays
    // for both mates before they are read, so nothing carries over from an earlier pair.
    static thread_local MateLookups mates[2];
    std::unordered_set<uint32_t> cids;
    {
        static ProfileCounter* const cidTimer = getProfileCounter("\"getPairAlignCandidateByHoughCidAndHighQualMulti::cid\"");
        SampledProfileTimer ct(cidTimer);
        int32_t cover[2] = {0, 0};
        {
            static ProfileCounter* const timer =
                getProfileCounter("\"getPairAlignCandidateByHoughCidAndHighQualMulti::cid::label_select_index\"");
            SampledProfileTimer t(timer);
            for (int m = 0; m < 2; ++m) {
                // Labelling has to come before cover selection, which works on the arrays it
                // fills. The tolerant form is used, so minimizers missing from the index just
                // leave empty slots.
                lableIndexTolerant(idx, *queries[m], param, mates[m].singles, mates[m].multis);
                cover[m] = selectCoverItems(param, mates[m].singles, mates[m].multis, mates[m].labels);
            }
        }
        HitTable hits;
        // Primary lookups found cids; later ones (labels 4 and 8) only strengthen them.
        const auto addKind = [&](ProfileCounter* counter, int32_t label, bool multi) {
            SampledProfileTimer t(counter);
            for (int m = 0; m < 2; ++m) {
                const MateLookups& l = mates[m];
                for (size_t i = 0; i < l.labels.size(); ++i) {
                    // A position can carry several label bits, so each call tests one bit and
                    // handles one kind of lookup. A slot with both 1 and 2 is thus counted once as
                    // a single and once as a window.
                    if (!(l.labels[i] & label)) continue;
                    if (multi) {
                        // Only label 2 may create cid entries here, and only label 1 in the branch
                        // below. Later lookups exist to fill up cover and have many items, so
                        // letting them create entries would bring in many weakly supported cids.
                        if (l.multis[i].item) addWindow(hits, m, i, *l.multis[i].item, param, label == 2);
                    } else if (l.singles[i]) {
                        addSingle(hits, m, i, *l.singles[i], label == 1);
                    }
                }
            }
        };
        static ProfileCounter* const counters[4] = {
            getProfileCounter("\"getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::single\""),
            getProfileCounter("\"getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::multi\""),
            getProfileCounter("\"getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::single_low\""),
            getProfileCounter("\"getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::multi_low\"")};
        // The two primary kinds must run before the two later ones. In the other order, labels 4
        // and 8 would meet an empty table and their hits would be lost.
        addKind(counters[0], 1, false);
        addKind(counters[1], 2, true);
        addKind(counters[2], 4, false);
        addKind(counters[3], 8, true);
        static ProfileCounter* const timer =
            getProfileCounter("\"getPairAlignCandidateByHoughCidAndHighQualMulti::cid::select\"");
        SampledProfileTimer t(timer);
        // The covers act as the expected number of hits: with 30 and 28, a cid needs a summed
        // count of at least 29 from both mates.
        countAndSelectCids(param, cover[0], cover[1], hits, cids);
    }
    {
        static ProfileCounter* const timer = getProfileCounter("\"getAlignCandidateByHoughCidAndHighQualMutliSel\"");
        SampledProfileTimer t(timer);
        // The lookups and labels from cid selection are used again, which avoids a second walk of
        // the index and makes the votes come from the same entries that chose the cids.
        getAlignCandidateByHoughCidAndHighQualMutliSel(idx, query0, param, cids, mates[0].singles, mates[0].multis,
                                                       mates[0].labels, candidates0);
        getAlignCandidateByHoughCidAndHighQualMutliSel(idx, query1, param, cids, mates[1].singles, mates[1].multis,
                                                       mates[1].labels, candidates1);
    }
    if (param.verbose) fputc('\n', stderr);
}

void getPairAlignCandidate(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query0,
                           const std::vector<Minimizer>& query1, std::vector<uint64_t>& candidates0,
                           std::vector<uint64_t>& candidates1, int32_t method) {
    // Both lists are cleared before the check, so a rejected param gives two empty lists.
    candidates0.clear();
    candidates1.clear();
    if (!checkParam(param)) return;
    switch (method) {
        case 1:
            // The mates are handled independently here and their results are not compared, so the
            // two lists may name different cids.
            getAlignCandidateByHough(idx, query0, param, candidates0);
            getAlignCandidateByHough(idx, query1, param, candidates1);
            break;
        case 2:
            getPairAlignCandidateByHoughCidAndHighQual(idx, param, query0, query1, candidates0, candidates1);
            break;
        case 4:
            getPairAlignCandidateByHoughCidAndHighQualMultiSel(idx, param, query0, query1, candidates0, candidates1);
            // The cid set is shared, yet a cid in it may have produced candidates for just one
            // mate. This step removes such words, so both lists name the same cids or are both
            // empty.
            keepCommonCids(param, candidates0, candidates1);
            break;
        // Any value other than 1, 2 and 4 lands here, 3 included. The mates vote over the whole
        // index without a cid filter, and the pairing is enforced only afterwards by the
        // common-cid step.
        default:
            getAlignCandidateByHoughHighQualMulti(idx, query0, param, candidates0);
            getAlignCandidateByHoughHighQualMulti(idx, query1, param, candidates1);
            keepCommonCids(param, candidates0, candidates1);
            break;
    }
    if (param.verbose > 1) fprintf(stderr, "Final candidates %d %d:\n", int(candidates0.size()), int(candidates1.size()));
    if (param.verbose > 2) {
        printWordList(idx, candidates0);
        printWordList(idx, candidates1);
    }
}

}  // namespace MinimizerAligner
