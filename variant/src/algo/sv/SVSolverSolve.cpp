// Breakend solving: every pair of breakends whose haplotypes overlap exactly,
// one read against the other's reverse complement, becomes a candidate
// adjacency; each breakend then takes at most one, largest overlap first.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>

#include "algo/assembler/sw/Cigar.h"
#include "algo/sv/SVSolver.h"
#include "algo/sv/SeedIndex.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"

namespace {

// Where b1's seed search runs in b2's haplotype: [L, E), empty when shorter
// than a seed.
struct SeedWindow {
    int64_t begin = 0;
    int64_t end = 0;
};

// Gives 20 for the default min_match, 15 for 15, and still 20 for 50, where examinePair() asks for
// the full 50. A seed thus fits in every haplotype that addBreakend() lets in.
int seedLength(const SVSolver::Param& p) {
    return int(std::min(uint32_t(p.min_match), uint32_t(p.max_seed_len)));
}

// J: how far b1's seed reaches past its inserted bases into its reference side.
int seedReach(const SVSolver::Breakend& b1, int k) { return std::max(0, k - b1.insertLength()); }

// b1's seed start in its haplotype.
int seedStart(const SVSolver::Breakend& b1, int k) { return std::max(0, b1.insertLength() - k); }

// A hit at m means a homology of m + reach - ins2. With the default limits and seed, 60 inserted
// bases in a haplotype of 200 and a reach of 0, lo is 30 and hi 110: the window is [30, 130), hits
// start from 30 to 110, and the homology runs from -30 to 50.
SeedWindow seedWindow(const SVSolver::Breakend& b2, int reach, int k, const SVSolver::Param& p) {
    const int64_t ins2 = b2.insertLength();
    const int64_t s2 = int64_t(b2.hap.size());
    const int64_t lo = std::max<int64_t>(0, ins2 - p.max_insertion);
    const int64_t hi = std::min<int64_t>(s2, ins2 + p.max_overlap);
    SeedWindow w;
    w.begin = std::max<int64_t>(0, lo - reach);
    w.end = std::min<int64_t>(std::max<int64_t>(0, hi - reach) + k, s2);
    return w;
}

}  // namespace

// An L side with CIGAR 5I10M2D20M and count 15 uses up 10M, crosses 2D and takes 5 of 20M, so the
// offset is 17; an R side with 20M2D10M5I gives -17.
int SVSolver::Breakend::refOffset(int count) const {
    if (count <= 0) return 0;
    const Cigar ops(cigar);
    // With one operation or none there is nothing past the skipped one, so a breakend without a
    // CIGAR gets no shift.
    if (ops.size() <= 1) return 0;
    const int n = int(ops.size());
    // From the junction: L reads the CIGAR forward past its first
    // operation, R backward past its last.
    const bool left = orient == 'L';
    int64_t sum = 0;
    int64_t rest = count;
    int64_t result = -1;
    for (int step = 0; step < n - 1; ++step) {
        const uint32_t e = ops[size_t(left ? step + 1 : n - 2 - step)];
        const uint32_t op = Cigar::getOp(e);
        const int64_t len = Cigar::getLength(e);
        const bool hap = CigarOperator::consumesReadBases(op);
        const bool ref = CigarOperator::consumesReferenceBases(op);
        // Strictly greater: a count that ends with an operation goes on over a deletion behind it,
        // to the reference place of the next haplotype base. In 5I10M2D20M an L side's count of 10
        // gives 12, not 10.
        if (hap && len > rest) {
            result = ref ? sum + rest : sum;
            break;
        }
        if (hap) rest -= len;
        if (ref) sum += len;
    }
    if (result < 0) result = sum;
    return int(left ? result : -result);
}

