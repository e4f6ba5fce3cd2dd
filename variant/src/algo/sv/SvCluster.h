// The cluster stage of LongReadSV: sorted signatures are cut into groups,
// each group's signatures become one-signature candidates per read
// (insertions, deletions, segment links, other breakend pairs), which are
// merged first along their sorted order and then over all close pairs. The
// candidates are annotated with coverage and filter bits, and segment links
// whose ends lead to one place elsewhere add insertions there.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/sv/LongReadSv.h"
#include "algo/sv/LongReadSvFiles.h"

class thread_coop;

class SvCluster {
public:
    // A close pair of candidates i < j with their distance.
    struct Pair {
        int32_t i;
        int32_t j;
        double dist;
        bool operator==(const Pair& o) const { return i == o.i && j == o.j && dist == o.dist; }
    };

    // Everything is borrowed and must outlive the clustering; pool may be
    // null (everything runs on the calling thread).
    SvCluster(const SvContigTable& contigs, const ReadNameBuffer& names, const LongReadSV::Param& param,
              const std::vector<std::vector<uint64_t>>& coverage, uint32_t meanReadLength, thread_coop* pool);

    // The clustering distance; at most max_cluster_dist is close.
    double distance(const SVCandidate& a, const SVCandidate& b) const;
    // y's signatures join x: ranges widen, positions and len move to the
    // support-weighted mean, reads of names x lacks are added.
    static void absorb(SVCandidate& x, const SVCandidate& y);

    // Group boundaries of the sorted signatures: group k is
    // [bounds[k], bounds[k + 1]).
    std::vector<size_t> groups(const std::vector<SvEdgeSignature>& sigs) const;
    // Clusters every group of sigs and appends the candidates in group order.
    void cluster(const std::vector<SvEdgeSignature>& sigs, std::vector<SVCandidate>& out) const;
    // One group [first, last) of sigs into out.
    void cluster_fine(int group, const std::vector<SvEdgeSignature>& sigs, size_t first, size_t last,
                      std::vector<SVCandidate>& out) const;
    // Merges runs of close neighbours of a sorted sequence.
    void cluster_scan(const std::vector<SVCandidate>& in, std::vector<SVCandidate>& out) const;
    // Hierarchical merge of close pairs, never joining two candidates that
    // hold the same read entry; the roots are annotated and appended to out.
    void cluster_tree(std::vector<SVCandidate> candidates, std::vector<SVCandidate>& out) const;
    // The close pairs of list sorted by (distance, i, j), found by a sweep
    // along breakend 1 within the reach the distance bound allows.
    std::vector<Pair> closePairs(const std::vector<SVCandidate>& list) const;

    // Coverage at the breakends (and a deletion's middle), read spread and
    // filter bits (1 high depth, 2 low depth, 4 low support); nothing for a
    // segment link.
    void annotate(SVCandidate& c) const;
    // Insertions from segment links whose end breakends lead to one place;
    // each merges into a close candidate there or is appended. Returns the
    // number of insertions made.
    int generate_sv(std::vector<SVCandidate>& candidates) const;

private:
    void makeCandidates(const std::vector<SvEdgeSignature>& sigs, const std::vector<uint32_t>& links,
                        const std::vector<SvEdgeSignature>& indels, const std::vector<uint32_t>& bnds,
                        std::vector<SVCandidate> lists[4]) const;
    void print(const char* prefix, const SVCandidate& c, const char* suffix) const;

    const SvContigTable& contigs_;
    const ReadNameBuffer& names_;
    const LongReadSV::Param& param_;
    const std::vector<std::vector<uint64_t>>& coverage_;
    uint32_t meanReadLength_;
    thread_coop* pool_;
};

// Indices of the candidates of list (ordered by breakend 1 position) from
// hint on whose breakend 2 lies above start and breakend 1 below end,
// skipping filtered ones when asked; returns the index where the scan
// stopped.
size_t candidatesInWindow(const std::vector<SVCandidate>& list, size_t hint, int32_t start, int32_t end,
                          bool skipFiltered, std::vector<size_t>& out);
// True when lower <= v < upper.
inline bool inRange(int64_t v, int64_t lower, int64_t upper) { return v >= lower && v < upper; }
