// Lookups of a query's minimizers in a built minimizer index: labelling with
// postings, cover and cid selection, exact-match runs, paired-read seeding
// and Hough-transform candidate selection. Stateless routines that only read
// the index; diagnostics go to standard error as param.verbose asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/assembler/minimizer/MinimerIndex.h"

namespace MinimizerAligner {

// The name of cid in seq_table, "unknown" when it has no entry.
const char* seqName(const MinimerIndex& idx, uint32_t cid);
// The single-index postings of key, or null.
const MinimerIndexItem* findSingle(const MinimerIndex& idx, uint64_t key);

struct MultiLookup {
    bool reversed = false;
    const MinimerIndexItem* item = nullptr;
};

// Single and multi lookups by posting count: above max_occ to the lq outputs.
void lableIndex(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                std::vector<const MinimerIndexItem*>& single_hq, std::vector<const MinimerIndexItem*>& single_lq,
                std::vector<MultiLookup>& multi_hq, std::vector<MultiLookup>& multi_lq);
// False as soon as a query key or a qualifying window key is missing.
bool lableIndexStrict(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                      std::vector<const MinimerIndexItem*>& singles, std::vector<MultiLookup>& multis);
// Missing keys stay null.
void lableIndexTolerant(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                        std::vector<const MinimerIndexItem*>& singles, std::vector<MultiLookup>& multis);

// Cover labels: 1 primary single, 2 primary multi, 4 later single, 8 later multi.
int32_t selectCoverItems(const Param& param, const std::vector<const MinimerIndexItem*>& singles,
                         const std::vector<MultiLookup>& multis, std::vector<int32_t>& labels);

void selectCids(const Param& param, const std::unordered_map<uint32_t, uint64_t>& counts,
                std::unordered_set<uint32_t>& cids);

struct CidHitCounts {
    int64_t count0 = 0;
    int64_t count1 = 0;
    uint64_t mask0 = 0;
    uint64_t mask1 = 0;
};

void countAndSelectCids(const Param& param, int32_t lookups0, int32_t lookups1,
                        const std::unordered_map<uint32_t, CidHitCounts>& hits, std::unordered_set<uint32_t>& cids);

// Keeps in each list only the candidates on cids both lists hold.
void keepCommonCids(const Param& param, std::vector<uint64_t>& candidates0, std::vector<uint64_t>& candidates1);

// Merges words one base apart into the lower one, then drops entries whose
// mask has fewer than n bits.
void mergeNeighbourLocations(std::map<uint64_t, uint64_t>& locations, size_t n);

struct ExactMatch {
    int64_t start = 0;
    int64_t end = 0;  // [start, end) of query minimizer indices
    std::vector<uint64_t> fwd;
    std::vector<uint64_t> rev;
};

struct MatchCandidateInfo {
    int32_t valid = 0;
    uint64_t candidate = 0;
    int32_t err = 0;
    uint64_t ref_begin = 0;
    uint64_t ref_end = 0;
    std::vector<std::vector<uint64_t>> matches;
};

// Candidate words of one query minimizer against its key's postings.
void minimizerCandidates(const MinimerIndex& idx, const Param& param, uint64_t x, uint64_t y,
                         std::vector<uint64_t>& fwd, std::vector<uint64_t>& rev);
void findMaxExactMatch(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                       std::vector<ExactMatch>& out);
// candidate: a forward word whose cid is in seq_table.
void initAlignMatchInfo(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                        uint64_t candidate, MatchCandidateInfo& info, int32_t margin);
void estimateError(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                   MatchCandidateInfo& info, int32_t margin);

struct SeedPick {
    size_t index = 0;
    size_t count = 0;
};

void selectIndexMinimizers(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                           std::vector<SeedPick>& selection);
void selectIndexMinimizersPair(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& mate0,
                               const std::vector<Minimizer>& mate1, std::vector<SeedPick>& selection0,
                               std::vector<SeedPick>& selection1);
void findSeedCids(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& mate0,
                  const std::vector<Minimizer>& mate1, const std::vector<SeedPick>& selection0,
                  const std::vector<SeedPick>& selection1, std::unordered_set<uint32_t>& cids, int32_t count);
size_t selectSeedCandidates(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                            const std::unordered_set<uint32_t>& cids, const std::vector<SeedPick>& selection,
                            std::vector<uint64_t>& seeds, int32_t count);
// count + 2 picks of each mate are used; count -2 seeds nothing.
void initSeed(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& mate0,
              const std::vector<Minimizer>& mate1, std::vector<uint64_t>& seeds0, std::vector<uint64_t>& seeds1,
              int32_t count);

// Candidate words, best first, by Hough voting over the single index.
void getAlignCandidateByHough(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                              std::vector<uint64_t>& candidates);
// Flat vote vector, handed back sorted.
void getAlignCandidateByHough2(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& param,
                               std::vector<uint64_t>& candidates, std::vector<uint64_t>& cid_loc_strands_buff);
// Repetitive minimizers vote only as far as min_cover_ratio needs.
void getAlignCandidateByHoughHighQual(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                      const Param& param, std::vector<uint64_t>& candidates,
                                      std::vector<uint64_t>& cid_loc_strands_buff);
// Votes only on cids; ties at max_candidates kept.
void getAlignCandidateByHoughCidAndHighQual(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                            const Param& param, const std::unordered_set<uint32_t>& cids,
                                            std::vector<uint64_t>& candidates,
                                            std::vector<uint64_t>& cid_loc_strands_buff);

// The cids that the query's minimizers hit most often, whatever the
// location: one hit per cid of a posting list; repetitive minimizers only
// as far as min_cover_ratio needs, least repetitive first.
void getCidCandidateByHough(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                            std::unordered_set<uint32_t>& cids);
// Both mates on the cids their votes share (or, when they share none, on the
// cids of a joint vote), then the cid-restricted selection on each.
void getPairAlignCandidateByHoughCidAndHighQual(const MinimerIndex& idx, const Param& param,
                                                const std::vector<Minimizer>& query0,
                                                const std::vector<Minimizer>& query1,
                                                std::vector<uint64_t>& candidates0,
                                                std::vector<uint64_t>& candidates1);

// Hough selection ranked by the number of distinct query minimizers behind a
// cluster (mod 64), with single and multi-index lookups voting.
void getAlignCandidateByHoughHighQualMulti(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                           const Param& param, std::vector<uint64_t>& candidates);
// The same with votes only for cids.
void getAlignCandidateByHoughCidAndHighQualMutli(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                                 const Param& param, const std::unordered_set<uint32_t>& cids,
                                                 std::vector<uint64_t>& candidates);
// The same over the caller's tolerant lookups and cover labels: singles
// labelled 1 or 4 and windows labelled 2 or 8 vote.
void getAlignCandidateByHoughCidAndHighQualMutliSel(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                                    const Param& param, const std::unordered_set<uint32_t>& cids,
                                                    const std::vector<const MinimerIndexItem*>& singles,
                                                    const std::vector<MultiLookup>& multis,
                                                    const std::vector<int32_t>& labels,
                                                    std::vector<uint64_t>& candidates);

// Cids from both mates' single and multi-index lookups (hit counts and
// masks), then the cid-restricted distinct-support selection on each mate.
void getPairAlignCandidateByHoughCidAndHighQualMulti(const MinimerIndex& idx, const Param& param,
                                                     const std::vector<Minimizer>& query0,
                                                     const std::vector<Minimizer>& query1,
                                                     std::vector<uint64_t>& candidates0,
                                                     std::vector<uint64_t>& candidates1);
// The same over cover-selected lookups: primary lookups introduce cids,
// later ones only strengthen them.
void getPairAlignCandidateByHoughCidAndHighQualMultiSel(const MinimerIndex& idx, const Param& param,
                                                        const std::vector<Minimizer>& query0,
                                                        const std::vector<Minimizer>& query1,
                                                        std::vector<uint64_t>& candidates0,
                                                        std::vector<uint64_t>& candidates1);
// The pair entry: method 1 plain Hough per mate, 2 the cid vote pair method,
// 4 the cover-selected multi method, any other the distinct-support
// selection per mate; 4 and the others keep only cids both mates reach.
void getPairAlignCandidate(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query0,
                           const std::vector<Minimizer>& query1, std::vector<uint64_t>& candidates0,
                           std::vector<uint64_t>& candidates1, int32_t method);

// Places where every lookup of the query (singles and qualifying windows,
// rarest first) agrees, by strand, each ascending. Empty when a lookup is
// missing from the index.
void getAlignPerfectCandidateByHough(const MinimerIndex& idx, const Param& param, const std::vector<Minimizer>& query,
                                     std::vector<uint64_t>& candidates_pos, std::vector<uint64_t>& candidates_neg);
// The minimizers of cid's chain at positions [start, end) on both strands
// and at end on strand 0.
void getChainRange(const MinimerIndex& idx, uint32_t cid, uint32_t start, uint32_t end, std::vector<Minimizer>& out);

}  // namespace MinimizerAligner
