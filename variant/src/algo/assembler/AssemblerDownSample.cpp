// Read downsampling before assembly. Every call runs its own minimal-standard
// generator from seed 1, so the same clips are kept on every run.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/LehmerDraws.h"
#include "readdata/reads/ReadClip.h"


// Thins read clips before assembly in two ways. downSample2 works by depth: it visits positions
// from shallow to deep and draws clips at random until each position has enough, counting a kept
// clip over its whole span, so later positions need fewer draws. The downSampleByPosition forms
// work by start: sampleByStart sorts clips into one bucket per start position and caps the buckets
// at a common size that meets a target number. With keepMates both bring in the mates of kept
// clips, which can push the result past the cap or target. The shuffles of a call share one
// generator, so an added, dropped or reordered draw changes the later choices.
void AssemblerBase::downSample2(const std::vector<ReadClip>& reads, std::vector<bool>& keep, const GenomeLoc& loc,
                                int maxDepth, bool keepMates) {
    const size_t N = reads.size();
    keep.assign(N, false);
    // No position can be deeper than the number of clips, so nothing needs dropping.
    if (N <= size_t(std::max(maxDepth, 0))) {
        keep.assign(N, true);
        return;
    }
    const int64_t W = std::max<int64_t>(int64_t(loc.stop) - loc.start, 0);
    // Each clip's span as window positions [a, b).
    std::vector<std::pair<int32_t, int32_t>> span(N);
    std::vector<int32_t> depth(size_t(W) + 1, 0);
    for (size_t i = 0; i < N; ++i) {
        const int64_t a = std::max<int64_t>(int64_t(reads[i].sloc) - loc.start, 0);
        const int64_t b = std::min<int64_t>(int64_t(reads[i].eloc) - loc.start, W);
        // A clip outside the window gets an empty span. It is no candidate at any position, so
        // once thinning starts it can be kept only as a mate.
        span[i] = {int32_t(a), int32_t(std::max(a, b))};
        for (int64_t p = a; p < b; ++p) depth[size_t(p)] += 1;
    }
    bool deep = false;
    for (int64_t p = 0; p < W; ++p) deep = deep || depth[size_t(p)] > maxDepth;
    if (!deep) {
        keep.assign(N, true);
        return;
    }
    // Candidates of every position, in clip order, as one flat table.
    std::vector<size_t> first(size_t(W) + 1, 0);
    // Running sums mark where each position's candidates start: depths 2, 0, 3 give 0, 2, 2, 5.
    for (int64_t p = 0; p < W; ++p) first[size_t(p) + 1] = first[size_t(p)] + size_t(depth[size_t(p)]);
    std::vector<int32_t> cand(first[size_t(W)]);
    {
        // Write cursors, copied so that first still holds the starts afterwards.
        std::vector<size_t> fill(first.begin(), first.end() - 1);
        for (size_t i = 0; i < N; ++i)
            for (int32_t p = span[i].first; p < span[i].second; ++p) cand[fill[size_t(p)]++] = int32_t(i);
    }
    std::vector<int32_t> mate(N, -1);
    if (keepMates) {
        // Pairs clips by read name. A matched name is removed from the map, so a third clip of
        // that name waits for a fourth. The links are mutual: mate[mate[i]] is i.
        std::unordered_map<std::string_view, int32_t> waiting;
        for (size_t i = 0; i < N; ++i) {
            const std::string_view name(reads[i].read->qname ? reads[i].read->qname : "");
            auto it = waiting.find(name);
            if (it == waiting.end()) {
                waiting.emplace(name, int32_t(i));
            } else {
                mate[i] = it->second;
                mate[size_t(it->second)] = int32_t(i);
                waiting.erase(it);
            }
        }
    }
    LehmerDraws draws;
    std::vector<std::pair<int32_t, int32_t>> order(static_cast<size_t>(W));
    for (int64_t p = 0; p < W; ++p) order[size_t(p)] = {int32_t(p), depth[size_t(p)]};
    // The shuffle comes before the stable sort, so positions of equal depth stay in random order
    // while shallow ones still come first.
    draws.forwardShuffle(order.begin(), order.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    std::vector<int32_t> kept(size_t(W), 0);
    std::vector<int32_t> list;
    std::vector<bool>& keep_reads = keep;
    // Adds the clip's depth over its whole span, not just at the position being filled, so kept
    // stays true for the positions still to come.
    auto take = [&](size_t i) {
        keep_reads[i] = true;
        for (int32_t q = span[i].first; q < span[i].second; ++q) kept[size_t(q)] += 1;
    };
    for (const auto& pd : order) {
        const size_t p = size_t(pd.first);
        const int32_t cap = std::min(maxDepth, depth[p]);
        if (depth[p] <= 0 || kept[p] >= cap || first[p] == first[p + 1]) continue;
        list.assign(cand.begin() + long(first[p]), cand.begin() + long(first[p + 1]));
        draws.forwardShuffle(list.begin(), list.end());
        // The cap decides when drawing stops and is not a bound on the final depth. With 9 of 10
        // kept, a clip and its mate that both cover p bring it to 11, and clips drawn for other
        // positions add depth as well.
        for (size_t j = 0; j < list.size() && kept[p] < cap; ++j) {
            const size_t i = size_t(list[j]);
            if (keep_reads[i]) continue;
            take(i);
            if (keepMates && mate[i] >= 0) {
                const size_t ir_mate = size_t(mate[i]);
                // Linked clips are taken together, so a clip not yet kept cannot have a kept mate.
                assert(!keep_reads[ir_mate]);
                take(ir_mate);
            }
        }
    }
    const std::vector<bool>& sampledReadFlag = keep;
    assert(sampledReadFlag.size() == reads.size());
    (void)sampledReadFlag;
}

void AssemblerBase::downSample(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out, const GenomeLoc& loc,
                               int maxDepth, bool keepMates) {
    std::vector<bool> keep;
    downSample2(reads, keep, loc, maxDepth, keepMates);
    for (size_t i = 0; i < reads.size(); ++i)
        if (keep[i]) out.push_back(reads[i]);
}

namespace {

// The bucket sampling shared by both forms: target clips spread over B
// buckets of start positions from s0. False (out untouched) when there are
// no buckets.
bool sampleByStart(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out, int64_t B, int64_t target,
                   Locus s0, bool keepMates) {
    if (B < 1) return false;
    std::vector<int64_t> bucketOf(reads.size());
    std::vector<int64_t> count(size_t(B), 0);
    for (size_t i = 0; i < reads.size(); ++i) {
        // Starts beyond the last bucket are put into it, so no clip is lost or indexed out of
        // range.
        const int64_t b = std::max<int64_t>(std::min<int64_t>(int64_t(reads[i].read->pos) - s0, B - 1), 0);
        bucketOf[i] = b;
        count[size_t(b)] += 1;
    }
    // Members of each bucket in input order, as one flat table.
    std::vector<size_t> first(size_t(B) + 1, 0);
    for (int64_t b = 0; b < B; ++b) first[size_t(b) + 1] = first[size_t(b)] + size_t(count[size_t(b)]);
    std::vector<size_t> members(reads.size());
    {
        std::vector<size_t> fill(first.begin(), first.end() - 1);
        for (size_t i = 0; i < reads.size(); ++i) members[fill[size_t(bucketOf[i])]++] = i;
    }
    std::vector<int64_t> sorted(count);
    std::sort(sorted.begin(), sorted.end());
    // Empty buckets hold nothing to cap, so they never lower it (a share
    // of 0 would otherwise keep no clip at all), and a positive target keeps
    // at least one clip per bucket.
    int64_t R = std::max<int64_t>(target, 0), K = B, cap = 0;
    // Goes through the bucket sizes from small to large and shares what is left of the target
    // among the remaining buckets. Sizes 0, 1, 2, 9 with target 8: the first three fall below
    // their share and are kept whole, which leaves 5 for the last, so cap is 5 and 0 + 1 + 2 + 5 =
    // 8 clips stay.
    for (int64_t c : sorted) {
        cap = R / K;
        if (c >= cap && c > 0) break;
        R -= c;
        K -= 1;
        if (K == 0) break;
    }
    // With sizes 3, 3, 3 and target 2 the share rounds down to 0; raised to 1, it keeps three
    // clips, slightly more than asked.
    if (R > 0 && cap == 0) cap = 1;
    LehmerDraws draws;
    out.clear();
    for (int64_t b = 0; b < B; ++b) {
        auto lo = members.begin() + long(first[size_t(b)]), hi = members.begin() + long(first[size_t(b) + 1]);
        // Buckets within the cap are taken whole and use no draws. Larger ones are shuffled and
        // cut to their first cap members.
        if (hi - lo > cap) {
            draws.backwardShuffle(lo, hi);
            hi = lo + long(cap);
        }
        for (auto it = lo; it != hi; ++it) out.push_back(reads[*it]);
    }
    if (keepMates) {
        std::unordered_set<std::string_view> names;
        // The views point to the names held by the reads, not into out, so clearing out leaves
        // them valid.
        for (const ReadClip& c : out) names.insert(c.read->qname ? c.read->qname : "");
        out.clear();
        // Rebuilt from the input, so the result is in input order here, whereas without keepMates
        // it is in bucket order.
        for (const ReadClip& c : reads)
            if (names.count(c.read->qname ? c.read->qname : "")) out.push_back(c);
    }
    return true;
}

// Reads the first element unchecked, so the list must not be empty; both callers make sure of
// that.
Locus smallestStart(const std::vector<ReadClip>& reads) {
    Locus s0 = reads[0].read->pos;
    for (const ReadClip& c : reads) s0 = std::min(s0, c.read->pos);
    return s0;
}

}  // namespace

void AssemblerBase::downSampleByPosition(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out,
                                         const GenomeLoc& region, int ratio, int& medianCoverage, Window window,
                                         bool keepMates) {
    out.clear();
    const int64_t N = int64_t(reads.size());
    const int64_t T = ratio > 0 ? N / ratio : 0;
    const Locus s0 = N ? smallestStart(reads) : 0;
    // Sampling needs a start before the region's end and a median window;
    // without them every clip is kept and the median stays as it was.
    if (T >= N || window.stop <= window.start ||
        !sampleByStart(reads, out, int64_t(region.stop) - int64_t(s0), T, s0, keepMates)) {
        out = reads;
        return;
    }
    // Depth per window position from the aligned parts of the kept reads. The window was checked
    // above to be non-empty, so the median index is valid.
    std::vector<int32_t> cov(size_t(window.stop - window.start), 0);
    for (const ReadClip& c : out) {
        const int64_t a = std::max<int64_t>(int64_t(c.read->pos), window.start);
        const int64_t b = std::min<int64_t>(int64_t(c.read->end), window.stop);
        for (int64_t p = a; p < b; ++p) cov[size_t(p - window.start)] += 1;
    }
    std::sort(cov.begin(), cov.end());
    // With an even number of positions this is the upper middle value: depths 1, 2, 5, 9 give 5.
    medianCoverage = cov[cov.size() / 2];
}

void AssemblerBase::downSampleByPosition(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out,
                                         int regionLen, int coverage, bool keepMates) {
    out.clear();
    int64_t lmax = 0;
    for (const ReadClip& c : reads) lmax = std::max<int64_t>(lmax, c.read->len);
    // Covers both an empty input and reads without bases, leaving out empty. It also protects the
    // division by lmax below.
    if (lmax <= 0) return;
    const int64_t N = int64_t(reads.size());
    // Reads starting up to lmax before the region can still reach into it, so the span of starts
    // is that much longer. A region of 300, a longest read of 100 and coverage 50 give 400 buckets
    // and a target of 400 * 50 / 100 = 200 clips.
    const int64_t B = int64_t(regionLen) + lmax;
    const int64_t T = B * coverage / lmax;
    if (T >= N || !sampleByStart(reads, out, B, T, smallestStart(reads), keepMates)) out = reads;
}
