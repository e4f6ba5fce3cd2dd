// Shared by the Hough-transform candidate searches: the cluster of
// nearby vote bins, the clustering walk, window masks and words, and the
// candidate listing of the diagnostics.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembler/minimizer/MinimizerSearch.h"

namespace MinimizerAligner {

struct HoughCluster {
    uint8_t strand;
    uint32_t cid;
    uint64_t sum;  // sum of bin count x bin loc
    uint32_t loc;  // sum / count
    uint32_t count;
    uint64_t mask;  // query minimizers (mod 64) behind the votes joined
    uint32_t uniq;  // bits set in mask

    uint64_t word() const { return uint64_t(cid) << 32 | uint64_t(loc) << 1 | strand; }
};

// Bins arrive in ascending word order; each strand keeps one open cluster,
// joined while the cid agrees and the bin lies within cluster_dist of the
// cluster's moving mean.
class HoughClusterer {
public:
    HoughClusterer(const Param& param, std::vector<HoughCluster>& clusters)
        : dist_(uint32_t(param.cluster_dist)), clusters_(clusters) {
        clusters_.clear();
    }
    void add(uint64_t w, uint32_t c, uint64_t mask = 0) {
        const uint32_t s = wordStrand(w), cid = wordCid(w), loc = wordPos(w);
        const int open = open_[s];
        if (open >= 0) {
            HoughCluster& K = clusters_[size_t(open)];
            if (K.cid == cid && K.loc + dist_ >= loc) {
                K.sum += uint64_t(c) * loc;
                K.count += c;
                K.loc = uint32_t(K.sum / K.count);
                K.mask |= mask;
                return;
            }
        }
        clusters_.push_back(HoughCluster{uint8_t(s), cid, uint64_t(c) * loc, loc, c, mask, 0});
        open_[s] = int(clusters_.size()) - 1;
    }

private:
    uint32_t dist_;
    std::vector<HoughCluster>& clusters_;
    int open_[2] = {-1, -1};
};

inline char strandSign(uint64_t w) { return wordStrand(w) ? '-' : '+'; }

// "name+loc," per word, then a newline.
inline void printWordList(const MinimerIndex& idx, const std::vector<uint64_t>& words) {
    for (uint64_t w : words) fprintf(stderr, "%s%c%d,", seqName(idx, wordCid(w)), strandSign(w), int(wordPos(w)));
    fputc('\n', stderr);
}

// The mask bits of a window of len minimizers starting at start: bit
// start mod 64 upward, bits past 63 dropped.
inline uint64_t windowBits(size_t start, int32_t len) {
    const uint64_t run = len >= 64 ? ~0ULL : (1ULL << len) - 1;
    return run << (start % 64);
}

// The query-side word of a window lookup starting at i, in the posting
// convention of the multi index.
inline uint64_t windowQueryWord(const std::vector<Minimizer>& query, size_t i, int32_t len, bool reversed) {
    return reversed ? query[i].y | 1 : query[i + size_t(len) - 1].y & ~1ULL;
}

// Adds one lookup of mate (0 or 1) to the hit table: count and mask go to
// every cid of the posting list once; without create only to cids already
// in the table.
void addCidHits(std::unordered_map<uint32_t, CidHitCounts>& hits, int mate, const MinimerIndexItem& item, int64_t count,
                uint64_t mask, bool create);

// False (with a message) when the index has not been built.
bool checkBuilt(const MinimerIndex& idx);

// The start of every pair routine: clears both mates' candidates; false when
// param or idx cannot be used.
inline bool startPair(const MinimerIndex& idx, const Param& param, std::vector<uint64_t>& candidates0,
                      std::vector<uint64_t>& candidates1) {
    candidates0.clear();
    candidates1.clear();
    return checkParam(param) && checkBuilt(idx);
}

}  // namespace MinimizerAligner