void SVSolver::examinePair(std::vector<Adjacency>& out, const Breakend& b1, const Breakend& b2,
                           const std::vector<int>& hits) const {
    const int k = seedLength(param_);
    const int64_t p = seedStart(b1, k);
    const int64_t s1 = int64_t(b1.hap.size());
    const int64_t s2 = int64_t(b2.hap.size());
    const int64_t ins1 = b1.insertLength();
    const int64_t ins2 = b2.insertLength();
    for (int m : hits) {
        // b1's character i faces b2's character m + k + p - 1 - i.
        int64_t top, d;  // b1's first compared index + 1, b2's first compared index
        // The facing stretch is cut where either haplotype ends. With s1 100, s2 80, k 20, p 0 and
        // m 10, b1's index 29 faces b2's index 0, so top is 30, d 0 and the overlap 30. With s1 40
        // and m 30 all of b1 faces b2: top is 40, d 10 and the overlap 40.
        if (s1 - k - p < m) {
            top = s1;
            d = m + k + p - s1;
        } else {
            top = m + k + p;
            d = 0;
        }
        const int64_t overlap = std::min(top, s2 - d);
        if (overlap < param_.min_match) continue;
        // b2[d + t] against the complement of b1[top - 1 - t], which is the
        // reverse complement of b1 at s1 - top + t.
        if (memcmp(b2.hap.data() + d, b1.rcHap.data() + (s1 - top), size_t(overlap)) != 0) continue;
        // If m + k + p is 30, 5 inserted bases on either side leave h = 20, bases that both
        // reference sides hold; 20 on either side give -10, ten bases inserted between them.
        const int32_t h = int32_t(m + k + p - ins1 - ins2);
        // An R side at 110 with an offset of -10 comes to 100, so an L side at 101 follows it at
        // once. The test below then ends the call, and the pair's later hits are not looked at.
        const int32_t o1 = h > 0 ? b1.refOffset(h) : 0;
        const int32_t o2 = h > 0 ? b2.refOffset(h) : 0;
        // An R side followed at once by an L side is the reference itself.
        if (b1.contig == b2.contig && b1.orient != b2.orient && o2 == -o1 &&
            int64_t(b1.pos) + o1 == int64_t(b2.pos) - 1 + (b2.orient == 'R' ? 2 : 0))
            return;
        Adjacency a;
        a.overlap = int32_t(overlap);
        a.homology = h;
        a.offset1 = o1;
        a.offset2 = o2;
        a.b1 = &b1;
        a.b2 = &b2;
        out.push_back(a);
    }
}

void SVSolver::indexSeeds() {
    ordered_.clear();
    ordered_.reserve(breakends_.size());
    const int k = seedLength(param_);
    seeds_ = std::make_unique<SeedIndex>(k);
    // solveChunk() turns a hit's text number into a breakend through ordered_, so the list and the
    // index must be filled in step, in map order. The pointers hold because map nodes do not move.
    for (const auto& kv : breakends_) {
        const Breakend& b = kv.first;
        ordered_.push_back(&b);
        // The union of b's windows over every seed reach 0..k.
        const SeedWindow widest = seedWindow(b, k, k, param_);
        // Both ends of a window fall as the reach grows. With 60 inserted bases, reach 20 gives
        // [10, 110) and reach 0 gives [30, 130), so [10, 130) is indexed.
        const SeedWindow nearest = seedWindow(b, 0, k, param_);
        seeds_->add(b.hap.data(), int(widest.begin), int(nearest.end));
    }
    seeds_->build();
}

void SVSolver::solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                          BreakendMap::const_iterator last) const {
    static ProfileCounter* counter = getProfileCounter("svsolver_solve");
    ProfileTimer timer(counter);
    const int k = seedLength(param_);
    uint32_t ordinal = uint32_t(std::distance(breakends_.begin(), first));
    std::vector<SeedIndex::Hit> hits;
    std::vector<int> positions;
    for (auto it = first; it != last; ++it, ++ordinal) {
        const Breakend& b1 = it->first;
        const int p = seedStart(b1, k);
        const int reach = seedReach(b1, k);
        // The reverse complement of b1's seed: bases p to p + k - 1 of hap start at s1 - p - k in
        // rcHap.
        const char* pattern = b1.rcHap.data() + (b1.hap.size() - size_t(p) - size_t(k));
        hits.clear();
        seeds_->find(pattern, ordinal, hits);
        for (size_t i = 0; i < hits.size();) {
            const uint32_t text = hits[i].text;
            const Breakend& b2 = *ordered_[text];
            const SeedWindow w = seedWindow(b2, reach, k, param_);
            positions.clear();
            for (; i < hits.size() && hits[i].text == text; ++i)
                if (w.end - w.begin >= k && int64_t(hits[i].pos) >= w.begin && int64_t(hits[i].pos) + k <= w.end)
                    positions.push_back(int(hits[i].pos));
            if (!positions.empty()) examinePair(out, b1, b2, positions);
        }
    }
}

