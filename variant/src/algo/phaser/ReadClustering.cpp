/*
 * Clusters reads by their allele codes and supplies the windowing and grading around that.
 * clusterReads alternates between assigning reads to their nearest centre and recomputing centres
 * by majority vote, adding the worst-fitting read as a new centre while some read still differs
 * from its centre. The assign and dist vectors run parallel to reads and are rewritten on each
 * assignment, so they match the centres only until those change again.
 */
#include "algo/phaser/ReadClustering.h"

#include <algorithm>
#include <array>

namespace PHASER {

// An unknown code never counts as a difference: {0, 1, -1} against {1, 1, 0} is 1. A read with no
// known code is at distance 0 from every centre.
int alleleDistance(const AlleleVector& a, const AlleleVector& b) {
    int d = 0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] >= 0 && b[i] >= 0 && a[i] != b[i]) ++d;
    return d;
}

int nearestCenter(const AlleleVector& read, const std::vector<AlleleVector>& centers, int& dist) {
    int best = -1;
    dist = 0;
    for (size_t c = 0; c < centers.size(); ++c) {
        const int d = alleleDistance(read, centers[c]);
        if (c == 0 || d < dist) {
            dist = d;
            best = int(c);
        } else if (d == dist) {
            // A tie clears the index but keeps the distance, and a later, strictly nearer centre
            // still wins: distances 2, 2, 1 give index 2, while 1, 2, 1 give -1 with dist 1.
            best = -1;
        }
    }
    return best;
}

void assignReads(const std::vector<AlleleVector>& reads, const std::vector<AlleleVector>& centers,
                 std::vector<int32_t>& assign, std::vector<int32_t>& dist) {
    assign.assign(reads.size(), -1);
    dist.assign(reads.size(), 0);
    for (size_t r = 0; r < reads.size(); ++r) {
        int d = 0;
        assign[r] = nearestCenter(reads[r], centers, d);
        dist[r] = d;
    }
}

void updateCenters(const std::vector<AlleleVector>& reads, const std::vector<int32_t>& assign,
                   std::vector<AlleleVector>& centers) {
    if (reads.empty()) return;
    // The first read sets the width, so all reads must be at least that long. Codes of 4 and above
    // get no vote.
    const size_t n = reads[0].size();
    std::vector<std::array<int, 4>> counts(n);
    for (size_t c = 0; c < centers.size(); ++c) {
        for (auto& k : counts) k.fill(0);
        for (size_t r = 0; r < reads.size(); ++r) {
            // Tied reads carry -1 and so vote for no centre.
            if (assign[r] != int(c)) continue;
            for (size_t i = 0; i < n; ++i)
                if (reads[r][i] >= 0 && reads[r][i] < 4) ++counts[i][size_t(reads[r][i])];
        }
        centers[c].assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            int best = 0;
            for (int k = 1; k < 4; ++k)
                if (counts[i][size_t(k)] > counts[i][size_t(best)]) best = k;
            centers[c][i] = best;
        }
    }
}

// Expects loci in ascending order. Loci 100, 150, 220 with span 100 give [0, 2) and [2, 3); the
// sum is taken in 64 bits so that it cannot wrap near the top of the range.
std::vector<std::pair<size_t, size_t>> cutWindows(const std::vector<uint32_t>& loci, uint32_t span) {
    std::vector<std::pair<size_t, size_t>> w;
    for (size_t a = 0; a < loci.size();) {
        size_t b = a + 1;
        while (b < loci.size() && uint64_t(loci[b]) <= uint64_t(loci[a]) + span) ++b;
        w.emplace_back(a, b);
        a = b;
    }
    return w;
}

uint8_t windowStatus(size_t nCenters, int poorReads, size_t nReads) {
    // The limit is inclusive: of 20 reads, 2 poor ones give status 3 and 1 does not. With no reads
    // the comparison is 0 >= 0, so the status is 3 too.
    if (nCenters > 3 || poorReads >= 0.1 * double(nReads)) return 3;
    return nCenters == 1 ? 2 : 0;
}

namespace {

bool hasUnknown(const AlleleVector& v) { return std::find(v.begin(), v.end(), -1) != v.end(); }

long sumOf(const std::vector<int32_t>& v) {
    long s = 0;
    for (int32_t x : v) s += x;
    return s;
}

}  // namespace

void clusterReads(int maxCenters, int maxIter, const std::vector<AlleleVector>& reads,
                  std::vector<AlleleVector>& centers, std::vector<int32_t>& assign, std::vector<int32_t>& dist) {
    centers.clear();
    if (reads.empty()) {
        assign.clear();
        dist.clear();
        return;
    }
    // The read with the most known sites becomes the first centre, the earliest one on a tie.
    size_t seed = 0;
    long most = -1;
    for (size_t r = 0; r < reads.size(); ++r) {
        const long known = long(std::count_if(reads[r].begin(), reads[r].end(), [](int32_t x) { return x >= 0; }));
        if (known > most) {
            most = known;
            seed = r;
        }
    }
    centers.push_back(reads[seed]);
    assignReads(reads, centers, assign, dist);
    // Unknown sites in a centre would match any read, so a majority vote fills them. The vote
    // recomputes all centres, not just the new one.
    if (hasUnknown(centers.back())) {
        updateCenters(reads, assign, centers);
        assignReads(reads, centers, assign, dist);
    }
    while (true) {
        // Reads are not empty here, so the maximum exists. A tied read keeps its distance and can
        // be picked as well.
        const auto far = std::max_element(dist.begin(), dist.end());
        if (*far <= 0) break;
        if (int(centers.size()) >= maxCenters) break;
        centers.push_back(reads[size_t(far - dist.begin())]);
        assignReads(reads, centers, assign, dist);
        if (hasUnknown(centers.back())) {
            updateCenters(reads, assign, centers);
            assignReads(reads, centers, assign, dist);
        }
        const long s0 = sumOf(dist);
        if (s0 > 0) {
            for (int it = 0; it < maxIter; ++it) {
                updateCenters(reads, assign, centers);
                assignReads(reads, centers, assign, dist);
                const long s = sumOf(dist);
                // Refinement stops once the total distance is no lower than before refinement
                // began; s0 is not updated between rounds, so maxIter bounds the rest.
                if (s == 0 || s >= s0) break;
            }
        }
    }
    std::vector<int> count(centers.size(), 0);
    int assigned = 0;
    for (int32_t a : assign)
        if (a >= 0) {
            ++count[size_t(a)];
            ++assigned;
        }
    std::vector<AlleleVector> kept;
    // A centre needs a tenth of the assigned reads: of 30, a cluster of 2 goes and one of 3 stays.
    for (size_t c = 0; c < centers.size(); ++c)
        if (double(count[c]) >= 0.1 * double(assigned)) kept.push_back(std::move(centers[c]));
    centers = std::move(kept);
    // Removal shifts the centre indexes and leaves some reads without their centre, so all reads
    // are assigned afresh.
    assignReads(reads, centers, assign, dist);
}

}  // namespace PHASER