void SVSolver::solveChunkByScan(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                                BreakendMap::const_iterator last) const {
    const int k = seedLength(param_);
    std::vector<int> positions;
    for (auto it = first; it != last; ++it) {
        const Breakend& b1 = it->first;
        const int p = seedStart(b1, k);
        const int reach = seedReach(b1, k);
        const char* pattern = b1.rcHap.data() + (b1.hap.size() - size_t(p) - size_t(k));
        // Starts at b1 itself, so a pair is met only from its smaller key, and a breakend may also
        // match itself.
        for (auto jt = it; jt != breakends_.end(); ++jt) {
            const Breakend& b2 = jt->first;
            const SeedWindow w = seedWindow(b2, reach, k, param_);
            positions.clear();
            for (int64_t m = w.begin; m + k <= w.end; ++m)
                if (memcmp(b2.hap.data() + m, pattern, size_t(k)) == 0) positions.push_back(int(m));
            if (!positions.empty()) examinePair(out, b1, b2, positions);
        }
    }
}

void SVSolver::solve() {
    indexSeeds();
    adjacencies_.clear();
    thread_coop* pool = context->pool;
    const size_t chunk = size_t(param_.chunk_size);
    if (pool && chunk != 0 && breakends_.size() > chunk) {
        // 250 breakends in chunks of 100 make three tasks, the last with 50. The lists are sized
        // before any task starts, so the addresses handed out stay valid.
        const size_t count = (breakends_.size() + chunk - 1) / chunk;
        std::vector<std::vector<Adjacency>> lists(count);
        std::vector<std::future<void>> tasks;
        tasks.reserve(count);
        auto first = breakends_.cbegin();
        for (size_t c = 0; c < count; ++c) {
            auto last = first;
            for (size_t i = 0; i < chunk && last != breakends_.cend(); ++i) ++last;
            std::vector<Adjacency>* list = &lists[c];
            tasks.push_back(coop_async(pool, [this, list, first, last] { solveChunk(*list, first, last); }));
            first = last;
        }
        coop_wait_all(pool, tasks);
        for (const auto& list : lists) adjacencies_.insert(adjacencies_.end(), list.begin(), list.end());
    } else {
        solveChunk(adjacencies_, breakends_.cbegin(), breakends_.cend());
    }

    const BreakendOrder order;
    // The sort is stable so that several hits of one pair, equal in overlap, keep the order of
    // their positions.
    std::stable_sort(adjacencies_.begin(), adjacencies_.end(), [&order](const Adjacency& a, const Adjacency& b) {
        if (a.overlap != b.overlap) return a.overlap > b.overlap;
        if (a.b1 != b.b1) return order(*a.b1, *b.b1);
        if (a.b2 != b.b2) return order(*a.b2, *b.b2);
        return false;
    });

    for (Adjacency& a : adjacencies_) {
        if (param_.dump_matches)
            fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.overlap, a.homology, a.b1->contig.c_str(),
                    a.b1->pos + 1, a.b1->orient, a.b1->support, a.b2->contig.c_str(), a.b2->pos + 1, a.b2->orient,
                    a.b2->support);
        Adjacency*& v1 = breakends_.find(*a.b1)->second;
        Adjacency*& v2 = breakends_.find(*a.b2)->second;
        // An adjacency is passed over when either side already has a mate with an earlier place in
        // the order. The map keeps pointers into adjacencies_, so this must follow the sort and
        // the vector must not change afterwards.
        if (v1 || v2) continue;
        v1 = &a;
        v2 = &a;
    }
}
